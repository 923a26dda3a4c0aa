// Terrain routines shared by every terrain user, and the two triangle gatherers of the contact
// path. Nothing here allocates except the gatherers' scratch on the calling lane's temporary arena.
#include "engine/physics_collision/physics_terrain.h"
#include "engine/physics_collision/physics_query.h"
#include "os/core/os_thread_context.h"

#include <math.h>
#include <string.h>

// Reads a grid of 16-bit heights as collision triangles and answers queries about them. Cell and
// id helpers at the top turn a cell, its diagonal bit and a triangle index k into corners; the
// numbering id = 2 × (col + row × cols) + k ties the routines together. A box query goes through
// region, cursor and batches into a four-wide overlap test, which the mesh walk shares. Edge flags
// and hit normals are both built on the neighbour lookup, and the sweep routine expands one
// hierarchy block into children ordered by entry. Routines given a cell or id do not check it
// against the grid or for holes.
QX_PHYS_NS_BEGIN

static const PhysTerrainBlock* phys_terrain_patch(const TerrainCollider* t, i32 col, i32 row) {
  // Patches are 8 × 8 cells stored row-major. Cell (10, 17) lies in patch column 1, patch row 2,
  // and its bit there is (17 & 7) × 8 + (10 & 7) = 10. A cell outside the grid would index a wrong
  // patch, so callers must range-check first.
  return (const PhysTerrainBlock*)t->patches + ((col >> 3) + (row >> 3) * t->patches_per_row);
}

static u32 phys_terrain_diagonal(const TerrainCollider* t, i32 col, i32 row) {
  return (u32)(phys_terrain_patch(t, col, row)->diagonal_bits >> (((row & 7) << 3) + (col & 7))) & 1u;
}

static bool phys_terrain_has(const TerrainCollider* t, i32 col, i32 row, u32 k) {
  const PhysTerrainBlock* p = phys_terrain_patch(t, col, row);
  u64 bits = k ? p->second_bits : p->first_bits;
  return ((bits >> (((row & 7) << 3) + (col & 7))) & 1u) != 0;
}

// Under diagonal 0 the codes read 2, 3, 0 for triangle 0 and 1, 0, 3 for triangle 1; under
// diagonal 1 they read 0, 2, 1 and 3, 1, 2. Either way triangle 0 owns the cell's low-column side
// and triangle 1 the high-column side, which phys_terrain_neighbor depends on. Changing the table
// also changes winding and edge numbering.
static u32 phys_corner_code(u32 diagonal, u32 k, u32 c) { return (PHYS_TERRAIN_CORNERS >> (diagonal * 12 + k * 6 + c * 2)) & 3u; }

static v3 phys_terrain_point(const TerrainCollider* t, i32 x, i32 y) {
  // There is one more vertex than cells along a row, hence the cols + 1 stride. The product is
  // taken in 64 bits so a large grid cannot overflow it.
  i16 h = t->heights[(u64)x + (u64)(t->cols + 1) * (u64)y];
  return v3{(f32)x * t->scale.x, (f32)h * t->scale.y, (f32)y * t->scale.z};
}

static void phys_cell_triangle(const TerrainCollider* t, i32 col, i32 row, u32 k, u32 diagonal, v3 p[3]) {
  for (u32 c = 0; c < 3; ++c) {
    u32 code = phys_corner_code(diagonal, k, c);
    p[c] = phys_terrain_point(t, col + (i32)(code & 1u), row + (i32)(code >> 1));
  }
}

void phys_terrain_section_bounds(v3* out_lower, v3* out_upper, const TerrainCollider* t) {
  i32 lo = 0, hi = 0;
  bool any = false;
  if (t->sections && t->section_rows > 0 && t->sections_per_row > 0) {
    const PhysTerrainBlock* s = (const PhysTerrainBlock*)t->sections;
    u64 n = (u64)t->section_rows * (u64)t->sections_per_row;
    for (u64 i = 0; i < n; ++i) {
      // The first section seeds both bounds, so the initial zeros never widen a terrain that lies
      // wholly above or below height 0.
      if (!any || s[i].min_height < lo) lo = s[i].min_height;
      if (!any || s[i].max_height > hi) hi = s[i].max_height;
      any = true;
    }
  }
  if (!any || lo > hi) lo = hi = 0;
  *out_lower = v3{0, (f32)lo * t->scale.y, 0};
  *out_upper = v3{(f32)t->cols * t->scale.x, (f32)hi * t->scale.y, (f32)t->rows * t->scale.z};
}

