// Marquee selection (through the renderer's camera projection) and the table reset.
#include "tabletop/tabletop.h"

#include "engine/rendering/rendering.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Pixel position (origin top left) of a point in front of the camera, through the renderer's
// view-projection; false for a point at or behind the eye plane.
bool project_to_screen(const Camera* c, v3 p, f32 width, f32 height, f32* px, f32* py) {
  const f32* v = c->view.m;
  // Depth in view space, the third row of the column-major view matrix times the point. Points
  // ahead have negative depth: one 2 units in front gives -2.
  f32 vz = v[2] * p.x + v[6] * p.y + v[10] * p.z + v[14];
  if (vz >= -1e-6f) return false;
  f32 out[2];
  camera_world_to_screen(&c->view_proj, p, width, height, out);
  *px = out[0];
  *py = out[1];
  return true;
}

}  // namespace

u32 tt_selection_update(EcsWorld* w, const Camera* camera, EcsQuery* pieces, f32 ax, f32 ay, f32 bx, f32 by, f32 width,
                        f32 height) {
  TableSelection* sel = tt_table_selection(w);
  sel->count = 0;
  const TableTurns* turns = tt_table_turns_find(w);
  // Without turn state the viewer counts as seat 0.
  u32 viewer = turns ? turns->view_seat : 0;
  u64 piece_id = tt_table_piece_id(w),
      wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  // The corners may come in either order: a drag from x 300 to 100 gives 100 to 300.
  f32 x0 = fminf(ax, bx), x1 = fmaxf(ax, bx), y0 = fminf(ay, by), y1 = fmaxf(ay, by);
  EcsIter it;
  // Only the inner loop stops when the selection is full; the query itself is still walked to its
  // end.
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count && sel->count < TT_SELECTION_MAX; ++i) {
      u64 e = it.entities[i];
      const TablePiece* p = (const TablePiece*)ecs_get(w, e, piece_id);
      const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, wt);
      // hand is a seat plus one, and 0 means no hand. For viewer 2, pieces with hand 0 or 3 can be
      // selected.
      if (!p || !t || p->hidden || (p->hand && p->hand != viewer + 1)) continue;
      f32 px, py;
      if (!project_to_screen(camera, t->position, width, height, &px, &py)) continue;
      // Tests only the piece's position, so one that merely overlaps the rectangle is left out.
      if (px >= x0 && px <= x1 && py >= y0 && py <= y1) sel->ids[sel->count++] = e;
    }
  return sel->count;
}

void tt_table_clear(EcsWorld* w, EcsQuery* pieces) {
  TableTurns* turns = tt_table_turns(w);
  // The seat mask is carried across the wipe; the other turn fields start from zero, apart from
  // the round.
  u32 mask = turns->seat_mask;
  memset(turns, 0, sizeof(*turns));
  turns->round = 1;
  turns->seat_mask = mask;
  TableGrab* grab = tt_table_grab(w);
  // Grab and selection refer to pieces destroyed below, so they are emptied first.
  grab->held = grab->hover = 0;
  tt_table_selection(w)->count = 0;
  // Entities are collected first and destroyed afterwards, because destroying them would alter the
  // storage the query is walking.
  u64 cap = 64, n = 0;
  u64* list = (u64*)malloc(cap * sizeof(u64));
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      if (n == cap) list = (u64*)realloc(list, (cap *= 2) * sizeof(u64));
      list[n++] = it.entities[i];
    }
  for (u64 i = 0; i < n; ++i) ecs_entity_destroy(w, list[i]);
  free(list);
  tt_zones_clear(w);
}
