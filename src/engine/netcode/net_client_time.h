// Client time synchronisation: the predicted tick ahead of the server by the round trip and a
// margin, the interpolation tick behind the newest snapshot by an adaptive delay, both steered by
// bounded rate changes and snapped only when far off; and the netcode's tick steps.
#pragma once

#include "lib/base/base_types.h"

static constexpr u32 NET_TIME_LEAD_SLOTS = 64;
static constexpr f32 NET_TIME_MAX_INTERP_DELAY = 6.0f;
// Largest |server_offset| in 1/256 ticks kept by a step; a server whose tick moved further is
// taken at its word (the estimate starts again at its newest tick).
static constexpr i64 NET_TIME_OFFSET_LIMIT = (i64)1 << 30;

struct NetTimeSettings {
  f32 interp_delay;        // snapshot intervals
  u32 extrapolate_limit;   // spans past the newest state
  u32 max_lead_ms;
  u32 min_input_delay;
  u32 lead_margin;
  f32 lead_gain, lead_rate_min, lead_rate_max;
  f32 jitter_scale, delay_slew;
  f32 interp_gain, interp_rate_min, interp_rate_max;
};

struct NetTimeState {
  u32 started;
  u32 interp_tick;
  f32 interp_frac;
  u32 predicted_tick;
  f32 predicted_frac;
  u32 input_delay;
  f32 interp_delay_ticks;
  u32 newest_tick;
  u32 server_tick;
  i32 server_offset;  // 1/256 ticks: the estimate is server_tick - server_offset / 256
  f32 arrival_mean, arrival_dev;
  u32 arrival_ms;
  f32 arrival_period_ms;
  f32 lead_adjust[NET_TIME_LEAD_SLOTS];
  u32 lead_adjust_head;
};

struct NetTimeInput {
  f32 dt;
  u32 now_ms;
  u32 newest_tick;
  f32 rtt_ms, rtt_var_ms;
  u32 feedback_valid;
  f32 feedback;  // 1/256 ticks
};

// t moved back by n ticks, never onto 0.
static inline u32 net_tick_back(u32 t, u32 n) {
  u32 r = t - n;
  if (r > t || (n != 0 && r == 0)) r -= 1;
  return r;
}
// t moved by n ticks (either way), never onto 0.
u32 net_tick_forward(u32 t, i32 n);
// The default settings with the given least input delay.
NetTimeSettings net_time_settings_default(u32 min_input_delay);
// A delay setting outside 1..6 intervals is clamped (with a WARN line); NaN gives 2.
f32 net_interp_delay_clamp(f32 value);
// One step per frame with tick rate R and snapshot interval I.
void net_time_update(NetTimeState* state, const NetTimeSettings* settings, u32 tick_rate, u32 net_interval,
                     const NetTimeInput* input);
