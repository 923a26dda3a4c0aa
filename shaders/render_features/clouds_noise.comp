#version 450
// The clouds' noise set, generated once, every volume and plane tiling (the lattices wrap with the
// texture's period). One program per define:
//   CLOUDS_SHAPE (4 x 4 x 4, 128^3 RGBA8): R a Perlin-Worley mix (gradient noise of 4 cells, three
//     octaves, carved by Worley noise of 4 cells), G, B, A Worley noise of 4, 8 and 16 cells (two
//     octaves each) -- the base shape;
//   CLOUDS_DETAIL (4 x 4 x 4, 32^3 RGBA8): R, G, B Worley noise of 2, 4 and 8 cells -- the erosion;
//   CLOUDS_WEATHER (8 x 8, 512^2 RGBA8, level 0): R coverage (gradient noise of 8 cells, five
//     octaves), G cloud type (4 cells, three octaves), B 0, A 1;
//   CLOUDS_TURBULENCE (4 x 4 x 12, 128^2 RGBA8): RG a displacement direction: the twelve threads of
//     a texel each add one octave (of six, from 2 cells) of one channel's gradient noise, summed in
//     group-shared memory; 0.5 is no displacement;
//   CLOUDS_WEATHER_MIP (8 x 8): one level of the weather map, the 2 x 2 box of the level above.
// Worley values are 1 - the distance to the nearest feature point in cell units (1 at a point).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

#if defined(CLOUDS_SHAPE) || defined(CLOUDS_DETAIL)
layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;
QX_STORAGE_IMAGE(0, rgba8) uniform writeonly image3D out_volume;
#elif defined(CLOUDS_TURBULENCE)
layout(local_size_x = 4, local_size_y = 4, local_size_z = 12) in;
QX_STORAGE_IMAGE(0, rgba8) uniform writeonly image2D out_plane;
shared float sums[4][4][12];
#elif defined(CLOUDS_WEATHER_MIP)
layout(local_size_x = 8, local_size_y = 8) in;
QX_STORAGE_IMAGE(0, rgba8) uniform readonly image2D mip_in;
QX_STORAGE_IMAGE(1, rgba8) uniform writeonly image2D mip_out;
#else
layout(local_size_x = 8, local_size_y = 8) in;
QX_STORAGE_IMAGE(0, rgba8) uniform writeonly image2D out_plane;
#endif

#ifdef CLOUDS_WEATHER_MIP
QX_UNIFORM(0) uniform _CloudsMipParams {
  uint src_mip;
  uint pad0, pad1, pad2;
} params;
#else
QX_UNIFORM(0) uniform _CloudsGenerateParams {
  uint size;
  uint pad0, pad1, pad2;
} params;
#endif

uvec3 pcg3(uvec3 v) {
  v = v * 1664525u + 1013904223u;
  v.x += v.y * v.z; v.y += v.z * v.x; v.z += v.x * v.y;
  v ^= v >> 16u;
  v.x += v.y * v.z; v.y += v.z * v.x; v.z += v.x * v.y;
  return v;
}
vec3 hash3(ivec3 c, uint seed) { return vec3(pcg3(uvec3(c) + uvec3(seed * 7919u, seed * 104729u, seed * 1299709u))) * (1.0 / 4294967296.0); }
ivec3 wrap3(ivec3 c, int period) { return ((c % period) + period) % period; }

// Gradient noise of `period` cells over the unit cube (p in cells), about -1..1.
float perlin3(vec3 p, int period, uint seed) {
  ivec3 i = ivec3(floor(p));
  vec3 f = p - vec3(i);
  vec3 u = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
  float corners[8];
  for (int k = 0; k < 8; k++) {
    ivec3 o = ivec3(k & 1, (k >> 1) & 1, (k >> 2) & 1);
    vec3 g = normalize(hash3(wrap3(i + o, period), seed) * 2.0 - 1.0 + vec3(1e-4));
    corners[k] = dot(g, f - vec3(o));
  }
  float x0 = mix(corners[0], corners[1], u.x), x1 = mix(corners[2], corners[3], u.x);
  float x2 = mix(corners[4], corners[5], u.x), x3 = mix(corners[6], corners[7], u.x);
  return mix(mix(x0, x1, u.y), mix(x2, x3, u.y), u.z) * 1.5;
}

