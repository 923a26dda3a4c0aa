// The depth program of static submesh instances (the depth pre-pass, depth-only view passes and
// the view fallback): the instance's world position under the view's matrix; with
// QX_DEPTH_NORMALS the world normal goes to the fragment stage.
#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
#include "renderer/qx_instance.glsl"

QX_ROOT_CONSTANTS({ uint base; });

#ifdef QX_DEPTH_NORMALS
layout(location = 0) out vec3 world_normal;
#endif

void main() {
  uint slot = qx_instance_slot(qx_instance_element());
  QxDrawData d = qx_draw_data_read(slot);
  QxTransform t = qx_transform_read(d.transform_offset);
  uint v = uint(gl_VertexIndex);
  gl_Position = qx_instance_clip_position(t, d, v);
#ifdef QX_DEPTH_NORMALS
  world_normal = qx_transform_normal(t, qx_vertex_normal(d, v));
#endif
}
