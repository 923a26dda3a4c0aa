// TrueType glyph outlines: simple glyphs with implied on-curve points, composite glyphs placed
// by an offset and a 2x2 transform, and the box of the emitted outline. Instructions are skipped.
#include <string.h>

#include "engine/font/font_internal.h"

// The limits one outline request shares across its components.
struct OtfGlyfBudget {
  u32 visits;    // glyphs still allowed to be visited
  u32 commands;  // commands emitted so far
};

// Contour state is kept in the component's own untransformed coordinates, and the transform is
// applied as a command is emitted. first_off marks a contour whose leading point was off-curve;
// that point is held back until the contour closes. A composite copies the pen for a component, so
// budget is a pointer: the copies draw on one set of limits.
struct OtfGlyfPen {
  const FontPathCallbacks* sink;
  f32 a, b, c, d, e, f;
  u32 identity;
  f32 x_min, y_min, x_max, y_max;
  u32 started;
  u32 first_off;
  u32 has_control;
  f32 start_x, start_y;
  f32 first_off_x, first_off_y;
  f32 control_x, control_y;
  OtfGlyfBudget* budget;
};

// Depth alone does not bound the work, since a composite may list many composites at each level;
// the visit count caps the total across the whole tree.
static constexpr u32 OTF_GLYF_VISITS = 100000;
static constexpr u32 OTF_GLYF_MAX_DEPTH = 32;

static inline void otf_pen_xform(const OtfGlyfPen* p, f32 x, f32 y, f32* ox, f32* oy) {
  if (p->identity) {
    *ox = x;
    *oy = y;
  } else {
    *ox = p->a * x + p->c * y + p->e;
    *oy = p->b * x + p->d * y + p->f;
  }
}

static inline void otf_pen_widen(OtfGlyfPen* p, f32 x, f32 y) {
  if (x < p->x_min) p->x_min = x;
  if (y < p->y_min) p->y_min = y;
  if (x > p->x_max) p->x_max = x;
  if (y > p->y_max) p->y_max = y;
}

// Counts the command even when there is no sink, so a request for the box alone meets the same
// limit. Control points widen the box too: it encloses the curve but may be larger than it.
static inline void otf_pen_emit(OtfGlyfPen* p, u32 verb, f32 cx, f32 cy, f32 x, f32 y) {
  p->budget->commands++;
  f32 tx, ty;
  otf_pen_xform(p, x, y, &tx, &ty);
  otf_pen_widen(p, tx, ty);
  if (verb == FONT_PATH_QUAD_TO) {
    f32 tcx, tcy;
    otf_pen_xform(p, cx, cy, &tcx, &tcy);
    otf_pen_widen(p, tcx, tcy);
    if (p->sink) p->sink->quad_to(p->sink->user, tcx, tcy, tx, ty);
  } else if (p->sink) {
    if (verb == FONT_PATH_MOVE_TO)
      p->sink->move_to(p->sink->user, tx, ty);
    else
      p->sink->line_to(p->sink->user, tx, ty);
  }
}

static inline void otf_pen_point(OtfGlyfPen* p, f32 x, f32 y, bool on) {
  if (!p->started) {
    if (on) {
      p->start_x = x, p->start_y = y;
      otf_pen_emit(p, FONT_PATH_MOVE_TO, 0, 0, x, y);
      p->started = 1;
    } else if (!p->first_off) {
      p->first_off = 1;
      p->first_off_x = x, p->first_off_y = y;
    } else {
      // Two off-curve points open the contour, so it starts at their implied midpoint: (0, 0) then
      // (10, 0) starts at (5, 0). The second point becomes the pending control, and the first
      // waits for the close.
      p->start_x = (p->first_off_x + x) * 0.5f, p->start_y = (p->first_off_y + y) * 0.5f;
      otf_pen_emit(p, FONT_PATH_MOVE_TO, 0, 0, p->start_x, p->start_y);
      p->control_x = x, p->control_y = y;
      p->has_control = 1;
      p->started = 1;
    }
    return;
  }
  if (!p->has_control) {
    if (on) {
      otf_pen_emit(p, FONT_PATH_LINE_TO, 0, 0, x, y);
    } else {
      p->control_x = x, p->control_y = y;
      p->has_control = 1;
    }
    return;
  }
  if (on) {
    otf_pen_emit(p, FONT_PATH_QUAD_TO, p->control_x, p->control_y, x, y);
    p->has_control = 0;
  } else {
    otf_pen_emit(p, FONT_PATH_QUAD_TO, p->control_x, p->control_y, (p->control_x + x) * 0.5f, (p->control_y + y) * 0.5f);
    p->control_x = x, p->control_y = y;
  }
}

