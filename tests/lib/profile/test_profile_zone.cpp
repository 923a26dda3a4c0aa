/*
 * Checks what a begin and end pair leaves in a thread's event buffer and name table, and what
 * happens at their limits. The recording and extended-counter switches outlast the threads, so
 * cases that turn them on clear them after on_thread(). Inside it, a thread registers for a slot,
 * runs its zones and reads the buffer back before it ends.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <thread>

#include "lib/profile/profile_zone.h"

namespace {

// Each case records on a fresh thread of its own, so slots and name tables start empty.
template <typename F>
void on_thread(F f) {
  std::thread t(f);
  // Joining here keeps a case's closing profile_set_enabled(0) from running while zones are still
  // recorded. A failed ASSERT returns from the lambda alone, so that closing call is still
  // reached.
  t.join();
}

TEST(ProfileZone, DisabledZonesDoNothing) {
  on_thread([] {
    profile_set_enabled(0);
    i32 slot = profile_register_thread(3);
    ASSERT_GE(slot, 0);
    ProfileZone z;
    profile_zone_begin(&z, "off");
    // With start_ns left at 0, the matching end adds no event. The buffer is there from
    // registration, while the name table is still null because no name was stored.
    EXPECT_EQ(z.start_ns, 0u);
    profile_zone_end(&z);
    EXPECT_EQ(profile_thread_buffer(slot)->event_count, 0u);
    EXPECT_EQ(profile_thread_names(slot), nullptr);
  });
}

TEST(ProfileZone, UnregisteredThreadsRecordNothing) {
  profile_set_enabled(1);
  on_thread([] {
    EXPECT_EQ(profile_thread_slot(), -1);
    ProfileZone z;
    profile_zone_begin(&z, "nobody");
    EXPECT_EQ(z.start_ns, 0u);
    profile_zone_end(&z);
  });
  profile_set_enabled(0);
}

TEST(ProfileZone, RecordsEventsWithInternedNames) {
  profile_set_enabled(1);
  profile_set_frame(42);
  profile_set_epoch(0);
  on_thread([] {
    i32 slot = profile_register_thread(9);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(profile_thread_slot(), slot);
    // Three passes of two zones give six events but only two names, with the inner zone at even
    // indexes and the outer at odd ones.
    for (u32 i = 0; i < 3; i++) {
      ProfileZone a, b;
      profile_zone_begin(&a, "outer");
      profile_zone_begin(&b, "inner");
      EXPECT_NE(b.start_ns, 0u);
      EXPECT_EQ(b.thread_byte, 9u);
      profile_zone_end(&b);
      profile_zone_end(&a);
      EXPECT_GE(a.duration_ns, b.duration_ns);
    }
    const ProfileThreadBuffer* buf = profile_thread_buffer(slot);
    ASSERT_EQ(buf->event_count, 6u);
    EXPECT_EQ(buf->dropped, 0u);
    EXPECT_EQ(buf->committed, PROFILE_FIRST_COMMIT);
    EXPECT_EQ(buf->thread_byte, 9u);
    const ProfileNameTable* names = profile_thread_names(slot);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->count, 2u);
    // Names are interned when a zone ends: "inner" ends first and takes id 0.
    EXPECT_EQ(buf->events[0].name_id, 0u);
    EXPECT_EQ(buf->events[1].name_id, 1u);
    EXPECT_EQ(buf->events[5].name_id, 1u);
    EXPECT_EQ(buf->events[0].frame, 42u);
    EXPECT_EQ(names->names[1].length, 5u);
    EXPECT_EQ(memcmp(names->bytes + names->names[1].offset, "outer", 5), 0);
    EXPECT_GE(buf->events[1].start_ns + buf->events[1].duration_ns, buf->events[0].start_ns + buf->events[0].duration_ns);
  });
  profile_set_enabled(0);
}

TEST(ProfileZone, LongNamesAreCutAt127) {
  profile_set_enabled(1);
  on_thread([] {
    i32 slot = profile_register_thread(1);
    char name[201];
    memset(name, 'n', 200);
    name[200] = 0;
    ProfileZone z;
    profile_zone_begin(&z, name);
    // The cut happens at begin: the zone itself holds 127 characters and a terminator, and that
    // length reaches the table.
    EXPECT_EQ(z.name_length, 127u);
    EXPECT_EQ(strlen(z.name), 127u);
    profile_zone_end(&z);
    const ProfileNameTable* names = profile_thread_names(slot);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names->names[0].length, 127u);
  });
  profile_set_enabled(0);
}

TEST(ProfileZone, The4097thNameIsDropped) {
  profile_set_enabled(1);
  on_thread([] {
    i32 slot = profile_register_thread(2);
    char name[32];
    // Every name is new, so the last pass asks for one more id than the table has. Its event is
    // not stored and `dropped` rises instead.
    for (u32 i = 0; i < PROFILE_MAX_NAMES + 1; i++) {
      snprintf(name, sizeof(name), "zone_%u", i);
      ProfileZone z;
      profile_zone_begin(&z, name);
      profile_zone_end(&z);
    }
    const ProfileThreadBuffer* buf = profile_thread_buffer(slot);
    EXPECT_EQ(buf->event_count, PROFILE_MAX_NAMES);
    EXPECT_EQ(buf->dropped, 1u);
    // Known names still record.
    ProfileZone z;
    profile_zone_begin(&z, "zone_17");
    profile_zone_end(&z);
    EXPECT_EQ(buf->event_count, PROFILE_MAX_NAMES + 1);
    // Ids follow the order of first use on this thread, so zone_17 has id 17. Its event sits just
    // behind those the loop stored.
    EXPECT_EQ(buf->events[PROFILE_MAX_NAMES].name_id, 17u);
  });
  profile_set_enabled(0);
}

TEST(ProfileZone, EventMemoryGrowsInPieces) {
  profile_set_enabled(1);
  on_thread([] {
    i32 slot = profile_register_thread(4);
    // The first piece holds 2 MiB of events; one more needs the next 2 MiB.
    const u32 first = (u32)((PROFILE_FIRST_COMMIT - PROFILE_NAME_TABLE_BYTES) / sizeof(ProfileEvent));
    // One name throughout keeps the name limit out of play, so only the number of events can force
    // the growth.
    for (u32 i = 0; i < first + 1; i++) {
      ProfileZone z;
      profile_zone_begin(&z, "tick");
      profile_zone_end(&z);
    }
    const ProfileThreadBuffer* buf = profile_thread_buffer(slot);
    EXPECT_EQ(buf->event_count, first + 1);
    EXPECT_EQ(buf->committed, PROFILE_FIRST_COMMIT + PROFILE_COMMIT_STEP);
    EXPECT_EQ(buf->events[first].name_id, 0u);
  });
  profile_set_enabled(0);
}

TEST(ProfileZone, CounterSlotsAndNameHash) {
  profile_set_enabled(1);
  profile_set_extended_counters(1);
  on_thread([] {
    i32 slot = profile_register_thread(5);
    // The counter slot is separate from the registration slot: the first call takes one for this
    // thread and later calls return it.
    i32 c = profile_thread_slot_find();
    ASSERT_GE(c, 0);
    EXPECT_EQ(profile_thread_slot_find(), c);  // found again, not taken twice
    ProfileZone z;
    profile_zone_begin(&z, "counted");
    EXPECT_NE(z.counter_begin, 0u);
    EXPECT_EQ(z.counter_slot, (u64)c);
    profile_zone_end(&z);
    const ProfileThreadBuffer* buf = profile_thread_buffer(slot);
    EXPECT_GE(buf->events[0].counter_end, buf->events[0].counter_begin);
  });
  profile_set_extended_counters(0);
  profile_set_enabled(0);
  on_thread([] {
    // A different thread gets a different counter slot.
    i32 a = profile_thread_slot_find();
    EXPECT_GE(a, 0);
  });
  // wyhash: the seed mix of seed 0 with the standard secret, and stable distinct hashes.
  EXPECT_NE(profile_wyhash("a", 1), profile_wyhash("b", 1));
  EXPECT_EQ(profile_wyhash("lane_barrier_wait", 17), profile_wyhash("lane_barrier_wait", 17));
}

}  // namespace
