// Pages: a tile shard's ghosts encoded once per tick and baseline set as runs by baseline class,
// their masked sizes, and the page writer that merges the chosen pages into a snapshot's page runs.
#include <string.h>

#include "engine/netcode/net_bit_put.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_snapshot.h"
#include "engine/netcode/net_server_tiles.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static inline bool newer(u32 a, u32 b) { return net_tick_diff(a, b) > 0; }

// The masked size of a page whose entries lie at `en` (the page being built keeps them apart).
static u32 masked_bits(const NetcodeServer* s, const NetPage* p, const NetPageEntry* en, const u64* mask,
                       const u32 ticks[3], u32 T);


void net_page_member(NetTileLeaf* m, const NetcodeServer* s, u32 g) {
  const NetGhostSlot* gs = &s->slots[g];
  const NetTiles* t = s->tile_state;
  memset(m, 0, sizeof *m);
  m->ghost = g;
  m->owner_or_generation = newer(gs->owner_change_tick, gs->generation) ? gs->owner_change_tick : gs->generation;
  m->entered = t ? t->entered[g] : gs->generation;
  m->previous_leaf = t ? t->previous_leaf[g] : 0;
  m->previous_entered = t ? t->previous_entered[g] : 0;
  m->change_tick = gs->change_tick;
  m->generation = gs->generation;
  m->type = gs->type;
  m->slot = gs->slot;
  m->owner = gs->owner;
}

// The tile's members when its leaf list is not this tick's: every ghost in its cells that is not
// tile exempt, sorted by id.
static NetTileLeaf* scan_members(const NetcodeServer* s, u32 tile, Arena* arena, u32* out_count) {
  const SpatialGrid* g = &s->grid;
  u32 cells[4];
  net_tile_cells(g, tile, cells);
  u32 x0 = cells[0], x1 = cells[1], z0 = cells[2], z1 = cells[3];
  u32 total = 0;
  for (u32 x = x0; x < x1; ++x)
    for (u32 z = z0; z < z1; ++z) {
      i32 cell = (i32)(z + g->cells_z * x);
      total += (u32)(g->cell_starts[cell + 1] - g->cell_starts[cell]);
    }
  NetTileLeaf* list = (NetTileLeaf*)arena_alloc(arena, sizeof(NetTileLeaf) * (total + 1), 8, 0);
  u32* keys = (u32*)arena_alloc(arena, 16ull * (total + 1), 4, 0);
  u32 *values = keys + total + 1, *sk = values + total + 1, *sv = sk + total + 1;
  u32 n = 0;
  for (u32 x = x0; x < x1; ++x)
    for (u32 z = z0; z < z1; ++z) {
      i32 cell = (i32)(z + g->cells_z * x);
      for (i32 e = g->cell_starts[cell]; e < g->cell_starts[cell + 1]; ++e) {
        u32 ghost = (u32)g->entries[e].id;
        if (s->slots[ghost].tile_exempt) continue;
        keys[n] = ghost;
        values[n] = n;
        n++;
      }
    }
  RadixSortResult r = radix_sort_auto_u32(keys, values, sk, sv, n, nullptr);
  NetTileLeaf* sorted = (NetTileLeaf*)arena_alloc(arena, sizeof(NetTileLeaf) * (n + 1), 8, 0);
  for (u32 i = 0; i < n; ++i) net_page_member(&sorted[i], s, ((const u32*)r.keys)[i]);
  (void)list;
  *out_count = n;
  return sorted;
}

// Baselines usable for a member from `from` on, up to `to`: ticks set, not older than its baseline
// start or the given entry tick, and held by the history.
static u32 usable(NetcodeServer* s, const NetTileLeaf* m, const u32 ticks[3], u32 from, u32 entered,
                  const u32* states[3], u32 to = 3) {
  u32 n = from;
  for (; n < to; ++n) {
    u32 t = ticks[n];
    if (t == 0 || newer(m->owner_or_generation, t) || newer(entered, t)) break;
    const u32* w = netcode_server_ghost_words_at(s, m->ghost, t);
    if (!w) break;
    states[n] = w;
  }
  return n;
}

