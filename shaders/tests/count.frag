// Adds one step of an 8-bit channel per covered pixel (with additive blending).
#version 450

layout(location = 0) out vec4 target;

void main() { target = vec4(1.0 / 255.0, 0.0, 0.0, 0.0); }
