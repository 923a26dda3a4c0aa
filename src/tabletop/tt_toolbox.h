// The toolbox: the player's reusable pieces made from imported models (OBJ meshes and GLB model
// assets), listed by the toolbox panel, spawned and rescaled through the table's requests. Items
// are appended and never removed; a slot keeps its index for the run. Main lane only, except the
// model import steps, which every lane of the group enters.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

struct RendererState;
struct TtModelInfo;
struct ModelImportJob;

enum : u32 { TT_TOOLBOX_ITEMS = 64, TT_TOOLBOX_PLACED = 128 };

struct TtToolboxItem {
  String64Bytes name;      // also the label of its pieces
  i32 kind;                // 0 an OBJ mesh (model), 1 a GLB model asset (model_job)
  f32 base_model_scale;    // model units to metres at piece scale 1
  f32 default_scale;       // the scale of a spawned copy; kept within 0.2..6 by the rescale request
  f32 base_half[3];        // half extents at piece scale 1
  u64 model, material;
  void* model_job;
  void* hull;
  u32 is_terrain, origin_at_base;
  f32 terrain_radius, terrain_height, terrain_width;
  String256Bytes import_model_path, import_tex_path, model_file, tex_file;
  u32 ready;               // 1 when the item can be spawned
};

// A GLB model of the default bundle waiting for its import.
struct TtToolboxGlbLoad {
  i32 item_index;
  String256Bytes model_file;
  f32 default_scale;
};

// A piece of a toolbox item on the table (also the "placed" entry of the bundle file).
struct TtBundlePlacedDesc {
  i32 item_index;  // -1 when missing
  f32 pos[3];
  f32 yaw;         // radians about the vertical axis
  f32 scale;
  u32 locked;
};

struct TtToolbox {
  Arena* arena;  // what items keep for the run (mesh data, collider hulls); never reset
  TtToolboxItem items[TT_TOOLBOX_ITEMS];
  u32 item_count;
  TtToolboxGlbLoad glb_queue[TT_TOOLBOX_ITEMS];
  u32 glb_queue_count, glb_queue_next;
  ModelImportJob* glb_job;
  i32 glb_item;
  TtBundlePlacedDesc placed[TT_TOOLBOX_PLACED];
  u32 placed_count;
};

// A dropped or picked glTF/GLB model being imported for the toolbox.
struct TtToolboxGlbImport {
  ModelImportJob* job;
  String256Bytes path;  // the model file's path ("" for none)
};

// The world's toolbox (the table document's reader and writer find it there); null detaches.
void tt_toolbox_attach(EcsWorld* world, TtToolbox* toolbox);
TtToolbox* tt_toolbox_of(EcsWorld* world);

// The toolbox arena (8 MiB reserved), created on first use, as an allocator.
Allocator tt_toolbox_allocator(TtToolbox* toolbox);
// Appends an item (ready, kind 0); -1 when 64 exist. `info` may be null; only its isHex, radius
// and height are read.
i32 tt_toolbox_add_item(TtToolbox* toolbox, const char* name, u64 model, u64 material, const f32 half[3],
                        f32 default_scale, const char* model_path, const char* tex_path, void* hull,
                        const TtModelInfo* info);
// One piece of item `index` at `position` (its origin exactly there), turned by `yaw` about the
// vertical axis; scale 0 or less takes the item's default scale. 0 for an index outside the items
// or an item that is not ready, and when the visual cannot be made.
u64 tt_toolbox_spawn_item(TtToolbox* toolbox, i32 index, EcsWorld* world, RendererState* renderer, const f32 position[3],
                          f32 yaw, f32 scale, u32 locked);
// Where a dropped or imported model of index n lands: five columns 0.14 m apart, three rows.
void tt_toolbox_drop_spot(u32 n, f32* x, f32* z);
// The turn about the vertical axis of a rotation (0 for an all-zero rotation).
f32 tt_toolbox_yaw_of(quat q);
// The entities of the query whose piece names item `index` (arena memory, `*count` of them).
u64* tt_toolbox_pieces_of(EcsWorld* world, EcsQuery* pieces, i32 index, Arena* arena, u32* count);

// Rebuilds an OBJ item from a changed file and puts every piece of it back where it stood (place,
// yaw, scale, lock) with the new mesh. False for a bad index or a file that does not build.
bool tt_toolbox_reload_obj(EcsWorld* world, RendererState* renderer, TtToolbox* toolbox, EcsQuery* pieces, i32 index,
                           const char* path);

// The frame's queued GLB import of the default bundle: starts the next one when none runs, steps the
// running one (every lane enters; only lane 0 goes on past the step) and, when it is done, makes the
// item ready and spawns its waiting placements. `assets` starts imports; `lane0` says which lane this is.
void tt_toolbox_update(TtToolbox* toolbox, EcsWorld* world, RendererState* renderer, struct AssetSystem* assets,
                       bool lane0);
// The frame's dropped GLB import: steps it (every lane) and adds the finished model as an item
// placed on the table (a hex tile when its size is one), or reports its failure.
void tt_toolbox_add_glb(TtToolboxGlbImport* import, TtToolbox* toolbox, EcsWorld* world, RendererState* renderer,
                        bool lane0);

// The rescale request (`toolbox_rescale` = item, `toolbox_scale` = factor): for an item below
// `item_count` and a positive, finite factor, default_scale = clamp(default_scale x factor, 0.2, 6), the
// item's pieces (toolbox_idx = item, from `pieces`) take it, and the toast "% default scale: %x"
// names it. The request is reset to -1 and 1.0 either way. Without a request nothing happens.
void tt_toolbox_rescale_request(EcsWorld* world, TtToolboxItem* items, u32 item_count, EcsQuery* pieces);
// The spawn request (`toolbox_spawn` = item): one piece of a ready item at its drop spot for the
// item's index, at its default scale, unlocked (a hex tile locked at y 0.008). Reset to -1.
void tt_toolbox_spawn_request(EcsWorld* world, RendererState* renderer, TtToolbox* toolbox);
// Starts the import of a dropped or picked glTF/GLB batch (which the import then owns) with the
// model's path; a running one is let go first. False when no job could be made (the batch is released).
bool tt_toolbox_glb_import_start(TtToolboxGlbImport* import, const struct UserFilesBatch* batch,
                                 const char* model_path, struct AssetSystem* assets, RendererState* renderer);
