// The canvas operations only the classic pictures use: the backgammon points and hinges and the
// 42 mahjong faces (numerals and a label for characters, sticks for bamboos, rings for circles,
// the wind and dragon letters, flower and season labels).
#include "tabletop/tt_classic.h"

#include "tabletop/meshes/tt_meshes.h"

namespace {

TtColor rgb(f32 r, f32 g, f32 b, f32 a = 1.0f) { return TtColor{r, g, b, a}; }

// Where the k-th of n symbols stands in an area: up to three columns, rows filled top down, a
// short last row centred.
void symbol_grid(u32 n, u32 k, TtRect area, f32* cx, f32* cy, f32* cell_w, f32* cell_h) {
  // Up to 3 symbols stack in one column, 4 to 8 use two, and 9 make three by three. n must be at
  // least 1, because the row count is a divisor below.
  const u32 cols = n <= 3 ? 1 : n <= 8 ? 2 : 3;
  const u32 rows = (n + cols - 1) / cols;
  const u32 row = k / cols, col = k % cols;
  // The rows above hold cols symbols, the last row what is left. With n = 7 there are 2 columns
  // and 4 rows, so the last row has 7 - 6 = 1 symbol.
  const u32 in_row = row == rows - 1 ? n - row * cols : cols;
  *cell_w = (area.x1 - area.x0) / (f32)cols;
  *cell_h = (area.y1 - area.y0) / (f32)rows;
  // Half a cell of shift for each empty place centres the short row; a full row gets no shift.
  const f32 row_left = area.x0 + (f32)(cols - in_row) * *cell_w * 0.5f;
  *cx = row_left + ((f32)col + 0.5f) * *cell_w;
  *cy = area.y0 + ((f32)row + 0.5f) * *cell_h;
}

// h is the height of the grid cell, not of the stick, which takes 84% of it. The width stays 10
// pixels whatever the cell.
void draw_bamboo(TtCanvas* c, f32 cx, f32 cy, f32 h) {
  const TtColor green = rgb(0.12f, 0.52f, 0.28f), dark = rgb(0.06f, 0.3f, 0.16f);
  const f32 half_w = 5.0f, half_h = h * 0.42f;
  tt_canvas_round_rect(c, TtRect{cx - half_w, cy - half_h, cx + half_w, cy + half_h}, 4.0f, 0.0f, green);
  tt_canvas_fill_rect(c, TtRect{cx - half_w, cy - 1.0f, cx + half_w, cy + 1.0f}, dark);  // the node
  tt_canvas_fill_rect(c, TtRect{cx - 1.0f, cy - half_h + 3.0f, cx + 1.0f, cy + half_h - 3.0f},
                      rgb(0.55f, 0.8f, 0.6f, 0.6f));
}

// The discs are opaque and go from large to small, so each one leaves a ring of the one before it.
// Another order would cover the inner discs.
void draw_circle(TtCanvas* c, f32 cx, f32 cy, f32 radius) {
  tt_canvas_fill_disc(c, cx, cy, radius, rgb(0.14f, 0.27f, 0.55f));
  tt_canvas_fill_disc(c, cx, cy, radius * 0.72f, rgb(0.97f, 0.95f, 0.89f));
  tt_canvas_fill_disc(c, cx, cy, radius * 0.45f, rgb(0.72f, 0.16f, 0.14f));
  tt_canvas_fill_disc(c, cx, cy, radius * 0.18f, rgb(0.97f, 0.95f, 0.89f));
}

}  // namespace

void tt_canvas_fill_triangle(TtCanvas* c, f32 x0, f32 x1, f32 base_y, f32 tip_y, TtColor color) {
  tt_canvas_fill_spike(c, x0, x1, base_y, tip_y, color);
}

