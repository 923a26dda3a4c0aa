// World inspection and the pair filter (see physics_inspect.h).
#include "engine/physics/physics_inspect.h"

#include "engine/physics/physics_sim.h"
#include "engine/physics_collision/physics_tree.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

QX_PHYS_NS_BEGIN

// ---- bodies and shapes -----------------------------------------------------------------------

// A body slot that holds an added body (not free, not pending).
static bool phys_inspect_slot_added(const PhysicsWorld* w, u32 slot) {
  return slot < w->slot_count && w->slots[slot].set >= 0;
}

// The generation must match as well, so a handle kept from an earlier use of the slot is turned
// down.
static bool phys_inspect_body(const PhysicsWorld* w, u32 slot, i32 generation) {
  return phys_inspect_slot_added(w, slot) && w->slots[slot].generation == generation;
}

// Covers a null world too, so the functions that start with this check need no null test of their
// own.
static bool phys_inspect_handle(const PhysicsWorld* w, PhysicsHandle h) {
  return w && phys_inspect_body(w, physics_handle_index(h), physics_handle_generation(h));
}

// Only for a slot that passed phys_inspect_slot_added: a negative set would index before the sets
// array.
static const PhysBodyStateRow* phys_inspect_state(const PhysicsWorld* w, u32 slot) {
  const PhysBodySlot* s = &w->slots[slot];
  return &w->sets[s->set].states[s->row];
}

// Sets 0 and 1 keep their number and all higher ones fold into 2, so set 5 reports 2. The set must
// not be negative.
static u32 phys_inspect_set_kind(i32 set) { return set <= 1 ? (u32)set : 2u; }

// The shape index of a body's shape with the given key, or all ones.
static u32 phys_inspect_shape(const PhysicsWorld* w, u32 slot, i32 key) {
  for (u32 si = (u32)w->bodies[slot].first_shape; si != PHYS_NONE; si = w->shapes[si].next) {
    if ((i32)w->shapes[si].key == key) return si;
  }
  return PHYS_NONE;
}

// Turns an outside reference into a shape index. A null world, a stale generation and an unknown
// key all end as PHYS_NONE, which callers need to test before indexing shapes.
static u32 phys_inspect_ref_shape(const PhysicsWorld* w, PhysicsShapeRef r) {
  if (!w || !phys_inspect_body(w, r.body_index, r.body_generation)) return PHYS_NONE;
  return phys_inspect_shape(w, r.body_index, r.shape_key);
}

static PhysicsShapeRef phys_inspect_shape_ref(const PhysicsWorld* w, u32 si) {
  const PhysShape* s = &w->shapes[si];
  return PhysicsShapeRef{s->body, w->slots[s->body].generation, (i32)s->key};
}

// Needs a shape whose body is added, because the world pose is built from the body's state row.
static void phys_inspect_describe_shape(const PhysicsWorld* w, u32 si, PhysicsShapeInfo* out) {
  const PhysShape* s = &w->shapes[si];
  memset(out, 0, sizeof(*out));
  out->ref = phys_inspect_shape_ref(w, si);
  out->set_kind = phys_inspect_set_kind(w->slots[s->body].set);
  phys_shape_copy(&out->collider, w, s);
  // geom.index is read as a mesh key for triangle meshes only; other types report PHYS_NONE.
  out->mesh_key = s->type == ColliderType_TriMesh ? s->geom.index : PHYS_NONE;
  out->friction = s->friction;
  out->restitution = s->restitution;
  out->density = s->density;
  out->category = s->category;
  out->mask = s->mask;
  out->group = s->group;
  out->flags = s->flags;
  const PhysBodyStateRow* st = phys_inspect_state(w, s->body);
  // Composes the shape's local pose onto the body's: for a body at (10, 0, 0) turned 90° about z,
  // a local offset of (1, 0, 0) lands at (10, 1, 0). The body rotation is normalized first, while
  // phys_world_body_at reports it as stored.
  quat br = quat_normalize(st->rotation);
  out->rotation = quat_mul(br, s->rotation);
  out->position = v3_add(st->position, quat_rotate(br, s->position));
  out->fat_bounds = s->fat;
}

// Upper bound for walking slots with phys_world_body_at; slots without an added body are counted
// too, and that call returns 0 for them.
u32 phys_world_body_slot_count(PhysicsWorld* w) { return w ? w->slot_count : 0; }

