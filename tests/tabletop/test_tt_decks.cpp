// Decks and cards: shuffles against a python Mulberry32 Fisher-Yates, dealing, drawing, cutting,
// pulling, gathering, spreading and stacking with their edge cases.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/algo/algo_random.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <algorithm>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

using namespace erb_test;

namespace {

// Construction goes from the thread context to the world, physics, table singletons, meshes and
// query. The destructor takes the world down before the mesh arena, and frees the two temp arenas
// only once the context is no longer current. Each fixture makes its own context current, so a
// test with several finishes its work on one world before building the next.
struct DeckWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  DeckWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    // The member has no initializer, so it is cleared before the query is set up in it.
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
  }
  ~DeckWorld() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // Ids run 0 to 51 and then repeat, so a deck of 126 holds duplicates. Index 0 is the bottom card
  // and n - 1 the top. n must not exceed 128, the size of ids.
  u64 deck(u32 n, v3 at = {0.3f, 0, 0.1f}) {
    u8 ids[128];
    for (u32 i = 0; i < n; ++i) ids[i] = (u8)(i % 52);
    return tt_spawn_deck_of_cards(w, &meshes, at, ids, n, 0, "D");
  }
  // Component pointers are looked up again at each use, so none is held across a deck call that
  // creates or destroys entities.
  CardStack* stack(u64 e) { return (CardStack*)ecs_get(w, e, tt_card_stack_id(w)); }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  const char* toast() { return tt_table_hud(w)->toast.value; }
  u32 count_kind(u32 kind) {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) n += piece(it.entities[i])->kind == kind;
    return n;
  }
};

// Each pair comes with its own leading space, so pairs is appended straight after the mode word.
// If the script cannot start or exits with an error, the check on pclose fails and the text
// returned may be empty or partial.
std::string python_shuffles(const std::string& pairs) {
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/dice_reference.py shuffle" + pairs;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  return out;
}

TEST(TtDecks, ShufflesEqualPythonMulberry32) {
  std::string pairs, mine;
  // Three seeds by six counts give 18 shuffles, all sent to the script in one run. The counts
  // cover a full 128-card array as well as the one-card and empty cases.
  for (u32 seed : {0u, 1u, 0xA0D10321u})
    for (u32 count : {52u, 49u, 128u, 2u, 1u, 0u}) {
      pairs += " " + std::to_string(seed) + ":" + std::to_string(count);
      u8 ids[128];
      for (u32 i = 0; i < count; ++i) ids[i] = (u8)i;
      u32 rng = seed;
      tt_shuffle_bytes(ids, count, &rng);
      for (u32 i = 0; i < count; ++i) mine += std::to_string(ids[i]) + " ";
      // The final generator state ends each line, so a shuffle with the right order but a wrong
      // number of draws still fails.
      mine += std::to_string(rng) + "\n";
    }
  EXPECT_EQ(mine, python_shuffles(pairs));
}

