// The table interaction: the pointer, the click and pick-up, the carry and drop, terrain placement
// and the dice watch.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_grid.h"
#include "tabletop/tt_pieces.h"

struct Camera;
struct InputSnapshot;
struct TtMeshes;

enum : u32 { TT_GRAB_MAX_RIDERS = 64 };

// The hand of the player: the keyboard cursor, the held and hovered pieces, the carry and the
// drop preview. The riders are the pieces lifted with a held terrain tile.
struct TableGrab {
  u32 kbd_active;
  u32 kbd_leaving;
  u32 kbd_down;
  u32 kbd_pressed;
  u32 kbd_released;
  v3 kbd_cursor;
  u64 held;
  u64 hover;
  union {
    v3 table_point;  // where the pointer's ray meets the table plane
    v3 drag_point;   // the same point under its older name
  };
  v3 grab_origin;
  u32 unused[4];
  f32 yaw;
  u32 face_down;
  f32 lift;
  u32 preview_valid;
  v3 preview_pos;
  u32 rotate_step_deg;
  v3 carry_pos;
  v3 throw_vel;
  f32 stack_height;
  f32 snap_yaw_deg;
  u32 rider_count;
  f32 lifted_yaw;
  u64 riders[TT_GRAB_MAX_RIDERS];
  v3 rider_offsets[TT_GRAB_MAX_RIDERS];
};

// ---- table interaction: camera, keyboard layer, intents, pointer, carry, cursor, overlays ----------

// What the interaction reads of the frame besides the world.
struct TtInteractFrame {
  const Camera* camera;        // the table camera's render camera (rays)
  const InputSnapshot* input;  // the filtered input
  u32 width, height;           // output size, pixels (0: no ray meets the table)
  u32 over_ui;                 // the pointer is over an interface element
  u32 typing;                  // a text field has the keyboard
  u32 pointer_taken;           // a table tool or the inspector holds the pointer
  u32 physics_known;           // physics_time is given (else the dice watch takes the frame's dt)
  f32 physics_time;            // seconds the physics advanced since the last frame (its steps x step)
};
// One frame of the table interaction: the pending TableIntent requests in their fixed order, the
// pointer, the click and pick-up, the keyboard actions, the carry and drop, the upkeep and the
// dice watch. pieces: TablePiece, WorldTransform; dice: DiePiece, RigidBody, WorldTransform (terms in
// this order: their columns are read directly).
void tt_interact_update(EcsWorld* world, TtMeshes* meshes, const TtInteractFrame* frame, EcsQuery* pieces,
                        EcsQuery* dice, f32 dt);
// One frame of the carry's smoothing: the position eases towards the target (rate 22) and the throw
// velocity towards the frame's velocity (rate 18, only for dt above 0.0001, which then moves
// carry_pos to the new position). Returns the new position.
v3 tt_carry_ease(v3 position, v3 target, v3* carry_pos, v3* throw_vel, f32 dt);
// The carry's rotation blend: spherical along the shorter arc, component-wise when the arc is
// tiny, unchanged when the two are equal.
quat tt_carry_slerp(quat from, quat to, f32 t);
// The throw a released piece gets: capped at 3.5 m/s, a quarter of it for minis, tokens, chips and
// counters, the upward part at most 0.5 m/s.
v3 tt_throw_velocity(v3 throw_vel, u32 kind);

// Steps of tt_interact_update that are also run alone (tests, tools).
// The pointer, the click and pick-up, the keyboard actions on pieces and the carry and drop.
void tt_interact_hand(EcsWorld* world, TtMeshes* meshes, const TtInteractFrame* frame, EcsQuery* pieces, f32 dt);
// The counts and the dice watch: impact sounds, recovery of dice off the table, face reading, the
// tally and tray, and the rest toast. dt is the frame's time; physics_time the time the physics
// advanced since the last call, over which the impacts are measured.
void tt_dice_watch(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, EcsQuery* dice, f32 dt, f32 physics_time);
// Rolls every die of the query; returns how many (toast "Rolled % dice!" when any).
u32 tt_roll_all_dice(EcsWorld* world, EcsQuery* dice);
// Empties the table and lays out the starter game.
void tt_table_reset(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces);

// Where a carried terrain tile lands: its hex cell centre, the stack height (quantised by the
// tile's layer), the resting and preview heights and the snapped yaw.
struct TtTerrainTarget {
  f32 x, z;
  f32 stack;      // top of the stack the tile lands on
  f32 resting;    // 0.008 inside the grid area, else 0
  f32 preview;    // 0.01 inside, 0.002 outside
  f32 yaw_deg;    // multiple of 60
};
// Whether grid snapping applies to a carried piece (cards, minis, tokens, chips and counters).
bool tt_grid_snaps_piece(const TableGrid* grid, const TablePiece* piece);
// Whether terrain placement applies to a carried piece.
bool tt_terrain_places_piece(const TableGrid* grid, const TablePiece* piece);
// The terrain placement of the held tile at a table point with its carried yaw (radians).
TtTerrainTarget tt_terrain_target(EcsWorld* world, EcsQuery* pieces, u64 tile, v3 point, f32 yaw);
// Drops the held tile exactly on its target with its carried rotation, locks it, and sets the
// lifted pieces down on it.
void tt_terrain_drop(EcsWorld* world, u64 tile, const TtTerrainTarget* target, quat rotation);
