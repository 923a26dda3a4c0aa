// The procedural clips and stems against a numpy implementation of their recipes (within one
// 16-bit step, exact sample counts), and the finishing rules.
#include "tabletop/tabletop.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

TEST(TtSynth, ClipsAndStemsEqualNumpy) {
  Arena* arena = ARENA_CREATE(MB(8), KB(256));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  char path[] = "/tmp/tt_synthXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  for (u32 k = 0; k < 11; ++k) {
    i16* samples = nullptr;
    u32 count = 0;
    bool ok = k < 8 ? tt_audio_synth_clip(k, &allocator, &samples, &count)
                    : tt_audio_synth_stem(k - 8, &allocator, &samples, &count);
    ASSERT_TRUE(ok) << k;
    EXPECT_EQ(count, k < 8 ? tt_audio_clip_samples(k) : (u32)TT_STEM_SAMPLES);
    ASSERT_EQ(write(fd, &count, 4), 4);
    ASSERT_EQ(write(fd, samples, count * 2), (ssize_t)(count * 2));
  }
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/synth_reference.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  unlink(path);
  printf("numpy comparison (count, reference count, largest difference):\n%s", out.c_str());
  std::istringstream in(out);
  for (u32 k = 0; k < 11; ++k) {
    i64 count = -2, ref = -2, diff = -2;
    in >> count >> ref >> diff;
    EXPECT_EQ(count, ref) << k;
    EXPECT_GE(diff, 0) << k;
    EXPECT_LE(diff, 1) << k;
  }
  arena_destroy(arena);
}

TEST(TtSynth, FinishingRules) {
  Arena* arena = ARENA_CREATE(MB(1), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  f64 silent[100] = {};
  i16* out = nullptr;
  EXPECT_FALSE(tt_audio_finish_pcm(silent, 100, 10, 10, 0.1, true, &allocator, &out));
  // NaN and huge values count as 0; the peak caps the gain at 0.92.
  f64 x[4] = {NAN, 1e9, 1.0, -0.5};
  ASSERT_TRUE(tt_audio_finish_pcm(x, 4, 0, 0, 10.0, false, &allocator, &out));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], (i16)round(0.92 * 32767));
  EXPECT_EQ(out[3], (i16)-round(0.46 * 32767));
  EXPECT_FALSE(tt_audio_synth_clip(8, &allocator, &out, nullptr));
  arena_destroy(arena);
}

}  // namespace
