// Opening the microphone reader: through the ALSA file PCM the capture starts on the plain path and
// says so; a capture device that cannot open makes the open fail with the reason in the log, and the
// reader then delivers nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "../../os/audio/mic_feed.h"
#include "engine/audio/microphone.h"
#include "os/audio/os_mic.h"
#include "os/core/os_log.h"

namespace {

// Counts the lines of the log ring holding text.
int log_count(const char* text) {
  std::vector<char> buf(LOG_RING_SIZE + 1);
  u32 n = log_ring_read(buf.data(), LOG_RING_SIZE);
  buf[n] = 0;
  int count = 0;
  for (const char* p = strstr(buf.data(), text); p; p = strstr(p + 1, text)) count++;
  return count;
}

}  // namespace

TEST(MicrophoneOpen, PlainCaptureIsLoggedAndAFailedOpenSaysWhy) {
  MicFeed feed;
  ASSERT_TRUE(feed.open());
  Microphone mic = {};
  int started = log_count("mic: capture started (raw 48000hz)");
  MicrophoneDesc at48 = {48000};
  ASSERT_TRUE(microphone_open(&mic, &at48));  // every voice feature asked for: the plain path
  EXPECT_EQ(log_count("mic: capture started (raw 48000hz)"), started + 1);
  EXPECT_EQ(microphone_sample_rate(&mic), 48000u);
  feed.close();
  microphone_close(&mic);

  setenv("QX_AUDIO_CAPTURE_DEVICE", "qx_no_such_capture", 1);
  int warned = log_count("mic: capture could not start (qx_no_such_capture: ");
  EXPECT_FALSE(microphone_open(&mic, &at48));
  EXPECT_EQ(log_count("mic: capture could not start (qx_no_such_capture: "), warned + 1);
  EXPECT_FALSE(microphone_is_active(&mic));
  float buf[16];
  EXPECT_EQ(microphone_read(&mic, buf, 16), 0);
  EXPECT_EQ(microphone_sample_rate(&mic), 0u);
  unsetenv("QX_AUDIO_CAPTURE_DEVICE");
  microphone_close(&mic);
}
