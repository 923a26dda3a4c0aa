// Placement: positions of every element in z order, world transforms, clip-path nodes, the per-id
// records that pointer queries read, and the render commands in drawing order.
#include "engine/ui/lay_internal.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

static const char* const LAY_TOO_MANY_ELEMENTS_TEXT = "layout: too many elements for the element capacity";
static const char* const LAY_COMMANDS_FULL_TEXT =
    "layout: the render command list is full, usually from much wrapped text near the element capacity; raise "
    "it with Lay_SetMaxElementCount()";
static const char* const LAY_CLIP_NODES_FULL_TEXT = "layout: out of clip-path nodes; the element is drawn unclipped.";

static UIRenderCommand g_default_command;

// A full command list: reported once a pass.
__attribute__((noinline, cold)) static UIRenderCommand* lay__render_commands_full(UILayoutContext* c) {
  if (!c->render_commands_exceeded) {
    c->render_commands_exceeded = true;
    lay__report_kind(c, UI_LAYOUT_ERROR_CAPACITY, LAY_COMMANDS_FULL_TEXT);
  }
  return nullptr;
}

// The next command slot, cleared; null when the list is full.
static inline UIRenderCommand* lay__new_render_command(UILayoutContext* c) {
  if (c->render_commands.length >= c->render_commands.capacity - 1) return lay__render_commands_full(c);
  UIRenderCommand* cmd = &c->render_commands.items[c->render_commands.length++];
  *cmd = UIRenderCommand{};
  return cmd;
}

static void lay__add_render_command(UILayoutContext* c, const UIRenderCommand* cmd) {
  UIRenderCommand* slot = lay__new_render_command(c);
  if (slot) *slot = *cmd;
}

UIRenderCommand* lay_render_command_at(UIRenderCommandArray* array, i32 index) {
  if (!array || index < 0 || index >= array->length) {
    lay__report_internal(lay__current);
    g_default_command = UIRenderCommand{};
    return &g_default_command;
  }
  return &array->items[index];
}

UIClipPathNodeArray lay_get_clip_path_nodes(void) {
  UILayoutContext* c = lay__current;
  if (!c) return UIClipPathNodeArray{};
  return UIClipPathNodeArray{c->clip_path_nodes.length, c->clip_path_nodes.items};
}

static i32 lay__push_clip_path_node(UILayoutContext* c, const UIClipPathNode* node, i32 current_index) {
  if (c->clip_path_nodes.length >= c->clip_path_nodes.capacity) {
    lay__report_kind(c, UI_LAYOUT_ERROR_CAPACITY, LAY_CLIP_NODES_FULL_TEXT);
    return current_index;
  }
  c->clip_path_nodes.items[c->clip_path_nodes.length++] = *node;
  return c->clip_path_nodes.length;
}

static bool lay__record_this_pass(UILayoutContext* c, const UIElementHashItem* r) {
  return !lay__hash_item_is_default(r) && r->generation == c->generation + 1;
}

UIBox lay__clip_rect(UILayoutContext* c, u32 id) {
  UIElementHashItem* r = lay__get_hash_item(c, id);
  if (lay__hash_item_is_default(r)) return UIBox{};
  UIBox box = r->box;
  for (i32 steps = 0; steps < c->elements.length; ++steps) {
    if (!r->element || !lay__record_this_pass(c, r)) break;
    i32 index = lay__element_index(c, r->element);
    if (index < 0 || index >= c->elements.length) break;
    u32 next = (u32)c->element_clip_ids.items[index];
    if (next == 0) break;
    r = lay__get_hash_item(c, next);
    if (!lay__record_this_pass(c, r)) break;
    f32 x = lay__maxf(box.x, r->box.x), y = lay__maxf(box.y, r->box.y);
    f32 right = lay__minf(box.x + box.width, r->box.x + r->box.width);
    f32 bottom = lay__minf(box.y + box.height, r->box.y + r->box.height);
    box = UIBox{x, y, lay__maxf(0.0f, right - x), lay__maxf(0.0f, bottom - y)};
  }
  return box;
}

static f32 lay__attach_share(i32 point, bool x) {
  if (x) return point <= 2 ? 0.0f : (point <= 5 ? 0.5f : 1.0f);
  i32 row = point % 3;
  return row == 0 ? 0.0f : (row == 1 ? 0.5f : 1.0f);
}

static f32 lay__overflow(f32 p, f32 size, f32 expand, f32 scale, f32 translate, f32 limit) {
  f32 lo = (p - expand) * scale + translate;
  f32 hi = (p + size + expand) * scale + translate;
  return lay__maxf(0.0f, hi - limit) + lay__maxf(0.0f, -lo);
}

