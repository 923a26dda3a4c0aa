// World snapshots: the snapshot record, version blocks shared with the world, the save and restore
// plans (one lane lists every byte range to copy, all lanes copy them in equal page shares), and the
// compare and hash of two snapshots.
//
// Every save and restore walks the world in one fixed order (`phys_snap_walk`): in the measuring
// pass it only sizes the sections, in the saving pass it lists copies from the world into the
// sections and writes small values at once, and in the restoring pass it sizes the world's arrays
// from the saved counts and lists the copies back. Records that hold pointers are saved as
// summaries without them, and restored into the world's own records.
#include "engine/physics/physics_snapshot.h"

#include "engine/physics/physics_backend.h"
#include "engine/physics/physics_joint_internal.h"
#include "engine/physics/physics_lanes.h"
#include "engine/physics/physics_sensor.h"
#include "engine/physics/physics_sim.h"
#include "engine/physics/physics_vehicle_internal.h"
#include "lib/heap/heap_tlsf.h"
#include "lib/profile/profile_zone.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <immintrin.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

// Saves a physics world into a snapshot, writes it back, and compares or hashes two saves. Both
// directions enter through phys_snapshot_run_plan on all lanes: one lane claims the planning, runs
// the walk and leaves a copy list, then the lanes share out the copying and the packing of the
// contact map. Each section has one cursor in the walk, so a byte's place depends on the walk
// visiting things in the same order when it measures, saves and restores. Slowly changing data is
// not copied per save: three groups are shared as reference-counted versions, and body sets and
// the static tree carry stamps that let an unchanged one be skipped. A restore records the world's
// old counts, adopts the versions and loads the header before it walks, because the walk sizes
// arrays from the counts now in the world.
QX_PHYS_NS_BEGIN

// ---- memory ------------------------------------------------------------------------------------

static void* phys_snap_alloc(PhysSnapshot* s, u64 size, i32 zero) {
  // A request for zero bytes becomes one byte, so the assert on a null result means exhaustion and
  // not an empty request. Blocks are 64-byte aligned, which the contact map section relies on when
  // it reads its masks as 64-bit words.
  void* p = s->allocator.alloc(s->allocator.ctx, size ? size : 1, 64, zero);
  QX_ASSERTF(p != nullptr, "physics snapshot: out of memory for %", size);
  return p;
}

static void phys_snap_free(PhysSnapshot* s, void* p) {
  if (p) s->allocator.free(s->allocator.ctx, p);
}

// Sizes a buffer; old contents are never kept.
static u8* phys_snap_reserve(PhysSnapshot* s, PhysSnapshotBuffer* b, u64 size) {
  // A buffer grows by half its capacity or to the request, whichever is larger: capacity 1000
  // asked for 1100 becomes 1500, asked for 3000 becomes 3000. The old block is freed before the
  // new one is made, so nothing may still point into it, including entries already in the copy
  // list.
  if (b->capacity < size) {
    phys_snap_free(s, b->data);
    u64 cap = b->capacity + b->capacity / 2;
    if (cap < size) cap = size;
    b->data = (u8*)phys_snap_alloc(s, cap, 0);
    b->capacity = cap;
  }
  b->size = size;
  return b->data;
}

// Appends one range to the copy list. The list is read as one long stream of bytes: `end` is the
// running total after an entry, so entries of 200 and 300 bytes have ends 200 and 500, and a lane
// can find its share by binary search in phys_snap_copy_range.
static void phys_snap_copy_add(PhysSnapshot* s, void* dst, const void* src, u64 bytes, u32 section) {
  if (!bytes) return;
  s->stats.copied[section] += bytes;
  s->copy_total += bytes;
  if (s->copy_count) {
    PhysSnapshotCopy* last = &s->copies[s->copy_count - 1];
    // Two ranges are merged when both sides continue, destination and source. Neighbours in a
    // section usually come from different world arrays and stay apart; runs of one array that
    // follow each other become one entry. Growing `end` with `size` keeps it equal to copy_total.
    if ((u8*)last->dst + last->size == (u8*)dst && (const u8*)last->src + last->size == (const u8*)src) {
      last->size += bytes;
      last->end += bytes;
      return;
    }
  }
  // The list doubles from 16 entries. It keeps its storage from one plan to the next, since
  // phys_snap_plan_begin only resets the count.
  if (s->copy_count == s->copy_capacity) {
    u32 cap = s->copy_capacity ? s->copy_capacity * 2 : 16;
    PhysSnapshotCopy* list = (PhysSnapshotCopy*)phys_snap_alloc(s, sizeof(PhysSnapshotCopy) * cap, 0);
    if (s->copy_count) memcpy(list, s->copies, sizeof(PhysSnapshotCopy) * s->copy_count);
    phys_snap_free(s, s->copies);
    s->copies = list;
    s->copy_capacity = cap;
  }
  // copy_total already includes these bytes, so it is the exclusive end of this entry in the
  // stream.
  s->copies[s->copy_count++] = PhysSnapshotCopy{dst, src, bytes, s->copy_total};
}

// ---- version blocks ----------------------------------------------------------------------------

enum : u32 { PHYS_SNAP_GROUP1_HEAD = 64, PHYS_SNAP_HULL_BYTES = 56 };

// A hull instance in packed form: its key, its tail words and whether it is live.
struct PhysSnapHull {
  // PHYS_NONE here marks a hull made from a box, rebuilt from `center` and `half_size`; other
  // values index the world's table of cooked hulls.
  u32 cooked_index;
  f32 scale;
  v3 center;
  v3 half_size;
  u64 hash;
  u32 refs;
  u32 owns_data;
  // Taken from whether the instance's view had vertices at the time of writing. The view itself
  // holds pointers and is derived again on restore, so this word is what tells a used instance
  // from a free one.
  u32 live;
  // Written as zero so that two blocks with equal hulls are equal byte for byte when they are
  // compared or hashed.
  u32 pad;
};
// Version size, writing and reading step through the packed hulls by the constant and not by
// sizeof, so the two must agree: 32 bytes of key, 8 of hash and four words make 56.
static_assert(sizeof(PhysSnapHull) == PHYS_SNAP_HULL_BYTES, "packed hull layout");

// Shape fields that change from step to step travel in sections 13 and 14, not in group 1.
static void phys_snap_mask_shape(PhysShape* s) {
  // Applied to a copy of the shape, not to the world's shape. With these fields zeroed, a moving
  // body does not make two versions of the same shapes differ; phys_snap_shapes puts the real
  // values back after the version has been copied in.
  s->proxy = 0;
  s->fat = aabb{};
  s->sensor_row = 0;
  s->moved_stamp = 0;
}

// Must give exactly the bytes that phys_snapshot_version_write produces for the same group, since
// blocks and scratch buffers are allocated from it and the writer checks no bounds. A new array in
// a group needs a term here, a write there and a read in the matching adopt function.
u64 phys_snapshot_version_size(const PhysicsWorld* w, u32 group) {
  if (group == 0) return 16 + (u64)w->mass_table_count * sizeof(PhysMassRow);
  if (group == 1)
    return PHYS_SNAP_GROUP1_HEAD + (u64)w->shape_high * sizeof(PhysShape) + (u64)w->hull_instance_high * PHYS_SNAP_HULL_BYTES +
           8ull * w->convex_map.slots + 8ull * w->cooked_count + 8ull * w->mesh_map.slots +
           (u64)w->terrain_count * sizeof(PhysTerrainEntry) + 8ull * w->terrain_map.slots;
  // Any group other than 0 and 1 is taken as the joint group. A world without a joint store still
  // yields a 32-byte head, which the writer leaves zero, so it reads back as zero records of each
  // type. The extra 4 bytes per drive are its joint index.
  const PhysJointStore* j = w->joint_store;
  u64 size = 32;
  if (!j) return size;
  for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) size += (u64)j->data_count[t] * sizeof(PhysJointData);
  return size + (u64)j->drive_count * (sizeof(PhysJointDrive) + 4);
}

// Returns the position after the written bytes, so calls can be chained. The test for zero bytes
// keeps memcpy away from the null pointer of an array that was not allocated yet.
static u8* phys_snap_put(u8* p, const void* src, u64 bytes) {
  if (bytes) memcpy(p, src, bytes);
  return p + bytes;
}

// Writes a group's contents from the world's arrays as they are at this moment. Heads are cleared
// first, so their unused bytes are equal in two blocks with equal contents.
void phys_snapshot_version_write(const PhysicsWorld* w, u32 group, void* out) {
  u8* p = (u8*)out;
  if (group == 0) {
    memset(p, 0, 16);
    memcpy(p, &w->mass_table_count, 4);
    phys_snap_put(p + 16, w->mass_table, (u64)w->mass_table_count * sizeof(PhysMassRow));
    return;
  }
  if (group == 1) {
    memset(p, 0, PHYS_SNAP_GROUP1_HEAD);
    // phys_snap_adopt_shapes reads these ten words back by index, so their order is part of the
    // format. They fill 40 of the 64 head bytes.
    u32 head[10] = {w->shape_high,     w->hull_instance_high, w->convex_map.slots,  w->convex_map.count,
                    w->cooked_count,   w->mesh_map.slots,     w->mesh_map.count,    w->terrain_count,
                    w->terrain_map.slots, w->terrain_map.count};
    memcpy(p, head, sizeof(head));
    p += PHYS_SNAP_GROUP1_HEAD;
    for (u32 i = 0; i < w->shape_high; ++i) {
      PhysShape s = w->shapes[i];
      phys_snap_mask_shape(&s);
      p = phys_snap_put(p, &s, sizeof(s));
    }
    for (u32 i = 0; i < w->hull_instance_high; ++i) {
      const PhysHullInstance* h = &w->hull_instances[i];
      PhysSnapHull k = {h->cooked_index, h->scale, h->center, h->half_size, h->hash, h->refs, h->owns_data,
                        h->view.vertices != nullptr, 0};
      p = phys_snap_put(p, &k, sizeof(k));
    }
    p = phys_snap_put(p, w->convex_map.entries, 8ull * w->convex_map.slots);
    // Just the pointers are stored, 8 bytes for each cooked hull. The hull data they name has to
    // stay at its address for as long as a version that lists it can be restored.
    p = phys_snap_put(p, w->cooked, 8ull * w->cooked_count);
    p = phys_snap_put(p, w->mesh_map.entries, 8ull * w->mesh_map.slots);
    p = phys_snap_put(p, w->terrains, (u64)w->terrain_count * sizeof(PhysTerrainEntry));
    phys_snap_put(p, w->terrain_map.entries, 8ull * w->terrain_map.slots);
    return;
  }
  memset(p, 0, 32);
  const PhysJointStore* j = w->joint_store;
  if (!j) return;
  // The per-type counts start at word 0 and the drive count sits at word 6, byte 24, where
  // phys_snap_adopt_joints looks for it. A seventh joint type would overlap it.
  memcpy(p, j->data_count, 4 * PHYS_JOINT_TYPE_COUNT);
  memcpy(p + 24, &j->drive_count, 4);
  p += 32;
  for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) p = phys_snap_put(p, j->data[t], (u64)j->data_count[t] * sizeof(PhysJointData));
  p = phys_snap_put(p, j->drives, (u64)j->drive_count * sizeof(PhysJointDrive));
  phys_snap_put(p, j->drive_joints, 4ull * j->drive_count);
}

// Turns a version that merely stood for the world's current arrays into one with a block of its
// own. It reads the live arrays, so it has to run before they or their counts change.
static void phys_snap_version_fill(PhysicsWorld* w, PhysSnapshotVersion* v) {
  u64 size = phys_snapshot_version_size(w, v->group);
  v->data = phys_world_realloc(w, nullptr, 0, size, 64);
  v->size = size;
  phys_snapshot_version_write(w, v->group, v->data);
}

static void phys_snap_version_free(PhysicsWorld* w, PhysSnapshotVersion* v) {
  if (v->data) tlsf_allocator_free(w->heap, v->data);
  tlsf_allocator_free(w->heap, v);
}

// To be called before the data of a group changes. The world lets go of its current version, and
// if snapshots hold it the old contents are copied out for them here, once, however many hold it.
// With no holder the record is simply freed. The next save then starts a new version.
void phys_snapshot_invalidate_section(PhysicsWorld* w, u32 group) {
  PhysSnapshotVersion* v = w->snapshot_versions[group];
  if (!v) return;
  w->snapshot_versions[group] = nullptr;
  if (v->holds == 0) phys_snap_version_free(w, v);
  else if (!v->data) phys_snap_version_fill(w, v);
}

// Gives up one hold. A version the world has already moved on from is freed with its last holder.
// The world's current version stays as a record without data and with zero holds, ready to be held
// again by the next save.
static void phys_snap_version_release(PhysicsWorld* w, PhysSnapshotVersion* v) {
  if (!v) return;
  if (--v->holds > 0) return;
  if (w->snapshot_versions[v->group] != v) {
    phys_snap_version_free(w, v);
  } else if (v->data) {
    // While the version is the current one, the world's own arrays have the same contents, so the
    // block is a spare copy. It can be made again by phys_snap_version_fill if a later holder
    // needs it.
    tlsf_allocator_free(w->heap, v->data);
    v->data = nullptr;
    v->size = 0;
  }
}

// Makes a save refer to the world's current version of a group, creating an empty record when
// there is none. No group data is copied here: a save followed by no change to the group costs
// just this count.
static void phys_snap_version_hold(PhysSnapshot* s, u32 group) {
  PhysicsWorld* w = s->world;
  PhysSnapshotVersion* cur = w->snapshot_versions[group];
  if (!cur) {
    cur = (PhysSnapshotVersion*)phys_world_realloc(w, nullptr, 0, sizeof(PhysSnapshotVersion), 64);
    memset(cur, 0, sizeof(*cur));
    cur->group = group;
    w->snapshot_versions[group] = cur;
  }
  // The new hold is taken before the old one is dropped. When the snapshot already holds `cur`,
  // the count goes from 1 to 2 and back to 1; the other order would reach zero in between and
  // throw its block away.
  cur->holds++;
  phys_snap_version_release(w, s->versions[group]);
  s->versions[group] = cur;
}

// Restore of one group: null when the world still holds the saved data, else the data to copy.
static const u8* phys_snap_version_adopt(PhysicsWorld* w, PhysSnapshotVersion* b, u32 group) {
  // Three cases. If the snapshot's version is the current one, the arrays already match and
  // nothing is copied. Otherwise the current version is detached, and filled first when other
  // snapshots hold it, because the restore is about to overwrite the arrays it stands for. Then
  // the snapshot's version becomes current and its block is returned for copying.
  PhysSnapshotVersion* cur = w->snapshot_versions[group];
  if (b == cur) return nullptr;
  if (cur) {
    w->snapshot_versions[group] = nullptr;
    if (cur->holds == 0) phys_snap_version_free(w, cur);
    else if (!cur->data) phys_snap_version_fill(w, cur);
  }
  // A held version that is not current was given its block at the moment it stopped being current,
  // in phys_snapshot_invalidate_section or above, so a missing block means the arrays changed
  // without that step.
  QX_ASSERTF(b && b->data, "physics snapshot: a held version of group % has no block", group);
  w->snapshot_versions[group] = b;
  return (const u8*)b->data;
}

// ---- joint state ranges ------------------------------------------------------------------------

u32 phys_joint_state_ranges(u32 type, u32 width, u32* out) {
  // Lists the parts of a joint bundle that carry state, as pairs of byte offset and byte count in
  // `out`, which needs room for 16 words. Range 0 is the head. With width 4, 3 head rows and
  // carried rows 2 and 3, the pairs are (0, 48) and (80, 32). An unknown type or a width other
  // than 4 or 8 gives no ranges.
  const PhysJointLayout* l = phys_joint_layout(type);
  if (!l || (width != 4 && width != 8)) return 0;
  u32 head = width == 4 ? l->head_rows_w4 : l->head_rows_w8;
  u32 n = 0;
  out[n * 2] = 0;
  out[n * 2 + 1] = head * width * 4;
  ++n;
  for (u32 i = 0; i < l->carried_count; ++i) {
    u32 off = (head + l->carried[i]) * width * 4;
    // Adjoining carried rows are joined, but not with the head, which is why `n` must exceed 1.
    // phys_snapshot_hash_joint_bundles skips range 0 and feeds the others, so a carried row merged
    // into the head would drop out of the hash.
    if (n > 1 && out[(n - 1) * 2] + out[(n - 1) * 2 + 1] == off) {
      out[(n - 1) * 2 + 1] += width * 4;
    } else {
      QX_ASSERTF(n < 8, "physics snapshot: joint type % has more than 8 state ranges", type);
      out[n * 2] = off;
      out[n * 2 + 1] = width * 4;
      ++n;
    }
  }
  return n;
}

