// The snapshot writer.
#include "engine/netcode/net_server_snapshot.h"

#include <string.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_relevance.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"

namespace {

// One accepted update: where its bits lie in the scratch area and what it was encoded against.
struct Update {
  u32 ghost;
  u32 at;       // position in the connection's ghost list
  u32 ages[3];  // baseline ages, 0 when absent
  u32 offset;   // byte offset of its bits in the scratch area
  u32 bits;
};

struct Writer {
  NetcodeServer* s;
  NetServerConnection* c;
  u32 row, tick, budget_bits;
  bool more;
  const NetCodebookClass* const* classes;
};

}  // namespace

static inline NetBaselineRecord* baseline_of(NetServerConnection* c, u32 at) {
  return (NetBaselineRecord*)(c->baselines + (u64)at * NET_SERVER_BASELINE_BYTES);
}

u32 net_snapshot_code_bits(const NetcodeServer* s, u32 sub, u32 v) {
  const NetCodebookClass* e = s->codebook.global_slots[sub];
  if (!e || !e->encoder) return net_v1_bits(v);
  if (v < NET_CODE_DIRECT) return e->encoder[v] & 0xFFu;
  u32 k = net_v1_class(v);
  return (e->encoder[344 + k] & 0xFFu) + NET_V1[k].extra;
}

static inline void put(const Writer& w, BitWriter* bw, u32 sub, u32 v) { net_code_write(bw, w.classes[sub], v); }

u32 netcode_server_write_resync(const NetServerConnection* c, u32 tick, u8* out, u32 length) {
  if (length < NET_SNAPSHOT_RESYNC_BYTES) return 0;
  BitWriter w;
  bit_writer_init(&w, out, length);
  bit_writer_write(&w, NET_MSG_SNAPSHOT, 8);
  bit_writer_write(&w, tick, 32);
  bit_writer_write(&w, c->resync_epoch, 8);
  bit_writer_write(&w, 0, 1);  // no time feedback
  bit_writer_write(&w, 1, 1);  // resync
  for (u32 k = 0; k < 3; ++k) net_v1_write(&w, 0);
  bit_writer_write(&w, 0, NET_SNAPSHOT_COUNT_BITS);
  return bit_writer_finish(&w);
}

// Words the unresolved records still hold in the item log.
static u32 log_held(const NetServerConnection* c) {
  for (u32 k = 0; k < c->snapshot_count; ++k) {
    const NetSnapshotRecord* r = &c->snapshots[(c->snapshot_oldest + k) % NET_SERVER_SNAPSHOTS];
    if (r->tick == 0 || r->resolved || r->ghost_words + 2 * r->subscription_pairs == 0) continue;
    return c->item_log_written - r->log_start;
  }
  return 0;
}

static void log_append(NetServerConnection* c, u32 word) {
  c->item_log[c->item_log_written % c->item_log_capacity] = word;
  c->item_log_written++;
}

// Copies n bits from a byte area into the message.
static void copy_bits(BitWriter* w, const u8* from, u32 n) {
  BitReader r;
  bit_reader_init(&r, from, (n + 7) / 8);
  while (n >= 56) {
    bit_writer_write_u64(w, bit_reader_read_u64(&r, 56), 56);
    n -= 56;
  }
  if (n) bit_writer_write_u64(w, bit_reader_read_u64(&r, n), n);
}

// ---------------------------------------------------------------------------------------------
// Header

