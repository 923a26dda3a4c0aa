// The final's TILE form on lavapipe: a test feature draws an HDR ramp (a colour per column, a
// brightness per row) through forward3d's TILE table, where the final is stage 1 of the tile pass
// and reads the in-tile surface (single-sample at 1 sample, the multisample form at 4), and the
// read-back output equals the FULL output of the same frame within 1 code for a tone curve with a
// vignette and a colour grade; so does a FULL frame at 4 samples (the HDR target resolved at the
// end of the lit pass). Validation (synchronization validation on) reports nothing.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

static const char* kRampProgram = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
QX_ROOT_CONSTANTS({ float width; float height; });
void main() {
  float x = gl_FragCoord.x / qx_root.width, y = gl_FragCoord.y / qx_root.height;
  color = vec4(exp2(-5.0 + 9.0 * x), exp2(-4.0 + 6.0 * y), exp2(2.0 - 7.0 * x * y), 1.0);
}
)";

struct Ramp {
  std::vector<u32> fs;
  GpuPipeline pipeline = 0;
  u32 w = 0, h = 0, draws = 0;
};
static Ramp g;

static void ramp_record(RendererState* r, const RendererRecordContext*, void*) {
  if (!g.pipeline) {
    GpuPipelineDesc* d = new GpuPipelineDesc();
    memset(d, 0, sizeof(*d));
    d->name = "test ramp";
    u32 vs_bytes = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_bytes);
    d->vs_code_len = vs_bytes;
    d->fs_code = g.fs.data();
    d->fs_code_len = (u32)(g.fs.size() * 4);
    d->push_constants_size = 8;
    d->push_constants_stage = GPU_STAGE_FRAGMENT;
    d->cull_mode = GPU_CULL_NONE;
    RendererTargetLayout l = renderer_phase_target_layout(r, RENDERER_PHASE_HDR_OPAQUE);
    pipeline_desc_set_targets(r, &l, d);
    pipeline_set_view_count(d, l.view_count);
    d->depth_test = 0;
    d->depth_write = 0;
    gpu_pipeline_blend_masks(d);
    g.pipeline = gpu_make_pipeline(d);
    delete d;
  }
  gpu_apply_pipeline(g.pipeline);
  f32 size[2] = {(f32)g.w, (f32)g.h};
  gpu_set_root_constants((const u32*)size, 8);
  gpu_draw(3, 1);
  g.draws++;
}

struct FrameResult {
  std::vector<u8> pixels;
  const char* program = nullptr;
  u32 output_mode = 0, final_draws = 0;
};

// Two frames of the ramp in one output mode, sample and view count, graded by `p`; the last
// output read back, view after view.
static FrameResult ramp_frames(u32 mode, u32 samples, u32 views, const PostProcessingParams& p, u32 w, u32 h) {
  g = Ramp();
  g.fs = rt_compile_glsl(kRampProgram, "ramp.frag");
  g.w = w, g.h = h;
  CK(!g.fs.empty());
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = w;
  od.height = h;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  od.view_count = views;
  GpuRenderTarget output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = w;
  d.output_height = h;
  d.output_mode = mode;
  d.msaa_samples = samples;
  d.view_count = views;
  d.dynamic_quality_off = 1;
  RenderLogCapture log;
  log.install();
  RendererState* r = renderer_init(&d);
  FrameResult out;
  out.output_mode = r->output_mode;
  RendererFeatureDesc fd = {};
  fd.name = "test_ramp";
  fd.record[RENDERER_PHASE_HDR_OPAQUE] = ramp_record;
  CK(renderer_add_feature(r, &fd) != 0);
  renderer_set_post_processing(r, &p);
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, w, h);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  if (views == 2) fr.views[0] = fr.views[1] = &cam;
  for (u32 i = 0; i < 2; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    gpu_wait_idle();  // the final's pipelines compile asynchronously: the second frame draws with them
  }
  for (u32 v = 0; v < views; v++) {
    std::vector<u8> layer = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, v, 4);
    CK(layer.size() == (size_t)w * h * 4);
    out.pixels.insert(out.pixels.end(), layer.begin(), layer.end());
  }
  CK(r->view_count == views);
  out.program = r->final_chain->last_program;
  out.final_draws = r->final_chain->final_draws;
  CK(!log.has("draws skipped") && !log.has("pass skipped"));
  log.remove();
  return out;
}

