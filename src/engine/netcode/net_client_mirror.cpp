// The ghost mirror: histories, removal, entity binding, the serial commit, resynchronisation,
// the entity map callbacks, input rings and the apply phase's chunk list.
#include "engine/netcode/net_client.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_field_client.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_replay.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---------------------------------------------------------------------------------------------
// Histories

const u32* net_client_history_at_or_before(const NetcodeClient* c, const GhostMirrorEntry* e, u32 tick) {
  // An entry without a history block has nothing to look up, so callers must expect null from here
  // as well as from a search that finds no match.
  if (!e->history) return nullptr;
  u32 W = c->ghost_types[e->type].W;
  for (u32 i = 0; i < e->history_count; ++i) {
    // The head is the newest slot and i steps back in age. Adding NET_CLIENT_HISTORY first keeps
    // the unsigned subtraction from wrapping: head 1 with i 2 gives NET_CLIENT_HISTORY - 1, the
    // last slot.
    u32 slot = (e->history_head + NET_CLIENT_HISTORY - i) % NET_CLIENT_HISTORY;
    // The signed difference puts ticks in order. The walk runs from newest to oldest, so with
    // states stored in rising tick order the first hit is the closest one not after the tick asked
    // for.
    if (net_tick_diff(e->history_ticks[slot], tick) <= 0) return e->history + (u64)slot * W;
  }
  return nullptr;
}

// Exact match only: null when the tick was not stored or its slot has since been reused. The
// result points into the ring, so later stores can overwrite it.
const u32* net_client_history_at(const NetcodeClient* c, const GhostMirrorEntry* e, u32 tick) {
  if (!e->history) return nullptr;
  u32 W = c->ghost_types[e->type].W;
  for (u32 i = 0; i < e->history_count; ++i) {
    u32 slot = (e->history_head + NET_CLIENT_HISTORY - i) % NET_CLIENT_HISTORY;
    if (e->history_ticks[slot] == tick) return e->history + (u64)slot * W;
  }
  return nullptr;
}

// Moves the head before writing, so the head names the newest state and a full ring loses its
// oldest. The entry needs its history block by now, from net_client_take_history or a claimed
// spawn.
void net_client_history_store(NetcodeClient* c, GhostMirrorEntry* e, u32 tick, const u32* words) {
  u32 W = c->ghost_types[e->type].W;
  e->history_head = (e->history_head + 1) % NET_CLIENT_HISTORY;
  if (e->history_count < NET_CLIENT_HISTORY) e->history_count++;
  e->update_count++;
  e->history_ticks[e->history_head] = tick;
  if (W) memcpy(e->history + (u64)e->history_head * W, words, 4ull * W);
}

// Free blocks are kept per type because their size follows the type's W. A reused block still
// holds old words; the history_count of 0 in a fresh entry keeps lookups away from them.
u32* net_client_take_history(NetcodeClient* c, u32 type) {
  if (c->free_history_count[type]) return c->free_histories[type][--c->free_history_count[type]];
  u32 W = c->ghost_types[type].W;
  // A type without words still gets a real block, so a found tick gives a non-null pointer and
  // cannot be mistaken for a miss.
  return (u32*)net_client_alloc(c, 4ull * NET_CLIENT_HISTORY * (W ? W : 1));
}