static void write_header(const Writer& w, BitWriter* bw, const u32* destroys, u32 destroy_count) {
  const NetServerConnection* c = w.c;
  const NetcodeServer* s = w.s;
  bit_writer_write(bw, NET_MSG_SNAPSHOT, 8);
  bit_writer_write(bw, w.tick, 32);
  bit_writer_write(bw, c->resync_epoch, 8);
  bool feedback = c->newest_input_tick != 0;
  bit_writer_write(bw, feedback ? 1 : 0, 1);
  if (feedback) net_v1_write(bw, net_zz((i32)c->input_lead));
  bit_writer_write(bw, 0, 1);  // not a resync
  u32 first_scene = c->scenes_sent < s->scene_count ? c->scenes_sent : s->scene_count;
  net_v1_write(bw, s->scene_count - first_scene);
  for (u32 i = first_scene; i < s->scene_count; ++i) {
    const NetScene* sc = &s->scenes[i];
    bit_writer_write_u64(bw, sc->maker_key, 64);
    net_v1_write(bw, sc->first_ghost);
    net_v1_write(bw, sc->ghost_count);
    bit_writer_write(bw, sc->baseline_tick, 32);
    bit_writer_write(bw, c->reset ? 0 : 1, 1);
    if (!c->reset) bit_writer_write_u64(bw, sc->maker_data, 64);
  }
  net_v1_write(bw, destroy_count);
  u32 previous = 0;
  for (u32 k = 0; k < destroy_count; ++k) {
    net_v1_write(bw, destroys[k] - previous - 1);
    previous = destroys[k];
  }
  net_v1_write(bw, 0);  // no page removals without page subscriptions
}

// ---------------------------------------------------------------------------------------------
// Destroys

// Takes destroys (not yet sent first, then by id) within min(256, room) and a third of the bits;
// returns how many, sorted by id in `ids`.
static u32 cut_destroys(Writer& w, u32* list, u32 count, u32 room, Arena* arena, u32* ids) {
  if (count > 1) {
    u32* scratch = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    RadixSortResult r = radix_sort_auto_u32(list, nullptr, scratch, nullptr, count, nullptr);
    list = (u32*)r.keys;
  }
  u32 cap = room < NET_SNAPSHOT_MAX_DESTROYS ? room : NET_SNAPSHOT_MAX_DESTROYS;
  u32 third = w.budget_bits / 3, bits = 0, taken = 0;
  for (; taken < count && taken < cap; ++taken) {
    u32 id = list[taken] & 0x7FFFFFu;
    u32 b = net_v1_bits(id);
    if (bits + b > third) break;
    bits += b;
    ids[taken] = id;
  }
  if (taken < count) {
    w.more = true;
    if (taken == room && room < NET_SNAPSHOT_MAX_DESTROYS)
      net_server_request_growth(w.s, w.row, 0, 2 * w.c->item_log_capacity, 0);
  }
  if (taken > 1) {
    u32* scratch = (u32*)arena_alloc(arena, 4ull * taken, 4, 0);
    RadixSortResult r = radix_sort_auto_u32(ids, nullptr, scratch, nullptr, taken, nullptr);
    if (r.keys != ids) memcpy(ids, r.keys, 4ull * taken);
  }
  return taken;
}

// ---------------------------------------------------------------------------------------------
// Individual updates

// The usable baselines of an entry (newest first), with their ticks and states; returns how many.
static u32 choose_baselines(const Writer& w, u32 g, const NetBaselineRecord* b, u32 ticks[3], const u32* states[3]) {
  u32 start = net_server_baseline_start(w.s, g), n = 0;
  for (; n < 3; ++n) {
    u32 t = b->ticks[n];
    if (t == 0 || net_tick_diff(t, start) < 0) break;
    if ((u8)(b->send_counter - b->counters[n] - 1) > NET_BASELINE_STALE) break;
    const u32* words = netcode_server_ghost_words_at(w.s, g, t);
    if (!words) break;
    ticks[n] = t;
    states[n] = words;
  }
  for (u32 k = n; k < 3; ++k) ticks[k] = 0, states[k] = nullptr;
  return n;
}

// The block rules: a ghost of a type sent in blocks waits while its last block travels, while the
// ring or the buffer is full, or until the client acknowledged a snapshot as new as its last send.
static bool skip_for_blocks(const Writer& w, const NetCandidate* cand, const NetBaselineRecord* b) {
  const NetBlockConnection* ring = &w.s->blocks.connections[w.row];
  if (net_entry_state(w.c->ghost_states[cand->at]) == NET_ENTRY_LIVE && b->in_block) return true;
  if (ring->count >= NET_BLOCK_RING) return true;
  if (ring->write_offset != 0 && ring->write_offset + w.s->blocks.largest_block > NET_BLOCK_BUFFER_LIMIT) return true;
  return b->last_sent != 0 && (w.c->newest_ack == 0 || net_tick_diff(b->last_sent, w.c->newest_ack) > 0);
}

