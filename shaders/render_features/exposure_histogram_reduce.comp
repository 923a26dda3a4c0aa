#version 450
// `exposure_histogram_reduce` (128 threads, one bin each): the metered EV is the weighted mean of
// the bin centres between the percentiles, the weights of the bins clipped to the part of the
// cumulative weight that lies between percentile_low x total and percentile_high x total; then the
// adaptation of exposure_common.glsl. The bins are emptied for the next frame.
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/exposure_common.glsl"

layout(local_size_x = 128) in;

QX_BUFFER_RW(0) buffer Histogram { uint bins[128]; } hist;
QX_BUFFER_RW(1) buffer State { float values[4]; } state;

shared float s_bins[128];

void main() {
  uint i = gl_LocalInvocationIndex;
  s_bins[i] = float(hist.bins[i]);
  hist.bins[i] = 0u;
  barrier();
  if (i != 0u) return;
  float total = 0.0;
  for (int b = 0; b < 128; b++) total += s_bins[b];
  float lo = ex.percentile_low * total, hi = max(ex.percentile_high, ex.percentile_low) * total;
  float below = 0.0, sum = 0.0, kept = 0.0;
  for (int b = 0; b < 128; b++) {
    float w = s_bins[b];
    float take = clamp(below + w, lo, hi) - clamp(below, lo, hi);
    below += w;
    sum += take * (ex.limit_min_ev + (float(b) + 0.5) / 128.0 * (ex.limit_max_ev - ex.limit_min_ev));
    kept += take;
  }
  if (kept <= 0.0) return;  // nothing metered (an empty frame): keep the state
  float s[4] = float[4](state.values[0], state.values[1], state.values[2], state.values[3]);
  exposure_adapt(s, sum / kept, total);
  for (int k = 0; k < 4; k++) state.values[k] = s[k];
}
