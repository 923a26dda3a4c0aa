// Shared helpers of the font tests: font files, an arena allocator, outlines as contour lists from
// our reader and from FreeType, and their comparison.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/font/font.h"
#include "engine/font/font_internal.h"
#include "lib/base/base_arena.h"

// Loads the test fonts from disk and turns glyph outlines from two readers into one form, contours
// made of line, quadratic and cubic segments, so that they can be compared by number. Our reader
// goes through a recorded command list and FreeType through decompose callbacks, but both end in
// the same TestOutlineBuilder, so closing lines and zero-size segments are treated alike. The
// distance function then pairs the contours by position. QX_SOURCE_DIR in the environment takes
// precedence over the path compiled in.
static inline std::string font_test_root() {
  const char* s = getenv("QX_SOURCE_DIR");
  return s ? s : QX_SOURCE_DIR;
}

static inline std::string font_test_path(const char* name) { return font_test_root() + "/tests/data/fonts/" + name; }

// A file that cannot be opened and one that reads short both give an empty vector, so callers see
// failure only as size 0.
static inline std::vector<u8> font_read_file(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out.resize((size_t)n);
  if (n > 0 && fread(out.data(), 1, (size_t)n, f) != (size_t)n) out.clear();
  fclose(f);
  return out;
}

// An arena allocator for one test; reset between glyphs.
struct FontTestArena {
  Arena* arena;
  Allocator allocator;
  FontTestArena(u64 reserve = GB(1)) {
    arena = ARENA_CREATE(reserve, 0);
    arena_allocator(&allocator, arena);
  }
  ~FontTestArena() { arena_destroy(arena); }
  Allocator* get() { return &allocator; }
  // Memory handed out earlier through get() must not be used after this.
  void reset() { arena_reset(arena); }
};

// The committed test fonts, with the member count of collections.
struct FontTestFile {
  const char* name;
  u32 faces;
  u32 format;  // expected OtfOutlineFormat
};

static const FontTestFile FONT_TEST_FILES[] = {
    {"DejaVuSans-Latin.ttf", 1, OTF_OUTLINE_GLYF},
    {"LiberationSans-Latin.ttf", 1, OTF_OUTLINE_GLYF},
    {"WenQuanYiMicroHei-Subset.ttc", 2, OTF_OUTLINE_GLYF},
    {"Cantarell-Regular.otf", 1, OTF_OUTLINE_CFF},
    {"Inter-Latin.otf", 1, OTF_OUTLINE_CFF},
    {"NotoSansCJKjp-Subset.otf", 1, OTF_OUTLINE_CFF},
    {"Cantarell-CFF2.otf", 1, OTF_OUTLINE_CFF2},
    {"NotoSansCJKjp-Subset-CFF2.otf", 1, OTF_OUTLINE_CFF2},
    {"QxVar-CFF2.otf", 1, OTF_OUTLINE_CFF2},
    {"QxVar-CFF2-NoFvar.otf", 1, OTF_OUTLINE_CFF2},
};

// ---------------------------------------------------------------------------------------------
// Contours

struct TestSeg {
  u32 kind;  // 1 line, 2 quadratic, 3 cubic
  // p[0] is the start and p[kind] the end, with control points between them; a quadratic uses p[0]
  // to p[2] and leaves p[3] zero.
  f64 p[4][2];
};

typedef std::vector<TestSeg> TestContour;
typedef std::vector<TestContour> TestOutline;

// Compares exactly and includes the control points, so a curve that returns to its start by way of
// a distant control point is kept.
static inline bool test_seg_degenerate(const TestSeg& s) {
  for (u32 i = 1; i <= s.kind; i++)
    if (s.p[i][0] != s.p[0][0] || s.p[i][1] != s.p[0][1]) return false;
  return true;
}

// Builds contours from move/line/quad/cubic calls, closing each with a line to its start.
struct TestOutlineBuilder {
  TestOutline out;
  // The current point, then the start of the open contour, which close() needs for its last line.
  f64 cx = 0, cy = 0, sx = 0, sy = 0;
  bool open = false;
  void close() {
    if (!open) return;
    // Skipped when the path already returned to its start, so a reader that spells out the last
    // line and one that leaves it implied give the same segments. Lines (0,0), (10,0), (10,10),
    // (0,10) gain a fourth back to (0,0).
    if (cx != sx || cy != sy) add(1, sx, sy, 0, 0, 0, 0);
    open = false;
  }
  void move(f64 x, f64 y) {
    // Must come before the push, because the closing line is appended to out.back().
    close();
    out.push_back({});
    open = true;
    cx = sx = x;
    cy = sy = y;
  }
  // The end point comes before the control points. A move() must have come first, since out.back()
  // needs a contour.
  void add(u32 kind, f64 x, f64 y, f64 c1x, f64 c1y, f64 c2x, f64 c2y) {
    TestSeg s = {};
    s.kind = kind;
    s.p[0][0] = cx, s.p[0][1] = cy;
    if (kind == 2) s.p[1][0] = c1x, s.p[1][1] = c1y;
    if (kind == 3) s.p[1][0] = c1x, s.p[1][1] = c1y, s.p[2][0] = c2x, s.p[2][1] = c2y;
    s.p[kind][0] = x, s.p[kind][1] = y;
    if (!test_seg_degenerate(s)) out.back().push_back(s);
    // Dropping a degenerate segment leaves no gap, as its end equals the current point.
    cx = x, cy = y;
  }
  TestOutline finish() {
    close();
    TestOutline r;
    // A contour can be empty after a lone move or when its segments were all degenerate.
    for (auto& c : out)
      if (!c.empty()) r.push_back(c);
    return r;
  }
};

