// The toolbox's items: adding, spawning, reloading an OBJ item, the rescale and spawn requests.
#include "tabletop/tt_toolbox.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/rendering/rendering.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_files.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_intents.h"
#include "tabletop/tt_obj_import.h"
#include "tabletop/tt_pieces.h"
#include "tabletop/tt_table.h"

namespace {

// Keeps the toolbox's items and turns them into physical pieces on the table. An item is named by
// its index, which each spawned piece stores, so a reload or rescale can find the pieces made from
// it. A reload rebuilds the item from an OBJ file and then replaces its pieces through the same
// spawn path as a new one. Rescale and spawn requests arrive as fields of the world's TableIntent
// and are cleared when taken.
const char* kChannel = "tabletop";

u64 component(EcsWorld* world, u32 size, u32 align, const char* name) {
  return ecs_component_register(world, size, align, name);
}

}  // namespace

// The resource holds just the pointer, so the toolbox must outlive its use through the world.
// Attaching again reuses the resource and replaces the pointer.
void tt_toolbox_attach(EcsWorld* world, TtToolbox* toolbox) {
  u32 index = ecs_resource_find(world, "TtToolboxRef");
  if (!index) index = ecs_resource_add(world, sizeof(TtToolbox*), alignof(TtToolbox*), "TtToolboxRef");
  void* data = ecs_resource_get(world, index);
  if (!data) data = ecs_resource_ensure(world, index);
  *(TtToolbox**)data = toolbox;
}

// Null for a null world or when nothing was attached, so callers must check the result.
TtToolbox* tt_toolbox_of(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TtToolboxRef") : 0;
  void* data = index ? ecs_resource_get(world, index) : nullptr;
  return data ? *(TtToolbox**)data : nullptr;
}

// The arena is made on first use and kept in the toolbox, so what is allocated here outlives the
// call, unlike scratch memory.
Allocator tt_toolbox_allocator(TtToolbox* toolbox) {
  if (!toolbox->arena) toolbox->arena = ARENA_CREATE(0x800000, 0x40000);
  Allocator a;
  arena_allocator(&a, toolbox->arena);
  return a;
}

// Appends an item and returns its index, or -1 for a null toolbox or a full array. A null `half`
// gives 0.03 on each axis, and a scale that is not positive becomes 1.
i32 tt_toolbox_add_item(TtToolbox* toolbox, const char* name, u64 model, u64 material, const f32 half[3],
                        f32 default_scale, const char* model_path, const char* tex_path, void* hull,
                        const TtModelInfo* info) {
  if (!toolbox || toolbox->item_count >= TT_TOOLBOX_ITEMS) return -1;
  i32 index = (i32)toolbox->item_count++;
  TtToolboxItem* item = &toolbox->items[index];
  memset(item, 0, sizeof(*item));
  string64_set(&item->name, name ? name : "");
  item->kind = 0;
  item->base_model_scale = 1.0f;
  item->default_scale = default_scale > 0 ? default_scale : 1.0f;
  for (u32 k = 0; k < 3; ++k) item->base_half[k] = half ? half[k] : 0.03f;
  item->model = model;
  item->material = material;
  item->hull = hull;
  // A hex tile has its origin on its underside and takes its sizes from the model info; other
  // items have a centred origin and take their height from the box, so a half height of 0.03 gives
  // 0.06.
  if (info && info->isHex) {
    item->is_terrain = item->origin_at_base = 1;
    item->terrain_radius = info->radius;
    item->terrain_height = info->height;
    item->terrain_width = 2 * info->radius;
  } else {
    item->terrain_height = 2 * item->base_half[1];
  }
  if (model_path && model_path[0]) string256_set(&item->import_model_path, model_path);
  if (tex_path && tex_path[0]) string256_set(&item->import_tex_path, tex_path);
  item->ready = 1;
  return index;
}

// Spreads items over a grid of 5 columns and 3 rows, 0.14 apart and centred on the origin. Item 0
// lands at (-0.28, -0.14), item 7 at (0, 0), and item 15 shares the spot of item 0.
void tt_toolbox_drop_spot(u32 n, f32* x, f32* z) {
  *x = ((f32)(n % 5) - 2) * 0.14f;
  *z = ((f32)((n / 5) % 3) - 1) * 0.14f;
}

