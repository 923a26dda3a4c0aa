// The recorder on lavapipe with the x264 backend: an offline recording read back by ffprobe,
// ffmpeg, MediaInfo and mkvmerge (keyframe every second, durations, colour, the AAC track paced
// to the frames), a copy taken mid-recording that plays its whole fragments, and the realtime
// clock driven slower than the recording's rate.
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/audio/audio_system.h"
#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/gpu_video.h"
#include "engine/gpu/gpu_video_internal.h"
#include "engine/video/video_record.h"
#include "lib/base/base_arena.h"
#include "video_test_util.h"

namespace {

// A fake encoder backend that hands out made-up access units: SPS, PPS and an IDR slice for a
// keyframe, one P slice otherwise; `g_mode` bends one of them to show a fault.
enum FakeMode { FAKE_FIRST_NOT_KEY, FAKE_SPS_CHANGES, FAKE_NO_SLICE, FAKE_SHORT_SPS };
u32 g_mode;
u32 g_keyframes_out;
std::vector<u8> g_packet;

bool fake_available(GpuVideoEncoderRecord*) { return true; }
bool fake_open(GpuVideoEncoderRecord* e) {
  e->backend_state = &g_packet;
  return true;
}
void fake_close(GpuVideoEncoderRecord* e) { e->backend_state = nullptr; }
bool fake_submit(GpuVideoEncoderRecord*, u32, u64) { return true; }
bool fake_poll(GpuVideoEncoderRecord* e, u32 slot) { return gpu_video_wait_fence(e->slots[slot].fence_value, 0); }
bool fake_wait(GpuVideoEncoderRecord* e, u32 slot, u32 ms) { return gpu_video_wait_fence(e->slots[slot].fence_value, ms); }
bool fake_get_output(GpuVideoEncoderRecord* e, u32 slot, GpuVideoPacket* p) {
  bool key = e->slots[slot].force_keyframe && !(g_mode == FAKE_FIRST_NOT_KEY);
  u8 sps_tail = (g_mode == FAKE_SPS_CHANGES && g_keyframes_out > 0) ? 0x1F : 0x1E;
  g_packet.clear();
  if (key) {
    if (g_mode == FAKE_SHORT_SPS) {
      g_packet.insert(g_packet.end(), {0, 0, 0, 1, 0x67, 0x64, 0x00});
    } else {
      g_packet.insert(g_packet.end(), {0, 0, 0, 1, 0x67, 0x64, 0x00, sps_tail, 0xAC, 0xB2});
    }
    g_packet.insert(g_packet.end(), {0, 0, 0, 1, 0x68, 0xEB, 0xC3, 0xCB});
    if (g_mode != FAKE_NO_SLICE) g_packet.insert(g_packet.end(), {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21});
    g_keyframes_out++;
  } else {
    g_packet.insert(g_packet.end(), {0, 0, 0, 1, 0x41, 0x9A, 0x02});
  }
  p->data = g_packet.data();
  p->size = (u32)g_packet.size();
  p->keyframe = key;
  return true;
}
void fake_release(GpuVideoEncoderRecord*, u32) {}
const GpuVideoEncoderBackend kFakeEncoder = {GPU_VIDEO_ENCODER_SOFTWARE, fake_available, nullptr, fake_open, fake_close,
                                             fake_submit, fake_poll, fake_wait, fake_get_output, fake_release};

class VideoRecordTest : public GpuDeviceTest {
 protected:
  std::string dir;
  void SetUp() override {
    GpuDeviceTest::SetUp();
    ASSERT_TRUE(make_device());
    dir = video_test_temp_dir();
  }
  void TearDown() override {
    if (!getenv("QX_VIDEO_KEEP")) video_test_run("rm -rf '" + dir + "'");
    gpu_video_encoders_destroy_all();
    GpuDeviceTest::TearDown();
  }
  // One engine frame: the back buffer cleared to a colour that moves with the frame, then the
  // recorder's capture.
  void frame(VideoRecording* r, u32 n, f32 dt) {
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.clear_color[0] = (f32)(n % 60) / 60.0f;
    pass.clear_color[1] = 0.5f;
    pass.clear_color[2] = 1.0f - (f32)(n % 30) / 30.0f;
    pass.clear_color[3] = 1.0f;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    video_record_capture_frame(r, dt);
    gpu_end_frame();
  }
  std::string probe(const std::string& args, const std::string& file) {
    return video_test_run("ffprobe -v error " + args + " '" + file + "' 2>&1");
  }
};

TEST_F(VideoRecordTest, OfflineRecordingWithSound) {
  AudioMixOutput mix = {};
  Arena* arena = ARENA_CREATE(64ull << 20, 0);
  Allocator allocator;
  arena_allocator(&allocator, arena);
  mix.allocator = &allocator;
  mix.sample_rate = 44100;
  mix.channels = 2;
  std::string path = dir + "/t.mp4";
  VideoRecordDesc desc = {};
  desc.path = path.c_str();
  desc.fps = 30;
  VideoRecording* r = video_record_begin(&desc, &mix, true);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(log.has("video_record: x264 (software) 64x48 @ 30 fps, 1000 kbps, offline, file " + path +
                      ", ring 0 s, audio auto, mixer paced by game time"));
  EXPECT_EQ(mix.pace_fps, 30u);
  const u32 frames_run = 70;
  for (u32 n = 0; n < frames_run; n++) frame(r, n, 1.0f / 30.0f);
  // Two whole GOPs (of 30 frames) are in the file while the recording runs: a copy plays them.
  std::string copy = dir + "/copy.mp4";
  std::string counted;
  for (u32 tries = 0; tries < 20 && counted != "60\n"; tries++) {
    video_test_run("cp '" + path + "' '" + copy + "'");
    counted = probe("-count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0", copy);
    if (counted != "60\n") video_test_run("sleep 0.1");
  }
  EXPECT_EQ(counted, "60\n");
  EXPECT_FALSE(video_record_stopped(r));
  video_record_end(r);
  EXPECT_EQ(mix.pace_fps, 0u);
  EXPECT_EQ(mix.captures[0].active, 0u);
  EXPECT_TRUE(log.has("video_record: ended " + path + " - 70 frames, 0 dropped"));

  std::string video = probe("-select_streams v -show_entries stream=codec_name,profile,color_range,color_space,time_base "
                            "-of compact=p=0", path);
  EXPECT_EQ(video, "codec_name=h264|profile=High|color_range=tv|color_space=bt709|time_base=1/30000\n");
  std::string packets = probe("-select_streams v -show_entries packet=pts,duration,flags -of csv=p=0", path);
  std::string expected;
  for (u32 i = 0; i < frames_run; i++) expected += std::to_string(i * 1000) + ",1000," + (i % 30 == 0 ? "K_" : "__") + "\n";
  EXPECT_EQ(packets, expected);
  std::string audio = probe("-select_streams a -show_entries stream=codec_name,sample_rate,channels -of compact=p=0", path);
  EXPECT_EQ(audio, "codec_name=aac|sample_rate=44100|channels=2\n");
  int status = 0;
  EXPECT_EQ(video_test_run("ffmpeg -v error -i '" + path + "' -f null - 2>&1", &status), "");
  EXPECT_EQ(status, 0);
  // Two more parsers read the same file: MediaInfo (every picture counted, the colour
  // description) and mkvmerge (both tracks recognized, no errors or warnings).
  if (video_test_run("command -v mediainfo") != "") {
    EXPECT_EQ(video_test_run("mediainfo --Inform='Video;%Format%|%FrameCount%|%colour_primaries%|%matrix_coefficients%|"
                             "%colour_range%' '" + path + "'"),
              "AVC|70|BT.709|BT.709|Limited\n");
    EXPECT_EQ(video_test_run("mediainfo --Inform='Audio;%Format%|%SamplingRate%|%Channels%' '" + path + "'"), "AAC|44100|2\n");
  } else {
    printf("mediainfo is not installed: its reading of the recording is not checked\n");
  }
  if (video_test_run("command -v mkvmerge") != "") {
    std::string json = video_test_run("mkvmerge -J '" + path + "' | tr -d ' \\n'");
    for (const char* part : {"\"recognized\":true", "\"supported\":true", "\"errors\":[]", "\"warnings\":[]",
                             "\"codec\":\"AVC/H.264/MPEG-4p10\"", "\"pixel_dimensions\":\"64x48\"", "\"codec\":\"AAC\"",
                             "\"audio_channels\":2,\"audio_sampling_frequency\":44100"})
      EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  } else {
    printf("mkvmerge is not installed: its reading of the recording is not checked\n");
  }
  // The sound covers the pictures: 70 frames at 30 fps are 102900 samples, padded to whole
  // packets (the edit list cuts the priming in front).
  std::string pcm = video_test_run("ffmpeg -v error -copyts -i '" + path + "' -map 0:a -af atrim=start=0 -f f32le -ac 1 - 2>/dev/null");
  u32 samples = (u32)(pcm.size() / 4);
  EXPECT_GE(samples, 102900u);
  EXPECT_LT(samples, 102900u + 1024u);
  arena_destroy(arena);
}

// With Opus (a 48 kHz mix) every audio traf carries the roll group of -4 and the edit list hides
// the encoder's 120 samples of delay.
TEST_F(VideoRecordTest, OfflineRecordingWithOpus) {
  AudioMixOutput mix = {};
  Arena* arena = ARENA_CREATE(64ull << 20, 0);
  Allocator allocator;
  arena_allocator(&allocator, arena);
  mix.allocator = &allocator;
  mix.sample_rate = 48000;
  mix.channels = 2;
  std::string path = dir + "/o.mp4";
  VideoRecordDesc desc = {};
  desc.path = path.c_str();
  desc.fps = 30;
  desc.audio_codec = 2;
  VideoRecording* r = video_record_begin(&desc, &mix, true);
  ASSERT_NE(r, nullptr);
  for (u32 n = 0; n < 70; n++) frame(r, n, 1.0f / 30.0f);
  video_record_end(r);
  arena_destroy(arena);
  EXPECT_TRUE(log.has("encoder delay 120 samples cut by the edit list"));
  std::vector<u8> file = video_test_read_file(path);
  auto count = [&](const char* type) {
    u32 n = 0;
    for (size_t i = 0; i + 4 <= file.size(); i++) n += memcmp(&file[i], type, 4) == 0;
    return n;
  };
  u32 fragments = count("moof");
  EXPECT_EQ(fragments, 3u);
  EXPECT_EQ(count("sgpd"), fragments);
  EXPECT_EQ(count("sbgp"), fragments);
  for (size_t i = 0; i + 4 <= file.size(); i++) {
    if (memcmp(&file[i], "sgpd", 4) == 0) {
      EXPECT_EQ((file[i + 20] << 8) | file[i + 21], 0xFFFC);  // -4
    }
    if (memcmp(&file[i], "elst", 4) == 0) {
      EXPECT_EQ(file[i + 19], 120);  // media_time
    }
  }
  EXPECT_EQ(probe("-select_streams a -show_entries stream=codec_name,sample_rate -of compact=p=0", path),
            "codec_name=opus|sample_rate=48000\n");
  int status = 0;
  EXPECT_EQ(video_test_run("ffmpeg -v error -i '" + path + "' -f null - 2>&1", &status), "");
  std::string pcm = video_test_run("ffmpeg -v error -copyts -i '" + path + "' -map 0:a -af atrim=start=0 -f f32le -ac 1 - 2>/dev/null");
  u32 samples = (u32)(pcm.size() / 4);
  EXPECT_GE(samples, 112000u);  // 70 frames at 30 fps
  EXPECT_LT(samples, 112000u + 960u);
}

TEST_F(VideoRecordTest, RealtimeClockSkipsIndicesWhenLate) {
  std::string path = dir + "/rt.mp4";
  VideoRecordDesc desc = {};
  desc.path = path.c_str();
  desc.fps = 30;
  VideoRecording* r = video_record_begin(&desc, nullptr, false);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(log.has(", realtime, file " + path + ", ring 0 s, audio none"));
  // 20 frames per second (four, so that the four surfaces never run out and none is dropped).
  for (u32 n = 0; n < 4; n++) frame(r, n, 0.05f);
  video_record_end(r);
  EXPECT_TRUE(log.has("video_record: ended " + path + " - 4 frames, 0 dropped"));
  // Indices 0, 1, 3, 4: the skipped index stretches the sample before it to 2000 ticks, so the
  // next one starts at 3000.
  std::string packets = probe("-select_streams v -show_entries packet=pts -of csv=p=0", path);
  EXPECT_EQ(packets, "0\n1000\n3000\n4000\n");
  EXPECT_EQ(probe("-show_entries stream=codec_type -of csv=p=0", path), "video\n");
}

// A ring of 2 s at 30 fps with clip saves: a 1 s clip is one or two whole GOPs ending at the
// newest frame, a save asking more than the ring holds gets the whole ring, and each clip plays.
// Ring recordings of 2 s at 30 fps, with AAC (44.1 kHz) and Opus (48 kHz): a save while the first
// GOP is still open waits for it and ends at the frame of the call; at frame 100 the ring holds the
// GOPs at 30 and 60 (with Opus also the one at 0), so a 1 s clip is the GOP at 60 and the open one
// (its Opus sound starting with 4 pre-roll packets from the GOP before), and more seconds than held
// give the whole ring. Opus clips carry the roll group of -4; every clip decodes without a message.
TEST_F(VideoRecordTest, RingClipSaves) {
  struct Case {
    u32 rate, codec_kind;
    const char* codec;
  };
  for (Case c : {Case{44100, 0, "aac"}, Case{48000, 2, "opus"}}) {
    SCOPED_TRACE(c.codec);
    log.lines.clear();
    AudioMixOutput mix = {};
    Arena* arena = ARENA_CREATE(64ull << 20, 0);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    mix.allocator = &allocator;
    mix.sample_rate = c.rate;
    mix.channels = 2;
    VideoRecordDesc desc = {};
    desc.ring_seconds = 2.0f;
    desc.fps = 30;
    desc.audio_codec = c.codec_kind;
    VideoRecording* r = video_record_begin(&desc, &mix, true);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(log.has(c.codec_kind ? ", offline, file none, ring 2 s, audio Opus" : ", offline, file none, ring 2 s, audio auto"));
    std::string base = dir + "/" + c.codec;
    std::string refused = base + "-refused.mp4", early = base + "-early.mp4";
    EXPECT_FALSE(video_record_save(r, refused.c_str(), 1.0f));
    EXPECT_TRUE(log.has("video_record_save: nothing has been encoded yet"));
    std::string clip = base + "-clip.mp4", whole = base + "-whole.mp4";
    for (u32 n = 0; n <= 100; n++) {
      frame(r, n, 1.0f / 30.0f);
      if (n == 10) {
        EXPECT_TRUE(video_record_save(r, early.c_str(), 5.0f));
      }
      if (n == 100) {
        EXPECT_TRUE(video_record_save(r, clip.c_str(), 1.0f));
        EXPECT_TRUE(video_record_save(r, whole.c_str(), 100.0f));
      }
    }
    video_record_end(r);
    arena_destroy(arena);
    EXPECT_TRUE(log.has("video_record_save: wrote " + early + " (1 GOPs)"));
    EXPECT_TRUE(log.has("video_record_save: wrote " + clip + " (2 GOPs)"));
    bool opus = c.codec_kind == 2;
    EXPECT_TRUE(log.has("video_record_save: wrote " + whole + (opus ? " (4 GOPs)" : " (3 GOPs)")));
    EXPECT_FALSE(log.has("the audio before the clip is gone"));
    auto frames_of = [&](const std::string& f) {
      return atoi(probe("-count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0", f).c_str());
    };
    // Clips end at the newest frame taken out of the encoder, behind the capture by at most the
    // frames an offline recording keeps in it (its 8 capture surfaces): how far the encoder's
    // thread got by the call depends on the machine's load.
    constexpr int in_encoder = 8;
    int early_frames = frames_of(early), clip_frames = frames_of(clip);
    EXPECT_GE(early_frames, 11 - in_encoder);  // frames 0..10
    EXPECT_LE(early_frames, 11);
    EXPECT_GE(clip_frames, 41 - in_encoder);  // 60..100
    EXPECT_LE(clip_frames, 41);
    EXPECT_EQ(frames_of(whole), clip_frames + (opus ? 60 : 30));  // from 0 or 30
    for (const std::string& f : {early, clip, whole}) {
      SCOPED_TRACE(f);
      std::string p = probe("-select_streams v -show_entries packet=pts,flags -of csv=p=0", f);
      EXPECT_EQ(p.substr(0, p.find('\n')), "0,K_");
      int status = 0;
      EXPECT_EQ(video_test_run("ffmpeg -v error -i '" + f + "' -f null - 2>&1", &status), "");
      EXPECT_EQ(probe("-select_streams a -show_entries stream=codec_name -of csv=p=0", f), std::string(c.codec) + "\n");
      if (c.rate != 48000) continue;
      std::vector<u8> file = video_test_read_file(f);
      u32 moofs = 0, rolls = 0;
      for (size_t i = 0; i + 22 <= file.size(); i++) {
        moofs += memcmp(&file[i], "moof", 4) == 0;
        rolls += memcmp(&file[i], "sgpd", 4) == 0 && ((file[i + 20] << 8) | file[i + 21]) == 0xFFFC;
      }
      EXPECT_EQ(rolls, moofs);
      // Pre-roll: the clip starts its sound 4 packets (80 ms) before its picture.
      std::string a = probe("-select_streams a -show_entries packet=pts_time -of csv=p=0", f);
      if (f == clip) {
        EXPECT_NEAR(atof(a.c_str()), -0.08, 0.0035) << a.substr(0, 80);
      }
    }
  }
}

// A process killed while it records (SIGKILL, nothing flushed or closed) leaves a file that plays
// every fragment written before the kill. The test runs itself as the recording child.
TEST_F(VideoRecordTest, KilledWhileRecording) {
  if (const char* child = getenv("QX_VIDEO_RECORD_CHILD")) {
    AudioMixOutput mix = {};
    Arena* arena = ARENA_CREATE(64ull << 20, 0);
    Allocator allocator;
    arena_allocator(&allocator, arena);
    mix.allocator = &allocator;
    mix.sample_rate = 44100;
    mix.channels = 2;
    VideoRecordDesc desc = {};
    desc.path = child;
    desc.fps = 30;
    VideoRecording* r = video_record_begin(&desc, &mix, true);
    if (!r) _exit(3);
    for (u32 n = 0; n < 3000; n++) frame(r, n, 1.0f / 30.0f);  // killed long before the end
    _exit(4);
  }
  std::string path = dir + "/killed.mp4";
  std::vector<std::string> env_text = {"QX_VIDEO_RECORD_CHILD=" + path};
  for (char** e = environ; *e; e++) env_text.push_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execle("/proc/self/exe", "test_engine_video", "--gtest_filter=VideoRecordTest.KilledWhileRecording", (char*)nullptr,
           env.data());
    _exit(5);
  }
  // Kill it once three fragments are in the file (bounded wait).
  u32 moofs = 0;
  for (u32 tries = 0; tries < 600 && moofs < 3; tries++) {
    usleep(100 * 1000);
    std::vector<u8> file = video_test_read_file(path);
    moofs = 0;
    for (size_t i = 0; i + 4 <= file.size(); i++) moofs += memcmp(&file[i], "moof", 4) == 0;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the recording child ended early, status " << status;
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GE(moofs, 3u);
  std::vector<u8> file = video_test_read_file(path);
  u32 whole = 0;
  for (size_t i = 0; i + 4 <= file.size(); i++) whole += memcmp(&file[i], "moof", 4) == 0;
  int frames = atoi(probe("-count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0", path).c_str());
  EXPECT_GE(frames, 30 * 3);
  EXPECT_LE(frames, 30 * (int)whole);
  EXPECT_EQ(probe("-select_streams a -show_entries stream=codec_name -of csv=p=0", path), "aac\n");
  std::string decoded = video_test_run("ffmpeg -v error -i '" + path + "' -f null - 2>&1");
  EXPECT_EQ(decoded, "") << whole << " fragments";
}

// Faults of the encoder's stream: each stops the recording with its one message (an access unit
// before any keyframe is only dropped), and the file stays valid.
TEST_F(VideoRecordTest, EncoderStreamFaults) {
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kFakeEncoder);
  struct Case {
    u32 mode;
    const char* message;
    bool stops;
  } cases[] = {
      {FAKE_FIRST_NOT_KEY, "video_record: dropping frame 0 before the first keyframe", false},
      {FAKE_SPS_CHANGES, "video_record: the encoder changed its SPS/PPS mid-stream - recording stopped", true},
      {FAKE_NO_SLICE, "video_record: the encoder returned an access unit with no slice - recording stopped", true},
      {FAKE_SHORT_SPS, "video_record: the encoder's parameter sets are malformed - recording stopped", true},
  };
  for (const Case& c : cases) {
    g_mode = c.mode;
    g_keyframes_out = 0;
    log.lines.clear();
    std::string path = dir + "/fault.mp4";
    VideoRecordDesc desc = {};
    desc.path = path.c_str();
    desc.fps = 2;  // a keyframe every other frame
    VideoRecording* r = video_record_begin(&desc, nullptr, true);
    ASSERT_NE(r, nullptr);
    for (u32 n = 0; n < 6; n++) frame(r, n, 0.5f);
    EXPECT_EQ(video_record_stopped(r), c.stops) << c.message;
    video_record_end(r);
    EXPECT_TRUE(log.has(c.message)) << c.message;
    EXPECT_EQ(log.count("recording stopped"), c.stops ? 1u : 0u) << c.message;
  }
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, nullptr);
}

