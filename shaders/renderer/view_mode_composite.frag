// The debug view-mode composite: the view-mode image drawn over the output. Kind 1 (layer count,
// R16F) maps the count to a heat ramp (none black, 1 blue, 2 green, 4 yellow, 8 or more red);
// kinds 0 (wireframe) and 2 (normals) show the image's colour as it stands.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_UNIFORM(0) uniform _ViewModeParams { uvec4 kind; } params;
QX_TEXTURE(0) uniform texture2D view_image;
QX_SAMPLER(0) uniform sampler view_sampler;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 target;

void main() {
  vec4 c = textureLod(sampler2D(view_image, view_sampler), uv, 0.0);
  if (params.kind.x == 1u) {
    float n = c.r;
    vec3 heat = vec3(0.0);
    if (n >= 0.5) {
      float t = clamp(log2(n) / 3.0, 0.0, 1.0);  // 1 -> 0, 2 -> 1/3, 4 -> 2/3, 8 -> 1
      heat = t < 1.0 / 3.0 ? mix(vec3(0.0, 0.0, 1.0), vec3(0.0, 1.0, 0.0), t * 3.0)
             : t < 2.0 / 3.0 ? mix(vec3(0.0, 1.0, 0.0), vec3(1.0, 1.0, 0.0), t * 3.0 - 1.0)
                             : mix(vec3(1.0, 1.0, 0.0), vec3(1.0, 0.0, 0.0), t * 3.0 - 2.0);
    }
    target = vec4(heat, 1.0);
  } else {
    target = vec4(c.rgb, 1.0);
  }
}
