// The infinite grid: the pixel's ray through the inverse view-projection meets the grid plane;
// the hit is shaded like the finite grid and writes its own depth, so the scene hides it where
// the scene is nearer.
#version 450
#define GIZMO_GRID_FRAGMENT
#include "gizmos_grid_params.glsl"

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

void main() {
  mat4 vp = grid.view_proj[GIZMO_VIEW];
  mat4 inv = inverse(vp);
  vec4 n0 = inv * vec4(v_ndc, 1.0, 1.0), n1 = inv * vec4(v_ndc, 0.5, 1.0);
  vec3 p0 = n0.xyz / n0.w, p1 = n1.xyz / n1.w;
  vec3 up = normalize(cross(grid.plane_bitangent.xyz, grid.plane_tangent.xyz));
  vec3 d = p1 - p0;
  float denom = dot(d, up);
  if (abs(denom) < 1e-8) discard;
  float t = dot(grid.plane_origin.xyz - p0, up) / denom;
  if (t <= 0.0) discard;
  vec3 world = p0 + d * t;
  vec4 clip = vp * vec4(world, 1.0);
  if (clip.w <= 0.0) discard;
  vec4 c = grid_shade(world);
  if (c.a <= 0.0) discard;
  gl_FragDepth = clamp(clip.z / clip.w, 0.0, 1.0);
  out_color = c;
}
