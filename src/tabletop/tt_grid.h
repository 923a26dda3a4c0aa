// Grid and hex snapping.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct TableGrab;

// Grid and hex snapping settings.
struct TableGrid {
  u32 mode;          // 0 off, 1 square, 2 hex
  f32 cell;          // square cell size, metres
  u32 snap;
  f32 half_x;        // snapping area half extents, metres
  f32 half_z;
  u32 terrain_snap;
  f32 hex_radius;
  u32 hex_pointy;
};

// ---- grid and hex snapping ---------------------------------------------------------------------------

enum TableGridMode : u32 { TT_GRID_OFF = 0, TT_GRID_SQUARE = 1, TT_GRID_HEX = 2 };

struct TtHexStack {
  i32 q, r;
  f32 base;       // bottom above the board surface, at least 0
  f32 thickness;
};

struct TtHexSnap {
  i32 q, r;
  f32 x;
  f32 top;        // highest top in the cell, 0 when empty
  f32 z;
  f32 yaw_deg;    // snapped to a multiple of 60
};

// The position snapped to its square or hex cell centre when snapping applies; height unchanged.
v3 tt_grid_snap(const TableGrid* grid, v3 position);
// Turns the terrain snap on or off.
void tt_grid_set_mode(EcsWorld* world, bool on);
// Axial cell of a position for hexes of corner-to-corner size s.
void tt_hex_cell_at(v3 position, f32 size, bool pointy, i32* q, i32* r);
// The centre of an axial cell (y 0).
v3 tt_hex_cell_center(i32 q, i32 r, f32 size, bool pointy);
TtHexSnap tt_hex_snap(v3 position, f32 yaw_deg, f32 size, bool pointy, const TtHexStack* stacks, u32 count);
// Occupied terrain cells with their heights (see the stacking rule); returns the records written.
u32 tt_hex_gather_stacks(EcsWorld* world, EcsQuery* pieces, const TableGrid* grid, u64 excluded, const TableGrab* grab,
                         TtHexStack* out, u32 capacity);
// Fills the grab's riders: the pieces resting, directly or through others, on the lifted piece.
void tt_grab_gather_riders(EcsWorld* world, EcsQuery* pieces, u64 lifted, TableGrab* grab);
