// The table's orbit camera: drags, keys and wheel set a goal pose, the pose eases towards it, the
// focus stays over the table, and the renderer camera is placed from it. Framing the board keeps
// the player's view to go back to.
#include "tabletop/tabletop.h"

#include "engine/input/input_snapshot.h"
#include "engine/rendering/rendering.h"

#include <math.h>

namespace {

// Keeps two poses in the world's TableCamera: a goal that input and framing change, and a current
// pose that follows it and places the renderer camera. Each update handles drags, then keys, then
// the wheel, limits the focus to the table, and then eases or snaps. The top view and board
// framing therefore only write goals and leave the motion to the update. Framing is recognised by
// comparing the goals with the framing pose, so it ends as soon as the player moves them.
const f32 kHalfPi = 1.57079632679f;

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool key_down(const InputSnapshot* in, u32 k) { return in->keys[k].down != 0; }
bool key_pressed(const InputSnapshot* in, u32 k) { return in->keys[k].pressed != 0; }

// The nearest quarter turn, ties away from zero.
f32 quarter_turn(f32 yaw) { return roundf(yaw * (2.0f / 3.14159265358979f)) * kHalfPi; }

}  // namespace

void tt_table_half_extents(const TableStyle* style, f32* half_w, f32* half_d) {
  f32 w = 0.9f, d = 0.6f;
  if (style) {
    // Each side falls back on its own when it is 0.4 or less: width 2.0 with depth 0.3 gives half
    // sizes of 1.0 and 0.6.
    w = style->width > 0.4f ? style->width / 2 : 0.9f;
    d = style->depth > 0.4f ? style->depth / 2 : 0.6f;
    // Both shapes take the larger half size for both axes, and shape 2 then shortens the depth:
    // 0.9 by 0.6 becomes 0.9 by about 0.78.
    if (style->shape == 1 || style->shape == 2) {
      f32 r = fmaxf(w, d);
      w = r;
      d = style->shape == 2 ? r * 0.8660254f : r;
    }
  }
  *half_w = w;
  *half_d = d;
}

void tt_camera_top_toggle(TableCamera* cam) {
  if (!cam->top_down) {
    cam->top_down = 1;
    // Saves the goal and not the eased pitch, so toggling in mid-motion still returns to the
    // intended view.
    cam->pitch_before_top_down = cam->pitch_goal;
    // Just below a quarter turn of about 1.571, where cos(pitch) would be 0 and yaw would no
    // longer move the camera.
    cam->pitch_goal = 1.52f;
  } else {
    cam->top_down = 0;
    // The limits keep the view clearly away from the top: a saved pitch of 1.4 comes back as 1.15.
    cam->pitch_goal = clampf(cam->pitch_before_top_down, 0.35f, 1.15f);
  }
}

