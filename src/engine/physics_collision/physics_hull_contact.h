// Hull-versus-hull contacts by the separating-axis method: a face query on each hull, an edge-pair
// query restricted to pairs whose edges form a face of the Minkowski difference, then either a face
// contact (reference face, incident face, clipping, reduction to four points) or an edge contact.
// A small cache in the contact remembers the last best axis so that a resting pair usually needs
// one support search per step. All geometry is in hull A's frame; normals point from A towards B.
#pragma once

#include "engine/physics_collision/physics_hull.h"

// ---- records ---------------------------------------------------------------------------------

// One contact point of a convex kernel, halfway between the two surfaces.
struct PhysKernelPoint {
  v3 position;
  f32 separation;  // negative when the shapes overlap
  u32 feature_id;
};

// What a convex kernel returns, in shape A's frame.
struct PhysKernelManifold {
  v3 normal;  // from A towards B
  u32 count;  // 0..4
  PhysKernelPoint points[4];
};

enum PhysHullCacheKind : u8 {
  PHYS_HULL_CACHE_NONE = 0,
  PHYS_HULL_CACHE_FACE_A = 1,
  PHYS_HULL_CACHE_FACE_B = 2,
  PHYS_HULL_CACHE_EDGES = 3,
};

// The first eight bytes of a contact's kernel cache when both shapes are boxes or hulls.
struct PhysHullCache {
  f32 separation;       // measured when the cache was written
  u8 kind;              // PhysHullCacheKind
  u8 index_a;           // face of A / A's support vertex / A's even half-edge
  u8 index_b;           // B's support vertex / face of B / B's even half-edge
  u8 still_separated;   // 1 when the cached axis answered alone in this call
};
static_assert(sizeof(PhysHullCache) == 8, "hull cache layout");

// One candidate axis of the full query.
struct PhysHullAxis {
  v3 normal;       // in A's frame, from A towards B
  f32 separation;  // −infinity until found
  u32 index_a;     // all ones until found
  u32 index_b;
  u32 kind;
};

struct PhysHullQuery {
  PhysHullAxis face_a;
  PhysHullAxis face_b;
  PhysHullAxis edges;
  u32 separating;  // 0, or the kind of the first axis found beyond the margin
};

// B's pose in A's frame: rotation matrix (rows) and position.
struct PhysHullTransform {
  f32 r[3][3];
  v3 t;
};

// A clip point: position, separation from the reference plane, and two 16-bit half-edge names
// (index in the low 8 bits, 0x100 added for hull B's half-edges).
struct PhysClipPoint {
  v3 position;
  f32 separation;
  u32 id;
};

// Margin within which separated hulls still report points, and the contact tolerance.
static const f32 PHYS_CONTACT_MARGIN = 0.02f;
static const f32 PHYS_HULL_TOLERANCE = 0.005f;
// A hull pair's tolerance is at most this share of the smaller hull's least extent.
static const f32 PHYS_HULL_TOLERANCE_SHARE = 0.04f;

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// Writes 0 to 4 points of hulls A and B (B at `xf` in A's frame) and updates the cache.
void phys_hull_hull_manifold(const HullView* a, const HullView* b, const PhysHullTransform* xf, f32 margin, f32 tolerance,
                             PhysHullCache* cache, PhysKernelManifold* out);
// The full query: best face of A, best face of B, best Minkowski edge pair.
PhysHullQuery* phys_hull_query(PhysHullQuery* out, const HullView* a, const HullView* b, const PhysHullTransform* xf,
                               f32 margin, u32 stop_early);
// Face contact with `query` (kind 1) naming the reference face of `ref` and the support vertex of `inc`.
void phys_hull_face_contact(PhysKernelManifold* out, const HullView* ref, const HullView* inc, const PhysHullTransform* xf,
                            const PhysHullAxis* query, f32 margin, f32 reduce_tolerance, PhysHullCache* cache_out);
// The same with B's face as reference (query kind 2); results carried back into A's frame.
void phys_hull_face_contact_b(PhysKernelManifold* out, const HullView* a, const HullView* b, const PhysHullTransform* xf,
                              const PhysHullAxis* query, f32 margin, f32 reduce_tolerance, PhysHullCache* cache_out);
// One point from the closest points of the query's two edges; false when they do not face each other.
bool phys_hull_edge_contact(PhysKernelManifold* out, const HullView* a, const HullView* b, const PhysHullTransform* xf,
                            const PhysHullAxis* query, PhysHullCache* cache_out);
// The face of `hull` to clip against the reference normal (given in the hull's frame), starting at its support vertex.
u32 phys_hull_incident_face(const HullView* hull, u32 support_vertex, v3 reference_normal);
// Keeps n · x − d ≤ 0 of a polygon; returns the new point count.
u32 phys_clip_polygon_plane(const PhysClipPoint* in, u32 count, PhysClipPoint* out, v3 n, f32 d, u32 plane_id,
                            v3 ref_normal, f32 ref_d);
// Reduces candidate points to at most four; returns the count kept in `points`. Each pick takes the
// strictly best candidate (the earlier one only on an exact tie), so the kept set does not depend on
// the order of the candidates, which follows the hulls' vertex and face numbering.
u32 phys_manifold_reduce(PhysClipPoint* points, u32 count, v3 normal, f32 margin, f32 tolerance, PhysKernelPoint* out);
// The farthest vertex of `hull` along `direction` by the packed-key search (least index on near ties).
u32 phys_hull_farthest_vertex(const HullView* hull, v3 direction);
// B's rotation as a matrix and B's position, both in A's frame.
PhysHullTransform phys_hull_transform(quat rotation, v3 position);

QX_PHYS_NS_END
