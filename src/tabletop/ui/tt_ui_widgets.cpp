// The kit's upper half: button, icon button, menu row, text input, the panel pager, seat colours
// and seat names.
#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui_text_layout.h"
#include "tabletop/tt_settings.h"
#include "tabletop/ui/tt_ui_kit.h"

// A widget's label: a lasting one goes to the layout as it is, any other is copied into the frame.
struct TtLabel {
  // Bytes of text, valid for the whole run when lasting is set; otherwise needed only until
  // tt__label has copied them.
  const char* chars;
  // Length in bytes without the terminator. Zero stands for an empty text as well as a null one,
  // and tt__label then stops before it looks at chars.
  u32 length;
  bool lasting;
};

// Measures the text but doesn't copy it: the copy is made in tt__label, so the caller's buffer
// must stay unchanged until the widget call returns.
static TtLabel tt__passing(const char* text) { return TtLabel{text, text ? (u32)strlen(text) : 0u, false}; }

static void tt__label(const TtUiKit* kit, TtLabel label, f32 size, u16 weight, UIColor color, i32 wrap) {
  // An empty label declares no text element at all, so the box around it holds nothing.
  if (label.length == 0) return;
  // The layout keeps the pointer beyond this call, so a text from a caller's buffer needs a copy
  // that lives as long as the frame.
  const char* chars = label.lasting ? label.chars : ui_frame_strdup(label.chars, label.length);
  tt_ui_plain_text(kit, UILayoutString{label.lasting, (i32)label.length, chars}, size, weight, color, wrap);
}

// A button's box as far as every button has it, made when compiled (as the menu row is, below);
// buttons and menu rows are plain boxes, declared by a box's few fields.
static constexpr UIBoxDesc TT_BUTTON_DESC = [] {
  UIBoxDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_FIT};
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  return d;
}();

// Shared body of the buttons; the sizes are given unscaled, as tt_ui_open_box applies the UI
// scale. The colours have to be in the declaration before the element is configured, so the hover
// for them is asked of the layout by id, while the click comes from tt_ui_interact once the
// element is open. Returns nonzero when clicked.
static u32 tt__button(TtUiKit* kit, const InputSnapshot* input, UIElementId id, TtLabel label, bool active, f32 height,
                      f32 pad, f32 radius_less, f32 label_size) {
  const TtUiTheme& t = *tt_ui_kit_theme(kit);
  // An id of 0 names no element, so such a button keeps its resting colours.
  bool hovered = id.id && lay_pointer_over(id);
  UIBoxDesc d = TT_BUTTON_DESC;
  d.id = id;
  d.height = UISizingAxis{height, height, LAY_SIZING_FIXED};
  d.padding_left = d.padding_right = pad;
  // Colours 9 and 10 are the resting and hovered fill of an ordinary button, 12 and 13 those of an
  // active one.
  d.background_color = t.colors[active ? (hovered ? 13 : 12) : (hovered ? 10 : 9)];
  f32 r = t.radius_small - radius_less;
  d.corner_radius = UICornerRadii{r, r, r, r};
  // Hovering wins over the active state here: a hovered button has border colour 7 whether it is
  // active or not.
  d.border_color = hovered ? t.colors[7] : t.colors[active ? 14 : 11];
  lay_open_element();
  tt_ui_open_box(kit, &d);
  // Has to stand between opening and closing, since it reports on the element just opened; after
  // the label it would still be this box, but after lay_close_element it would not.
  TtUiInteract hit = tt_ui_interact(kit, input);
  tt__label(kit, label, label_size, 600, t.colors[17], 0);
  lay_close_element();
  return hit.clicked;
}

// A text button is 26 high with 9 of padding at each side, corners one unit tighter than the
// theme's small radius, and text of size 12.
u32 tt_ui_button(TtUiKit* kit, const InputSnapshot* input, UIElementId id, const char* label, bool active) {
  return tt__button(kit, input, id, tt__passing(label), active, 26, 9, 1, 12);
}

// The label's pointer goes to the layout uncopied. A null label is given length 0, whatever length
// came with it.
u32 tt_ui_button(TtUiKit* kit, const InputSnapshot* input, UIElementId id, TtLasting label, bool active) {
  return tt__button(kit, input, id, TtLabel{label.chars, label.chars ? label.length : 0u, true}, active, 26, 9, 1, 12);
}