// ---- the walk ----------------------------------------------------------------------------------

enum : u32 { PHYS_SNAP_MEASURE = 0, PHYS_SNAP_SAVE = 1, PHYS_SNAP_RESTORE = 2 };

struct PhysSnapTarget {
  PhysSnapshotBuffer* buf;
  // Cursor into the section. It advances in the measuring pass as well, where its final value is
  // the size the section needs; in the other passes its final value is checked against that size.
  u64 at;
  u32 section;
};

// World counts before a restore changes them: the records past the saved counts give back their arrays.
struct PhysSnapOld {
  u32 set_count;
  u32 island_high;
  u32 sensor_rows;
  u32 mesh_records;
  u32 vehicles;
  u32 hull_high;
  u32 slot_count;
  u32 mass_count;
  u32 pair_table_size;
  u32 lanes[PHYS_COLOR_COUNT];
  u32 joints[PHYS_COLOR_COUNT][PHYS_JOINT_TYPE_COUNT];
  u32 joint_bundles[PHYS_COLOR_COUNT][PHYS_JOINT_TYPE_COUNT];
};

struct PhysSnapWalk {
  PhysSnapshot* s;
  PhysicsWorld* w;
  u32 mode;
  PhysSnapTarget t[PHYS_SNAPSHOT_SECTIONS];
  PhysSnapOld old;
  u32 groups_adopted;
  const u8* adopted[PHYS_SNAPSHOT_GROUPS];  // restore: data of each group to copy back, or null
};

static PhysSnapTarget* phys_snap_t(PhysSnapWalk* k, u32 section) { return &k->t[section]; }

// Bulk bytes: listed as a copy (world to section on save, section to world on restore); a few
// bytes are copied at once by the planning lane, which costs less than listing them.
static const u64 PHYS_SNAP_LIST_MIN = 128;
// Declared ahead because phys_snap_bulk hands short ranges to it.
static inline void phys_snap_now(PhysSnapWalk* k, PhysSnapTarget* t, void* field, u64 bytes);
// Asks for a line a walk will read (or, restoring, write) a few records later.
static inline void phys_snap_prefetch(const void* p, bool write) {
  // The two branches exist because the read or write argument of the builtin has to be a
  // compile-time constant.
  if (write) __builtin_prefetch(p, 1);
  else __builtin_prefetch(p, 0);
}
// Listed ranges are copied after the walk has ended, by several lanes. Until then neither side may
// move or be freed, so a restore has to finish sizing an array before it passes the address, and
// the walk must not expect the restored contents in the world yet.
static void phys_snap_bulk(PhysSnapWalk* k, PhysSnapTarget* t, void* world_bytes, u64 bytes) {
  if (!bytes) return;
  // A range of 127 bytes is copied here and one of 128 is listed. Measuring skips this branch and
  // falls through to the cursor, so both ways advance by the same amount.
  if (bytes < PHYS_SNAP_LIST_MIN && k->mode != PHYS_SNAP_MEASURE) {
    phys_snap_now(k, t, world_bytes, bytes);
    return;
  }
  if (k->mode == PHYS_SNAP_SAVE) {
    phys_snap_copy_add(k->s, t->buf->data + t->at, world_bytes, bytes, t->section);
  } else if (k->mode == PHYS_SNAP_RESTORE) {
    QX_ASSERTF(t->at + bytes <= t->buf->size, "physics snapshot: section % ends at % before %", t->section, t->buf->size,
               t->at + bytes);
    phys_snap_copy_add(k->s, world_bytes, t->buf->data + t->at, bytes, t->section);
  }
  t->at += bytes;
}

// A copy of a few bytes in words, without a call.
static inline void phys_snap_copy_small(void* dst, const void* src, u64 bytes) {
  u8* d = (u8*)dst;
  const u8* p = (const u8*)src;
  // Whole 8-byte words first, then single bytes: 13 bytes take one word and five bytes. memcpy of
  // a constant size avoids any demand on alignment.
  for (; bytes >= 8; bytes -= 8, d += 8, p += 8) memcpy(d, p, 8);
  for (; bytes; --bytes) *d++ = *p++;
}

// Small values: written or read at once by the planning lane.
static inline void phys_snap_now(PhysSnapWalk* k, PhysSnapTarget* t, void* field, u64 bytes) {
  // `field` is the source on save and the destination on restore; when measuring it is left alone
  // and just the cursor moves. Callers fill a local record from the world, pass it here, and on
  // restore find the saved values in it, which lets one piece of code serve the three modes.
  if (!bytes) return;
  if (k->mode == PHYS_SNAP_SAVE) {
    if (bytes < PHYS_SNAP_LIST_MIN) phys_snap_copy_small(t->buf->data + t->at, field, bytes);
    else memcpy(t->buf->data + t->at, field, bytes);
    k->s->stats.copied[t->section] += bytes;
  } else if (k->mode == PHYS_SNAP_RESTORE) {
    QX_ASSERTF(t->at + bytes <= t->buf->size, "physics snapshot: section % ends at % before %", t->section, t->buf->size,
               t->at + bytes);
    if (bytes < PHYS_SNAP_LIST_MIN) phys_snap_copy_small(field, t->buf->data + t->at, bytes);
    else memcpy(field, t->buf->data + t->at, bytes);
    k->s->stats.copied[t->section] += bytes;
  }
  t->at += bytes;
}

// Returns the saved value on restore and the value passed in otherwise.
static u32 phys_snap_u32(PhysSnapWalk* k, PhysSnapTarget* t, u32 v) {
  phys_snap_now(k, t, &v, 4);
  return v;
}

#define PHYS_SNAP_RESTORING (k->mode == PHYS_SNAP_RESTORE)

// A world array sized for a restore: grown (keeping `keep` elements) to hold `wanted`.
template <typename T>
static void phys_snap_grow(PhysicsWorld* w, T** array, u32 keep, u32* capacity, u32 wanted) {
  // With nothing wanted, an existing array is left as it is. A missing array is still made with
  // room for one element, so code after a restore finds a pointer. Most callers pass 0 for `keep`
  // because the whole contents are about to be overwritten; the others keep records whose own
  // buffers can be reused.
  if (wanted == 0 && *array) return;
  *array = (T*)phys_array_reserve(w, *array, keep, capacity, wanted ? wanted : 1, sizeof(T));
}

// ---- header ----------------------------------------------------------------------------------

static void phys_snap_x(u8* h, u32 off, void* field, u32 bytes, bool save) {
  if (save) memcpy(h + off, field, bytes);
  else memcpy(field, h + off, bytes);
}

// The world's scalars at their header offsets. Values a restore only checks (thread slots) or
// derives (live contacts, overlap totals) are written on save and skipped on restore.
static void phys_snap_header(PhysicsWorld* w, u8* h, bool save) {
// One list of offsets serves both directions, so a value cannot be written at one place and read
// from another. A restore must load the header before the walk, which takes its loop bounds from
// these fields. Offsets not listed stay zero, as the planning lane clears the header before a
// save.
#define X4(off, field) phys_snap_x(h, off, &(field), 4, save)
  PhysSim* sim = w->sim;
  PhysJointStore* js = w->joint_store;
  PhysVehicleStore* vs = w->vehicle_store;
  X4(0, w->gravity.x);
  X4(4, w->gravity.y);
  X4(8, w->gravity.z);
  X4(12, w->substep_count);
  X4(16, w->max_linear_speed);
  X4(20, w->event_threshold);
  X4(24, w->contact_hertz);
  X4(28, w->contact_damping_ratio);
  X4(32, w->contact_speed);
  X4(36, w->contact_threshold);
  X4(40, w->sleep_enabled);
  X4(48, w->average_materials);
  X4(52, w->step_option);
  X4(56, w->slot_count);
  X4(60, w->free_slot_head);
  X4(64, w->free_slot_tail);
  X4(68, w->set_count);
  X4(72, w->free_set_head);
  X4(76, w->free_set_tail);
  X4(80, w->sleeping_set_count);
  X4(84, w->created_asleep_count);
  X4(88, w->shape_high);
  X4(92, w->shape_count);
  X4(96, w->free_shape_head);
  X4(100, w->free_shape_tail);
  X4(104, w->hull_instance_high);
  X4(108, w->free_hull_instance);
  X4(112, w->cooked_count);
  // The slot counts of the three maps are written for comparison and hashing but not loaded: on
  // restore they come with the block of group 1, where the entries must be resized together with
  // them.
  if (save) X4(116, w->convex_map.slots);
  X4(120, sim->contact_high);
  if (save) {
    // Slots ever used minus free ones, for example 100 less 12 gives 88. phys_snap_pairs reads it
    // back at offset 124 to check the number of packed map entries.
    u32 live = sim->contact_high - sim->contact_free_count;
    memcpy(h + 124, &live, 4);
  }
  X4(128, sim->contact_free_count);
  X4(132, w->pair_table_size);
  X4(136, sim->awake_count);
  X4(140, sim->inactive_count);
  X4(144, w->contact_count);
  X4(148, sim->touch_high);
  X4(152, sim->touch_free_count);
  X4(156, sim->mesh_record_count);
  X4(160, sim->mesh_record_free);
  X4(164, w->island_high);
  X4(168, w->island_count);
  X4(172, w->free_island_head);
  X4(176, w->split_candidate);
  if (js) {
    X4(180, js->count);
    X4(184, js->live);
    X4(188, js->free_head);
    X4(192, js->free_tail);
    X4(196, js->drive_row_count);
    X4(200, js->drive_row_free_count);
    for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) X4(204 + 4 * t, js->data_count[t]);
    X4(228, js->drive_count);
  } else if (save) {
    // A world without a joint store saves all ones as the head and tail of the free joint list,
    // since a zero there would name joint 0. The joint counts around them stay zero.
    u32 none[2] = {PHYS_NONE, PHYS_NONE};
    memcpy(h + 188, none, 8);
  }
  if (vs) {
    X4(232, vs->count);
    X4(236, vs->live);
    X4(240, vs->free_head);
    X4(244, vs->free_tail);
  }
  X4(252, sim->hit_event_contacts);
  X4(256, w->creation_count);
  if (save) X4(260, w->lane_count);
  X4(264, w->moved_kinematic_count);
  if (save) {
    // Summed from the sensor rows and saved without being loaded, since each row brings its own
    // count back.
    u32 overlaps = 0;
    for (u32 i = 0; i < w->sensor_row_count; ++i) overlaps += w->sensors[i].count;
    X4(276, overlaps);
  }
  X4(272, w->sensor_row_count);
  phys_snap_x(h, 280, &w->step_count, 8, save);
  X4(288, w->step_stamp);
  X4(292, sim->speed_test_contacts);
  X4(296, w->solver.speed_test_count);
  X4(300, w->terrain_count);
  X4(304, w->vehicle_slot_count);
  X4(308, w->vehicle_count);
  X4(312, w->joint_slot_count);
  X4(316, w->proxies_changed);
  X4(320, w->static_tree_pending);
  if (save) X4(324, w->mesh_map.slots);
  if (save) X4(328, w->terrain_map.slots);
  X4(332, w->pending_subtree_count);
  X4(336, w->mass_table_count);
  X4(340, w->contact_reports);
#undef X4
}

// ---- sections of the walk ----------------------------------------------------------------------

static void phys_snap_slots(PhysSnapWalk* k) {
  // Sizes the arrays indexed by body slot and lists three of them. It runs first in the walk
  // because the mass table grows here, and phys_snap_adopt_masses copies into that table right
  // afterwards.
  PhysicsWorld* w = k->w;
  u32 n = w->slot_count;
  if (PHYS_SNAP_RESTORING && (n > w->slot_capacity || !w->slots)) {
    // The four arrays share one capacity, but the reserve call writes the new capacity through its
    // pointer. Each call therefore starts from a fresh copy of the old value; with a shared
    // variable the second array would look large enough already and stay small. The old elements
    // are kept because the mass rows are not copied again when group 0 is still current.
    u32 keep = k->old.slot_count, c = w->slot_capacity;
    w->slots = (PhysBodySlot*)phys_array_reserve(w, w->slots, keep, &c, n, sizeof(PhysBodySlot));
    c = w->slot_capacity;
    w->bodies = (PhysBody*)phys_array_reserve(w, w->bodies, keep, &c, n, sizeof(PhysBody));
    c = w->slot_capacity;
    w->state_row_of_slot = (i32*)phys_array_reserve(w, w->state_row_of_slot, keep, &c, n, sizeof(i32));
    c = w->slot_capacity;
    w->mass_table = (PhysMassRow*)phys_array_reserve(w, w->mass_table, keep, &c, n, sizeof(PhysMassRow));
    w->slot_capacity = c;
  }
  phys_snap_bulk(k, phys_snap_t(k, 1), w->slots, (u64)n * sizeof(PhysBodySlot));
  phys_snap_bulk(k, phys_snap_t(k, 2), w->bodies, (u64)n * sizeof(PhysBody));
  phys_snap_bulk(k, phys_snap_t(k, 2), w->state_row_of_slot, (u64)n * sizeof(i32));
}

// Gives back what a set owns when the save had fewer sets: its five row arrays, its sleeping
// contacts and its sleeping joints. The last two live in side tables with capacities of their own,
// which may be shorter than the set index, hence the bounds tests.
static void phys_snap_free_set_arrays(PhysicsWorld* w, u32 i) {
  PhysBodySet* b = &w->sets[i];
  void* arrays[] = {b->states, b->masses, b->velocities, b->bodies, b->islands};
  for (void* a : arrays)
    if (a) tlsf_allocator_free(w->heap, a);
  memset(b, 0, sizeof(*b));
  b->next_free = -1;
  PhysSim* sim = w->sim;
  if (sim && i < sim->set_contacts_capacity && sim->set_contacts[i].entries) {
    tlsf_allocator_free(w->heap, sim->set_contacts[i].entries);
    sim->set_contacts[i] = PhysSetContacts{};
  }
  PhysJointStore* js = w->joint_store;
  if (js && i < js->set_capacity && js->sets[i].rows) {
    tlsf_allocator_free(w->heap, js->sets[i].rows);
    js->sets[i] = PhysSetJoints{};
  }
}

// Room for a set's rows, islands, sleeping contacts and sleeping joints (restore).
static void phys_snap_set_room(PhysicsWorld* w, u32 i, u32 count, u32 islands, u32 contacts, u32 joints) {
  // At least one row is reserved, even for an empty set.
  phys_body_set_reserve(w, i, count ? count : 1);
  PhysBodySet* b = &w->sets[i];
  phys_snap_grow(w, &b->islands, b->island_count, &b->island_capacity, islands);
  PhysSim* sim = w->sim;
  // The side tables for sleeping contacts and joints are brought up to the set table's capacity
  // before they are indexed with `i`. Their present entries are kept, since other sets own buffers
  // through them.
  if (sim->set_contacts_capacity < w->set_capacity) {
    u32 cap = sim->set_contacts_capacity;
    sim->set_contacts = (PhysSetContacts*)phys_array_reserve(w, sim->set_contacts, cap, &cap, w->set_capacity, sizeof(PhysSetContacts));
    sim->set_contacts_capacity = cap;
  }
  if (contacts) {
    PhysSetContacts* sc = &sim->set_contacts[i];
    sc->entries = (PhysSleepContact*)phys_array_reserve(w, sc->entries, 0, &sc->capacity, contacts, sizeof(PhysSleepContact));
  }
  PhysJointStore* js = w->joint_store;
  if (js && js->set_capacity < w->set_capacity) {
    u32 cap = js->set_capacity;
    js->sets = (PhysSetJoints*)phys_array_reserve(w, js->sets, cap, &cap, w->set_capacity, sizeof(PhysSetJoints));
    js->set_capacity = cap;
  }
  if (joints) {
    // A save with sleeping joints can be restored only if the joint store still exists, as its
    // per-set table is where they go.
    QX_ASSERTF(js != nullptr, "physics snapshot: set % holds % sleeping joints in a world without joints", i, joints);
    PhysSetJoints* sj = &js->sets[i];
    sj->rows = (PhysSleepingJoint*)phys_array_reserve(w, sj->rows, 0, &sj->capacity, joints, sizeof(PhysSleepingJoint));
  }
}

