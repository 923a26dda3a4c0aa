// The asset library's items.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct TtMeshes;

// ---- the asset library --------------------------------------------------------------------------

enum : u32 { TT_LIBRARY_ITEM_COUNT = 26 };

// Category and name of asset library item 0..25 (null above).
const char* tt_library_item_category(u32 index);
const char* tt_library_item_name(u32 index);
// Makes library item `index` around the camera's focus (two draws of the table generator; zones
// draw none) and shows "Spawned %". Figures take the colour of the library's seat choice, the
// deck its back choice. Returns the (first) piece, or 0 for a zone or an index above 25.
u64 tt_spawn_library_item(EcsWorld* world, TtMeshes* meshes, u32 index);
