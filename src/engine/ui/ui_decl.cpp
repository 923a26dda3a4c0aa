// Element declarations through the UI, gradient stop limits and geometry, and mask coverage.
#include "engine/ui/ui_internal.h"
#include "engine/ui/lay_internal.h"

#include <math.h>
#include <smmintrin.h>
#include <stddef.h>
#include <string.h>

static_assert(offsetof(UIElementDesc, margin_bottom) == offsetof(UIElementDesc, margin_left) + 12, "margin group");
static_assert(offsetof(UIBoxDesc, margin_bottom) == offsetof(UIBoxDesc, margin_left) + 12, "margin group");

// A plain box: sizing, padding, gap, alignment, direction, margins, a background, corners,
// borders, floating and clipping, nothing else. Such a declaration is configured straight from the descriptor, without
// the full layout declaration built and bounded in between; the result is the one the layout's
// own configure gives for the declaration ui_decl_build makes of it.
static bool ui__plain_box(const UIElementDesc* desc) {
  // The fields are combined with bitwise ors, without a branch for each: pointers, flags and
  // counts that are zero on a plain box, then the comparisons of the numbers.
  uintptr_t pointers = (uintptr_t)desc->background_paint | (uintptr_t)desc->border_paint |
                       (uintptr_t)desc->custom.pointer | (uintptr_t)desc->stroke_blob | (uintptr_t)desc->image_data;
  u32 flags = desc->paint.custom_kind | desc->has_backdrop_factor | desc->border_setting | desc->transform.enabled |
              desc->has_opacity | desc->has_second_factor;
  u32 cut;  // a corner byte of 1 is cut
  memcpy(&cut, desc->cut_corners, sizeof cut);
  u32 ones = cut ^ 0x01010101u;
  bool cut_any = ((ones - 0x01010101u) & ~ones & 0x80808080u) != 0;
  const UIBoxShadow* sh = desc->shadows;
  const f32* radii = desc->clip.radii;
  bool numbers = ui__shadow_used(&sh[0]) | ui__shadow_used(&sh[1]) | (desc->effect != 0) | (desc->backdrop_blur > 0) |
                 (desc->outline_width > 0) | (desc->aspect_ratio > 0) | (radii[0] > 0) | (radii[1] > 0) | (radii[2] > 0) |
                 (radii[3] > 0) | (desc->clip.point_count >= 3) | (desc->width.kind == LAY_SIZING_PERCENT) |
                 (desc->height.kind == LAY_SIZING_PERCENT);
  if (pointers | flags | (u32)cut_any | (u32)numbers) return false;
  return !(desc->layered && desc->layered->count > 0) && !(desc->mask && desc->mask->stop_count > 0);
}

// Bounded to [-hi, hi], a NaN giving 0.
static inline f32 ui__sane_zero(f32 v, f32 hi) {
  if (v != v) return 0;
  return v < -hi ? -hi : (v > hi ? hi : v);
}

