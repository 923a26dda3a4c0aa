// The frame driver on lavapipe: renderer_draw_frame on 1, 2, 4 and 8 lanes drains KTX 1.1 files
// written by a python3 writer (RGBA8, RGBA16F) and reads them back byte-equal; the staging ring
// that cannot take the second of two large files begins it a frame later; no upload barrier runs
// without queued textures; geometry items are packed once each; the first frame's history; the
// stereo frame without one eye; transient targets, the motion target's refusals, the overlay
// pause and the debug view.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "renderer_child.h"

namespace {

// Runs body in a child with a 1 MiB staging ring (the ring test needs a small one).
template <typename F>
static int frame_child(F body, u32 view_count_hint = 1) {
  // The child inherits a copy of the stdio buffers, so text still pending at the fork could be
  // printed twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    gpu_test_environment();
    GpuInitDesc gd = gpu_test_desc();
    gd.upload_ring_size = 1u << 20;
    char err[512] = {};
    gd.error_text = err;
    gd.error_text_capacity = sizeof(err);
    gpu_init(&gd);
    // A missing device exits with 99, a code the capped failure count below cannot reach.
    if (!gpu_created()) {
      fprintf(stderr, "no device: %s\n", err);
      _exit(99);
    }
    // The count is taken after gpu_init, so only messages raised by the body and its remaining GPU
    // work count as a failure.
    u32 before = gpu_validation_message_count();
    body();
    gpu_wait_idle();
    if (gpu_validation_message_count() != before) {
      fprintf(stderr, "validation messages: %u\n", gpu_validation_message_count() - before);
      g_child_fails++;
    }
    fflush(stderr);
    // An exit status keeps only 8 bits, so 256 failures would read as 0. The cap of 90 prevents
    // that and leaves 99 for "no device" and 100 upwards for signals.
    _exit(g_child_fails > 90 ? 90 : g_child_fails);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 100 plus its number, for example 111 for signal 11, so a
  // crash also fails a test that expects 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// Runs fn(lane) on `lanes` lane threads (lane 0 is the caller).
template <typename F>
static void run_lanes(u32 lanes, F fn) {
  // All lanes share this one group. The context vector gets its full size up front because the
  // threads hold pointers into it.
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 16ull << 20, 64ull << 10);
  ThreadContext* before = tctx_get();
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes; ++i)
    threads.emplace_back([&, i] {
      // The lane code finds its context through tctx_get, so each thread must set its own before
      // calling fn.
      tctx_set_current(&ctx[i]);
      fn(i);
      tctx_set_current(nullptr);
    });
  // Lane 0 has to run fn while the other threads are alive: the lanes meet in lane_sync, so
  // joining first would leave them waiting for lane 0.
  tctx_set_current(&ctx[0]);
  fn(0u);
  tctx_set_current(before);
  for (auto& t : threads) t.join();
  // The arenas and the group go only after the joins, when no lane can still be using them.
  for (u32 i = 0; i < lanes; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  delete group;
}

// Returns the whole file, header included, or an empty vector if the script or the open fails.
// Callers notice a failure through their size checks.
static std::vector<u8> write_ktx(const char* dir, const char* kind, u32 w, u32 h, u32 seed) {
  std::string path = std::string(dir) + "/" + kind + std::to_string(seed) + ".ktx";
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering/ktx11_writer.py " + path + " " + kind + " " +
                    std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(seed);
  std::vector<u8> out;
  if (system(cmd.c_str()) != 0) return out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  // Removing the file lets the caller's rmdir succeed and frees the name: with 4 lanes, two of the
  // rgba8 files in drain_on_lanes are both called rgba84.ktx.
  remove(path.c_str());
  return out;
}

// The 64 x 48 passed here matches the size of make_output and make_renderer; change the three
// together.
static Camera test_camera() {
  Camera c = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 1, 5};
  cd.target = v3{0, 0, 0};
  cd.fov = 60.0f;
  camera_init(&c, &cd);
  camera_update(&c, 64, 48);
  return c;
}

static GpuRenderTarget make_output(u32 views = 0) {
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  od.view_count = views;
  return gpu_make_render_target(&od);
}

static RendererState* make_renderer(GpuRenderTarget output, u32 views = 1, u32 motion = 0) {
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = 64;
  d.output_height = 48;
  d.view_count = views;
  d.motion_vectors = motion;
  return renderer_init(&d);
}

