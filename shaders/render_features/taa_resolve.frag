#version 450
// The temporal resolve `taa`: blends the jittered scene colour into the history. Inputs t0 the
// scene colour, t1 the previous history, t2 the motion (UV units, the previous place minus the
// current one), t3 the scene depth, t4 the gbuffer's third target; s0 a linear clamp sampler for the history (the other inputs
// are fetched texel by texel).
//   reprojection: the history is read at uv + motion, the motion taken from the nearest surface
//     (largest depth value, reversed Z) of the 3 x 3 neighbourhood, the centre unless a
//     neighbour is strictly nearer, so that edges carry their motion;
//   neighbourhood clamp: over the 3 x 3 neighbourhood in YCoCg, mean m, deviation
//     s = max(sqrt(max(E[c^2] - m^2, 0)), deviation_floor), minimum and maximum; the box spans
//     min(minimum, m - variance_gamma s) - q .. max(maximum, m + variance_gamma s) + q, with q one
//     step of the history format at the history's brightness (2^(floor(log2 max(h)) - 5)), and the history
//     (times history_scale, the exposure change) is moved toward its clip (along the line to the
//     box's centre) into the box by clip_blend;
//   blend weight: a = max(1 / (n + 1), mix(blend_min, blend_max, saturate(|motion| x
//     velocity_scale))) with n = history_frames (the frames the history holds) and the motion in
//     UV units, the history's share 1 - a: the first frames after a reset form the plain running
//     mean of the jitter phases (after 16 frames each of the 16 phases weighs 1/16), later frames
//     an exponential blend of at least blend_min; a reset, or a history read from outside the
//     image, takes the current colour alone (a = 1);
//   result = a x current + (1 - a) x history, plus a dither of one step of the history format
//     (see dither_to_history); a static scene settles on the average of its jitter phases.
// With QX_MULTIVIEW every input is a texture array read at the view index.
#ifdef QX_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

#ifdef QX_MULTIVIEW
#define TEX texture2DArray
#define SMP sampler2DArray
#define AT(p) vec3(p, float(gl_ViewIndex))
#define IAT(p) ivec3(p, int(gl_ViewIndex))
#else
#define TEX texture2D
#define SMP sampler2D
#define AT(p) (p)
#define IAT(p) (p)
#endif

QX_TEXTURE(0) uniform TEX taa_color;
QX_TEXTURE(1) uniform TEX taa_history;
QX_TEXTURE(2) uniform TEX taa_motion;
QX_TEXTURE(3) uniform TEX taa_depth;
QX_TEXTURE(4) uniform TEX taa_gbuffer;
QX_SAMPLER(0) uniform sampler taa_linear;

QX_UNIFORM(0) uniform _TaaParams {
  float reset;
  float blend_min;
  float blend_max;
  float variance_gamma;
  float clip_blend;
  float velocity_scale;
  float deviation_floor;
  float history_scale;
  uint phase;
  uint history_frames;
  uint pad1, pad2;
} taa;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

vec3 to_ycocg(vec3 c) {
  return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}
vec3 from_ycocg(vec3 y) { return vec3(y.x + y.y - y.z, y.x + y.z, y.x - y.y - y.z); }

// The history's 6-, 6- and 5-bit mantissas may be written rounding toward zero, which would drag
// a slow blend down a step at a time: a dither of one step u (u uniform in [0, 1) from a hash of
// the pixel and the phase) makes the stored value unbiased on average.
vec3 dither_to_history(vec3 v, ivec2 p) {
  uint h = uint(p.x) * 73856093u ^ uint(p.y) * 19349663u ^ (taa.phase + 1u) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  float u = float(h & 0xFFFFu) / 65536.0;
  vec3 step_size = exp2(floor(log2(max(v, vec3(1e-6)))) - vec3(6.0, 6.0, 5.0));
  return v + u * step_size;
}

vec3 fetch_color(ivec2 p, ivec2 size) { return max(texelFetch(taa_color, IAT(clamp(p, ivec2(0), size - 1)), 0).rgb, vec3(0.0)); }

void main() {
  ivec2 size = textureSize(taa_color, 0).xy;
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec3 cur = fetch_color(p, size);
  if (taa.reset > 0.5) {
    out_color = vec4(cur, 1.0);
    return;
  }
  // Neighbourhood statistics and the nearest surface's place.
  vec3 m1 = vec3(0.0), m2 = vec3(0.0), lo = vec3(1e30), hi = vec3(-1e30);
  float best_depth = texelFetch(taa_depth, IAT(p), 0).r;
  ivec2 best = p;
  for (int j = -1; j <= 1; j++) {
    for (int i = -1; i <= 1; i++) {
      ivec2 q = clamp(p + ivec2(i, j), ivec2(0), size - 1);
      vec3 c = to_ycocg(fetch_color(q, size));
      m1 += c;
      m2 += c * c;
      lo = min(lo, c);
      hi = max(hi, c);
      float d = texelFetch(taa_depth, IAT(q), 0).r;
      if (d > best_depth) best_depth = d, best = q;
    }
  }
  vec3 mean = m1 / 9.0;
  vec3 dev = max(sqrt(max(m2 / 9.0 - mean * mean, vec3(0.0))), vec3(taa.deviation_floor));
  vec2 motion = texelFetch(taa_motion, IAT(best), 0).rg;
  vec2 prev_uv = (vec2(p) + 0.5) / vec2(size) + motion;
  bool outside = any(lessThan(prev_uv, vec2(0.0))) || any(greaterThan(prev_uv, vec2(1.0)));
  vec3 hist = max(textureLod(SMP(taa_history, taa_linear), AT(prev_uv), 0.0).rgb, vec3(0.0)) * taa.history_scale;
  // Clip the history toward the mean into the variance box.
  vec3 h = to_ycocg(hist);
  // One step of the history format at the history's brightness (its 5-bit blue mantissa): the
  // format's own rounding, which differs per channel and so looks like a colour change, never
  // counts as one.
  float hmax = max(hist.r, max(hist.g, hist.b));
  vec3 q = vec3(exp2(floor(log2(max(hmax, 1e-6))) - 5.0));
  vec3 box_lo = min(lo, mean - taa.variance_gamma * dev) - q, box_hi = max(hi, mean + taa.variance_gamma * dev) + q;
  vec3 centre = 0.5 * (box_lo + box_hi), half_size = max(0.5 * (box_hi - box_lo), vec3(1e-7));
  vec3 off = h - centre;
  vec3 units = abs(off / half_size);
  float excess = max(units.x, max(units.y, units.z));
  if (excess > 1.0) h = mix(h, centre + off / excess, clamp(taa.clip_blend, 0.0, 1.0));
  hist = max(from_ycocg(h), vec3(0.0));
  float a = mix(taa.blend_min, taa.blend_max, clamp(length(motion) * taa.velocity_scale, 0.0, 1.0));
  a = max(a, 1.0 / (float(taa.history_frames) + 1.0));
  if (outside) a = 1.0;
  out_color = vec4(dither_to_history(mix(hist, cur, a), p), 1.0);
}