// Takes the heading of the rotated z axis, which undoes the quaternion built in
// tt_toolbox_spawn_item: y = w = 0.7071 gives atan2(1, 0), a quarter turn. Tilt is dropped, and a
// zero or NaN length gives 0.
f32 tt_toolbox_yaw_of(quat q) {
  f32 len = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  if (!(len > 0)) return 0;
  f32 x = q.x / len, y = q.y / len, z = q.z / len, w = q.w / len;
  return atan2f(2 * (w * y + x * z), w * w - x * x - y * y + z * z);
}

// Creates the entity first, then adds its collider, rigid body and TablePiece. Returns 0 when the
// item is not ready or no entity could be made; a scale of 0 or less means the item's default.
u64 tt_toolbox_spawn_item(TtToolbox* toolbox, i32 index, EcsWorld* world, RendererState* renderer, const f32 position[3],
                          f32 yaw, f32 scale, u32 locked) {
  if (!toolbox || !world || index < 0 || (u32)index >= toolbox->item_count) return 0;
  const TtToolboxItem* item = &toolbox->items[index];
  if (!item->ready) return 0;
  f32 s = scale > 0 ? scale : item->default_scale;
  // The floors keep a very thin or small item from getting a vanishing box: a half height of
  // 0.0005 at scale 1 becomes 0.002. They do not affect the drawn model or a hull.
  f32 cx = fmaxf(s * item->base_half[0], 0.008f), cy = fmaxf(s * item->base_half[1], 0.002f),
      cz = fmaxf(s * item->base_half[2], 0.008f);
  quat rot = {0, sinf(yaw * 0.5f), 0, cosf(yaw * 0.5f)};
  v3 pos = {position[0], position[1], position[2]};
  // base_model_scale applies to the drawn model alone; the collider sizes below use s without it.
  f32 visual_scale = s * item->base_model_scale;
  u64 e = 0;
  EcsRendererSpawnDesc d = {};
  memcpy(d.position, &pos, sizeof(d.position));
  memcpy(d.rotation, &rot, sizeof(d.rotation));
  d.scale[0] = d.scale[1] = d.scale[2] = visual_scale;
  d.casts_shadow = 1;
  d.name = item->name.value;
  if (item->kind == 0) {
    if (renderer && item->model) {
      d.model = item->model;
      e = ecs_renderer_spawn(world, renderer, &d);
      if (!e) return 0;
      // The instance takes the item's material directly: the material belongs to the item and
      // outlives every piece (a material component would release it with the piece).
      const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(
          world, e, component(world, sizeof(EcsModelInstance), alignof(EcsModelInstance), "EcsModelInstance"));
      if (item->material && mi && renderer_material_entry(renderer, item->material))
        renderer_model_instance_set_material(renderer, mi->instance, item->material);
      tt_entity_set_name(world, e, item->name.value);
    } else {
      // Without a renderer (a headless table) the piece has its transforms only.
      TtSpawnDesc sd = {pos, rot, v3{visual_scale, visual_scale, visual_scale}, item->name.value};
      e = tt_entity_spawn(world, &sd);
    }
  } else {
    if (!item->model_job) return 0;
    e = ecs_renderer_spawn_model_asset(world, (ModelImportJob*)item->model_job, &d);
    if (!e) return 0;
    tt_entity_set_name(world, e, item->name.value);
  }
  ColliderBody cb = {};
  if (item->hull) {
    cb.collider.type = ColliderType_Hull;
    cb.collider.hull.hull = (const HullBlob*)item->hull;
    cb.collider.hull.scale = s;
  } else {
    cb.collider.type = ColliderType_Box;
    cb.collider.box.half_size = v3{cx, cy, cz};
    // With the origin at the base, the box is raised by its half height so that it spans 0 to 2 *
    // cy instead of reaching below the origin.
    cb.collider.box.center = v3{0, item->origin_at_base ? cy : 0.0f, 0};
  }
  cb.pos = pos;
  cb.rot = rot;
  // The shape's own dimensions already include s, so the body's scale stays 1.
  cb.scale = 1.0f;
  ecs_set(world, e, component(world, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"), &cb);
  RigidBody rb = {};
  // Zero inverse mass makes locked terrain immovable. Other locked pieces keep their mass here and
  // carry the lock in TablePiece alone.
  rb.inverse_mass = item->is_terrain && locked ? 0.0f : 5.5555553f;
  rb.friction = 0.72f;
  rb.restitution = 0.08f;
  rb.max_linear_speed = 6.0f;
  ecs_rigidbody_body_add(world, e, &rb);
  TablePiece p;
  tt_piece_init(&p);
  p.piece_id = tt_next_piece_id(world);
  p.kind = item->is_terrain ? 8 : 3;
  p.locked = locked ? 1 : 0;
  p.face_up = 1;
  p.half_height = cy;
  // Non-terrain pieces reach a little past their wider side: half sizes 0.03 and 0.02 give 0.0405.
  p.grab_radius = item->is_terrain ? fmaxf(s * item->terrain_radius, 0.02f) : fmaxf(cx, cz) * 1.35f;
  p.user_scale = s;
  p.base_model_scale = item->base_model_scale;
  p.base_half = v3{item->base_half[0], item->base_half[1], item->base_half[2]};
  // This link is what tt_toolbox_pieces_of matches on, so item indices must stay stable while
  // pieces exist.
  p.toolbox_idx = index;
  p.mesh_index = 0;
  p.stack_count = 1;
  p.color_index = 0;
  tt_piece_set_label(&p, item->name.value);
  p.is_terrain = item->is_terrain;
  p.origin_at_base = item->origin_at_base;
  p.terrain_height = s * item->terrain_height;
  p.terrain_radius = s * item->terrain_radius;
  // The test uses the unscaled height, so an item 0.008 high still counts as a layer when spawned
  // at scale 2.
  p.terrain_layer = item->terrain_height > 0 && item->terrain_height < 0.009f ? 1 : 0;
  ecs_set(world, e, tt_table_piece_id(world), &p);
  return e;
}

// Collects into the caller's arena, so the list lasts only as long as that arena's scope. A null
// query gives a valid, empty list.
u64* tt_toolbox_pieces_of(EcsWorld* world, EcsQuery* pieces, i32 index, Arena* arena, u32* count) {
  *count = 0;
  u32 cap = 16;
  u64* list = (u64*)arena_alloc(arena, cap * sizeof(u64), alignof(u64), 0);
  if (!pieces) return list;
  u64 piece_id = tt_table_piece_id(world);
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it)) {
    for (i32 i = 0; i < it.count; i++) {
      const TablePiece* p = (const TablePiece*)ecs_get(world, it.entities[i], piece_id);
      if (!p || p->toolbox_idx != index) continue;
      // The 17th match moves the list to a block of 32; the old block stays in the arena until the
      // caller's scope ends.
      if (*count == cap) {
        u64* grown = (u64*)arena_alloc(arena, cap * 2 * sizeof(u64), alignof(u64), 0);
        memcpy(grown, list, cap * sizeof(u64));
        list = grown, cap *= 2;
      }
      list[(*count)++] = it.entities[i];
    }
  }
  return list;
}