TEST(TtDecks, ShuffleDealDrawCutPull) {
  DeckWorld t;
  u64 one = t.deck(1);
  // One card draws nothing for the shuffle; the cue takes its three draws (variant, volume, pitch).
  u32 rng = tt_table_hud(t.w)->rng;
  tt_deck_shuffle(t.w, one);
  for (u32 i = 0; i < 3; ++i) rng_next_u32(&rng);
  EXPECT_EQ(tt_table_hud(t.w)->rng, rng);
  EXPECT_STREQ(t.toast(), "Shuffled 1 cards");
  EXPECT_EQ(t.stack(one)->shuffle_time, 0.7f);

  // 5 to the table from a 3-card deck deals 3 and uses the deck up.
  u64 three = t.deck(3, v3{-0.3f, 0, 0});
  tt_deck_deal(t.w, &t.meshes, &t.pieces, three, 2, 5, 0);
  EXPECT_FALSE(ecs_is_alive(t.w, three));
  EXPECT_STREQ(t.toast(), "Dealt 3 cards to the table");
  EXPECT_EQ(t.count_kind(PIECE_KIND_CARD), 3u);

  // Into seat 2's hand.
  u64 ten = t.deck(10, v3{0.5f, 0, 0.2f});
  // Cleared first, so that the check below sees only the mark left by this deal.
  tt_table_zones(t.w)->dirty = 0;
  // The last argument separates the two deals: 0 above went to the table, and 3 here goes to seat
  // 2's hand.
  tt_deck_deal(t.w, &t.meshes, &t.pieces, ten, 2, 4, 3);
  EXPECT_EQ(t.stack(ten)->card_count, 6u);
  EXPECT_STREQ(t.toast(), "Dealt 4 cards to North's hand");
  EXPECT_EQ(tt_table_zones(t.w)->dirty, 1u);
  // The piece repeats the card count and derives its thickness from it: 0.0018 for 6 cards is
  // 0.0003 a card.
  EXPECT_EQ(t.piece(ten)->stack_count, 6u);
  EXPECT_NEAR(t.piece(ten)->half_height, 0.0018f, 1e-7f);

  // Draw one: it flies 0.083 toward the centre.
  tt_deck_deal(t.w, &t.meshes, &t.pieces, ten, 0, 0, 0);
  // The deck held ids 0 to 9 and the deal took 9, 8, 7 and 6 from the top. That leaves id 5 on
  // top, and as id 0 is the ace, id 5 is the six.
  EXPECT_STREQ(t.toast(), "Drew the 6 of Spades");
  EXPECT_EQ(t.stack(ten)->card_count, 5u);

  // Cut 5: 2 stay, the top 3 form a new deck.
  tt_deck_cut(t.w, &t.meshes, ten);
  EXPECT_EQ(t.stack(ten)->card_count, 2u);
  EXPECT_STREQ(t.toast(), "Cut deck (2 / 3)");
  tt_deck_cut(t.w, &t.meshes, one);
  EXPECT_STREQ(t.toast(), "Need at least 2 cards to cut");

  // Pulling position 0 removes the bottom card.
  u64 four = t.deck(4, v3{-0.4f, 0, -0.2f});
  tt_deck_pull(t.w, &t.meshes, four, 0);
  EXPECT_STREQ(t.toast(), "Pulled Ace of Spades from deck");
  // The remaining cards move down one place, so id 1 is now at the bottom.
  EXPECT_EQ(t.stack(four)->cards[0], 1);
  EXPECT_EQ(t.stack(four)->card_count, 3u);
  // Three cards are left at positions 0 to 2, so position 3 is past the end and the pull changes
  // nothing.
  tt_deck_pull(t.w, &t.meshes, four, 3);
  EXPECT_EQ(t.stack(four)->card_count, 3u);
}

TEST(TtDecks, NoDeckMakesOneAndDealsNothing) {
  DeckWorld t;
  // Entity 0 stands for no deck. The call asks for five cards, but it only creates the deck; a
  // second call would have to deal.
  tt_deck_deal(t.w, &t.meshes, &t.pieces, 0, 2, 5, 0);
  EXPECT_STREQ(t.toast(), "New shuffled 52-card deck");
  EXPECT_EQ(t.count_kind(PIECE_KIND_DECK), 1u);
  EXPECT_EQ(t.count_kind(PIECE_KIND_CARD), 0u);
}

