// Ambient occlusion: the settings each renderer quality gives (LOW: quarter rate, 1 slice, 2
// steps), full rate refused to a 4-binding device, the constant block and the _QxAoInput words of
// the inline modes, the refusal without structure-pass normals; on lavapipe the full-rate chain
// over a depth and normal image of a floor meeting a tall wall, traced on the CPU: beside the wall
// half the cosine-weighted hemisphere is covered, open floor is unoccluded, the floor beside a
// resting sphere brightens monotonically away from the contact, and the denoise
// passes leave the result in ao_ping or ao_pong by their count.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/gtao.h"
#include "engine/rendering/renderer_internal.h"
#include "renderer_child.h"

// The first two tests need no frame: they call the configure, size and constant functions and
// compare the numbers that come back. The device tests build their own input by intersecting one
// ray per pixel with a simple scene, then upload the depth and normals as textures. Each Gtao
// there goes through the same order: configure, set the size, make resources, wait for pipelines,
// run inside one frame, wait for idle, read back. The kept world hit positions let a test turn a
// floor point into a pixel and check the occlusion there.
TEST(Gtao, SettingsByQualityAndRate) {
  struct Case {
    u32 level, bindings;
    u32 quality, rate, slices, steps;
  } cases[] = {
      {0, 64, GTAO_QUALITY_LOW, 4, 1, 2},   {1, 64, GTAO_QUALITY_MEDIUM, 2, 2, 2}, {2, 64, GTAO_QUALITY_HIGH, 2, 3, 3},
      {3, 64, GTAO_QUALITY_ULTRA, 1, 9, 3}, {3, 4, GTAO_QUALITY_ULTRA, 2, 9, 3},  // 4 bindings: half rate
  };
  for (const Case& c : cases) {
    RenderLogCapture log;
    log.install();
    Gtao g = {};
    gtao_configure(&g, nullptr, c.level, c.bindings);
    log.remove();
    EXPECT_EQ(g.quality, c.quality) << c.level;
    EXPECT_EQ(g.rate, c.rate) << c.level;
    EXPECT_EQ(g.slice_count, c.slices) << c.level;
    EXPECT_EQ(g.steps_per_slice, c.steps) << c.level;
    // The message is expected only in the 4-binding row. That row changes the rate alone: it keeps
    // the 9 slices and 3 steps of ULTRA and goes from rate 1 to 2.
    EXPECT_EQ(log.has("gtao: 4 storage textures per stage, full rate needs 5: running half rate"), c.bindings == 4);
  }
  // The description's own values; out-of-range counts clamped; a level outside 0..3 keeps them.
  RendererGtaoDesc d = {};
  d.radius = 2.0f, d.denoise_passes = 7, d.blur_passes = 20, d.resolution = GTAO_RESOLUTION_QUARTER, d.quality = GTAO_QUALITY_HIGH;
  // An explicit count wins over the quality's own: HIGH would give 3 slices, but 5 is kept. The
  // step count stays 0 here, so it comes from HIGH as 3, and the unset thickness becomes 0.25.
  d.slice_count = 5;
  Gtao g = {};
  gtao_configure(&g, &d, 9, 64);
  EXPECT_EQ(g.radius, 2.0f);
  EXPECT_EQ(g.thickness, 0.25f);
  EXPECT_EQ(g.denoise_passes, 3u);
  EXPECT_EQ(g.blur_passes, 8u);
  EXPECT_EQ(g.rate, 4u);
  EXPECT_EQ(g.slice_count, 5u);
  EXPECT_EQ(g.steps_per_slice, 3u);
  // Sizes: 101 x 57 at quarter rate.
  gtao_set_size(&g, 101, 57);
  // Sizes round up so the partial last cell is covered: 101 / 4 = 25.25 gives 26 and 57 / 4 =
  // 14.25 gives 15. The slices halve the grid the same way, 26 to 13 and 15 to 8.
  EXPECT_EQ(g.grid_width, 26u);
  EXPECT_EQ(g.grid_height, 15u);
  EXPECT_EQ(g.slice_width, 13u);
  EXPECT_EQ(g.slice_height, 8u);
  EXPECT_EQ(g.padded_width, 16u);
  EXPECT_EQ(g.atlas_height, 16u);
}

