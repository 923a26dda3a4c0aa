// The instance records of the gizmo mesh programs and the packed vertices of the mesh table
// (four words each: 16-bit position in the form's box, octahedral normal, tangent, uv).
#ifndef GIZMOS_INSTANCE_GLSL
#define GIZMOS_INSTANCE_GLSL

struct GizmoInstance {
  mat4 world;
  uvec4 data;  // base vertex of the form, its first index, two draw parameters (f32 bits)
  vec4 color;  // linear rgb, alpha
  vec4 bounds_min;
  vec4 bounds_size;
};

vec3 gizmo_vertex_position(uint v, GizmoInstance inst) {
  vec2 xy = unpackUnorm2x16(QX_VERTEX_WORD(v * 4u));
  float z = unpackUnorm2x16(QX_VERTEX_WORD(v * 4u + 1u)).x;
  return inst.bounds_min.xyz + vec3(xy, z) * inst.bounds_size.xyz;
}

vec3 gizmo_vertex_normal(uint v) {
  uint w1 = QX_VERTEX_WORD(v * 4u + 1u), w2 = QX_VERTEX_WORD(v * 4u + 2u);
  vec2 e = vec2(float(bitfieldExtract(int(w1), 16, 16)) / 32767.0,
                clamp((float(bitfieldExtract(w2, 0, 10)) - 512.0) / 511.5, -1.0, 1.0));
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  float l = length(n);
  return l > 0.0 ? n / l : vec3(0.0, 0.0, 1.0);
}
#endif
