// One separable Gaussian pass over a backdrop's atlas rectangle: the texels along the direction,
// up to `taps` on each side, weighted by exp(-i^2 / (2 sigma^2)) and normalised, clamped to the
// rectangle.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_UNIFORM(1) uniform _UIBackdropBlur {
  vec4 texels;     // x0, y0, x1, y1: the rectangle's first and last texels
  vec2 direction;  // (1, 0) or (0, 1)
  float sigma;     // atlas pixels
  float taps;
} ui_blur;

QX_TEXTURE(0) uniform texture2D ui_blur_source;
QX_SAMPLER(0) uniform sampler ui_blur_sampler;

layout(location = 0) out vec4 o_color;

void main() {
  ivec2 at = ivec2(floor(gl_FragCoord.xy));
  ivec2 lo = ivec2(ui_blur.texels.xy), hi = ivec2(ui_blur.texels.zw);
  ivec2 dir = ivec2(ui_blur.direction);
  int taps = int(ui_blur.taps + 0.5);
  float k = 0.5 / (ui_blur.sigma * ui_blur.sigma);
  vec3 sum = vec3(0.0);
  float weights = 0.0;
  for (int i = -taps; i <= taps; i++) {
    float w = exp(-float(i * i) * k);
    sum += w * texelFetch(sampler2D(ui_blur_source, ui_blur_sampler), clamp(at + dir * i, lo, hi), 0).rgb;
    weights += w;
  }
  o_color = vec4(sum / max(weights, 1e-6), 1.0);
}
