#version 450
// SSR colour pyramid: texel t of level k is the mean of texels 2t .. 2t + 1 of level k - 1
// (clamped to the source).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _SsrFilterParams {
  uvec2 size;
  uint level;
  uint pad;
} params;

QX_STORAGE_IMAGE(0, rgba16f) uniform readonly image2D src;
QX_STORAGE_IMAGE(1, rgba16f) uniform writeonly image2D dst;

void main() {
  ivec2 t = ivec2(gl_GlobalInvocationID.xy);
  if (t.x >= int(params.size.x) || t.y >= int(params.size.y)) return;
  ivec2 top = imageSize(src) - 1;
  vec4 s = imageLoad(src, min(t * 2, top)) + imageLoad(src, min(t * 2 + ivec2(1, 0), top)) + imageLoad(src, min(t * 2 + ivec2(0, 1), top)) +
           imageLoad(src, min(t * 2 + ivec2(1, 1), top));
  imageStore(dst, t, s * 0.25);
}
