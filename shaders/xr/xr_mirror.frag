// The left eye (layer 0 of the view target's colour array) into the window.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2DArray eyes;
QX_SAMPLER(0) uniform sampler eyes_sampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

void main() { target = vec4(textureLod(sampler2DArray(eyes, eyes_sampler), vec3(uv, 0.0), 0.0).rgb, 1.0); }
