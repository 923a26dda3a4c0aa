#version 450
// The sharpening program `cas`: contrast-adaptive sharpening of t0 into the storage image u0, one
// thread per pixel in 8 x 8 groups. Per channel, over the cross neighbours n, w, e, s of the
// centre c (each first mapped to 0..1 by x / (1 + x), and the result back by t / (1 - t)):
//   mn = min(c, n, w, e, s), mx = max(c, n, w, e, s)
//   amp = sqrt(saturate(min(mn, 1 - mx) / mx))           (0 at hard edges, 1 in flat areas)
//   wt = -amp / mix(8, 5, amount)                        (the negative lobe)
//   result = (c + wt (n + w + e + s)) / (1 + 4 wt)
// with the amount (0..1) in the first uniform word. A flat area stays exactly as it is.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _CasParams {
  float amount;
  float pad0, pad1, pad2;
} cas;

QX_TEXTURE(0) uniform texture2D cas_input;
QX_SAMPLER(0) uniform sampler cas_point;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D cas_out;

vec3 tap(ivec2 q, ivec2 size) {
  vec3 v = max(texelFetch(sampler2D(cas_input, cas_point), clamp(q, ivec2(0), size - 1), 0).rgb, vec3(0.0));
  return v / (1.0 + v);
}

void main() {
  ivec2 size = textureSize(sampler2D(cas_input, cas_point), 0);
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= size.x || p.y >= size.y) return;
  vec3 c = tap(p, size);
  vec3 n = tap(p + ivec2(0, -1), size), w = tap(p + ivec2(-1, 0), size), e = tap(p + ivec2(1, 0), size), s = tap(p + ivec2(0, 1), size);
  vec3 mn = min(c, min(min(n, w), min(e, s))), mx = max(c, max(max(n, w), max(e, s)));
  vec3 amp = sqrt(clamp(min(mn, 1.0 - mx) / max(mx, vec3(1e-6)), 0.0, 1.0));
  vec3 wt = -amp / mix(8.0, 5.0, clamp(cas.amount, 0.0, 1.0));
  vec3 t = clamp((c + wt * (n + w + e + s)) / (1.0 + 4.0 * wt), 0.0, 0.99951171875);
  imageStore(cas_out, p, vec4(t / (1.0 - t), 1.0));
}
