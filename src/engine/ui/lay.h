// The immediate-mode layout engine `lay`: every frame the UI code opens, configures and closes a tree
// of elements between lay_begin_layout and lay_end_layout; the engine sizes and places them and
// returns a flat array of render commands in drawing order plus an array of clip-path nodes.
// Pointer queries, hit tests and scroll containers answer from the boxes of the last pass.
//
// All memory is one caller's block (UILayoutArena) carved into fixed-capacity arrays; nothing is
// allocated after Lay_Initialize. Single-threaded: every call acts on the current context.
#pragma once

#include "lib/base/base_types.h"

// ---- Constants --------------------------------------------------------------------------------

#define LAY_DEFAULT_MAX_ELEMENT_COUNT 8192
#define LAY_DEFAULT_MAX_MEASURE_TEXT_WORD_COUNT 16384
#define LAY_MAX_FLOAT 3.4028235e38f
#define LAY_CLIP_PATH_MAX_POINTS 8

enum UILayoutErrorType : i32 {
  UI_LAYOUT_ERROR_MEASURE_FUNCTION_MISSING = 0,
  UI_LAYOUT_ERROR_ARENA_FULL = 1,
  UI_LAYOUT_ERROR_CAPACITY = 2,
  UI_LAYOUT_ERROR_WORD_CACHE_FULL = 3,
  UI_LAYOUT_ERROR_DUPLICATE_ID = 4,
  UI_LAYOUT_ERROR_FLOATING_PARENT_MISSING = 5,
  UI_LAYOUT_ERROR_PERCENT_OVER_ONE = 6,
  UI_LAYOUT_ERROR_INTERNAL = 7,
  UI_LAYOUT_ERROR_SKEW_CLAMPED = 8,
};

enum : i32 { LAY_SIZING_FIT = 0, LAY_SIZING_GROW = 1, LAY_SIZING_PERCENT = 2, LAY_SIZING_FIXED = 3 };
enum : i32 { LAY_ALIGN_X_LEFT = 0, LAY_ALIGN_X_RIGHT = 1, LAY_ALIGN_X_CENTER = 2 };
enum : i32 { LAY_ALIGN_Y_TOP = 0, LAY_ALIGN_Y_BOTTOM = 1, LAY_ALIGN_Y_CENTER = 2, LAY_ALIGN_Y_BASELINE = 3 };
enum : i32 { LAY_LEFT_TO_RIGHT = 0, LAY_TOP_TO_BOTTOM = 1, LAY_STACKED = 2, LAY_WRAP_ROW = 3 };
enum : i32 {
  LAY_ATTACH_LEFT_TOP = 0, LAY_ATTACH_LEFT_CENTER, LAY_ATTACH_LEFT_BOTTOM,
  LAY_ATTACH_CENTER_TOP, LAY_ATTACH_CENTER_CENTER, LAY_ATTACH_CENTER_BOTTOM,
  LAY_ATTACH_RIGHT_TOP, LAY_ATTACH_RIGHT_CENTER, LAY_ATTACH_RIGHT_BOTTOM,
};
enum : i32 { LAY_ATTACH_TO_NONE = 0, LAY_ATTACH_TO_PARENT = 1, LAY_ATTACH_TO_ELEMENT_WITH_ID = 2, LAY_ATTACH_TO_ROOT = 3 };
enum : i32 { LAY_POINTER_CAPTURE = 0, LAY_POINTER_PASSTHROUGH = 1 };
enum : i32 {
  LAY_POINTER_PRESSED_THIS_FRAME = 0, LAY_POINTER_PRESSED = 1,
  LAY_POINTER_RELEASED_THIS_FRAME = 2, LAY_POINTER_RELEASED = 3,
};
// Kinds of the configurations attached to an element.
enum : i32 {
  LAY_CONFIG_BORDER = 1, LAY_CONFIG_FLOATING = 2, LAY_CONFIG_CLIP = 3, LAY_CONFIG_ASPECT = 4,
  LAY_CONFIG_IMAGE = 5, LAY_CONFIG_TEXT = 6, LAY_CONFIG_CUSTOM = 7, LAY_CONFIG_SHARED = 8,
};
enum : i32 {
  UI_RENDER_COMMAND_NONE = 0, UI_RENDER_COMMAND_RECTANGLE = 1, UI_RENDER_COMMAND_BORDER = 2,
  UI_RENDER_COMMAND_TEXT = 3, UI_RENDER_COMMAND_IMAGE = 4, UI_RENDER_COMMAND_SCISSOR_START = 5,
  UI_RENDER_COMMAND_SCISSOR_END = 6, UI_RENDER_COMMAND_CUSTOM = 7,
};

