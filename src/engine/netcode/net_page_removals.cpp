// Page removals of a subscription (what left its tile shard since the client last heard), the
// ghosts of subscribed tiles that still go individually, and whether a connection holds a ghost's
// previous leaf with the baselines of an alternate encoding.
#include <string.h>

#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_page.h"
#include "engine/netcode/net_page_subscriptions.h"
#include "engine/netcode/net_server_relevance.h"
#include "engine/netcode/net_server_tiles.h"
#include "lib/algo/algo_radix.h"
#include "lib/base/base_arena.h"

static inline bool newer(u32 a, u32 b) { return net_tick_diff(a, b) > 0; }
// Drops the level bits, so the result only indexes `records` when the tile is of the current
// level.
static inline u32 tile_number(u32 tile) { return tile & ((1u << NET_TILE_NUMBER_BITS) - 1); }

// Growth doubles from 64 and leaves the old array in the arena, so a pointer into `items` goes
// stale after a push, while an index or count stays good.
static void removal_push(NetRemovalList* l, u32 ghost, u32 generation) {
  if (l->count == l->capacity) {
    u32 grown = l->capacity ? 2 * l->capacity : 64;
    NetRemoval* items = (NetRemoval*)arena_alloc(l->arena, sizeof(NetRemoval) * grown, 4, 0);
    if (l->count) memcpy(items, l->items, sizeof(NetRemoval) * l->count);
    l->items = items;
    l->capacity = grown;
  }
  l->items[l->count++] = NetRemoval{ghost, generation};
}

static bool held(const NetServerConnection* c, u32 g) {
  u32 at = net_server_find_entry(c, g);
  return at != NET_RELEVANT_END && net_entry_state(c->ghost_states[at]) != NET_ENTRY_GONE;
}

// The ghost is live with that generation and a live subscription covers it in its current tile.
static bool covered(const NetcodeServer* s, NetServerConnection* c, u32 g, u32 generation) {
  const NetGhostSlot* gs = &s->slots[g];
  if (gs->state != NET_GHOST_LIVE || gs->generation != generation) return false;
  // `leaf_of` stores the tile id plus one, with 0 for no leaf, hence the `leaf - 1` below.
  u32 leaf = s->tile_state->leaf_of[g];
  return leaf != 0 && net_connection_find_subscription(c, leaf - 1, g) != nullptr;
}

// The low four bits of a key are the page's shard. A ghost belongs to just the page whose shard
// matches its own at that sub-level.
static inline bool in_shard(const NetSubscription* sub, u32 g) {
  return net_page_shard(g, net_subscription_sub_level(sub)) == (sub->key & 15u);
}

// The generation pushed is the record's, not the slot's. If generation 3 left and the slot now
// holds 4, `covered` fails and the removal of 3 still goes out, unless the connection holds an
// entry for that ghost id.
void net_subscription_removal_add(NetcodeServer* s, NetServerConnection* c, const NetSubscription* sub,
                                  const NetTileRemoval* r, NetRemovalList* out) {
  if (r->ghost == 0 || r->ghost > s->max_ghosts || !in_shard(sub, r->ghost)) return;
  if (held(c, r->ghost) || covered(s, c, r->ghost, r->generation)) return;
  removal_push(out, r->ghost, r->generation);
}

// The records of `tile` in a tick's buffer (sorted by tile id): the first index and the end.
static void records_of(const NetTileTickBuffer* b, u32 tile, u32* first, u32* end) {
  // Lower bound, then a walk over the run. For leaves 2, 5, 5, 9 and tile 5 the search ends with
  // lo = hi = 1, and the walk moves hi to 3. A tile without records gives first == end.
  u32 lo = 0, hi = b->count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (b->records[mid].leaf < tile) lo = mid + 1;
    else hi = mid;
  }
  *first = lo;
  while (hi < b->count && b->records[hi].leaf == tile) hi++;
  *end = lo > hi ? lo : hi;
}