// The arrays of a set other than the awake set, in the order of its per-set buffers.
static void phys_snap_set_arrays(PhysicsWorld* w, u32 i, void** ptr, u64* bytes) {
  // Fills six pointers and sizes. The order is fixed by the callers, which walk them with one
  // running index: 0 and 1 go to the rows buffer, 2 and 3 to the bodies buffer, 4 to contacts and
  // 5 to joints.
  PhysBodySet* b = &w->sets[i];
  PhysSim* sim = w->sim;
  PhysJointStore* js = w->joint_store;
  ptr[0] = b->states, bytes[0] = (u64)b->count * sizeof(PhysBodyStateRow);
  ptr[1] = b->masses, bytes[1] = (u64)b->count * sizeof(PhysMassRow);
  ptr[2] = b->bodies, bytes[2] = (u64)b->count * 4;
  ptr[3] = b->islands, bytes[3] = (u64)b->island_count * 4;
  // The count is tested before the side table is touched, because a set with no contacts may have
  // no entry there. The joint line below depends on the same test, as the store can be null.
  ptr[4] = b->contact_count ? sim->set_contacts[i].entries : nullptr;
  bytes[4] = (u64)b->contact_count * sizeof(PhysSleepContact);
  ptr[5] = b->joint_count ? js->sets[i].rows : nullptr;
  bytes[5] = (u64)b->joint_count * sizeof(PhysSleepingJoint);
}

// Handles two kinds of sets. The awake set goes through the ordinary sections in full each time.
// The others have buffers of their own per set, guarded by stamps, so a sleeping or static set
// that did not change costs a 32-byte summary and nothing else.
static void phys_snap_sets(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysSnapshot* s = k->s;
  u32 n = w->set_count;
  if (PHYS_SNAP_RESTORING) {
    if (w->set_capacity < n) {
      u32 cap = w->set_capacity;
      w->sets = (PhysBodySet*)phys_array_reserve(w, w->sets, k->old.set_count, &cap, n, sizeof(PhysBodySet));
      w->set_capacity = cap;
    }
    // Sets above the saved count are emptied while the old count is still known; afterwards
    // nothing would reach their arrays again.
    for (u32 i = n; i < k->old.set_count; ++i) phys_snap_free_set_arrays(w, i);
    if (s->set_restored_capacity < n) {
      phys_snap_free(s, s->set_restored);
      // One mark per set, telling whether the last restore rewrote it or kept it as it was. Index
      // 0 up to the saved set count is refreshed below, apart from the awake set, which has no
      // stamp.
      s->set_restored = (u8*)phys_snap_alloc(s, n, 1);
      s->set_restored_capacity = n;
    }
  }
  // The per-set records grow zeroed and the old ones are moved over with their buffers. A new
  // record has stamp 0, which no set has at the comparison below, so its first save copies
  // everything.
  if (k->mode == PHYS_SNAP_SAVE && s->set_capacity < n) {
    PhysSnapshotSet* sets = (PhysSnapshotSet*)phys_snap_alloc(s, sizeof(PhysSnapshotSet) * n, 1);
    if (s->sets) memcpy(sets, s->sets, sizeof(PhysSnapshotSet) * s->set_capacity);
    phys_snap_free(s, s->sets);
    s->sets = sets;
    s->set_capacity = n;
  }
  // A high-water mark, not the number of sets in this save: records of earlier, larger saves keep
  // their buffers. Readers take the number of sets from the header and use this as a limit.
  if (k->mode == PHYS_SNAP_SAVE) s->set_count = n > s->set_count ? n : s->set_count;
  PhysSnapTarget* t3 = phys_snap_t(k, 3);
  for (u32 i = 0; i < n; ++i) {
    PhysBodySet* b = &w->sets[i];
    u32 v[8] = {b->count, b->island_count, b->contact_count, b->joint_count, (u32)b->next_free, b->live, 0, 0};
    phys_snap_now(k, t3, v, sizeof(v));
    if (i == PHYS_SET_AWAKE) {
      if (PHYS_SNAP_RESTORING) {
        // Room is made while the set still has its old counts, and the counts are stored
        // afterwards. The bulk calls below use the stored counts and pointers, so they must come
        // last.
        phys_snap_set_room(w, i, v[0], v[1], 0, 0);
        b->count = v[0], b->island_count = v[1], b->contact_count = v[2], b->joint_count = v[3];
        b->next_free = (i32)v[4], b->live = v[5];
      }
      phys_snap_bulk(k, phys_snap_t(k, 4), b->states, (u64)b->count * sizeof(PhysBodyStateRow));
      phys_snap_bulk(k, phys_snap_t(k, 4), b->masses, (u64)b->count * sizeof(PhysMassRow));
      phys_snap_bulk(k, phys_snap_t(k, 5), b->velocities, (u64)b->count * sizeof(PhysVelocityRow));
      // The step's per-body rows carry the last step's world inverse inertia, which the wheel plan
      // of the next step reads before the rows are made again.
      phys_snap_bulk(k, phys_snap_t(k, 5), w->body_rows, 64ull * b->count);
      phys_snap_bulk(k, phys_snap_t(k, 6), b->bodies, (u64)b->count * 4);
      phys_snap_bulk(k, phys_snap_t(k, 6), b->islands, (u64)b->island_count * 4);
      continue;
    }
    // The per-set buffers are sized during the saving pass itself, so measuring needs just the
    // summary above.
    if (k->mode == PHYS_SNAP_MEASURE) continue;
    PhysSnapshotSet* rec = &s->sets[i];
    u32 first = i == PHYS_SET_STATIC ? 7u : 8u;
    if (k->mode == PHYS_SNAP_SAVE) {
      // Zero means that the present contents have no number yet, so they get a fresh one from the
      // world's counter. If the record already has that number, for instance 17 from the last save
      // into this snapshot, its buffers hold these same rows and the set is skipped. Code that
      // changes a set must reset its mark for this to hold.
      if (b->changed == 0) b->changed = ++w->snapshot_version_counter;
      if (rec->stamp == b->changed) continue;
      void* ptr[6];
      u64 bytes[6];
      phys_snap_set_arrays(w, i, ptr, bytes);
      PhysSnapshotBuffer* bufs[4] = {&rec->rows, &rec->bodies, &rec->contacts, &rec->joints};
      // These numbers choose the statistics entry for the bytes; the data itself goes to the set's
      // buffers and not to those sections.
      u32 secs[4] = {first, i == PHYS_SET_STATIC ? 7u : 9u, i == PHYS_SET_STATIC ? 7u : 10u, 46u};
      u64 sizes[4] = {bytes[0] + bytes[1], bytes[2] + bytes[3], bytes[4], bytes[5]};
      u32 part = 0;
      for (u32 r = 0; r < 4; ++r) {
        // Each buffer is sized once per save and before its ranges are listed, so the listed
        // addresses stay valid. The first two buffers take two arrays back to back, the last two
        // take one.
        phys_snap_reserve(s, bufs[r], sizes[r]);
        u64 at = 0;
        u32 parts = r < 2 ? 2 : 1;
        for (u32 p = 0; p < parts; ++p, ++part) {
          if (bytes[part]) phys_snap_copy_add(s, bufs[r]->data + at, ptr[part], bytes[part], secs[r]);
          at += bytes[part];
        }
      }
      rec->stamp = b->changed;
      continue;
    }
    // Restore: a set that still holds the saved rows is kept as it is.
    bool same = i < k->old.set_count && b->changed != 0 && b->changed == rec->stamp;
    // Equal stamps mean the world's set still has the saved rows, so its arrays, counts and list
    // links are left untouched.
    s->set_restored[i] = !same;
    if (same) continue;
    // The summary comes from section 3 and the rows from the set's own buffer. This check catches
    // the two belonging to different saves before the copies run past either.
    QX_ASSERTF(rec->rows.size == (u64)v[0] * (sizeof(PhysBodyStateRow) + sizeof(PhysMassRow)),
               "physics snapshot: set % holds % bytes of rows for % bodies", i, rec->rows.size, v[0]);
    phys_snap_set_room(w, i, v[0], v[1], v[2], v[3]);
    b->count = v[0], b->island_count = v[1], b->contact_count = v[2], b->joint_count = v[3];
    b->next_free = (i32)v[4], b->live = v[5];
    void* ptr[6];
    u64 bytes[6];
    // Fetched after the room is made and the counts are set, since both the pointers and the sizes
    // come from the set as it now stands.
    phys_snap_set_arrays(w, i, ptr, bytes);
    PhysSnapshotBuffer* bufs[4] = {&rec->rows, &rec->bodies, &rec->contacts, &rec->joints};
    u32 secs[4] = {first, i == PHYS_SET_STATIC ? 7u : 9u, i == PHYS_SET_STATIC ? 7u : 10u, 46u};
    u32 part = 0;
    for (u32 r = 0; r < 4; ++r) {
      u64 at = 0;
      u32 parts = r < 2 ? 2 : 1;
      for (u32 p = 0; p < parts; ++p, ++part) {
        if (bytes[part]) phys_snap_copy_add(s, ptr[part], bufs[r]->data + at, bytes[part], secs[r]);
        at += bytes[part];
      }
    }
    // The set takes over the stamp of the data it receives. A later save into this snapshot, or
    // another restore from it, can then skip the set as long as nothing changes it.
    b->changed = rec->stamp;
  }
}

// Group 0 on restore: the mass rows per handle.
static void phys_snap_adopt_masses(PhysSnapWalk* k, const u8* data) {
  PhysicsWorld* w = k->w;
  u32 count;
  memcpy(&count, data, 4);
  QX_ASSERTF(count <= w->slot_capacity, "physics snapshot: % mass rows for % handles", count, w->slot_capacity);
  // Copied at once by the planning lane and not listed. The table had to be large enough already,
  // which phys_snap_slots took care of.
  memcpy(w->mass_table, data + 16, (u64)count * sizeof(PhysMassRow));
  // Rows between the saved count and the old one are cleared: with 50 before and 40 saved, rows 40
  // to 49 become zero, so handles that are used later do not find masses from the abandoned state.
  if (k->old.mass_count > count) memset(w->mass_table + count, 0, (u64)(k->old.mass_count - count) * sizeof(PhysMassRow));
  k->s->stats.copied[11] += 16 + (u64)count * sizeof(PhysMassRow);
}

static void phys_snap_map_reserve(PhysicsWorld* w, PhysMap* map, u32 slots) {
  // The table is made with exactly the saved number of slots, not merely enough, because the
  // entries are copied by position and a slot's place belongs to that table size. The old entries
  // are dropped.
  if (map->slots != slots || !map->entries) {
    if (map->entries) tlsf_allocator_free(w->heap, map->entries);
    map->entries = (u64*)phys_world_realloc(w, nullptr, 0, 8ull * (slots ? slots : 1), 64);
    QX_ASSERTF(map->entries != nullptr, "physics snapshot: out of memory for a map of % slots", slots);
    map->slots = slots;
  }
}

static void phys_snap_hull_clear(PhysicsWorld* w, PhysHullInstance* h) {
  // An instance on shared cooked data does not own it, so only owned data is freed before the
  // record is cleared.
  if (h->owns_data && h->data) tlsf_allocator_free(w->heap, h->data);
  memset(h, 0, sizeof(*h));
}

// Group 1 on restore: shapes, hull instances (rebuilt where their key changed), the cooked-data
// table, the terrains and the three maps.
static void phys_snap_adopt_shapes(PhysSnapWalk* k, const u8* data) {
  PhysicsWorld* w = k->w;
  u32 head[10];
  memcpy(head, data, sizeof(head));
  // The header was loaded just before, so the world's counts are the saved ones here. A mismatch
  // means the header and the version belong to different saves.
  QX_ASSERTF(head[0] == w->shape_high && head[1] == w->hull_instance_high,
             "physics snapshot: the shapes version holds % shapes and % hulls, the save % and %", head[0], head[1],
             w->shape_high, w->hull_instance_high);
  const u8* p = data + PHYS_SNAP_GROUP1_HEAD;
  phys_snap_grow(w, &w->shapes, 0, &w->shape_capacity, head[0]);
  memcpy(w->shapes, p, (u64)head[0] * sizeof(PhysShape));
  p += (u64)head[0] * sizeof(PhysShape);
  // The hull keys are passed over and handled last. Rebuilding a cooked hull looks its data up in
  // w->cooked, and that table is restored further down.
  const u8* hulls = p;
  p += (u64)head[1] * PHYS_SNAP_HULL_BYTES;
  phys_snap_map_reserve(w, &w->convex_map, head[2]);
  memcpy(w->convex_map.entries, p, 8ull * head[2]);
  w->convex_map.count = head[3];
  p += 8ull * head[2];
  phys_snap_grow(w, &w->cooked, 0, &w->cooked_capacity, head[4]);
  memcpy((void*)w->cooked, p, 8ull * head[4]);
  w->cooked_count = head[4];
  p += 8ull * head[4];
  phys_snap_map_reserve(w, &w->mesh_map, head[5]);
  memcpy(w->mesh_map.entries, p, 8ull * head[5]);
  w->mesh_map.count = head[6];
  p += 8ull * head[5];
  phys_snap_grow(w, &w->terrains, 0, &w->terrain_capacity, head[7]);
  memcpy(w->terrains, p, (u64)head[7] * sizeof(PhysTerrainEntry));
  w->terrain_count = head[7];
  p += (u64)head[7] * sizeof(PhysTerrainEntry);
  phys_snap_map_reserve(w, &w->terrain_map, head[8]);
  memcpy(w->terrain_map.entries, p, 8ull * head[8]);
  w->terrain_map.count = head[9];
  // Hull instances: a live instance with the same key keeps its derived hull.
  u32 high = head[1];
  phys_snap_grow(w, &w->hull_instances, k->old.hull_high, &w->hull_instance_capacity, high);
  // Instances above the saved count free their data while the old count still says that they were
  // in use.
  for (u32 i = high; i < k->old.hull_high; ++i) phys_snap_hull_clear(w, &w->hull_instances[i]);
  for (u32 i = 0; i < high; ++i) {
    PhysSnapHull key;
    memcpy(&key, hulls + (u64)i * PHYS_SNAP_HULL_BYTES, sizeof(key));
    PhysHullInstance* h = &w->hull_instances[i];
    // Records past the old count hold nothing to reuse, so they are not looked at. Floats below
    // are compared by their bytes, which asks for the very same key: 0 and -0 count as different
    // and cause a rebuild.
    bool live = i < k->old.hull_high && h->view.vertices != nullptr;
    bool same = live && key.live && h->cooked_index == key.cooked_index && memcmp(&h->scale, &key.scale, 4) == 0 &&
                memcmp(&h->center, &key.center, sizeof(v3)) == 0 && memcmp(&h->half_size, &key.half_size, sizeof(v3)) == 0 &&
                h->hash == key.hash;
    // A changed instance first gives back its old data, then is built again if the saved one was
    // live. A saved free instance ends up cleared.
    if (!same) {
      if (i < k->old.hull_high) phys_snap_hull_clear(w, h);
      if (key.live) {
        h->cooked_index = key.cooked_index;
        h->scale = key.scale;
        h->center = key.center;
        h->half_size = key.half_size;
        h->hash = key.hash;
        if (key.cooked_index == PHYS_NONE) {
          // A box hull has no cooked data to point at, so its hull is generated from the world's
          // allocator. The vertex pointer is kept in `data`, which is what phys_snap_hull_clear
          // frees when the instance owns it.
          phys_box_hull_view(&h->view, key.center, key.half_size, &w->allocator);
          h->data = (void*)h->view.vertices;
        } else {
          hull_view_init(&h->view, (const HullBlob*)w->cooked[key.cooked_index]);
        }
      }
    }
    // Set for kept instances too: the hull may be the same while the number of shapes that refer
    // to it has changed.
    h->refs = key.refs;
    h->owns_data = key.owns_data;
  }
  k->s->stats.copied[12] += phys_snapshot_version_size(w, 1);
}

// Group 2 on restore: the per-type joint stores and the drive records with their joint index.
static void phys_snap_adopt_joints(PhysSnapWalk* k, const u8* data) {
  PhysicsWorld* w = k->w;
  PhysJointStore* js = w->joint_store;
  u32 head[8];
  memcpy(head, data, 32);
  const u8* p = data + 32;
  if (!js) {
    // The loop covers seven words, the counts of the joint types and the drive count that follows
    // them.
    for (u32 t = 0; t < 7; ++t)
      QX_ASSERTF(head[t] == 0, "physics snapshot: joint records saved for a world without joints");
    return;
  }
  for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
    phys_snap_grow(w, &js->data[t], 0, &js->data_capacity[t], head[t]);
    memcpy(js->data[t], p, (u64)head[t] * sizeof(PhysJointData));
    js->data_count[t] = head[t];
    p += (u64)head[t] * sizeof(PhysJointData);
  }
  u32 n = head[6];
  // Drives and their joint indices are parallel arrays with separate capacities, so each is grown
  // on its own.
  phys_snap_grow(w, &js->drives, 0, &js->drive_capacity, n);
  phys_snap_grow(w, &js->drive_joints, 0, &js->drive_joint_capacity, n);
  memcpy(js->drives, p, (u64)n * sizeof(PhysJointDrive));
  p += (u64)n * sizeof(PhysJointDrive);
  memcpy(js->drive_joints, p, 4ull * n);
  js->drive_count = n;
  k->s->stats.copied[41] += phys_snapshot_version_size(w, 2);
}

