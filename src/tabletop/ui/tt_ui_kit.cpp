// The kit's lower half: tt_ui_open (scaling, colour remap, docking of the known panels and bars,
// z-order by opening, the looks), tt_ui_interact, the theme and the text element.
#include "tabletop/ui/tt_ui_kit.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "engine/ui/ui_internal.h"
#include "engine/ui/ui_text_layout.h"
#include "tabletop/tt_session.h"
#include "tabletop/ui/tt_toolbar.h"

struct TtPanelName {
  const char* name;
  u32 index;
};

static const TtPanelName TT_PANEL_NAMES[] = {
    {"DropTable", 1},          {"DropPieces", 1},      {"DropTools", 1},      {"DropView", 1},
    {"SpawnPanel", 2},         {"TableSettingsPanel", 3}, {"ToolboxPanel", 4}, {"SettingsPanel", 5},
    {"HelpPanel", 6},          {"ChatPanel", 7},       {"NotebookPanel", 8},  {"InspectorPanel", 9},
    {"OnlinePanel", 10},       {"ContextMenu", 11},    {"SearchModal", 12},   {"TutorialCard", 13},
    {"WelcomePanel", 14},      {"CommandPanel", 15},   {"CloudMenu", 16},     {"DrawBar", 17},
    {"GizmoBar", 18},          {"PerfHud", 19},        {"TtsImportPanel", 20}, {"RecoveryBanner", 21},
    {"VoicePanel", 22},        {"PlayerNamePanel", 23}, {"ScorePanel", 24},   {"PickerPanel", 25},
    {"ClassicRulesPanel", 26},
};
static const f32 TT_PANEL_BASE_WIDTH[TT_UI_PANELS] = {326, 326, 326, 326, 326, 326, 360, 326, 326, 440, 326, 326, 360, 326,
                                                      326, 326, 326, 326, 326, 326, 440, 326, 326, 326, 326, 326, 440};
static const u32 TT_PANEL_RIGHT_MASK = (1u << 3) | (1u << 4) | (1u << 5) | (1u << 8) | (1u << 9) | (1u << 10) |
                                       (1u << 13) | (1u << 16) | (1u << 22) | (1u << 23) | (1u << 24) | (1u << 25);

// The id of one of the kit's own names (literals and constant tables, so their addresses stay):
// docking compares every root element against some forty of them, so each is hashed once and
// then found by its address. Main lane.
static u32 tt__id(const char* name) {
  enum : u32 { SLOTS = 128 };
  static const char* names[SLOTS];
  static u32 ids[SLOTS];
  u32 h = (u32)(((uintptr_t)name >> 3) * 2654435761u) & (SLOTS - 1);
  for (u32 k = 0; k < SLOTS; k++, h = (h + 1) & (SLOTS - 1)) {
    if (names[h] == name) return ids[h];
    if (!names[h]) {
      ids[h] = ui_id(name).id;
      names[h] = name;
      return ids[h];
    }
  }
  return ui_id(name).id;
}

enum : u32 { TT_PANEL_NAME_COUNT = sizeof(TT_PANEL_NAMES) / sizeof(TT_PANEL_NAMES[0]) };

// The ids of the panel names, hashed at the first use: every root element of a frame is looked
// up among them. Main lane.
static const u32* tt__panel_ids() {
  static u32 ids[TT_PANEL_NAME_COUNT];
  static bool ready;
  if (!ready) {
    for (u32 i = 0; i < TT_PANEL_NAME_COUNT; i++) ids[i] = tt__id(TT_PANEL_NAMES[i].name);
    ready = true;
  }
  return ids;
}

u32 tt_panel_index_of_id(u32 id, bool cloud_menu_open) {
  if (id == 0) return 0;
  const u32* ids = tt__panel_ids();
  for (u32 i = 0; i < TT_PANEL_NAME_COUNT; i++)
    if (ids[i] == id) return TT_PANEL_NAMES[i].index == 16 && !cloud_menu_open ? 0u : TT_PANEL_NAMES[i].index;
  return 0;
}

f32 tt_tutorial_strip_height(const TtAccess* a) {
  if (!a || !a->tutorial_open) return 0;
  return fminf(0.16f * a->window_height, 64 * a->ui_scale) + 4;
}

