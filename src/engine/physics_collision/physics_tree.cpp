/*
 * Implements a dynamic binary tree of axis-aligned boxes for box overlap, swept-box and
 * nearest-point searches. Siblings sit in adjacent slots starting at an even index, so one index
 * names both children, with the root at slot 0; parent links live in a separate array and proxies
 * record which leaf holds them. Inserting picks a sibling by surface area, splits its slot into an
 * internal node, then walks up repairing boxes, heights and moved marks. Batches are built as
 * standalone trees and grafted in whole. Searches walk with a scratch stack sized from the root's
 * height, so that height must be right before one starts.
 */
#include "engine/physics_collision/physics_tree.h"

#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

static inline aabb node_box(const PhysTreeNode* n) { return aabb{n->min, n->max}; }
// The empty node also answers true here, so code that follows a leaf's index to a proxy must first
// rule out the empty word, as phys_tree_fix_links does.
static inline bool node_is_leaf(const PhysTreeNode* n) { return (n->word & PHYS_TREE_LEAF) != 0; }
static inline u32 node_index(const PhysTreeNode* n) { return n->word & PHYS_TREE_INDEX_MASK; }
// A leaf's height field holds the low 32 bits of the proxy's user value, so it must not be read as
// a height; leaves count as 0 here.
static inline u32 node_height(const PhysTreeNode* n) { return node_is_leaf(n) ? 0 : n->height; }
// Full surface area, the cost measure used for insertion and rotation. A 2 by 2 by 2 box gives 2 *
// (4 + 4 + 4) = 24, a unit cube gives 6.
static inline f32 box_area(v3 mn, v3 mx) {
  v3 e = v3_sub(mx, mn);
  return 2.0f * (e.x * e.y + e.y * e.z + e.z * e.x);
}
static inline f32 union_area(const PhysTreeNode* n, aabb b) { return box_area(v3_min(n->min, b.min), v3_max(n->max, b.max)); }
static inline f32 node_area(const PhysTreeNode* n) { return box_area(n->min, n->max); }
static inline v3 node_centre(const PhysTreeNode* n) { return v3_scale(v3_add(n->min, n->max), 0.5f); }

// ---- storage -----------------------------------------------------------------------------------

void* phys_tree_realloc(Allocator* a, void* old, u64 old_size, u64 size) {
  // The new block is taken before the old one is released, so both exist during the copy. Pointers
  // into the old block are dead once this returns.
  void* p = a->alloc(a->ctx, size, 64, 0);
  QX_ASSERTF(p != nullptr, "phys_tree: out of memory growing to %", size);
  if (old) {
    memcpy(p, old, old_size < size ? old_size : size);
    a->free(a->ctx, old);
  }
  return p;
}

// Overwrites the whole struct without freeing anything, so a tree already in use must go through
// phys_tree_free first.
void phys_tree_init(PhysTree* tree, u32 proxy_capacity, Allocator* allocator) {
  memset(tree, 0, sizeof(*tree));
  tree->allocator = allocator;
  u32 n = proxy_capacity > 16 ? proxy_capacity : 16;
  tree->proxy_capacity = n;
  // A tree of n leaves has n - 1 internal nodes, each owning one pair, plus the root pair: 2 * (n
  // - 1) + 2 = 2n slots. With the minimum of 16 proxies that is 32 nodes.
  tree->node_capacity = 2 * n;
  tree->proxies = (PhysTreeProxy*)phys_tree_realloc(allocator, nullptr, 0, sizeof(PhysTreeProxy) * n);
  tree->nodes = (PhysTreeNode*)phys_tree_realloc(allocator, nullptr, 0, sizeof(PhysTreeNode) * 2 * n);
  tree->parents = (u32*)phys_tree_realloc(allocator, nullptr, 0, sizeof(u32) * 2 * n);
  tree->nodes[0] = phys_tree_empty_node();
  tree->nodes[1] = phys_tree_empty_node();
  tree->parents[0] = PHYS_TREE_NONE;
  tree->parents[1] = PHYS_TREE_NONE;
  // Slots 0 and 1 are taken from the start, so no allocated pair can be pair 0. Slot 1 stays an
  // empty node, which lets the pair-based searches treat a lone root leaf as the pair 0 and 1.
  tree->node_count = 2;
  tree->free_pair = PHYS_TREE_NONE;
  tree->free_proxy = PHYS_TREE_NONE;
  tree->ordered = 1;
}

void phys_tree_free(PhysTree* tree) {
  // A null allocator marks a zeroed tree, so freeing twice does nothing the second time.
  if (!tree->allocator) return;
  Allocator* a = tree->allocator;
  void* blocks[] = {tree->nodes, tree->proxies, tree->parents, tree->spare_nodes, tree->build_leaves, tree->build_centres,
                    tree->build_order};
  for (void* b : blocks)
    if (b) a->free(a->ctx, b);
  memset(tree, 0, sizeof(*tree));
}

bool phys_tree_is_empty(const PhysTree* tree) { return tree->nodes[0].word == PHYS_TREE_EMPTY_WORD; }

u32 phys_tree_height(const PhysTree* tree) { return node_height(&tree->nodes[0]); }

// Returns the even index of two adjacent slots, reusing the most recently released pair before
// extending the array. It may move nodes and parents, so callers must hold indices across this
// call and read tree->nodes again afterwards. Neither the contents nor the parent entries of the
// pair are set up for the caller.
u32 phys_tree_alloc_pair(PhysTree* tree) {
  if (tree->free_pair != PHYS_TREE_NONE) {
    u32 p = tree->free_pair;
    // Free pairs are chained through the parents entry of their first slot.
    tree->free_pair = tree->parents[p];
    return p;
  }
  if (tree->node_count + 2 > tree->node_capacity) {
    // Grows by about half and rounds down to an even count so that pairs stay whole: 32 gives 32 *
    // 3 / 2 + 1 = 49, masked to 48.
    u32 cap = (tree->node_capacity * 3 / 2 + 1) & ~1u;
    if (cap < tree->node_count + 2) cap = tree->node_count + 2;
    tree->nodes = (PhysTreeNode*)phys_tree_realloc(tree->allocator, tree->nodes, sizeof(PhysTreeNode) * tree->node_count,
                                                   sizeof(PhysTreeNode) * cap);
    tree->parents = (u32*)phys_tree_realloc(tree->allocator, tree->parents, sizeof(u32) * tree->node_count, sizeof(u32) * cap);
    tree->node_capacity = cap;
    // The spare array is sized to the node capacity; the next reserve makes it again.
    if (tree->spare_nodes) {
      tree->allocator->free(tree->allocator->ctx, tree->spare_nodes);
      tree->spare_nodes = nullptr;
    }
  }
  u32 p = tree->node_count;
  tree->node_count += 2;
  return p;
}

