// Reflection probes: the refused and lowered atlas layouts, the slot rules (the 65th refused, a
// move recaptures, an intensity change does not), the capture lists copied from the caller (the
// caller frees its array right after the call), the probe calls answering only the feature itself,
// the block's order and flags; on lavapipe a probe
// with its own background cube captured face by face within the budget: the scratch cube holds
// the cube's texels, the atlas tile its directions, and the nine SH coefficients match numpy's
// projection of the read-back faces.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../gpu/gpu_target_util.h"
#include "engine/rendering/features/probes.h"
#include "engine/rendering/renderer_internal.h"
#include "os/core/os_thread_context.h"
#include "renderer_child.h"

namespace {

RendererReflectionProbeDesc probe_desc(f32 x, f32 size) {
  RendererReflectionProbeDesc d = {};
  d.position = v3{x, 1, 0};
  d.size = v3{size, size, size};
  d.intensity = 1.0f;
  d.max_distance = 1.0f;
  return d;
}

struct ProbesFixture {
  Arena* arena = nullptr;
  RendererState* r = nullptr;
  RenderLogCapture log;
  ReflectionProbesFeature* f = nullptr;
  explicit ProbesFixture(const RendererReflectionProbesInitDesc* d) {
    r = renderer_test_state(&arena);
    log.install();
    if (renderer_reflection_probes_add(r, &r->allocator, d)) f = renderer_reflection_probes_feature(r);
  }
  ~ProbesFixture() {
    log.remove();
    arena_destroy(arena);
  }
};

}  // namespace

TEST(ReflectionProbes, AtlasLayouts) {
  struct Case {
    u32 size, count, mips;
    bool ok;
    u32 fitted, per_row, tile, side;
  } cases[] = {
      {0, 0, 0, true, 64, 8, 768, 6144},      // the defaults
      {255, 0, 0, false, 0, 0, 0, 0},         // not a power of two
      {2, 0, 0, false, 0, 0, 0, 0},           // below 4
      {4, 1, 0, true, 1, 1, 16, 16},          // mips lowered to 3: border 4
      {512, 64, 0, true, 36, 6, 1280, 7680},  // lowered with the warning
      {4096, 1, 8, false, 0, 0, 0, 0},        // one tile of 2 x (4096 + 128) exceeds the atlas
  };
  for (const Case& c : cases) {
    RenderLogCapture log;
    log.install();
    RendererReflectionProbesInitDesc d = {c.size, c.count, c.mips, 0, 0};
    ProbesLayout l;
    const bool ok = probes_layout_compute(&l, &d);
    log.remove();
    EXPECT_EQ(ok, c.ok) << c.size;
    if (!c.ok) {
      if (c.size == 4096) EXPECT_TRUE(log.has("renderer_reflection_probes_add: one 8448 px tile exceeds the 8192 atlas"));
      else EXPECT_TRUE(log.has("reflection_size " + std::to_string(c.size) + " must be a power of two >= 4")) << c.size;
      continue;
    }
    EXPECT_EQ(l.count, c.fitted) << c.size;
    EXPECT_EQ(l.per_row, c.per_row) << c.size;
    EXPECT_EQ(l.tile, c.tile) << c.size;
    EXPECT_EQ(l.atlas_side, c.side) << c.size;
    EXPECT_EQ(log.has("renderer_reflection_probes_add: 36 probes of 64 fit an 8192 atlas at reflection_size 512"), c.size == 512);
  }
  // The add itself refuses what the layout refuses.
  RendererReflectionProbesInitDesc bad = {255, 0, 0, 0, 0};
  ProbesFixture fx(&bad);
  EXPECT_EQ(fx.f, nullptr);
}

