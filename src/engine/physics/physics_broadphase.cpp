/*
 * Keeps fattened shape boxes in two trees, trees[0] for awake bodies and trees[1] for static and
 * sleeping ones, and turns overlaps between them into new contacts. A shape's proxy word names its
 * tree by the PHYS_PROXY_STATIC bit, so edits and removals go to the right one. The pair search
 * needs the counts and height from phys_step_plan_counts; a lane then runs phys_s2_lane_begin, its
 * chunks and phys_s2_lane_end, and phys_s2_merge joins the lanes' lists. The moved mark on nodes
 * drives the search: two subtrees that both lack it are skipped.
 */
#include "engine/physics/physics_joint.h"
#include "engine/physics/physics_sim.h"
#include "lib/algo/algo_radix.h"
#include "os/core/os_log.h"

#include <string.h>

QX_PHYS_NS_BEGIN

aabb phys_shape_tight_bounds(const PhysicsWorld* w, const PhysShape* s, const PhysBodyStateRow* st) {
  // The body rotation is normalized before use, since a quaternion off unit length would distort
  // both the rotated offset and the combined rotation.
  quat br = quat_normalize(st->rotation);
  v3 pos = v3_add(quat_rotate(br, s->position), st->position);
  quat rot = quat_mul(br, s->rotation);
  aabb b;
  phys_shape_world_bounds(&b, w, s, pos, rot);
  return b;
}

// Before its create command is applied a body has no row in a set, so its pose comes from the
// creation record, which the slot's row then indexes.
static const PhysBodyStateRow* phys_body_state(const PhysicsWorld* w, u32 slot) {
  const PhysBodySlot* sl = &w->slots[slot];
  if (sl->set == PHYS_SLOT_PENDING) return &w->creations[sl->row].state;
  return &w->sets[sl->set].states[sl->row];
}

// A proxy without the moved mark: a body that falls asleep is not searched for pairs.
static u32 phys_tree_create_quiet_proxy(PhysTree* tree, aabb box, u64 category, u64 user) {
  u32 id = phys_tree_alloc_proxy(tree, category, user);
  PhysTreeNode leaf;
  leaf.min = box.min;
  leaf.max = box.max;
  leaf.word = PHYS_TREE_LEAF | id;
  // In a leaf the height field carries the user value, here the shape index. The pair walks read
  // it back from there.
  leaf.height = (u32)user;
  phys_tree_insert_leaf(tree, &leaf, 1);
  tree->snapshot_stamp = 0;
  return id;
}

// Expects the shape to have no proxy, because s->proxy is overwritten without a release. The
// choice of a quiet proxy reads the slot's set, so a body going to sleep must already be in its
// sleeping set when this runs.
void phys_broadphase_create_proxy(PhysicsWorld* w, u32 si, bool dynamic_tree) {
  PhysShape* s = &w->shapes[si];
  aabb tight = phys_shape_tight_bounds(w, s, phys_body_state(w, s->body));
  // The stored box is larger than the tight one, so small motion stays inside it and the tree
  // needs no edit.
  s->fat = aabb_grow(tight, PHYS_BOX_MARGIN + s->margin);
  PhysTree* tree = &w->trees[dynamic_tree ? 0 : 1];
  bool quiet = !dynamic_tree && w->slots[s->body].set >= (i32)PHYS_SET_FIRST_SLEEPING;
  u32 proxy = quiet ? phys_tree_create_quiet_proxy(tree, s->fat, s->category, si) : phys_tree_create_proxy(tree, s->fat, s->category, si);
  s->proxy = proxy | (dynamic_tree ? 0u : (u32)PHYS_PROXY_STATIC);
  if (!dynamic_tree) w->static_tree_pending = 1;
  w->proxies_changed = 1;
}

void phys_broadphase_remove_proxy(PhysicsWorld* w, u32 si) {
  PhysShape* s = &w->shapes[si];
  // A shape without a proxy is left alone, which lets phys_broadphase_update_shapes call this for
  // shapes that were never placed.
  if (s->proxy == PHYS_NONE) return;
  bool is_static = (s->proxy & PHYS_PROXY_STATIC) != 0;
  PhysTree* tree = &w->trees[is_static ? 1 : 0];
  tree->snapshot_stamp = 0;
  // The tree knows the bare id, so the bit that picks the tree is taken off first.
  phys_tree_destroy_proxy(tree, s->proxy & ~PHYS_PROXY_STATIC);
  s->proxy = PHYS_NONE;
  if (is_static) w->static_tree_pending = 1;
  w->proxies_changed = 1;
}

