// The GPU video encoder on lavapipe: the description checks and the choice of backend, slots and
// packets in capture order on a fake backend, the NV12 capture against ffmpeg's BT.709
// limited-range conversion, the x264 backend's stream read back by ffprobe and ffmpeg, and the
// NVENC backend's rules on a stand-in driver library.
#include <dlfcn.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_test_util.h"
#include "engine/gpu/gpu_video.h"
#include "engine/gpu/gpu_video_internal.h"
#include "engine/gpu/gpu_video_nvenc_api.h"
#include "video_test_util.h"

namespace {

// The fake backend: each slot's output is ready when the test says so; the packet is the slot's
// NV12 bytes.
struct FakeBackend {
  u32 ready[GPU_VIDEO_MAX_SURFACES];
  u32 submitted;
  u32 opens;
  bool open_result = true;
};
FakeBackend g_fake;

bool fake_available(GpuVideoEncoderRecord*) { return true; }
bool fake_open(GpuVideoEncoderRecord* e) {
  g_fake.opens++;
  e->backend_state = &g_fake;
  return g_fake.open_result;
}
void fake_close(GpuVideoEncoderRecord* e) { e->backend_state = nullptr; }
bool fake_submit(GpuVideoEncoderRecord*, u32, u64) {
  g_fake.submitted++;
  return true;
}
bool fake_poll(GpuVideoEncoderRecord*, u32 slot) { return g_fake.ready[slot] != 0; }
bool fake_wait(GpuVideoEncoderRecord* e, u32 slot, u32) {
  return gpu_video_wait_fence(e->slots[slot].fence_value, 5000) && (g_fake.ready[slot] = 1);
}
bool fake_get_output(GpuVideoEncoderRecord* e, u32 slot, GpuVideoPacket* p) {
  p->data = gpu_video_surface_bytes(e->slots[slot].surface);
  p->size = e->width * e->height * 3 / 2;
  p->keyframe = e->slots[slot].force_keyframe;
  return p->data != nullptr;
}
void fake_release(GpuVideoEncoderRecord*, u32 slot) { g_fake.ready[slot] = 0; }

const GpuVideoEncoderBackend kFake = {GPU_VIDEO_ENCODER_SOFTWARE, fake_available, nullptr, fake_open, fake_close, fake_submit,
                                      fake_poll, fake_wait, fake_get_output, fake_release};

class GpuVideoTest : public GpuDeviceTest {
 protected:
  void SetUp() override {
    GpuDeviceTest::SetUp();
    g_fake = {};
    ASSERT_TRUE(make_device());
  }
  void TearDown() override {
    gpu_video_encoders_destroy_all();
    gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, nullptr);
    gpu_video_nvenc_set_libraries(nullptr, nullptr);
    GpuDeviceTest::TearDown();
  }
  GpuVideoEncoder make(u32 width, u32 height, u32 surfaces = 4, u32 kind = GPU_VIDEO_ENCODER_SOFTWARE) {
    GpuVideoEncoderDesc desc = {width, height, 30, 0, surfaces, 0, kind};
    return gpu_make_video_encoder(&desc);
  }
  // One frame with a capture of `texture` (0: the back buffer); the service runs after it.
  bool capture_frame(GpuVideoEncoder e, u64 texture, u64 frame, u32 keyframe = 0) {
    gpu_begin_frame();
    GpuVideoCaptureDesc c = {texture, 0, 0, frame, keyframe};
    bool ok = gpu_video_encoder_capture(e, &c);
    gpu_end_frame();
    gpu_video_encoders_service(gpu_video_last_fence_value());
    return ok;
  }
  // A 64 x 48 pattern of 8 x 8 blocks in assorted colours (RGBA), or the same blocks at `scale`
  // times the size.
  std::vector<u8> pattern(u32 scale = 1) {
    u32 w = 64 * scale, h = 48 * scale;
    std::vector<u8> px(w * h * 4);
    u32 seed = 12345;
    u8 block[8][6][3];
    for (auto& row : block)
      for (auto& b : row)
        for (u8& c : b) c = (u8)((seed = seed * 1103515245u + 12345u) >> 24);
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) {
        u8* p = &px[(y * w + x) * 4];
        memcpy(p, block[x / (8 * scale)][y / (8 * scale)], 3);
        p[3] = 255;
      }
    return px;
  }
  GpuTexture upload(const std::vector<u8>& px, u32 scale = 1) {
    GpuTexture t = gpu_make_texture_from_pixels(64 * scale, 48 * scale, px.data(), GPU_DXGI_R8G8B8A8_UNORM);
    for (u32 i = 0; i < 8 && !gpu_texture_is_ready(t); i++) frames(1);
    return t;
  }
};