// One page update (creation header with owner bit 0 when there is no baseline) into `out`; its bits.
static u32 encode_page_update(NetcodeServer* s, const NetTileLeaf* m, const u32 ticks[3], const u32* states[3],
                              u32 count, u32 T, u8* out, u32 capacity, NetGhostScratch* scratch) {
  const NetGhostCodec* codec = &s->types[m->type];
  const u32* current = netcode_server_ghost_words_at(s, m->ghost, T);
  if (!current) return 0;
  NetUpdateHeader header = {};
  if (count == 0) {
    i32 age = net_tick_diff(T, m->generation);
    header = {m->type, age > 0 ? (u32)age : 0u, 0u};
  }
  NetGhostBaselines bl = {};
  bl.baseline = count > 0 ? states[0] : nullptr;
  bl.previous = count > 1 ? states[1] : nullptr;
  bl.oldest = count > 2 ? states[2] : nullptr;
  net_ghost_baselines_ticks(&bl, T, count > 0 ? ticks[0] : 0, count > 1 ? ticks[1] : 0, count > 2 ? ticks[2] : 0);
  return net_ghost_write_update(s->codebook.global_slots, codec, net_ghost_mask_set(codec, false),
                                count == 0 ? &header : nullptr, current, &bl, out, capacity, scratch);
}

static void copy_bits_from(BitWriter* w, const u8* from, u32 start, u32 n) {
  BitReader r;
  bit_reader_init(&r, from + start / 8, (start % 8 + n + 7) / 8);
  bit_reader_skip(&r, start % 8);
  while (n >= 56) {
    bit_writer_write_u64(w, bit_reader_read_u64(&r, 56), 56);
    n -= 56;
  }
  if (n) bit_writer_write_u64(w, bit_reader_read_u64(&r, n), n);
}

static inline void remember_page(NetPageRecent* r, u32 G, u32 key, const u32 ticks[3], u64 offset) {
  r->tag = (u64)G + 1;
  r->key = key;
  for (u32 k = 0; k < 3; ++k) r->ticks[k] = ticks[k];
  r->offset = offset;
}

struct Pending {
  u32 member, cls, bits, offset;          // primary: its class and bits in the scratch
  u32 alt_count, alt_bits, alt_offset;    // alternate (alt_count 0 = none)
};

