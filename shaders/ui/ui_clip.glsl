// Shared by the UI quad and text programs: the distance and outward normal of a box with per-
// corner radii, the pixel area inside a straight edge, and (with UI_CLIP) the coverage of a
// clip-path chain read through ui_clip_word (polygons, rounded rectangles, gradient masks).
#ifndef UI_CLIP_GLSL
#define UI_CLIP_GLSL

// Signed distance to a box (centre c, half size h) with per-corner radii (top-left, top-right,
// bottom-left, bottom-right); negative inside.
float ui_box_distance(vec2 p, vec2 c, vec2 h, vec4 radii) {
  vec2 d = p - c;
  float r = d.y < 0.0 ? (d.x < 0.0 ? radii.x : radii.y) : (d.x < 0.0 ? radii.z : radii.w);
  r = clamp(r, 0.0, min(h.x, h.y));
  vec2 q = abs(d) - h + r;
  return min(max(q.x, q.y), 0.0) + length(max(q, 0.0)) - r;
}

// The outward unit normal of the nearest side or corner arc of that box.
vec2 ui_box_normal(vec2 p, vec2 c, vec2 h, vec4 radii) {
  vec2 d = p - c;
  float r = d.y < 0.0 ? (d.x < 0.0 ? radii.x : radii.y) : (d.x < 0.0 ? radii.z : radii.w);
  r = clamp(r, 0.0, min(h.x, h.y));
  vec2 q = abs(d) - h + r;
  vec2 sgn = vec2(d.x < 0.0 ? -1.0 : 1.0, d.y < 0.0 ? -1.0 : 1.0);
  if (q.x > 0.0 && q.y > 0.0) return normalize(q) * sgn;
  return q.x > q.y ? vec2(sgn.x, 0.0) : vec2(0.0, sgn.y);
}

// The area of the pixel square on the inside of a straight edge at signed distance d (pixels,
// negative inside) from the pixel centre, with unit normal n: the distribution of a x U1 + b x U2
// for U uniform on [-1/2, 1/2], a and b the normal's larger and smaller component.
float ui_edge_coverage(float d, vec2 n) {
  float a = max(abs(n.x), abs(n.y)), b = min(abs(n.x), abs(n.y));
  float t = -d, h1 = 0.5 * (a + b), h0 = 0.5 * (a - b);
  if (t <= -h1) return 0.0;
  if (t >= h1) return 1.0;
  if (b < 1e-4) return clamp(t / max(a, 1e-6) + 0.5, 0.0, 1.0);
  if (t < -h0) return (t + h1) * (t + h1) / (2.0 * a * b);
  if (t <= h0) return b / (2.0 * a) + (t + h0) / a;
  return 1.0 - (h1 - t) * (h1 - t) / (2.0 * a * b);
}

// Coverage of a distance in pixels along a normal that is not known (round shapes).
float ui_coverage(float distance_px) { return clamp(0.5 - distance_px, 0.0, 1.0); }

#if defined(UI_CLIP)
// Coverage of a polygon clip: the nearest edge's distance and normal decide the pixel's area.
float ui_clip_polygon_coverage(uint rec, vec2 s) {
  int n = int(ui_clip_word(rec, 16) + 0.5);
  float best = 1e30;
  vec2 normal = vec2(1.0, 0.0);
  int winding = 0;
  for (int i = 0; i < n && i < 8; i++) {
    int j = (i + 1) % n;
    vec2 a = vec2(ui_clip_word(rec, 2 * i), ui_clip_word(rec, 2 * i + 1));
    vec2 b = vec2(ui_clip_word(rec, 2 * j), ui_clip_word(rec, 2 * j + 1));
    vec2 e = b - a, w = s - a;
    float t = clamp(dot(w, e) / max(dot(e, e), 1e-12), 0.0, 1.0);
    vec2 off = w - e * t;
    float dist = length(off);
    if (dist < best) {
      best = dist;
      normal = dist > 1e-6 ? off / dist : normalize(vec2(-e.y, e.x) + 1e-9);
    }
    float side = e.x * w.y - w.x * e.y;
    if (a.y <= s.y) {
      if (b.y > s.y && side > 0.0) winding++;
    } else if (b.y <= s.y && side < 0.0) {
      winding--;
    }
  }
  return ui_edge_coverage(winding != 0 ? -best : best, normal);
}

