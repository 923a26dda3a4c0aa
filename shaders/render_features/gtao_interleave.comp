#version 450
// GTAO interleave: grid pixel p takes its visibility from atlas texel (p & 1) x padded + (p >> 1)
// into r, with its linear depth in g (for readers that upsample themselves), into the AO grid
// image (RGBA16F).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/gtao_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_TEXTURE(0) uniform texture2D ao_in;
QX_TEXTURE(1) uniform texture2D edges_in;
QX_TEXTURE(2) uniform texture2D depth_deint;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D ao_half;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(gtao.grid_size.x) || p.y >= int(gtao.grid_size.y)) return;
  ivec2 a = (p & 1) * ivec2(gtao.padded_slice_size) + (p >> 1);
  float v = texelFetch(sampler2D(ao_in, point_sampler), a, 0).r;
  float z = texelFetch(sampler2D(depth_deint, point_sampler), a, 0).r;
  imageStore(ao_half, p, vec4(v, z, 0.0, 1.0));
}