void phys_terrain_triangle(const TerrainCollider* t, u32 id, v3* p0, v3* p1, v3* p2) {
  // Undoes the id numbering: with 100 columns, id 2507 is cell 1253 and k = 1, so row 12 and
  // column 53. The divisor requires cols to be nonzero.
  u32 cell = id >> 1, k = id & 1u;
  i32 row = (i32)(cell / (u32)t->cols), col = (i32)(cell % (u32)t->cols);
  v3 p[3];
  phys_cell_triangle(t, col, row, k, phys_terrain_diagonal(t, col, row), p);
  *p0 = p[0];
  *p1 = p[1];
  *p2 = p[2];
}

void phys_terrain_cell_triangle(const TerrainCollider* t, i32 col, i32 row, u32 k, v3 out[3]) {
  phys_cell_triangle(t, col, row, k, phys_terrain_diagonal(t, col, row), out);
}

void phys_terrain_vertex_ids(const TerrainCollider* t, u32 id, u32 out[3]) {
  u32 cell = id >> 1, k = id & 1u;
  u32 row = cell / (u32)t->cols, col = cell % (u32)t->cols;
  u32 g = phys_terrain_diagonal(t, (i32)col, (i32)row);
  for (u32 c = 0; c < 3; ++c) {
    u32 code = phys_corner_code(g, k, c);
    // Vertex ids use the cols + 1 stride of the height array, not the cell stride. With 100
    // columns, cell (53, 12), diagonal 0 and k = 1 give 1266, 1265 and 1367. Triangles sharing a
    // grid point therefore get the same id for it.
    out[c] = (col + (code & 1u)) + ((u32)t->cols + 1u) * (row + (code >> 1));
  }
}

i32 phys_terrain_neighbor(const TerrainCollider* t, i32 row, i32 col, u32 k, u32 diagonal, u32 edge, v3* out_far,
                          v3* out_normal) {
  // Edge e runs from corner e to corner e + 1, wrapping after 2. The column and row bits shared by
  // its two corners tell which side of the cell it lies on; if they share neither, it is the cut
  // through the cell.
  u32 ca = phys_corner_code(diagonal, k, edge), cb = phys_corner_code(diagonal, k, (edge + 1) % 3);
  i32 ncol = col, nrow = row;
  u32 nk;
  if ((ca & 1u) == 0 && (cb & 1u) == 0) {
    ncol = col - 1;
    // Across the low-column side the neighbour is triangle 1 under both diagonals, so its diagonal
    // need not be read before the range check below. The high-column side is the mirror case with
    // triangle 0.
    nk = 1;
  } else if ((ca & 1u) && (cb & 1u)) {
    ncol = col + 1;
    nk = 0;
  } else if ((ca >> 1) && (cb >> 1)) {
    nrow = row + 1;
    // The row check must come before the next line, which reads the neighbour cell's diagonal from
    // its patch. Which triangle touches a row side depends on that diagonal: on the low-row side
    // it is triangle 1 under diagonal 0 and triangle 0 under diagonal 1.
    if (nrow >= t->rows) return 0;
    nk = phys_terrain_diagonal(t, ncol, nrow) ? 0u : 1u;
  } else if (!(ca >> 1) && !(cb >> 1)) {
    nrow = row - 1;
    if (nrow < 0) return 0;
    nk = phys_terrain_diagonal(t, ncol, nrow) ? 1u : 0u;
  } else {
    nk = k ^ 1u;
  }
  if (ncol < 0 || ncol >= t->cols || nrow < 0 || nrow >= t->rows) return 0;
  if (!phys_terrain_has(t, ncol, nrow, nk)) return 0;
  u32 ng = phys_terrain_diagonal(t, ncol, nrow);
  v3 p[3];
  phys_cell_triangle(t, ncol, nrow, nk, ng, p);
  // The far vertex is the one whose grid point is neither edge corner.
  i32 ax = col + (i32)(ca & 1u), ay = row + (i32)(ca >> 1), bx = col + (i32)(cb & 1u), by = row + (i32)(cb >> 1);
  // Corner codes are relative to their own cell, so the same point has different codes in the two
  // cells. Comparing absolute grid coordinates finds the one corner that is not on the shared
  // edge.
  for (u32 c = 0; c < 3; ++c) {
    u32 code = phys_corner_code(ng, nk, c);
    i32 x = ncol + (i32)(code & 1u), y = nrow + (i32)(code >> 1);
    if ((x == ax && y == ay) || (x == bx && y == by)) continue;
    *out_far = p[c];
  }
  v3 n = v3_cross(v3_sub(p[1], p[0]), v3_sub(p[2], p[0]));
  f32 l2 = v3_len_sq(n);
  *out_normal = l2 > 1.1754944e-35f ? v3_scale(n, 1.0f / sqrtf(l2)) : v3{0, 0, 0};
  return 1;
}

