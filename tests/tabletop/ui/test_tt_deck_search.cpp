// The deck and bag search: the tag list of a standard deck, queries matched as substrings of the
// search text, paging with its counting line, a query over 63 bytes keeping its page, a bag's
// Take shrinking the list, the "Custom" tag, and Draw pulling the chosen card out; each with the
// tags and results kept from frame to frame (as the game keeps them) and made every frame.
#include "tabletop/ui/tt_deck_search.h"

#include <algorithm>
#include <memory>

#include "tabletop/tt_decks.h"

#include "engine/ui/ui_field.h"
#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct SearchScene : HudScene {
  Allocator alloc = {};
  UITextField field = {};
  TtSearchRun run = {};
  std::unique_ptr<TtSearchCache> cache;
  explicit SearchScene(bool kept) {
    arena_allocator(&alloc, ctx.temp[0]);
    ui_text_field_init(&field, &alloc, 256);
    run.meshes = &meshes;
    run.field = &field;
    run.frame_time = 1.0f / 60.0f;
    if (kept) cache.reset(new TtSearchCache()), run.cache = cache.get();
    draw = [this] { tt_deck_search_panel(&kit, &run, &in); };
  }
  ~SearchScene() {}
  TtContextMenu* m() { return tt_context_menu(w); }
  void query(const std::string& q) {
    ui_text_field_set_text(&field, q.c_str(), (u32)q.size());
    frame();
  }
  std::vector<std::string> tag_labels() {
    std::vector<std::string> out;
    for (u32 i = 0; i < 12; i++)
      if (element(ui_idi("BtnSearchTag", i)).found && drawn(ui_idi("BtnSearchTag", i))) out.push_back(text(ui_idi("BtnSearchTag", i)));
    return out;
  }
  std::string counting() {
    for (const std::string& t : texts(ui_id("SearchModal")))
      if (t.rfind("Showing", 0) == 0) return t;
    return "";
  }
};

class TtDeckSearch : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(TtDeckSearch, StandardDeckTagsAndQueries) {
  SearchScene s(GetParam());
  u64 deck = tt_spawn_standard_deck(s.w, &s.meshes, v3{0, 0.02f, 0}, nullptr, 0, 0, "Deck");
  tt_deck_search_open(s.w, &s.field, deck, 0);
  s.frame();
  s.frame();
  // All, Number 36, the suits in the order they appear from the top card down, Face 12, Ace 4.
  const CardStack* stack = (const CardStack*)ecs_get(s.w, deck, tt_card_stack_id(s.w));
  std::vector<std::string> want = {"All", "Number"};
  const char* const suits[4] = {"Spades", "Hearts", "Diamonds", "Clubs"};
  for (u32 k = stack->card_count; k-- > 0;) {
    std::string suit = suits[(stack->cards[k] / 13) % 4];
    if (std::find(want.begin(), want.end(), suit) == want.end()) want.push_back(suit);
  }
  want.push_back("Face");
  want.push_back("Ace");
  EXPECT_EQ(s.tag_labels(), want);
  EXPECT_EQ(s.counting(), "Showing 1-8 of 52 (total 52)");
  s.query("face red");
  EXPECT_EQ(s.counting(), "Showing 1-6 of 6 (total 52)");
  s.query("red face");
  EXPECT_TRUE(s.drawn(ui_id("BtnSearchClear"))) << "no matching items";
  s.click(ui_id("BtnSearchClear"));
  EXPECT_EQ(s.field.length, 0);
  // A tag narrows the list; All clears it.
  s.frame();
  s.click(ui_idi("BtnSearchTag", 6));  // Face
  EXPECT_STREQ(s.m()->search_tag.value, "Face");
  s.frame();
  EXPECT_EQ(s.counting(), "Showing 1-8 of 12 (total 52)");
  // Draw pulls the chosen card out of the deck.
  s.click(ui_idi("SearchItem", [&] {
    for (u32 k = stack->card_count; k-- > 0;)
      if (stack->cards[k] % 13 >= 10) return k;
    return 0u;
  }()));
  stack = (const CardStack*)ecs_get(s.w, deck, tt_card_stack_id(s.w));
  EXPECT_EQ(stack->card_count, 51u);
  EXPECT_EQ(s.m()->search_open, 1u) << "the window stays open";
  // The same cards with the top two swapped: the rows follow the deck, top card first.
  s.m()->search_tag.len = 0, s.m()->search_tag.value[0] = 0;
  s.frame();
  CardStack* cards = (CardStack*)ecs_get(s.w, deck, tt_card_stack_id(s.w));
  const u32 top = cards->card_count - 1;
  char name[64];
  tt_card_name(cards->cards[top], name, sizeof(name));
  EXPECT_EQ(s.text(ui_idi("SearchItem", top)), std::string(name) + "|Draw");
  std::swap(cards->cards[top], cards->cards[top - 1]);
  s.frame();
  tt_card_name(cards->cards[top], name, sizeof(name));
  EXPECT_EQ(s.text(ui_idi("SearchItem", top)), std::string(name) + "|Draw");
  tt_card_name(cards->cards[top - 1], name, sizeof(name));
  EXPECT_EQ(s.text(ui_idi("SearchItem", top - 1)), std::string(name) + "|Draw");
}

