// Predicted entities: entries with their pooled state blocks, saved states, server states applied
// and compared, display values with correction smoothing, lost entities and inputs put back.
#include "engine/netcode/net_predict.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_resources.h"
#include "engine/ecs/ecs_world.h"
#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_delta.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

namespace {

u64 align16(u64 v) { return (v + 15) & ~15ull; }

const NetGhostCodec* codec_of(const NetPredict* p, const NetPredictEntry* e) {
  return &p->client->ghost_types[e->ghost_type];
}

u32 presence_of(const u8* state) {
  u32 w;
  memcpy(&w, state, 4);
  return w;
}

void set_presence(u8* state, u32 w) { memcpy(state, &w, 4); }

// The component id of replicated component i (i < count) or local state i - count.
u64 component_id(const NetGhostCodec* codec, u32 i) {
  u32 n = codec->type.component_count;
  return i < n ? codec->component_ids[i] : codec->local_state_ids[i - n];
}
u32 component_size(const NetGhostCodec* codec, u32 i) {
  u32 n = codec->type.component_count;
  return i < n ? codec->type.components[i]->size : codec->type.local_states[i - n].size;
}
u32 presence_bit(const NetGhostCodec* codec, u32 i) {
  u32 n = codec->type.component_count;
  return i < n ? 1u << i : 1u << (NET_PREDICT_LOCAL_BIT + i - n);
}

// The class of a ghost selects its field mask: owned + 2 x predicted.
u32 class_of(const NetcodeClient* c, const NetPredictEntry* e) {
  const GhostMirrorEntry* m = &c->mirror[e->ghost_index];
  i32 mode = c->ghost_types[e->ghost_type].type.mask_mode;
  u32 owned = m->owned ? 1u : 0u;
  u32 predicted = (mode == 1 || (mode == 2 && owned)) ? 1u : 0u;
  return owned + 2 * predicted;
}

bool field_in(const NetGhostCodec* codec, u32 set, u32 field) {
  return (codec->mask_sets[set][field / 32] >> (field % 32) & 1u) != 0;
}

bool component_in_class(const NetGhostCodec* codec, u32 set, u32 j) {
  const NetComponentDesc* d = codec->type.components[j];
  for (u32 f = 0; f < d->fields; ++f)
    if (field_in(codec, set, codec->first_field[j] + f)) return true;
  return false;
}

u32 server_presence(const NetGhostCodec* codec, const u32* words) {
  return codec->presence_word ? words[0] : codec->all_components;
}

void* predict_alloc(const NetcodeClient* c, u64 size) { return net_client_alloc(c, size); }

}  // namespace

// The entries of one client tick mostly started their corrections on the same tick, so they ask
// for the same weight one after the other: the last answer is kept per thread.
struct CorrectionMemo {
  f32 correction_time, t, factor;
  u32 valid;
};
static thread_local CorrectionMemo t_correction_memo;

f32 net_predict_correction_factor(f32 correction_time, f32 t) {
  if (t == 0.0f) return 1.0f;  // a correction just started, as the power gives it
  CorrectionMemo* m = &t_correction_memo;
  if (m->valid && m->t == t && m->correction_time == correction_time) return m->factor;
  f32 T = correction_time > 0.0f ? correction_time : NET_CLIENT_DEFAULT_CORRECTION_TIME;
  f32 f = powf(0.01f, t / T);
  *m = CorrectionMemo{correction_time, t, f, 1};
  return f;
}

// ---------------------------------------------------------------------------------------------
// Entries and pools

// A pool allocation holds its 64 blocks slot by slot: the states of one slot of all 64 blocks lie
// side by side, so that saving one tick of many entries (the backup after each re-simulated step)
// and putting them back write a run of memory instead of one cache line per entry, each in
// another block. A block is addressed by its slot-0 state; its slot s lies 64 states further per
// slot.
static u64 slot_stride(const NetGhostCodec* codec) { return (u64)codec->storage_size * NET_PREDICT_POOL_BLOCKS; }

u8* net_predict_state_block(NetPredict* p, u32 type) {
  if (!p->state_pools[type]) {
    u64 size = p->client->ghost_types[type].storage_size;
    u8* chunk = (u8*)predict_alloc(p->client, 16 + (u64)p->block_sizes[type] * NET_PREDICT_POOL_BLOCKS +
                                                  4ull * NET_PREDICT_RING * NET_PREDICT_POOL_BLOCKS);
    memcpy(chunk, &p->state_chunks[type], sizeof(u8*));
    p->state_chunks[type] = chunk;
    // Pushed from the last so that the lowest block is handed out first.
    for (u32 i = NET_PREDICT_POOL_BLOCKS; i-- > 0;) {
      u8* block = chunk + 16 + size * i;
      memcpy(block, &p->state_pools[type], sizeof(u8*));
      p->state_pools[type] = block;
    }
  }
  u8* block = p->state_pools[type];
  memcpy(&p->state_pools[type], block, sizeof(u8*));
  return block;
}

// The ring ticks of a block: after the pool allocation's states, slot by slot like them (the
// ticks of one slot of its 64 blocks side by side).
static u32* block_ticks(const NetPredict* p, u32 type, const u8* block) {
  u64 size = p->client->ghost_types[type].storage_size;
  u64 states = (u64)p->block_sizes[type] * NET_PREDICT_POOL_BLOCKS;
  for (u8* chunk = p->state_chunks[type]; chunk;) {
    if (block >= chunk + 16 && block < chunk + 16 + size * NET_PREDICT_POOL_BLOCKS)
      return (u32*)(chunk + 16 + states) + (block - chunk - 16) / size;
    memcpy(&chunk, chunk, sizeof(u8*));
  }
  QX_ASSERTF(false, "netcode: a state block outside its type's pool");
  return nullptr;
}

static void release_block(NetPredict* p, u32 type, u8* block) {
  memcpy(block, &p->state_pools[type], sizeof(u8*));
  p->state_pools[type] = block;
}