TEST(Gtao, BlocksAndRefusal) {
  Gtao g = {};
  RendererGtaoDesc d = {};
  d.upsample = GTAO_UPSAMPLE_INLINE;
  gtao_configure(&g, &d, 1, 64);
  gtao_set_size(&g, 64, 48);
  f32 view[16] = {}, proj[16] = {};
  // Each element holds its own index, so a float read back from the block shows which matrix
  // element landed there; a transposed copy would put 20 rather than 5 into... the sixth float.
  for (u32 i = 0; i < 16; i++) view[i] = (f32)i;
  proj[0] = 2.0f, proj[5] = 4.0f, proj[10] = 0.5f, proj[14] = 0.1f;
  const f32 scale[3] = {2, 1, 1};
  u8 b[GTAO_CONSTANTS_BYTES];
  // The value 70 is chosen above 63 so that the word at byte 164 shows the wrap: 70 & 63 = 6.
  gtao_constants_build(b, &g, view, proj, 70, scale, 1);
  auto f = [&](u32 at) {
    f32 v;
    memcpy(&v, b + at, 4);
    return v;
  };
  auto u = [&](u32 at) {
    u32 v;
    memcpy(&v, b + at, 4);
    return v;
  };
  EXPECT_EQ(f(4 * 5), 5.0f);
  // The block holds the grid's size, not the output's: 64 pixels at the MEDIUM rate of 2 give 32.
  EXPECT_EQ(f(64), 32.0f);
  EXPECT_EQ(u(88), 2u);
  EXPECT_EQ(f(96), 0.1f);
  EXPECT_EQ(f(100), 0.5f);
  // Here q is proj[5] = 4, so the result is -0.5. In the check below p is proj[0] = 2, which gives
  // 2 / (2 x 32) = 0.03125.
  EXPECT_EQ(f(116), -0.5f);                 // -2 / q
  EXPECT_EQ(f(128), 2.0f / (2.0f * 32.0f));  // 2 / (p x grid width)
  EXPECT_FLOAT_EQ(f(136), 0.5f * 1.457f);
  EXPECT_EQ(u(164), 70u & 63u);
  EXPECT_EQ(u(168), 2u);
  EXPECT_EQ(u(200), 16u);
  EXPECT_EQ(f(248), 2.0f);
  EXPECT_EQ(u(260), 1u);
  GtaoAoInput in = gtao_ao_input(&g, 9, proj, scale);
  EXPECT_EQ(in.result_index, 9u);
  EXPECT_EQ(in.intensity, 1.0f);
  EXPECT_EQ(in.inline_mode, 1u);
  EXPECT_EQ(in.proj32, 0.1f);
  EXPECT_EQ(in.grid_width, 32u);
  EXPECT_EQ(in.rate, 2u);
  g.upsample = GTAO_UPSAMPLE_BILINEAR;
  EXPECT_EQ(gtao_ao_input(&g, 9, proj, scale).inline_mode, 2u);
  g.upsample = GTAO_UPSAMPLE_PASS;
  in = gtao_ao_input(&g, 9, proj, scale);
  u32 words[12];
  memcpy(words, &in, sizeof(words));
  // With the separate upsampling pass the words from the fourth on must be zero, although the same
  // Gtao filled the grid width and rate in the inline case above.
  for (u32 i = 3; i < 12; i++) EXPECT_EQ(words[i], 0u) << i;
  // Without structure-pass normals the feature is refused.
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  RenderLogCapture log;
  log.install();
  EXPECT_EQ(renderer_gtao_add(r, &r->allocator, nullptr), 0u);
  log.remove();
  EXPECT_TRUE(log.has("renderer_gtao_add: GTAO reads the structure pass's depth and normal: init the renderer with prepass_normals"));
  arena_destroy(arena);
}