TEST(ReflectionProbes, Formulas) {
  EXPECT_EQ(probe_mip_roughness(0, 1), 0.0f);
  for (u32 i = 0; i < 8; i++) {
    const f32 r = probe_mip_roughness(i, 8);
    EXPECT_NEAR(r * (1.7f - 0.7f * r), (f32)i / 7.0f, 1e-5f);
    EXPECT_GE(r, 0.0f);
    EXPECT_LE(r, 1.0f + 1e-6f);
  }
  // base x 4 x r: 64 below 128, 256 from 256, else the multiple of 64 below.
  EXPECT_EQ(probe_prefilter_samples(32, 0.5f), 64u);
  EXPECT_EQ(probe_prefilter_samples(32, 1.0f), 128u);
  EXPECT_EQ(probe_prefilter_samples(64, 0.75f), 192u);
  EXPECT_EQ(probe_prefilter_samples(64, 1.0f), 256u);
  RendererReflectionProbeDesc d = probe_desc(0, 4);
  d.origin_offset = v3{0.5f, 0, 0};
  EXPECT_FLOAT_EQ(probe_capture_radius(&d), 2.5f);
  d.max_distance = 9.0f;
  EXPECT_FLOAT_EQ(probe_capture_radius(&d), 9.0f);
  d = {};
  EXPECT_FLOAT_EQ(probe_capture_radius(&d), 0.02f);
}

TEST(ReflectionProbes, SlotsAndRecaptureRules) {
  ProbesFixture fx(nullptr);
  ASSERT_NE(fx.f, nullptr);
  RendererState* r = fx.r;
  u64 handles[64];
  for (u32 i = 0; i < 64; i++) {
    RendererReflectionProbeDesc d = probe_desc((f32)i, 2.0f);
    handles[i] = renderer_create_reflection_probe(r, &d);
    ASSERT_NE(handles[i], 0u);
  }
  RendererReflectionProbeDesc extra = probe_desc(0, 1);
  EXPECT_EQ(renderer_create_reflection_probe(r, &extra), 0u);
  EXPECT_TRUE(fx.log.has("renderer_create_reflection_probe: all 64 probes are in use (RendererReflectionProbesInitDesc.reflection_count)"));
  // A destroyed slot is reused with a new generation; the old handle goes stale.
  renderer_destroy_reflection_probe(r, handles[3]);
  const u64 again = renderer_create_reflection_probe(r, &extra);
  EXPECT_EQ(again & 0xFFFFFFFFu, 3u);
  EXPECT_NE(again, handles[3]);
  ProbeSlot* s = &fx.f->slots[3];
  RendererReflectionProbeDesc moved = extra;
  moved.position.x += 1.0f;
  renderer_set_reflection_probe(r, handles[3], &moved);  // stale: ignored
  EXPECT_EQ(s->desc.position.x, extra.position.x);
  // As after a finished capture: nothing pending.
  s->priority = 0, s->captured = 1;
  RendererReflectionProbeDesc brighter = extra;
  brighter.intensity = 3.0f;
  brighter.blend_distance = 0.5f;
  renderer_set_reflection_probe(r, again, &brighter);
  EXPECT_EQ(s->priority, 0u);
  EXPECT_EQ(s->desc.intensity, 3.0f);
  moved = brighter;
  moved.position.y += 0.25f;
  s->next_face = 4;
  renderer_set_reflection_probe(r, again, &moved);
  EXPECT_EQ(s->priority, 1u);
  EXPECT_EQ(s->next_face, 0u);
  // A locked probe never captures.
  moved.locked = 1;
  renderer_set_reflection_probe(r, again, &moved);
  EXPECT_EQ(s->priority, 0u);
}

TEST(ReflectionProbes, CaptureListsAreCopied) {
  RendererReflectionProbesInitDesc d = {16, 4, 0, 0, 0};
  ProbesFixture fx(&d);
  ASSERT_NE(fx.f, nullptr);
  RendererReflectionProbeDesc pd = probe_desc(0, 2);
  pd.cull_mask = 1u << 5;
  const u64 p = renderer_create_reflection_probe(fx.r, &pd);
  ASSERT_NE(p, 0u);
  fx.f->slots[0].priority = 0;
  // The owner's array is freed (and its memory reused) right after the call.
  u64* owned = new u64[3]{11, 22, 33};
  RendererCaptureList list = {owned, 3, 0};
  renderer_reflection_probes_set_capture_list(fx.r, 5, &list);
  delete[] owned;
  ASSERT_NE(fx.f->lists[5].handles, nullptr);
  EXPECT_EQ(fx.f->lists[5].count, 3u);
  EXPECT_EQ(fx.f->lists[5].handles[0], 11u);
  EXPECT_EQ(fx.f->lists[5].handles[2], 33u);
  EXPECT_EQ(fx.f->slots[0].priority, 1u);  // its bit: pending again
  // Another bit leaves it alone; a shorter list keeps only its own count.
  fx.f->slots[0].priority = 0;
  const u64 one = 7;
  list = {&one, 1, 0};
  renderer_reflection_probes_set_capture_list(fx.r, 6, &list);
  EXPECT_EQ(fx.f->slots[0].priority, 0u);
  renderer_reflection_probes_set_capture_list(fx.r, 5, &list);
  EXPECT_EQ(fx.f->lists[5].count, 1u);
  EXPECT_EQ(fx.f->lists[5].handles[0], 7u);
  renderer_reflection_probes_set_capture_list(fx.r, 32, &list);
  EXPECT_TRUE(fx.log.has("renderer_reflection_probes_set_capture_list: bit 32 is past 32"));
  EXPECT_EQ(fx.f->lists_set, 3u);  // the refused bit is not handed over
  // A probe with its own background cube captures no instances.
  ProbeSlot* s = &fx.f->slots[0];
  s->desc.background_cube = 1234;
  ProbeFaceView fv;
  probe_face_view(&fv, s, 0, 16);
  u64* got = nullptr;
  EXPECT_EQ(probe_collect_instances(fx.f, s, &fv, &got), 0u);
  EXPECT_EQ(got, nullptr);
}