f32 tt_turn_tracker_width(const TtAccess* a, bool details) {
  if (!a) return 0;
  f32 f = a->ui_scale >= 1.5f && !details ? 0.27f : 0.405f;
  return fminf(a->ui_scale * (details ? 248.0f : 210.0f), a->window_width * f);
}

static inline i64 tt__round_half_away(f32 x) { return tt_ui_round_half_away(x); }

// ---- tt_ui_open --------------------------------------------------------------------------------

static UISizingAxis tt__fit(f32 max) { return UISizingAxis{0, max, LAY_SIZING_FIT}; }

static UIVec2 tt__scroll(UIElementId id) {
  UIScrollContainerQuery q = lay_get_scroll_container_data(id);
  return q.found && q.scroll_position ? *q.scroll_position : UIVec2{0, 0};
}

// Renumbers the open panels' stamps 1..n in their order once the counter reaches the wrap, so a
// new panel still opens above the others.
static void tt__stamps_renumber(TtUiKit* kit) {
  TtAccess* a = kit->access;
  u32 open = a->layer_request | a->layer_mask;
  u32 order[TT_UI_PANELS];
  u32 n = 0;
  for (u32 i = 1; i < TT_UI_PANELS; i++)
    if ((open >> i) & 1u) order[n++] = i;
  for (u32 i = 1; i < n; i++)  // insertion sort by stamp
    for (u32 j = i; j > 0 && a->layer_stamp[order[j - 1]] > a->layer_stamp[order[j]]; j--) {
      u32 t = order[j];
      order[j] = order[j - 1], order[j - 1] = t;
    }
  for (u32 i = 1; i < TT_UI_PANELS; i++)
    if (!((open >> i) & 1u)) a->layer_stamp[i] = 0;
  for (u32 k = 0; k < n; k++) a->layer_stamp[order[k]] = k + 1;
  kit->open_counter = n;
}

static void tt__dock_own_rule(TtAccess* a, UIElementDesc* d, u32 index);

// A drop menu sits under the toolbar button that opens it, which also gets the focus back.
static void tt__dock_drop_menu(TtAccess* a, UIElementDesc* d, f32 width) {
  static const char* const drops[4] = {"DropTable", "DropPieces", "DropTools", "DropView"};
  static const char* const buttons[4] = {"BtnMenuTable", "BtnMenuPieces", "BtnMenuTools", "BtnMenuView"};
  for (u32 i = 0; i < 4; i++) {
    if (tt__id(drops[i]) != d->id.id) continue;
    a->layer_saved_focus[1] = tt__id(buttons[i]);
    a->layer_saved_layer[1] = 0;
    UIElementData button = lay_get_element_data(ui_id(buttons[i]));
    if (button.found) d->floating.offset.x = fminf(fmaxf(button.box.x, 10), fmaxf(a->window_width - width - 10, 10));
  }
}

// The last layout's box of a panel open in this or the last frame (found 0 otherwise).
static UIElementData tt__open_panel_box(TtUiKit* kit, u32 index) {
  UIElementData none = {};
  if (!(((kit->access->layer_request | kit->access->layer_mask) >> index) & 1u) || !kit->panel_element[index]) return none;
  UIElementId id = {};
  id.id = kit->panel_element[index];
  return lay_get_element_data(id);
}

// The table tools' panels of one side stack instead of covering each other: the chat goes under
// the draw bar on the left, the score tracker under the notebook on the right, and the picker
// under the notebook when no score tracker is open (beside one, it stands clear of that side).
// The stack stops at `lowest`, so a short window still shows the panel's top.
static f32 tt__dock_stack_top(TtUiKit* kit, u32 index, f32 top, f32 lowest) {
  u32 above = index == 7 ? 17u : (index == 24 || index == 25) ? 8u : 0u;
  if (!above) return top;
  UIElementData prev = tt__open_panel_box(kit, above);
  if (!prev.found || prev.box.height <= 0) return top;
  return fminf(fmaxf(top, prev.box.y + prev.box.height + 10), lowest);
}

