// The final's forms on lavapipe: a test feature draws an HDR ramp (a colour per column, a
// brightness per row) and the read-back output of each form equals the FULL output of a mono frame
// within 1 code for a tone curve with a vignette and a colour grade. TILE output runs the final as
// stage 1 of the tile pass over the in-tile surface (single-sample at 1 sample, the multisample
// form at 4); a FULL frame at 4 samples reads the HDR target resolved at the end of the lit pass.
// In 2-view passes the ramp is mirrored in the second view, and every layer of the output is its
// view's ramp graded (FULL and TILE). With output coverage the ramp writes premultiplied colour and
// a coverage per row band; the final unpremultiplies, grades and premultiplies again, and the
// output's alpha is the coverage. Validation (synchronization validation on) reports nothing.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

// The ramp; RAMP_VIEWS mirrors it in x in the second view, RAMP_COVERAGE writes it premultiplied
// by a coverage of 0, 0.2, 0.6 or 1 (exact R8 codes) per band of rows, and the coverage.
static const char* kRampProgram = R"(
#ifdef RAMP_VIEWS
#extension GL_EXT_multiview : require
#endif
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
#ifdef RAMP_COVERAGE
layout(location = 1) out vec4 coverage_out;
#endif
QX_ROOT_CONSTANTS({ float width; float height; });
void main() {
  float x = gl_FragCoord.x / qx_root.width, y = gl_FragCoord.y / qx_root.height;
#ifdef RAMP_VIEWS
  if (gl_ViewIndex == 1) x = 1.0 - x;
#endif
  color = vec4(exp2(-5.0 + 9.0 * x), exp2(-4.0 + 6.0 * y), exp2(2.0 - 7.0 * x * y), 1.0);
#ifdef RAMP_COVERAGE
  const float bands[4] = float[4](0.0, 51.0 / 255.0, 153.0 / 255.0, 1.0);
  float c = bands[min(int(y * 4.0), 3)];
  color.rgb *= c;
  coverage_out = vec4(c);
#endif
}
)";

// The coverage the ramp writes in row `y` of `h`.
static u32 ramp_coverage_code(u32 y, u32 h) {
  static const u32 bands[4] = {0, 51, 153, 255};
  u32 band = (u32)((y + 0.5) / h * 4.0);
  return bands[band < 3 ? band : 3];
}

struct Ramp {
  std::vector<u32> fs;
  GpuPipeline pipeline = 0;
  u32 w = 0, h = 0, draws = 0, vertices = 3;
};
static Ramp g;