static f32 lay__keep_on_screen(f32 p, f32 size, f32 expand, f32 anchor, f32 scale, f32 translate, f32 limit) {
  // A parent scale of 0 or less changes nothing; a vanishing one would throw the box far away.
  if (!(scale >= 1e-6f)) return p;
  f32 original = p;
  f32 over = lay__overflow(p, size, expand, scale, translate, limit);
  if (over > 0) {
    f32 mirrored = 2.0f * anchor - p - size;
    if (lay__overflow(mirrored, size, expand, scale, translate, limit) < over) p = mirrored;
  }
  f32 hi = (p + size + expand) * scale + translate;
  if (hi > limit) p -= (hi - limit) / scale;
  f32 lo = (p - expand) * scale + translate;
  if (lo < 0) p -= lo / scale;
  return fabsf(p) < 1e12f ? p : original;
}

// Not (x > layout width or y > layout height or x + width < 0 or y + height < 0), the four tests as
// two vector comparisons (a NaN compares false in both forms).
static bool lay__visible(UILayoutContext* c, UIBox b) {
  __m128 v = _mm_setr_ps(b.x, b.y, b.width, b.height);
  __m128 near = _mm_movelh_ps(v, v);
  __m128 far = _mm_add_ps(near, _mm_movehl_ps(v, v));
  __m128 out = _mm_or_ps(_mm_cmpgt_ps(near, _mm_setr_ps(c->layout_width, c->layout_height, 0, 0)), _mm_cmplt_ps(far, _mm_setzero_ps()));
  return (_mm_movemask_ps(out) & 3) == 0;
}

static void lay__command_common(UILayoutContext* c, UIRenderCommand* cmd, const UITreeWorkEntry* entry, u32 id,
                                void* user_data) {
  c->user_data_commands += user_data != nullptr;
  cmd->id = id;
  cmd->opacity = entry->opacity;
  cmd->second_factor = entry->second_factor;
  cmd->transform = entry->world_render;
  cmd->clip_path_index = entry->clip_path_index;
  cmd->user_data = user_data;
}

// A rectangle or a border command written whole from registers: twelve 16-byte stores, the bytes
// the type does not use (the rest of the union, the padding) zero as in a cleared command. A clear
// of the 192 bytes followed by the fields cost more than the stores of the fields themselves.
static_assert(sizeof(UIRenderCommand) == 192 && offsetof(UIRenderCommand, data.border.color) == 16 &&
                  offsetof(UIRenderCommand, data.border.radii) == 32 && offsetof(UIRenderCommand, data.border.left) == 48 &&
                  offsetof(UIRenderCommand, data.border.between_children) == 64 && offsetof(UIRenderCommand, baseline) == 112 &&
                  offsetof(UIRenderCommand, user_data) == 120 && offsetof(UIRenderCommand, id) == 128 &&
                  offsetof(UIRenderCommand, z_index) == 132 && offsetof(UIRenderCommand, opacity) == 136 &&
                  offsetof(UIRenderCommand, second_factor) == 140 && offsetof(UIRenderCommand, transform) == 144 &&
                  offsetof(UIRenderCommand, clip_path_index) == 180 && offsetof(UIRenderCommand, command_type) == 184,
              "render command layout");
static inline void lay__store_box_command(UILayoutContext* c, UIRenderCommand* cmd, UIBox box, const UIColor& color,
                                          const UICornerRadii& radii, __m128 widths, f32 between, const UITreeWorkEntry* entry,
                                          u32 id, void* user_data, i16 z_index, i32 type) {
  c->user_data_commands += user_data != nullptr;
  char* p = (char*)cmd;
  const __m128 zero = _mm_setzero_ps();
  const f32* t = &entry->world_render.a;
  _mm_storeu_ps((f32*)(p + 0), _mm_setr_ps(box.x, box.y, box.width, box.height));
  _mm_storeu_ps((f32*)(p + 16), _mm_loadu_ps(&color.r));
  _mm_storeu_ps((f32*)(p + 32), _mm_loadu_ps(&radii.top_left));
  _mm_storeu_ps((f32*)(p + 48), widths);
  _mm_storeu_ps((f32*)(p + 64), _mm_set_ss(between));
  _mm_storeu_ps((f32*)(p + 80), zero);
  _mm_storeu_ps((f32*)(p + 96), zero);
  _mm_storeu_si128((__m128i*)(p + 112), _mm_set_epi64x((i64)(uintptr_t)user_data, 0));  // baseline 0, padding
  _mm_storeu_si128((__m128i*)(p + 128), _mm_setr_epi32((i32)id, (i32)(u16)z_index, __builtin_bit_cast(i32, entry->opacity),
                                                       __builtin_bit_cast(i32, entry->second_factor)));
  _mm_storeu_ps((f32*)(p + 144), _mm_loadu_ps(t));
  _mm_storeu_ps((f32*)(p + 160), _mm_loadu_ps(t + 4));
  _mm_storeu_si128((__m128i*)(p + 176), _mm_setr_epi32(__builtin_bit_cast(i32, entry->world_render.pw), entry->clip_path_index, type, 0));
}

static void lay__set_rect_points(UIClipPathNode* n, UIBox b) {
  n->points[0] = UIVec2{b.x, b.y};
  n->points[1] = UIVec2{b.x + b.width, b.y};
  n->points[2] = UIVec2{b.x + b.width, b.y + b.height};
  n->points[3] = UIVec2{b.x, b.y + b.height};
  n->point_count = 4;
}