u32 net_predict_entry_add(NetPredict* p, u64 entity, u32 ghost_index, u32 type) {
  NetcodeClient* c = p->client;
  if (p->entry_count == p->entry_capacity) {
    u32 cap = p->entry_capacity ? p->entry_capacity * 2 : 16;
    // Aligned to the entries' cache lines, so that each entry's first line is one line.
    auto* grown = (NetPredictEntry*)c->alloc->alloc(c->alloc->ctx, sizeof(NetPredictEntry) * cap,
                                                    alignof(NetPredictEntry), 1);
    if (p->entries) memcpy(grown, p->entries, sizeof(NetPredictEntry) * p->entry_capacity);
    net_client_release(c, p->entries);
    p->entries = grown;
    auto* refs = (NetPredictBackupRef*)c->alloc->alloc(c->alloc->ctx, sizeof(NetPredictBackupRef) * cap, 64, 1);
    if (p->backup_refs) memcpy(refs, p->backup_refs, sizeof(NetPredictBackupRef) * p->entry_capacity);
    net_client_release(c, p->backup_refs);
    p->backup_refs = refs;
    net_client_release(c, p->fixups);
    net_client_release(c, p->expired);
    p->fixups = (NetPredictFixup*)predict_alloc(c, sizeof(NetPredictFixup) * 2ull * cap);
    p->expired = (u32*)predict_alloc(c, 4ull * cap);
    p->fixup_count = 0;
    p->expired_count = 0;
    p->entry_capacity = cap;
  }
  u32 index = p->entry_count++;
  NetPredictEntry* e = &p->entries[index];
  memset(e, 0, sizeof *e);
  e->entity = entity;
  e->ghost_index = ghost_index;
  e->ghost_type = type;
  e->state_block = net_predict_state_block(p, type);
  e->tick_ring = block_ticks(p, type, e->state_block);
  for (u32 slot = 0; slot < NET_PREDICT_RING; ++slot) net_predict_ring_tick(e, slot) = 0;
  e->shown = net_predict_slot(p, e, NET_PREDICT_RING);
  e->correction = net_predict_slot(p, e, NET_PREDICT_RING + 1);
  set_presence(e->shown, 0);
  p->backup_refs[index] = NetPredictBackupRef{entity, e->state_block, e->tick_ring, type, 0};
  if (ghost_index) c->mirror[ghost_index].prediction = p->entry_count;
  return index;
}

void net_predict_entry_remove(NetPredict* p, u32 index, bool remove_marker) {
  NetcodeClient* c = p->client;
  NetPredictEntry* e = &p->entries[index];
  if (e->ghost_index) c->mirror[e->ghost_index].prediction = 0;
  if (remove_marker && e->entity && ecs_is_alive(c->world, e->entity))
    ecs_remove(c->world, e->entity, c->predicted_component);
  release_block(p, e->ghost_type, e->state_block);
  u32 last = --p->entry_count;
  if (index == last) return;
  *e = p->entries[last];
  p->backup_refs[index] = p->backup_refs[last];
  if (e->ghost_index) c->mirror[e->ghost_index].prediction = index + 1;
  if (e->entity && ecs_is_alive(c->world, e->entity) && ecs_get(c->world, e->entity, c->predicted_component))
    net_predict_mark(p, e, false);
}

// ---------------------------------------------------------------------------------------------
// Saved states

// Saved states are small runs of component bytes: the usual sizes copy and compare inline.
static inline void copy_bytes(u8* dst, const u8* src, u32 size) {
  switch (size) {
    case 4: memcpy(dst, src, 4); break;
    case 8: memcpy(dst, src, 8); break;
    case 12: memcpy(dst, src, 12); break;
    case 16: memcpy(dst, src, 16); break;
    default: memcpy(dst, src, size); break;
  }
}
static inline bool same_bytes(const u8* a, const u8* b, u32 size) {
  switch (size) {
    case 4: return memcmp(a, b, 4) == 0;
    case 8: return memcmp(a, b, 8) == 0;
    case 12: return memcmp(a, b, 12) == 0;
    case 16: return memcmp(a, b, 16) == 0;
    default: return memcmp(a, b, size) == 0;
  }
}

// The same for a type whose components are all of those sizes (NetPredictLayout::small_sizes),
// without a call: one word of 8 or of 4 bytes, else two words of 8 (overlapping for 12).
static inline void copy_small(u8* dst, const u8* src, u32 size) {
  if (size == 8) {
    memcpy(dst, src, 8);
  } else if (size == 4) {
    memcpy(dst, src, 4);
  } else {
    u64 a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + size - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + size - 8, &b, 8);
  }
}
// Writes a small component's saved bytes where they differ from the present ones, comparing and
// copying the same loaded words; 1 when it wrote.
static inline u32 put_small(u8* dst, const u8* src, u32 size) {
  if (size == 8) {
    u64 s, d;
    memcpy(&s, src, 8);
    memcpy(&d, dst, 8);
    if (s == d) return 0;
    memcpy(dst, &s, 8);
  } else if (size == 4) {
    u32 s, d;
    memcpy(&s, src, 4);
    memcpy(&d, dst, 4);
    if (s == d) return 0;
    memcpy(dst, &s, 4);
  } else {
    u64 s0, s1, d0, d1;
    memcpy(&s0, src, 8);
    memcpy(&s1, src + size - 8, 8);
    memcpy(&d0, dst, 8);
    memcpy(&d1, dst + size - 8, 8);
    if (((s0 ^ d0) | (s1 ^ d1)) == 0) return 0;
    memcpy(dst, &s0, 8);
    memcpy(dst + size - 8, &s1, 8);
  }
  return 1;
}

