// The audio track encoder: the mix checks, the AudioSpecificConfig against libavcodec's, the Opus
// packet count at the end, and an AAC track read back by ffprobe and decoded by ffmpeg with the
// encoder delay cut by the edit list.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/video/video_audio.h"
#include "engine/video/video_mp4.h"
#include "lib/base/base_arena.h"
#include "video_test_util.h"

namespace {

// Each test gets its own arena, and what bytes and sizes allocate comes out of it, so TearDown
// frees everything at once. SetUp must make the arena before the allocator, and the allocator
// before the two outputs that use it. The tests drain encoded packets into this pair: bytes holds
// the packets back to back, and sizes holds one length per packet.
struct AudioFixture : ::testing::Test {
  Arena* arena = nullptr;
  Allocator allocator{};
  Mp4Buffer bytes{};
  VideoU32Array sizes{};
  void SetUp() override {
    arena = ARENA_CREATE(1ull << 30, 0);
    arena_allocator(&allocator, arena);
    mp4_buffer_init(&bytes, 0, 0, &allocator);
    sizes.allocator = &allocator;
  }
  void TearDown() override { arena_destroy(arena); }
};

TEST(VideoAudio, MixChecks) {
  struct Case {
    u32 codec, rate, channels;
    const char* refusal;  // null: accepted
  } cases[] = {
      {VIDEO_AUDIO_AUTO, 44100, 2, nullptr},
      {VIDEO_AUDIO_AAC, 48000, 1, nullptr},
      {VIDEO_AUDIO_OPUS, 48000, 2, nullptr},
      {VIDEO_AUDIO_OPUS, 44100, 2,
       "video_record: Opus recordings need a 48000 Hz mix and the mix runs at 44100 Hz (the recorder never "
       "resamples)"},
      {VIDEO_AUDIO_AAC, 44100, 6, "video_record: audio is recorded in mono or stereo; the mix has 6 channels"},
      {VIDEO_AUDIO_AUTO, 32000, 2, "video_record: recordings carry AAC-LC at 44100 or 48000 Hz; the mix runs at 32000 Hz"},
  };
  for (const Case& c : cases) {
    // A fresh log for each case keeps a refusal logged by an earlier case from satisfying this
    // one.
    VideoTestLog log("video");
    VideoAudioEncoderDesc desc = {c.codec, c.rate, c.channels, 192000};
    EXPECT_EQ(video_audio_check_mix(&desc), c.refusal == nullptr) << c.rate << " " << c.channels;
    if (c.refusal) {
      EXPECT_TRUE(log.has(c.refusal)) << c.refusal;
      // Creating an encoder must refuse the same mix by itself and return null, even when the
      // caller skips the check.
      EXPECT_EQ(video_audio_create(&desc), nullptr);
    }
  }
}

TEST(VideoAudio, AacConfigEqualsTheCodecs) {
  struct Case {
    u32 rate, channels;
    // The bits are 5 for the object type (2, AAC-LC), 4 for the rate index (4 is 44100 Hz, 3 is
    // 48000 Hz), 4 for the channels and 3 zeros. For 44100 Hz stereo, 00010 0100 0010 000 gives
    // 0x12 0x10.
    u8 config[2];
  } cases[] = {{44100, 2, {0x12, 0x10}}, {48000, 2, {0x11, 0x90}}, {44100, 1, {0x12, 0x08}}};
  for (const Case& c : cases) {
    u8 derived[2];
    video_audio_aac_config(c.rate, c.channels, derived);
    EXPECT_EQ(memcmp(derived, c.config, 2), 0);
    VideoAudioEncoderDesc desc = {VIDEO_AUDIO_AUTO, c.rate, c.channels, 192000};
    VideoAudioEncoder* e = video_audio_create(&desc);
    ASSERT_NE(e, nullptr);
    const VideoAudioFormat* f = video_audio_format(e);
    EXPECT_EQ(f->codec, (u32)VIDEO_AUDIO_AAC);
    EXPECT_EQ(f->frame_samples, 1024u);
    EXPECT_EQ(f->roll_packets, 0u);
    EXPECT_EQ(f->encoder_delay, 1024u);  // libavcodec's priming, not 0
    EXPECT_EQ(f->audio_specific_config_length, 2u);
    EXPECT_EQ(memcmp(f->audio_specific_config, c.config, 2), 0);  // what the codec wrote
    video_audio_destroy(e);
  }
}

TEST_F(AudioFixture, OpusStopEncodesTheLookahead) {
  VideoAudioEncoderDesc desc = {VIDEO_AUDIO_OPUS, 48000, 2, 192000};
  VideoAudioEncoder* e = video_audio_create(&desc);
  ASSERT_NE(e, nullptr);
  const VideoAudioFormat* f = video_audio_format(e);
  EXPECT_EQ(f->encoder_delay, 120u);
  EXPECT_EQ(f->roll_packets, 4u);
  EXPECT_EQ(f->frame_samples, 960u);
  std::vector<f32> pcm(600 * 2);
  for (u32 i = 0; i < 600; i++) pcm[i * 2] = pcm[i * 2 + 1] = 0.3f * sinf(i * 0.05f);
  video_audio_push(e, pcm.data(), 600);
  video_audio_push(e, nullptr, 400);  // silence
  EXPECT_EQ(video_audio_frames_fed(e), 1000u);
  // 1000 frames fill one 960-frame packet and leave 40 over. Stopping flushes those with the 120
  // of lookahead, so it has to come before the packets are taken.
  video_audio_stop(e);
  u32 n = video_audio_take_packets(e, &bytes, &sizes);
  EXPECT_EQ(n, 2u);  // ceil((1000 + 120) / 960)
  EXPECT_EQ(sizes.count, 2u);
  u32 total = 0;
  for (u32 i = 0; i < sizes.count; i++) total += sizes.data[i];
  // The sizes are the only way to cut the joined bytes back into packets, so they must add up to
  // the buffer exactly.
  EXPECT_EQ(total, bytes.size);
  EXPECT_FALSE(video_audio_failed(e));
  // Taking packets removes them from the encoder, so a second call finds nothing.
  EXPECT_EQ(video_audio_take_packets(e, &bytes, &sizes), 0u);
  video_audio_destroy(e);
}

// An AAC track holding a short burst at 0.25 s: ffmpeg decodes it with the burst in place (the
// edit list cuts the encoder's priming), and reads the AudioSpecificConfig the file carries.
TEST_F(AudioFixture, AacTrackDecodesInPlace) {
  const u32 rate = 44100, frames = 22050, burst_at = 11025, burst = 64;
  VideoAudioEncoderDesc desc = {VIDEO_AUDIO_AUTO, rate, 2, 192000};
  VideoAudioEncoder* e = video_audio_create(&desc);
  ASSERT_NE(e, nullptr);
  std::vector<f32> pcm(frames * 2, 0.0f);
  // Both channels carry the same signal, so the mono downmix that ffmpeg makes later keeps the
  // burst's level.
  for (u32 i = burst_at; i < burst_at + burst; i++) pcm[i * 2] = pcm[i * 2 + 1] = 0.8f * sinf((i - burst_at) * 0.35f);
  // Each push reads a full 735 frames, so frames must stay a multiple of 735 or the last push
  // would run past the end of pcm. As 735 does not match the codec's 1024, the encoder also has to
  // carry partial frames from one push to the next.
  for (u32 at = 0; at < frames; at += 735) video_audio_push(e, pcm.data() + at * 2, 735);  // 60 pushes
  video_audio_stop(e);
  ASSERT_GT(video_audio_take_packets(e, &bytes, &sizes), 0u);
  ASSERT_FALSE(video_audio_failed(e));
  const VideoAudioFormat* f = video_audio_format(e);

  VideoTestStream h264;
  ASSERT_TRUE(video_test_load_h264(std::string(QX_SOURCE_DIR) + "/tests/data/video/high_64x48.h264", &h264));
  Mp4TrackInfo info{};
  info.width = 64;
  info.height = 48;
  info.video_timescale = 30000;
  // The info only points at the parameter sets, so h264 must stay alive until the header is
  // written.
  info.sps = h264.sps.data();
  info.sps_length = (u32)h264.sps.size();
  info.pps = h264.pps.data();
  info.pps_length = (u32)h264.pps.size();
  info.has_audio = 1;
  info.audio_codec = MP4_AUDIO_AAC;
  info.sample_rate = rate;
  info.channels = 2;
  info.bitrate = 192000;
  info.audio_specific_config = f->audio_specific_config;
  info.audio_specific_config_length = f->audio_specific_config_length;
  info.audio_delay = f->encoder_delay;
  Mp4Buffer file;
  mp4_buffer_init(&file, 0, 0, &allocator);
  ASSERT_TRUE(mp4_write_header(&file, &info));
  std::vector<Mp4Sample> vs, as;
  // A duration of 1000 at the 30000 timescale is one thirtieth of a second. The audio samples
  // below last 1024 ticks, one AAC frame at a timescale equal to the sample rate.
  for (u32 i = 0; i < h264.samples.size(); i++) vs.push_back({(u32)h264.samples[i].size(), 1000, h264.idr[i]});
  for (u32 i = 0; i < sizes.count; i++) as.push_back({sizes.data[i], 1024, 1});
  Mp4FragmentTrack v = {0, vs.data(), (u32)vs.size(), 0};
  Mp4FragmentTrack a = {0, as.data(), (u32)as.size(), 0};
  ASSERT_TRUE(mp4_write_fragment(&file, 1, &v, &a));
  // The payload follows the fragment's tables in the order the tracks were passed, video then
  // audio. Swapping the two loops would make the sample sizes point into the wrong track's bytes.
  for (auto& s : h264.samples) mp4_append_bytes(&file, s.data(), (u32)s.size());
  mp4_append_bytes(&file, bytes.data, bytes.size);

  std::string dir = video_test_temp_dir();
  std::string path = dir + "/a.mp4";
  ASSERT_TRUE(video_test_write_file(path, std::vector<u8>(file.data, file.data + file.size)));
  std::string probe = video_test_run("ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,"
                                     "channels,extradata -show_data -of compact '" + path + "' 2>&1");
  EXPECT_NE(probe.find("codec_name=aac|sample_rate=44100|channels=2"), std::string::npos) << probe;
  // The dump must start with 0x12 0x10, the configuration for 44100 Hz stereo.
  EXPECT_NE(probe.find("00000000: 1210"), std::string::npos) << probe;
  int status = 0;
  // The edit list moves the priming before time 0 (start_time -1024/44100); ffmpeg keeps the
  // file's times with -copyts and atrim drops what comes before 0, as a player does.
  std::string start = video_test_run("ffprobe -v error -select_streams a -show_entries stream=start_time -of csv=p=0 '" +
                                     path + "' 2>&1");
  EXPECT_EQ(start, "-0.023220\n");
  // The samples arrive raw on standard output, so error text is discarded here instead of being
  // merged into them as in the ffprobe calls.
  std::string pcm_out = video_test_run(
      "ffmpeg -v error -copyts -i '" + path + "' -map 0:a -af atrim=start=0 -f f32le -ac 1 - 2>/dev/null", &status);
  video_test_run("rm -rf '" + dir + "'");
  EXPECT_EQ(status, 0);
  u32 decoded = (u32)(pcm_out.size() / 4);
  EXPECT_GE(decoded, frames);
  // The track ends on a whole AAC frame, so some padding may follow the input. Covering 22050 +
  // 1024 samples takes 23 packets, or 23552 samples, and cutting the priming leaves 22528.
  EXPECT_LE(decoded, frames + 1024);
  const f32* samples = (const f32*)pcm_out.data();
  u32 peak = 0;
  for (u32 i = 0; i < decoded; i++)
    if (fabsf(samples[i]) > fabsf(samples[peak])) peak = i;
  // The threshold sits well under the 0.8 that went in, since AAC is lossy and a burst this short
  // does not come back at its exact level.
  EXPECT_GT(fabsf(samples[peak]), 0.3f);
  // The 16 samples of slack on each side allow for codec smearing: the peak must land in
  // 11009..11105.
  EXPECT_GE(peak, burst_at - 16);
  EXPECT_LE(peak, burst_at + burst + 16);  // 1024 later without the edit list
  video_audio_destroy(e);
}

}  // namespace
