#version 450
// GTAO deinterleaved blur: as the full-rate denoise, inside each quadrant of the atlas (its
// neighbours are the slice's neighbours): v = (c + β Σ e_k v_k) / (1 + β Σ e_k), β the constant
// block's word 160 (1.2 in the last pass, 0.24 before), e_k the 2-bit edges / 3; the
// neighbours past the slice's edge are the texel itself.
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
  // The texel and its four neighbours from two gathers, around its lower right and upper left
  // corners; a neighbour outside the slice is the texel itself.
  vec4 g_lr = textureGather(sampler2D(ao_in, point_sampler), vec2(a + 1) * gtao.atlas_size_rcp, 0);
  vec4 g_ul = textureGather(sampler2D(ao_in, point_sampler), vec2(a) * gtao.atlas_size_rcp, 0);
  float c = g_lr.w;
  float l = a.x > lo.x ? g_ul.x : c;
  float r = a.x < hi.x ? g_lr.z : c;
  float t = a.y > lo.y ? g_ul.z : c;
  float b = a.y < hi.y ? g_lr.x : c;
  float beta = gtao.blur_beta_last;
  float v = (c + beta * dot(e, vec4(l, r, t, b))) / (1.0 + beta * dot(e, vec4(1.0)));
  imageStore(ao_out, a, vec4(vec3(v), 1.0));
}
