// The final chain adds the god rays and the lens flare that the frame's _QxGodRaysInput and
// _QxLensFlareInput name (on lavapipe, validation on): a test feature owns both blocks and points
// them at ramps it publishes as outputs (horizontal for the rays at a quarter of the output, vertical for the
// flare at half). The output then equals, within one code, the output of a frame whose colour input
// already holds that light (the input plus strength x the ramp sampled bilinearly at each pixel's
// centre), through the plain final and an effects variant; an index of 0xFFFFFFFF or a zero
// strength adds nothing.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

const u32 kW = 64, kH = 48;

struct Light {
  GpuTexture texture = 0;
  f32 scale = 0.0f;
  u32 valid = 0;
};
struct Inputs {
  GpuTexture color = 0;
  Light rays, flare;
  u32 feature = 0;
};
Inputs g_inputs;

struct InputBlock {
  f32 scale;
  u32 index;
  u32 zero[2];
};

void inputs_record(RendererState* r, const RendererRecordContext*, void*) {
  renderer_set_post_color(r, g_inputs.color);
  renderer_feature_publish(r, g_inputs.feature, "test_rays", g_inputs.rays.texture);
  renderer_feature_publish(r, g_inputs.feature, "test_flare", g_inputs.flare.texture);
  const Light* lights[2] = {&g_inputs.rays, &g_inputs.flare};
  const char* names[2] = {"_QxGodRaysInput", "_QxLensFlareInput"};
  for (u32 k = 0; k < 2; k++) {
    InputBlock b = {lights[k]->scale, lights[k]->valid ? renderer_view_texture_index(r, lights[k]->texture) : 0xFFFFFFFFu, {0, 0}};
    renderer_set_uniforms(r, g_inputs.feature, names[k], &b, sizeof(b));
  }
}

// Texel values of the ramps: rays red and green rise left to right, flare blue and green top to bottom.
void ray_texel(u32 x, u32 w, f32 out[3]) {
  const f32 u = ((f32)x + 0.5f) / (f32)w;
  out[0] = 0.8f * u, out[1] = 0.4f * u, out[2] = 0.0f;
}
void flare_texel(u32 y, u32 h, f32 out[3]) {
  const f32 v = ((f32)y + 0.5f) / (f32)h;
  out[0] = 0.0f, out[1] = 0.2f * v, out[2] = 0.9f * v;
}

GpuTexture float_texture(u32 w, u32 h, const std::vector<f32>& rgba) {
  return gpu_make_texture_from_pixels(w, h, rgba.data(), GPU_DXGI_R32G32B32A32_FLOAT);
}

// A linear ramp sampled bilinearly with clamped edges: linear between the first and last texel centres.
f32 ramp_at(f32 t, u32 n) { return fminf(fmaxf(t, 0.5f / (f32)n), 1.0f - 0.5f / (f32)n); }

std::vector<f32> base_input() {
  std::vector<f32> rgba((size_t)kW * kH * 4, 1.0f);
  for (u32 y = 0; y < kH; y++)
    for (u32 x = 0; x < kW; x++) {
      f32* p = &rgba[((size_t)y * kW + x) * 4];
      p[0] = 0.05f + 0.3f * (f32)y / kH, p[1] = 0.1f, p[2] = 0.2f * (f32)x / kW;
    }
  return rgba;
}

RendererState* make_renderer(GpuRenderTarget output) {
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = kW;
  d.output_height = kH;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  RendererFeatureDesc fd = {};
  fd.name = "test_light_inputs";
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = inputs_record;
  fd.writes = RENDERER_RESOURCE_HDR_COLOR;
  fd.outputs[0].name = "test_rays";
  fd.outputs[0].default_texture = 3;
  fd.outputs[1].name = "test_flare";
  fd.outputs[1].default_texture = 3;
  g_inputs.feature = renderer_add_feature(r, &fd);
  CK(g_inputs.feature != 0);
  return r;
}

std::vector<u8> frames(RendererState* r, GpuRenderTarget output) {
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, kW, kH);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.clear_color[3] = 1.0f;
  for (u32 i = 0; i < 2; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  gpu_wait_idle();
  return gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
}

