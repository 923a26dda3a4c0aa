// The final output chain's CPU half: the post-processing parameters and their reflected ranges,
// the effect mask and the effects pipeline table, the _FinalParams and grade _Params blocks, the
// DIRECT-output warning and the setters of the frame's final (sharpening, post colour, spatial
// upscaler).
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_internal.h"
#include "os/core/os_log.h"

// Turns the post-processing parameters into the frame's last full-screen draw. Setting parameters
// clamps them into the final state; from there one block feeds the colour grade, baked into a
// lookup table when its bytes change, and another feeds the draw itself. Each frame begins by
// resetting the sharpening and colour overrides and updating the grade. Features may then set
// those overrides while recording, and renderer_final_record chooses a program and draws.
// Pipelines are made on demand and kept per target layout, with the default program standing in
// while an effects variant is not ready.
static const char* RCH = "rendering";

static const u32 grade_lut_bake_words[] = {
#include "grade_lut_bake.comp.inc"
};
static const u32 standard_final_fs_words[] = {
#include "standard_final.frag.inc"
};
// The effects variants of the final, by program name.
static const u32 final_fx_source_plain_words[] = {
#include "standard_final_fx_source_plain.frag.inc"
};
static const u32 final_fx_source_cas_words[] = {
#include "standard_final_fx_source_cas.frag.inc"
};
static const u32 final_fx_source_rcas_words[] = {
#include "standard_final_fx_source_rcas.frag.inc"
};
static const u32 final_fx_display_words[] = {
#include "standard_final_fx_display.frag.inc"
};
static const u32 final_fx_source_display_plain_words[] = {
#include "standard_final_fx_source_display_plain.frag.inc"
};
static const u32 final_fx_source_display_cas_words[] = {
#include "standard_final_fx_source_display_cas.frag.inc"
};
static const u32 final_fx_source_display_rcas_words[] = {
#include "standard_final_fx_source_display_rcas.frag.inc"
};
static const u32 final_fx_noise_words[] = {
#include "standard_final_fx_noise.frag.inc"
};
static const u32 final_fx_source_noise_plain_words[] = {
#include "standard_final_fx_source_noise_plain.frag.inc"
};
static const u32 final_fx_source_noise_cas_words[] = {
#include "standard_final_fx_source_noise_cas.frag.inc"
};
static const u32 final_fx_source_noise_rcas_words[] = {
#include "standard_final_fx_source_noise_rcas.frag.inc"
};
static const u32 final_fx_display_noise_words[] = {
#include "standard_final_fx_display_noise.frag.inc"
};
static const u32 final_fx_source_display_noise_plain_words[] = {
#include "standard_final_fx_source_display_noise_plain.frag.inc"
};
static const u32 final_fx_source_display_noise_cas_words[] = {
#include "standard_final_fx_source_display_noise_cas.frag.inc"
};
static const u32 final_fx_source_display_noise_rcas_words[] = {
#include "standard_final_fx_source_display_noise_rcas.frag.inc"
};
// The length is in bytes, taken with sizeof from the word array, not a word count.
struct FinalProgram {
  const char* name;
  const u32* words;
  u32 bytes;
};
// FINAL_PROGRAM(fx_display) gives the name "standard_final_fx_display" and the array
// final_fx_display_words. The name has to equal the string in renderer_final_fx_program, because
// final_pipeline joins the two by comparing text.
#define FINAL_PROGRAM(n) {"standard_final_" #n, final_##n##_words, sizeof(final_##n##_words)}
// Fifteen programs serve 7 masks x 3 sharpening columns: the four masks with the source bit need
// three each (12), and the other three masks need one each.
static const FinalProgram kFinalPrograms[15] = {
    FINAL_PROGRAM(fx_source_plain),
    FINAL_PROGRAM(fx_source_cas),
    FINAL_PROGRAM(fx_source_rcas),
    FINAL_PROGRAM(fx_display),
    FINAL_PROGRAM(fx_source_display_plain),
    FINAL_PROGRAM(fx_source_display_cas),
    FINAL_PROGRAM(fx_source_display_rcas),
    FINAL_PROGRAM(fx_noise),
    FINAL_PROGRAM(fx_source_noise_plain),
    FINAL_PROGRAM(fx_source_noise_cas),
    FINAL_PROGRAM(fx_source_noise_rcas),
    FINAL_PROGRAM(fx_display_noise),
    FINAL_PROGRAM(fx_source_display_noise_plain),
    FINAL_PROGRAM(fx_source_display_noise_cas),
    FINAL_PROGRAM(fx_source_display_noise_rcas)};
#undef FINAL_PROGRAM

// ---- parameters -------------------------------------------------------------------------------------

void post_processing_neutral(PostProcessingParams* p) {
  // Contrast, saturation and the mixers are stored as offsets that packing adds to 1, so zero
  // leaves them at rest. The colour filter is stored as it is and needs its ones set.
  memset(p, 0, sizeof(*p));
  p->color_filter = v3{1, 1, 1};
}

// NaN takes the minimum, or the maximum when only that exists.
static void clamp_min(f32* v, f32 lo) {
  // Written as a negated >= because comparisons with NaN are false: v < lo would let a NaN
  // through.
  if (!(*v >= lo)) *v = lo;
}
static void clamp_range(f32* v, f32 lo, f32 hi) {
  // The lower test also replaces a NaN, so the upper test below deals with an ordinary number;
  // plus infinity becomes hi.
  if (!(*v >= lo)) *v = lo;
  if (*v > hi) *v = hi;
}