// The table and row that hold an entity's components. Only outside a flush: while commands are
// deferred a component may still be pending, and the ECS's own look-ups see it.
struct EntityRow {
  EcsTable* table;
  u32 row;
};
// A table's column of a component: the small ids every registered component has are looked up
// in the table's own map without a call.
static inline i32 column_of(const EcsTable* t, u64 id) {
  if (id < ECS_SMALL_ID_LIMIT) {
    i16 v = t->column_map ? t->column_map[id] : 0;
    return v <= 0 ? -1 : v - 1;
  }
  return ecs_table_column_index(t, id);
}
// A component's bytes in that row; its size is known, so the column's info is not read.
static inline u8* row_bytes(const EntityRow& at, i32 col, u32 size) {
  return at.table->columns[col].data + (u64)at.row * size;
}
static bool entity_row(EcsWorld* w, u64 entity, EntityRow* out) {
  if (w->deferring) return false;
  EcsEntityRecord* r = ecs_entity_record(w, entity);
  if (!r || !r->table) return false;
  out->table = r->table;
  out->row = r->row;
  return true;
}
// The same for an entry's entity, first at the row it was last found in: a row still holding the
// entity is where the entity is (tables are never freed), which saves the record look-up. The
// entry keeps the columns of its table, found again only when the entity moved to another table.
static __attribute__((noinline)) bool entry_row_find(const NetPredict* p, NetPredictEntry* e, EntityRow* out) {
  if (!entity_row(p->client->world, e->entity, out)) return false;
  if (out->table != e->row_table) {
    const NetPredictLayout* l = &p->layouts[e->ghost_type];
    u32 presence = 0;
    for (u32 i = 0; i < l->all; ++i) {
      i32 col = column_of(out->table, l->ids[i]);
      e->row_columns[i] = (i16)col;
      if (col >= 0) presence |= l->bits[i];
    }
    e->row_presence = presence;
    e->row_predicted = (i16)column_of(out->table, p->client->predicted_component);
    e->row_table = out->table;
  }
  e->row = out->row;
  return true;
}
static inline __attribute__((always_inline)) bool entry_row(const NetPredict* p, NetPredictEntry* e,
                                                           EntityRow* out) {
  if (p->client->world->deferring) return false;
  EcsTable* t = e->row_table;
  if (t && e->row < (u32)t->count && t->entities[e->row] == e->entity) {
    out->table = t;
    out->row = e->row;
    return true;
  }
  return entry_row_find(p, e, out);
}

// The entity's components found through the ECS (during a flush, or an entity without a table).
static __attribute__((noinline)) u32 capture_looked_up(NetPredict* p, NetPredictEntry* e, u8* state, u32 n) {
  const NetPredictLayout* l = &p->layouts[e->ghost_type];
  EcsWorld* w = p->client->world;
  u32 P = 0;
  for (u32 i = 0; i < n; ++i) {
    const void* v = ecs_get(w, e->entity, l->ids[i]);
    if (!v) continue;
    memcpy(state + l->offsets[i], v, l->sizes[i]);
    P |= l->bits[i];
  }
  return P;
}

static inline __attribute__((always_inline)) void capture_into(NetPredict* p, NetPredictEntry* e, u8* state,
                                                               bool replicated_only) {
  const NetPredictLayout* l = &p->layouts[e->ghost_type];
  u32 n = replicated_only ? l->replicated : l->all;
  u32 P;
  EntityRow at;
  if (entry_row(p, e, &at)) {
    for (u32 i = 0; i < n; ++i) {
      i32 col = e->row_columns[i];
      if (col >= 0) copy_bytes(state + l->offsets[i], row_bytes(at, col, l->sizes[i]), l->sizes[i]);
    }
    P = e->row_presence & (replicated_only ? l->replicated_bits : l->all_bits);
  } else {
    P = capture_looked_up(p, e, state, n);
  }
  set_presence(state, P);
}

// The entity is still in the row it was last found in, outside a flush: its columns are known.
static inline __attribute__((always_inline)) bool entry_row_holds(const NetPredict* p, const NetPredictEntry* e) {
  // One test after another, each its own branch: combined, the first two hold registers of their own.
  if (__builtin_expect(p->world->deferring != 0, 0)) return false;
  const EcsTable* t = e->row_table;
  if (__builtin_expect(t == nullptr, 0)) return false;
  const u32 row = e->row;
  if (__builtin_expect(row >= (u32)t->count, 0)) return false;
  return t->entities[row] == e->entity;
}

static __attribute__((noinline)) void capture_found(NetPredict* p, NetPredictEntry* e, u32 tick) {
  capture_into(p, e, net_predict_slot(p, e, tick % NET_PREDICT_RING), false);
  net_predict_ring_tick(e, tick % NET_PREDICT_RING) = tick;
}

// The copies of the usual case for a type of more than one component, out of line so that a type
// of one keeps to the registers a call may clobber.
static __attribute__((noinline)) void capture_small_all(const NetPredictLayout* l, const NetPredictEntry* e,
                                                        u8* state, u32 n) {
  const EcsColumn* columns = e->row_table->columns;
  const u64 row = e->row;
  for (u32 i = 0; i < n; ++i) {
    i32 col = e->row_columns[i];
    if (col < 0) continue;
    u32 size = l->sizes[i];
    copy_small(state + l->offsets[i], columns[col].data + row * size, size);
  }
}

// The usual case copies in place (a type with only small components, the entity in the row it
// was last found in); the row found again, or the components looked up, out of line.
void net_predict_capture(NetPredict* p, NetPredictEntry* e, u32 tick) {
  const NetPredictLayout* l = &p->layouts[e->ghost_type];
  const u32 n = l->small_all;
  if (n == 0 || !entry_row_holds(p, e)) return capture_found(p, e, tick);
  const u32 slot = tick % NET_PREDICT_RING;
  u8* state = e->state_block + slot * l->slot_stride;
  // The presence word (the row's bits are the layout's) and the slot's tick first: what they are
  // made of is not needed after them.
  set_presence(state, e->row_presence);
  net_predict_ring_tick(e, slot) = tick;
  if (n > 1) return capture_small_all(l, e, state, n);
  i32 col = e->row_columns[0];
  if (col < 0) return;
  u32 size = l->sizes[0];
  copy_small(state + l->offsets[0], e->row_table->columns[col].data + (u64)e->row * size, size);
}