static void phys_snap_shapes(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysSnapTarget* t13 = phys_snap_t(k, 13);
  PhysSnapTarget* t14 = phys_snap_t(k, 14);
  if (PHYS_SNAP_RESTORING) {
    // The version must go in first. It overwrites whole shapes, with the four changing fields as
    // zeros, and the loop further down then writes those fields from sections 13 and 14. In the
    // other order they would be lost.
    const u8* d = k->adopted[1];
    if (d) {
      phys_snap_adopt_shapes(k, d);
      k->groups_adopted |= 2;
    }
  }
  // Per shape 12 bytes (proxy, sensor row, moved stamp) in section 13 and its fat box in 14.
  u32 n = w->shape_high;
  // Both sizes follow from the shape count alone, 1200 bytes in section 13 for 100 shapes, so
  // measuring does not have to visit the shapes.
  u64 b13 = 12ull * n, b14 = (u64)sizeof(aabb) * n;
  if (k->mode != PHYS_SNAP_MEASURE) {
    QX_ASSERTF(t13->at + b13 <= t13->buf->size && t14->at + b14 <= t14->buf->size,
               "physics snapshot: sections 13 and 14 end before % shapes", n);
    u8* p13 = t13->buf->data + t13->at;
    u8* p14 = t14->buf->data + t14->at;
    for (u32 i = 0; i < n; ++i) {
      PhysShape* sh = &w->shapes[i];
      // Asks for the shape eight ahead, with write intent on restore. The loop touches a few
      // fields of a large record, so each step lands on new cache lines.
      if (i + 8 < n) phys_snap_prefetch(&w->shapes[i + 8], PHYS_SNAP_RESTORING);
      if (PHYS_SNAP_RESTORING) {
        u32 v[3];
        memcpy(v, p13 + 12ull * i, 12);
        sh->proxy = v[0], sh->sensor_row = v[1], sh->moved_stamp = v[2];
        memcpy(&sh->fat, p14 + sizeof(aabb) * i, sizeof(aabb));
      } else {
        u32 v[3] = {sh->proxy, sh->sensor_row, sh->moved_stamp};
        memcpy(p13 + 12ull * i, v, 12);
        memcpy(p14 + sizeof(aabb) * i, &sh->fat, sizeof(aabb));
      }
    }
    k->s->stats.copied[13] += b13;
    k->s->stats.copied[14] += b14;
  }
  t13->at += b13;
  t14->at += b14;
}

// A tree: seven header words (padded to 32 bytes) before its nodes, then parents and proxies.
static void phys_snap_tree(PhysSnapWalk* k, PhysTree* tree, u32 first) {
  // On restore these locals are replaced by the saved words, and the tree's capacities are checked
  // against them before the counts are stored. The bulk calls at the end then read the restored
  // counts.
  u32 v[8] = {tree->node_count, (u32)tree->proxy_count, tree->proxy_high, tree->free_pair, tree->free_proxy,
              (u32)tree->ordered, tree->needs_rebuild, 0};
  phys_snap_now(k, phys_snap_t(k, first), v, sizeof(v));
  if (PHYS_SNAP_RESTORING) {
    Allocator* a = tree->allocator;
    if (tree->node_capacity < v[0]) {
      // Rounded up to an even count, so 7 nodes get room for 8. Nodes and parents share this
      // capacity and are replaced together; their old contents are dropped because the copies fill
      // them again.
      u32 cap = (v[0] + 1) & ~1u;
      if (tree->nodes) a->free(a->ctx, tree->nodes);
      if (tree->parents) a->free(a->ctx, tree->parents);
      tree->nodes = (PhysTreeNode*)phys_tree_realloc(a, nullptr, 0, sizeof(PhysTreeNode) * cap);
      tree->parents = (u32*)phys_tree_realloc(a, nullptr, 0, sizeof(u32) * cap);
      tree->node_capacity = cap;
      // The spare node array is let go along with the nodes it went with, so it is not left behind
      // at the smaller size.
      if (tree->spare_nodes) {
        a->free(a->ctx, tree->spare_nodes);
        tree->spare_nodes = nullptr;
      }
    }
    if (tree->proxy_capacity < v[2]) {
      if (tree->proxies) a->free(a->ctx, tree->proxies);
      tree->proxies = (PhysTreeProxy*)phys_tree_realloc(a, nullptr, 0, sizeof(PhysTreeProxy) * v[2]);
      tree->proxy_capacity = v[2];
    }
    tree->node_count = v[0], tree->proxy_count = (i32)v[1], tree->proxy_high = v[2], tree->free_pair = v[3];
    tree->free_proxy = v[4], tree->ordered = (i32)v[5], tree->needs_rebuild = v[6];
  }
  phys_snap_bulk(k, phys_snap_t(k, first), tree->nodes, (u64)tree->node_count * sizeof(PhysTreeNode));
  phys_snap_bulk(k, phys_snap_t(k, first + 1), tree->parents, 4ull * tree->node_count);
  phys_snap_bulk(k, phys_snap_t(k, first + 2), tree->proxies, (u64)tree->proxy_high * sizeof(PhysTreeProxy));
}

// Tree 0 is copied at each save and restore. Tree 1, the static one, carries a stamp and is left
// out when its stamp equals the one the snapshot recorded; its three sections then keep the bytes
// of the earlier save.
static void phys_snap_trees(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysSnapshot* s = k->s;
  phys_snap_tree(k, &w->trees[0], 15);
  PhysTree* st = &w->trees[1];
  if (k->mode == PHYS_SNAP_MEASURE) {
    // The static tree's sections keep their size unless the tree changed since the last save.
    if (st->snapshot_stamp != 0 && st->snapshot_stamp == s->static_tree_stamp) {
      // The cursors are moved to the ends of the kept sections, so that the check at the end of
      // the plan still finds them complete.
      for (u32 j = 18; j <= 20; ++j) k->t[j].at = s->sections[j].size;
      return;
    }
    phys_snap_tree(k, st, 18);
    return;
  }
  if (k->mode == PHYS_SNAP_SAVE) {
    // The number is handed out in the saving pass. While measuring, the stamp is still zero, so
    // the tree is measured in full and its sections are sized for the copy that follows.
    if (st->snapshot_stamp == 0) st->snapshot_stamp = ++w->snapshot_version_counter;
    if (st->snapshot_stamp == s->static_tree_stamp) {
      for (u32 j = 18; j <= 20; ++j) k->t[j].at = s->sections[j].size;
      return;
    }
    phys_snap_tree(k, st, 18);
    s->static_tree_stamp = st->snapshot_stamp;
    return;
  }
  if (st->snapshot_stamp != 0 && st->snapshot_stamp == s->static_tree_stamp) {
    for (u32 j = 18; j <= 20; ++j) k->t[j].at = s->sections[j].size;
    return;
  }
  phys_snap_tree(k, st, 18);
  // World and snapshot now stand for the same tree, so the next restore from this snapshot can
  // skip it unless the tree has changed.
  st->snapshot_stamp = s->static_tree_stamp;
}

// Bytes of the packed contact map: block counts (padded to 8), block masks, live slots.
static u64 phys_snap_map_bytes(u32 size, u32 live) {
  // For a table of 640 slots with 88 live: 10 blocks need 10 count bytes padded to 16, 80 bytes of
  // masks and 704 bytes of slots, 800 in all. phys_snap_pairs finds the three parts by the same
  // arithmetic.
  u64 blocks = (size + 63) / 64;
  return ((blocks + 7) & ~7ull) + 8 * blocks + 8ull * live;
}

static void phys_snap_contacts(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysSim* sim = w->sim;
  u32 high = sim->contact_high;
  if (PHYS_SNAP_RESTORING) {
    // The pools are grown before any address in them is listed.
    if (sim->contact_capacity < high || !sim->contacts) phys_contact_pool_reserve(w, high);
    if (sim->touch_capacity < sim->touch_high || !sim->touches) phys_touch_pool_reserve(w, sim->touch_high);
  }
  // Live contacts and touches only: slots on the free lists are neither copied nor compared. The
  // free lists come from the world on save and from their sections on restore.
  // The dead marks are made only when a free list is not empty.
  u32 most = high > sim->touch_high ? high : sim->touch_high;
  u8* dead = nullptr;
  // On restore the world's own free list is still the old one, as its copy is merely listed and
  // runs after the walk. The saved list is therefore read straight from its section.
  const u32* free_list = PHYS_SNAP_RESTORING ? (const u32*)(const void*)k->s->sections[22].data : sim->contact_free;
  if (PHYS_SNAP_RESTORING)
    QX_ASSERTF(k->s->sections[22].size == 4ull * sim->contact_free_count, "physics snapshot: contact free list of % bytes",
               k->s->sections[22].size);
  // One byte per slot, as long as the larger of the two pools, because the same marks serve the
  // contacts first and the touches afterwards. It stays null when both free lists are empty, and
  // the loops then treat the slots as live.
  if (sim->contact_free_count || sim->touch_free_count) dead = (u8*)phys_snap_alloc(k->s, most ? most : 1, 1);
  for (u32 i = 0; i < sim->contact_free_count; ++i) {
    u32 f;
    memcpy(&f, free_list + i, 4);
    QX_ASSERTF(f < high, "physics snapshot: free contact % past %", f, high);
    dead[f] = 1;
  }
  PhysSnapTarget* t21 = phys_snap_t(k, 21);
  // Runs of live slots, each one copy: the contacts, then their samples.
  for (u32 pass = 0; pass < 2; ++pass) {
    // Goes from one run of live slots to the next. With 10 slots of which 3 and 4 are free, the
    // runs are 0 to 2 and 5 to 9, so two copies of 3 and 5 contacts are listed. Without free slots
    // the whole pool is one run.
    for (u32 i = 0; i < high;) {
      u32 j = high;
      if (sim->contact_free_count) {
        if (dead[i]) {
          // A free slot is not copied, so it could still show the live flag of a contact from
          // before the restore. Clearing the flags makes it read as unused. The first pass does
          // this once for both.
          if (PHYS_SNAP_RESTORING && pass == 0) sim->contacts[i].flags = 0;
          ++i;
          continue;
        }
        const u8* next = (const u8*)memchr(dead + i, 1, high - i);
        j = next ? (u32)(next - dead) : high;
      }
      if (pass == 0) phys_snap_bulk(k, t21, &sim->contacts[i], (u64)(j - i) * sizeof(PhysContact));
      else phys_snap_bulk(k, t21, &sim->samples[4ull * i], 16ull * (j - i));
      i = j;
    }
  }
  phys_snap_bulk(k, phys_snap_t(k, 22), sim->contact_free, 4ull * sim->contact_free_count);
  // Cleared for the second use, as a contact index and a touch index with the same number have
  // nothing to do with each other.
  if (dead) memset(dead, 0, most ? most : 1);
  free_list = PHYS_SNAP_RESTORING ? (const u32*)(const void*)k->s->sections[24].data : sim->touch_free;
  if (PHYS_SNAP_RESTORING)
    QX_ASSERTF(k->s->sections[24].size == 4ull * sim->touch_free_count, "physics snapshot: touch free list of % bytes",
               k->s->sections[24].size);
  for (u32 i = 0; i < sim->touch_free_count; ++i) {
    u32 f;
    memcpy(&f, free_list + i, 4);
    QX_ASSERTF(f < sim->touch_high, "physics snapshot: free touch % past %", f, sim->touch_high);
    dead[f] = 1;
  }
  PhysSnapTarget* t23 = phys_snap_t(k, 23);
  // A touch is stored as its 32 head bytes and just the points it has, 36 bytes each. Two points
  // make 104 bytes, copied at once; three make 140, which are listed.
  const u64 head = offsetof(PhysManifold, points);
  // Touches are visited with the lines ahead already asked for: the next touches, and on restore
  // the section's bytes ahead (each touch's place there follows from the point counts before it).
  for (u32 i = 0; i < sim->touch_high; ++i) {
    if (dead && dead[i]) continue;
    if (i + 8 < sim->touch_high) phys_snap_prefetch(&sim->touches[i + 8], PHYS_SNAP_RESTORING);
    u32 n;
    if (PHYS_SNAP_RESTORING) {
      QX_ASSERTF(t23->at + head <= t23->buf->size, "physics snapshot: section 23 ends at %", t23->buf->size);
      if (t23->at + 1024 < t23->buf->size) __builtin_prefetch(t23->buf->data + t23->at + 1024);
      // The world's touch still has its old point count at this stage, so the saved count is read
      // from the section at the place where this touch begins. It also decides where the next
      // touch begins, so it must be right before the cursor moves.
      memcpy(&n, t23->buf->data + t23->at + offsetof(PhysManifold, point_count), 4);
    } else {
      n = sim->touches[i].point_count;
    }
    QX_ASSERTF(n <= 4, "physics snapshot: a touch of % points", n);
    phys_snap_bulk(k, t23, &sim->touches[i], head + n * sizeof(PhysManifoldPoint));
  }
  phys_snap_free(k->s, dead);
  phys_snap_bulk(k, phys_snap_t(k, 24), sim->touch_free, 4ull * sim->touch_free_count);
  if (PHYS_SNAP_RESTORING && (k->old.pair_table_size != w->pair_table_size || !w->pair_table)) {
    // The table is made anew at the saved size, without its contents: phys_snap_pairs fills each
    // slot, live or empty, after the plan.
    if (w->pair_table) tlsf_allocator_free(w->heap, w->pair_table);
    w->pair_table = (u64*)phys_world_realloc(w, nullptr, 0, 8ull * w->pair_table_size, 64);
  }
  // The contact map travels packed (per 64-slot block a live count and a live mask, then the live
  // slots); the lanes pack and unpack it after the copies.
  u32 live = sim->contact_high - sim->contact_free_count;
  // The cursor alone moves here, in all three modes, to reserve the room. No copy is listed
  // because the section has a packed form that differs from the table.
  phys_snap_t(k, 25)->at += phys_snap_map_bytes(w->pair_table_size, live);
  if (PHYS_SNAP_RESTORING) {
    phys_snap_grow(w, &sim->awake_list, 0, &sim->awake_capacity, sim->awake_count);
    phys_snap_grow(w, &sim->inactive_list, 0, &sim->inactive_capacity, sim->inactive_count);
  }
  phys_snap_bulk(k, phys_snap_t(k, 26), sim->awake_list, 4ull * sim->awake_count);
  phys_snap_bulk(k, phys_snap_t(k, 27), sim->inactive_list, 4ull * sim->inactive_count);
}

static const u64 PHYS_SNAP_MESH_CACHE_BYTES = 256 * 16;

