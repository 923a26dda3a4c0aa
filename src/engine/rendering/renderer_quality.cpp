// Dynamic quality: the four levels, a fixed level set by the application or a controller that
// measures every frame's GPU time (frame and CPU times without a GPU timer) and keeps the median
// inside the per-frame budget. It starts from a level estimated from the adapter, steps up while
// there is headroom, puts a new level on probation, learns the cost ratio of neighbouring levels
// and then watches for sustained overload. Disturbed frames are not measured.
#include <math.h>
#include <string.h>

#include "engine/host/host_engine.h"
#include "engine/host/host_pacing.h"
#include "engine/host/host_queries.h"
#include "engine/perf/perf.h"
#include "engine/rendering/renderer_internal.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Chooses a quality level for the renderer and moves it as frame times come in.
// renderer_quality_start sets up the state, and renderer_quality_update then runs once per frame:
// it refreshes the budget, gathers a sample and hands it to quality_controller_step. The
// controller changes only its own level and returns a code; a code of 2 or 3 makes the update call
// renderer_set_quality, which tells the features and resizes. Level 4 in the controller means
// unset and triggers a start from the hardware. Application calls apply their level first and then
// restart the controller from it, so both copies of the level stay equal.
static const char* RCH = "rendering";
// Entry i is the assumed GPU cost of level i + 1 divided by that of level i, used until a measured
// value replaces it. The last entry has no level above it, and the step-up tests check level < 3
// before they read a ratio.
static const f32 kStartRatios[4] = {1.34f, 1.89f, 1.39f, 1.0f};
// Upscaler preset passed along with a level, in reverse order: level 0 goes with preset 3, level 3
// with preset 0.
static const i32 kPresetOfLevel[4] = {3, 2, 1, 0};

// Any level outside 0 to 3 gives "none", so an unset level or a ceiling of 4 can be logged
// directly.
const char* renderer_quality_name(i32 level) {
  static const char* names[5] = {"low", "medium", "high", "ultra", "none"};
  return level >= 0 && level < 4 ? names[level] : names[4];
}

// A thread without a lane context (tools, tests) counts as the main thread.
static bool on_main_thread(void) { return tctx_get() == nullptr || lane_is_first(); }

// ---- the controller -----------------------------------------------------------------------------

static void clear_counters(QualityController* c) {
  // With frames back at 0, at least 10 frames pass before sampling resumes. The dispatch average
  // restarts too, because another level may issue a different number of dispatches and would look
  // like a spike.
  c->frames = 0;
  c->sample_count = 0;
  c->over_count = 0;
  c->dispatch_avg = -1.0f;
}

// Forgets everything, including learned ratios and the known display. Level 4 makes the next
// renderer_quality_update choose a level from the hardware unless controller_restart sets one
// first.
void quality_controller_reset(QualityController* c, f32 budget_ms) {
  memset(c, 0, sizeof(*c));
  c->level = 4;
  c->ceiling = 4;
  c->budget_ms = budget_ms;
  memcpy(c->ratio, kStartRatios, sizeof(kStartRatios));
  c->reason = "start";
  c->stepped_from = 4;
  c->active = 1;
  c->dispatch_avg = -1.0f;
}

// Starts calibration from a level (a level set by the application or the hardware start).
static void controller_restart(QualityController* c, i32 level, const char* reason, f64 now) {
  // Budget, learned ratios and the known display survive a restart; only the level, the phase and
  // the counters begin again. Clearing the ceiling lets a level that failed earlier be tried
  // again.
  c->level = level;
  c->ceiling = 4;
  c->state = 0;
  c->reason = reason;
  c->phase_start_ms = now;
  c->skip = 0;
  c->stepped_from = 4;
  c->recheck_pending = 0;
  clear_counters(c);
}

// Sorted copy of the window in scratch (insertion sort, no allocation).
static void sort_window(QualityController* c, const f32* values, u32 n) {
  // The samples keep their order. Each call overwrites scratch, so percentiles of one window must
  // be read before another is sorted.
  for (u32 i = 0; i < n; i++) {
    f32 v = values[i];
    u32 j = i;
    while (j > 0 && c->scratch[j - 1] > v) {
      c->scratch[j] = c->scratch[j - 1];
      j--;
    }
    c->scratch[j] = v;
  }
}

