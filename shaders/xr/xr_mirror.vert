// One triangle over the viewport (the eye image's place in the window); `uv` runs 0..1 over it,
// (0, 0) at the image's top left. The GPU layer keeps clip space y up, so the top is y = +1.
#version 450

layout(location = 0) out vec2 uv;

const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));

void main() {
  vec2 c = corners[gl_VertexIndex];
  uv = vec2(c.x + 1.0, 1.0 - c.y) * 0.5;
  gl_Position = vec4(c, 0.5, 1.0);
}
