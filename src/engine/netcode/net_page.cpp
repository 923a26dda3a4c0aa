// Shared encodings: per-ghost encoding slots, the page table and the page store.
#include "engine/netcode/net_page.h"

#include <string.h>

#include "engine/netcode/net_bit_put.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_server_gather.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"

static inline u64 load_status(const u64* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline bool claim_status(u64* p, u64 seen, u64 want) {
  return __atomic_compare_exchange_n(p, &seen, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
static inline void publish_status(u64* p, u64 v) { __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL); }

static void* cache_alloc(const Allocator* a, u64 size, bool zero) {
  return a->alloc(a->ctx, size ? size : 16, 16, zero ? 1 : 0);
}
static void cache_release(const Allocator* a, void* p) {
  if (p) a->free(a->ctx, p);
}

NetPageCache* net_page_cache_create(const Allocator* alloc, u32 max_ghosts, u32 slot_size, bool pages) {
  NetPageCache* c = (NetPageCache*)cache_alloc(alloc, sizeof(NetPageCache), true);
  if (!c) return nullptr;
  c->max_ghosts = max_ghosts;
  c->slot_size = slot_size ? (slot_size + 15) & ~15u : 16;
  u64 ghosts1 = (u64)max_ghosts + 1;
  c->encodings = (NetEncodeSlot*)cache_alloc(alloc, sizeof(NetEncodeSlot) * NET_ENCODE_SLOTS * ghosts1, true);
  // The data area is written before it is read; leave its pages untouched until used.
  c->encoding_data = (u8*)cache_alloc(alloc, (u64)NET_ENCODE_SLOTS * c->slot_size * ghosts1 + 8, false);
  c->lanes = (NetPageLane*)cache_alloc(alloc, sizeof(NetPageLane) * NET_SERVER_MAX_LANES, true);
  bool ok = c->encodings && c->encoding_data && c->lanes;
  if (ok && pages) {
    c->page_slot_count = NET_PAGE_SLOTS_START;
    c->page_slots = (NetPageSlot*)cache_alloc(alloc, sizeof(NetPageSlot) * c->page_slot_count, true);
    c->store_capacity = NET_PAGE_STORE_START;
    c->store = (u8*)cache_alloc(alloc, c->store_capacity, false);
    ok = c->page_slots && c->store;
    c->memos = (NetPageLaneMemo*)cache_alloc(alloc, sizeof(NetPageLaneMemo) * NET_SERVER_MAX_LANES, true);
    ok = ok && c->memos;
    for (u32 l = 0; ok && l < NET_SERVER_MAX_LANES; ++l) c->lanes[l].memo = &c->memos[l];
  }
  if (!ok) {
    net_page_cache_free(c, alloc);
    return nullptr;
  }
  return c;
}

void net_page_cache_free(NetPageCache* c, const Allocator* alloc) {
  if (!c) return;
  void* arrays[] = {c->encodings, c->encoding_data, c->lanes, c->page_slots, c->store, c->memos};
  for (void* a : arrays) cache_release(alloc, a);
  cache_release(alloc, c);
}

bool net_page_cache_tick(NetPageCache* c, const Allocator* alloc) {
  if (!c->page_slots) return true;
  bool ok = true;
  u64 used = __atomic_load_n(&c->store_cursor, __ATOMIC_RELAXED);
  if (used > c->store_capacity) {
    u64 want = used + used / 2;
    if (want > 0xFFFFFFFFull) want = 0xFFFFFFFFull;
    u8* store = (u8*)cache_alloc(alloc, want, false);
    if (store) {
      cache_release(alloc, c->store);
      c->store = store;
      c->store_capacity = want;
    } else {
      ok = false;
    }
  }
  __atomic_store_n(&c->store_cursor, 0, __ATOMIC_RELAXED);
  u64 built = 0;
  for (u32 l = 0; l < NET_SERVER_MAX_LANES; ++l) {
    built += c->lanes[l].built;
    c->lanes[l].built = 0;
    c->lanes[l].chunk_at = c->lanes[l].chunk_end = 0;
  }
  u64 count = c->page_slot_count;
  while (built > count / 4 && count < NET_PAGE_SLOTS_MAX) count *= 2;
  if (count != c->page_slot_count) {
    // Pages live one tick: the new table starts empty and every old status is gone with it.
    NetPageSlot* slots = (NetPageSlot*)cache_alloc(alloc, sizeof(NetPageSlot) * count, true);
    if (slots) {
      cache_release(alloc, c->page_slots);
      c->page_slots = slots;
      c->page_slot_count = (u32)count;
    } else {
      ok = false;
    }
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Individual updates

namespace {
// An update's bits through a word register (the last word stored pads the update with zero bits,
// as the bit writer does), with the count of bits written.
struct UpdateBits {
  NetWordBits w;
  u32 total;
};
}  // namespace

static inline void update_put(UpdateBits* p, u64 v, u32 n) {
  p->total += n;
  net_word_put(&p->w, v, n);
}

// net_code_write's bits (and its count when the class records) through the register.
__attribute__((always_inline)) static inline void update_put_code(UpdateBits* p, const NetCodebookClass* e, u32 v) {
  if (!e || !e->encoder) {
    if (e && e->counters) net_code_count(e, v);
    const NetV1Class& k = NET_V1[net_v1_class(v)];
    update_put(p, (u64)k.prefix | (u64)(v - k.base) << k.prefix_bits, k.prefix_bits + k.extra);
    return;
  }
  if (e->counters) net_code_count(e, v);
  if (v < NET_CODE_DIRECT) {
    u32 word = e->encoder[v], len = word & 0xFFu;
    update_put(p, (u64)(word >> 8) & ((1ull << len) - 1), len);  // as bit_writer_write masks it
    return;
  }
  u32 c = net_v1_class(v);
  u32 word = e->encoder[344 + c];
  u32 len = word & 0xFFu, n = len + NET_V1[c].extra;
  u64 bits = (u64)(word >> 8) | (u64)(v - NET_V1[c].base) << len;
  update_put(p, n < 64 ? bits & ((1ull << n) - 1) : bits, n);
}

// One written word: a raw word's changed bit (and its 32 bits when changed), else the zigzag of its
// difference from the prediction (the base, or the base extrapolated when `extrapolate` holds).
__attribute__((always_inline)) static inline void update_put_word(UpdateBits* p, const NetCodebookClass* slot, u8 kind,
                                                                  u32 cur, u32 base, bool extrapolate,
                                                                  const NetGhostBaselines* b, u32 k) {
  if (kind == NET_WORD_RAW) {
    if (cur != base)
      update_put(p, 1ull | (u64)cur << 1, 33);
    else
      update_put(p, 0, 1);
    return;
  }
  u32 predicted = base;
  if (extrapolate) {
    i64 bv = (i32)base, pv = (i32)b->previous[k], o = (i32)b->oldest[k];
    i64 V = bv - pv - (pv - o) * b->step_ratio / 16;
    i64 d = bv - pv;
    if ((V < 0 ? -V : V) < (d < 0 ? -d : d)) predicted = (u32)(u64)(bv + d * b->lead_ratio / 16);
  }
  update_put_code(p, slot, net_zz((i32)(predicted - cur)));
}

// The bits net_ghost_encode_delta writes for the same arguments, through the register: the same
// change and predicted masks (kept in locals) and the same fields in the same order.
static void update_put_delta(UpdateBits* p, const NetGhostCodec* c, u32 a, const u32* cur, const NetGhostBaselines* b) {
  const bool based = b->baseline != nullptr;
  const u32 W = c->W, F = c->F, pw = c->presence_word;
  const u32 P = pw ? cur[0] : c->all_components;
  u32 Q = 0, E = 0;
  if (based) Q = pw ? b->baseline[0] : c->all_components;
  const bool extrapolating = b->extrapolate && based && b->previous && b->oldest;
  if (extrapolating) {
    E = P & Q;
    if (pw) E &= b->previous[0] & b->oldest[0];
  }
  NetCodebookClass* const* slots = c->delta_slots ? c->delta_slots + (based ? 0u : W + F + 1) : nullptr;
  if (pw) update_put_code(p, slots ? slots[0] : nullptr, net_zz((i32)((based ? b->baseline[0] : 0u) - P)));
  u32 M[NET_MAX_COMPONENTS] = {}, G[NET_MAX_COMPONENTS] = {};
  const u8* component = c->word_component;
  const u16* field = c->word_field;
  const u32* base_words = based ? b->baseline : nullptr;
  const u32* mask = c->mask_sets[a];
  if (c->field_words) {
    // With at most 64 words the words are bit sets: those present, those whose base is the
    // baseline's word (the rest have base 0) and those extrapolated; without a presence word that is
    // every word, each based on the baseline when there is one and extrapolated when that is on.
    // The words that differ from their base make the change mask, the words of the mask's fields
    // (the ones written, in word order) another bit set; the words in which the previous state
    // moved from the baseline make the predicted mask.
    u64 differ, held = 0, moving = 0;
    u32 PA = 0, PQ = 0;
    if (!pw) {
      differ = net_words_differ(cur, base_words, W);  // null without a baseline: the non-zero words
    } else {
      // The component sets are usually all the same: each set's words are worked out once.
      PA = P & c->all_components;
      PQ = PA & Q;
      const u64 present = net_ghost_component_words(c, PA);
      held = !based ? 0 : PQ == PA ? present : net_ghost_component_words(c, PQ);
      moving = !extrapolating ? 0 : E == PQ ? held : net_ghost_component_words(c, E);
      differ = based ? net_words_differ(cur, base_words, W) & held : 0;
      if (present & ~held) differ |= net_words_differ(cur, nullptr, W) & present & ~held;
    }
    const u64* field_words = c->field_words;
    for (u64 d = differ; d; d &= d - 1) {
      const u32 f = field[__builtin_ctzll(d)];
      M[f / 32] |= 1u << (f % 32);
    }
    u64 written = 0;
    for (u32 i = 0; i < F; ++i) {
      M[i] &= mask[i];
      for (u32 m = M[i]; m; m &= m - 1) written |= field_words[32 * i + (u32)__builtin_ctz(m)];
    }
    if (based && b->previous) {
      u64 compared = ~0ull;
      if (pw) {
        const u32 C = b->baseline[0] & b->previous[0] & PA;
        compared = C == PQ ? held : extrapolating && C == E ? moving : net_ghost_component_words(c, C);
      }
      for (u64 d = net_words_differ(b->previous, base_words, W) & compared; d; d &= d - 1) {
        const u32 f = field[__builtin_ctzll(d)];
        G[f / 32] |= 1u << (f % 32);
      }
      for (u32 i = 0; i < F; ++i) G[i] &= mask[i];
    }
    for (u32 i = 0; i < F; ++i) update_put_code(p, slots ? slots[1 + i] : nullptr, net_zz((i32)(G[i] - M[i])));
    const u8* kind = c->word_kind;
    NetCodebookClass* const* word_slots = slots ? slots + F + 1 : nullptr;
    if (!pw) {
      for (; written; written &= written - 1) {
        const u32 k = (u32)__builtin_ctzll(written);
        update_put_word(p, word_slots ? word_slots[k] : nullptr, kind[k], cur[k], based ? base_words[k] : 0u,
                        extrapolating, b, k);
      }
      return;
    }
    for (; written; written &= written - 1) {
      const u32 k = (u32)__builtin_ctzll(written);
      update_put_word(p, word_slots ? word_slots[k] : nullptr, kind[k], cur[k], held >> k & 1u ? base_words[k] : 0u,
                      moving >> k & 1u, b, k);
    }
    return;
  }
  for (u32 k = pw; k < W; ++k) {
    const u32 j = component[k];
    if (!(P >> j & 1u)) continue;
    const u32 base = based && (Q >> j & 1u) ? base_words[k] : 0u;
    if (base != cur[k]) M[field[k] / 32] |= 1u << (field[k] % 32);
  }
  for (u32 i = 0; i < F; ++i) M[i] &= mask[i];
  if (based && b->previous) {
    const u32 cm = (pw ? b->baseline[0] & b->previous[0] : c->all_components) & P;
    for (u32 k = pw; k < W; ++k)
      if ((cm >> component[k] & 1u) && b->previous[k] != b->baseline[k]) G[field[k] / 32] |= 1u << (field[k] % 32);
    for (u32 i = 0; i < F; ++i) G[i] &= mask[i];
  }
  for (u32 i = 0; i < F; ++i) update_put_code(p, slots ? slots[1 + i] : nullptr, net_zz((i32)(G[i] - M[i])));
  const u8* kind = c->word_kind;
  for (u32 k = pw; k < W; ++k) {
    const u32 f = field[k];
    if (!(M[f / 32] >> (f % 32) & 1u)) continue;
    const u32 j = component[k];
    const u32 base = based && (Q >> j & 1u) ? base_words[k] : 0u;
    update_put_word(p, slots ? slots[F + 1 + k] : nullptr, kind[k], cur[k], base, E >> j & 1u, b, k);
  }
}

// Most bits one code takes (a cooked code of NET_CODE_MAX_BITS and 32 extra bits).
static constexpr u32 UPDATE_CODE_BITS = 44;
static constexpr u32 UPDATE_LOCAL_BYTES = 1024;

u32 net_ghost_write_update(const NetCodebookClass* const* classes, const NetGhostCodec* codec, u32 mask_set,
                           const NetUpdateHeader* header, const u32* current, const NetGhostBaselines* baselines,
                           u8* out, u32 capacity, NetGhostScratch* scratch) {
  // Bits of the longest encoding: the creation header's two codes and owner bit, the presence
  // code, the F mask codes and a code (or 33 raw bits) per word. An encoding that surely fits
  // goes through the register, straight into `out` when the area holds its longest form with its
  // last stored word, else through a local area copied when it fits (the bit writer's 0 when it
  // does not); only a type too large for the local area goes through the bit writer.
  u32 worst_bytes = (UPDATE_CODE_BITS * (3 + codec->F + codec->W) + 1 + 63) / 64 * 8 + 8;
  if (worst_bytes <= UPDATE_LOCAL_BYTES) {
    u8 local[UPDATE_LOCAL_BYTES];
    u8* to = capacity >= worst_bytes ? out : local;
    UpdateBits p = {{to, 0, 0}, 0};
    if (header) {
      update_put_code(&p, classes[NET_CLASS_GHOST_TYPE], header->type);
      update_put_code(&p, classes[NET_CLASS_SPAWN_AGE], header->spawn_age);
      update_put(&p, header->owner ? 1 : 0, 1);
    }
    update_put_delta(&p, codec, mask_set, current, baselines);
    if (p.w.n) memcpy(p.w.out, &p.w.acc, 8);
    u32 bytes = (p.total + 7) / 8;
    if (bytes > capacity) return 0;
    if (to == local) memcpy(out, local, bytes);
    return p.total;
  }
  BitWriter bw;
  bit_writer_init(&bw, out, capacity);
  if (header) {
    net_code_write(&bw, classes[NET_CLASS_GHOST_TYPE], header->type);
    net_code_write(&bw, classes[NET_CLASS_SPAWN_AGE], header->spawn_age);
    bit_writer_write(&bw, header->owner ? 1 : 0, 1);
  }
  net_ghost_encode_delta(codec, mask_set, current, baselines, &bw, scratch);
  u32 bits = bit_writer_bits_written(&bw);
  return bit_writer_finish(&bw) == 0 ? 0 : bits;
}

static u32 encode_into(NetcodeServer* s, u32 row, const NetUpdateItem* item, u32 tick, u8* out, u32 capacity,
                       NetGhostScratch* scratch) {
  const NetGhostSlot* gs = &s->slots[item->ghost];
  const NetGhostCodec* codec = &s->types[gs->type];
  const u32* current = item->current ? item->current : netcode_server_ghost_words_at(s, item->ghost, tick);
  if (!current) return 0;
  bool owner = gs->owner == row + 1;
  NetUpdateHeader header = {};
  if (item->ticks[0] == 0) {
    i32 age = net_tick_diff(tick, gs->generation);
    header = {gs->type, age > 0 ? (u32)age : 0u, owner ? 1u : 0u};
  }
  NetGhostBaselines bl = {};
  bl.baseline = item->states[0];
  bl.previous = item->states[1];
  bl.oldest = item->states[2];
  net_ghost_baselines_ticks(&bl, tick, item->ticks[0], item->ticks[1], item->ticks[2]);
  return net_ghost_write_update(s->codebook.global_slots, codec, net_ghost_mask_set(codec, owner),
                                item->ticks[0] == 0 ? &header : nullptr, current, &bl, out, capacity, scratch);
}

const u8* net_ghost_encoding_ready(const NetcodeServer* s, u32 row, u32 ghost, const u32 ticks[3], u32* bits_out) {
  const NetPageCache* cache = s->page_cache;
  if (!cache) return nullptr;
  u32 bits = 0;
  const u8* at = net_ghost_encoding_match(cache, ghost, s->slots[ghost].owner == row + 1 ? 1u : 0u,
                                          (u64)s->gather_counter * 4 + NET_SLOT_READY, ticks, &bits);
  if (at && bits_out) *bits_out = bits;
  return at;
}

const u8* net_ghost_encode_cached(NetcodeServer* s, NetServerConnection* c, u32 row, const NetUpdateItem* item,
                                  u32 tick, u8* scratch, u32 scratch_size, NetGhostScratch* codec_scratch,
                                  u32* bits_out) {
  *bits_out = 0;
  NetPageCache* cache = s->page_cache;
  const NetGhostSlot* gs = &s->slots[item->ghost];
  u32 owner = gs->owner == row + 1 ? 1u : 0u;
  bool block_type = s->has_blocks && s->blocks.type_needs_block[gs->type];
  u64 G = (u64)s->gather_counter;
  NetEncodeSlot* slots = cache ? &cache->encodings[(u64)item->ghost * NET_ENCODE_SLOTS] : nullptr;
  u32 free_slot = NET_ENCODE_SLOTS;
  u64 free_seen = 0;
  if (slots && !block_type) {
    for (u32 k = 0; k < NET_ENCODE_SLOTS; ++k) {
      NetEncodeSlot* e = &slots[k];
      u64 st = load_status(&e->status);
      if (st == G * 4 + NET_SLOT_READY && e->owner == owner && e->ticks[0] == item->ticks[0] &&
          e->ticks[1] == item->ticks[1] && e->ticks[2] == item->ticks[2]) {
        c->reused++;
        *bits_out = e->bits;
        return cache->encoding_data + ((u64)item->ghost * NET_ENCODE_SLOTS + k) * cache->slot_size;
      }
      if (st < G * 4 && free_slot == NET_ENCODE_SLOTS) free_slot = k, free_seen = st;
    }
    if (free_slot < NET_ENCODE_SLOTS && !claim_status(&slots[free_slot].status, free_seen, G * 4 + NET_SLOT_BUILDING))
      free_slot = NET_ENCODE_SLOTS;
  } else {
    free_slot = NET_ENCODE_SLOTS;
  }
  if (free_slot == NET_ENCODE_SLOTS) {
    u32 n = encode_into(s, row, item, tick, scratch, scratch_size, codec_scratch);
    if (n == 0) return nullptr;
    c->uncached++;
    *bits_out = n;
    return scratch;
  }
  NetEncodeSlot* e = &slots[free_slot];
  u8* data = cache->encoding_data + ((u64)item->ghost * NET_ENCODE_SLOTS + free_slot) * cache->slot_size;
  u32 n = encode_into(s, row, item, tick, data, cache->slot_size, codec_scratch);
  if (n == 0) {
    publish_status(&e->status, G * 4 + NET_SLOT_FAILED);
    return nullptr;
  }
  // The ticks are those of the item's states, which come from the history: the writer relies on
  // a ready slot's ticks all being ones the history holds the ghost's state at.
  for (u32 k = 0; k < 3; ++k) e->ticks[k] = item->ticks[k];
  e->owner = owner;
  e->bits = n;
  publish_status(&e->status, G * 4 + NET_SLOT_READY);
  c->stored++;
  *bits_out = n;
  return data;
}

// ---------------------------------------------------------------------------------------------
// Page table and store

u32 net_page_fnv1a(const void* bytes, u32 count, u32 h) {
  const u8* p = (const u8*)bytes;
  for (u32 i = 0; i < count; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

static u32 page_hash(u32 key, const u32 ticks[3]) {
  u8 b[16];
  u32 v[4] = {key, ticks[0], ticks[1], ticks[2]};
  for (u32 i = 0; i < 4; ++i)
    for (u32 k = 0; k < 4; ++k) b[i * 4 + k] = (u8)(v[i] >> (8 * k));
  return net_page_fnv1a(b, 16);
}

NetPageClaim net_page_lookup(NetPageCache* c, u32 generation, u32 key, const u32 ticks[3]) {
  NetPageClaim r = {nullptr, 0xFFFFFFFFu, 0};
  if (!c || !c->page_slots) return r;
  u64 G = generation;
  u32 mask = c->page_slot_count - 1;
  u32 at = page_hash(key, ticks) & mask;
  for (u32 probe = 0; probe < NET_PAGE_PROBES && probe <= mask; ++probe, at = (at + 1) & mask) {
    NetPageSlot* e = &c->page_slots[at];
    r.probes++;
    u64 st = load_status(&e->status);
    if (st == G * 4 + NET_SLOT_READY) {
      if (e->key == key && e->ticks[0] == ticks[0] && e->ticks[1] == ticks[1] && e->ticks[2] == ticks[2]) {
        r.page = c->store + e->offset;
        return r;
      }
      continue;
    }
    if (st < G * 4 && claim_status(&e->status, st, G * 4 + NET_SLOT_BUILDING)) {
      r.slot = at;
      return r;
    }
  }
  return r;
}

u8* net_page_place(NetPageCache* c, u32 lane, u32 generation, u32 slot, u64 size) {
  QX_ASSERT(lane < NET_SERVER_MAX_LANES && slot < c->page_slot_count);
  size = (size + 7) & ~7ull;
  NetPageLane* l = &c->lanes[lane];
  if (l->chunk_end - l->chunk_at < size || l->chunk_end == 0) {
    u64 take = size > NET_PAGE_CHUNK ? size : NET_PAGE_CHUNK;
    u64 at = __atomic_fetch_add(&c->store_cursor, take, __ATOMIC_RELAXED);
    if (at + take > c->store_capacity) {
      // Counted in the cursor so that the next tick's store grows to hold it.
      net_page_fail(c, generation, slot);
      return nullptr;
    }
    l->chunk_at = at;
    l->chunk_end = at + take;
  }
  u8* p = c->store + l->chunk_at;
  l->chunk_at += size;
  return p;
}

void net_page_publish(NetPageCache* c, u32 generation, u32 slot, u32 key, const u32 ticks[3], const u8* page) {
  NetPageSlot* e = &c->page_slots[slot];
  QX_ASSERT(load_status(&e->status) == (u64)generation * 4 + NET_SLOT_BUILDING);
  e->key = key;
  for (u32 k = 0; k < 3; ++k) e->ticks[k] = ticks[k];
  e->offset = (u64)(page - c->store);
  publish_status(&e->status, (u64)generation * 4 + NET_SLOT_READY);
}

void net_page_fail(NetPageCache* c, u32 generation, u32 slot) {
  publish_status(&c->page_slots[slot].status, (u64)generation * 4 + NET_SLOT_FAILED);
}
