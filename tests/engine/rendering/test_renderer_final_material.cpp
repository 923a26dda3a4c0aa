// A custom final material on lavapipe: the application's own final program (a cooked variant made
// here) draws the output with the frame's _FinalParams, the default comes back with a null handle,
// and the refusals (DIRECT output, a dead handle, TILE without a tile input) and the upscaler note;
// in a stereo output it draws both views.
#include <math.h>
#include <stdio.h>

#include "engine/gpu/gpu_target_util.h"
#include "material_test_blobs.h"
#include "renderer_child.h"

namespace {

// Writes the output size and post exposure it finds in _FinalParams, so the read-back shows that
// the block reached the program.
static const char* kCustomFinal = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
QX_UNIFORM(0) uniform _FinalParams {
  layout(offset = 28) float post_exposure;
  layout(offset = 32) vec2 output_size;
};
void main() { color = vec4(output_size.x / 256.0, output_size.y / 256.0, post_exposure, 1.0); }
)";

static u8 srgb_code(f64 v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  f64 s = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
  return (u8)lround(s * 255.0);
}

static void custom_final_frames() {
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = 64;
  d.output_height = 48;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  RendererFinalState* fc = r->final_chain;
  VariantSpec spec;
  u32 vs_bytes = 0;
  const u8* vs = (const u8*)builtin_blit_simple_vs(&vs_bytes);
  spec.vs.assign(vs, vs + vs_bytes);
  std::vector<u32> fs = rt_compile_glsl(kCustomFinal, "custom_final.frag");
  CK(!fs.empty());
  spec.fs.assign((const u8*)fs.data(), (const u8*)fs.data() + fs.size() * 4);
  spec.uniforms.push_back(GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, RENDERER_FINAL_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_FinalParams")});
  std::vector<u8> blob = mt_variant_blob(spec);
  u64 mat = renderer_create_material_from_shader(r, "custom_final", (const ShaderVariantBlobAsset*)blob.data(), nullptr,
                                                 MaterialRasterState{GPU_CULL_NONE, 0, 0});
  CK(mat != 0);
  CK(r->pipeline_entries[renderer_material_data(r, mat)->pipeline_index].ub_semantics[0] == MAT_UB_FINAL);
  PostProcessingParams p;
  post_processing_neutral(&p);
  p.post_exposure = 0.4f;
  renderer_set_post_processing(r, &p);
  CK(renderer_set_final_material(r, mat) == 1);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  auto run = [&](u32 n) {
    for (u32 i = 0; i < n; i++) {
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    }
    gpu_wait_idle();
  };
  run(3);
  CK(fc->last_program && !strcmp(fc->last_program, "custom_final"));
  std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
  u32 bad = 0;
  for (size_t i = 0; i + 3 < img.size(); i += 4)
    bad += abs(img[i] - srgb_code(0.25)) > 1 || abs(img[i + 1] - srgb_code(0.1875)) > 1 || abs(img[i + 2] - srgb_code(0.4)) > 1;
  CK(img.size() == 64 * 48 * 4 && bad == 0);
  if (bad) fprintf(stderr, "custom final: %u pixels off (first %u %u %u)\n", bad, img[0], img[1], img[2]);
  // Back to the default with a null handle.
  CK(renderer_set_final_material(r, 0) == 1);
  run(1);
  CK(fc->last_program && !strcmp(fc->last_program, "standard_final"));
  // Refusals leave the current final as it was.
  RenderLogCapture log;
  log.install();
  CK(renderer_set_final_material(r, mat ^ 0x10000000000ull) == 0);  // a handle of another generation
  CK(fc->current_material == fc->default_material);
  r->output_mode = RENDERER_OUTPUT_TILE;
  CK(renderer_set_final_material(r, mat) == 0);
  CK(log.count("renderer_set_final_material: TILE output needs a final shader that reads the in-tile surface (@tile_input, or its "
               "QX_TILE_INPUT variant); kept the current one") == 1);
  r->direct = 1;
  CK(renderer_set_final_material(r, mat) == 0);
  CK(log.count("renderer_set_final_material: DIRECT output draws no final pass; refused") == 1);
  r->direct = 0;
  r->output_mode = RENDERER_OUTPUT_FULL;
  CK(fc->current_material == fc->default_material);
  // With a spatial upscaler the custom final is accepted with its note, and draws at output size.
  CK(renderer_set_spatial_upscaler(r, RENDERER_UPSCALER_BILINEAR) == 1);
  CK(renderer_set_final_material(r, mat) == 1);
  CK(log.count("renderer_set_final_material: a custom final grades at output res; the spatial upscaler draws only the default final") == 1);
  log.remove();
  run(1);
  CK(fc->last_program && !strcmp(fc->last_program, "custom_final"));
  // A destroyed material: the built-in final stands in.
  renderer_destroy_material(r, mat);
  run(1);
  CK(fc->last_program && !strcmp(fc->last_program, "standard_final"));
}

TEST(RendererFinalMaterial, CustomFinalDrawsWithTheFrameParameters) { EXPECT_EQ(renderer_child(custom_final_frames), 0); }

// Per view a colour of its own, so each output layer shows which view drew it.
static const char* kViewFinal = R"(#version 450
#extension GL_EXT_multiview : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
QX_UNIFORM(0) uniform _FinalParams {
  layout(offset = 28) float post_exposure;
  layout(offset = 32) vec2 output_size;
};
void main() { color = vec4(gl_ViewIndex == 0 ? 0.25 : 0.75, output_size.y / 256.0, post_exposure, 1.0); }
)";