void net_predict_capture_shown(NetPredict* p, NetPredictEntry* e) {
  capture_into(p, e, e->shown, true);
  e->fresh = 1;
}

// tick_diff(a, b) > 0 without the call: a is later than b on the tick circle that skips 0.
static inline bool tick_after(u32 a, u32 b) {
  i32 d = (i32)(a - b);
  if (d > 0 && a < b) d -= 1;
  if (d < 0 && a > b) d += 1;
  return d > 0;
}

// A ghost type's columns in the table being backed up, with where the tick's state lies in a block.
struct BackupColumns {
  const u8* data[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];  // from the chunk's first row
  u32 size[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];
  u32 offset[NET_MAX_COMPONENTS + NET_MAX_LOCAL_STATES];
  u32 count, presence, small;
  u64 slot_offset;  // of the tick's state from a block's slot 0
};

// Saves rows from i on while they are of the given type; the row of another type that stopped it,
// or count. N: the columns, all small, are N (1 to 4) and their copies are unrolled; 0 any.
template <u32 N>
static i32 backup_run(const BackupColumns& t, u32 type, i32 i, i32 count, const NetPredicted* marks,
                      const u64* entities, const NetPredictBackupRef* refs, u32 entry_count, u32 tick) {
  const u32 ring_at = tick % NET_PREDICT_RING * NET_PREDICT_POOL_BLOCKS;
  const u32 presence = t.presence;
  const u64 slot_offset = t.slot_offset;
  const u8* data[N ? N : 1];
  u32 size[N ? N : 1], offset[N ? N : 1];
  for (u32 k = 0; k < N; ++k) data[k] = t.data[k], size[k] = t.size[k], offset[k] = t.offset[k];
  for (; i < count; ++i) {
    NetPredicted v;
    memcpy(&v, &marks[i], sizeof v);
    if (v.entry - 1 >= entry_count) continue;  // 0 (none) wraps past every entry
    // Rows whose state tick is this tick or later hold a state the rollback already placed. A
    // tick that is not 0 is later than b exactly when the plain signed distance is positive.
    if (tick ? (i32)(tick - v.state_tick) <= 0 : !tick_after(tick, v.state_tick)) continue;
    const NetPredictBackupRef* e = &refs[v.entry - 1];
    if (e->entity != entities[i]) continue;
    if (e->ghost_type != type) return i;
    u8* state = e->state_block + slot_offset;
    e->tick_ring[ring_at] = tick;
    set_presence(state, presence);
    if (N) {
      for (u32 k = 0; k < N; ++k) copy_small(state + offset[k], data[k] + (u64)i * size[k], size[k]);
    } else {
      for (u32 k = 0; k < t.count; ++k) copy_bytes(state + t.offset[k], t.data[k] + (u64)i * t.size[k], t.size[k]);
    }
  }
  return count;
}

void net_predict_backup_rows(NetPredict* p, EcsTable* table, i32 first_row, i32 count, const u64* entities,
                             u32 tick) {
  const NetcodeClient* c = p->client;
  const u8* predicted = (const u8*)ecs_table_column(table, c->predicted_component, nullptr);
  if (!predicted) return;
  const NetPredicted* marks = (const NetPredicted*)predicted + first_row;
  const u32 entry_count = p->entry_count;
  const NetPredictBackupRef* refs = p->backup_refs;
  // The table's columns of the type of the run of rows being saved: the rows of one table are
  // nearly always of one ghost type, so the columns are looked up once, not once per row.
  BackupColumns cols;  // its arrays are filled once a type is known
  cols.count = cols.presence = cols.small = 0;
  cols.slot_offset = 0;
  u32 type = ~0u;
  i32 i = 0;
  while (i < count) {
    if (type != ~0u) {
      u32 n = cols.small && cols.count <= 4 ? cols.count : 0;
      switch (n) {
        case 1: i = backup_run<1>(cols, type, i, count, marks, entities, refs, entry_count, tick); break;
        case 2: i = backup_run<2>(cols, type, i, count, marks, entities, refs, entry_count, tick); break;
        case 3: i = backup_run<3>(cols, type, i, count, marks, entities, refs, entry_count, tick); break;
        case 4: i = backup_run<4>(cols, type, i, count, marks, entities, refs, entry_count, tick); break;
        default: i = backup_run<0>(cols, type, i, count, marks, entities, refs, entry_count, tick); break;
      }
      if (i == count) break;
    } else {
      // The first row to save gives the first type.
      i = backup_run<0>(cols, type, i, count, marks, entities, refs, entry_count, tick);
      if (i == count) break;
    }
    // Row i is saved by the run of its type.
    type = refs[marks[i].entry - 1].ghost_type;
    const NetGhostCodec* codec = &c->ghost_types[type];
    cols.slot_offset = (u64)(tick % NET_PREDICT_RING) * codec->storage_size * NET_PREDICT_POOL_BLOCKS;
    cols.count = 0;
    cols.presence = 0;
    cols.small = 1;
    for (u32 k = 0; k < codec->type.component_count + codec->type.local_state_count; ++k) {
      const u8* data = (const u8*)ecs_table_column(table, component_id(codec, k), nullptr);
      if (!data) continue;
      u32 size = component_size(codec, k);
      cols.data[cols.count] = data + (u64)first_row * size;
      cols.size[cols.count] = size;
      cols.offset[cols.count++] = codec->storage_offsets[k];
      cols.presence |= presence_bit(codec, k);
      cols.small &= size == 4 || size == 8 || size == 12 || size == 16;
    }
  }
}

// Writes bytes into a present component, marking it changed only when they differ.
static void write_if_differs(EcsWorld* w, u64 entity, u64 id, const void* bytes, u32 size) {
  const void* v = ecs_get(w, entity, id);
  if (v && memcmp(v, bytes, size) == 0) return;
  void* dst = ecs_ensure(w, entity, id);
  memcpy(dst, bytes, size);
  ecs_modified(w, entity, id);
}