// Sends an update too large for a snapshot as a block message and records it as the ghost's send.
static void send_block(Writer& w, const NetCandidate* cand, const u32 ticks[3], const u8* bits, u32 n) {
  NetServerConnection* c = w.c;
  NetBaselineRecord* b = baseline_of(c, cand->at);
  u64 state = c->ghost_states[cand->at];
  if (net_entry_state(state) == NET_ENTRY_WAITING) {
    memset(b, 0, sizeof *b);
    state = net_entry_make(0, NET_ENTRY_LIVE, 0, 0);
  }
  NetItemRecord record = {};
  record.initialised = 1;
  record.send_sequence = b->send_counter;
  NetBlockItem item = {cand->ghost, cand->at, {0, 0, 0}};
  for (u32 k = 0; k < 3; ++k) item.baseline_ages[k] = ticks[k] ? (u32)net_tick_diff(w.tick, ticks[k]) : 0u;
  net_block_write(&w.s->blocks, &w.s->codebook, w.row, &record, &item, w.s->slots[cand->ghost].generation, bits, n,
                  w.tick, c->resync_epoch);
  b->send_counter = record.send_sequence;
  b->in_block = 1;
  b->last_sent = w.tick;
  c->ghost_states[cand->at] = net_entry_make(0, NET_ENTRY_LIVE, net_entry_far(state), net_entry_reference(state));
}

