#version 450
// Captured faces loaded into the scratch cube: the source holds the six faces side by side
// (face f at x = f x face_size), each written to its face, level 0, as it is.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _ProbeCaptureLoadParams {
  uint face_size;
  uint pad0, pad1, pad2;
} params;

QX_TEXTURE(0) uniform texture2D faces;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2DArray dst;

void main() {
  uvec3 id = gl_GlobalInvocationID;
  uint size = params.face_size;
  if (id.x >= size || id.y >= size) return;
  for (uint f = 0u; f < 6u; f++)
    imageStore(dst, ivec3(id.xy, f), texelFetch(sampler2D(faces, linear_sampler), ivec2(id.x + f * size, id.y), 0));
}