static void lay__node_transforms(UIClipPathNode* n, const UITreeWorkEntry* entry) {
  n->world_render = entry->world_render;
  n->inverse_world_hit = ui_transform_identity();
  n->has_inverse = false;
  if (!entry->identity && !ui_transform_is_identity(&entry->world_hit)) {
    UITransform inv = ui_transform_identity();
    if (ui_transform_invert(&entry->world_hit, &inv)) {
      n->inverse_world_hit = inv;
      n->has_inverse = true;
    }
  }
}

struct LayWalkState {
  i16 z_index;
};

// The element's box: its place less its margins, grown by a floating element's expansion.
static_assert(offsetof(UILayoutConfig, margin_bottom) == offsetof(UILayoutConfig, margin_left) + 6, "margin group");
static UIBox lay__visit_box(UILayoutElement* e, const UILayoutConfig* lc, const UITreeWorkEntry* entry) {
  // Most elements have no margins: the four are tested as one word. Without them the sizes are
  // the element's (less zero) and the place is the entry's plus zero (which makes a -0 a 0).
  u64 margins;
  memcpy(&margins, &lc->margin_left, sizeof margins);
  UIBox box = {entry->x + 0.0f, entry->y + 0.0f, e->width, e->height};
  if (margins)
    box = UIBox{entry->x + lc->margin_left, entry->y + lc->margin_top, e->width - (f32)(lc->margin_left + lc->margin_right),
                e->height - (f32)(lc->margin_top + lc->margin_bottom)};
  UIFloatingConfig* floating = (UIFloatingConfig*)lay__find_config(e, LAY_CONFIG_FLOATING);
  if (floating) {
    box.x -= floating->expand.x;
    box.y -= floating->expand.y;
    box.width += 2 * floating->expand.x;
    box.height += 2 * floating->expand.y;
  }
  return box;
}

// The element's own clip path and mask as nodes under the entry's clip path.
static void lay__visit_clip_paths(UILayoutContext* c, UILayoutElement* e, UIBox box, UITreeWorkEntry& entry) {
  if (e->clip_path) {
    const UIClipPathDesc* d = e->clip_path;
    UIClipPathNode n = {};
    if (d->point_count >= 3) {
      i32 count = d->point_count < LAY_CLIP_PATH_MAX_POINTS ? d->point_count : LAY_CLIP_PATH_MAX_POINTS;
      for (i32 i = 0; i < count; ++i) {
        f32 px = d->points[i].x, py = d->points[i].y, ox = d->offsets[i].x, oy = d->offsets[i].y;
        if (px != px) px = 0;
        if (py != py) py = 0;
        if (!(fabsf(ox) < 1e9f)) ox = 0;
        if (!(fabsf(oy) < 1e9f)) oy = 0;
        n.points[i] = UIVec2{box.x + box.width * lay__minf(lay__maxf(px, -1e3f), 1e3f) + ox,
                             box.y + box.height * lay__minf(lay__maxf(py, -1e3f), 1e3f) + oy};
      }
      n.point_count = count;
    } else {
      lay__set_rect_points(&n, box);
      n.rounded = 1;
      for (i32 i = 0; i < 4; ++i) n.radii[i] = d->radii[i] > 0 && d->radii[i] < 1e9f ? d->radii[i] : 0.0f;
    }
    n.parent = entry.clip_path_index;
    lay__node_transforms(&n, &entry);
    entry.clip_path_index = lay__push_clip_path_node(c, &n, entry.clip_path_index);
  }
  if (e->mask) {
    UIClipPathNode n = {};
    lay__set_rect_points(&n, box);
    n.parent = entry.clip_path_index;
    n.mask = e->mask;
    lay__node_transforms(&n, &entry);
    entry.clip_path_index = lay__push_clip_path_node(c, &n, entry.clip_path_index);
  }
}

// The per-id record for the next frame's pointer queries.
static void lay__visit_record(UILayoutContext* c, UILayoutElement* e, UIBox box, const UITreeWorkEntry& entry) {
  UIElementHashItem* record = lay__element_record(e);
  if (!lay__hash_item_is_default(record)) {
    record->box = box;
    record->clip_path_index = entry.clip_path_index;
    record->clip_path_generation = c->generation + 1;
    // The transforms are written only where they are, or were, other than the identity.
    bool render_moved = !entry.identity && !ui_transform_is_identity(&entry.world_render);
    if (render_moved || record->render_moved) record->world_render = entry.world_render;
    record->render_moved = render_moved;
    if (record->has_transform && !record->not_invertible) record->inverse_world_hit = ui_transform_identity();
    record->has_transform = false;
    record->not_invertible = false;
    if (!entry.identity && !ui_transform_is_identity(&entry.world_hit)) {
      record->has_transform = true;
      UITransform inv = ui_transform_identity();
      if (ui_transform_invert(&entry.world_hit, &inv)) record->inverse_world_hit = inv;
      else record->not_invertible = true;
    }
    if (record->alias_id != 0) {
      UIElementHashItem* alias = lay__get_hash_item(c, record->alias_id);
      if (!lay__hash_item_is_default(alias)) alias->box = box;
    }
  }
}

