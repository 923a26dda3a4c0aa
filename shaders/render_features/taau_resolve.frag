#version 450
// `taau` (desktop) and `taau_mobile` (TAAU_MOBILE): the output-size accumulation. Per output pixel
// with centre c (render-space units) and J = (jitter_x, -jitter_y_block) the frame's jitter:
//   current estimate: the render samples i of the 3 x 3 around c sit at s_i = i + 0.5 - J; their
//     weights w_i = exp(-|s_i - c|^2 / (2 sigma^2)), sigma = 0.5 render / output pixels (half an
//     output pixel), W = sum w_i, C = sum w_i colour_i / W;
//   history: read at uv + motion (the dilated motion of the render pixel under c), bilinear; its
//     colour times history_scale (the exposure change) and its accumulated weight H (desktop:
//     colour 1 = (colour, H); mobile: colour 0's colour and colour 1 = (H, lock));
//   H is cut by (1 - reactive) (1 - disocclusion) (1 - motion change), to (n + 1) / 8 of a full
//     cycle's weight for a surface seen n frames (the depth clip's accumulation), and to 0 on a
//     reset or when read from outside the picture;
//   neighbourhood clip: the history is clamped into the box spanned by the samples' minimum and
//     maximum widened by 1.25 standard deviations (in the exposure's tonemapped space
//     x / (1 + luma(x) / a)), the clamp relaxed by the lock strength k: h = mix(clamped, h, k);
//   locks: k = max(new lock under c, previous k 0.95), dropped to 0 at a disocclusion or when the
//     history's log luminance differs from the pyramid's mip 0 under c by more than one stop;
//   result = (H h + W C) / (H + W), H' = min(H + W, jitter_phases 2 pi sigma^2) (the weight of
//     one full jitter cycle); outputs colour 0 = result, the history words above, and the temporal
//     reactive max(reactive, previous 0.5) (desktop: colour 2 = (k, reactive, 0, 1); mobile:
//     colour 2 = reactive); the mobile colour 0, its history too, is dithered by one step of its
//     format (dither_to_history).
#ifdef TAAU_MOBILE_MULTIVIEW
#define TAAU_MOBILE
#define QX_MULTIVIEW
#endif
#ifdef QX_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#extension GL_EXT_samplerless_texture_functions : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "render_features/taau_common.glsl"

#ifdef QX_MULTIVIEW
#define TEX texture2DArray
#define SMP sampler2DArray
#define AT(p) vec3(p, float(gl_ViewIndex))
#define IAT(p) ivec3(p, int(gl_ViewIndex))
#define VIEW uint(gl_ViewIndex)
#else
#define TEX texture2D
#define SMP sampler2D
#define AT(p) (p)
#define IAT(p) (p)
#define VIEW 0u
#endif

QX_UNIFORM(0) uniform _TaauResolveParams {
  float reset;
  float jitter_x;
  float jitter_y;
  float jitter_phases;
  float z0;
  float history_scale;
  uint history_phase;
  uint z1;
} u;
QX_BUFFER_RO(0) readonly buffer TaauExposure { vec2 values[]; } exposure;
#ifdef TAAU_MOBILE
QX_TEXTURE(0) uniform TEX prepared_tex;
QX_TEXTURE(1) uniform TEX prev_color_tex;
QX_TEXTURE(2) uniform TEX dilated_tex;
QX_TEXTURE(3) uniform TEX reactive_tex;
QX_TEXTURE(4) uniform TEX prev_lock_status_tex;
QX_TEXTURE(5) uniform TEX prev_temporal_reactive_tex;
QX_TEXTURE(6) uniform TEX new_locks_tex;
QX_TEXTURE(7) uniform TEX luma_mip_tex;
layout(location = 1) out vec2 out_history;
layout(location = 2) out float out_reactive;
#else
QX_TEXTURE(0) uniform TEX prepared_tex;
QX_TEXTURE(1) uniform TEX prev_color_tex;
QX_TEXTURE(2) uniform TEX dilated_tex;
QX_TEXTURE(3) uniform TEX reactive_tex;
QX_TEXTURE(4) uniform TEX prev_history_tex;
QX_TEXTURE(5) uniform TEX new_locks_tex;
QX_TEXTURE(6) uniform TEX luma_mip_tex;
QX_TEXTURE(7) uniform TEX prev_lock_status_tex;
QX_TEXTURE(8) uniform TEX accumulation_tex;
layout(location = 1) out vec4 out_history;
layout(location = 2) out vec4 out_locks;
#endif
QX_SAMPLER(0) uniform sampler taau_linear;
// The program constant's switch of the resolve (its other bits belong to the surface programs).
layout(constant_id = 1001) const uint qx_program_constant = 0u;
const uint TAAU_QUAD_SHARES_TEXEL = 0x80000000u;

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

