// Pyramid solitaire: the deal, the playability rule, pairing and drawing, and the stored progress.
#include "tabletop/tt_pyramid.h"

#include "lib/algo/algo_random.h"

#include <string.h>

namespace {

// Plays pyramid solitaire on a shuffled deck whose cards never change place: taking a card only
// sets its bit in `removed`, and drawing only raises `drawn`. Whether a card can be played is
// worked out from those two on each call, and clicks and draws pass through the same test for
// remaining moves. Because the seed fixes the whole deck, the stored progress holds the seed, the
// counters and the removed bits, and a restore deals again before laying them on top.
inline u32 value_of(u8 card) { return card % 13u + 1u; }
inline bool gone(const TtPyramidGame* g, u32 p) { return (g->removed >> p) & 1u; }

// The row of a pyramid position.
u32 row_of(u32 p) {
  // Row r + 1 starts at (r + 1)(r + 2)/2, so the loop climbs while that start is not beyond p. For
  // p = 4 the starts 1 and 3 pass and 6 does not, giving row 2.
  u32 r = 0;
  while ((r + 1) * (r + 2) / 2 <= p) ++r;
  return r;
}

u32 clamp(u32 v, u32 hi) { return v > hi ? hi : v; }

}  // namespace

void tt_pyramid_deal(TtPyramidGame* game, u32 seed) {
  memset(game, 0, sizeof(*game));
  game->seed = seed;
  for (u32 p = 0; p < TT_PYRAMID_CARDS; ++p) game->deck[p] = (u8)p;
  u32 state = seed;
  for (u32 i = TT_PYRAMID_CARDS - 1; i >= 1; --i) {
    const u32 j = rng_next_u32(&state) % (i + 1);
    const u8 t = game->deck[i];
    game->deck[i] = game->deck[j];
    game->deck[j] = t;
  }
}

void tt_pyramid_new_deal(TtPyramidGame* game, u64 clock_ns) {
  u32 s = (u32)(clock_ns % 0xFFFFFEull) + 1;
  // Steps to the next seed when the clock hits the current one; 0xFFFFFE wraps to 1, so zero never
  // comes out.
  if (s == game->seed) s = s % 0xFFFFFEu + 1;
  tt_pyramid_deal(game, s);
}

i32 tt_pyramid_top_waste(const TtPyramidGame* game) {
  const u32 drawn = clamp(game->drawn, TT_PYRAMID_STOCK);
  // Runs one above the position tested so the unsigned counter can stop at 28. Skipping removed
  // cards brings an earlier drawn card back to the top.
  for (u32 p = TT_PYRAMID_PYRAMID + drawn; p > TT_PYRAMID_PYRAMID; --p)
    if (!gone(game, p - 1)) return (i32)(p - 1);
  return -1;
}

bool tt_pyramid_card_free(const TtPyramidGame* game, u32 p) {
  if (p >= TT_PYRAMID_CARDS || gone(game, p)) return false;
  if (p >= TT_PYRAMID_PYRAMID) return (i32)p == tt_pyramid_top_waste(game);
  // Positions 21..27 are the bottom row, which nothing covers.
  if (p >= 21) return true;
  const u32 r = row_of(p);
  // The two covering cards lie in the next row: position 4 in row 2 is covered by 7 and 8.
  return gone(game, p + r + 1) && gone(game, p + r + 2);
}

u32 tt_pyramid_cards_left(const TtPyramidGame* game) {
  return (u32)__builtin_popcountll(~game->removed & ((1ull << TT_PYRAMID_PYRAMID) - 1));
}

bool tt_pyramid_moves_remain(const TtPyramidGame* game) {
  if (!tt_pyramid_cards_left(game)) return false;
  if (game->drawn < TT_PYRAMID_STOCK) return true;
  bool seen[14] = {};
  for (u32 p = 0; p < TT_PYRAMID_CARDS; ++p) {
    if (!tt_pyramid_card_free(game, p)) continue;
    const u32 v = value_of(game->deck[p]);
    // The king test must come first: it keeps 13 - v within 1..12, the values a partner can have.
    if (v == 13 || seen[13 - v]) return true;
    seen[v] = true;
  }
  return false;
}

bool tt_pyramid_activate(TtPyramidGame* game, u32 a) {
  if (!tt_pyramid_moves_remain(game) || !tt_pyramid_card_free(game, a)) return false;
  game->message = nullptr;
  const u32 v = value_of(game->deck[a]);
  if (v == 13) {
    game->removed |= 1ull << a;
    game->selected = 0;
  } else if (game->selected == a + 1) {
    game->selected = 0;
  } else if (game->selected) {
    // The earlier selection is still free here, since drawing and removing both clear it.
    const u32 other = game->selected - 1;
    if (value_of(game->deck[other]) + v == 13) {
      game->removed |= (1ull << a) | (1ull << other);
      game->selected = 0;
    } else {
      game->message = "Those cards do not total 13. Pick another partner.";
    }
  } else {
    game->selected = a + 1;
  }
  return true;
}

bool tt_pyramid_draw(TtPyramidGame* game) {
  if (!tt_pyramid_moves_remain(game) || game->drawn >= TT_PYRAMID_STOCK) return false;
  game->drawn++;
  // The new card covers the old top of the waste, which may have been the selected one.
  game->selected = 0;
  game->message = nullptr;
  return true;
}

void tt_pyramid_store(const TtPyramidGame* game, TtPyramidProgress* progress) {
  memset(progress, 0, sizeof(*progress));
  progress->seed = game->seed;
  progress->drawn = game->drawn;
  progress->selected = game->selected;
  // Splits the 52 bits into four groups of 13; position 28 becomes bit 2 of group 2.
  for (u32 k = 0; k < 4; ++k) progress->removed[k] = (u32)((game->removed >> (13 * k)) & 0x1FFF);
}

bool tt_pyramid_restore(const TtPyramidProgress* progress, TtPyramidGame* game) {
  const u32 seed = clamp(progress->seed, TT_PYRAMID_SEED_MAX);
  if (!seed) return false;
  tt_pyramid_deal(game, seed);
  game->drawn = clamp(progress->drawn, TT_PYRAMID_STOCK);
  for (u32 k = 0; k < 4; ++k) game->removed |= (u64)clamp(progress->removed[k], 0x1FFF) << (13 * k);
  const u32 selected = clamp(progress->selected, TT_PYRAMID_CARDS);
  // Must follow `drawn` and `removed`, which the playability test reads.
  if (selected && tt_pyramid_card_free(game, selected - 1)) game->selected = selected;
  return true;
}
