// A wide text shadow's tile as six vertices, mapped through the element's linear and perspective
// terms the way glyphs are.
#version 450
#include "ui_text_shadow_common.glsl"

layout(location = 0) out vec2 v_uv;

const vec2 UI_CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
  vec2 corner = UI_CORNERS[gl_VertexIndex];
  vec2 local = ui_shadow.rect.xy + corner * ui_shadow.rect.zw;
  v_uv = mix(ui_shadow.atlas.xy, ui_shadow.atlas.zw, corner);
  vec4 m = ui_shadow.basis;
  vec4 p = ui_shadow.perspective;
  bool identity = m == vec4(0.0);
  vec2 moved = identity ? local : vec2(local.x * m.x + local.y * m.z, local.x * m.y + local.y * m.w);
  float w = local.x * p.x + local.y * p.y + 1.0 + p.z;
  vec2 ndc_w = (moved - ui_shadow_draw.origin * w) / ui_shadow_draw.region * 2.0 - w;
  ndc_w.y = -ndc_w.y;
  gl_Position = vec4(ndc_w, 0.0, w);
}