// The probe calls belong to the feature: without it, or with another feature under its name, they
// make nothing and touch nothing.
TEST(ReflectionProbes, CallsNeedTheFeatureItself) {
  Arena* arena = nullptr;
  RendererState* r = renderer_test_state(&arena);
  RendererReflectionProbeDesc d = probe_desc(0, 2);
  const u64 list_handles[2] = {5, 6};
  const RendererCaptureList list = {list_handles, 2, 0};
  auto calls = [&]() {
    const u64 h = renderer_create_reflection_probe(r, &d);
    renderer_set_reflection_probe(r, (1ull << 32) | 0, &d);
    renderer_destroy_reflection_probe(r, (1ull << 32) | 0);
    renderer_reflection_probes_set_capture_list(r, 0, &list);
    return h;
  };
  EXPECT_EQ(calls(), 0u);
  EXPECT_EQ(renderer_reflection_probes_feature(r), nullptr);
  u8 other[sizeof(ReflectionProbesFeature)] = {};
  RendererFeatureDesc fd = {};
  fd.name = "qx_reflection_probes";
  fd.user_data = other;
  ASSERT_NE(renderer_add_feature(r, &fd), 0u);
  EXPECT_EQ(renderer_reflection_probes_feature(r), nullptr);
  EXPECT_EQ(calls(), 0u);
  u32 touched = 0;
  for (u8 b : other) touched += b != 0;
  EXPECT_EQ(touched, 0u);
  EXPECT_EQ(renderer_create_reflection_probe(nullptr, &d), 0u);
  arena_destroy(arena);
}

TEST(ReflectionProbes, BlockOrderAndFlags) {
  ProbesFixture fx(nullptr);
  ASSERT_NE(fx.f, nullptr);
  RendererReflectionProbeDesc big = probe_desc(0, 6), small = probe_desc(5, 1), faded = probe_desc(9, 0.5f);
  small.box_projection = 1;
  small.projection_size = v3{2, 4, 6};
  small.ambient_mode = RENDERER_REFLECTION_PROBE_AMBIENT_COLOR;
  small.ambient_color = v3{1, 0.5f, 0};
  small.ambient_color_energy = 2.0f;
  small.origin_offset = v3{0, 0.25f, 0};
  faded.fade = 1.0f;  // left out
  renderer_create_reflection_probe(fx.r, &big);
  renderer_create_reflection_probe(fx.r, &small);
  renderer_create_reflection_probe(fx.r, &faded);
  ProbesBlock b;
  probes_block_build(&b, fx.f);
  EXPECT_EQ(b.probe_count, 2u);
  EXPECT_EQ(b.tiles_per_row, 8u);
  EXPECT_EQ(b.max_mip, 7u);
  EXPECT_FLOAT_EQ(b.tile_uv[0], 0.125f);
  EXPECT_FLOAT_EQ(b.border_uv, 128.0f / 768.0f);
  EXPECT_FLOAT_EQ(b.inner_uv, 1.0f - 256.0f / 768.0f);
  const ProbesBlockEntry& e = b.entries[0];  // the smaller box first
  EXPECT_EQ(e.slot, 1u);
  EXPECT_EQ(e.flags, 2u | 4u);
  EXPECT_FLOAT_EQ(e.projection_half[2], 3.0f);
  EXPECT_FLOAT_EQ(e.capture_point[1], 1.25f);
  EXPECT_FLOAT_EQ(e.ambient[0], 2.0f);
  EXPECT_NEAR(e.ambient[1], 0.2140411f * 2.0f, 1e-5f);
  EXPECT_FLOAT_EQ(e.weight, 1.0f);
  EXPECT_EQ(b.entries[1].slot, 0u);
  EXPECT_FLOAT_EQ(b.entries[1].half_size[0], 3.0f);
}

