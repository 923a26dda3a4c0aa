// The game's UI kit over the engine UI: tt_ui_open configures every element the game opens
// (scaled by the UI scale, the fixed docking of the known panels and bars, the most recently
// opened panel on top, the hover, press and keyboard-focus looks), tt_ui_interact reports hover
// and click and registers the element for keyboard navigation, the colour theme of the two visual
// styles, the game's text style and text element; and the widgets built on them (button, icon
// button, menu row, text input, panel pager), the seat colours and names. Main lane, inside the
// UI frame.
#pragma once

#include "engine/ui/ui_field_widget.h"
#include "engine/ui/ui_pointer.h"
#include "tabletop/app/tt_app.h"

enum : u32 { TT_UI_PANELS = 27, TT_UI_FOCUS_MAX = 512, TT_UI_STAMP_WRAP = 30000 };

// 24 colours (RGBA 0..255) and the large, medium and small corner radii.
struct TtUiTheme {
  UIColor colors[24];
  f32 radius_large, radius_medium, radius_small;
};

// A world resource the kit found once: its 1-based index stays valid for the world's life, and
// the name's hash at that index tells a world made anew at the same address apart.
struct TtUiKitResource {
  const EcsWorld* world;
  u32 index, hash;
};

// The full top toolbar's width as last measured, and what it was measured with: the measuring UI,
// its font arrivals so far, the UI scale and the Online button's label (0 none, 1 "Online",
// 2 "Online*").
struct TtUiKitToolbarWidth {
  const UISystem* ui;
  u32 generation;
  f32 scale;
  u32 online;
  f32 width;
  u32 valid;
};

// The kit's frame context: the shell record and the world it reads, plus the bookkeeping the
// shell record does not hold.
struct TtUiKit {
  TtAccess* access;  // null: elements are configured unscaled and undecorated
  UISystem* ui;
  EcsWorld* world;   // settings (visual style, colour-blind), seat names
  u32 turn_details;  // the turn tracker shows its details
  u32 open_counter;  // panel openings so far (stamps)
  u32 panel_element[TT_UI_PANELS];  // element id per panel index
  u64 current_element;  // id of the element configured last
  u32 current_panel;    // panel index of the element configured last
  u64 current_clip;     // the last clipping element's id
  u64 stamp_frame;      // the UI frame whose first element checked the stamps
  TtUiKitResource settings, ux, names;  // the settings, UX and player names records, found by name once
  TtUiKitToolbarWidth toolbar_width;  // the toolbar's labels measured once, not every frame
};

struct TtUiInteract {
  u32 clicked, held, hovered;
};

typedef UITextStyle TtTextStyle;

// A text that lives for the whole run (a literal, an entry of a static table): the layout keeps it
// by its pointer, neither copied into the frame nor hashed to be measured. TT_LASTING takes a
// literal and knows its length; tt_lasting measures any other text of static storage. Texts
// formatted into buffers go as plain const char* (copied into the frame).
struct TtLasting {
  const char* chars;
  u32 length;
};
#define TT_LASTING(literal) TtLasting{"" literal, (u32)sizeof(literal) - 1}
inline TtLasting tt_lasting(const char* text) { return TtLasting{text, text ? (u32)__builtin_strlen(text) : 0u}; }

// A widget text that is either lasting or copied into the frame. TT_TEXT makes one of any text
// expression: a string literal (or null) written at the call is known to be one when compiled and
// goes as lasting; anything else (a buffer, a table entry, a choice between literals) is copied.
struct TtText {
  const char* chars;
  u32 length;
  bool lasting;
};
inline TtText tt_text(const char* text, bool lasting) { return TtText{text, text ? (u32)__builtin_strlen(text) : 0u, lasting}; }
#define TT_TEXT(text) tt_text((text), __builtin_constant_p(text))

// ---- Elements and docking ---------------------------------------------------------------------

// The panel index of an element id (hash of a known name), 0 when none; CloudMenu only while the
// cloud menu is marked open.
u32 tt_panel_index_of_id(u32 id, bool cloud_menu_open);
// Configures the element just opened (lay_open_element) from its declaration, adjusted in place.
void tt_ui_open(TtUiKit* kit, UIElementDesc* decl);
// The same for a plain box (an element that is not floating and has no effects), declared by its
// few fields.
void tt_ui_open_box(TtUiKit* kit, UIBoxDesc* decl);
// Hover, hold and click of the element just opened; registers it for keyboard focus.
TtUiInteract tt_ui_interact(TtUiKit* kit, const InputSnapshot* input);
// Registers element `id` for keyboard focus as tt_ui_interact does, without opening it: a list
// that leaves the elements out of its view undeclared keeps them in the focus order.
void tt_ui_focus_register(TtUiKit* kit, u64 id);
f32 tt_tutorial_strip_height(const TtAccess* access);
f32 tt_turn_tracker_width(const TtAccess* access, bool details);

