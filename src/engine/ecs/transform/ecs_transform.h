// The transform hierarchy: local and world transforms, the parent-child hierarchy (EcsParent on
// the child, the EcsChildren list on the parent), the ParentChangeCollector resource, the seven
// transform systems (world transforms for new entities, parent changes collected per lane and
// applied once per flush, and the propagation of world transforms down the hierarchy, also
// through bone attachments of skinned parents) and their registration and enqueueing.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/renderer/ecs_renderer_skinned.h"
#include "lib/math/math_base.h"

// ---------------------------------------------------------------------------------------------
// Constants

// Entries of a parent-change bucket block unless the settings give another value.
static constexpr u32 ECS_TRANSFORM_BUCKET_BLOCK_ENTRIES = 256;
// Bytes of one collected parent change.
static constexpr u32 ECS_PARENT_CHANGE_SIZE = 24;
// Address space the children pool asks for (the world raises it to bridge_alloc_reserved).
static constexpr u64 ECS_TRANSFORM_CHILDREN_RESERVE = MB(8);
// First capacity of a grown children list.
static constexpr u32 ECS_CHILDREN_INITIAL = 4;
// Smallest parent map of the parent-change merge.
static constexpr u32 ECS_PARENT_MAP_MIN = 16;

// Kinds of a parent change, and the bucket of each kind.
enum EcsParentChangeKind : i32 {
  ECS_PARENT_CHANGE_ADDED = 0,
  ECS_PARENT_CHANGE_REMOVED = 1,
};
enum EcsParentBucket : u32 {
  ECS_BUCKET_NEW_CHILDREN = 0,
  ECS_BUCKET_REPARENTED = 1,
  ECS_BUCKET_ORPHANED = 2,
};

// ---------------------------------------------------------------------------------------------
// Components

// Position, rotation quaternion (x, y, z, w) and scale: 40 bytes, alignment 4.
struct EcsTransform {
  v3 position;
  quat rotation;
  v3 scale;
};
static_assert(sizeof(EcsTransform) == 40, "transform layout");

typedef EcsTransform LocalTransform;          // relative to the parent (to the world for a root)
typedef EcsTransform WorldTransform;          // in world space
typedef EcsTransform ParentToWorldTransform;  // the parent's world transform last composed with

// Tag: the entity's world transform is its parent's.
struct CopyParentWorldTransformTag {
  u8 unused;
};

// Set by whoever attaches an entity.
struct EcsParent {
  u64 parent;
};
// The parent as last seen by the transform systems.
struct EcsPreviousParent {
  u64 parent;
};

// A parent's children, in a list from the collector's children_alloc.
struct EcsChildren {
  u32 capacity;
  u32 count;
  u64* children;
  u64 reserved[2];
};
static_assert(sizeof(EcsChildren) == 32, "children layout");

// Joint index into the parent's EcsSkinnedModel joint matrices (written by the renderer binding).
struct EcsBoneAttachment {
  u32 bone_index;
};
// EcsSkinnedModel, the renderer binding's skinning state, comes with its own header: the
// transforms read only its joint matrices (4 x 4 f32 each, column by column, the fourth column the
// translation; null while there are none) and its joint count.

// ---------------------------------------------------------------------------------------------
// Collector

// One collected parent change.
struct EcsParentChange {
  u64 parent;
  u64 child;
  i32 kind;  // EcsParentChangeKind
};
static_assert(sizeof(EcsParentChange) == ECS_PARENT_CHANGE_SIZE, "parent change layout");

// A parent touched by the parent-change merge.
struct EcsParentRecord {
  u64 parent;
  u32 additions;          // children added this flush
  EcsChildren* children;  // its list (or the new value), null when it has none
};

struct EcsPropagateCtx;

// The two propagation operations of one CPU level.
struct EcsPropagateOps {
  void (*update_entities)(EcsPropagateCtx* ctx, const EcsTransform* parent_world, const EcsSkinnedModel* parent_skinned,
                          const EcsChildren* children);
  void (*propagate_subtree)(EcsPropagateCtx* ctx, u64 entity, const EcsTransform* parent_world,
                            const EcsSkinnedModel* parent_skinned);
};

// The composition functions of one CPU level.
struct EcsComposeOps {
  void (*compose)(EcsTransform* out, i32 copy_parent, const EcsBoneAttachment* attachment,
                  const EcsTransform* parent_world, const EcsSkinnedModel* parent_skinned, const EcsTransform* local);
  void (*compose_bone)(EcsTransform* out, const EcsTransform* parent_world, const EcsSkinnedModel* parent_skinned,
                       u32 joint, const EcsTransform* local);
};

// The resource "ParentChangeCollector" (168 bytes, alignment 8).
struct ParentChangeCollector {
  BlockList* buckets;          // lane count x 3: per collect part, buckets 0 (new), 1 (reparented), 2 (orphaned)
  Allocator* lane_allocators;  // per lane: over that lane's temp arena for the current flush
  u64 bucket_block_entries;    // entries per bucket block
  Allocator children_alloc;    // world-owned allocator of every EcsChildren list
  u64 lane_count;              // lanes at registration
  u64 local_id;
  u64 world_id;
  u64 parent_to_world_id;
  u64 children_id;
  u64 bone_attachment_id;
  u64 copy_tag_id;
  u64 skinned_id;
  const EcsPropagateOps* propagate_ops;
};
static_assert(sizeof(ParentChangeCollector) == 168, "collector layout");

