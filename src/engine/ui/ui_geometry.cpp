// Draw geometry: transform decomposition, bounds, clip-path records and their tests.
#include "engine/ui/ui_geometry.h"

#include <math.h>
#include <string.h>

// ---- Matrices and decomposition --------------------------------------------------------------

UIMat3 ui_mat3_from_transform(const UITransform* t) {
  // Points are column vectors: x' = (a*x + c*y + tx) / w with w = px*x + py*y + 1 + pw. pw is the
  // difference from 1, so zero perspective fields give w = 1.
  return UIMat3{{{t->a, t->c, t->tx}, {t->b, t->d, t->ty}, {t->px, t->py, 1.0f + t->pw}}};
}

// Inverts by cofactors, computed in f64 to limit cancellation. out is left untouched when the
// result is false.
bool ui_mat3_inverse(const UIMat3* a, UIMat3* out) {
  const f32(*m)[3] = a->m;
  f64 c00 = (f64)m[1][1] * m[2][2] - (f64)m[1][2] * m[2][1];
  f64 c01 = (f64)m[1][2] * m[2][0] - (f64)m[1][0] * m[2][2];
  f64 c02 = (f64)m[1][0] * m[2][1] - (f64)m[1][1] * m[2][0];
  f64 det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  // The negated comparison also catches a NaN determinant, which a plain <= test would let
  // through.
  if (!(fabs(det) > 1e-12) || !isfinite(det)) return false;
  f64 r = 1.0 / det;
  out->m[0][0] = (f32)(c00 * r);
  out->m[0][1] = (f32)(((f64)m[0][2] * m[2][1] - (f64)m[0][1] * m[2][2]) * r);
  out->m[0][2] = (f32)(((f64)m[0][1] * m[1][2] - (f64)m[0][2] * m[1][1]) * r);
  out->m[1][0] = (f32)(c01 * r);
  out->m[1][1] = (f32)(((f64)m[0][0] * m[2][2] - (f64)m[0][2] * m[2][0]) * r);
  out->m[1][2] = (f32)(((f64)m[0][2] * m[1][0] - (f64)m[0][0] * m[1][2]) * r);
  out->m[2][0] = (f32)(c02 * r);
  out->m[2][1] = (f32)(((f64)m[0][1] * m[2][0] - (f64)m[0][0] * m[2][1]) * r);
  out->m[2][2] = (f32)(((f64)m[0][0] * m[1][1] - (f64)m[0][1] * m[1][0]) * r);
  return true;
}

// Splits the transform into axis directions, the scales along them and a translation measured
// along those axes. drawable stays false for a collapsed transform.
UITransformParts ui__transform_decompose_general(const UITransform* t) {
  UITransformParts p = {};
  f32 a = t->a, b = t->b, c = t->c, d = t->d, tx = t->tx, ty = t->ty;
  f32 W = 1.0f + t->pw;
  bool perspective = t->px != 0 || t->py != 0 || t->pw != 0;
  if (b == 0 && c == 0 && a > 0 && d > 0) {
    p.scale_x = a, p.scale_y = d, p.translate_x = tx, p.translate_y = ty;
    p.axis[0] = 1, p.axis[3] = 1;
    p.drawable = true;
    if (perspective) {
      p.project_corners = true;
      p.perspective[0] = t->px / a;
      p.perspective[1] = t->py / d;
      // The perspective row is rewritten to take positions after scaling and translation. With a =
      // 2, tx = 10, px = 0.01 and the rest neutral, the terms are 0.005 and 1 - 10 * 0.01 / 2 =
      // 0.95. Local x 5 lands on 20, and 0.005 * 20 + 0.95 = 1.05, the same as 1 + 0.01 * 5.
      p.perspective[2] = W - tx * t->px / a - ty * t->py / d;
    }
    return p;
  }
  f32 det = a * d - c * b;
  f32 rx = sqrtf(a * a + b * b), ry = sqrtf(c * c + d * d);
  // det / (rx * ry) is the sine of the angle between the axes up to sign, so nearly parallel axes
  // are rejected at any scale. Zero-length axes and NaN also end here, before the divisions below.
  if (!(fabsf(det) > 1e-6f * rx * ry)) {
    p.axis[0] = 1, p.axis[3] = 1;
    return p;
  }
  p.scale_x = rx, p.scale_y = ry;
  // Solves translate_x * axis x + translate_y * axis y = (tx, ty). A quarter turn (a 0, b 1, c -1,
  // d 0) with tx 10, ty 5 gives 5 and -10: 5 * (0, 1) - 10 * (-1, 0) = (10, 5).
  p.translate_x = (d / ry * tx - c / ry * ty) * rx * ry / det;
  p.translate_y = (a / rx * ty - b / rx * tx) * rx * ry / det;
  p.axis[0] = a / rx, p.axis[1] = b / rx, p.axis[2] = c / ry, p.axis[3] = d / ry;
  p.project_corners = true;
  if (perspective) {
    p.perspective[0] = t->px / rx;
    p.perspective[1] = t->py / ry;
    p.perspective[2] = W - (p.perspective[0] * p.translate_x + p.perspective[1] * p.translate_y);
    p.drawable = rx != 0 && ry != 0;
  } else {
    p.drawable = true;
  }
  return p;
}