static void tt__dock_panel(TtUiKit* kit, UIElementDesc* d, u32 index, f32 top) {
  TtAccess* a = kit->access;
  f32 s = a->ui_scale, W = a->window_width, H = a->window_height;
  u32 bit = 1u << index;
  bool was_open = ((a->layer_request | a->layer_mask) & bit) != 0;
  if (!was_open || kit->panel_element[index] != d->id.id) {
    if (kit->open_counter + 1 >= TT_UI_STAMP_WRAP) tt__stamps_renumber(kit);  // no UI frame to go by
    a->layer_stamp[index] = ++kit->open_counter;
    a->layer_saved_focus[index] = a->focus;
    a->layer_saved_layer[index] = a->focus_layer;
  }
  a->layer_request |= bit;
  kit->panel_element[index] = d->id.id;
  bool right = (TT_PANEL_RIGHT_MASK & bit) != 0;
  f32 width = fminf(fmaxf(TT_PANEL_BASE_WIDTH[index] * s, fminf(W - 20, 240)), fmaxf(0.44f * W, 240));
  d->width = UISizingAxis{width, width, LAY_SIZING_FIXED};
  i32 attach = right ? LAY_ATTACH_RIGHT_TOP : LAY_ATTACH_LEFT_TOP;
  d->floating.element_attach_point = d->floating.parent_attach_point = attach;
  d->floating.offset = UIVec2{right ? -10.0f : 10.0f, top};
  if (index == 1) tt__dock_drop_menu(a, d, width);
  f32 E = s >= 1.5f ? 62 * s + 26 : 28 * s + 26;
  if (index == 25 && ((a->layer_request | a->layer_mask) & (1u << 24))) {
    // The picker opens beside an open score tracker instead of over it, as far left as the window allows.
    f32 score = fminf(fmaxf(TT_PANEL_BASE_WIDTH[24] * s, fminf(W - 20, 240)), fmaxf(0.44f * W, 240));
    d->floating.offset.x = -fminf(10 + score + 10, fmaxf(W - width - 10, 10));
  } else {
    d->floating.offset.y = tt__dock_stack_top(kit, index, top, fmaxf(top, H - E - 72));
  }
  d->floating.z_index = (i16)(a->layer_stamp[index] % TT_UI_STAMP_WRAP + 10);
  d->height = tt__fit(fmaxf(H - d->floating.offset.y - E, 72));
  d->clip_vertical = 1;
  d->clip_horizontal = index != 26;
  d->no_scroll_horizontal = d->no_scroll_vertical = 0;
  UIVec2 scroll = tt__scroll(d->id);
  d->child_offset_x = scroll.x, d->child_offset_y = scroll.y;
  d->background_color = UIColor{24, 31, 40, 255};
  d->border_color = UIColor{91, 110, 126, 255};
  d->border_left = d->border_right = d->border_top = d->border_bottom = 1;
  d->corner_radius = UICornerRadii{8, 8, 8, 8};
  d->padding_left = d->padding_right = d->padding_top = d->padding_bottom = 10 * s;
  d->child_gap = (u16)(5 * s);
  tt__dock_own_rule(a, d, index);
}

// The tutorial card and the performance HUD keep their own places after the docking.
static void tt__dock_own_rule(TtAccess* a, UIElementDesc* d, u32 index) {
  f32 s = a->ui_scale, W = a->window_width;
  if (index == 13) {
    d->floating.element_attach_point = d->floating.parent_attach_point = LAY_ATTACH_CENTER_TOP;
    d->floating.offset = UIVec2{0, 44 * s + 16};
    f32 w = fmaxf(W - 20, 120), h = fmaxf(tt_tutorial_strip_height(a) - 4, 32);
    d->width = UISizingAxis{w, w, LAY_SIZING_FIXED};
    d->height = UISizingAxis{h, h, LAY_SIZING_FIXED};
    d->padding_left = d->padding_right = 10 * s;
    d->padding_top = d->padding_bottom = 5 * s;
    d->child_alignment_y = LAY_ALIGN_Y_CENTER;
  } else if (index == 19) {
    d->floating.element_attach_point = d->floating.parent_attach_point = LAY_ATTACH_RIGHT_BOTTOM;
    d->floating.offset = UIVec2{-14, -30 - 28 * s};
    d->width = tt__fit(fmaxf(0.48f * W, 240));
    d->height = UISizingAxis{0, 0, LAY_SIZING_FIT};
    d->clip_horizontal = d->clip_vertical = 0;
  }
}

