// The final output chain's CPU half: the _FinalParams and grade _Params bytes for a table of
// parameter sets, the reflected clamps (NaN and out-of-range fields), the effect mask and the
// effects pipeline table with its reused cells, the DIRECT warning rule, the upscaler's refusals
// and the setters' death texts.
#include <math.h>

#include "renderer_test_util.h"

namespace {

// The offset is a byte position in a packed parameter block. Copying four bytes with memcpy reads
// the field without casting the byte pointer to another type, which would break C++ aliasing
// rules.
static f32 f32_at(const u8* b, u32 at) {
  f32 v;
  memcpy(&v, b + at, 4);
  return v;
}
static u32 u32_at(const u8* b, u32 at) {
  u32 v;
  memcpy(&v, b + at, 4);
  return v;
}

// The indices, sizes and time differ from one another, so a packer that writes one field at
// another's offset fails a check. The output is 1280 x 720 (aspect 1.78) and the window 1600 x 800
// (aspect 2.0), which shows which of the two rounds the vignette.
static RendererFinalFrame frame_facts() {
  RendererFinalFrame f = {};
  f.color_idx = 11, f.grade_lut_idx = 12, f.depth_idx = 13, f.velocity_idx = 14, f.material_offset = 15;
  f.sharpen_mode = 2, f.sharpen = 0.5f;
  f.output_w = 1280, f.output_h = 720;
  f.window_w = 1600, f.window_h = 800;
  f.canvas_idx = 40, f.neutral_idx = 3;
  f.time = 7.25f;
  return f;
}

// Each row starts from a neutral block and frame_facts(), applies its own edits, packs the result
// and checks just the offsets it lists. The rows pin the byte layout the shader reads, so moving a
// field means changing the offsets here too.
TEST(RendererOutput, FinalParamsBytesForATableOfParameterSets) {
  struct Check {
    u32 offset;
    f32 value;  // compared as f32, or as u32 when `word`
    bool word;
  };
  struct Row {
    const char* what;
    // A lambda without captures converts to this plain function pointer. It gets both structs
    // because some results depend on the frame as well, such as the window height or the resolved
    // canvas index.
    void (*set)(PostProcessingParams*, RendererFinalFrame*);
    std::vector<Check> checks;
  };
  const Row rows[] = {
      {"neutral FULL",
       [](PostProcessingParams*, RendererFinalFrame*) {},
       {{0, 11, true}, {4, 12, true}, {8, 13, true}, {12, 14, true}, {16, 15, true}, {20, 2, true}, {32, 1280, false}, {36, 720, false},
        {40, 0.5f, false}, {72, 1.0f, false}, {92, 3, true}, {168, 0, false}, {172, 0, false}, {184, 7.25f, false}, {188, 0, true}}},
      {"vignette before tone mapping x3, rounded by the window",
       [](PostProcessingParams* p, RendererFinalFrame*) {
         // Intensity is packed three times as large, 0.25 to 0.75 at offset 60, and a smoothness
         // of 0.5 lands as 2.5 at offset 76. Rounding puts the window's aspect, 1600 / 800 = 2.0,
         // at offset 72.
         p->vignette_intensity = 0.25f, p->vignette_smoothness = 0.5f, p->vignette_rounded = 1;
         p->vignette_center[0] = 0.4f, p->vignette_center[1] = 0.6f, p->vignette_color = v3{0.1f, 0.2f, 0.3f};
       },
       {{60, 0.75f, false}, {76, 2.5f, false}, {72, 2.0f, false}, {64, 0.4f, false}, {68, 0.6f, false}, {48, 0.1f, false},
        {56, 0.3f, false}, {88, 0, true}}},
      {"vignette after tone mapping",
       [](PostProcessingParams* p, RendererFinalFrame* f) {
         // After tone mapping the intensity stays at 0.25 and the word at offset 88 turns 1. With
         // a window height of 0 there is no aspect to compute, so the rounding factor must fall
         // back to 1.0 instead of dividing by zero.
         p->vignette_intensity = 0.25f, p->vignette_mode = VIGNETTE_POST_TONEMAP, p->vignette_rounded = 1;
         f->window_h = 0;
       },
       {{60, 0.25f, false}, {88, 1, true}, {72, 1.0f, false}}},
      {"canvas on",
       [](PostProcessingParams* p, RendererFinalFrame*) {
         // The packed index is the frame's canvas_idx, 40, and not a part of the texture handle.
         // The tile size is stored as its reciprocal, 1/64. When the canvas is off, the neutral
         // index 3 takes its place and strength and scale are both 0.
         p->canvas_texture = 0x100000005ull, p->canvas_tile_px = 64, p->canvas_strength = 0.3f;
       },
       {{92, 40, true}, {168, 0.3f, false}, {172, 1.0f / 64.0f, false}}},
      {"canvas without a tile size is off",
       [](PostProcessingParams* p, RendererFinalFrame*) { p->canvas_texture = 0x100000005ull, p->canvas_strength = 0.3f; },
       {{92, 3, true}, {168, 0, false}, {172, 0, false}}},
      {"a stale canvas texture draws no canvas",
       [](PostProcessingParams* p, RendererFinalFrame* f) {
         // The parameters alone would turn the canvas on; the index 0xFFFFFFFF says the texture
         // did not resolve. The packer must then fall back to the neutral index, so that the
         // shader is not given an index that points at nothing.
         p->canvas_texture = 0x100000005ull, p->canvas_tile_px = 64, p->canvas_strength = 0.3f;
         f->canvas_idx = 0xFFFFFFFFu;
       },
       {{92, 3, true}, {168, 0, false}, {172, 0, false}}},
      {"TILE zeroes the neighbour effects",
       [](PostProcessingParams* p, RendererFinalFrame* f) {
         // A tile sample count above zero, stored at offset 188, clears sharpening, chromatic
         // aberration and speed blur, which need neighbouring texels. Grain and dither work on the
         // texel itself and keep their values.
         p->chromatic_aberration = 0.5f, p->speed_blur = 0.25f, p->grain = 0.1f, p->dither = 0.2f;
         f->tile_samples = 4;
       },
       {{20, 0, true}, {40, 0, false}, {84, 0, false}, {228, 0, false}, {188, 4, true}, {180, 0.1f, false}, {224, 0.2f, false}}},
      {"effects in place",
       [](PostProcessingParams* p, RendererFinalFrame*) {
         // These values pass through unconverted, for example a post exposure of -2 at offset 28.
         // Offset 236 must read 0 although the buffer was filled with 0xCD, so the packer has to
         // write that word too.
         p->chromatic_aberration = 0.5f, p->speed_blur = 0.25f, p->flash = 0.5f, p->flash_color = v3{1, 0.5f, 0};
         p->edge_tint2_outer = 9, p->debug_nan = 1, p->post_exposure = -2, p->gamma = 0.5f, p->fade = 0.125f;
       },
       {{84, 0.5f, false}, {228, 0.25f, false}, {108, 0.5f, false}, {100, 0.5f, false}, {220, 9, false}, {232, 1, true},
        {28, -2, false}, {80, 0.5f, false}, {176, 0.125f, false}, {236, 0, false}}},
  };
  for (const Row& row : rows) {
    PostProcessingParams p;
    post_processing_neutral(&p);
    RendererFinalFrame f = frame_facts();
    row.set(&p, &f);
    u8 out[RENDERER_FINAL_PARAMS_SIZE];
    // A field the packer forgets then reads as 0xCDCDCDCD rather than as a plausible zero, so the
    // checks for 0 mean something.
    memset(out, 0xCD, sizeof(out));
    renderer_final_params_pack(&p, &f, out);
    for (const Check& c : row.checks) {
      // Word fields keep their expected value in an f32, which is exact for the small integers
      // used in the table; larger ones would be exact only up to 2^24.
      if (c.word)
        EXPECT_EQ(u32_at(out, c.offset), (u32)c.value) << row.what << " @" << c.offset;
      else
        EXPECT_FLOAT_EQ(f32_at(out, c.offset), c.value) << row.what << " @" << c.offset;
    }
  }
}

// The first half fixes the neutral block, the second changes one group of fields at a time and
// packs again. The last part recomputes the white balance independently in f64 and compares the
// coefficients.
TEST(RendererOutput, GradeParamsAndWhiteBalanceSlopes) {
  PostProcessingParams p;
  post_processing_neutral(&p);
  u8 out[RENDERER_GRADE_PARAMS_SIZE];
  renderer_grade_params_pack(&p, out);
  // Neutral: unit balance, contrast 1, identity mixer, inactive stages.
  for (u32 k = 0; k < 3; k++) EXPECT_NEAR(f32_at(out, 4 * k), 1.0f, 2e-4f);
  // Contrast is stored with 1 added: neutral gives 1.0 here, and the 0.25 set below gives 1.25.
  // Saturation at offset 28 works alike, -0.5 becoming 0.5.
  EXPECT_FLOAT_EQ(f32_at(out, 12), 1.0f);
  // The mixer is three rows of four floats starting at offsets 80, 96 and 112, so the diagonal
  // sits at 80, 100 and 120. The parameters are offsets from the identity, which is why an
  // all-zero mixer packs as ones on it.
  EXPECT_FLOAT_EQ(f32_at(out, 80), 1.0f);
  EXPECT_FLOAT_EQ(f32_at(out, 100), 1.0f);
  EXPECT_FLOAT_EQ(f32_at(out, 120), 1.0f);
  // The words at 76, 92 and 160 say whether split toning, the channel mixer and the display stage
  // are active. Neutral parameters must leave them 0.
  EXPECT_EQ(u32_at(out, 76), 0u);
  EXPECT_EQ(u32_at(out, 92), 0u);
  EXPECT_EQ(u32_at(out, 160), 0u);
  EXPECT_FLOAT_EQ(f32_at(out, 48), 0.5f);
  EXPECT_FLOAT_EQ(f32_at(out, 176), 1.0f);
  // Grading fields land at their offsets; the balance alone does not make split toning active.
  p.tonemap_mode = TONEMAP_ACES, p.exposure = 1.5f, p.contrast = 0.25f, p.saturation = -0.5f, p.hue_shift = 0.1f;
  // The green mixer row starts at offset 96, so its third component, 0.2, must appear at 96 + 8 =
  // 104 and switch on the mixer word at 92. The display lift does the same for the word at 160.
  p.split_balance = 0.3f, p.mixer_green = v3{0, 0, 0.2f}, p.display_lift = v3{0.01f, 0, 0}, p.display_shadow_range = 0.7f;
  renderer_grade_params_pack(&p, out);
  EXPECT_EQ(u32_at(out, 40), 4u);
  EXPECT_EQ(u32_at(out, 44), 1u);
  EXPECT_FLOAT_EQ(f32_at(out, 36), 1.5f);
  EXPECT_FLOAT_EQ(f32_at(out, 12), 1.25f);
  EXPECT_FLOAT_EQ(f32_at(out, 28), 0.5f);
  EXPECT_FLOAT_EQ(f32_at(out, 32), 0.1f);
  EXPECT_FLOAT_EQ(f32_at(out, 60), 0.3f);
  EXPECT_EQ(u32_at(out, 76), 0u);
  EXPECT_EQ(u32_at(out, 92), 1u);
  EXPECT_FLOAT_EQ(f32_at(out, 104), 0.2f);
  EXPECT_EQ(u32_at(out, 160), 1u);
  EXPECT_FLOAT_EQ(f32_at(out, 192), 0.01f);
  EXPECT_FLOAT_EQ(f32_at(out, 140), 0.7f);
  // The word at offset 44 was 1 for the ACES curve and must drop back to 0 here, so it follows the
  // selected curve on each pack.
  p.tonemap_mode = TONEMAP_AGX;
  renderer_grade_params_pack(&p, out);
  EXPECT_EQ(u32_at(out, 44), 0u);
  // -65 uses the 0.1 slope, +65 the 0.05 slope (x = 0.41271 and 0.26271 on the daylight locus).
  for (f32 temp : {-65.0f, 65.0f}) {
    // Both values start from the neutral x of 0.31271: a temperature of -65 adds 0.1, +65
    // subtracts 0.05. The tint stays 0, so y lies exactly on the locus.
    f64 x = temp < 0 ? 0.41271 : 0.26271;
    f64 y = 2.87 * x - 3 * x * x - 0.27509508;
    f64 X = x / y, Z = (1 - x - y) / y;
    // The chromaticity becomes XYZ with Y = 1, which is why the middle terms stand alone, and then
    // goes through the CAT02 matrix to cone responses. For -65, y is about 0.3984, X about 1.036
    // and Z about 0.474.
    f64 lms[3] = {0.7328 * X + 0.4296 - 0.1624 * Z, -0.7036 * X + 1.6975 + 0.0061 * Z, 0.0030 * X + 0.0136 + 0.9834 * Z};
    // Each gain is the neutral white's cone response divided by the shifted white's. For -65 this
    // gives about 0.854 for the first channel and 2.25 for the third.
    f64 want[3] = {0.949237 / lms[0], 1.03542 / lms[1], 1.08728 / lms[2]};
    f32 got[3];
    renderer_white_balance_coefficients(temp, 0.0f, got);
    for (u32 k = 0; k < 3; k++) EXPECT_NEAR(got[k], want[k], 1e-5) << temp;
  }
}

// NaN must end at a field's lower bound, not at its neutral value: saturation becomes -1 and
// temperature -100. An unknown tone curve is no range error, so 99 becomes TONEMAP_NONE instead of
// the nearest valid mode.
TEST(RendererOutput, ClampsNanAndOutOfRangeFields) {
  PostProcessingParams p;
  post_processing_neutral(&p);
  p.exposure = NAN, p.contrast = 3, p.saturation = NAN, p.gamma = -5, p.hue_shift = 0.75f, p.white_balance_temperature = NAN;
  p.white_balance_tint = 200, p.vignette_intensity = 2, p.desaturate = -1, p.flash = NAN, p.grain = -1, p.display_saturation = -3;
  p.display_s_curve = 5, p.chromatic_aberration = INFINITY, p.tonemap_mode = 99, p.dof_blade_curvature = NAN, p.post_exposure = 50;
  post_processing_clamp(&p);
  EXPECT_EQ(p.exposure, 0.0f);
  EXPECT_EQ(p.contrast, 1.0f);
  EXPECT_EQ(p.saturation, -1.0f);
  EXPECT_EQ(p.gamma, -0.9f);
  EXPECT_EQ(p.hue_shift, 0.5f);
  EXPECT_EQ(p.white_balance_temperature, -100.0f);
  EXPECT_EQ(p.white_balance_tint, 100.0f);
  EXPECT_EQ(p.vignette_intensity, 1.0f);
  EXPECT_EQ(p.desaturate, 0.0f);
  EXPECT_EQ(p.flash, 0.0f);
  EXPECT_EQ(p.grain, 0.0f);
  EXPECT_EQ(p.display_saturation, -1.0f);
  EXPECT_EQ(p.display_s_curve, 1.0f);
  EXPECT_TRUE(isinf(p.chromatic_aberration));  // no upper bound
  EXPECT_EQ(p.tonemap_mode, (u32)TONEMAP_NONE);
  EXPECT_EQ(p.dof_blade_curvature, 0.0f);
  EXPECT_EQ(p.post_exposure, 50.0f);  // a soft range only
}

TEST(RendererOutput, EffectMaskAndTheEffectsTable) {
  // Bit 1 stands for source effects, bit 2 for display effects and bit 4 for noise; dither,
  // desaturate and speed blur together give 7. Negative amounts count as active, a canvas of zero
  // strength does not, and debug_nan sets all three bits.
  struct Row {
    void (*set)(PostProcessingParams*);
    u32 mask;
  } rows[] = {
      {[](PostProcessingParams*) {}, 0},
      {[](PostProcessingParams* p) { p->chromatic_aberration = 0.1f; }, 1},
      {[](PostProcessingParams* p) { p->speed_blur = 0.1f; }, 1},
      {[](PostProcessingParams* p) { p->fade = -0.5f; }, 2},
      {[](PostProcessingParams* p) { p->edge_tint_pulse = -1; }, 2},
      {[](PostProcessingParams* p) { p->edge_tint2_amount = 1; }, 2},
      {[](PostProcessingParams* p) { p->canvas_texture = 1ull << 32, p->canvas_tile_px = 8, p->canvas_strength = 1; }, 2},
      {[](PostProcessingParams* p) { p->canvas_texture = 1ull << 32, p->canvas_tile_px = 8; }, 0},
      {[](PostProcessingParams* p) { p->grain = 0.1f; }, 4},
      {[](PostProcessingParams* p) { p->dither = 1, p->desaturate = 0.5f, p->speed_blur = 1; }, 7},
      {[](PostProcessingParams* p) { p->debug_nan = 1; }, 7},
  };
  for (const Row& row : rows) {
    PostProcessingParams p;
    post_processing_neutral(&p);
    row.set(&p);
    EXPECT_EQ(post_processing_fx_mask(&p), row.mask);
  }
  // Grain alone selects the noise row, whose one program serves all three sharpen columns.
  EXPECT_STREQ(renderer_final_fx_program(4, 1), "standard_final_fx_noise");
  // Mask 5 is source plus noise, and column 2 is the RCAS sharpener. With a source effect in the
  // mask the program depends on the column, unlike the noise-only row above.
  EXPECT_STREQ(renderer_final_fx_program(5, 2), "standard_final_fx_source_noise_rcas");
  EXPECT_EQ(renderer_final_fx_program(0, 0), nullptr);
  // The table: 15 distinct programs for 21 cells; equal neighbours share a pipeline slot.
  Arena* a = nullptr;
  RendererState* r = renderer_test_state(&a);
  renderer_final_init(r, nullptr);
  RendererFinalState* fc = r->final_chain;
  // The four masks with the source bit (1, 3, 5, 7) need a program per sharpen column, 12 in all;
  // masks 2, 4 and 6 share one across the columns, which adds 3.
  EXPECT_EQ(fc->pipeline_count, 15u);
  for (u32 s = 0; s < 3; s++) EXPECT_EQ(fc->fx_pipelines[0][s], 0xFFFFFFFFu);
  for (u32 m : {2u, 4u, 6u}) EXPECT_TRUE(fc->fx_pipelines[m][0] == fc->fx_pipelines[m][1] && fc->fx_pipelines[m][1] == fc->fx_pipelines[m][2]);
  for (u32 m : {1u, 3u, 5u, 7u}) EXPECT_TRUE(fc->fx_pipelines[m][0] != fc->fx_pipelines[m][1] && fc->fx_pipelines[m][1] != fc->fx_pipelines[m][2]);
  // This follows each cell to its slot and from there to the program name, so a shared slot that
  // points at the wrong program is caught even when the counts agree.
  for (u32 m = 1; m < 8; m++)
    for (u32 s = 0; s < 3; s++) EXPECT_STREQ(fc->pipeline_programs[fc->fx_pipelines[m][s]], renderer_final_fx_program(m, s));
  arena_destroy(a);
}

TEST(RendererOutput, DirectWarningUpscalerRefusalsAndSetters) {
  Arena* a = nullptr;
  RendererState* r = renderer_test_state(&a);
  RenderLogCapture log;
  log.install();
  r->direct = 1;
  r->output_mode = RENDERER_OUTPUT_TILE;
  renderer_final_init(r, nullptr);
  EXPECT_EQ(r->final_chain->pipeline_count, 0u);  // DIRECT has no final pass
  PostProcessingParams p;
  post_processing_neutral(&p);
  EXPECT_EQ(renderer_set_post_processing(r, &p), 0);
  p.vignette_intensity = 0.5f;
  EXPECT_EQ(renderer_set_post_processing(r, &p), 1);
  // The repeated call still returns 1, but it must not log again: the warning is counted once
  // below for both calls.
  EXPECT_EQ(renderer_set_post_processing(r, &p), 1);
  const char* warn = "renderer_set_post_processing: DIRECT output draws no final pass: the vignette is not drawn";
  EXPECT_EQ(log.count(warn), 1u);
  post_processing_neutral(&p);
  renderer_set_post_processing(r, &p);
  p.vignette_intensity = 0.5f;
  renderer_set_post_processing(r, &p);
  EXPECT_EQ(log.count(warn), 2u);  // again after the parameters were neutral
  // The reported effect follows a fixed priority and not the order of setting: bloom hides the
  // grade, and grain then hides bloom, while the earlier effects stay set.
  p.contrast = 0.1f, p.vignette_intensity = 0;
  post_processing_clamp(&p);
  EXPECT_STREQ(post_processing_first_effect(&p), "a colour grade");
  p.bloom_intensity = 1;
  EXPECT_STREQ(post_processing_first_effect(&p), "bloom");
  p.grain = 1;
  EXPECT_STREQ(post_processing_first_effect(&p), "a source, display or noise effect");
  // Upscaler refusals by output.
  EXPECT_EQ(renderer_set_spatial_upscaler(r, 1), 0);
  EXPECT_TRUE(log.has("renderer_set_spatial_upscaler: refused, TILE output grades in tile memory; kept none"));
  r->direct = 0;
  r->output_mode = RENDERER_OUTPUT_FULL;
  r->view_count = 2;
  EXPECT_EQ(renderer_set_spatial_upscaler(r, 2), 0);
  EXPECT_TRUE(log.has("renderer_set_spatial_upscaler: refused, stereo FULL output grades every view in the output pass; kept none"));
  r->view_count = 1;
  r->render_mode = RENDERER_MODE_TAAU;
  EXPECT_EQ(renderer_set_spatial_upscaler(r, 1), 0);
  EXPECT_TRUE(log.has("refused, TAAU already resolves at output res; kept none"));
  r->render_mode = RENDERER_MODE_FORWARD;
  EXPECT_EQ(renderer_set_spatial_upscaler(r, 2), 1);
  EXPECT_EQ(renderer_set_spatial_upscaler(r, 3), 0);
  EXPECT_TRUE(log.has("renderer_set_spatial_upscaler: 3 is not a RendererSpatialUpscaler; kept gsr1"));
  EXPECT_EQ(renderer_set_spatial_upscaler(r, 0), 1);
  // The post colour of a feature that does not write HDR colour is ignored.
  RendererFeatureDesc fd = {};
  fd.name = "no_writes";
  u32 h = renderer_add_feature(r, &fd);
  // The setters below are only allowed while a feature records. The test imitates that by storing
  // the feature's index, found by pointer subtraction in the features array; -1 afterwards means
  // no feature is recording.
  r->recording_feature = (i32)(renderer_feature_get(r, h) - r->features);
  ASSERT_GE(r->recording_feature, 0);
  ASSERT_STREQ(r->features[r->recording_feature].name, "no_writes");
  renderer_set_post_color(r, 1ull << 32);
  EXPECT_TRUE(log.has("renderer_set_post_color: feature no_writes does not declare RENDERER_RESOURCE_HDR_COLOR in writes; ignored"));
  EXPECT_EQ(r->final_chain->post_color_override, 0u);
  // Sharpening is accepted from the same feature that was refused a post colour, so this setter
  // does not require the HDR colour to be declared in writes.
  renderer_set_final_sharpen(r, 0.5f, 2);
  EXPECT_EQ(r->final_chain->sharpen_mode, 2);
  r->recording_feature = -1;
  log.remove();
  arena_destroy(a);
}

// EXPECT_DEATH runs its statement in a child process, so the parent's state survives each
// assertion and the arena can still be destroyed at the end.
TEST(RendererOutputDeath, SettersOutsideTheirWindow) {
  Arena* a = nullptr;
  RendererState* r = renderer_test_state(&a);
  renderer_frame_init(r);
  renderer_final_init(r, nullptr);
  EXPECT_DEATH(renderer_set_final_sharpen(r, 1, 1), "assert triggered: renderer_set_final_sharpen: only from an AFTER_RESOLVE record fn");
  EXPECT_DEATH(renderer_set_post_color(r, 0), "assert triggered: renderer_set_post_color: only from an AFTER_RESOLVE record fn");
  // This flag marks the inside of a frame's draw, where the upscaler must not change.
  // renderer_frame_init has to come first, because the flag lives in r->frame.
  r->frame->in_draw = 1;
  EXPECT_DEATH(renderer_set_spatial_upscaler(r, 0), "assert triggered: renderer_set_spatial_upscaler: outside draw_frame");
  arena_destroy(a);
}

}  // namespace
