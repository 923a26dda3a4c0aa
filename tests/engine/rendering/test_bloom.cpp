// Bloom: the threshold conversion, level counts and tint as tables; the chain on lavapipe
// (validation on) spreads a bright spot symmetrically and keeps its energy above the threshold,
// and leaves a dark frame dark; the composite adds it to the frame; through the renderer, the
// feature publishes its block, makes the composite the final pass's colour, and says index
// 0xFFFFFFFF while switched off by `rperf bloom=0`.
#include <math.h>
#include <string.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/commands/commands_registry.h"
#include "engine/rendering/features/bloom.h"
#include "engine/rendering/renderer_commands.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

namespace {

TEST(Bloom, ThresholdLevelsAndTint) {
  EXPECT_NEAR(bloom_linear_threshold(0.5f), 0.2140f, 1e-4);
  EXPECT_NEAR(bloom_linear_threshold(2.0f), powf(2.0f, 2.2f), 1e-5);
  EXPECT_NEAR(bloom_linear_threshold(0.04f), 0.04f / 12.92f, 1e-7);
  EXPECT_NEAR(bloom_linear_threshold(1.0f), 1.0f, 1e-7);
  struct Case {
    u32 w, h, max, want;
  };
  const Case cases[] = {{1, 1, 6, 1}, {512, 288, 8, 8}, {960, 540, 4, 4}, {960, 540, 7, 7}, {32, 16, 8, 4}, {2, 2, 8, 1}};
  for (const Case& c : cases) EXPECT_EQ(bloom_level_count(c.w, c.h, c.max), c.want) << c.w << "x" << c.h;
  EXPECT_EQ(bloom_quality_levels(RENDERER_QUALITY_LOW, 9), 4u);
  EXPECT_EQ(bloom_quality_levels(RENDERER_QUALITY_ULTRA, 9), 7u);
  EXPECT_EQ(bloom_quality_levels(RENDERER_QUALITY_COUNT, 9), 9u);
  f32 black[3] = {0, 0, 0}, out[3];
  bloom_normalized_tint(black, out);
  EXPECT_TRUE(out[0] == 1.0f && out[1] == 1.0f && out[2] == 1.0f);
  f32 red[3] = {0.5f, 0.0f, 0.0f};
  bloom_normalized_tint(red, out);
  EXPECT_NEAR(out[0], 0.5f / (0.2126729f * 0.5f), 1e-4);
  EXPECT_EQ(out[1], 0.0f);
}

static f32 r11_channel(u32 bits, u32 mantissa_bits) {
  u32 e = bits >> mantissa_bits, m = bits & ((1u << mantissa_bits) - 1);
  f32 f = (f32)m / (f32)(1u << mantissa_bits);
  return e ? ldexpf(1.0f + f, (i32)e - 15) : ldexpf(f, -14);
}

// The red channel of an R11G11B10F texture read back.
static std::vector<f32> read_red(GpuTexture t, u32 w, u32 h) {
  std::vector<u8> raw = gpu_test_read_texture(t, 0, 0, 4);
  std::vector<f32> out(w * h, 0.0f);
  for (u32 i = 0; i < w * h && raw.size() >= (size_t)w * h * 4; i++) out[i] = r11_channel(gpu_test_u32_at(raw, i * 4) & 0x7FF, 6);
  return out;
}

struct BloomRig {
  Arena* arena;
  Allocator al;
  Bloom b;
  BloomRig(u32 w, u32 h, u32 max_levels) {
    arena = arena_create(16ull << 20, 0);
    arena_allocator(&al, arena);
    bloom_init(&b, &al, w, h, max_levels, 0);
    for (int i = 0; i < 5000; i++) {
      bool busy = false;
      for (GpuPipeline p : b.pipelines) busy |= gpu_pipeline_status(p) == 0;
      if (!busy) break;
      usleep(1000);
    }
  }
  ~BloomRig() {
    bloom_release(&b);
    arena_destroy(arena);
  }
  GpuTexture run(const std::vector<f32>& rgba, f32 threshold, f32 scatter, f32 clamp_value) {
    GpuTexture hdr = gpu_make_texture_rgba_float(b.output_width, b.output_height, rgba.data(), true);
    gpu_begin_frame();
    GpuTexture out = bloom_run_chain(&b, hdr, threshold, scatter, clamp_value);
    gpu_end_frame();
    gpu_destroy_texture(hdr);
    return out;
  }
};

// A 2 x 2 spot of 20 at the centre of a 128 x 128 frame: the result is symmetric about the centre
// (mirrors and the diagonal), and its sum over the picture's area is the spot's energy above the
// threshold (4 x (20 - 1)) within 5 %.
TEST(BloomGpu, SpotSpreadsSymmetricallyAndKeepsItsEnergy) {
  int fails = renderer_child([] {
    const u32 W = 128, H = 128;
    BloomRig rig(W, H, 5);
    CK(rig.b.levels == 5 && rig.b.first_width == 64);
    std::vector<f32> frame(W * H * 4, 0.0f);
    for (u32 y = 63; y <= 64; y++)
      for (u32 x = 63; x <= 64; x++)
        for (u32 k = 0; k < 3; k++) frame[(y * W + x) * 4 + k] = 20.0f;
    GpuTexture out = rig.run(frame, 1.0f, 0.5f, 0.0f);
    CK(out == bloom_result(&rig.b) && out != 0);
    u32 w = rig.b.first_width, h = rig.b.first_height;
    std::vector<f32> r = read_red(out, w, h);
    f64 sum = 0.0, peak = 1e-6, worst = 0.0;
    for (f32 v : r) sum += v, peak = fmax(peak, v);
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) {
        f32 v = r[y * w + x];
        f32 mirrors[3] = {r[y * w + (w - 1 - x)], r[(h - 1 - y) * w + x], r[x * w + y]};
        for (f32 m : mirrors) worst = fmax(worst, fabs(m - v) / peak);
      }
    f64 energy = sum * (W / w) * (H / h);
    fprintf(stderr, "bloom spot: energy %.3f (want 76), peak %.3f, worst asymmetry %.4f of the peak\n", energy, peak, worst);
    CK(fabs(energy - 76.0) <= 0.05 * 76.0);
    CK(worst <= 0.03);
    // Spread: the result reaches well beyond the spot's own texels.
    CK(r[(h / 2) * w + w / 2 + 8] > 0.0f);
  });
  EXPECT_EQ(fails, 0);
}