// Reads scratch, so sort_window must have run with the same n, and n must be above 0. With 60
// samples the fractions 0.1, 0.5 and 0.9 pick indices 6, 30 and 54.
static f32 sorted_at(const QualityController* c, u32 n, f64 fraction) {
  u32 k = (u32)floor((f64)n * fraction);
  if (k > n - 1) k = n - 1;
  return c->scratch[k];
}

static f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Callers check that level is above 0. Passing the level being left as stepped_from lets the next
// calibration learn a cost ratio from the median stored here; passing 4 prevents that, since the
// new level is at most 2.
static i32 step_down(QualityController* c, f64 now, const char* reason, f32 median, i32 stepped_from) {
  c->stepped_from = stepped_from;
  c->level -= 1;
  c->reason = reason;
  c->down_median_ms = median;
  c->phase_start_ms = now;
  c->state = 0;
  clear_counters(c);
  return 2;
}

// 1. Display change: calibrating again (when a display was known), counters and phase restarted.
// True when the display changed.
static bool step_display_changed(QualityController* c, const QualitySample* s, f64 now) {
  if (s->display_w == c->display_w && s->display_h == c->display_h) return false;
  // The first size seen is only recorded. Later changes also drop the ceiling and the learned
  // ratios, since they were measured at another pixel count; the level itself stays.
  bool had = c->display_w || c->display_h;
  c->display_w = s->display_w;
  c->display_h = s->display_h;
  if (had) {
    c->ceiling = 4;
    c->state = 0;
    c->stepped_from = 4;
    c->recheck_pending = 0;
    memcpy(c->ratio, kStartRatios, sizeof(kStartRatios));
    c->reason = "display changed: calibrating again";
  }
  clear_counters(c);
  c->phase_start_ms = now;
  // Counts as a disturbance, so a step down within the next 5 seconds is treated as early and can
  // be re-checked.
  c->disturbed_ms = now;
  return true;
}

// 2. Sampling switched off or on. True when this frame switched it (or it stays off).
static bool step_sampling_switched(QualityController* c, const QualitySample* s, f64 now) {
  if (!s->active) {
    // Only the first inactive frame records the switch; later ones just return true. Level and
    // state are kept, and sampling resumes with fresh counters.
    if (c->active) {
      c->active = 0;
      c->disturbed_ms = now;
      c->sample_count = 0;
    }
    return true;
  }
  if (!c->active) {
    c->active = 1;
    c->phase_start_ms = now;
    clear_counters(c);
    c->disturbed_ms = now;
    return true;
  }
  return false;
}

// 3-4. The dispatch average, and a disturbed frame (window, slow frame, nothing drawn,
// compiling, a large upload, a dispatch spike, busy): the window starts again after 4 frames.
// True when disturbed.
static bool step_disturbed(QualityController* c, const QualitySample* s, f64 now) {
  f32 v = (f32)s->dispatches;
  // Compared with the average before this frame joins it. With an average of 20 the threshold is
  // 56, so 100 dispatches are a spike and move the average to 25; a lasting rise is therefore
  // accepted after some frames.
  bool spike = c->dispatch_avg >= 0.0f && v > 2.0f * c->dispatch_avg + 16.0f;
  c->dispatch_avg = c->dispatch_avg < 0.0f ? v : c->dispatch_avg + (v - c->dispatch_avg) / 16.0f;
  if (!s->window_ok || s->frame_ms > 250.0f || !s->drew || !s->pipelines_ok || s->compiling || s->uploaded > 1048576ull || spike ||
      s->busy) {
    // A further disturbance sets the count back to 4, so four undisturbed frames in a row are
    // dropped before sampling continues.
    c->skip = 4;
    c->disturbed_ms = now;
    c->sample_count = 0;
    return true;
  }
  return false;
}

// 6. GPU timer or its absence (after 120 frames without one, frame times stand in). False when
// this frame gives no sample.
static bool step_timer_usable(QualityController* c, const QualitySample* s) {
  if (s->gpu_ms > 0.0f) {
    c->no_timer_frames = 0;
    // The timer is back: the window holds frame times, which must not mix with GPU times, so it is
    // dropped and calibration begins again.
    if (c->no_timer_mode) {
      c->no_timer_mode = 0;
      c->state = 0;
      c->sample_count = 0;
    }
    // A reading of a second or more is discarded, but it still proves that a timer exists.
    if (s->gpu_ms >= 1000.0f) return false;
  } else {
    // A valid reading resets this count. Skipped and disturbed frames never get here, so they
    // neither add to it nor reset it.
    if (c->no_timer_frames < 120) c->no_timer_frames++;
    if (!c->no_timer_mode) {
      if (c->no_timer_frames < 120) return false;
      c->no_timer_mode = 1;
      c->sample_count = 0;
    }
  }
  return true;
}