// The fixed placement of the known bars and panels attached to the root.
static void tt__dock(TtUiKit* kit, UIElementDesc* d) {
  TtAccess* a = kit->access;
  f32 s = a->ui_scale, W = a->window_width, H = a->window_height;
  u32 id = d->id.id;
  u32 index = tt_panel_index_of_id(id, a->cloud_menu_open != 0);
  if (id && id == tt__id("HotseatCurtain")) {
    d->floating.z_index = 32760;
    d->background_color = UIColor{20, 26, 35, 255};
  } else if (id && id == tt__id("HotseatCard")) {
    d->floating.z_index = 32761;
  }
  f32 top = 44 * s + (a->tutorial_open ? fminf(0.16f * H, 64 * s) + 20 : 16.0f);
  f32 U = 28 * s, B = U + 26;
  if (id && (id == tt__id("TopToolbar") || id == tt__id("SessionBar"))) {
    d->width = tt__fit(fmaxf(W - 16, 120));
    d->clip_horizontal = 1;
    // A bar wider than the window keeps its first buttons (the menus) in view and cuts at the
    // right, where the scroll reaches the rest; centred, it lost both ends.
    d->child_alignment_x = LAY_ALIGN_X_LEFT;
    UIVec2 scroll = tt__scroll(d->id);
    d->child_offset_x = scroll.x, d->child_offset_y = scroll.y;
  } else if (id && id == tt__id("ToolbarTooltip")) {
    d->floating.offset.y = 44 * s + 14;
    d->width = tt__fit(fmaxf(W - 24, 120));
  } else if (id && id == tt__id("ToastBanner")) {
    d->floating.offset.y = -22 - 34 * s;
    d->width = tt__fit(fmaxf(W - 24, 120));
  } else if (id && (id == tt__id("HotkeyBar") || id == tt__id("StatusChip"))) {
    d->width = tt__fit(fmaxf(0.48f * W - 20, 100));
    d->clip_horizontal = 1;
  } else if (id && (id == tt__id("TurnTracker") || id == tt__id("DiceTray"))) {
    d->floating.offset.y = top;
    if (id == tt__id("TurnTracker")) {
      f32 w = tt_turn_tracker_width(a, kit->turn_details != 0);
      d->width = UISizingAxis{w, w, LAY_SIZING_FIXED};
    } else {
      d->width = tt__fit(fmaxf(0.46f * W, 120));
    }
    d->height = tt__fit(fmaxf(H - top - B, 64));
    d->clip_horizontal = d->clip_vertical = 1;
    UIVec2 scroll = tt__scroll(d->id);
    d->child_offset_x = scroll.x, d->child_offset_y = scroll.y;
  } else if (id && id == tt__id("CardZoomPanel")) {
    bool centre = 0.3f * W > a->input.pointer_x;
    d->floating.element_attach_point = d->floating.parent_attach_point = centre ? LAY_ATTACH_CENTER_BOTTOM : LAY_ATTACH_LEFT_BOTTOM;
    d->floating.offset = UIVec2{centre ? 0.0f : 12.0f, -34 - U};
    d->width = tt__fit(0.4f * W);
    d->height = tt__fit(fmaxf(H - top - B, 64));
    d->clip_vertical = 1;
  }
  kit->current_panel = index;
  if (index > 0) tt__dock_panel(kit, d, index, top);
  kit->current_clip = d->clip_horizontal || d->clip_vertical ? id : 0;
}