// Returns false only when the gap is too long to list what left; `out` may then already hold the
// members pushed for a leaving page.
bool net_subscription_removals(NetcodeServer* s, NetServerConnection* c, const NetSubscription* sub, u32 T,
                               NetRemovalList* out) {
  const NetTiles* t = s->tile_state;
  u32 tile = net_subscription_tile(sub);
  // 1. A leaving page removes every member the connection does not keep otherwise.
  if (sub->state == NET_SUB_LEAVING) {
    const SpatialGrid* g = &s->grid;
    u32 cells[4];
    net_tile_cells(&s->grid, tile, cells);
    for (u32 x = cells[0]; x < cells[1]; ++x)
      for (u32 z = cells[2]; z < cells[3]; ++z) {
        // Cells are numbered z first within each x, and a cell's entries run up to the start of
        // the next cell.
        i32 cell = (i32)(z + (u32)g->cells_z * x);
        for (i32 e = g->cell_starts[cell]; e < g->cell_starts[cell + 1]; ++e) {
          u32 ghost = (u32)g->entries[e].id;
          if (ghost == 0 || ghost > s->max_ghosts || s->slots[ghost].tile_exempt || !in_shard(sub, ghost)) continue;
          if (held(c, ghost)) continue;
          u32 leaf = t->leaf_of[ghost];
          // The lookup matches live subscriptions only, so this leaving page can't find itself and
          // keep its own members.
          if (leaf != 0 && net_connection_find_subscription(c, leaf - 1, ghost)) continue;
          removal_push(out, ghost, s->slots[ghost].generation);
        }
      }
  }
  // Tiles of another level have no record here, so they skip the chain and go straight to the
  // search in step 5.
  bool current = net_tile_level(tile) == t->level;
  const NetTileRecord* rec = current ? &t->records[tile_number(tile)] : nullptr;
  // 2, 3. Nothing left since the removal tick, or a gap too long to catch up.
  if (current && !newer(rec->chain_tick, sub->removal_tick)) return true;
  if (!newer(T, sub->removal_tick)) return true;
  // Below this gap each tick still to be read has a buffer slot of its own in the ring.
  if (net_tick_diff(T, sub->removal_tick) >= (i32)NET_TILE_TICK_BUFFERS) return false;
  // 4. The tile's backward chain.
  if (current) {
    // Remembers the length before the chain walk. A broken chain is cut back to it, so the search
    // doesn't push the same removals twice, and step 1's entries survive.
    u32 mark = out->count, at_tick = rec->chain_tick, at_index = rec->chain_index;
    bool broken = false;
    while (newer(at_tick, sub->removal_tick)) {
      const NetTileTickBuffer* b = &t->buffers[at_tick % NET_TILE_TICK_BUFFERS];
      // A link counts only if the buffer still holds that tick and the index is the first record
      // of the tile's run. Starting inside the run would miss the records before it.
      if (b->tick != at_tick || at_index >= b->count || b->records[at_index].leaf != tile ||
          (at_index > 0 && b->records[at_index - 1].leaf == tile)) {
        broken = true;
        break;
      }
      // The run's first record carries the link to the next older tick of this tile.
      const NetTileRemoval* head = &b->records[at_index];
      for (u32 i = at_index; i < b->count && b->records[i].leaf == tile; ++i)
        net_subscription_removal_add(s, c, sub, &b->records[i], out);
      at_tick = head->next_tick;
      at_index = head->next_index;
    }
    if (!broken) return true;
    out->count = mark;
  }
  // 5. Every tick since the removal tick, searched for the tile.
  for (u32 tick = sub->removal_tick + 1; net_tick_diff(T, tick) >= 0; ++tick) {
    if (tick == 0) continue;
    const NetTileTickBuffer* b = &t->buffers[tick % NET_TILE_TICK_BUFFERS];
    // A slot holding another tick is passed over as having nothing for this one.
    if (b->tick != tick) continue;
    u32 first, end;
    records_of(b, tile, &first, &end);
    for (u32 i = first; i < end; ++i) net_subscription_removal_add(s, c, sub, &b->records[i], out);
  }
  return true;
}

