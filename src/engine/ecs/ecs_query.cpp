// Queries, iterators and change ticks.
#include "engine/ecs/ecs_query.h"

#include "engine/ecs/ecs_internal.h"
#include "engine/ecs/ecs_resources.h"

// Cached-query list: first capacity, then doubling.
static constexpr i32 ECS_CACHED_QUERIES_INITIAL = 16;

// The three ordering-only codes are contiguous (5 to 7), so a range test is enough; an access code
// of another kind must not be numbered between them.
static inline bool ecs_access_is_extern(u32 access) { return access >= ECS_ACCESS_EXTERN_IN && access <= ECS_ACCESS_EXTERN_INOUT; }

// ---------------------------------------------------------------------------------------------
// Ticks

u64 ecs_tick_next(EcsWorld* w) { return __atomic_add_fetch(&w->tick_counter, 1, __ATOMIC_RELAXED); }

// The counter is raised atomically but current_tick is a plain store, so two lanes must not race
// here; ecs_match_mark_seen skips the call on a lane that runs a system task.
void ecs_tick_advance(EcsWorld* w) { w->current_tick = ecs_tick_next(w); }

// True when the calling lane runs a system task (and stamps with that task's own tick).
static bool ecs_lane_has_own_tick(const EcsWorld* w) {
  // A thread without a context, or whose lane number is outside this world's lanes, counts as
  // having no tick of its own; so does a lane whose slot holds 0.
  ThreadContext* ctx = tctx_get();
  return ctx && w->lane_ticks && ctx->lane < (u32)w->lane_count && w->lane_ticks[(ctx->lane) * ECS_LANE_SLOT_STRIDE] != 0;
}

// ---------------------------------------------------------------------------------------------
// Normalisation and building

void ecs_terms_normalize(EcsWorld* w, const EcsTerm* terms, i32 count, EcsQueryTerm* out) {
  for (i32 i = 0; i < count; i++) {
    const EcsTerm* t = &terms[i];
    EcsQueryTerm* q = &out[i];
    *q = EcsQueryTerm{};
    // Slots are given out later by ecs_query_build, which numbers the column-taking terms in
    // order.
    q->slot = -1;
    QX_ASSERTF(t->target <= ECS_TERM_ARRAY, "ecs: term % ('%') has target %; a term names a component (0), a resource (1) or an array (2)",
               i, t->name ? t->name : "", t->target);
    if (t->target == ECS_TERM_COMPONENT) {
      // Normalising can add a component to the world, so a query may name a type that no entity
      // has used yet.
      q->id = ecs_component_register(w, (u32)t->size, t->align, t->name);
      q->access = t->access;
      switch (t->oper) {
        case ECS_OPER_NOT:
          q->oper = ECS_OPER_NOT;
          // The access written by the caller is dropped. With an ordering-only code left here,
          // ecs_query_match_table would skip the term and the exclusion would be lost.
          q->access = ECS_ACCESS_NONE;
          break;
        case ECS_OPER_OPTIONAL:
          q->oper = ECS_OPER_OPTIONAL;
          // Default access puts the slot in the read mask too, so a change to an optional column
          // that is present counts in change detection.
          q->access = ECS_ACCESS_DEFAULT;
          break;
        case ECS_OPER_OR: {
          q->oper = ECS_OPER_OR;
          q->access = ECS_ACCESS_DEFAULT;
          // The run's length is stored on its first term alone. For And A, Or B, Or C, Or D the
          // term at i = 1 gets 3 and the next two keep 0. Two runs written side by side merge into
          // one, so a term of another kind must stand between them.
          if (i == 0 || terms[i - 1].oper != ECS_OPER_OR) {
            i32 n = 0;
            while (i + n < count && terms[i + n].oper == ECS_OPER_OR) n++;
            q->or_count = (u8)n;
          }
          break;
        }
        default:
          q->oper = ECS_OPER_AND;
          break;
      }
    } else {
      // The resource is looked up once, at this moment, and the first entry with the hash wins.
      // Indices start at 1, so id 0 means that none was found.
      u32 hash = ecs_name_hash(t->name);
      u32 index = 0;
      for (u32 r = 1; r <= w->resource_count && !index; r++)
        if (ecs_resource_entry(w, r)->name_hash == hash) index = r;
      q->id = index;
      q->oper = ECS_OPER_AND;
      q->access = t->access;
      q->is_resource = 1;
    }
  }
}

