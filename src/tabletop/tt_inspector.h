// The piece inspector: the one piece a player edits (pose, scale, tint, lock, value, states, finish,
// name, tags, notes), how it is chosen every frame, the commit of an edit (an undo snapshot and the
// edit message for the other players), the transform gizmo that moves, turns and scales it, and the
// piece operations the edits are made with.
#pragma once

#include "engine/ecs/ecs.h"
#include "engine/ui/ui_field.h"
#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_net_components.h"

struct Camera;
struct QxCommandCall;
struct EcsQuery;
struct GizmoSystem;
struct InputSnapshot;
struct RendererState;
struct TtMeshes;
struct UISystem;

enum TtGizmoMode : u32 { TT_GIZMO_OFF = 0, TT_GIZMO_MOVE = 1, TT_GIZMO_ROTATE = 2, TT_GIZMO_SCALE = 3 };

// Gizmo handles: the three world axes (arrow, ring or scale axis), the ground-plane square of the
// move gizmo and the centre cube of the scale gizmo.
enum TtGizmoHandle : u32 {
  TT_HANDLE_NONE = 0,
  TT_HANDLE_X = 1,
  TT_HANDLE_Y = 2,
  TT_HANDLE_Z = 3,
  TT_HANDLE_PLANE = 4,
  TT_HANDLE_CENTER = 5,
};

// Bits of TtNetInspectRpc.flags.
enum : u32 { TT_INSPECT_LOCKED = 1, TT_INSPECT_FACE_UP = 2, TT_INSPECT_HAS_VALUE = 4 };

enum : u32 {
  TT_INSPECTOR_ARENA_RESERVE = 0x40000,
  TT_INSPECTOR_ARENA_COMMIT = 0x10000,
  TT_INSPECTOR_NAME_CAPACITY = 32,
  TT_INSPECTOR_TAGS_CAPACITY = 64,
  TT_INSPECTOR_NOTES_CAPACITY = 128,
};

// The inspector's state (resource "TtInspectorState"), living in its own arena for the whole run.
struct TtInspectorState {
  Arena* arena;
  Allocator allocator;
  u32 panel_open;
  u32 gizmo_mode;               // TtGizmoMode
  u64 selected;                 // the inspected piece, 0 for none
  u64 texts_entity;             // the piece whose texts were last loaded into the fields
  u32 hover_handle;             // the handle under the pointer this frame
  u32 drag_handle;              // the handle being dragged, 0 when no drag runs
  v3 drag_start_position;
  quat drag_start_rotation;
  f32 drag_start_scale;         // 1 when the piece's scale is not above 0
  f32 drag_start_axis_param;    // where along the dragged axis the ray passed at the start
  v3 drag_anchor;               // plane drags: ground point at the start; rotate drags: unit vector
  f32 drag_angle_deg;
  f32 drag_start_pointer_x;
  u32 drag_changed;
  UITextField name_field;
  UITextField tags_field;
  UITextField notes_field;
  u32 edit_pending;             // edit_out waits to be sent
  TtNetInspectRpc edit_out;     // the last committed edit
  EcsQuery* history_pieces;     // the undo history's query of the last frame (the console's edits)
  u32 style_pending;            // style_out waits to be sent
  TtNetTableCustomRpc style_out;  // the table style as it was changed
};

// What one frame of the inspector reads besides the world.
struct TtInspectorFrame {
  const Camera* camera;         // the table camera (rays, gizmo size)
  const InputSnapshot* input;   // the filtered input
  u32 width, height;            // viewport, pixels
  UISystem* ui;                 // may be null: over_ui and typing are used then
  u32 over_ui;                  // the pointer is over an element of the last UI layout
  u32 typing;                   // a text field had the keyboard in the previous frame
  EcsQuery* history_pieces;     // the undo history's piece query; null takes no snapshot
};

// ---- state, selection and edits ------------------------------------------------------------------

// Creates the arena, the zeroed state and its three text fields (32, 64 and 128 bytes) and binds it
// to the resource "TtInspectorState". Once at start-up.
TtInspectorState* tt_inspector_init(EcsWorld* world);
// The world's inspector state, or null before tt_inspector_init.
TtInspectorState* tt_inspector_state(EcsWorld* world);
// Unbinds the state and frees its arena.
void tt_inspector_release(EcsWorld* world);
// One frame: the selection (held piece, selected piece, keys I, G and Escape, clicks) and the gizmo.
void tt_inspector_update(EcsWorld* world, const TtInspectorFrame* frame);
// Records an edit of the selected piece: an undo snapshot (with a history query), the piece captured
// into edit_out and edit_pending set. Nothing for a dead or missing piece.
void tt_inspector_commit(TtInspectorState* state, EcsWorld* world, EcsQuery* history_pieces);
// The entity of the piece with table id `id`, or 0; a null query walks the pieces with a query of
// its own (before the first frame has handed the game's query over).
u64 tt_inspector_find_piece(EcsWorld* world, EcsQuery* pieces, u64 id);
// The complete inspectable state of a piece; all zero without TablePiece or WorldTransform.
void tt_inspector_capture(EcsWorld* world, u64 entity, TtNetInspectRpc* out);
// Copies the piece's name, tags and notes into the three fields; nothing for 0, a dead entity or
// one without TablePiece.
void tt_inspector_load_texts(TtInspectorState* state, EcsWorld* world, u64 entity);

