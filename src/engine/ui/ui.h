// The UI system: one UISystem owns a layout context, its per-frame storage and (as the drawing
// half lands) the staging arrays, GPU buffers and pipelines that draw the layout's render commands.
// Every frame the game calls ui_begin_frame, declares elements through the layout calls and calls
// ui_end_frame; the renderer's UI feature draws later in the same frame. Main lane only.
#pragma once

#include "engine/ui/lay.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

struct UISystem;
struct InputSnapshot;
struct AssetSystem;

// Creation settings; a zero field takes its default.
struct UIInitDesc {
  u64 target;                  // render target; generation (high 32 bits) 0 = the window's output
  const char* default_font;    // asset name of the default font
  u32 max_fonts;               // font and family slots to begin with (32)
  u32 max_quad_instances;      // quad buffer ceiling (32768)
  u32 max_glyphs;              // glyph buffer ceiling (32768)
  u32 initial_quad_instances;  // first quad buffer size (8192, at most max_quad_instances)
  u32 initial_glyphs;          // first glyph buffer size (1024, at most max_glyphs)
  u32 max_elements;            // layout element capacity (8192; below 2049 becomes 2048)
  u32 font_page_budget;        // bytes of resident cooked-font pages (24 MiB)
  const char* font_cache_dir;  // null: "fontcache" in the user data folder; "": no cache
  u32 backdrop_filters;        // 1 lets backdrop filters copy the output
};

#define UI_DEFAULT_MAX_FONTS 32u
#define UI_DEFAULT_MAX_QUAD_INSTANCES 32768u
#define UI_DEFAULT_MAX_GLYPHS 32768u
#define UI_DEFAULT_INITIAL_QUAD_INSTANCES 8192u
#define UI_DEFAULT_INITIAL_GLYPHS 1024u
#define UI_DEFAULT_MAX_ELEMENTS 8192u
#define UI_MIN_MAX_ELEMENTS 2048u
#define UI_DEFAULT_FONT_PAGE_BUDGET 25165824u
#define UI_FONT_CACHE_DIR_MAX 512u
#define UI_SKEW_CLAMP_DEGREES 89.9f

// ---- Creation and frame ----------------------------------------------------------------------

// A new UI system (desc may be null: all defaults; assets null: no cooked fonts). Returned even
// when the layout memory could not be had; such a system is not initialised and lays out nothing.
UISystem* ui_create(const UIInitDesc* desc, AssetSystem* assets);
// Makes the system's layout current, runs the buffer upkeep, rewinds the frame storage, takes the
// window size and the pointer and wheel of `input` (may be null), and begins the layout.
void ui_begin_frame(UISystem* ui, const InputSnapshot* input, f32 dt);
// Ends the layout once per frame and keeps its render commands and clip-path nodes.
void ui_end_frame(UISystem* ui);
void ui_finish_layout(UISystem* ui);

// Zeroed 16-byte aligned memory valid until the next ui_begin_frame of the current UI system;
// without one, the calling lane's temporary arena (the thread's fallback arena off the lanes).
void* ui_frame_alloc(u64 size);
// The same storage, not cleared (for arrays whose items are written whole).
void* ui_frame_alloc_uncleared(u64 size);
// A NUL-terminated copy of `length` bytes in the frame storage; `text` itself when text is null
// or there is no current UI system.
const char* ui_frame_strdup(const char* text, u64 length);

// The layout's error handler (user data: the UISystem).
void ui_lay_error(UILayoutErrorData error);
// Names an element id for reports: ui_id("x"), ui_idi("x", 3), "x"[3] (parent-scoped) or
// <anonymous 0x...>.
String ui_id_describe(UIElementId id, Allocator* allocator);
// Logs the two declarations of a duplicate id (once per id for the life of the system).
void ui_report_duplicate_id(UISystem* ui, const UILayoutErrorData* error);

// Key callbacks for hash maps keyed by pointers.
bool ui_ptr_equal(const void* a, const void* b);
u64 ui_ptr_hash(const void* key);

// The layout's text measuring callback: zeros without a configuration, a UI system or a font.
UITextDimensions ui_measure_text(UITextSlice text, UITextConfig* config, void* user_data);

// ---- Queries (tests, diagnostics, the drawing half) ------------------------------------------

