// The engine camera's projection, marquee selection and the table reset.
#include "tabletop/tabletop.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

Camera camera_init(const CameraDesc* desc) {
  Camera c = {};
  c.pos = desc->position;
  c.target = desc->target;
  c.fov = desc->fov;
  c.aspect = desc->aspect > 0 ? desc->aspect : 16.0f / 9.0f;
  c.near_plane = 0.1f;
  c.far_plane = 100.0f;
  // Turn -z toward the target, then roll so that +y stays up.
  v3 f = v3_sub(desc->target, desc->position);
  f32 len = sqrtf(v3_len_sq(f));
  if (len <= 0) {
    c.rot = quat{0, 0, 0, 1};
    return c;
  }
  f = v3_scale(f, 1 / len);
  f32 yaw = atan2f(-f.x, -f.z), pitch = asinf(fmaxf(-1.0f, fminf(1.0f, f.y)));
  quat qy = {0, sinf(yaw / 2), 0, cosf(yaw / 2)}, qx = {sinf(pitch / 2), 0, 0, cosf(pitch / 2)};
  c.rot = quat_mul(qy, qx);
  return c;
}

bool camera_world_to_screen(const Camera* c, v3 p, f32 width, f32 height, f32* px, f32* py) {
  quat inv = {-c->rot.x, -c->rot.y, -c->rot.z, c->rot.w};
  v3 v = quat_rotate(inv, v3_sub(p, c->pos));
  if (v.z >= -1e-6f) return false;
  f32 t = tanf(c->fov * 0.5f * 0.017453292f);
  f32 nx = v.x / (-v.z * t * c->aspect), ny = v.y / (-v.z * t);
  *px = (nx * 0.5f + 0.5f) * width;
  *py = (0.5f - ny * 0.5f) * height;
  return true;
}

u32 tt_selection_update(EcsWorld* w, const Camera* camera, EcsQuery* pieces, f32 ax, f32 ay, f32 bx, f32 by, f32 width,
                        f32 height) {
  TableSelection* sel = tt_table_selection(w);
  sel->count = 0;
  const TableTurns* turns = tt_table_turns_find(w);
  u32 viewer = turns ? turns->view_seat : 0;
  u64 piece_id = tt_table_piece_id(w),
      wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  f32 x0 = fminf(ax, bx), x1 = fmaxf(ax, bx), y0 = fminf(ay, by), y1 = fmaxf(ay, by);
  EcsIter it;
  ecs_query_iter(&it, pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count && sel->count < TT_SELECTION_MAX; ++i) {
      u64 e = it.entities[i];
      const TablePiece* p = (const TablePiece*)ecs_get(w, e, piece_id);
      const WorldTransform* t = (const WorldTransform*)ecs_get(w, e, wt);
      if (!p || !t || p->hidden || (p->hand && p->hand != viewer + 1)) continue;
      f32 px, py;
      if (!camera_world_to_screen(camera, t->position, width, height, &px, &py)) continue;
      if (px >= x0 && px <= x1 && py >= y0 && py <= y1) sel->ids[sel->count++] = e;
    }
  return sel->count;
}

void tt_table_clear(EcsWorld* w, EcsQuery* pieces) {
  TableTurns* turns = tt_table_turns(w);
  u32 mask = turns->seat_mask;
  memset(turns, 0, sizeof(*turns));
  turns->round = 1;
  turns->seat_mask = mask;
  TableGrab* grab = tt_table_grab(w);
  grab->held = grab->hover = 0;
  tt_table_selection(w)->count = 0;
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
