// Samples the bindless cube at the listed directions (x, y, z) and explicit levels of detail (w),
// from `first` on.
#version 450
#include "../qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_BUFFER_RO(0) readonly buffer Directions { vec4 at[]; } dirs;
QX_BUFFER_RW(1) buffer Texels { vec4 values[]; } texels;
QX_ROOT_CONSTANTS({ uint slot; uint count; uint first; uint pad; });

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= qx_root.count) return;
  vec4 at = dirs.at[i];
  texels.values[qx_root.first + i] = qx_sample_cube_lod(qx_root.slot, at.xyz, at.w);
}
