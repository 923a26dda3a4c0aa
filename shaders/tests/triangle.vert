// One triangle over the lower-left half of the target, counter-clockwise with y up.
#version 450
#include "../qx_bindings.glsl"

QX_ROOT_CONSTANTS({ vec4 color; });

const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0));

void main() { gl_Position = vec4(corners[gl_VertexIndex], 0.5, 1.0); }
