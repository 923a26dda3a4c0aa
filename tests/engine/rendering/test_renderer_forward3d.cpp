// forward3d on lavapipe, each configuration in a child of its own: the frame is driven inside a
// GPU frame as the frame driver does, with a test feature recording in every phase; the passes
// begun, the phases recorded, the depth-primed compare, the INFO messages (once) and the tile and
// direct tables as the GPU layer answers; the validation layer reports nothing.
#include <string>
#include <vector>

#include "renderer_child.h"

namespace {

std::vector<u32> g_phases;
void record_any(RendererState*, const RendererRecordContext* ctx, void*) { g_phases.push_back(ctx->phase); }
int g_acquire_fails = 0;
GpuRenderTarget g_output = 0;
GpuRenderTarget acquire(RendererState*, void*) { return g_acquire_fails ? 0 : g_output; }

struct Config {
  const char* what;
  u32 output_mode, samples, depth_prepass, prepass_normals, features, transparent_writes_depth, transparent_off, acquire_fails;
  u32 want_passes;
  u32 depth_primed;
  const char* info;  // expected once, or null
};

u32 bits(std::initializer_list<u32> l) {
  u32 m = 0;
  for (u32 b : l) m |= 1u << b;
  return m;
}

void run_config(const Config& c) {
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  g_output = gpu_make_render_target(&od);
  RendererInitDesc d = {};
  d.output_target = g_output;
  d.output_width = 64;
  d.output_height = 48;
  d.output_mode = c.output_mode;
  d.msaa_samples = c.samples;
  d.depth_prepass = c.depth_prepass;
  d.prepass_normals = c.prepass_normals;
  RenderLogCapture log;
  log.install();
  RendererState* r = renderer_init(&d);
  RendererPipeline* pl = r->pipelines[0];
  CK(pl && strcmp(pl->desc.name, "forward3d") == 0);
  if (c.features) {
    RendererFeatureDesc fd = {};
    fd.name = "every_phase";
    for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++)
      if (pl->hosted_phases >> ph & 1) fd.record[ph] = record_any;
    CK(renderer_add_feature(r, &fd) != 0);
  }
  r->transparent_writes_depth = c.transparent_writes_depth;
  r->transparent_off = c.transparent_off;
  g_acquire_fails = c.acquire_fails;
  g_phases.clear();
  gpu_begin_frame();
  renderer_feature_activate(r);
  RendererPipelineRun run;
  RendererBeginFrameDesc fd = {};
  fd.acquire_output = acquire;
  renderer_run_init(r, pl, &run, &fd);
  pl->desc.frame(r, pl->user, &run);
  gpu_end_frame();
  gpu_wait_idle();
  if (r->passes_begun != c.want_passes) fprintf(stderr, "%s: passes %x, want %x\n", c.what, r->passes_begun, c.want_passes);
  CK(r->passes_begun == c.want_passes);
  // Every phase of every pass begun was recorded (the transparent switch aside), in table order.
  std::vector<u32> want_phases;
  for (u32 i = 0; i < pl->desc.pass_count && c.features; i++) {
    if (!(c.want_passes >> i & 1)) continue;
    for (u32 k = 0; k < 4 && pl->desc.passes[i].phases[k] != RENDERER_NONE; k++) {
      u32 ph = pl->desc.passes[i].phases[k];
      if (ph == RENDERER_PHASE_HDR_TRANSPARENT && c.transparent_off) continue;
      if (ph == RENDERER_PHASE_SHADOW) continue;  // recorded inside the caster passes of an active shadow provider
      want_phases.push_back(ph);
    }
  }
  if (g_phases != want_phases) {
    fprintf(stderr, "%s: phases", c.what);
    for (u32 p : g_phases) fprintf(stderr, " %u", p);
    fprintf(stderr, "\n");
  }
  CK(g_phases == want_phases);
  CK(r->msaa_state[2] == c.depth_primed);
  GpuPipelineDesc* pd = new GpuPipelineDesc();
  memset(pd, 0, sizeof(*pd));
  pd->depth_compare = GPU_COMPARE_GREATER;
  pd->depth_write = 1;
  renderer_prepare_pipeline_for_phase(r, pd, RENDERER_PHASE_HDR_OPAQUE, 0, 0);
  CK(pd->depth_compare == (c.depth_primed ? (u32)GPU_COMPARE_GREATER_EQUAL : (u32)GPU_COMPARE_GREATER));
  delete pd;
  if (c.info) {
    if (log.count(c.info) != 1) fprintf(stderr, "%s: info count %u\n", c.what, log.count(c.info));
    CK(log.count(c.info) == 1);
  }
  CK(!log.has("the pre-pass is") || c.info);  // no INFO where none is due
  CK(!log.has("pass skipped"));
  if (c.output_mode != RENDERER_OUTPUT_FULL) {
    CK(pl->desc.targets[0].color_format_count == 0);
    CK(pl->desc.mapped_images == 0);
  }
  if (c.output_mode == RENDERER_OUTPUT_TILE) CK(pl->continue_mask >> 6 & 1);  // tile_overlays continues tile_scene
  log.remove();
}