// Selects and encodes the updates; returns how many were accepted (in `out`, candidate order).
static u32 select_updates(Writer& w, NetMergeResult* m, u32 room, u32 header_bits, Arena* arena, u8** out_area,
                          Update* out) {
  NetcodeServer* s = w.s;
  u32 n_max = m->candidate_count;
  if (n_max > NET_SNAPSHOT_MAX_UPDATES) n_max = NET_SNAPSHOT_MAX_UPDATES;
  if (room < n_max) {
    n_max = room;
    net_server_request_growth(s, w.row, 0, 2 * w.c->item_log_capacity, 0);
  }
  u32 words = 1, fields = 1;
  for (u32 t = 0; t < s->type_count; ++t) {
    if (s->types[t].W > words) words = s->types[t].W;
    if (s->types[t].F > fields) fields = s->types[t].F;
  }
  u32 worst = (words * 44 + 667) / 8 + 16;
  u32 area_size = worst + w.budget_bits / 8;
  u8* area = (u8*)arena_alloc(arena, area_size + 8, 8, 0);
  *out_area = area;
  NetGhostScratch scratch = {(u32*)arena_alloc(arena, 4ull * fields, 4, 0), (u32*)arena_alloc(arena, 4ull * fields, 4, 0)};

  // Candidates in priority order: a stable pass by bucket, then each batch by its full priority.
  u32 cn = m->candidate_count;
  u32* order = (u32*)arena_alloc(arena, 4ull * cn + 4, 4, 0);
  u32 starts[257];
  starts[0] = 0;
  for (u32 k = 0; k < 256; ++k) starts[k + 1] = starts[k] + m->histogram[k];
  {
    u32 fill[256];
    memcpy(fill, starts, sizeof fill);
    for (u32 i = 0; i < cn; ++i) order[fill[255 - (m->candidates[i].priority >> 8)]++] = i;
  }
  u32* keys = (u32*)arena_alloc(arena, 4ull * cn + 4, 4, 0);
  u32* scratch_keys = (u32*)arena_alloc(arena, 4ull * cn + 4, 4, 0);
  u32* scratch_values = (u32*)arena_alloc(arena, 4ull * cn + 4, 4, 0);

  u32 accepted = 0, failures = 0, considered = 0, used = 0, bits = header_bits;
  bool refused = false, stopped = false;
  u32 bucket = 0;
  if (bits + 32 > w.budget_bits) stopped = true;
  while (bucket < 256 && !stopped) {
    u32 first = starts[bucket], end = first;
    while (bucket < 256 && (end - first < NET_SNAPSHOT_BATCH || end == first)) end = starts[++bucket];
    u32 count = end - first;
    if (count == 0) continue;
    for (u32 i = 0; i < count; ++i) keys[i] = 0xFFFFu - m->candidates[order[first + i]].priority;
    RadixSortResult sorted = radix_sort_auto_u32(keys, order + first, scratch_keys, scratch_values, count, nullptr);
    if (sorted.values != order + first) memcpy(order + first, sorted.values, 4ull * count);
    for (u32 i = 0; i < count && !stopped; ++i) {
      const NetCandidate* cand = &m->candidates[order[first + i]];
      u32 g = cand->ghost;
      NetBaselineRecord* b = baseline_of(w.c, cand->at);
      bool block_type = s->has_blocks && s->blocks.type_needs_block[s->slots[g].type];
      if (block_type && skip_for_blocks(w, cand, b)) continue;
      if (considered == n_max) {
        stopped = true;
        break;
      }
      considered++;
      u32 ticks[3];
      const u32* states[3];
      u32 used_baselines = choose_baselines(w, g, b, ticks, states);
      if (area_size - used < worst) {
        w.more = true;
        stopped = true;
        break;
      }
      NetUpdateItem item = {g, {ticks[0], ticks[1], ticks[2]}, {states[0], states[1], states[2]}};
      u32 n = 0;
      const u8* encoded = net_ghost_encode_cached(s, w.c, w.row, &item, w.tick, area + used, area_size - used, &scratch, &n);
      if (!encoded) n = 0;
      else if (encoded != area + used) memcpy(area + used, encoded, (n + 7) / 8);
      (void)used_baselines;
      u32 code = n ? net_snapshot_code_bits(s, NET_CLASS_ITEM_BITS, n) : 0;
      if (n && block_type && n > NET_SNAPSHOT_BLOCK_BITS) {
        send_block(w, cand, ticks, area + used, n);
        failures = 0;
        continue;
      }
      if (n && bits + n + code + NET_SNAPSHOT_UPDATE_RESERVE <= w.budget_bits) {
        Update* u = &out[accepted++];
        u->ghost = g;
        u->at = cand->at;
        for (u32 k = 0; k < 3; ++k) u->ages[k] = ticks[k] ? (u32)net_tick_diff(w.tick, ticks[k]) : 0u;
        u->offset = used;
        u->bits = n;
        used += (n + 63) / 64 * 8;
        bits += n + code + NET_SNAPSHOT_UPDATE_RESERVE;
        failures = 0;
      } else {
        refused = true;
        failures++;
      }
      if (failures >= NET_SNAPSHOT_MAX_FAILURES || w.budget_bits - bits < 32) stopped = true;
    }
  }
  if (refused || considered < m->candidate_count) w.more = true;
  return accepted;
}

// Bits of a run's header with `count` updates.
static u32 run_header_bits(const NetcodeServer* s, const u32 ages[3], u32 count) {
  return 1 + net_snapshot_code_bits(s, 2, ages[0]) + net_snapshot_code_bits(s, 3, ages[1]) +
         net_snapshot_code_bits(s, 4, ages[2]) + net_snapshot_code_bits(s, NET_CLASS_RUN_COUNT, count);
}

