// Terrains as the collision code reads them: the layout of a TerrainCollider's four-level block
// hierarchy, how a cell is cut into two triangles and how terrain triangles are numbered, and the
// routines every terrain user shares: bounds from the sections, a triangle's vertices, the
// triangle across an edge, the cell and height range of a box, a batch walk over the triangles of
// such a range, the four-wide triangle–box overlap test, and the two box gatherers (mesh and
// terrain) that the contact path fills its triangle cache from.
#pragma once

#include "engine/physics_collision/physics_collider.h"
#include "engine/physics_collision/physics_mesh_cook.h"

// ---- records ---------------------------------------------------------------------------------

// One block of any level (288 bytes). Bits and child entries are numbered local_row × 8 + local_col.
struct PhysTerrainBlock {
  i16 min_height;
  i16 max_height;
  i16 first_col;     // 8 × the block's own column
  i16 first_row;
  u64 diagonal_bits; // patches: 1 when the cell is cut from (col + 1, row) to (col, row + 1)
  u64 first_bits;    // patches: the cell's first triangle exists; above: the child holds a triangle
  u64 second_bits;   // patches: the cell's second triangle exists
  i16 child_min[64];
  i16 child_max[64];
};
static_assert(sizeof(PhysTerrainBlock) == TERRAIN_PATCH_BYTES, "terrain block layout");

// Corner table of the cell triangles: corner c of triangle k under diagonal bit g is the 2-bit code
// at g × 12 + k × 6 + c × 2 (bit 0 adds a column, bit 1 a row).
static const u32 PHYS_TERRAIN_CORNERS = 0x9D8C4Eu;

// A box swept from `origin` along `translation`, for the child walk of a block.
struct PhysTerrainSweep {
  v3 origin;
  v3 translation;
  v3 half_extents;
  v3 inverse;       // 1 / component, 0 on a parallel axis
  i32 parallel[3];  // |component| < 1e-12
};

// A child block or cell the swept box enters.
struct PhysTerrainSweepItem {
  f32 fraction;  // where the box enters it, at least 0
  u16 level;
  u16 triangles; // cells: bit 0 the first triangle exists, bit 1 the second; blocks 0
  i32 col;
  i32 row;
};

// Up to eight triangles in the leaf layout, then their ids and the count; lanes from the count on
// repeat the last triangle and id.
struct PhysTriangleBatch {
  f32 v[72];
  u32 ids[8];
  u32 count;
};

// A walk over the triangles of a region (filled from phys_terrain_region, see phys_terrain_cursor_init).
struct PhysTerrainCursor {
  const TerrainCollider* terrain;
  i32 first_col, last_col;
  i32 last_row;
  i32 first_patch_col, last_patch_col;
  i32 next_row;
  i32 row;
  i32 patch_row;       // -1 before the first row
  i32 next_patch_col;
  i16 lowest, highest;
  u32 pending;         // cells of the current row and patch still to emit
  u8 first_tri, second_tri;
  i32 patch_first_col;
  u8* patch_flags;     // one byte per patch column of the range, owned by the caller
};

// ---- functions -------------------------------------------------------------------------------

QX_PHYS_NS_BEGIN

// x from 0 to cols × sx, z from 0 to rows × sz, y over the sections' height bounds times sy (both
// 0 without sections or with an inverted range).
void phys_terrain_section_bounds(v3* out_lower, v3* out_upper, const TerrainCollider* terrain);
// Triangle `id`'s three vertices in the terrain's frame.
void phys_terrain_triangle(const TerrainCollider* terrain, u32 id, v3* p0, v3* p1, v3* p2);
// The same for triangle k (0 or 1) of cell (col, row), when the caller knows the cell.
void phys_terrain_cell_triangle(const TerrainCollider* terrain, i32 col, i32 row, u32 k, v3 out[3]);
// The triangle across edge e of triangle k of cell (col, row): 1 with its far vertex and unit
// normal (zero when degenerate); 0 past the grid or into a hole.
i32 phys_terrain_neighbor(const TerrainCollider* terrain, i32 row, i32 col, u32 k, u32 diagonal, u32 edge,
                          v3* out_far, v3* out_normal);
// The normal a cast reports for a hit on triangle `id` at `hit` with contact normal `contact`:
// the face normal unless the hit lies on an edge or vertex that borders no smooth neighbour.
v3* phys_terrain_hit_normal(v3* out, const TerrainCollider* terrain, u32 id, v3 hit, v3 contact);
// The children (level `level`) of `block` (level `level` + 1) that the swept box enters before
// `max_fraction`, sorted by entry (equal entries row-major); at most 64 written. `scratch` holds
// 32 f32.
u32 phys_terrain_sweep_children(const TerrainCollider* terrain, const PhysTerrainSweep* sweep, f32 max_fraction,
                                const PhysTerrainBlock* block, u32 level, f32* scratch, PhysTerrainSweepItem* out);
// The cell and height range under a box: 1 when the box covers part of the grid. Coordinates are
// clamped in float before they become cells; a NaN counts as outside.
i32 phys_terrain_region(const TerrainCollider* terrain, v3 lower, v3 upper, i32* first_col, i32* last_col,
                        i32* first_row, i32* last_row, i16* lowest, i16* highest);
// Sets a cursor up over a region; `flags` holds last_col / 8 − first_col / 8 + 1 bytes.
void phys_terrain_cursor_init(PhysTerrainCursor* cursor, const TerrainCollider* terrain, i32 first_col, i32 last_col,
                              i32 first_row, i32 last_row, i16 lowest, i16 highest, u8* flags);
// The next batch of the region's triangles (a cell never splits across batches); 0 when done.
u32 phys_terrain_batch_next(PhysTerrainCursor* cursor, PhysTriangleBatch* batch);
// Lanes of the batch whose triangle overlaps the box (rows take terrain coordinates into the box's
// frame); touching counts.
u32 phys_triangle_batch_overlap_box(const PhysTriangleBatch* batch, v3 center, const v3 rows[3], v3 half_extents);
// Four triangles of a leaf (lanes first_lane .. first_lane + 3) against an axis-aligned box by the
// thirteen separating axes; bit j when triangle first_lane + j overlaps (touching counts).
u32 phys_tri4_box_overlap(const PhysMeshLeaf* leaf, u32 first_lane, v3 center, v3 half_extents);
// Mesh triangles whose triangle (not only its box) overlaps `box`, in tree order; at most
// `capacity` ids written and returned.
u32 phys_mesh_triangles_touching_box(const PhysicsMeshBlob* mesh, aabb box, u32* out_ids, u32 capacity);
// Terrain triangles overlapping `box`, with their corners (3 per triangle) when `corners` is given;
// at most `capacity` written and returned. Scratch from the calling lane's temporary arena.
u32 phys_terrain_triangles_in_box(const TerrainCollider* terrain, aabb box, u32* out_ids, v3* corners, u32 capacity);
// Edge flags of a terrain triangle as a cooked mesh has them: bit e when the neighbour's far vertex
// lies above the plane or the edge is flat, bit 4 + e when below or flat; none without a neighbour.
u32 phys_terrain_edge_flags(const TerrainCollider* terrain, u32 id);
// The three grid vertex ids of a terrain triangle.
void phys_terrain_vertex_ids(const TerrainCollider* terrain, u32 id, u32 out[3]);

QX_PHYS_NS_END