void phys_body_update_proxies(PhysicsWorld* w, u32 slot) {
  bool awake = w->slots[slot].set == (i32)PHYS_SET_AWAKE;
  const PhysBodyStateRow* st = phys_body_state(w, slot);
  // An empty shape list is stored as -1, and the loop relies on its cast to u32 being PHYS_NONE.
  for (u32 si = (u32)w->bodies[slot].first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
    PhysShape* s = &w->shapes[si];
    if (s->proxy == PHYS_NONE) {
      phys_broadphase_create_proxy(w, si, awake);
      continue;
    }
    aabb tight = phys_shape_tight_bounds(w, s, st);
    // The test adds PHYS_BOX_MARGIN alone, while the stored box also has s->margin. That
    // difference is the slack: with a margin of 0.5, a shape that keeps its size and orientation
    // can shift by up to 0.5 along an axis before its box is replaced.
    if (aabb_contains(s->fat, aabb_grow(tight, PHYS_BOX_MARGIN))) continue;
    s->fat = aabb_grow(tight, PHYS_BOX_MARGIN + s->margin);
    if (!(s->proxy & PHYS_PROXY_STATIC)) {
      phys_tree_move_proxy(&w->trees[0], s->proxy, s->fat);
    } else {
      // In the static tree the leaf is taken out and made anew with an ordinary proxy rather than
      // a quiet one, so the new place is searched for pairs. The id may differ, hence the new
      // s->proxy.
      phys_tree_destroy_proxy(&w->trees[1], s->proxy & ~PHYS_PROXY_STATIC);
      s->proxy = phys_tree_create_proxy(&w->trees[1], s->fat, s->category, si) | PHYS_PROXY_STATIC;
      w->static_tree_pending = 1;
    }
    w->proxies_changed = 1;
  }
}

// Moves the shapes of the listed bodies to the tree named by to_static. Shapes already there keep
// their proxy and box, and shapes without a proxy get one, so repeating the call changes nothing.
void phys_broadphase_update_shapes(PhysicsWorld* w, const u32* bodies, u32 count, u32 to_static) {
  u32 shapes = 0;
  for (u32 k = 0; k < count; ++k) {
    u32 slot = bodies[k];
    for (u32 si = (u32)w->bodies[slot].first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
      ++shapes;
      PhysShape* s = &w->shapes[si];
      bool in_static = s->proxy != PHYS_NONE && (s->proxy & PHYS_PROXY_STATIC);
      if (s->proxy != PHYS_NONE && in_static == (to_static != 0)) continue;
      phys_broadphase_remove_proxy(w, si);
      phys_broadphase_create_proxy(w, si, to_static == 0);
    }
  }
  // The walk over the lists must agree with the stored counts; a mismatch means that a shape list
  // or a shape_count is corrupt.
  u32 counted = 0;
  for (u32 k = 0; k < count; ++k) counted += w->bodies[bodies[k]].shape_count;
  QX_ASSERTF(shapes == counted, "physics: % shapes listed for % counted", shapes, counted);
}

// Prepared subtrees join their trees beside the old root; the tree is then due for a rebuild.
void phys_broadphase_add_pending(PhysicsWorld* w) {
  for (u32 i = 0; i < w->pending_subtree_count; ++i) {
    PhysPendingSubtree* p = &w->pending_subtrees[i];
    u32 n = p->batch.leaf_count;
    if (!n) continue;
    PhysTree* tree = &w->trees[p->is_static ? 1 : 0];
    u32 local[64];
    // Up to 64 leaves use the stack array; a larger batch takes its id list from the step arena.
    u32* proxies = n <= 64 ? local : (u32*)arena_alloc(w->step_arena, sizeof(u32) * n, 16, 0);
    phys_tree_add_batch_at_root(tree, &p->batch, p->batch.categories, p->batch.users, proxies);
    for (u32 k = 0; k < n; ++k) {
      // The user value of a batch leaf is its shape index, which ties the new proxy id back to the
      // shape.
      u32 si = (u32)p->batch.users[k];
      PhysShape* s = &w->shapes[si];
      s->proxy = proxies[k] | (p->is_static ? (u32)PHYS_PROXY_STATIC : 0u);
      // The box is read back from the leaf the proxy now names, so the shape and the tree agree on
      // it exactly.
      s->fat = aabb{tree->nodes[tree->proxies[proxies[k]].node].min, tree->nodes[tree->proxies[proxies[k]].node].max};
    }
    if (p->is_static) w->static_tree_pending = 1;
    w->proxies_changed = 1;
  }
  w->pending_subtree_count = 0;
  // The list lives in the arena being reset: the next command stage must take a new one.
  w->pending_subtrees = nullptr;
  w->pending_subtree_capacity = 0;
  arena_reset(w->add_batch_arena);
}