// Writes the accepted updates as runs of equal ages in id order. A run is cut at the last update
// that fits before its header is written, so its count always equals the updates that follow.
// Returns how many were written; they are the first ones of `updates` after the sort.
static u32 write_runs(Writer& w, BitWriter* bw, Update* updates, u32 count, const u8* area, Arena* arena) {
  if (count > 1) {
    u32* ids = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    u32* idx = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    u32* sk = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    u32* sv = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    for (u32 i = 0; i < count; ++i) ids[i] = updates[i].ghost, idx[i] = i;
    RadixSortResult r = radix_sort_auto_u32(ids, idx, sk, sv, count, nullptr);
    Update* sorted = (Update*)arena_alloc(arena, sizeof(Update) * count, 4, 0);
    for (u32 i = 0; i < count; ++i) sorted[i] = updates[r.values[i]];
    memcpy(updates, sorted, sizeof(Update) * count);
  }
  const NetcodeServer* s = w.s;
  u32 written = 0, previous = 0;
  for (u32 i = 0; i < count;) {
    u32 end = i + 1;
    while (end < count && memcmp(updates[end].ages, updates[i].ages, 12) == 0) end++;
    // The longest prefix of the run whose header and updates end within the budget.
    u32 now = bit_writer_bits_written(bw);
    u32 body = 0, fit = 0, prev = previous;
    for (u32 k = i; k < end; ++k) {
      u32 cost = net_snapshot_code_bits(s, NET_CLASS_GHOST_STEP, updates[k].ghost - prev - 1) +
                 net_snapshot_code_bits(s, NET_CLASS_ITEM_BITS, updates[k].bits) + updates[k].bits;
      if (now + run_header_bits(s, updates[i].ages, k - i + 1) + body + cost > w.budget_bits) break;
      body += cost;
      prev = updates[k].ghost;
      fit = k - i + 1;
    }
    if (fit == 0) {
      w.more = true;
      break;
    }
    bit_writer_write(bw, 0, 1);  // a run of individual updates
    put(w, bw, 2, updates[i].ages[0]);
    put(w, bw, 3, updates[i].ages[1]);
    put(w, bw, 4, updates[i].ages[2]);
    put(w, bw, NET_CLASS_RUN_COUNT, fit);
    for (u32 k = i; k < i + fit; ++k) {
      put(w, bw, NET_CLASS_GHOST_STEP, updates[k].ghost - previous - 1);
      put(w, bw, NET_CLASS_ITEM_BITS, updates[k].bits);
      copy_bits(bw, area + updates[k].offset, updates[k].bits);
      previous = updates[k].ghost;
    }
    written += fit;
    if (fit < end - i) {
      w.more = true;
      break;
    }
    i = end;
  }
  return written;
}

// ---------------------------------------------------------------------------------------------
// Recording

static void record(Writer& w, const Update* updates, u32 update_count, const u32* destroys, u32 destroy_count) {
  NetServerConnection* c = w.c;
  if (c->snapshot_count == NET_SERVER_SNAPSHOTS) {
    c->snapshot_oldest = (c->snapshot_oldest + 1) % NET_SERVER_SNAPSHOTS;
    c->snapshot_count--;
  }
  NetSnapshotRecord* r = &c->snapshots[c->snapshot_write];
  memset(r, 0, sizeof *r);
  r->tick = w.tick;
  r->log_start = c->item_log_written;
  r->ghost_words = update_count + destroy_count;
  r->scene_count = w.s->scene_count;
  c->snapshot_write = (c->snapshot_write + 1) % NET_SERVER_SNAPSHOTS;
  c->snapshot_count++;
  for (u32 i = 0; i < update_count; ++i) {
    const Update* u = &updates[i];
    NetBaselineRecord* b = baseline_of(c, u->at);
    u64 state = c->ghost_states[u->at];
    if (net_entry_state(state) == NET_ENTRY_WAITING) {
      u8 in_block = b->in_block;
      memset(b, 0, sizeof *b);
      b->in_block = in_block;
    }
    u8 before = b->send_counter++;
    u32 kept = 0;
    for (u32 k = 0; k < 3; ++k) {
      if (b->ticks[k] == 0 || (u8)(before - b->counters[k]) > NET_BASELINE_STALE) continue;
      b->ticks[kept] = b->ticks[k];
      b->counters[kept] = b->counters[k];
      kept++;
    }
    for (u32 k = kept; k < 3; ++k) b->ticks[k] = 0, b->counters[k] = 0;
    b->last_sent = w.tick;
    c->ghost_states[u->at] = net_entry_make(0, NET_ENTRY_LIVE, net_entry_far(state), b->ticks[1]);
    log_append(c, u->ghost | (u32)before << 23);
  }
  for (u32 i = 0; i < destroy_count; ++i) {
    u32 at = net_server_find_entry(c, destroys[i]);
    if (at != NET_RELEVANT_END) baseline_of(c, at)->destroy_sends++;
    log_append(c, destroys[i] | 0x80000000u);
  }
  c->updates_sent += update_count;
  c->destroys_sent += destroy_count;
  c->snapshots_written++;
}

