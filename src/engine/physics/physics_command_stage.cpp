/*
 * Turns work queued per lane into one ordered stream, applies it to the world, and decides what
 * the broadphase has to do in the step. Queued items get 64-bit keys and go through a stable radix
 * sort, so order follows the key first, then lane and push order for equal keys. phys_s1_apply
 * drives the command side: optional hook, commands, refit of changed proxies, clearing of the
 * lanes, then the plan. phys_create_prepared reads the lanes' prepared bodies, so it has to run
 * before that clearing. Temporary arrays come from the step arena.
 */
#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_world.h"
#include "lib/algo/algo_radix.h"
#include "os/core/os_log.h"

#include <string.h>

QX_PHYS_NS_BEGIN

// Stable ascending sort of 64-bit keys carrying u32 values; returns the arrays holding the result.
static RadixSortResult phys_sort_keys(u64* keys, u32* values, u32 count, Arena* arena) {
  // The sort needs a second buffer of equal size, and the result may end in either one, so callers
  // must read through the returned struct. A count of zero still allocates one element.
  u64* sk = (u64*)arena_alloc(arena, sizeof(u64) * (count ? count : 1), 16, 0);
  u32* sv = values ? (u32*)arena_alloc(arena, sizeof(u32) * (count ? count : 1), 16, 0) : nullptr;
  return radix_sort_auto_u64(keys, values, sk, sv, count, nullptr);
}

// ---- creation batch --------------------------------------------------------------------------

void phys_create_prepared(PhysicsWorld* w, Allocator* scratch) {
  (void)scratch;
  u32 total = 0;
  for (u32 l = 0; l < w->lane_count; ++l) total += w->lane_commands[l].prepared_count;
  if (total == 0) return;
  Arena* arena = w->step_arena;
  u64* keys = (u64*)arena_alloc(arena, sizeof(u64) * total, 16, 0);
  u32* refs = (u32*)arena_alloc(arena, sizeof(u32) * total, 16, 0);
  u32 n = 0;
  for (u32 l = 0; l < w->lane_count; ++l) {
    for (u32 i = 0; i < w->lane_commands[l].prepared_count; ++i) {
      keys[n] = w->lane_commands[l].prepared[i].key;
      // Lane 2, body 5 packs to 0x02000005 and is split again by the shift and mask in the loop
      // below.
      refs[n] = (l << 24) | i;  // lanes below 128, prepared bodies below 2^24 per lane
      ++n;
    }
  }
  RadixSortResult sorted = phys_sort_keys(keys, refs, total, arena);
  const u32* order = sorted.values;
  // Reserved once for the whole batch; the loop then appends exactly one entry per prepared body
  // without checking capacity.
  w->created = (PhysicsCreatedBody*)phys_array_reserve(w, w->created, 0, &w->created_capacity, total, sizeof(PhysicsCreatedBody));
  w->created_count = 0;
  u32 shape_total = 0;
  for (u32 k = 0; k < total; ++k) {
    u32 lane = order[k] >> 24, index = order[k] & 0xffffffu;
    PhysLaneCommands* lc = &w->lane_commands[lane];
    const PhysPreparedBody* p = &lc->prepared[index];
    PhysicsBodyDesc d = p->desc;
    // A prepared body stores its shapes as an offset into the lane's shape array, so the pointer
    // in the copied desc is filled in only here.
    d.shapes = p->shape_count ? lc->prepared_shapes + p->first_shape : nullptr;
    d.shape_count = p->shape_count;
    PhysicsHandle h = phys_body_add(w, &d, 1);
    PhysicsCreatedBody* c = &w->created[w->created_count++];
    c->handle = h;
    c->user = p->user;
    c->key = p->key;
    c->user_data = p->user_data;
    shape_total += p->shape_count;
  }
  phys_add_created_proxies(w, w->created, w->created_count, shape_total);
}