// Restoring through the ECS: the entity's set of components differs from the state's, or its row
// is not known (during a flush). `row_known`: the row was found, so in checking mode the sets differ.
static __attribute__((noinline)) bool restore_looked_up(NetPredict* p, NetPredictEntry* e, const u8* state, u32 n,
                                                        bool row_known, bool checking) {
  EcsWorld* w = p->client->world;
  const NetGhostCodec* codec = codec_of(p, e);
  u32 P = presence_of(state);
  if (checking) {
    if (row_known) return false;
    for (u32 i = 0; i < n; ++i) {
      bool saved = (P & presence_bit(codec, i)) != 0;
      bool has = ecs_get(w, e->entity, component_id(codec, i)) != nullptr;
      if (saved != has) return false;
    }
  }
  for (u32 i = 0; i < n; ++i) {
    u64 id = component_id(codec, i);
    bool saved = (P & presence_bit(codec, i)) != 0;
    bool has = ecs_get(w, e->entity, id) != nullptr;
    const u8* bytes = state + codec->storage_offsets[i];
    if (saved && !has)
      ecs_set(w, e->entity, id, bytes);
    else if (saved)
      write_if_differs(w, e->entity, id, bytes, component_size(codec, i));
    else if (has)
      ecs_remove(w, e->entity, id);
  }
  return true;
}

// Writes the saved bytes of the first n components into the entity's row where they differ; the
// components written, as bits of their layout positions.
static inline __attribute__((always_inline)) u32 restore_in_place(const NetPredictLayout* l, const NetPredictEntry* e,
                                                                  const EntityRow& at, const u8* state, u32 n) {
  u32 written = 0;
  for (u32 i = 0; i < n; ++i) {
    i32 col = e->row_columns[i];
    if (col < 0) continue;
    u32 size = l->sizes[i];
    u8* dst = row_bytes(at, col, size);
    const u8* bytes = state + l->offsets[i];
    if (same_bytes(dst, bytes, size)) continue;
    copy_bytes(dst, bytes, size);
    written |= 1u << i;
  }
  return written;
}
// The entry's row table is where the components were written (finding the row keeps it there).
static __attribute__((noinline)) bool mark_written(const NetPredict* p, const NetPredictEntry* e, u32 written) {
  for (; written; written &= written - 1)
    ecs_table_mark_changed(p->client->world, e->row_table, e->row_columns[__builtin_ctz(written)]);
  return true;
}

// The entity's row found again (or not known), or its set of components differs from the state's.
static __attribute__((noinline)) bool restore_found(NetPredict* p, NetPredictEntry* e, const u8* state,
                                                    bool replicated_only, bool checking) {
  const NetPredictLayout* l = &p->layouts[e->ghost_type];
  u32 n = replicated_only ? l->replicated : l->all;
  u32 mask = replicated_only ? l->replicated_bits : l->all_bits;
  EntityRow at;
  bool row_known = entry_row(p, e, &at);
  if (!row_known || ((presence_of(state) ^ e->row_presence) & mask))
    return restore_looked_up(p, e, state, n, row_known, checking);
  u32 written = restore_in_place(l, e, at, state, n);
  return written ? mark_written(p, e, written) : true;
}

// The compares and copies of the usual case for a type of more than one component, out of line
// so that a type of one keeps to the registers a call may clobber.
static __attribute__((noinline)) bool restore_small_all(const NetPredict* p, const NetPredictEntry* e,
                                                        const u8* state, u32 n) {
  const NetPredictLayout* l = &p->layouts[e->ghost_type];
  const EcsColumn* columns = e->row_table->columns;
  const u64 row = e->row;
  u32 written = 0;
  for (u32 i = 0; i < n; ++i) {
    i32 col = e->row_columns[i];
    if (col < 0) continue;
    u32 size = l->sizes[i];
    written |= put_small(columns[col].data + row * size, state + l->offsets[i], size) << i;
  }
  return written ? mark_written(p, e, written) : true;
}

// The usual case: the entity is where it was last found and has exactly the saved components, so
// values are written in place, without a call unless some differ.
bool net_predict_restore_state(NetPredict* p, NetPredictEntry* e, const u8* state, bool replicated_only,
                               bool checking) {
  const NetPredictLayout* l = &p->layouts[e->ghost_type];
  const u32 mask = replicated_only ? l->replicated_bits : l->all_bits;
  const u32 n = replicated_only ? l->small_replicated : l->small_all;
  if (n == 0 || ((presence_of(state) ^ e->row_presence) & mask) || !entry_row_holds(p, e))
    return restore_found(p, e, state, replicated_only, checking);
  if (n > 1) return restore_small_all(p, e, state, n);
  i32 col = e->row_columns[0];
  if (col < 0) return true;
  u32 size = l->sizes[0];
  if (!put_small(e->row_table->columns[col].data + (u64)e->row * size, state + l->offsets[0], size)) return true;
  return mark_written(p, e, 1);
}

bool net_predict_apply_server(NetPredict* p, NetPredictEntry* e, const u32* words, const u8* saved, bool checking) {
  NetcodeClient* c = p->client;
  EcsWorld* w = c->world;
  const NetGhostCodec* codec = codec_of(p, e);
  u32 set = class_of(c, e);
  u32 P = server_presence(codec, words);
  u32 S = saved ? presence_of(saved) : 0;
  u32 n = codec->type.component_count;
  if (checking) {
    for (u32 i = 0; i < n; ++i)
      if (((P >> i & 1u) != 0) != (ecs_get(w, e->entity, codec->component_ids[i]) != nullptr)) return false;
    for (u32 k = 0; k < codec->type.local_state_count; ++k)
      if ((S & presence_bit(codec, n + k)) && !ecs_get(w, e->entity, codec->local_state_ids[k])) return false;
  }
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u8* zero = (u8*)arena_alloc(arena, c->max_component_size ? c->max_component_size : 1, 16, 1);
  NetEntityMap map = net_client_entity_map(c);
  for (u32 i = 0; i < n; ++i) {
    u64 id = codec->component_ids[i];
    if (!(P >> i & 1u)) {
      if (ecs_get(w, e->entity, id)) ecs_remove(w, e->entity, id);
      continue;
    }
    if (!ecs_get(w, e->entity, id)) ecs_set(w, e->entity, id, zero);
    void* dst = ecs_ensure(w, e->entity, id);
    if (S >> i & 1u) memcpy(dst, saved + codec->storage_offsets[i], codec->type.components[i]->size);
    if (component_in_class(codec, set, i))
      codec->type.components[i]->from_wire(&map, words + codec->first_word[i], dst);
    ecs_modified(w, e->entity, id);
  }
  for (u32 k = 0; k < codec->type.local_state_count; ++k) {
    if (!(S & presence_bit(codec, n + k))) continue;
    const u8* bytes = saved + codec->storage_offsets[n + k];
    if (!ecs_get(w, e->entity, codec->local_state_ids[k]))
      ecs_set(w, e->entity, codec->local_state_ids[k], bytes);
    else
      write_if_differs(w, e->entity, codec->local_state_ids[k], bytes, codec->type.local_states[k].size);
  }
  temp_scope_end(&scope);
  return true;
}

