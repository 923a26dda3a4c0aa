// forward3d on lavapipe, each configuration in a child of its own: the frame is driven inside a
// GPU frame as the frame driver does, with a test feature recording in every phase; the passes
// begun, the phases recorded, the depth-primed compare, the INFO messages (once) and the tile and
// direct tables as the GPU layer answers; the validation layer reports nothing.
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "engine/perf/perf.h"
#include "engine/rendering/features/sky.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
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
    for (int spin = 0; spin < 20000 && gpu_pipeline_status(v) == 0; spin++) usleep(1000);
    CK(gpu_pipeline_status(v) == 1);
    delete p;
  });
  EXPECT_EQ(fails, 0);
}

// ---- the lit pass, the scene depth, the transparent features and the scene copy -----------------

GpuRenderTarget f3d_output() {
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  return gpu_make_render_target(&od);
}

RendererState* f3d_renderer(u32 samples, const f32 clear[3] = nullptr) {
  g_output = f3d_output();
  RendererInitDesc d = {};
  d.output_target = g_output;
  d.output_width = 64;
  d.output_height = 48;
  d.msaa_samples = samples;
  if (clear) memcpy(d.clear_color, clear, 12);
  return renderer_init(&d);
}

// One frame of the main pipeline inside a GPU frame; `adjust` may change the run first.
template <typename F>
void f3d_frame(RendererState* r, F adjust) {
  RendererPipeline* pl = r->pipelines[0];
  gpu_begin_frame();
  renderer_feature_activate(r);
  RendererPipelineRun run;
  RendererBeginFrameDesc fd = {};
  fd.acquire_output = acquire;
  renderer_run_init(r, pl, &run, &fd);
  adjust(&run);
  pl->desc.frame(r, pl->user, &run);
  r->current_run = nullptr;
  gpu_end_frame();
  gpu_wait_idle();
}
void f3d_frame(RendererState* r) {
  f3d_frame(r, [](RendererPipelineRun*) {});
}

// GPU timers as the statistics see them: the order zones open and close.
std::vector<std::string> g_zones;
std::vector<std::string> g_timer_names;
u64 zone_create(void*, const char* name) {
  g_timer_names.push_back(name);
  return g_timer_names.size();
}
void zone_begin(void*, u64 t) { g_zones.push_back("+" + g_timer_names[t - 1]); }
void zone_end(void*, u64 t) { g_zones.push_back("-" + g_timer_names[t - 1]); }

