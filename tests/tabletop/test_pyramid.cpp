// Pyramid solitaire: the seeded deal, playability (covering cards, the waste's top card), pairing
// to 13 and kings, drawing, the end states and the stored progress with its clamps.
#include "tabletop/tabletop.h"
#include "tabletop/tt_pyramid.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

u8 card(u32 rank, u32 suit) { return (u8)(suit * 13 + rank); }

// A deal whose positions hold chosen cards (the rest keep the seed's order, swapped aside).
void put(TtPyramidGame* g, u32 position, u8 c) {
  for (u32 p = 0; p < TT_PYRAMID_CARDS; ++p)
    if (g->deck[p] == c) {
      g->deck[p] = g->deck[position];
      break;
    }
  g->deck[position] = c;
}

}  // namespace

TEST(TtPyramid, SeededDeals) {
  struct Case {
    u32 seed;
    u8 first[3];
  } cases[] = {{1, {card(8, 0), card(0, 0), card(9, 0)}}, {2, {card(9, 1), card(10, 0), card(11, 0)}}};
  for (const Case& c : cases) {
    TtPyramidGame a, b;
    tt_pyramid_deal(&a, c.seed);
    tt_pyramid_deal(&b, c.seed);
    EXPECT_EQ(memcmp(a.deck, c.first, 3), 0) << c.seed;
    EXPECT_EQ(memcmp(a.deck, b.deck, sizeof(a.deck)), 0);
    u64 seen = 0;
    for (u8 x : a.deck) seen |= 1ull << x;
    EXPECT_EQ(seen, (1ull << 52) - 1);
  }
  TtPyramidGame g;
  tt_pyramid_deal(&g, 5);
  tt_pyramid_new_deal(&g, 4);  // the clock names the current seed: the next one is dealt
  EXPECT_EQ(g.seed, 6u);
  tt_pyramid_new_deal(&g, 0xFFFFFDull);
  EXPECT_EQ(g.seed, 0xFFFFFEu);
  tt_pyramid_new_deal(&g, 0xFFFFFDull);
  EXPECT_EQ(g.seed, 1u);
}

TEST(TtPyramid, PlayabilityPairsKingsAndTheWaste) {
  TtPyramidGame g;
  tt_pyramid_deal(&g, 1);
  for (u32 p = 0; p < 21; ++p) EXPECT_FALSE(tt_pyramid_card_free(&g, p)) << p;
  for (u32 p = 21; p < 28; ++p) EXPECT_TRUE(tt_pyramid_card_free(&g, p)) << p;
  EXPECT_EQ(tt_pyramid_top_waste(&g), -1);
  // Covered by one remaining card: still not playable (position 15 lies under 21 and 22).
  g.removed |= 1ull << 21;
  EXPECT_FALSE(tt_pyramid_card_free(&g, 15));
  g.removed |= 1ull << 22;
  EXPECT_TRUE(tt_pyramid_card_free(&g, 15));

  // Three draws, the third paired away: the second drawn card is the waste's top.
  tt_pyramid_deal(&g, 1);
  put(&g, 30, card(11, 2));  // queen
  put(&g, 27, card(0, 3));   // ace
  put(&g, 26, card(1, 3));   // two
  put(&g, 25, card(12, 1));  // king
  for (u32 i = 0; i < 3; ++i) EXPECT_TRUE(tt_pyramid_draw(&g));
  EXPECT_EQ(tt_pyramid_top_waste(&g), 30);
  EXPECT_FALSE(tt_pyramid_card_free(&g, 29));
  // A selected card clicked again is deselected.
  EXPECT_TRUE(tt_pyramid_activate(&g, 30));
  EXPECT_EQ(g.selected, 31u);
  EXPECT_TRUE(tt_pyramid_activate(&g, 30));
  EXPECT_EQ(g.selected, 0u);
  // A queen with a two is refused and stays selected; with an ace both go.
  tt_pyramid_activate(&g, 30);
  tt_pyramid_activate(&g, 26);
  EXPECT_STREQ(g.message, "Those cards do not total 13. Pick another partner.");
  EXPECT_EQ(g.selected, 31u);
  tt_pyramid_activate(&g, 27);
  EXPECT_EQ(g.message, nullptr);
  EXPECT_EQ(g.selected, 0u);
  EXPECT_EQ(g.removed & ((1ull << 30) | (1ull << 27)), (1ull << 30) | (1ull << 27));
  EXPECT_EQ(tt_pyramid_top_waste(&g), 29);
  // A king goes alone without being selected; covered cards do not react.
  tt_pyramid_activate(&g, 26);
  EXPECT_TRUE(tt_pyramid_activate(&g, 25));
  EXPECT_EQ(g.selected, 0u);
  EXPECT_TRUE((g.removed >> 25) & 1);
  EXPECT_FALSE(tt_pyramid_activate(&g, 3));
  EXPECT_EQ(tt_pyramid_cards_left(&g), 26u);
}