// Leaves out untouched when it returns 0.
u32 phys_world_body_at(PhysicsWorld* w, u32 slot, PhysicsBodyInfo* out) {
  if (!w || !phys_inspect_slot_added(w, slot)) return 0;
  const PhysBodySlot* s = &w->slots[slot];
  const PhysBody* b = &w->bodies[slot];
  const PhysBodyStateRow* st = phys_inspect_state(w, slot);
  memset(out, 0, sizeof(*out));
  out->handle = physics_handle_make(slot, s->generation);
  out->type = b->type;
  out->set_kind = phys_inspect_set_kind(s->set);
  // The set's own number survives here for sleeping bodies, since set_kind folds all of those sets
  // into 2.
  out->sleeping_set = s->set >= (i32)PHYS_SET_FIRST_SLEEPING ? s->set : -1;
  out->island = b->island;
  out->shape_count = b->shape_count;
  out->contact_count = b->contact_count;
  out->mass = b->mass;
  out->position = st->position;
  out->rotation = st->rotation;
  out->user_data = b->user_data;
  return 1;
}

u32 phys_body_get_shape(PhysicsWorld* w, PhysicsHandle handle, i32 key, PhysicsShapeInfo* out) {
  if (!phys_inspect_handle(w, handle)) return 0;
  u32 si = phys_inspect_shape(w, physics_handle_index(handle), key);
  if (si == PHYS_NONE) return 0;
  phys_inspect_describe_shape(w, si, out);
  return 1;
}

// ---- the pair filter -----------------------------------------------------------------------------

u32 phys_shapes_can_collide(PhysicsWorld* w, PhysicsShapeRef a, PhysicsShapeRef b) {
  // A result of 0 covers both a refused pair and a reference that no longer resolves.
  u32 sa = phys_inspect_ref_shape(w, a), sb = phys_inspect_ref_shape(w, b);
  if (sa == PHYS_NONE || sb == PHYS_NONE) return 0;
  return phys_pair_passes(w, sa, sb) ? 1 : 0;
}

// Tries each shape of a against each shape of b and stops at the first pair that passes; a body
// without shapes therefore gives 0.
u32 phys_bodies_can_collide(PhysicsWorld* w, PhysicsHandle a, PhysicsHandle b) {
  if (!phys_inspect_handle(w, a) || !phys_inspect_handle(w, b)) return 0;
  for (u32 sa = (u32)w->bodies[physics_handle_index(a)].first_shape; sa != PHYS_NONE; sa = w->shapes[sa].next) {
    for (u32 sb = (u32)w->bodies[physics_handle_index(b)].first_shape; sb != PHYS_NONE; sb = w->shapes[sb].next) {
      if (phys_pair_passes(w, sa, sb)) return 1;
    }
  }
  return 0;
}

// ---- trees -----------------------------------------------------------------------------------------

struct PhysCollectContext {
  PhysicsWorld* world;
  PhysicsShapeVisitFn* callback;
  void* user;
  // Returning false ends the query of one tree only; this flag keeps the second tree from being
  // queried after the callback asked to stop.
  bool stopped;
};

// The tree's user value is the shape index. The info lives on this function's stack, so the
// callback must copy what it wants to keep.
static bool phys_inspect_collect_leaf(u32 proxy, u64 user, void* context) {
  (void)proxy;
  PhysCollectContext* c = (PhysCollectContext*)context;
  PhysicsShapeInfo info;
  phys_inspect_describe_shape(c->world, (u32)user, &info);
  if (c->callback(&info, c->user)) return true;
  c->stopped = true;
  return false;
}

void phys_world_collect_aabb(PhysicsWorld* w, aabb box, void* user, PhysicsShapeVisitFn* callback) {
  if (!w || !callback) return;
  PhysCollectContext c = {w, callback, user, false};
  phys_tree_query_aabb(&w->trees[0], box, ~0ull, 0, phys_inspect_collect_leaf, &c);
  if (!c.stopped) phys_tree_query_aabb(&w->trees[1], box, ~0ull, 0, phys_inspect_collect_leaf, &c);
}

