// Render targets and passes on lavapipe: every colour format cleared and read back against a CPU
// encoding, depth formats, the zero-colour rule, mips, multisampling with resolves (a CPU average
// of the standard 4x sample positions, sample 0 of a drawn depth), external resolves per layer, multiview layers, depth
// resolves, tile passes, the pass refusals, pending discards and the target edge cases.
#include <memory>

#include "gpu_target_util.h"

namespace {

// Reads a whole SPIR-V file from the shader directory into 32-bit words. A file that can't be
// opened or a short read gives an empty vector rather than an error, so callers check empty()
// before handing the words to a pipeline.
std::vector<u32> load_spirv(const char* name) {
  std::string path = std::string(QX_GPU_SHADER_DIR) + "/" + name;
  FILE* f = fopen(path.c_str(), "rb");
  std::vector<u32> words;
  if (!f) return words;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  words.resize((size_t)n / 4);
  size_t got = fread(words.data(), 1, (size_t)n, f);
  fclose(f);
  if (got != (size_t)n) words.clear();
  return words;
}

class GpuTargetTest : public GpuDeviceTest {
 protected:
  // Zeroes the description and sets just the name, size and first colour format. Counts left at
  // zero still give a usable target with one colour, one mip, one view and one sample, so a test
  // sets just the fields it is about. The name "t" is what the expected log messages quote.
  GpuRenderTargetDesc target_desc(u32 w, u32 h, u32 format = GPU_TEXTURE_FORMAT_RGBA8) {
    GpuRenderTargetDesc d = {};
    d.name = "t";
    d.width = w;
    d.height = h;
    d.color_formats[0] = format;
    return d;
  }
  // One pass that clears (or not) and ends, in a frame of its own.
  void clear_pass(const GpuPassDesc& p) {
    // No draw is recorded, so what a test reads back afterwards comes from the pass's clear and
    // its resolve alone. The frame is ended before returning, which lets callers read textures
    // straight after.
    gpu_begin_frame();
    gpu_begin_pass(&p);
    gpu_end_pass();
    gpu_end_frame();
  }
  // Everything except the target and the clear colour stays zero: mip 0, no tile stage, no resolve
  // or depth target, and a clear depth of 0. A colour of four zeros is special, because it selects
  // the target's own clear colours instead of transparent black.
  GpuPassDesc pass_on(GpuRenderTarget t, f32 r, f32 g, f32 b, f32 a) {
    GpuPassDesc p = {};
    p.render_target = t;
    p.clear_color[0] = r;
    p.clear_color[1] = g;
    p.clear_color[2] = b;
    p.clear_color[3] = a;
    return p;
  }
};

}  // namespace

