// The final chain's passes around the output pass on lavapipe (validation and synchronization
// validation on): the RCAS pre-pass read back against its formula computed here, the split final
// and the two spatial upscalers against CPU filters over the split result read back, and the cases
// that draw no pre-pass.
#include <math.h>
#include <stdio.h>

#include <vector>

#include "engine/gpu/gpu_target_util.h"
#include "renderer_child.h"

namespace {

// The input image, kept on both sides: `rgba` stays on the CPU as the reference the checks read,
// four floats per texel in row order, and `texture` holds the same pixels for the GPU. Both must
// come from the same `make_input` call.
struct Input {
  u32 w = 0, h = 0;
  std::vector<f32> rgba;
  GpuTexture texture = 0;
};
// The record callback ignores its user pointer, so its inputs travel through these statics. They
// are read while a frame is recorded, so they must be set before `frames` is called.
static Input g_in;
static f32 g_sharpen;
static i32 g_sharpen_mode;

// The test feature hands the final its colour input and its sharpening.
static void input_record(RendererState* r, const RendererRecordContext*, void*) {
  renderer_set_post_color(r, g_in.texture);
  renderer_set_final_sharpen(r, g_sharpen, g_sharpen_mode);
}

// A pattern with smooth gradients, a hard vertical edge and a bright HDR block.
static void make_input(u32 w, u32 h) {
  g_in.w = w, g_in.h = h;
  // Filling with 1 sets alpha; the loop below writes only the three colour channels.
  g_in.rgba.assign((size_t)w * h * 4, 1.0f);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      f32* p = &g_in.rgba[((size_t)y * w + x) * 4];
      f32 u = (x + 0.5f) / w, v = (y + 0.5f) / h;
      p[0] = 0.1f + 0.6f * u;
      // Green steps at the middle column, from 0.15..0.35 on the left to 0.6..0.7 on the right.
      // The GSR1 filter takes green as its guide, so this is the edge it has to refine.
      p[1] = x < w / 2 ? 0.15f + 0.2f * v : 0.7f - 0.1f * v;
      p[2] = 0.5f + 0.3f * sinf(6.0f * u + 4.0f * v);
      // A 3x3 block, at columns and rows 16..18 for a 64x48 input. These are the only values above
      // 1, so they exercise the range compression in RCAS and the clamp in `srgb_code`.
      if (x >= w / 4 && x < w / 4 + 3 && y >= h / 3 && y < h / 3 + 3) p[0] = p[1] = p[2] = 4.0f;
    }
  g_in.texture = gpu_make_texture_from_pixels(w, h, g_in.rgba.data(), GPU_DXGI_R32G32B32A32_FLOAT);
}

static GpuRenderTarget make_output(u32 w, u32 h) {
  GpuRenderTargetDesc od = {};
  od.name = "test output";
  od.width = w;
  od.height = h;
  od.color_count = 1;
  // The sRGB format means a read-back returns encoded codes, so references have to be in encoded
  // values too.
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8_SRGB;
  od.needs_depth = 1;
  return gpu_make_render_target(&od);
}

static RendererState* make_renderer(GpuRenderTarget output, u32 w, u32 h) {
  RendererInitDesc d = {};
  d.output_target = output;
  d.output_width = w;
  d.output_height = h;
  d.dynamic_quality_off = 1;
  RendererState* r = renderer_init(&d);
  RendererFeatureDesc fd = {};
  fd.name = "test_input";
  // Recording after the resolve replaces the colour the final reads, so the scene drawn before it
  // has no effect on the compared pixels.
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = input_record;
  fd.writes = RENDERER_RESOURCE_HDR_COLOR;
  CK(renderer_add_feature(r, &fd) != 0);
  return r;
}

static void frames(RendererState* r, u32 n) {
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 3};
  cd.fov = 50.0f;
  camera_init(&cam, &cd);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.clear_color[3] = 1.0f;
  for (u32 i = 0; i < n; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  // The read-backs and counter checks that follow a call rely on all submitted frames being
  // finished.
  gpu_wait_idle();
}

// Finds a renderer-owned intermediate target by its debug name and returns its first colour
// texture, or 0 when there is no transient state or no entry of that name. Renaming a target in
// the renderer therefore makes the callers' checks fail.
static GpuTexture transient_color(RendererState* r, const char* name) {
  const RendererTransientState* t = r->transient;
  for (u32 i = 0; t && i < t->count; i++)
    if (!strcmp(t->entries[i].name, name)) return gpu_get_render_target_color(t->entries[i].target, 0);
  return 0;
}

