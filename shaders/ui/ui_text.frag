// The UI text fragment program: the median of the multi-channel distance field gives the signed
// distance to the glyph's edge in atlas texels, scaled to screen pixels. Mode 0 fills the inside,
// mode 1 the inside grown by the outline width (in the outline colour; the fill is drawn over it),
// mode 2 a soft shadow whose edge follows a Gaussian of the given standard deviation, mode 3 plain
// coverage (premultiplied) for the shadow target. A text inside a clip path is covered by its chain as quads are.
#version 450
#include "ui_text_common.glsl"
#define UI_CLIP 1
#include "ui_clip.glsl"

layout(location = 0) in vec2 v_uv;
layout(location = 1) flat in float v_px_per_texel;
layout(location = 2) flat in float v_range;
layout(location = 3) in vec2 v_local;
layout(location = 0) out vec4 o_color;

QX_TEXTURE(0) uniform texture2D ui_text_page;
QX_SAMPLER(0) uniform sampler ui_text_sampler;

#define UI_PAINT_WORDS_OF(i) ui_text_paints.words[i]
#include "ui_paint.glsl"

float ui_median(vec3 v) { return max(min(v.r, v.g), min(max(v.r, v.g), v.b)); }

// Distance in screen pixels (positive inside) at a point of the page.
float ui_distance(vec2 uv) { return (ui_median(texture(sampler2D(ui_text_page, ui_text_sampler), uv).rgb) - 0.5) * v_range * v_px_per_texel; }

// The covered part of the pixel for an edge `grow` pixels outside the glyph's own: the mean of the
// four quarter pixels, each covered by its centre's distance over its half-pixel width. One sample
// over the whole pixel treats every edge as long and straight, which overstates thin strokes,
// stroke ends and corners at small sizes; the quarters follow them to about a quarter pixel.
float ui_glyph_coverage(float grow) {
  vec2 ex = dFdx(v_uv) * 0.25, ey = dFdy(v_uv) * 0.25;
  float c = 0.0;
  c += clamp(2.0 * (ui_distance(v_uv - ex - ey) + grow) + 0.5, 0.0, 1.0);
  c += clamp(2.0 * (ui_distance(v_uv + ex - ey) + grow) + 0.5, 0.0, 1.0);
  c += clamp(2.0 * (ui_distance(v_uv - ex + ey) + grow) + 0.5, 0.0, 1.0);
  c += clamp(2.0 * (ui_distance(v_uv + ex + ey) + grow) + 0.5, 0.0, 1.0);
  return 0.25 * c;
}

void main() {
  float mode = ui_text_style.mode;
  vec4 color = ui_text_style.color;
  float coverage;
  if (mode < 0.5 || mode > 2.5) {
    coverage = ui_glyph_coverage(0.0);
  } else if (mode < 1.5) {
    coverage = ui_glyph_coverage(ui_text_style.outline_width);
    color = ui_text_style.outline_color;
  } else {
    float d = ui_distance(v_uv);
    float e = d + ui_text_style.outline_width;
    float s = ui_text_style.softness;
    // The normal distribution's CDF (logistic form) for a soft edge; a hard edge without softness.
    coverage = s > 0.0 ? 1.0 / (1.0 + exp(-1.702 * e / s)) : clamp(e + 0.5, 0.0, 1.0);
  }
  if (mode < 0.5 && ui_text_style.paint != 0u) {
    // A gradient fill over the text's paint box (paint number = 1 + the record's position).
    vec4 box = ui_text_style.gradient_box;
    vec4 g = ui_paint_to_linear(ui_paint_gradient(ui_text_style.paint - 1u, v_local, box.xy + 0.5 * box.zw));
    color = g.a > 0.0 ? vec4(g.rgb / g.a, g.a * color.a) : vec4(0.0);
  }
  if (ui_text_style.clip > 0.5) coverage *= ui_clip_coverage(ui_text_style.clip, gl_FragCoord.xy + ui_text_draw.origin);
  if (mode > 2.5) {
    // Coverage for the shadow target, premultiplied: overlapping glyphs add up as over does.
    o_color = vec4(color.a * coverage);
    return;
  }
  o_color = vec4(color.rgb * ui_text_style.brightness, color.a * coverage);
}
