// Transform registration, the bookkeeping systems, the parent-change merge, and the two
// propagation systems (their operations are compiled per CPU level in ecs_transform_ops.inl).
#include "engine/ecs/transform/ecs_transform.h"

#include "engine/ecs/ecs_internal.h"
#include "os/system/os_system.h"

// The per-level operation tables (ecs_transform_level0/1/2.cpp).
const EcsPropagateOps* ecs_transform_level0_propagate_ops(void);
const EcsPropagateOps* ecs_transform_level1_propagate_ops(void);
const EcsPropagateOps* ecs_transform_level2_propagate_ops(void);
const EcsComposeOps* ecs_transform_level0_compose_ops(void);
const EcsComposeOps* ecs_transform_level1_compose_ops(void);
const EcsComposeOps* ecs_transform_level2_compose_ops(void);

// Shared by the resource registration and by ecs_transform_collector's lookup, so both sides have
// to keep using this one string.
static constexpr const char* ECS_COLLECTOR_NAME = "ParentChangeCollector";
// All bits set, so filling a slot array with 0xFF bytes marks the whole map as empty. The merge
// also uses it in change_record for a change that is to be skipped.
static constexpr u32 ECS_PARENT_MAP_EMPTY = 0xFFFFFFFFu;
// transform_parent_hash keeps the upper 32 bits of the wrapped 64-bit product, and the map then
// masks the low bits of that value to pick a slot.
static constexpr u64 ECS_PARENT_HASH_MUL = 0x9E3779B97F4A7C15ull;
// Systems the transforms define.
static constexpr u32 ECS_TRANSFORM_SYSTEMS = 7;

// Starting ParentToWorldTransform for an entity that has just gained a parent; it stands until
// propagation writes the real value.
static const EcsTransform ECS_TRANSFORM_IDENTITY = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};

// ---------------------------------------------------------------------------------------------
// Term tables of the seven systems

static const EcsTerm ensure_world_terms[] = {EcsIn(LocalTransform), EcsNot(WorldTransform)};
// EcsParent and EcsPreviousParent together act as a small state machine. Parent alone means a new
// child, both mean a possible reparent, and previous alone means an orphan. Each collect system
// ends by bringing EcsPreviousParent in line, so the same change is not collected again on the
// next run.
static const EcsTerm collect_new_terms[] = {EcsIn(EcsParent), EcsNot(EcsPreviousParent),
                                            EcsResInOut(ParentChangeCollector)};
static const EcsTerm collect_reparent_terms[] = {EcsIn(EcsParent), EcsIn(EcsPreviousParent),
                                                 EcsResInOut(ParentChangeCollector)};
// EcsPreviousParent is the sole record of which parent to take the child from, since EcsParent is
// already gone.
static const EcsTerm collect_orphan_terms[] = {EcsIn(EcsPreviousParent), EcsNot(EcsParent),
                                               EcsResInOut(ParentChangeCollector)};
static const EcsTerm apply_changes_terms[] = {EcsResInOut(ParentChangeCollector)};
// Excluding EcsParent limits the match to roots, and descendants are reached through EcsChildren.
// The transforms written belong to entities outside the matched rows, hence the extern terms.
static const EcsTerm hierarchy_terms[] = {EcsIn(WorldTransform),
                                          EcsIn(EcsChildren),
                                          EcsNot(EcsParent),
                                          EcsExternOut(WorldTransform),
                                          EcsExternOut(ParentToWorldTransform),
                                          EcsResIn(ParentChangeCollector)};
static const EcsTerm local_propagate_terms[] = {EcsIn(LocalTransform), EcsIn(EcsParent), EcsExternOut(WorldTransform),
                                                EcsExternOut(ParentToWorldTransform),
                                                EcsResIn(ParentChangeCollector)};

// One row of the definition table. count has to equal the length of terms, and the body fetches
// its columns with the same array and count.
struct EcsTransformSystemDef {
  EcsSystemFn body;
  const EcsTerm* terms;
  i32 count;
  i32 mode;
  const char* name;
};

// Row order is the order in which the systems are enqueued: create missing world transforms,
// collect the parent changes, merge them, then propagate. A row's position also selects its slot
// in ecs_transform_system_cache, so both arrays have the same length.
static const EcsTransformSystemDef ecs_transform_systems[ECS_TRANSFORM_SYSTEMS] = {
    {transform_ensure_world_system, ensure_world_terms, 2, ECS_RUN_LANE_SPLIT, "transform_ensure_world_system"},
    {transform_collect_new_children_system, collect_new_terms, 3, ECS_RUN_LANE_SPLIT,
     "transform_collect_new_children_system"},
    {transform_collect_reparent_system, collect_reparent_terms, 3, ECS_RUN_LANE_SPLIT,
     "transform_collect_reparent_system"},
    {transform_collect_orphan_system, collect_orphan_terms, 3, ECS_RUN_LANE_SPLIT, "transform_collect_orphan_system"},
    {transform_apply_parent_changes_system, apply_changes_terms, 1, ECS_RUN_SINGLE,
     "transform_apply_parent_changes_system"},
    {transform_hierarchy_system, hierarchy_terms, 6, ECS_RUN_CLAIMED, "transform_hierarchy_system"},
    {transform_local_propagate_system, local_propagate_terms, 5, ECS_RUN_SINGLE, "transform_local_propagate_system"},
};