// 7. Append the frame's sample to the window.
static void step_append(QualityController* c, const QualitySample* s, f64 now) {
  if (c->sample_count < QUALITY_MAX_SAMPLES) {
    // The window's age runs from its first sample, not from the moment the window was cleared.
    if (c->sample_count == 0) c->window_start_ms = now;
    c->samples[c->sample_count] = c->no_timer_mode ? s->frame_ms : s->gpu_ms;
    c->cpu_samples[c->sample_count] = s->cpu_ms;
    c->sample_count++;
  }
}

// 8. Watch windows (and every window without a GPU timer): a full window's median against the
// budget, stepping down after two windows over it, up again on a pending re-check.
static i32 step_watch(QualityController* c, f64 now) {
  f32 budget = c->budget_ms;
  // A window closes 5 seconds after its first sample or at 600 samples, whichever comes first:
  // about 300 samples at 60 frames per second, but only 2.5 seconds at 240.
  if (now - c->window_start_ms < 5000.0 && c->sample_count < QUALITY_MAX_SAMPLES) return 0;
  u32 n = c->sample_count;
  sort_window(c, c->samples, n);
  f32 m = sorted_at(c, n, 0.5);
  c->median_ms = m;
  if (c->no_timer_mode) {
    // The frame median is already in m, so scratch can be reused for the CPU times.
    sort_window(c, c->cpu_samples, n);
    f32 cpu = sorted_at(c, n, 0.5);
    c->sample_count = 0;
    c->state = 2;
    // Frame times include waiting, so more tolerance is given than with GPU times: a 16.67 ms
    // budget allows 19.17 ms. This mode never steps up.
    if (!(m > 1.15f * budget)) return 0;
    // A lower level helps only if the GPU is the limit, which is assumed when the CPU median stays
    // below 80% of the budget. A CPU time of 0 means unknown and leads to no change.
    if (cpu > 0.0f && cpu < 0.8f * budget) {
      if (c->level > 0) return step_down(c, now, "no GPU timer: slow frames while the CPU fits", m, 4);
      c->reason = "no GPU timer: slow frames at the lowest level";
      return 1;
    }
    c->reason = "no GPU timer: slow frames, CPU-bound: no change";
    return 1;
  }
  c->sample_count = 0;
  // Watching accepts the full budget while calibration aims at 90% of it. The gap keeps a level
  // that just fits from being dropped again at once.
  if (m <= budget) {
    c->over_count = 0;
    // The predicted cost one level up must fit 90% of the budget. At level 1 with a ratio of 1.89
    // and a 16.67 ms budget, the median must be below 7.94 ms. A ceiling rules the re-check out,
    // as that level has already failed probation.
    if (c->recheck_pending && c->ceiling == 4 && now >= c->recheck_at_ms && c->level < 3 && m < 0.9f * budget / c->ratio[c->level]) {
      c->level += 1;
      c->reason = "re-check: an early step down tries its level again";
      // Probation divides the new level's median by this one to learn the real ratio.
      c->baseline_ms = m;
      c->phase_start_ms = now;
      c->recheck_pending = 0;
      c->state = 1;
      c->frames = 0;
      c->dispatch_avg = -1.0f;
      return 3;
    }
    return 0;
  }
  // A window within budget clears this count, so the two slow windows must follow each other.
  c->over_count += 1;
  if (c->over_count >= 2) {
    if (c->level == 0) return 0;
    c->over_count = 0;
    return step_down(c, now, "watch: over budget twice in a row", m, c->level);
  }
  c->reason = "watch: over budget once";
  return 1;
}

