// Profiler zones: named time spans recorded per thread with no lock. A zone lives on the caller's
// stack; its end appends one 64-byte event to the calling thread's own buffer (a 4 GiB reserved
// region: a 1 MiB name table, then events committed in 2 MiB pieces). Nothing records until the
// enabled flag is set and the thread is registered; a disabled zone costs one load.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

// Registered profiler threads and counter-thread slots.
static constexpr u32 PROFILE_MAX_THREADS = 255;
// Longest recorded zone name (the rest is cut off).
static constexpr u32 PROFILE_NAME_MAX = 127;
// Name table: hash slots, names per thread.
static constexpr u32 PROFILE_NAME_SLOTS = 8192;
static constexpr u32 PROFILE_MAX_NAMES = 4096;
// Entries of the counter-thread table.
static constexpr u32 PROFILE_COUNTER_TABLE_SIZE = 512;
// A thread's region: reserved size, name-table part, first and later commit pieces.
static constexpr u64 PROFILE_REGION_SIZE = 4ull << 30;
static constexpr u64 PROFILE_NAME_TABLE_BYTES = 1ull << 20;
static constexpr u64 PROFILE_FIRST_COMMIT = 3ull << 20;
static constexpr u64 PROFILE_COMMIT_STEP = 2ull << 20;

// On the caller's stack between begin and end.
struct ProfileZone {
  u32 name_length;
  char name[PROFILE_NAME_MAX + 1];
  u32 frame;             // the global frame word at begin
  u8 thread_byte;        // the thread slot's byte at begin
  u64 start_ns;          // os_time_ns at begin; 0 = not recording
  u64 duration_ns;       // set at end
  u64 counter_begin;     // raw os_perf_counter at begin; 0 when not taken
  u64 counter_slot;      // counter-thread slot
  u8 reserved[48];       // cleared at begin
};

// One recorded zone, appended at the thread buffer's event pointer.
struct ProfileEvent {
  u64 start_ns;       // relative to the profiler epoch; 0 when the start precedes it
  u64 duration_ns;
  u64 counter_begin;
  u64 counter_slot;
  u64 counter_end;
  u64 zero[2];
  u32 name_id;
  u32 frame;
};
static_assert(sizeof(ProfileEvent) == 64, "event layout");

// Per profiler thread slot.
struct alignas(64) ProfileThreadBuffer {
  u8* base;           // the thread's reserved region
  ProfileEvent* events;  // base + 1 MiB
  u32 event_count;
  u32 dropped;
  u64 committed;      // bytes committed from base
  u32 failed;         // reserving or committing failed: events are only counted as dropped
  u8 thread_byte;     // of the last recorded zone
};
static_assert(sizeof(ProfileThreadBuffer) == 64, "buffer record layout");

struct ProfileNameSlot {
  u32 hash;     // low 32 bits of the name's wyhash
  u32 id_plus1; // 0 = empty
};
struct ProfileNameRecord {
  u32 offset;  // into bytes
  u32 length;
};

// The first 1 MiB of a thread's region.
struct ProfileNameTable {
  ProfileNameSlot slots[PROFILE_NAME_SLOTS];
  ProfileNameRecord names[PROFILE_MAX_NAMES];
  u32 count;
  u32 bytes_used;
  char bytes[1];  // name bytes without terminators, up to the end of the 1 MiB
};

// ---------------------------------------------------------------------------------------------
// Zones

// The global enabled flag.
u32 profile_enabled(void);
// Starts a zone (not recording when disabled or when the thread has no profiler slot).
ProfileZone* profile_zone_begin(ProfileZone* zone, const char* name);
// Ends it and records the event.
void profile_zone_end(ProfileZone* zone);

// ---------------------------------------------------------------------------------------------
// Slots and names

// The calling thread's slot in the registered list; -1 when not registered.
i32 profile_thread_slot(void);
// The calling thread's counter-thread slot, taken on first use; -1 when all are taken.
i32 profile_thread_slot_find(void);
// The name's id in the table, added when new; -1 when the table holds PROFILE_MAX_NAMES names.
i32 profile_name_hash(ProfileNameTable* table, const char* name, u32 length);
// wyhash (final version 4, seed 0, the standard secret) of the bytes.
u64 profile_wyhash(const void* data, u64 length);

// ---------------------------------------------------------------------------------------------
// Switches and readers

// Sets the enabled flag.
void profile_set_enabled(u32 enabled);
// Sets the frame word copied into every zone.
void profile_set_frame(u32 frame);
// Sets the epoch event start times are measured from (os_time_ns nanoseconds).
void profile_set_epoch(u64 epoch_ns);
// Turns processor-counter capture (and counter-thread slots) on or off.
void profile_set_extended_counters(u32 on);
// Registers the calling thread with its byte; returns its slot, or -1 when 255 are registered.
i32 profile_register_thread(u8 thread_byte);
// A slot's buffer record (null for an invalid slot).
const ProfileThreadBuffer* profile_thread_buffer(i32 slot);
// A slot's name table, null before its first recorded event.
const ProfileNameTable* profile_thread_names(i32 slot);
