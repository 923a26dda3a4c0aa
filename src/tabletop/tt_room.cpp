// The furnished "brassel" room around the table: its meshes and materials built once (oak floor,
// wool rug and cushion, trestle base, walls and skirting, wainscot with a framed marquetry
// picture, a bench, two sconces with glowing glasses), the ten furnishing entities respawned at
// every table build while the room is on, and its three warm point lights.
#include "tabletop/tabletop.h"

#include "engine/rendering/rendering.h"
#include "gameplay/mesh_builder/mesh_builder.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <string.h>

namespace {

// Keeps the furnishings, lights and reflection probe in step with the table's style at every table
// build. tt_room_build is the entry: when the room is on and no meshes exist yet, it has them made
// and their handles stored in TtTableVisuals, then spawns entities that pair submesh i, material i
// and transform row i, so these arrays share one index order. Mesh and material handles are kept
// when the room is switched off, while entities are destroyed and respawned. Geometry is assembled
// in scratch memory and only uploaded handles outlive it. The probe is built last because it tags
// the entities just spawned.
struct RoomLightRow {
  f32 position[3];
  f32 radius;
  f32 color[3];
  f32 intensity;
};

const RoomLightRow kRoomLights[TT_ROOM_LIGHTS] = {
    {{-0.09f, 0.49f, -4.7f}, 1.15f, {1, 0.69f, 0.40f}, 52000},
    {{2.15f, 0.49f, -4.7f}, 1.15f, {1, 0.69f, 0.40f}, 52000},
    {{-0.74f, 1.1f, 0.28f}, 2.85f, {1, 0.91f, 0.77f}, 145000},
};

// The translation goes in elements 12 to 14, so the matrix is column-major.
void translate(f32 m[16], f32 x, f32 y, f32 z) {
  pg_mat4_identity(m);
  m[12] = x;
  m[13] = y;
  m[14] = z;
}

// The size is the full extent and the centre is in room coordinates, so a face lies at centre plus
// or minus half the size.
void rbox(MeshBuilder* b, u32 slot, f32 sx, f32 sy, f32 sz, f32 cx, f32 cy, f32 cz, f32 radius) {
  MeshBuilderPartDesc part = {};
  part.slot = slot;
  f32 m[16];
  translate(m, cx, cy, cz);
  mesh_builder_round_box(b, &part, m, v3{sx, sy, sz}, radius);
}

void box(MeshBuilder* b, u32 slot, f32 sx, f32 sy, f32 sz, f32 cx, f32 cy, f32 cz) {
  MeshBuilderPartDesc part = {};
  part.slot = slot;
  f32 m[16];
  translate(m, cx, cy, cz);
  mesh_builder_box(b, &part, m, v3{sx, sy, sz});
}

// Clears the whole descriptor first, so a caller's own settings, such as casts_shadow in
// tt_room_build, must be written after this call.
void set_desc(EcsRendererSpawnDesc* d, u64 submesh, u64 material, v3 position, bool turned, v3 scale) {
  memset(d, 0, sizeof(*d));
  d->submesh = submesh;
  d->material = material;
  d->position[0] = position.x, d->position[1] = position.y, d->position[2] = position.z;
  if (turned) {
    // A quarter turn about X (x = w = sin 45 degrees) takes the flat quad's +Y normal to +Z, so a
    // quad near the back wall at negative z faces into the room. Its local z then runs down the
    // wall, which makes scale.z half the height of the picture.
    d->rotation[0] = 0.7071068f;
    d->rotation[3] = 0.7071068f;
  } else {
    d->rotation[3] = 1;
  }
  d->scale[0] = scale.x, d->scale[1] = scale.y, d->scale[2] = scale.z;
  d->static_shadow = 1;
  d->name = "Brassel furnishing";
}

}  // namespace

