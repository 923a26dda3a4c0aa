#version 450
// Marks, per screen tile of one view, the visible decals whose box touches it. Thread x takes
// visible decal x, thread y the tile row y. Per decal: the box from the record's world-to-box rows
// (half axes e_k = r_k / |r_k|^2, centre -sum r_k.w r_k / |r_k|^2), the view depth range and
// screen rectangle of its eight corners (the whole screen when a corner lies behind the eye),
// and over the rectangle's tiles of this row: the second mask when the box overlaps the world
// bounds of the tile's frustum part from near to far plane, the first mask (and the tile's debug
// count) when it also overlaps the part between the tile's own depths and shares an occupancy
// bin with the tile. Tiles are `tile_size` pixels square.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(0) uniform _DecalScatterParams {
  mat4 view;
  mat4 view_proj;
  mat4 inv_view_proj;
  uint tiles_x, tiles_y, words, decal_count;
  uint render_w, render_h;
  float near_plane, far_plane;
  uint word_base, tile_base, tile_size, pad0;
} params;

struct DecalRecord {
  vec4 rows[3];
  uvec4 packed_data;
};
QX_BUFFER_RO(0) readonly buffer Records { DecalRecord records[]; } decal_records;
QX_BUFFER_RO(1) readonly buffer TileMeta { uvec4 meta[]; } tile_meta;
QX_BUFFER_RW(0) buffer Bitmask { uint words[]; } bitmask;
QX_BUFFER_RW(1) buffer TileDebug { uint counts[]; } tile_debug;

// The depth value of view depth z (the inverse of the view depth mapping).
float depth_value(float z) {
  float n = params.near_plane, f = params.far_plane;
  return (n * f / z + n) / (f - n);
}

// Whether the world bounds of the tile's frustum part between view depths z0 and z1 overlap the box.
bool tile_overlaps(uvec2 tile, float z0, float z1, vec4 r[3]) {
  float ts = float(max(params.tile_size, 1u));
  vec2 px0 = vec2(tile) * ts;
  vec2 px1 = min(vec2(tile + 1u) * ts, vec2(params.render_w, params.render_h));
  vec2 ndc_x = vec2(px0.x, px1.x) / float(params.render_w) * 2.0 - 1.0;
  vec2 ndc_y = 1.0 - vec2(px0.y, px1.y) / float(params.render_h) * 2.0;
  vec2 d = vec2(depth_value(z0), depth_value(z1));
  vec3 lo = vec3(3.402823e38), hi = vec3(-3.402823e38);
  for (uint i = 0u; i < 8u; i++) {
    vec4 p = params.inv_view_proj * vec4(ndc_x[i & 1u], ndc_y[(i >> 1u) & 1u], d[i >> 2u], 1.0);
    vec3 w = p.xyz / p.w;
    lo = min(lo, w);
    hi = max(hi, w);
  }
  vec3 c = (lo + hi) * 0.5, e = (hi - lo) * 0.5;
  for (uint k = 0u; k < 3u; k++)
    if (abs(dot(r[k].xyz, c) + r[k].w) > dot(abs(r[k].xyz), e) + 1.0) return false;
  return true;
}

uint bin_of(float z, float z_min, float z_max) {
  return uint(clamp(int(floor((z - z_min) * 31.0 / max(z_max - z_min, 0.0001))), 0, 31));
}

void main() {
  uint index = gl_GlobalInvocationID.x;
  uint row = gl_WorkGroupID.y;
  if (index >= params.decal_count || row >= params.tiles_y) return;
  DecalRecord rec = decal_records.records[index];
  vec4 r[3] = rec.rows;
  vec3 centre = vec3(0.0);
  vec3 e[3];
  for (uint k = 0u; k < 3u; k++) {
    float len2 = max(dot(r[k].xyz, r[k].xyz), 1e-16);
    e[k] = r[k].xyz / len2;
    centre -= r[k].w * r[k].xyz / len2;
  }
  float z_lo = 3.402823e38, z_hi = -3.402823e38;
  vec2 s_lo = vec2(3.402823e38), s_hi = vec2(-3.402823e38);
  bool behind = false;
  for (uint i = 0u; i < 8u; i++) {
    vec3 p = centre + ((i & 1u) != 0u ? e[0] : -e[0]) + ((i & 2u) != 0u ? e[1] : -e[1]) + ((i & 4u) != 0u ? e[2] : -e[2]);
    float z = -(params.view * vec4(p, 1.0)).z;
    z_lo = min(z_lo, z);
    z_hi = max(z_hi, z);
    vec4 c = params.view_proj * vec4(p, 1.0);
    if (c.w <= 0.0001) {
      behind = true;
      continue;
    }
    vec2 s = vec2((c.x / c.w * 0.5 + 0.5) * float(params.render_w), (0.5 - c.y / c.w * 0.5) * float(params.render_h));
    s_lo = min(s_lo, s);
    s_hi = max(s_hi, s);
  }
  vec2 size = vec2(params.render_w, params.render_h);
  if (behind) {
    s_lo = vec2(0.0);
    s_hi = size;
  }
  if (s_hi.x < 0.0 || s_hi.y < 0.0 || s_lo.x > size.x || s_lo.y > size.y) return;
  float ts = float(max(params.tile_size, 1u));
  uvec2 t0 = uvec2(floor(clamp(s_lo, vec2(0.0), size - 1.0)) / ts);
  uvec2 t1 = uvec2(floor(clamp(s_hi, vec2(0.0), size - 1.0)) / ts);
  if (row < t0.y || row > t1.y) return;
  uint tiles = params.tiles_x * params.tiles_y;
  uint word = index >> 5u, bit = 1u << (index & 31u);
  for (uint x = t0.x; x <= t1.x && x < params.tiles_x; x++) {
    uvec2 tile = uvec2(x, row);
    uint t = x + row * params.tiles_x;
    if (!tile_overlaps(tile, params.near_plane, params.far_plane, r)) continue;
    atomicOr(bitmask.words[params.word_base + tiles * params.words + t * params.words + word], bit);
    uvec4 m = tile_meta.meta[params.tile_base + t];
    float z_min = uintBitsToFloat(m.x), z_max = uintBitsToFloat(m.y);
    if (z_hi < z_min || z_lo > z_max) continue;
    if (!tile_overlaps(tile, max(z_min, 0.0001), max(z_max, 0.0001), r)) continue;
    uint b0 = bin_of(clamp(z_lo, z_min, z_max), z_min, z_max);
    uint b1 = bin_of(clamp(z_hi, z_min, z_max), z_min, z_max);
    uint bins = (b1 >= 31u ? 0xFFFFFFFFu : ((1u << (b1 + 1u)) - 1u)) & ~((1u << b0) - 1u);
    if ((bins & m.z) == 0u) continue;
    atomicOr(bitmask.words[params.word_base + t * params.words + word], bit);
    atomicAdd(tile_debug.counts[params.tile_base + t], 1u);
  }
}