// Larger than the text button (32 high, 11 of padding, text 13) and with the full small radius.
// Its id is made from id_name, so two icon buttons shown together need different names.
u32 tt_ui_icon_button(TtUiKit* kit, const InputSnapshot* input, const char* id_name, const char* label, bool active) {
  return tt__button(kit, input, ui_id(id_name), tt__passing(label), active, 32, 11, 0, 13);
}

// A menu row's box and the growing box of its label, made when compiled: a row starts as a copy
// of the first (a clear of the whole descriptor and the writes after it cost more) and the second
// is configured as it is.
static constexpr UIBoxDesc TT_MENU_ROW_DESC = [] {
  // The row is as wide as its parent allows and as high as its content, but between 25 and 64
  // before scaling.
  UIBoxDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{25, 64, LAY_SIZING_FIT};
  d.padding_left = d.padding_right = 8;
  d.padding_top = d.padding_bottom = 3;
  d.child_gap = 6;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.background_color = UIColor{32, 37, 46, 230};
  d.corner_radius = UICornerRadii{5, 5, 5, 5};
  d.border_color = UIColor{255, 255, 255, 22};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  return d;
}();
static constexpr UIBoxDesc TT_GROW_DESC = [] {
  // Taking all the width left over, this box pushes the hint that follows it to the row's right
  // end.
  UIBoxDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  return d;
}();

// Shared body of both menu rows: the outer box takes the click, an inner growing box holds the
// label, and the hint stands after it. Returns nonzero when the row was clicked.
static u32 tt__menu_row(TtUiKit* kit, const InputSnapshot* input, UIElementId id, TtLabel label, TtLabel hint, bool selected) {
  UIBoxDesc d = TT_MENU_ROW_DESC;
  d.id = id;
  // Changes the local copy only, so the shared description keeps its ordinary colour for the next
  // row.
  if (selected) d.background_color = UIColor{46, 128, 92, 235};
  lay_open_element();
  tt_ui_open_box(kit, &d);
  TtUiInteract hit = tt_ui_interact(kit, input);
  lay_open_element();
  // Configured directly and not through the kit, so the kit's record of the element configured
  // last still means the row.
  ui_configure_sized(UIElementId{}, TT_GROW_DESC.width, TT_GROW_DESC.height);
  // A label too long for its box ends in an ellipsis.
  tt__label(kit, label, 12, 600, UIColor{240, 244, 250, 255}, LAY_WRAP_ELLIPSIS_END);
  lay_close_element();
  if (hint.length)
    tt__label(kit, hint, 10, 700, selected ? UIColor{234, 244, 238, 255} : UIColor{183, 198, 213, 255}, 0);
  lay_close_element();
  return hit.clicked;
}

u32 tt_ui_menu_row(TtUiKit* kit, const InputSnapshot* input, UIElementId id, const char* label, const char* hint,
                   bool selected) {
  return tt__menu_row(kit, input, id, tt__passing(label), tt__passing(hint), selected);
}

// Each text keeps its own lasting mark, so a literal label can stand beside a hint formatted into
// a buffer. Null texts are given length 0.
u32 tt_ui_menu_row(TtUiKit* kit, const InputSnapshot* input, UIElementId id, TtText label, TtText hint, bool selected) {
  return tt__menu_row(kit, input, id, TtLabel{label.chars, label.chars ? label.length : 0u, label.lasting},
                      TtLabel{hint.chars, hint.chars ? hint.length : 0u, hint.lasting}, selected);
}

WuiTextFieldResult tt_ui_text_input(TtUiKit* kit, const InputSnapshot* input, f32 frame_time, UITextField* field,
                                    UIElementId id, const char* placeholder, u32 focus_request) {
  // The kit draws the frame of the field and wui_text_field_body fills it in. The body has to run
  // while the element is open, because it declares its content inside it.
  const TtUiTheme& t = *tt_ui_kit_theme(kit);
  UIElementDesc d = {};
  d.id = id;
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{32, 32, LAY_SIZING_FIXED};
  d.background_color = t.colors[21];
  d.corner_radius = UICornerRadii{t.radius_small, t.radius_small, t.radius_small, t.radius_small};
  d.border_color = t.colors[22];
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  tt_ui_open(kit, &d);
  // A field that already has this id skips tt_ui_interact altogether. Otherwise a click turns into
  // a focus request in the same frame, on top of any the caller made.
  if (!ui_text_field_has_id(field, id.id) && tt_ui_interact(kit, input).clicked) focus_request = 1;
  WuiTextFieldStyle style = {};
  style.placeholder = placeholder ? lay_string(placeholder) : UILayoutString{};
  // This size goes to the field widget and not through the kit's text helpers, so the scale is
  // applied here: 13 at a scale of 1.5 is 19.5, without rounding. With no kit or access record the
  // scale is 1.
  style.font_size = 13 * (kit && kit->access ? kit->access->ui_scale : 1.0f);
  style.text_color = t.colors[17];
  style.placeholder_color = t.colors[19];
  style.caret_color = t.colors[20];
  style.autofocus = focus_request;
  WuiTextFieldResult result = {};
  wui_text_field_body(&result, kit ? kit->ui : nullptr, input, frame_time, field, id.id, &style);
  lay_close_element();
  return result;
}