namespace {

// A floor (y = 0) meeting a wall (z = -1, facing +z), seen from above and in front.
struct WallScene {
  u32 w = 96, h = 96;
  Camera cam = {};
  std::vector<f32> depth, normals;
  // World position per pixel. A pixel whose ray hits nothing keeps the origin here, so a position
  // is meaningful only where the normal was written too.
  std::vector<v3> hits;
  WallScene() {
    CameraDesc cd = {};
    cd.pos = v3{0, 1.6f, 1.4f};
    cd.target = v3{0, 0, -0.6f};
    cd.fov = 70.0f;
    camera_init(&cam, &cd);
    // The planes are set between camera_init and camera_update so that the update builds its
    // matrices from them.
    cam.near_plane = 0.05f, cam.far_plane = 100.0f;
    camera_update(&cam, w, h);
    // Zero is the far plane because depth is reversed, so pixels without a hit read as sky.
    depth.assign(w * h * 4, 0.0f);
    normals.assign(w * h * 4, 0.0f);
    hits.assign(w * h, v3{0, 0, 0});
    const mat4& inv = cam.inv_view_proj;
    const mat4& vp = cam.view_proj;
    auto xform = [](const mat4& m, f32 x, f32 y, f32 z) {
      f32 o[4];
      // Matrices are stored by columns: element (row r, column c) is m[4 * c + r].
      for (u32 r = 0; r < 4; r++) o[r] = m.m[r] * x + m.m[4 + r] * y + m.m[8 + r] * z + m.m[12 + r];
      return std::vector<f32>{o[0], o[1], o[2], o[3]};
    };
    for (u32 y = 0; y < h; y++)
      for (u32 x = 0; x < w; x++) {
        // Takes the pixel's centre to NDC. Rows run downwards while NDC y runs upwards, hence the
        // flip: row 0 of 96 gives about 0.99.
        const f32 nx = ((f32)x + 0.5f) / (f32)w * 2.0f - 1.0f, ny = 1.0f - ((f32)y + 0.5f) / (f32)h * 2.0f;
        // With reversed depth, z = 1 is the near plane and 0.5 lies farther along the same ray.
        // The direction between them is not normalized, which is fine because both planes below
        // are compared in the same units of t.
        std::vector<f32> a = xform(inv, nx, ny, 1.0f), b = xform(inv, nx, ny, 0.5f);
        const v3 o = {a[0] / a[3], a[1] / a[3], a[2] / a[3]};
        v3 d = {b[0] / b[3] - o.x, b[1] / b[3] - o.y, b[2] / b[3] - o.z};
        f32 t = 1e30f;
        v3 n = {0, 0, 0};
        if (d.y < 0) t = -o.y / d.y, n = v3{0, 1, 0};
        if (d.z < 0) {
          const f32 tw = (-1.0f - o.z) / d.z;
          // The nearer surface wins. Measured from the eye at (0, 1.6, 1.4) towards (0, 0, -0.6),
          // the direction is (0, -1.6, -2): the floor is met at t = 1 and the wall at 2.4 / 2 =
          // 1.2, so that pixel is floor.
          if (tw > 0 && tw < t) t = tw, n = v3{0, 0, 1};
        }
        const size_t i = (size_t)y * w + x;
        if (t >= 1e29f) continue;
        const v3 p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
        hits[i] = p;
        std::vector<f32> c = xform(vp, p.x, p.y, p.z);
        // Projecting the hit again and dividing by w gives the value a depth buffer would hold,
        // consistent with the matrices later passed to gtao_run.
        depth[i * 4] = c[2] / c[3];
        // Normals are packed from -1..1 into 0..1: the floor becomes (0.5, 1, 0.5) and the wall
        // (0.5, 0.5, 1).
        normals[i * 4 + 0] = n.x * 0.5f + 0.5f, normals[i * 4 + 1] = n.y * 0.5f + 0.5f, normals[i * 4 + 2] = n.z * 0.5f + 0.5f;
        normals[i * 4 + 3] = 1.0f;
      }
  }
  // The floor pixel whose hit lies nearest a floor point.
  size_t nearest(v3 q) const {
    size_t best = 0;
    f32 bd = 1e30f;
    for (size_t i = 0; i < hits.size(); i++) {
      // Packed y is 1 on the floor, 0.5 on the wall and 0 where nothing was hit, so this keeps
      // floor pixels only. Without it the origin stored for missed pixels could win the search. If
      // no floor pixel exists, index 0 is returned.
      if (normals[i * 4 + 1] < 0.99f) continue;
      const f32 dx = hits[i].x - q.x, dz = hits[i].z - q.z, dd = dx * dx + dz * dz;
      if (dd < bd) bd = dd, best = i;
    }
    return best;
  }
};

// Runs the chain at full rate for each denoise count and then at half rate for two upsampling
// modes, all on the same wall images. Every round uses a fresh Gtao, so textures and the run count
// never carry over from one setting to the next.
void gtao_wall_on_device() {
  WallScene s;
  Arena* arena = arena_create(16ull << 20, 0);
  Allocator al;
  arena_allocator(&al, arena);
  const u32 passes[3] = {1, 2, 3};
  const GpuTexture depth = gpu_make_texture_rgba_float(s.w, s.h, s.depth.data(), true);
  const GpuTexture normals = gpu_make_texture_rgba_float(s.w, s.h, s.normals.data(), true);
  for (u32 k = 0; k < 3; k++) {
    Gtao g = {};
    g.allocator = al;
    RendererGtaoDesc d = {};
    d.radius = 1.0f;
    d.denoise_passes = passes[k];
    d.steps_per_slice = 8;
    gtao_configure(&g, &d, 3, gpu_max_storage_bindings());
    // Level 3 gives full rate only if the device has enough storage bindings; on a 4-binding
    // device this check fails, as the rate would be 2.
    CK(g.rate == 1);
    // The size must be known before the resources are made, since the grid and slice sizes are
    // derived from it.
    gtao_set_size(&g, s.w, s.h);
    CK(gtao_make_resources(&g));
    // Polls at 1 ms intervals for at most 20000 rounds, so a pipeline that never finishes cannot
    // hang the test here.
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    const f32 scale[3] = {2, 1, 1};
    gtao_run(&g, depth, normals, s.cam.view.m, s.cam.proj.m, 0, scale, 0);
    gpu_end_frame();
    gpu_wait_idle();
    CK(g.runs == 1);
    // Two passes end in ao_ping, one or three in ao_pong.
    CK(gtao_result(&g) == g.textures[passes[k] == 2 ? GTAO_TEX_AO_PING : GTAO_TEX_AO_PONG]);
    // Only the single-pass round can look at the raw search: its one denoise pass goes from
    // ao_ping to ao_pong, while a second pass would write over ao_ping.
    if (k == 0) {
      // The search's own result (before the denoise, still in ao_ping).
      std::vector<u8> raw = gpu_test_read_texture(g.textures[GTAO_TEX_AO_PING], 0, 0, 4);
      CK(raw.size() == (size_t)s.w * s.h * 4);
      if (raw.size() == (size_t)s.w * s.h * 4) {
        // The foot lies 0.01 from the wall, which therefore hides close to half of the
        // cosine-weighted sky, hence 0.5. The open point is 1.7 from the wall, beyond the radius
        // of 1, hence 1.
        const size_t foot = s.nearest(v3{0, 0, -0.99f}), open = s.nearest(v3{0, 0, 0.7f});
        const f32 v_foot = raw[foot * 4] / 255.0f, v_open = raw[open * 4] / 255.0f;
        fprintf(stderr, "gtao: foot (%.3f %.3f) %.3f, open (%.3f %.3f) %.3f\n", s.hits[foot].x, s.hits[foot].z, v_foot, s.hits[open].x,
                s.hits[open].z, v_open);
        CK(fabsf(v_foot - 0.5f) <= 0.05f);
        CK(fabsf(v_open - 1.0f) <= 0.02f);
      }
    }
    gtao_free(&g);
  }
  // Half rate, deinterleaved, with the upsampling pass and with the readers' own upsampling:
  // the wall's foot stays darkened, open floor stays open.
  const u32 modes[2] = {GTAO_UPSAMPLE_PASS, GTAO_UPSAMPLE_INLINE};
  for (u32 m = 0; m < 2; m++) {
    Gtao g = {};
    g.allocator = al;
    RendererGtaoDesc d = {};
    d.radius = 1.0f;
    d.steps_per_slice = 8;
    d.upsample = modes[m];
    gtao_configure(&g, &d, 2, gpu_max_storage_bindings());
    CK(g.rate == 2);
    gtao_set_size(&g, s.w, s.h);
    CK(gtao_make_resources(&g));
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    const f32 scale[3] = {2, 1, 1};
    gtao_run(&g, depth, normals, s.cam.view.m, s.cam.proj.m, 0, scale, 0);
    gpu_end_frame();
    gpu_wait_idle();
    CK(g.runs == 1);
    const GpuTexture res = gtao_result(&g);
    // With the upsampling pass the result is the full-size texture; inline, it stays at grid size
    // and the reader upsamples, so the two modes need different readback below.
    CK(res == g.textures[m == 0 ? GTAO_TEX_AO_FULL : GTAO_TEX_AO_HALF]);
    const size_t foot = s.nearest(v3{0, 0, -0.97f}), open = s.nearest(v3{0, 0, 0.7f});
    // Negative start values make the range checks fail if the readback has an unexpected size.
    f32 v_foot = -1, v_open = -1;
    if (m == 0) {
      std::vector<u8> img = gpu_test_read_texture(res, 0, 0, 4);
      if (img.size() == (size_t)s.w * s.h * 4) v_foot = img[foot * 4] / 255.0f, v_open = img[open * 4] / 255.0f;
    } else {
      std::vector<u8> img = gpu_test_read_texture(res, 0, 0, 8);
      auto at = [&](size_t px) {
        // Maps a full-size pixel to its grid cell at rate 2: pixel (49, 81) falls in cell (24,
        // 40).
        const u32 gx = (u32)(px % s.w) / 2, gy = (u32)(px / s.w) / 2;
        u16 h;
        memcpy(&h, img.data() + ((size_t)gy * g.grid_width + gx) * 8, 2);
        const u32 e = (h >> 10) & 31, mant = h & 1023;
        // Decodes the first half float of an 8-byte texel. For 0x3800 the exponent is 14 and the
        // mantissa 0, so 1024 x 2^-11 = 0.5. The sign bit is ignored, as occlusion values are not
        // negative.
        return e ? ldexpf((f32)(mant | 1024), (i32)e - 25) : ldexpf((f32)mant, -24);
      };
      if (img.size() == (size_t)g.grid_width * g.grid_height * 8) v_foot = at(foot), v_open = at(open);
    }
    fprintf(stderr, "gtao half rate mode %u: foot %.3f open %.3f\n", modes[m], v_foot, v_open);
    // The band is wider than at full rate because one grid cell stands for 2 x 2 pixels and the
    // value has been denoised.
    CK(v_foot > 0.3f && v_foot < 0.75f);
    CK(v_open > 0.95f);
    gtao_free(&g);
  }
  gpu_destroy_texture(depth);
  gpu_destroy_texture(normals);
  arena_destroy(arena);
}

// A sphere of radius 0.3 resting on the floor at the origin: floor points beside it, stepping
// away from the contact, see more of the sky.
void gtao_sphere_on_device() {
  const u32 w = 128, h = 96;
  Camera cam = {};
  CameraDesc cd = {};
  cd.pos = v3{0, 1.4f, 1.6f};
  cd.target = v3{0.3f, 0, 0};
  cd.fov = 60.0f;
  camera_init(&cam, &cd);
  cam.near_plane = 0.05f, cam.far_plane = 100.0f;
  camera_update(&cam, w, h);
  auto xform = [](const mat4& m, v3 p, f32 wv) {
    f32 o[4];
    for (u32 r = 0; r < 4; r++) o[r] = m.m[r] * p.x + m.m[4 + r] * p.y + m.m[8 + r] * p.z + m.m[12 + r] * wv;
    return std::vector<f32>{o[0], o[1], o[2], o[3]};
  };
  std::vector<f32> depth(w * h * 4, 0.0f), normals(w * h * 4, 0.0f);
  std::vector<v3> hits(w * h);
  // Marks floor pixels explicitly. The normal test used for the wall scene would not do, because
  // the top of the sphere faces up as well.
  std::vector<u8> floor_px(w * h, 0);
  const v3 c = {0, 0.3f, 0};
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      const f32 nx = ((f32)x + 0.5f) / (f32)w * 2.0f - 1.0f, ny = 1.0f - ((f32)y + 0.5f) / (f32)h * 2.0f;
      std::vector<f32> a = xform(cam.inv_view_proj, v3{nx, ny, 1.0f}, 1), b = xform(cam.inv_view_proj, v3{nx, ny, 0.5f}, 1);
      const v3 o = {a[0] / a[3], a[1] / a[3], a[2] / a[3]};
      v3 d = {b[0] / b[3] - o.x, b[1] / b[3] - o.y, b[2] / b[3] - o.z};
      const f32 l = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
      // The sphere test below leaves out the quadratic's leading coefficient, which holds only for
      // a direction of length 1.
      d = v3{d.x / l, d.y / l, d.z / l};
      f32 t = d.y < 0 ? -o.y / d.y : 1e30f;
      v3 n = {0, 1, 0};
      const v3 oc = {o.x - c.x, o.y - c.y, o.z - c.z};
      // Half-b form of the ray and sphere equation, with 0.09 = 0.3 squared. For a ray aimed at
      // the centre from distance D, bq = -D and disc = 0.09, so the entry point is at t = D - 0.3.
      const f32 bq = oc.x * d.x + oc.y * d.y + oc.z * d.z, cq = oc.x * oc.x + oc.y * oc.y + oc.z * oc.z - 0.09f;
      const f32 disc = bq * bq - cq;
      bool on_floor = t < 1e29f;
      if (disc > 0) {
        const f32 ts = -bq - sqrtf(disc);
        // Only a hit in front of the ray's start and nearer than the floor replaces the floor hit;
        // otherwise the pixel keeps the floor's normal and flag.
        if (ts > 0 && ts < t) {
          t = ts;
          const v3 p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
          n = v3{(p.x - c.x) / 0.3f, (p.y - c.y) / 0.3f, (p.z - c.z) / 0.3f};
          on_floor = false;
        }
      }
      if (t >= 1e29f) continue;
      const size_t i = (size_t)y * w + x;
      const v3 p = {o.x + d.x * t, o.y + d.y * t, o.z + d.z * t};
      hits[i] = p;
      floor_px[i] = on_floor;
      std::vector<f32> cc = xform(cam.view_proj, p, 1);
      depth[i * 4] = cc[2] / cc[3];
      normals[i * 4] = n.x * 0.5f + 0.5f, normals[i * 4 + 1] = n.y * 0.5f + 0.5f, normals[i * 4 + 2] = n.z * 0.5f + 0.5f;
      normals[i * 4 + 3] = 1;
    }
  const GpuTexture td = gpu_make_texture_rgba_float(w, h, depth.data(), true);
  const GpuTexture tn = gpu_make_texture_rgba_float(w, h, normals.data(), true);
  Arena* arena = arena_create(16ull << 20, 0);
  Gtao g = {};
  arena_allocator(&g.allocator, arena);
  RendererGtaoDesc desc = {};
  desc.radius = 1.0f;
  desc.steps_per_slice = 8;
  desc.denoise_passes = 2;
  gtao_configure(&g, &desc, 3, gpu_max_storage_bindings());
  gtao_set_size(&g, w, h);
  CK(gtao_make_resources(&g));
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  gpu_begin_frame();
  const f32 scale[3] = {2, 1, 1};
  gtao_run(&g, td, tn, cam.view.m, cam.proj.m, 0, scale, 0);
  gpu_end_frame();
  gpu_wait_idle();
  std::vector<u8> img = gpu_test_read_texture(gtao_result(&g), 0, 0, 4);
  CK(img.size() == (size_t)w * h * 4);
  if (img.size() == (size_t)w * h * 4) {
    // Floor points along +x from the contact (the side facing the camera's target).
    const f32 dist[5] = {0.12f, 0.25f, 0.4f, 0.6f, 0.9f};
    // Starts below any possible value so that the first distance always passes the comparison.
    f32 prev = -1.0f;
    for (f32 r : dist) {
      size_t best = 0;
      f32 bd = 1e30f;
      for (size_t i = 0; i < hits.size(); i++) {
        // The search takes the closest visible floor pixel. Distances below the radius of 0.3 lie
        // under the sphere's overhang, so where the sphere hides the floor the sample sits
        // somewhat away from r.
        if (!floor_px[i]) continue;
        const f32 dx = hits[i].x - r, dz = hits[i].z, dd = dx * dx + dz * dz;
        if (dd < bd) bd = dd, best = i;
      }
      const f32 v = img[best * 4] / 255.0f;
      fprintf(stderr, "gtao sphere: %.2f m from the contact: %.3f\n", r, v);
      // Each sample may fall 0.01 below the one before, about 2.5 of 255 codes, so small noise
      // does not count as darkening.
      CK(v + 0.01f >= prev);
      prev = v;
    }
    CK(prev > 0.9f);
  }
  // The Gtao's allocator draws on the arena, so it is freed before the arena is destroyed.
  gtao_free(&g);
  gpu_destroy_texture(td);
  gpu_destroy_texture(tn);
  arena_destroy(arena);
}

}  // namespace

TEST(Gtao, ContactRingBesideASphereOnTheDevice) { EXPECT_EQ(renderer_child(gtao_sphere_on_device), 0); }

TEST(Gtao, WallFootAndOpenFloorOnTheDevice) { EXPECT_EQ(renderer_child(gtao_wall_on_device), 0); }
