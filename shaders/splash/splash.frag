// The mark (one channel of coverage) in its rectangle, white at the splash's alpha; nothing
// outside the rectangle.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_UNIFORM(0) uniform Splash {
  vec4 rect;   // left, top, width, height (target-relative)
  vec4 alpha;  // alpha, 0, 0, 0
} splash;
QX_TEXTURE(0) uniform texture2D mark;
QX_SAMPLER(0) uniform sampler mark_sampler;

layout(location = 0) in vec2 place;
layout(location = 0) out vec4 target;

void main() {
  vec2 uv = (place - splash.rect.xy) / splash.rect.zw;
  if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) discard;
  float coverage = texture(sampler2D(mark, mark_sampler), uv).r;
  target = vec4(1.0, 1.0, 1.0, coverage * splash.alpha.x);
}