// Scrolls the top panel by writing to the scroll position the layout hands out. The position is 0
// at the top and grows negative downwards.
void tt_ui_panel_pager(TtUiKit* kit, const InputSnapshot* input) {
  TtAccess* a = kit ? kit->access : nullptr;
  // Layer 0 means no panel is on top, and an index of TT_UI_PANELS or more would read past
  // panel_element. A scale of exactly 1.5 does get the strip.
  if (!a || a->top_layer == 0 || a->top_layer >= TT_UI_PANELS || a->ui_scale < 1.5f) return;
  u32 top = a->top_layer;
  // layer_request holds one bit per panel index; a top panel whose bit is not set gets no strip.
  if (!((a->layer_request >> top) & 1u)) return;
  UIElementId panel = {};
  // The kit stores only the id's hash, which is what the two lookups below go by.
  panel.id = kit->panel_element[top];
  UIScrollContainerQuery q = lay_get_scroll_container_data(panel);
  UIElementData box = lay_get_element_data(panel);
  // No strip without a scroll container, or when the content is less than 2 units higher than the
  // view: a view of 400 needs content of at least 402.
  if (!q.found || !box.found || !q.scroll_position || q.container_height < 1 || q.content_height < q.container_height + 2)
    return;
  UIElementDesc d = {};
  d.id = ui_id("PanelPager");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  // Puts the strip at the panel's left edge, 2 units under its bottom.
  d.floating.offset = UIVec2{box.box.x, box.box.y + box.box.height + 2};
  d.floating.z_index = 31000;
  d.padding_left = d.padding_right = 3;
  d.padding_top = d.padding_bottom = 2;
  d.child_gap = 4;
  d.background_color = UIColor{24, 31, 40, 255};
  lay_open_element();
  tt_ui_open(kit, &d);
  // Replaces the index that opening the strip recorded, so that the buttons below are opened with
  // the paged panel as the current one.
  kit->current_panel = top;
  f32 view = q.container_height;
  // The button stands before the key test on purpose: the other way round, a key press would skip
  // the call and the button would be missing for that frame.
  bool up = tt_ui_button(kit, input, ui_id("PanelPageUp"), TT_LASTING("Page up"), false) ||
            (input && input->keys[QX_KEY_PAGE_UP].pressed);
  // Moves by 85 percent of the view, so some of the old content stays visible, and stops at the
  // top. With a view of 400 a page is 340: from -500 to -160, then to 0 and not 180.
  if (up) q.scroll_position->y = fminf(q.scroll_position->y + 0.85f * view, 0);
  bool down = tt_ui_button(kit, input, ui_id("PanelPageDown"), TT_LASTING("Page down"), false) ||
              (input && input->keys[QX_KEY_PAGE_DOWN].pressed);
  // The lowest position shows the end of the content: with a view of 400 and content of 1000 it is
  // -600, so a page down from -340 stops there and not at -680.
  if (down) q.scroll_position->y = fmaxf(q.scroll_position->y - 0.85f * view, view - q.content_height);
  lay_close_element();
}

void tt_task_progress_toast(TtUiKit* kit, const char* text) {
  if (!text) return;
  UIElementDesc d = {};
  d.id = ui_id("TaskProgress");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.offset = UIVec2{10, 8};
  d.padding_left = d.padding_right = 8;
  d.padding_top = d.padding_bottom = 5;
  d.background_color = UIColor{24, 31, 40, 255};
  d.corner_radius = UICornerRadii{6, 6, 6, 6};
  lay_open_element();
  tt_ui_open(kit, &d);
  TtTextStyle st = {};
  f32 scale = kit && kit->access ? kit->access->ui_scale : 1.0f;
  // The scale is worked into the size here because tt_ui_text is given no kit: at a scale of 1.25,
  // 12 becomes 15.
  st.size = roundf(12 * scale);
  st.color = UIColor{232, 240, 249, 255};
  const u32 n = (u32)strlen(text);
  tt_ui_text(String{ui_frame_strdup(text, n), n}, &st);
  lay_close_element();
}