TEST(TtDecks, GatherSpreadStack) {
  DeckWorld t;
  // A deck holds at most 128 cards, so 126 leaves room for two of the five loose ones and three
  // stay on the table.
  u64 big = t.deck(126);
  for (u32 i = 0; i < 5; ++i) tt_spawn_card(t.w, &t.meshes, v3{-0.3f + 0.1f * (f32)i, 0.01f, -0.2f}, true, i, 0);
  tt_deck_gather(t.w, &t.pieces, big);
  EXPECT_EQ(t.stack(big)->card_count, 128u);
  EXPECT_STREQ(t.toast(), "Gathered 2 cards into deck");
  EXPECT_EQ(t.count_kind(PIECE_KIND_CARD), 3u);

  DeckWorld u;
  u64 thirty = u.deck(30, v3{0, 0, 0});
  tt_deck_spread(u.w, &u.meshes, thirty);
  EXPECT_FALSE(ecs_is_alive(u.w, thirty));
  EXPECT_STREQ(u.toast(), "Spread 30 cards");
  std::vector<f32> rows;
  EcsIter it;
  ecs_query_iter(&it, &u.pieces);
  // The rows are read from fly_to, where each card is heading, and not from its current transform.
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) rows.push_back(u.piece(it.entities[i])->fly_to.z);
  std::sort(rows.begin(), rows.end());
  ASSERT_EQ(rows.size(), 30u);
  // Cards in a row share exactly the same z, so equality can count them after sorting: 30 cards
  // make rows of 13, 13 and 4.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), rows[0]), 13);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), rows[29]), 4);

  DeckWorld s;
  u64 a = s.deck(30, v3{0.2f, 0, 0});
  u8 top[20];
  for (u32 i = 0; i < 20; ++i) top[i] = (u8)(40 + i % 12);
  u64 b = tt_spawn_deck_of_cards(s.w, &s.meshes, v3{0.22f, 0, 0.01f}, top, 20, 0, "B");
  EXPECT_EQ(tt_deck_stack_onto(s.w, &s.meshes, &s.pieces, b), 1u);
  EXPECT_EQ(s.stack(a)->card_count, 50u);
  // The moved deck lands on top in its own order, so its last card, 40 + 19 % 12 = 47, becomes the
  // last of the 50.
  EXPECT_EQ(s.stack(a)->cards[49], top[19]);
  EXPECT_STREQ(s.toast(), "Stacked onto deck (50 cards)");
  u64 c1 = tt_spawn_card(s.w, &s.meshes, v3{-0.3f, 0.01f, 0}, true, 7, 1);
  u64 c2 = tt_spawn_card(s.w, &s.meshes, v3{-0.3f, 0.02f, 0.02f}, true, 9, 1);
  EXPECT_EQ(tt_deck_stack_onto(s.w, &s.meshes, &s.pieces, c2), 1u);
  // Two single cards are replaced by a new deck entity, so the card underneath is gone too.
  EXPECT_FALSE(ecs_is_alive(s.w, c1));
  EXPECT_STREQ(s.toast(), "Formed a deck of 2 cards");
  // 0.06 away does not stack; past 128 cards is refused and both stay.
  u64 far = tt_spawn_card(s.w, &s.meshes, v3{0.26f, 0.01f, 0}, true, 1, 0);
  EXPECT_EQ(tt_deck_stack_onto(s.w, &s.meshes, &s.pieces, far), 0u);
  u64 full = s.deck(100, v3{-0.5f, 0, -0.3f});
  // Only 0.01 from the other deck, so distance does not stop it; 100 + 40 = 140 cards is over the
  // limit.
  u64 more = s.deck(40, v3{-0.51f, 0, -0.3f});
  EXPECT_EQ(tt_deck_stack_onto(s.w, &s.meshes, &s.pieces, more), 0u);
  EXPECT_TRUE(ecs_is_alive(s.w, more));
  EXPECT_EQ(s.stack(full)->card_count, 100u);
  char name[32];
  tt_card_name(0, name, sizeof(name));
  EXPECT_STREQ(name, "A of Spades");
  // Id 51 is 3 * 13 + 12, the last rank of the fourth suit. This name uses the short rank, while
  // the pull message above spells out Ace.
  tt_card_name(51, name, sizeof(name));
  EXPECT_STREQ(name, "K of Clubs");
}

}  // namespace
