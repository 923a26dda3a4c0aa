// The frame's shape work of the gizmo flush: queued boxes expanded into draws of the cube kind,
// culled against the camera's frustum, sorted into the categories the three phases draw (scene
// instanced buckets per kind, the scene's blended list, the overlay's opaque, blended and wire
// lists), given instance slots (each kind's scene bucket one contiguous range) and their wire
// forms' edges listed, scene ones first. Pure CPU work on the flushing lane.
#pragma once

#include "engine/gizmos/gizmos.h"
#include "engine/gizmos/gizmos_meshes.h"

struct Frustum;

// One expanded shape (112 bytes).
struct GizmoDraw {
  u32 kind;        // 0..6; GIZMO_KIND_CULLED when outside the frustum
  f32 world[16];   // rows; translation in the last row
  f32 color[4];    // sRGB rgb + alpha
  u32 wire, blended, layer;
  f32 params[2];   // 0 for boxes
  f32 sort_key;    // squared distance from the camera to the centre of the world bounds
  u32 slot;        // instance slot
};
static_assert(sizeof(GizmoDraw) == 112, "gizmo draw");

// What a kind offers the classification: local bounds of its solid and wire forms and the wire
// form's edges (pairs of vertex indices of the form).
struct GizmoKindInfo {
  f32 solid_min[3], solid_max[3];
  f32 wire_min[3], wire_max[3];
  const u16* wire_pairs;
  u32 wire_segments;
};

// One edge of a wire draw, the element of "gizmo wire segments" (12 bytes).
struct GizmoWireSegment {
  u32 slot, a, b;
};

struct GizmoFrameDraws {
  GizmoDraw* draws;  // every expanded shape in queuing order (lanes in order)
  u32 draw_count, visible;
  u32 dropped_draws;  // visible draws past GIZMO_MAX_DRAWS (the later ones)
  // Scene instanced buckets: [0] solid opaque, [1] wire; first slot and count per kind.
  u32 bucket_first[2][GIZMO_KIND_COUNT], bucket_count[2][GIZMO_KIND_COUNT];
  // Draw indices in drawing order: far to near for the three sorted lists.
  u32 *transparent, *overlay_opaque, *overlay_blended, *overlay_wire;
  u32 transparent_count, overlay_opaque_count, overlay_blended_count, overlay_wire_count;
  // Draw index of each slot.
  u32* slot_draw;
  GizmoWireSegment* wire;  // scene wire draws' edges, then the overlay ones'
  u32 scene_wire_edges, overlay_wire_edges;
  u32 dropped_wire;  // edges past GIZMO_MAX_WIRE_SEGMENTS
};

// The world matrix of a box: the rotation's axes scaled by 2 x half size over the cube mesh's
// extent on that axis, translated to the centre.
void gizmos_box_matrix(const GizmoShape* box, const f32 cube_min[3], const f32 cube_max[3], f32 out[16]);

// Classifies the shapes of `list_count` lists (in order) into `out`, arrays from `arena`.
// Over GIZMO_MAX_DRAWS visible draws or GIZMO_MAX_WIRE_SEGMENTS edges, the later ones are dropped
// with one WARN each naming the limit.
void gizmos_frame_draws(const GizmoList<GizmoShape>* lists, u32 list_count, const GizmoKindInfo kinds[GIZMO_KIND_COUNT],
                        const Frustum* frustum, const f32 camera_pos[3], Arena* arena, GizmoFrameDraws* out);

// Sorts draw indices from far to near (descending sort key), equal keys in their given order;
// scratch holds 2 x count values.
void gizmos_sort_far_to_near(u32* items, u32 count, const GizmoDraw* draws, u64* scratch);
