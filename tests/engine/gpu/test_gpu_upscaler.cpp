// The hardware temporal upscaler against a scripted runtime with the vendor id forced to NVIDIA,
// and on lavapipe as it is (runtime never touched, "unavailable", nothing logged).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gpu_test_util.h"
#include "lib/base/base_utf8.h"
#include "os/system/os_env.h"

namespace {

// A parameter block keyed by name. Every number is stored as f64, which holds any i32, u32 or f32
// exactly, so tests can compare with equality. Resources live in a map of their own.
struct FakeParams {
  std::map<std::string, f64> values;
  std::map<std::string, void*> resources;
};

// What the scripted runtime answers and what it saw.
struct FakeRuntime {
  // In all the result fields 1 means success. Any other value is returned unchanged, so a test can
  // look for the same code in the log.
  i32 init_result = 1;
  i32 caps_result = 1;
  i32 available = 1;
  i32 needs_driver = 0;
  u32 min_major = 0, min_minor = 0;
  i32 callback_result = 1;
  // Zero by default, which exercises the fallback to the optimal size.
  u32 dynamic_min = 0;
  i32 create_result = 1;
  i32 evaluate_result = 1;
  volatile u32 hold_init = 0;  // the init spins while set (the loading window)
  u32 inits = 0, shutdowns = 0, creates = 0, evaluates = 0, released_features = 0, destroyed_params = 0;
  std::string data_path;
  // Holds the blocks handed out and not yet destroyed. TearDown expects it to be empty.
  std::vector<FakeParams*> live_params;
  FakeParams* last_created = nullptr;
  void* last_create_list = nullptr;
};
// The table holds plain function pointers made from lambdas without captures, so they reach the
// test's state through this pointer. It must be set before any table call.
FakeRuntime* g_fake;

// Computes render sizes from the output size and quality value already stored in the block. The
// quality value is added to the width so that a test can read it back: width 2000 and value 5 give
// 1005, height 1000 gives 500.
i32 fake_callback(void* p) {
  FakeParams* params = (FakeParams*)p;
  // A failure returns before any output is written.
  if (g_fake->callback_result != 1) return g_fake->callback_result;
  params->values["OutWidth"] = params->values["Width"] * 0.5 + params->values["PerfQualityValue"];
  params->values["OutHeight"] = params->values["Height"] * 0.5;
  params->values["DLSS.Get.Dynamic.Min.Render.Width"] = g_fake->dynamic_min;
  params->values["DLSS.Get.Dynamic.Min.Render.Height"] = g_fake->dynamic_min;
  params->values["DLSS.Get.Dynamic.Max.Render.Width"] = params->values["Width"];
  params->values["DLSS.Get.Dynamic.Max.Render.Height"] = params->values["Height"];
  return 1;
}

// Allocates a block and records it as live. It belongs to the caller until destroy_parameters
// deletes it.
FakeParams* new_params() {
  FakeParams* p = new FakeParams();
  g_fake->live_params.push_back(p);
  return p;
}

// Builds the scripted function table. It is static, so the returned pointer stays valid while the
// table is installed, and every call returns the same one.
const GpuNgxRuntime* fake_table() {
  static GpuNgxRuntime t = {};
  t.init = [](const char* project, u32 engine, const char* version, const u16* path, void*, void (*log)(const char*), u32 sdk) -> i32 {
    // Counted before the spin, so another thread can see that init has been entered while it is
    // still held.
    g_fake->inits++;
    while (g_fake->hold_init) usleep(100);
    EXPECT_STREQ(version, "0.5.0");
    EXPECT_EQ(engine, 0u);
    EXPECT_EQ(sdk, 0x15u);
    EXPECT_NE(project, nullptr);
    // The path arrives as zero-terminated UTF-16. Its units are counted and converted to UTF-8 so
    // that tests can compare it as a std::string.
    u32 n = 0;
    while (path[n]) n++;
    char utf8[2048];
    u32 bytes = utf16_to_utf8(path, n, utf8, sizeof(utf8));
    g_fake->data_path.assign(utf8, bytes);
    log("runtime says hello");
    return g_fake->init_result;
  };
  t.get_capability_parameters = [](void** out) -> i32 {
    // Fails before allocating, so the caller has no block to destroy in this case.
    if (g_fake->caps_result != 1) return g_fake->caps_result;
    FakeParams* p = new_params();
    p->values["SuperSampling.Available"] = g_fake->available;
    p->values["SuperSampling.NeedsUpdatedDriver"] = g_fake->needs_driver;
    p->values["SuperSampling.MinDriverVersionMajor"] = g_fake->min_major;
    p->values["SuperSampling.MinDriverVersionMinor"] = g_fake->min_minor;
    *out = p;
    return 1;
  };
  t.allocate_parameters = [](void** out) -> i32 {
    *out = new_params();
    return 1;
  };
  t.create_feature = [](void* list, u32, void* params, void** out) -> i32 {
    // The call, its parameter block and its command list are recorded even when creation is
    // scripted to fail. On success the handle is a distinct non-null number, 0x1001 for the first,
    // that the fake never dereferences.
    g_fake->creates++;
    g_fake->last_created = (FakeParams*)params;
    g_fake->last_create_list = list;
    if (g_fake->create_result != 1) return g_fake->create_result;
    *out = (void*)(uintptr_t)(0x1000 + g_fake->creates);
    return 1;
  };
  t.evaluate_feature = [](void*, void*, void*) -> i32 {
    g_fake->evaluates++;
    return g_fake->evaluate_result;
  };
  t.release_feature = [](void*) -> i32 {
    g_fake->released_features++;
    return 1;
  };
  t.destroy_parameters = [](void* p) -> i32 {
    g_fake->destroyed_params++;
    // Takes the block off the live list before deleting it. new_params records each block once, so
    // at most one element matches.
    for (size_t i = 0; i < g_fake->live_params.size(); i++)
      if (g_fake->live_params[i] == p) g_fake->live_params.erase(g_fake->live_params.begin() + (long)i);
    delete (FakeParams*)p;
    return 1;
  };
  t.shutdown = [](void*) -> i32 {
    g_fake->shutdowns++;
    return 1;
  };
  t.set_i32 = [](void* p, const char* name, i32 v) { ((FakeParams*)p)->values[name] = v; };
  t.set_u32 = [](void* p, const char* name, u32 v) { ((FakeParams*)p)->values[name] = v; };
  t.set_f32 = [](void* p, const char* name, f32 v) { ((FakeParams*)p)->values[name] = v; };
  t.set_resource = [](void* p, const char* name, void* r) { ((FakeParams*)p)->resources[name] = r; };
  // A name that was never set reads as 0, because the map inserts a zero, and the call still
  // reports success.
  t.get_i32 = [](void* p, const char* name, i32* out) -> i32 {
    *out = (i32)((FakeParams*)p)->values[name];
    return 1;
  };
  t.get_u32 = [](void* p, const char* name, u32* out) -> i32 {
    *out = (u32)((FakeParams*)p)->values[name];
    return 1;
  };
  // Hands out fake_callback whatever name is asked for.
  t.get_callback = [](void*, const char*, i32 (**out)(void*)) -> i32 {
    *out = fake_callback;
    return 1;
  };
  return &t;
}

class GpuUpscalerTest : public GpuDeviceTest {
 protected:
  FakeRuntime fake;
  // mkdtemp replaces the X characters in place, so this has to be a writable array, and each test
  // gets a folder of its own.
  char data_home[64] = "/tmp/qx-ngx-XXXXXX";
  void SetUp() override {
    GpuDeviceTest::SetUp();
    g_fake = &fake;
    ASSERT_NE(mkdtemp(data_home), nullptr);
    // Redirects the user data folder, so the path given to the runtime lies inside the temporary
    // folder.
    setenv("XDG_DATA_HOME", data_home, 1);
  }
  void TearDown() override {
    // The base teardown goes first, while the table is installed and g_fake still points at the
    // fake, so that calls it makes into the runtime find their state. Only then are leftover
    // blocks checked and g_fake cleared.
    GpuDeviceTest::TearDown();
    gpu_vk_ngx_install_runtime(nullptr);
    EXPECT_TRUE(fake.live_params.empty()) << "parameter blocks left";
    std::string rm = std::string("rm -rf ") + data_home;
    EXPECT_EQ(system(rm.c_str()), 0);
    g_fake = nullptr;
  }
  // A device whose adapter reads as NVIDIA, with the scripted runtime installed.
  void nvidia(bool with_runtime = true) {
    // The runtime is installed before the device is made, and the vendor id is overwritten
    // afterwards, since the adapter belongs to the device. Both must be in place before the first
    // upscaler query, whose answer is remembered. A null table stands for a platform without the
    // runtime.
    gpu_vk_ngx_install_runtime(with_runtime ? fake_table() : nullptr);
    ASSERT_TRUE(make_device());
    g_gpu->adapter.vendor_id = GPU_VENDOR_NVIDIA;
  }
  // Makes an upscaler from render size and output size, in that order. The last two values are the
  // motion scales; -2.0 comes back as MV.Scale.Y.
  GpuTemporalUpscaler make(u32 rw, u32 rh, u32 ow, u32 oh, u32 inverted = 0) {
    GpuTemporalUpscalerDesc desc = {rw, rh, ow, oh, GPU_TEXTURE_FORMAT_RGBA16F, inverted, 1.5f, -2.0f};
    return gpu_make_temporal_upscaler(&desc);
  }
};

}  // namespace

