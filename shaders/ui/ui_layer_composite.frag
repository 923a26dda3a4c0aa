// Composites a UI layer (premultiplied colour) onto the target: the layer's texel under the pixel,
// the layer's origin taken off the pixel's target position.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_UNIFORM(0) uniform _UILayer {
  vec2 size;
  vec2 origin;
  vec4 rect;
} ui_layer;

QX_TEXTURE(0) uniform texture2D ui_layer_texture;
QX_SAMPLER(0) uniform sampler ui_layer_sampler;

layout(location = 0) out vec4 target;

void main() {
  ivec2 texel = ivec2(floor(gl_FragCoord.xy - ui_layer.origin));
  target = texelFetch(sampler2D(ui_layer_texture, ui_layer_sampler), texel, 0);
}
