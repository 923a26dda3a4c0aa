// Path recording, shapes from paths, the corner ordering and normalisation of shapes, and the
// outline callbacks of a file-backed provider.
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"

// ---------------------------------------------------------------------------------------------
// Path sink

void font_path_sink_init(FontPathSink* sink, Allocator* allocator) {
  memset(sink, 0, sizeof(*sink));
  sink->allocator = allocator;
  sink->callbacks.move_to = font_path_move_to;
  sink->callbacks.line_to = font_path_line_to;
  sink->callbacks.quad_to = font_path_quad_to;
  sink->callbacks.cubic_to = font_path_cubic_to;
  sink->callbacks.close = font_path_close;
  // The user pointer leads back to the sink itself, so the sink must stay at this address; a copy
  // would still record into the first one.
  sink->callbacks.user = sink;
}

// Stores a copy of the command. At FONT_PATH_MAX_COMMANDS it sets overflow and drops this and
// later commands; font_glyph_shape then rejects the whole glyph instead of using a cut-off path.
void font_path_push(FontPathSink* sink, const FontPathCommand* command) {
  if (sink->overflow) return;
  if (sink->count >= FONT_PATH_MAX_COMMANDS) {
    sink->overflow = 1;
    return;
  }
  if (sink->count == sink->capacity) {
    // Capacity runs 64, 128, 256: the 65th command moves the first 64 to a new array. The old
    // array is not released here and is left to the allocator.
    u32 cap = sink->capacity == 0 ? 64 : sink->capacity * 2;
    FontPathCommand* grown =
        (FontPathCommand*)sink->allocator->alloc(sink->allocator->ctx, (u64)cap * sizeof(FontPathCommand), 16, 0);
    if (sink->count) memcpy(grown, sink->commands, (u64)sink->count * sizeof(FontPathCommand));
    sink->commands = grown;
    sink->capacity = cap;
  }
  sink->commands[sink->count++] = *command;
}

static inline void font_path_emit(void* user, u32 verb, f64 c1x, f64 c1y, f64 c2x, f64 c2y, f64 x, f64 y) {
  FontPathCommand c;
  c.verb = verb;
  c.c1 = FontPoint{c1x, c1y};
  c.c2 = FontPoint{c2x, c2y};
  c.to = FontPoint{x, y};
  font_path_push((FontPathSink*)user, &c);
}

void font_path_move_to(void* user, f32 x, f32 y) { font_path_emit(user, FONT_PATH_MOVE_TO, 0, 0, 0, 0, x, y); }
void font_path_line_to(void* user, f32 x, f32 y) { font_path_emit(user, FONT_PATH_LINE_TO, 0, 0, 0, 0, x, y); }
void font_path_quad_to(void* user, f32 cx, f32 cy, f32 x, f32 y) {
  font_path_emit(user, FONT_PATH_QUAD_TO, cx, cy, 0, 0, x, y);
}
void font_path_cubic_to(void* user, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y) {
  font_path_emit(user, FONT_PATH_CUBIC_TO, c1x, c1y, c2x, c2y, x, y);
}
// A close needs no record, because font_shape_from_path closes each contour at the next move or at
// the end of the path.
void font_path_close(void* user) { QX_UNUSED(user); }

// ---------------------------------------------------------------------------------------------
// Shape from path

static void font_contour_append(FontContour* c, u32 kind, FontPoint p0, FontPoint p1, FontPoint p2, FontPoint p3) {
  // Edge arrays do not grow here: font_shape_from_path sizes them up front, and the assertion
  // catches a count reckoned too low.
  QX_ASSERTF(c->count < c->cap, "c->count < c->cap");
  FontEdge* e = &c->edges[c->count++];
  e->kind = kind;
  e->colour = FONT_WHITE;
  e->p[0] = p0;
  e->p[1] = p1;
  e->p[2] = kind >= FONT_EDGE_QUADRATIC ? p2 : FontPoint{0, 0};
  e->p[3] = kind == FONT_EDGE_CUBIC ? p3 : FontPoint{0, 0};
}

// Adds a closing line only if the last point misses the start. A null contour (before the first
// move) and one without edges are left alone.
static void font_contour_close(FontContour* c, FontPoint current, FontPoint start) {
  if (c && c->count > 0 && !font_pt_eq(current, start)) font_contour_append(c, FONT_EDGE_LINE, current, start, {}, {});
}

