#version 450
#ifdef FINAL_TILE
#extension GL_EXT_samplerless_texture_functions : require
#endif
#ifdef FINAL_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
// The default final: the frame's HDR colour (texel for texel, scaled to the output) through the
// grade table, then brightness, gamma and the vignette. The output's view is sRGB: the program
// writes linear values. The plain program reads no neighbour pixels (sharpening and the source effects live in
// their own variants, compiled from this source with FX_SOURCE, FX_DISPLAY, FX_NOISE and
// SHARPEN_CAS or SHARPEN_RCAS; the split variants for the spatial upscalers add FX_SPLIT). The
// colour input and the grade table are the pipeline's own textures 0 and 1 (their bindless indices travel in the block for the variants that read further inputs).
// The mono FULL forms (plain, effects and split) also add the features' light that the frame's
// _QxLighting block names: c += strength x godrays(uv) + intensity x flare(uv), each sampled
// bilinearly at the output pixel's centre and skipped while its index is 0xFFFFFFFF, before the
// post exposure and the grade (both images are HDR scene light). The renderer binds the image a
// block names as the pipeline's texture 3 (god rays) and 4 (lens flare).
#if !defined(FINAL_TILE) && !defined(FINAL_MULTIVIEW)
#define FINAL_FEATURE_INPUTS
#endif
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#ifdef FINAL_FEATURE_INPUTS
// Only _QxLighting (binding 1) is read: the scene's other blocks move off _FinalParams' binding.
#define QX_SCENE_PARAMS_BINDING 4
#define QX_WATER_INPUT_BINDING 5
#define QX_PROBES_BINDING 6
#include "renderer/qx_scene.glsl"
#endif

// The colour input of a multi-view FULL final is the views' texture array.
#if defined(FINAL_MULTIVIEW) && !defined(FINAL_TILE)
#define FINAL_COLOR_ARRAY
#endif
#ifdef FINAL_COLOR_ARRAY
QX_TEXTURE(0) uniform texture2DArray final_color;
#else
QX_TEXTURE(0) uniform texture2D final_color;
#endif
QX_TEXTURE(1) uniform texture2D final_grade_lut;
QX_SAMPLER(0) uniform sampler final_point;
#ifdef FX_DISPLAY
QX_TEXTURE(2) uniform texture2D final_canvas;
#endif
#ifdef FINAL_FEATURE_INPUTS
QX_TEXTURE(3) uniform texture2D final_god_rays;
QX_TEXTURE(4) uniform texture2D final_lens_flare;
QX_SAMPLER(1) uniform sampler final_linear;
#endif

// The tile forms (TILE output) read the in-tile HDR surface that stage 0 drew at this pixel,
// single-sample or multisample (FINAL_TILE_MS: each sample graded, then averaged, so that the
// output's resolve sees graded values), and with FINAL_TILE_COV the coverage surface: the in-tile
// colour is premultiplied by it, graded unpremultiplied and premultiplied again, and the output's
// alpha is the coverage. The surfaces are layered by view (layer 0 in a mono pass).
#ifdef FINAL_TILE
#ifdef FINAL_TILE_MS
QX_TILE_COLOR uniform texture2DMSArray qx_tile_color;
#ifdef FINAL_TILE_COV
QX_TILE_COVERAGE uniform texture2DMSArray qx_tile_coverage;
#endif
#else
QX_TILE_COLOR uniform texture2DArray qx_tile_color;
#ifdef FINAL_TILE_COV
QX_TILE_COVERAGE uniform texture2DArray qx_tile_coverage;
#endif
#endif
#endif

#ifdef FINAL_MULTIVIEW
#define FINAL_VIEW int(gl_ViewIndex)
#else
#define FINAL_VIEW 0
#endif

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 out_color;

