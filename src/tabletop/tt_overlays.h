// The table overlays and the gizmo stand-in that records the frame's lines, circles, polylines and grids.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct TableRuler {
  u32 active;
  v3 from;
  v3 to;
};

// ---- the gizmo stand-in: records the frame's lines, circles, polylines and grids ----------------

enum GizmoCallKind : u32 { GIZMO_CALL_GRID = 0, GIZMO_CALL_POLYLINE = 1, GIZMO_CALL_CIRCLE = 2, GIZMO_CALL_LINE = 3 };
enum : u32 { GIZMO_LAYER_OVERLAY = 0, GIZMO_LAYER_SCENE = 1, GIZMO_MAX_CALLS = 2048, GIZMO_MAX_POINTS = 8192 };

struct GizmoGrid {
  v3 center;
  quat rotation;
  f32 half_x, half_z;
  f32 cell;
  f32 extent;
  v4 color_minor, color_major;
  u32 outline;
  v4 outline_color;
  f32 outline_width;
};

struct GizmoCall {
  u32 kind;          // GizmoCallKind
  u32 layer;
  v4 color;
  f32 width;
  v3 a, b;           // line ends; circle centre in a
  quat rotation;     // circle plane
  f32 radius;
  u32 segments;
  u32 closed;
  u32 first_point, point_count;  // polyline points in the recorder's point list
  GizmoGrid grid;
};

struct GizmoSystem {
  u32 call_count;
  u32 point_count;
  u32 dropped;
  GizmoCall calls[GIZMO_MAX_CALLS];
  v3 points[GIZMO_MAX_POINTS];
};

void gizmos_reset(GizmoSystem* gizmos);
void gizmos_grid(GizmoSystem* gizmos, const GizmoGrid* grid);
void gizmos_polyline(GizmoSystem* gizmos, const v3* points, u32 count, u32 closed, v4 color, f32 width, u32 layer);
void gizmos_circle(GizmoSystem* gizmos, v3 center, quat rotation, f32 radius, u32 segments, v4 color, f32 width,
                   u32 layer);
void gizmos_line(GizmoSystem* gizmos, v3 from, v3 to, v4 color, f32 width, u32 layer);
// The seat colours (RGB): South, West, North, East.
v3 tt_seat_color(EcsWorld* world, u32 seat);
// This frame's table overlays: grid, keyboard cursor, zones, selection, ruler, hover, drop preview.
void tt_visuals_update(GizmoSystem* gizmos, EcsWorld* world);