TEST_F(GpuVideoTest, DescriptionsAreCheckedAndSizesRounded) {
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kFake);
  struct Case {
    GpuVideoEncoderDesc desc;
    const char* message;
  } refused[] = {
      {{64, 48, 30, 0, 1, 0, 3}, "gpu_make_video_encoder: invalid desc (fps set, 2..16 surfaces)"},
      {{64, 48, 30, 0, 17, 0, 3}, "gpu_make_video_encoder: invalid desc (fps set, 2..16 surfaces)"},
      {{64, 48, 0, 0, 4, 0, 3}, "gpu_make_video_encoder: invalid desc (fps set, 2..16 surfaces)"},
      {{64, 48, 30, 0, 4, 0, 7}, "gpu_make_video_encoder: invalid desc (fps set, 2..16 surfaces)"},
      {{15, 1080, 30, 0, 4, 0, 3}, "gpu_make_video_encoder: 14x1080 is too small to encode"},
  };
  for (const Case& c : refused) {
    log.lines.clear();
    EXPECT_EQ(gpu_make_video_encoder(&c.desc), 0u) << c.message;
    EXPECT_TRUE(log.has(c.message)) << c.message;
  }
  GpuVideoEncoderDesc odd = {1921, 1081, 60, 0, 2, 0, 3};
  GpuVideoEncoder e = gpu_make_video_encoder(&odd);
  ASSERT_NE(e, 0u);
  GpuVideoEncoderInfo info = gpu_video_encoder_info(e);
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);
  EXPECT_EQ(info.kbps, 12441u);  // 1920 x 1080 x 60 / 10000
  EXPECT_EQ(info.kind, 3u);
  EXPECT_EQ(gpu_video_encoder_free_slots(e), 2u);
  gpu_destroy_video_encoder(e);
  EXPECT_EQ(gpu_video_encoder_info(e).width, 0u);

  GpuVideoEncoderDesc swapchain = {0, 0, 30, 0, 2, 0, 3};
  e = gpu_make_video_encoder(&swapchain);
  EXPECT_EQ(gpu_video_encoder_info(e).width, 64u);
  EXPECT_EQ(gpu_video_encoder_info(e).kbps, 1000u);
  gpu_destroy_video_encoder(e);
}

TEST_F(GpuVideoTest, BackendChoiceAndUnavailableKinds) {
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kFake);
  for (u32 kind : {2u, 4u, 5u, 6u}) {
    log.lines.clear();
    EXPECT_EQ(make(64, 48, 2, kind), 0u);
    std::string name = gpu_video_encoder_backend_name(kind);
    EXPECT_TRUE(log.has("video encode: " + name + " is not available in this build")) << name;
    EXPECT_TRUE(log.has("gpu_make_video_encoder: no H.264 encoder opened on ")) << name;
    EXPECT_TRUE(log.has("(64x48 at 30 fps)")) << name;
  }
  EXPECT_STREQ(gpu_video_encoder_backend_name(9), "unknown");
  // Automatic on a non-NVIDIA adapter: the hardware kind once, then software.
  log.lines.clear();
  GpuVideoEncoder e = make(64, 48, 2, 0);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(gpu_video_encoder_info(e).kind, 3u);
  EXPECT_EQ(log.count("is not available in this build"), 1u);
  EXPECT_TRUE(log.has("video encode: Media Foundation (hardware) is not available in this build"));
  EXPECT_TRUE(log.has("video encode: x264 (software) on "));
  gpu_destroy_video_encoder(e);
  // On an NVIDIA adapter NVENC comes first (no NVIDIA driver here).
  gpu_video_nvenc_set_libraries("libqx-no-such-driver.so.1", nullptr);
  u32 vendor = g_gpu->adapter.vendor_id;
  g_gpu->adapter.vendor_id = 0x10DE;
  log.lines.clear();
  e = make(64, 48, 2, 0);
  g_gpu->adapter.vendor_id = vendor;
  ASSERT_NE(e, 0u);
  std::vector<std::string> tried;
  for (auto& l : log.lines)
    if (l.find("is not available in this build") != std::string::npos) tried.push_back(l);
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_TRUE(log.has("video encode: NVENC unavailable (libqx-no-such-driver.so.1 not found; no NVIDIA driver)"));
  EXPECT_EQ(tried[0], "video encode: Media Foundation (hardware) is not available in this build");
  gpu_destroy_video_encoder(e);
  // A backend whose open fails leaves nothing behind.
  g_fake.open_result = false;
  EXPECT_EQ(make(64, 48, 2, 3), 0u);
}