// Per system: (world_id << 32) | system index of the world that defined it last.
static u64 ecs_transform_system_cache[ECS_TRANSFORM_SYSTEMS];

// ---------------------------------------------------------------------------------------------
// Levels

const EcsPropagateOps* ecs_transform_propagate_ops(u32 level) {
  // A level other than the two tested here falls through to the level 0 table, so an unfamiliar
  // value still yields usable operations.
  if (level == OS_CPU_LEVEL_AVX2) return ecs_transform_level2_propagate_ops();
  if (level == OS_CPU_LEVEL_AVX) return ecs_transform_level1_propagate_ops();
  return ecs_transform_level0_propagate_ops();
}

const EcsComposeOps* ecs_transform_compose_ops(u32 level) {
  if (level == OS_CPU_LEVEL_AVX2) return ecs_transform_level2_compose_ops();
  if (level == OS_CPU_LEVEL_AVX) return ecs_transform_level1_compose_ops();
  return ecs_transform_level0_compose_ops();
}

void transform_compose(EcsTransform* out, i32 copy_parent, const EcsBoneAttachment* attachment,
                       const EcsTransform* parent_world, const EcsSkinnedModel* parent_skinned,
                       const EcsTransform* local) {
  // The free functions from here down go straight to level 0 whatever the CPU offers. The systems
  // use the table stored in the collector instead.
  ecs_transform_level0_compose_ops()->compose(out, copy_parent, attachment, parent_world, parent_skinned, local);
}

void transform_compose_bone(EcsTransform* out, const EcsTransform* parent_world, const EcsSkinnedModel* parent_skinned,
                            u32 joint, const EcsTransform* local) {
  ecs_transform_level0_compose_ops()->compose_bone(out, parent_world, parent_skinned, joint, local);
}

void transform_update_entities(EcsPropagateCtx* ctx, const EcsTransform* parent_world,
                               const EcsSkinnedModel* parent_skinned, const EcsChildren* children) {
  ecs_transform_level0_propagate_ops()->update_entities(ctx, parent_world, parent_skinned, children);
}

void transform_propagate_subtree(EcsPropagateCtx* ctx, u64 entity, const EcsTransform* parent_world,
                                 const EcsSkinnedModel* parent_skinned) {
  ecs_transform_level0_propagate_ops()->propagate_subtree(ctx, entity, parent_world, parent_skinned);
}

// ---------------------------------------------------------------------------------------------
// Registration

ParentChangeCollector* ecs_transform_collector(EcsWorld* w) {
  // Index 0 means the resource was not found, so a world without registered transforms gives
  // nullptr and callers have to check for it.
  u32 index = ecs_resource_find(w, ECS_COLLECTOR_NAME);
  return index ? (ParentChangeCollector*)ecs_resource_get(w, index) : nullptr;
}

// Sets up what the systems and the children destructor rely on: the EcsChildren component, the
// collector resource and the component ids cached in it. It has to run before the systems do,
// because they take the collector as a resource term.
void ecs_transform_register(EcsWorld* w, const EcsTransformSettings* settings) {
  u64 children = ecs_component_register(w, sizeof(EcsChildren), alignof(EcsChildren), "EcsChildren");
  // Each EcsChildren owns a list from the collector's pool, so destroying the component has to
  // give that list back.
  ecs_component_set_dtor(w, children, transform_children_dtor);
  u32 resource = ecs_resource_add(w, sizeof(ParentChangeCollector), alignof(ParentChangeCollector), ECS_COLLECTOR_NAME);
  ParentChangeCollector* c = (ParentChangeCollector*)ecs_resource_ensure(w, resource);
  u32 lanes = lane_count();
  // Three buckets per lane, one for each kind of collect system, laid out as part * 3 + kind.
  c->buckets = (BlockList*)ecs_world_alloc(w, sizeof(BlockList) * 3 * (u64)lanes, 16);
  c->lane_allocators = (Allocator*)ecs_world_alloc(w, sizeof(Allocator) * (u64)lanes, 16);
  // Null settings and a block_entries of 0 both select the default block size.
  c->bucket_block_entries =
      (settings && settings->block_entries) ? settings->block_entries : ECS_TRANSFORM_BUCKET_BLOCK_ENTRIES;
  c->lane_count = lanes;
  // Backs the child lists, which outlive a flush, unlike the buckets that take their blocks from
  // the temp arena.
  ecs_owned_allocator(&c->children_alloc, w, resource, ECS_TRANSFORM_CHILDREN_RESERVE);
  // Chosen once here, so the propagation systems call through a stored table and do not test the
  // CPU level per entity.
  c->propagate_ops = ecs_transform_propagate_ops(os_cpu_level());
  // The ids are kept in the collector so that propagation can reach components on other entities
  // without a lookup by name.
  c->local_id = ecs_component_register(w, sizeof(LocalTransform), alignof(LocalTransform), "LocalTransform");
  c->world_id = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  c->parent_to_world_id =
      ecs_component_register(w, sizeof(ParentToWorldTransform), alignof(ParentToWorldTransform), "ParentToWorldTransform");
  c->children_id = children;
  c->bone_attachment_id =
      ecs_component_register(w, sizeof(EcsBoneAttachment), alignof(EcsBoneAttachment), "EcsBoneAttachment");
  c->copy_tag_id = ecs_component_register(w, sizeof(CopyParentWorldTransformTag), alignof(CopyParentWorldTransformTag),
                                          "CopyParentWorldTransformTag");
  c->skinned_id = ecs_component_register(w, sizeof(EcsSkinnedModel), alignof(EcsSkinnedModel), "EcsSkinnedModel");
}

