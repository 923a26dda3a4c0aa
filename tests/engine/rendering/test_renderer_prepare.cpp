// The prepare stage and the draw buckets: the frustum test against a brute-force corner test, the
// level-of-detail choice at its 5 % and 1.05x edges, transform words against an encoder written
// here, the transparent key; on lavapipe the lanes' buckets merged identically on 1, 2, 3, 4 and
// 8 lanes (mirrored instances resolved in their first frame), the motion countdown with history
// off and on, the transparent cap and order against std::stable_sort, and the bucket ceiling.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/lanes/os_lanes.h"
#include "test_renderer_instance_fixture.h"

static RendererFrustumSet box_frustum(f32 h) {
  RendererFrustumSet s = {};
  s.count = 1;
  const v4 p[6] = {{1, 0, 0, h}, {-1, 0, 0, h}, {0, 1, 0, h}, {0, -1, 0, h}, {0, 0, 1, h}, {0, 0, -1, h}};
  memcpy(s.planes[0], p, sizeof(p));
  return s;
}

TEST(RendererPrepare, FrustaTestAgainstCorners) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
  for (u32 round = 0; round < 2000; round++) {
    RendererFrustumSet s = {};
    s.count = round % 9;
    for (u32 i = 0; i < s.count; i++)
      for (u32 k = 0; k < 6; k++) {
        v4 p = {u(rng), u(rng), u(rng), 0};
        f32 n = sqrtf(p.x * p.x + p.y * p.y + p.z * p.z);
        s.planes[i][k] = v4{p.x / n, p.y / n, p.z / n, u(rng) * 2.0f};
      }
    f32 c[3] = {u(rng), u(rng), u(rng)};
    f32 box[6];
    for (u32 a = 0; a < 3; a++) {
      f32 e = fabsf(u(rng)) * 0.5f;
      box[a] = c[a] - e;
      box[3 + a] = c[a] + e;
    }
    u32 want = 0;
    for (u32 i = 0; i < s.count; i++) {
      bool meets = true;
      for (u32 k = 0; k < 6; k++) {
        bool all_out = true;
        for (u32 corner = 0; corner < 8; corner++) {
          f32 x = box[(corner & 1) ? 3 : 0], y = box[(corner & 2) ? 4 : 1], z = box[(corner & 4) ? 5 : 2];
          const v4& p = s.planes[i][k];
          if (p.x * x + p.y * y + p.z * z >= -p.w) all_out = false;
        }
        if (all_out) meets = false;
      }
      if (meets) want |= 1u << i;
    }
    ASSERT_EQ(renderer_frusta_test(&s, box), want) << round;
  }
}

TEST(RendererPrepare, LodChoiceEdges) {
  const f32 t[3] = {1e9f, 0.5f, 0.25f};
  struct Case {
    f32 cull;
    u32 current;
    f32 coverage, cull_coverage;
    u32 want;
  } cases[] = {
      {0, 2, 0.6f, 1, 0},        // finer at once past the threshold's 5 %
      {0, 2, 0.26f, 1, 2},       // above t[2] but inside 1.05 x t[2]: stays
      {0, 2, 0.2625f, 1, 1},     // exactly 1.05 x t[2]: finer
      {0, 0, 0.25f, 1, 1},       // from a finer row, e == t[2] walks on to row 1
      {0, 0, 0.1f, 1, 2},        // coarser at once
      {0, 7, 0.3f, 1, 1},        // a current row past the count counts as the last
      {0.1f, 0, 0.6f, 0.09f, 3}, // culled
      {0.1f, 3, 0.6f, 0.104f, 3},  // a culled instance comes back only at 1.05 c
      {0.1f, 3, 0.6f, 0.105f, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lod_choose(t, 4, 3, c.cull, c.current, c.coverage, c.cull_coverage), c.want)
        << c.current << " " << c.coverage << " " << c.cull_coverage;
  // Slack: the nearest switching distance, less the margins.
  EXPECT_FLOAT_EQ(lod_slack(t, 4, 2, 0, 0, 10.0f, 2.0f, 0), 6.0f - 10.0f * 1e-4f - 0.001f);
  EXPECT_FLOAT_EQ(lod_slack(t, 4, 2, 0, 1, 3.5f, 2.0f, 0), fabsf(3.5f - 0.952381f * 4.0f) - 3.5f * 1e-4f - 0.001f);
  EXPECT_FLOAT_EQ(lod_slack(t, 4, 2, 0, 0, 3.5f, 2.0f, 0), 0.5f - 3.5f * 1e-4f - 0.001f);
  EXPECT_FLOAT_EQ(lod_slack(t, 4, 1, 0.5f, 1, 10.0f, 2.0f, 4.0f), fabsf(10.0f - 4.0f / 0.525f) - 10.0f * 1e-4f - 0.001f);
  EXPECT_GT(lod_slack(t, 4, 1, 0, 0, 10.0f, 2.0f, 0), 1e37f);
  EXPECT_EQ(lod_slack(t, 4, 2, 0, 0, 4.0f, 2.0f, 0), 0.0f);
  // Per view: a scaled coverage, each view from its own previous byte; cull by the cull scale.
  u8 bytes[3] = {2, 0, 1};
  const f32 cov[3] = {0.3f, 0.3f, 0.01f};
  lod_choose_per_view(t, 4, 3, 0.05f, cov, 3, 1.0f, 1.0f, bytes);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 3);
}