// 9. Calibrate and probation: a steady window of 60 samples measures the level's ratio and
// steps down, up or settles into watching.
static i32 step_calibrate(QualityController* c, f64 now) {
  f32 budget = c->budget_ms;
  if (c->sample_count < 60) return 0;
  u32 n = c->sample_count;
  sort_window(c, c->samples, n);
  f32 p10 = sorted_at(c, n, 0.1), p50 = sorted_at(c, n, 0.5), p90 = sorted_at(c, n, 0.9);
  c->sample_count = 0;
  // An unsteady window is thrown away and the state kept. With a median of 10 ms, p10 at 9 and p90
  // at 12, the spread of 3 exceeds 2.5 and another 60 samples are collected.
  if (p90 - p10 > 0.25f * p50) return 0;
  f32 m = p50;
  c->median_ms = m;
  f32 limit = 0.9f * budget;
  if (c->state == 1) {
    // Baseline was measured one level lower, so the quotient belongs to entry level - 1. The clamp
    // keeps one odd window from storing a ratio below 1.05 or above 4.
    if (c->level > 0 && c->baseline_ms > 0.0f) c->ratio[c->level - 1] = clampf(m / c->baseline_ms, 1.05f, 4.0f);
    if (m > limit) {
      // The failed level becomes the ceiling, and the step-up test below needs level + 1 <
      // ceiling. If level 2 fails, level 1 no longer tries it until a restart or display change.
      // The lower level fitted before, so it goes straight to watching and does not use step_down,
      // which would calibrate again.
      c->ceiling = c->level;
      c->level -= 1;
      c->reason = "probation over budget: back down, this level is the ceiling";
      c->state = 2;
      c->phase_start_ms = now;
      clear_counters(c);
      return 2;
    }
    // Probation passed. The code falls through to the step-up test, so the same window can start a
    // trial of the next level.
    c->state = 0;
    c->stepped_from = 4;
  } else {
    // Learns the ratio from a step down: 18 ms at the level left and 12 ms here store 1.5.
    if (c->stepped_from == c->level + 1) c->ratio[c->level] = clampf(c->down_median_ms / m, 1.05f, 4.0f);
    c->stepped_from = 4;
    if (m > limit && c->level > 0) {
      // Soon after a disturbance the median may still be inflated. The level goes down anyway, but
      // is tried again after 20 seconds at the earliest, and the 4 passed on keeps this median out
      // of the ratios.
      bool early = now - c->disturbed_ms < 5000.0;
      if (early && c->ceiling == 4) {
        c->recheck_pending = 1;
        c->recheck_at_ms = now + 20000.0;
      }
      return step_down(c, now, early ? "calibrate over budget (early: re-check later)" : "calibrate over budget", m, early ? 4 : c->level);
    }
  }
  // Same prediction as in step_watch: the median times the learned ratio has to stay below the
  // limit before a higher level is put on probation.
  if (c->level < 3 && c->level + 1 < c->ceiling && m < limit / c->ratio[c->level]) {
    c->level += 1;
    c->baseline_ms = m;
    c->reason = "calibrate headroom: trying a level up";
    c->phase_start_ms = now;
    c->state = 1;
    clear_counters(c);
    return 3;
  }
  c->state = 2;
  c->reason = m > limit ? "over budget at the lowest level" : "calibrated: fits";
  return 1;
}

// Needs a level from 0 to 3, since the level indexes ratio. The order matters: display, switching
// and disturbance checks run even on frames that are then skipped, so no change is missed while
// waiting.
i32 quality_controller_step(QualityController* c, const QualitySample* s) {
  c->frames += 1;
  f64 now = s->now_ms;
  if (step_display_changed(c, s, now)) return 0;
  if (step_sampling_switched(c, s, now)) return 0;
  if (step_disturbed(c, s, now)) return 0;
  // 5. Frames still to skip, a young phase.
  if (c->skip > 0) {
    c->skip--;
    return 0;
  }
  // Lets a new level settle for both 10 frames and 500 ms before its times count.
  if (c->frames < 10 || now - c->phase_start_ms < 500.0) return 0;
  if (!step_timer_usable(c, s)) return 0;
  step_append(c, s, now);
  // Without a GPU timer the state is ignored here, so such windows go to step_watch even after
  // step_down has set calibration.
  if (c->no_timer_mode || c->state == 2) return step_watch(c, now);
  return step_calibrate(c, now);
}

// ---- hardware start -----------------------------------------------------------------------------