// The x positions are fixed around 500, so the hinge fits a canvas 1000 pixels wide with its bar
// in the middle; y is the hinge's centre.
void tt_canvas_draw_hinge(TtCanvas* c, f32 y) {
  const TtColor brass_dark = rgb(0.39f, 0.26f, 0.12f);
  tt_canvas_round_rect(c, TtRect{482, y - 22, 518, y + 22}, 4.0f, 0.0f, brass_dark);
  tt_canvas_round_rect(c, TtRect{484, y - 20, 516, y + 20}, 3.0f, 0.0f, rgb(0.77f, 0.61f, 0.33f));
  tt_canvas_fill_rect(c, TtRect{497, y - 21, 503, y + 21}, brass_dark);
  tt_canvas_fill_rect(c, TtRect{498, y - 21, 500, y + 21}, rgb(0.94f, 0.81f, 0.51f));
  const f32 screws[4][2] = {{490, -13}, {510, -13}, {490, 13}, {510, 13}};
  for (const auto& s : screws) tt_canvas_fill_disc(c, s[0], y + s[1], 2.6f, brass_dark);
}

// Values run 0-8 characters, 9-17 bamboos, 18-26 circles, 27-30 winds, 31-33 dragons, 34-37
// flowers and 38-41 seasons. tt_mahjong_tile_name splits the same ranges, so both must change
// together. There is no check above 41.
void tt_canvas_mahjong_face(TtCanvas* c, TtRect cell, u32 value, Allocator* allocator) {
  (void)allocator;
  const TtColor ink = rgb(0.1f, 0.1f, 0.14f), red = rgb(0.74f, 0.12f, 0.1f), green = rgb(0.1f, 0.48f, 0.24f),
                blue = rgb(0.14f, 0.27f, 0.55f);
  const TtRect face = {cell.x0 + 4, cell.y0 + 4, cell.x1 - 4, cell.y1 - 4};
  tt_canvas_round_rect(c, face, 10.0f, 0.0f, rgb(0.98f, 0.96f, 0.9f));
  tt_canvas_round_rect(c, face, 10.0f, 2.0f, rgb(0.56f, 0.5f, 0.4f));
  const f32 cx = (cell.x0 + cell.x1) * 0.5f, cy = (cell.y0 + cell.y1) * 0.5f;
  const TtRect area = {face.x0 + 10, face.y0 + 12, face.x1 - 10, face.y1 - 12};
  // Zero filled, so setting text[0] alone gives a terminated string.
  char text[8] = {};
  if (value <= 8) {
    text[0] = (char)('1' + value);
    tt_canvas_draw_label(c, text, cx, cy - 30.0f, 7.0f, ink);
    tt_canvas_draw_label(c, "WAN", cx, cy + 34.0f, 4.0f, red);
  } else if (value <= 26) {
    const bool bamboo = value <= 17;
    // Both suits restart at one symbol: 9 gives 1 stick and 17 gives 9, then 18 gives 1 circle and
    // 26 gives 9.
    const u32 n = bamboo ? value - 8 : value - 17;
    for (u32 k = 0; k < n; ++k) {
      f32 x, y, w, h;
      symbol_grid(n, k, area, &x, &y, &w, &h);
      if (bamboo) draw_bamboo(c, x, y, h);
      else draw_circle(c, x, y, 0.44f * (w < h ? w : h));
    }
  } else if (value <= 30) {
    const char* winds = "ESWN";
    text[0] = winds[value - 27];
    tt_canvas_draw_label(c, text, cx, cy, 11.0f, ink);
  } else if (value <= 33) {
    if (value == 33) {  // the white dragon: an empty blue frame
      tt_canvas_round_rect(c, TtRect{area.x0 + 8, area.y0 + 14, area.x1 - 8, area.y1 - 14}, 6.0f, 5.0f, blue);
    } else {
      text[0] = value == 31 ? 'C' : 'F';
      tt_canvas_draw_label(c, text, cx, cy, 11.0f, value == 31 ? red : green);
    }
  } else {
    const bool flower = value <= 37;
    // The number restarts for seasons: 34 and 38 both give '1', 37 and 41 both give '4'.
    text[0] = (char)('1' + (value - (flower ? 34 : 38)));
    tt_canvas_draw_label(c, flower ? "FLOWER" : "SEASON", cx, face.y0 + 24.0f, 2.4f, flower ? red : blue);
    tt_canvas_draw_label(c, text, cx, cy + 14.0f, 8.0f, flower ? green : red);
  }
}
