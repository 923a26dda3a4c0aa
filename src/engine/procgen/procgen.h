// Procedural geometry: the growable CPU-side triangle mesh every generator writes into, the
// ear-clipping triangulation of outlines with holes, outline extrusion with chamfers, surfaces of
// revolution, cylinders, spheres, boxes, rounded boxes and polyhedra, and the upload of a mesh as
// renderer submeshes split at the 16-bit index limit. Log channel "procgen".
#pragma once

#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

struct RendererState;

// ---------------------------------------------------------------------------------------------
// Records

struct PgV2 {
  f32 x, y;
};

// Optional streams of a PgMesh.
static constexpr u32 PG_MESH_COLORS = 1;           // 4 x f32 RGBA per vertex, default (1, 1, 1, 1)
static constexpr u32 PG_MESH_AUX = 2;              // u32 per vertex, default 0
static constexpr u32 PG_MESH_OUTLINE_NORMALS = 4;  // 3 x f32 per vertex, default the normal

// A closed run of vertices (one UV chart).
struct PgMeshPart {
  u32 first_vertex;
  u32 vertex_count;
};

// A growable stream: doubles (8 from empty) through the mesh's allocator when it needs room.
template <typename T>
struct PgStream {
  u32 capacity;
  u32 count;
  T* data;
  Allocator* allocator;
};

// The growable triangle mesh. Every stream lives in `arena`; nothing is freed one by one. Positions,
// normals and uvs always hold the vertex count; each optional stream that is on holds one entry per
// vertex. Indices are counter-clockwise seen from the side the face normal points to. A PgMesh is
// used where it was initialised (its streams point at its own allocator record).
struct PgMesh {
  Arena* arena;
  Allocator allocator;
  PgStream<v3> positions;
  PgStream<v3> normals;
  PgStream<PgV2> uvs;  // lengths along the surface in metres, not 0..1
  PgStream<u32> indices;
  PgStream<PgMeshPart> parts;
  PgStream<v4> colors;
  PgStream<u32> aux;
  PgStream<v3> outline_normals;
  u32 bits;  // PG_MESH_* streams that are on
};

// ---- triangulation ----

struct PgEarcutNode {
  i32 i;  // index of the point in the caller's array
  f32 x, y;
  PgEarcutNode* prev;
  PgEarcutNode* next;
  i32 steiner;  // 1: never removed by filtering
};

// Fixed pool of nodes; nodes are never returned during one triangulation.
struct PgEarcutPool {
  PgEarcutNode* nodes;
  u32 count;
  u32 capacity;
};

// Fixed index buffer; a triangle that does not fit is not written.
struct PgEarcutOutput {
  u32* indices;
  u32 count;
  u32 capacity;
};

// A contour's points as a consecutive range of the point array.
struct PgRange {
  u32 start;
  u32 count;
};

// ---- extrusion and solids ----

struct PgContour {
  const PgV2* points;
  u32 count;
};

struct PgExtrudeDesc {
  f32 smooth_angle;  // degrees; wall faces closer than this share smoothed vertices; <= 0: 40
  PgContour outline;  // at least 3 points, either orientation
  const PgContour* holes;
  u32 holes_count;
  f32 depth;  // along +z
  f32 bevel;  // chamfer width; <= 0: none
};

struct PgCylinderDesc {
  f32 radius_top;
  f32 radius_bottom;
  f32 height;
  u32 radial_segments;  // below 3: 3
  u32 height_segments;  // below 1: 1
  i32 open_ended;
  f32 theta_start;
  f32 theta_length;  // 0: full turn
};

struct PgSphereDesc {
  f32 radius;
  u32 width_segments;   // below 3: 3
  u32 height_segments;  // below 2: 2
  f32 phi_start;
  f32 phi_length;  // 0: 2 pi
  f32 theta_start;
  f32 theta_length;  // 0: pi
};

// Base solids of pg_polyhedron; any other kind gives the octahedron.
enum PgPolyhedronKind : u32 {
  PG_POLYHEDRON_TETRAHEDRON = 0,
  PG_POLYHEDRON_OCTAHEDRON = 1,
  PG_POLYHEDRON_ICOSAHEDRON = 2,
  PG_POLYHEDRON_DODECAHEDRON = 3,
};

