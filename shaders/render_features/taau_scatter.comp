#version 450
// `taau_scatter`: per render pixel p of view `view`:
//   dilated(p) = (m, d, 0) with d the nearest depth (largest, reversed Z) of the 3 x 3
//     neighbourhood and m the motion at that nearest pixel, so edges carry their surface's motion;
//   prev_depth[view][floor(p + 0.5 + motion(p) size)] = max(itself, depth(p)) (as the ordered bits of
//     the non-negative float, atomicMax): this frame's depth scattered to its previous place, the
//     nearest surface winning. The lock pass clears the words after the frame's last reader.
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _TaauScatterParams {
  uint rw, rh;
  float ow, oh;
  uint view;
  uint z0, z1, z2;
} u;
QX_BUFFER_RW(0) buffer TaauPrevDepth { uint words[]; } prev_depth;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly TAAU_IMG dilated;
QX_TEXTURE(0) uniform TAAU_TEX depth_tex;
QX_TEXTURE(1) uniform TAAU_TEX motion_tex;
QX_SAMPLER(0) uniform sampler taau_clamp;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(u.rw, u.rh);
  if (p.x >= size.x || p.y >= size.y) return;
  float z[3][3];
  TAAU_GATHER_3X3(z, depth_tex, taau_clamp, p, size, 0)
  float own = max(z[1][1], 0.0);
  float best = own;
  ivec2 at = p;
  for (int j = -1; j <= 1; j++)
    for (int i = -1; i <= 1; i++) {
      if (i == 0 && j == 0) continue;  // the centre is `own`, which a tie never replaces
      float d = z[j + 1][i + 1];
      if (d > best) best = d, at = clamp(p + ivec2(i, j), ivec2(0), size - 1);
    }
  vec2 m = texelFetch(motion_tex, TAAU_AT(at), 0).rg;
  imageStore(dilated, TAAU_AT(p), vec4(m, best, 0.0));
  vec2 prev = vec2(p) + 0.5 + texelFetch(motion_tex, TAAU_AT(p), 0).rg * vec2(size);
  ivec2 q = ivec2(floor(prev));
  if (q.x >= 0 && q.y >= 0 && q.x < size.x && q.y < size.y && own > 0.0)
    atomicMax(prev_depth.words[(u.view * u.rh + uint(q.y)) * u.rw + uint(q.x)], floatBitsToUint(own));
}
