// The table settings panel: the visual style, the table type, the room backdrop and lighting, the
// size, shape, frame and play surface of the table. Every option writes a request into
// TableIntent that the interaction update of the next frame applies (the table is rebuilt there),
// so a clicked option shows active from the next frame. Drawn while the HUD's
// table_settings_open is set. The board mat rows end the panel unless the piece library's
// mat_rows_hidden is set (or no mats are given). Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_board_mat_rows.h"
#include "tabletop/ui/tt_ui_kit.h"

// The table type a style amounts to: 0 Wood Rim, 1 Felt, 2 Stone, 3 None / Void.
u32 tt_table_type_of(const TableStyle* style);
// The "Table Type" and "Room Backdrop & Lighting" rows inside the open panel.
void tt_table_type_rows(TtUiKit* kit, const InputSnapshot* input);
// The panel, while the HUD has it open; `mats` may be null (no board mat rows).
void tt_table_settings_panel(TtUiKit* kit, const TtBoardMatRun* mats, const InputSnapshot* input);