// The program constant: steps the frame's parameters leave without effect, switched off by the
// renderer so that the variant drawn does not run them (0, every step in, is the program's own).
// The bits are FINAL_OFF_* of renderer_final.h.
layout(constant_id = 1001) const uint qx_final_off = 0u;
const uint FINAL_OFF_FEATURE_LIGHT = 1u;  // neither god rays nor a lens flare adds light
const uint FINAL_OFF_GAMMA = 2u;          // gamma 0
const uint FINAL_OFF_VIGNETTE_PRE = 4u;   // no vignette before the grade
const uint FINAL_OFF_VIGNETTE_POST = 8u;  // no vignette after the grade
const uint FINAL_OFF_GRAIN = 16u;         // grain 0
const uint FINAL_OFF_DITHER = 32u;        // dither 0
const uint FINAL_OFF_SHARPEN = 64u;       // no sharpening
bool final_step(uint bit) { return (qx_final_off & bit) == 0u; }

QX_UNIFORM(0) uniform _FinalParams {
  layout(offset = 0) uint qx_final_in_color_idx;
  layout(offset = 4) uint qx_final_in_grade_lut_idx;
  layout(offset = 8) uint qx_final_in_depth_idx;
  layout(offset = 12) uint qx_final_in_velocity_idx;
  layout(offset = 16) uint qx_final_in_material_offset;
  layout(offset = 20) int qx_final_in_sharpen_mode;
  layout(offset = 24) int qx_final_in_debug_passthrough;
  layout(offset = 28) float qx_final_in_post_exposure;
  layout(offset = 32) vec2 qx_final_in_output_size;
  layout(offset = 40) float qx_final_in_sharpen;
  layout(offset = 44) float qx_final_in_brightness;
  layout(offset = 48) vec3 qx_final_in_vignette_color;
  layout(offset = 60) float qx_final_in_vignette_intensity;
  layout(offset = 64) vec2 qx_final_in_vignette_center;
  layout(offset = 72) float qx_final_in_vignette_roundness;
  layout(offset = 76) float qx_final_in_vignette_smoothness;
  layout(offset = 80) float qx_final_in_gamma;
  layout(offset = 84) float qx_final_in_chromatic_aberration;
  layout(offset = 88) int qx_final_in_vignette_mode;
  layout(offset = 92) uint qx_final_in_canvas_idx;
  layout(offset = 96) vec3 qx_final_in_flash_color;
  layout(offset = 108) float qx_final_in_flash;
  layout(offset = 112) vec3 qx_final_in_edge_tint_color;
  layout(offset = 124) float qx_final_in_edge_tint_amount;
  layout(offset = 128) vec3 qx_final_in_desaturate_tint;
  layout(offset = 140) float qx_final_in_desaturate;
  layout(offset = 144) vec4 qx_final_in_edge_tint_pulse4;
  layout(offset = 160) vec2 qx_final_in_vignette_inner_outer;
  layout(offset = 168) float qx_final_in_canvas_strength;
  layout(offset = 172) float qx_final_in_canvas_scale;
  layout(offset = 176) float qx_final_in_fade;
  layout(offset = 180) float qx_final_in_grain;
  layout(offset = 184) float qx_final_in_time;
  layout(offset = 188) uint qx_final_in_tile_samples;
  layout(offset = 192) vec3 qx_final_in_edge_tint2_color;
  layout(offset = 204) float qx_final_in_edge_tint2_amount;
  layout(offset = 208) float qx_final_in_edge_tint2_pulse;
  layout(offset = 212) float qx_final_in_edge_tint2_pulse_rate;
  layout(offset = 216) float qx_final_in_edge_tint2_inner;
  layout(offset = 220) float qx_final_in_edge_tint2_outer;
  layout(offset = 224) float qx_final_in_dither;
  layout(offset = 228) float qx_final_in_speed_blur;
  layout(offset = 232) int qx_final_in_debug_nan;
  layout(offset = 236) float qx_final_in_fp_pad1;
};

