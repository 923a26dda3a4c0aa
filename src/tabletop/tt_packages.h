// Table packages (".ttgame" files).
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_digest.h"

struct TtAssetStore;
struct TtMeshes;

// ---- table packages -----------------------------------------------------------------------------
// A ".ttgame" file: magic, entry count, version 1, a directory of (name length, size, offset, kind,
// SHA-256 digits, name) records and the data. The digests are computed by the writer itself, so
// they detect corruption of a file, not deliberate tampering.

enum : u32 {
  TT_PACKAGE_MAX_ENTRIES = 2048,
  TT_PACKAGE_RECORD = 80,
  TT_IMPORT_TABLE = 1,
  TT_IMPORT_DECKS = 2,
};

struct TtPackageEntry {
  const char* name;
  u32 kind;
  const TtSha256Digest* digest;  // null: computed by the writer
  const void* data;
  u32 size;
};

// The package bytes (16-byte aligned, zero-filled, from the allocator) and their size.
u8* tt_package_write(const char* magic, const TtPackageEntry* entries, u32 count, Allocator* allocator,
                     u32* out_size);
// Imports a package: assets and scripts into the store (checked against their digests), then the
// table ("table.json") in mode TT_IMPORT_TABLE with its camera. False when no table was loaded.
// Mode TT_IMPORT_DECKS builds only the document's custom decks (the table stays): false when none was.
bool tt_package_import(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces, const void* data,
                       u32 size, u32 mode);
// The current table with its assets and scripts as a package file (name and author default to
// "Exported Table" and "Quennith").
bool tt_package_write_export(EcsWorld* world, EcsQuery* pieces, TtAssetStore* store, const char* path,
                             const char* name, const char* author);
bool tt_package_import_export(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces,
                              const char* path);
// The package requests of TableIntent (export, re-import of the export), files in saves_dir.
void tt_package_export(EcsWorld* world, TtMeshes* meshes, TtAssetStore* store, EcsQuery* pieces,
                       const char* saves_dir);
