// Pointer state, hit testing against the last pass's boxes, scroll containers and queries.
#include "engine/ui/lay_internal.h"

#include <math.h>

// Finds the elements under the pointer by walking the element trees left by the last pass, and
// moves scroll containers by wheel, drag and momentum. lay_set_pointer_state fills
// pointer_over_ids through lay__pointer_scan; the hover queries and lay_update_scroll_containers
// then read that list, so it has to be called before them. Records count only if their generation
// is one ahead of the context's, which marks them as written by the last pass. Shared state sits
// in lay__current, and the public functions return a neutral result when it is null.
static bool lay__record_last_pass(UILayoutContext* c, const UIElementHashItem* r) {
  return !lay__hash_item_is_default(r) && r->generation == c->generation + 1;
}

// Non-zero winding rule.
static bool lay__point_in_polygon(UIVec2 p, const UIVec2* pts, i32 n) {
  i32 winding = 0;
  for (i32 i = 0; i < n; ++i) {
    UIVec2 a = pts[i], b = pts[(i + 1) % n];
    f32 cross = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
    if (a.y <= p.y) {
      if (b.y > p.y && cross > 0) winding++;
    } else if (b.y <= p.y && cross < 0) {
      winding--;
    }
  }
  return winding != 0;
}

// All four edges are inclusive, so a point on the border shared by two boxes is in both. A NaN
// coordinate fails.
static bool lay__in_box(UIVec2 p, UIBox b) {
  return p.x >= b.x && p.x <= b.x + b.width && p.y >= b.y && p.y <= b.y + b.height;
}

// Tests only the corners: the caller must already know that the point is inside the box, since an
// element with no shared config or no radii returns true at once.
bool lay_point_in_rounded_box(UIVec2 point, UIBox box, const UILayoutElement* element) {
  const UISharedConfig* s = (const UISharedConfig*)lay__find_config(element, LAY_CONFIG_SHARED);
  if (!s) return true;
  UICornerRadii r = s->corner_radius;
  if (r.top_left == 0 && r.top_right == 0 && r.bottom_left == 0 && r.bottom_right == 0) return true;
  f32 g = 1;
  // Radii are in element units, so they are scaled by the mean of the two axis ratios: a 100x100
  // element drawn in a 200x100 box gives (2 + 1) / 2 = 1.5.
  if (element->width > 0 && element->height > 0) g = (box.width / element->width + box.height / element->height) / 2;
  f32 f = 1;
  f32 sums[4] = {r.top_left + r.top_right, r.top_right + r.bottom_right, r.top_left + r.bottom_left,
                 r.bottom_left + r.bottom_right};
  // Same order as sums: top, right, left, bottom. One factor shrinks all radii until the two on
  // each side fit it: radii 30 and 30 on a side of 40 give f = 40 / 60, so each becomes 20.
  f32 extents[4] = {box.width, box.height, box.height, box.width};
  for (i32 i = 0; i < 4; ++i)
    if (sums[i] > 0 && sums[i] * g > 0) f = lay__minf(f, extents[i] / (sums[i] * g));
  f = lay__maxf(f, 0.0f);
  f32 v = f * g;
  f32 cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  f32 radius;
  u32 bit;
  // The quadrant around the box centre picks the one corner that can exclude the point, with its
  // bit in cut_corner_mask.
  bool right = point.x > cx, below = point.y > cy;
  if (right && below) {
    radius = r.bottom_right;
    bit = 8;
  } else if (right) {
    radius = r.top_right;
    bit = 2;
  } else if (below) {
    radius = r.bottom_left;
    bit = 4;
  } else {
    radius = r.top_left;
    bit = 1;
  }
  f32 R = radius * v;
  if (!(R > 0)) return true;
  // Signed distances past the nearest vertical and horizontal side, negative inside the box. This
  // folds the four corners into one, so the tests below need no further cases.
  f32 ox = fabsf(point.x - cx) - box.width / 2;
  f32 oy = fabsf(point.y - cy) - box.height / 2;
  if (!(s->cut_corner_mask & bit)) {
    // The point is outside only if it lies in the corner's R by R square and beyond the arc. For R
    // = 10, a point 1 in from both sides gives 81 + 81 > 100 and misses; 3 in gives 49 + 49 and
    // hits.
    return !(ox + R > 0 && oy + R > 0 && (ox + R) * (ox + R) + (oy + R) * (oy + R) > R * R);
  }
  f32 sr = v * s->cut_rounding;
  // Rounding a 45 degree cut uses 0.4142 * sr of the cut at each end, and half the cut is 0.7071 *
  // R long. Their ratio, 1.7071, is the largest sr at which the two arcs do not overlap.
  f32 hi = 1.7071068f * R;
  if (!(sr > 0) || hi < 0) sr = 0;
  if (sr > hi) sr = hi;
  f32 e = -0.41421354f * sr;
  // p and q are measured from the centre of the arc that joins the vertical side to the cut. 0 < p
  // <= q is the 45 degree wedge between its two tangent points, and only there does the arc
  // decide.
  f32 p = oy + R - e, q = ox + sr;
  if (0 < p && p <= q) return p * p + q * q <= sr * sr;
  // The same arc mirrored, where the horizontal side meets the cut.
  f32 p2 = ox + R - e, q2 = oy + sr;
  if (0 < p2 && p2 <= q2) return p2 * p2 + q2 * q2 <= sr * sr;
  // Outside both wedges the straight edges decide. As sr is added to all three terms, the return
  // amounts to ox <= 0, oy <= 0 and ox + oy + R <= 0.
  f32 d = (oy + ox + R + 1.4142135f * sr) * 0.70710677f;
  return sr >= lay__maxf(d, lay__maxf(q2, q));
}