i32 quality_hardware_level(const QualityHardware* hw) {
  // The adapter kind and its memory give a base level, which tier and display size can then only
  // lower. A discrete adapter with 6 GiB starts at high, and tier 2 takes it one level down.
  // Unknown memory (0) gives medium for discrete and integrated adapters alike.
  i32 level;
  const u64 gib = 1ull << 30;
  switch (hw->adapter_kind) {
    case GPU_ADAPTER_SOFTWARE:
      level = RENDERER_QUALITY_LOW;
      break;
    case GPU_ADAPTER_DISCRETE:
      level = !hw->memory ? RENDERER_QUALITY_MEDIUM
              : hw->memory >= 8 * gib ? RENDERER_QUALITY_ULTRA
              : hw->memory >= 4 * gib ? RENDERER_QUALITY_HIGH
                                      : RENDERER_QUALITY_MEDIUM;
      break;
    case GPU_ADAPTER_INTEGRATED:
      level = hw->memory && hw->memory < 2 * gib ? RENDERER_QUALITY_LOW : RENDERER_QUALITY_MEDIUM;
      break;
    default:
      level = RENDERER_QUALITY_MEDIUM;
      break;
  }
  if (hw->tier == 1 || hw->tier == 2) level = level > 0 ? level - 1 : 0;
  if (hw->tier == 3 && level > (i32)RENDERER_QUALITY_MEDIUM) level = RENDERER_QUALITY_MEDIUM;
  // The product is taken in 64 bits so that it cannot overflow. A 3840 x 2160 display has 8294400
  // pixels and costs a non-discrete adapter one level, down to 0 at the lowest.
  if (hw->adapter_kind != GPU_ADAPTER_DISCRETE && (u64)hw->display_w * hw->display_h > 3686400ull) level = level > 0 ? level - 1 : 0;
  return level;
}

// ---- the renderer's side ------------------------------------------------------------------------

static f64 ms_since(u64 from_ns, u64 now_ns) { return now_ns > from_ns ? (f64)(now_ns - from_ns) / 1e6 : 0.0; }

// Zero, negative, NaN and infinite rates fall back to 60, a budget of 16.67 ms; 120 gives 8.33 ms.
static f32 budget_for(f32 fps) { return 1000.0f / (fps > 0.0f && fps <= 1e30f ? fps : 60.0f); }

f32 renderer_quality_app_rate(f32 cap, f32 refresh) {
  // Without a cap the result is 60 whatever the refresh rate. A cap of 144 on a 60 Hz display
  // gives 60, a cap of 30 stays 30, and a refresh of 1 or less counts as unknown.
  if (!(cap > 0.0f && cap <= 1e30f)) return 60.0f;
  return refresh > 1.0f && refresh < cap ? refresh : cap;
}

void renderer_quality_start(RendererState* r, const RendererInitDesc* desc) {
  RendererQualityState* q = r->quality;
  if (!q) q = r->quality = (RendererQualityState*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererQualityState), 16, 1);
  q->dynamic_active = 1;
  QualityController* c = (QualityController*)r->allocator.alloc(r->allocator.ctx, sizeof(QualityController), 16, 1);
  f32 fps = desc ? desc->target_fps : 0.0f;
  // A NaN or infinite rate counts as not above 0.
  bool fps_ok = fps > 0.0f && fps <= 1e30f;
  quality_controller_reset(c, budget_for(fps_ok ? fps : 0.0f));
  q->controller = c;
  q->follow_app = !fps_ok;
  q->start_ns = q->last_update_ns = os_time_ns();
  q->upscaler_preset = (i32)r->upscale_preset;
  q->fixed = desc && desc->dynamic_quality_off ? 1 : 0;
  QxEngine* e = qx_engine();
  // Without an engine the level stays fixed, as it does when the engine switches dynamic quality
  // off.
  if (!q->fixed && (!e || e->dynamic_quality_off)) q->fixed = 1;
  // A level set before the start is kept: the controller no longer holds 4, so the hardware start
  // is not run. Time 0.0 matches start_ns, which was taken just above.
  if (r->quality_level < 4) controller_restart(c, (i32)r->quality_level, "set by the app", 0.0);
  if (!q->fixed) LOG_INFO(RCH, "renderer quality: dynamic, % ms GPU budget", c->budget_ms);
}

i32 renderer_quality_level(RendererState* r) { return (i32)r->quality_level; }