// Everything is modelled where it stands in the room, which is why tt_room_build spawns the slot
// meshes at the origin. Slot numbers matter: slot s becomes submesh and material 2 + s.
void tt_room_furniture_add(MeshBuilder* b) {
  // Slot 2: the wainscot, the picture frame and, further down, the bench.
  box(b, 2, 9.86f, 0.62f, 0.08f, 0, -0.43f, -4.89f);
  // Thirteen battens, 0.79 apart, from x = -4.74 to 4.74. Their fronts reach z = -4.814, ahead of
  // the grain quad at -4.847. The panel grain texture has its board joints at the same spacing, so
  // the two must change together.
  for (i32 i = -6; i <= 6; ++i) rbox(b, 2, 0.065f, 0.53f, 0.052f, 0.79f * (f32)i, -0.42f, -4.84f, 0.006f);
  rbox(b, 2, 9.86f, 0.078f, 0.12f, 0, -0.15f, -4.83f, 0.009f);
  rbox(b, 2, 9.86f, 0.085f, 0.12f, 0, -0.68f, -4.83f, 0.006f);
  // The picture's backing ends at z = -4.88 + 0.05 = -4.83, and its quad is spawned at -4.826,
  // just in front, so the two surfaces do not fight for depth.
  rbox(b, 2, 1.23f, 0.8f, 0.1f, 1.03f, 0.32f, -4.88f, 0.018f);
  // The sconces (slot 3) with their glasses (slot 4).
  static const PgV2 kGlass[5] = {{0, -0.095f}, {0.055f, -0.075f}, {0.071f, 0.073f}, {0.051f, 0.105f}, {0, 0.105f}};
  for (i32 s = -1; s <= 1; s += 2) {
    // The sconces stand symmetrically about x = 1.03, the centre line shared with the picture and
    // the bench.
    f32 x = 1.03f + 1.12f * (f32)s;
    rbox(b, 3, 0.115f, 0.25f, 0.065f, x, 0.37f, -4.89f, 0.018f);
    rbox(b, 3, 0.038f, 0.035f, 0.2f, x, 0.32f, -4.78f, 0.004f);
    rbox(b, 3, 0.085f, 0.085f, 0.08f, x, 0.36f, -4.7f, 0.009f);
    MeshBuilderPartDesc glass = {};
    glass.slot = 4;
    f32 m[16];
    translate(m, x, 0.49f, -4.7f);
    // The profile holds radius and height pairs and starts and ends at radius 0, so the revolved
    // glass is closed. It spans y = 0.395 to 0.595: the holder below reaches up to 0.4025 and the
    // cap's centre is at 0.595, so both overlap it without a gap.
    mesh_builder_revolve(b, &glass, m, kGlass, 5, 8);
    rbox(b, 3, 0.12f, 0.025f, 0.12f, x, 0.595f, -4.7f, 0.005f);
  }
  // The bench.
  rbox(b, 2, 2.12f, 0.055f, 0.45f, 1.03f, -0.325f, -4.4f, 0.012f);
  rbox(b, 2, 1.9f, 0.085f, 0.055f, 1.03f, -0.39f, -4.24f, 0.006f);
  rbox(b, 2, 1.93f, 0.115f, 0.048f, 1.03f, -0.205f, -4.58f, 0.008f);
  rbox(b, 2, 2.09f, 0.058f, 0.07f, 1.03f, -0.096f, -4.58f, 0.01f);
  for (i32 s = -1; s <= 1; s += 2) {
    f32 x = 1.03f + 0.97f * (f32)s;
    rbox(b, 2, 0.072f, 0.44f, 0.072f, x, -0.51f, -4.24f, 0.005f);
    rbox(b, 2, 0.075f, 0.64f, 0.075f, x, -0.413f, -4.58f, 0.005f);
    rbox(b, 2, 0.044f, 0.16f, 0.044f, x, -0.234f, -4.27f, 0.004f);
    rbox(b, 2, 0.08f, 0.04f, 0.4f, x, -0.15f, -4.407f, 0.008f);
  }
  // Per side: the trestle (slot 0), then the walls and skirting (slot 1).
  for (i32 side = -1; side <= 1; side += 2) {
    f32 s = (f32)side;
    // The trestle is modelled for ex = 0.9 and ez = 0.6, where its scale in tt_room_build comes
    // out as 1. Other table sizes stretch it in x and z but leave its heights alone.
    rbox(b, 0, 0.12f, 0.22f, 0.73f, 0.58f * s, -0.2f, 0, 0.015f);
    rbox(b, 0, 0.105f, 0.6f, 0.23f, 0.58f * s, -0.43f, 0, 0.015f);
    rbox(b, 0, 0.132f, 0.09f, 0.4f, 0.58f * s, -0.62f, 0, 0.014f);
    rbox(b, 0, 0.15f, 0.08f, 0.74f, 0.58f * s, -0.695f, 0, 0.015f);
    rbox(b, 0, 0.025f, 0.14f, 0.068f, 0.7f * s, -0.51f, 0, 0.004f);
    box(b, 1, 0.12f, 2.6f, 10.1f, 5 * s, 0.55f, 0);
    // The same sign serves both axes: the box above is a side wall at x = 5 * s, and this one is
    // the front or back wall at z = 5 * s.
    box(b, 1, 10.1f, 2.6f, 0.12f, 0, 0.55f, 5 * s);
    // The skirting's lower edge is -0.6 - 0.14 = -0.74, exactly the height of the floor quad.
    rbox(b, 1, 0.1f, 0.28f, 10, 4.92f * s, -0.6f, 0, 0.01f);
    rbox(b, 1, 10, 0.28f, 0.1f, 0, -0.6f, 4.92f * s, 0.01f);
  }
  // The stretcher ends at x = -0.74 and 0.74, so it passes through both uprights at 0.58 and the
  // small blocks at 0.7.
  rbox(b, 0, 1.48f, 0.085f, 0.066f, 0, -0.51f, 0, 0.008f);
}