// floor(v) clamped into [lo, hi] in float; false for NaN.
static inline f32 phys_floor_clamped(f32 v, f32 lo, f32 hi) {
  f32 f = floorf(v);
  return f < lo ? lo : (f > hi ? hi : f);
}

i32 phys_terrain_region(const TerrainCollider* t, v3 l, v3 u, i32* first_col, i32* last_col, i32* first_row,
                        i32* last_row, i16* lowest, i16* highest) {
  // Cells are found in float and clamped there (to one cell beyond the grid on each side) before
  // they become integers, so huge coordinates never overflow a conversion.
  f32 cols = (f32)t->cols, rows = (f32)t->rows;
  f32 c_lo = floorf(l.x / t->scale.x), c_hi = floorf(u.x / t->scale.x);
  f32 r_lo = floorf(l.z / t->scale.z), r_hi = floorf(u.z / t->scale.z);
  // The comparisons are written negated so that a NaN makes them fail and the box is rejected,
  // along with an inverted one. The next line rejects boxes wholly off the grid, so that clamping
  // cannot pull them onto a border cell.
  if (!(c_hi >= c_lo) || !(r_hi >= r_lo) || !(u.y >= l.y)) return 0;
  if (!(c_hi >= 0.0f) || !(r_hi >= 0.0f) || !(c_lo <= cols - 1.0f) || !(r_lo <= rows - 1.0f)) return 0;
  *first_col = (i32)(c_lo < 0.0f ? 0.0f : c_lo);
  *last_col = (i32)(c_hi > cols - 1.0f ? cols - 1.0f : c_hi);
  *first_row = (i32)(r_lo < 0.0f ? 0.0f : r_lo);
  *last_row = (i32)(r_hi > rows - 1.0f ? rows - 1.0f : r_hi);
  *lowest = (i16)phys_floor_clamped(l.y / t->scale.y, -32768.0f, 32767.0f);
  // The top rounds up while the bottom rounds down, so the integer range never loses part of the
  // box. With a height scale of 0.5, y from 1.2 to 1.3 is 2.4 to 2.6 in height units and becomes 2
  // to 3.
  f32 top = ceilf(u.y / t->scale.y);
  *highest = (i16)(top < -32768.0f ? -32768.0f : (top > 32767.0f ? 32767.0f : top));
  return 1;
}

void phys_terrain_cursor_init(PhysTerrainCursor* c, const TerrainCollider* t, i32 first_col, i32 last_col, i32 first_row,
                              i32 last_row, i16 lowest, i16 highest, u8* flags) {
  memset(c, 0, sizeof(*c));
  c->terrain = t;
  c->first_col = first_col;
  c->last_col = last_col;
  c->last_row = last_row;
  c->first_patch_col = first_col >> 3;
  c->last_patch_col = last_col >> 3;
  c->next_row = first_row;
  c->row = first_row;
  c->patch_row = -1;
  // One past the last patch column means "row finished", so the first batch call starts by
  // fetching first_row. Together with patch_row = -1 this makes that call fill the patch flags
  // before reading them.
  c->next_patch_col = c->last_patch_col + 1;
  c->lowest = lowest;
  c->highest = highest;
  c->patch_flags = flags;
}

static void phys_batch_put(PhysTriangleBatch* b, u32 lane, const v3 p[3], u32 id) {
  for (u32 c = 0; c < 3; ++c) {
    b->v[(c * 3 + 0) * 8 + lane] = p[c].x;
    b->v[(c * 3 + 1) * 8 + lane] = p[c].y;
    b->v[(c * 3 + 2) * 8 + lane] = p[c].z;
  }
  b->ids[lane] = id;
}