static void otf_glyf_close_contour(OtfGlyfPen* p) {
  // Both ends of the contour are off-curve, so a point is implied between the last control and the
  // held first one. For the off-curve points (0, 0), (10, 0), (10, 10), (0, 10) this curve runs
  // through control (0, 10) to (0, 5), and the one below returns through (0, 0) to the start (5,
  // 0).
  if (p->first_off && p->has_control) {
    otf_pen_emit(p, FONT_PATH_QUAD_TO, p->control_x, p->control_y, (p->control_x + p->first_off_x) * 0.5f,
                 (p->control_y + p->first_off_y) * 0.5f);
    p->has_control = 0;
  }
  if (p->started) {
    if (p->first_off)
      otf_pen_emit(p, FONT_PATH_QUAD_TO, p->first_off_x, p->first_off_y, p->start_x, p->start_y);
    else if (p->has_control)
      otf_pen_emit(p, FONT_PATH_QUAD_TO, p->control_x, p->control_y, p->start_x, p->start_y);
    else
      otf_pen_emit(p, FONT_PATH_LINE_TO, 0, 0, p->start_x, p->start_y);
  }
  p->started = 0;
  p->first_off = 0;
  p->has_control = 0;
  if (p->sink) p->sink->close(p->sink->user);
}

static bool otf_glyf_glyph_data(const OtfFace* face, u32 glyph, OtfView* out) {
  u64 entry = face->long_loca ? 4 : 2;
  u64 n = face->loca.size / entry;
  if ((u64)glyph + 1 >= n) return false;
  u64 start, end;
  if (face->long_loca) {
    start = otf_u32(face->loca.data + 4 * (u64)glyph);
    end = otf_u32(face->loca.data + 4 * (u64)glyph + 4);
  } else {
    start = 2 * (u64)otf_u16(face->loca.data + 2 * (u64)glyph);
    end = 2 * (u64)otf_u16(face->loca.data + 2 * (u64)glyph + 2);
  }
  // Equal offsets mean a glyph without data. The result is false as for a damaged entry: a
  // composite skips such a component, a direct request fails.
  if (start >= end || end > face->glyf.size) return false;
  *out = OtfView{face->glyf.data + start, end - start};
  return true;
}