// Fills a quad of half-size 1 in the XZ plane, so an entity's x and z scales are half its finished
// width and depth. The descriptor points into the arena, which must therefore stay alive until the
// upload. A repeat of 6 makes the texture run six times across each side and needs no extra
// vertices.
void tt_room_quad_fill(SubMeshDesc* out, Arena* arena, f32 repeat) {
  v3* p = (v3*)arena_alloc(arena, sizeof(v3) * 4, 16, 1);
  v3* n = (v3*)arena_alloc(arena, sizeof(v3) * 4, 16, 1);
  v2* uv = (v2*)arena_alloc(arena, sizeof(v2) * 4, 16, 1);
  u16* idx = (u16*)arena_alloc(arena, sizeof(u16) * 6, 16, 1);
  const v3 corners[4] = {{-1, 0, 1}, {1, 0, 1}, {1, 0, -1}, {-1, 0, -1}};
  const v2 uvs[4] = {{0, repeat}, {repeat, repeat}, {repeat, 0}, {0, 0}};
  for (u32 i = 0; i < 4; ++i) {
    p[i] = corners[i];
    n[i] = v3{0, 1, 0};
    uv[i] = uvs[i];
  }
  // Both triangles run counter-clockwise seen from above, in agreement with the +Y normals.
  const u16 tris[6] = {0, 1, 2, 0, 2, 3};
  memcpy(idx, tris, sizeof(tris));
  memset(out, 0, sizeof(*out));
  out->vertex_count = 4;
  out->index_count = 6;
  out->index_format = GPU_INDEX_FORMAT_U16;
  out->indices = idx;
  out->positions = p;
  out->normals = n;
  out->uvs = uv;
}

// Sweeps a four-point profile along x to make an open sheet: a flat top, a narrow bevel and a
// front drop. Placed at y = -0.296 it lies just above the seat, whose top is at -0.2975, and its
// front at z = -4.17 hangs just ahead of the seat edge at -4.175.
void tt_room_cushion_fill(SubMeshDesc* out, Arena* arena) {
  static const f32 kProfile[4][6] = {
      // z, y, normal (x, y, z), v
      {-0.15f, 0, 0, 1, 0, 0},
      {0.22f, 0, 0, 1, 0, 0.7f},
      {0.23f, -0.012f, 0, 0.7071f, 0.7071f, 0.73f},
      {0.23f, -0.143f, 0, 0, 1, 1.0f},
  };
  v3* p = (v3*)arena_alloc(arena, sizeof(v3) * 8, 16, 1);
  v3* n = (v3*)arena_alloc(arena, sizeof(v3) * 8, 16, 1);
  v2* uv = (v2*)arena_alloc(arena, sizeof(v2) * 8, 16, 1);
  u16* idx = (u16*)arena_alloc(arena, sizeof(u16) * 18, 16, 1);
  for (u32 k = 0; k < 4; ++k) {
    const f32* r = kProfile[k];
    p[2 * k] = v3{-0.65f, r[1], r[0]};
    p[2 * k + 1] = v3{0.65f, r[1], r[0]};
    // Neighbouring strips share their vertices, so the 45-degree normal on the third row shades
    // the bevel as a soft fold and not a hard edge.
    n[2 * k] = n[2 * k + 1] = v3{r[2], r[3], r[4]};
    uv[2 * k] = v2{0, r[5]};
    uv[2 * k + 1] = v2{1, r[5]};
  }
  u32 at = 0;
  for (u16 k = 1; k <= 3; ++k) {
    // Row k owns vertices 2k (left) and 2k + 1 (right). For k = 1 the triangles are 0, 2, 1 and 1,
    // 2, 3, which face up like those of the plain quad; three strips of six make the 18 indices.
    const u16 t[6] = {(u16)(2 * k - 2), (u16)(2 * k), (u16)(2 * k - 1), (u16)(2 * k - 1), (u16)(2 * k), (u16)(2 * k + 1)};
    memcpy(idx + at, t, sizeof(t));
    at += 6;
  }
  memset(out, 0, sizeof(*out));
  out->vertex_count = 8;
  out->index_count = 18;
  out->index_format = GPU_INDEX_FORMAT_U16;
  out->indices = idx;
  out->positions = p;
  out->normals = n;
  out->uvs = uv;
}