void ecs_query_init(EcsQuery* query, EcsWorld* w, const EcsTerm* terms, i32 count) {
  // Checked before normalising because the buffer below holds ECS_QUERY_MAX_TERMS entries, and so
  // that a refused query registers no components.
  bool ok = count >= 1 && count <= (i32)ECS_QUERY_MAX_TERMS;
  for (i32 i = 0; ok && i < count; i++)
    if (terms[i].target == ECS_TERM_COMPONENT && ecs_access_is_extern(terms[i].access)) ok = false;
  if (!ok) {
    LOG_ERROR("ecs", "ecs: a query takes 1 to % terms and no EcsExtern* (they order systems), got %: it matches nothing",
              ECS_QUERY_MAX_TERMS, count);
    // The zero term_count is what makes the query match nothing. ecs_query_match_table accepts a
    // table when there are no terms to fail, so the functions that add tables or walk them test
    // term_count first.
    memset(query, 0, sizeof(*query));
    query->world = w;
    return;
  }
  EcsQueryTerm normal[ECS_QUERY_MAX_TERMS];
  ecs_terms_normalize(w, terms, count, normal);
  ecs_query_build(query, w, normal, count);
}

void ecs_query_build(EcsQuery* query, EcsWorld* w, const EcsQueryTerm* terms, i32 count) {
  QX_ASSERTF(count >= 1 && count <= (i32)ECS_QUERY_MAX_TERMS, "ecs: a query takes 1 to % terms, got %",
             ECS_QUERY_MAX_TERMS, count);
  // The match list and the cached flag are reset here without touching the world's cached-query
  // list, so ecs_query_cache has to come after this call, not before it.
  query->world = w;
  query->term_count = count;
  query->cached = 0;
  query->match_head = query->match_tail = nullptr;
  query->match_count = 0;
  query->required_mask = 0;
  query->read_mask = 0;
  query->write_mask = 0;
  i32 slots = 0;
  for (i32 i = 0; i < count; i++) {
    EcsQueryTerm* t = &query->terms[i];
    *t = terms[i];
    t->slot = -1;
    // Resource terms take no part in matching (a system keeps them apart from its query).
    if (t->is_resource || t->oper == ECS_OPER_NOT || ecs_access_is_extern(t->access)) continue;
    // For EcsIn(A), EcsNot(B), EcsWith(C), EcsOut(D) the slots are A 0, C 1 and D 2: a presence
    // filter uses up a number although it sets neither mask. Here read_mask is 0b001 and
    // write_mask 0b100, and D's values are fetched with slot 2.
    i32 s = slots++;
    t->slot = (i8)s;
    switch (t->access) {
      case ECS_ACCESS_DEFAULT:
      case ECS_ACCESS_INOUT:
        query->read_mask |= 1u << s;
        query->write_mask |= 1u << s;
        break;
      case ECS_ACCESS_IN:
        query->read_mask |= 1u << s;
        break;
      case ECS_ACCESS_OUT:
        query->write_mask |= 1u << s;
        break;
      default:
        break;
    }
    // Ids 64 apart share a bit (3 and 67 both give bit 3), so this mask can rule a table out but
    // cannot prove a match.
    if (t->oper == ECS_OPER_AND) query->required_mask |= 1ull << (t->id & 63);
  }
  query->column_count = slots;
}

// ---------------------------------------------------------------------------------------------
// Matching

// The table's column of a component through the component's per-table index: 1 when present
// (column -1 for a tag), 0 when absent.
static inline bool ecs_term_column(const EcsWorld* w, const EcsTable* t, u64 id, i32* column) {
  EcsComponentRecord* rec = ecs_component_record(w, id);
  // The per-table index may be shorter than the world's table list; a table beyond its end has no
  // node for this component.
  if (!rec || t->index >= rec->table_nodes_capacity) return false;
  EcsTableNode* n = rec->table_nodes[t->index];
  // Presence is the node itself, not its column number, since a tag has a node with column -1.
  if (!n) return false;
  *column = n->column;
  return true;
}