bool net_predict_matches_server(NetPredict* p, NetPredictEntry* e, const u32* words, u32 tick) {
  const u8* state = net_predict_saved(p, e, tick);
  if (!state) return false;
  NetcodeClient* c = p->client;
  const NetGhostCodec* codec = codec_of(p, e);
  u32 set = class_of(c, e);
  u32 P = server_presence(codec, words);
  if (P != (codec->all_components & presence_of(state))) return false;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* mine = (u32*)arena_alloc(arena, 4ull * (codec->W ? codec->W : 1), 16, 1);
  NetEntityMap map = net_client_entity_map(c);
  for (u32 i = 0; i < codec->type.component_count; ++i)
    if (P >> i & 1u)
      codec->type.components[i]->to_wire(&map, state + codec->storage_offsets[i], mine + codec->first_word[i]);
  bool same = true;
  for (u32 k = codec->presence_word ? 1 : 0; k < codec->W && same; ++k) {
    u32 j = codec->word_component[k];
    if (!(P >> j & 1u) || !field_in(codec, set, codec->word_field[k])) continue;
    same = words[k] == mine[k];
  }
  temp_scope_end(&scope);
  return same;
}

bool net_predict_mark(NetPredict* p, NetPredictEntry* e, bool checking) {
  NetcodeClient* c = p->client;
  NetPredicted v{e->state_tick, (u32)(e - p->entries) + 1};
  EntityRow at;
  if (entry_row(p, e, &at)) {
    i32 col = e->row_predicted;
    if (col >= 0) {
      NetPredicted* now = (NetPredicted*)row_bytes(at, col, sizeof(NetPredicted));
      if (now->state_tick != v.state_tick || now->entry != v.entry) {
        *now = v;
        ecs_table_mark_changed(c->world, at.table, col);
      }
      return true;
    }
  }
  const NetPredicted* now = (const NetPredicted*)ecs_get(c->world, e->entity, c->predicted_component);
  if (!now) {
    if (checking) return false;
    ecs_set(c->world, e->entity, c->predicted_component, &v);
    return true;
  }
  if (now->state_tick != v.state_tick || now->entry != v.entry) {
    NetPredicted* dst = (NetPredicted*)ecs_ensure(c->world, e->entity, c->predicted_component);
    *dst = v;
    ecs_modified(c->world, e->entity, c->predicted_component);
  }
  return true;
}

void net_predict_queue_fixup(NetPredict* p, u32 entry, i32 kind, const u32* words, const u8* saved) {
  u32 at = __atomic_fetch_add(&p->fixup_count, 1u, __ATOMIC_RELAXED);
  QX_ASSERTF(at < 2 * p->entry_capacity, "netcode: % prediction fix-ups queued in one step", at + 1);
  p->fixups[at] = NetPredictFixup{entry, kind, words, saved};
}

void net_predict_apply_fixups(NetPredict* p) {
  for (u32 i = 0; i < p->fixup_count; ++i) {
    const NetPredictFixup* f = &p->fixups[i];
    NetPredictEntry* e = &p->entries[f->entry];
    if (!ecs_is_alive(p->client->world, e->entity)) continue;
    switch (f->kind) {
      case NET_FIXUP_RESTORE_REPLICATED: net_predict_restore_state(p, e, f->saved_state, true, false); break;
      case NET_FIXUP_APPLY_SERVER: net_predict_apply_server(p, e, f->server_words, f->saved_state, false); break;
      case NET_FIXUP_RESTORE_ALL: net_predict_restore_state(p, e, f->saved_state, false, false); break;
      default: net_predict_mark(p, e, false); break;
    }
  }
  p->fixup_count = 0;
}

// ---------------------------------------------------------------------------------------------
// Display and corrections

static void start_correction(NetPredict* p, NetPredictEntry* e, const u8* base) {
  const NetGhostCodec* codec = codec_of(p, e);
  u32 shown = presence_of(e->shown), B = presence_of(base);
  f32 f = e->correction_active ? net_predict_correction_factor(p->client->correction_time, e->correction_timer) : 0.0f;
  for (u32 i = 0; i < codec->type.component_count; ++i) {
    const NetComponentDesc* d = codec->type.components[i];
    if (!(shown >> i & 1u) || !(B >> i & 1u) || !d->delta || !d->add_scaled) continue;
    u32 o = codec->storage_offsets[i];
    // A correction during another first folds the rest of the old one into what was on screen.
    if (e->correction_active && (presence_of(e->correction) >> i & 1u))
      d->add_scaled(e->shown + o, e->correction + o, f);
    d->delta(e->shown + o, base + o, e->correction + o);
  }
  set_presence(e->correction, shown & B);
  e->correction_active = 1;
  e->correction_timer = 0.0f;
}

