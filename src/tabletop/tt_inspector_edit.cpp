// The inspector panel's edits of one piece: position, rotation and scale steps, tint swatches, lock,
// counter value, die face, up/down, the multi-state rows, card finish and the three texts.
#include "tabletop/tt_inspector.h"

#include "tabletop/tabletop.h"

#include "engine/ecs/renderer/ecs_renderer.h"

#include <math.h>
#include <string.h>

namespace {

u64 comp(EcsWorld* w, u32 size, u32 align, const char* name) { return ecs_component_register(w, size, align, name); }
#define COMP(w, T) comp(w, sizeof(T), alignof(T), #T)

// Null for entity 0 and for a dead entity, so the edits below may be handed a stale selection and
// simply return false.
TablePiece* piece_of(EcsWorld* world, u64 entity) {
  if (!world || entity == 0 || !ecs_is_alive(world, entity)) return nullptr;
  return (TablePiece*)ecs_get(world, entity, tt_table_piece_id(world));
}

// Does not check that the entity is alive; callers go through piece_of first.
WorldTransform* transform_of(EcsWorld* world, u64 entity) {
  return (WorldTransform*)ecs_get(world, entity, COMP(world, WorldTransform));
}

const u32 kTints[8] = {0, 0xF2F4F8FF, 0xF2C14EFF, 0x45C486FF, 0x4D8FF5FF, 0xE85656FF, 0xAA66F2FF, 0x3B4252FF};

}  // namespace

// An index beyond the swatches gives 0, the same as swatch 0.
u32 tt_inspector_tint_color(u32 index) { return index < 8 ? kTints[index] : 0; }

// Angles in degrees, with rx within -90 to 90. For y = w = 0.7071 and x = z = 0, sx is 0 and ry is
// atan2(1, 0), so the result is 0, 90, 0.
v3 tt_inspector_euler_deg(quat q) {
  q = quat_normalize(q);
  // A quaternion of no length has no direction to read, so it counts as no rotation.
  if (quat_is_zero(q)) q = quat_identity();
  const f32 deg = 57.29577951f;
  f32 sx = 2.0f * (q.w * q.x - q.y * q.z);
  // Rounding can push sx just past 1, where asinf would return NaN; the ends are therefore set by
  // hand.
  f32 rx = sx >= 1.0f ? 90.0f : (sx <= -1.0f ? -90.0f : asinf(sx) * deg);
  f32 ry = atan2f(2.0f * (q.x * q.z + q.w * q.y), 1.0f - 2.0f * (q.x * q.x + q.y * q.y)) * deg;
  f32 rz = atan2f(2.0f * (q.x * q.y + q.w * q.z), 1.0f - 2.0f * (q.x * q.x + q.z * q.z)) * deg;
  return v3{rx, ry, rz};
}

bool tt_inspector_edit_position(EcsWorld* world, u64 entity, v3 step) {
  if (!piece_of(world, entity)) return false;
  WorldTransform* t = transform_of(world, entity);
  if (!t) return false;
  v3 p = v3_add(t->position, step);
  tt_piece_set_pose(world, entity, &p, t->rotation);
  return true;
}

bool tt_inspector_edit_rotation(EcsWorld* world, u64 entity, v3 step_deg) {
  if (!piece_of(world, entity)) return false;
  WorldTransform* t = transform_of(world, entity);
  if (!t) return false;
  // The step is added to the angles read back from the rotation, so rx 30 with a step of 15 asks
  // for 45. As rx reads back within -90 to 90, a sum beyond that is not read back as it was
  // entered.
  v3 e = v3_add(tt_inspector_euler_deg(t->rotation), step_deg);
  quat q;
  tt_quat_from_euler_deg(&q, e.x, e.y, e.z);
  v3 p = t->position;
  tt_piece_set_pose(world, entity, &p, q);
  return true;
}

bool tt_inspector_edit_scale(EcsWorld* world, u64 entity, f32 step) {
  const TablePiece* p = piece_of(world, entity);
  // A NaN step would pass both comparisons of the clamp below and be stored as the scale.
  if (!p || !isfinite(step)) return false;
  f32 s = (p->user_scale > 0 ? p->user_scale : 1.0f) + step;
  // Scale 1 with a step of -0.9 ends at 0.25, not 0.1. The edit still returns true when the clamp
  // leaves the scale where it was.
  s = s < 0.25f ? 0.25f : (s > 4.0f ? 4.0f : s);
  tt_piece_set_scale(world, entity, s);
  return true;
}

bool tt_inspector_edit_tint(EcsWorld* world, RendererState* renderer, u64 entity, u32 index) {
  if (!piece_of(world, entity)) return false;
  tt_piece_set_color(world, renderer, entity, tt_inspector_tint_color(index));
  return true;
}

bool tt_inspector_edit_lock(EcsWorld* world, u64 entity) {
  const TablePiece* p = piece_of(world, entity);
  if (!p) return false;
  tt_piece_set_locked(world, entity, p->locked == 0);
  return true;
}

bool tt_inspector_edit_counter(EcsWorld* world, u64 entity, i32 step) {
  if (!piece_of(world, entity)) return false;
  u64 id = tt_counter_piece_id(world);
  CounterPiece* c = (CounterPiece*)ecs_get(world, entity, id);
  if (!c) return false;
  c->value = (i32)((u32)c->value + (u32)step);  // wraps instead of overflowing
  ecs_modified(world, entity, id);
  return true;
}