// Works in place. Fields not listed here, such as the colours, pulses and inner and outer radii,
// keep the caller's values.
void post_processing_clamp(PostProcessingParams* p) {
  clamp_min(&p->exposure, 0.0f);
  clamp_range(&p->contrast, -1.0f, 1.0f);
  clamp_range(&p->brightness, -1.0f, 1.0f);
  clamp_range(&p->saturation, -1.0f, 1.0f);
  clamp_min(&p->gamma, -0.9f);
  clamp_range(&p->hue_shift, -0.5f, 0.5f);
  clamp_range(&p->white_balance_temperature, -100.0f, 100.0f);
  clamp_range(&p->white_balance_tint, -100.0f, 100.0f);
  clamp_range(&p->vignette_intensity, 0.0f, 1.0f);
  clamp_range(&p->vignette_smoothness, 0.0f, 1.0f);
  clamp_min(&p->bloom_intensity, 0.0f);
  clamp_min(&p->bloom_threshold, 0.0f);
  clamp_range(&p->bloom_scatter, 0.0f, 1.0f);
  clamp_min(&p->bloom_clamp, 0.0f);
  clamp_range(&p->split_balance, -1.0f, 1.0f);
  clamp_min(&p->display_saturation, -1.0f);
  clamp_range(&p->display_s_curve, 0.0f, 1.0f);
  clamp_min(&p->chromatic_aberration, 0.0f);
  clamp_min(&p->canvas_strength, 0.0f);
  clamp_min(&p->edge_tint_amount, 0.0f);
  clamp_range(&p->desaturate, 0.0f, 1.0f);
  clamp_range(&p->flash, 0.0f, 1.0f);
  clamp_range(&p->fade, 0.0f, 1.0f);
  clamp_min(&p->grain, 0.0f);
  clamp_min(&p->dither, 0.0f);
  clamp_min(&p->speed_blur, 0.0f);
  clamp_min(&p->edge_tint2_amount, 0.0f);
  clamp_min(&p->dof_focus_distance, 0.0f);
  clamp_min(&p->dof_aperture, 0.0f);
  clamp_range(&p->dof_blade_curvature, 0.0f, 1.0f);
  clamp_min(&p->dof_range_start, 0.0f);
  clamp_min(&p->dof_range_end, 0.0f);
  // An unknown curve would reach the programs as an index: it counts as none.
  if (p->tonemap_mode > TONEMAP_ACES_FITTED) p->tonemap_mode = TONEMAP_NONE;
  if (p->vignette_mode > VIGNETTE_POST_TONEMAP) p->vignette_mode = VIGNETTE_PRE_TONEMAP;
}

// Tells only that a handle was set. Whether its texture still exists is asked each frame through
// live_index.
static bool canvas_set(const PostProcessingParams* p) { return (p->canvas_texture >> 32) != 0; }

// Bit 1 stands for source effects, 2 for display effects and 4 for noise; the sum is the row in
// the program table. A flash of 0.5 with a grain of 0.2 gives 2 + 4 = 6.
u32 post_processing_fx_mask(const PostProcessingParams* p) {
  // Sets every bit, although renderer_final_record leaves the effects variants aside while
  // debug_nan is on.
  if (p->debug_nan) return 7;
  u32 m = 0;
  if (p->chromatic_aberration > 0.0f || p->speed_blur > 0.0f) m |= 1;
  bool canvas = canvas_set(p) && p->canvas_tile_px > 0.0f && p->canvas_strength > 0.0f;
  // A pulse may be negative, so its size is added to the steady amount: a pulse of -0.3 with an
  // amount of 0 still switches the display effects on.
  if (canvas || fabsf(p->edge_tint_pulse) + p->edge_tint_amount > 0.0f || fabsf(p->edge_tint2_pulse) + p->edge_tint2_amount > 0.0f ||
      p->desaturate > 0.0f || p->flash != 0.0f || p->fade != 0.0f)
    m |= 2;
  if (p->grain > 0.0f || p->dither > 0.0f) m |= 4;
  return m;
}

static bool v3_nonzero(v3 v) { return v.x != 0.0f || v.y != 0.0f || v.z != 0.0f; }

// Names one active effect for the DIRECT warning, in a fixed order, or returns null when none of
// the tested settings is active. The strings are literals and need no freeing.
const char* post_processing_first_effect(const PostProcessingParams* p) {
  if (post_processing_fx_mask(p)) return "a source, display or noise effect";
  if (p->bloom_intensity > 0.0f) return "bloom";
  if (p->vignette_intensity > 0.0f) return "the vignette";
  if (p->tonemap_mode != 0 || p->post_exposure != 0.0f) return "tonemapping or post exposure";
  bool grade = p->contrast != 0.0f || p->brightness != 0.0f || p->saturation != 0.0f || p->gamma != 0.0f || p->hue_shift != 0.0f ||
               p->white_balance_temperature != 0.0f || p->white_balance_tint != 0.0f || p->color_filter.x != 1.0f ||
               p->color_filter.y != 1.0f || p->color_filter.z != 1.0f || v3_nonzero(p->split_shadows) || v3_nonzero(p->split_highlights) ||
               v3_nonzero(p->mixer_red) || v3_nonzero(p->mixer_green) || v3_nonzero(p->mixer_blue) || p->display_saturation != 0.0f ||
               v3_nonzero(p->display_shadow_tint) || v3_nonzero(p->display_highlight_tint) || p->display_s_curve != 0.0f ||
               v3_nonzero(p->display_gain) || v3_nonzero(p->display_lift) || v3_nonzero(p->display_midtone_tint);
  return grade ? "a colour grade" : nullptr;
}

// ---- parameter blocks -------------------------------------------------------------------------------

static void put_f(u8* out, u32 at, f32 v) { memcpy(out + at, &v, 4); }
static void put_u(u8* out, u32 at, u32 v) { memcpy(out + at, &v, 4); }
static void put_i(u8* out, u32 at, i32 v) { memcpy(out + at, &v, 4); }
// Fills 12 bytes and leaves the fourth word of a 16-byte row free for a scalar: the vignette
// colour takes 48 to 59 and its intensity sits at 60.
static void put_v3(u8* out, u32 at, v3 v) {
  put_f(out, at, v.x);
  put_f(out, at + 4, v.y);
  put_f(out, at + 8, v.z);
}
static v3 add1(v3 v) { return v3{v.x + 1.0f, v.y + 1.0f, v.z + 1.0f}; }
static f32 get_f(const u8* in, u32 at) {
  f32 v;
  memcpy(&v, in + at, 4);
  return v;
}
// Copies the bytes out, so the offset needs no alignment; get_i reuses the same bits as a signed
// number.
static u32 get_u(const u8* in, u32 at) {
  u32 v;
  memcpy(&v, in + at, 4);
  return v;
}
static i32 get_i(const u8* in, u32 at) { return (i32)get_u(in, at); }

