// The `dice_view` console command: where each die of the table lies on the screen, for checks that
// compare what a window shows of the dice with the faces the table reads.
#include "tabletop/app/tt_app.h"

#include "engine/commands/commands_registry.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"

#include <math.h>
#include <string.h>

namespace {

const char* kChannel = "tabletop";

// The die with the smallest piece id above `after` (tables hold few dice); false when none is left.
struct DieSeen {
  u64 id;
  const DiePiece* die;
  const WorldTransform* pose;
};

bool die_next(TtAppState* state, u64 after, DieSeen* out) {
  EcsWorld* w = state->world;
  const u64 piece_id = tt_table_piece_id(w), die_id = tt_die_piece_id(w),
            wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  out->id = ~0ull;
  EcsIter it;
  ecs_query_iter(&it, state->piece_query);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_get(w, it.entities[i], piece_id);
      const DiePiece* d = (const DiePiece*)ecs_get(w, it.entities[i], die_id);
      const WorldTransform* t = (const WorldTransform*)ecs_get(w, it.entities[i], wt);
      if (!p || !d || !t || p->piece_id <= after || p->piece_id >= out->id) continue;
      *out = DieSeen{p->piece_id, d, t};
    }
  return out->id != ~0ull;
}

// The radius of a die's kind (a small default where its hull has none).
f32 die_radius(TtAppState* state, const DiePiece* d) {
  const f32 r = state->meshes.die_hulls[tt_die_kind_index(d->sides)].radius;
  return r > 0.001f ? r : 0.012f;
}

}  // namespace

// `dice_view` logs every die in piece id order: its face, whether it rolls, and the pixel position
// (origin top left) and pixel radius of its centre in the last frame's camera, or "off screen".
// `dice_view <piece id>` points the table camera straight down at that die from 14 cm (yaw 0, the
// pose taken at once), so that peers with the same table frame it alike.
void tt_dice_view_command(QxCommandCall* call, void* user) {
  TtAppState* state = (TtAppState*)user;
  if (!state->world || !state->piece_query) {
    qx_command_fail(call, "dice_view: no table");
    return;
  }
  const char* a = call->args;
  while (*a == ' ' || *a == '\t') ++a;
  if (*a) {
    u32 id = 0;
    // One piece id, nothing after it but blanks.
    const char* end = a;
    while (*end >= '0' && *end <= '9') ++end;
    const char* rest = end;
    while (*rest == ' ' || *rest == '\t' || *rest == '\r') ++rest;
    DieSeen seen{};
    if (end == a || end - a > 9 || *rest || !cstr_parse_uint(a, &id) || !die_next(state, (u64)id - 1, &seen) ||
        seen.id != id) {
      LOG_WARN(kChannel, "dice_view: no die with piece id '%'", a);
      qx_command_fail(call, "dice_view: no die with that piece id");
      return;
    }
    const v3 at = seen.pose->position;
    TableCamera* cam = tt_table_camera(state->world);
    cam->top_down = 1;
    cam->yaw = cam->yaw_goal = 0.0f;
    cam->pitch = cam->pitch_goal = 1.52f;
    cam->distance = cam->distance_goal = 0.14f;
    cam->focus = cam->focus_goal = v3{at.x, 0.0f, at.z};
    cam->orbiting = cam->panning = 0;
    LOG_INFO(kChannel, "dice_view: looking down at die %", id);
    return;
  }
  const f32 width = (f32)(state->engine ? state->engine->width : 0), height = (f32)(state->engine ? state->engine->height : 0);
  const Camera* c = &state->camera;
  LOG_INFO(kChannel, "dice_view: window % x %", (u32)width, (u32)height);
  DieSeen next{};
  for (u64 last = 0; die_next(state, last, &next); last = next.id) {
    const u64 best = next.id;
    const DiePiece* die = next.die;
    const v3 p = next.pose->position;
    // Depth along the view direction; a point at or behind the eye is off screen.
    const f32* v = c->view.m;
    const f32 depth = -(v[2] * p.x + v[6] * p.y + v[10] * p.z + v[14]);
    f32 px[2] = {0, 0};
    if (depth > 1e-4f && width > 0 && height > 0) camera_world_to_screen(&c->view_proj, p, width, height, px);
    const bool seen = depth > 1e-4f && px[0] >= 0 && px[0] < width && px[1] >= 0 && px[1] < height;
    if (!seen) {
      LOG_INFO(kChannel, "dice_view: die % d% shows % %, off screen", best, die->sides, die->value,
               die->rolling ? "rolling" : "at rest");
      continue;
    }
    // The die's radius in pixels at its depth (the projection's vertical scale).
    const f32 radius_px = die_radius(state, die) * fabsf(c->proj.m[5]) * 0.5f * height / depth;
    LOG_INFO(kChannel, "dice_view: die % d% shows % %, at % % radius % px", best, die->sides, die->value,
             die->rolling ? "rolling" : "at rest", (i32)lroundf(px[0]), (i32)lroundf(px[1]), (i32)lroundf(radius_px));
  }
}
