// Custom VOREL Terrain tiles: a picture painted onto a tile base's texture atlas (the atlas, a
// preview seen from above and the base's UV template), the catalogue items of baked tiles, and
// the tile builder's frame step that bakes, saves and places them.
#pragma once

#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

struct AssetSystem;
struct EcsQuery;
struct TtAssetStore;
struct TtTileBuilder;
struct TtVorelBundle;

enum : u32 {
  TT_TILE_PREVIEW_SIZE = 256,
  TT_TILE_ATLAS_SMALL = 1024,
  TT_TILE_ATLAS_LARGE = 2048,
};

// How a picture is painted over the triangles of a model (filled once, reused for every triangle).
struct TtTileProjection {
  const u8* picture;   // RGBA8, rows top to bottom
  u32 picture_width, picture_height;
  u8* canvas;          // RGBA8, N x N
  u32 size;            // N
  f32 origin_x, origin_z;
  f32 scale_w, scale_h;    // metres the whole picture spans along its width and height
  f32 offset_w, offset_h;  // fractions of the picture
  f32 cos_t, sin_t;        // the picture's turn
  f32 relief;              // 0..1: how much the canvas's shading darkens the picture
  u32 tile;                // repeat once per hex cell
  u32 preview;             // paint any triangle; the canvas takes the picture's alpha
  f32 cell_size;
};

// A triangle corner: texture coordinate (u, v) and model position.
struct TtTileVertex {
  f32 u, v;
  v3 p;
};

// The centre of the pointy hex cell of that size holding (x, z) (y 0).
v3 tt_tile_cell_centre(f32 x, f32 z, f32 cell_size);
// Paints the picture into the canvas over one triangle in texture space: in projection mode only
// faces up to about 63 degrees from horizontal, each texel at its model position seen from above.
void tt_tile_project_triangle(const TtTileProjection* p, const TtTileVertex* p0, const TtTileVertex* p1,
                              const TtTileVertex* p2);
// The first catalogue item of tile base `base` (1 "Liquid-Tile", 2 "15-Hex", 3 "24-Hex", else
// "Single-Hex") that has a texture; -1 when none.
i32 tt_tile_base_item(const TtVorelBundle* bundle, u32 base);
// Bakes for the builder with the template item `template_index`: the UV template file (0 / -1),
// the builder's preview texture (0 / -1), or the atlas into the custom asset store (its index / -1).
// A template model whose arrays are not the expected cooked records is refused (-1).
i32 tt_tile_atlas_bake(TtVorelBundle* bundle, TtTileBuilder* builder, TtAssetStore* store, AssetSystem* assets,
                       RendererState* renderer, u32 template_index, u32 uv_template, u32 preview, Allocator* allocator);
// The settings signature of the builder's preview (biome and name left out).
u64 tt_tile_settings_sig(const TtTileBuilder* builder);
// The id "tile-<base>-<digest>" (63 characters at most) of a baked tile from its atlas and picture
// hashes, biome and name.
void tt_tile_id_make(char* out, u32 out_size, u32 base, const char* atlas_hash, const char* picture_hash, u32 biome,
                     const char* name);
// Adds the catalogue item of a baked tile (the atlas and the picture brought back from
// "<saves>/assets"); its index, or -1 for a malformed id, a full catalogue, a base without a
// template or an atlas that cannot be brought back.
i32 tt_vorel_tile_add(TtVorelBundle* bundle, TtAssetStore* store, RendererState* renderer, const char* id,
                      const char* atlas_name, const char* name, const char* biome_name, const char* picture_name,
                      const char* saves_dir);

// The world's tile builder and the player's saves folder it writes under.
void tt_tile_builder_attach(EcsWorld* world, TtTileBuilder* builder, const char* saves_dir);
TtTileBuilder* tt_tile_builder_of(EcsWorld* world);
const char* tt_tile_saves_dir(EcsWorld* world);
// The builder's frame step: its picture and base texture reads, the preview, and a pending
// "Create" or "Export UV template" request.
void tt_tile_builder_bake(TtVorelBundle* bundle, EcsWorld* world, RendererState* renderer, AssetSystem* assets,
                          EcsQuery* pieces);