// Expects data past the 10-byte glyph header and at least one contour, since contours - 1 would
// wrap at zero. The second pass reads without bounds checks and relies on the first having
// measured the arrays.
static bool otf_glyf_simple(OtfView data, u32 contours, OtfGlyfPen* pen) {
  const u8* s = data.data;
  u64 n = data.size;
  if (2 * (u64)contours > n) return false;
  u32 last = otf_u16(s + 2 * (u64)(contours - 1));
  if (last == 0xFFFF) return false;
  if (last == 0) return true;
  u32 points = last + 1;
  u64 pos = 2 * (u64)contours;
  if (pos + 2 > n) return false;
  u32 ins = otf_u16(s + pos);
  pos += 2;
  if (ins > n - pos) return false;
  pos += ins;
  // First pass: flags and the sizes of the coordinate arrays.
  u64 flags_at = pos;
  u64 x_bytes = 0, y_bytes = 0;
  for (u32 i = 0; i < points;) {
    if (pos >= n) return false;
    u8 flag = s[pos++];
    u32 run = 1;
    if (flag & 0x08) {
      if (pos >= n) return false;
      run = (u32)s[pos++] + 1;
      if (run > points - i) return false;
    }
    // Short coordinates take one byte, repeated ones none, others two. The sizes are needed up
    // front because the x array starts where the flags end and the y array where the x array ends.
    x_bytes += (u64)run * ((flag & 0x02) ? 1 : ((flag & 0x10) ? 0 : 2));
    y_bytes += (u64)run * ((flag & 0x04) ? 1 : ((flag & 0x20) ? 0 : 2));
    i += run;
  }
  u64 x_at = pos, y_at = pos + x_bytes;
  // The x test comes first: it guarantees y_at <= n, without which n - y_at would wrap.
  if (x_bytes > n - pos || y_bytes > n - y_at) return false;
  // Second pass: coordinates, point by point.
  u64 fp = flags_at, xp = x_at, yp = y_at;
  u32 repeat = 0;
  u8 flag = 0;
  i16 x = 0, y = 0;
  u32 contour = 0;
  u32 contour_end = otf_u16(s);
  for (u32 i = 0; i < points; i++) {
    if (repeat) {
      repeat--;
    } else {
      flag = s[fp++];
      if (flag & 0x08) repeat = s[fp++];
    }
    if (flag & 0x02) {
      i32 dx = s[xp++];
      // For a one-byte delta bit 0x10 is the sign: byte 5 adds 5 with it and subtracts 5 without.
      // For a two-byte delta the same bit means no change and no bytes.
      x = (i16)(x + ((flag & 0x10) ? dx : -dx));
    } else if (!(flag & 0x10)) {
      x = (i16)(x + otf_i16(s + xp));
      xp += 2;
    }
    if (flag & 0x04) {
      i32 dy = s[yp++];
      y = (i16)(y + ((flag & 0x20) ? dy : -dy));
    } else if (!(flag & 0x20)) {
      y = (i16)(y + otf_i16(s + yp));
      yp += 2;
    }
    otf_pen_point(pen, (f32)x, (f32)y, (flag & 0x01) != 0);
    if (pen->budget->commands > FONT_PATH_MAX_COMMANDS) return false;
    // Contour k holds endPts[k] - endPts[k - 1] points, or one when that is not positive.
    if (contour < contours && i == contour_end) {
      otf_glyf_close_contour(pen);
      contour++;
      if (contour < contours) {
        i32 step = (i32)otf_u16(s + 2 * (u64)contour) - (i32)otf_u16(s + 2 * (u64)(contour - 1));
        contour_end += step > 0 ? (u32)step : 1u;
      }
    }
  }
  return pen->budget->commands <= FONT_PATH_MAX_COMMANDS;
}

