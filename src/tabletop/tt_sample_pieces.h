// Sample pieces: a picture drawn in memory for each kind of piece the slicer makes from a picture
// (a deck, a token, a standee, a battlemap board), stored like a picked picture and built into the
// same piece, so every builder can be tried without a file. Main lane.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

struct RendererState;
struct TtAssetStore;
struct TtMeshes;

// The sample card names: "FIREBALL", "FROST NOVA", ... by i modulo 10; and their tags.
const char* tt_sample_card_name(u32 i);
const char* tt_sample_card_tags(u32 i);
// The sample deck's cell size in pixels for the slicer's settings: 180 wide (96 with ten columns),
// the height from the card's proportions, rounded down.
void tt_sample_cell_size(u32 size_preset, u32 landscape, u32 columns, u32* width, u32* height);

// The builders, each run once per sample request. The pictures go to the store as
// "sample_card_sheet.png" (with "sample_card_back.png" or "sample_backs_sheet.png"),
// "sample_token.png", "sample_standee.png" and "sample_battlemap_board.png"; false when a picture
// is not stored or the piece cannot be made.
bool tt_builder_sample_deck(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store);
bool tt_builder_token(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store);
bool tt_builder_standee(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store);
bool tt_builder_battlemap(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store);
