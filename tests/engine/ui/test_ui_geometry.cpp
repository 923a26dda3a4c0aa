// Draw geometry: transform decomposition, bounds, clip-path records and their tests, the damage
// list against a brute-force search and the draw-key diff against a dynamic-programming LCS.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "engine/ui/ui_geometry.h"

namespace {

UIRenderCommand command_with(UITransform t) {
  UIRenderCommand c = {};
  c.command_type = UI_RENDER_COMMAND_RECTANGLE;
  c.box = UIBox{10, 20, 100, 50};
  c.transform = t;
  return c;
}

UITransform affine(f32 a, f32 b, f32 c, f32 d, f32 tx, f32 ty) {
  UITransform t = {};
  t.a = a, t.b = b, t.c = c, t.d = d, t.tx = tx, t.ty = ty;
  return t;
}

UIClipPathNode rect_node(f32 x, f32 y, f32 w, f32 h) {
  UIClipPathNode n = {};
  n.points[0] = UIVec2{x, y};
  n.points[1] = UIVec2{x + w, y};
  n.points[2] = UIVec2{x + w, y + h};
  n.points[3] = UIVec2{x, y + h};
  n.point_count = 4;
  n.world_render = ui_transform_identity();
  return n;
}

}  // namespace

TEST(UIGeometry, TransformDecomposition) {
  struct Row {
    const char* name;
    UITransform t;
    f32 sx, sy;
    bool project, drawable;
  } rows[] = {
      {"axis aligned", affine(2, 0, 0, 3, 5, 7), 2, 3, false, true},
      {"rotated 90 degrees", affine(0, 1, -1, 0, 5, 7), 1, 1, true, true},
      {"scaled by 0", affine(0, 0, 0, 0, 5, 7), 0, 0, false, false},
      {"degenerate", affine(1, 1, 1, 1.0000001f, 0, 0), 0, 0, false, false},
      {"30 degrees, scale 2", affine(2 * cosf(0.5236f), 2 * sinf(0.5236f), -2 * sinf(0.5236f), 2 * cosf(0.5236f), 0, 0), 2, 2,
       true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    UIRenderCommand c = command_with(r.t);
    UITransformParts p = ui_transform_decompose(&c);
    EXPECT_NEAR(p.scale_x, r.sx, 1e-5);
    EXPECT_NEAR(p.scale_y, r.sy, 1e-5);
    EXPECT_EQ(p.project_corners, r.project);
    EXPECT_EQ(p.drawable, r.drawable);
  }
  // The rotated translation reproduces the transform: R * (S * p + t') = M * p + t.
  UITransform t = affine(0, 2, -3, 0, 5, 7);
  UIRenderCommand c = command_with(t);
  UITransformParts p = ui_transform_decompose(&c);
  f32 lx = 4 * p.scale_x + p.translate_x, ly = 6 * p.scale_y + p.translate_y;
  EXPECT_NEAR(lx * p.axis[0] + ly * p.axis[2], 0 * 4 - 3 * 6 + 5, 1e-4);
  EXPECT_NEAR(lx * p.axis[1] + ly * p.axis[3], 2 * 4 + 0 * 6 + 7, 1e-4);
  // Axis-aligned perspective: the row over scaled, translated positions gives the same w.
  UITransform persp = affine(2, 0, 0, 2, 10, 20);
  persp.px = 0.001f, persp.py = 0.002f;
  c = command_with(persp);
  p = ui_transform_decompose(&c);
  EXPECT_TRUE(p.project_corners);
  f32 X = 2 * 30 + 10, Y = 2 * 40 + 20;
  EXPECT_NEAR(p.perspective[0] * X + p.perspective[1] * Y + p.perspective[2], 0.001f * 30 + 0.002f * 40 + 1, 1e-6);
}

TEST(UIGeometry, ScreenAndVisualBounds) {
  UIRenderCommand c = command_with(ui_transform_identity());
  UIRectF r = ui_command_screen_bounds(1.5f, &c, UIRectF{10, 20, 100, 50}, 2);
  EXPECT_FLOAT_EQ(r.x, 13);
  EXPECT_FLOAT_EQ(r.width, 154);
  // A corner whose w is 0 makes the bounds unbounded.
  UITransform t = ui_transform_identity();
  t.px = -0.01f;  // w = 1 - 0.01 x: 0 at x = 100
  c = command_with(t);
  r = ui_command_screen_bounds(1, &c, UIRectF{0, 0, 100, 10}, 0);
  EXPECT_EQ(r.x, UI_UNBOUNDED_MIN);
  EXPECT_EQ(r.width, UI_UNBOUNDED_SIZE);
  // Visual bounds grow by an outer shadow's reach.
  UIElementExt ext = {};
  ext.tag = UI_ELEMENT_EXT_TAG;
  ext.shadow_count = 1;
  ext.shadows[0] = UIBoxShadow{{0, 0, 0, 255}, 4, -6, 10, 2, 0};
  c = command_with(ui_transform_identity());
  c.user_data = &ext;
  r = ui_command_visual_bounds(1, &c);
  f32 pad = (6 + 2 + 15) * 1 + 2 + 1;
  EXPECT_FLOAT_EQ(r.x, 10 - pad);
  EXPECT_FLOAT_EQ(r.height, 50 + 2 * pad);
}

TEST(UIGeometry, PolygonAndRoundedRecords) {
  UIClipPathNode nodes[2];
  nodes[0] = rect_node(0, 0, 100, 60);
  nodes[0].points[3] = UIVec2{50, 90};  // a kite-like quad
  nodes[1] = rect_node(10, 10, 80, 40);
  nodes[1].rounded = 1;
  nodes[1].radii[0] = 10, nodes[1].radii[3] = 5;
  nodes[1].parent = 1;
  nodes[1].world_render.px = 0.001f;  // perspective: inverse rows
  UIClipPathRecord rec[2];
  ASSERT_EQ(ui_clip_records_build(nodes, 2, 2.0f, rec, 2), 2u);
  EXPECT_FLOAT_EQ(rec[0].w[2], 200);  // (100, 0) * 2
  EXPECT_FLOAT_EQ(rec[0].w[7], 180);
  EXPECT_EQ(rec[0].w[16], 4);
  EXPECT_EQ(rec[0].w[17], 0);
  EXPECT_EQ(rec[0].w[18], UI_CLIP_KIND_POLYGON);
  EXPECT_EQ(rec[1].w[17], 1);
  EXPECT_EQ(rec[1].w[18], UI_CLIP_KIND_ROUNDED);
  EXPECT_EQ(rec[1].w[19], 1);
  EXPECT_FLOAT_EQ(rec[1].w[8], 20);  // radius 10 * scale 2
  EXPECT_FLOAT_EQ(rec[1].w[42], 160);
  EXPECT_FALSE(ui_clip_contains(&rec[0], 10, 170));
  EXPECT_TRUE(ui_clip_contains(&rec[0], 100, 100));
  // Inside the projected rounded rect: its local centre through the transform.
  f32 w = 1 + 0.001f * 50;
  EXPECT_TRUE(ui_clip_contains(&rec[1], 50 / w * 2, 30 / w * 2));
  // The top-left corner is cut by the radius, the top-right is sharp.
  EXPECT_FALSE(ui_clip_contains(&rec[1], (10.5f / (1 + 0.0105f)) * 2, (10.5f / (1 + 0.0105f)) * 2));
  EXPECT_TRUE(ui_clip_contains(&rec[1], (89.5f / (1 + 0.0895f)) * 2, (10.5f / (1 + 0.0895f)) * 2));
  // Distance is about one pixel per pixel near an edge.
  f32 d = ui_clip_rounded_distance(&rec[1], 50 / w * 2, 10.0f / w * 2 + 3);
  EXPECT_NEAR(d, -3, 0.2);
  // The kite's full-width band through its centre line leaves it: no wide inner band.
  EXPECT_EQ(rec[0].w[20], 1);
  EXPECT_EQ(rec[0].w[22], 0);
  EXPECT_FALSE(ui_clip_rect_inside(&rec[0], 0, 0, 200, 200));
  // An affine rounded rect stores radii times the area scale.
  UIClipPathNode plain = rect_node(0, 0, 40, 40);
  plain.rounded = 1;
  plain.radii[1] = 4;
  plain.world_render = affine(2, 0, 0, 2, 0, 0);
  UIClipPathRecord one;
  ASSERT_EQ(ui_clip_records_build(&plain, 1, 1.5f, &one, 1), 1u);
  EXPECT_FLOAT_EQ(one.w[9], 4 * 2 * 1.5f);
  EXPECT_EQ(one.w[19], 0);
  // Inner bands: wholly inside, grown towards the edges short of the rounded corner.
  for (u32 band = 20; band <= 24; band += 4) {
    const f32* r = &one.w[band];
    EXPECT_LT(r[0], r[2]);
    EXPECT_LT(r[1], r[3]);
    EXPECT_TRUE(ui_clip_rect_inside(&one, r[0], r[1], r[2], r[3]));
  }
  // The wide band (x 1.5 .. 118.5) stops where the top-right radius 12 meets x = 118.5, and
  // reaches the bottom, whose corners are sharp.
  EXPECT_NEAR(one.w[21], 12 - sqrtf(144 - 10.5f * 10.5f), 0.01f);
  EXPECT_NEAR(one.w[23], 118.5f, 0.01f);
  EXPECT_TRUE(ui_clip_rect_inside(&one, 10, 10, 100, 100));
  EXPECT_FALSE(ui_clip_rect_inside(&one, 10, 0, 120, 20));  // the top-right corner
  EXPECT_EQ(ui_clip_records_build(&plain, 1, 1, &one, 0), 0u);  // no room
}

TEST(UIGeometry, MaskedClipWithNineStops) {
  UIElementMask mask = {};
  mask.angle = 90;  // along +x
  mask.stop_count = 9;
  const f32 fr[9] = {0, 0.1f, 0.2f, 0.15f, 0.4f, 0.5f, 0.6f, 0.8f, 1.0f};
  for (u32 i = 0; i < 9; i++) mask.stops[i] = UIMaskStop{fr[i], 0, i % 2 ? 0.0f : 1.0f};
  UIClipPathNode nodes[2] = {rect_node(0, 0, 100, 20), rect_node(0, 0, 100, 20)};
  nodes[0].mask = &mask;
  nodes[1].rounded = 1;
  ASSERT_EQ(ui_clip_records_count(nodes, 2), 4u);  // 1 + 2 continuations + 1
  UIClipPathRecord rec[4];
  ASSERT_EQ(ui_clip_records_build(nodes, 2, 1, rec, 4), 4u);
  EXPECT_EQ(rec[0].w[18], UI_CLIP_KIND_MASK);
  EXPECT_EQ(rec[0].w[19], 2);  // first continuation after both main records
  EXPECT_EQ(rec[2].w[16], 9);
  EXPECT_FLOAT_EQ(rec[0].w[39], 0.2f);  // made non-decreasing
  EXPECT_FLOAT_EQ(rec[2].w[36], 0.4f);
  EXPECT_FLOAT_EQ(rec[3].w[36], 1.0f);
  EXPECT_FLOAT_EQ(rec[3].w[39], 1.0f);  // slots past the last stop repeat it
  EXPECT_NEAR(ui_clip_mask_position(&rec[0], 50, 10), 0.5f, 1e-5);
  EXPECT_NEAR(ui_clip_mask_position(&rec[0], 25, 3), 0.25f, 1e-5);
  EXPECT_NEAR(ui_clip_mask_value(&rec[0], 0.05f), 0.5f, 1e-5);
  EXPECT_NEAR(ui_clip_mask_value(&rec[0], 0.9f), 0.5f, 1e-5);
  EXPECT_FALSE(ui_clip_rect_inside(&rec[0], 0, 0, 100, 20));
}

TEST(UIGeometry, DamageListMergesTheNinthWhereTheUnionGrowsLeast) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<f32> pos(0, 900), size(1, 60);
  for (int round = 0; round < 200; round++) {
    UIDamageList list = {};
    std::vector<std::array<f32, 4>> added;
    while (list.count < UI_DAMAGE_MAX) ui_damage_add(&list, pos(rng), pos(rng), size(rng), size(rng), 1000, 1000);
    UIDamageList before = list;
    f32 x = pos(rng), y = pos(rng), w = size(rng), h = size(rng);
    ui_damage_add(&list, x, y, w, h, 1000, 1000);
    f32 r[4] = {floorf(x) - 1, floorf(y) - 1, ceilf(x + w) + 1, ceilf(y + h) + 1};
    bool overlaps = false;
    for (u32 i = 0; i < before.count; i++) {
      const f32* o = before.rects[i];
      overlaps |= r[0] < o[2] && o[0] < r[2] && r[1] < o[3] && o[1] < r[3];
    }
    if (overlaps) continue;
    // Brute force: every choice of partner, the least added area (first on ties).
    u32 best = 0;
    f32 best_area = 1e30f;
    for (u32 i = 0; i < before.count; i++) {
      const f32* o = before.rects[i];
      f32 area = (fmaxf(r[2], o[2]) - fminf(r[0], o[0])) * (fmaxf(r[3], o[3]) - fminf(r[1], o[1])) - (o[2] - o[0]) * (o[3] - o[1]);
      if (area < best_area) best_area = area, best = i;
    }
    ASSERT_EQ(list.count, (u32)UI_DAMAGE_MAX);
    const f32* o = before.rects[best];
    const f32* last = list.rects[UI_DAMAGE_MAX - 1];
    EXPECT_EQ(last[0], fminf(r[0], o[0]));
    EXPECT_EQ(last[3], fmaxf(r[3], o[3]));
  }
  UIDamageList whole = {};
  whole.whole_target = 1;
  ui_damage_add(&whole, 0, 0, 10, 10, 100, 100);
  EXPECT_EQ(whole.count, 0u);
  UIDamageList clipped = {};
  ui_damage_add(&clipped, 200, 200, 10, 10, 100, 100);
  EXPECT_EQ(clipped.count, 0u);
}

