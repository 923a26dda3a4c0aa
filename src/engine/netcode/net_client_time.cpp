// Client time synchronisation.
#include "engine/netcode/net_client_time.h"

#include <math.h>
#include <string.h>

#include "engine/netcode/net_delta.h"
#include "os/core/os_log.h"

// Steers a client's two clocks once per frame: a predicted tick placed relative to an estimate of
// the server's tick, and an interpolation tick held behind that estimate. net_time_update turns
// the round trip into a lead and an input delay, folds in a newly seen tick, advances the
// estimate, then runs steer_predicted and steer_interpolation on it. That order matters, since
// interpolation may be held back to the predicted tick computed just before. Tick 0 stands for no
// tick, so the tick steps skip it. NetTimeState carries everything from frame to frame.
u32 net_tick_forward(u32 t, i32 n) {
  u32 r = t + (u32)n;
  if (n < 0) {
    // Going back, a result that grew or hit 0 has crossed 0 and needs one more step: tick 3 moved
    // by -5 gives 0xFFFFFFFE, then 0xFFFFFFFD.
    if (r > t || r == 0) r -= 1;
  } else if (r < t || (n != 0 && r == 0)) {
    r += 1;
  }
  return r;
}

NetTimeSettings net_time_settings_default(u32 min_input_delay) {
  NetTimeSettings s;
  s.interp_delay = 2.0f;
  s.extrapolate_limit = 20;
  s.max_lead_ms = 500;
  s.min_input_delay = min_input_delay;
  s.lead_margin = 2;
  s.lead_gain = 0.1f;
  s.lead_rate_min = 0.9f;
  s.lead_rate_max = 1.1f;
  s.jitter_scale = 1.25f;
  s.delay_slew = 0.1f;
  s.interp_gain = 0.1f;
  s.interp_rate_min = 0.85f;
  s.interp_rate_max = 1.1f;
  return s;
}

f32 net_interp_delay_clamp(f32 value) {
  f32 r = value;
  if (isnan(value)) r = 2.0f;
  else if (value < 1.0f) r = 1.0f;
  else if (value > NET_TIME_MAX_INTERP_DELAY) r = NET_TIME_MAX_INTERP_DELAY;
  // NaN equals nothing, so this form also warns when the value was NaN and 2 was put in its place.
  if (!(r == value))
    LOG_WARN("netcode", "netcode: interpolation delay % intervals is outside 1..%; using %", (f64)value,
             (u32)NET_TIME_MAX_INTERP_DELAY, (f64)r);
  return r;
}

static f32 clampf(f32 x, f32 lo, f32 hi) { return x < lo ? lo : (x > hi ? hi : x); }
static f32 finite_or_zero(f32 x) { return isfinite(x) && x > 0.0f ? x : 0.0f; }

// A newly seen server tick moves the estimate an eighth of the way towards it.
static void see_server_tick(NetTimeState* t, const NetTimeInput* x) {
  // The offset is subtracted from server_tick, so a newer tick pulls it negative. With server_tick
  // 100, offset 0 and newest 108, d1 is -8 and the offset becomes -256, an estimate of 101.
  i32 d1 = net_tick_diff(t->server_tick, x->newest_tick);
  i32 d2 = net_tick_diff(x->newest_tick, t->newest_tick);
  // In 64 bits: a server whose tick base jumped gives distances near 2^31.
  i64 offset = ((i64)t->server_offset * 7 + (i64)d1 * 256) / 8;
  if (offset > NET_TIME_OFFSET_LIMIT || offset < -NET_TIME_OFFSET_LIMIT) {
    t->server_tick = x->newest_tick;
    offset = 0;
  }
  t->server_offset = (i32)offset;
  t->arrival_mean += ((f32)d2 - t->arrival_mean) * 0.25f;
  t->arrival_dev += (fabsf((f32)d2 - t->arrival_mean) - t->arrival_dev) * 0.25f;
  // Unsigned subtraction keeps the interval right when now_ms wraps. This has to run before
  // arrival_ms is replaced below, just as d2 was taken before newest_tick is.
  t->arrival_period_ms += ((f32)(u32)(x->now_ms - t->arrival_ms) - t->arrival_period_ms) * 0.25f;
  t->arrival_ms = x->now_ms;
  t->newest_tick = x->newest_tick;
}

