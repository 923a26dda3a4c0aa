#version 450
// The R32F copy of the scene depth: each thread copies one texel of the single-sample depth
// texture (device depth, .r) into the R32F image unchanged, so programs that read the copy see
// the same values as those reading the depth texture.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_TEXTURE(0) uniform texture2D depth_tex;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, r32f) uniform writeonly image2D depth_out;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(depth_out);
  if (p.x >= size.x || p.y >= size.y) return;
  imageStore(depth_out, p, vec4(texelFetch(sampler2D(depth_tex, point_sampler), p, 0).r));
}
