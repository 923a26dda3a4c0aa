// The start-up splash: the mark's checks, texture sizes, timing, the rectangle, the calls made
// through the GPU and XR tables in order, and the headset panel's placement (against numpy).
#include <gtest/gtest.h>

#include <math.h>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/splash/splash.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_log.h"

namespace {

// Collects log messages while it is alive. The sink is a plain function, so the object arrives
// through the user pointer, and the lock covers messages logged from other threads. The destructor
// removes the sink, since the pointer would otherwise outlast the object.
struct LogCapture {
  std::mutex lock;
  std::vector<std::string> messages;
  static void sink(const LogSinkRecord* r, void* user) {
    LogCapture* c = (LogCapture*)user;
    std::lock_guard<std::mutex> g(c->lock);
    c->messages.emplace_back(r->message, r->message_len);
  }
  LogCapture() { os_log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
};

const char* kStale =
    "splash: the embedded mark (embed_vantro_splash) is missing or stale; it shows without the mark. Rebuild the "
    "engine: qxbuild cook, then build";

// Records every GPU and XR call as a line of text.
struct Recorder {
  std::vector<std::string> calls;
  // Textures and pipelines draw their handles from this one counter, so the numbers show the order
  // of creation: the mark's texture becomes 100 and the pipeline 101. The expected call lists
  // depend on that.
  u64 next = 100;
  // What quad_create hands back: 0 is a usable quad, and a test sets -1 to play a runtime that
  // refuses it.
  i32 quad_result = 0;
  bool frame_open = true;
  SplashViewState view{};
  // Holds the latest upload, as each one replaces the one before.
  std::vector<f32> uniforms;

  static Recorder* self(void* u) { return (Recorder*)u; }
  // The lambdas capture nothing, because they must convert to plain function pointers. They reach
  // the recorder through user, so it has to stay in place while the table is in use.
  SplashGpuOps gpu() {
    SplashGpuOps o{};
    o.user = this;
    o.texture_make = [](void* u, const char* name, u32 w, u32 h, u32 mips, u32 fmt, const void*, u64 size) -> u64 {
      self(u)->calls.push_back("texture " + std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h) + " mips " +
                               std::to_string(mips) + " format " + std::to_string(fmt) + " bytes " + std::to_string(size));
      return self(u)->next++;
    };
    o.texture_destroy = [](void* u, u64 t) { self(u)->calls.push_back("destroy texture " + std::to_string(t)); };
    o.pipeline_make = [](void* u, const char* name, u32 fmt) -> u64 {
      self(u)->calls.push_back("pipeline " + std::string(name) + " " + std::to_string(fmt));
      return self(u)->next++;
    };
    o.pipeline_destroy = [](void* u, u64 p) { self(u)->calls.push_back("destroy pipeline " + std::to_string(p)); };
    o.pass_begin_window = [](void* u) { self(u)->calls.push_back("pass window"); };
    o.pass_begin_image = [](void* u, u64 i) { self(u)->calls.push_back("pass image " + std::to_string(i)); };
    o.pass_end = [](void* u) { self(u)->calls.push_back("pass end"); };
    o.pipeline_apply = [](void* u, u64 p) { self(u)->calls.push_back("apply " + std::to_string(p)); };
    o.uniforms = [](void* u, u32 slot, const void* data, u32 size) {
      self(u)->calls.push_back("uniforms " + std::to_string(slot) + " " + std::to_string(size));
      // size is in bytes: an upload of 32 becomes eight floats.
      self(u)->uniforms.assign((const f32*)data, (const f32*)data + size / 4);
    };
    o.texture_bind = [](void* u, u32 slot, u64 t) { self(u)->calls.push_back("bind " + std::to_string(slot) + " " + std::to_string(t)); };
    o.draw = [](void* u, u32 v, u32 i) { self(u)->calls.push_back("draw " + std::to_string(v) + " " + std::to_string(i)); };
    return o;
  }
  SplashXrOps xr() {
    SplashXrOps o{};
    o.user = this;
    o.session_running = [](void*, void*) { return true; };
    o.frame_open = [](void* u, void*) { return self(u)->frame_open; };
    o.view_state = [](void* u, void*, SplashViewState* out) { *out = self(u)->view; };
    o.quad_create = [](void* u, void*, u32 w, u32 h) {
      self(u)->calls.push_back("quad " + std::to_string(w) + "x" + std::to_string(h));
      return self(u)->quad_result;
    };
    // The made-up image 77 and format 37 turn up again in the expected calls, which shows that
    // both are taken from the acquired image.
    o.quad_acquire = [](void* u, void*, i32 q, u64* image, u32* fmt) {
      self(u)->calls.push_back("acquire " + std::to_string(q));
      *image = 77, *fmt = 37;
      return true;
    };
    // The position and orientation are not recorded here; the panel test reads them from the
    // splash state instead.
    o.quad_submit = [](void* u, void*, i32 q, const f32*, const f32*, f32 w, f32 h, u32 order) {
      char line[96];
      snprintf(line, sizeof(line), "submit %d %.1fx%.1f %u", q, w, h, order);
      self(u)->calls.push_back(line);
    };
    o.quad_destroy = [](void* u, void*, i32 q) { self(u)->calls.push_back("destroy quad " + std::to_string(q)); };
    return o;
  }
};

struct SplashFixture : ::testing::Test {
  Recorder rec;
  void SetUp() override {
    qx_main_thread_set();
    SplashGpuOps g = rec.gpu();
    splash_set_gpu_ops(&g);
    splash_set_xr_ops(nullptr);
  }
  void TearDown() override {
    // The tables carry a pointer to rec, which is destroyed with the fixture, so they are taken
    // out after each test.
    splash_set_gpu_ops(nullptr);
    splash_set_xr_ops(nullptr);
  }
};

// A copy of the built-in mark that a test may spoil.
std::vector<u8> mark_copy() {
  u64 size = 0;
  const SplashImageBlobAsset* m = splash_builtin_image(&size);
  // The pixel offset counts from the pixels field itself and not from a fixed address, so it still
  // holds in the copy.
  return std::vector<u8>((const u8*)m, (const u8*)m + size);
}

}  // namespace

