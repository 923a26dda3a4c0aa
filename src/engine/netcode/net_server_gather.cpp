// The gather phases, ghost index release, page images and history lookups.
#include "engine/netcode/net_server_gather.h"

#include "engine/netcode/net_page.h"
#include "engine/netcode/net_server_tiles.h"

#include <smmintrin.h>
#include <string.h>

#include "engine/ecs/ecs_components.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_lagcomp.h"
#include "engine/netcode/net_server_intake.h"
#include "os/core/os_log.h"
#include "os/lanes/os_lanes.h"

void netcode_server_gather(NetcodeServer* s, u32 tick) {
  QX_ASSERTF(tick != 0, "netcode_server_gather: tick 0 is not a tick");
  s->next_gather_tick = tick;
}

// ---------------------------------------------------------------------------------------------
// Prepass and scan

static void add_chunk(NetcodeServer* s, u32 type, EcsMatch* m, const EcsQuery* q, u32 first, u32 end, bool rows_only,
                      bool quiet) {
  if (s->chunk_count == s->chunk_capacity) {
    u32 cap = s->chunk_capacity * 2;
    NetGatherChunk* grown = (NetGatherChunk*)s->alloc->alloc(s->alloc->ctx, sizeof(NetGatherChunk) * cap, 16, 1);
    memcpy(grown, s->chunks, sizeof(NetGatherChunk) * s->chunk_count);
    s->alloc->free(s->alloc->ctx, s->chunks);
    s->chunks = grown;
    s->chunk_capacity = cap;
  }
  NetGatherChunk* c = &s->chunks[s->chunk_count++];
  memset(c, 0, sizeof *c);
  c->type = type;
  c->first = first;
  c->end = end;
  EcsTable* t = m->table;
  c->entities = t->entities;
  const NetGhostCodec* codec = &s->types[type];
  for (u32 k = 0; k <= codec->type.component_count; ++k) {
    i32 slot = q->terms[k].slot;
    i16 column = slot >= 0 ? m->columns[slot] : -1;
    u8* data = column >= 0 ? t->columns[column].data : nullptr;
    if (k == 0) {
      c->ghosts = data;
    } else {
      c->components[k - 1] = data;
      c->marked[k - 1] = column >= 0 && s->pools[type].rows_tracked ? &t->columns[column] : nullptr;
    }
  }
  c->rows_only = rows_only;
  c->quiet = quiet;
  c->table_index = (u32)t->index;
  // A quiet table's rows hold the ghosts they held at its last scan, so its run of indices stands.
  const NetGhostTypePool* pool = &s->pools[type];
  if (quiet && c->table_index < pool->table_quiet_capacity && pool->table_run[c->table_index]) {
    c->run = 1;
    c->base = pool->table_base[c->table_index];
  }
}

// Whether the table's rows of the type hold their ghosts as at its last scan: none was a
// candidate then, and neither its structure nor its NetGhost column changed since it was seen (a
// NetGhost the server writes itself belongs to a candidate).
static bool table_quiet(const NetcodeServer* s, u32 type, const EcsMatch* m, const EcsQuery* q) {
  const NetGhostTypePool* pool = &s->pools[type];
  const EcsTable* t = m->table;
  if ((u32)t->index >= pool->table_quiet_capacity || !pool->table_quiet[t->index]) return false;
  i32 slot = q->terms[0].slot;
  i16 column = slot >= 0 ? m->columns[slot] : -1;
  return column >= 0 && __atomic_load_n(&t->ticks[0], __ATOMIC_RELAXED) == m->seen[0] &&
         __atomic_load_n(&t->ticks[column + 1], __ATOMIC_RELAXED) == m->seen[column + 1];
}

// Whether a changed table of a type with tracked rows changed only by rows ecs_set wrote (its
// structure as last seen, no other change stamp of the type's columns); the columns' bulk marks
// are cleared.
static bool rows_only_changed(const NetcodeServer* s, u32 type, const EcsMatch* m, const EcsQuery* q) {
  const NetGhostTypePool* pool = &s->pools[type];
  if (!pool->rows_tracked) return false;
  EcsTable* t = m->table;
  bool rows = __atomic_load_n(&t->ticks[0], __ATOMIC_RELAXED) == m->seen[0];
  for (u32 k = 1; k <= s->types[type].type.component_count; ++k) {
    i32 slot = q->terms[k].slot;
    i16 column = slot >= 0 ? m->columns[slot] : -1;
    if (column < 0 || !t->columns[column].bulk_mark) continue;
    t->columns[column].bulk_mark = 0;
    rows = false;
  }
  return rows;
}

void netcode_server_prepass(NetcodeServer* s) {
  u32 tick = s->next_gather_tick;
  QX_ASSERTF(tick != 0, "netcode_server_gather: tick 0 is not a tick");
  i32 elapsed = s->gather_tick ? net_tick_diff(tick, s->gather_tick) : 1;
  s->elapsed = elapsed < 1 ? 1 : (elapsed > (i32)NET_GATHER_MAX_ELAPSED ? NET_GATHER_MAX_ELAPSED : (u32)elapsed);
  s->gather_tick = tick;
  s->gather_counter++;
  netcode_server_grow_connections(s);
  netcode_server_tiles_prepass(s);
  if (s->page_cache) net_page_cache_tick(s->page_cache, s->alloc);
  net_codes_set_half(&s->codebook, tick);
  s->candidates = 0;
  s->image_count = 0;
  s->kill_count = 0;
  s->moved_count = 0;
  s->chunk_count = 0;
  s->building = s->history_valid ? (s->history_newest + 1) % NET_SERVER_HISTORY : 0;
  s->grid_used = s->positioned && s->connections_with_view > 0;
  if (s->ghost_set_version == 0) s->ghost_set_version = 1;
  for (u32 t = 0; t < s->type_count; ++t) {
    EcsQuery* q = &s->pools[t].query;
    for (EcsMatch* m = q->match_head; m; m = m->next) {
      if (!ecs_match_changed(q, m)) continue;
      bool rows_only = rows_only_changed(s, t, m, q), quiet = table_quiet(s, t, m, q);
      ecs_match_mark_seen(s->world, m);
      u32 rows = (u32)m->table->count;
      for (u32 r = 0; r < rows; r += NET_GATHER_CHUNK_ROWS)
        add_chunk(s, t, m, q, r, r + NET_GATHER_CHUNK_ROWS < rows ? r + NET_GATHER_CHUNK_ROWS : rows, rows_only,
                  quiet);
    }
  }
}

