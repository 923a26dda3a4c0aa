#version 450
// GTAO depth prefilter: each thread covers 2 x 2 pixels of the AO grid. Mip 0 is the linear depth
// (proj32 / (d + proj22)) of the device depth at the grid pixel's centre; mip k (1..4) is the mean
// of the valid (positive) depths of its 2 x 2 texels of mip k - 1, computed from the texels this
// group holds in shared memory (16 x 16 grid pixels per group give 8 x 8, 4 x 4, 2 x 2, 1 x 1).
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
QX_STORAGE_IMAGE(4, r32f) uniform writeonly image2D mip4;

shared float level[8][8];

float mean4(float a, float b, float c, float d) {
  float s = 0.0, n = 0.0;
  if (a > 0.0) s += a, n += 1.0;
  if (b > 0.0) s += b, n += 1.0;
  if (c > 0.0) s += c, n += 1.0;
  if (d > 0.0) s += d, n += 1.0;
  return n > 0.0 ? s / n : 0.0;
}

float grid_depth(ivec2 p) {
  ivec2 grid = ivec2(gtao.grid_size);
  if (p.x >= grid.x || p.y >= grid.y) return 0.0;
  ivec2 rp = min(p * int(gtao.rate) + int(gtao.rate) / 2, ivec2(gtao.render_size) - 1);
  float d = texelFetch(sampler2D(depth_tex, point_sampler), rp, 0).r;
  return d > 0.0 ? gtao_linear_depth(d) : 0.0;
}

void main() {
  ivec2 lid = ivec2(gl_LocalInvocationID.xy);
  ivec2 base = ivec2(gl_GlobalInvocationID.xy) * 2;
  ivec2 grid = ivec2(gtao.grid_size);
  float d00 = grid_depth(base), d10 = grid_depth(base + ivec2(1, 0)), d01 = grid_depth(base + ivec2(0, 1)), d11 = grid_depth(base + ivec2(1, 1));
  if (base.x < grid.x && base.y < grid.y) imageStore(mip0, base, vec4(d00));
  if (base.x + 1 < grid.x && base.y < grid.y) imageStore(mip0, base + ivec2(1, 0), vec4(d10));
  if (base.x < grid.x && base.y + 1 < grid.y) imageStore(mip0, base + ivec2(0, 1), vec4(d01));
  if (base.x + 1 < grid.x && base.y + 1 < grid.y) imageStore(mip0, base + ivec2(1, 1), vec4(d11));
  float m = mean4(d00, d10, d01, d11);
  if (all(lessThan(ivec2(gl_GlobalInvocationID.xy), imageSize(mip1)))) imageStore(mip1, ivec2(gl_GlobalInvocationID.xy), vec4(m));
  level[lid.y][lid.x] = m;
  barrier();
  ivec2 group = ivec2(gl_WorkGroupID.xy);
  float v2 = 0.0;
  if (all(lessThan(lid, ivec2(4)))) {
    ivec2 s = lid * 2;
    v2 = mean4(level[s.y][s.x], level[s.y][s.x + 1], level[s.y + 1][s.x], level[s.y + 1][s.x + 1]);
    if (all(lessThan(group * 4 + lid, imageSize(mip2)))) imageStore(mip2, group * 4 + lid, vec4(v2));
  }
  barrier();
  if (all(lessThan(lid, ivec2(4)))) level[lid.y][lid.x] = v2;
  barrier();
  float v3 = 0.0;
  if (all(lessThan(lid, ivec2(2)))) {
    ivec2 s = lid * 2;
    v3 = mean4(level[s.y][s.x], level[s.y][s.x + 1], level[s.y + 1][s.x], level[s.y + 1][s.x + 1]);
    if (all(lessThan(group * 2 + lid, imageSize(mip3)))) imageStore(mip3, group * 2 + lid, vec4(v3));
  }
  barrier();
  if (all(lessThan(lid, ivec2(2)))) level[lid.y][lid.x] = v3;
  barrier();
  if (lid == ivec2(0) && all(lessThan(group, imageSize(mip4)))) imageStore(mip4, group, vec4(mean4(level[0][0], level[0][1], level[1][0], level[1][1])));
}
