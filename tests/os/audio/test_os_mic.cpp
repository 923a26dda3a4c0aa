// Microphone capture through the real ALSA capture path, fed a known signal by the file plugin
// (mic_feed.h) as if it were spoken.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/audio/os_mic.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "mic_feed.h"

namespace {

template <typename F>
bool wait_for(F done) {  // polls; fails after five seconds (a hang, not a timing bound)
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

bool log_has(const char* text) {
  std::vector<char> buf(LOG_RING_SIZE + 1);
  u32 n = log_ring_read(buf.data(), LOG_RING_SIZE);
  buf[n] = 0;
  return strstr(buf.data(), text) != nullptr;
}

u32 log_count(const char* text) {
  std::vector<char> buf(LOG_RING_SIZE + 1);
  u32 n = log_ring_read(buf.data(), LOG_RING_SIZE);
  buf[n] = 0;
  u32 count = 0;
  for (const char* p = buf.data(); (p = strstr(p, text)) != nullptr; p += strlen(text)) ++count;
  return count;
}

struct MicEnv : ::testing::Test {
  MicFeed feed;
  void SetUp() override { ASSERT_TRUE(feed.open()); }
  void TearDown() override {
    feed.close();  // first: the capture thread may be waiting in the pipe
    os_mic_stop();
  }
};

std::vector<float> sine(u32 n, u32 rate) {
  std::vector<float> s(n);
  for (u32 i = 0; i < n; ++i) s[i] = 0.5f * sinf(2.0f * 3.14159265f * 1000.0f * (f32)i / (f32)rate);
  return s;
}

}  // namespace

TEST_F(MicEnv, CapturedSamplesArriveUnchangedAndReadingDrainsTheRing) {
  std::vector<float> s = sine(47 * 1024, 48000);
  EXPECT_EQ(os_mic_read(s.data(), 10), 0);  // nothing before capture starts
  ASSERT_TRUE(os_mic_start(nullptr));        // the DSP is asked for, and capture goes plain
  EXPECT_TRUE(os_mic_is_active());
  EXPECT_TRUE(log_has("mic: capture started (raw 48000hz)"));
  EXPECT_EQ(os_mic_sample_rate(), 48000u);
  ASSERT_TRUE(feed.send(s));
  std::vector<float> got;
  float buf[5000];
  ASSERT_TRUE(wait_for([&] {
    i32 n = os_mic_read(buf, 5000);
    got.insert(got.end(), buf, buf + n);
    return got.size() >= s.size();
  }));
  EXPECT_EQ(memcmp(got.data(), s.data(), s.size() * 4), 0);
  EXPECT_TRUE(os_mic_start(nullptr));  // already running
  feed.close();
  os_mic_stop();
  EXPECT_FALSE(os_mic_is_active());
  EXPECT_EQ(os_mic_sample_rate(), 0u);
  EXPECT_EQ(os_mic_read(buf, 10), 0);
}

// Voice chat retries the microphone on every frame: the reason is logged once per run of failures,
// and again after a capture has started in between.
TEST_F(MicEnv, ACaptureDeviceThatCannotOpenSaysWhyOnce) {
  const char* why = "mic: capture could not start (qx_no_such_capture: ";
  const u32 before = log_count(why);
  setenv("QX_AUDIO_CAPTURE_DEVICE", "qx_no_such_capture", 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(os_mic_start(nullptr));
  EXPECT_FALSE(os_mic_is_active());
  EXPECT_TRUE(log_has(why));
  EXPECT_EQ(log_count(why), before + 1);
  setenv("QX_AUDIO_CAPTURE_DEVICE", "qxmic", 1);
  ASSERT_TRUE(os_mic_start(nullptr));
  feed.close();
  os_mic_stop();
  setenv("QX_AUDIO_CAPTURE_DEVICE", "qx_no_such_capture", 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(os_mic_start(nullptr));
  EXPECT_EQ(log_count(why), before + 2);
}
