// The table document, the undo history, table saves and the auto-save: a table with every piece
// kind written, read and written again; documents checked by an independent Python reader and
// Python-written old and odd forms loaded; undo and redo over random edits, eviction by count
// and by budget, the keyboard rules; saves with their previous copy; recovery.
#include "tabletop/tabletop.h"

#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/rendering/renderer_test_util.h"
#include "engine/rendering/rendering.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input/input_snapshot.h"
#include "lib/base/base_format.h"
#include "os/core/os_log.h"
#include "os/system/os_files.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tt_save_world.h"

using namespace erb_test;
using tt_test::SaveWorld;
using tt_test::read_all;

namespace {

void write_all(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

std::string python(const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/table_reference.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

// A table with every piece kind, bag items, hands, zones, the doubling cube, a grid and a camera.
void build_rich_table(SaveWorld& t) {
  TableStyle* style = tt_table_style(t.w);
  style->shape = 3;
  style->width = 2.4f;
  style->depth = 1.5f;
  style->frame = 5;
  style->surface = 2;
  style->room = 4;
  style->no_rim = 1;
  TableGrid* grid = tt_table_grid(t.w);
  grid->mode = TT_GRID_HEX;
  grid->cell = 0.075f;
  grid->snap = 0;
  grid->terrain_snap = 1;
  grid->half_x = 0.6f;
  grid->half_z = 0.42f;
  TableHudState* hud = tt_table_hud(t.w);
  hud->mat_index = 4;
  hud->mat_tile = 0.25f;
  hud->mat_aligned = 1;
  TableCamera* cam = tt_table_camera(t.w);
  cam->yaw = 0.7854f;
  cam->pitch = 0.6f;
  cam->distance = 1.25f;
  cam->top_down = 1;
  cam->focus = v3{0.1f, 0, -0.2f};
  TableTurns* turns = tt_table_turns(t.w);
  turns->classic = 3;
  turns->seat_mask = 0x5;
  turns->turn_seat = 2;
  turns->round = 7;
  turns->view_seat = 2;
  turns->cube_power = 2;
  turns->cube_owner = 3;
  turns->cube_offered = 1;
  turns->rolled = 1;

  u64 card = tt_spawn_card(t.w, &t.meshes, v3{0.1f, 0.0015f, 0.2f}, false, 17, 2);
  TablePiece* p = t.piece(card);
  p->hand = 2;
  p->hand_order = 3;
  p->fly_to = v3{-0.55f, 0.02f, 0.1f};
  p->fly_rot = quat{0, 0.70711f, 0, 0.70711f};
  const u8 cards[5] = {51, 0, 13, 26, 39};
  tt_spawn_deck_of_cards(t.w, &t.meshes, v3{-0.2f, 0, 0.1f}, cards, 5, 1, "Short deck");
  u64 d20 = tt_spawn_die(t.w, &t.meshes, v3{0.3f, 0.02f, -0.1f}, 20, 5, "Red d20");
  u64 d100 = tt_spawn_die(t.w, &t.meshes, v3{0.32f, 0.02f, -0.1f}, 100, 6, "Tens");
  u64 d10 = tt_spawn_die(t.w, &t.meshes, v3{0.34f, 0.02f, -0.1f}, 10, 6, "Units");
  ((DiePiece*)ecs_get(t.w, d100, tt_die_piece_id(t.w)))->pair_id = t.piece(d10)->piece_id;
  ((DiePiece*)ecs_get(t.w, d10, tt_die_piece_id(t.w)))->pair_id = t.piece(d100)->piece_id;
  // A tint whose low byte matters: it does not survive a trip through f32.
  tt_piece_set_color(t.w, d20, 0xE84848FFu);
  u64 mini = tt_spawn_figure(t.w, &t.meshes, v3{0, 0.04f, 0}, 16, 4, "Knight \"K\"\\1");
  t.piece(mini)->locked = 1;
  string64_set(&t.piece(mini)->card_tags, "hero,tall");
  snprintf(t.piece(mini)->notes.value, 128, "Moves in an L.\nTwo lines");
  t.piece(mini)->notes.len = (u32)strlen(t.piece(mini)->notes.value);
  tt_piece_set_scale(t.w, mini, 1.5f);
  tt_spawn_coin(t.w, &t.meshes, v3{0.05f, 0.004f, 0.05f}, 7, "Gold");
  u64 chip = tt_spawn_chip(t.w, &t.meshes, v3{0.08f, 0.002f, 0.05f}, 2, "Chip");
  tt_piece_set_state(t.w, &t.meshes, chip, 3);
  tt_spawn_counter(t.w, &t.meshes, v3{-0.3f, 0.005f, -0.3f}, -42, "Life");
  PieceBagItem items[3] = {};
  items[0].kind = PIECE_KIND_DIE;
  items[0].sides = 8;
  items[0].color = 5;
  items[1].kind = PIECE_KIND_CARD;
  items[1].card = 44;
  items[1].origin_id = 9007199254740991ull;
  items[2].kind = PIECE_KIND_MINI;
  items[2].mesh = 14;
  string64_set(&items[2].tags, "ice \"cold\"");
  tt_spawn_bag(t.w, &t.meshes, v3{0.4f, 0, 0.3f}, 3, "Loot", true, items, 3);
  tt_piece_set_locked(t.w, tt_spawn_figure(t.w, &t.meshes, v3{0, 0.02f, 0.35f}, 22, 7, "Doubling Cube"), true);
  tt_zones_default_hands(t.w);
  TableZone layout = {};
  layout.kind = TT_ZONE_LAYOUT;
  layout.seat = 1;
  layout.center[0] = 0.25f;
  layout.center[1] = -0.125f;
  layout.half[0] = 0.1f;
  layout.half[1] = 0.05f;
  layout.yaw = 0.5f;
  tt_zone_add(t.w, &layout);
}

TEST(TtSaves, RichTableSurvivesWriteReadWrite) {
  SaveWorld t;
  build_rich_table(t);
  std::string first = t.doc();
  // Every kind is there and the document carries no blank.
  for (const char* k : {"\"card\"", "\"deck\"", "\"die\"", "\"mini\"", "\"token\"", "\"bag\"", "\"chip\"", "\"counter\""})
    EXPECT_NE(first.find(std::string("\"kind\":") + k), std::string::npos) << k;
  EXPECT_NE(first.find("\"tint\":3897051391"), std::string::npos);
  EXPECT_NE(first.find("\"origin_id\":9007199254740991"), std::string::npos);
  write_all(std::string(t.dir) + "/first.json", first);
  EXPECT_EQ(python(std::string("check ") + t.dir + "/first.json"), "ok 11 5\n");

  // Read into a fresh table: the same document comes back, byte for byte.
  ASSERT_TRUE(t.load(first));
  std::string second = t.doc();
  EXPECT_EQ(first, second);
  // Ids, the large tint and the percentile pair are whole; the counter continues after the largest id.
  u64 largest = 0;
  for (u64 e : t.all()) largest = t.piece(e)->piece_id > largest ? t.piece(e)->piece_id : largest;
  EXPECT_EQ(tt_table_hud(t.w)->next_piece_id, largest);
  EXPECT_EQ(t.all().size(), 11u);
  EXPECT_EQ(tt_table_zones(t.w)->zone_count, 5u);
  // The card in seat 1's hand: its world transform and its hand pose at the hand position.
  for (u64 e : t.all())
    if (t.piece(e)->kind == PIECE_KIND_CARD) {
      EXPECT_EQ(t.piece(e)->hand, 2u);
      EXPECT_NEAR(t.wt(e)->position.x, -0.55f, 1e-5);
      EXPECT_NEAR(t.piece(e)->fly_to.z, 0.1f, 1e-5);
    }
  EXPECT_EQ(tt_table_turns(t.w)->cube_power, 2u);
  EXPECT_EQ(tt_table_grab(t.w)->rotate_step_deg, 60u);
}

// The table script travels in "scripts": written quoted, handed back to the script bridge on load
// (another text in between is replaced), emptied by a document without it or with a non-string,
// and a text over 65535 bytes is kept as empty.
TEST(TtSaves, TableScriptTravelsWithTheDocument) {
  SaveWorld t;
  const char* script = "function onTurn(e) {\n  log(\"seat \" + e.seat); // \u00e9t\u00e9\n}";
  tt_script_set_table_script(t.w, script);
  std::string doc = t.doc();
  EXPECT_NE(doc.find("\"scripts\":\"function onTurn(e) {\\n  log(\\\"seat \\\""), std::string::npos) << doc;
  EXPECT_EQ(doc.substr(doc.size() - 2), "\"}");
  tt_script_set_table_script(t.w, "other");
  ASSERT_TRUE(t.load(doc));
  EXPECT_STREQ(tt_script_table_script(t.w), script);
  EXPECT_EQ(t.doc(), doc);

  // The table tools' members after "scripts" are read by the tools, not by the document.
  ASSERT_TRUE(t.load("{\"schemaVersion\":2,\"scripts\":\"s\",\"drawings\":[],\"rulesNote\":\"r\",\"clock\":{},\"scores\":[]}"));
  EXPECT_STREQ(tt_script_table_script(t.w), "s");
  EXPECT_EQ(t.doc().substr(t.doc().size() - 15), ",\"scripts\":\"s\"}");
  for (const char* tail : {"}", ",\"scripts\":7}", ",\"scripts\":null}"}) {
    tt_script_set_table_script(t.w, "kept?");
    ASSERT_TRUE(t.load(std::string("{\"schemaVersion\":2") + tail)) << tail;
    EXPECT_STREQ(tt_script_table_script(t.w), "") << tail;
  }
  std::string longest(65535, 'x');
  tt_script_set_table_script(t.w, longest.c_str());
  EXPECT_EQ(strlen(tt_script_table_script(t.w)), 65535u);
  longest += 'x';
  tt_script_set_table_script(t.w, longest.c_str());
  EXPECT_STREQ(tt_script_table_script(t.w), "");
}

// A generated chess exercise keeps only its id in the document: loading it runs the generator again
// for the mating move (id 8388608: from b6, square 17, to h6, square 23).
TEST(TtSaves, ChessPracticeIdRestoresTheMatingMove) {
  SaveWorld t;
  ASSERT_TRUE(t.load(R"({"schemaVersion":2,"turn":{"classic":1,"puzzle":8388608,"puzzleSolved":1},"pieces":[]})", false));
  const TableTurns* turns = tt_table_turns(t.w);
  EXPECT_EQ(turns->puzzle, 8388608u);
  EXPECT_EQ(turns->puzzle_solved, 1u);
  u32 from = 0, to = 0;
  tt_chess_practice_words(turns, &from, &to);
  EXPECT_EQ(from, 17u);
  EXPECT_EQ(to, 23u);
}

TEST(TtSaves, PiecesAreWrittenInIdOrder) {
  SaveWorld t;
  u64 ids[3] = {7, 3, 12};
  for (u64 id : ids) t.piece(tt_spawn_coin(t.w, &t.meshes, v3{0, 0, 0}, 1, "c"))->piece_id = id;
  std::string d = t.doc();
  size_t a = d.find("\"id\":3,"), b = d.find("\"id\":7,"), c = d.find("\"id\":12,");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(TtSaves, OldAndOddFormsLoadAsDocumented) {
  SaveWorld t;
  ASSERT_EQ(python(std::string("odd ") + t.dir), "ok\n");
  auto text = [&](const char* name) { return read_all(std::string(t.dir) + "/" + name + ".json"); };

  // The new-table menu's blank table.
  tt_table_camera(t.w)->focus = v3{1, 2, 3};
  ASSERT_TRUE(t.load(text("minimal")));
  const TableStyle* style = tt_table_style(t.w);
  EXPECT_EQ(style->shape, 0u);
  EXPECT_FLOAT_EQ(style->width, 1.8f);
  EXPECT_FLOAT_EQ(style->depth, 1.2f);
  EXPECT_EQ(style->size, 1u);
  EXPECT_EQ(tt_table_grid(t.w)->mode, (u32)TT_GRID_SQUARE);
  EXPECT_FLOAT_EQ(tt_table_grid(t.w)->cell, 0.12f);
  EXPECT_EQ(tt_table_grid(t.w)->snap, 1u);
  EXPECT_FLOAT_EQ(tt_table_camera(t.w)->pitch, 0.78f);
  EXPECT_FLOAT_EQ(tt_table_camera(t.w)->focus.z, 0.0f);
  EXPECT_TRUE(t.all().empty());

  // Refused versions change nothing.
  tt_spawn_coin(t.w, &t.meshes, v3{0, 0, 0}, 1, "stays");
  EXPECT_FALSE(t.load(text("string_version")));
  EXPECT_FALSE(t.load(text("version_three")));
  EXPECT_FALSE(t.load("[2]"));
  EXPECT_EQ(t.all().size(), 1u);

  tt_table_turns(t.w)->seat_mask = 0x5;
  ASSERT_TRUE(t.load(text("old"), false));
  EXPECT_FLOAT_EQ(style->width, 0.8f);   // twice "halfX" 0.3, clamped
  EXPECT_FLOAT_EQ(style->depth, 1.2f);   // "sizeZ" is no number
  EXPECT_EQ(style->frame, 0u);
  EXPECT_EQ(tt_table_grid(t.w)->mode, (u32)TT_GRID_HEX);
  EXPECT_EQ(tt_table_grid(t.w)->snap, 1u);
  EXPECT_FLOAT_EQ(tt_table_camera(t.w)->pitch, 0.78f);  // camera not applied
  const TableTurns* turns = tt_table_turns(t.w);
  EXPECT_EQ(turns->cube_power, 6u);
  EXPECT_EQ(turns->cube_owner, 0u);
  EXPECT_EQ(turns->turn_seat, 0u);  // 7 & 3 = 3, not in the mask: advanced to 0
  EXPECT_EQ(tt_table_zones(t.w)->zone_count, 16u);
  EXPECT_EQ(tt_table_zones(t.w)->zones[0].seat, 2);

  // Made: cube, plain die, d7 -> d6, card, mini, counter, chip, 200-card deck, bag. Not made:
  // an empty deck, an unknown kind is a card (made), a string element.
  std::vector<u64> made = t.all();
  EXPECT_EQ(made.size(), 10u);
  u64 cube = t.by_id(5);
  ASSERT_NE(cube, 0u);
  EXPECT_EQ(t.piece(cube)->kind, (u32)PIECE_KIND_MINI);
  EXPECT_EQ(t.piece(cube)->mesh_index, 22u);
  EXPECT_EQ(t.piece(cube)->locked, 1u);
  u64 big = t.by_id(16777217);
  ASSERT_NE(big, 0u);
  const DiePiece* die = (const DiePiece*)ecs_get(t.w, big, tt_die_piece_id(t.w));
  EXPECT_EQ(die->sides, 6u);
  EXPECT_EQ(die->pair_id, 16777219u);
  EXPECT_EQ(t.piece(big)->tint_rgba, 4278190335u);
  u64 deck = t.by_id(9);
  const CardStack* stack = (const CardStack*)ecs_get(t.w, deck, tt_card_stack_id(t.w));
  EXPECT_EQ(stack->card_count, 128u);
  EXPECT_EQ(stack->cards[60], 8u);
  for (u64 e : made) {
    const TablePiece* p = t.piece(e);
    if (p->kind == PIECE_KIND_CARD && ecs_get(t.w, e, tt_card_piece_id(t.w)) &&
        ((const CardPiece*)ecs_get(t.w, e, tt_card_piece_id(t.w)))->card == 8) {
      EXPECT_EQ(p->face_up, 0u);
      EXPECT_FLOAT_EQ(t.wt(e)->rotation.w, 1.0f);  // [0,0,0,2] normalised
    }
    if (p->kind == PIECE_KIND_MINI && p->mesh_index != 22) {
      EXPECT_EQ(p->mesh_index, 4u);
      EXPECT_EQ(p->color_index, 9u);
      EXPECT_EQ(p->hand, 4u);        // 1e30 clamped
      EXPECT_EQ(p->hand_order, 0u);  // negative clamped
    }
    if (p->kind == PIECE_KIND_COUNTER) {
      EXPECT_EQ(((const CounterPiece*)ecs_get(t.w, e, tt_counter_piece_id(t.w)))->value, -2147483647 - 1);
    }
    if (p->kind == PIECE_KIND_CHIP) {
      EXPECT_EQ(p->state_count, 5u);
      EXPECT_EQ(p->state_index, 2u);
    }
    if (p->kind == PIECE_KIND_BAG) {
      const PieceBag* bag = (const PieceBag*)ecs_get(t.w, e, tt_piece_bag_id(t.w));
      ASSERT_EQ(bag->item_count, 2u);
      EXPECT_EQ(bag->items[0].color, 15u);
      EXPECT_EQ(bag->items[0].card, 1u);
      EXPECT_EQ(bag->items[0].origin_id, 0u);  // beyond 2^53 - 1
      EXPECT_EQ(bag->items[1].origin_id, 77u);
      EXPECT_EQ(bag->items[1].tags.len, 63u);
    }
    if (p->kind == PIECE_KIND_DIE && p->piece_id != 16777217) {
      EXPECT_STREQ(p->label.value, "Piece");
      EXPECT_EQ(((const DiePiece*)ecs_get(t.w, e, tt_die_piece_id(t.w)))->sides, 6u);
    }
  }
}

TEST(TtSaves, PieceMembersTakeTheFirstOfEqualNames) {
  SaveWorld t;
  ASSERT_TRUE(t.load("{\"schemaVersion\":2,\"pieces\":[{\"id\":3,\"kind\":\"mini\",\"label\":\"First\","
                     "\"zz\":[1],\"label\":\"Second\",\"color\":3,\"color\":5,\"\":1,\"hand\":2,\"id\":9,"
                     "\"kind\":\"die\",\"hand\":1}]}"));
  ASSERT_EQ(t.all().size(), 1u);
  u64 e = t.by_id(3);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(t.piece(e)->kind, (u32)PIECE_KIND_MINI);
  EXPECT_STREQ(t.piece(e)->label.value, "First");
  EXPECT_EQ(t.piece(e)->color_index, 3u);
  EXPECT_EQ(t.piece(e)->hand, 2u);
}

// ---- undo history ----

// One random edit of the table: move, spawn, delete, lock or flip.
void random_edit(SaveWorld& t, u32* rng) {
  *rng = *rng * 1664525u + 1013904223u;
  std::vector<u64> list = t.all();
  u32 r = *rng >> 8;
  if (list.size() < 3 || r % 5 == 0) {
    tt_spawn_coin(t.w, &t.meshes, v3{(f32)(r % 97) * 0.01f - 0.5f, 0.004f, (f32)(r % 89) * 0.01f - 0.4f}, r % 16,
                  "Coin");
    return;
  }
  u64 e = list[r % list.size()];
  switch ((r >> 4) % 4) {
    case 0: ecs_entity_destroy(t.w, e); break;
    case 1: tt_piece_set_locked(t.w, e, !t.piece(e)->locked); break;
    default: {
      WorldTransform* x = t.wt(e);
      x->position.x += 0.01f * (f32)((r >> 8) % 7) + 0.01f;
      break;
    }
  }
}

TEST(TtSaves, UndoAndRedoWalkTheSnapshots) {
  SaveWorld t;
  for (u32 i = 0; i < 4; ++i) tt_spawn_coin(t.w, &t.meshes, v3{0.1f * i, 0.004f, 0}, i, "Coin");
  std::vector<std::string> snaps;
  tt_history_push(t.w, &t.pieces);
  snaps.push_back(t.doc());
  u32 rng = 12345;
  for (u32 i = 0; i < 40; ++i) {
    random_edit(t, &rng);
    tt_history_push(t.w, &t.pieces);
    if (t.doc() != snaps.back()) snaps.push_back(t.doc());
  }
  const TableHistory* h = tt_table_history(t.w);
  ASSERT_EQ(h->current, (u32)snaps.size() - 1);
  // Runs of k undos and j redos, from different places, land on snapshot N - k + j.
  i32 at = (i32)snaps.size() - 1;
  for (u32 round = 0; round < 100; ++round) {
    rng = rng * 1664525u + 1013904223u;
    i32 k = (i32)((rng >> 8) % 6), j = (i32)((rng >> 16) % 6);
    for (i32 s = 0; s < k; ++s) tt_history_step(t.w, &t.meshes, &t.pieces, -1);
    for (i32 s = 0; s < j; ++s) tt_history_step(t.w, &t.meshes, &t.pieces, 1);
    at = at - k < 0 ? 0 : at - k;
    at = at + j > (i32)snaps.size() - 1 ? (i32)snaps.size() - 1 : at + j;
    ASSERT_EQ(t.doc(), snaps[at]) << "round " << round << " k " << k << " j " << j;
  }
  // A new edit after undos drops the redo steps.
  while (tt_table_history(t.w)->current != tt_table_history(t.w)->oldest) tt_history_step(t.w, &t.meshes, &t.pieces, -1);
  tt_spawn_coin(t.w, &t.meshes, v3{0.3f, 0.004f, 0.3f}, 2, "New");
  tt_history_push(t.w, &t.pieces);
  EXPECT_EQ(h->newest, h->current);
  EXPECT_FALSE(tt_history_step(t.w, &t.meshes, &t.pieces, 1));
  EXPECT_STREQ(t.toast(), "Nothing to redo");
  EXPECT_TRUE(tt_history_step(t.w, &t.meshes, &t.pieces, -1));
  EXPECT_EQ(t.doc(), snaps[0]);
  EXPECT_FALSE(tt_history_step(t.w, &t.meshes, &t.pieces, -1));
  EXPECT_STREQ(t.toast(), "Nothing to undo");
}

TEST(TtSaves, SnapshotsAreEvictedByCountAndBudget) {
  SaveWorld t;
  u64 coin = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.004f, 0}, 1, "Coin");
  std::string first;
  for (u32 i = 0; i < 65; ++i) {
    t.wt(coin)->position.x = 0.001f * (f32)i;
    tt_history_push(t.w, &t.pieces);
    if (i == 1) first = t.doc();
  }
  const TableHistory* h = tt_table_history(t.w);
  // The 65th evicted the first: the oldest is now the second.
  EXPECT_EQ(h->oldest, 1u);
  EXPECT_EQ(h->current, 0u);
  EXPECT_EQ(h->newest, 0u);
  EXPECT_EQ(std::string(h->slots[h->oldest].text), first);
  // An unchanged table stores nothing.
  u64 bytes = h->total_bytes;
  tt_history_push(t.w, &t.pieces);
  EXPECT_EQ(h->total_bytes, bytes);

  // 700 pieces make snapshots of about 200 KB: the budget evicts long before 64.
  SaveWorld big;
  std::vector<u64> coins;
  for (u32 i = 0; i < 700; ++i)
    coins.push_back(tt_spawn_coin(big.w, &big.meshes, v3{0.001f * i, 0.004f, 0}, i % 16, "A coin with a label"));
  u32 live_max = 0;
  for (u32 i = 0; i < 60; ++i) {
    big.wt(coins[i])->position.z = 0.5f;
    tt_history_push(big.w, &big.pieces);
    const TableHistory* bh = tt_table_history(big.w);
    EXPECT_LE(bh->total_bytes, TT_HISTORY_BUDGET);
    u32 live = (bh->newest + TT_HISTORY_SLOTS - bh->oldest) % TT_HISTORY_SLOTS + 1;
    live_max = live > live_max ? live : live_max;
    ASSERT_NE(bh->slots[bh->current].text, nullptr);
  }
  EXPECT_LT(live_max, 60u);
  EXPECT_GT(live_max, 10u);
  // Over the budget, every older snapshot goes, but the current one and the new one stay.
  TableHistory* bh = tt_table_history(big.w);
  u32 before = bh->current;
  bh->total_bytes += 100 * TT_HISTORY_BUDGET;  // as if the live snapshots were huge
  big.wt(coins[0])->position.z = 0.25f;
  tt_history_push(big.w, &big.pieces);
  EXPECT_EQ(bh->oldest, before);
  EXPECT_EQ(bh->current, (before + 1) % TT_HISTORY_SLOTS);
  EXPECT_NE(bh->slots[before].text, nullptr);
  EXPECT_NE(bh->slots[bh->current].text, nullptr);
  bh->total_bytes -= 100 * TT_HISTORY_BUDGET;
}

struct Keys {
  InputSnapshot in;
  Keys() { memset(&in, 0, sizeof(in)); }
  Keys& down(u32 k) {
    in.keys[k].down = 1;
    return *this;
  }
  Keys& press(u32 k) {
    in.keys[k].down = in.keys[k].pressed = 1;
    return *this;
  }
};
constexpr u32 kZ = QX_KEY_A + 25, kY = QX_KEY_A + 24, kQ = QX_KEY_A + 16;

TEST(TtSaves, KeysAndQuietRule) {
  SaveWorld t;
  u64 coin = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.004f, 0}, 1, "Coin");
  // The first snapshot comes after 0.3 s of quiet.
  for (u32 i = 0; i < 6; ++i) tt_history_update(t.w, &t.pieces, 0.05f);
  EXPECT_EQ(tt_table_history(t.w)->has_snapshots, 0u);
  tt_history_update(t.w, &t.pieces, 0.05f);
  EXPECT_EQ(tt_table_history(t.w)->has_snapshots, 1u);
  std::string before = t.doc();
  // Z alone does nothing; Ctrl+Z at once after a move stores the move and goes back before it.
  t.wt(coin)->position.x = 0.2f;
  Keys z;
  z.press(kZ);
  tt_history_handle(t.w, &t.meshes, &t.pieces, &z.in, false, false, t.saves.c_str());
  EXPECT_EQ(tt_table_history(t.w)->dirty, 0u);
  Keys release;
  release.in.keys[QX_KEY_MOUSE_LEFT].released = 1;
  tt_history_handle(t.w, &t.meshes, &t.pieces, &release.in, false, false, t.saves.c_str());
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  std::string moved = t.doc();
  Keys undo;
  undo.down(QX_KEY_LEFT_CONTROL).press(kZ);
  tt_history_handle(t.w, &t.meshes, &t.pieces, &undo.in, false, false, t.saves.c_str());
  EXPECT_STREQ(t.toast(), "Undo");
  EXPECT_EQ(t.doc(), before);
  Keys redo;
  redo.down(QX_KEY_RIGHT_CONTROL).press(kY);
  tt_history_handle(t.w, &t.meshes, &t.pieces, &redo.in, false, false, t.saves.c_str());
  EXPECT_STREQ(t.toast(), "Redo");
  EXPECT_EQ(t.doc(), moved);
  // Ctrl+Shift+Z is redo too (here: nothing to redo); Ctrl+Shift+Y as well.
  Keys shift_z;
  shift_z.down(QX_KEY_LEFT_CONTROL).down(QX_KEY_LEFT_SHIFT).press(kZ);
  tt_history_handle(t.w, &t.meshes, &t.pieces, &shift_z.in, false, false, t.saves.c_str());
  EXPECT_STREQ(t.toast(), "Nothing to redo");
  tt_hud_toast(t.w, "");
  Keys shift_y;
  shift_y.down(QX_KEY_LEFT_CONTROL).down(QX_KEY_LEFT_SHIFT).press(kY);
  tt_history_handle(t.w, &t.meshes, &t.pieces, &shift_y.in, false, false, t.saves.c_str());
  EXPECT_STREQ(t.toast(), "Nothing to redo");
  // Typing into a text field: no change and no undo.
  Keys typing;
  typing.press(kQ).down(QX_KEY_LEFT_CONTROL).press(kZ);
  tt_hud_toast(t.w, "");
  tt_history_handle(t.w, &t.meshes, &t.pieces, &typing.in, true, false, t.saves.c_str());
  EXPECT_EQ(tt_table_history(t.w)->dirty, 0u);
  EXPECT_STREQ(t.toast(), "");
  Keys q;
  q.press(kQ);
  tt_history_handle(t.w, &t.meshes, &t.pieces, &q.in, false, false, t.saves.c_str());
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  // A release over the interface is no change.
  tt_table_history(t.w)->dirty = 0;
  tt_history_handle(t.w, &t.meshes, &t.pieces, &release.in, false, true, t.saves.c_str());
  EXPECT_EQ(tt_table_history(t.w)->dirty, 0u);
  // While a piece is held undo does nothing and says nothing.
  tt_table_grab(t.w)->held = coin;
  tt_hud_toast(t.w, "");
  tt_history_handle(t.w, &t.meshes, &t.pieces, &undo.in, false, false, t.saves.c_str());
  EXPECT_STREQ(t.toast(), "");
  EXPECT_EQ(t.doc(), moved);
  // ... and a held piece keeps the table from being quiet.
  tt_table_history(t.w)->dirty = 1;
  for (u32 i = 0; i < 10; ++i) tt_history_update(t.w, &t.pieces, 0.05f);
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  tt_table_grab(t.w)->held = 0;
  // Requests through TableIntent.
  tt_table_intent(t.w)->undo = 1;
  tt_history_handle(t.w, &t.meshes, &t.pieces, nullptr, false, false, t.saves.c_str());
  EXPECT_EQ(tt_table_intent(t.w)->undo, 0u);
  EXPECT_EQ(t.doc(), before);
  tt_table_intent(t.w)->spawn_d6 = 1;
  tt_history_handle(t.w, &t.meshes, &t.pieces, nullptr, false, false, t.saves.c_str());
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
}

