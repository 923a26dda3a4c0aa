// Mode 0: the first invocation writes the group counts (3, 2, 1) for an indirect dispatch.
// Mode 1: every invocation counts itself.
#version 450
#include "../qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_BUFFER_RW(0) buffer Args { uint groups[3]; } args;
QX_BUFFER_RW(1) buffer Count { uint invocations; } count;
QX_ROOT_CONSTANTS({ uint mode; });

void main() {
  if (qx_root.mode == 0u) {
    if (gl_GlobalInvocationID.x == 0u) {
      args.groups[0] = 3u;
      args.groups[1] = 2u;
      args.groups[2] = 1u;
    }
  } else {
    atomicAdd(count.invocations, 1u);
  }
}