// The composite: the frame plus scale x the chain's result (bilinear, the frame's size). With the
// spot of 20 on black, summed over the picture it adds scale x the spot's energy above the
// threshold within 5 %; on a grey frame of 0.25 the far corner stays as it was (to the format's
// step there) and the spot keeps at least its own value.
TEST(BloomGpu, CompositeAddsScaleTimesTheEnergy) {
  int fails = renderer_child([] {
    const u32 W = 128, H = 128;
    BloomRig rig(W, H, 5);
    for (f32 ground : {0.0f, 0.25f}) {
      std::vector<f32> frame(W * H * 4, ground);
      for (u32 y = 63; y <= 64; y++)
        for (u32 x = 63; x <= 64; x++)
          for (u32 k = 0; k < 3; k++) frame[(y * W + x) * 4 + k] = 20.0f;
      GpuTexture hdr = gpu_make_texture_rgba_float(W, H, frame.data(), true);
      const f32 scale[3] = {0.5f, 0.5f, 0.5f};
      gpu_begin_frame();
      GpuTexture result = bloom_run_chain(&rig.b, hdr, 1.0f, 0.5f, 0.0f);
      GpuTexture out = bloom_composite(&rig.b, hdr, result, scale);
      gpu_end_frame();
      gpu_wait_idle();
      CK(result != 0 && out != 0);
      GpuTextureInfo info = {};
      if (out) gpu_get_texture_desc(out, &info);
      CK(info.width == W && info.height == H);
      std::vector<f32> r = out ? read_red(out, W, H) : std::vector<f32>(W * H, 0.0f);
      f64 added = 0.0;
      for (u32 i = 0; i < W * H; i++) added += r[i] - frame[i * 4];
      fprintf(stderr, "bloom composite on %.2f: added %.3f (want 0.5 x 76 = 38), corner %.4f, spot %.3f\n", ground, added, r[0],
              r[64 * W + 64]);
      if (ground == 0.0f) CK(fabs(added - 38.0) <= 0.05 * 38.0);
      else CK(fabs(r[0] - ground) <= 0.004f);
      CK(r[64 * W + 64] >= 20.0f);
      gpu_destroy_texture(hdr);
    }
    CK(rig.b.composites == 2);
  });
  EXPECT_EQ(fails, 0);
}

// A dark frame (everything under the threshold) gives a black result.
TEST(BloomGpu, DarkFrameStaysDark) {
  int fails = renderer_child([] {
    const u32 W = 64, H = 64;
    BloomRig rig(W, H, 6);
    std::vector<f32> frame(W * H * 4, 0.3f);
    GpuTexture out = rig.run(frame, 1.0f, 0.7f, 0.0f);
    std::vector<f32> r = read_red(out, rig.b.first_width, rig.b.first_height);
    f32 most = 0.0f;
    for (f32 v : r) most = fmaxf(most, v);
    CK(out != 0 && most == 0.0f);
  });
  EXPECT_EQ(fails, 0);
}