i32 ecs_query_match_table(const EcsQuery* q, const EcsTable* t, i16* columns, u32* mask_out) {
  // Cheap rejection before the per-term lookups; tables that pass still go through the exact test
  // of each term below.
  if ((t->component_mask & q->required_mask) != q->required_mask) return 0;
  // The columns are overwritten before the outcome is known, so they mean something to the caller
  // only when 1 is returned. The mask is written on success alone.
  for (u32 s = 0; s < ECS_QUERY_MAX_TERMS; s++) columns[s] = -1;
  u32 mask = 0;
  const EcsWorld* w = q->world;
  for (i32 i = 0; i < q->term_count; i++) {
    const EcsQueryTerm* term = &q->terms[i];
    if (ecs_access_is_extern(term->access) || term->is_resource) continue;
    i32 column = -1;
    switch (term->oper) {
      case ECS_OPER_NOT:
        if (ecs_term_column(w, t, term->id, &column)) return 0;
        break;
      case ECS_OPER_OPTIONAL:
        if (ecs_term_column(w, t, term->id, &column) && term->slot >= 0) {
          columns[term->slot] = (i16)column;
          mask |= 1u << term->slot;
        }
        break;
      case ECS_OPER_OR: {
        // The jump at the end of this case passes over the later members of a run, so they are not
        // judged as terms of their own. A term with length 0 that is reached anyway sets no
        // condition.
        if (term->or_count == 0) break;
        i32 k = term->or_count;
        bool found = false;
        for (i32 m = i; m < i + k; m++) {
          if (m >= q->term_count) return 0;
          if (ecs_term_column(w, t, q->terms[m].id, &column)) {
            found = true;
            break;
          }
        }
        if (!found) return 0;
        // Whichever member was found, its column goes into the slot of the run's first term, and
        // the later members' slots stay -1. With Or A, Or B on a table that holds just B, slot 0
        // gives B's column, so the holder must find out which type it has.
        if (term->slot >= 0) {
          columns[term->slot] = (i16)column;
          mask |= 1u << term->slot;
        }
        // Together with the loop's own i++ this lands on the term after the run: i = 1 and k = 3
        // give 3, then 4.
        i += k - 1;
        break;
      }
      default:
        if (!ecs_term_column(w, t, term->id, &column)) return 0;
        // A tag sets its mask bit while its column stays -1, so presence has to be read from the
        // mask and not from the column index.
        if (term->slot >= 0) {
          columns[term->slot] = (i16)column;
          mask |= 1u << term->slot;
        }
        break;
    }
  }
  *mask_out = mask;
  return 1;
}

// Takes a matched-table record for a table of `columns` columns from the free list, or a new one.
static EcsMatch* ecs_match_take(EcsWorld* w, i32 columns) {
  // Entry 0 is the table's structure tick and entry c + 1 the tick of column c, the same layout as
  // the table's own ticks.
  i32 need = columns + 1;
  // First fit. A recycled record still carries its old contents; ecs_query_add_table overwrites
  // the table, columns, mask, link and the ticks in use.
  for (EcsMatch** link = &w->match_free_list; *link; link = &(*link)->next) {
    EcsMatch* m = *link;
    if (m->seen_capacity >= need) {
      *link = m->next;
      m->next = nullptr;
      return m;
    }
  }
  EcsMatch* m = (EcsMatch*)ecs_world_alloc(w, sizeof(EcsMatch), 16);
  // The lane that runs a system writes its seen ticks: whole cache lines of their own, so that the
  // records other lanes read (matches, queries, other systems' ticks) do not share a line with them.
  u64 lines = ((u64)need * sizeof(u64) + 63) / 64;
  m->seen = (u64*)ecs_world_alloc(w, lines * 64, 64);
  // The rounding is kept as capacity so that the record can later serve a wider table. Five
  // columns need 6 ticks, 48 bytes, one line, capacity 8; eight columns need 9 ticks, 72 bytes,
  // two lines, capacity 16.
  m->seen_capacity = (i32)(lines * 64 / sizeof(u64));
  return m;
}