// Builds up to two trees over the new shapes and leaves them in pending_subtrees. Pass 0 takes
// bodies that are neither static nor starting asleep; pass 1 takes the rest, so sleeping bodies
// share the is_static batch with static ones. shape_total must cover the shapes of all listed
// bodies, as it sizes the arrays in both passes.
void phys_add_created_proxies(PhysicsWorld* w, const PhysicsCreatedBody* created, u32 count, u32 shape_total) {
  if (shape_total == 0) return;
  Allocator alloc;
  arena_allocator(&alloc, w->add_batch_arena);
  for (u32 pass = 0; pass < 2; ++pass) {
    aabb* boxes = (aabb*)arena_alloc(w->add_batch_arena, sizeof(aabb) * shape_total, 16, 0);
    u64* cats = (u64*)arena_alloc(w->add_batch_arena, sizeof(u64) * shape_total, 16, 0);
    u64* users = (u64*)arena_alloc(w->add_batch_arena, sizeof(u64) * shape_total, 16, 0);
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
      u32 slot = physics_handle_index(created[i].handle);
      const PhysBodySlot* sl = &w->slots[slot];
      // The creation record is found through the slot's row, so this must run before phys_s1_apply
      // sets creation_count back to zero.
      const PhysCreationRecord* rec = &w->creations[sl->row];
      bool awake = w->bodies[slot].type != PHYSICS_BODY_STATIC && !rec->start_asleep;
      if (awake != (pass == 0)) continue;
      for (u32 si = (u32)w->bodies[slot].first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
        PhysShape* s = &w->shapes[si];
        QX_ASSERTF(n < shape_total, "physics: % shapes listed for % counted", n + 1, shape_total);
        // The box is stored larger than the tight bounds, so small movements can stay inside it.
        boxes[n] = aabb_grow(phys_shape_tight_bounds(w, s, &rec->state), PHYS_BOX_MARGIN + s->margin);
        cats[n] = s->category;
        users[n] = si;
        ++n;
      }
    }
    // A pass without shapes must not leave an empty pending subtree behind.
    if (n == 0) continue;
    w->pending_subtrees = (PhysPendingSubtree*)phys_arena_array_grow(
        w->add_batch_arena, w->pending_subtrees, w->pending_subtree_count, &w->pending_subtree_capacity,
        w->pending_subtree_count + 1, sizeof(PhysPendingSubtree), PHYS_PENDING_SUBTREES_START);
    PhysPendingSubtree* p = &w->pending_subtrees[w->pending_subtree_count++];
    phys_tree_build_from_boxes(&p->batch, boxes, cats, users, n, &alloc);
    p->is_static = pass;
  }
}

// ---- kinematic moves -------------------------------------------------------------------------

static u64 phys_kin_key(u32 index, i32 generation) { return ((u64)index << 32) | (u32)generation; }

// Writes the ascending, duplicate-free keys of bodies moved by a velocity command with sub 1 or
// listed as held, and returns their number. out needs room for count plus the held entries of all
// lanes, because duplicates are removed only after everything is written.
u32 phys_collect_moved_kinematic(PhysicsWorld* w, const PhysCommand* commands, u32 count, u64* out, Allocator* scratch) {
  (void)scratch;
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    if (commands[i].kind == PHYS_CMD_VELOCITY && commands[i].sub == 1) out[n++] = phys_kin_key(commands[i].index, commands[i].generation);
  }
  for (u32 l = 0; l < w->lane_count; ++l) {
    const PhysLaneCommands* lc = &w->lane_commands[l];
    for (u32 i = 0; i < lc->held_count; ++i) out[n++] = phys_kin_key(physics_handle_index(lc->held[i]), physics_handle_generation(lc->held[i]));
  }
  if (n > 1) {
    RadixSortResult r = phys_sort_keys(out, nullptr, n, w->step_arena);
    // The sorted keys may have ended in the scratch buffer, while the caller reads out.
    if (r.keys != out) memcpy(out, r.keys, sizeof(u64) * n);
  }
  u32 unique = 0;
  for (u32 i = 0; i < n; ++i) {
    // Equal keys are adjacent after the sort, so comparing with the last kept one is enough: 3, 3,
    // 7 becomes 3, 7 and returns 2.
    if (unique == 0 || out[unique - 1] != out[i]) out[unique++] = out[i];
  }
  return unique;
}

// ---- commands --------------------------------------------------------------------------------