// Depth-first walk that reports a parent before its children and skips a subtree once its node
// misses the box. The stack holds (node, depth) pairs in temporary arena memory; any which other
// than 0 selects tree 1.
void phys_world_query_tree_aabb(PhysicsWorld* w, u32 which, aabb box, PhysicsTreeNodeVisitFn* callback, void* user) {
  if (!w || !callback) return;
  const PhysTree* t = &w->trees[which == 0 ? 0 : 1];
  if (t->node_count < 2 || t->nodes[0].word == PHYS_TREE_EMPTY_WORD) return;
  ThreadContext* ctx = tctx_get();
  Arena* arena = ctx ? ctx->temp[0] : tctx_fallback_arena();
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32 height = phys_tree_height(t);
  // Counted in pairs, hence the second doubling in the allocation. Expanding a node pops one pair
  // and pushes two, so the stack gains one pair per level: height 3 needs about 4 pairs and gets
  // 10.
  u32 cap = 2 * (height + 2);
  u32* stack = (u32*)arena_alloc(arena, sizeof(u32) * 2 * cap, 16, 0);
  u32 top = 0;
  stack[top++] = 0;
  stack[top++] = 0;
  while (top) {
    // Depth was pushed last, so it comes off first.
    u32 depth = stack[--top];
    u32 n = stack[--top];
    const PhysTreeNode* node = &t->nodes[n];
    aabb b = {node->min, node->max};
    if (!aabb_overlaps(b, box)) continue;
    bool leaf = (node->word & PHYS_TREE_LEAF) != 0;
    // The masked word is the first child's index on an inner node; the height field is passed on
    // for leaves only.
    PhysicsTreeNodeInfo info = {b, n, node->word & PHYS_TREE_INDEX_MASK, leaf ? node->height : PHYS_NONE,
                                (node->word & PHYS_TREE_MOVED) ? 1u : 0u};
    // Leaves by break, not return, so that the temporary scope is still ended.
    if (!callback(&info, depth, leaf ? 1 : 0, user)) break;
    if (leaf) continue;
    // Siblings are adjacent, so one index names both children.
    u32 child = node->word & PHYS_TREE_INDEX_MASK;
    QX_ASSERTF(top + 4 <= 2 * cap, "physics_world_query_tree_aabb: a walk past the tree's height");
    // The right child goes first so that the left one is reported first.
    stack[top++] = child + 1;
    stack[top++] = depth + 1;
    stack[top++] = child;
    stack[top++] = depth + 1;
  }
  temp_scope_end(&scope);
}

// ---- contacts --------------------------------------------------------------------------------------

static const PhysContact* phys_inspect_contact(const PhysicsWorld* w, u32 slot) {
  const PhysSim* s = w ? w->sim : nullptr;
  if (!s || slot >= s->contact_high) return nullptr;
  const PhysContact* c = &s->contacts[slot];
  // Slots below contact_high can be out of use, which the live flag tells apart.
  return (c->flags & PHYS_CONTACT_LIVE) ? c : nullptr;
}

// The points of a touching convex contact with their solver impulses.
static void phys_inspect_points(PhysicsWorld* w, const PhysContact* c, v3* normal, u32* count,
                                PhysicsContactPointInfo* points) {
  // The manifold is used without a null test: callers must first get a nonzero
  // phys_inspect_manifold_count for the contact.
  const PhysManifold* m = phys_contact_manifold(w, c);
  memset(points, 0, sizeof(PhysicsContactPointInfo) * 4);
  *normal = m->normal;
  *count = m->point_count;
  // Anchors are relative to body a's centre of mass, so that centre is added to get world points.
  // If body a is in no set, it stays zero and the points stay relative.
  v3 com = {0, 0, 0};
  const PhysBodySlot* sa = &w->slots[c->body_a];
  if (sa->set >= 0) com = w->sets[sa->set].states[sa->row].world_center;
  f32 tangent = 0.0f;
  f32 normal_impulse[4] = {0, 0, 0, 0};
  // Impulses are kept in the colour's batches, so a contact in no colour reports zeros.
  if (c->color < PHYS_COLOR_COUNT) {
    for (u32 j = 0; j < 4; ++j) normal_impulse[j] = *phys_contact_state_row(w, c->color, c->color_slot, PHYS_SR_IMPULSE + j);
    f32 f1 = *phys_contact_state_row(w, c->color, c->color_slot, PHYS_SR_FRICTION_1);
    f32 f2 = *phys_contact_state_row(w, c->color, c->color_slot, PHYS_SR_FRICTION_2);
    // Friction is held once per manifold, so each point gets the same length (3 and 4 give 5);
    // adding it up over the points would count it repeatedly.
    tangent = sqrtf(f1 * f1 + f2 * f2);
  }
  for (u32 j = 0; j < m->point_count && j < 4; ++j) {
    points[j].point = v3_add(m->points[j].anchor_a, com);
    points[j].separation = m->points[j].separation;
    points[j].normal_impulse = normal_impulse[j];
    points[j].tangent_impulse = tangent;
  }
}

