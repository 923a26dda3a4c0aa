#version 450
// SSR composite at full size: the colour pyramid read at level roughness x max_mip (the structure
// pass carries no roughness: level 0, the sharp reflection), alpha the confidence; where nothing
// was drawn, 0.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _SsrCompositeParams {
  uvec2 size;
  uint signed_normals;
  uint max_mip;
  float roughness_cutoff;
  float frame_scale;
  uint pad0, pad1;
} params;

QX_TEXTURE(0) uniform texture2D pyramid;
QX_TEXTURE(1) uniform texture2D normals_tex;
QX_TEXTURE(2) uniform texture2D depth_tex;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_SAMPLER(1) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D out_color;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(params.size.x) || p.y >= int(params.size.y)) return;
  if (texelFetch(sampler2D(depth_tex, point_sampler), p, 0).r <= 0.0) {
    imageStore(out_color, p, vec4(0.0));
    return;
  }
  float roughness = 0.0;
  float level = min(roughness / max(params.roughness_cutoff, 1e-4), 1.0) * float(params.max_mip);
  vec2 uv = (vec2(p) + 0.5) / vec2(params.size);
  imageStore(out_color, p, textureLod(sampler2D(pyramid, linear_sampler), uv, level));
}
