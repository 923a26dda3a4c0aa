// The scheduled systems: row rules (delays, the flight arc, settling timers, zone visibility) and,
// inside the game's frame with the rigid-body world, dealt and spread cards arriving, hands exact,
// the shuffle wobble ending on its rotation, and thrown dice of every kind coming to rest with the
// face numpy reads and the same table on 1 and 8 lanes.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/host/host_args.h"
#include "tt_app_harness.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace erb_test;
using namespace tt_test;

namespace {

// Drives tt_fly_row by hand, without a world, through a far flight, a 2 cm hand flight and a
// deck's shuffle wobble. The null arguments show that a plain flight needs neither a body nor a
// stack.
TEST(TtSystems, FlightRows) {
  TablePiece p;
  tt_piece_init(&p);
  p.flying = 1;
  p.fly_delay = 0.03f;
  p.fly_to = v3{0.2f, 0.01f, 0};
  p.fly_rot = quat{0, 0, 0, 1};
  // The start is 1 m from the target and half a turn about z away from fly_rot, so the flight has
  // to turn the piece as well as move it.
  WorldTransform t = {v3{-0.8f, 0.01f, 0}, quat{0, 0, 1, 0}, v3{1, 1, 1}};
  // A delay of 0.03 s outlasts the first 0.02 s step and runs out in the second. The step that
  // uses it up does not move the piece, so x changes only on the third call.
  tt_fly_row(&p, &t, nullptr, nullptr, nullptr, 0.02f);
  tt_fly_row(&p, &t, nullptr, nullptr, nullptr, 0.02f);
  EXPECT_EQ(t.position.x, -0.8f);
  tt_fly_row(&p, &t, nullptr, nullptr, nullptr, 0.02f);
  EXPECT_GT(t.position.x, -0.8f);
  // Far away the arc rises toward 9 cm above the target; 2 cm away only 0.9 cm.
  f32 top = 0;
  // The limit of 200 steps, about 3.3 s, turns a flight that never lands into a failed check below
  // instead of an endless loop.
  for (u32 i = 0; i < 200 && p.flying; ++i) {
    tt_fly_row(&p, &t, nullptr, nullptr, nullptr, 1.0f / 60.0f);
    top = fmaxf(top, t.position.y - 0.01f);
  }
  EXPECT_GT(top, 0.06f);
  EXPECT_LE(top, 0.09f);
  EXPECT_EQ(p.flying, 0u);
  // Comparing bytes demands that landing copies fly_rot itself. Even the negated quaternion, which
  // is the same turn, would fail.
  EXPECT_EQ(memcmp(&t.rotation, &p.fly_rot, sizeof(quat)), 0);
  // Landing cleared the flag, so the same piece is sent off again. Its delay is already spent, and
  // it now counts as a hand card, whose final position is checked byte for byte below.
  p.flying = 1;
  p.hand = 1;
  p.fly_to = v3{0.22f, 0.01f, 0};
  WorldTransform near = {v3{0.2f, 0.01f, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1}};
  // One step of a whole second is expected to reach the raised height at once, 0.01 + 0.009 =
  // 0.019 m, so the small lift of a short flight can be read directly.
  tt_fly_row(&p, &near, nullptr, nullptr, nullptr, 1.0f);
  EXPECT_NEAR(near.position.y, 0.01f + 0.009f, 1e-4f);
  for (u32 i = 0; i < 200 && p.flying; ++i) tt_fly_row(&p, &near, nullptr, nullptr, nullptr, 1.0f / 60.0f);
  EXPECT_EQ(memcmp(&near.position, &p.fly_to, sizeof(v3)), 0);
  // The shuffle wobble: up in the first half, down in the second, ending exactly on its rotation.
  TablePiece deck;
  tt_piece_init(&deck);
  CardStack stack = {};
  stack.shuffle_time = 0.7f;
  // This is 45 degrees about y (sin 22.5 = 0.3827). With a turn other than identity, a wobble that
  // ended on identity would be noticed.
  stack.shuffle_rot = quat{0, 0.38268343f, 0, 0.9238795f};
  RigidBody rb = {};
  WorldTransform dt = {v3{}, stack.shuffle_rot, v3{1, 1, 1}};
  u32 up = 0, down = 0;
  for (u32 i = 0; i < 60 && stack.shuffle_time > 0; ++i) {
    tt_fly_row(&deck, &dt, nullptr, &rb, &stack, 1.0f / 60.0f);
    f32 left = stack.shuffle_time;
    // The time left is read after the step. 0.7 s at 1/60 s is 42 steps, about 20 in each half, so
    // asking for more than 15 leaves room for a few around the turning point.
    if (left > 0.35f) up += rb.velocity.linear.y >= 0;
    if (left > 0 && left < 0.35f) down += rb.velocity.linear.y <= 0;
  }
  EXPECT_EQ(stack.shuffle_time, 0.0f);
  EXPECT_EQ(memcmp(&dt.rotation, &stack.shuffle_rot, sizeof(quat)), 0);
  EXPECT_GT(up, 15u);
  EXPECT_GT(down, 15u);
}

// Steps one die by hand through the settling rule: it must lie still, without a break and not
// held, for 0.25 s (15 steps of 1/60 s) before it stops rolling and gets a value.
TEST(TtSystems, SettleRowsAndZones) {
  TtSimShapes shapes = {};
  shapes.hulls[2].sides = 6;  // the six-sided kind reads the fixed table
  DiePiece die = {};
  die.sides = 6;
  die.rolling = 1;
  RigidBody rb = {};
  WorldTransform t = {v3{}, quat{0, 0, 0, 1}, v3{1, 1, 1}};
  bool changed = false;
  rb.velocity.linear = v3{0.05f, 0, 0};
  // Ten seconds at 0.05 m/s: time alone never settles a die that is still moving.
  for (u32 i = 0; i < 600; ++i) tt_settle_row(&die, &rb, &t, &shapes, false, 1.0f / 60.0f, &changed);
  EXPECT_EQ(die.rolling, 1);
  rb.velocity.linear = v3{};
  // 14 still steps are 0.233 s, one short of settling.
  for (u32 i = 0; i < 14; ++i) tt_settle_row(&die, &rb, &t, &shapes, false, 1.0f / 60.0f, &changed);
  EXPECT_EQ(die.rolling, 1);
  rb.velocity.linear = v3{0.05f, 0, 0};
  // A single moving step throws away the 14 still ones, so separate rests do not add up.
  tt_settle_row(&die, &rb, &t, &shapes, false, 1.0f / 60.0f, &changed);
  EXPECT_EQ(die.settle_timer, 0.0f);
  rb.velocity.linear = v3{};
  // The same 15 still steps that settle a free die leave a held one rolling.
  for (u32 i = 0; i < 15; ++i) tt_settle_row(&die, &rb, &t, &shapes, true, 1.0f / 60.0f, &changed);
  EXPECT_EQ(die.rolling, 1);  // held
  for (u32 i = 0; i < 15; ++i) tt_settle_row(&die, &rb, &t, &shapes, false, 1.0f / 60.0f, &changed);
  EXPECT_EQ(die.rolling, 0);
  // With no rotation the 6 faces up.
  EXPECT_EQ(die.value, 6u);
  EXPECT_EQ(die.settled_event, 1);
  // A resting die turned by hand follows without a new result.
  die.settled_event = 0;
  // A half turn brings the face on -y to the top, so 1 replaces 6. The flag is cleared first and
  // the die is spinning and held, which shows that the value follows the rotation without another
  // settled event.
  t.rotation = tt_quat_from_to(v3{0, -1, 0}, v3{0, 1, 0});
  rb.velocity.angular = v3{0, 0, 1};
  tt_settle_row(&die, &rb, &t, &shapes, true, 1.0f / 60.0f, &changed);
  EXPECT_EQ(die.value, 1u);
  EXPECT_EQ(die.settled_event, 0);
  // The quarter turn swaps the half extents: the zone reaches 0.05 along x and 0.1 along z. A
  // point 0.09 off in z is therefore inside and one 0.06 off in x is outside; without the yaw both
  // answers would be reversed.
  TableZone z = {TT_ZONE_HIDDEN, 1, {0.5f, 0}, {0.1f, 0.05f}, 1.5707963f, {}, 0};
  EXPECT_TRUE(tt_zone_contains(&z, 0.5f + 0.04f, 0.09f));
  EXPECT_FALSE(tt_zone_contains(&z, 0.5f + 0.06f, 0));
}

// Hands the input to the reference script through a temporary file and returns what it prints. The
// checks are EXPECT because ASSERT cannot be used in a function that returns a value, so after a
// failure the caller still gets a string, possibly an empty one.
std::string numpy_faces(const std::string& input) {
  char path[] = "/tmp/tt_sys_facesXXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/dice_reference.py faces " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  unlink(path);
  return out;
}

// One die's state after the last frame; ready holds settled_event. Runs are compared with memcmp,
// so a new field must not bring padding, whose bytes are indeterminate.
struct DieEnd {
  u32 sides;
  i32 rolling;
  u32 value;
  i32 ready;
  quat rot;
  v3 pos;
};

// Thrown dice of every kind in the game's frame: they rest within 10 s (the d12 excepted, see the
// dice physics test), show numpy's face, set the result, and end the same on 1 and 8 lanes.
TEST(TtSystems, ThrownDiceRestAndReadTheirFaceOnAnyLaneCount) {
  const u32 kSides[7] = {2, 4, 6, 8, 10, 20, 100};
  const u32 kPerKind = 8;
  // Clears arguments that an earlier test may have set through the same call; --stress, for one,
  // would fill the table with its own pieces.
  qx_args_set(0, nullptr);
  std::vector<DieEnd> reference;
  for (u32 lanes : {1u, 8u}) {
    AppRun run;
    std::vector<u64> dice;
    std::vector<DieEnd> end;
    u32 rested_at = 0;
    run_app(
        &run, lanes, 600, 1.0f / 60.0f,
        [&](u32 f) {
          EcsWorld* w = run.state->world;
          if (f == 0) {
            // Eight dice per kind in a row along x, one row per kind along z. They are stored kind
            // by kind, and the checks below rely on that order when they index by k * kPerKind +
            // i.
            for (u32 k = 0; k < 7; ++k)
              for (u32 i = 0; i < kPerKind; ++i)
                dice.push_back(tt_spawn_die(w, &run.state->meshes,
                                            v3{-0.45f + 0.12f * (f32)i, 0.05f, -0.35f + 0.11f * (f32)k}, kSides[k], 8, "d"));
          }
          if (f == 2)
            for (u64 d : dice) tt_die_roll(w, d);
        },
        [&](u32 f) {
          EcsWorld* w = run.state->world;
          // Frames before 3 are left out so that dice not yet thrown cannot pass for dice that
          // have come to rest.
          if (f < 3) return;
          bool all = true;
          for (u64 d : dice) all &= ((DiePiece*)ecs_get(w, d, tt_die_piece_id(w)))->rolling == 0;
          if (all && !rested_at) rested_at = f;
          if (f != 599) return;
          u64 wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
          for (u64 d : dice) {
            const DiePiece* die = (const DiePiece*)ecs_get(w, d, tt_die_piece_id(w));
            const WorldTransform* t = (const WorldTransform*)ecs_get(w, d, wt);
            end.push_back(DieEnd{die->sides, die->rolling, die->value, die->settled_event, t->rotation, t->position});
          }
        });
    SCOPED_TRACE(lanes);
    EXPECT_GT(rested_at, 0u);
    // Must stop the test on a mismatch, since the loops below index end without checking its size.
    ASSERT_EQ(end.size(), 7u * kPerKind);
    for (const DieEnd& e : end) {
      EXPECT_EQ(e.rolling, 0) << "d" << e.sides;
      EXPECT_EQ(e.ready, 0);  // the dice watch announced the rest
      EXPECT_GT(e.pos.y, 0.0f);
    }
    // numpy's face of every final rotation.
    for (u32 k = 0; k < 7; ++k) {
      const TtDieHull* hulls = run.state->meshes.die_hulls;
      u32 kind = tt_die_kind_index(kSides[k]);
      std::ostringstream in;
      // Nine significant digits bring a 32-bit float back exactly. The default of six would give
      // numpy slightly different normals and rotations.
      in.precision(9);
      std::vector<v3> normals;
      std::vector<i32> values;
      // The d100 carries only ten values, hence the limit of 10.
      for (u32 v = 1; v <= (kSides[k] == 100 ? 10 : kSides[k]); ++v) {
        v3 dir;
        if (tt_die_value_direction(hulls, kSides[k], v, &dir)) {
          normals.push_back(dir);
          values.push_back((i32)v);
        }
      }
      // Only the d6 and d20 keep the directions gathered above; the other kinds take their normals
      // and values from the hull's faces.
      if (kSides[k] != 6 && kSides[k] != 20) {
        normals.assign(hulls[kind].face_normals, hulls[kind].face_normals + hulls[kind].face_count);
        values.assign(hulls[kind].face_values, hulls[kind].face_values + hulls[kind].face_count);
      }
      in << normals.size() << "\n";
      for (u32 i = 0; i < normals.size(); ++i)
        in << normals[i].x << " " << normals[i].y << " " << normals[i].z << " " << values[i] << "\n";
      in << kPerKind << "\n";
      for (u32 i = 0; i < kPerKind; ++i) {
        quat q = end[k * kPerKind + i].rot;
        in << q.x << " " << q.y << " " << q.z << " " << q.w << "\n";
      }
      std::istringstream out(numpy_faces(in.str()));
      for (u32 i = 0; i < kPerKind; ++i) {
        // Starts at 0 so that a reply that is too short gives a defined value to compare.
        i32 want = 0;
        out >> want;
        EXPECT_EQ((i32)end[k * kPerKind + i].value, want) << "d" << kSides[k] << " die " << i;
      }
    }
    // The one-lane run comes first and becomes the reference. The eight-lane run must match it to
    // the last bit, so a float sum whose order depends on the lanes would fail here.
    if (reference.empty()) reference = end;
    else
      for (u32 i = 0; i < end.size(); ++i) EXPECT_EQ(memcmp(&reference[i], &end[i], sizeof(DieEnd)), 0) << i;
  }
}

// Dealt and spread cards fly through the frame and arrive; hand cards end exactly on their poses;
// a shuffled deck ends exactly at its shuffle rotation.
TEST(TtSystems, CardsArriveAndTheWobbleEnds) {
  qx_args_set(0, nullptr);
  AppRun run;
  u64 deck = 0, spread_deck = 0;
  std::vector<u64> cards;
  quat shuffle_rot = {};
  run_app(
      &run, 2, 240, 1.0f / 60.0f,
      [&](u32 f) {
        EcsWorld* w = run.state->world;
        TtMeshes* m = &run.state->meshes;
        if (f == 0) {
          u8 ids[40];
          for (u32 i = 0; i < 40; ++i) ids[i] = (u8)i;
          deck = tt_spawn_deck_of_cards(w, m, v3{0.3f, 0, -0.25f}, ids, 40, 0, "Deal");
          spread_deck = tt_spawn_deck_of_cards(w, m, v3{-0.3f, 0, -0.2f}, ids, 15, 0, "Spread");
        }
        if (f == 60) {
          tt_deck_deal(w, m, run.state->piece_query, deck, 2, 3, 1);  // into South's hand
          for (u32 i = 0; i < 4; ++i) cards.push_back(tt_spawn_card(w, m, v3{-0.55f + 0.02f * (f32)i, 0.01f, 0.3f}, true, i, 0));
          TableZone lz = {TT_ZONE_LAYOUT, 0, {-0.5f, 0.3f}, {0.15f, 0.08f}, 0.3f, {}, 0};
          tt_zone_add(w, &lz);
          // The zone just added is the last one, so nothing may add another between these two
          // calls.
          tt_zone_arrange(w, run.state->piece_query, tt_table_zones(w)->zone_count - 1, false);
          tt_deck_deal(w, m, run.state->piece_query, deck, 2, 5, 0);
          tt_deck_spread(w, m, spread_deck);
          tt_deck_shuffle(w, deck);
          shuffle_rot = ((CardStack*)ecs_get(w, deck, tt_card_stack_id(w)))->shuffle_rot;
        }
      },
      [&](u32 f) {
        if (f != 239) return;
        EcsWorld* w = run.state->world;
        u64 wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
        EcsIter it;
        ecs_query_iter(&it, run.state->piece_query);
        u32 flown = 0, hand = 0, arranged = 0;
        while (ecs_iter_next(&it))
          for (i32 i = 0; i < it.count; ++i) {
            const TablePiece* p = (const TablePiece*)ecs_get(w, it.entities[i], tt_table_piece_id(w));
            // A target height of 0 is taken to mean that the card was never sent anywhere; such
            // cards are left out of the counts.
            if (p->kind != PIECE_KIND_CARD || p->fly_to.y == 0) continue;
            const WorldTransform* t = (const WorldTransform*)ecs_get(w, it.entities[i], wt);
            EXPECT_EQ(p->flying, 0u);
            if (p->hand) {  // hand cards sit exactly on their poses
              EXPECT_EQ(memcmp(&t->position, &p->fly_to, sizeof(v3)), 0) << p->label.value;
              EXPECT_EQ(memcmp(&t->rotation, &p->fly_rot, sizeof(quat)), 0) << p->label.value;
              hand++;
              continue;
            }
            if (std::find(cards.begin(), cards.end(), it.entities[i]) != cards.end()) {
              // Arranged: within 4 mm, turned by the zone's yaw.
              f32 dx = t->position.x - p->fly_to.x, dz = t->position.z - p->fly_to.z;
              EXPECT_LT(sqrtf(dx * dx + dz * dz), 0.004f);
              // A yaw of 0.3 about y gives a quaternion y of sin(0.3 / 2), about 0.149. The
              // absolute value accepts either sign.
              EXPECT_NEAR(fabsf(t->rotation.y), sinf(0.15f), 2e-3f);
              arranged++;
              continue;
            }
            f32 dx = t->position.x - p->fly_to.x, dz = t->position.z - p->fly_to.z;
            EXPECT_LT(sqrtf(dx * dx + dz * dz), 0.004f) << p->label.value;
            // Dealt and spread cards end unturned: w within 0.001 of 1 allows about 5 degrees.
            EXPECT_NEAR(t->rotation.w, 1.0f, 1e-3f) << p->label.value;
            flown++;
          }
        // Five cards dealt to the table and 15 from the spread deck. Without these totals the loop
        // would also pass if it found no cards.
        EXPECT_EQ(flown, 20u);
        EXPECT_EQ(hand, 3u);
        EXPECT_EQ(arranged, 4u);
        const CardStack* s = (const CardStack*)ecs_get(w, deck, tt_card_stack_id(w));
        EXPECT_EQ(s->shuffle_time, 0.0f);
      });
  (void)shuffle_rot;
}

}  // namespace
