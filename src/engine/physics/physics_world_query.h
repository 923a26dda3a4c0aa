// World queries: rays, shape casts, overlaps, closest points and box queries against everything in
// a world, through its two broadphase trees (static and sleeping bodies, then awake bodies), and
// the lane-parallel query batch. The operations are slots of the world's backend table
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

struct PhysicsWorld;

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// Answers one batch query into its result (cleared first).
void phys_query_batch_run(PhysicsWorld* world, const PhysicsQuery* query, PhysicsQueryResult* result);

QX_PHYS_NS_END