// ---- upload ----

// Most vertices one submesh holds (16-bit indices).
static constexpr u32 PG_MESH_MAX_PART_VERTICES = 65535;

// The submesh handles of one upload, from the mesh's allocator; null and 0 for an empty mesh.
struct PgMeshUpload {
  u64* handles;
  u32 count;
};

// One chunk's streams as they go to the renderer's submesh description.
struct PgUploadChunk {
  u32 vertex_count;
  u32 index_count;
  const u16* indices;
  const v3* positions;
  const v3* normals;
  const v4* tangents;  // w: handedness sign
  const PgV2* uvs;     // scaled
  const v4* colors;    // null when the mesh has no colours
  u32 colors_f16;      // 1 with colours: ask the packer for half floats
  const u32* aux;
  const v3* outline_normals;
  aabb bounds;
};

// Where chunks go: the renderer (pg_mesh_upload) or any other receiver. Returns the handle.
struct PgUploadSink {
  u64 (*submit)(void* user, const PgUploadChunk* chunk);
  void* user;
};

// ---------------------------------------------------------------------------------------------
// Mesh

// Fills the record; positions, normals, uvs get max(vertex_capacity, 8), indices
// max(index_capacity, 8), parts 16; no optional stream on.
void pg_mesh_init(PgMesh* mesh, Arena* arena, u32 vertex_capacity, u32 index_capacity);
// Turns on the streams of `bits` not on yet, filled with their defaults for existing vertices.
void pg_mesh_enable_attributes(PgMesh* mesh, u32 bits);
// Appends one vertex (and default optional entries, the normal as outline normal); its index.
u32 pg_mesh_add_vertex(PgMesh* mesh, v3 position, v3 normal, PgV2 uv);
// Appends one entry to each optional stream that is on.
void pg_mesh_push_attributes(PgMesh* mesh, v4 color, u32 aux, v3 outline_normal);
void pg_mesh_add_triangle(PgMesh* mesh, u32 a, u32 b, u32 c);
// Closes the run from first_vertex to the end as a part; nothing for an empty run.
void pg_mesh_end_part(PgMesh* mesh, u32 first_vertex);
// Appends `from` (vertices, optional streams, indices and parts rebased) to `into`.
void pg_mesh_append(PgMesh* into, const PgMesh* from);
// Box of the positions; an empty mesh gives min = FLT_MAX and max = -FLT_MAX.
aabb pg_mesh_bounds(const PgMesh* mesh);
// Area-weighted vertex normals of the vertices from first_vertex on; (0, 1, 0) where they vanish.
void pg_mesh_compute_normals(PgMesh* mesh, u32 first_vertex);
// Applies a column-major 4 x 4 matrix to positions, its inverse transpose to (outline) normals.
void pg_mesh_transform(PgMesh* mesh, const f32 matrix[16], u32 first_vertex);
// Outline normals: sums of the normals of vertices within `tolerance` (<= 0: 1e-4) of an anchor.
void pg_mesh_weld_outline_normals(PgMesh* mesh, u32 first_vertex, f32 tolerance);
static inline u32 pg_mesh_triangle_count(const PgMesh* mesh) { return mesh->indices.count / 3; }
static inline u32 pg_mesh_vertex_count(const PgMesh* mesh) { return mesh->positions.count; }
// Sets every stream's count to zero; capacities and optional bits stay.
void pg_mesh_clear(PgMesh* mesh);
// Room for `vertices` vertices in every stream that is on and for `indices` indices (counts unchanged).
void pg_mesh_reserve(PgMesh* mesh, u32 vertices, u32 indices);

// Column-major 4 x 4 helpers: the identity, and the inverse transpose of the upper 3 x 3
// (cofactors over the determinant; zero for a singular matrix), rows of 3.
void pg_mat4_identity(f32 out[16]);
void pg_normal_matrix(const f32 m[16], f32 out[9]);

// ---------------------------------------------------------------------------------------------
// Triangulation