static void phys_tree_release_pair(PhysTree* tree, u32 p) {
  // Wiping both slots means a released pair no longer carries stale leaf words or child indices.
  tree->nodes[p] = phys_tree_empty_node();
  tree->nodes[p + 1] = phys_tree_empty_node();
  tree->parents[p + 1] = PHYS_TREE_NONE;
  tree->parents[p] = tree->free_pair;
  tree->free_pair = p;
}

// Hands out an id without a leaf: node stays PHYS_TREE_NONE until an insert or graft places it.
// Freed ids come back last in, first out, so an id may name a different proxy later.
u32 phys_tree_alloc_proxy(PhysTree* tree, u64 category, u64 user) {
  u32 id;
  if (tree->free_proxy != PHYS_TREE_NONE) {
    id = tree->free_proxy;
    tree->free_proxy = tree->proxies[id].next_free;
  } else {
    if (tree->proxy_high == tree->proxy_capacity) {
      // Below 4 the capacity grows by one, because half of 0 or 1 is 0 and the array would not
      // grow. From 16 it goes to 24.
      u32 cap = tree->proxy_capacity < 4 ? tree->proxy_capacity + 1 : tree->proxy_capacity + tree->proxy_capacity / 2;
      tree->proxies = (PhysTreeProxy*)phys_tree_realloc(tree->allocator, tree->proxies,
                                                        sizeof(PhysTreeProxy) * tree->proxy_high, sizeof(PhysTreeProxy) * cap);
      tree->proxy_capacity = cap;
    }
    id = tree->proxy_high++;
  }
  tree->proxies[id].category = category;
  tree->proxies[id].user = user;
  tree->proxies[id].node = PHYS_TREE_NONE;
  tree->proxies[id].next_free = PHYS_TREE_NONE;
  tree->proxy_count++;
  return id;
}

// Touches only the proxy table. The leaf must already be out of the tree, and an id must not be
// released twice, or the free list would link to itself.
void phys_tree_free_proxy(PhysTree* tree, u32 proxy) {
  tree->proxies[proxy].node = PHYS_TREE_NONE;
  tree->proxies[proxy].next_free = tree->free_proxy;
  tree->free_proxy = proxy;
  tree->proxy_count--;
}

// ---- leaves ------------------------------------------------------------------------------------

// Box, height and moved mark of an internal node from its children.
static void phys_tree_fix_node(PhysTree* tree, u32 n) {
  PhysTreeNode* node = &tree->nodes[n];
  u32 c = node_index(node);
  const PhysTreeNode* a = &tree->nodes[c];
  const PhysTreeNode* b = &tree->nodes[c + 1];
  node->min = v3_min(a->min, b->min);
  node->max = v3_max(a->max, b->max);
  u32 ha = node_height(a), hb = node_height(b);
  node->height = 1 + (ha > hb ? ha : hb);
  // The word is rebuilt from scratch, so the moved mark also disappears once neither child carries
  // it.
  node->word = c | ((a->word | b->word) & PHYS_TREE_MOVED);
}

// Points what node n holds back at n: its proxy, or its children's parent entries.
static void phys_tree_fix_links(PhysTree* tree, u32 n) {
  const PhysTreeNode* node = &tree->nodes[n];
  if (node_is_leaf(node)) {
    // The empty word names no proxy, so it has nothing to point back.
    if (node->word != PHYS_TREE_EMPTY_WORD) tree->proxies[node_index(node)].node = n;
  } else {
    u32 c = node_index(node);
    tree->parents[c] = n;
    tree->parents[c + 1] = n;
  }
}

// The condition behind tree->ordered: an internal node's children lie at higher indices than the
// node itself. When it holds throughout, a pass from the last slot down to the first meets
// children before their parent.
static inline bool children_after(const PhysTreeNode* node, u32 n) { return node_is_leaf(node) || node_index(node) > n; }

// Finds the node whose pairing with the box adds the least surface area. The price of a sibling is
// the area of the new parent plus the growth forced on the ancestors above it. The search follows
// a single path down and does not return to a branch it passed over, so the result is good but not
// guaranteed to be the cheapest.
u32 phys_tree_pick_sibling(const PhysTree* tree, aabb box) {
  const PhysTreeNode* nodes = tree->nodes;
  if (node_is_leaf(&nodes[0])) return 0;
  f32 area_l = box_area(box.min, box.max);
  v3 centre_l = v3_scale(v3_add(box.min, box.max), 0.5f);
  u32 n = 0;
  f32 inherited = 0.0f;
  u32 best_node = 0;
  f32 best = union_area(&nodes[0], box);
  for (;;) {
    const PhysTreeNode* node = &nodes[n];
    f32 direct = inherited + union_area(node, box);
    if (direct < best) {
      best = direct;
      best_node = n;
    }
    // Growth handed to the children: what was inherited plus this node's own enlargement, since
    // direct already contains the inherited part. A node of area 24 that would become 30, with 2
    // inherited, passes on 32 - 24 = 8.
    f32 child_inherited = direct - node_area(node);
    u32 c = node_index(node);
    f32 lower[2] = {0, 0};
    bool leaf[2];
    for (u32 k = 0; k < 2; ++k) {
      const PhysTreeNode* ch = &nodes[c + k];
      f32 d = child_inherited + union_area(ch, box);
      leaf[k] = node_is_leaf(ch);
      if (leaf[k]) {
        if (d < best) {
          best = d;
          best_node = c + k;
        }
      } else {
        // Lowest price possible inside this child's subtree. Going below it costs the child's
        // enlargement plus at least the box's own area, which is d + area_l - node_area(ch);
        // stopping at the child costs d. With d = 30, a child of area 24 and a box of area 6, the
        // bound is 30 - 18 = 12.
        f32 grow = area_l - node_area(ch);
        lower[k] = d + (grow < 0.0f ? grow : 0.0f);
      }
    }
    if (leaf[0] && leaf[1]) break;
    // A subtree whose bound is no better than the best price so far cannot improve it and is not
    // entered.
    bool open0 = !leaf[0] && lower[0] < best, open1 = !leaf[1] && lower[1] < best;
    if (!open0 && !open1) break;
    u32 pick;
    if (leaf[0]) {
      pick = 1;
    } else if (leaf[1]) {
      pick = 0;
    } else if (lower[0] < lower[1]) {
      pick = 0;
    } else if (lower[1] < lower[0]) {
      pick = 1;
    } else {
      // Equal bounds, as when both children already contain the box, say nothing about direction,
      // so the child with the nearer centre is taken.
      f32 d0 = v3_len_sq(v3_sub(node_centre(&nodes[c]), centre_l));
      f32 d1 = v3_len_sq(v3_sub(node_centre(&nodes[c + 1]), centre_l));
      pick = d0 < d1 ? 0 : 1;
    }
    n = c + pick;
    inherited = child_inherited;
  }
  return best_node;
}