TEST_F(GpuUpscalerTest, LavapipeNeverTouchesTheRuntime) {
  gpu_vk_ngx_install_runtime(fake_table());
  ASSERT_TRUE(make_device());
  gpu_temporal_upscaler_preload();
  // The vendor id is left as lavapipe reports it, so preload settles the answer at once, with no
  // loading window and without calling init, even though a runtime is installed.
  EXPECT_EQ(g_gpu->ngx_load_state, 2);
  EXPECT_FALSE(gpu_temporal_upscaler_loading());
  EXPECT_FALSE(gpu_supports_temporal_upscaler());
  GpuTemporalUpscalerSettings s;
  EXPECT_FALSE(gpu_temporal_upscaler_settings(1, 1920, 1080, &s));
  EXPECT_EQ(make(960, 540, 1920, 1080), 0u);
  EXPECT_EQ(fake.inits, 0u);
  EXPECT_EQ(log.count("ngx"), 0u);
}

TEST_F(GpuUpscalerTest, NvidiaWithoutARuntimeFailsOnceAndQuietly) {
  nvidia(false);
  EXPECT_FALSE(gpu_supports_temporal_upscaler());
  // The second query must use the remembered failure; the log counts below prove that nothing was
  // tried or reported twice.
  EXPECT_FALSE(gpu_supports_temporal_upscaler());
  EXPECT_EQ(log.count("ngx: init failed (no runtime on this platform)"), 1u);
  EXPECT_EQ(log.count("ngx"), 1u);
}

