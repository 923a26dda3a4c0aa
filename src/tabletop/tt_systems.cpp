// The scheduled systems of the table: pieces flying to their poses and the shuffle wobble, dice
// settling and being read, and pieces hidden inside other seats' hidden zones.
#include "tabletop/tabletop.h"

#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

namespace {

// Moves flying and shuffled pieces, reads dice once they come to rest and hides pieces lying in
// other seats' hidden zones. tt_sim_register_systems queues three systems whose bodies fetch
// columns, work through their rows and release the columns with flags saying which were written.
// The row work for flight and dice sits in tt_fly_row and tt_settle_row. The held piece, taken
// from TableGrab, is left out of flight, dice settling and hiding. A term's position in these
// arrays is also its index in col and written, so the three must change together.
const EcsTerm kFlyTerms[6] = {
    ECS_TERM_OF_(TablePiece, ECS_ACCESS_INOUT, ECS_OPER_AND),   ECS_TERM_OF_(WorldTransform, ECS_ACCESS_INOUT, ECS_OPER_AND),
    EcsOptional(LocalTransform), EcsOptional(RigidBody), EcsOptional(CardStack), EcsResIn(TableGrab)};
const EcsTerm kSettleTerms[5] = {ECS_TERM_OF_(DiePiece, ECS_ACCESS_INOUT, ECS_OPER_AND), EcsIn(RigidBody),
                                 EcsIn(WorldTransform), EcsResIn(TtSimShapes), EcsResIn(TableGrab)};
const EcsTerm kZoneTerms[5] = {ECS_TERM_OF_(TablePiece, ECS_ACCESS_INOUT, ECS_OPER_AND), EcsIn(WorldTransform),
                               EcsResIn(TableZones), EcsResIn(TableTurns), EcsResIn(TableGrab)};

// Remembers a system's index for one world. A failed definition is stored as -1 and is not tried
// again until the world id changes.
struct SystemCache {
  u32 world_id;
  i32 index;
};
SystemCache g_fly, g_settle, g_zones;

i32 define_once(EcsWorld* world, SystemCache* cache, EcsSystemFn body, const EcsTerm* terms, i32 count, const char* name) {
  if (cache->world_id != world->world_id) {
    EcsSystem* s = ecs_system_define(world, body, terms, count, ECS_RUN_LANE_SPLIT, 0, name);
    *cache = SystemCache{world->world_id, s ? s->index : -1};
  }
  return cache->index;
}

void fly_system(EcsSystemRun* run) {
  void* col[6];
  ecs_run_fetch(run, kFlyTerms, 6, col);
  TablePiece* pieces = (TablePiece*)col[0];
  WorldTransform* wts = (WorldTransform*)col[1];
  LocalTransform* locals = (LocalTransform*)col[2];
  RigidBody* bodies = (RigidBody*)col[3];
  CardStack* stacks = (CardStack*)col[4];
  const TableGrab* grab = (const TableGrab*)col[5];
  u64 held = grab ? grab->held : 0;
  i32 written[6] = {};
  for (i32 i = 0; i < run->count; ++i) {
    if (run->entities[i] == held) continue;
    bool wobble = stacks && stacks[i].shuffle_time > 0;
    // Idle rows are skipped before any flag is set, so a batch at rest releases its columns as
    // unwritten.
    if (!wobble && !pieces[i].flying) continue;
    written[1] = 1;
    if (locals) written[2] = 1;
    if (bodies) written[3] = 1;
    if (wobble) written[4] = 1;
    // Must be read before tt_fly_row, which clears flying on arrival; that last write would
    // otherwise go unreported.
    if (pieces[i].flying) written[0] = 1;
    tt_fly_row(&pieces[i], &wts[i], locals ? &locals[i] : nullptr, bodies ? &bodies[i] : nullptr,
               stacks ? &stacks[i] : nullptr, run->delta_time);
  }
  ecs_run_release(run, kFlyTerms, 6, written);
}

void settle_system(EcsSystemRun* run) {
  void* col[5];
  ecs_run_fetch(run, kSettleTerms, 5, col);
  DiePiece* dice = (DiePiece*)col[0];
  const RigidBody* bodies = (const RigidBody*)col[1];
  const WorldTransform* wts = (const WorldTransform*)col[2];
  const TtSimShapes* shapes = (const TtSimShapes*)col[3];
  const TableGrab* grab = (const TableGrab*)col[4];
  u64 held = grab ? grab->held : 0;
  i32 written[5] = {};
  bool changed = false;
  if (shapes)
    for (i32 i = 0; i < run->count; ++i)
      tt_settle_row(&dice[i], &bodies[i], &wts[i], shapes, run->entities[i] == held, run->delta_time, &changed);
  written[0] = changed ? 1 : 0;
  ecs_run_release(run, kSettleTerms, 5, written);
}

void zone_system(EcsSystemRun* run) {
  void* col[5];
  ecs_run_fetch(run, kZoneTerms, 5, col);
  TablePiece* pieces = (TablePiece*)col[0];
  const WorldTransform* wts = (const WorldTransform*)col[1];
  const TableZones* zones = (const TableZones*)col[2];
  const TableTurns* turns = (const TableTurns*)col[3];
  const TableGrab* grab = (const TableGrab*)col[4];
  u32 viewer = turns ? turns->view_seat : 0;
  u64 held = grab ? grab->held : 0;
  bool foreign = false;
  u32 zone_count = zones ? (zones->zone_count < TT_ZONE_MAX ? zones->zone_count : TT_ZONE_MAX) : 0;
  // Finds out once whether any hidden zone belongs to another seat. If none does, the per-piece
  // zone tests are skipped, yet the loop still runs to show pieces that were hidden before.
  for (u32 z = 0; z < zone_count; ++z)
    foreign |= zones->zones[z].kind == TT_ZONE_HIDDEN && (u32)zones->zones[z].seat != viewer;
  i32 written[5] = {};
  for (i32 i = 0; i < run->count; ++i) {
    bool visible = true;
    // A held piece or one in a hand stays visible wherever it lies.
    if (foreign && run->entities[i] != held && pieces[i].hand == 0) {
      for (u32 z = 0; z < zone_count && visible; ++z) {
        const TableZone* zone = &zones->zones[z];
        if (zone->kind == TT_ZONE_HIDDEN && (u32)zone->seat != viewer &&
            tt_zone_contains(zone, wts[i].position.x, wts[i].position.z))
          visible = false;
      }
    }
    u32 hidden = visible ? 0 : 1;
    // Written on change alone, so an unchanged batch does not report the piece column as modified.
    if (pieces[i].hidden != hidden) {
      pieces[i].hidden = hidden;
      written[0] = 1;
    }
  }
  ecs_run_release(run, kZoneTerms, 5, written);
}

quat slerp_toward(quat cur, quat target, f32 t) {
  f32 c = cur.x * target.x + cur.y * target.y + cur.z * target.z + cur.w * target.w;
  // Rounding can push the dot product to 1 or beyond, where acosf and the division by the sine
  // break down. The rotations are then practically equal, and tt_fly_row sets the exact target on
  // arrival.
  if (fabsf(c) >= 1.0f) return cur;
  // A quaternion and its negative are the same rotation; flipping the sign makes the turn take the
  // shorter way.
  if (c < 0) {
    cur = quat{-cur.x, -cur.y, -cur.z, -cur.w};
    c = -c;
  }
  // For nearly equal rotations the sine is too small to divide by, so a plain linear blend is
  // used.
  if (sqrtf(1 - c * c) < 0.001f)
    return quat{(1 - t) * cur.x + t * target.x, (1 - t) * cur.y + t * target.y, (1 - t) * cur.z + t * target.z,
                (1 - t) * cur.w + t * target.w};
  f32 theta = acosf(c), s = sinf(theta);
  f32 a = sinf((1 - t) * theta) / s, b = sinf(t * theta) / s;
  return quat{a * cur.x + b * target.x, a * cur.y + b * target.y, a * cur.z + b * target.z, a * cur.w + b * target.w};
}

}  // namespace