// Parks the block on its type's free list instead of returning it to the allocator. It reads
// e->type, so it must run before the entry is cleared; head and count are left for the caller to
// reset.
void net_client_release_history(NetcodeClient* c, GhostMirrorEntry* e) {
  if (!e->history) return;
  u32 t = e->type;
  if (c->free_history_count[t] == c->free_history_capacity[t]) {
    u32 cap = c->free_history_capacity[t] ? c->free_history_capacity[t] * 2 : 64;
    c->free_histories[t] = (u32**)net_client_grow(c, c->free_histories[t], sizeof(u32*) * c->free_history_capacity[t],
                                                  sizeof(u32*) * cap);
    c->free_history_capacity[t] = cap;
  }
  c->free_histories[t][c->free_history_count[t]++] = e->history;
  e->history = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Removal and attachments

void net_client_stop_fading(NetcodeClient* c, u32 g) {
  GhostMirrorEntry* e = &c->mirror[g];
  // The correction pointer doubles as the mark of being in the fading list, so a ghost without one
  // skips the search.
  if (!e->correction) return;
  net_client_release(c, e->correction);
  e->correction = nullptr;
  e->correction_fresh = 0;
  e->correction_age = 0.0f;
  for (u32 i = 0; i < c->fading_count; ++i) {
    if (c->fading[i] != g) continue;
    // The last element fills the gap, so the list keeps no order.
    c->fading[i] = c->fading[--c->fading_count];
    break;
  }
}

void net_client_sync_input_ring(NetcodeClient* c, u32 g) {
  GhostMirrorEntry* e = &c->mirror[g];
  const NetComponentDesc* input = e->in_use ? c->ghost_types[e->type].type.input : nullptr;
  // Brings the ring in line with the entry and can be called after any change: an owned ghost in
  // use whose type has an input gets a ring if it lacks one, and in other cases an existing ring
  // is freed.
  if (e->in_use && e->owned && input) {
    if (e->input_ring) return;
    if (c->input_ring_count == c->input_ring_capacity) {
      u32 cap = c->input_ring_capacity ? c->input_ring_capacity * 2 : 8;
      // Growing moves the whole array, so a NetInputRing pointer obtained earlier from
      // net_client_input_ring_of does not survive it.
      c->input_rings = (NetClientInputRing*)net_client_grow(c, c->input_rings,
                                                            sizeof(NetClientInputRing) * c->input_ring_capacity,
                                                            sizeof(NetClientInputRing) * cap);
      c->input_ring_capacity = cap;
    }
    NetClientInputRing* ring = &c->input_rings[c->input_ring_count++];
    memset(ring, 0, sizeof *ring);
    ring->ghost = g;
    net_input_ring_init(&ring->ring, input->words, (Allocator*)c->alloc);
    ring->accumulators = (u32*)net_client_alloc(c, 4ull * (input->words ? input->words : 1));
    // Stored as index plus one, so 0 means no ring and a zeroed entry starts without one.
    e->input_ring = c->input_ring_count;
    return;
  }
  if (!e->input_ring) return;
  u32 at = e->input_ring - 1;
  NetClientInputRing* ring = &c->input_rings[at];
  net_client_release(c, ring->ring.entries);
  net_client_release(c, ring->accumulators);
  u32 last = --c->input_ring_count;
  // The last ring moves into the gap and its ghost must be told. With three rings and at 0, ring 2
  // moves to 0 and its ghost's input_ring goes from 3 to 1.
  if (at != last) {
    c->input_rings[at] = c->input_rings[last];
    c->mirror[c->input_rings[at].ghost].input_ring = at + 1;
  }
  e->input_ring = 0;
}

// Mode 1 predicts the ghost whoever owns it, mode 2 only when this client does. Other modes, an
// unused entry or a client that is not predicting give false.
bool net_client_is_predicted(const NetcodeClient* c, const GhostMirrorEntry* e) {
  if (!c->predicting || !e->in_use) return false;
  i32 mode = c->ghost_types[e->type].type.mask_mode;
  return mode == 1 || (mode == 2 && e->owned);
}

void net_client_remove_ghost(NetcodeClient* c, u32 g) {
  GhostMirrorEntry* e = &c->mirror[g];
  if (!e->in_use) return;
  // A ghost that goes far keeps its entity: the field's record of the same incarnation takes it.
  bool hand_over = false;
  NetFieldClient* f = (NetFieldClient*)c->field_client;
  // Predicted, owned and scene ghosts are not handed over, nor is an entity that has already died.
  if (!e->prediction && f && f->configured && !e->owned && !e->scene && e->entity &&
      ecs_is_alive(c->world, e->entity)) {
    NetFieldFarGhost* F = &f->ghosts[g];
    // A record's spawn_tick of 0 matches any incarnation. Against a ghost spawned at 40, a record
    // with 0 or 40 takes the entity; one with 39 does not, and the entity is destroyed below.
    hand_over = F->has_state && F->death_tick == 0 && (F->in_far_chain || F->listed) && F->type == e->type &&
                (F->spawn_tick == 0 || F->spawn_tick == e->spawn_tick);
    if (hand_over) {
      // Any other entity the record still holds goes first, since overwriting the handle would
      // leave it in the world with no owner here. The inequality test protects the entity being
      // handed over.
      if (F->entity && F->entity != e->entity && ecs_is_alive(c->world, F->entity))
        ecs_entity_destroy(c->world, F->entity);
      F->entity = e->entity;
      F->spawn_tick = e->spawn_tick;
      F->component_mask = e->component_mask;
      F->words_dirty = 1;
      F->blend_pending = 1;
      F->shown_ring = 0;
      net_field_client_mark(f, g);
    }
  }
  // Replay and prediction are told while the entry still has its entity, type and history; the
  // steps after this take those apart.
  net_replay_client_changing(c, g);
  net_predict_ghost_removed(c, g);
  net_client_stop_fading(c, g);
  if (!hand_over && e->entity && ecs_is_alive(c->world, e->entity)) ecs_entity_destroy(c->world, e->entity);
  net_client_release_history(c, e);
  // Cleared before the ring sync, which frees the ring only because the entry no longer counts as
  // in use. The memset comes last, as it wipes the input_ring index that the sync needs.
  e->in_use = 0;
  net_client_sync_input_ring(c, g);
  memset(e, 0, sizeof *e);
}

// ---------------------------------------------------------------------------------------------
// Entity map

u64 netcode_client_entity_from_ghost(void* client, u32 index, u32 spawn_tick) {
  NetcodeClient* c = (NetcodeClient*)client;
  // Valid ghost indices run from 1 to max_ghosts inclusive; 0 stands for no ghost.
  if (index < 1 || index > c->max_ghosts) return 0;
  const GhostMirrorEntry* e = &c->mirror[index];
  // An index can be reused, so the spawn tick must match too; a reference to an earlier
  // incarnation resolves to 0 instead of the new entity.
  return e->in_use && e->spawn_tick == spawn_tick ? e->entity : 0;
}

// On failure the outputs are left untouched, so a caller that must notice failure sets them
// beforehand.
void netcode_client_ghost_from_entity(void* client, u64 entity, u32* out_index, u32* out_spawn_tick) {
  NetcodeClient* c = (NetcodeClient*)client;
  if (!entity || !ecs_is_alive(c->world, entity)) return;
  const NetClientGhost* g = (const NetClientGhost*)ecs_get(c->world, entity, c->ghost_component);
  if (!g || g->index < 1 || g->index > c->max_ghosts) return;
  const GhostMirrorEntry* e = &c->mirror[g->index];
  // The component in the world can outlast the mirror entry, as with a scene ghost after
  // net_client_resync. The entry has to point back at this same entity before its index is
  // believed.
  if (!e->in_use || e->entity != entity) return;
  *out_index = g->index;
  *out_spawn_tick = e->spawn_tick;
}

// net_ghost must not be null. The returned ring lies inside the input_rings array, so use it
// before any call that can add or remove a ring.
bool net_client_input_ring_of(void* client, const void* net_ghost, u64 entity, NetInputRing** out_ring) {
  NetcodeClient* c = (NetcodeClient*)client;
  const NetClientGhost* g = (const NetClientGhost*)net_ghost;
  if (g->index < 1 || g->index > c->max_ghosts) return false;
  const GhostMirrorEntry* e = &c->mirror[g->index];
  if (!e->in_use || e->entity != entity || !e->input_ring) return false;
  *out_ring = &c->input_rings[e->input_ring - 1].ring;
  return true;
}

NetEntityMap net_client_entity_map(NetcodeClient* c) {
  NetEntityMap map;
  map.context = c;
  map.ghost_from_entity = netcode_client_ghost_from_entity;
  map.entity_from_ghost = netcode_client_entity_from_ghost;
  return map;
}

// ---------------------------------------------------------------------------------------------
// Entities

u64 net_ghost_spawn_default(NetcodeClient* c, const NetClientGhost* v) {
  const NetGhostCodec* codec = &c->ghost_types[v->type];
  u64 e = ecs_entity_new(c->world);
  ecs_set(c->world, e, c->ghost_component, v);
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  // Only the input and local states are added here, zeroed. Replicated components are left to
  // net_ghost_sync_components, which sees them missing from the mask and fills them from the
  // received words.
  if (codec->type.input) {
    void* zero = arena_alloc(arena, codec->type.input->size ? codec->type.input->size : 1, 16, 1);
    ecs_set(c->world, e, codec->input_id, zero);
  }
  for (u32 l = 0; l < codec->type.local_state_count; ++l) {
    void* zero = arena_alloc(arena, codec->type.local_states[l].size ? codec->type.local_states[l].size : 1, 16, 1);
    ecs_set(c->world, e, codec->local_state_ids[l], zero);
  }
  temp_scope_end(&scope);
  return e;
}

// Asks the world instead of assuming, because a spawn callback may add any set of components. Bit
// j stands for component j: having components 0 and 2 gives 5.
static u32 components_of(NetcodeClient* c, const NetGhostCodec* codec, u64 entity) {
  u32 mask = 0;
  if (!entity || !ecs_is_alive(c->world, entity)) return 0;
  for (u32 j = 0; j < codec->type.component_count; ++j)
    if (ecs_has(c->world, entity, codec->component_ids[j])) mask |= 1u << j;
  return mask;
}

void net_ghost_bind_entity(NetcodeClient* c, GhostMirrorEntry* m, u32 g, u32 presence) {
  // The type, spawn tick and ownership of the entry must be filled in before this call.
  NetClientGhost v{m->type, g, m->spawn_tick, m->owned};
  // A far ghost of the same incarnation hands its entity over; the entity glides to its place.
  NetFieldClient* f = (NetFieldClient*)c->field_client;
  if (f && f->configured && f->ghosts[g].entity) {
    NetFieldFarGhost* F = &f->ghosts[g];
    u64 entity = F->entity;
    // The record lets go of the entity on both paths, so the mirror and the field do not both hold
    // it.
    F->entity = 0;
    F->component_mask = 0;
    F->shown = 0;
    bool same = F->type == m->type && (F->spawn_tick == 0 || F->spawn_tick == m->spawn_tick);
    if (same && ecs_is_alive(c->world, entity)) {
      F->spawn_tick = m->spawn_tick;
      F->blend_pending = 1;
      m->entity = entity;
      ecs_set(c->world, entity, c->ghost_component, &v);
      m->component_mask = components_of(c, &c->ghost_types[m->type], m->entity);
      return;
    }
    // The entity belongs to another incarnation or type and the record has dropped it, so it is
    // destroyed here before a new one is spawned.
    if (ecs_is_alive(c->world, entity)) ecs_entity_destroy(c->world, entity);
  }
  m->entity = c->spawn ? c->spawn(c->spawn_user, c->world, &v, presence) : net_ghost_spawn_default(c, &v);
  m->component_mask = components_of(c, &c->ghost_types[m->type], m->entity);
}

void net_ghost_sync_components(NetcodeClient* c, GhostMirrorEntry* m, const u32* words) {
  const NetGhostCodec* codec = &c->ghost_types[m->type];
  u32 P = net_client_presence(codec, words);
  if (m->entity && ecs_is_alive(c->world, m->entity)) {
    NetEntityMap map = net_client_entity_map(c);
    Arena* arena = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, arena);
    void* value = arena_alloc(arena, c->max_component_size ? c->max_component_size : 1, 16, 0);
    for (u32 i = 0; i < codec->type.component_count; ++i) {
      u32 bit = 1u << i;
      const NetComponentDesc* d = codec->type.components[i];
      // Only differences touch the world. With P 0b011 and a component_mask of 0b110, component 0
      // is added from the words, component 2 is removed and component 1 is left alone.
      if ((P & bit) && !(m->component_mask & bit)) {
        // One buffer serves all components, so bytes that from_wire does not write would otherwise
        // carry over from the previous one.
        memset(value, 0, d->size);
        d->from_wire(&map, words + codec->first_word[i], value);
        ecs_set(c->world, m->entity, codec->component_ids[i], value);
      } else if (!(P & bit) && (m->component_mask & bit)) {
        ecs_remove(c->world, m->entity, codec->component_ids[i]);
      }
    }
    temp_scope_end(&scope);
  }
  // Set even when the entity is gone, so the mask follows the received state and the next commit
  // with the same presence skips this work.
  m->component_mask = P;
}