// The point arrives in root space and is taken separately into the space of the element, of each
// clip path node and of the clip element, because each has its own inverse.
static bool lay__element_hit(UILayoutContext* c, UILayoutElement* e, UIElementHashItem* R, UIVec2 point) {
  if (R->not_invertible) return false;
  UIVec2 local = R->has_transform ? ui_transform_point(&R->inverse_world_hit, point) : point;
  // Most elements are missed by their own box: that test comes before the clip chain's (all the
  // tests must pass, and none has an effect).
  if (!lay__in_box(local, R->box)) return false;
  i32 index = lay__element_index(c, e);
  u32 clip_id = (u32)c->element_clip_ids.items[index];
  // The index is 1-based with 0 for no clip path, and counts only if it was set in the last pass;
  // an older one could point at an unrelated node.
  if (R->clip_path_generation == c->generation + 1 && R->clip_path_index > 0) {
    i32 node = R->clip_path_index;
    for (i32 steps = 0; node > 0 && steps <= c->clip_path_nodes.length; ++steps) {
      if (node > c->clip_path_nodes.length) break;
      const UIClipPathNode* n = &c->clip_path_nodes.items[node - 1];
      // Mask nodes do not limit hits, but their parents are still tested.
      if (!n->mask) {
        UIVec2 p = n->has_inverse ? ui_transform_point(&n->inverse_world_hit, point) : point;
        if (!lay__point_in_polygon(p, n->points, n->point_count)) return false;
      }
      if (n->parent >= node) break;  // parents come first; anything else is not a chain
      node = n->parent;
    }
  }
  if (!lay_point_in_rounded_box(local, R->box, e)) return false;
  if (clip_id != 0) {
    UIElementHashItem* cr = lay__get_hash_item(c, clip_id);
    UIVec2 clip_local = cr->has_transform ? ui_transform_point(&cr->inverse_world_hit, point) : point;
    if (!lay__in_box(clip_local, lay__clip_rect(c, clip_id))) return false;
  }
  return true;
}

// Ids that arrive once the list is full are dropped.
static void lay__append_over(UILayoutContext* c, UIElementId id) {
  if (c->pointer_over_ids.length < c->pointer_over_ids.capacity) c->pointer_over_ids.items[c->pointer_over_ids.length++] = id;
}

