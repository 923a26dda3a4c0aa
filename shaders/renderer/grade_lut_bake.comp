#version 450
// The grade lookup table: 32 x 32 x 32 graded colours in a 1024 x 32 RGBA32F image, texel
// (r + 32 b, g). Entry i of a channel stands for the linear value c with
// u = i / 31 = 0.0785286 log2(5.5555558 c + 0.047996) + 0.3440291.
//
// The grade, in this order:
//  1. exposure: c * 2^exposure;
//  2. white balance in LMS (the CAT02 coefficients of the parameter block);
//  3. contrast about mid-grey: 0.18 (c / 0.18)^contrast per channel (0 at or below 0); with
//     TONEMAP_ACES instead in ACEScc: Rec. 709 -> ACES2065-1 -> ACEScg -> ACEScc,
//     (cc - ACEScc(0.18)) contrast + ACEScc(0.18), back to ACEScg -> Rec. 709;
//  4. colour filter: c * color_filter;
//  5. hue: the HSV hue of max(c, 0) turned by hue_shift (wrapped into 0..1), the colour rebuilt
//     as min + (max - min) k(hue) (grey, and any colour under a zero turn, stays as it is);
//  6. saturation about the Rec. 709 luminance L: L + (c - L) saturation;
//  7. split toning (when active): t = clamp(L + balance, 0, 1),
//     c * mix(1, 2 shadows, 1 - t) * mix(1, 2 highlights, t) (shadows, highlights = tint + 0.5);
//  8. channel mixer (when active): (dot(red, c), dot(green, c), dot(blue, c));
//  9. the tone curve on max(c, 0): NONE keeps c; LINEAR clamps to 0..1; REINHARD c / (1 + c);
//     CINEON Hejl-Burgess-Dawson; ACES (after its ACEScc contrast) and ACES_FITTED Hill's fit,
//     clamped to 0..1; AGX: Rec. 709 -> Rec. 2020, the inset matrix, log2 clamped to
//     -12.47393..4.02607 mapped by (v + 12.47393) / 16.5, the sixth-order polynomial, the outset
//     matrix, ^2.2, Rec. 2020 -> Rec. 709, clamped to 0..1 (the base matrices as three.js
//     publishes them); NEUTRAL the Khronos PBR Neutral curve; GT Uchimura's curve with P 1, a 1,
//     m 0.22, l 0.4, c 1.33, b 0;
// 10. the display grade (when active): saturation about L with display_saturation; shadow tint
//     by 1 - smooth(0, shadow_range, L) and highlight tint by smooth(highlight_start, 1, L)
//     (smooth = the cubic 3t^2 - 2t^3 of t = clamp((x - e0) / max(e1 - e0, 1e-4), 0, 1)),
//     multiplied as mix(1, tint, weight); the s-curve mix(c, s(clamp(c, 0, 1)), s_curve) with
//     s(x) = x^2 (3 - 2x); gain and lift: c gain + lift; midtone: max(c, 0)^(1 / max(midtone, 1e-4)).
// L is always the Rec. 709 luminance (0.2126729, 0.7151522, 0.072175) of the current colour.
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"

layout(local_size_x = 8, local_size_y = 8) in;
QX_STORAGE_IMAGE(0, rgba32f) uniform writeonly image2D lut;

