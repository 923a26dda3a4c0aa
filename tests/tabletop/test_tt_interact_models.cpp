// The interaction's formulas against reference models: the carry's smoothing and throw estimate
// over random frame steps (numpy), the carry's rotation blend (scipy's Slerp), the camera's poses
// and view matrices and the framed board distance (numpy); the camera's bounds, zoom and orbit
// limits; the throw caps.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/input/input_snapshot.h"
#include "engine/rendering/rendering.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace erb_test;

namespace {

// Runs the Python reference script in the given mode and returns its standard output as one row of
// doubles per printed line. The input goes through a temporary file whose path is the script's
// second argument. Problems are reported with EXPECT, since ASSERT cannot be used in a function
// that returns a value, so a failed run still returns, perhaps with no rows. Callers must
// therefore ASSERT the row count before they index.
std::vector<std::vector<double>> run_model(const char* mode, const std::string& input) {
  // mkstemp overwrites the six X characters in place, so this has to be a writable array, not a
  // pointer to a literal.
  char path[] = "/tmp/tt_interactXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/interact_reference.py " + mode +
                    " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // The pipe is read to its end before pclose, so the script can't stall or die on a full or
  // closed pipe. A failed popen counts as -1 and fails here, as does a nonzero exit status.
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  unlink(path);
  std::vector<std::vector<double>> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<double> row;
    double v;
    while (fields >> v) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

// A one-lane world with a camera, driven without the app. The thread context must be current
// before the world is created, and it outlives the world: the destructor frees the world first,
// then clears the context and releases its arenas.
struct CameraWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  Camera cam;
  InputSnapshot in;
  TtCameraFrame frame;
  CameraWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(16), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    tt_table_singletons_init(w, nullptr, nullptr);
    CameraDesc d = {};
    d.pos = v3{0, 1, 1};
    d.fov = 42.0f;
    camera_init(&cam, &d);
    memset(&in, 0, sizeof(in));
    frame = TtCameraFrame{1280, 720, 0, 0, 1.0f, 0, 1};
  }
  ~CameraWorld() {
    ecs_world_destroy(w);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // Runs one camera frame, then clears what lasts a single frame: the pressed and released edges
  // and the wheel. The down flag and the pointer stay, so a button set once remains held over
  // later steps until a test writes a release.
  void step(f32 dt = 1.0f / 60.0f) {
    tt_camera_update(w, &cam, &in, &frame, dt);
    for (KeyState& k : in.keys) k.pressed = k.released = 0;
    in.wheel_y = 0;
  }
};

}  // namespace

// Each eased position is fed into the next call, and carry and vel persist through their pointers,
// so a small difference in the formula would build up over the 240 steps. The first input line is
// the starting state and yields no row.
TEST(TtInteractModels, CarryEasingAndThrowEstimateMatchTheModel) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dt_d(0.004f, 0.05f), pos_d(-0.6f, 0.6f);
  v3 p = {0.1f, 0.03f, -0.2f}, carry = p, vel = {0, 0, 0};
  std::ostringstream in;
  // Nine significant digits are enough to restore a float exactly, so the model starts from the
  // same values as the code under test.
  in.precision(9);
  in << p.x << " " << p.y << " " << p.z << " 0 0 0 " << carry.x << " " << carry.y << " " << carry.z << "\n";
  std::vector<v3> pos_out, vel_out;
  for (u32 i = 0; i < 240; ++i) {
    f32 dt = i % 37 == 5 ? 0.00005f : dt_d(rng);  // now and then a step too short for an estimate
    v3 target = {pos_d(rng), 0.15f, pos_d(rng)};
    if (i % 40 < 20) target = v3{0.2f, 0.15f, 0.1f};  // still phases let the estimate settle
    in << dt << " " << target.x << " " << target.y << " " << target.z << "\n";
    p = tt_carry_ease(p, target, &carry, &vel, dt);
    pos_out.push_back(p);
    vel_out.push_back(vel);
  }
  auto rows = run_model("carry", in.str());
  ASSERT_EQ(rows.size(), pos_out.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 6u);
    const f32 got[6] = {pos_out[i].x, pos_out[i].y, pos_out[i].z, vel_out[i].x, vel_out[i].y, vel_out[i].z};
    for (u32 k = 0; k < 3; ++k) EXPECT_NEAR(got[k], rows[i][k], 2e-5) << i;
    // The velocity tolerance grows with speed: at 5 m/s it is 0.002 + 0.0005 = 0.0025.
    for (u32 k = 3; k < 6; ++k) EXPECT_NEAR(got[k], rows[i][k], 2e-3 + 1e-4 * fabs(rows[i][k])) << i;
  }
}

