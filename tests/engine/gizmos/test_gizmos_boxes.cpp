// The flush's shape work without a device: a box's world matrix; the categories of boxes by
// alpha, wire and layer (alpha 0.99 and wire unblended, a box outside the frustum gives nothing);
// instance slots with each scene bucket contiguous; the far-to-near order against
// std::stable_sort; the wire edges scene first; visible draws past 4,096 dropped with one warning.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/gizmos/gizmos_boxes.h"
#include "engine/rendering/renderer_camera.h"
#include "os/core/os_log.h"

namespace {

struct Kinds {
  GizmoKindInfo info[GIZMO_KIND_COUNT] = {};
  f32 pos[GIZMO_WIRE_MAX_VERTICES][3];
  u16 pairs[GIZMO_WIRE_MAX_INDICES];
  Kinds() {
    GizmoKindInfo* cube = &info[GIZMO_KIND_CUBE];
    gizmos_wire_form(GIZMO_KIND_CUBE, pos, pairs, cube->wire_min, cube->wire_max);
    for (u32 i = 0; i < 3; ++i) cube->solid_min[i] = -0.5f, cube->solid_max[i] = 0.5f;
    cube->wire_pairs = pairs;
    cube->wire_segments = gizmos_wire_index_count(GIZMO_KIND_CUBE) / 2;
  }
};

struct Scene {
  Camera cam;
  Arena* arena = ARENA_CREATE(256ull << 20, 1ull << 20);
  Scene() {
    CameraDesc cd = {};
    cd.pos = v3{0, 0, 5};
    cd.target = v3{0, 0, 0};
    cd.fov = 60.0f;
    camera_init(&cam, &cd);
    camera_update(&cam, 160, 90);
  }
  ~Scene() { arena_destroy(arena); }
};

GizmoShape box(f32 x, f32 y, f32 z, f32 alpha, u32 wire, u32 layer) {
  GizmoShape s = {};
  s.color[0] = s.color[1] = s.color[2] = 0.5f, s.color[3] = alpha;
  s.wire = wire, s.layer = layer;
  s.position[0] = x, s.position[1] = y, s.position[2] = z;
  s.rotation[3] = 1;
  s.half_size[0] = s.half_size[1] = s.half_size[2] = 0.1f;
  return s;
}

bool contains(const u32* list, u32 n, u32 v) { return std::find(list, list + n, v) != list + n; }

}  // namespace

TEST(GizmoBoxes, MatrixScalesTheCubeToTheBox) {
  GizmoShape s = {};
  const f32 h = 0.70710678f;
  s.rotation[1] = h, s.rotation[3] = h;  // a quarter turn about y
  s.half_size[0] = 1, s.half_size[1] = 2, s.half_size[2] = 3;
  s.position[0] = 5, s.position[1] = 6, s.position[2] = 7;
  const f32 lo[3] = {-0.25f, -0.25f, -0.25f}, hi[3] = {0.25f, 0.25f, 0.25f};  // a cube mesh of extent 0.5
  f32 m[16];
  gizmos_box_matrix(&s, lo, hi, m);
  // Rows: x maps to -z scaled by 4, y to y by 8, z to x by 12; translation last.
  const f32 want[16] = {0, 0, -4, 0, 0, 8, 0, 0, 12, 0, 0, 0, 5, 6, 7, 1};
  for (u32 i = 0; i < 16; ++i) EXPECT_NEAR(m[i], want[i], 1e-5f) << i;
}

