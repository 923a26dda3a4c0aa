// The default shadow caster: a submesh instance drawn into the shadow atlas by the shadow pass.
// Instance i of a batch reads word (root constant + i) of the shadow list bound in place of the
// instance list: bits 0-3 the shadow view, bits 4-31 the instance's draw record. The view picks
// its light view-projection and its biases from _ShadowPassParams and is written out as the
// viewport index, so one draw reaches every tile of the atlas. With P the world position, N the
// unit world normal, L the light's direction (from the light into the scene) and b the view's
// biases:
//   P' = P + L b.x - N b.y (1 - saturate(-L.N))
// (the depth bias pushes the caster away from the light, the normal bias pulls it inward along
// its normal, most where the light grazes it); clip = P' x light view-projection, then
// clip.z = min(clip.z, clip.w), which flattens casters between the light and the slab onto the
// slab's light-side end (depth 1 under reversed depth). No pixel stage: the atlas keeps depth only.
#version 450
#extension GL_ARB_shader_viewport_layer_array : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_instance.glsl"

QX_UNIFORM(1) uniform _ShadowPassParams {
  layout(offset = 0) mat4 qx_shadow_pass_light_view_proj[4];
  layout(offset = 256) vec4 qx_shadow_pass_light_direction;
  layout(offset = 272) vec4 qx_shadow_pass_cascade_bias[4];
  layout(offset = 336) uint qx_shadow_pass_static_pass;
  layout(offset = 340) uint qx_shadow_pass_static_pad0;
  layout(offset = 344) uint qx_shadow_pass_static_pad1;
  layout(offset = 348) uint qx_shadow_pass_static_pad2;
} qx_shadow_pass;

QX_ROOT_CONSTANTS({ uint base; });

void main() {
  uint e = qx_instance_element();
  uint view = qx_shadow_view(e);
  QxDrawData d = qx_draw_data_read(qx_shadow_slot(e));
  QxTransform t = qx_transform_read(d.transform_offset);
  uint v = uint(gl_VertexIndex);
  vec3 p = qx_transform_point(t, qx_vertex_position(d, v));
  vec3 n = qx_transform_normal(t, qx_vertex_normal(d, v));
  n = dot(n, n) > 1e-12 ? normalize(n) : vec3(0.0);
  vec3 l = qx_shadow_pass.qx_shadow_pass_light_direction.xyz;
  vec4 b = qx_shadow_pass.qx_shadow_pass_cascade_bias[view];
  p += l * b.x - n * b.y * (1.0 - clamp(-dot(l, n), 0.0, 1.0));
  vec4 clip = qx_shadow_pass.qx_shadow_pass_light_view_proj[view] * vec4(p, 1.0);
  clip.z = min(clip.z, clip.w);
  gl_Position = clip;
  gl_ViewportIndex = int(view);
}