// ---- Records ----------------------------------------------------------------------------------

// The memory block handed to the engine; it only moves the offset, never frees.
struct UILayoutArena {
  uintptr_t next_allocation;
  uintptr_t capacity;
  char* memory;
};

// The engine's string: UTF-8, not terminated. Statically allocated strings keep their address.
struct UILayoutString {
  bool is_statically_allocated;
  i32 length;
  const char* chars;
};

struct UIVec2 { f32 x, y; };
struct UIBox { f32 x, y, width, height; };
struct UIColor { f32 r, g, b, a; };
struct UICornerRadii { f32 top_left, top_right, bottom_left, bottom_right; };

struct UIElementId {
  u32 id;       // full hash; 0 = no id
  u32 offset;   // index mixed into the hash
  u32 base_id;  // hash of the string alone
  UILayoutString string_id;
};
static_assert(sizeof(UIElementId) == 32 && __builtin_offsetof(UIElementId, string_id) == 16 &&
                  __builtin_offsetof(UILayoutString, length) == 4 && __builtin_offsetof(UILayoutString, chars) == 8,
              "the id is made as four 8-byte words");

// 3 x 3 matrix with rows (a, c, tx), (b, d, ty), (px, py, 1 + pw); all-zero pw means 1.
struct UITransform {
  f32 a, b, c, d, tx, ty, px, py, pw;
};

struct UILayoutErrorData {
  i32 kind;
  UILayoutString text;
  void* user_data;
  UIElementId element_id;         // the element concerned, where there is one
  UIElementId second_element_id;  // duplicate ids: the id already recorded in this pass
};

struct UILayoutErrorHandler {
  void (*error_handler_function)(UILayoutErrorData error);
  void* user_data;
};

struct UISizingAxis {
  f32 min, max;  // percent: the fraction sits in min
  i32 kind;      // LAY_SIZING_*
};

// A caller-owned clip path: up to 8 points as fractions of the box plus offsets in layout units,
// and corner radii. Used with 3 or more points, or with fewer points and a positive radius
// (then it clips to the element's rounded box).
struct UIClipPathDesc {
  i32 point_count;
  UIVec2 points[LAY_CLIP_PATH_MAX_POINTS];
  UIVec2 offsets[LAY_CLIP_PATH_MAX_POINTS];
  f32 radii[4];
};

// An element's declaration, passed by value; zeroed fields mean the defaults.
struct UIElementDecl {
  UIElementId id;
  UISizingAxis width, height;
  f32 padding_left, padding_right, padding_top, padding_bottom;
  u16 child_gap;
  i32 child_alignment_x;  // LAY_ALIGN_X_*
  i32 child_alignment_y;  // LAY_ALIGN_Y_*
  i32 layout_direction;   // LAY_LEFT_TO_RIGHT ...
  u16 margin_left, margin_right, margin_top, margin_bottom;
  UIColor background_color;  // a > 0 draws a background
  UICornerRadii corner_radius;
  u32 cut_corner_mask;  // 1 top-left, 2 top-right, 4 bottom-left, 8 bottom-right
  f32 cut_rounding;
  f32 aspect_ratio;     // width / height; > 0 enables
  void* image_data;
  struct {
    UIVec2 offset;
    UIVec2 expand;
    u32 parent_id;
    i16 z_index;
    i32 element_attach_point;  // LAY_ATTACH_* (0..8)
    i32 parent_attach_point;
    i32 pointer_capture_mode;  // LAY_POINTER_CAPTURE / PASSTHROUGH
    i32 attach_to;             // LAY_ATTACH_TO_*
    i32 clip_to;               // 0 unclipped, else clipped like its attachment
    i32 keep_on_screen;        // 1 flips and clamps into the layout
  } floating;
  void* custom_data;
  bool clip_horizontal, clip_vertical;
  bool no_scroll_horizontal, no_scroll_vertical;
  UIVec2 child_offset;  // scroll offset applied to the children
  UIColor border_color;
  f32 border_left, border_right, border_top, border_bottom;
  f32 border_between_children;
  bool border_overlay;  // the widths do not add to the padding
  void* user_data;      // copied into every render command of the element
  i32 pointer_mode;     // 1: invisible to pointer queries
  bool has_opacity;
  f32 opacity;
  bool outline;  // border drawn after the element's clip ends
  bool has_second_factor;
  f32 second_factor;
  bool has_transform;
  f32 scale_x, scale_y;
  f32 translate_x, translate_y;
  f32 linear_a, linear_b, linear_c, linear_d;  // all zero = identity
  f32 perspective_x, perspective_y;
  f32 origin_x, origin_y;  // fractions of the box; both zero = centre
  bool skew_clamped;
  const UIClipPathDesc* clip_path;
  const void* mask;  // opaque; used when its second 32-bit word (stop count) is non-zero
};