// ---- Bounds ----------------------------------------------------------------------------------

void ui_rect_project_bounds(UIRectF r, const UIMat3* m, f32 out[4]) {
  const f32 xs[4] = {r.x, r.x + r.width, r.x + r.width, r.x};
  const f32 ys[4] = {r.y, r.y, r.y + r.height, r.y + r.height};
  out[0] = out[1] = 1e30f;
  out[2] = out[3] = -1e30f;
  for (u32 i = 0; i < 4; i++) {
    f32 w = m->m[2][0] * xs[i] + m->m[2][1] * ys[i] + m->m[2][2];
    // A corner at or behind the projection plane has no usable image, so the bounds become the
    // whole plane; ui__transformed_box recognizes that by the -1e30.
    if (!(w > 1e-6f)) {
      out[0] = out[1] = -1e30f;
      out[2] = out[3] = 1e30f;
      return;
    }
    f32 x = (m->m[0][0] * xs[i] + m->m[0][1] * ys[i] + m->m[0][2]) / w;
    f32 y = (m->m[1][0] * xs[i] + m->m[1][1] * ys[i] + m->m[1][2]) / w;
    out[0] = fminf(out[0], x), out[1] = fminf(out[1], y);
    out[2] = fmaxf(out[2], x), out[3] = fmaxf(out[3], y);
  }
}