void phys_broadphase_begin_step(PhysicsWorld* w) { phys_broadphase_add_pending(w); }

void phys_step_plan_counts(PhysicsWorld* w) {
  // Sibling nodes are stored side by side from index 2 on, with the root at 0. A node_count of 8
  // therefore gives 3 pairs: 2 and 3, 4 and 5, 6 and 7.
  w->plan.node_pairs = (w->trees[0].node_count - 2) / 2;
  u32 ha = phys_tree_height(&w->trees[0]), hb = phys_tree_height(&w->trees[1]);
  // The taller tree sets the height, because the lane stacks serve walks through both.
  w->plan.height = ha > hb ? ha : hb;
  phys_step_sizes(w);
}

// Appends the current fat boxes of the body's shapes to the list for sensors. A caller that moves
// a body calls this before and after, so that both the place left and the place reached are
// listed.
void phys_body_record_sensor_moved(PhysicsWorld* w, u32 slot) {
  if (w->sensor_row_count == 0) return;
  for (u32 si = (u32)w->bodies[slot].first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
    PhysShape* s = &w->shapes[si];
    s->moved_stamp = w->step_stamp;
    w->sensor_moved = (aabb*)phys_array_reserve(w, w->sensor_moved, w->sensor_moved_count, &w->sensor_moved_capacity,
                                                w->sensor_moved_count + 1, sizeof(aabb));
    w->sensor_moved[w->sensor_moved_count++] = s->fat;
  }
}


// ---- pair finding ----------------------------------------------------------------------------

static bool phys_node_moved(const PhysTreeNode* n) { return (n->word & PHYS_TREE_MOVED) != 0; }
static bool phys_node_is_leaf(const PhysTreeNode* n) { return (n->word & PHYS_TREE_LEAF) != 0; }
// Boxes that merely touch count as overlapping, since the comparisons include equality.
static bool phys_node_overlap(const PhysTreeNode* a, const PhysTreeNode* b) {
  return a->max.x >= b->min.x && b->max.x >= a->min.x && a->max.y >= b->min.y && b->max.y >= a->min.y &&
         a->max.z >= b->min.z && b->max.z >= a->min.z;
}
// A mark on an inner node stands for a moved leaf below it. When neither side has one, nothing
// under the two can form a new pair and the descent stops.
static bool phys_walk_skip(const PhysTreeNode* x, const PhysTreeNode* y) {
  return !(phys_node_moved(x) || phys_node_moved(y)) || !phys_node_overlap(x, y);
}

static bool phys_shape_is_mesh(const PhysShape* s) { return s->type == ColliderType_Terrain || s->type == ColliderType_TriMesh; }


// The tests are symmetric in the two shapes, so their order does not matter. The joint lookup
// comes last, after the cheaper field tests.
bool phys_pair_passes(const PhysicsWorld* w, u32 ia, u32 ib) {
  const PhysShape* a = &w->shapes[ia];
  const PhysShape* b = &w->shapes[ib];
  if (a->body == b->body) return false;
  if (phys_shape_is_mesh(a) && phys_shape_is_mesh(b)) return false;
  if ((a->flags | b->flags) & PHYS_SHAPE_SENSOR) return false;
  if (w->bodies[a->body].type != PHYSICS_BODY_DYNAMIC && w->bodies[b->body].type != PHYSICS_BODY_DYNAMIC) return false;
  // A shared nonzero group overrides the masks: -2 on both shapes rejects the pair, 3 on both
  // accepts it whatever the masks say. With 3 and 0, or 3 and 4, each category must be in the
  // other's mask.
  bool grouped = a->group != 0 && a->group == b->group;
  if (grouped && a->group < 0) return false;
  if (!grouped && (!(a->category & b->mask) || !(b->category & a->mask))) return false;
  return phys_joint_allows_pair(w, a->body, b->body);
}

