// The table overlays, queued every frame into the engine's gizmo system, and the game's forms of
// the gizmo calls (points and colours as the math types).
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/gizmos/gizmos.h"
#include "lib/math/math_base.h"

struct TableRuler {
  u32 active;
  v3 from;
  v3 to;
};

// ---- the gizmo calls with the game's vector types ----------------------------------------------

static inline void gizmos_line(GizmoSystem* gizmos, v3 from, v3 to, v4 color, f32 width, u32 layer) {
  gizmos_line(gizmos, &from.x, &to.x, &color.x, width, layer);
}
static inline void gizmos_polyline(GizmoSystem* gizmos, const v3* points, u32 count, u32 closed, v4 color, f32 width,
                                   u32 layer) {
  static_assert(sizeof(v3) == 12, "v3 as three floats");
  gizmos_polyline(gizmos, (const f32(*)[3])points, count, closed, &color.x, width, layer);
}
static inline void gizmos_circle(GizmoSystem* gizmos, v3 center, quat rotation, f32 radius, u32 segments, v4 color,
                                 f32 width, u32 layer) {
  gizmos_circle(gizmos, &center.x, &rotation.x, radius, segments, &color.x, width, layer);
}

// The seat colours (RGB): South, West, North, East.
v3 tt_seat_color(EcsWorld* world, u32 seat);
// This frame's table overlays: grid, keyboard cursor, zones, selection, ruler, hover, drop preview.
void tt_visuals_update(GizmoSystem* gizmos, EcsWorld* world);
