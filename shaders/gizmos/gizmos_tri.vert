// One triangle per queued 64-byte record.
#version 450
#include "gizmos_common.glsl"

QX_UNIFORM(0) uniform _GizmoTriView { mat4 view_proj[2]; } tri_view;
QX_UNIFORM(1) uniform _TriParams { uvec4 first; } tri_params;
QX_BUFFER_RO(0) readonly buffer _GizmoTriangles { vec4 words[]; } triangles;

layout(location = 0) out vec4 v_color;

void main() {
  uint tri = tri_params.first.x + uint(gl_InstanceIndex);
  vec4 p = triangles.words[tri * 4u + uint(gl_VertexIndex % 3)];
  v_color = triangles.words[tri * 4u + 3u];
  gl_Position = tri_view.view_proj[GIZMO_VIEW] * vec4(p.xyz, 1.0);
}