void net_predict_display(NetPredict* p, u32 index, f32 tick_seconds, f32 frame_seconds, bool checking) {
  NetcodeClient* c = p->client;
  NetPredictEntry* e = &p->entries[index];
  u32 G = p->target_tick, L = c->last_predicted_tick;
  e->state_tick = G;
  net_predict_capture(p, e, G);
  if (!net_predict_mark(p, e, checking)) net_predict_queue_fixup(p, index, NET_FIXUP_MARK, nullptr, nullptr);
  const u8* now = net_predict_saved(p, e, G);
  if (e->shown_captured && L != 0 && net_predict_saved(p, e, L))
    start_correction(p, e, net_predict_saved(p, e, L));
  else if (e->fresh)
    start_correction(p, e, now);
  e->shown_captured = 0;
  e->fresh = 0;
  const u8* V = p->tick_fraction < 1.0f ? net_predict_saved(p, e, net_tick_back(G, 1)) : nullptr;
  f32 f = e->correction_active ? net_predict_correction_factor(c->correction_time, e->correction_timer) : 0.0f;
  // Only components that interpolate (with a previous state) or fade (during a correction) are
  // written; a type with neither has nothing to show but its simulated state.
  const NetPredictLayout* layout = &p->layouts[e->ghost_type];
  if ((V && layout->lerp_bits) || (f > 0.0f && (layout->fade_bits & presence_of(e->correction)))) {
    const NetGhostCodec* codec = codec_of(p, e);
    u32 PG = presence_of(now), PV = V ? presence_of(V) : 0xFFFFFFFFu, PC = presence_of(e->correction);
    Arena* arena = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, arena);
    u8* out = (u8*)arena_alloc(arena, c->max_component_size ? c->max_component_size : 1, 16, 0);
    u32* wg = (u32*)arena_alloc(arena, 4ull * (codec->W ? codec->W : 1), 16, 1);
    u32* wv = (u32*)arena_alloc(arena, 4ull * (codec->W ? codec->W : 1), 16, 1);
    NetEntityMap map = net_client_entity_map(c);
    f32 back = -tick_seconds;
    for (u32 i = 0; i < codec->type.component_count; ++i) {
      const NetComponentDesc* d = codec->type.components[i];
      if (!(PG >> i & 1u) || !(PV >> i & 1u)) continue;
      bool lerp = V && d->lerp;
      bool fade = f > 0.0f && d->add_scaled && (PC >> i & 1u);
      if (!lerp && !fade) continue;
      u32 o = codec->storage_offsets[i];
      memcpy(out, now + o, d->size);
      if (lerp) {
        d->to_wire(&map, now + o, wg);
        d->to_wire(&map, V + o, wv);
        d->lerp(&map, wg, wv, 1.0f - p->tick_fraction, &back, out);
      }
      if (fade) d->add_scaled(out, e->correction + o, f);
      if (ecs_get(c->world, e->entity, codec->component_ids[i])) {
        write_if_differs(c->world, e->entity, codec->component_ids[i], out, d->size);
        e->display_written = 1;
      }
    }
    temp_scope_end(&scope);
  }
  if (e->correction_active) {
    e->correction_timer += frame_seconds;
    e->correction_active =
        net_predict_correction_factor(c->correction_time, e->correction_timer) > NET_PREDICT_CORRECTION_END ? 1u : 0u;
  }
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping prediction, lost entities

void net_predict_ghost_update(NetcodeClient* c, u32 g) {
  NetPredict* p = net_predict_of(c);
  if (!p) return;
  GhostMirrorEntry* m = &c->mirror[g];
  if (net_client_is_predicted(c, m)) {
    if (m->prediction || !m->entity) return;
    u32 at = net_predict_entry_add(p, m->entity, g, m->type);
    net_predict_capture_shown(p, &p->entries[at]);
    return;
  }
  if (!m->prediction) return;
  // The ghost fades from its last predicted look to its interpolated server state.
  net_client_stop_fading(c, g);
  net_client_begin_correction(c, g);
  net_predict_entry_remove(p, m->prediction - 1, true);
}

bool net_predict_claim_spawn(NetcodeClient* c, GhostMirrorEntry* m, u32 g, u32 type, u32 spawn_tick) {
  NetPredict* p = net_predict_of(c);
  if (!p) return false;
  for (u32 i = 0; i < p->entry_count; ++i) {
    NetPredictEntry* e = &p->entries[i];
    if (e->ghost_index != 0 || e->ghost_type != type) continue;
    i32 apart = net_tick_diff(e->spawn_tick, spawn_tick);
    if (apart > 4 || apart < -4) continue;
    memset(m, 0, sizeof *m);
    m->entity = e->entity;
    m->spawn_tick = spawn_tick;
    m->type = type;
    m->owned = 1;
    m->in_use = 1;
    m->prediction = i + 1;
    m->history = net_client_take_history(c, type);
    e->ghost_index = g;
    NetClientGhost v{type, g, spawn_tick, 1};
    ecs_set(c->world, e->entity, c->ghost_component, &v);
    ecs_remove(c->world, e->entity, c->predicted_spawn_component);
    const NetGhostCodec* codec = &c->ghost_types[type];
    for (u32 j = 0; j < codec->type.component_count; ++j)
      if (ecs_has(c->world, e->entity, codec->component_ids[j])) m->component_mask |= 1u << j;
    p->stats[NET_PREDICT_SPAWNS_CLAIMED]++;
    return true;
  }
  return false;
}

void net_predict_ghost_removed(NetcodeClient* c, u32 g) {
  NetPredict* p = net_predict_of(c);
  if (!p || !c->mirror[g].prediction) return;
  net_predict_entry_remove(p, c->mirror[g].prediction - 1, false);
}

void net_predict_clear(NetcodeClient* c) {
  NetPredict* p = net_predict_of(c);
  if (!p) return;
  while (p->entry_count) net_predict_entry_remove(p, p->entry_count - 1, true);
  p->fixup_count = 0;
  p->expired_count = 0;
}