// The adjustments every element takes, an element descriptor or a box declaration (the fields
// have the same names): the UI scale, the colour remap, the frame's stamps, the docking of a root
// element and the focus and hover looks.
template <class Desc>
static void tt__open_adjust(TtUiKit* kit, Desc* d) {
  TtAccess* a = kit ? kit->access : nullptr;
  if (!a) return;
  constexpr bool element = __is_same(Desc, UIElementDesc);
  f32 s = a->ui_scale;
  if (d->width.kind != LAY_SIZING_PERCENT) d->width.min *= s, d->width.max *= s;
  if (d->height.kind != LAY_SIZING_PERCENT) d->height.min *= s, d->height.max *= s;
  d->padding_left *= s, d->padding_right *= s, d->padding_top *= s, d->padding_bottom *= s;
  d->child_gap = (u16)tt__round_half_away((f32)d->child_gap * s);
  if (d->background_color.r == 46 && d->background_color.g == 128 && d->background_color.b == 92)
    d->background_color = UIColor{35, 99, 73, 255};
  kit->current_element = d->id.id;
  // At a frame's first element, stamps close to the wrap are renumbered, so that every panel of
  // the frame is stamped in one numbering (a frame opens at most one panel per index).
  if (kit->ui && kit->ui->frame != kit->stamp_frame) {
    kit->stamp_frame = kit->ui->frame;
    if (kit->open_counter + TT_UI_PANELS >= TT_UI_STAMP_WRAP) tt__stamps_renumber(kit);
  }
  bool floating = false;  // a box is never floating
  if constexpr (element) {
    if (d->floating.attach_to == LAY_ATTACH_TO_ROOT) tt__dock(kit, d);
    floating = d->floating.attach_to != 0;
  }
  if (d->id.id) {
    if (a->focus && a->focus == d->id.id) {
      d->border_left = d->border_right = d->border_top = d->border_bottom = 2;
      d->border_color = UIColor{255, 212, 105, 255};
    } else if (d->border_left != 0 && !floating && lay_pointer_over(d->id)) {
      d->border_color = UIColor{153, 207, 218, 255};
      if (a->mouse_left_down) d->background_color = UIColor{42, 85, 89, 255};
    }
  }
}

void tt_ui_open(TtUiKit* kit, UIElementDesc* d) {
  tt__open_adjust(kit, d);
  ui_configure(d);
}

void tt_ui_open_box(TtUiKit* kit, UIBoxDesc* d) {
  tt__open_adjust(kit, d);
  ui_configure_box(d);
}

// The registration of tt_ui_focus_register once its checks have passed.
static inline void tt__focus_add(TtUiKit* kit, TtAccess* a, u64 id) {
  u32 n = a->focus_count++;
  a->focus_ids[n] = id;
  a->focus_scroll[n] = kit->current_clip;
  a->focus_layers[n] = kit->current_panel;
}

TtUiInteract tt_ui_interact(TtUiKit* kit, const InputSnapshot* input) {
  TtUiInteract out = {};
  UIHoverButtons b = ui_hover_buttons(input);
  if (b.hovered) out.clicked = b.pressed, out.held = b.down, out.hovered = 1;
  TtAccess* a = kit ? kit->access : nullptr;
  if (a && kit->current_element && a->focus_count < TT_UI_FOCUS_MAX) {
    tt__focus_add(kit, a, kit->current_element);  // as tt_ui_focus_register registers it
    if (a->focus == kit->current_element && a->activate) {
      out.clicked = 1;
      a->activate = 0;
    }
  }
  return out;
}

void tt_ui_focus_register(TtUiKit* kit, u64 id) {
  TtAccess* a = kit ? kit->access : nullptr;
  if (!a || !id || a->focus_count >= TT_UI_FOCUS_MAX) return;
  tt__focus_add(kit, a, id);
}

// ---- Theme and text ----------------------------------------------------------------------------

static const u8 TT_THEME[2][24][4] = {
    {{22, 18, 16, 240},   {28, 23, 20, 228},   {216, 176, 104, 72}, {234, 194, 112, 180}, {34, 28, 24, 238},
     {48, 39, 32, 248},   {216, 176, 104, 52}, {238, 198, 118, 190}, {24, 20, 17, 246},  {38, 32, 28, 234},
     {54, 45, 38, 246},   {216, 176, 104, 58}, {34, 108, 76, 244},  {44, 128, 92, 252},  {228, 192, 110, 216},
     {74, 54, 20, 244},   {238, 194, 92, 226}, {248, 242, 230, 255}, {198, 186, 166, 255}, {156, 142, 122, 255},
     {246, 214, 134, 255}, {30, 25, 22, 248},  {216, 176, 104, 78}, {216, 176, 104, 42}},
    {{14, 19, 29, 236},   {18, 25, 38, 224},   {188, 214, 255, 44}, {94, 178, 255, 175}, {23, 30, 44, 238},
     {34, 46, 66, 248},   {188, 214, 255, 34}, {94, 180, 255, 195}, {16, 22, 34, 244},   {26, 34, 49, 232},
     {38, 50, 72, 246},   {188, 214, 255, 40}, {32, 116, 214, 244}, {46, 134, 236, 252}, {126, 200, 255, 224},
     {26, 52, 86, 244},   {96, 186, 255, 220}, {244, 248, 255, 255}, {178, 194, 218, 255}, {128, 146, 174, 255},
     {132, 206, 255, 255}, {22, 29, 43, 248},  {152, 188, 238, 64}, {188, 214, 255, 30}},
};

