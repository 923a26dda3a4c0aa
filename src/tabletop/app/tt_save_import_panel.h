// The save importer's panel: the save's path, the Mods folder, "Import TTS Save", "Load Fixture" and
// the report of the last import. Main lane, inside the UI frame.
#pragma once

#include "tabletop/app/tt_app.h"
#include "tabletop/ui/tt_ui_kit.h"

// Draws the panel while it is open and runs its buttons (an import runs inside the drawing, so the
// report below the buttons already shows it).
void tt_tts_import_panel(TtUiKit* kit, const InputSnapshot* input, f32 frame_time, RendererState* renderer,
                         TtMeshes* meshes, TtToolbox* toolbox, TtAssetStore* store, EcsQuery* pieces);
// The game's hooks: start-up, the first frame's command line and the panel with the game's own kit.
void tt_tts_import_app_init(TtAppState* state);
void tt_tts_import_app_update(TtAppState* state);
void tt_tts_import_app_panel(TtAppState* state);