// ---- on lavapipe ----------------------------------------------------------------------------------

namespace {

f32 half_to_f32(u16 h) {
  const u32 s = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  f32 v;
  if (e == 0) v = ldexpf((f32)m, -24);
  else if (e == 31) v = m ? NAN : INFINITY;
  else v = ldexpf((f32)(m | 1024), (i32)e - 25);
  return s ? -v : v;
}

std::vector<f32> read_rgba16f(GpuTexture t, u32 mip, u32 layer) {
  std::vector<u8> raw = gpu_test_read_texture(t, mip, layer, 8);
  std::vector<f32> out(raw.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    u16 h;
    memcpy(&h, raw.data() + i * 2, 2);
    out[i] = half_to_f32(h);
  }
  return out;
}

// The texel colours of the test cube: R by face, G by column, B by row.
u8 cube_texel(u32 face, u32 x, u32 y, u32 c) { return c == 0 ? (u8)(face * 40 + 10) : c == 1 ? (u8)(x * 16 + 4) : c == 2 ? (u8)(y * 16 + 2) : 255; }

void probes_capture_on_device() {
  ThreadContext ctx;
  ThreadContext* previous = tctx_get();
  tctx_create(&ctx, 0, 1, nullptr, nullptr, 64ull << 20, 64 << 10);
  tctx_set_current(&ctx);
  const u32 size = 16;
  RendererInitDesc d = {};
  d.view_count = 1;
  d.output_width = 64, d.output_height = 48;
  d.dynamic_quality_off = 1;
  d.quality_set = 1;
  d.quality_level = RENDERER_QUALITY_HIGH;
  d.reflection_probes_enabled = 1;
  const RendererReflectionProbesInitDesc pd = {size, 2, 3, 32, 4};  // four faces a frame
  memcpy(&d.probe_settings, &pd, sizeof(pd));
  RendererState* r = renderer_init(&d);
  ReflectionProbesFeature* f = renderer_reflection_probes_feature(r);
  CK(f != nullptr);
  if (!f) return;
  // The capture-load program is made but not required (nothing dispatches it): the five others are.
  const RendererFeatureRecord* rec = renderer_feature_get(r, f->feature);
  CK(rec && rec->required_pipeline_count == 1 && rec->required_compute_count == 4 && f->compute[4] != 0);
  for (u32 i = 0; rec && i < rec->required_compute_count; i++) CK(rec->required_compute[i] != f->compute[4]);
  std::vector<u8> faces(6 * size * size * 4);
  for (u32 fc = 0; fc < 6; fc++)
    for (u32 y = 0; y < size; y++)
      for (u32 x = 0; x < size; x++)
        for (u32 c = 0; c < 4; c++) faces[((fc * size + y) * size + x) * 4 + c] = cube_texel(fc, x, y, c);
  const GpuTexture cube = gpu_make_cubemap_rgba8(faces.data(), size, false);
  CK(cube != 0);
  RendererReflectionProbeDesc desc = probe_desc(0, 2);
  desc.background_cube = cube;
  desc.background_intensity = 1.0f / renderer_get_exposure(r);  // the background comes out as stored
  const u64 probe = renderer_create_reflection_probe(r, &desc);
  CK(probe != 0);
  Camera cam = {};
  CameraDesc cdesc = {};
  cdesc.pos = v3{0, 2, 5};
  cdesc.fov = 50.0f;
  camera_init(&cam, &cdesc);
  camera_update(&cam, 64, 48);
  RendererBeginFrameDesc fr = {};
  fr.camera = &cam;
  fr.views[0] = &cam;
  u32 max_faces = 0, frames = 0;
  for (; frames < 40 && !f->finished; frames++) {
    for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
    if (f->faces_this_frame > max_faces) max_faces = f->faces_this_frame;
  }
  gpu_wait_idle();
  CK(f->finished == 1);
  CK(f->faces_captured == 6);
  CK(max_faces == 4);  // the budget
  CK(f->slots[0].captured == 1 && f->slots[0].priority == 0);
  CK(f->last_instances == 0);
  // A finished ONCE probe is not captured again.
  for (u32 i = 0; i < 2; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  CK(f->faces_captured == 6);
  // The scratch cube holds the background cube texel for texel on every face.
  u32 off = 0;
  std::vector<f32> all;
  for (u32 fc = 0; fc < 6; fc++) {
    std::vector<f32> img = read_rgba16f(f->scratch_cube, 0, fc);
    CK(img.size() == size * size * 4);
    if (img.size() != size * size * 4) continue;
    for (u32 y = 0; y < size; y++)
      for (u32 x = 0; x < size; x++)
        for (u32 c = 0; c < 3; c++) {
          const f32 want = cube_texel(fc, x, y, c) / 255.0f;
          if (fabsf(img[(y * size + x) * 4 + c] - want) > 2e-3f) off++;
        }
    all.insert(all.end(), img.begin(), img.end());
  }
  CK(off == 0);
  if (off) fprintf(stderr, "scratch texels off: %u\n", off);
  // The atlas tile's level 0: the centre of the octahedral square looks along +Z (face 4).
  std::vector<f32> atlas = read_rgba16f(f->atlas, 0, 0);
  const u32 side = f->layout.atlas_side, tile = f->layout.tile;
  CK(atlas.size() == (size_t)side * side * 4);
  if (atlas.size() == (size_t)side * side * 4) {
    const u32 cx = tile / 2, cy = tile / 2;
    const f32* t = &atlas[((size_t)cy * side + cx) * 4];
    CK(fabsf(t[0] - cube_texel(4, 8, 8, 0) / 255.0f) < 4e-3f);
  }
  // The SH coefficients against numpy's projection of the same faces (level 0 is 16 x 16).
  gpu_begin_frame();
  gpu_queue_buffer_read(f->sh_buffer);
  gpu_end_frame();
  gpu_wait_idle();
  f32 sh[9 * 4] = {};
  CK(gpu_get_buffer_read(f->sh_buffer, 0, sh, sizeof(sh)) == 1);
  char path[] = "/tmp/qx_probe_sh_XXXXXX";
  const int fd = mkstemp(path);
  CK(fd >= 0 && all.size() == 6u * size * size * 4);
  if (fd >= 0) {
    CK(write(fd, all.data(), all.size() * 4) == (ssize_t)(all.size() * 4));
    close(fd);
    const std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/rendering_effects/sh_reference.py " + path + " 16";
    FILE* p = popen(cmd.c_str(), "r");
    f32 ref[27] = {};
    u32 got = 0;
    while (p && got < 27 && fscanf(p, "%f", &ref[got]) == 1) got++;
    if (p) pclose(p);
    unlink(path);
    CK(got == 27);
    u32 bad = 0;
    for (u32 k = 0; k < 9; k++)
      for (u32 c = 0; c < 3; c++)
        if (fabsf(sh[k * 4 + c] - ref[k * 3 + c]) > 1e-3f) {
          bad++;
          fprintf(stderr, "sh %u.%u: gpu %f numpy %f\n", k, c, sh[k * 4 + c], ref[k * 3 + c]);
        }
    CK(bad == 0);
    CK(fabsf(ref[0]) > 0.1f);  // not an empty cube
  }
  // Moving the probe recaptures it; an intensity change does not.
  const u32 before = f->faces_captured;
  desc.intensity = 5.0f;
  renderer_set_reflection_probe(r, probe, &desc);
  for (u32 i = 0; i < 2; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  CK(f->faces_captured == before);
  desc.position.x += 0.5f;
  renderer_set_reflection_probe(r, probe, &desc);
  for (u32 i = 0; i < 3; i++) {
    gpu_begin_frame();
    renderer_draw_frame(r, &fr);
    gpu_end_frame();
  }
  CK(f->faces_captured == before + 6 && f->finished == 2);
  gpu_wait_idle();
  renderer_destroy_reflection_probe(r, probe);
  gpu_destroy_texture(cube);
  tctx_set_current(previous);
}

}  // namespace

TEST(ReflectionProbes, CaptureOfABackgroundCubeOnTheDevice) { EXPECT_EQ(renderer_child(probes_capture_on_device), 0); }