// The plain configure, from an element descriptor or a box declaration (the fields it reads have
// the same names in both).
template <class Desc>
static void ui__configure_plain(const Desc* desc) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded || c->open_stack.length <= 0) return;
  UILayoutElement* e = lay__open_element_ptr(c);
  i32 index = lay__element_index(c, e);
  const f32 X = LAY_MAX_EXTENT;
  // The layout configuration: padding grown by borders that are not overlaid and by margins
  // (which a fixed size also takes in).
  UILayoutConfig* lc = lay__push_whole(c, &c->layout_configs);  // every field is written below
  lc->width = desc->width;
  lc->height = desc->height;
  lay__sanitize_axis(&lc->width);
  lay__sanitize_axis(&lc->height);
  f32 border[4] = {desc->border_left, desc->border_right, desc->border_top, desc->border_bottom};
  lay__clamp_low4(border, 0, X);
  f32 between = lay__sane_low(desc->border_between_children, 0, X);
  f32 pad[4] = {desc->padding_left, desc->padding_right, desc->padding_top, desc->padding_bottom};
  lay__clamp_low4(pad, 0, X);
  if (!desc->border_overlay)
    for (u32 i = 0; i < 4; i++) pad[i] += border[i];
  // The margins as ui__margin makes them, four at once: a NaN or a negative gives 0 (the
  // processor's max gives its second operand for a NaN), above 65535 gives 65535, the rest are
  // truncated.
  __m128 mf = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(&desc->margin_left), _mm_setzero_ps()), _mm_set1_ps(65535.0f));
  __m128i mi = _mm_cvttps_epi32(mf);
  // The four as one word (left, right, top, bottom), as the configuration holds them: most boxes
  // have none, and the word is stored as it is.
  const u64 margin_word = (u64)_mm_cvtsi128_si64(_mm_packus_epi32(mi, mi));
  if (margin_word) {
    u16 margin[4];
    memcpy(margin, &margin_word, sizeof margin);
    for (u32 i = 0; i < 4; i++) pad[i] += margin[i];
    if (lc->width.kind == LAY_SIZING_FIXED) {
      lc->width.min += (f32)(margin[0] + margin[1]);
      lc->width.max += (f32)(margin[0] + margin[1]);
    }
    if (lc->height.kind == LAY_SIZING_FIXED) {
      lc->height.min += (f32)(margin[2] + margin[3]);
      lc->height.max += (f32)(margin[2] + margin[3]);
    }
  }
  lc->padding_left = pad[0], lc->padding_right = pad[1], lc->padding_top = pad[2], lc->padding_bottom = pad[3];
  lc->child_gap = desc->child_gap;
  i32 ax = desc->child_alignment_x, ay = desc->child_alignment_y, dir = desc->layout_direction;
  lc->alignment_x = ax < 0 || ax > 2 ? 0 : ax;
  lc->alignment_y = ay < 0 || ay > 3 ? 0 : ay;
  if (lc->alignment_y == LAY_ALIGN_Y_BASELINE) c->baseline_rows = true;
  lc->direction = dir < 0 || dir > 3 ? 0 : dir;
  static_assert(offsetof(UILayoutConfig, margin_bottom) == offsetof(UILayoutConfig, margin_left) + 6, "margin group");
  memcpy(&lc->margin_left, &margin_word, sizeof margin_word);
  e->layout_config = lc;

  // The shared configuration, made only with a background or a corner.
  UICornerRadii r = desc->corner_radius;
  lay__clamp_low4(&r.top_left, 0, X);
  bool colour = desc->background_color.a > 0;
  // Any of the four other than zero, as one vector comparison.
  bool corners = _mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(&r.top_left), _mm_setzero_ps())) != 0;
  if (colour || corners) {
    // Written whole (the record has no padding): what a cleared record with these fields holds.
    static_assert(sizeof(UISharedConfig) == 104, "shared configuration without padding");
    UISharedConfig* shared = lay__push_whole(c, &c->shared_configs);
    shared->background_color = colour ? desc->background_color : UIColor{};
    shared->corner_radius = corners ? r : UICornerRadii{};
    shared->cut_corner_mask = 0;
    shared->cut_rounding = corners ? lay__sane_low(desc->cut_rounding > 0 ? desc->cut_rounding : 0, 0, X) : 0.0f;
    shared->user_data = nullptr;
    shared->opacity = shared->second_factor = 1;
    shared->scale_x = shared->scale_y = 1;
    shared->translate_x = shared->translate_y = 0;
    shared->linear_a = 1, shared->linear_b = 0, shared->linear_c = 0, shared->linear_d = 1;
    shared->perspective_x = shared->perspective_y = 0;
    shared->origin_x = shared->origin_y = 0;
    lay__attach(c, e, LAY_CONFIG_SHARED, shared);
  }

  UIElementId id = desc->id;
  if constexpr (__is_same(Desc, UIElementDesc)) {
    // Floating, bounded as the layout's configure bounds it (a kind out of range is not floating).
    i32 attach = desc->floating.attach_to;
    if (attach >= LAY_ATTACH_TO_PARENT && attach <= LAY_ATTACH_TO_ROOT) {
      LayFloatingDecl f;
      f.offset = UIVec2{ui__sane_zero(desc->floating.offset.x, X), ui__sane_zero(desc->floating.offset.y, X)};
      f.expand = UIVec2{lay__sane_low(desc->floating.expand.x, 0, X), lay__sane_low(desc->floating.expand.y, 0, X)};
      f.parent_id = 0;
      f.z_index = desc->floating.z_index;
      i32 ep = desc->floating.element_attach_point, pp = desc->floating.parent_attach_point;
      f.element_attach_point = ep < 0 || ep > 8 ? 0 : ep;
      f.parent_attach_point = pp < 0 || pp > 8 ? 0 : pp;
      f.pointer_capture_mode = desc->floating.pointer_capture_mode;
      f.attach_to = attach;
      f.clip_to = desc->floating.clip_to;
      f.keep_on_screen = desc->floating.keep_on_screen;
      lay__declare_floating(c, e, index, f, &id);
    }
  }

  lay__declare_id(c, e, index, id);

  if constexpr (__is_same(Desc, UIElementDesc)) {
    if (desc->clip_horizontal | desc->clip_vertical) {
      UIVec2 offset = {ui__sane_zero(desc->child_offset_x, X), ui__sane_zero(desc->child_offset_y, X)};
      lay__declare_clip(c, e, desc->clip_horizontal != 0, desc->clip_vertical != 0, desc->no_scroll_horizontal != 0,
                        desc->no_scroll_vertical != 0, offset);
    }
  }

  if ((_mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(border), _mm_setzero_ps())) | (between != 0)) != 0) {
    UIBorderConfig* b = lay__push(c, &c->border_configs);
    b->color = desc->border_color;
    b->left = border[0], b->right = border[1], b->top = border[2], b->bottom = border[3];
    b->between_children = between;
    b->overlay = desc->border_overlay != 0;
    b->outline = false;
    lay__attach(c, e, LAY_CONFIG_BORDER, b);
  }
  e->pointer_mode = desc->pointer_mode;
}

