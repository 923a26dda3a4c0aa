#version 450
// `taau_lock`: new luminance locks. With l the prepared perceptual luma, a pixel is a thin feature
// when along one of the four lines through it (horizontal, vertical, the two diagonals) it differs
// from both neighbours in the same direction by more than 0.05:
//   new_locks(p) = 1 for a thin feature, else 0.
// It is the frame's last reader of prev_depth and clears the pixel's word for the next scatter.
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _TaauLockParams { uint rw, rh, view, z0; } u;
QX_BUFFER_RW(0) buffer TaauPrevDepth { uint words[]; } prev_depth;
QX_STORAGE_IMAGE(0, r32f) uniform writeonly TAAU_IMG new_locks;
QX_TEXTURE(0) uniform TAAU_TEX prepared_tex;
QX_SAMPLER(0) uniform sampler taau_clamp;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(u.rw, u.rh);
  if (p.x >= size.x || p.y >= size.y) return;
  const float t = 0.05;
  float l[3][3];
  TAAU_GATHER_3X3(l, prepared_tex, taau_clamp, p, size, 3)
  float c = l[1][1];
  const ivec2 dirs[4] = ivec2[4](ivec2(1, 0), ivec2(0, 1), ivec2(1, 1), ivec2(1, -1));
  float lock = 0.0;
  for (int k = 0; k < 4; k++) {
    ivec2 fa = ivec2(1) + dirs[k], fb = ivec2(1) - dirs[k];
    float a = c - l[fa.y][fa.x], b = c - l[fb.y][fb.x];
    if ((a > t && b > t) || (a < -t && b < -t)) lock = 1.0;
  }
  imageStore(new_locks, TAAU_AT(p), vec4(lock));
  prev_depth.words[(u.view * u.rh + uint(p.y)) * u.rw + uint(p.x)] = 0u;
}
