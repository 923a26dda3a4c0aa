// The table in the headset: while an XR session runs, the game's renderer draws both eyes into the
// headset's view target (the window shows the headset's mirror) from the located eyes, the XR
// origin (the player's floor point) standing at the table's near edge.
#pragma once

#include "engine/rendering/rendering.h"
#include "lib/base/base_types.h"

struct RendererBeginFrameDesc;
struct RendererInitDesc;
struct TableStyle;
struct XrState;

// Where the XR origin stands in the world: on the room's floor, `back` metres behind the table's
// near edge (+z), turned by `yaw` radians about +Y (0 faces the table along -z).
struct TtXrPlacement {
  v3 origin;
  f32 yaw;
};

// The per-frame record of the headset views.
struct TtXrView {
  XrState* xr;         // the state the renderer was made for; null: flat
  u64 target;          // the view target of this frame; 0 when nothing is drawn
  u64 made_for;        // the view target the renderer was made for
  u32 recreated_logged;
  u32 width, height;   // per eye
  TtXrPlacement placement;
  Camera eyes[2];
  Camera centre;       // between the eyes, covering both fields of view (culling, shadows, LOD)
};

// Metres of the floor below the table top, and of the player's stand behind the table's edge.
#define TT_XR_FLOOR_BELOW_TABLE 0.74f
#define TT_XR_STAND_BACK 0.45f

// The placement for a table style (null: the default table).
TtXrPlacement tt_xr_placement(const TableStyle* style);
// One eye's camera in the world from its pose in the XR app space (orientation x, y, z, w, position)
// and its field of view as tangents (left, right, down, up).
void tt_xr_eye_camera(const TtXrPlacement* placement, const f32 pose[7], const f32 tangents[4], u32 width, u32 height,
                      f32 near_plane, f32 far_plane, Camera* out);
// The camera between two eyes: their mid point, the first eye's turn, the union of their tangents.
void tt_xr_centre_camera(const Camera eyes[2], u32 width, u32 height, Camera* out);

// When a session with a view target runs: the renderer draws two views into it (view_count 2, the
// target as output, its size); false (desc untouched) otherwise. Remembers the state in `view`.
bool tt_xr_renderer_desc(TtXrView* view, RendererInitDesc* desc);
// Lane 0 inside the frame, before the renderer's draw: acquires this frame's images and places
// the eyes; the record's target stays 0 when the headset wants nothing drawn. A view target
// recreated after a session loss is handed to `renderer` (null: left undrawn).
void tt_xr_view_begin(TtXrView* view, RendererState* renderer, const TableStyle* style);
// Every lane: the frame description draws the two eyes into the acquired target (or skips the
// frame when there is none).
void tt_xr_view_frame_desc(TtXrView* view, RendererBeginFrameDesc* desc);
// Lane 0 after the renderer's draw: the views go to the headset.
void tt_xr_view_end(TtXrView* view);
// The game's one record.
TtXrView* tt_xr_view_app(void);
