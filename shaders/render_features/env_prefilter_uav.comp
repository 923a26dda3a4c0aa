#version 450
// The specular prefilter of an environment for one roughness: per destination texel (normal =
// view = reflection direction), `sample_count` GGX importance samples of the input chain, each
// read at the chain level whose texel covers the sample's solid angle (so few samples of a sharp
// source do not alias), weighted by N.L.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/env_cube.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _Params {
  float roughness;
  uint face_size;
  uint sample_count;
  uint src_face_size;
} params;

QX_TEXTURE(0) uniform textureCube src_cubemap;
QX_SAMPLER(0) uniform sampler linear_sampler;
QX_STORAGE_IMAGE(0, rgba16f) uniform writeonly image2DArray dst;

const float PI = 3.14159265359;

vec2 hammersley(uint i, uint n) {
  uint b = bitfieldReverse(i);
  return vec2(float(i) / float(n), float(b) * 2.3283064365386963e-10);
}

void main() {
  uvec3 id = gl_GlobalInvocationID;
  uint size = params.face_size;
  if (id.x >= size || id.y >= size) return;
  vec3 n = env_texel_dir(id, size, vec2(0.5));
  vec3 up = abs(n.z) < 0.999 ? vec3(0.0, 0.0, 1.0) : vec3(1.0, 0.0, 0.0);
  vec3 tx = normalize(cross(up, n));
  vec3 ty = cross(n, tx);
  float a = params.roughness * params.roughness;
  float a2 = a * a;
  float texel_sa = 4.0 * PI / (6.0 * float(params.src_face_size) * float(params.src_face_size));
  float top = float(textureQueryLevels(samplerCube(src_cubemap, linear_sampler)) - 1);
  vec3 sum = vec3(0.0);
  float weight = 0.0;
  uint count = max(params.sample_count, 1u);
  for (uint i = 0u; i < count; i++) {
    vec2 xi = hammersley(i, count);
    float phi = 2.0 * PI * xi.x;
    float cos_t = sqrt((1.0 - xi.y) / (1.0 + (a2 - 1.0) * xi.y));
    float sin_t = sqrt(max(1.0 - cos_t * cos_t, 0.0));
    vec3 h = normalize(tx * (cos(phi) * sin_t) + ty * (sin(phi) * sin_t) + n * cos_t);
    vec3 l = 2.0 * dot(n, h) * h - n;
    float ndl = dot(n, l);
    if (ndl <= 0.0) continue;
    float ndh = max(dot(n, h), 0.0);
    float dd = ndh * ndh * (a2 - 1.0) + 1.0;
    float d = a2 / max(PI * dd * dd, 1e-8);
    float pdf = d * 0.25 + 1e-4;  // D (N.H) / (4 V.H) with N = V
    float sample_sa = 1.0 / (float(count) * pdf);
    float lod = params.roughness == 0.0 ? 0.0 : clamp(0.5 * log2(sample_sa / texel_sa) + 1.0, 0.0, top);
    sum += textureLod(samplerCube(src_cubemap, linear_sampler), l, lod).rgb * ndl;
    weight += ndl;
  }
  imageStore(dst, ivec3(id), vec4(weight > 0.0 ? sum / weight : vec3(0.0), 1.0));
}
