// The game's frame on the renderer: the clear colour of the room, the game camera and the table
// clock's time go to the renderer's frame on every lane.
#include "tabletop/app/tt_app.h"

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
  renderer_draw_frame(r, &desc);
}