// Returns the count of distinct ghost ids, sorted ascending in `out`, which stays null only
// without tiles or a subscription list.
u32 net_paged_individual_ghosts(NetcodeServer* s, NetServerConnection* c, u32 row, u32** out, Arena* arena) {
  const NetTiles* t = s->tile_state;
  NetSubscriptionList* l = c->subscriptions;
  *out = nullptr;
  if (!t || !l) return 0;
  const SpatialGrid* g = &s->grid;
  // Owners share 64 bits: rows 0 and 64 both use bit 1. A clash only costs a scan, since the owner
  // is compared exactly below.
  u64 bit = 1ull << ((row + 1) % 64);
  // This tick's plan may have found that no subscribed tile has a ghost that goes alone.
  if (l->alone_none_tick != 0 && l->alone_none_tick == s->gather_tick) {
    *out = (u32*)arena_alloc(arena, 4, 4, 0);
    return 0;
  }
  // Count first, then fill.
  u32 total = 0;
  for (int pass = 0; pass < 2; ++pass) {
    u32 n = 0, previous = 0xFFFFFFFFu;
    for (u32 i = 0; i < l->count; ++i) {
      const NetSubscription* sub = &l->items[i];
      u32 tile = net_subscription_tile(sub);
      // Pages of one tile lie next to each other in the list, so comparing with the previous tile
      // visits it once.
      if (sub->state != NET_SUB_LIVE || tile == previous || net_tile_level(tile) != t->level) continue;
      previous = tile;
      const NetTileRecord* rec = &t->records[tile_number(tile)];
      if (!rec->exempt_count && !rec->crowded && !(rec->owner_mask & bit)) continue;
      u32 cells[4];
      net_tile_cells(&s->grid, tile, cells);
      for (u32 x = cells[0]; x < cells[1]; ++x)
        for (u32 z = cells[2]; z < cells[3]; ++z) {
          i32 cell = (i32)(z + (u32)g->cells_z * x);
          for (i32 e = g->cell_starts[cell]; e < g->cell_starts[cell + 1]; ++e) {
            u32 ghost = (u32)g->entries[e].id;
            if (ghost == 0 || ghost > s->max_ghosts) continue;
            const NetGhostSlot* gs = &s->slots[ghost];
            // In a crowded tile every ghost goes alone; elsewhere only exempt ghosts and those
            // this connection owns.
            if (!rec->crowded && !gs->tile_exempt && gs->owner != row + 1) continue;
            // The array was sized by the first pass, so both passes must apply identical tests.
            if (pass == 1) (*out)[n] = ghost;
            n++;
          }
        }
    }
    if (pass == 0) {
      total = n;
      *out = (u32*)arena_alloc(arena, 4ull * (total + 1), 4, 0);
      if (total == 0) return 0;  // nothing goes alone: no second pass
    }
  }
  if (total > 1) {
    u32* scratch = (u32*)arena_alloc(arena, 4ull * total, 4, 0);
    // The sorted keys may end up in either buffer, hence the copy back.
    RadixSortResult r = radix_sort_auto_u32(*out, nullptr, scratch, nullptr, total, nullptr);
    if (r.keys != *out) memcpy(*out, r.keys, 4ull * total);
  }
  // Sorting made equal ids adjacent: 4, 7, 7, 9 becomes 4, 7, 9 and 3 is returned.
  u32 kept = 0;
  for (u32 i = 0; i < total; ++i)
    if (kept == 0 || (*out)[kept - 1] != (*out)[i]) (*out)[kept++] = (*out)[i];
  return kept;
}

// True when a single page of the previous leaf has every needed baseline; ticks found across
// several pages don't add up.
bool net_subscription_has_baselines(NetcodeServer* s, NetServerConnection* c, u32 g, const u32 ticks[3], u32 count) {
  const NetTiles* t = s->tile_state;
  NetSubscriptionList* l = c->subscriptions;
  if (!t || !l || g == 0 || g > s->max_ghosts || t->previous_leaf[g] == 0) return false;
  u32 previous = t->previous_leaf[g] - 1, entered = t->entered[g];
  for (u32 i = 0; i < l->count; ++i) {
    const NetSubscription* sub = &l->items[i];
    if (net_subscription_tile(sub) != previous || !in_shard(sub, g)) continue;
    if (sub->state != NET_SUB_LIVE && sub->state != NET_SUB_SUPERSEDED) continue;
    // Its fresh baselines, in order, while each is fresh.
    u32 fresh[3], n = 0;
    for (; n < 3 && sub->ticks[n]; ++n) {
      // The age wraps in eight bits: counter 250 with send counter 5 gives 10, still fresh. The
      // first stale one ends the list.
      if ((u8)(sub->send_counter - sub->counters[n] - 1) >= 32) break;
      fresh[n] = sub->ticks[n];
    }
    bool all = true;
    for (u32 k = 0; k < count && k < 3 && all; ++k) {
      // Only ticks before the ghost entered its present leaf have to come from the previous one.
      if (!newer(entered, ticks[k])) continue;
      bool found = false;
      for (u32 j = 0; j < n; ++j) found = found || fresh[j] == ticks[k];
      all = found;
    }
    if (all) return true;
  }
  return false;
}