// The two themes as records, made at compile time from the table above.
static constexpr TtUiTheme tt__theme_record(u32 v) {
  TtUiTheme t = {};
  for (u32 i = 0; i < 24; i++)
    t.colors[i] = UIColor{(f32)TT_THEME[v][i][0], (f32)TT_THEME[v][i][1], (f32)TT_THEME[v][i][2], (f32)TT_THEME[v][i][3]};
  t.radius_large = v ? 13.0f : 12.0f;
  t.radius_medium = 9;
  t.radius_small = v ? 8.0f : 7.0f;
  return t;
}
static constexpr TtUiTheme TT_THEMES[2] = {tt__theme_record(0), tt__theme_record(1)};

void tt_ui_theme_make(TtUiTheme* out, u32 style) { *out = TT_THEMES[style & 1u]; }

void tt_ui_theme(TtUiTheme* out, EcsWorld* world) {
  u32 index = world ? ecs_resource_find(world, "TtSettings") : 0;
  const TtSettings* s = index ? (const TtSettings*)ecs_resource_get(world, index) : nullptr;
  tt_ui_theme_make(out, s ? s->visual_style : 0);
}

// The resource's record through the kit's remembered index, found by name when the index is not
// known yet (or names another resource of a world made anew at the same address).
static void* tt__kit_resource(TtUiKitResource* r, const EcsWorld* w, const char* name) {
  if (!w) return nullptr;
  if (r->world == w && r->index) {
    const EcsResourceEntry* e = ecs_resource_entry(w, r->index);
    if (e && e->name_hash == r->hash) return e->data;
  }
  u32 index = ecs_resource_find(w, name);
  const EcsResourceEntry* e = index ? ecs_resource_entry(w, index) : nullptr;
  r->world = w, r->index = e ? index : 0, r->hash = e ? e->name_hash : 0;
  return e ? e->data : nullptr;
}

const TtSettings* tt_ui_kit_settings(TtUiKit* kit) {
  if (!kit) return nullptr;
  return (const TtSettings*)tt__kit_resource(&kit->settings, kit->world, "TtSettings");
}

TtSettings* tt_ui_kit_settings_add(TtUiKit* kit) {
  if (!kit || !kit->world) return nullptr;
  TtSettings* s = (TtSettings*)tt__kit_resource(&kit->settings, kit->world, "TtSettings");
  return s ? s : tt_settings(kit->world);
}

const TtUiTheme* tt_ui_kit_theme(TtUiKit* kit) {
  const TtSettings* s = tt_ui_kit_settings(kit);
  return &TT_THEMES[s ? s->visual_style & 1u : 0u];
}

TtUxState* tt_ui_kit_ux(TtUiKit* kit) {
  if (!kit || !kit->world) return nullptr;
  TtUxState* ux = (TtUxState*)tt__kit_resource(&kit->ux, kit->world, "TtUxState");
  return ux ? ux : tt_ux_state(kit->world);
}

const TtPlayerNames* tt_ui_kit_player_names(TtUiKit* kit) {
  if (!kit) return nullptr;
  return (const TtPlayerNames*)tt__kit_resource(&kit->names, kit->world, "TtPlayerNames");
}


void tt_ui_text_style_scaled(const TtUiKit* kit, TtTextStyle* out, TtTextStyle* in) {
  in->size = tt_ui_text_size(kit, in->size);
  *out = *in;
}

void tt_ui_text(String text, const TtTextStyle* style) {
  ui_text_styled(UILayoutString{false, (i32)text.len, text.value}, style);
}


void tt_ui_text_lasting(TtLasting text, const TtTextStyle* style) {
  ui_text_styled(UILayoutString{true, (i32)text.length, text.chars}, style);
}
