// Spawns and set blocks.
#include "engine/ecs/ecs_spawn.h"

#include "engine/ecs/ecs_internal.h"

#include <stddef.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <emmintrin.h>
#endif

static inline EcsEntityRecord* ecs_spawn_record_of(EcsWorld* w, u64 id) {
  u32 index = (u32)id;
  return &w->entity_pages[index >> ECS_ENTITY_PAGE_SHIFT][index & (ECS_ENTITY_PAGE_SIZE - 1)];
}

static bool ecs_component_registered(const EcsWorld* w, u64 id) { return ecs_component_info_try(w, id) != nullptr; }

// ---------------------------------------------------------------------------------------------
// Spawns

// Copies taken ids from their slots (the last slot holds the first id).
static void ecs_spawn_taken_read(const u64* __restrict top, u64* __restrict out, u32 first, u32 end) {
  u32 i = first;
#if defined(__x86_64__)
  for (; i + 2 <= end; i += 2) {
    __m128i v = _mm_loadu_si128((const __m128i*)(top - i - 2));
    _mm_storeu_si128((__m128i*)(out + (i - first)), _mm_shuffle_epi32(v, 0x4E));
  }
#endif
  for (; i < end; i++) out[i - first] = top[-1 - (i64)i];
}

static void ecs_spawn_taken_copy(EcsSpawnTaken* t) {
  if (t->copied) return;
  ecs_spawn_taken_read(t->top, t->ids, 0, t->count);
  t->copied = 1;
}

void ecs_spawn_keep_taken(EcsWorld* w) {
  for (i32 l = 0; l < w->lane_count; l++) {
    for (EcsSpawnTaken* t = w->lanes[l].spawn_taken; t; t = t->next) {
      if (t->copied) continue;
      ecs_spawn_taken_copy(t);
      // Their records still name their old positions, which the alive region may now reach:
      // they get no position, as ids taken by ecs_entity_ids_alloc do.
      for (u32 i = 0; i < t->count; i++) ecs_store_relaxed(&ecs_spawn_record_of(w, t->ids[i])->dense, 0);
    }
    w->lanes[l].spawn_taken = nullptr;
  }
}

// Takes up to n freed ids for a queued spawn whose ids array is `ids`: only their slots leave the
// freed region here. They stay in those slots, past the end of the dense array, and their records
// keep their old positions (so the ids are not alive) until the spawn is applied (see
// ecs_apply_spawns); `copy` (the caller's out_ids, or null) receives them. Nothing writes past the
// end of the dense array inside a deferred region without first copying them into `ids`
// (ecs_spawn_keep_taken), so the queueing call writes each id once instead of three times (the
// lane buffer, then the buffer read back into out_ids). Returns how many it took (the rest come
// from ecs_entity_new_n) and, when it took any, their record in *taken.
static u32 ecs_spawn_take_freed(EcsWorld* w, EcsLaneCommands* lane, u64* ids, u64* copy, u32 n,
                                EcsSpawnTaken** taken) {
  Allocator* a = &lane->buffer_allocator;
  EcsSpawnTaken* t = (EcsSpawnTaken*)a->alloc(a->ctx, sizeof(EcsSpawnTaken), 16, 0);
  mutex_lock(w->entity_lock);
  i32 freed = w->entity_id_count - w->spawn_reserved_ids - w->alive_count;
  u32 k = freed <= 0 ? 0 : ((u32)freed < n ? (u32)freed : n);
  *taken = nullptr;
  if (k) {
    *t = EcsSpawnTaken{lane->spawn_taken, w->entity_ids + w->entity_id_count, ids, k, 0};
    if (copy) ecs_spawn_taken_read(t->top, copy, 0, k);
    w->entity_id_count -= (i32)k;
    lane->spawn_taken = t;
    *taken = t;
  }
  mutex_unlock(w->entity_lock);
  return k;
}

