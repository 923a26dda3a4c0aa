// The transform gizmo: size, closest approach against numpy, picking, the drags with scripted
// pointer paths and Shift snapping, Escape, and the drawing.
#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"
#include "inspector_reference.h"

#include "lib/algo/algo_random.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/input/input_snapshot.h"
#include "engine/rendering/rendering.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <vector>
#include <string>

using namespace erb_test;

namespace {

// Drives the transform gizmo through the inspector's per-frame update, with a coin as the selected
// piece and a fixed camera at 1280 x 720. A test turns a world point into pointer pixels with
// point_at(), then calls step() for one frame; grab() runs the hover frame and the press frame
// that start a drag. Further steps with the button held move, turn or scale the piece; a release
// sets edit_pending, while Escape puts the start pose back. Sizing, picking and the ray-to-line
// distance are also tested as plain functions, and drawing by reading back flushed segments.
struct GizmoWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  Camera cam;
  InputSnapshot in{};
  TtInspectorFrame frame{};
  TtInspectorState* s;
  u64 piece;
  v3 pivot;
  f32 g;
  GizmoWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    CameraDesc cd = {};
    cd.pos = v3{0, 1.15f, 1.1f};
    cd.fov = 42;
    camera_init(&cam, &cd);
    camera_update(&cam, 1280, 720);
    s = tt_inspector_init(w);
    frame.camera = &cam;
    frame.input = &in;
    frame.width = 1280;
    frame.height = 720;
    frame.history_pieces = &pieces;
    piece = tt_spawn_coin(w, &meshes, v3{0, 0.01f, 0}, 1, "c");
    // Needs piece, since transform() looks it up. The size then follows from the camera distance,
    // about 1.58 m here, giving g of roughly 0.21.
    pivot = transform()->position;
    g = tt_gizmo_size(cam.pos, pivot);
    s->selected = piece;
  }
  ~GizmoWorld() {
    tt_inspector_release(w);
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  WorldTransform* transform() {
    // The component id is obtained by registering under the same name again. The pointer is
    // fetched on each call, so none is kept across a frame.
    return (WorldTransform*)ecs_get(w, piece, ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  }
  f32 scale() { return ((TablePiece*)ecs_get(w, piece, tt_table_piece_id(w)))->user_scale; }
  void point_at(v3 world_point) {
    f32 px[2];
    camera_world_to_screen(&cam.view_proj, world_point, 1280, 720, px);
    in.pointer_x = px[0];
    in.pointer_y = px[1];
  }
  // One frame: the left button held (`down`), pressed this frame, Shift, Escape.
  void step(bool down, bool press = false, bool shift = false, bool escape = false) {
    // All four inputs are written on each call, so nothing held or pressed leaks into the next
    // frame.
    in.keys[QX_KEY_MOUSE_LEFT].down = down;
    in.keys[QX_KEY_MOUSE_LEFT].pressed = press;
    in.keys[QX_KEY_LEFT_SHIFT].down = shift;
    in.keys[QX_KEY_ESCAPE].pressed = escape;
    tt_inspector_update(w, &frame);
  }
  // Hovers the handle at `at`, then presses on it: the drag has started.
  void grab(u32 mode, v3 at, u32 handle) {
    s->gizmo_mode = mode;
    point_at(at);
    // The hover frame comes first: it settles hover_handle while the button is up, and the press
    // then takes hold of that handle.
    step(false);
    ASSERT_EQ(s->hover_handle, handle);
    step(true, true);
    ASSERT_EQ(s->drag_handle, handle);
  }
};

TEST(TtGizmo, SizeFollowsTheCameraDistance) {
  // g is 0.135 times the distance, held between 0.09 and 0.32: 2 m gives 0.27, while 5 m would
  // give 0.675 and stops at 0.32.
  const struct {
    f32 distance, g;
  } cases[] = {{0.3f, 0.09f}, {1.0f, 0.135f}, {5.0f, 0.32f}, {0.1f, 0.09f}, {2.0f, 0.27f}};
  for (const auto& c : cases) EXPECT_NEAR(tt_gizmo_size(v3{0, c.distance, 0}, v3{0, 0, 0}), c.g, 1e-6f) << c.distance;
}

TEST(TtGizmo, RayLineClosestMatchesNumpyLeastSquares) {
  u32 rng = 7;
  const u32 n = 10000;
  std::ostringstream in;
  in << "closest\n";
  std::vector<f32> t(n), d2(n);
  for (u32 i = 0; i < n; ++i) {
    f32 v[12];
    // In order: ray origin, ray direction, line point, line direction, three values each. The
    // fixed seed repeats the same cases on each run.
    for (u32 k = 0; k < 12; ++k) v[k] = rng_next_f32(&rng) * 4.0f - 2.0f;
    f32 param = 0;
    d2[i] = tt_ray_line_closest(v3{v[0], v[1], v[2]}, v3{v[3], v[4], v[5]}, v3{v[6], v[7], v[8]}, v3{v[9], v[10], v[11]},
                                &param);
    t[i] = param;
    char line[256];
    // Nine significant digits carry a float through text without loss, so the reference works on
    // the same inputs. At no more than 16 characters a number with its separator, twelve numbers
    // fit the 256 bytes.
    snprintf(line, sizeof(line), "%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", v[0], v[1], v[2], v[3],
             v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
    in << line;
  }
  std::istringstream out(run_inspector_reference(in.str()));
  u32 checked = 0;
  for (u32 i = 0; i < n; ++i) {
    double rt = 0, rd = 0;
    ASSERT_TRUE(out >> rt >> rd) << i;
    // Single precision against double: relative to the size of the numbers involved.
    double scale = 1.0 + fabs(rt);
    // Nearly parallel lines push the parameter far out and magnify rounding, so the tolerance
    // grows with the square: 0.002 at 0, 0.2 at 9.
    EXPECT_NEAR(t[i], rt, 2e-3 * scale * scale) << i;
    EXPECT_NEAR(d2[i], rd, 2e-3 * (1.0 + rd)) << i;
    ++checked;
  }
  EXPECT_EQ(checked, n);
  // Parallel lines: the ray's origin is the closest point; a zero line direction counts as length 1.
  f32 param = -1;
  // The ray runs 1 above the line, so the squared distance is 1. param starts at -1 so that a 0
  // has to be written, and the last call shows that null is accepted for it.
  EXPECT_NEAR(tt_ray_line_closest(v3{0, 1, 0}, v3{1, 0, 0}, v3{0, 0, 0}, v3{2, 0, 0}, &param), 1.0f, 1e-6f);
  EXPECT_EQ(param, 0.0f);
  EXPECT_NEAR(tt_ray_line_closest(v3{0, 1, 0}, v3{1, 0, 0}, v3{0, 0, 0}, v3{0, 0, 0}, nullptr), 1.0f, 1e-6f);
}

TEST(TtGizmo, PickingTable) {
  Camera cam = {};
  cam.pos = v3{0, 0, 1};  // 1 m from the pivot: g = 0.135
  const f32 g = 0.135f;
  const v3 down = {0, -1, 0};
  const f32 r2 = 0.70710678f;
  // Most offsets are in units of g, so the rays stay on the handles at the current size. The
  // second and third rows share a ray that meets the pivot's plane at x = 0.3g, z = 0.18g: Move
  // picks the square there, Scale has no square and picks X. The rings lie at 0.92g, and a ring
  // seen edge on is not picked.
  const struct {
    u32 mode;
    v3 origin, dir;
    u32 handle;
    const char* what;
  } cases[] = {
      {TT_GIZMO_MOVE, {0.3f * g, 1, 0.3f * g}, down, TT_HANDLE_PLANE, "plane square from above"},
      {TT_GIZMO_MOVE, {0.3f * g, 0.02f * g, 0.2f * g}, {0, -r2, -r2}, TT_HANDLE_PLANE, "square wins over X"},
      {TT_GIZMO_SCALE, {0.3f * g, 0.02f * g, 0.2f * g}, {0, -r2, -r2}, TT_HANDLE_X, "the same ray near X"},
      {TT_GIZMO_MOVE, {0.6f * g, 1, 0}, down, TT_HANDLE_X, "X axis"},
      {TT_GIZMO_MOVE, {0, 0.6f * g, 1}, {0, 0, -1}, TT_HANDLE_Y, "Y axis"},
      {TT_GIZMO_MOVE, {1, 1, 0.6f * g}, {-r2, -r2, 0}, TT_HANDLE_Z, "Z axis"},
      {TT_GIZMO_MOVE, {1.3f * g, 1, 0}, down, TT_HANDLE_NONE, "beyond the X tip"},
      {TT_GIZMO_MOVE, {0.05f * g, 1, 0.05f * g}, down, TT_HANDLE_NONE, "the pivot itself"},
      {TT_GIZMO_ROTATE, {0.92f * g, 1, 0}, down, TT_HANDLE_Y, "Y ring from above"},
      {TT_GIZMO_ROTATE, {1, 0.92f * g, 0}, {-1, 0, 0}, TT_HANDLE_X, "X ring face on"},
      {TT_GIZMO_ROTATE, {-1, 0, 0.46f * g}, {1, 0, 0}, TT_HANDLE_NONE, "Y ring edge on"},
      {TT_GIZMO_ROTATE, {0.5f * g, 1, 0}, down, TT_HANDLE_NONE, "inside the rings"},
      {TT_GIZMO_SCALE, {0, 0.5f, 0.5f}, {0, -r2, -r2}, TT_HANDLE_CENTER, "centre cube"},
      {TT_GIZMO_SCALE, {0.6f * g, 1, 0}, down, TT_HANDLE_X, "scale X axis"},
      {TT_GIZMO_OFF, {0.6f * g, 1, 0}, down, TT_HANDLE_NONE, "off"},
  };
  for (const auto& c : cases) EXPECT_EQ(tt_gizmo_pick(c.mode, &cam, c.origin, c.dir, v3{0, 0, 0}), c.handle) << c.what;
}

TEST(TtGizmo, MoveDragsSnapFromTheStartAndCommitOnce) {
  GizmoWorld t;
  TableGrab* grab = tt_table_grab(t.w);
  u64 other = tt_spawn_coin(t.w, &t.meshes, v3{0.5f, 0.01f, 0.5f}, 2, "o");
  grab->hover = other;  // another piece under the pointer: a click on the handle keeps the selection
  t.grab(TT_GIZMO_MOVE, v3{t.pivot.x + 0.6f * t.g, t.pivot.y, t.pivot.z}, TT_HANDLE_X);
  EXPECT_EQ(t.s->selected, t.piece);
  grab->hover = 0;
  v3 start = t.pivot;
  // 0.123 m is 2.46 steps of 5 cm, so Shift gives two steps, 0.10. The handle was taken at 0.6g,
  // and the same offset is kept here so that the difference is the drag.
  t.point_at(v3{t.pivot.x + 0.6f * t.g + 0.123f, t.pivot.y, t.pivot.z});
  t.step(true, false, true);
  EXPECT_NEAR(t.transform()->position.x - start.x, 0.10f, 1e-5f);  // whole 5 cm steps with Shift
  EXPECT_EQ(t.transform()->position.z, start.z);
  t.step(true);  // Shift let go: from the start pose, unsnapped
  EXPECT_NEAR(t.transform()->position.x - start.x, 0.123f, 2e-3f);
  // Nothing is reported while the button is held; the release below turns the whole drag into one
  // edit.
  EXPECT_EQ(t.s->edit_pending, 0u);
  t.step(false);
  EXPECT_EQ(t.s->drag_handle, 0u);
  EXPECT_EQ(t.s->edit_pending, 1u);
  EXPECT_EQ(t.s->edit_out.pos.x, t.transform()->position.x);

  // The ground-plane square moves in X and Z; a ray above the horizon keeps the start position.
  t.s->edit_pending = 0;
  start = t.transform()->position;
  t.grab(TT_GIZMO_MOVE, v3{start.x + 0.3f * t.g, start.y, start.z + 0.3f * t.g}, TT_HANDLE_PLANE);
  t.point_at(v3{start.x + 0.3f * t.g + 0.07f, start.y, start.z + 0.3f * t.g - 0.04f});
  t.step(true, false, true);
  // 0.07 is 1.4 steps and gives one; -0.04 is -0.8 and rounds to a full step the other way.
  EXPECT_NEAR(t.transform()->position.x - start.x, 0.05f, 1e-5f);
  EXPECT_NEAR(t.transform()->position.z - start.z, -0.05f, 1e-5f);
  t.in.pointer_y = -20000;  // far above the top of the view: the ray points at the sky
  t.step(true);
  EXPECT_EQ(t.transform()->position.x, start.x);
  EXPECT_EQ(t.transform()->position.z, start.z);
  t.step(false);
  EXPECT_EQ(t.s->edit_pending, 1u);
}

TEST(TtGizmo, RotateDragTurnsIn15DegreeStepsWithTheBarHint) {
  GizmoWorld t;
  const f32 r = 0.92f * t.g, pi = 3.14159265f;
  // Angle measured from +X towards +Z on the Y ring. Starting at 60 degrees avoids 0 and 90, where
  // the other two rings cross it.
  auto ring = [&](f32 deg) {
    f32 a = deg * pi / 180.0f;
    return v3{t.pivot.x + r * cosf(a), t.pivot.y, t.pivot.z + r * sinf(a)};
  };
  t.grab(TT_GIZMO_ROTATE, ring(60), TT_HANDLE_Y);
  char hint[64];
  const f32 steps[3] = {16, 31, 46};  // the angle about Y grows as the ring point turns towards -Z
  for (u32 i = 0; i < 3; ++i) {
    // Each target lies one degree past a multiple of 15, so 16, 31 and 46 snap to 15, 30 and 45.
    t.point_at(ring(60 - steps[i]));
    t.step(true, false, true);
    EXPECT_EQ(t.s->drag_angle_deg, 15.0f * (f32)(i + 1)) << i;
  }
  tt_gizmo_bar_hint(t.s, hint, sizeof(hint));
  EXPECT_STREQ(hint, "Shift: 15 deg snap (45 deg)");
  quat q = t.transform()->rotation;
  // A turn of 45 degrees about Y has y = sin(22.5) and w = cos(22.5), half the angle, hence pi /
  // 8.
  EXPECT_NEAR(q.y, sinf(pi / 8), 1e-5f);
  EXPECT_NEAR(q.w, cosf(pi / 8), 1e-5f);
  EXPECT_NEAR(t.transform()->position.x, t.pivot.x, 1e-6f);
  t.step(false);
  tt_gizmo_bar_hint(t.s, hint, sizeof(hint));
  EXPECT_STREQ(hint, "Hold Shift to snap (15 deg rot / 5cm move)");
  EXPECT_EQ(t.s->edit_pending, 1u);
}

TEST(TtGizmo, ScaleDragsAndEscapeRestoresTheStartPose) {
  GizmoWorld t;
  t.grab(TT_GIZMO_SCALE, t.pivot, TT_HANDLE_CENTER);
  f32 x0 = t.in.pointer_x;
  // 100 pixels add 0.8, so 0.008 a pixel. 500 to the left would give 1 - 4 = -3 and stops at 0.25.
  t.in.pointer_x = x0 + 100;
  t.step(true);
  EXPECT_NEAR(t.scale(), 1.8f, 1e-5f);
  t.in.pointer_x = x0 - 500;
  t.step(true);
  EXPECT_NEAR(t.scale(), 0.25f, 1e-6f);
  // Shift: tenths from 1.0, never above 4.
  const struct {
    f32 dx, scale;
  } snaps[] = {{13, 1.1f}, {25, 1.2f}, {38, 1.3f}, {1000, 4.0f}};
  // Each scale is worked out from the press position, not the previous one: 38 pixels give 1.304
  // and snap to 1.3.
  for (const auto& c : snaps) {
    t.in.pointer_x = x0 + c.dx;
    t.step(true, false, true);
    EXPECT_NEAR(t.scale(), c.scale, 1e-5f) << c.dx;
  }
  // Escape ends the drag with the piece back at its start: nothing recorded, nothing to send.
  t.step(true, false, false, true);
  EXPECT_EQ(t.s->drag_handle, 0u);
  EXPECT_NEAR(t.scale(), 1.0f, 1e-6f);
  t.step(false);
  EXPECT_EQ(t.s->edit_pending, 0u);

  t.grab(TT_GIZMO_MOVE, v3{t.pivot.x, t.pivot.y, t.pivot.z + 0.6f * t.g}, TT_HANDLE_Z);
  quat rot0 = t.transform()->rotation;
  t.point_at(v3{t.pivot.x, t.pivot.y, t.pivot.z + 0.6f * t.g + 0.2f});
  t.step(true);
  // Shows that the drag had moved the piece, so that the exact match after Escape means a restore.
  EXPECT_GT(t.transform()->position.z, t.pivot.z + 0.1f);
  t.step(true, false, false, true);
  EXPECT_EQ(t.transform()->position.z, t.pivot.z);
  EXPECT_EQ(t.transform()->rotation.w, rot0.w);
  t.step(false);
  EXPECT_EQ(t.s->edit_pending, 0u);
}

TEST(TtGizmo, DrawsEachModeAndNothingWhenOff) {
  GizmoWorld t;
  GizmoInitDesc gd = {};
  GizmoSystem* gizmos = gizmos_create(&gd);
  // Lines are one segment each, the rings 40; everything in the overlay layer.
  const struct {
    u32 mode, segments;
  } cases[] = {{TT_GIZMO_OFF, 0}, {TT_GIZMO_MOVE, 3 + 6 + 5}, {TT_GIZMO_ROTATE, 3 * 40}, {TT_GIZMO_SCALE, 3 + 4 * 12}};
  u32 n = 0;
  for (const auto& c : cases) {
    t.s->gizmo_mode = c.mode;
    tt_gizmo_draw(gizmos, t.w, &t.cam);
    gizmos_flush(gizmos, nullptr);
    gizmos_flushed_lines(gizmos, GIZMO_LAYER_OVERLAY, &n);
    EXPECT_EQ(n, c.segments) << c.mode;
    gizmos_flushed_lines(gizmos, GIZMO_LAYER_SCENE, &n);
    EXPECT_EQ(n, 0u) << c.mode;
  }
  // The hovered ring is drawn wide and yellow.
  t.s->gizmo_mode = TT_GIZMO_ROTATE;
  t.s->hover_handle = TT_HANDLE_Z;
  tt_gizmo_draw(gizmos, t.w, &t.cam);
  gizmos_flush(gizmos, nullptr);
  const GizmoSegment* seg = gizmos_flushed_lines(gizmos, GIZMO_LAYER_OVERLAY, &n);
  ASSERT_EQ(n, 120u);
  const f32 yellow[4] = {0, 0.92f, 0, 1};
  f32 linear[4];
  gizmos_linear_color(yellow, linear);
  // Rings follow one another as X, Y, Z with 40 segments each, so Z, the hovered one, is 80 to
  // 119.
  EXPECT_EQ(seg[80].width, 5.0f);
  EXPECT_EQ(seg[119].color[1], linear[1]);
  EXPECT_EQ(seg[0].width, 3.2f);
  // The rings are the gizmo system's circles, segment for segment.
  std::vector<GizmoSegment> rings(seg, seg + n);
  // Quarter turns about Y and X and no turn at all, which place a circle facing X, Y and Z.
  const quat planes[3] = {{0, 0.70710677f, 0, 0.70710677f}, {0.70710677f, 0, 0, 0.70710677f}, {0, 0, 0, 1}};
  const f32 r = 0.92f * t.g;
  for (u32 a = 0; a < 3; ++a) {
    const f32 c[3] = {t.pivot.x, t.pivot.y, t.pivot.z}, q[4] = {planes[a].x, planes[a].y, planes[a].z, planes[a].w};
    const f32 colors[3][4] = {{0.96f, 0.30f, 0.28f, 1}, {0.28f, 0.90f, 0.46f, 1}, {1.0f, 0.92f, 0.28f, 1}};
    gizmos_circle(gizmos, c, q, r, 40, colors[a], a == 2 ? 5.0f : 3.2f, GIZMO_LAYER_OVERLAY);
  }
  gizmos_flush(gizmos, nullptr);
  seg = gizmos_flushed_lines(gizmos, GIZMO_LAYER_OVERLAY, &n);
  ASSERT_EQ(n, 120u);
  // Byte for byte: position, width and colour must agree exactly, so the radius, planes and
  // colours here have to change together with the drawing code.
  EXPECT_EQ(memcmp(rings.data(), seg, 120 * sizeof(GizmoSegment)), 0);
}

}  // namespace
