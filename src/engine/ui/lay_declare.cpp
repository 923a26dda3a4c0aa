// Declaring elements: open, configure and close, fit sizes from the children, floating roots and
// scroll container states.
#include "engine/ui/lay_internal.h"

#include <math.h>
#include <stddef.h>
#include <xmmintrin.h>

static const char* const LAY_PERCENT_TEXT =
    "layout: a percent size is above 1.0; give it as a fraction between 0 and 1 (20% is 0.2).";
static const char* const LAY_FLOATING_PARENT_TEXT =
    "A floating element was declared with a parentId, but no element with that ID was found.";
static const char* const LAY_SKEW_TEXT = "A skew of 90 degrees or more was clamped to 89.9.";
static const char* const LAY_SCROLL_TABLE_FULL_TEXT =
    "layout: the scroll container table is full; the element is clipped without scrolling this pass; raise "
    "the element capacity with Lay_SetMaxElementCount()";

// NaN is the only value unequal to itself, so the first test catches it; infinities fall to the
// nearer end. With bounds 0 and 1e6 and fallback 1, NaN gives 1 and +inf gives 1e6.
static f32 lay__sane(f32 v, f32 lo, f32 hi, f32 fallback) {
  if (v != v) return fallback;
  return v < lo ? lo : (v > hi ? hi : v);
}

static inline void lay__clamp(f32* v, f32 lo, f32 hi, f32 fallback) { *v = lay__sane(*v, lo, hi, fallback); }

// lay__sanitize hands lay__clamp_low4 only the address of a group's first member, so the four
// floats must lie side by side: the last one starts 12 bytes after the first. Reordering or
// inserting a field in UIElementDecl has to keep this.
static_assert(offsetof(UIElementDecl, padding_bottom) == offsetof(UIElementDecl, padding_left) + 12, "padding group");
static_assert(offsetof(UIElementDecl, border_bottom) == offsetof(UIElementDecl, border_left) + 12, "border group");
static_assert(sizeof(UICornerRadii) == 16, "corner radii group");

// Fields that only count with a flag or a kind (transform terms, opacity, floating offsets, the
// scroll offset) are bounded only when they count.
static void lay__sanitize(UIElementDecl* d) {
  lay__sanitize_axis(&d->width);
  lay__sanitize_axis(&d->height);
  const f32 X = LAY_MAX_EXTENT;
  lay__clamp_low4(&d->padding_left, 0, X);
  lay__clamp_low4(&d->border_left, 0, X);
  lay__clamp_low(&d->border_between_children, 0, X);
  lay__clamp_low4(&d->corner_radius.top_left, 0, X);
  lay__clamp_low(&d->cut_rounding, 0, X);
  d->aspect_ratio = lay__sane_low(d->aspect_ratio, 0, 1e6f);
  // Zero stays zero and means no ratio. A tiny positive ratio is raised because
  // lay__update_aspect_ratio divides by it: a width of 100 gives at most a height of 1e8 before
  // bounding.
  if (d->aspect_ratio > 0 && d->aspect_ratio < 1e-6f) d->aspect_ratio = 1e-6f;
  // The upper bound is 1e6, not 1, so factors above one pass through; only NaN turns into the
  // neutral 1.
  if (d->has_opacity) lay__clamp(&d->opacity, 0, 1e6f, 1);
  if (d->has_second_factor) lay__clamp(&d->second_factor, 0, 1e6f, 1);
  if (d->clip_horizontal || d->clip_vertical) {
    lay__clamp(&d->child_offset.x, -X, X, 0);
    lay__clamp(&d->child_offset.y, -X, X, 0);
  }
  if (d->has_transform) {
    lay__clamp(&d->translate_x, -X, X, 0);
    lay__clamp(&d->translate_y, -X, X, 0);
    // A NaN term becomes 0. If that leaves all four linear terms at 0, lay__declare_shared falls
    // back to the identity matrix.
    f32* terms[] = {&d->scale_x, &d->scale_y, &d->linear_a, &d->linear_b, &d->linear_c, &d->linear_d,
                    &d->perspective_x, &d->perspective_y, &d->origin_x, &d->origin_y};
    for (f32* v : terms) *v = lay__sane(*v, -1e6f, 1e6f, 0);
  }
  // Enumerations outside their range fall back to 0, so the code that branches on them later in
  // the pass meets known values only.
  if (d->child_alignment_x < 0 || d->child_alignment_x > 2) d->child_alignment_x = 0;
  if (d->child_alignment_y < 0 || d->child_alignment_y > 3) d->child_alignment_y = 0;
  if (d->layout_direction < 0 || d->layout_direction > 3) d->layout_direction = 0;
  if (d->floating.attach_to < 0 || d->floating.attach_to > 3) d->floating.attach_to = 0;
  if (d->floating.attach_to != LAY_ATTACH_TO_NONE) {
    if (d->floating.element_attach_point < 0 || d->floating.element_attach_point > 8) d->floating.element_attach_point = 0;
    if (d->floating.parent_attach_point < 0 || d->floating.parent_attach_point > 8) d->floating.parent_attach_point = 0;
    lay__clamp_low(&d->floating.expand.x, 0, X);
    lay__clamp_low(&d->floating.expand.y, 0, X);
    lay__clamp(&d->floating.offset.x, -X, X, 0);
    lay__clamp(&d->floating.offset.y, -X, X, 0);
  }
}