// Text configuration of a text element (text elements are added by the text half of the engine).
struct UITextConfig {
  void* user_data;
  UIColor text_color;
  u16 font_id;
  f32 font_size;
  f32 letter_spacing;
  f32 line_height;
  i32 wrap_mode;
  i32 text_alignment;
  u8 renderer_bytes[16];
  u16 outline_size;
};

struct UIWrappedLine {
  f32 width, height;
  UILayoutString line;
  bool truncated;
  bool ellipsis_at_start;
};

struct UITextElementData {
  UILayoutString text;
  f32 preferred_width, preferred_height;
  f32 baseline;
  i32 element_index;
  i32 wrapped_line_count;
  UIWrappedLine* wrapped_lines;
  i32 measure_slot;  // its measured-text item at declaration (0: none) and that item's key
  u32 measure_key;
};

struct UIMeasureCacheItem {
  f32 width, height, ascent;
  i32 first_word;
  f32 min_width;
  f32 widest_char_width;
  bool contains_newlines;
  u32 key;
  i32 next;
  u32 generation;
};

struct UIMeasuredWord {
  i32 start_offset;
  i32 length;
  f32 width;
  i32 next;
};

struct UILayoutConfig {
  UISizingAxis width, height;
  f32 padding_left, padding_right, padding_top, padding_bottom;  // effective padding
  u16 child_gap;
  i32 alignment_x, alignment_y;
  i32 direction;
  u16 margin_left, margin_right, margin_top, margin_bottom;
};

struct UISharedConfig {
  UIColor background_color;
  UICornerRadii corner_radius;
  u32 cut_corner_mask;
  f32 cut_rounding;
  void* user_data;
  f32 opacity, second_factor;
  f32 scale_x, scale_y;
  f32 translate_x, translate_y;
  f32 linear_a, linear_b, linear_c, linear_d;
  f32 perspective_x, perspective_y;
  f32 origin_x, origin_y;
};

struct UIFloatingConfig {
  UIVec2 offset;
  UIVec2 expand;
  u32 parent_id;  // resolved
  i16 z_index;    // resolved
  i32 element_attach_point, parent_attach_point;
  i32 pointer_capture_mode;
  i32 attach_to;
  i32 clip_to;
  i32 keep_on_screen;
};

struct UIClipConfig {
  bool horizontal, vertical;
  bool no_scroll_horizontal, no_scroll_vertical;
  UIVec2 child_offset;
};

struct UIBorderConfig {
  UIColor color;
  f32 left, right, top, bottom;
  f32 between_children;
  bool overlay;
  bool outline;
};

struct UIAttachedConfig {
  i32 kind;  // LAY_CONFIG_*
  void* config;
};

struct UIElementHashItem;

struct UILayoutElement {
  i32* children;
  u16 child_count;
  u16 config_kinds;  // bit k set when a configuration of kind k (LAY_CONFIG_*) is attached
  UITextElementData* text_data;  // text elements only
  f32 width, height;
  f32 min_width, min_height;
  UILayoutConfig* layout_config;
  i32 attached_count;
  UIAttachedConfig* attached;
  u32 id;
  i32 pointer_mode;
  f32 baseline;
  f32 line_offset_x, line_offset_y;
  const UIClipPathDesc* clip_path;
  const void* mask;
  UIElementHashItem* record;  // this pass's per-id record of `id`, null when the table had no room
};

struct UITreeRoot {
  i32 element_index;
  u32 parent_id;
  u32 clip_element_id;
  i16 z_index;
  f32 pointer_offset_x, pointer_offset_y;
  f32 opacity, second_factor;
};

// One entry of the placement walk.
struct UITreeWorkEntry {
  UILayoutElement* element;
  f32 x, y;
  f32 next_child_offset_x, next_child_offset_y;
  f32 opacity, second_factor;
  UITransform world_render, world_hit;
  i32 clip_path_index;
  bool identity;  // both world transforms are known to be the identity (false: not known)
};