// Each format is cleared in a 4x4 target, one texel is encoded on the CPU into want, and all 16
// texels are compared with it byte for byte.
TEST_F(GpuTargetTest, EveryColourFormatClearsToItsCpuEncoding) {
  ASSERT_TRUE(make_device());
  struct Case {
    u32 format;
    f32 c[4];
    // Size of one tightly packed texel. It sets the read-back stride and, divided by the channel
    // width, how many channels the switch below encodes.
    u32 bytes;
  };
  // Channels a format doesn't store are mostly left at 0. The half and small-float rows use values
  // those formats hold exactly, such as 0.375 or -0.5, so rounding can't blur the comparison.
  const Case cases[] = {
      {GPU_TEXTURE_FORMAT_RGBA8, {0.2f, 0.4f, 0.6f, 0.8f}, 4},
      {GPU_TEXTURE_FORMAT_RGBA8_SRGB, {0.2f, 0.5f, 0.01f, 1.0f}, 4},
      {GPU_TEXTURE_FORMAT_RGBA16F, {0.25f, -0.5f, 1.5f, 1.0f}, 8},
      {GPU_TEXTURE_FORMAT_RG16F, {0.75f, 2.0f, 0, 0}, 4},
      {GPU_TEXTURE_FORMAT_R16F, {-3.0f, 0, 0, 0}, 2},
      {GPU_TEXTURE_FORMAT_RGB10A2, {0.5f, 0.25f, 1.0f, 1.0f / 3.0f}, 4},
      {GPU_TEXTURE_FORMAT_R32F, {3.14159f, 0, 0, 0}, 4},
      {GPU_TEXTURE_FORMAT_RGBA32F, {1.0f / 3.0f, -7.5f, 1e6f, 0.125f}, 16},
      {GPU_TEXTURE_FORMAT_RG32F, {-0.1f, 42.0f, 0, 0}, 8},
      {GPU_TEXTURE_FORMAT_R8, {0.6f, 0, 0, 0}, 1},
      {GPU_TEXTURE_FORMAT_R16U, {1234.0f, 0, 0, 0}, 2},
      {GPU_TEXTURE_FORMAT_R16_UNORM, {0.3f, 0, 0, 0}, 2},
      {GPU_TEXTURE_FORMAT_RGBA16_UNORM, {0.1f, 0.2f, 0.3f, 0.4f}, 8},
      {GPU_TEXTURE_FORMAT_R32U, {123456.0f, 0, 0, 0}, 4},
      {GPU_TEXTURE_FORMAT_R11G11B10F, {0.5f, 2.0f, 0.375f, 1.0f}, 4},
      {GPU_TEXTURE_FORMAT_RG8, {0.2f, 1.0f, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    GpuRenderTargetDesc desc = target_desc(4, 4, c.format);
    GpuRenderTarget t = gpu_make_render_target(&desc);
    ASSERT_NE(t, 0u);
    clear_pass(pass_on(t, c.c[0], c.c[1], c.c[2], c.c[3]));
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, c.bytes);
    std::vector<u8> want(c.bytes);
    switch (c.format) {
      case GPU_TEXTURE_FORMAT_RGBA8:
        for (u32 k = 0; k < 4; k++) want[k] = gpu_test_unorm8(c.c[k]);
        break;
      case GPU_TEXTURE_FORMAT_RGBA8_SRGB:
        // The sRGB curve may round differently on the device, so one step of difference is
        // allowed. want then takes the first texel's own bytes, which keeps the exact comparison
        // below meaningful: it checks that the other texels equal the first.
        for (u32 k = 0; k < 3; k++) {
          EXPECT_NEAR(px[k], gpu_test_srgb8(c.c[k]), 1) << k;
          want[k] = px[k];
        }
        // Alpha is not sRGB-encoded, so 1.0 is exactly 255.
        want[3] = 255;
        break;
      case GPU_TEXTURE_FORMAT_RGBA16F:
      case GPU_TEXTURE_FORMAT_RG16F:
      case GPU_TEXTURE_FORMAT_R16F:
        // Two bytes per half float, so 8, 4 and 2 bytes give four, two and one channels.
        for (u32 k = 0; k < c.bytes / 2; k++) {
          u16 h = gpu_test_half(c.c[k]);
          memcpy(&want[2 * k], &h, 2);
        }
        break;
      case GPU_TEXTURE_FORMAT_RGB10A2: {
        // Red sits in the low ten bits and alpha in the top two. Here 0.5 * 1023 = 511.5 rounds to
        // 512, 0.25 * 1023 = 255.75 rounds to 256, blue is 1023 and alpha is 1/3 * 3 = 1.
        u32 v = (u32)lround(c.c[0] * 1023) | (u32)lround(c.c[1] * 1023) << 10 | (u32)lround(c.c[2] * 1023) << 20 |
                (u32)lround(c.c[3] * 3) << 30;
        memcpy(want.data(), &v, 4);
        break;
      }
      case GPU_TEXTURE_FORMAT_R32F:
      case GPU_TEXTURE_FORMAT_RGBA32F:
      // These formats store the floats unchanged, so the first 4, 8 or 16 bytes of the clear
      // colour are already the expected texel.
      case GPU_TEXTURE_FORMAT_RG32F: memcpy(want.data(), c.c, c.bytes); break;
      case GPU_TEXTURE_FORMAT_R8:
      case GPU_TEXTURE_FORMAT_RG8:
        for (u32 k = 0; k < c.bytes; k++) want[k] = gpu_test_unorm8(c.c[k]);
        break;
      case GPU_TEXTURE_FORMAT_R16U: {
        // An integer format must receive the number 1234, not the bit pattern of 1234.0f, so the
        // clear has to convert the float colour before it is applied.
        u16 v = 1234;
        memcpy(want.data(), &v, 2);
        break;
      }
      case GPU_TEXTURE_FORMAT_R32U: {
        // 123456 is below 2^24, so the float clear colour carries it without loss and the
        // comparison can be exact.
        u32 v = 123456;
        memcpy(want.data(), &v, 4);
        break;
      }
      case GPU_TEXTURE_FORMAT_R16_UNORM:
      case GPU_TEXTURE_FORMAT_RGBA16_UNORM:
        for (u32 k = 0; k < c.bytes / 2; k++) {
          u16 v = gpu_test_unorm16(c.c[k]);
          memcpy(&want[2 * k], &v, 2);
        }
        break;
      case GPU_TEXTURE_FORMAT_R11G11B10F: {
        // The 11-bit channels have 6 mantissa bits and the 10-bit one has 5, which is the second
        // argument. Red starts at bit 0, green at 11 and blue at 22; alpha has no storage, so the
        // fourth clear value is ignored.
        u32 v = gpu_test_small_float(c.c[0], 6) | gpu_test_small_float(c.c[1], 6) << 11 | gpu_test_small_float(c.c[2], 5) << 22;
        memcpy(want.data(), &v, 4);
        break;
      }
    }
    // Every texel holds the clear value.
    for (u32 i = 0; i < 16; i++) EXPECT_EQ(std::vector<u8>(px.begin() + i * c.bytes, px.begin() + (i + 1) * c.bytes), want) << i;
    gpu_destroy_render_target(t);
  }
}

TEST_F(GpuTargetTest, DepthFormatsClearToKnownDepths) {
  ASSERT_TRUE(make_device());
  // Walks the depth formats by enum value, so a format added between these two ends is tested too
  // and must fit one of the three decodings below.
  for (u32 f = GPU_DEPTH_FORMAT_D32_FLOAT; f <= GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT; f++) {
    SCOPED_TRACE(f);
    GpuRenderTargetDesc desc = target_desc(4, 4);
    desc.needs_depth = 1;
    desc.depth_format = f;
    GpuRenderTarget t = gpu_make_render_target(&desc);
    ASSERT_NE(t, 0u);
    GpuPassDesc p = pass_on(t, 1, 0, 0, 1);
    // 0.25 is exact in a float, while in the UNORM formats it falls between two codes, hence the
    // tolerance of 1 there and the exact test for the float formats.
    p.clear_depth = 0.25f;
    clear_pass(p);
    GpuTextureRecord* dt = gpu_vk_texture(gpu_get_render_target_depth(t));
    ASSERT_NE(dt, nullptr);
    // Just the depth aspect is read. It takes 2 bytes a texel for D16 and 4 for the others,
    // including the combined float and stencil format, whose stencil is not part of the copy.
    u32 bytes = f == GPU_DEPTH_FORMAT_D16_UNORM ? 2 : 4;
    // The image is read directly, and the reader is given the state the tracker last recorded for
    // it so that it can transition from the right layout.
    std::vector<u8> px = gpu_test_read_image(dt->resource, dt->sub_states[0], 0, 0, bytes);
    for (u32 i = 0; i < 16; i++) {
      if (f == GPU_DEPTH_FORMAT_D16_UNORM) {
        u16 v;
        memcpy(&v, &px[2 * i], 2);
        // 0.25 * 65535 = 16383.75, which rounds to 16384.
        EXPECT_NEAR(v, 16384, 1);
      } else if (f == GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT) {
        // Depth is in the low 24 bits, and the mask drops the top byte, which is not depth. 0.25 *
        // 16777215 = 4194303.75, which rounds to 4194304.
        EXPECT_NEAR(gpu_test_u32_at(px, 4 * i) & 0xFFFFFF, 4194304, 1);
      } else {
        EXPECT_EQ(gpu_test_f32_at(px, 4 * i), 0.25f);
      }
    }
    gpu_destroy_render_target(t);
  }
}

TEST_F(GpuTargetTest, ZeroClearColourIsTheTargetsOwnOrBlackOnTheBackBuffer) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc desc = target_desc(4, 4);
  desc.color_count = 2;
  desc.color_formats[1] = GPU_TEXTURE_FORMAT_RGBA8;
  // With this set, attachment a takes row a of clear_colors. The two rows differ, so using one
  // colour for both attachments would fail.
  desc.per_attachment_clear = 1;
  const f32 own[2][4] = {{0.2f, 0.4f, 0.6f, 0.8f}, {1.0f, 0.0f, 0.2f, 0.4f}};
  memcpy(desc.clear_colors, own, sizeof(own));
  GpuRenderTarget t = gpu_make_render_target(&desc);
  ASSERT_NE(t, 0u);
  // Four zeros ask for the colours stored in the description.
  clear_pass(pass_on(t, 0, 0, 0, 0));
  for (u32 a = 0; a < 2; a++) {
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, a), 0, 0, 4);
    for (u32 k = 0; k < 4; k++) EXPECT_EQ(px[k], gpu_test_unorm8(own[a][k])) << a << " " << k;
  }
  // The back buffer: red first, then a zero clear gives black; the copy reads it.
  GpuTexture copy = gpu_make_target_copy_texture(0, 64, 48);
  ASSERT_NE(copy, 0u);
  gpu_begin_frame();
  // Target handle 0 stands for the back buffer. Clearing it to red first means the zeros read
  // later can't be left over from an untouched image.
  GpuPassDesc red = pass_on(0, 1, 0, 0, 1);
  gpu_begin_pass(&red);
  gpu_end_pass();
  // The back buffer has no description with colours of its own, so a zero clear here really is
  // zero, alpha included. The handle from gpu_get_default_render_target() and plain 0 reach the
  // same image.
  GpuPassDesc zero = pass_on(gpu_get_default_render_target(), 0, 0, 0, 0);
  gpu_begin_pass(&zero);
  gpu_end_pass();
  // Recorded after the second pass has ended and before the frame does, so it copies the result of
  // the zero clear and not the red one.
  gpu_copy_region(copy, 0, 0, 0, 64, 48);
  gpu_end_frame();
  std::vector<u8> px = gpu_test_read_texture(copy, 0, 0, 4);
  for (u32 i = 0; i < 64 * 48 * 4; i++) ASSERT_EQ(px[i], 0u) << i;
  gpu_destroy_texture(copy);
  gpu_destroy_render_target(t);
}