// ---- Seats -------------------------------------------------------------------------------------

static const f32 TT_SEAT_COLORS[2][4][3] = {
    {{0.96f, 0.74f, 0.26f}, {0.36f, 0.80f, 0.50f}, {0.40f, 0.60f, 0.98f}, {0.92f, 0.40f, 0.38f}},
    {{0.90f, 0.62f, 0.00f}, {0.34f, 0.71f, 0.91f}, {0.00f, 0.62f, 0.45f}, {0.80f, 0.47f, 0.65f}},
};

// Looks the record up by name on each call and, unlike tt_settings, doesn't add it when missing.
// Index 0 means not found, and the result is then null.
static const TtSettings* tt__settings(EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TtSettings") : 0;
  return index ? (const TtSettings*)ecs_resource_get(world, index) : nullptr;
}

void tt_seat_color(f32 out[3], EcsWorld* world, u32 seat) { tt_seat_color_of(out, tt__settings(world), seat); }

void tt_seat_color_of(f32 out[3], const TtSettings* s, u32 seat) {
  // The second set of colours is for the colour-blind setting; without settings the first is used.
  // Seats wrap round, so seat 5 has the colour of seat 1.
  const f32* c = TT_SEAT_COLORS[s && s->colorblind ? 1 : 0][seat % 4];
  out[0] = c[0], out[1] = c[1], out[2] = c[2];
}

// Kinds 0 to 3 are seats, 4 is a near-white, 5 a gold, and any higher number a dark grey; all
// share the same alpha.
void tt_seat_color_rgba(f32 out[4], EcsWorld* world, u32 kind) {
  if (kind < 4) {
    tt_seat_color(out, world, kind);
  } else {
    static const f32 other[3][3] = {{0.96f, 0.97f, 1.0f}, {0.98f, 0.78f, 0.22f}, {0.12f, 0.14f, 0.18f}};
    const f32* c = other[kind == 4 ? 0 : (kind == 5 ? 1 : 2)];
    out[0] = c[0], out[1] = c[1], out[2] = c[2];
  }
  out[3] = 0.96f;
}

static const char* const TT_SEAT_NAMES[4] = {"South", "West", "North", "East"};

// The result points into the record, so it lasts only as long as the record and its text stay as
// they are. The length is cut to 32 bytes.
static String tt__name(const TtPlayerName& n) { return String{n.text, n.length < 32 ? n.length : 32u}; }

String tt_seat_player_name(EcsWorld* world, u32 seat) {
  if (seat > 3) return String{"Spectator", 9};
  const TtSettings* s = tt__settings(world);
  // A hotseat name comes before everything else, the room's name for the seat included.
  if (s && s->hotseat_names[seat].length > 0) return tt__name(s->hotseat_names[seat]);
  u32 index = world ? ecs_resource_find(world, "TtPlayerNames") : 0;
  const TtPlayerNames* names = index ? (const TtPlayerNames*)ecs_resource_get(world, index) : nullptr;
  bool local = s && s->display_name.length > 0;
  if (names && names->seat_names[seat].length > 0) {
    String n = tt__name(names->seat_names[seat]);
    bool guest = n.len == 5 && memcmp(n.value, "Guest", 5) == 0;
    // Just one case turns the room's name down: seat 0 called "Guest" while there is no local name
    // and settings_ready is not set. That seat then falls through to "South".
    if (seat != 0 || !(guest && !local && !names->settings_ready)) return n;
  }
  // The local display name stands for seat 0 only, and only when the room gave that seat no name.
  if (seat == 0 && local) return tt__name(s->display_name);
  return String{TT_SEAT_NAMES[seat], (u32)strlen(TT_SEAT_NAMES[seat])};
}

u32 tt_ui_string64_cut(String64Bytes* out, const char* text) {
  u32 n = text ? (u32)strlen(text) : 0;
  if (n > 63) {
    // Leaves one of the 64 bytes for the terminator. text[63] is the first byte left out; if it
    // continues a sequence, the cut moves back to that sequence's start. With 62 ASCII bytes and
    // then a three-byte character, n goes from 63 to 62 and the whole character is dropped.
    n = 63;
    while (n > 0 && ((u8)text[n] & 0xC0) == 0x80) n--;  // the start of the sequence that did not fit
  }
  // Skipped for length 0, where text may be null.
  if (n) memcpy(out->value, text, n);
  out->value[n] = 0;
  out->len = n;
  return n;
}
