// A declared pipeline drawn on lavapipe: target A is cleared, a feature samples A into the
// 4-sample target B (and draws a triangle over it) resolved into C, and an open pass copies C to
// the output. The output is read back and compared with the values computed here; resize and a
// 1 <-> 4 sample change rebuild the targets; the validation layer (synchronization validation
// on) reports nothing.
#include <math.h>
#include <stdio.h>

#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "renderer_child.h"

namespace {

// Reads a whole shader file in 4 KiB pieces. A file that cannot be opened gives an empty vector
// rather than an error, so callers have to test for that.
static std::vector<u8> read_file(const char* name) {
  std::string path = std::string(QX_RENDER_TEST_SHADER_DIR) + "/" + name;
  FILE* f = fopen(path.c_str(), "rb");
  std::vector<u8> out;
  if (!f) return out;
  u8 buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Shader bytes, pipelines and a draw counter shared between the test body and the feature
// callbacks, which read them from the global instead of their user pointer. The test must fill the
// pipelines before the first frame is run.
struct Scene {
  std::vector<u8> fetch_fs, tri_vs, tri_fs;
  GpuPipeline fetch = 0, tri = 0, copy = 0;
  u32 draws = 0;
};
static Scene g_scene;

// Starting point for the pipelines here: one RGBA8 colour attachment, no depth, and no culling, so
// the winding of the triangles does not matter. Pipelines hosted by a declared pass then go
// through pipeline_desc_set_targets; the copy pipeline, which draws in its own pass, uses these
// values as they are.
static GpuPipelineDesc base_desc(const char* name, u32 samples) {
  GpuPipelineDesc d = {};
  d.name = name;
  d.cull_mode = GPU_CULL_NONE;
  d.no_depth = 1;
  d.color_attachment_count = 1;
  d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  d.sample_count = samples;
  return d;
}

// Declares one single texture and one sampler for the fragment stage, matching the single texture
// that the record callbacks bind before drawing.
static void with_texture(GpuPipelineDesc* d, u32 sampler) {
  d->texture_binding_count = 1;
  d->texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
  d->texture_bindings[0].array_size = 1;
  d->texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
  d->sampler_binding_count = 1;
  d->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, sampler, 0, 0, 0};
}

// HDR_OPAQUE of the test feature: A under every pixel of B, then the triangle.
static void sample_record(RendererState* r, const RendererRecordContext* ctx, void*) {
  // The targets come from the current run and are indexed as in test_pipeline: 0 is A, 1 is B, 2
  // is C and 3 the output.
  RendererPipelineRun* run = r->current_run;
  GpuTexture a = gpu_get_render_target_color(run->targets[0], 0);
  gpu_apply_pipeline(g_scene.fetch);
  GpuBindings b = {};
  b.texture_count = 1;
  b.textures[0] = a;
  gpu_apply_bindings(&b);
  gpu_draw(3, 1);
  // The triangle must come second: the fetch draw covers every pixel and would otherwise overwrite
  // it.
  gpu_apply_pipeline(g_scene.tri);
  gpu_draw(3, 1);
  // Counts recordings, so the test can tell that the feature ran once per frame.
  g_scene.draws++;
}

// OVERLAY of the copy feature: its own pass on the output, C copied with the blit program.
static void copy_record(RendererState* r, const RendererRecordContext*, void*) {
  RendererPipelineRun* run = r->current_run;
  // The hosting pass is declared open and has no target, so this callback has to begin and end the
  // GPU pass itself.
  GpuPassDesc p = {};
  p.render_target = run->output;
  gpu_begin_pass(&p);
  gpu_apply_pipeline(g_scene.copy);
  GpuBindings b = {};
  b.texture_count = 1;
  // C is the resolved image of B, so the copy reads one sample per pixel.
  b.textures[0] = gpu_get_render_target_color(run->targets[2], 0);
  gpu_apply_bindings(&b);
  gpu_draw(3, 1);
  gpu_end_pass();
}

// Frame function of both test pipelines. It walks the declared passes in order and, between
// beginning and ending each one, draws its phases, which is where the feature callbacks are
// reached. Nothing is recorded when no output can be acquired.
static void frame(RendererState* r, void*, RendererPipelineRun* run) {
  if (!renderer_acquire_output(r, run)) return;
  const RendererPipelineDesc& d = run->pipeline->desc;
  for (u32 i = 0; i < d.pass_count; i++) {
    // The shift binds tighter than the mask, so this tests bit i: a set bit leaves out pass i.
    if (run->skip_mask >> i & 1) continue;
    rp_pass_begin_default(r, run, i);
    // A pass has up to four phases, and RENDERER_NONE ends a shorter list. The pass "clear A"
    // lists none, so its only effect is the clear.
    for (u32 k = 0; k < 4 && d.passes[i].phases[k] != RENDERER_NONE; k++) rp_draw_phase(r, run, d.passes[i].phases[k]);
    rp_pass_end(r, run);
  }
}

// Builds the declaration in static storage, so the returned pointer stays valid after the call. A
// second call would overwrite the first result.
static RendererPipelineDesc* test_pipeline() {
  static RendererPipelineDesc d;
  d = {};
  d.name = "lavapipe_test";
  d.frame = frame;
  d.target_count = 4;
  d.targets[0] = rt_target("A");
  d.targets[1] = rt_target("B");
  d.targets[1].sample_count = 0;  // the renderer's count
  d.targets[2] = rt_target("C");
  d.targets[3] = rt_target("output");
  // The output is not created by the pipeline: its slot in pl->targets stays 0 and the image
  // arrives with each run.
  d.targets[3].external = 1;
  d.output_target = 3;
  d.pass_count = 3;
  d.passes[0] = rt_pass("clear A", 0);
  d.passes[0].clear_color = 1;
  d.passes[1] = rt_pass("sample A", 1, RENDERER_PHASE_HDR_OPAQUE);
  d.passes[1].clear_color = 1;
  // The 4-sample image of B is resolved into C when the pass ends, which gives the copy pass a
  // plain image to read.
  d.passes[1].resolve_target = 2;
  d.passes[1].read_count = 1;
  // Declares that this pass reads A, the target sample_record binds as its texture.
  d.passes[1].reads[0] = {0, 0};
  d.passes[2] = rt_pass("copy C", RENDERER_NONE, RENDERER_PHASE_OVERLAY, RENDERER_PASS_OPEN);
  d.passes[2].read_count = 1;
  d.passes[2].reads[0] = {2, 0};
  return &d;
}

// Standard 4-sample positions of Vulkan.
static const f32 kSamples[4][2] = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f}, {0.625f, 0.875f}};

