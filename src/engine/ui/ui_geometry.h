// Draw geometry shared by the render-command walk and the drawing half of the UI: transform
// decomposition into scales, unit axes and a perspective row; screen and visual bounds of commands;
// the 176-byte clip-path records the UI's shaders test against and their CPU-side tests; and the
// layered path's damage list and draw-key diff. All in target pixels; no state of their own.
#pragma once

#include "engine/ui/ui.h"

#define UI_CLIP_RECORD_WORDS 44
#define UI_CLIP_RECORD_BYTES 176
#define UI_CLIP_KIND_POLYGON 0
#define UI_CLIP_KIND_ROUNDED 1
#define UI_CLIP_KIND_MASK 2
#define UI_UNBOUNDED_MIN -1e30f
#define UI_UNBOUNDED_SIZE 2e30f
#define UI_DAMAGE_MAX 8
#define UI_DIFF_MAX_EDITS 128

struct UITransformParts {
  f32 scale_x, scale_y;
  f32 translate_x, translate_y;
  f32 axis[4];  // unit x axis (axis[0], axis[1]) and unit y axis (axis[2], axis[3])
  bool project_corners;
  bool drawable;
  bool axis_aligned;  // a scale and an offset only: unit axes (1, 0, 0, 1) and no perspective
  f32 perspective[3];  // w = p0 * x + p1 * y + p2 over the scaled, translated position
};

// 44 32-bit floats; integers are stored as float values.
struct UIClipPathRecord {
  f32 w[UI_CLIP_RECORD_WORDS];
};
static_assert(sizeof(UIClipPathRecord) == UI_CLIP_RECORD_BYTES, "clip-path record size");

struct UIRectF { f32 x, y, width, height; };

// A 3 x 3 matrix in rows.
struct UIMat3 { f32 m[3][3]; };
UIMat3 ui_mat3_from_transform(const UITransform* t);
bool ui_mat3_inverse(const UIMat3* m, UIMat3* out);

// Every transform but an axis-aligned one without perspective (the common case, taken inline).
UITransformParts ui__transform_decompose_general(const UITransform* t);
static inline UITransformParts ui_transform_decompose(const UIRenderCommand* cmd) {
  const UITransform* t = &cmd->transform;
  if (!(t->b == 0 && t->c == 0 && t->a > 0 && t->d > 0 && t->px == 0 && t->py == 0 && t->pw == 0))
    return ui__transform_decompose_general(t);
  UITransformParts p = {};
  p.scale_x = t->a, p.scale_y = t->d, p.translate_x = t->tx, p.translate_y = t->ty;
  p.axis[0] = 1, p.axis[3] = 1;
  p.drawable = true;
  p.axis_aligned = true;
  return p;
}
// The rectangle (layout units) through the command's transform, times the UI scale, grown by
// margin; unbounded when a projected corner has w <= 1e-6.
UIRectF ui_command_screen_bounds(f32 ui_scale, const UIRenderCommand* cmd, UIRectF rect, f32 margin);
// Everything the command can paint (shadows, outlines, text shadows).
UIRectF ui_command_visual_bounds(f32 ui_scale, const UIRenderCommand* cmd);
// Corners (x0, y0, x1, y1) of a rectangle through a projective matrix; +-1e30 when unbounded.
void ui_rect_project_bounds(UIRectF rect, const UIMat3* m, f32 out[4]);
// Pixels an element paints beyond its box: shadows and outline.
f32 ui_element_reach(const UIElementExt* ext, f32 scale);

// Clip-path records from the layout's nodes: main records in node order, then the continuation
// records of masks. Returns the records written (at most capacity; 0 and *needed set when short).
u32 ui_clip_records_count(const UIClipPathNode* nodes, i32 count);
u32 ui_clip_records_build(const UIClipPathNode* nodes, i32 count, f32 scale, UIClipPathRecord* out, u32 capacity);
// Mask terms of one record and its continuations (positions and values of every stop).
void ui_clip_path_build_mask(UIClipPathRecord* record, UIClipPathRecord* continuations, const UIClipPathNode* node, f32 scale);
// The mask's position along its line at a pixel, and its value there.
f32 ui_clip_mask_position(const UIClipPathRecord* record, f32 x, f32 y);
f32 ui_clip_mask_value(const UIClipPathRecord* record, f32 position);

f32 ui_clip_rounded_distance(const UIClipPathRecord* record, f32 x, f32 y);
bool ui_clip_contains(const UIClipPathRecord* record, f32 x, f32 y);
bool ui_clip_rect_inside(const UIClipPathRecord* record, f32 x0, f32 y0, f32 x1, f32 y1);
// The widest band through the centre line wholly inside the clip (x0, y0, x1, y1), along x
// (vertical = false) or along y; (1, 1, 0, 0) when there is none.
void ui_clip_inner_box(const UIClipPathRecord* record, bool vertical, f32 out[4]);

// ---- Layered path helpers --------------------------------------------------------------------

struct UIDamageList {
  f32 rects[UI_DAMAGE_MAX][4];  // x0, y0, x1, y1
  u32 count;
  u32 whole_target;
};
void ui_damage_add(UIDamageList* list, f32 x, f32 y, f32 width, f32 height, f32 target_width, f32 target_height);

struct UIDrawKey { u64 key; u64 extra; };  // compared by `key`
// Marks in keep_old / keep_new (one byte each) the entries that stay; false when the middles
// differ in more than 128 edits (then they stay unmarked).
bool ui_diff_runs(const UIDrawKey* old_keys, u32 old_count, const UIDrawKey* new_keys, u32 new_count, u8* keep_old,
                  u8* keep_new);