TEST_F(VideoRecordTest, BeginRefusals) {
  VideoRecordDesc desc = {};
  EXPECT_EQ(video_record_begin(nullptr, nullptr, false), nullptr);
  EXPECT_TRUE(log.has("video_record_begin: desc is required"));
  EXPECT_EQ(video_record_begin(&desc, nullptr, false), nullptr);
  EXPECT_TRUE(log.has("video_record_begin: nothing to record into (no path and no ring_seconds)"));
  // A recording without a ring refuses clip saves.
  std::string plain = dir + "/plain.mp4";
  desc.path = plain.c_str();
  VideoRecording* r = video_record_begin(&desc, nullptr, false);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(video_record_save(r, (dir + "/c.mp4").c_str(), 5.0f));
  EXPECT_TRUE(log.has("video_record_save: this recording keeps no ring (ring_seconds was 0)"));
  EXPECT_FALSE(video_record_save(r, nullptr, 5.0f));
  EXPECT_TRUE(log.has("video_record_save: needs a recorder, a path and seconds > 0"));
  video_record_end(r);
  std::string bad = dir + "/missing/folder/x.mp4";
  desc.path = bad.c_str();
  EXPECT_EQ(video_record_begin(&desc, nullptr, false), nullptr);
  EXPECT_TRUE(log.has("video_record_begin: cannot create " + bad));
  // A mixer already paced at another rate by an offline recording.
  AudioMixOutput mix = {};
  mix.sample_rate = 44100;
  mix.channels = 2;
  mix.pace_fps = 30;
  mix.pace_refs = 1;
  std::string path = dir + "/p.mp4";
  desc.path = path.c_str();
  EXPECT_EQ(video_record_begin(&desc, &mix, true), nullptr);
  EXPECT_TRUE(log.has("video_record_begin: this AudioSystem is already paced at 30 fps by another offline recording"));
  // A mix the audio encoder refuses.
  mix.pace_fps = 0;
  mix.pace_refs = 0;
  mix.sample_rate = 32000;
  EXPECT_EQ(video_record_begin(&desc, &mix, false), nullptr);
  EXPECT_TRUE(log.has("video_record_begin: the audio encoder did not open (reason above)"));
}

}  // namespace
