// The game's frame hooks for online play over the game's TtNet record.
#include "tabletop/app/tt_net_app.h"

#include <math.h>

#include "engine/input/input_events.h"
#include "engine/ui/ui_pointer.h"
#include "tabletop/app/tt_app.h"
#include "tabletop/tt_net_keys.h"
#include "tabletop/tt_net_table.h"

// Both frame hooks point the net record at the current world first, even offline. From there a
// host only filters RPCs, while a guest packs its table point, camera ray and left button into a
// fresh record for tt_net_client_input.
void tt_net_app_input(TtAppState* state) {
  TtNet* net = &state->net;
  net->game_world = state->world;
  if (!net->online || !net->runtime) return;
  if (!net->is_client) {
    tt_net_rpc_filter(net);
    return;
  }
  TtNetLocalInput local{};
  if (const TableClock* clock = tt_table_clock_find(state->world)) local.dt = clock->dt;
  const TableGrab* grab = tt_table_grab(state->world);
  local.cursor_world = grab->table_point;
  local.ray_origin = state->camera.pos;
  v3 d{grab->table_point.x - state->camera.pos.x, grab->table_point.y - state->camera.pos.y,
       grab->table_point.z - state->camera.pos.z};
  f32 len = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
  // With the camera at (0, 3, 4) and the table point at the origin, len is 5 and the ray (0, -0.6,
  // -0.8). Nearly coincident points would divide by almost zero, so the ray falls back to straight
  // down.
  local.ray_dir = len > 1e-6f ? v3{d.x / len, d.y / len, d.z / len} : v3{0, -1, 0};
  if (state->access) {
    const KeyState& lmb = state->access->input.keys[QX_KEY_MOUSE_LEFT];
    local.lmb_held = lmb.down ? 1 : 0;
    local.grab_press = lmb.pressed ? 1 : 0;
    local.grab_release = lmb.released ? 1 : 0;
    tt_net_local_keys(&local, &state->access->input, state->ui && ui_text_input_active((const UISystem*)state->ui));
  }
  tt_net_client_input(net, state->world, &local);
}

void tt_net_app_sync(TtAppState* state) {
  state->net.game_world = state->world;
  const TableClock* clock = tt_table_clock_find(state->world);
  f32 dt = clock ? clock->dt : 1.0f / 60.0f;
  // Caps the step: a 0.2 s hitch is passed on as 0.05.
  tt_net_sync_table(&state->net, state->world, state->piece_query, &state->meshes, dt < 0.05f ? dt : 0.05f);
}
