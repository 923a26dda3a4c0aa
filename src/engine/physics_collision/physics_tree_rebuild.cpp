// Tree rebuild (planned on one lane, built as claimable tasks) and refit.
#include "engine/physics_collision/physics_tree.h"

#include "os/core/os_log.h"

#include <string.h>

// Replaces the changed parts of a box tree and restores parent boxes after leaves have grown. A
// rebuild runs as reserve, plan, arm, run: the plan gathers build leaves, swaps in the spare node
// array and cuts the leaves into tasks; the run sizes the tasks, gives each its own node range,
// then fills them. Lanes share work through atomic cursors, and the lane that completes a stage
// does the step that follows it. The refit keeps the hierarchy and recomputes boxes bottom up,
// passing over subtrees without a moved mark.
QX_PHYS_NS_BEGIN

static inline bool node_is_leaf(const PhysTreeNode* n) { return (n->word & PHYS_TREE_LEAF) != 0; }
static inline u32 node_index(const PhysTreeNode* n) { return n->word & PHYS_TREE_INDEX_MASK; }
// A leaf's height field holds its user value, so reading it directly would feed that number into
// the parent's height. The empty node carries the leaf bit too and also counts as 0.
static inline u32 node_height(const PhysTreeNode* n) { return node_is_leaf(n) ? 0 : n->height; }

// Box, height and moved mark of node n from its children pair.
static void phys_tree_union_node(PhysTreeNode* nodes, u32 n, u32 pair) {
  const PhysTreeNode* a = &nodes[pair];
  const PhysTreeNode* b = &nodes[pair + 1];
  PhysTreeNode* node = &nodes[n];
  node->min = v3_min(a->min, b->min);
  node->max = v3_max(a->max, b->max);
  u32 ha = node_height(a), hb = node_height(b);
  node->height = 1 + (ha > hb ? ha : hb);
  // Assigning the pair index leaves the leaf bit clear, which makes n an internal node. The moved
  // mark is the OR of both children's, so a marked leaf stays reachable from the root through
  // marked nodes.
  node->word = pair | ((a->word | b->word) & PHYS_TREE_MOVED);
}

void phys_tree_rebuild_reserve(PhysTree* tree) {
  Allocator* a = tree->allocator;
  // The plan hands the spare array over to become the live one, so it needs the full node
  // capacity, not just the nodes now in use.
  if (!tree->spare_nodes)
    tree->spare_nodes = (PhysTreeNode*)phys_tree_realloc(a, nullptr, 0, sizeof(PhysTreeNode) * tree->node_capacity);
  u32 need = tree->proxy_count > 0 ? (u32)tree->proxy_count : 1;
  // Build arrays that are big enough are kept. Otherwise they are freed and allocated anew without
  // copying, since the plan refills them from the start.
  if (tree->build_leaves && tree->build_capacity >= need) return;
  if (tree->build_leaves) a->free(a->ctx, tree->build_leaves);
  if (tree->build_centres) a->free(a->ctx, tree->build_centres);
  if (tree->build_order) a->free(a->ctx, tree->build_order);
  // Half as much again, plus one, spares a reallocation for each added proxy: 100 proxies give
  // room for 151.
  u32 cap = need + need / 2 + 1;
  tree->build_leaves = (PhysTreeNode*)phys_tree_realloc(a, nullptr, 0, sizeof(PhysTreeNode) * cap);
  tree->build_centres = (v3*)phys_tree_realloc(a, nullptr, 0, sizeof(v3) * cap);
  tree->build_order = (u32*)phys_tree_realloc(a, nullptr, 0, sizeof(u32) * cap);
  tree->build_capacity = cap;
}

