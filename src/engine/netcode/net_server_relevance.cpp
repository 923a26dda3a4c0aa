// Relevance merge, priorities, snapshot outcomes and connection resets.
#include "engine/netcode/net_server_relevance.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <type_traits>

#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_page_subscriptions.h"
#include "engine/netcode/net_server_tiles.h"
#include "engine/netcode/net_server_gather.h"
#include "engine/netcode/net_server_intake.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Helpers

static inline NetBaselineRecord* baseline_of(NetServerConnection* c, u32 at) {
  return (NetBaselineRecord*)(c->baselines + (u64)at * NET_SERVER_BASELINE_BYTES);
}
// net_tick_diff(a, b) > 0: a positive difference, except tick 0 right after the last tick (the
// skipped 0 makes that step none).
static inline bool newer(u32 a, u32 b) { return (i32)(a - b) > 0 && (a | ~b) != 0; }
static inline bool ghost_live(const NetcodeServer* s, u32 g) {
  return g >= 1 && g <= s->max_ghosts && (s->change_words[g] >> 63) != 0;
}
static inline u32 raise_lost(u32 p) { return p >= NET_PRIORITY_MAX - 255 ? NET_PRIORITY_MAX : p + NET_PRIORITY_LOST; }

// The first place in [lo, hi) of the connection's sorted list whose ghost is not below g (hi when
// none is).
static inline u32 entry_lower_bound(const NetServerConnection* c, u32 g, u32 lo, u32 hi) {
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (c->ghosts[mid] < g)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

u32 net_server_find_entry(const NetServerConnection* c, u32 g) {
  u32 lo = entry_lower_bound(c, g, 0, c->ghost_count);
  return lo < c->ghost_count && c->ghosts[lo] == g ? lo : NET_RELEVANT_END;
}

// The index of a ghost at or after `from` in the connection's sorted list (for ascending
// lookups), or NET_RELEVANT_END.
static u32 find_entry_from(const NetServerConnection* c, u32 g, u32 from) {
  u32 n = c->ghost_count, lo = from, step = 1;
  if (lo >= n || c->ghosts[lo] > g) return net_server_find_entry(c, g);
  // Lists mostly hold runs of consecutive ids: the place the id would have in such a run is looked
  // at first. The list ascends, so an id there not below g bounds the search from above.
  u32 guess = lo + (g - c->ghosts[lo]);
  bool bounded = guess > lo && guess < n && c->ghosts[guess] >= g;
  if (bounded && c->ghosts[guess] == g) return guess;
  // Else g is most often a few places on (the ids looked up come from the same list, thinned
  // out): the places are scanned four ids at a time, a step where a search would take a
  // mispredicted branch or two. The ids below g are the first ones of the four.
  const __m128i key = _mm_set1_epi32((i32)g);  // ids are below 2^23: a signed compare holds
  for (u32 k = 0; k < 8 && lo + 4 <= n; ++k, lo += 4) {
    __m128i v = _mm_loadu_si128((const __m128i*)(c->ghosts + lo));
    u32 below = (u32)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(v, key)));
    if (below != 0xFu) {
      u32 at = lo + (u32)__builtin_ctz(~below);
      return c->ghosts[at] == g ? at : NET_RELEVANT_END;
    }
  }
  if (lo >= n) return NET_RELEVANT_END;
  if (bounded && guess > lo) {
    lo = entry_lower_bound(c, g, lo, guess);
    return c->ghosts[lo] == g ? lo : NET_RELEVANT_END;
  }
  u32 hi = lo + 1;
  while (hi < n && c->ghosts[hi] < g) {
    lo = hi;
    hi += step;
    step *= 2;
  }
  if (hi > n) hi = n;
  lo = entry_lower_bound(c, g, lo, hi);
  return lo < n && c->ghosts[lo] == g ? lo : NET_RELEVANT_END;
}

void net_server_release_reference(NetcodeServer* s, u32 g) {
  if (g < 1 || g > s->max_ghosts) return;
  if (__atomic_sub_fetch(&s->slots[g].references, 1, __ATOMIC_ACQ_REL) == 0) netcode_server_release_ghost(s, g);
}