void ecs_spawn(EcsWorld* w, const EcsSpawnDesc* desc) {
  u32 count = desc->count;
  if (w->deferring) {
    EcsLaneCommands* lane = ecs_lane_commands(w);
    Allocator* a = &lane->buffer_allocator;
    u64* ids = (u64*)a->alloc(a->ctx, sizeof(u64) * (count ? count : 1), 16, 0);
    u32 claim_from = 0;
    EcsSpawnTaken* taken = nullptr;
    if (desc->ids) {
      memcpy(ids, desc->ids, sizeof(u64) * count);
      if (desc->out_ids) memcpy(desc->out_ids, ids, sizeof(u64) * count);
    } else {
      claim_from = ecs_spawn_take_freed(w, lane, ids, desc->out_ids, count, &taken);
      if (claim_from < count) {
        ecs_entity_new_n(w, ids + claim_from, count - claim_from);
        if (desc->out_ids) memcpy(desc->out_ids + claim_from, ids + claim_from, sizeof(u64) * (count - claim_from));
      }
    }
    EcsSpawnColumn* columns = nullptr;
    if (desc->column_count) {
      columns = (EcsSpawnColumn*)a->alloc(a->ctx, sizeof(EcsSpawnColumn) * desc->column_count, 16, 0);
      memcpy(columns, desc->columns, sizeof(EcsSpawnColumn) * desc->column_count);
    }
    EcsSpawnRecord* rec = (EcsSpawnRecord*)ecs_array_push(&lane->spawns, sizeof(EcsSpawnRecord));
    *rec = EcsSpawnRecord{ids,        count,           columns, desc->column_count, nullptr, nullptr, 0, 0,
                          (u8)(desc->ids == nullptr), 0, claim_from, ecs_lane_index(), taken};
    __atomic_add_fetch(&w->pending_spawns, 1, __ATOMIC_ACQ_REL);
    return;
  }
  TempScope scope;
  temp_scope_begin(&scope, ecs_temp_arena(0));
  Allocator scratch;
  arena_allocator(&scratch, scope.arena);
  u64* ids;
  if (desc->ids) {
    if (desc->out_ids) memcpy(desc->out_ids, desc->ids, sizeof(u64) * count);
    ids = (u64*)desc->ids;
  } else {
    ids = desc->out_ids ? desc->out_ids : (u64*)scratch.alloc(scratch.ctx, sizeof(u64) * (count ? count : 1), 16, 0);
    ecs_entity_new_n(w, ids, count);
  }
  EcsSpawnRecord rec = {ids, count, (EcsSpawnColumn*)desc->columns, desc->column_count, nullptr, nullptr, 0, 0, 0, 0, 0,
                        0,   nullptr};
  ecs_spawn_block(w, &rec, &scratch);
  ecs_spawn_fill(w, &rec, 0, count);
  ecs_store_release(&w->alive_count, w->alive_count + w->spawn_reserved_ids);
  w->spawn_reserved_ids = 0;
  if (rec.table) {
    rec.table->count += rec.table->spawn_rows;
    rec.table->spawn_rows = 0;
    rec.table->ticks[0]++;
    w->version++;
  }
  temp_scope_end(&scope);
}

// Refuses ids that cannot be made alive by a spawn, and takes ids that sit among the freed ids
// out of that region so that no stale copy of them is ever reused. A taken id is marked with
// dense -1 until the fill gives it its position.
static void ecs_spawn_claim_ids(EcsWorld* w, const u64* ids, u32 count) {
  for (u32 i = 0; i < count; i++) {
    u64 id = ids[i];
    QX_ASSERTF((u32)id != 0, "ecs_spawn: id % has index 0, which is never an entity", fmt_hex(id, 16));
    EcsEntityRecord* r = ecs_spawn_record_of(w, id);
    i32 d = r->dense;
    i32 reserved_end = w->alive_count + w->spawn_reserved_ids;
    QX_ASSERTF(d != -1 && !(d >= w->alive_count && d < reserved_end),
               "ecs_spawn: id % is given twice (or is reserved by another spawn)", fmt_hex(id, 16));
    QX_ASSERTF(!(d >= 1 && d < w->alive_count), "ecs_spawn: id % is already alive (as %)", fmt_hex(id, 16),
               fmt_hex(w->entity_ids[d], 16));
    if (d >= reserved_end) {
      i32 last = w->entity_id_count - 1;
      if (d != last) {
        u64 moved = w->entity_ids[last];
        ecs_store_relaxed(&w->entity_ids[d], moved);
        ecs_store_relaxed(&ecs_spawn_record_of(w, moved)->dense, d);
      }
      w->entity_id_count--;
    }
    ecs_store_relaxed(&r->dense, -1);
  }
}

// Claims ids taken for a spawn (freed ids and ecs_entity_new_n's): their records exist and nothing
// else touches them, so lanes claim parts of them at once. The misuse checks are those of
// ecs_spawn_claim_ids, against the alive and reserved ends given (read before any lane claims).
static void ecs_spawn_claim_fresh(EcsWorld* w, const u64* ids, u32 count, i32 alive, i32 reserved_end) {
  for (u32 i = 0; i < count; i++) {
    u64 id = ids[i];
    EcsEntityRecord* r = ecs_spawn_record_of(w, id);
    i32 d = ecs_load_relaxed(&r->dense);
    QX_ASSERTF(d != -1 && !(d >= alive && d < reserved_end),
               "ecs_spawn: id % is given twice (or is reserved by another spawn)", fmt_hex(id, 16));
    QX_ASSERTF(!(d >= 1 && d < alive), "ecs_spawn: id % is already alive (as %)", fmt_hex(id, 16),
               fmt_hex(w->entity_ids[d], 16));
    ecs_store_relaxed(&r->dense, -1);
  }
}

