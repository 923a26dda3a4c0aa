// The tools' overlays: a name tag over every live ping and the hot-seat curtain that hides the
// table while the device passes to the next player. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct Camera;

// A "% PING" tag centred over each live ping whose point 0.148 above the table projects at least
// 12 pixels inside the view.
void tt_ping_tags(TtUiKit* kit, const Camera* camera, f32 width, f32 height);
// The ping tags, then the curtain while it is up: "PASS TO %" with the seat's label and the
// "I am % — Ready" button, which lowers it and turns the table to that seat.
void tt_hotseat_curtain(TtUiKit* kit, const Camera* camera, f32 width, f32 height, const InputSnapshot* input);
