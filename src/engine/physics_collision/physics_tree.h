// Broadphase trees: dynamic AABB trees of fattened shape boxes, kept in sibling pairs of 32-byte
// nodes (node 0 the root, node 1 its empty partner, pairs from 2, so the sibling of n is n ^ 1).
// The world holds two: one for the shapes of awake bodies and one for static and sleeping bodies.
// Insertion picks a sibling by surface-area cost and rotates on the way up; every node carries a
// moved mark that propagates to the root. The rebuild replaces the changed parts with a freshly
// partitioned hierarchy laid out depth first, in tasks that any lane may claim; the refit restores
// the boxes above leaves whose boxes grew.
#pragma once

#include "engine/physics_collision/physics_level.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

// ---- records ---------------------------------------------------------------------------------

enum : u32 {
  PHYS_TREE_LEAF = 1u << 31,
  PHYS_TREE_MOVED = 1u << 30,
  PHYS_TREE_INDEX_MASK = (1u << 30) - 1,
  PHYS_TREE_EMPTY_WORD = 0xbfffffffu,  // leaf bit, no moved mark, all-ones index
  PHYS_TREE_NONE = 0xffffffffu,
  PHYS_TREE_TASK_LEAVES = 128,         // build leaves per rebuild task, at most
  PHYS_TREE_TASK_REF = 1u << 31,       // a split's child reference that names a task
};

// The greatest finite f32: an empty node spans +this to −this and overlaps nothing.
static const f32 PHYS_TREE_EMPTY_EXTENT = 3.4028235e38f;

// A node: bit 31 of `word` marks a leaf, bit 30 the moved mark, bits 0..29 the proxy index of a
// leaf or the first node of the children's pair of an internal node. `height` holds a leaf's user
// value (the low 32 bits) instead.
struct PhysTreeNode {
  v3 min;
  u32 word;
  v3 max;
  u32 height;
};
static_assert(sizeof(PhysTreeNode) == 32, "tree node layout");

struct PhysTreeProxy {
  u64 category;   // bits tested against query masks
  u64 user;       // the caller's value (the world stores the shape index)
  u32 node;       // leaf node, all ones while it has none
  u32 next_free;
};

// One rebuild task: a range of at most 128 build leaves whose subtree goes at `root`.
struct PhysTreeTask {
  u32 root;
  u32 first;
  u32 end;
  u32 size;  // nodes written below the root
  u32 base;  // first node of the task's own node range
};

// One top-level split of a rebuild: its children (a split index, or a task index | bit 31), the
// node it is placed at and the first node of its children pair.
struct PhysTreeSplit {
  u32 left;
  u32 right;
  u32 node;
  u32 pair;
};

struct PhysTree {
  PhysTreeNode* nodes;
  PhysTreeProxy* proxies;
  u32 node_count;       // nodes in use, root and node 1 included; always even
  i32 proxy_count;      // live proxies
  Allocator* allocator;
  u32* parents;         // parent per node, all ones for the root; free pairs link through it
  u32 node_capacity;
  u32 proxy_capacity;
  u32 free_pair;
  u32 free_proxy;
  u32 proxy_high;
  i32 ordered;          // every internal node's children pair lies after it
  u32 needs_rebuild;    // a full rebuild is due
  // Rebuild working storage and counters.
  PhysTreeNode* spare_nodes;   // node capacity nodes; becomes the node array of the next rebuild
  PhysTreeNode* build_leaves;  // one node copy per build leaf
  v3* build_centres;           // permuted together with build_order
  u32* build_order;
  u32 build_capacity;
  PhysTreeTask* tasks;
  PhysTreeSplit* splits;
  u32 task_count;
  u32 split_count;
  u32 armed;
  u32 sized;
  u32 size_cursor;
  u32 sized_count;
  u32 build_cursor;
  u32 built_count;
  u32 new_node_count;
  u32 walk_stack_size;
  PhysTreeNode* old_nodes;
  u64 snapshot_stamp;          // 0 after any change
};

// A tree built in scratch memory over a list of boxes (same node layout; leaves name the batch's
// own leaf numbers and hold the low 32 bits of their user value), waiting to join a world tree.
struct PhysTreeBatch {
  PhysTreeNode* nodes;
  u32 node_count;
  u32 leaf_count;
  u64* categories;  // per leaf
  u64* users;       // per leaf (the world stores shape indices)
};

