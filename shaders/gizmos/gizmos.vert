// Instanced primitive meshes: the vertex is read from the mesh table by its (absolute) index,
// placed by the instance record's world matrix and lit by a soft headlight so the faces of a
// solid box stay apart.
#version 450
#include "gizmos_common.glsl"

QX_UNIFORM(0) uniform _GizmoMeshView {
  mat4 view_proj[2];
  vec4 camera_pos[2];
} mesh_view;
QX_BUFFER_RO(1) readonly buffer _GizmoVertices { uint words[]; } vertices;
#define QX_VERTEX_WORD(i) vertices.words[i]
#include "gizmos_instance.glsl"
QX_BUFFER_RO(0) readonly buffer _GizmoDraws { GizmoInstance instances[]; } draws;
QX_ROOT_CONSTANTS({ uint first; });

layout(location = 0) out vec4 v_color;

void main() {
  GizmoInstance inst = draws.instances[qx_root.first + uint(gl_InstanceIndex)];
  uint v = uint(gl_VertexIndex);
  vec4 world = inst.world * vec4(gizmo_vertex_position(v, inst), 1.0);
  vec3 n = normalize(transpose(inverse(mat3(inst.world))) * gizmo_vertex_normal(v));
  vec3 eye = normalize(mesh_view.camera_pos[GIZMO_VIEW].xyz - world.xyz);
  float light = 0.7 + 0.3 * abs(dot(n, eye));
  v_color = vec4(inst.color.rgb * light, inst.color.a);
  gl_Position = mesh_view.view_proj[GIZMO_VIEW] * world;
}