// The offsets are a contract with the program's block and with final_steps_off, which reads
// several of them back. Moving a field means changing it in each of those places.
void renderer_final_params_pack(const PostProcessingParams* p, const RendererFinalFrame* f, u8 out[RENDERER_FINAL_PARAMS_SIZE]) {
  // Cleared first so that bytes no field covers have a fixed value.
  memset(out, 0, RENDERER_FINAL_PARAMS_SIZE);
  // A nonzero sample count means TILE output. Sharpening, chromatic aberration and speed blur are
  // then written as 0 whatever the parameters ask.
  bool tile = f->tile_samples > 0;
  put_u(out, 0, f->color_idx);
  put_u(out, 4, f->grade_lut_idx);
  put_u(out, 8, f->depth_idx);
  put_u(out, 12, f->velocity_idx);
  put_u(out, 16, f->material_offset);
  put_i(out, 20, tile ? 0 : f->sharpen_mode);
  put_i(out, 24, f->passthrough);
  put_f(out, 28, p->post_exposure);
  put_f(out, 32, f->output_w);
  put_f(out, 36, f->output_h);
  put_f(out, 40, tile ? 0.0f : f->sharpen);
  put_f(out, 44, p->brightness);
  put_v3(out, 48, p->vignette_color);
  // The pre-tonemap mode scales the intensity by 3, so 0.4 becomes 1.2; the other mode passes it
  // unchanged.
  put_f(out, 60, p->vignette_mode == VIGNETTE_PRE_TONEMAP ? p->vignette_intensity * 3.0f : p->vignette_intensity);
  put_f(out, 64, p->vignette_center[0]);
  put_f(out, 68, p->vignette_center[1]);
  // A rounded vignette gets the window's aspect, 1920 / 1080 or about 1.78. A window height of 0
  // gives 1 and avoids the division.
  put_f(out, 72, p->vignette_rounded ? (f->window_h == 0.0f ? 1.0f : f->window_w / f->window_h) : 1.0f);
  put_f(out, 76, p->vignette_smoothness * 5.0f);
  put_f(out, 80, p->gamma);
  put_f(out, 84, tile ? 0.0f : p->chromatic_aberration);
  put_i(out, 88, p->vignette_mode == VIGNETTE_POST_TONEMAP ? 1 : 0);
  // A canvas whose texture is gone counts as no canvas.
  bool canvas = canvas_set(p) && p->canvas_tile_px > 0.0f && f->canvas_idx != 0xFFFFFFFFu;
  // Without a canvas the neutral texture's index is written, and strength and scale become 0
  // further down. The test for a positive tile size also guards the division there: 64 pixels give
  // 1 / 64 = 0.015625.
  put_u(out, 92, canvas ? f->canvas_idx : f->neutral_idx);
  put_v3(out, 96, p->flash_color);
  put_f(out, 108, p->flash);
  put_v3(out, 112, p->edge_tint_color);
  put_f(out, 124, p->edge_tint_amount);
  put_v3(out, 128, p->desaturate_tint);
  put_f(out, 140, p->desaturate);
  put_f(out, 144, p->edge_tint_pulse);
  put_f(out, 148, p->edge_tint_pulse_rate);
  put_f(out, 152, p->edge_tint_inner);
  put_f(out, 156, p->edge_tint_outer);
  put_f(out, 160, p->vignette_inner);
  put_f(out, 164, p->vignette_outer);
  put_f(out, 168, canvas ? p->canvas_strength : 0.0f);
  put_f(out, 172, canvas ? 1.0f / p->canvas_tile_px : 0.0f);
  put_f(out, 176, p->fade);
  put_f(out, 180, p->grain);
  put_f(out, 184, f->time);
  put_u(out, 188, f->tile_samples);
  put_v3(out, 192, p->edge_tint2_color);
  put_f(out, 204, p->edge_tint2_amount);
  put_f(out, 208, p->edge_tint2_pulse);
  put_f(out, 212, p->edge_tint2_pulse_rate);
  put_f(out, 216, p->edge_tint2_inner);
  put_f(out, 220, p->edge_tint2_outer);
  put_f(out, 224, p->dither);
  put_f(out, 228, tile ? 0.0f : p->speed_blur);
  put_i(out, 232, p->debug_nan ? 1 : 0);
}

// Finds the white point that the temperature and tint describe and returns one gain for each of
// three cone-like responses.
void renderer_white_balance_coefficients(f32 temperature, f32 tint, f32 out[3]) {
  f64 t1 = temperature / 65.0, t2 = tint / 65.0;
  // The slope differs by sign: -65 gives t1 = -1 and x = 0.41271, while +65 gives t1 = 1 and x =
  // 0.26271.
  f64 x = 0.31271 - t1 * (t1 < 0.0 ? 0.1 : 0.05);
  // The polynomial follows the daylight curve, and the tint moves y off it, by 0.05 for a tint of
  // 65.
  f64 y = 2.87 * x - 3.0 * x * x - 0.27509508 + 0.05 * t2;
  // Converts chromaticity to X and Z with Y taken as 1, which is why the middle term of the three
  // sums below is a bare constant.
  f64 X = x / y, Z = (1.0 - x - y) / y;
  f64 l = 0.7328 * X + 0.4296 - 0.1624 * Z;
  f64 m = -0.7036 * X + 1.6975 + 0.0061 * Z;
  f64 s = 0.0030 * X + 0.0136 + 0.9834 * Z;
  // The numerators are the responses of the neutral white. With temperature and tint 0, x =
  // 0.31271 and y is about 0.32902, l comes to about 0.94924, and the gain is about 1.
  out[0] = (f32)(0.949237 / l);
  out[1] = (f32)(1.03542 / m);
  out[2] = (f32)(1.08728 / s);
}

void renderer_grade_params_pack(const PostProcessingParams* p, u8 out[RENDERER_GRADE_PARAMS_SIZE]) {
  // The clearing matters beyond tidiness: renderer_final_update_grade compares the whole block,
  // including the gaps at 164 to 175, 188 to 191 and 204 to 207, and stray bytes there would force
  // needless bakes.
  memset(out, 0, RENDERER_GRADE_PARAMS_SIZE);
  f32 wb[3];
  renderer_white_balance_coefficients(p->white_balance_temperature, p->white_balance_tint, wb);
  put_v3(out, 0, v3{wb[0], wb[1], wb[2]});
  // An offset becomes a factor: -1 gives 0, 0 gives 1 and 1 gives 2.
  put_f(out, 12, p->contrast + 1.0f);
  put_v3(out, 16, p->color_filter);
  put_f(out, 28, p->saturation + 1.0f);
  put_f(out, 32, p->hue_shift);
  put_f(out, 36, p->exposure);
  put_i(out, 40, (i32)p->tonemap_mode);
  put_i(out, 44, p->tonemap_mode == TONEMAP_ACES ? 1 : 0);
  // The split tints are stored around 0 and packed around 0.5, so an unset tint becomes mid grey.
  // The switch at 76 tests the stored values, before that shift.
  put_v3(out, 48, v3{p->split_shadows.x + 0.5f, p->split_shadows.y + 0.5f, p->split_shadows.z + 0.5f});
  put_f(out, 60, p->split_balance);
  put_v3(out, 64, v3{p->split_highlights.x + 0.5f, p->split_highlights.y + 0.5f, p->split_highlights.z + 0.5f});
  put_i(out, 76, v3_nonzero(p->split_shadows) || v3_nonzero(p->split_highlights) ? 1 : 0);
  // The three mixer rows are offsets from the identity matrix. A red row of (-0.2, 0.1, 0) is
  // packed as (0.8, 0.1, 0), and zeros leave the channel unmixed.
  put_v3(out, 80, v3{1.0f + p->mixer_red.x, p->mixer_red.y, p->mixer_red.z});
  put_i(out, 92, v3_nonzero(p->mixer_red) || v3_nonzero(p->mixer_green) || v3_nonzero(p->mixer_blue) ? 1 : 0);
  put_v3(out, 96, v3{p->mixer_green.x, 1.0f + p->mixer_green.y, p->mixer_green.z});
  put_f(out, 108, p->display_saturation + 1.0f);
  put_v3(out, 112, v3{p->mixer_blue.x, p->mixer_blue.y, 1.0f + p->mixer_blue.z});
  put_f(out, 124, p->display_s_curve);
  put_v3(out, 128, add1(p->display_shadow_tint));
  put_f(out, 140, p->display_shadow_range);
  put_v3(out, 144, add1(p->display_highlight_tint));
  put_f(out, 156, p->display_highlight_start);
  // The shadow range and highlight start are left out of this test: on their own they do not
  // switch the display grade on.
  bool display = p->display_saturation != 0.0f || v3_nonzero(p->display_shadow_tint) || v3_nonzero(p->display_highlight_tint) ||
                 p->display_s_curve != 0.0f || v3_nonzero(p->display_gain) || v3_nonzero(p->display_lift) || v3_nonzero(p->display_midtone_tint);
  put_i(out, 160, display ? 1 : 0);
  put_v3(out, 176, add1(p->display_gain));
  put_v3(out, 192, p->display_lift);
  put_v3(out, 208, add1(p->display_midtone_tint));
}

