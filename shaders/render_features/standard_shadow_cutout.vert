// The alpha-cutout caster: the default caster's vertex stage (standard_shadow.vert: the shadow
// list word picks the view and the draw record, the depth and normal biases, the depth clamped
// onto the slab, the view as viewport index) that also passes the UV, the material's word offset
// and its "albedo" texture word to the pixel stage, which drops the texels the material cuts out.
// Imported materials of alpha mode "MASK" cast through it ("/shaders/renderer/standard_shadow_cutout.glsl").
#version 450
#extension GL_ARB_shader_viewport_layer_array : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
// The renderer binds the shadow list, draw data, vertices and transforms by these block names.
#define QxInstanceIndices _ShadowIndices
#define QxVertexWords _VertexData
#define QxTransformWords _Transforms
#define QxDrawDataBuffer _DrawData
#include "renderer/qx_instance.glsl"

QX_BUFFER_RO(4) readonly buffer _MaterialData { uint words[]; } qx_material;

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

layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out uint v_material;
layout(location = 2) flat out uint v_albedo;

void main() {
  uint e = qx_instance_element();
  uint view = qx_shadow_view(e);
  QxDrawData d = qx_draw_data_read(qx_shadow_slot(e));
  QxTransform t = qx_transform_read(d.transform_offset);
  uint vertex = uint(gl_VertexIndex);
  QxPackedLayout L;
  L.stride = d.vertex_stride;
  L.joint_index_bits = 0u;
  L.has_uv1 = (d.layout_bits & QX_LAYOUT_UV1) != 0u ? 1u : 0u;
  L.has_colors = (d.layout_bits & QX_LAYOUT_COLORS) != 0u ? 1u : 0u;
  L.colors_f16 = (d.layout_bits & QX_LAYOUT_COLORS_F16) != 0u ? 1u : 0u;
  L.has_aux = (d.layout_bits & QX_LAYOUT_AUX) != 0u ? 1u : 0u;
  L.has_outline_normals = (d.layout_bits & QX_LAYOUT_OUTLINE_NORMALS) != 0u ? 1u : 0u;
  L.pos_min = d.box_min, L.pos_extent = d.box_extent;
  L.uv_min = d.uv_min, L.uv_extent = d.uv_extent;
  QxVertex v = qx_unpack_vertex(d.vertex_base + vertex * d.vertex_stride, L);
  vec3 p = qx_transform_point(t, v.position);
  vec3 n = qx_transform_normal(t, v.normal);
  n = dot(n, n) > 1e-12 ? normalize(n) : vec3(0.0);
  vec3 l = qx_shadow_pass.qx_shadow_pass_light_direction.xyz;
  vec4 b = qx_shadow_pass.qx_shadow_pass_cascade_bias[view];
  p += l * b.x - n * b.y * (1.0 - clamp(-dot(l, n), 0.0, 1.0));
  vec4 clip = qx_shadow_pass.qx_shadow_pass_light_view_proj[view] * vec4(p, 1.0);
  clip.z = min(clip.z, clip.w);
  gl_Position = clip;
  gl_ViewportIndex = int(view);
  v_uv = v.uv;
  v_material = d.material_offset;
  v_albedo = qx_material.words[d.material_offset + 11u];
}
