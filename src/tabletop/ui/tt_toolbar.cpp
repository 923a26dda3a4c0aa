// The top toolbar and the frame's UX keys.
#include "tabletop/ui/tt_toolbar.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "engine/input/input_events.h"
#include "engine/ui/ui_field_widget.h"
#include "engine/ui/ui_text.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_hud.h"
#include "tabletop/ui/tt_toolbar_menus.h"

// Runs the top bar and the small UI state behind it, which lives in one world resource created on
// first use. Each frame tt_ux_frame_keys must come first, since it clears the tooltip that hovered
// buttons then set. tt_top_toolbar picks the full or compact form, builds the buttons, and lastly
// draws the open menu and the tooltip. Clicks either flip UI state directly or leave a request in
// TableIntent. The width sum repeats the bar's paddings, gaps and labels by hand, so both must
// change together.
TtUxState* tt_ux_state(EcsWorld* world) {
  if (!world) return nullptr;
  u32 index = ecs_resource_find(world, "TtUxState");
  if (!index) index = ecs_resource_add(world, sizeof(TtUxState), alignof(TtUxState), "TtUxState");
  return (TtUxState*)ecs_resource_ensure(world, index);
}

void tt_ux_frame_keys(EcsWorld* world, const InputSnapshot* in, bool text_field_active, bool pointer_over_ui) {
  TtUxState* ux = tt_ux_state(world);
  if (!ux) return;
  // Cleared before the input check, so a frame without input does not keep showing the last
  // frame's tooltip.
  ux->tooltip = nullptr;
  if (!in) return;
  if (!text_field_active) {
    if (in->keys[QX_KEY_F1].pressed) ux->help_open = ux->help_open ? 0u : 1u;
    if (in->keys[QX_KEY_F1 + 2].pressed) ux->perf_hud = ux->perf_hud ? 0u : 1u;
  }
  // Presses over the UI are left to the buttons. If the menu closed here on such a press, a click
  // on its own button could find it closed and open it again. This test also runs while a text
  // field is active.
  if (ux->open_menu && in->keys[QX_KEY_MOUSE_LEFT].pressed && !pointer_over_ui) ux->open_menu = TT_MENU_NONE;
}

// The comparison is strict: at scale 1.5 the limit is 1155, so a window 1155 wide is not compact
// by this rule and one 1154 wide is. A null access counts as not compact.
bool tt_top_toolbar_compact(const TtAccess* a) { return a && a->ui_scale * 770 > a->window_width; }

// A label's width as the layout will measure it (the kit's text size rule, the given weight);
// `unmeasured` is set when it measures nothing (no measuring function, or no font for it yet).
static f32 tt__label_width(const TtUiKit* kit, const char* label, f32 size, u16 weight, bool* unmeasured) {
  UIMeasureTextFunction measure = lay_measure_text_function();
  if (!measure || !label) {
    *unmeasured = true;
    return 0;
  }
  TtTextStyle st = {};
  st.size = tt_ui_text_size(kit, size);
  st.weight = weight;
  UITextConfig c = {};
  c.font_id = ui_text_style_font_word(&st);
  c.font_size = st.size;
  UITextSlice text = {(i32)strlen(label), label, label};
  f32 width = measure(text, &c, lay_measure_text_user_data()).width;
  // Written as a negation so that a NaN width is caught as well as zero. The flag is only set here
  // and not cleared, so one unmeasured label marks the whole sum that shares it.
  if (!(width > 0)) *unmeasured = true;
  return width;
}

// Adds up the bar as tt_top_toolbar lays it out, counting children to know the gaps. At scale 1
// without Online: 22 for the bar, 9 x 24 for the buttons, 3 for the dividers, 51 for the pill and
// 12 x 6 for the gaps make 364, plus the label widths. A button added to the bar must be added
// here too, or the compact form starts too late.
static f32 tt__full_width(const TtUiKit* kit, const TtToolbarRun* run, bool* unmeasured) {
  if (!kit || !kit->access) return 0;
  f32 s = kit->access->ui_scale;
  static const char* const kButtons[] = {"Table v", "Pieces v", "Tools v", "View v", "Spawn", "Roll", "Settings", "Cmd", "?"};
  // Paddings and gaps scale; every bordered element (the bar, its buttons, the pill and the pill's
  // two buttons) adds its 1-px border on both sides.
  f32 width = 20 * s + 2, children = 0;
  for (const char* label : kButtons) width += 22 * s + 2 + tt__label_width(kit, label, 13, 600, unmeasured), children += 1;
  // The label depends on the session, so a running one makes the bar wider by the star.
  if (run && run->online_panel_open) {
    width += 22 * s + 2 + tt__label_width(kit, run->session_running ? "Online*" : "Online", 13, 600, unmeasured);
    children += 1;
  }
  width += 3 * s, children += 3;  // the dividers
  // The pill's two side paddings of 3, its border and the one gap between its two buttons; the
  // buttons follow.
  f32 pill = 6 * s + 2 + (f32)lroundf(3 * s);
  pill += 18 * s + 2 + tt__label_width(kit, "Realistic", 12, 600, unmeasured);
  pill += 18 * s + 2 + tt__label_width(kit, "Modern", 12, 600, unmeasured);
  width += pill, children += 1;
  // The gap is rounded to whole pixels before it is multiplied, so the rounding counts once per
  // gap: at scale 1.25, 7.5 becomes 8 and twelve gaps take 96.
  return width + (children - 1) * (f32)lroundf(6 * s);
}

