// The netcode client's record: creation, the phase table, message intake and the scan, the frame
// phase, and freeing.
#include "engine/netcode/net_client.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_field_client.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_replay.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Memory

void* net_client_alloc(const NetcodeClient* c, u64 size) {
  // A size of 0 becomes 16 bytes, so arrays sized by a count of zero still get a real allocation.
  return c->alloc->alloc(c->alloc->ctx, size ? size : 16, 16, 1);
}

// With an allocator that has no free function this does nothing, and the memory stays with the
// allocator.
void net_client_release(const NetcodeClient* c, void* p) {
  if (p && c->alloc->free) c->alloc->free(c->alloc->ctx, p);
}

// The block moves even when it shrinks, so the old pointer is dead afterwards. Bytes beyond
// old_size are not copied from anywhere.
void* net_client_grow(const NetcodeClient* c, void* p, u64 old_size, u64 new_size) {
  void* q = net_client_alloc(c, new_size);
  if (p && old_size) memcpy(q, p, old_size < new_size ? old_size : new_size);
  net_client_release(c, p);
  return q;
}

// Makes a message buffer hold at least n bytes (its old contents are not kept).
static void buffer_reserve(const NetcodeClient* c, NetQueuedMessage* m, u32 n) {
  // Only the struct passed in learns of the new buffer. A caller working on a copy of a queue slot
  // must store that copy back, or the slot keeps a released pointer.
  if (m->capacity >= n) return;
  net_client_release(c, m->data);
  m->data = (u8*)net_client_alloc(c, n);
  m->capacity = n;
}

// ---------------------------------------------------------------------------------------------
// Phase table

static void phase_scan(void* user, u32, u32) { net_client_scan((NetcodeClient*)user); }
static void phase_decode(void* user, u32 lane, u32 lanes) { net_client_decode((NetcodeClient*)user, lane, lanes); }
static void phase_commit(void* user, u32, u32) { net_client_commit((NetcodeClient*)user); }
static void phase_field(void* user, u32, u32) { net_field_client_phase((NetcodeClient*)user); }
static void phase_frame(void* user, u32, u32) { net_client_frame((NetcodeClient*)user); }
static void phase_apply(void* user, u32 lane, u32 lanes) { net_client_apply((NetcodeClient*)user, lane, lanes); }

// Four triples fill slots 0 to 11, and the fixed slots 12 to 14 rely on that count. Each triple
// handles at most one message. Only decode has a gate, which the scan just before it sets; commit
// runs even when its decode was skipped.
static void fill_phases(NetcodeClient* c) {
  for (u32 t = 0; t < NET_CLIENT_TRIPLES; ++t) {
    c->phases[3 * t + 0] = NetClientPhase{phase_scan, nullptr, c, nullptr, 0, 0, "scan"};
    c->phases[3 * t + 1] = NetClientPhase{phase_decode, nullptr, c, &c->decode_gates[t], 1, 0, "decode"};
    c->phases[3 * t + 2] = NetClientPhase{phase_commit, nullptr, c, nullptr, 0, 0, "commit"};
  }
  c->phases[12] = NetClientPhase{phase_field, nullptr, c, nullptr, 0, 0, "field"};
  c->phases[13] = NetClientPhase{phase_frame, nullptr, c, nullptr, 0, 0, "rpc+time+apply list"};
  c->phases[14] = NetClientPhase{phase_apply, nullptr, c, nullptr, 1, 0, "apply"};
}

// A null gate or condition counts as open. The answer holds only once the preceding phases have
// finished, because a scan writes the gate of the decode that follows it.
static bool phase_runs(const NetClientPhase* p) {
  return (!p->gate || *p->gate != 0) && (!p->condition || p->condition(p->user));
}