// The commands of the attached configurations, clip first, border last, the rest in declaration
// order: one pass of adjacent swaps (a clip with the entry before it, a border with the entry after
// it), taken as it goes. True when an image or a custom draw suppresses the background. Out of
// line: an element with none of these kinds does not build the visit's closure.
__attribute__((noinline)) static bool lay__visit_attached(UILayoutContext* c, UILayoutElement* e, UIBox box,
                                                          UITreeWorkEntry& entry, UISharedConfig* shared, i32 n_order) {
  void* user_data = shared ? shared->user_data : nullptr;
  UICornerRadii radii = shared ? shared->corner_radius : UICornerRadii{};
  UIColor background = shared ? shared->background_color : UIColor{};
  bool suppress_background = false;
  bool visible = lay__visible(c, box);
  auto visit = [&](const UIAttachedConfig& a) {
    switch (a.kind) {
      case LAY_CONFIG_CLIP: {
        UIRenderCommand* cmd = lay__new_render_command(c);
        if (!cmd) break;
        UIClipConfig* cc = (UIClipConfig*)a.config;
        cmd->box = box;
        cmd->command_type = UI_RENDER_COMMAND_SCISSOR_START;
        cmd->data.scissor.horizontal = cc->horizontal;
        cmd->data.scissor.vertical = cc->vertical;
        lay__command_common(c, cmd, &entry, e->id, user_data);
        break;
      }
      case LAY_CONFIG_IMAGE:
      case LAY_CONFIG_CUSTOM: {
        suppress_background = true;
        if (!visible) break;
        UIRenderCommand* cmd = lay__new_render_command(c);
        if (!cmd) break;
        cmd->box = box;
        cmd->command_type = a.kind == LAY_CONFIG_IMAGE ? UI_RENDER_COMMAND_IMAGE : UI_RENDER_COMMAND_CUSTOM;
        cmd->data.image.background_color = background;
        cmd->data.image.radii = radii;
        cmd->data.image.data = *(void**)a.config;
        lay__command_common(c, cmd, &entry, e->id, user_data);
        break;
      }
      case LAY_CONFIG_TEXT:
        if (visible) lay__emit_text_commands(c, e, box, &entry);
        break;
      default:
        break;
    }
  };
  // `carried` is the entry the pass holds at position i; a swap places the next one there.
  UIAttachedConfig carried = e->attached[0];
  for (i32 i = 0; i + 1 < n_order; ++i) {
    UIAttachedConfig next = e->attached[i + 1];
    if (next.kind == LAY_CONFIG_CLIP || carried.kind == LAY_CONFIG_BORDER) {
      visit(next);
    } else {
      visit(carried);
      carried = next;
    }
  }
  visit(carried);
  return suppress_background;
}

// The commands drawn before the children: the attached configurations' and the background.
static void lay__visit_commands(UILayoutContext* c, UILayoutElement* e, UIBox box, UITreeWorkEntry& entry,
                                const LayWalkState* ws, UISharedConfig* shared) {
  // Only a clip, an image, a custom draw or text adds a command for an attached configuration;
  // without them the list is not read.
  const u32 drawn_kinds = (1u << LAY_CONFIG_CLIP) | (1u << LAY_CONFIG_IMAGE) | (1u << LAY_CONFIG_TEXT) | (1u << LAY_CONFIG_CUSTOM);
  i32 n_order = (e->config_kinds & drawn_kinds) == 0 ? 0 : (e->attached_count < 8 ? e->attached_count : 8);
  bool suppress_background = false;
  if (n_order == 1 && e->attached[0].kind == LAY_CONFIG_TEXT) {
    // A text element's one configuration, as the visit of the attached list does it.
    if (lay__visible(c, box)) lay__emit_text_commands(c, e, box, &entry);
  } else if (n_order > 0) {
    suppress_background = lay__visit_attached(c, e, box, entry, shared, n_order);
  }
  if (shared && shared->background_color.a > 0 && !suppress_background) {
    if (c->render_commands.length >= c->render_commands.capacity - 1) {
      lay__render_commands_full(c);
      return;
    }
    UIRenderCommand* cmd = &c->render_commands.items[c->render_commands.length++];
    lay__store_box_command(c, cmd, box, shared->background_color, shared->corner_radius, _mm_setzero_ps(), 0.0f, &entry, e->id,
                           shared->user_data, ws->z_index, UI_RENDER_COMMAND_RECTANGLE);
  }
}