// Exchanges the contents of nodes a and b and repairs the links of both.
static void phys_tree_swap_nodes(PhysTree* tree, u32 a, u32 b) {
  PhysTreeNode t = tree->nodes[a];
  tree->nodes[a] = tree->nodes[b];
  tree->nodes[b] = t;
  // Only the contents trade places. The slots keep their own parent entries, so the links to
  // repair are those from below: proxies or grandchildren that pointed at the old slot.
  phys_tree_fix_links(tree, a);
  phys_tree_fix_links(tree, b);
  if (!children_after(&tree->nodes[a], a) || !children_after(&tree->nodes[b], b)) tree->ordered = 0;
}

// Tries to shrink one child by exchanging the other child with one of its children. The node's own
// box cannot change, as the same leaves stay beneath it, so only the child's area matters. Child
// heights may change, so the caller must run phys_tree_fix_node on the node afterwards.
void phys_tree_rotate(PhysTree* tree, u32 node) {
  PhysTreeNode* nodes = tree->nodes;
  u32 c = node_index(&nodes[node]);
  u32 c0 = c, c1 = c + 1;
  bool leaf0 = node_is_leaf(&nodes[c0]), leaf1 = node_is_leaf(&nodes[c1]);
  if (leaf0 && leaf1) return;
  // 0 none; 1 C0 with G1; 2 C0 with G0; 3 C1 with H1; 4 C1 with H0.
  u32 choice = 0;
  f32 best = 0.0f;
  if (!leaf1) {
    u32 g = node_index(&nodes[c1]);
    f32 a1 = node_area(&nodes[c1]);
    // Area the child c1 would have after taking in c0 and keeping its first child, less its
    // present area. A negative cost is a gain: 18 against a present 24 gives -6.
    f32 cost_g1 = box_area(v3_min(nodes[c0].min, nodes[g].min), v3_max(nodes[c0].max, nodes[g].max)) - a1;
    f32 cost_g0 = box_area(v3_min(nodes[c0].min, nodes[g + 1].min), v3_max(nodes[c0].max, nodes[g + 1].max)) - a1;
    if (cost_g1 < cost_g0 && cost_g1 < 0.0f) {
      choice = 1;
    } else if (cost_g0 < 0.0f) {
      choice = 2;
    }
    best = cost_g1 < cost_g0 ? cost_g1 : cost_g0;
    // Clamped at zero so the swaps on the other side must beat both the best gain found here and
    // doing nothing.
    best = best < 0.0f ? best : 0.0f;
  }
  if (!leaf0) {
    u32 h = node_index(&nodes[c0]);
    f32 a0 = node_area(&nodes[c0]);
    f32 cost_h1 = box_area(v3_min(nodes[c1].min, nodes[h].min), v3_max(nodes[c1].max, nodes[h].max)) - a0;
    f32 cost_h0 = box_area(v3_min(nodes[c1].min, nodes[h + 1].min), v3_max(nodes[c1].max, nodes[h + 1].max)) - a0;
    if (cost_h1 < best && cost_h1 < cost_h0) {
      choice = 3;
    } else if (cost_h0 < best) {
      choice = 4;
    }
  }
  if (choice != 0) {
    // Choices 1 and 2 swap c0 with the second or first child of c1; 3 and 4 swap c1 with a child of c0.
    u32 keep = choice <= 2 ? c1 : c0, moved = choice <= 2 ? c0 : c1;
    // Odd choices send away the second child, even ones the first.
    u32 child = node_index(&nodes[keep]) + ((choice & 1) ? 1u : 0u);
    phys_tree_swap_nodes(tree, moved, child);
    // The child that kept its slot now has a different pair of children, so its box, height and
    // mark are stale until this runs.
    phys_tree_fix_node(tree, keep);
  }
}

// Puts the node value `leaf` (a leaf or a grafted subtree root written by `place`) beside the best
// sibling; returns the node that receives it.
static u32 phys_tree_open_beside(PhysTree* tree, aabb box) {
  // The sibling keeps its slot number but becomes the internal parent: its contents move to p and
  // p + 1 is left for the newcomer. The slot above therefore needs no new child index, and the
  // root stays at 0. The caller must fill the returned slot and then walk up from its parent.
  u32 s = phys_tree_pick_sibling(tree, box);
  u32 p = phys_tree_alloc_pair(tree);
  tree->nodes[p] = tree->nodes[s];
  phys_tree_fix_links(tree, p);
  tree->parents[p] = s;
  tree->parents[p + 1] = s;
  // A pair taken from the free list can lie below s, and a moved internal node can land after its
  // own children; either breaks the index order.
  if (p < s || !children_after(&tree->nodes[p], p)) tree->ordered = 0;
  tree->nodes[s].word = p;  // internal; box and height are fixed by the walk up
  return p + 1;
}