std::vector<u8> spv_file(const char* name) {
  std::string path = std::string(QX_RENDER_TEST_SHADER_DIR) + "/" + name;
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// HDR_OPAQUE of the lit pass's test feature: a white triangle over the lower left.
GpuPipeline g_triangle = 0;
void record_triangle(RendererState*, const RendererRecordContext*, void*) {
  gpu_apply_pipeline(g_triangle);
  gpu_draw(3, 1);
}

TEST(RendererForward3d, LitPassListingAndProfileZones) {
  int fails = renderer_child([] {
    const f32 clear[3] = {0.5f, 0.25f, 1.0f};
    RendererState* r = f3d_renderer(4, clear);
    RenderLogCapture log;
    log.install();
    // Two pipeline entries and three merged buckets: 30 x 1000, 1 x 29,999 and 1000 x 100 triangles.
    static RendererPipelineEntry entries[2];
    memset(entries, 0, sizeof(entries));
    strcpy(entries[0].name, "shaders/big_rock");
    strcpy(entries[1].name, "pebble");
    r->pipeline_entries = entries;
    r->pipeline_entry_count = 2;
    static std::vector<u8> vs = spv_file("coverage_triangle.vert.spv"), fs = spv_file("coverage_triangle.frag.spv");
    CK(!vs.empty() && !fs.empty());
    GpuPipelineDesc* td = new GpuPipelineDesc();
    memset(td, 0, sizeof(*td));
    td->name = "lit triangle";
    td->vs_code = (const u32*)vs.data(), td->vs_code_len = (u32)vs.size();
    td->fs_code = (const u32*)fs.data(), td->fs_code_len = (u32)fs.size();
    td->cull_mode = GPU_CULL_NONE;
    renderer_pipeline_desc_for_phase(r, RENDERER_PHASE_HDR_OPAQUE, td);
    td->depth_test = 0, td->depth_write = 0;
    g_triangle = gpu_make_pipeline(td);
    delete td;
    RendererFeatureDesc tf = {};
    tf.name = "lit_triangle";
    tf.record[RENDERER_PHASE_HDR_OPAQUE] = record_triangle;
    CK(renderer_add_feature(r, &tf) != 0);
    RendererPrepareState* p = renderer_prepare_state(r);
    struct B {
      u32 pipeline, first, indices, count;
      i32 order;
      u32 kind;
    } rows[] = {{0, 300, 3000, 30, 0, 0}, {1, 0, 3 * 29999, 1, 0, 0}, {0, 600, 300, 1000, -2, 1}};
    for (const B& b : rows) {
      u16 i = renderer_bucket_add(r, b.pipeline, b.first, b.indices, 0, 0, b.order, b.kind);
      p->buckets[i].count = b.count;
    }
    // The statistics count GPU zones on the first lane only.
    static LaneGroup group;
    static ThreadContext lane0;
    tctx_create(&lane0, 0, 1, &group, nullptr, MB(4), KB(64));
    tctx_set_current(&lane0);
    PerfSources src = {};
    src.timer_create = zone_create;
    src.timer_begin = zone_begin;
    src.timer_end = zone_end;
    perf_set_sources(&src);
    struct Level {
      u32 level;
      std::vector<std::string> zones;
    } levels[] = {
        {0, {}},
        {1, {"+g.opaque", "-g.opaque"}},
        {2, {"+g.opaque.sky", "-g.opaque.sky", "+g.opaque.close", "-g.opaque.close"}},
        {2, {"+g.opaque.sky", "-g.opaque.sky", "+g.opaque.close", "-g.opaque.close"}},
    };
    for (const Level& l : levels) {
      perf_gpu_profile_set(l.level);
      g_zones.clear();
      f3d_frame(r);
      std::vector<std::string> lit;  // the lit pass's zones among the frame's
      for (const std::string& z : g_zones)
        if (z.find("g.opaque") != std::string::npos) lit.push_back(z);
      if (lit != l.zones) {
        fprintf(stderr, "level %u zones:", l.level);
        for (const std::string& z : g_zones) fprintf(stderr, " %s", z.c_str());
        fprintf(stderr, "\n");
      }
      CK(lit == l.zones);
      CK(r->passes_begun >> F3D_LIT & 1);
    }
    perf_gpu_profile_set(0);
    perf_set_sources(nullptr);
    // Listed once, at the first profiled frame; the bucket of 29,999 triangles is not.
    CK(log.count("gpu_profile draw: big_rock#0.300 order 0 kind 0 tris/inst 1000 inst 30 tris 30000") == 1);
    CK(log.count("gpu_profile draw: big_rock#0.600 order -2 kind 1 tris/inst 100 inst 1000 tris 100000") == 1);
    CK(log.count("gpu_profile draw:") == 2);
    // The split lit pass stored what its second half loaded: the HDR image (resolved from 4
    // samples) holds the clear colour at the top right and the white triangle at the bottom left.
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(r->pipelines[0]->targets[0], 0), 0, 0, 4);
    u32 w = r->render_width, h = r->render_height;
    CK(w == 64 && h == 48 && px.size() == (size_t)w * h * 4);
    if (px.size() == (size_t)w * h * 4) {
      auto red = [&](u32 x, u32 y) {
        u32 v = gpu_test_u32_at(px, ((u64)y * w + x) * 4);
        return (f32)ldexp(1.0 + (v & 63) / 64.0, (i32)(v >> 6 & 31) - 15);
      };
      CK(fabsf(red(w - 1, 0) - renderer_srgb_to_linear(0.5f)) < 0.01f);
      CK(fabsf(red(1, h - 2) - 1.0f) < 0.01f);
    }
    r->pipeline_entries = nullptr;
    r->pipeline_entry_count = 0;
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

struct PhaseImages {
  u32 phase;
  GpuTexture depth, color, next, extra[4];
  u32 width, height;
};
std::vector<PhaseImages> g_images;
void record_images(RendererState*, const RendererRecordContext* c, void*) {
  g_images.push_back({c->phase, c->depth_image, c->color_image, c->next_image, {c->extra_images[0], c->extra_images[1], c->extra_images[2], c->extra_images[3]}, c->width, c->height});
}

// The scene depth is resolved once a frame, before a phase whose feature reads it, and only with
// more than one sample; the phase hook hands the features the scene depth and colour.
TEST(RendererForward3d, SceneDepthResolvedForReadingFeatures) {
  struct Row {
    const char* what;
    u32 samples, reads;
    u32 resolved;
  } rows[] = {
      {"4 samples, a feature reads the depth", 4, 1, 1},
      {"4 samples, no feature reads it", 4, 0, 0},
      {"1 sample", 1, 1, 0},
  };
  for (const Row& row : rows) {
    int fails = renderer_child([&row] {
      RendererState* r = f3d_renderer(row.samples);
      RendererFeatureDesc fd = {};
      fd.name = "depth_reader";
      fd.record[RENDERER_PHASE_BEFORE_TRANSPARENT] = record_images;
      fd.record[RENDERER_PHASE_BEFORE_RESOLVE] = record_images;
      fd.record[RENDERER_PHASE_AFTER_RESOLVE] = record_images;
      fd.reads = row.reads ? (u32)RENDERER_RESOURCE_SCENE_DEPTH : 0u;
      CK(renderer_add_feature(r, &fd) != 0);
      for (u32 frame = 0; frame < 2; frame++) {
        g_images.clear();
        r->frame_counter = 10 + frame;
        f3d_frame(r);
        CK(r->scene_depth_resolved == (row.resolved ? r->frame_counter + 1 : 0));
        CK(g_images.size() == 3);
        GpuRenderTarget hdr = r->pipelines[0]->targets[0];
        for (const PhaseImages& im : g_images) {
          CK(im.depth == gpu_get_render_target_depth(hdr) && im.depth != 0);
          if (im.phase != RENDERER_PHASE_BEFORE_TRANSPARENT) CK(im.color == gpu_get_render_target_color(hdr, 0));
          CK(im.width == r->render_width && im.height == r->render_height);
          CK(im.next == 0 && im.extra[0] == 0);  // FORWARD: no further images
        }
      }
      // Asked again in the same frame it does nothing more.
      renderer_resolve_scene_depth(r);
      u64 mark = r->scene_depth_resolved;
      CK(mark == (row.samples > 1 ? r->frame_counter + 1 : 0));
      renderer_resolve_scene_depth(r);
      CK(r->scene_depth_resolved == mark);
    });
    EXPECT_EQ(fails, 0) << row.what;
  }
}

std::vector<RendererRecordContext> g_transparent;
i32 g_recording = -2;
void record_transparent(RendererState* r, const RendererRecordContext* c, void*) {
  g_transparent.push_back(*c);
  g_recording = r->recording_feature;
}

TEST(RendererForward3d, TransparentFeaturesRecordAtAPoint) {
  int fails = renderer_child([] {
    RendererState* r = f3d_renderer(1);
    RendererRecordContext point = {};
    point.view_proj[0] = 7.0f;
    point.view_count = 1;
    point.width = 3;
    point.phase = RENDERER_PHASE_HDR_OPAQUE;
    gpu_begin_frame();
    renderer_feature_activate(r);
    renderer_record_transparent_features(r, &point);
    CK(g_transparent.empty());  // no feature records the phase
    RendererFeatureDesc fd = {};
    fd.name = "glass";
    fd.record[RENDERER_PHASE_HDR_TRANSPARENT] = record_transparent;
    u32 h = renderer_add_feature(r, &fd);
    renderer_feature_activate(r);
    renderer_record_transparent_features(r, &point);
    CK(g_transparent.size() == 1);
    if (!g_transparent.empty()) {
      const RendererRecordContext& c = g_transparent[0];
      CK(c.phase == RENDERER_PHASE_HDR_TRANSPARENT && c.view_proj[0] == 7.0f);
      CK(c.width == r->render_width && c.height == r->render_height);
    }
    CK(g_recording == (i32)(h & 0xFFFF) - 1);
    CK(r->recording_feature == -1);
    // Without a point the main scene parameters give the view.
    r->scene.view_proj.m[0] = 3.0f;
    renderer_record_transparent_features(r, nullptr);
    CK(g_transparent.size() == 2 && g_transparent.back().view_proj[0] == 3.0f);
    gpu_end_frame();
    gpu_wait_idle();
  });
  EXPECT_EQ(fails, 0);
}

// The scene-colour copy pass draws the HDR image into the frame's copy target with the blit
// program (here at half size).
TEST(RendererForward3d, SceneCopyBlitsTheHdrImage) {
  int fails = renderer_child([] {
    const f32 clear[3] = {0.5f, 0.25f, 1.0f};
    RendererState* r = f3d_renderer(1, clear);
    GpuRenderTargetDesc cd = {};
    cd.name = "scene colour copy";
    cd.width = r->render_width / 2;
    cd.height = r->render_height / 2;
    cd.color_count = 1;
    cd.color_formats[0] = GPU_TEXTURE_FORMAT_R11G11B10F;
    GpuRenderTarget copy = gpu_make_render_target(&cd);
    f3d_frame(r, [copy](RendererPipelineRun* run) { run->targets[2] = copy; });
    CK(r->passes_begun >> F3D_SCENE_COPY & 1);
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(copy, 0), 0, 0, 4);
    CK(px.size() == (size_t)cd.width * cd.height * 4);
    u32 bad = 0;
    f32 want[3] = {renderer_srgb_to_linear(0.5f), renderer_srgb_to_linear(0.25f), renderer_srgb_to_linear(1.0f)};
    for (size_t o = 0; o < px.size(); o += 4) {
      u32 w = gpu_test_u32_at(px, o);
      u32 f[3] = {w & 0x7FF, w >> 11 & 0x7FF, w >> 22};
      for (u32 k = 0; k < 3; k++) {
        u32 mbits = k == 2 ? 5 : 6;
        f32 v = (f32)ldexp(1.0 + (f[k] & ((1u << mbits) - 1)) / (f64)(1u << mbits), (i32)(f[k] >> mbits) - 15);
        bad += fabsf(v - want[k]) > want[k] / 16;
      }
    }
    CK(bad == 0);
    // Without a copy target the pass is skipped.
    f3d_frame(r);
    CK(!(r->passes_begun >> F3D_SCENE_COPY & 1));
  });
  EXPECT_EQ(fails, 0);
}

void record_nothing(RendererState*, const RendererRecordContext*, void*) {}

// In a whole frame the copy target is the one the frame driver borrowed for the scene parameters
// when a transparent feature reads the HDR colour.
TEST(RendererForward3d, SceneCopyInAWholeFrame) {
  int fails = renderer_child([] {
    g_output = f3d_output();
    RendererInitDesc d = {};
    d.output_target = g_output;
    d.output_width = 64;
    d.output_height = 48;
    d.scene_color_copy_enabled = 1;
    d.scene_color_copy_scale = 0.5f;
    RendererState* r = renderer_init(&d);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 0, 3};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.clear_color[0] = 0.5f, fr.clear_color[1] = 0.25f, fr.clear_color[2] = 1.0f, fr.clear_color[3] = 1.0f;
    // Without transparent draws or a feature reading the HDR colour the frame has no copy.
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    CK(!(r->passes_begun >> F3D_SCENE_COPY & 1) && r->scene.scene_color_idx == 0xFFFFFFFFu);
    RendererFeatureDesc fd = {};
    fd.name = "glass";
    fd.reads = RENDERER_RESOURCE_HDR_COLOR;
    fd.record[RENDERER_PHASE_HDR_TRANSPARENT] = record_nothing;
    CK(renderer_add_feature(r, &fd) != 0);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    gpu_wait_idle();
    CK(r->passes_begun >> F3D_SCENE_COPY & 1);
    GpuRenderTarget copy = 0;
    for (u32 i = 0; r->transient && i < r->transient->count; i++)
      if (!strcmp(r->transient->entries[i].name, "renderer: scene color copy")) copy = r->transient->entries[i].target;
    CK(copy != 0);
    if (!copy) return;
    CK(r->scene.scene_color_idx != 0xFFFFFFFFu);
    std::vector<u8> hdr = gpu_test_read_texture(gpu_get_render_target_color(r->pipelines[0]->targets[0], 0), 0, 0, 4);
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(copy, 0), 0, 0, 4);
    CK(px.size() == 32u * 24 * 4 && !hdr.empty());
    u32 want = hdr.empty() ? 0 : gpu_test_u32_at(hdr, 0), same = 0;
    for (size_t o = 0; o < px.size(); o += 4) same += gpu_test_u32_at(px, o) == want;
    CK(same == px.size() / 4 && want != 0);
  });
  EXPECT_EQ(fails, 0);
}

