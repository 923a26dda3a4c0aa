// What an instance program reads of one submesh instance: its element of the instance-index
// list, its draw-data record, its transform record (packed words) and the packed position and
// normal of a vertex (words 0-2 of the packed layout). Include after qx_bindings.glsl. The
// buffer slots default to 0 instance indices, 1 draw data, 2 vertex words, 3 transform words;
// define QX_INSTANCE_INDICES_SLOT, QX_DRAW_DATA_SLOT, QX_VERTEX_DATA_SLOT or QX_TRANSFORMS_SLOT
// first to move them.
//
// A draw passes its first instance both as the root constant and as the draw's first instance;
// Vulkan's gl_InstanceIndex already includes the first instance, so the element of instance k of
// a draw is gl_InstanceIndex alone (qx_instance_element()).
#ifndef QX_INSTANCE_GLSL
#define QX_INSTANCE_GLSL

#ifndef QX_INSTANCE_INDICES_SLOT
#define QX_INSTANCE_INDICES_SLOT 0
#endif
#ifndef QX_DRAW_DATA_SLOT
#define QX_DRAW_DATA_SLOT 1
#endif
#ifndef QX_VERTEX_DATA_SLOT
#define QX_VERTEX_DATA_SLOT 2
#endif
#ifndef QX_TRANSFORMS_SLOT
#define QX_TRANSFORMS_SLOT 3
#endif

QX_BUFFER_RO(QX_INSTANCE_INDICES_SLOT) readonly buffer QxInstanceIndices { uint qx_instance_indices[]; };
QX_BUFFER_RO(QX_VERTEX_DATA_SLOT) readonly buffer QxVertexWords { uint qx_vertex_words[]; };
QX_BUFFER_RO(QX_TRANSFORMS_SLOT) readonly buffer QxTransformWords { uint qx_transform_words[]; };

#define QX_VERTEX_WORD(i) qx_vertex_words[(i)]
#include "renderer/qx_draw_data.glsl"
#include "renderer/qx_packed_vertex.glsl"

// The element of this instance in the instance-index list.
uint qx_instance_element() { return uint(gl_InstanceIndex); }

// The instance slot an element of the list names (the low 23 bits).
uint qx_instance_slot(uint element) { return qx_instance_indices[element] & 0x7FFFFFu; }

// A shadow list's word (bound in place of the instance list): the slot above four bits of the
// shadow view it is drawn into.
uint qx_shadow_slot(uint element) { return qx_instance_indices[element] >> 4u; }
uint qx_shadow_view(uint element) { return qx_instance_indices[element] & 15u; }

// A transform record: position (3 floats), rotation x, y as snorm16, scale x as a half beside
// rotation z as snorm16, scale y and z as halves. w is rebuilt (the packer stores w >= 0).
struct QxTransform {
  vec3 position;
  vec4 rotation;
  vec3 scale;
};

QxTransform qx_transform_read(uint first) {
  QxTransform t;
  t.position = vec3(uintBitsToFloat(qx_transform_words[first]), uintBitsToFloat(qx_transform_words[first + 1u]),
                    uintBitsToFloat(qx_transform_words[first + 2u]));
  uint w3 = qx_transform_words[first + 3u], w4 = qx_transform_words[first + 4u], w5 = qx_transform_words[first + 5u];
  vec2 xy = unpackSnorm2x16(w3);
  float z = unpackSnorm2x16(w4).y;
  t.rotation = vec4(xy, z, sqrt(max(0.0, 1.0 - xy.x * xy.x - xy.y * xy.y - z * z)));
  vec2 syz = unpackHalf2x16(w5);
  t.scale = vec3(unpackHalf2x16(w4).x, syz.x, syz.y);
  return t;
}

vec3 qx_rotate(vec4 q, vec3 v) { return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + q.w * v); }

// Local to world: scale per axis, then the rotation, then the position.
vec3 qx_transform_point(QxTransform t, vec3 p) { return t.position + qx_rotate(t.rotation, p * t.scale); }
// A normal under the transform (inverse scale, renormalised).
vec3 qx_transform_normal(QxTransform t, vec3 n) {
  vec3 s = vec3(t.scale.x != 0.0 ? 1.0 / t.scale.x : 0.0, t.scale.y != 0.0 ? 1.0 / t.scale.y : 0.0, t.scale.z != 0.0 ? 1.0 / t.scale.z : 0.0);
  vec3 w = qx_rotate(t.rotation, n * s);
  float l = length(w);
  return l > 0.0 ? w / l : vec3(0.0, 0.0, 1.0);
}

// Word 0-1: the position as 16-bit fractions of the submesh's box.
vec3 qx_vertex_position(QxDrawData d, uint vertex) {
  uint base = d.vertex_base + vertex * d.vertex_stride;
  vec2 xy = unpackUnorm2x16(QX_VERTEX_WORD(base));
  float z = unpackUnorm2x16(QX_VERTEX_WORD(base + 1u)).x;
  return d.box_min + vec3(xy, z) * d.box_extent;
}

// Words 1-2: the octahedral normal.
vec3 qx_vertex_normal(QxDrawData d, uint vertex) {
  uint base = d.vertex_base + vertex * d.vertex_stride;
  return qx_octahedral_decode(vec2(qx_unpack_snorm16(QX_VERTEX_WORD(base + 1u), 16), qx_unpack_field10(QX_VERTEX_WORD(base + 2u), 0)));
}

#ifdef QX_SCENE
// The clip position of a vertex of the instance under the view's matrix, computed without
// contractions so that every program drawing the instance (the depth pre-pass and the colour
// passes testing against it) gets the same depth.
vec4 qx_instance_clip_position(QxTransform t, QxDrawData d, uint vertex) {
  precise vec3 p = qx_transform_point(t, qx_vertex_position(d, vertex));
  precise vec4 c = QX_SCENE.view_proj * vec4(p, 1.0);
  return c;
}
#endif

#endif