// An encoder written from the record's description alone.
static u32 ref_snorm(f64 v) {
  v = v < -1 ? -1 : v > 1 ? 1 : v;
  f64 s = v * 32767.0;
  long q = s < 0 ? -(long)floor(-s + 0.5) : (long)floor(s + 0.5);
  return (u32)(q & 0xFFFF);
}
static u32 ref_half(f32 v) {
  u32 b;
  memcpy(&b, &v, 4);
  u32 sign = b >> 31, exp = (b >> 23) & 255, man = b & 0x7FFFFF;
  i32 e = (i32)exp - 127 + 15;
  if (e <= 0) return sign << 15;
  if (e >= 31) return sign << 15 | 0x7C00;
  return sign << 15 | (u32)e << 10 | man >> 13;
}
static void ref_encode(const RendererTransform& t, u32 out[6]) {
  f64 q[4] = {t.rotation[0], t.rotation[1], t.rotation[2], t.rotation[3]};
  f64 n = sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(n > 0) || !std::isfinite(n)) q[0] = q[1] = q[2] = 0, q[3] = 1, n = 1;
  f64 sgn = q[3] < 0 ? -1 : 1;
  for (f64& x : q) x = (f64)(f32)(x / n * sgn);  // the components are stored as floats
  memcpy(out, t.position, 12);
  out[3] = ref_snorm(q[0]) | ref_snorm(q[1]) << 16;
  out[4] = ref_half(t.scale[0]) | ref_snorm(q[2]) << 16;
  out[5] = ref_half(t.scale[1]) | ref_half(t.scale[2]) << 16;
}

TEST(RendererPrepare, TransformWordsAgainstReference) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<f32> u(-3.0f, 3.0f);
  std::vector<RendererTransform> ts;
  for (u32 i = 0; i < 500; i++) ts.push_back(RendererTransform{{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}});
  ts.push_back(RendererTransform{{1, 2, 3}, {0, 0, 0, 0}, {1, 1, 1}});          // zero: identity
  ts.push_back(RendererTransform{{1, 2, 3}, {NAN, 0, 0, 1}, {1, 1, 1}});        // NaN: identity
  ts.push_back(RendererTransform{{0, 0, 0}, {0, 0, 0.7071068f, -0.7071068f}, {-1, 1, 1}});
  for (const RendererTransform& t : ts) {
    u32 got[6], want[6];
    renderer_encode_transform(&t, got);
    ref_encode(t, want);
    for (u32 w = 0; w < 6; w++) ASSERT_EQ(got[w], want[w]) << w << " " << t.rotation[0] << " " << t.rotation[3];
  }
  u32 id[6];
  renderer_encode_transform(&ts[500], id);
  EXPECT_EQ(id[3], 0u);
  EXPECT_EQ(id[4] >> 16, 0u);
}

TEST(RendererPrepare, TransparentKeyOrder) {
  EXPECT_EQ(renderer_transparent_key(0, 20000, 5.0f), renderer_transparent_key(0, 16383, 5.0f));
  EXPECT_EQ(renderer_transparent_key(0, -20000, 5.0f), renderer_transparent_key(0, -16384, 5.0f));
  EXPECT_EQ(renderer_transparent_key(0, 0, -0.0f), renderer_transparent_key(0, 0, 0.0f));
  // Far before near, lower priority first, overridden last; the low 16 bits stay free.
  EXPECT_LT(renderer_transparent_key(0, 0, 10.0f), renderer_transparent_key(0, 0, 2.0f));
  EXPECT_LT(renderer_transparent_key(0, 0, 2.0f), renderer_transparent_key(0, 0, -3.0f));
  EXPECT_LT(renderer_transparent_key(0, 5, 1.0f), renderer_transparent_key(0, 6, 100.0f));
  EXPECT_LT(renderer_transparent_key(0, 16383, 1.0f), renderer_transparent_key(1, -16384, 100.0f));
  EXPECT_EQ(renderer_transparent_key(1, 3, 7.5f) & 0xFFFF, 0u);
}

static Camera test_camera() {
  Camera c = {};
  c.view.m[0] = c.view.m[5] = c.view.m[10] = c.view.m[15] = 1.0f;
  return c;
}

// One frame of the lane job on `lanes` lanes, run one after another on this thread.
static void run_prepare(RendererState* r, const Camera* cam, u32 lanes) {
  renderer_lane_scratch(r, lanes - 1);
  RendererLodContext ctx = {};
  for (u32 l = 0; l < lanes; l++) renderer_prepare_models_lane(r, cam, l, lanes, &ctx);
  renderer_store_lod_context(r, &ctx);
  for (u32 l = 0; l < lanes; l++) renderer_prepare_instances_lane(r, cam, l, lanes);
  renderer_merge_buckets(r, lanes);
}

struct MergedFrame {
  std::vector<u64> buckets;  // pipeline, first, count, start, binding, pass order per bucket
  std::vector<u32> words;
};

static MergedFrame capture(RendererState* r) {
  RendererPrepareState* p = renderer_prepare_state(r);
  MergedFrame m;
  for (u32 b = 0; b < p->bucket_count; b++) {
    const RendererBucket& x = p->buckets[b];
    m.buckets.insert(m.buckets.end(), {x.pipeline, x.first_index, x.index_count, x.start, x.count, x.binding, (u64)(i64)x.pass_order});
  }
  const u32* w = (const u32*)gpu_stream_buffer_ptr(&r->instance_indices);
  m.words.assign(w, w + p->visible + p->transparent_count);
  return m;
}