u32 phys_tree_partition(u32* order, v3* centres, u32 count) {
  // Two items split 1 and 1 without looking at the centres. A count of 1 returns 0, so callers
  // must stop at single items themselves.
  if (count <= 2) return count / 2;
  v3 lo = centres[0], hi = centres[0];
  for (u32 i = 1; i < count; ++i) {
    lo = v3_min(lo, centres[i]);
    hi = v3_max(hi, centres[i]);
  }
  v3 e = v3_sub(hi, lo);
  u32 axis = (e.x >= e.y && e.x >= e.z) ? 0 : (e.y >= e.z ? 1 : 2);
  // The split is the middle of the centres' extent, not the median. Centres at 0, 10, 1, 2 on the
  // axis split at 5 and give a left count of 3.
  f32 split = 0.5f * (v3_get(lo, axis) + v3_get(hi, axis));
  i32 i = 0, j = (i32)count - 1;
  // Moves centres below the split to the front and the rest to the back. With 0, 10, 1, 2 the
  // scans stop at 10 and 2, swap them, and end with i = 3. Order and centres swap together so that
  // entry i of both keeps describing the same build leaf.
  for (;;) {
    while (i <= j && v3_get(centres[i], axis) < split) ++i;
    while (j >= i && !(v3_get(centres[j], axis) < split)) --j;
    if (i >= j) break;
    v3 tc = centres[i];
    centres[i] = centres[j];
    centres[j] = tc;
    u32 to = order[i];
    order[i] = order[j];
    order[j] = to;
    ++i;
    --j;
  }
  u32 left = (u32)i;
  // When all centres coincide, none lies below the split and one side would be empty. Halving the
  // range instead guarantees that both sides shrink, so the callers' splitting ends.
  if (left == 0 || left == count) return count / 2;
  return left;
}

u32 phys_tree_rebuild(PhysTree* tree, Allocator* allocator) {
  tree->task_count = 0;
  tree->split_count = 0;
  if (tree->proxy_count <= 0) return 0;
  PhysTreeNode* nodes = tree->nodes;
  // An ordered tree with an unmarked root and no full rebuild due is left alone. An unordered tree
  // goes on even when nothing moved, because the new layout restores the order.
  if (!(nodes[0].word & PHYS_TREE_MOVED) && tree->ordered && !tree->needs_rebuild) return 0;
  tree->snapshot_stamp = 0;
  QX_ASSERTF(tree->spare_nodes && tree->build_leaves && tree->build_capacity >= (u32)tree->proxy_count,
             "phys_tree_rebuild: call phys_tree_rebuild_reserve first");
  // Build leaves: real leaves and the roots of subtrees where nothing moved.
  u32 stack_size = node_height(&nodes[0]) + 3;
  // Kept for the tasks: their size walks and copies descend into subtrees of this same old tree,
  // so its height bounds their stacks as well.
  tree->walk_stack_size = stack_size;
  u32* stack = (u32*)allocator->alloc(allocator->ctx, sizeof(u32) * stack_size, 16, 0);
  u32 count = 0;
  u32 top = 0;
  stack[top++] = 0;
  // A full rebuild opens unmarked internal nodes too, so its build leaves are all real leaves and
  // no old subtree is kept.
  bool all = tree->needs_rebuild != 0;
  while (top) {
    u32 n = stack[--top];
    const PhysTreeNode* node = &nodes[n];
    if (!node_is_leaf(node) && (all || (node->word & PHYS_TREE_MOVED))) {
      u32 c = node_index(node);
      QX_ASSERTF(top + 2 <= stack_size, "phys_tree_rebuild: walk past the tree's height");
      stack[top++] = c + 1;
      stack[top++] = c;
      continue;
    }
    QX_ASSERTF(count < (u32)tree->proxy_count, "phys_tree_rebuild: % build leaves for % proxies", count + 1,
               tree->proxy_count);
    PhysTreeNode copy = *node;
    // Build leaves enter the new tree unmarked. The unions above them then come out unmarked as
    // well, so the finished tree starts with no moved marks.
    copy.word &= ~PHYS_TREE_MOVED;
    tree->build_leaves[count] = copy;
    tree->build_centres[count] = v3_scale(v3_add(copy.min, copy.max), 0.5f);
    // Partitioning permutes the order and the centres while build_leaves stays in place, so later
    // code reaches a leaf through build_order.
    tree->build_order[count] = count;
    ++count;
  }
  // Swap arrays: the old nodes stay readable for the copies of kept subtrees.
  tree->old_nodes = tree->nodes;
  // From here until phys_tree_rebuild_finish the live array holds no complete hierarchy. Parents
  // and proxy links have no second copy and are overwritten in place.
  tree->nodes = tree->spare_nodes;
  tree->spare_nodes = nullptr;
  tree->nodes[1] = phys_tree_empty_node();
  tree->parents[0] = PHYS_TREE_NONE;
  tree->parents[1] = PHYS_TREE_NONE;
  tree->tasks = (PhysTreeTask*)allocator->alloc(allocator->ctx, sizeof(PhysTreeTask) * count, 16, 1);
  tree->splits = (PhysTreeSplit*)allocator->alloc(allocator->ctx, sizeof(PhysTreeSplit) * count, 16, 1);
  // Few enough leaves need no top-level split: one task covers them all, and its root and base are
  // filled in by the layout.
  if (count <= PHYS_TREE_TASK_LEAVES) {
    tree->tasks[0] = PhysTreeTask{PHYS_TREE_NONE, 0, count, 0, 0};
    tree->task_count = 1;
    return count;
  }
  // Top-down splits, depth first and left before right; ranges of at most 128 become tasks.
  struct Open {
    u32 split, first, end;
  };
  Open* open = (Open*)allocator->alloc(allocator->ctx, sizeof(Open) * (count + 1), 16, 0);
  u32 open_top = 0;
  tree->split_count = 1;
  open[open_top++] = Open{0, 0, count};
  while (open_top) {
    Open o = open[--open_top];
    u32 mid = o.first + phys_tree_partition(tree->build_order + o.first, tree->build_centres + o.first, o.end - o.first);
    u32 ranges[2][2] = {{o.first, mid}, {mid, o.end}};
    u32 refs[2];
    // Tasks and splits are numbered left before right; splits are opened after both children are named.
    u32 pending[2] = {PHYS_TREE_NONE, PHYS_TREE_NONE};
    for (u32 k = 0; k < 2; ++k) {
      u32 n = ranges[k][1] - ranges[k][0];
      if (n > PHYS_TREE_TASK_LEAVES) {
        // A child split is numbered after its parent, which phys_tree_rebuild_finish relies on.
        // With 300 leaves cut 200 and 100, split 0 gets split 1 on the left and task 0 with bit 31
        // on the right; cutting split 1 into 120 and 80 adds tasks 1 and 2.
        refs[k] = tree->split_count++;
        pending[k] = refs[k];
      } else {
        tree->tasks[tree->task_count] = PhysTreeTask{PHYS_TREE_NONE, ranges[k][0], ranges[k][1], 0, 0};
        refs[k] = tree->task_count++ | PHYS_TREE_TASK_REF;
      }
    }
    tree->splits[o.split].left = refs[0];
    tree->splits[o.split].right = refs[1];
    // Push the right part first so that the left one is split first.
    for (i32 k = 1; k >= 0; --k)
      if (pending[k] != PHYS_TREE_NONE) open[open_top++] = Open{pending[k], ranges[k][0], ranges[k][1]};
  }
  return count;
}

