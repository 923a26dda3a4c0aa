// The top toolbar: the Table, Pieces, Tools and View drop-menu buttons, the asset library, roll,
// visual style, online, settings, command palette and help buttons, and the tooltip line under it;
// and the UX keys and bookkeeping of each frame (F1 help, F3 performance HUD, a click outside
// closing the open menu). State in TtUxState. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

enum TtMenu : u32 { TT_MENU_NONE = 0, TT_MENU_TABLE = 1, TT_MENU_PIECES = 2, TT_MENU_VIEW = 3, TT_MENU_TOOLS = 4 };

// The world's TtUxState (found or added by name, zeroed when added).
TtUxState* tt_ux_state(EcsWorld* world);

// The frame's UX keys, before the toolbar is built: clears the tooltip; F1 toggles the help panel
// and F3 the performance HUD unless a text field had the keyboard last frame; a left press that
// is over no element of the last layout closes the open menu.
void tt_ux_frame_keys(EcsWorld* world, const InputSnapshot* input, bool text_field_active, bool pointer_over_ui);

// Whether the toolbar is compact: UI scale x 770 wider than the window.
bool tt_top_toolbar_compact(const TtAccess* access);

struct TtToolbarRun {
  u32* online_panel_open;  // null: no Online button
  u32 session_running;
  u32 is_client;
  EcsQuery* pieces;          // the table's pieces, for the deck and bag search (null: held or selected only)
  UITextField* search_field;  // the search window's query field (null: none)
};

// The full bar's width (every button, the dividers and the style pill) as the layout measures it.
f32 tt_top_toolbar_full_width(const TtUiKit* kit, const TtToolbarRun* run);
// The toolbar takes its compact form: compact by the scale rule, or the full bar wider than the
// room the window leaves it (the window width - 16), so a narrow window never cuts a button off.
// The full width is measured again only when the measuring UI, its fonts, the scale or the Online
// button changed since the kit kept it.
bool tt_top_toolbar_narrow(TtUiKit* kit, const TtToolbarRun* run);

// Builds the toolbar and its tooltip for this frame.
void tt_top_toolbar(TtUiKit* kit, const TtToolbarRun* run, const InputSnapshot* input);
// One toolbar button; true when clicked (by the pointer or the keyboard).
bool tt_top_toolbar_button(TtUiKit* kit, const InputSnapshot* input, const char* name, const char* label, bool active,
                           const char* tooltip);
void tt_top_divider(TtUiKit* kit, const TtUiTheme* theme, u32 index);