static void phys_tree_walk_up(PhysTree* tree, u32 from, u32 rotate) {
  for (u32 n = from; n != PHYS_TREE_NONE; n = tree->parents[n]) {
    // Rotation comes before the fix because it changes the children from which this node's height
    // is computed.
    if (rotate) phys_tree_rotate(tree, n);
    phys_tree_fix_node(tree, n);
  }
}

// The leaf value must not live in tree->nodes: it is read again after a pair has been allocated,
// which can move that array. The proxy must already be allocated. snapshot_stamp is left alone
// here and in phys_tree_remove_leaf; the create and destroy calls clear it.
void phys_tree_insert_leaf(PhysTree* tree, const PhysTreeNode* leaf, u32 rotate) {
  u32 proxy = node_index(leaf);
  if (phys_tree_is_empty(tree)) {
    tree->nodes[0] = *leaf;
    tree->parents[0] = PHYS_TREE_NONE;
    tree->proxies[proxy].node = 0;
    return;
  }
  u32 slot = phys_tree_open_beside(tree, aabb{leaf->min, leaf->max});
  tree->nodes[slot] = *leaf;
  tree->proxies[proxy].node = slot;
  phys_tree_walk_up(tree, tree->parents[slot], rotate);
}

void phys_tree_remove_leaf(PhysTree* tree, u32 proxy) {
  u32 n = tree->proxies[proxy].node;
  QX_ASSERTF(n != PHYS_TREE_NONE && n < tree->node_count, "phys_tree_remove_leaf: proxy % has no leaf", proxy);
  tree->proxies[proxy].node = PHYS_TREE_NONE;
  if (n == 0) {
    tree->nodes[0] = phys_tree_empty_node();
    return;
  }
  u32 s = tree->parents[n];
  // Pairs start at even indices, so n ^ 1 is the sibling: 7 gives 6 and 6 gives 7. Its contents
  // replace the parent, which removes one level. This copy and the link repair must come before
  // the pair is released, since releasing wipes both slots.
  tree->nodes[s] = tree->nodes[n ^ 1];
  phys_tree_fix_links(tree, s);
  if (!children_after(&tree->nodes[s], s)) tree->ordered = 0;
  phys_tree_release_pair(tree, n & ~1u);
  for (u32 a = tree->parents[s]; a != PHYS_TREE_NONE; a = tree->parents[a]) {
    PhysTreeNode before = tree->nodes[a];
    phys_tree_fix_node(tree, a);
    const PhysTreeNode* now = &tree->nodes[a];
    // When box, height, mark and child index all come out unchanged, nothing further up can change
    // either, so the walk stops early.
    if (memcmp(&before, now, sizeof(before)) == 0) break;
  }
}

u32 phys_tree_create_proxy(PhysTree* tree, aabb box, u64 category, u64 user) {
  u32 id = phys_tree_alloc_proxy(tree, category, user);
  PhysTreeNode leaf;
  leaf.min = box.min;
  leaf.max = box.max;
  // New leaves start out marked as moved, and the walk up spreads that mark to the root.
  leaf.word = PHYS_TREE_LEAF | PHYS_TREE_MOVED | id;
  leaf.height = (u32)user;
  phys_tree_insert_leaf(tree, &leaf, 1);
  tree->snapshot_stamp = 0;
  return id;
}

void phys_tree_destroy_proxy(PhysTree* tree, u32 proxy) {
  QX_ASSERTF(proxy < tree->proxy_high, "phys_tree: proxy % is past % proxies", proxy, tree->proxy_high);
  // A proxy may be allocated without being in a leaf, in which case only its id is released.
  if (tree->proxies[proxy].node != PHYS_TREE_NONE) phys_tree_remove_leaf(tree, proxy);
  phys_tree_free_proxy(tree, proxy);
  tree->snapshot_stamp = 0;
}

// Changes the leaf's box in place and marks the path to the root, leaving the ancestors' boxes as
// they were. Until they are refitted a marked node may not enclose its children, which
// phys_tree_check accepts only with loose_marked. The proxy must have a leaf. Returns true only
// when this call is the one that marked the root.
bool phys_tree_move_proxy(PhysTree* tree, u32 proxy, aabb box) {
  u32 n = tree->proxies[proxy].node;
  PhysTreeNode* leaf = &tree->nodes[n];
  leaf->min = box.min;
  leaf->max = box.max;
  bool root_marked = n == 0 && !(leaf->word & PHYS_TREE_MOVED);
  leaf->word |= PHYS_TREE_MOVED;
  for (u32 a = tree->parents[n]; a != PHYS_TREE_NONE; a = tree->parents[a]) {
    // A marked node implies marked ancestors, so the rest of the path is already done. Many moves
    // under one subtree therefore pay for the upper levels once.
    if (tree->nodes[a].word & PHYS_TREE_MOVED) break;
    tree->nodes[a].word |= PHYS_TREE_MOVED;
    if (a == 0) root_marked = true;
  }
  tree->snapshot_stamp = 0;
  return root_marked;
}

// ---- batches -----------------------------------------------------------------------------------