// A stereo frame: each eye draws its own gradient in HDR_OPAQUE (the second eye's runs the other
// way), a transparent feature reads the HDR colour, and the copy at full scale is a 2-layer target
// drawn by the blit program's multi-view twin: every layer holds its eye's scene colour (each code
// within one step), and scene_color_idx is the copy's array index.
const char* kEyeProgram = R"(#version 450
#extension GL_EXT_multiview : require
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() {
  float x = gl_ViewIndex == 1 ? 1.0 - uv.x : uv.x;
  color = vec4(exp2(-4.0 + 7.0 * x), exp2(-3.0 + 5.0 * uv.y), gl_ViewIndex == 1 ? 2.0 : 0.125, 1.0);
}
)";
struct Eyes {
  std::vector<u32> fs;
  GpuPipeline pipeline = 0;
  u32 vertices = 3;
};
Eyes g_eyes;
void record_eyes(RendererState* r, const RendererRecordContext*, void*) {
  if (!g_eyes.pipeline) {
    GpuPipelineDesc* d = new GpuPipelineDesc();
    memset(d, 0, sizeof(*d));
    d->name = "test eyes";
    RendererTargetLayout l = renderer_phase_target_layout(r, RENDERER_PHASE_HDR_OPAQUE);
    u32 vs_bytes = 0;
    d->vs_code = renderer_fullscreen_vs(l.view_count, &vs_bytes, &g_eyes.vertices);
    d->vs_code_len = vs_bytes;
    d->fs_code = g_eyes.fs.data();
    d->fs_code_len = (u32)(g_eyes.fs.size() * 4);
    d->cull_mode = GPU_CULL_NONE;
    pipeline_desc_set_targets(r, &l, d);
    d->uses_view_index = 1;
    pipeline_set_view_count(d, l.view_count);
    d->depth_test = 0;
    d->depth_write = 0;
    gpu_pipeline_blend_masks(d);
    g_eyes.pipeline = gpu_make_pipeline(d);
    delete d;
  }
  gpu_apply_pipeline(g_eyes.pipeline);
  gpu_draw(g_eyes.vertices, 1);
}