TEST_F(GpuVideoTest, PacketsLeaveInCaptureOrder) {
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kFake);
  GpuVideoEncoder e = make(64, 48, 3);
  ASSERT_NE(e, 0u);
  auto slots_add_up = [&] { return gpu_video_encoder_free_slots(e) + gpu_video_encoder_busy_slots(e) == 3; };
  for (u64 f = 0; f < 3; f++) {
    EXPECT_TRUE(capture_frame(e, 0, 100 + f, f == 0));
    EXPECT_TRUE(slots_add_up());
  }
  EXPECT_EQ(g_fake.submitted, 3u);
  // Every slot busy: the capture is refused and nothing is recorded.
  EXPECT_FALSE(capture_frame(e, 0, 103));
  EXPECT_EQ(gpu_video_encoder_busy_slots(e), 3u);
  // The second capture finishes first: nothing comes out until the first is done.
  g_fake.ready[1] = 1;
  GpuVideoPacket p;
  EXPECT_FALSE(gpu_video_encoder_packet_begin(e, &p));
  g_fake.ready[0] = 1;
  ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
  EXPECT_EQ(p.frame, 100u);
  EXPECT_EQ(p.keyframe, 1u);
  EXPECT_GE(p.gpu_ms, 0.0f);
  gpu_video_encoder_packet_end(e);
  EXPECT_TRUE(slots_add_up());
  ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
  EXPECT_EQ(p.frame, 101u);
  gpu_video_encoder_packet_end(e);
  EXPECT_FALSE(gpu_video_encoder_packet_begin(e, &p));
  EXPECT_TRUE(gpu_video_encoder_wait(e, 1000));  // the fake is ready once the fence passed
  ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
  EXPECT_EQ(p.frame, 102u);
  gpu_video_encoder_packet_end(e);
  EXPECT_EQ(gpu_video_encoder_free_slots(e), 3u);
  EXPECT_FALSE(gpu_video_encoder_wait(e, 10));  // nothing queued
  // Inside a pass the capture is refused with the message.
  gpu_begin_frame();
  GpuPassDesc pass = {};
  gpu_begin_pass(&pass);
  GpuVideoCaptureDesc c = {0, 0, 0, 7, 0};
  EXPECT_FALSE(gpu_video_encoder_capture(e, &c));
  gpu_end_pass();
  gpu_end_frame();
  EXPECT_TRUE(log.has("gpu_video_encoder_capture: must be called inside a frame, outside any pass"));
  EXPECT_EQ(gpu_video_encoder_busy_slots(e), 0u);
  gpu_destroy_video_encoder(e);
}

TEST_F(GpuVideoTest, SecondPacketBeginWithoutEndStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kFake);
  GpuVideoEncoder e = make(64, 48, 2);
  ASSERT_NE(e, 0u);
  ASSERT_TRUE(capture_frame(e, 0, 0, 1));
  g_fake.ready[0] = 1;
  GpuVideoPacket p;
  ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
  EXPECT_DEATH(gpu_video_encoder_packet_begin(e, &p), "");
  gpu_video_encoder_packet_end(e);
}