static void phys_pair_flush(PhysicsWorld* w, PhysSimLane* ln, Arena* arena) {
  PhysPairWalk* wk = &ln->walk;
  for (u32 i = 0; i < wk->key_count; ++i) {
    u64 key = wk->keys[i];
    // Pairs that already have a contact are dropped here, so the lane's list holds candidates for
    // new contacts alone.
    if (phys_contact_find(w, key) != PHYS_NONE) continue;
    if (!phys_pair_passes(w, (u32)(key >> 32), (u32)key)) continue;
    if (wk->pair_count == wk->pair_capacity) {
      u32 cap = wk->pair_capacity ? wk->pair_capacity * 2 : PHYS_PAIR_LIST_START;
      // The arena has no single free, so growing leaves the old block behind; doubling keeps that
      // waste below the size of the new block.
      u64* p = (u64*)arena_alloc(arena, sizeof(u64) * cap, 64, 0);
      if (wk->pair_count) memcpy(p, wk->pairs, sizeof(u64) * wk->pair_count);
      wk->pairs = p;
      wk->pair_capacity = cap;
    }
    wk->pairs[wk->pair_count++] = key;
  }
  wk->key_count = 0;
}

static void phys_pair_emit(PhysicsWorld* w, PhysSimLane* ln, Arena* arena, u32 a, u32 b) {
  PhysPairWalk* wk = &ln->walk;
  wk->keys[wk->key_count++] = phys_pair_key(a, b);
  // Flushing as soon as the buffer is full guarantees room for the next key, so the store above
  // needs no test of its own.
  if (wk->key_count == PHYS_PAIR_KEY_BUFFER) phys_pair_flush(w, ln, arena);
}

// A leaf against the subtree below the pair `pair` of `nodes`.
static void phys_proxy_walk(PhysicsWorld* w, PhysSimLane* ln, Arena* arena, const PhysTreeNode* leaf,
                            const PhysTreeNode* nodes, u32 pair) {
  PhysPairWalk* wk = &ln->walk;
  u32 top = 0;
  wk->proxy_stack[top++] = pair;
  while (top) {
    u32 p = wk->proxy_stack[--top];
    // The children of an inner node lie next to each other and its word holds the index of the
    // first, so one stack entry stands for two nodes.
    for (u32 k = 0; k < 2; ++k) {
      const PhysTreeNode* n = &nodes[p + k];
      if (phys_walk_skip(leaf, n)) continue;
      if (phys_node_is_leaf(n)) {
        phys_pair_emit(w, ln, arena, leaf->height, n->height);
        continue;
      }
      // A step takes one entry and adds at most two, a net growth of one per level. This is why h
      // + 3 entries are enough.
      QX_ASSERTF(top < wk->proxy_stack_size, "physics broadphase: proxy walk past the tree's height");
      wk->proxy_stack[top++] = n->word & PHYS_TREE_INDEX_MASK;
    }
  }
}

// Finds leaf pairs between the subtrees of x and y, whose children lie in na and nb. The two nodes
// may be copies outside those arrays, as the seeds are. Once one side is a leaf, the rest of the
// descent goes to phys_proxy_walk over the other side's array.
static void phys_pair_walk(PhysicsWorld* w, PhysSimLane* ln, Arena* arena, const PhysTreeNode* na, const PhysTreeNode* nb,
                           const PhysTreeNode* x, const PhysTreeNode* y) {
  if (phys_walk_skip(x, y)) return;
  bool lx = phys_node_is_leaf(x), ly = phys_node_is_leaf(y);
  if (lx && ly) {
    phys_pair_emit(w, ln, arena, x->height, y->height);
    return;
  }
  if (lx) {
    phys_proxy_walk(w, ln, arena, x, nb, y->word & PHYS_TREE_INDEX_MASK);
    return;
  }
  if (ly) {
    phys_proxy_walk(w, ln, arena, y, na, x->word & PHYS_TREE_INDEX_MASK);
    return;
  }
  PhysPairWalk* wk = &ln->walk;
  u32 top = 0;
  wk->pair_stack[top++] = x->word & PHYS_TREE_INDEX_MASK;
  wk->pair_stack[top++] = y->word & PHYS_TREE_INDEX_MASK;
  while (top) {
    // The indices are popped in the reverse order of the pushes; swapping them would look up nodes
    // in the wrong tree.
    u32 pb = wk->pair_stack[--top];
    u32 pa = wk->pair_stack[--top];
    for (u32 i = 0; i < 2; ++i) {
      for (u32 k = 0; k < 2; ++k) {
        const PhysTreeNode* cx = &na[pa + i];
        const PhysTreeNode* cy = &nb[pb + k];
        if (phys_walk_skip(cx, cy)) continue;
        bool clx = phys_node_is_leaf(cx), cly = phys_node_is_leaf(cy);
        if (clx && cly) {
          phys_pair_emit(w, ln, arena, cx->height, cy->height);
        } else if (clx) {
          phys_proxy_walk(w, ln, arena, cx, nb, cy->word & PHYS_TREE_INDEX_MASK);
        } else if (cly) {
          phys_proxy_walk(w, ln, arena, cy, na, cx->word & PHYS_TREE_INDEX_MASK);
        } else {
          QX_ASSERTF(top + 2 <= wk->pair_stack_size, "physics broadphase: pair walk past the trees' heights");
          wk->pair_stack[top++] = cx->word & PHYS_TREE_INDEX_MASK;
          wk->pair_stack[top++] = cy->word & PHYS_TREE_INDEX_MASK;
        }
      }
    }
  }
}