// Counts the moves to size the contour array, then turns each run of commands into edges. Without
// a move it returns false and leaves out zeroed. A move with no drawing after it still yields a
// contour, with zero edges.
bool font_shape_from_path(FontShape* out, const FontPathCommand* commands, u32 count, Allocator* allocator) {
  memset(out, 0, sizeof(*out));
  u32 moves = 0;
  for (u32 i = 0; i < count; i++) moves += commands[i].verb == FONT_PATH_MOVE_TO;
  if (moves == 0) return false;
  out->contours = (FontContour*)allocator->alloc(allocator->ctx, (u64)moves * sizeof(FontContour), 16, 1);
  out->contour_cap = moves;
  FontContour* open = nullptr;
  FontPoint current = {0, 0}, start = {0, 0};
  for (u32 i = 0; i < count; i++) {
    const FontPathCommand* cmd = &commands[i];
    switch (cmd->verb) {
      case FONT_PATH_MOVE_TO: {
        font_contour_close(open, current, start);
        QX_ASSERTF(out->contour_count < out->contour_cap, "s->contour_count < s->contour_cap");
        open = &out->contours[out->contour_count++];
        // Each command up to the next move gives at most one edge, and the closing line one more.
        // A move and three lines give n = 3 and cap = 4, which a square with its last side left
        // undrawn fills exactly.
        u32 n = 0;
        while (i + 1 + n < count && commands[i + 1 + n].verb != FONT_PATH_MOVE_TO) n++;
        open->cap = 1 + n;
        open->count = 0;
        open->edges = (FontEdge*)allocator->alloc(allocator->ctx, (u64)open->cap * sizeof(FontEdge), 16, 1);
        start = cmd->to;
        break;
      }
      case FONT_PATH_LINE_TO:
        // A zero-length line is dropped: it has no direction, and the corner test in
        // font_shape_normalize compares edge directions.
        if (open && !font_pt_eq(cmd->to, current)) font_contour_append(open, FONT_EDGE_LINE, current, cmd->to, {}, {});
        break;
      case FONT_PATH_QUAD_TO:
        if (open && !font_pt_eq(cmd->to, current))
          font_contour_append(open, FONT_EDGE_QUADRATIC, current, cmd->c1, cmd->to, {});
        break;
      case FONT_PATH_CUBIC_TO:
        // A cubic that ends where it began can still be a loop, so it is dropped only if its
        // handles also line up with the end point. From (0,0) back to (0,0) with handles (1,0) and
        // (0,1) the cross product is 1, and the edge is kept.
        if (open && (!font_pt_eq(cmd->to, current) || font_cross(font_sub(cmd->c1, cmd->to), font_sub(cmd->c2, cmd->to)) != 0))
          font_contour_append(open, FONT_EDGE_CUBIC, current, cmd->c1, cmd->c2, cmd->to);
        break;
      default:
        break;
    }
    current = cmd->to;
  }
  font_contour_close(open, current, start);
  return out->contour_count != 0;
}

// ---------------------------------------------------------------------------------------------
// Convergent ordering