// Mesh records: a 40-byte summary, the triangle cache, the manifolds and their samples.
static void phys_snap_mesh_records(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysSim* sim = w->sim;
  u32 n = sim->mesh_record_count;
  if (PHYS_SNAP_RESTORING) {
    // Doubles until the saved records fit, so 40 records starting from none take steps of 16, 32
    // and 64. Each step allocates just the added tail.
    while (sim->mesh_record_capacity < n) {
      u32 cap = sim->mesh_record_capacity ? sim->mesh_record_capacity * 2 : 16;
      u32 more = cap - sim->mesh_record_capacity;
      PhysMeshRecord* tail = (PhysMeshRecord*)arena_alloc(w->mesh_records_arena, sizeof(PhysMeshRecord) * more, 8, 1);
      QX_ASSERTF(tail != nullptr, "physics: out of memory for % mesh records", cap);
      if (!sim->mesh_records) sim->mesh_records = tail;
      // The records are used as one array although they come from several arena allocations. That
      // works as long as nothing else allocates from this arena in between, which this checks.
      QX_ASSERTF(tail == sim->mesh_records + sim->mesh_record_capacity, "physics: mesh records not contiguous");
      sim->mesh_record_capacity = cap;
    }
    // Records above the saved count free their three buffers while the old count is still known.
    for (u32 i = n; i < k->old.mesh_records; ++i) {
      PhysMeshRecord* r = &sim->mesh_records[i];
      if (r->manifolds) tlsf_allocator_free(w->heap, r->manifolds);
      if (r->samples) tlsf_allocator_free(w->heap, r->samples);
      if (r->triangle_cache) tlsf_allocator_free(w->heap, r->triangle_cache);
      memset(r, 0, sizeof(*r));
    }
  }
  PhysSnapTarget* t28 = phys_snap_t(k, 28);
  for (u32 i = 0; i < n; ++i) {
    PhysMeshRecord* r = &sim->mesh_records[i];
    // The summary leaves out the pointers and notes instead whether a triangle cache exists. That
    // last word separates records in use from freed ones on restore.
    struct {
      v3 lower, upper;
      u32 triangles, manifolds, link, cache;
    } sum = {r->query_lower, r->query_upper, r->triangle_count, r->manifold_count, r->link, r->triangle_cache != nullptr};
    static_assert(sizeof(sum) == 40, "mesh record summary");
    phys_snap_now(k, t28, &sum, sizeof(sum));
    if (PHYS_SNAP_RESTORING) {
      if (sum.cache) {
        if (!r->triangle_cache) {
          r->triangle_cache = phys_world_realloc(w, nullptr, 0, PHYS_SNAP_MESH_CACHE_BYTES, 16);
          memset(r->triangle_cache, 0, PHYS_SNAP_MESH_CACHE_BYTES);
        }
        // Setting the count to zero first means the reserve has no old manifolds to carry over;
        // the saved ones are copied in afterwards.
        r->manifold_count = 0;
        phys_mesh_record_reserve(w, r, sum.manifolds ? sum.manifolds : 1);
      } else {
        // The record was free when saved, so the buffers of whatever used it since are given back.
        // Its summary, with the link in the free list, is written right after.
        if (r->manifolds) tlsf_allocator_free(w->heap, r->manifolds);
        if (r->samples) tlsf_allocator_free(w->heap, r->samples);
        if (r->triangle_cache) tlsf_allocator_free(w->heap, r->triangle_cache);
        memset(r, 0, sizeof(*r));
      }
      r->query_lower = sum.lower, r->query_upper = sum.upper, r->triangle_count = sum.triangles;
      r->manifold_count = sum.manifolds, r->link = sum.link;
    }
    // The cache is copied whole, whatever the triangle count, and a fresh one was zeroed above, so
    // its unused part is defined as well.
    if (sum.cache) phys_snap_bulk(k, phys_snap_t(k, 29), r->triangle_cache, PHYS_SNAP_MESH_CACHE_BYTES);
    phys_snap_bulk(k, phys_snap_t(k, 30), r->manifolds, (u64)r->manifold_count * sizeof(PhysMeshManifold));
    phys_snap_bulk(k, phys_snap_t(k, 30), r->samples, (u64)r->manifold_count * sizeof(PhysMeshSample));
  }
}

static void phys_snap_islands(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysSim* sim = w->sim;
  u32 n = w->island_high;
  if (PHYS_SNAP_RESTORING) {
    if (w->island_capacity < n || !w->islands) {
      // Islands and island indices share one capacity. Each reserve call gets its own copy of the
      // old value, so that the second array grows as well.
      u32 cap = w->island_capacity;
      w->islands = (PhysIsland*)phys_array_reserve(w, w->islands, k->old.island_high, &cap, n ? n : 1, sizeof(PhysIsland));
      u32 cap2 = w->island_capacity;
      w->island_indices = (u32*)phys_array_reserve(w, w->island_indices, k->old.island_high, &cap2, n ? n : 1, sizeof(u32));
      w->island_capacity = cap;
    }
    // The link table has its own capacity and may lag behind the islands. It has to cover them
    // before the loops below index it on restore.
    if (sim->island_links_capacity < w->island_capacity) {
      u32 cap = sim->island_links_capacity;
      sim->island_links = (PhysIslandLinks*)phys_array_reserve(w, sim->island_links, cap, &cap, w->island_capacity,
                                                               sizeof(PhysIslandLinks));
      sim->island_links_capacity = cap;
    }
    for (u32 i = n; i < k->old.island_high; ++i) {
      PhysIsland* isl = &w->islands[i];
      if (isl->bodies) tlsf_allocator_free(w->heap, isl->bodies);
      memset(isl, 0, sizeof(*isl));
      PhysIslandLinks* l = &sim->island_links[i];
      if (l->contacts) tlsf_allocator_free(w->heap, l->contacts);
      *l = PhysIslandLinks{};
    }
  }
  if (k->mode == PHYS_SNAP_SAVE) {
    // The count of steps limits this check to the number of islands, so a free list that loops
    // back on itself cannot hold the save up.
    u32 walked = 0;
    for (i32 f = w->free_island_head; f >= 0 && walked <= n; f = w->islands[f].next_free, ++walked)
      QX_ASSERTF(w->islands[f].body_count == 0 && w->islands[f].free_marker == PHYS_NONE,
                 "physics snapshot: free island % is live", f);
  }
  PhysSnapTarget* t31 = phys_snap_t(k, 31);
  for (u32 i = 0; i < n; ++i) {
    PhysIsland* isl = &w->islands[i];
    if (i + 8 < n) {
      phys_snap_prefetch(&w->islands[i + 8], PHYS_SNAP_RESTORING);
      if (i + 8 < sim->island_links_capacity) phys_snap_prefetch(&sim->island_links[i + 8], PHYS_SNAP_RESTORING);
    }
    if (k->mode == PHYS_SNAP_SAVE && i + 4 < n) {
      // The lists of an island a few ahead, whose record has arrived by now.
      if (w->islands[i + 4].bodies) phys_snap_prefetch(w->islands[i + 4].bodies, false);
      if (i + 4 < sim->island_links_capacity && sim->island_links[i + 4].contacts)
        phys_snap_prefetch(sim->island_links[i + 4].contacts, false);
    }
    u32 v[9] = {isl->body_count,  isl->contact_count, isl->joint_count, isl->removed, isl->split_waiting,
                isl->free_marker, (u32)isl->set,      (u32)isl->next_free, isl->set_row};
    phys_snap_now(k, t31, v, sizeof(v));
    // Outside a restore the link table can be shorter than the island array. An island past its
    // end has no contact list, and its zero contact count keeps the null pointer from being used.
    PhysIslandLinks* l = i < sim->island_links_capacity ? &sim->island_links[i] : nullptr;
    if (PHYS_SNAP_RESTORING) {
      // Lists are sized before the counts are stored and before their addresses are passed on. The
      // old lists are not kept, since the saved ones replace them entirely.
      phys_snap_grow(w, &isl->bodies, 0, &isl->body_capacity, v[0]);
      if (v[1]) l->contacts = (PhysIslandEntry*)phys_array_reserve(w, l->contacts, 0, &l->capacity, v[1], sizeof(PhysIslandEntry));
      isl->body_count = v[0], isl->contact_count = v[1], isl->joint_count = v[2], isl->removed = v[3];
      isl->split_waiting = v[4], isl->free_marker = v[5], isl->set = (i32)v[6], isl->next_free = (i32)v[7];
      isl->set_row = v[8];
    }
    phys_snap_bulk(k, phys_snap_t(k, 32), isl->bodies, 4ull * isl->body_count);
    if (isl->contact_count) phys_snap_bulk(k, phys_snap_t(k, 33), l->contacts, (u64)isl->contact_count * sizeof(PhysIslandEntry));
  }
}

static u32 phys_snap_section_u32(const PhysSnapshot* s, u32 section, u64 offset) {
  u32 v = 0;
  // A section that is too short, such as an empty one, reads as zero, which callers take as
  // absent.
  if (s->sections[section].size >= offset + 4) memcpy(&v, s->sections[section].data + offset, 4);
  return v;
}

// Remembers a batch whose normals arrive with the listed copies. Its tangents can be computed only
// after that, which phys_snapshot_run_plan does once the lanes have finished copying.
static void phys_snap_fix_add(PhysSnapshot* s, f32* states) {
  if (s->fix_count == s->fix_capacity) {
    u32 cap = s->fix_capacity ? s->fix_capacity * 2 : 16;
    f32** list = (f32**)phys_snap_alloc(s, sizeof(f32*) * cap, 0);
    if (s->fix_count) memcpy(list, s->fixes, sizeof(f32*) * s->fix_count);
    phys_snap_free(s, s->fixes);
    s->fixes = list;
    s->fix_capacity = cap;
  }
  s->fixes[s->fix_count++] = states;
}

// Resets one contact lane, both the carried state and the constants. The lane number splits into a
// batch and a place in it: with 4 lanes per batch, lane 10 is place 2 of batch 2.
static void phys_snap_clear_lane(PhysGraphColor* c, u32 width, u32 lane) {
  phys_color_lane_zero_state(c, width, lane);
  f32* constants = c->contact_constants + (u64)(lane / c->lanes_per_batch) * PHYS_CONTACT_CONSTANT_ROWS * width;
  phys_batch_clear_slot(constants, lane % c->lanes_per_batch, width);
}

// The solver state a contact lane carries between steps: its normal, friction and twist, the four
// accumulated normal impulses, and the four resting impulses.
static const u32 PHYS_SNAP_LANE_ROWS[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 18, 19, 20};

// Rebuilds the first tangent of one lane from its normal, so the tangents need not be saved.
// Normal (0, 1, 0) gives (0, 0, -1) and (1, 0, 0) gives (0, -1, 0). Choosing by the size of x
// keeps the cross vector of a unit normal well away from zero length.
static void phys_snap_tangent(f32* states, u32 width, u32 col) {
  v3 n = {states[0 * width + col], states[1 * width + col], states[2 * width + col]};
  v3 t = fabsf(n.x) > 0.5f ? v3{n.y, -n.x, 0.0f} : v3{0.0f, n.z, -n.y};
  f32 l2 = v3_len_sq(t);
  // An empty lane has a zero normal. It gets a zero tangent here instead of a division by zero.
  t = l2 > 0.0f ? v3_scale(t, 1.0f / sqrtf(l2)) : v3{0, 0, 0};
  states[PHYS_SR_TANGENT * width + col] = t.x;
  states[(PHYS_SR_TANGENT + 1) * width + col] = t.y;
  states[(PHYS_SR_TANGENT + 2) * width + col] = t.z;
  for (u32 j = 0; j < 4; ++j) states[(PHYS_SR_RELAX_SUM + j) * width + col] = 0.0f;
}

static void phys_snap_colours(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysSolverGraph* g = &w->solver;
  u32 width = g->width;
  PhysJointStore* js = w->joint_store;
  for (u32 ci = 0; ci < PHYS_COLOR_COUNT; ++ci) {
    PhysGraphColor* c = &g->colors[ci];
    u32 words = c->body_words;
    while (words && c->body_bits[words - 1] == 0) --words;
    // Nine words, 36 bytes per colour: contact lanes, mesh contacts, words of the body bitset
    // without trailing zeros, then the joint counts by type. phys_snapshot_hash_contact_rows steps
    // through the section by the same 36 bytes.
    u32 v[9] = {c->contact_lanes, c->mesh_count, words, 0, 0, 0, 0, 0, 0};
    for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) v[3 + t] = c->joints[t].count;
    phys_snap_now(k, phys_snap_t(k, 35), v, sizeof(v));
    if (PHYS_SNAP_RESTORING) {
      if (c->body_words < v[2]) {
        u64* bits = (u64*)phys_world_realloc(w, c->body_bits, 0, 8ull * v[2], 64);
        c->body_bits = bits;
        c->body_words = v[2];
      }
      // The whole bitset is cleared, as the copy brings back only the saved words. A colour that
      // now has more words would otherwise keep bits of bodies from before the restore.
      if (c->body_words) memset(c->body_bits, 0, 8ull * c->body_words);
      if (v[0]) phys_color_contacts_reserve(w, ci, v[0]);
      // Lanes above the saved count are emptied, from the saved count up to the old one. The
      // solver works on whole batches, so leftovers beside the last live lane would take part in
      // its batch.
      for (u32 l = v[0]; l < k->old.lanes[ci]; ++l) {
        phys_snap_clear_lane(c, width, l);
        c->contact_ids[l] = PHYS_NONE;
      }
      c->contact_lanes = v[0];
      phys_color_mesh_reserve(w, c, 0, v[1] ? v[1] : 1);
      // The layout notes name the steps before the restore: none holds.
      memset(c->mesh_notes, 0, sizeof(PhysMeshNote) * c->mesh_capacity);
      c->mesh_count = v[1];
    }
    phys_snap_bulk(k, phys_snap_t(k, 36), c->body_bits, 8ull * v[2]);
    phys_snap_bulk(k, phys_snap_t(k, 37), c->contact_ids, 4ull * c->contact_lanes);
    // Contact state: full batches (W lanes) row block by row block, other lanes value by value.
    u32 per = c->lanes_per_batch;
    // Batches are copied as blocks only where a batch has as many lanes as the SIMD width. With
    // width 8 and 21 lanes, two batches go as blocks and lanes 16 to 20 go one by one. A colour
    // with fewer lanes per batch has no full batches here.
    u32 full = per == width ? c->contact_lanes / per : 0;
    PhysSnapTarget* t38 = phys_snap_t(k, 38);
    for (u32 b = 0; b < full; ++b) {
      f32* st = c->contact_states + (u64)b * PHYS_CONTACT_STATE_ROWS * width;
      // Rows 0 to 9 and then the four resting rows are the same 14 rows as in PHYS_SNAP_LANE_ROWS.
      // The two forms thus take equal space per lane, 56 bytes, which the hash depends on.
      phys_snap_bulk(k, t38, st, 10ull * width * 4);
      phys_snap_bulk(k, t38, st + (u64)PHYS_SR_REST * width, 4ull * width * 4);
      if (PHYS_SNAP_RESTORING) phys_snap_fix_add(k->s, st);
    }
    // The values of a lane are spread over the rows of its batch, so they are gathered into a
    // small array, passed through the section and scattered again on restore.
    for (u32 l = full * per; l < c->contact_lanes; ++l) {
      f32* st = c->contact_states + (u64)(l / per) * PHYS_CONTACT_STATE_ROWS * width;
      u32 col = l % per;
      f32 vals[14];
      for (u32 r = 0; r < 14; ++r) vals[r] = st[PHYS_SNAP_LANE_ROWS[r] * width + col];
      phys_snap_now(k, t38, vals, sizeof(vals));
      if (PHYS_SNAP_RESTORING) {
        for (u32 r = 0; r < 14; ++r) st[PHYS_SNAP_LANE_ROWS[r] * width + col] = vals[r];
        // These values were read at once, so the normal is already in place and the tangent need
        // not wait for the other lanes.
        phys_snap_tangent(st, width, col);
      }
    }
    phys_snap_bulk(k, phys_snap_t(k, 39), c->mesh_ids, 4ull * c->mesh_count);
    // Joint lists and bundles (none when the save came before the world's first joint).
    bool has = PHYS_SNAP_RESTORING ? phys_snap_section_u32(k->s, 40, 0) != 0 : js != nullptr;
    // Reached with a store on restore when the save is older than the world's first joint. The
    // bundles in use are set back to their initial form and the counts to zero, so the solver
    // finds no joints in this colour. Section 40 is read directly for this because its own walk
    // comes later.
    if (!has) {
      if (PHYS_SNAP_RESTORING && js) {
        for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
          PhysJointTypeBatch* b = &c->joints[t];
          u32 size = phys_joint_bundle_size(t, js->width) * 4;
          for (u32 q = 0; q < b->bundle_count; ++q) phys_joint_bundle_init(t, (u8*)b->bundles + (u64)q * size, js->width);
          for (u32 q = 0; q < b->count; ++q) b->joints[q] = PHYS_NONE, b->body_pairs[q] = 0;
          b->count = b->bundle_count = 0;
        }
        memset(c->joint_prefix, 0, sizeof(c->joint_prefix));
        c->joint_count = 0;
      }
      continue;
    }
    // The overflow colour puts one joint into a bundle, the other colours as many as the store's
    // width.
    u32 wc = ci == PHYS_OVERFLOW_COLOR ? 1 : js->width;
    for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
      PhysJointTypeBatch* b = &c->joints[t];
      u32 jv[2] = {b->count, b->bundle_count};
      phys_snap_now(k, phys_snap_t(k, 42), jv, sizeof(jv));
      u32 size = phys_joint_bundle_size(t, js->width) * 4;
      if (PHYS_SNAP_RESTORING) {
        phys_joint_batch_reserve(w, b, t, wc, jv[0] ? jv[0] : 1);
        // Bundles and list entries between the saved and the old counts are reset, while the ones
        // below are overwritten by the copies.
        for (u32 q = jv[1]; q < k->old.joint_bundles[ci][t]; ++q)
          phys_joint_bundle_init(t, (u8*)b->bundles + (u64)q * size, js->width);
        for (u32 q = jv[0]; q < k->old.joints[ci][t]; ++q) b->joints[q] = PHYS_NONE, b->body_pairs[q] = 0;
        b->count = jv[0];
        b->bundle_count = jv[1];
      }
      phys_snap_bulk(k, phys_snap_t(k, 42), b->joints, 4ull * b->count);
      phys_snap_bulk(k, phys_snap_t(k, 42), b->body_pairs, 8ull * b->count);
      phys_snap_bulk(k, phys_snap_t(k, 43), b->bundles, (u64)b->bundle_count * size);
    }
    if (PHYS_SNAP_RESTORING) {
      // The prefix is derived and not saved: entry t is the number of bundles of the types before
      // t. Bundle counts 2, 0, 3 give 0, 2, 2, 5, and the last entry is the colour's total.
      u32 total = 0, joints = 0;
      for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
        c->joint_prefix[t] = total;
        total += c->joints[t].bundle_count;
        joints += c->joints[t].count;
      }
      c->joint_prefix[PHYS_JOINT_TYPE_COUNT] = total;
      c->joint_count = joints;
    }
  }
}

