// Page subscriptions: tile reach, hysteresis and the subscription list's plan.
#include "engine/netcode/net_page_subscriptions.h"

#include <math.h>
#include <string.h>

#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_server_relevance.h"
#include "engine/netcode/net_server_tiles.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

static inline bool newer(u32 a, u32 b) { return net_tick_diff(a, b) > 0; }

NetSubscriptionList* net_subscriptions_of(NetcodeServer* s, NetServerConnection* c) {
  if (c->subscriptions) return c->subscriptions;
  const Allocator* a = s->alloc;
  NetSubscriptionList* l = (NetSubscriptionList*)a->alloc(a->ctx, sizeof(NetSubscriptionList), 16, 1);
  if (!l) return nullptr;
  l->items = (NetSubscription*)a->alloc(a->ctx, sizeof(NetSubscription) * NET_SUBSCRIPTIONS_START, 16, 1);
  if (!l->items) {
    a->free(a->ctx, l);
    return nullptr;
  }
  l->capacity = NET_SUBSCRIPTIONS_START;
  c->subscriptions = l;
  return l;
}

bool net_subscriptions_grow(NetcodeServer* s, NetServerConnection* c, u32 capacity) {
  NetSubscriptionList* l = net_subscriptions_of(s, c);
  if (!l) return false;
  if (capacity <= l->capacity) return true;
  const Allocator* a = s->alloc;
  NetSubscription* grown = (NetSubscription*)a->alloc(a->ctx, sizeof(NetSubscription) * capacity, 16, 1);
  if (!grown) return false;
  memcpy(grown, l->items, sizeof(NetSubscription) * l->count);
  a->free(a->ctx, l->items);
  l->items = grown;
  l->capacity = capacity;
  return true;
}