TEST(Splash, BuiltInMarkIsAFullChainOfBoxMeans) {
  u64 size = 0;
  const SplashImageBlobAsset* m = splash_builtin_image(&size);
  ASSERT_TRUE(splash_load_image(m, size));
  EXPECT_EQ(m->width, 844u);
  EXPECT_EQ(m->height, 789u);
  // Halving 844 x 789 with rounding down gives 422 x 394, 211 x 197 and so on to 1 x 1, which is
  // ten levels. At one byte per pixel they add up to 665916 + 166268 + 41567 + ... + 1 = 887415.
  EXPECT_EQ(m->mip_count, 10u);
  EXPECT_EQ(m->pixels.size, 887415u);
  EXPECT_EQ(m->header.asset_size, size);
  const u8* px = (const u8*)&m->pixels + m->pixels.offset;
  // Level 1 follows from level 0 by rounded 2 x 2 means; the mark is neither empty nor full.
  const u8* l1 = px + 844 * 789;
  u32 mismatches = 0, lit = 0;
  // 789 is odd, so level 1 has 394 rows and the last row of level 0 plays no part in it.
  for (u32 y = 0; y < 394; y++)
    for (u32 x = 0; x < 422; x++) {
      u32 s = px[(2 * y) * 844 + 2 * x] + px[(2 * y) * 844 + 2 * x + 1] + px[(2 * y + 1) * 844 + 2 * x] +
              px[(2 * y + 1) * 844 + 2 * x + 1];
      // Adding 2 before dividing rounds halves up: a sum of 6 has the mean 1.5 and gives 2, while
      // a sum of 5 gives 1.
      mismatches += l1[y * 422 + x] != (s + 2) / 4;
    }
  for (u32 i = 0; i < 844 * 789; i++) lit += px[i] > 127;
  EXPECT_EQ(mismatches, 0u);
  // The bounds are a tenth and a half of the 665916 pixels, wide enough for a redrawn mark but not
  // for a blank or solid one.
  EXPECT_GT(lit, 844u * 789 / 10);
  EXPECT_LT(lit, 844u * 789 / 2);
}