static void phys_snap_joints(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysJointStore* js = w->joint_store;
  PhysSnapTarget* t40 = phys_snap_t(k, 40);
  // The first word of section 40 says whether the saved world had a joint store. phys_snap_colours
  // and the joint hash read it too, so it has to stay first.
  u32 has = phys_snap_u32(k, t40, js != nullptr);
  if (PHYS_SNAP_RESTORING) {
    const u8* d = k->adopted[2];
    if (d) {
      phys_snap_adopt_joints(k, d);
      k->groups_adopted |= 4;
    }
  }
  if (!js) {
    QX_ASSERTF(!has, "physics snapshot: joints saved for a world without joints");
    return;
  }
  if (!has) {
    // Saved before the first joint: the store is emptied (the header gave it zero counts).
    if (PHYS_SNAP_RESTORING) js->count = js->live = 0, js->free_head = js->free_tail = PHYS_NONE;
    return;
  }
  struct {
    u32 dropped;
    f32 rate;
  } v = {js->dropped_adds, js->rate};
  phys_snap_now(k, t40, &v, sizeof(v));
  if (PHYS_SNAP_RESTORING) {
    js->dropped_adds = v.dropped, js->rate = v.rate;
    phys_snap_grow(w, &js->joints, 0, &js->capacity, js->count);
    // Floats in one block of drive rows, which holds a full SIMD width. The capacity counts blocks
    // and doubles until the saved number fits.
    u32 size = PHYS_JOINT_DRIVE_ROWS * js->width;
    if (js->drive_row_capacity < js->drive_row_count || !js->drive_rows) {
      u32 cap = js->drive_row_capacity ? js->drive_row_capacity : PHYS_TABLE_START;
      while (cap < js->drive_row_count) cap *= 2;
      js->drive_rows = (f32*)phys_world_realloc(w, js->drive_rows, 0, 4ull * size * cap, 64);
      js->drive_row_capacity = cap;
    }
    phys_snap_grow(w, &js->drive_row_free, 0, &js->drive_row_free_capacity, js->drive_row_free_count);
  }
  phys_snap_bulk(k, t40, js->joints, (u64)js->count * sizeof(PhysJoint));
  phys_snap_bulk(k, phys_snap_t(k, 44), js->drive_rows, 4ull * PHYS_JOINT_DRIVE_ROWS * js->width * js->drive_row_count);
  phys_snap_bulk(k, phys_snap_t(k, 45), js->drive_row_free, 4ull * js->drive_row_free_count);
}

static void phys_snap_vehicles(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  PhysVehicleStore* vs = w->vehicle_store;
  PhysSnapTarget* t49 = phys_snap_t(k, 49);
  u32 has = phys_snap_u32(k, t49, vs != nullptr);
  if (!vs) {
    QX_ASSERTF(!has, "physics snapshot: vehicles saved for a world without vehicles");
    return;
  }
  if (PHYS_SNAP_RESTORING) {
    // The save was made before the world had a vehicle store, so the header held zeros for the
    // free list, which would name slot 0. Head and tail are set to the empty mark and the store is
    // emptied.
    if (!has) vs->count = vs->live = 0, vs->free_head = vs->free_tail = PHYS_NONE;
    if (vs->capacity < vs->count) {
      u32 cap = vs->capacity;
      vs->slots = (PhysVehicle*)phys_array_reserve(w, vs->slots, k->old.vehicles, &cap, vs->count, sizeof(PhysVehicle));
      vs->capacity = cap;
    }
    // Vehicles above the saved count free their wheels and are cleared, also when the save had no
    // vehicles at all.
    for (u32 i = vs->count; i < k->old.vehicles; ++i) {
      if (vs->slots[i].wheels) tlsf_allocator_free(w->heap, vs->slots[i].wheels);
      memset(&vs->slots[i], 0, sizeof(PhysVehicle));
    }
  }
  if (!has) return;
  for (u32 i = 0; i < vs->count; ++i) {
    PhysVehicle* v = &vs->slots[i];
    struct {
      u32 generation;
      i32 state;
      u32 chassis_index;
      i32 chassis_generation;
      u32 wheel_count;
      u32 next_free;
      u64 filter;
      f32 cos_max_slope;
      u32 cast_interval;
    } sum = {v->generation, v->state, v->chassis_index, v->chassis_generation, v->wheel_count, v->next_free,
             v->filter, v->cos_max_slope, v->cast_interval};
    static_assert(sizeof(sum) == 40, "vehicle summary");
    // A vehicle has a wheel array exactly when its wheel count is above zero; free slots are
    // exempt. The restore uses the count alone to decide on an array, so this must hold when
    // saving.
    if (k->mode == PHYS_SNAP_SAVE)
      QX_ASSERTF((v->wheel_count == 0) == (v->wheels == nullptr) || v->state == PHYS_VEHICLE_FREE,
                 "physics snapshot: vehicle % has % wheels", i, v->wheel_count);
    phys_snap_now(k, t49, &sum, sizeof(sum));
    if (PHYS_SNAP_RESTORING) {
      // The wheel array is replaced if the slot was not in use by this world before, if the wheel
      // count differs, or if the array is missing. Otherwise it is kept and just overwritten.
      if (i >= k->old.vehicles || v->wheel_count != sum.wheel_count || (sum.wheel_count && !v->wheels)) {
        // Slots past the old count have not been filled by this world, so their pointer is not one
        // to free.
        if (i < k->old.vehicles && v->wheels) tlsf_allocator_free(w->heap, v->wheels);
        v->wheels = nullptr;
        if (sum.wheel_count) {
          v->wheels = (PhysWheel*)phys_world_realloc(w, nullptr, 0, sizeof(PhysWheel) * sum.wheel_count, 64);
          memset(v->wheels, 0, sizeof(PhysWheel) * sum.wheel_count);
        }
      }
      v->generation = sum.generation, v->state = sum.state, v->chassis_index = sum.chassis_index;
      v->chassis_generation = sum.chassis_generation, v->wheel_count = sum.wheel_count, v->next_free = sum.next_free;
      v->filter = sum.filter, v->cos_max_slope = sum.cos_max_slope, v->cast_interval = sum.cast_interval;
    }
    if (v->wheels) phys_snap_bulk(k, phys_snap_t(k, 50), v->wheels, (u64)v->wheel_count * sizeof(PhysWheel));
  }
}

// Pending work: creation records, tree insertion batches, prepared bodies, queued commands and
// the lists of 64-bit entries.
static void phys_snap_pending(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  if (PHYS_SNAP_RESTORING) phys_snap_grow(w, &w->creations, 0, &w->creation_capacity, w->creation_count);
  phys_snap_bulk(k, phys_snap_t(k, 51), w->creations, (u64)w->creation_count * sizeof(PhysCreationRecord));

  PhysSnapTarget* t52 = phys_snap_t(k, 52);
  if (PHYS_SNAP_RESTORING) {
    // Drops the node, category and user arrays of the batches that were waiting before the
    // restore; the saved batches take their memory from the emptied arena below.
    arena_reset(w->add_batch_arena);
    if (w->pending_subtree_capacity < w->pending_subtree_count) {
      u32 cap = w->pending_subtree_capacity;
      w->pending_subtrees = (PhysPendingSubtree*)phys_array_reserve(w, w->pending_subtrees, 0, &cap, w->pending_subtree_count,
                                                                    sizeof(PhysPendingSubtree));
      w->pending_subtree_capacity = cap;
    }
  }
  for (u32 i = 0; i < w->pending_subtree_count; ++i) {
    PhysPendingSubtree* p = &w->pending_subtrees[i];
    u32 v[4] = {p->batch.node_count, p->batch.leaf_count, p->is_static, 0};
    phys_snap_now(k, t52, v, sizeof(v));
    if (PHYS_SNAP_RESTORING) {
      p->batch.node_count = v[0], p->batch.leaf_count = v[1], p->is_static = v[2];
      // A batch has one box tree node per node count, but categories and users per leaf. Empty
      // batches still get one element each, so the check for missing memory below applies to them
      // as well.
      p->batch.nodes = (PhysTreeNode*)arena_alloc(w->add_batch_arena, sizeof(PhysTreeNode) * (v[0] ? v[0] : 1), 64, 0);
      p->batch.categories = (u64*)arena_alloc(w->add_batch_arena, 8ull * (v[1] ? v[1] : 1), 64, 0);
      p->batch.users = (u64*)arena_alloc(w->add_batch_arena, 8ull * (v[1] ? v[1] : 1), 64, 0);
      QX_ASSERTF(p->batch.nodes && p->batch.categories && p->batch.users, "physics snapshot: out of memory for % batch nodes", v[0]);
    }
    phys_snap_bulk(k, t52, p->batch.nodes, (u64)p->batch.node_count * sizeof(PhysTreeNode));
    phys_snap_bulk(k, t52, p->batch.categories, 8ull * p->batch.leaf_count);
    phys_snap_bulk(k, t52, p->batch.users, 8ull * p->batch.leaf_count);
  }
  PhysSnapTarget* t53 = phys_snap_t(k, 53);
  PhysSnapTarget* t54 = phys_snap_t(k, 54);
  if (PHYS_SNAP_RESTORING) phys_snap_grow(w, &w->moved_kinematic, 0, &w->moved_kinematic_capacity, w->moved_kinematic_count);
  phys_snap_bulk(k, t54, w->moved_kinematic, 8ull * w->moved_kinematic_count);
  // There is one queue per thread slot, and the number of slots is not restored.
  // phys_snapshot_plan_restore checks that it equals the saved one before the walk gets here.
  for (u32 l = 0; l < w->lane_count; ++l) {
    PhysLaneCommands* lc = &w->lane_commands[l];
    u32 v[4] = {lc->count, lc->marked, lc->prepared_count, lc->prepared_shape_count};
    phys_snap_now(k, t53, v, sizeof(v));
    if (PHYS_SNAP_RESTORING) {
      // The command queue keeps its size on restore, so the saved commands must fit into it. The
      // prepared bodies, shapes and held entries below are grown instead.
      QX_ASSERTF(v[0] <= lc->capacity, "physics snapshot: % queued commands for a queue of %", v[0], lc->capacity);
      lc->count = v[0], lc->marked = v[1];
      lc->prepared = (PhysPreparedBody*)phys_arena_array_grow(lc->prepared_arena, lc->prepared, lc->prepared_count,
                                                              &lc->prepared_capacity, v[2], sizeof(PhysPreparedBody), 64);
      lc->prepared_shapes = (PhysicsBodyShapeDesc*)phys_arena_array_grow(
          lc->prepared_arena, lc->prepared_shapes, lc->prepared_shape_count, &lc->prepared_shape_capacity, v[3],
          sizeof(PhysicsBodyShapeDesc), 64);
      lc->prepared_count = v[2], lc->prepared_shape_count = v[3];
    }
    phys_snap_bulk(k, t53, lc->commands, (u64)lc->count * sizeof(PhysCommand));
    phys_snap_bulk(k, t52, lc->prepared, (u64)lc->prepared_count * sizeof(PhysPreparedBody));
    phys_snap_bulk(k, t52, lc->prepared_shapes, (u64)lc->prepared_shape_count * sizeof(PhysicsBodyShapeDesc));
    u32 held = phys_snap_u32(k, t54, lc->held_count);
    if (PHYS_SNAP_RESTORING) {
      phys_snap_grow(w, &lc->held, 0, &lc->held_capacity, held);
      lc->held_count = held;
    }
    phys_snap_bulk(k, t54, lc->held, 8ull * lc->held_count);
  }
}

static void phys_snap_sensors(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  u32 n = w->sensor_row_count;
  if (PHYS_SNAP_RESTORING) {
    for (u32 i = n; i < k->old.sensor_rows; ++i) {
      if (w->sensors[i].overlaps) tlsf_allocator_free(w->heap, w->sensors[i].overlaps);
      memset(&w->sensors[i], 0, sizeof(PhysSensor));
    }
    // The old rows are kept when the array grows, because their overlap lists are reused below if
    // they are large enough.
    if (n) phys_snap_grow(w, &w->sensors, k->old.sensor_rows, &w->sensor_capacity, n);
  }
  for (u32 i = 0; i < n; ++i) {
    PhysSensor* sn = &w->sensors[i];
    u32 v[2] = {sn->shape, sn->count};
    phys_snap_now(k, phys_snap_t(k, 55), v, sizeof(v));
    if (PHYS_SNAP_RESTORING) {
      // The list doubles until the saved overlaps fit: a capacity of 16 asked for 50 becomes 64.
      // The old list is freed without keeping its entries.
      if (v[1] > sn->capacity || !sn->overlaps) {
        u32 cap = sn->capacity ? sn->capacity : PHYS_SENSOR_LIST_START;
        while (cap < v[1]) cap *= 2;
        if (sn->overlaps) tlsf_allocator_free(w->heap, sn->overlaps);
        sn->overlaps = (PhysSensorEntry*)phys_world_realloc(w, nullptr, 0, sizeof(PhysSensorEntry) * cap, 64);
        sn->capacity = cap;
      }
      // The list being built for a following step is not part of the save, so the row starts
      // without one.
      sn->shape = v[0], sn->count = v[1], sn->next = nullptr, sn->next_count = 0;
    }
    phys_snap_bulk(k, phys_snap_t(k, 56), sn->overlaps, (u64)sn->count * sizeof(PhysSensorEntry));
  }
}

// The whole world in section order of its parts.
static void phys_snap_walk(PhysSnapWalk* k) {
  PhysicsWorld* w = k->w;
  if (PHYS_SNAP_RESTORING) {
    // The slot arrays have to be sized before the mass rows are written into them, so the data of
    // group 0 is applied between the slots and the sets. Groups 1 and 2 are applied by the shape
    // and joint parts themselves.
    const u8* d = k->adopted[0];
    phys_snap_slots(k);
    if (d) {
      phys_snap_adopt_masses(k, d);
      k->groups_adopted |= 1;
    }
  } else {
    phys_snap_slots(k);
  }
  phys_snap_sets(k);
  phys_snap_shapes(k);
  phys_snap_trees(k);
  phys_snap_contacts(k);
  phys_snap_mesh_records(k);
  phys_snap_islands(k);
  phys_snap_colours(k);
  phys_snap_joints(k);
  phys_snap_vehicles(k);
  phys_snap_pending(k);
  phys_snap_sensors(k);
  (void)w;
}

static void phys_snap_walk_init(PhysSnapWalk* k, PhysSnapshot* s, u32 mode) {
  // Also used to rewind: a save runs the walk twice on the same record, and the cursors must be
  // back at zero for the second time.
  memset(k, 0, sizeof(*k));
  k->s = s;
  k->w = s->world;
  k->mode = mode;
  for (u32 i = 0; i < PHYS_SNAPSHOT_SECTIONS; ++i) k->t[i] = PhysSnapTarget{&s->sections[i], 0, i};
}

static u32 phys_snap_header_u32(const PhysSnapshot* s, u32 offset) {
  u32 v;
  memcpy(&v, s->header + offset, 4);
  return v;
}

// ---- plans -------------------------------------------------------------------------------------

static void phys_snap_update_stats(PhysSnapshot* s) {
  // The three groups appear in the statistics as entries 11, 12 and 41. Whether a version has a
  // block of its own can change after the save, when the world alters or drops the group, so the
  // held bytes are taken afresh here and the total corrected by the difference.
  static const u32 entries[PHYS_SNAPSHOT_GROUPS] = {11, 12, 41};
  for (u32 g = 0; g < PHYS_SNAPSHOT_GROUPS; ++g) {
    u64 now = s->versions[g] && s->versions[g]->data ? s->versions[g]->size : 0;
    s->stats.held_total = s->stats.held_total - s->stats.held[entries[g]] + now;
    s->stats.held[entries[g]] = now;
  }
}

