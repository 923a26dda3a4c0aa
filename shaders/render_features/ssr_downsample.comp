#version 450
// SSR half-size inputs: half pixel h covers full pixels 2h .. 2h + 1 (clamped); its depth is the
// nearest of the four (the largest device depth) and its normal the normal of that pixel.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _SsrDownsampleParams {
  uvec2 half_size;
  uvec2 full_size;
  uint signed_normals;
  uint zero;
  float frame_scale;
  uint pad;
} params;

QX_TEXTURE(0) uniform texture2D depth_tex;
QX_TEXTURE(1) uniform texture2D normals_tex;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, r32f) uniform writeonly image2D half_depth;
QX_STORAGE_IMAGE(1, rgba8) uniform writeonly image2D half_normals;

void main() {
  ivec2 h = ivec2(gl_GlobalInvocationID.xy);
  if (h.x >= int(params.half_size.x) || h.y >= int(params.half_size.y)) return;
  ivec2 top = ivec2(params.full_size) - 1;
  float best = -1.0;
  ivec2 at = min(h * 2, top);
  for (int k = 0; k < 4; k++) {
    ivec2 p = min(h * 2 + ivec2(k & 1, k >> 1), top);
    float d = texelFetch(sampler2D(depth_tex, point_sampler), p, 0).r;
    if (d > best) best = d, at = p;
  }
  imageStore(half_depth, h, vec4(max(best, 0.0)));
  imageStore(half_normals, h, texelFetch(sampler2D(normals_tex, point_sampler), at, 0));
}