const NetPage* net_page_encode(NetcodeServer* s, NetServerConnection* c, u32 key, const u32 ticks[3], u32 T,
                               Arena* arena, NetGhostScratch* codec_scratch, u64* build_ns) {
  NetTiles* tiles = s->tile_state;
  NetPageCache* cache = s->page_cache;
  if (!tiles) return nullptr;
  u32 G = s->gather_counter;
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->lane : 0;
  // The lane's recent pages first: a page of this generation found or built on the lane before.
  NetPageRecent* recent = nullptr;
  if (cache && lane < NET_SERVER_MAX_LANES && cache->lanes[lane].memo) {
    u32 h = (key ^ ticks[0] * 0x9E3779B1u ^ ticks[1] * 0x85EBCA6Bu ^ ticks[2] * 0xC2B2AE35u) * 0x27D4EB2Fu;
    recent = &cache->lanes[lane].memo->recent[h >> (32 - 6)];
    static_assert(NET_PAGE_RECENT == 64, "six bits pick a recent page");
    if (recent->tag == (u64)G + 1 && recent->key == key && recent->ticks[0] == ticks[0] &&
        recent->ticks[1] == ticks[1] && recent->ticks[2] == ticks[2]) {
      const NetPage* p = (const NetPage*)(cache->store + recent->offset);
      c->reused += p->entry_count;
      return p;
    }
  }
  NetPageClaim claim = net_page_lookup(cache, G, key, ticks);
  if (claim.page) {
    const NetPage* p = (const NetPage*)claim.page;
    c->reused += p->entry_count;
    if (recent) remember_page(recent, G, key, ticks, (u64)(claim.page - cache->store));
    return p;
  }
  u64 b0 = build_ns ? os_time_ns() : 0;
  if (cache) cache->lanes[lane].built++;

  u32 tile = key >> 8, sub = (key >> 4) & 15u, shard = key & 15u;
  const NetTileLeaf* members;
  u32 member_count;
  if (T == tiles->last_tick && net_tile_level(tile) == tiles->level) {
    u32 number = tile & ((1u << NET_TILE_NUMBER_BITS) - 1);
    members = number < tiles->tile_count ? tiles->leaves[number] : nullptr;
    member_count = members ? tiles->leaf_counts[number] : 0;
  } else {
    members = scan_members(s, tile, arena, &member_count);
  }

  // Encode every member that goes in, with its alternate. Every update fits `bound`: one code per
  // mask word and per state word, none longer than 44 bits (v1 codes reach 38, cooked ones 12 + 32
  // extra bits, raw words 33), and a creation header within the 16 spare bytes; types whose bound
  // passes the item limit are tile exempt and never members.
  u32 bound = 16;
  for (u32 t = 0; t < s->type_count; ++t) {
    u32 b = net_block_worst_item(s->types[t].F, s->types[t].W);
    if (b > bound) bound = b;
  }
  bound = (bound + 7) & ~7u;
  Pending* pending = (Pending*)arena_alloc(arena, sizeof(Pending) * (member_count + 1), 8, 0);
  u8* scratch = (u8*)arena_alloc(arena, 2ull * bound * (member_count + 1) + 8, 8, 0);
  u32 used = 0, n = 0;
  for (u32 i = 0; i < member_count; ++i) {
    const NetTileLeaf* m = &members[i];
    if (net_page_shard(m->ghost, sub) != shard) continue;
    const u32* states[3] = {nullptr, nullptr, nullptr};
    // Most members are unchanged since the second baseline: that needs only the first two, so the
    // third is looked up only for members that go in.
    u32 ar = usable(s, m, ticks, 0, m->entered, states, 2);
    if (ar == 2 && !newer(m->change_tick, ticks[1])) continue;  // unchanged since the second baseline
    if (ar == 2) ar = usable(s, m, ticks, 2, m->entered, states);
    Pending* p = &pending[n];
    p->member = i;
    p->cls = ar;
    p->offset = used;
    p->bits = encode_page_update(s, m, ticks, states, ar, T, scratch + used, bound, codec_scratch);
    if (p->bits == 0) continue;  // no state at the message tick
    used += bound;
    p->alt_count = 0;
    if (m->previous_leaf) {
      u32 aq = usable(s, m, ticks, ar, m->previous_entered, states);
      if (aq > ar) {
        p->alt_count = aq;
        p->alt_offset = used;
        p->alt_bits = encode_page_update(s, m, ticks, states, aq, T, scratch + used, bound, codec_scratch);
        if (p->alt_bits == 0) p->alt_count = 0;
        else used += bound;
      }
    }
    n++;
  }

  // Runs by class (3 baselines down to 0), then the alternates.
  u32 alternates = 0;
  for (u32 i = 0; i < n; ++i) alternates += pending[i].alt_count ? 1 : 0;
  const NetCodebookClass* const* classes = s->codebook.global_slots;
  u32 stream_cap = used + 16 * (n + alternates) + 64;
  u8* stream = (u8*)arena_alloc(arena, stream_cap + 8, 8, 1);
  NetPageEntry* entries = (NetPageEntry*)arena_alloc(arena, sizeof(NetPageEntry) * (n + 1), 4, 0);
  NetPageAlternate* alts = (NetPageAlternate*)arena_alloc(arena, sizeof(NetPageAlternate) * (alternates + 1), 4, 0);
  u32* entry_of = (u32*)arena_alloc(arena, 4ull * (n + 1), 4, 0);
  BitWriter bw;
  bit_writer_init(&bw, stream, stream_cap);
  NetPage head = {};
  head.key = key;
  u32 e = 0;
  for (i32 cls = 3; cls >= 0; --cls) {
    u32 count = 0;
    for (u32 i = 0; i < n; ++i) count += pending[i].cls == (u32)cls ? 1 : 0;
    head.class_counts[3 - cls] = count;
    if (!count) continue;
    bit_writer_write(&bw, 1, 1);  // a page run
    for (u32 k = 0; k < 3; ++k)
      net_code_write(&bw, classes[NET_CLASS_BASELINE_AGE + k], k < (u32)cls ? (u32)net_tick_diff(T, ticks[k]) : 0u);
    net_code_write(&bw, classes[NET_CLASS_RUN_COUNT], count);
    u32 previous = 0;
    for (u32 i = 0; i < n; ++i) {
      const Pending* p = &pending[i];
      if (p->cls != (u32)cls) continue;
      const NetTileLeaf* m = &members[p->member];
      net_code_write(&bw, classes[NET_CLASS_GHOST_STEP], m->ghost - previous - 1);
      previous = m->ghost;
      NetPageEntry* en = &entries[e];
      en->ghost = m->ghost;
      en->start = bit_writer_bits_written(&bw);
      net_code_write(&bw, classes[NET_CLASS_ITEM_BITS], p->bits);
      copy_bits_from(&bw, scratch + p->offset, 0, p->bits);
      en->end = bit_writer_bits_written(&bw);
      head.id_mask |= 1ull << (m->ghost % 64);
      if (m->owner) head.owner_mask |= 1ull << (m->owner % 64);
      entry_of[i] = e++;
    }
  }
  head.bit_length = bit_writer_bits_written(&bw);
  u32 a = 0;
  for (u32 i = 0; i < n; ++i) {
    const Pending* p = &pending[i];
    if (!p->alt_count) continue;
    NetPageAlternate* al = &alts[a++];
    al->entry = entry_of[i];
    al->baselines = p->alt_count;
    al->start = bit_writer_bits_written(&bw);
    net_code_write(&bw, classes[NET_CLASS_ITEM_BITS], p->alt_bits);
    copy_bits_from(&bw, scratch + p->offset + (p->alt_offset - p->offset), 0, p->alt_bits);
    al->end = bit_writer_bits_written(&bw);
    head.alternate_reserve += p->alt_bits + 32;
  }
  u32 stream_bytes = bit_writer_finish(&bw);
  QX_ASSERT(stream_bytes != 0 || bit_writer_bits_written(&bw) == 0);
  head.entry_count = e;
  head.alternate_count = a;
  head.stream_bytes = stream_bytes;
  head.full_bits = masked_bits(s, &head, entries, nullptr, ticks, T);
  head.full_tick = T;

  u64 at = sizeof(NetPage) + sizeof(NetPageEntry) * e + sizeof(NetPageAlternate) * a;
  at = (at + 7) & ~7ull;
  u64 size = at + ((stream_bytes + 7) & ~7u) + 8;
  u8* place = nullptr;
  if (claim.slot != 0xFFFFFFFFu) place = net_page_place(cache, lane, G, claim.slot, size);
  bool shared = place != nullptr;
  if (!place) place = (u8*)arena_alloc(arena, size, 8, 0);
  memset(place + at, 0, size - at);
  memcpy(place, &head, sizeof head);
  memcpy(place + sizeof(NetPage), entries, sizeof(NetPageEntry) * e);
  memcpy(place + sizeof(NetPage) + sizeof(NetPageEntry) * e, alts, sizeof(NetPageAlternate) * a);
  memcpy(place + at, stream, stream_bytes);
  if (shared) {
    net_page_publish(cache, G, claim.slot, key, ticks, place);
    c->stored += e;
    if (recent) remember_page(recent, G, key, ticks, (u64)(place - cache->store));
  } else {
    c->uncached += e;
  }
  if (build_ns) *build_ns += os_time_ns() - b0;
  return (const NetPage*)place;
}