// Query callbacks. AABB: false stops. Cast: 0 stops, a value in (0, max] becomes the new max
// fraction. Nearest: the max squared distance becomes min(max, returned).
typedef bool PhysTreeQueryFn(u32 proxy, u64 user, void* context);
typedef f32 PhysTreeCastFn(f32 max_fraction, u32 proxy, u64 user, void* context);
typedef f32 PhysTreeNearestFn(f32 max_distance_sq, u32 proxy, u64 user, void* context);

// Bits of phys_tree_rebuild_run's answer.
enum : u32 {
  PHYS_TREE_RUN_WORKED = 1,
  PHYS_TREE_RUN_LAID_OUT = 2,
  PHYS_TREE_RUN_FINISHED = 4,
};

// ---- functions -------------------------------------------------------------------------------

// An empty node: an inverted box that any union replaces, the empty word, height 0.
static inline PhysTreeNode phys_tree_empty_node(void) {
  PhysTreeNode n;
  n.min = v3{PHYS_TREE_EMPTY_EXTENT, PHYS_TREE_EMPTY_EXTENT, PHYS_TREE_EMPTY_EXTENT};
  n.max = v3{-PHYS_TREE_EMPTY_EXTENT, -PHYS_TREE_EMPTY_EXTENT, -PHYS_TREE_EMPTY_EXTENT};
  n.word = PHYS_TREE_EMPTY_WORD;
  n.height = 0;
  return n;
}

QX_PHYS_NS_BEGIN

// Storage.
// Empties the tree, keeps the allocator, and gives room for max(n, 16) proxies and 2× that nodes.
void phys_tree_init(PhysTree* tree, u32 proxy_capacity, Allocator* allocator);
// Frees every array of the tree.
void phys_tree_free(PhysTree* tree);
// A 64-byte aligned block with the old contents; the old block is freed. Out of memory is fatal.
void* phys_tree_realloc(Allocator* allocator, void* old, u64 old_size, u64 size);
// First node of a free pair (the free list first, else two new nodes; storage grows by 1.5×).
u32 phys_tree_alloc_pair(PhysTree* tree);
// A proxy record (category, user) without a leaf.
u32 phys_tree_alloc_proxy(PhysTree* tree, u64 category, u64 user);
// Gives a proxy record back (its leaf must be out of the tree).
void phys_tree_free_proxy(PhysTree* tree, u32 proxy);

// Leaves.
// Inserts a filled leaf node (box, word with leaf bit, proxy and moved mark, height = user value).
void phys_tree_insert_leaf(PhysTree* tree, const PhysTreeNode* leaf, u32 rotate);
// Takes the proxy's leaf out of the tree (the proxy record stays).
void phys_tree_remove_leaf(PhysTree* tree, u32 proxy);
// The best sibling for a new box (single descending path of the surface-area cost).
u32 phys_tree_pick_sibling(const PhysTree* tree, aabb box);
// Local rotation at an internal node when it shrinks the tree.
void phys_tree_rotate(PhysTree* tree, u32 node);

// Convenience for the world: a proxy with its own moved leaf at `box` (inserted with rotations),
// its removal with the record, and the stage-7 write of a moved leaf (ancestors marked up to the
// first marked one, boxes left to the refit; true when the root was newly marked).
u32 phys_tree_create_proxy(PhysTree* tree, aabb box, u64 category, u64 user);
void phys_tree_destroy_proxy(PhysTree* tree, u32 proxy);
bool phys_tree_move_proxy(PhysTree* tree, u32 proxy, aabb box);

// Batches.
// Builds a batch tree over the boxes in scratch memory (one box: a single root leaf; otherwise top
// down with phys_tree_partition); keeps a copy of the categories and users.
void phys_tree_build_from_boxes(PhysTreeBatch* out, const aabb* boxes, const u64* categories, const u64* users, u32 count,
                          Allocator* scratch);
// Copies the batch with its root at `target`; true when every copied internal node has its children after it.
bool phys_tree_graft(PhysTree* tree, const PhysTreeBatch* batch, const u64* users, const u32* proxies, u32 target,
                     u32 moved);