// Labels that could not be measured count as 0 here, and the caller is not told.
f32 tt_top_toolbar_full_width(const TtUiKit* kit, const TtToolbarRun* run) {
  bool unmeasured = false;
  return tt__full_width(kit, run, &unmeasured);
}

bool tt_top_toolbar_narrow(TtUiKit* kit, const TtToolbarRun* run) {
  const TtAccess* a = kit ? kit->access : nullptr;
  if (!a) return false;
  // The cheap scale rule goes first; when it already says compact, nothing is measured and the
  // kept width is left alone.
  if (tt_top_toolbar_compact(a)) return true;
  // The labels are the same every frame: their widths change only with the scale, the Online
  // button and the fonts, so the sum is kept while those stay. Widths come from the UI's own
  // measuring function only; another one (or a label measuring nothing yet) is asked each time.
  const UISystem* ui = lay_measure_text_function() == ui_measure_text ? (const UISystem*)lay_measure_text_user_data() : nullptr;
  // Three states rather than two, because "Online" and "Online*" differ in width and must not
  // share a kept sum.
  u32 online = run && run->online_panel_open ? (run->session_running ? 2u : 1u) : 0u;
  TtUiKitToolbarWidth* kept = &kit->toolbar_width;
  u32 generation = ui ? ui_text_measure_generation(ui) : 0;
  // Any difference in these keys measures again. A sum taken with a foreign measuring function or
  // with an unmeasured label is stored as not valid, so it serves this frame only.
  if (!(ui && kept->valid && kept->ui == ui && kept->generation == generation && kept->scale == a->ui_scale &&
        kept->online == online)) {
    bool unmeasured = false;
    f32 width = tt__full_width(kit, run, &unmeasured);
    *kept = TtUiKitToolbarWidth{ui, generation, a->ui_scale, online, width, ui && !unmeasured ? 1u : 0u};
  }
  // The room has a floor of 120: a window of 1000 leaves 984, while one of 100 still counts as
  // 120.
  return kept->width > fmaxf(a->window_width - 16, 120);
}

static UIColor tt__alpha(UIColor c, f32 a) { return UIColor{c.r, c.g, c.b, a}; }

// A label that is `lasting` (a literal) goes to the layout without a copy.
static bool tt__toolbar_button(TtUiKit* kit, const InputSnapshot* in, UIElementId id, const char* label, bool lasting, bool active,
                               const char* tooltip) {
  const TtUiTheme& t = *tt_ui_kit_theme(kit);
  TtUxState* ux = tt_ui_kit_ux(kit);
  // The colours must be chosen before the box is declared, so hover is asked by id here;
  // tt_ui_interact below works on the element once it is open.
  bool hovered = lay_pointer_over(id);
  UIBoxDesc d = {};
  d.id = id;
  d.height = UISizingAxis{30, 30, LAY_SIZING_FIXED};
  d.padding_left = d.padding_right = 11;
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  if (active) {
    d.background_color = t.colors[hovered ? 13 : 12];
    d.border_color = t.colors[14];
  } else {
    // An idle button keeps its colours at zero alpha and its 1-pixel border, so hovering changes
    // the look but not the size.
    d.background_color = hovered ? t.colors[10] : tt__alpha(t.colors[10], 0);
    d.border_color = hovered ? t.colors[7] : tt__alpha(t.colors[7], 0);
  }
  f32 r = t.radius_small;
  d.corner_radius = UICornerRadii{r, r, r, r};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  lay_open_element();
  tt_ui_open_box(kit, &d);
  TtUiInteract hit = tt_ui_interact(kit, in);
  // Only the pointer is kept, and tt__tooltip reads it after the bar is built, so the text must
  // outlive this call.
  if (hit.hovered && tooltip && tooltip[0] && ux) ux->tooltip = tooltip;
  if (lasting) tt_hud_text(kit, tt_lasting(label), 13, 600, t.colors[17]);
  else tt_hud_text(kit, label, 13, 600, t.colors[17]);
  lay_close_element();
  return hit.clicked != 0;
}