// Three cache lines: the first holds what every declaration and placement writes, so an element
// without a transform touches its transforms' lines only at its first declaration.
struct alignas(64) UIElementHashItem {
  UIBox box;
  UIElementId element_id;
  i32 clip_path_index;  // 1-based, 0 = none
  u32 clip_path_generation;
  u32 generation;  // pass counter + 1 of the pass that last declared it
  bool has_transform;
  bool not_invertible;
  bool render_moved;  // world_render is not the identity
  UILayoutElement* element;
  void (*hover_function)(UIElementId id, UIVec2 pointer_position, i32 pointer_state, intptr_t user_data);
  intptr_t hover_user_data;
  i32 next;
  u32 alias_id;
  UITransform world_render;
  UITransform inverse_world_hit;  // the identity unless has_transform and not not_invertible
};

struct UIScrollContainerData {
  UILayoutElement* element;
  UIBox box;
  f32 content_width, content_height;
  UIVec2 scroll_origin;
  UIVec2 pointer_origin;
  UIVec2 momentum;
  UIVec2 scroll_position;
  f32 momentum_time;
  u32 element_id;
  bool open_this_pass;
  bool pointer_drag_active;
};

struct UIClipPathNode {
  UIVec2 points[LAY_CLIP_PATH_MAX_POINTS];
  i32 point_count;
  i32 rounded;
  f32 radii[4];
  i32 parent;  // 1-based, 0 = none
  UITransform world_render;
  UITransform inverse_world_hit;
  bool has_inverse;
  const void* mask;
};

struct UIRenderCommand {
  UIBox box;
  union {
    struct { UIColor color; UICornerRadii radii; } rectangle;
    struct {
      UIColor color; UICornerRadii radii;
      f32 left, right, top, bottom, between_children;
    } border;
    struct {
      i32 length; const char* chars; const char* base_chars;
      UIColor color; u16 font_id; f32 font_size; f32 letter_spacing; f32 line_height;
      bool truncated, ellipsis_at_start;
      u8 renderer_bytes[16]; u16 outline_size;
      UIBox element_box;
    } text;
    struct { UIColor background_color; UICornerRadii radii; void* data; } image;  // also custom
    struct { bool horizontal, vertical; } scissor;
  } data;
  f32 baseline;
  void* user_data;
  u32 id;
  i16 z_index;
  f32 opacity, second_factor;
  UITransform transform;
  i32 clip_path_index;
  i32 command_type;  // UI_RENDER_COMMAND_*
};

struct UIRenderCommandArray {
  i32 capacity;
  i32 length;
  UIRenderCommand* items;
};

struct UIClipPathNodeArray {
  i32 length;
  UIClipPathNode* items;
};

struct UIElementData {
  UIBox box;
  bool found;
};

struct UIScrollContainerQuery {
  UIVec2* scroll_position;
  f32 container_width, container_height;
  f32 content_width, content_height;
  UIClipConfig clip;
  bool found;
};

struct UITextDimensions { f32 width, height, ascent; };
struct UITextSlice { i32 length; const char* chars; const char* base_chars; };
typedef UITextDimensions (*UIMeasureTextFunction)(UITextSlice text, UITextConfig* config, void* user_data);

struct UILayoutContext;

// ---- Context, memory and ids ------------------------------------------------------------------