void net_server_request_growth(NetcodeServer* s, u32 row, u32 ghosts, u32 log, u32 subscriptions) {
  NetServerConnection* c = &s->connections[row];
  if (ghosts > c->want_ghosts) c->want_ghosts = ghosts;
  if (log > c->want_log) c->want_log = log;
  if (subscriptions > c->want_subscriptions) c->want_subscriptions = subscriptions;
  u32 expected = 0;
  if (__atomic_compare_exchange_n(&c->growth_queued, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    u32 at = __atomic_fetch_add(&s->growth_count, 1, __ATOMIC_ACQ_REL);
    s->growth_queue[at] = row;
  }
}

static inline void baseline_insert(NetBaselineRecord* b, u32 tick, u8 counter) {
  u32 at = 3;
  for (u32 k = 0; k < 3; ++k) {
    if (b->ticks[k] == 0 || !newer(b->ticks[k], tick)) {
      at = k;
      break;
    }
  }
  if (at == 3 || b->ticks[at] == tick) return;
  // The slots from `at` on move one place down (spelled out: a loop here became two library
  // copies of a few bytes each).
  if (at == 0) {
    b->ticks[2] = b->ticks[1], b->counters[2] = b->counters[1];
    b->ticks[1] = b->ticks[0], b->counters[1] = b->counters[0];
  } else if (at == 1) {
    b->ticks[2] = b->ticks[1], b->counters[2] = b->counters[1];
  }
  b->ticks[at] = tick;
  b->counters[at] = counter;
}

void net_baseline_insert(NetBaselineRecord* b, u32 tick, u8 counter) { baseline_insert(b, tick, counter); }

// ---------------------------------------------------------------------------------------------
// Relevant set

static inline void iter_lane_fill(NetRelevantIter* it) {
  while (it->lane < it->lane_count) {
    u32 n = it->lane_ranges[3 * it->lane + it->which];
    if (it->lane_at < n) {
      it->head_lanes = it->lanes_base[it->lane_ranges[3 * it->lane] + it->lane_at];
      return;
    }
    it->lane++;
    it->lane_at = 0;
  }
  it->head_lanes = NET_RELEVANT_END;
}

// The merge's step, inline: it takes one step per relevant ghost.
static inline __attribute__((always_inline)) u32 relevant_next(NetRelevantIter* it) {
  u32 a = it->list_at < it->list_count ? it->list[it->list_at] : NET_RELEVANT_END;
  iter_lane_fill(it);
  u32 b = it->head_lanes;
  if (a == NET_RELEVANT_END && b == NET_RELEVANT_END) return NET_RELEVANT_END;
  if (a <= b) {
    it->list_at++;
    if (a == b) it->lane_at++;
    return a;
  }
  it->lane_at++;
  return b;
}

u32 net_relevant_next(NetRelevantIter* it) { return relevant_next(it); }

f32 net_relevance_collect(SpatialGridEntry e, void* user) {
  NetRelevanceCollector* c = (NetRelevanceCollector*)user;
  if (c->count < c->capacity) c->ids[c->count++] = (u32)e.id;
  f32 dx = e.x - c->point[0], dy = e.y - c->point[1], dz = e.z - c->point[2];
  f32 d = dx * dx + dy * dy + dz * dz;
  if (d > c->far_sq) c->far_sq = d;
  return 0.0f;
}

bool net_server_radius_relevance(const NetcodeServer* s, const NetServerConnection* c) {
  return s->positioned && s->grid_used && c->has_view && c->view[3] > 0.0f;
}

void net_server_priority_increments(const NetcodeServer* s, u32* inc_live, u32* inc_new) {
  for (u32 t = 0; t < s->type_count; ++t) {
    f32 r = s->types[t].type.priority_weight;
    if (!(r > 0.0f)) r = 1.0f;
    u32 live = (u32)fminf(r * 256.0f, 65535.0f), fresh = (u32)fminf(r * 512.0f, 65535.0f);
    inc_live[t] = live ? live : 1;
    inc_new[t] = fresh ? fresh : 1;
  }
}

f32 net_server_distance_weight(const NetcodeServer* s, f32 d) {
  if (d <= s->tile_near) return s->tile_near_scale;
  if (d >= s->tile_far) return s->tile_beyond_scale;
  return s->tile_near_scale +
         (s->tile_far_scale - s->tile_near_scale) * (d - s->tile_near) / (s->tile_far - s->tile_near);
}

static f32 distance_sq(const NetcodeServer* s, const NetServerConnection* c, u32 g) {
  const f32* p = s->positions + 3ull * g;
  f32 dx = p[0] - c->view[0], dy = p[1] - c->view[1], dz = p[2] - c->view[2];
  return dx * dx + dy * dy + dz * dz;
}

// Repeats the radius query when the cache is stale; the sorted ids stay in the server's area.
static void refresh_query(NetcodeServer* s, u32 row, u32 tick, Arena* arena) {
  NetServerConnection* c = &s->connections[row];
  f32 dx = c->view[0] - c->query_point[0], dy = c->view[1] - c->query_point[1], dz = c->view[2] - c->query_point[2];
  bool fresh = c->query_valid && c->query_radius == c->view[3] &&
               net_tick_diff(tick, c->query_tick) <= (i32)NET_QUERY_REPEAT_TICKS &&
               dx * dx + dy * dy + dz * dz <= 0.25f;
  if (fresh) return;
  NetRelevanceCollector col = {};
  col.ids = s->relevant + (u64)row * s->max_relevant;
  col.capacity = s->max_relevant;
  memcpy(col.point, c->view, 12);
  // The kept ids and their largest squared distance straight from the query (what the collector
  // would take from each entry).
  col.count = spatial_grid_query_radius_ids(&s->grid, v3{c->view[0], c->view[1], c->view[2]}, c->view[3],
                                            s->max_relevant, col.ids, &col.far_sq);
  u64 words = (u64)s->max_ghosts / 64 + 1;
  if (col.count > 1 && words <= 8ull * col.count) {
    // The ids (each ghost is in the grid once) as bits of a set over every ghost index, read back
    // in order: cheaper than a sort while the set is small beside the count.
    u64* bits = (u64*)arena_alloc(arena, 8 * words, 8, 1);
    for (u32 k = 0; k < col.count; ++k) bits[col.ids[k] >> 6] |= 1ull << (col.ids[k] & 63);
    u32 at = 0;
    for (u64 w = 0; w < words; ++w)
      for (u64 b = bits[w]; b; b &= b - 1) col.ids[at++] = (u32)(w * 64 + (u64)__builtin_ctzll(b));
    QX_ASSERT(at == col.count);
  } else if (col.count > 1) {
    u32* scratch = (u32*)arena_alloc(arena, 4ull * col.count, 4, 0);
    RadixSortResult r = radix_sort_auto_u32(col.ids, nullptr, scratch, nullptr, col.count, nullptr);
    if (r.keys != col.ids) memcpy(col.ids, r.keys, 4ull * col.count);
  }
  memcpy(c->query_point, c->view, 12);
  c->query_radius = c->view[3];
  c->query_tick = tick;
  c->query_count = col.count;
  c->query_far_sq = col.far_sq;
  c->query_valid = 1;
}

// ---------------------------------------------------------------------------------------------
// Merge

namespace {
struct MergeState {
  NetcodeServer* s;
  NetServerConnection* c;
  u32 tick;
  bool radius;
  const u32* inc_live;
  const u32* inc_new;
  NetMergeResult* out;
  u32* ids;
  u64* states;
  u32* from;  // the entry's index in the old list, NET_RELEVANT_END for an added one
  u32 count;
  f32 near_sq, far_sq;  // squared distances surely inside the near and beyond the far distance
  // Read once for the many gains of a merge.
  const f32* positions;
  f32 view[3];
  f32 near_scale, beyond_scale;
  const NetGhostCodec* types;
  const f32* weights;  // per type and waiting: its priority weight (1 when not above 0) x 256, x 512 waiting
  const u32* flat;     // per type and waiting: the gains inside the near distance and beyond the far one
  const u8* spaced;    // per type: 1 when it has a send interval (of 2 ticks or more)
};
}  // namespace

static inline u32 change_type(u64 cw) { return (u32)(cw >> 32) & 0xFFu; }
static inline bool change_positioned(u64 cw) { return ((cw >> 32) & NET_CHANGE_POSITIONED) != 0; }

// The gain of a distance weight f for a scaled priority weight. The weight comes scaled by 256 or
// 512 already: scaling by a power of two is exact, so the product rounds as it would with the scale
// applied after. Held to 65535 (a NaN stays one), truncated by the processor's conversion, which
// gives the smallest integer for a NaN: every value at or below 0 ends as 1.
static inline u32 distance_gain(f32 f, f32 weight) {
  f32 v = f * weight;
  f32 held = 65535.0f < v ? 65535.0f : v;
  i32 inc = _mm_cvttss_si32(_mm_set_ss(held));
  return inc > 1 ? (u32)inc : 1u;
}

// by_distance: the merge chooses by radius and the ghost is positioned.
static inline __attribute__((always_inline)) u32 gain(const MergeState& m, u32 g, u32 type, bool by_distance,
                                                      bool waiting) {
  if (by_distance) {
    // Inside the near distance and beyond the far one the weight is flat: the square root is
    // taken only in between (and next to the bounds, where rounding could tell them apart).
    const f32* p = m.positions + 3ull * g;
    f32 dx = p[0] - m.view[0], dy = p[1] - m.view[1], dz = p[2] - m.view[2];
    f32 d2 = dx * dx + dy * dy + dz * dz;
    const u32 at = 2 * type + (waiting ? 1 : 0);
    // The flat weights' gains were worked out once per merge, as below.
    if (d2 < m.near_sq) return m.flat[2 * at];
    if (d2 > m.far_sq) return m.flat[2 * at + 1];
    return distance_gain(net_server_distance_weight(m.s, sqrtf(d2)), m.weights[at]);
  }
  return waiting ? m.inc_new[type] : m.inc_live[type];
}

// Lists the entry at `at` (priority p) when its type's send interval lets it go.
static __attribute__((noinline)) void list_candidate(MergeState& m, u32 at, u32 g, u32 type, u32 p) {
  u32 interval = m.types[type].type.send_interval;
  if (interval >= 2 && m.from[at] != NET_RELEVANT_END) {
    u32 last = baseline_of(m.c, m.from[at])->last_sent;
    if (last != 0 && net_tick_diff(m.tick, last) < (i32)interval) return;
  }
  // The histogram is cleared by the first candidate: a merge that lists none leaves it untouched.
  if (m.out->candidate_count == 0) memset(m.out->histogram, 0, sizeof m.out->histogram);
  m.out->candidates[m.out->candidate_count++] = NetCandidate{g, p, at};
  m.out->histogram[255 - (p >> 8)]++;
}

// Adds the priority gain to the entry at `at` of the new list (ghost g, state word w, which the
// caller has not stored) and lists it when it may go (most
// entries of a merge earn and stay below the listing priority: that path is kept inline).
static inline __attribute__((always_inline)) void earn(MergeState& m, u32 at, u32 g, u64 w, u64 cw, bool waiting,
                                                      bool by_distance) {
  u32 type = change_type(cw);
  u32 p = net_entry_priority(w) + gain(m, g, type, by_distance, waiting);
  if (p > NET_PRIORITY_MAX) p = NET_PRIORITY_MAX;
  m.states[at] = (w & ~0xFFFFull) | p;
  if (p > 255) list_candidate(m, at, g, type, p);
}

static void start_destroy(MergeState& m, u32 at) {
  NetBaselineRecord* b = baseline_of(m.c, m.from[at]);
  u8 in_block = b->in_block;
  memset(b, 0, sizeof *b);
  b->in_block = in_block;
  m.states[at] = net_entry_make(0, NET_ENTRY_DESTROYING, 0, 0);
  if (!in_block) m.out->destroys[m.out->destroy_count++] = m.ids[at];
}

void net_server_merge(NetcodeServer* s, u32 row, u32 tick, const u32* inc_live, const u32* inc_new, Arena* arena,
                      NetMergeResult* out) {
  NetServerConnection* c = &s->connections[row];
  // All but the histogram, which only a listed candidate needs.
  out->candidates = nullptr;
  out->candidate_count = 0;
  out->destroys = nullptr;
  out->destroy_count = 0;
  // Pages planned with a position: the subscribed tiles' pages carry their ghosts, and only the
  // ghosts that must go individually are relevant here.
  bool paged = s->tile_state && c->subscriptions && c->subscriptions->positioned;
  bool radius = net_server_radius_relevance(s, c) || paged;
  bool run = radius || c->merge_version != s->ghost_set_version || c->merge_scenes != c->scenes_sent;
  u32 n = c->ghost_count;
  u32 room = c->ghost_capacity > n ? c->ghost_capacity - n : 0;
  // Every added ghost comes from the relevant set, which is at most max_relevant plus the live list.
  u32 most = n + room;
  MergeState m = {s, c, tick, radius, inc_live, inc_new, out, nullptr, nullptr, nullptr, 0, 0.0f, 0.0f};
  m.near_sq = s->tile_near > 0.0f ? s->tile_near * s->tile_near * 0.9999f : -1.0f;
  m.far_sq = s->tile_far * s->tile_far * 1.0001f;
  m.positions = s->positions;
  memcpy(m.view, c->view, 12);
  m.near_scale = s->tile_near_scale;
  m.beyond_scale = s->tile_beyond_scale;
  m.types = s->types;
  f32* weights = (f32*)arena_alloc(arena, 8ull * s->type_count + 8, 4, 0);
  for (u32 t = 0; t < s->type_count; ++t) {
    f32 w = s->types[t].type.priority_weight;
    weights[2 * t] = (w > 0.0f ? w : 1.0f) * 256.0f;
    weights[2 * t + 1] = (w > 0.0f ? w : 1.0f) * 256.0f * 2.0f;
  }
  m.weights = weights;
  u32* flat = (u32*)arena_alloc(arena, 16ull * s->type_count + 16, 4, 0);
  for (u32 k = 0; k < 2 * s->type_count; ++k) {
    flat[2 * k] = distance_gain(m.near_scale, weights[k]);
    flat[2 * k + 1] = distance_gain(m.beyond_scale, weights[k]);
  }
  m.flat = flat;
  u8* spaced = (u8*)arena_alloc(arena, s->type_count + 1ull, 1, 0);
  for (u32 t = 0; t < s->type_count; ++t) spaced[t] = s->types[t].type.send_interval >= 2;
  m.spaced = spaced;
  // The merged list is written in place while no entry lands on one not yet read (until the
  // first ghost is added ahead of the walk's place, which a merge without a relevant set never
  // does): most merges add none, and their list then stays where it is.
  m.ids = c->ghosts;
  m.states = c->ghost_states;
  m.from = (u32*)arena_alloc(arena, 4ull * most + 4, 4, 0);
  out->candidates = (NetCandidate*)arena_alloc(arena, sizeof(NetCandidate) * (most + 1), 4, 0);
  out->destroys = (u32*)arena_alloc(arena, 4ull * n + 4, 4, 0);

  NetRelevantIter it = {};
  f32 hold_sq = 0.0f;
  if (run) {
    if (paged) {
      u32* list = nullptr;
      it.list_count = net_paged_individual_ghosts(s, c, row, &list, arena);
      it.list = list;
    } else if (radius) {
      refresh_query(s, row, tick, arena);
      it.list = s->relevant + (u64)row * s->max_relevant;
      it.list_count = c->query_count;
      if (c->query_count == s->max_relevant) {
        hold_sq = 1.5625f * c->query_far_sq;
        if (hold_sq > c->view[3] * c->view[3]) hold_sq = c->view[3] * c->view[3];
      }
    }
    it.which = radius ? 2 : 1;
    it.lanes_base = radius ? s->unpositioned : s->live;
    it.lane_ranges = s->lane_ranges;
    it.lane_count = s->lanes_used;
  }
  const u64* change_words = s->change_words;
  u32 max_ghosts = s->max_ghosts;
  // Without lane lists to join (no unpositioned ghost, or none asked for) the relevant set is the
  // list alone, read straight.
  bool plain = true;
  for (u32 l = 0; run && plain && l < it.lane_count; ++l) plain = it.lane_ranges[3 * l + it.which] == 0;
  if (plain) it.lane = it.lane_count, it.head_lanes = NET_RELEVANT_END;
  // The merge's counters live in locals: the entries' 32-bit stores could otherwise write any of
  // them, which the compiler would then read back after each.
  u32 count = 0;
  u32 kept_near = 0, added = 0, gone = 0;
  bool full = false, dropped = false;
  if (!run) {
    // The set of ghosts did not change since the last merge: every entry stays relevant and none
    // is added (the general loop below, reduced to that case).
    for (u32 i = 0; i < n; ++i) {
      if (count == i) {
        // While no entry has left, each stays at its place: a live ghost the connection knows only
        // drops its far count and earns (the step below for it, without the stores that would
        // write what is there already).
        // An index outside the ghost range goes to the step below, which reads it as dead. The
        // candidates' count is held here while the step lists them itself (a type without a send
        // interval).
        const u32* ghosts = c->ghosts;
        u64* states = c->ghost_states;
        u32* from = m.from;
        const u32* live_gain = m.inc_live;
        const u8* spaced = m.spaced;
        NetCandidate* listed = out->candidates;
        u32* histogram = out->histogram;
        u32 listed_count = out->candidate_count;
        while (i < n) {
          u32 g = ghosts[i];
          u64 w = states[i];
          if (net_entry_state(w) != NET_ENTRY_LIVE || g - 1u >= max_ghosts) break;
          u64 cw = change_words[g];
          if (!(cw >> 63)) break;
          from[i] = i;
          count++;
          w &= ~(0xFFull << 24);
          u32 reference = net_entry_reference(w);
          if (reference != 0 && !newer((u32)cw, reference)) {
            states[i] = w;
            ++i;
            continue;
          }
          // earn() for a live entry without a radius.
          u32 type = change_type(cw);
          u32 p = net_entry_priority(w) + live_gain[type];
          if (p > NET_PRIORITY_MAX) p = NET_PRIORITY_MAX;
          states[i] = (w & ~0xFFFFull) | p;
          if (p > 255) {
            if (spaced[type]) {
              out->candidate_count = listed_count;
              list_candidate(m, i, g, type, p);
              listed_count = out->candidate_count;
            } else {
              if (listed_count == 0) memset(histogram, 0, sizeof out->histogram);
              listed[listed_count++] = NetCandidate{g, p, i};
              histogram[255 - (p >> 8)]++;
            }
          }
          ++i;
        }
        out->candidate_count = listed_count;
        if (i >= n) break;
      }
      u32 g = c->ghosts[i];
      u64 w = c->ghost_states[i];
      u32 state = net_entry_state(w);
      if (state == NET_ENTRY_GONE) {
        gone++;
        continue;
      }
      u32 at = count++;
      m.ids[at] = g;
      m.states[at] = w;
      m.from[at] = i;
      if (state == NET_ENTRY_DESTROYING) {
        const NetBaselineRecord* b = baseline_of(c, i);
        if (b->destroy_sends < NET_DESTROYS_IN_FLIGHT && !b->in_block)
          out->destroys[out->destroy_count++] = (u32)b->destroy_sends << 23 | g;
        continue;
      }
      u64 cw = g >= 1 && g <= max_ghosts ? change_words[g] : 0;
      if (!(cw >> 63)) {
        if (state == NET_ENTRY_WAITING) {
          m.states[at] = net_entry_make(0, NET_ENTRY_GONE, 0, 0);
          net_server_release_reference(s, g);
          dropped = true;
        } else {
          start_destroy(m, at);
        }
        continue;
      }
      if (state == NET_ENTRY_WAITING) {
        earn(m, at, g, w, cw, true, false);  // no radius without a relevant set
        continue;
      }
      w &= ~(0xFFull << 24);
      m.states[at] = w;
      u32 reference = net_entry_reference(w);
      if (reference == 0 || newer((u32)cw, reference)) earn(m, at, g, w, cw, false, false);
    }
  }
  // The walk over the list and the relevant set, made once for each way of reading the set.
  const u32* cursor = nullptr;
  auto walk = [&](auto next_relevant, auto streamed) __attribute__((always_inline)) {
    u32 r = next_relevant();
    for (u32 i = 0; i < n || r != NET_RELEVANT_END;) {
      if constexpr (decltype(streamed)::value) {
        // Most entries of a merge are live ghosts the connection knows that are relevant again:
        // they take the general step's path below without its questions, up to the first entry
        // that needs them.
        const u32* ghosts = c->ghosts;
        const u64* states = c->ghost_states;
        while (i < n && ghosts[i] == r) {
          u64 w = states[i];
          if (net_entry_state(w) != NET_ENTRY_LIVE) break;
          u32 g = r;
          u64 cw = change_words[g];
          if (!(cw >> 63)) break;
          if (i + 16 < n) {
            u32 ahead = ghosts[i + 16];
            __builtin_prefetch(&change_words[ahead]);
            __builtin_prefetch(&m.positions[3ull * ahead]);
          }
          r = *cursor++;
          u32 at = count++;
          m.ids[at] = g;
          m.from[at] = i;
          ++i;
          w &= ~(0xFFull << 24);  // relevant: the far count starts again
          u32 reference = net_entry_reference(w);
          if (reference == 0 || newer((u32)cw, reference))
            earn(m, at, g, w, cw, false, radius && change_positioned(cw));
          else
            m.states[at] = w;
        }
        if (i >= n && r == NET_RELEVANT_END) break;
      }
      // Ids are below NET_RELEVANT_END: a relevant id before the entry's (or after the list) is new.
      u32 g = i < n ? c->ghosts[i] : NET_RELEVANT_END;
      if (r < g) {
        g = r;
        r = next_relevant();
        u64 cw = g >= 1 && g <= max_ghosts ? change_words[g] : 0;
        if (!(cw >> 63)) continue;
        u32 scene = s->slots[g].scene;
        if (scene && c->scenes_sent < scene) continue;
        if (added >= room) {
          full = true;
          continue;
        }
        added++;
        if (count >= i && i < n && m.ids == c->ghosts) {
          // The entry would go over one not yet read: the merged list moves to the arena.
          u32* ids = (u32*)arena_alloc(arena, 4ull * most + 4, 4, 0);
          u64* states = (u64*)arena_alloc(arena, 8ull * most + 8, 8, 0);
          memcpy(ids, c->ghosts, 4ull * count);
          memcpy(states, c->ghost_states, 8ull * count);
          m.ids = ids;
          m.states = states;
        }
        u32 at = count++;
        m.ids[at] = g;
        m.from[at] = NET_RELEVANT_END;
        __atomic_fetch_add(&s->slots[g].references, 1, __ATOMIC_ACQ_REL);
        earn(m, at, g, net_entry_make(0, NET_ENTRY_WAITING, 0, 0), cw, true, radius && change_positioned(cw));
        continue;
      }
      if (i + 16 < n) {
        // The list is in id order but sparse over the server's arrays: fetch ahead.
        u32 ahead = c->ghosts[i + 16];
        __builtin_prefetch(&change_words[ahead]);
        __builtin_prefetch(&s->positions[3ull * ahead]);
      }
      bool relevant = false;
      if (r == g) {
        relevant = true;
        r = next_relevant();
      }
      u64 w = c->ghost_states[i];
      u32 state = net_entry_state(w);
      ++i;
      if (state == NET_ENTRY_GONE) {
        gone++;
        continue;
      }
      // The entry's state word is stored once, on each way out below.
      u32 at = count++;
      m.ids[at] = g;
      m.from[at] = i - 1;
      if (state == NET_ENTRY_DESTROYING) {
        m.states[at] = w;
        const NetBaselineRecord* b = baseline_of(c, i - 1);
        if (b->destroy_sends < NET_DESTROYS_IN_FLIGHT && !b->in_block)
          out->destroys[out->destroy_count++] = (u32)b->destroy_sends << 23 | g;
        continue;
      }
      // A listed ghost is a ghost index: the merge lists only live ghosts, and the index range is fixed.
      u64 cw = change_words[g];
      bool live = (cw >> 63) != 0;
      bool managed = radius && live && change_positioned(cw);
      if (!relevant && managed && hold_sq > 0.0f && kept_near < s->max_relevant / 8 &&
          distance_sq(s, c, g) <= hold_sq) {
        relevant = true;
        kept_near++;
      }
      // Page hand-over: a ghost no longer relevant here that a live subscription covers goes in
      // that page from now on; the page starts again without baselines.
      bool held = false;
      if (paged && !relevant && managed && !s->slots[g].tile_exempt) {
        const NetGhostSlot* gs = &s->slots[g];
        u32 leaf = s->tile_state->leaf_of[g];
        NetSubscription* cover = gs->owner != row + 1 && leaf ? net_connection_find_subscription(c, leaf - 1, g) : nullptr;
        if (cover) {
          memset(cover->ticks, 0, sizeof cover->ticks);
          memset(cover->counters, 0, sizeof cover->counters);
          m.states[at] = net_entry_make(0, NET_ENTRY_GONE, 0, 0);
          net_server_release_reference(s, g);
          dropped = true;
          continue;
        }
        held = true;
      } else if (paged && !relevant && !live && g >= 1 && g <= max_ghosts && !s->slots[g].tile_exempt &&
                 s->types[s->slots[g].type].type.positioned) {
        held = true;  // a dead positioned ghost waiting for its page is destroyed below
      }
      if (state == NET_ENTRY_WAITING && !held) {
        if (live && (relevant || !managed)) {
          earn(m, at, g, w, cw, true, managed);
        } else {
          m.states[at] = net_entry_make(0, NET_ENTRY_GONE, 0, 0);
          net_server_release_reference(s, g);
          dropped = true;
        }
        continue;
      }
      if (!live) {
        start_destroy(m, at);
        continue;
      }
      u32 far = net_entry_far(w);
      if (relevant || !managed) {
        far = 0;
      } else if (++far >= s->relevant_hold) {
        start_destroy(m, at);
        continue;
      }
      w = (w & ~(0xFFull << 24)) | (u64)(far & 0xFFu) << 24;
      u32 reference = net_entry_reference(w);
      // A held waiting entry earns nothing more.
      if (state != NET_ENTRY_WAITING && (reference == 0 || newer((u32)cw, reference)))
        earn(m, at, g, w, cw, false, managed);
      else
        m.states[at] = w;
    }
  };
  if (run && plain) {
    // The plain list read from a copy that ends in NET_RELEVANT_END: the walk takes the next id
    // only after one before the end, so the cursor never passes the end mark.
    u32* ends = (u32*)arena_alloc(arena, 4ull * it.list_count + 4, 4, 0);
    if (it.list_count) memcpy(ends, it.list, 4ull * it.list_count);
    ends[it.list_count] = NET_RELEVANT_END;
    cursor = ends;
    walk([&]() -> u32 { return *cursor++; }, std::true_type{});
  }
  else if (run)
    walk([&]() -> u32 { return relevant_next(&it); }, std::false_type{});
  m.count = count;
  // Gone entries leave the list at this commit. Without additions or removals the list keeps its
  // layout: the states are written back and the baseline records stay where they are.
  if (added == 0 && gone == 0 && !dropped) {
    if (m.states != c->ghost_states) memcpy(c->ghost_states, m.states, 8ull * m.count);
    c->ghost_count = m.count;
  } else {
    u32* place = m.from;  // reused: the new index of each merged entry (or END when it left)
    // The entries before the first that left or was added keep their places, and their baseline
    // records stay where they are.
    u32 first = 0;
    while (first < m.count && place[first] == first && net_entry_state(m.states[first]) != NET_ENTRY_GONE) first++;
    u32 kept = first;
    NetBaselineRecord* records =
        (NetBaselineRecord*)arena_alloc(arena, (u64)NET_SERVER_BASELINE_BYTES * (m.count - first) + 28, 4, 0);
    for (u32 k = first; k < m.count; ++k) {
      if (net_entry_state(m.states[k]) == NET_ENTRY_GONE) {
        place[k] = NET_RELEVANT_END;
        continue;
      }
      if (place[k] == NET_RELEVANT_END) memset(&records[kept - first], 0, sizeof(NetBaselineRecord));
      else records[kept - first] = *baseline_of(c, place[k]);
      m.ids[kept] = m.ids[k];
      m.states[kept] = m.states[k];
      place[k] = kept;
      kept++;
    }
    if (m.ids != c->ghosts) {
      // The list moved to the arena at an addition, after its first entries were written in place.
      memcpy(c->ghosts + first, m.ids + first, 4ull * (kept - first));
      memcpy(c->ghost_states + first, m.states + first, 8ull * (kept - first));
    }
    memcpy(baseline_of(c, first), records, (u64)NET_SERVER_BASELINE_BYTES * (kept - first));
    c->ghost_count = kept;
    for (u32 k = 0; k < out->candidate_count; ++k) out->candidates[k].at = place[out->candidates[k].at];
  }
  if (full) net_server_request_growth(s, row, 2 * c->ghost_capacity, 0, 0);
  c->merge_version = (radius || full) ? 0 : s->ghost_set_version;
  c->merge_scenes = c->scenes_sent;
}

// ---------------------------------------------------------------------------------------------
// Outcomes

// The subscription entries of a record: removals known, pages delivered or lost, leaves done.
static void apply_subscription_pairs(NetServerConnection* c, const NetSnapshotRecord* r, bool delivered) {
  NetSubscriptionList* l = c->subscriptions;
  if (!l || r->subscription_pairs == 0) return;
  u32 log_mask = c->item_log_capacity - 1;  // a power of two
  // The pairs follow the list's order, so each search starts after the previous find; it gives the
  // first match in list order unless a subscription before the start has the same key, which the
  // largest key before the start rules out (else the whole list is searched).
  u32 from = 0, largest_before = 0;
  for (u32 k = 0; k < r->subscription_pairs; ++k) {
    u32 at = r->log_start + r->ghost_words + 2 * k;
    u32 key = c->item_log[at & log_mask], flags = c->item_log[(at + 1) & log_mask];
    u32 serial = flags & 0xFFFFFu;
    NetSubscription* sub = nullptr;
    u32 i = from == 0 || largest_before < key ? from : 0, largest = i == 0 ? 0 : largest_before;
    for (; i < l->count; ++i) {
      const NetSubscription* item = &l->items[i];
      if (item->key == key && (item->serial & 0xFFFFFu) == serial) {
        sub = &l->items[i];
        break;
      }
      if (item->key > largest) largest = item->key;
    }
    if (sub) {
      from = i + 1;
      largest_before = largest > key ? largest : key;
    }
    if (!sub || sub->state == NET_SUB_GONE) continue;
    if (flags >> 31) {
      if (delivered && sub->state == NET_SUB_LEAVING) sub->state = NET_SUB_GONE;
      continue;
    }
    if (sub->state != NET_SUB_LIVE && sub->state != NET_SUB_SUPERSEDED) continue;
    if (delivered && ((flags >> 28) & 1u) && newer(r->tick, sub->removal_tick)) sub->removal_tick = r->tick;
    if (sub->state != NET_SUB_LIVE) continue;
    if (delivered && ((flags >> 30) & 1u)) {
      NetBaselineRecord b = {};
      memcpy(b.ticks, sub->ticks, sizeof b.ticks);
      memcpy(b.counters, sub->counters, sizeof b.counters);
      net_baseline_insert(&b, r->tick, (u8)(flags >> 20));
      memcpy(sub->ticks, b.ticks, sizeof b.ticks);
      memcpy(sub->counters, b.counters, sizeof b.counters);
    }
    if (!delivered && ((flags >> 29) & 1u)) sub->priority = (u16)raise_lost(sub->priority);
  }
}

void net_server_apply_outcome(NetcodeServer* s, u32 row, NetSnapshotRecord* r, bool delivered) {
  NetServerConnection* c = &s->connections[row];
  r->resolved = 1;
  r->delivered = delivered ? 1 : 0;
  if (delivered) {
    while (c->scenes_sent < r->scene_count && c->scenes_sent < s->scene_count) {
      NetScene* scene = &s->scenes[c->scenes_sent++];
      if (scene->pending > 0) scene->pending--;
    }
  }
  // The record's updates and then its destroys are each in ascending id order. The log's
  // capacity is a power of two (it starts at one and doubles): a mask finds the place.
  // The entries are found a stretch at a time and their baseline records (scattered over the
  // connection's array, last touched a tick or more ago) asked for together before any is read.
  u32 hint = 0, log_mask = c->item_log_capacity - 1;
  QX_ASSERT((c->item_log_capacity & log_mask) == 0);
  // The connection's and the record's fields as locals: the baseline records' byte stores could
  // otherwise be any of them, which the loop would then read again after each.
  const u32* log = c->item_log;
  const u32* ghosts = c->ghosts;
  u64* states = c->ghost_states;
  u8* baselines = c->baselines;
  const NetGhostSlot* slots = s->slots;
  const u32 count = c->ghost_count, words = r->ghost_words, start = r->log_start, tick = r->tick;
  // Each word's entry is found AHEAD words before it is applied (the list does not change here).
  constexpr u32 AHEAD = 32;
  u32 found[AHEAD];
  u32 ahead = 0;
  auto find_ahead = [&]() {
    u32 gi = log[(start + ahead) & log_mask] & 0x7FFFFFu;
    // Most often the id holds the place it would have in a run of consecutive ids from the last
    // one found (find_entry_from looks there first too, after the call).
    u32 at = hint < count && ghosts[hint] <= gi ? hint + (gi - ghosts[hint]) : count;
    if (at >= count || ghosts[at] != gi) at = find_entry_from(c, gi, hint);
    found[ahead % AHEAD] = at;
    ahead++;
    if (at == NET_RELEVANT_END) return;
    hint = at;
    const u8* rec = baselines + (u64)at * NET_SERVER_BASELINE_BYTES;
    __builtin_prefetch(rec, 1);
    __builtin_prefetch(rec + NET_SERVER_BASELINE_BYTES - 1, 1);
    __builtin_prefetch(&states[at], 1);
    __builtin_prefetch(&slots[gi]);
  };
  while (ahead < words && ahead < AHEAD) find_ahead();
  for (u32 k = 0; k < words; ++k) {
    u32 word = log[(start + k) & log_mask];
    u32 g = word & 0x7FFFFFu;
    u32 at = found[k % AHEAD];
    if (ahead < words) find_ahead();  // takes the place just read
    if (at == NET_RELEVANT_END) continue;
    u64 w = states[at];
    u32 state = net_entry_state(w);
    NetBaselineRecord* b = (NetBaselineRecord*)(baselines + (u64)at * NET_SERVER_BASELINE_BYTES);
    // Lag compensation keeps the newest delivered snapshot that carried a lag-compensated ghost.
    if (delivered && s->lag && state != NET_ENTRY_GONE && s->types[slots[g].type].type.lag_compensated &&
        (b->lag_word == 0 || newer(tick, b->lag_word)))
      b->lag_word = tick;
    if (word >> 31) {
      if (state != NET_ENTRY_DESTROYING) continue;
      if (delivered) {
        states[at] = net_entry_make(0, NET_ENTRY_GONE, 0, 0);
        c->merge_version = 0;
        net_server_release_reference(s, g);
      } else if (b->destroy_sends > 0) {
        b->destroy_sends--;
      }
      continue;
    }
    if (state != NET_ENTRY_LIVE || slots[g].state != NET_GHOST_LIVE) continue;
    if (delivered) {
      const NetGhostSlot* gs = &slots[g];
      if (newer(gs->generation, tick) || newer(gs->owner_change_tick, tick)) continue;
      baseline_insert(b, tick, (u8)(word >> 23));
      states[at] = (w & 0xFFFFFFFFull) | (u64)b->ticks[1] << 32;
    } else {
      states[at] = (w & ~0xFFFFull) | raise_lost(net_entry_priority(w));
      c->updates_lost++;
    }
  }
  apply_subscription_pairs(c, r, delivered);
}

void net_server_apply_block_acks(NetcodeServer* s, u32 row, u16 sequence) {
  if (!s->has_blocks) return;
  NetServerConnection* c = &s->connections[row];
  NetBlockConnection* b = &s->blocks.connections[row];
  u32 n = (u16)(sequence - b->acknowledged);
  if (n == 0 || n > b->count) return;
  for (u32 k = 0; k < n; ++k)
    if (!b->ring[(b->head + k) % NET_BLOCK_RING].sent) return;  // not yet handed to the session
  for (u32 k = 0; k < n; ++k) {
    const NetBlockEntry* e = &b->ring[(b->head + k) % NET_BLOCK_RING];
    u32 at = net_server_find_entry(c, e->ghost);
    if (at == NET_RELEVANT_END) continue;
    u64 w = c->ghost_states[at];
    if (net_entry_state(w) == NET_ENTRY_GONE) continue;
    NetBaselineRecord* rec = baseline_of(c, at);
    rec->in_block = 0;
    const NetGhostSlot* gs = &s->slots[e->ghost];
    if (net_entry_state(w) != NET_ENTRY_LIVE || gs->state != NET_GHOST_LIVE || gs->generation != e->generation ||
        newer(gs->owner_change_tick, e->tick))
      continue;
    net_baseline_insert(rec, e->tick, e->send_sequence);
    c->ghost_states[at] = (w & 0xFFFFFFFFull) | (u64)rec->ticks[1] << 32;
  }
  net_block_acknowledge(&s->blocks, row, n);
}

void net_server_resolve_snapshots(NetcodeServer* s, u32 row) {
  NetServerConnection* c = &s->connections[row];
  if (c->newest_ack == 0) return;
  for (u32 k = 0; k < c->snapshot_count; ++k) {
    NetSnapshotRecord* r = &c->snapshots[(c->snapshot_oldest + k) % NET_SERVER_SNAPSHOTS];
    if (r->tick == 0 || r->resolved) continue;
    i32 d = net_tick_diff(c->newest_ack, r->tick);
    if (d < 0) break;
    bool delivered = d == 0 || (d <= 128 && ((c->ack_mask[(d - 1) >> 6] >> ((d - 1) & 63)) & 1u));
    net_server_apply_outcome(s, row, r, delivered);
  }
  while (c->snapshot_count > 0) {
    NetSnapshotRecord* r = &c->snapshots[c->snapshot_oldest];
    if (r->tick != 0 && !r->resolved) break;
    c->snapshot_oldest = (c->snapshot_oldest + 1) % NET_SERVER_SNAPSHOTS;
    c->snapshot_count--;
  }
}

void net_server_connection_reset(NetcodeServer* s, u32 row) {
  NetServerConnection* c = &s->connections[row];
  for (u32 i = 0; i < c->ghost_count; ++i)
    if (net_entry_state(c->ghost_states[i]) != NET_ENTRY_GONE) net_server_release_reference(s, c->ghosts[i]);
  c->ghost_count = 0;
  c->merge_version = 0;
  for (u32 i = 0; i < c->scenes_sent && i < s->scene_count; ++i) s->scenes[i].pending++;
  memset(c->snapshots, 0, sizeof c->snapshots);
  c->snapshot_oldest = c->snapshot_write;
  c->snapshot_count = 0;
  c->newest_ack = 0;
  c->ack_mask[0] = c->ack_mask[1] = 0;
  c->scenes_sent = 0;
  c->merge_scenes = 0;
  c->resync = 0;
  c->query_valid = 0;
  if (c->subscriptions) {
    c->subscriptions->count = 0;
    c->subscriptions->reach_valid = 0;
    c->subscriptions->positioned = 0;
  }
  c->reset = 1;
  if (s->has_blocks) {
    // Blocks handed to the session stay in the ring (their sequence numbers are in flight).
    NetBlockConnection* b = &s->blocks.connections[row];
    u32 keep = 0;
    while (keep < b->count && b->ring[(b->head + keep) % NET_BLOCK_RING].sent) keep++;
    b->count = keep;
    b->write_offset = 0;
    if (keep) {
      const NetBlockEntry* last = &b->ring[(b->head + keep - 1) % NET_BLOCK_RING];
      b->write_offset = last->offset + last->length;
    }
  }
}
