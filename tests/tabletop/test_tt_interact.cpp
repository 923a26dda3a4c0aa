// The table interaction run as the game runs it: one input snapshot a frame through the engine's
// input path, the keyboard layer, the camera and the interaction update over the real rigid-body
// and query worlds.
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/host/host_args.h"
#include "tabletop/tt_chess.h"
#include "tt_app_harness.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace erb_test;
using namespace tt_test;

namespace {

const f32 kDt = 1.0f / 60.0f;

struct SavesDir {
  char dir[64];
  SavesDir() {
    strcpy(dir, "/tmp/tt_interact_XXXXXX");
    if (mkdtemp(dir)) setenv("XDG_DATA_HOME", dir, 1);
    static const char* args[] = {"pellimore", "--no-gpu"};
    qx_args_set(2, (char**)args);
  }
  ~SavesDir() { unsetenv("XDG_DATA_HOME"); }
};

u64 wt_id(EcsWorld* w) { return ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"); }
u64 rb_id(EcsWorld* w) { return ecs_component_register(w, sizeof(RigidBody), alignof(RigidBody), "RigidBody"); }
WorldTransform* transform(EcsWorld* w, u64 e) { return (WorldTransform*)ecs_get(w, e, wt_id(w)); }
TablePiece* piece(EcsWorld* w, u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
std::string toast(EcsWorld* w) { return tt_table_hud(w)->toast.value; }

// One frame's scripted input: the pointer and the keys that go down or up.
struct Step {
  bool set_pointer = false;
  f32 x = 0, y = 0;
  std::vector<u32> down, up;
  f32 wheel = 0;
};

// A scripted game: start-up, then one InputEvents record per frame into the engine.
struct Script {
  AppRun run;
  std::map<u32, Step> steps;
  std::function<void(u32, EcsWorld*)> setup;  // lane 0 before frame f's input
  std::function<void(u32, EcsWorld*)> check;  // lane 0 after frame f

  // The pixel of a world point through the camera of the last frame.
  v3 screen(v3 p) {
    f32 out[2];
    camera_world_to_screen(&run.state->camera.view_proj, p, (f32)run.engine->width, (f32)run.engine->height, out);
    return v3{out[0], out[1], 0};
  }
  void run_frames(u32 frames, u32 lanes = 1) {
    run_app(
        &run, lanes, frames, kDt,
        [&](u32 f) {
          EcsWorld* w = run.state->world;
          if (f == 0) {
            tt_settings(w)->reduced_motion = 1;
            run.state->access->welcome_open = 0;  // the player has closed the welcome panel
            tt_settings(w)->name_confirmed = 1;     // and has a name: the first-run prompt stays shut
          }
          if (setup) setup(f, w);
          InputEvents* in = &run.engine->input;
          in->event_count = 0;
          auto it = steps.find(f);
          if (it == steps.end()) return;
          const Step& s = it->second;
          if (s.set_pointer) {
            in->pointer_x = s.x;
            in->pointer_y = s.y;
          }
          for (u32 k : s.down) input_events_push(in, INPUT_EVENT_KEY_DOWN, k, 0, 0);
          for (u32 k : s.up) input_events_push(in, INPUT_EVENT_KEY_UP, k, 0, 0);
          if (s.wheel != 0) input_events_push(in, INPUT_EVENT_WHEEL, 0, input_f32_bits(s.wheel), 0);
        },
        [&](u32 f) {
          if (check) check(f, run.state->world);
        });
  }
  void point_at(u32 f, v3 world_point) {
    v3 s = screen(world_point);
    steps[f].set_pointer = true;
    steps[f].x = s.x;
    steps[f].y = s.y;
  }
  void pointer(u32 f, f32 x, f32 y) {
    steps[f].set_pointer = true;
    steps[f].x = x;
    steps[f].y = y;
  }
  void press(u32 f, u32 key) { steps[f].down.push_back(key); }
  void release(u32 f, u32 key) { steps[f].up.push_back(key); }
  void tap(u32 f, u32 key) {
    press(f, key);
    release(f + 1, key);
  }
};

const u32 kLeft = QX_KEY_MOUSE_LEFT;

}  // namespace

// Press on a die, carry it, let go at speed: the throw is capped, the die spins, lands, rests, is
// read and announced.
TEST(TtInteract, ThrownDieLandsRestsAndIsAnnounced) {
  SavesDir saves;
  Script s;
  u64 die = 0;
  v3 throw_vel = {};
  f32 speed_after = -1;
  std::string rolled;
  u32 value_at_rest = 0;
  std::vector<std::string> events;  // the die's events for the script host, with their frames
  u64 die_id = 0;
  s.setup = [&](u32 f, EcsWorld* w) {
    if (f == 0) die = tt_spawn_die(w, &s.run.state->meshes, v3{0.2f, 0.03f, 0.12f}, 6, 8, "Test d6");
    if (f == 30) {
      s.point_at(30, transform(w, die)->position);
      s.press(30, kLeft);
      v3 p = s.screen(transform(w, die)->position);
      for (u32 i = 0; i < 5; ++i) s.pointer(31 + i, p.x - 12.0f * (f32)(i + 1), p.y - 60.0f * (f32)(i + 1));
      s.release(36, kLeft);
    }
  };
  s.check = [&](u32 f, EcsWorld* w) {
    if (f == 30) {
      EXPECT_EQ(tt_table_grab(w)->held, die);
      die_id = piece(w, die)->piece_id;
    }
    if (f == 37) {  // the button is reported up the frame after its release
      TableGrab* g = tt_table_grab(w);
      EXPECT_EQ(g->held, 0u);
      throw_vel = g->throw_vel;
      const RigidBody* rb = (const RigidBody*)ecs_get(w, die, rb_id(w));
      speed_after = sqrtf(rb->velocity.linear.x * rb->velocity.linear.x + rb->velocity.linear.z * rb->velocity.linear.z);
      EXPECT_EQ(((DiePiece*)ecs_get(w, die, tt_die_piece_id(w)))->rolling, 1);
    }
    const DiePiece* d = (const DiePiece*)ecs_get(w, die, tt_die_piece_id(w));
    if (f > 37 && rolled.empty() && toast(w).rfind("Rolled d6: ", 0) == 0) {
      rolled = toast(w);
      value_at_rest = d->value;
    }
    TtScriptEvent taken[8];
    while (u32 n = tt_script_events_take(w, taken, 8))
      for (u32 i = 0; i < n; ++i) {
        std::string type = taken[i].type.value;
        if (type == "objectPickup" || type == "objectDrop" || type == "diceRest")
          events.push_back(std::to_string(f) + " " + type + " " + taken[i].fields.value);
      }
  };
  s.run_frames(400);
  f32 s0 = sqrtf(v3_dot(throw_vel, throw_vel));
  EXPECT_GT(s0, 3.5f);                       // the hand moved faster than the cap
  EXPECT_LE(speed_after, 3.5f + 0.01f);      // the body left at the capped speed (one step of damping later)
  EXPECT_GT(speed_after, 2.0f);
  ASSERT_FALSE(rolled.empty());
  EXPECT_EQ(rolled, "Rolled d6: " + std::to_string(value_at_rest) + "!");
  EXPECT_GE(value_at_rest, 1u);
  EXPECT_LE(value_at_rest, 6u);
  // The script host hears the pick-up, the drop and the rest with the die's piece id.
  ASSERT_GE(events.size(), 3u);
  std::string id = std::to_string(die_id);
  EXPECT_EQ(events[0], "30 objectPickup \"id\":" + id + ",\"value\":0");
  EXPECT_EQ(events[1], "37 objectDrop \"id\":" + id + ",\"value\":0");
  EXPECT_EQ(events.back().substr(events.back().find(' ')),
            " diceRest \"id\":" + id + ",\"value\":" + std::to_string(value_at_rest));
}

namespace {

u64 first_of_kind(EcsWorld* w, u32 kind, const char* label = nullptr) {
  EcsQuery q;
  memset(&q, 0, sizeof(q));
  const EcsTerm terms[1] = {EcsIn(TablePiece)};
  ecs_query_init(&q, w, terms, 1);
  EcsIter it;
  ecs_query_iter(&it, &q);
  u64 found = 0;
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) {
      const TablePiece* p = (const TablePiece*)ecs_iter_column(&it, 0) + i;
      if (!found && p->kind == kind && (!label || strcmp(p->label.value, label) == 0)) found = it.entities[i];
    }
  return found;
}

// A drag from a piece to a table point: press at `f`, `moves` frames of motion, ten frames held at
// the end, then the release; the drop happens the frame after the release.
u32 drag(Script& s, u32 f, v3 from, v3 to, u32 moves) {
  s.point_at(f, from);
  s.press(f, kLeft);
  for (u32 i = 1; i <= moves; ++i) {
    f32 t = (f32)i / (f32)moves;
    s.point_at(f + i, v3{from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t, from.z + (to.z - from.z) * t});
  }
  s.release(f + moves + 10, kLeft);
  return f + moves + 11;  // the frame after which the piece lies dropped
}

}  // namespace

// Counters count on their halves and are picked up in the middle or with Shift; a deck gives its
// top card 4 cm up, and Shift carries the whole deck.
TEST(TtInteract, CounterHalvesAndDeckClicks) {
  SavesDir saves;
  Script s;
  u64 counter = 0, deck = 0;
  std::vector<i32> values;
  u64 held_mid = 0, held_card = 0, held_shift = 0;
  f32 card_y = 0, deck_y = 0;
  u32 deck_cards = 0;
  s.setup = [&](u32 f, EcsWorld* w) {
    if (f == 0) counter = tt_spawn_counter(w, &s.run.state->meshes, v3{0.35f, 0.01f, 0.1f}, 5, "Life");
    if (f == 20) {
      deck = first_of_kind(w, PIECE_KIND_DECK);
      v3 c = transform(w, counter)->position;
      const TablePiece* p = piece(w, counter);
      f32 top = c.y + p->half_height;
      s.point_at(20, v3{c.x - 0.025f, top, c.z});
      s.tap(20, kLeft);
      // Clicks 30 frames apart: two quick clicks on one piece would be a double click.
      s.point_at(50, v3{c.x + 0.025f, top, c.z});
      s.tap(50, kLeft);
      s.tap(80, kLeft);
      s.point_at(110, v3{c.x + 0.005f, top, c.z});
      s.tap(110, kLeft);
      v3 d = transform(w, deck)->position;
      deck_y = d.y;
      deck_cards = piece(w, deck)->stack_count;
      drag(s, 140, v3{d.x, d.y + piece(w, deck)->half_height, d.z}, v3{0.45f, 0.01f, -0.3f}, 4);
      s.press(179, QX_KEY_LEFT_SHIFT);
      s.point_at(180, v3{d.x, d.y + piece(w, deck)->half_height, d.z});
      s.tap(180, kLeft);
      s.release(183, QX_KEY_LEFT_SHIFT);
    }
  };
  s.check = [&](u32 f, EcsWorld* w) {
    if (f == 20 || f == 50 || f == 80) {
      values.push_back(((CounterPiece*)ecs_get(w, counter, tt_counter_piece_id(w)))->value);
      EXPECT_EQ(tt_table_grab(w)->held, 0u) << f;
    }
    if (f == 50) { EXPECT_EQ(toast(w), "Life: 5"); }
    if (f == 110) held_mid = tt_table_grab(w)->held;
    if (f == 140) {
      held_card = tt_table_grab(w)->held;
      card_y = tt_table_grab(w)->grab_origin.y;
    }
    if (f == 180) {
      held_shift = tt_table_grab(w)->held;
      EXPECT_EQ(piece(w, deck)->stack_count, deck_cards - 1);
    }
  };
  s.run_frames(190);
  EXPECT_EQ(values, (std::vector<i32>{4, 5, 6}));
  EXPECT_EQ(held_mid, counter);
  ASSERT_NE(held_card, 0u);
  EXPECT_NE(held_card, deck);
  // deck_y is read at frame 20; the resting deck still settles by some tens of micrometres on its
  // soft contacts before the pull at frame 140.
  EXPECT_NEAR(card_y, deck_y + 0.04f, 1e-4f);
  EXPECT_EQ(held_shift, deck);
}

// A card dropped on a deck joins it; one dropped in a hand zone joins the hand; a piece dropped on
// a bag goes in and a click on the bag takes one out; a selected group is dragged along.
TEST(TtInteract, DropsStackBagAndJoinTheHand) {
  SavesDir saves;
  Script s;
  u64 deck = 0, card = 0, card2 = 0, bag = 0, token = 0, a = 0, b = 0;
  u32 deck_before = 0, deck_after = 0, hand_of_card2 = 0, bag_before = 0, bag_after_put = 0;
  bool token_alive_after = true;
  u64 taken = 0;
  v3 a_start = {}, b_start = {}, a_end = {}, b_end = {};
  s.setup = [&](u32 f, EcsWorld* w) {
    TtMeshes* m = &s.run.state->meshes;
    if (f == 0) {
      card = tt_spawn_card(w, m, v3{0.3f, 0.01f, -0.05f}, true, 7, 0);
      card2 = tt_spawn_card(w, m, v3{0.3f, 0.01f, 0.05f}, true, 8, 0);
      token = tt_spawn_chip(w, m, v3{-0.3f, 0.01f, -0.05f}, 2, "Chip");
      bag = tt_spawn_bag(w, m, v3{-0.4f, 0.0f, -0.25f}, 3, "Sack", false, nullptr, 0);
      a = tt_spawn_coin(w, m, v3{0.1f, 0.01f, -0.3f}, 7, "A");
      b = tt_spawn_coin(w, m, v3{0.2f, 0.01f, -0.3f}, 7, "B");
    }
    if (f == 20) {
      deck = first_of_kind(w, PIECE_KIND_DECK);
      deck_before = piece(w, deck)->stack_count;
      v3 d = transform(w, deck)->position;
      drag(s, 20, transform(w, card)->position, v3{d.x, 0.008f, d.z}, 4);
      const TableZones* z = tt_table_zones(w);
      v3 hand = {};
      for (u32 i = 0; i < z->zone_count; ++i)
        if (z->zones[i].kind == TT_ZONE_HAND && z->zones[i].seat == 0) hand = v3{z->zones[i].center[0], 0.008f, z->zones[i].center[1]};
      drag(s, 40, transform(w, card2)->position, hand, 4);
      bag_before = ((PieceBag*)ecs_get(w, bag, tt_piece_bag_id(w)))->item_count;
      drag(s, 60, transform(w, token)->position, v3{transform(w, bag)->position.x, 0.008f, transform(w, bag)->position.z}, 4);
      s.point_at(80, v3{transform(w, bag)->position.x, transform(w, bag)->position.y + piece(w, bag)->half_height,
                        transform(w, bag)->position.z});
      s.press(80, kLeft);
    }
    if (f == 90) {
      TableSelection* sel = tt_table_selection(w);
      sel->count = 2;
      sel->ids[0] = a;
      sel->ids[1] = b;
      a_start = transform(w, a)->position;
      b_start = transform(w, b)->position;
      drag(s, 100, a_start, v3{a_start.x, 0.008f, a_start.z + 0.2f}, 6);
    }
  };
  s.steps[82].up.push_back(kLeft);
  s.check = [&](u32 f, EcsWorld* w) {
    if (f == 35) deck_after = ecs_is_alive(w, deck) ? piece(w, deck)->stack_count : 0;
    if (f == 35) { EXPECT_FALSE(ecs_is_alive(w, card)); }
    if (f == 55) hand_of_card2 = piece(w, card2)->hand;
    if (f == 75) {
      token_alive_after = ecs_is_alive(w, token);
      bag_after_put = ((PieceBag*)ecs_get(w, bag, tt_piece_bag_id(w)))->item_count;
    }
    if (f == 80) taken = tt_table_grab(w)->held;
    if (f == 114) {
      a_end = transform(w, a)->position;
      b_end = transform(w, b)->position;
    }
  };
  s.run_frames(120);
  EXPECT_EQ(deck_after, deck_before + 1);
  EXPECT_EQ(hand_of_card2, 1u);
  EXPECT_FALSE(token_alive_after);
  EXPECT_EQ(bag_after_put, bag_before + 1);
  ASSERT_NE(taken, 0u);
  EXPECT_NE(taken, bag);
  // The group keeps its spacing while carried.
  EXPECT_GT(a_end.z - a_start.z, 0.1f);
  EXPECT_NEAR((b_end.x - a_end.x), (b_start.x - a_start.x), 0.01f);
  EXPECT_NEAR(b_end.z - b_start.z, a_end.z - a_start.z, 0.02f);
}

// In a chess practice the pointer's release is judged: the mating queen dragged from g4 to g7
// solves the exercise and stands on g7.
TEST(TtInteract, APracticeMoveIsJudgedWhenReleased) {
  SavesDir saves;
  Script s;
  auto square = [](const char* name) { return (i32)((8 - (name[1] - '0')) * 8 + (name[0] - 'a')); };
  u64 queen = 0;
  u32 solved = 0;
  v3 at = {};
  s.setup = [&](u32 f, EcsWorld* w) {
    if (f == 0) tt_chess_practice_setup(w, &s.run.state->meshes, s.run.state->piece_query, 3);
    if (f == 20) {
      queen = tt_chess_piece_at(w, s.run.state->piece_query, square("g4"), 0);
      ASSERT_NE(queen, 0u);
      v3 from = transform(w, queen)->position;
      v3 to = tt_chess_square_centre((u32)square("g7"));
      drag(s, 20, v3{from.x, 0.0f, from.z}, v3{to.x, 0.0f, to.z}, 4);
    }
  };
  s.check = [&](u32 f, EcsWorld* w) {
    if (f == 45) {
      solved = tt_table_turns(w)->puzzle_solved;
      if (queen && ecs_is_alive(w, queen)) at = transform(w, queen)->position;
    }
  };
  s.run_frames(46);
  EXPECT_EQ(solved, 1u);
  v3 centre = tt_chess_square_centre((u32)square("g7"));
  EXPECT_NEAR(at.x, centre.x, 1e-4f);
  EXPECT_NEAR(at.z, centre.z, 1e-4f);
}

// The same scripted run (a throw, a drag, a roll of every die) on 1 and 8 lanes ends with the
// same table, byte for byte.
TEST(TtInteract, ScriptedRunIsTheSameOnOneAndEightLanes) {
  SavesDir saves;
  std::vector<std::vector<u8>> tables;
  for (u32 lanes : {1u, 8u}) {
    Script s;
    u64 die = 0, card = 0;
    std::vector<u8> bytes;
    s.setup = [&](u32 f, EcsWorld* w) {
      if (f == 0) {
        die = tt_spawn_die(w, &s.run.state->meshes, v3{0.2f, 0.03f, 0.12f}, 20, 8, "d20");
        card = tt_spawn_card(w, &s.run.state->meshes, v3{-0.2f, 0.01f, -0.2f}, true, 9, 0);
      }
      if (f == 20) {
        v3 p = transform(w, die)->position;
        drag(s, 20, p, v3{p.x - 0.1f, 0.008f, p.z - 0.4f}, 3);
        v3 c = transform(w, card)->position;
        drag(s, 40, c, v3{0.1f, 0.008f, -0.35f}, 5);
      }
      if (f == 70) tt_table_intent(w)->roll_all_dice = 1;
    };
    s.check = [&](u32 f, EcsWorld* w) {
      if (f != 179) return;
      EcsQuery q;
      memset(&q, 0, sizeof(q));
      const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
      ecs_query_init(&q, w, terms, 2);
      std::vector<std::pair<u64, WorldTransform>> rows;
      EcsIter it;
      ecs_query_iter(&it, &q);
      while (ecs_iter_next(&it))
        for (i32 i = 0; i < it.count; ++i)
          rows.push_back({((const TablePiece*)ecs_iter_column(&it, 0))[i].piece_id,
                          ((const WorldTransform*)ecs_iter_column(&it, 1))[i]});
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& r : rows) {
        const u8* p = (const u8*)&r;
        bytes.insert(bytes.end(), p, p + sizeof(r));
      }
      const TableHudState* hud = tt_table_hud(w);
      const u8* h = (const u8*)&hud->dice_total;
      bytes.insert(bytes.end(), h, h + sizeof(hud->dice_total));
    };
    s.run_frames(180, lanes);
    tables.push_back(bytes);
  }
  ASSERT_FALSE(tables[0].empty());
  EXPECT_EQ(tables[0].size(), tables[1].size());
  EXPECT_TRUE(tables[0] == tables[1]);
}