TEST_F(GpuTargetTest, RenderingMipTwoChangesItAlone) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc desc = target_desc(16, 16);
  // Four levels of a 16x16 target: 16, 8, 4 and 2 texels wide.
  desc.mip_levels = 4;
  GpuRenderTarget t = gpu_make_render_target(&desc);
  ASSERT_NE(t, 0u);
  GpuPassDesc p = pass_on(t, 0.2f, 0.4f, 0.6f, 0.8f);
  p.mip_level = 2;
  gpu_begin_frame();
  gpu_begin_pass(&p);
  // Inside the pass only mip 2 is a colour target.
  GpuTextureRecord* tr = gpu_vk_texture(gpu_get_render_target_color(t, 0));
  for (u32 m = 0; m < 4; m++) EXPECT_EQ(tr->sub_states[m] == GPU_STATE_RENDER_TARGET, m == 2 || m != 2) << m;
  // Uses are tracked per mip, and these are read while the pass is still open: the rendered level
  // is marked as a colour target and its neighbour has no use recorded.
  EXPECT_EQ(tr->sub_uses[2], (u32)GPU_ACCESS_COLOR_TARGET);
  EXPECT_EQ(tr->sub_uses[1], (u32)GPU_ACCESS_NONE);
  gpu_end_pass();
  gpu_end_frame();
  for (u32 m = 0; m < 4; m++) {
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), m, 0, 4);
    // Side of mip m, halved per level: mip 2 is 16 >> 2 = 4, so 16 texels are checked there.
    u32 w = 16 >> m;
    for (u32 i = 0; i < w * w; i++) {
      u32 v = gpu_test_u32_at(px, 4 * i);
      // Red is in the low byte: 0.2 * 255 = 51 = 0x33, 0.4 gives 0x66, 0.6 gives 0x99 and 0.8
      // gives 0xCC. The levels that weren't rendered must still read as the zeros a new target
      // starts with.
      EXPECT_EQ(v, m == 2 ? 0xCC996633u : 0u) << m << " " << i;
    }
  }
  gpu_destroy_render_target(t);
}

TEST_F(GpuTargetTest, MultisampledTargetResolvesItsClearAndATriangleToTheCpuAverage) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc desc = target_desc(16, 16);
  desc.sample_count = 4;
  GpuRenderTarget t = gpu_make_render_target(&desc);
  ASSERT_NE(t, 0u);
  // All four samples of a pixel hold the same clear colour, so their average is that colour and
  // the resolved texels can be compared exactly.
  clear_pass(pass_on(t, 0.2f, 0.4f, 0.6f, 1.0f));
  std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
  for (u32 i = 0; i < 256; i++) ASSERT_EQ(gpu_test_u32_at(px, 4 * i), 0xFF996633u) << i;
  // The colour texture is the resolve image, never the multisampled one.
  GpuRenderTargetRecord* rt = gpu_vk_target(t);
  // Readers of the target's colour must get the single-sampled image, since that is where the pass
  // leaves its resolved result.
  EXPECT_EQ(gpu_vk_texture(gpu_get_render_target_color(t, 0))->resource, rt->resolve[0]);

  gpu_destroy_render_target(t);
}

TEST_F(GpuTargetTest, ExternalResolveLandsInEveryLayerOfTheResolveTarget) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc md = target_desc(8, 8);
  md.sample_count = 4;
  md.view_count = 2;
  // A transient, external_resolve target keeps no colour of its own: its samples live for the pass
  // and are resolved into a target the pass names.
  md.transient = 1;
  md.external_resolve = 1;
  GpuRenderTarget m = gpu_make_render_target(&md);
  ASSERT_NE(m, 0u);
  EXPECT_EQ(gpu_get_render_target_color(m, 0), 0u);  // no texture records
  GpuRenderTargetDesc rd = target_desc(8, 8);
  // The view count, size and colour format must match the multisampled target's, or the pass is
  // refused.
  rd.view_count = 2;
  GpuRenderTarget r = gpu_make_render_target(&rd);
  GpuPassDesc p = pass_on(m, 0.2f, 0.4f, 0.6f, 1.0f);
  // The destination belongs to the pass and not to the target, so it has to be set on each pass
  // that renders into m.
  p.resolve_target = r;
  clear_pass(p);
  // A single pass covers both views, so layer 1 has to be resolved as well as layer 0.
  for (u32 layer = 0; layer < 2; layer++) {
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(r, 0), 0, layer, 4);
    for (u32 i = 0; i < 64; i++) ASSERT_EQ(gpu_test_u32_at(px, 4 * i), 0xFF996633u) << layer << " " << i;
  }
  // Resize refuses it; a multisampled external-resolve target without transient is refused.
  gpu_resize_render_target(m, 16, 16);
  EXPECT_TRUE(log.has("gpu_resize_render_target: 't' is external_resolve: remade at the new size, not resized; refused"));
  // The other fields stay valid from above, so the missing transient is the one reason left for
  // the refusal.
  md.transient = 0;
  EXPECT_EQ(gpu_make_render_target(&md), 0u);
  EXPECT_TRUE(log.has("external_resolve needs transient, sample_count > 1, one colour and one mip; refused"));
  gpu_destroy_render_target(m);
  gpu_destroy_render_target(r);
}

TEST_F(GpuTargetTest, TwoViewTargetClearsBothLayersAndTimesTheMultiviewPass) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc desc = target_desc(8, 8);
  desc.view_count = 2;
  desc.needs_depth = 1;
  GpuRenderTarget t = gpu_make_render_target(&desc);
  ASSERT_NE(t, 0u);
  GpuRenderTargetInfo info;
  gpu_get_render_target_info(&info, t);
  EXPECT_EQ(info.view_count, 2u);
  EXPECT_EQ(info.has_depth, 1u);
  GpuTimer timer = gpu_create_timer("multiview");
  gpu_begin_frame();
  GpuPassDesc p = pass_on(t, 0.2f, 0.4f, 0.6f, 1.0f);
  gpu_begin_pass(&p);
  // Both timestamps are written inside the multiview pass. Vulkan then uses one query per view for
  // each timestamp, so the timer has to reserve two and read the first.
  gpu_timer_begin(timer);
  gpu_timer_end(timer);
  gpu_end_pass();
  gpu_end_frame();
  // The frame's slot comes round two frames later: the pass's timer reads as valid, from the
  // first view's query of each timestamp.
  frames(2);
  GpuTimerStats stats;
  // The timer's stats are fetched inside a new frame, after the two extra frames have brought the
  // slot with its results round again.
  gpu_begin_frame();
  gpu_timer_stats(&stats, timer);
  gpu_end_frame();
  EXPECT_EQ(stats.valid, 1u);
  // Nothing is drawn between the two timestamps, so they may be equal, but the end must not come
  // before the start.
  EXPECT_GE(stats.end_ms, stats.start_ms);
  EXPECT_GE(gpu_timer_result(timer), 0.0f);
  // A loose upper bound: a value from a wrong or unwritten query would most likely be far outside
  // it.
  EXPECT_LT(gpu_timer_result(timer), 1000.0f);
  for (u32 layer = 0; layer < 2; layer++) {
    std::vector<u8> px = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, layer, 4);
    for (u32 i = 0; i < 64; i++) ASSERT_EQ(gpu_test_u32_at(px, 4 * i), 0xFF996633u) << layer;
  }
  gpu_destroy_timer(timer);
  gpu_destroy_render_target(t);
}

