// Level 0 of a chain (mode 0: dst texel (x, y) = (x, y, x * y, 1)) or the next level down
// (mode 1: the average of the four source texels under each destination texel).
#version 450
#include "../qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_STORAGE_IMAGE(0, rgba32f) uniform readonly image2D src;
QX_STORAGE_IMAGE(1, rgba32f) uniform writeonly image2D dst;
QX_ROOT_CONSTANTS({ uint mode; });

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(dst)))) return;
  if (qx_root.mode == 0u) {
    imageStore(dst, p, vec4(float(p.x), float(p.y), float(p.x * p.y), 1.0));
    return;
  }
  vec4 s = imageLoad(src, 2 * p) + imageLoad(src, 2 * p + ivec2(1, 0)) + imageLoad(src, 2 * p + ivec2(0, 1)) +
           imageLoad(src, 2 * p + ivec2(1, 1));
  imageStore(dst, p, s * 0.25);
}
