// The toolbox: the player's reusable pieces made from imported models (OBJ meshes and GLB model
// assets), listed by the toolbox panel, spawned and rescaled through the table's requests.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"

enum : u32 { TT_TOOLBOX_ITEMS = 64 };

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

// The game's TtToolbox record (tabletop/app/tt_app.h) holds the items (TT_TOOLBOX_ITEMS slots, the
// first item_count taken); the panel and the requests take the slots and their count.

// The rescale request (`toolbox_rescale` = item, `toolbox_scale` = factor): for an item below
// `item_count` and a positive, finite factor, default_scale = clamp(default_scale x factor, 0.2, 6), the
// item's pieces (toolbox_idx = item, from `pieces`) take it, and the toast "% default scale: %x"
// names it. The request is reset to -1 and 1.0 either way. Without a request nothing happens.
void tt_toolbox_rescale_request(EcsWorld* world, TtToolboxItem* items, u32 item_count, EcsQuery* pieces);
