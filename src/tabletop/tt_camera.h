// The orbit camera of the table.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct InputSnapshot;

// The orbit camera; focus (the look-at point) comes first. The framing fields are run-time only:
// the goal pose kept when the board was framed and the framed distance.
struct TableCamera {
  v3 focus;
  f32 yaw;
  f32 pitch;
  f32 distance;
  f32 yaw_goal;
  f32 pitch_goal;
  f32 distance_goal;
  v3 focus_goal;
  u32 top_down;
  f32 pitch_before_top_down;
  u32 orbiting;
  u32 panning;
  f32 last_pointer[2];
  u32 previous_view_saved;
  f32 previous_view[7];   // focus_goal (3), yaw_goal, pitch_goal, distance_goal, top_down
  f32 framed_distance;
};

// The renderer's camera record (engine/rendering/rendering.h); the table camera drives it.
struct Camera;

struct TtCameraBookmark {
  u32 valid;
  f32 focus[3];
  f32 yaw;
  f32 pitch;
  f32 distance;
  u32 top_down;
};

// What the camera reads of the frame besides the input: the window, the interface's answers and
// the player's settings.
struct TtCameraFrame {
  u32 width, height;       // window, pixels
  u32 over_ui;             // the pointer is over an interface element
  u32 text_focus;          // a text field has the keyboard
  f32 sensitivity;         // orbit sensitivity; 0.1 or less counts as 1
  u32 invert;              // orbit inverted
  u32 reduced_motion;      // the pose jumps to the goal
};

// One frame of the orbit camera over TableCamera; places the renderer camera (matrices and frustum
// for the window). `input` is the filtered input of the keyboard layer.
void tt_camera_update(EcsWorld* world, Camera* camera, const InputSnapshot* input, const TtCameraFrame* frame, f32 dt);
// The Space / top-down toggle.
void tt_camera_top_toggle(TableCamera* camera);
// Whether the goal pose is still exactly the framed board of the saved previous view.
bool tt_camera_is_framing_board(const TableCamera* camera);
// Frames the board (saving the goal pose) or returns to the saved view.
void tt_camera_toggle_frame_board(EcsWorld* world, f32 window_width, f32 window_height);
