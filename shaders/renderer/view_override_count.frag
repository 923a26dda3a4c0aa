// The layer-count override: every covered layer adds one (additive blending into R16F).
#version 450
layout(location = 0) in vec3 world_normal;
layout(location = 0) out vec4 count;

void main() { count = vec4(1.0, 0.0, 0.0, 1.0); }
