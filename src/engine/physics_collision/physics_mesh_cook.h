// Cooked physics meshes: a position-independent blob holding a bounding-volume tree over leaves of
// up to eight triangles in eight-lane structure-of-arrays form, with per-triangle vertex ids,
// source triangle indices and edge classification bits. Cooking, uniform scaled copies, the checks
// that make a blob from outside this process safe to read, and the tree's box query.
#pragma once

#include "engine/physics_collision/physics_collider.h"
#include "lib/base/base_arena.h"
#include "lib/formats/formats_blob.h"

// ---- records (in-memory layout == bytes of the blob, little-endian) ----------------------------

// One tree node. kind = data & 3: 0, 1, 2 an inner node split along x, y, z, whose first child is
// the next node and whose second child lies (data >> 2) nodes further; 3 a leaf of (data >> 2)
// triangles whose leaf index is `offset`.
struct PhysMeshNode {
  v3 lower;
  u32 data;
  v3 upper;
  u32 offset;
};

// Corners of a leaf's eight slots: nine runs of eight lanes (a.x a.y a.z b.x b.y b.z c.x c.y c.z).
struct PhysMeshLeaf {
  f32 v[72];
};

// The root at offset 0 of a cooked mesh; the six arrays follow it.
struct PhysicsMeshBlob {
  BlobPtr nodes;             // node_count PhysMeshNode, depth-first
  BlobPtr leaves;            // leaf_count PhysMeshLeaf
  BlobPtr vertex_ids;        // leaf_count × 24 u32: three caller vertex indices per slot
  BlobPtr edge_flags;        // leaf_count × 8 u8: bit e above/flat, bit 4 + e below/flat
  BlobPtr active_edges;      // leaf_count × 8 u8: bit e when edge e can make edge contacts
  BlobPtr source_triangles;  // leaf_count × 8 u32: the caller's triangle index per slot
  u32 triangle_count;        // kept triangles
  u32 leaf_count;
  u32 node_count;
  u32 depth;                 // node levels on the longest root-to-leaf path, at most 256
  aabb bounds;               // box of all kept triangles
};

static_assert(sizeof(PhysMeshNode) == 32, "PhysMeshNode layout");
static_assert(sizeof(PhysMeshLeaf) == 288, "PhysMeshLeaf layout");
static_assert(sizeof(PhysicsMeshBlob) == 136, "PhysicsMeshBlob layout");
static_assert(__builtin_offsetof(PhysicsMeshBlob, bounds) == 112, "PhysicsMeshBlob bounds offset");

// Deepest tree a query stack holds; deeper trees are refused.
static const u32 PHYS_MESH_MAX_DEPTH = 256;
// Triangles below this area are dropped by cooking.
static const f32 PHYS_MESH_MIN_AREA = 2.5e-7f;

// ---- functions (compiled once) -------------------------------------------------------------------

// Cooks a triangle mesh. midpoint_split != 0 takes the fast middle-of-centres tree builder, else the
// surface-area builder. Returns the root of a new zero-filled, 16-byte aligned blob from
// `allocator` (the caller frees it), or null with an ERROR on the channel "physics". Scratch comes
// from the calling lane's temporary arena that is not the one behind `allocator`.
PhysicsMeshBlob* physics_mesh_cook(const v3* vertices, u32 vertex_count, const u32* triangles, u32 triangle_count,
                                   u32 midpoint_split, Allocator* allocator);

// An independent copy of `mesh` with every coordinate multiplied by `scale` (finite, above 0); ids,
// slots, tree shape and edge bits unchanged. Null with an ERROR for a null mesh or a bad scale.
PhysicsMeshBlob* physics_mesh_scaled(const PhysicsMeshBlob* mesh, f32 scale, Allocator* allocator);

// Full check of a cooked mesh of `size` bytes from outside this process: every array inside the
// blob with its element size and type name, counts that agree, finite coordinates, node links and
// leaf indices and counts in range, every node reached once, and `depth` at most 256 and equal to
// the tree's true depth. Reads nothing outside [data, data + size). 1 when sound; else 0, with the
// reason in *out_reason when given (nothing is logged).
u32 physics_mesh_validate(const void* data, u64 size, const char** out_reason);

// Bytes of a cooked mesh: the end of its last array.
u64 physics_mesh_size(const PhysicsMeshBlob* mesh);

// The slot ids (leaf × 8 + lane) of the real triangles whose boxes overlap `box`, in tree order;
// writes at most `capacity` and returns the full count. The mesh must be cooked here or validated.
u32 phys_mesh_triangles_in_box(const PhysicsMeshBlob* mesh, aabb box, u32* out_ids, u32 capacity);

// Array accessors of a cooked mesh (no checks).
static inline const PhysMeshNode* phys_mesh_nodes(const PhysicsMeshBlob* m) {
  return (const PhysMeshNode*)((const u8*)&m->nodes + m->nodes.offset);
}
static inline const PhysMeshLeaf* phys_mesh_leaves(const PhysicsMeshBlob* m) {
  return (const PhysMeshLeaf*)((const u8*)&m->leaves + m->leaves.offset);
}
static inline const u32* phys_mesh_vertex_ids(const PhysicsMeshBlob* m) {
  return (const u32*)((const u8*)&m->vertex_ids + m->vertex_ids.offset);
}
static inline const u8* phys_mesh_edge_flags(const PhysicsMeshBlob* m) {
  return (const u8*)&m->edge_flags + m->edge_flags.offset;
}
static inline const u8* phys_mesh_active_edges(const PhysicsMeshBlob* m) {
  return (const u8*)&m->active_edges + m->active_edges.offset;
}
static inline const u32* phys_mesh_source_triangles(const PhysicsMeshBlob* m) {
  return (const u32*)((const u8*)&m->source_triangles + m->source_triangles.offset);
}
