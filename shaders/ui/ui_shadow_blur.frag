// One separable Gaussian pass over a text-shadow tile: the texels of the source along the
// direction, up to `taps` on each side, weighted by exp(-i^2 / (2 sigma^2)) and normalised; the
// positions are clamped to the tile's texel rectangle.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_UNIFORM(1) uniform _UIShadowBlur {
  vec4 texels;      // x0, y0, x1, y1: the tile's first and last texels
  vec2 direction;   // (1, 0) or (0, 1)
  float sigma;      // atlas pixels
  float taps;       // on each side
} ui_blur;

QX_TEXTURE(0) uniform texture2D ui_blur_source;
QX_SAMPLER(0) uniform sampler ui_blur_sampler;

layout(location = 0) out vec4 o_coverage;

void main() {
  ivec2 at = ivec2(floor(gl_FragCoord.xy));
  ivec2 lo = ivec2(ui_blur.texels.xy), hi = ivec2(ui_blur.texels.zw);
  ivec2 dir = ivec2(ui_blur.direction);
  int taps = int(ui_blur.taps + 0.5);
  float k = 0.5 / (ui_blur.sigma * ui_blur.sigma);
  float sum = 0.0, weights = 0.0;
  for (int i = -taps; i <= taps; i++) {
    float w = exp(-float(i * i) * k);
    ivec2 q = clamp(at + dir * i, lo, hi);
    sum += w * texelFetch(sampler2D(ui_blur_source, ui_blur_sampler), q, 0).r;
    weights += w;
  }
  o_coverage = vec4(sum / max(weights, 1e-6));
}