// ---- saves and recovery ----

TEST(TtSaves, SaveKeepsThePreviousCopyAndLoads) {
  SaveWorld t;
  tt_table_intent(t.w)->load_table = 1;
  tt_history_handle(t.w, &t.meshes, &t.pieces, nullptr, false, false, t.saves.c_str());
  EXPECT_STREQ(t.toast(), "No saved table yet");
  build_rich_table(t);
  std::string first = t.doc();
  tt_table_intent(t.w)->save_table = 1;
  tt_history_handle(t.w, &t.meshes, &t.pieces, nullptr, false, false, t.saves.c_str());
  char expect[64];
  format_textf(expect, sizeof(expect), "Saved table (% KB)", (u32)(first.size() + 1023) / 1024);
  EXPECT_STREQ(t.toast(), expect);
  EXPECT_EQ(read_all(t.file("table_v2.json")), first);
  EXPECT_EQ(read_all(t.file("table_v2.prev.json")), "<missing>");
  tt_spawn_coin(t.w, &t.meshes, v3{0, 0.004f, 0}, 1, "Extra");
  std::string second = t.doc();
  EXPECT_TRUE(tt_table_save(t.w, &t.pieces, t.saves.c_str()));
  EXPECT_EQ(read_all(t.file("table_v2.json")), second);
  EXPECT_EQ(read_all(t.file("table_v2.prev.json")), first);
  // Loading brings the saved table and its camera back and marks the history dirty.
  tt_table_clear(t.w, &t.pieces);
  tt_table_camera(t.w)->yaw = 3;
  tt_table_intent(t.w)->load_table = 1;
  tt_history_handle(t.w, &t.meshes, &t.pieces, nullptr, false, false, t.saves.c_str());
  EXPECT_STREQ(t.toast(), "Loaded saved table");
  EXPECT_EQ(t.doc(), second);
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  write_all(t.file("table_v2.json"), "{\"schemaVersion\":1}");
  EXPECT_FALSE(tt_table_load(t.w, &t.meshes, &t.pieces, t.saves.c_str()));
  EXPECT_STREQ(t.toast(), "Save file is not a v2 table");
  EXPECT_EQ(t.doc(), second);
  // A save folder that cannot be made: the failure is said.
  std::string blocked = std::string(t.dir) + "/file";
  write_all(blocked, "x");
  EXPECT_FALSE(tt_table_save(t.w, &t.pieces, (blocked + "/saves").c_str()));
  EXPECT_STREQ(t.toast(), "Could not write the save file");
}