i32 font_convergent_ordering(const FontPoint* before, u32 degree_before, const FontPoint* after, u32 degree_after) {
  // Tells by sign on which side of each other two edges lie when they leave their shared corner in
  // the same direction. It compares the curves term by term, and the first non-zero cross product
  // sum decides. 0 means undecided, a degree outside 1 to 3, or edges that do not meet.
  if (degree_before < 1 || degree_before > 3 || degree_after < 1 || degree_after > 3) return 0;
  FontPoint q = after[0];
  if (!font_pt_eq(before[degree_before], q)) return 0;
  FontPoint bp[4], ap[4];
  u32 bd = degree_before, ad = degree_after;
  for (u32 i = 0; i <= bd; i++) bp[i] = before[i];
  for (u32 i = 0; i <= ad; i++) ap[i] = after[i];
  // Simplifying works on copies, so the caller's edges stay as they are. An edge that comes out
  // with degree 0 offers nothing to compare.
  font_curve_simplify(bp, &bd);
  font_curve_simplify(ap, &ad);
  if (bd == 0 || ad == 0) return 0;
  q = ap[0];
  // Walk the first edge backwards from the corner, the second forwards.
  FontPoint A[3] = {}, B[3] = {};
  for (u32 i = 0; i < bd; i++) A[i] = bp[bd - 1 - i];
  for (u32 i = 0; i < ad; i++) B[i] = ap[1 + i];
  // These become the power coefficients of each curve at the corner: successive differences of the
  // control points, scaled 3, 3, 1 for a cubic and 2, 1 for a quadratic. The third difference
  // needs the unscaled second one, so a2 and b2 are scaled after a3 and b3 are taken.
  FontPoint a1 = font_sub(A[0], q), b1 = font_sub(B[0], q);
  FontPoint a2 = {0, 0}, b2 = {0, 0}, a3 = {0, 0}, b3 = {0, 0};
  if (bd >= 2) a2 = font_sub(font_sub(A[1], A[0]), a1);
  if (ad >= 2) b2 = font_sub(font_sub(B[1], B[0]), b1);
  if (bd == 3) {
    a3 = font_sub(font_sub(font_sub(A[2], A[1]), font_sub(A[1], A[0])), a2);
    a2 = font_scale(a2, 3);
  }
  if (ad == 3) {
    b3 = font_sub(font_sub(font_sub(B[2], B[1]), font_sub(B[1], B[0])), b2);
    b2 = font_scale(b2, 3);
  }
  a1 = font_scale(a1, bd);
  b1 = font_scale(b1, ad);
  bool a1z = font_pt_zero(a1), b1z = font_pt_zero(b1);
  if (!a1z && !b1z) {
    // The tangent lengths weight the terms, so that curves running at different speeds are
    // compared at a like distance from the corner.
    f64 as = font_length(a1), bs = font_length(b1);
    f64 d = as * font_cross(a1, b2) + bs * font_cross(a2, b1);
    if (d) return (i32)font_sign(d);
    d = as * as * font_cross(a1, b3) + as * bs * font_cross(a2, b2) + bs * bs * font_cross(a3, b1);
    if (d) return (i32)font_sign(d);
    d = as * font_cross(a2, b3) + bs * font_cross(a3, b2);
    if (d) return (i32)font_sign(d);
    return (i32)font_sign(font_cross(a3, b3));
  }
  // A zero tangent means a handle sits on the corner. If that is the second edge, the two are
  // swapped so that one set of formulas serves both cases, and s turns the sign back. The flags
  // a1z and b1z keep their values from before the swap.
  i32 s = 1;
  if (!a1z) {
    FontPoint t = a1;
    a1 = b1, b1 = t;
    t = a2, a2 = b2, b2 = t;
    t = a3, a3 = b3, b3 = t;
    s = -1;
  }
  if (!b1z || !a1z) {
    // Exactly one was non-zero; it is now b1.
    f64 d = font_cross(a3, b1);
    if (d) return s * (i32)font_sign(d);
    d = font_cross(a2, b2);
    if (d) return s * (i32)font_sign(d);
    d = font_cross(a3, b2);
    if (d) return s * (i32)font_sign(d);
    d = font_cross(a2, b3);
    if (d) return s * (i32)font_sign(d);
    return s * (i32)font_sign(font_cross(a3, b3));
  }
  f64 d = sqrt(font_length(a2)) * font_cross(a2, b3) + sqrt(font_length(b2)) * font_cross(a3, b2);
  if (d) return (i32)font_sign(d);
  return (i32)font_sign(font_cross(a3, b3));
}

// ---------------------------------------------------------------------------------------------
// Normalisation

static void font_raise_to_cubic(FontEdge* e) {
  // Raises the degree without changing the curve: (0,0), (3,3), (6,0) becomes (0,0), (2,2), (4,2),
  // (6,0).
  if (e->kind != FONT_EDGE_QUADRATIC) return;
  FontPoint p0 = e->p[0], p1 = e->p[1], p2 = e->p[2];
  e->p[1] = font_add(font_scale(p0, 1.0 / 3.0), font_scale(p1, 2.0 / 3.0));
  e->p[2] = font_add(font_scale(p1, 2.0 / 3.0), font_scale(p2, 1.0 / 3.0));
  e->p[3] = p2;
  e->kind = FONT_EDGE_CUBIC;
}

