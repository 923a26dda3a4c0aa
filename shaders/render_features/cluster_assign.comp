#version 450
// Marks, per cluster of one screen tile, the lights whose bounds touch it. One group per tile.
//  1. Slicing: slice of view depth z = floor(log2(z) scale + bias); refitted to the depth range
//     when the ready slot holds one: n' = max(min, near), f' = max(min(max, slice_far), 2 n'),
//     scale = Z / log2(f' / n'), bias = -log2(n') scale. Group 0 writes scale and bias to words 0
//     and 1 of the view's block.
//  2. The tile's four side planes (normals inward) from the frustum corners at the tile's edges
//     (fractions x / tiles_x and y / tiles_y from the (x min, y min) corner), and per slice k the
//     bounding sphere of its eight corners between z0 = near (k = 0) or 0.999 2^((k - bias) /
//     scale) and z1 = far (last slice) or 1.001 2^((k + 1 - bias) / scale).
//  3. The tile list: lights whose sphere lies within its radius of the inner side of every plane,
//     at most 1024 (the statistics word counts them all).
//  4. Slices per light from its depth extent; a light with a direction only where its cone may
//     touch the slice sphere (m, rho): v = m - position, t = v.a, d = |v - t a|, skipped when
//     d c - t sqrt(1 - c^2) > rho, t > rho + R or t < -rho.
//  5. Light words in passes of P words per slice (P the largest power of two <= 512 / Z); each
//     cluster record: the range word (first non-zero word | last + 1 << 16), B2 occupancy words,
//     B light words.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(0) uniform _ClusterAssignParams {
  mat4 view_matrix;
  vec4 frustum_corners[8];
  uint tiles_x, tiles_y, z_slices, light_count;
  float near_plane, far_plane;
  uint bitmask_words;
  float slice_scale, slice_bias, slice_far;
  uint depth_slot, view_base;
} params;

struct ClusterLight {
  vec4 position_radius;
  vec4 color_intensity;
  vec4 direction_w;
};
QX_BUFFER_RO(0) readonly buffer LightBuf { ClusterLight lights[]; } light_buf;
QX_BUFFER_RO(1) readonly buffer LightBounds { vec4 bounds[]; } light_bounds;
QX_BUFFER_RO(2) readonly buffer DepthRange { uint words[4]; } depth_range;
QX_BUFFER_RW(0) buffer ClusterBitmask { uint words[]; } cluster_bitmask;
QX_BUFFER_RW(1) buffer ClusterStats { uint counts[]; } cluster_stats;

#define TILE_CAP 1024u
shared vec4 s_tile_planes[4];
shared float s_tile_view_z[TILE_CAP];
shared float s_tile_radius[TILE_CAP];
shared uint s_tile_lights[TILE_CAP];
shared uint s_tile_light_count;
shared vec4 s_froxel[32];
shared uint s_occ[32];
shared uint s_words[512];
shared uint s_word_first[32];
shared uint s_word_last[32];
shared float s_scale, s_bias;

vec3 corner(uint base, float u, float v) {
  vec3 a = mix(params.frustum_corners[base].xyz, params.frustum_corners[base + 1u].xyz, u);
  vec3 b = mix(params.frustum_corners[base + 2u].xyz, params.frustum_corners[base + 3u].xyz, u);
  return mix(a, b, v);
}

vec4 plane_from(vec3 p0, vec3 p1, vec3 p2, vec3 inside) {
  vec3 n = normalize(cross(p1 - p0, p2 - p0));
  float d = -dot(n, p0);
  if (dot(n, inside) + d < 0.0) {
    n = -n;
    d = -d;
  }
  return vec4(n, d);
}

uint slice_of(float z, float scale, float bias) {
  float s = max(log2(max(z, params.near_plane)) * scale + bias, 0.0);
  return min(uint(floor(s)), params.z_slices - 1u);
}