u64 tt_room_quad(RendererState* r, Allocator* allocator, f32 repeat) {
  (void)allocator;
  // This scope nests inside the one of tt_room_meshes_build, so it must end before that one does.
  // The vertex arrays go with it and the handle is what remains.
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  SubMeshDesc d;
  tt_room_quad_fill(&d, scope.arena, repeat);
  u64 h = renderer_upload_submesh(r, &d);
  temp_scope_end(&scope);
  return h;
}

u64 tt_room_cushion(RendererState* r, Allocator* allocator) {
  (void)allocator;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  SubMeshDesc d;
  tt_room_cushion_fill(&d, scope.arena);
  u64 h = renderer_upload_submesh(r, &d);
  temp_scope_end(&scope);
  return h;
}

u64 tt_room_light_create(RendererState* r, const TtRoomLightDesc* desc) {
  // A point light of the clustered local lights (0 and the renderer's message when it has none).
  RendererLocalLightDesc d = {};
  d.position = desc->position;
  d.radius = desc->radius;
  d.color = desc->color;
  d.intensity = desc->intensity;
  return renderer_create_local_light(r, &d);
}

void tt_room_light_destroy(RendererState* r, u64 light) { renderer_destroy_local_light(r, light); }

// Fills all ten submesh and material pairs. tt_room_build takes a valid room_submeshes[0] as the
// sign that this has already run.
void tt_room_meshes_build(RendererState* r, TtTableVisuals* v) {
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  Allocator temp;
  arena_allocator(&temp, scope.arena);
  v->room_mesh_builds++;

  v->room_submeshes[0] = tt_room_quad(r, &temp, 6);
  v->room_submeshes[1] = tt_room_quad(r, &temp, 1);
  const f32 white[4] = {1, 1, 1, 1};
  static const u32 kSide = 512;
  // One buffer serves both floor textures in turn. It is left uncleared because the painter writes
  // every pixel, and reusing it is possible because tt_room_texture_create copies the pixels into
  // its own chain.
  u8* pixels = (u8*)arena_alloc(scope.arena, (u64)kSide * kSide * 4, 16, 0);
  tt_room_texels_paint(pixels, kSide, kSide, tt_room_oak_floor_texel);
  GpuTexture oak = tt_room_texture_create(&temp, pixels, kSide, kSide, 9, "tt_brassel_oak_floor");
  v->room_materials[0] = tt_room_material(r, white, 0.21f, oak);
  tt_room_texels_paint(pixels, kSide, kSide, tt_room_wool_texel);
  GpuTexture wool = tt_room_texture_create(&temp, pixels, kSide, kSide, 9, "tt_brassel_wool");
  v->room_materials[1] = tt_room_material(r, white, 0.05f, wool);
  v->room_textures[0] = oak;
  v->room_textures[1] = wool;

  v->room_submeshes[9] = tt_room_cushion(r, &temp);
  // The cushion shares the rug's material, and further down the panel shares the picture's quad.
  // Code that releases these arrays would meet the same handle twice.
  v->room_materials[9] = v->room_materials[1];

  // The trestle's procedural wood set binds here once the procedural textures exist.
  const f32 trestle[4] = {0.41f, 0.28f, 0.19f, 1}, plaster[4] = {0.20f, 0.21f, 0.21f, 1};
  const f32 dark[4] = {0.33f, 0.22f, 0.16f, 1}, brass[4] = {0.62f, 0.44f, 0.22f, 1}, glow[4] = {1, 0.78f, 0.46f, 1};
  v->room_materials[2] = tt_room_material(r, trestle, 0.33f, 0);
  // tt_room_material gives 0 when the renderer has no default material, so extra properties are
  // set only on a real handle.
  if (v->room_materials[2]) material_set_float(r, v->room_materials[2], "occlusion_strength", 0.75f);
  v->room_materials[3] = tt_room_material(r, plaster, 0.04f, 0);
  v->room_materials[4] = tt_room_material(r, dark, 0.28f, 0);
  v->room_materials[5] = tt_room_material(r, brass, 0.55f, 0);
  if (v->room_materials[5]) material_set_float(r, v->room_materials[5], "metallic", 0.48f);
  v->room_materials[6] = tt_room_material(r, glow, 0.30f, 0);
  if (v->room_materials[6]) {
    material_set_color(r, v->room_materials[6], "emission_color", ColorF32{1, 0.63f, 0.28f, 1});
    material_set_float(r, v->room_materials[6], "emission_intensity", 180);
  }

  v->room_submeshes[7] = tt_room_quad(r, &temp, 1);
  v->room_submeshes[8] = v->room_submeshes[7];
  v->room_materials[7] = tt_room_marquetry_material(r, &temp);
  v->room_materials[8] = tt_room_panel_grain_material(r, &temp);

  MeshBuilder builder;
  MeshBuilderDesc bd = {};
  bd.slot_count = 5;
  mesh_builder_begin(&builder, scope.arena, &bd);
  tt_room_furniture_add(&builder);
  MeshBuilderFinishDesc fd = {};
  fd.renderer = r;
  fd.allocator = &temp;
  fd.uv_scale = 1.2f;
  // Only the first submesh of each slot is stored, so a slot's geometry has to fit in one. An
  // empty slot stores 0.
  MeshBuilderResult res = mesh_builder_finish_on_main(&builder, &fd);
  for (u32 s = 0; s < 5; ++s)
    v->room_submeshes[2 + s] = res.slots[s].submesh_count ? res.slots[s].submeshes[0] : 0;
  temp_scope_end(&scope);
}

