// Frame pacing: deadlines, the main loop's wait and the STEADY governor.
#include "engine/host/host_internal.h"
#include "engine/commands/commands_registry.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"

#include <math.h>
#include <string.h>

// Paces frames in two independent ways. The wait, qx_pace_next, turns the active interval into a
// deadline and sleeps the main thread until then. The governor runs from qx_frame_pacing_update,
// which feeds it GPU times and the refreshes each present took; it answers with a whole number of
// refreshes per frame, handed back to the GPU backend. Both share state: qx_set_frame_rate sets
// the wait's interval in g_qx and the governor's cap in g_governor. qx_pacing_init must run first,
// since it clears the governor.
static PaceGovernor g_governor;

PaceGovernor* qx_pace_governor(void) { return &g_governor; }

// ---------------------------------------------------------------------------------------------
// Governor

void pace_governor_init(PaceGovernor* g) {
  memset(g, 0, sizeof(*g));
  g->interval = 1;
  // The loop includes PACE_MAX_INTERVAL because both tables are indexed directly by the interval,
  // which starts at 1.
  for (u32 i = 0; i <= PACE_MAX_INTERVAL; i++) {
    g->backoff_ms[i] = PACE_BACKOFF_START_MS;
    g->fail_gpu_ms[i] = PACE_UNKNOWN_MS;
  }
}

void pace_governor_set_refresh(PaceGovernor* g, f64 refresh_ms) {
  g->refresh_ms = refresh_ms;
  if (refresh_ms > 0) g->refresh_known = 1;
}

void pace_governor_add_gpu(PaceGovernor* g, f64 gpu_ms) {
  // Written as a negated test so that NaN is dropped along with zero and negative times.
  if (!(gpu_ms > 0)) return;
  if (g->gpu_count == PACE_GPU_CAPACITY) {
    g->gpu_start = (g->gpu_start + 1) % PACE_GPU_CAPACITY;
    g->gpu_count--;
  }
  g->gpu_ms[(g->gpu_start + g->gpu_count) % PACE_GPU_CAPACITY] = (f32)gpu_ms;
  g->gpu_count++;
}

static void pace_sample_add(PaceGovernor* g, f64 t, u32 missed) {
  // A full ring drops its oldest sample. The index mask works only while PACE_SAMPLE_CAPACITY is a
  // power of two.
  if (g->sample_count == PACE_SAMPLE_CAPACITY) {
    g->sample_start = (g->sample_start + 1) & (PACE_SAMPLE_CAPACITY - 1);
    g->sample_count--;
  }
  g->samples[(g->sample_start + g->sample_count) & (PACE_SAMPLE_CAPACITY - 1)] = PaceSample{t, missed, 0, 1};
  g->sample_count++;
  // Two seconds of samples are enough, because the decision compares the last second with the one
  // before it.
  while (g->sample_count > 0 && t - g->samples[g->sample_start].t_ms > 2000.0) {
    g->sample_start = (g->sample_start + 1) & (PACE_SAMPLE_CAPACITY - 1);
    g->sample_count--;
  }
}

static void pace_sort(f32* v, u32 n) {
  for (u32 i = 1; i < n; i++) {
    f32 x = v[i];
    u32 j = i;
    while (j > 0 && v[j - 1] > x) {
      v[j] = v[j - 1];
      j--;
    }
    v[j] = x;
  }
}

// Sorts a copy in scratch, so the ring keeps its time order. `first` may run past the capacity, as
// the modulo wraps it. For 15 values, q 0.9 picks index 13 and q 0.5 index 7.
f32 pace_governor_gpu_quantile(PaceGovernor* g, u32 first, u32 count, f64 q) {
  if (count == 0) return 0;
  if (count > PACE_GPU_CAPACITY) count = PACE_GPU_CAPACITY;
  for (u32 i = 0; i < count; i++) g->scratch[i] = g->gpu_ms[(first + i) % PACE_GPU_CAPACITY];
  pace_sort(g->scratch, count);
  u32 at = (u32)floor((f64)count * q);
  if (at > count - 1) at = count - 1;
  return g->scratch[at];
}

