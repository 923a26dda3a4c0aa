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

ivec2 atlas_of(ivec2 p) { return (p & 1) * ivec2(gtao.padded_slice_size) + (p >> 1); }

void main() {
  // Each thread writes 2 x 2 render pixels (the dispatch covers 16 x 16 per group). At the rates
  // this pass runs at (2 and 4) the four lie under one grid pixel (2 i and 2 i + 1 share their
  // quotient by F), so the five taps are read once for all four.
  ivec2 base = ivec2(gl_GlobalInvocationID.xy) * 2;
  if (base.x >= int(gtao.render_size.x) || base.y >= int(gtao.render_size.y)) return;
  ivec2 g = ivec2(vec2(base) / float(gtao.rate));
  ivec2 grid = ivec2(gtao.grid_size);
  const ivec2 taps[5] = ivec2[5](ivec2(0, 0), ivec2(-1, 0), ivec2(1, 0), ivec2(0, -1), ivec2(0, 1));
  float zk[5], ao[5];
  for (int t = 0; t < 5; t++) {
    ivec2 a = atlas_of(clamp(g + taps[t], ivec2(0), grid - 1));
    zk[t] = texelFetch(sampler2D(depth_deint, point_sampler), a, 0).r;
    ao[t] = texelFetch(sampler2D(ao_in, point_sampler), a, 0).r;
  }
  for (int k = 0; k < 4; k++) {
    ivec2 r = base + ivec2(k & 1, k >> 1);
    if (r.x >= int(gtao.render_size.x) || r.y >= int(gtao.render_size.y)) continue;
    float d = texelFetch(sampler2D(depth_tex, point_sampler), r, 0).r;
    if (d <= 0.0) {
      imageStore(ao_full, r, vec4(1.0));
      continue;
    }
    float z = gtao_linear_depth(d);
    float sum = 0.0, wsum = 0.0;
    for (int t = 0; t < 5; t++) {
      float w = 1.0 / (0.01 + abs(zk[t] - z) / max(z, 1e-6));
      sum += w * ao[t];
      wsum += w;
    }
    imageStore(ao_full, r, vec4(vec3(sum / wsum), 1.0));
  }
}