static bool otf_glyf_load(const OtfFace* face, OtfView data, u32 depth, OtfGlyfPen* pen) {
  if (depth >= OTF_GLYF_MAX_DEPTH) return false;
  if (pen->budget->visits == 0) return false;
  pen->budget->visits--;
  if (data.size < 2) return false;
  i32 contours = otf_i16(data.data);
  if (contours == 0) return true;
  if (data.size <= 9) return false;
  if (contours > 0) return otf_glyf_simple(OtfView{data.data + 10, data.size - 10}, (u32)contours, pen);
  const u8* s = data.data;
  u64 n = data.size, pos = 10;
  // A component record cut short ends the glyph with the components placed so far, while a failing
  // child fails the whole outline.
  while (pos + 4 <= n) {
    u16 flags = otf_u16(s + pos), index = otf_u16(s + pos + 2);
    pos += 4;
    f32 dx = 0, dy = 0;
    u64 arg_bytes = (flags & 0x0001) ? 4 : 2;
    if (pos + arg_bytes > n) return true;
    if (flags & 0x0002) {
      if (flags & 0x0001) {
        dx = otf_i16(s + pos), dy = otf_i16(s + pos + 2);
      } else {
        dx = (i8)s[pos], dy = (i8)s[pos + 1];
      }
    }
    pos += arg_bytes;
    f32 xx = 1, yx = 0, xy = 0, yy = 1;  // x' = xx·x + xy·y + dx; y' = yx·x + yy·y + dy
    if (flags & 0x0080) {
      if (pos + 8 > n) return true;
      // Fixed point with 14 fraction bits: 0x2000 is 8192 / 16384 = 0.5.
      xx = otf_i16(s + pos) / 16384.0f, yx = otf_i16(s + pos + 2) / 16384.0f;
      xy = otf_i16(s + pos + 4) / 16384.0f, yy = otf_i16(s + pos + 6) / 16384.0f;
      pos += 8;
    } else if (flags & 0x0040) {
      if (pos + 4 > n) return true;
      xx = otf_i16(s + pos) / 16384.0f, yy = otf_i16(s + pos + 2) / 16384.0f;
      pos += 4;
    } else if (flags & 0x0008) {
      if (pos + 2 > n) return true;
      xx = yy = otf_i16(s + pos) / 16384.0f;
      pos += 2;
    }
    OtfView child;
    if (otf_glyf_glyph_data(face, index, &child)) {
      // The copy carries the box so far into the child, and the box is copied back afterwards;
      // contour state is cleared, as it belongs to a single contour.
      OtfGlyfPen cp = *pen;
      // The parent applied after the component: P(C(v)).
      f32 pa = pen->identity ? 1 : pen->a, pb = pen->identity ? 0 : pen->b, pc = pen->identity ? 0 : pen->c;
      f32 pd = pen->identity ? 1 : pen->d, pe = pen->identity ? 0 : pen->e, pf = pen->identity ? 0 : pen->f;
      cp.a = pa * xx + pc * yx;
      cp.b = pb * xx + pd * yx;
      cp.c = pa * xy + pc * yy;
      cp.d = pb * xy + pd * yy;
      // The parent's matrix also acts on the component's offset: with a parent scale of 2 and
      // offset 10, a component offset of 3 lands at 2 * 3 + 10 = 16.
      cp.e = pa * dx + pc * dy + pe;
      cp.f = pb * dx + pd * dy + pf;
      cp.identity = cp.a == 1 && cp.b == 0 && cp.c == 0 && cp.d == 1 && cp.e == 0 && cp.f == 0;
      cp.started = cp.first_off = cp.has_control = 0;
      if (!otf_glyf_load(face, child, depth + 1, &cp)) return false;
      pen->x_min = cp.x_min, pen->y_min = cp.y_min, pen->x_max = cp.x_max, pen->y_max = cp.y_max;
    }
    if (!(flags & 0x0020)) break;
  }
  return true;
}

static bool otf_box_fill(f32 x_min, f32 y_min, f32 x_max, f32 y_max, OtfGlyphBox* box) {
  // With no emitted point the box is still inverted, so an outline without points fails here.
  if (x_min > x_max || y_min > y_max) return false;
  f32 v[4] = {x_min, y_min, x_max, y_max};
  i16 out[4];
  for (u32 i = 0; i < 4; i++) {
    // Written as a negated test so NaN fails too. The cast drops the fraction, so -32768.9 still
    // fits as -32768.
    if (!(v[i] > -32769.0f && v[i] < 32768.0f)) return false;
    out[i] = (i16)(i32)v[i];
  }
  box->x_min = out[0], box->y_min = out[1], box->x_max = out[2], box->y_max = out[3];
  return true;
}

// callbacks may be null to measure the box alone; box must not be. Commands go out while the glyph
// is parsed, so the sink may already hold part of an outline when the result is false.
bool otf_glyf_glyph_outline(const OtfFace* face, u32 glyph, const FontPathCallbacks* callbacks, OtfGlyphBox* box) {
  OtfView data;
  if (face->outline_format != OTF_OUTLINE_GLYF || !otf_glyf_glyph_data(face, glyph, &data)) return false;
  OtfGlyfBudget budget = {OTF_GLYF_VISITS, 0};
  OtfGlyfPen pen;
  memset(&pen, 0, sizeof(pen));
  pen.sink = callbacks;
  pen.a = pen.d = 1;
  pen.identity = 1;
  pen.x_min = pen.y_min = 3.4028235e38f;
  pen.x_max = pen.y_max = -3.4028235e38f;
  pen.budget = &budget;
  if (!otf_glyf_load(face, data, 0, &pen)) return false;
  if (budget.commands > FONT_PATH_MAX_COMMANDS) return false;
  return otf_box_fill(pen.x_min, pen.y_min, pen.x_max, pen.y_max, box);
}