static inline bool kept(const u64* mask, u32 i) { return !mask || ((mask[i / 64] >> (i % 64)) & 1u); }

u32 net_page_masked_bits(const NetcodeServer* s, const NetPage* p, const u64* mask, const u32 ticks[3], u32 T) {
  return masked_bits(s, p, net_page_entries(p), mask, ticks, T);
}

static u32 masked_bits(const NetcodeServer* s, const NetPage* p, const NetPageEntry* en, const u64* mask,
                       const u32 ticks[3], u32 T) {
  u32 bits = 0, first = 0;
  for (u32 ci = 0; ci < 4; ++ci) {
    u32 cls = 3 - ci, end = first + p->class_counts[ci], count = 0, previous = 0, body = 0;
    for (u32 i = first; i < end; ++i) {
      if (!kept(mask, i)) continue;
      count++;
      body += net_snapshot_code_bits(s, NET_CLASS_GHOST_STEP, en[i].ghost - previous - 1) + (en[i].end - en[i].start);
      previous = en[i].ghost;
    }
    if (count) {
      bits += 1 + body + net_snapshot_code_bits(s, NET_CLASS_RUN_COUNT, count);
      for (u32 k = 0; k < 3; ++k)
        bits += net_snapshot_code_bits(s, NET_CLASS_BASELINE_AGE + k, k < cls ? (u32)net_tick_diff(T, ticks[k]) : 0u);
    }
    first = end;
  }
  return bits;
}