static void quality_changed_calls(RendererState* r, i32 level) {
  // Disabled features are told as well, as long as they are live.
  for (u32 i = 0; i < r->feature_count; i++) {
    RendererFeatureRecord* f = &r->features[i];
    if (f->live && f->quality_changed) f->quality_changed(r, (u32)level, f->user_data);
  }
}

void renderer_set_quality(RendererState* r, i32 level, i32 preset) {
  // Applies a level to the renderer without touching the controller's own level. Callers that
  // choose a level themselves must follow it with controller_restart.
  QX_ASSERTF(on_main_thread() && !renderer_in_draw_window(r), "renderer_set_quality: main thread, outside draw_frame");
  if (level > 3) level = 3;
  if (level < 0) level = 0;
  RendererQualityState* q = r->quality;
  r->quality_applying = 1;
  if (q) q->changing = 1;
  r->quality_level = (u32)level;
  // A negative preset leaves the upscaler as it is.
  if (r->upscaling && preset >= 0 && (u32)preset != r->upscale_preset) {
    r->upscale_preset = (u32)preset;
    // The size is computed by the resize below: computing it here first left the targets and the
    // features at the old size, the resize then seeing no change.
    renderer_request_resize(r);
  }
  if (q) q->upscaler_preset = preset;
  quality_changed_calls(r, level);
  r->quality_applying = 0;
  if (q) q->changing = 0;
  // Comes last, so the features already know the new level and the applying flags are cleared when
  // the resize runs.
  if (r->size_dirty) renderer_apply_resize(r);
}

static void hardware_facts(RendererState* r, QualityHardware* hw, GpuAdapterInfo* adapter) {
  *adapter = gpu_adapter_info();
  // An override replaces only the facts used for the choice; the adapter info is already filled
  // for the log line.
  if (r->quality->hardware_override) {
    *hw = *r->quality->hardware_override;
    return;
  }
  hw->adapter_kind = adapter->adapter_kind;
  hw->memory = adapter->video_memory;
  hw->tier = gpu_tier_lookup(builtin_gpu_tier_table(), adapter->adapter_name, 0);
  if (r->has_output_target) {
    hw->display_w = r->output_width, hw->display_h = r->output_height;
  } else {
    WindowMetrics m = {};
    qx_window_metrics(&m);
    // Window sizes are scaled to pixels; a missing or non-positive scale counts as 1.
    f32 s = m.dpr > 0.0f ? m.dpr : 1.0f;
    hw->display_w = (u32)(m.width * s), hw->display_h = (u32)(m.height * s);
  }
}

static void hardware_start(RendererState* r, f64 now) {
  QualityHardware hw = {};
  GpuAdapterInfo adapter = {};
  hardware_facts(r, &hw, &adapter);
  i32 level = quality_hardware_level(&hw);
  // The renderer gets the level first, then the controller is restarted with the same one; with 4
  // left in it, every update would repeat the hardware start.
  renderer_set_quality(r, level, kPresetOfLevel[level]);
  QualityController* c = r->quality->controller;
  controller_restart(c, level, "hardware start", now);
  LOG_INFO(RCH, "renderer quality: hardware start % (adapter '%' '%', type %, memory %, display % px)", renderer_quality_name(level),
           adapter.vendor_name, adapter.adapter_name, hw.adapter_kind, hw.memory, (u64)hw.display_w * hw.display_h);
}

void renderer_quality_frame_sample(RendererState* r, const RendererBeginFrameDesc* frame, QualitySample* s, f64 now, f32 frame_ms) {
  memset(s, 0, sizeof(*s));
  s->now_ms = now;
  s->frame_ms = frame_ms;
  // The engine's last CPU frame time (0 before its first frame tick).
  PerfFrameSummary last = perf_frame_summary(1);
  s->cpu_ms = last.frames && last.cpu_mean > 0.0f ? last.cpu_mean : 0.0f;
  // A value of 0 or less is taken by the controller as a missing timer.
  s->gpu_ms = (f32)gpu_frame_time();
  s->active = (i32)r->quality->dynamic_active;
  QxEngine* e = qx_engine();
  // Without an engine there is no focus to ask for, so the window counts as focused.
  s->window_ok = !e || e->focused;
  // A frame counts as drawn when it had a camera and the prepare stage found something to draw.
  const RendererPrepareState* p = r->prepare_state;
  s->drew = frame && frame->camera && p && p->visible + p->transparent_count > 0 ? 1 : 0;
  s->pipelines_ok = renderer_pipelines_ready(r);
  s->compiling = (i32)gpu_pipelines_pending();
  GpuFrameStats st = gpu_frame_stats();
  s->uploaded = st.uploaded_bytes;
  s->dispatches = st.dispatches;
  s->busy = 0;  // the engine has no scene transitions to report: nothing it runs keeps a frame busy
  if (r->has_output_target) {
    s->display_w = (i32)r->output_width, s->display_h = (i32)r->output_height;
  } else {
    // A change of output_scale also alters this size, and the controller then calibrates again as
    // for a new display.
    s->display_w = (i32)(r->output_width * r->output_scale), s->display_h = (i32)(r->output_height * r->output_scale);
  }
}