// One counter per geometry item, indexed by the item's index offset. They are atomic because
// several lanes may pack at the same time.
static std::atomic<u32> g_packed[64];
static void counting_packer(RendererState*, const GeometryBlobQueueEntry* item, void*) { g_packed[item->range.index_range.offset]++; }

// One frame on every lane: lane 0 opens and closes the GPU frame.
static void lane_frame(RendererState* r, const RendererBeginFrameDesc* fd, u32 lane) {
  // The first sync keeps the other lanes out of renderer_draw_frame until the GPU frame is open.
  // The second holds lane 0 back from closing it until every lane has left the draw.
  if (lane == 0) gpu_begin_frame();
  lane_sync(tctx_get());
  renderer_draw_frame(r, fd);
  lane_sync(tctx_get());
  if (lane == 0) gpu_end_frame();
}

static void drain_on_lanes(u32 lanes) {
  char dir[] = "/tmp/qx_frame_XXXXXX";
  CK(mkdtemp(dir) != nullptr);
  std::vector<u8> a = write_ktx(dir, "rgba8", 16, 8, lanes);
  std::vector<u8> b = write_ktx(dir, "rgba16f", 8, 4, lanes + 1);
  std::vector<u8> big1 = write_ktx(dir, "rgba8", 400, 400, 3);
  std::vector<u8> big2 = write_ktx(dir, "rgba8", 400, 400, 4);
  rmdir(dir);
  // The small files hold 68 + 512 and 68 + 256 bytes. A large one has 640000 bytes of texels: more
  // than half of the 1 MiB ring, so one fits in a frame but two (1280000) do not.
  CK(a.size() == 68 + 16 * 8 * 4 && b.size() == 68 + 8 * 4 * 8 && big1.size() > (1u << 19));
  GpuRenderTarget output = make_output();
  RendererState* r = make_renderer(output);
  RenderLogCapture log;
  log.install();
  renderer_set_geometry_packer(r, counting_packer, nullptr);
  Camera cam = test_camera();
  RendererBeginFrameDesc fd = {};
  fd.camera = &cam;
  fd.clear_color[3] = 1.0f;
  // The handles start at 0, so a non-zero value later shows that the upload filled them in.
  GpuTexture ta = 0, tb = 0, t1 = 0, t2 = 0;
  // Only lane 0 writes these arrays, and they are read after run_lanes has joined the threads.
  u32 runs_seen[8] = {}, begun_seen[8] = {};
  run_lanes(lanes, [&](u32 lane) {
    for (u32 frame = 0; frame < 7; frame++) {
      if (lane == 0) {
        // Between frames: frame 1 queues two small files and 37 geometry items, frame 3 two
        // files larger than half the staging ring.
        if (frame == 1) {
          renderer_queue_texture_upload(r, a.data(), (u32)a.size(), &ta);
          renderer_queue_texture_upload(r, b.data(), (u32)b.size(), &tb);
          for (u32 i = 0; i < 37; i++) {
            GeometryBlobQueueEntry e = {};
            // The offset serves as the item's identity: counting_packer uses it to pick the
            // counter.
            e.range.index_range.offset = i;
            renderer_queue_geometry(r, &e);
          }
        }
        if (frame == 3) {
          renderer_queue_texture_upload(r, big1.data(), (u32)big1.size(), &t1);
          renderer_queue_texture_upload(r, big2.data(), (u32)big2.size(), &t2);
        }
      }
      // The other lanes wait here while lane 0 reads the last frame's counters and queues new
      // work, so neither happens with another lane inside the renderer.
      lane_sync(tctx_get());
      lane_frame(r, &fd, lane);
      if (lane == 0) {
        runs_seen[frame] = r->frame->upload_runs;
        begun_seen[frame] = r->frame->uploads_begun;
      }
    }
  });
  gpu_wait_idle();
  // Frame 0 drains (the first frame's flag), frame 1 begins the two small files, frame 2 has
  // nothing queued and runs no upload barrier; frame 3 begins the first large file only, frame 4
  // the second.
  CK(runs_seen[0] == 1 && begun_seen[0] == 0);
  // upload_runs is a running total while uploads_begun holds one frame's count: the totals go 1,
  // 2, 2 over frames 0 to 2, and frames 3 and 4 each show one upload begun.
  CK(runs_seen[1] == 2 && begun_seen[1] == 2);
  CK(runs_seen[2] == 2);
  CK(begun_seen[3] == 1 && t1 != 0 && begun_seen[4] == 1);
  // Nothing is queued after frame 3 and frame 4 takes the last file, so the total must stand still
  // from there.
  CK(runs_seen[5] == runs_seen[4] && runs_seen[6] == runs_seen[4]);
  CK(r->frame->texture_count == 0);
  // A count of 0 means an item was lost, and 2 that two lanes packed the same one.
  for (u32 i = 0; i < 37; i++) CK(g_packed[i].load() == 1);
  CK(r->frame->geometry_count == 0);
  // These steps run once per frame whatever the lane count; if each of 8 lanes ran them, the
  // counters would read 56.
  CK(r->frame->quality_runs == 7 && r->frame->prepare_runs == 7 && r->frame->draw_runs == 7);
  CK(r->frame_counter == 7);
  // The copies read back byte-equal with the files' texel data (after the 68-byte header).
  CK(ta && tb && t2);
  // The last argument is the texel size in bytes, 4 for RGBA8 and 8 for RGBA16F, as the size
  // checks below confirm.
  std::vector<u8> ra = gpu_test_read_texture(ta, 0, 0, 4);
  std::vector<u8> rb = gpu_test_read_texture(tb, 0, 0, 8);
  CK(ra.size() == 16 * 8 * 4 && memcmp(ra.data(), a.data() + 68, ra.size()) == 0);
  CK(rb.size() == 8 * 4 * 8 && memcmp(rb.data(), b.data() + 68, rb.size()) == 0);
  // This is the file that had to wait a frame for ring space, so its bytes show that the delay
  // lost nothing.
  std::vector<u8> r2 = gpu_test_read_texture(t2, 0, 0, 4);
  CK(r2.size() == 400 * 400 * 4 && memcmp(r2.data(), big2.data() + 68, r2.size()) == 0);
  CK(!log.has("stereo"));
  log.remove();
}