bool tt_zone_contains(const TableZone* zone, f32 x, f32 z) {
  f32 s = sinf(zone->yaw), c = cosf(zone->yaw);
  // The offset is turned into the zone's own axes and compared with its half sizes, edges
  // included. At a yaw of 90 degrees dz is checked against half[0] and dx against half[1]. Height
  // plays no part.
  f32 dx = x - zone->center[0], dz = z - zone->center[1];
  return fabsf(c * dx - s * dz) <= zone->half[0] && fabsf(c * dz + s * dx) <= zone->half[1];
}

void tt_fly_row(TablePiece* p, WorldTransform* t, LocalTransform* local, RigidBody* rb, CardStack* stack, f32 dt) {
  if (stack && stack->shuffle_time > 0) {
    f32 o = fmaxf(stack->shuffle_time - dt, 0.0f);
    stack->shuffle_time = o;
    const f32 pi = 3.14159265f;
    // The factors fit a shuffle of 0.7 s, with o the time left. v rises from 0 to 1 at half time
    // and returns to 0, while h swings twice and j three times, so the wobble starts and ends at
    // rest.
    f32 v = sinf(pi - o * 4.48799f);
    f32 h = sinf(4 * pi - o * 17.95196f);
    f32 j = sinf(6 * pi - o * 26.927937f);
    f32 a = h * 0.11f * v, b = j * 0.35f * v;
    // a and b are half angles: the piece tilts by at most 0.22 rad about z and turns by at most
    // 0.7 rad about y.
    quat w = {sinf(a) * sinf(b), cosf(a) * sinf(b), sinf(a) * cosf(b), cosf(a) * cosf(b)};
    // Built from the stored start rotation each time, so nothing accumulates, and the end restores
    // it exactly.
    t->rotation = o > 0 ? quat_mul(stack->shuffle_rot, w) : stack->shuffle_rot;
    if (local) local->rotation = t->rotation;
    if (rb) {
      rb->velocity.linear = v3{0, (o * (1 / 0.7f) > 0.5f ? 1.0f : -1.0f) * v * 0.6f, 0};
      rb->velocity.angular = v3{0, 0, 0};
    }
  }
  if (!p->flying) return;
  // A waiting piece has its velocity zeroed so physics does not carry it off. The call that uses
  // up the delay still returns; flight begins with the next.
  if (p->fly_delay > 0) {
    p->fly_delay -= dt;
    if (rb) rb->velocity = PhysicsVelocity{};
    return;
  }
  // The exponential closes the same share of the distance per second at any frame rate, about 19 %
  // for a step of 1/60 s. The rotation share is capped at 1 so that a long step cannot overshoot.
  f32 g = 1 - expf(-13 * dt), k = fminf(fmaxf(12 * dt, 0.0f), 1.0f);
  v3 pos = t->position, to = p->fly_to;
  f32 d = sqrtf((to.x - pos.x) * (to.x - pos.x) + (to.z - pos.z) * (to.z - pos.z));
  // Judged on the position before this step: within 4 mm across and 2 cm in height.
  bool arrived = d < 0.004f && fabsf(to.y - pos.y) < 0.02f;
  t->position.x = pos.x + g * (to.x - pos.x);
  t->position.z = pos.z + g * (to.z - pos.z);
  // The height aims above the target by 0.45 of the remaining distance, 9 cm at most, so the piece
  // travels in an arc and the lift fades as it gets close.
  t->position.y = pos.y + g * (fminf(0.45f * d, 0.09f) + to.y - pos.y);
  t->rotation = slerp_toward(t->rotation, p->fly_rot, k);
  if (rb) rb->velocity = PhysicsVelocity{};
  if (arrived) {
    p->flying = 0;
    t->rotation = p->fly_rot;
    // Pieces in a hand land exactly on their target; others keep the position of this last step.
    if (p->hand) t->position = p->fly_to;
  }
  if (local) {
    local->position = t->position;
    local->rotation = t->rotation;
  }
}