static UIRectF ui__transformed_box(f32 scale, const UIRenderCommand* cmd, UIRectF r) {
  if (ui_transform_is_identity(&cmd->transform)) return UIRectF{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
  UIMat3 m = ui_mat3_from_transform(&cmd->transform);
  f32 b[4];
  ui_rect_project_bounds(r, &m, b);
  if (b[0] <= -1e30f) return UIRectF{UI_UNBOUNDED_MIN, UI_UNBOUNDED_MIN, UI_UNBOUNDED_SIZE, UI_UNBOUNDED_SIZE};
  return UIRectF{b[0] * scale, b[1] * scale, (b[2] - b[0]) * scale, (b[3] - b[1]) * scale};
}

UIRectF ui_command_screen_bounds(f32 scale, const UIRenderCommand* cmd, UIRectF rect, f32 margin) {
  UIRectF r = ui__transformed_box(scale, cmd, rect);
  if (r.x <= UI_UNBOUNDED_MIN) return r;
  return UIRectF{r.x - margin, r.y - margin, r.width + 2 * margin, r.height + 2 * margin};
}

f32 ui_element_reach(const UIElementExt* ext, f32 scale) {
  f32 reach = 0;
  for (u32 i = 0; i < ext->shadow_count && i < UI_SHADOWS_MAX; i++) {
    const UIBoxShadow* s = &ext->shadows[i];
    if (s->inset) continue;
    // How far the shadow extends past the box, with the larger offset taken for all sides alike.
    // Offsets 4 and 6, spread 2 and blur 8 at scale 2 give (6 + 2 + 12) * 2 + 2 = 42.
    f32 r = (fmaxf(fabsf(s->offset_x), fabsf(s->offset_y)) + s->spread + 1.5f * s->blur) * scale + 2;
    reach = fmaxf(reach, r);
  }
  if (ext->outline_width > 0) reach = fmaxf(reach, (ext->outline_width + ext->outline_offset) * scale + 2);
  return reach;
}

#define UI_TEXT_EXT_TAG 0x58545455u  // "UTTX"

UIRectF ui_command_visual_bounds(f32 ui_scale, const UIRenderCommand* cmd) {
  UIRectF r = ui__transformed_box(ui_scale, cmd, UIRectF{cmd->box.x, cmd->box.y, cmd->box.width, cmd->box.height});
  if (r.x <= UI_UNBOUNDED_MIN) return r;
  UITransformParts parts = ui_transform_decompose(cmd);
  f32 s = 0.5f * (parts.scale_x + parts.scale_y) * ui_scale;
  f32 pad = 1;
  i32 type = cmd->command_type;
  if (type == UI_RENDER_COMMAND_RECTANGLE || type == UI_RENDER_COMMAND_BORDER || type == UI_RENDER_COMMAND_IMAGE ||
      type == UI_RENDER_COMMAND_SCISSOR_START) {
    const UIElementExt* ext = (const UIElementExt*)cmd->user_data;
    if (ext && ext->tag == UI_ELEMENT_EXT_TAG) pad = ui_element_reach(ext, s) + 1;
  } else if (type == UI_RENDER_COMMAND_TEXT) {
    f32 radius = (f32)cmd->data.text.outline_size + 0.5f * cmd->data.text.font_size;
    pad = radius * s + 2;
    // The text extension is read by byte offsets: the tag at 0, up to four shadows of 28 bytes
    // from 20, and their count at 20 + 4 * 28 = 132. memcpy makes no demand on alignment. A change
    // to that layout must be repeated here.
    const u8* ext = (const u8*)cmd->user_data;
    u32 tag = 0;
    if (ext) memcpy(&tag, ext, 4);
    if (tag == UI_TEXT_EXT_TAG) {
      u32 count = 0;
      memcpy(&count, ext + 132, 4);
      for (u32 i = 0; i < count && i < 4; i++) {
        f32 sh[7];
        memcpy(sh, ext + 20 + 28 * i, sizeof(sh));
        pad = fmaxf(pad, (fmaxf(fabsf(sh[4]), fabsf(sh[5])) + 1.5f * sh[6] + radius) * s + 2);
      }
    }
  }
  return UIRectF{r.x - pad, r.y - pad, r.width + 2 * pad, r.height + 2 * pad};
}

// ---- Clip-path records -----------------------------------------------------------------------

static u32 ui__mask_stops(const UIClipPathNode* n) {
  if (!n->mask) return 0;
  u32 count = ((const UIElementMask*)n->mask)->stop_count;
  return count < UI_MASK_MAX_STOPS ? count : UI_MASK_MAX_STOPS;
}

// A record holds 4 stops and the others spill into continuation records of 4: 4 stops need none, 5
// to 8 need one, 9 need two.
static u32 ui__continuations(u32 stops) { return stops > 4 ? (stops - 1) / 4 : 0; }

u32 ui_clip_records_count(const UIClipPathNode* nodes, i32 count) {
  u32 n = 0;
  for (i32 i = 0; i < count; i++) n += 1 + ui__continuations(ui__mask_stops(&nodes[i]));
  return n;
}

static inline f32 ui__finite(f32 v) { return v == v && fabsf(v) < 3e30f ? v : 0.0f; }

// Writes the mask's position map into w[28..35] of rec and its stops into w[36..43], with stops
// past the fourth going to cont. points[0] and points[2] are taken as opposite corners of the box.
void ui_clip_path_build_mask(UIClipPathRecord* rec, UIClipPathRecord* cont, const UIClipPathNode* node, f32 scale) {
  const UIElementMask* mask = (const UIElementMask*)node->mask;
  f32 x0 = node->points[0].x, y0 = node->points[0].y, x1 = node->points[2].x, y1 = node->points[2].y;
  f32 theta = ui__finite(mask->angle) * 0.017453292519943295f;
  f32 dx = sinf(theta), dy = cosf(theta);
  // The line is as long as the box measured along the direction: for 200 by 100, angle 0 gives 100
  // and angle 90 gives 200. The minimum keeps an empty box from causing a division by zero.
  f32 len = fmaxf(fabsf((y0 - y1) * dy) + fabsf(dx * (x1 - x0)), 1e-6f);
  UIMat3 m = ui_mat3_from_transform(&node->world_render), inv;
  f32* w = rec->w;
  if (ui_mat3_inverse(&m, &inv)) {
    // Position along the line in local units: dot(local - centre, dir) / len + 0.5, with local the
    // inverse-mapped pixel / scale; numerator and denominator rows of the projective map.
    f32 cx = 0.5f * (x0 + x1), cy = 0.5f * (y0 + y1);
    // The position is k0 * x + k1 * y + k2. For a box 0..200 by 0..100 at angle 90, k0 is 0.005
    // and k2 is 0.5 - 100 / 200 = 0, so x = 50 is at 0.25.
    f32 k0 = dx / len, k1 = dy / len, k2 = 0.5f - (cx * dx + cy * dy) / len;
    for (u32 j = 0; j < 3; j++) {
      f32 num = k0 * inv.m[0][j] + k1 * inv.m[1][j] + k2 * inv.m[2][j];
      f32 den = inv.m[2][j];
      // The map takes scaled pixels, so the x and y columns are divided by the scale while the
      // constant column is not.
      f32 f = j < 2 ? 1.0f / scale : 1.0f;
      w[28 + j] = num * f;
      w[32 + j] = den * f;
    }
  } else {
    w[28] = 0, w[29] = 0, w[30] = -1;
    w[32] = 0, w[33] = 0, w[34] = 1;
  }
  w[31] = 0, w[35] = 0;
  u32 n = ui__mask_stops(node);
  f32 prev = -3e30f;
  f32 last_pos = 0, last_val = 0;
  // Whole records are filled: 6 stops take 8 slots, and the last two repeat the sixth stop, so the
  // spare slots do not change the end of the curve.
  u32 slots = n > 4 ? (1 + ui__continuations(n)) * 4 : 4;
  for (u32 i = 0; i < slots; i++) {
    f32 pos = last_pos, val = last_val;
    if (i < n) {
      const UIMaskStop* s = &mask->stops[i];
      pos = ui__finite(s->offset) / len + ui__finite(s->fraction);
      if (pos < prev) pos = prev;
      val = s->value >= 0 ? (s->value <= 1 ? s->value : 1.0f) : 0.0f;
      prev = pos, last_pos = pos, last_val = val;
    }
    UIClipPathRecord* r = i < 4 ? rec : &cont[i / 4 - 1];
    r->w[36 + i % 4] = pos;
    r->w[40 + i % 4] = val;
  }
  // The stop count goes into the first continuation because w[16] of the main record holds the
  // point count. ui_clip_mask_value reads it back from there.
  if (n > 4) cont[0].w[16] = (f32)n;
}

// Rounded rectangles: inverse-projection rows under perspective, else radii times the area scale.
static void ui__clip_rounded_terms(UIClipPathRecord* r, const UIClipPathNode* n, const UIMat3& m, f32 scale) {
  const UITransform* t = &n->world_render;
  UIMat3 inv;
  bool perspective = t->px != 0 || t->py != 0 || t->pw != 0;
  if (perspective && ui_mat3_inverse(&m, &inv)) {
    const u32 rows[3] = {28, 36, 32};  // first, second and third inverse rows
    for (u32 row = 0; row < 3; row++) {
      f32* w = &r->w[rows[row]];
      if (row < 2) {
        w[0] = inv.m[row][0], w[1] = inv.m[row][1], w[2] = inv.m[row][2] * scale;
      } else {
        w[0] = inv.m[2][0] / scale, w[1] = inv.m[2][1] / scale, w[2] = inv.m[2][2];
      }
      w[3] = 0;
    }
    r->w[40] = n->points[0].x * scale, r->w[41] = n->points[0].y * scale;
    r->w[42] = (n->points[2].x - n->points[0].x) * scale, r->w[43] = (n->points[2].y - n->points[0].y) * scale;
    for (u32 k = 0; k < 4; k++) r->w[8 + k] = ui__finite(n->radii[k]) * scale;
    // Tells ui_clip_rounded_distance that the perspective terms are present. In mask records the
    // same slot holds the offset of the continuations.
    r->w[19] = 1;
  } else {
    f32 area = sqrtf(fabsf(m.m[0][0] * m.m[1][1] - m.m[0][1] * m.m[1][0]));
    for (u32 k = 0; k < 4; k++) r->w[8 + k] = ui__finite(n->radii[k] * area * scale);
  }
}

u32 ui_clip_records_build(const UIClipPathNode* nodes, i32 count, f32 scale, UIClipPathRecord* out, u32 capacity) {
  u32 total = ui_clip_records_count(nodes, count);
  if (total > capacity) return 0;
  memset(out, 0, sizeof(UIClipPathRecord) * total);
  // Continuations follow the main records, so that record i stays node i and the parent offsets
  // hold.
  u32 next_cont = (u32)count;
  for (i32 i = 0; i < count; i++) {
    const UIClipPathNode* n = &nodes[i];
    UIClipPathRecord* r = &out[i];
    UIMat3 m = ui_mat3_from_transform(&n->world_render);
    i32 points = n->point_count < LAY_CLIP_PATH_MAX_POINTS ? n->point_count : LAY_CLIP_PATH_MAX_POINTS;
    if (points < 0) points = 0;
    for (i32 k = 0; k < points; k++) {
      f32 x = n->points[k].x, y = n->points[k].y;
      f32 wgt = m.m[2][0] * x + m.m[2][1] * y + m.m[2][2];
      if (!(wgt > 1e-6f)) {
        // A point that cannot be projected gets a huge coordinate. ui_clip_inner_box then finds no
        // usable extent and leaves its band empty.
        r->w[2 * k] = 3e30f, r->w[2 * k + 1] = 3e30f;
        continue;
      }
      r->w[2 * k] = ui__finite((m.m[0][0] * x + m.m[0][1] * y + m.m[0][2]) / wgt * scale);
      r->w[2 * k + 1] = ui__finite((m.m[1][0] * x + m.m[1][1] * y + m.m[1][2]) / wgt * scale);
    }
    r->w[16] = (f32)points;
    // Parent 3 seen from record 5 is record 2, which is 3 records back; 0 means no parent.
    r->w[17] = n->parent > 0 ? (f32)(i - (n->parent - 1)) : 0.0f;  // this index minus the parent's (1-based link)
    i32 kind = n->mask ? UI_CLIP_KIND_MASK : (n->rounded ? UI_CLIP_KIND_ROUNDED : UI_CLIP_KIND_POLYGON);
    r->w[18] = (f32)kind;
    if (kind == UI_CLIP_KIND_MASK) {
      u32 conts = ui__continuations(ui__mask_stops(n));
      ui_clip_path_build_mask(r, &out[next_cont], n, scale);
      r->w[19] = conts ? (f32)(next_cont - (u32)i) : 0.0f;
      next_cont += conts;
    } else if (kind == UI_CLIP_KIND_ROUNDED) {
      ui__clip_rounded_terms(r, n, m, scale);
    }
    f32 band[4];
    if (points >= 3) {
      // The band search runs the clip tests on this record, so its points, kind and mask or
      // rounded terms must be complete by now.
      ui_clip_inner_box(r, false, band);
      memcpy(&r->w[20], band, sizeof(band));
      ui_clip_inner_box(r, true, band);
      memcpy(&r->w[24], band, sizeof(band));
    } else {
      const f32 empty[4] = {1, 1, 0, 0};
      memcpy(&r->w[20], empty, sizeof(empty));
      memcpy(&r->w[24], empty, sizeof(empty));
    }
  }
  return total;
}

f32 ui_clip_mask_position(const UIClipPathRecord* r, f32 x, f32 y) {
  f32 num = r->w[28] * x + r->w[29] * y + r->w[30];
  f32 den = r->w[32] * x + r->w[33] * y + r->w[34];
  if (!(fabsf(den) > 1e-12f)) return -1;
  return num / den;
}

f32 ui_clip_mask_value(const UIClipPathRecord* r, f32 position) {
  // Offsets and counts are stored as floats and rounded back with + 0.5. Continuations are found
  // relative to r, so r must still lie in its record array.
  u32 conts = r->w[19] > 0.5f ? (u32)(r->w[19] + 0.5f) : 0;
  u32 count = conts ? (u32)(r[conts].w[16] + 0.5f) : 4;
  if (count < 4) count = 4;
  if (count > UI_MASK_MAX_STOPS) count = UI_MASK_MAX_STOPS;
  f32 pos[UI_MASK_MAX_STOPS], val[UI_MASK_MAX_STOPS];
  for (u32 i = 0; i < count; i++) {
    const UIClipPathRecord* src = i < 4 ? r : &r[conts + i / 4 - 1];
    pos[i] = src->w[36 + i % 4];
    val[i] = src->w[40 + i % 4];
  }
  return ui_mask_value_at(pos, val, count, position);
}

static void ui__rounded_local(const UIClipPathRecord* r, f32 x, f32 y, f32* lx, f32* ly) {
  f32 den = r->w[32] * x + r->w[33] * y + r->w[34];
  if (!(fabsf(den) > 1e-12f)) den = 1e-12f;
  *lx = (r->w[28] * x + r->w[29] * y + r->w[30]) / den;
  *ly = (r->w[36] * x + r->w[37] * y + r->w[38]) / den;
}

static f32 ui__rounded_box_distance(f32 px, f32 py, f32 x0, f32 y0, f32 x1, f32 y1, const f32 radii[4]) {
  f32 cx = 0.5f * (x0 + x1), cy = 0.5f * (y0 + y1);
  f32 hx = 0.5f * fabsf(x1 - x0), hy = 0.5f * fabsf(y1 - y0);
  f32 dx = px - cx, dy = py - cy;
  f32 rad = dy < 0 ? (dx < 0 ? radii[0] : radii[1]) : (dx < 0 ? radii[2] : radii[3]);
  rad = fminf(fmaxf(rad, 0.0f), fminf(hx, hy));
  f32 qx = fabsf(dx) - hx + rad, qy = fabsf(dy) - hy + rad;
  f32 ox = fmaxf(qx, 0.0f), oy = fmaxf(qy, 0.0f);
  // Negative inside, positive outside. In a box 0..100 by 0..40 with radius 10, the point (98, 2)
  // has qx = qy = 8, so the result is sqrt(128) - 10 = 1.31: within the box but outside its round
  // corner.
  return fminf(fmaxf(qx, qy), 0.0f) + sqrtf(ox * ox + oy * oy) - rad;
}

f32 ui_clip_rounded_distance(const UIClipPathRecord* r, f32 x, f32 y) {
  if (r->w[19] > 0.5f) {
    f32 x0 = r->w[40], y0 = r->w[41], x1 = r->w[40] + r->w[42], y1 = r->w[41] + r->w[43];
    f32 lx, ly;
    ui__rounded_local(r, x, y, &lx, &ly);
    f32 d = ui__rounded_box_distance(lx, ly, x0, y0, x1, y1, &r->w[8]);
    // The distance so far is in local units. Its change over one pixel to the right and one down
    // gives local units per pixel, and dividing by that turns it into pixels.
    ui__rounded_local(r, x + 1, y, &lx, &ly);
    f32 ddx = ui__rounded_box_distance(lx, ly, x0, y0, x1, y1, &r->w[8]) - d;
    ui__rounded_local(r, x, y + 1, &lx, &ly);
    f32 ddy = ui__rounded_box_distance(lx, ly, x0, y0, x1, y1, &r->w[8]) - d;
    return d / fmaxf(sqrtf(ddx * ddx + ddy * ddy), 1e-6f);
  }
  f32 x0 = fminf(fminf(r->w[0], r->w[2]), fminf(r->w[4], r->w[6]));
  f32 x1 = fmaxf(fmaxf(r->w[0], r->w[2]), fmaxf(r->w[4], r->w[6]));
  f32 y0 = fminf(fminf(r->w[1], r->w[3]), fminf(r->w[5], r->w[7]));
  f32 y1 = fmaxf(fmaxf(r->w[1], r->w[3]), fmaxf(r->w[5], r->w[7]));
  return ui__rounded_box_distance(x, y, x0, y0, x1, y1, &r->w[8]);
}

static i32 ui__winding(const UIClipPathRecord* r, f32 x, f32 y) {
  i32 n = (i32)(r->w[16] + 0.5f), wn = 0;
  for (i32 i = 0; i < n; i++) {
    f32 ax = r->w[2 * i], ay = r->w[2 * i + 1];
    f32 bx = r->w[2 * ((i + 1) % n)], by = r->w[2 * ((i + 1) % n) + 1];
    f32 side = (bx - ax) * (y - ay) - (x - ax) * (by - ay);
    // An edge includes its end with the lower y and excludes the other, so a crossing through a
    // shared vertex counts once and horizontal edges do not count.
    if (ay <= y) {
      if (by > y && side > 0) wn++;
    } else if (by <= y && side < 0) {
      wn--;
    }
  }
  return wn;
}

bool ui_clip_contains(const UIClipPathRecord* r, f32 x, f32 y) {
  i32 kind = (i32)(r->w[18] + 0.5f);
  if (kind == UI_CLIP_KIND_ROUNDED) return ui_clip_rounded_distance(r, x, y) < 0;
  if (kind == UI_CLIP_KIND_MASK) return ui_clip_mask_value(r, ui_clip_mask_position(r, x, y)) > 0;
  return ui__winding(r, x, y) != 0;
}

// True when the segment a-b meets the box (Liang-Barsky).
static bool ui__segment_hits_box(f32 ax, f32 ay, f32 bx, f32 by, f32 x0, f32 y0, f32 x1, f32 y1) {
  f32 t0 = 0, t1 = 1, dx = bx - ax, dy = by - ay;
  const f32 p[4] = {-dx, dx, -dy, dy};
  const f32 q[4] = {ax - x0, x1 - ax, ay - y0, y1 - ay};
  for (u32 i = 0; i < 4; i++) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    f32 t = q[i] / p[i];
    if (p[i] < 0) t0 = fmaxf(t0, t);
    else t1 = fminf(t1, t);
    if (t0 > t1) return false;
  }
  return true;
}