static void advance_estimate(NetTimeState* t, f32 e) {
  i64 offset = (i64)t->server_offset + (i64)truncf(e * -256.0f);
  if (offset > NET_TIME_OFFSET_LIMIT) offset = NET_TIME_OFFSET_LIMIT;
  if (offset < -NET_TIME_OFFSET_LIMIT) offset = -NET_TIME_OFFSET_LIMIT;
  // Whole ticks move from the offset into server_tick and the remainder stays. From offset 0, e =
  // 1.5 gives -384: the tick moves on by 1 and -128, half a tick ahead, is left.
  i64 k = offset / 256;
  if (k < 0) {
    t->server_tick = net_tick_forward(t->server_tick, (i32)-k);
    offset -= k * 256;
  } else if (k >= 1) {
    // One tick more than k is taken back so the remainder ends at or below zero: 300 gives k = 1,
    // two ticks back and an offset of -212, which is the same estimate.
    t->server_tick = net_tick_back(t->server_tick, (u32)(k + 1));
    offset -= (k + 1) * 256;
  }
  t->server_offset = (i32)offset;
}

static void steer_predicted(NetTimeState* t, const NetTimeSettings* s, const NetTimeInput* x, f32 e, u32 h,
                            u32 rtt_ticks, i32 ahead) {
  f32 l = x->feedback_valid ? (f32)s->lead_margin + x->feedback / 256.0f : 0.0f;
  u32 n = rtt_ticks < NET_TIME_LEAD_SLOTS ? rtt_ticks : NET_TIME_LEAD_SLOTS;
  // Corrections already made during the last round trip are taken off, so that feedback which does
  // not reflect them yet does not cause them a second time.
  for (u32 i = 0; i < n; ++i) l -= t->lead_adjust[(h + NET_TIME_LEAD_SLOTS - i) % NET_TIME_LEAD_SLOTS];
  f32 rate;
  if (x->feedback_valid && l > -10.0f && l < 10.0f) {
    rate = clampf(1.0f + l * s->lead_gain, s->lead_rate_min, s->lead_rate_max);
  } else {
    u32 v = net_tick_forward(t->server_tick, ahead);
    // The estimate has normally been advanced by e already while predicted_tick has not, so e is
    // subtracted to leave only the real error.
    f32 a = (f32)net_tick_diff(v, t->predicted_tick) - e;
    if (a > 10.0f || a < -10.0f) {
      if (x->feedback_valid && a < 0.0f)
        LOG_WARN("netcode", "netcode: the predicted tick rolled back % ticks (client or server stalled, or the network changed)",
                 (f64)a);
      t->predicted_tick = v;
      t->predicted_frac = 0.0f;
      // The recorded corrections belong to the lead just abandoned; left in place, they would
      // distort the next frames' feedback.
      memset(t->lead_adjust, 0, sizeof t->lead_adjust);
      return;
    }
    rate = clampf(1.0f + a * s->lead_gain, s->lead_rate_min, s->lead_rate_max);
  }
  f32 step = rate * e + t->predicted_frac;
  f32 whole = truncf(step);
  t->predicted_tick = net_tick_forward(t->predicted_tick, (i32)whole);
  t->predicted_frac = step - whole;
  // Records the ticks gained or lost against normal speed: a rate of 1.1 over one tick adds 0.1 to
  // the newest tick's slot.
  t->lead_adjust[h] += (rate - 1.0f) * e;
}