// ---- the effects table --------------------------------------------------------------------------------

const char* renderer_final_fx_program(u32 mask, u32 s) {
  // The row is the mask from post_processing_fx_mask and the column the sharpening: 0 plain, 1
  // cas, 2 rcas. Mask 5 with column 1 gives the source and noise program with cas. Rows without
  // the source bit repeat one name across the columns, which fill_fx_table relies on.
  static const char* rows[8][3] = {
      {nullptr, nullptr, nullptr},
      {"standard_final_fx_source_plain", "standard_final_fx_source_cas", "standard_final_fx_source_rcas"},
      {"standard_final_fx_display", "standard_final_fx_display", "standard_final_fx_display"},
      {"standard_final_fx_source_display_plain", "standard_final_fx_source_display_cas", "standard_final_fx_source_display_rcas"},
      {"standard_final_fx_noise", "standard_final_fx_noise", "standard_final_fx_noise"},
      {"standard_final_fx_source_noise_plain", "standard_final_fx_source_noise_cas", "standard_final_fx_source_noise_rcas"},
      {"standard_final_fx_display_noise", "standard_final_fx_display_noise", "standard_final_fx_display_noise"},
      {"standard_final_fx_source_display_noise_plain", "standard_final_fx_source_display_noise_cas",
       "standard_final_fx_source_display_noise_rcas"},
  };
  // Row 0 has no program, so a mask of 0 returns null just like an index out of range.
  return mask < 8 && s < 3 ? rows[mask][s] : nullptr;
}

// Fills the table: one pipeline per distinct program, a cell equal to the previous one reuses it.
// `make` (or null) makes a program's pipeline; without a maker the cell keeps a slot without one.
static void fill_fx_table(RendererFinalState* fc) {
  // Filling with 0xFF bytes makes each cell 0xFFFFFFFF, which renderer_final_record reads as
  // having no program. Row 0 is never filled and keeps that value.
  memset(fc->fx_pipelines, 0xFF, sizeof(fc->fx_pipelines));
  const char* prev = nullptr;
  u32 prev_index = 0xFFFFFFFFu;
  for (u32 m = 1; m < 8; m++) {
    for (u32 s = 0; s < 3; s++) {
      const char* name = renderer_final_fx_program(m, s);
      // Comparing with the previous name is enough, because equal names stand next to each other
      // in a row of the table.
      if (prev && !strcmp(prev, name)) {
        fc->fx_pipelines[m][s] = prev_index;
        continue;
      }
      if (fc->pipeline_count >= 24) continue;
      u32 idx = fc->pipeline_count++;
      // Only the name is recorded. final_pipeline makes the pipeline once the output pass's layout
      // is known, and the 0 below marks it as not made yet.
      fc->pipeline_programs[idx] = name;
      fc->pipelines[idx] = 0;
      fc->fx_pipelines[m][s] = idx;
      prev = name;
      prev_index = idx;
    }
  }
}

// ---- the renderer's side ------------------------------------------------------------------------------

// The grade table (1024 x 32 RGBA32F) and its bake program, made at start-up with a device.
static void grade_resources(RendererState* r, RendererFinalState* fc) {
  // Without these resources renderer_final_update_grade returns early, grade_valid stays 0, and
  // renderer_final_record draws nothing in its full-screen path.
  if (!gpu_created() || r->direct) return;
  GpuStorageTextureDesc sd = {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA32F, 1024, 32, 1, 1, 1};
  fc->grade_lut = gpu_make_storage_texture(&sd);
  GpuComputePipelineDesc* cd = (GpuComputePipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuComputePipelineDesc), 16, 1);
  cd->name = "grade_lut_bake";
  cd->cs_code = grade_lut_bake_words;
  cd->cs_code_len = sizeof(grade_lut_bake_words);
  cd->uniform_block_count = 1;
  // The block size is the one renderer_grade_params_pack fills, so the two change together.
  cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, RENDERER_GRADE_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_Params")};
  cd->storage_image_count = 1;
  cd->storage_images[0].binding = 0;
  cd->storage_images[0].format = GPU_TEXTURE_FORMAT_RGBA32F;
  // The group size has to agree with the dispatch in renderer_final_update_grade: 128 x 4 groups
  // of 8 x 8 cover 1024 x 32 texels.
  cd->thread_group_x = 8, cd->thread_group_y = 8, cd->thread_group_z = 1;
  fc->grade_pipeline = gpu_make_compute_pipeline(cd);
  r->allocator.free(r->allocator.ctx, cd);
}