static u32 lcs_length(const std::vector<UIDrawKey>& a, const std::vector<UIDrawKey>& b) {
  std::vector<std::vector<u32>> t(a.size() + 1, std::vector<u32>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); i++)
    for (size_t j = 1; j <= b.size(); j++)
      t[i][j] = a[i - 1].key == b[j - 1].key ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(UIGeometry, DiffMatchesTheLongestCommonSubsequence) {
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; round++) {
    std::uniform_int_distribution<int> len(0, 40), alphabet(0, 6);
    std::vector<UIDrawKey> a(len(rng)), b;
    for (auto& k : a) k = UIDrawKey{(u64)alphabet(rng), (u64)round};
    b = a;
    int edits = len(rng) / 4;
    for (int e = 0; e < edits; e++) {
      if (!b.empty() && rng() % 2) b.erase(b.begin() + rng() % b.size());
      else b.insert(b.begin() + (b.empty() ? 0 : rng() % (b.size() + 1)), UIDrawKey{(u64)alphabet(rng), 0});
    }
    std::vector<u8> ka(a.size() + 1), kb(b.size() + 1);
    ASSERT_TRUE(ui_diff_runs(a.data(), (u32)a.size(), b.data(), (u32)b.size(), ka.data(), kb.data()));
    // The marked entries form a common subsequence of the LCS's length.
    std::vector<u64> sa, sb;
    for (size_t i = 0; i < a.size(); i++) if (ka[i]) sa.push_back(a[i].key);
    for (size_t i = 0; i < b.size(); i++) if (kb[i]) sb.push_back(b[i].key);
    ASSERT_EQ(sa, sb) << round;
    ASSERT_EQ(sa.size(), lcs_length(a, b)) << round;
  }
  // More than 128 edits: the middles stay unmarked.
  std::vector<UIDrawKey> a(300), b(300);
  for (u32 i = 0; i < 300; i++) a[i] = UIDrawKey{i, 0}, b[i] = UIDrawKey{i < 5 || i >= 290 ? i : 1000 + i, 0};
  std::vector<u8> ka(300), kb(300);
  EXPECT_FALSE(ui_diff_runs(a.data(), 300, b.data(), 300, ka.data(), kb.data()));
  EXPECT_EQ(ka[4], 1);
  EXPECT_EQ(ka[295], 1);
  for (u32 i = 5; i < 290; i++) ASSERT_EQ(ka[i] | kb[i], 0) << i;
}