static void steer_interpolation(NetTimeState* t, const NetTimeSettings* s, const NetTimeInput* x, f32 e, u32 R,
                                u32 I) {
  f32 arrival = t->arrival_mean + t->arrival_dev * s->jitter_scale;
  f32 period = (f32)R * t->arrival_period_ms * 0.001f + 0.9990001f;
  f32 bound = arrival > period ? arrival : period;
  if (bound > 6.0f * (f32)I) bound = 6.0f * (f32)I;
  f32 target = (f32)I * s->interp_delay;
  if (bound > target) target = bound;
  f32 diff = target - t->interp_delay_ticks;
  if (diff >= -10.0f && diff <= 10.0f) {
    // The delay may change by at most delay_slew ticks per elapsed tick, 0.1 by default, so
    // playback speed shifts gently.
    f32 most = e * s->delay_slew;
    t->interp_delay_ticks += clampf(diff * x->dt, -most, most);
  } else {
    t->interp_delay_ticks = target;
  }
  u32 u = net_tick_back(t->server_tick, (u32)truncf(t->interp_delay_ticks));
  if (t->input_delay != 0 && net_tick_diff(t->predicted_tick, u) < 0) u = t->predicted_tick;
  f32 err = (f32)net_tick_diff(u, t->interp_tick) - t->interp_frac - e;
  // Only a target far ahead causes a jump. When interpolation is ahead of its target, it slows
  // down to interp_rate_min instead.
  if (err >= 10.0f) {
    t->interp_tick = u;
    t->interp_frac = 0.0f;
  } else {
    f32 rate = clampf(1.0f + err * s->interp_gain, s->interp_rate_min, s->interp_rate_max);
    f32 step = rate * e + t->interp_frac;
    f32 whole = truncf(step);
    t->interp_tick = net_tick_forward(t->interp_tick, (i32)whole);
    t->interp_frac = step - whole;
  }
  if (t->newest_tick != 0) {
    i32 past = net_tick_diff(t->interp_tick, t->newest_tick);
    if (past > 0 || (past == 0 && t->interp_frac > 0.0f)) {
      t->interp_tick = t->newest_tick;
      t->interp_frac = 0.0f;
    }
  }
}

void net_time_update(NetTimeState* t, const NetTimeSettings* s, u32 R, u32 I, const NetTimeInput* x) {
  f32 dt = finite_or_zero(x->dt);
  f32 e = (f32)R * dt;
  f32 rtt = finite_or_zero(x->rtt_ms);
  f32 rtt_var = finite_or_zero(x->rtt_var_ms);
  // Rounds up to whole ticks: at 60 ticks per second, 50 ms gives 3 and 51 ms gives 4.
  u32 rtt_ticks = (u32)(((u64)truncf((f32)R * rtt) + 999) / 1000);
  u32 lead = s->lead_margin + rtt_ticks;
  u32 max_lead = (u32)(((u64)R * s->max_lead_ms + 999) / 1000);
  u32 excess = lead > max_lead ? lead - max_lead : 0;
  // Lead beyond max_lead becomes input delay. At 60 ticks per second with the defaults, a 565 ms
  // round trip is 34 ticks, so lead is 36, the maximum 30, and the delay at least 6.
  t->input_delay = s->min_input_delay > excess ? s->min_input_delay : excess;
  i32 ahead = (i32)lead - (i32)t->input_delay;

  if (!t->started) {
    if (x->newest_tick == 0) return;
    u32 delay_setting = t->input_delay;
    memset(t, 0, sizeof *t);
    t->input_delay = delay_setting;
    t->started = 1;
    t->newest_tick = t->server_tick = x->newest_tick;
    t->predicted_tick = net_tick_forward(t->newest_tick, ahead);
    t->arrival_mean = (f32)I;
    t->arrival_dev = (f32)I * rtt_var * 0.001f;
    t->interp_delay_ticks = (f32)I * s->interp_delay + (f32)I * rtt_var * 0.002f;
    t->arrival_period_ms = 1000.0f / ((f32)R * (f32)I);
    t->interp_tick = net_tick_back(t->newest_tick, (u32)truncf(t->interp_delay_ticks));
    t->arrival_ms = x->now_ms;
  } else {
    if (x->newest_tick != 0 && x->newest_tick != t->newest_tick) see_server_tick(t, x);
    advance_estimate(t, e);
  }

  u32 h = t->newest_tick % NET_TIME_LEAD_SLOTS;
  // Slots are indexed by newest tick modulo 64; those passed on the way to the new head are
  // cleared so they can collect fresh corrections.
  while (t->lead_adjust_head != h) {
    t->lead_adjust_head = (t->lead_adjust_head + 1) % NET_TIME_LEAD_SLOTS;
    t->lead_adjust[t->lead_adjust_head] = 0.0f;
  }
  steer_predicted(t, s, x, e, h, rtt_ticks, ahead);
  steer_interpolation(t, s, x, e, R, I);
}