// Worley noise of `period` cells: 1 - the distance to the nearest feature point (one per cell),
// searched in the 2 x 2 x 2 cells on the point's side of its cell's centre in each axis.
float worley3(vec3 p, int period, uint seed) {
  ivec3 i = ivec3(floor(p));
  ivec3 lo = i - ivec3(lessThan(p - vec3(i), vec3(0.5)));
  float best = 1e9;
  for (int k = 0; k < 8; k++) {
    ivec3 c = lo + ivec3(k & 1, (k >> 1) & 1, (k >> 2) & 1);
    vec3 d = vec3(c) + hash3(wrap3(c, period), seed) - p;
    best = min(best, dot(d, d));
  }
  return 1.0 - clamp(sqrt(best), 0.0, 1.0);
}

float perlin_fbm3(vec3 uvw, int cells, int octaves, uint seed) {
  float sum = 0.0, amp = 1.0, norm = 0.0;
  for (int o = 0; o < octaves; o++) {
    int c = cells << o;
    sum += perlin3(uvw * float(c), c, seed + uint(o)) * amp;
    norm += amp;
    amp *= 0.5;
  }
  return sum / norm;
}

float worley_fbm3(vec3 uvw, int cells, uint seed) {
  return worley3(uvw * float(cells), cells, seed) * 0.625 + worley3(uvw * float(cells * 2), cells * 2, seed + 17u) * 0.375;
}

void main() {
#if defined(CLOUDS_SHAPE) || defined(CLOUDS_DETAIL)
  uvec3 id = gl_GlobalInvocationID;
  if (any(greaterThanEqual(id, uvec3(params.size)))) return;
  vec3 uvw = (vec3(id) + 0.5) / float(params.size);
#ifdef CLOUDS_SHAPE
  float perlin = clamp(perlin_fbm3(uvw, 4, 3, 1u) * 0.5 + 0.5, 0.0, 1.0);
  float w4 = worley_fbm3(uvw, 4, 11u);
  float pw = clamp((perlin - (1.0 - w4)) / max(w4, 1e-3), 0.0, 1.0);
  imageStore(out_volume, ivec3(id), vec4(pw, w4, worley_fbm3(uvw, 8, 23u), worley_fbm3(uvw, 16, 37u)));
#else
  imageStore(out_volume, ivec3(id), vec4(worley_fbm3(uvw, 2, 41u), worley_fbm3(uvw, 4, 53u), worley_fbm3(uvw, 8, 67u), 1.0));
#endif
#elif defined(CLOUDS_TURBULENCE)
  uvec3 id = gl_GlobalInvocationID;
  uvec3 l = gl_LocalInvocationID;
  uint channel = l.z / 6u, octave = l.z % 6u;
  vec2 uv = (vec2(id.xy) + 0.5) / float(params.size);
  int c = 2 << octave;
  // The 2D noise as the z = 0 plane of the tiled 3D gradient noise.
  float v = perlin3(vec3(uv * float(c), 0.5), c, 101u + channel * 13u + octave) * pow(0.5, float(octave));
  sums[l.x][l.y][l.z] = v;
  barrier();
  if (l.z == 0u && id.x < params.size && id.y < params.size) {
    vec2 d = vec2(0.0);
    for (uint k = 0u; k < 12u; k++) d[k / 6u] += sums[l.x][l.y][k];
    imageStore(out_plane, ivec2(id.xy), vec4(clamp(d * 0.5 + 0.5, 0.0, 1.0), 0.0, 1.0));
  }
#elif defined(CLOUDS_WEATHER_MIP)
  ivec2 id = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(mip_out);
  if (id.x >= size.x || id.y >= size.y) return;
  ivec2 top = imageSize(mip_in) - 1;
  ivec2 s = id * 2;
  vec4 sum = imageLoad(mip_in, min(s, top)) + imageLoad(mip_in, min(s + ivec2(1, 0), top)) + imageLoad(mip_in, min(s + ivec2(0, 1), top)) +
             imageLoad(mip_in, min(s + ivec2(1, 1), top));
  imageStore(mip_out, id, sum * 0.25);
#else
  uvec2 id = gl_GlobalInvocationID.xy;
  if (id.x >= params.size || id.y >= params.size) return;
  vec2 uv = (vec2(id) + 0.5) / float(params.size);
  float coverage = clamp(perlin_fbm3(vec3(uv, 0.5 / 8.0), 8, 5, 201u) * 0.5 + 0.5, 0.0, 1.0);
  float type = clamp(perlin_fbm3(vec3(uv, 0.5 / 4.0), 4, 3, 211u) * 0.5 + 0.5, 0.0, 1.0);
  imageStore(out_plane, ivec2(id), vec4(coverage, type, 0.0, 1.0));
#endif
}
