// The snapshot writer.
#include "engine/netcode/net_server_snapshot.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "engine/netcode/net_bit_put.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_msg.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_page_subscriptions.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_relevance.h"
#include "engine/netcode/net_server_tiles.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"

namespace {

// One accepted update: where its bits lie in the scratch area and what it was encoded against.
struct Update {
  u32 ghost;
  u32 at;       // position in the connection's ghost list
  u32 ages[3];     // baseline ages, 0 when absent
  const u8* data;  // its bits: a shared encoding of this tick or the writer's scratch area
  u32 bits;
  u32 code_bits;   // bits of its length's code
  u64 length_code; // its length's code word (code_bits long)
  u64 step_code;   // the code word of its id step, found when the updates are put in id order
  u32 step_bits;
};

// The history entries of the ticks a snapshot's baselines name, found once per tick: most
// candidates share a few baseline ticks, and each lookup is a chain of dependent loads.
constexpr u32 TICK_ENTRIES = 128;
struct TickEntries {
  u32 ticks[TICK_ENTRIES];  // 0 = not looked up (tick 0 is never a baseline)
  NetPageImage* const* pages[TICK_ENTRIES];  // the entry's page images, null when the history lacks the tick
};

struct Writer {
  NetcodeServer* s;
  NetServerConnection* c;
  u32 row, tick, budget_bits;
  bool more;
  const NetCodebookClass* const* classes;
  TickEntries* entries;
  bool caught_up_before;  // the connection's previous snapshot took everything that wanted to go
};

}  // namespace

static inline NetBaselineRecord* baseline_of(NetServerConnection* c, u32 at) {
  return (NetBaselineRecord*)(c->baselines + (u64)at * NET_SERVER_BASELINE_BYTES);
}

static inline u32 code_bits(const NetcodeServer* s, u32 sub, u32 v) {
  const NetCodebookClass* e = s->codebook.global_slots[sub];
  if (!e || !e->encoder) return net_v1_bits(v);
  if (v < NET_CODE_DIRECT) return e->encoder[v] & 0xFFu;
  u32 k = net_v1_class(v);
  return (e->encoder[344 + k] & 0xFFu) + NET_V1[k].extra;
}

u32 net_snapshot_code_bits(const NetcodeServer* s, u32 sub, u32 v) { return code_bits(s, sub, v); }

// The v1 code words of the small values (ghost id steps, baseline ages, run counts and most
// update lengths), worked out at compile time: the word in the low 56 bits, its length above.
static constexpr u32 V1_SMALL = 512;
struct V1Small {
  u64 words[V1_SMALL];
};
static constexpr V1Small make_v1_small() {
  V1Small t = {};
  u32 c = 0;
  for (u32 v = 0; v < V1_SMALL; ++v) {
    while (c + 1 < NET_V1_CLASSES && v >= NET_V1[c + 1].base) ++c;
    const NetV1Class& k = NET_V1[c];
    t.words[v] = ((u64)k.prefix | (u64)(v - k.base) << k.prefix_bits) | (u64)(k.prefix_bits + k.extra) << 56;
  }
  return t;
}
static constexpr V1Small kV1Small = make_v1_small();

// The code word of v in a class entry (or v1 without one) and its length in *bits: what
// net_put_code appends, found once for both the budget and the writing.
static inline u64 code_word(const NetCodebookClass* e, u32 v, u32* bits) {
  if (!e || !e->encoder) {
    const NetV1Class& k = NET_V1[net_v1_class(v)];
    *bits = k.prefix_bits + k.extra;
    return (u64)k.prefix | (u64)(v - k.base) << k.prefix_bits;
  }
  if (v < NET_CODE_DIRECT) {
    u32 word = e->encoder[v];
    *bits = word & 0xFFu;
    return word >> 8;
  }
  u32 c = net_v1_class(v);
  u32 word = e->encoder[344 + c];
  u32 len = word & 0xFFu;
  *bits = len + NET_V1[c].extra;
  return (u64)(word >> 8) | (u64)(v - NET_V1[c].base) << len;
}

namespace {
// Bits gathered in a register and handed to the bit writer 56 at most at a time: the runs' many
// short fields (kind, ages, count, id step, length) then cost one append for several of them.
struct PendingBits {
  BitWriter* bw;
  u64 bits;
  u32 n;
};
}  // namespace

// Adds the low `n` bits of v (v below 2^n, n at most 56).
static inline void pending_put(PendingBits* p, u64 v, u32 n) {
  if (p->n + n > 56) {
    net_put_bits(p->bw, p->bits, p->n);
    p->bits = v;
    p->n = n;
    return;
  }
  p->bits |= v << p->n;
  p->n += n;
}

static inline void pending_flush(PendingBits* p) {
  if (p->n) net_put_bits(p->bw, p->bits, p->n);
  p->bits = 0;
  p->n = 0;
}

namespace {
// One class's coding for a loop that uses it many times: whether it is plain v1 and whether it
// counts, read once (the class records do not change while a snapshot is written).
struct ClassCoder {
  const NetCodebookClass* e;
  bool plain, counting;
};
}  // namespace

static inline ClassCoder class_coder(const NetCodebookClass* e) {
  return {e, !e || !e->encoder, e && e->counters};
}

// Inlined into every loop that codes (a call for the table's few loads costs more than they do).
__attribute__((always_inline)) static inline u64 coder_word(const ClassCoder& k, u32 v, u32* bits) {
  if (k.plain && v < V1_SMALL) {
    u64 t = kV1Small.words[v];
    *bits = (u32)(t >> 56);
    return t & (~0ull >> 8);
  }
  return code_word(k.e, v, bits);
}

// Copies n bits from a byte area into the message, eight bytes at a time (bits go low bit first,
// so each little-endian word holds the next 64 of them). The word holding the last bits is read
// whole: an encoding takes whole words of its area (the writer's scratch area and the shared
// encoding slots alike), so nothing past the encoding's last word is read.
static inline void pending_copy(PendingBits* p, const u8* from, u32 n) {
  for (; n; from += 8) {
    u64 v;
    memcpy(&v, from, 8);
    u32 k = n < 64 ? n : 64;
    if (k < 64) v &= ~0ull >> (64 - k);
    if (k > 32) {
      pending_put(p, v & 0xFFFFFFFFull, 32);
      pending_put(p, v >> 32, k - 32);
    } else {
      pending_put(p, v, k);
    }
    n -= k;
  }
}

// The runs' bits go straight into the message through a word register (NetWordBits): every
// store lies within the bits written, which the budget keeps within the buffer.
static inline NetWordBits word_bits_begin(const BitWriter* bw) { return {bw->buffer + bw->length, bw->bit_buffer, bw->bit_count}; }

// Copies n bits from a byte area, a word at a time (the word holding the last bits is read whole,
// as pending_copy reads it).
static inline void word_copy(NetWordBits* p, const u8* from, u32 n) {
  for (; n >= 64; n -= 64, from += 8) {
    u64 v;
    memcpy(&v, from, 8);
    net_word_put(p, v, 64);
  }
  if (n) {
    u64 v;
    memcpy(&v, from, 8);
    net_word_put(p, v & (~0ull >> (64 - n)), n);
  }
}

// Hands the bits back to the bit writer: whole bytes committed, fewer than 8 left pending.
static inline void word_bits_end(NetWordBits* p, BitWriter* bw) {
  while (p->n >= 8) {
    *p->out++ = (u8)p->acc;
    p->acc >>= 8;
    p->n -= 8;
  }
  bw->length = (u32)(p->out - bw->buffer);
  bw->bit_buffer = p->acc;
  bw->bit_count = p->n;
}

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
  c->item_log[c->item_log_written & (c->item_log_capacity - 1)] = word;  // a power of two
  c->item_log_written++;
}

// ---------------------------------------------------------------------------------------------
// Header