void netcode_server_scan(NetcodeServer* s, u32 lane, u32 lanes) {
  if (lane == 0) s->lanes_used = lanes;
  u64 share = lane_split_range(lane, lanes, s->max_connections);
  for (u32 r = lane_range_begin(share); r < lane_range_end(share); ++r) {
    NetServerConnection* c = &s->connections[r];
    if (!c->in_use || c->newest_final_input_tick == 0) continue;
    for (u32 k = s->elapsed; k >= 1; --k) {
      u32 t = net_tick_add(s->gather_tick, -(i32)(k - 1));
      f32 difference = (f32)net_tick_diff(t, c->newest_final_input_tick);
      c->input_lead = (c->input_lead * 7.0f + difference * 256.0f) / 8.0f;
    }
  }
  share = lane_split_range(lane, lanes, s->chunk_count);
  const NetGhostSlot* slots = s->slots;
  const u32 max_ghosts = s->max_ghosts;
  for (u32 i = lane_range_begin(share); i < lane_range_end(share); ++i) {
    NetGatherChunk* c = &s->chunks[i];
    if (c->quiet) continue;  // its rows hold their ghosts as they did at the last scan
    const u8* ghost_column = c->ghosts;
    const u64* entities = c->entities;
    const u32 type = c->type, first = c->first, end = c->end;
    u32 mask[8] = {0, 0, 0, 0, 0, 0, 0, 0}, candidates = 0;
    for (u32 row = first; row < end; ++row) {
      const NetGhost* g = (const NetGhost*)(ghost_column + (u64)row * sizeof(NetGhost));
      if (g->type != type) continue;
      const u32 index = g->index;
      if (index - 1u < max_ghosts && slots[index].entity == entities[row] && slots[index].state == NET_GHOST_LIVE)
        continue;
      u32 bit = row - first;
      mask[bit >> 5] |= 1u << (bit & 31);
      candidates++;
    }
    for (u32 k = 0; k < 8; ++k) c->mask[k] |= mask[k];
    c->candidates += candidates;
    if (c->candidates) __atomic_fetch_add(&s->candidates, c->candidates, __ATOMIC_RELAXED);
  }
}

// ---------------------------------------------------------------------------------------------
// Assign

static u32 take_index(NetcodeServer* s, u64 entity) {
  // A lag-compensated ghost's index waits while its history is still queryable.
  // While the field runs, a freed index waits until clients have had time to see its removal.
  bool fresh_enough = true;
  if (s->field && s->free_count > 0) {
    u32 freed = s->field->freed_at[s->free_ring[s->free_head]];
    fresh_enough = freed == 0 || net_tick_diff(s->gather_tick, freed) >= (i32)s->field->reuse_ticks ||
                   s->high_water >= s->max_ghosts;
  }
  if (s->free_count > 0 && fresh_enough && (!s->lag || net_lag_index_ready(s->lag, s->free_ring[s->free_head]))) {
    u32 index = s->free_ring[s->free_head];
    s->free_head = (s->free_head + 1) % s->max_ghosts;
    s->free_count--;
    return index;
  }
  if (s->high_water < s->max_ghosts) return ++s->high_water;
  LOG_ERROR("netcode", "netcode: % ghosts in use, raise max_ghosts; entity % is not replicated", s->max_ghosts, entity);
  return 0;
}

static u32 take_slot(NetcodeServer* s, u32 type) {
  NetGhostTypePool* p = &s->pools[type];
  u32 slot;
  if (p->free_count > 0) {
    slot = p->free_slots[--p->free_count];
  } else {
    QX_ASSERTF(p->next_unused < p->pages * NET_SERVER_PAGE_SLOTS, "netcode: type % ran out of slots",
               s->types[type].type.name);
    slot = p->next_unused++;
  }
  u32 page = slot / NET_SERVER_PAGE_SLOTS;
  if (!p->page_data[page]) {
    p->page_data[page] = (u32*)s->alloc->alloc(s->alloc->ctx, 4ull * (p->page_words ? p->page_words : 1), 16, 1);
    s->page_list[s->page_list_count++] = p->first_page + page;
  }
  return slot;
}

void netcode_server_assign(NetcodeServer* s) {
  if (s->candidates == 0) return;
  s->ghost_set_version++;
  for (u32 i = 0; i < s->chunk_count; ++i) {
    NetGatherChunk* c = &s->chunks[i];
    if (!c->candidates) continue;
    for (u32 row = c->first; row < c->end; ++row) {
      u32 bit = row - c->first;
      if (!((c->mask[bit >> 5] >> (bit & 31)) & 1u)) continue;
      NetGhost* g = (NetGhost*)(c->ghosts + (u64)row * sizeof(NetGhost));
      u64 entity = c->entities[row];
      u32 index = take_index(s, entity);
      g->index = index;
      if (!index) continue;
      u32 slot = take_slot(s, c->type);
      s->pools[c->type].slot_ghost[slot] = index;
      NetGhostSlot* gs = &s->slots[index];
      memset(gs, 0, sizeof *gs);
      gs->entity = entity;
      gs->generation = gs->owner_change_tick = gs->change_tick = s->gather_tick;
      gs->type = c->type;
      gs->slot = slot;
      if (s->lag) net_lag_forget_ghost(s->lag, index);
      gs->owner = g->owner;
      gs->state = NET_GHOST_LIVE;
      gs->tile_exempt = s->types[c->type].type.lag_compensated ||
                        net_block_worst_item(s->types[c->type].F, s->types[c->type].W) > NET_SERVER_ITEM_LIMIT;
      netcode_server_input_buffer(s, index, c->type);
      g->generation = s->gather_tick;
      if (s->field) s->field->new_slots[s->field->new_count++] = index;
    }
  }
}

void netcode_server_input_buffer(NetcodeServer* s, u32 index, u32 type) {
  const NetComponentDesc* input = s->types[type].type.input;
  if (!input) return;
  if (s->input_rings[index] && s->input_ring_capacity[index] >= input->words) {
    memset(s->input_rings[index]->ticks, 0, sizeof s->input_rings[index]->ticks);
    return;
  }
  if (s->input_rings[index]) {
    s->alloc->free(s->alloc->ctx, s->input_rings[index]->entries);
    s->alloc->free(s->alloc->ctx, s->input_rings[index]);
    s->input_rings[index] = nullptr;
  }
  netcode_server_prepare_input_ring(s, index);
}

