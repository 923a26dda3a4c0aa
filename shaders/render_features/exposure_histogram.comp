#version 450
// `exposure_histogram`: bins the metered EV100 of every half-resolution place (16 x 8 threads, one
// place each; z the view) into the 128-bin histogram, each place adding round(weight x 256) to its
// bin (formulas in exposure_common.glsl). The reduce program empties the bins again.
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/exposure_common.glsl"

layout(local_size_x = 16, local_size_y = 8) in;

#ifdef EXPOSURE_LAYERED
QX_TEXTURE(0) uniform texture2DArray exposure_color;
#else
QX_TEXTURE(0) uniform texture2D exposure_color;
#endif
QX_BUFFER_RW(0) buffer Histogram { uint bins[128]; } hist;

shared uint s_bins[128];

void main() {
  uint i = gl_LocalInvocationIndex;
  s_bins[i] = 0u;
  barrier();
  vec2 half_size = vec2(floor((ex.width + 1.0) * 0.5), floor((ex.height + 1.0) * 0.5));
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (float(p.x) < half_size.x && float(p.y) < half_size.y) {
    float ev = exposure_pixel_ev(exposure_half_color(exposure_color, p, int(gl_WorkGroupID.z)));
    uint bin = min(uint(clamp(ev * ex.hist_scale + ex.hist_offset, 0.0, 1.0) * 128.0), 127u);
    uint w = uint(exposure_weight(vec2(p) + 0.5, half_size) * 256.0 + 0.5);
    if (w > 0u) atomicAdd(s_bins[bin], w);
  }
  barrier();
  if (s_bins[i] > 0u) atomicAdd(hist.bins[i], s_bins[i]);
}