// Inserts a batch root like a leaf (best sibling, rotations); out_proxies gets one proxy per leaf.
void phys_tree_insert_batch(PhysTree* tree, const PhysTreeBatch* batch, const u64* categories, const u64* users,
                            u32 moved, u32* out_proxies);
// Puts a batch beside the old root (a full rebuild becomes due); new leaves carry the moved mark.
void phys_tree_add_batch_at_root(PhysTree* tree, const PhysTreeBatch* batch, const u64* categories, const u64* users,
                                 u32* out_proxies);

// Queries (stacks from the calling lane's temporary arena; nothing on a tree without proxies).
// With all_bits the proxy's category must hold every bit of mask, else one common bit suffices.
void phys_tree_query_aabb(const PhysTree* tree, aabb box, u64 mask, u32 all_bits, PhysTreeQueryFn* callback, void* context);
void phys_tree_cast(const PhysTree* tree, v3 origin, v3 half_extents, v3 translation, f32 max_fraction, u64 mask,
                    u32 all_bits, PhysTreeCastFn* callback, void* context);
f32 phys_tree_query_nearest(const PhysTree* tree, v3 point, f32 max_distance_sq, u64 mask, u32 all_bits,
                            PhysTreeNearestFn* callback, void* context);

// Rebuild and refit.
// Makes sure the spare node array and the build arrays (for the proxy count) exist.
void phys_tree_rebuild_reserve(PhysTree* tree);
// Plans a rebuild: collects build leaves, swaps in the spare nodes, makes the tasks and splits
// (from `allocator`). Returns the build-leaf count (0: nothing to rebuild).
u32 phys_tree_rebuild(PhysTree* tree, Allocator* allocator);
// Clears the claim counters and arms a planned tree (sized at once when it has no task).
void phys_tree_rebuild_arm(PhysTree* tree);
// Sizes, lays out and builds claimed tasks; any lane, any number of times. PHYS_TREE_RUN_* bits.
u32 phys_tree_rebuild_run(PhysTree* tree, Allocator* allocator);
// Builds one task's subtree; true when it was the last task (which finishes the rebuild).
bool phys_s3_tree_task(PhysTree* tree, u32 task, Allocator* allocator);
// Nodes a task writes below its root.
u32 phys_tree_rebuild_size(PhysTree* tree, const PhysTreeTask* task, Allocator* allocator);
// Copies a kept subtree from the old node array to `target`, pairs taken from *cursor.
void phys_tree_copy(PhysTree* tree, const PhysTreeNode* build_leaf, u32 target, u32* cursor, u32* stack, u32 stack_size);
// Midpoint split of the centres on their longest axis (Hoare); returns the left count.
u32 phys_tree_partition(u32* order, v3* centres, u32 count);
// Completes a rebuild after its last task.
void phys_tree_rebuild_finish(PhysTree* tree);
// Plans, arms and runs a whole rebuild on the calling lane; returns the build-leaf count.
u32 phys_tree_rebuild_serial(PhysTree* tree, Allocator* allocator);
// Refits moved internal nodes with an explicit stack.
void phys_tree_refit(PhysTree* tree, Allocator* allocator);
// The refit entry: in index order when the tree is ordered, else phys_tree_refit.
void phys_tree_refit_moved(PhysTree* tree, Allocator* allocator);
// The same refit shared out among lanes: phys_tree_refit_roots lists the moved internal nodes
// `depth` levels below the root (at most 2^depth, reached through moved nodes); each is refitted
// by phys_tree_refit_below on any lane, and then phys_tree_refit_above refits the moved nodes
// above them. Together they give the boxes phys_tree_refit_moved gives.
u32 phys_tree_refit_roots(const PhysTree* tree, u32 depth, u32* roots, u32 capacity);
void phys_tree_refit_below(PhysTree* tree, u32 root, Allocator* allocator);
void phys_tree_refit_above(PhysTree* tree, u32 depth);

// Inspection.
// True when the root is the empty node.
bool phys_tree_is_empty(const PhysTree* tree);
// Root height: 0 for a leaf root or an empty tree.
u32 phys_tree_height(const PhysTree* tree);
// Checks parents, heights, exact unions (unless a node is marked and loose_marked), moved-mark
// propagation, proxy links, counts and the ordered flag; logs and returns false on the first fault.
bool phys_tree_check(const PhysTree* tree, u32 loose_marked = 1);

QX_PHYS_NS_END
