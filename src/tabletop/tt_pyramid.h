// Pyramid solitaire: 28 cards in a pyramid of seven rows, 24 in the stock drawn once; pairs of
// uncovered cards totalling 13 and kings alone are removed. Positions 0..27 are the pyramid (row r
// at r(r + 1)/2 ..), 28..51 the stock in drawing order. Cards 0..51: rank card % 13, suit card / 13.
#pragma once

#include "tabletop/tt_games.h"

enum : u32 { TT_PYRAMID_CARDS = 52, TT_PYRAMID_PYRAMID = 28, TT_PYRAMID_STOCK = 24, TT_PYRAMID_SEED_MAX = 0xFFFFFF };

struct TtPyramidGame {
  u32 seed;       // 1..0xFFFFFF; 0: no deal
  u32 drawn;      // stock cards drawn, 0..24
  u32 selected;   // the selected position + 1; 0 for none
  u64 removed;    // bit p: the card at position p is gone
  u8 deck[TT_PYRAMID_CARDS];  // the card at each position
  const char* message;        // the last refusal, or null
};

// Deals the seed's order (Fisher-Yates from the top with the 32-bit generator started at the seed)
// and resets the game.
void tt_pyramid_deal(TtPyramidGame* game, u32 seed);
// Deals a new seed from the clock (1..0xFFFFFE, never the current one).
void tt_pyramid_new_deal(TtPyramidGame* game, u64 clock_ns);
// The highest drawn stock position still on the waste, or -1.
i32 tt_pyramid_top_waste(const TtPyramidGame* game);
bool tt_pyramid_card_free(const TtPyramidGame* game, u32 position);
u32 tt_pyramid_cards_left(const TtPyramidGame* game);
bool tt_pyramid_moves_remain(const TtPyramidGame* game);
// The player's click on a playable position while moves remain: a king goes at once, a second
// card totalling 13 removes the pair, another card is refused with a message. True when the
// game changed (the settings are then to be saved).
bool tt_pyramid_activate(TtPyramidGame* game, u32 position);
// Turns the next stock card onto the waste; false when the stock is empty or no moves remain.
bool tt_pyramid_draw(TtPyramidGame* game);

// The game as the settings keep it, and back: the stored numbers are clamped (seed 0..0xFFFFFF,
// drawn 0..24, each removed group 0..8191, a selection kept only when it is playable); a zero seed
// leaves `game` as it was and returns false.
void tt_pyramid_store(const TtPyramidGame* game, TtPyramidProgress* progress);
bool tt_pyramid_restore(const TtPyramidProgress* progress, TtPyramidGame* game);