void main() {
  uint tile_count = params.tiles_x * params.tiles_y;
  uint tile = gl_WorkGroupID.x;
  if (tile >= tile_count) return;
  uint tid = gl_LocalInvocationIndex;
  uint Z = params.z_slices;

  // 1. Slicing.
  float scale = params.slice_scale, bias = params.slice_bias;
  if (params.depth_slot != 0xFFFFFFFFu && depth_range.words[2u * params.depth_slot + 1u] != 0u) {
    float n2 = max(uintBitsToFloat(depth_range.words[2u * params.depth_slot]), params.near_plane);
    float f2 = max(min(uintBitsToFloat(depth_range.words[2u * params.depth_slot + 1u]), params.slice_far), 2.0 * n2);
    scale = float(Z) / log2(f2 / n2);
    bias = -log2(n2) * scale;
  }
  if (tile == 0u && tid == 0u) {
    cluster_bitmask.words[params.view_base] = floatBitsToUint(scale);
    cluster_bitmask.words[params.view_base + 1u] = floatBitsToUint(bias);
  }

  // 2. Tile planes and slice spheres.
  uint tx = tile % params.tiles_x, ty = tile / params.tiles_x;
  float u0 = float(tx) / float(params.tiles_x), u1 = float(tx + 1u) / float(params.tiles_x);
  float v0 = float(ty) / float(params.tiles_y), v1 = float(ty + 1u) / float(params.tiles_y);
  if (tid == 0u) {
    vec3 n00 = corner(0u, u0, v0), n10 = corner(0u, u1, v0), n01 = corner(0u, u0, v1), n11 = corner(0u, u1, v1);
    vec3 f00 = corner(4u, u0, v0), f10 = corner(4u, u1, v0), f01 = corner(4u, u0, v1), f11 = corner(4u, u1, v1);
    vec3 inside = (n00 + n10 + n01 + n11 + f00 + f10 + f01 + f11) * 0.125;
    s_tile_planes[0] = plane_from(n00, n01, f00, inside);
    s_tile_planes[1] = plane_from(n10, f10, n11, inside);
    s_tile_planes[2] = plane_from(n00, f00, n10, inside);
    s_tile_planes[3] = plane_from(n01, n11, f01, inside);
    s_tile_light_count = 0u;
  }
  if (tid < Z) {
    uint k = tid;
    float z0 = k == 0u ? params.near_plane : 0.999 * exp2((float(k) - bias) / scale);
    float z1 = k == Z - 1u ? params.far_plane : 1.001 * exp2((float(k + 1u) - bias) / scale);
    float range = params.far_plane - params.near_plane;
    float t0 = (z0 - params.near_plane) / range, t1 = (z1 - params.near_plane) / range;
    vec3 c[8];
    for (uint i = 0u; i < 4u; i++) {
      float u = (i & 1u) != 0u ? u1 : u0, v = (i & 2u) != 0u ? v1 : v0;
      vec3 pn = corner(0u, u, v), pf = corner(4u, u, v);
      c[i] = mix(pn, pf, t0);
      c[4u + i] = mix(pn, pf, t1);
    }
    vec3 m = vec3(0.0);
    for (uint i = 0u; i < 8u; i++) m += c[i];
    m *= 0.125;
    float r = 0.0;
    for (uint i = 0u; i < 8u; i++) r = max(r, length(c[i] - m));
    s_froxel[k] = vec4(m, r);
  }
  barrier();

  // 3. The tile list.
  for (uint i = tid; i < params.light_count; i += 64u) {
    vec4 b = light_bounds.bounds[i];
    if (b.w == 0.0) continue;
    float rad = abs(b.w);
    bool in_tile = true;
    for (uint p = 0u; p < 4u; p++) in_tile = in_tile && dot(s_tile_planes[p].xyz, b.xyz) + s_tile_planes[p].w >= -rad;
    if (!in_tile) continue;
    uint at = atomicAdd(s_tile_light_count, 1u);
    if (at < TILE_CAP) {
      s_tile_lights[at] = i | (b.w < 0.0 ? 0x80000000u : 0u);
      s_tile_view_z[at] = b.z;
      s_tile_radius[at] = rad;
    }
  }
  if (tid < 32u) {
    s_word_first[tid] = 0xFFFFu;
    s_word_last[tid] = 0u;
  }
  barrier();
  if (tid == 0u) cluster_stats.counts[tile] = s_tile_light_count;
  uint listed = min(s_tile_light_count, TILE_CAP);

  // 4 and 5. Light words in passes.
  uint B = params.bitmask_words;
  uint B2 = (B + 31u) / 32u;
  uint S = B + B2 + 1u;
  uint P = 1u;
  while (P * 2u <= 512u / Z) P *= 2u;
  uint OW = max(P / 32u, 1u);
  for (uint w0 = 0u; w0 < B; w0 += P) {
    for (uint i = tid; i < Z * P; i += 64u) s_words[i] = 0u;
    if ((w0 & 31u) == 0u)
      for (uint i = tid; i < Z * OW; i += 64u) s_occ[i] = 0u;
    barrier();
    for (uint e = tid; e < listed; e += 64u) {
      uint slot = s_tile_lights[e] & 0x7FFFFFFFu;
      uint word = slot / 32u;
      if (word < w0 || word >= w0 + P) continue;
      float zc = -s_tile_view_z[e], rad = s_tile_radius[e];
      float z_near = zc - rad, z_far = zc + rad;
      if (z_far < params.near_plane || z_near > params.far_plane) continue;
      uint first = slice_of(z_near, scale, bias), last = slice_of(z_far, scale, bias);
      bool directed = (s_tile_lights[e] & 0x80000000u) != 0u;
      vec3 pos = vec3(0.0), a = vec3(0.0);
      float cs = 0.0, R = 0.0;
      if (directed) {
        ClusterLight l = light_buf.lights[slot];
        pos = (params.view_matrix * vec4(l.position_radius.xyz, 1.0)).xyz;
        vec3 d = l.direction_w.xyz;
        float len = sqrt(dot(d, d));
        a = (params.view_matrix * vec4(d, 0.0)).xyz;
        float alen = sqrt(dot(a, a));
        if (alen > 0.0) a /= alen;
        cs = (l.direction_w.w > 0.0 && len > 0.0) ? (l.direction_w.w - 1.0) / len : 0.0;
        R = abs(l.position_radius.w);
      }
      float sn = sqrt(max(1.0 - cs * cs, 0.0));
      for (uint k = first; k <= last; k++) {
        if (directed) {
          vec4 fr = s_froxel[k];
          vec3 v = fr.xyz - pos;
          float t = dot(v, a);
          float d = sqrt(max(dot(v, v) - t * t, 0.0));
          if (d * cs - t * sn > fr.w || t > fr.w + R || t < -fr.w) continue;
        }
        atomicOr(s_words[k * P + (word - w0)], 1u << (slot & 31u));
      }
    }
    barrier();
    for (uint i = tid; i < Z * P; i += 64u) {
      uint k = i / P, j = w0 + i % P;
      if (j >= B) continue;
      uint c = tile + k * tile_count;
      uint bits = s_words[i];
      cluster_bitmask.words[params.view_base + 2u + c * S + 1u + B2 + j] = bits;
      if (bits != 0u) {
        atomicMin(s_word_first[k], j);
        atomicMax(s_word_last[k], j + 1u);
        atomicOr(s_occ[k * OW + (j / 32u - w0 / 32u)], 1u << (j & 31u));
      }
    }
    barrier();
    uint end = min(w0 + P, B);
    for (uint i = tid; i < Z * OW; i += 64u) {
      uint k = i / OW, g = w0 / 32u + i % OW;
      if (g >= B2 || end < min(32u * (g + 1u), B)) continue;
      uint c = tile + k * tile_count;
      cluster_bitmask.words[params.view_base + 2u + c * S + 1u + g] = s_occ[i];
    }
    barrier();
  }
  for (uint k = tid; k < Z; k += 64u) {
    uint c = tile + k * tile_count;
    uint last = s_word_last[k];
    cluster_bitmask.words[params.view_base + 2u + c * S] = last == 0u ? 0u : (s_word_first[k] | (last << 16u));
  }
}