TEST(RendererPrepare, LanesMergeIdentically) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    RendererFrustumSet set = box_frustum(20.0f);
    renderer_set_camera_frusta(r, &set);
    Camera cam = test_camera();
    std::mt19937 rng(3);
    std::uniform_real_distribution<f32> u(-30.0f, 30.0f);
    u32 expected_visible = 0, mirrored = 0;
    std::vector<u64> handles;
    for (u32 i = 0; i < 300; i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      d.submesh = (i % 3) ? fx.quad : fx.tri;
      d.material = (i % 5) ? fx.material : fx.material2;
      d.transform.position[0] = u(rng), d.transform.position[1] = u(rng), d.transform.position[2] = u(rng);
      if (i % 7 == 0) d.transform.scale[0] = -1.0f;
      u64 h = renderer_instantiate_submesh(r, &d);
      handles.push_back(h);
      if (i % 11 == 0) renderer_submesh_instance_set_visible(r, h, 0);
      RendererSubmeshInstance* s = renderer_get_submesh_instance(r, h);
      f32 box[6] = {s->world_min[0], s->world_min[1], s->world_min[2], s->world_max[0], s->world_max[1], s->world_max[2]};
      bool in = renderer_frusta_test(&set, box) != 0 && (i % 11 != 0);
      expected_visible += in;
      mirrored += in && i % 7 == 0;
    }
    CK(mirrored > 0);
    MergedFrame one;
    bool first = true;
    for (u32 lanes : {1u, 2u, 3u, 4u, 8u}) {
      run_prepare(r, &cam, lanes);
      MergedFrame m = capture(r);
      CK(renderer_prepare_state(r)->visible == expected_visible);
      if (first) one = m, first = false;
      CK(m.buckets == one.buckets);
      CK(m.words == one.words);
      if (m.words != one.words) fprintf(stderr, "lanes %u differ\n", lanes);
    }
    // Mirrored instances drew with the reversed copy from their first frame.
    RendererSubmesh* quad = renderer_get_submesh(r, fx.quad);
    u32 fwd = quad->range.index_range.offset;
    u32 rev = geometry_pool_find_reversed(r->geometry, fwd);
    CK(rev != 0xFFFFFFFFu && rev != fwd);
    bool saw_rev = false;
    for (size_t i = 0; i < one.buckets.size(); i += 7) saw_rev |= one.buckets[i + 1] == rev;
    CK(saw_rev);
    // Buckets are ordered by pass order, pipeline, binding and their runs tile the list.
    u64 run = 0;
    for (size_t i = 0; i < one.buckets.size(); i += 7) {
      CK(one.buckets[i + 3] == run);
      run += one.buckets[i + 4];
      if (i) CK(one.buckets[i - 7] < one.buckets[i] || (one.buckets[i - 7] == one.buckets[i] && one.buckets[i - 2] <= one.buckets[i + 5]));
    }
  });
  EXPECT_EQ(fails, 0);
}

// The instance phase draws exactly the instances renderer_frusta_test keeps, whatever its own
// test's layout: random frusta (0 to 8 of them, some planes NaN), axis frusta whose planes boxes
// touch exactly, flat boxes and boxes with NaN or infinite corners.
TEST(RendererPrepare, InstancePhaseCullsAsTheFrustaTest) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    Camera cam = test_camera();
    std::mt19937 rng(19);
    std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
    std::vector<u64> handles;
    for (u32 i = 0; i < 300; i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      d.material = (i % 3) ? fx.material : fx.material2;
      handles.push_back(renderer_instantiate_submesh(r, &d));
    }
    for (u32 round = 0; round < 36; round++) {
      RendererFrustumSet s = {};
      const bool axes = round % 4 == 3;
      s.count = axes ? 1 + round % 3 : round % 9;
      for (u32 i = 0; i < s.count; i++)
        for (u32 k = 0; k < 6; k++) {
          v4 p = {u(rng), u(rng), u(rng), 0};
          f32 n = sqrtf(p.x * p.x + p.y * p.y + p.z * p.z);
          s.planes[i][k] = v4{p.x / n, p.y / n, p.z / n, u(rng) * 2.0f};
          if (round % 5 == 1 && k == i % 6) s.planes[i][k].x = NAN;
        }
      if (axes) s.planes[0][0] = v4{1, 0, 0, 0.5f}, s.planes[0][1] = v4{-1, 0, 0, 0.5f}, s.planes[0][2] = v4{0, 1, 0, 0.5f},
                s.planes[0][3] = v4{0, -1, 0, 0.5f}, s.planes[0][4] = v4{0, 0, 1, 0.5f}, s.planes[0][5] = v4{0, 0, -1, 0.5f};
      renderer_set_camera_frusta(r, &s);
      std::vector<u32> want;
      for (u32 i = 0; i < handles.size(); i++) {
        f32 box[6];
        for (u32 a = 0; a < 3; a++) {
          f32 c = u(rng), e = fabsf(u(rng)) * 0.5f;
          box[a] = c - e, box[3 + a] = c + e;
        }
        if (i % 6 == 1) box[3] = -0.5f, box[0] = -0.75f;  // the face on x = -0.5
        if (i % 6 == 2) box[0] = 0.5f, box[3] = 0.5f;     // flat, on x = 0.5
        if (i % 6 == 3) box[3] = nextafterf(-0.5f, -1.0f), box[0] = -0.75f;
        if (i % 17 == 4) box[i % 6] = NAN;
        if (i % 19 == 5) box[3 + i % 3] = INFINITY;
        RendererSubmeshInstance* y = renderer_get_submesh_instance(r, handles[i]);
        memcpy(y->world_min, box, 12);
        memcpy(y->world_max, box + 3, 12);
        if (renderer_frusta_test(&s, box)) want.push_back((u32)handles[i]);
      }
      run_prepare(r, &cam, 1 + round % 3);
      MergedFrame m = capture(r);
      std::sort(m.words.begin(), m.words.end());
      CK(m.words == want);
      if (m.words != want) fprintf(stderr, "round %u: %zu drawn, %zu kept by the test\n", round, m.words.size(), want.size());
    }
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererPrepare, MotionCountdown) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    RendererFrustumSet set = box_frustum(20.0f);
    renderer_set_camera_frusta(r, &set);
    Camera cam = test_camera();
    RendererSubmeshInstanceDesc id = fx.desc();
    u64 h = renderer_instantiate_submesh(r, &id);
    RendererPrepareState* p = renderer_prepare_state(r);
    auto written = [&]() {
      run_prepare(r, &cam, 1);
      return p->lanes[0].transform_range[1] - p->lanes[0].transform_range[0];
    };
    // History off: the frame of the move and the next three frames write 6 words.
    r->frame->motion_needed_last = 0;
    std::vector<u32> got, motion;
    for (u32 f = 0; f < 6; f++) {
      got.push_back(written());
      motion.push_back(p->motion_draw_count);
    }
    CK((got == std::vector<u32>{6, 6, 6, 6, 0, 0}));
    // The motion draw list names the bucket while its instance still counts down.
    CK((motion == std::vector<u32>{1, 1, 1, 0, 0, 0}));
    CK(p->motion_draws[0].base == p->buckets[0].start && p->motion_draws[0].count == 1);
    // History on: 12 words; the move's frame keeps the old transform in words 6..11.
    r->frame->motion_needed_last = 1;
    RendererTransform old = renderer_get_submesh_instance(r, h)->transform;
    RendererTransform moved = old;
    moved.position[0] += 2.0f;
    renderer_submesh_instance_set_transform(r, h, &moved);
    const u32* w = (const u32*)gpu_stream_buffer_ptr(&r->transforms) + (u32)*renderer_instance_transform_alloc(r, (u32)h);
    u32 enc_old[6], enc_new[6];
    renderer_encode_transform(&old, enc_old);
    renderer_encode_transform(&moved, enc_new);
    got.clear();
    got.push_back(written());
    CK(memcmp(w, enc_new, 24) == 0 && memcmp(w + 6, enc_old, 24) == 0);
    for (u32 f = 0; f < 5; f++) {
      got.push_back(written());
      if (f == 0) CK(memcmp(w + 6, enc_new, 24) == 0);
    }
    CK((got == std::vector<u32>{12, 12, 12, 12, 0, 0}));
    for (u32 v : got) fprintf(stderr, "%u ", v);
    fprintf(stderr, "\n");
  });
  EXPECT_EQ(fails, 0);
}

