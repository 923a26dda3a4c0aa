// When a played clip is heard: the mixer ticks like the game does (once each time the device took a
// chunk) into the clocked WAV device, whose file holds every frame in the order it was played. A
// clip asked for between two ticks must start in the file exactly where the output's counters said
// the next pushed frame would be heard (frames played plus frames queued, plus any whole chunk of
// silence the device played in between), and the output never holds more than its FIFO and one
// device chunk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/audio/audio_system.h"
#include "engine/audio/audio_test_util.h"
#include "os/audio/os_audio.h"

namespace {

constexpr u32 kRate = 96000;
constexpr u32 kChunk = 2048;              // the device chunk (default buffer_frames)
constexpr u32 kFifoFrames = 64 * 128;     // the default FIFO
constexpr u32 kHeaderBytes = 58;          // the float WAV header the device writes

// Polls `done` until it holds; fails after ten seconds (a hang, not a timing bound).
template <typename F>
bool wait_for(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

// Frames played and frames queued, read so that both belong to the same state of the render thread.
void snapshot(u64* played, u64* queued) {
  for (;;) {
    u64 q1 = os_audio_queued_frames(), p1 = os_audio_played_frames();
    u64 q2 = os_audio_queued_frames(), p2 = os_audio_played_frames();
    if (q1 == q2 && p1 == p2) {
      *played = p1;
      *queued = q1;
      return;
    }
  }
}

u64 pcm_source(AudioSystem* sys, const std::vector<i16>& s) {
  AudioPcmClip c = {};
  c.channels = 1;
  c.sample_rate = kRate;  // the mix rate: every sample is played as it is
  c.bits_per_sample = 16;
  c.samples = (const u8*)s.data();
  c.frames = (u32)s.size();
  return audio_source_create_pcm(sys, &c, nullptr);
}

}  // namespace

TEST(AudioHeard, AClipStartsWhereTheOutputSaidTheNextFrameWouldBeHeard) {
  std::string dir = audio_temp_dir();
  std::string path = dir + "/heard.wav";
  setenv("QX_AUDIO", ("wav:" + path).c_str(), 1);
  OsAudioDesc desc = {};
  desc.sample_rate = kRate;
  os_audio_start(&desc);
  ASSERT_TRUE(wait_for([] { return os_audio_device_open(); }));

  AudioTestArena mem;
  AudioSystem sys;
  audio_system_create(&sys, &mem.allocator, nullptr);
  ASSERT_EQ(sys.sample_rate, kRate);
  std::vector<i16> bed(64, 1000), marker(256, 20000);
  u64 bed_src = pcm_source(&sys, bed), marker_src = pcm_source(&sys, marker);
  AudioPlayParams loop = {};
  loop.loop = 1;
  ASSERT_TRUE(audio_play(&sys, bed_src, &loop));

  // The game's loop, paced by the device: a tick, then wait until the device took another chunk.
  // The clip is asked for after a dozen chunks (the FIFO has long been full), then the run goes on
  // until it has been played.
  u64 request_played = 0, request_queued = 0, most_queued = 0;
  bool asked = false;
  for (u32 chunk = 0; chunk < 24; ++chunk) {
    u64 played, queued;
    snapshot(&played, &queued);
    if (queued > most_queued) most_queued = queued;
    if (chunk == 12) {
      request_played = played;
      request_queued = queued;
      AudioPlayParams once = {};
      ASSERT_TRUE(audio_play(&sys, marker_src, &once));
      asked = true;
    }
    u64 written = os_audio_written_frames();
    audio_system_update(&sys, 1.0f / 60);
    ASSERT_TRUE(wait_for([&] { return os_audio_written_frames() != written; }));
  }
  ASSERT_TRUE(asked);
  audio_system_destroy(&sys);
  os_audio_stop();
  unsetenv("QX_AUDIO");

  // The output holds at most its FIFO and the chunk in the device: a clip is heard at most that
  // many frames after it was mixed (at the default 44,100 hertz, 232 ms).
  EXPECT_LE(most_queued, (u64)kFifoFrames + kChunk);
  // The mixer fills the FIFO every tick: right after the device took a chunk, the FIFO's rest and
  // that chunk make a full FIFO's worth.
  EXPECT_GE(most_queued, (u64)kFifoFrames);

  std::vector<u8> f = audio_read_file(path);
  ASSERT_GT(f.size(), (size_t)kHeaderBytes);
  std::vector<float> x((f.size() - kHeaderBytes) / 4);
  memcpy(x.data(), &f[kHeaderBytes], x.size() * 4);
  size_t frames = x.size() / 2;
  ASSERT_EQ(frames % kChunk, 0u);
  // The bed sounds from its first chunk on; the clip's first frame is the first one louder than it.
  size_t bed_start = 0;
  while (bed_start < frames && x[2 * bed_start] == 0) ++bed_start;
  ASSERT_LT(bed_start, frames);
  float bed_level = x[2 * bed_start];
  size_t onset = bed_start;
  while (onset < frames && !(x[2 * onset] > bed_level + 0.1f)) ++onset;
  ASSERT_LT(onset, frames) << "the clip was never heard";
  ASSERT_GE(onset, request_played);
  // Whole chunks of silence the device played between the request and the clip (a late tick) move
  // it on by their length and nothing else.
  u64 silence = 0;
  for (size_t at = request_played - request_played % kChunk; at + kChunk <= onset; at += kChunk) {
    bool silent = true;
    for (size_t i = 0; i < kChunk && silent; ++i) silent = x[2 * (at + i)] == 0 && x[2 * (at + i) + 1] == 0;
    if (silent && at >= request_played) silence += kChunk;
  }
  EXPECT_EQ((u64)onset, request_played + request_queued + silence)
      << "played " << request_played << ", queued " << request_queued << ", silence " << silence;
  // Centred: both channels alike.
  EXPECT_EQ(x[2 * onset], x[2 * onset + 1]);
  audio_run("rm -rf " + dir);
}