void phys_tree_build_from_boxes(PhysTreeBatch* out, const aabb* boxes, const u64* categories, const u64* users, u32 count,
                          Allocator* scratch) {
  memset(out, 0, sizeof(*out));
  // Enough for 2 * count slots, the exact need of count leaves, with two to spare; a single leaf
  // uses only the reserved root pair.
  u32 cap = 2 * (count > 1 ? count : 1) + 2;
  out->nodes = (PhysTreeNode*)scratch->alloc(scratch->ctx, sizeof(PhysTreeNode) * cap, 64, 0);
  out->categories = (u64*)scratch->alloc(scratch->ctx, sizeof(u64) * (count ? count : 1), 16, 0);
  out->users = (u64*)scratch->alloc(scratch->ctx, sizeof(u64) * (count ? count : 1), 16, 0);
  out->nodes[0] = phys_tree_empty_node();
  out->nodes[1] = phys_tree_empty_node();
  out->node_count = 2;
  // Everything in the batch comes from the scratch allocator and is not freed here, so the batch
  // is usable only as long as that memory lives. A count of zero leaves an empty root and
  // leaf_count 0, which the insert calls ignore.
  out->leaf_count = count;
  if (count == 0) return;
  memcpy(out->categories, categories, sizeof(u64) * count);
  memcpy(out->users, users, sizeof(u64) * count);
  u32* order = (u32*)scratch->alloc(scratch->ctx, sizeof(u32) * count, 16, 0);
  v3* centres = (v3*)scratch->alloc(scratch->ctx, sizeof(v3) * count, 16, 0);
  for (u32 i = 0; i < count; ++i) {
    order[i] = i;
    centres[i] = v3_scale(v3_add(boxes[i].min, boxes[i].max), 0.5f);
  }
  // Explicit stack of (node, first, end); internal nodes are finished in reverse creation order.
  struct Range {
    // The items order[first] up to but not including order[end] go beneath this node. Waiting
    // ranges are disjoint and non-empty, so at most count of them are on the stack.
    u32 node, first, end;
  };
  Range* stack = (Range*)scratch->alloc(scratch->ctx, sizeof(Range) * (count + 1), 16, 0);
  u32* internal = (u32*)scratch->alloc(scratch->ctx, sizeof(u32) * (count + 1), 16, 0);
  u32 internal_count = 0, top = 0;
  stack[top++] = Range{0, 0, count};
  PhysTreeNode* nodes = out->nodes;
  while (top) {
    Range r = stack[--top];
    if (r.end - r.first == 1) {
      u32 leaf = order[r.first];
      nodes[r.node].min = boxes[leaf].min;
      nodes[r.node].max = boxes[leaf].max;
      // A batch leaf holds the input position rather than a proxy id; phys_tree_graft translates
      // it through its proxies array.
      nodes[r.node].word = PHYS_TREE_LEAF | leaf;
      nodes[r.node].height = (u32)users[leaf];
      continue;
    }
    // The split must leave at least one item on each side. An empty range would never meet the
    // single-item test above.
    u32 left = phys_tree_partition(order + r.first, centres + r.first, r.end - r.first);
    u32 pair = out->node_count;
    out->node_count += 2;
    nodes[r.node].word = pair;
    internal[internal_count++] = r.node;
    stack[top++] = Range{pair + 1, r.first + left, r.end};
    // The left range goes on last and is processed first, so its subtree takes the next pairs
    // before the right one gets any. Children still always land after their parent.
    stack[top++] = Range{pair, r.first, r.first + left};
  }
  while (internal_count) {
    // Internal nodes were recorded parent first, so taking them from the end finishes both
    // children before their parent. The word can serve directly as an index because internal batch
    // words carry no flags.
    PhysTreeNode* n = &nodes[internal[--internal_count]];
    const PhysTreeNode* a = &nodes[n->word];
    const PhysTreeNode* b = &nodes[n->word + 1];
    n->min = v3_min(a->min, b->min);
    n->max = v3_max(a->max, b->max);
    u32 ha = node_height(a), hb = node_height(b);
    n->height = 1 + (ha > hb ? ha : hb);
  }
}

// Copies the batch under the slot target, allocating tree pairs as it goes. The caller sets the
// parent entry of target and has already allocated the proxies. Returns false if some pair fell
// below its parent, as can happen when pairs are reused from the free list; callers then clear
// tree->ordered.
bool phys_tree_graft(PhysTree* tree, const PhysTreeBatch* batch, const u64* users, const u32* proxies, u32 target,
                     u32 moved) {
  bool after = true;
  u32 mark = moved ? (u32)PHYS_TREE_MOVED : 0u;
  // Stack of (batch node, tree node) still to copy; the batch has at most leaf_count - 1 internal nodes.
  u32 cap = batch->leaf_count + 1;
  // phys_tree_alloc_pair can reallocate the tree's arrays while this temporary scope is open, so
  // the tree's own arena is named when asking for the scratch arena.
  Arena* arena = tctx_scratch_arena(allocator_get_arena(tree->allocator));
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u64* stack = (u64*)arena_alloc(arena, sizeof(u64) * cap, 16, 0);
  u32 top = 0;
  stack[top++] = (u64)target;  // batch node 0
  while (top) {
    u64 e = stack[--top];
    // The high half is the batch node and the low half the tree slot, so batch node 3 bound for
    // slot 10 is (3 << 32) | 10.
    u32 b = (u32)(e >> 32), t = (u32)e;
    const PhysTreeNode* src = &batch->nodes[b];
    tree->nodes[t] = *src;
    if (node_is_leaf(src)) {
      u32 leaf = node_index(src);
      tree->nodes[t].word = PHYS_TREE_LEAF | mark | proxies[leaf];
      tree->nodes[t].height = (u32)users[leaf];
      tree->proxies[proxies[leaf]].node = t;
      continue;
    }
    u32 pair = phys_tree_alloc_pair(tree);
    tree->parents[pair] = t;
    tree->parents[pair + 1] = t;
    // Written only after the allocation and through tree->nodes again, since the array may have
    // moved. With moved set the internal nodes are marked like their leaves, keeping marks
    // unbroken toward the root.
    tree->nodes[t].word = pair | mark;
    if (pair < t) after = false;
    u32 c = node_index(src);
    QX_ASSERT(top + 2 <= cap);
    stack[top++] = ((u64)(c + 1) << 32) | (pair + 1);
    stack[top++] = ((u64)c << 32) | pair;
  }
  temp_scope_end(&scope);
  return after;
}

void phys_tree_insert_batch(PhysTree* tree, const PhysTreeBatch* batch, const u64* categories, const u64* users,
                            u32 moved, u32* out_proxies) {
  if (batch->leaf_count == 0) return;
  for (u32 i = 0; i < batch->leaf_count; ++i) out_proxies[i] = phys_tree_alloc_proxy(tree, categories[i], users[i]);
  tree->snapshot_stamp = 0;
  if (phys_tree_is_empty(tree)) {
    // Assigned outright rather than only cleared, because the graft is now the entire tree and
    // earlier disorder no longer matters.
    tree->ordered = phys_tree_graft(tree, batch, users, out_proxies, 0, moved) ? 1 : 0;
    tree->parents[0] = PHYS_TREE_NONE;
    return;
  }
  const PhysTreeNode* root = &batch->nodes[0];
  // The whole batch is placed as if it were one leaf with the batch root's box, so one sibling
  // search serves all its leaves.
  u32 slot = phys_tree_open_beside(tree, aabb{root->min, root->max});
  if (!phys_tree_graft(tree, batch, users, out_proxies, slot, moved)) tree->ordered = 0;
  phys_tree_walk_up(tree, tree->parents[slot], 1);
}