static void phys_snap_plan_begin(PhysSnapshot* s) {
  s->copy_count = 0;
  s->copy_total = 0;
  memset(s->stats.copied, 0, sizeof(s->stats.copied));
  s->stats.copied[0] = PHYS_SNAPSHOT_HEADER_BYTES;
}

static void phys_snap_plan_finish(PhysSnapshot* s) {
  u64 total = 0;
  for (u32 i = 0; i < PHYS_SNAPSHOT_SECTIONS; ++i) total += s->stats.copied[i];
  s->stats.copied_total = total;
  s->stats.copy_count = s->copy_count;
}

static void phys_snapshot_plan_save(PhysSnapshot* s) {
  PhysicsWorld* w = s->world;
  // Makes the step records if this world has not stepped yet, since the header and the walk read
  // them.
  phys_sim(w);
  phys_snap_plan_begin(s);
  memset(s->header, 0, sizeof(s->header));
  phys_snap_header(w, s->header, true);
  // The versions are held after the header is taken and before the walk. Nothing is copied for
  // them now; later changes to the world fill them.
  for (u32 g = 0; g < PHYS_SNAPSHOT_GROUPS; ++g) phys_snap_version_hold(s, g);
  PhysSnapWalk* k = (PhysSnapWalk*)phys_snap_alloc(s, sizeof(PhysSnapWalk), 0);
  phys_snap_walk_init(k, s, PHYS_SNAP_MEASURE);
  phys_snap_walk(k);
  u64 sizes[PHYS_SNAPSHOT_SECTIONS];
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i) sizes[i] = k->t[i].at;
  // The static tree's sections keep their bytes when the tree did not change.
  PhysTree* st = &w->trees[1];
  bool keep_static = st->snapshot_stamp != 0 && st->snapshot_stamp == s->static_tree_stamp;
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i) {
    // Leaving out the reserve keeps the size and bytes of these sections from the earlier save,
    // which the walk relies on when it skips the tree.
    if (keep_static && i >= 18 && i <= 20) continue;
    phys_snap_reserve(s, &s->sections[i], sizes[i]);
  }
  // By now the sections have their final size, so the addresses that this second walk lists will
  // not move.
  phys_snap_walk_init(k, s, PHYS_SNAP_SAVE);
  phys_snap_walk(k);
  // The two walks must agree on each section. A difference means that some part branches
  // differently when measuring and when saving, and that bytes may have gone past the size
  // reserved.
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i)
    QX_ASSERTF(k->t[i].at == s->sections[i].size, "physics snapshot: section % measured % bytes, saved %", i,
               s->sections[i].size, k->t[i].at);
  phys_snap_free(s, k);
  // Held bytes.
  memset(s->stats.held, 0, sizeof(s->stats.held));
  s->stats.held[0] = PHYS_SNAPSHOT_HEADER_BYTES;
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i) s->stats.held[i] = s->sections[i].size;
  u32 sets = phys_snap_header_u32(s, PHYS_SNAPSHOT_H_SET_COUNT);
  for (u32 i = 0; i < sets && i < s->set_count; ++i) {
    if (i == PHYS_SET_AWAKE) continue;
    const PhysSnapshotSet* r = &s->sets[i];
    u32 first = i == PHYS_SET_STATIC ? 7u : 8u;
    s->stats.held[first] += r->rows.size;
    s->stats.held[i == PHYS_SET_STATIC ? 7u : 9u] += r->bodies.size;
    s->stats.held[i == PHYS_SET_STATIC ? 7u : 10u] += r->contacts.size;
    s->stats.held[46] += r->joints.size;
  }
  // Cleared before the sum, as phys_snap_update_stats adds the bytes of the three groups and would
  // otherwise count them twice.
  s->stats.held[11] = s->stats.held[12] = s->stats.held[41] = 0;
  u64 total = 0;
  for (u32 i = 0; i < PHYS_SNAPSHOT_SECTIONS; ++i) total += s->stats.held[i];
  s->stats.held_total = total;
  phys_snap_update_stats(s);
  phys_snap_plan_finish(s);
  // Set by the planning lane, before the copies have run. Other operations on the snapshot have to
  // wait until the lanes leave phys_snapshot_run_plan.
  s->holds_save = 1;
}

static void phys_snapshot_plan_restore(PhysSnapshot* s) {
  PhysicsWorld* w = s->world;
  PhysSim* sim = phys_sim(w);
  phys_snap_plan_begin(s);
  s->fix_count = 0;
  u32 slots = phys_snap_header_u32(s, PHYS_SNAPSHOT_H_THREAD_SLOTS);
  // The walk visits as many command queues as the world has thread slots, so a different number
  // would misread the pending sections.
  QX_ASSERTF(slots == w->lane_count, "physics snapshot: saved with % thread slots, the world has %", slots, w->lane_count);
  PhysSnapWalk* k = (PhysSnapWalk*)phys_snap_alloc(s, sizeof(PhysSnapWalk), 0);
  phys_snap_walk_init(k, s, PHYS_SNAP_RESTORE);
  // These counts are taken before the header replaces them. The walk needs both sets of numbers to
  // clear or free what lies between the saved and the old count.
  PhysSnapOld* o = &k->old;
  o->set_count = w->set_count;
  o->island_high = w->island_high;
  o->sensor_rows = w->sensor_row_count;
  o->mesh_records = sim->mesh_record_count;
  o->vehicles = w->vehicle_store ? w->vehicle_store->count : 0;
  o->hull_high = w->hull_instance_high;
  o->slot_count = w->slot_count;
  o->mass_count = w->mass_table_count;
  o->pair_table_size = w->pair_table_size;
  for (u32 c = 0; c < PHYS_COLOR_COUNT; ++c) {
    o->lanes[c] = w->solver.colors[c].contact_lanes;
    for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
      o->joints[c][t] = w->solver.colors[c].joints[t].count;
      o->joint_bundles[c][t] = w->solver.colors[c].joints[t].bundle_count;
    }
  }
  // Blocks the world gives up are filled from its arrays before the header changes their counts.
  for (u32 g = 0; g < PHYS_SNAPSHOT_GROUPS; ++g) k->adopted[g] = phys_snap_version_adopt(w, s->versions[g], g);
  phys_snap_header(w, s->header, false);
  phys_snap_walk(k);
  // Checks that the restore consumed exactly what the save wrote, section by section, before the
  // copies are run.
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i)
    QX_ASSERTF(k->t[i].at == s->sections[i].size, "physics snapshot: section % holds % bytes, the restore read %", i,
               s->sections[i].size, k->t[i].at);
  phys_snap_free(s, k);
  // Results of the last step are not part of the state; the solver's per-step claims start afresh.
  w->body_state_count = 0;
  w->slept_count = w->woken_count = 0;
  w->created_count = 0;
  w->contact_begin_count = w->contact_end_count = w->contact_hit_count = 0;
  w->sensor_begin_count = w->sensor_end_count = 0;
  w->sensor_moved_count = 0;
  PhysSolverGraph* g = &w->solver;
  // The step stamp may have gone back, so claims left from the abandoned steps could match a
  // coming one. They are set to the restored stamp, and the lane keys to all ones.
  g->setup_claim = g->setup_ready = w->step_stamp;
  for (u32 l = 0; l < PHYS_SOLVER_MAX_LANES; ++l) g->lanes[l].key = ~0ull;
  phys_snap_plan_finish(s);
}

// ---- running a plan ----------------------------------------------------------------------------

// Copies the bytes [from, to) of the copy list.
static void phys_snap_copy_range(const PhysSnapshot* s, u64 from, u64 to) {
  // With copies ending at 200 and 500, the range 128 to 400 takes the last 72 bytes of the first
  // copy and the first 200 of the second. A large copy can be split among lanes, and two lanes
  // write no byte twice since their ranges do not overlap.
  if (from >= to) return;
  u32 lo = 0, hi = s->copy_count;
  while (lo < hi) {  // the first copy whose running end lies after `from`
    u32 mid = (lo + hi) / 2;
    if (s->copies[mid].end <= from) lo = mid + 1;
    else hi = mid;
  }
  for (u32 i = lo; i < s->copy_count && from < to; ++i) {
    const PhysSnapshotCopy* c = &s->copies[i];
    u64 start = c->end - c->size;
    u64 a = from > start ? from : start;
    u64 b = to < c->end ? to : c->end;
    memcpy((u8*)c->dst + (a - start), (const u8*)c->src + (a - start), b - a);
    // Moves on to the end of what was copied, which is the start of the next entry unless the
    // range is used up.
    from = b;
  }
}

// The live slots among the `n` (at most 64) slots of one contact-map block, one bit each: a slot is
// live when its high word (the contact) is not PHYS_NONE.
static u64 phys_snap_live_mask(const u64* slots, u32 n) {
  // Builds the mask in steps of four slots with AVX2, two with SSE2, and one by one for what is
  // left. The three ways give the same bits, so a map packed on one level can be compared with one
  // packed on another.
  u64 mask = 0;
  u32 j = 0;
#if defined(__AVX2__)
  // The cast widens the 32-bit mark to a 64-bit lane with zeros above it, which is what a slot
  // looks like after the shift brings its high word down.
  const __m256i none = _mm256_set1_epi64x((i64)PHYS_NONE);
  for (; j + 4 <= n; j += 4) {
    __m256i high = _mm256_srli_epi64(_mm256_loadu_si256((const __m256i*)(const void*)(slots + j)), 32);
    u32 empty = (u32)_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(high, none)));
    // The comparison marks empty slots, so its bits are inverted to get the live ones and cut to
    // the four of this step.
    mask |= (u64)(~empty & 15u) << j;
  }
#else
  const __m128i none = _mm_set1_epi64x((i64)PHYS_NONE);
  for (; j + 2 <= n; j += 2) {
    __m128i high = _mm_srli_epi64(_mm_loadu_si128((const __m128i*)(const void*)(slots + j)), 32);
    u32 empty = (u32)_mm_movemask_pd(_mm_castsi128_pd(_mm_cmpeq_epi64(high, none)));
    mask |= (u64)(~empty & 3u) << j;
  }
#endif
  for (; j < n; ++j) mask |= (u64)((u32)(slots[j] >> 32) != PHYS_NONE) << j;
  return mask;
}

// The packed contact map, by this lane's share of 64-slot blocks. Save: each block's live mask and
// count, then (after every lane's counts) its live slots at their packed positions. Restore: each
// slot of the block becomes the next packed slot when its bit is set, else empty.
static void phys_snap_pairs(PhysSnapshot* s, u32 save, u32 lane, u32 lanes) {
  PhysicsWorld* w = s->world;
  u32 size = w->pair_table_size;
  u32 blocks = (size + 63) / 64;
  // Section 25 is read as counts, padded to 8 bytes, then masks, then packed slots, the layout
  // sized by phys_snap_map_bytes.
  u8* counts = s->sections[25].data;
  u64* masks = (u64*)(void*)(counts + ((blocks + 7) & ~7u));
  u64* packed = masks + blocks;
  u64* table = w->pair_table;
  // Each lane works on a run of whole blocks. Lanes therefore write separate counts, masks, table
  // slots and stretches of the packed part without locking.
  u64 mine = lane_split_range(lane, lanes, blocks);
  u32 first = lane_range_begin(mine), end = lane_range_end(mine);
  if (save) {
    // The padding after the counts is zeroed by one lane, so that two saves of the same map are
    // equal byte for byte.
    if (lane == 0) memset(counts + blocks, 0, ((blocks + 7) & ~7u) - blocks);
    for (u32 b = first; b < end; ++b) {
      // The last block may be short: a table of 1000 slots has 16 blocks, and the last has 40
      // slots.
      u32 n = size - b * 64 < 64 ? size - b * 64 : 64;
      u64 mask = phys_snap_live_mask(table + (u64)b * 64, n);
      masks[b] = mask;
      counts[b] = (u8)__builtin_popcountll(mask);
    }
    // A lane's first packed position is the sum of the counts of the blocks before its own, which
    // other lanes write. It may be read only after this point.
    phys_lane_sync();
    // The packed slots must fit the room sized for the live contacts.
    u32 live, total = 0;
    memcpy(&live, s->header + 124, 4);
    for (u32 b = 0; b < blocks; ++b) total += counts[b];
    QX_ASSERTF(total == live, "physics snapshot: % pair slots for % live contacts", total, live);
  }
  u64 at = 0;
  for (u32 b = 0; b < first; ++b) at += counts[b];
  for (u32 b = first; b < end; ++b) {
    u64 mask = masks[b];
    u64* slots = table + (u64)b * 64;
    if (save) {
      // Takes the set bits from the lowest up: mask 1010 in binary stores slot 1 and then slot 3.
      // The restore goes through the bits in the same order, so each entry returns to its slot.
      for (; mask; mask &= mask - 1) packed[at++] = slots[__builtin_ctzll(mask)];
    } else {
      u32 n = size - b * 64 < 64 ? size - b * 64 : 64;
      // Filling with ones gives each slot a high word of PHYS_NONE, the empty mark; the live ones
      // are then written over it.
      memset(slots, 0xFF, 8ull * n);
      // Cuts off bits past the end of a short block, so no entry is written behind the table.
      if (n < 64) mask &= (1ull << n) - 1;
      for (; mask; mask &= mask - 1) slots[__builtin_ctzll(mask)] = packed[at++];
    }
  }
  // Only the lane with the last block has counted through to the end, so it makes the check.
  if (!save && end == blocks && first < end) {
    u32 live;
    memcpy(&live, s->header + 124, 4);
    QX_ASSERTF(at == live, "physics snapshot: % pair slots for % live contacts", at, live);
  }
}

// Must be entered by all lanes of the group with the same snapshot and direction, as it contains
// barriers. The world must not be stepped or changed until it returns, since the listed ranges
// point into its arrays.
void phys_snapshot_run_plan(PhysSnapshot* s, u32 save) {
  PhysicsWorld* w = s->world;
  u32 lane = phys_lane_index(), lanes = phys_lane_count();
  bool zoned = profile_enabled() != 0;
  ProfileZone zone;
  phys_lane_sync();
  // 1. One lane plans.
  if (zoned) profile_zone_begin(&zone, save ? "phys_snapshot_save_plan" : "phys_snapshot_restore_plan");
  // The claim is tied to a pass number, so that the cursor of an earlier save or restore does not
  // look used up or free. Zero is left out, and a world that has not counted yet starts with 1.
  u32 pass = w->snapshot_claim_pass ? w->snapshot_claim_pass : 1;
  LaneClaim claim;
  LaneRange range;
  lane_claim_begin(&claim, &w->snapshot_claim_cursor, pass, 1, 1);
  if (lane_claim_next(&claim, &range)) {
    if (save) phys_snapshot_plan_save(s);
    else phys_snapshot_plan_restore(s);
  }
  if (zoned) profile_zone_end(&zone);
  // The other lanes wait here until the list is complete and the arrays have been resized.
  phys_lane_sync();
  // 2. Every lane copies its share of pages, then fixes its share of restored contact batches.
  if (zoned) profile_zone_begin(&zone, save ? "phys_snapshot_save_copy" : "phys_snapshot_restore_copy");
  // The end of the last entry is the length of the whole stream. The shares are counted in whole
  // pages of it, and the last one is cut to the length.
  u64 total = s->copy_count ? s->copies[s->copy_count - 1].end : 0;
  u64 pages = (total + PHYS_SNAPSHOT_PAGE - 1) / PHYS_SNAPSHOT_PAGE;
  u64 share = lane_split_range(lane, lanes, (u32)pages);
  u64 from = (u64)lane_range_begin(share) * PHYS_SNAPSHOT_PAGE, to = (u64)lane_range_end(share) * PHYS_SNAPSHOT_PAGE;
  phys_snap_copy_range(s, from, to < total ? to : total);
  if (!save && s->fix_count) {
    // The tangent rows follow the normals that other lanes may have copied.
    phys_lane_sync();
    u64 fixes = lane_split_range(lane, lanes, s->fix_count);
    // Listed batches are full ones, so all columns up to the width are live and get their tangent.
    u32 width = w->solver.width;
    for (u32 i = lane_range_begin(fixes); i < lane_range_end(fixes); ++i)
      for (u32 col = 0; col < width; ++col) phys_snap_tangent(s->fixes[i], width, col);
  }
  // Runs in both directions after the plan: on save the section has its size by then, on restore
  // the table has been made anew.
  phys_snap_pairs(s, save, lane, lanes);
  if (zoned) profile_zone_end(&zone);
  phys_lane_sync();
  // One lane moves the pass on after the others have finished claiming, and the barrier after it
  // lets the group see the new number before another plan can begin. On wrap-around zero is
  // skipped.
  if (lane == 0) w->snapshot_claim_pass = pass + 1 ? pass + 1 : 1;
  phys_lane_sync();
}