const Config kConfigs[] = {
    {"FULL, no features", RENDERER_OUTPUT_FULL, 1, 0, 0, 0, 0xFFFFFFFFu, 0, 0, bits({0, 1, 2, 7, 8, 18, 19}), 0, nullptr},
    {"FULL, a feature in every phase", RENDERER_OUTPUT_FULL, 1, 0, 0, 1, 0xFFFFFFFFu, 0, 0,
     bits({0, 1, 2, 7, 8, 10, 12, 15, 17, 18, 19}), 0, nullptr},
    {"FULL, depth_prepass at 4 samples", RENDERER_OUTPUT_FULL, 4, 1, 0, 1, 0xFFFFFFFFu, 0, 0,
     bits({0, 1, 2, 6, 7, 8, 10, 12, 15, 17, 18, 19}), 1, nullptr},
    {"FULL, normals at 1 sample", RENDERER_OUTPUT_FULL, 1, 0, 1, 0, 0xFFFFFFFFu, 0, 0, bits({0, 1, 2, 5, 7, 8, 18, 19}), 1,
     "renderer: the normals pre-pass at 1 sample writes the HDR depth: it is the depth pre-pass"},
    {"FULL, depth_prepass and normals at 4 samples", RENDERER_OUTPUT_FULL, 4, 1, 1, 0, 0xFFFFFFFFu, 0, 0,
     bits({0, 1, 2, 4, 7, 8, 18, 19}), 0,
     "renderer: 4 samples with prepass_normals: the pre-pass is the single-sample structure pass, the lit pass is not depth-primed"},
    {"FULL, a transparent draw writes depth", RENDERER_OUTPUT_FULL, 1, 0, 0, 1, 1, 0, 0, bits({0, 1, 2, 7, 8, 10, 13, 15, 17, 18, 19}), 0,
     nullptr},
    {"FULL, transparent off", RENDERER_OUTPUT_FULL, 1, 0, 0, 1, 1, 1, 0, bits({0, 1, 2, 7, 8, 10, 15, 17, 18, 19}), 0, nullptr},
    {"FULL, no output", RENDERER_OUTPUT_FULL, 1, 0, 0, 0, 0xFFFFFFFFu, 0, 1, bits({0, 1, 2, 7, 8, 18}), 0, nullptr},
    {"TILE at 4 samples", RENDERER_OUTPUT_TILE, 4, 0, 0, 1, 0xFFFFFFFFu, 0, 0, bits({0, 1, 2, 4, 5, 6, 7}), 0, nullptr},
    {"TILE, transparent off", RENDERER_OUTPUT_TILE, 4, 0, 0, 1, 0xFFFFFFFFu, 1, 0, bits({0, 1, 2, 4, 5, 6, 7}), 0, nullptr},
    {"DIRECT at 4 samples", RENDERER_OUTPUT_DIRECT, 4, 0, 0, 1, 0xFFFFFFFFu, 0, 0, bits({0, 1, 2, 4, 5, 6}), 0, nullptr},
    {"DIRECT, no output", RENDERER_OUTPUT_DIRECT, 4, 0, 0, 1, 0xFFFFFFFFu, 0, 1, bits({0, 1, 2, 4, 5}), 0, nullptr},
};

