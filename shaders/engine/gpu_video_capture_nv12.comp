#version 450
// Frame capture: the input picture (a texture or the back buffer, read through a sampled view so
// that BGRA and RGBA read alike) into BT.709 limited-range luma (R8, full size) and interleaved
// chroma (RG8, half size) at the encoder's size. One thread per 2 x 2 block: four luma samples and
// the block's averaged chroma pair. The threads take the blocks in row order, each 8 x 8 group 64
// blocks one after another, so that neighbouring threads read neighbouring texels (a software
// device runs a group's threads in vectors of consecutive indices: its texel loads then fall in a
// few cache lines and stream through memory, where groups of 8 x 8 blocks spread them over sixteen
// picture rows a group). Built twice: without QX_CAPTURE_SCALED the region is the encoder's size
// and the texels are read as they are; with it destination pixel x samples the input at
// x * step + half_step through the linear clamp sampler.
// Compiled with the GPU layer's own programs (src/engine/gpu/CMakeLists.txt).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QX_UNIFORM(0) uniform Capture {
  vec2 half_step;
  vec2 step;
  uvec2 size;  // the encoder's width and height
} u;
QX_TEXTURE(0) uniform texture2D source;
QX_SAMPLER(0) uniform sampler source_sampler;
QX_STORAGE_IMAGE(0, r8) uniform writeonly image2D luma;
QX_STORAGE_IMAGE(1, rg8) uniform writeonly image2D chroma;

const vec3 kLuma = vec3(0.2126, 0.7152, 0.0722);
// Luma as the stored code in 0..1: (16 + 219 Y) / 255.
const vec3 kLumaCode = kLuma * (219.0 / 255.0);
// Cb and Cr as stored codes in 0..1: (128 + 224 (B - Y) / 1.8556) / 255 and
// (128 + 224 (R - Y) / 1.5748) / 255.
const vec2 kChromaCode = vec2(224.0 / (255.0 * 1.8556), 224.0 / (255.0 * 1.5748));

vec3 texel(ivec2 p) {
#ifdef QX_CAPTURE_SCALED
  return textureLod(sampler2D(source, source_sampler), vec2(p) * u.step + u.half_step, 0.0).rgb;
#else
  return texelFetch(sampler2D(source, source_sampler), p, 0).rgb;
#endif
}

void main() {
  // Block n in row order, n counting the groups row by row of the dispatch (which has at least as
  // many threads as blocks). The row from a division in floats, corrected by one either way.
  uint bw = u.size.x / 2u, bh = u.size.y / 2u;
  uint n = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 64u + gl_LocalInvocationIndex;
  uint row = uint(float(n) / float(bw));
  if (row * bw > n) row--;
  else if ((row + 1u) * bw <= n) row++;
  if (row >= bh) return;
  ivec2 c = ivec2(n - row * bw, row);
  ivec2 p = 2 * c;
  vec3 a = texel(p);
  vec3 b = texel(p + ivec2(1, 0));
  vec3 d = texel(p + ivec2(0, 1));
  vec3 e = texel(p + ivec2(1, 1));
  vec4 y = vec4(dot(a, kLumaCode), dot(b, kLumaCode), dot(d, kLumaCode), dot(e, kLumaCode)) + 16.0 / 255.0;
  imageStore(luma, p, vec4(y.x));
  imageStore(luma, p + ivec2(1, 0), vec4(y.y));
  imageStore(luma, p + ivec2(0, 1), vec4(y.z));
  imageStore(luma, p + ivec2(1, 1), vec4(y.w));
  vec3 rgb = (a + b + d + e) * 0.25;
  float yy = dot(rgb, kLuma);
  vec2 cbcr = vec2(rgb.b - yy, rgb.r - yy) * kChromaCode + 128.0 / 255.0;
  imageStore(chroma, c, vec4(cbcr, 0.0, 0.0));
}