static void write_header(const Writer& w, BitWriter* bw, const u32* destroys, u32 destroy_count,
                         const NetRemoval* removals, u32 removal_count) {
  const NetServerConnection* c = w.c;
  const NetcodeServer* s = w.s;
  net_put_bits(bw, NET_MSG_SNAPSHOT, 8);
  net_put_bits(bw, w.tick, 32);
  net_put_bits(bw, c->resync_epoch & 0xFFu, 8);
  bool feedback = c->newest_input_tick != 0;
  net_put_bits(bw, feedback ? 1 : 0, 1);
  if (feedback) net_put_v1(bw, net_zz((i32)c->input_lead));
  net_put_bits(bw, 0, 1);  // not a resync
  u32 first_scene = c->scenes_sent < s->scene_count ? c->scenes_sent : s->scene_count;
  net_put_v1(bw, s->scene_count - first_scene);
  for (u32 i = first_scene; i < s->scene_count; ++i) {
    const NetScene* sc = &s->scenes[i];
    bit_writer_write_u64(bw, sc->maker_key, 64);
    net_v1_write(bw, sc->first_ghost);
    net_v1_write(bw, sc->ghost_count);
    bit_writer_write(bw, sc->baseline_tick, 32);
    bit_writer_write(bw, c->reset ? 0 : 1, 1);
    if (!c->reset) bit_writer_write_u64(bw, sc->maker_data, 64);
  }
  net_put_v1(bw, destroy_count);
  u32 previous = 0;
  for (u32 k = 0; k < destroy_count; ++k) {
    net_put_v1(bw, destroys[k] - previous - 1);
    previous = destroys[k];
  }
  net_put_v1(bw, removal_count);
  previous = 0;
  for (u32 k = 0; k < removal_count; ++k) {
    net_put_v1(bw, removals[k].ghost - previous);
    net_put_v1(bw, (u32)net_tick_diff(w.tick, removals[k].generation));
    previous = removals[k].ghost;
  }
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

// Where a ghost's words lie in every history entry: its page and its offset in the page.
struct GhostPlace {
  u32 page, offset;
};

static inline GhostPlace ghost_place(const NetcodeServer* s, const NetGhostSlot* gs) {
  return {s->pools[gs->type].first_page + gs->slot / NET_SERVER_PAGE_SLOTS,
          (gs->slot % NET_SERVER_PAGE_SLOTS) * s->types[gs->type].W};
}

// netcode_server_ghost_words_at with the ghost's place known; a tick the history no longer (or
// not yet) holds goes the general way.
static inline const u32* words_at(NetcodeServer* s, TickEntries* known, u32 g, GhostPlace at, u32 t) {
  u32 k = t % TICK_ENTRIES;
  if (known->ticks[k] != t) {
    known->ticks[k] = t;
    const NetHistoryEntry* e = netcode_server_history_find(s, t);
    known->pages[k] = e ? e->pages : nullptr;
  }
  NetPageImage* const* pages = known->pages[k];
  if (!pages) return netcode_server_ghost_words_at(s, g, t);
  const NetPageImage* im = pages[at.page];
  return im ? im->words + at.offset : nullptr;
}

// net_tick_diff(a, b) < 0: a negative difference, except tick 0xFFFFFFFF right before tick 0 (the
// skipped 0 makes that step none).
static inline bool tick_before(u32 a, u32 b) { return (i32)(a - b) < 0 && (b | (a + 1)) != 0; }

// The baselines of an entry that pass the checks of its own record (newest first, 0 after the
// last): choose_baselines' ticks when the history holds the ghost's state at each of them.
static inline void record_baselines(u32 start, const NetBaselineRecord* b, u32 ticks[3]) {
  u32 n = 0;
  for (; n < 3; ++n) {
    u32 t = b->ticks[n];
    if (t == 0 || tick_before(t, start)) break;
    if ((u8)(b->send_counter - b->counters[n] - 1) > NET_BASELINE_STALE) break;
    ticks[n] = t;
  }
  for (u32 k = n; k < 3; ++k) ticks[k] = 0;
}

// The usable baselines of an entry (newest first), with their ticks and states; returns how many.
static u32 choose_baselines(NetcodeServer* s, TickEntries* known, u32 g, GhostPlace at, u32 start,
                            const NetBaselineRecord* b, u32 ticks[3], const u32* states[3]) {
  u32 n = 0;
  for (; n < 3; ++n) {
    u32 t = b->ticks[n];
    if (t == 0 || tick_before(t, start)) break;
    if ((u8)(b->send_counter - b->counters[n] - 1) > NET_BASELINE_STALE) break;
    const u32* words = words_at(s, known, g, at, t);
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

// The states of a stretch of candidates lie scattered over the history: their addresses are found
// first and fetched ahead, so that the encodings wait on many loads at once instead of one by one.
// A shared encoding found ready here is kept in `ready` with its length in `ready_bits` (null when
// none), so that the encoding step does not look for it again.
static void prepare_items(const Writer& w, const NetMergeResult* m, const u32* order, u32 from, u32 to,
                          NetUpdateItem* items, const u8** ready_at, u32* ready_bits) {
  // The writer's fields as locals: the items' stores could otherwise be any of them.
  NetcodeServer* const s = w.s;
  NetServerConnection* const c = w.c;
  TickEntries* const known = w.entries;
  const u32 tick = w.tick, self = w.row + 1;
  const NetPageCache* cache = s->page_cache;
  const bool look = cache && !s->has_blocks;
  const u64 ready_status = (u64)s->gather_counter * 4 + NET_SLOT_READY;
  for (u32 i = from; i < to; ++i) {
    const NetCandidate* cand = &m->candidates[order[i]];
    __builtin_prefetch(&s->slots[cand->ghost]);
    __builtin_prefetch(baseline_of(c, cand->at));
    if (cache) __builtin_prefetch(&cache->encodings[(u64)cand->ghost * NET_ENCODE_SLOTS]);
  }
  for (u32 i = from; i < to; ++i) {
    const NetCandidate* cand = &m->candidates[order[i]];
    NetUpdateItem* item = &items[i];
    item->ghost = cand->ghost;
    const NetGhostSlot* gs = &s->slots[cand->ghost];
    u32 start = net_server_baseline_start(s, cand->ghost);
    u32 owner = gs->owner == self ? 1u : 0u;
    const NetBaselineRecord* b = baseline_of(c, cand->at);
    item->current = nullptr;
    // Another connection may already have encoded the same update this tick: then only its bits
    // are read. An encoding is stored with baselines whose states the history holds, so one that
    // was made against all the baselines the entry's own record allows has the ticks that
    // choose_baselines would find: the history's page images are then not looked at.
    u32 wanted[3];
    record_baselines(start, b, wanted);
    const u8* ready =
        look ? net_ghost_encoding_match(cache, cand->ghost, owner, ready_status, wanted, &ready_bits[i]) : nullptr;
    if (ready) {
      for (u32 k = 0; k < 3; ++k) item->ticks[k] = wanted[k], item->states[k] = nullptr;
      ready_at[i] = ready;
      __builtin_prefetch(ready);
      continue;
    }
    GhostPlace place = ghost_place(s, gs);
    choose_baselines(s, known, cand->ghost, place, start, b, item->ticks, item->states);
    // The history lacked a baseline's state: the encoding against the fewer baselines may be ready.
    if (look && (item->ticks[0] != wanted[0] || item->ticks[1] != wanted[1] || item->ticks[2] != wanted[2]))
      ready = net_ghost_encoding_match(cache, cand->ghost, owner, ready_status, item->ticks, &ready_bits[i]);
    ready_at[i] = ready;
    if (ready) {
      __builtin_prefetch(ready);
      continue;
    }
    // The words at the message tick: the encoding takes them from here.
    item->current = words_at(s, known, cand->ghost, place, tick);
    __builtin_prefetch(item->current);
    for (u32 k = 0; k < 3 && item->states[k]; ++k) __builtin_prefetch(item->states[k]);
  }
}

// The bits of an update and their count in *n (0 when its encoding failed): the shared encoding
// found ready while the candidates were prepared, else one made or found now (in `area` when it
// is the writer's own).
static const u8* update_encoding(Writer& w, const NetUpdateItem& item, const u8* ready, u32 ready_bits, u8* area, u32 room,
                                 NetGhostScratch* scratch, u32* n) {
  if (ready) {
    *n = ready_bits;
    w.c->reused++;
    return ready;
  }
  const u8* encoded = net_ghost_encode_cached(w.s, w.c, w.row, &item, w.tick, area, room, scratch, n);
  if (!encoded) *n = 0;
  return encoded;
}

// Sorts one bucket's candidates (their priorities share the high byte) by descending priority,
// stably, as a stable sort of the whole list by priority leaves them.
static void sort_bucket(const NetCandidate* cands, u32* order, u32 n, u32* scratch) {
  if (n < 2) return;
  if (n <= 24) {
    for (u32 i = 1; i < n; ++i) {
      u32 v = order[i], k = 0xFFu - (cands[v].priority & 0xFFu), j = i;
      for (; j > 0 && 0xFFu - (cands[order[j - 1]].priority & 0xFFu) > k; --j) order[j] = order[j - 1];
      order[j] = v;
    }
    return;
  }
  u32 at[257] = {};
  for (u32 i = 0; i < n; ++i) at[0xFFu - (cands[order[i]].priority & 0xFFu) + 1]++;
  if (at[0xFFu - (cands[order[0]].priority & 0xFFu) + 1] == n) return;  // one priority
  for (u32 d = 0; d < 256; ++d) at[d + 1] += at[d];
  for (u32 i = 0; i < n; ++i) scratch[at[0xFFu - (cands[order[i]].priority & 0xFFu)]++] = order[i];
  memcpy(order, scratch, 4ull * n);
}

// Selects and encodes the updates; returns how many were accepted. Each accepted update is kept at
// its candidate's index in `out`; *taken_out is then the set of those indices (a bit per
// candidate), or null when the accepted ones are the first candidates, all of them in order.
static u32 select_updates(Writer& w, NetMergeResult* m, u32 room, u32 header_bits, Arena* arena,
                          Update* out, const u64** taken_out) {
  *taken_out = nullptr;
  // The writer's fixed fields as locals: the loops' stores could otherwise be any of them.
  NetcodeServer* const s = w.s;
  const u32 budget = w.budget_bits, tick = w.tick;
  const bool has_blocks = s->has_blocks;
  if (m->candidate_count == 0) return 0;  // a connection that takes everything as pages
  const u32 cn = m->candidate_count;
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
  u32 area_size = worst + budget / 8;
  u8* area = (u8*)arena_alloc(arena, area_size + 8, 8, 0);
  NetGhostScratch scratch = {(u32*)arena_alloc(arena, 4ull * fields, 4, 0), (u32*)arena_alloc(arena, 4ull * fields, 4, 0)};

  u32* order = (u32*)arena_alloc(arena, 4ull * cn + 4, 4, 0);
  NetUpdateItem* items = (NetUpdateItem*)arena_alloc(arena, sizeof(NetUpdateItem) * (cn + 1), 8, 0);
  const u8** ready_at = (const u8**)arena_alloc(arena, sizeof(u8*) * (cn + 1), 8, 0);
  u32* ready_bits = (u32*)arena_alloc(arena, 4ull * cn + 4, 4, 0);
  const ClassCoder length_coder = class_coder(w.classes[NET_CLASS_ITEM_BITS]);

  // When every candidate fits, the priority order decides nothing: each is taken whatever the order
  // (the sums only grow, so a total that leaves the budget's last 32 bits and the scratch area's
  // worst case free leaves them free after every prefix, and no candidate is refused). Such a
  // snapshot, the usual one of a connection that took everything last time, is tried first in id
  // order, which walks the connection's and the server's records in address order and leaves the
  // updates in the order the runs are written in. The first candidate that would not fit so, or
  // whose encoding fails, ends the try: the selection then starts again in priority order.
  if (w.caught_up_before && !has_blocks && cn <= n_max && header_bits + 32 <= budget) {
    u64 reused = w.c->reused, stored = w.c->stored, uncached = w.c->uncached;
    for (u32 i = 0; i < cn; ++i) order[i] = i;
    u32 accepted = 0, used = 0, bits = header_bits, prepared = 0;
    bool whole = true;
    for (u32 i = 0; i < cn; ++i) {
      if (i == prepared) {
        prepared = i + NET_SNAPSHOT_FETCH < cn ? i + NET_SNAPSHOT_FETCH : cn;
        prepare_items(w, m, order, i, prepared, items, ready_at, ready_bits);
      }
      if (area_size - used < worst) {
        whole = false;
        break;
      }
      const NetUpdateItem& item = items[i];
      u32 n = 0;
      const u8* encoded = update_encoding(w, item, ready_at[i], ready_bits[i], area + used, area_size - used, &scratch, &n);
      u32 code = 0;
      u64 length_code = n ? coder_word(length_coder, n, &code) : 0;
      if (!n || bits + n + code + NET_SNAPSHOT_UPDATE_RESERVE + 32 > budget) {
        whole = false;
        break;
      }
      const NetCandidate* cand = &m->candidates[i];
      Update* u = &out[accepted++];  // at its candidate's index: accepted == i here
      u->ghost = cand->ghost;
      u->at = cand->at;
      const u32 t0 = item.ticks[0], t1 = item.ticks[1], t2 = item.ticks[2], now = tick;
      u->ages[0] = t0 ? (u32)net_tick_diff(now, t0) : 0u;
      u->ages[1] = t1 ? (u32)net_tick_diff(now, t1) : 0u;
      u->ages[2] = t2 ? (u32)net_tick_diff(now, t2) : 0u;
      u->data = encoded;
      u->bits = n;
      u->code_bits = code;
      u->length_code = length_code;
      if (encoded == area + used) used += (n + 63) / 64 * 8;
      bits += n + code + NET_SNAPSHOT_UPDATE_RESERVE;
    }
    if (whole && area_size - used >= worst) return accepted;
    // Not everything fits: the encodings stored in the shared cache stay there for the other
    // connections; this connection's counters count the priority-order pass alone.
    w.c->reused = reused, w.c->stored = stored, w.c->uncached = uncached;
  }

  // Candidates in priority order: a stable pass by bucket (the priority's high byte), then each
  // bucket by its low byte, stably, when the selection comes near it: the buckets past the point
  // where the budget runs out are never sorted.
  u32 starts[257];
  starts[0] = 0;
  for (u32 k = 0; k < 256; ++k) starts[k + 1] = starts[k] + m->histogram[k];
  {
    u32 fill[256];
    memcpy(fill, starts, sizeof fill);
    for (u32 i = 0; i < cn; ++i) order[fill[255 - (m->candidates[i].priority >> 8)]++] = i;
  }
  u32* scratch_values = (u32*)arena_alloc(arena, 4ull * cn + 4, 4, 0);
  u64* taken = (u64*)arena_alloc(arena, 8ull * ((cn + 63) / 64), 8, 0);
  memset(taken, 0, 8ull * ((cn + 63) / 64));
  *taken_out = taken;
  u32 sorted_to = 0, next_bucket = 0;
  auto sort_through = [&](u32 want) {
    while (sorted_to < want && next_bucket < 256) {
      u32 a = starts[next_bucket], e = starts[next_bucket + 1];
      next_bucket++;
      sorted_to = e;
      sort_bucket(m->candidates, order + a, e - a, scratch_values);
    }
  };

  u32 accepted = 0, failures = 0, considered = 0, used = 0, bits = header_bits;
  bool refused = false, stopped = false;
  if (bits + 32 > budget) stopped = true;
  {
    u32 prepared = 0;
    for (u32 i = 0; i < cn && !stopped; ++i) {
      if (i == prepared) {
        prepared = i + NET_SNAPSHOT_FETCH < cn ? i + NET_SNAPSHOT_FETCH : cn;
        sort_through(prepared);
        prepare_items(w, m, order, i, prepared, items, ready_at, ready_bits);
      }
      const NetCandidate* cand = &m->candidates[order[i]];
      u32 g = cand->ghost;
      NetBaselineRecord* b = baseline_of(w.c, cand->at);
      bool block_type = has_blocks && s->blocks.type_needs_block[s->slots[g].type];
      if (block_type && skip_for_blocks(w, cand, b)) continue;
      if (considered == n_max) {
        stopped = true;
        break;
      }
      considered++;
      const u32* ticks = items[i].ticks;
      if (area_size - used < worst) {
        w.more = true;
        stopped = true;
        break;
      }
      const NetUpdateItem& item = items[i];
      u32 n = 0;
      // A shared encoding stays in place for the rest of the tick: only the writer's own ones
      // take room in the area.
      const u8* encoded = update_encoding(w, item, ready_at[i], ready_bits[i], area + used, area_size - used, &scratch, &n);
      u32 code = 0;
      u64 length_code = n ? coder_word(length_coder, n, &code) : 0;
      if (n && block_type && n > NET_SNAPSHOT_BLOCK_BITS) {
        send_block(w, cand, ticks, encoded, n);
        failures = 0;
        continue;
      }
      if (n && bits + n + code + NET_SNAPSHOT_UPDATE_RESERVE <= budget) {
        u32 j = order[i];
        Update* u = &out[j];
        accepted++;
        taken[j / 64] |= 1ull << (j % 64);
        u->ghost = g;
        u->at = cand->at;
        // The ticks are read before the stores (which the compiler cannot tell apart from them).
        const u32 t0 = ticks[0], t1 = ticks[1], t2 = ticks[2], now = tick;
        u->ages[0] = t0 ? (u32)net_tick_diff(now, t0) : 0u;
        u->ages[1] = t1 ? (u32)net_tick_diff(now, t1) : 0u;
        u->ages[2] = t2 ? (u32)net_tick_diff(now, t2) : 0u;
        u->data = encoded;
        u->bits = n;
        u->code_bits = code;
        u->length_code = length_code;
        __builtin_prefetch(encoded);  // read again when the runs are written
        if (encoded == area + used) used += (n + 63) / 64 * 8;
        bits += n + code + NET_SNAPSHOT_UPDATE_RESERVE;
        failures = 0;
      } else {
        refused = true;
        failures++;
      }
      if (failures >= NET_SNAPSHOT_MAX_FAILURES || budget - bits < 32) stopped = true;
    }
  }
  if (refused || considered < m->candidate_count) w.more = true;
  return accepted;
}

// Writes the accepted updates as runs of equal ages in id order. A run is cut at the last update
// that fits before its header is written, so its count always equals the updates that follow.
// Returns how many were written; they are the first ones of *order_out, which then lists the
// updates' indices in `updates` (see select_updates) in id order.
static u32 write_runs(Writer& w, BitWriter* bw, Update* updates, u32 count, const u64* taken, u32** order_out,
                      const NetMergeResult* m, Arena* arena) {
  const NetCodebookClass* const* classes = w.classes;
  const ClassCoder step_class = class_coder(classes[NET_CLASS_GHOST_STEP]);
  // The merge lists its candidates in id order: the updates' indices are found in that order from
  // the set of accepted candidates (the radix sort by id when their ids do not ascend so). Each
  // update's id step code is found on the way, and `ends` sums the bits the updates take in the
  // runs (step, length code and bits): ends[k + 1] is the end of the k-th in id order.
  u32* order = (u32*)arena_alloc(arena, 4ull * count + 4, 4, 0);
  u32* ends = (u32*)arena_alloc(arena, 4ull * count + 4, 4, 0);
  ends[0] = 0;
  bool placed = true;
  u32 last = 0, total = 0;
  auto step = [&](u32 k, Update& u) {
    u.step_code = coder_word(step_class, u.ghost - last - 1, &u.step_bits);
    total += u.code_bits + u.step_bits + u.bits;
    ends[k + 1] = total;
    last = u.ghost;
  };
  if (!taken) {
    for (u32 i = 0; i < count; ++i) {
      order[i] = i;
      placed &= i == 0 || updates[i].ghost > last;
      step(i, updates[i]);
    }
  } else {
    u32 words = (m->candidate_count + 63) / 64, k = 0;
    for (u32 x = 0; x < words; ++x) {
      for (u64 bits = taken[x]; bits; bits &= bits - 1) {
        u32 j = x * 64 + (u32)__builtin_ctzll(bits);
        placed &= k == 0 || updates[j].ghost > last;
        step(k, updates[j]);
        order[k++] = j;
      }
    }
  }
  if (!placed) {
    u32* ids = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    u32* idx = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    u32* sk = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    u32* sv = (u32*)arena_alloc(arena, 4ull * count, 4, 0);
    for (u32 i = 0; i < count; ++i) ids[i] = updates[order[i]].ghost, idx[i] = order[i];
    RadixSortResult r = radix_sort_auto_u32(ids, idx, sk, sv, count, nullptr);
    memcpy(order, r.values, 4ull * count);
    last = 0, total = 0;
    for (u32 k = 0; k < count; ++k) step(k, updates[order[k]]);
  }
  *order_out = order;
  const ClassCoder length_class = class_coder(classes[NET_CLASS_ITEM_BITS]);
  const ClassCoder count_class = class_coder(classes[NET_CLASS_RUN_COUNT]);
  const ClassCoder age_class[3] = {class_coder(classes[NET_CLASS_BASELINE_AGE]),
                                   class_coder(classes[NET_CLASS_BASELINE_AGE + 1]),
                                   class_coder(classes[NET_CLASS_BASELINE_AGE + 2])};
  // Whether any of the classes counts its values (most often none does: then the loops below
  // leave the counting out altogether).
  const bool counting = step_class.counting || length_class.counting || count_class.counting ||
                        age_class[0].counting || age_class[1].counting || age_class[2].counting;
  // The runs' bits go through one register; `now` counts the bits written so far. The runs are
  // cut to end within the budget, so their bits go straight into the buffer a word at a time
  // unless the writer already overflowed (then the bit writer's own appends drop them).
  PendingBits p = {bw, 0, 0};
  const u32 budget = w.budget_bits;  // a local: the stores below could otherwise be it
  const bool direct = !bw->overflow && (u64)bw->capacity * 8 >= budget;
  NetWordBits q = word_bits_begin(bw);
  auto put = [&](const ClassCoder& k, u32 v, u64 word, u32 bits) {
    if (k.counting) net_code_count(k.e, v);
    if (direct)
      net_word_put(&q, word, bits);
    else
      pending_put(&p, word, bits);
  };
  u32 now = bit_writer_bits_written(bw);
  if (direct && !counting && count) {
    // Most snapshots fit whole (the selection keeps room for the ids and run heads): the runs are
    // found and their heads coded in one pass each, and when everything then fits, the updates
    // are written without a check per run. The same bits as the loop below.
    u32* starts = (u32*)arena_alloc(arena, 4ull * count + 4, 4, 0);
    u32 runs = 1;
    starts[0] = 0;
    const u32* before = updates[order[0]].ages;
    for (u32 k = 1; k < count; ++k) {
      const u32* ages = updates[order[k]].ages;
      u32 differ = (ages[0] ^ before[0]) | (ages[1] ^ before[1]) | (ages[2] ^ before[2]);
      starts[runs] = k;
      runs += differ != 0;
      before = ages;
    }
    starts[runs] = count;
    u64* heads = (u64*)arena_alloc(arena, 8ull * runs, 8, 0);
    u32* head_bits = (u32*)arena_alloc(arena, 4ull * runs, 4, 0);
    u32 heads_total = 0;
    bool wide = false;
    for (u32 r = 0; r < runs; ++r) {
      const u32* ages = updates[order[starts[r]]].ages;
      u32 b0 = 0, b1 = 0, b2 = 0, bc = 0;
      u64 c0 = coder_word(age_class[0], ages[0], &b0);
      u64 c1 = coder_word(age_class[1], ages[1], &b1);
      u64 c2 = coder_word(age_class[2], ages[2], &b2);
      u64 cc = coder_word(count_class, starts[r + 1] - starts[r], &bc);
      u32 n = 1 + b0 + b1 + b2 + bc;
      if (n > 56) {
        wide = true;
        break;
      }
      // Its kind bit 0 (individual updates), the three ages and the count.
      heads[r] = c0 << 1 | c1 << (1 + b0) | c2 << (1 + b0 + b1) | cc << (1 + b0 + b1 + b2);
      head_bits[r] = n;
      heads_total += n;
    }
    if (!wide && (u64)now + heads_total + ends[count] <= budget) {
      for (u32 r = 0; r < runs; ++r) {
        net_word_put(&q, heads[r], head_bits[r]);
        for (u32 k = starts[r]; k < starts[r + 1]; ++k) {
          const Update& u = updates[order[k]];
          if (k + 8 < count) __builtin_prefetch(updates[order[k + 8]].data);
          if (u.step_bits + u.code_bits <= 56) {
            net_word_put(&q, u.step_code | u.length_code << u.step_bits, u.step_bits + u.code_bits);
          } else {
            net_word_put(&q, u.step_code, u.step_bits);
            net_word_put(&q, u.length_code, u.code_bits);
          }
          word_copy(&q, u.data, u.bits);
        }
      }
      word_bits_end(&q, bw);
      return count;
    }
  }
  u32 written = 0, previous = 0;
  for (u32 i = 0; i < count;) {
    u32 end = i + 1;
    const u32* ages = updates[order[i]].ages;
    while (end < count) {
      const u32* next = updates[order[end]].ages;
      if (next[0] != ages[0] || next[1] != ages[1] || next[2] != ages[2]) break;
      end++;
    }
    // The longest prefix of the run whose header and updates end within the budget: the whole
    // run when it fits, else found update by update.
    u32 age_bits[3];
    u64 age_code[3];
    for (u32 a = 0; a < 3; ++a) age_code[a] = coder_word(age_class[a], ages[a], &age_bits[a]);
    u32 ages_bits = 1 + age_bits[0] + age_bits[1] + age_bits[2];
    u32 body = ends[end] - ends[i], fit = 0, count_bits = 0;
    u64 count_code = coder_word(count_class, end - i, &count_bits);
    if (now + ages_bits + count_bits + body <= budget) {
      fit = end - i;
    } else {
      body = 0;
      for (u32 k = i; k < end; ++k) {
        u32 cost = ends[k + 1] - ends[k];
        u32 bits_k = 0;
        coder_word(count_class, k - i + 1, &bits_k);
        if (now + ages_bits + bits_k + body + cost > budget) break;
        body += cost;
        fit = k - i + 1;
      }
      if (fit) count_code = coder_word(count_class, fit, &count_bits);
    }
    if (fit == 0) {
      w.more = true;
      break;
    }
    now += ages_bits + count_bits + body;
    if (ages_bits + count_bits <= 56) {
      // The run's head (its kind bit 0: individual updates, the ages and the count) in one append.
      if (counting) {
        for (u32 a = 0; a < 3; ++a)
          if (age_class[a].counting) net_code_count(age_class[a].e, ages[a]);
        if (count_class.counting) net_code_count(count_class.e, fit);
      }
      u64 head = age_code[0] << 1 | age_code[1] << (1 + age_bits[0]) | age_code[2] << (1 + age_bits[0] + age_bits[1]) |
                 count_code << ages_bits;
      if (direct)
        net_word_put(&q, head, ages_bits + count_bits);
      else
        pending_put(&p, head, ages_bits + count_bits);
    } else {
      if (direct)
        net_word_put(&q, 0, 1);  // a run of individual updates
      else
        pending_put(&p, 0, 1);
      for (u32 a = 0; a < 3; ++a) put(age_class[a], ages[a], age_code[a], age_bits[a]);
      put(count_class, fit, count_code, count_bits);
    }
    for (u32 k = i; k < i + fit; ++k) {
      const Update& u = updates[order[k]];
      if (k + 8 < count) __builtin_prefetch(updates[order[k + 8]].data);
      u32 length_bits = u.code_bits;
      if (u.step_bits + length_bits <= 56) {
        // The id step and the length code in one append.
        if (counting) {
          if (step_class.counting) net_code_count(step_class.e, u.ghost - previous - 1);
          if (length_class.counting) net_code_count(length_class.e, u.bits);
        }
        u64 both = u.step_code | u.length_code << u.step_bits;
        if (direct)
          net_word_put(&q, both, u.step_bits + length_bits);
        else
          pending_put(&p, both, u.step_bits + length_bits);
      } else {
        put(step_class, u.ghost - previous - 1, u.step_code, u.step_bits);
        put(length_class, u.bits, u.length_code, length_bits);
      }
      if (direct)
        word_copy(&q, u.data, u.bits);
      else
        pending_copy(&p, u.data, u.bits);
      previous = u.ghost;
    }
    written += fit;
    if (fit < end - i) {
      w.more = true;
      break;
    }
    i = end;
  }
  if (direct)
    word_bits_end(&q, bw);
  else
    pending_flush(&p);
  return written;
}

// ---------------------------------------------------------------------------------------------
// Recording

// The updates are taken in id order, through their indices in `order`.
static void record(Writer& w, const Update* updates, const u32* order, u32 update_count, const u32* destroys,
                   u32 destroy_count, const u32* sub_flags) {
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
    const Update* u = &updates[order[i]];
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
  NetSubscriptionList* l = c->subscriptions;
  if (sub_flags && l) {
    for (u32 i = 0; i < l->count; ++i) {
      if (!sub_flags[i]) continue;
      log_append(c, l->items[i].key);
      log_append(c, sub_flags[i]);
      r->subscription_pairs++;
    }
  }
  c->updates_sent += update_count;
  c->destroys_sent += destroy_count;
  c->snapshots_written++;
}

// ---------------------------------------------------------------------------------------------
// Page removals and pages

// Bits of a removal list (the v1 length of each id and of its age).
static u32 removal_bits(const Writer& w, const NetRemovalList* l) {
  u32 bits = 0;
  for (u32 i = 0; i < l->count; ++i)
    bits += net_v1_bits(l->items[i].ghost) + net_v1_bits((u32)net_tick_diff(w.tick, l->items[i].generation));
  return bits;
}

// Builds every subscription's removals and takes them greedily (leaving subscriptions first)
// within the third of the bits the destroys share. False when a list cannot be built. The taken
// pairs, sorted by id without duplicates, go to *out.
static bool take_removals(Writer& w, u32 destroy_bits, u8* taken, Arena* arena, NetRemoval** out, u32* out_count,
                          bool* quiet_out) {
  NetSubscriptionList* l = w.c->subscriptions;
  *out = nullptr;
  *out_count = 0;
  *quiet_out = false;
  const NetTiles* tiles = w.s->tile_state;
  // A live page of the current level whose tile removed nothing since its removal tick has an
  // empty list; when every page is one, no list is made: each is taken (at no cost) while the
  // destroys leave room in their third.
  u32 third = w.budget_bits / 3;
  auto nothing_removed = [tiles](const NetSubscription* sub) {
    u32 tile = net_subscription_tile(sub);
    return sub->state == NET_SUB_LIVE && net_tile_level(tile) == tiles->level &&
           net_tick_diff(tiles->records[tile & ((1u << NET_TILE_NUMBER_BITS) - 1)].chain_tick, sub->removal_tick) <= 0;
  };
  // The plan of this snapshot may already know (it brought every page's removal tick up to date).
  u32 quiet = l->quiet_tick == w.tick ? l->count : 0;
  while (quiet < l->count && (l->items[quiet].state == NET_SUB_GONE || nothing_removed(&l->items[quiet]))) quiet++;
  if (quiet == l->count) {
    *quiet_out = true;
    for (u32 i = 0; i < l->count; ++i) {
      bool live = l->items[i].state != NET_SUB_GONE;
      taken[i] = live && destroy_bits <= third ? 1 : 0;
      if (live && destroy_bits > third) w.more = true;
    }
    return true;
  }
  NetRemovalList* lists = (NetRemovalList*)arena_alloc(arena, sizeof(NetRemovalList) * (l->count + 1), 8, 1);
  u32* costs = (u32*)arena_alloc(arena, 4ull * (l->count + 1), 4, 1);
  u32 total = 0;
  for (u32 i = 0; i < l->count; ++i) {
    taken[i] = 0;
    const NetSubscription* sub = &l->items[i];
    if (sub->state == NET_SUB_GONE || nothing_removed(sub)) continue;  // costs and counts stay 0
    lists[i].arena = arena;
    if (!net_subscription_removals(w.s, w.c, &l->items[i], w.tick, &lists[i])) return false;
    costs[i] = removal_bits(w, &lists[i]);
  }
  u32 used = destroy_bits;
  for (u32 pass = 0; pass < 2; ++pass) {
    for (u32 i = 0; i < l->count; ++i) {
      const NetSubscription* sub = &l->items[i];
      if (sub->state == NET_SUB_GONE || (sub->state == NET_SUB_LEAVING) != (pass == 0)) continue;
      if (used + costs[i] <= third) {
        used += costs[i];
        taken[i] = 1;
        total += lists[i].count;
      } else {
        w.more = true;
      }
    }
  }
  if (total == 0) return true;
  NetRemoval* pairs = (NetRemoval*)arena_alloc(arena, sizeof(NetRemoval) * total, 4, 0);
  u32* keys = (u32*)arena_alloc(arena, 16ull * total, 4, 0);
  u32 *values = keys + total, *sk = values + total, *sv = sk + total;
  u32 n = 0;
  for (u32 i = 0; i < l->count; ++i)
    for (u32 k = 0; taken[i] && k < lists[i].count; ++k) pairs[n] = lists[i].items[k], keys[n] = pairs[n].ghost, values[n] = n, n++;
  RadixSortResult r = radix_sort_auto_u32(keys, values, sk, sv, n, nullptr);
  NetRemoval* sorted = (NetRemoval*)arena_alloc(arena, sizeof(NetRemoval) * n, 4, 0);
  u32 kept = 0;
  for (u32 i = 0; i < n; ++i) {
    NetRemoval p = pairs[r.values[i]];
    if (kept && sorted[kept - 1].ghost == p.ghost && sorted[kept - 1].generation == p.generation) continue;
    sorted[kept++] = p;
  }
  *out = sorted;
  *out_count = kept;
  return true;
}

namespace {
struct HoldsUser {
  NetcodeServer* s;
  NetServerConnection* c;
};
}  // namespace

static bool holds_previous(void* user, u32 ghost, const u32 ticks[3], u32 baselines) {
  HoldsUser* u = (HoldsUser*)user;
  return net_subscription_has_baselines(u->s, u->c, ghost, ticks, baselines);
}

// Chooses the connection's pages for this snapshot and writes them as page runs; fills the
// subscriptions' flags words and returns the page entries written.
// `t0` is the time the choice starts; the page builds, the choice and the writing are timed into
// `stats` (the calling lane's counters), and the time the writing ended is returned in *t_end.
static u32 write_pages(Writer& w, BitWriter* bw, u32 individual, const u8* removals_taken, bool quiet, u32* flags,
                       Arena* arena, u64 t0, u64* stats, u64* t_end) {
  NetcodeServer* s = w.s;
  NetServerConnection* c = w.c;
  NetSubscriptionList* l = c->subscriptions;
  const NetTiles* tiles = s->tile_state;
  u32 n = l->count;
  u32 T = w.tick;
  u32 (*ticks)[3] = (u32(*)[3])arena_alloc(arena, 12ull * (n + 1), 4, 1);
  u32* based = (u32*)arena_alloc(arena, 4ull * (n + 1), 4, 1);
  u8* needed = (u8*)arena_alloc(arena, n + 1, 1, 1);
  u8* sent = (u8*)arena_alloc(arena, n + 1, 1, 1);
  u32* cand = (u32*)arena_alloc(arena, 4ull * (n + 1), 4, 0);
  NetTileCells cells = net_tile_cells_size(s);
  u32* keys = (u32*)arena_alloc(arena, 12ull * (n + 1), 4, 0);
  u32 *sk = keys + n + 1, *sv = sk + n + 1;
  u32 cn = 0;
  // A tile's distance weight stays known while the view stays where it was taken from.
  if (!l->weight_valid || l->weight_view[0] != c->view[0] || l->weight_view[1] != c->view[2]) {
    for (u32 i = 0; i < n; ++i) l->items[i].weight_bits = 0;
    l->weight_view[0] = c->view[0], l->weight_view[1] = c->view[2];
    l->weight_valid = 1;
  }
  for (u32 i = 0; i < n; ++i) {
    NetSubscription* sub = &l->items[i];
    u32 tile = net_subscription_tile(sub);
    if (sub->state != NET_SUB_LIVE || net_tile_level(tile) != tiles->level) continue;
    // Fresh baselines in order (each taken only while the one before was).
    u32 k = 0;
    u8 sent_count = sub->send_counter;
    auto fresh = [&](u32 j) { return sub->ticks[j] != 0 && (u8)(sent_count - sub->counters[j] - 1) < 32; };
    if (fresh(0)) {
      ticks[i][0] = sub->ticks[0], k = 1;
      if (fresh(1)) {
        ticks[i][1] = sub->ticks[1], k = 2;
        if (fresh(2)) ticks[i][2] = sub->ticks[2], k = 3;
      }
    }
    based[i] = k;
    const NetTileRecord* rec = &tiles->records[tile & ((1u << NET_TILE_NUMBER_BITS) - 1)];
    bool need = rec->leaf_count != 0 && !rec->crowded &&
                (k < 2 || net_tick_diff(rec->newest_change, ticks[i][1]) > 0 ||
                 net_tick_diff(rec->newest_entry, ticks[i][1]) > 0);
    needed[i] = need ? 1 : 0;
    if (!need) continue;
    f32 f;
    if (sub->weight_bits) {
      u32 bits = sub->weight_bits - 1;
      memcpy(&f, &bits, 4);
    } else {
      f32 cx, cz;
      net_tile_centre_current(s, cells, tile, &cx, &cz);
      f32 dx = cx - c->view[0], dz = cz - c->view[2];
      f = net_server_distance_weight(s, sqrtf(dx * dx + dz * dz));
      u32 bits;
      memcpy(&bits, &f, 4);
      sub->weight_bits = bits + 1;
    }
    f32 v = f * rec->max_weight * (sub->send_counter == 0 ? 512.0f : 256.0f);
    u32 inc = v >= 65535.0f ? 65535u : (v > 0.0f ? (u32)v : 0u);
    u32 p = sub->priority + (inc ? inc : 1u);
    sub->priority = (u16)(p > 0xFFFFu ? 0xFFFFu : p);
    if (sub->priority < 256) continue;
    if (rec->min_interval > 1 && sub->last_sent != 0 && net_tick_diff(T, sub->last_sent) < (i32)rec->min_interval) continue;
    keys[cn] = 0xFFFFu - sub->priority;
    cand[cn] = i;
    cn++;
  }
  if (cn > 24) {
    RadixSortResult r = radix_sort_auto_u32(keys, cand, sk, sv, cn, nullptr);
    if (r.values != cand) memcpy(cand, r.values, 4ull * cn);
  } else {
    // A few candidates (the usual case) are sorted in place by insertion, stably as the radix sort.
    for (u32 i = 1; i < cn; ++i) {
      u32 k = keys[i], v = cand[i], j = i;
      for (; j > 0 && keys[j - 1] > k; --j) keys[j] = keys[j - 1], cand[j] = cand[j - 1];
      keys[j] = k, cand[j] = v;
    }
  }
  // The connection's held positioned ghosts as an id mask.
  u64 held_mask = 0;
  for (u32 i = 0; i < c->ghost_count; ++i) {
    if (net_entry_state(c->ghost_states[i]) == NET_ENTRY_GONE) continue;
    const NetGhostSlot* gs = &s->slots[c->ghosts[i]];
    if (!gs->tile_exempt && s->types[gs->type].type.positioned) held_mask |= 1ull << (c->ghosts[i] % 64);
  }
  u64 own_bit = 1ull << ((w.row + 1) % 64);
  u32 fields = 1;
  for (u32 t = 0; t < s->type_count; ++t) fields = s->types[t].F > fields ? s->types[t].F : fields;
  NetGhostScratch scratch = {(u32*)arena_alloc(arena, 4ull * fields, 4, 0), (u32*)arena_alloc(arena, 4ull * fields, 4, 0)};
  NetChosenPage* chosen = (NetChosenPage*)arena_alloc(arena, sizeof(NetChosenPage) * (cn + 1), 8, 0);
  u32 chosen_count = 0, failures = 0, entries = individual, taken_bits = 0;
  u32 written_bits = bit_writer_bits_written(bw);  // the pages are written after the choice
  u64 encode_ns = 0;
  for (u32 q = 0; q < cn; ++q) {
    if (failures >= NET_SNAPSHOT_MAX_FAILURES || entries >= NET_SNAPSHOT_MAX_UPDATES) {
      w.more = true;
      break;
    }
    u32 i = cand[q];
    NetSubscription* sub = &l->items[i];
    l->pages_considered++;
    if (based[i] == 0) l->pages_unbased++;
    else l->first_age_sum += (u32)net_tick_diff(T, ticks[i][0]);
    const NetPage* page = net_page_encode(s, c, sub->key, ticks[i], T, arena, &scratch, &encode_ns);
    if (!page) {
      failures++;
      continue;
    }
    // Entries the connection owns are left out; those it holds make the page incomplete.
    u32 words = (page->entry_count + 63) / 64;
    u64* mask = nullptr;
    bool complete = true;
    const NetPageEntry* en = net_page_entries(page);
    if ((page->id_mask & held_mask) || (page->owner_mask & own_bit)) {
      mask = (u64*)arena_alloc(arena, 8ull * (words + 1), 8, 1);
      for (u32 e = 0; e < page->entry_count; ++e) {
        u32 g = en[e].ghost;
        if (s->slots[g].owner == w.row + 1) continue;
        u32 at = net_server_find_entry(c, g);
        if (at != NET_RELEVANT_END && net_entry_state(c->ghost_states[at]) != NET_ENTRY_GONE) {
          complete = false;
          continue;
        }
        mask[e / 64] |= 1ull << (e % 64);
      }
    }
    // Unmasked, the page's size at its own ticks is known from its build.
    u32 size = (mask || page->full_tick != T ? net_page_masked_bits(s, page, mask, ticks[i], T) : page->full_bits) +
               page->alternate_reserve;
    i64 left = (i64)w.budget_bits - (i64)written_bits - (i64)taken_bits;
    u32 room = left > 0 ? (u32)left : 0u;
    u32 kept_entries = 0;
    if (size > room) {
      if (page->bit_length <= w.budget_bits / 2 || page->entry_count == 0) {
        failures++;
        continue;
      }
      // A large page goes in stretches, from where the last stretch stopped.
      u64* part = (u64*)arena_alloc(arena, 8ull * (words + 1), 8, 1);
      u32 limit = room > 640 ? room - 640 : 0, cost = 0, start = sub->cursor % page->entry_count, e = start;
      u32 stop = start;
      for (u32 step = 0; step < page->entry_count; ++step, e = (e + 1) % page->entry_count) {
        stop = (e + 1) % page->entry_count;
        if (mask && !((mask[e / 64] >> (e % 64)) & 1u)) continue;
        u32 c_e = en[e].end - en[e].start + 38;
        if (cost + c_e > limit) {
          stop = e;
          break;
        }
        cost += c_e;
        part[e / 64] |= 1ull << (e % 64);
        kept_entries++;
      }
      if (kept_entries == 0) {
        failures++;
        continue;
      }
      sub->cursor = stop;
      mask = part;
      complete = false;
      w.more = true;
      size = net_page_masked_bits(s, page, mask, ticks[i], T) + page->alternate_reserve;
    } else {
      if (!mask) kept_entries = page->entry_count;
      else
        for (u32 e = 0; e < page->entry_count; ++e) kept_entries += (u32)((mask[e / 64] >> (e % 64)) & 1u);
    }
    taken_bits += size;
    entries += kept_entries;
    NetChosenPage* cp = &chosen[chosen_count++];
    cp->page = page;
    cp->mask = mask;
    memcpy(cp->ticks, ticks[i], 12);
    u8 before = sub->send_counter++;
    u32 keep = 0;
    for (u32 k = 0; k < 3; ++k) {
      if (sub->ticks[k] == 0 || (u8)(before - sub->counters[k]) > NET_BASELINE_STALE) continue;
      sub->ticks[keep] = sub->ticks[k];
      sub->counters[keep] = sub->counters[k];
      keep++;
    }
    for (u32 k = keep; k < 3; ++k) sub->ticks[k] = 0, sub->counters[k] = 0;
    sub->priority = 0;
    sub->last_sent = T;
    sent[i] = 1;
    flags[i] = ((u32)before + 512u) << 20 | (sub->serial & 0xFFFFFu);
    if (complete && removals_taken[i]) flags[i] |= 1u << 30;
  }
  u64 t1 = os_time_ns();
  stats[NET_TIME_PAGE_ENCODING] += encode_ns;
  stats[NET_TIME_PAGE_SELECTION] += t1 - t0 > encode_ns ? t1 - t0 - encode_ns : 0;
  HoldsUser user = {s, c};
  u32 written = net_server_write_pages(s, c, bw, chosen, chosen_count, T, arena, holds_previous, &user);
  *t_end = os_time_ns();
  stats[NET_TIME_PAGE_WRITING] += *t_end - t1;
  // Flags of the subscriptions whose removals went (none to add when every page was quiet: each
  // is live at the current level with nothing removed since its removal tick).
  for (u32 i = 0; i < n && !quiet; ++i) {
    const NetSubscription* sub = &l->items[i];
    if (!removals_taken[i]) continue;
    u32 serial = sub->serial & 0xFFFFFu;
    if (sub->state == NET_SUB_LEAVING) {
      flags[i] = serial | 1u << 31;
    } else if (sub->state == NET_SUB_SUPERSEDED) {
      flags[i] = serial | 1u << 28;
    } else if (sub->state == NET_SUB_LIVE) {
      u32 tile = net_subscription_tile(sub);
      if (net_tile_level(tile) != tiles->level) continue;
      const NetTileRecord* rec = &tiles->records[tile & ((1u << NET_TILE_NUMBER_BITS) - 1)];
      if (net_tick_diff(rec->chain_tick, sub->removal_tick) <= 0) continue;
      flags[i] |= serial | 1u << 28;
      if (!sent[i] && !needed[i] && !sub->crowded) flags[i] |= 1u << 30 | (u32)(u8)(sub->send_counter - 1) << 20;
    }
  }
  return written;
}

// ---------------------------------------------------------------------------------------------
// The writer

// On several lanes the record asked for may be one that another lane is writing at the same
// time: what is read of it only gives addresses to prefetch (a stale or torn value costs a wasted
// prefetch, and a prefetch never faults), so the thread checker leaves these reads alone.
__attribute__((no_sanitize("thread"))) void netcode_server_prefetch_snapshot(const NetcodeServer* s, u32 row,
                                                                               u32 stage) {
  if (row >= s->max_connections) return;
  const NetServerConnection* c = &s->connections[row];
  if (stage == 0) {
    // The record's head and tail, not the ring of sent snapshots between.
    const u8* r = (const u8*)c;
    constexpr u64 head = offsetof(NetServerConnection, snapshots), tail = offsetof(NetServerConnection, snapshot_write);
    for (u64 at = 0; at < head; at += 64) __builtin_prefetch(r + at);
    __builtin_prefetch(r + head - 1);
    for (u64 at = tail; at < sizeof(NetServerConnection); at += 64) __builtin_prefetch(r + at);
    __builtin_prefetch(r + sizeof(NetServerConnection) - 1);
  } else if (stage == 1) {
    // What the record points at: the subscription list, the item log's newest words and the
    // oldest and newest snapshot records.
    if (const u8* l = (const u8*)c->subscriptions)
      for (u64 at = 0; at < sizeof(NetSubscriptionList); at += 64) __builtin_prefetch(l + at);
    if (c->item_log_capacity) {
      u32 mask = c->item_log_capacity - 1;
      for (u32 back = 0; back < 64 && back < c->item_log_capacity; back += 16)
        __builtin_prefetch(&c->item_log[(c->item_log_written - 1 - back) & mask]);
    }
    __builtin_prefetch(&c->snapshots[c->snapshot_oldest % NET_SERVER_SNAPSHOTS]);
    __builtin_prefetch(&c->snapshots[c->snapshot_write % NET_SERVER_SNAPSHOTS]);
  } else if (const NetSubscriptionList* l = c->subscriptions) {
    // The subscriptions themselves.
    const u8* items = (const u8*)l->items;
    u64 bytes = (u64)l->count * sizeof(NetSubscription);
    for (u64 at = 0; at < bytes; at += 64) __builtin_prefetch(items + at);
  }
}

u32 netcode_server_write_snapshot(NetcodeServer* s, u32 row, u8* out, u32 length) {
  if (row >= s->max_connections) return 0;
  NetServerConnection* c = &s->connections[row];
  bool caught_up_before = c->caught_up != 0;
  c->caught_up = 0;
  u32 tick = s->gather_tick;
  if (!c->in_use || !c->admitted || tick == 0 || !netcode_server_history_find(s, tick) ||
      length < NET_SNAPSHOT_MIN_BUFFER)
    return 0;
  // The steps' times go to the calling lane's counters; each step's end is the next one's start.
  ThreadContext* ctx = tctx_get();
  u64* stats = &s->stats[(u64)(ctx ? ctx->lane : 0) * NET_SERVER_STATS];
  u64 t0 = os_time_ns();
  // A connection's records were last touched a tick ago: their lines are asked for together, ahead
  // of the steps that walk them one after another (the item log's newest words, the subscriptions).
  if (c->item_log_capacity) {
    u32 mask = c->item_log_capacity - 1;
    for (u32 back = 0; back < 64 && back < c->item_log_capacity; back += 16)
      __builtin_prefetch(&c->item_log[(c->item_log_written - 1 - back) & mask]);
  }
  // So are the lines the record step counts into and the snapshot record it fills, and the
  // message's first lines (written by the header and, most often, all of a page-fed snapshot).
  __builtin_prefetch(&c->updates_sent, 1);
  __builtin_prefetch(&c->snapshots[c->snapshot_write % NET_SERVER_SNAPSHOTS], 1);
  for (u32 at = 0; at < length && at < 256; at += 64) __builtin_prefetch(out + at, 1);
  if (c->subscriptions) {
    const u8* items = (const u8*)c->subscriptions->items;
    u64 bytes = (u64)c->subscriptions->count * sizeof(NetSubscription);
    for (u64 at = 0; at < bytes; at += 64) __builtin_prefetch(items + at, 1);
  }
  net_server_resolve_snapshots(s, row);
  NetSnapshotRecord* reuse = &c->snapshots[c->snapshot_write];
  if (c->snapshot_count == NET_SERVER_SNAPSHOTS && reuse->tick != 0 && !reuse->resolved)
    net_server_apply_outcome(s, row, reuse, false);
  u64 t1 = os_time_ns();
  stats[NET_TIME_ACKNOWLEDGEMENT] += t1 - t0;
  if (c->resync) return netcode_server_write_resync(c, tick, out, length);

  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  TickEntries* entries = (TickEntries*)arena_alloc(arena, sizeof(TickEntries), 8, 0);
  memset(entries->ticks, 0, sizeof entries->ticks);
  Writer w = {s, c, row, tick, length * 8, false, s->codebook.global_slots, entries, caught_up_before};
  u32* inc_live = (u32*)arena_alloc(arena, 4ull * s->type_count, 4, 0);
  u32* inc_new = (u32*)arena_alloc(arena, 4ull * s->type_count, 4, 0);
  net_server_priority_increments(s, inc_live, inc_new);
  // Pages: a connection with a position, or one still holding subscriptions, plans them first.
  bool radius = net_server_radius_relevance(s, c);
  bool pages = s->tile_state && (radius || (c->subscriptions && c->subscriptions->count));
  if (c->subscriptions) c->subscriptions->positioned = 0;
  if (pages) {
    net_server_plan_subscriptions(s, row, tick, radius, arena);
    pages = c->subscriptions != nullptr;
    if (pages) c->subscriptions->positioned = radius ? 1 : 0;
  }
  u64 tp = os_time_ns();
  stats[NET_TIME_PLANNING] += tp - t1;
  NetMergeResult m;
  net_server_merge(s, row, tick, inc_live, inc_new, arena, &m);
  u64 t2 = os_time_ns();
  stats[NET_TIME_MERGE] += t2 - tp;

  u32 held = log_held(c);
  u32 room = c->item_log_capacity > held + 1 ? c->item_log_capacity - 1 - held : 0;
  u32* destroys = (u32*)arena_alloc(arena, 4ull * m.destroy_count + 4, 4, 0);
  u32 destroy_count = cut_destroys(w, m.destroys, m.destroy_count, room, arena, destroys);
  // Page removals share the destroys' third of the bits; a list that cannot be built resynchronises.
  NetSubscriptionList* subs = pages ? c->subscriptions : nullptr;
  u32 sub_count = subs ? subs->count : 0;
  u8* removals_taken = (u8*)arena_alloc(arena, sub_count + 1, 1, 1);
  u32* sub_flags = (u32*)arena_alloc(arena, 4ull * (sub_count + 1), 4, 1);
  NetRemoval* removals = nullptr;
  u32 removal_count = 0;
  bool quiet = false;  // no page has removals to send
  if (subs) {
    u32 destroy_bits = 0;
    for (u32 k = 0; k < destroy_count; ++k) destroy_bits += net_v1_bits(destroys[k]);
    if (!take_removals(w, destroy_bits, removals_taken, arena, &removals, &removal_count, &quiet)) {
      c->resync = 1;
      temp_scope_end(&scope);
      return netcode_server_write_resync(c, tick, out, length);
    }
  }
  room -= destroy_count;
  bool page_room = subs != nullptr;
  if (subs && room < 2 * sub_count) {
    net_server_request_growth(s, row, 0, 2 * c->item_log_capacity, 0);
    w.more = true;
    page_room = false;
  } else if (subs) {
    room -= 2 * sub_count;
  }

  BitWriter bw;
  bit_writer_init(&bw, out, length);
  write_header(w, &bw, destroys, destroy_count, removals, removal_count);
  u32 count_at = bit_writer_bits_written(&bw);
  bit_writer_write(&bw, 0, NET_SNAPSHOT_COUNT_BITS);

  Update* updates = (Update*)arena_alloc(arena, sizeof(Update) * (m.candidate_count + 1), alignof(Update), 0);
  const u64* taken = nullptr;
  u32 accepted = select_updates(w, &m, room, bit_writer_bits_written(&bw), arena, updates, &taken);
  u32* order = nullptr;
  u32 written = write_runs(w, &bw, updates, accepted, taken, &order, &m, arena);
  u64 t3 = os_time_ns();
  stats[NET_TIME_INDIVIDUAL] += t3 - t2;
  u32 page_entries = 0;
  if (page_room) page_entries = write_pages(w, &bw, written, removals_taken, quiet, sub_flags, arena, t3, stats, &t3);

  u32 bytes = bit_writer_finish(&bw);
  if (bytes == 0) {
    temp_scope_end(&scope);
    return 0;
  }
  u32 total = written + page_entries;
  // The count goes into the 16 zero bits left for it at count_at (three bytes at most).
  u32 count_field = (total & ((1u << NET_SNAPSHOT_COUNT_BITS) - 1)) << (count_at % 8);
  for (u32 k = 0; k * 8 < count_at % 8 + NET_SNAPSHOT_COUNT_BITS; ++k) out[count_at / 8 + k] |= (u8)(count_field >> (8 * k));
  record(w, updates, order, written, destroys, destroy_count, subs ? sub_flags : nullptr);
  stats[NET_TIME_RECORDING] += os_time_ns() - t3;
  if (!w.more) c->caught_up = 1;
  temp_scope_end(&scope);
  return bytes;
}