// ---------------------------------------------------------------------------------------------
// Serial commit

static void commit_item(NetcodeClient* c, const NetDecodeItem* item) {
  u32 g = item->ghost;
  GhostMirrorEntry* m = &c->mirror[g];
  const NetGhostCodec* codec = &c->ghost_types[item->type];
  u32 P = net_client_presence(codec, item->words);
  // Removal zeroes the entry, so a replaced ghost goes on through the new-ghost path below.
  if (item->replace) net_client_remove_ghost(c, g);
  // An owned ghost new to the mirror may be a predicted spawn of this client's own: it takes that
  // spawn's entity and prediction. Any other binds an entity of its own.
  if (!m->in_use && item->owned && net_predict_claim_spawn(c, m, g, item->type, item->spawn_tick))
    m->last_tick = c->decode_tick;
  if (!m->in_use) {
    memset(m, 0, sizeof *m);
    m->spawn_tick = item->spawn_tick;
    m->type = item->type;
    m->owned = item->owned;
    m->in_use = 1;
    m->last_tick = c->decode_tick;
    m->history = net_client_take_history(c, item->type);
    net_ghost_bind_entity(c, m, g, P);
  } else if (item->full && item->owned != m->owned) {
    // Ownership changes only on a full item. The component in the world holds its own copy, and
    // the ring sync below then adds or frees the input ring to match.
    m->owned = item->owned;
    if (m->entity && ecs_is_alive(c->world, m->entity)) {
      NetClientGhost* v = (NetClientGhost*)ecs_ensure(c->world, m->entity, c->ghost_component);
      v->owned = m->owned;
      ecs_modified(c->world, m->entity, c->ghost_component);
    }
  }
  net_client_history_store(c, m, c->decode_tick, item->words);
  // With equal masks this is skipped, and the commit writes no component values to the entity.
  if (m->component_mask != P) net_ghost_sync_components(c, m, item->words);
  net_client_sync_input_ring(c, g);
  // Runs last, when the history, components and input ring already reflect this item.
  net_predict_ghost_update(c, g);
  c->commits++;
}