// A stereo FULL output: the custom final reaches every pixel of both layers, each with its own
// view's colour (the program's three-vertex stage reaches only the first view on lavapipe).
static void custom_final_two_views() {
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  od.view_count = 2;
  GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = 64;
  d.output_height = 48;
  d.view_count = 2;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  CK(r->view_count == 2 && r->output_mode == RENDERER_OUTPUT_FULL);
  VariantSpec spec;
  u32 vs_bytes = 0;
  const u8* vs = (const u8*)builtin_blit_simple_vs(&vs_bytes);
  spec.vs.assign(vs, vs + vs_bytes);
  std::vector<u32> fs = rt_compile_glsl(kViewFinal, "view_final.frag");
  CK(!fs.empty());
  spec.fs.assign((const u8*)fs.data(), (const u8*)fs.data() + fs.size() * 4);
  spec.uniforms.push_back(GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, RENDERER_FINAL_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_FinalParams")});
  std::vector<u8> blob = mt_variant_blob(spec);
  ((ShaderVariantBlobAsset*)blob.data())->uses_view_index = 1;
  u64 mat = renderer_create_material_from_shader(r, "view_final", (const ShaderVariantBlobAsset*)blob.data(), nullptr,
                                                 MaterialRasterState{GPU_CULL_NONE, 0, 0});
  CK(mat != 0);
  PostProcessingParams p;
  post_processing_neutral(&p);
  p.post_exposure = 0.4f;
  renderer_set_post_processing(r, &p);
  CK(renderer_set_final_material(r, mat) == 1);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = fr.views[1] = &cam;
  for (u32 i = 0; i < 3; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_wait_idle();
  }
  CK(r->final_chain->last_program && !strcmp(r->final_chain->last_program, "view_final"));
  for (u32 v = 0; v < 2; v++) {
    std::vector<u8> img = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, v, 4);
    const u8 want[3] = {srgb_code(v ? 0.75 : 0.25), srgb_code(0.1875), srgb_code(0.4)};
    u32 bad = 0;
    for (size_t i = 0; i + 3 < img.size(); i += 4)
      bad += abs(img[i] - want[0]) > 1 || abs(img[i + 1] - want[1]) > 1 || abs(img[i + 2] - want[2]) > 1;
    CK(img.size() == 64 * 48 * 4 && bad == 0);
    if (bad) fprintf(stderr, "view %u: %u pixels off (first %u %u %u)\n", v, bad, img[0], img[1], img[2]);
  }
}

TEST(RendererFinalMaterial, CustomFinalReachesBothViews) { EXPECT_EQ(renderer_child(custom_final_two_views), 0); }

}  // namespace