// Once the table is full, elements_exceeded makes open, configure and close return at once until
// the next lay_begin_layout, so the caller's calls may stay paired without touching the stacks.
// The last slot is never handed out: a capacity of 8 holds 7 elements, indices 0 to 6.
void lay_open_element(void) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded) return;
  if (c->elements.length >= c->elements.capacity - 1) {
    c->elements_exceeded = true;
    return;
  }
  i32 index = c->elements.length;
  // An element that is closed without being configured still has a layout to read. It is the
  // shared empty one, which lay_close_element recognises by address and does not write to.
  lay__push(c, &c->elements)->layout_config = lay__no_layout();  // cleared by the push
  *lay__push_whole(c, &c->open_stack) = index;
  // The innermost open clip at the time of opening applies, 0 meaning none; lay__declare_floating
  // may replace it. This array and element_id_strings run parallel to elements, so both are
  // written at the same index and their lengths follow.
  c->element_clip_ids.items[index] = c->open_clip_stack.length > 0 ? c->open_clip_stack.items[c->open_clip_stack.length - 1] : 0;
  c->element_clip_ids.length = index + 1;
  c->element_id_strings.items[index] = UILayoutString{};
  c->element_id_strings.length = index + 1;
}


// Finds the state by a linear search on the id, or adds one. The table lies in the persistent part
// of the arena and outlives the pass, while elements are rebuilt in each pass, so the element
// pointer has to be renewed on every declaration.
static UIScrollContainerData* lay__scroll_state(UILayoutContext* c, u32 id, UILayoutElement* e) {
  for (i32 i = 0; i < c->scroll_containers.length; ++i) {
    UIScrollContainerData* s = &c->scroll_containers.items[i];
    if (s->element_id == id) {
      s->open_this_pass = true;
      s->element = e;
      return s;
    }
  }
  if (c->scroll_containers.length >= c->scroll_containers.capacity) {
    // The table is full: this element clips but keeps no scroll state this pass.
    if (!c->scroll_containers_exceeded) {
      // The flag limits the report to one per pass; lay_begin_layout clears it.
      c->scroll_containers_exceeded = true;
      lay__report_kind(c, UI_LAYOUT_ERROR_CAPACITY, LAY_SCROLL_TABLE_FULL_TEXT);
    }
    return nullptr;
  }
  UIScrollContainerData* s = &c->scroll_containers.items[c->scroll_containers.length++];
  *s = UIScrollContainerData{};
  s->element = e;
  s->scroll_origin = UIVec2{-1, -1};
  s->element_id = id;
  s->open_this_pass = true;
  return s;
}

