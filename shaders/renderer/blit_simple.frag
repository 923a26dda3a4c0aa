// Copies the source texture (t0, linear clamp sampler s0) into the target. With QX_MULTIVIEW (the
// twin for multi-view passes) the source is a texture array and each view reads its own layer.
#version 450
#ifdef QX_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

#ifdef QX_MULTIVIEW
QX_TEXTURE(0) uniform texture2DArray source_image;
#else
QX_TEXTURE(0) uniform texture2D source_image;
#endif
QX_SAMPLER(0) uniform sampler source_sampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

#ifdef QX_MULTIVIEW
void main() { target = textureLod(sampler2DArray(source_image, source_sampler), vec3(uv, float(gl_ViewIndex)), 0.0); }
#else
void main() { target = textureLod(sampler2D(source_image, source_sampler), uv, 0.0); }
#endif
