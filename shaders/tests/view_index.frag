// Each view its own colour: view 0 red, view 1 green.
#version 450
#extension GL_EXT_multiview : require
#include "../qx_bindings.glsl"

layout(location = 0) out vec4 target;

void main() { target = gl_ViewIndex == 0 ? vec4(1.0, 0.0, 0.0, 1.0) : vec4(0.0, 1.0, 0.0, 1.0); }