// inv_a = 1 / a.
vec3 tonemap(vec3 x, float inv_a) { return x * (1.0 / (1.0 + taau_luma(x) * inv_a)); }

// The mobile history lives in colour 0 (R11G11B10F), whose conversion rounds toward zero: a dither
// of one step of its 6-, 6- and 5-bit mantissas (u uniform in [0, 1) from a hash of the pixel and
// the phase) keeps a slow running mean from sinking a step at a time.
vec3 dither_to_history(vec3 v, ivec2 p) {
  uint h = uint(p.x) * 73856093u ^ uint(p.y) * 19349663u ^ (u.history_phase + 1u) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  float r = float(h & 0xFFFFu) / 65536.0;
  // 2^floor(log2 x) of a normal float is its exponent bits alone (exact, no log2 and exp2).
  vec3 pow2 = uintBitsToFloat(floatBitsToUint(max(v, vec3(1e-6))) & 0x7F800000u);
  vec3 step_size = pow2 * vec3(1.0 / 64.0, 1.0 / 64.0, 1.0 / 32.0);
  return v + r * step_size;
}

void main() {
  ivec2 rsize = textureSize(prepared_tex, 0).xy;
  ivec2 osize = textureSize(prev_color_tex, 0).xy;
  vec2 scale = vec2(rsize) / vec2(osize);
  vec2 ouv = gl_FragCoord.xy / vec2(osize);
  vec2 c = ouv * vec2(rsize);
  vec2 jit = vec2(u.jitter_x, -u.jitter_y);
  float sigma = 0.5 * max(scale.x, scale.y);
  float a = max(exposure.values[VIEW].x, 1e-6), inv_a = 1.0 / a;
  ivec2 base = ivec2(floor(c));
  float wsum = 0.0;
  vec3 csum = vec3(0.0), m1 = vec3(0.0), m2 = vec3(0.0), lo = vec3(1e30), hi = vec3(-1e30);
  float best_w = -1.0;
  vec3 nearest = vec3(0.0);
  // The weight is the product of its x and y factors: three exponentials per axis, not nine.
  vec2 d0 = vec2(base) + 0.5 - jit - c;
  vec3 dx = d0.x + vec3(-1.0, 0.0, 1.0), dy = d0.y + vec3(-1.0, 0.0, 1.0);
  float g = -0.5 / (sigma * sigma);
  vec3 wx = exp(dx * dx * g), wy = exp(dy * dy * g);
  if ((qx_program_constant & TAAU_QUAD_SHARES_TEXEL) != 0u) {
    // Every 2 x 2 quad of output pixels lies over one render texel (the output exactly twice the
    // render size), so the quad shares one neighbourhood: its top-left, top-right and bottom-left
    // pixels fetch rows j = -1, 0 and 1 and hand them round by fine derivatives, each value v
    // sent as v - 0 or 0 - (-v) (exact) along x, then y (or y, then x). Where the derivatives are
    // taken per quad from its top-left pair, as on lavapipe, the same steps give the same values.
    vec3 ncol[9];  // texel n = 3 (j + 1) + i + 1
    int px = int(gl_FragCoord.x) & 1, py = int(gl_FragCoord.y) & 1;
    int row = min(px + 2 * py, 2);
    vec3 mine[3];
    for (int r = 0; r < 3; r++) mine[r] = texelFetch(prepared_tex, IAT(clamp(base + ivec2(r - 1, row - 1), ivec2(0), rsize - 1)), 0).rgb;
    bool tl = px == 0 && py == 0, tr = px == 1 && py == 0, bl = px == 0 && py == 1;
    for (int r = 0; r < 3; r++) {
      vec3 top_left = dFdxFine(tl ? -mine[r] : vec3(0.0)), top_right = dFdxFine(tr ? mine[r] : vec3(0.0));
      vec3 bottom_left = dFdyFine(bl ? mine[r] : vec3(0.0));
      ncol[r] = dFdyFine(py == 1 ? vec3(0.0) : -top_left);
      ncol[3 + r] = dFdyFine(py == 1 ? vec3(0.0) : -top_right);
      ncol[6 + r] = dFdxFine(px == 1 ? vec3(0.0) : -bottom_left);
    }
    for (int j = -1; j <= 1; j++)
      for (int i = -1; i <= 1; i++) {
        vec3 col = ncol[3 * (j + 1) + i + 1];
        float w = wx[i + 1] * wy[j + 1];
        wsum += w;
        csum += w * col;
        if (w > best_w) best_w = w, nearest = col;
        vec3 t = tonemap(col, inv_a);
        m1 += t, m2 += t * t, lo = min(lo, t), hi = max(hi, t);
      }
  } else {
    for (int j = -1; j <= 1; j++)
      for (int i = -1; i <= 1; i++) {
        ivec2 q = clamp(base + ivec2(i, j), ivec2(0), rsize - 1);
        vec3 col = texelFetch(prepared_tex, IAT(q), 0).rgb;
        float w = wx[i + 1] * wy[j + 1];
        wsum += w;
        csum += w * col;
        if (w > best_w) best_w = w, nearest = col;
        vec3 t = tonemap(col, inv_a);
        m1 += t, m2 += t * t, lo = min(lo, t), hi = max(hi, t);
      }
  }
  vec3 cur = wsum > 1e-6 ? csum / wsum : nearest;
  ivec2 under = clamp(base, ivec2(0), rsize - 1);
  vec4 dil = texelFetch(dilated_tex, IAT(under), 0);
  vec4 rx = texelFetch(reactive_tex, IAT(under), 0);
  float reactive = rx.r, disocc = rx.g, change = rx.b;
  vec2 puv = ouv + dil.rg;
  bool outside = any(lessThan(puv, vec2(0.0))) || any(greaterThan(puv, vec2(1.0)));
  vec3 hist = textureLod(SMP(prev_color_tex, taau_linear), AT(puv), 0.0).rgb;
#ifdef TAAU_MOBILE
  vec2 hw = textureLod(SMP(prev_lock_status_tex, taau_linear), AT(puv), 0.0).rg;
  float h = hw.x, lock_prev = hw.y;
  float treact_prev = textureLod(SMP(prev_temporal_reactive_tex, taau_linear), AT(puv), 0.0).r;
#else
  vec4 hh = textureLod(SMP(prev_history_tex, taau_linear), AT(puv), 0.0);
  hist = hh.rgb;
  float h = hh.a;
  vec2 ls = textureLod(SMP(prev_lock_status_tex, taau_linear), AT(puv), 0.0).rg;
  float lock_prev = ls.x, treact_prev = ls.y;
#endif
  hist = max(hist, vec3(0.0)) * u.history_scale;
  float treact = max(reactive, treact_prev * 0.5);
  h *= (1.0 - treact) * (1.0 - disocc) * (1.0 - change);
  // A surface seen for only a few frames (accumulation, the depth clip's count) keeps at most as
  // much history as those frames could have built.
#ifdef TAAU_MOBILE
  float seen = rx.a * 64.0;
#else
  float seen = texelFetch(accumulation_tex, IAT(under), 0).r;
#endif
  float cap = max(u.jitter_phases, 1.0) * 6.2831853 * sigma * sigma;
  h = min(h, (seen + 1.0) * cap / 8.0);
  if (u.reset > 0.5 || outside) h = 0.0, lock_prev = 0.0;
  // Locks.
  float new_lock = texelFetch(new_locks_tex, IAT(under), 0).r;
  float k = max(new_lock, lock_prev * 0.95);
  float lm = texelFetch(luma_mip_tex, IAT(under), 0).r;
  if (disocc > 0.5 || abs(log2(max(taau_luma(hist), exp2(-20.0))) - lm) > 1.0) k = min(k, new_lock);
  // Neighbourhood clip in the tonemapped space.
  vec3 mean = m1 / 9.0, dev = sqrt(max(m2 / 9.0 - mean * mean, vec3(0.0)));
  vec3 box_lo = min(lo, mean - 1.25 * dev), box_hi = max(hi, mean + 1.25 * dev);
  vec3 th = tonemap(hist, inv_a);
  vec3 tc = clamp(th, box_lo, box_hi);
  // Back to linear: x = t / (1 - luma(t) / a) inverts the tonemap.
  vec3 clamped = tc * (1.0 / max(1.0 - taau_luma(tc) * inv_a, 1e-4));
  hist = mix(clamped, hist, k);
  vec3 result = (h * hist + wsum * cur) / max(h + wsum, 1e-6);
  float h_next = min(h + wsum, cap);
  out_color = vec4(result, 1.0);
#ifdef TAAU_MOBILE
  out_color = vec4(dither_to_history(result, ivec2(gl_FragCoord.xy)), 1.0);
  out_history = vec2(h_next, k);
  out_reactive = treact;
#else
  out_history = vec4(result, h_next);
  out_locks = vec4(k, treact, 0.0, 1.0);
#endif
}
