// One triangle over the whole target; `place` is the target-relative position (0, 0 top left).
#version 450

layout(location = 0) out vec2 place;

const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));

void main() {
  vec2 c = corners[gl_VertexIndex];
  place = vec2(c.x + 1.0, 1.0 - c.y) * 0.5;
  gl_Position = vec4(c, 0.5, 1.0);
}
