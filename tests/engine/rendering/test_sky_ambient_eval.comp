#version 450
// Test program: the image-based ambient terms of render_features/env_ambient.glsl for the
// directions of a buffer: per direction the diffuse term, then the specular term at the
// direction's roughness (its w).
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
#include "render_features/env_ambient.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(4) uniform _AmbientEvalParams {
  uint count;
  uint present;
  uint pad0, pad1;
} params;

QX_BUFFER_RO(0) readonly buffer Dirs { vec4 d[]; } dirs;
QX_BUFFER_RW(0) buffer Results { vec4 r[]; } results;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.count) return;
  vec4 d = dirs.d[i];
  results.r[2u * i] = vec4(env_ambient_diffuse(d.xyz), env_ambient_present() ? 1.0 : 0.0);
  results.r[2u * i + 1u] = vec4(env_ambient_specular(d.xyz, d.w), env_ambient_level(d.w));
}
