#version 450
// The image-effect benchmarks' peer programs, one per define (8 x 8 groups):
//   BENCH_GAUSS: one pass of a plain full-resolution separable Gaussian along `axis` (0 x, 1 y):
//     out(p) = sum_k g(k) in(p + k e) / sum_k g(k) over k = -radius .. radius, g(k) =
//     exp(-k^2 / (2 sigma^2)), the taps clamped at the picture's edge; the weights come from the
//     incremental form g(k + 1) = g(k) a(k), a(k + 1) = a(k) exp(-1 / sigma^2), a(0) =
//     exp(-1 / (2 sigma^2)) (two products a tap instead of an exponential);
//   BENCH_FILL: every texel of an rg32f image set to `value` (the depth of field's gather span of
//     every tile set to its largest radius).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

#ifdef BENCH_GAUSS
QX_UNIFORM(0) uniform _BenchGaussParams {
  uvec2 size;
  int radius;
  int axis;
  float sigma;
  float pad0, pad1, pad2;
} params;
QX_TEXTURE(0) uniform texture2D src;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D dst;

vec3 fetch(ivec2 q, ivec2 size) { return texelFetch(sampler2D(src, point_sampler), clamp(q, ivec2(0), size - 1), 0).rgb; }

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(params.size);
  if (p.x >= size.x || p.y >= size.y) return;
  ivec2 e = params.axis == 0 ? ivec2(1, 0) : ivec2(0, 1);
  float inv = 1.0 / (params.sigma * params.sigma);
  float g = 1.0, a = exp(-0.5 * inv), b = exp(-inv);
  vec3 sum = fetch(p, size);
  float weight = 1.0;
  for (int k = 1; k <= params.radius; k++) {
    g *= a;
    a *= b;
    sum += g * (fetch(p + e * k, size) + fetch(p - e * k, size));
    weight += 2.0 * g;
  }
  imageStore(dst, p, vec4(sum / weight, 1.0));
}
#endif

#ifdef BENCH_FILL
QX_UNIFORM(0) uniform _BenchFillParams {
  uvec2 size;
  vec2 value;
} params;
QX_STORAGE_IMAGE(0, rg32f) uniform writeonly image2D dst;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(params.size.x) || p.y >= int(params.size.y)) return;
  imageStore(dst, p, vec4(params.value, 0.0, 0.0));
}
#endif
