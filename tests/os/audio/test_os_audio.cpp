// The sound output on its three devices: the clocked null device for the FIFO and the counters,
// the WAV file device for what is played, and ALSA through a file-plugin PCM of a configuration
// the test writes itself (the null PCM behind it is not paced, so it only checks bytes).
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/base/base_memory.h"
#include "os/audio/os_audio.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

namespace {

// Polls `done` until it holds; fails after five seconds (a hang, not a timing bound).
template <typename F>
bool wait_for(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

std::string temp_dir() {
  char tmpl[] = "/tmp/qx_os_audio_XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

std::vector<u8> read_file(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

std::vector<float> sine(u32 frames, u32 channels, u32 rate) {
  std::vector<float> s((size_t)frames * channels);
  for (u32 i = 0; i < frames; ++i)
    for (u32 c = 0; c < channels; ++c)
      s[(size_t)i * channels + c] = (c == 0 ? 0.5f : -0.25f) * sinf(2.0f * 3.14159265f * 1000.0f * (f32)(i + 1) / (f32)rate);
  return s;
}

// The real frames of a recording: whole chunks of silence (before, between and after them, where
// the render thread found no full chunk in the FIFO) taken out.
std::vector<float> drop_silent_chunks(const float* x, size_t n, size_t chunk) {
  std::vector<float> out;
  for (size_t at = 0; at + chunk <= n; at += chunk) {
    bool silent = true;
    for (size_t i = 0; i < chunk && silent; ++i) silent = x[at + i] == 0;
    if (!silent) out.insert(out.end(), x + at, x + at + chunk);
  }
  return out;
}

bool log_has(const char* text) {
  std::vector<char> buf(LOG_RING_SIZE + 1);
  u32 n = log_ring_read(buf.data(), LOG_RING_SIZE);
  buf[n] = 0;
  return strstr(buf.data(), text) != nullptr;
}

struct AudioEnv : ::testing::Test {
  void SetUp() override { setenv("QX_AUDIO", "null", 1); }
  void TearDown() override {
    os_set_paused(0);
    os_audio_stop();
    os_audio_set_muted(false);
    unsetenv("QX_AUDIO");
    unsetenv("QX_AUDIO_DEVICE");
    unsetenv("ALSA_CONFIG_PATH");
  }
};

}  // namespace

TEST(AudioFifo, PacketsHandOverWholeAndRingsCount) {
  AudioRing ring;
  audio_ring_init(&ring, 3);
  EXPECT_TRUE(audio_ring_empty(&ring));
  for (i32 i = 0; i < 3; ++i) audio_ring_enqueue(&ring, i + 10);
  EXPECT_TRUE(audio_ring_full(&ring));
  EXPECT_EQ(audio_ring_count(&ring), 3);
  EXPECT_EQ(audio_ring_dequeue(&ring), 10);
  audio_ring_enqueue(&ring, 13);  // wraps
  EXPECT_EQ(audio_ring_count(&ring), 3);

  static u8 buffer[4 * 16];
  AudioFifo fifo = {};
  audio_fifo_init(&fifo, 16, 4, buffer);
  u8 in[80], out[64];
  for (u32 i = 0; i < sizeof(in); ++i) in[i] = (u8)i;
  EXPECT_EQ(audio_fifo_write(&fifo, in, 10), 10);
  EXPECT_EQ(audio_fifo_read(&fifo, out, 16), 0);  // a partly filled packet is not readable
  EXPECT_EQ(audio_fifo_write(&fifo, in + 10, 6), 6);
  EXPECT_EQ(audio_fifo_read(&fifo, out, 16), 16);
  EXPECT_EQ(memcmp(out, in, 16), 0);
  EXPECT_EQ(audio_fifo_write(&fifo, in, 80), 64);  // takes what fits
  EXPECT_EQ(audio_fifo_read(&fifo, out, 64), 64);
  EXPECT_EQ(memcmp(out, in, 64), 0);
  mutex_destroy(fifo.lock);
}

TEST_F(AudioEnv, RefusesABufferThatIsNoMultipleOfThePacket) {
  OsAudioDesc d = {};
  d.buffer_frames = 2000;
  os_audio_start(&d);
  EXPECT_FALSE(os_audio_is_active());
  EXPECT_EQ(os_audio_writable_frames(), 0);
  float s[2] = {0, 0};
  EXPECT_EQ(os_audio_push(s, 1), 0);
  EXPECT_TRUE(log_has("buffer_frames must be multiple of packet_frames"));
}

// The output's arena sits in its own block: stopping frees the block, and the memory tracker must
// not read it afterwards (a start after a stop, as a second game in one process does, crashed there).
TEST_F(AudioEnv, StopTakesTheOutputsArenaOffTheMemoryTracker) {
  auto tracked = [] {
    u32 n = 0;
    const MemTrackSnapshot* snap = mem_track_collect();
    for (u32 i = 0; i < snap->count; ++i) n += snap->items[i].file && strstr(snap->items[i].file, "os_audio.cpp") != nullptr;
    return n;
  };
  for (int round = 0; round < 2; ++round) {
    os_audio_start(nullptr);
    ASSERT_TRUE(os_audio_is_active());
    float chunk[256] = {};
    EXPECT_EQ(os_audio_push(chunk, 128), 128);
    EXPECT_EQ(tracked(), 1u);
    os_audio_stop();
    EXPECT_EQ(tracked(), 0u);
  }
}

TEST_F(AudioEnv, WritableFramesFollowThePushes) {
  OsAudioDesc d = {};
  d.sample_rate = 1000;  // a chunk lasts two seconds: nothing is taken while the test looks
  os_audio_start(&d);
  ASSERT_TRUE(os_audio_is_active());
  ASSERT_TRUE(wait_for([] { return os_audio_device_open(); }));
  EXPECT_STREQ(os_audio_backend_name(), "null");
  EXPECT_EQ(os_audio_writable_frames(), 8192);
  std::vector<float> s(2 * 9000, 0.25f);
  struct Case {
    i32 push, taken, writable;
  } cases[] = {{100, 100, 8092}, {200, 200, 7892}, {28, 28, 7864}, {9000, 7864, 0}, {5, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(os_audio_push(s.data(), c.push), c.taken) << c.push;
    EXPECT_EQ(os_audio_writable_frames(), c.writable) << c.push;
  }
  EXPECT_EQ(os_audio_queued_frames(), 8192u);
}

TEST_F(AudioEnv, PlaysSilenceUntilAChunkIsQueuedAndDrains) {
  OsAudioDesc d = {};
  d.sample_rate = 192000;
  os_audio_start(&d);
  ASSERT_TRUE(wait_for([] { return os_audio_device_open(); }));
  std::vector<float> s(2 * 2048, 0.5f);
  ASSERT_EQ(os_audio_push(s.data(), 2047), 2047);
  u64 w0 = os_audio_written_frames();
  // Three more chunks go to the device: all silence, since 2,047 frames make no whole chunk.
  ASSERT_TRUE(wait_for([&] { return os_audio_written_frames() >= w0 + 3 * 2048; }));
  EXPECT_EQ(os_audio_real_played_frames(), 0u);
  EXPECT_EQ(os_audio_queued_frames(), 2047u);
  ASSERT_EQ(os_audio_push(s.data(), 1), 1);
  ASSERT_TRUE(wait_for([] { return os_audio_queued_frames() == 0; }));
  EXPECT_EQ(os_audio_real_played_frames(), 2048u);
  EXPECT_EQ(os_audio_writable_frames(), 8192);
  EXPECT_GE(os_audio_played_frames(), 2048u);
}

TEST_F(AudioEnv, PauseStopsTheDeviceAndResumeStartsIt) {
  OsAudioDesc d = {};
  d.sample_rate = 192000;
  os_audio_start(&d);
  ASSERT_TRUE(wait_for([] { return os_audio_written_frames() > 4 * 2048; }));
  os_set_paused(1);
  // Once paused, at most the chunk in flight is written; then the count stands still.
  u64 last = 0;
  int steady = 0;
  ASSERT_TRUE(wait_for([&] {
    u64 w = os_audio_written_frames();
    steady = w == last ? steady + 1 : 0;
    last = w;
    return steady >= 100;
  }));
  os_set_paused(0);
  ASSERT_TRUE(wait_for([&] { return os_audio_written_frames() >= last + 4 * 2048; }));
}

TEST_F(AudioEnv, WavDeviceRecordsWhatIsPlayedAndMuteBeforeOpenApplies) {
  std::string dir = temp_dir();
  for (int muted = 0; muted < 2; ++muted) {
    std::string path = dir + (muted ? "/muted.wav" : "/out.wav");
    setenv("QX_AUDIO", ("wav:" + path).c_str(), 1);
    os_audio_set_muted(muted != 0);
    OsAudioDesc d = {};
    d.sample_rate = 192000;
    os_audio_start(&d);
    std::vector<float> s = sine(4096, 2, 192000);
    ASSERT_EQ(os_audio_push(s.data(), 4096), 4096);
    ASSERT_TRUE(wait_for([] { return os_audio_real_played_frames() == 4096; }));
    os_audio_stop();
    std::vector<u8> f = read_file(path);
    ASSERT_GE(f.size(), 58u);
    u16 tag;
    u32 data_bytes;
    memcpy(&tag, &f[20], 2);
    memcpy(&data_bytes, &f[54], 4);
    EXPECT_EQ(tag, 3);
    EXPECT_EQ(memcmp(&f[50], "data", 4), 0);
    ASSERT_EQ(data_bytes, f.size() - 58);
    ASSERT_EQ(data_bytes % (2048 * 8), 0u);  // whole chunks, silence included
    std::vector<float> samples(data_bytes / 4);  // the data starts at byte 58: copied out to align it
    memcpy(samples.data(), &f[58], samples.size() * 4);
    std::vector<float> real = drop_silent_chunks(samples.data(), samples.size(), 2048 * 2);
    if (muted) {
      EXPECT_TRUE(real.empty());
    } else {
      ASSERT_EQ(real.size(), s.size());
      EXPECT_EQ(memcmp(real.data(), s.data(), s.size() * 4), 0);
    }
  }
}

TEST_F(AudioEnv, AlsaFilePluginReceivesThePushedFramesBitExact) {
  std::string dir = temp_dir();
  for (u32 channels = 1; channels <= 2; ++channels) {
    for (int muted = 0; muted < 2; ++muted) {
      std::string raw = dir + "/pcm_" + std::to_string(channels) + "_" + std::to_string(muted) + ".raw";
      std::string conf = dir + "/asound.conf";
      FILE* c = fopen(conf.c_str(), "w");
      ASSERT_TRUE(c);
      fprintf(c, "pcm.qxtest {\n type file\n slave { pcm { type null } }\n file \"%s\"\n format \"raw\"\n}\n",
              raw.c_str());
      fclose(c);
      setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
      setenv("QX_AUDIO", "alsa", 1);
      setenv("QX_AUDIO_DEVICE", "qxtest", 1);
      os_audio_set_muted(muted != 0);
      OsAudioDesc d = {};
      d.num_channels = channels;
      os_audio_start(&d);
      ASSERT_TRUE(wait_for([] { return os_audio_device_open(); }));
      EXPECT_STREQ(os_audio_backend_name(), "alsa");
      // A buffer of the chunk in quarter periods, all of it kept queued.
      EXPECT_TRUE(log_has("alsa: 'qxtest' buffer 2048 frames in periods of 512, 2048 kept queued"));
      std::vector<float> s = sine(4096, channels, 44100);
      ASSERT_EQ(os_audio_push(s.data(), 4096), 4096);
      ASSERT_TRUE(wait_for([] { return os_audio_real_played_frames() == 4096; }));
      os_audio_stop();
      std::vector<u8> f = read_file(raw);
      size_t n = f.size() / 4;
      ASSERT_EQ(n % (2048 * channels), 0u);
      EXPECT_GE(n, s.size());
      std::vector<float> real = drop_silent_chunks((const float*)f.data(), n, 2048 * channels);
      if (muted) {
        EXPECT_TRUE(real.empty()) << channels;
      } else {
        ASSERT_EQ(real.size(), s.size()) << channels;
        EXPECT_EQ(memcmp(real.data(), s.data(), s.size() * 4), 0) << channels;
      }
    }
  }
}

TEST_F(AudioEnv, AlsaDevicePausedAndResumedPlaysOnBitExact) {
  std::string dir = temp_dir();
  std::string raw = dir + "/paused.raw", conf = dir + "/asound.conf";
  FILE* c = fopen(conf.c_str(), "w");
  ASSERT_TRUE(c);
  fprintf(c, "pcm.qxtest {\n type file\n slave { pcm { type null } }\n file \"%s\"\n format \"raw\"\n}\n", raw.c_str());
  fclose(c);
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  setenv("QX_AUDIO", "alsa", 1);
  setenv("QX_AUDIO_DEVICE", "qxtest", 1);
  os_audio_start(nullptr);
  ASSERT_TRUE(wait_for([] { return os_audio_device_open(); }));
  std::vector<float> s = sine(8192, 2, 44100);
  ASSERT_EQ(os_audio_push(s.data(), 4096), 4096);
  ASSERT_TRUE(wait_for([] { return os_audio_real_played_frames() == 4096; }));
  // Paused, the device is stopped (what it held is dropped) and nothing more is written to it.
  os_set_paused(1);
  u64 last = 0;
  int steady = 0;
  ASSERT_TRUE(wait_for([&] {
    u64 w = os_audio_written_frames();
    steady = w == last ? steady + 1 : 0;
    last = w;
    return steady >= 50;
  }));
  ASSERT_EQ(os_audio_push(s.data() + 2 * 4096, 4096), 4096);
  EXPECT_EQ(os_audio_real_played_frames(), 4096u);
  EXPECT_EQ(os_audio_written_frames(), last);
  // Resumed, it starts again and plays the rest in order.
  os_set_paused(0);
  ASSERT_TRUE(wait_for([] { return os_audio_real_played_frames() == 8192; }));
  os_audio_stop();
  std::vector<u8> f = read_file(raw);
  std::vector<float> real = drop_silent_chunks((const float*)f.data(), f.size() / 4, 2048 * 2);
  ASSERT_EQ(real.size(), s.size());
  EXPECT_EQ(memcmp(real.data(), s.data(), s.size() * 4), 0);
  unlink(raw.c_str());
  unlink(conf.c_str());
  rmdir(dir.c_str());
}

TEST_F(AudioEnv, AlsaUnknownPcmLogsTheErrorAndStaysSilent) {
  std::string dir = temp_dir();
  std::string conf = dir + "/asound.conf";
  FILE* c = fopen(conf.c_str(), "w");
  ASSERT_TRUE(c);
  fprintf(c, "pcm.qxother { type null }\n");
  fclose(c);
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  setenv("QX_AUDIO", "alsa", 1);
  setenv("QX_AUDIO_DEVICE", "qx_no_such_pcm", 1);
  os_audio_start(nullptr);
  ASSERT_TRUE(os_audio_is_active());
  ASSERT_TRUE(wait_for([] { return log_has("alsa: failed to open device 'qx_no_such_pcm': "); }));
  EXPECT_TRUE(log_has("No such file or directory") || log_has("Invalid argument"));
  std::vector<float> s(2 * 9000, 0.1f);
  EXPECT_EQ(os_audio_push(s.data(), 9000), 8192);
  EXPECT_EQ(os_audio_writable_frames(), 0);
  EXPECT_FALSE(os_audio_device_open());
}