TEST(RendererPrepare, TransparentCapAndOrder) {
  int fails = renderer_child([] {
    RendererInitDesc d = {};
    d.max_transparent_instances = 3;
    InstanceFixture fx(&d);
    RendererState* r = fx.r;
    RenderLogCapture log;
    log.install();
    // Lane 0 holds two draws, lane 1 two passes of one instance: both passes go, 2 dropped.
    std::vector<RendererTransparentDraw> l0 = {{renderer_transparent_key(0, 0, 5.0f), 1, 0, 0, 6, 0, 0},
                                               {renderer_transparent_key(0, 0, 9.0f), 2, 0, 0, 6, 0, 0}};
    std::vector<RendererTransparentDraw> l1 = {{renderer_transparent_key(0, 0, 1.0f), 3, 0, 0, 6, 0, 0},
                                               {renderer_transparent_key(0, 0, 1.0f), 3, 1, 0, 6, 0, 0}};
    renderer_lane_scratch(r, 1);
    RendererPrepareState* p = renderer_prepare_state(r);
    for (u32 l = 0; l < 2; l++) {
      std::vector<RendererTransparentDraw>& v = l ? l1 : l0;
      RendererLaneScratch* k = &p->lanes[l];
      k->transparent.items = v.data();
      k->transparent.count = (u32)v.size();
      k->transparent_dropped = 0;
    }
    renderer_merge_buckets(r, 2);
    CK(p->transparent_count == 2 && p->dropped == 2);
    CK(log.count("renderer: 2 transparent draws past RendererInitDesc.max_transparent_instances (3) this frame; dropped") == 1);
    const u32* w = (const u32*)gpu_stream_buffer_ptr(&r->instance_indices) + p->transparent_base;
    CK(w[0] == 2 && w[1] == 1);  // far before near
    log.remove();
    for (u32 l = 0; l < 2; l++) p->lanes[l].transparent = RendererLaneList<RendererTransparentDraw>{};
  });
  EXPECT_EQ(fails, 0);
  // The order against std::stable_sort on (override, priority, depth) with ties in list order.
  int fails2 = renderer_child([] {
    RendererInitDesc d = {};
    d.max_transparent_instances = 8000;
    InstanceFixture fx(&d);
    RendererState* r = fx.r;
    std::mt19937 rng(5);
    std::vector<RendererTransparentDraw> lanes[3];
    struct Ref {
      u32 ov;
      i32 pri;
      f32 depth;
      u32 slot;
    };
    std::vector<Ref> ref;
    u32 slot = 0;
    for (u32 l = 0; l < 3; l++)
      for (u32 i = 0; i < 2000; i++) {
        Ref x = {(u32)(rng() % 8 == 0), (i32)(rng() % 5) - 2, (f32)(rng() % 50) * 0.5f - 5.0f, slot++};
        ref.push_back(x);
        lanes[l].push_back(RendererTransparentDraw{renderer_transparent_key(x.ov, x.pri, x.depth), x.slot, 0, 0, 3, 0, 0});
      }
    renderer_lane_scratch(r, 2);
    RendererPrepareState* p = renderer_prepare_state(r);
    for (u32 l = 0; l < 3; l++) {
      p->lanes[l].transparent.items = lanes[l].data();
      p->lanes[l].transparent.count = (u32)lanes[l].size();
    }
    renderer_merge_buckets(r, 3);
    std::stable_sort(ref.begin(), ref.end(), [](const Ref& a, const Ref& b) {
      if (a.ov != b.ov) return a.ov < b.ov;
      if (a.pri != b.pri) return a.pri < b.pri;
      return a.depth > b.depth;
    });
    CK(p->transparent_count == 6000);
    const u32* w = (const u32*)gpu_stream_buffer_ptr(&r->instance_indices) + p->transparent_base;
    u32 bad = 0;
    for (u32 j = 0; j < 6000; j++) bad += w[j] != ref[j].slot;
    CK(bad == 0);
    for (u32 l = 0; l < 3; l++) p->lanes[l].transparent = RendererLaneList<RendererTransparentDraw>{};
  });
  EXPECT_EQ(fails2, 0);
}

TEST(RendererPrepare, BucketCeilingLoggedOnce) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    RenderLogCapture log;
    log.install();
    RendererLaneScratch* k = renderer_lane_scratch(r, 0);
    u32 made = 0, dropped = 0;
    for (u32 i = 0; i < 65540; i++) {
      u16 b = renderer_lane_bucket_add(r, k, 1, i * 3, 3, 0, 7, 0, 0);
      if (b == 0xFFFF) dropped++;
      else made++;
    }
    CK(made == 65534 && dropped == 6);
    // An existing key is still found past the ceiling.
    CK(renderer_lane_bucket_add(r, k, 1, 300, 3, 0, 7, 0, 0) == 100);
    CK(log.count("renderer: draw bucket ceiling (65534) reached") == 1);
    log.remove();
  });
  EXPECT_EQ(fails, 0);
}

