#version 450
// Test program: render_features/sky_aerial_apply.glsl for the world points of a buffer: each
// point's colour (its w as a grey level, or the fixed colour when w < 0) seen through the air.
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
#include "render_features/sky_aerial_apply.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(4) uniform _AerialEvalParams {
  mat4 view_proj;
  vec4 camera_pos_exposure;
  vec4 forward_count;
} params;

QX_BUFFER_RO(0) readonly buffer Points { vec4 p[]; } points;
QX_BUFFER_RW(0) buffer Results { vec4 r[]; } results;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= uint(params.forward_count.w)) return;
  vec4 p = points.p[i];
  vec3 color = p.w < 0.0 ? vec3(0.2, 0.5, 0.8) : vec3(p.w);
  results.r[i] = vec4(aerial_apply(color, p.xyz, params.camera_pos_exposure.xyz, params.view_proj, params.forward_count.xyz,
                                   params.camera_pos_exposure.w, uint(params.forward_count.w) > 0u ? 2u : 0u),
                         aerial_enabled() ? 1.0 : 0.0);
}
