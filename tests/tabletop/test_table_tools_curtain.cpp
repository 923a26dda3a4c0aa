// The hot-seat curtain's Ready and the ping tags' projection.
#include "tabletop/tt_curtain.h"
#include "tabletop/tt_table_tools.h"

#include "engine/input/input_snapshot.h"
#include "engine/rendering/renderer_camera.h"
#include "tt_save_world.h"

using namespace tt_test;

namespace {

// Changes the turn between two tool updates to raise the hot-seat curtain, then lets Ready lower
// it; a second test checks which world points get a screen position for a ping tag. The first
// update runs on seat 0's turn, so the second one meets the change to seat 2.
TEST(TableCurtain, PassToNorthThenReady) {
  SaveWorld f;
  TtToolsState* t = tt_tools_init(f.w, nullptr);
  t->hotseat_on = 1;
  TableTurns* turns = tt_table_turns(f.w);
  turns->view_seat = 0;
  turns->turn_seat = 0;
  static InputSnapshot in;
  TtToolsFrame frame = {nullptr, &in, nullptr, 0, 0, 1280, 720, 1.0f / 60.0f};
  tt_tools_update(f.w, &frame);
  turns->turn_seat = 2;
  tt_tools_update(f.w, &frame);
  ASSERT_EQ(t->curtain_up, 1u);
  // Viewer 4 is outside the seats 0 to 3 as long as the curtain is up.
  EXPECT_EQ(turns->view_seat, 4u);
  tt_table_camera(f.w)->top_down = 1;
  tt_hotseat_ready(f.w);
  EXPECT_EQ(t->curtain_up, 0u);
  // The intent holds the seat plus one: seat 2 is requested as 3.
  EXPECT_EQ(tt_table_intent(f.w)->view_seat, 3u);
  EXPECT_FLOAT_EQ(tt_table_camera(f.w)->yaw_goal, 3.1415927f);
  EXPECT_EQ(tt_table_camera(f.w)->top_down, 0u);
  char tag[32];
  tt_ping_tag_text(tag, sizeof tag, 6);
  EXPECT_STREQ(tag, "North PING");
  tt_tools_release(f.w);
}

TEST(TableCurtain, PingTagsOnlyWellInsideTheView) {
  Camera cam;
  CameraDesc cd = {};
  cd.pos = v3{0, 1.15f, 1.1f};
  cd.fov = 42;
  camera_init(&cam, &cd);
  camera_update(&cam, 1280, 720);
  f32 s[2];
  EXPECT_TRUE(tt_world_to_screen_inset(&cam, v3{0, 0.148f, 0}, 1280, 720, s));
  EXPECT_NEAR(s[0], 640.0f, 0.5f);
  // Right at the edge (projected onto x = 5 px): no tag; behind the camera: none.
  f32 inside[2];
  bool any = false;
  // Steps of 1 mm are fine enough not to jump over the 5 to 11 px window; the flag proves that a
  // point landed in it.
  for (f32 x = -3.0f; x < 0.0f; x += 0.001f) {
    camera_world_to_screen(&cam.view_proj, v3{x, 0.148f, 0}, 1280, 720, inside);
    if (inside[0] > 5.0f && inside[0] < 11.0f) {
      EXPECT_FALSE(tt_world_to_screen_inset(&cam, v3{x, 0.148f, 0}, 1280, 720, s));
      any = true;
      break;
    }
  }
  EXPECT_TRUE(any);
  EXPECT_FALSE(tt_world_to_screen_inset(&cam, v3{0, 1.3f, 3.0f}, 1280, 720, s));
}

}  // namespace