struct UISystemInfo {
  u32 initialised;
  u32 max_fonts;
  u32 max_quad_instances, max_glyphs;
  u32 quad_capacity, glyph_capacity;  // current buffer sizes
  u32 glyph_staging_capacity;
  u32 max_elements;
  u32 font_cache_enabled;
  const char* font_cache_dir;
  u64 frame;
  u32 frame_ended;
  u32 layout_passes;  // lay_end_layout calls so far
  f32 width, height, scale;
  u64 frame_storage_used;
  i32 command_count;
  i32 clip_path_node_count;
};
void ui_get_info(const UISystem* ui, UISystemInfo* out);
// The render commands of the last finished layout (empty before the first end).
UIRenderCommandArray ui_render_commands(const UISystem* ui);
UIClipPathNodeArray ui_clip_path_nodes(const UISystem* ui);

// ---- Element ids ------------------------------------------------------------------------------

#define UI_IDI_SEED 0x9e3779b9u
// The id of a static name, and of a name with an index (the UI's own seed).
static inline UIElementId ui_id(const char* name) { return lay_hash_text(name, 0, 0); }
static inline UIElementId ui_idi(const char* name, u32 index) { return lay_hash_text(name, index, UI_IDI_SEED); }

// ---- Element declarations ---------------------------------------------------------------------

#define UI_MASK_MAX_STOPS 16
#define UI_GRADIENT_MAX_STOPS 16
#define UI_SHADOW_SLOTS 5
#define UI_SHADOWS_MAX 4
#define UI_LAYERED_EFFECTS_MAX 4
#define UI_ELEMENT_EXT_TAG 0x58454955u  // "UIEX"
#define UI_ELEMENT_EXT_BYTES 960u
#define UI_PAINT_RECORD_BYTES 144u

enum : i32 { UI_PAINT_SOLID = 0, UI_PAINT_LINEAR = 1, UI_PAINT_RADIAL = 2 };
enum : i32 {
  UI_RADIAL_CLOSEST_SIDE = 0, UI_RADIAL_FARTHEST_CORNER = 1, UI_RADIAL_FARTHEST_SIDE = 2, UI_RADIAL_CLOSEST_CORNER = 3,
};

struct UIGradientStop {
  UIColor color;  // 0..255
  f32 position;   // 0..1 along the gradient line
};

// A paint: a solid colour or a linear or radial gradient. A stop lies at its fraction of the
// gradient's length plus its offset in layout pixels; a repeating gradient repeats the span from
// the first stop to the last.
struct UIGradientDesc {
  i32 kind;              // UI_PAINT_*
  f32 angle;             // linear: degrees, 0 points up, 90 right
  u32 has_center;        // radial: centre given (else the box centre)
  f32 center_x, center_y;  // radial: fractions of the box
  u32 circle;            // radial: 1 circle, 0 ellipse
  i32 size;              // radial: UI_RADIAL_*
  u32 stop_count;
  UIGradientStop stops[UI_GRADIENT_MAX_STOPS];
  u32 repeat;
  f32 offsets[UI_GRADIENT_MAX_STOPS];
};
typedef UIGradientDesc UIPaintSpec;

struct UIMaskStop {
  f32 fraction;  // along the gradient line
  f32 offset;    // layout units
  f32 value;     // 0..1
};

// An element mask: coverage along a gradient line across the element's box.
struct UIElementMask {
  f32 angle;  // degrees
  u32 stop_count;
  UIMaskStop stops[UI_MASK_MAX_STOPS];
};

// The clip polygon of an element: points as fractions of the box plus offsets, and corner radii.
typedef UIClipPathDesc UIClipPolygon;

struct UIBoxShadow {
  UIColor color;  // a > 0 uses the slot
  f32 offset_x, offset_y;
  f32 blur, spread;
  u32 inset;
};

// Custom draws and paint settings read by the paint recorder.
struct UIPaintBlock {
  u32 custom_kind;  // non-zero: the element is drawn by a custom draw
  const void* custom_data;
  u32 custom_bytes;
  f32 paint_opacity;
  u32 paint_flags;
};