// Makes sure the entity pages of a spawn's ids exist (those of freed ids taken for it do).
static void ecs_spawn_pages(EcsWorld* w, const EcsSpawnRecord* rec) {
  u32 last_page = 0xFFFFFFFFu;
  for (u32 i = rec->claim_from; i < rec->count; i++) {
    u32 page = (u32)rec->ids[i] >> ECS_ENTITY_PAGE_SHIFT;
    if (page != last_page) ecs_entity_page_ensure(w, rec->ids[i], w->id_allocator);
    last_page = page;
  }
}

void ecs_spawn_block(EcsWorld* w, EcsSpawnRecord* rec, Allocator* scratch) {
  rec->table = nullptr;
  rec->column_map = nullptr;
  if (rec->column_count) {
    u32 n = rec->column_count;
    u64* sorted = (u64*)scratch->alloc(scratch->ctx, sizeof(u64) * n, 16, 0);
    for (u32 i = 0; i < n; i++) {
      u64 c = rec->columns[i].component;
      QX_ASSERTF(ecs_component_registered(w, c), "ecs_spawn_block: column % is not a registered component", i);
      u32 j = i;
      while (j > 0 && sorted[j - 1] > c) {
        sorted[j] = sorted[j - 1];
        j--;
      }
      sorted[j] = c;
    }
    for (u32 i = 1; i < n; i++)
      QX_ASSERTF(sorted[i] != sorted[i - 1], "ecs_spawn_block: component % is given by two columns", sorted[i]);
    rec->table = ecs_table_find_or_create(w, sorted, (i32)n);
    rec->column_map = (i16*)scratch->alloc(scratch->ctx, sizeof(i16) * n, 16, 0);
    for (u32 i = 0; i < n; i++) rec->column_map[i] = (i16)ecs_table_column_index(rec->table, rec->columns[i].component);
  }
  if (!rec->claimed) {
    ecs_spawn_pages(w, rec);
    ecs_spawn_claim_ids(w, rec->ids + rec->claim_from, rec->count - rec->claim_from);
  }

  ecs_entity_ids_reserve(w, w->entity_id_count + (i32)rec->count, w->id_allocator);
  i32 start = w->alive_count + w->spawn_reserved_ids;
  i32 freed = w->entity_id_count - start;
  i32 count = (i32)rec->count;
  i32 moved = count < freed ? count : freed;
  i32 shift = count > freed ? count : freed;
  for (i32 j = 0; j < moved; j++) {
    u64 id = w->entity_ids[start + j];
    ecs_store_relaxed(&w->entity_ids[start + shift + j], id);
    ecs_store_relaxed(&ecs_spawn_record_of(w, id)->dense, start + shift + j);
  }
  w->spawn_reserved_ids += count;
  w->entity_id_count += count;
  rec->dense_start = start;

  rec->first_row = 0;
  if (rec->table) {
    EcsTable* t = rec->table;
    i32 first = t->count + t->spawn_rows;
    if (t->capacity < first + count) {
      i32 cap = t->capacity * 2;
      if (cap < first + count) cap = first + count;
      ecs_table_grow(w, t, cap);
    }
    t->spawn_rows += count;
    rec->first_row = (u32)first;
  }
}

// Writes a record whole. Filling lanes other than the one that last wrote the records wait for
// each record line to come from that lane's cache, and the stores waiting for their lines fill
// the store buffer: one store per record instead of three lets three times as many records wait
// at once. The row and dense share an aligned 8-byte half written in one piece, so a lane that
// reads dense sees the old or the new position, as with the separate store.
static inline void ecs_spawn_record_store(EcsEntityRecord* r, EcsTable* t, u32 row, i32 dense) {
#if defined(__x86_64__)
  static_assert(sizeof(EcsEntityRecord) == 16 && offsetof(EcsEntityRecord, row) == 8 &&
                    offsetof(EcsEntityRecord, dense) == 12, "a record is a table pointer, a row and a position");
  __m128i v = _mm_set_epi64x((long long)(((u64)(u32)dense << 32) | row), (long long)(u64)t);
  _mm_storeu_si128((__m128i*)r, v);
#else
  r->table = t;
  r->row = row;
  ecs_store_relaxed(&r->dense, dense);
#endif
}