void phys_tree_rebuild_arm(PhysTree* tree) {
  tree->size_cursor = 0;
  tree->sized_count = 0;
  tree->build_cursor = 0;
  tree->built_count = 0;
  __atomic_store_n(&tree->sized, tree->task_count == 0 ? 1u : 0u, __ATOMIC_RELEASE);
  // Stored last with release order, so a lane that sees the tree armed also sees the cleared
  // counters and the planned tasks.
  __atomic_store_n(&tree->armed, 1u, __ATOMIC_RELEASE);
}

u32 phys_tree_rebuild_size(PhysTree* tree, const PhysTreeTask* task, Allocator* allocator) {
  // Joining k build leaves takes k - 1 internal nodes with a pair each, hence 2k - 2 nodes below
  // the root. Kept subtrees add two for each of their internal nodes: three build leaves, one of
  // them a kept node over two leaves, need 4 + 2 = 6.
  u32 size = 2 * (task->end - task->first) - 2;
  u32 cap = tree->walk_stack_size;
  u32* stack = nullptr;
  const PhysTreeNode* old = tree->old_nodes;
  for (u32 i = task->first; i < task->end; ++i) {
    const PhysTreeNode* leaf = &tree->build_leaves[tree->build_order[i]];
    if (node_is_leaf(leaf)) continue;
    // Allocated at the first kept subtree, so a task made up of real leaves takes no scratch
    // memory here.
    if (!stack) stack = (u32*)allocator->alloc(allocator->ctx, sizeof(u32) * cap, 16, 0);
    u32 top = 0;
    stack[top++] = node_index(leaf);
    size += 2;
    while (top) {
      u32 pair = stack[--top];
      for (u32 k = 0; k < 2; ++k) {
        const PhysTreeNode* n = &old[pair + k];
        if (node_is_leaf(n)) continue;
        size += 2;
        QX_ASSERTF(top < cap, "phys_tree_rebuild: size walk past the tree's height");
        stack[top++] = node_index(n);
      }
    }
  }
  return size;
}

