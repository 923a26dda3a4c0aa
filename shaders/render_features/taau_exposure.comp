#version 450
// `taau_exposure`: one thread. The scene luminance L = 2^(last mip's value) (the geometric mean of
// the picture's luminance); the adapted value
//   a = L on a reset or before any value, else a + (L - a) (1 - exp(-frame_ms / 1000 / 0.5))
// (a time constant of half a second); exposure[view] = (a, L).
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

layout(local_size_x = 1, local_size_y = 1) in;

QX_UNIFORM(0) uniform _TaauExposureParams {
  float frame_ms;
  float reset;
  float last_mip;
  uint view;
} u;
QX_BUFFER_RW(0) buffer TaauExposure { vec2 values[]; } exposure;
QX_TEXTURE(0) uniform TAAU_TEX luma_mip;

void main() {
  float l = exp2(texelFetch(luma_mip, TAAU_AT(ivec2(0)), int(u.last_mip + 0.5)).r);
  vec2 e = exposure.values[u.view];
  float a = l;
  if (u.reset < 0.5 && e.x > 0.0 && !isnan(e.x) && !isinf(e.x)) a = e.x + (l - e.x) * (1.0 - exp(-max(u.frame_ms, 0.0) / 500.0));
  exposure.values[u.view] = vec2(a, l);
}