// The 0.9 quantile of the GPU times that fit within N + 1 refreshes; false with fewer than 10.
static bool pace_gpu_p90_within(PaceGovernor* g, u32 n, f32* out) {
  // Longer times are left out so that single stalls do not pass for steady load. At 16.67 ms and n
  // = 1 the limit is 33.3 ms.
  f64 limit = (f64)(n + 1) * g->refresh_ms;
  u32 k = 0;
  for (u32 i = 0; i < g->gpu_count; i++) {
    f32 v = g->gpu_ms[(g->gpu_start + i) % PACE_GPU_CAPACITY];
    if (v <= limit) g->scratch[k++] = v;
  }
  if (k < 10) return false;
  pace_sort(g->scratch, k);
  u32 at = (u32)floor(0.9 * (f64)k);
  if (at > k - 1) at = k - 1;
  *out = g->scratch[at];
  return true;
}

// Called on every interval change: misses and loads recorded under the old interval would distort
// the judgement of the new one.
static void pace_rings_empty(PaceGovernor* g) {
  g->sample_start = g->sample_count = 0;
  g->gpu_start = g->gpu_count = 0;
}

static f64 pace_fail_backoff(f64 backoff) { return backoff * 2 < PACE_BACKOFF_MAX_MS ? backoff * 2 : PACE_BACKOFF_MAX_MS; }