// The frame driver's prepare runs the lane job: only the instance inside the camera's frustum
// reaches the instance index list.
TEST(RendererPrepare, FramePrepareCullsWithTheCamera) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 1, 5};
    cd.target = v3{0, 0, 0};
    cd.fov = 60.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    const f32 places[3][3] = {{0, 0, 0}, {0, 0, 40}, {100, 0, 0}};
    u64 h[3];
    for (u32 i = 0; i < 3; i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      memcpy(d.transform.position, places[i], 12);
      h[i] = renderer_instantiate_submesh(r, &d);
    }
    RendererBeginFrameDesc fd = {};
    fd.camera = &cam;
    r->frame->camera = cam;
    tctx_set_current(nullptr);  // the fixture's context has no lane group: prepare on this thread alone
    renderer_prepare(r, &fd);
    tctx_set_current(&fx.ctx);
    RendererPrepareState* p = renderer_prepare_state(r);
    CK(p->visible == 1 && p->bucket_count == 1);
    CK(((const u32*)gpu_stream_buffer_ptr(&r->instance_indices))[0] == (u32)h[0]);
  });
  EXPECT_EQ(fails, 0);
}

// A model instance with two rows: the coarser row at once past the switch coverage, the finer one
// back only 5 % above it; an unchanged context re-evaluates only past the valid-until travel.
TEST(RendererPrepare, ModelInstanceLodRows) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    const u64 e0[2] = {fx.quad, 0}, e1[2] = {fx.tri, 0};
    u64 m0 = create_model(r, e0, 1, 0), m1 = create_model(r, e1, 1, 0);
    RendererModelInstanceDesc d = {};
    d.model = m0;
    d.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    u64 h = model_instantiate(r, &d);
    add_lod(r, h, m1, 0.5f);
    RendererModelInstance* mi = renderer_get_model_instance(r, h);
    RendererFrustumSet set = box_frustum(1000.0f);
    renderer_set_camera_frusta(r, &set);
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 0, 10};
    cd.fov = 60.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    auto row_visible = [&](u32 row) {
      const ModelInstanceLodMesh& m = mi->lods.items[row].meshes.items[0];
      return (renderer_get_submesh_instance(r, m.instances.items[0])->flags & RENDERER_INSTANCE_VISIBLE) != 0;
    };
    cam.lod_origin = v3{0, 0, 1};
    run_prepare(r, &cam, 1);
    RendererPrepareState* p = renderer_prepare_state(r);
    const f32* b = mi->world_bounds;
    f32 ex = b[3] - b[0], ey = b[4] - b[1], ez = b[5] - b[2];
    f32 rad = 0.5f * sqrtf(ex * ex + ey * ey + ez * ez);
    f32 cz = 0.5f * (b[2] + b[5]);
    f32 dswitch = rad / (p->lod.lod_tangent * 0.5f);  // coverage 0.5
    CK(mi->current_lod == 0 && row_visible(0) && !row_visible(1));
    struct Step {
      f32 distance;  // in switch distances
      u32 row;
    } steps[] = {{0.8f, 0}, {1.2f, 1}, {0.97f, 1}, {0.9f, 0}, {1.01f, 1}};
    for (const Step& s : steps) {
      cam.lod_origin = v3{0, 0, cz + s.distance * dswitch};
      run_prepare(r, &cam, 1);
      CK(mi->current_lod == s.row && row_visible(s.row) && !row_visible(1 - s.row));
      if (mi->current_lod != s.row) fprintf(stderr, "at %.2f: row %u\n", s.distance, mi->current_lod);
    }
    // Valid until: a small move inside the slack leaves the stamp; the stamp is the travel plus slack.
    f64 stamp = *renderer_model_instance_stamp(r, h);
    CK(stamp > p->lod.travel && stamp < 1e300);
    cam.lod_origin.z += 0.001f;
    run_prepare(r, &cam, 1);
    CK(*renderer_model_instance_stamp(r, h) == stamp);
    // A one-row instance without cull coverage is done for good (1e300) until something changes.
    u64 h1 = model_instantiate(r, &d);
    run_prepare(r, &cam, 1);
    CK(*renderer_model_instance_stamp(r, h1) == 1e300);
  });
  EXPECT_EQ(fails, 0);
}

// Shadow bucketing with a test provider's setup: cascade containment drops a contained caster's
// second view, a hidden instance with hidden_shadow casts without drawing, a static caster goes to
// the cached view being refreshed, dynamic casters inside a cached view leave dirty rectangles, and
// a static caster leaving a kept view calls the invalidate hook.
// The provider's user is the fixture (its static-shadow hook); the probe is found by itself.
struct ShadowProbe {
  u32 calls = 0, mask = 0;
  static ShadowProbe* current;
  static void invalidate(void*, u32 m) {
    current->calls++;
    current->mask |= m;
  }
};
ShadowProbe* ShadowProbe::current = nullptr;