// Expands a finite half float: subnormals are the mantissa times 2^-24, and other values get the
// implicit bit 1024 and an exponent biased by 25. For example 0x3C00 has e = 15 and m = 0, giving
// 1024 * 2^-10 = 1.
static f32 half_to_f32(u16 h) {
  u32 e = (h >> 10) & 31, m = h & 1023;
  f32 v = e == 0 ? ldexpf((f32)m, -24) : ldexpf((f32)(m | 1024), (int)e - 25);
  return (h & 0x8000) ? -v : v;
}

// These read a field at a byte offset of a captured constant block; the copy avoids alignment and
// aliasing trouble.
static i32 i32_at(const u8* b, u32 at) {
  i32 v;
  memcpy(&v, b + at, 4);
  return v;
}
static f32 f32_at(const u8* b, u32 at) {
  f32 v;
  memcpy(&v, b + at, 4);
  return v;
}

// The RCAS formula of the pre-pass program, in doubles.
static void rcas_reference(u32 x, u32 y, f64 sharpness, f64 out[3]) {
  auto tap = [](i32 qx, i32 qy, u32 k) {
    // The caller computes `x - 1` in u32, so column 0 wraps and arrives here as -1. Clamping then
    // repeats the border texel.
    qx = qx < 0 ? 0 : qx >= (i32)g_in.w ? (i32)g_in.w - 1 : qx;
    qy = qy < 0 ? 0 : qy >= (i32)g_in.h ? (i32)g_in.h - 1 : qy;
    f64 v = g_in.rgba[((size_t)qy * g_in.w + qx) * 4 + k];
    // Compresses HDR into 0..1 before filtering, so the block's 4.0 becomes 0.8. The last step of
    // the function inverts this.
    return v / (1.0 + v);
  };
  f64 c[3], n[3], w[3], e[3], s[3], lobe = -1e30;
  for (u32 k = 0; k < 3; k++) {
    c[k] = tap(x, y, k), n[k] = tap(x, y - 1, k), w[k] = tap(x - 1, y, k), e[k] = tap(x + 1, y, k), s[k] = tap(x, y + 1, k);
    f64 mn = fmin(fmin(n[k], w[k]), fmin(e[k], s[k])), mx = fmax(fmax(n[k], w[k]), fmax(e[k], s[k]));
    // The two limits keep the result from going below 0 or above 1; the epsilons keep the divisors
    // away from zero and on their own side of it. With all neighbours at 0.5 both limits are 0.25
    // in size, so `lobe` becomes -0.25 before the clamp.
    f64 hit_min = mn / fmax(4 * mx, 1e-6), hit_max = (1 - mx) / fmin(4 * mn - 4, -1e-6);
    // All candidates are zero or negative, so the maximum is the weakest sharpening over the three
    // channels, and one lobe serves them all.
    lobe = fmax(lobe, fmax(-hit_min, hit_max));
  }
  // The floor of -0.1875 keeps the divisor `4 * lobe + 1` at 0.25 or more for a sharpness up to 1.
  // A flat area at sharpness 0.8 gets -0.15 and a divisor of 0.4, and 0.5 comes out as (0.5 - 0.3)
  // / 0.4 = 0.5, unchanged.
  lobe = fmin(fmax(lobe, -0.1875), 0.0) * sharpness;
  for (u32 k = 0; k < 3; k++) {
    f64 t = (lobe * (n[k] + w[k] + e[k] + s[k]) + c[k]) / (4 * lobe + 1);
    // The upper bound is 1 - 1/2048, which keeps the inverse below finite, at most 2047.
    t = fmin(fmax(t, 0.0), 0.99951171875);
    out[k] = t / (1 - t);
  }
}

