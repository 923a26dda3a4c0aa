// The piece library: the meshes, hulls, models and table visuals pieces are made and drawn with.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/physics_collision/physics_hull.h"
#include "engine/ui/ui_pointer.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_dice.h"

struct TtSpawnDesc;

// ---- piece meshes (simulation half) -------------------------------------------------------------

enum : u32 { TT_TABLE_MAX_COLLIDERS = 48 };

// What the table build draws (all handles 0 until built; none without a renderer): the base, felt
// and rim meshes and entities, the corner accents, the frame and surface materials, the furnished
// room's meshes, materials, textures, entities and lights, and the style's corner model (its first
// submesh and material, 0 while the style has none loaded).
enum : u32 { TT_ROOM_COUNT = 6, TT_ROOM_PARTS = 10, TT_ROOM_LIGHTS = 3 };
struct TtTableVisuals {
  u64 table_submeshes[3];  // base, felt, rim
  u64 table_entities[3];   // TableBase, TableFelt, TableRim
  u64 corner_accents[4];
  u64 frame_materials[8];
  u64 surface_materials[8];
  u32 materials_built;
  u32 room_mesh_builds;  // times the room's meshes, textures and materials were built
  u64 room_submeshes[TT_ROOM_PARTS];
  u64 room_materials[TT_ROOM_PARTS];
  u64 room_entities[TT_ROOM_PARTS];
  u64 room_lights[TT_ROOM_LIGHTS];
  u64 room_probe;        // the reflection probe's entity while the renderer has probes
  u64 room_textures[2];  // oak floor, wool
  u64 corner_submesh;
  u64 corner_material;
};

// One visual style's built-in models (slots "hero", "bastion", "meeple", "loot_bag", "coin_purse",
// "token", "table_corner") with each model's first submesh, its material and the sixteen colour
// variants of slots 0, 1, 2 and 5, and its 26 piece thumbnails (asset, texture, progress).
enum : u32 { TT_STYLE_MODELS = 7, TT_STYLE_THUMBS = 26, TT_BOARD_MATS = 13 };
struct TtModelSet {
  u64 model_assets[TT_STYLE_MODELS];
  u64 models[TT_STYLE_MODELS];
  u64 model_submeshes[TT_STYLE_MODELS];
  u64 model_materials[TT_STYLE_MODELS];
  u64 model_colour_materials[TT_STYLE_MODELS][16];
  u32 model_loaded[TT_STYLE_MODELS];
  u32 model_failed[TT_STYLE_MODELS];
  u64 thumb_assets[32];
  u64 thumb_textures[32];
  u32 thumb_uploaded[32];
  u32 thumb_resolved[32];
};

