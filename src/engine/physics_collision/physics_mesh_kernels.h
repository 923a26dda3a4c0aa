// Contact kernels of one convex shape against one triangle of a mesh or terrain: sphere, capsule,
// and box or hull. Every kernel is one-sided (a shape behind the triangle's plane gets nothing),
// works in the caller's work frame and fills one PhysTriContact with a contact normal from the
// triangle towards the shape, the triangle normal, a feature code and points with separations and
// feature keys, so that the same contact found again next step gets the same keys.
#pragma once

#include "engine/physics_collision/physics_distance.h"
#include "engine/physics_collision/physics_hull.h"

// ---- records ---------------------------------------------------------------------------------

// Feature codes: the face of the triangle, the face of the hull, edges 0..2, vertices 0..2.
enum : u8 {
  PHYS_TRI_FACE = 1,
  PHYS_TRI_HULL_FACE = 2,
  PHYS_TRI_EDGE0 = 3,
  PHYS_TRI_VERTEX0 = 6,
};

struct PhysTriPoint {
  v3 position;
  f32 separation;
  u32 key;
  u32 triangle;  // filled by the caller
};

struct PhysTriContact {
  v3 normal;           // from the triangle towards the convex shape
  v3 triangle_normal;
  f32 sort_key;        // sphere: squared distance
  u32 count;
  PhysTriPoint* points;
  u32 triangle;        // filled by the caller
  u32 vertex_ids[3];
  u8 code;
  u8 edge_flags;
};

// The box and hull kernel's state per triangle (kept in the caller's triangle cache).
struct PhysTriAxisState {
  f32 separation;
  u8 kind;     // 0 none, 1 triangle normal, 2 hull face, 3 edge pair, 4 hull centre behind the plane
  u8 first;
  u8 second;
  u8 pad;
  u32 pad2;
};
static_assert(sizeof(PhysTriAxisState) == 12, "axis state fits a cache entry");

// Edge and face tables of a hull, built once per collide call.
struct PhysHullTables {
  u32 edge_count;
  v3 origin[HULL_MAX_EDGES];
  v3 vector[HULL_MAX_EDGES];
  v3 normal_a[HULL_MAX_EDGES];
  v3 normal_b[HULL_MAX_EDGES];
};

// One polygon vertex of the clipper.
struct PhysTriPolyVertex {
  v3 position;
  f32 separation;
  u32 key;
};

// Room of each of the two polygon buffers of the hull kernel.
static const u32 PHYS_TRI_POLY_MAX = 132;

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// The point of triangle p0 p1 p2 closest to p and its feature code (1 face, 3..5 edges, 6..8 vertices).
v3 phys_triangle_closest_point(v3 p, v3 p0, v3 p1, v3 p2, u8* out_code);
// Feature code of the triangle vertices present in a distance simplex (bits 1, 2, 4).
u8 phys_simplex_feature(u32 vertex_bits);
// margin: how far apart the surfaces may be and still make points (0.02, or more for fast pieces).
// A sphere beyond the margin leaves the contact's normals unset (count 0).
void phys_sphere_triangle(PhysTriContact* out, u32 capacity, v3 p0, v3 p1, v3 p2, v3 center, f32 radius, f32 margin);
void phys_capsule_triangle(PhysTriContact* out, u32 capacity, v3 p0, v3 p1, v3 p2, v3 a, v3 b, f32 radius, f32 margin,
                           PhysGjkCache* cache);
void phys_hull_edge_tables(PhysHullTables* out, const HullView* hull);
// t: tolerance; m: speculative margin (used only when `speculative` is set).
void phys_hull_triangle(PhysTriContact* out, u32 capacity, v3 p0, v3 p1, v3 p2, const HullView* hull,
                        const PhysHullTables* tables, f32 t, f32 m, u32 speculative, PhysTriAxisState* state,
                        PhysTriPolyVertex* poly_a, PhysTriPolyVertex* poly_b);
// The same for a triangle inside a flat stretch of surface (its three edges meet coplanar
// neighbours): the triangle's normal is the only axis, as corners and edges of it are no features.
void phys_hull_triangle_flat(PhysTriContact* out, u32 capacity, v3 p0, v3 p1, v3 p2, const HullView* hull, f32 t, f32 m,
                             u32 speculative, PhysTriAxisState* state, PhysTriPolyVertex* poly_a,
                             PhysTriPolyVertex* poly_b);

QX_PHYS_NS_END