struct Taken {
  u32 ghost;
  const u8* stream;
  u32 start, end;
};

// n (1..56) bits of a page stream from bit `at` on, low bit first; a page keeps at least 8 spare
// bytes after its stream, so the eight bytes read never pass the page.
static inline u64 stream_bits(const u8* stream, u32 at, u32 n) {
  u64 v;
  memcpy(&v, stream + at / 8, 8);
  return (v >> (at % 8)) & (~0ull >> (64 - n));
}

static inline void copy_stream_bits(BitWriter* w, const u8* stream, u32 start, u32 n) {
  while (n >= 56) {
    net_put_bits(w, stream_bits(stream, start, 56), 56);
    start += 56;
    n -= 56;
  }
  if (n) net_put_bits(w, stream_bits(stream, start, n), n);
}

// Stable sort of `values` by `keys` (both reordered): insertion for a few, radix beyond. Returns
// the sorted values.
static const u32* sort_by_key(u32* keys, u32* values, u32* sk, u32* sv, u32 n) {
  if (n > 24) return radix_sort_auto_u32(keys, values, sk, sv, n, nullptr).values;
  for (u32 i = 1; i < n; ++i) {
    u32 k = keys[i], v = values[i], j = i;
    for (; j > 0 && keys[j - 1] > k; --j) keys[j] = keys[j - 1], values[j] = values[j - 1];
    keys[j] = k, values[j] = v;
  }
  return values;
}

// The calling lane's record of its last page runs, unless there are no shared pages or a codebook
// counts the run codes (a copy would not count them).
static NetPageRuns* lane_runs(const NetcodeServer* s) {
  const NetPageCache* cache = s->page_cache;
  if (!cache || !cache->store) return nullptr;
  ThreadContext* ctx = tctx_get();
  u32 lane = ctx ? ctx->lane : 0;
  if (lane >= NET_SERVER_MAX_LANES || !cache->lanes[lane].memo) return nullptr;
  const NetCodebookClass* const* classes = s->codebook.global_slots;
  const u32 counted[] = {NET_CLASS_GHOST_STEP, NET_CLASS_BASELINE_AGE, NET_CLASS_BASELINE_AGE + 1,
                         NET_CLASS_BASELINE_AGE + 2, NET_CLASS_RUN_COUNT};
  for (u32 k : counted)
    if (classes[k] && classes[k]->counters) return nullptr;
  return &cache->lanes[lane].memo->runs;
}

// The calling lane's record of its last page runs when these pages may be kept in it: every page
// shared (in the store) and whole, at most NET_PAGE_RUNS_PAGES of them with at most
// NET_PAGE_RUNS_ALTERNATES alternates together, and no code of the runs counted for a codebook;
// else null.
static NetPageRuns* runs_memo(const NetcodeServer* s, const NetChosenPage* pages, u32 count, u32 alternates) {
  const NetPageCache* cache = s->page_cache;
  if (count > NET_PAGE_RUNS_PAGES || alternates > NET_PAGE_RUNS_ALTERNATES) return nullptr;
  NetPageRuns* runs = lane_runs(s);
  if (!runs) return nullptr;
  for (u32 i = 0; i < count; ++i) {
    const u8* p = (const u8*)pages[i].page;
    if (pages[i].mask || p < cache->store || p >= cache->store + cache->store_capacity) return nullptr;
  }
  return runs;
}

