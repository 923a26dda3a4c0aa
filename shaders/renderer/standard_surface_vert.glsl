// The standard programs' vertex stage: a submesh instance's vertex through its draw data and
// transform, blendshape deltas at this frame's weights (QX_STANDARD_BLENDSHAPE) and linear
// blend skinning through the instance's bone palette (QX_STANDARD_SKINNED), then the world
// position, normal, tangent frame and UV for the fragment stage. Included by the three programs'
// vertex files after their #version and the defines of their kind.
#ifdef QX_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
// The renderer binds the instance buffers by these block names.
#define QxInstanceIndices _InstanceIndices
#define QxVertexWords _VertexData
#define QxTransformWords _Transforms
#define QxDrawDataBuffer _DrawData
#include "renderer/qx_instance.glsl"

// The material block: the vertex stage reads the texture words for the fragment stage.
QX_BUFFER_RO(4) readonly buffer _MaterialData { uint words[]; } qx_material;

#if defined(QX_STANDARD_SKINNED)
// One 3x4 matrix per slot, three rows of four.
QX_BUFFER_RO(5) readonly buffer _BonePalette { vec4 rows[]; } qx_bones;
#endif
#if defined(QX_STANDARD_BLENDSHAPE)
// Per submesh: word k the first delta entry of vertex k, word vertex_count the end; entries are
// target, dx, dy, dz.
QX_BUFFER_RO(6) readonly buffer _BSData { uint words[]; } qx_bs_data;
QX_BUFFER_RO(7) readonly buffer _BSWeights { float weights[]; } qx_bs_weights;
#endif


layout(location = 0) out vec3 v_world_pos;
layout(location = 1) out vec3 v_normal;
layout(location = 2) out vec4 v_tangent;
layout(location = 3) out vec2 v_uv;
layout(location = 4) flat out uint v_material;
layout(location = 6) flat out uvec4 v_textures;  // albedo, normal_map, orm_map, emission_map
layout(location = 7) flat out uint v_decal_layers;  // the decal layers the surface takes
// The material's factors for the fragment stage, as their words: "color"; "metallic",
// "smoothness", "occlusion_strength", "emission_intensity"; "emission_color" (rgb).
layout(location = 8) flat out uvec4 v_mat_color;
layout(location = 9) flat out uvec4 v_mat_factors;
layout(location = 10) flat out uvec3 v_mat_emission;
// Where the fragment stage filters textures in the program: per material texture, what is the same
// for every fragment of the draw (level 0's width | height << 16, the last mip level as the texture
// word gives it, and texel (0, 0) of level 0 as its words: the whole of a one-texel texture), found
// per vertex instead.
layout(location = 11) flat out uvec4 v_texture_extents;
layout(location = 12) flat out uvec4 v_texture_tops;
layout(location = 13) flat out uvec4 v_texture_texels[4];
#if defined(QX_RENDERER_GBUFFER) || defined(QX_RENDERER_TAAU)
layout(location = 5) out vec4 v_prev_clip;
#endif

// Words of a vertex before its joints: position, normal, tangent, UV, then the optional words.
uint standard_joint_word(uint layout_bits) {
  uint k = 4u;
  if ((layout_bits & QX_LAYOUT_UV1) != 0u) k++;
  if ((layout_bits & QX_LAYOUT_COLORS) != 0u) k += (layout_bits & QX_LAYOUT_COLORS_F16) != 0u ? 2u : 1u;
  if ((layout_bits & QX_LAYOUT_AUX) != 0u) k++;
  if ((layout_bits & QX_LAYOUT_OUTLINE_NORMALS) != 0u) k++;
  return k;
}

#if defined(QX_STANDARD_SKINNED)
// The rows of palette slot `slot`; a palette offset of all ones is the identity.
void standard_bone(uint palette, uint joint, out vec4 r0, out vec4 r1, out vec4 r2) {
  if (palette == 0xFFFFFFFFu) {
    r0 = vec4(1, 0, 0, 0), r1 = vec4(0, 1, 0, 0), r2 = vec4(0, 0, 1, 0);
    return;
  }
  uint s = 3u * (QX_SCENE.bone_cur_base + palette + joint);
  r0 = qx_bones.rows[s], r1 = qx_bones.rows[s + 1u], r2 = qx_bones.rows[s + 2u];
}
#endif

