// The final output chain drawn by the built-in feature qx_final.
#pragma once

#include "engine/gpu/gpu.h"
#include "lib/base/base_types.h"
#include "lib/math/math_base.h"

struct RendererInitDesc;
struct RendererRecordContext;
struct RendererState;

// ---------------------------------------------------------------------------------------------
// Final output chain: grade table, tone mapping, display grade, vignette and screen effects,
// sharpening and spatial upscaling, drawn by the built-in feature qx_final in the OVERLAY phase.

enum TonemapMode : u32 {
  TONEMAP_NONE = 0, TONEMAP_LINEAR = 1, TONEMAP_REINHARD = 2, TONEMAP_CINEON = 3, TONEMAP_ACES = 4,
  TONEMAP_AGX = 5, TONEMAP_NEUTRAL = 6, TONEMAP_GT = 7, TONEMAP_ACES_FITTED = 8,
};
enum VignetteMode : u32 { VIGNETTE_PRE_TONEMAP = 0, VIGNETTE_POST_TONEMAP = 1 };
enum RendererSpatialUpscaler : u32 { RENDERER_UPSCALER_NONE = 0, RENDERER_UPSCALER_BILINEAR = 1, RENDERER_UPSCALER_GSR1 = 2 };

struct PostProcessingParams {
  f32 exposure;
  f32 contrast, brightness, saturation;
  f32 gamma;
  u32 tonemap_mode;  // TonemapMode
  f32 post_exposure;
  f32 hue_shift;
  v3 color_filter;
  f32 white_balance_temperature, white_balance_tint;
  v3 vignette_color;
  f32 vignette_center[2];
  f32 vignette_intensity, vignette_smoothness;
  u32 vignette_rounded;
  f32 bloom_intensity, bloom_threshold;
  f32 bloom_scatter;
  f32 bloom_clamp;
  v3 bloom_tint;
  v3 split_shadows, split_highlights;
  f32 split_balance;
  v3 mixer_red, mixer_green, mixer_blue;
  f32 display_saturation;
  v3 display_shadow_tint;
  f32 display_shadow_range;
  v3 display_highlight_tint;
  f32 display_highlight_start;
  f32 display_s_curve;
  v3 display_gain, display_lift, display_midtone_tint;
  u32 vignette_mode;  // VignetteMode
  f32 vignette_inner, vignette_outer;
  f32 chromatic_aberration;
  GpuTexture canvas_texture;
  f32 canvas_strength;
  f32 canvas_tile_px;
  v3 edge_tint_color;
  f32 edge_tint_amount;
  f32 edge_tint_pulse, edge_tint_pulse_rate, edge_tint_inner, edge_tint_outer;
  f32 desaturate;
  v3 desaturate_tint;
  f32 flash;
  v3 flash_color;
  f32 fade;
  f32 grain, dither, speed_blur;
  v3 edge_tint2_color;
  f32 edge_tint2_amount;
  f32 edge_tint2_pulse, edge_tint2_pulse_rate, edge_tint2_inner, edge_tint2_outer;
  u32 debug_nan;
  u32 dof_mode;
  f32 dof_focus_distance;
  f32 dof_focal_length;
  f32 dof_aperture;
  u32 dof_blade_count;
  f32 dof_blade_curvature;
  f32 dof_blade_rotation, dof_max_coc_pixels;
  f32 dof_range_start, dof_range_end;
  f32 dof_range_max_radius;
  u32 dof_quality;
  u32 dof_debug_view;
};

static constexpr u32 RENDERER_FINAL_PARAMS_SIZE = 240;
static constexpr u32 RENDERER_GRADE_PARAMS_SIZE = 224;

// The frame's facts the final parameter block reads besides the parameters.
struct RendererFinalFrame {
  u32 color_idx, grade_lut_idx, depth_idx, velocity_idx, material_offset;
  i32 sharpen_mode;
  f32 sharpen;
  i32 passthrough;
  f32 output_w, output_h;
  f32 window_w, window_h;
  u32 canvas_idx;  // the resolved canvas texture's index; 0xFFFFFFFF when it is gone
  u32 neutral_idx;
  f32 time;
  u32 tile_samples;  // TILE output's sample count, else 0
};

struct RendererFinalState {
  PostProcessingParams params;
  u32 direct_warned;
  u32 fx_pipelines[8][3];  // cell pipeline indices into `pipelines`, 0xFFFFFFFF none
  GpuPipeline split_pipelines[4];  // by the source and display bits of the effect mask
  u32 upscaler;            // RendererSpatialUpscaler
  u64 current_material, default_material, effects_material, coverage_material;
  u8 last_grade[RENDERER_GRADE_PARAMS_SIZE];
  u32 grade_valid;
  u32 grade_bakes;
  GpuTexture grade_lut;
  GpuComputePipeline grade_pipeline;
  GpuPipeline pipelines[24];
  u32 pipeline_count;
  const char* pipeline_programs[24];
  GpuPipeline rcas_pipeline, upscale_pipeline;
  u32 feature;
  f32 sharpen;
  i32 sharpen_mode;
  GpuTexture post_color_override;
  GpuTexture split_result;
  u32 rcas_runs, split_runs;
  const char* last_program;  // the program the last final draw used
  GpuPipeline default_pipeline;
  u64 default_layout_key;
  u64 pipeline_keys[24];
  u32 final_pipelines_made, final_draws;
  u8 last_final[RENDERER_FINAL_PARAMS_SIZE];
  GpuTexture color_input;            // the frame's colour input once the final's inputs are taken
  GpuPipeline upscale_pipelines[2];  // bilinear and GSR1, each for the last output layout
  u64 upscale_keys[2];
  u32 upscale_draws;
  u8 last_upscale[48];               // the last _FSUniforms block of the upscale pass
  struct RendererFinalForms* forms;  // the TILE and multi-view forms' pipelines (made on first use)
  // A custom final's multi-view form: its program with the full-screen quad vertex stage, made for
  // one pipeline entry and output-pass layout.
  GpuPipeline custom_multiview;
  u64 custom_multiview_key;
  u32 custom_multiview_entry;
};