TEST_F(GpuUpscalerTest, PreloadRunsOnItsThreadAndTheQueryJoins) {
  nvidia();
  // Set before preload, so the worker stays inside init and the loading state can be observed
  // reliably.
  fake.hold_init = 1;
  gpu_temporal_upscaler_preload();
  EXPECT_TRUE(gpu_temporal_upscaler_loading());
  // Released from another thread while the main thread joins.
  std::thread releaser([&] {
    while (fake.inits == 0) usleep(100);
    fake.hold_init = 0;
  });
  // This query blocks until the worker has finished. The main thread therefore cannot clear
  // hold_init itself, and without the releaser the test would hang.
  EXPECT_TRUE(gpu_supports_temporal_upscaler());
  releaser.join();
  EXPECT_FALSE(gpu_temporal_upscaler_loading());
  // Zero synchronous loads and a single init show that the query joined the worker instead of
  // loading a second time.
  EXPECT_EQ(g_gpu->ngx_sync_loads, 0u);
  EXPECT_EQ(fake.inits, 1u);
  EXPECT_TRUE(log.has("ngx: runtime says hello"));
  EXPECT_TRUE(log.has("ngx: DLSS super resolution available"));
  std::string want = std::string(data_home) + "/";
  EXPECT_EQ(fake.data_path.compare(0, want.size(), want), 0) << fake.data_path;
  EXPECT_EQ(fake.data_path.substr(fake.data_path.size() - 4), "/ngx");
  gpu_temporal_upscaler_preload();  // decided: nothing more
  EXPECT_EQ(fake.inits, 1u);
}

