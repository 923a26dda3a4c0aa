// The game's links to the terrain tile builder: its settings record and the saves folder that
// baked tiles are written under.
#include "tabletop/app/tt_terrain_app.h"

#include "tabletop/app/tt_app.h"
#include "tabletop/tt_tile_bake.h"

#include "lib/base/base_format.h"

void tt_terrain_app_attach(TtAppState* state, TtTileBuilder* builder) {
  if (!state || !state->world) return;
  char folder[512], saves[600];
  if (tt_data_folder(folder, sizeof(folder))) format_textf(saves, sizeof(saves), "%/saves", (const char*)folder);
  else format_textf(saves, sizeof(saves), "saves");
  tt_tile_builder_attach(state->world, builder, saves);
}