// A background layer: a gradient tile of width x height (<= 0: the inset box's size), placed at
// anchor (fractions of the free space) plus offset (layout pixels), repeated by `repeat`.
enum : u32 { UI_LAYER_REPEAT = 0, UI_LAYER_NO_REPEAT = 1, UI_LAYER_REPEAT_X = 2, UI_LAYER_REPEAT_Y = 3 };
struct UILayeredEffect {
  const UIPaintSpec* paint;
  f32 width, height;
  f32 anchor_x, anchor_y;
  f32 offset_x, offset_y;
  u32 repeat;  // UI_LAYER_*
};
struct UILayeredEffects {
  u32 count;
  UILayeredEffect entries[UI_LAYERED_EFFECTS_MAX];
};

struct UICustomSettings {
  const void* pointer;  // non-null counts as an effect
  u8 bytes[32];
};
static_assert(sizeof(UICustomSettings) == 40, "custom settings block");

// The UI-level declaration the game and the widgets fill; ui_configure builds the layout's.
struct UIElementDesc {
  UIElementId id;
  UISizingAxis width, height;
  f32 padding_left, padding_right, padding_top, padding_bottom;
  u16 child_gap;
  i32 child_alignment_x, child_alignment_y;
  i32 layout_direction;
  f32 margin_left, margin_right, margin_top, margin_bottom;
  UIColor background_color;  // 0..255
  UICornerRadii corner_radius;
  u8 cut_corners[4];  // top-left, top-right, bottom-left, bottom-right; 1 = cut at 45 degrees
  f32 cut_rounding;
  f32 aspect_ratio;
  void* image_data;
  struct {
    UIVec2 offset, expand;
    i16 z_index;
    i32 element_attach_point, parent_attach_point;
    i32 pointer_capture_mode;
    i32 attach_to;
    i32 clip_to;
    i32 keep_on_screen;
  } floating;
  u32 clip_horizontal, clip_vertical, no_scroll_horizontal, no_scroll_vertical;
  f32 child_offset_x, child_offset_y;
  UIColor border_color;
  f32 border_left, border_right, border_top, border_bottom, border_between_children;
  u32 border_overlay;
  u32 border_setting;
  i32 pointer_mode;
  const UIPaintSpec* background_paint;
  UIPaintBlock paint;
  struct {
    u32 enabled;
    f32 scale_x, scale_y;  // 0 = 1
    f32 translate_x, translate_y;
    f32 rotation;          // degrees
    f32 skew_x, skew_y;    // degrees
    f32 origin_x, origin_y;
    f32 perspective;       // distance; <= 0 none
    f32 rotate_x, rotate_y;  // degrees
  } transform;
  u32 has_opacity;
  f32 opacity;
  UIBoxShadow shadows[UI_SHADOW_SLOTS];
  f32 effect;
  UIClipPolygon clip;
  const UIElementMask* mask;
  const UILayeredEffects* layered;
  f32 backdrop_blur;
  u32 has_backdrop_factor;
  f32 backdrop_factor;
  u32 has_second_factor;
  f32 second_factor;
  const UIPaintSpec* border_paint;
  f32 outline_width, outline_offset;
  UIColor outline_color;
  const UIPaintSpec* outline_paint;
  UICustomSettings custom;
  f32 layer_inset_left, layer_inset_right, layer_inset_top, layer_inset_bottom;  // box of the background layers
  // A stroked icon: a UIIconStrokesBlob of stroke_blob_size bytes and the icon's code point, drawn
  // in the element's colour over its box; the two parameters go to the paint programs unchanged.
  const void* stroke_blob;
  u64 stroke_blob_size;
  u32 stroke_code_point;
  f32 stroke_params[2];
};

// A plain box's declaration: the fields of UIElementDesc such a box uses (sizing, padding, gap,
// alignment, direction, margins, a background, corners and borders), with the same meanings.
// ui_configure_box configures it as ui_configure does a UIElementDesc with these fields and no
// others set, without the whole descriptor to fill and to test for the rest.
struct UIBoxDesc {
  UIElementId id;
  UISizingAxis width, height;
  f32 padding_left, padding_right, padding_top, padding_bottom;
  u16 child_gap;
  i32 child_alignment_x, child_alignment_y;
  i32 layout_direction;
  f32 margin_left, margin_right, margin_top, margin_bottom;
  UIColor background_color;  // 0..255
  UICornerRadii corner_radius;
  f32 cut_rounding;
  UIColor border_color;
  f32 border_left, border_right, border_top, border_bottom, border_between_children;
  u32 border_overlay;
  i32 pointer_mode;
};