TEST(TtInteractModels, CarrySlerpMatchesScipy) {
  std::mt19937 rng(11);
  std::normal_distribution<float> n(0, 1);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<quat> a, b;
  std::vector<f32> ts;
  for (u32 i = 0; i < 200; ++i) {
    quat x = quat_normalize(quat{n(rng), n(rng), n(rng), n(rng)});
    quat y = quat_normalize(quat{n(rng), n(rng), n(rng), n(rng)});
    if (i % 10 == 3) y = quat_normalize(quat{x.x + 5e-4f, x.y, x.z - 5e-4f, x.w});  // a tiny arc: the plain blend
    // A quaternion and its negation are the same rotation, so negating y must not change the
    // expected result, though it can change which way a naive blend would travel.
    if (i % 10 == 7) y = quat{-y.x, -y.y, -y.z, -y.w};                              // the shorter arc is taken
    a.push_back(x);
    b.push_back(y);
    ts.push_back(u(rng));
  }
  std::ostringstream in;
  in.precision(9);
  for (u32 i = 0; i < a.size(); ++i)
    in << a[i].x << " " << a[i].y << " " << a[i].z << " " << a[i].w << " " << b[i].x << " " << b[i].y << " " << b[i].z
       << " " << b[i].w << " " << ts[i] << "\n";
  auto rows = run_model("slerp", in.str());
  ASSERT_EQ(rows.size(), a.size());
  for (u32 i = 0; i < a.size(); ++i) {
    quat q = tt_carry_slerp(a[i], b[i], ts[i]);
    // The same rotation may come back with either sign. Both sides are compared with w not
    // negative, so (0.1, 0, 0, -0.99) would be checked as (-0.1, 0, 0, 0.99).
    f32 s = q.w < 0 ? -1.0f : 1.0f;
    // Single precision cannot resolve the angle of a tiny arc better than its own size.
    f64 tol = i % 10 == 3 ? 2e-4 : 3e-5;
    EXPECT_NEAR(s * q.x, rows[i][0], tol) << i;
    EXPECT_NEAR(s * q.y, rows[i][1], tol) << i;
    EXPECT_NEAR(s * q.z, rows[i][2], tol) << i;
    EXPECT_NEAR(s * q.w, rows[i][3], tol) << i;
  }
  quat same = quat_normalize(quat{0.1f, 0.2f, 0.3f, 0.9f});
  // The comparison below is on bytes, so even a renormalisation that changes the last bit would
  // fail.
  quat r = tt_carry_slerp(same, same, 0.5f);
  EXPECT_EQ(memcmp(&r, &same, sizeof(quat)), 0);  // equal rotations: nothing changes
}

TEST(TtInteractModels, CameraPosesMatchNumpy) {
  CameraWorld t;
  TableCamera* cam = tt_table_camera(t.w);
  struct Pose {
    v3 focus;
    f32 yaw, pitch, dist;
  };
  // Keep new poses within the camera's limits (pitch 0.22 to 1.52, distance from 0.18, focus on
  // the table). The update clamps the goals, while the model is given the raw numbers, so a pose
  // outside them would not match.
  const Pose poses[] = {{{0, 0, 0.06f}, 0, 0.78f, 1.72f}, {{0.3f, 0, -0.2f}, 1.1f, 0.5f, 0.9f},
                        {{-0.5f, 0, 0.4f}, -2.5f, 1.4f, 2.4f}, {{0.0f, 0, 0.0f}, 3.0f, 0.22f, 0.18f}};
  std::ostringstream in;
  in.precision(9);
  std::vector<Camera> got;
  for (const Pose& p : poses) {
    cam->focus_goal = p.focus;
    cam->yaw_goal = p.yaw;
    cam->pitch_goal = p.pitch;
    cam->distance_goal = p.dist;
    t.step();
    got.push_back(t.cam);
    in << p.focus.x << " " << p.focus.y << " " << p.focus.z << " " << p.yaw << " " << p.pitch << " " << p.dist
       << " 1280 720\n";
  }
  auto rows = run_model("camera", in.str());
  ASSERT_EQ(rows.size(), got.size());
  for (u32 i = 0; i < got.size(); ++i) {
    // Columns 0 to 2 are the camera position, 3 to 18 the view matrix in storage order, and 19
    // element 5 of the projection.
    ASSERT_EQ(rows[i].size(), 20u);
    EXPECT_NEAR(got[i].pos.x, rows[i][0], 1e-5);
    EXPECT_NEAR(got[i].pos.y, rows[i][1], 1e-5);
    EXPECT_NEAR(got[i].pos.z, rows[i][2], 1e-5);
    for (u32 k = 0; k < 16; ++k) EXPECT_NEAR(got[i].view.m[k], rows[i][3 + k], 2e-5) << i << " " << k;
    EXPECT_NEAR(got[i].proj.m[5], rows[i][19], 1e-4);
  }
}

