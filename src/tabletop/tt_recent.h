// Recent tables, archive opening and new tables.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_settings.h"

struct FileRead;
struct TtAccess;
struct TtAssetStore;
struct TtMeshes;
struct UserFile;

// ---- recent tables, archive opening and new tables ----------------------------------------------
// A ".ttgame" chosen by the player is read asynchronously (at most 128 MiB), imported, and its bytes
// kept unchanged as one of three recent tables "<saves>/recent-1.ttgame" .. "recent-3.ttgame" (table
// kinds 8, 9, 10), whose names the settings keep for the new-table menu.

enum : u32 {
  TT_ARCHIVE_MAX_BYTES = 134217728,
  TT_TABLE_KIND_BLANK = 0,
  TT_TABLE_KIND_TERRAIN = 7,
  TT_TABLE_KIND_RECENT_FIRST = 8,
  TT_TABLE_KIND_RECENT_LAST = 10,
};

// The pending archive import (a member of the game shell's record).
struct TtArchiveImport {
  Arena* archive_arena;   // holds the file's bytes while they are read
  FileRead* archive_read; // the read in flight; null when none
  u8* archive_bytes;
  u32 archive_size;       // 1 .. TT_ARCHIVE_MAX_BYTES
  String64Bytes archive_name;
  u32 recent_pending;     // 8, 9 or 10 while the recent copy is being stored; 0 otherwise
};

// What opening and starting tables work on.
struct TtTableServices {
  EcsWorld* world;
  TtMeshes* meshes;
  TtAssetStore* store;
  EcsQuery* pieces;
  const char* saves_dir;  // the player's saves folder; null when none can be named
};

// The file name of a recent slot 8..10 ("recent-1.ttgame" ..), null for other values.
const char* tt_recent_file_name(u32 slot);
// Moves a new-table menu choice to the front of the three recent kinds (the last is dropped when
// it was not listed); the settings are asked to be saved.
void tt_new_table_recent_push(TtSettings* settings, u32 kind);
// The slot for the next recent copy: the first of 8, 9, 10 that is neither of the two newest kinds.
u32 tt_recent_slot_choose(const TtSettings* settings);
// Acts on the first picked file that is a package (its read starts) or a saved object (spawned);
// true when one was taken (also when taking it failed with a toast), false when none matched.
bool tt_archive_open(const TtTableServices* services, TtArchiveImport* import, const UserFile* files, u32 count);
// Once a frame: completes a finished read (import, recent copy) or a failed one.
void tt_recent_open(const TtTableServices* services, TtArchiveImport* import);
// The outcome of writing the recent copy (also reported by a host that stores files for the game).
void tt_recent_store(EcsWorld* world, TtArchiveImport* import, bool stored);
// Turns a screen capture (any decodable image) into a PNG of at most 512 pixels on its longer side,
// each pixel the average of its box of the capture, alpha 255; true when it was written.
bool tt_table_thumbnail(const char* capture_path, const char* output_path);

// The blank table document.
extern const char* const TT_BLANK_TABLE_DOCUMENT;
// The label of a table kind in the recent list: the classic game's name (1..6), "VOREL terrain" (7)
// or the archive's name (8..10); "" for others.
const char* tt_table_kind_label(const TtSettings* settings, u32 kind);
// Starts a table of a kind (0 blank, 1..6 a classic game, 7 the terrain map, 8..10 a recent
// archive): closes the welcome panel and the palette, loads or requests the table, keeps the kind
// in the recent list (never a blank table) and restarts the tutorial unless it was done.
void tt_new_table(const TtTableServices* services, TtAccess* access, u32 kind);
