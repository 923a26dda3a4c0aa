#version 450
// GTAO upsampling to the render size: render pixel r sits at grid position g = (r + 0.5) / F; the
// grid pixel under it and its four neighbours (5 taps) are weighted by depth similarity,
// w = 1 / (0.01 + |z_k - z| / z) (z the render pixel's own linear depth, z_k the grid pixel's
// from the deinterleaved depth), and their visibilities (from the deinterleaved atlas) averaged
// by those weights; no drawn pixel gives 1.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/gtao_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_TEXTURE(0) uniform texture2D ao_in;
QX_TEXTURE(1) uniform texture2D edges_in;
QX_TEXTURE(2) uniform texture2D depth_deint;
QX_TEXTURE(3) uniform texture2D depth_tex;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, rgba8) uniform writeonly image2D ao_full;

void main() {
  // Each thread writes 2 x 2 render pixels (the dispatch covers 16 x 16 per group). At the rates
  // this pass runs at (2 and 4) the four lie under one grid pixel (2 i and 2 i + 1 share their
  // quotient by F), so the five taps are read once for all four.
  ivec2 base = ivec2(gl_GlobalInvocationID.xy) * 2;
  ivec2 rs = ivec2(gtao.render_size);
  if (base.x >= rs.x || base.y >= rs.y) return;
  ivec2 g = ivec2(vec2(base) / float(gtao.rate));
  ivec2 grid = ivec2(gtao.grid_size);
  ivec2 padded = ivec2(gtao.padded_slice_size);
  // The centre's texel; its left and right neighbours (g.x - 1 and g.x + 1) are adjacent texels of
  // the other column quadrant, its top and bottom ones adjacent texels of the other row quadrant:
  // one gather each, around the corner the pair shares. A neighbour past the grid's edge is the
  // centre itself.
  ivec2 q = g & 1;
  ivec2 c = q * padded + (g >> 1);
  vec2 atlas_rcp = gtao.atlas_size_rcp;
  ivec2 lr = ivec2((1 - q.x) * padded.x + ((g.x - 1) >> 1), c.y);
  ivec2 tb = ivec2(c.x, (1 - q.y) * padded.y + ((g.y - 1) >> 1));
  vec2 lr_uv = vec2(lr + 1) * atlas_rcp, tb_uv = vec2(tb + 1) * atlas_rcp;
  float z0 = texelFetch(sampler2D(depth_deint, point_sampler), c, 0).r;
  float a0 = texelFetch(sampler2D(ao_in, point_sampler), c, 0).r;
  vec4 zlr = textureGather(sampler2D(depth_deint, point_sampler), lr_uv, 0);
  vec4 alr = textureGather(sampler2D(ao_in, point_sampler), lr_uv, 0);
  vec4 ztb = textureGather(sampler2D(depth_deint, point_sampler), tb_uv, 0);
  vec4 atb = textureGather(sampler2D(ao_in, point_sampler), tb_uv, 0);
  // Gather order: w (i0, j0), z (i1, j0), x (i0, j1).
  bool has_l = g.x > 0, has_r = g.x + 1 < grid.x, has_t = g.y > 0, has_b = g.y + 1 < grid.y;
  float zk[5] = float[5](z0, has_l ? zlr.w : z0, has_r ? zlr.z : z0, has_t ? ztb.w : z0, has_b ? ztb.x : z0);
  float ao[5] = float[5](a0, has_l ? alr.w : a0, has_r ? alr.z : a0, has_t ? atb.w : a0, has_b ? atb.x : a0);
  // The four render depths around the corner they share.
  vec4 d4 = textureGather(sampler2D(depth_tex, point_sampler), vec2(base + 1) / vec2(rs), 0);
  float dk[4] = float[4](d4.w, d4.z, d4.x, d4.y);
  for (int k = 0; k < 4; k++) {
    ivec2 r = base + ivec2(k & 1, k >> 1);
    if (r.x >= rs.x || r.y >= rs.y) continue;
    float d = dk[k];
    // The weights scaled by z (the same for all five) leave the mean as it is.
    float z = max(gtao_linear_depth(d), 1e-6);
    float sum = 0.0, wsum = 0.0;
    for (int t = 0; t < 5; t++) {
      float w = 1.0 / (0.01 * z + abs(zk[t] - z));
      sum += w * ao[t];
      wsum += w;
    }
    imageStore(ao_full, r, d > 0.0 ? vec4(vec3(sum / wsum), 1.0) : vec4(1.0));
  }
}