void main() {
  uint element = qx_instance_element();
  QxDrawData d = qx_draw_data_read(qx_instance_slot(element));
  QxTransform t = qx_transform_read(d.transform_offset);
  uint vertex = uint(gl_VertexIndex);
  QxPackedLayout L;
  L.stride = d.vertex_stride;
  uint joint_word = standard_joint_word(d.layout_bits);
  L.joint_index_bits = (d.layout_bits & QX_LAYOUT_JOINTS16) != 0u ? 16u : (d.vertex_stride >= joint_word + 2u ? 8u : 0u);
  L.has_uv1 = (d.layout_bits & QX_LAYOUT_UV1) != 0u ? 1u : 0u;
  L.has_colors = (d.layout_bits & QX_LAYOUT_COLORS) != 0u ? 1u : 0u;
  L.colors_f16 = (d.layout_bits & QX_LAYOUT_COLORS_F16) != 0u ? 1u : 0u;
  L.has_aux = (d.layout_bits & QX_LAYOUT_AUX) != 0u ? 1u : 0u;
  L.has_outline_normals = (d.layout_bits & QX_LAYOUT_OUTLINE_NORMALS) != 0u ? 1u : 0u;
  L.pos_min = d.box_min, L.pos_extent = d.box_extent;
  L.uv_min = d.uv_min, L.uv_extent = d.uv_extent;
  QxVertex v = qx_unpack_vertex(d.vertex_base + vertex * d.vertex_stride, L);
  vec3 p = v.position, n = v.normal, tg = v.tangent.xyz;
#if defined(QX_STANDARD_BLENDSHAPE)
  if (d.blendshape_data != 0xFFFFFFFFu) {
    uint first = qx_bs_data.words[d.blendshape_data + vertex], end = qx_bs_data.words[d.blendshape_data + vertex + 1u];
    uint wbase = QX_SCENE.bs_weights_cur_base + d.blendshape_weights;
    for (uint e = first; e < end; e += 4u) {
      float w = qx_bs_weights.weights[wbase + qx_bs_data.words[e]];
      p += w * vec3(uintBitsToFloat(qx_bs_data.words[e + 1u]), uintBitsToFloat(qx_bs_data.words[e + 2u]),
                    uintBitsToFloat(qx_bs_data.words[e + 3u]));
    }
  }
#endif
#if defined(QX_STANDARD_SKINNED)
  if (L.joint_index_bits != 0u) {
    vec4 m0 = vec4(0.0), m1 = vec4(0.0), m2 = vec4(0.0);
    for (int k = 0; k < 4; k++) {
      float w = v.weights[k];
      if (w == 0.0) continue;
      vec4 r0, r1, r2;
      standard_bone(d.palette_offset, v.joints[k], r0, r1, r2);
      m0 += w * r0, m1 += w * r1, m2 += w * r2;
    }
    p = vec3(dot(m0, vec4(p, 1.0)), dot(m1, vec4(p, 1.0)), dot(m2, vec4(p, 1.0)));
    n = vec3(dot(m0.xyz, n), dot(m1.xyz, n), dot(m2.xyz, n));
    tg = vec3(dot(m0.xyz, tg), dot(m1.xyz, tg), dot(m2.xyz, tg));
  }
#endif
#if defined(QX_STANDARD_SKINNED) || defined(QX_STANDARD_BLENDSHAPE)
  precise vec3 world = qx_transform_point(t, p);
  precise vec4 clip = QX_SCENE.view_proj * vec4(world, 1.0);
  gl_Position = clip;
#else
  // The depth pre-pass's exact arithmetic, so that a depth-primed pass finds equal depths.
  gl_Position = qx_instance_clip_position(t, d, vertex);
  vec3 world = qx_transform_point(t, p);
#endif
  v_world_pos = world;
  v_normal = qx_transform_normal(t, n);
  vec3 wt = qx_rotate(t.rotation, tg * t.scale);
  v_tangent = vec4(length(wt) > 0.0 ? normalize(wt) : vec3(1.0, 0.0, 0.0), v.tangent.w);
  v_uv = v.uv;
  v_material = d.material_offset;
  v_decal_layers = qx_draw_data[qx_instance_slot(element)].flags >> 24u;
  uint m = d.material_offset;
  v_textures = uvec4(qx_material.words[m + 11u], qx_material.words[m + 12u], qx_material.words[m + 13u], qx_material.words[m + 16u]);
  v_mat_color = uvec4(qx_material.words[m], qx_material.words[m + 1u], qx_material.words[m + 2u], qx_material.words[m + 3u]);
  v_mat_factors = uvec4(qx_material.words[m + 4u], qx_material.words[m + 5u], qx_material.words[m + 14u], qx_material.words[m + 10u]);
  v_mat_emission = uvec3(qx_material.words[m + 6u], qx_material.words[m + 7u], qx_material.words[m + 8u]);
  v_texture_extents = uvec4(0u), v_texture_tops = uvec4(0u);
  for (int k = 0; k < 4; k++) v_texture_texels[k] = uvec4(0u);
  if (qx_filter_in_program) {
    for (int k = 0; k < 4; k++) {
      uint slot = qx_word_slot(v_textures[k]);
      ivec2 size = qx_size_2d(slot);
      v_texture_extents[k] = uint(size.x) | uint(size.y) << 16;
      v_texture_tops[k] = uint(qx_word_top_level_sized(v_textures[k], size));
      v_texture_texels[k] = floatBitsToUint(qx_fetch_2d(slot, ivec2(0), 0));
    }
  }
#if defined(QX_RENDERER_GBUFFER) || defined(QX_RENDERER_TAAU)
  v_prev_clip = QX_SCENE.prev_view_proj * vec4(world, 1.0);
#endif
}
