// The face plates of decks and the digit plates of counters.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"

enum : u32 { TT_PLATE_RECORDS = 32 };

// Face plates of face-up decks.
struct TableDeckPlates {
  u32 plate_count;
  u64 decks[TT_PLATE_RECORDS];
  u64 plates[TT_PLATE_RECORDS];
  u32 card_ids[TT_PLATE_RECORDS];
};

// Digit plates of counters.
struct TableCounterPlates {
  u32 counter_count;
  u64 counters[TT_PLATE_RECORDS];
  u64 digits[TT_PLATE_RECORDS][4];
  i32 values[TT_PLATE_RECORDS];
};

// ---- deck and counter plates ----------------------------------------------------------------------

// What a plate shows (the sub-mesh the renderer will draw): a card id of a deck back, a glyph
// (0..9 digits, 10 the minus sign), or a card of a custom deck.
struct TtPlateMesh {
  u32 kind;   // 0 card face, 1 glyph, 2 custom card face
  u32 index;  // card id, or glyph
  u32 back;   // the card back; for a custom card its deck number (deck index + 1)
};

// The glyphs of a counter value (at most 4, sign included); returns their count.
u32 tt_counter_glyphs(i32 value, u32 out[4]);
void tt_deck_plates_update(EcsWorld* world, EcsQuery* pieces);
void tt_counter_plates_update(EcsWorld* world, EcsQuery* pieces);
