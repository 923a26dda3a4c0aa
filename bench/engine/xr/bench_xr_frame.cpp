// One XR frame through the engine (xr_wait_frame with its input sync and hand joints,
// xr_begin_frame, the view images acquired, xr_end_frame with the projection layer and two quads)
// against the same OpenXR calls written by hand on the same runtime (the tests' own, on lavapipe). Run: bench_engine_xr; the ratio is
// printed as the "engine/raw" counter, then the window mirror's draw per frame.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "engine/commands/commands_registry.h"
#include "engine/xr/xr_openxr_internal.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"

namespace {

// Times one XR frame made through the engine's xr_ functions against the same frame issued as
// direct OpenXR calls, both on the session and swapchains held in g_xr. bench_setup builds that
// state, and the two benchmarks and main go through it before their first frame; raw_frame borrows
// the engine's function table, handles and spaces. After the registered cases, main times
// alternating blocks of both frames for the ratio, then whole frames with and without the window
// mirror, and finally shuts down XR before the GPU.
XrState* g_xr;

// The first call builds the runtime, GPU, session and quads; later calls return at once because
// g_xr is set. Whichever benchmark runs first, or main when a filter skips them, pays for this
// outside its timed loop.
bool bench_setup(void) {
  if (g_xr) return true;
  qx_main_thread_set();
  // The last argument is 0, so a VK_DRIVER_FILES already in the environment wins over lavapipe.
  setenv("VK_DRIVER_FILES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
  char path[] = "/tmp/qx_xr_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  dprintf(fd, "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"qx\", \"library_path\": \"%s\"}}\n",
          QX_XR_FAKE_RUNTIME);
  close(fd);
  // Must be set before xr_init: the OpenXR loader finds its runtime through this variable. Here an
  // existing value is overwritten.
  setenv("XR_RUNTIME_JSON", path, 1);
  g_xr = xr_init(nullptr);
  // Removed before the check below, so a failed xr_init leaves no manifest behind in /tmp.
  unlink(path);
  if (!g_xr) return false;
  GpuInitDesc g = {};
  g.offscreen = 1;
  g.width = 640;
  g.height = 400;
  // The GPU is created with a binding taken from the XR state, which fixes the order: xr_init,
  // gpu_init, then xr_session_create.
  g.xr_binding = xr_gpu_binding(g_xr);
  gpu_init(&g);
  if (!gpu_created() || !xr_session_create(g_xr)) return false;
  xr_pump_events(g_xr);
  // Two quads with content: drawn once in a first frame.
  XrQuadDesc desc = {64, 64, 0, 0};
  // The frames below name the quads 0 and 1, so any other returned index fails the setup.
  if (xr_quad_create(g_xr, &desc) != 0 || xr_quad_create(g_xr, &desc) != 1) return false;
  if (!xr_wait_frame(g_xr, nullptr)) return false;
  xr_begin_frame(g_xr);
  gpu_begin_frame();
  xr_quad_acquire(g_xr, 0);
  xr_quad_acquire(g_xr, 1);
  gpu_end_frame();
  xr_end_frame(g_xr);
  return true;
}

// Orientation quaternion (x, y, z, w), then position: unrotated, 1.5 up and 2 ahead, since -z is
// forward in OpenXR. raw_frame spells out the same pose and size and must change with these.
const f32 k_pose[7] = {0, 0, 0, 1, 0, 1.5f, -2.0f};
const f32 k_size[2] = {1.2f, 0.9f};

void engine_frame(void) {
  xr_wait_frame(g_xr, nullptr);
  xr_begin_frame(g_xr);
  xr_swapchain_acquire(g_xr, &g_xr->color);
  xr_swapchain_acquire(g_xr, &g_xr->depth);
  // Nothing is drawn in this frame; the eyes are marked as rendered by hand, where the mirror loop
  // in main calls xr_views_rendered.
  g_xr->views_rendered = 1;
  g_xr->depth_range = {0.0f, 1.0f, 0.05f, 100.0f};
  xr_quad_submit(g_xr, 0, k_pose, k_size, 1000);
  xr_quad_submit(g_xr, 1, k_pose, k_size, 10);
  xr_end_frame(g_xr);
}

// The same calls without the engine: what any OpenXR application does per frame.
void raw_frame(void) {
  const XrFunctions& f = g_xr->fn;
  XrSession s = g_xr->session;
  XrFrameWaitInfo wi = {XR_TYPE_FRAME_WAIT_INFO};
  XrFrameState fs = {XR_TYPE_FRAME_STATE};
  // The predictedDisplayTime returned here dates the space, joint and view queries below and the
  // end of the frame, so this call comes first.
  f.xrWaitFrame(s, &wi, &fs);
  // Input: sync, every action of both hands, their poses and hand joints.
  XrActiveActionSet active = {g_xr->action_set, XR_NULL_PATH};
  XrActionsSyncInfo si = {XR_TYPE_ACTIONS_SYNC_INFO};
  si.countActiveActionSets = 1;
  si.activeActionSets = &active;
  f.xrSyncActions(s, &si);
  for (u32 h = 0; h < 2; h++) {
    // Skips actions 0, 1 and the last one, which leaves XR_ACTION_COUNT - 3 state queries per
    // hand.
    for (u32 a = 2; a < XR_ACTION_COUNT - 1; a++) {
      XrActionStateGetInfo gi = {XR_TYPE_ACTION_STATE_GET_INFO};
      gi.action = g_xr->actions[a];
      gi.subactionPath = g_xr->hand_paths[h];
      XrActionStateBoolean b = {XR_TYPE_ACTION_STATE_BOOLEAN};
      f.xrGetActionStateBoolean(s, &gi, &b);
    }
    for (u32 k = 0; k < 2; k++) {
      XrSpaceLocation loc = {XR_TYPE_SPACE_LOCATION};
      f.xrLocateSpace(g_xr->action_spaces[h][k], g_xr->app_space, fs.predictedDisplayTime, &loc);
    }
    // A null tracker skips the joint query for that hand.
    if (g_xr->hand_trackers[h]) {
      XrHandJointsLocateInfoEXT li = {XR_TYPE_HAND_JOINTS_LOCATE_INFO_EXT};
      li.baseSpace = g_xr->app_space;
      li.time = fs.predictedDisplayTime;
      XrHandJointLocationEXT locs[XR_HAND_JOINTS];
      XrHandJointLocationsEXT out = {XR_TYPE_HAND_JOINT_LOCATIONS_EXT};
      out.jointCount = XR_HAND_JOINTS;
      out.jointLocations = locs;
      f.xrLocateHandJointsEXT(g_xr->hand_trackers[h], &li, &out);
    }
  }
  XrFrameBeginInfo bi = {XR_TYPE_FRAME_BEGIN_INFO};
  f.xrBeginFrame(s, &bi);
  XrViewLocateInfo li = {XR_TYPE_VIEW_LOCATE_INFO};
  li.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  li.displayTime = fs.predictedDisplayTime;
  li.space = g_xr->app_space;
  XrViewState vs = {XR_TYPE_VIEW_STATE};
  XrView views[2] = {{XR_TYPE_VIEW}, {XR_TYPE_VIEW}};
  u32 n = 0;
  f.xrLocateViews(s, &li, &vs, 2, &n, views);
  // Index 0 is color and 1 is depth; the subimages below rely on this order.
  XrSwapchain chains[2] = {g_xr->color.handle, g_xr->depth.handle};
  for (XrSwapchain c : chains) {
    XrSwapchainImageAcquireInfo ai = {XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO};
    u32 index = 0;
    f.xrAcquireSwapchainImage(c, &ai, &index);
    XrSwapchainImageWaitInfo wait = {XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO};
    wait.timeout = XR_SWAPCHAIN_WAIT_NS;
    f.xrWaitSwapchainImage(c, &wait);
  }
  // Both images are released before xrEndFrame, because a layer shows the image last released from
  // its swapchain.
  for (XrSwapchain c : chains) {
    XrSwapchainImageReleaseInfo ri = {XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO};
    f.xrReleaseSwapchainImage(c, &ri);
  }
  // Declared outside the loop because pv[i] points at depth[i], and the runtime follows that
  // pointer in xrEndFrame.
  XrCompositionLayerDepthInfoKHR depth[2];
  XrCompositionLayerProjectionView pv[2];
  for (u32 i = 0; i < 2; i++) {
    depth[i] = {XR_TYPE_COMPOSITION_LAYER_DEPTH_INFO_KHR};
    // Both eyes share one swapchain: eye i is array layer i, with the same rectangle.
    depth[i].subImage = {chains[1], {{0, 0}, {(i32)g_xr->view_width, (i32)g_xr->view_height}}, i};
    depth[i].maxDepth = 1.0f;
    pv[i] = {XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW, &depth[i], views[i].pose, views[i].fov,
             {chains[0], {{0, 0}, {(i32)g_xr->view_width, (i32)g_xr->view_height}}, i}};
  }
  XrCompositionLayerProjection proj = {XR_TYPE_COMPOSITION_LAYER_PROJECTION};
  proj.space = g_xr->app_space;
  proj.viewCount = 2;
  proj.views = pv;
  XrCompositionLayerQuad quads[2];
  for (u32 i = 0; i < 2; i++) {
    quads[i] = {XR_TYPE_COMPOSITION_LAYER_QUAD};
    // Without this flag the compositor ignores the quad's alpha and shows it opaque.
    quads[i].layerFlags = XR_COMPOSITION_LAYER_BLEND_TEXTURE_SOURCE_ALPHA_BIT;
    quads[i].space = g_xr->app_space;
    // Quad 1 goes in before quad 0, so the one engine_frame submits with 1000 ends up last. No
    // quad image is acquired here; the layers show those released during setup.
    quads[i].subImage = {g_xr->quads[1 - i].swapchain.handle, {{0, 0}, {64, 64}}, 0};
    quads[i].pose = {{0, 0, 0, 1}, {0, 1.5f, -2.0f}};
    quads[i].size = {1.2f, 0.9f};
  }
  // Layers are composited in array order, later ones over earlier ones: the projection lies at the
  // back with the quads over it.
  const XrCompositionLayerBaseHeader* layers[3] = {(const XrCompositionLayerBaseHeader*)&proj,
                                                   (const XrCompositionLayerBaseHeader*)&quads[0],
                                                   (const XrCompositionLayerBaseHeader*)&quads[1]};
  XrFrameEndInfo ei = {XR_TYPE_FRAME_END_INFO};
  ei.displayTime = fs.predictedDisplayTime;
  ei.environmentBlendMode = g_xr->blend_mode;
  ei.layerCount = 3;
  ei.layers = layers;
  f.xrEndFrame(s, &ei);
}

void BM_XrFrameRaw(benchmark::State& state) {
  if (!bench_setup()) {
    state.SkipWithError("the test runtime did not start");
    return;
  }
  for (auto _ : state) raw_frame();
  // The rate is iterations over elapsed time, and kInvert turns it into time per frame in seconds:
  // 1000 frames in 0.01 s give 1e-5.
  state.counters["ns_per_frame"] = benchmark::Counter((f64)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_XrFrameRaw)->Unit(benchmark::kMicrosecond);

void BM_XrFrameEngine(benchmark::State& state) {
  if (!bench_setup()) {
    state.SkipWithError("the test runtime did not start");
    return;
  }
  for (auto _ : state) engine_frame();
  state.counters["ns_per_frame"] = benchmark::Counter((f64)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_XrFrameEngine)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratio in one run: alternating blocks of frames, the best block of each.
  if (bench_setup()) {
    f64 best_raw = 1e30, best_engine = 1e30;
    // Each round times both kinds back to back, so slow drift of the machine reaches both. Keeping
    // the smallest block drops rounds disturbed by other work.
    for (u32 round = 0; round < 5; round++) {
      u64 t0 = os_time_ns();
      for (u32 i = 0; i < 2000; i++) raw_frame();
      u64 t1 = os_time_ns();
      for (u32 i = 0; i < 2000; i++) engine_frame();
      u64 t2 = os_time_ns();
      best_raw = (f64)(t1 - t0) < best_raw ? (f64)(t1 - t0) : best_raw;
      best_engine = (f64)(t2 - t1) < best_engine ? (f64)(t2 - t1) : best_engine;
    }
    // The best values are totals of 2000 frames: 3,000,000 ns prints as 1500 ns. The ratio needs
    // no division, as both blocks are equally long.
    printf("xr frame: engine %.0f ns, hand-written %.0f ns, engine/raw %.2f (goal <= 1.2)\n", best_engine / 2000,
           best_raw / 2000, best_engine / best_raw);
    // The window mirror on lavapipe: each frame the eyes are acquired and marked drawn, the left
    // eye fitted into a 640 x 400 back buffer, and the frame waited for (CPU and GPU together);
    // the same frames without the mirror beside them, the difference its draw.
    f64 best[2] = {1e30, 1e30};
    for (u32 round = 0; round < 6; round++) {
      // Rounds 0, 2 and 4 run without the mirror and 1, 3 and 5 with it; the flag also indexes
      // best.
      const bool mirror = round & 1;
      u64 t0 = os_time_ns();
      for (u32 i = 0; i < 20; i++) {
        if (!xr_wait_frame(g_xr, nullptr)) break;
        xr_begin_frame(g_xr);
        gpu_begin_frame();
        XrEyeViews eyes;
        if (xr_views_acquire(g_xr, &eyes)) xr_views_rendered(g_xr, false, 0.05f, 100.0f);
        if (mirror) xr_mirror_draw(g_xr, 640, 400);
        gpu_end_frame();
        xr_end_frame(g_xr);
        gpu_wait_idle();
      }
      u64 t1 = os_time_ns();
      best[mirror] = (f64)(t1 - t0) < best[mirror] ? (f64)(t1 - t0) : best[mirror];
    }
    // Totals of 20 frames in ns become ms per frame: 60,000,000 with the mirror and 40,000,000
    // without print 3.000 and 2.000, and a draw of 1.000.
    printf("xr mirror: its draw %.3f ms per frame (frame with it %.3f ms, without %.3f ms; eyes %u x %u into 640 x 400, lavapipe)\n",
           (best[1] - best[0]) / 20 * 1e-6, best[1] / 20 * 1e-6, best[0] / 20 * 1e-6, g_xr->view_width, g_xr->view_height);
  }
  if (g_xr) {
    xr_shutdown(g_xr);
    gpu_shutdown();
  }
  return 0;
}