void tt_camera_update(EcsWorld* world, Camera* camera, const InputSnapshot* in, const TtCameraFrame* frame, f32 dt) {
  TableCamera* cam = tt_table_camera(world);
  bool over_ui = frame->over_ui != 0, text_focus = frame->text_focus != 0;
  f32 px = in->pointer_x, py = in->pointer_y;
  // A drag can only start off the UI but goes on over it until release. Storing the pointer at the
  // press makes the first delta 0, so the view does not jump.
  if (key_pressed(in, QX_KEY_MOUSE_RIGHT) && !over_ui) {
    cam->orbiting = 1;
    cam->last_pointer[0] = px;
    cam->last_pointer[1] = py;
  }
  if (!key_down(in, QX_KEY_MOUSE_RIGHT)) cam->orbiting = 0;
  if (key_pressed(in, QX_KEY_MOUSE_MIDDLE) && !over_ui) {
    cam->panning = 1;
    cam->last_pointer[0] = px;
    cam->last_pointer[1] = py;
  }
  if (!key_down(in, QX_KEY_MOUSE_MIDDLE)) cam->panning = 0;
  // Without a drag last_pointer is stale and so are these deltas; only the orbit and pan branches
  // read them.
  f32 dx = px - cam->last_pointer[0], dy = py - cam->last_pointer[1];
  if (cam->orbiting || cam->panning) {
    cam->last_pointer[0] = px;
    cam->last_pointer[1] = py;
  }
  if (cam->orbiting && (dx != 0.0f || dy != 0.0f)) {
    // Invert flips yaw and pitch alike, and a sensitivity of 0.1 or less counts as 1, where 100
    // units of pointer travel turn 0.55 radians.
    f32 s = (frame->invert ? -0.0055f : 0.0055f) * (frame->sensitivity > 0.1f ? frame->sensitivity : 1.0f);
    // Orbiting leaves the top view without restoring the saved pitch; the drag continues from the
    // current goal.
    cam->top_down = 0;
    cam->yaw_goal -= dx * s;
    cam->pitch_goal = clampf(cam->pitch_goal + dy * s, 0.22f, 1.52f);
  }
  // Taken from the eased yaw, not the goal, so pan and key directions match the view as it is
  // shown.
  f32 sy = sinf(cam->yaw), cy = cosf(cam->yaw);
  if (cam->panning) {
    f32 k = 0.0014f * cam->distance;
    cam->focus_goal.x -= k * (dx * cy + dy * sy);
    cam->focus_goal.z += k * (dx * sy - dy * cy);
  }
  if (!text_focus) {
    f32 step = 0.85f * cam->distance * dt;
    if (key_down(in, QX_KEY_A + 22) || key_down(in, QX_KEY_UP)) {  // W
      cam->focus_goal.x += -step * sy;
      cam->focus_goal.z += -step * cy;
    }
    if (key_down(in, QX_KEY_A + 18) || key_down(in, QX_KEY_DOWN)) {  // S
      cam->focus_goal.x += step * sy;
      cam->focus_goal.z += step * cy;
    }
    if (key_down(in, QX_KEY_A) || key_down(in, QX_KEY_LEFT)) {
      cam->focus_goal.x += -step * cy;
      cam->focus_goal.z += step * sy;
    }
    if (key_down(in, QX_KEY_A + 3) || key_down(in, QX_KEY_RIGHT)) {  // D
      cam->focus_goal.x += step * cy;
      cam->focus_goal.z += -step * sy;
    }
    if (key_pressed(in, QX_KEY_SPACE)) tt_camera_top_toggle(cam);
  }
  f32 w, d;
  tt_table_half_extents(tt_table_style_find(world), &w, &d);
  // Scaling by a power makes each notch the same relative step: from 1.0, one unit gives 0.88 and
  // two give about 0.77. The upper limit grows with the table but is at least 3, which the default
  // table gets, as 2.8 * 0.9 is 2.52.
  if (in->wheel_y != 0.0f && !over_ui)
    cam->distance_goal = clampf(cam->distance_goal * powf(0.88f, in->wheel_y), 0.18f, fmaxf(2.8f * fmaxf(w, d), 3.0f));
  cam->focus_goal.x = clampf(cam->focus_goal.x, -w, w);
  cam->focus_goal.y = 0.0f;
  cam->focus_goal.z = clampf(cam->focus_goal.z, -d, d);
  if (frame->reduced_motion) {
    cam->yaw = cam->yaw_goal;
    cam->pitch = cam->pitch_goal;
    cam->distance = cam->distance_goal;
    cam->focus = cam->focus_goal;
  } else {
    // The exponential makes easing independent of the frame rate: one step of 0.1 s covers about
    // 75% of the gap, as do two of 0.05 s. The factor never exceeds 1, so a long frame cannot
    // overshoot.
    f32 a = 1.0f - expf(-14.0f * dt);
    cam->yaw += a * (cam->yaw_goal - cam->yaw);
    cam->pitch += a * (cam->pitch_goal - cam->pitch);
    cam->distance += a * (cam->distance_goal - cam->distance);
    cam->focus.x += a * (cam->focus_goal.x - cam->focus.x);
    cam->focus.y += a * (cam->focus_goal.y - cam->focus.y);
    cam->focus.z += a * (cam->focus_goal.z - cam->focus.z);
  }
  // Without a camera the pose has still advanced; only its placement is skipped.
  if (!camera) return;
  f32 cp = cosf(cam->pitch);
  camera->pos = v3{cam->focus.x + cam->distance * sinf(cam->yaw) * cp, cam->focus.y + cam->distance * sinf(cam->pitch),
                   cam->focus.z + cam->distance * cosf(cam->yaw) * cp};
  camera_look_at(camera, cam->focus);
  camera_update(camera, frame->width, frame->height);
}

bool tt_camera_is_framing_board(const TableCamera* cam) {
  if (!cam->previous_view_saved) return false;
  // Recomputes the framing pose from the saved yaw just as the toggle did, so the exact
  // comparisons hold until a goal changes.
  f32 q = quarter_turn(cam->previous_view[3]);
  return cam->pitch_goal == 1.08f && cam->yaw_goal == q && cam->distance_goal == cam->framed_distance &&
         cam->focus_goal.x == 0.045f * sinf(q) && cam->focus_goal.z == 0.045f * cosf(q);
}

void tt_camera_toggle_frame_board(EcsWorld* world, f32 window_width, f32 window_height) {
  TableCamera* cam = tt_table_camera(world);
  if (tt_camera_is_framing_board(cam)) {
    cam->focus_goal = v3{cam->previous_view[0], cam->previous_view[1], cam->previous_view[2]};
    cam->yaw_goal = cam->previous_view[3];
    cam->pitch_goal = cam->previous_view[4];
    cam->distance_goal = cam->previous_view[5];
    cam->top_down = cam->previous_view[6] != 0.0f ? 1u : 0u;
    cam->previous_view_saved = 0;
    return;
  }
  // The slot order is shared with the restore above and with tt_camera_is_framing_board, which
  // reads the yaw from slot 3.
  f32 saved[7] = {cam->focus_goal.x, cam->focus_goal.y, cam->focus_goal.z, cam->yaw_goal, cam->pitch_goal,
                  cam->distance_goal, (f32)cam->top_down};
  for (u32 i = 0; i < 7; ++i) cam->previous_view[i] = saved[i];
  cam->previous_view_saved = 1;
  // Both lower bounds keep the divisions away from zero. A square window gives a distance of 1.3;
  // 16:9 gives about 0.82, raised to 1.17.
  f32 aspect = fmaxf(window_width / fmaxf(window_height, 1.0f), 0.1f);
  cam->framed_distance = fmaxf(1.1f / aspect + 0.2f, 1.17f);
  // Snapped only after the view is saved, and before the focus, which is shifted 0.045 from the
  // centre towards the camera along this yaw.
  cam->yaw_goal = quarter_turn(cam->yaw_goal);
  cam->focus_goal = v3{0.045f * sinf(cam->yaw_goal), 0.0f, 0.045f * cosf(cam->yaw_goal)};
  cam->pitch_goal = 1.08f;
  cam->distance_goal = cam->framed_distance;
  cam->top_down = 0;
}