// Steps 1-2: the layout configuration, its padding grown by borders that are not overlaid and by
// margins (which a fixed size also takes in).
static void lay__declare_layout(UILayoutContext* c, UILayoutElement* e, const UIElementDecl& d) {
  UILayoutConfig* lc = lay__push(c, &c->layout_configs);
  lc->width = d.width;
  lc->height = d.height;
  lc->padding_left = d.padding_left;
  lc->padding_right = d.padding_right;
  lc->padding_top = d.padding_top;
  lc->padding_bottom = d.padding_bottom;
  // Example for the sums below: padding 8, border 2 and margin 4 on the left give a left padding
  // of 14. Closing an element then needs to look at the padding alone.
  if (!d.border_overlay) {
    lc->padding_left += d.border_left;
    lc->padding_right += d.border_right;
    lc->padding_top += d.border_top;
    lc->padding_bottom += d.border_bottom;
  }
  if (d.margin_left || d.margin_right || d.margin_top || d.margin_bottom) {
    lc->padding_left += d.margin_left;
    lc->padding_right += d.margin_right;
    lc->padding_top += d.margin_top;
    lc->padding_bottom += d.margin_bottom;
    // A fixed size is kept by min and max being equal, so both move together. A width of 100 with
    // margins of 4 on each side becomes 108; left at 100, the margins would be taken out of the
    // box itself. Borders are not added here, so they use up room inside the fixed size.
    if (lc->width.kind == LAY_SIZING_FIXED) {
      lc->width.min += (f32)(d.margin_left + d.margin_right);
      lc->width.max += (f32)(d.margin_left + d.margin_right);
    }
    if (lc->height.kind == LAY_SIZING_FIXED) {
      lc->height.min += (f32)(d.margin_top + d.margin_bottom);
      lc->height.max += (f32)(d.margin_top + d.margin_bottom);
    }
  }
  lc->child_gap = d.child_gap;
  lc->alignment_x = d.child_alignment_x;
  lc->alignment_y = d.child_alignment_y;
  // Set by any one element and kept for the whole pass; lay_begin_layout clears it.
  if (lc->alignment_y == LAY_ALIGN_Y_BASELINE) c->baseline_rows = true;
  lc->direction = d.layout_direction;
  // The margins are already part of the padding above; these copies let a reader tell the two
  // apart again.
  lc->margin_left = d.margin_left;
  lc->margin_right = d.margin_right;
  lc->margin_top = d.margin_top;
  lc->margin_bottom = d.margin_bottom;
  e->layout_config = lc;
}

// Steps 5-6: the shared configuration (colour, corners, user data, opacity, transform), made only
// when one of them is set.
static void lay__declare_shared(UILayoutContext* c, UILayoutElement* e, const UIElementDecl& d) {
  // These defaults are the identity transform, which is what an element with a shared
  // configuration but no transform stores.
  f32 sx = 1, sy = 1, tx = 0, ty = 0, la = 1, lb = 0, lcc = 0, ld = 1, px = 0, py = 0, ox = 0, oy = 0;
  if (d.has_transform) {
    sx = d.scale_x;
    sy = d.scale_y;
    tx = d.translate_x;
    ty = d.translate_y;
    // Four zeros count as "no matrix given", since taking them literally would collapse the
    // element to a point. One non-zero term makes all four count as given: linear_a = 1 alone
    // leaves linear_d at 0 and flattens the vertical axis.
    if (d.linear_a != 0 || d.linear_b != 0 || d.linear_c != 0 || d.linear_d != 0) {
      la = d.linear_a;
      lb = d.linear_b;
      lcc = d.linear_c;
      ld = d.linear_d;
    }
    px = d.perspective_x;
    py = d.perspective_y;
    ox = d.origin_x;
    oy = d.origin_y;
    if (d.skew_clamped) lay__report(c, UI_LAYOUT_ERROR_SKEW_CLAMPED, lay_string(LAY_SKEW_TEXT), d.id, UIElementId{});
  }

  UICornerRadii r = d.corner_radius;
  bool colour = d.background_color.a > 0;
  bool corners = r.top_left != 0 || r.top_right != 0 || r.bottom_left != 0 || r.bottom_right != 0;
  // A fully transparent background counts as no colour. Without a shared configuration the element
  // is neutral: lay__declare_floating skips it when it multiplies the opacities of the ancestors.
  if (!colour && !corners && !d.user_data && !d.has_opacity && !d.has_second_factor && !d.has_transform) return;
  UISharedConfig* shared = lay__push(c, &c->shared_configs);
  // The push hands out a cleared slot, so a colour or corner group that is not copied here stays
  // zero.
  if (colour) shared->background_color = d.background_color;
  if (corners) {
    shared->corner_radius = r;
    shared->cut_corner_mask = d.cut_corner_mask;
    shared->cut_rounding = d.cut_rounding;
  }
  shared->user_data = d.user_data;
  shared->opacity = d.has_opacity ? d.opacity : 1.0f;
  shared->second_factor = d.has_second_factor ? d.second_factor : 1.0f;
  shared->scale_x = sx;
  shared->scale_y = sy;
  shared->translate_x = tx;
  shared->translate_y = ty;
  shared->linear_a = la;
  shared->linear_b = lb;
  shared->linear_c = lcc;
  shared->linear_d = ld;
  shared->perspective_x = px;
  shared->perspective_y = py;
  shared->origin_x = ox;
  shared->origin_y = oy;
  lay__attach(c, e, LAY_CONFIG_SHARED, shared);
}

