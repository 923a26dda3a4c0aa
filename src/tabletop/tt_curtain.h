// The hot-seat curtain's confirmation and the projection of the ping tags.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct Camera;

// Projects a world point; true when it lands at least 12 pixels inside the view on every side
// (and in front of the camera), with the pixel position in out[0..1].
bool tt_world_to_screen_inset(const Camera* camera, v3 point, f32 width, f32 height, f32 out[2]);
// The tag text of a ping: "% PING" with the ping's seat name.
void tt_ping_tag_text(char* out, u32 size, u32 seat);
// "I am ... — Ready": lowers the curtain, asks for the passed-to seat as the viewer (applied by the
// next interaction step) and turns the table camera to that seat's side, out of top-down.
void tt_hotseat_ready(EcsWorld* world);
