// The table piece components: registration per world with cached ids, and the record rules
// (defaults, label length, deck and bag capacities).
#include "tabletop/tabletop.h"

#include "engine/rendering/rendering.h"

#include <math.h>
#include <string.h>

namespace {

// (world id << 32) | component id of the world that registered it last; any lane may race to fill
// it, and every racer stores the same value.
u64 tt_component_cached(EcsWorld* world, u64* cache, u32 size, u32 align, const char* name) {
  u64 cached = __atomic_load_n(cache, __ATOMIC_RELAXED);
  // Zero means nothing is cached yet. A different world id in the upper half means the component
  // id belongs to another world, so using worlds in turn registers again at each switch.
  if (cached && (u32)(cached >> 32) == world->world_id) return (u32)cached;
  u64 id = ecs_component_register(world, size, align, name);
  // Both ids share one 64-bit word, so a reader never pairs one world with another's component id;
  // relaxed order is enough because no other data depends on it.
  __atomic_store_n(cache, ((u64)world->world_id << 32) | (u32)id, __ATOMIC_RELAXED);
  return id;
}

// One cache per component type, since the cached word does not record which type its id belongs
// to.
u64 g_table_piece_cache;
u64 g_card_stack_cache;
u64 g_card_piece_cache;
u64 g_die_piece_cache;
u64 g_counter_piece_cache;
u64 g_piece_bag_cache;

// Indexed directly by kind, so the order must follow the PieceKind values.
const char* const kPieceKindNames[PIECE_KIND_COUNT] = {"card", "deck",  "die",  "mini",   "token",
                                                       "bag",  "chip",  "counter", "terrain"};

}  // namespace

u64 tt_table_piece_id(EcsWorld* world) {
  return tt_component_cached(world, &g_table_piece_cache, sizeof(TablePiece), alignof(TablePiece), "TablePiece");
}
u64 tt_card_stack_id(EcsWorld* world) {
  return tt_component_cached(world, &g_card_stack_cache, sizeof(CardStack), alignof(CardStack), "CardStack");
}
u64 tt_card_piece_id(EcsWorld* world) {
  return tt_component_cached(world, &g_card_piece_cache, sizeof(CardPiece), alignof(CardPiece), "CardPiece");
}
u64 tt_die_piece_id(EcsWorld* world) {
  return tt_component_cached(world, &g_die_piece_cache, sizeof(DiePiece), alignof(DiePiece), "DiePiece");
}
u64 tt_counter_piece_id(EcsWorld* world) {
  return tt_component_cached(world, &g_counter_piece_cache, sizeof(CounterPiece), alignof(CounterPiece),
                             "CounterPiece");
}
u64 tt_piece_bag_id(EcsWorld* world) {
  return tt_component_cached(world, &g_piece_bag_cache, sizeof(PieceBag), alignof(PieceBag), "PieceBag");
}

// An out-of-range kind gives null, which callers must handle.
const char* tt_piece_kind_name(u32 kind) { return kind < PIECE_KIND_COUNT ? kPieceKindNames[kind] : nullptr; }

void tt_piece_init(TablePiece* piece) {
  memset(piece, 0, sizeof(*piece));
  // Set after the zero fill, which would otherwise leave index 0 here.
  piece->toolbox_idx = -1;
}

void tt_piece_set_label(TablePiece* piece, const char* label) { tt_string32_set(&piece->label, label ? label : ""); }

// Replaces the whole stack, dropping cards beyond the capacity. The array is cleared before the
// copy, so cards must not point into this same stack; it may be null when count is 0. The piece's
// stack_count mirrors the new count if a piece is given.
void tt_card_stack_set(CardStack* stack, TablePiece* piece, const u8* cards, u32 count) {
  if (count > TT_DECK_MAX_CARDS) count = TT_DECK_MAX_CARDS;
  memset(stack->cards, 0, sizeof(stack->cards));
  if (count) memcpy(stack->cards, cards, count);
  stack->card_count = count;
  if (piece) piece->stack_count = count;
}