TEST_F(GpuUpscalerTest, SynchronousLoadAndTheProgramFolderFallback) {
  // Folders cannot be created under /proc, so the data folder fails and the program's own folder
  // is used. This has to replace the value from SetUp before the runtime loads.
  setenv("XDG_DATA_HOME", "/proc/qx-no-such-folder", 1);
  nvidia();
  EXPECT_TRUE(gpu_supports_temporal_upscaler());
  // Without a preload the query loads on the calling thread, and this counter records it.
  EXPECT_EQ(g_gpu->ngx_sync_loads, 1u);
  char exe[1024];
  u32 n = os_exe_path(exe, sizeof(exe));
  std::string folder(exe, n);
  // Keeps everything up to and including the last slash: /a/b/test becomes /a/b/.
  folder = folder.substr(0, folder.rfind('/') + 1);
  EXPECT_EQ(fake.data_path, folder);
}

TEST_F(GpuUpscalerTest, FailuresOfTheInitialisation) {
  // One row per stage at which loading can fail. A failed init leaves nothing to shut down, so its
  // count is 0; the later stages have a running runtime and must shut it down once.
  struct Case {
    const char* name;
    i32 init, caps, available, needs;
    const char* message;
    u32 shutdowns;
  } cases[] = {
      {"init", (i32)0xBAD00001, 1, 1, 0, "ngx: init failed (bad00001)", 0},
      {"caps", 1, (i32)0xBAD00002, 1, 0, "ngx: capability parameters unavailable (bad00002)", 1},
      {"driver", 1, 1, 0, 1, "ngx: DLSS needs a newer driver (minimum 531.18)", 1},
      {"device", 1, 1, 0, 0, "ngx: DLSS not available on this device", 1},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh script, a cleared log and a new device, so the remembered
    // answer and the counts of one case cannot reach the next.
    fake = FakeRuntime();
    fake.init_result = c.init;
    fake.caps_result = c.caps;
    fake.available = c.available;
    fake.needs_driver = c.needs;
    fake.min_major = 531;
    fake.min_minor = 18;
    log.lines.clear();
    nvidia();
    EXPECT_FALSE(gpu_supports_temporal_upscaler()) << c.name;
    EXPECT_FALSE(gpu_supports_temporal_upscaler()) << c.name;
    EXPECT_EQ(log.count(c.message), 1u) << c.name;
    EXPECT_EQ(fake.shutdowns, c.shutdowns) << c.name;
    EXPECT_TRUE(fake.live_params.empty()) << c.name;
    gpu_shutdown();
    // The runtime was already shut down when loading failed, so gpu_shutdown must not do it again.
    EXPECT_EQ(fake.shutdowns, c.shutdowns) << c.name;
  }
}