// The NV12 of a pattern texture equals ffmpeg's BT.709 limited-range NV12 of the same RGB within
// 2 codes in luma and 3 in chroma: read texel for texel at the encoder's size, through the sampler
// from twice the size (each sample then falls inside one block), and cut to a width whose half is
// odd (rows of 2 x 2 blocks that end inside a thread group and vectors that span two rows).
TEST_F(GpuVideoTest, CaptureMatchesFfmpegNv12) {
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kFake);
  struct Case {
    u32 width, scale;
  };
  const Case cases[] = {{64, 1}, {64, 2}, {62, 1}};
  std::string dir = video_test_temp_dir();
  ASSERT_TRUE(video_test_write_file(dir + "/in.rgba", pattern()));
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.width << " wide, scale " << k.scale);
    int status = 0;
    video_test_run("ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 64x48 -i '" + dir + "/in.rgba' -vf crop=" +
                       std::to_string(k.width) + ":48:0:0,"
                       "scale=out_color_matrix=bt709:out_range=tv:flags=area+accurate_rnd,format=nv12 -f rawvideo '" +
                       dir + "/out.nv12' 2>&1",
                   &status);
    ASSERT_EQ(status, 0);
    std::vector<u8> theirs = video_test_read_file(dir + "/out.nv12");
    GpuTexture t = upload(pattern(k.scale), k.scale);
    ASSERT_NE(t, 0u);
    GpuVideoEncoder e = make(k.width, 48, 2);
    ASSERT_NE(e, 0u);
    gpu_begin_frame();
    GpuVideoCaptureDesc c = {t, k.width * k.scale, 48 * k.scale, 1, 1};
    ASSERT_TRUE(gpu_video_encoder_capture(e, &c));
    gpu_end_frame();
    gpu_video_encoders_service(gpu_video_last_fence_value());
    ASSERT_TRUE(gpu_video_encoder_wait(e, 5000));
    GpuVideoPacket p;
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
    std::vector<u8> ours(p.data, p.data + p.size);
    gpu_video_encoder_packet_end(e);
    gpu_destroy_video_encoder(e);
    gpu_destroy_texture(t);
    ASSERT_EQ(theirs.size(), ours.size());
    u32 worst_luma = 0, worst_chroma = 0;
    for (u32 i = 0; i < ours.size(); i++) {
      u32 diff = (u32)abs((int)ours[i] - (int)theirs[i]);
      u32& worst = i < k.width * 48 ? worst_luma : worst_chroma;
      if (diff > worst) worst = diff;
    }
    EXPECT_LE(worst_luma, 2u);
    EXPECT_LE(worst_chroma, 3u);
  }
  video_test_run("rm -rf '" + dir + "'");
}

// A zero region on the back buffer takes the whole swapchain; a larger one is clamped.
TEST_F(GpuVideoTest, BackBufferCaptureTakesTheWholeSwapchain) {
  gpu_video_set_backend(GPU_VIDEO_ENCODER_SOFTWARE, &kFake);
  GpuVideoEncoder e = make(0, 0, 2);
  ASSERT_NE(e, 0u);
  for (u32 region : {0u, 4096u}) {
    gpu_begin_frame();
    GpuPassDesc pass = {};
    pass.clear_color[0] = 1.0f;  // red
    pass.clear_color[3] = 1.0f;
    gpu_begin_pass(&pass);
    gpu_end_pass();
    GpuVideoCaptureDesc c = {0, region, region, region, 1};
    ASSERT_TRUE(gpu_video_encoder_capture(e, &c));
    gpu_end_frame();
    gpu_video_encoders_service(gpu_video_last_fence_value());
    ASSERT_TRUE(gpu_video_encoder_wait(e, 5000));
    GpuVideoPacket p;
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
    ASSERT_EQ(p.size, 64u * 48u * 3u / 2u);
    // Red in BT.709 limited range: Y 63, Cb 102, Cr 240.
    u32 bad = 0;
    for (u32 i = 0; i < 64 * 48; i++) bad += abs((int)p.data[i] - 63) > 1;
    for (u32 i = 64 * 48; i < p.size; i += 2) bad += abs((int)p.data[i] - 102) > 1 || abs((int)p.data[i + 1] - 240) > 1;
    EXPECT_EQ(bad, 0u) << "region " << region;
    gpu_video_encoder_packet_end(e);
  }
  gpu_destroy_video_encoder(e);
}