vec2 ui_clip_rounded_local(uint rec, vec2 s) {
  float den = ui_clip_word(rec, 32) * s.x + ui_clip_word(rec, 33) * s.y + ui_clip_word(rec, 34);
  if (abs(den) < 1e-12) den = 1e-12;
  return vec2(ui_clip_word(rec, 28) * s.x + ui_clip_word(rec, 29) * s.y + ui_clip_word(rec, 30),
              ui_clip_word(rec, 36) * s.x + ui_clip_word(rec, 37) * s.y + ui_clip_word(rec, 38)) / den;
}

// Coverage of a rounded-rectangle clip: through its inverse projection (the distance in pixels
// by differences one pixel apart), else as a box in target pixels with its analytic normal.
float ui_clip_rounded_coverage(uint rec, vec2 s) {
  vec4 radii = vec4(ui_clip_word(rec, 8), ui_clip_word(rec, 9), ui_clip_word(rec, 10), ui_clip_word(rec, 11));
  if (ui_clip_word(rec, 19) > 0.5) {
    vec2 lo = vec2(ui_clip_word(rec, 40), ui_clip_word(rec, 41));
    vec2 hi = lo + vec2(ui_clip_word(rec, 42), ui_clip_word(rec, 43));
    vec2 c = 0.5 * (lo + hi), h = 0.5 * abs(hi - lo);
    float d = ui_box_distance(ui_clip_rounded_local(rec, s), c, h, radii);
    float dx = ui_box_distance(ui_clip_rounded_local(rec, s + vec2(1, 0)), c, h, radii) - d;
    float dy = ui_box_distance(ui_clip_rounded_local(rec, s + vec2(0, 1)), c, h, radii) - d;
    return ui_coverage(d / max(length(vec2(dx, dy)), 1e-6));
  }
  vec2 p0 = vec2(ui_clip_word(rec, 0), ui_clip_word(rec, 1)), p1 = vec2(ui_clip_word(rec, 2), ui_clip_word(rec, 3));
  vec2 p2 = vec2(ui_clip_word(rec, 4), ui_clip_word(rec, 5)), p3 = vec2(ui_clip_word(rec, 6), ui_clip_word(rec, 7));
  vec2 lo = min(min(p0, p1), min(p2, p3)), hi = max(max(p0, p1), max(p2, p3));
  vec2 c = 0.5 * (lo + hi), h = 0.5 * (hi - lo);
  float d = ui_box_distance(s, c, h, radii);
  return ui_edge_coverage(d, ui_box_normal(s, c, h, radii));
}

float ui_clip_mask_value(uint rec, vec2 s) {
  float num = ui_clip_word(rec, 28) * s.x + ui_clip_word(rec, 29) * s.y + ui_clip_word(rec, 30);
  float den = ui_clip_word(rec, 32) * s.x + ui_clip_word(rec, 33) * s.y + ui_clip_word(rec, 34);
  float pos = abs(den) > 1e-12 ? num / den : -1.0;
  uint conts = ui_clip_word(rec, 19) > 0.5 ? uint(ui_clip_word(rec, 19) + 0.5) : 0u;
  uint count = conts > 0u ? uint(ui_clip_word(rec + conts, 16) + 0.5) : 4u;
  count = clamp(count, 4u, 16u);
  float prev_pos = 0.0, prev_val = 0.0;
  for (uint i = 0u; i < count; i++) {
    uint src = i < 4u ? rec : rec + conts + i / 4u - 1u;
    float sp = ui_clip_word(src, 36u + i % 4u), sv = ui_clip_word(src, 40u + i % 4u);
    if (i == 0u && pos <= sp) return sv;
    if (i > 0u && pos < sp) {
      float span = sp - prev_pos;
      float t = span > 0.0 ? (pos - prev_pos) / span : 1.0;
      return mix(prev_val, sv, t);
    }
    prev_pos = sp;
    prev_val = sv;
  }
  return prev_val;
}

// Coverage of the clip chain a quad names (clip number = 1 + record position; at most 16 steps).
float ui_clip_coverage(float clip, vec2 s) {
  float cover = 1.0;
  for (int step = 0; step < 16 && clip > 0.5; step++) {
    uint rec = uint(clip + 0.5) - 1u;
    int kind = int(ui_clip_word(rec, 18) + 0.5);
    if (kind == 1) {
      cover *= ui_clip_rounded_coverage(rec, s);
    } else {
      cover *= ui_clip_polygon_coverage(rec, s);
      if (kind == 2) cover *= clamp(ui_clip_mask_value(rec, s), 0.0, 1.0);
    }
    float up = ui_clip_word(rec, 17);
    if (up < 0.5) break;
    clip -= floor(up + 0.5);
  }
  return cover;
}
#endif
#endif
