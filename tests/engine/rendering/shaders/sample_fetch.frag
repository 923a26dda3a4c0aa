// The source image's texel under this pixel (t0 with a point-clamp sampler s0).
#version 450
#define QX_NO_BINDLESS
#include "../../../../shaders/qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2D source_image;
QX_SAMPLER(0) uniform sampler source_sampler;

layout(location = 0) out vec4 target;

void main() { target = texelFetch(sampler2D(source_image, source_sampler), ivec2(gl_FragCoord.xy), 0); }