void phys_tree_copy(PhysTree* tree, const PhysTreeNode* build_leaf, u32 target, u32* cursor, u32* stack, u32 stack_size) {
  PhysTreeNode* nodes = tree->nodes;
  const PhysTreeNode* old = tree->old_nodes;
  nodes[target] = *build_leaf;
  u32 top = 0;
  u32 n = target;
  for (;;) {
    // A node copied from the old array still names its old children pair. That index must be read
    // before the word is redirected to the new pair, or the old children could not be found.
    u32 oc = node_index(&nodes[n]);
    u32 np = *cursor;
    *cursor += 2;
    nodes[n].word = (nodes[n].word & (PHYS_TREE_LEAF | PHYS_TREE_MOVED)) | np;
    tree->parents[np] = n;
    tree->parents[np + 1] = n;
    nodes[np] = old[oc];
    nodes[np + 1] = old[oc + 1];
    // Leaves have moved to new node numbers, so their proxies are pointed at them here; otherwise
    // later lookups by proxy would use the old positions.
    for (u32 k = 0; k < 2; ++k)
      if (node_is_leaf(&nodes[np + k])) tree->proxies[node_index(&nodes[np + k])].node = np + k;
    // The right child waits on the stack while the left one is followed at once, giving a
    // depth-first layout. Pairs come from a rising cursor, so children lie after their parent.
    if (!node_is_leaf(&nodes[np + 1])) {
      QX_ASSERTF(top < stack_size, "phys_tree_rebuild: copy stack past the tree's height");
      stack[top++] = np + 1;
    }
    if (!node_is_leaf(&nodes[np])) {
      n = np;
    } else if (top) {
      n = stack[--top];
    } else {
      break;
    }
  }
}

// Writes build leaf `b` at node n: a real leaf with its proxy link, or a copied kept subtree.
static void phys_tree_place(PhysTree* tree, u32 b, u32 n, u32* cursor, u32* stack) {
  const PhysTreeNode* leaf = &tree->build_leaves[b];
  if (node_is_leaf(leaf)) {
    tree->nodes[n] = *leaf;
    tree->proxies[node_index(leaf)].node = n;
  } else {
    phys_tree_copy(tree, leaf, n, cursor, stack, tree->walk_stack_size);
  }
}

