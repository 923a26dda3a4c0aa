// One triangle over the whole target; uv runs 0..1 across it with v down (clip space has y up).
#version 450

layout(location = 0) out vec2 uv;

const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));

void main() {
  vec2 p = corners[gl_VertexIndex];
  uv = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  gl_Position = vec4(p, 0.0, 1.0);
}
