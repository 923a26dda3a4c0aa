// The game's frame on the renderer: the clear colour of the room, the game camera and the table
// clock's time go to the renderer's frame on every lane. With a headset the frame draws the
// headset's two eyes instead of the game camera.
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/app/tt_app.h"
#include "tabletop/app/tt_xr_view.h"

void tt_app_draw_frame(TtAppState* state) {
  RendererState* r = state->renderer;
  if (!r) return;
  RendererBeginFrameDesc desc = {};
  desc.camera = &state->camera;
  v4 clear = tt_room_clear_color(tt_table_style_find(state->world));
  desc.clear_color[0] = clear.x;
  desc.clear_color[1] = clear.y;
  desc.clear_color[2] = clear.z;
  desc.clear_color[3] = clear.w;
  const TableClock* clock = tt_table_clock_find(state->world);
  desc.time = clock ? clock->elapsed : 0.0f;
  TtXrView* xr = tt_xr_view_app();
  if (xr->xr) {  // fixed at start-up, the same on every lane
    if (lane_is_first()) tt_xr_view_begin(xr, r, tt_table_style_find(state->world));
    if (tctx_get() && tctx_get()->group) lane_sync(tctx_get());
    tt_xr_view_frame_desc(xr, &desc);
  }
  renderer_draw_frame(r, &desc);
  if (xr->xr && lane_is_first()) tt_xr_view_end(xr);
}
