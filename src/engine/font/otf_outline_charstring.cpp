// Type 2 (CFF) and CFF2 charstrings over one shared set of path operators. Hints are counted
// only to step over hintmask bytes; CFF2 fonts are drawn at their default instance.
#include <math.h>
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/base/base_arena.h"

// An operand pushed beyond the capacity makes the glyph fail. 48 and 513 are the stack limits the
// Type 2 and CFF2 formats set.
static constexpr u32 OTF_CFF_STACK = 48;
static constexpr u32 OTF_CFF2_STACK = 513;
// The glyph's own charstring runs at depth 0 and a call at depth 10 is refused, so ten calls can
// be nested.
static constexpr u32 OTF_CS_MAX_DEPTH = 10;
// Depth alone does not bound the work: subroutines that each call the next one many times multiply
// at every level. This caps the total for one glyph.
static constexpr u32 OTF_CS_MAX_CALLS = 4096;
// Sizes the scalars array; otf_cff2_region_scalars refuses variation data with more regions before
// it writes to it.
static constexpr u32 OTF_CFF2_MAX_REGIONS = 64;

// Where both formats send their path: it maps points to output units, grows the box, counts
// commands and forwards to the sink. A null sink still gives the box and the count.
struct OtfCffPen {
  const FontPathCallbacks* sink;
  // Covers curve control points as well as end points, so it can be larger than the drawn shape.
  f32 x_min, y_min, x_max, y_max;
  u32 transform;
  f32 m[6];
  f32 scale;
  u32 commands;
};

// Operands and current point, shared by a charstring and the subroutines it calls. That is how a
// subroutine can use operands its caller pushed and leave others behind for it.
struct OtfCharstringStack {
  f32* operands;
  u32 top;
  u32 capacity;
  OtfCffPen* pen;
  // The current point in charstring units. Only the pen applies the font matrix, so relative
  // operands add up without it.
  f32 x, y;
  u32 path_started;
  // Starts as 1 so that the first move has nothing to close; each move sets it to 0.
  u32 contour_closed;
};

// State of one CFF glyph, kept outside the operand stack because it must survive subroutine calls
// and the two component glyphs of an accented endchar.
struct OtfCffRun {
  const OtfCffFont* cff;
  // A charstring may put one extra operand, the width, before its first stem, move or endchar
  // operator. Once this is set, an extra operand on a move is an error.
  u32 width_seen;
  u32 endchar_seen;
  // Set while endchar draws its components, when endchar_seen may already be set by the base glyph
  // and no longer means that the whole glyph is done.
  u32 in_seac;
  u32 local_subrs_ready;
  u32 stem_count;
  u32 call_count;
  u32 glyph;
  OtfCffIndex local_subrs;
  Allocator* allocator;
};

// State of one CFF2 glyph. The scalars belong to the variation data chosen by vsindex, or to entry
// 0 when a blend comes first.
struct OtfCff2Run {
  const OtfCff2Font* cff2;
  u32 axis_count;
  f32* scalars;
  u32 scalar_count;
  u32 scalars_ready;
  u32 vsindex_seen;
  u32 blend_seen;
  u32 stem_count;
  u32 call_count;
  u32 glyph;
  u32 local_subrs_ready;
  OtfCffIndex local_subrs;
  Allocator* allocator;
};

// ---------------------------------------------------------------------------------------------
// Pen

static inline void otf_cff_pen_point(OtfCffPen* p, f32 x, f32 y, f32* ox, f32* oy) {
  // The matrix maps to em fractions and scale brings them back to font units. With m[0] = 0.001,
  // no offset or skew and scale 1000, x = 500 becomes 0.5 and then 500 again.
  if (p->transform) {
    *ox = (p->m[0] * x + p->m[2] * y + p->m[4]) * p->scale;
    *oy = (p->m[1] * x + p->m[3] * y + p->m[5]) * p->scale;
  } else {
    *ox = x;
    *oy = y;
  }
  if (*ox < p->x_min) p->x_min = *ox;
  if (*oy < p->y_min) p->y_min = *oy;
  if (*ox > p->x_max) p->x_max = *ox;
  if (*oy > p->y_max) p->y_max = *oy;
}

static void otf_pen_move_to(OtfCffPen* p, f32 x, f32 y) {
  f32 tx, ty;
  otf_cff_pen_point(p, x, y, &tx, &ty);
  p->commands++;
  if (p->sink) p->sink->move_to(p->sink->user, tx, ty);
}

static void otf_pen_line_to(OtfCffPen* p, f32 x, f32 y) {
  f32 tx, ty;
  otf_cff_pen_point(p, x, y, &tx, &ty);
  p->commands++;
  if (p->sink) p->sink->line_to(p->sink->user, tx, ty);
}