// Takes at most one step up or down per call, with x in milliseconds. Going heavier is tested
// first, then the end of a trial, then going lighter. Each change resets decided_ms, so `since`
// measures time at the current interval.
void pace_governor_decide(PaceGovernor* g, f64 x) {
  u32 n = g->interval;
  f64 since = x - g->decided_ms;
  f64 refresh = g->refresh_ms;

  // 1. Misses over the last two seconds.
  u32 k = 0, m1 = 0, j = 0, m2 = 0;
  for (u32 i = 0; i < g->sample_count; i++) {
    const PaceSample* s = &g->samples[(g->sample_start + i) & (PACE_SAMPLE_CAPACITY - 1)];
    // Both windows are open at the old end and closed at the new one, so a sample on the boundary
    // is counted once.
    if (s->t_ms > x - 1000.0 && s->t_ms <= x) {
      k++;
      m1 += s->missed;
    } else if (s->t_ms > x - 2000.0 && s->t_ms <= x - 1000.0) {
      j++;
      m2 += s->missed;
    }
  }

  // 2. Misses trigger, only while the GPU itself needs the whole interval.
  bool misses = false;
  // Misses while the median GPU time fits the interval have another cause, which a longer interval
  // is not assumed to cure.
  if (g->gpu_count >= 10 && pace_governor_gpu_quantile(g, g->gpu_start, g->gpu_count, 0.5) >= (f64)n * refresh) {
    f64 f = (f64)m1 / (f64)(k > 1 ? k : 1);
    f64 f2 = (f64)m2 / (f64)(j > 1 ? j : 1);
    // Over 20% missed in the last second is enough after one second, or over 5% during a trial.
    // Otherwise both seconds must exceed 5%. With 60 samples, 13 misses (21.7%) trigger at once,
    // while 4 (6.7%) must persist.
    misses = (since >= 1000.0 && (f > 0.2 || (g->trial && f > 0.05))) || (since >= 2000.0 && f > 0.05 && f2 > 0.05);
  }

  // 3. Heavy frames.
  f32 p90 = 0;
  u32 heavy = (pace_gpu_p90_within(g, n, &p90) && p90 > (f64)n * refresh) ? 1 : 0;
  if (g->sample_count > 0)
    g->samples[(g->sample_start + g->sample_count - 1) & (PACE_SAMPLE_CAPACITY - 1)].heavy = heavy;
  u32 h = 0;
  for (u32 i = 0; i < g->sample_count; i++) h += g->samples[(g->sample_start + i) & (PACE_SAMPLE_CAPACITY - 1)].heavy;
  if (g->trial) {
    g->trial_heavy += heavy;
    g->trial_frames += 1;
  }

  // 4. Spilling: only when the heavier interval still gives 39.5 frames per second.
  bool spilling = 1000.0 / ((f64)(n + 1) * refresh) >= PACE_MIN_SPILL_FPS && since >= 2000.0 &&
                  (f64)h / (f64)(g->sample_count > 1 ? g->sample_count : 1) >= 0.8;

  // 5. A heavier interval.
  if (misses || spilling) {
    if (g->trial) {
      g->trial = 0;
      g->backoff_ms[n] = pace_fail_backoff(g->backoff_ms[n]);
      // Remembers the load at which this interval failed. With a baseline of 20 ms, a later
      // "lighter" trial needs a median below 15 ms, unless the back-off runs out first.
      g->fail_gpu_ms[n] = g->baseline_ms;
      if (g->last_failed == n) g->last_failed = 0;
      g->reason = "try failed";
    } else {
      g->last_failed = n;
      g->reason = spilling ? "spilling" : "misses";
    }
    // Already at the heaviest interval: the failure is noted, but the rings and decided_ms stay as
    // they are.
    if (n >= PACE_MAX_INTERVAL) return;
    g->interval = n + 1;
    pace_rings_empty(g);
    g->decided_ms = x;
    return;
  }

  // 6a. A trial that has run its time.
  if (g->trial && since >= PACE_TRIAL_MS) {
    // The trial passes when under 20% of its frames were heavy. decided_ms is kept, so the trial's
    // time counts towards the next probe's back-off.
    if ((f64)g->trial_heavy < 0.2 * (f64)(g->trial_frames > 1 ? g->trial_frames : 1)) {
      g->trial = 0;
      g->backoff_ms[n] = PACE_BACKOFF_START_MS;
      g->fail_gpu_ms[n] = PACE_UNKNOWN_MS;
      g->last_failed = 0;
    } else if (n < PACE_MAX_INTERVAL) {
      g->trial = 0;
      g->backoff_ms[n] = pace_fail_backoff(g->backoff_ms[n]);
      g->fail_gpu_ms[n] = g->baseline_ms;
      if (g->last_failed == n) g->last_failed = 0;
      g->reason = "try failed";
      g->interval = n + 1;
      pace_rings_empty(g);
      g->decided_ms = x;
      return;
    }
  }

  // 6b. Never below the application's cap.
  u32 floor_n = 1;
  if (g->cap_ms > 0 && refresh > 0) {
    // Rounds the cap to whole refreshes: 33.3 ms at 16.67 ms gives 2. This only stops the descent;
    // it does not raise the interval.
    f64 r = floor(g->cap_ms / refresh + 0.5);
    floor_n = r > 1 ? (u32)r : 1;
  }
  // floor_n is at least 1, so n = 1 leaves here and m below is never 0. One miss in the last
  // second also blocks a lighter interval.
  if (floor_n >= n || m1 > 0) return;

  // 6c. A lighter interval when the GPU got lighter, or a probe after the back-off.
  u32 m = n - 1;
  bool lighter = false;
  if (g->gpu_count >= 15) {
    u32 first = g->gpu_start + g->gpu_count - 15;
    f32 q90 = pace_governor_gpu_quantile(g, first, 15, 0.9);
    f32 median = pace_governor_gpu_quantile(g, first, 15, 0.5);
    // The 10% margin means that going from 2 to 1 at 16.67 ms needs a 0.9 quantile below 15 ms.
    lighter = q90 < 0.9 * (f64)m * refresh && (g->last_failed == m || median < 0.75 * g->fail_gpu_ms[m]);
  }
  bool probe = !g->trial && since >= g->backoff_ms[m];
  if (!lighter && !probe) return;

  // 6d. Start the trial.
  f64 baseline = g->gpu_count >= 10 ? pace_governor_gpu_quantile(g, g->gpu_start, g->gpu_count, 0.5) : PACE_UNKNOWN_MS;
  // When one trial leads straight into another, the lower baseline is kept.
  if (g->trial && g->baseline_ms < baseline) baseline = g->baseline_ms;
  g->baseline_ms = baseline;
  g->interval = m;
  g->trial = 1;
  g->probe = lighter ? 0 : 1;
  g->reason = lighter ? "lighter" : "try";
  g->trial_heavy = g->trial_frames = 0;
  pace_rings_empty(g);
  g->decided_ms = x;
}