// RCAS runs as its own pass only with chromatic aberration in a mono FULL frame; the final then
// draws unsharpened.
static void rcas_frames() {
  make_input(64, 48);
  GpuRenderTarget output = make_output(64, 48);
  RendererState* r = make_renderer(output, 64, 48);
  RendererFinalState* fc = r->final_chain;
  struct Row {
    f32 aberration;
    i32 mode;
    u32 prepass;
    const char* program;
  } rows[] = {
      {1.0f, 2, 1, "standard_final_fx_source_plain"},
      {0.0f, 2, 0, "standard_final"},
      {1.0f, 1, 0, "standard_final_fx_source_cas"},
  };
  for (const Row& row : rows) {
    PostProcessingParams p;
    post_processing_neutral(&p);
    p.chromatic_aberration = row.aberration;
    renderer_set_post_processing(r, &p);
    g_sharpen = 0.8f, g_sharpen_mode = row.mode;
    // The counter runs on across rows, so each row compares against its own starting value.
    u32 runs = fc->rcas_runs;
    frames(r, 2);
    CK(fc->rcas_runs - runs == (row.prepass ? 2u : 0u));
    CK(fc->last_program && !strcmp(fc->last_program, row.program));
    if (fc->last_program && strcmp(fc->last_program, row.program)) fprintf(stderr, "drew %s, want %s\n", fc->last_program, row.program);
    // Byte 20 of the final's block holds the sharpening mode and byte 40 its amount. After a
    // pre-pass both must be zero, or the image would be sharpened twice.
    CK(i32_at(fc->last_final, 20) == (row.prepass ? 0 : row.mode));
    CK(f32_at(fc->last_final, 40) == (row.prepass ? 0.0f : 0.8f));
  }
  // The pre-pass result against the formula: every texel within half precision.
  GpuTexture sharp = transient_color(r, "renderer: rcas");
  // Only the first row ran the pre-pass, so this target must still hold that row's texels after
  // the other two rows have drawn.
  CK(sharp != 0);
  if (!sharp) return;
  std::vector<u8> img = gpu_test_read_texture(sharp, 0, 0, 8);
  CK(img.size() == 64 * 48 * 8);
  f64 worst = 0;
  u32 changed = 0;
  // The size is tested again in the loop condition so that a short read-back is never indexed.
  for (u32 y = 0; y < 48 && img.size() == 64 * 48 * 8; y++)
    for (u32 x = 0; x < 64; x++) {
      f64 want[3];
      rcas_reference(x, y, 0.8, want);
      for (u32 k = 0; k < 3; k++) {
        u16 hv;
        memcpy(&hv, &img[((size_t)y * 64 + x) * 8 + k * 2], 2);
        f64 got = half_to_f32(hv), in = g_in.rgba[((size_t)y * 64 + x) * 4 + k];
        // The floor of 0.05 on the divisor stops near-black channels from turning a tiny absolute
        // error into a large relative one.
        worst = fmax(worst, fabs(got - want[k]) / fmax(fabs(want[k]), 0.05));
        // Counts channels the reference itself changes, which shows the pattern really exercises
        // the filter; otherwise an unsharpened copy could match.
        changed += fabs(want[k] - in) > 1e-3;
      }
    }
  printf("rcas: worst relative difference %.3g over %u sharpened channels\n", worst, changed);
  CK(worst < 2e-3);
  CK(changed > 100);  // the pattern's edges and block are sharpened
}

static u8 srgb_code(f64 v) {
  v = v < 0 ? 0 : v > 1 ? 1 : v;
  f64 s = v <= 0.0031308 ? 12.92 * v : 1.055 * pow(v, 1 / 2.4) - 0.055;
  return (u8)lround(s * 255.0);
}

