// Copies the source texture (t0, linear clamp sampler s0) into the target.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2D source_image;
QX_SAMPLER(0) uniform sampler source_sampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

void main() { target = textureLod(sampler2D(source_image, source_sampler), uv, 0.0); }