TEST(TtSaves, AutoSaveAndRestore) {
  SaveWorld t;
  EXPECT_FALSE(tt_autosave_restore(t.w, &t.meshes, &t.pieces, t.saves.c_str()));
  EXPECT_STREQ(t.toast(), "No recovery file found");
  build_rich_table(t);
  std::string doc = t.doc();
  ASSERT_TRUE(tt_autosave_write(t.w, &t.pieces, t.saves.c_str()));
  EXPECT_EQ(read_all(t.file("autosave_recovery.json")), doc);
  tt_table_clear(t.w, &t.pieces);
  tt_settings(t.w)->recovery_offered = 1;
  tt_table_camera(t.w)->yaw = 2.5f;
  ASSERT_TRUE(tt_autosave_restore(t.w, &t.meshes, &t.pieces, t.saves.c_str()));
  EXPECT_STREQ(t.toast(), "Restored auto-saved session");
  EXPECT_EQ(tt_settings(t.w)->recovery_offered, 0u);
  EXPECT_FLOAT_EQ(tt_table_camera(t.w)->yaw, 2.5f);  // the camera stays
  EXPECT_EQ(t.all().size(), 11u);
  EXPECT_EQ(read_all(t.file("autosave_recovery.json")), doc);  // the file stays
  write_all(t.file("autosave_recovery.json"), "{}\n");
  EXPECT_FALSE(tt_autosave_restore(t.w, &t.meshes, &t.pieces, t.saves.c_str()));
  EXPECT_STREQ(t.toast(), "Could not restore this recovery file");
  EXPECT_EQ(t.all().size(), 11u);
}

}  // namespace

