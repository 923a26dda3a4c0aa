// Shrinks a backdrop region into its atlas rectangle: each atlas pixel is the mean of the n x n
// block of copied target pixels it covers (clamped to the region).
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_UNIFORM(0) uniform _UILayer {
  vec2 size;
  vec2 origin;
  vec4 rect;  // the job's atlas rectangle
} ui_layer;

QX_UNIFORM(1) uniform _UIBackdropDown {
  vec4 region;  // x, y, width, height in target pixels
  vec2 atlas_origin;
  float n;      // downsample factor
  float pad;
} ui_down;

QX_TEXTURE(0) uniform texture2D ui_down_source;
QX_SAMPLER(0) uniform sampler ui_down_sampler;

layout(location = 0) out vec4 o_color;

void main() {
  int n = int(ui_down.n + 0.5);
  ivec2 cell = ivec2(floor(gl_FragCoord.xy - ui_down.atlas_origin));
  ivec2 lo = ivec2(ui_down.region.xy), hi = lo + ivec2(ui_down.region.zw) - 1;
  ivec2 first = lo + cell * n;
  vec3 sum = vec3(0.0);
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++)
      sum += texelFetch(sampler2D(ui_down_source, ui_down_sampler), clamp(first + ivec2(x, y), lo, hi), 0).rgb;
  o_color = vec4(sum / float(n * n), 1.0);
}
