// The watched mod folder: a workspace folder ending in ".ttmod" whose pictures become standees (or
// the board mat) and whose OBJ models become toolbox pieces, polled every 0.3 s so that a changed
// file reloads on the table in place. Main lane.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_string.h"

struct RendererState;
struct TtAssetStore;
struct TtMeshes;
struct TtToolbox;

enum : u32 { TT_MOD_WATCH_FILES = 64 };

struct TtModWatchFile {
  String256Bytes path;
  String64Bytes name;
  u32 isModel;       // 1 an OBJ model, 0 a picture
  u64 modified;      // modification time at the last load, microseconds since 1970
  i32 assetIndex;    // the picture's store index, -1 when none
  i32 toolboxIndex;  // the model's toolbox item, -1 when none
};

struct TtModWatch {
  u32 active;
  String256Bytes folder;
  f32 pollTimer;
  TtModWatchFile files[TT_MOD_WATCH_FILES];
  u32 fileCount;
  u32 picking;  // the folder dialog is open
};

// What the watch works on this frame.
struct TtModWatchRun {
  EcsWorld* world;
  RendererState* renderer;
  TtMeshes* meshes;
  TtToolbox* toolbox;
  TtAssetStore* store;
  EcsQuery* pieces;  // TablePiece and WorldTransform
  // The player's own workspace, "mods/local.ttmod" in the player's data folder (null for none).
  const char* local_folder;
};

// A picture (".png", ".jpg", ".jpeg"), a model (".obj") or neither (-1): 0 picture, 1 model.
i32 tt_mod_watch_kind(const char* name);
// Whether a picture is the board mat: named exactly "board.png" or ending in "_board.png" (any case).
bool tt_mod_watch_is_board(const char* name);
// Starts watching `folder` (its files listed by name, the first 64 pictures and models kept) and puts
// them on the table; 1 when at least one file is watched. 0 for a folder that does not exist.
u32 tt_mod_watch_open(TtModWatch* watch, const TtModWatchRun* run, const char* folder);
// The frame's step: the watch request (`mod_workspace_open`: the candidate folders, else the
// folder dialog), the dialog, and every 0.3 s the reload of changed files.
void tt_mod_watch_update(TtModWatch* watch, const TtModWatchRun* run, f32 dt);
// Reloads a watched picture from new bytes: the entry takes them, their hash and key, is decoded
// again, and the pieces, custom decks and board mat that named its old key or hash name the new
// key. False (nothing changed) when the store's arena cannot hold the bytes or they do not decode.
bool tt_mod_watch_reload_picture(const TtModWatchRun* run, i32 asset_index, const void* bytes, u32 size);