TEST(TtInteractModels, FramingTheBoard) {
  CameraWorld t;
  auto rows = run_model("frame", "1280 720\n800 800\n");
  ASSERT_EQ(rows.size(), 2u);
  TableCamera* cam = tt_table_camera(t.w);
  cam->yaw_goal = 0.9f;
  cam->pitch_goal = 0.6f;
  cam->distance_goal = 2.0f;
  cam->focus_goal = v3{0.2f, 0, -0.1f};
  TableCamera before = *cam;
  tt_camera_toggle_frame_board(t.w, 1280, 720);
  EXPECT_NEAR(cam->distance_goal, rows[0][0], 1e-6);
  EXPECT_EQ(cam->distance_goal, 1.17f);
  EXPECT_EQ(cam->pitch_goal, 1.08f);
  // The yaw of 0.9 goes to the quarter turn nearest to it, pi/2.
  EXPECT_FLOAT_EQ(cam->yaw_goal, 1.5707963f);
  EXPECT_TRUE(tt_camera_is_framing_board(cam));
  // The second toggle puts back the saved view, compared exactly because it is stored and not
  // recomputed.
  tt_camera_toggle_frame_board(t.w, 1280, 720);
  EXPECT_FALSE(cam->previous_view_saved);
  EXPECT_EQ(memcmp(&cam->focus_goal, &before.focus_goal, sizeof(v3)), 0);
  EXPECT_EQ(cam->yaw_goal, before.yaw_goal);
  EXPECT_EQ(cam->pitch_goal, before.pitch_goal);
  EXPECT_EQ(cam->distance_goal, before.distance_goal);
  tt_camera_toggle_frame_board(t.w, 800, 800);
  EXPECT_NEAR(cam->distance_goal, rows[1][0], 1e-6);
  EXPECT_NEAR(cam->distance_goal, 1.3f, 1e-6);
  // 1.3 becomes 1.144. The saved view is still there, so the framed state must depend on the
  // current goals too.
  cam->distance_goal *= 0.88f;  // a zoom after framing ends the framed state: the next toggle frames again
  EXPECT_FALSE(tt_camera_is_framing_board(cam));
}