TEST(RendererForward3d, StereoSceneCopyHoldsEachEye) {
  int fails = renderer_child([] {
    g_eyes = Eyes();
    g_eyes.fs = rt_compile_glsl(kEyeProgram, "eyes.frag");
    CK(!g_eyes.fs.empty());
    GpuRenderTargetDesc od = {};
    od.name = "stereo output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    od.view_count = 2;
    g_output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.output_target = g_output;
    d.output_width = 64;
    d.output_height = 48;
    d.view_count = 2;
    d.scene_color_copy_enabled = 1;
    d.scene_color_copy_scale = 1.0f;
    d.dynamic_quality_off = 1;
    RenderLogCapture log;
    log.install();
    RendererState* r = renderer_init(&d);
    CK(r->view_count == 2 && r->blit_view_count == 2);
    CK(!log.has("no multiview twin"));
    RendererFeatureDesc ef = {};
    ef.name = "eyes";
    ef.record[RENDERER_PHASE_HDR_OPAQUE] = record_eyes;
    CK(renderer_add_feature(r, &ef) != 0);
    RendererFeatureDesc gf = {};
    gf.name = "glass";
    gf.reads = RENDERER_RESOURCE_HDR_COLOR;
    gf.record[RENDERER_PHASE_HDR_TRANSPARENT] = record_nothing;
    CK(renderer_add_feature(r, &gf) != 0);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 0, 3};
    cd.fov = 50.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    fr.views[0] = fr.views[1] = &cam;
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    gpu_wait_idle();
    CK(r->passes_begun >> F3D_SCENE_COPY & 1);
    GpuRenderTarget copy = 0;
    for (u32 i = 0; r->transient && i < r->transient->count; i++)
      if (!strcmp(r->transient->entries[i].name, "renderer: scene color copy")) copy = r->transient->entries[i].target;
    CK(copy != 0);
    if (!copy) return;
    GpuRenderTargetInfo info = {};
    gpu_get_render_target_info(&info, copy);
    CK(info.view_count == 2);
    GpuTexture copy_color = gpu_get_render_target_color(copy, 0);
    CK(r->scene.scene_color_idx == gpu_get_texture_array_srv_index(copy_color));
    std::vector<u8> eyes[2];
    for (u32 v = 0; v < 2; v++) {
      std::vector<u8> hdr = gpu_test_read_texture(gpu_get_render_target_color(r->pipelines[0]->targets[0], 0), 0, v, 4);
      std::vector<u8> px = gpu_test_read_texture(copy_color, 0, v, 4);
      CK(hdr.size() == 64u * 48 * 4 && px.size() == hdr.size());
      // Each channel's code within one step (the linear sampler at interpolated texel centres may
      // lean a hair toward the neighbour row); an eye's neighbour rows are 4 to 6 steps apart and
      // the eyes dozens.
      u32 worst = 0;
      for (size_t o = 0; o + 4 <= px.size() && o + 4 <= hdr.size(); o += 4) {
        u32 a = gpu_test_u32_at(px, o), b = gpu_test_u32_at(hdr, o);
        const u32 ca[3] = {a & 0x7FF, a >> 11 & 0x7FF, a >> 22}, cb[3] = {b & 0x7FF, b >> 11 & 0x7FF, b >> 22};
        for (u32 k = 0; k < 3; k++) worst = std::max(worst, ca[k] > cb[k] ? ca[k] - cb[k] : cb[k] - ca[k]);
      }
      fprintf(stderr, "layer %u: worst %u steps from its eye\n", v, worst);
      CK(worst <= 1);
      eyes[v] = hdr;
    }
    // The eyes differ: the copy is not one eye twice.
    CK(!eyes[0].empty() && eyes[0] != eyes[1]);
    CK(!log.has("draws skipped") && !log.has("pass skipped"));
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

// The built-in depth pre-pass pipeline follows the pass that records DEPTH_PREPASS: the HDR
// target's layout with colour writes off, or the structure target's with the normals program.
TEST(RendererForward3d, PrepassPipelinePerConfiguration) {
  struct Row {
    const char* what;
    u32 samples, depth_prepass, normals;
    u32 made, color_format, sample_count, colour_writes;
  } rows[] = {
      {"no pre-pass", 1, 0, 0, 0, 0, 0, 0},
      {"depth_prepass at 4 samples", 4, 1, 0, 1, GPU_TEXTURE_FORMAT_R11G11B10F, 4, 0},
      {"normals at 1 sample", 1, 0, 1, 1, GPU_TEXTURE_FORMAT_RGBA8, 1, 1},
      {"depth_prepass and normals at 4 samples", 4, 1, 1, 1, GPU_TEXTURE_FORMAT_RGBA8, 1, 1},
  };
  for (const Row& row : rows) {
    int fails = renderer_child([&row] {
      g_output = f3d_output();
      RendererInitDesc d = {};
      d.output_target = g_output;
      d.output_width = 64;
      d.output_height = 48;
      d.msaa_samples = row.samples;
      d.depth_prepass = row.depth_prepass;
      d.prepass_normals = row.normals;
      RendererState* r = renderer_init(&d);
      GpuPipeline made = r->phase_state ? r->phase_state->prepass_pipeline : 0;
      CK((made != 0) == (row.made != 0));
      if (!row.made) return;
      CK(gpu_pipeline_status(made) == 1);
      GpuPipelineDesc* p = new GpuPipelineDesc();
      memset(p, 0, sizeof(*p));
      renderer_prepass_pipeline_desc(r, p);
      CK(p->depth_test == 1 && p->depth_write == 1 && p->depth_compare == GPU_COMPARE_GREATER);
      CK(p->color_attachment_count == 1 && p->color_formats[0] == row.color_format && p->sample_count == row.sample_count);
      CK(p->color_write_disabled == !row.colour_writes);
      CK((p->fs_code != nullptr) == (row.normals != 0));
      CK(p->compile_async == 0);
      // The sample-count switch makes it again asynchronously.
      r->sample_switch_pending = 1;
      r->sample_switch_count = r->sample_count;
      memcpy(r->pending_msaa_state, r->msaa_state, sizeof(r->msaa_state));
      renderer_prepass_pipeline_desc(r, p);
      CK(p->compile_async == 1);
      r->sample_switch_pending = 0;
      delete p;
    });
    EXPECT_EQ(fails, 0) << row.what;
  }
}


// What a probe feature's record callbacks received, by phase (the last frame's record of each).
struct ViewProbe {
  u32 records[RENDERER_PHASE_COUNT] = {};
  RendererRecordContext seen[RENDERER_PHASE_COUNT] = {};
};
ViewProbe g_view_probe;
void record_views(RendererState*, const RendererRecordContext* c, void*) {
  g_view_probe.records[c->phase]++;
  g_view_probe.seen[c->phase] = *c;
}
// A jitter source, so that the scene phases' jittered matrices differ from the cameras' own.
RendererJitter probe_jitter(void*, mat4* projection) {
  projection->m[8] += 0.05f;
  projection->m[9] -= 0.03f;
  return RendererJitter{0.05f, -0.03f};
}

Camera probe_camera(f32 x) {
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{x, 0.5f, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  return cam;
}

// A renderer of `views` views with the probe in every phase and as the jitter source; two frames
// (the probe's programs settle in the first), the probe cleared before the second.
RendererState* probe_renderer(u32 views, u32 output_mode = RENDERER_OUTPUT_FULL) {
  RendererInitDesc d = {};
  GpuRenderTargetDesc od = {};
  od.name = "probe output";
  od.width = 64;
  od.height = 48;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  od.view_count = views;
  g_output = gpu_make_render_target(&od);
  d.output_target = g_output;
  d.output_width = 64;
  d.output_height = 48;
  d.view_count = views;
  d.output_mode = output_mode;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  CK(r && r->view_count == views);
  RendererFeatureDesc pf = {};
  pf.name = "view_probe";
  for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++)
    if (r && r->pipelines[0] && (r->pipelines[0]->hosted_phases >> ph & 1)) pf.record[ph] = record_views;
  u32 h = renderer_add_feature(r, &pf);
  CK(h != 0);
  renderer_set_jitter_source(r, h, probe_jitter, nullptr);
  return r;
}

void probe_frames(RendererState* r, const RendererBeginFrameDesc* fr) {
  for (u32 f = 0; f < 2; f++) {
    g_view_probe = ViewProbe();
    gpu_begin_frame();
    renderer_draw_frame(r, fr);
    gpu_end_frame();
    gpu_wait_idle();
  }
}

bool all_zero(const void* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (((const u8*)p)[i]) return false;
  return true;
}

const u32 kScenePhases[] = {RENDERER_PHASE_HDR_OPAQUE, RENDERER_PHASE_BEFORE_TRANSPARENT, RENDERER_PHASE_HDR_TRANSPARENT,
                            RENDERER_PHASE_HDR_BACKGROUND};
const u32 kCameraPhases[] = {RENDERER_PHASE_AFTER_RESOLVE, RENDERER_PHASE_OVERLAY};

// A two-view frame hands every phase that draws both eyes each eye's own matrix and position: the
// jittered per-view scene matrices before the resolve, the eye cameras' own after it and in the
// overlay; the shadow phases carry none, nor do the tile output's.
TEST(RendererForward3d, StereoPhasesCarryEachEyesView) {
  int fails = renderer_child([] {
    RendererState* r = probe_renderer(2);
    if (!r || r->view_count != 2) return;
    Camera centre = probe_camera(0.0f), left = probe_camera(-0.6f), right = probe_camera(0.6f);
    const Camera* eyes[2] = {&left, &right};
    RendererBeginFrameDesc fr = {};
    fr.camera = &centre;
    fr.views[0] = &left;
    fr.views[1] = &right;
    probe_frames(r, &fr);
    const ViewProbe& p = g_view_probe;
    for (u32 k = 0; k < 2; k++) {
      // The jitter reached each eye's scene matrix, so the two choices below are told apart.
      CK(memcmp(&r->scene_views[k].view_proj, &eyes[k]->view_proj, 64) != 0);
      CK(!memcmp(&r->scene_views[k].view_proj_unjittered, &eyes[k]->view_proj, 64));
    }
    CK(memcmp(&r->scene_views[0].view_proj, &r->scene_views[1].view_proj, 64) != 0);
    for (u32 ph : kScenePhases) {
      fprintf(stderr, "phase %u: %u records, view_count %u\n", ph, p.records[ph], p.seen[ph].view_count);
      if (ph == RENDERER_PHASE_HDR_BACKGROUND && !p.records[ph]) continue;  // not hosted by this table
      CK(p.records[ph] == 1 && p.seen[ph].view_count == 2);
      for (u32 k = 0; k < 2; k++) {
        CK(!memcmp(p.seen[ph].view_view_proj[k], r->scene_views[k].view_proj.m, 64));
        CK(!memcmp(p.seen[ph].view_camera_pos[k], &eyes[k]->pos, 12));
      }
      CK(!memcmp(p.seen[ph].view_proj, &r->scene.view_proj, 64));
    }
    for (u32 ph : kCameraPhases) {
      fprintf(stderr, "phase %u: %u records, view_count %u\n", ph, p.records[ph], p.seen[ph].view_count);
      CK(p.records[ph] == 1 && p.seen[ph].view_count == 2);
      for (u32 k = 0; k < 2; k++) {
        CK(!memcmp(p.seen[ph].view_view_proj[k], eyes[k]->view_proj.m, 64));
        CK(!memcmp(p.seen[ph].view_camera_pos[k], &eyes[k]->pos, 12));
      }
      CK(!memcmp(p.seen[ph].view_proj, centre.view_proj.m, 64));
    }
    CK(left.pos.x == -0.6f && right.pos.x == 0.6f);
    for (u32 ph : {RENDERER_PHASE_SHADOW, RENDERER_PHASE_AFTER_SHADOWS, RENDERER_PHASE_BEFORE_SHADOWS})
      if (p.records[ph]) CK(p.seen[ph].view_count == 0);
  });
  EXPECT_EQ(fails, 0);
  // The tile output's phases carry none.
  fails = renderer_child([] {
    RendererState* r = probe_renderer(2, RENDERER_OUTPUT_TILE);
    if (!r || r->view_count != 2) return;
    Camera centre = probe_camera(0.0f), left = probe_camera(-0.6f), right = probe_camera(0.6f);
    RendererBeginFrameDesc fr = {};
    fr.camera = &centre;
    fr.views[0] = &left;
    fr.views[1] = &right;
    probe_frames(r, &fr);
    u32 phases = 0;
    for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) {
      if (!g_view_probe.records[ph]) continue;
      phases++;
      CK(g_view_probe.seen[ph].view_count == 0);
    }
    CK(phases >= 3);
  });
  EXPECT_EQ(fails, 0);
}

// A one-view frame's phases carry no per-view entries: view_count 0, the matrices and positions
// zero, and the phase's own view_proj as before.
TEST(RendererForward3d, MonoPhasesCarryNoViews) {
  int fails = renderer_child([] {
    RendererState* r = probe_renderer(1);
    if (!r) return;
    Camera cam = probe_camera(0.25f);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    probe_frames(r, &fr);
    const ViewProbe& p = g_view_probe;
    u32 phases = 0;
    for (u32 ph = 0; ph < RENDERER_PHASE_COUNT; ph++) {
      if (!p.records[ph]) continue;
      phases++;
      const RendererRecordContext& c = p.seen[ph];
      CK(c.view_count == 0);
      CK(all_zero(c.view_view_proj, sizeof(c.view_view_proj)) && all_zero(c.view_camera_pos, sizeof(c.view_camera_pos)));
    }
    CK(phases >= 5);
    for (u32 ph : kScenePhases)
      if (p.records[ph]) CK(!memcmp(p.seen[ph].view_proj, &r->scene.view_proj, 64));
    CK(memcmp(&r->scene.view_proj, cam.view_proj.m, 64) != 0);  // jittered
    for (u32 ph : kCameraPhases) CK(p.records[ph] == 1 && !memcmp(p.seen[ph].view_proj, cam.view_proj.m, 64));
  });
  EXPECT_EQ(fails, 0);
}


// The sky of a two-view frame: each eye's layer shows the face of a six-colour cube that eye
// looks at (the left eye +x, red; the right eye -z, magenta), not the centre camera's twice. The
// tile output's phases carry one view: both of its layers show the centre camera's (half red, half
// magenta), neither left without a matrix.
void stereo_sky(u32 output_mode) {
  {
    RendererState* r = probe_renderer(2, output_mode);
    if (!r || r->view_count != 2) return;
    constexpr u32 S = 16;
    const u8 colors[6][3] = {{220, 20, 20}, {20, 220, 20}, {20, 20, 220}, {220, 220, 20}, {20, 220, 220}, {220, 20, 220}};
    std::vector<u8> faces((size_t)6 * S * S * 4);
    for (u32 f = 0; f < 6; f++)
      for (u32 i = 0; i < S * S; i++)
        for (u32 c = 0; c < 4; c++) faces[((size_t)f * S * S + i) * 4 + c] = c < 3 ? colors[f][c] : 255;
    // Intensities in the renderer's light units (its exposure takes about 1 / 32768).
    renderer_sky_set_environment(r, gpu_make_cubemap_rgba8(faces.data(), S, false), 30000.0f, 30000.0f, 30000.0f);
    const u64 skybox = renderer_skybox_default_material(r);
    renderer_set_skybox_material(r, &skybox);
    auto camera = [](v3 target) {
      Camera cam = {};
      CameraDesc cd = {};
      cd.target = target;
      cd.fov = 40.0f;
      camera_init(&cam, &cd);
      camera_update(&cam, 64, 48);
      return cam;
    };
    Camera centre = camera(v3{1, 0, -1}), left = camera(v3{1, 0, 0}), right = camera(v3{0, 0, -1});
    RendererBeginFrameDesc fr = {};
    fr.camera = &centre;
    fr.views[0] = &left;
    fr.views[1] = &right;
    for (u32 i = 0; i < 6; i++) {
      for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    gpu_wait_idle();
    const SkyFeature* sky = renderer_sky_feature(r);
    CK(sky && sky->cubemap_idx != SKY_NO_CUBE);
    // Per layer: how many output texels are red-dominant and how many magenta.
    u32 red[2] = {}, magenta[2] = {};
    for (u32 v = 0; v < 2; v++) {
      std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(g_output, 0), 0, v, 4);
      CK(px.size() == 64u * 48 * 4);
      for (size_t o = 0; o + 4 <= px.size(); o += 4) {
        const u8 cr = px[o], cg = px[o + 1], cb = px[o + 2];
        if (cr > cg + 60 && cr > cb + 60) red[v]++;
        if (cr > cg + 60 && cb > cg + 60) magenta[v]++;
      }
    }
    fprintf(stderr, "output mode %u: left eye %u red, %u magenta; right eye %u red, %u magenta\n", output_mode, red[0], magenta[0],
            red[1], magenta[1]);
    if (output_mode == RENDERER_OUTPUT_TILE) {
      for (u32 v = 0; v < 2; v++) CK(red[v] > 64u * 48 / 4 && magenta[v] > 64u * 48 / 4 && red[v] + magenta[v] > 64u * 48 * 3 / 4);
      CK(red[0] == red[1] && magenta[0] == magenta[1]);
    } else {
      CK(red[0] == 64u * 48 && magenta[0] == 0);
      CK(magenta[1] == 64u * 48 && red[1] == 0);
    }
  }
}

TEST(RendererForward3d, StereoSkyShowsEachEyesDirection) {
  EXPECT_EQ(renderer_child([] { stereo_sky(RENDERER_OUTPUT_FULL); }), 0);
  EXPECT_EQ(renderer_child([] { stereo_sky(RENDERER_OUTPUT_TILE); }), 0);
}

}  // namespace
