#version 450
// Frame capture: the scaled input picture (RGBA8, already at the encoder's size) into BT.709
// limited-range luma (R8, full size) and interleaved chroma (RG8, half size). One thread per 2 x 2
// block: four luma samples and the block's averaged chroma pair.
// Compiled with the GPU layer's own programs (src/engine/gpu/CMakeLists.txt).
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QX_STORAGE_IMAGE(0, rgba8) uniform readonly image2D source;
QX_STORAGE_IMAGE(1, r8) uniform writeonly image2D luma;
QX_STORAGE_IMAGE(2, rg8) uniform writeonly image2D chroma;

const vec3 kLuma = vec3(0.2126, 0.7152, 0.0722);

void main() {
  ivec2 c = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(chroma);
  if (c.x >= size.x || c.y >= size.y) return;
  vec3 sum = vec3(0.0);
  for (int dy = 0; dy < 2; dy++) {
    for (int dx = 0; dx < 2; dx++) {
      ivec2 p = 2 * c + ivec2(dx, dy);
      vec3 rgb = imageLoad(source, p).rgb;
      float y = dot(rgb, kLuma);
      imageStore(luma, p, vec4((16.0 + 219.0 * y) / 255.0));
      sum += rgb;
    }
  }
  vec3 rgb = sum * 0.25;
  float y = dot(rgb, kLuma);
  float cb = (rgb.b - y) / 1.8556;
  float cr = (rgb.r - y) / 1.5748;
  imageStore(chroma, c, vec4((128.0 + 224.0 * cb) / 255.0, (128.0 + 224.0 * cr) / 255.0, 0.0, 0.0));
}
