// Polyhedral dice, coins, poker chips and the score counter: flat-shaded die meshes made from
// cooked hulls and mapped onto the dice atlas, the painting of that atlas and its in-place mip
// chain, the chip, counter body and digit plate meshes, and the start-up build that keeps them
// all in the piece library.
#include "tabletop/meshes/tt_meshes.h"

#include "engine/physics_collision/physics_hull_build.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"

#include <math.h>
#include <string.h>

namespace {

// Side of one square atlas cell in pixels. Ten cells make a row, so 960 of the 1024 pixels across
// are used and cell 47 starts at x 672, y 384.
constexpr f32 kCell = 96.0f;
constexpr f32 kInvAtlas = 1.0f / 1024.0f;
constexpr TtColor kWhite = {1, 1, 1, 1};
constexpr TtColor kInk = {0.06f, 0.06f, 0.08f, 1};
// Capacity of the corner buffers that face_loop writes into. A face's walk stops at this count
// even if its loop has not closed.
constexpr u32 kMaxLoop = 64;

struct DieArrays {
  v3* positions;
  v3* normals;
  v2* uvs;
  u16* indices;
};

// The arrays belong to the arena the caller passes in, so they live just as long as it does.
// Counts are in elements, not bytes.
DieArrays take_arrays(Arena* a, u32 vertices, u32 indices) {
  DieArrays r;
  r.positions = (v3*)arena_alloc(a, (u64)vertices * sizeof(v3), 16, 1);
  r.normals = (v3*)arena_alloc(a, (u64)vertices * sizeof(v3), 16, 1);
  r.uvs = (v2*)arena_alloc(a, (u64)vertices * sizeof(v2), 16, 1);
  r.indices = (u16*)arena_alloc(a, (u64)indices * sizeof(u16), 16, 1);
  return r;
}

// The descriptor borrows the arena's arrays, so it must be used before that arena is released.
// Clearing it first leaves every field not set here at its default.
void finish(SubMeshDesc* out, const DieArrays& a, u32 vertices, u32 indices) {
  *out = SubMeshDesc{};
  out->vertex_count = vertices;
  out->index_count = indices;
  out->index_format = GPU_INDEX_FORMAT_U16;
  out->indices = a.indices;
  out->positions = a.positions;
  out->normals = a.normals;
  out->uvs = a.uvs;
}

inline f32 cell_x(u32 cell) { return (f32)(cell % 10) * kCell; }
inline f32 cell_y(u32 cell) { return (f32)(cell / 10) * kCell; }

// A zero vector comes back as zero, which avoids a division by zero.
inline v3 normalized(v3 v) {
  f32 sq = v3_len_sq(v);
  return sq > 0.0f ? v3_scale(v, 1.0f / sqrtf(sq)) : v3{0, 0, 0};
}

// The corners of a hull face, from its first half-edge along "next" until the loop closes.
u32 face_loop(const HullView* view, u32 face, v3* out) {
  u32 start = view->face_edges[face], e = start, n = 0;
  do {
    out[n++] = view->vertices[view->half_edges[e].vertex];
    e = view->half_edges[e].next;
  } while (e != start && n < kMaxLoop);
  return n;
}

// Plain average of the corners, not the area centre. n must be at least 1, since the sum is
// divided by it.
v3 centroid(const v3* p, u32 n) {
  v3 c = {0, 0, 0};
  for (u32 k = 0; k < n; ++k) c = v3_add(c, p[k]);
  return v3_scale(c, 1.0f / (f32)n);
}

void fill_cell(TtCanvas* c, u32 cell, TtColor color) {
  f32 x = cell_x(cell), y = cell_y(cell);
  tt_canvas_fill_rect(c, TtRect{x, y, x + kCell, y + kCell}, color);
}

struct ChipKind {
  TtColor color;
  const char* label;
  TtColor spot;
  TtColor ring;
};

// Indexed by chip kind, 0 to 4. Kind k has its face in cell 47 + k and its edge in cell 52 + k,
// and the mesh and the painting must agree on that.
const ChipKind kChips[5] = {
    {{0.92f, 0.92f, 0.90f, 1}, "1", {0.18f, 0.36f, 0.72f, 1}, {0.22f, 0.24f, 0.28f, 1}},
    {{0.80f, 0.14f, 0.14f, 1}, "5", {0.97f, 0.96f, 0.92f, 1}, {0.96f, 0.95f, 0.90f, 1}},
    {{0.16f, 0.36f, 0.82f, 1}, "10", {0.97f, 0.96f, 0.92f, 1}, {0.96f, 0.95f, 0.90f, 1}},
    {{0.12f, 0.58f, 0.28f, 1}, "25", {0.97f, 0.96f, 0.92f, 1}, {0.96f, 0.95f, 0.90f, 1}},
    {{0.10f, 0.10f, 0.12f, 1}, "100", {0.97f, 0.96f, 0.92f, 1}, {0.96f, 0.95f, 0.90f, 1}},
};

// Entry v - 1 is the label for value v, so a ten reads "0" here and "00" in the table below.
const char* const kD10Labels[10] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"};
const char* const kD100Labels[10] = {"10", "20", "30", "40", "50", "60", "70", "80", "90", "00"};
// Entry 10 is the minus sign. The order matches the atlas cells from 59 on and the index given to
// tt_digit_plate_fill.
const char* const kDigitLabels[11] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "-"};