bool pace_governor_update(PaceGovernor* g, f64 now, u32 refreshes) {
  if (g->first_ms == 0) g->first_ms = now;
  g->last_ms = now;
  if (now - g->first_ms < PACE_WARMUP_MS || g->refresh_ms <= 0 || refreshes == 0) {
    // Holding decided_ms at now makes the decision timers start only once warm-up is over and the
    // refresh time is known.
    g->decided_ms = now;
    return false;
  }
  u32 before = g->interval;
  u32 n = refreshes < 16 ? refreshes : 16;
  // One sample per refresh, spaced back from now; those beyond the interval count as missed.
  // Interval 1 with 3 refreshes gives 0, 1, 1.
  for (u32 i = 0; i < n; i++) pace_sample_add(g, now - (f64)(n - i - 1) * g->refresh_ms, i >= before ? 1 : 0);
  pace_governor_decide(g, now);
  return g->interval != before;
}

// ---------------------------------------------------------------------------------------------
// Frame rate

void qx_pacing_init(const QxAppConfig* app) {
  pace_governor_init(&g_governor);
  g_governor.enabled = app->frame_pacing == 1 ? 1 : 0;
  g_qx.steady_disabled = g_qx.steady_started = 0;
  g_qx.refresh_query_ns = 0;
  g_qx.last_deadline = 0;
  g_qx.paced_frames = 0;
}

bool qx_set_frame_rate(f32 rate) {
  // The second test catches NaN, which passes the first.
  if (rate < 0 || rate != rate) {
    LOG_ERROR("entrypoint", "qx_set_frame_rate: % fps refused; 0 is the display's maximum, a positive rate the most per second",
              fmt_f64(rate, 3));
    return false;
  }
  g_qx.frame_rate_calls++;
  g_qx.frame_rate = rate;
  if (rate > 0) {
    g_qx.app_interval_ns = (u64)(1e9 / (f64)rate);
    g_governor.cap_ms = 1000.0 / (f64)rate;
  } else {
    g_qx.app_interval_ns = 0;
    g_governor.cap_ms = 0;
  }
  return true;
}

f32 qx_frame_rate(void) { return g_qx.frame_rate; }

QxRefreshRate qx_display_refresh(void) {
  f32 rate = 0;
  if (g_qx.window) rate = os_window_display_mode(&g_qx.window_ref);
  // Falls back on the governor's last known refresh time; the result is 0 when that is unknown
  // too.
  if (rate <= 0 && g_governor.refresh_ms > 0) rate = (f32)(1000.0 / g_governor.refresh_ms);
  return QxRefreshRate{rate, rate};
}

// ---------------------------------------------------------------------------------------------
// Deadlines and the wait

u64 qx_pace_deadline(u64 previous, u64 now, u64 interval) {
  // More than one interval late restarts the schedule at now instead of rushing frames to catch
  // up. With interval 16 and previous 100, now 110 gives 116, now 125 also gives 116 (no wait),
  // and now 140 gives 140.
  if (previous + 2 * interval < now) return now;
  return (previous < now ? previous : now) + interval;
}