// ---------------------------------------------------------------------------------------------
// Items and pages

// A live ghost's change word from its slot: the newer of its change and owner-change ticks, its
// flags, scene and type.
static inline u64 change_word(const NetcodeServer* s, const NetGhostSlot* gs) {
  u32 newer = net_tick_diff(gs->owner_change_tick, gs->change_tick) > 0 ? gs->owner_change_tick : gs->change_tick;
  bool positioned = s->types[gs->type].type.positioned != 0;
  return (u64)newer | (u64)(NET_CHANGE_LIVE | (positioned ? NET_CHANGE_POSITIONED : 0u) |
                            (gs->scene & 0x3FFFFFu) << 8 | gs->type)
                          << 32;
}

static inline void capture(NetcodeServer* s, const NetGhostCodec* codec, const NetGatherChunk* c, u32 row, u32* words) {
  u32 present = 0;
  for (u32 k = 0; k < codec->type.component_count; ++k) {
    const NetComponentDesc* d = codec->type.components[k];
    u32* out = words + codec->first_word[k];
    if (!c->components[k]) {
      memset(out, 0, 4ull * d->words);
      continue;
    }
    present |= 1u << k;
    d->to_wire(&s->input_source.entity_map, c->components[k] + (u64)row * d->size, out);
  }
  if (codec->presence_word) words[0] = present;
}

// Whether W words differ (a ghost's words are a few dozen bytes: compared inline, four at a time).
static inline bool words_differ(const u32* a, const u32* b, u32 W) {
  u64 d = 0;
  u32 j = 0;
  for (; j + 4 <= W; j += 4) {
    u64 x[2], y[2];
    memcpy(x, a + j, 16);
    memcpy(y, b + j, 16);
    d |= (x[0] ^ y[0]) | (x[1] ^ y[1]);
  }
  for (; j + 2 <= W; j += 2) {
    u64 x, y;
    memcpy(&x, a + j, 8);
    memcpy(&y, b + j, 8);
    d |= x ^ y;
  }
  if (j < W) d |= a[j] ^ b[j];
  return d != 0;
}

// A chunk's row marks over all the type's columns, taken into `marked` (and cleared: every row of
// the chunk is packed or known unchanged by the end of the items phase).
static void take_row_marks(const NetGatherChunk* c, u32 component_count, u8* marked) {
  memset(marked, 0, c->end - c->first);
  for (u32 k = 0; k < component_count; ++k) {
    EcsColumn* column = c->marked[k];
    if (!column || c->first >= column->row_mark_capacity) continue;
    u32 end = c->end < column->row_mark_capacity ? c->end : column->row_mark_capacity;
    u8* marks = column->row_marks + c->first;
    u32 n = end - c->first, r = 0;
    for (; r + 8 <= n; r += 8) {
      u64 x, y;
      memcpy(&x, marked + r, 8);
      memcpy(&y, marks + r, 8);
      x |= y;
      memcpy(marked + r, &x, 8);
    }
    for (; r < n; ++r) marked[r] |= marks[r];
    memset(marks, 0, n);
  }
}

// The rows the items phase looks at, a window of chunks at a time: chunk index << 9 | keep << 8 |
// row - first, where keep says the row was not marked and its words stand when its page has an
// image (rows_only).
static constexpr u32 NET_ITEMS_WINDOW = 2048;
static constexpr u32 NET_ITEMS_KEEP = 1u << 8;
static_assert(NET_GATHER_CHUNK_ROWS <= NET_ITEMS_KEEP, "a chunk's row must fit below the keep bit");