TEST(TtPyramid, EndStates) {
  // Stock empty, no playable king or pair: no moves remain and clicks do nothing.
  TtPyramidGame g;
  tt_pyramid_deal(&g, 1);
  for (u32 p = 0; p < 28; ++p) g.deck[p] = card(p < 21 ? 1 : 0, p % 4);  // twos under aces
  for (u32 p = 28; p < 52; ++p) g.deck[p] = card(2, p % 4);
  g.drawn = 24;
  g.removed = ((1ull << 52) - 1) & ~((1ull << 28) - 1);  // the stock is gone
  EXPECT_FALSE(tt_pyramid_moves_remain(&g));
  EXPECT_FALSE(tt_pyramid_activate(&g, 21));
  EXPECT_FALSE(tt_pyramid_draw(&g));
  // Every pyramid card gone with stock left: cleared, no moves.
  tt_pyramid_deal(&g, 3);
  g.removed = (1ull << 28) - 1;
  EXPECT_EQ(tt_pyramid_cards_left(&g), 0u);
  EXPECT_FALSE(tt_pyramid_moves_remain(&g));
}

TEST(TtPyramid, StoredProgressIsClamped) {
  TtPyramidGame g, back;
  tt_pyramid_deal(&g, 77);
  g.drawn = 2;
  g.removed = (1ull << 21) | (1ull << 22) | (1ull << 51);
  g.selected = 16;
  TtPyramidProgress stored;
  tt_pyramid_store(&g, &stored);
  EXPECT_EQ(stored.removed[1], 1u << 8 | 1u << 9);
  EXPECT_EQ(stored.removed[3], 1u << 12);
  ASSERT_TRUE(tt_pyramid_restore(&stored, &back));
  EXPECT_EQ(back.removed, g.removed);
  EXPECT_EQ(back.selected, 16u);
  EXPECT_EQ(memcmp(back.deck, g.deck, sizeof(g.deck)), 0);
  struct Case {
    TtPyramidProgress in;
    u32 seed, drawn, selected;
    u64 removed;
  } cases[] = {
      {{0xFFFFFFFFu, 0xFFFFFFFFu, 0, {0xFFFFFFFFu, 0, 0, 0}}, 0xFFFFFF, 24, 0, 0x1FFF},
      {{9, 3, 2, {0, 0, 0, 0}}, 9, 3, 0, 0},        // position 1 is covered: the selection is dropped
      {{9, 0, 0xFFFFFFFFu, {0, 0, 0, 0}}, 9, 0, 0, 0},  // beyond the deck: dropped
  };
  for (const Case& c : cases) {
    TtPyramidGame r;
    ASSERT_TRUE(tt_pyramid_restore(&c.in, &r));
    EXPECT_EQ(r.seed, c.seed);
    EXPECT_EQ(r.drawn, c.drawn);
    EXPECT_EQ(r.selected, c.selected);
    EXPECT_EQ(r.removed, c.removed);
  }
  TtPyramidProgress none = {};
  back.seed = 5;
  EXPECT_FALSE(tt_pyramid_restore(&none, &back));
  EXPECT_EQ(back.seed, 5u) << "a zero seed leaves the game as it was";
}