TEST(RendererFrame, DrainOnOneTwoFourAndEightLanes) {
  for (u32 lanes : {1u, 2u, 4u, 8u}) {
    // The counters are cleared before the fork, so each child starts its own copy from zero.
    for (auto& p : g_packed) p = 0;
    EXPECT_EQ(frame_child([lanes] { drain_on_lanes(lanes); }), 0) << lanes << " lanes";
  }
}

// The callback hands out whatever this global holds. The history test leaves it at 0, and the
// motion checks below swap in one candidate after another.
static GpuRenderTarget g_motion_target;
static GpuRenderTarget acquire_motion(void*) { return g_motion_target; }

TEST(RendererFrame, HistoryScaleTripleAndTheStereoFrameWithoutOneEye) {
  int fails = frame_child([] {
    GpuRenderTarget output = make_output();
    RendererState* r = make_renderer(output, 1, 1);
    f32 a = 0, b = 0, c = 0;
    // The triple is read here and again after two prepares; it must be the same with and without
    // history.
    renderer_frame_scale_params(r, &a, &b, &c);
    CK(a == 2.0f && b == 1.0f && c == 1.0f);
    Camera cam = test_camera();
    RendererBeginFrameDesc fd = {};
    fd.camera = &cam;
    fd.time = 1.5f;
    fd.acquire_motion = acquire_motion;
    r->frame->camera = cam;  // what draw_frame copies before the prepare
    // The prepare is called on its own, outside a GPU frame, so the scene values can be checked
    // without drawing.
    renderer_prepare(r, &fd);
    // The first frame: no history, prev_view_proj is the current unjittered one and prev_time the time.
    CK(memcmp(&r->scene.prev_view_proj, &r->scene.view_proj_unjittered, sizeof(mat4)) == 0);
    CK(memcmp(&r->scene.view_proj_unjittered, &cam.view_proj, sizeof(mat4)) == 0);
    CK(r->scene.prev_time == 1.5f && r->scene.time == 1.5f);
    Camera moved = cam;
    CameraDesc cd = {};
    cd.pos = v3{1, 1, 5};
    cd.fov = 60.0f;
    camera_init(&moved, &cd);
    camera_update(&moved, 64, 48);
    r->frame->camera = moved;
    fd.time = 1.75f;
    renderer_prepare(r, &fd);
    // The second prepare takes its past from the first: the matrix of cam rather than of moved,
    // and time 1.5 against the current 1.75.
    CK(memcmp(&r->scene.prev_view_proj, &cam.view_proj, sizeof(mat4)) == 0);
    CK(r->scene.prev_time == 1.5f && r->scene.time == 1.75f);
    renderer_frame_scale_params(r, &a, &b, &c);
    CK(a == 2.0f && b == 1.0f && c == 1.0f);
  });
  EXPECT_EQ(fails, 0);
  fails = frame_child([] {
    GpuRenderTarget output = make_output(2);
    RendererState* r = make_renderer(output, 2);
    CK(r->view_count == 2);
    RenderLogCapture log;
    log.install();
    // The left eye sits at x = -0.1 and cam at x = 0, so the position alone tells which camera
    // each view received.
    Camera cam = test_camera(), left = test_camera();
    CameraDesc cd = {};
    cd.pos = v3{-0.1f, 1, 5};
    cd.fov = 60.0f;
    camera_init(&left, &cd);
    camera_update(&left, 64, 48);
    RendererBeginFrameDesc fd = {};
    fd.camera = &cam;
    // views[1] stays null. View 0 then takes left, view 1 falls back to fd.camera, and only one
    // drawn view is counted.
    fd.views[0] = &left;
    r->frame->camera = cam;
    renderer_prepare(r, &fd);
    CK(log.count("renderer: a stereo frame needs RendererBeginFrameDesc.views[0..1]; both eyes draw `camera`") == 1);
    CK(r->frame->drawn_views == 1);
    CK(memcmp(r->frame->frusta[0], left.frustum.planes, sizeof(left.frustum.planes)) == 0);
    CK(memcmp(&r->scene_views[0].view, &left.view, sizeof(mat4)) == 0);
    CK(memcmp(&r->scene_views[1].view, &cam.view, sizeof(mat4)) == 0);
    CK(r->scene_views[0].camera_pos.x == -0.1f && r->scene_views[1].camera_pos.x == 0.0f);
    fd.views[1] = &cam;
    renderer_prepare(r, &fd);
    // With both eyes given the message count stays at 1, so the complete frame logged nothing new.
    CK(log.count("stereo frame needs") == 1 && r->frame->drawn_views == 2);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

// Only the format, sample count and depth vary, so each refused candidate below breaks exactly one
// rule.
static GpuRenderTarget make_target(u32 format, u32 samples, u32 depth) {
  GpuRenderTargetDesc d = {};
  d.name = "motion candidate";
  d.width = 64;
  d.height = 48;
  d.color_count = 1;
  d.color_formats[0] = format;
  d.sample_count = samples;
  d.needs_depth = depth;
  return gpu_make_render_target(&d);
}

static GpuTexture g_debug_tex;
static u32 g_debug_frames;
static i32 g_suspend[2];
// Sets the view in the first frame only; the second frame then shows whether the setting ends by
// itself.
static void after_resolve_debug(RendererState* r, const RendererRecordContext*, void*) {
  if (g_debug_frames++ == 0) renderer_set_debug_view(r, g_debug_tex);
}
static void overlay_pause(RendererState* r, const RendererRecordContext*, void*) {
  GpuRenderTarget t = 0;
  g_suspend[0] = renderer_overlay_suspend(r, &t);
  // The second suspend must return 0 because the pass is already paused. Resume is called only
  // after a successful suspend, since without one it asserts.
  g_suspend[1] = renderer_overlay_suspend(r, &t);
  if (g_suspend[0]) renderer_overlay_resume(r);
}

TEST(RendererFrame, TransientTargetsMotionRefusalsOverlayPauseAndDebugView) {
  int fails = frame_child([] {
    GpuRenderTarget output = make_output();
    RendererState* r = make_renderer(output, 1, 1);
    RenderLogCapture log;
    log.install();
    // Two requests of one shape in a frame are two targets; the next frame reuses both.
    RendererTransientRequest q = {32, 16, GPU_TEXTURE_FORMAT_RGBA16F, 0, 0, 0, "test transient"};
    // Within one frame equal requests must not share a target. The upkeep call ends that use, and
    // either pairing is accepted afterwards because the order of reuse does not matter.
    GpuRenderTarget x = renderer_transient_target(r, &q), y = renderer_transient_target(r, &q);
    CK(x && y && x != y);
    renderer_transient_upkeep(r);
    GpuRenderTarget x2 = renderer_transient_target(r, &q), y2 = renderer_transient_target(r, &q);
    CK(((x2 == x && y2 == y) || (x2 == y && y2 == x)) && r->transient->count == 2);
    // 120 frames unused survive, 121 are destroyed.
    u64 base = r->frame_counter;
    // Moving the counter by hand replaces drawing 120 idle frames. It is put back below so the
    // later checks continue from the real frame number.
    r->frame_counter = base + 120;
    renderer_transient_upkeep(r);
    CK(r->transient->count == 2);
    r->frame_counter = base + 121;
    renderer_transient_upkeep(r);
    CK(r->transient->count == 0);
    r->frame_counter = base;
    // The motion target: 4 samples, RGBA8 and no depth are refused, the error is logged once.
    RendererFrameState* f = r->frame;
    f->acquire_motion = acquire_motion;
    // A pending reset would itself make the acquire return 0 and hide whether the target was
    // refused.
    f->motion_reset = 0;
    GpuRenderTarget bad[3] = {make_target(GPU_TEXTURE_FORMAT_RGBA16F, 4, 1), make_target(GPU_TEXTURE_FORMAT_RGBA8, 1, 1),
                              make_target(GPU_TEXTURE_FORMAT_RGBA16F, 1, 0)};
    for (GpuRenderTarget t : bad) {
      g_motion_target = t;
      CK(renderer_acquire_motion_target(r) == 0 && f->motion_target == 0);
    }
    CK(log.count("renderer: acquire_motion returned a target that is not single-sample RGBA16F + depth, unmapped, with 1 views; motion "
                 "vectors skipped") == 1);
    g_motion_target = make_target(GPU_TEXTURE_FORMAT_RGBA16F, 1, 1);
    CK(renderer_acquire_motion_target(r) == g_motion_target);
    // After a reset one frame draws none.
    f->motion_reset = 1;
    // The order matters: the first call uses up the reset and returns 0, and the second gets the
    // target. && guarantees that the left call runs first.
    CK(renderer_acquire_motion_target(r) == 0 && renderer_acquire_motion_target(r) == g_motion_target);

    // Whole frames: the overlay pause inside the output pass; a debug view for one frame.
    g_debug_tex = gpu_get_render_target_color(g_motion_target, 0);
    RendererFeatureDesc fd1 = {};
    fd1.name = "debug_view";
    fd1.record[RENDERER_PHASE_AFTER_RESOLVE] = after_resolve_debug;
    RendererFeatureDesc fd2 = {};
    fd2.name = "overlay_pause";
    fd2.record[RENDERER_PHASE_OVERLAY] = overlay_pause;
    CK(renderer_add_feature(r, &fd1) && renderer_add_feature(r, &fd2));
    Camera cam = test_camera();
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    GpuTexture shown[2] = {};
    for (u32 i = 0; i < 2; i++) {
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      // Read before the frame is closed: the first frame must show the debug texture and the
      // second 0.
      shown[i] = f->debug_view;
      gpu_end_frame();
    }
    CK(g_debug_frames == 2);
    CK(shown[0] == g_debug_tex && shown[1] == 0);
    CK(g_suspend[0] == 1 && g_suspend[1] == 0);
    CK(renderer_overlay_suspend(r, nullptr) == 0);  // outside the overlay pass
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererFrameDeath, RulesOfUse) {
  Arena* a = nullptr;
  RendererState* r = renderer_test_state(&a);
  renderer_frame_init(r);
  // EXPECT_DEATH runs its statement in a child process, so r stays usable for the checks that
  // follow.
  EXPECT_DEATH(renderer_overlay_resume(r), "assert triggered: renderer_overlay_resume without renderer_overlay_suspend");
  EXPECT_DEATH(renderer_set_debug_view(r, 0), "assert triggered: renderer_set_debug_view: call it from a record fn");
  EXPECT_EQ(renderer_set_scene_color_copy(r, 1), 1);
  EXPECT_EQ(r->scene_color_copy, 1u);
  // The flag is set by hand to imitate a call from inside renderer_draw_frame; the same setter
  // succeeded just above with it clear.
  r->inside_draw_frame = 1;
  EXPECT_DEATH(renderer_set_scene_color_copy(r, 0), "assert triggered: renderer_set_scene_color_copy: outside draw_frame");
  r->inside_draw_frame = 0;
  arena_destroy(a);
}

}  // namespace