bool ui_clip_rect_inside(const UIClipPathRecord* r, f32 x0, f32 y0, f32 x1, f32 y1) {
  i32 kind = (i32)(r->w[18] + 0.5f);
  if (kind == UI_CLIP_KIND_MASK) {
    f32 lo = 3e30f, hi = -3e30f;
    const f32 xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    // While the denominator keeps its sign over the rect, the corners bound its positions. The
    // mask is then fully open across the rect if both ends are 1 and no stop between them is
    // lower.
    for (u32 i = 0; i < 4; i++) {
      f32 t = ui_clip_mask_position(r, xs[i], ys[i]);
      lo = fminf(lo, t), hi = fmaxf(hi, t);
    }
    if (ui_clip_mask_value(r, lo) < 1 || ui_clip_mask_value(r, hi) < 1) return false;
    u32 conts = r->w[19] > 0.5f ? (u32)(r->w[19] + 0.5f) : 0;
    u32 count = conts ? (u32)(r[conts].w[16] + 0.5f) : 4;
    for (u32 i = 0; i < count && i < UI_MASK_MAX_STOPS; i++) {
      const UIClipPathRecord* src = i < 4 ? r : &r[conts + i / 4 - 1];
      f32 pos = src->w[36 + i % 4];
      if (pos > lo && pos < hi && src->w[40 + i % 4] < 1) return false;
    }
    return true;
  }
  if (kind == UI_CLIP_KIND_ROUNDED) {
    // A rounded box is convex, so four corners inside mean that the whole rect is inside.
    return ui_clip_rounded_distance(r, x0, y0) <= 0 && ui_clip_rounded_distance(r, x1, y0) <= 0 &&
           ui_clip_rounded_distance(r, x0, y1) <= 0 && ui_clip_rounded_distance(r, x1, y1) <= 0;
  }
  i32 n = (i32)(r->w[16] + 0.5f);
  if (n < 3) return false;
  for (i32 i = 0; i < n; i++) {
    i32 j = (i + 1) % n;
    // The rect is grown by one pixel, so an edge that merely passes close also rejects it. With no
    // edge near, the rect lies wholly on one side and its centre decides.
    if (ui__segment_hits_box(r->w[2 * i], r->w[2 * i + 1], r->w[2 * j], r->w[2 * j + 1], x0 - 1, y0 - 1, x1 + 1, y1 + 1))
      return false;
  }
  return ui__winding(r, 0.5f * (x0 + x1), 0.5f * (y0 + y1)) != 0;
}

