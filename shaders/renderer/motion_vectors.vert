// The built-in motion program's vertex stage (motion draws whose material has no motion program
// of its own): the instance's world position under this frame's and the previous frame's
// view-projection, and this frame's without its sub-pixel jitter.
#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
#include "renderer/qx_instance.glsl"

QX_ROOT_CONSTANTS({ uint base; });

layout(location = 0) out vec4 prev_clip;
layout(location = 1) out vec4 cur_clip;

void main() {
  uint slot = qx_instance_slot(qx_instance_element());
  QxDrawData d = qx_draw_data_read(slot);
  QxTransform t = qx_transform_read(d.transform_offset);
  uint v = uint(gl_VertexIndex);
  vec3 world = qx_transform_point(t, qx_vertex_position(d, v));
  gl_Position = qx_instance_clip_position(t, d, v);
  prev_clip = QX_SCENE.prev_view_proj * vec4(world, 1.0);
  cur_clip = QX_SCENE.view_proj_unjittered * vec4(world, 1.0);
}
