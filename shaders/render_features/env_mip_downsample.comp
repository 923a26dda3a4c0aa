#version 450
// One level of a cube's mip chain: each texel of the destination face (dispatch z is the face)
// averages four bilinear taps of the source at level `src_mip`, a quarter texel in from its
// corners, so a larger source is box-filtered; a source of the same size or smaller is read at
// the texel's centre.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/env_cube.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _Params {
  uint dst_face_size;
  uint src_mip;
  uint pad0, pad1;
} params;

QX_TEXTURE(0) uniform textureCube src_cubemap;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2DArray dst;

void main() {
  uvec3 id = gl_GlobalInvocationID;
  uint size = params.dst_face_size;
  if (id.x >= size || id.y >= size) return;
  uint src_size = uint(textureSize(samplerCube(src_cubemap, linear_sampler), int(params.src_mip)).x);
  if (src_size <= size) {
    // Same size or smaller: the texel's own centre (an equal-size level is copied exactly).
    imageStore(dst, ivec3(id), textureLod(samplerCube(src_cubemap, linear_sampler), env_texel_dir(id, size, vec2(0.5)), float(params.src_mip)));
    return;
  }
  vec4 sum = vec4(0.0);
  for (uint k = 0u; k < 4u; k++) {
    vec2 sub = vec2((k & 1u) != 0u ? 0.75 : 0.25, (k & 2u) != 0u ? 0.75 : 0.25);
    sum += textureLod(samplerCube(src_cubemap, linear_sampler), env_texel_dir(id, size, sub), float(params.src_mip));
  }
  imageStore(dst, ivec3(id), sum * 0.25);
}
