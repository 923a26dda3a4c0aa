// The headset's eyes in the room: the XR origin stands on the floor behind the table's near edge,
// each eye's camera carries its pose turned and moved there and its own field of view, and the
// camera between the eyes covers both.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/xr/xr_openxr.h"
#include "tabletop/app/tt_xr_view.h"

namespace {

constexpr u32 kW = 200, kH = 160;

// Where a world point lands on the eye's image (pixels from the left, from the bottom).
void project(const Camera& c, v3 p, f32 out[2]) {
  const f32* m = c.view_proj.m;
  f32 x = m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12];
  f32 y = m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13];
  f32 w = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15];
  out[0] = (x / w + 1.0f) * 0.5f * kW;
  out[1] = (y / w + 1.0f) * 0.5f * kH;
  if (camera_clip_conventions().ndc_y_down) out[1] = kH - out[1];
}

TEST(TtXrView, EyesStandBehindTheTableAndLookWhereTheirPoseLooks) {
  const TtXrPlacement at = tt_xr_placement(nullptr);
  EXPECT_FLOAT_EQ(at.origin.y, -TT_XR_FLOOR_BELOW_TABLE);
  EXPECT_FLOAT_EQ(at.origin.z, 0.6f + TT_XR_STAND_BACK);  // the default table's half depth
  const f32 sym[4] = {-1.0f, 1.0f, -0.8f, 0.8f};
  const f32 uneven[4] = {-0.9f, 0.6f, -0.5f, 1.1f};  // tangents left, right, down, up
  const f32 s = sinf(0.5f * 0.3f), c = cosf(0.5f * 0.3f);
  struct Case {
    const char* name;
    f32 yaw;
    f32 pose[7];
    const f32* tangents;
    v3 look;   // the pose's forward in the world
    v3 right;  // and its right
  } cases[] = {
      {"facing the table", 0.0f, {0, 0, 0, 1, -0.032f, 1.6f, 0.1f}, sym, {0, 0, -1}, {1, 0, 0}},
      {"standing on the +x side", 1.5707964f, {0, 0, 0, 1, 0.2f, 1.5f, -0.4f}, sym, {-1, 0, 0}, {0, 0, -1}},
      {"head turned left, uneven field", 0.0f, {0, s, 0, c, 0.032f, 1.7f, 0.0f}, uneven, {-sinf(0.3f), 0, -cosf(0.3f)},
       {cosf(0.3f), 0, -sinf(0.3f)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TtXrPlacement p = at;
    p.yaw = k.yaw;
    Camera cam;
    tt_xr_eye_camera(&p, k.pose, k.tangents, kW, kH, 0.05f, 100.0f, &cam);
    // The position: the app-space point turned by the yaw and moved to the origin.
    const f32 cy = cosf(k.yaw), sy = sinf(k.yaw);
    EXPECT_NEAR(cam.pos.x, p.origin.x + cy * k.pose[4] + sy * k.pose[6], 1e-5f);
    EXPECT_NEAR(cam.pos.y, p.origin.y + k.pose[5], 1e-5f);
    EXPECT_NEAR(cam.pos.z, p.origin.z - sy * k.pose[4] + cy * k.pose[6], 1e-5f);
    // Points along the pose's own view directions land where its tangents put them.
    const f32* t = k.tangents;
    struct Dir {
      f32 ahead_x, up;  // tangent right, tangent up of the direction
      f32 px, py;       // where it lands
    } dirs[] = {{0, 0, kW * (-t[0]) / (t[1] - t[0]), kH * (-t[2]) / (t[3] - t[2])},
                {t[1], 0, (f32)kW, kH * (-t[2]) / (t[3] - t[2])},
                {t[0], t[3], 0.0f, (f32)kH}};
    for (const Dir& d : dirs) {
      v3 q = v3{cam.pos.x + 2.0f * (k.look.x + d.ahead_x * k.right.x), cam.pos.y + 2.0f * d.up,
                cam.pos.z + 2.0f * (k.look.z + d.ahead_x * k.right.z)};
      f32 px[2];
      project(cam, q, px);
      EXPECT_NEAR(px[0], d.px, 0.01f);
      EXPECT_NEAR(px[1], d.py, 0.01f);
    }
  }
}

TEST(TtXrView, TheCameraBetweenTheEyesCoversBoth) {
  const TtXrPlacement at = tt_xr_placement(nullptr);
  const f32 left[7] = {0, 0, 0, 1, -0.032f, 1.6f, 0}, right[7] = {0, 0, 0, 1, 0.032f, 1.6f, 0};
  const f32 tl[4] = {-1.1f, 0.8f, -0.9f, 0.7f}, tr[4] = {-0.8f, 1.1f, -0.95f, 0.75f};
  Camera eyes[2], mid;
  tt_xr_eye_camera(&at, left, tl, kW, kH, 0.05f, 100.0f, &eyes[0]);
  tt_xr_eye_camera(&at, right, tr, kW, kH, 0.05f, 100.0f, &eyes[1]);
  tt_xr_centre_camera(eyes, kW, kH, &mid);
  EXPECT_NEAR(mid.pos.x, at.origin.x, 1e-6f);
  EXPECT_NEAR(mid.pos.y, at.origin.y + 1.6f, 1e-6f);
  EXPECT_FLOAT_EQ(mid.tan_left, -1.1f);
  EXPECT_FLOAT_EQ(mid.tan_right, 1.1f);
  EXPECT_FLOAT_EQ(mid.tan_bottom, -0.95f);
  EXPECT_FLOAT_EQ(mid.tan_top, 0.75f);
  EXPECT_FLOAT_EQ(mid.near_plane, 0.05f);
}

// Without a headset's session the game keeps its flat renderer.
TEST(TtXrView, NoSessionKeepsTheFlatRenderer) {
  ASSERT_EQ(xr_active(), nullptr);
  TtXrView view;
  RendererInitDesc desc = {};
  desc.msaa_samples = 4;
  EXPECT_FALSE(tt_xr_renderer_desc(&view, &desc));
  EXPECT_EQ(desc.view_count, 0u);
  EXPECT_EQ(desc.output_target, 0u);
  EXPECT_EQ(view.xr, nullptr);
  RendererBeginFrameDesc frame = {};
  tt_xr_view_begin(&view, nullptr, nullptr);
  tt_xr_view_frame_desc(&view, &frame);
  EXPECT_EQ(frame.acquire_output, nullptr);
  EXPECT_EQ(view.target, 0u);
}

}  // namespace