TEST(RendererForward3d, PassesPerConfigurationOnLavapipe) {
  for (const Config& c : kConfigs) {
    int fails = renderer_child([&c] { run_config(c); });
    EXPECT_EQ(fails, 0) << c.what;
  }
}

// Descriptions for drawers outside the pass tables follow each phase's layout.
TEST(RendererForward3d, PipelineDescForPhase) {
  int fails = renderer_child([] {
    GpuRenderTargetDesc od = {};
    od.name = "test output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    od.needs_depth = 1;
    RendererInitDesc d = {};
    d.output_target = gpu_make_render_target(&od);
    d.output_width = 64;
    d.output_height = 48;
    d.msaa_samples = 4;
    d.depth_prepass = 1;
    RendererState* r = renderer_init(&d);
    GpuPipelineDesc* p = new GpuPipelineDesc();
    auto fresh = [p] {
      memset(p, 0, sizeof(*p));
      p->depth_test = p->depth_write = 1;
      p->depth_compare = GPU_COMPARE_GREATER;
      p->cull_mode = GPU_CULL_BACK;
      p->color_attachment_count = 1;
    };
    fresh();
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_SHADOW, p);
    CK(p->color_attachment_count == 0 && p->color_write_disabled == 1 && p->sample_count == 1 && p->depth_clip_disable == 1);
    fresh();
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_OPAQUE, p);
    CK(p->sample_count == 4 && p->color_formats[0] == GPU_TEXTURE_FORMAT_R11G11B10F && p->depth_write == 1);
    CK(p->depth_compare == GPU_COMPARE_GREATER_EQUAL);  // the lit pass is depth-primed
    fresh();
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_TRANSPARENT, p);
    CK(p->depth_write == 0 && p->sample_count == 4);
    fresh();
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_BACKGROUND, p);
    CK(p->depth_test == 0 && p->depth_write == 0 && p->cull_mode == GPU_CULL_NONE);
    fresh();
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_OVERLAY, p);
    CK(p->depth_test == 0 && p->depth_write == 0 && p->sample_count == 1 && p->color_formats[0] == GPU_TEXTURE_FORMAT_RGBA8);
    fresh();
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_DEPTH_PREPASS, p);
    // prepass_hdr draws into the HDR target, whose layout has colour: colour writes stay on.
    CK(p->color_write_disabled == 0 && p->color_attachment_count == 1 && p->sample_count == 4);
    // A pipeline entry's variant for a layout: made once, compiled asynchronously, then ready.
    fresh();
    u32 vs_len = 0, fs_len = 0;
    p->name = "variant";
    p->vs_code = builtin_blit_simple_vs(&vs_len);
    p->vs_code_len = vs_len;
    p->fs_code = builtin_blit_simple_fs(&fs_len);
    p->fs_code_len = fs_len;
    p->cull_mode = GPU_CULL_NONE;
    p->depth_compare = GPU_COMPARE_GREATER;
    p->texture_binding_count = 1;
    p->texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
    p->texture_bindings[0].array_size = 1;
    p->texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
    p->sampler_binding_count = 1;
    p->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
    RendererPhaseParams phase = {p, 0, 1, 1};
    u32 e = renderer_get_pipeline(r, 42, 0, p, p, 0, nullptr, 0, &phase);
    RendererTargetLayout lit = renderer_phase_target_layout(r, RENDERER_PHASE_HDR_OPAQUE);
    u64 key = renderer_target_layout_key(&lit, 0);
    u64 v = renderer_pipeline_variant(r, &r->pipeline_entries[e], key);
    CK(v != 0);
    CK(renderer_pipeline_variant(r, &r->pipeline_entries[e], key) == v);
    CK(r->pipeline_entries[e].variant_count == 1);
    for (int spin = 0; spin < 2000 && gpu_pipeline_status(v) == 0; spin++) usleep(1000);
    CK(gpu_pipeline_status(v) == 1);
    delete p;
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