void net_subscriptions_free(NetcodeServer* s, NetServerConnection* c) {
  NetSubscriptionList* l = c->subscriptions;
  if (!l) return;
  s->alloc->free(s->alloc->ctx, l->items);
  s->alloc->free(s->alloc->ctx, l);
  c->subscriptions = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Tiles around a point

// The rectangle of the tile in row r and column c of tiles `side` cells wide, with cells sx by sz.
static inline void tile_rect_at(const SpatialGrid* g, u32 side, u32 r, u32 c, f32 sx, f32 sz, f32 out[4]) {
  u32 r1 = (r + 1) * side < (u32)g->cells_x ? (r + 1) * side : (u32)g->cells_x;
  u32 c1 = (c + 1) * side < (u32)g->cells_z ? (c + 1) * side : (u32)g->cells_z;
  out[0] = (f32)(r * side) * sx + g->origin.x;
  out[1] = (f32)r1 * sx + g->origin.x;
  out[2] = (f32)(c * side) * sz + g->origin.z;
  out[3] = (f32)c1 * sz + g->origin.z;
}

static void tile_rect(const NetcodeServer* s, u32 tile, f32 out[4]) {
  const SpatialGrid* g = &s->grid;
  u32 L = net_tile_level(tile), number = tile & ((1u << NET_TILE_NUMBER_BITS) - 1), side = 1u << L;
  u32 per_row = ((u32)g->cells_z + side - 1) / side;
  tile_rect_at(g, side, number / per_row, number % per_row, g->extent.x / (f32)g->cells_x,
               g->extent.z / (f32)g->cells_z, out);
}

// Horizontal distance from (x, z) to a rectangle (0 inside).
static inline f32 rect_distance(const f32 r[4], f32 x, f32 z) {
  f32 dx = x < r[0] ? r[0] - x : (x > r[1] ? x - r[1] : 0.0f);
  f32 dz = z < r[2] ? r[2] - z : (z > r[3] ? z - r[3] : 0.0f);
  return sqrtf(dx * dx + dz * dz);
}

NetTileCells net_tile_cells_size(const NetcodeServer* s) {
  const SpatialGrid* g = &s->grid;
  return {g->extent.x / (f32)g->cells_x, g->extent.z / (f32)g->cells_z};
}

void net_tile_centre_current(const NetcodeServer* s, NetTileCells cells, u32 tile, f32* x, f32* z) {
  const NetTiles* t = s->tile_state;
  QX_ASSERT(net_tile_level(tile) == t->level);
  // The current level's tiles lie tiles_z to a row.
  u32 number = tile & ((1u << NET_TILE_NUMBER_BITS) - 1);
  f32 r[4];
  tile_rect_at(&s->grid, 1u << t->level, number / t->tiles_z, number % t->tiles_z, cells.sx, cells.sz, r);
  *x = 0.5f * (r[0] + r[1]);
  *z = 0.5f * (r[2] + r[3]);
}

void net_tile_centre(const NetcodeServer* s, u32 tile, f32* x, f32* z) {
  f32 r[4];
  tile_rect(s, tile, r);
  *x = 0.5f * (r[0] + r[1]);
  *z = 0.5f * (r[2] + r[3]);
}

f32 net_tile_distance(const NetcodeServer* s, u32 tile, f32 x, f32 z) {
  f32 r[4];
  tile_rect(s, tile, r);
  return rect_distance(r, x, z);
}

static u32 cell_index(f32 v, f32 origin, f32 scale, i32 cells) {
  f32 c = (v - origin) * scale;
  if (!(c > 0.0f)) return 0;  // negative (and NaN) clamp to 0
  if (c >= (f32)(cells - 1)) return (u32)(cells - 1);
  return (u32)c;
}

void net_tile_range(u32 out[4], const NetcodeServer* s, f32 x, f32 z, f32 h) {
  const SpatialGrid* g = &s->grid;
  u32 L = s->tile_state->level;
  out[0] = cell_index(x - h, g->origin.x, g->cells_per_unit.x, g->cells_x) >> L;
  out[1] = cell_index(x + h, g->origin.x, g->cells_per_unit.x, g->cells_x) >> L;
  out[2] = cell_index(z - h, g->origin.z, g->cells_per_unit.z, g->cells_z) >> L;
  out[3] = cell_index(z + h, g->origin.z, g->cells_per_unit.z, g->cells_z) >> L;
}

u32 net_tiles_in_reach(NetcodeServer* s, f32 x, f32 z, f32 distance, u32* keys, f32* distances, u32 capacity) {
  const NetTiles* t = s->tile_state;
  u32 range[4];
  net_tile_range(range, s, x, z, distance);
  u32 n = 0;
  // The tiles of the current level lie tiles_z to a row, so each one's row and column are known.
  const SpatialGrid* g = &s->grid;
  u32 side = 1u << t->level;
  f32 sx = g->extent.x / (f32)g->cells_x, sz = g->extent.z / (f32)g->cells_z;
  f32 inside = distance * distance * (1.0f - 1.0f / 4096.0f), outside = distance * distance * (1.0f + 1.0f / 4096.0f);
  bool quick = !distances && distance > 0.0f;
  for (u32 r = range[0]; r <= range[1]; ++r) {
    for (u32 c = range[2]; c <= range[3]; ++c) {
      u32 number = r * t->tiles_z + c;
      if (!((t->nonempty[number / 64] >> (number % 64)) & 1u)) continue;
      u32 id = net_tile_id(t->level, number);
      f32 rect[4];
      tile_rect_at(g, side, r, c, sx, sz, rect);
      if (n == capacity) continue;
      f32 dx = x < rect[0] ? rect[0] - x : (x > rect[1] ? x - rect[1] : 0.0f);
      f32 dz = z < rect[2] ? rect[2] - z : (z > rect[3] ? z - rect[3] : 0.0f);
      f32 d2 = dx * dx + dz * dz;
      // Without distances asked for, a square clearly inside or outside decides without the root;
      // only the narrow band around the edge takes it (so the answer is the root's).
      if (quick && d2 <= inside) {
        keys[n++] = id;
        continue;
      }
      if (quick && d2 >= outside) continue;
      f32 d = sqrtf(d2);
      if (d > distance) continue;
      keys[n] = id;
      if (distances) distances[n] = d;
      n++;
    }
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Planning

struct Near {
  u32 tile;
  f32 distance;
  u32 ghosts;
};

// Stable sort by distance (floats of non-negative distances order as their bits).
static void sort_near(Near* v, u32 n, Arena* arena) {
  if (n < 2) return;
  u32* keys = (u32*)arena_alloc(arena, 16ull * n, 4, 0);
  u32 *values = keys + n, *sk = values + n, *sv = sk + n;
  for (u32 i = 0; i < n; ++i) memcpy(&keys[i], &v[i].distance, 4), values[i] = i;
  RadixSortResult r = radix_sort_auto_u32(keys, values, sk, sv, n, nullptr);
  Near* copy = (Near*)arena_alloc(arena, sizeof(Near) * n, 4, 0);
  for (u32 i = 0; i < n; ++i) copy[i] = v[r.values[i]];
  memcpy(v, copy, sizeof(Near) * n);
}

// Sorts a few u32 in place (the wanted tiles come in row order, mostly sorted already).
static void sort_u32(u32* v, u32 n, Arena* arena) {
  u32 i = 1;
  while (i < n && v[i - 1] <= v[i]) i++;
  if (i >= n) return;
  if (n > 64) {
    u32* scratch = (u32*)arena_alloc(arena, 4ull * n, 4, 0);
    RadixSortResult r = radix_sort_auto_u32(v, nullptr, scratch, nullptr, n, nullptr);
    if (r.keys != v) memcpy(v, r.keys, 4ull * n);
    return;
  }
  for (; i < n; ++i) {
    u32 k = v[i], j = i;
    for (; j > 0 && v[j - 1] > k; --j) v[j] = v[j - 1];
    v[j] = k;
  }
}

static const NetTileRecord* record_of(const NetcodeServer* s, u32 tile) {
  return &s->tile_state->records[tile & ((1u << NET_TILE_NUMBER_BITS) - 1)];
}

static u32 tile_ghosts(const NetcodeServer* s, u32 tile) {
  const NetTileRecord* r = record_of(s, tile);
  return r->leaf_count + r->exempt_count;
}

static bool is_wanted(const u32* wanted, u32 n, u32 tile) {
  u32 lo = 0, hi = n;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (wanted[mid] < tile) lo = mid + 1;
    else hi = mid;
  }
  return lo < n && wanted[lo] == tile;
}

// n (1..64) bits of a bit set from bit `at` on.
static inline u64 bits_at(const u64* words, u32 at, u32 n) {
  u32 shift = at % 64;
  u64 v = words[at / 64] >> shift;
  if (shift && shift + n > 64) v |= words[at / 64 + 1] << (64 - shift);
  return n == 64 ? v : v & ((1ull << n) - 1);
}

// The non-empty tiles in reach of the list's reach radius around (x, z), into `wanted`: the list's
// cache of them when the point, the reach, the level and the non-empty bits over their range are
// those it was taken with, else found again (and kept when the range and the tiles are few enough).
static u32 near_tiles(NetcodeServer* s, NetSubscriptionList* l, f32 x, f32 z, u32* wanted, u32 cap) {
  const NetTiles* t = s->tile_state;
  u32 range[4];
  net_tile_range(range, s, x, z, l->reach);
  u32 rows = range[1] - range[0] + 1, columns = range[3] - range[2] + 1;
  bool keep = rows <= NET_NEAR_ROWS && columns <= 64;
  if (keep && l->near_valid && l->near_point[0] == x && l->near_point[1] == z && l->near_reach == l->reach &&
      l->near_level == t->level && memcmp(l->near_range, range, sizeof range) == 0) {
    bool same = true;
    for (u32 r = 0; r < rows && same; ++r)
      same = bits_at(t->nonempty, (range[0] + r) * t->tiles_z + range[2], columns) == l->near_bits[r];
    if (same) {
      memcpy(wanted, l->near_tiles, 4ull * l->near_count);
      return l->near_count;
    }
  }
  u32 n = net_tiles_in_reach(s, x, z, l->reach, wanted, nullptr, cap);
  l->near_valid = 0;
  if (keep && n <= NET_NEAR_TILES) {
    l->near_point[0] = x, l->near_point[1] = z, l->near_reach = l->reach, l->near_level = t->level;
    memcpy(l->near_range, range, sizeof range);
    for (u32 r = 0; r < rows; ++r) l->near_bits[r] = bits_at(t->nonempty, (range[0] + r) * t->tiles_z + range[2], columns);
    memcpy(l->near_tiles, wanted, 4ull * n);
    l->near_count = n;
    l->near_valid = 1;
  }
  return n;
}

// Brings the list up to date in place when it plans to itself: its tiles, in order, are the wanted
// ones (sorted, without duplicates) and every subscription is live at the current level with its
// tile's sub-level. Each subscription is brought up to date as it is checked (far count 0, removal
// tick, crowded copy); when the check fails part way, the full plan that follows gives the ones
// already done the same values again (their tiles are wanted and kept as they are), so nothing
// differs. True when the list planned to itself; *quiet is set when no tile removed anything since
// its page's removal tick and *alone when a tile has a ghost that goes individually.
static bool plan_to_itself(NetcodeServer* s, NetSubscriptionList* l, u32 row, u32 t, const u32* wanted, u32 wanted_count,
                           bool* quiet, bool* alone) {
  const NetTiles* tiles = s->tile_state;
  u32 wi = 0, last = 0xFFFFFFFFu, sub_level = 0;
  const NetTileRecord* rec = nullptr;
  u64 own_bit = 1ull << ((row + 1) % 64);
  bool q = true, a = false;
  for (u32 i = 0; i < l->count; ++i) {
    NetSubscription* sub = &l->items[i];
    u32 tile = net_subscription_tile(sub);
    if (sub->state != NET_SUB_LIVE || net_tile_level(tile) != tiles->level) return false;
    if (tile != last) {
      if (wi == wanted_count || wanted[wi] != tile) return false;
      wi++;
      last = tile;
      rec = record_of(s, tile);
      sub_level = rec->sub_level;
      a = a || rec->exempt_count || rec->crowded || (rec->owner_mask & own_bit);
    }
    if (net_subscription_sub_level(sub) != sub_level) return false;
    sub->far_count = 0;
    if (!newer(rec->chain_tick, sub->removal_tick)) sub->removal_tick = t;
    else q = false;
    if (sub->crowded && !rec->crowded) memset(sub->ticks, 0, sizeof sub->ticks), memset(sub->counters, 0, 3);
    sub->crowded = rec->crowded;
  }
  *quiet = q;
  *alone = a;
  return wi == wanted_count;
}

void net_server_plan_subscriptions(NetcodeServer* s, u32 row, u32 t, bool with_position, Arena* arena) {
  NetTiles* tiles = s->tile_state;
  NetServerConnection* c = &s->connections[row];
  if (!tiles) return;
  // The list is made with the connection and grows between ticks: nothing is allocated here.
  NetSubscriptionList* l = c->subscriptions;
  if (!l) return;
  u32 L = tiles->level;
  l->quiet_tick = 0;
  l->alone_none_tick = 0;
  bool position = with_position && c->has_view;
  f32 px = c->view[0], pz = c->view[2], radius = c->view[3];

  // 1. Reach radius and the wanted tiles.
  u32 cap = tiles->tile_count + 1;
  u32* wanted = (u32*)arena_alloc(arena, 4ull * (cap + l->count * 16 + 1), 4, 0);
  f32* dists = (f32*)arena_alloc(arena, 4ull * cap, 4, 0);
  Near* near = (Near*)arena_alloc(arena, sizeof(Near) * (cap + l->count + 1), 4, 0);
  u32 wanted_count = 0;
  if (position) {
    f32 dx = px - l->reach_point[0], dy = c->view[1] - l->reach_point[1], dz = pz - l->reach_point[2];
    if (!l->reach_valid || l->reach_radius_in != radius || net_tick_diff(t, l->reach_tick) > (i32)NET_REACH_STALE_TICKS ||
        dx * dx + dy * dy + dz * dz > NET_REACH_MOVE_SQ) {
      // When all the tiles in reach of the radius hold no more than max_relevant ghosts together,
      // no prefix of them passes it and the reach is the radius: their order is not needed.
      f32 reach = radius;
      u32 n = net_tiles_in_reach(s, px, pz, radius, wanted, nullptr, cap), all = 0;
      for (u32 i = 0; i < n; ++i) all += tile_ghosts(s, wanted[i]);
      if (all > s->max_relevant) {
        n = net_tiles_in_reach(s, px, pz, radius, wanted, dists, cap);
        for (u32 i = 0; i < n; ++i) near[i] = Near{wanted[i], dists[i], tile_ghosts(s, wanted[i])};
        sort_near(near, n, arena);
        u32 sum = 0;
        for (u32 i = 0; i < n; ++i) {
          sum += near[i].ghosts;
          if (sum > s->max_relevant) {
            reach = near[i ? i - 1 : 0].distance;
            break;
          }
        }
      }
      l->reach = reach;
      l->reach_point[0] = px, l->reach_point[1] = c->view[1], l->reach_point[2] = pz;
      l->reach_radius_in = radius;
      l->reach_tick = t;
      l->reach_valid = 1;
    }
    wanted_count = near_tiles(s, l, px, pz, wanted, cap);
    // The tiles in reach come sorted without duplicates; a list that holds exactly them, every
    // subscription live at the current level with its tile's sub-level, plans to itself: each
    // subscription is only brought up to date in place (nothing is far, none is of another level,
    // so neither the leave distance nor the older levels' tiles matter).
    bool quiet = false, alone = false;
    if (plan_to_itself(s, l, row, t, wanted, wanted_count, &quiet, &alone)) {
      l->quiet_tick = quiet ? t : 0;
      l->alone_none_tick = alone ? 0 : t;
      return;
    }
  }
  // 2. Subscriptions of an older level want the current tiles over their cells.
  for (u32 i = 0; i < l->count; ++i) {
    const NetSubscription* sub = &l->items[i];
    u32 tile = net_subscription_tile(sub);
    if (sub->state != NET_SUB_LIVE || net_tile_level(tile) == L) continue;
    u32 old_level = net_tile_level(tile), number = tile & ((1u << NET_TILE_NUMBER_BITS) - 1), side = 1u << old_level;
    u32 per_row = ((u32)s->grid.cells_z + side - 1) / side;
    u32 r0 = (number / per_row) * side, c0 = (number % per_row) * side;
    u32 r1 = r0 + side < (u32)s->grid.cells_x ? r0 + side : (u32)s->grid.cells_x;
    u32 c1 = c0 + side < (u32)s->grid.cells_z ? c0 + side : (u32)s->grid.cells_z;
    for (u32 r = r0 >> L; r <= (r1 - 1) >> L; ++r)
      for (u32 cc = c0 >> L; cc <= (c1 - 1) >> L; ++cc) {
        u32 n = r * tiles->tiles_z + cc;
        if (n < tiles->tile_count && ((tiles->nonempty[n / 64] >> (n % 64)) & 1u) && wanted_count < cap + l->count * 16)
          wanted[wanted_count++] = net_tile_id(L, n);
      }
  }
  sort_u32(wanted, wanted_count, arena);
  u32 w = 0;
  for (u32 i = 0; i < wanted_count; ++i)
    if (w == 0 || wanted[w - 1] != wanted[i]) wanted[w++] = wanted[i];
  wanted_count = w;

  // 3. Leave distance, capped so that the unwanted tiles kept add at most max_relevant / 8 ghosts.
  f32 D = radius < NET_LEAVE_FACTOR * l->reach ? radius : NET_LEAVE_FACTOR * l->reach;
  if (position) {
    u32 n = 0, wi = 0, last = 0;
    for (u32 i = 0; i < l->count; ++i) {
      const NetSubscription* sub = &l->items[i];
      u32 tile = net_subscription_tile(sub);
      if (sub->state != NET_SUB_LIVE || net_tile_level(tile) != L) continue;
      // The list is in key (so tile) order: the wanted tiles are walked alongside it.
      bool wanted_tile;
      if (tile >= last) {
        while (wi < wanted_count && wanted[wi] < tile) wi++;
        wanted_tile = wi < wanted_count && wanted[wi] == tile;
        last = tile;
      } else {
        wanted_tile = is_wanted(wanted, wanted_count, tile);
      }
      if (wanted_tile) continue;
      if (n && near[n - 1].tile == tile) continue;
      f32 d = net_tile_distance(s, tile, px, pz);
      if (d <= D) near[n++] = Near{tile, d, tile_ghosts(s, tile)};
    }
    sort_near(near, n, arena);
    u32 sum = 0;
    for (u32 j = 0; j < n; ++j) {
      sum += near[j].ghosts;
      if (sum > s->max_relevant / 8) {
        D = j ? near[j - 1].distance : l->reach;
        break;
      }
    }
  }

  // 4. The list and the wanted tiles walked together in tile order.
  NetSubscription* out = (NetSubscription*)arena_alloc(arena, sizeof(NetSubscription) * l->capacity, 8, 0);
  u32 n_out = 0;
  bool growth = false;
  u32 i = 0, wi = 0;
  u32 remaining = 0;  // subscriptions still to come after the tile being walked
  for (u32 k = 0; k < l->count; ++k) remaining += l->items[k].state != NET_SUB_GONE ? 1 : 0;
  while (i < l->count || wi < wanted_count) {
    u32 K = i < l->count ? net_subscription_tile(&l->items[i]) : 0xFFFFFFFFu;
    if (wi < wanted_count && wanted[wi] < K) K = wanted[wi];
    u32 g0 = i;
    while (i < l->count && net_subscription_tile(&l->items[i]) == K) i++;
    bool want = wi < wanted_count && wanted[wi] == K;
    if (want) wi++;
    NetSubscription* group = &l->items[g0];
    u32 gn = i - g0;
    for (u32 k = 0; k < gn; ++k) remaining -= group[k].state != NET_SUB_GONE ? 1 : 0;
    if (net_tile_level(K) != L) {
      for (u32 k = 0; k < gn; ++k) {
        NetSubscription sub = group[k];
        if (sub.state == NET_SUB_GONE) continue;
        if (sub.state == NET_SUB_SUPERSEDED && !newer(tiles->level_start, sub.removal_tick)) continue;
        if (sub.state == NET_SUB_LIVE) sub.state = NET_SUB_SUPERSEDED;
        if (n_out < l->capacity) out[n_out++] = sub;
      }
      continue;
    }
    const NetTileRecord* rec = record_of(s, K);
    u32 m = rec->sub_level;
    bool active = false, leaving = !position, all_live = true;
    u32 first_live = gn;
    for (u32 k = 0; k < gn; ++k) {
      u8 st = group[k].state;
      if (st == NET_SUB_LIVE || st == NET_SUB_LEAVING) active = true;
      if (st == NET_SUB_LEAVING) leaving = true;
      if (st != NET_SUB_LIVE) all_live = false;
      if (st == NET_SUB_LIVE && first_live == gn) first_live = k;
    }
    if (active) {
      u32 far = 0;
      if (!leaving && !want && net_tile_distance(s, K, px, pz) > D) {
        far = (first_live < gn ? group[first_live].far_count : 0) + 1u;
        if (far >= s->relevant_hold) leaving = true;
      }
      u32 start = n_out;
      u32 k_level = net_subscription_sub_level(&group[0]);
      if (leaving) {
        for (u32 k = 0; k < gn; ++k) {
          NetSubscription sub = group[k];
          if (sub.state == NET_SUB_GONE) continue;
          if (sub.state == NET_SUB_LIVE) sub.state = NET_SUB_LEAVING, sub.priority = 0;
          if (n_out < l->capacity) out[n_out++] = sub;
        }
      } else if (m != k_level && all_live && gn == (1u << k_level) && n_out + (1u << m) + remaining <= l->capacity) {
        for (u32 j = 0; j < (1u << m); ++j) {
          NetSubscription sub;
          if (m > k_level) {
            sub = group[j >> (m - k_level)];
          } else {
            u32 per = 1u << (k_level - m);
            const NetSubscription* parts = &group[j * per];
            sub = {};
            sub.state = NET_SUB_LIVE;
            sub.removal_tick = parts[0].removal_tick;
            u32 last = 0;
            u16 priority = 0;
            for (u32 q = 0; q < per; ++q) {
              if (newer(sub.removal_tick, parts[q].removal_tick)) sub.removal_tick = parts[q].removal_tick;
              if (parts[q].last_sent && (last == 0 || newer(parts[q].last_sent, last))) last = parts[q].last_sent;
              if (parts[q].priority > priority) priority = parts[q].priority;
            }
            sub.last_sent = last;
            sub.priority = priority;
            sub.send_counter = 1;
          }
          sub.key = net_page_key(K, m, j);
          sub.serial = ++l->serial & 0xFFFFFu;
          sub.cursor = 0;
          out[n_out++] = sub;
        }
      } else {
        for (u32 k = 0; k < gn; ++k)
          if (group[k].state != NET_SUB_GONE && n_out < l->capacity) out[n_out++] = group[k];
        if (m != k_level) growth = true;
      }
      for (u32 k = start; k < n_out; ++k) {
        NetSubscription* sub = &out[k];
        sub->far_count = (u8)(far > 255 ? 255 : far);
        if (!newer(rec->chain_tick, sub->removal_tick)) sub->removal_tick = t;
        if (sub->crowded && !rec->crowded) memset(sub->ticks, 0, sizeof sub->ticks), memset(sub->counters, 0, 3);
        sub->crowded = rec->crowded;
      }
    } else if (want) {
      if (n_out + (1u << m) + remaining <= l->capacity) {
        for (u32 j = 0; j < (1u << m); ++j) {
          NetSubscription sub = {};
          sub.key = net_page_key(K, m, j);
          sub.serial = ++l->serial & 0xFFFFFu;
          sub.removal_tick = t;
          sub.state = NET_SUB_LIVE;
          sub.crowded = rec->crowded;
          out[n_out++] = sub;
        }
      } else {
        growth = true;
      }
    }
  }
  memcpy(l->items, out, sizeof(NetSubscription) * n_out);
  l->count = n_out;
  // 5. More room for the next plan.
  if (growth) {
    l->want = 2 * l->capacity;
    net_server_request_growth(s, row, 0, 0, l->want);
  }
}

NetSubscription* net_connection_find_subscription(NetServerConnection* c, u32 tile, u32 ghost) {
  NetSubscriptionList* l = c->subscriptions;
  if (!l) return nullptr;
  for (u32 i = 0; i < l->count; ++i) {
    NetSubscription* sub = &l->items[i];
    if (net_subscription_tile(sub) != tile || sub->state != NET_SUB_LIVE) continue;
    if (net_page_shard(ghost, net_subscription_sub_level(sub)) == (sub->key & 15u)) return sub;
  }
  return nullptr;
}