// Step 8: a floating element becomes a tree root of its own, attached to its parent, an element
// by id or the root, with the z index and clip it inherits; an anonymous one gets its id here.
void lay__declare_floating(UILayoutContext* c, UILayoutElement* e, i32 index, const LayFloatingDecl& fd, UIElementId* id) {
  // Only the nearest floating ancestor is consulted, because its stored z_index already includes
  // the one it inherited. Asking for 3 inside a floating element at 5 gives 5; asking for 7 gives
  // 7. The search starts at length - 2 since the top of the stack is this element.
  i16 z = fd.z_index;
  for (i32 i = c->open_stack.length - 2; i >= 0; --i) {
    UIFloatingConfig* f = (UIFloatingConfig*)lay__find_config(&c->elements.items[c->open_stack.items[i]], LAY_CONFIG_FLOATING);
    if (f) {
      if (f->z_index > z) z = f->z_index;
      break;
    }
  }
  u32 parent_id = 0;
  u32 clip_element = 0;
  if (fd.attach_to == LAY_ATTACH_TO_PARENT) {
    if (c->open_stack.length >= 2) parent_id = c->elements.items[c->open_stack.items[c->open_stack.length - 2]].id;
    // This element's own clip is not on the stack yet, as lay__declare_clip runs later, so the top
    // entry is the clip around it.
    clip_element = c->open_clip_stack.length > 0 ? (u32)c->open_clip_stack.items[c->open_clip_stack.length - 1] : 0;
  } else if (fd.attach_to == LAY_ATTACH_TO_ELEMENT_WITH_ID) {
    parent_id = fd.parent_id;
    UIElementHashItem* parent = lay__get_hash_item(c, parent_id);
    if (lay__hash_item_is_default(parent)) {
      lay__report(c, UI_LAYOUT_ERROR_FLOATING_PARENT_MISSING, lay_string(LAY_FLOATING_PARENT_TEXT), *id, UIElementId{});
    } else if (parent->generation == c->generation + 1 && parent->element) {
      clip_element = (u32)c->element_clip_ids.items[lay__element_index(c, parent->element)];
    }
  } else {
    parent_id = c->elements.items[0].id;
  }
  // The number is the count of roots before this one is pushed. The layout root is already there,
  // so the first floating element gets 1. An anonymous id therefore shifts when an earlier
  // floating element appears or goes away; give an explicit id where state must follow the
  // element.
  if (id->id == 0) *id = lay_hash_string(lay_string("Lay__FloatingContainer"), (u32)c->tree_roots.length, 0);
  if (fd.clip_to == 0) clip_element = 0;
  // Replaces the clip noted by lay_open_element. The push that follows is made even for 0, because
  // lay_close_element pops one entry for each floating configuration.
  c->element_clip_ids.items[index] = (i32)clip_element;
  *lay__push(c, &c->open_clip_stack) = (i32)clip_element;
  f32 opacity = 1, second = 1;
  // The subtree hangs from its own root and not from its ancestors, so their factors are
  // multiplied up here: 0.5 inside 0.8 gives 0.4. The element's own opacity is left out and stays
  // in its shared configuration.
  for (i32 i = c->open_stack.length - 2; i >= 0; --i) {
    UISharedConfig* s = (UISharedConfig*)lay__find_config(&c->elements.items[c->open_stack.items[i]], LAY_CONFIG_SHARED);
    if (s) {
      opacity *= s->opacity;
      second *= s->second_factor;
    }
  }
  UITreeRoot* root = lay__push(c, &c->tree_roots);
  root->element_index = index;
  root->parent_id = parent_id;
  root->clip_element_id = clip_element;
  root->z_index = z;
  root->opacity = opacity;
  root->second_factor = second;
  UIFloatingConfig* f = lay__push(c, &c->floating_configs);
  f->offset = fd.offset;
  f->expand = fd.expand;
  f->parent_id = parent_id;
  f->z_index = z;
  f->element_attach_point = fd.element_attach_point;
  f->parent_attach_point = fd.parent_attach_point;
  f->pointer_capture_mode = fd.pointer_capture_mode;
  f->attach_to = fd.attach_to;
  f->clip_to = fd.clip_to;
  f->keep_on_screen = fd.keep_on_screen;
  lay__attach(c, e, LAY_CONFIG_FLOATING, f);
}