void netcode_server_items(NetcodeServer* s, u32 lane, u32 lanes) {
  u64 share = lane_split_range(lane, lanes, s->chunk_count);
  // A packed row is compared at once with the newest history's words of its slot: the pages phase
  // then has nothing left to do for it.
  const NetHistoryEntry* previous = s->history_valid ? &s->history[s->history_newest] : nullptr;
  NetGhostSlot* slots = s->slots;
  u32* captured = s->captured;
  f32* positions = s->positions;
  u8* dirty_pages = s->dirty_pages;
  u8* changed_pages = s->changed_pages;
  NetGatherChunk* chunks = s->chunks;
  const u32 counter = s->gather_counter, tick = s->gather_tick, max_ghosts = s->max_ghosts;
  const u32 page_count = s->page_count;
  // A row the ECS did not mark keeps its component values; while no ghost became or stopped being
  // live since the last items phase, the entity map its words were packed with stands too, so its
  // words are the slot's words.
  const bool same_set = s->items_version == s->ghost_set_version;
  const NetEntityMap* map = &s->input_source.entity_map;
  // The rows to look at of a window of chunks, then the window's moved ghosts, which join the
  // shared list at its end (one reservation per window instead of one per ghost, which lanes would
  // contend for); a page's flags are written only while not yet set.
  u32 todo[NET_ITEMS_WINDOW];
  u32 todo_index[NET_ITEMS_WINDOW];  // the listed rows' ghost indices
  u32 moved_here[NET_ITEMS_WINDOW];
  const u32 chunks_end = lane_range_end(share);
  for (u32 window = lane_range_begin(share); window < chunks_end;) {
    // First pass over the window's chunks: the marks, the rows that need no look at their slots,
    // and the list of the others in chunk and row order.
    u32 todo_count = 0, i = window;
    for (; i < chunks_end && todo_count + NET_GATHER_CHUNK_ROWS <= NET_ITEMS_WINDOW; ++i) {
      const NetGatherChunk* c = &chunks[i];
      const u32 ctype = c->type;
      u8 marked[NET_GATHER_CHUNK_ROWS];
      take_row_marks(c, s->types[ctype].type.component_count, marked);
      const bool rows_only = same_set && c->rows_only;
      // In a quiet table every row of the type still holds its ghost, with its owner, slot and page
      // image as at the last gather that packed it: an unmarked row needs no look at its slot.
      const bool settled = rows_only && c->quiet;
      const u32 rows = c->end - c->first, tag = i << 9;
      const NetGhost* chunk_ghosts = (const NetGhost*)(c->ghosts + (u64)c->first * sizeof(NetGhost));
      // (Separate loops per kind of chunk, to keep the tests out of the row loop.)
      if (settled && c->run) {
        // The rows' indices are known without reading them: base + row. Sixteen rows at a time
        // and without branches on the marks, which fall at random: the unmarked rows' stamps are
        // blended in, and the marked rows (a few in 64) listed from their bits.
        const u32 first_index = c->base + c->first;
        u32* stamps = captured + first_index;
        const __m128i stamp = _mm_set1_epi32((i32)counter), zero = _mm_setzero_si128();
        auto stamp16 = [&](u32 k) -> u64 {
          const __m128i m = _mm_loadu_si128((const __m128i*)(marked + k));
          const __m128i marks[4] = {m, _mm_srli_si128(m, 4), _mm_srli_si128(m, 8), _mm_srli_si128(m, 12)};
          for (u32 q = 0; q < 4; ++q) {
            const __m128i keep = _mm_cmpeq_epi32(_mm_cvtepu8_epi32(marks[q]), zero);
            __m128i* at = (__m128i*)(stamps + k + 4 * q);
            _mm_storeu_si128(at, _mm_blendv_epi8(_mm_loadu_si128(at), stamp, keep));
          }
          return (u64)((u32)_mm_movemask_epi8(_mm_cmpeq_epi8(m, zero)) ^ 0xFFFFu);
        };
        u32 k = 0;
        for (; k + 64 <= rows; k += 64) {
          u64 bits = stamp16(k) | stamp16(k + 16) << 16 | stamp16(k + 32) << 32 | stamp16(k + 48) << 48;
          for (; bits; bits &= bits - 1) {
            const u32 j = k + (u32)__builtin_ctzll(bits);
            todo_index[todo_count] = first_index + j;
            todo[todo_count++] = tag | j;
          }
        }
        for (; k + 16 <= rows; k += 16) {
          for (u64 bits = stamp16(k); bits; bits &= bits - 1) {
            const u32 j = k + (u32)__builtin_ctzll(bits);
            todo_index[todo_count] = first_index + j;
            todo[todo_count++] = tag | j;
          }
        }
        for (; k < rows; ++k) {
          if (!marked[k]) {
            stamps[k] = counter;
            continue;
          }
          todo_index[todo_count] = first_index + k;
          todo[todo_count++] = tag | k;
        }
      } else if (settled) {
        for (u32 k = 0; k < rows; ++k) {
          const NetGhost* g = &chunk_ghosts[k];
          if (g->type != ctype) continue;
          if (!marked[k]) {
            captured[g->index] = counter;
            continue;
          }
          if (g->index - 1u >= max_ghosts) continue;
          todo_index[todo_count] = g->index;
          todo[todo_count++] = tag | k;
        }
      } else {
        // Every row is read: whether the rows hold a run of indices is found on the way.
        const u32 base = rows ? chunk_ghosts[0].index - c->first : 0;
        u32 run = 1;
        for (u32 k = 0; k < rows; ++k) {
          const NetGhost* g = &chunk_ghosts[k];
          const bool mine = g->type == ctype && g->index - 1u < max_ghosts;
          run &= (u32)(mine & (g->index == base + c->first + k));
          if (!mine) continue;
          todo_index[todo_count] = g->index;
          todo[todo_count++] = tag | (rows_only && !marked[k] ? NET_ITEMS_KEEP : 0u) | k;
        }
        chunks[i].run = run;
        chunks[i].base = base;
      }
    }
    window = i;
    // The listed rows' slots, and then the words their pages hold and held, are scattered over the
    // server's arrays: each is asked for a few rows ahead of the row that reads it, across the
    // window's chunks.
    constexpr u32 SLOT_AHEAD = 32, WORDS_AHEAD = 16;
    u32 moved_n = 0;
    u32 chunk_at = 0xFFFFFFFFu;
    const NetGatherChunk* c = nullptr;
    u32 ctype = 0, W = 0, first_page = 0, only_at = 0, presence = 0;
    const NetGhostCodec* codec = nullptr;
    u32* const* page_data = nullptr;
    const u8* position_column = nullptr;
    u64 position_stride = 0;
    const NetComponentDesc* only = nullptr;
    const u8* only_column = nullptr;
    const u8* ghost_column = nullptr;
    const u64* entities = nullptr;
    u32 last_page = 0xFFFFFFFFu;
    const NetPageImage* before = nullptr;
    for (u32 t = 0; t < todo_count; ++t) {
      if (t + SLOT_AHEAD < todo_count) {
        const u32 ahead = todo[t + SLOT_AHEAD], ai = todo_index[t + SLOT_AHEAD];
        const NetGatherChunk* ac = &chunks[ahead >> 9];
        __builtin_prefetch(&slots[ai], 1);  // one whole line
        __builtin_prefetch(positions + 3ull * ai, 1);
        __builtin_prefetch(ac->ghosts + (u64)(ac->first + (ahead & 0xFFu)) * sizeof(NetGhost));
      }
      if (t + WORDS_AHEAD < todo_count) {
        const u32 ahead = todo[t + WORDS_AHEAD];
        const NetGatherChunk* ac = &chunks[ahead >> 9];
        const u32 arow = ac->first + (ahead & 0xFFu), ai = todo_index[t + WORDS_AHEAD];
        const NetGhostType* atype = &s->types[ac->type].type;
        for (u32 k = 0; k < atype->component_count; ++k)
          if (ac->components[k]) __builtin_prefetch(ac->components[k] + (u64)arow * atype->components[k]->size);
        const NetGhostSlot* as = &slots[ai];
        const u32 aslot = as->slot, apage = aslot / NET_SERVER_PAGE_SLOTS;
        const NetGhostTypePool* apool = &s->pools[ac->type];
        if (as->type == ac->type && apage < apool->pages && apool->first_page + apage < page_count) {
          const u32 aw = s->types[ac->type].W;
          const u64 at_bytes = 4ull * (aslot % NET_SERVER_PAGE_SLOTS) * aw;
          if (const u32* d = apool->page_data[apage]) {
            __builtin_prefetch((const u8*)d + at_bytes, 1);
            __builtin_prefetch((const u8*)d + at_bytes + 4ull * aw - 1, 1);
          }
          const NetPageImage* im = previous ? previous->pages[apool->first_page + apage] : nullptr;
          if (im) {
            __builtin_prefetch((const u8*)im->words + at_bytes);
            __builtin_prefetch((const u8*)im->words + at_bytes + 4ull * aw - 1);
          }
        }
      }
      const u32 entry = todo[t];
      if ((entry >> 9) != chunk_at) {
        chunk_at = entry >> 9;
        c = &chunks[chunk_at];
        ctype = c->type;
        codec = &s->types[ctype];
        const NetGhostType* type = &codec->type;
        const NetGhostTypePool* pool = &s->pools[ctype];
        page_data = pool->page_data;
        W = codec->W;
        first_page = pool->first_page;
        position_column = nullptr;
        position_stride = 0;
        if (type->positioned && c->components[type->position_component]) {
          position_column = c->components[type->position_component] + type->position_offset;
          position_stride = type->components[type->position_component]->size;
        }
        // A type of one component present in the table: its words straight from the one column.
        only = type->component_count == 1 && c->components[0] ? type->components[0] : nullptr;
        only_column = c->components[0];
        only_at = codec->first_word[0];
        presence = codec->presence_word;
        ghost_column = c->ghosts;
        entities = c->entities;
        last_page = 0xFFFFFFFFu;
        before = nullptr;
      }
      const u32 row = c->first + (entry & 0xFFu);
      const NetGhost* g = (const NetGhost*)(ghost_column + (u64)row * sizeof(NetGhost));
      const u32 index = todo_index[t];
      NetGhostSlot* gs = &slots[index];
      if (gs->entity != entities[row] || gs->state != NET_GHOST_LIVE) continue;
      if (gs->owner != g->owner) {
        gs->owner = g->owner;
        gs->owner_change_tick = tick;
        __atomic_store_n(&s->change_words[index], change_word(s, gs), __ATOMIC_RELAXED);
      }
      const u32 slot = gs->slot, page = first_page + slot / NET_SERVER_PAGE_SLOTS;
      if (page != last_page) {
        // Rows of a table mostly follow their slots: a page is looked up once for a run of them.
        last_page = page;
        before = previous ? previous->pages[page] : nullptr;
        if (!__atomic_load_n(&dirty_pages[page], __ATOMIC_RELAXED))
          __atomic_store_n(&dirty_pages[page], 1, __ATOMIC_RELAXED);
      }
      if ((entry & NET_ITEMS_KEEP) && before && gs->type == ctype) {
        captured[index] = counter;
        continue;
      }
      const u32 at = (slot % NET_SERVER_PAGE_SLOTS) * W;
      u32* words = page_data[slot / NET_SERVER_PAGE_SLOTS] + at;
      if (only) {
        only->to_wire(map, only_column + (u64)row * only->size, words + only_at);
        if (presence) words[0] = 1;
      } else {
        capture(s, codec, c, row, words);
      }
      if (position_column) {
        f32* to = positions + 3ull * index;
        const u8* from = position_column + (u64)row * position_stride;
        if (memcmp(to, from, 12) != 0) {
          memcpy(to, from, 12);
          moved_here[moved_n++] = index;
        }
      }
      // The row was read from its table, so the entity lives and its NetGhost names this index: the
      // pages phase need not look it up again (unless its type is not the slot's).
      if (gs->type != ctype) continue;
      captured[index] = counter;
      if (!before || words_differ(before->words + at, words, W)) {
        gs->change_tick = tick;
        __atomic_store_n(&s->change_words[index], change_word(s, gs), __ATOMIC_RELAXED);
        if (!__atomic_load_n(&changed_pages[page], __ATOMIC_RELAXED))
          __atomic_store_n(&changed_pages[page], 1, __ATOMIC_RELAXED);
      }
    }
    if (moved_n)
      memcpy(&s->moved[__atomic_fetch_add(&s->moved_count, moved_n, __ATOMIC_RELAXED)], moved_here, 4ull * moved_n);
  }
}