// Visits roots from last to first and each tree depth first, parents before children. With collect
// it runs hover functions, lists the hits and returns false; without it, it returns true at the
// first hit whose pointer_mode is not 1 and has no side effects beyond the scratch stack, which is
// children_buffer.
bool lay__pointer_scan(UILayoutContext* c, UIVec2 point, bool collect) {
  LayArray<i32>* stack = &c->children_buffer;
  for (i32 r = c->tree_roots.length - 1; r >= 0; --r) {
    UITreeRoot* root = &c->tree_roots.items[r];
    bool found = false;
    stack->length = 0;
    stack->items[stack->length++] = root->element_index;
    while (stack->length > 0) {
      UILayoutElement* e = &c->elements.items[stack->items[--stack->length]];
      UIElementHashItem* R = lay__element_record(e);
      if (lay__record_last_pass(c, R) && R->element == e && lay__element_hit(c, e, R, point)) {
        found = true;
        if (collect) {
          if (R->hover_function) {
            // The callback is given the stored pointer position and state, not the point argument.
            // The record is fetched again afterwards, because the callback may have changed the
            // records.
            R->hover_function(R->element_id, c->pointer_position, c->pointer_state, R->hover_user_data);
            R = lay__get_hash_item(c, e->id);
          }
          if (e->pointer_mode != 1) {
            lay__append_over(c, R->element_id);
            if (R->alias_id != 0) {
              UIElementId alias = {};
              alias.id = R->alias_id;
              lay__append_over(c, alias);
            }
          }
        } else if (e->pointer_mode != 1) {
          stack->length = 0;
          return true;
        }
      }
      // Children are pushed even when their parent was missed, so a child that reaches outside its
      // parent's box can still be hit.
      if (!lay__is_text(e)) {
        // Push in reverse so that children come out in declaration order.
        for (i32 j = e->child_count - 1; j >= 0 && stack->length < stack->capacity; --j)
          stack->items[stack->length++] = e->children[j];
      }
    }
    UILayoutElement* re = &c->elements.items[root->element_index];
    UIFloatingConfig* f = (UIFloatingConfig*)lay__find_config(re, LAY_CONFIG_FLOATING);
    // A capturing floating root hides the roots before it, but only if something in it was hit. A
    // hit with pointer_mode 1 is enough for that, though it is never listed.
    if (found && f && f->pointer_capture_mode == LAY_POINTER_CAPTURE) break;
  }
  stack->length = 0;
  return false;
}

void lay_set_pointer_state(UIVec2 position, bool pointer_down) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded) return;
  // Written as a negated comparison so that NaN is caught as well as huge values; either puts the
  // pointer far outside any normal box.
  if (!(fabsf(position.x) < 1e30f)) position.x = -1e30f;
  if (!(fabsf(position.y) < 1e30f)) position.y = -1e30f;
  // Stored before the scan because hover functions receive it. The press state changes after the
  // scan, so they see the state left by the previous call.
  c->pointer_position = position;
  c->pointer_over_ids.length = 0;
  if (c->elements.items && c->elements.length > 0) lay__pointer_scan(c, position, true);
  // The THIS_FRAME states last for one call: two calls with the button down give
  // PRESSED_THIS_FRAME, then PRESSED. Calling more than once per frame would therefore hide the
  // press from later readers.
  i32& s = c->pointer_state;
  if (pointer_down) {
    if (s == LAY_POINTER_PRESSED_THIS_FRAME) s = LAY_POINTER_PRESSED;
    else if (s != LAY_POINTER_PRESSED) s = LAY_POINTER_PRESSED_THIS_FRAME;
  } else {
    if (s == LAY_POINTER_RELEASED_THIS_FRAME) s = LAY_POINTER_RELEASED;
    else if (s != LAY_POINTER_RELEASED) s = LAY_POINTER_RELEASED_THIS_FRAME;
  }
}

i32 lay_get_pointer_state(void) { return lay__current ? lay__current->pointer_state : LAY_POINTER_RELEASED; }

const UIElementId* lay_get_pointer_over_ids(i32* count) {
  UILayoutContext* c = lay__current;
  *count = c ? c->pointer_over_ids.length : 0;
  // Points into the context's own list, which the next lay_set_pointer_state call overwrites.
  return c ? c->pointer_over_ids.items : nullptr;
}

bool lay_pointer_over(UIElementId id) {
  UILayoutContext* c = lay__current;
  if (!c) return false;
  for (i32 i = 0; i < c->pointer_over_ids.length; ++i)
    if (c->pointer_over_ids.items[i].id == id.id) return true;
  return false;
}

// Gives the open element an id if it has none yet, since hover lists and records are looked up by
// id.
static UILayoutElement* lay__open_with_id(UILayoutContext* c) {
  if (c->open_stack.length <= 0) return nullptr;
  UILayoutElement* e = lay__open_element_ptr(c);
  if (e->id == 0) lay__anonymous_id(c);
  return e;
}

// Must be called while the element is open. The answer comes from the latest pointer scan, so it
// reflects the boxes of an earlier pass.
bool lay_hovered(void) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded) return false;
  UILayoutElement* e = lay__open_with_id(c);
  if (!e) return false;
  for (i32 i = 0; i < c->pointer_over_ids.length; ++i)
    if (c->pointer_over_ids.items[i].id == e->id) return true;
  return false;
}

void lay_on_hover(void (*function)(UIElementId, UIVec2, i32, intptr_t), intptr_t user_data) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded) return;
  UILayoutElement* e = lay__open_with_id(c);
  if (!e) return;
  UIElementHashItem* r = lay__get_hash_item(c, e->id);
  // The default item stands for a failed lookup, so a hover function must not be stored on it.
  if (lay__hash_item_is_default(r)) return;
  r->hover_function = function;
  r->hover_user_data = user_data;
}

