// Reads a uniform block, a read-only buffer, a root constant and a bindless texel; writes a
// read-write buffer: out[i] = in[i] * scale + offset + root + texel.r * 255.
#version 450
#include "../qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(0) uniform Params {
  uint scale;
  uint count;
} params;

QX_BUFFER_RO(0) readonly buffer Input { uint values[]; } src;
QX_BUFFER_RW(1) buffer Output { uint values[]; } dst;
QX_ROOT_CONSTANTS({ uint offset; uint slot; });

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= params.count) return;
  uint texel = uint(qx_fetch_2d(qx_root.slot, ivec2(0, 0), 0).r * 255.0 + 0.5);
  dst.values[i] = src.values[i] * params.scale + qx_root.offset + texel;
}