TEST(TtInteractModels, CameraBoundsZoomOrbitAndTopDown) {
  CameraWorld t;
  TableCamera* cam = tt_table_camera(t.w);
  TableStyle* style = tt_table_style(t.w);
  struct Case {
    u32 shape;
    f32 width, depth;
    f32 max_x, max_z, max_zoom;
  };
  // Shape 0 limits the focus to half the width and half the depth. Shapes 1 and 2 ignore the
  // depth: 3.0 wide gives 1.5 both ways, and 1.8 wide gives 0.9 by 0.9 * sqrt(3)/2 = 0.7794. The
  // last row shows the floor: a 0.3 by 0.4 table still gets 0.9, 0.6 and a zoom of 3.0.
  const Case cases[] = {{0, 1.8f, 1.2f, 0.9f, 0.6f, 3.0f},
                        {2, 1.8f, 1.2f, 0.9f, 0.7794229f, 3.0f},
                        {1, 3.0f, 1.8f, 1.5f, 1.5f, 4.2f},
                        {0, 0.3f, 0.4f, 0.9f, 0.6f, 3.0f}};
  for (const Case& c : cases) {
    style->shape = c.shape;
    style->width = c.width;
    style->depth = c.depth;
    cam->focus_goal = v3{5, 3, -5};
    // A negative wheel zooms out. Both wheel values are large enough to run into the distance
    // limits from any start within them.
    t.in.wheel_y = -40;
    t.step();
    EXPECT_EQ(cam->focus_goal.x, c.max_x);
    EXPECT_EQ(cam->focus_goal.y, 0.0f);
    EXPECT_FLOAT_EQ(cam->focus_goal.z, -c.max_z);
    EXPECT_FLOAT_EQ(cam->distance_goal, c.max_zoom);
    EXPECT_EQ(cam->distance, cam->distance_goal);  // reduced motion: the pose is the goal at once
    t.in.wheel_y = 60;
    t.step();
    EXPECT_EQ(cam->distance_goal, 0.18f);
  }
  // Orbit: sensitivity 0 or 0.1 counts as 1, 0.11 is kept; the pitch stops at its limits.
  const f32 sens[3][2] = {{0.0f, 1.0f}, {0.1f, 1.0f}, {0.11f, 0.11f}};
  for (const auto& s : sens) {
    t.frame.sensitivity = s[0];
    cam->yaw_goal = 0;
    cam->pitch_goal = 0.78f;
    t.in.keys[QX_KEY_MOUSE_RIGHT] = KeyState{1, 1, 0};
    t.in.pointer_x = 100;
    t.in.pointer_y = 100;
    // The press step only anchors the pointer. From the second pass on it also jumps from 110 back
    // to 100, and that must not turn the camera; just the next 10 pixels count, giving -0.055 at
    // sensitivity 1 and -0.00605 at 0.11.
    t.step();
    t.in.pointer_x = 110;
    t.step();
    EXPECT_NEAR(cam->yaw_goal, -10 * 0.0055f * s[1], 1e-6);
    t.in.keys[QX_KEY_MOUSE_RIGHT] = KeyState{0, 0, 1};
    t.step();
  }
  t.in.keys[QX_KEY_MOUSE_RIGHT] = KeyState{1, 1, 0};
  t.step();
  // The sensitivity is still 0.11 from the loop, so it takes a jump of thousands of pixels to be
  // sure of reaching the pitch stops.
  t.in.pointer_y = 5000;
  t.step();
  EXPECT_EQ(cam->pitch_goal, 1.52f);
  t.in.pointer_y = -5000;
  t.step();
  EXPECT_EQ(cam->pitch_goal, 0.22f);
  t.in.keys[QX_KEY_MOUSE_RIGHT] = KeyState{0, 0, 1};
  t.step();
  // A right press over a panel starts no orbit; Space toggles the top-down view and back into range.
  t.frame.over_ui = 1;
  t.in.keys[QX_KEY_MOUSE_RIGHT] = KeyState{1, 1, 0};
  t.step();
  EXPECT_EQ(cam->orbiting, 0u);
  t.frame.over_ui = 0;
  t.in.keys[QX_KEY_MOUSE_RIGHT] = KeyState{0, 0, 1};
  t.in.keys[QX_KEY_SPACE] = KeyState{1, 1, 0};
  t.step();
  EXPECT_EQ(cam->top_down, 1u);
  EXPECT_EQ(cam->pitch_goal, 1.52f);
  EXPECT_EQ(cam->pitch_before_top_down, 0.22f);
  t.in.keys[QX_KEY_SPACE] = KeyState{1, 1, 0};
  t.step();
  EXPECT_EQ(cam->top_down, 0u);
  // The remembered pitch was 0.22, but leaving the top-down view brings it back no lower than
  // 0.35.
  EXPECT_EQ(cam->pitch_goal, 0.35f);
}

TEST(TtInteractModels, ThrowCaps) {
  struct Case {
    v3 in;
    u32 kind;
    v3 out;
  };
  // At 10 m/s a die is held to 3.5 and a mini to a quarter of that, 0.875; a chip at 2 likewise
  // leaves at 0.5. Upward speed stops at 0.5, whether it came in as 3 or 8. The card, moving at
  // 0.5 in total, passes unchanged.
  const Case cases[] = {
      {{10, 0, 0}, PIECE_KIND_DIE, {3.5f, 0, 0}},
      {{10, 0, 0}, PIECE_KIND_MINI, {0.875f, 0, 0}},
      {{0, 3, 0}, PIECE_KIND_DIE, {0, 0.5f, 0}},
      {{0.3f, 0.4f, 0}, PIECE_KIND_CARD, {0.3f, 0.4f, 0}},
      {{0, 0, -2}, PIECE_KIND_CHIP, {0, 0, -0.5f}},
      {{0, 8, 0}, PIECE_KIND_COUNTER, {0, 0.5f, 0}},
  };
  for (const Case& c : cases) {
    v3 v = tt_throw_velocity(c.in, c.kind);
    EXPECT_NEAR(v.x, c.out.x, 1e-6f);
    EXPECT_NEAR(v.y, c.out.y, 1e-6f);
    EXPECT_NEAR(v.z, c.out.z, 1e-6f);
  }
}
