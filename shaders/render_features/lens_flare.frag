#version 450
// Lens flare element shapes on the quad's coordinates p in [-g, g]^2 (g the glow scale), with d =
// |p|, edge offset e, falloff exponent F, shape words A and B:
//   circle: m = clamp((1 - d) / (1 - e), 0, 1)^F, plus a rim A exp(-((d - 1) / 0.05)^2);
//   ring: m = exp(-((d - (1 - A / 2)) / (A / 2 + 0.001))^2) x (d <= 1);
//   polygon (B sides): d' = d cos(mod(theta, 2 pi / B) - pi / B) / cos(pi / B), mixed towards d by
//     the roundness A, then as the circle;
//   streak: m = exp(-(p.y / max(A, 0.001))^2) x clamp(1 - |p.x|, 0, 1)^max(B, 0.001).
// Out: the element colour x the emitter's faded colour x its visibility x m (added to the target).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/lens_flare_common.glsl"

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in vec3 in_color;
layout(location = 2) flat in uint in_element;
layout(location = 0) out vec4 out_color;

float disc(float d, float e, float F) { return pow(clamp((1.0 - d) / max(1.0 - e, 1e-3), 0.0, 1.0), F); }

void main() {
  vec4 sh = lf.words[72u + in_element];
  uint shape = floatBitsToUint(lf.words[104u + in_element].x);
  vec2 p = in_uv;
  float d = length(p);
  float m;
  if (shape == 1u) {
    float half_t = sh.z * 0.5;
    m = d <= 1.0 ? exp(-pow((d - (1.0 - half_t)) / (half_t + 0.001), 2.0)) : 0.0;
  } else if (shape == 2u) {
    float n = max(sh.w, 3.0), seg = 6.2831853 / n;
    float theta = atan(p.y, p.x);
    float dp = d * cos(mod(theta, seg) - 0.5 * seg) / cos(0.5 * seg);
    m = disc(mix(dp, d, sh.z), sh.x, sh.y);
  } else if (shape == 3u) {
    m = exp(-pow(p.y / max(sh.z, 0.001), 2.0)) * pow(clamp(1.0 - abs(p.x), 0.0, 1.0), max(sh.w, 0.001));
  } else {
    m = disc(d, sh.x, sh.y) + sh.z * exp(-pow((d - 1.0) / 0.05, 2.0));
  }
  out_color = vec4(in_color * m, 1.0);
}
