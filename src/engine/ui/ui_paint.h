// UI paints: the frame's list of 144-byte paint records that the quad and text programs read
// (gradient fills, background layers, border, outline and text gradients). Once per frame, after
// layout, ui_prepare_paints walks the render commands, appends each element's records and notes in
// its extension where they are; the walk uploads the list and quads point at their records
// (quad words 17-19), text at its record through the text block's paint number.
#pragma once

#include "engine/ui/ui.h"

#define UI_PAINT_WORDS 36
#define UI_PAINT_LIST_INITIAL 64u

struct UIPaintRecord {
  f32 w[UI_PAINT_WORDS];
};
static_assert(sizeof(UIPaintRecord) == UI_PAINT_RECORD_BYTES, "paint record size");

// Paint flags of an element (sums) and the record kinds beside the gradient kinds 1 and 2.
enum : u32 { UI_PAINT_FLAG_GRADIENT = 1, UI_PAINT_FLAG_LAYERS = 2, UI_PAINT_FLAG_BACKDROP = 4, UI_PAINT_FLAG_STROKES = 8 };
enum : u32 { UI_PAINT_RECORD_BACKDROP = 3, UI_PAINT_RECORD_STROKES = 4 };

struct UISystem;
struct UIQuadInstance;

// The per-frame pass (ui_finish_layout runs it): resets the list and builds every element's records.
void ui_prepare_paints(UISystem* ui);
// The same for a frame whose commands are known to carry user pointers (`any_user_data`) or not:
// without them no command names an element's extras or a text's effects, and the list is not read.
void ui_prepare_paints_known(UISystem* ui, bool any_user_data);
// The records of one rectangle command whose extension asks for paints.
void ui_element_paints(UISystem* ui, const UIRenderCommand* command, u32 command_index, UIElementExt* ext);
// Appends a gradient's base record and its continuations; returns the base record's position.
u32 ui_push_gradient_paint(UISystem* ui, const UIGradientDesc* gradient, f32 x_scale, f32 half_width, f32 half_height);
// One base record: the first four stops (the last repeated into free slots), geometry, kind,
// stop count, last position and repeat flag. Stop offsets are layout pixels times x_scale.
void ui_gradient_paint_record(UIPaintRecord* out, UISystem* ui, const UIGradientDesc* gradient, f32 x_scale, f32 half_width,
                              f32 half_height);
// Appends the continuation records of a gradient of more than 4 stops and sets word 28 of the
// base record at `base` to the distance to the first of them.
void ui_push_gradient_stops(UISystem* ui, const UIGradientDesc* gradient, f32 x_scale, f32 half_width, f32 half_height, u32 base);
// Appends one record (the list doubles when full); returns its position.
u32 ui_paint_push(UISystem* ui, const UIPaintRecord* record);
// The frame's records (tests, the walk).
const UIPaintRecord* ui_paint_records(const UISystem* ui, u32* count);

// The walk's side: uploads the frame's list to the GPU paint buffer (sets the paint base and the
// paints-on flag; a full buffer books growth, warns once a GPU frame and turns paints off).
void ui_upload_paints(UISystem* ui);
// Points a staged fill (0), border (1) or outline (2) quad of an element at its paint records when
// paints are on this walk.
void ui_quad_apply_paint(const UISystem* ui, UIQuadInstance* quad, const UIElementExt* ext, u32 part, f32 opacity);
// Extends a layer item's hash by the paint records it uses (start: index in the frame's list).
u64 ui_hash_paints(const UISystem* ui, u64 hash, u32 start, u32 count);
