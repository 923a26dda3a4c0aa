// A test builder of terrains (the physics never builds one): heights, the four block levels with
// their bounds, masks and diagonal bits, and a checker of the layout's invariants.
#pragma once

#include "engine/physics_collision/physics_terrain.h"

#include <functional>
#include <string>
#include <vector>

namespace terrain_test {

// Builds a height grid with a four-level pyramid of 8×8 blocks on top, and checks such a pyramid.
// terrain_build works upward: it reduces the samples to bounds and presence per cell, then folds
// each level's blocks into the children of the next. The collider t holds raw pointers into this
// struct's own vectors, so the struct must outlive users of t, and a plain copy would still point
// at the source's arrays. terrain_check reads through t alone, which lets it judge the layout as a
// user of the collider sees it.
struct TestTerrain {
  std::vector<i16> heights;
  std::vector<PhysTerrainBlock> levels[4];
  i32 per_row[4] = {};
  i32 level_rows[4] = {};
  TerrainCollider t = {};
};

// height(col, row) per sample; diagonal(col, row) per cell; present(col, row, k) per triangle.
inline void terrain_build(TestTerrain* out, i32 cols, i32 rows, v3 scale, const std::function<i16(i32, i32)>& height,
                          const std::function<u32(i32, i32)>& diagonal = nullptr,
                          const std::function<bool(i32, i32, u32)>& present = nullptr) {
  // A grid of cols × rows cells has one more sample than cells each way, so sample rows are cols +
  // 1 apart while cell rows are cols apart.
  out->heights.assign((size_t)(cols + 1) * (rows + 1), 0);
  for (i32 j = 0; j <= rows; ++j)
    for (i32 i = 0; i <= cols; ++i) out->heights[(size_t)i + (size_t)(cols + 1) * j] = height(i, j);
  auto h = [&](i32 i, i32 j) { return out->heights[(size_t)i + (size_t)(cols + 1) * j]; };
  // Level 0 data per cell: bounds over the cell's corners, presence.
  i32 gc = cols, gr = rows;
  std::vector<i16> cmin((size_t)gc * gr), cmax((size_t)gc * gr);
  std::vector<u8> cbits((size_t)gc * gr);
  for (i32 r = 0; r < rows; ++r)
    for (i32 c = 0; c < cols; ++c) {
      i16 a = h(c, r), b = h(c + 1, r), d = h(c, r + 1), e = h(c + 1, r + 1);
      cmin[(size_t)c + (size_t)gc * r] = std::min(std::min(a, b), std::min(d, e));
      cmax[(size_t)c + (size_t)gc * r] = std::max(std::max(a, b), std::max(d, e));
      // Bit k stands for triangle k of the cell; without a present callback both exist and bits is
      // 3.
      u8 bits = 0;
      for (u32 k = 0; k < 2; ++k)
        if (!present || present(c, r, k)) bits |= (u8)(1u << k);
      cbits[(size_t)c + (size_t)gc * r] = bits;
    }
  // lmin, lmax and lany describe the children of the level being built, a gc × gr grid that starts
  // as the cells themselves.
  std::vector<i16> lmin = cmin, lmax = cmax;
  std::vector<u8> lany(cbits.size());
  for (size_t i = 0; i < cbits.size(); ++i) lany[i] = cbits[i] != 0;
  for (u32 L = 0; L < 4; ++L) {
    // Rounding up keeps a partial block at the far edges: 20 cells give 3 blocks, those give 1,
    // and the levels above stay at 1.
    i32 br = (gr + 7) / 8, bc = (gc + 7) / 8;
    out->per_row[L] = bc;
    out->level_rows[L] = br;
    std::vector<PhysTerrainBlock>& blocks = out->levels[L];
    blocks.assign((size_t)br * bc, PhysTerrainBlock{});
    std::vector<i16> nmin((size_t)br * bc), nmax((size_t)br * bc);
    std::vector<u8> nany((size_t)br * bc);
    for (i32 r = 0; r < br; ++r)
      for (i32 c = 0; c < bc; ++c) {
        PhysTerrainBlock& b = blocks[(size_t)c + (size_t)bc * r];
        // Counted in children of this level, not in samples: above level 0 the unit is a block of
        // the level below.
        b.first_col = (i16)(c * 8);
        b.first_row = (i16)(r * 8);
        // The inverted start is always replaced, because rounding up leaves each block at least
        // one child inside the grid.
        i16 lo = 32767, hi = -32768;
        bool any = false;
        for (i32 lr = 0; lr < 8; ++lr)
          for (i32 lc = 0; lc < 8; ++lc) {
            i32 cc = c * 8 + lc, rr = r * 8 + lr;
            u32 bit = (u32)(lr * 8 + lc);
            // Slots past the grid's edge keep zeroed bounds and clear mask bits, so a reader must
            // consult the masks before the bounds.
            if (cc >= gc || rr >= gr) continue;
            size_t ci = (size_t)cc + (size_t)gc * rr;
            b.child_min[bit] = lmin[ci];
            b.child_max[bit] = lmax[ci];
            if (L == 0) {
              if (cbits[ci] & 1u) b.first_bits |= 1ull << bit;
              if (cbits[ci] & 2u) b.second_bits |= 1ull << bit;
              if (diagonal && diagonal(cc, rr)) b.diagonal_bits |= 1ull << bit;
            } else if (lany[ci]) {
              // Above level 0 one mask is enough: first_bits says the child block holds some
              // triangle, and the other two masks stay zero.
              b.first_bits |= 1ull << bit;
            }
            // Cells without triangles widen the bounds too, so a block may be looser than its
            // geometry but never tighter.
            lo = std::min(lo, lmin[ci]);
            hi = std::max(hi, lmax[ci]);
            any |= lany[ci] != 0;
          }
        b.min_height = lo;
        b.max_height = hi;
        nmin[(size_t)c + (size_t)bc * r] = lo;
        nmax[(size_t)c + (size_t)bc * r] = hi;
        nany[(size_t)c + (size_t)bc * r] = any;
      }
    // This level's results become the children of the next, so gc and gr must change together with
    // them.
    lmin.swap(nmin);
    lmax.swap(nmax);
    lany.swap(nany);
    gc = bc;
    gr = br;
  }
  TerrainCollider& t = out->t;
  t.heights = out->heights.data();
  t.patches = out->levels[0].data();
  t.tiles = out->levels[1].data();
  t.quarters = out->levels[2].data();
  t.sections = out->levels[3].data();
  t.rows = rows;
  t.cols = cols;
  t.patches_per_row = out->per_row[0];
  t.tiles_per_row = out->per_row[1];
  t.quarters_per_row = out->per_row[2];
  t.sections_per_row = out->per_row[3];
  t.patch_rows = out->level_rows[0];
  t.tile_rows = out->level_rows[1];
  t.quarter_rows = out->level_rows[2];
  t.section_rows = out->level_rows[3];
  t.scale = scale;
}

// The layout's invariants: bounds that enclose every vertex of every existing triangle below them,
// masks consistent between levels, first_col / first_row equal to 8 × the block's place. Empty
// string when sound, else the first broken rule.
inline std::string terrain_check(const TestTerrain& tt) {
  const TerrainCollider& t = tt.t;
  auto h = [&](i32 i, i32 j) { return t.heights[(size_t)i + (size_t)(t.cols + 1) * j]; };
  const PhysTerrainBlock* levels[4] = {(const PhysTerrainBlock*)t.patches, (const PhysTerrainBlock*)t.tiles,
                                       (const PhysTerrainBlock*)t.quarters, (const PhysTerrainBlock*)t.sections};
  i32 per[4] = {t.patches_per_row, t.tiles_per_row, t.quarters_per_row, t.sections_per_row};
  i32 rws[4] = {t.patch_rows, t.tile_rows, t.quarter_rows, t.section_rows};
  i32 gc = t.cols, gr = t.rows;
  for (u32 L = 0; L < 4; ++L) {
    // The expected size comes from the level below, so a wrong count is reported before any block
    // of this level is indexed.
    if (per[L] != (gc + 7) / 8 || rws[L] != (gr + 7) / 8) return "level " + std::to_string(L) + " does not cover the grid";
    for (i32 r = 0; r < rws[L]; ++r)
      for (i32 c = 0; c < per[L]; ++c) {
        const PhysTerrainBlock& b = levels[L][c + r * per[L]];
        if (b.first_col != c * 8 || b.first_row != r * 8) return "first column or row";
        for (i32 lr = 0; lr < 8; ++lr)
          for (i32 lc = 0; lc < 8; ++lc) {
            i32 cc = c * 8 + lc, rr = r * 8 + lr;
            u32 bit = (u32)(lr * 8 + lc);
            if (cc >= gc || rr >= gr) continue;
            i16 lo = b.child_min[bit], hi = b.child_max[bit];
            if (lo < b.min_height || hi > b.max_height) return "child bounds outside the block's";
            if (L == 0) {
              bool any = ((b.first_bits | b.second_bits) >> bit) & 1u;
              // A hole has no vertex to enclose, so its bounds only have to fit the block's.
              if (!any) continue;
              // All four corners are tested even if only one triangle exists, which is stricter
              // than that triangle needs.
              for (i32 dr = 0; dr < 2; ++dr)
                for (i32 dc = 0; dc < 2; ++dc)
                  if (h(cc + dc, rr + dr) < lo || h(cc + dc, rr + dr) > hi) return "a cell's bounds miss a vertex";
            } else {
              const PhysTerrainBlock& child = levels[L - 1][cc + rr * per[L - 1]];
              bool any = (child.first_bits | child.second_bits) != 0;
              // The bit and the child must agree both ways: a set bit over an empty child fails
              // just as a clear bit over a filled one does.
              if (any != (((b.first_bits >> bit) & 1u) != 0)) return "a block's mask disagrees with its child";
              if (any && (child.min_height < lo || child.max_height > hi)) return "child block outside its bounds";
            }
          }
      }
    gc = per[L];
    gr = rws[L];
  }
  return "";
}

}  // namespace terrain_test
