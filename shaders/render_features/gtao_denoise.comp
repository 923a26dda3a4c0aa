#version 450
// GTAO denoise: each grid pixel's visibility becomes (c + β Σ e_k v_k) / (1 + β Σ e_k) over its
// left, right, top and bottom neighbours v_k, e_k the pixel's unpacked 2-bit edge weights / 3
// (0 across a depth discontinuity) and β the pass's blur beta (1.2 in the last pass, 0.24 before).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

QX_UNIFORM(0) uniform _GtaoDenoiseParams {
  vec2 grid_size;
  float blur_beta;
  uint last_pass;
  uint view_index;
  uint pad0, pad1, pad2;
} params;

QX_TEXTURE(0) uniform texture2D ao_in;
QX_TEXTURE(1) uniform texture2D edges_in;
QX_SAMPLER(0) uniform sampler point_sampler;
QX_STORAGE_IMAGE(0, rgba8) uniform writeonly image2D ao_out;

void main() {
  ivec2 pix = ivec2(gl_GlobalInvocationID.xy);
  ivec2 grid = ivec2(params.grid_size);
  if (pix.x >= grid.x || pix.y >= grid.y) return;
  uint packed = uint(round(texelFetch(sampler2D(edges_in, point_sampler), pix, 0).r * 255.0));
  vec4 e = vec4(float(packed & 3u), float((packed >> 2) & 3u), float((packed >> 4) & 3u), float((packed >> 6) & 3u)) / 3.0;
  float c = texelFetch(sampler2D(ao_in, point_sampler), pix, 0).r;
  float l = texelFetch(sampler2D(ao_in, point_sampler), clamp(pix + ivec2(-1, 0), ivec2(0), grid - 1), 0).r;
  float r = texelFetch(sampler2D(ao_in, point_sampler), clamp(pix + ivec2(1, 0), ivec2(0), grid - 1), 0).r;
  float t = texelFetch(sampler2D(ao_in, point_sampler), clamp(pix + ivec2(0, -1), ivec2(0), grid - 1), 0).r;
  float b = texelFetch(sampler2D(ao_in, point_sampler), clamp(pix + ivec2(0, 1), ivec2(0), grid - 1), 0).r;
  float beta = params.blur_beta;
  float v = (c + beta * dot(e, vec4(l, r, t, b))) / (1.0 + beta * dot(e, vec4(1.0)));
  imageStore(ao_out, pix, vec4(vec3(v), 1.0));
}
