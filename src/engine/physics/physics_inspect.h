// World inspection and the pair filter: reads a world between steps without changing it (the
// contacts of a body, walks over body and contact slots, one shape's description, the trees'
// proxies and nodes inside a box) and asks the collision filter for two shapes or two bodies.
// Every operation gives its empty result (0, nothing visited) for a null world or a handle that is
// not live.
#pragma once

#include "engine/physics_collision/physics_level.h"
#include "engine/physics/physics_types.h"

// ---- records ---------------------------------------------------------------------------------

// One point of a contact as the inspection reports it.
struct PhysicsContactPointInfo {
  v3 point;            // world point: the anchor on A plus body A's world centre of mass
  f32 separation;
  f32 normal_impulse;  // accumulated in the solver
  f32 tangent_impulse; // length of the manifold's accumulated friction impulse
};

// A touching contact of a body (one record per manifold).
struct PhysicsContactRecord {
  PhysicsShapeRef shape_a;
  PhysicsShapeRef shape_b;
  v3 normal;
  u32 point_count;
  PhysicsContactPointInfo points[4];  // unfilled points are zero
};

// Description of one contact slot.
struct PhysicsContactSlotInfo {
  u32 body_a;
  u32 generation_a;
  u32 key_a;
  u32 body_b;
  u32 generation_b;
  u32 key_b;
  u32 touching;
  u32 several_manifolds;  // 1 for a mesh or terrain contact
  u32 flags;              // the contact's state bits
  i32 manifold;           // manifold row, -1 when none
  u32 kind;               // 1 a convex contact, 2 a mesh or terrain contact
  u32 manifold_count;     // 0 when not touching
};

// The points of one manifold of a touching contact.
struct PhysicsContactPoints {
  v3 normal;
  u32 point_count;
  PhysicsContactPointInfo points[4];
};

// Description of the body in a slot.
struct PhysicsBodyInfo {
  PhysicsHandle handle;
  i32 type;
  u32 set_kind;       // 0 static, 1 awake, 2 sleeping
  i32 sleeping_set;   // -1 when not sleeping
  i32 island;
  u32 shape_count;
  u32 contact_count;
  f32 mass;
  v3 position;
  quat rotation;
  u64 user_data;
};

// Description of one shape of a body.
struct PhysicsShapeInfo {
  PhysicsShapeRef ref;
  u32 set_kind;
  Collider collider;   // geometry in description form
  u32 mesh_key;        // index of a mesh shape's cooked mesh, all ones otherwise
  f32 friction;
  f32 restitution;
  f32 density;
  u32 category;
  u32 mask;
  i32 group;
  u32 flags;
  v3 position;         // world transform: body pose applied to the shape's local pose
  quat rotation;
  aabb fat_bounds;
};

// A node of a broadphase tree as physics_world_query_tree_aabb reports it.
struct PhysicsTreeNodeInfo {
  aabb bounds;
  u32 node;       // index in the tree's node array
  u32 child;      // first node of an internal node's children pair, or a leaf's proxy
  u32 shape;      // a leaf's shape index, all ones for an internal node
  u32 moved;      // the node's moved mark
};

typedef u32 PhysicsShapeVisitFn(const PhysicsShapeInfo* shape, void* user);
typedef u32 PhysicsTreeNodeVisitFn(const PhysicsTreeNodeInfo* node, u32 depth, u32 is_leaf, void* user);

// ---- operations (compiled per level; reached through the world's backend table) ----------------

struct PhysicsWorld;

QX_PHYS_NS_BEGIN

// Touching contact records of a body (one per manifold); writes at most `capacity` and returns
// the full count.
u32 phys_body_get_contacts(PhysicsWorld* world, PhysicsHandle handle, PhysicsContactRecord* out, u32 capacity);
u32 phys_world_body_slot_count(PhysicsWorld* world);
u32 phys_world_body_at(PhysicsWorld* world, u32 slot, PhysicsBodyInfo* out);
u32 phys_body_get_shape(PhysicsWorld* world, PhysicsHandle handle, i32 key, PhysicsShapeInfo* out);
u32 phys_shapes_can_collide(PhysicsWorld* world, PhysicsShapeRef a, PhysicsShapeRef b);
u32 phys_bodies_can_collide(PhysicsWorld* world, PhysicsHandle a, PhysicsHandle b);
// Visits the proxies overlapping a box, the awake-body tree first; a zero return stops.
void phys_world_collect_aabb(PhysicsWorld* world, aabb box, void* user, PhysicsShapeVisitFn* callback);
u32 phys_world_contact_slot_count(PhysicsWorld* world);
u32 phys_world_contact_at(PhysicsWorld* world, u32 slot, PhysicsContactSlotInfo* out);
u32 phys_world_contact_point(PhysicsWorld* world, u32 slot, u32 manifold, PhysicsContactPoints* out);
// Walks one tree (0 the awake-body tree, else the static tree), parents before children.
void phys_world_query_tree_aabb(PhysicsWorld* world, u32 tree, aabb box, PhysicsTreeNodeVisitFn* callback, void* user);

QX_PHYS_NS_END
