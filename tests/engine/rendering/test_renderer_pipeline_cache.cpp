// The pipeline cache: equal requests share one entry and one GPU pipeline, the description hash
// splits on every state it covers, the vertex-stage buffer warning, the binding-name tables, the
// multi-view rule for _SceneParams and the uniform-block limit.
#include <stdio.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "renderer_child.h"

namespace {

// These tests fill zeroed pipeline descriptions with just the fields a case needs, then check the
// entries, hashes, semantics and GPU pipelines the renderer derives from them. A request returns
// an index into `r->pipeline_entries`, so most checks compare indices or read that entry back.
// Where a material takes part, its semantics are resolved from the description first and then
// passed along with the request. The cases that build real pipelines run inside `renderer_child`,
// which reports failed `CK` checks as a number expected to be 0. The caller owns and deletes each
// description, while the name stays a borrowed pointer.
static GpuPipelineDesc* blank_desc(const char* name) {
  GpuPipelineDesc* d = new GpuPipelineDesc();
  memset(d, 0, sizeof(*d));
  d->name = name;
  return d;
}

TEST(RendererPipelineCache, KeysHashAndWarnings) {
  Arena* a;
  RendererState* r = renderer_test_state(&a);
  GpuPipelineDesc* d = blank_desc("lit");
  u32 e0 = renderer_get_pipeline(r, 7, 0, d, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(renderer_get_pipeline(r, 7, 0, d, nullptr, 0, nullptr, 0, nullptr), e0);
  EXPECT_EQ(r->pipeline_entry_count, 1u);
  EXPECT_STREQ(r->pipeline_entries[e0].name, "lit");
  // Each hashed state, the layout key and the key make a new entry.
  GpuPipelineDesc* k = blank_desc("lit");
  // Same name and key as the first request, so the nonzero bias is the sole reason for a new
  // entry.
  k->depth_bias = 1.0f;
  u32 e1 = renderer_get_pipeline(r, 7, 0, k, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_NE(e1, e0);
  EXPECT_NE(renderer_get_pipeline(r, 7, 0, d, nullptr, 1, nullptr, 0, nullptr), e0);  // transparent
  EXPECT_NE(renderer_get_pipeline(r, 7, 5, d, nullptr, 0, nullptr, 0, nullptr), e0);  // layout key
  EXPECT_NE(renderer_get_pipeline(r, 8, 0, d, nullptr, 0, nullptr, 0, nullptr), e0);  // key
  u64 base = renderer_pipeline_desc_hash(d, 0);
  struct Row {
    const char* what;
    void (*change)(GpuPipelineDesc*);
  } rows[] = {
      {"blend", [](GpuPipelineDesc* x) { x->blend.dst_factor = 3; }},
      {"cull", [](GpuPipelineDesc* x) { x->cull_mode = 1; }},
      {"depth_test", [](GpuPipelineDesc* x) { x->depth_test = 1; }},
      {"depth_write", [](GpuPipelineDesc* x) { x->depth_write = 1; }},
      {"compare", [](GpuPipelineDesc* x) { x->depth_compare = 4; }},
      {"a2c", [](GpuPipelineDesc* x) { x->alpha_to_coverage = 1; }},
      {"slope", [](GpuPipelineDesc* x) { x->slope_scaled_depth_bias = 0.5f; }},
  };
  // Every row starts from a fresh blank description, so exactly one state differs from `base` and
  // a failure names the field that the hash missed.
  for (const Row& row : rows) {
    GpuPipelineDesc* x = blank_desc("lit");
    row.change(x);
    EXPECT_NE(renderer_pipeline_desc_hash(x, 0), base) << row.what;
    delete x;
  }
  // The empty description: FNV-1a 64 over 28 + 8 × 4 zero bytes is the basis times the prime 60 times.
  u64 h = 0xCBF29CE484222325ull;
  // FNV-1a xors each byte in and then multiplies. With a zero byte the xor changes nothing, so
  // only the multiplications remain, wrapping modulo 2^64. Since `d` has a nonnull name yet must
  // match this value, the name has to stay out of the hash. Hashing a further field changes the
  // count of 60.
  for (u32 i = 0; i < 60; i++) h *= 0x100000001B3ull;
  EXPECT_EQ(base, h);

  RenderLogCapture log;
  log.install();
  // Both sides of the limit: 8 buffers must stay silent and 9 must warn. The keys 108 and 109 are
  // new to this state, so the first request of each pair creates its entry.
  for (u32 n : {8u, 9u}) {
    GpuPipelineDesc* v = blank_desc("skinned");
    v->srv_buffer_count = n;
    for (u32 i = 0; i < n; i++) v->srv_buffers[i].stage = GPU_STAGE_VERTEX;
    renderer_get_pipeline(r, 100 + n, 0, v, nullptr, 0, nullptr, 0, nullptr);
    renderer_get_pipeline(r, 100 + n, 0, v, nullptr, 0, nullptr, 0, nullptr);  // found: no second warning
    delete v;
  }
  log.remove();
  EXPECT_EQ(log.count("vertex-stage SSBOs"), 1u);
  EXPECT_TRUE(log.has("shader skinned binds 9 vertex-stage SSBOs; WebGPU floor is 8 — this pipeline will fail on wasm until the shader is reworked"));

  GpuPipelineDesc* big = blank_desc("big");
  // One more than the 12 blocks allowed. The death test runs the request in a separate process, so
  // the assert does not end this one and `r` can still be torn down below.
  big->uniform_block_count = 13;
  EXPECT_DEATH(renderer_get_pipeline(r, 200, 0, big, nullptr, 0, nullptr, 0, nullptr), "assert triggered: renderer: 13 uniform blocks, max 12");
  delete big;
  delete d;
  delete k;
  arena_destroy(a);
}

TEST(RendererPipelineCache, BindingNameTables) {
  Arena* a;
  RendererState* r = renderer_test_state(&a);
  GpuPipelineDesc* d = blank_desc("named");
  const char* buffers[] = {"_DrawData", "_InstanceIndices", "_VertexData", "_MaterialData", "_MaterialDataFS", "_Transforms",
                           "_BonePalette", "_BSData", "_BSWeights", "_ShadowIndices", "_ShadowDrawBuffer", "_ClusterLights"};
  // Matched by index with `buffers`. Two roles are reached by two names each: `_MaterialData` and
  // `_MaterialDataFS`, then `_ShadowIndices` and `_ShadowDrawBuffer`. `_ClusterLights` has no role
  // of its own here and falls to the external one.
  const u32 want_buffers[] = {MAT_SRV_DRAW_DATA, MAT_SRV_INSTANCE_INDICES, MAT_SRV_VERTEX_DATA, MAT_SRV_MATERIAL_DATA,
                              MAT_SRV_MATERIAL_DATA, MAT_SRV_TRANSFORMS, MAT_SRV_BONE_DATA, MAT_SRV_BS_DATA,
                              MAT_SRV_BS_WEIGHTS, MAT_SRV_SHADOW_INDICES, MAT_SRV_SHADOW_INDICES, MAT_SRV_EXTERNAL};
  d->srv_buffer_count = 12;
  for (u32 i = 0; i < 12; i++) {
    d->srv_names[i] = buffers[i];
    // Fragment stage, because twelve vertex-stage buffers would exceed the floor of 8 that the
    // warning is about.
    d->srv_buffers[i].stage = GPU_STAGE_FRAGMENT;
  }
  const char* blocks[] = {"_SceneParams", "_SceneParamsFS", "_ShadowPassParams", "_DrawParams", "_FinalParams", "_QxLighting", "_QxFogInput"};
  // Matched by index with `blocks`. The scene block has separate vertex and fragment names with
  // one meaning, and `_QxFogInput` ends up as a named block.
  const u32 want_blocks[] = {MAT_UB_SCENE, MAT_UB_SCENE, MAT_UB_SHADOW_PASS, MAT_UB_DRAW_PARAMS, MAT_UB_FINAL, MAT_UB_LIGHTING, MAT_UB_NAMED};
  d->uniform_block_count = 7;
  for (u32 i = 0; i < 7; i++) d->uniform_blocks[i] = {GPU_STAGE_FRAGMENT, 16, i, 0, renderer_fnv1a32(blocks[i])};
  const char* textures[] = {"scene_color", "scene_depth", "final_color", "grade_lut", "final_depth", "final_velocity", "final_canvas", "albedo"};
  d->texture_binding_count = 8;
  for (u32 i = 0; i < 8; i++) d->texture_bindings[i].name_hash = renderer_fnv1a32(textures[i]);
  MaterialDesc* m = new MaterialDesc();
  // Garbage on purpose: resolving has to write every slot, including the unused ones. Buffers 12
  // to 15 and blocks 7 to 11 must read 0 afterwards, and a slot left alone would still show 0xEE
  // bytes.
  memset(m, 0xEE, sizeof(*m));
  renderer_resolve_shader_bindings(r, m, d);
  for (u32 i = 0; i < 16; i++) EXPECT_EQ(m->srv_semantics[i], i < 12 ? want_buffers[i] : 0u) << i;
  for (u32 i = 0; i < 12; i++) EXPECT_EQ(m->ub_semantics[i], i < 7 ? want_blocks[i] : 0u) << i;
  u32 e = renderer_get_pipeline(r, 1, 0, d, nullptr, 0, m, 0, nullptr);
  const RendererPipelineEntry& pe = r->pipeline_entries[e];
  EXPECT_EQ(pe.buffer_count, 12u);
  EXPECT_EQ(pe.ub_count, 7u);
  EXPECT_EQ(pe.ub_bindings[6], 6u);
  // The expected values rely on the semantics being numbered from 1 in the order of `textures`:
  // `scene_color` gives 1 and `final_canvas` gives 7. The last name, `albedo`, is an ordinary
  // texture and gets none.
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(pe.tex_semantics[i], i < 7 ? i + 1 : (u32)MAT_TEX_NONE) << i;
  EXPECT_EQ(pe.reads_scene_depth, 1u);
  EXPECT_EQ(r->buffer_name_count, 12u);  // every name the shader binds is a known buffer name
  delete m;
  delete d;
  arena_destroy(a);
}

TEST(RendererPipelineCache, MultiviewSceneBlocks) {
  static const u32 fake_code[1] = {0x07230203};
  RenderLogCapture log;
  log.install();
  GpuPipelineDesc* d = blank_desc("mv");
  d->uniform_block_count = 2;
  d->uniform_blocks[0] = {GPU_STAGE_VERTEX, 880, 0, 0, renderer_fnv1a32("_SceneParams")};
  d->uniform_blocks[1] = {GPU_STAGE_FRAGMENT, 880, 1, 0, renderer_fnv1a32("_SceneParamsFS")};
  // Copied before the multi-view code is set, so the two descriptions differ only in having that
  // code.
  GpuPipelineDesc* without = new GpuPipelineDesc(*d);
  d->multiview_vs_code = fake_code;
  d->multiview_vs_code_len = 4;
  // With multi-view code present, both scene blocks grow to hold one copy per view: 880 × 2 = 1760
  // bytes.
  pipeline_set_view_count(d, 2);
  EXPECT_EQ(d->view_count, 2u);
  EXPECT_EQ(d->uniform_blocks[0].size, 1760u);
  EXPECT_EQ(d->uniform_blocks[1].size, 1760u);
  // Without that code the block keeps its mono size of 880 and the mismatch is logged.
  pipeline_set_view_count(without, 2);
  EXPECT_EQ(without->uniform_blocks[0].size, 880u);
  EXPECT_TRUE(log.has("renderer: pipeline mv draws in a 2 view pass with a mono _SceneParams (load its QX_MULTIVIEW variant)"));
  // A single view is stored as 0, the same value a blank description has, not as 1.
  pipeline_set_view_count(without, 1);
  EXPECT_EQ(without->view_count, 0u);
  log.remove();
  delete d;
  delete without;
}

// On lavapipe: equal requests make one GPU pipeline.
TEST(RendererPipelineCacheGpu, OneGpuPipelinePerEntry) {
  int fails = renderer_child([] {
    Arena* a;
    RendererState* r = renderer_test_state(&a);
    GpuPipelineDesc* d = blank_desc("blit");
    u32 vs_len = 0, fs_len = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_len);
    d->vs_code_len = vs_len;
    d->fs_code = builtin_blit_simple_fs(&fs_len);
    d->fs_code_len = fs_len;
    d->cull_mode = GPU_CULL_NONE;
    d->no_depth = 1;
    d->color_attachment_count = 1;
    d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    d->sample_count = 1;
    d->texture_binding_count = 1;
    d->texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
    d->texture_bindings[0].array_size = 1;
    d->texture_bindings[0].bind_mode = GPU_TEX_BIND_SINGLE;
    d->sampler_binding_count = 1;
    d->sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
    // The eighth argument is 1 here, unlike in the tests above that look only at the entry, and
    // the checks below need a real pipeline handle.
    u32 e = renderer_get_pipeline(r, 1, 0, d, nullptr, 0, nullptr, 1, nullptr);
    u64 p = r->pipeline_entries[e].pipeline;
    CK(p != 0);
    CK(renderer_get_pipeline(r, 1, 0, d, nullptr, 0, nullptr, 1, nullptr) == e);
    CK(r->pipeline_entries[e].pipeline == p);
    CK(r->pipeline_entry_count == 1);
    // One handle serves both requests, so it is destroyed once.
    gpu_destroy_pipeline(p);
    delete d;
    arena_destroy(a);
  });
  EXPECT_EQ(fails, 0);
}

// Reads a whole shader file in chunks of up to 4096 bytes; a file of 5000 bytes arrives as 4096
// and then 904. A file that cannot be opened gives an empty vector, so callers must check for that
// before using the data.
static std::vector<u8> read_spv(const char* name) {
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

// On lavapipe: an entry's uniform blocks bound by their semantics reach its program — the uploaded
// _SceneParams, the assembled _QxLighting (neutral AO contents) and a feature's named block.
TEST(RendererPipelineCacheGpu, EntryBlocksReachTheProgram) {
  int fails = renderer_child([] {
    Arena* a;
    RendererState* r = renderer_test_state(&a);
    renderer_feature_inputs_init(r);
    renderer_scene_defaults(r);
    renderer_update_exposure(r);
    // This width and the remap value below come back as one sum, 640 + 0.5 = 640.5, which shows
    // that two separate fields of the scene block arrived.
    r->scene.render_width = 640;
    r->scene.projection_override.remap.y = 0.5f;
    std::vector<u8> fs = read_spv("scene_bind.frag.spv");
    CK(!fs.empty());
    GpuPipelineDesc* d = blank_desc("scene_bind");
    u32 vs_len = 0;
    d->vs_code = builtin_blit_simple_vs(&vs_len);
    d->vs_code_len = vs_len;
    // Points into the vector's storage, so `fs` must stay alive and unchanged while the
    // description is in use.
    d->fs_code = fs.data();
    d->fs_code_len = (u32)fs.size();
    d->cull_mode = GPU_CULL_NONE;
    d->no_depth = 1;
    d->color_attachment_count = 1;
    d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    d->sample_count = 1;
    d->uniform_block_count = 3;
    d->uniform_blocks[0] = {GPU_STAGE_FRAGMENT, 880, 0, 0, renderer_fnv1a32("_SceneParams")};
    d->uniform_blocks[1] = {GPU_STAGE_FRAGMENT, 1360, 1, 0, renderer_fnv1a32("_QxLighting")};
    // Slot 4 at index 2: the slots have a gap, so binding by list index instead of by slot would
    // miss this block.
    d->uniform_blocks[2] = {GPU_STAGE_FRAGMENT, 16, 4, 0, renderer_fnv1a32("_TestTint")};
    MaterialDesc* m = new MaterialDesc();
    memset(m, 0, sizeof(*m));
    renderer_resolve_shader_bindings(r, m, d);
    u32 e = renderer_get_pipeline(r, renderer_fnv1a32("scene_bind"), 0, d, nullptr, 0, m, 1, nullptr);
    // The material can go before the draw because binding later takes just the entry index, so the
    // entry has to carry the semantics itself.
    delete m;
    CK(r->pipeline_entries[e].pipeline != 0);
    RendererFeatureDesc fd = {};
    fd.name = "tint";
    u32 feat = renderer_add_feature(r, &fd);
    renderer_feature_get(r, feat)->active = 1;
    const f32 tint[4] = {0, 0, 0.375f, 0};
    CK(renderer_set_uniforms(r, feat, "_TestTint", tint, 16) != nullptr);

    GpuRenderTargetDesc td = {};
    td.name = "scene_bind";
    td.width = td.height = 4;
    // Must match the pipeline's colour format. A float target also keeps 640.5 as it is, where an
    // 8-bit one would clamp it to 1.
    td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA32F;
    GpuRenderTarget t = gpu_make_render_target(&td);
    gpu_begin_frame();
    GpuPassDesc p = {};
    p.render_target = t;
    gpu_begin_pass(&p);
    gpu_apply_pipeline(r->pipeline_entries[e].pipeline);
    renderer_bind_material_resources(r, e);
    // Left empty, so the test hands over no uniform data of its own and the values must come from
    // the entry's binding above.
    GpuBindings b = {};
    gpu_apply_bindings(&b);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
    gpu_wait_idle();
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 16);
    CK(px.size() >= 16);
    f32 got[4];
    memcpy(got, px.data() + 16 * 5, 16);
    fprintf(stderr, "bound blocks read %g %g %g %g\n", got[0], got[1], got[2], got[3]);
    // Exact comparison works since 0.375 and 640.5 have exact binary forms. Red checks the scene's
    // light, green the neutral AO, blue the feature's tint and alpha the scene sum.
    CK(got[0] == r->scene.lights.directional[0].intensity);
    CK(got[1] == 1.0f);
    CK(got[2] == 0.375f);
    CK(got[3] == 640.5f);
    gpu_destroy_render_target(t);
    gpu_destroy_pipeline(r->pipeline_entries[e].pipeline);
    delete d;
    arena_destroy(a);
  });
  EXPECT_EQ(fails, 0);
}

// The view fallback: one depth-only pipeline of the static depth program per view-pass layout,
// made once and compiled (asynchronously) to a usable pipeline.
TEST(RendererPipelineCache, ViewFallbackPerLayout) {
  int fails = renderer_child([] {
    RendererInitDesc d = {};
    d.output_width = 64, d.output_height = 48;
    d.msaa_samples = 4;
    RendererState* r = renderer_init(&d);
    RendererTargetLayout lit = renderer_phase_target_layout(r, RENDERER_PHASE_HDR_OPAQUE);
    CK(lit.sample_count == 4 && lit.has_depth && lit.color_count == 1);
    // The fallback takes its layout from this field and not from an argument, so it is set before
    // each call.
    r->view_pass_layout = lit;
    GpuPipeline a = renderer_view_fallback_pipeline(r);
    CK(a != 0 && renderer_view_fallback_pipeline(r) == a && r->view_fallback_count == 1);
    RendererTargetLayout depth_only = {};
    depth_only.sample_count = 1;
    depth_only.has_depth = 1;
    depth_only.depth_format = GPU_DEPTH_FORMAT_D32_FLOAT;
    r->view_pass_layout = depth_only;
    GpuPipeline b = renderer_view_fallback_pipeline(r);
    CK(b != 0 && b != a && r->view_fallback_count == 2);
    // Returning to the first layout must find `a` again, which shows that the lookup covers older
    // pairs and not just the latest one.
    r->view_pass_layout = lit;
    CK(renderer_view_fallback_pipeline(r) == a && r->view_fallback_count == 2);
    // Waits up to about 4 seconds, in steps of 1 ms, until neither status is 0. Any other status
    // also ends the wait, so the check after it insists on 1.
    for (int spin = 0; spin < 4000 && (gpu_pipeline_status(a) == 0 || gpu_pipeline_status(b) == 0); spin++) usleep(1000);
    CK(gpu_pipeline_status(a) == 1 && gpu_pipeline_status(b) == 1);
    // Five more layouts grow the list past its first four pairs.
    for (u32 k = 1; k <= 5; k++) {
      // The bits of `k` pick the layout: bit 0 read-only depth, bit 1 normals, bit 2 four samples.
      // For example, 3 gives both flags with one sample, and 5 gives read-only depth with four.
      // The value 0 would repeat the earlier `depth_only` layout, so counting starts at 1.
      depth_only.depth_read_only = k & 1;
      depth_only.writes_normals = k >> 1 & 1;
      depth_only.sample_count = k >> 2 ? 4 : 1;
      r->view_pass_layout = depth_only;
      renderer_view_fallback_pipeline(r);
    }
    // 2 earlier layouts plus 5 new ones make 7, and the capacity has doubled from 4 to 8.
    CK(r->view_fallback_count == 7 && r->view_fallback_capacity == 8);
    r->view_pass_layout = lit;
    // The first pair must survive the move to the larger list.
    CK(renderer_view_fallback_pipeline(r) == a);
    gpu_wait_idle();
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
