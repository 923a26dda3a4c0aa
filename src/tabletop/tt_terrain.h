// The VOREL Terrain pack: catalogue, shared meshes, colliders and the terrain factory.
#pragma once

#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/physics_collision/physics_hull.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "os/system/os_files.h"

struct AssetSystem;
struct EcsQuery;
struct FileRead;
struct PhysCompound;
struct TtMeshes;

// ---- the VOREL Terrain pack: catalogue, shared meshes, colliders and the terrain factory --------
// The pack folder "assets/bundles/vorel_terrain" holds manifest.json, catalog.json, GLB models and
// images. Its catalogue becomes a fixed table of items bound to shared mesh files and colliders;
// once per frame the pack loads the meshes, textures and thumbnails its items need and hands each
// textured item's material to the pieces spawned from it.

enum : u32 {
  TT_VOREL_MAX_ITEMS = 128,
  TT_VOREL_MAX_MESHES = 20,
  TT_VOREL_MAX_PENDING = 512,
  TT_VOREL_MAX_FOOTPRINT = 24,
  TT_VOREL_BIOME_COUNT = 7,
  TT_VOREL_BIOME_COMMON = 6,
};

// One mesh file shared by every item that names it.
struct TtVorelMesh {
  String256Bytes path;  // asset name "bundles/vorel_terrain/<mesh file>"
  u64 asset;            // "ModelBlobAsset" handle, requested on first use
  u64 model;            // the renderer's model made from the asset
  u32 users;            // catalogue items naming this mesh
  u32 uploaded;         // 1 once the model exists
  const PhysCompound* collider;  // footprint or one-prism compound, built once; null when none
};

// One catalogue item.
struct TtVorelItem {
  String64Bytes id;              // pieces keep it as catalog_id
  String64Bytes atlas_key;       // baked tiles only
  String128Bytes image_hash;     // baked tiles only
  String64Bytes name;
  String32Bytes base_mesh;       // "Single-Hex", "Liquid-Tile", "15-Hex", "24-Hex", "Oak-Tree", "Pine-Tree", ...
  String256Bytes texture;        // texture file name as the catalogue gives it
  String256Bytes texture_path;   // "bundles/vorel_terrain/<texture>"
  String256Bytes thumbnail_path; // "bundles/vorel_terrain/<thumbnail>"
  u32 biome;                     // index into the biome table
  u32 mesh;                      // index into meshes
  u32 footprint_hex_count;
  u32 place_class;               // 0 full-height tile, 1 half-height or liquid tile, 2 tree
  f32 height;
  f32 radius;
  f32 yaw;                       // base turn about y, radians
  v3 half_extents;
  u32 prism_collider;            // 1: the pack's hex prism is the piece's collider
  u32 shares_mesh;
  FileRead* texture_read;        // the raw texture file of an item that shares its mesh
  u64 texture_asset;             // "TextureBlobAsset"
  u64 thumbnail_asset;
  u32 texture_upload, thumbnail_upload;
  u64 gpu_texture, thumbnail_texture;
  u64 material;
  u32 material_ready, thumbnail_ready;
};

struct TtVorelPending {
  u64 entity;
  u32 item;
};

// The pack's state: one record inside the game's state record, zero at start.
struct TtVorelBundle {
  f32 thumbnail_timer;
  u32 thumbnail_view;            // the catalogue's shown biome + 1, 0 when its terrain list is closed
  u32 thumbnail_view_polls;      // polls since that view changed (counted up to a few)
  u32 shader_offered;            // the standard material shader was offered to the asset system
  Arena* arena;                  // 32 MiB reserved, 128 KiB steps; colliders, base textures, demo text
  HullBlob* hex_prism[2];        // [0] full tile prism, [1] liquid tile prism
  FileRead* base_texture_read;
  u32 base_texture_base;
  ByteBuffer base_textures[4];   // the tile bases' raw texture files, in the arena
  FileRead* manifest_read;
  FileRead* catalog_read;
  FileRead* demo_read;
  u32 ready;
  u32 failed;
  const char* fail_reason;       // a static text
  const char* data_dir;          // the pack folder (absolute when the working folder could be read)
  u32 demo_pending;
  const char* demo_text;
  u32 demo_length;
  f32 cell_size;                 // 0.04388 m, corner to corner
  u32 texture_count_seen;
  u32 mesh_count;
  TtVorelMesh meshes[TT_VOREL_MAX_MESHES];
  u32 item_count;
  TtVorelItem items[TT_VOREL_MAX_ITEMS];
  u32 pending_count;
  TtVorelPending pending[TT_VOREL_MAX_PENDING];
};

