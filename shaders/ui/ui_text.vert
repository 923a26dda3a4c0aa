// The UI text vertex program: one instance per glyph record, six vertices over the glyph's quad
// (the glyph with its field's margin), moved by the layer's offset and mapped
// through the element's linear and perspective terms. The atlas position and the screen pixels per
// atlas texel go to the fragment program.
#version 450
#include "ui_text_common.glsl"

layout(location = 0) out vec2 v_uv;
layout(location = 1) flat out float v_px_per_texel;
layout(location = 2) flat out float v_range;
layout(location = 3) out vec2 v_local;  // target pixels before the element transform (gradient fills)

const vec2 UI_CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
  uint glyph = ui_text_draw.first_instance + uint(gl_InstanceIndex);
  vec4 rect = ui_glyph_vec4(glyph, 0u);
  vec4 tex = ui_glyph_vec4(glyph, 4u);  // left, top, right, bottom (0..1 of the page)
  float range = ui_glyph_word(glyph, 8u);
  vec2 page = vec2(ui_glyph_word(glyph, 9u), ui_glyph_word(glyph, 10u));
  vec4 m = ui_glyph_vec4(glyph, 12u);
  vec4 p = ui_glyph_vec4(glyph, 16u);
  float atlas_w = max(abs(tex.z - tex.x) * page.x, 1e-6);
  float px_per_texel = rect.z / atlas_w;
  // The quad already spans the field's margin around the glyph (half the distance range), which
  // is as far as an outline or a soft shadow drawn from the field can reach.
  vec2 corner = UI_CORNERS[gl_VertexIndex];
  vec2 local = rect.xy + corner * rect.zw + ui_text_draw.offset;
  v_uv = mix(tex.xy, tex.zw, corner);
  v_px_per_texel = px_per_texel;
  v_range = range;
  v_local = local;
  bool identity = m == vec4(0.0);
  vec2 moved = identity ? local : vec2(local.x * m.x + local.y * m.z, local.x * m.y + local.y * m.w);
  float w = local.x * p.x + local.y * p.y + 1.0 + p.z;
  vec2 ndc_w = (moved - ui_text_draw.origin * w) / ui_text_draw.region * 2.0 - w;
  ndc_w.y = -ndc_w.y;
  gl_Position = vec4(ndc_w, 0.0, w);
}