// The table's coordinate of a linear value (the bake's domain), trilinear between its entries.
vec3 grade(vec3 c) {
  vec3 u = clamp(0.0785286 * log2(5.5555558 * max(c, vec3(0.0)) + 0.047996) + 0.3440291, 0.0, 1.0) * 31.0;
  ivec3 i0 = ivec3(min(floor(u), vec3(30.0)));
  vec3 f = u - vec3(i0);
  vec3 acc = vec3(0.0);
  for (int k = 0; k < 8; k++) {
    ivec3 o = ivec3(k & 1, (k >> 1) & 1, k >> 2);
    ivec3 e = i0 + o;
    vec3 w = mix(1.0 - f, f, vec3(o));
    acc += w.x * w.y * w.z * texelFetch(sampler2D(final_grade_lut, final_point), ivec2(e.r + 32 * e.b, e.g), 0).rgb;
  }
  return acc;
}

#ifdef FINAL_COLOR_ARRAY
vec3 fetch(ivec2 q, ivec2 size) { return texelFetch(sampler2DArray(final_color, final_point), ivec3(clamp(q, ivec2(0), size - 1), FINAL_VIEW), 0).rgb; }
ivec2 color_size() { return textureSize(sampler2DArray(final_color, final_point), 0).xy; }
#else
vec3 fetch(ivec2 q, ivec2 size) { return texelFetch(sampler2D(final_color, final_point), clamp(q, ivec2(0), size - 1), 0).rgb; }
ivec2 color_size() { return textureSize(sampler2D(final_color, final_point), 0); }
#endif

// The colour input at a texel: with the source effects (chromatic aberration: red and blue
// fetched that many texels outward from the centre; speed blur: 4 taps toward the centre), then
// the sharpening of the variant (CAS: contrast-adaptive 4-neighbour sharpening; RCAS: the same
// limited so that no channel leaves its neighbours' range).
vec3 fetch_source(ivec2 q, ivec2 size, vec2 at) {
  vec3 c = fetch(q, size);
#ifdef FX_SOURCE
  vec2 dir = at - 0.5;
  if (qx_final_in_chromatic_aberration > 0.0) {
    ivec2 o = ivec2(round(dir * qx_final_in_chromatic_aberration * 2.0));
    c = vec3(fetch(q + o, size).r, c.g, fetch(q - o, size).b);
  }
  if (qx_final_in_speed_blur > 0.0) {
    vec3 acc = c;
    for (int k = 1; k <= 4; k++) acc += fetch(q - ivec2(round(dir * qx_final_in_speed_blur * float(k) * 4.0)), size);
    c = acc / 5.0;
  }
#endif
#if defined(SHARPEN_CAS) || defined(SHARPEN_RCAS)
  if (final_step(FINAL_OFF_SHARPEN) && qx_final_in_sharpen_mode != 0 && qx_final_in_sharpen > 0.0) {
    vec3 n = fetch(q + ivec2(0, -1), size), s = fetch(q + ivec2(0, 1), size), w = fetch(q + ivec2(-1, 0), size),
         e = fetch(q + ivec2(1, 0), size);
    vec3 mn = min(c, min(min(n, s), min(w, e))), mx = max(c, max(max(n, s), max(w, e)));
    vec3 amount = qx_final_in_sharpen * clamp(min(mn, 1.0 - mx) / max(mx, vec3(1e-4)), 0.0, 1.0);
    vec3 sharp = c + (4.0 * c - n - s - w - e) * amount * 0.25;
#ifdef SHARPEN_RCAS
    sharp = clamp(sharp, mn, mx);
#endif
    c = max(sharp, vec3(0.0));
  }
#endif
  return c;
}