static inline TestOutline test_outline_from_commands(const FontPathCommand* c, u32 n) {
  TestOutlineBuilder b;
  for (u32 i = 0; i < n; i++) {
    switch (c[i].verb) {
      case FONT_PATH_MOVE_TO: b.move(c[i].to.x, c[i].to.y); break;
      case FONT_PATH_LINE_TO: b.add(1, c[i].to.x, c[i].to.y, 0, 0, 0, 0); break;
      case FONT_PATH_QUAD_TO: b.add(2, c[i].to.x, c[i].to.y, c[i].c1.x, c[i].c1.y, 0, 0); break;
      default: b.add(3, c[i].to.x, c[i].to.y, c[i].c1.x, c[i].c1.y, c[i].c2.x, c[i].c2.y); break;
    }
  }
  return b.finish();
}

// Our outline of a glyph: false when the reader gives none.
static inline bool test_our_outline(const OtfFace* face, u32 glyph, TestOutline* out, Allocator* a) {
  FontPathSink sink;
  font_path_sink_init(&sink, a);
  OtfGlyphBox box;
  // Stays false for an outline format that none of the branches handles.
  bool ok = false;
  if (face->outline_format == OTF_OUTLINE_GLYF)
    ok = otf_glyf_glyph_outline(face, glyph, &sink.callbacks, &box);
  else if (face->outline_format == OTF_OUTLINE_CFF)
    ok = otf_cff_glyph_outline(&face->cff, glyph, &sink.callbacks, &box, a);
  else if (face->outline_format == OTF_OUTLINE_CFF2)
    ok = otf_cff2_glyph_outline(&face->cff2, face->axis_count, glyph, &sink.callbacks, &box, a);
  if (!ok) return false;
  *out = test_outline_from_commands(sink.commands, sink.count);
  return true;
}

// FreeType passes back the builder given to FT_Outline_Decompose as u; a nonzero return from a
// callback would stop the walk.
static int test_ft_move(const FT_Vector* to, void* u) {
  ((TestOutlineBuilder*)u)->move(to->x, to->y);
  return 0;
}
static int test_ft_line(const FT_Vector* to, void* u) {
  ((TestOutlineBuilder*)u)->add(1, to->x, to->y, 0, 0, 0, 0);
  return 0;
}
static int test_ft_conic(const FT_Vector* c, const FT_Vector* to, void* u) {
  ((TestOutlineBuilder*)u)->add(2, to->x, to->y, c->x, c->y, 0, 0);
  return 0;
}
static int test_ft_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
  ((TestOutlineBuilder*)u)->add(3, to->x, to->y, c1->x, c1->y, c2->x, c2->y);
  return 0;
}

// FreeType's outline in font units (no scaling, no hinting); false when it has no points.
static inline bool test_ft_outline(FT_Face face, u32 glyph, TestOutline* out) {
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return false;
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_points == 0) return false;
  // The two trailing zeros are shift and delta, so coordinates arrive unchanged.
  static const FT_Outline_Funcs funcs = {test_ft_move, test_ft_line, test_ft_conic, test_ft_cubic, 0, 0};
  TestOutlineBuilder b;
  if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &b)) return false;
  *out = b.finish();
  return !out->empty();
}

// Largest difference in x or y over matching points: lines that differ only in ending at (10,0)
// and (10,0.5) are 0.5 apart. Different kinds give 1e300.
static inline f64 test_seg_distance(const TestSeg& a, const TestSeg& b) {
  if (a.kind != b.kind) return 1e300;
  f64 d = 0;
  for (u32 i = 0; i <= a.kind; i++)
    for (u32 k = 0; k < 2; k++) d = fmax(d, fabs(a.p[i][k] - b.p[i][k]));
  return d;
}

// Largest coordinate difference of two contour lists compared from the best start point of each
// contour; 1e300 when the structure differs.
static inline f64 test_outline_distance(const TestOutline& a, const TestOutline& b) {
  if (a.size() != b.size()) return 1e300;
  f64 worst = 0;
  for (size_t c = 0; c < a.size(); c++) {
    const TestContour& x = a[c];
    const TestContour& y = b[c];
    if (x.size() != y.size()) return 1e300;
    f64 best = 1e300;
    // Tries each segment of y as the partner of x[0], since readers may start a contour at
    // different points. The direction is not reversed, so opposite winding does not match.
    for (size_t r = 0; r < y.size(); r++) {
      f64 d = 0;
      // d only grows, so once it reaches best this rotation cannot win and the loop may stop.
      for (size_t i = 0; i < x.size() && d < best; i++) d = fmax(d, test_seg_distance(x[i], y[(i + r) % y.size()]));
      best = fmin(best, d);
    }
    worst = fmax(worst, best);
  }
  return worst;
}
