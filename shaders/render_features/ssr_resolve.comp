#version 450
// SSR resolve at full size: pixel p takes the hit of half pixel p / 2 (its point in the previous
// frame's image, device depth, confidence); the last frame's colour there (bilinear) times the
// exposure ratio is the reflection, with the confidence in alpha; no hit gives 0.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _SsrResolveParams {
  uvec2 full_size;
  uvec2 half_size;
  float frame_scale;
  float exposure_ratio;
  uint pad0, pad1;
} params;

QX_TEXTURE(0) uniform texture2D depth_tex;
QX_TEXTURE(1) uniform texture2D normals_tex;
QX_TEXTURE(2) uniform texture2D half_depth;
QX_TEXTURE(3) uniform texture2D half_normals;
QX_TEXTURE(4) uniform texture2D hit_tex;
QX_TEXTURE(5) uniform texture2D last_frame;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_SAMPLER(1) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D out_color;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(params.full_size.x) || p.y >= int(params.full_size.y)) return;
  ivec2 h = min(p / 2, ivec2(params.half_size) - 1);
  vec4 hit = texelFetch(sampler2D(hit_tex, point_sampler), h, 0);
  if (hit.w <= 0.0 || texelFetch(sampler2D(depth_tex, point_sampler), p, 0).r <= 0.0) {
    imageStore(out_color, p, vec4(0.0));
    return;
  }
  vec3 c = textureLod(sampler2D(last_frame, linear_sampler), hit.xy, 0.0).rgb * params.exposure_ratio;
  imageStore(out_color, p, vec4(c, hit.w));
}
