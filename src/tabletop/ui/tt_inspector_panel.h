// The inspector panel and the gizmo bar: the selected piece's fields, edited row by row, each
// change committed once per frame; the bar choosing the gizmo's mode. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct EcsQuery;
struct InputSnapshot;
struct RendererState;
struct TtInspectorState;
struct TtMeshes;

// What the panel edits with besides the world.
struct TtInspectorPanelRun {
  RendererState* renderer;  // may be null (tints and finishes are kept without their look)
  TtMeshes* meshes;         // the piece library tt_piece_set_state takes
  EcsQuery* history_pieces; // the undo history's query; null takes no snapshot
  f32 frame_time;
};

// The gizmo bar (while the gizmo is on), then the panel while it is open.
void tt_inspector_panel(TtUiKit* kit, const InputSnapshot* input, const TtInspectorPanelRun* run);
// The bar alone: "GIZMO (G):", Move, Rotate, Scale, Off and the snapping hint.
void tt_gizmo_bar(TtUiKit* kit, const InputSnapshot* input, TtInspectorState* state);
// One number row: the label, "--", "-", the value with two decimals, "+", "++"; the step chosen
// (0 for none).
f32 tt_inspector_number_row(TtUiKit* kit, const InputSnapshot* input, const char* row_id, const char* label,
                            UIColor label_color, f32 value, f32 small_step, f32 large_step);
// One text row: the label, the field and "Set"; true when "Set" or Enter confirms the text.
bool tt_inspector_text_row(TtUiKit* kit, const InputSnapshot* input, f32 frame_time, const char* row_id,
                           const char* edit_id, const char* button_id, const char* label, const char* placeholder,
                           UITextField* field);
