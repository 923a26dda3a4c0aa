// The static cache's depth at the pixel's own position becomes the pixel's depth.
#version 450
#include "qx_bindings.glsl"

QX_TEXTURE(0) uniform texture2D cache;
QX_SAMPLER(0) uniform sampler cache_point;

void main() { gl_FragDepth = texelFetch(sampler2D(cache, cache_point), ivec2(gl_FragCoord.xy), 0).r; }