// Fills rows a..b of a spawn whose ids from row a on are at `ids`. With check_alive >= 0 the ids
// are taken ids not claimed yet: each is checked as ecs_spawn_claim_fresh does (against that alive
// end) as its record is written.
static void ecs_spawn_fill_range(EcsWorld* w, EcsSpawnRecord* rec, u32 a, u32 b, i32 check_alive,
                                 const u64* __restrict ids) {
  if (b <= a) return;
  EcsTable* t = rec->table;
  ids -= a;
  for (u32 i = a; i < b; i++) {
    u64 id = ids[i];
    i32 pos = rec->dense_start + (i32)i;
    ecs_store_relaxed(&w->entity_ids[pos], id);
    EcsEntityRecord* r = ecs_spawn_record_of(w, id);
    if (check_alive >= 0) {
      i32 d = ecs_load_relaxed(&r->dense);
      QX_ASSERTF(d != -1, "ecs_spawn: id % is given twice (or is reserved by another spawn)", fmt_hex(id, 16));
      QX_ASSERTF(!(d >= 1 && d < check_alive), "ecs_spawn: id % is already alive (as %)", fmt_hex(id, 16),
                 fmt_hex(w->entity_ids[d], 16));
    }
    ecs_spawn_record_store(r, t, t ? rec->first_row + i : 0, pos);
  }
  if (!t) return;
  memcpy(t->entities + rec->first_row + a, ids + a, sizeof(u64) * (b - a));
  u32 n = b - a;
  for (u32 k = 0; k < rec->column_count; k++) {
    i32 c = rec->column_map[k];
    if (c < 0) continue;
    const EcsSpawnColumn* col = &rec->columns[k];
    u32 size = t->columns[c].info->size;
    u8* dest = t->columns[c].data + (u64)(rec->first_row + a) * size;
    if (col->fill) {
      col->fill(col->user, dest, col->data, a, n, ids + a);
    } else if (!col->data) {
      memset(dest, 0, (u64)n * size);
    } else if (col->broadcast) {
      // The value once, then the filled part copied after itself, doubling each time.
      u64 total = (u64)n * size, done = size;
      if (total) memcpy(dest, col->data, size);
      while (done < total) {
        u64 step = done < total - done ? done : total - done;
        memcpy(dest + done, dest, step);
        done += step;
      }
    } else {
      memcpy(dest, (const u8*)col->data + (u64)a * size, (u64)n * size);
    }
  }
}

void ecs_spawn_fill(EcsWorld* w, EcsSpawnRecord* rec, u32 a, u32 b) {
  ecs_spawn_fill_range(w, rec, a, b, -1, rec->ids + a);
}

// The first lane's part of an application: every spawn's positions and rows, in list order.
// `together` is the claim mode (0: the first lane claims here).
static void ecs_spawn_blocks(EcsWorld* w, u32 together) {
  Allocator* a = &ecs_lane_commands(w)->buffer_allocator;
  // Freed ids taken for spawns are claimed before any block reserves positions: until then their
  // records hold positions from the old freed region, which the reservations reuse.
  if (!together)
    for (u32 i = 0; i < w->spawn_apply_count; i++) {
      EcsSpawnRecord* rec = w->spawn_apply_list[i];
      if (rec->fresh) ecs_spawn_claim_fresh(w, rec->ids, rec->claim_from, w->alive_count, w->alive_count);
    }
  for (u32 i = 0; i < w->spawn_apply_count; i++) {
    EcsSpawnRecord* rec = w->spawn_apply_list[i];
    if (together && rec->fresh) rec->claimed = 1;
    ecs_spawn_block(w, rec, a);
  }
}

// Rows per fill chunk when every spawn took its ids. The chunks do not depend on the lane count,
// so fill callbacks see the same calls on any number of lanes.
static constexpr u32 ECS_SPAWN_FILL_CHUNK = 2048;

// The head of an application's list (the cache line before the list itself): lanes take fill
// chunks from `cursor`; chunk_first[i] is the first chunk of the list's spawn i (one more entry
// holds the chunk total).
struct alignas(64) EcsSpawnApplyHead {
  u32 cursor;  // atomic
  u32 pad_;
  u32* chunk_first;
  u8 pad2_[48];
};
static_assert(sizeof(EcsSpawnApplyHead) == 64, "one cache line");

static inline EcsSpawnApplyHead* ecs_spawn_apply_head(EcsSpawnRecord** list) {
  return (EcsSpawnApplyHead*)((u8*)list - sizeof(EcsSpawnApplyHead));
}