void ecs_query_add_table(EcsQuery* q, EcsTable* t) {
  i16 columns[ECS_QUERY_MAX_TERMS];
  u32 mask = 0;
  if (q->term_count == 0 || !ecs_query_match_table(q, t, columns, &mask)) return;
  EcsWorld* w = q->world;
  EcsMatch* m = ecs_match_take(w, t->column_count);
  m->table = t;
  memcpy(m->columns, columns, sizeof(columns));
  m->column_mask = mask;
  // Starting from the current ticks keeps an empty table from being reported as changed.
  memcpy(m->seen, t->ticks, sizeof(u64) * (u64)(t->column_count + 1));
  // Rows that were there before the query count as unseen: with 0 recorded, ecs_match_changed sees
  // a difference from a non-zero structure tick until the match is marked seen.
  if (t->count > 0) m->seen[0] = 0;
  m->next = nullptr;
  // Appending leaves the links before it alone, so a walk in progress still reaches the new table.
  if (q->match_tail) q->match_tail->next = m;
  else q->match_head = m;
  q->match_tail = m;
  q->match_count++;
}

// The world stores the pointer itself, so the query must stay at this address while the world uses
// its list. Call it once per query; a second call would list it twice.
i32 ecs_query_cache(EcsQuery* q) {
  EcsWorld* w = q->world;
  q->match_head = q->match_tail = nullptr;
  q->match_count = 0;
  q->cached = 1;
  if (w->cached_query_count == w->cached_query_capacity) {
    // Capacity goes 16, 32, 64 and so on; the 17th cached query causes the first move.
    i32 cap = w->cached_query_capacity ? w->cached_query_capacity * 2 : ECS_CACHED_QUERIES_INITIAL;
    EcsQuery** list = (EcsQuery**)ecs_world_alloc(w, sizeof(EcsQuery*) * (u64)cap, 16);
    for (i32 i = 0; i < w->cached_query_count; i++) list[i] = w->cached_queries[i];
    w->cached_queries = list;
    w->cached_query_capacity = cap;
  }
  w->cached_queries[w->cached_query_count++] = q;
  for (i32 i = 0; i < w->table_count; i++) ecs_query_add_table(q, ecs_world_table_at(w, i));
  return w->table_count;
}

// ---------------------------------------------------------------------------------------------
// Walking

void ecs_query_iter(EcsIter* it, EcsQuery* q) {
  memset(it, 0, sizeof(*it));
  it->world = q->world;
  it->query = q;
  // 0 is a valid column index, so the zeroed array would claim column 0 for each slot.
  for (u32 s = 0; s < ECS_QUERY_MAX_TERMS; s++) it->columns[s] = -1;
}

static i32 ecs_iter_next_cached(EcsIter* it) {
  EcsQuery* q = it->query;
  if (q->term_count == 0) return 0;
  for (EcsMatch* m = it->match ? it->match->next : q->match_head; m; m = m->next) {
    EcsTable* t = m->table;
    if (t->count == 0) continue;
    it->match = m;
    it->table = t;
    // The count and the entity pointer are copies taken now; rows added or removed while the
    // holder works on this table do not show in them.
    it->count = t->count;
    it->entities = t->entities;
    memcpy(it->columns, m->columns, sizeof(it->columns));
    it->column_mask = m->column_mask;
    return 1;
  }
  it->match = nullptr;
  it->table = nullptr;
  it->count = 0;
  // Park on the tail so that another call keeps answering 0.
  it->match = q->match_tail;
  return 0;
}

i32 ecs_iter_next(EcsIter* it) {
  // The two kinds of walk keep their position in different fields, so a query must not become
  // cached in the middle of one: the walk would start over from the first match.
  if (it->query->cached) return ecs_iter_next_cached(it);
  return ecs_iter_next_uncached(it);
}

// The tables of a component, from the node after `after` (or the list head).
static EcsTableNode* ecs_walk_from(const EcsComponentRecord* rec, const EcsTableNode* after) {
  return after ? after->next : rec->first;
}

