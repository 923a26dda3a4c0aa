// Cooked convex hulls: the position-independent hull blob (a HullBlob root followed by its arrays,
// reached through BlobPtr offsets), the HullView that readers make over it, the support searches
// every convex algorithm runs, the structural check of a finished hull, and the hull view of a box.
#pragma once

#include "engine/physics_collision/physics_level.h"
#include "lib/formats/formats_blob.h"
#include "lib/math/math_base.h"

// ---- records ---------------------------------------------------------------------------------

enum : u32 {
  HULL_MAX_VERTICES = 128,
  HULL_MAX_FACES = 128,
  HULL_MAX_EDGES = 128,
  HULL_MAX_HALF_EDGES = 256,
};

// Smallest half extent of a box hull.
static const f32 HULL_BOX_MIN_HALF_EXTENT = 0.001f;

// One half-edge: the next half-edge of its face loop, its twin, its start vertex, its face.
struct HullHalfEdge {
  u8 next;
  u8 twin;
  u8 vertex;
  u8 face;
};

// Root of a cooked hull (208 bytes), in hull-local coordinates.
struct HullBlob {
  aabb bounds;             // component-wise extremes of the vertices
  v3 center;               // centre of mass of the solid hull
  f32 volume;              // > 0
  quat principal_frame;    // columns are the principal axes of inertia
  v3 principal_inertia;    // principal moments about center for unit mass
  f32 inner_radius;        // least distance from center to a face plane, > 0
  f32 radius_about_center;
  f32 radius_about_origin;
  f32 area;                // > 0
  u32 vertex_count;        // V, 4..128
  u32 face_count;          // F, 4..128
  u32 half_edge_count;     // H = 2E, at most 256
  BlobPtr vertices;        // V v3
  BlobPtr planes;          // F v4: outward unit normal and offset (n · p = d on the face)
  BlobPtr half_edges;      // H HullHalfEdge
  BlobPtr vertex_edges;    // V u8: a half-edge leaving each vertex (the highest-numbered)
  BlobPtr face_edges;      // F u8: the half-edge where each face loop starts
  BlobPtr vertices_soa;    // 3 × Vp f32 (Vp = V rounded up to 4; padding repeats vertex 0)
  BlobPtr normals_soa;     // 3 × Fp f32 (Fp = F rounded up to 4; padding is zero)
};
static_assert(sizeof(HullBlob) == 208, "hull blob root layout");

// A reader's view of a cooked hull (or of a built box hull). Owns nothing.
struct HullView {
  const v3* vertices;
  const v4* planes;
  const HullHalfEdge* half_edges;
  const u8* vertex_edges;
  const u8* face_edges;
  const f32* vertices_soa;
  const f32* normals_soa;
  u32 vertex_count;
  u32 face_count;
  u32 half_edge_count;
  aabb bounds;
  v3 center;
};

// The storage of a built box hull view (one allocation).
struct HullBoxData {
  v3 vertices[8];
  v4 planes[6];
  HullHalfEdge half_edges[24];
  u8 vertex_edges[8];
  u8 face_edges[8];
  f32 vertices_soa[24];
  f32 normals_soa[24];
};

// ---- functions -------------------------------------------------------------------------------

static inline u32 hull_padded_count(u32 n) { return (n + 3u) & ~3u; }

QX_PHYS_NS_BEGIN

// Points every array field at its BlobPtr's target and copies the counts, bounds and centre.
HullView* hull_view_init(HullView* view, const HullBlob* hull);
// The face whose normal has the greatest dot product with `direction` (ties to the lowest index).
u32 hull_support(const HullView* view, v3 direction);
// The vertex with the greatest dot product with `direction`, four lanes at a time over the
// structure-of-arrays copy (ties to the lowest index; padding never wins).
u32 hull_support_soa(const HullView* view, v3 direction);
// Structural check of a finished hull: Euler count, limits, links, loops, centre inside every plane.
bool hull_validate(const HullBlob* hull);
// A hull view of an axis-aligned box (half extents at least 0.001), arrays from `allocator`.
HullView* phys_box_hull_view(HullView* view, v3 center, v3 half_extents, Allocator* allocator);
// Fills a box hull's arrays into caller storage and points `view` at them.
HullView* phys_box_hull_fill(HullView* view, HullBoxData* data, v3 center, v3 half_extents);

QX_PHYS_NS_END