static u64 phys_command_key(const PhysCommand* c) {
  u32 hi = c->index;
  if (c->kind >= PHYS_CMD_ADD_JOINT && c->kind <= PHYS_CMD_JOINT_SETTINGS) hi |= 1u << 31;
  // Vehicles come after the bodies, so that a chassis created in the same step is live.
  if (c->kind == PHYS_CMD_ADD_VEHICLE || c->kind == PHYS_CMD_DESTROY_VEHICLE) hi |= 3u << 30;
  return ((u64)hi << 32) | ((u64)(c->kind & 0xff) << 24);
}

void phys_apply_commands(PhysicsWorld* w, const PhysicsStepDesc* desc) {
  (void)desc;
  u32 queued = 0, held = 0;
  for (u32 l = 0; l < w->lane_count; ++l) {
    queued += w->lane_commands[l].count;
    held += w->lane_commands[l].held_count;
  }
  // Last step's moved bodies count as work too: with empty lanes they still need their stop
  // commands.
  if (queued == 0 && held == 0 && w->moved_kinematic_count == 0) return;
  Arena* arena = w->step_arena;
  // Gather the queued commands in lane order, then push order.
  PhysCommand* all = (PhysCommand*)arena_alloc(arena, sizeof(PhysCommand) * ((u64)queued + w->moved_kinematic_count + 1), 16, 0);
  // The front of the array is left free for stop commands, at most one per body moved in the
  // previous step.
  PhysCommand* lane_part = all + w->moved_kinematic_count;
  u32 q = 0;
  for (u32 l = 0; l < w->lane_count; ++l) {
    memcpy(lane_part + q, w->lane_commands[l].commands, sizeof(PhysCommand) * w->lane_commands[l].count);
    q += w->lane_commands[l].count;
  }
  u64* moved = (u64*)arena_alloc(arena, sizeof(u64) * ((u64)queued + held + 1), 16, 0);
  u32 moved_count = phys_collect_moved_kinematic(w, lane_part, queued, moved, nullptr);
  // A body moved in the previous step and not in this one gets a stop ahead of the queued commands.
  u32 synth = 0;
  u32 j = 0;
  // Both key lists are ascending, so one forward walk finds the missing bodies. With 3, 7, 9 moved
  // before and only 7 now, 3 and 9 get a zero velocity command.
  for (u32 i = 0; i < w->moved_kinematic_count; ++i) {
    u64 k = w->moved_kinematic[i];
    while (j < moved_count && moved[j] < k) ++j;
    if (j < moved_count && moved[j] == k) continue;
    PhysCommand* c = &all[synth++];
    memset(c, 0, sizeof(*c));
    c->index = (u32)(k >> 32);
    c->generation = (i32)(u32)k;
    c->kind = PHYS_CMD_VELOCITY;
  }
  // Closes the gap left by unused stop places; the ranges can overlap, hence memmove. Stops stay
  // in front, so after the stable sort a queued velocity command for the same body is applied
  // later and wins.
  if (synth < w->moved_kinematic_count) memmove(all + synth, lane_part, sizeof(PhysCommand) * queued);
  u32 total = synth + queued;
  w->moved_kinematic = (u64*)phys_array_reserve(w, w->moved_kinematic, 0, &w->moved_kinematic_capacity, moved_count,
                                                sizeof(u64));
  // Replaces the previous list only after the walk above has read it. The list stays sorted, which
  // the next step's walk relies on.
  if (moved_count) memcpy(w->moved_kinematic, moved, sizeof(u64) * moved_count);
  w->moved_kinematic_count = moved_count;
  w->commands_applied += total;

  u64* keys = (u64*)arena_alloc(arena, sizeof(u64) * (total ? total : 1), 16, 0);
  u32* order = (u32*)arena_alloc(arena, sizeof(u32) * (total ? total : 1), 16, 0);
  for (u32 i = 0; i < total; ++i) {
    keys[i] = phys_command_key(&all[i]);
    order[i] = i;
  }
  RadixSortResult r = phys_sort_keys(keys, order, total, arena);
  for (u32 i = 0; i < total;) {
    const PhysCommand* c = &all[r.values[i]];
    const PhysCommand* next = i + 1 < total ? &all[r.values[i + 1]] : nullptr;
    // The return value is the number of sorted entries to advance by, so it must be at least 1 or
    // the loop would not end. next is null at the last entry.
    i += phys_apply_command(w, c, next);
  }
}