// Copies the item in; a full bag is left unchanged and returns false.
bool tt_bag_item_add(PieceBag* bag, TablePiece* piece, const PieceBagItem* item) {
  if (bag->item_count >= TT_BAG_MAX_ITEMS) return false;
  bag->items[bag->item_count++] = *item;
  if (piece) piece->stack_count = bag->item_count;
  return true;
}

quat tt_quat_from_euler_deg(quat* out, f32 x, f32 y, f32 z) {
  // Pi / 360, which converts degrees to radians and halves them, as quaternions use half angles.
  // For x = 90 alone, ax is about 0.785 and the result about (0.707, 0, 0, 0.707).
  const f32 k = 0.008726646f;
  f32 ax = x * k, ay = y * k, az = z * k;
  f32 sx = sinf(ax), cx = cosf(ax), sy = sinf(ay), cy = cosf(ay), sz = sinf(az), cz = cosf(az);
  // The product qy * qx * qz: a vector is turned about z first, then x, then y. Changing a sign
  // changes this order.
  quat q = {sx * cy * cz + cx * sy * sz, cx * sy * cz - sx * cy * sz, cx * cy * sz - sx * sy * cz,
            cx * cy * cz + sx * sy * sz};
  f32 n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // A NaN length from a non-finite angle also fails this test and yields the identity.
  if (n > 0.0f) {
    f32 inv = 1.0f / sqrtf(n);
    q = quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
  } else {
    q = quat{0, 0, 0, 1};
  }
  *out = q;
  return q;
}

// Only records the target, rotation and delay and raises the flying flag; the piece's transform is
// not touched here. An entity without TablePiece is ignored.
void tt_piece_fly_to(EcsWorld* world, u64 entity, v3 position, quat rotation, f32 delay) {
  u64 id = tt_table_piece_id(world);
  TablePiece* p = (TablePiece*)ecs_get(world, entity, id);
  if (!p) return;
  p->flying = 1;
  p->fly_delay = delay;
  p->fly_to = position;
  p->fly_rot = rotation;
  ecs_modified(world, entity, id);
}

void tt_piece_set_color_index(EcsWorld* world, u64 entity, u32 color) {
  if (color > 15 || !ecs_is_alive(world, entity)) return;
  u64 piece_id = tt_table_piece_id(world);
  u64 instance_id =
      ecs_component_register(world, sizeof(EcsSubMeshInstance), alignof(EcsSubMeshInstance), "EcsSubMeshInstance");
  TablePiece* p = (TablePiece*)ecs_get(world, entity, piece_id);
  const EcsSubMeshInstance* instance = (const EcsSubMeshInstance*)ecs_get(world, entity, instance_id);
  if (!p || !instance) return;
  p->color_index = color;
  // The index is stored and reported before the renderer check, so a missing renderer or library
  // only skips the material change.
  ecs_modified(world, entity, piece_id);
  RendererState* r = ecs_renderer_get(world);
  const TtMeshes* L = tt_meshes_of(world);
  if (!r || !L) return;
  // Stays the choice for pieces other than dice and for two-sided dice.
  u64 material = L->palette[color];
  if (p->kind == PIECE_KIND_DIE) {
    const DiePiece* die = (const DiePiece*)ecs_get(world, entity, tt_die_piece_id(world));
    // A die without a DiePiece component is treated as six-sided.
    u32 sides = die ? die->sides : 6;
    // Six and twenty sides use the piece-atlas clones, other counts except 2 the dice set: an
    // eight-sided die with colour 3 gets dice_palette_materials[3].
    if (sides == 6 || sides == 20) material = L->palette_atlas[color];
    else if (sides != 2) material = L->dice_palette_materials[color];
  }
  tt_piece_set_material(world, entity, material);
}

void tt_piece_set_material(EcsWorld* world, u64 entity, u64 material) {
  u64 instance_id =
      ecs_component_register(world, sizeof(EcsSubMeshInstance), alignof(EcsSubMeshInstance), "EcsSubMeshInstance");
  const EcsSubMeshInstance* instance = (const EcsSubMeshInstance*)ecs_get(world, entity, instance_id);
  RendererState* r = ecs_renderer_get(world);
  // A material the library does not have (yet) leaves the instance as it is.
  if (instance && r && renderer_material_entry(r, material))
    renderer_submesh_instance_set_material(r, instance->instance, material);
}