#ifdef FINAL_FEATURE_INPUTS
// A feature image's light at `at`: its input block's first words are {scale as f32 bits, index}.
float feature_scale(uvec2 block) {
  float scale = uintBitsToFloat(block.x);
  return block.y == 0xFFFFFFFFu || !(scale > 0.0) ? 0.0 : scale;
}
vec3 add_feature_light(vec3 c, vec2 at) {
  if (!final_step(FINAL_OFF_FEATURE_LIGHT)) return c;
  float rays = feature_scale(qx_lighting._QxGodRaysInput.words[0].xy);
  float flare = feature_scale(qx_lighting._QxLensFlareInput.words[0].xy);
  if (rays > 0.0) c += rays * max(textureLod(sampler2D(final_god_rays, final_linear), at, 0.0).rgb, vec3(0.0));
  if (flare > 0.0) c += flare * max(textureLod(sampler2D(final_lens_flare, final_linear), at, 0.0).rgb, vec3(0.0));
  return c;
}
#endif

#ifdef FX_DISPLAY
// Display effects in this order: the canvas (its texture tiled every canvas_tile_px pixels,
// multiplied in by strength), the two edge tints (toward their colour by distance from the
// centre between inner and outer, pulsing with the time), desaturation toward the luminance
// times its tint, the flash toward its colour and the fade toward black.
float edge_weight(vec2 at, float inner, float outer, float amount, float pulse, float rate) {
  float d = length(at - 0.5) * 2.0;
  float w = smoothstep(inner, max(outer, inner + 1e-4), d);
  return clamp(w * (amount + abs(pulse) * (0.5 + 0.5 * sin(qx_final_in_time * rate * 6.2831853))), 0.0, 1.0);
}
vec3 display_effects(vec3 c, vec2 at) {
  if (qx_final_in_canvas_strength > 0.0) {
    ivec2 csize = textureSize(sampler2D(final_canvas, final_point), 0);
    ivec2 t = ivec2(fract(gl_FragCoord.xy * qx_final_in_canvas_scale) * vec2(csize));
    c = mix(c, c * texelFetch(sampler2D(final_canvas, final_point), t, 0).rgb, qx_final_in_canvas_strength);
  }
  c = mix(c, qx_final_in_edge_tint_color,
          edge_weight(at, qx_final_in_edge_tint_pulse4.z, qx_final_in_edge_tint_pulse4.w, qx_final_in_edge_tint_amount,
                      qx_final_in_edge_tint_pulse4.x, qx_final_in_edge_tint_pulse4.y));
  c = mix(c, qx_final_in_edge_tint2_color,
          edge_weight(at, qx_final_in_edge_tint2_inner, qx_final_in_edge_tint2_outer, qx_final_in_edge_tint2_amount,
                      qx_final_in_edge_tint2_pulse, qx_final_in_edge_tint2_pulse_rate));
  c = mix(c, vec3(dot(c, vec3(0.2126729, 0.7151522, 0.072175))) * qx_final_in_desaturate_tint, qx_final_in_desaturate);
  c = mix(c, qx_final_in_flash_color, qx_final_in_flash);
  return c * (1.0 - qx_final_in_fade);
}
#endif

#ifdef FX_NOISE
// Grain: a centred hash of the pixel and the time scaled by grain; dither: +-0.5 / 255 of a hash.
float hash(vec2 p) { return fract(sin(dot(p, vec2(12.9898, 78.233))) * 43758.5453); }
// With grain 0 the grain step only clamps the (finite) colour at 0; dither 0 leaves it as it is.
vec3 noise_effects(vec3 c, ivec2 p) {
  if (final_step(FINAL_OFF_GRAIN)) {
    float g = hash(vec2(p) + fract(qx_final_in_time) * 17.0) - 0.5;
    c = max(c + c * g * qx_final_in_grain, vec3(0.0));
  } else {
    c = max(c, vec3(0.0));
  }
  if (final_step(FINAL_OFF_DITHER)) c += (hash(vec2(p) * 1.37 + 3.1) - 0.5) / 255.0 * qx_final_in_dither;
  return c;
}
#endif

float vignette(vec2 p) {
  vec2 d = (p - qx_final_in_vignette_center) * vec2(qx_final_in_vignette_roundness, 1.0);
  float r = clamp(length(d) * 2.0, 0.0, 1.0);
  return qx_final_in_vignette_intensity * pow(r, max(qx_final_in_vignette_smoothness, 0.01));
}

