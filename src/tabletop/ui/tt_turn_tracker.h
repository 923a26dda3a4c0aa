// The turn tracker at the top right of the table view: the round and whose turn it is, the seats
// with their players (voice activity and mute buttons once voice exists), the backgammon doubling
// cube with its offer, take and decline buttons, End Turn and the details toggle. It changes no
// turn state itself: its buttons write TableIntent's end-turn request and cube action, or flip the
// kit's details flag. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

struct TableTurns;

// What voice reports of the seats (bit s = seat s); all zero without voice.
struct TtTrackerVoice {
  u32 muted_mask, host_muted_mask, speaking_mask_a, speaking_mask_b;
};

// The seats shown: all four without a classic game, else the active mask when it has exactly two
// seats, else seats 0 and 2.
u32 tt_turn_tracker_seats(const TableTurns* turns);
// The cube's power clamped to the game's 0..6 (a table document or a peer may send anything).
u32 tt_turn_tracker_cube_power(const TableTurns* turns);
// Whether the viewer may offer a double now.
bool tt_turn_tracker_can_offer(const TableTurns* turns);
// The seat that answers an offer: the next seat after the current one that takes part.
u32 tt_turn_tracker_responder(const TableTurns* turns);
// The cube's line ("Stake 2× · Cube centered", "South offers 4×", "North wins 4 points" ...).
u32 tt_turn_tracker_cube_text(EcsWorld* world, const TableTurns* turns, char* out, u32 size);
// Whether the tracker draws its compact form for the kit's UI scale, window and details flag.
bool tt_turn_tracker_compact(const TtUiKit* kit);

// Draws the tracker; returns the seat (0..3) whose mute button was used this frame, else -1.
i32 tt_turn_tracker(TtUiKit* kit, const TtTrackerVoice* voice, const InputSnapshot* input);