// All three points go through otf_cff_pen_point, which is what brings the control points into the
// box.
static void otf_pen_cubic_to(OtfCffPen* p, f32 x1, f32 y1, f32 x2, f32 y2, f32 x3, f32 y3) {
  f32 a, b, c, d, e, f;
  otf_cff_pen_point(p, x1, y1, &a, &b);
  otf_cff_pen_point(p, x2, y2, &c, &d);
  otf_cff_pen_point(p, x3, y3, &e, &f);
  p->commands++;
  if (p->sink) p->sink->cubic_to(p->sink->user, a, b, c, d, e, f);
}

// ---------------------------------------------------------------------------------------------
// Path operators (arguments a[0..n))

static inline void otf_cs_line(OtfCharstringStack* s, f32 dx, f32 dy) {
  s->x += dx;
  s->y += dy;
  otf_pen_line_to(s->pen, s->x, s->y);
}

// Each delta is relative to the point before it, not to the curve's start. From (0,0), the deltas
// (10,0) (5,5) (0,10) give the points (10,0), (15,5) and (15,15).
static inline void otf_cs_curve(OtfCharstringStack* s, f32 dx1, f32 dy1, f32 dx2, f32 dy2, f32 dx3, f32 dy3) {
  f32 x1 = s->x + dx1, y1 = s->y + dy1;
  f32 x2 = x1 + dx2, y2 = y1 + dy2;
  s->x = x2 + dx3;
  s->y = y2 + dy3;
  otf_pen_cubic_to(s->pen, x1, y1, x2, y2, s->x, s->y);
}

static void otf_cs_move(OtfCharstringStack* s, f32 dx, f32 dy) {
  // A move ends the contour before it, so the close must reach the sink ahead of the new start
  // point.
  if (!s->contour_closed) {
    if (s->pen->sink) s->pen->sink->close(s->pen->sink->user);
  }
  s->contour_closed = 0;
  s->path_started = 1;
  s->x += dx;
  s->y += dy;
  otf_pen_move_to(s->pen, s->x, s->y);
  s->top = 0;
}

static bool otf_cs_rlineto(OtfCharstringStack* s, const f32* a, u32 n) {
  if (n % 2) return false;
  for (u32 i = 0; i < n; i += 2) otf_cs_line(s, a[i], a[i + 1]);
  return true;
}

// Segments alternate direction: the operands 10 20 30 with horizontal set draw (10,0), (0,20) and
// (30,0). Unlike rlineto, an empty operand list is refused.
static bool otf_cs_hvlineto(OtfCharstringStack* s, const f32* a, u32 n, bool horizontal) {
  if (n < 1) return false;
  for (u32 i = 0; i < n; i++) {
    if (horizontal)
      otf_cs_line(s, a[i], 0);
    else
      otf_cs_line(s, 0, a[i]);
    horizontal = !horizontal;
  }
  return true;
}

static bool otf_cs_rrcurveto(OtfCharstringStack* s, const f32* a, u32 n) {
  if (n % 6) return false;
  for (u32 i = 0; i < n; i += 6) otf_cs_curve(s, a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5]);
  return true;
}

// hvcurveto (horizontal first) and vhcurveto (vertical first).
static bool otf_cs_hvcurveto(OtfCharstringStack* s, const f32* a, u32 n, bool horizontal) {
  if (n < 4 || n % 4 > 1) return false;
  u32 i = 0;
  while (i + 4 <= n) {
    // The optional trailing operand belongs to the final curve only. With n = 9 the curves start
    // at 0 and 4; at i = 4, 8 >= 8 holds, so that curve takes a[8] as extra.
    bool last = i + 4 >= n - (n % 4);
    f32 extra = (last && n % 4 == 1) ? a[n - 1] : 0;
    // A curve that leaves horizontally arrives vertically and the next one does the opposite;
    // extra supplies the end component that would otherwise be 0.
    if (horizontal)
      otf_cs_curve(s, a[i], 0, a[i + 1], a[i + 2], extra, a[i + 3]);
    else
      otf_cs_curve(s, 0, a[i], a[i + 1], a[i + 2], a[i + 3], extra);
    horizontal = !horizontal;
    i += 4;
  }
  return true;
}

static bool otf_cs_hhcurveto(OtfCharstringStack* s, const f32* a, u32 n) {
  if (n % 4 > 1) return false;
  u32 i = 0;
  f32 dy1 = 0;
  // Here the odd operand comes first and not last. It tilts the start of the first curve, and dy1
  // is zeroed afterwards so later curves start horizontally.
  if (n % 4 == 1) dy1 = a[i++];
  for (; i + 4 <= n; i += 4) {
    otf_cs_curve(s, a[i], dy1, a[i + 1], a[i + 2], a[i + 3], 0);
    dy1 = 0;
  }
  return true;
}

