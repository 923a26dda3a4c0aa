#version 450
// The water's tiling detail normal map: a height field of `wave_count` small waves with
// pseudo-random whole-cycle wave vectors over the tile (so it tiles), amplitudes and phases from
// `seed`; each texel stores the field's normal, xy mapped from [-1, 1] to [0, 1], z in blue.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _WaterDetailParams {
  uint size;
  uint wave_count;
  uint seed;
  float strength;
} params;

QX_STORAGE_IMAGE(0, rgba8) uniform writeonly image2D out_detail;

uint water_hash(uint x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

float water_unit(uint x) { return float(water_hash(x) & 0xFFFFu) / 65535.0; }

void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  if (id.x >= params.size || id.y >= params.size) return;
  vec2 uv = (vec2(id) + 0.5) / float(params.size);
  vec2 slope = vec2(0.0);
  for (uint i = 0u; i < params.wave_count; i++) {
    uint h = params.seed * 7919u + i * 104729u;
    // Whole cycles across the tile: 1..8 in each direction, signs random.
    int kx = int(water_hash(h) % 8u) + 1, ky = int(water_hash(h + 1u) % 8u) + 1;
    if ((water_hash(h + 2u) & 1u) != 0u) kx = -kx;
    if ((water_hash(h + 3u) & 2u) != 0u) ky = -ky;
    vec2 k = 6.28318531 * vec2(kx, ky);
    float amp = (0.3 + 0.7 * water_unit(h + 4u)) / length(k);
    float phase = 6.28318531 * water_unit(h + 5u);
    slope += k * amp * cos(dot(k, uv) + phase);
  }
  slope *= params.strength / sqrt(float(max(params.wave_count, 1u)));
  vec3 n = normalize(vec3(-slope, 1.0));
  imageStore(out_detail, ivec2(id), vec4(n.xy * 0.5 + 0.5, n.z, 1.0));
}