// Needs e->id to be set, because the id goes on the clip stack for the elements opened inside and
// is the key of the scroll state. An element that both floats and clips has pushed two entries,
// and closing it pops two.
void lay__declare_clip(UILayoutContext* c, UILayoutElement* e, bool horizontal, bool vertical, bool no_scroll_horizontal,
                       bool no_scroll_vertical, UIVec2 child_offset) {
  UIClipConfig* clip = lay__push(c, &c->clip_configs);
  clip->horizontal = horizontal;
  clip->vertical = vertical;
  clip->no_scroll_horizontal = no_scroll_horizontal;
  clip->no_scroll_vertical = no_scroll_vertical;
  clip->child_offset = child_offset;
  lay__attach(c, e, LAY_CONFIG_CLIP, clip);
  *lay__push(c, &c->open_clip_stack) = (i32)e->id;
  // The result is not used, so the null from a full table is fine here. State is made even when
  // both no_scroll flags are set.
  lay__scroll_state(c, e->id, e);
}

// Steps 11-12: clipping with its scroll state, and the border.
static void lay__declare_clip_and_border(UILayoutContext* c, UILayoutElement* e, const UIElementDecl& d) {
  if (d.clip_horizontal || d.clip_vertical)
    lay__declare_clip(c, e, d.clip_horizontal, d.clip_vertical, d.no_scroll_horizontal, d.no_scroll_vertical, d.child_offset);

  // An outline or a between-children line is enough to make a border record, even with all four
  // sides at zero.
  if (d.outline || d.border_left != 0 || d.border_right != 0 || d.border_top != 0 || d.border_bottom != 0 ||
      d.border_between_children != 0) {
    UIBorderConfig* b = lay__push(c, &c->border_configs);
    b->color = d.border_color;
    b->left = d.border_left;
    b->right = d.border_right;
    b->top = d.border_top;
    b->bottom = d.border_bottom;
    b->between_children = d.border_between_children;
    b->overlay = d.border_overlay;
    b->outline = d.outline;
    lay__attach(c, e, LAY_CONFIG_BORDER, b);
  }
}