// ---- operations of the table -------------------------------------------------------------------

PhysSnapshot* phys_snapshot_create(PhysicsWorld* w, const Allocator* allocator) {
  // The record is allocated zeroed, and the rest depends on it: empty buffers, no versions, stamps
  // that match nothing and no save held.
  PhysSnapshot* s = (PhysSnapshot*)allocator->alloc(allocator->ctx, sizeof(PhysSnapshot), 64, 1);
  QX_ASSERTF(s != nullptr, "physics snapshot: out of memory");
  s->world = w;
  s->allocator = *allocator;
  s->version = PHYS_SNAPSHOT_FORMAT;
  return s;
}

void phys_snapshot_destroy(PhysicsWorld* w, PhysSnapshot* s) {
  if (!s) return;
  QX_ASSERTF(s->world == w, "physics snapshot: a snapshot of another world");
  for (u32 i = 0; i < PHYS_SNAPSHOT_SECTIONS; ++i) phys_snap_free(s, s->sections[i].data);
  phys_snap_free(s, s->set_restored);
  // Goes up to the capacity and not to the number of sets in the last save, since records of
  // larger saves still own buffers. Unused records are zero and free nothing.
  for (u32 i = 0; i < s->set_capacity; ++i) {
    phys_snap_free(s, s->sets[i].rows.data);
    phys_snap_free(s, s->sets[i].bodies.data);
    phys_snap_free(s, s->sets[i].contacts.data);
    phys_snap_free(s, s->sets[i].joints.data);
  }
  phys_snap_free(s, s->sets);
  phys_snap_free(s, s->copies);
  phys_snap_free(s, s->fixes);
  // The versions belong to the world's heap and may be shared with other snapshots, so they are
  // released and not freed.
  for (u32 g = 0; g < PHYS_SNAPSHOT_GROUPS; ++g) phys_snap_version_release(w, s->versions[g]);
  // The allocator is copied out first because it is stored in the record that the last call frees.
  Allocator a = s->allocator;
  a.free(a.ctx, s);
}

void phys_snapshot_save(PhysicsWorld* w, PhysSnapshot* s) {
  QX_ASSERTF(s && s->world == w, "physics snapshot: a snapshot of another world");
  phys_snapshot_run_plan(s, 1);
}

void phys_snapshot_restore(PhysicsWorld* w, PhysSnapshot* s) {
  QX_ASSERTF(s && s->world == w, "physics snapshot: a snapshot of another world");
  // Without a save the sections are empty and the header is zero, which would be loaded as an
  // empty world.
  QX_ASSERTF(s->holds_save, "physics_snapshot_restore: the snapshot holds no save");
  phys_snapshot_run_plan(s, 0);
}

const PhysSnapshotStats* phys_snapshot_stats(PhysicsWorld* w, PhysSnapshot* s) {
  QX_ASSERTF(s && s->world == w, "physics snapshot: a snapshot of another world");
  // Refreshed at each query, since the world may have filled or dropped version blocks since the
  // save.
  phys_snap_update_stats(s);
  return &s->stats;
}

// ---- compare and hash ----------------------------------------------------------------------------

static Arena* phys_snap_scratch(void) {
  ThreadContext* ctx = tctx_get();
  return ctx ? ctx->temp[0] : tctx_fallback_arena();
}

// The contents of a held block: its own data, or the world's arrays written into scratch memory.
static const u8* phys_snap_version_bytes(const PhysSnapshot* s, u32 group, u64* size) {
  // A version without a block is the world's current one, so the world's arrays are its contents
  // and are written out in the same layout. The result may lie in the scratch arena, so it is
  // valid only inside the caller's temporary scope.
  const PhysSnapshotVersion* v = s->versions[group];
  if (!v) {
    *size = 0;
    return nullptr;
  }
  if (v->data) {
    *size = v->size;
    return (const u8*)v->data;
  }
  u64 n = phys_snapshot_version_size(s->world, group);
  u8* p = (u8*)arena_alloc(phys_snap_scratch(), n < 16 ? 16 : n, 16, 0);
  QX_ASSERTF(p != nullptr, "physics snapshot: out of scratch memory for % bytes", n);
  phys_snapshot_version_write(s->world, group, p);
  *size = n;
  return p;
}

static bool phys_snap_buf_equal(const PhysSnapshotBuffer* a, const PhysSnapshotBuffer* b) {
  return a->size == b->size && (a->size == 0 || memcmp(a->data, b->data, a->size) == 0);
}

// Returns the number of the first section found to differ. Code 0 stands for the header and also
// for a different format or a missing save. Sections come first, then the three groups, then the
// sets, so a lower number does not mean it was found earlier for groups and sets.
static u32 phys_snap_compare_code(const PhysSnapshot* a, const PhysSnapshot* b) {
  if (a->version != b->version || !a->holds_save || !b->holds_save || memcmp(a->header, b->header, sizeof(a->header)) != 0)
    return 0;
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i)
    if (!phys_snap_buf_equal(&a->sections[i], &b->sections[i])) return i;
  static const u32 codes[PHYS_SNAPSHOT_GROUPS] = {11, 12, 41};
  for (u32 g = 0; g < PHYS_SNAPSHOT_GROUPS; ++g) {
    // Two snapshots that hold the same version record have the same contents, and no bytes need to
    // be read.
    if (a->versions[g] == b->versions[g]) continue;
    Arena* arena = phys_snap_scratch();
    TempScope scope;
    temp_scope_begin(&scope, arena);
    u64 na, nb;
    const u8* da = phys_snap_version_bytes(a, g, &na);
    const u8* db = phys_snap_version_bytes(b, g, &nb);
    bool equal = na == nb && (na == 0 || memcmp(da, db, na) == 0);
    temp_scope_end(&scope);
    if (!equal) return codes[g];
  }
  // The headers were equal, so one count serves both snapshots. A snapshot without a record for a
  // set is compared as if it had an empty one.
  u32 sets = phys_snap_header_u32(a, PHYS_SNAPSHOT_H_SET_COUNT);
  for (u32 i = 0; i < sets; ++i) {
    if (i == PHYS_SET_AWAKE) continue;
    static const PhysSnapshotSet none = {};
    const PhysSnapshotSet* ra = i < a->set_count ? &a->sets[i] : &none;
    const PhysSnapshotSet* rb = i < b->set_count ? &b->sets[i] : &none;
    if (!phys_snap_buf_equal(&ra->rows, &rb->rows)) return i == PHYS_SET_STATIC ? 7 : 8;
    if (!phys_snap_buf_equal(&ra->bodies, &rb->bodies)) return i == PHYS_SET_STATIC ? 7 : 9;
    if (!phys_snap_buf_equal(&ra->contacts, &rb->contacts)) return i == PHYS_SET_STATIC ? 7 : 10;
    if (!phys_snap_buf_equal(&ra->joints, &rb->joints)) return 46;
  }
  return PHYS_SNAPSHOT_EQUAL;
}

bool phys_snapshot_compare(PhysicsWorld* w, const PhysSnapshot* a, const PhysSnapshot* b, u32* out_section) {
  QX_ASSERTF(a && b && a->world == w && b->world == w, "physics snapshot: snapshots of another world");
  u32 code = phys_snap_compare_code(a, b);
  if (out_section) *out_section = code;
  return code == PHYS_SNAPSHOT_EQUAL;
}

u64 phys_snapshot_fnv(u64 hash, const void* data, u64 size) {
  const u8* p = (const u8*)data;
  while (size) {
    // The pieces do not affect the result. The hash goes on from the value passed in, so feeding
    // two buffers in turn gives the same as feeding them joined.
    u64 piece = size < (1ull << 30) ? size : (1ull << 30);
    for (u64 i = 0; i < piece; ++i) hash = (hash ^ p[i]) * PHYS_FNV_PRIME;
    p += piece;
    size -= piece;
  }
  return hash;
}

// Section 38 contact by contact: a full batch is fed lane by lane, so a contact gives the
// same bytes whether it was stored in a full batch or on its own.
u64 phys_snapshot_hash_contact_rows(const PhysSnapshot* s, u64 hash, u64* fed) {
  if (!s->holds_save) return hash;
  const PhysicsWorld* w = s->world;
  u32 width = w->solver.width;
  const u8* sec35 = s->sections[35].data;
  const u8* p = s->sections[38].data;
  for (u32 ci = 0; ci < PHYS_COLOR_COUNT; ++ci) {
    u32 lanes;
    memcpy(&lanes, sec35 + ci * 36, 4);
    // The batch form is taken from the world's colours, not from the snapshot, and has to be the
    // one the section was written with.
    u32 per = w->solver.colors[ci].lanes_per_batch;
    u32 full = per == width ? lanes / per : 0;
    for (u32 b = 0; b < full; ++b) {
      // Turns a batch stored row by row into one lane after another. With width 4, row 2 of lane 1
      // is value 9 in the section and goes to place 16, which is 1 × 14 + 2.
      u32 lanes_first[PHYS_SOLVER_MAX_WIDTH * 14];
      for (u32 l = 0; l < width; ++l)
        for (u32 r = 0; r < 14; ++r) memcpy(&lanes_first[l * 14 + r], p + (r * width + l) * 4, 4);
      hash = phys_snapshot_fnv(hash, lanes_first, 4ull * 14 * width);
      *fed += 4ull * 14 * width;
      p += 14 * 4 * width;
    }
    // The remaining lanes were saved as 14 values each, already in the order that the loop above
    // produces.
    u64 rest = (u64)(lanes - full * per) * 14 * 4;
    hash = phys_snapshot_fnv(hash, p, rest);
    *fed += rest;
    p += rest;
  }
  return hash;
}

// The rows of a joint lane's carried state that the hash feeds: those of ranges 1 to nr - 1.
static u64 phys_snap_range_rows(const u32* ranges, u32 nr, u32 width) {
  // Range 0 is the head, whose useful words are fed one by one by the caller.
  u64 rows = 0;
  for (u32 r = 1; r < nr; ++r) rows += ranges[r * 2 + 1] / (width * 4);
  return rows;
}

// Section 43 joint by joint with its drive-row state from section 44: neither empty lanes nor the
// order of the drive-row blocks in their pool change the value.
u64 phys_snapshot_hash_joint_bundles(const PhysSnapshot* s, u64 hash, u64* fed) {
  if (!s->holds_save) return hash;
  const PhysicsWorld* w = s->world;
  const PhysJointStore* js = w->joint_store;
  u32 has;
  // If the save has no joints, or the world has no store to tell the width, the hash is returned
  // unchanged.
  memcpy(&has, s->sections[40].data, 4);
  if (!js || !has) return hash;
  u32 width = js->width;
  const u8* sec42 = s->sections[42].data;
  const u8* p = s->sections[43].data;
  const u8* drives = s->sections[44].data;
  u64 drive_bytes = 4ull * PHYS_JOINT_DRIVE_ROWS * width;
  u64 at42 = 0;
  for (u32 ci = 0; ci < PHYS_COLOR_COUNT; ++ci) {
    for (u32 t = 0; t < PHYS_JOINT_TYPE_COUNT; ++t) {
      u32 jv[2];
      memcpy(jv, sec42 + at42, 8);
      // Skips the two counts, the joint indices and the body pairs of this type: 8 + 12 × 5 = 68
      // bytes for five joints. The walk wrote them in the same order of colours and types.
      at42 += 8 + 12ull * jv[0];
      u32 size = phys_joint_bundle_size(t, width) * 4;
      u32 ranges[16];
      u32 nr = phys_joint_state_ranges(t, width, ranges);
      u32 wc = ci == PHYS_OVERFLOW_COLOR ? 1 : width;
      for (u32 q = 0; q < jv[1]; ++q) {
        const u8* bundle = p + (u64)q * size;
        PhysJointHead hd = phys_joint_head((void*)bundle, width);
        // Lanes past the joint count are empty and left out. With width 4 and 6 joints, the second
        // bundle feeds two lanes.
        for (u32 l = 0; l < wc && q * wc + l < jv[0]; ++l) {
          hash = phys_snapshot_fnv(hash, &hd.slots[l], 4);
          // The two mask bits of a lane become one number from 0 to 3, so the hash does not depend
          // on where the lane sits in the bundle.
          u32 mask = ((hd.mask_b[0] >> l) & 1) * 2 + ((hd.mask_a[0] >> l) & 1);
          hash = phys_snapshot_fnv(hash, &mask, 4);
          for (u32 r = 1; r < nr; ++r)
            for (u32 row = 0; row < ranges[r * 2 + 1] / (width * 4); ++row)
              hash = phys_snapshot_fnv(hash, bundle + ranges[r * 2] + (row * width + l) * 4, 4);
          *fed += 8 + 12 + 4ull * (nr > 1 ? phys_snap_range_rows(ranges, nr, width) : 0);
          u32 zero[3] = {0, 0, 0};
          // A joint without drive rows feeds three zeros in their place, so it adds as many words
          // as one that has them.
          if (*hd.drive_index == PHYS_NONE || t == PHYSICS_JOINT_WELD) {
            hash = phys_snapshot_fnv(hash, zero, 12);
          } else {
            // The block is found through the joint's index, but the index is not fed: equal joints
            // with differently placed blocks give the same value.
            const u8* block = drives + (u64)*hd.drive_index * drive_bytes;
            for (u32 row = 21; row < 24; ++row) hash = phys_snapshot_fnv(hash, block + (row * width + l) * 4, 4);
          }
        }
      }
      p += (u64)jv[1] * size;
    }
  }
  return hash;
}

u64 phys_snapshot_hash(PhysicsWorld* w, const PhysSnapshot* s) {
  QX_ASSERTF(s && s->world == w, "physics snapshot: a snapshot of another world");
  u8 header[PHYS_SNAPSHOT_HEADER_BYTES];
  memcpy(header, s->header, sizeof(header));
  // Blanked in a copy of the header, because how the drive-row pool is filled is kept out of the
  // hash, as are sections 44 and 45 below.
  memset(header + PHYS_SNAPSHOT_H_DRIVE_ROWS, 0, 8);
  u64 hash = phys_snapshot_fnv(PHYS_FNV_OFFSET, header, sizeof(header));
  // The bytes fed, kept in the statistics (the hash's bandwidth is measured by them).
  u64 fed = sizeof(header);
  // The snapshot is const apart from this one statistics field, which is written through a cast.
  u64* fed_total = &((PhysSnapshot*)s)->stats.hashed_total;
  *fed_total = fed;
  // A snapshot without a save gives the hash of its header alone.
  if (!s->holds_save) return hash;
  for (u32 i = 1; i < PHYS_SNAPSHOT_SECTIONS; ++i) {
    if (i == 38) {
      hash = phys_snapshot_hash_contact_rows(s, hash, &fed);
    } else if (i == 43) {
      // The drive rows of section 44 come in through this call, by the joints that use them.
      hash = phys_snapshot_hash_joint_bundles(s, hash, &fed);
    } else if (i != 44 && i != 45) {
      hash = phys_snapshot_fnv(hash, s->sections[i].data, s->sections[i].size);
      fed += s->sections[i].size;
    }
  }
  for (u32 g = 0; g < PHYS_SNAPSHOT_GROUPS; ++g) {
    Arena* arena = phys_snap_scratch();
    TempScope scope;
    temp_scope_begin(&scope, arena);
    u64 n;
    // Hashes the contents, whether they come from a block or from the world's arrays, so the value
    // does not depend on which snapshots share a version. The scope gives the scratch memory back
    // after each group.
    const u8* d = phys_snap_version_bytes(s, g, &n);
    hash = phys_snapshot_fnv(hash, d, n);
    fed += n;
    temp_scope_end(&scope);
  }
  u32 sets = phys_snap_header_u32(s, PHYS_SNAPSHOT_H_SET_COUNT);
  for (u32 i = 0; i < sets && i < s->set_count; ++i) {
    if (i == PHYS_SET_AWAKE) continue;
    const PhysSnapshotSet* r = &s->sets[i];
    // The sizes are not fed, just the bytes; the counts behind them are already part of the hash
    // through the set summaries in section 3.
    hash = phys_snapshot_fnv(hash, r->rows.data, r->rows.size);
    hash = phys_snapshot_fnv(hash, r->bodies.data, r->bodies.size);
    hash = phys_snapshot_fnv(hash, r->contacts.data, r->contacts.size);
    hash = phys_snapshot_fnv(hash, r->joints.data, r->joints.size);
    fed += r->rows.size + r->bodies.size + r->contacts.size + r->joints.size;
  }
  *fed_total = fed;
  return hash;
}

QX_PHYS_NS_END