void ecs_transform_enqueue_systems(EcsWorld* w) {
  for (u32 i = 0; i < ECS_TRANSFORM_SYSTEMS; i++) {
    u64 cached = ecs_transform_system_cache[i];
    // The upper half of the cached value names the world it belongs to. On a mismatch the system
    // is defined in this world and the slot is overwritten.
    if ((u32)(cached >> 32) != w->world_id) {
      const EcsTransformSystemDef* d = &ecs_transform_systems[i];
      EcsSystem* s = ecs_system_define(w, d->body, d->terms, d->count, d->mode, 0, d->name);
      QX_ASSERTF(s != nullptr, "ecs_transform: system '%' was refused", d->name);
      // Enqueued here every frame; a flush that enqueues everything leaves it out.
      s->held_back = 1;
      // World 3 with system index 5 is stored as 0x0000000300000005. The enqueue below recovers
      // the index by truncating to the low 32 bits.
      cached = ((u64)w->world_id << 32) | (u32)s->index;
      ecs_transform_system_cache[i] = cached;
    }
    ecs_system_enqueue(w, (i32)(u32)cached);
  }
}

// ---------------------------------------------------------------------------------------------
// Buckets

BlockList* transform_collector_bucket(ParentChangeCollector* c, u32 part, u32 kind) {
  // part picks the bucket and must stay below lane_count, the number of bucket triples allocated
  // at registration.
  QX_ASSERTF(part < c->lane_count, "ecs_transform: task % of % collect tasks", part, c->lane_count);
  // Part 2 with kind 1 lands on bucket 7.
  BlockList* b = &c->buckets[part * 3 + kind];
  // Buckets are set up on first use. The merge resets them to an empty BlockList, so the next
  // flush comes through here again and binds fresh memory.
  if (b->count == 0) {
    u32 lane = ecs_lane_index();
    QX_ASSERTF(lane < c->lane_count, "ecs_transform: lane % runs a collect task of % lanes", lane, c->lane_count);
    // The allocator belongs to the lane that runs the task, which need not have the same number as
    // part. The bucket keeps a pointer to this entry, so the entry has to stay in place while the
    // bucket is in use.
    arena_allocator(&c->lane_allocators[lane], ecs_temp_arena(0));
    block_list_init(b, (u32)(c->bucket_block_entries * ECS_PARENT_CHANGE_SIZE), &c->lane_allocators[lane]);
  }
  return b;
}

u64 transform_bucket_count(const BlockList* b) {
  // Dividing the byte total is exact only while entries are packed without padding, so a bucket
  // must hold nothing but EcsParentChange records of ECS_PARENT_CHANGE_SIZE bytes.
  u64 used = 0;
  for (u32 i = 0; i < b->count; i++) used += b->blocks[i].used;
  return used / ECS_PARENT_CHANGE_SIZE;
}

void transform_bucket_push(BlockList* b, const EcsParentChange* change) {
  // When the record does not fit the current block, the arena is checked first, so that running
  // out of memory reports the setting to raise and the number of changes already held.
  if (!block_list_fits(b, ECS_PARENT_CHANGE_SIZE, 8)) {
    Arena* a = allocator_get_arena(b->allocator);
    // Rounds the block size up to a multiple of 16; 100 bytes count as 112.
    u64 need = ((u64)b->block_size + 15) & ~15ull;
    // A full block array has to grow as well, so the estimate adds room for one of twice the
    // capacity plus 16 bytes, or a flat 80 bytes when there is no array yet.
    if (b->count == b->capacity) need += b->capacity ? (u64)b->capacity * 2 * sizeof(BlockListBlock) + 16 : 80;
    // Without an arena the free space counts as 0, which makes the assertion below fire.
    u64 remaining = a ? arena_available(a) : 0;
    QX_ASSERTF(remaining >= need,
               "ecs_transform: frame memory exhausted after % parent changes in one bucket this flush (raise "
               "QxEngineConfig.temp_heap_size, % free)",
               transform_bucket_count(b), remaining);
  }
  void* p = block_list_alloc(b, ECS_PARENT_CHANGE_SIZE, 8);
  memcpy(p, change, ECS_PARENT_CHANGE_SIZE);
}