// Resumable walk: the cursor keeps the row, the next patch column and the cells still pending, so
// each call goes on where the last one stopped. Order is row by row, then patch by patch, then by
// column, with triangle 0 before triangle 1.
u32 phys_terrain_batch_next(PhysTerrainCursor* cur, PhysTriangleBatch* b) {
  const TerrainCollider* t = cur->terrain;
  const PhysTerrainBlock* patches = (const PhysTerrainBlock*)t->patches;
  u32 count = 0;
  // A cell adds up to two triangles, so a new one is started only while at least two of the eight
  // lanes are free. A batch can therefore end with seven.
  while (count <= 6) {
    if (cur->pending == 0) {
      if (cur->next_patch_col > cur->last_patch_col) {
        if (cur->next_row > cur->last_row) break;
        cur->row = cur->next_row++;
        // Flags are worked out once per patch row and reused for its up to eight cell rows. They
        // drop patches that miss the height range or hold no triangle. The array is indexed from
        // first_patch_col, not from zero.
        if ((cur->row >> 3) != cur->patch_row) {
          cur->patch_row = cur->row >> 3;
          for (i32 pc = cur->first_patch_col; pc <= cur->last_patch_col; ++pc) {
            const PhysTerrainBlock* p = &patches[pc + cur->patch_row * t->patches_per_row];
            cur->patch_flags[pc - cur->first_patch_col] =
                cur->highest >= p->min_height && p->max_height >= cur->lowest && (p->first_bits | p->second_bits) != 0;
          }
        }
        cur->next_patch_col = cur->first_patch_col;
      }
      i32 pc = cur->next_patch_col++;
      if (!cur->patch_flags[pc - cur->first_patch_col]) continue;
      const PhysTerrainBlock* p = &patches[pc + cur->patch_row * t->patches_per_row];
      u32 r = (u32)(cur->row & 7);
      // Each row of a patch is one byte of the 64-bit masks, so row 2 is bits 16 to 23. The loop
      // below keeps the cells within the column range whose own heights meet the query and which
      // have at least one triangle.
      u8 first = (u8)(p->first_bits >> (r * 8)), second = (u8)(p->second_bits >> (r * 8));
      u32 pending = 0;
      for (u32 lc = 0; lc < 8; ++lc) {
        i32 col = pc * 8 + (i32)lc;
        if (col < cur->first_col || col > cur->last_col) continue;
        u32 e = r * 8 + lc;
        if (p->child_min[e] > cur->highest || p->child_max[e] < cur->lowest) continue;
        if (!(((first | second) >> lc) & 1u)) continue;
        pending |= 1u << lc;
      }
      cur->pending = pending;
      cur->first_tri = first;
      cur->second_tri = second;
      cur->patch_first_col = pc * 8;
      // Goes back to the top even when no cell survived: pending is then still 0 and the next
      // patch column is tried.
      continue;
    }
    u32 lc = (u32)__builtin_ctz(cur->pending);
    cur->pending &= cur->pending - 1;
    i32 col = cur->patch_first_col + (i32)lc;
    u32 g = phys_terrain_diagonal(t, col, cur->row);
    for (u32 k = 0; k < 2; ++k) {
      u8 bits = k ? cur->second_tri : cur->first_tri;
      if (!((bits >> lc) & 1u)) continue;
      v3 p[3];
      phys_cell_triangle(t, col, cur->row, k, g, p);
      phys_batch_put(b, count, p, ((u32)col + (u32)cur->row * (u32)t->cols) * 2u + k);
      ++count;
    }
  }
  b->count = count;
  if (count == 0) return 0;
  // The overlap test reads lanes in groups of four, so unused lanes must hold defined values. With
  // a count of 5, lanes 5 to 7 copy lane 4; the test masks their result bits off again.
  for (u32 lane = count; lane < 8; ++lane) {
    for (u32 r = 0; r < 9; ++r) b->v[r * 8 + lane] = b->v[r * 8 + count - 1];
    b->ids[lane] = b->ids[count - 1];
  }
  return count;
}

// Gathers four lanes of the leaf layout, where coordinate a of corner c in a lane sits at (c × 3 +
// a) × 8 + lane. Corners are moved to the box centre first and then rotated, so the box is centred
// on the origin. Null rows mean the axes already match.
static void phys_lanes4(const f32* v, u32 first, v3 center, const v3* rows, PhysV3x4* p0, PhysV3x4* p1, PhysV3x4* p2) {
  PhysV3x4* out[3] = {p0, p1, p2};
  for (u32 c = 0; c < 3; ++c) {
    for (u32 j = 0; j < 4; ++j) {
      v3 q = {v[(c * 3 + 0) * 8 + first + j] - center.x, v[(c * 3 + 1) * 8 + first + j] - center.y,
              v[(c * 3 + 2) * 8 + first + j] - center.z};
      if (rows) q = v3{v3_dot(rows[0], q), v3_dot(rows[1], q), v3_dot(rows[2], q)};
      out[c]->x[j] = q.x;
      out[c]->y[j] = q.y;
      out[c]->z[j] = q.z;
    }
  }
}