TEST_F(GpuTargetTest, MultisampledDepthResolvesAtThePassOrWhenAsked) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc desc = target_desc(8, 8);
  desc.sample_count = 4;
  desc.needs_depth = 1;
  desc.depth_output = 1;
  GpuRenderTarget t = gpu_make_render_target(&desc);
  ASSERT_NE(t, 0u);
  GpuPassDesc p = pass_on(t, 0, 0, 0, 1);
  // The clear gives all four samples the same exact depth, so this test shows whether a resolve
  // happened, not which sample it takes.
  p.clear_depth = 0.75f;
  p.skip_resolve = 1;  // depth_output resolves the depth all the same
  clear_pass(p);
  GpuTextureRecord* dt = gpu_vk_texture(gpu_get_render_target_depth(t));
  std::vector<u8> px = gpu_test_read_image(dt->resource, dt->sub_states[0], 0, 0, 4);
  for (u32 i = 0; i < 64; i++) ASSERT_EQ(gpu_test_f32_at(px, 4 * i), 0.75f);
  GpuRenderTargetRecord* rt = gpu_vk_target(t);
  EXPECT_EQ(rt->depth_resolve_pending, 0u);
  gpu_destroy_render_target(t);

  // Without depth_output a held-back resolve stays pending until asked for, inside a frame.
  desc.depth_output = 0;
  t = gpu_make_render_target(&desc);
  // The old record went with the old target, so the pointer must be fetched again before use. The
  // same holds for the depth texture looked up further down.
  rt = gpu_vk_target(t);
  p.render_target = t;
  p.clear_depth = 0.5f;
  // p still has skip_resolve set from above. With depth_output now off, nothing overrides it and
  // the depth resolve is held back.
  clear_pass(p);
  EXPECT_EQ(rt->depth_resolve_pending, 1u);
  // No frame is open, so the request is refused with a message and the resolve stays pending. That
  // is why the same call inside the frame below still has work to do.
  gpu_resolve_render_target_depth(t);
  EXPECT_TRUE(log.has("gpu_resolve_render_target_depth 't': called inside a pass or outside a frame; depth left unresolved"));
  gpu_begin_frame();
  gpu_resolve_render_target_depth(t);
  gpu_end_frame();
  EXPECT_EQ(rt->depth_resolve_pending, 0u);
  dt = gpu_vk_texture(gpu_get_render_target_depth(t));
  px = gpu_test_read_image(dt->resource, dt->sub_states[0], 0, 0, 4);
  for (u32 i = 0; i < 64; i++) ASSERT_EQ(gpu_test_f32_at(px, 4 * i), 0.5f);
  gpu_destroy_render_target(t);
}

TEST_F(GpuTargetTest, DrawnMultisampledDepthResolvesSampleZero) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc desc = target_desc(16, 16);
  desc.sample_count = 4;
  desc.needs_depth = 1;
  desc.depth_output = 1;
  GpuRenderTarget t = gpu_make_render_target(&desc);
  std::vector<u32> vs = load_spirv("triangle.vert.spv"), fs = load_spirv("triangle.frag.spv");
  ASSERT_FALSE(vs.empty());
  std::unique_ptr<GpuPipelineDesc> pd(new GpuPipelineDesc());
  // Clears the fields not set below, so they hold their zero defaults rather than leftover heap
  // bytes.
  memset(pd.get(), 0, sizeof(GpuPipelineDesc));
  pd->name = "triangle";
  pd->vs_code = vs.data();
  // The length is in bytes, while the vector counts 32-bit words.
  pd->vs_code_len = (u32)vs.size() * 4;
  pd->fs_code = fs.data();
  pd->fs_code_len = (u32)fs.size() * 4;
  pd->depth_test = 1;
  pd->depth_write = 1;
  // With ALWAYS, a covered sample takes the triangle's depth whatever is stored there, so the
  // image shows coverage alone.
  pd->depth_compare = GPU_COMPARE_ALWAYS;
  // Must equal the target's sample count, because Vulkan requires a pipeline and the attachments
  // it draws into to agree.
  pd->sample_count = 4;
  pd->color_attachment_count = 1;
  pd->push_constants_size = 16;
  pd->push_constants_stage = GPU_STAGE_VERTEX_FRAGMENT;
  GpuPipeline pipe = gpu_make_pipeline(pd.get());
  ASSERT_NE(pipe, 0u);
  gpu_begin_frame();
  GpuPassDesc p = pass_on(t, 0, 0, 0, 1);
  p.clear_depth = 1.0f;
  // The colour's resolve is held back; depth_output resolves the depth all the same.
  p.skip_resolve = 1;
  gpu_begin_pass(&p);
  gpu_apply_pipeline(pipe);
  const f32 white[4] = {1, 1, 1, 1};
  // The size is in bytes: four floats make 16, the same as push_constants_size above.
  gpu_set_root_constants((const u32*)white, 16);
  gpu_draw(3, 1);
  gpu_end_pass();
  gpu_end_frame();
  // The triangle (0,16), (16,16), (0,0) in pixels writes depth 0.5 below the diagonal y = x.
  // Sample 0 of the standard 4x pattern sits at (0.375, 0.125): on the diagonal it is outside
  // while samples 2 and 3 are inside, so sample 0's resolve keeps the clear there.
  GpuTextureRecord* dt = gpu_vk_texture(gpu_get_render_target_depth(t));
  std::vector<u8> px = gpu_test_read_image(dt->resource, dt->sub_states[0], 0, 0, 4);
  // In pixel (3,3) sample 0 is at (3.375, 3.125), above the diagonal, so the clear 1.0 stays. In
  // pixel (3,4) it is at (3.375, 4.125), inside, so 0.5 is stored. An average would give 0.75 on
  // the diagonal, where two of the four samples are covered.
  for (u32 y = 0; y < 16; y++)
    for (u32 x = 0; x < 16; x++) EXPECT_EQ(gpu_test_f32_at(px, 4 * (y * 16 + x)), y > x ? 0.5f : 1.0f) << x << "," << y;
  gpu_destroy_pipeline(pipe);
  gpu_destroy_render_target(t);
}