TEST_F(GpuUpscalerTest, SettingsFollowTheModeTable) {
  nvidia();
  GpuTemporalUpscalerSettings s;
  struct Mode {
    i32 mode;
    u32 value;
  } modes[] = {{0, 5}, {1, 2}, {2, 1}, {3, 0}, {4, 3}, {7, 1}, {-1, 1}};
  // The value is read back from the width: mode 0 at 2000 gives 1000 + 5. Modes outside the table,
  // such as 7 and -1, take value 1, the same as mode 2.
  for (const Mode& m : modes) {
    ASSERT_TRUE(gpu_temporal_upscaler_settings(m.mode, 2000, 1000, &s)) << m.mode;
    EXPECT_EQ(s.optimal_width, 1000u + m.value) << m.mode;
    EXPECT_EQ(s.optimal_height, 500u);
    // Dynamic minimums that come back 0 take the optimal size.
    EXPECT_EQ(s.min_width, s.optimal_width);
    EXPECT_EQ(s.min_height, 500u);
    EXPECT_EQ(s.max_width, 2000u);
  }
  // A nonzero minimum is passed through unchanged.
  fake.dynamic_min = 300;
  ASSERT_TRUE(gpu_temporal_upscaler_settings(2, 2000, 1000, &s));
  EXPECT_EQ(s.min_width, 300u);
  fake.callback_result = (i32)0xBAD00005;
  EXPECT_FALSE(gpu_temporal_upscaler_settings(2, 2000, 1000, &s));
}

