// A frame kept earlier drawn again, texel for texel, over the whole back buffer (both sRGB, so the
// bytes come back as they were).
#version 450
#include "qx_bindings.glsl"

layout(location = 0) out vec4 target;
QX_ROOT_CONSTANTS({ uint slot; uint pad0; uint pad1; uint pad2; });

void main() { target = qx_fetch_2d(qx_root.slot, ivec2(gl_FragCoord.xy), 0); }
