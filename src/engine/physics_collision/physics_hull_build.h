// Convex hull building: turns a point cloud into a cooked hull blob (see physics_hull.h) with at
// most a chosen number of vertices, nearly coplanar faces merged into polygons, and the solid's
// mass properties. An incremental hull: a starting tetrahedron of extreme points grows by the point
// farthest outside until no point is outside or the vertex budget is spent. A point that only lifts
// a flat face into a shallow bump (its faces all within a degree of one another, its neighbours on
// one plane) is left out and the hull built again, so that face stays one polygon.
#pragma once

#include "engine/physics_collision/physics_hull.h"
#include "lib/base/base_arena.h"

// ---- records ---------------------------------------------------------------------------------

struct HullBuildDesc {
  const v3* points;   // `count` positions in the hull's local frame
  u32 count;
  u32 max_vertices;   // vertex budget: 0 means 128, others are clamped to 4..128
  f32 tolerance;      // the smallest plane tolerance wanted (0: the points alone decide)
};

enum HullBuildResult : u32 {
  HULL_BUILD_OK = 0,
  HULL_BUILD_TOO_FEW_POINTS = 1,
  HULL_BUILD_NOT_FINITE = 2,
  HULL_BUILD_NO_HULL = 3,  // degenerate cloud, or a hull that fails its final checks
};

// Vertex budget of the second attempt when the first exceeds the face or half-edge limits.
static const u32 HULL_BUILD_REBUILD_VERTICES = 44;
// Points added after the starting tetrahedron, at most.
static const u32 HULL_BUILD_MAX_ITERATIONS = 252;

// ---- functions -------------------------------------------------------------------------------

// Builds a cooked hull from the points. Returns a HullBuildResult; on success *out is a new blob
// allocated from `allocator` (16-byte aligned, owned by the caller), else *out is null. Scratch
// comes from the calling lane's temporary arena that is not the one behind `allocator`. Logs on
// the channel "physics_collision".
u32 hull_build(const HullBuildDesc* desc, Allocator* allocator, HullBlob** out);