TEST_F(GpuUpscalerTest, CreationEvaluationAndRelease) {
  nvidia();
  // Outside a frame: a list of its own, submitted and waited for.
  u64 fence = g_gpu->fence_value;
  // Render size equals output size, which selects quality value 5. inverted is 1 here and 0 for
  // the upscaler below; their flag words, 0x4B and 0x43, differ by 0x08.
  GpuTemporalUpscaler dlaa = make(64, 48, 64, 48, 1);
  ASSERT_NE(dlaa, 0u);
  EXPECT_GT(g_gpu->fence_value, fence);
  EXPECT_EQ(gpu_vk_completed(g_gpu->frame_fence), g_gpu->fence_value);
  EXPECT_EQ(fake.last_created->values["PerfQualityValue"], 5.0);
  EXPECT_EQ(fake.last_created->values["DLSS.Feature.Create.Flags"], (f64)0x4B);
  GpuTextureInfo info;
  ASSERT_EQ(gpu_get_texture_desc(gpu_temporal_upscaler_info(dlaa), &info), 1u);
  EXPECT_EQ(info.width, 64u);
  // Inside a frame: on the frame's list, balanced for a smaller render size.
  gpu_begin_frame();
  GpuTemporalUpscaler up = make(32, 24, 64, 48);
  ASSERT_NE(up, 0u);
  EXPECT_EQ(fake.last_create_list, (void*)g_gpu->cmd);
  // Evaluation writes into the block that creation used, so this pointer shows the later values
  // too.
  FakeParams* params = fake.last_created;
  EXPECT_EQ(params->values["PerfQualityValue"], 1.0);
  EXPECT_EQ(params->values["DLSS.Feature.Create.Flags"], (f64)0x43);
  EXPECT_EQ(params->values["OutWidth"], 64.0);
  GpuTexture color = gpu_vk_make_test_texture(32, 24, 1, 1, "color");
  GpuTexture depth = gpu_vk_make_test_texture(32, 24, 1, 1, "depth");
  GpuTexture motion = gpu_vk_make_test_texture(32, 24, 1, 1, "motion");
  // After the textures come the jitter x and y, the reset flag and a pre-exposure of 0.
  GpuTemporalUpscaleInputs in = {color, depth, motion, 0.5f, 0.25f, 1, 0.0f};
  gpu_temporal_upscale(up, &in);
  EXPECT_EQ(fake.evaluates, 1u);
  EXPECT_EQ(params->values["Jitter.Offset.X"], 0.5);
  // The y jitter is negated on the way to the runtime, while x is passed as it is.
  EXPECT_EQ(params->values["Jitter.Offset.Y"], -0.25);
  // A pre-exposure of 0 counts as not given and becomes 1; the 2.0 set further down goes through
  // unchanged.
  EXPECT_EQ(params->values["DLSS.Pre.Exposure"], 1.0);
  EXPECT_EQ(params->values["DLSS.Exposure.Scale"], 1.0);
  EXPECT_EQ(params->values["Reset"], 1.0);
  EXPECT_EQ(params->values["MV.Scale.Y"], -2.0);
  EXPECT_EQ(params->values["DLSS.Render.Subrect.Dimensions.Width"], 32.0);
  EXPECT_EQ(params->resources["Output"], (void*)gpu_vk_texture(gpu_temporal_upscaler_info(up))->resource);
  // A failed evaluation is only logged. The upscaler stays usable and its parameters are still
  // updated.
  fake.evaluate_result = (i32)0xBAD00009;
  in.pre_exposure = 2.0f;
  gpu_temporal_upscale(up, &in);
  EXPECT_EQ(params->values["DLSS.Pre.Exposure"], 2.0);
  EXPECT_TRUE(log.has("ngx: EvaluateFeature failed (bad00009)"));
  // Released at the first frame begin after four frames have ended.
  u64 frame = g_gpu->frame_counter;
  gpu_destroy_temporal_upscaler(up);
  // The handle is dead at once, but the feature is kept, since submitted frames may still use it.
  EXPECT_EQ(gpu_temporal_upscaler_info(up), 0u);
  gpu_end_frame();
  u32 frames_until = 0;
  // The limit of 10 ends the loop with a failed check if the release never comes.
  while (fake.released_features == 0 && frames_until < 10) {
    frames(1);
    frames_until++;
  }
  // Frames frame .. frame + 3 had ended when the begin of frame + 4 released it.
  EXPECT_EQ(fake.released_features, 1u);
  // With frame = 10, gpu_end_frame moves the counter to 11. The four frames then begin at 11, 12,
  // 13 and 14, the last of these releases the feature, and its end leaves the counter at 15.
  EXPECT_EQ(frames_until, 4u);
  EXPECT_EQ(g_gpu->frame_counter, frame + 5);
  gpu_destroy_texture(color);
  gpu_destroy_texture(depth);
  gpu_destroy_texture(motion);
  // A failed creation gives the null handle and keeps nothing.
  fake.create_result = (i32)0xBAD0000A;
  EXPECT_EQ(make(32, 24, 64, 48), 0u);
  EXPECT_TRUE(log.has("ngx: CreateFeature failed (bad0000a)"));
  // Shutdown releases the live upscaler, the capability block and the runtime.
  gpu_shutdown();
  // up was released earlier and dlaa is released by the shutdown, which makes 2; the failed
  // creation adds nothing.
  EXPECT_EQ(fake.released_features, 2u);
  EXPECT_EQ(fake.shutdowns, 1u);
  EXPECT_TRUE(log.has("gpu_shutdown: leaked upscaler"));
}

TEST_F(GpuUpscalerTest, NineDestroysWithinFourFramesWaitOnce) {
  nvidia();
  GpuTemporalUpscaler ups[9];
  for (GpuTemporalUpscaler& u : ups) u = make(32, 24, 64, 48);
  gpu_begin_frame();
  // All eight destroys fall into one frame, so none is due for release yet and they all stay
  // pending without a wait.
  for (u32 i = 0; i < 8; i++) gpu_destroy_temporal_upscaler(ups[i]);
  EXPECT_EQ(g_gpu->ngx_waits, 0u);
  EXPECT_EQ(fake.released_features, 0u);
  gpu_destroy_temporal_upscaler(ups[8]);
  // The ninth finds eight already pending. It waits for the GPU once, which lets those eight be
  // released, and then becomes the only pending one.
  EXPECT_EQ(g_gpu->ngx_waits, 1u);
  EXPECT_EQ(fake.released_features, 8u);
  gpu_end_frame();
  frames(4);
  // The ninth follows the normal delay and is released at the begin of the fourth frame, with no
  // further wait.
  EXPECT_EQ(fake.released_features, 9u);
  EXPECT_EQ(g_gpu->ngx_waits, 1u);
}