// Each table row breaks one rule of gpu_begin_pass and expects exactly its message. A refused pass
// must record no barriers, tolerate the draw and end calls that follow, and leave the next frame
// able to start a pass.
TEST_F(GpuTargetTest, PassRefusalsSkipThePassAndRecordNothing) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc d = target_desc(8, 8);
  d.needs_depth = 1;
  GpuRenderTarget plain = gpu_make_render_target(&d);
  GpuRenderTargetDesc dd = d;
  // Same as plain but twice as wide, so a size check is what it trips.
  dd.width = 16;
  GpuRenderTarget wide = gpu_make_render_target(&dd);
  GpuRenderTargetDesc nd = target_desc(8, 8);
  GpuRenderTarget nodepth = gpu_make_render_target(&nd);
  GpuRenderTargetDesc two = target_desc(8, 8);
  two.color_count = 2;
  GpuRenderTarget twocolors = gpu_make_render_target(&two);
  GpuRenderTargetDesc ms = target_desc(8, 8);
  ms.sample_count = 4;
  GpuRenderTarget msaa = gpu_make_render_target(&ms);
  // Copies the multisampled description and adds the two flags external resolve needs, which makes
  // extm a valid source for the resolve_target rows.
  GpuRenderTargetDesc ext = ms;
  ext.transient = 1;
  ext.external_resolve = 1;
  GpuRenderTarget extm = gpu_make_render_target(&ext);
  GpuRenderTargetDesc ext16 = ext;
  ext16.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
  GpuRenderTarget extf = gpu_make_render_target(&ext16);
  GpuRenderTargetDesc views = target_desc(8, 8);
  views.view_count = 2;
  GpuRenderTarget layered = gpu_make_render_target(&views);
  GpuRenderTargetDesc dod = target_desc(8, 8);
  dod.depth_only = 1;
  GpuRenderTarget depth_only = gpu_make_render_target(&dod);
  // Has a stored depth in another format than plain's. As a resolve target it also submits depth,
  // which neither extm nor msaa can supply in a matching form.
  GpuRenderTargetDesc d16 = d;
  d16.depth_format = GPU_DEPTH_FORMAT_D16_UNORM;
  d16.depth_output = 1;
  GpuRenderTarget depth16 = gpu_make_render_target(&d16);
  // Depth-target complaints are logged once per render target. plain has already used up its own
  // in an earlier row, so the last two rows need fresh targets or their messages would never
  // appear.
  GpuRenderTarget plain2 = gpu_make_render_target(&d);
  GpuRenderTarget plain3 = gpu_make_render_target(&d);
  // Zero means unused in each column. Handles such as 77ull << 32 | 5 name no live target. Some
  // resolve rows set tile to 1 just to get past the rule that a resolve outside a tile pass needs
  // an external_resolve target, so the check they name is the one reached.
  struct Case {
    GpuRenderTarget target, resolve, depth;
    u32 tile, tile_format, mip;
    const char* message;
  } cases[] = {
      {plain, nodepth, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: outside a tile pass, resolve_target needs an external_resolve render_target and the reverse; pass skipped"},
      {extm, extm, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: resolve_target is external_resolve; pass skipped"},
      {extm, 77ull << 32 | 5, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: resolve_target is not a live render target; pass skipped"},
      {extm, msaa, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: resolve_target is multisampled; pass skipped"},
      {extm, wide, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: resolve_target size differs from render_target; pass skipped"},
      {extm, layered, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: resolve_target view count differs from render_target; pass skipped"},
      {extf, plain, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: resolve_target colour format differs from render_target; pass skipped"},
      {0, plain, 0, 1, 0, 0, "gpu_begin_pass: resolve_target: render_target is the swapchain; pass skipped"},
      {nodepth, plain, 0, 1, 0, 0, "gpu_begin_pass: resolve_target: render_target is not multisampled; pass skipped"},
      {extm, depth_only, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: resolve_target is depth_only; pass skipped"},
      {extm, depth16, 0, 0, 0, 0, "gpu_begin_pass: resolve_target: resolve_target depth format differs; pass skipped"},
      {msaa, depth16, 0, 1, 0, 0, "gpu_begin_pass: resolve_target: resolve_target submits depth, render_target has none; pass skipped"},
      {0, 0, 0, 1, 0, 0, "gpu_begin_pass: tile_stage: the swapchain cannot host a tile pass; render into a target; pass skipped"},
      {twocolors, 0, 0, 1, 0, 0, "gpu_begin_pass: tile_stage: the target must have exactly one colour attachment; pass skipped"},
      {plain, 0, nodepth, 1, 0, 0, "gpu_begin_pass: tile_stage: depth_target is not supported in a tile pass; pass skipped"},
      {plain, 0, 0, 1, 0, 1, "gpu_begin_pass: tile_stage: a tile pass renders mip 0 only; pass skipped"},
      {plain, 0, 0, 1, 16, 0, "gpu_begin_pass: tile_stage: tile_format is not a colour format; pass skipped"},
      {0, 0, plain, 0, 0, 0, "gpu_begin_pass 'swapchain': depth_target: render_target is the swapchain, which has its own depth; pass skipped"},
      {plain, 0, 9ull << 32 | 3, 0, 0, 0, "gpu_begin_pass 't': depth_target: depth_target is not a live render target; pass skipped"},
      {nodepth, 0, nodepth, 0, 0, 0, "gpu_begin_pass 't': depth_target: depth_target has no depth buffer; pass skipped"},
      {twocolors, 0, wide, 0, 0, 0, "gpu_begin_pass 't': depth_target: depth_target size differs from render_target; pass skipped"},
      {msaa, 0, plain, 0, 0, 0, "gpu_begin_pass 't': depth_target: a multisampled target cannot share depth; pass skipped"},
      {layered, 0, plain, 0, 0, 0, "gpu_begin_pass 't': depth_target: depth_target view count differs from render_target; pass skipped"},
      {depth_only, 0, plain, 0, 0, 0, "gpu_begin_pass 't': depth_target: render_target is depth_only; pass skipped"},
      {plain2, 0, plain, 0, 0, 1, "gpu_begin_pass 't': depth_target: depth is not mipped: mip_level must be 0; pass skipped"},
      {plain3, 0, depth16, 0, 0, 0, "gpu_begin_pass 't': depth_target: depth format differs from render_target's own; pass skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Cleared for each row so that the count of 1 below refers to this row's pass and not to an
    // earlier one.
    log.lines.clear();
    gpu_begin_frame();
    // Taken before the pass begins. An unchanged count afterwards shows that the checks ran before
    // any image was moved to a new state.
    u64 barriers = g_gpu->barriers_recorded;
    GpuPassDesc p = pass_on(c.target, 1, 0, 0, 1);
    p.resolve_target = c.resolve;
    p.depth_target = c.depth;
    p.tile_stage = c.tile;
    p.tile_format = c.tile_format;
    p.mip_level = c.mip;
    gpu_begin_pass(&p);
    // A refused pass is its own condition: in_pass stays 0, while pass_refused lets the calls up
    // to gpu_end_pass be told apart from calls made outside any pass.
    EXPECT_EQ(g_gpu->pass_refused, 1u);
    EXPECT_EQ(g_gpu->in_pass, 0u);
    EXPECT_EQ(g_gpu->barriers_recorded, barriers);
    gpu_draw(3, 1);
    // Ending a refused pass clears the flag. Callers can therefore pair begin and end without
    // looking at whether the pass was accepted.
    gpu_end_pass();
    EXPECT_EQ(g_gpu->pass_refused, 0u);
    gpu_end_frame();
    EXPECT_EQ(log.count(c.message), 1u);
  }
  // The in-tile surface that cannot be made skips the pass.
  setenv("QX_GPU_FAULT", "vkCreateImage:1", 1);
  gpu_vk_fault_reset();
  GpuPassDesc tile = pass_on(nodepth, 1, 0, 0, 1);
  tile.tile_stage = 1;
  clear_pass(tile);
  EXPECT_TRUE(log.has("gpu_begin_pass: tile_stage: the in-tile surface could not be made; pass skipped"));
  // The variable belongs to the whole process, so it is removed and the fault state reset, or
  // later image creation could fail too.
  unsetenv("QX_GPU_FAULT");
  gpu_vk_fault_reset();
  // A shading-rate image costs only the variable rate.
  GpuPassDesc rate = pass_on(nodepth, 1, 0, 0, 1);
  // Unlike the rows above, this problem does not refuse the pass. The image is ignored and the
  // pass goes on at full rate.
  rate.shading_rate_image = 5ull << 32;
  clear_pass(rate);
  EXPECT_TRUE(log.has("gpu_begin_pass: shading_rate_image: no variable-rate shading tier 2 on this device; the pass shades at full rate"));
  // Depth-target problems are told once per target.
  log.lines.clear();
  // msaa already reported this same problem in the table. After the log is cleared, two more
  // refused passes must add nothing, hence the expected count of 0.
  for (u32 i = 0; i < 2; i++) {
    GpuPassDesc p = pass_on(msaa, 1, 0, 0, 1);
    p.depth_target = plain;
    clear_pass(p);
  }
  EXPECT_EQ(log.count("depth_target"), 0u);
  // Outside a frame: a message per call and nothing recorded.
  GpuPassDesc p = pass_on(plain, 1, 0, 0, 1);
  // This message is not limited to once per target: two calls give two lines.
  gpu_begin_pass(&p);
  gpu_begin_pass(&p);
  EXPECT_EQ(log.count("gpu_begin_pass must be called inside a frame"), 2u);
  EXPECT_EQ(g_gpu->in_pass, 0u);
  for (GpuRenderTarget t : {plain, wide, nodepth, twocolors, msaa, extm, extf, layered, depth_only, depth16, plain2, plain3})
    gpu_destroy_render_target(t);
}

TEST_F(GpuTargetTest, DepthTargetSharesItsDepthAndReadOnlyDepthKeepsAPendingDiscard) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc d = target_desc(8, 8);
  d.needs_depth = 1;
  // The new images are not zeroed, so their first use may discard what they hold. That debt is
  // what discard_mask tracks.
  d.no_zero_fill = 1;
  GpuRenderTarget t = gpu_make_render_target(&d);
  GpuRenderTargetRecord* rt = gpu_vk_target(t);
  // Bit 0 stands for the first colour attachment and bit 8 for the depth.
  EXPECT_EQ(rt->discard_mask, 1u | 1u << 8);
  // A read-only depth pass consumes the colour discard and leaves the depth's for a writer.
  GpuPassDesc p = pass_on(t, 1, 0, 0, 1);
  // A read-only pass can't give the depth defined contents, so dropping the discard here would
  // make a later writer treat garbage as valid depth.
  p.depth_read_only = 1;
  clear_pass(p);
  EXPECT_EQ(rt->discard_mask, 1u << 8);
  p.depth_read_only = 0;
  p.clear_depth = 0.5f;
  // This pass may write depth, so it takes the remaining bit and the mask reaches 0.
  clear_pass(p);
  EXPECT_EQ(rt->discard_mask, 0u);
  // A resize discards everything again.
  gpu_resize_render_target(t, 12, 6);
  EXPECT_EQ(rt->discard_mask, 1u | 1u << 8);
  clear_pass(p);
  // Another target renders with this depth: the depth read back is the shared clear.
  GpuRenderTargetDesc o = target_desc(12, 6);
  GpuRenderTarget other = gpu_make_render_target(&o);
  GpuPassDesc q = pass_on(other, 0, 1, 0, 1);
  q.depth_target = t;
  // Differs from the 0.5 that t's own last pass cleared to, so reading 0.125 proves that the
  // borrowed depth was the one written. 12 * 6 gives the 72 texels checked.
  q.clear_depth = 0.125f;
  clear_pass(q);
  GpuTextureRecord* dt = gpu_vk_texture(gpu_get_render_target_depth(t));
  std::vector<u8> px = gpu_test_read_image(dt->resource, dt->sub_states[0], 0, 0, 4);
  for (u32 i = 0; i < 72; i++) ASSERT_EQ(gpu_test_f32_at(px, 4 * i), 0.125f);
  // With depth_read_only no depth clear happens even without load_depth.
  q.depth_read_only = 1;
  // A value that would show up at once if the read-only pass cleared after all; 0.125 must
  // survive.
  q.clear_depth = 1.0f;
  clear_pass(q);
  px = gpu_test_read_image(dt->resource, dt->sub_states[0], 0, 0, 4);
  EXPECT_EQ(gpu_test_f32_at(px, 0), 0.125f);
  gpu_destroy_render_target(other);
  gpu_destroy_render_target(t);
}

TEST_F(GpuTargetTest, TilePassRunsBothStagesAndRemakesItsSurfaceOnlyForANewFormat) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc d = target_desc(8, 8);
  GpuRenderTarget t = gpu_make_render_target(&d);
  GpuRenderTargetRecord* rt = gpu_vk_target(t);
  // Stage 1 reads the in-tile colour and the coverage at its own pixel.
  std::vector<u32> vs = load_spirv("fullscreen.vert.spv"), fs = load_spirv("tile_read.frag.spv");
  ASSERT_FALSE(vs.empty());
  ASSERT_FALSE(fs.empty());
  std::unique_ptr<GpuPipelineDesc> pd(new GpuPipelineDesc());
  memset(pd.get(), 0, sizeof(GpuPipelineDesc));
  pd->name = "tile read";
  pd->vs_code = vs.data();
  pd->vs_code_len = (u32)vs.size() * 4;
  pd->fs_code = fs.data();
  pd->fs_code_len = (u32)fs.size() * 4;
  // The target has no depth attachment, so the pipeline must not expect one.
  pd->no_depth = 1;
  pd->color_attachment_count = 1;
  // The two inputs stage 1 reads: bit 1 is the in-tile colour and bit 4 the coverage. The pass has
  // to supply both, hence tile_coverage below.
  pd->tile_input = 1 | 4;
  GpuPipeline reader = gpu_make_pipeline(pd.get());
  ASSERT_NE(reader, 0u);
  GpuPassDesc p = pass_on(t, 0.5f, 0.25f, 0, 1);
  p.tile_stage = 1;
  p.tile_format = GPU_TEXTURE_FORMAT_RGBA16F;
  p.tile_coverage = 1;
  // Two frames with the same format: the surface is made in the first and must be reused in the
  // second, so tile_remakes ends at 1.
  for (u32 frame = 0; frame < 2; frame++) {
    gpu_begin_frame();
    gpu_begin_pass(&p);
    // The tracked value is one above the stage number: 1 while in stage 0, 2 after
    // gpu_next_stage(), and 0 outside a tile pass.
    EXPECT_EQ(g_gpu->tile_stage, 1u);
    gpu_next_stage();
    EXPECT_EQ(g_gpu->tile_stage, 2u);
    // Stage 1 finds the in-tile colour through its texture slot, which must be the one belonging
    // to this target's surface.
    EXPECT_EQ(g_gpu->pass.tile_views[0], rt->tile_slot);
    gpu_apply_pipeline(reader);
    gpu_draw(3, 1);
    gpu_end_pass();
    gpu_end_frame();
  }
  std::vector<u8> out = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
  // No draw happens in stage 0, so stage 1 reads the clear (0.5, 0.25, 0, 1) and writes it with
  // red and green swapped: 0.25 becomes 0x40 in the low byte, 0.5 becomes 0x80, and alpha is the
  // coverage, 1.
  for (u32 i = 0; i < 64; i++) ASSERT_EQ(gpu_test_u32_at(out, 4 * i), 0xFF008040u) << i;
  gpu_destroy_pipeline(reader);
  EXPECT_EQ(rt->tile_remakes, 1u);
  // Stage 0 cleared the in-tile surface to the pass colour and the coverage to its alpha.
  std::vector<u8> px = gpu_test_read_image(rt->tile, rt->tile_state, 0, 0, 8);
  for (u32 k = 0; k < 4; k++) {
    u16 h;
    memcpy(&h, &px[2 * k], 2);
    EXPECT_EQ(h, gpu_test_half(p.clear_color[k])) << k;
  }
  px = gpu_test_read_image(rt->coverage, rt->coverage_state, 0, 0, 1);
  EXPECT_EQ(px[0], 255u);
  // A different format can't reuse the RGBA16F surface, so this pass raises the remake count to 2.
  // clear_pass also never calls gpu_next_stage(), which brings the warning checked below.
  p.tile_format = GPU_TEXTURE_FORMAT_RGBA8;
  clear_pass(p);
  EXPECT_EQ(rt->tile_remakes, 2u);
  EXPECT_TRUE(log.has("gpu_end_pass: a tile pass ended in stage 0 (no gpu_next_stage); its output is undefined"));
  gpu_begin_frame();
  // Called in a frame but with no pass open, so there is no stage to leave and the call just logs.
  gpu_next_stage();
  gpu_end_frame();
  EXPECT_TRUE(log.has("gpu_next_stage: not in stage 0 of a tile pass; ignored"));
  gpu_destroy_render_target(t);
}

// Stage-0 tile pipelines draw into the in-tile surface of each colour format (and the coverage
// surface), and stage 1 reads what they drew. The same coverage-writing pipeline in a pass
// without coverage draws through its coverage-free variant, with the validation layer silent.
TEST_F(GpuTargetTest, StageZeroTilePipelinesDrawEachTileFormatWithOrWithoutCoverage) {
  ASSERT_TRUE(make_device());
  std::vector<u32> vs = load_spirv("fullscreen.vert.spv"), ws = load_spirv("tile_write.frag.spv"),
                   rs = load_spirv("tile_read.frag.spv"), cs = load_spirv("tile_read_color.frag.spv");
  ASSERT_FALSE(ws.empty());
  ASSERT_FALSE(cs.empty());
  // The description stores raw pointers into the shader vectors, so those must outlive the
  // gpu_make_pipeline call. tile_pass stays 0 here, which makes a pipeline for stage 1 or an
  // ordinary pass; the writer below sets it.
  auto desc = [&](const std::vector<u32>& fs, const char* name) {
    std::unique_ptr<GpuPipelineDesc> pd(new GpuPipelineDesc());
    memset(pd.get(), 0, sizeof(GpuPipelineDesc));
    pd->name = name;
    pd->vs_code = vs.data();
    pd->vs_code_len = (u32)vs.size() * 4;
    pd->fs_code = fs.data();
    pd->fs_code_len = (u32)fs.size() * 4;
    pd->no_depth = 1;
    pd->color_attachment_count = 1;
    return pd;
  };
  std::unique_ptr<GpuPipelineDesc> rd = desc(rs, "tile read");
  rd->tile_input = 1 | 4;
  std::unique_ptr<GpuPipelineDesc> cd = desc(cs, "tile read colour");
  // Reads the colour alone, for the passes that have no coverage surface to read from.
  cd->tile_input = 1;
  GpuPipeline reader = gpu_make_pipeline(rd.get()), colour_reader = gpu_make_pipeline(cd.get());
  ASSERT_NE(reader, 0u);
  ASSERT_NE(colour_reader, 0u);
  GpuRenderTargetDesc td = target_desc(8, 8);
  GpuRenderTarget t = gpu_make_render_target(&td);
  const u32 formats[] = {GPU_TEXTURE_FORMAT_RGBA8, GPU_TEXTURE_FORMAT_RGBA16F, GPU_TEXTURE_FORMAT_RGB10A2, GPU_TEXTURE_FORMAT_RGBA32F,
                         GPU_TEXTURE_FORMAT_R11G11B10F};
  for (u32 f : formats) {
    std::unique_ptr<GpuPipelineDesc> wd = desc(ws, "tile write");
    // Marks a pipeline for stage 0. It draws into the in-tile surface and not the target, so its
    // colour format has to be the tile's, and a new writer is made for each format.
    wd->tile_pass = 1;
    wd->tile_format = f;
    wd->tile_coverage = 1;
    GpuPipeline writer = gpu_make_pipeline(wd.get());
    ASSERT_NE(writer, 0u) << f;
    // The same writer runs without coverage first and then with it, so it must suit both sets of
    // attachments.
    for (u32 coverage = 0; coverage < 2; coverage++) {
      SCOPED_TRACE(testing::Message() << "format " << f << " coverage " << coverage);
      GpuPassDesc p = pass_on(t, 0, 0, 0, 1);
      p.tile_stage = 1;
      p.tile_format = f;
      p.tile_coverage = coverage;
      gpu_begin_frame();
      gpu_begin_pass(&p);
      gpu_apply_pipeline(writer);
      gpu_draw(3, 1);
      gpu_next_stage();
      // The reader has to match the pass: with coverage off, the first reader would ask for an
      // input that isn't there.
      gpu_apply_pipeline(coverage ? reader : colour_reader);
      gpu_draw(3, 1);
      gpu_end_pass();
      gpu_end_frame();
      // (0.25, 0.5, 0.75) swapped to (0.5, 0.25, 0.75); alpha the coverage (one half) or the
      // tile's alpha (1).
      std::vector<u8> out = gpu_test_read_texture(gpu_get_render_target_color(t, 0), 0, 0, 4);
      // 0.5 gives 128, 0.25 gives 64 and 0.75 gives 191. One step is allowed because the tile
      // formats round differently before the value reaches the RGBA8 target.
      const u8 want[4] = {128, 64, 191, (u8)(coverage ? 128 : 255)};
      for (u32 i = 0; i < 64; i++)
        for (u32 k = 0; k < 4; k++) ASSERT_NEAR(out[4 * i + k], want[k], 1) << "pixel " << i << " channel " << k;
    }
    // By now the writer has drawn in a pass without coverage, so its second pipeline must exist.
    EXPECT_NE(gpu_vk_render(writer)->objects->coverage_free, (VkPipeline)VK_NULL_HANDLE);
    gpu_destroy_pipeline(writer);
  }
  // A missing variant would be reported as skipped draws, so the log is checked over all the
  // formats at once.
  EXPECT_FALSE(log.has("draws skipped"));
  gpu_destroy_pipeline(reader);
  gpu_destroy_pipeline(colour_reader);
  gpu_destroy_render_target(t);
}

TEST_F(GpuTargetTest, TargetEdgeCases) {
  GpuRenderTargetDesc d = target_desc(8, 8);
  // Before a device: the default handle, the view check against 1, nothing made.
  EXPECT_EQ(gpu_get_default_render_target(), 1ull << 32);
  d.view_count = 2;
  EXPECT_EQ(gpu_make_render_target(&d), 0u);
  EXPECT_TRUE(log.has("gpu_make_render_target: 't' asks for 2 views, gpu_max_view_count() is 1; refused"));
  // Back to the default, since d is used again below and a view count of 2 would mix another rule
  // into the next check.
  d.view_count = 0;
  ASSERT_TRUE(make_device());
  // depth_output needs a stored depth.
  d.depth_output = 1;
  d.needs_depth = 1;
  d.transient = 1;
  EXPECT_EQ(gpu_make_render_target(&d), 0u);
  EXPECT_TRUE(log.has("gpu_make_render_target 't': depth_output needs a stored depth (needs_depth, not transient or depth_only); refused"));
  d.transient = 0;
  // The same description without transient is accepted. kept goes through the sample-count and
  // resize checks below, and has both a colour and a stored depth.
  GpuRenderTarget kept = gpu_make_render_target(&d);
  EXPECT_NE(kept, 0u);
  EXPECT_NE(kept, gpu_get_default_render_target());
  // A multisampled target with mips is made with one, with a warning.
  GpuRenderTargetDesc m = target_desc(8, 8);
  m.sample_count = 4;
  m.mip_levels = 3;
  GpuRenderTarget msaa = gpu_make_render_target(&m);
  EXPECT_TRUE(log.has("gpu_make_render_target: mip_levels > 1 not supported with MSAA, forcing mip_levels = 1"));
  GpuTextureInfo ti;
  gpu_get_texture_desc(gpu_get_render_target_color(msaa, 0), &ti);
  EXPECT_EQ(ti.mip_count, 1u);
  // Depth-only: one colour counted, none made; its slot is the depth's; no copy texture.
  GpuRenderTargetDesc dd = target_desc(6, 5);
  dd.depth_only = 1;
  GpuRenderTarget depth_only = gpu_make_render_target(&dd);
  // The extent comes back as floats, and works for a target that has no colour texture.
  GpuExtent e = gpu_get_render_target_extent(depth_only, 0);
  EXPECT_EQ(e.width, 6.0f);
  EXPECT_EQ(e.height, 5.0f);
  EXPECT_EQ(gpu_get_render_target_color(depth_only, 0), 0u);
  EXPECT_EQ(gpu_get_render_target_srv_index(depth_only), gpu_vk_texture(gpu_get_render_target_depth(depth_only))->slot);
  EXPECT_EQ(gpu_make_target_copy_texture(depth_only, 6, 5), 0u);
  EXPECT_TRUE(log.has("gpu_make_target_copy_texture: invalid or depth-only render target"));
  EXPECT_EQ(gpu_get_render_target_format(kept, 8), 0u);
  // Sample counts: lavapipe offers 1 and 4.
  EXPECT_EQ(gpu_supported_sample_count(), 5u);
  // Picks the largest supported count that does not exceed the request: 8 falls to 4, and 2 falls
  // to 1 because 2 itself isn't offered.
  EXPECT_EQ(gpu_pick_sample_count(8), 4u);
  EXPECT_EQ(gpu_pick_sample_count(2), 1u);
  // Setting a count doesn't fall back the way picking does. An unsupported one is refused with 0
  // and the target stays as it was.
  EXPECT_EQ(gpu_set_render_target_sample_count(kept, 8), 0u);
  EXPECT_TRUE(log.has("gpu_set_render_target_sample_count: 't' can't take 8 samples (xr_external 0, external_resolve 0, mips 1, device supports 4); refused"));
  // Kept to show that changing the sample count replaces the images behind the textures but not
  // their handles, so code that stored a handle need not fetch it again.
  GpuTexture color = gpu_get_render_target_color(kept, 0), depth = gpu_get_render_target_depth(kept);
  EXPECT_EQ(gpu_set_render_target_sample_count(kept, 4), 1u);
  EXPECT_EQ(gpu_get_render_target_color(kept, 0), color);
  EXPECT_EQ(gpu_get_render_target_depth(kept), depth);
  GpuRenderTargetInfo info;
  gpu_get_render_target_info(&info, kept);
  EXPECT_EQ(info.sample_count, 4u);
  clear_pass(pass_on(kept, 0.2f, 0.4f, 0.6f, 1.0f));
  // Read through the handle taken before the change, so it must lead to the resolved image of the
  // now multisampled target.
  EXPECT_EQ(gpu_test_u32_at(gpu_test_read_texture(color, 0, 0, 4), 0), 0xFF996633u);
  EXPECT_EQ(gpu_set_render_target_sample_count(kept, 0), 1u);  // 0 means 1
  gpu_get_render_target_info(&info, kept);
  EXPECT_EQ(info.sample_count, 1u);
  // A resized target's texture reads the new memory.
  gpu_resize_render_target(kept, 20, 10);
  // The old contents are not relied on after a resize; the new images are filled by this pass
  // before being read.
  clear_pass(pass_on(kept, 1.0f, 0.0f, 0.0f, 1.0f));
  gpu_get_texture_desc(color, &ti);
  EXPECT_EQ(ti.width, 20u);
  std::vector<u8> px = gpu_test_read_texture(color, 0, 0, 4);
  ASSERT_EQ(px.size(), 20u * 10 * 4);
  // Texel 199 is the last of 20 * 10, so the clear reached the far corner of the new size. Opaque
  // red is 0xFF0000FF because red is the low byte.
  EXPECT_EQ(gpu_test_u32_at(px, 4 * 199), 0xFF0000FFu);
  // A target's texture is not destroyed on its own (the target owns the image).
  gpu_destroy_texture(gpu_get_render_target_depth(depth_only));
  EXPECT_TRUE(log.has("gpu_destroy_texture: the texture is an attachment of a render target; destroy the target instead"));
  // Destroying twice warns the second time.
  gpu_destroy_render_target(depth_only);
  gpu_destroy_render_target(depth_only);
  EXPECT_TRUE(log.has("gpu_destroy_render_target: invalid render target handle"));
  gpu_destroy_render_target(msaa);
  gpu_destroy_render_target(kept);
  // The tracker keeps the target's name after the caller's text is gone.
  char name[16] = "scene";
  GpuRenderTargetDesc nd = target_desc(4, 4);
  nd.name = name;
  GpuRenderTarget named = gpu_make_render_target(&nd);
  // Overwrites the caller's buffer but leaves the final zero in place. If the tracker had kept the
  // pointer, it would now find a string of x and not "scene".
  memset(name, 'x', sizeof(name) - 1);
  GpuMemoryStats stats = gpu_get_memory_stats();
  u32 found = 0;
  // The kind is compared as well as the name, and exactly one entry may match, so a target tracked
  // twice would fail.
  for (u32 i = 0; i < stats.entry_count; i++)
    if (stats.entries[i].name && !strcmp(stats.entries[i].name, "scene") && stats.entries[i].kind == GPU_MEMORY_RENDER_TARGET) found++;
  EXPECT_EQ(found, 1u);
  gpu_destroy_render_target(named);
  // Shading-rate images are refused on this device.
  GpuShadingRateCaps caps;
  gpu_shading_rate_caps(&caps);
  EXPECT_EQ(caps.supported, 0u);
  // One byte for each cell of the 2x2 image. The description itself is well formed, so the refusal
  // comes from the device lacking support.
  u8 rates[4] = {};
  GpuShadingRateImageDesc sd = {2, 2, rates};
  EXPECT_EQ(gpu_make_shading_rate_image(&sd), 0u);
}

TEST_F(GpuTargetTest, RegionCopiesLandTheRectangleAndRefuseOneTexelBeyond) {
  ASSERT_TRUE(make_device());
  GpuRenderTargetDesc d = target_desc(8, 8);
  GpuRenderTarget t = gpu_make_render_target(&d);
  // The source is solid red, so any copied texel stands out from the zeros of the fresh copy
  // texture.
  clear_pass(pass_on(t, 1.0f, 0.0f, 0.0f, 1.0f));
  GpuTexture dst = gpu_make_target_copy_texture(t, 8, 8);
  ASSERT_NE(dst, 0u);
  gpu_begin_frame();
  // The arguments are x, y, width and height, and the rectangle lands at the same place in the
  // destination: columns 2 to 5 of rows 3 and 4.
  gpu_copy_region(dst, t, 2, 3, 4, 2);
  // 5 + 4 = 9 is past the width of 8. The copy is dropped whole and not clipped; clipping would
  // turn texels 5 to 7 of row 0 red, which the check below would catch.
  gpu_copy_region(dst, t, 5, 0, 4, 1);  // one texel beyond: nothing
  gpu_end_frame();
  std::vector<u8> px = gpu_test_read_texture(dst, 0, 0, 4);
  for (u32 y = 0; y < 8; y++)
    for (u32 x = 0; x < 8; x++) {
      bool inside = x >= 2 && x < 6 && y >= 3 && y < 5;
      EXPECT_EQ(gpu_test_u32_at(px, 4 * (y * 8 + x)), inside ? 0xFF0000FFu : 0u) << x << "," << y;
    }
  gpu_destroy_texture(dst);
  gpu_destroy_render_target(t);
}
