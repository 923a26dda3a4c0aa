#version 450
// One roughness level of a probe's octahedral tile in the atlas. A texel at (x, y) of the tile's
// `pitch` x `pitch` square maps to uv = ((x, y) + 0.5) / pitch, to the octahedral square
// o = (uv - border_size.x) / border_size.y (the map inside the border), p = 2 o - 1. Border texels
// (|p| > 1 on an axis) fold back across the edge: p.x > 1 gives (2 - p.x, -p.y), p.x < -1 gives
// (-2 - p.x, -p.y), and the same for y. The direction of p: v = (p.x, p.y, 1 - |p.x| - |p.y|),
// with v.xy = (1 - |v.yx|) sign(v.xy) where v.z < 0, normalised.
// direct: the scratch cube's level 0 along v. Otherwise the GGX prefilter with n = v = r:
// sample_count Hammersley points h_i, half vectors from the GGX distribution with a = roughness²
// (cos θ = sqrt((1 - ξ2) / (1 + (a² - 1) ξ2))), l = 2 (v·h) h - v, weight n·l where positive, each
// read at lod 0.5 log2(Ωs / Ωp), Ωs = 1 / (N pdf), pdf = D(n·h) / 4, Ωp = 4π / (6 size²);
// the result is Σ L(l) n·l / Σ n·l.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _ProbeOctParams {
  uvec2 tile_origin;
  uint pitch;
  uint sample_count;
  vec2 border_size;  // border / tile, 1 - 2 border / tile
  float roughness;
  uint src_face_size;
  uint direct;
  uint pad0, pad1, pad2;
} params;

QX_TEXTURE(0) uniform textureCube src_cube;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2D dst;

const float PI = 3.14159265358979;

vec3 oct_direction(vec2 p) {
  if (p.x > 1.0) p = vec2(2.0 - p.x, -p.y);
  else if (p.x < -1.0) p = vec2(-2.0 - p.x, -p.y);
  if (p.y > 1.0) p = vec2(-p.x, 2.0 - p.y);
  else if (p.y < -1.0) p = vec2(-p.x, -2.0 - p.y);
  vec3 v = vec3(p, 1.0 - abs(p.x) - abs(p.y));
  if (v.z < 0.0) v.xy = (1.0 - abs(v.yx)) * vec2(v.x >= 0.0 ? 1.0 : -1.0, v.y >= 0.0 ? 1.0 : -1.0);
  return normalize(v);
}

vec2 hammersley(uint i, uint n) {
  uint b = bitfieldReverse(i);
  return vec2(float(i) / float(n), float(b) * 2.3283064365386963e-10);
}

void main() {
  uvec2 id = gl_GlobalInvocationID.xy;
  if (id.x >= params.pitch || id.y >= params.pitch) return;
  vec2 uv = (vec2(id) + 0.5) / float(params.pitch);
  vec2 p = (uv - params.border_size.x) / params.border_size.y * 2.0 - 1.0;
  vec3 n = oct_direction(p);
  vec3 result;
  if (params.direct != 0u || params.roughness <= 0.0) {
    result = textureLod(samplerCube(src_cube, linear_sampler), n, 0.0).rgb;
  } else {
    vec3 up = abs(n.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
    vec3 tx = normalize(cross(up, n));
    vec3 ty = cross(n, tx);
    float a = params.roughness * params.roughness;
    float a2 = a * a;
    float size = float(params.src_face_size);
    float omega_p = 4.0 * PI / (6.0 * size * size);
    float max_lod = float(textureQueryLevels(samplerCube(src_cube, linear_sampler)) - 1);
    vec3 sum = vec3(0.0);
    float weight = 0.0;
    for (uint i = 0u; i < params.sample_count; i++) {
      vec2 xi = hammersley(i, params.sample_count);
      float phi = 2.0 * PI * xi.x;
      float cos_t = sqrt((1.0 - xi.y) / (1.0 + (a2 - 1.0) * xi.y));
      float sin_t = sqrt(max(1.0 - cos_t * cos_t, 0.0));
      vec3 h = tx * (sin_t * cos(phi)) + ty * (sin_t * sin(phi)) + n * cos_t;
      vec3 l = 2.0 * dot(n, h) * h - n;
      float nl = dot(n, l);
      if (nl <= 0.0) continue;
      float nh = max(dot(n, h), 0.0);
      float dd = nh * nh * (a2 - 1.0) + 1.0;
      float d = a2 / (PI * dd * dd);
      float pdf = d * 0.25;
      float omega_s = 1.0 / (float(params.sample_count) * pdf + 1e-6);
      float lod = clamp(0.5 * log2(omega_s / omega_p), 0.0, max_lod);
      sum += textureLod(samplerCube(src_cube, linear_sampler), l, lod).rgb * nl;
      weight += nl;
    }
    result = weight > 0.0 ? sum / weight : vec3(0.0);
  }
  imageStore(dst, ivec2(params.tile_origin + id), vec4(result, 1.0));
}