// With the renderer's reflection probes, one box probe fills the room (floor to above the
// lights, wall to wall) and captures the furnishings (render list 0) from just above the table,
// so glossy pieces and the table show the room.
static void tt_room_probe_build(EcsWorld* world, RendererState* r, TtTableVisuals* v, bool on) {
  // The old probe goes first, before any early return, so switching the room off or losing the
  // feature leaves no stale entity behind.
  if (v->room_probe && ecs_is_alive(world, v->room_probe)) ecs_entity_destroy(world, v->room_probe);
  v->room_probe = 0;
  if (!on || !r || !renderer_find_feature(r, "qx_reflection_probes")) return;
  const u64 lists_id = ecs_component_register(world, (u32)sizeof(EcsRenderLists), (u32)alignof(EcsRenderLists), "EcsRenderLists");
  const EcsRenderLists room_list = {1u};
  // Sets bit 0, the same bit as the probe's cull_mask, on each furnishing. The entities must
  // already exist, so this has to follow the spawn loop.
  for (u32 i = 0; i < TT_ROOM_PARTS; ++i)
    if (v->room_entities[i]) ecs_set(world, v->room_entities[i], lists_id, &room_list);
  EcsTransform t = {};
  t.position = v3{0, 1.01f, 0};
  t.rotation.w = 1;
  t.scale = v3{1, 1, 1};
  v->room_probe = ecs_entity_new(world);
  ecs_set(world, v->room_probe, ecs_component_register(world, (u32)sizeof(LocalTransform), (u32)alignof(LocalTransform), "LocalTransform"), &t);
  ecs_set(world, v->room_probe, ecs_component_register(world, (u32)sizeof(WorldTransform), (u32)alignof(WorldTransform), "WorldTransform"), &t);
  EcsReflectionProbe p = {};
  // The height is tied to the position: 1.01 - 3.5 / 2 = -0.74, the floor. The offset lowers the
  // capture point to y = 0.51 without moving the box.
  p.size[0] = 10.0f, p.size[1] = 3.5f, p.size[2] = 10.0f;
  p.origin_offset[1] = -0.5f;
  p.intensity = 1.0f;
  p.blend_distance = 0.5f;
  p.box_projection = 1;
  p.ambient_mode = RENDERER_REFLECTION_PROBE_AMBIENT_ENVIRONMENT;
  p.cull_mask = 1u;
  // A single capture is enough because each table build replaces the probe.
  p.update_mode = RENDERER_REFLECTION_PROBE_UPDATE_ONCE;
  p.source_intensity = 1.0f;
  const u64 probe_id = ecs_component_register(world, (u32)sizeof(EcsReflectionProbe), (u32)alignof(EcsReflectionProbe), "EcsReflectionProbe");
  ecs_set(world, v->room_probe, probe_id, &p);
}