static bool otf_cs_vvcurveto(OtfCharstringStack* s, const f32* a, u32 n) {
  if (n % 4 > 1) return false;
  u32 i = 0;
  f32 dx1 = 0;
  // The mirror of hhcurveto: a leading odd operand is the x offset of the first control point of
  // the first curve only.
  if (n % 4 == 1) dx1 = a[i++];
  for (; i + 4 <= n; i += 4) {
    otf_cs_curve(s, dx1, a[i], a[i + 1], a[i + 2], 0, a[i + 3]);
    dx1 = 0;
  }
  return true;
}

static bool otf_cs_rcurveline(OtfCharstringStack* s, const f32* a, u32 n) {
  // Six operands for each curve and two for the closing line. Testing n < 8 first keeps the
  // unsigned n - 2 from wrapping.
  if (n < 8 || (n - 2) % 6) return false;
  u32 i = 0;
  // With n = 14 the curves start at 0 and 6, and the loop stops at i = 12, leaving a[12] and a[13]
  // for the line.
  for (; i + 2 < n; i += 6) otf_cs_curve(s, a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5]);
  otf_cs_line(s, a[i], a[i + 1]);
  return true;
}

static bool otf_cs_rlinecurve(OtfCharstringStack* s, const f32* a, u32 n) {
  if (n < 8 || n % 2) return false;
  u32 i = 0;
  // Stops with exactly six operands left for the curve: with n = 10 the lines use 0 to 3 and the
  // curve 4 to 9.
  for (; i + 6 < n; i += 2) otf_cs_line(s, a[i], a[i + 1]);
  otf_cs_curve(s, a[i], a[i + 1], a[i + 2], a[i + 3], a[i + 4], a[i + 5]);
  return true;
}

// The flex family (escape operators 34..37); false for a wrong operand count.
static bool otf_cs_flex(OtfCharstringStack* s, u32 op, const f32* a, u32 n) {
  switch (op) {
    case 34:  // hflex
      if (n != 7) return false;
      otf_cs_curve(s, a[0], 0, a[1], a[2], a[3], 0);
      // The negated a[2] cancels the rise of the first curve, so the flex ends at the y it started
      // from.
      otf_cs_curve(s, a[4], 0, a[5], -a[2], a[6], 0);
      return true;
    case 35:  // flex
      // The thirteenth operand, the flex depth, has to be present but is not used: the two curves
      // are drawn at any size.
      if (n != 13) return false;
      otf_cs_curve(s, a[0], a[1], a[2], a[3], a[4], a[5]);
      otf_cs_curve(s, a[6], a[7], a[8], a[9], a[10], a[11]);
      return true;
    case 36:  // hflex1
      if (n != 9) return false;
      otf_cs_curve(s, a[0], a[1], a[2], a[3], a[4], 0);
      // The last dy undoes the three vertical deltas before it, which brings the end point back to
      // the starting y.
      otf_cs_curve(s, a[5], 0, a[6], a[7], a[8], -(a[1] + a[3] + a[7]));
      return true;
    case 37: {  // flex1
      if (n != 11) return false;
      f32 dx = a[0] + a[2] + a[4] + a[6] + a[8];
      f32 dy = a[1] + a[3] + a[5] + a[7] + a[9];
      otf_cs_curve(s, a[0], a[1], a[2], a[3], a[4], a[5]);
      // a[10] extends the dominant direction and the other axis returns to its start. With dx = 50
      // and dy = 3 the last delta is (a[10], -3); a tie takes the vertical branch.
      if (fabsf(dx) > fabsf(dy))
        otf_cs_curve(s, a[6], a[7], a[8], a[9], a[10], -dy);
      else
        otf_cs_curve(s, a[6], a[7], a[8], a[9], -dx, a[10]);
      return true;
    }
    default:
      return false;
  }
}

// Pushes the number starting at code[*pos] (its first byte already read as b).
static bool otf_cs_push_operand(OtfCharstringStack* s, u8 b, OtfView code, u64* pos) {
  f32 v;
  if (b == 28) {
    if (*pos + 2 > code.size) return false;
    v = otf_i16(code.data + *pos);
    *pos += 2;
  } else if (b >= 32 && b <= 246) {
    // One byte covers -107 to 107: 32 gives -107, 139 gives 0 and 246 gives 107.
    v = (f32)((i32)b - 139);
  } else if (b >= 247 && b <= 250) {
    if (*pos >= code.size) return false;
    // Two bytes continue from there: 247 0 gives 108 and 250 255 gives 768 + 255 + 108 = 1131. The
    // next branch mirrors this for -108 to -1131.
    v = (f32)((b - 247) * 256 + code.data[(*pos)++] + 108);
  } else if (b >= 251 && b <= 254) {
    if (*pos >= code.size) return false;
    v = (f32)(-(i32)(b - 251) * 256 - code.data[(*pos)++] - 108);
  } else {
    if (*pos + 4 > code.size) return false;
    // Byte 255 introduces a signed 16.16 fixed-point number: 0x00018000 is 98304 / 65536 = 1.5.
    // Dividing as f64 leaves the conversion to f32 as the only rounding.
    v = (f32)((f64)(i32)otf_u32(code.data + *pos) / 65536.0);
    *pos += 4;
  }
  if (s->top >= s->capacity) return false;
  s->operands[s->top++] = v;
  return true;
}

