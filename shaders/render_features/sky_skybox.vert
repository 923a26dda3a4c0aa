#version 450
// The skybox's full-screen triangle at the far plane; the fragment program looks the view
// direction up from the position in normalised device coordinates.
layout(location = 0) out vec2 v_ndc;

void main() {
  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2)) * 2.0 - 1.0;
  v_ndc = p;
  gl_Position = vec4(p, 0.0, 1.0);
}