static NetPageImage** free_list(NetcodeServer* s, u32 type, u32 lane) {
  return &s->free_images[(u64)type * NET_SERVER_MAX_LANES + lane];
}

static void image_release(NetcodeServer* s, NetPageImage* image, u32 type, u32 lane) {
  if (--image->references > 0) return;
  image->next = *free_list(s, type, lane);
  *free_list(s, type, lane) = image;
}

static const u32* page_words(NetcodeServer* s, u32 page) {
  u32 type = s->page_type[page];
  return s->pools[type].page_data[page - s->pools[type].first_page];
}

// The last table a liveness check looked in and its NetGhost column (the ghosts of a page are
// mostly rows of one table).
struct GhostColumn {
  const EcsTable* table;
  i32 column;
};

// The entity lives and its NetGhost still names this index and type: one record lookup, the
// component read from the record's table (ecs_get's way, pending commands included, otherwise).
static bool ghost_alive(NetcodeServer* s, const NetGhostSlot* gs, u32 index, GhostColumn* last) {
  const EcsEntityRecord* r = ecs_entity_record(s->world, gs->entity);
  if (!r) return false;
  const NetGhost* g = nullptr;
  if (r->table) {
    if (r->table != last->table) last->table = r->table, last->column = ecs_table_column_index(r->table, s->ghost_id);
    if (last->column >= 0) g = (const NetGhost*)ecs_table_column_row(r->table, r->row, last->column);
  }
  if (!g) g = (const NetGhost*)ecs_get(s->world, gs->entity, s->ghost_id);
  return g && g->index == index && g->type == gs->type;
}

// Whether a page's slots hold a ghost the items phase did not pack this gather. A page whose slots
// hold a run of indices (slot k holding the first + k, as ghosts made together mostly do) has its
// stamps read as one run, four at a time.
static u32 page_left(const u32* ghosts, const u32* captured, u32 counter) {
  static_assert(NET_SERVER_PAGE_SLOTS % 4 == 0, "pages of whole groups of four slots");
  const u32 first = ghosts[0];
  const __m128i step = _mm_set1_epi32(4), stamp = _mm_set1_epi32((i32)counter);
  __m128i expect = _mm_add_epi32(_mm_set1_epi32((i32)first), _mm_setr_epi32(0, 1, 2, 3)), off = _mm_setzero_si128();
  for (u32 k = 0; k < NET_SERVER_PAGE_SLOTS; k += 4) {
    off = _mm_or_si128(off, _mm_xor_si128(_mm_loadu_si128((const __m128i*)(ghosts + k)), expect));
    expect = _mm_add_epi32(expect, step);
  }
  u32 left = 0;
  if (first != 0 && _mm_movemask_epi8(_mm_cmpeq_epi32(off, _mm_setzero_si128())) == 0xFFFF) {
    __m128i differ = _mm_setzero_si128();
    for (u32 k = 0; k < NET_SERVER_PAGE_SLOTS; k += 4)
      differ = _mm_or_si128(differ, _mm_xor_si128(_mm_loadu_si128((const __m128i*)(captured + first + k)), stamp));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(differ, _mm_setzero_si128())) != 0xFFFF;
  }
  for (u32 k = 0; k < NET_SERVER_PAGE_SLOTS; ++k)
    left |= (u32)(ghosts[k] != 0) & (u32)(captured[ghosts[k]] != counter);
  return left;
}

