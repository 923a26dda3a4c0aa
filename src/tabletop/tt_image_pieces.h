// Pieces built from the player's pictures: a card sheet into a custom deck, a picture into a token,
// a standee or the board's mat (stretched, or tiled every 0.18 m with large pictures reduced).
// Main lane, inside the game's frame.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

struct RendererState;
struct TtAssetStore;
struct TtMeshes;

enum : u32 {
  TT_IMAGE_SHEET = 1,          // card sheet -> custom deck
  TT_IMAGE_TOKEN = 2,
  TT_IMAGE_STANDEE = 3,
  TT_IMAGE_BOARD = 4,          // board mat, stretched over the board
  TT_IMAGE_TILE_BUILDER = 5,   // the tile builder's picture
  TT_IMAGE_BOARD_TILED = 7,    // board mat, tiled every 0.18 m
  TT_IMAGE_BOARD_MAX_SIDE = 2048,
  TT_IMAGE_BOARD_MAX_BYTES = 0x2000000,
};

// The size a tiled board picture is stored at: its larger side brought down to 2048 (never
// enlarged), each side at least 1.
void tt_image_board_size(u32 width, u32 height, u32* out_width, u32* out_height);
// Nearest-neighbour reduction of RGBA8 pixels: target (x, y) takes source (x * w / nw, y * h / nh).
void tt_image_reduce(const u8* pixels, u32 width, u32 height, u8* out, u32 out_width, u32 out_height);

// Makes the store image `name` (key or hash) the board's mat, stretched over the board with the
// image's mat material; the HUD records mat 12 ("custom"), its dark flag and key. False (nothing
// changed) for no such image or one without a texture.
bool tt_board_set_custom_mat(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store,
                             const char* name);
// Builds the piece of a purpose (sheet, token, standee, board, tiled board) from a picture's bytes,
// stored under `name` (and `path`, may be null); false when the picture is not stored or decoded,
// the purpose is not one of these, or the deck table is full.
bool tt_builder_from_image(EcsWorld* world, RendererState* renderer, TtMeshes* meshes, TtAssetStore* store, u32 purpose,
                           const char* name, const char* path, const void* bytes, u32 size);