// Edits the shape in place so that no contour is left with a single edge and edges that double
// back on each other at a corner are parted.
void font_shape_normalize(FontShape* shape, Allocator* allocator) {
  for (u32 ci = 0; ci < shape->contour_count; ci++) {
    FontContour* c = &shape->contours[ci];
    if (c->count == 1) {
      // The parts are computed before the array is replaced or overwritten, since their source is
      // edges[0]. A move and one curve have cap 2, so that case needs a new array.
      FontEdge parts[3];
      font_edge_split_thirds(&c->edges[0], &parts[0], &parts[1], &parts[2]);
      if (c->cap < 3) {
        c->edges = (FontEdge*)allocator->alloc(allocator->ctx, 3 * sizeof(FontEdge), 16, 1);
        c->cap = 3;
      }
      c->edges[0] = parts[0];
      c->edges[1] = parts[1];
      c->edges[2] = parts[2];
      c->count = 3;
      continue;
    }
    if (c->count < 2) continue;
    // Starting from the last edge makes the first corner tested the one where the contour closes.
    FontEdge* prev = &c->edges[c->count - 1];
    for (u32 i = 0; i < c->count; i++) {
      FontEdge* cur = &c->edges[i];
      FontPoint u = font_unit(font_edge_direction(prev, 1));
      FontPoint v = font_unit(font_edge_direction(cur, 0));
      // For unit vectors -1 is a full reversal; the limit accepts about 0.08 degrees either side
      // of it. A right angle gives 0 and is left alone.
      if (font_dot(u, v) < -0.999999) {
        FontPoint axis = font_scale(font_unit(font_sub(v, u)), -1);
        // The edge kind is passed as the curve degree, so the kind values must stay equal to 1, 2
        // and 3. The sign picks the side each edge is moved to; s1 and s2 point opposite ways.
        if (font_convergent_ordering(prev->p, prev->kind, cur->p, cur->kind) < 0) axis = font_scale(axis, -1);
        FontPoint s1 = font_unit(FontPoint{-axis.y, axis.x});
        FontPoint s2 = font_unit(FontPoint{axis.y, -axis.x});
        if (font_pt_zero(axis)) {
          s1 = FontPoint{0, 1};
          s2 = FontPoint{0, -1};
        }
        // A line has no handle to move. A quadratic is raised first because its one control point
        // shapes both ends, while a cubic's handle can move without turning the far end.
        if (prev->kind != FONT_EDGE_LINE) {
          font_raise_to_cubic(prev);
          prev->p[2] = font_add(prev->p[2], font_scale(s1, font_length(font_sub(prev->p[2], prev->p[3]))));
        }
        if (cur->kind != FONT_EDGE_LINE) {
          font_raise_to_cubic(cur);
          cur->p[1] = font_add(cur->p[1], font_scale(s2, font_length(font_sub(cur->p[1], cur->p[0]))));
        }
      }
      prev = cur;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// File-backed provider callbacks

bool font_glyph_shape(void* user, i32 glyph, FontShape* out, Allocator* allocator) {
  // Clearing out first means that each failure leaves an empty shape. A glyph without any path
  // commands, such as a space, also returns false.
  memset(out, 0, sizeof(*out));
  if (glyph < 0 || glyph > 65535) return false;
  const OtfFace* face = (const OtfFace*)user;
  FontPathSink sink;
  font_path_sink_init(&sink, allocator);
  OtfGlyphBox box;
  bool ok = false;
  switch (face->outline_format) {
    case OTF_OUTLINE_GLYF:
      ok = otf_glyf_glyph_outline(face, (u32)glyph, &sink.callbacks, &box);
      break;
    case OTF_OUTLINE_CFF:
      ok = otf_cff_glyph_outline(&face->cff, (u32)glyph, &sink.callbacks, &box, allocator);
      break;
    case OTF_OUTLINE_CFF2:
      ok = otf_cff2_glyph_outline(&face->cff2, face->axis_count, (u32)glyph, &sink.callbacks, &box, allocator);
      break;
    default:
      return false;
  }
  if (!ok || sink.overflow || sink.count == 0) return false;
  return font_shape_from_path(out, sink.commands, sink.count, allocator);
}

// Here user must be the OtfFace, as font_runtime_create_bytes sets it in the provider.
i32 font_file_glyph_index(void* user, u32 codepoint) { return (i32)otf_glyph_index((const OtfFace*)user, codepoint); }

i32 font_file_advance(void* user, i32 glyph) { return otf_glyph_advance((const OtfFace*)user, glyph); }