// Configures the open element from d, which it bounds in place.
static void lay__configure_open_element(UIElementDecl& d) {
  // The order of the steps matters. Bounding comes first because everything after it copies from
  // d, and the floating step comes before the id step because it may fill in d.id.
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded || c->open_stack.length <= 0) return;
  lay__sanitize(&d);
  UILayoutElement* e = lay__open_element_ptr(c);
  i32 index = lay__element_index(c, e);
  lay__declare_layout(c, e, d);

  // 3. Clip path and mask.
  if (d.clip_path) {
    bool radius = false;
    for (f32 r : d.clip_path->radii) radius = radius || r > 0;
    // A path counts with at least three points or one positive radius; otherwise it is ignored.
    // Only the pointer is kept, so the caller's path has to outlive its use by the layout.
    if (d.clip_path->point_count >= 3 || radius) e->clip_path = d.clip_path;
  }
  // The second 32-bit word decides whether the mask counts, so the block behind the pointer must
  // have at least eight readable bytes. The mask is kept by pointer too.
  if (d.mask && ((const u32*)d.mask)[1] != 0) e->mask = d.mask;

  // 4. Percent above one: reported, still applied.
  if ((d.width.kind == LAY_SIZING_PERCENT && d.width.min > 1.0f) ||
      (d.height.kind == LAY_SIZING_PERCENT && d.height.min > 1.0f))
    lay__report(c, UI_LAYOUT_ERROR_PERCENT_OVER_ONE, lay_string(LAY_PERCENT_TEXT), d.id, UIElementId{});

  lay__declare_shared(c, e, d);

  // 7. Image and aspect ratio.
  if (d.image_data) {
    // The attached configuration is the slot holding the pointer, not the image data itself, so a
    // reader has to dereference once more. Custom data below works the same way.
    void** ref = lay__push(c, &c->image_refs);
    *ref = d.image_data;
    lay__attach(c, e, LAY_CONFIG_IMAGE, ref);
  }
  if (d.aspect_ratio > 0) {
    f32* ratio = lay__push(c, &c->aspect_ratios);
    *ratio = d.aspect_ratio;
    lay__attach(c, e, LAY_CONFIG_ASPECT, ratio);
    *lay__push(c, &c->aspect_ratio_elements) = index;
  }

  if (d.floating.attach_to != LAY_ATTACH_TO_NONE) lay__declare_floating(c, e, index, d.floating, &d.id);

  // 9. Custom.
  if (d.custom_data) {
    void** ref = lay__push(c, &c->custom_refs);
    *ref = d.custom_data;
    lay__attach(c, e, LAY_CONFIG_CUSTOM, ref);
  }

  // 10. Id.
  lay__declare_id(c, e, index, d.id);

  // Has to follow the id step: lay__declare_clip reads e->id, and an id assigned later would leave
  // the clip stack and the scroll state under the wrong key.
  lay__declare_clip_and_border(c, e, d);

  // 13.
  e->pointer_mode = d.pointer_mode;
}

void lay_configure_open_element_ptr(const UIElementDecl* declaration) {
  // Configuring bounds the declaration in place and may write an id into it, so the caller's const
  // one is copied first.
  UIElementDecl d = *declaration;
  lay__configure_open_element(d);
}

void lay_configure_open_element(UIElementDecl decl) { lay__configure_open_element(decl); }

// Saves the copy: the caller's own declaration comes back with its values bounded and, for an
// anonymous floating element, with the generated id.
void lay_configure_open_element_owned(UIElementDecl* decl) { lay__configure_open_element(*decl); }

// The ratio is width over height and fills in only an axis that is still 0: ratio 2 with width 100
// and height 0 gives height 50. With both axes set, or both 0, nothing changes.
static void lay__update_aspect_ratio(UILayoutElement* e) {
  f32* ratio = (f32*)lay__find_config(e, LAY_CONFIG_ASPECT);
  if (!ratio || *ratio == 0) return;
  if (e->height == 0 && e->width != 0) e->height = lay__bound(e->width / *ratio);
  else if (e->width == 0 && e->height != 0) e->width = lay__bound(e->height * *ratio);
}