// Passes `lasting` as false because nothing is known here about how long the caller's label lives.
bool tt_top_toolbar_button(TtUiKit* kit, const InputSnapshot* in, const char* name, const char* label, bool active,
                           const char* tooltip) {
  return tt__toolbar_button(kit, in, ui_id(name), label, false, active, tooltip);
}

// The bar's own buttons, inlined so a literal name's id is worked out when compiled; their labels
// are literals.
__attribute__((always_inline)) static inline bool tt__bar_button(TtUiKit* kit, const InputSnapshot* in, const char* name,
                                                                 const char* label, bool active, const char* tooltip) {
  return tt__toolbar_button(kit, in, ui_id(name), label, true, active, tooltip);
}

// The index becomes part of the element's id, so each divider in a frame needs its own.
void tt_top_divider(TtUiKit* kit, const TtUiTheme* t, u32 index) {
  UIBoxDesc d = {};
  d.id = ui_idi("TopDiv", index);
  d.width = UISizingAxis{1, 1, LAY_SIZING_FIXED};
  d.height = UISizingAxis{20, 20, LAY_SIZING_FIXED};
  d.background_color = t->colors[23];
  lay_open_element();
  tt_ui_open_box(kit, &d);
  lay_close_element();
}

__attribute__((always_inline)) static inline void tt__menu_button(TtUiKit* kit, const InputSnapshot* in, TtUxState* ux,
                                                                  const char* name, const char* label, u32 menu,
                                                                  const char* tooltip) {
  // One field holds the open menu, so opening one replaces another. With Table open, a click on
  // Pieces stores 2, and a second click on Pieces stores 0.
  if (tt__bar_button(kit, in, name, label, ux->open_menu == menu, tooltip))
    ux->open_menu = ux->open_menu == menu ? TT_MENU_NONE : menu;
}

static void tt__style_pill(TtUiKit* kit, const InputSnapshot* in, const TtUiTheme& t, const TtSettings* s,
                           TableIntent* intent) {
  UIBoxDesc d = {};
  d.id = ui_id("StyleSwitchPill");
  d.height = UISizingAxis{30, 30, LAY_SIZING_FIXED};
  // These paddings, the gap of 3 and the border are the figures tt__full_width adds up for the
  // pill.
  d.padding_left = d.padding_right = 3;
  d.padding_top = d.padding_bottom = 2;
  d.child_gap = 3;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.background_color = t.colors[8];
  f32 r = t.radius_small + 1;
  d.corner_radius = UICornerRadii{r, r, r, r};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  d.border_color = t.colors[2];
  lay_open_element();
  tt_ui_open_box(kit, &d);
  u32 modern = s ? (s->visual_style & 1u) : 0u;
  // The request is 1 or 2 while the setting's low bit is 0 or 1. The setting itself is not changed
  // here, so the highlight moves only once the request has been applied.
  if (tt_ui_button(kit, in, ui_id("BtnStyleReal"), "Realistic", modern == 0)) intent->visual_style = 1;
  if (tt_ui_button(kit, in, ui_id("BtnStyleMod"), "Modern", modern == 1)) intent->visual_style = 2;
  lay_close_element();
}

static void tt__tooltip(TtUiKit* kit, const TtUxState* ux, const TtSettings* s, const TtUiTheme& t) {
  // The tooltip gives way to an open menu, the help panel and the recovery banner.
  if (!ux->tooltip || ux->open_menu || ux->help_open || (s && s->recovery_offered)) return;
  UIElementDesc d = {};
  d.id = ui_id("ToolbarTooltip");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_CENTER_TOP;
  d.padding_left = d.padding_right = 10;
  d.padding_top = d.padding_bottom = 4;
  d.background_color = t.colors[0];
  f32 r = t.radius_small;
  d.corner_radius = UICornerRadii{r, r, r, r};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  d.border_color = t.colors[3];
  lay_open_element();
  tt_ui_open(kit, &d);
  tt_hud_text(kit, ux->tooltip, 11, 600, t.colors[17]);
  lay_close_element();
}