// ---- Theme and text ---------------------------------------------------------------------------

void tt_ui_theme_make(TtUiTheme* out, u32 style);
void tt_ui_theme(TtUiTheme* out, EcsWorld* world);
// The theme of the kit's world's visual style, as tt_ui_theme makes it (the kit keeps where the
// settings are); never null.
const TtUiTheme* tt_ui_kit_theme(TtUiKit* kit);
// The kit's world's settings (null when it has none) and UX state (tt_ux_state's record), the
// lookups kept in the kit.
const TtSettings* tt_ui_kit_settings(TtUiKit* kit);
// The settings as tt_settings gives them (added to the world when missing), the lookup kept in
// the kit.
TtSettings* tt_ui_kit_settings_add(TtUiKit* kit);
TtUxState* tt_ui_kit_ux(TtUiKit* kit);
// The kit's world's player names (the "TtPlayerNames" resource; null when it has none), the lookup
// kept in the kit.
const TtPlayerNames* tt_ui_kit_player_names(TtUiKit* kit);
// lroundf's whole number without its call, for the sizes and gaps: from 0.5 up to 2^22 adding one
// half is exact or rounds up to the next whole number only where lroundf does, so truncating the
// sum rounds alike; from 0 to below one half it is 0 (most gaps are 0); elsewhere lroundf itself.
static inline i64 tt_ui_round_half_away(f32 x) {
  if (x >= 0.5f && x < 4194304.0f) return (i64)(x + 0.5f);
  if (x >= 0 && x < 0.5f) return 0;
  return (i64)__builtin_lroundf(x);
}
// The UI-scaled text size: round(max(size, 11) x scale), a whole number.
static inline f32 tt_ui_text_size(const TtUiKit* kit, f32 size) {
  if (!kit || !kit->access) return size;
  // fmaxf's result (NaN gives 11), inline
  return (f32)(u16)tt_ui_round_half_away((size > 11 ? size : 11.0f) * kit->access->ui_scale);
}
void tt_ui_text_style_scaled(const TtUiKit* kit, TtTextStyle* out, TtTextStyle* in);
void tt_ui_text(String text, const TtTextStyle* style);
// A text element in the kit's text size rule with only a weight, a colour and a wrap mode (the
// style's other fields zero), as tt_ui_text gives it with such a style. Main lane.
// Declared by its four fields, without a style record to fill and read.
static inline void tt_ui_plain_text(const TtUiKit* kit, UILayoutString text, f32 size, u16 weight, UIColor color, i32 wrap) {
  ui_text_plain(text, tt_ui_text_size(kit, size), weight, color, wrap);
}
void tt_ui_text_lasting(TtLasting text, const TtTextStyle* style);

// ---- Widgets ----------------------------------------------------------------------------------

u32 tt_ui_button(TtUiKit* kit, const InputSnapshot* input, UIElementId id, const char* label, bool active);
u32 tt_ui_button(TtUiKit* kit, const InputSnapshot* input, UIElementId id, TtLasting label, bool active);
u32 tt_ui_icon_button(TtUiKit* kit, const InputSnapshot* input, const char* id_name, const char* label, bool active);
u32 tt_ui_menu_row(TtUiKit* kit, const InputSnapshot* input, UIElementId id, const char* label, const char* hint,
                   bool selected);
u32 tt_ui_menu_row(TtUiKit* kit, const InputSnapshot* input, UIElementId id, TtText label, TtText hint, bool selected);
// A one-line input over the text-field widget; returns the widget's result.
WuiTextFieldResult tt_ui_text_input(TtUiKit* kit, const InputSnapshot* input, f32 frame_time, UITextField* field,
                                    UIElementId id, const char* placeholder, u32 focus_request);
// The page-up and page-down strip under the top panel (UI scale 1.5 and above).
void tt_ui_panel_pager(TtUiKit* kit, const InputSnapshot* input);

// The task-progress toast: a floating "TaskProgress" element at (10, 8) from the window's top-left
// corner holding the text (nothing for null).
void tt_task_progress_toast(TtUiKit* kit, const char* text);

// ---- Seats ------------------------------------------------------------------------------------

void tt_seat_color(f32 out[3], EcsWorld* world, u32 seat);
// The same from the settings already found (null: none).
void tt_seat_color_of(f32 out[3], const TtSettings* settings, u32 seat);
void tt_seat_color_rgba(f32 out[4], EcsWorld* world, u32 kind);
// The name shown for a seat: overrides, the room's names, the local name, then the default.
String tt_seat_player_name(EcsWorld* world, u32 seat);
// Copies a message into a 64-byte string, cut at the last whole code point within 63 bytes.
u32 tt_ui_string64_cut(String64Bytes* out, const char* text);
