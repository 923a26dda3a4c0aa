#version 450
// `taau_lumadownsample`: texel t of mip m is the mean of texels 2t .. 2t + 1 of mip m - 1, and of
// 2t + 2 on an odd source's last column or row (every source texel counts once).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _TaauDownsampleParams { uint src_mip, view, z0, z1; } u;
QX_STORAGE_IMAGE(0, r32f) uniform readonly TAAU_IMG src;
QX_STORAGE_IMAGE(1, r32f) uniform writeonly TAAU_IMG dst;

void main() {
  ivec2 t = ivec2(gl_GlobalInvocationID.xy);
  ivec2 ds = imageSize(dst).xy, ss = imageSize(src).xy;
  if (t.x >= ds.x || t.y >= ds.y) return;
  int ex = (t.x == ds.x - 1 && (ss.x & 1) == 1) ? 3 : 2;
  int ey = (t.y == ds.y - 1 && (ss.y & 1) == 1) ? 3 : 2;
  ex = min(ex, ss.x), ey = min(ey, ss.y);
  float sum = 0.0;
  for (int y = 0; y < ey; y++)
    for (int x = 0; x < ex; x++) sum += imageLoad(src, TAAU_AT(min(t * 2 + ivec2(x, y), ss - 1))).r;
  imageStore(dst, TAAU_AT(t), vec4(sum / float(ex * ey)));
}
