#version 450
// Test program: render_features/clouds_shadow_apply.glsl for the world points of a buffer, each
// with its light direction in the next element.
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
#include "render_features/clouds_shadow_apply.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(4) uniform _CloudShadowEvalParams {
  uint count;
  uint pad0, pad1, pad2;
} params;

QX_BUFFER_RO(0) readonly buffer Points { vec4 p[]; } points;
QX_BUFFER_RW(0) buffer Results { vec4 r[]; } results;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.count) return;
  results.r[i] = vec4(cloud_shadow(points.p[2u * i].xyz, points.p[2u * i + 1u].xyz), 0.0, 0.0, 0.0);
}