// The display value of a linear HDR colour at output pixel p: post exposure, the pre-tonemap
// vignette, the grade table, brightness, gamma, the post-tonemap vignette and the effects.
vec3 finish(vec3 c, vec2 at, ivec2 p) {
  c *= exp2(qx_final_in_post_exposure);
  if (final_step(FINAL_OFF_VIGNETTE_PRE) && qx_final_in_vignette_mode == 0 && qx_final_in_vignette_intensity > 0.0)
    c = mix(c, c * qx_final_in_vignette_color, vignette(at));
  c = grade(c);
  c = max(c + qx_final_in_brightness, vec3(0.0));
  if (final_step(FINAL_OFF_GAMMA) && qx_final_in_gamma != 0.0) c = pow(c, vec3(1.0 / (1.0 + qx_final_in_gamma)));
  if (final_step(FINAL_OFF_VIGNETTE_POST) && qx_final_in_vignette_mode == 1 && qx_final_in_vignette_intensity > 0.0)
    c = mix(c, qx_final_in_vignette_color, vignette(at));
#ifdef FX_DISPLAY
  c = display_effects(c, at);
#endif
#ifdef FX_NOISE
  c = noise_effects(c, p);
#endif
  if (qx_final_in_debug_nan != 0 && any(isnan(c))) c = vec3(1.0, 0.0, 1.0);
  return c;
}

#ifdef FINAL_TILE
// One in-tile sample through the final (pass-through shows it ungraded); alpha is its coverage.
vec4 tile_sample(vec4 t, float coverage, vec2 at, ivec2 p) {
  vec3 c = t.rgb;
#ifdef FINAL_TILE_COV
  c = coverage > 0.0 ? c / coverage : vec3(0.0);
#endif
  if (qx_final_in_debug_passthrough == 0) c = finish(c, at, p);
#ifdef FINAL_TILE_COV
  c *= coverage;
#endif
  return vec4(c, coverage);
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec2 at = (vec2(p) + 0.5) / max(qx_final_in_output_size, vec2(1.0));
  ivec3 q = ivec3(p, FINAL_VIEW);
#ifdef FINAL_TILE_MS
  int n = clamp(int(qx_final_in_tile_samples), 1, 16);
  vec4 acc = vec4(0.0);
  for (int s = 0; s < n; s++) {
#ifdef FINAL_TILE_COV
    float coverage = clamp(texelFetch(qx_tile_coverage, q, s).r, 0.0, 1.0);
#else
    float coverage = 1.0;
#endif
    acc += tile_sample(texelFetch(qx_tile_color, q, s), coverage, at, p);
  }
  out_color = acc / float(n);
#else
#ifdef FINAL_TILE_COV
  float coverage = clamp(texelFetch(qx_tile_coverage, q, 0).r, 0.0, 1.0);
#else
  float coverage = 1.0;
#endif
  out_color = tile_sample(texelFetch(qx_tile_color, q, 0), coverage, at, p);
#endif
}
#else
void main() {
  ivec2 size = color_size();
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 src = min(ivec2(vec2(p) * vec2(size) / max(qx_final_in_output_size, vec2(1.0))), size - 1);
  vec3 c = fetch_source(src, size, (vec2(p) + 0.5) / max(qx_final_in_output_size, vec2(1.0)));
  if (qx_final_in_debug_passthrough != 0) {
    out_color = vec4(c, 1.0);
    return;
  }
  vec2 at = (vec2(p) + 0.5) / max(qx_final_in_output_size, vec2(1.0));
#ifdef FINAL_FEATURE_INPUTS
  c = add_feature_light(c, at);
#endif
  c = finish(c, at, p);
#ifdef FX_SPLIT
  // The split final grades at render size for a spatial upscaler: its RGBA8 target keeps the
  // display values sRGB-encoded (the upscaler decodes them after filtering).
  c = clamp(c, 0.0, 1.0);
  c = mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
#endif
  out_color = vec4(c, 1.0);
}
#endif