// Places a piece: x and z clamped to [-4, 4], y to [-0.092, 3] (written back to *position), the
// rotation normalised (zero gives the identity); the flight target follows and stops the flight,
// the collider follows and the body rests. Nothing without WorldTransform and TablePiece.
void tt_piece_set_pose(EcsWorld* world, u64 entity, v3* position, quat rotation);
// The tint with an explicit renderer (may be null); see tt_piece_set_color in tt_pieces.h.
void tt_piece_set_color(EcsWorld* world, RendererState* renderer, u64 entity, u32 tint_rgba);

// The console command "inspect" (user: the world): select <piece id>, gizmo <off|move|rotate|scale>,
// pos x y z, rot rx ry rz, scale s, tint <0..7>, name <text>; edits commit as the panel's do.
void tt_inspector_command(QxCommandCall* call, void* user);

// ---- transform gizmo -----------------------------------------------------------------------------

// The gizmo's size for a camera at `eye` and the pivot: clamp(|eye - pivot| * 0.135, 0.09, 0.32) m.
f32 tt_gizmo_size(v3 eye, v3 pivot);
// Closest approach of the ray origin + s dir (s >= 0) and the line point + t line_dir; writes t to
// *line_param when given and returns the squared distance.
f32 tt_ray_line_closest(v3 ray_origin, v3 ray_dir, v3 line_point, v3 line_dir, f32* line_param);
// The handle of `mode` that the pointer ray hits, 0 for none.
u32 tt_gizmo_pick(u32 mode, const Camera* camera, v3 ray_origin, v3 ray_dir, v3 pivot);
// The gizmo's part of a frame for the selected piece (hover, start, continue, end of a drag);
// Shift snaps. Called by tt_inspector_update.
void tt_gizmo_step(TtInspectorState* state, EcsWorld* world, const TtInspectorFrame* frame, bool over_ui);
// Puts the piece back at the pose and scale it had when the drag began and ends the drag.
void tt_gizmo_cancel_drag(TtInspectorState* state, EcsWorld* world);
// Draws the selected piece's gizmo in the overlay layer.
void tt_gizmo_draw(GizmoSystem* gizmos, EcsWorld* world, const Camera* camera);
// The gizmo bar's hint: the snapped angle during a rotate drag, else how to snap.
void tt_gizmo_bar_hint(const TtInspectorState* state, char* out, u32 capacity);

// ---- the panel's edits ---------------------------------------------------------------------------
// Each changes the piece at once and returns true when it changed anything; the caller commits
// (tt_inspector_commit) once per frame in which any did. Dead entities and missing components
// change nothing.

enum TtInspectorText : u32 { TT_INSPECT_NAME = 0, TT_INSPECT_TAGS = 1, TT_INSPECT_NOTES = 2 };

// The tint palette 0..7 (0xRRGGBBAA; 0 is no tint); indices above 7 read 0.
u32 tt_inspector_tint_color(u32 index);
// The rotation's angles in degrees about X, Y and Z, with rotation = qY(ry) qX(rx) qZ(rz) as
// tt_quat_from_euler_deg builds it; rx is +-90 at the poles.
v3 tt_inspector_euler_deg(quat rotation);
// Position plus the step (the pose's clamps apply).
bool tt_inspector_edit_position(EcsWorld* world, u64 entity, v3 step);
// The shown angles plus the steps, rebuilt with tt_quat_from_euler_deg; the position stays.
bool tt_inspector_edit_rotation(EcsWorld* world, u64 entity, v3 step_deg);
// Scale (1 when not above 0) plus the step, clamped to [0.25, 4].
bool tt_inspector_edit_scale(EcsWorld* world, u64 entity, f32 step);
// The palette colour `index` as the piece's tint.
bool tt_inspector_edit_tint(EcsWorld* world, RendererState* renderer, u64 entity, u32 index);
bool tt_inspector_edit_lock(EcsWorld* world, u64 entity);
// A counter's value plus the step (no bounds).
bool tt_inspector_edit_counter(EcsWorld* world, u64 entity, i32 step);
// A die's shown face to value mod sides + 1 (1, 2, ..., sides, 1).
bool tt_inspector_edit_die_face(EcsWorld* world, u64 entity);
// The face-up flag toggles and the piece turns half a turn about its own Z axis.
bool tt_inspector_edit_flip(EcsWorld* world, u64 entity);
// A chip with fewer than two states gets five, its index its colour index mod 5.
void tt_inspector_chip_states(EcsWorld* world, u64 entity);
// "Set-" (step -1) and "Set+" (+1): the state count, never above 9.
bool tt_inspector_edit_state_count(EcsWorld* world, TtMeshes* meshes, u64 entity, i32 step);
// "Prev" (-1) and "Next" (+1), wrapping; needs two states or more.
bool tt_inspector_edit_state_step(EcsWorld* world, TtMeshes* meshes, u64 entity, i32 step);
// The card finish to the next of matte, gloss, foil (cards and decks only).
bool tt_inspector_edit_finish(EcsWorld* world, RendererState* renderer, u64 entity);
// Stores a confirmed text: the name cut to 31 bytes, tags to 63, notes to 127 up to the first NUL.
bool tt_inspector_edit_text(EcsWorld* world, u64 entity, u32 which, const char* text, u32 length);
