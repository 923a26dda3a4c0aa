// Dynamic quality: scripted frame samples through the controller (calibration, probation and its
// ceiling, the watch windows, disturbances, the no-timer fallback, unsteady windows, a display
// change), the hardware start table, and the renderer's side (log lines, target fps, presets).
#include <math.h>

#include "engine/host/host_pacing.h"
#include "engine/perf/perf.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "renderer_test_util.h"

namespace {

// Feeds frames 16.67 ms apart with a GPU time; returns the first non-zero step result (0 when the
// frames ran out) and the frames it took.
struct Script {
  QualityController c;
  f64 now = 0.0;
  QualitySample base = {};
  Script(i32 level, f32 budget = 1000.0f / 60.0f) {
    quality_controller_reset(&c, budget);
    c.level = level;
    c.reason = "set by the app";
    base.active = base.window_ok = base.drew = base.pipelines_ok = 1;
    base.display_w = 1920, base.display_h = 1080;
    base.frame_ms = 16.67f;
    step(0.0f);  // the first display is stored without a reset
  }
  i32 step(f32 gpu, u64 uploaded = 0, f32 frame_ms = 16.67f, f32 cpu = 0.0f) {
    QualitySample s = base;
    s.now_ms = now;
    s.gpu_ms = gpu;
    s.uploaded = uploaded;
    s.frame_ms = frame_ms;
    s.cpu_ms = cpu;
    now += 16.67;
    return quality_controller_step(&c, &s);
  }
  i32 run(f32 gpu, u32 max_frames, u32* taken = nullptr) {
    for (u32 i = 0; i < max_frames; i++) {
      i32 res = step(gpu);
      if (res) {
        if (taken) *taken = i + 1;
        return res;
      }
    }
    return 0;
  }
};

TEST(RendererQuality, CalibrationStepsUpAndProbationSetsTheCeiling) {
  Script s(0);
  // Headroom: the median of 60 steady samples is far under 0.9 x budget / 1.34.
  u32 taken = 0;
  EXPECT_EQ(s.run(5.0f, 400, &taken), 3);
  EXPECT_EQ(s.c.level, 1);
  EXPECT_EQ(s.c.state, 1);
  EXPECT_STREQ(s.c.reason, "calibrate headroom: trying a level up");
  EXPECT_FLOAT_EQ(s.c.baseline_ms, 5.0f);
  // 30 young frames (under 500 ms) and then 60 samples.
  EXPECT_EQ(taken, 89u);
  // The new level costs 16 ms, over 0.9 x budget: back down, this level is the ceiling.
  EXPECT_EQ(s.run(16.0f, 400), 2);
  EXPECT_EQ(s.c.level, 0);
  EXPECT_EQ(s.c.ceiling, 1);
  EXPECT_EQ(s.c.state, 2);
  EXPECT_STREQ(s.c.reason, "probation over budget: back down, this level is the ceiling");
  EXPECT_FLOAT_EQ(s.c.ratio[0], 3.2f);
  // Watching at 5 ms never tries level 1 again.
  for (u32 i = 0; i < 2000; i++) s.step(5.0f);
  EXPECT_EQ(s.c.level, 0);
  // A display change clears the ceiling and the learned ratios.
  s.base.display_w = 2560;
  EXPECT_EQ(s.step(5.0f), 0);
  EXPECT_EQ(s.c.ceiling, 4);
  EXPECT_FLOAT_EQ(s.c.ratio[0], 1.34f);
  EXPECT_STREQ(s.c.reason, "display changed: calibrating again");
  EXPECT_EQ(s.run(5.0f, 400), 3);
  EXPECT_EQ(s.c.level, 1);
}

TEST(RendererQuality, WatchWindowsStepDownAfterTwoOverBudget) {
  Script s(2);
  s.c.state = 2;  // watching
  s.c.phase_start_ms = -1000.0;
  for (u32 i = 0; i < 12; i++) s.step(20.0f);  // young frames
  // A window closes after 5 s (300 frames): once over budget only logs.
  u32 taken = 0;
  EXPECT_EQ(s.run(20.0f, 400, &taken), 1);
  EXPECT_STREQ(s.c.reason, "watch: over budget once");
  EXPECT_EQ(s.c.level, 2);
  EXPECT_EQ(s.run(20.0f, 400), 2);
  EXPECT_STREQ(s.c.reason, "watch: over budget twice in a row");
  EXPECT_EQ(s.c.level, 1);
  EXPECT_EQ(s.c.stepped_from, 2);
  EXPECT_FLOAT_EQ(s.c.down_median_ms, 20.0f);
  EXPECT_EQ(s.c.state, 0);
  // A window under budget between two over-budget ones resets the count.
  Script t(2);
  t.c.state = 2;
  t.c.phase_start_ms = -1000.0;
  EXPECT_EQ(t.run(20.0f, 400), 1);
  EXPECT_EQ(t.run(10.0f, 400), 0);  // closes silently
  EXPECT_EQ(t.c.over_count, 0u);
  EXPECT_EQ(t.run(20.0f, 400), 1);
  EXPECT_EQ(t.c.level, 2);
}

TEST(RendererQuality, DisturbancesSkipFourFrames) {
  struct Row {
    const char* what;
    QualitySample change;
  };
  Script s(1);
  for (u32 i = 0; i < 40; i++) s.step(5.0f);  // past the young phase, sampling
  ASSERT_GT(s.c.sample_count, 0u);
  // Each disturbance clears the window and skips the next 4 frames.
  for (u32 kind = 0; kind < 6; kind++) {
    QualitySample saved = s.base;
    u64 uploaded = 0;
    f32 frame_ms = 16.67f;
    if (kind == 0) uploaded = 1048577;
    if (kind == 1) s.base.compiling = 2;
    if (kind == 2) s.base.window_ok = 0;
    if (kind == 3) frame_ms = 300.0f;
    if (kind == 4) s.base.pipelines_ok = 0;
    if (kind == 5) s.base.busy = 1;
    EXPECT_EQ(s.step(5.0f, uploaded, frame_ms), 0);
    s.base = saved;
    EXPECT_EQ(s.c.sample_count, 0u) << kind;
    EXPECT_EQ(s.c.skip, 4u) << kind;
    for (u32 i = 0; i < 4; i++) s.step(5.0f);
    EXPECT_EQ(s.c.sample_count, 0u) << kind;
    s.step(5.0f);
    EXPECT_EQ(s.c.sample_count, 1u) << kind;
  }
  // Exactly 1 MiB is not a disturbance.
  s.step(5.0f, 1048576);
  EXPECT_EQ(s.c.sample_count, 2u);
  // A dispatch spike (over twice the average plus 16).
  s.base.dispatches = 10;
  for (u32 i = 0; i < 20; i++) s.step(5.0f);
  s.base.dispatches = 37;
  s.step(5.0f);
  EXPECT_EQ(s.c.skip, 4u);
}

TEST(RendererQuality, NoTimerModeAfter120FramesAndUnsteadyWindows) {
  Script s(1);
  for (u32 i = 0; i < 40; i++) s.step(5.0f);
  u32 before = s.c.sample_count;
  for (u32 i = 0; i < 119; i++) EXPECT_EQ(s.step(0.0f), 0);
  EXPECT_EQ(s.c.no_timer_mode, 0);
  EXPECT_EQ(s.c.sample_count, before);  // frames without a timer are not sampled
  s.step(0.0f);
  EXPECT_EQ(s.c.no_timer_mode, 1);
  EXPECT_EQ(s.c.sample_count, 1u);
  // Slow frames while the CPU fits step down once a window closes.
  i32 res = 0;
  for (u32 i = 0; i < 400 && !res; i++) res = s.step(0.0f, 0, 25.0f, 5.0f);
  EXPECT_EQ(res, 2);
  EXPECT_STREQ(s.c.reason, "no GPU timer: slow frames while the CPU fits");
  EXPECT_EQ(s.c.level, 0);
  // A GPU time ends the mode (once the new phase is past its young frames).
  for (u32 i = 0; i < 40; i++) s.step(5.0f);
  EXPECT_EQ(s.c.no_timer_mode, 0);

  // A window whose p90 - p10 exceeds a quarter of its median is dropped without a decision.
  Script u(1);
  i32 got = 0;
  for (u32 i = 0; i < 400 && !got; i++) got = u.step(i % 2 ? 5.0f : 8.0f);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(u.c.level, 1);
  EXPECT_EQ(u.c.state, 0);
  EXPECT_EQ(u.c.median_ms, 0.0f);
}

TEST(RendererQuality, EarlyStepDownIsRecheckedLater) {
  Script s(2);
  // A calibration window over 0.9 x budget within 5 s of a disturbance steps down early.
  u32 taken = 0;
  EXPECT_EQ(s.run(16.0f, 400, &taken), 2);
  EXPECT_STREQ(s.c.reason, "calibrate over budget (early: re-check later)");
  EXPECT_EQ(s.c.recheck_pending, 1);
  EXPECT_EQ(s.c.stepped_from, 4);
  EXPECT_EQ(s.c.level, 1);
}

TEST(RendererQuality, HardwareStartTable) {
  const u64 G = 1ull << 30;
  struct Row {
    QualityHardware hw;
    i32 level;
  } rows[] = {
      {{GPU_ADAPTER_DISCRETE, 6 * G, 4, 3840, 2160}, RENDERER_QUALITY_HIGH},     // the display rule skips discrete
      {{GPU_ADAPTER_INTEGRATED, 8 * G, 3, 3840, 2160}, RENDERER_QUALITY_LOW},    // medium, then the display
      {{GPU_ADAPTER_SOFTWARE, 0, 0, 1280, 720}, RENDERER_QUALITY_LOW},
      {{GPU_ADAPTER_DISCRETE, 0, 0, 1920, 1080}, RENDERER_QUALITY_MEDIUM},
      {{GPU_ADAPTER_DISCRETE, 8 * G, 0, 1920, 1080}, RENDERER_QUALITY_ULTRA},
      {{GPU_ADAPTER_DISCRETE, 8 * G, 1, 1920, 1080}, RENDERER_QUALITY_HIGH},
      {{GPU_ADAPTER_DISCRETE, 8 * G, 3, 1920, 1080}, RENDERER_QUALITY_MEDIUM},
      {{GPU_ADAPTER_DISCRETE, 2 * G, 0, 1920, 1080}, RENDERER_QUALITY_MEDIUM},
      {{GPU_ADAPTER_INTEGRATED, 1 * G, 0, 1920, 1080}, RENDERER_QUALITY_LOW},
      {{GPU_ADAPTER_INTEGRATED, 0, 2, 1920, 1080}, RENDERER_QUALITY_LOW},
      {{GPU_ADAPTER_UNKNOWN, 0, 0, 2560, 1440}, RENDERER_QUALITY_MEDIUM},        // 3,686,400 px is not above
      {{GPU_ADAPTER_UNKNOWN, 0, 0, 2561, 1440}, RENDERER_QUALITY_LOW},
  };
  for (const Row& row : rows) EXPECT_EQ(quality_hardware_level(&row.hw), row.level) << row.hw.adapter_kind << " " << row.hw.memory;
}

static u32 g_quality_calls;
static u32 g_quality_last;
static void on_quality(RendererState*, u32 q, void*) {
  g_quality_calls++;
  g_quality_last = q;
}

TEST(RendererQuality, RendererSideLogsDecisionsAndSetters) {
  Arena* a = nullptr;
  RendererState* r = renderer_test_state(&a);
  RenderLogCapture log;
  log.install();
  RendererFeatureDesc fd = {};
  fd.name = "quality_listener";
  fd.quality_changed = on_quality;
  ASSERT_NE(renderer_add_feature(r, &fd), 0u);
  RendererInitDesc d = {};
  d.target_fps = NAN;  // counts as not above 0: 60
  renderer_quality_start(r, &d);
  // Without an engine record dynamic quality cannot run: fixed.
  RendererQualityStatus st = {};
  renderer_quality_status(&st, r);
  EXPECT_EQ(st.fixed, 1);
  EXPECT_STREQ(st.reason, "fixed");
  EXPECT_NEAR(st.budget_ms, 16.6667f, 1e-3f);
  renderer_set_quality_mode(r, 0);
  EXPECT_TRUE(log.has("renderer quality: dynamic at none"));
  // The first dynamic frame without a level is the hardware start.
  QualityHardware hw = {GPU_ADAPTER_SOFTWARE, 0, 0, 64, 48};
  r->quality->hardware_override = &hw;
  RendererBeginFrameDesc fr = {};
  renderer_quality_update(r, &fr);
  EXPECT_EQ(renderer_quality_level(r), (i32)RENDERER_QUALITY_LOW);
  EXPECT_TRUE(log.has("renderer quality: hardware start low (adapter"));
  EXPECT_EQ(g_quality_calls, 1u);
  // Scripted samples: a step up is logged with its reason and applied.
  QualitySample s = {};
  s.active = s.window_ok = s.drew = s.pipelines_ok = 1;
  s.display_w = 64, s.display_h = 48;
  r->quality->sample_override = &s;
  for (u32 i = 0; i < 200 && renderer_quality_level(r) == 0; i++) {
    s.now_ms = i * 16.67;
    s.gpu_ms = 4.0f;
    renderer_quality_update(r, &fr);
  }
  EXPECT_EQ(renderer_quality_level(r), 1);
  EXPECT_EQ(log.count("renderer quality: low -> medium (calibrate headroom: trying a level up; median 4 ms"), 1u) << log.lines.back();
  EXPECT_EQ(g_quality_last, 1u);
  // Target fps: -1 and NaN are refused and leave the budget; 30 sets it.
  f32 budget = r->quality->controller->budget_ms;
  EXPECT_EQ(renderer_set_quality_target_fps(r, -1.0f), 0);
  EXPECT_EQ(renderer_set_quality_target_fps(r, NAN), 0);
  EXPECT_EQ(log.count("renderer_set_quality_target_fps: -1 refused; 0 follows the app's frame rate"), 1u);
  EXPECT_EQ(r->quality->controller->budget_ms, budget);
  EXPECT_EQ(renderer_set_quality_target_fps(r, 30.0f), 1);
  EXPECT_NEAR(r->quality->controller->budget_ms, 33.3333f, 1e-3f);
  // A preset restarts the controller from its level.
  renderer_set_quality_preset(r, 2);
  EXPECT_EQ(renderer_quality_level(r), 2);
  EXPECT_STREQ(r->quality->controller->reason, "set by the app");
  EXPECT_TRUE(log.has("renderer quality: dynamic from high (set by the app)"));
  renderer_set_quality_mode(r, 1);
  renderer_set_quality_preset(r, 0);
  EXPECT_TRUE(log.has("renderer quality: fixed at low (set by the app)"));
  u32 updates = r->quality->updates;
  renderer_quality_update(r, &fr);
  EXPECT_EQ(r->quality->updates, updates);  // fixed mode does nothing
  renderer_set_quality(r, 9, 0);
  EXPECT_EQ(renderer_quality_level(r), 3);  // capped
  log.remove();
  arena_destroy(a);
}

// The budget follows the application's frame-rate cap, lowered to a known display refresh; the
// frame sample reads the engine's last CPU frame time and counts a frame as drawn only with a
// camera and something the prepare stage found to draw.
TEST(RendererQuality, BudgetFollowsTheAppRateAndSamplesReadTheEngine) {
  struct Row {
    f32 cap, refresh, rate;
  } rows[] = {{0, 0, 60}, {30, 0, 30}, {30, 24, 24}, {30, 144, 30}, {30, 1, 30}, {-5, 50, 60}, {NAN, 0, 60}, {INFINITY, 50, 60}};
  for (const Row& row : rows) EXPECT_EQ(renderer_quality_app_rate(row.cap, row.refresh), row.rate) << row.cap << " " << row.refresh;
  Arena* a = nullptr;
  RendererState* r = renderer_test_state(&a);
  RenderLogCapture log;
  log.install();
  RendererInitDesc d = {};
  renderer_quality_start(r, &d);
  renderer_set_quality_mode(r, 0);
  QualityHardware hw = {GPU_ADAPTER_SOFTWARE, 0, 0, 64, 48};
  r->quality->hardware_override = &hw;
  QualitySample s = {};
  s.active = s.window_ok = s.drew = s.pipelines_ok = 1;
  s.display_w = 64, s.display_h = 48;
  RendererBeginFrameDesc fr = {};
  renderer_quality_update(r, &fr);  // the hardware start
  r->quality->sample_override = &s;
  ASSERT_TRUE(qx_set_frame_rate(30.0f));
  renderer_quality_update(r, &fr);
  EXPECT_NEAR(r->quality->controller->budget_ms, 33.3333f, 1e-3f);
  EXPECT_EQ(log.count("ms GPU budget (frame rate 30)"), 1u);
  renderer_quality_update(r, &fr);
  EXPECT_EQ(log.count("ms GPU budget (frame rate"), 1u);  // logged when it changes only
  ASSERT_TRUE(qx_set_frame_rate(0.0f));
  renderer_quality_update(r, &fr);
  EXPECT_NEAR(r->quality->controller->budget_ms, 16.6667f, 1e-3f);
  EXPECT_EQ(log.count("ms GPU budget (frame rate 60)"), 1u);
  log.remove();
  // The sample: the engine's last CPU time; no camera, or nothing prepared, is not a drawn frame.
  {
    // The engine ticks its frame statistics on lane 0 of its lane group.
    LaneGroup group{};
    ThreadContext ctx{};
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(4), KB(64));
    ThreadContext* before = tctx_get();
    tctx_set_current(&ctx);
    perf_frame_tick(20.0f, 7.5f, 3.0f);
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  QualitySample got = {};
  renderer_quality_frame_sample(r, &fr, &got, 5.0, 16.0f);
  EXPECT_EQ(got.cpu_ms, 7.5f);
  EXPECT_EQ(got.frame_ms, 16.0f);
  EXPECT_EQ(got.drew, 0);
  Camera cam = {};
  fr.camera = &cam;
  renderer_quality_frame_sample(r, &fr, &got, 5.0, 16.0f);
  EXPECT_EQ(got.drew, 0);
  RendererPrepareState* saved = r->prepare_state;
  RendererPrepareState prepared = {};
  prepared.transparent_count = 1;
  r->prepare_state = &prepared;
  renderer_quality_frame_sample(r, &fr, &got, 5.0, 16.0f);
  EXPECT_EQ(got.drew, 1);
  r->prepare_state = saved;
  arena_destroy(a);
}

TEST(RendererQualityDeath, SettersOffTheRules) {
  Arena* a = nullptr;
  RendererState* r = renderer_test_state(&a);
  renderer_frame_init(r);
  r->frame->in_draw = 1;
  EXPECT_DEATH(renderer_set_quality(r, 1, 2), "assert triggered: renderer_set_quality: main thread, outside draw_frame");
  arena_destroy(a);
}

}  // namespace
