// The UI quad fragment program. One source, compiled per pipeline variant:
//   UI_GENERAL  every feature (cut corners, style values), the fallback for any quad;
//   UI_CLIP     clip-path chains (polygons, rounded rectangles, gradient masks);
//   UI_SHADOW   outer and inset box shadows;
//   UI_PAINT    the paint variants: gradients and background layers from the paint records (quad
//               words 17-19) over the quad's colour.
// Fills and borders are rounded boxes measured in the quad's local pixel frame; the smoothed edge
// is the pixel's area inside the shape, from the signed distance and its screen gradient. Colours are linear light with
// straight alpha; the pipeline blends "over".
#version 450
#include "ui_quad_common.glsl"

#if defined(UI_GENERAL)
#define UI_CLIP 1
#define UI_SHADOW 1
#define UI_PAINT 1
#endif
#if defined(UI_PAINT)
#define UI_PAINT_WORDS_OF(i) ui_paints.words[i]
#include "ui_paint.glsl"
#endif

QX_TEXTURE(0) uniform texture2D ui_texture;
QX_SAMPLER(0) uniform sampler ui_sampler;
// The blurred backdrop atlas (the white texture when the UI has none).
QX_TEXTURE(1) uniform texture2D ui_backdrop;

#if defined(UI_PAINT)
// What lies behind the element, blurred (linear, opaque), from its backdrop record (words 0-3 map
// target pixels into the atlas, 4-7 the clamp rectangle, 25 the factor, 26 set once this frame's
// split copied it); nothing when it was not captured.
vec4 ui_backdrop_under(uint rec, vec2 target_px) {
  if (ui_paint_word(rec, 26u) < 0.5) return vec4(0.0);
  vec4 m = ui_paint_vec4(rec, 0u), box = ui_paint_vec4(rec, 4u);
  vec2 uv = clamp(target_px * m.xy + m.zw, box.xy, box.zw);
  vec3 c = texture(sampler2D(ui_backdrop, ui_sampler), uv).rgb;
  return vec4(c, 1.0) * clamp(ui_paint_word(rec, 25u), 0.0, 1.0);
}
#endif

layout(location = 0) flat in uint v_quad;
layout(location = 1) in vec2 v_local;
layout(location = 2) flat in vec4 v_rect;
layout(location = 3) flat in vec4 v_radii;
layout(location = 4) flat in vec4 v_border;
layout(location = 5) flat in vec4 v_shadow;
layout(location = 6) flat in vec4 v_misc;
layout(location = 0) out vec4 target;

#include "ui_clip.glsl"

#if defined(UI_GENERAL)
// Corners cut at 45 degrees (mask bits 0-3: top-left, top-right, bottom-left, bottom-right), the
// cut `size` pixels along each side.
float ui_cut_distance(vec2 p, vec2 c, vec2 h, uint mask, float size) {
  vec2 d = p - c;
  uint bit = d.y < 0.0 ? (d.x < 0.0 ? 1u : 2u) : (d.x < 0.0 ? 4u : 8u);
  if ((mask & bit) == 0u || size <= 0.0) return -1e30;
  vec2 q = abs(d) - h;
  return (q.x + q.y + min(size, min(h.x, h.y))) * 0.70710678;
}
#endif

// Coverage of the inside of a signed distance field (any units) at this pixel: the field over the
// length of its screen gradient is the distance in pixels, the gradient its normal.
float ui_field_coverage(float d) {
  vec2 g = vec2(dFdxFine(d), dFdyFine(d));
  float len = length(g);
  if (len < 1e-6) return d < 0.0 ? 1.0 : 0.0;
  return ui_edge_coverage(d / len, g / len);
}

// The area of the pixel square (centre 0) where n1 . x + d1 <= 0 and n2 . x + d2 <= 0: the square
// clipped by both lines, measured by the shoelace formula.
float ui_corner_area(float d1, vec2 n1, float d2, vec2 n2) {
  vec2 poly[8];
  vec2 next[8];
  poly[0] = vec2(-0.5, -0.5), poly[1] = vec2(0.5, -0.5), poly[2] = vec2(0.5, 0.5), poly[3] = vec2(-0.5, 0.5);
  int count = 4;
  for (int line = 0; line < 2; line++) {
    vec2 n = line == 0 ? n1 : n2;
    float d = line == 0 ? d1 : d2;
    int out_count = 0;
    for (int i = 0; i < count; i++) {
      vec2 a = poly[i], b = poly[(i + 1) % count];
      float fa = dot(n, a) + d, fb = dot(n, b) + d;
      if (fa <= 0.0) next[out_count++] = a;
      if ((fa <= 0.0) != (fb <= 0.0)) next[out_count++] = a + (b - a) * (fa / (fa - fb));
    }
    count = out_count;
    for (int i = 0; i < count; i++) poly[i] = next[i];
  }
  float area = 0.0;
  for (int i = 0; i < count; i++) {
    vec2 a = poly[i], b = poly[(i + 1) % count];
    area += a.x * b.y - b.x * a.y;
  }
  return clamp(0.5 * abs(area), 0.0, 1.0);
}