static u32 phys_overlap4(const f32* v, u32 first, v3 center, const v3* rows, v3 half) {
  PhysV3x4 p0, p1, p2;
  phys_lanes4(v, first, center, rows, &p0, &p1, &p2);
  // A triangle whose corners all lie within 0.999 of the box's half extents overlaps it: no axis
  // can separate them, rounding included. Only when some triangle is not such are the 13 axes
  // tested.
  v3 in = v3_scale(half, 0.999f);
  const PhysV3x4* corners[3] = {&p0, &p1, &p2};
  u32 inside = 0;
  for (u32 j = 0; j < 4; ++j) {
    bool all = true;
    for (u32 c = 0; c < 3; ++c)
      all &= fabsf(corners[c]->x[j]) <= in.x && fabsf(corners[c]->y[j]) <= in.y && fabsf(corners[c]->z[j]) <= in.z;
    inside |= (all ? 1u : 0u) << j;
  }
  if (inside == 15u) return inside;
  u32 sep[4];
  phys_box_triangles4_separated(&p0, &p1, &p2, half, sep);
  u32 mask = 0;
  for (u32 j = 0; j < 4; ++j) mask |= (sep[j] ? 0u : 1u) << j;
  // Triangles accepted by the corner test stay accepted, whatever rounding does to the axis test
  // for their lane.
  return mask | inside;
}

u32 phys_triangle_batch_overlap_box(const PhysTriangleBatch* b, v3 center, const v3 rows[3], v3 half) {
  u32 mask = 0;
  for (u32 first = 0; first < b->count; first += 4) mask |= phys_overlap4(b->v, first, center, rows, half) << first;
  // Removes the padding lanes, which would otherwise report the last triangle again: a count of 5
  // keeps mask 31. The guard is there because shifting a 32-bit value by 32 or more is undefined.
  return b->count >= 32 ? mask : mask & ((1u << b->count) - 1u);
}

u32 phys_tri4_box_overlap(const PhysMeshLeaf* leaf, u32 first_lane, v3 center, v3 half) {
  return phys_overlap4(leaf->v, first_lane, center, nullptr, half);
}

// Depth-first walk without recursion. In a node's data the low two bits equal to 3 mark a leaf,
// whose upper bits are its triangle count; in an inner node they are the distance to the second
// child. Stopping at capacity leaves later hits unreported, so a full result may be incomplete.
u32 phys_mesh_triangles_touching_box(const PhysicsMeshBlob* mesh, aabb box, u32* out_ids, u32 capacity) {
  // A mesh without nodes or triangles (a root with no tree behind it) holds nothing to walk.
  if (capacity == 0 || mesh->node_count == 0 || mesh->triangle_count == 0) return 0;
  const PhysMeshNode* nodes = phys_mesh_nodes(mesh);
  const PhysMeshLeaf* leaves = phys_mesh_leaves(mesh);
  v3 c = v3_scale(v3_add(box.min, box.max), 0.5f);
  v3 h = v3_sub(box.max, c);
  u32 stack[PHYS_MESH_MAX_DEPTH + 1];
  u32 top = 0, found = 0;
  u32 node = 0;
  for (;;) {
    const PhysMeshNode* nd = &nodes[node];
    bool hit = box.max.x >= nd->lower.x && box.min.x <= nd->upper.x && box.max.y >= nd->lower.y &&
               box.min.y <= nd->upper.y && box.max.z >= nd->lower.z && box.min.z <= nd->upper.z;
    if (hit && (nd->data & 3u) != 3u) {
      // The first child directly follows its parent, so only the second is stacked. Node 4 with an
      // upper value of 7 stacks node 11 and goes on to node 5. Each level descended leaves at most
      // one entry, which is what bounds the stack by tree depth.
      stack[top++] = node + (nd->data >> 2);
      node = node + 1;
      continue;
    }
    if (hit) {
      u32 n = nd->data >> 2;
      const PhysMeshLeaf* leaf = &leaves[nd->offset];
      u32 mask = n ? phys_tri4_box_overlap(leaf, 0, c, h) : 0;
      if (n > 4) mask |= phys_tri4_box_overlap(leaf, 4, c, h) << 4;
      // Drops lanes beyond the leaf's triangle count n. Ids are leaf index × 8 + lane, so lane 2
      // of leaf 3 is id 26, and unused lanes leave gaps in the numbering.
      mask &= (1u << n) - 1u;
      while (mask) {
        u32 lane = (u32)__builtin_ctz(mask);
        mask &= mask - 1;
        out_ids[found++] = nd->offset * 8 + lane;
        if (found == capacity) return found;
      }
    }
    if (!top) break;
    node = stack[--top];
  }
  return found;
}

