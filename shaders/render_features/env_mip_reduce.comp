#version 450
// One level of a cube's mip chain from the level above it in the same texture: each texel of
// level i is the box average of its 2 x 2 texels of level i - 1 on the same face (dispatch z is
// the face). Both levels are bound as storage images (each its own view), so the level being
// written is never part of a sampled view.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _Params {
  uint dst_face_size;
  uint src_mip;
  uint pad0, pad1;
} params;

QX_STORAGE_IMAGE(0, rgba16f) uniform readonly image2DArray src;
QX_STORAGE_IMAGE(1, rgba16f) uniform writeonly image2DArray dst;

void main() {
  uvec3 id = gl_GlobalInvocationID;
  if (id.x >= params.dst_face_size || id.y >= params.dst_face_size) return;
  ivec3 s = ivec3(id.xy * 2u, id.z);
  ivec2 top = imageSize(src).xy - 1;
  vec4 sum = imageLoad(src, ivec3(min(s.xy, top), s.z)) + imageLoad(src, ivec3(min(s.xy + ivec2(1, 0), top), s.z)) +
             imageLoad(src, ivec3(min(s.xy + ivec2(0, 1), top), s.z)) + imageLoad(src, ivec3(min(s.xy + ivec2(1, 1), top), s.z));
  imageStore(dst, ivec3(id), sum * 0.25);
}