bool tt_inspector_edit_die_face(EcsWorld* world, u64 entity) {
  if (!piece_of(world, entity)) return false;
  const DiePiece* die = (const DiePiece*)ecs_get(world, entity, tt_die_piece_id(world));
  // Zero sides would make the modulo below divide by zero.
  if (!die || die->sides == 0) return false;
  // The hulls for turning the die come from the simulation's shapes, so the simulation is set up
  // before they are fetched.
  tt_sim_init(world);
  const TtSimShapes* shapes = tt_sim_shapes_get(world);
  if (!shapes) return false;
  // Goes to the next face and wraps: on a d6, 3 becomes 4 and 6 becomes 1. A value of 0 becomes 1.
  tt_die_set_value(world, shapes->hulls, entity, die->value % die->sides + 1);
  return true;
}

bool tt_inspector_edit_flip(EcsWorld* world, u64 entity) {
  TablePiece* p = piece_of(world, entity);
  WorldTransform* t = p ? transform_of(world, entity) : nullptr;
  if (!t) return false;
  p->face_up = p->face_up ? 0 : 1;
  v3 pos = t->position;
  // A half turn about z. Two flips multiply the rotation by -1, which is the same orientation
  // again.
  tt_piece_set_pose(world, entity, &pos, quat_mul(t->rotation, quat{0, 0, 1, 0}));
  return true;
}

// Gives a chip with fewer than two states five of them, starting at its colour modulo 5: colour 7
// starts at state 2. A second call changes nothing, because the chip then has five.
void tt_inspector_chip_states(EcsWorld* world, u64 entity) {
  TablePiece* p = piece_of(world, entity);
  if (!p || p->kind != PIECE_KIND_CHIP || p->state_count >= 2) return;
  p->state_count = 5;
  p->state_index = p->color_index % 5;
  ecs_modified(world, entity, tt_table_piece_id(world));
}

// A negative step removes one state and any other step adds one; the size of the step does not
// matter. Counts 0 and 1 both mean a single state, and 9 is the most.
bool tt_inspector_edit_state_count(EcsWorld* world, TtMeshes* meshes, u64 entity, i32 step) {
  TablePiece* p = piece_of(world, entity);
  if (!p) return false;
  u32 count = p->state_count;
  if (step < 0) {
    if (count <= 1) return false;
    // Going down from two states skips 1 and stores 0.
    u32 next = count == 2 ? 0 : count - 1;
    p->state_count = next;
    ecs_modified(world, entity, tt_table_piece_id(world));
    // The count is lowered first, then a shown state that fell off the end moves to the last one
    // left: five states showing index 4 become four showing index 3.
    if (count > 2 && p->state_index >= next) tt_piece_set_state(world, meshes, entity, next - 1);
    return true;
  }
  if (count >= 9) return false;
  p->state_count = count <= 1 ? 2 : count + 1;
  ecs_modified(world, entity, tt_table_piece_id(world));
  return true;
}

bool tt_inspector_edit_state_step(EcsWorld* world, TtMeshes* meshes, u64 entity, i32 step) {
  const TablePiece* p = piece_of(world, entity);
  if (!p || p->state_count <= 1) return false;
  u32 count = p->state_count, index = p->state_index;
  // Wraps both ways: with five states, back from 0 gives 4 and forward from 4 gives 0.
  u32 next = step < 0 ? (index == 0 ? count - 1 : index - 1) : (index + 1) % count;
  tt_piece_set_state(world, meshes, entity, next);
  return true;
}

bool tt_inspector_edit_finish(EcsWorld* world, RendererState* renderer, u64 entity) {
  TablePiece* p = piece_of(world, entity);
  if (!p || (p->kind != PIECE_KIND_CARD && p->kind != PIECE_KIND_DECK)) return false;
  u32 finish = (p->card_finish + 1) % 3;
  // A piece with a mesh instance gets its finish through its material; without a renderer or a
  // mesh the field is written directly.
  bool drawn = renderer && ecs_get(world, entity, COMP(world, EcsSubMeshInstance));
  if (drawn) {
    tt_piece_apply_material(world, entity, finish);
  } else {
    p->card_finish = finish;
    ecs_modified(world, entity, tt_table_piece_id(world));
  }
  return true;
}

// The text needs no terminator, as length bounds the copy. Longer text is cut to 31, 63 or 127
// bytes for name, tags and notes, which leaves room for the NUL in the buffer.
bool tt_inspector_edit_text(EcsWorld* world, u64 entity, u32 which, const char* text, u32 length) {
  TablePiece* p = piece_of(world, entity);
  if (!p || which > TT_INSPECT_NOTES) return false;
  char buffer[129];
  u32 cap = which == TT_INSPECT_NAME ? 31 : (which == TT_INSPECT_TAGS ? 63 : 127);
  u32 n = length < cap ? length : cap;
  if (n) memcpy(buffer, text, n);
  buffer[n] = 0;
  if (which == TT_INSPECT_NAME) {
    string32_set(&p->label, buffer);
  } else if (which == TT_INSPECT_TAGS) {
    string64_set(&p->card_tags, buffer);
  } else {
    // The whole field is cleared first, so that no bytes of a longer old note stay behind the new
    // one.
    memset(&p->notes, 0, sizeof(p->notes));
    p->notes.len = (u32)strlen(buffer);
    memcpy(p->notes.value, buffer, p->notes.len);
  }
  ecs_modified(world, entity, tt_table_piece_id(world));
  return true;
}