u32 phys_s2_chunk_count(const PhysicsWorld* w) {
  // The division rounds up, so one node pair more than fills a chunk still gets a chunk of its
  // own.
  return w->plan.seed_count + (w->plan.node_pairs + PHYS_NODE_PAIRS_PER_CHUNK - 1) / PHYS_NODE_PAIRS_PER_CHUNK;
}

void phys_s2_lane_begin(PhysicsWorld* w, u32 lane, u64 seq) {
  PhysSimLane* ln = &w->sim->lanes[lane];
  Arena* arena = w->step_lanes[lane].arena;
  // The sequence number marks this lane's list as belonging to the current round; phys_s2_merge
  // ignores lanes with another number.
  ln->pair_epoch = seq;
  PhysPairWalk* wk = &ln->walk;
  wk->pairs = nullptr;
  wk->pair_count = wk->pair_capacity = 0;
  wk->key_count = 0;
  u32 h = w->plan.height;
  // A step pops one index pair and pushes at most four, a net growth of three per level, and a
  // pair takes two entries. A height of 10 gives 2 * 34 = 68.
  wk->pair_stack_size = 2 * (3 * h + 4);
  wk->proxy_stack_size = h + 3;
  wk->pair_stack = (u32*)arena_alloc(arena, sizeof(u32) * wk->pair_stack_size, 16, 0);
  wk->proxy_stack = (u32*)arena_alloc(arena, sizeof(u32) * wk->proxy_stack_size, 16, 0);
}

// Chunks below seed_count walk one seed, dynamic tree against static tree. The others test
// siblings within the dynamic tree: two leaves have one lowest common ancestor, so they meet under
// exactly one sibling pair. With 5 seeds, chunk 7 starts at node pair 2 *
// PHYS_NODE_PAIRS_PER_CHUNK.
void phys_s2_run_chunk(PhysicsWorld* w, u32 lane, u32 chunk) {
  PhysSimLane* ln = &w->sim->lanes[lane];
  Arena* arena = w->step_lanes[lane].arena;
  const PhysTreeNode* dyn = w->trees[0].nodes;
  if (chunk < w->plan.seed_count) {
    const PhysSeed* seed = &w->plan.seeds[chunk];
    phys_pair_walk(w, ln, arena, dyn, w->trees[1].nodes, &seed->a, &seed->b);
    return;
  }
  u32 first = (chunk - w->plan.seed_count) * PHYS_NODE_PAIRS_PER_CHUNK;
  u32 end = first + PHYS_NODE_PAIRS_PER_CHUNK;
  if (end > w->plan.node_pairs) end = w->plan.node_pairs;
  for (u32 j = first; j < end; ++j) {
    const PhysTreeNode* x = &dyn[2 * j + 2];
    const PhysTreeNode* y = &dyn[2 * j + 3];
    if (!(phys_node_moved(x) || phys_node_moved(y))) continue;
    phys_pair_walk(w, ln, arena, dyn, dyn, x, y);
  }
}

// Keys still in the buffer have not reached the lane's pair list; without this last flush the
// merge would miss them.
void phys_s2_lane_end(PhysicsWorld* w, u32 lane) { phys_pair_flush(w, &w->sim->lanes[lane], w->step_lanes[lane].arena); }