// The children's places (direction, gaps, alignment, wrapping lines, scrolling) as walk entries,
// pushed in reverse so the walk visits them in declaration order.
static void lay__visit_children(UILayoutContext* c, UILayoutElement* e, const UILayoutConfig* lc,
                                const UITreeWorkEntry& entry, UIClipConfig* clip, UIVec2 scroll,
                                i32 children_clip_index) {
  i32 dir = lc->direction;
  f32 gap = (f32)lc->child_gap;
  f32 content_w = 0, content_h = 0, max_baseline = 0;
  // The content's extent is read by a scroll container and by the alignment along a row or a
  // column other than its start, the largest baseline by a row aligned on baselines: a row from
  // the left, a column from the top, a wrapping row or a stack without a clip needs neither.
  bool baseline_row = dir == LAY_LEFT_TO_RIGHT && lc->alignment_y == LAY_ALIGN_Y_BASELINE;
  bool aligned_along = (dir == LAY_LEFT_TO_RIGHT && lc->alignment_x != LAY_ALIGN_X_LEFT) ||
                       (dir == LAY_TOP_TO_BOTTOM && lc->alignment_y != LAY_ALIGN_Y_TOP);
  i32 measured = clip || aligned_along || baseline_row ? e->child_count : 0;
  for (i32 i = 0; i < measured; ++i) {
    UILayoutElement* k = &c->elements.items[e->children[i]];
    if (baseline_row) max_baseline = lay__maxf(max_baseline, k->baseline);
    if (dir == LAY_LEFT_TO_RIGHT) {
      content_w += k->width + (i > 0 ? gap : 0.0f);
      content_h = lay__maxf(content_h, k->height);
    } else if (dir == LAY_TOP_TO_BOTTOM) {
      content_h += k->height + (i > 0 ? gap : 0.0f);
      content_w = lay__maxf(content_w, k->width);
    } else {
      content_w = lay__maxf(content_w, k->width);
      content_h = lay__maxf(content_h, k->height);
    }
  }
  if (clip) {
    for (i32 i = 0; i < c->scroll_containers.length; ++i) {
      UIScrollContainerData* s = &c->scroll_containers.items[i];
      if (s->element == e) {
        s->content_width = content_w + lc->padding_left + lc->padding_right;
        s->content_height = content_h + lc->padding_top + lc->padding_bottom;
        break;
      }
    }
  }
  f32 inner_w = e->width - lc->padding_left - lc->padding_right;
  f32 inner_h = e->height - lc->padding_top - lc->padding_bottom;
  f32 along = 0;
  if (dir == LAY_LEFT_TO_RIGHT) {
    f32 free = inner_w - content_w;
    along = lc->alignment_x == LAY_ALIGN_X_RIGHT ? free : (lc->alignment_x == LAY_ALIGN_X_CENTER ? free * 0.5f : 0.0f);
  } else if (dir == LAY_TOP_TO_BOTTOM) {
    f32 free = inner_h - content_h;
    i32 a = lc->alignment_y;
    along = (a == LAY_ALIGN_Y_BOTTOM || a == LAY_ALIGN_Y_BASELINE) ? free : (a == LAY_ALIGN_Y_CENTER ? free * 0.5f : 0.0f);
  }
  f32 off_x = lc->padding_left + (dir == LAY_LEFT_TO_RIGHT ? along : 0.0f);
  f32 off_y = lc->padding_top + (dir == LAY_TOP_TO_BOTTOM ? along : 0.0f);
  i32 first = c->tree_work.length;
  i32 count = e->child_count;
  if (first + count > c->tree_work.capacity) {
    lay__report_internal(c);
    count = c->tree_work.capacity - first;
  }
  // What the loop reads is held in locals: its stores (the children's entries, in the array that
  // holds this entry too, and their visited flags, bytes that may alias anything as far as the
  // compiler knows) would otherwise make it read every field again for each child.
  UILayoutElement* const items = c->elements.items;
  const i32* const kids = e->children;
  UITreeWorkEntry* const work = c->tree_work.items;
  bool* const visited = c->visited.items;
  const f32 pad_left = lc->padding_left, pad_top = lc->padding_top;
  const i32 align_x = lc->alignment_x, align_y = lc->alignment_y;
  const UITreeWorkEntry parent = entry;
  for (i32 i = 0; i < count; ++i) {
    UILayoutElement* k = &items[kids[i]];
    f32 cx = 0, cy = 0;
    if (dir == LAY_WRAP_ROW) {
      cx = pad_left + k->line_offset_x;
      cy = pad_top + k->line_offset_y;
    } else if (dir == LAY_LEFT_TO_RIGHT) {
      cx = off_x;
      f32 free = inner_h - k->height;
      cy = pad_top;
      if (align_y == LAY_ALIGN_Y_BOTTOM) cy += free;
      else if (align_y == LAY_ALIGN_Y_CENTER) cy += free * 0.5f;
      else if (align_y == LAY_ALIGN_Y_BASELINE) {
        f32 o = lay__minf(free, max_baseline - k->baseline);
        if (o > 0) cy += o;
      }
      off_x += k->width + gap;
    } else if (dir == LAY_TOP_TO_BOTTOM) {
      cy = off_y;
      f32 free = inner_w - k->width;
      cx = pad_left + (align_x == LAY_ALIGN_X_RIGHT ? free : (align_x == LAY_ALIGN_X_CENTER ? free * 0.5f : 0.0f));
      off_y += k->height + gap;
    } else {
      f32 fx = inner_w - k->width, fy = inner_h - k->height;
      cx = pad_left + (align_x == LAY_ALIGN_X_RIGHT ? fx : (align_x == LAY_ALIGN_X_CENTER ? fx * 0.5f : 0.0f));
      cy = pad_top + (align_y == LAY_ALIGN_Y_BOTTOM ? fy : (align_y == LAY_ALIGN_Y_CENTER ? fy * 0.5f : 0.0f));
    }
    if (k->record) {
      // Its record is written when the child is visited, soon after: fetch its first lines now.
      __builtin_prefetch(k->record, 1);
      __builtin_prefetch((const char*)k->record + 64, 0);
    }
    i32 s = first + count - 1 - i;
    UITreeWorkEntry& child = work[s];
    child.element = k;
    child.x = parent.x + cx + scroll.x;
    child.y = parent.y + cy + scroll.y;
    // The parent's factors: the child's own are taken in at its first visit, where its shared
    // configuration is found anyway.
    child.opacity = parent.opacity;
    child.second_factor = parent.second_factor;
    child.world_render = parent.world_render;
    child.world_hit = parent.world_hit;
    child.clip_path_index = children_clip_index;
    child.identity = parent.identity;
    visited[s] = false;
  }
  c->tree_work.length = first + count;
}

