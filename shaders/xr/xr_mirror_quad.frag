// A quad layer's image, blended over the mirrored eye by its alpha.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2D image;
QX_SAMPLER(0) uniform sampler image_sampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

void main() { target = texture(sampler2D(image, image_sampler), uv); }