// Tests the same four fields as the clearing loop in phys_s1_apply; a new kind of lane work has to
// be added to both.
static bool phys_lanes_hold_work(const PhysicsWorld* w) {
  for (u32 l = 0; l < w->lane_count; ++l) {
    const PhysLaneCommands* lc = &w->lane_commands[l];
    if (lc->count || lc->prepared_count || lc->held_count || lc->marked) return true;
  }
  return false;
}

void phys_s1_apply(PhysicsWorld* w, const PhysicsStepDesc* desc, u32 anything_pending) {
  if (phys_vehicle_wake_grounds(w)) anything_pending = 1;
  // With command_hook_if_pending set, the hook runs only when pending_flag is set; otherwise it
  // runs every step.
  bool hook = desc && desc->command_hook && (!desc->command_hook_if_pending || w->pending_flag);
  if (!anything_pending && hook) {
    // A hook that runs every step may queue work of its own; that work is applied in this step.
    desc->command_hook(w, desc->user);
    // Cleared so that the branch below does not call the hook a second time in this step.
    hook = false;
    anything_pending = phys_lanes_hold_work(w);
  }
  if (anything_pending) {
    if (hook) desc->command_hook(w, desc->user);
    w->created_count_last = w->created_count;
    w->created_count = 0;
    phys_broadphase_begin_step(w);
    phys_apply_commands(w, desc);
    // The refit has to come before the plan at the end, which reads the grown flags and boxes of
    // the tree nodes.
    if (w->proxies_changed) {
      phys_broadphase_refit_changed(w);
      w->proxies_changed = 0;
    }
    for (u32 l = 0; l < w->lane_count; ++l) {
      PhysLaneCommands* lc = &w->lane_commands[l];
      if (!lc->count && !lc->prepared_count && !lc->held_count && !lc->marked) continue;
      // The command buffer is kept and only its count is reset. The prepared and held arrays drop
      // pointer and capacity as well, since the arena reset ends their storage and a stale
      // capacity would let later pushes write into it.
      lc->count = 0;
      lc->marked = 0;
      lc->prepared = nullptr;
      lc->prepared_count = lc->prepared_capacity = 0;
      lc->prepared_shapes = nullptr;
      lc->prepared_shape_count = lc->prepared_shape_capacity = 0;
      lc->held = nullptr;
      lc->held_count = lc->held_capacity = 0;
      arena_reset(lc->prepared_arena);
    }
    w->creation_count = 0;
  } else {
    w->created_count_last = 0;
  }
  phys_plan_broadphase(w);
}

// ---- broadphase plan -------------------------------------------------------------------------

static bool phys_node_grown(const PhysTreeNode* n) { return (n->word & PHYS_TREE_MOVED) != 0 && n->word != PHYS_TREE_EMPTY_WORD; }
static bool phys_node_leaf(const PhysTreeNode* n) { return (n->word & PHYS_TREE_LEAF) != 0; }
static bool phys_nodes_overlap(const PhysTreeNode* a, const PhysTreeNode* b) {
  return aabb_overlaps(aabb{a->min, a->max}, aabb{b->min, b->max});
}