// ---------------------------------------------------------------------------------------------
// The writer

u32 netcode_server_write_snapshot(NetcodeServer* s, u32 row, u8* out, u32 length) {
  if (row >= s->max_connections) return 0;
  NetServerConnection* c = &s->connections[row];
  c->caught_up = 0;
  u32 tick = s->gather_tick;
  if (!c->in_use || !c->admitted || tick == 0 || !netcode_server_history_find(s, tick) ||
      length < NET_SNAPSHOT_MIN_BUFFER)
    return 0;
  u64 t0 = os_time_ns();
  net_server_resolve_snapshots(s, row);
  NetSnapshotRecord* reuse = &c->snapshots[c->snapshot_write];
  if (c->snapshot_count == NET_SERVER_SNAPSHOTS && reuse->tick != 0 && !reuse->resolved)
    net_server_apply_outcome(s, row, reuse, false);
  u64 t1 = os_time_ns();
  netcode_server_count_stat(s, NET_TIME_ACKNOWLEDGEMENT, t1 - t0);
  if (c->resync) return netcode_server_write_resync(c, tick, out, length);

  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Writer w = {s, c, row, tick, length * 8, false, s->codebook.global_slots};
  u32* inc_live = (u32*)arena_alloc(arena, 4ull * s->type_count, 4, 0);
  u32* inc_new = (u32*)arena_alloc(arena, 4ull * s->type_count, 4, 0);
  net_server_priority_increments(s, inc_live, inc_new);
  NetMergeResult m;
  net_server_merge(s, row, tick, inc_live, inc_new, arena, &m);
  u64 t2 = os_time_ns();
  netcode_server_count_stat(s, NET_TIME_MERGE, t2 - t1);

  u32 held = log_held(c);
  u32 room = c->item_log_capacity > held + 1 ? c->item_log_capacity - 1 - held : 0;
  u32* destroys = (u32*)arena_alloc(arena, 4ull * m.destroy_count + 4, 4, 0);
  u32 destroy_count = cut_destroys(w, m.destroys, m.destroy_count, room, arena, destroys);
  room -= destroy_count;

  BitWriter bw;
  bit_writer_init(&bw, out, length);
  write_header(w, &bw, destroys, destroy_count);
  u32 count_at = bit_writer_bits_written(&bw);
  bit_writer_write(&bw, 0, NET_SNAPSHOT_COUNT_BITS);

  Update* updates = (Update*)arena_alloc(arena, sizeof(Update) * (m.candidate_count + 1), 4, 0);
  u8* area = nullptr;
  u32 accepted = select_updates(w, &m, room, bit_writer_bits_written(&bw), arena, &area, updates);
  u32 written = write_runs(w, &bw, updates, accepted, area, arena);
  u64 t3 = os_time_ns();
  netcode_server_count_stat(s, NET_TIME_INDIVIDUAL, t3 - t2);

  u32 bytes = bit_writer_finish(&bw);
  if (bytes == 0) {
    temp_scope_end(&scope);
    return 0;
  }
  for (u32 k = 0; k < NET_SNAPSHOT_COUNT_BITS; ++k)
    if ((written >> k) & 1u) out[(count_at + k) / 8] |= (u8)(1u << ((count_at + k) % 8));
  record(w, updates, written, destroys, destroy_count);
  netcode_server_count_stat(s, NET_TIME_RECORDING, os_time_ns() - t3);
  if (!w.more) c->caught_up = 1;
  temp_scope_end(&scope);
  return bytes;
}