u32 phys_terrain_triangles_in_box(const TerrainCollider* t, aabb box, u32* out_ids, v3* corners, u32 capacity) {
  if (capacity == 0) return 0;
  i32 c0, c1, r0, r1;
  i16 lo, hi;
  if (!phys_terrain_region(t, box.min, box.max, &c0, &c1, &r0, &r1, &lo, &hi)) return 0;
  // The scope opens after the early returns, so every path that begins it also reaches its end.
  // The flags and the batch live in it and are gone on return; only the caller's arrays keep
  // results.
  TempScope scope;
  temp_scope_begin(&scope, tctx_scratch_arena(nullptr));
  u8* flags = (u8*)arena_alloc(scope.arena, (u64)((c1 >> 3) - (c0 >> 3) + 1), 8, 1);
  PhysTriangleBatch* batch = (PhysTriangleBatch*)arena_alloc(scope.arena, sizeof(PhysTriangleBatch), 64, 0);
  PhysTerrainCursor cur;
  phys_terrain_cursor_init(&cur, t, c0, c1, r0, r1, lo, hi, flags);
  static const v3 identity[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  v3 center = v3_scale(v3_add(box.min, box.max), 0.5f);
  v3 half = v3_sub(box.max, center);
  u32 found = 0;
  // Capacity is tested before the next batch is fetched and again for each hit, so neither output
  // array is overrun. Hits left over in the last batch are dropped.
  while (found < capacity && phys_terrain_batch_next(&cur, batch)) {
    u32 mask = phys_triangle_batch_overlap_box(batch, center, identity, half);
    while (mask && found < capacity) {
      u32 lane = (u32)__builtin_ctz(mask);
      mask &= mask - 1;
      if (corners) {
        for (u32 c = 0; c < 3; ++c)
          corners[found * 3 + c] = v3{batch->v[(c * 3) * 8 + lane], batch->v[(c * 3 + 1) * 8 + lane],
                                      batch->v[(c * 3 + 2) * 8 + lane]};
      }
      out_ids[found++] = batch->ids[lane];
    }
  }
  temp_scope_end(&scope);
  return found;
}

u32 phys_terrain_edge_flags(const TerrainCollider* t, u32 id) {
  u32 cell = id >> 1, k = id & 1u;
  i32 row = (i32)(cell / (u32)t->cols), col = (i32)(cell % (u32)t->cols);
  u32 g = phys_terrain_diagonal(t, col, row);
  v3 p[3];
  phys_cell_triangle(t, col, row, k, g, p);
  v3 n = v3_cross(v3_sub(p[1], p[0]), v3_sub(p[2], p[0]));
  f32 l2 = v3_len_sq(n);
  n = l2 > 1.1754944e-35f ? v3_scale(n, 1.0f / sqrtf(l2)) : v3{0, 0, 0};
  f32 offset = v3_dot(n, p[0]);
  u32 flags = 0;
  for (u32 e = 0; e < 3; ++e) {
    v3 far, m;
    if (!phys_terrain_neighbor(t, row, col, k, g, e, &far, &m)) continue;
    f32 d = v3_dot(n, far) - offset;
    // A dot product above 0.9962 means the normals differ by less than about 5 degrees. Such an
    // edge sets both bits whatever the sign of d: a flat edge 1 gives bits 1 and 5. A degenerate
    // triangle has a zero normal, so d is 0, nothing is flat and no flag is set.
    bool flat = v3_dot(n, m) > 0.9962f;
    if (d > 0.0f || flat) flags |= 1u << e;
    if (d < 0.0f || flat) flags |= 1u << (4 + e);
  }
  return flags;
}

v3* phys_terrain_hit_normal(v3* out, const TerrainCollider* t, u32 id, v3 hit, v3 contact) {
  u32 cell = id >> 1, k = id & 1u;
  i32 row = (i32)(cell / (u32)t->cols), col = (i32)(cell % (u32)t->cols);
  u32 g = phys_terrain_diagonal(t, col, row);
  v3 p[3];
  phys_cell_triangle(t, col, row, k, g, p);
  v3 f = v3_cross(v3_sub(p[1], p[0]), v3_sub(p[2], p[0]));
  f32 l2 = v3_len_sq(f);
  f = l2 > 1.1754944e-35f ? v3_scale(f, 1.0f / sqrtf(l2)) : v3{0, 0, 0};
  f32 offset = v3_dot(f, p[0]);
  // Bit e marks an edge on which the contact normal may be kept: one with no neighbour, one folded
  // back almost onto this face, or one whose neighbour does not rise above the plane and bends by
  // more than about 5 degrees. A degenerate triangle has f = 0, which makes all three active, so
  // its zero normal is never returned.
  u32 active = 0;
  for (u32 e = 0; e < 3; ++e) {
    v3 far, m;
    if (!phys_terrain_neighbor(t, row, col, k, g, e, &far, &m)) {
      active |= 1u << e;
      continue;
    }
    f32 fm = v3_dot(f, m);
    if (fm < -0.999848f || (v3_dot(f, far) - offset <= 0.0f && fm < 0.996195f)) active |= 1u << e;
  }
  if (active == 7u) {
    *out = contact;
    return out;
  }
  if (active == 0) {
    *out = f;
    return out;
  }
  // A contact normal within about 1 degree of the face normal is kept as it is. Comparing against
  // its length means it need not be a unit vector.
  if (v3_dot(contact, f) > sqrtf(v3_len_sq(contact)) * 0.999848f) {
    *out = contact;
    return out;
  }
  f32 w0, w1, w2;
  phys_triangle_barycentric(v3_sub(p[0], hit), v3_sub(p[1], hit), v3_sub(p[2], hit), &w0, &w1, &w2);
  // Gives the edges the hit lies on, as bits matching active. Near corner 0 these are edges 0 and
  // 2, so 5; a weight near 0 means the edge opposite that corner. Corners are tested first because
  // two weights are near 0 there. With only edge 1 active, a hit at corner 1 (3) keeps the contact
  // normal and one at corner 0 (5) takes the face normal.
  u32 feature = w0 > 0.9999f ? 5u : w1 > 0.9999f ? 3u : w2 > 0.9999f ? 6u : w0 < 1e-4f ? 2u : w1 < 1e-4f ? 4u : w2 < 1e-4f ? 1u : 0u;
  *out = (feature & active) ? contact : f;
  return out;
}

// Entry and exit of the sweep through the slab [lo, hi] on one axis; false when a parallel sweep
// lies outside it.
static bool phys_sweep_slab(const PhysTerrainSweep* s, u32 axis, f32 lo, f32 hi, f32* entry, f32* exit) {
  f32 o = v3_get(s->origin, axis);
  // A parallel axis has no crossing times, so it either rejects the sweep or returns the widest
  // interval, leaving the other axes to decide.
  if (s->parallel[axis]) {
    if (o < lo || o > hi) return false;
    *entry = -3.4028235e38f;
    *exit = 3.4028235e38f;
    return true;
  }
  f32 inv = v3_get(s->inverse, axis);
  // Times are fractions of the translation: from origin 0 with translation 8, the slab from 2 to 4
  // is entered at 0.25 and left at 0.5. A negative direction meets hi first, hence the ordering of
  // a and b.
  f32 a = (lo - o) * inv, b = (hi - o) * inv;
  *entry = a < b ? a : b;
  *exit = a < b ? b : a;
  return true;
}

u32 phys_terrain_sweep_children(const TerrainCollider* t, const PhysTerrainSweep* s, f32 T, const PhysTerrainBlock* block,
                                u32 level, f32* scratch, PhysTerrainSweepItem* out) {
  i32 cols, rows;
  switch (level) {
    case 0: cols = t->cols, rows = t->rows; break;
    case 1: cols = t->patches_per_row, rows = t->patch_rows; break;
    case 2: cols = t->tiles_per_row, rows = t->tile_rows; break;
    default: cols = t->quarters_per_row, rows = t->quarter_rows; break;
  }
  // A child spans 1, 8, 64 or 512 cells for levels 0 to 3.
  i32 span = 1 << (3 * level);
  f32 wx = (f32)span * t->scale.x, wz = (f32)span * t->scale.z;
  v3 o = s->origin, d = s->translation, h = s->half_extents;
  // Area covered by the box up to fraction T, used to narrow the child range. Below, the children
  // are grown by the half extents instead, so the box can be swept as a point.
  f32 x_lo = fminf(o.x, o.x + T * d.x) - h.x, x_hi = fmaxf(o.x, o.x + T * d.x) + h.x;
  f32 z_lo = fminf(o.z, o.z + T * d.z) - h.z, z_hi = fmaxf(o.z, o.z + T * d.z) + h.z;
  f32 fc0 = floorf(x_lo / wx), fc1 = floorf(x_hi / wx), fr0 = floorf(z_lo / wz), fr1 = floorf(z_hi / wz);
  f32 c0f = fmaxf((f32)block->first_col, fc0), r0f = fmaxf((f32)block->first_row, fr0);
  f32 c1f = fminf(fminf((f32)block->first_col + 7.0f, (f32)(cols - 1)), fc1);
  f32 r1f = fminf(fminf((f32)block->first_row + 7.0f, (f32)(rows - 1)), fr1);
  if (!(c1f >= c0f) || !(r1f >= r0f)) return 0;
  i32 c0 = (i32)c0f, c1 = (i32)c1f, r0 = (i32)r0f, r1 = (i32)r1f;
  f32* col_in = scratch;
  f32* col_out = scratch + 8;
  f32* row_in = scratch + 16;
  f32* row_out = scratch + 24;
  // Column and row slabs are solved once each, at most 16 tests for up to 64 children. These masks
  // and the scratch arrays count from c0 and r0, whereas the block's own bits count from first_col
  // and first_row.
  u32 col_ok = 0, row_ok = 0;
  for (i32 c = c0; c <= c1; ++c) {
    f32 lo = (f32)c * wx - h.x;
    // The last child may reach past the grid, so its far side is cut at the terrain's edge: with
    // 20 columns, level 1 child 2 ends at 20, not 24.
    f32 hi = (f32)((c + 1) * span < t->cols ? (c + 1) * span : t->cols) * t->scale.x + h.x;
    if (phys_sweep_slab(s, 0, lo, hi, &col_in[c - c0], &col_out[c - c0])) col_ok |= 1u << (c - c0);
  }
  for (i32 r = r0; r <= r1; ++r) {
    f32 lo = (f32)r * wz - h.z;
    f32 hi = (f32)((r + 1) * span < t->rows ? (r + 1) * span : t->rows) * t->scale.z + h.z;
    if (phys_sweep_slab(s, 2, lo, hi, &row_in[r - r0], &row_out[r - r0])) row_ok |= 1u << (r - r0);
  }
  u32 n = 0;
  for (i32 r = r0; r <= r1; ++r) {
    if (!((row_ok >> (r - r0)) & 1u)) continue;
    for (i32 c = c0; c <= c1; ++c) {
      if (!((col_ok >> (c - c0)) & 1u)) continue;
      u32 bit = (u32)((r - block->first_row) * 8 + (c - block->first_col));
      u64 mask = level == 0 ? (block->first_bits | block->second_bits) : block->first_bits;
      if (!((mask >> bit) & 1u)) continue;
      f32 y_in, y_out;
      if (!phys_sweep_slab(s, 1, (f32)block->child_min[bit] * t->scale.y - h.y, (f32)block->child_max[bit] * t->scale.y + h.y,
                           &y_in, &y_out))
        continue;
      f32 entry = fmaxf(fmaxf(col_in[c - c0], row_in[r - r0]), y_in);
      f32 exit = fminf(fminf(col_out[c - c0], row_out[r - r0]), y_out);
      // Skips children that are missed, lie wholly behind the start or are entered only at T or
      // later. Callers can pass their closest hit so far as T to prune the walk.
      if (entry > exit || exit < 0.0f || entry >= T) continue;
      PhysTerrainSweepItem item;
      item.fraction = entry > 0.0f ? entry : 0.0f;
      item.level = (u16)level;
      item.triangles = level == 0 ? (u16)(((block->first_bits >> bit) & 1u) | (((block->second_bits >> bit) & 1u) << 1)) : 0;
      item.col = c;
      item.row = r;
      u32 j = n++;
      // Insertion sort into out, which needs room for 64 items. The strict comparison keeps equal
      // entries in the order visited.
      while (j > 0 && out[j - 1].fraction > item.fraction) {
        out[j] = out[j - 1];
        --j;
      }
      out[j] = item;
    }
  }
  return n;
}

QX_PHYS_NS_END