// Skips the sibling search and puts the old tree and the batch side by side under the root. The
// cost does not depend on the old tree's size, but the two halves may overlap heavily, so
// needs_rebuild is raised. All added leaves are marked as moved.
void phys_tree_add_batch_at_root(PhysTree* tree, const PhysTreeBatch* batch, const u64* categories, const u64* users,
                                 u32* out_proxies) {
  if (batch->leaf_count == 0) return;
  for (u32 i = 0; i < batch->leaf_count; ++i) out_proxies[i] = phys_tree_alloc_proxy(tree, categories[i], users[i]);
  tree->snapshot_stamp = 0;
  if (phys_tree_is_empty(tree)) {
    tree->ordered = phys_tree_graft(tree, batch, users, out_proxies, 0, 1) ? 1 : 0;
    tree->parents[0] = PHYS_TREE_NONE;
    return;
  }
  u32 p = phys_tree_alloc_pair(tree);
  // The root must stay at slot 0, so its contents move down into the new pair and its children or
  // proxy are pointed at the new slot.
  tree->nodes[p] = tree->nodes[0];
  phys_tree_fix_links(tree, p);
  tree->parents[p] = 0;
  tree->parents[p + 1] = 0;
  phys_tree_graft(tree, batch, users, out_proxies, p + 1, 1);
  tree->nodes[0].word = p;
  phys_tree_fix_node(tree, 0);
  tree->ordered = 0;
  tree->needs_rebuild = 1;
}

// ---- queries -----------------------------------------------------------------------------------

static inline bool phys_mask_pass(u64 category, u64 mask, u32 all_bits) {
  // With all_bits each mask bit must be present in the category, otherwise one shared bit is
  // enough. Mask 0110 against category 0010 passes only the second form. A zero mask passes
  // everything with all_bits and nothing without.
  return all_bits ? (mask & category) == mask : (mask & category) != 0;
}

static inline bool node_overlaps(const PhysTreeNode* n, v3 mn, v3 mx) {
  // The comparisons include equality, so boxes that merely touch count as overlapping.
  return n->max.x >= mn.x && mx.x >= n->min.x && n->max.y >= mn.y && mx.y >= n->min.y && n->max.z >= mn.z &&
         mx.z >= n->min.z;
}

// Reports leaves whose boxes touch the given box, in no useful order, until the callback returns
// false. The node array pointer is held across callbacks, so a callback must not insert into or
// otherwise reshape the tree.
void phys_tree_query_aabb(const PhysTree* tree, aabb box, u64 mask, u32 all_bits, PhysTreeQueryFn* callback, void* context) {
  if (tree->proxy_count <= 0) return;
  // Each level replaces one waiting pair with at most two, a net gain of one, so the stack follows
  // the height rather than the leaf count. A tree of height 3 gets room for 6 entries.
  u32 cap = phys_tree_height(tree) + 3;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* stack = (u32*)arena_alloc(arena, sizeof(u32) * cap, 16, 0);
  u32 top = 0;
  const PhysTreeNode* nodes = tree->nodes;
  // Entries name pairs, not single nodes. The root's own box is not tested unless the root is a
  // leaf.
  stack[top++] = node_is_leaf(&nodes[0]) ? 0 : node_index(&nodes[0]);
  while (top) {
    u32 pair = stack[--top];
    for (u32 k = 0; k < 2; ++k) {
      const PhysTreeNode* n = &nodes[pair + k];
      if (!node_overlaps(n, box.min, box.max)) continue;
      if (node_is_leaf(n)) {
        const PhysTreeProxy* p = &tree->proxies[node_index(n)];
        if (!phys_mask_pass(p->category, mask, all_bits)) continue;
        if (!callback(node_index(n), p->user, context)) {
          temp_scope_end(&scope);
          return;
        }
      } else {
        QX_ASSERTF(top < cap, "phys_tree_query_aabb: stack past the tree's height");
        stack[top++] = node_index(n);
      }
    }
  }
  temp_scope_end(&scope);
}

// The segment (origin, direction d) against a box grown by h: the three cross-axis tests.
static inline bool phys_cast_cross(const PhysTreeNode* n, v3 h, v3 p, v3 d, v3 ad) {
  v3 c = v3_scale(v3_add(n->min, n->max), 0.5f);
  v3 e = v3_add(v3_scale(v3_sub(n->max, n->min), 0.5f), h);
  v3 q = v3_sub(p, c);
  // Separating axis tests on the cross products of the direction with x, y and z. They treat the
  // path as an endless line; its length is covered by the swept box test. With d = (1,1,0),
  // extents of 1 and q = (3,0,0), the z test compares 3 with 2 and rejects. A zero direction
  // rejects nothing.
  if (fabsf(d.y * q.z - d.z * q.y) > ad.y * e.z + ad.z * e.y) return false;
  if (fabsf(d.z * q.x - d.x * q.z) > ad.z * e.x + ad.x * e.z) return false;
  if (fabsf(d.x * q.y - d.y * q.x) > ad.x * e.y + ad.y * e.x) return false;
  return true;
}