// Each lane calls this with its own index and the same lane count. With one lane the table runs
// straight through, and each gate is tested right before its phase.
void netcode_client_run_phases(NetcodeClient* c, u32 lane, u32 lanes) {
  if (lanes <= 1) {
    for (u32 i = 0; i < NET_CLIENT_PHASES; ++i) {
      const NetClientPhase* p = &c->phases[i];
      if (phase_runs(p)) p->run(p->user, 0, 1);
    }
    return;
  }
  // A barrier between two phases that only lane 0 runs (or between a skipped phase and its
  // neighbours) orders nothing: the other lanes do no work there. So lane 0 runs the one-lane
  // phases and decides the gates and conditions by itself up to the next all-lane phase that runs,
  // names it in lanes_next_phase and meets the others at the barrier; every lane reads the name
  // after that barrier and before the one that ends the phase, so lane 0 rewrites it only after
  // every lane read it. A frame with one message meets four times instead of fifteen.
  ThreadContext* ctx = tctx_get();
  u32 i = 0;
  for (;;) {
    // With one message, lane 0 runs scan (0) and stops at decode (1), then runs 2 to 13 and stops
    // at apply (14). Each stop costs one barrier before the shared phase and one after it.
    if (lane == 0) {
      for (; i < NET_CLIENT_PHASES; ++i) {
        const NetClientPhase* p = &c->phases[i];
        if (!phase_runs(p)) continue;
        if (p->all_lanes) break;
        p->run(p->user, 0, 1);
      }
      c->lanes_next_phase = i;
    }
    lane_sync(ctx);
    i = c->lanes_next_phase;
    // Lane 0 found no further all-lane phase and has already run the rest by itself, so the lanes
    // leave together without a closing barrier.
    if (i == NET_CLIENT_PHASES) return;
    const NetClientPhase* p = &c->phases[i];
    p->run(p->user, lane, lanes);
    // Lane 0 may go on to commit only after the other lanes have finished decoding.
    lane_sync(ctx);
    if (++i == NET_CLIENT_PHASES) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Creation

static void make_queries(NetcodeClient* c) {
  // Builds one query per ghost type: term 0 is the read-only NetGhost, and component k of the
  // codec is term 1 + k. It also gathers the largest state, mask and component sizes over the
  // types. The codecs must be filled in before this runs, and a type may have at most
  // NET_MAX_COMPONENTS components.
  c->type_queries = (EcsQuery*)net_client_alloc(c, sizeof(EcsQuery) * c->ghost_type_count);
  for (u32 t = 0; t < c->ghost_type_count; ++t) {
    const NetGhostCodec* codec = &c->ghost_types[t];
    if (codec->W > c->max_state_words) c->max_state_words = codec->W;
    if (codec->F > c->max_mask_words) c->max_mask_words = codec->F;
    EcsTerm terms[1 + NET_MAX_COMPONENTS];
    terms[0] = EcsTerm{(i32)sizeof(NetClientGhost), 4, "NetGhost", (u16)ECS_ACCESS_IN, (i16)ECS_OPER_AND,
                       ECS_TERM_COMPONENT};
    u32 n = codec->type.component_count;
    for (u32 k = 0; k < n; ++k) {
      const NetComponentDesc* d = codec->type.components[k];
      // Bit k of the mask marks component k as optional, so entities lacking it still match the
      // query.
      bool optional = (codec->type.optional_components >> k) & 1u;
      terms[1 + k] = EcsTerm{(i32)d->size, d->align, d->name, (u16)ECS_ACCESS_INOUT,
                             (i16)(optional ? ECS_OPER_OPTIONAL : ECS_OPER_AND), ECS_TERM_COMPONENT};
      if (d->size > c->max_component_size) c->max_component_size = d->size;
    }
    ecs_query_init(&c->type_queries[t], c->world, terms, (i32)(1 + n));
  }
}

NetcodeClient* netcode_client_create(const NetcodeClientDesc* d) {
  QX_ASSERTF(d->world && d->registry && d->alloc && d->max_ghosts,
             "netcode_client_create: world, registry, max_ghosts, alloc");
  // Many counts and maxima are read later without being set here, such as max_state_words in
  // make_queries, so the record has to come back zeroed.
  NetcodeClient* c = (NetcodeClient*)d->alloc->alloc(d->alloc->ctx, sizeof(NetcodeClient), 64, 1);
  c->world = d->world;
  c->alloc = d->alloc;
  c->registry = d->registry;
  c->ghost_type_count = d->registry->ghost_type_count;
  c->max_ghosts = d->max_ghosts;
  // Zero in the description selects the default, here 60 ticks a second and below an interval of
  // 1.
  c->tick_rate = d->tick_rate ? d->tick_rate : 60;
  c->net_interval = d->net_interval ? d->net_interval : 1;
  c->spawn = d->spawn;
  c->spawn_user = d->spawn_user;
  c->ghost_component = ecs_component_register(c->world, sizeof(NetClientGhost), 4, "NetGhost");

  c->snapshot_queue = (NetQueuedMessage*)net_client_alloc(c, sizeof(NetQueuedMessage) * NET_CLIENT_SNAPSHOT_SLOTS);
  c->block_queue = (NetQueuedMessage*)net_client_alloc(c, sizeof(NetQueuedMessage) * NET_CLIENT_BLOCK_SLOTS);
  c->phases = (NetClientPhase*)net_client_alloc(c, sizeof(NetClientPhase) * NET_CLIENT_PHASES);
  c->ghost_types = (NetGhostCodec*)net_client_alloc(c, sizeof(NetGhostCodec) * c->ghost_type_count);
  // The codecs come first: net_codes_bind takes them together with the codebook, and make_queries
  // reads their sizes and components.
  net_ghost_types_init(c->ghost_types, d->registry->ghost_types, c->ghost_type_count, c->world, (Allocator*)c->alloc);
  net_codes_init(&c->codebook, d->registry, d->codebook_asset, false, (Allocator*)c->alloc);
  net_codes_bind(&c->codebook, c->ghost_types, c->ghost_type_count);
  c->registry_hash = net_registry_hash(&c->codebook);

  c->free_histories = (u32***)net_client_alloc(c, sizeof(u32**) * c->ghost_type_count);
  c->free_history_count = (u32*)net_client_alloc(c, 4ull * c->ghost_type_count);
  c->free_history_capacity = (u32*)net_client_alloc(c, 4ull * c->ghost_type_count);
  make_queries(c);
  // Ghost indices run from 1 to max_ghosts, so the array has one extra entry and index 0 stays
  // unused.
  c->mirror = (GhostMirrorEntry*)net_client_alloc(c, sizeof(GhostMirrorEntry) * ((u64)c->max_ghosts + 1));

  c->time_settings = net_time_settings_default(d->min_input_delay);
  // A delay of exactly 0 keeps the default from net_time_settings_default; other values are
  // clamped.
  if (d->interp_delay != 0.0f) c->time_settings.interp_delay = net_interp_delay_clamp(d->interp_delay);
  c->input_redundancy = d->input_redundancy ? d->input_redundancy : 4;
  if (c->input_redundancy > NET_CLIENT_MAX_REDUNDANCY) c->input_redundancy = NET_CLIENT_MAX_REDUNDANCY;
  c->view_history_mode = d->view_history_mode;
  // One lag-compensated type is enough to turn this on. Without one, no view ring is allocated.
  for (u32 t = 0; t < c->ghost_type_count; ++t)
    if (c->ghost_types[t].type.lag_compensated) c->lag_compensation = 1;
  if (c->lag_compensation)
    c->view_ring = (NetClientView*)net_client_alloc(c, sizeof(NetClientView) * NET_CLIENT_VIEW_RING);

  c->correction_time = d->correction_time;
  c->always_resimulate = d->always_resimulate;
  memcpy(c->world_state, d->world_state, sizeof c->world_state);
  c->predicted_component = ecs_component_register(c->world, 8, 4, "NetPredicted");
  c->predicted_spawn_component = ecs_component_register(c->world, 4, 4, "NetPredictedSpawn");
  c->fading = (u32*)net_client_alloc(c, 4ull * c->max_ghosts);
  c->slow_counts = (u32*)net_client_alloc(c, 4ull * NET_CLIENT_MAX_LANES);

  c->input_source.base_tick = 0;
  c->input_source.lookup_context = c;
  c->input_source.lookup = net_client_input_ring_of;
  c->input_source.entity_map = net_client_entity_map(c);
  c->input_systems = (i32*)net_client_alloc(c, 4ull * c->ghost_type_count);
  net_input_register_types(c->world, &c->input_source, c->ghost_types, c->ghost_type_count, c->input_systems);
  net_rpc_registry_init(&c->rpcs, d->registry->rpc_types, d->registry->rpc_type_count, c->world, (Allocator*)c->alloc,
                        0);
  fill_phases(c);
  net_predict_setup(c);
  return c;
}

void netcode_client_free(NetcodeClient* c) {
  if (!c) return;
  // These steps work on the world and on the client's own tables, so they come before the tables
  // are released. A client whose world is null skips them.
  if (c->world) {
    net_replay_client_freed(c);
    net_client_resync(c);
    net_rpc_flush_events(&c->rpcs, c->world, c->rpcs.received_count);
    net_predict_free(c);
  }
  net_field_client_free(c);
  for (u32 g = 1; g <= c->max_ghosts; ++g) {
    net_client_release(c, c->mirror[g].history);
    net_client_release(c, c->mirror[g].correction);
  }
  // The spare histories hang off per-type lists, so the lists are emptied before the arrays that
  // hold their pointers and counts go below.
  for (u32 t = 0; t < c->ghost_type_count; ++t) {
    for (u32 i = 0; i < c->free_history_count[t]; ++i) net_client_release(c, c->free_histories[t][i]);
    net_client_release(c, c->free_histories[t]);
  }
  for (u32 i = 0; i < c->input_ring_count; ++i) {
    net_client_release(c, c->input_rings[i].ring.entries);
    net_client_release(c, c->input_rings[i].accumulators);
  }
  net_client_release(c, c->input_rings);
  net_ghost_types_free(c->ghost_types, c->ghost_type_count, (Allocator*)c->alloc);
  net_codes_free(&c->codebook, (Allocator*)c->alloc);
  net_rpc_registry_free(&c->rpcs, (Allocator*)c->alloc);
  net_rpc_queue_free(&c->rpc_outbox, (Allocator*)c->alloc);
  net_fragment_free(&c->fragments, (Allocator*)c->alloc);
  // The loops cover the whole slot range, not just the waiting messages, because slots past the
  // count still own spare buffers.
  for (u32 i = 0; i < NET_CLIENT_SNAPSHOT_SLOTS; ++i) net_client_release(c, c->snapshot_queue[i].data);
  for (u32 i = 0; i < NET_CLIENT_BLOCK_SLOTS; ++i) net_client_release(c, c->block_queue[i].data);
  net_client_release(c, c->msg.data);
  for (u32 i = 0; i < c->scene_count; ++i) net_client_release(c, c->scenes[i].entities);
  void* arrays[] = {c->id_token, c->ghost_types, c->free_histories, c->free_history_count,
                    c->free_history_capacity, c->type_queries, c->mirror, c->snapshot_queue,
                    c->block_queue,   c->decode_items, c->decode_words,   c->slow_items,
                    c->slow_counts,   c->phases,       c->apply_chunks,   c->scenes,
                    c->view_ring,     c->input_systems, c->fading};
  for (void* p : arrays) net_client_release(c, p);
  // The record goes last, since releasing the arrays still reads the allocator through it.
  c->alloc->free ? c->alloc->free(c->alloc->ctx, c) : (void)0;
}

// ---------------------------------------------------------------------------------------------
// Intake

// Inserts a snapshot of tick `tick` in tick order.
static void queue_snapshot(NetcodeClient* c, const u8* bytes, u32 length, u32 tick) {
  // An ack_tick of 0 means there is nothing to compare with yet. Otherwise a tick equal to or
  // older than it is counted as stale and dropped.
  if (c->ack_tick != 0 && net_tick_diff(tick, c->ack_tick) <= 0) {
    c->counters[NET_CLIENT_STALE]++;
    return;
  }
  // p becomes the insert position, searched from the newest end. With 10, 12 and 14 waiting, tick
  // 13 gives p = 2. The loop stops at the first tick not newer, so a duplicate can only sit at p -
  // 1.
  u32 p = c->snapshot_count;
  while (p > 0 && net_tick_diff(c->snapshot_queue[p - 1].tick, tick) > 0) p--;
  if (p > 0 && c->snapshot_queue[p - 1].tick == tick) {
    c->counters[NET_CLIENT_DUPLICATE]++;
    return;
  }
  NetQueuedMessage* q = c->snapshot_queue;
  if (c->snapshot_count == NET_CLIENT_MAX_WAITING) {
    c->counters[NET_CLIENT_OVERFLOWED]++;
    // The queue is full and the new snapshot is older than those waiting, so it is the one to
    // lose.
    if (p == 0) return;
    NetQueuedMessage oldest = q[0];
    memmove(&q[0], &q[1], sizeof(NetQueuedMessage) * (NET_CLIENT_MAX_WAITING - 1));
    c->snapshot_count = NET_CLIENT_MAX_WAITING - 1;
    q[c->snapshot_count] = oldest;  // its buffer is the next spare
    // Dropping the oldest moved the remaining entries down by one, and the insert position moves
    // with them.
    p--;
  }
  // The spare's buffer is taken out before the memmove writes over its slot, then put back at p.
  // This keeps each buffer in exactly one slot.
  NetQueuedMessage m = q[c->snapshot_count];
  buffer_reserve(c, &m, length);
  memcpy(m.data, bytes, length);
  m.length = length;
  m.tick = tick;
  memmove(&q[p + 1], &q[p], sizeof(NetQueuedMessage) * (c->snapshot_count - p));
  q[p] = m;
  c->snapshot_count++;
}

// Dispatches on the first byte. The result is 0 only when net_rpc_receive refuses an RPC, directly
// or inside reassembled fragments; empty, unknown, stale and too short messages are ignored and
// give 1.
int netcode_client_on_message(NetcodeClient* c, const u8* bytes, u32 length) {
  if (length == 0) return 1;
  u8 kind = bytes[0];
  if (kind == NET_MSG_RPC) {
    NetEntityMap map = net_client_entity_map(c);
    return net_rpc_receive(&c->rpcs, c->world, bytes, length, 0, &map, (Allocator*)c->alloc, nullptr) ? 1 : 0;
  }
  if (kind == NET_MSG_FIELD) {
    // A recording cannot hold the field's chains.
    net_replay_client_field_message(c);
    net_field_client_queue(c, bytes, length);
    return 1;
  }
  if (kind == NET_MSG_BLOCK) {
    if (!net_block_keep(c->block_count)) {
      // A block turned away here still counts in blocks_received, just as one taken by
      // net_client_take_block does.
      c->blocks_received++;
      return 1;
    }
    NetQueuedMessage* m = &c->block_queue[c->block_count++];
    buffer_reserve(c, m, length);
    memcpy(m->data, bytes, length);
    m->length = length;
    return 1;
  }
  if (kind == NET_MSG_FRAGMENT) {
    const u8* whole = nullptr;
    // A result of 0 means there is no whole message to handle yet. A completed one goes through
    // the same dispatch as if it had arrived in one piece.
    u32 n = net_fragment_add(&c->fragments, (Allocator*)c->alloc, bytes, length, &whole);
    return n > 0 ? netcode_client_on_message(c, whole, n) : 1;
  }
  if (kind == NET_MSG_SNAPSHOT && length >= 6) {
    // The tick is little-endian after the kind byte, and the generation follows at byte 5, hence
    // the minimum of 6. Bytes 2C 01 00 00 give tick 300.
    u32 tick = (u32)bytes[1] | (u32)bytes[2] << 8 | (u32)bytes[3] << 16 | (u32)bytes[4] << 24;
    c->counters[NET_CLIENT_RECEIVED]++;
    // RECEIVED has already counted this message, so it includes those dropped here and in
    // queue_snapshot.
    if (tick == 0 || bytes[5] != c->generation) {
      c->counters[NET_CLIENT_OTHER_GENERATION]++;
      return 1;
    }
    queue_snapshot(c, bytes, length, tick);
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Scan

void net_client_take_block(NetcodeClient* c) {
  // Takes the oldest block in arrival order; at least one must be waiting, or block_count - 1
  // wraps. The previous message's buffer moves into the slot that falls free, so buffers circulate
  // instead of being reallocated.
  NetQueuedMessage taken = c->block_queue[0];
  memmove(&c->block_queue[0], &c->block_queue[1], sizeof(NetQueuedMessage) * (c->block_count - 1));
  c->block_count--;
  NetQueuedMessage old = c->msg;
  old.length = 0;
  old.tick = 0;
  c->block_queue[c->block_count] = old;  // the spares past it stay where they are
  c->blocks_received++;
  c->msg = taken;
  BitReader r;
  bit_reader_init(&r, c->msg.data, c->msg.length);
  bit_reader_read(&r, 8);
  u32 tick = bit_reader_read(&r, 32);
  u32 generation = bit_reader_read(&r, 8);
  if (r.overflow || tick == 0 || generation != c->generation) {
    // A zero length makes net_client_scan skip reading and close the decode gate. The block has
    // been counted as received all the same.
    c->msg.length = 0;
    return;
  }
  c->msg_tick = tick;
}

// Takes at most one message, blocks ahead of snapshots, and decides whether the decode phase after
// it runs. With two blocks and three snapshots waiting, a frame's four scans take both blocks and
// the two oldest snapshots.
void net_client_scan(NetcodeClient* c) {
  c->decode_failed = 0;
  memset(c->slow_counts, 0, 4ull * NET_CLIENT_MAX_LANES);
  c->pass++;
  c->skip_message = 0;
  c->decode_item_count = 0;
  c->block_mode = c->block_count ? 1 : 0;
  // Only the length is cleared; the buffer stays in msg and is handed to the queue when a message
  // is taken. With nothing waiting, the zero length keeps the gate closed.
  c->msg.length = 0;
  if (c->block_count) {
    net_client_take_block(c);
  } else if (c->snapshot_count) {
    NetQueuedMessage* q = c->snapshot_queue;
    NetQueuedMessage taken = q[0];
    memmove(&q[0], &q[1], sizeof(NetQueuedMessage) * (c->snapshot_count - 1));
    c->snapshot_count--;
    NetQueuedMessage old = c->msg;
    old.length = 0;
    old.tick = 0;
    q[c->snapshot_count] = old;  // the spares past it stay where they are
    c->msg = taken;
    c->msg_tick = taken.tick;
  }
  if (c->msg.length && !net_client_read_message(c)) c->decode_failed = 1;
  net_replay_client_scanned(c);
  u32 gate = c->msg.length && !c->decode_failed && !c->skip_message ? 1u : 0u;
  // Scan t of a frame writes gate t, the one phase slot 3t + 1 points at. This relies on
  // net_client_frame setting scan_index back to 0 each frame.
  c->decode_gates[c->scan_index % NET_CLIENT_TRIPLES] = gate;
  c->scan_index++;
}

// ---------------------------------------------------------------------------------------------
// Frame phase

void net_client_frame(NetcodeClient* c) {
  // Runs on lane 0 after the last commit and before apply, and readies the shared counters for the
  // next frame's scans.
  c->predict_frame_dt = c->frame_dt;
  c->msg.length = 0;
  c->scan_index = 0;
  // The flush gets the count noted one frame earlier. If 5 RPCs had arrived by the last frame and
  // 8 by now, it passes 5 and then notes 8, so the newer three stay for another frame.
  net_rpc_flush_events(&c->rpcs, c->world, c->rpc_flushed);
  c->rpc_flushed = c->rpcs.received_count;

  f32 T = c->correction_time > 0.0f ? c->correction_time : NET_CLIENT_DEFAULT_CORRECTION_TIME;
  for (u32 i = 0; i < c->fading_count;) {
    u32 g = c->fading[i];
    GhostMirrorEntry* e = &c->mirror[g];
    // A correction marked fresh does not age in this pass.
    if (!e->correction_fresh) e->correction_age += c->frame_dt;
    // The remaining weight is 0.01 to the power age / T: 1% at age T, and below 0.001 once the age
    // passes 1.5 T. With T at 0.2 seconds a ghost leaves the list after 0.3 seconds.
    if (powf(0.01f, e->correction_age / T) < 0.001f) {
      net_client_stop_fading(c, g);  // moves the last listed ghost here
      // The index stays put, because the ghost moved into this place has not been looked at yet.
      continue;
    }
    ++i;
  }

  NetTimeInput in{};
  in.dt = c->frame_dt;
  // Milliseconds in 32 bits wrap after about 49.7 days.
  in.now_ms = (u32)(c->now_us / 1000);
  in.newest_tick = c->ack_tick;
  in.rtt_ms = c->path_rtt_ms;
  in.rtt_var_ms = c->path_rtt_var_ms;
  in.feedback_valid = c->time_feedback_valid;
  in.feedback = (f32)c->time_feedback;
  net_time_update(&c->time_state, &c->time_settings, c->tick_rate, c->net_interval, &in);
  // The field client is optional, so the pointer is tested before its configured flag is read.
  if (c->field_client && ((NetFieldClient*)c->field_client)->configured) {
    net_far_proxies_update(c, (NetFieldClient*)c->field_client);
    net_far_proxies_place(c, (NetFieldClient*)c->field_client);
  }
  net_replay_client_frame(c);
  // The list is built here on one lane, because the apply phase that follows runs on all lanes at
  // once.
  net_apply_chunks_build(c);
  c->pass++;
}