// Registration settings.
struct EcsTransformSettings {
  u32 block_entries;  // entries per bucket block (0 = 256)
};

// The propagation context, built per system run.
struct EcsPropagateCtx {
  EcsWorld* world;
  u64 local_id, world_id, parent_to_world_id, children_id, bone_attachment_id, copy_tag_id, skinned_id;
  EcsTable* last_table;
  i32 local_column, world_column, parent_to_world_column, children_column, bone_column, skinned_column;
  i32 has_copy_tag;
  // Recursion guard: a cycle in the children lists must not recurse without end. The anchor is
  // the entity of the walk at the last power-of-two depth; meeting it again below itself means a
  // cycle (found within about four times the cycle's depth and length).
  u64 anchor;
  u32 depth;
  u32 cycle_logged;
};

// ---------------------------------------------------------------------------------------------
// Registration and enqueueing

// Once per world at start-up (settings may be null).
void ecs_transform_register(EcsWorld* world, const EcsTransformSettings* settings);
// Every frame on the first lane: defines the seven systems on first use and enqueues them in order.
void ecs_transform_enqueue_systems(EcsWorld* world);
// The collector of a world where the transforms are registered, else null.
ParentChangeCollector* ecs_transform_collector(EcsWorld* world);

// ---------------------------------------------------------------------------------------------
// Bookkeeping

void transform_ensure_world_system(EcsSystemRun* run);
void transform_collect_new_children_system(EcsSystemRun* run);
void transform_collect_reparent_system(EcsSystemRun* run);
void transform_collect_orphan_system(EcsSystemRun* run);
void transform_apply_parent_changes_system(EcsSystemRun* run);
// Destructor hook of EcsChildren: gives the lists back to children_alloc.
void transform_children_dtor(void* values, i32 count, const EcsComponentInfo* info, EcsWorld* world);

// The bucket of a collect part and kind, set up on the running lane's temp arena on first use.
BlockList* transform_collector_bucket(ParentChangeCollector* collector, u32 part, u32 kind);
// Appends a change; frame memory running out is an assertion.
void transform_bucket_push(BlockList* bucket, const EcsParentChange* change);
// Changes in a bucket.
u64 transform_bucket_count(const BlockList* bucket);
// Merges every bucket into the parents' EcsChildren lists and empties the buckets.
void transform_apply_parent_changes(EcsSystemRun* run, ParentChangeCollector* collector);
// Sizes every parent's list once for its additions; parents without a list get a new one, whose
// ids and values go to the two arrays (scratch). Returns the number of new lists.
u32 transform_children_reserve(ParentChangeCollector* collector, EcsParentRecord* records, u32 record_count,
                               Allocator* scratch, u64** new_parents, EcsChildren** new_values);
// The high 32 bits of id x 0x9E3779B97F4A7C15.
u32 transform_parent_hash(u64 id);

// ---------------------------------------------------------------------------------------------
// Propagation

// Composes one child's world transform (the baseline build).
void transform_compose(EcsTransform* out, i32 copy_parent, const EcsBoneAttachment* attachment,
                       const EcsTransform* parent_world, const EcsSkinnedModel* parent_skinned,
                       const EcsTransform* local);
void transform_compose_bone(EcsTransform* out, const EcsTransform* parent_world, const EcsSkinnedModel* parent_skinned,
                            u32 joint, const EcsTransform* local);
// Recomputes a parent's children and their subtrees (the baseline build).
void transform_update_entities(EcsPropagateCtx* ctx, const EcsTransform* parent_world,
                               const EcsSkinnedModel* parent_skinned, const EcsChildren* children);
// Recomputes one entity and its subtree through component lookups (the baseline build).
void transform_propagate_subtree(EcsPropagateCtx* ctx, u64 entity, const EcsTransform* parent_world,
                                 const EcsSkinnedModel* parent_skinned);
void transform_hierarchy_system(EcsSystemRun* run);
void transform_local_propagate_system(EcsSystemRun* run);
// The per-table body of transform_local_propagate_system.
void transform_local_propagate(EcsSystemRun* run);

// The operation tables of a CPU level (0 baseline, 1 AVX, 2 AVX2; others give the baseline).
const EcsPropagateOps* ecs_transform_propagate_ops(u32 level);
const EcsComposeOps* ecs_transform_compose_ops(u32 level);
// Fills a context from the collector (no table seen yet).
void ecs_propagate_ctx_init(EcsPropagateCtx* ctx, EcsWorld* world, const ParentChangeCollector* collector);
// 1 when following EcsParent up from the entity leads back to it (a parent cycle).
i32 ecs_transform_in_parent_cycle(EcsWorld* world, u64 entity);