static bool phys_inspect_touching(const PhysContact* c) { return (c->flags & PHYS_CONTACT_TOUCHING) != 0; }

// Manifolds of a touching contact: one for a convex contact (mesh pairs keep theirs in records the
// world does not hold yet, so they report none).
static u32 phys_inspect_manifold_count(const PhysContact* c) {
  if (!phys_inspect_touching(c)) return 0;
  return (c->flags & PHYS_CONTACT_MESH_PAIR) ? 0 : 1;
}

// Returns how many records the body has, even beyond capacity, so a call with capacity 0 gives the
// size to allocate for a second one.
u32 phys_body_get_contacts(PhysicsWorld* w, PhysicsHandle handle, PhysicsContactRecord* out, u32 capacity) {
  if (!phys_inspect_handle(w, handle) || !w->sim) return 0;
  const PhysSim* s = w->sim;
  u32 count = 0;
  u32 link = (u32)w->bodies[physics_handle_index(handle)].contact_list;
  while (link != PHYS_NONE) {
    // A link packs the contact index above one side bit: 13 is contact 6 seen from its body b, so
    // the list goes on through next_b. Following the wrong side would continue in the other body's
    // list.
    u32 ci = link >> 1;
    const PhysContact* c = &s->contacts[ci];
    u32 next = (link & 1) ? c->next_b : c->next_a;
    u32 manifolds = phys_inspect_manifold_count(c);
    for (u32 k = 0; k < manifolds; ++k, ++count) {
      // Goes on counting without writing once out is full.
      if (count >= capacity) continue;
      PhysicsContactRecord* r = &out[count];
      memset(r, 0, sizeof(*r));
      r->shape_a = phys_inspect_shape_ref(w, c->shape_a);
      r->shape_b = phys_inspect_shape_ref(w, c->shape_b);
      phys_inspect_points(w, c, &r->normal, &r->point_count, r->points);
    }
    link = next;
  }
  return count;
}

u32 phys_world_contact_slot_count(PhysicsWorld* w) { return w && w->sim ? w->sim->contact_high : 0; }

u32 phys_world_contact_at(PhysicsWorld* w, u32 slot, PhysicsContactSlotInfo* out) {
  const PhysContact* c = phys_inspect_contact(w, slot);
  if (!c) return 0;
  memset(out, 0, sizeof(*out));
  const PhysShape* a = &w->shapes[c->shape_a];
  const PhysShape* b = &w->shapes[c->shape_b];
  out->body_a = c->body_a;
  out->generation_a = (u32)w->slots[c->body_a].generation;
  out->key_a = a->key;
  out->body_b = c->body_b;
  out->generation_b = (u32)w->slots[c->body_b].generation;
  out->key_b = b->key;
  out->touching = phys_inspect_touching(c) ? 1 : 0;
  bool mesh = (c->flags & PHYS_CONTACT_MESH_PAIR) != 0;
  out->several_manifolds = mesh ? 1 : 0;
  out->flags = c->flags;
  // -1 unless the contact is touching and convex.
  out->manifold = out->touching && !mesh ? (i32)c->manifold : -1;
  out->kind = mesh ? 2 : 1;
  out->manifold_count = phys_inspect_manifold_count(c);
  return 1;
}

u32 phys_world_contact_point(PhysicsWorld* w, u32 slot, u32 manifold, PhysicsContactPoints* out) {
  const PhysContact* c = phys_inspect_contact(w, slot);
  // The count is 0 or 1, so only manifold 0 of a touching convex contact gets through, which is
  // what phys_inspect_points relies on.
  if (!c || manifold >= phys_inspect_manifold_count(c)) return 0;
  memset(out, 0, sizeof(*out));
  phys_inspect_points(w, c, &out->normal, &out->point_count, out->points);
  return 1;
}

QX_PHYS_NS_END
