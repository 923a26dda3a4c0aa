/*
 * Records timed zones into per-thread buffers. A thread registers to get a slot; beginning a zone
 * stores its name, frame and start time in the caller's ProfileZone, and ending it appends one
 * event to the slot's buffer, which starts with a table of interned names and gets its memory on
 * demand. No locks are taken: switches, thread list and counter table are accessed atomically, and
 * a buffer is written by the thread that owns its slot. Zones begun while recording is off or on
 * an unregistered thread stay inert, and events that cannot be stored are counted as dropped.
 */
#include "lib/profile/profile_zone.h"

#include <string.h>

#include "lib/algo/algo_random.h"
#include "os/core/os_core.h"

// ---------------------------------------------------------------------------------------------
// Process-wide recorder state

static u32 g_enabled;
static u32 g_frame;
static u64 g_epoch_ns;
static u32 g_extended_counters;

// Registered threads: ids, their bytes, the count and the generation word threads cache against.
static u64 g_thread_ids[PROFILE_MAX_THREADS];
static u8 g_thread_bytes[PROFILE_MAX_THREADS];
static u32 g_thread_count;
// Raised after a registration is complete, which makes lookups cached under the old value stale.
static u32 g_generation;

// Counter-thread slots: (thread id << 32) | (slot + 1), 0 = empty.
static u64 g_counter_table[PROFILE_COUNTER_TABLE_SIZE];
static u32 g_counter_slots;

static ProfileThreadBuffer g_buffers[PROFILE_MAX_THREADS];

// (generation << 32) | (slot + 1) of the calling thread's last lookup.
static thread_local u64 t_slot_cache;

static_assert(sizeof(ProfileNameTable) <= PROFILE_NAME_TABLE_BYTES, "name table fits its part of the region");

u64 profile_wyhash(const void* data, u64 length) { return wyhash(data, length, 0); }

// ---------------------------------------------------------------------------------------------
// Slots

i32 profile_thread_slot(void) {
  u64 cache = t_slot_cache;
  u32 generation = __atomic_load_n(&g_generation, __ATOMIC_ACQUIRE);
  // A fresh thread has cache 0, which matches generation 0 and decodes to slot -1: right, as
  // nobody has registered yet. Otherwise slot 2 under generation 3 is stored as 3 in both halves.
  if ((u32)(cache >> 32) == generation) return (i32)(u32)cache - 1;
  u64 id = os_current_thread_id();
  u32 count = __atomic_load_n(&g_thread_count, __ATOMIC_ACQUIRE);
  if (count > PROFILE_MAX_THREADS) count = PROFILE_MAX_THREADS;
  i32 slot = -1;
  for (u32 i = 0; i < count; i++) {
    // A thread in the middle of registering has raised the count but may not have stored its id
    // yet. Its entry does not match then, and the later generation change causes another scan.
    if (__atomic_load_n(&g_thread_ids[i], __ATOMIC_ACQUIRE) == id) {
      slot = (i32)i;
      break;
    }
  }
  // Misses are cached as well, so an unregistered thread does not scan the list for each zone.
  t_slot_cache = ((u64)generation << 32) | (u32)(slot + 1);
  return slot;
}