void tt_top_toolbar(TtUiKit* kit, const TtToolbarRun* run, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  TtAccess* a = kit ? kit->access : nullptr;
  if (!w || !a) return;
  TtUxState* ux = tt_ui_kit_ux(kit);
  TtSettings* settings = tt_ui_kit_settings_add(kit);
  TableHudState* hud = tt_table_hud(w);
  TableIntent* intent = tt_table_intent(w);
  const TtUiTheme& t = *tt_ui_kit_theme(kit);
  // Decided once, before anything is opened, so the bar and the tools menu agree on the form for
  // the whole frame.
  bool compact = tt_top_toolbar_narrow(kit, run);

  UIElementDesc d = {};
  d.id = ui_id("TopToolbar");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_CENTER_TOP;
  d.floating.offset = UIVec2{0, 10};
  // The side paddings, the gap of 6 and the border are repeated in tt__full_width and must match
  // it.
  d.padding_left = d.padding_right = 10;
  d.padding_top = d.padding_bottom = 6;
  d.child_gap = 6;
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.background_color = t.colors[0];
  f32 r = t.radius_large;
  d.corner_radius = UICornerRadii{r, r, r, r};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  d.border_color = t.colors[2];
  lay_open_element();
  tt_ui_open(kit, &d);
  tt__menu_button(kit, in, ux, "BtnMenuTable", "Table v", TT_MENU_TABLE,
                  "Grid, Snap, Table Settings, Undo/Redo, Save/Load, Import 3D & Reset");
  tt__menu_button(kit, in, ux, "BtnMenuPieces", "Pieces v", TT_MENU_PIECES,
                  "Spawn pieces, Toolbox, Draw, Shuffle, Deal cards & Roll dice");
  tt__menu_button(kit, in, ux, "BtnMenuTools", "Tools v", TT_MENU_TOOLS,
                  "Table Drawing (Pen/Line/Arrow/Circle), Ping (P), Chat (T), Notebook (N), Hotseat & Clock");
  tt__menu_button(kit, in, ux, "BtnMenuView", "View v", TT_MENU_VIEW,
                  "Top/3D camera, Seat perspective, Bookmarks (1-9), Tutorial & Perf HUD");
  // The compact form drops these and the last three buttons; the four menus stay, and so does
  // Online when it is offered.
  if (!compact) {
    tt_top_divider(kit, &t, 0);
    if (tt__bar_button(kit, in, "BtnSpawnMenu", "Spawn", hud->library_open != 0,
                              "Open Asset Library: 3D built-ins, VOREL terrain, builders & classic games")) {
      // The library's open state belongs to the HUD, so the click asks for a toggle instead of
      // flipping it.
      intent->library_toggle = 1;
      ux->open_menu = TT_MENU_NONE;
    }
    if (tt__bar_button(kit, in, "BtnRollDice", "Roll", false, "Roll all dice on the table (Hotkey: R)")) {
      intent->roll_all_dice = 1;
      ux->open_menu = TT_MENU_NONE;
    }
    tt_top_divider(kit, &t, 1);
    tt__style_pill(kit, in, t, settings, intent);
    tt_top_divider(kit, &t, 2);
  }
  // The pointer being null hides the button; the value it points to only says whether the panel is
  // open.
  if (run && run->online_panel_open) {
    bool active = run->session_running || *run->online_panel_open;
    if (tt__bar_button(kit, in, "BtnOnline", run->session_running ? "Online*" : "Online", active,
                              "Host or join multiplayer sessions, claim seats & manage permissions")) {
      *run->online_panel_open = *run->online_panel_open ? 0u : 1u;
      ux->open_menu = TT_MENU_NONE;
    }
  }
  if (!compact) {
    if (tt__bar_button(kit, in, "BtnSettings", "Settings", settings->panel_open != 0,
                              "Visual theme, UI scale, sensitivity, graphics, audio mix & auto-save")) {
      settings->panel_open = settings->panel_open ? 0u : 1u;
      ux->open_menu = TT_MENU_NONE;
    }
    if (tt__bar_button(kit, in, "BtnCommands", "Cmd", a->palette_open != 0, "Search commands (Ctrl+K)")) {
      // The palette opens (never toggles): its panel starts an empty query on its next draw.
      a->palette_open = 1;
      a->focus = 0;
      ux->open_menu = TT_MENU_NONE;
    }
    if (tt__bar_button(kit, in, "BtnHelp", "?", ux->help_open != 0, "Keyboard shortcuts & quick reference (Hotkey: F1)")) {
      ux->help_open = ux->help_open ? 0u : 1u;
      ux->open_menu = TT_MENU_NONE;
    }
  }
  // The bar closes before the menu and tooltip are built, so neither becomes one of its children.
  lay_close_element();
  // Read after the buttons have run, so a menu clicked in this frame is already shown or gone.
  if (ux->open_menu == TT_MENU_TABLE || ux->open_menu == TT_MENU_PIECES) tt_table_menu(kit, run, in);
  else if (ux->open_menu == TT_MENU_TOOLS || ux->open_menu == TT_MENU_VIEW) tt_tools_menu(kit, in, compact);
  // Comes last because the buttons above set the text, and a menu opened by a click in this frame
  // must already suppress it.
  tt__tooltip(kit, ux, settings, t);
}