// Calls fn(change, position) for every change of every bucket in merge order (lane by lane,
// kinds 0, 1, 2; blocks and entries in order); empties each bucket afterwards when `empty`.
template <typename F>
static void ecs_for_each_change(ParentChangeCollector* c, bool empty, F fn) {
  // Counts across all buckets and not per bucket. Two passes over unchanged buckets give a change
  // the same position, which lets the merge carry results from its first pass to its second in a
  // flat array.
  u64 position = 0;
  for (u64 part = 0; part < c->lane_count; part++) {
    for (u32 kind = 0; kind < 3; kind++) {
      BlockList* b = &c->buckets[part * 3 + kind];
      for (u32 i = 0; i < b->count; i++) {
        const u8* block = b->blocks[i].block;
        u32 n = b->blocks[i].used / ECS_PARENT_CHANGE_SIZE;
        for (u32 k = 0; k < n; k++) fn((const EcsParentChange*)(block + (u64)k * ECS_PARENT_CHANGE_SIZE), position++);
      }
      // Drops the block list header without freeing the blocks, since their memory belongs to the
      // temp arena. The zero count is what makes transform_collector_bucket set the bucket up
      // again.
      if (empty) *b = BlockList{};
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The merge

u32 transform_parent_hash(u64 id) { return (u32)((id * ECS_PARENT_HASH_MUL) >> 32); }

// The full hash is kept beside the record index, so probing can reject most mismatches without
// touching the record, and growing the map needs no rehash.
struct EcsParentSlot {
  u32 hash;
  u32 record;  // ECS_PARENT_MAP_EMPTY = empty
};

// Sizes the child lists before any change is applied, so the replay can append without checking
// capacity. Parents that already have EcsChildren grow in place. The others get a value in scratch
// memory, which the caller attaches afterwards. Returns the number of such new parents, with both
// output arrays null when it is 0.
u32 transform_children_reserve(ParentChangeCollector* c, EcsParentRecord* records, u32 record_count, Allocator* scratch,
                               u64** new_parents, EcsChildren** new_values) {
  Allocator* pool = &c->children_alloc;
  u32 fresh = 0;
  for (u32 i = 0; i < record_count; i++) {
    EcsParentRecord* r = &records[i];
    // A parent with no EcsChildren and no additions has only removals against a list that does not
    // exist, so nothing is reserved for it.
    if (!r->children) {
      if (r->additions) fresh++;
      continue;
    }
    // Removals are not subtracted, because an addition may be replayed before a removal and the
    // list must hold the peak. With count 3, capacity 4 and 3 additions, 6 are needed and the
    // capacity doubles to 8.
    u64 needed = (u64)r->children->count + r->additions;
    if (r->children->capacity >= needed) continue;
    u64 cap = r->children->capacity ? (u64)r->children->capacity * 2 : ECS_CHILDREN_INITIAL;
    while (cap < needed) cap *= 2;
    u64* list = (u64*)pool->realloc(pool->ctx, r->children->children, sizeof(u64) * cap, 0);
    QX_ASSERTF(list != nullptr,
               "ecs_transform: children pool exhausted sizing a parent for % children (raise "
               "EcsWorldInitDesc.bridge_alloc_reserved)",
               cap);
    r->children->children = list;
    r->children->capacity = (u32)cap;
  }
  *new_parents = nullptr;
  *new_values = nullptr;
  // No component has to be added, and the output arrays stay null.
  if (!fresh) return 0;
  u64* parents = (u64*)scratch->alloc(scratch->ctx, sizeof(u64) * fresh, 16, 0);
  EcsChildren* values = (EcsChildren*)scratch->alloc(scratch->ctx, sizeof(EcsChildren) * fresh, 16, 1);
  u32 k = 0;
  for (u32 i = 0; i < record_count; i++) {
    EcsParentRecord* r = &records[i];
    if (r->children || !r->additions) continue;
    // A first list is sized exactly to its additions. Doubling starts when a later merge outgrows
    // it.
    u64* list = (u64*)pool->alloc(pool->ctx, sizeof(u64) * r->additions, 8, 0);
    QX_ASSERTF(list != nullptr,
               "ecs_transform: children pool exhausted sizing a parent for % children (raise "
               "EcsWorldInitDesc.bridge_alloc_reserved)",
               r->additions);
    values[k].capacity = r->additions;
    values[k].count = 0;
    values[k].children = list;
    parents[k] = r->parent;
    // From here the record points at the scratch value, so the replay treats new and existing
    // parents alike.
    r->children = &values[k];
    k++;
  }
  *new_parents = parents;
  *new_values = values;
  return k;
}

// Finds or inserts a parent in the map (doubling it when it would hold more than half records).
static u32 ecs_parent_map_find(EcsWorld* w, const ParentChangeCollector* c, EcsParentSlot** slots, u32* capacity,
                               EcsParentRecord* records, u32* record_count, Allocator* scratch, u64 parent) {
  u32 h = transform_parent_hash(parent);
  // Masking in place of a modulo requires a power of two capacity, and doubling keeps it one.
  u32 mask = *capacity - 1;
  u32 s = h & mask;
  for (; (*slots)[s].record != ECS_PARENT_MAP_EMPTY; s = (s + 1) & mask)
    if ((*slots)[s].hash == h && records[(*slots)[s].record].parent == parent) return (*slots)[s].record;
  // Growth happens before the insert, so at least half of the slots stay empty and each probe loop
  // reaches an empty slot. With 64 slots, the 33rd parent triggers it, as 2 * 33 exceeds 64.
  if (2 * (u64)(*record_count + 1) > *capacity) {
    u32 cap = *capacity * 2;
    EcsParentSlot* grown = (EcsParentSlot*)scratch->alloc(scratch->ctx, sizeof(EcsParentSlot) * cap, 16, 0);
    memset(grown, 0xFF, sizeof(EcsParentSlot) * cap);
    for (u32 i = 0; i < *capacity; i++) {
      if ((*slots)[i].record == ECS_PARENT_MAP_EMPTY) continue;
      // The slot is derived again from the stored hash because the wider mask uses one more bit of
      // it.
      u32 t = (*slots)[i].hash & (cap - 1);
      while (grown[t].record != ECS_PARENT_MAP_EMPTY) t = (t + 1) & (cap - 1);
      grown[t] = (*slots)[i];
    }
    *slots = grown;
    *capacity = cap;
    mask = cap - 1;
    // The slot found earlier belongs to the old array, so the probe is repeated in the new one.
    for (s = h & mask; (*slots)[s].record != ECS_PARENT_MAP_EMPTY; s = (s + 1) & mask) {
    }
  }
  // There is no bounds check here. The caller must provide room for one record per distinct
  // parent.
  u32 r = (*record_count)++;
  records[r].parent = parent;
  records[r].additions = 0;
  // Null when the parent has no children component yet; transform_children_reserve then supplies a
  // list if there are additions.
  records[r].children = (EcsChildren*)ecs_get(w, parent, c->children_id);
  // The list is edited in place through this pointer and not through a set call, so the
  // modification has to be reported explicitly.
  if (records[r].children) ecs_modified(w, parent, c->children_id);
  (*slots)[s].hash = h;
  (*slots)[s].record = r;
  return r;
}

// Merges all buckets into the EcsChildren lists in two passes. The first counts additions per
// parent, then the lists are sized once, and the second pass replays the changes in the same
// order. Working memory comes from a temp scope that closes at the end.
void transform_apply_parent_changes(EcsSystemRun* run, ParentChangeCollector* c) {
  EcsWorld* w = run->world;
  u64 n = 0;
  for (u64 b = 0; b < c->lane_count * 3; b++) n += transform_bucket_count(&c->buckets[b]);
  if (n == 0) return;
  TempScope scope;
  temp_scope_begin(&scope, ecs_temp_arena(0));
  Allocator scratch;
  arena_allocator(&scratch, scope.arena);
  // At least two slots per change, so the map stays within its half-full limit even when each
  // change names a different parent. For 100 changes the capacity is at least 200.
  u32 capacity = ECS_PARENT_MAP_MIN;
  while (capacity < 2 * n) capacity *= 2;
  EcsParentSlot* slots = (EcsParentSlot*)arena_alloc(scope.arena, sizeof(EcsParentSlot) * capacity, 16, 0);
  memset(slots, 0xFF, sizeof(EcsParentSlot) * capacity);
  // There cannot be more distinct parents than changes, so n records are enough.
  EcsParentRecord* records = (EcsParentRecord*)arena_alloc(scope.arena, sizeof(EcsParentRecord) * n, 16, 0);
  u32* change_record = (u32*)arena_alloc(scope.arena, sizeof(u32) * n, 16, 0);
  u32 record_count = 0;

  ecs_for_each_change(c, false, [&](const EcsParentChange* ch, u64 position) {
    // Assume the change is to be skipped; the mark is replaced below once both entities prove to
    // be alive.
    change_record[position] = ECS_PARENT_MAP_EMPTY;
    // Additions and removals alike are dropped when either entity has died since the change was
    // collected.
    if (!ecs_is_alive(w, ch->parent) || !ecs_is_alive(w, ch->child)) return;
    u32 r = ecs_parent_map_find(w, c, &slots, &capacity, records, &record_count, &scratch, ch->parent);
    if (ch->kind == ECS_PARENT_CHANGE_ADDED) records[r].additions++;
    change_record[position] = r;
  });

  u64* new_parents = nullptr;
  EcsChildren* new_values = nullptr;
  // Must come between the passes: it needs the final addition counts, and the replay needs the
  // capacity it reserves.
  u32 fresh = transform_children_reserve(c, records, record_count, &scratch, &new_parents, &new_values);

  // Walks the buckets in the same order as the counting pass, so position finds the right entry in
  // change_record, and empties them on the way.
  ecs_for_each_change(c, true, [&](const EcsParentChange* ch, u64 position) {
    u32 r = change_record[position];
    if (r == ECS_PARENT_MAP_EMPTY) return;
    EcsChildren* list = records[r].children;
    // Reached for a removal whose parent had neither a children component nor additions in this
    // merge.
    if (!list) return;
    if (ch->kind == ECS_PARENT_CHANGE_ADDED) {
      // Needs no capacity check, as transform_children_reserve made room for all counted
      // additions.
      list->children[list->count++] = ch->child;
      return;
    }
    for (u32 i = 0; i < list->count; i++) {
      if (list->children[i] != ch->child) continue;
      // The last child fills the gap, so removal does not keep the order of the list: removing B
      // from A, B, C, D leaves A, D, C. A child that is not in the list changes nothing.
      list->children[i] = list->children[list->count - 1];
      list->count--;
      break;
    }
  });

  // New parents receive their component after the replay, so the values already carry their final
  // counts. The arrays live in scratch memory, so this has to happen before the scope ends.
  if (fresh) {
    EcsBlockColumn column = {c->children_id, new_values};
    EcsSetBlockDesc d = {new_parents, fresh, &column, 1};
    ecs_set_block(w, &d);
  }
  temp_scope_end(&scope);
}

void transform_children_dtor(void* values, i32 count, const EcsComponentInfo* info, EcsWorld* w) {
  QX_UNUSED(info);
  ParentChangeCollector* c = ecs_transform_collector(w);
  // The lists can be returned only through the collector's pool, so without a collector there is
  // nothing to free them with.
  if (!c) return;
  EcsChildren* v = (EcsChildren*)values;
  for (i32 i = 0; i < count; i++) {
    if (v[i].children) c->children_alloc.free(c->children_alloc.ctx, v[i].children);
    // Clearing the value keeps a second pass over it from freeing the same list twice.
    v[i].children = nullptr;
    v[i].capacity = v[i].count = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Bookkeeping systems

void transform_ensure_world_system(EcsSystemRun* run) {
  void* p[2];
  ecs_run_fetch(run, ensure_world_terms, 2, p);
  const EcsTransform* local = (const EcsTransform*)p[0];
  if (!local || run->count <= 0) return;
  EcsWorld* w = run->world;
  TempScope scope;
  temp_scope_begin(&scope, ecs_temp_arena(0));
  EcsTransform* values = (EcsTransform*)arena_alloc(scope.arena, sizeof(EcsTransform) * (u64)run->count, 16, 0);
  // A world transform starts as a copy of the local one, which is right for an entity without a
  // parent. For a child, propagation computes the real value.
  memcpy(values, local, sizeof(EcsTransform) * (u64)run->count);
  // This system has no collector among its terms, so it gets the id by registering under the same
  // name in place of reading world_id.
  EcsBlockColumn column = {ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"),
                           values};
  EcsSetBlockDesc d = {run->entities, (u32)run->count, &column, 1};
  // Once WorldTransform is set, the entities no longer match the EcsNot term and later runs pass
  // over them.
  ecs_set_block(w, &d);
  temp_scope_end(&scope);
}

static u64 ecs_previous_parent_id(EcsWorld* w) {
  return ecs_component_register(w, sizeof(EcsPreviousParent), alignof(EcsPreviousParent), "EcsPreviousParent");
}

// Records an addition for each matched child, then sets EcsPreviousParent and an identity
// ParentToWorldTransform on the whole range with one block call.
void transform_collect_new_children_system(EcsSystemRun* run) {
  void* p[3];
  ecs_run_fetch(run, collect_new_terms, 3, p);
  const EcsParent* parents = (const EcsParent*)p[0];
  ParentChangeCollector* c = (ParentChangeCollector*)p[2];
  if (!parents || !c || run->count <= 0) return;
  EcsWorld* w = run->world;
  BlockList* bucket = transform_collector_bucket(c, run->part, ECS_BUCKET_NEW_CHILDREN);
  for (i32 r = 0; r < run->count; r++) {
    EcsParentChange change = {parents[r].parent, run->entities[r], ECS_PARENT_CHANGE_ADDED};
    transform_bucket_push(bucket, &change);
  }
  TempScope scope;
  // The bucket's arena is passed so that the scratch scope can keep clear of it. Rolling back the
  // scope must not release bucket blocks.
  temp_scope_begin(&scope, tctx_scratch_arena(allocator_get_arena(bucket->allocator)));
  EcsPreviousParent* previous = (EcsPreviousParent*)arena_alloc(scope.arena, sizeof(EcsPreviousParent) * (u64)run->count, 16, 0);
  EcsTransform* identity = (EcsTransform*)arena_alloc(scope.arena, sizeof(EcsTransform) * (u64)run->count, 16, 0);
  for (i32 r = 0; r < run->count; r++) {
    // Remembering the parent makes the entity a candidate for the reparent system, which then sees
    // two equal values and does nothing.
    previous[r].parent = parents[r].parent;
    identity[r] = ECS_TRANSFORM_IDENTITY;
  }
  EcsBlockColumn columns[2] = {{ecs_previous_parent_id(w), previous}, {c->parent_to_world_id, identity}};
  EcsSetBlockDesc d = {run->entities, (u32)run->count, columns, 2};
  ecs_set_block(w, &d);
  temp_scope_end(&scope);
}

void transform_collect_reparent_system(EcsSystemRun* run) {
  void* p[3];
  ecs_run_fetch(run, collect_reparent_terms, 3, p);
  const EcsParent* parents = (const EcsParent*)p[0];
  const EcsPreviousParent* previous = (const EcsPreviousParent*)p[1];
  ParentChangeCollector* c = (ParentChangeCollector*)p[2];
  if (!parents || !previous || !c || run->count <= 0) return;
  // Reparenting shows up as a change to the table, so unchanged tables are skipped without
  // comparing their rows.
  if (!ecs_run_table_changed(run)) return;
  EcsWorld* w = run->world;
  BlockList* bucket = transform_collector_bucket(c, run->part, ECS_BUCKET_REPARENTED);
  TempScope scope;
  // Pushes below may add blocks to the bucket while this scope is open, so the scratch memory must
  // not share the bucket's arena.
  temp_scope_begin(&scope, tctx_scratch_arena(allocator_get_arena(bucket->allocator)));
  u64* ids = (u64*)arena_alloc(scope.arena, sizeof(u64) * (u64)run->count, 16, 0);
  EcsPreviousParent* now = (EcsPreviousParent*)arena_alloc(scope.arena, sizeof(EcsPreviousParent) * (u64)run->count, 16, 0);
  u32 n = 0;
  for (i32 r = 0; r < run->count; r++) {
    if (parents[r].parent == previous[r].parent) continue;
    // A move from A to B becomes two changes, one that takes the child out of A's list and one
    // that adds it to B's.
    EcsParentChange removed = {previous[r].parent, run->entities[r], ECS_PARENT_CHANGE_REMOVED};
    EcsParentChange added = {parents[r].parent, run->entities[r], ECS_PARENT_CHANGE_ADDED};
    transform_bucket_push(bucket, &removed);
    transform_bucket_push(bucket, &added);
    // Changed rows are packed at the front, so n can be less than run->count and the block set
    // touches just the entities that moved.
    ids[n] = run->entities[r];
    now[n].parent = parents[r].parent;
    n++;
  }
  if (n) {
    EcsBlockColumn column = {ecs_previous_parent_id(w), now};
    EcsSetBlockDesc d = {ids, n, &column, 1};
    ecs_set_block(w, &d);
  }
  temp_scope_end(&scope);
}

void transform_collect_orphan_system(EcsSystemRun* run) {
  void* p[3];
  ecs_run_fetch(run, collect_orphan_terms, 3, p);
  const EcsPreviousParent* previous = (const EcsPreviousParent*)p[0];
  ParentChangeCollector* c = (ParentChangeCollector*)p[2];
  if (!previous || !c || run->count <= 0) return;
  EcsWorld* w = run->world;
  u64 previous_id = ecs_previous_parent_id(w);
  BlockList* bucket = transform_collector_bucket(c, run->part, ECS_BUCKET_ORPHANED);
  for (i32 r = 0; r < run->count; r++) {
    EcsParentChange removed = {previous[r].parent, run->entities[r], ECS_PARENT_CHANGE_REMOVED};
    transform_bucket_push(bucket, &removed);
    // Without EcsPreviousParent the entity leaves this query, and if it gains a parent later it
    // counts as a new child. The loop goes on reading previous and run->entities after this call,
    // so it relies on the removal not shifting rows during the run.
    ecs_remove(w, run->entities[r], previous_id);
  }
}

void transform_apply_parent_changes_system(EcsSystemRun* run) {
  void* p[1];
  ecs_run_fetch(run, apply_changes_terms, 1, p);
  ParentChangeCollector* c = (ParentChangeCollector*)p[0];
  if (c) transform_apply_parent_changes(run, c);
}

// ---------------------------------------------------------------------------------------------
// Propagation systems

void ecs_propagate_ctx_init(EcsPropagateCtx* ctx, EcsWorld* w, const ParentChangeCollector* c) {
  // Zeroes the whole context first, so fields not assigned below, such as the anchor and depth set
  // by the callers, start at 0.
  memset(ctx, 0, sizeof(*ctx));
  ctx->world = w;
  ctx->local_id = c->local_id;
  ctx->world_id = c->world_id;
  ctx->parent_to_world_id = c->parent_to_world_id;
  ctx->children_id = c->children_id;
  ctx->bone_attachment_id = c->bone_attachment_id;
  ctx->copy_tag_id = c->copy_tag_id;
  ctx->skinned_id = c->skinned_id;
  ctx->last_table = nullptr;
  // Column 0 is a valid index, so -1 stands for a column not found or not looked up yet, together
  // with a null last_table.
  ctx->local_column = ctx->world_column = ctx->parent_to_world_column = -1;
  ctx->children_column = ctx->bone_column = ctx->skinned_column = -1;
}

// The live parent of an entity through EcsParent, or 0.
static u64 ecs_parent_of(EcsWorld* w, u64 parent_id, u64 entity) {
  const EcsParent* p = (const EcsParent*)ecs_get(w, entity, parent_id);
  // Treating a dead parent like a missing one ends the chain there, so a stale link cannot lead
  // the cycle search any further.
  return (p && ecs_is_alive(w, p->parent)) ? p->parent : 0;
}

// Returns nonzero only when the entity itself lies on a cycle. One that merely hangs below a cycle
// gives 0, as does a chain that ends at a root.
i32 ecs_transform_in_parent_cycle(EcsWorld* w, u64 entity) {
  u64 parent_id = ecs_component_find_hash(w, ecs_name_hash("EcsParent"));
  if (!parent_id) return 0;
  // Brent's cycle search along the parent chain, then whether the entity lies on the cycle.
  u64 power = 1, length = 1;
  u64 tortoise = entity;
  u64 hare = ecs_parent_of(w, parent_id, entity);
  while (hare != tortoise) {
    // The chain reached an entity without a live parent, so it has no cycle.
    if (hare == 0) return 0;
    // The tortoise jumps to the hare after 1, 2, 4 and so on steps. Once both are on the cycle and
    // the span is long enough, the hare comes back to it and length holds the cycle's size.
    if (power == length) {
      tortoise = hare;
      power *= 2;
      length = 0;
    }
    hare = ecs_parent_of(w, parent_id, hare);
    length++;
  }
  // Walking exactly one cycle length returns to the start only from a point on the cycle. For E
  // under A, with A and B each other's parent, length is 2 and two steps from E end at B, so the
  // result is 0.
  u64 x = entity;
  for (u64 i = 0; i < length; i++) x = ecs_parent_of(w, parent_id, x);
  return x == entity;
}

// Starts at the roots of changed tables and pushes their world transforms down through
// EcsChildren.
void transform_hierarchy_system(EcsSystemRun* run) {
  void* p[6];
  ecs_run_fetch(run, hierarchy_terms, 6, p);
  if (!ecs_run_table_changed(run)) return;
  const EcsTransform* world = (const EcsTransform*)p[0];
  const EcsChildren* children = (const EcsChildren*)p[1];
  const ParentChangeCollector* c = (const ParentChangeCollector*)p[5];
  if (!world || !children || !c) return;
  EcsPropagateCtx ctx;
  ecs_propagate_ctx_init(&ctx, run->world, c);
  // The skinned model is optional and so not a query term; its column is looked up on the table.
  // The pointer starts at first_row to line up with the other row arrays.
  i32 skinned_column = ecs_table_column_index(run->table, c->skinned_id);
  const EcsSkinnedModel* skinned =
      skinned_column >= 0 ? (const EcsSkinnedModel*)ecs_table_column_row(run->table, (u32)run->first_row, skinned_column)
                          : nullptr;
  for (i32 r = 0; r < run->count; r++) {
    // A local copy keeps the parent value steady while the operations write transforms of other
    // entities.
    EcsTransform root = world[r];
    // The context is shared by all rows for its cached lookups, so the anchor and depth have to be
    // reset for each root.
    ctx.anchor = run->entities[r];
    ctx.depth = 0;
    c->propagate_ops->update_entities(&ctx, &root, skinned ? &skinned[r] : nullptr, &children[r]);
  }
}

// Handles entities that have a parent and sit in a changed table. It reads the parent's current
// world transform and recomputes the entity and its subtree from it. The local transforms fetched
// in p[0] are not used here, as the operation is given the entity id.
void transform_local_propagate(EcsSystemRun* run) {
  void* p[5];
  ecs_run_fetch(run, local_propagate_terms, 5, p);
  if (!ecs_run_table_changed(run)) return;
  const EcsParent* parents = (const EcsParent*)p[1];
  const ParentChangeCollector* c = (const ParentChangeCollector*)p[4];
  if (!parents || !c) return;
  EcsWorld* w = run->world;
  EcsPropagateCtx ctx;
  ecs_propagate_ctx_init(&ctx, w, c);
  for (i32 r = 0; r < run->count; r++) {
    u64 entity = run->entities[r];
    const EcsTransform* parent_world = (const EcsTransform*)ecs_get(w, parents[r].parent, c->world_id);
    // With no world transform on the parent there is nothing to compose with, so the entity keeps
    // its present values.
    if (!parent_world) continue;
    // Checked before descending, because a subtree that contains its own starting entity would
    // lead the walk back to where it began.
    if (ecs_transform_in_parent_cycle(w, entity)) {
      LOG_ERROR("ecs", "ecs_transform: entity % is in a parent cycle; its transforms are left unchanged", entity);
      continue;
    }
    EcsTransform parent = *parent_world;
    ctx.anchor = entity;
    ctx.depth = 0;
    c->propagate_ops->propagate_subtree(&ctx, entity, &parent,
                                        (const EcsSkinnedModel*)ecs_get(w, parents[r].parent, c->skinned_id));
  }
}

void transform_local_propagate_system(EcsSystemRun* run) { transform_local_propagate(run); }
