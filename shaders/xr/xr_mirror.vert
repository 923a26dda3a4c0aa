// One triangle over the viewport (the eye image's place in the window); `uv` runs 0..1 over it.
#version 450

layout(location = 0) out vec2 uv;

const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));

void main() {
  vec2 c = corners[gl_VertexIndex];
  uv = (c + 1.0) * 0.5;
  gl_Position = vec4(c, 0.5, 1.0);
}
