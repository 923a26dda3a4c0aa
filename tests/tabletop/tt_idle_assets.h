// An asset system that loads nothing (no lane steps it), bound as the world's "AssetSystem": the
// table's cue sources exist (the room tone among them) and their voices wait, unmixed, for clips
// that never arrive. Shared by the tabletop tests that build a table without the program.
#pragma once

#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_resources.h"

static inline AssetSystem* bind_idle_assets(EcsWorld* w) {
  AssetSystemCreateDesc d = {};
  d.reserve_size = MB(16);
  d.lane_reserve_size = MB(16);
  d.commit_size = KB(256);
  d.skip_builtin_types = 1;
  d.skip_source_extensions = 1;
  AssetSystem* assets = asset_system_create(&d);
  u32 index = ecs_resource_find(w, "AssetSystem");
  if (!index) index = ecs_resource_declare(w, "AssetSystem");
  ecs_resource_set(w, index, assets);
  return assets;
}