// Negative when p, q, r turn counter-clockwise.
f32 pg_area(const PgEarcutNode* p, const PgEarcutNode* q, const PgEarcutNode* r);
// Positive for a counter-clockwise contour.
f32 pg_signed_area(const PgV2* points, u32 count);
bool pg_segments_intersect(PgV2 p1, PgV2 q1, PgV2 p2, PgV2 q2);
// A new unlinked node; an exhausted pool is an assertion.
PgEarcutNode* pg_earcut_new_node(PgEarcutPool* pool, i32 i, PgV2 point);
// A ring of the points start..start + count - 1; its last node, null for no points.
PgEarcutNode* pg_earcut_linked_list(PgEarcutPool* pool, const PgV2* points, u32 start, u32 count, i32 clockwise);
// Removes duplicate and collinear nodes; the node that ends the walk.
PgEarcutNode* pg_earcut_filter_points(PgEarcutNode* start);
// Joins a and b by a diagonal into two rings; the copy of b.
PgEarcutNode* pg_earcut_split_polygon(PgEarcutPool* pool, PgEarcutNode* a, PgEarcutNode* b);
// Triangulates the outline with the holes whose hole_valid is set; clears hole_valid of holes that
// cannot be bridged. Triangles are indices into `points`.
void pg_triangulate(PgEarcutPool* pool, const PgV2* points, PgRange outline, const PgRange* holes, u32 hole_count,
                    i32* hole_valid, PgEarcutOutput* output);

// ---------------------------------------------------------------------------------------------
// Solids (each appends and closes its parts)

// Front cap at z = depth, back cap at z = 0, walls with optional chamfers. A bad outline is
// logged and nothing is added.
void pg_extrude(PgMesh* mesh, const PgExtrudeDesc* desc);
// Sweeps profile points (x from the axis, y height) about +y; fewer than 2 points adds nothing.
void pg_revolve(PgMesh* mesh, const PgV2* profile, u32 count, u32 segments, f32 phi_start, f32 phi_length);
void pg_cylinder(PgMesh* mesh, const PgCylinderDesc* desc);
void pg_sphere(PgMesh* mesh, const PgSphereDesc* desc);
// Centred box of full extent `size`, a grid of segments (below 1: 1) on each face.
void pg_box(PgMesh* mesh, v3 size, u32 x_segments, u32 y_segments, u32 z_segments);
// Box with edges and corners rounded by `radius` (clamped to half the smallest side); segments 0: 2.
void pg_round_box(PgMesh* mesh, v3 size, u32 segments, f32 radius);
// Platonic solid on the sphere of `radius`, each face cut into (detail + 1)^2 triangles.
void pg_polyhedron(PgMesh* mesh, u32 kind, f32 radius, u32 detail);
// Appends the point pushed onto the sphere of `radius`, radial normal, spherical uv; its index.
u32 pg_sphere_vertex(PgMesh* mesh, v3 point, f32 radius);

// ---------------------------------------------------------------------------------------------
// Upload (main thread)

// Uploads the mesh to the renderer as submeshes of at most 65535 vertices each.
PgMeshUpload pg_mesh_upload(RendererState* renderer, PgMesh* mesh, f32 uv_scale);
// The same into any sink.
PgMeshUpload pg_mesh_upload_to(const PgUploadSink* sink, PgMesh* mesh, f32 uv_scale);
// One chunk of 1..65535 vertices: tangents, scaled uvs, u16 indices, handed to the sink.
u64 pg_mesh_upload_part(const PgUploadSink* sink, const PgMesh* mesh, f32 uv_scale);
// Walks the triangles into chunks; with `handles`, uploads each chunk into it. The chunk count.
u32 pg_mesh_split(const PgUploadSink* sink, PgMesh* mesh, f32 uv_scale, u64* handles, u32 capacity);
// A new mesh in `mesh`'s arena with the remapped vertices and the chunk's indices.
PgMesh* pg_mesh_chunk(const PgMesh* mesh, const u32* remap, u32 chunk_vertex_count, const u32* chunk_indices,
                      u32 chunk_index_count);