// "Desert", "Highlands", "8-Bit", "Fantasy Forest", "Frozen Tundra", "Muddy Battlefield", "Common".
const char* tt_vorel_biome_name(u32 biome);
// The biome index of a name; 6 ("Common") for any other text.
u32 tt_vorel_biome_find(const char* name);
// A convex hull of twelve points: six corners on a circle of `radius` at heights 0 and `height`,
// at 30 + k x 60 degrees with corner_offset, else k x 60; null (logged) when the build fails.
HullBlob* tt_hex_prism_hull_build(f32 radius, f32 height, u32 corner_offset, Allocator* allocator);
// From the folder of `program_path` upwards, the first folder holding "cooked/catalog.qxa" becomes
// the working folder (an ERROR when it cannot be entered); the folder found, or false.
bool tt_vorel_data_dir_select(const char* program_path, char* out_folder, u32 out_size);
// Start-up: selects the game data directory from the program's own path.
void tt_vorel_bundle_init(void);
// Start-up: the arena, dataDir, both prisms, and the reads of manifest.json and catalog.json.
void tt_vorel_bundle_open(TtVorelBundle* bundle);
// Once per frame: the reads, the thumbnails, mesh uploads, item textures and materials, and the
// pieces waiting for their material. renderer may be null (nothing is uploaded or made).
void tt_vorel_bundle_poll(TtVorelBundle* bundle, EcsWorld* world, RendererState* renderer, AssetSystem* assets);
// Parses catalog.json into the item and mesh tables; fails the pack when it has no items array.
void tt_vorel_catalog_read(TtVorelBundle* bundle, const char* text);
// An asynchronous whole-file read of "<dataDir>/<name>", or null when none starts.
FileRead* tt_vorel_bundle_read_file(TtVorelBundle* bundle, const char* name);
// Records a failure (failed, fail_reason) and logs "VOREL Terrain failed to load <catalog>: <reason>".
void tt_vorel_bundle_fail(TtVorelBundle* bundle, const char* reason);
// The panel's retry: clears the failure and reads catalog.json again.
void tt_vorel_bundle_retry(TtVorelBundle* bundle);
// Requests what item `index` needs to be drawn (its model, its texture file or asset).
void tt_vorel_bundle_load_item(TtVorelBundle* bundle, AssetSystem* assets, u32 index);
// Offers the asset system the built-in standard material shader that the pack's cooked models name.
void tt_vorel_offer_material_shader(AssetSystem* assets);
// The thumbnail step, given the biome the catalogue shows (-1: its terrain list is closed), the
// selected biome and the shader-visible texture slots free: one thumbnail requested per 0.06 s at
// most, the selected biome's first, while the slots allow (6 kept for the table; more than 24
// free for thumbnails not shown); when slots run short, the thumbnails not shown are let go.
void tt_vorel_thumbnails_step(TtVorelBundle* bundle, AssetSystem* assets, i32 shown_biome, u32 selected_biome,
                              u32 free_slots, f32 dt);
// Lets go of the pack thumbnails of every biome but `shown_biome` (their textures go with them;
// they are fetched again when wanted); how many.
u32 tt_vorel_thumbnails_release(TtVorelBundle* bundle, AssetSystem* assets, i32 shown_biome);
// The index of the item with that catalogue id, or -1.
i32 tt_vorel_item_find(const TtVorelBundle* bundle, const char* id);
// Gives a spawned entity the item's material (every submesh of its model instance, else its
// submesh instance); 1 when applied, 0 when the material or the instance is not there yet.
u32 tt_vorel_item_apply_material(EcsWorld* world, RendererState* renderer, u64 entity, const TtVorelItem* item);
// The world's terrain pack (for the table document and the factories); null when none is attached.
void tt_vorel_bundle_attach(EcsWorld* world, TtVorelBundle* bundle);
TtVorelBundle* tt_vorel_bundle_of(EcsWorld* world);

// The terrain factory: a piece of catalogue row `row` at `position`, turned by `rotation` when
// given, else by the item's yaw plus yaw_deg about y; scale <= 0 counts as 1; piece_id 0 takes a
// new id. 0 when the row is out of range or its model is neither ready nor loading.
u64 tt_spawn_model_piece(EcsWorld* world, TtVorelBundle* bundle, AssetSystem* assets, u32 row, v3 position,
                         const quat* rotation, f32 yaw_deg, f32 scale, bool locked, u64 piece_id);

// ---- placement and the demo table --------------------------------------------------------------

// Where an item lands near the camera's target: a tree on the first gathered tile without a tree,
// a half or liquid tile on top of the home stack (else the first gathered tile), a one-hex tile
// on the home cell or the first free cell around it, a tile of several hexes on the first cell of
// rings 0..8 where it fits on the table and over empty cells; 0.008 m higher on the table.
v3 tt_vorel_place_position(const TtVorelBundle* bundle, const TtVorelItem* item, EcsWorld* world, EcsQuery* pieces);
// Places item `index` on the hex grid (turning the grid on), plays the place cue and toasts
// "Placed <name>"; the piece's entity, or 0 when the pack is not ready or nothing was made.
u64 tt_vorel_place_item(TtVorelBundle* bundle, u32 index, EcsWorld* world, RendererState* renderer, AssetSystem* assets,
                        EcsQuery* pieces);
// Replaces the table with a demo table text ("pieces" by catalogId and pos, "table.cellSize")
// and resets the camera; the pieces spawned, or -1 (toasted, table untouched) for a text without
// a "pieces" array.
i32 tt_vorel_demo_load(TtVorelBundle* bundle, EcsWorld* world, RendererState* renderer, TtMeshes* meshes,
                       AssetSystem* assets, EcsQuery* pieces, const char* text);
// Serves the table's "place terrain item" request (item index + 1), clearing it.
void tt_vorel_serve_place_request(EcsWorld* world, EcsQuery* pieces);
// A baked tile named by a table document that the catalogue lacks: its item rebuilt from the atlas
// kept under "<saves>/assets" (the 60-digit key found as the file of the full hash); -1 otherwise.
i32 tt_vorel_tile_restore(EcsWorld* world, TtVorelBundle* bundle, const char* id, const char* atlas_key);