// Finds a rect inside the clip by widening a band from the centre line; vertical chooses the axis.
// out stays empty, with its minimum above its maximum, when the centre line itself does not fit.
void ui_clip_inner_box(const UIClipPathRecord* r, bool vertical, f32 out[4]) {
  out[0] = 1, out[1] = 1, out[2] = 0, out[3] = 0;
  i32 n = (i32)(r->w[16] + 0.5f);
  if (n < 3) return;
  f32 bx0 = 3e30f, by0 = 3e30f, bx1 = -3e30f, by1 = -3e30f;
  for (i32 i = 0; i < n; i++) {
    bx0 = fminf(bx0, r->w[2 * i]), bx1 = fmaxf(bx1, r->w[2 * i]);
    by0 = fminf(by0, r->w[2 * i + 1]), by1 = fmaxf(by1, r->w[2 * i + 1]);
  }
  // The inset is larger than the one-pixel margin in ui_clip_rect_inside; otherwise the edges of a
  // plain rectangle would reject its own band.
  bx0 += 1.5f, by0 += 1.5f, bx1 -= 1.5f, by1 -= 1.5f;
  if (!(bx0 < bx1) || !(by0 < by1) || bx1 - bx0 > 1e29f || by1 - by0 > 1e29f) return;
  // The band spans the whole extent along its axis and grows from the centre line across it.
  f32 centre = vertical ? 0.5f * (bx0 + bx1) : 0.5f * (by0 + by1);
  f32 lo_limit = vertical ? bx0 : by0, hi_limit = vertical ? bx1 : by1;
  auto inside = [&](f32 lo, f32 hi) {
    return vertical ? ui_clip_rect_inside(r, lo, by0, hi, by1) : ui_clip_rect_inside(r, bx0, lo, bx1, hi);
  };
  if (!inside(centre, centre)) return;
  f32 lo = centre, hi = centre;
  f32 a = centre, b = lo_limit;  // a inside, b maybe not
  // a moves just to positions that were tested and fit, so it ends on one that does. Over a range
  // of 500 pixels, 16 halvings leave about 0.008 of a pixel.
  for (u32 step = 0; step < 16; step++) {
    f32 mid = 0.5f * (a + b);
    if (inside(mid, hi)) a = mid;
    else b = mid;
  }
  lo = a;
  a = centre, b = hi_limit;
  // The second side is tested together with the lo already found, so the final band has been
  // tested as a whole.
  for (u32 step = 0; step < 16; step++) {
    f32 mid = 0.5f * (a + b);
    if (inside(lo, mid)) a = mid;
    else b = mid;
  }
  hi = a;
  if (vertical) out[0] = lo, out[1] = by0, out[2] = hi, out[3] = by1;
  else out[0] = bx0, out[1] = lo, out[2] = bx1, out[3] = hi;
}

