// The normals pre-pass: the world normal in 0..1 (RGBA8 structure target), alpha 1.
#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(location = 0) in vec3 world_normal;
layout(location = 0) out vec4 structure;

void main() { structure = vec4(normalize(world_normal) * 0.5 + 0.5, 1.0); }