void renderer_quality_update(RendererState* r, const RendererBeginFrameDesc* frame) {
  RendererQualityState* q = r->quality;
  // While fixed, last_update_ns is not advanced. The first frame after a return to dynamic
  // therefore reports the whole pause as its frame time, and is discarded as slow if that exceeds
  // 250 ms.
  if (!q || q->fixed) return;
  QualityController* c = q->controller;
  q->updates++;
  if (q->follow_app) {
    f32 rate = renderer_quality_app_rate(qx_frame_rate(), qx_display_refresh().numerator);
    f32 budget = budget_for(rate);
    if (budget != c->budget_ms) {
      // Level, state and window are kept; the next full window is simply judged against the new
      // budget.
      c->budget_ms = budget;
      LOG_INFO(RCH, "renderer quality: % ms GPU budget (frame rate %)", budget, rate > 0.0f ? rate : 60.0f);
    }
  }
  u64 now_ns = os_time_ns();
  f64 now = ms_since(q->start_ns, now_ns);
  f32 frame_ms = (f32)ms_since(q->last_update_ns, now_ns);
  q->last_update_ns = now_ns;
  // With a sample override this waits until the sample is read, so that the start uses the
  // sample's clock instead of the real one.
  if (c->level == 4 && !q->sample_override) {
    hardware_start(r, now);
    return;
  }
  QualitySample s;
  if (q->sample_override) {
    s = *q->sample_override;
  } else {
    renderer_quality_frame_sample(r, frame, &s, now, frame_ms);
  }
  if (c->level == 4) {
    hardware_start(r, s.now_ms);
    return;
  }
  i32 old = c->level;
  const char* old_reason = c->reason;
  i32 result = quality_controller_step(c, &s);
  // The reason is compared by pointer: the same assignment stores the same literal again, so a
  // repeated decision is logged once.
  if (result == 0 || (result == 1 && c->reason == old_reason)) return;
  char head[48];
  if (c->level == old)
    format_textf(head, sizeof(head), "holds %", renderer_quality_name(old));
  else
    format_textf(head, sizeof(head), "% -> %", renderer_quality_name(old), renderer_quality_name(c->level));
  LOG_INFO(RCH, "renderer quality: % (%; median % ms, budget % ms, ceiling %)", (const char*)head, c->reason, c->median_ms, c->budget_ms,
           renderer_quality_name(c->ceiling));
  // Results 2 and 3 mean that the controller moved its own level; only this call makes the
  // renderer follow.
  if (result >= 2) renderer_set_quality(r, c->level, kPresetOfLevel[c->level]);
}

void renderer_set_quality_mode(RendererState* r, u32 mode) {
  QX_ASSERTF(on_main_thread(), "renderer_set_quality_mode: main thread");
  RendererQualityState* q = r->quality;
  // Mode 1 is fixed and 0 dynamic; other values, or the mode already in force, do nothing. Going
  // back to dynamic calibrates from the current level.
  if (!q || mode > 1 || mode == q->fixed) return;
  q->fixed = mode;
  if (!mode && r->quality_level < 4) controller_restart(q->controller, (i32)r->quality_level, "set by the app", ms_since(q->start_ns, os_time_ns()));
  LOG_INFO(RCH, "renderer quality: % at %", mode ? "fixed" : "dynamic", renderer_quality_name((i32)r->quality_level));
}

