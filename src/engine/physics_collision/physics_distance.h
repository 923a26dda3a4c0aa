// GJK distance between two convex point sets given in one common frame: the distance, the closest
// points and the separating direction. Shapes with a radius enter as their core (a sphere as its
// centre, a capsule as its end points); callers subtract the radii. A hull enters as its vertices
// with its HullView so that supports use the four-lane search. A small cache kept by the caller
// lets the next call start from the simplex where this one ended.
#pragma once

#include "engine/physics_collision/physics_hull.h"

// ---- records ---------------------------------------------------------------------------------

struct PhysGjkShape {
  const v3* points;     // in the common frame
  u32 count;            // at least 1, at most 256
  const HullView* hull; // the view whose vertices are `points`, or null
};

struct PhysGjkResult {
  v3 point_a;    // closest point of A
  v3 point_b;    // closest point of B
  v3 normal;     // unit, from A towards B when apart; else zero
  f32 distance;  // |point_b − point_a| when apart; else 0
};

// The simplex where a search ended. A zeroed cache is empty.
struct PhysGjkCache {
  f32 metric;      // 0 for one vertex, the segment's length for two, the triangle's area for three
  u8 count;        // cached vertices, 0..3
  u8 index_a[3];
  u8 index_b[3];
};
static_assert(sizeof(PhysGjkCache) <= 12, "a GJK cache fits a contact's kernel cache");

// At most this many vertices are added after the first simplex.
static const u32 PHYS_GJK_MAX_ITERATIONS = 32;

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// Fills point_a and point_b always; normal and distance, and the cache, only when the shapes are apart.
PhysGjkResult* phys_gjk_distance(PhysGjkResult* result, const PhysGjkShape* a, const PhysGjkShape* b, PhysGjkCache* cache);
// Support point index of a shape along d (hull: hull_support_soa; else a scan, ties to the earlier point).
u32 phys_gjk_support(const PhysGjkShape* shape, v3 d);

QX_PHYS_NS_END
