// Decks and cards: the deck and card components and the deck operations.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/math/math_base.h"
#include "tabletop/tt_pieces.h"

struct TtMeshes;

// A deck's cards, bottom first: the top card is cards[card_count - 1].
struct CardStack {
  f32 shuffle_time;      // seconds left of the shuffle animation
  quat shuffle_rot;      // rotation when the shuffle began
  u32 card_count;        // 0..128
  u8 cards[TT_DECK_MAX_CARDS];
};
static_assert(sizeof(CardStack) == 152, "CardStack layout");

struct CardPiece {
  u32 card;
};

void tt_card_stack_set(CardStack* stack, TablePiece* piece, const u8* cards, u32 count);

// ---- decks and cards ----------------------------------------------------------------------------------

// The deck search's name of a standard card: "A of Spades" ...
void tt_card_name(u32 card, char* out, u32 size);
// Fisher-Yates over the bytes with the generator (nothing drawn for fewer than 2).
void tt_shuffle_bytes(u8* bytes, u32 count, u32* rng);
void tt_deck_shuffle(EcsWorld* world, u64 deck);
// Mode 1 shuffles, 2 deals `count` (to the table when hand is 0, else into seat hand - 1's hand),
// any other draws one card. Deck 0: the first deck on the table (or a new one when there is none).
void tt_deck_deal(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u64 deck, u32 mode, u32 count, u32 hand);
u32 tt_card_deal_one(EcsWorld* world, TtMeshes* meshes, u64 deck, u32 count, v3 start, v3 step, quat rotation);
u64 tt_deck_draw_card(EcsWorld* world, TtMeshes* meshes, u64 deck, v3 position, bool face_up);
void tt_deck_update_collider(EcsWorld* world, u64 deck);
void tt_deck_cut(EcsWorld* world, TtMeshes* meshes, u64 deck);
void tt_deck_pull(EcsWorld* world, TtMeshes* meshes, u64 deck, u32 position);
void tt_deck_gather(EcsWorld* world, EcsQuery* pieces, u64 deck);
void tt_deck_spread(EcsWorld* world, TtMeshes* meshes, u64 deck);
// Appends a card's id or a deck's ids (bottom first) to a list of at most 128.
void tt_card_list_append_piece(EcsWorld* world, u64 piece, u8* list, u32* count);
// 1 when the dropped card or deck joined the nearest card or deck; a stack past 128 cards is refused.
u32 tt_deck_stack_onto(EcsWorld* world, TtMeshes* meshes, EcsQuery* pieces, u64 piece);