void tt_room_build(EcsWorld* world, RendererState* r, TtMeshes* meshes, const TableStyle* style, f32 ex, f32 ez) {
  TtTableVisuals* v = &meshes->visuals;
  bool on = style->room == 0 && style->shape != 4;
  // The meshes do not depend on ex or ez, so one build serves every table size; only the
  // transforms below change.
  if (on && r && !tt_handle_valid(v->room_submeshes[0])) tt_room_meshes_build(r, v);
  for (u32 i = 0; i < TT_ROOM_LIGHTS; ++i) {
    bool exists = tt_handle_valid(v->room_lights[i]);
    // Lights persist across table builds. One is created only when its handle is not valid, so a
    // creation that gave 0 is tried again at the next build.
    if (on && r && !exists) {
      const RoomLightRow& row = kRoomLights[i];
      TtRoomLightDesc d = {};
      d.position = v3{row.position[0], row.position[1], row.position[2]};
      d.radius = row.radius;
      d.color = v3{row.color[0], row.color[1], row.color[2]};
      d.intensity = row.intensity;
      v->room_lights[i] = tt_room_light_create(r, &d);
    } else if (!on && exists) {
      tt_room_light_destroy(r, v->room_lights[i]);
      v->room_lights[i] = 0;
    }
  }
  struct Row {
    v3 position;
    bool turned;
    v3 scale;
  };
  // Rows follow the order of room_submeshes: floor, rug, the five builder slots, picture, panel
  // grain, cushion. The rug reaches 0.43 past ex and 0.41 past ez on each side. The trestle
  // factors are 1 / 0.9 and 1 / 0.6.
  const Row rows[TT_ROOM_PARTS] = {
      {{0, -0.74f, 0}, false, {5.05f, 1, 5.05f}},
      {{0, -0.736f, 0}, false, {ex + 0.43f, 1, ez + 0.41f}},
      {{0, 0, 0}, false, {ex * 1.1111112f, 1, ez * 1.6666666f}},
      {{0, 0, 0}, false, {1, 1, 1}},
      {{0, 0, 0}, false, {1, 1, 1}},
      {{0, 0, 0}, false, {1, 1, 1}},
      {{0, 0, 0}, false, {1, 1, 1}},
      {{1.03f, 0.32f, -4.826f}, true, {0.578f, 1, 0.373f}},
      {{0, -0.43f, -4.847f}, true, {4.93f, 1, 0.308f}},
      {{1.03f, -0.296f, -4.4f}, false, {1, 1, 1}},
  };
  for (u32 i = 0; i < TT_ROOM_PARTS; ++i) {
    // Old entities are removed whether the room is on or off. The alive check covers those already
    // destroyed elsewhere.
    if (v->room_entities[i] && ecs_is_alive(world, v->room_entities[i])) ecs_entity_destroy(world, v->room_entities[i]);
    v->room_entities[i] = 0;
    if (!on || !r) continue;
    EcsRendererSpawnDesc d;
    set_desc(&d, v->room_submeshes[i], v->room_materials[i], rows[i].position, rows[i].turned, rows[i].scale);
    // Of all the furnishings, only the trestle casts a shadow.
    d.casts_shadow = i == 2 ? 1 : 0;
    v->room_entities[i] = tt_table_spawn(world, r, &d);
  }
  tt_room_probe_build(world, r, v, on);
}