static PostProcessingParams graded() {
  PostProcessingParams p;
  post_processing_neutral(&p);
  p.tonemap_mode = TONEMAP_ACES_FITTED;
  p.saturation = 0.3f;
  p.contrast = 0.2f;
  p.white_balance_temperature = 20.0f;
  p.vignette_intensity = 0.5f;
  p.vignette_smoothness = 0.4f;
  p.vignette_mode = VIGNETTE_POST_TONEMAP;
  p.vignette_center[0] = 0.5f, p.vignette_center[1] = 0.5f;
  p.brightness = 0.02f;
  return p;
}

static u32 worst_code(const std::vector<u8>& a, const std::vector<u8>& b) {
  u32 worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (i % 4 == 3) continue;
    u32 d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    if (d > worst) worst = d;
  }
  return a.size() == b.size() && !a.empty() ? worst : 255;
}

// One renderer per child: the child renders the frames and writes the program name's length, the
// name and the pixels to `path`.
static int render_to_file(u32 mode, u32 samples, u32 views, bool grade, u32 w, u32 h, const char* path) {
  return renderer_child(
      [&] {
        PostProcessingParams p;
        post_processing_neutral(&p);
        if (grade) p = graded();
        FrameResult f = ramp_frames(mode, samples, views, p, w, h);
        CK(f.output_mode == mode);
        CK(f.final_draws >= 1);
        FILE* out = fopen(path, "wb");
        u32 n = f.program ? (u32)strlen(f.program) : 0;
        fwrite(&n, 4, 1, out);
        fwrite(f.program ? f.program : "", 1, n, out);
        fwrite(f.pixels.data(), 1, f.pixels.size(), out);
        fclose(out);
      },
      w, h);
}

static bool read_result(const char* path, std::string* program, std::vector<u8>* pixels) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  u32 n = 0;
  bool ok = fread(&n, 4, 1, f) == 1 && n < 256;
  program->assign(n, '\0');
  ok = ok && fread(&(*program)[0], 1, n, f) == n;
  u8 buf[4096];
  size_t got;
  pixels->clear();
  while (ok && (got = fread(buf, 1, sizeof(buf), f)) > 0) pixels->insert(pixels->end(), buf, buf + got);
  fclose(f);
  remove(path);
  return ok;
}

}  // namespace

// The ramp through the FULL final is the reference; the TILE final at 1 sample reads the in-tile
// surface with the single-sample program and at 4 samples with the multisample one, and both equal
// it within 1 code (the ramp is constant inside a pixel, so the samples agree), as does the FULL
// final over the resolved 4-sample HDR target. The neutral chain
// differs from the graded one, so the grade did reach the tile final.
TEST(RendererFinalTile, TileFinalEqualsFullFinal) {
  const u32 w = 96, h = 64;
  char path[] = "/tmp/qx_final_tile_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string full_program, program;
  std::vector<u8> full, px;
  ASSERT_EQ(render_to_file(RENDERER_OUTPUT_FULL, 1, 1, true, w, h, path), 0);
  ASSERT_TRUE(read_result(path, &full_program, &full));
  EXPECT_EQ(full_program, "standard_final");
  ASSERT_EQ(full.size(), (size_t)w * h * 4);
  struct Case {
    const char* name;
    u32 mode, samples, views;
    const char* program;
  };
  static const Case cases[] = {{"TILE 1 sample", RENDERER_OUTPUT_TILE, 1, 1, "standard_final"},
                               {"TILE 4 samples", RENDERER_OUTPUT_TILE, 4, 1, "standard_final_ms"},
                               {"FULL 4 samples", RENDERER_OUTPUT_FULL, 4, 1, "standard_final"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(render_to_file(c.mode, c.samples, c.views, true, w, h, path), 0);
    ASSERT_TRUE(read_result(path, &program, &px));
    EXPECT_EQ(program, c.program);
    ASSERT_EQ(px.size(), full.size() * c.views);
    // Every view shows the same ramp.
    u32 worst = 0;
    for (u32 v = 0; v < c.views; v++) {
      std::vector<u8> view(px.begin() + v * full.size(), px.begin() + (v + 1) * full.size());
      u32 wv = worst_code(full, view);
      worst = std::max(worst, wv);
    }
    fprintf(stderr, "%s: worst %u codes against the FULL final\n", c.name, worst);
    EXPECT_LE(worst, 1u);
  }
  std::vector<u8> plain;
  ASSERT_EQ(render_to_file(RENDERER_OUTPUT_TILE, 1, 1, false, w, h, path), 0);
  ASSERT_TRUE(read_result(path, &program, &plain));
  EXPECT_GT(worst_code(plain, full), 8u);
}