// The per-element extension (frame storage) that carries effects to the render commands.
struct UIElementExt {
  u32 tag;  // UI_ELEMENT_EXT_TAG
  UIPaintBlock paint;
  const UIPaintSpec* background_paint;  // frame-storage copies, or null
  f32 effect;
  u32 cut_corner_mask;
  f32 cut_rounding;
  UILayeredEffects layered;  // entries point at frame-storage copies
  UIBoxShadow shadows[UI_SHADOWS_MAX];
  u32 shadow_count;
  u32 no_own_fill;
  UIColor border_color;
  f32 border_left, border_right, border_top, border_bottom, border_between_children;
  u32 border_setting;
  UICustomSettings custom;
  UIColor background_color;
  f32 backdrop_blur, backdrop_factor;
  u32 backdrop_enabled, backdrop_collected;
  i32 backdrop_job;
  i32 paint_index;
  u32 paint_flags;
  const UIPaintSpec* border_paint;
  const UIPaintSpec* outline_paint;
  f32 outline_width, outline_offset;
  UIColor outline_color;
  i32 border_paint_index, outline_paint_index;
  // Paint results of the frame (ui_paint.h): the owning commands (-1 none yet), the number of
  // layer or stroke records, and the element-local switch that keeps it out of the paint pass.
  i32 paint_command, border_paint_command;
  u32 paint_count;
  u32 paint_keep_out;
  f32 layer_insets[4];  // left, right, top, bottom
  const void* stroke_blob;
  u64 stroke_blob_size;
  u32 stroke_code_point;
  f32 stroke_params[2];
};
static_assert(sizeof(UIElementExt) <= UI_ELEMENT_EXT_BYTES, "element extension size");

static inline f32 ui__clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline f32 ui__tan_deg(f32 degrees) { return degrees != 0 ? tanf(degrees * 0.017453292519943295f) : 0.0f; }

// The layout's 2 x 2 and perspective terms of an enabled transform: rotation after skew, then the
// 3D tilt (about y by rotate_y, then about x by rotate_x) seen from the perspective distance.
static inline void ui_decl_transform_terms(const UIElementDesc* desc, UIElementDecl* d) {
  const f32 rad = 0.017453292519943295f;
  f32 sx = ui__clampf(desc->transform.skew_x, -UI_SKEW_CLAMP_DEGREES, UI_SKEW_CLAMP_DEGREES);
  f32 sy = ui__clampf(desc->transform.skew_y, -UI_SKEW_CLAMP_DEGREES, UI_SKEW_CLAMP_DEGREES);
  f32 tx = ui__tan_deg(sx), ty = ui__tan_deg(sy);
  f32 c = cosf(desc->transform.rotation * rad), s = sinf(desc->transform.rotation * rad);
  f32 A = c - s * ty, B = s + c * ty, C = c * tx - s, D = c + s * tx;
  f32 rx = desc->transform.rotate_x * rad, ry = desc->transform.rotate_y * rad;
  f32 px = 0, py = 0;
  if (desc->transform.rotate_x != 0 || desc->transform.rotate_y != 0) {
    if (A == 0 && B == 0 && C == 0 && D == 0) A = D = 1;
    f32 cx = cosf(rx), sxr = sinf(rx), cy = cosf(ry), syr = sinf(ry);
    f32 A2 = cy * A, B2 = cx * B + sxr * syr * A, C2 = cy * C, D2 = cx * D + sxr * syr * C;
    f32 P = desc->transform.perspective;
    if (P > 0) {
      px = (syr * cx * A - sxr * B) / P;
      py = (syr * cx * C - sxr * D) / P;
    }
    A = A2, B = B2, C = C2, D = D2;
  }
  d->linear_a = A, d->linear_b = B, d->linear_c = C, d->linear_d = D;
  d->perspective_x = px, d->perspective_y = py;
  d->scale_x = desc->transform.scale_x != 0 ? desc->transform.scale_x : 1.0f;
  d->scale_y = desc->transform.scale_y != 0 ? desc->transform.scale_y : 1.0f;
  d->translate_x = desc->transform.translate_x;
  d->translate_y = desc->transform.translate_y;
  d->origin_x = desc->transform.origin_x;
  d->origin_y = desc->transform.origin_y;
  d->skew_clamped = fabsf(desc->transform.skew_x) > UI_SKEW_CLAMP_DEGREES || fabsf(desc->transform.skew_y) > UI_SKEW_CLAMP_DEGREES;
}