// Edge function of the triangle (0, 48), (60.5, 48), (0, 7.75) in pixels: positive inside.
static f64 inside(f64 x, f64 y) { return 1.0 - x / 60.5 - (48.0 - y) / 40.25; }

// Runs n complete frames through the pipeline's own frame function: the frame is opened, features
// are activated, and the run is set up before anything is recorded. The final wait lets the caller
// read back textures, since the GPU has finished by then.
static u32 run_frames(RendererState* r, RendererPipeline* pl, u32 n) {
  for (u32 i = 0; i < n; i++) {
    gpu_begin_frame();
    renderer_feature_activate(r);
    RendererPipelineRun run;
    RendererBeginFrameDesc fd = {};
    renderer_run_init(r, pl, &run, &fd);
    pl->desc.frame(r, pl->user, &run);
    gpu_end_frame();
  }
  gpu_wait_idle();
  return n;
}

TEST(RendererGpu, DeclaredPipelineOnLavapipe) {
  int fails = renderer_child([] {
    g_scene.fetch_fs = read_file("sample_fetch.frag.spv");
    g_scene.tri_vs = read_file("coverage_triangle.vert.spv");
    g_scene.tri_fs = read_file("coverage_triangle.frag.spv");
    // read_file reports a missing file only through an empty result, so a wrong shader directory
    // shows up here.
    CK(!g_scene.fetch_fs.empty() && !g_scene.tri_vs.empty() && !g_scene.tri_fs.empty());
    GpuRenderTargetDesc od = {};
    od.name = "test output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    GpuRenderTarget output = gpu_make_render_target(&od);
    RendererInitDesc d = {};
    d.output_target = output;
    d.output_width = 64;
    d.output_height = 48;
    d.msaa_samples = 4;
    // These values are sRGB, whereas the target holds the linear result: 0.5, 0.25 and 1 end up as
    // the bytes 55, 13 and 255.
    d.clear_color[0] = 0.5f, d.clear_color[1] = 0.25f, d.clear_color[2] = 1.0f;
    d.main_pipeline = test_pipeline();
    // Installed before start-up so that messages from renderer_init are captured too; they are
    // searched at the end of the test.
    RenderLogCapture log;
    log.install();
    RendererState* r = renderer_init(&d);
    RendererPipeline* pl = r->pipelines[0];
    CK(r->sample_count == 4);
    GpuRenderTargetInfo bi = {};
    gpu_get_render_target_info(&bi, pl->targets[1]);
    CK(bi.sample_count == 4);
    CK(pl->targets[3] == 0);  // external: supplied per frame

    u32 vs_bytes = 0;
    const u32* vs = builtin_blit_simple_vs(&vs_bytes);
    // The feature's pipelines follow the layout of the pass that hosts it.
    RendererTargetLayout lay = renderer_pass_target_layout(r, pl, 1, output, pl->targets);
    CK(lay.sample_count == 4 && lay.color_count == 1 && lay.color_formats[0] == GPU_TEXTURE_FORMAT_RGBA8);
    GpuPipelineDesc fetch = base_desc("test fetch", 4);
    pipeline_desc_set_targets(r, &lay, &fetch);
    fetch.vs_code = vs, fetch.vs_code_len = vs_bytes;
    fetch.fs_code = g_scene.fetch_fs.data(), fetch.fs_code_len = (u32)g_scene.fetch_fs.size();
    with_texture(&fetch, GPU_SAMPLER_NEAREST_CLAMP);
    g_scene.fetch = gpu_make_pipeline(&fetch);
    GpuPipelineDesc tri = base_desc("test triangle", 4);
    pipeline_desc_set_targets(r, &lay, &tri);
    tri.vs_code = g_scene.tri_vs.data(), tri.vs_code_len = (u32)g_scene.tri_vs.size();
    tri.fs_code = g_scene.tri_fs.data(), tri.fs_code_len = (u32)g_scene.tri_fs.size();
    g_scene.tri = gpu_make_pipeline(&tri);
    // This pipeline draws on the output in a pass of its own, so it has one sample and takes no
    // layout from a declared pass.
    GpuPipelineDesc copy = base_desc("test copy", 1);
    copy.vs_code = vs, copy.vs_code_len = vs_bytes;
    // The copy fetches texel for texel (filtered sampling of a target's colour read column 0 here).
    copy.fs_code = g_scene.fetch_fs.data(), copy.fs_code_len = (u32)g_scene.fetch_fs.size();
    with_texture(&copy, GPU_SAMPLER_NEAREST_CLAMP);
    g_scene.copy = gpu_make_pipeline(&copy);
    CK(g_scene.fetch && g_scene.tri && g_scene.copy);

    RendererFeatureDesc fs1 = {};
    fs1.name = "test_sample";
    fs1.record[RENDERER_PHASE_HDR_OPAQUE] = sample_record;
    // Static storage keeps this list valid beyond the call that receives it.
    static GpuPipeline required[2];
    required[0] = g_scene.fetch, required[1] = g_scene.tri;
    u32 h1 = renderer_add_feature(r, &fs1);
    renderer_feature_require(r, h1, required, 2, nullptr, 0);
    RendererFeatureDesc fs2 = {};
    fs2.name = "test_copy";
    fs2.record[RENDERER_PHASE_OVERLAY] = copy_record;
    CK(renderer_add_feature(r, &fs2) != 0);

    run_frames(r, pl, 2);
    CK(g_scene.draws == 2);
    // The plan: A is cleared and read next (not held); B is cleared, resolved and discarded.
    CK(pl->plan[0][RP_LOAD_COLOR] == 0 && pl->plan[0][RP_HOLD] == 0);
    CK(pl->plan[1][RP_LOAD_COLOR] == 0 && pl->plan[1][RP_DISCARD_COLOR] == 1);

    auto check_output = [&](u32 w, u32 h) {
      std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
      // The early return below protects the pixel loop from indexing past a short readback.
      CK(px.size() == (size_t)w * h * 4);
      if (px.size() != (size_t)w * h * 4) return;
      u8 clear[4];
      // Repeats the clear in the same steps: to linear, then to the nearest byte. For 0.5 that is
      // 0.2140 * 255 = 54.6, so 55.
      for (u32 k = 0; k < 3; k++) clear[k] = (u8)lrintf(renderer_srgb_to_linear(d.clear_color[k]) * 255.0f);
      clear[3] = 255;
      u32 edge_pixels = 0, worst = 0, ambiguous = 0;
      for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
          u32 covered = 0;
          bool unsure = false;
          for (u32 s = 0; s < 4; s++) {
            // Evaluates the edge function at each of the four sample positions inside pixel (x,
            // y), which gives the coverage the rasterizer should produce.
            f64 e = inside(x + kSamples[s][0], y + kSamples[s][1]);
            // A sample almost on the edge may fall either way through rounding, so its whole pixel
            // is left out of the comparison.
            unsure |= fabs(e) < 1e-3;
            covered += e > 0;
          }
          if (unsure) {
            ambiguous++;
            continue;
          }
          edge_pixels += covered > 0 && covered < 4;
          for (u32 k = 0; k < 4; k++) {
            // The triangle is white and the resolve averages four samples. With two covered and a
            // clear byte of 55, the result is (2 * 255 + 2 * 55) / 4 = 155.
            f64 want = (covered * 255.0 + (4 - covered) * clear[k]) / 4.0;
            f64 got = px[(y * w + x) * 4 + k];
            // Stored in half steps so that it stays an integer; a difference of 1.5 becomes 3, and
            // the printout divides by two again.
            u32 diff = (u32)lrint(fabs(got - want) * 2.0);  // in half steps
            if (diff > worst) worst = diff;
            if (fabs(got - want) > 1.0) {
              // Messages stop once five failures are on record, but each mismatch is still
              // counted.
              if (g_child_fails < 5) fprintf(stderr, "pixel %u,%u channel %u: %d, want %.2f (%u of 4 covered)\n", x, y, k, (int)got, want, covered);
              g_child_fails++;
            }
          }
        }
      printf("output %ux%u: %u edge pixels checked, %u near-edge skipped, worst difference %.1f/255\n", w, h, edge_pixels, ambiguous,
             worst / 2.0);
      // Without enough partly covered pixels the comparison would pass without testing the
      // resolve, so a minimum is required.
      CK(edge_pixels > 20);
    };
    check_output(64, 48);

    // Sample count 4 -> 1 -> 4: B is rebuilt in place each time.
    r->sample_count = 1;
    renderer_resize_pipelines(r);
    gpu_get_render_target_info(&bi, pl->targets[1]);
    CK(bi.sample_count == 1);
    r->sample_count = 4;
    renderer_resize_pipelines(r);
    gpu_get_render_target_info(&bi, pl->targets[1]);
    CK(bi.sample_count == 4);
    // Resize: render size 32 x 24; the targets follow.
    r->output_width = 32, r->output_height = 24;
    // The render size is derived from the output size and must be recomputed before the pipelines
    // are resized to it.
    renderer_compute_render_size(r);
    renderer_resize_pipelines(r);
    GpuExtent e = gpu_get_render_target_extent(pl->targets[2], 0);
    CK(e.width == 32.0f && e.height == 24.0f);
    // The output image itself stayed 64 x 48, so the size is restored before drawing. The repeated
    // comparison shows that the rebuilt targets still work with the pipelines made earlier.
    r->output_width = 64, r->output_height = 48;
    renderer_compute_render_size(r);
    renderer_resize_pipelines(r);
    run_frames(r, pl, 1);
    check_output(64, 48);
    CK(!log.has("could not be made"));
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

// Two render passes on one tile-memory target, the second reading it in place, run as one GPU
// pass with two stages: stage 0 clears the in-tile surface, stage 1 (a feature) writes it into D
// with red and green swapped.
static GpuPipeline g_tile_reader = 0;
static u32 g_tile_draws = 0;
// Binds no texture: the fragment shader gets its input from the in-tile surface, which the
// pipeline declares through tile_input.
static void tile_record(RendererState*, const RendererRecordContext*, void*) {
  gpu_apply_pipeline(g_tile_reader);
  gpu_draw(3, 1);
  g_tile_draws++;
}

TEST(RendererGpu, InPlaceContinuationIsOneTilePass) {
  int fails = renderer_child([] {
    static RendererPipelineDesc d;
    d = {};
    d.name = "tile_test";
    d.frame = frame;
    d.target_count = 3;
    d.targets[0] = rt_target("T", GPU_TEXTURE_FORMAT_RGBA16F);
    // T lives only in tile memory during the pass, so no GPU target is made for it; the check on
    // pl->targets[0] below relies on this.
    d.targets[0].tile_memory = 1;
    d.targets[0].transient = 1;
    d.targets[1] = rt_target("D");
    d.targets[2] = rt_target("output");
    d.targets[2].external = 1;
    d.output_target = 2;
    d.pass_count = 2;
    d.passes[0] = rt_pass("lit", 0, RENDERER_PHASE_HDR_OPAQUE);
    // Both passes name D as their depth target, and the second one also writes D's colour.
    d.passes[0].depth_target = 1;
    d.passes[0].clear_color = 1;
    d.passes[0].profile = "lit";
    d.passes[1] = rt_pass("resolve", 1, RENDERER_PHASE_BEFORE_RESOLVE);
    d.passes[1].depth_target = 1;
    // Marks the read of T as one made in place, from the tile, not as a sampled texture.
    d.passes[1].in_place_reads = 1u << 0;
    d.passes[1].read_count = 1;
    d.passes[1].reads[0] = {0, 0};
    GpuRenderTargetDesc od = {};
    od.name = "test output";
    od.width = 64;
    od.height = 48;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    RendererInitDesc id = {};
    // No pass here draws on the output, but the frame function still acquires one before it
    // records anything. The result is read from D.
    id.output_target = gpu_make_render_target(&od);
    id.output_width = 64;
    id.output_height = 48;
    id.clear_color[0] = 0.5f, id.clear_color[1] = 0.25f, id.clear_color[2] = 1.0f;
    id.main_pipeline = &d;
    RenderLogCapture log;
    log.install();
    RendererState* r = renderer_init(&id);
    RendererPipeline* pl = r->pipelines[0];
    // Only bit 0 is set: pass 0 runs on into pass 1 instead of ending.
    CK(pl->continue_mask == 1u);
    CK(pl->targets[0] == 0 && pl->targets[1] != 0);
    // The output argument is 0 because this pass draws into D.
    RendererTargetLayout lay = renderer_pass_target_layout(r, pl, 1, 0, pl->targets);
    CK(lay.tile_pass == 1 && lay.tile_continuation == 1 && lay.tile_format == GPU_TEXTURE_FORMAT_RGBA16F);
    std::vector<u8> fs = read_file("tile_swap.frag.spv");
    u32 vs_bytes = 0;
    const u32* vs = builtin_blit_simple_vs(&vs_bytes);
    GpuPipelineDesc pd = base_desc("tile swap", 1);
    pd.vs_code = vs, pd.vs_code_len = vs_bytes;
    pd.fs_code = fs.data(), pd.fs_code_len = (u32)fs.size();
    pipeline_desc_set_targets(r, &lay, &pd);
    pd.tile_input = 1;
    g_tile_reader = gpu_make_pipeline(&pd);
    CK(g_tile_reader != 0);
    RendererFeatureDesc f = {};
    f.name = "tile_reader";
    f.record[RENDERER_PHASE_BEFORE_RESOLVE] = tile_record;
    CK(renderer_add_feature(r, &f) != 0);
    run_frames(r, pl, 2);
    CK(g_tile_draws == 2);
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(pl->targets[1], 0), 0, 0, 4);
    CK(px.size() == 64 * 48 * 4);
    if (px.size() != 64 * 48 * 4) return;
    f32 lin[3];
    for (u32 k = 0; k < 3; k++) lin[k] = renderer_srgb_to_linear(id.clear_color[k]);
    // Red and green trade places, so the clear bytes of about 55, 13 and 255 should arrive as 13,
    // 55 and 255, with alpha 255.
    const f32 want[4] = {lin[1], lin[0], lin[2], 1.0f};
    // Counts channels, not pixels; a difference of up to one step is accepted as rounding.
    u32 bad = 0;
    for (u32 i = 0; i < 64 * 48; i++)
      for (u32 k = 0; k < 4; k++) bad += fabsf(px[i * 4 + k] - want[k] * 255.0f) > 1.0f;
    CK(bad == 0);
    CK(!log.has("pass skipped"));
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