// Sweeps a box of the given half extents along translation and offers leaves to the callback
// together with the current fraction. Returning 0 ends the cast, a positive value up to the
// current fraction shortens it, and anything else leaves it as it was. Leaf boxes are only
// candidates; the exact hit is the callback's to decide.
void phys_tree_cast(const PhysTree* tree, v3 origin, v3 half_extents, v3 translation, f32 max_fraction, u64 mask,
                    u32 all_bits, PhysTreeCastFn* callback, void* context) {
  if (tree->proxy_count <= 0) return;
  u32 cap = phys_tree_height(tree) + 3;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* stack = (u32*)arena_alloc(arena, sizeof(u32) * cap, 16, 0);
  const PhysTreeNode* nodes = tree->nodes;
  v3 ad = v3_abs(translation);
  f32 fraction = max_fraction;
  v3 end = v3_add(origin, v3_scale(translation, fraction));
  // Bounds of the whole remaining path, grown by the half extents. They are rebuilt whenever the
  // fraction shrinks, so pairs still waiting on the stack are tested against the shorter path when
  // popped.
  v3 smin = v3_sub(v3_min(origin, end), half_extents), smax = v3_add(v3_max(origin, end), half_extents);
  u32 top = 0;
  stack[top++] = node_is_leaf(&nodes[0]) ? 0 : node_index(&nodes[0]);
  while (top) {
    u32 pair = stack[--top];
    const PhysTreeNode* n0 = &nodes[pair];
    const PhysTreeNode* n1 = &nodes[pair + 1];
    bool pass0 = node_overlaps(n0, smin, smax) && phys_cast_cross(n0, half_extents, origin, translation, ad);
    bool pass1 = node_overlaps(n1, smin, smax) && phys_cast_cross(n1, half_extents, origin, translation, ad);
    u32 order[2] = {pair, pair + 1};
    // Ordering is done only when two subtrees both need a visit. Reaching the nearer one first
    // tends to shorten the path before the farther one is tested.
    if (pass0 && pass1 && !node_is_leaf(n0) && !node_is_leaf(n1)) {
      // The farther one goes on the stack first, so the nearer is visited first.
      f32 d0 = v3_len_sq(v3_sub(node_centre(n0), origin)), d1 = v3_len_sq(v3_sub(node_centre(n1), origin));
      if (d1 < d0) order[0] = pair + 1, order[1] = pair;
      QX_ASSERTF(top + 2 <= cap, "phys_tree_cast: stack past the tree's height");
      stack[top++] = node_index(&nodes[order[1]]);
      stack[top++] = node_index(&nodes[order[0]]);
      continue;
    }
    // order is still in its original sequence here, as the swap above happens only in the branch
    // that continues, so pass[k] belongs to order[k].
    bool pass[2] = {pass0, pass1};
    for (u32 k = 0; k < 2; ++k) {
      if (!pass[k]) continue;
      const PhysTreeNode* n = &nodes[order[k]];
      if (!node_is_leaf(n)) {
        QX_ASSERTF(top < cap, "phys_tree_cast: stack past the tree's height");
        stack[top++] = node_index(n);
        continue;
      }
      // A leaf may have been passed before the fraction shrank: test it against the current box.
      if (k == 1 && !node_overlaps(n, smin, smax)) continue;
      const PhysTreeProxy* p = &tree->proxies[node_index(n)];
      if (!phys_mask_pass(p->category, mask, all_bits)) continue;
      f32 r = callback(fraction, node_index(n), p->user, context);
      if (r == 0.0f) {
        temp_scope_end(&scope);
        return;
      }
      if (r > 0.0f && r <= fraction) {
        fraction = r;
        end = v3_add(origin, v3_scale(translation, fraction));
        smin = v3_sub(v3_min(origin, end), half_extents);
        smax = v3_add(v3_max(origin, end), half_extents);
      }
    }
  }
  temp_scope_end(&scope);
}

static inline f32 phys_point_box_dist_sq(const PhysTreeNode* n, v3 p) {
  f32 s = 0.0f;
  f32 lo[3] = {n->min.x, n->min.y, n->min.z}, hi[3] = {n->max.x, n->max.y, n->max.z}, q[3] = {p.x, p.y, p.z};
  for (u32 a = 0; a < 3; ++a) {
    // Distance outside the slab on this axis, or zero within it. For a box from 0 to 1 and the
    // point (3, 0.5, 2) the sum is 4 + 0 + 1 = 5; a point inside gives 0.
    f32 d = q[a] < lo[a] ? lo[a] - q[a] : (q[a] > hi[a] ? q[a] - hi[a] : 0.0f);
    s += d * d;
  }
  return s;
}

// Narrows a squared-distance bound leaf by leaf and returns the final bound, which equals
// max_distance_sq if no callback lowered it. Distances are squared throughout, including what the
// callback receives and returns.
f32 phys_tree_query_nearest(const PhysTree* tree, v3 point, f32 max_distance_sq, u64 mask, u32 all_bits,
                            PhysTreeNearestFn* callback, void* context) {
  if (tree->proxy_count <= 0) return max_distance_sq;
  u32 cap = 2 * phys_tree_height(tree) + 6;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  struct Entry {
    // Unlike the other searches this stack holds single nodes, each with its box distance at the
    // time of pushing, so a node can be dropped later without computing it again.
    u32 node;
    f32 dist;
  };
  Entry* stack = (Entry*)arena_alloc(arena, sizeof(Entry) * cap, 16, 0);
  const PhysTreeNode* nodes = tree->nodes;
  f32 best = max_distance_sq;
  u32 top = 0;
  if (node_is_leaf(&nodes[0])) {
    stack[top++] = Entry{0, phys_point_box_dist_sq(&nodes[0], point)};
  } else {
    u32 c = node_index(&nodes[0]);
    f32 d0 = phys_point_box_dist_sq(&nodes[c], point), d1 = phys_point_box_dist_sq(&nodes[c + 1], point);
    if (d1 < d0) {
      stack[top++] = Entry{c, d0};
      stack[top++] = Entry{c + 1, d1};
    } else {
      stack[top++] = Entry{c + 1, d1};
      stack[top++] = Entry{c, d0};
    }
  }
  while (top) {
    Entry e = stack[--top];
    // The bound may have dropped since the entry was pushed. The comparison is strict, so a box
    // exactly at the bound is skipped, and a callback returning 0 empties the stack without
    // further calls.
    if (!(e.dist < best)) continue;
    const PhysTreeNode* n = &nodes[e.node];
    if (node_is_leaf(n)) {
      const PhysTreeProxy* p = &tree->proxies[node_index(n)];
      if (!phys_mask_pass(p->category, mask, all_bits)) continue;
      f32 r = callback(best, node_index(n), p->user, context);
      // A callback can only tighten the bound; returning a larger value has no effect.
      best = r < best ? r : best;
      continue;
    }
    u32 c = node_index(n);
    f32 d0 = phys_point_box_dist_sq(&nodes[c], point), d1 = phys_point_box_dist_sq(&nodes[c + 1], point);
    QX_ASSERTF(top + 2 <= cap, "phys_tree_query_nearest: stack past the tree's height");
    // The nearer child is pushed last and so popped first, which lowers the bound early and lets
    // more of the farther entries be skipped.
    if (d1 < d0) {
      stack[top++] = Entry{c, d0};
      stack[top++] = Entry{c + 1, d1};
    } else {
      stack[top++] = Entry{c + 1, d1};
      stack[top++] = Entry{c, d0};
    }
  }
  temp_scope_end(&scope);
  return best;
}

