// One screen-space quad per edge of a wire draw: the edge's two vertices of the kind's wire form
// (offset by the form's base vertex), placed by the instance's world matrix, then widened like a
// queued line to the wire width in pixels.
#version 450
#include "gizmos_common.glsl"

QX_UNIFORM(0) uniform _GizmoWireView {
  mat4 view_proj[2];
  vec4 target;  // width, height in pixels, wire width in pixels, 0
} wire_view;
QX_UNIFORM(1) uniform _WireBase { uvec4 first; } wire_base;
QX_BUFFER_RO(0) readonly buffer _GizmoWireSegments { uint words[]; } wire;
QX_BUFFER_RO(2) readonly buffer _GizmoVertices { uint words[]; } vertices;
#define QX_VERTEX_WORD(i) vertices.words[i]
#include "gizmos_instance.glsl"
QX_BUFFER_RO(1) readonly buffer _GizmoDraws { GizmoInstance instances[]; } draws;

layout(location = 0) out vec4 v_color;

void main() {
  uint seg = wire_base.first.x + uint(gl_InstanceIndex);
  GizmoInstance inst = draws.instances[wire.words[seg * 3u]];
  uint base = inst.data.x;
  vec3 pa = gizmo_vertex_position(base + wire.words[seg * 3u + 1u], inst);
  vec3 pb = gizmo_vertex_position(base + wire.words[seg * 3u + 2u], inst);
  v_color = inst.color;
  mat4 vp = wire_view.view_proj[GIZMO_VIEW];
  vec4 a = vp * (inst.world * vec4(pa, 1.0)), b = vp * (inst.world * vec4(pb, 1.0));
  if (a.w <= 0.0 && b.w <= 0.0) {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    return;
  }
  gizmo_clip_near(a, b);
  vec2 size = wire_view.target.xy;
  vec2 dir = (b.xy / b.w - a.xy / a.w) * size;
  float len = length(dir);
  dir = len > 1e-6 ? dir / len : vec2(1.0, 0.0);
  vec2 normal = vec2(-dir.y, dir.x);
  const vec2 corners[6] = vec2[6](vec2(0, -1), vec2(1, -1), vec2(0, 1), vec2(1, -1), vec2(1, 1), vec2(0, 1));
  vec2 c = corners[gl_VertexIndex % 6];
  vec4 p = c.x < 0.5 ? a : b;
  vec2 offset = normal * (c.y * 0.5 * wire_view.target.z) * 2.0 / size;
  gl_Position = vec4(p.xy + offset * p.w, p.zw);
}
