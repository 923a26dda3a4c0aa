// A table package carrying a script of the player's: the current table written as a ".ttgame"
// package whose own script is that file, so that the table and its script travel together (and a
// player who loads the package is asked before the script runs).
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

struct TtAssetStore;

enum : u32 {
  TT_SCRIPT_PACKAGE_SCRIPT_MAX = 4u << 20,  // the largest script a package carries
};

// Writes the current table (its document and the store's non-script assets) as a ".ttgame" package
// at `package_path` whose one script is the file `script_path`, stored as "scripts/main.js" (or
// "scripts/main.ts" for a ".ts" file). Scripts the store already holds (an earlier table's own) are
// left out, so the package's own script is this one. Null on success, else the reason it failed
// (the script is no ".js"/".ts" file, cannot be read, is empty or larger than
// TT_SCRIPT_PACKAGE_SCRIPT_MAX, the package name does not end in ".ttgame", the file cannot be written).
const char* tt_script_package_write(EcsWorld* world, EcsQuery* pieces, const TtAssetStore* store,
                                    const char* script_path, const char* package_path);

// The console command "script_package <script file> <package file>" (either may stand in double
// quotes): the package as above; null on success, else the reason.
const char* tt_script_package_command(EcsWorld* world, EcsQuery* pieces, const TtAssetStore* store, const char* args);