void netcode_server_pages(NetcodeServer* s, u32 lane, u32 lanes) {
  NetHistoryEntry* p = s->history_valid ? &s->history[s->history_newest] : nullptr;
  NetHistoryEntry* e = &s->history[s->building];
  u64 share = lane_split_range(lane, lanes, s->page_list_count);
  GhostColumn last = {nullptr, -1};
  const u32 pages_end = lane_range_end(share);
  for (u32 i = lane_range_begin(share); i < pages_end; ++i) {
    // The image a page a few places on gives up (it was made a whole history ago, long out of the
    // caches) has its head read at once: the head is asked for ahead. (Its words, which the copy
    // refills in order, are left to the processor's own prefetching: asking for them too was slower.)
    if (i + 8 < pages_end) {
      if (const NetPageImage* ahead = e->pages[s->page_list[i + 8]]) __builtin_prefetch(ahead, 1);
    }

    u32 page = s->page_list[i];
    u32 type = s->page_type[page];
    const NetGhostTypePool* pool = &s->pools[type];
    u32 W = s->types[type].W;
    const u32* words = page_words(s, page);
    NetPageImage* previous = p ? p->pages[page] : nullptr;
    bool dirty = s->dirty_pages[page] != 0;
    bool changed = s->changed_pages[page] != 0;
    u32 base = (page - pool->first_page) * NET_SERVER_PAGE_SLOTS;
    const u32* ghosts = pool->slot_ghost + base;
    const u32* captured = s->captured;
    u32 counter = s->gather_counter;
    // Most pages hold only ghosts the items phase packed (or none at all): one pass over the page
    // tells, and such a page needs no look at its slots.
    u32 left = page_left(ghosts, captured, counter);
    for (u32 k = 0; left && k < NET_SERVER_PAGE_SLOTS; ++k) {
      // The ghost slots a few places on that must be looked up are asked for ahead (their entities
      // are read next).
      if (k + 8 < NET_SERVER_PAGE_SLOTS && ghosts[k + 8] && captured[ghosts[k + 8]] != counter)
        __builtin_prefetch(&s->slots[ghosts[k + 8]]);
      u32 index = ghosts[k];
      if (!index) continue;
      // Packed this gather (live, alive, its page dirty): the items phase compared its words.
      if (captured[index] == counter) continue;
      NetGhostSlot* gs = &s->slots[index];
      if (gs->state != NET_GHOST_LIVE) continue;
      if (!ghost_alive(s, gs, index, &last)) {
        gs->state = NET_GHOST_FOUND_DEAD;
        u32 at = __atomic_fetch_add(&s->kill_count, 1, __ATOMIC_RELAXED);
        s->kill_list[at] = index;
        continue;
      }
      if (dirty && (!previous || words_differ(previous->words + k * W, words + k * W, W))) {
        gs->change_tick = s->gather_tick;
        __atomic_store_n(&s->change_words[index], change_word(s, gs), __ATOMIC_RELAXED);
        changed = true;
      }
    }
    s->dirty_pages[page] = 0;
    s->changed_pages[page] = 0;
    if (e->pages[page]) {
      image_release(s, e->pages[page], type, lane);
      e->pages[page] = nullptr;
    }
    if (changed || (dirty && !previous)) {
      NetPageImage** list = free_list(s, type, lane);
      if (*list) {
        NetPageImage* im = *list;
        *list = im->next;
        memcpy(im->words, words, 4ull * pool->page_words);
        im->tick = s->gather_tick;
        im->references = 0;
        e->pages[page] = im;
      } else {
        u32 at = __atomic_fetch_add(&s->image_count, 1, __ATOMIC_RELAXED);
        s->image_pages[at] = page;
      }
    } else {
      e->pages[page] = previous;
    }
    if (e->pages[page]) e->pages[page]->references++;
  }
}

NetPageImage* netcode_server_page_image(NetcodeServer* s, u32 page, u32 tick, u32 lanes, const u32* words) {
  u32 type = s->page_type[page];
  u32 n = s->pools[type].page_words;
  NetPageImage* im = nullptr;
  for (u32 l = 0; l < lanes && !im; ++l) {
    NetPageImage** list = free_list(s, type, l);
    if (*list) {
      im = *list;
      *list = im->next;
    }
  }
  if (!im) im = (NetPageImage*)s->alloc->alloc(s->alloc->ctx, sizeof(NetPageImage) + 4ull * n, 16, 0);
  memcpy(im->words, words, 4ull * n);
  im->tick = tick;
  im->references = 0;
  im->next = nullptr;
  return im;
}

// ---------------------------------------------------------------------------------------------
// Commit, kill and ids

// Records, per type and table, whether this gather's scan found no candidate in it.
static void note_quiet_tables(NetcodeServer* s) {
  for (u32 i = 0; i < s->chunk_count; ++i) {
    const NetGatherChunk* c = &s->chunks[i];
    NetGhostTypePool* p = &s->pools[c->type];
    if (c->table_index >= p->table_quiet_capacity) {
      u32 capacity = p->table_quiet_capacity ? p->table_quiet_capacity : 64;
      while (capacity <= c->table_index) capacity *= 2;
      u8* grown = (u8*)s->alloc->alloc(s->alloc->ctx, capacity, 16, 1);
      u8* grown_run = (u8*)s->alloc->alloc(s->alloc->ctx, capacity, 16, 1);
      u32* grown_base = (u32*)s->alloc->alloc(s->alloc->ctx, 4ull * capacity, 16, 1);
      if (p->table_quiet) {
        memcpy(grown, p->table_quiet, p->table_quiet_capacity);
        memcpy(grown_run, p->table_run, p->table_quiet_capacity);
        memcpy(grown_base, p->table_base, 4ull * p->table_quiet_capacity);
        s->alloc->free(s->alloc->ctx, p->table_quiet);
        s->alloc->free(s->alloc->ctx, p->table_run);
        s->alloc->free(s->alloc->ctx, p->table_base);
      }
      p->table_quiet = grown;
      p->table_run = grown_run;
      p->table_base = grown_base;
      p->table_quiet_capacity = capacity;
    }
    // A table's chunks come in row order: its rows hold a run of indices when every chunk's do,
    // from the same base.
    if (c->first == 0) {
      p->table_quiet[c->table_index] = 1;
      p->table_run[c->table_index] = (u8)c->run;
      p->table_base[c->table_index] = c->base;
    } else if (!c->run || c->base != p->table_base[c->table_index]) {
      p->table_run[c->table_index] = 0;
    }
  }
  for (u32 i = 0; i < s->chunk_count; ++i) {
    const NetGatherChunk* c = &s->chunks[i];
    if (c->candidates) s->pools[c->type].table_quiet[c->table_index] = 0;
  }
}