// Walks both trees breadth first from the root pair and writes node pairs from which the search
// for overlaps can be split up. Pairs that do not overlap, or where neither node is grown, are
// dropped with everything below them. seeds must hold PHYS_MAX_CROSS_SEEDS entries; scratch
// supplies the ring.
u32 phys_cross_seeds(const PhysTree* ta, const PhysTree* tb, PhysSeed* seeds, Allocator* scratch) {
  const PhysTreeNode* ra = &ta->nodes[0];
  const PhysTreeNode* rb = &tb->nodes[0];
  if (ra->word == PHYS_TREE_EMPTY_WORD || rb->word == PHYS_TREE_EMPTY_WORD) return 0;
  if (!(phys_node_grown(ra) || phys_node_grown(rb)) || !phys_nodes_overlap(ra, rb)) return 0;
  u64* ring = (u64*)scratch->alloc(scratch->ctx, sizeof(u64) * PHYS_CROSS_SEED_RING, 16, 0);
  u32 head = 0, queued = 0, count = 0;
  ring[0] = 0;  // (A node << 32) | B node
  queued = 1;
  // One round removes a pair and adds at most four, a net gain of three. With 5 seeds and 10
  // queued, at most 18 exist afterwards, so seeds and queue together stay below the limit and the
  // drain below fits.
  while (queued && count + queued + 3 < PHYS_MAX_CROSS_SEEDS) {
    u64 e = ring[head];
    head = (head + 1) % PHYS_CROSS_SEED_RING;
    --queued;
    u32 a = (u32)(e >> 32), b = (u32)e;
    const PhysTreeNode* na = &ta->nodes[a];
    const PhysTreeNode* nb = &tb->nodes[b];
    bool la = phys_node_leaf(na), lb = phys_node_leaf(nb);
    if (la && lb) {
      seeds[count].a = *na;
      seeds[count].b = *nb;
      ++count;
      continue;
    }
    // A leaf against a subtree splits the subtree alone: a single static shape (a mesh board, a
    // terrain) against every awake body would otherwise be one seed, walked by one lane.
    u32 ca = la ? a : na->word & PHYS_TREE_INDEX_MASK, cb = lb ? b : nb->word & PHYS_TREE_INDEX_MASK;
    for (u32 i = 0; i < (la ? 1u : 2u); ++i) {
      for (u32 k = 0; k < (lb ? 1u : 2u); ++k) {
        const PhysTreeNode* x = &ta->nodes[ca + i];
        const PhysTreeNode* y = &tb->nodes[cb + k];
        if (!phys_nodes_overlap(x, y) || !(phys_node_grown(x) || phys_node_grown(y))) continue;
        ring[(head + queued) % PHYS_CROSS_SEED_RING] = ((u64)(ca + i) << 32) | (cb + k);
        ++queued;
      }
    }
  }
  // Stopped by the limit: every still queued pair becomes a seed, in queue order.
  while (queued) {
    // These pairs may still be inner nodes, so a seed is not necessarily a pair of leaves.
    u64 e = ring[head];
    head = (head + 1) % PHYS_CROSS_SEED_RING;
    --queued;
    QX_ASSERTF(count < PHYS_MAX_CROSS_SEEDS, "physics broadphase: % cross seeds", count + queued + 1);
    seeds[count].a = ta->nodes[(u32)(e >> 32)];
    seeds[count].b = tb->nodes[(u32)e];
    ++count;
  }
  return count;
}

void phys_plan_broadphase(PhysicsWorld* w) {
  PhysBroadphasePlan* p = &w->plan;
  PhysTree* awake = &w->trees[0];
  PhysTree* stat = &w->trees[1];
  p->rebuild = 0;
  // Bit 1 asks for a rebuild of the awake tree, bit 2 for the static one. Any rebuild also turns
  // on the pair search, as does a grown static root on its own.
  if (phys_node_grown(&awake->nodes[0]) || !awake->ordered || awake->needs_rebuild) p->rebuild |= 1;
  if (w->static_tree_pending) p->rebuild |= 2;
  p->find_pairs = p->rebuild != 0 || phys_node_grown(&stat->nodes[0]);
  p->seed_count = 0;
  if (p->find_pairs) {
    Allocator a;
    arena_allocator(&a, w->step_arena);
    u32 n = phys_cross_seeds(awake, stat, p->seeds, &a);
    QX_ASSERTF(n <= PHYS_MAX_CROSS_SEEDS, "physics broadphase: % cross seeds", n);
    p->seed_count = n;
  }
  phys_step_plan_counts(w);
  // Groups of four slots, rounded up: 9 slots give 3 chunks. The range covers slots, not live
  // vehicles, but is zero when no vehicle exists.
  p->wheel_chunks = w->vehicle_count ? (w->vehicle_slot_count + 3) / 4 : 0;
}

QX_PHYS_NS_END
