// The client tick: which tick to have simulated, predictions checked against the server states
// that arrived, the rollback tick chosen, entries restored, and the span from there to the target
// re-simulated in one ECS flush whose backup system saves every entity's state after each step.
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_flush.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_input.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_server_intake.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

void net_predict_alloc_record(NetcodeClient* c, NetPredict** out);

namespace {

// Without a thread context or a lane group the caller counts as lane 0 of 1, so the code below
// runs serially with the same logic and sync() has nothing to wait for.
void lanes_of(u32* lane, u32* lanes) {
  ThreadContext* ctx = tctx_get();
  *lane = ctx ? ctx->group_lane : 0;
  *lanes = ctx && ctx->group_lanes ? ctx->group_lanes : 1;
}

void sync(u32 lanes) {
  if (lanes > 1) lane_sync(tctx_get());
}

// Slots count resource terms only: both systems here name NetPredictSource as their first resource
// term, so it is slot 0 even though define_backup puts two component terms before it.
NetPredict* source_of(EcsSystemRun* run, u32 slot) { return (NetPredict*)run->resources[slot]; }

// The entry share of a lane.
void share(u32 lane, u32 lanes, u32 count, u32* begin, u32* end) {
  u64 r = lane_split_range(lane, lanes, count);
  *begin = lane_range_begin(r);
  *end = lane_range_end(r);
}

// Ticks are ordered by their signed difference, not by plain comparison. Neither helper treats 0
// as "no tick", so a caller that can hold 0 has to test for it itself.
u32 later(u32 a, u32 b) { return net_tick_diff(a, b) >= 0 ? a : b; }
u32 earlier(u32 a, u32 b) { return net_tick_diff(a, b) <= 0 ? a : b; }

// ---------------------------------------------------------------------------------------------
// Systems

void predict_backup(EcsSystemRun* run) {
  // A flush runs the system once per simulated tick, and step k stands for first_tick advanced by
  // k: with first_tick 98, step 2 saves the rows as the state of tick 100.
  NetPredict* p = run->resource_count ? source_of(run, 0) : nullptr;
  if (!p) return;
  net_predict_backup_rows(p, run->table, run->first_row, run->count, run->entities,
                          net_tick_forward(p->first_tick, run->step));
}

void predict_world_save(EcsSystemRun* run) {
  NetPredict* p = run->resource_count ? source_of(run, 0) : nullptr;
  if (!p || !p->world_state.save) return;
  p->world_state.save(p->world_state.user, run->world, net_tick_forward(p->first_tick, run->step));
}

// Gathers the union of all ghost types' components and local states, without duplicates, because
// define_backup turns each one into a term. The first loop only finds an upper bound for the
// allocation; a component shared by three types is counted three times there but stored once.
void collect_components(NetPredict* p) {
  NetcodeClient* c = p->client;
  u32 most = 0;
  for (u32 t = 0; t < c->ghost_type_count; ++t)
    most += c->ghost_types[t].type.component_count + c->ghost_types[t].type.local_state_count;
  p->components = (u64*)net_client_alloc(c, 8ull * (most ? most : 1));
  for (u32 t = 0; t < c->ghost_type_count; ++t) {
    const NetGhostCodec* codec = &c->ghost_types[t];
    u32 n = codec->type.component_count;
    for (u32 k = 0; k < n + codec->type.local_state_count; ++k) {
      u64 id = k < n ? codec->component_ids[k] : codec->local_state_ids[k - n];
      bool seen = false;
      for (u32 i = 0; i < p->component_count && !seen; ++i) seen = p->components[i] == id;
      if (!seen) p->components[p->component_count++] = id;
    }
  }
}

// An ordering-only term of a component, from its registered info.
EcsTerm extern_term(EcsWorld* w, u64 id, u16 access) {
  // An unregistered id still yields a term, with size 0 and alignment 1, so the number of terms
  // stays what the callers computed.
  const EcsComponentInfo* info = ecs_component_info_try(w, id);
  return EcsTerm{info ? (i32)info->size : 0, info ? info->align : 1, info ? info->name : "", access, (i16)ECS_OPER_AND,
                 ECS_TERM_COMPONENT};
}

// The backup system depends on every collected component, so collect_components must have run
// before. The extern terms are there for ordering: the rows themselves are read through the
// NetPredict record.
void define_backup(NetPredict* p) {
  NetcodeClient* c = p->client;
  EcsWorld* w = c->world;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  EcsTerm* terms = (EcsTerm*)arena_alloc(arena, sizeof(EcsTerm) * (3ull + p->component_count), 16, 1);
  terms[0] = EcsTerm{(i32)sizeof(NetClientGhost), 4, "NetGhost", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND,
                     ECS_TERM_COMPONENT};
  terms[1] = EcsTerm{(i32)sizeof(NetPredicted), 4, "NetPredicted", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND,
                     ECS_TERM_COMPONENT};
  terms[2] = EcsTerm{0, 0, "NetPredictSource", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE};
  for (u32 i = 0; i < p->component_count; ++i) terms[3 + i] = extern_term(w, p->components[i], ECS_ACCESS_EXTERN_IN);
  EcsSystem* s = ecs_system_define(w, predict_backup, terms, (i32)(3 + p->component_count), ECS_RUN_LANE_SPLIT, 0,
                                   "netcode_predict_backup");
  p->backup_system = s ? s->index : -1;
  temp_scope_end(&scope);
}

void define_world_save(NetPredict* p) {
  NetcodeClient* c = p->client;
  EcsWorld* w = c->world;
  NetWorldState* ws = &p->world_state;
  // The rest of the tick reads this copy, not the client's. Clearing it below therefore turns the
  // whole hook off, including the all_lanes_save branch of netcode_client_tick.
  memcpy(ws, c->world_state, sizeof *ws);
  if (!ws->save) return;
  if (!ws->restore || !ws->resource || !ecs_resource_find(w, ws->resource)) {
    LOG_ERROR("netcode", "netcode: world_state needs save, restore and a resource the world already has (%): hook off",
              ws->resource ? ws->resource : "none");
    memset(ws, 0, sizeof *ws);
    return;
  }
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  EcsTerm* terms = (EcsTerm*)arena_alloc(arena, sizeof(EcsTerm) * (2ull + ws->component_count), 16, 1);
  terms[0] = EcsTerm{0, 0, "NetPredictSource", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE};
  // The game's resource comes second so that NetPredictSource keeps resource slot 0, where
  // predict_world_save looks for it.
  terms[1] = EcsTerm{0, 0, ws->resource, (u16)ECS_ACCESS_OUT, (i16)ECS_OPER_AND, ECS_TERM_RESOURCE};
  for (u32 i = 0; i < ws->component_count; ++i) terms[2 + i] = extern_term(w, ws->components[i], ECS_ACCESS_EXTERN_IN);
  // The run mode mirrors how world_state_step is called: with all_lanes_save every lane enters the
  // hook together, otherwise a single lane does.
  EcsSystem* s = ecs_system_define(w, predict_world_save, terms, (i32)(2 + ws->component_count),
                                   ws->all_lanes_save ? ECS_RUN_LOCKSTEP : ECS_RUN_SINGLE, 0,
                                   "netcode_predict_world_save");
  p->world_save_system = s ? s->index : -1;
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Steps of the client tick

bool is_predicted_type(const NetcodeClient* c, const GhostMirrorEntry* m) {
  // Mode 1 predicts the ghost for everyone, mode 2 only for its owner; with any other mode the
  // ghost gets no entry here.
  i32 mode = c->ghost_types[m->type].type.mask_mode;
  return m->in_use && m->entity && (mode == 1 || (mode == 2 && m->owned));
}

// Turns the ghosts already mirrored into entries on the first tick, in three phases separated by
// barriers: lanes collect candidates in parallel, lane 0 alone adds the entries, then lanes
// capture the new entries in parallel.
void build(NetPredict* p, u32 lane, u32 lanes) {
  NetcodeClient* c = p->client;
  u32 first_new = p->entry_count;  // read before the first lane adds to it
  u32 begin, end;
  share(lane, lanes, c->max_ghosts, &begin, &end);
  // Each lane writes into the part of build_lists that matches its own share, so no locking is
  // needed and a list cannot outgrow its part.
  u32* list = p->build_lists + begin;
  u32 n = 0;
  // Ghost indices start at 1 while shares start at 0: a share of 25 to 50 covers ghosts 26 to 50.
  for (u32 g = begin + 1; g <= end; ++g)
    if (is_predicted_type(c, &c->mirror[g]) && !c->mirror[g].prediction) list[n++] = g;
  p->build_counts[lane] = n;
  sync(lanes);
  if (lane == 0) {
    // Set only behind the barrier, when every lane has already read the flag as 0 and entered
    // build(). Set earlier, a slow lane could skip build() and leave the others waiting.
    c->predicting = 1;
    // Walking the lanes' lists in lane order adds entries by rising ghost index, so entry order
    // does not depend on the number of lanes.
    for (u32 l = 0; l < lanes; ++l) {
      u32 b, e;
      share(l, lanes, c->max_ghosts, &b, &e);
      for (u32 i = 0; i < p->build_counts[l]; ++i) {
        u32 g = p->build_lists[b + i];
        net_predict_entry_add(p, c->mirror[g].entity, g, c->mirror[g].type);
      }
    }
  }
  sync(lanes);
  share(lane, lanes, p->entry_count - first_new, &begin, &end);
  for (u32 i = first_new + begin; i < first_new + end; ++i) net_predict_capture_shown(p, &p->entries[i]);
  sync(lanes);
}

// Undoes what display wrote into the components, then compares each prediction with the server
// state of tick N. Lanes only raise flags, count and queue fixups; choose_rollback acts on them on
// lane 0.
void check(NetPredict* p, const NetTickPlan* plan, u32 lane, u32 lanes) {
  NetcodeClient* c = p->client;
  u32 N = plan->snapshot_tick, L = plan->last_predicted_tick;
  // A snapshot newer than anything predicted has no prediction to be compared with, so it forces a
  // rollback: N = 105 with L = 103, for example.
  if (lane == 0 && N && L && net_tick_diff(N, L) > 0) __atomic_exchange_n(&p->rollback_request, 1u, __ATOMIC_RELAXED);
  u32 begin, end;
  share(lane, lanes, p->entry_count, &begin, &end);
  for (u32 i = begin; i < end; ++i) {
    NetPredictEntry* e = &p->entries[i];
    if (!ecs_is_alive(c->world, e->entity)) {
      __atomic_exchange_n(&p->entity_lost, 1u, __ATOMIC_RELAXED);
      continue;
    }
    // Display may have left smoothed values in the components. The saved state of state_tick is
    // put back first, otherwise the simulation would continue from what was shown.
    if (e->display_written && e->state_tick) {
      const u8* saved = net_predict_saved(p, e, e->state_tick);
      if (saved && !net_predict_restore_state(p, e, saved, true, true))
        net_predict_queue_fixup(p, i, NET_FIXUP_RESTORE_REPLICATED, nullptr, saved);
    }
    e->display_written = 0;
    e->shown_captured = 0;
    // Nothing can be compared without a snapshot, a server ghost or a state, or when the entry
    // began after N: an entry started at tick 110 has no prediction for tick 108.
    if (!N || !e->ghost_index || !e->state_tick || net_tick_diff(e->start_tick, N) > 0) continue;
    // A ghost the snapshot of tick N carried holds that tick's state in its history.
    const u32* server = net_client_history_at(c, &c->mirror[e->ghost_index], N);
    e->server_updated = server != nullptr;
    if (!server) continue;
    if (!net_predict_matches_server(p, e, server, N)) {
      // One mismatching entry is enough to roll back all of them, since the request is shared by
      // the whole tick; the misprediction count still grows per entry.
      __atomic_exchange_n(&p->rollback_request, 1u, __ATOMIC_RELAXED);
      __atomic_fetch_add(&p->mispredictions, 1u, __ATOMIC_RELAXED);
    } else if (c->always_resimulate) {
      __atomic_exchange_n(&p->rollback_request, 1u, __ATOMIC_RELAXED);
    }
  }
}

// Picks the tick to return to, 0 meaning none. It runs on lane 0 behind a barrier, so it can read
// and clear with plain accesses what the lanes wrote atomically.
void choose_rollback(NetPredict* p, const NetTickPlan* plan) {
  NetcodeClient* c = p->client;
  net_predict_apply_fixups(p);
  if (p->entity_lost) {
    p->entity_lost = 0;
    net_predict_rebind_lost(p);
  }
  u32 forced = p->rollback_request;
  p->rollback_request = 0;
  p->stats[NET_PREDICT_MISPREDICTIONS] += p->mispredictions;
  p->mispredictions = 0;
  // A changed input of tick T needs the state before it: a change at tick 98 gives R = 97, and
  // simulation resumes with tick 98.
  u32 R = c->input_changed_tick ? net_tick_back(c->input_changed_tick, 1) : 0;
  u32 S = c->settled_tick, L = plan->last_predicted_tick;
  // Ticks after S were predicted with inputs that were not settled yet. Once the settled candidate
  // passes S they are simulated again from S, unless an input change already goes back further:
  // with S = 100, L = 103 and candidate 102, R becomes 100, but an R of 97 stays.
  if (S && L && net_tick_diff(L, S) > 0 && net_tick_diff(plan->settled_candidate, S) > 0)
    if (R == 0 || net_tick_diff(R, S) > 0) R = S;
  // A forced rollback replaces any tick chosen above with the snapshot's, the one tick for which
  // server states were looked up.
  if (forced) {
    R = plan->snapshot_tick;
    p->stats[NET_PREDICT_FORCED_ROLLBACKS]++;
  }
  c->input_changed_tick = 0;
  p->rollback_forced = forced;
  p->rollback_tick = R;
}

// Gives every living entry a state to simulate from, and records the oldest and newest state tick
// of the lane's share for resim_span. A state call that returns false on a lane is queued as a
// fixup, which lane 0 applies after the barrier.
void restore(NetPredict* p, const NetTickPlan* plan, u32 lane, u32 lanes) {
  NetcodeClient* c = p->client;
  u32 R = p->rollback_tick, G = plan->target_tick, N = plan->snapshot_tick, L = plan->last_predicted_tick;
  u32 earliest = 0, newest = G;
  u32 begin, end;
  share(lane, lanes, p->entry_count, &begin, &end);
  for (u32 i = begin; i < end; ++i) {
    NetPredictEntry* e = &p->entries[i];
    if (!ecs_is_alive(c->world, e->entity)) continue;
    GhostMirrorEntry* m = e->ghost_index ? &c->mirror[e->ghost_index] : nullptr;
    const u32* server = m && N ? net_client_history_at(c, m, N) : nullptr;
    // A state_tick of 0 marks an entry that has no state yet. With server history it starts from
    // the newest one, at history_head; without, its current components are taken as the state of
    // target tick G, so nothing is re-simulated for it.
    if (e->state_tick == 0) {
      if ((!m || m->history_count == 0) && G == 0) {
        // Nothing to start from before time synchronisation gives a target.
      } else if (!m || m->history_count == 0) {
        net_predict_capture(p, e, G);
        e->state_tick = e->start_tick = G;
      } else {
        const u32* words = m->history + (u64)m->history_head * c->ghost_types[m->type].W;
        if (!net_predict_apply_server(p, e, words, nullptr, true))
          net_predict_queue_fixup(p, i, NET_FIXUP_APPLY_SERVER, words, nullptr);
        e->state_tick = e->start_tick = m->history_ticks[m->history_head];
      }
    } else if (R) {
      // An entry at or before R needs no saved state, because the span runs through it anyway.
      // Server state is used only in a forced rollback, where it can also move an entry forward,
      // from 103 to N = 105 for instance.
      const u8* saved = net_tick_diff(e->state_tick, R) > 0 ? net_predict_saved(p, e, R) : nullptr;
      const u32* from_server = p->rollback_forced ? server : nullptr;
      if (saved || from_server) {
        // The state predicted for L is copied before the rollback, because simulating L again
        // makes the backup system save a new state for that tick.
        if (p->rollback_forced && L) {
          const u8* seen = net_predict_saved(p, e, L);
          if (seen) {
            memcpy(e->shown, seen, c->ghost_types[e->ghost_type].storage_size);
            e->shown_captured = 1;
          }
        }
        // When the snapshot holds this ghost, its server state wins over the client's own saved
        // state, which is then only passed along and may be null.
        if (!from_server) {
          if (!net_predict_restore_state(p, e, saved, false, true))
            net_predict_queue_fixup(p, i, NET_FIXUP_RESTORE_ALL, nullptr, saved);
        } else if (!net_predict_apply_server(p, e, from_server, saved, true)) {
          net_predict_queue_fixup(p, i, NET_FIXUP_APPLY_SERVER, from_server, saved);
        }
        e->state_tick = R;
      }
    }
    e->server_updated = 0;
    // In earliest, 0 means that no entry of this share has a state; newest starts at G and stays 0
    // when there is no target.
    if (e->state_tick && (earliest == 0 || net_tick_diff(e->state_tick, earliest) < 0)) earliest = e->state_tick;
    if (e->state_tick && newest && net_tick_diff(e->state_tick, newest) > 0) newest = e->state_tick;
    if (!net_predict_mark(p, e, true)) net_predict_queue_fixup(p, i, NET_FIXUP_MARK, nullptr, nullptr);
  }
  p->lane_earliest[lane] = earliest;
  p->lane_newest[lane] = newest;
}

// Merges the lanes' results into one span for all entries. Oldest state 97 and newest tick 104
// give span 7 and first_tick 98. The target can lie past the plan's when an entry's state is
// already newer, so no entry is simulated short of its own state.
void resim_span(NetPredict* p, const NetTickPlan* plan, u32 lanes) {
  NetcodeClient* c = p->client;
  net_predict_apply_fixups(p);
  u32 newest = plan->target_tick, from = 0;
  for (u32 l = 0; l < lanes; ++l) {
    if (p->lane_newest[l] && (newest == 0 || net_tick_diff(p->lane_newest[l], newest) > 0)) newest = p->lane_newest[l];
    if (p->lane_earliest[l] && (from == 0 || net_tick_diff(p->lane_earliest[l], from) < 0)) from = p->lane_earliest[l];
  }
  if (from == 0) from = newest;
  i32 span = newest ? net_tick_diff(newest, from) : 0;
  if (span > (i32)NET_PREDICT_MAX_RESIM) {
    LOG_WARN("netcode", "netcode: % ticks to re-simulate, past the % tick limit: older ghosts skip ahead", span,
             NET_PREDICT_MAX_RESIM);
    from = net_tick_back(newest, NET_PREDICT_MAX_RESIM);
    // Entries older than the shortened span keep their component values and are merely relabelled
    // as being at its start; the ticks between are not simulated for them.
    for (u32 i = 0; i < p->entry_count; ++i) {
      NetPredictEntry* e = &p->entries[i];
      if (!e->state_tick || net_tick_diff(e->state_tick, from) >= 0) continue;
      e->state_tick = from;
      if (ecs_is_alive(c->world, e->entity)) net_predict_mark(p, e, false);
    }
    span = net_tick_diff(newest, from);
  }
  if (span < 0) span = 0;
  p->target_tick = newest;
  p->first_tick = newest ? net_tick_forward(from, 1) : 0;
  u32 L = plan->last_predicted_tick;
  // F is the first tick past B, the tick settled so far, or L while none is settled. With
  // first_tick 98, newest 104 and B = 101, F is 102; with B = 110 it is 105, just past the span.
  u32 B = c->settled_tick ? c->settled_tick : L;
  u32 F = p->first_tick;
  if (B && newest) F = later(p->first_tick, net_tick_forward(earlier(newest, B), 1));
  u32 res = ecs_resource_find(c->world, "NetSimTime");
  if (!res) res = ecs_resource_add(c->world, sizeof(NetSimTime), alignof(NetSimTime), "NetSimTime");
  NetSimTime* time = (NetSimTime*)ecs_resource_ensure(c->world, res);
  // First tick of the flush, first tick simulated with settled inputs, newest server tick held.
  time->tick = p->first_tick;
  time->input_tick = F;
  time->extra = plan->snapshot_tick ? plan->snapshot_tick : newest;
  c->input_source.base_tick = p->first_tick;
  p->world_state_mode = 0;
  p->resim_ticks = (u32)span;
  // Leaves world_state_mode at 0, so the world hook is neither saved nor restored when nothing
  // will be simulated.
  if (span == 0) return;
  p->world_state_tick = from;
  // With no tick predicted before (L is 0) there is no save to return to, so the current world is
  // saved as tick from. Otherwise the world stands at L and must be restored, unless the span
  // starts exactly there.
  if (p->world_save_system >= 0) p->world_state_mode = L == 0 ? 1u : (from != L ? 2u : 0u);
  // Splits the span at L for the statistics: from 97 to 104 with L = 103 makes 1 fresh tick and 6
  // re-simulated ones.
  u32 m = L == 0 ? from : later(from, earlier(newest, L));
  u32 fresh = (u32)net_tick_diff(newest, m);
  p->stats[NET_PREDICT_FRESH_TICKS] += fresh;
  p->stats[NET_PREDICT_RESIM_TICKS] += (u32)span - fresh;
}

void world_state_step(NetPredict* p, u32 lane) {
  NetWorldState* ws = &p->world_state;
  EcsWorld* w = p->client->world;
  if (p->world_state_mode == 1) {
    ws->save(ws->user, w, p->world_state_tick);
  } else if (p->world_state_mode == 2) {
    // A failed restore is only counted, and the flush still runs. Every lane may be in here at
    // once, so lane 0 alone touches the statistic.
    u32 ok = ws->restore(ws->user, w, p->world_state_tick);
    if (lane == 0) p->stats[ok ? NET_PREDICT_RESTORES_DONE : NET_PREDICT_RESTORES_FAILED]++;
  }
}

void expire_or_display(NetPredict* p, f32 tick_seconds, f32 frame_seconds, u32 lane, u32 lanes) {
  NetcodeClient* c = p->client;
  u32 interp = c->time_state.interp_tick;
  u32 begin, end;
  share(lane, lanes, p->entry_count, &begin, &end);
  for (u32 i = begin; i < end; ++i) {
    NetPredictEntry* e = &p->entries[i];
    if (!ecs_is_alive(c->world, e->entity)) continue;
    // A local spawn without a server ghost is dropped once interpolation has passed its spawn
    // tick: spawned at 120, it is kept at interpolated tick 120 and expires at 121.
    if (!e->ghost_index && interp && net_tick_diff(interp, e->spawn_tick) > 0) {
      // The atomic add hands each lane its own slot, which leaves the list in no particular order;
      // finish() sorts it before removing.
      u32 at = __atomic_fetch_add(&p->expired_count, 1u, __ATOMIC_RELAXED);
      p->expired[at] = i;
      continue;
    }
    net_predict_display(p, i, tick_seconds, frame_seconds, true);
  }
}

void adopt_spawns(NetPredict* p, f32 tick_seconds, f32 frame_seconds);

void finish(NetPredict* p, f32 tick_seconds, f32 frame_seconds) {
  NetcodeClient* c = p->client;
  net_predict_apply_fixups(p);
  // Needed only when a flush ran, since only then did the input systems run for other ticks.
  if (p->resim_ticks) net_predict_restore_inputs(p);
  // Highest entry first, so that the moves of removal never touch an entry still listed.
  u32* x = p->expired;
  for (u32 i = 1; i < p->expired_count; ++i)
    for (u32 j = i; j > 0 && x[j - 1] < x[j]; --j) {
      u32 t = x[j];
      x[j] = x[j - 1];
      x[j - 1] = t;
    }
  for (u32 i = 0; i < p->expired_count; ++i) {
    // Read before the removal, which can move another entry into this place.
    u64 entity = p->entries[x[i]].entity;
    net_predict_entry_remove(p, x[i], false);
    if (ecs_is_alive(c->world, entity)) ecs_entity_destroy(c->world, entity);
    p->stats[NET_PREDICT_SPAWNS_DROPPED]++;
  }
  p->expired_count = 0;
  adopt_spawns(p, tick_seconds, frame_seconds);
  c->last_predicted_tick = p->target_tick;
  u32 u = earlier(p->plan_settled_tick, p->target_tick);
  // The settled tick only moves forward and never past the target: from 100, a value of 102 is
  // taken and 99 is ignored.
  if (c->settled_tick == 0 || (u && net_tick_diff(u, c->settled_tick) > 0)) c->settled_tick = u;
}

// Predicted spawns of the game's that no entry holds yet become entries from the target tick.
void adopt_spawns(NetPredict* p, f32 tick_seconds, f32 frame_seconds) {
  NetcodeClient* c = p->client;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  // Spawns are gathered first and added after the walk, so that adding entries does not interfere
  // with the query being iterated.
  u32 count = (u32)ecs_query_count(&p->spawn_query);
  u64* found = (u64*)arena_alloc(arena, 8ull * (count ? count : 1), 8, 0);
  u32* spawn_ticks = (u32*)arena_alloc(arena, 4ull * (count ? count : 1), 4, 0);
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, &p->spawn_query);
  while (ecs_iter_next(&it)) {
    const u32* spawned = (const u32*)ecs_iter_column(&it, 0);
    const NetClientGhost* ghost = (const NetClientGhost*)ecs_iter_column(&it, 1);
    for (i32 r = 0; r < it.count && n < count; ++r) {
      const NetPredicted* mark = (const NetPredicted*)ecs_get(c->world, it.entities[r], c->predicted_component);
      // A mark with a nonzero entry is already tracked. The next test leaves out server ghosts,
      // which have an index, and types outside the table.
      if (mark && mark->entry != 0) continue;
      if (ghost[r].index != 0 || ghost[r].type >= c->ghost_type_count) continue;
      found[n] = it.entities[r];
      spawn_ticks[n++] = spawned[r];
    }
  }
  for (u32 i = 0; i < n; ++i) {
    const NetClientGhost* ghost = (const NetClientGhost*)ecs_get(c->world, found[i], c->ghost_component);
    u32 at = net_predict_entry_add(p, found[i], 0, ghost->type);
    NetPredictEntry* e = &p->entries[at];
    e->spawn_tick = spawn_ticks[i];
    // The spawn counts as simulated up to the target, so its first predicted step comes with a
    // later client tick.
    e->state_tick = e->start_tick = p->target_tick;
    net_predict_display(p, at, tick_seconds, frame_seconds, false);
  }
  temp_scope_end(&scope);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up

void net_predict_setup(NetcodeClient* c) {
  NetPredict* p = nullptr;
  net_predict_alloc_record(c, &p);
  // Order matters here: the collected components become terms of the backup system, and the
  // NetPredictSource resource is set before the systems that name it are defined.
  collect_components(p);
  u32 r = ecs_resource_declare(c->world, "NetPredictSource");
  ecs_resource_set(c->world, r, p);
  define_backup(p);
  define_world_save(p);
  EcsTerm terms[2] = {
      EcsTerm{4, 4, "NetPredictedSpawn", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT},
      EcsTerm{(i32)sizeof(NetClientGhost), 4, "NetGhost", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND, ECS_TERM_COMPONENT}};
  // The term order fixes the columns adopt_spawns reads: the spawn tick is column 0 and the ghost
  // column 1.
  ecs_query_init(&p->spawn_query, c->world, terms, 2);
  p->spawn_query_ready = 1;
}

// ---------------------------------------------------------------------------------------------
// Plan

NetTickPlan net_predict_plan(const NetcodeClient* c) {
  NetTickPlan plan{};
  const NetTimeState* t = &c->time_state;
  if (t->started && t->predicted_tick != 0) {
    f32 f = t->predicted_frac;
    // Fractions close to a whole tick snap to it. At predicted tick 200, a fraction of 0.03
    // targets 200 fully, 0.40 targets 201 at 0.40, and 0.97 targets 201 fully.
    if (f < 0.05f) {
      plan.target_tick = t->predicted_tick;
      plan.fraction = 1.0f;
    } else {
      plan.target_tick = net_tick_forward(t->predicted_tick, 1);
      plan.fraction = f > 0.95f ? 1.0f : f;
    }
  }
  u32 G = plan.target_tick;
  if (G) {
    // The candidate is G + input_delay - 1, capped at G. For G = 201, a delay of 0 gives 200,
    // while delays of 1 and 3 both give 201.
    u32 E = net_tick_back(net_tick_forward(G, (i32)t->input_delay), 1);
    plan.settled_candidate = net_tick_diff(G, E) > 0 ? E : G;
  }
  plan.last_predicted_tick = c->last_predicted_tick;
  plan.snapshot_tick = c->snapshot_tick;
  NetPredict* p = net_predict_of(c);
  plan.has_entries = p && p->entry_count != 0;
  return plan;
}

// ---------------------------------------------------------------------------------------------
// The client tick

void netcode_client_tick(NetcodeClient* c, NetPredictTickFn tick_hook, void* hook_user, f32 tick_seconds,
                         f32 frame_seconds) {
  // Every lane of the group must make this call, since all of them meet at the same barriers; a
  // caller without a group does all the work itself.
  NetPredict* p = net_predict_of(c);
  if (!p) return;
  u32 lane, lanes;
  lanes_of(&lane, &lanes);
  if (!c->predicting) build(p, lane, lanes);
  // Each lane computes its own plan, and all plans agree because the fields they come from are not
  // changed until lane 0 passes the next barrier.
  NetTickPlan plan = net_predict_plan(c);
  if (plan.has_entries) check(p, &plan, lane, lanes);
  sync(lanes);
  if (lane == 0) {
    p->stats[NET_PREDICT_CLIENT_TICKS]++;
    // The snapshot is consumed here so that the next tick does not check it again; the lanes keep
    // using the tick in their plans.
    c->snapshot_tick = 0;
    p->target_tick = 0;
    p->resim_ticks = 0;
    p->tick_fraction = plan.fraction;
    p->plan_settled_tick = plan.settled_candidate;
    if (!plan.has_entries) {
      c->last_predicted_tick = plan.target_tick;
      // Without entries nothing is simulated, but the game's first predicted spawn must still
      // become an entry: it is predicted from the next client tick on, and a server ghost can
      // claim it.
      if (plan.target_tick) {
        // Lent to adopt_spawns, which stamps it into the new entries, and cleared again because no
        // span is simulated.
        p->target_tick = plan.target_tick;
        adopt_spawns(p, tick_seconds, frame_seconds);
        p->target_tick = 0;
      }
    } else {
      choose_rollback(p, &plan);
    }
  }
  if (plan.has_entries) {
    sync(lanes);
    restore(p, &plan, lane, lanes);
    sync(lanes);
    if (lane == 0) resim_span(p, &plan, lanes);
    // With the all-lanes hook, the first barrier lets every lane see the mode resim_span chose,
    // and the second keeps the flush from being filled before the restore is done.
    if (p->world_state.all_lanes_save) {
      sync(lanes);
      if (p->world_state_mode) world_state_step(p, lane);
      sync(lanes);
    } else if (lane == 0 && p->world_state_mode) {
      world_state_step(p, lane);
    }
    if (lane == 0 && p->resim_ticks) {
      // Inputs are queued first, then the game's systems, then the backups, so that a step saves
      // the state the game has just produced for that tick.
      for (u32 t = 0; t < c->ghost_type_count; ++t)
        if (c->input_systems[t] >= 0) ecs_system_enqueue(c->world, c->input_systems[t]);
      if (tick_hook) tick_hook(hook_user, c->world);
      ecs_system_enqueue(c->world, p->backup_system);
      if (p->world_save_system >= 0) ecs_system_enqueue(c->world, p->world_save_system);
    }
  }
  sync(lanes);
  // Read behind the barrier, so all lanes agree on whether to enter the flush and with how many
  // steps.
  if (p->resim_ticks) {
    EcsFlushDesc fd{tick_seconds, (i32)p->resim_ticks, 1};
    ecs_flush_ex(c->world, &fd);
  }
  sync(lanes);
  if (plan.has_entries && p->target_tick) {
    expire_or_display(p, tick_seconds, frame_seconds, lane, lanes);
    sync(lanes);
    if (lane == 0) finish(p, tick_seconds, frame_seconds);
  } else if (lane == 0 && plan.has_entries) {
    // The target is 0 here, so prediction counts as not started: the next span saves the world
    // state instead of restoring it.
    c->last_predicted_tick = p->target_tick;
  }
  sync(lanes);
}
