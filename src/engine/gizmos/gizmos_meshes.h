// The gizmo system's mesh kinds: the fixed wire forms of the five primitive models (line lists
// within the box -0.5..0.5 on each axis, the hemisphere from 0 to 0.5 in y) and the two meshes
// made here (a quarter ring and a sphere octant), which draw as solid meshes and as their own
// wire forms.
#pragma once

#include "lib/base/base_types.h"

enum GizmoMeshKind : u32 {
  GIZMO_KIND_CUBE = 0,
  GIZMO_KIND_SPHERE = 1,
  GIZMO_KIND_HEMISPHERE = 2,
  GIZMO_KIND_CYLINDER = 3,
  GIZMO_KIND_CONE = 4,
  GIZMO_KIND_QUARTER_RING = 5,
  GIZMO_KIND_SPHERE_OCTANT = 6,
  GIZMO_KIND_COUNT = 7,
  GIZMO_KIND_CULLED = 7,
};

enum : u32 {
  GIZMO_WIRE_MAX_VERTICES = 96,
  GIZMO_WIRE_MAX_INDICES = 192,
  GIZMO_QUARTER_RING_VERTICES = 98,
  GIZMO_QUARTER_RING_INDICES = 288,
  GIZMO_OCTANT_VERTICES = 153,
  GIZMO_OCTANT_INDICES = 768,
};

// One made mesh: positions and normals (xyz each) and u16 triangle indices, with its bounds.
struct GizmoMadeMesh {
  f32 (*positions)[3];
  f32 (*normals)[3];
  u16* indices;
  u32 vertex_count, index_count;
  f32 bounds_min[3], bounds_max[3];
};

// The vertex and index counts of a primitive kind's wire form (kinds 0..4; 0 for the others).
u32 gizmos_wire_vertex_count(u32 kind);
u32 gizmos_wire_index_count(u32 kind);
// Writes the wire form of kind 0..4 (positions: GIZMO_WIRE_MAX_VERTICES, indices:
// GIZMO_WIRE_MAX_INDICES, pairs of line ends); returns the vertex count and sets the bounds.
u32 gizmos_wire_form(u32 kind, f32 (*positions)[3], u16* indices, f32 bounds_min[3], f32 bounds_max[3]);

// The quarter ring: 49 steps over a quarter turn in the XY plane, an inner vertex at radius 0.46
// and an outer one at 0.5 each, facing +z. Arrays sized by the constants above.
void gizmos_quarter_ring(GizmoMadeMesh* out);
// The sphere octant: 17 rows of a triangular grid of directions (i, a, 16 - i - a), normalised
// and scaled by 0.45, each its own normal.
void gizmos_sphere_octant(GizmoMadeMesh* out);

// ---- the mesh table: every kind's solid mesh and wire form in one vertex and one index array --

struct Arena;
struct SubMeshDesc;

enum : u32 { GIZMO_VERTEX_WORDS = 4 };  // packed vertex: quantised position, octahedral normal, tangent, uv

// Where a kind's two forms lie in the table. Solid indices are absolute (base vertex added); a
// wire form's edges (pairs of its own vertex indices, kept in wire_pairs) take its base vertex in
// the program. Positions are quantised over the form's bounds (min, max).
struct GizmoKindEntry {
  u32 solid_first, solid_count, solid_base;
  u32 wire_first, wire_count, wire_base;  // wire_count: indices (two per edge)
  f32 solid_min[3], solid_max[3];
  f32 wire_min[3], wire_max[3];
  const u16* wire_pairs;
};

struct GizmoMeshTable {
  u32* words;  // GIZMO_VERTEX_WORDS per vertex
  u32 vertex_count;
  u16* indices;
  u32 index_count;
  GizmoKindEntry kinds[GIZMO_KIND_COUNT];
};

// Builds the table from the five primitive models' first submeshes (cube, sphere, hemisphere,
// cylinder, cone), each packed over its own bounds, then the five wire forms and the two made
// meshes, in kind order. Arrays come from `arena`. False when a submesh has no vertices or
// triangles, or the table would pass 65,536 vertices.
bool gizmos_mesh_table_build(const SubMeshDesc solids[GIZMO_KIND_CONE + 1], Arena* arena, GizmoMeshTable* out);
