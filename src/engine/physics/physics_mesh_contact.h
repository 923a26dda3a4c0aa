// Contacts of a convex shape (sphere, capsule, box, hull) with a cooked triangle mesh or a terrain.
// physics_mesh_collide finds the triangles near the shape through the pair's triangle cache, runs
// the triangle kernel of the shape's kind on each, suppresses contacts on inner edges and vertices
// that a neighbouring face already covers, merges the rest into manifolds of triangles that face
// the same way and reduces each to four points. phys_mesh_contact is the narrowphase update of one
// mesh pair: it keeps last step's manifolds while the pose barely moves, otherwise collides again
// and carries the solver's impulses over by normal and feature keys. A record that must grow is
// stored by stage 4 (phys_mesh_overflow_merge), on one lane, from the lanes' overflow lists.
#pragma once

#include "engine/physics/physics_sim.h"
#include "engine/physics_collision/physics_mesh_kernels.h"
#include "engine/physics_collision/physics_terrain.h"

// ---- records ---------------------------------------------------------------------------------

struct PhysMeshRawPoint {
  v3 position;  // world frame
  f32 separation;
  u32 feature_a;  // the kernel's key
  u32 feature_b;  // the triangle (the cooking input's index for a mesh, the terrain id for a terrain)
};

struct PhysMeshRawManifold {
  v3 normal;  // world frame, from the mesh towards the convex shape
  u32 point_count;
  PhysMeshRawPoint points[4];
};

// One triangle of a pair's cache: its id and the kernel's state for it (zero when new).
struct PhysMeshCacheEntry {
  u32 id;
  u8 state[12];
};
static_assert(sizeof(PhysMeshCacheEntry) == 16, "mesh cache entry layout");

// A store stage 4 completes: new manifolds that did not fit the record, or the first collision of
// a pair without a record (then `fresh` holds the query box and triangle cache to install).
struct PhysMeshOverflow {
  u32 contact;
  u32 count;
  PhysMeshManifold* manifolds;
  PhysMeshSample* samples;
  const PhysMeshRecord* fresh;
};

enum : u32 {
  PHYS_MESH_TRIANGLE_CAP = 256,   // triangles in a cache, manifolds of a pair
  PHYS_MESH_POINTS_PER_TRIANGLE = 32,
  PHYS_MESH_CLAIM_CAP = 64,
  PHYS_MESH_LAYOUT_ROW_SHIFT = 9,       // a mesh pair's layout note: manifolds | row << 9
  PHYS_MESH_LAYOUT_ROW_MAX = 0x7FFFFF,
};

// Grown on every side of the shape's bounds for the triangle cache's query box.
static const f32 PHYS_MESH_QUERY_MARGIN = 0.07f;
// Speculative margin of mesh contacts, and the tolerance of the box and hull kernel.
static const f32 PHYS_MESH_MARGIN = 0.02f;
// A new manifold takes over a previous one's friction only when their normals' dot product is
// strictly above this.
static const f32 PHYS_MESH_MATCH_DOT = 0.995f;

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// Exactly one of `mesh` and `terrain` is given. Returns the number of manifolds found (the first
// `capacity` are written). Separations are geometric (negative when overlapping). `speculative`
// is the distance up to which separated points are reported: 0 reports touching points only, any
// other value at least the 0.02 margin (the contact update passes more for a fast piece, so that
// it is caught before it passes a triangle's plane). Scratch comes
// from `scratch` inside a scope that ends before return (null: the calling lane's temporary arena).
u32 physics_mesh_collide(const PhysicsMeshBlob* mesh, const TerrainCollider* terrain, v3 mesh_position, quat mesh_rotation,
                         const Collider* convex, v3 position, quat rotation, u32 fast, f32 speculative,
                         PhysMeshRecord* record, PhysMeshRawManifold* out, u32 capacity, Arena* scratch);
// Keeps the reduced points of one manifold at the front of `points`; returns how many (at most 4).
u32 phys_mesh_reduce_points(PhysTriPoint* points, u32 count, v3 normal, Arena* scratch);
// Points of a 2D set kept by the reduction (indices in `keep`), with the separations as tie-breaks.
u32 phys_reduce_points_2d(const f32* x, const f32* y, const f32* separation, u32 count, u32 keep[4]);
// Fresh manifolds from `count` raw ones (anchors from the two bodies' world centres of mass), each
// taking the friction and twist impulses of the closest unmatched previous manifold within the
// matching band, and each point the impulses of the first untaken previous point with both its
// keys. `marks` holds one byte per previous manifold.
void phys_mesh_match_manifolds(const PhysMeshRawManifold* raw, u32 count, const PhysMeshManifold* old, u32 old_count,
                               u8* marks, v3 center_a, v3 center_b, PhysMeshManifold* out);
// The narrowphase update of mesh pair `contact`.
void phys_mesh_contact(PhysicsWorld* world, u32 contact, const PhysBodyStateRow* a, const PhysBodyStateRow* b, u32 set_a,
                       u32 set_b, u32 lane);
// Approach speeds of the points of `count` manifolds into `samples`.
void phys_mesh_contact_speeds(PhysicsWorld* world, const PhysContact* contact, const PhysMeshManifold* manifolds,
                              PhysMeshSample* samples, u32 count);
// Notes a mesh pair's manifold count (just set in its record) and its piece's awake row on its
// contact (kernel_cache[1]), stamped with the step (kernel_cache[2]), for the solver's group layout.
void phys_mesh_note_layout(PhysicsWorld* world, PhysContact* contact, u32 manifolds);
// Stage 4, one lane, before the contact states: stores every lane's overflow entries of this step.
void phys_mesh_overflow_merge(PhysicsWorld* world, u32 lanes, u64 narrow_seq);

QX_PHYS_NS_END