// ---- the settings' per-frame effects ----

namespace {

TEST(TtSaves, SettingsApplyVolumeAutosaveBookmarksFocusPeek) {
  SaveWorld t;
  TtSettings* s = tt_settings(t.w);
  tt_settings_defaults(s);
  TableAudioState* audio = tt_table_audio_state(t.w);
  auto apply = [&](const InputSnapshot* in, f32 dt, bool typing = false, bool over = false) {
    return tt_settings_apply(t.w, &t.pieces, in, typing, over, dt, t.saves.c_str());
  };
  // The settings' volume goes to the table audio; a change made there comes back and is saved.
  EXPECT_FLOAT_EQ(apply(nullptr, 0.016f), 42.0f);
  EXPECT_FLOAT_EQ(audio->master_volume, 0.8f);
  audio->master_volume = 0.3f;
  apply(nullptr, 0.016f);
  EXPECT_FLOAT_EQ(s->master_vol, 0.3f);
  EXPECT_EQ(s->save_requested, 1u);
  // The auto-save timer: every autosaveMin minutes of play; 0 turns it off.
  s->autosave_minutes = 1;
  s->autosave_elapsed = 0;
  for (u32 i = 0; i < 59; ++i) apply(nullptr, 1.0f);
  EXPECT_EQ(read_all(t.file("autosave_recovery.json")), "<missing>");
  apply(nullptr, 1.0f);
  EXPECT_EQ(read_all(t.file("autosave_recovery.json")), t.doc());
  EXPECT_FLOAT_EQ(s->autosave_elapsed, 0.0f);
  s->autosave_minutes = 0;
  apply(nullptr, 1000.0f);
  EXPECT_FLOAT_EQ(s->autosave_elapsed, 0.0f);
  // Ctrl+3 stores bookmark 3; 3 alone brings it back; typed into a text field, neither.
  TableCamera* cam = tt_table_camera(t.w);
  cam->yaw = 1.25f;
  cam->focus = v3{0.2f, 0, -0.1f};
  s->save_requested = 0;
  Keys store;
  store.down(QX_KEY_LEFT_CONTROL).press(QX_KEY_0 + 3);
  apply(&store.in, 0.016f);
  EXPECT_STREQ(t.toast(), "Saved camera bookmark 3");
  EXPECT_EQ(s->bookmarks[2].valid, 1u);
  EXPECT_EQ(s->save_requested, 1u);
  cam->yaw = 0;
  cam->focus = v3{0, 0, 0};
  Keys three;
  three.press(QX_KEY_0 + 3);
  tt_hud_toast(t.w, "");
  apply(&three.in, 0.016f, true);
  EXPECT_FLOAT_EQ(cam->yaw, 0.0f);
  EXPECT_STREQ(t.toast(), "");
  apply(&three.in, 0.016f);
  EXPECT_FLOAT_EQ(cam->yaw, 1.25f);
  EXPECT_FLOAT_EQ(cam->focus.x, 0.2f);
  EXPECT_STREQ(t.toast(), "Camera bookmark 3");
  // Two clicks on a piece within 0.36 s aim the camera at it.
  u64 coin = tt_spawn_coin(t.w, &t.meshes, v3{0.3f, 0.004f, 0.2f}, 1, "Gold");
  tt_table_grab(t.w)->hover = coin;
  TableClock* clock = tt_table_clock(t.w);
  Keys click;
  click.press(QX_KEY_MOUSE_LEFT);
  clock->elapsed = 5.0f;
  apply(&click.in, 0.016f);
  clock->elapsed = 5.2f;
  cam->pitch = 1.2f;
  apply(&click.in, 0.016f);
  EXPECT_STREQ(t.toast(), "Focused on Gold");
  EXPECT_FLOAT_EQ(cam->focus.x, 0.3f);
  EXPECT_FLOAT_EQ(cam->pitch, 0.92f);
  EXPECT_FLOAT_EQ(cam->distance, 0.34f);  // 8.5 x the coin's radius, clamped
  // A second click after 0.36 s only starts a new pair.
  tt_hud_toast(t.w, "");
  clock->elapsed = 6.0f;
  apply(&click.in, 0.016f);
  clock->elapsed = 6.4f;
  apply(&click.in, 0.016f);
  EXPECT_STREQ(t.toast(), "");
  // Peek: Z held zooms toward the piece under the pointer and returns to the old focus after.
  tt_table_grab(t.w)->hover = 0;
  cam->focus = v3{0.1f, 0, 0.1f};
  tt_table_grab(t.w)->hover = coin;
  t.wt(coin)->position = v3{-0.2f, 0.004f, 0.25f};
  Keys z;
  z.down(QX_KEY_A + 25);
  f32 fov = apply(&z.in, 0.05f);
  EXPECT_FLOAT_EQ(cam->focus.x, -0.2f);
  EXPECT_LT(fov, 42.0f);
  EXPECT_GT(fov, 18.0f);
  for (u32 i = 0; i < 100; ++i) fov = apply(&z.in, 0.05f);
  EXPECT_NEAR(fov, 18.0f, 0.01f);
  apply(nullptr, 0.05f);
  EXPECT_FLOAT_EQ(cam->focus.x, 0.1f);
  s->reduced_motion = 1;
  EXPECT_FLOAT_EQ(apply(nullptr, 0.05f), 42.0f);
  EXPECT_FLOAT_EQ(apply(&z.in, 0.001f), 18.0f);
  // Alt over a card does not peek.
  u64 card = tt_spawn_card(t.w, &t.meshes, v3{0, 0.002f, 0}, true, 3, 0);
  tt_table_grab(t.w)->hover = card;
  Keys alt;
  alt.down(QX_KEY_LEFT_ALT);
  EXPECT_FLOAT_EQ(apply(&alt.in, 0.05f), 42.0f);
  tt_table_grab(t.w)->hover = coin;
  EXPECT_FLOAT_EQ(apply(&alt.in, 0.05f), 18.0f);
}

// The graphics quality reaches the world's renderer once per change, fixed at its preset (a value
// above High is High) with the room's lighting, shadows only above Low. Without a renderer nothing
// is recorded.
TEST(TtSaves, SettingsApplyGraphicsQuality) {
  SaveWorld t;
  TtSettings* s = tt_settings(t.w);
  tt_settings_defaults(s);
  auto apply = [&]() { tt_settings_apply(t.w, &t.pieces, nullptr, false, false, 0.016f, t.saves.c_str()); };
  apply();
  EXPECT_EQ(s->quality_applied, 0u);
  Arena* a = nullptr;
  RendererState* r = renderer_test_state(&a);
  r->shadows_enabled = 1;
  ecs_renderer_register_resources(t.w, r, 0);
  const struct {
    u32 setting;
    i32 level;
  } steps[] = {{1, 1}, {0, 0}, {2, 2}, {7, 2}};
  for (const auto& step : steps) {
    s->gfx_quality = step.setting;
    apply();
    EXPECT_EQ(renderer_quality_level(r), step.level) << step.setting;
    EXPECT_EQ(s->quality_applied, 1u);
    EXPECT_EQ(s->applied_quality, step.setting);
    // The room's light is set again with the quality: it casts shadows above Low.
    EXPECT_EQ(r->scene.lights.directional_count, 1u);
    EXPECT_EQ(r->shadow_light, step.setting > 0 ? 0 : -1) << step.setting;
  }
  r->quality_level = 1;  // changed elsewhere: an unchanged setting is not handed over again
  apply();
  EXPECT_EQ(renderer_quality_level(r), 1);
  arena_destroy(a);
}

}  // namespace