// The counter body's faces: four corners each, then their atlas pixels.
const v3 kCounterCorners[6][4] = {
    {{-0.038f, 0.0045f, 0.022f}, {0.038f, 0.0045f, 0.022f}, {0.038f, 0.0045f, -0.022f}, {-0.038f, 0.0045f, -0.022f}},
    {{0.038f, -0.0045f, 0.022f}, {-0.038f, -0.0045f, 0.022f}, {-0.038f, -0.0045f, -0.022f}, {0.038f, -0.0045f, -0.022f}},
    {{0.038f, -0.0045f, 0.022f}, {0.038f, -0.0045f, -0.022f}, {0.038f, 0.0045f, -0.022f}, {0.038f, 0.0045f, 0.022f}},
    {{-0.038f, -0.0045f, -0.022f}, {-0.038f, -0.0045f, 0.022f}, {-0.038f, 0.0045f, 0.022f}, {-0.038f, 0.0045f, -0.022f}},
    {{-0.038f, -0.0045f, 0.022f}, {0.038f, -0.0045f, 0.022f}, {0.038f, 0.0045f, 0.022f}, {-0.038f, 0.0045f, 0.022f}},
    {{0.038f, -0.0045f, -0.022f}, {-0.038f, -0.0045f, -0.022f}, {-0.038f, 0.0045f, -0.022f}, {0.038f, 0.0045f, -0.022f}},
};
const v3 kCounterNormals[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
// Pixels of cell 57, pulled in 1.5 from its borders (672 to 768 across, 480 to 576 down) so that
// filtering stays off the neighbouring cells. The +z edge of the top takes the larger y, the
// bottom of the picture.
const v2 kCounterTop[4] = {{673.5f, 574.5f}, {766.5f, 574.5f}, {766.5f, 481.5f}, {673.5f, 481.5f}};
// The same inset applied to cell 58, the plain body colour shared by the five other faces.
const v2 kCounterSide[4] = {{769.5f, 574.5f}, {862.5f, 574.5f}, {862.5f, 481.5f}, {769.5f, 481.5f}};

// Gives 0 for a null renderer or an empty mesh, so callers can store the result as "no mesh".
u64 upload(RendererState* r, const SubMeshDesc* d) { return r && d->vertex_count ? renderer_upload_submesh(r, d) : 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Die meshes

bool tt_die_mesh_fill(SubMeshDesc* out, Arena* arena, TtCanvas* atlas, const TtDieShape* shape, const HullBlob* hull) {
  *out = SubMeshDesc{};
  if (!hull || !shape) return false;
  HullView view;
  QX_PHYS_NS::hull_view_init(&view, hull);
  const bool coin = shape->sides == 2;
  v3 loop[kMaxLoop];

  // Sizes, and the largest centroid-to-corner distance (the coin: over its two caps only).
  u32 vertices = 0, indices = 0;
  f32 reach = 0.0f;
  for (u32 f = 0; f < view.face_count; ++f) {
    u32 n = face_loop(&view, f, loop);
    vertices += n;
    indices += n >= 3 ? 3 * (n - 2) : 0;
    // The coin's side faces have a nearly level normal and get their own mapping below, so they
    // must not affect the scale of the two caps.
    if (coin && fabsf(view.planes[f].y) < 0.9f) continue;
    v3 c = centroid(loop, n);
    for (u32 k = 0; k < n; ++k) reach = fmaxf(reach, sqrtf(v3_len_sq(v3_sub(loop[k], c))));
  }
  // Indices are 16 bits wide, so a larger mesh could not be addressed.
  if (vertices > 65535) return false;
  // Keeps the two divisions below finite for a hull with no usable extent.
  if (reach < 0.0001f) reach = 0.0001f;
  // One scale serves the whole die, so faces keep their relative sizes. 0.043125 of the atlas is
  // 44.16 pixels, so the farthest corner lands 3.84 pixels inside the 48-pixel half cell. 22.9632
  // is 52% of 44.16, which puts the corner labels of a four-sided die about halfway from the
  // centre to the corner.
  const f32 uv_scale = 0.043125f / reach, px_scale = 22.9632f / reach;

  DieArrays a = take_arrays(arena, vertices, indices);
  u32 v = 0, i = 0;
  for (u32 f = 0; f < view.face_count; ++f) {
    u32 n = face_loop(&view, f, loop);
    v3 normal = normalized(v3{view.planes[f].x, view.planes[f].y, view.planes[f].z});
    v3 c = centroid(loop, n);
    u32 far = 0;
    f32 far_dist = -1.0f;
    for (u32 k = 0; k < n; ++k) {
      f32 d = sqrtf(v3_len_sq(v3_sub(loop[k], c)));
      // The small margin makes the first of several equally distant corners win, so rounding noise
      // does not change which way the face's picture points.
      if (k == 0 || d > far_dist + 1e-6f) {
        far = k;
        far_dist = d;
      }
    }
    const bool rim = coin && fabsf(normal.y) < 0.9f;
    v3 up = rim ? v3{0, 1, 0} : v3_sub(loop[far], c);
    // Removing the part along the normal lays "up" in the face plane. Crossing it with the normal
    // then gives a "right" that points right when the face is seen from outside, so text is not
    // mirrored.
    up = normalized(v3_sub(up, v3_scale(normal, v3_dot(up, normal))));
    v3 right = v3_cross(up, normal);
    u32 cell = tt_die_face_cell(shape, f, normal);
    f32 x0 = cell_x(cell), y0 = cell_y(cell);

    if (atlas && shape->sides == 4) {
      fill_cell(atlas, cell, kWhite);
      for (u32 k = 0; k < n; ++k) {
        // The corner's direction is taken from the hull's origin, not from the face centre,
        // because it is compared with the die's value directions. The label is the value whose
        // direction has the largest dot product with it, so the same corner gets the same number
        // on each face that meets there.
        v3 d = v3_sub(loop[k], c), dir = normalized(loop[k]);
        f32 pa = v3_dot(right, d), pb = v3_dot(up, d);
        u32 value = 0;
        f32 best = 0.0f;
        for (u32 s = 0; s < shape->face_count; ++s) {
          f32 dot = v3_dot(shape->face_dirs[s], dir);
          if (s == 0 || dot > best) {
            best = dot;
            value = shape->face_values[s];
          }
        }
        char label[12];
        format_textf(label, sizeof(label), "%", value);
        // Atlas rows grow downwards, hence the minus on pb. The angle is measured from "up"
        // towards "right", so a corner straight above the centre gives pa = 0 and no turn, and the
        // others are turned to face their own corner.
        tt_canvas_stroke_text_centered(atlas, label, x0 + 48 + pa * px_scale, y0 + 48 - pb * px_scale, 17, 2.8f,
                                       atan2f(pa, pb), kInk);
      }
    }

    for (u32 k = 0; k < n; ++k) {
      v3 d = v3_sub(loop[k], c);
      f32 pa = v3_dot(right, d), pb = v3_dot(up, d);
      v2 uv;
      // Each side face of the coin is stretched over the whole rim cell, inset by 2 pixels. The
      // signs of pa and pb pick one of the cell's four corners, whatever the face's real
      // proportions.
      if (rim)
        uv = v2{(x0 + (pa > 0 ? 94.0f : 2.0f)) * kInvAtlas, (y0 + (pb > 0 ? 2.0f : 94.0f)) * kInvAtlas};
      else
        uv = v2{(x0 + 48) * kInvAtlas + pa * uv_scale, (y0 + 48) * kInvAtlas - pb * uv_scale};
      a.positions[v + k] = loop[k];
      a.normals[v + k] = normal;
      a.uvs[v + k] = uv;
    }
    // Fans the face out from its first corner, which relies on hull faces being convex. Five
    // corners give (0,1,2), (0,2,3) and (0,3,4), the 3 * (n - 2) indices counted in the first
    // pass.
    for (u32 k = 1; k + 1 < n; ++k) {
      a.indices[i++] = (u16)v;
      a.indices[i++] = (u16)(v + k);
      a.indices[i++] = (u16)(v + k + 1);
    }
    v += n;
  }
  finish(out, a, vertices, indices);
  return true;
}

// The descriptor points into the scratch arena, so the upload has to come before the scratch ends.
// Returns 0 if filling fails or there is no renderer; the atlas painting for a four-sided die
// happens even without a renderer.
u64 tt_die_mesh_build(RendererState* r, TtCanvas* atlas, const TtDieShape* shape, const HullBlob* hull) {
  TtScratch s;
  Arena* arena = tt_scratch_begin(&s, 65536);
  SubMeshDesc d;
  u64 h = tt_die_mesh_fill(&d, arena, atlas, shape, hull) ? upload(r, &d) : 0;
  tt_scratch_end(&s);
  return h;
}

// ---------------------------------------------------------------------------------------------
// The dice atlas

void tt_die_number_cell_paint(TtCanvas* c, u32 cell, const char* label, f32 size) {
  f32 x = cell_x(cell), y = cell_y(cell);
  tt_canvas_fill_rect(c, TtRect{x, y, x + kCell, y + kCell}, kWhite);
  u32 length = (u32)strlen(label);
  // Labels of three or more characters shrink to 72% to fit across the cell. The stroke width
  // follows the reduced height.
  f32 h = length > 2 ? 0.72f * size : size;
  tt_canvas_stroke_text_centered(c, label, x + 48, y + 48, h, 0.13f * h, 0, kInk);
  // A lone 6 and a lone 9 look alike upside down, so they get a bar underneath. The whole label is
  // compared, so "10" or "60" gets none. At size 30 the bar is 18 pixels wide and starts 17.4
  // below the cell centre.
  if (strcmp(label, "6") == 0 || strcmp(label, "9") == 0)
    tt_canvas_round_rect(c, TtRect{x + 48 - 0.3f * h, y + 48 + 0.58f * h, x + 48 + 0.3f * h, y + 48 + 0.66f * h}, 1, 0,
                         kInk);
}

// Kinds above 4 are painted as kind 4, the same clamp that tt_chip_mesh_fill uses. Filling the
// square with the chip colour first keeps filtering at the disc's edge from pulling in white.
void tt_chip_face_paint(TtCanvas* c, u32 kind) {
  const ChipKind& k = kChips[kind < 5 ? kind : 4];
  u32 cell = 47 + (kind < 5 ? kind : 4);
  f32 x = cell_x(cell), y = cell_y(cell), cx = x + 48, cy = y + 48;
  tt_canvas_fill_rect(c, TtRect{x, y, x + kCell, y + kCell}, k.color);
  tt_canvas_fill_disc(c, cx, cy, 44, k.color);
  for (u32 j = 0; j < 8; ++j) {
    // Steps of an eighth of a turn. A spot centred 38 out with radius 6 ends at 44 pixels, just
    // about where the chip mesh's outer edge samples the cell.
    f32 t = (f32)j * 0.7853982f;
    tt_canvas_fill_disc(c, cx + 38 * cosf(t), cy + 38 * sinf(t), 6, k.spot);
  }
  // The smaller disc drawn on top leaves a ring 3 pixels wide.
  tt_canvas_fill_disc(c, cx, cy, 28, k.ring);
  tt_canvas_fill_disc(c, cx, cy, 25, TtColor{0.98f, 0.97f, 0.94f, 1});
  f32 h = strlen(k.label) <= 2 ? 20.0f : 15.0f;
  tt_canvas_stroke_text_centered(c, k.label, cx, cy, h, 3, 0, TtColor{0.08f, 0.08f, 0.10f, 1});
}

// Whitens the whole canvas, so it must run before tt_die_mesh_fill adds the four-sided die's
// labels. The cells run on without gaps: 4 to 11 for values 1 to 8, 12 to 21 for the ten, 22 to 31
// for the tens, 32 to 43 for 1 to 12, then coin, chips and counter up to 69.
void tt_poly_atlas_paint(TtCanvas* c) {
  tt_canvas_fill_rect(c, TtRect{0, 0, (f32)c->width, (f32)c->height}, kWhite);
  char label[4];
  for (u32 v = 1; v <= 8; ++v) {
    format_textf(label, sizeof(label), "%", v);
    tt_die_number_cell_paint(c, 3 + v, label, 30);
  }
  for (u32 v = 1; v <= 10; ++v) {
    tt_die_number_cell_paint(c, 11 + v, kD10Labels[v - 1], 26);
    tt_die_number_cell_paint(c, 21 + v, kD100Labels[v - 1], 24);
  }
  for (u32 v = 1; v <= 12; ++v) {
    format_textf(label, sizeof(label), "%", v);
    tt_die_number_cell_paint(c, 31 + v, label, 26);
  }

  // Coin faces and rim.
  const TtColor brass = {0.30f, 0.24f, 0.10f, 1};
  for (u32 f = 0; f < 2; ++f) {
    f32 x = cell_x(44 + f), y = cell_y(44 + f);
    tt_canvas_fill_rect(c, TtRect{x, y, x + kCell, y + kCell}, kWhite);
    tt_canvas_round_rect(c, TtRect{x + 8, y + 8, x + 88, y + 88}, 40, 2.5f, brass);
    tt_canvas_round_rect(c, TtRect{x + 14, y + 14, x + 82, y + 82}, 34, 1.2f, brass);
    tt_canvas_stroke_text_centered(c, f == 0 ? "H" : "T", x + 48, y + 48, 34, 5, 0, brass);
  }
  // This is cell 46, written out in pixels. The loop below draws 24 stripes, 1.5 wide and 4 apart;
  // the last starts at 668 and stays inside the cell.
  tt_canvas_fill_rect(c, TtRect{576, 384, 672, 480}, TtColor{0.85f, 0.85f, 0.85f, 1});
  for (u32 x = 576; x <= 668; x += 4)
    tt_canvas_fill_rect(c, TtRect{(f32)x, 384, (f32)x + 1.5f, 480}, TtColor{0.55f, 0.55f, 0.55f, 1});

  // Poker chips: faces, then edges with four spots.
  for (u32 k = 0; k < 5; ++k) {
    tt_chip_face_paint(c, k);
    f32 x = cell_x(52 + k), y = cell_y(52 + k);
    tt_canvas_fill_rect(c, TtRect{x, y, x + kCell, y + kCell}, kChips[k].color);
    // Spots 8 wide every 24 pixels repeat four times in 96, so the pattern joins up with itself
    // where the chip's edge closes.
    for (u32 j = 0; j < 4; ++j)
      tt_canvas_fill_rect(c, TtRect{x + 24 * (f32)j, y, x + 24 * (f32)j + 8, y + kCell}, kChips[k].spot);
  }

  // The counter's face, body and digits.
  tt_canvas_fill_rect(c, TtRect{672, 480, 768, 576}, TtColor{0.14f, 0.16f, 0.20f, 1});
  tt_canvas_round_rect(c, TtRect{675, 483, 765, 573}, 8, 2, TtColor{0.42f, 0.46f, 0.54f, 1});
  tt_canvas_round_rect(c, TtRect{678, 498, 697, 558}, 5, 0, TtColor{0.62f, 0.16f, 0.18f, 1});
  tt_canvas_round_rect(c, TtRect{743, 498, 762, 558}, 5, 0, TtColor{0.14f, 0.50f, 0.30f, 1});
  tt_canvas_round_rect(c, TtRect{700, 494, 740, 562}, 4, 0, TtColor{0.06f, 0.08f, 0.10f, 1});
  const TtColor light = {0.98f, 0.96f, 0.94f, 1};
  tt_canvas_stroke_text_centered(c, "-", 687.5f, 528, 18, 3.2f, 0, light);
  tt_canvas_stroke_text_centered(c, "+", 752.5f, 528, 18, 3.2f, 0, light);
  fill_cell(c, 58, TtColor{0.16f, 0.18f, 0.22f, 1});
  for (u32 d = 0; d < 11; ++d) {
    u32 cell = 59 + d;
    fill_cell(c, cell, TtColor{0.06f, 0.08f, 0.10f, 1});
    tt_canvas_stroke_text_centered(c, kDigitLabels[d], cell_x(cell) + 48, cell_y(cell) + 48, 54, 7.5f, 0,
                                   TtColor{0.98f, 0.84f, 0.34f, 1});
  }
}

// ---------------------------------------------------------------------------------------------
// Chips, counter and digit plates

void tt_chip_mesh_fill(SubMeshDesc* out, Arena* arena, u32 kind, f32 radius, f32 h) {
  if (kind > 4) kind = 4;
  DieArrays a = take_arrays(arena, 132, 384);
  const f32 step = 0.19634955f;
  f32 fx = cell_x(47 + kind), fy = cell_y(47 + kind), ex = cell_x(52 + kind), ey = cell_y(52 + kind);
  v2 centre = {(fx + 48) * kInvAtlas, (fy + 48) * kInvAtlas};
  u32 v = 0, i = 0;
  for (u32 cap = 0; cap < 2; ++cap) {
    f32 y = cap == 0 ? h : -h, flip = cap == 0 ? 1.0f : -1.0f;
    u32 base = v;
    a.positions[v] = v3{0, y, 0};
    a.normals[v] = v3{0, flip, 0};
    a.uvs[v++] = centre;
    for (u32 k = 0; k < 32; ++k) {
      f32 t = (f32)k * step, co = cosf(t), si = sinf(t);
      a.positions[v] = v3{radius * co, y, radius * si};
      a.normals[v] = v3{0, flip, 0};
      // Flipping v along with the normal keeps the label readable, not mirrored, when the chip
      // lies face down.
      a.uvs[v++] = v2{centre.x + 0.043125f * co, centre.y + flip * 0.043125f * si};
    }
    for (u32 k = 0; k < 32; ++k) {
      // The modulo joins the last segment back to ring vertex 0. The two caps swap r0 and r1 so
      // that both wind counter-clockwise seen from outside.
      u16 r0 = (u16)(base + 1 + k), r1 = (u16)(base + 1 + (k + 1) % 32);
      a.indices[i++] = (u16)base;
      a.indices[i++] = cap == 0 ? r1 : r0;
      a.indices[i++] = cap == 0 ? r0 : r1;
    }
  }
  u32 rim = v;
  // Runs to 32 inclusive: the last pair repeats the first position but has its own texture
  // coordinate. At 3 pixels a step it lies 96 pixels along, where reusing pair 0 would squeeze the
  // whole strip backwards into one segment. The wall cannot share the caps' ring vertices, as its
  // normals point sideways.
  for (u32 k = 0; k <= 32; ++k) {
    f32 t = (f32)k * step, co = cosf(t), si = sinf(t);
    f32 s = (ex + 3 * (f32)k) * kInvAtlas;
    a.positions[v] = v3{radius * co, h, radius * si};
    a.normals[v] = v3{co, 0, si};
    a.uvs[v++] = v2{s, (ey + 2) * kInvAtlas};
    a.positions[v] = v3{radius * co, -h, radius * si};
    a.normals[v] = v3{co, 0, si};
    a.uvs[v++] = v2{s, (ey + 94) * kInvAtlas};
  }
  for (u32 k = 0; k < 32; ++k) {
    u16 u0 = (u16)(rim + 2 * k), l0 = (u16)(u0 + 1), u1 = (u16)(u0 + 2), l1 = (u16)(u0 + 3);
    const u16 tri[6] = {u0, u1, l0, u1, l1, l0};
    for (u16 x : tri) a.indices[i++] = x;
  }
  finish(out, a, v, i);
}

// Six separate quads with four vertices each, so edges stay sharp and the top can use a different
// cell from the rest.
void tt_counter_mesh_fill(SubMeshDesc* out, Arena* arena) {
  DieArrays a = take_arrays(arena, 24, 36);
  for (u32 f = 0; f < 6; ++f) {
    const v2* uv = f == 0 ? kCounterTop : kCounterSide;
    for (u32 k = 0; k < 4; ++k) {
      a.positions[4 * f + k] = kCounterCorners[f][k];
      a.normals[4 * f + k] = kCounterNormals[f];
      a.uvs[4 * f + k] = v2{uv[k].x * kInvAtlas, uv[k].y * kInvAtlas};
    }
    const u16 tri[6] = {0, 1, 2, 0, 2, 3};
    for (u32 k = 0; k < 6; ++k) a.indices[6 * f + k] = (u16)(4 * f + tri[k]);
  }
  finish(out, a, 24, 36);
}

// A single quad facing +y with no back, centred on its origin. Indices above 10 become the minus
// sign. The square cell is mapped onto a plate 0.0104 wide and 0.0184 deep, so digits come out
// narrower than they are painted.
void tt_digit_plate_fill(SubMeshDesc* out, Arena* arena, u32 index) {
  if (index > 10) index = 10;
  DieArrays a = take_arrays(arena, 4, 6);
  f32 x = cell_x(59 + index), y = cell_y(59 + index);
  const v3 corners[4] = {{-0.0052f, 0, 0.0092f}, {0.0052f, 0, 0.0092f}, {0.0052f, 0, -0.0092f}, {-0.0052f, 0, -0.0092f}};
  const v2 uv[4] = {{x + 4, y + 92}, {x + 92, y + 92}, {x + 92, y + 4}, {x + 4, y + 4}};
  for (u32 k = 0; k < 4; ++k) {
    a.positions[k] = corners[k];
    a.normals[k] = v3{0, 1, 0};
    a.uvs[k] = v2{uv[k].x * kInvAtlas, uv[k].y * kInvAtlas};
  }
  const u16 tri[6] = {0, 1, 2, 0, 2, 3};
  memcpy(a.indices, tri, sizeof(tri));
  finish(out, a, 4, 6);
}

// Serves as the whole body of a function that has a parameter r. The call must fill d from arena,
// both declared by the macro, and the upload comes before the scratch ends because d points into
// it. The final return takes its semicolon from the place of use.
#define TT_DICE_MAKE(call)                   \
  TtScratch s;                               \
  Arena* arena = tt_scratch_begin(&s, 16384); \
  SubMeshDesc d;                             \
  call;                                      \
  u64 h = upload(r, &d);                     \
  tt_scratch_end(&s);                        \
  return h

u64 tt_chip_mesh_build(RendererState* r, u32 kind, f32 radius, f32 half_height) {
  TT_DICE_MAKE(tt_chip_mesh_fill(&d, arena, kind, radius, half_height));
}
u64 tt_counter_mesh_make(RendererState* r) { TT_DICE_MAKE(tt_counter_mesh_fill(&d, arena)); }
u64 tt_digit_plate_make(RendererState* r, u32 index) { TT_DICE_MAKE(tt_digit_plate_fill(&d, arena, index)); }

#undef TT_DICE_MAKE

// ---------------------------------------------------------------------------------------------
// In-place mip chain

void tt_mip_chain_fill(u8* chain, u32 size, u32 mip_count) {
  const u8* src = chain;
  u32 w = size;
  for (u32 l = 1; l < mip_count && w > 1; ++l) {
    u8* dst = (u8*)src + (u64)w * w * 4;
    u32 nw = w / 2;
    for (u32 y = 0; y < nw; ++y) {
      const u8* r0 = src + (u64)(2 * y) * w * 4;
      const u8* r1 = r0 + (u64)w * 4;
      u8* o = dst + (u64)y * nw * 4;
      for (u32 x = 0; x < nw * 4; ++x) {
        // x counts bytes, so the low two bits are the channel and the rest the texel. Byte 5 is
        // channel 1 of texel 1: px = 8 + 1 = 9, and 9 and 13 are that channel in source texels 2
        // and 3. The shift drops the remainder, so 255, 255, 255 and 254 give 254.
        u32 ch = x & 3, px = (x >> 2) * 8 + ch;
        o[x] = (u8)(((u32)r0[px] + r0[px + 4] + r1[px] + r1[px + 4]) >> 2);
      }
    }
    src = dst;
    w = nw;
  }
}

// Overwrites everything behind level 0 in chain, so painting must be finished by now. A count of 0
// is treated as 1.
GpuTexture tt_texture_from_mip_chain(u8* chain, u32 size, u32 mip_count, const char* name) {
  if (mip_count < 1) mip_count = 1;
  tt_mip_chain_fill(chain, size, mip_count);
  u64 bytes = 0;
  // Adds up the tightly packed levels, 4 bytes per texel. A size of 4 with 3 levels gives 64 + 16
  // + 4 = 84 bytes.
  for (u32 l = 0; l < mip_count; ++l) {
    u64 w = size >> l ? size >> l : 1;
    bytes += w * w * 4;
  }
  GpuTextureMipsDesc d = {};
  d.kind = GPU_TEXTURE_2D;
  d.format = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  d.width = size;
  d.height = size;
  d.mip_count = mip_count;
  d.data = chain;
  d.data_size = bytes;
  d.name = name;
  return gpu_make_texture_mips(&d);
}

// ---------------------------------------------------------------------------------------------
// Start-up build

namespace {

// Works on a clone, so the source material keeps its own look. A from of 0 means the renderer's
// default material; a null color or a negative number leaves the cloned value as it is.
u64 atlas_material(RendererState* r, u64 from, const TtColor* color, f32 smoothness, f32 metallic, GpuTexture atlas) {
  u64 m = renderer_clone_material(r, from ? from : renderer_default_material(r));
  if (color) material_set_color(r, m, "color", ColorF32{color->r, color->g, color->b, color->a});
  if (smoothness >= 0) material_set_float(r, m, "smoothness", smoothness);
  if (metallic >= 0) material_set_float(r, m, "metallic", metallic);
  material_set_texture(r, m, "albedo", atlas);
  return m;
}

}  // namespace

void tt_poly_atlas_build(TtMeshes* L, RendererState* r) {
  // The order defines the die kind used to index dice_shapes and dice_meshes. The d20_hull line
  // below relies on 20 being at index 6.
  static const u32 kSides[TT_DIE_KIND_COUNT] = {2, 4, 6, 8, 10, 12, 20, 100};
  if (!L->arena) L->arena = ARENA_CREATE(MB(16), KB(64));
  Allocator library;
  arena_allocator(&library, L->arena);
  for (u32 k = 0; k < TT_DIE_KIND_COUNT; ++k) tt_die_hull_build(&L->dice_shapes[k], kSides[k], &library);
  L->d20_hull = L->dice_shapes[6].hull;
  // The chip's collision hull is the simulation's 48-point prism: made once per library.
  if (!L->chip_hull) L->chip_hull = tt_chip_hull_build(&library);
  // The shapes and collision hulls above are made even without a renderer; everything below needs
  // one.
  if (!r) return;

  TtScratch s;
  Arena* scratch = tt_scratch_begin(&s, TT_POLY_ATLAS_BYTES);
  // Holds the full mip chain. The canvas covers level 0 at its start, and the later levels are
  // filled in just before the texture is made.
  u8* chain = (u8*)arena_alloc(scratch, TT_POLY_ATLAS_BYTES, 16, 1);
  TtCanvas atlas = {chain, (i32)TT_POLY_ATLAS_SIZE, (i32)TT_POLY_ATLAS_SIZE};
  tt_poly_atlas_paint(&atlas);

  for (u32 k = 0; k < TT_DIE_KIND_COUNT; ++k) {
    // These two get no mesh here, and the atlas painting has no number cells for them either;
    // their dice_meshes entries are left untouched.
    if (kSides[k] == 6 || kSides[k] == 20) continue;
    TtScratch hs;
    Arena* ha = tt_scratch_begin(&hs, 65536);
    v3* points = (v3*)arena_alloc(ha, sizeof(v3) * TT_DIE_MAX_POINTS, 16, 1);
    HullBuildDesc hd = {};
    hd.points = points;
    hd.count = tt_die_points(kSides[k], points, false);
    Allocator temp;
    arena_allocator(&temp, ha);
    // This hull serves only to shape the visible mesh and lives in the inner scratch, so the mesh
    // is built before that scratch ends. If the build fails, the mesh entry keeps its earlier
    // value.
    HullBlob* hull = nullptr;
    if (hull_build(&hd, &temp, &hull) == HULL_BUILD_OK && hull)
      L->dice_meshes[k] = tt_die_mesh_build(r, &atlas, &L->dice_shapes[k], hull);
    tt_scratch_end(&hs);
  }
  for (u32 k = 0; k < 5; ++k) L->chip_meshes[k] = tt_chip_mesh_build(r, k, TT_CHIP_RADIUS, TT_CHIP_HALF_HEIGHT);
  L->counter_mesh = tt_counter_mesh_make(r);
  for (u32 i = 0; i < 11; ++i) L->digit_plates[i] = tt_digit_plate_make(r, i);
  // Has to follow the die loop, which still paints the four-sided die's labels into level 0, and
  // precede the end of the scratch that owns the pixels.
  L->dice_atlas = tt_texture_from_mip_chain(chain, TT_POLY_ATLAS_SIZE, TT_POLY_ATLAS_LEVELS, "tt_poly_atlas");
  tt_scratch_end(&s);

  const TtColor white = {1, 1, 1, 1}, gold = {0.92f, 0.74f, 0.34f, 1};
  // The materials bind dice_atlas, so they come after the texture is made.
  L->dice_material = atlas_material(r, 0, &white, 0.35f, -1, L->dice_atlas);
  // The palette entries must be set before this runs, since each is cloned with its colour and
  // finish kept and just the albedo texture replaced. An entry of 0 falls back to the default
  // material.
  for (u32 i = 0; i < 16; ++i) L->dice_palette_materials[i] = atlas_material(r, L->palette[i], nullptr, -1, -1, L->dice_atlas);
  L->dice_gold_material = atlas_material(r, 0, &gold, 0.7f, 0.85f, L->dice_atlas);
  for (u32 k = 0; k < 5; ++k) L->chip_materials[k] = atlas_material(r, 0, &white, 0.45f, -1, L->dice_atlas);
}
