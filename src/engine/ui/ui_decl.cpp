// Element declarations through the UI, gradient stop limits and geometry, and mask coverage.
#include "engine/ui/ui_internal.h"

#include <math.h>

void ui_configure(const UIElementDesc* desc) {
  UIElementDecl d = ui_decl_build(desc);
  lay_configure_open_element_owned(&d);
}

u32 ui_gradient_stop_count(UISystem* ui, const UIPaintSpec* spec) {
  u32 n = spec->stop_count;
  if (n == 0) return 1;
  if (n <= UI_GRADIENT_MAX_STOPS) return n;
  if (ui && !ui->gradient_stops_warned) {
    ui->gradient_stops_warned = 1;
    LOG_ERROR("ui", "ui: a gradient has % stops, more than UI_GRADIENT_MAX_STOPS (%): the last % are dropped", n,
              UI_GRADIENT_MAX_STOPS, n - UI_GRADIENT_MAX_STOPS);
  }
  return UI_GRADIENT_MAX_STOPS;
}

f32 ui_gradient_geometry(const UIPaintSpec* spec, f32 hw, f32 hh, f32 out[4]) {
  if (spec->kind != UI_PAINT_RADIAL) {
    // The CSS gradient line: the length that puts the end colours in the box's far corners.
    f32 t = spec->angle * 0.017453292519943295f;
    f32 len = fabsf(2 * hh * cosf(t)) + fabsf(2 * hw * sinf(t));
    out[0] = sinf(t), out[1] = -cosf(t), out[2] = len * 0.5f, out[3] = 0;
    return len > 1e-4f ? len : 1e-4f;
  }
  f32 cx = spec->has_center ? spec->center_x : 0.5f;
  f32 cy = spec->has_center ? spec->center_y : 0.5f;
  f32 ex = (2 * cx - 1) * hw, ey = (2 * cy - 1) * hh;
  f32 v_near = fminf(fabsf(ex + hw), fabsf(hw - ex)), v_far = fmaxf(fabsf(ex + hw), fabsf(hw - ex));
  f32 r_near = fminf(fabsf(ey + hh), fabsf(hh - ey)), r_far = fmaxf(fabsf(ey + hh), fabsf(hh - ey));
  f32 rx = 0, ry = 0;
  const f32 root2 = 1.41421356237f;
  if (spec->circle) {
    switch (spec->size) {
      case UI_RADIAL_CLOSEST_SIDE: rx = fminf(v_near, r_near); break;
      case UI_RADIAL_FARTHEST_SIDE: rx = fmaxf(r_far, v_far); break;
      case UI_RADIAL_CLOSEST_CORNER: rx = sqrtf(r_near * r_near + v_near * v_near); break;
      default: rx = sqrtf(r_far * r_far + v_far * v_far); break;
    }
    ry = rx;
  } else {
    switch (spec->size) {
      case UI_RADIAL_CLOSEST_SIDE: rx = v_near, ry = r_near; break;
      case UI_RADIAL_FARTHEST_SIDE: rx = v_far, ry = r_far; break;
      case UI_RADIAL_CLOSEST_CORNER: rx = v_near * root2, ry = r_near * root2; break;
      default: rx = v_far * root2, ry = r_far * root2; break;
    }
  }
  if (!(rx >= 1e-4f)) rx = 1e-4f;
  if (!(ry >= 1e-4f)) ry = 1e-4f;
  out[0] = ex, out[1] = ey, out[2] = rx, out[3] = ry;
  return rx;
}

f32 ui_mask_value_at(const f32* positions, const f32* values, u32 count, f32 position) {
  if (count == 0) return 1.0f;
  if (position <= positions[0]) return values[0];
  for (u32 i = 1; i < count; i++) {
    if (position < positions[i]) {
      f32 span = positions[i] - positions[i - 1];
      f32 t = span > 0 ? (position - positions[i - 1]) / span : 1.0f;
      return values[i - 1] + (values[i] - values[i - 1]) * t;
    }
  }
  return values[count - 1];
}