static inline bool ui__shadow_used(const UIBoxShadow* s) { return s->color.a != 0; }

static inline UIPaintSpec* ui__paint_copy(const UIPaintSpec* spec) {
  UIPaintSpec* copy = (UIPaintSpec*)ui_frame_alloc(sizeof(UIPaintSpec));
  *copy = *spec;
  return copy;
}

// The extension of an element with effects, in frame storage.
static inline UIElementExt* ui_decl_build_ext(const UIElementDesc* desc, u32 cut_mask) {
  UIElementExt* ext = (UIElementExt*)ui_frame_alloc(UI_ELEMENT_EXT_BYTES);
  ext->tag = UI_ELEMENT_EXT_TAG;
  ext->paint = desc->paint;
  if (desc->paint.custom_data && desc->paint.custom_bytes) {
    void* data = ui_frame_alloc(desc->paint.custom_bytes);
    memcpy(data, desc->paint.custom_data, desc->paint.custom_bytes);
    ext->paint.custom_data = data;
  }
  if (desc->background_paint) ext->background_paint = ui__paint_copy(desc->background_paint);
  ext->effect = desc->effect;
  ext->cut_corner_mask = cut_mask;
  ext->cut_rounding = desc->cut_rounding > 0 ? desc->cut_rounding : 0;
  if (desc->layered) {
    u32 n = desc->layered->count < UI_LAYERED_EFFECTS_MAX ? desc->layered->count : UI_LAYERED_EFFECTS_MAX;
    for (u32 i = 0; i < n; i++)
      if (desc->layered->entries[i].paint) {
        UILayeredEffect* e = &ext->layered.entries[ext->layered.count++];
        *e = desc->layered->entries[i];
        e->paint = ui__paint_copy(desc->layered->entries[i].paint);
      }
  }
  // Slot 1 when used, then the run of used slots from slot 2 on; at most four in all.
  if (ui__shadow_used(&desc->shadows[0])) ext->shadows[ext->shadow_count++] = desc->shadows[0];
  for (u32 i = 1; i < UI_SHADOW_SLOTS && ext->shadow_count < UI_SHADOWS_MAX && ui__shadow_used(&desc->shadows[i]); i++)
    ext->shadows[ext->shadow_count++] = desc->shadows[i];
  bool has_layered = ext->layered.count > 0;
  bool backdrop = desc->backdrop_blur > 0 || desc->has_backdrop_factor;
  ext->no_own_fill = desc->background_color.a <= 0 && !desc->background_paint && !has_layered && !backdrop &&
                     !desc->paint.custom_kind && !desc->custom.pointer;
  ext->border_color = desc->border_color;
  ext->border_left = desc->border_left, ext->border_right = desc->border_right;
  ext->border_top = desc->border_top, ext->border_bottom = desc->border_bottom;
  ext->border_between_children = desc->border_between_children;
  ext->border_setting = desc->border_setting;
  ext->custom = desc->custom;
  ext->background_color = desc->background_color;
  ext->backdrop_blur = desc->backdrop_blur > 0 ? desc->backdrop_blur : 0;
  ext->backdrop_factor = desc->has_backdrop_factor ? (desc->backdrop_factor > 0 ? desc->backdrop_factor : 0) : 1.0f;
  ext->backdrop_enabled = backdrop;
  ext->backdrop_job = -1;
  ext->paint_index = -1;
  if (desc->border_paint) ext->border_paint = ui__paint_copy(desc->border_paint);
  if (desc->outline_paint) ext->outline_paint = ui__paint_copy(desc->outline_paint);
  ext->outline_width = desc->outline_width > 0 ? desc->outline_width : 0;
  ext->outline_offset = desc->outline_offset;
  ext->outline_color = desc->outline_color;
  ext->border_paint_index = -1;
  ext->outline_paint_index = -1;
  ext->paint_command = ext->border_paint_command = -1;
  ext->layer_insets[0] = desc->layer_inset_left, ext->layer_insets[1] = desc->layer_inset_right;
  ext->layer_insets[2] = desc->layer_inset_top, ext->layer_insets[3] = desc->layer_inset_bottom;
  ext->stroke_blob = desc->stroke_blob;
  ext->stroke_blob_size = desc->stroke_blob_size;
  ext->stroke_code_point = desc->stroke_code_point;
  ext->stroke_params[0] = desc->stroke_params[0], ext->stroke_params[1] = desc->stroke_params[1];
  return ext;
}

