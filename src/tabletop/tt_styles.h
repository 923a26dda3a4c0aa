// Board mats, built-in models and visual styles.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/math/math_base.h"

struct AssetSystem;
struct TtAssetStore;
struct TtMeshes;

// ---- board mats, built-in models and visual styles ----------------------------------------------

struct TtBoardMatInfo {
  const char* key;
  const char* name;
  const char* biome;
};
// The preset's key, display name and biome; presets outside 1..12 give "plain".
TtBoardMatInfo tt_board_mat_info(u32 preset);
// The preset whose key equals `key` exactly, 0xFFFFFFFF for none.
u32 tt_board_mat_from_key(const char* key);
// The tile size the board is built with: with `align`, whole 45 mm steps (at least one).
f32 tt_board_tile_size(f32 tile_m, u32 align);
// A clone of the renderer's default material with "color" and "smoothness"; 0 without one.
u64 tt_make_plain_material(RendererState* r, v4 color, f32 smoothness);
// The preset's mat image (presets 0..11) as a texture, 0 until it is loaded and uploaded: requested
// once, queued for upload once, and found in the renderer's texture table on a later call.
u64 tt_board_mat_texture(TtMeshes* library, RendererState* r, AssetSystem* assets, u32 preset, bool thumbnail);
// Chooses a preset as a user action (0 restores the plain board at once; a mat starts at 0.18 m).
void tt_board_set_mat(EcsWorld* world, RendererState* r, TtMeshes* library, u32 preset);
// Restores the plain "GameBoard".
void tt_board_rebuild(EcsWorld* world, RendererState* r, TtMeshes* library);
// Once per frame: replaces the board by the tiled mat board when the mat, its tile size or its image
// changed and the image is loaded; otherwise nothing.
void tt_board_update(EcsWorld* world, RendererState* r, AssetSystem* assets, TtMeshes* library,
                     const TtAssetStore* store);

// Requests both styles' built-in models and thumbnails ("tabletop/models/<set>/<key>.glb",
// "tabletop/thumbs/<set>/<key>.png"); null arguments: nothing.
void tt_builtin_model_load(TtMeshes* library, AssetSystem* assets);
const char* tt_style_model_key(u32 slot);
const char* tt_style_thumb_key(u32 slot);
// The style's loaded model and material for a piece; false when it has none.
bool tt_style_piece_model(const TtMeshes* library, u32 style, u32 kind, u32 shape, u32 colour, bool purse,
                          u64* out_submesh, u64* out_material);
// Gives the plain built-in minis, tokens and bags of the query the style's models where loaded.
void tt_style_swap_piece_models(EcsWorld* world, RendererState* r, TtMeshes* library, EcsQuery* pieces);
// A style's model colour for a palette index (sRGB), with its metallic and smoothness.
v4 tt_style_palette_color(u32 style, u32 index, f32* metallic, f32* smoothness);

// The settings' visual style (bit 0), 0 without a world or settings.
u32 tt_visual_style(EcsWorld* world);
// The piece and dice palette clones' smoothness (0.72 / 0.36) and the card's (0.18 / 0.28).
void tt_style_smoothness(RendererState* r, TtMeshes* library, u32 style);
// Switches the style (stored in the settings): smoothness, with `apply_table` the table's frame,
// surface and room defaults and a rebuild, else the corner accents; then the piece models.
void tt_style_apply(EcsWorld* world, RendererState* r, TtMeshes* library, EcsQuery* pieces, u32 style,
                    u32 apply_table);
// Once per frame: follows the setting, finishes both styles' models and thumbnails as their assets
// arrive, and refreshes the corner accents and piece models when asked.
void tt_style_update_materials(TtMeshes* library, EcsWorld* world, RendererState* r, AssetSystem* assets,
                               EcsQuery* pieces);
