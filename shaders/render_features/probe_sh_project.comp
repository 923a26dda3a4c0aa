#version 450
// Nine SH coefficients of a probe's scratch cube, read at level src_mip (face_size texels a side).
// Every texel of the six faces contributes L x Y_k(d) x w: d the normalised direction through the
// texel's centre (u, v in [-1, 1] as the faces address them), w = (2 / face_size)² /
// (1 + u² + v²)^(3/2) its solid angle; the sums are scaled by 4π / Σw. Basis (x, y, z of d):
// 0.282095; 0.488603 y; 0.488603 z; 0.488603 x; 1.092548 xy; 1.092548 yz; 0.315392 (3z² - 1);
// 1.092548 xz; 0.546274 (x² - y²). Coefficient k of slot s goes to element 9 s + k (rgb, w 0).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/env_cube.glsl"

layout(local_size_x = 64) in;

QX_UNIFORM(0) uniform _ProbeShParams {
  uint face_size;
  uint src_mip;
  uint slot;
  uint pad0;
} params;

QX_STORAGE_IMAGE(0, rgba16f) uniform readonly image2DArray src;
QX_BUFFER_RW(0) buffer _QxProbeSh { vec4 coeffs[]; } sh;

shared vec3 partial[64][9];
shared float partial_w[64];

void main() {
  uint tid = gl_LocalInvocationIndex;
  uint size = params.face_size;
  vec3 acc[9];
  for (uint k = 0u; k < 9u; k++) acc[k] = vec3(0.0);
  float wsum = 0.0;
  for (uint t = tid; t < 6u * size * size; t += 64u) {
    uint face = t / (size * size);
    uint rem = t - face * size * size;
    uvec3 texel = uvec3(rem % size, rem / size, face);
    vec2 uv = (vec2(texel.xy) + 0.5) / float(size) * 2.0 - 1.0;
    vec3 d = env_cube_dir(face, uv);
    float w = (4.0 / float(size * size)) / pow(1.0 + dot(uv, uv), 1.5);
    vec3 c = imageLoad(src, ivec3(texel)).rgb * w;
    acc[0] += c * 0.282095;
    acc[1] += c * (0.488603 * d.y);
    acc[2] += c * (0.488603 * d.z);
    acc[3] += c * (0.488603 * d.x);
    acc[4] += c * (1.092548 * d.x * d.y);
    acc[5] += c * (1.092548 * d.y * d.z);
    acc[6] += c * (0.315392 * (3.0 * d.z * d.z - 1.0));
    acc[7] += c * (1.092548 * d.x * d.z);
    acc[8] += c * (0.546274 * (d.x * d.x - d.y * d.y));
    wsum += w;
  }
  for (uint k = 0u; k < 9u; k++) partial[tid][k] = acc[k];
  partial_w[tid] = wsum;
  barrier();
  if (tid != 0u) return;
  vec3 total[9];
  float tw = 0.0;
  for (uint k = 0u; k < 9u; k++) total[k] = vec3(0.0);
  for (uint i = 0u; i < 64u; i++) {
    for (uint k = 0u; k < 9u; k++) total[k] += partial[i][k];
    tw += partial_w[i];
  }
  float norm = tw > 0.0 ? 4.0 * 3.14159265358979 / tw : 0.0;
  for (uint k = 0u; k < 9u; k++) sh.coeffs[params.slot * 9u + k] = vec4(total[k] * norm, 0.0);
}