void netcode_server_commit(NetcodeServer* s) {
  note_quiet_tables(s);
  NetHistoryEntry* e = &s->history[s->building];
  u32 lanes = s->lanes_used ? s->lanes_used : 1;
  for (u32 i = 0; i < s->image_count; ++i) {
    u32 page = s->image_pages[i];
    e->pages[page] = netcode_server_page_image(s, page, s->gather_tick, lanes, page_words(s, page));
    e->pages[page]->references++;
  }
  if (s->history_valid == NET_SERVER_HISTORY) {
    u8* slot = &s->tick_entry[e->tick % NET_SERVER_TICK_TABLE];
    if (*slot == s->building) *slot = 255;
  }
  e->tick = s->gather_tick;
  s->tick_entry[e->tick % NET_SERVER_TICK_TABLE] = (u8)s->building;
  s->history_newest = s->building;
  if (s->history_valid < NET_SERVER_HISTORY) s->history_valid++;
  if (s->lag) {
    u32 oldest = (s->history_newest + NET_SERVER_HISTORY + 1 - s->history_valid) % NET_SERVER_HISTORY;
    s->lag->oldest_history_tick = s->history[oldest].tick;
  }
  s->items_version = s->ghost_set_version;
  if (s->kill_count) s->ghost_set_version++;
  // No ghost became live or stopped being live since the last "ids" (each such change raises the
  // version), so its lists stand, and the change words the items and pages phases rewrote for the
  // ghosts whose ticks they set are the ones that move.
  u32 lanes_used = s->lanes_used ? s->lanes_used : 1;
  s->ids_same = s->ids_valid && s->ids_version == s->ghost_set_version && s->ids_high_water == s->high_water &&
                s->ids_lanes == lanes_used && s->ids_grid == s->grid_used;
  s->ids_valid = 1;
  s->ids_version = s->ghost_set_version;
  s->ids_high_water = s->high_water;
  s->ids_lanes = lanes_used;
  s->ids_grid = s->grid_used;
  // Over the same live set, the last gather's grid (without hierarchies) stands: "ids" moves the
  // entries of ghosts that moved within their cells and lists those gone to other cells, which the
  // grid input phase relocates (or, when it cannot, rebuilds the grid).
  s->grid_rebuild = s->grid_used && !(s->ids_same && s->grid.refine_count == 0 && !s->grid.over_capacity);
  s->grid_mover_count = 0;
  s->ids_arrived = 0;
  for (u32 i = 1; i < s->kill_count; ++i) {
    u32 v = s->kill_list[i], j = i;
    for (; j > 0 && s->kill_list[j - 1] > v; --j) s->kill_list[j] = s->kill_list[j - 1];
    s->kill_list[j] = v;
  }
}

