// World snapshots: an in-memory copy of everything that makes up a world's simulation state, saved
// between steps by all lanes of the world's lane group, restored the same way, compared section by
// section and hashed to one 64-bit FNV-1a value. Reached only through the world's operation table
// (slots 12 to 18).
//
// A snapshot belongs to the world it was created for and is destroyed before that world (its
// version blocks live in the world's heap). Save and restore are entered by every lane of the
// world's lane group between steps; the other operations run on one thread.
//
// Snapshot hashes may differ between CPU levels (the AVX2 level keeps 8-wide batches and bundles):
// callers that compare hashes across machines must create their worlds at one level.
#pragma once

#include "engine/physics/physics_types.h"
#include "lib/base/base_arena.h"

struct PhysicsWorld;

enum : u32 {
  PHYS_SNAPSHOT_SECTIONS = 57,
  PHYS_SNAPSHOT_FORMAT = 13,
  PHYS_SNAPSHOT_HEADER_BYTES = 344,
  PHYS_SNAPSHOT_EQUAL = 57,         // compare's code for equal snapshots
  PHYS_SNAPSHOT_GROUPS = 3,         // version groups: mass rows, shapes, joint stores
  PHYS_SNAPSHOT_PAGE = 4096,        // the copy work is split among lanes by pages of this size
};

// A version block of one group, shared between the world (its current block) and snapshots.
struct PhysSnapshotVersion {
  u32 group;
  i32 holds;   // snapshots that hold it
  void* data;  // null while the world's own arrays are its contents
  u64 size;
};

struct PhysSnapshotBuffer {
  u8* data;
  u64 size;
  u64 capacity;
};

// One body set other than the awake set, as of its last save.
struct PhysSnapshotSet {
  u64 stamp;
  PhysSnapshotBuffer rows;      // state rows, then mass rows
  PhysSnapshotBuffer bodies;    // body list, then island list
  PhysSnapshotBuffer contacts;  // sleeping contact entries
  PhysSnapshotBuffer joints;    // sleeping-joint rows
};

// One planned copy; `end` is the sum of the sizes of this copy and all before it.
struct PhysSnapshotCopy {
  void* dst;
  const void* src;
  u64 size;
  u64 end;
};

struct PhysSnapshotStats {
  u64 held[PHYS_SNAPSHOT_SECTIONS];
  u64 copied[PHYS_SNAPSHOT_SECTIONS];
  u64 held_total;
  u64 copied_total;
  u64 hashed_total;  // bytes the last hash fed (the groups' data included while the world holds it)
  u32 copy_count;
};

struct PhysSnapshot {
  PhysicsWorld* world;
  Allocator allocator;
  u32 version;
  i32 holds_save;
  u8 header[PHYS_SNAPSHOT_HEADER_BYTES];
  PhysSnapshotBuffer sections[PHYS_SNAPSHOT_SECTIONS];
  PhysSnapshotSet* sets;
  u32 set_count;
  u32 set_capacity;
  u64 static_tree_stamp;
  PhysSnapshotVersion* versions[PHYS_SNAPSHOT_GROUPS];
  u8* set_restored;             // restore scratch: per set, 1 when its rows were written
  u32 set_restored_capacity;
  f32** fixes;                  // restore scratch: state blocks of full contact batches whose tangents are made again
  u32 fix_count;
  u32 fix_capacity;
  PhysSnapshotCopy* copies;
  u32 copy_count;
  u32 copy_capacity;
  u64 copy_total;
  PhysSnapshotStats stats;
};

// Header byte offsets that the hash and the tests read.
enum : u32 {
  PHYS_SNAPSHOT_H_SET_COUNT = 68,
  PHYS_SNAPSHOT_H_DRIVE_ROWS = 196,
  PHYS_SNAPSHOT_H_THREAD_SLOTS = 260,
  PHYS_SNAPSHOT_H_STEP = 280,
};

QX_PHYS_NS_BEGIN

// The world calls this before it changes the data of a group (0 mass rows, 1 shapes, hull
// instances and the cooked-data maps, 2 joint stores and drive records): snapshots that hold the
// world's current block keep the old contents, the world's next save starts a new block.
void phys_snapshot_invalidate_section(PhysicsWorld* world, u32 group);
// Bytes of a group's version data from the world's arrays, and writing them.
u64 phys_snapshot_version_size(const PhysicsWorld* world, u32 group);
void phys_snapshot_version_write(const PhysicsWorld* world, u32 group, void* out);
// The byte ranges of a joint bundle of a type at a width that carry solver state from step to
// step, as (offset, size) pairs; the count (0 for any other type). `out` holds 2 × 8 entries.
u32 phys_joint_state_ranges(u32 type, u32 width, u32* out);
// FNV-1a 64 over bytes, continuing from `hash` (start with PHYS_FNV_OFFSET).
u64 phys_snapshot_fnv(u64 hash, const void* data, u64 size);
// The two section walks of the hash; each adds the bytes it feeds to `fed`.
u64 phys_snapshot_hash_contact_rows(const PhysSnapshot* snapshot, u64 hash, u64* fed);
u64 phys_snapshot_hash_joint_bundles(const PhysSnapshot* snapshot, u64 hash, u64* fed);
// The plan runner entered by every lane (save 1, restore 0).
void phys_snapshot_run_plan(PhysSnapshot* snapshot, u32 save);

QX_PHYS_NS_END

static const u64 PHYS_FNV_OFFSET = 0xcbf29ce484222325ull;
static const u64 PHYS_FNV_PRIME = 0x100000001b3ull;
