#version 450
// GTAO deinterleaved depth: each thread is one slice pixel s; for each quadrant k (x = k & 1,
// y = k >> 1) the grid pixel 2 s + k's linear depth (proj32 / (d + proj22) of the device depth at
// its render pixel, 0 outside the grid or where nothing was drawn) goes to atlas texel
// k x padded + s of mip 0, and to mip m (1..3) at (k x padded + s) >> m when s is a multiple of 2^m.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/gtao_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_TEXTURE(0) uniform texture2D depth_tex;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, r32f) uniform writeonly image2D mip0;
QX_STORAGE_IMAGE(1, r32f) uniform writeonly image2D mip1;
QX_STORAGE_IMAGE(2, r32f) uniform writeonly image2D mip2;
QX_STORAGE_IMAGE(3, r32f) uniform writeonly image2D mip3;

void main() {
  ivec2 s = ivec2(gl_GlobalInvocationID.xy);
  ivec2 padded = ivec2(gtao.padded_slice_size);
  if (s.x >= padded.x || s.y >= padded.y) return;
  ivec2 grid = ivec2(gtao.grid_size);
  for (int k = 0; k < 4; k++) {
    ivec2 q = ivec2(k & 1, k >> 1);
    ivec2 gp = s * 2 + q;
    float z = 0.0;
    if (gp.x < grid.x && gp.y < grid.y) {
      ivec2 rp = min(gp * int(gtao.rate) + int(gtao.rate) / 2, ivec2(gtao.render_size) - 1);
      float d = texelFetch(sampler2D(depth_tex, point_sampler), rp, 0).r;
      z = d > 0.0 ? gtao_linear_depth(d) : 0.0;
    }
    ivec2 a = q * padded + s;
    imageStore(mip0, a, vec4(z));
    if ((s.x & 1) == 0 && (s.y & 1) == 0 && all(lessThan(a >> 1, imageSize(mip1)))) imageStore(mip1, a >> 1, vec4(z));
    if ((s.x & 3) == 0 && (s.y & 3) == 0 && all(lessThan(a >> 2, imageSize(mip2)))) imageStore(mip2, a >> 2, vec4(z));
    if ((s.x & 7) == 0 && (s.y & 7) == 0 && all(lessThan(a >> 3, imageSize(mip3)))) imageStore(mip3, a >> 3, vec4(z));
  }
}