// ---- Damage list -----------------------------------------------------------------------------

static f32 ui__area(const f32 r[4]) { return (r[2] - r[0]) * (r[3] - r[1]); }

void ui_damage_add(UIDamageList* list, f32 x, f32 y, f32 width, f32 height, f32 target_width, f32 target_height) {
  if (list->whole_target) return;
  if (!(width > 0) || !(height > 0)) return;
  // Rounds outward and adds a pixel on each side: x 10.3 with width 5 becomes 9 to 17.
  f32 r[4] = {floorf(x) - 1, floorf(y) - 1, ceilf(x + width) + 1, ceilf(y + height) + 1};
  r[0] = fmaxf(r[0], 0.0f), r[1] = fmaxf(r[1], 0.0f);
  r[2] = fminf(r[2], target_width), r[3] = fminf(r[3], target_height);
  if (!(r[0] < r[2]) || !(r[1] < r[3])) return;
  for (u32 i = 0; i < list->count;) {
    const f32* o = list->rects[i];
    if (r[0] < o[2] && o[0] < r[2] && r[1] < o[3] && o[1] < r[3]) {
      r[0] = fminf(r[0], o[0]), r[1] = fminf(r[1], o[1]), r[2] = fmaxf(r[2], o[2]), r[3] = fmaxf(r[3], o[3]);
      memmove(list->rects[i], list->rects[i + 1], sizeof(list->rects[0]) * (list->count - i - 1));
      list->count--;
      // The grown rect may now overlap ones already passed, so the scan starts again. Each restart
      // has removed a rect, so the loop ends.
      i = 0;
      continue;
    }
    i++;
  }
  // A full list gives up the rect whose union with the new one adds the least area, and that union
  // is stored at the end instead.
  if (list->count == UI_DAMAGE_MAX) {
    u32 best = 0;
    f32 best_added = 3e38f;
    for (u32 i = 0; i < list->count; i++) {
      const f32* o = list->rects[i];
      f32 u[4] = {fminf(r[0], o[0]), fminf(r[1], o[1]), fmaxf(r[2], o[2]), fmaxf(r[3], o[3])};
      f32 added = ui__area(u) - ui__area(o);
      if (added < best_added) best_added = added, best = i;
    }
    const f32* o = list->rects[best];
    r[0] = fminf(r[0], o[0]), r[1] = fminf(r[1], o[1]), r[2] = fmaxf(r[2], o[2]), r[3] = fmaxf(r[3], o[3]);
    memmove(list->rects[best], list->rects[best + 1], sizeof(list->rects[0]) * (list->count - best - 1));
    list->count--;
  }
  memcpy(list->rects[list->count++], r, sizeof(r));
}