// The upscalers' filters over the split result's codes (values 0..1 by channel).
struct Split {
  u32 w, h;
  std::vector<u8> px;
  f64 at(i32 x, i32 y, u32 k) const {
    x = x < 0 ? 0 : x >= (i32)w ? (i32)w - 1 : x;
    y = y < 0 ? 0 : y >= (i32)h ? (i32)h - 1 : y;
    return px[((size_t)y * w + x) * 4 + k] / 255.0;
  }
  // Coordinates are in texels with whole numbers at texel centres, and the blend works on the
  // encoded values, not on linear light.
  void bilinear(f64 px_, f64 py, f64 out[3]) const {
    f64 fx = floor(px_), fy = floor(py), ax = px_ - fx, ay = py - fy;
    for (u32 k = 0; k < 3; k++) {
      f64 top = at(fx, fy, k) * (1 - ax) + at(fx + 1, fy, k) * ax;
      f64 bottom = at(fx, fy + 1, k) * (1 - ax) + at(fx + 1, fy + 1, k) * ax;
      out[k] = top * (1 - ay) + bottom * ay;
    }
  }
  // Starts from the bilinear colour and adds one correction derived from green alone. Around flat
  // texels the bilinear result stands.
  void gsr1(f64 px_, f64 py, f64 out[3]) const {
    bilinear(px_, py, out);
    i32 ix = (i32)floor(px_), iy = (i32)floor(py);
    f64 fx = px_ - ix, fy = py - iy;
    f64 g00 = at(ix, iy, 1), g10 = at(ix + 1, iy, 1), g01 = at(ix, iy + 1, 1), g11 = at(ix + 1, iy + 1, 1);
    f64 vote = fabs(g10 - g01) + fabs(out[1] - g10) + fabs(out[1] - g01);
    // Returning here also protects the division by `sum`: a vote above zero means the four central
    // greens are not all equal, so their deviations cannot sum to zero.
    if (!(vote > 8.0 / 255.0)) return;
    // The 4x4 neighbourhood without its corners; the first four entries are the bilinear texels.
    static const i32 offs[12][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, -1}, {1, -1}, {-1, 0}, {-1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}};
    f64 mean = (g00 + g10 + g01 + g11) / 4, d[12], sum = 0;
    for (u32 k = 0; k < 12; k++) d[k] = at(ix + offs[k][0], iy + offs[k][1], 1) - mean, sum += fabs(d[k]);
    f64 km = 10.14185 / sum, k2 = km * km, sw = 0, swd = 0;
    for (u32 k = 0; k < 12; k++) {
      f64 dx = fx - offs[k][0], dy = fy - offs[k][1];
      f64 x = 0.55 * (dx * dx + dy * dy) + fmin(fmax(fabs(d[k]) * k2, 0.0), 1.0);
      // Squared distance and deviation from the mean both push `x` up. The weight is 64 at x = 0,
      // zero at 1 and negative beyond, which sharpens. `x` stays at or below 0.55 * 5 + 1 = 3.75,
      // short of the second root at 4.
      f64 w = (x - 1) * (x - 4) * (x - 4) * (x - 4);
      sw += w, swd += w * d[k];
    }
    f64 lo = fmin(fmin(g00, g10), fmin(g01, g11)) - mean, hi = fmax(fmax(g00, g10), fmax(g01, g11)) - mean;
    // Limiting the filtered green to the range of the central four prevents ringing; subtracting
    // the bilinear deviation leaves the change to apply.
    f64 delta = fmin(fmax(2 * swd / sw, lo), hi) - (out[1] - mean);
    delta = fmin(fmax(delta, -23.0 / 255.0), 23.0 / 255.0);
    for (u32 k = 0; k < 3; k++) out[k] = fmin(fmax(out[k] + delta, 0.0), 1.0);
  }
};

