// A triangle with one slanted edge over a 64 x 48 target: corners (0, 48), (60.5, 48), (0, 7.75)
// in pixels with y down (clip space has y up).
#version 450

const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(60.5 / 32.0 - 1.0, -1.0), vec2(-1.0, 40.25 / 24.0 - 1.0));

void main() { gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0); }
