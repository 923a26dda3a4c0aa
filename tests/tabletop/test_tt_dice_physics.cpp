// Thrown dice under the rigid-body world: 200 dice of every kind, thrown from the table generator,
// come to rest on the table and fall asleep, and the face read from each
// final pose is the one numpy finds.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

using namespace erb_test;

namespace {

// The position is the kind index k. Die i is of kind i % 8, so the 200 dice make 25 of each.
const u32 kSides[8] = {2, 4, 6, 8, 10, 12, 20, 100};

// The input goes through a temporary file that is removed once pclose has waited for the script. A
// failed start or a script error fails the check on pclose.
std::string reference_faces(const std::string& input) {
  char path[] = "/tmp/tt_dice_restXXXXXX";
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

// Works in three stages: the first callback builds the scene and throws the dice, the frame
// callback copies out the final poses, and the checks run after the scene has ended. The hulls
// table filled in the first stage is used again in the last one to read the faces.
TEST(TtDicePhysics, ThrownDiceRestAndReadTheFaceNumpyFinds) {
  const u32 kDice = 200;
  // The colliders point at hulls in this arena, so it has to outlive the scene and is destroyed
  // last.
  Arena* arena = ARENA_CREATE(MB(8), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  TtDieShape shapes[8];
  TtDieHull hulls[8];
  std::vector<u64> dice;
  std::vector<quat> rest(kDice);
  std::vector<u32> asleep(kDice), below(kDice);
  std::vector<v3> where(kDice);
  u32 rng = 0x54545331u;
  run_scene(
      1, 1200,
      [&](EcsWorld* w) {
        for (u32 k = 0; k < 8; ++k) {
          ASSERT_TRUE(tt_die_hull_build(&shapes[k], kSides[k], &allocator));
          tt_die_hull_from_shape(&hulls[k], &shapes[k]);
        }
        Ids ids(w);
        u64 table = ecs_entity_new(w);
        // The box is centred 0.05 below zero with a half height of 0.05, which puts the table top
        // at y = 0.
        ColliderBody floor = box_collider(v3{4, 0.05f, 4}, v3{0, -0.05f, 0});
        StaticBody sb = {};
        ecs_set(w, table, ids.cb, &floor);
        ecs_set(w, table, ids.stat, &sb);
        for (u32 i = 0; i < kDice; ++i) {
          u32 k = i % 8;
          // A grid of 15 columns, 0.2 apart, so the dice do not start inside one another. Die 199
          // is in column 4 of row 13, at x = -0.6 and z = 1.3.
          v3 pos = {-1.4f + 0.2f * (f32)(i % 15), 0.08f, -1.3f + 0.2f * (f32)(i / 15)};
          ColliderBody c = {};
          c.collider.type = ColliderType_Hull;
          c.collider.hull.hull = shapes[k].hull;
          c.collider.hull.scale = 1;
          c.rot = quat{0, 0, 0, 1};
          c.scale = 1;
          WorldTransform t = {pos, tt_die_rest_rotation(&hulls[k]), v3{1, 1, 1}};
          RigidBody b = {};
          b.inverse_mass = 60.0f;
          b.friction = 0.5f;
          b.restitution = 0.25f;
          b.max_linear_speed = 6.0f;
          // Draws from the one shared generator, so the throws depend on the order in which the
          // dice are created.
          tt_die_throw_velocity(&rng, kSides[k], pos, &b);
          DiePiece die = {};
          die.sides = kSides[k];
          die.rolling = 1;
          u64 e = ecs_entity_new(w);
          ecs_set(w, e, ids.wt, &t);
          ecs_set(w, e, ids.cb, &c);
          ecs_rigidbody_body_add(w, e, &b);
          ecs_set(w, e, tt_die_piece_id(w), &die);
          dice.push_back(e);
        }
      },
      nothing,
      [&](EcsWorld* w, u32 frame) {
        // Frames count from 0, so 1199 is the last of the 1200.
        if (frame != 1199) return;
        Ids ids(w);
        for (u32 i = 0; i < kDice; ++i) {
          const WorldTransform* t = (const WorldTransform*)ecs_get(w, dice[i], ids.wt);
          const RigidBodySleep* s = (const RigidBodySleep*)ecs_get(w, dice[i], ids.sleep);
          rest[i] = t->rotation;
          where[i] = t->position;
          // A centre below the table top means that the die has sunk in or fallen off.
          below[i] = t->position.y < 0.0f;
          // A die without a sleep component counts as awake, so it fails the check below.
          asleep[i] = s ? rigidbody_sleep_flag(s) : 0;
        }
      });

  u32 awake = 0, under = 0;
  u32 awake_by_kind[8] = {};
  for (u32 i = 0; i < kDice; ++i) {
    awake += !asleep[i];
    awake_by_kind[i % 8] += !asleep[i];
    under += below[i];
  }
  // Every die, of every kind, has come to rest and sleeps.
  for (u32 i = 0; i < kDice; ++i) EXPECT_TRUE(asleep[i]) << "d" << kSides[i % 8] << " die " << i << " awake";
  printf("after 20 s: %u of %u dice awake (d12: %u of 25)\n", awake, kDice, awake_by_kind[5]);
  EXPECT_EQ(under, 0u);

  // The face read from each resting pose against numpy's argmax of the rotated face normals.
  u32 differ = 0;
  u32 histogram[8][21] = {};
  for (u32 k = 0; k < 8; ++k) {
    std::ostringstream in;
    in.precision(9);
    const v3* normals = hulls[k].face_normals;
    std::vector<v3> fixed;
    std::vector<i32> values(hulls[k].face_values, hulls[k].face_values + hulls[k].face_count);
    u32 count = hulls[k].face_count;
    // The d6 and d20 are not read by their hull normals, whose numbering can differ, so the script
    // must be given the fixed table for them.
    if (kSides[k] == 6 || kSides[k] == 20) {
      // The fixed tables: every value's direction from the reader's own lookup.
      values.clear();
      for (u32 v = 1; v <= kSides[k]; ++v) {
        v3 d;
        ASSERT_TRUE(tt_die_value_direction(hulls, kSides[k], v, &d));
        fixed.push_back(d);
        values.push_back((i32)v);
      }
      normals = fixed.data();
      count = kSides[k];
    }
    in << count << "\n";
    for (u32 f = 0; f < count; ++f) in << normals[f].x << " " << normals[f].y << " " << normals[f].z << " " << values[f] << "\n";
    std::vector<u32> mine;
    // Picks dice k, k + 8, k + 16 and so on, the 25 of this kind. The same list drives the output
    // and the reading, which keeps answers and dice paired.
    for (u32 i = k; i < kDice; i += 8) mine.push_back(i);
    in << mine.size() << "\n";
    for (u32 i : mine) in << rest[i].x << " " << rest[i].y << " " << rest[i].z << " " << rest[i].w << "\n";
    std::istringstream out(reference_faces(in.str()));
    for (u32 i : mine) {
      // Stays 0, which is no face, if the script returns too few answers, and so counts as a
      // difference.
      i32 want = 0;
      out >> want;
      i32 got = tt_die_read_face(hulls, kSides[k], rest[i]);
      differ += got != want;
      // Values index the histogram directly, so slot 0 stays empty and the range check keeps
      // writes inside its 21 entries.
      if (got >= 1 && got <= 20) histogram[k][got]++;
    }
  }
  EXPECT_EQ(differ, 0u);
  // The throws spread over the faces: no kind shows one face on all of its 25 dice.
  for (u32 k = 0; k < 8; ++k) {
    u32 most = 0;
    for (u32 v = 1; v <= 20; ++v) most = histogram[k][v] > most ? histogram[k][v] : most;
    EXPECT_LT(most, 25u) << "d" << kSides[k];
  }
  arena_destroy(arena);
}

}  // namespace