void final_adds_feature_light() {
  GpuRenderTarget output;
  {
    GpuRenderTargetDesc od = {};
    od.name = "test output";
    od.width = kW;
    od.height = kH;
    od.color_count = 1;
    od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
    od.needs_depth = 1;
    output = gpu_make_render_target(&od);
  }
  RendererState* r = make_renderer(output);
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  const u32 rw = kW / 4, rh = kH / 4, fw = kW / 2, fh = kH / 2;
  std::vector<f32> rays((size_t)rw * rh * 4, 1.0f), flare((size_t)fw * fh * 4, 1.0f);
  for (u32 y = 0; y < rh; y++)
    for (u32 x = 0; x < rw; x++) ray_texel(x, rw, &rays[((size_t)y * rw + x) * 4]);
  for (u32 y = 0; y < fh; y++)
    for (u32 x = 0; x < fw; x++) flare_texel(y, fh, &flare[((size_t)y * fw + x) * 4]);
  g_inputs.rays.texture = float_texture(rw, rh, rays);
  g_inputs.flare.texture = float_texture(fw, fh, flare);
  const std::vector<f32> base = base_input();
  const GpuTexture base_tex = float_texture(kW, kH, base);

  struct Row {
    const char* what;
    f32 desaturate;  // > 0: the effects variant with the display effects
    f32 rays_scale;
    u32 rays_valid;
    f32 flare_scale;
    u32 flare_valid;
  } rows[] = {
      {"rays and flare", 0.0f, 1.0f, 1, 0.5f, 1},
      {"rays only", 0.0f, 2.0f, 1, 0.5f, 0},
      {"flare only, zero rays", 0.0f, 0.0f, 1, 1.5f, 1},
      {"both in the effects variant", 0.4f, 1.0f, 1, 1.0f, 1},
      {"nothing", 0.0f, 1.0f, 0, 1.0f, 0},
  };
  for (const Row& row : rows) {
    PostProcessingParams pp;
    post_processing_neutral(&pp);
    pp.desaturate = row.desaturate;
    renderer_set_post_processing(r, &pp);
    // The frame with the features' light.
    g_inputs.color = base_tex;
    g_inputs.rays = {g_inputs.rays.texture, row.rays_scale, row.rays_valid};
    g_inputs.flare = {g_inputs.flare.texture, row.flare_scale, row.flare_valid};
    const std::vector<u8> lit = frames(r, output);
    // The same light already in the colour input, the blocks naming nothing.
    std::vector<f32> want = base;
    f64 added = 0;
    for (u32 y = 0; y < kH; y++)
      for (u32 x = 0; x < kW; x++) {
        const f32 u = ((f32)x + 0.5f) / kW, v = ((f32)y + 0.5f) / kH;
        f32 a[3], b[3];
        ray_texel(0, 1, a);  // u = 0.5: half the ramp's end value
        const f32 ru = ramp_at(u, rw) * 2.0f, fv = ramp_at(v, fh) * 2.0f;
        flare_texel(0, 1, b);
        for (u32 k = 0; k < 3; k++) {
          f32 light = (row.rays_valid ? row.rays_scale * a[k] * ru : 0.0f) + (row.flare_valid ? row.flare_scale * b[k] * fv : 0.0f);
          want[((size_t)y * kW + x) * 4 + k] += light;
          added += light;
        }
      }
    const GpuTexture want_tex = float_texture(kW, kH, want);
    g_inputs.color = want_tex;
    g_inputs.rays.valid = g_inputs.flare.valid = 0;
    const std::vector<u8> ref = frames(r, output);
    g_inputs.color = base_tex;
    const std::vector<u8> plain = frames(r, output);
    CK(lit.size() == (size_t)kW * kH * 4 && ref.size() == lit.size() && plain.size() == lit.size());
    if (lit.size() != (size_t)kW * kH * 4 || ref.size() != lit.size() || plain.size() != lit.size()) break;
    i32 worst = 0, brighter = 0;
    for (size_t i = 0; i < lit.size(); i++) {
      if (i % 4 == 3) continue;
      worst = fmax(worst, abs((i32)lit[i] - (i32)ref[i]));
      brighter += lit[i] > plain[i] + 4;
    }
    fprintf(stderr, "%s: worst %d codes from the reference, %d channels brighter than without\n", row.what, worst, brighter);
    CK(worst <= 1);
    CK(added > 0.0 ? brighter > (i32)(kW * kH / 2) : brighter == 0);
    gpu_destroy_texture(want_tex);
  }
}

}  // namespace

TEST(FinalInputs, GodRaysAndLensFlareReachTheOutput) { EXPECT_EQ(renderer_child(final_adds_feature_light), 0); }