// ---- inspection --------------------------------------------------------------------------------

bool phys_tree_check(const PhysTree* tree, u32 loose_marked) {
  if (phys_tree_is_empty(tree)) {
    if (tree->proxy_count != 0) {
      i32 leaves = 0;
      // Proxies without a leaf are acceptable in an empty tree; only one that still claims a leaf
      // is an error.
      for (u32 i = 0; i < tree->proxy_high; ++i) leaves += tree->proxies[i].node != PHYS_TREE_NONE;
      if (leaves != 0) {
        LOG_ERROR("physics", "phys_tree_check: empty tree with % proxies in leaves", leaves);
        return false;
      }
    }
    return true;
  }
  u32 free_pairs = 0;
  for (u32 p = tree->free_pair; p != PHYS_TREE_NONE; p = tree->parents[p]) {
    // The running count ends the walk if the list loops back on itself, since there cannot be more
    // free pairs than nodes.
    if (p >= tree->node_count || (p & 1) || ++free_pairs > tree->node_count) {
      LOG_ERROR("physics", "phys_tree_check: broken free-pair list at %", p);
      return false;
    }
  }
  i32 leaves = 0, internals = 0;
  u32 cap = 2 * phys_tree_height(tree) + 8;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32* stack = (u32*)arena_alloc(arena, sizeof(u32) * cap, 16, 0);
  u32 top = 0;
  stack[top++] = 0;
  bool ok = true;
  if (tree->parents[0] != PHYS_TREE_NONE) {
    LOG_ERROR("physics", "phys_tree_check: the root has a parent");
    ok = false;
  }
  while (top && ok) {
    u32 n = stack[--top];
    const PhysTreeNode* node = &tree->nodes[n];
    if (node_is_leaf(node)) {
      ++leaves;
      u32 proxy = node_index(node);
      if (proxy >= tree->proxy_high || tree->proxies[proxy].node != n || node->height != (u32)tree->proxies[proxy].user) {
        LOG_ERROR("physics", "phys_tree_check: leaf % names proxy % that does not name it", n, proxy);
        ok = false;
      }
      continue;
    }
    ++internals;
    u32 c = node_index(node);
    // Children must start at an even index past the root pair, fit within the used slots and both
    // name this node as parent. The walk breaks off here because following a bad index could read
    // outside the arrays.
    if ((c & 1) || c < 2 || c + 1 >= tree->node_count || tree->parents[c] != n || tree->parents[c + 1] != n) {
      LOG_ERROR("physics", "phys_tree_check: node % has broken child links", n);
      ok = false;
      break;
    }
    if (tree->ordered && c < n) {
      LOG_ERROR("physics", "phys_tree_check: ordered tree with node % before its children %", n, c);
      ok = false;
    }
    const PhysTreeNode* a = &tree->nodes[c];
    const PhysTreeNode* b = &tree->nodes[c + 1];
    u32 ha = node_height(a), hb = node_height(b);
    if (node->height != 1 + (ha > hb ? ha : hb)) {
      LOG_ERROR("physics", "phys_tree_check: node % has height %", n, node->height);
      ok = false;
    }
    if (((a->word | b->word) & PHYS_TREE_MOVED) && !(node->word & PHYS_TREE_MOVED)) {
      LOG_ERROR("physics", "phys_tree_check: node % lacks the moved mark of a child", n);
      ok = false;
    }
    aabb u = aabb_union(node_box(a), node_box(b));
    bool marked = (node->word & PHYS_TREE_MOVED) != 0;
    // Compares the bits of the floats, without tolerance, so even 0 and -0 count as different.
    bool exact = memcmp(&u.min, &node->min, sizeof(v3)) == 0 && memcmp(&u.max, &node->max, sizeof(v3)) == 0;
    if (!exact && !(loose_marked && marked)) {
      LOG_ERROR("physics", "phys_tree_check: node % is not the union of its children", n);
      ok = false;
    }
    // The stack is sized from the height stored at the root, so a tree deeper than that height
    // claims is reported here rather than overrunning the stack.
    if (top + 2 > cap) {
      LOG_ERROR("physics", "phys_tree_check: walk past the tree's height at node %", n);
      ok = false;
      break;
    }
    stack[top++] = c;
    stack[top++] = c + 1;
  }
  temp_scope_end(&scope);
  if (!ok) return false;
  // In a tree that is not empty, each allocated proxy must own exactly one leaf, so an id
  // allocated but not yet inserted makes this fail.
  if (leaves != tree->proxy_count) {
    LOG_ERROR("physics", "phys_tree_check: % leaves for % proxies", leaves, tree->proxy_count);
    return false;
  }
  // Accounts for each slot: the root pair, one pair per internal node and the free pairs. Three
  // leaves with two internal nodes and one free pair need 2 + 4 + 2 = 8. A mismatch means a pair
  // was leaked or is in use twice.
  if (tree->node_count != 2 + 2 * (u32)internals + 2 * free_pairs) {
    LOG_ERROR("physics", "phys_tree_check: % nodes for % internal nodes and % free pairs", tree->node_count, internals,
              free_pairs);
    return false;
  }
  return true;
}

QX_PHYS_NS_END