u32 lay_min_memory_size(void);  // bytes a context needs with the current capacities
UILayoutArena lay_create_arena(uintptr_t capacity, void* memory);
// Places a context in the arena (null when the block cannot hold the record) and makes it current.
UILayoutContext* Lay_Initialize(UILayoutArena arena, f32 width, f32 height, UILayoutErrorHandler handler);
void lay_set_current_context(UILayoutContext* context);
UILayoutContext* lay_get_current_context(void);
void Lay_SetMaxElementCount(i32 count);
void Lay_SetMaxMeasureTextCacheWordCount(i32 count);
i32 lay_get_max_element_count(void);
i32 lay_get_max_measure_text_cache_word_count(void);
void Lay_SetMeasureTextFunction(UIMeasureTextFunction function, void* user_data);
UIMeasureTextFunction lay_measure_text_function(void);
void* lay_measure_text_user_data(void);
void lay_set_layout_dimensions(f32 width, f32 height);
// A statically allocated NUL-terminated text (inline, so a literal's length is known when compiled).
static inline UILayoutString lay_string(const char* text) {
  return UILayoutString{true, (i32)__builtin_strlen(text), text};
}
UIElementId lay_hash_string(UILayoutString key, u32 offset, u32 seed);
// The two halves of lay_hash_string: the string's running hash, and the id made of it.
static inline u32 lay_hash_string_base(const char* chars, i32 length, u32 seed) {
  u32 base = seed;
#pragma GCC unroll 32  // a literal's loop is unrolled whole, so its hash folds to a constant
  for (i32 i = 0; i < length; ++i) {
    base += (u32)(i32)(i8)chars[i];
    base += base << 10;
    base ^= base >> 6;
  }
  return base;
}
static inline UIElementId lay_hash_string_from_base(u32 base, UILayoutString key, u32 offset) {
  u32 hash = base + offset;
  hash += hash << 10;
  hash ^= hash >> 6;
  hash += hash << 3;
  hash ^= hash >> 11;
  hash += hash << 15;
  base += base << 3;
  base ^= base >> 11;
  base += base << 15;
  // The record is put together as four 8-byte words (padding zero). Filled field by field it was
  // built in a temporary with narrow stores and copied on with 16-byte loads, which wait for
  // those stores to retire; whole words go straight to where the id is stored.
  u64 words[4] = {(u64)(hash + 1) | (u64)offset << 32, (u64)(base + 1),
                  (u64)(key.is_statically_allocated ? 1u : 0u) | (u64)(u32)key.length << 32, (u64)(uintptr_t)key.chars};
  UIElementId id;
  __builtin_memcpy(&id, words, sizeof id);
  return id;
}
// lay_hash_string of a NUL-terminated text; a literal's running hash is worked out when compiled.
static inline UIElementId lay_hash_text(const char* text, u32 offset, u32 seed) {
  if (__builtin_constant_p(__builtin_strlen(text)) && __builtin_strlen(text) <= 32) {
    i32 n = (i32)__builtin_strlen(text);
    return lay_hash_string_from_base(lay_hash_string_base(text, n, seed), UILayoutString{true, n, text}, offset);
  }
  return lay_hash_string(lay_string(text), offset, seed);
}
UIElementId lay_hash_number(u32 number, u32 seed);
UIElementId lay_get_element_id(UILayoutString key);
UIElementId lay_id(const char* text);          // lay_get_element_id of a static text
UIElementId lay_idi(const char* text, u32 index);
i32 lay_hash_item_count(void);  // records in the per-id table (tests and diagnostics)

// ---- Declaring elements -----------------------------------------------------------------------

void lay_begin_layout(void);
void lay_open_element(void);
void lay_configure_open_element(UIElementDecl decl);
void lay_configure_open_element_ptr(const UIElementDecl* decl);
// The same with a declaration the caller no longer needs: it is bounded in place instead of copied.
void lay_configure_open_element_owned(UIElementDecl* decl);
void lay_close_element(void);
UIRenderCommandArray lay_end_layout(void);

// ---- Transforms -------------------------------------------------------------------------------

static inline UITransform ui_transform_identity(void) {
  UITransform t = {};
  t.a = 1;
  t.d = 1;
  return t;
}
static inline bool ui_transform_is_identity(const UITransform* t) {
  return t->a == 1 && t->b == 0 && t->c == 0 && t->d == 1 && t->tx == 0 && t->ty == 0 && t->px == 0 && t->py == 0 &&
         t->pw == 0;
}
UIVec2 ui_transform_point(const UITransform* t, UIVec2 p);
UITransform ui_transform_multiply(const UITransform* a, const UITransform* b);  // A . B, B first
bool ui_transform_invert(const UITransform* m, UITransform* out);  // out untouched on failure
// Local render and hit transforms of an element placed at box.
void lay_element_transform(const UILayoutElement* element, UIBox box, UITransform* render, UITransform* hit);

// ---- Results ----------------------------------------------------------------------------------

UIClipPathNodeArray lay_get_clip_path_nodes(void);
UIRenderCommand* lay_render_command_at(UIRenderCommandArray* array, i32 index);

// ---- Pointer, hit testing, scrolling and queries ---------------------------------------------

void lay_set_pointer_state(UIVec2 position, bool pointer_down);
i32 lay_get_pointer_state(void);
bool lay_pointer_over(UIElementId id);
const UIElementId* lay_get_pointer_over_ids(i32* count);
bool lay_hovered(void);
bool lay_hit_test(UIVec2 point);
UIElementData lay_get_element_data(UIElementId id);
UIScrollContainerQuery lay_get_scroll_container_data(UIElementId id);
UIVec2 lay_get_scroll_offset(void);
void lay_update_scroll_containers(bool drag_enabled, UIVec2 wheel_delta, f32 dt);
// Sets the hover callback of the open element (cleared when its id is declared again).
void lay_on_hover(void (*function)(UIElementId, UIVec2, i32, intptr_t), intptr_t user_data);
bool lay_point_in_rounded_box(UIVec2 point, UIBox box, const UILayoutElement* element);