static void ramp_record(RendererState* r, const RendererRecordContext*, void*) {
  if (!g.pipeline) {
    GpuPipelineDesc* d = new GpuPipelineDesc();
    memset(d, 0, sizeof(*d));
    d->name = "test ramp";
    RendererTargetLayout l = renderer_phase_target_layout(r, RENDERER_PHASE_HDR_OPAQUE);
    u32 vs_bytes = 0;
    d->vs_code = renderer_fullscreen_vs(l.view_count, &vs_bytes, &g.vertices);
    d->vs_code_len = vs_bytes;
    d->fs_code = g.fs.data();
    d->fs_code_len = (u32)(g.fs.size() * 4);
    d->push_constants_size = 8;
    d->push_constants_stage = GPU_STAGE_FRAGMENT;
    d->cull_mode = GPU_CULL_NONE;
    pipeline_desc_set_targets(r, &l, d);
    d->uses_view_index = l.view_count >= 2;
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
  gpu_draw(g.vertices, 1);
  g.draws++;
}

struct FrameResult {
  std::vector<u8> pixels;
  const char* program = nullptr;
  u32 output_mode = 0, final_draws = 0;
};

// Two frames of the ramp in one output mode, sample and view count, graded by `p`; the last
// output read back, view after view.
static FrameResult ramp_frames(u32 mode, u32 samples, u32 views, u32 coverage, const PostProcessingParams& p, u32 w, u32 h) {
  g = Ramp();
  std::string source = "#version 450\n";
  if (views >= 2) source += "#define RAMP_VIEWS\n";
  if (coverage) source += "#define RAMP_COVERAGE\n";
  g.fs = rt_compile_glsl((source + kRampProgram).c_str(), "ramp.frag");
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
  d.output_coverage = coverage;
  d.dynamic_quality_off = 1;
  RenderLogCapture log;
  log.install();
  RendererState* r = renderer_init(&d);
  FrameResult out;
  out.output_mode = r->output_mode;
  CK(r->output_coverage == coverage);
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
static int render_to_file(u32 mode, u32 samples, u32 views, u32 coverage, bool grade, u32 w, u32 h, const char* path) {
  return renderer_child(
      [&] {
        PostProcessingParams p;
        post_processing_neutral(&p);
        if (grade) p = graded();
        FrameResult f = ramp_frames(mode, samples, views, coverage, p, w, h);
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

static f64 srgb_decode(f64 c) { return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4); }
static f64 srgb_encode(f64 l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * pow(l, 1.0 / 2.4) - 0.055; }

// The reference image of view `v`: the mono image, mirrored in x for the second view.
static std::vector<u8> view_reference(const std::vector<u8>& mono, u32 v, u32 w, u32 h) {
  if (v == 0) return mono;
  std::vector<u8> out(mono.size());
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) memcpy(&out[4 * (y * w + x)], &mono[4 * (y * w + (w - 1 - x))], 4);
  return out;
}

}  // namespace

// The ramp through the FULL final is the reference; the TILE final at 1 sample reads the in-tile
// surface with the single-sample program and at 4 samples with the multisample one, and both equal
// it within 1 code (the ramp is constant inside a pixel, so the samples agree), as does the FULL
// final over the resolved 4-sample HDR target. In 2-view frames (FULL: the views' colour array;
// TILE: the layered in-tile surface) each layer of the output is its own view's ramp graded: the
// second is the mirrored reference. The neutral chain differs from the graded one, so the grade
// did reach the tile final.
TEST(RendererFinalTile, TileFinalEqualsFullFinal) {
  const u32 w = 96, h = 64;
  char path[] = "/tmp/qx_final_tile_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string full_program, program;
  std::vector<u8> full, px;
  ASSERT_EQ(render_to_file(RENDERER_OUTPUT_FULL, 1, 1, 0, true, w, h, path), 0);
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
                               {"FULL 4 samples", RENDERER_OUTPUT_FULL, 4, 1, "standard_final"},
                               {"FULL 2 views", RENDERER_OUTPUT_FULL, 1, 2, "standard_final_mv"},
                               {"TILE 2 views", RENDERER_OUTPUT_TILE, 1, 2, "standard_final"},
                               {"TILE 2 views 4 samples", RENDERER_OUTPUT_TILE, 4, 2, "standard_final_ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(render_to_file(c.mode, c.samples, c.views, 0, true, w, h, path), 0);
    ASSERT_TRUE(read_result(path, &program, &px));
    EXPECT_EQ(program, c.program);
    ASSERT_EQ(px.size(), full.size() * c.views);
    for (u32 v = 0; v < c.views; v++) {
      std::vector<u8> view(px.begin() + v * full.size(), px.begin() + (v + 1) * full.size());
      u32 worst = worst_code(view_reference(full, v, w, h), view);
      fprintf(stderr, "%s, view %u: worst %u codes against the FULL final\n", c.name, v, worst);
      EXPECT_LE(worst, 1u) << "view " << v;
    }
  }
  std::vector<u8> plain;
  ASSERT_EQ(render_to_file(RENDERER_OUTPUT_TILE, 1, 1, 0, false, w, h, path), 0);
  ASSERT_TRUE(read_result(path, &program, &plain));
  EXPECT_GT(worst_code(plain, full), 8u);
}

// Stereo TILE output with coverage: the ramp is drawn premultiplied by its band's coverage (0, 0.2,
// 0.6, 1) with the coverage beside it. The coverage forms unpremultiply, grade and premultiply, so
// each view's colour is the graded reference scaled by the coverage in linear light (within 2 codes
// of the reference's sRGB codes decoded, scaled and encoded again) and its alpha is the coverage's
// code; a pixel of coverage 0 is black and clear. At 4 samples every sample is graded and averaged.
TEST(RendererFinalTile, CoverageFinalPremultipliesTheGradedColour) {
  const u32 w = 96, h = 64;
  char path[] = "/tmp/qx_final_cov_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string program;
  std::vector<u8> full, px;
  ASSERT_EQ(render_to_file(RENDERER_OUTPUT_FULL, 1, 1, 0, true, w, h, path), 0);
  ASSERT_TRUE(read_result(path, &program, &full));
  ASSERT_EQ(full.size(), (size_t)w * h * 4);
  struct Case {
    u32 samples;
    const char* program;
  };
  static const Case cases[] = {{1, "standard_final_cov"}, {4, "standard_final_cov_ms"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_EQ(render_to_file(RENDERER_OUTPUT_TILE, c.samples, 2, 1, true, w, h, path), 0);
    ASSERT_TRUE(read_result(path, &program, &px));
    EXPECT_EQ(program, c.program);
    ASSERT_EQ(px.size(), full.size() * 2);
    for (u32 v = 0; v < 2; v++) {
      std::vector<u8> ref = view_reference(full, v, w, h);
      const u8* got = px.data() + v * full.size();
      u32 worst[3] = {}, alpha_wrong = 0, bands_seen = 0;
      for (u32 y = 0; y < h; y++) {
        u32 cov = ramp_coverage_code(y, h);
        bands_seen |= 1u << (cov == 0 ? 0 : cov == 51 ? 1 : cov == 153 ? 2 : 3);
        for (u32 x = 0; x < w; x++) {
          const u8* g = got + 4 * (y * w + x);
          const u8* r = &ref[4 * (y * w + x)];
          alpha_wrong += g[3] != cov;
          for (u32 k = 0; k < 3; k++) {
            f64 want = srgb_encode(srgb_decode(r[k] / 255.0) * cov / 255.0) * 255.0;
            f64 d = fabs(g[k] - want);
            worst[k] = std::max(worst[k], (u32)ceil(d - 0.5));
          }
        }
      }
      fprintf(stderr, "%s, view %u: worst %u/%u/%u codes (r/g/b) against the scaled reference, %u alphas off\n", c.program, v, worst[0],
              worst[1], worst[2], alpha_wrong);
      EXPECT_EQ(bands_seen, 15u);
      // The HDR surface keeps 6 mantissa bits in red and green and 5 in blue: the premultiplied
      // value rounds to its own step, not the plain value's step scaled.
      EXPECT_LE(std::max(worst[0], worst[1]), 2u) << "view " << v;
      EXPECT_LE(worst[2], 3u) << "view " << v;
      EXPECT_EQ(alpha_wrong, 0u) << "view " << v;
    }
  }
}
