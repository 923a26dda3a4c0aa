/*
 * Checks three small library records by setting their inputs directly and comparing fields: an
 * undo ring's group numbers and newest entry, the voice gain state's defaults, and a PCM
 * descriptor's derived sizes.
 */
#include <gtest/gtest.h>
#include <math.h>

#include "lib/records/records_agc.h"
#include "lib/records/records_pcm.h"
#include "lib/records/records_undo.h"

namespace {

TEST(UndoHistory, GroupsNestAndNumber) {
  UndoEntry ring[4] = {};
  UndoHistory h = {};
  h.capacity = 4;
  h.entries = ring;
  EXPECT_EQ(undo_last_entry(&h), 0u);
  undo_group_begin(&h);
  undo_group_begin(&h);
  EXPECT_EQ(h.group, 1u);
  EXPECT_EQ(h.group_depth, 2u);
  undo_group_end(&h);
  // Only a begin at depth 0 takes a new number, so the nested pair leaves the group at 1.
  EXPECT_EQ(h.group, 1u);
  undo_group_end(&h);
  undo_group_end(&h);  // one more end than begins
  // The depth must stop at 0 instead of wrapping, or the next begin would not count as outermost
  // and take number 2.
  EXPECT_EQ(h.group_depth, 0u);
  undo_group_begin(&h);
  EXPECT_EQ(h.group, 2u);
  undo_group_end(&h);

  // Newest entry, also after the ring wrapped: start 3, count 3 -> ring index (3 + 2) % 4 = 1.
  for (u32 i = 0; i < 4; i++) ring[i].number = 100 + i;
  h.start = 0;
  h.count = 2;
  EXPECT_EQ(undo_last_entry(&h), 101u);
  h.start = 3;
  h.count = 3;
  EXPECT_EQ(undo_last_entry(&h), 101u);
  // A full ring: (2 + 3) % 4 = 1; with start 1 below, (1 + 3) % 4 = 0.
  h.start = 2;
  h.count = 4;
  EXPECT_EQ(undo_last_entry(&h), 101u);
  h.start = 1;
  EXPECT_EQ(undo_last_entry(&h), 100u);
}

TEST(AgcState, DefaultsReplaceOutOfRangeSettings) {
  struct Case {
    f32 rate, target, max_gain;
    f32 want_rate, want_target, want_max;
  };
  // A maximum gain of exactly 1 gives way to 30 while 1.0001 stays. NaN compares false with
  // everything, so a test that only rejects low values would let it through.
  const Case cases[] = {
      {0, 0, 0, 48000, 0.12f, 30},
      {48000, 0.14f, 4.5f, 48000, 0.14f, 4.5f},
      {16000, -1, 1.0f, 16000, 0.12f, 30},
      {NAN, NAN, NAN, 48000, 0.12f, 30},
      {-5, 0.5f, 1.0001f, 48000, 0.5f, 1.0001f},
  };
  for (const Case& c : cases) {
    AgcState s;
    voice_agc_init(&s, c.rate, c.target, c.max_gain);
    EXPECT_EQ(s.sample_rate, c.want_rate);
    EXPECT_EQ(s.target_level, c.want_target);
    EXPECT_EQ(s.max_gain, c.want_max);
    EXPECT_EQ(s.gain, 1.0f);
    EXPECT_EQ(s.level, s.target_level);
  }
}

TEST(PcmDesc, DescribesSixteenBitMono) {
  static i16 samples[48000];
  AudioPcmDesc d;
  EXPECT_EQ(pcm16_mono_desc(&d, samples, 48000, 48000), &d);
  EXPECT_EQ(d.format_tag, 1);
  EXPECT_EQ(d.channels, 1);
  EXPECT_EQ(d.sample_rate, 48000u);
  EXPECT_EQ(d.byte_rate, 96000u);
  EXPECT_EQ(d.block_align, 2);
  EXPECT_EQ(d.bits_per_sample, 16);
  EXPECT_EQ(d.samples, samples);
  EXPECT_EQ(d.byte_size, 96000u);
  EXPECT_EQ(d.frame_count, 48000u);
  EXPECT_EQ(d.valid, 1u);
  // Count and rate differ here, so swapped arguments would show; no samples still gives a valid
  // descriptor.
  pcm16_mono_desc(&d, samples, 0, 22050);
  EXPECT_EQ(d.byte_size, 0u);
  EXPECT_EQ(d.byte_rate, 44100u);
  EXPECT_EQ(d.valid, 1u);
}

}  // namespace