// Finds the calling thread's counter slot, or claims one on first use. These slots are numbered
// apart from the registration slots, so the two numbers for one thread can differ.
i32 profile_thread_slot_find(void) {
  u64 id = os_current_thread_id();
  // The multiplication wraps on purpose and spreads nearby ids. The mask requires the table size
  // to be a power of two.
  u32 start = (u32)(((id >> 2) * (u64)(i64)-79) & (PROFILE_COUNTER_TABLE_SIZE - 1));
  for (u32 i = 0; i < PROFILE_COUNTER_TABLE_SIZE; i++) {
    u64 e = __atomic_load_n(&g_counter_table[(start + i) & (PROFILE_COUNTER_TABLE_SIZE - 1)], __ATOMIC_ACQUIRE);
    // Entries are not removed, so an empty cell ends the probe chain and proves the id is absent.
    if (e == 0) break;
    if ((e >> 32) == id) return (i32)((u32)e - 1);
  }
  u32 slot = __atomic_load_n(&g_counter_slots, __ATOMIC_RELAXED);
  do {
    if (slot >= PROFILE_MAX_THREADS) return -1;
  } while (!__atomic_compare_exchange_n(&g_counter_slots, &slot, slot + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  u64 entry = (id << 32) | (slot + 1);
  for (u32 i = 0; i < PROFILE_COUNTER_TABLE_SIZE; i++) {
    u64 expected = 0;
    // The strong form matters, since a spurious failure would pass over a free cell. No other
    // thread inserts this id, so a cell lost to another thread just means moving on to the next.
    if (__atomic_compare_exchange_n(&g_counter_table[(start + i) & (PROFILE_COUNTER_TABLE_SIZE - 1)], &expected, entry, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return (i32)slot;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Names

i32 profile_name_hash(ProfileNameTable* table, const char* name, u32 length) {
  u32 h = (u32)profile_wyhash(name, length);
  for (u32 i = 0; i < PROFILE_NAME_SLOTS; i++) {
    ProfileNameSlot* s = &table->slots[(h + i) & (PROFILE_NAME_SLOTS - 1)];
    // 0 marks a free cell, so a zero-filled table is a valid empty one and freshly committed
    // memory needs no setup. Names already stored are still found when the table is full, because
    // their cells come before the free one.
    if (s->id_plus1 == 0) {
      if (table->count >= PROFILE_MAX_NAMES) return -1;
      u32 id = table->count++;
      memcpy(table->bytes + table->bytes_used, name, length);
      table->names[id].offset = table->bytes_used;
      table->names[id].length = length;
      table->bytes_used += length;
      s->hash = h;
      s->id_plus1 = id + 1;
      return (i32)id;
    }
    // The stored hash filters cheaply; length and bytes decide, as different names can share a
    // 32-bit hash.
    if (s->hash == h) {
      const ProfileNameRecord* r = &table->names[s->id_plus1 - 1];
      if (r->length == length && memcmp(table->bytes + r->offset, name, length) == 0) return (i32)(s->id_plus1 - 1);
    }
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Zones

u32 profile_enabled(void) { return __atomic_load_n(&g_enabled, __ATOMIC_RELAXED); }

ProfileZone* profile_zone_begin(ProfileZone* zone, const char* name) {
  // Zero marks the zone as inert. It is set first so that each early return below leaves a zone
  // that profile_zone_end ignores.
  zone->start_ns = 0;
  if (!profile_enabled()) return zone;
  u32 length = 0;
  while (length < PROFILE_NAME_MAX && name[length]) length++;
  // The name is copied, so the caller's string need not outlive the call. Longer names are cut at
  // PROFILE_NAME_MAX, and two that agree up to there share one id.
  memcpy(zone->name, name, length);
  zone->name[length] = 0;
  zone->name_length = length;
  i32 slot = profile_thread_slot();
  if (slot < 0) return zone;
  zone->frame = __atomic_load_n(&g_frame, __ATOMIC_RELAXED);
  zone->thread_byte = g_thread_bytes[slot];
  zone->counter_begin = 0;
  zone->counter_slot = 0;
  zone->duration_ns = 0;
  // Read after the lookups, so their cost is not counted as part of the zone.
  zone->start_ns = os_time_ns();
  if (__atomic_load_n(&g_extended_counters, __ATOMIC_RELAXED)) {
    i32 counter_slot = profile_thread_slot_find();
    if (counter_slot >= 0) {
      // A nonzero value also tells profile_zone_end to read the counter again.
      zone->counter_begin = os_perf_counter();
      zone->counter_slot = (u64)counter_slot;
    }
  }
  memset(zone->reserved, 0, sizeof(zone->reserved));
  return zone;
}

// Makes room for one more event; false (and the event counted as dropped) when it cannot.
static bool profile_buffer_reserve(ProfileThreadBuffer* b) {
  // Nothing is committed at first, so the first event gets past this test and sets up the region.
  if (b->committed >= PROFILE_NAME_TABLE_BYTES + ((u64)b->event_count + 1) * sizeof(ProfileEvent)) return true;
  // A failure is permanent for this buffer: later events are dropped without asking the system
  // again.
  if (b->failed) return false;
  if (!b->base) {
    b->base = (u8*)os_mem_reserve(PROFILE_REGION_SIZE);
    if (!b->base) {
      b->failed = 1;
      return false;
    }
    b->events = (ProfileEvent*)(b->base + PROFILE_NAME_TABLE_BYTES);
  }
  // The first piece must cover the name table and at least one event, because the size is not
  // tested again after the commit.
  u64 piece = b->committed == 0 ? PROFILE_FIRST_COMMIT : PROFILE_COMMIT_STEP;
  if (b->committed + piece > PROFILE_REGION_SIZE || !os_mem_commit(b->base + b->committed, piece)) {
    b->failed = 1;
    return false;
  }
  b->committed += piece;
  return true;
}

void profile_zone_end(ProfileZone* zone) {
  // A zone that began while recording was on but ends after it was switched off is discarded
  // without counting as dropped.
  if (!profile_enabled() || zone->start_ns == 0) return;
  // Times are taken before any bookkeeping, so the cost of storing the event stays out of its
  // duration.
  u64 end = os_time_ns();
  u64 counter_end = zone->counter_begin ? os_perf_counter() : 0;
  i32 slot = profile_thread_slot();
  if (slot < 0) return;
  zone->duration_ns = end - zone->start_ns;
  ProfileThreadBuffer* b = &g_buffers[slot];
  if (!profile_buffer_reserve(b)) {
    b->dropped++;
    return;
  }
  // Has to follow the reserve step, which creates the region that holds the name table.
  i32 name_id = profile_name_hash((ProfileNameTable*)b->base, zone->name, zone->name_length);
  if (name_id < 0) {
    b->dropped++;
    return;
  }
  u64 epoch = __atomic_load_n(&g_epoch_ns, __ATOMIC_RELAXED);
  ProfileEvent* e = &b->events[b->event_count];
  // Clamped so a zone begun before the epoch does not wrap: start 1200 with epoch 800 gives 400,
  // start 500 gives 0. The duration is kept whole.
  e->start_ns = zone->start_ns >= epoch ? zone->start_ns - epoch : 0;
  e->duration_ns = zone->duration_ns;
  e->counter_begin = zone->counter_begin;
  e->counter_slot = zone->counter_slot;
  e->counter_end = counter_end;
  e->zero[0] = 0;
  e->zero[1] = 0;
  e->name_id = (u32)name_id;
  e->frame = zone->frame;
  b->thread_byte = zone->thread_byte;
  b->event_count++;
}

// ---------------------------------------------------------------------------------------------
// Switches and readers

void profile_set_enabled(u32 enabled) { __atomic_store_n(&g_enabled, enabled, __ATOMIC_RELEASE); }
void profile_set_frame(u32 frame) { __atomic_store_n(&g_frame, frame, __ATOMIC_RELAXED); }
void profile_set_epoch(u64 epoch_ns) { __atomic_store_n(&g_epoch_ns, epoch_ns, __ATOMIC_RELAXED); }
void profile_set_extended_counters(u32 on) { __atomic_store_n(&g_extended_counters, on, __ATOMIC_RELAXED); }

// Claims an index for the calling thread, or returns -1 when all are taken. The order below
// matters: byte, then id, then generation.
i32 profile_register_thread(u8 thread_byte) {
  u32 index = __atomic_load_n(&g_thread_count, __ATOMIC_RELAXED);
  do {
    if (index >= PROFILE_MAX_THREADS) return -1;
  } while (!__atomic_compare_exchange_n(&g_thread_count, &index, index + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  g_thread_bytes[index] = thread_byte;
  // The release store publishes the byte written above to whoever finds this id with an acquire
  // load.
  __atomic_store_n(&g_thread_ids[index], os_current_thread_id(), __ATOMIC_RELEASE);
  __atomic_fetch_add(&g_generation, 1, __ATOMIC_ACQ_REL);
  return (i32)index;
}

const ProfileThreadBuffer* profile_thread_buffer(i32 slot) {
  return slot >= 0 && slot < (i32)PROFILE_MAX_THREADS ? &g_buffers[slot] : nullptr;
}

// Null until the thread's first commit, since the table lives at the start of that memory.
const ProfileNameTable* profile_thread_names(i32 slot) {
  const ProfileThreadBuffer* b = profile_thread_buffer(slot);
  return b && b->committed ? (const ProfileNameTable*)b->base : nullptr;
}
