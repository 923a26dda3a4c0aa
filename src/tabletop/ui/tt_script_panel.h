// The table script's panels: the stack at the bottom right of the screen and the panels floating
// above pieces, drawn from the script bridge's records; a pressed button queues uiClick for the
// script host. Main lane, inside the UI frame.
#pragma once

#include "tabletop/tt_script.h"
#include "tabletop/ui/tt_ui_kit.h"

struct Camera;

enum : u32 {
  TT_SCRIPT_HUD_STACK_START = 52,  // the first screen panel's bottom above the window's bottom edge
  TT_SCRIPT_HUD_NODE_STEP = 37,    // stack growth per node of a screen panel
  TT_SCRIPT_HUD_PANEL_GAP = 8,
};

// Draws the panels the viewing seat sees (nothing while the table panels are hidden). camera may be
// null, which leaves piece panels undrawn; width and height are the window's size in pixels.
void tt_script_hud(TtUiKit* kit, const InputSnapshot* input, const Camera* camera, f32 width, f32 height);
// Draws node `node` of panel `panel_index` and its descendants; a pressed button queues uiClick
// with the viewing seat. Returns the index after the node's last descendant.
u32 tt_script_ui_click(TableScriptBridge* bridge, const ScriptPanel* panel, u32 node, u32 panel_index, TtUiKit* kit,
                       const InputSnapshot* input, u32 seat);
// The uiClick event's text for a pressed button.
u32 tt_script_ui_click_event(char* out, u32 capacity, const char* panel_id, const char* control_id, u32 seat);