// A margin as whole units (truncated; negative and NaN give 0, the largest 65535).
static inline u16 ui__margin(f32 v) { return v > 0 ? (v < 65535.0f ? (u16)v : (u16)65535) : (u16)0; }

// Sizing, padding, gap, alignment, direction and margins (truncated to whole units).
static inline void ui__decl_layout_fields(const UIElementDesc* desc, UIElementDecl* out) {
  UIElementDecl& d = *out;
  d.padding_left = desc->padding_left, d.padding_right = desc->padding_right;
  d.padding_top = desc->padding_top, d.padding_bottom = desc->padding_bottom;
  d.child_gap = desc->child_gap;
  d.child_alignment_x = desc->child_alignment_x, d.child_alignment_y = desc->child_alignment_y;
  d.layout_direction = desc->layout_direction;
  d.margin_left = ui__margin(desc->margin_left), d.margin_right = ui__margin(desc->margin_right);
  d.margin_top = ui__margin(desc->margin_top), d.margin_bottom = ui__margin(desc->margin_bottom);
}

// Aspect ratio, image, floating, clip, border and pointer settings.
static inline void ui__decl_other_fields(const UIElementDesc* desc, UIElementDecl* out) {
  UIElementDecl& d = *out;
  d.aspect_ratio = desc->aspect_ratio;
  d.image_data = desc->image_data;
  d.floating.offset = desc->floating.offset, d.floating.expand = desc->floating.expand;
  d.floating.parent_id = 0;
  d.floating.z_index = desc->floating.z_index;
  d.floating.element_attach_point = desc->floating.element_attach_point;
  d.floating.parent_attach_point = desc->floating.parent_attach_point;
  d.floating.pointer_capture_mode = desc->floating.pointer_capture_mode;
  d.floating.attach_to = desc->floating.attach_to;
  d.floating.clip_to = desc->floating.clip_to;
  d.floating.keep_on_screen = desc->floating.keep_on_screen;
  d.custom_data = desc->paint.custom_kind ? (void*)desc->paint.custom_data : nullptr;
  d.clip_horizontal = desc->clip_horizontal != 0, d.clip_vertical = desc->clip_vertical != 0;
  d.no_scroll_horizontal = desc->no_scroll_horizontal != 0, d.no_scroll_vertical = desc->no_scroll_vertical != 0;
  d.child_offset = UIVec2{desc->child_offset_x, desc->child_offset_y};
  d.border_color = desc->border_color;
  d.border_left = desc->border_left, d.border_right = desc->border_right;
  d.border_top = desc->border_top, d.border_bottom = desc->border_bottom;
  d.border_between_children = desc->border_between_children;
  d.border_overlay = desc->border_overlay != 0;
  d.pointer_mode = desc->pointer_mode;
}