TEST(GizmoBoxes, CategoriesSlotsAndWireEdges) {
  Kinds k;
  Scene sc;
  struct Case {
    GizmoShape s;
    const char* where;  // expected category
  } cases[] = {
      {box(0, 0, 0, 1.0f, 0, 0), "overlay opaque"},    {box(0.2f, 0, 0, 0.99f, 0, 0), "overlay opaque"},
      {box(0.4f, 0, 0, 0.98f, 0, 0), "overlay blended"}, {box(0.6f, 0, 0, 0.3f, 1, 0), "overlay wire"},
      {box(0, 0.2f, 0, 1.0f, 0, 1), "scene solid"},     {box(0, 0.4f, 0, 0.5f, 0, 1), "transparent"},
      {box(0, 0.6f, 0, 0.2f, 1, 1), "scene wire"},      {box(0, 0, 50, 1.0f, 0, 0), "culled"},  // behind the camera
      {box(1000, 0, 0, 0.5f, 1, 1), "culled"},          {box(0, 0.8f, 0, 1.0f, 0, 1), "scene solid"},
  };
  const u32 n = sizeof(cases) / sizeof(cases[0]);
  // Two lanes' lists: the draws keep the lanes' order.
  std::vector<GizmoShape> a, b;
  for (u32 i = 0; i < n; ++i) (i < 4 ? a : b).push_back(cases[i].s);
  const GizmoList<GizmoShape> lists[2] = {{a.data(), (u32)a.size(), (u32)a.size()}, {b.data(), (u32)b.size(), (u32)b.size()}};
  GizmoFrameDraws f;
  gizmos_frame_draws(lists, 2, k.info, &sc.cam.frustum, &sc.cam.pos.x, sc.arena, &f);
  ASSERT_EQ(f.draw_count, n);
  EXPECT_EQ(f.visible, n - 2);
  for (u32 i = 0; i < n; ++i) {
    const std::string want = cases[i].where;
    const GizmoDraw& d = f.draws[i];
    EXPECT_EQ(d.kind == GIZMO_KIND_CULLED, want == "culled") << i;
    EXPECT_EQ(d.blended, want == "overlay blended" || want == "transparent") << i;
    EXPECT_EQ(contains(f.overlay_opaque, f.overlay_opaque_count, i), want == "overlay opaque") << i;
    EXPECT_EQ(contains(f.overlay_blended, f.overlay_blended_count, i), want == "overlay blended") << i;
    EXPECT_EQ(contains(f.overlay_wire, f.overlay_wire_count, i), want == "overlay wire") << i;
    EXPECT_EQ(contains(f.transparent, f.transparent_count, i), want == "transparent") << i;
    if (want != "culled") {
      ASSERT_LT(d.slot, f.visible);
      EXPECT_EQ(f.slot_draw[d.slot], i);
    }
  }
  // The scene buckets: two solid cubes in slots 0 and 1 (queuing order), the wire cube next.
  EXPECT_EQ(f.bucket_first[0][GIZMO_KIND_CUBE], 0u);
  EXPECT_EQ(f.bucket_count[0][GIZMO_KIND_CUBE], 2u);
  EXPECT_EQ(f.slot_draw[0], 4u);
  EXPECT_EQ(f.slot_draw[1], 9u);
  EXPECT_EQ(f.bucket_first[1][GIZMO_KIND_CUBE], 2u);
  EXPECT_EQ(f.bucket_count[1][GIZMO_KIND_CUBE], 1u);
  // Wire edges: the scene cube's twelve first, then the overlay one's, each edge of the form.
  ASSERT_EQ(f.scene_wire_edges, 12u);
  ASSERT_EQ(f.overlay_wire_edges, 12u);
  for (u32 e = 0; e < 24; ++e) {
    EXPECT_EQ(f.wire[e].slot, e < 12 ? f.draws[6].slot : f.draws[3].slot) << e;
    EXPECT_EQ(f.wire[e].a, k.pairs[2 * (e % 12)]);
    EXPECT_EQ(f.wire[e].b, k.pairs[2 * (e % 12) + 1]);
  }
}

// Far to near as std::stable_sort orders the same keys descending (ties in queuing order), for
// random keys with many ties and for the reverse order.
TEST(GizmoBoxes, FarToNearIsTheStableOrder) {
  std::mt19937 rng(7);
  for (u32 round = 0; round < 3; ++round) {
    const u32 n = round == 0 ? 1 : round == 1 ? 1000 : 4096;
    std::vector<GizmoDraw> draws(n);
    for (u32 i = 0; i < n; ++i) draws[i].sort_key = round == 2 ? (f32)i : (f32)(rng() % 37);
    std::vector<u32> items(n), want(n);
    std::vector<u64> scratch(2 * n);
    for (u32 i = 0; i < n; ++i) items[i] = want[i] = (i * 7) % n;  // a given order other than the draws'
    std::stable_sort(want.begin(), want.end(), [&](u32 x, u32 y) { return draws[x].sort_key > draws[y].sort_key; });
    gizmos_sort_far_to_near(items.data(), n, draws.data(), scratch.data());
    EXPECT_EQ(items, want) << n;
  }
}

TEST(GizmoBoxes, VisibleDrawsPastTheLimitDroppedWithOneWarning) {
  std::vector<std::string> lines;
  os_log_set_sink([](const LogSinkRecord* r, void* u) { ((std::vector<std::string>*)u)->emplace_back(r->message, r->message_len); },
                  &lines);
  Kinds k;
  Scene sc;
  std::vector<GizmoShape> shapes;
  for (u32 i = 0; i < GIZMO_MAX_DRAWS + 4; ++i) shapes.push_back(box(0, 0, -0.001f * i, 1.0f, i & 1, 1));
  const GizmoList<GizmoShape> list = {shapes.data(), (u32)shapes.size(), (u32)shapes.size()};
  GizmoFrameDraws f;
  gizmos_frame_draws(&list, 1, k.info, &sc.cam.frustum, &sc.cam.pos.x, sc.arena, &f);
  os_log_set_sink(nullptr, nullptr);
  EXPECT_EQ(f.visible, (u32)GIZMO_MAX_DRAWS);
  EXPECT_EQ(f.dropped_draws, 4u);
  for (u32 i = GIZMO_MAX_DRAWS; i < shapes.size(); ++i) EXPECT_EQ(f.draws[i].kind, (u32)GIZMO_KIND_CULLED);
  EXPECT_EQ(f.bucket_count[0][0] + f.bucket_count[1][0], (u32)GIZMO_MAX_DRAWS);
  EXPECT_EQ(f.scene_wire_edges, 12u * GIZMO_MAX_DRAWS / 2);
  u32 warnings = 0;
  for (const std::string& l : lines) warnings += l.find("gizmo draw overflow") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}