// First visit: box, records, commands before the children, and the children's entries.
static void lay__first_visit(UILayoutContext* c, i32 slot, const LayWalkState* ws) {
  // The entry is worked on in place: the children's entries go above it and never move it.
  UITreeWorkEntry& entry = c->tree_work.items[slot];
  UILayoutElement* e = entry.element;
  // Only read here: an element declared without a layout configuration (every text) has the
  // constant all-zero record.
  const UILayoutConfig* lc = e->layout_config;
  entry.next_child_offset_x = lc->padding_left;
  entry.next_child_offset_y = lc->padding_top;
  UIBox box = lay__visit_box(e, lc, &entry);
  // World transforms: the entry carries the parent's; extend them by the element's own.
  UISharedConfig* shared = (UISharedConfig*)lay__find_config(e, LAY_CONFIG_SHARED);
  if (shared) {
    entry.opacity *= shared->opacity;
    entry.second_factor *= shared->second_factor;
  }
  if (shared && lay__shared_moves(shared)) {  // otherwise the element's own transforms are the identity
    UITransform local_render, local_hit;
    lay_element_transform(e, box, &local_render, &local_hit);
    entry.world_render = ui_transform_multiply(&entry.world_render, &local_render);
    entry.world_hit = ui_transform_multiply(&entry.world_hit, &local_hit);
    entry.identity = false;
  }
  UIClipConfig* clip = (UIClipConfig*)lay__find_config(e, LAY_CONFIG_CLIP);
  UIVec2 scroll = {};
  if (clip) {
    for (i32 i = 0; i < c->scroll_containers.length; ++i) {
      UIScrollContainerData* s = &c->scroll_containers.items[i];
      if (s->element == e) {
        s->box = box;
        break;
      }
    }
    scroll = clip->child_offset;
  }
  if ((uintptr_t)e->clip_path | (uintptr_t)e->mask) lay__visit_clip_paths(c, e, box, entry);  // most have neither
  lay__visit_record(c, e, box, entry);
  lay__visit_commands(c, e, box, entry, ws, shared);
  i32 children_clip_index = entry.clip_path_index;
  const UITransform& wr = entry.world_render;
  if (clip && (wr.b != 0 || wr.c != 0 || wr.px != 0 || wr.py != 0 || wr.pw != 0)) {
    UIClipPathNode n = {};
    lay__set_rect_points(&n, box);
    n.parent = entry.clip_path_index;
    lay__node_transforms(&n, &entry);
    children_clip_index = lay__push_clip_path_node(c, &n, entry.clip_path_index);
  }
  if (e->child_count == 0) return;  // every text among them: a text is never open
  lay__visit_children(c, e, lc, entry, clip, scroll, children_clip_index);
}

