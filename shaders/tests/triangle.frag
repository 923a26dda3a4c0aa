// The root constants' colour.
#version 450
#include "../qx_bindings.glsl"

QX_ROOT_CONSTANTS({ vec4 color; });

layout(location = 0) out vec4 target;

void main() { target = qx_root.color; }
