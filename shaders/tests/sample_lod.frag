// Samples a bindless texture at coordinates that grow by `scale` per pixel, so the level of
// detail comes from the screen-space derivatives alone.
#version 450
#include "../qx_bindings.glsl"

layout(location = 0) out vec4 target;
QX_ROOT_CONSTANTS({ uint slot; uint material_sampler; float scale; uint pad; });

void main() { target = qx_sample_2d(qx_root.slot, qx_root.material_sampler, gl_FragCoord.xy * qx_root.scale); }
