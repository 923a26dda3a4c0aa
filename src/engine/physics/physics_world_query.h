// World queries: rays, shape casts, overlaps, closest points and box queries against everything in
// a world, through its two broadphase trees (static and sleeping bodies, then awake bodies), and
// the lane-parallel query batch; a cast and a distance against one named shape, and a query
// capsule's contacts and sweep through the world. Meshes and terrains are answered by their own
// shape-level routines. The operations are slots of the world's backend table
// (physics_backend.h); physics.h has public wrappers for the ray cast and the proxy count. Results
// are in world space. The queries only read the world: any number of lanes may run them at once,
// but never during a step or a change of bodies, shapes or trees.
#pragma once

#include "engine/physics/physics_types.h"
#include "engine/physics_collision/physics_query.h"

// ---- records ---------------------------------------------------------------------------------

// Low 32 bits the category, high 32 bits the mask; 0 stands for category 1, mask 0xFFFFFFFF.
typedef u64 PhysicsQueryFilter;

static inline PhysicsQueryFilter physics_query_filter(u32 category, u32 mask) {
  return (u64)mask << 32 | category;
}

// A shape-level hit brought into world space, with the shape it names.
struct PhysicsQueryHit {
  PhysicsShapeRef shape;
  f32 fraction;  // rays and casts: fraction of the translation; closest points: the distance
  v3 normal;
  v3 point;
  i32 triangle_index;
};

// Nonzero keeps the candidate. Called only for candidates that passed the query filter.
typedef i32 PhysicsShapeFilterFn(const PhysicsShapeRef* shape, void* user);
// Nonzero continues the box query; zero ends it.
typedef i32 PhysicsQueryVisitFn(const PhysicsShapeRef* shape, void* user);

enum PhysicsQueryKind : u32 {
  PHYSICS_QUERY_RAY = 0,
  PHYSICS_QUERY_CAST = 1,
  PHYSICS_QUERY_OVERLAP = 2,
  PHYSICS_QUERY_CLOSEST_POINT = 3,
};

// One query of a batch.
struct PhysicsQuery {
  u32 kind;                   // PhysicsQueryKind
  Collider shape;             // cast, overlap
  v3 position;                // ray origin, cast and overlap position, the closest-point point
  quat rotation;              // cast, overlap
  v3 direction;               // ray, cast
  f32 max_distance;           // ray, cast: translation = direction × max_distance (not above 0: × 1)
  f32 radius;                 // closest point: search distance; negative: no search
  PhysicsQueryFilter filter;
};

// The answer of one batch query; rays and casts report the distance travelled in hit.fraction.
struct PhysicsQueryResult {
  i32 has_hit;
  u32 overlap_count;
  PhysicsQueryHit hit;
};

enum : u32 {
  PHYSICS_QUERY_BATCH_CHUNK = 64,
  PHYSICS_QUERY_BATCH_LANES = 128,
};

// Shared by every lane of a group from batch to batch: the claim cursor alone in its cache line,
// then one pass counter per lane (all -1 before the first batch; physics_query_batch_claim_init).
struct alignas(64) PhysicsQueryBatchClaim {
  alignas(64) u64 cursor;
  alignas(64) i32 passes[PHYSICS_QUERY_BATCH_LANES];
};

static inline void physics_query_batch_claim_init(PhysicsQueryBatchClaim* claim) {
  claim->cursor = 0;
  for (u32 i = 0; i < PHYSICS_QUERY_BATCH_LANES; ++i) claim->passes[i] = -1;
}

// A query capsule: endpoints relative to the query position, no rotation (equal endpoints: a sphere).
struct PhysicsQueryCapsule {
  v3 point_a;
  v3 point_b;
  f32 radius;
};

// One contact of a shape-level capsule test: normal unit from the touched shape towards the
// capsule; depth the sum of radii minus the distance of the cores.
struct PhysicsShapeContact {
  v3 normal;
  f32 depth;
  v3 point;
  i32 triangle_index;  // -1 for convex shapes
};

// A contact of the capsule overlap, in world space, with the shape it names.
struct PhysicsQueryContact {
  PhysicsShapeRef shape;
  v3 normal;
  f32 depth;
  v3 point;
  i32 triangle_index;
};

struct PhysicsWorld;

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// Answers one batch query into its result (cleared first).
void phys_query_batch_run(PhysicsWorld* world, const PhysicsQuery* query, PhysicsQueryResult* result);

// Contacts of a capsule (endpoints a, b and radius r in the target's frame) with one mesh or
// terrain, at most `capacity`; the count written.
u32 phys_capsule_contacts_mesh(const PhysicsMeshBlob* mesh, v3 a, v3 b, f32 r, PhysicsShapeContact* out, u32 capacity);
u32 phys_capsule_contacts_terrain(const TerrainCollider* terrain, v3 a, v3 b, f32 r, PhysicsShapeContact* out,
                                  u32 capacity);
// The conservative-advancement sweep of a capsule (endpoints a, b, radius r) along t against one
// convex point set q (radius rq), up to the max fraction: 1 with the fraction of the hit.
i32 phys_capsule_sweep_points(const v3* q, u32 q_count, f32 rq, v3 a, v3 b, f32 r, v3 t, f32 max_fraction,
                              f32* out_fraction);

QX_PHYS_NS_END
