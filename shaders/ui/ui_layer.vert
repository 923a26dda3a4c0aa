// The UI layer programs' vertex stage: six vertices over a rectangle (x, y, width, height, in the
// pixels of a surface of `size`), for clearing damage in a layer and compositing a layer.
#version 450
#define QX_NO_BINDLESS
#include "../qx_bindings.glsl"

QX_UNIFORM(0) uniform _UILayer {
  vec2 size;    // the surface drawn to, in pixels
  vec2 origin;  // composite: the layer's top-left corner in the target; clear: unused
  vec4 rect;    // the rectangle drawn
} ui_layer;

const vec2 UI_CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
  vec2 p = ui_layer.rect.xy + UI_CORNERS[gl_VertexIndex] * ui_layer.rect.zw;
  vec2 ndc = p / ui_layer.size * 2.0 - 1.0;
  gl_Position = vec4(ndc.x, -ndc.y, 0.0, 1.0);
}
