// Vehicles on entities: wheel entities name their chassis; the rigid-body world groups them by
// chassis, keeps one physics vehicle per chassis while its fingerprint holds, hands changed wheel
// settings, parameters and inputs to the physics, wakes a sleeping chassis that is being driven,
// and writes every wheel's state back after the step.
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_internal.h"

#include "lib/algo/algo_random.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <stdlib.h>
#include <string.h>

// Syncs wheel entities with physics vehicles in phases that share the records in rb->vehicles. In
// the inbound phase each lane compares table ticks with its own monitors: a table where just the
// inputs changed is handed over at once, any other change sets a rebuild flag, and sleeping
// chassis to wake are listed. The commands phase joins the lanes' results, rebuilds if asked and
// then wakes the bodies. The hook splits the readback of wheel states into parts, and the settle
// call stamps the written columns with the step's tick. The init call has to come first, since the
// queries and per-lane state it allocates are what the phases work on.
#define ERB_VTERM(T, access, oper) \
  EcsTerm { (i32)sizeof(T), (u32)alignof(T), #T, (u16)(access), (i16)(oper), ECS_TERM_COMPONENT }

namespace {

// The order is relied on elsewhere: ecs_iter_column reads these as columns 0, 1 and 2, and the
// change bits are tested as 1, 2 and 3, with bit 0 for the structure.
const EcsTerm kWheelTerms[] = {
    ERB_VTERM(RigidBodyWheel, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_VTERM(RigidBodyWheelInput, ECS_ACCESS_IN, ECS_OPER_AND),
    ERB_VTERM(RigidBodyWheelState, ECS_ACCESS_INOUT, ECS_OPER_AND),
};
const EcsTerm kBarTerms[] = {
    ERB_VTERM(RigidBodyAntiRollBar, ECS_ACCESS_IN, ECS_OPER_AND),
};

// One gathered wheel during a rebuild. The pointers lead straight into the table columns, so
// entities must not move between tables while rows are in use.
struct WheelRow {
  u64 key;  // chassis index << 32 | wheel index
  u64 entity;
  RigidBodyWheel* wheel;
  RigidBodyWheelInput* input;
  RigidBodyWheelState* state;
};

// Compares instead of subtracting, because the difference of two 64-bit keys does not fit the int
// that qsort expects.
int wheel_row_order(const void* a, const void* b) {
  u64 x = ((const WheelRow*)a)->key, y = ((const WheelRow*)b)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Tells whether an input should keep a chassis from sleeping. A motor with torque but speed 0,
// which merely holds the wheel, does not count. Steer counts while it differs from the steer last
// read back: input 0.3 against state 0.1 is active, and it stops being so once the state reads
// 0.3.
bool input_active(const PhysicsWheelInput* in, const RigidBodyWheelState* st) {
  return in->drive_torque != 0.0f || (in->motor_max_torque > 0.0f && in->motor_speed != 0.0f) || in->steer != st->steer;
}

// The chassis's vehicle record, or null.
ErbVehicleRecord* record_find(const EcsRigidBodyWorld* rb, u64 chassis) {
  u32 e = ecs_id_index(chassis);
  if (e >= rb->chassis_index_capacity || !rb->chassis_index[e]) return nullptr;
  // Slots hold the record number plus one, so that 0 can mean no record: record 0 is stored as 1.
  u32 at = rb->chassis_index[e] - 1;
  // The index alone is not enough. The bounds check and the comparison of the whole id reject a
  // stale slot, or one that belongs to another id with the same index.
  return at < rb->vehicle_count && rb->vehicles[at].chassis == chassis ? &rb->vehicles[at] : nullptr;
}

void chassis_index_set(EcsRigidBodyWorld* rb, u64 chassis, u32 record) {
  u32 e = ecs_id_index(chassis);
  u32 cap = rb->chassis_index_capacity;
  rb->chassis_index = (u32*)ecs_v2_array_grow(rb, rb->chassis_index, &cap, e + 1, sizeof(u32));
  rb->chassis_index_capacity = cap;
  rb->chassis_index[e] = record + 1;
}

// Finds the chassis's record or appends a zeroed one, whose null vehicle makes the rebuild create
// one. The pointer holds until the next append, which may move the array, or until records are
// removed.
ErbVehicleRecord* record_of(EcsRigidBodyWorld* rb, u64 chassis) {
  if (ErbVehicleRecord* r = record_find(rb, chassis)) return r;
  // The new record will land at the current vehicle_count, so the index can be set before the
  // append.
  chassis_index_set(rb, chassis, rb->vehicle_count);
  if (rb->vehicle_count == rb->vehicle_capacity) {
    u32 cap = rb->vehicle_capacity;
    rb->vehicles = (ErbVehicleRecord*)ecs_v2_array_grow(rb, rb->vehicles, &cap, rb->vehicle_count + 1,
                                                        sizeof(ErbVehicleRecord));
    rb->vehicle_capacity = cap;
  }
  ErbVehicleRecord* r = &rb->vehicles[rb->vehicle_count++];
  memset(r, 0, sizeof(*r));
  r->chassis = chassis;
  return r;
}


// Rebuilds the wheel and chassis indexes from the vehicle records.
void wheel_index_rebuild(EcsRigidBodyWorld* rb) {
  // Records change places when others are removed, so both indexes are cleared and filled anew
  // instead of being patched.
  if (rb->wheel_index) memset(rb->wheel_index, 0, sizeof(u32) * rb->wheel_index_capacity);
  if (rb->chassis_index) memset(rb->chassis_index, 0, sizeof(u32) * rb->chassis_index_capacity);
  for (u32 i = 0; i < rb->vehicle_count; ++i) {
    const ErbVehicleRecord* v = &rb->vehicles[i];
    chassis_index_set(rb, v->chassis, i);
    // A record whose vehicle was refused may still hold wheel entries of an earlier vehicle; they
    // must not be indexed.
    if (!v->vehicle) continue;
    for (u32 k = 0; k < v->wheel_count; ++k) {
      u32 e = ecs_id_index(v->wheels[k].entity);
      u32 cap = rb->wheel_index_capacity;
      rb->wheel_index = (u32*)ecs_v2_array_grow(rb, rb->wheel_index, &cap, e + 1, sizeof(u32));
      rb->wheel_index_capacity = cap;
      // Packs record and slot into one number, plus one so that 0 stays free. Record 2, slot 5
      // gives 2 * 32 + 5 + 1 = 70; wheel_slot takes off the one and splits 69 into 69 / 32 = 2 and
      // 69 % 32 = 5. This rests on the limit of 32 wheels per chassis.
      rb->wheel_index[e] = i * 32 + k + 1;
    }
  }
}

// The vehicle record and slot of a wheel entity, or null.
ErbVehicleRecord* wheel_slot(EcsRigidBodyWorld* rb, u64 entity, u32* slot) {
  u32 e = ecs_id_index(entity);
  if (e >= rb->wheel_index_capacity || !rb->wheel_index[e]) return nullptr;
  u32 at = rb->wheel_index[e] - 1;
  if (at / 32 >= rb->vehicle_count) return nullptr;
  ErbVehicleRecord* v = &rb->vehicles[at / 32];
  *slot = at % 32;
  // The slot is written even when the result is null, so callers must test the result before using
  // it.
  return *slot < v->wheel_count && v->wheels[*slot].entity == entity ? v : nullptr;
}

}  // namespace

// Returns the change-detection words of one table and one list for a lane. Capacity doubles from
// 64 until the table fits, so table 200 leads to 256. Growth moves the array, so a pointer from an
// earlier call must not be kept across a call for another table.
u64* erb_sync_monitor(EcsRigidBodyWorld* rb, u32 lane, u32 table, u32 list) {
  ErbSyncLane* s = &rb->sync_lanes[lane];
  if (table >= s->monitor_capacity) {
    u32 cap = s->monitor_capacity ? s->monitor_capacity : 64;
    while (cap <= table) cap *= 2;
    u64* fresh = (u64*)arena_alloc(rb->lanes[lane].monitors, sizeof(u64) * ERB_MONITOR_STRIDE * 4 * cap, 64, 1);
    if (s->monitor_capacity) memcpy(fresh, s->monitor, sizeof(u64) * ERB_MONITOR_STRIDE * 4 * s->monitor_capacity);
    s->monitor = fresh;
    s->monitor_capacity = cap;
  }
  // Each table has room for four lists side by side: table 3, list 1 starts at stride 3 * 4 + 1 =
  // 13. Wheels use list 0 and bars list 1.
  return s->monitor + ((u64)table * 4 + list) * ERB_MONITOR_STRIDE;
}

// Checks against a copy of the lane's stored words, then stores the copy back as the baseline for
// its next call. The 17 words of the copy must hold at least ERB_MONITOR_STRIDE. Since the
// baseline moves on, the caller has to act on the returned bits or remember them.
u32 erb_sync_table_bits(EcsRigidBodyWorld* rb, u32 lane, const EcsIter* it, u32 list) {
  u64 snap[17] = {};
  u64* mon = erb_sync_monitor(rb, lane, (u32)it->table->index, list);
  memcpy(snap, mon, sizeof(u64) * ERB_MONITOR_STRIDE);
  u32 bits = ecs_iter_changed_columns(it, snap, rb->lanes[lane].own_tick);
  memcpy(mon, snap, sizeof(u64) * ERB_MONITOR_STRIDE);
  return bits;
}

void ecs_rigidbody_vehicles_init(EcsRigidBodyWorld* rb, EcsWorld* world) {
  rb->id_wheel = ecs_component_register(world, sizeof(RigidBodyWheel), alignof(RigidBodyWheel), "RigidBodyWheel");
  rb->id_wheel_input =
      ecs_component_register(world, sizeof(RigidBodyWheelInput), alignof(RigidBodyWheelInput), "RigidBodyWheelInput");
  rb->id_wheel_state =
      ecs_component_register(world, sizeof(RigidBodyWheelState), alignof(RigidBodyWheelState), "RigidBodyWheelState");
  rb->id_anti_roll =
      ecs_component_register(world, sizeof(RigidBodyAntiRollBar), alignof(RigidBodyAntiRollBar), "RigidBodyAntiRollBar");
  // Query 0 finds wheels and query 1 anti-roll bars; the other functions use these positions
  // directly. A null pointer here is what they take as vehicles not being set up.
  rb->vehicle_queries = (EcsQuery*)rb->maps_allocator.alloc(rb->maps_allocator.ctx, sizeof(EcsQuery) * 2, 64, 1);
  ecs_query_init(&rb->vehicle_queries[0], world, kWheelTerms, 3);
  ecs_query_cache(&rb->vehicle_queries[0]);
  ecs_query_init(&rb->vehicle_queries[1], world, kBarTerms, 1);
  ecs_query_cache(&rb->vehicle_queries[1]);
  // One entry per lane slot, so that lanes record their findings without sharing writes.
  rb->sync_lanes = (ErbSyncLane*)rb->maps_allocator.alloc(rb->maps_allocator.ctx, sizeof(ErbSyncLane) * rb->lane_slots,
                                                          64, 1);
}

void ecs_rigidbody_vehicle_inbound(EcsRigidBodyWorld* rb, u32 lane, u32 lanes) {
  ErbSyncLane* s = &rb->sync_lanes[lane];
  // Reset before the early return below, so that the commands phase never sees flags or wakes from
  // an earlier step. The list pointer is dropped too, as its memory came from the lane's arena.
  s->vehicles_changed = 0;
  s->wakes = nullptr;
  s->wake_count = s->wake_capacity = 0;
  if (!rb->vehicle_queries) return;
  Arena* arena = rb->lanes[lane].arena;
  EcsIter it;
  // Every lane walks every table so that its own monitors stay current.
  ecs_query_iter(&it, &rb->vehicle_queries[1]);
  while (ecs_iter_next(&it))
    if (erb_sync_table_bits(rb, lane, &it, 1)) s->vehicles_changed = 1;
  ecs_query_iter(&it, &rb->vehicle_queries[0]);
  while (ecs_iter_next(&it)) {
    u32 bits = erb_sync_table_bits(rb, lane, &it, 0);
    if (!bits) continue;
    // Bit 0 the structure, bits 1-3 RigidBodyWheel, RigidBodyWheelInput, RigidBodyWheelState.
    if (bits != (1u << 2)) {
      // Even a settings change takes this way. The rebuild keeps the vehicle if its fingerprint
      // still holds and passes the new settings through ecs_rigidbody_wheel_apply.
      s->vehicles_changed = 1;
      continue;
    }
    if (s->vehicles_changed) continue;  // the rebuild hands every wheel over anyway
    RigidBodyWheel* wheels = (RigidBodyWheel*)ecs_iter_column(&it, 0);
    RigidBodyWheelInput* inputs = (RigidBodyWheelInput*)ecs_iter_column(&it, 1);
    RigidBodyWheelState* states = (RigidBodyWheelState*)ecs_iter_column(&it, 2);
    // The walk over tables is repeated by each lane, but the rows are divided, so one wheel record
    // is written by one lane.
    u64 share = lane_split_range(lane, lanes, (u32)it.count);
    for (u32 r = lane_range_begin(share); r < lane_range_end(share); ++r) {
      u32 slot = 0;
      ErbVehicleRecord* v = wheel_slot(rb, it.entities[r], &slot);
      if (v && physics_vehicle_is_valid(rb->world, v->vehicle))
        ecs_rigidbody_wheel_apply(rb, v, slot, &wheels[r], &states[r], &inputs[r]);
    }
  }
  // The lane's share of the vehicles: a sleeping chassis with an active wheel input is woken.
  u64 share = lane_split_range(lane, lanes, rb->vehicle_count);
  for (u32 i = lane_range_begin(share); i < lane_range_end(share); ++i) {
    const ErbVehicleRecord* v = &rb->vehicles[i];
    // An awake chassis needs nothing, and a record without a valid vehicle or body cannot be
    // driven.
    if (!physics_vehicle_is_valid(rb->world, v->vehicle) || !physics_body_is_valid(rb->world, v->body) ||
        physics_body_is_awake(rb->world, v->body))
      continue;
    for (u32 k = 0; k < v->wheel_count; ++k) {
      const RigidBodyWheelInput* in = (const RigidBodyWheelInput*)ecs_get(rb->ecs, v->wheels[k].entity, rb->id_wheel_input);
      const RigidBodyWheelState* st = (const RigidBodyWheelState*)ecs_get(rb->ecs, v->wheels[k].entity, rb->id_wheel_state);
      if (!in || !st || !input_active(&in->input, st)) continue;
      s->wakes = erb_list_grow(arena, s->wakes, &s->wake_capacity, s->wake_count + 1);
      // The body is noted here and woken later in ecs_rigidbody_vehicles_commands, so the lanes do
      // not change body state while others read it. One active wheel is enough, hence the break: a
      // chassis is listed once.
      s->wakes[s->wake_count++] = v->body;
      break;
    }
  }
  if (s->vehicles_changed || s->wake_count) physics_world_mark_lane_commands(rb->world);
}

// Runs once for all lanes, after every lane has finished its inbound part, since it reads and
// clears their results. Changed bodies force a rebuild because records hold body handles and
// wheels may have been waiting for a chassis body.
void ecs_rigidbody_vehicles_commands(EcsRigidBodyWorld* rb, bool bodies_changed) {
  if (!rb->sync_lanes) return;
  bool rebuild = bodies_changed;
  for (u32 l = 0; l < rb->lane_slots; ++l) rebuild |= rb->sync_lanes[l].vehicles_changed != 0;
  if (rebuild) {
    ++rb->vehicle_rebuilds;
    ecs_rigidbody_vehicles_rebuild(rb);
  }
  for (u32 l = 0; l < rb->lane_slots; ++l) {
    ErbSyncLane* s = &rb->sync_lanes[l];
    // The rebuild above may already have woken some of these bodies, so each is tested again.
    for (u32 i = 0; i < s->wake_count; ++i)
      if (physics_body_is_valid(rb->world, s->wakes[i]) && !physics_body_is_awake(rb->world, s->wakes[i]))
        physics_body_set_awake(rb->world, s->wakes[i], true);
    s->vehicles_changed = 0;
    s->wake_count = 0;
  }
}

// Hands one wheel's changes to the physics.
void ecs_rigidbody_wheel_apply(EcsRigidBodyWorld* rb, ErbVehicleRecord* v, u32 slot, const RigidBodyWheel* wheel,
                               const RigidBodyWheelState* state, const RigidBodyWheelInput* input) {
  PhysicsWorld* w = rb->world;
  ErbWheelRecord* r = &v->wheels[slot];
  // A byte comparison with what the physics last accepted, so unchanged settings cost no call.
  if (memcmp(&wheel->settings, &r->settings, sizeof(r->settings)) != 0) {
    // A refused record keeps the old settings and is offered again next time.
    if (physics_vehicle_set_wheel_settings(w, v->vehicle, slot, &wheel->settings)) r->settings = wheel->settings;
    // Lanes reach this at the same time from the inbound phase, so the count is atomic. It counts
    // offers, refused ones included.
    __atomic_add_fetch(&rb->vehicle_stats[2], 1u, __ATOMIC_RELAXED);
  }
  // The impulse block is passed along just when it differs, while the spin goes with either
  // change. Readback copies the physics values into both the state and the record, so a difference
  // here means that the state was written from elsewhere.
  bool block = memcmp(&state->impulse_param, &r->impulse_param, sizeof(r->impulse_param)) != 0;
  if (block || state->spin_param != r->spin_param) {
    physics_vehicle_set_wheel_params(w, v->vehicle, slot, state->spin_param, block ? &state->impulse_param : nullptr);
    r->spin_param = state->spin_param;
    r->impulse_param = state->impulse_param;
  }
  const PhysicsWheelInput* in = &input->input;
  // Written as a negated comparison so that a NaN torque is refused as well. Settings and
  // parameters have been handed over by now; the input stays as the physics last had it.
  if (!(in->motor_max_torque >= 0.0f) || (in->motor_max_torque > 0.0f && in->drive_torque != 0.0f)) {
    LOG_ERROR("ecs_rigidbody",
              "ecs_rigidbody: a wheel with a motor takes no drive torque, and the motor's max torque is non-negative");
    return;
  }
  // The record takes the input just when the physics accepts it, so a refused one is offered again
  // at the next apply.
  if (memcmp(in, &r->input, sizeof(*in)) != 0 && physics_vehicle_set_wheel_input(w, v->vehicle, slot, in)) r->input = *in;
}

// Gathers the wheels, sorts them into one run per chassis, and for each run keeps or recreates the
// vehicle and applies the wheel data. Records not seen are then dropped and the indexes refilled.
// It changes the record array throughout, so no lane may be using the records meanwhile.
void ecs_rigidbody_vehicles_rebuild(EcsRigidBodyWorld* rb) {
  if (!rb->vehicle_queries) return;
  EcsQuery* wq = &rb->vehicle_queries[0];
  u32 total = (u32)ecs_query_count(wq);
  // With no wheels left but records still present the work goes on, because the last pass has to
  // destroy their vehicles.
  if (total == 0 && rb->vehicle_count == 0) return;
  PhysicsWorld* w = rb->world;
  EcsWorld* ecs = rb->ecs;
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  WheelRow* rows = (WheelRow*)arena_alloc(scope.arena, sizeof(WheelRow) * (total + 1), 16, 0);
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, wq);
  while (ecs_iter_next(&it)) {
    RigidBodyWheel* wheels = (RigidBodyWheel*)ecs_iter_column(&it, 0);
    RigidBodyWheelInput* inputs = (RigidBodyWheelInput*)ecs_iter_column(&it, 1);
    RigidBodyWheelState* states = (RigidBodyWheelState*)ecs_iter_column(&it, 2);
    for (i32 i = 0; i < it.count && n < total; ++i) {
      PhysicsHandle body = ecs_rigidbody_body_of(rb, wheels[i].chassis);
      if (!body || !physics_body_is_valid(w, body)) continue;  // left out until the chassis has a body
      // Chassis index 3 and wheel index 7 give the key 3 << 32 | 7, so sorting brings a chassis's
      // wheels together.
      rows[n++] = WheelRow{(u64)ecs_id_index(wheels[i].chassis) << 32 | ecs_id_index(it.entities[i]), it.entities[i],
                           &wheels[i], &inputs[i], &states[i]};
    }
  }
  // Within a chassis the wheels end up ordered by entity index. Slot numbers therefore do not
  // depend on the order of tables or rows, and moving an entity between tables leaves the
  // fingerprint alone.
  qsort(rows, n, sizeof(WheelRow), wheel_row_order);
  // Anti-roll bars: (wheel a, wheel b, stiffness), later bars first in the search below.
  u32 bar_total = (u32)ecs_query_count(&rb->vehicle_queries[1]);
  RigidBodyAntiRollBar* bars = (RigidBodyAntiRollBar*)arena_alloc(scope.arena, sizeof(RigidBodyAntiRollBar) * (bar_total + 1), 16, 0);
  u32 bar_count = 0;
  ecs_query_iter(&it, &rb->vehicle_queries[1]);
  while (ecs_iter_next(&it)) {
    RigidBodyAntiRollBar* b = (RigidBodyAntiRollBar*)ecs_iter_column(&it, 0);
    for (i32 i = 0; i < it.count && bar_count < bar_total; ++i) bars[bar_count++] = b[i];
  }
  u64 step = rb->step_count;
  rb->vehicle_stats[0] = rb->vehicle_stats[1] = rb->vehicle_stats[2] = 0;
  for (u32 first = 0; first < n;) {
    u32 end = first + 1;
    while (end < n && rows[end].key >> 32 == rows[first].key >> 32) ++end;
    u32 count = end - first;
    u64 chassis = rows[first].wheel->chassis;
    u32 run = first;
    // Moved on before the checks below, so that a continue goes to the next chassis instead of
    // repeating this one.
    first = end;
    // Slots, the local arrays and the wheel index all assume at most 32 wheels. The chassis is
    // skipped before its record is marked as seen.
    if (count > 32) {
      LOG_ERROR("ecs_rigidbody", "ecs_rigidbody v2: a chassis has more than 32 wheels");
      continue;
    }
    const ColliderBody* cb = (const ColliderBody*)ecs_get(ecs, chassis, rb->id_collider_body);
    if (!cb || !(cb->scale == 1.0f || cb->scale <= 0.0f)) {  // a scale not above 0 stands for 1
      LOG_ERROR("ecs_rigidbody", "ecs_rigidbody: wheel settings are chassis-local, so the chassis must be unscaled");
      continue;
    }
    PhysicsAntiRollBar pbars[16];
    u32 npbars = 0;
    // Each wheel takes the last bar that names it and pairs it with wheels in higher slots, so a
    // bar between slots 0 and 1 is added from slot 0 and not again from slot 1. If two bars join
    // the same wheels with stiffness 5 and then 8, the one with 8 is used.
    for (u32 k = 0; k < count && npbars < 16; ++k) {
      u64 ek = rows[run + k].entity;
      for (u32 b = bar_count; b-- > 0;) {
        u64 other = bars[b].wheel_a == ek ? bars[b].wheel_b : (bars[b].wheel_b == ek ? bars[b].wheel_a : 0);
        if (!other) continue;
        for (u32 i = k + 1; i < count; ++i)
          if (rows[run + i].entity == other && npbars < 16) pbars[npbars++] = PhysicsAntiRollBar{k, i, bars[b].stiffness};
        break;
      }
    }
    PhysicsHandle body = ecs_rigidbody_body_of(rb, chassis);
    // Holds what is fixed when a vehicle is created: body, filter, wheel entities in slot order,
    // friction weights and bars. A change in any of these calls for a new vehicle. Wheel settings
    // are left out on purpose, as they can be changed on a living vehicle.
    u64 words[2 + 3 * 32 + 2 * 16] = {};
    u32 nw = 0;
    words[nw++] = body;
    words[nw++] = (u64)cb->filter.mask << 32 | cb->filter.category;
    for (u32 k = 0; k < count; ++k) {
      const RigidBodyWheel* wh = rows[run + k].wheel;
      u32 a, b;
      // Copies the bits of the floats, so even the smallest change of a weight alters the hash.
      memcpy(&a, &wh->tire_friction_weight, 4);
      memcpy(&b, &wh->ground_friction_weight, 4);
      words[nw++] = rows[run + k].entity;
      words[nw++] = (u64)a << 32 | b;
    }
    for (u32 b = 0; b < npbars; ++b) {
      u32 st;
      memcpy(&st, &pbars[b].stiffness, 4);
      words[nw++] = (u64)pbars[b].wheel_a << 32 | pbars[b].wheel_b;
      words[nw++] = st;
    }
    u64 h = wyhash(words, sizeof(u64) * nw, 0);
    u32 fingerprint = (u32)h ^ (u32)(h >> 32);
    ErbVehicleRecord* v = record_of(rb, chassis);
    // Stored as step + 1, so that the 0 of a fresh record never passes for seen, not even at step
    // 0.
    v->seen_step = step + 1;
    if (!(v->fingerprint == fingerprint && v->body == body && physics_vehicle_is_valid(w, v->vehicle))) {
      if (physics_vehicle_is_valid(w, v->vehicle)) {
        physics_vehicle_destroy(w, v->vehicle);
        rb->vehicle_stats[1]++;
      }
      PhysicsWheelSettings settings[32];
      f32 weights[64];
      for (u32 k = 0; k < count; ++k) {
        settings[k] = rows[run + k].wheel->settings;
        weights[2 * k] = rows[run + k].wheel->tire_friction_weight;
        weights[2 * k + 1] = rows[run + k].wheel->ground_friction_weight;
      }
      PhysicsVehicleDesc d = {};
      d.wheels = settings;
      d.wheel_count = count;
      d.anti_roll_bars = pbars;
      d.anti_roll_bar_count = npbars;
      d.category = cb->filter.category;
      d.mask = cb->filter.mask;
      d.wheel_friction_weights = weights;
      // The handle may be null. Body and fingerprint are stored all the same, but the validity
      // test in the condition above still leads to another attempt.
      v->vehicle = physics_vehicle_create(w, body, &d);
      v->body = body;
      v->fingerprint = fingerprint;
      v->wheel_count = count;
      if (v->vehicle) rb->vehicle_stats[0]++;
      for (u32 k = 0; k < count && v->vehicle; ++k) {
        ErbWheelRecord* r = &v->wheels[k];
        // Starting from zero makes ecs_rigidbody_wheel_apply below see any nonzero impulse block
        // or input as changed and hand it to the new vehicle. Settings and spin are filled in here
        // because the physics already gets them at creation.
        memset(r, 0, sizeof(*r));
        r->entity = rows[run + k].entity;
        r->settings = rows[run + k].wheel->settings;
        r->spin_param = rows[run + k].state->spin_param;
        physics_vehicle_set_wheel_params(w, v->vehicle, k, r->spin_param, nullptr);
      }
    }
    if (!physics_vehicle_is_valid(w, v->vehicle)) continue;  // refused: tried again at the next rebuild
    bool active = false;
    for (u32 k = 0; k < count; ++k) {
      const WheelRow* r = &rows[run + k];
      ecs_rigidbody_wheel_apply(rb, v, k, r->wheel, r->state, r->input);
      // Uses the steer from the state, which for a new vehicle is the last value the wheel had.
      active |= input_active(&r->input->input, r->state);
    }
    if (active && !physics_body_is_awake(w, body)) physics_body_set_awake(w, body, true);
  }
  // Vehicles no rebuild saw this time go.
  for (u32 i = 0; i < rb->vehicle_count;) {
    ErbVehicleRecord* v = &rb->vehicles[i];
    if (v->seen_step == step + 1) {
      ++i;
      continue;
    }
    if (physics_vehicle_is_valid(w, v->vehicle)) {
      physics_vehicle_destroy(w, v->vehicle);
      rb->vehicle_stats[1]++;
    }
    // The last record fills the gap, and i stays where it is so that the moved record is tested
    // too. Indexes are wrong from here until wheel_index_rebuild runs.
    rb->vehicles[i] = rb->vehicles[--rb->vehicle_count];
  }
  wheel_index_rebuild(rb);
  temp_scope_end(&scope);
}

// Reads back the wheel states of vehicle records [first, end).
void ecs_rigidbody_vehicle_readback(EcsRigidBodyWorld* rb, u32 first, u32 end) {
  PhysicsWorld* w = rb->world;
  for (u32 i = first; i < end; ++i) {
    ErbVehicleRecord* v = &rb->vehicles[i];
    if (!physics_vehicle_is_valid(w, v->vehicle)) continue;
    // Starts as the identity rotation; the pose call is asked for the rotation alone.
    quat q = {0, 0, 0, 1};
    physics_body_get_pose(w, v->body, nullptr, &q);
    for (u32 k = 0; k < v->wheel_count; ++k) {
      ErbWheelRecord* r = &v->wheels[k];
      RigidBodyWheelState* st = (RigidBodyWheelState*)ecs_get(rb->ecs, r->entity, rb->id_wheel_state);
      PhysicsWheelState ps;
      if (!st || !physics_vehicle_get_wheel_state(w, v->vehicle, k, &ps)) continue;
      st->in_contact = ps.in_contact;
      st->contact_point = ps.contact_point;
      st->contact_normal = ps.contact_normal;
      st->suspension_length = ps.suspension_length;
      st->spin = ps.spin;
      st->angle = ps.angle;
      st->slip_ratio = ps.slip_ratio;
      st->slip_angle = ps.slip_angle;
      // input_active compares against this value, so steering stops waking the chassis once the
      // physics has reached the wanted angle.
      st->steer = ps.steer;
      st->forward_dir = ps.forward_dir;
      st->side_dir = ps.side_dir;
      st->longitudinal_mu = ps.longitudinal_mu;
      st->lateral_mu = ps.lateral_mu;
      // The wheel's centre above the contact, along the ground normal.
      f32 c = -v3_dot(ps.contact_normal, quat_rotate(quat_normalize(q), r->settings.suspension_dir));
      // c is the cosine between the ground normal and the direction opposite to the suspension.
      // With radius 0.4, a suspension straight against the normal gives 0.4, and one tilted by 60
      // degrees gives 0.4 * 0.5 = 0.2. Without contact the height is 0.
      st->hub_height = ps.in_contact ? r->settings.radius * c : 0.0f;
      // The state's own parameters follow the physics, so that an unchanged state is not handed back.
      st->spin_param = r->spin_param = ps.spin;
      st->impulse_param = r->impulse_param = ps.impulses;
    }
  }
}

void ecs_rigidbody_vehicle_settle(EcsRigidBodyWorld* rb) {
  if (!rb->vehicle_queries || rb->vehicle_count == 0) return;
  // The wheel states written back by the hook carry the step's tick: the game sees them changed and
  // the next step's detection takes them for the world's own writes.
  for (EcsMatch* m = rb->vehicle_queries[0].match_head; m; m = m->next) {
    // The tick is set for a whole column, so empty tables are passed over.
    if (m->table->count == 0) continue;
    i32 c = ecs_table_column_index(m->table, rb->id_wheel_state);
    if (c >= 0) ecs_table_set_column_tick(m->table, c, rb->step_tick);
  }
}

void ecs_rigidbody_vehicle_hook(PhysicsWorld*, u32 part, u32 parts, void* user) {
  EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)user;
  u32 n = rb->vehicle_count;
  // Neighbouring parts share their bounds, so every record is read back by exactly one part. With
  // 10 records and 4 parts the ranges are 0-2, 2-5, 5-7 and 7-10, ends excluded. The 64-bit
  // product keeps the multiplication from overflowing, and parts must not be 0.
  u32 first = (u32)((u64)n * part / parts), end = (u32)((u64)n * (part + 1) / parts);
  ecs_rigidbody_vehicle_readback(rb, first, end);
}

// Returns 0 for a chassis without a record, and also for one whose vehicle the physics refused.
PhysicsHandle ecs_rigidbody_vehicle_of(const EcsRigidBodyWorld* rb, u64 chassis) {
  const ErbVehicleRecord* r = record_find(rb, chassis);
  return r ? r->vehicle : 0;
}