bool phys_s3_tree_task(PhysTree* tree, u32 t, Allocator* allocator) {
  PhysTreeTask* task = &tree->tasks[t];
  u32 cursor = task->base;
  u32* copy_stack = (u32*)allocator->alloc(allocator->ctx, sizeof(u32) * tree->walk_stack_size, 16, 0);
  u32* order = tree->build_order;
  v3* centres = tree->build_centres;
  // A lone build leaf goes straight to the task's root and needs no pair from the builder; a kept
  // subtree still draws its pairs from the cursor.
  if (task->end - task->first == 1) {
    phys_tree_place(tree, order[task->first], task->root, &cursor, copy_stack);
  } else {
    struct Entry {
      u32 node, pair, first, split, end, state;
    };
    // Each nested range is smaller than the one around it and holds at least two leaves, so k
    // leaves nest at most k - 1 entries deep.
    u32 cap = task->end - task->first;
    Entry* stack = (Entry*)allocator->alloc(allocator->ctx, sizeof(Entry) * cap, 16, 0);
    u32 top = 0;
    u32 pair = cursor;
    cursor += 2;
    tree->parents[pair] = task->root;
    tree->parents[pair + 1] = task->root;
    u32 split = task->first + phys_tree_partition(order + task->first, centres + task->first, task->end - task->first);
    stack[top++] = Entry{task->root, pair, task->first, split, task->end, 0};
    while (top) {
      Entry* e = &stack[top - 1];
      // State 0 handles the left side, 1 the right, and 2 means both are written, so their union
      // can be taken.
      if (e->state == 2) {
        phys_tree_union_node(tree->nodes, e->node, e->pair);
        --top;
        continue;
      }
      // The state advances before a child entry is pushed, so when that child is popped this entry
      // resumes with its other side or the union.
      u32 side = e->state++;
      u32 first = side == 0 ? e->first : e->split;
      u32 end = side == 0 ? e->split : e->end;
      u32 node = e->pair + side;
      if (end - first == 1) {
        phys_tree_place(tree, order[first], node, &cursor, copy_stack);
        continue;
      }
      u32 mid = first + phys_tree_partition(order + first, centres + first, end - first);
      u32 np = cursor;
      cursor += 2;
      tree->parents[np] = node;
      tree->parents[np + 1] = node;
      QX_ASSERT(top < cap);
      stack[top++] = Entry{node, np, first, mid, end, 0};
    }
  }
  // Sizing and building must agree exactly, because the next task's range starts where this one
  // ends: too many nodes would overwrite a neighbour and too few would leave unwritten ones.
  QX_ASSERTF(cursor == task->base + task->size, "phys_tree_rebuild: task % wrote % nodes, sized %", t, cursor - task->base,
             task->size);
  // The acquire-release count makes the nodes written by other lanes visible to the lane that
  // finishes last, which reads their task roots in phys_tree_rebuild_finish.
  u32 built = __atomic_add_fetch(&tree->built_count, 1, __ATOMIC_ACQ_REL);
  if (built == tree->task_count) {
    phys_tree_rebuild_finish(tree);
    return true;
  }
  return false;
}

// Gives every split and task its node and node range (one lane, after the sizing).
static void phys_tree_layout(PhysTree* tree, Allocator* allocator) {
  // A single task builds from node 0 and draws pairs from node 2. With one real leaf its size is 0
  // and the tree has 2 nodes.
  if (tree->split_count == 0) {
    tree->tasks[0].root = 0;
    tree->tasks[0].base = 2;
    tree->new_node_count = tree->tasks[0].size + 2;
    return;
  }
  // Nodes 0 and 1 are the root pair, and 2 and 3 hold the children of split 0, so free numbering
  // begins at 4.
  u32 next = 4;
  tree->splits[0].node = 0;
  tree->splits[0].pair = 2;
  tree->parents[2] = 0;
  tree->parents[3] = 0;
  // Depth first, left before right, with an explicit stack of (split << 1 | side).
  u32* stack = (u32*)allocator->alloc(allocator->ctx, sizeof(u32) * 2 * (tree->split_count + 1), 16, 0);
  u32 top = 0;
  stack[top++] = 0;  // split 0, side 0
  while (top) {
    u32 e = stack[--top];
    u32 s = e >> 1, side = e & 1;
    // The right side is put back before the left is handled, so the whole left subtree is numbered
    // first. If split 0 has two tasks of sizes 254 and 198, their bases are 4 and 258 and the tree
    // ends at 456 nodes.
    if (side == 0) stack[top++] = (s << 1) | 1;
    PhysTreeSplit* sp = &tree->splits[s];
    u32 ref = side == 0 ? sp->left : sp->right;
    u32 slot = sp->pair + side;
    if (ref & PHYS_TREE_TASK_REF) {
      PhysTreeTask* t = &tree->tasks[ref & ~PHYS_TREE_TASK_REF];
      t->root = slot;
      t->base = next;
      next += t->size;
    } else {
      PhysTreeSplit* c = &tree->splits[ref];
      c->node = slot;
      c->pair = next;
      tree->parents[next] = slot;
      tree->parents[next + 1] = slot;
      next += 2;
      stack[top++] = ref << 1;
    }
  }
  tree->new_node_count = next;
}

