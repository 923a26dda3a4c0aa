// Scene parameters and feature inputs: the exposure and light constants, sRGB against python3,
// the setters' refusals and deaths, the named uniform blocks, the neutral _QxLighting bytes and
// the fallback of inactive owners; on lavapipe a compute program copies every _SceneParams field
// (mono and two views) into a storage buffer, and repeated requests in one GPU frame upload once.
#include <math.h>
#include <stdio.h>

#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "renderer_child.h"

namespace {

// Drives the renderer's scene state directly: each test builds a SceneFixture, feeds it through
// the setters, then runs renderer_update_exposure or renderer_feature_inputs_gather and compares
// the derived state with hand-computed values. That second step matters, because the lighting
// image and the exposed light values are rebuilt there and not on reading. The two GPU tests run
// their bodies in renderer_child and expect a failure count of zero. Shader bytes come from disk,
// and a file that cannot be opened yields an empty vector, which the compute test checks before it
// makes a pipeline.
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

// Holds one renderer state for the length of a test. The feature inputs are initialised before the
// scene defaults, and the destructor destroys the arena that renderer_test_state handed back, so
// no test frees anything of the state itself.
struct SceneFixture {
  Arena* arena = nullptr;
  RendererState* r = nullptr;
  SceneFixture() {
    r = renderer_test_state(&arena);
    renderer_feature_inputs_init(r);
    renderer_scene_defaults(r);
  }
  ~SceneFixture() { arena_destroy(arena); }
  // Adds a feature and raises its active flag by hand, since no frame runs here to do it. The
  // returned handle carries more than an index: the tests add to it from bit 16 up to make one
  // that the renderer treats as stale.
  u32 feature(const char* name, u32 lighting_slots = 0) {
    RendererFeatureDesc fd = {};
    fd.name = name;
    fd.lighting_slots = lighting_slots;
    u32 h = renderer_add_feature(r, &fd);
    renderer_feature_get(r, h)->active = 1;
    return h;
  }
};

TEST(RendererScene, ExposureAndDefaultLightConstants) {
  SceneFixture f;
  RendererState* r = f.r;
  renderer_update_exposure(r);
  // EV100 15 gives 1 / (1.2 × 2^15) = 1 / 39321.6, about 2.54e-5. The expectations below are built
  // from this factor.
  EXPECT_FLOAT_EQ(renderer_get_exposure(r), 1.0f / (1.2f * 32768.0f));
  // A reference into the state, so the later checks read what each following update wrote without
  // fetching it again.
  const SceneLightParams& lp = r->scene.lights;
  EXPECT_EQ(lp.directional_count, 1u);
  EXPECT_NEAR(lp.directional[0].intensity, 1.0f, 1e-6f);  // π × 1.2 × 2^15 at EV100 15
  EXPECT_NEAR(lp.ambient_intensity, 1.0f, 1e-6f);
  EXPECT_NEAR(lp.ambient.x, 0.0039359f, 1e-7f);
  EXPECT_NEAR(lp.ambient.y, 0.0048963f, 1e-7f);
  EXPECT_NEAR(lp.ambient.z, 0.0071944f, 1e-7f);
  EXPECT_FLOAT_EQ(lp.directional[0].direction.y, -0.8944272f);
  EXPECT_EQ(r->scene.scene_color_idx, 0xFFFFFFFFu);
  RendererMainLight m;
  renderer_main_light(&m, r);
  EXPECT_EQ(m.valid, 1u);
  // The main light is exposed but not divided by π, unlike the scene's directional entry: the same
  // light reads 1 there and π here. The info variant below leaves the exposure out as well, which
  // gives π × 39321.6, about 123532.
  EXPECT_NEAR(m.intensity, 3.14159265f, 1e-5f);
  renderer_main_light_info(&m, r);
  EXPECT_NEAR(m.intensity, 3.14159265f * 1.2f * 32768.0f, 1.0f);
  // EV100 14 doubles everything.
  EXPECT_EQ(renderer_set_exposure_ev100(r, 14.0f), 1u);
  renderer_update_exposure(r);
  EXPECT_NEAR(lp.directional[0].intensity, 2.0f, 1e-6f);
  EXPECT_NEAR(lp.ambient_intensity, 2.0f, 1e-6f);
  // Zero lights: nothing to report.
  renderer_set_directional_lights(r, nullptr, 0);
  EXPECT_EQ(lp.directional_count, 0u);
  renderer_main_light(&m, r);
  RendererMainLight zero = {};
  // m still holds the earlier light, so equality over the whole struct shows that the call clears
  // its output when there is no light, rather than leaving it untouched.
  EXPECT_EQ(memcmp(&m, &zero, sizeof(m)), 0);
}

TEST(RendererScene, SrgbAgainstPython) {
  // One line for each 8-bit code, computed in double precision. repr prints enough digits to read
  // the same double back.
  FILE* p = popen("/usr/bin/python3 -c \"\nfor i in range(256):\n c=i/255\n print(repr(c/12.92 if c<=0.04045 else ((c+0.055)/1.055)**2.4))\"", "r");
  ASSERT_NE(p, nullptr);
  u32 n = 0;
  double want;
  f32 worst = 0;
  while (fscanf(p, "%lf", &want) == 1) {
    f32 got = renderer_srgb_to_linear((f32)n / 255.0f);
    worst = fmaxf(worst, fabsf(got - (f32)want));
    n++;
  }
  pclose(p);
  // The count guards the comparison: if python printed nothing, the loop would not run and worst
  // would stay 0, which passes the limit below.
  EXPECT_EQ(n, 256u);
  EXPECT_LT(worst, 1e-6f);
  EXPECT_FLOAT_EQ(renderer_srgb_to_linear(0.04045f), 0.04045f / 12.92f);  // the linear branch
  EXPECT_NEAR(renderer_srgb_to_linear(0.5f), 0.214f, 1e-3f);
}

// The three factors differ, so a tint applied to the wrong channel shows.
v3 g_tint = {0.5f, 0.25f, 2.0f};
// Ignores the light it is given and returns a constant factor, while user points to a counter that
// tells the tests how often the renderer called it.
v3 tint_hook(void* user, v3, v3, f32) {
  (*(int*)user)++;
  return g_tint;
}

TEST(RendererScene, LightsSettingsAndMainLightHook) {
  SceneFixture f;
  RendererState* r = f.r;
  RendererDirectionalLight l[2] = {};
  l[0].direction = v3{0, -2, 0};  // kept as given
  l[0].color = v3{0.5f, 1.0f, 0.04045f};
  l[0].intensity = 10.0f;
  l[1].color = v3{1, 1, 1};
  renderer_set_directional_lights(r, l, 2);
  renderer_update_exposure(r);
  const SceneDirectionalLight& d0 = r->scene.lights.directional[0];
  EXPECT_EQ(d0.direction.y, -2.0f);
  EXPECT_FLOAT_EQ(d0.color.x, renderer_srgb_to_linear(0.5f));
  // 0.26525822 is 1 / (1.2 π), so this is the given intensity times exposure over π: 10 × 8.095e-6
  // = 8.095e-5.
  EXPECT_FLOAT_EQ(d0.intensity, 0.26525822f / 32768.0f * 10.0f);
  RendererSceneSettings s = {};
  s.ambient = ColorF32{1, 0.5f, 0, 1};
  s.ambient_intensity = 32768.0f;
  renderer_set_scene_settings(r, &s);
  renderer_update_exposure(r);
  EXPECT_FLOAT_EQ(r->scene.lights.ambient.y, renderer_srgb_to_linear(0.5f));
  // Ambient takes the exposure without the division by π: 32768 / (1.2 × 32768) = 0.8333.
  EXPECT_NEAR(r->scene.lights.ambient_intensity, 1.0f / 1.2f, 1e-6f);

  // The hook tints light 0 while its feature is live and active.
  int calls = 0;
  u32 other = f.feature("not_a_light");
  u32 h = f.feature("sun_tint", 1u << RENDERER_LIGHTING_MAIN_LIGHT);
  RenderLogCapture log;
  log.install();
  // Two refusals with one message: a handle whose upper bits do not match, then a live feature
  // added with no lighting slots.
  renderer_set_main_light_source(r, h + (1u << 16), tint_hook, &calls);
  renderer_set_main_light_source(r, other, tint_hook, &calls);
  EXPECT_EQ(log.count("renderer_set_main_light_source: the feature does not provide the MAIN_LIGHT slot"), 2u);
  log.remove();
  renderer_set_main_light_source(r, h, tint_hook, &calls);
  renderer_update_exposure(r);
  // One exposure update makes one hook call. The count is still 1 after both main light queries
  // and the inactive update below, so the queries reuse the stored tint instead of calling the
  // hook.
  EXPECT_EQ(calls, 1);
  // The tint multiplies light_colors, which keeps the untinted linear colour. Repeated updates
  // therefore do not compound it, and the plain colour returns once the feature is inactive.
  EXPECT_FLOAT_EQ(d0.color.z, 2.0f * r->light_colors[0].z);
  RendererMainLight m;
  renderer_main_light(&m, r);
  EXPECT_FLOAT_EQ(m.color.x, 0.5f * r->light_colors[0].x);
  renderer_main_light_info(&m, r);
  EXPECT_FLOAT_EQ(m.color.x, r->light_colors[0].x);  // untinted
  renderer_feature_get(r, h)->active = 0;
  renderer_update_exposure(r);
  EXPECT_EQ(calls, 1);
  EXPECT_FLOAT_EQ(d0.color.z, r->light_colors[0].z);
  // Removing the source's feature clears the hook.
  renderer_remove_feature(r, h);
  EXPECT_EQ(r->main_light_fn, nullptr);
}

TEST(RendererSceneDeath, SetterRefusals) {
  SceneFixture f;
  RendererDirectionalLight l[5] = {};
  // The array really has five entries, so the count alone is what trips the assert.
  EXPECT_DEATH(renderer_set_directional_lights(f.r, l, 5), "assert triggered: max 4 directional lights, got 5");
  f.r->inside_draw_frame = 1;
  EXPECT_DEATH(renderer_set_exposure_ev100(f.r, 10.0f), "assert triggered: renderer_set_exposure_ev100: outside draw_frame");
}

TEST(RendererScene, NamedUniformBlocks) {
  SceneFixture f;
  RendererState* r = f.r;
  u32 a = f.feature("feature_a"), b = f.feature("feature_b");
  RenderLogCapture log;
  log.install();
  u8 data[64];
  // No byte is zero, so a block that was only cleared cannot match.
  for (u32 i = 0; i < 64; i++) data[i] = (u8)(i + 1);
  EXPECT_EQ(renderer_set_uniforms(r, a + (3u << 16), "_MyBlock", data, 16), nullptr);
  EXPECT_TRUE(log.has("renderer_set_uniforms: stale feature handle for block _MyBlock"));
  // Names that are members of _QxLighting have a fixed size, so another size is refused, while a
  // feature's own block such as _MyBlock may grow.
  EXPECT_EQ(renderer_set_uniforms(r, a, "_QxExposureInput", data, 32), nullptr);
  EXPECT_TRUE(log.has("renderer_set_uniforms: _QxExposureInput is 16 bytes in _QxLighting, set with 32"));
  u8* p = (u8*)renderer_set_uniforms(r, a, "_MyBlock", data, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(memcmp(p, data, 16), 0);
  EXPECT_EQ(renderer_set_uniforms_entry(r, b, "_MyBlock", data, 16), nullptr);
  EXPECT_TRUE(log.has("renderer_set_uniforms: block _MyBlock belongs to feature feature_a, not feature_b"));
  // Larger: new storage; smaller: the capacity stays.
  u8* q = (u8*)renderer_set_uniforms(r, a, "_MyBlock", data, 48);
  // Pipelines find a block by the hash of its name and state the size they declare, which the
  // block's capacity has to cover.
  RendererUniformBlock* e = renderer_uniform_block_for_pipeline(r, renderer_fnv1a32("_MyBlock"), 48);
  EXPECT_EQ(e->capacity, 48u);
  EXPECT_EQ(e->data, (void*)q);
  EXPECT_EQ(renderer_set_uniforms(r, a, "_MyBlock", data, 8), (void*)q);
  EXPECT_EQ(e->capacity, 48u);
  // A name of 70 bytes keeps 63 and a NUL.
  std::string longname(70, 'n');
  ASSERT_NE(renderer_set_uniforms(r, a, longname.c_str(), data, 4), nullptr);
  // The hash covers all 70 bytes, so the lookup succeeds although the stored name is cut to 63.
  RendererUniformBlock* lb = renderer_uniform_block_for_pipeline(r, renderer_fnv1a32(longname.c_str()), 4);
  EXPECT_EQ(strlen(lb->name), 63u);
  // A block no feature sets is bound as zeros; an unowned smaller one grows.
  RendererUniformBlock* z = renderer_uniform_block_for_pipeline(r, 0x1234u, 32);
  EXPECT_TRUE(log.has("renderer: uniform block (name hash 4660) is declared by a pipeline but no feature sets it: bound as zeros"));
  EXPECT_EQ(z->capacity, 32u);
  EXPECT_EQ(renderer_uniform_block_for_pipeline(r, 0x1234u, 64)->capacity, 64u);
  log.remove();
  // The last set passed 8 bytes, yet the message says 48: the check goes by capacity. An owned
  // block is not grown for a pipeline, unlike the unowned one above.
  EXPECT_DEATH(renderer_uniform_block_for_pipeline(r, renderer_fnv1a32("_MyBlock"), 96),
               "assert triggered: renderer: named uniform block _MyBlock set with 48 bytes, pipeline declares 96");
}

TEST(RendererScene, LightingAssembly) {
  SceneFixture f;
  RendererState* r = f.r;
  renderer_feature_inputs_gather(r);
  std::vector<u8> want(RENDERER_QX_LIGHTING_SIZE, 0);
  // Byte offsets of the 32-bit words that are 0xFFFFFFFF in the neutral image. With the 1.0 at
  // 1236, they are its only nonzero contents.
  for (u32 at : {224u, 1084u, 1232u, 1296u, 1332u, 1348u}) memset(&want[at], 0xFF, 4);
  const f32 one = 1.0f;
  memcpy(&want[1236], &one, 4);
  EXPECT_EQ(memcmp(r->lighting_cpu, want.data(), want.size()), 0);
  EXPECT_EQ(r->neutral_storage_count, 8u);
  EXPECT_EQ(r->neutral_storage_names[3], renderer_fnv1a32("_DecalImages"));

  // A fog feature: its data while active, the neutral contents while not.
  u32 fog = f.feature("fog");
  u8 fogdata[112];
  memset(fogdata, 0x5A, sizeof(fogdata));
  renderer_set_uniforms(r, fog, "_QxFogInput", fogdata, 112);
  EXPECT_EQ(r->lighting_dirty, 1u);
  renderer_feature_inputs_gather(r);
  EXPECT_EQ(memcmp(r->lighting_cpu, fogdata, 112), 0);
  renderer_feature_get(r, fog)->active = 0;
  renderer_feature_inputs_gather(r);
  // Only the first 112 bytes are compared, the range the fog member fills from offset 0.
  EXPECT_EQ(memcmp(r->lighting_cpu, want.data(), 112), 0);
  // A published entry smaller than its member: the rest of the member stays 0 (the neutral
  // entry renamed away, so the feature's 8-byte block is the only one for the member).
  u8 small[8];
  memset(small, 0x11, 8);
  SceneFixture g;
  u32 gb = g.feature("bloom");
  for (u32 i = 0; i < g.r->uniform_block_count; i++)
    if (g.r->uniform_blocks[i].hash == renderer_fnv1a32("_QxBloomInput")) g.r->uniform_blocks[i].hash = 1;
  renderer_set_uniforms(g.r, gb, "_QxBloomInput", small, 8);
  renderer_feature_inputs_gather(g.r);
  EXPECT_EQ(memcmp(g.r->lighting_cpu + 1280, small, 8), 0);
  // The neutral image has 0xFF bytes at 1296, which is i = 16 here, so zeros also prove that no
  // neutral contents were left under the short block.
  for (u32 i = 8; i < 32; i++) EXPECT_EQ(g.r->lighting_cpu[1280 + i], 0) << i;
}

// Every word of the image distinct, so a misplaced field shows.
static void fill_scene(SceneParams* s, u32 seed) {
  // Writes all 220 words (880 bytes) as floats, integer fields included, so the result is only
  // good for copying and comparing. Seed 1 gives word 10 the value 1010.5.
  u32* w = (u32*)s;
  for (u32 i = 0; i < 220; i++) {
    f32 v = (f32)(seed * 1000 + i) + 0.5f;
    memcpy(&w[i], &v, 4);
  }
}

static void fill_view(SceneViewRecord* v, u32 seed) {
  f32* w = (f32*)v;
  // The fraction .25 sets these values apart from fill_scene's .5, so a word tells whether it came
  // from a view record or from the base image.
  for (u32 i = 0; i < sizeof(SceneViewRecord) / 4; i++) w[i] = (f32)(seed * 1000 + i) + 0.25f;
}

TEST(RendererSceneGpu, ComputeCopiesEveryFieldMonoAndStereo) {
  int fails = renderer_child([] {
    SceneFixture f;
    RendererState* r = f.r;
    std::vector<u8> mono = read_spv("scene_copy.comp.spv"), stereo = read_spv("scene_copy2.comp.spv");
    CK(!mono.empty() && !stereo.empty());
    GpuBufferDesc bd = {};
    bd.type = GPU_BUFFER_STORAGE;
    bd.usage = GPU_USAGE_GPU_WRITE;
    bd.size = 2 * 880;
    bd.allow_readback = 1;
    bd.label = "scene copy";
    GpuBuffer out = gpu_make_buffer(&bd);
    for (u32 views : {1u, 2u}) {
      const std::vector<u8>& code = views == 1 ? mono : stereo;
      GpuComputePipelineDesc* cd = new GpuComputePipelineDesc();
      memset(cd, 0, sizeof(*cd));
      cd->name = "scene_copy";
      cd->cs_code = code.data();
      cd->cs_code_len = (u32)code.size();
      cd->uniform_block_count = 1;
      // The declared size follows the view count: 880 bytes for mono, 1760 for two views.
      cd->uniform_blocks[0] = {GPU_STAGE_COMPUTE, views * 880, 0, 0, renderer_fnv1a32("_SceneParams")};
      cd->uav_buffer_count = 1;
      cd->uav_buffers[0] = {GPU_STAGE_COMPUTE, 0, 0, 4, 0};
      cd->thread_group_x = cd->thread_group_y = cd->thread_group_z = 1;
      GpuComputePipeline p = gpu_make_compute_pipeline(cd);
      delete cd;
      CK(p != 0);
      r->view_count = views;
      fill_scene(&r->scene, 1);
      for (u32 v = 0; v < views && views > 1; v++) fill_view(&r->scene_views[v], 2 + v);
      // The fields were written past the setters, so the flag has to be raised by hand or an
      // earlier upload could be reused.
      r->scene_dirty = 1;
      std::vector<SceneParams> img(views);
      // The expected image of each view, built on the CPU. It is also what the dispatch receives
      // below, so the readback compares the shader's field offsets with those of the C++ struct.
      for (u32 v = 0; v < views; v++) renderer_scene_params_for_view(r, v, &img[v]);

      gpu_begin_frame();
      GpuUniformRange a = renderer_upload_scene_params(r);
      GpuUniformRange b = renderer_upload_scene_params(r);  // unchanged: the same upload
      CK(a.size == views * 880);
      CK(a.offset == b.offset && a.frame == b.frame && a.block == b.block);
      r->scene_dirty = 1;
      GpuUniformRange c = renderer_upload_scene_params(r);
      // A changed scene gets a new range even within the same frame, leaving the first upload in
      // place for work that already refers to it.
      CK(c.offset != a.offset || c.block != a.block);
      GpuUniformRange l1 = renderer_feature_inputs_binding(r);
      GpuUniformRange l2 = renderer_feature_inputs_binding(r);
      CK(l1.size == 1360 && l1.offset == l2.offset && l1.block == l2.block);
      gpu_apply_compute_pipeline(p);
      GpuComputeBindings* set = new GpuComputeBindings();
      memset(set, 0, sizeof(*set));
      set->uav_buffer_count = 1;
      set->uav_buffers[0] = out;
      gpu_apply_compute_bindings(set);
      delete set;
      gpu_apply_compute_uniforms(0, img.data(), views * 880);
      gpu_dispatch(1, 1, 1);
      // The read is queued inside the frame and fetched only after the GPU is idle; before that
      // the copy may not have finished.
      gpu_queue_buffer_read(out);
      gpu_end_frame();
      gpu_wait_idle();
      std::vector<u32> got(views * 220);
      CK(gpu_get_buffer_read(out, 0, got.data(), views * 880) == 1);
      u32 bad = 0;
      for (u32 v = 0; v < views; v++) {
        const u32* want = (const u32*)&img[v];
        for (u32 i = 0; i < 220; i++) {
          if (i == 162 || i == 163) continue;  // the 8 bytes after LightParams: no field
          if (got[v * 220 + i] != want[i]) {
            // Every mismatch is counted, but only the first eight are printed.
            if (bad++ < 8) fprintf(stderr, "view %u word %u: %08x, want %08x\n", v, i, got[v * 220 + i], want[i]);
          }
        }
      }
      CK(bad == 0);
      if (views == 2) {
        // The per-view records reached their views; the shared fields are the base image's.
        CK(img[1].view_proj.m[0] == r->scene_views[1].view_proj.m[0]);
        CK(img[1].time == r->scene.time && img[0].camera_pos.x != img[1].camera_pos.x);
      }
      gpu_destroy_compute_pipeline(p);
    }
    gpu_destroy_buffer(out);
  });
  EXPECT_EQ(fails, 0);
}

// The neutral textures by kind and code; a cube-kind property gets a neutral cube of its code.
TEST(RendererSceneGpu, NeutralTexturesByKindAndCode) {
  int fails = renderer_child([] {
    SceneFixture f;
    RendererState* r = f.r;
    renderer_neutral_textures_create(r);
    gpu_begin_frame();  // the uploads land
    gpu_end_frame();
    gpu_wait_idle();
    // Expected RGBA by code. Codes 5 and 6 have no row and are checked against row 1, white.
    static const u8 want[5][4] = {{255, 255, 255, 255}, {255, 255, 255, 255}, {128, 128, 0, 255}, {0, 0, 0, 255}, {255, 0, 255, 255}};
    for (u32 kind = 0; kind < 4; kind++)
      for (u32 code = 0; code < 7; code++) {
        GpuTexture t = renderer_default_texture_for(r, kind, code);
        CK(t != 0);
        u32 c = code > 4 ? 1 : code;
        u32 layers = kind == 1 ? 6 : 1;
        for (u32 layer = 0; layer < layers; layer++) {
          std::vector<u8> px = gpu_test_read_texture(t, 0, layer, 4);
          // The size test comes first, so a failed or short readback is reported without reading
          // past the vector. Only the first texel is compared.
          if (px.size() < 4 || memcmp(px.data(), want[c], 4) != 0) {
            fprintf(stderr, "kind %u code %u layer %u: %02x%02x%02x%02x\n", kind, code, layer, px.size() ? px[0] : 0,
                    px.size() ? px[1] : 0, px.size() ? px[2] : 0, px.size() ? px[3] : 0);
            g_child_fails++;
          }
        }
      }
    // Codes 0 and 1 share the white 2D texture; the cube kind never hands out a 2D texture.
    CK(renderer_default_texture_for(r, 0, 1) == renderer_default_texture_for(r, 0, 0));
    for (u32 code = 0; code < 5; code++) CK(renderer_default_texture_for(r, 1, code) != renderer_default_texture_for(r, 0, code));
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