// The layout declaration of a UI element, with its extension, clip polygon and mask in frame storage.
static inline UIElementDecl ui_decl_build(const UIElementDesc* desc) {
  const UIBoxShadow* sh = desc->shadows;
  bool backdrop = desc->backdrop_blur > 0 || desc->has_backdrop_factor;
  bool layered = desc->layered && desc->layered->count > 0;
  u32 cut_mask = 0;
  for (u32 i = 0; i < 4; i++) cut_mask |= desc->cut_corners[i] == 1 ? (1u << i) : 0u;
  bool effects = desc->paint.custom_kind || desc->background_paint || ui__shadow_used(&sh[0]) || ui__shadow_used(&sh[1]) ||
                 desc->effect != 0 || layered || backdrop || desc->border_setting || desc->border_paint ||
                 desc->outline_width > 0 || cut_mask || desc->custom.pointer || desc->stroke_blob;
  UIElementDecl d = {};
  d.id = desc->id;
  d.width = desc->width;
  d.height = desc->height;
  if (d.width.kind == LAY_SIZING_PERCENT) d.width.max = 0;
  if (d.height.kind == LAY_SIZING_PERCENT) d.height.max = 0;
  ui__decl_layout_fields(desc, &d);
  d.background_color = desc->background_color;
  bool carries = desc->paint.custom_kind || desc->background_paint || ui__shadow_used(&sh[0]) || ui__shadow_used(&sh[1]) ||
                 layered || backdrop || desc->custom.pointer || desc->stroke_blob;
  if (d.background_color.a <= 0 && carries) d.background_color.a = 1;  // keeps the rectangle command
  d.corner_radius = desc->corner_radius;
  d.cut_corner_mask = cut_mask;
  d.cut_rounding = desc->cut_rounding > 0 ? desc->cut_rounding : 0;
  ui__decl_other_fields(desc, &d);
  if (desc->transform.enabled) {
    d.has_transform = true;
    ui_decl_transform_terms(desc, &d);
  }
  d.has_opacity = desc->has_opacity != 0;
  d.opacity = desc->opacity;
  d.has_second_factor = desc->has_second_factor != 0;
  d.second_factor = desc->has_second_factor ? (desc->second_factor > 0 ? desc->second_factor : 0) : 1.0f;
  if (effects) {
    d.user_data = ui_decl_build_ext(desc, cut_mask);
    d.outline = desc->outline_width > 0;
  }
  bool radius = desc->clip.radii[0] > 0 || desc->clip.radii[1] > 0 || desc->clip.radii[2] > 0 || desc->clip.radii[3] > 0;
  if (desc->clip.point_count >= 3 || radius) {
    UIClipPolygon* clip = (UIClipPolygon*)ui_frame_alloc(sizeof(UIClipPolygon));
    *clip = desc->clip;
    if (clip->point_count > LAY_CLIP_PATH_MAX_POINTS) clip->point_count = LAY_CLIP_PATH_MAX_POINTS;
    if (clip->point_count < 0) clip->point_count = 0;
    d.clip_path = clip;
  }
  if (desc->mask && desc->mask->stop_count > 0) {
    UIElementMask* mask = (UIElementMask*)ui_frame_alloc(sizeof(UIElementMask));
    u32 n = desc->mask->stop_count;
    if (n > UI_MASK_MAX_STOPS) {
      LOG_ERROR("ui", "ui: a mask has % stops, more than UI_MASK_MAX_STOPS (%): the last % are dropped", n,
                UI_MASK_MAX_STOPS, n - UI_MASK_MAX_STOPS);
      n = UI_MASK_MAX_STOPS;
    }
    mask->angle = desc->mask->angle;
    mask->stop_count = n;
    for (u32 i = 0; i < n; i++) {
      mask->stops[i] = desc->mask->stops[i];
      f32 v = mask->stops[i].value;
      mask->stops[i].value = v >= 0 ? (v <= 1 ? v : 1.0f) : 0.0f;  // NaN -> 0
    }
    d.mask = mask;
  }
  return d;
}

// Builds the declaration and configures the open layout element with it.
void ui_configure(const UIElementDesc* desc);
// Configures the open layout element as a plain box; the same result as ui_configure of the
// UIElementDesc with the box's fields.
void ui_configure_box(const UIBoxDesc* box);
// Configures the open layout element as a box of only an id (0: none) and sizes; the same result as
// ui_configure_box of the UIBoxDesc with those fields and no others.
void ui_configure_sized(UIElementId id, UISizingAxis width, UISizingAxis height);

// Stops of a gradient to use: 0 counts as 1; more than 16 use 16 (logged once per system).
u32 ui_gradient_stop_count(UISystem* ui, const UIPaintSpec* spec);
// Direction and extent (out[4]) of a gradient over a box of half size (hw, hh); returns its length
// (linear) or its x radius (radial).
f32 ui_gradient_geometry(const UIPaintSpec* spec, f32 hw, f32 hh, f32 out[4]);
// The coverage of a mask's built stop positions and values at a position along its line.
f32 ui_mask_value_at(const f32* positions, const f32* values, u32 count, f32 position);