u32 phys_tree_rebuild_run(PhysTree* tree, Allocator* allocator) {
  if (!__atomic_load_n(&tree->armed, __ATOMIC_ACQUIRE)) return 0;
  u32 bits = 0;
  u32 tasks = tree->task_count;
  for (;;) {
    // Looking before adding keeps the cursor from climbing with each late call; the second check
    // catches lanes that raced past this one.
    if (__atomic_load_n(&tree->size_cursor, __ATOMIC_ACQUIRE) >= tasks) break;
    u32 t = __atomic_fetch_add(&tree->size_cursor, 1, __ATOMIC_ACQ_REL);
    if (t >= tasks) break;
    tree->tasks[t].size = phys_tree_rebuild_size(tree, &tree->tasks[t], allocator);
    bits |= PHYS_TREE_RUN_WORKED;
    // Exactly one lane brings the count to the total, and by then all sizes are known, so the
    // layout runs once and on one lane.
    if (__atomic_add_fetch(&tree->sized_count, 1, __ATOMIC_ACQ_REL) == tasks) {
      phys_tree_layout(tree, allocator);
      __atomic_store_n(&tree->sized, 1u, __ATOMIC_RELEASE);
      bits |= PHYS_TREE_RUN_LAID_OUT;
    }
  }
  // Other lanes may still be sizing. The call returns instead of waiting, and the caller has to
  // run it again to get to the building.
  if (!__atomic_load_n(&tree->sized, __ATOMIC_ACQUIRE)) return bits;
  for (;;) {
    if (__atomic_load_n(&tree->build_cursor, __ATOMIC_ACQUIRE) >= tasks) break;
    u32 t = __atomic_fetch_add(&tree->build_cursor, 1, __ATOMIC_ACQ_REL);
    if (t >= tasks) break;
    bits |= PHYS_TREE_RUN_WORKED;
    if (phys_s3_tree_task(tree, t, allocator)) bits |= PHYS_TREE_RUN_FINISHED;
  }
  return bits;
}

void phys_tree_rebuild_finish(PhysTree* tree) {
  // Child splits have higher numbers than their parents, so going backwards unites children first.
  // Task roots were already filled by their tasks.
  for (u32 s = tree->split_count; s-- > 0;) phys_tree_union_node(tree->nodes, tree->splits[s].node, tree->splits[s].pair);
  tree->node_count = tree->new_node_count;
  tree->spare_nodes = tree->old_nodes;
  tree->old_nodes = nullptr;
  // The new layout has no holes, and entries of the old free list would now name nodes in use.
  tree->free_pair = PHYS_TREE_NONE;
  tree->ordered = 1;
  tree->needs_rebuild = 0;
  __atomic_store_n(&tree->armed, 0u, __ATOMIC_RELEASE);
}

u32 phys_tree_rebuild_serial(PhysTree* tree, Allocator* allocator) {
  phys_tree_rebuild_reserve(tree);
  u32 n = phys_tree_rebuild(tree, allocator);
  if (!n) return 0;
  phys_tree_rebuild_arm(tree);
  while (__atomic_load_n(&tree->armed, __ATOMIC_ACQUIRE)) phys_tree_rebuild_run(tree, allocator);
  return n;
}

static void phys_tree_refit_from(PhysTreeNode* nodes, u32 root, Allocator* allocator) {
  if (node_is_leaf(&nodes[root]) || !(nodes[root].word & PHYS_TREE_MOVED)) return;
  // Opening a node replaces one entry with three, so the stack grows by at most two per level.
  u32 cap = 2 * node_height(&nodes[root]) + 9;
  u32* stack = (u32*)allocator->alloc(allocator->ctx, sizeof(u32) * cap, 16, 0);
  u32 top = 0;
  stack[top++] = root;
  while (top) {
    u32 entry = stack[--top];
    u32 n = entry & 0x7fffffffu;
    PhysTreeNode* node = &nodes[n];
    // Bit 31 marks the second visit, when both children have been refitted. It cannot clash with a
    // node number, which fits in 30 bits.
    if (entry & 0x80000000u) {
      u32 c = node_index(node);
      node->min = v3_min(nodes[c].min, nodes[c + 1].min);
      node->max = v3_max(nodes[c].max, nodes[c + 1].max);
      continue;
    }
    // A moved leaf already has its new box, and an unmarked subtree has nothing to refit.
    if (node_is_leaf(node) || !(node->word & PHYS_TREE_MOVED)) continue;
    QX_ASSERTF(top + 3 <= cap, "phys_tree_refit: stack past the tree's height");
    u32 c = node_index(node);
    stack[top++] = n | 0x80000000u;
    stack[top++] = c;
    stack[top++] = c + 1;
  }
}

