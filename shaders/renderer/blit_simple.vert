// One triangle over the whole target; uv runs 0..1 across it with v down (clip space has y up).
// With QX_FULLSCREEN_QUAD (multi-view passes) two triangles cover exactly the target instead, six
// vertices all inside the clip volume: on lavapipe a primitive that needs clipping is drawn into
// the first view only.
#version 450

layout(location = 0) out vec2 uv;

#ifdef QX_FULLSCREEN_QUAD
const vec2 corners[6] = vec2[6](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0), vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
#else
const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
#endif

void main() {
  vec2 p = corners[gl_VertexIndex];
  uv = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
  gl_Position = vec4(p, 0.0, 1.0);
}
