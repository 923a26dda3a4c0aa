#version 450
// Per screen tile of one view: empties the tile's two decal masks and its debug count, and writes
// the tile's depth meta (smallest and largest view depth of the pixels drawn and a 32-bin
// occupancy mask of the depths between them). One group per tile; the tile size comes from the
// parameters, each of the 8 x 8 threads reads a ceil(tile / 8) square block of the tile's pixels
// (coordinates clamped to the render size). Depth values of 0 (nothing drawn) are not counted;
// view depth z = near far / max((far - near) d - near, 1e-6).
#define QX_NO_BINDLESS
#extension GL_EXT_samplerless_texture_functions : require
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _DecalTilesParams {
  uint tiles_x, tiles_y, words_alloc, render_w;
  uint render_h;
  float near_plane, far_plane;
  uint has_depth;
  uint word_base, tile_base, tile_size, pad0;
} params;

QX_TEXTURE(0) uniform texture2D depth_tex;
QX_BUFFER_RW(0) buffer TileMeta { uvec4 meta[]; } tile_meta;
QX_BUFFER_RW(1) buffer Bitmask { uint words[]; } bitmask;
QX_BUFFER_RW(2) buffer TileDebug { uint counts[]; } tile_debug;

shared uint s_depth_min_bits;
shared uint s_depth_max_bits;
shared uint s_occupancy;

float view_depth(float d) {
  float n = params.near_plane, f = params.far_plane;
  return n * f / max((f - n) * d - n, 0.000001);
}

void main() {
  uvec2 tile = gl_WorkGroupID.xy;
  if (tile.x >= params.tiles_x || tile.y >= params.tiles_y) return;
  uint tiles = params.tiles_x * params.tiles_y;
  uint t = tile.x + tile.y * params.tiles_x;
  uint lid = gl_LocalInvocationIndex;
  // Both masks of the tile, words_alloc words each.
  for (uint i = lid; i < params.words_alloc; i += 64u) {
    bitmask.words[params.word_base + t * params.words_alloc + i] = 0u;
    bitmask.words[params.word_base + tiles * params.words_alloc + t * params.words_alloc + i] = 0u;
  }
  if (lid == 0u) {
    tile_debug.counts[params.tile_base + t] = 0u;
    s_depth_min_bits = 0xFFFFFFFFu;
    s_depth_max_bits = 0u;
    s_occupancy = 0u;
  }
  barrier();
  if (params.has_depth == 0u) {
    if (lid == 0u)
      tile_meta.meta[params.tile_base + t] =
          uvec4(floatBitsToUint(params.near_plane), floatBitsToUint(params.far_plane), 0xFFFFFFFFu, 0u);
    return;
  }
  uint ts = max(params.tile_size, 1u);
  uint block = (ts + 7u) / 8u;
  ivec2 origin = ivec2(tile * ts + gl_LocalInvocationID.xy * block);
  ivec2 top = ivec2(int(params.render_w) - 1, int(params.render_h) - 1);
  ivec2 tile_end = ivec2((tile + 1u) * ts);
  uint lo = 0xFFFFFFFFu, hi = 0u;
  for (uint j = 0u; j < block; j++) {
    for (uint i = 0u; i < block; i++) {
      ivec2 p = origin + ivec2(i, j);
      if (p.x >= tile_end.x || p.y >= tile_end.y) continue;
      float d = texelFetch(depth_tex, min(p, top), 0).x;
      if (!(d > 0.0)) continue;
      uint b = floatBitsToUint(d);
      lo = min(lo, b);
      hi = max(hi, b);
    }
  }
  if (hi != 0u) {
    atomicMin(s_depth_min_bits, lo);
    atomicMax(s_depth_max_bits, hi);
  }
  barrier();
  bool drawn = s_depth_max_bits != 0u;
  // The nearest pixel has the largest depth value.
  float z_min = drawn ? view_depth(uintBitsToFloat(s_depth_max_bits)) : params.far_plane;
  float z_max = drawn ? view_depth(uintBitsToFloat(s_depth_min_bits)) : params.far_plane;
  if (drawn) {
    float scale = 31.0 / max(z_max - z_min, 0.0001);
    uint bits = 0u;
    for (uint j = 0u; j < block; j++) {
      for (uint i = 0u; i < block; i++) {
        ivec2 p = origin + ivec2(i, j);
        if (p.x >= tile_end.x || p.y >= tile_end.y) continue;
        float d = texelFetch(depth_tex, min(p, top), 0).x;
        if (!(d > 0.0)) continue;
        int bin = clamp(int(floor((view_depth(d) - z_min) * scale)), 0, 31);
        bits |= 1u << uint(bin);
      }
    }
    if (bits != 0u) atomicOr(s_occupancy, bits);
  }
  barrier();
  if (lid == 0u)
    tile_meta.meta[params.tile_base + t] = uvec4(floatBitsToUint(z_min), floatBitsToUint(z_max), s_occupancy, 0u);
}
