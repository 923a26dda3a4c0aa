// The toolbox's default bundle: a folder holding "bundle.json" (the items and where their pieces
// stood) and copies of the model and texture files under "assets". Main lane; reads and writes block.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "tabletop/tt_toolbox.h"

struct RendererState;

enum : u32 { TT_BUNDLE_ITEMS = 64, TT_BUNDLE_PLACED = 128 };

struct TtBundleItemDesc {
  String64Bytes name;
  i32 kind;  // 0 an OBJ model (optional texture), anything else a GLB model
  String256Bytes model_file;
  String256Bytes tex_file;
  f32 default_scale;
};

struct TtBundleManifest {
  i32 version;
  u32 item_count;
  TtBundleItemDesc items[TT_BUNDLE_ITEMS];
  u32 placed_count;
  TtBundlePlacedDesc placed[TT_BUNDLE_PLACED];
};

// Parses NUL-terminated bundle text into `manifest` (zeroed first; the first 64 items and 128
// placements kept; unknown keys skipped; a `locked` that is neither true nor false reads as false).
// False on a structural fault.
bool tt_toolbox_read_bundle(const char* text, Allocator* allocator, TtBundleManifest* manifest);
// Loads "<folder>/bundle.json" into the toolbox: OBJ items built at once, GLB items queued for the
// frame's import, placements spawned (or kept until their GLB has loaded). Items already in the
// toolbox stay; each manifest item's placements follow the toolbox index it actually got, and the
// placements of a skipped item are dropped. Nothing happens without the file.
void tt_toolbox_load_default(TtToolbox* toolbox, EcsWorld* world, RendererState* renderer, const char* folder);
// Writes the ready items (their files copied to "<folder>/assets") and the toolbox pieces of the
// query (TablePiece and WorldTransform) to "<folder>/bundle.json", with its toasts.
void tt_toolbox_save_bundle(TtToolbox* toolbox, EcsWorld* world, EcsQuery* pieces, const char* folder);
// Copies a whole file (at most what a 64 MiB arena holds); true when both paths are the same.
bool tt_toolbox_copy_file(const char* from, const char* to);
// The bundle's file name for a name: bytes other than a-z, A-Z, 0-9, '-', '.' and '_' become '_';
// "asset.bin" for an empty name.
void tt_toolbox_clean_name(const char* name, char* out, u32 capacity);