QX_UNIFORM(0) uniform _Params {
  layout(offset = 0) vec3 params_white_balance;
  layout(offset = 12) float params_contrast;
  layout(offset = 16) vec3 params_color_filter;
  layout(offset = 28) float params_saturation;
  layout(offset = 32) float params_hue_shift;
  layout(offset = 36) float params_exposure;
  layout(offset = 40) int params_tonemap_mode;
  layout(offset = 44) int params_aces_grading;
  layout(offset = 48) vec3 params_split_shadows;
  layout(offset = 60) float params_split_balance;
  layout(offset = 64) vec3 params_split_highlights;
  layout(offset = 76) int params_split_active;
  layout(offset = 80) vec3 params_mixer_red;
  layout(offset = 92) int params_mixer_active;
  layout(offset = 96) vec3 params_mixer_green;
  layout(offset = 108) float params_display_saturation;
  layout(offset = 112) vec3 params_mixer_blue;
  layout(offset = 124) float params_display_s_curve;
  layout(offset = 128) vec3 params_display_shadow_tint;
  layout(offset = 140) float params_display_shadow_range;
  layout(offset = 144) vec3 params_display_highlight_tint;
  layout(offset = 156) float params_display_highlight_start;
  layout(offset = 160) int params_display_active;
  layout(offset = 164) float params_pad0;
  layout(offset = 168) float params_pad1;
  layout(offset = 172) float params_pad2;
  layout(offset = 176) vec3 params_display_gain;
  layout(offset = 188) float params_pad3;
  layout(offset = 192) vec3 params_display_lift;
  layout(offset = 204) float params_pad4;
  layout(offset = 208) vec3 params_display_midtone_tint;
  layout(offset = 220) float params_pad5;
};

// Matrices are written row by row and applied as row * colour (transpose() of the GLSL layout).
mat3 rows(vec3 a, vec3 b, vec3 c) { return transpose(mat3(a, b, c)); }

const vec3 LUMA = vec3(0.2126729, 0.7151522, 0.072175);

vec3 lms_from_rgb(vec3 c) {
  return rows(vec3(0.390405, 0.549941, 0.00892632), vec3(0.0708416, 0.963172, 0.00135775), vec3(0.0231082, 0.128021, 0.936245)) * c;
}
vec3 rgb_from_lms(vec3 c) {
  return rows(vec3(2.85847, -1.62879, -0.024891), vec3(-0.210182, 1.1582, 0.000324281), vec3(-0.041812, -0.118169, 1.06867)) * c;
}

// ACES working spaces.
vec3 ap0_from_rec709(vec3 c) {
  return rows(vec3(0.4396329820, 0.3829886982, 0.1773783199), vec3(0.0897764432, 0.8134394286, 0.0967841283),
              vec3(0.0175411705, 0.1115465533, 0.8709122763)) * c;
}
vec3 ap1_from_ap0(vec3 c) {
  return rows(vec3(1.4514393161, -0.2365107469, -0.2149285693), vec3(-0.0765537734, 1.1762296998, -0.0996759264),
              vec3(0.0083161484, -0.0060324498, 0.9977163014)) * c;
}
vec3 rec709_from_ap1(vec3 c) {
  return rows(vec3(1.705050993, -0.621792121, -0.083258872), vec3(-0.130256418, 1.140804737, -0.010548319),
              vec3(-0.024003357, -0.128968976, 1.152972333)) * c;
}
vec3 ap1_from_rec709(vec3 c) { return ap1_from_ap0(ap0_from_rec709(c)); }

float acescc_encode(float x) {
  if (x <= 0.0) return (-16.0 + 9.72) / 17.52;
  if (x < exp2(-15.0)) return (log2(exp2(-16.0) + x * 0.5) + 9.72) / 17.52;
  return (log2(x) + 9.72) / 17.52;
}
float acescc_decode(float cc) {
  if (cc < (9.72 - 15.0) / 17.52) return (exp2(cc * 17.52 - 9.72) - exp2(-16.0)) * 2.0;
  if (cc < (log2(65504.0) + 9.72) / 17.52) return exp2(cc * 17.52 - 9.72);
  return 65504.0;
}

