// The UI quad vertex program: one instance per quad record, six vertices forming the record's
// rectangle (grown by an outer shadow's reach, or by two pixels for the smoothed edge) in the
// element's local pixel frame, mapped through its linear and perspective terms. The local point
// goes to the fragment program with perspective-correct interpolation, so the fragment sees the
// exact pre-transform position of every pixel. Vertices past the sixth (shadow batches draw 24)
// collapse to nothing.
#version 450
#include "ui_quad_common.glsl"

layout(location = 0) flat out uint v_quad;
layout(location = 1) out vec2 v_local;
// The record's words the fragment program measures with, as flat inputs: values that feed screen
// derivatives must reach the helper invocations of a pixel quad too, which storage reads need not.
layout(location = 2) flat out vec4 v_rect;
layout(location = 3) flat out vec4 v_radii;
layout(location = 4) flat out vec4 v_border;
layout(location = 5) flat out vec4 v_shadow;
layout(location = 6) flat out vec4 v_misc;  // clip-and-kind word, style value, cut-corner mask and size

const vec2 UI_CORNERS[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));

void main() {
  uint quad = ui_draw.first_instance + uint(gl_InstanceIndex);
  v_quad = quad;
  v_rect = ui_quad_vec4(quad, 0);
  v_radii = ui_quad_vec4(quad, 8);
  v_border = ui_quad_vec4(quad, 12);
  v_shadow = ui_quad_vec4(quad, 20);
  v_misc = vec4(ui_quad_word(quad, 16), ui_quad_word(quad, 24), ui_quad_word(quad, 33), ui_quad_word(quad, 34));
  if (gl_VertexIndex >= 6) {
    v_local = vec2(0.0);
    gl_Position = vec4(2.0, 2.0, 0.0, 1.0);
    return;
  }
  vec4 rect = ui_quad_vec4(quad, 0);
  float kind_word = ui_quad_word(quad, 16);
  float kind = kind_word - 4.0 * floor(kind_word * 0.25 + 0.01);
  float grow = 2.0;
  if (kind > 0.5 && kind < 1.5) {
    vec4 sh = ui_quad_vec4(quad, 20);
    grow = ceil(3.0 * sh.z + max(sh.w, 0.0) + max(abs(sh.x), abs(sh.y))) + 2.0;
  }
  vec2 local = rect.xy - grow + UI_CORNERS[gl_VertexIndex] * (rect.zw + 2.0 * grow);
  vec4 m = ui_quad_vec4(quad, 28);
  vec4 p = ui_quad_vec4(quad, 36);
  vec2 moved = vec2(local.x * m.x + local.y * m.z, local.x * m.y + local.y * m.w);  // w times the screen point
  float w = local.x * p.x + local.y * p.y + 1.0 + p.z;
  v_local = local;
  // Region pixels to clip space (y up), kept homogeneous: x: (screen - origin) / region * 2 - 1,
  // y: 1 - (screen - origin) / region * 2, times w.
  vec2 ndc_w = (moved - ui_draw.origin * w) / ui_draw.region * 2.0 - w;
  ndc_w.y = -ndc_w.y;
  gl_Position = vec4(ndc_w, 0.0, w);
}