// Second visit: border, separators, the end of the clip.
static void lay__second_visit(UILayoutContext* c, const UITreeWorkEntry* entry) {
  UILayoutElement* e = entry->element;
  const u32 after = (1u << LAY_CONFIG_BORDER) | (1u << LAY_CONFIG_CLIP);
  if (!(e->config_kinds & after)) return;  // nothing is drawn after the children
  // The three kinds read here in one pass over the attached list, from its end so that each
  // holds the first of its kind, as a lookup by kind finds.
  UIBorderConfig* border = nullptr;
  UIClipConfig* clip = nullptr;
  UISharedConfig* shared = nullptr;
  for (i32 i = e->attached_count - 1; i >= 0; --i) {
    const UIAttachedConfig& a = e->attached[i];
    if (a.kind == LAY_CONFIG_BORDER) border = (UIBorderConfig*)a.config;
    else if (a.kind == LAY_CONFIG_CLIP) clip = (UIClipConfig*)a.config;
    else if (a.kind == LAY_CONFIG_SHARED) shared = (UISharedConfig*)a.config;
  }
  UILayoutConfig* lc = lay__config(e);
  UIElementHashItem* record = lay__element_record(e);
  UIBox box = record->box;
  UIRenderCommand held;  // written whole when used
  bool hold = false;
  if (border && lay__visible(c, box)) {
    hold = clip && border->outline;
    UIRenderCommand* cmd = &held;
    if (!hold) {
      cmd = c->render_commands.length >= c->render_commands.capacity - 1 ? lay__render_commands_full(c)
                                                                          : &c->render_commands.items[c->render_commands.length++];
    }
    if (cmd) {
      static_assert(offsetof(UIBorderConfig, bottom) == offsetof(UIBorderConfig, left) + 12, "border widths");
      const UICornerRadii none = {};
      lay__store_box_command(c, cmd, box, border->color, shared ? shared->corner_radius : none, _mm_loadu_ps(&border->left),
                             border->between_children, entry, lay__hash_number_id(e->child_count, e->id),
                             shared ? shared->user_data : nullptr, 0, UI_RENDER_COMMAND_BORDER);
    }
  }
  if (border && border->between_children > 0 && border->color.a > 0 && !lay__is_text(e)) {
    UIVec2 scroll = clip ? clip->child_offset : UIVec2{};
    f32 half_gap = (f32)(lc->child_gap / 2);
    f32 along = 0;
    for (i32 i = 0; i < e->child_count; ++i) {
      UILayoutElement* k = &c->elements.items[e->children[i]];
      if (i > 0) {
        UIRenderCommand cmd = {};
        cmd.command_type = UI_RENDER_COMMAND_RECTANGLE;
        cmd.data.rectangle.color = border->color;
        if (lc->direction == LAY_LEFT_TO_RIGHT) {
          cmd.box = UIBox{box.x + scroll.x + lc->padding_left - half_gap + along, box.y + scroll.y,
                          border->between_children, e->height};
        } else {
          cmd.box = UIBox{box.x + scroll.x, box.y + scroll.y + lc->padding_top - half_gap + along, e->width,
                          border->between_children};
        }
        lay__command_common(c, &cmd, entry, lay__hash_number_id((u32)(e->child_count + 1 + i), e->id),
                            shared ? shared->user_data : nullptr);
        lay__add_render_command(c, &cmd);
      }
      along += (lc->direction == LAY_LEFT_TO_RIGHT ? k->width : k->height) + (f32)lc->child_gap;
    }
  }
  if (clip) {
    UIRenderCommand* cmd = lay__new_render_command(c);
    if (cmd) {
      cmd->command_type = UI_RENDER_COMMAND_SCISSOR_END;
      cmd->id = lay__hash_number_id((u32)(e->child_count + 11), e->id);
      cmd->transform = ui_transform_identity();
    }
  }
  if (hold) lay__add_render_command(c, &held);
}