// Through the renderer: "qx_bloom" added, the block carries the normalised tint, the intensity and
// the result's index; switched off it keeps its targets and says 0xFFFFFFFF; a 1 x 1 output has
// one level, and the result is then down level 0.
TEST(BloomGpu, FeatureBlockAndSwitch) {
  int fails = renderer_child([] {
    for (u32 size : {64u, 1u}) {
      GpuRenderTargetDesc od = {};
      od.name = "test output";
      od.width = size, od.height = size;
      od.color_count = 1;
      od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
      od.needs_depth = 1;
      GpuRenderTarget output = gpu_make_render_target(&od);
      RendererInitDesc d = {};
      d.output_target = output;
      d.output_width = size, d.output_height = size;
      d.dynamic_quality_off = 1;
      RendererState* r = renderer_init(&d);
      RendererBloomDesc bd = {};
      bd.level_count = 12;
      u32 h = renderer_bloom_add(r, &r->allocator, &bd);
      CK(h != 0);
      Bloom* b = renderer_bloom_set_enabled(r, 1);
      CK(b != nullptr);
      if (!b) continue;
      CK(size == 1 ? b->levels == 1 : b->levels == 4);
      CK(size == 1 ? bloom_result(b) == gpu_get_render_target_color(b->down[0], 0) : bloom_result(b) == gpu_get_render_target_color(b->up[0], 0));
      PostProcessingParams pp = *renderer_get_post_processing(r);
      pp.bloom_intensity = 0.5f;
      pp.bloom_threshold = 1.0f;
      pp.bloom_tint = v3{0.0f, 0.0f, 0.0f};
      renderer_set_post_processing(r, &pp);
      Camera cam = {};
      CameraDesc cd = {};
      cd.pos = v3{0, 0, 3};
      camera_init(&cam, &cd);
      camera_update(&cam, size, size);
      RendererBeginFrameDesc fr = {};
      fr.camera = &cam;
      auto frame = [&] {
        gpu_begin_frame();
        renderer_draw_frame(r, &fr);
        gpu_end_frame();
        gpu_wait_idle();
      };
      for (u32 i = 0; i < 400 && b->chains == 0; i++) frame();
      CK(b->chains > 0);
      BloomInputBlock block;
      renderer_feature_inputs_gather(r);
      memcpy(&block, r->lighting_cpu + 1280, sizeof(block));
      CK(block.intensity == 0.5f && block.tint[0] == 1.0f && block.tint[2] == 1.0f);
      CK(block.texture_index == renderer_view_texture_index(r, bloom_result(b)));
      GpuRenderTarget kept = b->down[0];
      u32 chains = b->chains;
      // The frame's final colour is the composite (the bloom added to the scene's colour).
      CK(b->composites > 0 && r->post_color == gpu_get_render_target_color(b->composite, 0));
      // Off through the console switch.
      QxCommandCall call = {};
      call.args = "bloom=0";
      renderer_rperf_command(&call, r);
      CK(b->enabled == 0);
      u32 composites = b->composites;
      frame();
      CK(b->composites == composites && r->post_color != gpu_get_render_target_color(b->composite, 0));
      renderer_feature_inputs_gather(r);
      memcpy(&block, r->lighting_cpu + 1280, sizeof(block));
      CK(block.texture_index == 0xFFFFFFFFu && b->chains == chains && b->down[0] == kept);
      gpu_destroy_render_target(output);
    }
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace

namespace {

// Start-up adds "qx_bloom" on bloom_enabled with the description that follows it; the quality
// level set at start (LOW) caps the levels at 4.
TEST(BloomGpu, StartUpAddsItOnItsSwitch) {
  int fails = renderer_child([] {
    for (u32 on : {0u, 1u}) {
      GpuRenderTargetDesc od = {};
      od.name = "test output";
      od.width = 256, od.height = 256;
      od.color_count = 1;
      od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
      od.needs_depth = 1;
      GpuRenderTarget output = gpu_make_render_target(&od);
      RendererInitDesc d = {};
      d.output_target = output;
      d.output_width = 256, d.output_height = 256;
      d.dynamic_quality_off = 1;
      d.quality_set = 1;
      d.quality_level = RENDERER_QUALITY_LOW;
      d.bloom_enabled = on;
      RendererBloomDesc bd = {};
      bd.level_count = 12;
      memcpy(&d.bloom_settings, &bd, sizeof(bd));
      RendererState* r = renderer_init(&d);
      Bloom* b = renderer_bloom_set_enabled(r, 1);
      CK((b != nullptr) == (on != 0));
      if (b) CK(b->max_levels == 4 && b->levels == 4 && b->first_width == 128);
      gpu_destroy_render_target(output);
    }
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