// A colour input smaller than the output: the split final grades it at its size (the neutral
// chain: the input's sRGB codes within 2) and each upscaler's filter over that result reaches the
// output within 1 code.
static void split_frames() {
  make_input(32, 24);
  GpuRenderTarget output = make_output(64, 48);
  RendererState* r = make_renderer(output, 64, 48);
  RendererFinalState* fc = r->final_chain;
  // Sharpening is off so that the split result can be compared directly with the input's codes.
  g_sharpen = 0, g_sharpen_mode = 0;
  for (u32 upscaler = 1; upscaler <= 2; upscaler++) {
    CK(renderer_set_spatial_upscaler(r, upscaler) == 1);
    u32 splits = fc->split_runs, ups = fc->upscale_draws;
    frames(r, 2);
    CK(fc->split_runs - splits == 2 && fc->upscale_draws - ups == 2);
    const char* want_program = upscaler == 1 ? "final_upscale_bilinear" : "final_upscale_gsr1";
    CK(fc->last_program && !strcmp(fc->last_program, want_program));
    f32 block[12];
    memcpy(block, fc->last_upscale, sizeof(block));
    // The block carries the input's texel size, the input size and the output size; elements 6 and
    // 7, checked further down, are grain and dither.
    CK(block[0] == 1.0f / 32 && block[1] == 1.0f / 24 && block[2] == 32 && block[3] == 24 && block[4] == 64 && block[5] == 48);
    GpuTexture split_tex = transient_color(r, "renderer: split final");
    CK(split_tex != 0);
    if (!split_tex) return;
    Split s = {32, 24, gpu_test_read_texture(split_tex, 0, 0, 4)};
    std::vector<u8> out = gpu_test_read_texture(gpu_get_render_target_color(output, 0), 0, 0, 4);
    CK(s.px.size() == 32 * 24 * 4 && out.size() == 64 * 48 * 4);
    if (s.px.size() != 32 * 24 * 4 || out.size() != 64 * 48 * 4) return;
    u32 worst_split = 0, worst_out = 0, refined = 0;
    for (u32 i = 0; i < 32 * 24; i++)
      for (u32 k = 0; k < 3; k++) {
        u32 d = (u32)abs((i32)s.px[i * 4 + k] - (i32)srgb_code(g_in.rgba[i * 4 + k]));
        if (d > worst_split) worst_split = d;
      }
    for (u32 y = 0; y < 48; y++)
      for (u32 x = 0; x < 64; x++) {
        // Maps an output pixel centre to input texels: x = 0 gives -0.25, where the clamped taps
        // return texel 0, and x = 1 gives 0.25.
        f64 sx = (x + 0.5) * 32 / 64 - 0.5, sy = (y + 0.5) * 24 / 48 - 0.5, want[3], lin[3];
        if (upscaler == 1) s.bilinear(sx, sy, want);
        else s.gsr1(sx, sy, want);
        s.bilinear(sx, sy, lin);
        // Stays 0 for the bilinear upscaler, whose reference is `lin` itself.
        refined += fabs(want[1] - lin[1]) > 1.5 / 255.0;
        for (u32 k = 0; k < 3; k++) {
          u32 d = (u32)abs((i32)out[((size_t)y * 64 + x) * 4 + k] - (i32)lround(want[k] * 255.0));
          if (d > worst_out) worst_out = d;
        }
      }
    printf("%s: split within %u codes of the input, output within %u codes of the filter (%u pixels refined)\n", want_program,
           worst_split, worst_out, refined);
    CK(worst_split <= 2);
    CK(worst_out <= 1);
    if (upscaler == 2) CK(refined > 20);  // the edge and the block are refined beyond bilinear
  }
  // Grain reaches the upscale pass through its own block (the split plain program grades).
  PostProcessingParams p;
  post_processing_neutral(&p);
  p.grain = 0.25f, p.dither = 1.0f;
  renderer_set_post_processing(r, &p);
  frames(r, 1);
  f32 block[12];
  memcpy(block, fc->last_upscale, sizeof(block));
  CK(block[6] == 0.25f && block[7] == 1.0f);
  // No split: debug_nan, and the upscaler removed.
  u32 splits = fc->split_runs;
  p.debug_nan = 1;
  renderer_set_post_processing(r, &p);
  frames(r, 1);
  CK(fc->split_runs == splits);
  // Thirteen characters cover the prefix shared by both upscale programs.
  CK(fc->last_program && strncmp(fc->last_program, "final_upscale", 13) != 0);
  post_processing_neutral(&p);
  renderer_set_post_processing(r, &p);
  CK(renderer_set_spatial_upscaler(r, 0) == 1);
  frames(r, 1);
  CK(fc->split_runs == splits);
  CK(fc->last_program && !strcmp(fc->last_program, "standard_final"));
}

// A colour input at output size draws no split pass, though an upscaler is set.
static void no_split_at_output_size() {
  make_input(64, 48);
  GpuRenderTarget output = make_output(64, 48);
  RendererState* r = make_renderer(output, 64, 48);
  CK(renderer_set_spatial_upscaler(r, RENDERER_UPSCALER_GSR1) == 1);
  frames(r, 2);
  // The renderer is new, so the counters can be compared with zero directly.
  CK(r->final_chain->split_runs == 0 && r->final_chain->upscale_draws == 0);
  CK(r->final_chain->last_program && !strcmp(r->final_chain->last_program, "standard_final"));
}

TEST(RendererFinalPasses, RcasPrePassOnlyWithChromaticAberration) { EXPECT_EQ(renderer_child(rcas_frames), 0); }

TEST(RendererFinalPasses, SplitFinalAndBothUpscalers) { EXPECT_EQ(renderer_child(split_frames), 0); }

TEST(RendererFinalPasses, NoSplitAtOutputSize) { EXPECT_EQ(renderer_child(no_split_at_output_size), 0); }

}  // namespace
