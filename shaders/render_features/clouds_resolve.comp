#version 450
#extension GL_EXT_samplerless_texture_functions : require
// The clouds' temporal reconstruction to full resolution: the pixel marched this frame (its place
// in its 4 x 4 block equals sub_pixel) takes the fresh quarter-resolution sample; every other
// pixel takes the history at the place its clouds were last frame (the quarter sample's motion),
// clipped to the box mean +- variance_gamma x deviation of the 3 x 3 quarter samples around it;
// without a valid history, or where the history's place lies off screen, the nearest quarter
// sample.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _CloudsResolveParams {
  uvec4 full_size_sub_pixel;
  float variance_gamma;
  uint history_valid;
  uint pad0, pad1;
} params;

QX_TEXTURE(0) uniform texture2D quarter_color;
QX_TEXTURE(1) uniform texture2D quarter_depth_velocity;
QX_TEXTURE(2) uniform texture2D history;
QX_SAMPLER(0) uniform sampler clamp_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D resolved;

void main() {
  uvec2 full = params.full_size_sub_pixel.xy;
  uvec2 pix = gl_GlobalInvocationID.xy;
  if (pix.x >= full.x || pix.y >= full.y) return;
  ivec2 qsize = ivec2((full + 3u) / 4u);
  ivec2 q = ivec2(pix / 4u);
  vec4 fresh = texelFetch(quarter_color, q, 0);
  if (all(equal(pix % 4u, params.full_size_sub_pixel.zw)) || params.history_valid == 0u) {
    imageStore(resolved, ivec2(pix), fresh);
    return;
  }
  vec2 velocity = texelFetch(quarter_depth_velocity, q, 0).yz;
  vec2 uv = (vec2(pix) + 0.5) / vec2(full) - velocity;
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) {
    imageStore(resolved, ivec2(pix), fresh);
    return;
  }
  vec4 m1 = vec4(0.0), m2 = vec4(0.0);
  for (int y = -1; y <= 1; y++)
    for (int x = -1; x <= 1; x++) {
      vec4 s = texelFetch(quarter_color, clamp(q + ivec2(x, y), ivec2(0), qsize - 1), 0);
      m1 += s, m2 += s * s;
    }
  m1 /= 9.0, m2 /= 9.0;
  vec4 sigma = sqrt(max(m2 - m1 * m1, vec4(0.0)));
  vec4 h = textureLod(sampler2D(history, clamp_sampler), uv, 0.0);
  imageStore(resolved, ivec2(pix), clamp(h, m1 - params.variance_gamma * sigma, m1 + params.variance_gamma * sigma));
}