// Leaves pointer_over_ids alone and calls no hover functions, so any point can be probed between
// pointer updates.
bool lay_hit_test(UIVec2 point) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded || !c->elements.items || c->elements.length == 0) return false;
  return lay__pointer_scan(c, point, false);
}

UIElementData lay_get_element_data(UIElementId id) {
  UILayoutContext* c = lay__current;
  if (!c) return UIElementData{};
  UIElementHashItem* r = lay__get_hash_item(c, id.id);
  if (lay__hash_item_is_default(r)) return UIElementData{};
  return UIElementData{r->box, true};
}

UIScrollContainerQuery lay_get_scroll_container_data(UIElementId id) {
  UILayoutContext* c = lay__current;
  UIScrollContainerQuery q = {};
  if (!c) return q;
  for (i32 i = 0; i < c->scroll_containers.length; ++i) {
    UIScrollContainerData* s = &c->scroll_containers.items[i];
    if (s->element_id != id.id) continue;
    // Points into the container array, so writing through it scrolls the container. Do not keep it
    // past lay_update_scroll_containers, which may move another container into this slot.
    q.scroll_position = &s->scroll_position;
    q.container_width = s->box.width;
    q.container_height = s->box.height;
    q.content_width = s->content_width;
    q.content_height = s->content_height;
    UIClipConfig* clip = s->element ? (UIClipConfig*)lay__find_config(s->element, LAY_CONFIG_CLIP) : nullptr;
    if (clip) q.clip = *clip;
    q.found = true;
    return q;
  }
  return q;
}

UIVec2 lay_get_scroll_offset(void) {
  UILayoutContext* c = lay__current;
  if (!c || c->elements_exceeded) return UIVec2{};
  UILayoutElement* e = lay__open_with_id(c);
  if (!e) return UIVec2{};
  for (i32 i = 0; i < c->scroll_containers.length; ++i)
    if (c->scroll_containers.items[i].element == e) return c->scroll_containers.items[i].scroll_position;
  return UIVec2{};
}

// Valid positions run from limit, which is zero or negative, up to 0. Overshoot shrinks by 18% per
// call and snaps when under 0.5: at a limit of -100, -110 becomes -108.2.
static void lay__scroll_spring(f32* position, f32* momentum, f32 limit) {
  if (*position > 0) {
    *position *= 0.82f;
    if (*position < 0.5f) *position = 0;
    *momentum *= 0.75f;
  } else if (*position < limit) {
    *position = limit + (*position - limit) * 0.82f;
    if (*position > limit - 0.5f) *position = limit;
    *momentum *= 0.75f;
  }
}