// Drops the cache lines of [p, p + bytes) from every cache (dirty ones are written back first).
// A lane that filled rows of a spawn queued by another lane drops the lines of the ids it read:
// the queueing lane writes its buffer at the same place in its next region, and a line still
// held by other processors makes each such store wait for their copies to be invalidated (on an
// 8-lane spawn of 10^5 taken ids that doubled the queueing call). Nothing where the processor
// lacks the instruction.
#if defined(__x86_64__)
__attribute__((target("clflushopt"))) static void ecs_spawn_drop_lines_x86(const void* p, u64 bytes) {
  for (u64 line = (u64)p & ~(u64)63, end = (u64)p + bytes; line < end; line += 64)
    __builtin_ia32_clflushopt((void*)line);
}
// CPUID leaf 7, EBX bit 23, asked once (a CPUID traps to the hypervisor in a virtual machine);
// not __builtin_cpu_supports, whose feature names differ between compilers.
static bool ecs_spawn_has_clflushopt() {
  static u32 known;  // 0 not asked yet, 1 no, 2 yes
  u32 k = __atomic_load_n(&known, __ATOMIC_RELAXED);
  if (!k) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    k = __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 23)) ? 2 : 1;
    __atomic_store_n(&known, k, __ATOMIC_RELAXED);
  }
  return k == 2;
}
#endif
static void ecs_spawn_drop_lines(const void* p, u64 bytes) {
#if defined(__x86_64__)
  if (ecs_spawn_has_clflushopt()) ecs_spawn_drop_lines_x86(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

// Chunks of a spawn whose taken ids stay in their slots: their slots are the spawn's own positions
// (the slot of row i is the position of row k - 1 - i, k taken ids), so the rows are filled in
// mirrored pairs of pieces, each piece's ids read from the other's positions before either is
// written; every position is read and written by one lane. Pair u is rows [uP, min((u + 1)P, h))
// with h = ceil(k / 2) and their mirror, P half a chunk (a pair holds as many rows as a chunk, so
// the last pieces the lanes take are no longer); the rows from k on are plain chunks.
static constexpr u32 ECS_SPAWN_PAIR_PIECE = ECS_SPAWN_FILL_CHUNK / 2;
static inline u32 ecs_spawn_pairs(u32 taken) {
  u32 half = (taken + 1) / 2;
  return (half + ECS_SPAWN_PAIR_PIECE - 1) / ECS_SPAWN_PAIR_PIECE;
}
static inline u32 ecs_spawn_chunk_count(const EcsSpawnRecord* rec) {
  u32 k = rec->taken ? rec->taken->count : 0;
  return ecs_spawn_pairs(k) + (rec->count - k + ECS_SPAWN_FILL_CHUNK - 1) / ECS_SPAWN_FILL_CHUNK;
}

// Asks for the lines of [p, p + bytes) for writing.
static inline void ecs_spawn_prefetch_write(const void* p, u64 bytes) {
#if defined(__x86_64__)
  for (u64 line = (u64)p & ~(u64)63, end = (u64)p + bytes; line < end; line += 64)
    asm volatile("prefetchw %0" ::"m"(*(const char*)line));
#else
  (void)p;
  (void)bytes;
#endif
}

// Fills the mirrored pair u of a spawn whose taken ids are in its own positions.
static void ecs_spawn_fill_pair(EcsWorld* w, EcsSpawnRecord* rec, u32 u, i32 alive, u64* gathered) {
  const u32 k = rec->taken->count, half = (k + 1) / 2;
  const u64* top = rec->taken->top;
  u32 b1 = u * ECS_SPAWN_PAIR_PIECE;
  u32 e1 = b1 + ECS_SPAWN_PAIR_PIECE < half ? b1 + ECS_SPAWN_PAIR_PIECE : half;
  u32 b2 = k - e1, e2 = k - b1;  // the mirror; with k odd the middle row is in both
  if (b2 < e1) {
    b2 = e1;
    if (b2 > e2) b2 = e2;
  }
  // This lane writes the positions it reads: taking their lines for writing first moves each
  // line once, instead of a shared copy now and the other copies invalidated at the write.
  ecs_spawn_prefetch_write(top - e1, sizeof(u64) * (e1 - b1));
  ecs_spawn_prefetch_write(top - e2, sizeof(u64) * (e2 - b2));
  ecs_spawn_taken_read(top, gathered, b1, e1);
  ecs_spawn_taken_read(top, gathered + (e1 - b1), b2, e2);
  ecs_spawn_fill_range(w, rec, b1, e1, alive, gathered);
  ecs_spawn_fill_range(w, rec, b2, e2, alive, gathered + (e1 - b1));
}

// Takes fill chunks until none are left, checking the taken ids as they are filled. Chunks are
// taken in order, so the spawn of a chunk is found by walking forward.
static void ecs_spawn_fill_chunks(EcsWorld* w, EcsSpawnApplyHead* head, EcsSpawnRecord** list, u32 n, i32 alive) {
  u32 total = head->chunk_first[n];
  u32 spawn = 0;
  const u32 me = ecs_lane_index();
  u64 gathered[ECS_SPAWN_FILL_CHUNK];
  for (;;) {
    u32 k = __atomic_fetch_add(&head->cursor, 1, __ATOMIC_RELAXED);
    if (k >= total) return;
    while (head->chunk_first[spawn + 1] <= k) spawn++;
    EcsSpawnRecord* rec = list[spawn];
    u32 c = k - head->chunk_first[spawn];
    u32 start = 0;
    if (rec->taken) {
      u32 pairs = ecs_spawn_pairs(rec->taken->count);
      if (c < pairs) {
        ecs_spawn_fill_pair(w, rec, c, alive, gathered);
        continue;
      }
      c -= pairs;
      start = rec->taken->count;
    }
    u32 begin = start + c * ECS_SPAWN_FILL_CHUNK;
    u32 end = begin + ECS_SPAWN_FILL_CHUNK < rec->count ? begin + ECS_SPAWN_FILL_CHUNK : rec->count;
    ecs_spawn_fill_range(w, rec, begin, end, alive, rec->ids + begin);
    if (rec->lane != me) ecs_spawn_drop_lines(rec->ids + begin, sizeof(u64) * (end - begin));
  }
}

// Before any block: every spawn's taken ids are copied into its ids array unless they can stay in
// their slots through the fill, which they can when their slots are the very positions the spawn
// gets and no block writes past the end of the dense array (every spawn took its ids, every freed
// id was taken, so no block moves freed ids, and the dense array does not grow); then no lane's
// list of taken ids is kept any longer (nothing else writes past the end of the dense array until
// the spawns are applied).
static void ecs_spawn_settle_taken(EcsWorld* w, EcsSpawnRecord** list, u32 n, i32 queue_begin, i32 queue_end,
                                   bool all_fresh) {
  mutex_lock(w->entity_lock);
  i64 needed = w->entity_id_count;
  for (u32 i = 0; i < n; i++) needed += list[i]->count;
  bool keep = all_fresh && w->spawn_reserved_ids == 0 && w->entity_id_count == w->alive_count &&
              needed <= w->entity_id_capacity;
  i32 dense = w->alive_count;
  for (u32 i = 0; i < n; i++) {
    EcsSpawnRecord* rec = list[i];
    EcsSpawnTaken* t = rec->taken;
    if (t && !(keep && !t->copied && t->top - t->count == w->entity_ids + dense)) {
      ecs_spawn_taken_copy(t);
      rec->taken = nullptr;
    }
    dense += (i32)rec->count;
  }
  for (i32 l = queue_begin; l < queue_end; l++) w->lanes[l].spawn_taken = nullptr;
  mutex_unlock(w->entity_lock);
}

u32 ecs_apply_spawns(EcsWorld* w) { return ecs_apply_spawns_ex(w, 0); }

u32 ecs_apply_spawns_ex(EcsWorld* w, i32 alone) {
  if (__atomic_load_n(&w->pending_spawns, __ATOMIC_ACQUIRE) == 0) return 0;
  bool first = alone || ecs_lane_first();
  u32 lane = alone ? 0 : ecs_group_lane();
  u32 lanes = alone ? 1 : ecs_group_lanes();
  // The lanes whose queues are read (alone: the caller's only) and the crossing between steps
  // (none alone).
  const i32 queue_begin = alone ? (i32)ecs_lane_index() : 0;
  const i32 queue_end = alone ? queue_begin + 1 : w->lane_count;
  auto cross = [alone] {
    if (!alone) ecs_lane_sync();
  };
  EcsSpawnRecord** list;
  if (first) {
    u32 total = 0;
    u64 fresh = 0;
    bool all_fresh = true;
    for (i32 l = queue_begin; l < queue_end; l++) {
      EcsArray* spawns = &w->lanes[l].spawns;
      total += spawns->count;
      for (u32 i = 0; i < spawns->count; i++) {
        EcsSpawnRecord* rec = &((EcsSpawnRecord*)spawns->data)[i];
        if (rec->fresh) fresh += rec->count;
        else all_fresh = false;
      }
    }
    Allocator* a = &ecs_lane_commands(w)->buffer_allocator;
    u8* block = (u8*)a->alloc(a->ctx, sizeof(EcsSpawnApplyHead) + sizeof(EcsSpawnRecord*) * (total ? total : 1), 64, 0);
    EcsSpawnApplyHead* head = (EcsSpawnApplyHead*)block;
    list = (EcsSpawnRecord**)(block + sizeof(EcsSpawnApplyHead));
    head->cursor = 0;
    head->chunk_first = (u32*)a->alloc(a->ctx, sizeof(u32) * (total + 1), 16, 0);
    u32 n = 0;
    for (i32 l = queue_begin; l < queue_end; l++) {
      EcsArray* spawns = &w->lanes[l].spawns;
      for (u32 i = 0; i < spawns->count; i++) list[n++] = &((EcsSpawnRecord*)spawns->data)[i];
    }
    w->spawn_apply_count = n;
    ecs_spawn_settle_taken(w, list, n, queue_begin, queue_end, all_fresh);
    if (all_fresh) {
      // Every spawn took its ids (2): no other spawn can name them and their records are no one
      // else's, so nothing needs claiming first. The first lane makes their pages and reserves
      // every spawn's positions and rows before it publishes the list; then every lane takes fill
      // chunks and checks the ids it fills as it fills them. No lane waits for another before the
      // end, so lanes that wake late find the first lane already filling; each record is
      // touched once.
      w->spawn_claim_together = 2;
      u32 chunks = 0;
      for (u32 i = 0; i < n; i++) {
        ecs_spawn_pages(w, list[i]);
        list[i]->claimed = 1;
        ecs_spawn_block(w, list[i], a);
        head->chunk_first[i] = chunks;
        chunks += ecs_spawn_chunk_count(list[i]);
      }
      head->chunk_first[n] = chunks;
    } else {
      // Many taken ids among given ones: their pages are made here and every lane claims a share
      // of them below, before the first lane reserves positions and rows.
      w->spawn_claim_together = lanes > 1 && fresh >= ECS_SPAWN_CLAIM_TOGETHER_MIN ? 1u : 0u;
      if (w->spawn_claim_together)
        for (u32 i = 0; i < n; i++)
          if (list[i]->fresh) ecs_spawn_pages(w, list[i]);
    }
    ecs_store_release(&w->spawn_apply_list, list);
  } else {
    // The list is published once the first lane has read every lane's queue (the list is null
    // between applications: the first lane clears it before the region's last crossing).
    u64 last_offer = os_time_ns();
    for (u32 spin = 1; !(list = ecs_load_acquire(&w->spawn_apply_list)); spin++) {
      if (spin % 64 == 0) os_offer_spaced(&last_offer, os_time_ns(), false);
      else os_spin_pause();
    }
  }
  u32 together = w->spawn_claim_together;
  u32 n = w->spawn_apply_count;
  // The reserved region is empty when taken ids are checked: they were never reserved (the alive
  // end only moves when the application ends).
  i32 alive = ecs_load_acquire(&w->alive_count);
  if (together == 2) {
    ecs_spawn_fill_chunks(w, ecs_spawn_apply_head(list), list, n, alive);
  } else {
    cross();
    if (together == 1) {
      // Each lane claims the share of the ids it fills below, so their records stay in its cache.
      for (u32 i = 0; i < n; i++) {
        EcsSpawnRecord* rec = list[i];
        if (!rec->fresh) continue;
        u64 range = lane_split_range(lane, lanes, rec->count);
        ecs_spawn_claim_fresh(w, rec->ids + lane_range_begin(range), lane_range_end(range) - lane_range_begin(range),
                              alive, alive);
      }
      cross();
    }
    if (first) ecs_spawn_blocks(w, together);
    cross();
    const u32 me = ecs_lane_index();
    for (u32 i = 0; i < n; i++) {
      u64 range = lane_split_range(lane, lanes, list[i]->count);
      u32 begin = lane_range_begin(range), end = lane_range_end(range);
      ecs_spawn_fill(w, list[i], begin, end);
      if (list[i]->lane != me && end > begin) ecs_spawn_drop_lines(list[i]->ids + begin, sizeof(u64) * (end - begin));
    }
  }
  cross();
  if (!first) return 0;
  ecs_store_release(&w->alive_count, w->alive_count + w->spawn_reserved_ids);
  w->spawn_reserved_ids = 0;
  for (u32 i = 0; i < n; i++) {
    EcsTable* t = list[i]->table;
    if (!t || !t->spawn_rows) continue;
    t->count += t->spawn_rows;
    t->spawn_rows = 0;
    t->ticks[0]++;
    w->version++;
  }
  for (i32 l = queue_begin; l < queue_end; l++) w->lanes[l].spawns.count = 0;
  ecs_store_relaxed(&w->spawn_apply_list, (EcsSpawnRecord**)nullptr);
  w->spawn_apply_count = 0;
  return __atomic_exchange_n(&w->pending_spawns, 0, __ATOMIC_ACQ_REL);
}

// ---------------------------------------------------------------------------------------------
// Set blocks

void ecs_set_block(EcsWorld* w, const EcsSetBlockDesc* desc) {
  u32 count = desc->count, n = desc->column_count;
  if (count == 0 || n == 0) return;
  if (w->deferring) {
    for (u32 k = 0; k < n; k++)
      QX_ASSERTF(ecs_component_registered(w, desc->columns[k].component),
                 "ecs_set_block: column % is not a registered component", k);
    EcsLaneCommands* lane = ecs_lane_commands(w);
    Allocator* a = &lane->buffer_allocator;
    EcsSetBlockCmd* b = (EcsSetBlockCmd*)a->alloc(a->ctx, sizeof(EcsSetBlockCmd), 16, 1);
    b->ids = (u64*)a->alloc(a->ctx, sizeof(u64) * count, 16, 0);
    memcpy(b->ids, desc->ids, sizeof(u64) * count);
    b->count = count;
    b->components = (u64*)a->alloc(a->ctx, sizeof(u64) * n, 16, 0);
    b->values = (void**)a->alloc(a->ctx, sizeof(void*) * n, 16, 1);
    b->column_count = n;
    for (u32 k = 0; k < n; k++) {
      b->components[k] = desc->columns[k].component;
      u64 bytes = (u64)ecs_component_info_try(w, b->components[k])->size * count;
      if (bytes && desc->columns[k].values) {
        b->values[k] = a->alloc(a->ctx, bytes, 16, 0);
        memcpy(b->values[k], desc->columns[k].values, bytes);
      }
    }
    EcsCommand c = {ECS_CMD_SET_BLOCK, 0, 0, b, 0};
    ecs_cmd_push(lane, &c);
    return;
  }
  TempScope scope;
  temp_scope_begin(&scope, ecs_temp_arena(0));
  u64* components = (u64*)arena_alloc(scope.arena, sizeof(u64) * n, 16, 0);
  void** values = (void**)arena_alloc(scope.arena, sizeof(void*) * n, 16, 0);
  for (u32 k = 0; k < n; k++) {
    components[k] = desc->columns[k].component;
    values[k] = (void*)desc->columns[k].values;
  }
  ecs_set_block_apply(w, desc->ids, count, components, values, n, nullptr);
  temp_scope_end(&scope);
}

void ecs_set_block_apply(EcsWorld* w, const u64* ids, u32 count, const u64* components, void* const* values,
                         u32 column_count, EcsCmdPlan* plan) {
  if (count == 0 || column_count == 0) return;
  TempScope scope;
  temp_scope_begin(&scope, ecs_temp_arena(0));
  Arena* s = scope.arena;
  u32* sizes = (u32*)arena_alloc(s, sizeof(u32) * column_count, 16, 0);
  for (u32 k = 0; k < column_count; k++) {
    EcsComponentInfo* info = ecs_component_info_try(w, components[k]);
    sizes[k] = info ? info->size : 0;
  }
  EcsTransitionGroup local[ECS_CMD_PLAN_GROUPS];
  i32 local_count = 0;
  EcsTransitionGroup* groups = plan ? plan->groups : local;
  i32* group_count = plan ? &plan->group_count : &local_count;
  i32* entity_group = (i32*)arena_alloc(s, sizeof(i32) * count, 16, 0);
  EcsTable* prev_table = nullptr;
  i32 prev_group = -1;
  for (u32 j = 0; j < count; j++) {
    EcsEntityRecord* r = ecs_entity_record(w, ids[j]);
    entity_group[j] = -1;
    if (!r) continue;
    EcsTable* t = r->table ? r->table : w->root_table;
    i32 g;
    if (t == prev_table) {
      g = prev_group;
    } else {
      // With a plan the groups and their counts are already made; only look them up.
      g = ecs_transition_group_find(groups, group_count, plan == nullptr, -1, t, nullptr, components, column_count);
    }
    if (!plan && g >= 0) groups[g].entity_count++;
    entity_group[j] = g;
    prev_table = t;
    prev_group = g;
  }
  EcsCommand* commands = (EcsCommand*)arena_alloc(s, sizeof(EcsCommand) * column_count, 16, 0);
  for (u32 j = 0; j < count; j++) {
    if (!ecs_is_alive(w, ids[j])) continue;
    for (u32 k = 0; k < column_count; k++) {
      bool has = values[k] != nullptr && sizes[k] != 0;
      commands[k] = EcsCommand{ECS_CMD_SET, ids[j], components[k], has ? (u8*)values[k] + (u64)j * sizes[k] : nullptr,
                               has ? sizes[k] : 0};
    }
    i32 hint = 0;
    i32 g = entity_group[j];
    if (g >= 0 && !groups[g].used) {
      hint = groups[g].entity_count;
      groups[g].used = 1;
    }
    ecs_apply_add_batch(w, commands, column_count, hint);
  }
  temp_scope_end(&scope);
}