void phys_tree_refit(PhysTree* tree, Allocator* allocator) { phys_tree_refit_from(tree->nodes, 0, allocator); }

static u32 phys_tree_roots_at(const PhysTreeNode* nodes, u32 n, u32 level, u32 depth, u32* roots, u32 count, u32 capacity) {
  const PhysTreeNode* node = &nodes[n];
  // A branch that ends above the wanted depth yields no root; its marked internal nodes are left
  // to phys_tree_refit_above.
  if (node_is_leaf(node) || !(node->word & PHYS_TREE_MOVED)) return count;
  if (level == depth) {
    QX_ASSERTF(count < capacity, "phys_tree_refit_roots: more than % roots", capacity);
    roots[count] = n;
    return count + 1;
  }
  u32 c = node_index(node);
  count = phys_tree_roots_at(nodes, c, level + 1, depth, roots, count, capacity);
  return phys_tree_roots_at(nodes, c + 1, level + 1, depth, roots, count, capacity);
}

u32 phys_tree_refit_roots(const PhysTree* tree, u32 depth, u32* roots, u32 capacity) {
  return phys_tree_roots_at(tree->nodes, 0, 0, depth, roots, 0, capacity);
}

// Listed roots sit on the same level, so their subtrees are disjoint and lanes refitting different
// roots write different nodes.
void phys_tree_refit_below(PhysTree* tree, u32 root, Allocator* allocator) { phys_tree_refit_from(tree->nodes, root, allocator); }

static void phys_tree_refit_upper(PhysTreeNode* nodes, u32 n, u32 level, u32 depth) {
  PhysTreeNode* node = &nodes[n];
  // Nodes at `depth` are taken as finished, so the calls of phys_tree_refit_below must be complete
  // before this pass reads their boxes.
  if (level >= depth || node_is_leaf(node) || !(node->word & PHYS_TREE_MOVED)) return;
  u32 c = node_index(node);
  phys_tree_refit_upper(nodes, c, level + 1, depth);
  phys_tree_refit_upper(nodes, c + 1, level + 1, depth);
  node->min = v3_min(nodes[c].min, nodes[c + 1].min);
  node->max = v3_max(nodes[c].max, nodes[c + 1].max);
}

void phys_tree_refit_above(PhysTree* tree, u32 depth) {
  if (node_is_leaf(&tree->nodes[0]) || !(tree->nodes[0].word & PHYS_TREE_MOVED)) return;
  tree->snapshot_stamp = 0;
  phys_tree_refit_upper(tree->nodes, 0, 0, depth);
}

void phys_tree_refit_moved(PhysTree* tree, Allocator* allocator) {
  PhysTreeNode* nodes = tree->nodes;
  if (node_is_leaf(&nodes[0]) || !(nodes[0].word & PHYS_TREE_MOVED)) return;
  tree->snapshot_stamp = 0;
  if (!tree->ordered) {
    phys_tree_refit(tree, allocator);
    return;
  }
  // Children have higher numbers than their parents in an ordered tree, so one backward sweep
  // refits them first and needs no stack. Node 1 is passed over through its leaf bit.
  for (u32 p = tree->node_count - 2;; p -= 2) {
    for (u32 k = 0; k < 2; ++k) {
      PhysTreeNode* n = &nodes[p + k];
      if (node_is_leaf(n) || !(n->word & PHYS_TREE_MOVED)) continue;
      u32 c = node_index(n);
      n->min = v3_min(nodes[c].min, nodes[c + 1].min);
      n->max = v3_max(nodes[c].max, nodes[c + 1].max);
    }
    // Tested before the step, since subtracting 2 from an unsigned 0 would wrap round.
    if (p == 0) break;
  }
}

QX_PHYS_NS_END
