// Samples the bindless texture at the listed (u, v) coordinates and explicit levels of detail
// (x, y, z of each entry) through one material sampler, from `first` on.
#version 450
#include "../qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_BUFFER_RO(0) readonly buffer Coords { vec4 at[]; } coords;
QX_BUFFER_RW(1) buffer Texels { vec4 values[]; } texels;
QX_ROOT_CONSTANTS({ uint slot; uint count; uint material_sampler; uint first; });

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= qx_root.count) return;
  vec4 at = coords.at[i];
  texels.values[qx_root.first + i] = qx_sample_2d_lod(qx_root.slot, qx_root.material_sampler, at.xy, at.z);
}