// Coverage of the inside of a distance (local units) at this pixel, given the field's outward unit
// normal in the local frame and the local steps of one screen pixel (jx, jy): the normal's
// screen gradient gives the distance in pixels and the edge's direction.
float ui_local_edge_coverage(float d, vec2 n, vec2 jx, vec2 jy) {
  vec2 g = vec2(dot(n, jx), dot(n, jy));
  float len = length(g);
  if (len < 1e-9) return d < 0.0 ? 1.0 : 0.0;
  return ui_edge_coverage(d / len, g / len);
}

// Coverage of a box with per-corner radii at this pixel. Where the nearest corner is square, the
// two sides' straight edges each give their exact area and the coverage is their product (under a
// skew or tilt a radial distance would spill past a sharp corner); round corners use the distance
// to the nearest side or arc with its analytic normal.
float ui_box_coverage(vec2 p, vec2 c, vec2 h, vec4 radii, vec2 jx, vec2 jy) {
  vec2 d = p - c;
  vec2 q = abs(d) - h;
  float r = d.y < 0.0 ? (d.x < 0.0 ? radii.x : radii.y) : (d.x < 0.0 ? radii.z : radii.w);
  if (r > 0.0) return ui_local_edge_coverage(ui_box_distance(p, c, h, radii), ui_box_normal(p, c, h, radii), jx, jy);
  float sx = d.x < 0.0 ? -1.0 : 1.0, sy = d.y < 0.0 ? -1.0 : 1.0;
  float cx = ui_local_edge_coverage(q.x, vec2(sx, 0.0), jx, jy), cy = ui_local_edge_coverage(q.y, vec2(0.0, sy), jx, jy);
  if (cx <= 0.0 || cx >= 1.0 || cy <= 0.0 || cy >= 1.0) return cx * cy;
  // Both sides cross the pixel: the area of the pixel square inside both (the corner's angle
  // need not be square on screen).
  vec2 gx = vec2(sx * jx.x, sx * jy.x), gy = vec2(sy * jx.y, sy * jy.y);
  return ui_corner_area(q.x / length(gx), normalize(gx), q.y / length(gy), normalize(gy));
}