TEST_P(TtDeckSearch, PagingAndLongQuery) {
  SearchScene s(GetParam());
  // 17 hearts among 52 cards.
  u8 cards[52];
  for (u32 i = 0; i < 52; i++) cards[i] = i < 17 ? (u8)(13 + i % 13) : (u8)(i % 13);
  u64 deck = tt_spawn_deck_of_cards(s.w, &s.meshes, v3{0, 0.02f, 0}, cards, 52, 0, "Deck");
  tt_deck_search_open(s.w, &s.field, deck, 0);
  s.frame();
  s.query("hearts");
  EXPECT_EQ(s.counting(), "Showing 1-8 of 17 (total 52)");
  s.click(ui_id("BtnSearchNext"));
  s.click(ui_id("BtnSearchNext"));
  s.frame();
  EXPECT_EQ(s.counting(), "Showing 17-17 of 17 (total 52)");
  EXPECT_EQ(s.text(ui_id("SearchPager")), "< Prev|Page 3 / 3|Next >");
  // A query of 100 bytes keeps its page from frame to frame.
  s.m()->search_tag.len = 0;
  s.query("hearts" + std::string(94, ' '));
  s.m()->search_page = 1;
  s.frame();
  s.frame();
  EXPECT_EQ(s.m()->search_page, 1u);
  EXPECT_EQ(s.m()->search_query_length, 100u);
  EXPECT_EQ(s.m()->search_query.len, 63u);
  s.query("hearts" + std::string(95, ' '));
  EXPECT_EQ(s.m()->search_page, 0u) << "a longer query is a new one";
}

TEST_P(TtDeckSearch, BagTakeAndCustomTag) {
  SearchScene s(GetParam());
  PieceBagItem items[4] = {};
  items[0].kind = PIECE_KIND_DIE, items[0].sides = 20, items[0].color = 7;
  items[1].kind = PIECE_KIND_TOKEN, items[1].color = 4;
  memcpy(items[1].tags.value, "boss,red", 9);
  items[1].tags.len = 8;
  items[2].kind = PIECE_KIND_MINI, items[2].color = 5;
  items[3].kind = PIECE_KIND_BAG, items[3].color = 99;
  u64 bag = tt_spawn_bag(s.w, &s.meshes, v3{0, 0.02f, 0}, 1, "Loot", false, items, 4);
  tt_deck_search_open(s.w, &s.field, bag, 1);
  s.frame();
  s.frame();
  EXPECT_EQ(s.counting(), "Showing 1-4 of 4 (total 4)");
  EXPECT_EQ(s.text(ui_idi("SearchItem", 0)), "Gold d20|Take");
  EXPECT_EQ(s.text(ui_idi("SearchItem", 1)), "Crimson token [boss,red]|Take");
  EXPECT_EQ(s.text(ui_idi("SearchItem", 3)), "Plain bag|Take");
  std::vector<std::string> tags = s.tag_labels();
  u32 custom = (u32)(std::find(tags.begin(), tags.end(), "Custom") - tags.begin());
  ASSERT_LT(custom, tags.size());
  s.click(ui_idi("BtnSearchTag", custom));
  s.frame();
  EXPECT_EQ(s.counting(), "Showing 1-2 of 2 (total 4)") << "tagged items and the Custom category";
  s.click(ui_idi("SearchItem", 1));
  s.frame();
  EXPECT_EQ(s.counting(), "Showing 1-1 of 1 (total 3)") << "Take shrinks the list";
  EXPECT_EQ(s.m()->search_open, 1u);
  // Tag cleaning and counting.
  TtSearchTag list[2];
  u32 n = 0;
  tt_search_tag_add(list, &n, 2, "  Boss\x01 ", 8);
  tt_search_tag_add(list, &n, 2, "boss", 4);
  tt_search_tag_add(list, &n, 2, " ", 1);
  tt_search_tag_add(list, &n, 2, "a", 1);
  tt_search_tag_add(list, &n, 2, "b", 1);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(list[0].text, "Boss");
  EXPECT_EQ(list[0].count, 2u);
}

INSTANTIATE_TEST_SUITE_P(KeptAndMadeEachFrame, TtDeckSearch, ::testing::Values(true, false));