// Runs the shared drawing operators; 1 done, 0 refused, -1 not a drawing operator.
static i32 otf_cs_draw_op(OtfCharstringStack* s, u32 op) {
  f32* a = s->operands;
  u32 n = s->top;
  bool drawing = op == 5 || op == 6 || op == 7 || op == 8 || (op >= 24 && op <= 27) || op == 30 || op == 31 ||
                 (op >= 1234 && op <= 1237);
  if (!drawing) return -1;
  // Lines and curves need a start point, so a charstring that draws before its first move is
  // refused.
  if (!s->path_started) return 0;
  bool ok;
  switch (op) {
    case 5: ok = otf_cs_rlineto(s, a, n); break;
    case 6: ok = otf_cs_hvlineto(s, a, n, true); break;
    case 7: ok = otf_cs_hvlineto(s, a, n, false); break;
    case 8: ok = otf_cs_rrcurveto(s, a, n); break;
    case 24: ok = otf_cs_rcurveline(s, a, n); break;
    case 25: ok = otf_cs_rlinecurve(s, a, n); break;
    case 26: ok = otf_cs_vvcurveto(s, a, n); break;
    case 27: ok = otf_cs_hhcurveto(s, a, n); break;
    case 30: ok = otf_cs_hvcurveto(s, a, n, false); break;
    case 31: ok = otf_cs_hvcurveto(s, a, n, true); break;
    case 1234:
    case 1235:
    case 1236:
    case 1237: ok = otf_cs_flex(s, op - 1200, a, n); break;
    default: return -1;
  }
  // Drawing operators consume the whole stack. The operators below read it through a and n, so it
  // can only be cleared after they have run.
  s->top = 0;
  return ok ? 1 : 0;
}

// Subroutine numbers are stored minus this bias so that the short operand encodings reach more of
// them. In an index of 200 items the operand -107 names item 0 and 0 names item 107.
static u32 otf_cs_bias(u32 count) { return count < 1240 ? 107 : (count < 33900 ? 1131 : 32768); }

// Pushes the operands up to the next operator and reads it (*op, two-byte ones as 1200 + the
// second byte): 1. 0 at the end of the charstring; -1 for a malformed one or a path over the
// command limit.
static inline i32 otf_cs_next_op(OtfCharstringStack* s, OtfView code, u64* pos, u32* op) {
  while (*pos < code.size) {
    // Tested between tokens, so a single operator can run past the limit; otf_cs_box tests again
    // for the last one.
    if (s->pen->commands > FONT_PATH_MAX_COMMANDS) return -1;
    u8 b = code.data[(*pos)++];
    if (b == 28 || b >= 32) {
      if (!otf_cs_push_operand(s, b, code, pos)) return -1;
      continue;
    }
    *op = b;
    // The 1200 offset keeps escape operators apart from one-byte ones: 12 35 becomes 1235, which
    // cannot be mistaken for a plain 35.
    if (b == 12) {
      if (*pos >= code.size) return -1;
      *op = 1200 + code.data[(*pos)++];
    }
    return 1;
  }
  // Operands not yet used stay on the stack, so a subroutine may consist of nothing but numbers
  // for its caller.
  return 0;
}

// The stem hints (hstem, vstem, hstemhm, vstemhm) and the masks (hintmask, cntrmask).
static inline bool otf_cs_is_stem_op(u32 op) {
  return op == 1 || op == 3 || op == 18 || op == 23 || op == 19 || op == 20;
}

// Counts the stems the operands declare and clears them; a mask operator then steps over its
// mask bytes (one bit per stem so far).
static inline bool otf_cs_stem_op(OtfCharstringStack* s, u32 op, u32* stem_count, OtfView code, u64* pos) {
  *stem_count += s->top / 2;
  if (op == 19 || op == 20) {
    // Operands waiting at a mask operator are stems too and have just been added. Ten stems take
    // (80 - 63) / 8 = 2 bytes; a wrong count would make mask bytes run as operators.
    u64 skip = ((u64)*stem_count + 7) / 8;
    // Compares with the bytes that remain, so a large skip cannot move the position past the end.
    if (skip > code.size - *pos) return false;
    *pos += skip;
  }
  s->top = 0;
  return true;
}