// Call once per frame after lay_set_pointer_state. Momentum is applied per call and not scaled by
// dt, which only times drags.
void lay_update_scroll_containers(bool drag_enabled, UIVec2 wheel_delta, f32 dt) {
  UILayoutContext* c = lay__current;
  if (!c) return;
  if (!(fabsf(wheel_delta.x) < 1e6f)) wheel_delta.x = 0;
  if (!(fabsf(wheel_delta.y) < 1e6f)) wheel_delta.y = 0;
  if (!(dt >= 0 && dt < 1e6f)) dt = 0;
  bool active = drag_enabled && (c->pointer_state == LAY_POINTER_PRESSED_THIS_FRAME || c->pointer_state == LAY_POINTER_PRESSED);
  UIScrollContainerData* target = nullptr;
  i32 target_rank = -1;
  for (i32 i = 0; i < c->scroll_containers.length; ++i) {
    UIScrollContainerData* s = &c->scroll_containers.items[i];
    // A container not opened since the previous call is replaced by the last one in the array.
    // Slots before i are untouched, so target stays valid.
    if (!s->open_this_pass) {
      *s = c->scroll_containers.items[--c->scroll_containers.length];
      continue;  // the moved state is looked at next frame
    }
    s->open_this_pass = false;
    if (!active && s->pointer_drag_active) {
      // Release turns the drag into momentum: 100 units in 0.2 s gives 100 * 0.04 / 0.2 = 20 per
      // call. Very short drags are skipped, as are moves of 10 or less on an axis.
      if (s->momentum_time > 0.016f) {
        f32 tx = s->scroll_position.x - s->scroll_origin.x, ty = s->scroll_position.y - s->scroll_origin.y;
        if (fabsf(tx) > 10) s->momentum.x = tx * (0.04f / s->momentum_time);
        if (fabsf(ty) > 10) s->momentum.y = ty * (0.04f / s->momentum_time);
      }
      s->pointer_drag_active = false;
      s->pointer_origin = UIVec2{};
      s->scroll_origin = UIVec2{};
      s->momentum_time = 0;
    }
    UILayoutElement* e = s->element;
    f32 vis_w = e ? e->width : 0, vis_h = e ? e->height : 0;
    f32* pos[2] = {&s->scroll_position.x, &s->scroll_position.y};
    f32* mom[2] = {&s->momentum.x, &s->momentum.y};
    // A 300 high view of 1000 high content may scroll down to -700; content that fits gives 0.
    f32 limit[2] = {lay__minf(0.0f, vis_w - s->content_width), lay__minf(0.0f, vis_h - s->content_height)};
    for (i32 a = 0; a < 2; ++a) {
      *pos[a] += *mom[a];
      *mom[a] *= 0.95f;
      if (*mom[a] > -0.1f && *mom[a] < 0.1f) *mom[a] = 0;
      lay__scroll_spring(pos[a], mom[a], limit[a]);
    }
    UIClipConfig* clip = e ? (UIClipConfig*)lay__find_config(e, LAY_CONFIG_CLIP) : nullptr;
    bool can_x = clip && clip->horizontal && !clip->no_scroll_horizontal && s->content_width > vis_w;
    bool can_y = clip && clip->vertical && !clip->no_scroll_vertical && s->content_height > vis_h;
    if (can_x || can_y) {
      for (i32 k = 0; k < c->pointer_over_ids.length; ++k) {
        // Parents are listed before their children, so within a tree the highest index is the
        // innermost scrollable container under the pointer.
        if (c->pointer_over_ids.items[k].id == s->element_id && k > target_rank) {
          target = s;
          target_rank = k;
        }
      }
    }
  }
  if (!target) return;
  UIScrollContainerData* s = target;
  // No null checks are needed here: a container becomes target only if it has an element and a
  // clip config.
  UIClipConfig* clip = (UIClipConfig*)lay__find_config(s->element, LAY_CONFIG_CLIP);
  f32 vis_w = s->element->width, vis_h = s->element->height;
  bool can_x = clip->horizontal && !clip->no_scroll_horizontal && s->content_width > vis_w;
  bool can_y = clip->vertical && !clip->no_scroll_vertical && s->content_height > vis_h;
  if (can_y) s->momentum.y += wheel_delta.y * 2.2f;
  if (can_x) s->momentum.x += wheel_delta.x * 2.2f;
  if (active) {
    // Comes after the wheel is added, so a held drag discards wheel movement too.
    if (s->pointer_drag_active || c->pointer_state == LAY_POINTER_PRESSED_THIS_FRAME) s->momentum = UIVec2{};
    if (s->pointer_drag_active) {
      f32 moved_x = 0, moved_y = 0;
      if (can_x) {
        f32 before = s->scroll_position.x;
        // Position is worked out from the drag's start, not step by step: origin -50 with the
        // pointer moved from 200 to 170 gives -80.
        f32 v = s->scroll_origin.x + c->pointer_position.x - s->pointer_origin.x;
        s->scroll_position.x = lay__minf(lay__maxf(v, s->box.width - s->content_width), 0.0f);
        moved_x = s->scroll_position.x - before;
      }
      if (can_y) {
        f32 before = s->scroll_position.y;
        f32 v = s->scroll_origin.y + c->pointer_position.y - s->pointer_origin.y;
        s->scroll_position.y = lay__minf(lay__maxf(v, s->box.height - s->content_height), 0.0f);
        moved_y = s->scroll_position.y - before;
      }
      // A pointer held still after 0.15 s restarts the measurement, so that release momentum
      // reflects only the movement after the pause.
      if (moved_x > -0.1f && moved_x < 0.1f && moved_y > -0.1f && moved_y < 0.1f && s->momentum_time > 0.15f) {
        s->momentum_time = 0;
        s->pointer_origin = c->pointer_position;
        s->scroll_origin = s->scroll_position;
      } else {
        s->momentum_time += dt;
      }
    } else {
      // The first call of a drag only records where it began; the content moves from the next call
      // on.
      s->pointer_origin = c->pointer_position;
      s->scroll_origin = s->scroll_position;
      s->pointer_drag_active = true;
    }
  }
  f32 lx = lay__minf(0.0f, vis_w - s->content_width), ly = lay__minf(0.0f, vis_h - s->content_height);
  if (can_x) lay__scroll_spring(&s->scroll_position.x, &s->momentum.x, lx);
  if (can_y) lay__scroll_spring(&s->scroll_position.y, &s->momentum.y, ly);
}
