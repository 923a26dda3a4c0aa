// Spins until the host opens the gate, then records the most rounds any invocation took: a
// dispatch that keeps the queue busy for as long as a test wants. Lavapipe ends any one loop
// after 65535 rounds, so the time comes from many invocations each spinning that long at most.
#version 450
#include "../qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_BUFFER_RW(0) coherent volatile buffer Gate { uint open; uint rounds; } gate;

void main() {
  uint n = 0u;
  while (n < 60000u && atomicAdd(gate.open, 0u) == 0u) n++;
  atomicMax(gate.rounds, n);
}