TEST(RendererPrepare, ShadowBucketsWithATestProvider) {
  int fails = renderer_child([] {
    RendererInitDesc id = {};
    id.shadows_enabled = 1;
    InstanceFixture fx(&id);
    RendererState* r = fx.r;
    ShadowProbe probe;
    ShadowProbe::current = &probe;
    r->shadow_provider.invalidate = ShadowProbe::invalidate;
    RendererFrustumSet cams = box_frustum(1000.0f);
    renderer_set_camera_frusta(r, &cams);
    Camera cam = test_camera();
    const f32 xs[4] = {0, 50, 0, 0};
    u64 h[4];
    for (u32 i = 0; i < 4; i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      d.transform.position[0] = xs[i], d.transform.position[1] = 0, d.transform.position[2] = 0;
      d.casts_shadow = 1;
      d.static_shadow = i == 3;
      h[i] = renderer_instantiate_submesh(r, &d);
    }
    renderer_submesh_instance_set_hidden_shadow(r, h[2], 1);
    renderer_submesh_instance_set_visible(r, h[2], 0);
    RendererShadowSetup s = {};
    s.view_count = 2;
    RendererFrustumSet sf = box_frustum(100.0f);
    memcpy(s.frusta[0], sf.planes[0], sizeof(v4) * 6);
    memcpy(s.frusta[1], sf.planes[0], sizeof(v4) * 6);
    for (u32 v = 0; v < 2; v++) {
      s.view_proj[v].m[0] = s.view_proj[v].m[5] = s.view_proj[v].m[10] = 0.01f;
      s.view_proj[v].m[15] = 1.0f;
      s.view_records[v][0] = 512.0f * v, s.view_records[v][2] = s.view_records[v][3] = 512.0f;
    }
    s.light_matrix.m[0] = s.light_matrix.m[5] = s.light_matrix.m[10] = s.light_matrix.m[15] = 1.0f;
    const f32 contained[4] = {-5, -5, 5, 5};
    memcpy(s.containment[0], contained, 16);
    s.containment_mask = 0x2;
    s.refreshed_cached_views = 0x1;
    renderer_publish_shadow_setup(r, &s);
    run_prepare(r, &cam, 2);
    RendererPrepareState* p = renderer_prepare_state(r);
    CK(p->visible == 3 && p->shadow_bucket_count == 2);
    const u32* w = (const u32*)gpu_stream_buffer_ptr(&r->shadow_indices);
    std::vector<u32> dynamic_words, cached_words;
    for (u32 b = 0; b < p->shadow_bucket_count; b++) {
      const RendererShadowBucket& x = p->shadow_buckets[b];
      (x.cached ? cached_words : dynamic_words).assign(w + x.start, w + x.start + x.count);
    }
    const u32 s0 = (u32)h[0], s1 = (u32)h[1], s2 = (u32)h[2], s3 = (u32)h[3];
    CK((dynamic_words == std::vector<u32>{s0 << 4, s1 << 4, s1 << 4 | 1, s2 << 4}));
    CK((cached_words == std::vector<u32>{s3 << 4}));
    CK(renderer_get_submesh_instance(r, h[3])->static_cascades == 1);
    // Dirty rectangles of the dynamic casters inside cached view 0 (pixels, widened by one).
    const f32 want[4] = {252, 252, 388, 260};
    CK(memcmp(p->dirty_rects[0], want, 16) == 0);
    CK(p->dirty_rects[1][2] == 0);
    CK(probe.calls == 0);
    // Kept from now on: the static caster leaving every shadow view invalidates view 0.
    s.kept_cached_views = 0x1;
    s.refreshed_cached_views = 0;
    renderer_publish_shadow_setup(r, &s);
    run_prepare(r, &cam, 1);
    CK(probe.calls == 0);
    RendererTransform far = fx.desc().transform;
    far.position[0] = 500;
    renderer_submesh_instance_set_transform(r, h[3], &far);
    run_prepare(r, &cam, 1);
    CK(probe.calls == 1 && probe.mask == 1);
  });
  EXPECT_EQ(fails, 0);
  // Without a shadow index reserve the frame drops its shadow draws and keeps its opaque ones.
  fails = renderer_child([] {
    RendererInitDesc id = {};
    id.shadows_enabled = 1;
    id.max_shadow_caster_instances = 1;  // 4 words: one caster in each of four views
    InstanceFixture fx(&id);
    RendererState* r = fx.r;
    RendererFrustumSet cams = box_frustum(1000.0f);
    renderer_set_camera_frusta(r, &cams);
    Camera cam = test_camera();
    RendererSubmeshInstanceDesc d = fx.desc();
    d.casts_shadow = 1;
    for (u32 i = 0; i < 5; i++) renderer_instantiate_submesh(r, &d);
    RendererShadowSetup s = {};
    s.view_count = 1;
    RendererFrustumSet sf = box_frustum(100.0f);
    memcpy(s.frusta[0], sf.planes[0], sizeof(v4) * 6);
    renderer_publish_shadow_setup(r, &s);
    RenderLogCapture log;
    log.install();
    run_prepare(r, &cam, 1);
    log.remove();
    RendererPrepareState* p = renderer_prepare_state(r);
    CK(log.count("renderer: shadow indices need 5 but the reserve is short -- raise max_shadow_caster_instances or "
                 "max_batch_instances. dropping this frame's shadow draws") == 1);
    CK(p->visible == 5 && p->bucket_count == 1 && p->shadow_bucket_count == 0 && p->shadow_total == 0);
  });
  EXPECT_EQ(fails, 0);
}

// The lane job on real lane threads (4 lanes meeting at their barriers) merges what one lane does.
TEST(RendererPrepare, LaneJobOnThreadsMatchesOneLane) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    RendererFrustumSet set = box_frustum(20.0f);
    renderer_set_camera_frusta(r, &set);
    Camera cam = test_camera();
    std::mt19937 rng(9);
    std::uniform_real_distribution<f32> u(-30.0f, 30.0f);
    for (u32 i = 0; i < 500; i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      d.submesh = (i % 2) ? fx.quad : fx.tri;
      d.material = (i % 3) ? fx.material : fx.material2;
      d.transform.position[0] = u(rng), d.transform.position[1] = u(rng), d.transform.position[2] = u(rng);
      if (i % 9 == 0) d.transform.scale[1] = -2.0f;
      renderer_instantiate_submesh(r, &d);
    }
    const u32 lanes = 4;
    LaneGroup* group = new LaneGroup();
    std::vector<ThreadContext> ctx(lanes);
    for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 16ull << 20, 64ull << 10);
    ThreadContext* before = tctx_get();
    std::vector<std::thread> threads;
    for (u32 i = 1; i < lanes; ++i)
      threads.emplace_back([&, i] {
        tctx_set_current(&ctx[i]);
        renderer_prepare_lane(r, &cam, i, lanes);
        tctx_set_current(nullptr);
      });
    tctx_set_current(&ctx[0]);
    renderer_prepare_lane(r, &cam, 0, lanes);
    tctx_set_current(before);
    for (auto& t : threads) t.join();
    MergedFrame wide = capture(r);
    run_prepare(r, &cam, 1);
    MergedFrame one = capture(r);
    CK(!one.words.empty() && wide.buckets == one.buckets && wide.words == one.words);
    for (u32 i = 0; i < lanes; ++i) {
      arena_destroy(ctx[i].temp[0]);
      arena_destroy(ctx[i].temp[1]);
    }
    delete group;
  });
  EXPECT_EQ(fails, 0);
}