bool netcode_server_release_ghost(NetcodeServer* s, u32 index) {
  NetGhostSlot* gs = &s->slots[index];
  if (__atomic_load_n(&gs->references, __ATOMIC_ACQUIRE) != 0) return false;
  if (gs->scene && s->scenes[gs->scene - 1].pending != 0) return false;
  u32 expected = NET_GHOST_RELEASING;
  if (!__atomic_compare_exchange_n(&gs->state, &expected, (u32)NET_GHOST_FREE, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return false;
  u32 at = __atomic_fetch_add(&s->free_count, 1, __ATOMIC_ACQ_REL);
  s->free_ring[(s->free_head + at) % s->max_ghosts] = index;
  return true;
}

void netcode_server_kill(NetcodeServer* s, u32 lane, u32 lanes) {
  u64 share = lane_split_range(lane, lanes, s->kill_count);
  for (u32 i = lane_range_begin(share); i < lane_range_end(share); ++i) {
    u32 index = s->kill_list[i];
    NetGhostSlot* gs = &s->slots[index];
    NetGhostTypePool* p = &s->pools[gs->type];
    p->slot_ghost[gs->slot] = 0;
    u32 at = __atomic_fetch_add(&p->free_count, 1, __ATOMIC_RELAXED);
    p->free_slots[at] = gs->slot;
    gs->input_writer = 0;
    if (s->field) s->field->freed_at[index] = s->gather_tick;
    if (s->lag && s->lag->lag_types[gs->type]) net_lag_ghost_died(s->lag, index);
    __atomic_store_n(&gs->state, (u32)NET_GHOST_RELEASING, __ATOMIC_RELEASE);
    netcode_server_release_ghost(s, index);
  }
}

// "ids" over the same live set as last time: the lists, ranges and grid inputs stand, and so do the
// change words (those that moved were written where their ticks were set); the grid inputs take
// the positions of this gather.
static void ids_again(NetcodeServer* s, u32 lane, u32 lanes) {
  const SpatialGridInput* in = &s->grid_inputs[lane];
  if (!s->grid_used) return;
  u64 begin = lane_range_begin(lane_split_range(lane, lanes, s->high_water));
  if (__atomic_load_n(&s->grid_rebuild, __ATOMIC_RELAXED)) {
    for (u32 j = 0; j < in->count; ++j)
      memcpy(s->grid_positions + 3ull * (begin + j), s->positions + 3ull * s->grid_ids[begin + j], 12);
    return;
  }
  // Only the ghosts the items phase moved have new grid inputs. The grid took every lane's inputs
  // in lane order: a lane's first is after the lower lanes' ones.
  u32 first_item[NET_SERVER_MAX_LANES];
  for (u32 l = 0, sum = 0; l < s->ids_lanes; ++l) first_item[l] = sum, sum += s->grid_inputs[l].count;
  u64 moved = lane_split_range(lane, lanes, s->moved_count);
  // A moved ghost's grid place, its grid input, its item's cell and entry place, and then its entry
  // lie apart in memory, each found from the one before: they are asked for in steps ahead.
  const u32* moved_list = s->moved;
  const u32 moved_end = lane_range_end(moved);
  constexpr u32 PLACE_AHEAD = 48, ITEM_AHEAD = 24, ENTRY_AHEAD = 8;
  auto item_of = [&](u32 place) {
    return first_item[place >> 23] + ((place & 0x7FFFFFu) - s->lane_ranges[3 * (place >> 23)]);
  };
  for (u32 i = lane_range_begin(moved); i < moved_end; ++i) {
    if (i + PLACE_AHEAD < moved_end) {
      const u32 ahead = moved_list[i + PLACE_AHEAD];
      __builtin_prefetch(&s->grid_place[ahead]);
      __builtin_prefetch(s->positions + 3ull * ahead);
    }
    if (i + ITEM_AHEAD < moved_end) {
      const u32 place = s->grid_place[moved_list[i + ITEM_AHEAD]];
      if (place != NET_SERVER_NO_ROW) {
        __builtin_prefetch(s->grid_positions + 3ull * (place & 0x7FFFFFu), 1);
        spatial_grid_prefetch_item(&s->grid, item_of(place));
      }
    }
    if (i + ENTRY_AHEAD < moved_end) {
      const u32 place = s->grid_place[moved_list[i + ENTRY_AHEAD]];
      if (place != NET_SERVER_NO_ROW) spatial_grid_prefetch_entry(&s->grid, item_of(place));
    }
    u32 index = moved_list[i], place = s->grid_place[index];
    if (place == NET_SERVER_NO_ROW) continue;
    u32 l = place >> 23, at = place & 0x7FFFFFu;
    f32* to = s->grid_positions + 3ull * at;
    const f32* from = s->positions + 3ull * index;
    if (memcmp(to, from, 12) == 0) continue;
    memcpy(to, from, 12);
    u32 item = first_item[l] + (at - s->lane_ranges[3 * l]);
    if (spatial_grid_move(&s->grid, item, to)) continue;
    u32 k = __atomic_fetch_add(&s->grid_mover_count, 1, __ATOMIC_RELAXED);
    s->grid_movers[k] = item;
    memcpy(s->grid_mover_positions + 3ull * k, to, 12);
  }
  // The last lane out plans the relocation of the ghosts gone to other cells, which the grid input
  // phase applies on every lane; a relocation that cannot be made rebuilds the grid there.
  if (__atomic_add_fetch(&s->ids_arrived, 1, __ATOMIC_ACQ_REL) == lanes &&
      !spatial_grid_relocate_plan(&s->grid, s->grid_movers, s->grid_mover_positions, s->grid_mover_count))
    __atomic_store_n(&s->grid_rebuild, 1u, __ATOMIC_RELAXED);
}

void netcode_server_ids(NetcodeServer* s, u32 lane, u32 lanes) {
  if (lane == 0) s->lanes_used = lanes;
  u64 share = lane_split_range(lane, lanes, s->high_water);
  if (s->ids_same) {
    ids_again(s, lane, lanes);
    if (s->lag) net_lag_ids(s->lag, lane_range_begin(share), lane_range_end(share), lane, lanes);
    return;
  }
  u32 begin = lane_range_begin(share), live = 0, unpositioned = 0, grid = 0;
  for (u32 i = begin; i < lane_range_end(share); ++i) {
    u32 index = i + 1;
    const NetGhostSlot* gs = &s->slots[index];
    if (s->positioned) s->grid_place[index] = NET_SERVER_NO_ROW;
    if (gs->state != NET_GHOST_LIVE) {
      s->change_words[index] = 0;
      continue;
    }
    bool positioned = s->types[gs->type].type.positioned != 0;
    s->change_words[index] = change_word(s, gs);
    s->live[begin + live++] = index;
    if (!positioned) {
      s->unpositioned[begin + unpositioned++] = index;
    } else if (s->grid_used) {
      memcpy(s->grid_positions + 3ull * (begin + grid), s->positions + 3ull * index, 12);
      s->grid_place[index] = lane << 23 | (begin + grid);
      s->grid_ids[begin + grid++] = index;
    }
  }
  s->lane_ranges[3 * lane] = begin;
  s->lane_ranges[3 * lane + 1] = live;
  s->lane_ranges[3 * lane + 2] = unpositioned;
  SpatialGridInput* in = &s->grid_inputs[lane];
  memset(in, 0, sizeof *in);
  if (s->grid_used) {
    in->positions = s->grid_positions + 3ull * begin;
    in->position_stride = 12;
    in->ids = s->grid_ids + begin;
    in->count = grid;
  }
  if (s->lag) net_lag_ids(s->lag, begin, lane_range_end(share), lane, lanes);
}

// ---------------------------------------------------------------------------------------------
// History

NetHistoryEntry* netcode_server_history_find(NetcodeServer* s, u32 tick) {
  if (!s->history_valid || tick == 0) return nullptr;
  u8 at = s->tick_entry[tick % NET_SERVER_TICK_TABLE];
  if (at != 255 && s->history[at].tick == tick) return &s->history[at];
  u32 oldest = (s->history_newest + NET_SERVER_HISTORY + 1 - s->history_valid) % NET_SERVER_HISTORY;
  if (net_tick_diff(tick, s->history[oldest].tick) < 0 || net_tick_diff(tick, s->history[s->history_newest].tick) > 0)
    return nullptr;
  u32 lo = 0, hi = s->history_valid;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    NetHistoryEntry* e = &s->history[(oldest + mid) % NET_SERVER_HISTORY];
    i32 d = net_tick_diff(e->tick, tick);
    if (d == 0) return e;
    if (d < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

const u32* netcode_server_ghost_words_at(NetcodeServer* s, u32 ghost, u32 tick) {
  if (ghost < 1 || ghost > s->max_ghosts || !s->history_valid) return nullptr;
  const NetGhostSlot* gs = &s->slots[ghost];
  const NetGhostTypePool* pool = &s->pools[gs->type];
  u32 page = pool->first_page + gs->slot / NET_SERVER_PAGE_SLOTS;
  NetHistoryEntry* e = netcode_server_history_find(s, tick);
  if (!e) {
    u32 oldest = (s->history_newest + NET_SERVER_HISTORY + 1 - s->history_valid) % NET_SERVER_HISTORY;
    e = &s->history[oldest];
    if (net_tick_diff(tick, e->tick) >= 0) return nullptr;
    if (e->pages[page] && net_tick_diff(e->pages[page]->tick, tick) > 0) return nullptr;
  }
  const NetPageImage* im = e->pages[page];
  return im ? im->words + (gs->slot % NET_SERVER_PAGE_SLOTS) * s->types[gs->type].W : nullptr;
}
