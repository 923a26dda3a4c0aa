// Between the gizmo system's queues and its drawing.
#pragma once

#include "engine/gizmos/gizmos.h"
#include "os/core/os_thread_context.h"

// Pipeline slots of the system's table.
enum : u32 {
  GIZMO_PIPE_SCENE_LINE = 3,
  GIZMO_PIPE_SCENE_TRI = 4,
  GIZMO_PIPE_SCENE_GRID = 5,
  GIZMO_PIPE_SCENE_GRID_INF = 6,
  GIZMO_PIPE_OVERLAY_LINE = 10,
  GIZMO_PIPE_OVERLAY_TRI = 11,
  GIZMO_PIPE_OVERLAY_GRID = 12,
  GIZMO_PIPE_OVERLAY_GRID_INF = 13,
};

// The flush runs on the first lane of a group (or on a thread outside the lanes).
static inline bool lane_is_first_or_alone(void) { return !tctx_get() || lane_is_first(); }

struct SubMeshDesc;

// Builds the mesh table and its GPU buffers from the five primitives' first submeshes (cube,
// sphere, hemisphere, cylinder, cone) and marks the primitives loaded. The flush calls it with the
// loaded models' submeshes; false (nothing changed) when the meshes cannot make a table.
bool gizmos_build_meshes(GizmoSystem* system, const SubMeshDesc solids[GIZMO_PRIMITIVE_COUNT]);

// Builds the mesh table once all five primitive models are ready (nothing before).
void gizmos_load_primitives(GizmoSystem* system);

// Pipeline slots of the mesh programs.
enum : u32 {
  GIZMO_PIPE_SCENE_SOLID = 0,
  GIZMO_PIPE_SCENE_WIRE = 1,
  GIZMO_PIPE_SCENE_BLENDED = 2,
  GIZMO_PIPE_OVERLAY_OPAQUE = 7,
  GIZMO_PIPE_OVERLAY_BLENDED = 8,
  GIZMO_PIPE_OVERLAY_WIRE = 9,
};