// True when the table holds one of the Or members first ... member - 1.
static bool ecs_or_earlier_member(const EcsQuery* q, const EcsTable* t, i32 first, i32 member) {
  i32 column;
  for (i32 m = first; m < member; m++)
    if (ecs_term_column(q->world, t, q->terms[m].id, &column)) return true;
  return false;
}

// Between calls the position is walk_node alone, and the driving term is chosen anew each time.
// Creating tables during a walk can shift that choice to another component, whose list walk_node
// is not part of.
i32 ecs_iter_next_uncached(EcsIter* it) {
  EcsQuery* q = it->query;
  if (q->term_count == 0) return 0;
  EcsWorld* w = q->world;
  // The driving term: the And term whose component the fewest tables hold.
  i32 drive = -1;
  i32 best = 0;
  for (i32 i = 0; i < q->term_count; i++) {
    const EcsQueryTerm* t = &q->terms[i];
    if (t->oper != ECS_OPER_AND || t->is_resource || ecs_access_is_extern(t->access)) continue;
    EcsComponentRecord* rec = ecs_component_record(w, t->id);
    i32 n = rec ? rec->table_count : 0;
    // With A in 40 tables and B in 3, B drives and three tables are tested instead of 40. Ties
    // keep the earlier term, and a component without a record counts as 0 and ends the walk at
    // once.
    if (drive < 0 || n < best) {
      drive = i;
      best = n;
    }
  }
  // Without an And term an Or run drives: its members' table lists are walked one after the
  // other, each skipping the tables an earlier member already gave (walking the first member's
  // tables alone would miss the tables that hold only a later member).
  i32 members = 1;
  if (drive < 0) {
    for (i32 i = 0; i < q->term_count && drive < 0; i++) {
      if (q->terms[i].oper == ECS_OPER_OR && q->terms[i].or_count > 0) {
        drive = i;
        members = q->terms[i].or_count;
        if (drive + members > q->term_count) members = q->term_count - drive;
      }
    }
  }
  if (drive < 0) drive = 0;
  // The member whose list the walk is in: the one whose per-table node is walk_node.
  i32 member = drive;
  if (it->walk_node && members > 1) {
    const EcsTable* at = it->walk_node->table;
    for (i32 m = drive; m < drive + members; m++) {
      EcsComponentRecord* rec = ecs_component_record(w, q->terms[m].id);
      // The node's identity decides, not mere presence: a table holding two members has a node in
      // each of their lists.
      if (rec && at->index < rec->table_nodes_capacity && rec->table_nodes[at->index] == it->walk_node) {
        member = m;
        break;
      }
    }
  }
  const EcsTableNode* after = it->walk_node;
  // The resume point belongs to the first list walked here; it is cleared afterwards so that the
  // following members' lists start at their heads.
  for (; member < drive + members; member++, after = nullptr) {
    EcsComponentRecord* rec = ecs_component_record(w, q->terms[member].id);
    if (!rec) {
      if (members == 1) return 0;
      continue;
    }
    for (EcsTableNode* n = ecs_walk_from(rec, after); n; n = n->next) {
      EcsTable* t = n->table;
      if (t->count == 0) continue;
      // With Or A, Or B, a table holding both was already given from A's list and is passed over
      // in B's.
      if (member > drive && ecs_or_earlier_member(q, t, drive, member)) continue;
      if (!ecs_query_match_table(q, t, it->columns, &it->column_mask)) continue;
      it->walk_node = n;
      it->table = t;
      it->count = t->count;
      it->entities = t->entities;
      return 1;
    }
    // Parking on the last node of the exhausted list makes a further call continue past its end
    // and answer 0 instead of starting the walk again.
    if (rec->last) it->walk_node = rec->last;
  }
  it->table = nullptr;
  it->count = 0;
  return 0;
}

void* ecs_iter_column(const EcsIter* it, i32 slot) {
  if (slot < 0 || slot >= (i32)ECS_QUERY_MAX_TERMS || !it->table) return nullptr;
  i32 c = it->columns[slot];
  if (c < 0) return nullptr;
  const EcsColumn* col = &it->table->columns[c];
  // The stride comes from the column found, which also suits an Or slot. A 12-byte component with
  // first_row 10 gives data + 120.
  return col->data + (u64)col->info->size * (u64)it->first_row;
}