void tt_settle_row(DiePiece* die, const RigidBody* rb, const WorldTransform* t, const TtSimShapes* shapes, bool held,
                   f32 dt, bool* changed) {
  f32 lin2 = v3_len_sq(rb->velocity.linear), ang2 = v3_len_sq(rb->velocity.angular);
  if (!die->rolling) {
    // A die that is not rolling is read again if it has no value yet or is being moved, which
    // covers one that is tipped over by hand or by a bump. No settled event is raised for this.
    if (die->value == 0 || lin2 > 1e-5f || ang2 > 1e-4f) {
      die->value = (u32)tt_die_read_face(shapes->hulls, die->sides, t->rotation);
      *changed = true;
    }
    return;
  }
  if (held) return;
  *changed = true;
  die->roll_timer += dt;
  // The limits are squared speeds, 0.03 linear and 0.12 rad/s angular. One faster step restarts
  // the wait, so the 0.25 s of rest must be unbroken.
  if (lin2 >= 9e-4f || ang2 >= 0.0144f) {
    die->settle_timer = 0;
    return;
  }
  die->settle_timer += dt;
  if (die->settle_timer >= 0.25f) {
    u32 face = (u32)tt_die_read_face(shapes->hulls, die->sides, t->rotation);
    die->rolling = 0;
    die->value = face;
    // The events are set once per roll, since rolling is already cleared, and they stay set here
    // until a reader resets them.
    die->settled_val_event = face;
    die->settled_event = 1;
  }
}

void tt_sim_register_systems(EcsWorld* world) {
  // Without this, each lane would queue the systems again. Defining happens once per world,
  // queuing on each call.
  if (!lane_is_first()) return;
  i32 fly = define_once(world, &g_fly, fly_system, kFlyTerms, 6, "tt_sys_piece_fly");
  if (fly >= 0) ecs_system_enqueue(world, fly);
  // Dice faces are read from the hulls in these shapes, so settling is left out while they do not
  // exist.
  if (tt_sim_shapes_get(world)) {
    i32 settle = define_once(world, &g_settle, settle_system, kSettleTerms, 5, "tt_sys_die_settle");
    if (settle >= 0) ecs_system_enqueue(world, settle);
  }
  i32 zones = define_once(world, &g_zones, zone_system, kZoneTerms, 5, "tt_sys_zone_visibility");
  if (zones >= 0) ecs_system_enqueue(world, zones);
}