// Bucket order across lanes (an extra pass with a negative order first, then pipeline and binding)
// and the zone names of bucket draws (small buckets of one pipeline share a ".rest" zone).
TEST(RendererPrepare, BucketOrderAndZoneNames) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    RendererLaneScratch* k0 = renderer_lane_scratch(r, 1) - 1;
    RendererLaneScratch* k1 = k0 + 1;
    for (RendererLaneScratch* k : {k0, k1}) {
      k->buckets.count = 0;
      memset(k->bucket_hash, 0xFF, 2ull * k->bucket_hash_slots);
    }
    renderer_lane_bucket_add(r, k0, 2, 0, 3, 0, 9, 0, 0);
    renderer_lane_bucket_add(r, k0, 1, 0, 3, 0, 9, 0, 0);
    renderer_lane_bucket_add(r, k0, 1, 0, 3, 0, 4, 0, 0);
    renderer_lane_bucket_add(r, k1, 3, 0, 3, 0, 9, -1, 1);
    renderer_lane_bucket_add(r, k1, 2, 0, 3, 0, 9, 0, 0);  // the same key as lane 0's first
    renderer_merge_buckets(r, 2);
    RendererPrepareState* p = renderer_prepare_state(r);
    CK(p->bucket_count == 4);
    const u32 pipes[4] = {3, 1, 1, 2};
    const u64 binds[4] = {9, 4, 9, 9};
    for (u32 b = 0; b < 4 && b < p->bucket_count; b++) CK(p->buckets[b].pipeline == pipes[b] && p->buckets[b].binding == binds[b]);
    CK(renderer_bucket_find(r, 2, 0, 3, 9) == 3 && renderer_bucket_find(r, 5, 0, 3, 9) == 0xFFFF);
    RendererBucket b = {};
    b.pipeline = 0;
    b.first_index = 120;
    b.index_count = 30;
    b.count = 1000;
    const char* small = renderer_bucket_zone_name(r, &b);
    const char* name = r->pipeline_entry_count ? r->pipeline_entries[0].name : "";
    const char* slash = strrchr(name, '/');
    std::string base = std::string("m.") + (slash ? slash + 1 : name) + "#0";
    CK(std::string(small) == base + ".rest");
    b.first_index = 999;
    CK(renderer_bucket_zone_name(r, &b) == small);  // one zone for every small bucket of the pipeline
    b.index_count = 300;
    CK(std::string(renderer_bucket_zone_name(r, &b)) == base + ".999");
    for (RendererLaneScratch* k : {k0, k1}) {
      k->buckets.count = 0;
      memset(k->bucket_hash, 0xFF, 2ull * k->bucket_hash_slots);
    }
  });
  EXPECT_EQ(fails, 0);
}

namespace {

struct FitProbe {
  u32 fits = 0, applies = 0, work_seen = 0;
  v3 light = {};
  static FitProbe* current;
  static void fit(void*, const Camera*, const SceneDirectionalLight* light, RendererShadowSetup* s, void* work) {
    current->fits++;
    current->light = light->direction;
    s->view_count = 2;
    RendererFrustumSet f = box_frustum(100.0f);
    for (u32 v = 0; v < 2; v++) {
      memcpy(s->frusta[v], f.planes[0], sizeof(v4) * 6);
      s->view_proj[v].m[0] = s->view_proj[v].m[5] = s->view_proj[v].m[10] = 0.01f;
      s->view_proj[v].m[15] = 1.0f;
      s->view_records[v][0] = 512.0f * v, s->view_records[v][2] = s->view_records[v][3] = 512.0f;
    }
    s->light_matrix.m[0] = s->light_matrix.m[5] = s->light_matrix.m[10] = s->light_matrix.m[15] = 1.0f;
    if (work) memset(work, 0xAB, 64);
  }
  static void apply(void*, void* work) {
    current->applies++;
    current->work_seen += work && ((const u8*)work)[63] == 0xAB;
  }
};
FitProbe* FitProbe::current = nullptr;

}  // namespace

// The active shadow provider's setup hook fills the frame's shadow views (with the shadow light's
// record and its work buffer) before the lanes cull, and its commit hook runs once a frame after
// the models phase: casters inside both views are bucketed for both.
TEST(RendererPrepare, ShadowProviderSetupEachFrame) {
  int fails = renderer_child([] {
    RendererInitDesc id = {};
    id.shadows_enabled = 1;
    InstanceFixture fx(&id);
    RendererState* r = fx.r;
    FitProbe probe;
    FitProbe::current = &probe;
    RendererFeatureDesc fd = {};
    fd.name = "test_shadow_provider";
    fd.lighting_slots = 1u << RENDERER_LIGHTING_SHADOW;
    fd.record[RENDERER_PHASE_OVERLAY] = rt_record_nothing;
    u32 feature = renderer_add_feature(r, &fd);
    CK(feature != 0);
    RendererShadowProviderDesc pd = {};
    pd.atlas_format = GPU_TEXTURE_FORMAT_R32F;
    pd.view_count = 2;
    pd.work_size = 64;
    pd.fit = FitProbe::fit;
    pd.apply = FitProbe::apply;
    CK(renderer_set_shadow_provider(r, feature, &pd) == GPU_TEXTURE_FORMAT_R32F);
    for (u32 i = 0; i < 2; i++) {
      RendererSubmeshInstanceDesc d = fx.desc();
      d.transform.position[0] = (f32)i, d.transform.position[1] = 0, d.transform.position[2] = -5;
      d.casts_shadow = 1;
      CK(renderer_instantiate_submesh(r, &d) != 0);
    }
    Camera cam = {};
    CameraDesc cd = {};
    cd.pos = v3{0, 0, 10};
    cd.fov = 60.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 64, 48);
    RendererBeginFrameDesc fr = {};
    fr.camera = &cam;
    for (u32 i = 0; i < 3; i++) {
      gpu_begin_frame();
      renderer_draw_frame(r, &fr);
      gpu_end_frame();
    }
    RendererPrepareState* p = renderer_prepare_state(r);
    CK(probe.fits == 3 && probe.applies == 3 && probe.work_seen == 3 && p->shadow_setups == 3);
    const v3 sun = r->scene.lights.directional[0].direction;
    CK(probe.light.x == sun.x && probe.light.y == sun.y && probe.light.z == sun.z);
    CK(p->has_setup && p->setup.view_count == 2 && p->shadow_frusta.count == 2);
    CK(p->shadow_total == 4);  // two casters in two views
  });
  EXPECT_EQ(fails, 0);
}