// What the factories take from the piece library: the eight die hulls (kept alive in the library's
// arena), the chip hull and the table's static colliders.
struct TtMeshes {
  Arena* arena;
  TtDieHull die_hulls[TT_DIE_KIND_COUNT];
  HullBlob* chip_hull;
  TtTableVisuals visuals;  // the table build's meshes, entities, materials and room
  u64 board_collider;
  u64 table_colliders[TT_TABLE_MAX_COLLIDERS];
  u32 table_collider_count;
  i32 modern_style;
  // Dice, chips and counter (tt_poly_atlas_build): the shapes in kind order d2 ... d100 with their
  // hulls in `arena`, and, with a renderer, the meshes (the d6 and d20 entries belong to their own
  // generators), the atlas and its materials. Palette materials are 0 until made; the atlas
  // clones then start from the renderer's default material.
  TtDieShape dice_shapes[TT_DIE_KIND_COUNT];
  HullBlob* d20_hull;
  u64 dice_meshes[TT_DIE_KIND_COUNT];
  u64 palette[17];
  u64 dice_palette_materials[16];
  u64 dice_gold_material;
  u64 chip_meshes[5];
  u64 chip_materials[5];
  u64 counter_mesh;
  u64 digit_plates[11];
  u64 dice_material;
  u64 dice_atlas;
  // Procedural wood, felt, cloth, stone and metal sets and the emerald felt's baize (GPU textures;
  // tt_proc_textures_build).
  u64 proc_albedo[5];
  u64 proc_normal[5];
  u64 proc_orm[5];
  u64 baize_texture;
  // The piece library (tt_assets_init): shape meshes by shape index, the chess sets (pawn, rook,
  // knight, bishop, queen, king), the palette's piece-atlas clones, card meshes by back design and
  // card, deck blocks, the piece atlas, the court portraits (360 x 146 RGBA8 in `arena`, or null),
  // the fog material's asset, material and noise texture, the "GameBoard" entity and its mesh.
  u64 meshes[23];
  u64 chess_black[6];
  u64 chess_ivory[6];
  u64 palette_atlas[16];
  u64 card_meshes[4][52];
  u64 deck_meshes[4];
  u64 piece_atlas;
  const u8* court_portraits;
  u64 fog_material_asset;
  u64 fog_material;
  u64 fog_noise;
  u64 game_board_entity;
  u64 board_mesh;
  // Board mats: the image assets and their textures by preset x 2 (+1 for the thumbnail), and the
  // tiled mat board last built (its mesh, material, entity, tile size and image).
  u64 board_mat_assets[24];
  u64 board_mat_textures[24];
  u64 mat_board_mesh;
  u64 mat_board_material;
  u64 mat_board_entity;
  f32 mat_board_tile_m;
  u64 mat_board_texture;
  // The table settings' board mat rows: the terrain list expanded, the first preset of the biome
  // shown (0 counts as 1), the tile scale slider's working state, and the rows left out (a client
  // of another host; set by the frame each frame).
  u32 mat_list_open;
  u32 mat_biome_start;
  UISlider mat_scale_slider;
  u32 mat_rows_hidden;
  // The mat thumbnails' view (the first preset of the biome shown + 1, 0 while the browser is not
  // shown) and the frames it has held (counted up to a few).
  u32 mat_thumb_view;
  u32 mat_thumb_view_frames;
  // Visual styles: the style shown (0 Realistic, 1 Modern), the requests of the per-frame update and
  // the two styles' model sets (0 "real", 1 "mod").
  u32 style;
  u32 piece_models_dirty;
  u32 corner_accents_dirty;
  TtModelSet model_sets[2];
};

// Builds the die and chip hulls. Logs which die kinds failed. The board surface's static
// collider comes with the piece library (tt_assets_init).
void tt_meshes_init(TtMeshes* meshes, EcsWorld* world);

// ---- drawn pieces ----------------------------------------------------------------------------------

// The piece library the world's pieces, plates and fog are drawn from (the factories attach theirs
// when the world has a renderer); null when none was attached.
void tt_meshes_attach(EcsWorld* world, TtMeshes* meshes);
TtMeshes* tt_meshes_of(EcsWorld* world);
// The sub-mesh and material a piece is drawn with (0 where the library has none).
struct TtPieceVisual {
  u64 submesh;
  u64 material;
};
struct TtPieceLook {
  u32 kind;      // PieceKind
  u32 mesh;      // figure shape, chip colour
  u32 color;     // colour index (above 15: Ivory)
  u32 sides;     // dice
  u32 card;      // cards
  u32 back;      // cards and decks
  u32 infinite;  // bags
};
TtPieceVisual tt_piece_visual(const TtMeshes* meshes, const TtPieceLook* look);
// Spawns through the renderer binding with `look` when the world has a renderer and the library's
// sub-mesh and material exist, else as tt_entity_spawn (no instance); both carry the name.
u64 tt_drawn_spawn(EcsWorld* world, TtMeshes* meshes, const TtPieceVisual* look, const TtSpawnDesc* desc);
// Recolours a piece: its colour index and its sub-mesh instance's material (dice from the set they
// were made with, the coin-like die and every other piece the colour's piece material). Nothing for
// an index above 15 or an entity without TablePiece or sub-mesh instance.
void tt_piece_set_color_index(EcsWorld* world, u64 entity, u32 color);
// The piece's sub-mesh takes a material (nothing without a drawn instance, a renderer or a material
// the renderer knows).
void tt_piece_set_material(EcsWorld* world, u64 entity, u64 material);