TEST(Splash, RefusedMarks) {
  struct Case {
    const char* what;
    // The size is passed by pointer so that a case can shorten the blob without touching its
    // fields.
    void (*spoil)(SplashImageBlobAsset* m, u64* size);
  } cases[] = {
      {"mip chain one short", [](SplashImageBlobAsset* m, u64*) { m->mip_count = 9; }},
      {"pixel count one short", [](SplashImageBlobAsset* m, u64*) { m->pixels.size -= 1; }},
      {"magic", [](SplashImageBlobAsset* m, u64*) { m->header.magic[1] = 'X'; }},
      {"type", [](SplashImageBlobAsset* m, u64*) { m->header.asset_type_hash = reflect_typehash("TextureBlobAsset"); }},
      {"element type", [](SplashImageBlobAsset* m, u64*) { m->pixels.typehash = reflect_typehash("u16"); }},
      {"element size", [](SplashImageBlobAsset* m, u64*) { m->pixels.type_size = 2; }},
      {"zero width", [](SplashImageBlobAsset* m, u64*) { m->width = 0; }},
      {"pixels past the blob", [](SplashImageBlobAsset* m, u64* size) { *size -= 1; }},
      {"pixels before the blob", [](SplashImageBlobAsset* m, u64*) { m->pixels.offset = -1000; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one spoiled field is the sole reason for the refusal.
    std::vector<u8> bytes = mark_copy();
    u64 size = bytes.size();
    c.spoil((SplashImageBlobAsset*)bytes.data(), &size);
    EXPECT_FALSE(splash_load_image((const SplashImageBlobAsset*)bytes.data(), size)) << c.what;
  }
  EXPECT_FALSE(splash_load_image(nullptr, 0));

  // A refused mark is logged and the splash shows with an empty one-pixel texture.
  LogCapture log;
  Recorder rec;
  qx_main_thread_set();
  SplashGpuOps g = rec.gpu();
  splash_set_gpu_ops(&g);
  std::vector<u8> bytes = mark_copy();
  ((SplashImageBlobAsset*)bytes.data())->mip_count = 9;
  SplashState s;
  splash_begin(&s, true, (const SplashImageBlobAsset*)bytes.data(), bytes.size());
  // Compares the whole list, so the message must appear once and no other may join it.
  EXPECT_EQ(log.messages, std::vector<std::string>{kStale});
  EXPECT_EQ(s.image, nullptr);
  EXPECT_EQ(splash_frame(&s, 0.01f, false, nullptr, 640, 480), 1u);
  EXPECT_EQ(rec.calls[0], "texture splash mark (missing) 1x1 mips 1 format 9 bytes 1");
  // Ending comes before the table is removed, because the texture and pipeline are released
  // through it.
  splash_end(&s, nullptr);
  splash_set_gpu_ops(nullptr);
}

TEST(Splash, TextureDataSize) {
  struct Case {
    // The rows give kind, format, width, height, depth or layers, and mip count. In the first two,
    // format 9 takes one byte per pixel, so leaving out the tenth level, a single pixel, lowers
    // the size by 1. An unknown format must give 0.
    TextureDataDesc desc;
    u64 bytes;
  } cases[] = {
      {{0, 9, 844, 789, 1, 10}, 887415},
      {{0, 9, 844, 789, 1, 9}, 887414},
      {{0, 0, 4, 4, 1, 0}, 64},          // 0 mips count as 1
      {{0, 7, 2, 2, 5, 2}, 80},          // 2-D ignores depth: (4 + 1) x 16
      {{2, 1, 4, 4, 4, 3}, 4 * (64 + 8 + 1)},  // volume: depth halves too
      {{1, 4, 4, 2, 6, 2}, 2 * 6 * (8 + 2)},   // layers stay
      {{3, 9, 8, 8, 0, 1}, 64},          // layer count 0 counts as 1
      {{0, 16, 8, 8, 1, 1}, 0},          // unknown format
      {{0, 15, 1, 1, 1, 4}, 8},          // past 1 x 1 the levels stay 1 x 1
  };
  for (const Case& c : cases) EXPECT_EQ(texture_data_size(&c.desc), c.bytes) << c.desc.kind << " " << c.desc.format;
}

TEST_F(SplashFixture, TimingWithLoadsDoneAndNeverDone) {
  LogCapture log;
  u64 size = 0;
  const SplashImageBlobAsset* mark = splash_builtin_image(&size);
  SplashState s;
  splash_begin(&s, true, mark, size);
  u32 frames = 0;
  while (splash_frame(&s, 1.0f / 60, false, nullptr, 0, 0)) frames++;
  // 2.5 s at 60 frames per second is 150 frames. The window size is 0 x 0, so nothing is drawn,
  // yet the time still runs.
  EXPECT_NEAR(frames, 150u, 2u);
  ASSERT_EQ(log.messages.size(), 1u);
  f32 reported = 0;
  ASSERT_EQ(sscanf(log.messages[0].c_str(), "splash: done after %f s", &reported), 1) << log.messages[0];
  EXPECT_NEAR(reported, 2.5f, 2.0f / 60);
  EXPECT_EQ(s.active, 0u);
  // A finished splash stays finished: a further frame returns 0 and does not start it again.
  EXPECT_EQ(splash_frame(&s, 1.0f / 60, false, nullptr, 0, 0), 0u);

  // Loads never finish: the fade starts at 30 s. A 1 s frame counts as 1 s (wall time); a
  // negative one as nothing.
  splash_begin(&s, true, mark, size);
  // The third argument says that loads are still pending, which holds the splash in phase 0 until
  // its time limit.
  splash_frame(&s, 1.0f, true, nullptr, 0, 0);
  EXPECT_FLOAT_EQ(s.shown_time, 1.0f);
  splash_frame(&s, -1.0f, true, nullptr, 0, 0);
  EXPECT_FLOAT_EQ(s.shown_time, 1.0f);
  while (s.phase == 0) splash_frame(&s, 0.05f, true, nullptr, 0, 0);
  // The steps are 0.05 s, so the limit can be passed by up to one step; the next check makes sure
  // the fade did not start early.
  EXPECT_NEAR(s.shown_time, 30.0f, 0.06f);
  EXPECT_GE(s.shown_time, 30.0f);
  splash_frame(&s, 0.1f, true, nullptr, 0, 0);
  // The fade removes 2 per second, so 0.1 s leaves 0.8 and a full fade takes 0.5 s. The remaining
  // 2 s of the 2.5 s are the time at full strength.
  EXPECT_NEAR(s.alpha, 1.0f - 2 * 0.1f, 1e-6);
  splash_end(&s, nullptr);

  // At 2 frames per second the splash still lasts 2.5 s of wall time (4 frames drawn, the fifth
  // ends it), not 38 frames.
  LogCapture slow;
  splash_begin(&s, true, mark, size);
  frames = 0;
  while (splash_frame(&s, 0.5f, false, nullptr, 0, 0)) frames++;
  EXPECT_EQ(frames, 4u);
  // The second capture took over as the sink when it was made, so the message lands there and not
  // in the first.
  ASSERT_EQ(slow.messages.size(), 1u);
  EXPECT_EQ(slow.messages[0], "splash: done after 2.500 s");

  // Begun with the flag off, the splash is over at once: the first frame returns 0 even with a
  // window to draw into.
  splash_begin(&s, false, mark, size);
  EXPECT_EQ(splash_frame(&s, 0.1f, false, nullptr, 640, 480), 0u);
}

TEST_F(SplashFixture, MarkRectangleIsCentredAndLimited) {
  u64 size = 0;
  SplashState s;
  const SplashImageBlobAsset* mark = splash_builtin_image(&size);
  splash_begin(&s, true, mark, size);
  f32 r[8];
  // r holds the left and top edge, then width and height, as fractions of the target, followed by
  // the opacity and three zeros. The mark takes 0.28 of the height, here 140 of 500 pixels, and
  // the width follows from its aspect.
  splash_rect(&s, 1000, 500, SPLASH_WINDOW_SCALE, r);
  EXPECT_NEAR(r[3] * 500, 140.0f, 1e-3);
  EXPECT_NEAR(r[2] * 1000, 844.0f / 789.0f * 140.0f, 1e-3);  // about 150
  EXPECT_NEAR(r[0] * 1000 + r[2] * 1000 / 2, 500.0f, 1e-3);
  EXPECT_NEAR(r[1] * 500 + r[3] * 500 / 2, 250.0f, 1e-3);
  EXPECT_EQ(r[4], 1.0f);
  EXPECT_EQ(r[5] + r[6] + r[7], 0.0f);

  // A very wide mark stops at 90 % of the width, keeping its aspect.
  std::vector<u8> bytes = mark_copy();
  SplashImageBlobAsset* wide = (SplashImageBlobAsset*)bytes.data();
  // The rectangle is worked out from these two numbers, so the pixels can stay as they are. At 140
  // pixels high the mark would be 5600 wide; the limit of 900 brings the height down to 22.5, and
  // the left edge is (1 - 0.9) / 2 = 0.05.
  wide->width = 4000, wide->height = 100;
  s.image = wide;
  splash_rect(&s, 1000, 500, SPLASH_WINDOW_SCALE, r);
  EXPECT_NEAR(r[2], 0.9f, 1e-6);
  EXPECT_NEAR(r[3] * 500, 900.0f * 100 / 4000, 1e-3);
  EXPECT_NEAR(r[0], 0.05f, 1e-6);
  // The image points into this test's own vector, so the state lets go of it before the splash is
  // ended.
  s.image = nullptr;
  splash_end(&s, nullptr);
}

TEST_F(SplashFixture, WindowCallsInOrderAndEverythingReleased) {
  u64 size = 0;
  SplashState s;
  const SplashImageBlobAsset* mark = splash_builtin_image(&size);
  splash_begin(&s, true, mark, size);
  ASSERT_EQ(splash_frame(&s, 0.01f, false, nullptr, 1000, 500), 1u);
  ASSERT_EQ(splash_frame(&s, 0.01f, false, nullptr, 1000, 500), 1u);
  ASSERT_EQ(splash_frame(&s, 0.01f, false, nullptr, 0, 500), 1u);  // nothing to draw into: no calls
  // One frame's drawing. The texture and pipeline are made ahead of the first frame and reused, so
  // the second adds nothing but this list again.
  std::vector<std::string> frame = {"pass window", "apply 101", "uniforms 0 32", "bind 0 100", "draw 3 1", "pass end"};
  std::vector<std::string> want = {"texture splash mark 844x789 mips 10 format 9 bytes 887415", "pipeline splash 0"};
  want.insert(want.end(), frame.begin(), frame.end());
  want.insert(want.end(), frame.begin(), frame.end());
  EXPECT_EQ(rec.calls, want);
  ASSERT_EQ(rec.uniforms.size(), 8u);
  EXPECT_NEAR(rec.uniforms[3], 0.28f, 1e-6);
  rec.calls.clear();
  while (splash_frame(&s, 1.0f / 15, false, nullptr, 1000, 500)) {}
  std::vector<std::string> tail(rec.calls.end() - 2, rec.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"destroy pipeline 101", "destroy texture 100"}));
  // At 15 frames per second each step lowers the opacity by 2 / 15, about 0.133, so the last frame
  // drawn before it reaches 0 can show no more than that.
  EXPECT_NEAR(rec.uniforms[4], 0.0f, 0.15f);  // the last drawn frame was nearly faded out
}