// A skinned row's instances get new world boxes: the model instance's box while they share its
// transform, else the model's local box under their own transform (a non-unit quaternion: the
// rotation is that of the normalised one).
TEST(RendererPrepare, SkinnedRowBounds) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    const u64 e0[2] = {fx.quad, 0};
    u64 m0 = create_model(r, e0, 1, 0);
    renderer_get_model(r, m0)->meshes.items[0].skinned = 1;
    RendererModelInstanceDesc d = {};
    d.model = m0;
    d.transform = RendererTransform{{1, 2, 3}, {0, 0, 0, 1}, {1, 1, 1}};
    u64 h = model_instantiate(r, &d);
    RendererModelInstance* mi = renderer_get_model_instance(r, h);
    CK(mi && mi->lods.count == 1);
    RendererSubmeshInstance* y = renderer_get_submesh_instance(r, mi->lods.items[0].meshes.items[0].instances.items[0]);
    CK(y != nullptr);
    y->flags |= RENDERER_INSTANCE_SHARED_TRANSFORM;
    for (u32 k = 0; k < 6; k++) mi->world_bounds[k] = (f32)k - 10.0f;
    model_instance_refresh_row_bounds(r, mi, 0);
    CK(y->world_min[0] == -10.0f && y->world_max[2] == -5.0f);
    model_instance_refresh_row_bounds(r, mi, 5);  // past the rows: nothing
    // Its own transform: 90 degrees about z from the quaternion (0, 0, 2, 2), scale (2, 1, 1).
    y->flags &= (u8)~RENDERER_INSTANCE_SHARED_TRANSFORM;
    y->transform = RendererTransform{{10, 0, 0}, {0, 0, 2, 2}, {2, 1, 1}};
    const f32 local[6] = {-1, -0.5f, 0, 1, 0.5f, 0.25f};
    memcpy(mi->local_bounds, local, sizeof(local));
    model_instance_refresh_row_bounds(r, mi, 0);
    // x' = -y, y' = 2x: x' in [-0.5, 0.5] + 10, y' in [-2, 2], z unchanged.
    const f32 want[6] = {9.5f, -2.0f, 0.0f, 10.5f, 2.0f, 0.25f};
    for (u32 k = 0; k < 3; k++) {
      CK(fabsf(y->world_min[k] - want[k]) < 1e-5f);
      CK(fabsf(y->world_max[k] - want[3 + k]) < 1e-5f);
    }
  });
  EXPECT_EQ(fails, 0);
}

// Per-view shadow LODs: two shadow views of different resolution cast one instance from two rows
// (the far view's row drawn for shadows only, bit 7, with the instance's transform); the 5 % rule
// keeps a view on its row; both views back on the current row leave the other row undrawn.
TEST(RendererPrepare, ShadowLodsPerView) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    const u64 e0[2] = {fx.quad, 0}, e1[2] = {fx.tri, 0};
    u64 m0 = create_model(r, e0, 1, 0), m1 = create_model(r, e1, 1, 0);
    RendererModelInstanceDesc d = {};
    d.model = m0;
    d.transform = RendererTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    d.casts_shadow = 1;
    u64 h = model_instantiate(r, &d);
    add_lod(r, h, m1, 0.5f);
    RendererModelInstance* mi = renderer_get_model_instance(r, h);
    CK(mi && mi->lods.count == 2 && mi->current_lod == 0);
    auto bits = [&](u32 row) {
      const ModelInstanceLodMesh& m = mi->lods.items[row].meshes.items[0];
      return (u32)renderer_get_submesh_instance(r, m.instances.items[0])->shadow_bits;
    };
    struct Step {
      f32 scales[2];  // coverage per view (scale 1)
      u32 activated;
      u32 row0, row1;  // expected flags
    } steps[] = {
        {{1.0f, 0.2f}, 1, 0x0D, 0x82},  // view 0 near (row 0), view 1 far (row 1, shadows only); views 2, 3 unused
        {{1.0f, 0.51f}, 0, 0x0D, 0x82},  // within 5 %: view 1 stays on row 1
        {{1.0f, 0.53f}, 0, 0x0F, 0x0F},  // past 5 %: both views on row 0, row 1 drawn by none
        {{0.2f, 0.2f}, 1, 0x0C, 0x83},
    };
    for (const Step& s : steps) {
      u32 a = model_instance_choose_shadow_lods(r, mi, s.scales, 2, 1.0f);
      CK(a == s.activated && mi->lods.items[0].row_flags == s.row0 && mi->lods.items[1].row_flags == s.row1);
      CK(bits(0) == s.row0 && bits(1) == s.row1 && mi->lod_flags_altered == 1);
      if (bits(0) != s.row0 || bits(1) != s.row1) fprintf(stderr, "rows %02x %02x\n", bits(0), bits(1));
    }
    // Flags back to the plain form once per-view rows are no longer chosen.
    model_instance_refresh_lod_flags(r, mi);
    CK(bits(0) == 0x0F && bits(1) == 0x0F && mi->lod_flags_altered == 0);
  });
  EXPECT_EQ(fails, 0);
}
