#version 450
// `taau_lumapyramid`: mip 0 of the luminance pyramid, log2(max(luma(colour), 2^-20)) per render
// pixel (the log average over the picture is the pyramid's last mip).
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _TaauPyramidParams { uint view, z0, z1, z2; } u;
QX_TEXTURE(0) uniform TAAU_TEX color_tex;
QX_STORAGE_IMAGE(0, r32f) uniform writeonly TAAU_IMG luma0;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(luma0).xy;
  if (p.x >= size.x || p.y >= size.y) return;
  float l = taau_luma(max(texelFetch(color_tex, TAAU_AT(p), 0).rgb, vec3(0.0)));
  imageStore(luma0, TAAU_AT(p), vec4(log2(max(l, exp2(-20.0)))));
}