// Returns true once the item has been rebuilt and its pieces replaced. If the file is unsuitable
// or the build fails, the item and its pieces are left as they were.
bool tt_toolbox_reload_obj(EcsWorld* world, RendererState* renderer, TtToolbox* toolbox, EcsQuery* pieces, i32 index,
                           const char* path) {
  if (!toolbox || index < 0 || (u32)index >= toolbox->item_count || !path || !path[0]) return false;
  TtToolboxItem* item = &toolbox->items[index];
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  bool ok = false;
  FileStat st = os_file_stat(path);
  // The file must fit the temporary memory beside the lists the build makes.
  if (st.size > 0 && st.size <= TT_OBJ_MAX_FILE && st.size < arena_available(temp) / 2) {
    Allocator scratch;
    arena_allocator(&scratch, temp);
    ByteBuffer bytes = os_read_file(path, &scratch);
    if (bytes.data && bytes.size) {
      // The item and its pieces' colliders keep pointing at the hull, so the build gets the
      // toolbox's allocator for lasting data and the scratch arena for the rest.
      Allocator keep = tt_toolbox_allocator(toolbox);
      TtObjBuilt built = {};
      // Starting from the current half sizes means an axis the build does not write keeps its old
      // value.
      for (u32 k = 0; k < 3; ++k) built.half[k] = item->base_half[k];
      if (tt_obj_build(bytes.data, (u32)bytes.size, nullptr, 0, item->name.value, renderer, temp, &keep, &built) &&
          (built.model || !renderer)) {
        // The item must be updated before the loop below, because spawning reads its model,
        // material, half sizes and hull.
        item->model = built.model;
        item->material = built.material;
        for (u32 k = 0; k < 3; ++k) item->base_half[k] = built.half[k];
        item->hull = built.hull;
        u32 count = 0;
        u64* list = tt_toolbox_pieces_of(world, pieces, index, temp, &count);
        u64 wt_id = component(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
        u64 piece_id = tt_table_piece_id(world);
        for (u32 i = 0; i < count; ++i) {
          const WorldTransform* t = (const WorldTransform*)ecs_get(world, list[i], wt_id);
          const TablePiece* p = (const TablePiece*)ecs_get(world, list[i], piece_id);
          if (!t || !p) continue;
          // Position, yaw, scale and lock are copied out before the entity is destroyed, since t
          // and p point at its components. The replacement stands upright and gets a new piece id.
          f32 pos[3] = {t->position.x, t->position.y, t->position.z};
          f32 yaw = tt_toolbox_yaw_of(t->rotation), scale = p->user_scale;
          u32 locked = p->locked;
          ecs_entity_destroy(world, list[i]);
          tt_toolbox_spawn_item(toolbox, index, world, renderer, pos, yaw, scale, locked);
        }
        ok = true;
      }
    }
  }
  temp_scope_end(&scope);
  return ok;
}

// A negative index means no request. Otherwise the request is cleared before it is checked, so an
// invalid one is dropped instead of returning on the next call.
void tt_toolbox_rescale_request(EcsWorld* world, TtToolboxItem* items, u32 item_count, EcsQuery* pieces) {
  TableIntent* in = tt_table_intent(world);
  if (in->toolbox_rescale < 0) return;
  i32 index = in->toolbox_rescale;
  f32 factor = in->toolbox_scale;
  in->toolbox_rescale = -1;
  in->toolbox_scale = 1.0f;
  if (item_count > TT_TOOLBOX_ITEMS) item_count = TT_TOOLBOX_ITEMS;
  // The negated comparison also rejects a NaN factor, and isfinite rejects infinity.
  if (!items || (u32)index >= item_count || !(factor > 0) || !isfinite(factor)) return;
  TtToolboxItem* item = &items[index];
  // The factor multiplies the current default, and the result is held within 0.2 to 6: a default
  // of 1.5 with factor 5 gives 7.5, stored as 6.
  f32 scale = fminf(fmaxf(item->default_scale * factor, 0.2f), 6.0f);
  item->default_scale = scale;
  if (pieces) {
    // The walk only lists the item's pieces; they are scaled after it (scaling changes them).
    TempScope scope;
    temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
    u32 count = 0;
    u64* list = tt_toolbox_pieces_of(world, pieces, index, scope.arena, &count);
    // Pieces receive the new default itself, not the factor, so a piece that had its own scale
    // loses it.
    for (u32 i = 0; i < count; i++) tt_piece_set_scale(world, list[i], scale);
    temp_scope_end(&scope);
  }
  char text[96];
  format_textf(text, sizeof(text), "% default scale: %x", (const char*)item->name.value, scale);
  tt_hud_toast(world, text);
}

// Takes the pending index and resets it to -1 before validation, so one request leads to at most
// one attempt.
void tt_toolbox_spawn_request(EcsWorld* world, RendererState* renderer, TtToolbox* toolbox) {
  TableIntent* in = tt_table_intent(world);
  i32 index = in->toolbox_spawn;
  in->toolbox_spawn = -1;
  if (!toolbox || index < 0 || (u32)index >= toolbox->item_count || !toolbox->items[index].ready) return;
  const TtToolboxItem* item = &toolbox->items[index];
  f32 pos[3];
  tt_toolbox_drop_spot((u32)index, &pos[0], &pos[2]);
  bool tile = item->is_terrain != 0;
  // A tile's origin is its underside, so a small lift is enough. Other items are placed by their
  // centre: a half height of 0.03 at scale 1 gives 0.053, leaving the bottom 0.023 up.
  pos[1] = tile ? 0.008f : item->base_half[1] * item->default_scale + 0.008f + 0.015f;
  // Scale 0 selects the item's default, and tiles start locked, which makes them immovable.
  if (!tt_toolbox_spawn_item(toolbox, index, world, renderer, pos, 0, 0, tile ? 1u : 0u))
    LOG_WARN(kChannel, "tt toolbox: item % could not be spawned", index);
}
