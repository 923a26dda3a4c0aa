// Queries and iterators: term tables (component, resource and ordering-only terms with an access
// code and an operator), their normalised form, queries that select the archetype tables whose
// component sets satisfy the terms (uncached: searched per walk; cached: a matched-table list kept
// up to date as tables appear), iteration table by table, and change detection through the
// per-column change ticks of the tables and the world's tick counter.
#pragma once

#include "engine/ecs/ecs_components.h"

// ---------------------------------------------------------------------------------------------
// Constants

// Access codes of a term.
enum EcsAccess : u16 {
  ECS_ACCESS_DEFAULT = 0,       // reads and writes
  ECS_ACCESS_IN = 1,            // reads
  ECS_ACCESS_OUT = 2,           // writes
  ECS_ACCESS_INOUT = 3,         // reads and writes
  ECS_ACCESS_NONE = 4,          // presence filter, no column
  ECS_ACCESS_EXTERN_IN = 5,     // ordering only: matches nothing, takes no column
  ECS_ACCESS_EXTERN_OUT = 6,    // ordering only
  ECS_ACCESS_EXTERN_INOUT = 7,  // ordering only
};
// Bit masks over the access code: which codes write and which read (components; resources use
// only codes 0 to 3).
static constexpr u32 ECS_ACCESS_WRITES_MASK = 0xCD;
static constexpr u32 ECS_ACCESS_READS_MASK = 0xAB;
static constexpr u32 ECS_RESOURCE_WRITES_MASK = 0x0D;
static constexpr u32 ECS_RESOURCE_READS_MASK = 0x0B;

// Operators of a term; any other value counts as And.
enum EcsOper : i16 {
  ECS_OPER_AND = 0,       // the table must hold the component
  ECS_OPER_NOT = 1,       // the table must not hold it
  ECS_OPER_OPTIONAL = 2,  // a column when the table holds it
  ECS_OPER_OR = 3,        // a run of consecutive Or terms: at least one of them
};

// What a term names.
enum EcsTermTarget : u32 {
  ECS_TERM_COMPONENT = 0,
  ECS_TERM_RESOURCE = 1,
  ECS_TERM_ARRAY = 2,  // an array resource: resolved and scheduled exactly like a resource
};

// Resource and array terms a system may take.
static constexpr u32 ECS_MAX_ARRAY_TERMS = 8;
// Value of a system access registration made for ordering only.
static constexpr i32 ECS_ACCESS_ORDERING_BIT = 0x40000000;

// ---------------------------------------------------------------------------------------------
// Records

// A caller-written term (term tables are arrays in read-only data).
struct EcsTerm {
  i32 size;          // component size (0 for resource and array terms)
  u32 align;         // component alignment (0 for resource and array terms)
  const char* name;  // component or resource name; a component is registered on first use
  u16 access;        // EcsAccess
  i16 oper;          // EcsOper
  u32 target;        // EcsTermTarget
};