// Returns 1 only when a bake was dispatched by this call; 0 covers an unchanged grade as well as
// one that cannot be baked yet.
u32 renderer_final_update_grade(RendererState* r) {
  RendererFinalState* fc = r->final_chain;
  if (!fc || !fc->grade_lut || !fc->grade_pipeline) return 0;
  u8 block[RENDERER_GRADE_PARAMS_SIZE];
  renderer_grade_params_pack(&fc->params, block);
  // The grade depends on nothing but the packed block, so equal bytes mean the table is still
  // right and the dispatch can be skipped.
  if (fc->grade_valid && !memcmp(block, fc->last_grade, sizeof(block))) return 0;
  // While the program is compiling, last_grade is left as it was, so the next frame finds the same
  // difference and tries again.
  if (gpu_compute_pipeline_status(fc->grade_pipeline) != 1) return 0;
  gpu_apply_compute_pipeline(fc->grade_pipeline);
  // On the stack: the renderer's arena gives nothing back.
  GpuComputeBindings b_store;
  memset(&b_store, 0, sizeof(b_store));
  GpuComputeBindings* b = &b_store;
  b->image_count = 1;
  b->images[0] = GpuComputeImageBinding{fc->grade_lut, 0};
  gpu_apply_compute_bindings(b);
  gpu_apply_compute_uniforms(0, block, sizeof(block));
  // 1024 / 8 = 128 groups across and 32 / 8 = 4 down.
  gpu_dispatch(128, 4, 1);
  // The final samples this table later, so the writes have to be finished and visible to reads.
  gpu_texture_barrier(fc->grade_lut, GPU_ACCESS_READ);
  // Remembered only after the dispatch, so an early return above never passes for a finished bake.
  memcpy(fc->last_grade, block, sizeof(block));
  fc->grade_valid = 1;
  fc->grade_bakes++;
  return 1;
}

// ---- the final draw ------------------------------------------------------------------------------------