TEST_F(SplashFixture, HeadsetPanel) {
  LogCapture log;
  SplashXrOps x = rec.xr();
  splash_set_xr_ops(&x);
  // Serves just as a non-null session address; the recorder's functions ignore it.
  int xr_session = 0;
  rec.view.has_pose = 1, rec.view.view_count = 2;
  // The eyes are 0.06 apart, and their midpoint (0, 1.6, 0.2) is the head position that the numpy
  // check starts from.
  f32 eyes[2][3] = {{-0.03f, 1.6f, 0.2f}, {0.03f, 1.6f, 0.2f}};
  memcpy(rec.view.position, eyes, sizeof(eyes));
  // Turned left and pitched down: the panel keeps to the horizontal heading.
  f32 q[4] = {-0.16773126f, 0.25286567f, 0.04494346f, 0.95154852f};
  memcpy(rec.view.orientation[0], q, sizeof(q));
  memcpy(rec.view.orientation[1], q, sizeof(q));
  u64 size = 0;
  SplashState s;
  const SplashImageBlobAsset* mark = splash_builtin_image(&size);
  splash_begin(&s, true, mark, size);
  ASSERT_EQ(splash_frame(&s, 0.01f, false, &xr_session, 1000, 500), 1u);
  // The panel takes the place of the window: no window pass appears, although a window size is
  // given. The pipeline is made after the image is acquired, because its format comes from that
  // image. The quad's 1024 x 768 pixels and its size of 1.2 x 0.9 have the same 4:3 shape.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"texture splash mark 844x789 mips 10 format 9 bytes 887415", "quad 1024x768",
                                                 "acquire 0", "pipeline splash 37", "pass image 77", "apply 101",
                                                 "uniforms 0 32", "bind 0 100", "draw 3 1", "pass end",
                                                 "submit 0 1.2x0.9 1000"}));
  EXPECT_NEAR(rec.uniforms[3], 0.7f, 1e-6);

  // The same placement from numpy (quaternion rotation of -z, projected, 2 m ahead).
  std::string cmd =
      "/usr/bin/python3 -c \"import numpy as np\n"
      "x,y,z,w=-0.16773126,0.25286567,0.04494346,0.95154852\n"
      "R=np.array([[1-2*(y*y+z*z),2*(x*y-w*z),2*(x*z+w*y)],[2*(x*y+w*z),1-2*(x*x+z*z),2*(y*z-w*x)],[2*(x*z-w*y),2*(y*z+w*x),1-2*(x*x+y*y)]])\n"
      "f=R@np.array([0,0,-1.0]); f[1]=0; f/=np.linalg.norm(f)\n"
      "p=np.array([0,1.6,0.2])+2*f; yaw=np.arctan2(-f[0],-f[2])\n"
      "print(p[0],p[1],p[2],np.sin(yaw/2),np.cos(yaw/2))\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  double want[5];
  // Five numbers must be read: the position, then the sine and cosine of half the yaw. These are y
  // and w of a turn about the vertical axis.
  ASSERT_EQ(fscanf(p, "%lf %lf %lf %lf %lf", &want[0], &want[1], &want[2], &want[3], &want[4]), 5) << "numpy missing?";
  pclose(p);
  EXPECT_NEAR(s.panel_position[0], want[0], 1e-5);
  EXPECT_NEAR(s.panel_position[1], want[1], 1e-5);
  EXPECT_NEAR(s.panel_position[2], want[2], 1e-5);
  EXPECT_NEAR(s.panel_orientation[1], want[3], 1e-5);
  EXPECT_NEAR(s.panel_orientation[3], want[4], 1e-5);
  rec.calls.clear();
  splash_end(&s, &xr_session);
  // Ending early releases the quad as well, after the pipeline and texture.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"destroy pipeline 101", "destroy texture 100", "destroy quad 0"}));

  // Looking straight down: the panel goes 2 m along -z unturned. No pose: not placed.
  SplashViewState down{};
  down.has_pose = 1, down.view_count = 1;
  // A quarter turn about x points the view along -y. Its horizontal part vanishes, which leaves no
  // heading to follow, so the placement falls back to a fixed direction.
  f32 d[4] = {-0.70710678f, 0, 0, 0.70710678f};
  memcpy(down.orientation[0], d, sizeof(d));
  f32 pos[3], ori[4];
  ASSERT_TRUE(splash_panel_place(&down, pos, ori));
  EXPECT_EQ(pos[2], -2.0f);
  EXPECT_EQ(ori[1], 0.0f);
  EXPECT_EQ(ori[3], 1.0f);
  down.has_pose = 0;
  EXPECT_FALSE(splash_panel_place(&down, pos, ori));

  // A refused quad is logged once and not retried; a closed XR frame draws nothing.
  rec.quad_result = -1;
  rec.calls.clear();
  splash_begin(&s, true, mark, size);
  splash_frame(&s, 0.01f, false, &xr_session, 1000, 500);
  splash_frame(&s, 0.01f, false, &xr_session, 1000, 500);
  rec.frame_open = false;
  size_t before = rec.calls.size();
  splash_frame(&s, 0.01f, false, &xr_session, 1000, 500);
  // The count of calls stays the same, so a frame that is not open causes neither drawing nor
  // another attempt at the quad.
  EXPECT_EQ(rec.calls.size(), before);
  u32 refusals = 0;
  for (const std::string& m : log.messages) refusals += m == "splash: the XR runtime refused the splash panel's quad layer";
  EXPECT_EQ(refusals, 1u);
  u32 quads = 0;
  // rfind with position 0 tests whether the line starts with the word, so "destroy quad" is not
  // counted.
  for (const std::string& c : rec.calls) quads += c.rfind("quad ", 0) == 0;
  EXPECT_EQ(quads, 1u);
  splash_end(&s, &xr_session);
}
