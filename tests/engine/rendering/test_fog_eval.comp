#version 450
// Test program: the forward fog of render_features/fog_apply.glsl evaluated at the points of a
// buffer, with the surface colour and camera of a small block; per point the fogged colour and
// the visibility.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
#include "render_features/fog_apply.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(4) uniform _FogEvalParams {
  vec4 camera;   // xyz, w unused
  vec4 surface;  // rgb
  vec4 ambient;
  vec4 sun;
  vec4 to_sun;
  uint count;
  uint pad0, pad1, pad2;
} params;

QX_BUFFER_RO(0) readonly buffer Points { vec4 p[]; } points;
QX_BUFFER_RW(0) buffer Results { vec4 r[]; } results;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.count) return;
  vec3 wp = points.p[i].xyz;
  vec3 ray = wp - params.camera.xyz;
  float d = length(ray);
  vec3 c = fog_apply(params.surface.rgb, wp, params.camera.xyz, params.ambient.rgb, params.sun.rgb, normalize(params.to_sun.xyz));
  results.r[2u * i] = vec4(c, 0.0);
  results.r[2u * i + 1u] = vec4(fog_visibility(d, params.camera.y, ray / d), 0.0, 0.0, 0.0);
}