// Bit i of the 128-bit mask stands for tick *ack_tick - 1 - i. Going from 10 to 13 with an empty
// mask shifts in a one and then two zeros, giving 0b100: bit 2 is tick 10. An *ack_tick of 0 means
// nothing was acknowledged yet, so no bit is set for it.
void net_ack_bits_advance(u32* ack_tick, u64 mask[2], u32 tick) {
  u32 b = *ack_tick;
  if (b != 0) {
    i32 n = net_tick_diff(tick, b);
    // The first shift brings in the old tick's bit and 128 more push it out, so any gap of 129 or
    // more leaves the same empty mask.
    u32 shifts = n <= 0 ? 0 : (n > 129 ? 129 : (u32)n);
    for (u32 i = 0; i < shifts; ++i) {
      // The high word goes first because it needs the top bit of the low word before that is
      // shifted out.
      mask[1] = mask[1] << 1 | mask[0] >> 63;
      mask[0] = mask[0] << 1 | (i == 0 ? 1u : 0u);
    }
  }
  *ack_tick = tick;
}

// Merges the lanes' lists by item index, so commits follow decode order however the items were
// spread. Lanes holding 0, 5 and 2, 3 commit as 0, 2, 3, 5. Each lane's list must already be
// ascending, as only its front is compared.
void net_client_commit_records(NetcodeClient* c) {
  u32 lanes = c->decode_lanes ? c->decode_lanes : 1;
  u32 at[NET_CLIENT_MAX_LANES] = {};
  for (;;) {
    u32 best_lane = NET_CLIENT_MAX_LANES, best = 0xFFFFFFFFu;
    for (u32 l = 0; l < lanes; ++l) {
      if (at[l] >= c->slow_counts[l]) continue;
      u32 item = c->slow_items[(u64)l * c->decode_item_capacity + at[l]];
      if (item < best) best = item, best_lane = l;
    }
    if (best_lane == NET_CLIENT_MAX_LANES) break;
    at[best_lane]++;
    commit_item(c, &c->decode_items[best]);
  }
  // In block mode the records are committed but the snapshot tick, time feedback and
  // acknowledgement stay as they were.
  if (c->block_mode) return;
  c->snapshot_tick = c->decode_tick;
  if (c->msg_feedback_present) {
    c->time_feedback = c->msg_feedback;
    c->time_feedback_valid = 1;
  }
  net_ack_bits_advance(&c->ack_tick, c->ack_mask, c->decode_tick);
  c->counters[NET_CLIENT_APPLIED]++;
}