// Children close before their parent, so each close can work out its size from finished children,
// limit it, and then leave its own index in children_buffer for the parent to collect. Clip
// entries pushed while configuring are popped here, which keeps the clip stack in step with the
// open stack.
void lay_close_element(void) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded || c->open_stack.length <= 0) return;
  UILayoutElement* e = lay__open_element_ptr(c);
  UILayoutConfig* lc = e->layout_config ? e->layout_config : lay__no_layout();
  bool clip_x = false, clip_y = false, floating = false;
  const u32 popped = (1u << LAY_CONFIG_CLIP) | (1u << LAY_CONFIG_FLOATING);
  i32 attached = (e->config_kinds & popped) ? e->attached_count : 0;  // the list is read only for these kinds
  for (i32 i = 0; i < attached; ++i) {
    if (e->attached[i].kind == LAY_CONFIG_CLIP) {
      UIClipConfig* clip = (UIClipConfig*)e->attached[i].config;
      clip_x = clip->horizontal;
      clip_y = clip->vertical;
      if (c->open_clip_stack.length > 0) c->open_clip_stack.length--;
    } else if (e->attached[i].kind == LAY_CONFIG_FLOATING) {
      floating = true;
      if (c->open_clip_stack.length > 0) c->open_clip_stack.length--;
    }
  }
  f32 P = lc->padding_left + lc->padding_right;
  f32 Q = lc->padding_top + lc->padding_bottom;
  i32 k = e->child_count;
  f32 w, h, mw, mh;
  if (k == 0) {
    // A leaf: its sizes are its padding along the axes its direction sums or spans, nothing to copy.
    e->children = c->children.items + c->children.length;
    i32 dir = lc->direction;
    bool row = dir == LAY_LEFT_TO_RIGHT || dir == LAY_WRAP_ROW, column = dir == LAY_TOP_TO_BOTTOM;
    w = mw = column ? 0.0f : P;
    h = mh = row ? 0.0f : Q;
  } else {
    // Keeps the start of the list, computed below as the buffer's length minus k, from falling
    // before the buffer.
    if (k > c->children_buffer.length) {
      lay__report_internal(c);
      k = c->children_buffer.length;
      e->child_count = (u16)k;
    }
    if (c->children.length + k > c->children.capacity) {
      lay__report_internal(c);
      k = 0;
      e->child_count = 0;
    }
    // The children are moved from the buffer to the element's list as the sizes are summed.
    i32* const moved = c->children.items + c->children.length;
    e->children = moved;
    // The buffer works as a stack, so this element's children are its last k entries. With 3, 5, 7
    // in it, closing element 4 with two children takes 5 and 7 and leaves 3 for an outer element.
    const i32* kids = c->children_buffer.items + c->children_buffer.length - k;
    c->children.length += k;
    // Gaps lie only between children: three children with a gap of 10 add 20, and a single child
    // adds none.
    f32 gaps = k >= 2 ? (f32)lc->child_gap * (f32)(k - 1) : 0.0f;
    // The sizes are summed in locals and stored once (the element and its configuration could
    // alias as far as the compiler knows, which would reload every field after each store).
    const UILayoutElement* items = c->elements.items;
    switch (lc->direction) {
      case LAY_LEFT_TO_RIGHT:
      case LAY_WRAP_ROW: {
        // Both kinds sum the preferred widths as one line, but a wrapping row can break, so its
        // minimum is its widest child. With padding 10 in total, a gap of 5 and child minimums of
        // 30 and 50, a plain row needs 95 and a wrapping row 60.
        bool row = lc->direction == LAY_LEFT_TO_RIGHT;
        w = P, mw = P, h = 0, mh = 0;
        for (i32 i = 0; i < k; ++i) {
          const i32 ki = kids[i];
          moved[i] = ki;
          const UILayoutElement* ch = &items[ki];
          w += ch->width;
          h = lay__max_into(h, ch->height + Q);
          // Along a clipped axis the children's minimums are left out, so the element may later
          // become smaller than its content.
          if (!clip_x) {
            if (row) mw += ch->min_width;
            else mw = lay__max_into(mw, ch->min_width + P);
          }
          if (!clip_y) mh = lay__max_into(mh, ch->min_height + Q);
        }
        w += gaps;
        if (row) mw += gaps;
        break;
      }
      case LAY_TOP_TO_BOTTOM: {
        h = Q, mh = Q, w = 0, mw = 0;
        for (i32 i = 0; i < k; ++i) {
          const i32 ki = kids[i];
          moved[i] = ki;
          const UILayoutElement* ch = &items[ki];
          h += ch->height;
          w = lay__max_into(w, ch->width + P);
          if (!clip_y) mh += ch->min_height;
          if (!clip_x) mw = lay__max_into(mw, ch->min_width + P);
        }
        h += gaps;
        mh += gaps;
        break;
      }
      default: {
        // Here the children add up along neither axis: the largest one decides width and height,
        // and the gap plays no part.
        w = P, mw = P, h = Q, mh = Q;
        for (i32 i = 0; i < k; ++i) {
          const i32 ki = kids[i];
          moved[i] = ki;
          const UILayoutElement* ch = &items[ki];
          w = lay__max_into(w, ch->width + P);
          h = lay__max_into(h, ch->height + Q);
          if (!clip_x) mw = lay__max_into(mw, ch->min_width + P);
          if (!clip_y) mh = lay__max_into(mh, ch->min_height + Q);
        }
        break;
      }
    }
    c->children_buffer.length -= k;
  }
  // An element without its own configuration has no limits to apply, and the shared empty layout
  // is const and must not receive the writes to max below.
  if (lc != &lay__g_no_layout) {
    // The parent closes later, so its size is not known yet. The percentage axis counts as 0 in
    // the parent's fit, while the minimum taken from the children is kept.
    if (lc->width.kind == LAY_SIZING_PERCENT) {
      w = 0;
    } else {
      f32 lo = lc->width.min, hi = lc->width.max;
      // A maximum of zero or less means no limit, and it is written back so later readers see the
      // same. With min 0 and max 0, content 120 wide stays 120 instead of being clamped to 0.
      if (hi <= 0) hi = lc->width.max = LAY_MAX_FLOAT;
      // False when either limit is NaN; lay__clamp_ordered is used only when both are real
      // numbers.
      bool ordered = lo == lo && hi == hi;
      w = ordered ? lay__clamp_ordered(w, lo, hi) : lay__clampf(w, lo, hi);
      mw = ordered ? lay__clamp_ordered(mw, lo, hi) : lay__clampf(mw, lo, hi);
    }
    if (lc->height.kind == LAY_SIZING_PERCENT) {
      h = 0;
    } else {
      f32 lo = lc->height.min, hi = lc->height.max;
      if (hi <= 0) hi = lc->height.max = LAY_MAX_FLOAT;
      bool ordered = lo == lo && hi == hi;
      h = ordered ? lay__clamp_ordered(h, lo, hi) : lay__clampf(h, lo, hi);
      mh = ordered ? lay__clamp_ordered(mh, lo, hi) : lay__clampf(mh, lo, hi);
    }
  }
  e->width = w, e->height = h, e->min_width = mw, e->min_height = mh;
  // Runs after the limits, so an axis derived from the ratio is not held to its own min and max
  // here.
  lay__update_aspect_ratio(e);
  i32 closed = c->open_stack.items[--c->open_stack.length];
  // A floating element takes no room in its parent and is reached through its tree root instead.
  // lay_begin_layout puts the root on the stack twice, so a direct child of the root still leaves
  // two entries after the pop, while closing the root leaves one and finds no parent.
  if (!floating && c->open_stack.length >= 2) {
    UILayoutElement* parent = &c->elements.items[c->open_stack.items[c->open_stack.length - 1]];
    // child_count is 16 bits wide, so a child beyond 65535 is reported and not listed. The count
    // must match the entries pushed to the buffer, as the parent's close takes that many;
    // lay__anonymous_id also uses it to number unnamed children.
    if (parent->child_count < 0xFFFF) {
      parent->child_count++;
      *lay__push_whole(c, &c->children_buffer) = closed;
    } else {
      lay__report_internal(c);
    }
  }
}