i32 ecs_query_count(EcsQuery* q) {
  i32 total = 0;
  if (q->cached) {
    if (q->term_count == 0) return 0;
    for (EcsMatch* m = q->match_head; m; m = m->next) total += m->table->count;
    return total;
  }
  EcsIter it;
  ecs_query_iter(&it, q);
  while (ecs_iter_next_uncached(&it)) total += it.count;
  return total;
}

// ---------------------------------------------------------------------------------------------
// Change detection

i32 ecs_match_changed(const EcsQuery* q, const EcsMatch* m) {
  const EcsTable* t = m->table;
  const u64* ticks = t->ticks;
  // Ticks are compared for inequality, not order, so a recorded 0 works as "not seen yet". The
  // loads are atomic because other lanes may be stamping the table.
  if (ecs_load_relaxed(&ticks[0]) != m->seen[0]) return 1;
  for (i32 s = 0; s < q->column_count; s++) {
    // Columns the query just writes or tests for presence do not count as input, so their changes
    // are not reported.
    if (!(q->read_mask & (1u << s))) continue;
    i32 c = m->columns[s];
    // A column of -1 would make c + 1 equal 0 and read the structure tick as if it belonged to a
    // column.
    if (c < 0) continue;
    if (ecs_load_relaxed(&ticks[c + 1]) != m->seen[c + 1]) return 1;
  }
  return 0;
}

i32 ecs_query_changed(const EcsQuery* q) {
  // An uncached query has no matched-table records to hold seen ticks, so the cautious answer is
  // that something changed.
  if (!q->cached) return 1;
  for (const EcsMatch* m = q->match_head; m; m = m->next)
    if (ecs_match_changed(q, m)) return 1;
  return 0;
}

void ecs_match_mark_seen(EcsWorld* w, EcsMatch* m) {
  const EcsTable* t = m->table;
  i32 n = t->column_count + 1;
  // Ticks are read now and not when ecs_match_changed ran, so a write stamped between the two
  // calls counts as seen. Columns outside the query's read mask are recorded as well.
  for (i32 i = 0; i < n; i++) m->seen[i] = ecs_load_relaxed(&t->ticks[i]);
  // A later write outside systems must get a tick that differs from the one just seen.
  if (!ecs_lane_has_own_tick(w)) ecs_tick_advance(w);
}

void ecs_query_mark_seen(EcsQuery* q) {
  if (!q->cached) return;
  for (EcsMatch* m = q->match_head; m; m = m->next) ecs_match_mark_seen(q->world, m);
}

u32 ecs_iter_changed_columns(const EcsIter* it, u64* snapshot, u64 own_tick) {
  const EcsQuery* q = it->query;
  // The snapshot is left untouched here, and the full mask makes the caller treat everything as
  // changed.
  if (!q->cached || !it->match) return 0xFFFFFFFFu;
  const EcsTable* t = it->match->table;
  u32 bits = 0;
  u64 structure = ecs_load_relaxed(&t->ticks[0]);
  // own_tick is not considered for the structure, so rows the caller itself added or removed under
  // that tick are still reported.
  if (structure != snapshot[0]) bits |= 1;
  snapshot[0] = structure;
  for (i32 s = 0; s < q->column_count; s++) {
    if (!(q->read_mask & (1u << s))) continue;
    i32 c = it->match->columns[s];
    if (c < 0) continue;
    u64 tick = ecs_load_relaxed(&t->ticks[c + 1]);
    // The snapshot is indexed by slot, unlike the match's seen ticks, which go by column, and it
    // needs one copy per table. Say slot 0 holds 40 and own_tick is 57: a tick of 57 sets no bit
    // but is stored, and a later 60 sets bit 1, giving 2.
    if (tick != snapshot[s + 1] && tick != own_tick) bits |= 1u << (s + 1);
    snapshot[s + 1] = tick;
  }
  return bits;
}