// ---------------------------------------------------------------------------------------------
// Resynchronisation

void net_client_resync(NetcodeClient* c) {
  // Replay and prediction go first, while the mirror still holds the ghosts they refer to.
  net_replay_client_resync(c);
  net_predict_clear(c);
  for (u32 g = 1; g <= c->max_ghosts; ++g) {
    GhostMirrorEntry* m = &c->mirror[g];
    if (!m->in_use || !m->scene) {
      net_client_remove_ghost(c, g);
      // net_client_remove_ghost returns early for an unused entry, so a last_tick left there has
      // to be cleared separately.
      m->last_tick = 0;
      continue;
    }
    // A scene ghost keeps its entity in the world but leaves the mirror.
    net_client_stop_fading(c, g);
    net_client_release_history(c, m);
    // As in net_client_remove_ghost, the entry must be out of use before the sync for its input
    // ring to be freed.
    m->in_use = 0;
    net_client_sync_input_ring(c, g);
    memset(m, 0, sizeof *m);
  }
  for (u32 s = 0; s < c->scene_count; ++s) c->scenes[s].bound = 0;
  c->last_predicted_tick = 0;
  c->settled_tick = 0;
  // Zero puts net_ack_bits_advance back in its first-tick state, so the next snapshot claims no
  // earlier ones.
  c->ack_tick = 0;
  c->ack_mask[0] = c->ack_mask[1] = 0;
  c->time_feedback_valid = 0;
  c->msg.length = 0;
  c->msg_tick = 0;
  c->snapshot_count = 0;
  c->fragments.count = 0;
}