i32 renderer_set_quality_target_fps(RendererState* r, f32 fps) {
  QX_ASSERTF(on_main_thread(), "renderer_set_quality_target_fps: main thread");
  RendererQualityState* q = r->quality;
  // Written as a negation so that NaN is refused along with negative rates.
  if (!(fps >= 0.0f)) {
    LOG_ERROR(RCH, "renderer_set_quality_target_fps: % refused; 0 follows the app's frame rate", fps);
    return 0;
  }
  if (!q) return 0;
  if (fps == 0.0f) {
    // The budget itself changes in the next renderer_quality_update that runs in dynamic mode.
    q->follow_app = 1;
    return 1;
  }
  q->follow_app = 0;
  // Takes effect without a restart: 120 gives 8.33 ms for the windows judged from now on.
  q->controller->budget_ms = 1000.0f / fps;
  LOG_INFO(RCH, "renderer quality: % ms GPU budget (% fps, set by the app)", q->controller->budget_ms, fps);
  return 1;
}

void renderer_quality_apply_app_level(RendererState* r, i32 level, i32 preset) {
  RendererQualityState* q = r->quality;
  u32 before = r->quality_level;
  renderer_set_quality(r, level, preset);
  if (!q) return;
  if (q->fixed) {
    if (r->quality_level != before) LOG_INFO(RCH, "renderer quality: fixed at % (set by the app)", renderer_quality_name((i32)r->quality_level));
    return;
  }
  // In dynamic mode the application's level is only a starting point that the controller may
  // leave. It is read back from the renderer because renderer_set_quality has clamped it.
  controller_restart(q->controller, (i32)r->quality_level, "set by the app", ms_since(q->start_ns, os_time_ns()));
  LOG_INFO(RCH, "renderer quality: dynamic from % (set by the app)", renderer_quality_name((i32)r->quality_level));
}

void renderer_set_quality_preset(RendererState* r, i32 index) {
  // Other indices go with preset 0 and are clamped later: 3 matches its table entry, and 7 becomes
  // level 3.
  if (index >= 0 && index <= 2)
    renderer_quality_apply_app_level(r, index, kPresetOfLevel[index]);
  else
    renderer_quality_apply_app_level(r, index, 0);
}

RendererQualityStatus* renderer_quality_status(RendererQualityStatus* out, RendererState* r) {
  RendererQualityState* q = r->quality;
  QualityController* c = q ? q->controller : nullptr;
  out->level = (i32)r->quality_level;
  out->budget_ms = c ? c->budget_ms : 1000.0f / 60.0f;
  // A renderer without quality state is reported as fixed, with the budget of 60 frames per
  // second. In fixed mode the controller's median and ceiling are hidden, as they are no longer
  // updated.
  if (!q || q->fixed) {
    out->fixed = 1, out->ceiling = 4, out->median_ms = 0.0f, out->reason = "fixed";
  } else {
    out->fixed = 0, out->ceiling = c->ceiling, out->median_ms = c->median_ms, out->reason = c->reason;
  }
  return out;
}

// A handle whose upper 32 bits are zero counts as ready, so an unused slot does not hold up the
// result.
static bool pipeline_ready(u64 p) { return !(p >> 32) || gpu_pipeline_status(p) == 1; }

i32 renderer_pipelines_ready(RendererState* r) {
  // Stops at the first pipeline that is not ready. The result becomes pipelines_ok in the sample,
  // so frames are treated as disturbed until everything needed is built.
  for (u32 i = 0; i < r->pipeline_entry_count; i++) {
    const RendererPipelineEntry* e = &r->pipeline_entries[i];
    if (!pipeline_ready(e->pipeline)) return 0;
    for (u32 k = 0; k < e->variant_count; k++)
      if (!pipeline_ready(e->variants[k].pipeline)) return 0;
  }
  if (!renderer_final_pipelines_ready(r)) return 0;
  for (u32 i = 0; i < r->feature_count; i++) {
    const RendererFeatureRecord* f = &r->features[i];
    if (!f->live || f->disabled) continue;
    // A feature still applying a quality change, or reporting itself busy, counts as not ready
    // even if its pipelines are built.
    if (f->quality_pending || (f->busy && f->busy(f->user_data))) return 0;
    for (u32 k = 0; k < f->required_pipeline_count; k++)
      if (!pipeline_ready(f->required_pipelines[k])) return 0;
    for (u32 k = 0; k < f->required_compute_count; k++) {
      u64 p = f->required_compute[k];
      if ((p >> 32) && gpu_compute_pipeline_status(p) != 1) return 0;
    }
  }
  return 1;
}