// The software backend: six captures with IDR asked at 0 and 3 give an H.264 stream whose
// keyframes carry SPS and PPS, with no B-frames, that ffmpeg decodes close to the captured NV12.
TEST_F(GpuVideoTest, X264StreamDecodes) {
  std::vector<u8> px = pattern();
  GpuTexture t = upload(px);
  GpuVideoEncoderDesc desc = {64, 48, 30, 2000, 4, 1, 3};
  GpuVideoEncoder e = gpu_make_video_encoder(&desc);
  ASSERT_NE(e, 0u);
  EXPECT_TRUE(log.has("video encode: x264 (software) on "));
  std::vector<u8> stream;
  std::vector<u32> keyframes;
  for (u64 f = 0; f < 6; f++) {
    ASSERT_TRUE(capture_frame(e, t, f, f % 3 == 0));
    ASSERT_TRUE(gpu_video_encoder_wait(e, 5000));
    GpuVideoPacket p;
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
    EXPECT_EQ(p.frame, f);
    keyframes.push_back(p.keyframe);
    // The NAL units of the access unit: SPS, PPS (and SEI) before an IDR; one slice otherwise.
    u32 types = 0;
    for (u32 i = 0; i + 3 < p.size; i++)
      if (p.data[i] == 0 && p.data[i + 1] == 0 && p.data[i + 2] == 1) types |= 1u << (p.data[i + 3] & 0x1F);
    EXPECT_EQ(types & ~(1u << 6), p.keyframe ? 0x1A0u : 0x2u) << "frame " << f;
    stream.insert(stream.end(), p.data, p.data + p.size);
    gpu_video_encoder_packet_end(e);
  }
  EXPECT_EQ(keyframes, (std::vector<u32>{1, 0, 0, 1, 0, 0}));
  gpu_destroy_video_encoder(e);
  gpu_destroy_texture(t);

  std::string dir = video_test_temp_dir();
  ASSERT_TRUE(video_test_write_file(dir + "/s.h264", stream));
  std::string types;
  for (char c : video_test_run("ffprobe -v error -show_entries frame=pict_type -of csv=p=0 '" + dir + "/s.h264' 2>&1"))
    if (c == 'I' || c == 'P' || c == 'B') types += c;
  EXPECT_EQ(types, "IPPIPP");
  // ffmpeg's own parse of the headers: SPS (7) and PPS (8) in front of both IDR slices (5).
  std::string nals;
  std::string trace = video_test_run("ffmpeg -v info -i '" + dir + "/s.h264' -c copy -bsf:v trace_headers -f null - 2>&1");
  for (size_t at = 0; (at = trace.find("nal_unit_type", at)) != std::string::npos; at++) {
    size_t eq = trace.find("= ", at);
    nals += trace.substr(eq + 2, trace.find('\n', eq) - eq - 2) + " ";
  }
  // The demuxer reads the first SPS and PPS once more as the stream's extradata.
  EXPECT_EQ(nals, "7 8 7 8 6 5 1 1 7 8 5 1 1 ") << trace;
  std::string vui = video_test_run("ffprobe -v error -show_entries stream=profile,color_range,color_space,color_primaries,"
                                   "has_b_frames -of compact=p=0 '" + dir + "/s.h264' 2>&1");
  EXPECT_EQ(vui, "profile=High|has_b_frames=0|color_range=tv|color_space=bt709|color_primaries=bt709\n");
  std::string decoded = video_test_run("ffmpeg -v error -i '" + dir + "/s.h264' -f rawvideo -pix_fmt rgba - 2>/dev/null");
  video_test_run("rm -rf '" + dir + "'");
  ASSERT_EQ(decoded.size(), px.size() * 6);
  // PSNR of the last picture against the pattern (RGB, through both conversions).
  f64 se = 0;
  const u8* last = (const u8*)decoded.data() + px.size() * 5;
  for (u32 i = 0; i < px.size(); i++)
    if (i % 4 != 3) se += ((f64)last[i] - px[i]) * ((f64)last[i] - px[i]);
  f64 psnr = 10.0 * log10(255.0 * 255.0 / (se / (64 * 48 * 3)));
  EXPECT_GE(psnr, 35.0);
}