// ---- the classic games' progress in the settings ----

namespace {

// A square-by-square walk, independent of the shifted bitboards.
u64 flips_by_walking(u64 own, u64 opp, u32 sq) {
  if (((own | opp) >> sq) & 1) return 0;
  u64 all = 0;
  for (i32 dr = -1; dr <= 1; ++dr)
    for (i32 dc = -1; dc <= 1; ++dc) {
      if (!dr && !dc) continue;
      i32 r = (i32)sq / 8 + dr, c = (i32)sq % 8 + dc;
      u64 run = 0;
      while (r >= 0 && r < 8 && c >= 0 && c < 8 && ((opp >> (r * 8 + c)) & 1)) {
        run |= 1ull << (r * 8 + c);
        r += dr;
        c += dc;
      }
      if (run && r >= 0 && r < 8 && c >= 0 && c < 8 && ((own >> (r * 8 + c)) & 1)) all |= run;
    }
  return all;
}

TEST(TtSaves, ReversiMovesAndFlips) {
  const u64 black = (1ull << 28) | (1ull << 35), white = (1ull << 27) | (1ull << 36);
  EXPECT_EQ(tt_reversi_moves(black, white), (1ull << 19) | (1ull << 26) | (1ull << 37) | (1ull << 44));
  EXPECT_EQ(tt_reversi_flips(black, white, 1ull << 19), 1ull << 27);
  EXPECT_EQ(tt_reversi_flips(black, white, 1ull << 0), 0u);
  EXPECT_EQ(tt_reversi_flips(black, white, 1ull << 28), 0u);  // occupied
  u32 rng = 99;
  for (u32 n = 0; n < 3000; ++n) {
    u64 own = 0, opp = 0;
    for (u32 sq = 0; sq < 64; ++sq) {
      rng = rng * 1664525u + 1013904223u;
      u32 r = (rng >> 24) % 3;
      if (r == 1) own |= 1ull << sq;
      if (r == 2) opp |= 1ull << sq;
    }
    u64 moves = 0;
    for (u32 sq = 0; sq < 64; ++sq) {
      u64 f = flips_by_walking(own, opp, sq);
      ASSERT_EQ(tt_reversi_flips(own, opp, 1ull << sq), f) << n << " " << sq;
      if (f) moves |= 1ull << sq;
    }
    ASSERT_EQ(tt_reversi_moves(own, opp), moves) << n;
  }
}

TtSettings settings_from(const char* text) {
  TtSettings s;
  tt_settings_defaults(&s);
  Arena* a = ARENA_CREATE(MB(4), 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  tt_settings_load(&s, text, &alloc, "test");
  arena_destroy(a);
  return s;
}

TEST(TtSaves, PyramidAndReversiInTheSettings) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(16), KB(64));
  tctx_set_current(&ctx);
  TtSettings s;
  tt_settings_defaults(&s);
  s.pyramid.seed = 4000000u;
  s.pyramid.drawn = 7;
  s.pyramid.selected = 3;
  s.pyramid.removed[2] = 0x0F0F;
  TtReversiGame& g = s.reversi;
  g.black_discs = (1ull << 28) | (1ull << 35) | (1ull << 19) | (1ull << 27);
  g.white_discs = 1ull << 36;
  g.turn = 2;
  g.last_move = 1ull << 19;
  g.seed = 1234;
  g.faced_casual = 1;
  g.review_black = (1ull << 28) | (1ull << 35);
  g.review_white = (1ull << 27) | (1ull << 36);
  g.review_played = 1ull << 19;
  g.review_alternative = 1ull << 26;
  char buf[TT_SETTINGS_MAX_BYTES];
  u32 n = tt_settings_write_text(&s, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  std::string text(buf, n);
  EXPECT_NE(text.find(",\"pyramid\":{\"seed\":4000000,\"drawn\":7,\"selected\":3,\"removed\":[0,0,3855,0]},"
                      "\"reversi\":{\"board\":\"" + std::string(19, '.') + "B.......BB......BW" + std::string(27, '.') +
                      "\",\"turn\":2,\"strategic\":0,\"passed\":0,\"last\":20,\"seed\":1234,\"facedCasual\":1,"
                      "\"counted\":0,\"reviewBoard\":\"" + std::string(27, '.') + "WB......BW" + std::string(27, '.') +
                      "\",\"reviewPlayed\":19,\"reviewAlternative\":26},\"reversiCasual\""),
            std::string::npos)
      << text;
  // The independent reader accepts the members in their places.
  char dir[] = "/tmp/tt_revXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/settings.json";
  write_all(path, text);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/settings_reference.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char out[256] = {};
  size_t got = p ? fread(out, 1, sizeof out - 1, p) : 0;
  out[got] = 0;
  if (p) pclose(p);
  EXPECT_EQ(std::string(out).substr(0, 3), "ok ") << out;
  std::string rm = std::string("rm -rf ") + dir;
  (void)!system(rm.c_str());
  // Read back whole.
  TtSettings back = settings_from(text.c_str());
  EXPECT_EQ(memcmp(&back.pyramid, &s.pyramid, sizeof s.pyramid), 0);
  EXPECT_EQ(memcmp(&back.reversi, &s.reversi, sizeof s.reversi), 0);
  // Inconsistent games are dropped whole: white to move without a move while black has one;
  // a bad board; too few discs. A finished board reads as game over.
  std::string start = std::string(27, '.') + "WB......BW" + std::string(27, '.');
  auto reversi = [&](const std::string& body) {
    return settings_from(("{\"reversi\":{" + body + "}}").c_str()).reversi;
  };
  EXPECT_EQ(reversi("\"board\":\"" + start + "\",\"turn\":1").turn, 1u);
  EXPECT_EQ(reversi("\"board\":\"" + start + "\",\"turn\":3").turn, 0u);
  std::string stuck = "BBB" + std::string(60, '.') + "W";  // neither side can move
  EXPECT_EQ(reversi("\"board\":\"" + stuck + "\",\"turn\":2,\"counted\":1").turn, 3u);
  EXPECT_EQ(reversi("\"board\":\"" + stuck + "\",\"turn\":3,\"counted\":1").counted, 1u);
  std::string lone_black = std::string(64, '.');  // only black discs: no one can move, 4 discs
  lone_black[0] = lone_black[1] = lone_black[2] = lone_black[3] = 'B';
  EXPECT_EQ(reversi("\"board\":\"" + lone_black + "\",\"turn\":1").turn, 3u);
  EXPECT_EQ(reversi("\"board\":\"" + start.substr(0, 63) + "\",\"turn\":1").turn, 0u);
  EXPECT_EQ(reversi("\"board\":\"" + std::string(27, '.') + "WX......BW" + std::string(27, '.') + "\",\"turn\":1").turn,
            0u);
  EXPECT_EQ(reversi("\"board\":\"" + std::string(27, '.') + "W.......BW" + std::string(27, '.') + "\",\"turn\":1").turn,
            0u);  // three discs
  // The review is kept only when both moves are legal for black on its board.
  TtReversiGame r = reversi("\"board\":\"" + start + "\",\"turn\":1,\"reviewBoard\":\"" + start +
                            "\",\"reviewPlayed\":19,\"reviewAlternative\":0");
  EXPECT_EQ(r.turn, 1u);
  EXPECT_EQ(r.review_played, 0u);
  // facedCasual defaults: a casual game with a move made counts as faced.
  EXPECT_EQ(reversi("\"board\":\"" + start + "\",\"turn\":1,\"last\":28").faced_casual, 1u);
  EXPECT_EQ(reversi("\"board\":\"" + start + "\",\"turn\":1,\"last\":28,\"strategic\":1").faced_casual, 0u);
  // Without a "pyramid" no game is in progress; clamps keep the numbers in their ranges, and only
  // four "removed" groups count.
  EXPECT_EQ(settings_from("{\"version\":1}").pyramid.seed, 0u);
  TtSettings big = settings_from("{\"pyramid\":{\"seed\":1e20,\"drawn\":-4,\"removed\":[1,\"x\",2.9,9000]}}");
  EXPECT_EQ(big.pyramid.seed, 0xFFFFFFu);
  EXPECT_EQ(big.pyramid.drawn, 0u);
  EXPECT_EQ(big.pyramid.removed[0], 1u);
  EXPECT_EQ(big.pyramid.removed[1], 0u);
  EXPECT_EQ(big.pyramid.removed[2], 2u);
  EXPECT_EQ(big.pyramid.removed[3], 0x1FFFu);
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

}  // namespace

// ---- custom asset store and table packages ----

namespace {

struct Store {
  TtAssetStore* s;
  Store() {
    s = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    s->arena = ARENA_CREATE(MB(64), MB(2));
    arena_allocator(&s->allocator, s->arena);
  }
  ~Store() {
    arena_destroy(s->arena);
    free(s);
  }
};

std::string python_pkg(const std::string& args) {
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/package_reference.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

TEST(TtSaves, AssetStoreAddsOnceAndFinds) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(16), KB(64));
  tctx_set_current(&ctx);
  Store st;
  const char a[] = "first blob", b[] = "second blob";
  i32 ia = tt_asset_store_add(st.s, 1, "A", nullptr, a, sizeof a);
  EXPECT_EQ(ia, 0);
  EXPECT_EQ(tt_asset_store_add(st.s, 0, "again", "/tmp/a.png", a, sizeof a), 0);
  EXPECT_STREQ(st.s->entries[0].label.value, "A");
  EXPECT_EQ(st.s->entries[0].kind, 1u);
  EXPECT_STREQ(st.s->entries[0].path.value, "/tmp/a.png");
  EXPECT_EQ(tt_asset_store_add(st.s, 2, nullptr, nullptr, b, sizeof b), 1);
  EXPECT_STREQ(st.s->entries[1].label.value, "asset");
  EXPECT_EQ(tt_asset_store_add(st.s, 2, nullptr, nullptr, b, 0), -1);
  const TtAssetEntry& e = st.s->entries[0];
  EXPECT_STREQ(e.hash.value, tt_sha256(a, sizeof a).text);
  EXPECT_EQ(e.key.len, 60u);
  EXPECT_EQ(tt_asset_store_find(st.s, e.hash.value), 0);
  EXPECT_EQ(tt_asset_store_find(st.s, e.key.value), 0);
  EXPECT_EQ(tt_asset_store_find(st.s, std::string(e.hash.value, 62).c_str()), -1);
  EXPECT_EQ(tt_asset_store_find(st.s, ""), -1);
  EXPECT_EQ(tt_asset_store_find_hash(st.s, tt_asset_name_hash(st.s->entries[1].key.value)), 1);
  EXPECT_EQ(tt_asset_store_find_hash(st.s, tt_asset_name_hash(st.s->entries[1].hash.value)), 1);
  EXPECT_EQ(tt_asset_store_find_hash(st.s, 0), -1);
  EXPECT_EQ(e.has_texture, 0u);
  // 128 blobs, then the store is full; what it holds is still found.
  for (u32 i = 2; i < 128; ++i) ASSERT_EQ(tt_asset_store_add(st.s, 1, "n", nullptr, &i, 4), (i32)i);
  u32 extra = 999;
  EXPECT_EQ(tt_asset_store_add(st.s, 1, "n", nullptr, &extra, 4), -1);
  EXPECT_EQ(tt_asset_store_add(st.s, 1, "n", nullptr, a, sizeof a), 0);
  // A blob kept in saves/assets comes back when its content matches its name.
  char dir[] = "/tmp/tt_assetsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Store fresh;
  std::string name = tt_sha256(b, sizeof b).text;
  os_make_dir_all((std::string(dir) + "/assets").c_str());
  write_all(std::string(dir) + "/assets/" + name.substr(0, 60), std::string(b, sizeof b));
  EXPECT_EQ(tt_asset_store_load(fresh.s, dir, name.substr(0, 60).c_str(), "tile"), 0);
  EXPECT_EQ(tt_asset_store_load(fresh.s, dir, name.substr(0, 62).c_str(), "tile"), -1);
  std::string upper = name.substr(0, 60);
  for (char& c : upper) c = (char)toupper(c);
  EXPECT_EQ(tt_asset_store_load(fresh.s, dir, upper.c_str(), "tile"), -1);
  write_all(std::string(dir) + "/assets/" + std::string(60, 'a'), "not what the name says");
  EXPECT_EQ(tt_asset_store_load(fresh.s, dir, std::string(60, 'a').c_str(), "tile"), -1);
  std::string rm = std::string("rm -rf ") + dir;
  (void)!system(rm.c_str());
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}

TEST(TtSaves, PackagesExportImportAndPythonForms) {
  SaveWorld t;
  Store st;
  // Zero entries: exactly 16 bytes, refused.
  Arena* a = ARENA_CREATE(MB(64), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  u32 size = 0;
  u8* empty = tt_package_write("TTGAME01", nullptr, 0, &alloc, &size);
  EXPECT_EQ(size, 16u);
  EXPECT_FALSE(tt_package_import(t.w, &t.meshes, st.s, &t.pieces, empty, size, TT_IMPORT_TABLE));
  EXPECT_FALSE(tt_package_import(t.w, &t.meshes, st.s, &t.pieces, "TTOBJ01\0xxxxxxxxxxxx", 20, TT_IMPORT_TABLE));

  // Export a table with an asset and a script; Python reads it with every digest right.
  build_rich_table(t);
  std::string doc = t.doc();
  std::string image(3000, 'p'), script = "-- rules\nreturn 1";
  tt_asset_store_add(st.s, 0, "picture.png", nullptr, image.data(), (u32)image.size());
  tt_asset_store_add(st.s, 2, "rules.lua", nullptr, script.data(), (u32)script.size());
  std::string path = std::string(t.dir) + "/saves/export.ttgame";
  tt_table_intent(t.w)->export_table = 1;
  tt_package_export(t.w, &t.meshes, st.s, &t.pieces, t.saves.c_str());
  EXPECT_EQ(std::string(t.toast()).find("Exported "), 0u) << t.toast();
  EXPECT_NE(std::string(t.toast()).find("(2 assets,"), std::string::npos) << t.toast();
  std::string listing = python_pkg("read " + path);
  EXPECT_EQ(listing, "ok 4 1\nmanifest.json 0 " +
                         std::to_string(strlen("{\"id\":\"local.export\",\"name\":\"Custom Table Export\",\"version\":"
                                               "\"1.0.0\",\"author\":\"Quennith\",\"players\":[1,4],\"tags\":"
                                               "[\"tabletop\"],\"minEngineVersion\":\"0.7\"}")) +
                         " right\ntable.json 0 " + std::to_string(doc.size()) + " right\nassets/sha256/" +
                         st.s->entries[0].hash.value + " 0 3000 right\nscripts/rules.lua 2 " +
                         std::to_string(script.size()) + " right\n");
  // Re-import into an empty table and store: the same table, its assets and scripts.
  tt_table_clear(t.w, &t.pieces);
  Store back;
  tt_table_intent(t.w)->import_export = 1;
  tt_table_history(t.w)->dirty = 0;
  tt_package_export(t.w, &t.meshes, back.s, &t.pieces, t.saves.c_str());
  EXPECT_STREQ(t.toast(), "Loaded Custom Table Export (2 assets)");
  EXPECT_EQ(t.doc(), doc);
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  EXPECT_EQ(back.s->count, 2u);
  EXPECT_STREQ(back.s->entries[1].label.value, "scripts/rules.lua");
  EXPECT_EQ(back.s->entries[1].kind, 2u);
  EXPECT_STREQ(back.s->package_name.value, "Custom Table Export");
  EXPECT_EQ(back.s->package_id.len, 16u);
  // Exporting the re-imported store keeps the script's entry name.
  std::string again = std::string(t.dir) + "/again.ttgame";
  ASSERT_TRUE(tt_package_write_export(t.w, &t.pieces, back.s, again.c_str(), "", ""));
  EXPECT_NE(python_pkg("read " + again).find("\nscripts/rules.lua 2 "), std::string::npos);
  EXPECT_NE(read_all(again).find("\"name\":\"Exported Table\",\"version\":\"1.0.0\",\"author\":\"Quennith\""),
            std::string::npos);

  // Python-made packages.
  std::string table_path = std::string(t.dir) + "/table.json";
  write_all(table_path, doc);
  ASSERT_EQ(python_pkg(std::string("write ") + t.dir + " " + table_path), "ok\n");
  auto import = [&](const char* name, TtAssetStore* store) {
    std::string bytes = read_all(std::string(t.dir) + "/" + name + ".ttgame");
    tt_table_clear(t.w, &t.pieces);
    tt_hud_toast(t.w, "");
    return tt_package_import(t.w, &t.meshes, store, &t.pieces, bytes.data(), (u32)bytes.size(), TT_IMPORT_TABLE);
  };
  Store py;
  EXPECT_TRUE(import("reordered", py.s));
  EXPECT_STREQ(t.toast(), "Loaded Python Table (2 assets)");
  EXPECT_EQ(t.doc(), doc);
  EXPECT_EQ(py.s->count, 2u);
  EXPECT_TRUE(import("version2", py.s));
  Store zero;
  EXPECT_TRUE(import("zero_digests", zero.s));
  EXPECT_EQ(zero.s->count, 1u);  // accepted unchecked
  EXPECT_TRUE(import("no_manifest", py.s));
  EXPECT_STREQ(t.toast(), "Loaded .ttgame (0 assets)");
  EXPECT_STREQ(py.s->package_name.value, "custom");
  EXPECT_TRUE(import("classic_go", py.s));
  EXPECT_EQ(tt_table_turns(t.w)->classic, 4u);
  EXPECT_TRUE(import("classic_other", py.s));
  EXPECT_EQ(tt_table_turns(t.w)->classic, 3u);  // the table's own
  Store ign;
  EXPECT_TRUE(import("ignored", ign.s));
  EXPECT_EQ(ign.s->count, 0u);
  Store cor;
  EXPECT_TRUE(import("corrupt_asset", cor.s));
  EXPECT_STREQ(t.toast(), "Loaded .ttgame (0 assets, some corrupt)");
  EXPECT_EQ(cor.s->count, 0u);
  Store past;
  EXPECT_TRUE(import("past_end", past.s));
  EXPECT_EQ(past.s->count, 0u);
  EXPECT_EQ(t.doc(), doc);
  // Every single-byte change and every cut of a small package is refused or read safely, and a
  // refused import leaves the table as it was.
  TtPackageEntry entries[3] = {{"manifest.json", 0, nullptr, "{\"name\":\"S\"}", 12},
                               {"table.json", 0, nullptr, "{\"schemaVersion\":2,\"pieces\":[{\"kind\":\"die\"}]}", 46},
                               {"scripts/s.lua", 2, nullptr, "x=1", 3}};
  u8* small = tt_package_write("TTGAME01", entries, 3, &alloc, &size);
  std::string base(t.doc());
  Store fz;
  u32 loaded = 0;
  for (u32 cut = 0; cut <= size; ++cut) {
    std::vector<u8> copy(small, small + cut);
    if (tt_package_import(t.w, &t.meshes, fz.s, &t.pieces, copy.data(), cut, TT_IMPORT_TABLE)) loaded++;
  }
  for (u32 i = 0; i < size; ++i)
    for (u32 flip : {0x01u, 0x80u, 0xFFu}) {
      std::vector<u8> copy(small, small + size);
      copy[i] ^= (u8)flip;
      std::string before = t.doc();
      if (tt_package_import(t.w, &t.meshes, fz.s, &t.pieces, copy.data(), size, TT_IMPORT_TABLE))
        loaded++;
      else
        ASSERT_EQ(t.doc(), before) << i;
    }
  EXPECT_GT(loaded, 0u);
  arena_destroy(a);
}

void collect_warnings(const LogSinkRecord* record, void* user) {
  if (record->level == LOG_LEVEL_WARN)
    ((std::vector<std::string>*)user)->push_back(std::string(record->message, record->message_len));
}

// A package of a few MiB has its digests computed beside the import: assets enter the store in
// entry order (a repeat found again, a corrupt one skipped with its entry number, a zero digest
// unchecked), the package id is the whole file's digest, and a cut directory or a package without
// a table keeps the reading rules of small packages.
TEST(TtSaves, LargePackagesImportAsSmallOnes) {
  SaveWorld t;
  std::string doc = "{\"schemaVersion\":2,\"pieces\":[{\"kind\":\"die\"}]}";
  std::vector<std::string> blobs;
  for (u32 i = 0; i < 6; ++i) {
    std::string b(400 * 1024, '\0');
    for (u32 k = 0; k < b.size(); ++k) b[k] = (char)((k * 7 + i * 131 + (k >> 9)) & 0xFF);
    blobs.push_back(b);
  }
  blobs[3] = blobs[1];  // the same bytes twice: stored once
  std::string script = "-- rules\nreturn 2";
  std::vector<std::string> names;
  for (const std::string& b : blobs)
    names.push_back(std::string("assets/sha256/") + tt_sha256(b.data(), (u32)b.size()).text);
  TtSha256Digest zero{};  // an all-zero digest field: accepted unchecked
  std::vector<TtPackageEntry> entries = {{"manifest.json", 0, nullptr, "{\"name\":\"Big\"}", 14}};
  for (u32 i = 0; i < 6; ++i)
    entries.push_back(
        TtPackageEntry{names[i].c_str(), 1, i == 5 ? &zero : nullptr, blobs[i].data(), (u32)blobs[i].size()});
  entries.push_back(TtPackageEntry{"scripts/rules.lua", 0, nullptr, script.data(), (u32)script.size()});
  entries.push_back(TtPackageEntry{"notes.txt", 0, nullptr, "ignored", 7});
  entries.push_back(TtPackageEntry{"table.json", 0, nullptr, doc.data(), (u32)doc.size()});
  Arena* a = ARENA_CREATE(MB(64), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, a);
  u32 size = 0;
  u8* written = tt_package_write("TTGAME01", entries.data(), (u32)entries.size(), &alloc, &size);
  ASSERT_GT(size, 2u << 20);
  std::vector<u8> file(written, written + size);
  auto entry_offset = [&](u32 index) {  // from the directory records (80 bytes + name each)
    u32 at = 16, value = 0;
    for (u32 i = 0; i <= index; ++i) {
      u32 name_len;
      memcpy(&name_len, &file[at], 4);
      memcpy(&value, &file[at + 8], 4);
      at += TT_PACKAGE_RECORD + name_len;
    }
    return value;
  };
  // Entry 3 (the third asset) corrupted after writing.
  file[entry_offset(3) + 1000] ^= 0x40;
  std::vector<std::string> warnings;
  os_log_set_sink(collect_warnings, &warnings);
  Store st;
  EXPECT_TRUE(tt_package_import(t.w, &t.meshes, st.s, &t.pieces, file.data(), size, TT_IMPORT_TABLE));
  os_log_set_sink(nullptr, nullptr);
  EXPECT_STREQ(t.toast(), "Loaded Big (6 assets, some corrupt)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "ttgame import: SHA-256 mismatch on entry 3, skipped");
  ASSERT_EQ(st.s->count, 5u);
  const u32 stored[4] = {0, 1, 4, 5};  // blob 3 is blob 1 again
  for (u32 k = 0; k < 4; ++k) {
    const TtAssetEntry& e = st.s->entries[k];
    EXPECT_EQ(names[stored[k]].substr(0, 63), e.label.value) << k;  // labels hold 63 bytes
    EXPECT_STREQ(e.hash.value, names[stored[k]].c_str() + 14) << k;
    EXPECT_EQ(e.kind, 1u);
    ASSERT_EQ(e.size, blobs[stored[k]].size());
    EXPECT_EQ(memcmp(e.data, blobs[stored[k]].data(), e.size), 0) << k;
  }
  EXPECT_STREQ(st.s->entries[4].label.value, "scripts/rules.lua");
  EXPECT_EQ(st.s->entries[4].kind, (u32)TT_ASSET_KIND_SCRIPT);
  EXPECT_STREQ(st.s->package_name.value, "Big");
  EXPECT_EQ(std::string(st.s->package_id.value), std::string(tt_sha256(file.data(), size).text, 16));
  EXPECT_NE(t.doc().find("\"kind\":\"die\""), std::string::npos);

  // A cut inside the fifth asset's bytes: the directory is read up to that record only, so the
  // assets before it are stored, no table (it comes last) is read, and the table stays as it was.
  std::string before = t.doc();
  u32 fifth_offset = entry_offset(5);
  ASSERT_GT(fifth_offset, 1u << 20);
  Store cut;
  tt_hud_toast(t.w, "");
  EXPECT_FALSE(
      tt_package_import(t.w, &t.meshes, cut.s, &t.pieces, file.data(), fifth_offset + 10, TT_IMPORT_TABLE));
  EXPECT_STREQ(t.toast(), "Failed to load .ttgame table");
  EXPECT_EQ(cut.s->count, 2u);  // the first two; the third is corrupt, the fourth a repeat
  EXPECT_EQ(cut.s->package_id.len, 0u);
  EXPECT_EQ(t.doc(), before);
  arena_destroy(a);
}

}  // namespace

// ---- saved objects ----

namespace {

TEST(TtSaves, SavedObjectsSaveListSpawn) {
  SaveWorld t;
  Store st;
  std::string dir = std::string(t.dir) + "/saved_objects";
  // Nothing on the table: nothing to save.
  EXPECT_FALSE(tt_saved_object_save(t.w, &t.pieces, st.s, 0, dir.c_str()));
  EXPECT_STREQ(t.toast(), "Nothing selected or hovered to save");
  // Three selected pieces at x = 1, 2, 3 are written at -1, 0, 1 as Group_3_pcs.
  TableSelection* sel = tt_table_selection(t.w);
  for (u32 i = 0; i < 3; ++i) sel->ids[sel->count++] = tt_spawn_coin(t.w, &t.meshes, v3{1.0f + i, 0.004f, 0.5f}, i, "C");
  ASSERT_TRUE(tt_saved_object_save(t.w, &t.pieces, st.s, 0, dir.c_str()));
  EXPECT_STREQ(t.toast(), "Saved Group_3_pcs (3 pieces) to Saved Objects");
  std::string group = read_all(dir + "/Group_3_pcs.ttobj");
  EXPECT_NE(group.find("\"pos\":[-1.00000,0.00400,0.00000]"), std::string::npos);
  EXPECT_NE(group.find("\"pos\":[1.00000,0.00400,0.00000]"), std::string::npos);
  EXPECT_EQ(python_pkg("read " + dir + "/Group_3_pcs.ttobj").substr(0, 7), "ok 1 1\n");
  // One piece by its label; a label of dropped characters; the newest piece when nothing is chosen.
  sel->count = 0;
  u64 dragon = tt_spawn_figure(t.w, &t.meshes, v3{0.1f, 0.03f, 0}, 16, 5, "Red Dragon #2");
  ASSERT_TRUE(tt_saved_object_save(t.w, &t.pieces, st.s, dragon, dir.c_str()));
  EXPECT_NE(read_all(dir + "/Red_Dragon_2.ttobj"), "<missing>");
  u64 odd = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.004f, 0}, 1, "!!!");
  ASSERT_TRUE(tt_saved_object_save(t.w, &t.pieces, st.s, odd, dir.c_str()));
  EXPECT_NE(read_all(dir + "/Obj.ttobj"), "<missing>");
  t.piece(odd)->piece_id = 9;
  t.piece(tt_spawn_coin(t.w, &t.meshes, v3{0, 0.004f, 0}, 1, "Newest"))->piece_id = 4;
  ASSERT_TRUE(tt_saved_object_save(t.w, &t.pieces, st.s, 0, dir.c_str()));
  EXPECT_STREQ(t.toast(), "Saved Obj (1 pieces) to Saved Objects");  // id 9 wins
  // A baked tile's catalogue code is filtered like the name (no path out of the folder).
  t.piece(dragon)->source_image_hash.len = 3;
  memcpy(t.piece(dragon)->source_image_hash.value, "abc", 4);
  string64_set(&t.piece(dragon)->catalog_id, "tile/../../x9");
  ASSERT_TRUE(tt_saved_object_save(t.w, &t.pieces, st.s, dragon, dir.c_str()));
  EXPECT_NE(read_all(dir + "/Red_Dragon_2-x9.ttobj"), "<missing>");
  // The list: five files, display names without ".ttobj".
  EXPECT_EQ(st.s->saved_object_count, 4u);
  write_all(dir + "/.ttobj", "x");
  tt_saved_objects_list(st.s, dir.c_str());
  EXPECT_EQ(st.s->saved_object_count, 5u);
  bool plain = false;
  for (u32 i = 0; i < st.s->saved_object_count; ++i) plain |= strcmp(st.s->saved_object_names[i].value, ".ttobj") == 0;
  EXPECT_TRUE(plain);
  for (u32 i = 0; i < 40; ++i) write_all(dir + "/x" + std::to_string(i) + ".ttobj", "x");
  tt_saved_objects_list(st.s, dir.c_str());
  EXPECT_EQ(st.s->saved_object_count, 32u);

  // Spawning around the camera's focus with new ids.
  tt_table_clear(t.w, &t.pieces);
  tt_table_camera(t.w)->focus = v3{0.5f, 0, -0.2f};
  tt_table_hud(t.w)->next_piece_id = 41;
  std::string dragon_file = read_all(dir + "/Red_Dragon_2.ttobj");
  ASSERT_TRUE(tt_saved_object_spawn(t.w, &t.meshes, st.s, dragon_file.data(), (u32)dragon_file.size()));
  EXPECT_STREQ(t.toast(), "Spawned saved object 'Red_Dragon_2' (1 pcs)");
  u64 made = t.by_id(42);
  ASSERT_NE(made, 0u);
  EXPECT_NEAR(t.wt(made)->position.x, 0.5f, 1e-5);  // saved at 0 relative to itself
  EXPECT_NEAR(t.wt(made)->position.y, 0.035f, 1e-5);
  EXPECT_NEAR(t.wt(made)->position.z, -0.2f, 1e-5);
  // Packages of the other magic, cuts and byte changes: refused or read safely.
  std::string game = "TTGAME01" + std::string(8, '\0');
  EXPECT_FALSE(tt_saved_object_spawn(t.w, &t.meshes, st.s, game.data(), (u32)game.size()));
  for (u32 cut = 0; cut < group.size(); cut += 7)
    (void)tt_saved_object_spawn(t.w, &t.meshes, st.s, group.data(), cut);
  for (u32 i = 0; i < group.size(); i += 3) {
    std::string copy = group;
    copy[i] ^= 0x5A;
    (void)tt_saved_object_spawn(t.w, &t.meshes, st.s, copy.data(), (u32)copy.size());
  }
}

}  // namespace
