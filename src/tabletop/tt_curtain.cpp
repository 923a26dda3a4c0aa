// The hot-seat curtain's confirmation and the ping tags' projection.
#include "tabletop/tt_curtain.h"

#include "engine/rendering/renderer_camera.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

bool tt_world_to_screen_inset(const Camera* camera, v3 p, f32 width, f32 height, f32 out[2]) {
  if (!camera) return false;
  // Behind the camera: the clip-space w of the point is not positive.
  const f32* m = camera->view_proj.m;
  f32 w = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15];
  // Written as a negated test so that a NaN is refused too. The inset test below works the same
  // way, and out is written only on success.
  if (!(w > 0.0f)) return false;
  f32 s[2];
  camera_world_to_screen(&camera->view_proj, p, width, height, s);
  if (!(s[0] >= 12.0f && s[0] <= width - 12.0f && s[1] >= 12.0f && s[1] <= height - 12.0f)) return false;
  out[0] = s[0];
  out[1] = s[1];
  return true;
}

void tt_ping_tag_text(char* out, u32 size, u32 seat) {
  static const char* const kSeats[4] = {"South", "West", "North", "East"};
  format_textf(out, size, "% PING", seat == TT_TOOLS_NO_SEAT ? "Spectator" : kSeats[seat & 3u]);
}

void tt_hotseat_ready(EcsWorld* world) {
  TtToolsState* t = tt_tools_state(world);
  if (!t) return;
  // Masked once here, because the seat indexes the four yaws below.
  u32 seat = t->curtain_seat & 3u;
  t->curtain_up = 0;
  // The request is the seat plus one, so seat 0 is asked for as 1.
  tt_table_intent(world)->view_seat = seat + 1;
  static const f32 kYaw[4] = {0.0f, -1.5707964f, 3.1415927f, 1.5707964f};
  TableCamera* cam = tt_table_camera(world);
  cam->yaw = kYaw[seat];
  // The yaw and its goal get the same value, so no turn remains between them.
  cam->yaw_goal = kYaw[seat];
  cam->top_down = 0;
}