// ---- Draw-key diff ---------------------------------------------------------------------------

#define UI_DIFF_SPAN (2 * UI_DIFF_MAX_EDITS + 3)

// Marks the items that both key lists share in order. False means that the middle needs more than
// UI_DIFF_MAX_EDITS insertions and removals; then just the common start and end stay marked.
bool ui_diff_runs(const UIDrawKey* a, u32 n_old, const UIDrawKey* b, u32 n_new, u8* keep_old, u8* keep_new) {
  memset(keep_old, 0, n_old);
  memset(keep_new, 0, n_new);
  u32 pre = 0;
  while (pre < n_old && pre < n_new && a[pre].key == b[pre].key) keep_old[pre] = keep_new[pre] = 1, pre++;
  u32 suf = 0;
  // Limited to what the prefix left, so no item is matched twice: for A A against A A A, the
  // prefix takes 2 and the suffix 0.
  while (suf < n_old - pre && suf < n_new - pre && a[n_old - 1 - suf].key == b[n_new - 1 - suf].key) {
    keep_old[n_old - 1 - suf] = keep_new[n_new - 1 - suf] = 1;
    suf++;
  }
  i32 N = (i32)(n_old - pre - suf), M = (i32)(n_new - pre - suf);
  if (N == 0 || M == 0) return true;
  const UIDrawKey* A = a + pre;
  const UIDrawKey* B = b + pre;
  // Myers' O(ND) search; trace[d] holds the furthest x per diagonal after round d.
  static_assert(sizeof(i32) * (UI_DIFF_MAX_EDITS + 1) * UI_DIFF_SPAN < 200000, "diff working set");
  i32 trace[UI_DIFF_MAX_EDITS + 1][UI_DIFF_SPAN];
  const i32 off = UI_DIFF_MAX_EDITS + 1;
  i32 v[UI_DIFF_SPAN];
  memset(v, 0, sizeof(v));
  i32 found = -1;
  for (i32 d = 0; d <= UI_DIFF_MAX_EDITS && found < 0; d++) {
    for (i32 k = -d; k <= d; k += 2) {
      // Diagonal k = x - y is reached from k + 1 by an insertion or from k - 1 by a removal,
      // whichever got further. off leaves room in the array for the neighbours of the outermost
      // diagonals.
      i32 x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      i32 y = x - k;
      while (x < N && y < M && A[x].key == B[y].key) x++, y++;
      v[off + k] = x;
      if (x >= N && y >= M) {
        found = d;
        break;
      }
    }
    memcpy(trace[d], v, sizeof(v));
  }
  if (found < 0) {
    memset(keep_old + pre, 0, (size_t)N);
    memset(keep_new + pre, 0, (size_t)M);
    return false;
  }
  i32 x = N, y = M;
  for (i32 d = found; d > 0; d--) {
    const i32* pv = trace[d - 1];
    i32 k = x - y;
    // Repeats the forward choice on the state before round d, which leads back to the diagonal
    // that round came from. The matches passed on the way are marked as kept.
    i32 pk = (k == -d || (k != d && pv[off + k - 1] < pv[off + k + 1])) ? k + 1 : k - 1;
    i32 px = pv[off + pk], py = px - pk;
    while (x > px && y > py) keep_old[pre + x - 1] = keep_new[pre + y - 1] = 1, x--, y--;
    x = px, y = py;
  }
  while (x > 0 && y > 0) keep_old[pre + x - 1] = keep_new[pre + y - 1] = 1, x--, y--;
  return true;
}
