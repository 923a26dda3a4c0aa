// The tile builder's settings: the picture, base, mapping and placement of a custom VOREL Terrain
// tile, and the request the tile bake carries out. The library panel edits the options in place.
#pragma once

#include "engine/ui/ui_field.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

struct FileRead;

enum : u32 { TT_TILE_BASES = 4 };

struct TtTileBuilder {
  String64Bytes last_tile_id;  // id of the last tile made
  u32 image;                   // the chosen picture: 1-based index into the custom asset store; 0 none
  u32 base;                    // 0 "Single-Hex", 1 "Liquid-Tile", 2 "15-Hex", 3 "24-Hex"
  u32 mapping;                 // 0 "Fit", 1 "Fill", 2 "Tile"
  u32 rotation;                // 0..5, steps of 60 degrees
  u32 biome;                   // 0..6, the pack's biome table
  u32 relief;                  // 0..4, quarters
  u32 request;                 // 0 none, 1 create a tile, 2 export the UV template
  i32 scale;                   // -2..4, quarters added to 1
  i32 offset_x, offset_z;      // -4..4, eighths of the picture
  u32 uv_mode;                 // 0 top projection, 1 UV texture
  u32 open;                    // 1 while the builder is shown
  Arena* image_arena;          // a picture file being read for the builder
  FileRead* image_read;
  String64Bytes image_name;
  void* image_data;
  u32 image_size;
  u64 last_settings;           // settings signature of the last preview
  u64 preview;                 // preview texture; generation (upper 32 bits) 0 when none
  UITextField name_field;      // the name the player typed for the tile
};

// Long biome names ("Desert" ... "Common") and tile base names; null out of range.
const char* tt_tile_biome_name(u32 biome);
const char* tt_tile_base_name(u32 base);