// Term constructors from a component or resource type; the type's name is the registered name.
#define ECS_TERM_OF_(T, access, oper) \
  EcsTerm { (i32)sizeof(T), (u32)alignof(T), #T, (u16)(access), (i16)(oper), ECS_TERM_COMPONENT }
#define ECS_RES_TERM_(T, access) \
  EcsTerm { 0, 0, #T, (u16)(access), (i16)ECS_OPER_AND, ECS_TERM_RESOURCE }
#define EcsIn(T) ECS_TERM_OF_(T, ECS_ACCESS_IN, ECS_OPER_AND)
#define EcsOut(T) ECS_TERM_OF_(T, ECS_ACCESS_OUT, ECS_OPER_AND)
#define EcsInOut(T) ECS_TERM_OF_(T, ECS_ACCESS_INOUT, ECS_OPER_AND)
#define EcsWith(T) ECS_TERM_OF_(T, ECS_ACCESS_NONE, ECS_OPER_AND)
#define EcsNot(T) ECS_TERM_OF_(T, ECS_ACCESS_NONE, ECS_OPER_NOT)
#define EcsOptional(T) ECS_TERM_OF_(T, ECS_ACCESS_DEFAULT, ECS_OPER_OPTIONAL)
#define EcsOr(T) ECS_TERM_OF_(T, ECS_ACCESS_DEFAULT, ECS_OPER_OR)
#define EcsResIn(T) ECS_RES_TERM_(T, ECS_ACCESS_IN)
#define EcsResOut(T) ECS_RES_TERM_(T, ECS_ACCESS_OUT)
#define EcsResInOut(T) ECS_RES_TERM_(T, ECS_ACCESS_INOUT)
#define EcsExternIn(T) ECS_TERM_OF_(T, ECS_ACCESS_EXTERN_IN, ECS_OPER_AND)
#define EcsExternOut(T) ECS_TERM_OF_(T, ECS_ACCESS_EXTERN_OUT, ECS_OPER_AND)
#define EcsExternInOut(T) ECS_TERM_OF_(T, ECS_ACCESS_EXTERN_INOUT, ECS_OPER_AND)

// A normalised term.
struct EcsQueryTerm {
  u64 id;          // component id; for resource/array terms the 1-based resource index (0 = none)
  u16 oper;
  u16 access;
  i8 slot;         // column slot within the query, -1 when the term takes no column
  u8 or_count;     // on the first term of an Or run: members of the run; 0 elsewhere
  u8 is_resource;  // 1 for resource and array terms
};

// A query record, owned by its caller.
struct EcsQuery {
  EcsWorld* world;
  EcsQueryTerm terms[ECS_QUERY_MAX_TERMS];
  i32 term_count;     // 1 ... 16; 0 marks a refused query that matches nothing
  i32 column_count;   // terms that took a column slot
  u64 required_mask;  // bit (id & 63) of every And term's component
  u32 read_mask;      // bit s: the term in slot s reads
  u32 write_mask;     // bit s: the term in slot s writes
  EcsMatch* match_head;
  EcsMatch* match_tail;
  i32 match_count;
  i32 cached;         // 1 once ecs_query_cache ran
};

// The iterator, also the run record handed to system bodies.
struct EcsIter {
  EcsWorld* world;
  EcsQuery* query;
  EcsTable* table;     // current table
  i32 first_row;       // first row the holder may touch (0 for plain iteration)
  i32 count;           // rows to touch from first_row
  i32 row_base;        // rows of the earlier matched tables of this walk (system runs)
  u64* entities;       // ids of the current rows, offset by first_row
  i16 columns[ECS_QUERY_MAX_TERMS];  // current table's column per slot, -1 when absent
  u32 column_mask;     // current table's present slots
  f32 delta_time;      // system runs
  EcsTableNode* walk_node;  // position in a component's table list (uncached walks)
  EcsMatch* match;     // current matched-table record (cached walks)
  void* resources[ECS_MAX_ARRAY_TERMS];  // resolved resource/array pointers (system runs)
  i32 resource_count;
  u8 part;             // part or lane index of a system run
  u8 lane_count;
  i32 step;            // global step index of a system run
};

// ---------------------------------------------------------------------------------------------
// Building

// Builds an uncached query from 1 ... 16 terms without ordering-only component terms; anything
// else is logged and leaves a query (world set) that matches nothing.
void ecs_query_init(EcsQuery* query, EcsWorld* world, const EcsTerm* terms, i32 count);
// Fills a query from normalised terms; a count outside 1 ... 16 is an assertion.
void ecs_query_build(EcsQuery* query, EcsWorld* world, const EcsQueryTerm* terms, i32 count);
// EcsTerm -> EcsQueryTerm (registers the components named; resolves resources by name).
void ecs_terms_normalize(EcsWorld* world, const EcsTerm* terms, i32 count, EcsQueryTerm* out);
// Makes the query cached: matches every existing table and joins the world's cached-query list
// (so that later tables are offered to it). Returns the world's table count.
i32 ecs_query_cache(EcsQuery* query);
// Matches one table; on success appends a matched-table record.
void ecs_query_add_table(EcsQuery* query, EcsTable* table);
// 1 when the table satisfies the terms; fills the 16 column indices and the slot mask.
i32 ecs_query_match_table(const EcsQuery* query, const EcsTable* table, i16* columns_out, u32* mask_out);

// ---------------------------------------------------------------------------------------------
// Walking

// Starts a walk: zeroes the iterator, sets world and query, every column -1.
void ecs_query_iter(EcsIter* iter, EcsQuery* query);
// Loads the next non-empty table: 1, or 0 at the end.
i32 ecs_iter_next(EcsIter* iter);
// The step of uncached queries.
i32 ecs_iter_next_uncached(EcsIter* iter);
// Value of row first_row of a slot's column in the current table, or null when absent. The slot
// counts column-taking terms only.
void* ecs_iter_column(const EcsIter* iter, i32 slot);
// Entities the query matches.
i32 ecs_query_count(EcsQuery* query);

// ---------------------------------------------------------------------------------------------
// Change detection

// 1 when some matched table changed since it was last seen (always 1 for an uncached query).
i32 ecs_query_changed(const EcsQuery* query);
// The same test for one matched table.
i32 ecs_match_changed(const EcsQuery* query, const EcsMatch* match);
// Records every matched table's ticks as seen.
void ecs_query_mark_seen(EcsQuery* query);
// Records one matched table's ticks as seen.
void ecs_match_mark_seen(EcsWorld* world, EcsMatch* match);
// Change bits of the current table against a caller-held snapshot of 17 ticks (bit 0 structure,
// bit s + 1 slot s); a column last stamped with own_tick does not count. 0xFFFFFFFF when the
// query is not cached or no match is current.
u32 ecs_iter_changed_columns(const EcsIter* iter, u64* snapshot, u64 own_tick);

// ---------------------------------------------------------------------------------------------
// Ticks

// A fresh tick (tick_counter raised atomically).
u64 ecs_tick_next(EcsWorld* world);
// current_tick <- a fresh tick.
void ecs_tick_advance(EcsWorld* world);
