// Decoding of the packed vertex layout of the geometry pool's vertex buffer (u32 words read by
// index): 16-bit positions in the submesh's box, an octahedral normal (u as signed 16 bits, v as
// 10 bits), the tangent's x and y as 10 bits with z rebuilt from them and its sign bit, 16-bit UVs
// in the submesh's UV range, then the optional words in order (second UV set, colour as 8-bit or
// half floats, aux, outline normal, joints as bytes or 16-bit halves, weights as bytes).
// The includer defines QX_VERTEX_WORD(i) as word i of the vertex buffer before including this.
#ifndef QX_PACKED_VERTEX_GLSL
#define QX_PACKED_VERTEX_GLSL

struct QxPackedLayout {
  uint stride;
  uint joint_index_bits;  // 0, 8 or 16
  uint has_uv1, has_colors, colors_f16, has_aux, has_outline_normals;
  vec3 pos_min, pos_extent;
  vec2 uv_min, uv_extent;
};

struct QxVertex {
  vec3 position;
  vec3 normal;
  vec4 tangent;  // w: the bitangent's sign
  vec2 uv;
  vec2 uv1;
  vec4 color;
  uint aux;
  vec3 outline_normal;
  uvec4 joints;
  vec4 weights;
};

float qx_unpack_snorm16(uint w, int offset) { return float(bitfieldExtract(int(w), offset, 16)) / 32767.0; }

float qx_unpack_field10(uint w, int offset) {
  return clamp((float(bitfieldExtract(w, offset, 10)) - 512.0) / 511.5, -1.0, 1.0);
}

vec3 qx_octahedral_decode(vec2 e) {
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  float l = length(n);
  return l > 0.0 ? n / l : vec3(0.0, 0.0, 1.0);
}

// The vertex whose first word is `base`.
QxVertex qx_unpack_vertex(uint base, QxPackedLayout L) {
  QxVertex v;
  uint w0 = QX_VERTEX_WORD(base), w1 = QX_VERTEX_WORD(base + 1u), w2 = QX_VERTEX_WORD(base + 2u), w3 = QX_VERTEX_WORD(base + 3u);
  vec2 xy = unpackUnorm2x16(w0);
  float z = unpackUnorm2x16(w1).x;
  v.position = L.pos_min + vec3(xy, z) * L.pos_extent;
  v.normal = qx_octahedral_decode(vec2(qx_unpack_snorm16(w1, 16), qx_unpack_field10(w2, 0)));
  float tx = qx_unpack_field10(w2, 10), ty = qx_unpack_field10(w2, 20);
  float tz = sqrt(max(0.0, 1.0 - tx * tx - ty * ty));
  v.tangent = vec4(tx, ty, bitfieldExtract(w2, 30, 1) != 0u ? tz : -tz, bitfieldExtract(w2, 31, 1) != 0u ? 1.0 : -1.0);
  v.uv = L.uv_min + unpackUnorm2x16(w3) * L.uv_extent;
  uint k = base + 4u;
  v.uv1 = vec2(0.0);
  if (L.has_uv1 != 0u) v.uv1 = unpackUnorm2x16(QX_VERTEX_WORD(k++));
  v.color = vec4(1.0);
  if (L.has_colors != 0u) {
    if (L.colors_f16 != 0u) {
      vec2 rg = unpackHalf2x16(QX_VERTEX_WORD(k++));
      vec2 ba = unpackHalf2x16(QX_VERTEX_WORD(k++));
      v.color = vec4(rg, ba);
    } else {
      v.color = unpackUnorm4x8(QX_VERTEX_WORD(k++));
    }
  }
  v.aux = 0u;
  if (L.has_aux != 0u) v.aux = QX_VERTEX_WORD(k++);
  v.outline_normal = v.normal;
  if (L.has_outline_normals != 0u) {
    uint o = QX_VERTEX_WORD(k++);
    v.outline_normal = qx_octahedral_decode(vec2(qx_unpack_snorm16(o, 0), qx_unpack_snorm16(o, 16)));
  }
  v.joints = uvec4(0u);
  v.weights = vec4(0.0);
  if (L.joint_index_bits == 16u) {
    uint a = QX_VERTEX_WORD(k++), b = QX_VERTEX_WORD(k++);
    v.joints = uvec4(a & 0xFFFFu, a >> 16, b & 0xFFFFu, b >> 16);
    v.weights = unpackUnorm4x8(QX_VERTEX_WORD(k++));
  } else if (L.joint_index_bits != 0u) {
    uint a = QX_VERTEX_WORD(k++);
    v.joints = uvec4(a & 0xFFu, (a >> 8) & 0xFFu, (a >> 16) & 0xFFu, a >> 24);
    v.weights = unpackUnorm4x8(QX_VERTEX_WORD(k++));
  }
  return v;
}

#endif
