// The draw's texture through the first material sampler, tinted by the root constants.
#version 450
#include "../qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2D image;
QX_ROOT_CONSTANTS({ vec4 tint; });

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

void main() { target = texture(sampler2D(image, qx_material_samplers[QX_SAMPLER_LINEAR_WRAP]), uv) * qx_root.tint; }