// NVENC on a stand-in driver: API 12.0 is refused with the version message and 12.1 accepted; the
// driver's limits of 4096 x 4096 open 4096 x 2304 and refuse 8192 x 4320; the settings reach the
// driver; a forced keyframe
// comes out as an IDR with SPS and PPS in front, the next picture as a plain slice, each carrying
// its own picture; closing releases everything the driver gave.
TEST_F(GpuVideoTest, NvencOnAStandInDriver) {
  void* fake = dlopen(QX_FAKE_NVENC_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(fake, nullptr) << dlerror();
  auto setup = (void (*)(uint32_t, int, int, const uint8_t*))dlsym(fake, "fake_nvenc_setup");
  auto state = (void (*)(nvenc::Config*, nvenc::InitializeParams*, uint32_t*))dlsym(fake, "fake_nvenc_state");
  ASSERT_TRUE(setup && state);
  VkPhysicalDeviceIDProperties id = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES};
  VkPhysicalDeviceProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &id};
  vkGetPhysicalDeviceProperties2(g_gpu->physical, &props);

  setup(0xC0, 4096, 4096, id.deviceUUID);
  gpu_video_nvenc_set_libraries(QX_FAKE_NVENC_PATH, QX_FAKE_NVENC_PATH);
  EXPECT_EQ(make(64, 48, 2, GPU_VIDEO_ENCODER_NVENC), 0u);
  EXPECT_TRUE(log.has("video encode: NVENC needs API 12.1 (driver 531.61+), the driver offers 12.0"));

  setup(0xC1, 4096, 4096, id.deviceUUID);
  gpu_video_nvenc_set_libraries(QX_FAKE_NVENC_PATH, QX_FAKE_NVENC_PATH);
  log.lines.clear();
  GpuVideoEncoder big = make(4096, 2304, 2, GPU_VIDEO_ENCODER_NVENC);
  EXPECT_NE(big, 0u);
  gpu_destroy_video_encoder(big);
  EXPECT_EQ(make(8192, 4320, 2, GPU_VIDEO_ENCODER_NVENC), 0u);
  EXPECT_TRUE(log.has("video encode: NVENC H.264 is limited to 4096x4096, asked for 8192x4320"));

  std::vector<u8> px = pattern();
  GpuTexture t = upload(px);
  GpuVideoEncoderDesc desc = {64, 48, 30, 2000, 4, 1, GPU_VIDEO_ENCODER_NVENC};
  GpuVideoEncoder e = gpu_make_video_encoder(&desc);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(gpu_video_encoder_info(e).kind, (u32)GPU_VIDEO_ENCODER_NVENC);
  nvenc::Config config;
  nvenc::InitializeParams init;
  uint32_t live[4];
  state(&config, &init, live);
  EXPECT_EQ(config.gopLength, 0xFFFFFFFFu);
  EXPECT_EQ(config.frameIntervalP, 1);
  EXPECT_EQ(config.rcParams.rateControlMode, (u32)nvenc::RC_VBR);
  EXPECT_EQ(config.rcParams.averageBitRate, 2000000u);
  EXPECT_EQ(config.rcParams.maxBitRate, 4000000u);
  EXPECT_EQ(config.rcParams.vbvBufferSize, 2000000u);
  EXPECT_EQ(config.encodeCodecConfig.h264.repeatSPSPPS, 1u);
  EXPECT_EQ(config.encodeCodecConfig.h264.idrPeriod, 0xFFFFFFFFu);
  EXPECT_EQ(config.encodeCodecConfig.h264.h264VUIParameters.colourMatrix, 1u);
  EXPECT_EQ(init.enableEncodeAsync, 0u);
  EXPECT_EQ(init.tuningInfo, (u32)nvenc::TUNING_HIGH_QUALITY);
  EXPECT_EQ(init.frameRateNum, 30u);
  EXPECT_EQ(live[1], 4u);  // one registered input per surface

  for (u64 f = 0; f < 2; f++) {
    ASSERT_TRUE(capture_frame(e, t, f, f == 0));
    // On a loaded machine lavapipe may take seconds over its first capture (as the GPU layer
    // allows a software device).
    ASSERT_TRUE(gpu_video_encoder_wait(e, 60000));
    GpuVideoPacket p;
    ASSERT_TRUE(gpu_video_encoder_packet_begin(e, &p));
    EXPECT_EQ(p.frame, f);
    EXPECT_EQ(p.keyframe, f == 0 ? 1u : 0u);
    // The slice carries the captured picture's first luma byte (BT.709 limited range of the
    // pattern's top-left colour).
    u32 luma = (u32)lround(16 + 219 * (0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2]) / 255.0);
    std::vector<u8> want;
    if (f == 0) want = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
    std::vector<u8> slice = {0, 0, 0, 1, (u8)(f == 0 ? 0x65 : 0x41)};
    want.insert(want.end(), slice.begin(), slice.end());
    ASSERT_EQ(p.size, want.size() + 1);
    EXPECT_EQ(std::vector<u8>(p.data, p.data + want.size()), want);
    EXPECT_NEAR(p.data[want.size()], luma, 2);
    gpu_video_encoder_packet_end(e);
  }
  gpu_destroy_video_encoder(e);
  gpu_destroy_texture(t);
  state(&config, &init, live);
  EXPECT_EQ(live[0] + live[1] + live[2] + live[3], 0u);
  dlclose(fake);
}

}  // namespace