// The HSV hue turn, rebuilt from the smallest channel (min + (max - min) k) so that saturated
// colours keep their small channels exactly.
vec3 turn_hue(vec3 c, float turn) {
  float mx = max(c.r, max(c.g, c.b)), mn = min(c.r, min(c.g, c.b)), d = mx - mn;
  if (d <= 0.0 || turn == 0.0) return c;
  float h;
  if (mx == c.r)
    h = (c.g - c.b) / d;
  else if (mx == c.g)
    h = 2.0 + (c.b - c.r) / d;
  else
    h = 4.0 + (c.r - c.g) / d;
  h = fract(fract(h / 6.0) + turn + 1.0);
  vec3 k = clamp(abs(fract(h + vec3(1.0, 2.0 / 3.0, 1.0 / 3.0)) * 6.0 - 3.0) - 1.0, 0.0, 1.0);
  return mn + d * k;
}

float smooth01(float x, float e0, float e1) {
  float t = clamp((x - e0) / max(e1 - e0, 1e-4), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

vec3 hill_aces(vec3 c) {
  vec3 v = rows(vec3(0.59719, 0.35458, 0.04823), vec3(0.076, 0.90834, 0.01566), vec3(0.0284, 0.13383, 0.83777)) * c;
  v = (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.432951) + 0.238081);
  v = rows(vec3(1.60475, -0.53108, -0.07367), vec3(-0.10208, 1.10813, -0.00605), vec3(-0.00327, -0.07276, 1.07602)) * v;
  return clamp(v, 0.0, 1.0);
}

vec3 agx(vec3 c) {
  const mat3 rec2020_from_rec709 = rows(vec3(0.6274039, 0.3292830, 0.0433131), vec3(0.0690973, 0.9195404, 0.0113623),
                                         vec3(0.0163914, 0.0880133, 0.8955953));
  const mat3 rec709_from_rec2020 = rows(vec3(1.6604910, -0.5876411, -0.0728499), vec3(-0.1245505, 1.1328999, -0.0083494),
                                         vec3(-0.0181508, -0.1005789, 1.1187297));
  const mat3 inset = mat3(0.856627153315983, 0.137318972929847, 0.11189821299995, 0.0951212405381588, 0.761241990602591,
                          0.0767994186031903, 0.0482516061458583, 0.101439036467562, 0.811302368396859);
  const mat3 outset = mat3(1.1271005818144368, -0.1413297634984383, -0.14132976349843826, -0.11060664309660323,
                           1.157823702216272, -0.11060664309660294, -0.016493938717834573, -0.016493938717834257,
                           1.2519364065950405);
  vec3 v = inset * (rec2020_from_rec709 * c);
  v = clamp(log2(max(v, vec3(1e-10))), -12.47393, 4.02607);
  vec3 x = (v + 12.47393) / 16.5;
  vec3 x2 = x * x, x4 = x2 * x2;
  x = 15.5 * x4 * x2 - 40.14 * x4 * x + 31.96 * x4 - 6.868 * x2 * x + 0.4298 * x2 + 0.1191 * x - 0.00232;
  x = outset * x;
  x = pow(max(x, vec3(0.0)), vec3(2.2));
  return clamp(rec709_from_rec2020 * x, 0.0, 1.0);
}

vec3 pbr_neutral(vec3 c) {
  const float start = 0.76, desat = 0.15;
  float x = min(c.r, min(c.g, c.b));
  float offset = x < 0.08 ? x - 6.25 * x * x : 0.04;
  c -= offset;
  float peak = max(c.r, max(c.g, c.b));
  if (peak < start) return c;
  const float d = 1.0 - start;
  float new_peak = 1.0 - d * d / (peak + d - start);
  c *= new_peak / peak;
  float g = 1.0 - 1.0 / (desat * (peak - new_peak) + 1.0);
  return mix(c, vec3(new_peak), g);
}

float gt(float x) {
  const float P = 1.0, a = 1.0, m = 0.22, l = 0.4, c = 1.33, b = 0.0;
  float l0 = ((P - m) * l) / a, S0 = m + l0, S1 = m + a * l0, C2 = (a * P) / (P - S1), CP = -C2 / P;
  float w0 = 1.0 - smoothstep(0.0, m, x), w2 = x >= m + l0 ? 1.0 : 0.0, w1 = 1.0 - w0 - w2;
  float T = m * pow(x / m, c) + b, S = P - (P - S1) * exp(CP * (x - S0)), L = m + a * (x - m);
  return T * w0 + L * w1 + S * w2;
}

vec3 tone(vec3 c, int mode) {
  c = max(c, vec3(0.0));
  if (mode == 1) return clamp(c, 0.0, 1.0);
  if (mode == 2) return c / (1.0 + c);
  if (mode == 3) {
    vec3 x = max(vec3(0.0), c - 0.004);
    return x * (6.2 * x + 0.5) / (x * (6.2 * x + 1.7) + 0.06);
  }
  if (mode == 4 || mode == 8) return hill_aces(c);
  if (mode == 5) return agx(c);
  if (mode == 6) return pbr_neutral(c);
  if (mode == 7) return vec3(gt(c.r), gt(c.g), gt(c.b));
  return c;
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= 1024 || p.y >= 32) return;
  vec3 u = vec3(float(p.x & 31), float(p.y), float(p.x >> 5)) / 31.0;
  vec3 c = (exp2((u - 0.3440291) / 0.0785286) - 0.047996) / 5.5555558;
  c *= exp2(params_exposure);
  // RGB (LMS c * wb), written as c + (RGB LMS - I) c + RGB (LMS c * (wb - 1)) so that a colour
  // with one large channel keeps its small ones (no cancellation of large terms in float).
  const mat3 residual = rows(vec3(-2.955201999e-07, -1.642321000e-06, 5.401290000e-08),
                             vec3(1.309602042e-07, -3.740840989e-07, 7.246049996e-10),
                             vec3(1.452036000e-07, 9.969100000e-07, 3.272898410e-06));
  c = c + residual * c + rgb_from_lms(lms_from_rgb(c) * (params_white_balance - 1.0));
  if (params_aces_grading != 0) {
    const float mid = (log2(0.18) + 9.72) / 17.52;
    vec3 ap1 = ap1_from_rec709(c);
    for (int k = 0; k < 3; k++) ap1[k] = acescc_decode((acescc_encode(ap1[k]) - mid) * params_contrast + mid);
    c = rec709_from_ap1(ap1);
  } else {
    c = 0.18 * pow(max(c, vec3(0.0)) / 0.18, vec3(params_contrast));
  }
  c *= params_color_filter;
  c = turn_hue(max(c, vec3(0.0)), params_hue_shift);
  float L = dot(c, LUMA);
  c = L + (c - L) * params_saturation;
  if (params_split_active != 0) {
    float t = clamp(dot(c, LUMA) + params_split_balance, 0.0, 1.0);
    c *= mix(vec3(1.0), 2.0 * params_split_shadows, 1.0 - t) * mix(vec3(1.0), 2.0 * params_split_highlights, t);
  }
  if (params_mixer_active != 0) c = vec3(dot(params_mixer_red, c), dot(params_mixer_green, c), dot(params_mixer_blue, c));
  c = tone(c, params_tonemap_mode);
  if (params_display_active != 0) {
    L = dot(c, LUMA);
    c = L + (c - L) * params_display_saturation;
    L = dot(c, LUMA);
    float ws = 1.0 - smooth01(L, 0.0, params_display_shadow_range), wh = smooth01(L, params_display_highlight_start, 1.0);
    c *= mix(vec3(1.0), params_display_shadow_tint, ws) * mix(vec3(1.0), params_display_highlight_tint, wh);
    vec3 cc = clamp(c, 0.0, 1.0);
    c = mix(c, cc * cc * (3.0 - 2.0 * cc), params_display_s_curve);
    c = c * params_display_gain + params_display_lift;
    c = pow(max(c, vec3(0.0)), 1.0 / max(params_display_midtone_tint, vec3(1e-4)));
  }
  imageStore(lut, p, vec4(c, 1.0));
}