// The reflected ranges: NaN takes the minimum (the maximum when only that exists).
void post_processing_clamp(PostProcessingParams* p);
void post_processing_neutral(PostProcessingParams* p);
u32 post_processing_fx_mask(const PostProcessingParams* p);
const char* post_processing_first_effect(const PostProcessingParams* p);
// The 240 bytes of _FinalParams and the 224 bytes of the grade table's _Params.
void renderer_final_params_pack(const PostProcessingParams* p, const RendererFinalFrame* f, u8 out[RENDERER_FINAL_PARAMS_SIZE]);
void renderer_grade_params_pack(const PostProcessingParams* p, u8 out[RENDERER_GRADE_PARAMS_SIZE]);
// White balance as CAT02 LMS coefficients.
void renderer_white_balance_coefficients(f32 temperature, f32 tint, f32 out[3]);
// The program of the effects table cell (mask 1..7, sharpen mode 0..2).
const char* renderer_final_fx_program(u32 mask, u32 sharpen_mode);
i32 renderer_set_post_processing(RendererState* r, const PostProcessingParams* params);
const PostProcessingParams* renderer_get_post_processing(RendererState* r);
void renderer_set_final_sharpen(RendererState* r, f32 amount, i32 mode);
void renderer_set_post_color(RendererState* r, GpuTexture texture);
i32 renderer_set_spatial_upscaler(RendererState* r, u32 upscaler);
void renderer_final_init(RendererState* r, const RendererInitDesc* desc);
void renderer_final_output_size(RendererState* r, f32* w, f32* h);
u32 renderer_final_pipelines_ready(RendererState* r);
// Re-bakes the grade table when its parameter block changed (inside a frame, outside a pass); 1 when baked.
u32 renderer_final_update_grade(RendererState* r);
// The draw step's start of the final chain: the frame's inputs cleared, the grade table brought up to date.
void renderer_final_begin_frame(RendererState* r);
// Fills and uploads the frame's _FinalParams for a final over `color`; `split`: the split final at
// the input's size (no sharpening, no pass-through). 0 when the uniform space ran out.
u32 renderer_final_params_upload(RendererState* r, GpuTexture color, u32 split, u32 material_offset, GpuUniformRange* out);
// The final programs' program constant: each bit a step the variant drawn leaves out, set where
// the frame's packed _FinalParams block (and the _QxLighting block's god-ray and lens-flare words)
// leaves that step without effect.
enum : u32 {
  FINAL_OFF_FEATURE_LIGHT = 1u << 0,
  FINAL_OFF_GAMMA = 1u << 1,
  FINAL_OFF_VIGNETTE_PRE = 1u << 2,
  FINAL_OFF_VIGNETTE_POST = 1u << 3,
  FINAL_OFF_GRAIN = 1u << 4,
  FINAL_OFF_DITHER = 1u << 5,
  FINAL_OFF_SHARPEN = 1u << 6,
};
// Draws the final with a pipeline over a colour input (`display`: the canvas bound too;
// `feature_inputs`: the program reads the frame's _QxLighting block at binding 1 for the god-ray
// and lens-flare light it adds). 0 when nothing was drawn.
u32 renderer_final_draw(RendererState* r, GpuPipeline p, GpuTexture color, u32 display, u32 split, u32 feature_inputs);
// The final programs' second uniform block: the frame's feature inputs (mono FULL forms only).
void renderer_final_declare_feature_inputs(GpuPipelineDesc* d);
// A custom final material (0: the default final); 0 when refused. Legal outside draw_frame.
u32 renderer_set_final_material(RendererState* r, u64 material);
// The current custom final over `color` into the open output pass; 0 while its pipeline compiles
// (or when the material is gone), so the built-in final stands in.
u32 renderer_final_draw_material(RendererState* r, GpuTexture color);
// The qx_final feature's OVERLAY record callback: the output chain's last draw into the output.
void renderer_final_record(RendererState* r, const RendererRecordContext* ctx, void* user);
// The RCAS pre-pass, split and upscale pipelines (start-up, after the effects table).
void renderer_final_passes_init(RendererState* r);
// The frame's final inputs, once the output is acquired and before the output pass opens: the
// colour input, the RCAS pre-pass and the split final when their conditions hold.
void renderer_final_begin(RendererState* r);
// The spatial upscaler over the split result into the open output pass; 0 when its pipeline is
// not ready.
u32 renderer_draw_spatial_upscale(RendererState* r);
