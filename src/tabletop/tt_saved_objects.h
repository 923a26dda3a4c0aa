// Saved objects: groups of pieces kept as files and put on any table later.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct TtAssetStore;
struct TtMeshes;

// ---- saved objects ------------------------------------------------------------------------------
// A group of pieces with the assets they use, kept as "<objects_dir>/<name>.ttobj" (a package with
// the magic "TTOBJ01" holding "object.json") and put on any table later.

// Saves the entity, or with entity 0 the selection, else the piece under the pointer, else the
// newest piece; positions relative to the group's centre. True when the file was written.
bool tt_saved_object_save(EcsWorld* world, EcsQuery* pieces, TtAssetStore* store, u64 entity, const char* objects_dir);
// Rebuilds the store's saved-objects list from the folder (at most 32 ".ttobj" files).
void tt_saved_objects_list(TtAssetStore* store, const char* objects_dir);
// Puts the saved object in the file bytes on the table around the camera's focus, each piece with
// a new id; true when at least one piece was made. Refusals are logged ("saved object: %: %").
bool tt_saved_object_spawn(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, const void* data, u32 size);
