// One screen-space quad per queued segment: the segment's ends projected, widened across the
// screen direction by half the segment's pixel width on each side. The ends stay where the
// projection puts them (no caps), so a line ends exactly on its points.
#version 450
#include "gizmos_common.glsl"

QX_UNIFORM(0) uniform _GizmoView {
  mat4 view_proj[2];
  vec4 target;  // width, height in pixels
} gizmo_view;
QX_UNIFORM(1) uniform _LineBase { uvec4 first; } line_base;
QX_BUFFER_RO(0) readonly buffer _GizmoSegments { vec4 words[]; } segments;

layout(location = 0) out vec4 v_color;

void main() {
  uint seg = line_base.first.x + uint(gl_InstanceIndex);
  vec4 a0 = segments.words[seg * 3u + 0u];
  vec4 b0 = segments.words[seg * 3u + 1u];
  v_color = segments.words[seg * 3u + 2u];
  mat4 vp = gizmo_view.view_proj[GIZMO_VIEW];
  vec4 a = vp * vec4(a0.xyz, 1.0), b = vp * vec4(b0.xyz, 1.0);
  if (a.w <= 0.0 && b.w <= 0.0) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  gizmo_clip_near(a, b);
  vec2 size = gizmo_view.target.xy;
  vec2 dir = (b.xy / b.w - a.xy / a.w) * size;
  float len = length(dir);
  dir = len > 1e-6 ? dir / len : vec2(1.0, 0.0);
  vec2 normal = vec2(-dir.y, dir.x);
  // Quad corners: t along the segment, s across it.
  const vec2 corners[6] = vec2[6](vec2(0, -1), vec2(1, -1), vec2(0, 1), vec2(1, -1), vec2(1, 1), vec2(0, 1));
  vec2 c = corners[gl_VertexIndex % 6];
  vec4 p = c.x < 0.5 ? a : b;
  vec2 offset = normal * (c.y * 0.5 * a0.w) * 2.0 / size;
  gl_Position = vec4(p.xy + offset * p.w, p.zw);
}
