// The game's links to the terrain tile builder.
#pragma once

struct TtAppState;
struct TtTileBuilder;

// Attaches the panels' tile builder to the game's world with the player's saves folder.
void tt_terrain_app_attach(TtAppState* state, TtTileBuilder* builder);