#if defined(UI_SHADOW)
// erf by Abramowitz and Stegun 7.1.26 (error below 1.5e-7).
float ui_erf(float x) {
  float s = sign(x), a = abs(x);
  float t = 1.0 / (1.0 + 0.3275911 * a);
  float y = 1.0 - (((((1.061405429 * t - 1.453152027) * t) + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * exp(-a * a);
  return s * y;
}

// Blur of one row of a rounded box: the exact Gaussian integral along x of the row's extent.
float ui_shadow_row(float x, float y, float sigma, float r, vec2 h) {
  float delta = min(h.y - r - abs(y), 0.0);
  float curved = h.x - r + sqrt(max(0.0, r * r - delta * delta));
  float k = 0.70710678 / sigma;
  return 0.5 * (ui_erf((x + curved) * k) - ui_erf((x - curved) * k));
}

// A rounded box (centre c, half size h, corner radius of p's quadrant) blurred by a Gaussian of
// `sigma`: rows integrated exactly, columns summed over 16 samples within three sigma.
float ui_shadow_value(vec2 p, vec2 c, vec2 h, vec4 radii, float sigma) {
  vec2 d = p - c;
  if (h.x <= 0.0 || h.y <= 0.0) return 0.0;
  float r = d.y < 0.0 ? (d.x < 0.0 ? radii.x : radii.y) : (d.x < 0.0 ? radii.z : radii.w);
  r = clamp(r, 0.0, min(h.x, h.y));
  if (sigma < 0.05) return ui_coverage(ui_box_distance(p, c, h, radii));
  float lo = d.y - h.y, hi = d.y + h.y;
  float start = clamp(-3.0 * sigma, lo, hi), end = clamp(3.0 * sigma, lo, hi);
  float step = (end - start) / 16.0;
  float y = start + 0.5 * step, sum = 0.0;
  float norm = 0.39894228 / sigma;
  for (int i = 0; i < 16; i++) {
    sum += ui_shadow_row(d.x, d.y - y, sigma, r, h) * norm * exp(-0.5 * y * y / (sigma * sigma)) * step;
    y += step;
  }
  return sum;
}
#endif


void main() {
  uint quad = v_quad;
  vec4 rect = v_rect;
  vec4 color = ui_quad_vec4(quad, 4);
  vec4 radii = v_radii;
  vec4 border = v_border;
  float kind_word = v_misc.x;
  float clip = floor(kind_word * 0.25 + 0.01);
  float kind = kind_word - 4.0 * clip;
  vec2 p = v_local;
  vec2 jx = dFdxFine(p), jy = dFdyFine(p);  // local steps of one screen pixel
  vec2 c = rect.xy + 0.5 * rect.zw, h = 0.5 * rect.zw;
  // The padding box: the rectangle less its border widths, radii reduced by the wider side.
  vec2 inner_lo = rect.xy + vec2(border.x, border.z), inner_hi = rect.xy + rect.zw - vec2(border.y, border.w);
  vec2 ic = 0.5 * (inner_lo + inner_hi), ih = max(0.5 * (inner_hi - inner_lo), vec2(0.0));
  vec4 iradii = max(radii - vec4(max(border.x, border.z), max(border.y, border.z), max(border.x, border.w), max(border.y, border.w)), 0.0);
  float d = ui_box_distance(p, c, h, radii);
#if defined(UI_GENERAL)
  uint cut = uint(v_misc.z + 0.5);
  float cut_size = v_misc.w;
  if (cut != 0u) d = max(d, ui_cut_distance(p, c, h, cut, cut_size > 0.0 ? cut_size : max(max(radii.x, radii.y), max(radii.z, radii.w))));
#endif
  float box = ui_box_coverage(p, c, h, radii, jx, jy);
#if defined(UI_GENERAL)
  float cut_box = ui_field_coverage(d);
  if (cut != 0u) box = cut_box;
#endif
  vec2 uv = (p - rect.xy) / max(rect.zw, vec2(1e-6));
  vec4 texel = texture(sampler2D(ui_texture, ui_sampler), uv);
  float alpha;
  if (kind < 0.5) {
    alpha = box;
    bool has_border = border.x > 0.0 || border.y > 0.0 || border.z > 0.0 || border.w > 0.0;
    float inner = ui_box_coverage(p, ic, ih, iradii, jx, jy);
    if (has_border) alpha *= 1.0 - inner * float(ih.x > 0.0 && ih.y > 0.0);
    color *= texel;
#if defined(UI_PAINT)
    uint paint_flags = uint(ui_quad_word(quad, 19) + 0.5);
    if ((paint_flags & 8u) != 0u)
      alpha *= ui_paint_strokes(uint(ui_quad_word(quad, 17) + 0.5), p - (rect.xy + 0.5 * rect.zw));
    else if (paint_flags != 0u)
      color = ui_paint_apply(uint(ui_quad_word(quad, 17) + 0.5), uint(ui_quad_word(quad, 18) + 0.5), paint_flags,
                             ui_quad_word(quad, 25), p, rect, color);
    if ((paint_flags & 4u) != 0u) {
      // The element's paints over its blurred backdrop (premultiplied), back to straight alpha.
      vec4 under = ui_backdrop_under(uint(ui_quad_word(quad, 17) + 0.5), gl_FragCoord.xy + ui_draw.origin);
      vec4 acc = vec4(color.rgb * color.a, color.a) + under * (1.0 - color.a);
      color = acc.a > 0.0 ? vec4(acc.rgb / acc.a, acc.a) : vec4(0.0);
    }
#endif
  } else {
#if defined(UI_SHADOW)
    vec4 sh = v_shadow;  // offset x, y, sigma, spread
    if (kind < 1.5) {
      // Outer: the box grown by the spread and moved by the offset, blurred, outside the box only.
      vec4 sr = max(radii + sh.w, 0.0) * vec4(greaterThan(radii, vec4(0.0)));
      alpha = ui_shadow_value(p, c + sh.xy, h + sh.w, sr, sh.z) * (1.0 - box);
    } else {
      // Inset: inside the padding box, less the blurred hole (the padding box shrunk by the spread
      // and moved by the offset).
      float inside = ui_box_coverage(p, ic, ih, iradii, jx, jy);
      vec4 hr = max(iradii - sh.w, 0.0);
      alpha = inside * (1.0 - ui_shadow_value(p, ic + sh.xy, ih - sh.w, hr, sh.z));
    }
#else
    alpha = 0.0;
#endif
  }
#if defined(UI_CLIP)
  if (clip > 0.5) alpha *= ui_clip_coverage(clip, gl_FragCoord.xy + ui_draw.origin);
#endif
  alpha *= color.a;
  if (alpha <= 0.0) discard;
  target = vec4(color.rgb, alpha);
}