static void lay__place(UILayoutContext* c) {
  c->render_commands.length = 0;
  c->clip_path_nodes.length = 0;
  c->text_commands = c->user_data_commands = c->text_user_data_commands = 0;
  c->copied_text_commands.length = 0;
  for (i32 r = 0; r < c->tree_roots.length; ++r) {
    UITreeRoot* root = &c->tree_roots.items[r];
    UILayoutElement* re = &c->elements.items[root->element_index];
    UIElementHashItem parent_copy = {};
    bool parent_this_pass = false;
    if (root->parent_id != 0) {
      UIElementHashItem* p = lay__get_hash_item(c, root->parent_id);
      if (!lay__hash_item_is_default(p)) {
        parent_copy = *p;
        parent_this_pass = lay__record_this_pass(c, p);
      }
    }
    UIFloatingConfig* f = (UIFloatingConfig*)lay__find_config(re, LAY_CONFIG_FLOATING);
    f32 x = 0, y = 0;
    UIBox pb = parent_copy.box;
    if (f) {
      x = pb.x + pb.width * lay__attach_share(f->parent_attach_point, true) - re->width * lay__attach_share(f->element_attach_point, true) + f->offset.x;
      y = pb.y + pb.height * lay__attach_share(f->parent_attach_point, false) - re->height * lay__attach_share(f->element_attach_point, false) + f->offset.y;
    }
    if (root->clip_element_id != 0) {
      UIRenderCommand cmd = {};
      cmd.box = lay__clip_rect(c, root->clip_element_id);
      cmd.command_type = UI_RENDER_COMMAND_SCISSOR_START;
      cmd.data.scissor.horizontal = true;
      cmd.data.scissor.vertical = true;
      cmd.id = lay__hash_number_id((u32)(re->child_count + 10), re->id);
      cmd.z_index = root->z_index;
      cmd.opacity = root->opacity;
      cmd.second_factor = root->second_factor;
      cmd.transform = ui_transform_identity();
      lay__add_render_command(c, &cmd);
    }
    UITransform inherited_render = ui_transform_identity();
    UITransform inherited_hit = ui_transform_identity();
    const UITransform& pr = parent_copy.world_render;
    if (pr.a != 0 || pr.b != 0 || pr.c != 0 || pr.d != 0) inherited_render = pr;
    if (parent_copy.has_transform && !parent_copy.not_invertible) {
      UITransform hit = ui_transform_identity();
      if (ui_transform_invert(&parent_copy.inverse_world_hit, &hit)) inherited_hit = hit;
    }
    i32 clip_index = parent_this_pass && parent_copy.clip_path_generation == c->generation + 1 ? parent_copy.clip_path_index : 0;
    if (f && f->keep_on_screen == 1) {
      f32 ax = pb.x + pb.width * 0.5f, ay = pb.y + pb.height * 0.5f;
      if (f->attach_to == LAY_ATTACH_TO_ROOT) {
        ax = pb.x + pb.width * lay__attach_share(f->parent_attach_point, true) + f->offset.x;
        ay = pb.y + pb.height * lay__attach_share(f->parent_attach_point, false) + f->offset.y;
      }
      x = lay__keep_on_screen(x, re->width, f->expand.x, ax, inherited_render.a, inherited_render.tx, c->layout_width);
      y = lay__keep_on_screen(y, re->height, f->expand.y, ay, inherited_render.d, inherited_render.ty, c->layout_height);
    }
    UITreeWorkEntry entry = {};
    entry.element = re;
    entry.x = x;
    entry.y = y;
    entry.opacity = root->opacity;  // times the root element's own at its first visit
    entry.second_factor = root->second_factor;
    entry.world_render = inherited_render;
    entry.world_hit = inherited_hit;
    entry.clip_path_index = clip_index;
    entry.identity = ui_transform_is_identity(&inherited_render) && ui_transform_is_identity(&inherited_hit);
    c->tree_work.items[0] = entry;
    c->visited.items[0] = false;
    c->tree_work.length = 1;
    LayWalkState ws = {root->z_index};
    while (c->tree_work.length > 0) {
      i32 top = c->tree_work.length - 1;
      if (!c->visited.items[top]) {
        lay__first_visit(c, top, &ws);
        if (c->tree_work.length - 1 != top) {
          c->visited.items[top] = true;
          continue;
        }
        // No child entries were pushed: the second visit comes next, so it is made at once.
      }
      // The second visit adds commands only, so the entry is read in place before it is popped.
      lay__second_visit(c, &c->tree_work.items[top]);
      c->tree_work.length--;
      c->visited.items[top] = false;  // every flag is clear again once the walk ends
    }
    if (root->clip_element_id != 0) {
      UIRenderCommand cmd = {};
      cmd.command_type = UI_RENDER_COMMAND_SCISSOR_END;
      cmd.id = lay__hash_number_id((u32)(re->child_count + 11), re->id);
      cmd.transform = ui_transform_identity();
      lay__add_render_command(c, &cmd);
    }
  }
}

UIRenderCommandArray lay_end_layout(void) {
  UILayoutContext* c = lay__current;
  if (!c) return UIRenderCommandArray{};
  if (!c->elements_exceeded) {
    lay_close_element();
  }
  if (c->elements_exceeded || !c->elements.items) {
    lay__report_kind(c, UI_LAYOUT_ERROR_CAPACITY, LAY_TOO_MANY_ELEMENTS_TEXT);
    c->render_commands.length = 0;
    c->clip_path_nodes.length = 0;
    c->text_commands = c->user_data_commands = c->text_user_data_commands = 0;
    c->copied_text_commands.length = 0;  // the message is a literal
    if (c->render_commands.capacity > 0) {
      c->text_commands = 1;
      UIRenderCommand* cmd = &c->render_commands.items[c->render_commands.length++];
      *cmd = UIRenderCommand{};
      cmd->box = UIBox{c->layout_width / 2 - 236, c->layout_height / 2, 0, 0};
      cmd->command_type = UI_RENDER_COMMAND_TEXT;
      cmd->data.text.length = (i32)sizeof("layout: too many elements for the element capacity") - 1;
      cmd->data.text.chars = LAY_TOO_MANY_ELEMENTS_TEXT;
      cmd->data.text.base_chars = LAY_TOO_MANY_ELEMENTS_TEXT;
      cmd->data.text.color = UIColor{255, 0, 0, 255};
      cmd->data.text.font_id = 0;
      cmd->data.text.font_size = 16;
      cmd->opacity = 1;
      cmd->second_factor = 1;
      cmd->transform = ui_transform_identity();
    }
    return UIRenderCommandArray{c->render_commands.capacity, c->render_commands.length, c->render_commands.items};
  }
  lay__calculate_final_layout(c);
  lay__place(c);
  return UIRenderCommandArray{c->render_commands.capacity, c->render_commands.length, c->render_commands.items};
}
