#version 450
// GTAO deinterleaved blur: as the full-rate denoise, inside each quadrant of the atlas (its
// neighbours are the slice's neighbours): v = (c + β Σ e_k v_k) / (1 + β Σ e_k), β the constant
// block's word 160 (1.2 in the last pass, 0.24 before), e_k the 2-bit edges / 3.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/gtao_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_TEXTURE(0) uniform texture2D ao_in;
QX_TEXTURE(1) uniform texture2D edges_in;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, rgba8) uniform writeonly image2D ao_out;

void main() {
  ivec2 a = ivec2(gl_GlobalInvocationID.xy);
  ivec2 padded = ivec2(gtao.padded_slice_size);
  if (a.x >= 2 * padded.x || a.y >= 2 * padded.y) return;
  ivec2 q = a / padded;
  ivec2 lo = q * padded, hi = lo + ivec2(gtao.slice_size) - 1;
  uint packed = uint(round(texelFetch(sampler2D(edges_in, point_sampler), a, 0).r * 255.0));
  vec4 e = vec4(float(packed & 3u), float((packed >> 2) & 3u), float((packed >> 4) & 3u), float((packed >> 6) & 3u)) / 3.0;
  float c = texelFetch(sampler2D(ao_in, point_sampler), a, 0).r;
  float l = texelFetch(sampler2D(ao_in, point_sampler), clamp(a + ivec2(-1, 0), lo, hi), 0).r;
  float r = texelFetch(sampler2D(ao_in, point_sampler), clamp(a + ivec2(1, 0), lo, hi), 0).r;
  float t = texelFetch(sampler2D(ao_in, point_sampler), clamp(a + ivec2(0, -1), lo, hi), 0).r;
  float b = texelFetch(sampler2D(ao_in, point_sampler), clamp(a + ivec2(0, 1), lo, hi), 0).r;
  float beta = gtao.blur_beta_last;
  imageStore(ao_out, a, vec4(vec3((c + beta * dot(e, vec4(l, r, t, b))) / (1.0 + beta * dot(e, vec4(1.0)))), 1.0));
}