void ui_configure(const UIElementDesc* desc) {
  if (ui__plain_box(desc)) {
    ui__configure_plain(desc);
    return;
  }
  UIElementDecl d = ui_decl_build(desc);
  lay_configure_open_element_owned(&d);
}

void ui_configure_box(const UIBoxDesc* box) {
  // A percentage size is the one field of a box that the plain configure leaves to the full path.
  if (box->width.kind != LAY_SIZING_PERCENT && box->height.kind != LAY_SIZING_PERCENT) {
    ui__configure_plain(box);
    return;
  }
  UIElementDesc d = {};
  d.id = box->id;
  d.width = box->width, d.height = box->height;
  d.padding_left = box->padding_left, d.padding_right = box->padding_right;
  d.padding_top = box->padding_top, d.padding_bottom = box->padding_bottom;
  d.child_gap = box->child_gap;
  d.child_alignment_x = box->child_alignment_x, d.child_alignment_y = box->child_alignment_y;
  d.layout_direction = box->layout_direction;
  d.margin_left = box->margin_left, d.margin_right = box->margin_right;
  d.margin_top = box->margin_top, d.margin_bottom = box->margin_bottom;
  d.background_color = box->background_color;
  d.corner_radius = box->corner_radius;
  d.cut_rounding = box->cut_rounding;
  d.border_color = box->border_color;
  d.border_left = box->border_left, d.border_right = box->border_right;
  d.border_top = box->border_top, d.border_bottom = box->border_bottom;
  d.border_between_children = box->border_between_children;
  d.border_overlay = box->border_overlay;
  d.pointer_mode = box->pointer_mode;
  ui_configure(&d);
}

void ui_configure_sized(UIElementId id, UISizingAxis width, UISizingAxis height) {
  if (width.kind == LAY_SIZING_PERCENT || height.kind == LAY_SIZING_PERCENT) {
    UIBoxDesc box = {};
    box.id = id, box.width = width, box.height = height;
    ui_configure_box(&box);
    return;
  }
  // The plain configure with every other field zero: no padding, border or margin to add, the
  // first alignments and direction, no shared configuration and no border.
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded || c->open_stack.length <= 0) return;
  UILayoutElement* e = lay__open_element_ptr(c);
  i32 index = lay__element_index(c, e);
  UILayoutConfig* lc = lay__push(c, &c->layout_configs);
  lc->width = width;
  lc->height = height;
  lay__sanitize_axis(&lc->width);
  lay__sanitize_axis(&lc->height);
  e->layout_config = lc;
  lay__declare_id(c, e, index, id);
  e->pointer_mode = 0;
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