void phys_broadphase_refit_changed(PhysicsWorld* w) {
  TempScope scope;
  temp_scope_begin(&scope, w->step_arena);
  Allocator a;
  arena_allocator(&a, w->step_arena);
  phys_tree_refit_moved(&w->trees[0], &a);
  temp_scope_end(&scope);
}

// Descends through marked nodes only, so it relies on a marked leaf having marked ancestors up to
// the root. The cost follows the number of marked nodes and not the size of the tree.
void phys_tree_clear_moved(PhysTree* tree, Allocator* scratch) {
  PhysTreeNode* nodes = tree->nodes;
  if (!(nodes[0].word & PHYS_TREE_MOVED) || nodes[0].word == PHYS_TREE_EMPTY_WORD) return;
  tree->snapshot_stamp = 0;
  u32 cap = phys_tree_height(tree) + 3;
  u32* stack = (u32*)scratch->alloc(scratch->ctx, sizeof(u32) * cap, 16, 0);
  u32 top = 0;
  nodes[0].word &= ~PHYS_TREE_MOVED;
  if (!phys_node_is_leaf(&nodes[0])) stack[top++] = nodes[0].word & PHYS_TREE_INDEX_MASK;
  while (top) {
    u32 p = stack[--top];
    for (u32 k = 0; k < 2; ++k) {
      PhysTreeNode* n = &nodes[p + k];
      if (!(n->word & PHYS_TREE_MOVED)) continue;
      n->word &= ~PHYS_TREE_MOVED;
      if (phys_node_is_leaf(n)) continue;
      QX_ASSERTF(top < cap, "phys_tree_clear_moved: stack past the tree's height");
      stack[top++] = n->word & PHYS_TREE_INDEX_MASK;
    }
  }
}

// Must run after the lanes have ended, since it reads their lists without any locking.
void phys_s2_merge(PhysicsWorld* w, u32 lanes, u64 seq) {
  PhysSim* s = phys_sim(w);
  u32 total = 0;
  for (u32 l = 0; l < lanes; ++l)
    if (s->lanes[l].pair_epoch == seq) total += s->lanes[l].walk.pair_count;
  Arena* arena = w->step_arena;
  TempScope scope;
  temp_scope_begin(&scope, arena);
  if (total) {
    u64* keys = (u64*)arena_alloc(arena, sizeof(u64) * total, 64, 0);
    u64* scratch = (u64*)arena_alloc(arena, sizeof(u64) * total, 64, 0);
    u32 n = 0;
    for (u32 l = 0; l < lanes; ++l) {
      const PhysSimLane* ln = &s->lanes[l];
      if (ln->pair_epoch != seq || !ln->walk.pair_count) continue;
      memcpy(keys + n, ln->walk.pairs, sizeof(u64) * ln->walk.pair_count);
      n += ln->walk.pair_count;
    }
    // Sorting makes the order of contact creation independent of which lane found which pair, and
    // it brings equal keys together. The result may lie in either buffer, so it is read through
    // r.keys.
    RadixSortResult r = radix_sort_auto_u64(keys, nullptr, scratch, nullptr, total, nullptr);
    u64* sorted = (u64*)r.keys;
    u32 unique = 0;
    // Duplicates are removed in place: 3, 3, 5 becomes 3, 5 with unique = 2. The write position
    // never passes the read position.
    for (u32 i = 0; i < total; ++i)
      if (unique == 0 || sorted[unique - 1] != sorted[i]) sorted[unique++] = sorted[i];
    phys_contacts_create(w, sorted, unique);
  }
  Allocator alloc;
  arena_allocator(&alloc, arena);
  phys_tree_clear_moved(&w->trees[1], &alloc);
  temp_scope_end(&scope);
  for (u32 t = 0; t < 2; ++t)
    if (w->plan.rebuild & (1u << t)) phys_tree_rebuild_reserve(&w->trees[t]);
  s->s2_merged = 1;
  phys_step_sizes(w);
}

void phys_step_sizes(PhysicsWorld* w) {
  PhysSim* s = phys_sim(w);
  u32 items = s->awake_count;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) items += w->solver.colors[c].contact_lanes + w->solver.colors[c].mesh_count;
  s->narrow_items = items;
  s->split_island = w->split_candidate;
  // One bit per contact, rounded up to whole words: a capacity of 64 gives 1 word and 65 gives 2.
  s->bitset_words = (s->contact_capacity + 63) / 64;
}

QX_PHYS_NS_END