void net_predict_rebind_lost(NetPredict* p) {
  NetcodeClient* c = p->client;
  for (u32 i = p->entry_count; i-- > 0;) {
    NetPredictEntry* e = &p->entries[i];
    if (ecs_is_alive(c->world, e->entity)) continue;
    const char* type_name = c->ghost_types[e->ghost_type].type.name;
    const char* site = "an unknown call site";
    u32 g = e->ghost_index;
    if (!g) {
      LOG_ERROR("netcode",
                "netcode: a predicted spawn (type %) had its entity destroyed outside netcode (by %); it is dropped",
                type_name, site);
      net_predict_entry_remove(p, i, true);
      continue;
    }
    LOG_ERROR("netcode",
              "netcode: ghost % (type %) had its entity destroyed outside netcode (by %); it is rebound to a fresh "
              "entity",
              g, type_name, site);
    net_predict_entry_remove(p, i, true);
    GhostMirrorEntry* m = &c->mirror[g];
    const NetGhostCodec* codec = &c->ghost_types[m->type];
    net_client_stop_fading(c, g);
    const u32* newest = m->history_count ? m->history + (u64)m->history_head * codec->W : nullptr;
    u32 presence = newest && codec->presence_word ? newest[0] : codec->all_components;
    net_ghost_bind_entity(c, m, g, presence);
    if (newest) net_ghost_sync_components(c, m, newest);
    net_predict_ghost_update(c, g);
  }
}

void net_predict_restore_inputs(NetPredict* p) {
  NetcodeClient* c = p->client;
  u32 tick = c->last_command_tick;
  if (tick == 0) return;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  for (u32 r = 0; r < c->input_ring_count; ++r) {
    NetClientInputRing* ring = &c->input_rings[r];
    GhostMirrorEntry* m = &c->mirror[ring->ghost];
    const NetGhostCodec* codec = &c->ghost_types[m->type];
    const NetComponentDesc* input = codec->type.input;
    if (!input || !m->entity || !ecs_is_alive(c->world, m->entity)) continue;
    u32 found = 0;
    const u32* words = net_input_ring_find(&ring->ring, input->words, tick, &found);
    if (!words || !ecs_get(c->world, m->entity, codec->input_id)) continue;
    u32* copy = (u32*)arena_alloc(arena, 4ull * (input->words ? input->words : 1), 16, 1);
    memcpy(copy, words, 4ull * input->words);
    for (u32 k = 0; k < input->words; ++k)
      if (input->input_counter_words && input->input_counter_words[k]) copy[k] = 0;
    void* dst = ecs_ensure(c->world, m->entity, codec->input_id);
    input->from_wire(&c->input_source.entity_map, copy, dst);
    ecs_modified(c->world, m->entity, codec->input_id);
  }
  temp_scope_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Record

NetPredict* net_predict_of(const NetcodeClient* c) {
  u32 r = ecs_resource_find(c->world, "NetPredictSource");
  NetPredict* p = r ? (NetPredict*)ecs_resource_get(c->world, r) : nullptr;
  return p && p->client == c ? p : nullptr;
}

void net_predict_alloc_record(NetcodeClient* c, NetPredict** out) {
  NetPredict* p = (NetPredict*)predict_alloc(c, sizeof(NetPredict));
  p->client = c;
  p->world = c->world;
  u32 types = c->ghost_type_count ? c->ghost_type_count : 1;
  p->state_pools = (u8**)predict_alloc(c, sizeof(u8*) * types);
  p->state_chunks = (u8**)predict_alloc(c, sizeof(u8*) * types);
  p->block_sizes = (u32*)predict_alloc(c, 4ull * types);
  for (u32 t = 0; t < c->ghost_type_count; ++t)
    p->block_sizes[t] = (u32)align16((u64)c->ghost_types[t].storage_size * NET_PREDICT_STATES);
  p->build_lists = (u32*)predict_alloc(c, 4ull * ((u64)c->max_ghosts + 1));
  p->layouts = (NetPredictLayout*)predict_alloc(c, sizeof(NetPredictLayout) * types);
  for (u32 t = 0; t < c->ghost_type_count; ++t) {
    const NetGhostCodec* codec = &c->ghost_types[t];
    NetPredictLayout* l = &p->layouts[t];
    l->slot_stride = slot_stride(codec);
    l->replicated = codec->type.component_count;
    l->all = codec->type.component_count + codec->type.local_state_count;
    bool small = true;
    for (u32 i = 0; i < l->all; ++i) {
      l->ids[i] = component_id(codec, i);
      l->sizes[i] = component_size(codec, i);
      l->offsets[i] = codec->storage_offsets[i];
      l->bits[i] = presence_bit(codec, i);
      l->all_bits |= l->bits[i];
      small &= l->sizes[i] == 4 || l->sizes[i] == 8 || l->sizes[i] == 12 || l->sizes[i] == 16;
      if (i < l->replicated) l->replicated_bits |= l->bits[i];
      if (i < l->replicated && codec->type.components[i]->lerp) l->lerp_bits |= l->bits[i];
      if (i < l->replicated && codec->type.components[i]->add_scaled) l->fade_bits |= l->bits[i];
    }
    l->small_sizes = small;
    l->small_all = small ? l->all : 0;
    l->small_replicated = small ? l->replicated : 0;
  }
  p->backup_system = -1;
  p->world_save_system = -1;
  *out = p;
}

void net_predict_free(NetcodeClient* c) {
  NetPredict* p = net_predict_of(c);
  if (!p) return;
  for (u32 t = 0; t < c->ghost_type_count; ++t) {
    u8* chunk = p->state_chunks[t];
    while (chunk) {
      u8* next;
      memcpy(&next, chunk, sizeof(u8*));
      net_client_release(c, chunk);
      chunk = next;
    }
  }
  void* arrays[] = {p->entries, p->backup_refs, p->state_pools, p->state_chunks, p->block_sizes, p->fixups,
                    p->expired, p->build_lists, p->components, p->layouts};
  for (void* a : arrays) net_client_release(c, a);
  ecs_resource_set(c->world, ecs_resource_find(c->world, "NetPredictSource"), nullptr);
  net_client_release(c, p);
}
