// Paint records (36 words each) for the UI programs: gradient colour at a point, background
// layers tiled over the element, and the paints of a quad composited over its own colour.
// The includer defines UI_PAINT_WORDS_OF(i), the paint buffer's word i.
#ifndef UI_PAINT_GLSL
#define UI_PAINT_GLSL

#define UI_PAINT_RECORD_WORDS 36u

float ui_paint_word(uint rec, uint word) { return UI_PAINT_WORDS_OF(rec * UI_PAINT_RECORD_WORDS + word); }
vec4 ui_paint_vec4(uint rec, uint word) {
  return vec4(ui_paint_word(rec, word), ui_paint_word(rec, word + 1u), ui_paint_word(rec, word + 2u), ui_paint_word(rec, word + 3u));
}

// sRGB 0..1 to linear light.
vec3 ui_paint_linear(vec3 c) {
  vec3 lo = c / 12.92, hi = pow((c + 0.055) / 1.055, vec3(2.4));
  return mix(hi, lo, vec3(lessThanEqual(c, vec3(0.04045))));
}

// Premultiplied sRGB colour of the gradient record `rec` at p, for a box centred on c: the
// position along the gradient (linear: along its direction from the start; radial: the
// ellipse's scaled distance), repeated over the stop span when the gradient repeats, between
// the stops (continuation records hold stops 4 and up).
vec4 ui_paint_gradient(uint rec, vec2 p, vec2 c) {
  vec4 g = ui_paint_vec4(rec, 20u);
  float pos;
  if (ui_paint_word(rec, 24u) < 1.5) {
    pos = dot(p - c, g.xy) + g.z;
  } else {
    vec2 d = (p - c - g.xy) / max(g.zw, vec2(1e-4));
    pos = length(d) * g.z;
  }
  uint n = clamp(uint(ui_paint_word(rec, 26u) + 0.5), 1u, 16u);
  float first = ui_paint_word(rec, 16u), last = ui_paint_word(rec, 27u);
  if (ui_paint_word(rec, 30u) > 0.5 && last - first > 1e-3) pos = first + mod(pos - first, last - first);
  uint cont = rec + uint(ui_paint_word(rec, 28u) + 0.5);
  float prev_pos = 0.0;
  vec4 prev_color = vec4(0.0);
  for (uint i = 0u; i < n; i++) {
    uint src = i < 4u ? rec : cont + i / 4u - 1u;
    uint slot = i % 4u;
    float sp = ui_paint_word(src, 16u + slot);
    vec4 sc = ui_paint_vec4(src, slot * 4u);
    if (i == 0u && pos <= sp) return sc;
    if (i > 0u && pos < sp) return mix(prev_color, sc, clamp((pos - prev_pos) / max(sp - prev_pos, 1e-6), 0.0, 1.0));
    prev_pos = sp;
    prev_color = sc;
  }
  return prev_color;
}

// Premultiplied sRGB to premultiplied linear light.
vec4 ui_paint_to_linear(vec4 c) {
  if (c.a <= 0.0) return vec4(0.0);
  return vec4(ui_paint_linear(clamp(c.rgb / c.a, 0.0, 1.0)) * c.a, c.a);
}

// One background layer at p (relative to the element's top-left): its tile, repeated along the
// axes of its tile mask, else nothing outside it.
vec4 ui_paint_layer(uint rec, vec2 p) {
  vec4 box = ui_paint_vec4(rec, 32u);
  uint mask = uint(ui_paint_word(rec, 31u) + 0.5);
  vec2 size = max(box.zw, vec2(1e-4));
  vec2 q = p - box.xy;
  if ((mask & 1u) != 0u) q.x = mod(q.x, size.x);
  else if (q.x < 0.0 || q.x >= box.z) return vec4(0.0);
  if ((mask & 2u) != 0u) q.y = mod(q.y, size.y);
  else if (q.y < 0.0 || q.y >= box.w) return vec4(0.0);
  return ui_paint_gradient(rec, q, 0.5 * size);
}

// Coverage of a stroked icon at p (local pixels about the element's centre): the header record at
// `rec` gives the point count; point records follow, four points each (x, y, pass-through word,
// half width). Consecutive points form capsule segments unless the later one's word is 1.0 or
// more (it begins a new polyline); a lone point is a dot.
float ui_paint_strokes(uint rec, vec2 p) {
  uint n = min(uint(ui_paint_word(rec, 26u) + 0.5), 4096u);
  float best = 1e30;
  vec2 prev = vec2(0.0);
  for (uint i = 0u; i < n; i++) {
    uint src = rec + 1u + i / 4u, slot = (i % 4u) * 4u;
    vec2 a = vec2(ui_paint_word(src, slot), ui_paint_word(src, slot + 1u));
    bool brk = i == 0u || ui_paint_word(src, slot + 2u) >= 0.5;
    float r = ui_paint_word(src, slot + 3u);
    vec2 b = brk ? a : prev;
    vec2 e = a - b, w = p - b;
    float t = clamp(dot(w, e) / max(dot(e, e), 1e-12), 0.0, 1.0);
    best = min(best, length(w - e * t) - r);
    prev = a;
  }
  return clamp(0.5 - best, 0.0, 1.0);
}

// A quad's paints (flags: 1 gradient, 2 layers, 4 backdrop first) composited over its colour
// (linear, straight alpha) at p in the quad's local pixels; returns linear, straight alpha.
vec4 ui_paint_apply(uint first, uint count, uint flags, float opacity, vec2 p, vec4 rect, vec4 color) {
  uint rec = first + ((flags & 4u) != 0u ? 1u : 0u);
  vec4 acc = vec4(color.rgb * color.a, color.a);
  if ((flags & 1u) != 0u) {
    vec4 l = ui_paint_to_linear(ui_paint_gradient(rec, p, rect.xy + 0.5 * rect.zw)) * opacity;
    acc = l + acc * (1.0 - l.a);
  } else if ((flags & 2u) != 0u) {
    // The first layer is on top: composite from the last.
    for (uint k = min(count, 16u); k > 0u; k--) {
      vec4 l = ui_paint_to_linear(ui_paint_layer(rec + k - 1u, p - rect.xy)) * opacity;
      acc = l + acc * (1.0 - l.a);
    }
  }
  return acc.a > 0.0 ? vec4(acc.rgb / acc.a, acc.a) : vec4(0.0);
}
#endif