u64 qx_pace_interval(void) {
  // The maximum-rate setting overrides the application's rate, even a slower one. The host
  // interval applies only without window or editor, and only when it is the longer.
  if (g_qx.max_fps_interval_ns) return g_qx.max_fps_interval_ns;
  u64 interval = g_qx.app_interval_ns;
  if (!g_qx.windowed && !g_qx.embedded && g_qx.host_interval_ns > interval) interval = g_qx.host_interval_ns;
  return interval;
}

static bool pace_xr_paces(void) {
  return g_qx.xr && g_qx_xr && g_qx_xr->session_running(g_qx_xr->user, g_qx.xr) &&
         !g_qx_xr->is_simulator(g_qx_xr->user, g_qx.xr);
}

void qx_pace_next(void) {
  QX_ASSERTF(is_main_thread(), "qx_pace_next: main thread only");
  if (g_qx.embedded || g_qx.fixed_dt != 0 || pace_xr_paces()) return;
  u64 interval = qx_pace_interval();
  if (interval == 0) return;
  u64 now = os_time_ns();
  u64 deadline = qx_pace_deadline(g_qx.last_deadline, now, interval);
  // Stored before the early return, so a late frame still moves the schedule on.
  g_qx.last_deadline = deadline;
  if (deadline <= now) return;
  g_qx.paced_frames++;
  if (g_qx.windowed) {
    u64 sleep_until = deadline > QX_PACE_SPIN_NS ? deadline - QX_PACE_SPIN_NS : deadline;
    // The test prevents unsigned wrap-around when less than the spin time is left; the loop below
    // then covers the whole wait.
    if (sleep_until > now) os_sleep_precise((sleep_until - now) / 1000);
    while (os_time_ns() < deadline) os_spin_pause();
  } else {
    os_sleep_precise((deadline - now) / 1000);
  }
}

u64 qx_paced_frames(void) { return g_qx.paced_frames; }
u64 qx_pace_last_deadline(void) { return g_qx.last_deadline; }

void qx_frame_pacing_update(void) {
  if (g_qx.steady_disabled || !g_qx_gpu || !g_qx_gpu->vsync_available(g_qx_gpu->user)) return;
  u64 now = os_time_ns();
  bool first = !g_qx.steady_started;
  if (first) {
    if (!g_qx_gpu->set_present_interval(g_qx_gpu->user, 1)) {
      LOG_WARN("entrypoint", "frame pacing: STEADY needs vsync and a backend with a present interval (d3d12); running uncapped");
      // Stays off until qx_pacing_init runs again, so the warning is not repeated each frame.
      g_qx.steady_disabled = 1;
      return;
    }
    g_qx.steady_started = 1;
  }
  if (first || os_elapsed_ns(now, g_qx.refresh_query_ns) >= 1000000000ull) {
    g_qx.refresh_query_ns = now;
    f32 rate = g_qx.window ? os_window_display_mode(&g_qx.window_ref) : 0;
    // An unusable rate leaves the previous refresh time in force.
    if (rate > 1) pace_governor_set_refresh(&g_governor, 1000.0 / (f64)rate);
  }
  pace_governor_add_gpu(&g_governor, g_qx_gpu->frame_time_ms(g_qx_gpu->user));
  u32 refreshes = g_qx_gpu->present_interval(g_qx_gpu->user);
  if (pace_governor_update(&g_governor, os_ns_to_ms(now), refreshes)) {
    u32 n = g_governor.interval;
    g_qx_gpu->set_present_interval(g_qx_gpu->user, n);
    LOG_INFO("entrypoint", "frame pacing: every % refresh(es) of % ms, % fps (%)", n, fmt_f64(g_governor.refresh_ms, 3),
             fmt_f64(1000.0 / ((f64)n * g_governor.refresh_ms), 2), g_governor.reason ? g_governor.reason : "");
  }
}