// The subroutine item for the popped operand, or false.
static bool otf_cs_subr(OtfCharstringStack* s, const OtfCffIndex* index, OtfView* out) {
  // Pops without a test; otf_cs_call_target has already refused an empty stack.
  f32 v = s->operands[--s->top];
  // Written as a negated range test so that NaN fails as well, before the conversion to an
  // integer.
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return false;
  i64 item = (i64)v + otf_cs_bias(otf_index_count(index));
  if (item < 0 || item > 2147483647) return false;
  return otf_index_get(index, item, out);
}

// END finishes only the charstring being run. When that is a subroutine, otf_cs_run returns true
// and the calling operator decides whether its own charstring goes on.
enum : i32 { OTF_CS_FAIL = 0, OTF_CS_END = 1, OTF_CS_NEXT = 2, OTF_CS_UNHANDLED = 3 };

// A format's own operators: NEXT to go on, END to end the charstring well, FAIL, or UNHANDLED
// for the drawing operators both formats share.
typedef i32 (*OtfCsOpFn)(void* run, OtfCharstringStack* s, u32 op, OtfView code, u64* pos, u32 depth);

// Runs a charstring: operands are pushed, stem hints and masks counted (an odd operand count
// before one sets *width_seen when given: it carries the width), the format's operators go to
// `on_op`, the drawing ones to the pen.
static bool otf_cs_run(OtfCharstringStack* s, OtfView code, u32 depth, OtfCsOpFn on_op, void* run, u32* stem_count,
                       u32* width_seen) {
  u64 pos = 0;
  u32 op;
  i32 got;
  while ((got = otf_cs_next_op(s, code, &pos, &op)) > 0) {
    if (otf_cs_is_stem_op(op)) {
      // Stems come in pairs, so with five operands the odd one is the width, and the halving in
      // otf_cs_stem_op counts two stems.
      if (width_seen && s->top % 2) *width_seen = 1;
      if (!otf_cs_stem_op(s, op, stem_count, code, &pos)) return false;
      continue;
    }
    i32 r = on_op(run, s, op, code, &pos, depth);
    // An operator that otf_cs_draw_op does not know returns -1 and fails the glyph like a refused
    // one; nothing unknown is skipped here.
    if (r == OTF_CS_UNHANDLED) r = otf_cs_draw_op(s, op) <= 0 ? OTF_CS_FAIL : OTF_CS_NEXT;
    if (r != OTF_CS_NEXT) return r == OTF_CS_END;
  }
  // Running out of bytes between operators counts as success, the normal end in CFF2. For CFF,
  // otf_cff_glyph_outline also demands an endchar.
  return got == 0;
}

// The subroutine a callsubr (op 10: the glyph's local subroutines, from `local`) or a callgsubr
// names, within the nesting and call-count limits (the call is counted).
static bool otf_cs_call_target(OtfCharstringStack* s, u32 op, u32 depth, u32* call_count, const OtfCffIndex* global,
                               bool (*local)(void* run, const OtfCffIndex** out), void* run, OtfView* sub) {
  if (s->top == 0 || depth >= OTF_CS_MAX_DEPTH || *call_count >= OTF_CS_MAX_CALLS) return false;
  (*call_count)++;
  const OtfCffIndex* index = global;
  if (op == 10 && !local(run, &index)) return false;
  return otf_cs_subr(s, index, sub);
}

