// The board mat rows at the end of the table settings panel: the plain mat, the VOREL terrain
// mats browsed biome by biome with their thumbnails, the custom image (through the image picker),
// the printed tile size of the mat and its alignment to the 45 mm hex pitch. Unlike the rest of
// the panel these rows act at once: a chosen preset is applied in the same frame, and the tile
// scale and alignment are written straight into the HUD's state. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct AssetSystem;
struct RendererState;
struct TtMeshes;

// What the rows need of the game: the piece library holding the rows' state and the mat images,
// and the renderer and asset system the thumbnails and the plain board are made with (either may
// be null: no thumbnails then, and a plain board without drawing).
struct TtBoardMatRun {
  TtMeshes* meshes;
  RendererState* renderer;
  AssetSystem* assets;
};

// The biome group a start index shows: [*first, *end) of the presets 1..11 sharing the biome of
// `start` (0 counts as 1).
void tt_board_mat_group(u32 start, u32* first, u32* end);
// The start of the previous group (the first group wraps to the last) and of the next one (the
// last wraps to the first).
u32 tt_board_mat_prev_group(u32 start);
u32 tt_board_mat_next_group(u32 start);
// Once per frame: the mat thumbnails and the device's texture slots. `shown_start` is the first
// preset of the biome the settings panel's browser shows, -1 while the browser is not on screen.
// Once that view has held for 3 frames, the thumbnails not shown are let go (their textures go with
// their assets) when the browser is not on screen or fewer than 6 slots are free; they are requested
// again when shown. Returns how many were let go.
u32 tt_board_mat_thumbnails_step(TtMeshes* meshes, AssetSystem* assets, i32 shown_start, u32 free_slots);
// The biome start the browser shows this frame, -1 when it is not on screen (the settings panel
// closed, the terrain list folded or the rows left out).
i32 tt_board_mat_shown_start(EcsWorld* world, const TtMeshes* meshes);
// The rows, drawn into the element that is open (the table settings panel).
void tt_board_mat_panel(TtUiKit* kit, const TtBoardMatRun* run, const InputSnapshot* input);
