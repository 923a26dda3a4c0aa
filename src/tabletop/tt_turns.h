// Turns, seats and the doubling cube.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

struct TtPlayerNames;

struct TableGrid;

// The turn state shared by everyone.
struct TableTurns {
  u32 view_seat;       // the seat whose view the local screen shows
  u32 turn_seat;       // whose turn it is
  u32 round;
  u32 classic;         // 3 backgammon, 4 the 19 x 19 board game
  u32 puzzle;
  u32 puzzle_solved;
  u8 practice_state[24];
  u32 seat_mask;
  u32 cube_power;
  u32 cube_owner;
  u32 cube_offered;    // seat + 1 of an unanswered double
  u32 cube_winner;
  u32 rolled;
  u64 cube_entity;
};

// ---- turns ------------------------------------------------------------------------------------------

enum TtCubeAction : u32 { TT_CUBE_OFFER = 1, TT_CUBE_TAKE = 2, TT_CUBE_DROP = 3 };

// "South", "West", "North", "East" for seat & 3.
const char* tt_seat_name(u32 seat);
// A seat's label for messages: "Spectator" above seat 3, else the seat's name joined with its
// player's name from the world's TtPlayerNames by "% · %" when the player has one. Main lane; the
// text lives until the fourth call after this one.
const char* tt_seat_label(EcsWorld* world, u32 seat);
// The same from the player names record already found (null: none).
const char* tt_seat_label_of(const TtPlayerNames* names, u32 seat);
u32 tt_turns_active_mask(const TableTurns* turns);
u32 tt_turns_next_seat(const TableTurns* turns);
void tt_turns_advance(EcsWorld* world);
bool tt_turns_can_offer_double(const TableTurns* turns);
void tt_doubling_cube_action(EcsWorld* world, u32 action, u32 seat);
// "m:ss" of the turn clock.
void tt_turn_clock_text(char* out, u32 size, f32 seconds);
// The point snap of the 19 x 19 board; true when the position was snapped.
bool tt_board_snap_point(EcsWorld* world, const TableGrid* grid, u64 piece, v3* position);