// A texture handle that still names a live texture: its bindless index; 0xFFFFFFFF otherwise.
void renderer_final_declare_feature_inputs(GpuPipelineDesc* d) {
  // Appends to what the caller has described: the params block must already be in place at index
  // 0, and sampler 0 must be filled in, because it is copied below.
  d->uniform_blocks[d->uniform_block_count++] = {GPU_STAGE_FRAGMENT, RENDERER_QX_LIGHTING_SIZE, 1, 0, renderer_fnv1a32("_QxLighting")};
  // Replaces the caller's count of 2 or 3. Textures 0 to 2 keep their places (colour, grade table,
  // canvas), and 3 and 4 are the two feature images.
  d->texture_binding_count = 5;
  for (u32 k = 0; k < 5; k++) {
    d->texture_bindings[k].stage = GPU_STAGE_FRAGMENT;
    d->texture_bindings[k].texture_binding = k;
    d->texture_bindings[k].array_size = 1;
    d->texture_bindings[k].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  d->sampler_binding_count = 2;
  d->sampler_bindings[1] = d->sampler_bindings[0];
  d->sampler_bindings[1].sampler_type = GPU_SAMPLER_LINEAR_CLAMP;
  d->sampler_bindings[1].binding = 1;
}

// The texture a feature input block names by bindless index: among the outputs live features
// published, the one with that index (0 when none: the block is then treated as naming nothing).
static GpuTexture published_with_index(RendererState* r, u32 index) {
  // This value means no texture. Without the early return it could match an output whose own index
  // lookup failed.
  if (index == 0xFFFFFFFFu) return 0;
  for (u32 i = 0; i < r->feature_count; i++) {
    const RendererFeatureRecord& f = r->features[i];
    if (!f.live) continue;
    for (u32 k = 0; k < f.output_count; k++) {
      GpuTexture t = f.outputs[k].published;
      // The handle test comes first, so an output that has published nothing is never asked for
      // its index.
      if ((t >> 32) && renderer_view_texture_index(r, t) == index) return t;
    }
  }
  return 0;
}

static u32 live_index(GpuTexture t) {
  GpuTextureInfo info = {};
  // Two tests: the handle must have been set, and the device must still know the texture. A canvas
  // freed by its owner fails the second.
  if (!(t >> 32) || !gpu_get_texture_desc(t, &info)) return 0xFFFFFFFFu;
  return gpu_get_descriptor_index(t);
}

// A final program's pipeline for the output pass's layout (made once per layout): slot 24 is the
// default final, slots 0..23 the effects table's programs.
static GpuPipeline final_pipeline(RendererState* r, RendererFinalState* fc, u32 slot) {
  u64 key = renderer_target_layout_key(&r->view_pass_layout, 0x46494E4Cu);
  GpuPipeline* cached = slot < 24 ? &fc->pipelines[slot] : &fc->default_pipeline;
  u64* cached_key = slot < 24 ? &fc->pipeline_keys[slot] : &fc->default_layout_key;
  // Returns the cached pipeline even while it is compiling; callers check its status. A changed
  // layout gives another key, and the pipeline is made anew.
  if (*cached && *cached_key == key) return *cached;
  const u32* words = standard_final_fs_words;
  u32 bytes = sizeof(standard_final_fs_words);
  const char* name = "standard_final";
  bool display = false;
  if (slot < 24) {
    const char* program = fc->pipeline_programs[slot];
    // Finds the code by name. Until a name matches, the default final's code and name stay
    // selected.
    for (const FinalProgram& fp : kFinalPrograms)
      if (program && !strcmp(fp.name, program)) words = fp.words, bytes = fp.bytes, name = fp.name;
    // The program's name decides whether the canvas texture is bound, so a new variant that reads
    // the canvas needs "display" in its name.
    display = strstr(name, "display") != nullptr;
  } else if (r->view_pass_layout.view_count >= 2) {
    words = renderer_final_multiview_program(&bytes);  // the views' colour array, one view a layer
    name = "standard_final_mv";
  }
  GpuPipelineDesc* d = (GpuPipelineDesc*)r->allocator.alloc(r->allocator.ctx, sizeof(GpuPipelineDesc), 16, 1);
  d->name = name;
  u32 vs_bytes = 0;
  d->vs_code = renderer_fullscreen_vs(r->view_pass_layout.view_count, &vs_bytes, nullptr);
  d->vs_code_len = vs_bytes;
  d->fs_code = words;
  d->fs_code_len = bytes;
  d->uniform_block_count = 1;
  d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, RENDERER_FINAL_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_FinalParams")};
  // Colour and grade table, plus the canvas for display programs. The feature inputs further down
  // raise the count to 5.
  d->texture_binding_count = display ? 3 : 2;
  for (u32 k = 0; k < d->texture_binding_count; k++) {
    d->texture_bindings[k].stage = GPU_STAGE_FRAGMENT;
    d->texture_bindings[k].texture_binding = k;
    d->texture_bindings[k].array_size = 1;
    d->texture_bindings[k].bind_mode = GPU_TEX_BIND_SINGLE;
  }
  d->sampler_binding_count = 1;
  d->sampler_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->sampler_bindings[0].sampler_type = GPU_SAMPLER_NEAREST_CLAMP;
  d->cull_mode = GPU_CULL_NONE;
  d->depth_test = 0;
  // The default multi-view final has no feature inputs. This condition has to match the one for
  // inputs in renderer_final_record, or the draw would bind textures and a block the pipeline
  // never declared. It comes after sampler 0 is filled because the helper copies it.
  if (slot < 24 || r->view_pass_layout.view_count < 2) renderer_final_declare_feature_inputs(d);
  d->depth_write = 0;
  pipeline_desc_set_targets(r, &r->view_pass_layout, d);
  // Guards against a layout that yields no colour attachment: the final writes at least one.
  if (!d->color_attachment_count) d->color_attachment_count = 1;
  if (slot == 24 && r->view_pass_layout.view_count >= 2) {
    d->uses_view_index = 1;
    pipeline_set_view_count(d, r->view_pass_layout.view_count);
  }
  // Runs after the targets are set and the attachment count is settled.
  gpu_pipeline_blend_masks(d);
  GpuPipeline p = gpu_make_pipeline(d);
  r->allocator.free(r->allocator.ctx, d);
  *cached = p;
  *cached_key = key;
  fc->final_pipelines_made++;
  return p;
}

// Fills and uploads the frame's _FinalParams for a final over `color`. `split` is the split final
// at render size: the colour input's size stands for the output's, and no sharpening or
// pass-through applies. 0 when the uniform space ran out.
u32 renderer_final_params_upload(RendererState* r, GpuTexture color, u32 split, u32 material_offset, GpuUniformRange* out) {
  // Also leaves a copy of the packed block in last_final, which renderer_final_draw reads to
  // choose the program constant.
  RendererFinalState* fc = r->final_chain;
  GpuTexture debug = r->frame ? r->frame->debug_view : 0;
  RendererFinalFrame f = {};
  f.color_idx = renderer_view_texture_index(r, color);
  f.grade_lut_idx = gpu_get_descriptor_index(fc->grade_lut);
  RendererPipelineRun* run = r->current_run;
  // The depth of the running pipeline's first target is preferred, then the renderer's default
  // depth. With neither, index 0 is written.
  GpuTexture depth = run && run->targets[0] ? gpu_get_render_target_depth(run->targets[0]) : 0;
  if (!depth && r->default_depth) depth = gpu_get_render_target_depth(r->default_depth);
  f.depth_idx = depth ? gpu_get_descriptor_index(depth) : 0;
  GpuTexture neutral = renderer_default_texture_for(r, 0, 0);
  f.neutral_idx = neutral ? gpu_get_descriptor_index(neutral) : 0;
  // The neutral texture stands in for velocity here.
  f.velocity_idx = f.neutral_idx;
  f.material_offset = material_offset;
  f.sharpen = split ? 0.0f : fc->sharpen;
  f.sharpen_mode = split ? 0 : fc->sharpen_mode;
  // Pass-through holds for a debug view or view modes 1 to 3, and never for a split final. The &&
  // and || group binds tighter than the conditional, so the whole test picks 1 or 0.
  f.passthrough = !split && (debug || (r->scene.view_mode >= 1 && r->scene.view_mode <= 3)) ? 1 : 0;
  renderer_final_output_size(r, &f.output_w, &f.output_h);
  if (split) {
    // The split final draws at the size of its input, so that size replaces the output size just
    // computed.
    GpuTextureInfo info = {};
    gpu_get_texture_desc(color, &info);
    f.output_w = (f32)info.width, f.output_h = (f32)info.height;
  }
  f.window_w = (f32)r->output_width, f.window_h = (f32)r->output_height;
  // The canvas is resolved every frame: a texture freed since it was set counts as none.
  f.canvas_idx = live_index(fc->params.canvas_texture);
  f.time = r->scene.time;
  // The sample count is passed on only for TILE output; that is what makes the packer drop the
  // effects it excludes there.
  f.tile_samples = r->output_mode == RENDERER_OUTPUT_TILE ? r->sample_count : 0;
  void* cpu = nullptr;
  *out = gpu_upload_uniforms(RENDERER_FINAL_PARAMS_SIZE, &cpu);
  // A null pointer means the upload got no space. Nothing is packed then, and the caller skips the
  // draw.
  if (!cpu) return 0;
  renderer_final_params_pack(&fc->params, &f, (u8*)cpu);
  memcpy(fc->last_final, cpu, RENDERER_FINAL_PARAMS_SIZE);
  return 1;
}

// Where the frame's _QxLighting block holds the god-ray and lens-flare inputs the final reads.
static const u32 kFeatureInputAt[2] = {1344, 1328};  // _QxGodRaysInput, _QxLensFlareInput

// A feature image's light scale as the final program reads it from its input block's first words
// ({scale as f32 bits, index}): 0 without an image or a positive scale.
static bool feature_light_adds(const u8* block) { return get_u(block, 4) != 0xFFFFFFFFu && get_f(block, 0) > 0.0f; }

// The FINAL_OFF_* steps a packed _FinalParams block leaves without effect (with
// `feature_lighting`, the frame's _QxLighting block, the feature light's too). The offsets are
// those renderer_final_params_pack writes.
static u32 final_steps_off(const u8 block[RENDERER_FINAL_PARAMS_SIZE], const u8* feature_lighting) {
  // Already scaled by the packer, which does no harm here because only its sign is tested.
  const f32 vignette = get_f(block, 60);
  const i32 vignette_mode = get_i(block, 88);
  u32 off = 0;
  // Without a lighting block this bit is never set. With one, both images must add nothing before
  // the step is turned off.
  if (feature_lighting && !feature_light_adds(feature_lighting + kFeatureInputAt[0]) &&
      !feature_light_adds(feature_lighting + kFeatureInputAt[1]))
    off |= FINAL_OFF_FEATURE_LIGHT;
  if (get_f(block, 80) == 0.0f) off |= FINAL_OFF_GAMMA;
  // At most one vignette step stays on. An intensity of 0.4 in the post mode packs mode 1, so the
  // pre step is marked off and the post step is kept; an intensity of 0 marks both off.
  if (!(vignette_mode == 0 && vignette > 0.0f)) off |= FINAL_OFF_VIGNETTE_PRE;
  if (!(vignette_mode == 1 && vignette > 0.0f)) off |= FINAL_OFF_VIGNETTE_POST;
  if (get_f(block, 180) == 0.0f) off |= FINAL_OFF_GRAIN;
  if (get_f(block, 224) == 0.0f) off |= FINAL_OFF_DITHER;
  // Sharpening needs both a mode and a positive amount; a mode with amount 0 counts as off.
  if (!(get_i(block, 20) != 0 && get_f(block, 40) > 0.0f)) off |= FINAL_OFF_SHARPEN;
  return off;
}

// Draws the final with `p` over `color` (the full-screen program's vertices for the output pass's
// views); `display` binds the canvas too.
u32 renderer_final_draw(RendererState* r, GpuPipeline p, GpuTexture color, u32 display, u32 split, u32 feature_inputs) {
  RendererFinalState* fc = r->final_chain;
  GpuUniformRange range;
  // Comes first because it refreshes last_final, from which the program constant below is worked
  // out. A failed upload ends the draw before any device state has changed.
  if (!renderer_final_params_upload(r, color, split, 0, &range)) return 0;
  GpuTexture neutral = renderer_default_texture_for(r, 0, 0);
  // The same two conditions the packer uses, so the bound texture and the packed index agree on
  // whether there is a canvas.
  bool canvas = live_index(fc->params.canvas_texture) != 0xFFFFFFFFu && fc->params.canvas_tile_px > 0.0f;
  GpuUniformRange lighting = feature_inputs ? renderer_feature_inputs_binding(r) : GpuUniformRange{};
  // The variant without the steps this frame's blocks leave without effect; the device's constant
  // is the surface programs' again after the draw.
  const u32 constant = gpu_program_constant();
  // Set before the pipeline is applied, so that the variant with this constant is the one applied.
  gpu_set_program_constant(final_steps_off(fc->last_final, feature_inputs ? r->lighting_cpu : nullptr));
  gpu_apply_pipeline(p);
  // On the stack: the renderer's arena gives nothing back, and this runs every frame.
  GpuBindings b;
  memset(&b, 0, sizeof(b));
  // Slot 2 is filled in either case below, but it counts only for display programs or when the
  // feature inputs raise the count.
  b.texture_count = display ? 3 : 2;
  b.textures[0] = color;
  b.textures[1] = fc->grade_lut;
  b.textures[2] = canvas ? fc->params.canvas_texture : neutral;
  if (feature_inputs) {
    // The images the god-ray and lens-flare blocks name; a name no live output answers to reads
    // the 1 x 1 black texture and so adds nothing.
    GpuTexture black = renderer_default_texture_for(r, 0, 2);
    b.texture_count = 5;
    for (u32 k = 0; k < 2; k++) {
      // The second word of each input block is the image's bindless index; it is traced back to a
      // texture so that it can be bound at 3 or 4.
      GpuTexture t = published_with_index(r, get_u(r->lighting_cpu + kFeatureInputAt[k], 4));
      b.textures[3 + k] = t ? t : black;
    }
  }
  gpu_apply_bindings(&b);
  gpu_apply_uniforms(0, &range);
  // Slot 1 is where renderer_final_declare_feature_inputs placed the lighting block.
  if (feature_inputs) gpu_apply_uniforms(1, &lighting);
  u32 vs_bytes = 0, vertices = 3;
  // Asked again for the vertex count alone, which goes with the vertex program the pipeline was
  // made with.
  renderer_fullscreen_vs(r->view_pass_layout.view_count, &vs_bytes, &vertices);
  gpu_draw(vertices, 1);
  gpu_set_program_constant(constant);
  return 1;
}

void renderer_final_record(RendererState* r, const RendererRecordContext* ctx, void* user) {
  (void)ctx;
  (void)user;
  RendererFinalState* fc = r->final_chain;
  // TILE output: the final is stage 1 of the tile pass and reads the in-tile surface.
  if (r->output_mode == RENDERER_OUTPUT_TILE) {
    renderer_final_tile_record(r);
    return;
  }
  GpuTexture debug = r->frame ? r->frame->debug_view : 0;
  // The first source that is set wins: the explicit colour input, then the debug view, then a
  // feature's override, then the resolved colour.
  GpuTexture color = fc->color_input ? fc->color_input : debug ? debug : fc->post_color_override ? fc->post_color_override : r->post_color;
  // Without a baked grade table (frames recorded outside the draw step) there is nothing to draw.
  if (!color || !r->view_pass_open || !fc->grade_valid) return;
  // The frame graded at render size: the spatial upscaler draws it into the output instead.
  if (fc->split_result && renderer_draw_spatial_upscale(r)) return;
  // A custom final draws with its own pipeline once that has compiled; until then the default
  // (or effects) final stands in.
  if (fc->current_material && fc->current_material != fc->default_material && renderer_final_draw_material(r, color)) return;
  // The effects variant of the frame's mask and sharpen mode, unless debug_nan asks for the
  // material's own program or the cell has none.
  u32 mask = post_processing_fx_mask(&fc->params);
  // Modes other than 1 and 2 use the plain column, which also keeps the index inside the table.
  // Mask 5 with mode 2 picks row 5, column 2.
  u32 column = fc->sharpen_mode == 1 || fc->sharpen_mode == 2 ? (u32)fc->sharpen_mode : 0;
  u32 slot = 24;
  // Slot 24 stands for the default final. A mask of 0, debug_nan or an empty cell keeps it.
  if (mask && !fc->params.debug_nan && fc->fx_pipelines[mask][column] != 0xFFFFFFFFu) slot = fc->fx_pipelines[mask][column];
  GpuPipeline p = final_pipeline(r, fc, slot);
  // An effects variant still compiling is replaced by the default final for this frame, so the
  // picture appears without those effects instead of being missing.
  if (slot != 24 && (!p || gpu_pipeline_status(p) != 1)) slot = 24, p = final_pipeline(r, fc, 24);
  // With the default not ready either, the frame gets no final draw and the counters stay as they
  // are.
  if (!p || gpu_pipeline_status(p) != 1) return;
  // Every form but the multi-view default final adds the features' light.
  u32 inputs = slot < 24 || r->view_pass_layout.view_count < 2;
  if (!renderer_final_draw(r, p, color, slot < 24 && strstr(fc->pipeline_programs[slot], "display"), 0, inputs)) return;
  fc->final_draws++;
  fc->last_program = slot < 24 ? fc->pipeline_programs[slot] : r->view_pass_layout.view_count >= 2 ? "standard_final_mv" : "standard_final";
}

// Overrides last for one frame, so a feature that wants one has to set it each frame; the
// post-processing parameters stay. The grade is updated here, ahead of the record step that needs
// it.
void renderer_final_begin_frame(RendererState* r) {
  RendererFinalState* fc = r->final_chain;
  if (!fc) return;
  fc->post_color_override = 0;
  fc->sharpen = 0.0f;
  fc->sharpen_mode = 0;
  fc->split_result = 0;
  fc->color_input = 0;
  renderer_final_update_grade(r);
}

void renderer_final_init(RendererState* r, const RendererInitDesc* desc) {
  RendererFinalState* fc = r->final_chain;
  // A second call keeps the existing state block and puts the parameters back to neutral.
  if (!fc) fc = r->final_chain = (RendererFinalState*)r->allocator.alloc(r->allocator.ctx, sizeof(RendererFinalState), 64, 1);
  post_processing_neutral(&fc->params);
  grade_resources(r, fc);
  // The table starts out empty. Outside single-view FULL output it stays so, and
  // renderer_final_record then keeps to the default slot.
  memset(fc->fx_pipelines, 0xFF, sizeof(fc->fx_pipelines));
  if (!r->direct && r->output_mode == RENDERER_OUTPUT_FULL && r->view_count < 2) fill_fx_table(fc);
  renderer_final_passes_init(r);
  if (!r->direct && gpu_created()) {
    RendererFeatureDesc fd = {};
    fd.name = "qx_final";
    fd.record[RENDERER_PHASE_OVERLAY] = renderer_final_record;
    // Only FULL output declares a read of the HDR colour; in TILE output the final works on the
    // in-tile surface.
    fd.reads = r->output_mode == RENDERER_OUTPUT_FULL ? (u32)RENDERER_RESOURCE_HDR_COLOR : 0u;
    fd.order = -1000000;
    fc->feature = renderer_add_feature(r, &fd);
  }
  // In the TAAU mode the switch asked for the temporal upscaler, which already resolves at the
  // output size: no spatial upscaler (it would only be refused).
  if (desc && desc->upscale && !r->direct && r->render_mode != RENDERER_MODE_TAAU)
    renderer_set_spatial_upscaler(r, desc->upscale == 2 ? RENDERER_UPSCALER_GSR1 : RENDERER_UPSCALER_BILINEAR);
}

i32 renderer_set_post_processing(RendererState* r, const PostProcessingParams* params) {
  RendererFinalState* fc = r->final_chain;
  // Copied before clamping, so the caller's structure keeps its own values.
  fc->params = *params;
  post_processing_clamp(&fc->params);
  // Outputs with a final pass are done here. The return value is 1 only for DIRECT output with an
  // effect that will not be drawn.
  if (!r->direct) return 0;
  const char* what = post_processing_first_effect(&fc->params);
  if (what && !fc->direct_warned) LOG_WARN(RCH, "renderer_set_post_processing: DIRECT output draws no final pass: % is not drawn", what);
  // The flag follows the current state: going back to neutral clears it, so a later effect warns
  // again, while repeated calls with effects on stay quiet.
  fc->direct_warned = what ? 1 : 0;
  return what ? 1 : 0;
}

// Points at the stored, clamped parameters, so a later set shows through the same pointer.
const PostProcessingParams* renderer_get_post_processing(RendererState* r) { return &r->final_chain->params; }

void renderer_set_final_sharpen(RendererState* r, f32 amount, i32 mode) {
  QX_ASSERTF(r->recording_feature >= 0, "renderer_set_final_sharpen: only from an AFTER_RESOLVE record fn");
  // Lasts until renderer_final_begin_frame clears it. The amount is not clamped here.
  r->final_chain->sharpen = amount;
  r->final_chain->sharpen_mode = mode;
}

void renderer_set_post_color(RendererState* r, GpuTexture texture) {
  QX_ASSERTF(r->recording_feature >= 0, "renderer_set_post_color: only from an AFTER_RESOLVE record fn");
  const RendererFeatureRecord* f = &r->features[r->recording_feature];
  // The feature must have declared that it writes the HDR colour; without that the call is logged
  // and changes nothing.
  if (!(f->writes & RENDERER_RESOURCE_HDR_COLOR)) {
    LOG_ERROR(RCH, "renderer_set_post_color: feature % does not declare RENDERER_RESOURCE_HDR_COLOR in writes; ignored", f->name);
    return;
  }
  r->final_chain->post_color_override = texture;
  // Both are set: the override is what renderer_final_record prefers, and post_color lets later
  // readers in the frame see the new texture too.
  r->post_color = texture;
}

// Returns 1 when the choice is accepted. A refusal returns 0 and leaves the previous upscaler in
// force, which the message names.
i32 renderer_set_spatial_upscaler(RendererState* r, u32 u) {
  QX_ASSERTF(!renderer_in_draw_window(r), "renderer_set_spatial_upscaler: outside draw_frame");
  RendererFinalState* fc = r->final_chain;
  static const char* names[3] = {"none", "bilinear", "gsr1"};
  if (u >= 3) {
    LOG_ERROR(RCH, "renderer_set_spatial_upscaler: % is not a RendererSpatialUpscaler; kept %", u, names[fc->upscaler]);
    return 0;
  }
  // Turning the upscaler off is accepted in any output mode, so it is handled before the refusals.
  if (u == 0) {
    fc->upscaler = 0;
    return 1;
  }
  const char* why = nullptr;
  if (r->output_mode == RENDERER_OUTPUT_TILE || r->direct)
    why = "TILE output grades in tile memory";
  else if (r->view_count >= 2)
    why = "stereo FULL output grades every view in the output pass";
  else if (r->render_mode == RENDERER_MODE_TAAU)
    why = "TAAU already resolves at output res";
  if (why) {
    LOG_ERROR(RCH, "renderer_set_spatial_upscaler: refused, %; kept %", why, names[fc->upscaler]);
    return 0;
  }
  fc->upscaler = u;
  // The choice is kept all the same; the message only tells that it has no effect on a custom
  // material.
  if (fc->current_material && fc->current_material != fc->default_material)
    LOG_INFO(RCH, "renderer_set_spatial_upscaler: the custom final material grades at output res; only the default final is upscaled");
  return 1;
}

// An output target is used at its full size, otherwise the scale applies: a width of 1920 at scale
// 0.5 gives 960.
void renderer_final_output_size(RendererState* r, f32* w, f32* h) {
  if (r->has_output_target) {
    *w = (f32)r->output_width, *h = (f32)r->output_height;
    return;
  }
  *w = (f32)r->output_width * r->output_scale;
  *h = (f32)r->output_height * r->output_scale;
}

u32 renderer_final_pipelines_ready(RendererState* r) {
  RendererFinalState* fc = r->final_chain;
  if (!fc) return 1;
  // Table entries whose pipeline has not been made yet have an empty upper half and do not count
  // as pending, so an unused effects program never holds up the answer.
  for (u32 i = 0; i < fc->pipeline_count; i++)
    if ((fc->pipelines[i] >> 32) && gpu_pipeline_status(fc->pipelines[i]) != 1) return 0;
  if ((fc->grade_pipeline >> 32) && gpu_compute_pipeline_status(fc->grade_pipeline) != 1) return 0;
  return 1;
}