// ---------------------------------------------------------------------------------------------
// Apply chunks

void net_apply_chunks_build(NetcodeClient* c) {
  // The list is rebuilt from nothing on each call, while its storage is kept for reuse.
  c->apply_chunk_count = 0;
  for (u32 t = 0; t < c->ghost_type_count; ++t) {
    const NetGhostCodec* codec = &c->ghost_types[t];
    EcsIter it;
    ecs_query_iter(&it, &c->type_queries[t]);
    while (ecs_iter_next(&it)) {
      u32 n = (u32)it.count;
      // Splits each table into runs of at most NET_CLIENT_CHUNK_ROWS rows; a table with one row
      // more than two full runs gives three chunks, the last holding a single row.
      for (u32 r = 0; r < n; r += NET_CLIENT_CHUNK_ROWS) {
        if (c->apply_chunk_count == c->apply_chunk_capacity) {
          u32 cap = c->apply_chunk_capacity ? c->apply_chunk_capacity * 2 : 64;
          c->apply_chunks = (NetApplyChunk*)net_client_grow(c, c->apply_chunks,
                                                            sizeof(NetApplyChunk) * c->apply_chunk_capacity,
                                                            sizeof(NetApplyChunk) * cap);
          c->apply_chunk_capacity = cap;
        }
        NetApplyChunk* k = &c->apply_chunks[c->apply_chunk_count++];
        memset(k, 0, sizeof *k);
        k->type = t;
        k->first_row = r;
        k->end_row = r + NET_CLIENT_CHUNK_ROWS < n ? r + NET_CLIENT_CHUNK_ROWS : n;
        k->table = it.table;
        // The entity and column pointers are those of the whole table, the same in each of its
        // chunks, so rows are indexed from first_row up to but not including end_row.
        k->entities = it.entities;
        k->ghost_column = (u8*)ecs_iter_column(&it, 0);
        k->column_ids[0] = it.columns[0];
        for (u32 j = 0; j < codec->type.component_count; ++j) {
          // Column 0 is the ghost component and component j sits at j + 1, so the type's query
          // must list its terms in that order.
          k->columns[j] = (u8*)ecs_iter_column(&it, (i32)(j + 1));
          k->column_ids[j + 1] = it.columns[j + 1];
        }
      }
    }
  }
}