// The glyph's local subroutines of each format, read on first use.
static bool otf_cff_local_subrs(void* user, const OtfCffIndex** out) {
  OtfCffRun* run = (OtfCffRun*)user;
  // Fonts with a single local index never load here: the outline function copies that index and
  // sets the flag in advance. Otherwise the index depends on the glyph.
  if (!run->local_subrs_ready) {
    if (!otf_cff_fd_subrs(run->cff, run->glyph, &run->local_subrs, run->allocator)) return false;
    run->local_subrs_ready = 1;
  }
  *out = &run->local_subrs;
  return true;
}
static bool otf_cff2_local_subrs(void* user, const OtfCffIndex** out) {
  OtfCff2Run* run = (OtfCff2Run*)user;
  if (!run->local_subrs_ready) {
    if (!otf_cff2_fd_subrs(run->cff2, run->glyph, &run->local_subrs, run->allocator)) return false;
    run->local_subrs_ready = 1;
  }
  *out = &run->local_subrs;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Type 2 (CFF)

static bool otf_cff_run_charstring(OtfCffRun* run, OtfView code, u32 depth, OtfCharstringStack* s);

// Ends a CFF glyph. With four operands, besides an optional width, it first draws two other glyphs
// as base and accent, each through a nested run on the same stack and pen.
static bool otf_cff_endchar(OtfCffRun* run, OtfView code, u64 pos, u32 depth, OtfCharstringStack* s) {
  u32 n = s->top;
  if (n == 4 || (n == 5 && !run->width_seen)) {
    // Read from the top down so that a width at the bottom of the stack does not shift them: the
    // order is adx, ady, bchar, achar.
    f32 achar = s->operands[n - 1], bchar = s->operands[n - 2];
    f32 ady = s->operands[n - 3], adx = s->operands[n - 4];
    if (n == 5) run->width_seen = 1;
    u32 base, accent;
    if (!otf_cff_seac_glyph(run->cff, bchar, &base) || !otf_cff_seac_glyph(run->cff, achar, &accent)) return false;
    if (depth >= OTF_CS_MAX_DEPTH) return false;
    OtfView base_code, accent_code;
    if (!otf_index_get(&run->cff->charstrings, base, &base_code) ||
        !otf_index_get(&run->cff->charstrings, accent, &accent_code))
      return false;
    // The base's endchar leaves endchar_seen set. Without this flag, the return from the accent's
    // first subroutine call would be taken for the end of the glyph.
    run->in_seac = 1;
    s->top = 0;
    // Each component is a whole glyph charstring with its own optional width.
    run->width_seen = 0;
    if (!otf_cff_run_charstring(run, base_code, depth + 1, s)) return false;
    s->top = 0;
    // Assigned and not added, because the base leaves the current point wherever its last contour
    // ended.
    s->x = adx;
    s->y = ady;
    run->width_seen = 0;
    if (!otf_cff_run_charstring(run, accent_code, depth + 1, s)) return false;
    run->width_seen = 1;
  } else if (n == 1 && !run->width_seen) {
    run->width_seen = 1;
  }
  // The flag is set along with the close, so when a component has already closed its contour, the
  // composite's own endchar does not close it again.
  if (!s->contour_closed) {
    s->contour_closed = 1;
    if (s->pen->sink) s->pen->sink->close(s->pen->sink->user);
  }
  // endchar must be the last operator of its charstring; bytes after it fail the glyph.
  if (pos != code.size) return false;
  s->top = 0;
  run->endchar_seen = 1;
  return true;
}

// One operator of a CFF charstring other than the stem hints and the drawing ones.
static i32 otf_cff_op(void* user, OtfCharstringStack* s, u32 op, OtfView code, u64* pos, u32 depth) {
  OtfCffRun* run = (OtfCffRun*)user;
  u32 n = s->top;
  switch (op) {
    case 4:
    case 21:
    case 22: {
      u32 want = op == 21 ? 2 : 1;
      u32 first = 0;
      // One operand too many is the width, and it comes first: 500 10 20 before rmoveto is width
      // 500 and a move by (10,20).
      if (n == want + 1 && !run->width_seen) {
        run->width_seen = 1;
        first = 1;
      } else if (n != want) {
        return OTF_CS_FAIL;
      }
      // Set even when no width was given, since only the first such operator may carry one.
      run->width_seen = 1;
      const f32* a = s->operands + first;
      if (op == 21)
        otf_cs_move(s, a[0], a[1]);
      else if (op == 22)
        otf_cs_move(s, a[0], 0);
      else
        otf_cs_move(s, 0, a[0]);
      return OTF_CS_NEXT;
    }
    case 10:
    case 29: {
      OtfView sub;
      if (!otf_cs_call_target(s, op, depth, &run->call_count, &run->cff->global_subrs, otf_cff_local_subrs, run, &sub))
        return OTF_CS_FAIL;
      if (!otf_cff_run_charstring(run, sub, depth + 1, s)) return OTF_CS_FAIL;
      // An endchar inside a subroutine ends its callers too. Each of them must have used up its
      // own bytes, or the glyph fails.
      if (run->endchar_seen && !run->in_seac) return *pos == code.size ? OTF_CS_END : OTF_CS_FAIL;
      return OTF_CS_NEXT;
    }
    case 11:
      // Return leaves the operands in place for the caller. In the glyph's own charstring it also
      // stops the run, but the glyph then fails for want of an endchar.
      return OTF_CS_END;
    case 1200:
      return OTF_CS_NEXT;
    case 14:
      return otf_cff_endchar(run, code, *pos, depth, s) ? OTF_CS_END : OTF_CS_FAIL;
    default:
      return OTF_CS_UNHANDLED;
  }
}

static bool otf_cff_run_charstring(OtfCffRun* run, OtfView code, u32 depth, OtfCharstringStack* s) {
  return otf_cs_run(s, code, depth, otf_cff_op, run, &run->stem_count, &run->width_seen);
}

static bool otf_cs_box(const OtfCffPen* pen, OtfGlyphBox* box) {
  if (pen->commands > FONT_PATH_MAX_COMMANDS) return false;
  // The box starts inverted, so it still is if no point was drawn. A glyph without a path, such as
  // a space, therefore returns false.
  if (pen->x_min > pen->x_max || pen->y_min > pen->y_max) return false;
  f32 v[4] = {pen->x_min, pen->y_min, pen->x_max, pen->y_max};
  i16 out[4];
  for (u32 i = 0; i < 4; i++) {
    // The cast drops the fraction, so anything strictly between -32769 and 32768 fits an i16:
    // 32767.9 becomes 32767. NaN fails the test.
    if (!(v[i] > -32769.0f && v[i] < 32768.0f)) return false;
    out[i] = (i16)(i32)v[i];
  }
  box->x_min = out[0], box->y_min = out[1], box->x_max = out[2], box->y_max = out[3];
  return true;
}

static void otf_cs_setup(OtfCharstringStack* s, OtfCffPen* pen, const FontPathCallbacks* callbacks, u32 capacity,
                         Allocator* allocator) {
  memset(pen, 0, sizeof(*pen));
  pen->sink = callbacks;
  // Starts inverted at the f32 limits so that the first point sets all four sides.
  pen->x_min = pen->y_min = 3.4028235e38f;
  pen->x_max = pen->y_max = -3.4028235e38f;
  memset(s, 0, sizeof(*s));
  s->operands = (f32*)allocator->alloc(allocator->ctx, sizeof(f32) * capacity, 16, 0);
  s->capacity = capacity;
  s->pen = pen;
  s->contour_closed = 1;
}

// Callbacks fire while the charstring runs, so the sink may already hold part of a path when this
// returns false. The box is written only on success.
bool otf_cff_glyph_outline(const OtfCffFont* cff, u32 glyph, const FontPathCallbacks* callbacks, OtfGlyphBox* box,
                           Allocator* allocator) {
  OtfView code;
  if (!otf_index_get(&cff->charstrings, glyph, &code)) return false;
  OtfCffPen pen;
  OtfCharstringStack s;
  otf_cs_setup(&s, &pen, callbacks, OTF_CFF_STACK, allocator);
  // The matrix fields have to follow otf_cs_setup, which zeroes the pen.
  pen.transform = cff->transform;
  memcpy(pen.m, cff->font_matrix, sizeof(pen.m));
  pen.scale = (f32)cff->units_per_em;
  OtfCffRun run;
  memset(&run, 0, sizeof(run));
  run.cff = cff;
  run.glyph = glyph;
  run.allocator = allocator;
  // In a CID-keyed font the local subroutines depend on the glyph, so they wait for the first
  // callsubr; otherwise the font's single index is ready now.
  run.local_subrs_ready = !cff->cid_keyed;
  run.local_subrs = cff->local_subrs;
  if (!otf_cff_run_charstring(&run, code, 0, &s) || !run.endchar_seen) return false;
  return otf_cs_box(&pen, box);
}

// ---------------------------------------------------------------------------------------------
// CFF2

// Scalars of one item variation data at the default instance.
static bool otf_cff2_region_scalars(OtfCff2Run* run, u32 vsindex) {
  const OtfCff2Font* f = run->cff2;
  if (vsindex >= f->data_offsets.size / 4) return false;
  u64 off = otf_u32(f->data_offsets.data + 4 * (u64)vsindex);
  // The data begins with a six-byte header whose last two bytes hold the region count, followed by
  // two bytes for each region index.
  if (off > f->vstore.size || f->vstore.size - off < 6) return false;
  u32 count = otf_u16(f->vstore.data + off + 4);
  if (6 + 2 * (u64)count > f->vstore.size - off) return false;
  if (count > OTF_CFF2_MAX_REGIONS) return false;
  // Every region is evaluated over the region list's own axes.
  u32 axes = f->region_axis_count;
  for (u32 i = 0; i < count; i++) {
    u32 region = otf_u16(f->vstore.data + off + 6 + 2 * (u64)i);
    f32 scalar = 1;
    for (u32 axis = 0; axis < axes; axis++) {
      u64 at = 6 * ((u64)region * axes + axis);
      // A region index beyond the region list contributes nothing; it does not fail the glyph.
      if (at + 6 > f->regions.size) {
        scalar = 0;
        break;
      }
      i32 start = otf_i16(f->regions.data + at), peak = otf_i16(f->regions.data + at + 2),
          end = otf_i16(f->regions.data + at + 4);
      // At the default instance each axis coordinate is 0, so a factor is 1 or 0 and needs no
      // interpolation. A peak of 0 or an invalid range leaves the axis out. Otherwise 0 lies at or
      // outside the range's edge: start 0, peak 1, end 1 gives factor 0, and so does the whole
      // region.
      bool ignored = start > peak || peak > end || (start < 0 && 0 < end) || peak == 0;
      if (!ignored) {
        scalar = 0;
        break;
      }
    }
    run->scalars[i] = scalar;
  }
  run->scalar_count = count;
  run->scalars_ready = 1;
  return true;
}

// Replaces m default values and their m * k deltas with m blended values. With k = 2, scalars 1
// and 0, and the stack 10 20 1 2 3 4 2, m is 2 and the result is 11 23.
static bool otf_cff2_blend(OtfCff2Run* run, OtfCharstringStack* s) {
  // Marks the variation data as in use, after which a vsindex is refused.
  run->blend_seen = 1;
  if (s->top < 1) return false;
  if (!run->scalars_ready && !otf_cff2_region_scalars(run, 0)) return false;
  f32 mv = s->operands[--s->top];
  if (!(mv >= 0 && mv < 65536)) return false;
  u32 m = (u32)mv, k = run->scalar_count;
  u64 need = (u64)m * (k + 1);
  if (need > s->top) return false;
  u32 base = s->top - (u32)need;
  f32* values = s->operands + base;
  const f32* deltas = values + m;
  for (u32 i = 0; i < m; i++) {
    f32 v = values[i];
    // Deltas are grouped by value, not by region: value i owns the k entries starting at i * k.
    for (u32 r = 0; r < k; r++) v += run->scalars[r] * deltas[(u64)i * k + r];
    values[i] = v;
  }
  // The results stay on the stack above any older operands, ready for the next operator or another
  // blend.
  s->top = base + m;
  return true;
}

static bool otf_cff2_run_charstring(OtfCff2Run* run, OtfView code, u32 depth, OtfCharstringStack* s);

// One operator of a CFF2 charstring other than the stem hints and the drawing ones.
static i32 otf_cff2_op(void* user, OtfCharstringStack* s, u32 op, OtfView code, u64* pos, u32 depth) {
  OtfCff2Run* run = (OtfCff2Run*)user;
  u32 n = s->top;
  switch (op) {
    case 4:
      // CFF2 charstrings carry no width, so the operand count must match exactly.
      if (n != 1) return OTF_CS_FAIL;
      otf_cs_move(s, 0, s->operands[0]);
      return OTF_CS_NEXT;
    case 21:
      if (n != 2) return OTF_CS_FAIL;
      otf_cs_move(s, s->operands[0], s->operands[1]);
      return OTF_CS_NEXT;
    case 22:
      if (n != 1) return OTF_CS_FAIL;
      otf_cs_move(s, s->operands[0], 0);
      return OTF_CS_NEXT;
    case 10:
    case 29: {
      OtfView sub;
      const OtfCffIndex* global = &run->cff2->global_subrs;
      if (!otf_cs_call_target(s, op, depth, &run->call_count, global, otf_cff2_local_subrs, run, &sub))
        return OTF_CS_FAIL;
      if (!otf_cff2_run_charstring(run, sub, depth + 1, s)) return OTF_CS_FAIL;
      return OTF_CS_NEXT;
    }
    case 15: {
      // vsindex may appear once and only before any blend, because it replaces the scalars that
      // blends use.
      if (run->blend_seen || run->vsindex_seen || n != 1) return OTF_CS_FAIL;
      f32 v = s->operands[0];
      if (!(v >= 0 && v < 65536)) return OTF_CS_FAIL;
      if (!otf_cff2_region_scalars(run, (u32)v)) return OTF_CS_FAIL;
      run->vsindex_seen = 1;
      s->top = 0;
      return OTF_CS_NEXT;
    }
    case 16:
      if (!otf_cff2_blend(run, s)) return OTF_CS_FAIL;
      return OTF_CS_NEXT;
    // CFF2 has no return or endchar; 11 and 14 end up here, are not drawing operators either, and
    // fail the glyph.
    default:
      return OTF_CS_UNHANDLED;
  }
}

static bool otf_cff2_run_charstring(OtfCff2Run* run, OtfView code, u32 depth, OtfCharstringStack* s) {
  return otf_cs_run(s, code, depth, otf_cff2_op, run, &run->stem_count, nullptr);
}

// The CFF2 counterpart of otf_cff_glyph_outline, with the same rule for a false result. The pen
// stays without a matrix, so points reach the sink in charstring units.
bool otf_cff2_glyph_outline(const OtfCff2Font* cff2, u32 axis_count, u32 glyph, const FontPathCallbacks* callbacks,
                            OtfGlyphBox* box, Allocator* allocator) {
  OtfView code;
  if (!otf_index_get(&cff2->charstrings, glyph, &code)) return false;
  OtfCffPen pen;
  OtfCharstringStack s;
  otf_cs_setup(&s, &pen, callbacks, OTF_CFF2_STACK, allocator);
  OtfCff2Run run;
  memset(&run, 0, sizeof(run));
  run.cff2 = cff2;
  run.axis_count = axis_count;
  run.glyph = glyph;
  run.allocator = allocator;
  run.scalars = (f32*)allocator->alloc(allocator->ctx, sizeof(f32) * OTF_CFF2_MAX_REGIONS, 16, 1);
  run.local_subrs_ready = !cff2->per_glyph_subrs;
  run.local_subrs = cff2->local_subrs;
  if (!otf_cff2_run_charstring(&run, code, 0, &s)) return false;
  return otf_cs_box(&pen, box);
}
