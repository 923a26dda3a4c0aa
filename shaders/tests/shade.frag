// Writes the triangle's shade to red and full alpha.
#version 450

layout(location = 0) flat in float shade;
layout(location = 0) out vec4 target;

void main() { target = vec4(shade, 0.0, 0.0, 1.0); }
