#version 450
// A reflection probe face's background: the cube looked up along the pixel's view direction
// (two points of the pixel's ray through the face's rotation-only inverse view-projection),
// times scale = intensity x exposure.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

QX_UNIFORM(0) uniform _ProbeBackgroundParams {
  mat4 inv_view_proj_rot;
  vec4 scale;  // x: intensity x exposure
} params;

QX_TEXTURE(0) uniform textureCube cubemap;
QX_SAMPLER(0) uniform sampler linear_sampler;

void main() {
  vec4 a = params.inv_view_proj_rot * vec4(v_ndc, 1.0, 1.0);
  vec4 b = params.inv_view_proj_rot * vec4(v_ndc, 0.5, 1.0);
  vec3 dir = normalize(b.xyz / b.w - a.xyz / a.w);
  out_color = vec4(textureLod(samplerCube(cubemap, linear_sampler), dir, 0.0).rgb * params.scale.x, 1.0);
}