u32 net_server_write_pages(NetcodeServer* s, NetServerConnection* c, BitWriter* bw, const NetChosenPage* pages,
                           u32 count, u32 T, Arena* arena, NetHoldsPrevious holds, void* user) {
  if (count == 0) return 0;
  // The lane's last runs first: the same shared pages, whole, with the same ticks, and the same of
  // their alternates taken by this connection.
  if (NetPageRuns* last = lane_runs(s); last && last->tag == (u64)s->gather_counter + 1 && last->tick == T &&
                                         last->count == count) {
    bool same = true;
    for (u32 i = 0; i < count && same; ++i)
      same = last->pages[i] == pages[i].page && !pages[i].mask && memcmp(last->ticks[i], pages[i].ticks, 12) == 0;
    for (u32 i = 0, at = 0; i < count && same; ++i) {
      const NetPage* p = pages[i].page;
      const NetPageEntry* en = net_page_entries(p);
      const NetPageAlternate* al = net_page_alternates(p);
      for (u32 a = 0; a < p->alternate_count && same; ++a, ++at) {
        bool taken = holds && holds(user, en[al[a].entry].ghost, pages[i].ticks, al[a].baselines);
        same = at < last->alternates && (last->alternate_taken[at] != 0) == taken;
      }
      if (i + 1 == count) same = same && at == last->alternates;
    }
    if (same) {
      net_put_stream(bw, last->runs, last->bits);
      return last->written;
    }
  }
  // Pages sorted (stably) by the hash of their baseline ticks, grouped by equal ticks.
  u32* keys = (u32*)arena_alloc(arena, 16ull * count, 4, 0);
  u32 *values = keys + count, *sk = values + count, *sv = sk + count;
  u32 total_entries = 0, total_alternates = 0;
  bool one_group = true;  // every page has the same ticks: one group in the pages' own order
  for (u32 i = 0; i < count; ++i) {
    values[i] = i;
    total_entries += pages[i].page->entry_count;
    total_alternates += pages[i].page->alternate_count;
    one_group = one_group && memcmp(pages[i].ticks, pages[0].ticks, 12) == 0;
  }
  // Which alternates the connection takes: each is asked about once. An entry whose alternate is
  // taken is replaced by it (or dropped when the alternate is empty).
  u8* alternate_taken = nullptr;
  u8* replaced = nullptr;
  u32* alternate_at = nullptr;  // each page's first alternate in alternate_taken
  if (total_alternates && holds) {
    alternate_taken = (u8*)arena_alloc(arena, total_alternates, 1, 1);
    replaced = (u8*)arena_alloc(arena, total_entries + 1, 1, 1);
    alternate_at = (u32*)arena_alloc(arena, 8ull * count, 4, 0);
    u32 a0 = 0, e0 = 0;
    for (u32 i = 0; i < count; ++i) {
      const NetPage* p = pages[i].page;
      const NetPageEntry* en = net_page_entries(p);
      const NetPageAlternate* al = net_page_alternates(p);
      alternate_at[2 * i] = a0, alternate_at[2 * i + 1] = e0;
      for (u32 a = 0; a < p->alternate_count; ++a) {
        u32 e = al[a].entry;
        if (!kept(pages[i].mask, e) || !holds(user, en[e].ghost, pages[i].ticks, al[a].baselines)) continue;
        alternate_taken[a0 + a] = 1;
        replaced[e0 + e] = 1;
      }
      a0 += p->alternate_count;
      e0 += p->entry_count;
    }
  }
  Taken* taken = (Taken*)arena_alloc(arena, sizeof(Taken) * (total_entries + 1), 8, 0);
  u32* ids = (u32*)arena_alloc(arena, 16ull * (total_entries + 1), 4, 0);
  u32 *idx = ids + total_entries + 1, *ik = idx + total_entries + 1, *iv = ik + total_entries + 1;
  const NetCodebookClass* const* classes = s->codebook.global_slots;
  const u32* order = values;
  auto write_all = [&](BitWriter* out) -> u32 {
    u32 written = 0;
    for (u32 g0 = 0; g0 < count;) {
      const u32* gt = pages[order[g0]].ticks;
      u32 g1 = g0 + 1;
      while (g1 < count && memcmp(pages[order[g1]].ticks, gt, 12) == 0) g1++;
      for (u32 ci = 0; ci < 4; ++ci) {
        u32 cls = 3 - ci, n = 0;
        for (u32 q = g0; q < g1; ++q) {
          u32 pi = order[q];
          const NetChosenPage* cp = &pages[pi];
          const NetPage* p = cp->page;
          if (p->class_counts[ci] == 0 && (!alternate_taken || p->alternate_count == 0)) continue;
          const NetPageEntry* en = net_page_entries(p);
          const u8* stream = net_page_stream(p);
          const u8* alt_taken = alternate_taken ? alternate_taken + alternate_at[2 * pi] : nullptr;
          const u8* repl = replaced ? replaced + alternate_at[2 * pi + 1] : nullptr;
          if (alt_taken) {
            const NetPageAlternate* al = net_page_alternates(p);
            for (u32 a = 0; a < p->alternate_count; ++a) {
              if (!alt_taken[a] || al[a].baselines != cls || al[a].end == al[a].start) continue;
              u32 i = al[a].entry;
              taken[n] = {en[i].ghost, stream, al[a].start, al[a].end};
              ids[n] = en[i].ghost;
              n++;
            }
          }
          u32 first = 0;
          for (u32 k = 0; k < ci; ++k) first += p->class_counts[k];
          for (u32 i = first; i < first + p->class_counts[ci]; ++i) {
            if (!kept(cp->mask, i) || (repl && repl[i])) continue;
            taken[n] = {en[i].ghost, stream, en[i].start, en[i].end};
            ids[n] = en[i].ghost;
            n++;
          }
        }
        if (n == 0) continue;
        for (u32 i = 0; i < n; ++i) idx[i] = i;
        const u32* by_id = sort_by_key(ids, idx, ik, iv, n);
        net_put_bits(out, 1, 1);
        for (u32 k = 0; k < 3; ++k)
          net_put_code(out, classes[NET_CLASS_BASELINE_AGE + k], k < cls ? (u32)net_tick_diff(T, gt[k]) : 0u);
        net_put_code(out, classes[NET_CLASS_RUN_COUNT], n);
        u32 previous = 0;
        const NetCodebookClass* step = classes[NET_CLASS_GHOST_STEP];
        for (u32 i = 0; i < n; ++i) {
          const Taken* t = &taken[by_id[i]];
          net_put_code(out, step, t->ghost - previous - 1);
          previous = t->ghost;
          copy_stream_bits(out, t->stream, t->start, t->end - t->start);
        }
        written += n;
      }
      g0 = g1;
    }
    return written;
  };
  // Written through the lane's record when these pages may be copied by the next connection.
  NetPageRuns* memo = runs_memo(s, pages, count, total_alternates);
  u32 G = s->gather_counter;
  if (!one_group) {
    // Pages come in runs of equal ticks (a connection's baselines move together): each run's hash
    // is taken once.
    for (u32 i = 0; i < count; ++i) {
      if (i && memcmp(pages[i].ticks, pages[i - 1].ticks, 12) == 0) {
        keys[i] = keys[i - 1];
        continue;
      }
      u8 b[12];
      for (u32 k = 0; k < 3; ++k)
        for (u32 j = 0; j < 4; ++j) b[k * 4 + j] = (u8)(pages[i].ticks[k] >> (8 * j));
      keys[i] = net_page_fnv1a(b, 12);
    }
  }
  if (!one_group) order = sort_by_key(keys, values, sk, sv, count);
  if (memo) {
    BitWriter local;
    bit_writer_init(&local, memo->runs, NET_PAGE_RUNS_BYTES);
    u32 written = write_all(&local);
    u32 bits = bit_writer_bits_written(&local);
    bit_writer_finish(&local);
    if (!local.overflow) {
      memo->tag = (u64)G + 1;
      memo->tick = T;
      memo->count = count;
      memo->bits = bits;
      memo->written = written;
      for (u32 i = 0; i < count; ++i) memo->pages[i] = pages[i].page, memcpy(memo->ticks[i], pages[i].ticks, 12);
      memo->alternates = total_alternates;
      for (u32 a = 0; a < total_alternates; ++a) memo->alternate_taken[a] = alternate_taken ? alternate_taken[a] : 0;
      net_put_stream(bw, memo->runs, bits);
      return written;
    }
    memo->tag = 0;  // too long to keep: written straight into the message
  }
  (void)c;
  return write_all(bw);
}
