#version 450
// One captured face into face `face`, level 0, of the probe's scratch cube. Each cube texel's
// direction d (texel centre) is projected from the capture point through the face's
// view-projection: clip = view_proj x (capture_pos + d, 1), uv = (clip.x / clip.w x 0.5 + 0.5,
// 0.5 - clip.y / clip.w x 0.5) (NDC y up, image rows down); the face image's texel there, times
// scale = exposure of face 0 / current exposure, is stored.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/env_cube.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _ProbeFaceCopyParams {
  mat4 view_proj;
  vec3 capture_pos;
  uint face;
  uint face_size;
  float scale;
  uint pad0, pad1;
} params;

QX_TEXTURE(0) uniform texture2D face_color;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2DArray dst;

void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  uint size = params.face_size;
  if (id.x >= size || id.y >= size) return;
  vec3 d = env_texel_dir(uvec3(id, params.face), size, vec2(0.5));
  vec4 clip = params.view_proj * vec4(params.capture_pos + d, 1.0);
  vec2 ndc = clip.xy / clip.w;
  ivec2 p = clamp(ivec2(floor(vec2(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5) * float(size))), ivec2(0), ivec2(int(size) - 1));
  vec4 c = texelFetch(sampler2D(face_color, linear_sampler), p, 0);
  imageStore(dst, ivec3(id, params.face), vec4(c.rgb * params.scale, 1.0));
}
