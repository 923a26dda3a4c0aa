// Grid and hex snapping against a numpy reference (bit for bit over 10^5 points with exact halves),
// terrain stacks, riders, and the piece operations.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "lib/algo/algo_random.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

using namespace erb_test;

namespace {

// Checks grid and hex snapping, terrain stacks, riders and the piece operations against outside or
// hand-worked numbers. The snapping test writes its points to a temporary file, has a python
// script compute the answers and compares them bit by bit in the same order. The other tests build
// a table world, spawn pieces, set component fields directly to reach the wanted situation, call
// one operation and read the components back. Their world must be set up context first, then ECS,
// bodies, singletons and meshes, since each step builds on the earlier ones.
std::string run_python(const char* script, const std::string& input) {
  char path[] = "/tmp/tt_gridXXXXXX";
  int fd = mkstemp(path);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
  // compile in a function that returns a string.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/" + script + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // pclose waits for the script and gives its exit status, so a script that fails is reported
  // here, and a pipe that never opened counts as -1. The input file may only be removed after this
  // wait.
  EXPECT_EQ(p ? pclose(p) : -1, 0);
  unlink(path);
  return out;
}

// Comparing patterns is stricter than comparing floats: 0.0 and -0.0 are equal as numbers but
// differ here in the sign bit.
u32 bits(f32 v) {
  u32 b;
  memcpy(&b, &v, 4);
  return b;
}

TEST(TtGrid, SnapsEqualNumpyOverManyPointsAndExactHalves) {
  const f32 d = 0.12f, s = 0.04388f;
  std::vector<v3> pts;
  // A fixed seed gives the same points on each run, so a reported mismatch can be reproduced.
  u32 rng = 12345;
  for (u32 i = 0; i < 90000; ++i)
    pts.push_back(v3{(rng_next_f32(&rng) - 0.5f) * 1.2f, 0, (rng_next_f32(&rng) - 0.5f) * 0.84f});
  // Cell borders of the square grid, midpoints between neighbouring hex centres of both lattices.
  for (i32 k = -5; k <= 5; ++k)
    for (i32 j = -3; j <= 3; ++j) pts.push_back(v3{(f32)k * d, 0, (f32)j * d});
  // Adds 13 * 13 * 2 * 3 = 1014 points to the 90077 before them. The loop after this one fills up
  // to 100000 with points at z = 0, which is itself a border between two rows of square cells.
  for (i32 q = -6; q <= 6 && pts.size() < 100000; ++q)
    for (i32 r = -6; r <= 6; ++r)
      for (bool pointy : {true, false}) {
        v3 a = tt_hex_cell_center(q, r, s, pointy), b = tt_hex_cell_center(q + 1, r, s, pointy),
           c = tt_hex_cell_center(q, r + 1, s, pointy);
        // Halfway between two neighbouring centres the distances tie, so rounding alone decides
        // the cell. This is where two implementations are most likely to part.
        pts.push_back(v3_scale(v3_add(a, b), 0.5f));
        pts.push_back(v3_scale(v3_add(a, c), 0.5f));
        pts.push_back(a);
      }
  while (pts.size() < 100000) pts.push_back(v3{(rng_next_f32(&rng) - 0.5f) * 0.3f, 0, 0});
  std::ostringstream in;
  // Nine significant digits bring a 32-bit float back exactly. With the stream's default of six
  // the script would snap slightly different points and the bits could not match.
  in.precision(9);
  in << d << " " << s << "\n";
  for (const v3& p : pts) in << p.x << " " << p.z << "\n";
  std::istringstream out(run_python("grid_reference.py", in.str()));
  // The extents of 100 lie far beyond the points, as a point outside the grid would be returned
  // unsnapped.
  TableGrid square = {TT_GRID_SQUARE, d, 1, 100, 100, 0, s, 1};
  TableGrid hex = square;
  hex.mode = TT_GRID_HEX;
  u32 differ = 0;
  for (const v3& p : pts) {
    u32 sx, sz, hx, hz;
    i32 pq, pr, fq, fr;
    // One row per point: the bits of the square snap's x and z, those of the hex snap, then q and
    // r for the pointy lattice and for the flat one. The order has to match what the script
    // prints.
    out >> sx >> sz >> hx >> hz >> pq >> pr >> fq >> fr;
    v3 a = tt_grid_snap(&square, p), b = tt_grid_snap(&hex, p);
    i32 q1, r1, q2, r2;
    tt_hex_cell_at(p, s, true, &q1, &r1);
    tt_hex_cell_at(p, s, false, &q2, &r2);
    bool same = bits(a.x) == sx && bits(a.z) == sz && bits(b.x) == hx && bits(b.z) == hz && q1 == pq && r1 == pr &&
                q2 == fq && r2 == fr;
    // The counter rises on each mismatch, but only the first five are printed, so a broad failure
    // stays readable and the total is still checked at the end.
    if (!same && differ++ < 5)
      ADD_FAILURE() << "point " << p.x << " " << p.z << ": " << bits(a.x) << "/" << sx << " " << bits(a.z) << "/" << sz
                    << " " << bits(b.x) << "/" << hx << " " << bits(b.z) << "/" << hz << " " << q1 << "," << r1 << "/"
                    << pq << "," << pr << " " << q2 << "," << r2 << "/" << fq << "," << fr;
  }
  EXPECT_EQ(differ, 0u);
}

TEST(TtGrid, EdgeCases) {
  TableGrid g = {TT_GRID_SQUARE, 0.12f, 1, 0.6f, 0.42f, 0, 0.04388f, 1};
  // Cells begin at multiples of 0.12 and snapping goes to their centres: 0.13 falls in cell 1,
  // centre 1.5 * 0.12 = 0.18, and -0.05 in cell -1, centre -0.06. The height passes through.
  v3 a = tt_grid_snap(&g, v3{0.13f, 0.3f, -0.05f});
  EXPECT_NEAR(a.x, 0.18f, 1e-6f);
  EXPECT_NEAR(a.z, -0.06f, 1e-6f);
  EXPECT_EQ(a.y, 0.3f);
  // Past the extent of 0.6 the point comes back as given.
  EXPECT_EQ(tt_grid_snap(&g, v3{0.7f, 0, 0}).x, 0.7f);
  g.snap = 0;
  EXPECT_EQ(tt_grid_snap(&g, v3{0.13f, 0, 0}).x, 0.13f);
  TableGrid h = {TT_GRID_HEX, 0.1f, 1, 0.6f, 0.42f, 0, 0.04388f, 1};
  v3 b = tt_grid_snap(&h, v3{0.05f, 0, 0.06f});
  EXPECT_NEAR(b.x, 0.0502f, 1e-4f);
  // Rows are 0.87 of the cell size apart, 0.087 here. The tolerance is tight enough to reject the
  // exact ratio, which would give 0.0866. The row is also shifted by half a column, hence x near
  // 0.05.
  EXPECT_NEAR(b.z, 0.087f, 1e-6f);
  i32 q, r;
  for (bool pointy : {true, false}) {
    tt_hex_cell_at(v3{0, 0, 0}, 0.04388f, pointy, &q, &r);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(r, 0);
  }
  // A hex size of 0 must give cell 0 and not the result of a division by zero.
  tt_hex_cell_at(v3{1, 0, 1}, 0, true, &q, &r);
  EXPECT_EQ(q, 0);
  v3 c10 = tt_hex_cell_center(1, 0, 0.04388f, true), c01 = tt_hex_cell_center(0, 1, 0.04388f, true);
  // The size is measured from corner to corner, so the radius is 0.02194. A step in q moves x by
  // the radius times the square root of 3, 0.038; a step in r moves x by half of that and z by 1.5
  // radii, 0.0329.
  EXPECT_NEAR(c10.x, 0.038f, 1e-4f);
  EXPECT_EQ(c10.z, 0.0f);
  EXPECT_NEAR(c01.x, 0.019f, 1e-4f);
  EXPECT_NEAR(c01.z, 0.0329f, 1e-4f);
  TtHexStack st = {0, 0, 0, 0.02f};
  // The stack stands on cell 0, 0 with base 0 and thickness 0.02, so its top is 0.02. The next
  // point lies in another cell and finds no stack.
  EXPECT_NEAR(tt_hex_snap(v3{0.001f, 0, 0}, 0, 0.04388f, true, &st, 1).top, 0.02f, 1e-7f);
  EXPECT_EQ(tt_hex_snap(v3{0.1f, 0, 0.1f}, 0, 0.04388f, true, &st, 1).top, 0.0f);
  // Yaw goes to the nearest multiple of 60 and exact halves go away from zero: 89 / 60 is 1.48 and
  // gives 60, 91 / 60 is 1.52 and gives 120, while 30 and -30 give 60 and -60.
  const f32 yaws[][2] = {{89, 60}, {91, 120}, {-30, -60}, {30, 60}, {0, 0}};
  for (auto& y : yaws) EXPECT_EQ(tt_hex_snap(v3{}, y[0], 0.04388f, true, nullptr, 0).yaw_deg, y[1]) << y[0];
}

// A table world with a query over pieces that have a transform, which the operations under test
// walk. The accessors return pointers into component storage, so the tests can both read and
// overwrite fields.
struct World {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  World() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
  }
  // The bodies go before the world that holds them, and the thread context is unset before its
  // temporary arenas are destroyed.
  ~World() {
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  TablePiece* piece(u64 e) { return (TablePiece*)ecs_get(w, e, tt_table_piece_id(w)); }
  WorldTransform* at(u64 e) {
    return (WorldTransform*)ecs_get(w, e, ecs_component_register(w, sizeof(WorldTransform), 4, "WorldTransform"));
  }
  RigidBody* body(u64 e) {
    return (RigidBody*)ecs_get(w, e, ecs_component_register(w, sizeof(RigidBody), 4, "RigidBody"));
  }
  ColliderBody* collider(u64 e) {
    return (ColliderBody*)ecs_get(w, e, ecs_component_register(w, sizeof(ColliderBody), alignof(ColliderBody), "ColliderBody"));
  }
};

TEST(TtGrid, TerrainSnapSwitchAndStacks) {
  World t;
  tt_grid_set_mode(t.w, true);
  TableGrid* g = tt_table_grid(t.w);
  EXPECT_EQ(g->mode, (u32)TT_GRID_HEX);
  EXPECT_NEAR(g->cell, 0.04388f * 0.8660254f, 1e-7f);
  EXPECT_EQ(tt_table_grab(t.w)->rotate_step_deg, 60u);
  tt_grid_set_mode(t.w, false);
  // Switching off clears terrain snapping and restores the 45 degree step, but the grid itself
  // stays hexagonal.
  EXPECT_EQ(g->mode, (u32)TT_GRID_HEX);
  EXPECT_EQ(g->terrain_snap, 0u);
  EXPECT_EQ(tt_table_grab(t.w)->rotate_step_deg, 45u);
  // Two terrain tiles: one on the board (less the board's thickness), one of class 2 left out.
  u64 a = tt_spawn_coin(t.w, &t.meshes, v3{0.038f, 0.03f, 0}, 7, "tile");
  t.piece(a)->is_terrain = 1;
  t.piece(a)->terrain_height = 0.02f;
  u64 b = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.03f, 0}, 7, "tile");
  t.piece(b)->is_terrain = 1;
  t.piece(b)->terrain_layer = 2;
  TtHexStack out[8];
  u32 n = tt_hex_gather_stacks(t.w, &t.pieces, g, 0, tt_table_grab(t.w), out, 8);
  ASSERT_EQ(n, 1u);
  // Hex columns are 0.038 apart, so a tile at x = 0.038 stands on the centre of q = 1.
  EXPECT_EQ(out[0].q, 1);
  EXPECT_EQ(out[0].r, 0);
  // From the tile's centre at 0.03, the coin's half-height of 0.004 and the board's 0.008 are
  // taken off, leaving 0.018.
  EXPECT_NEAR(out[0].base, 0.03f - 0.004f - 0.008f, 1e-6f);
  EXPECT_EQ(out[0].thickness, 0.02f);
  // Passing the first tile as the piece to leave out empties the result, since a held tile must
  // not stack on itself.
  EXPECT_EQ(tt_hex_gather_stacks(t.w, &t.pieces, g, a, tt_table_grab(t.w), out, 8), 0u);
}

TEST(TtGrid, RidersOfALiftedPiece) {
  World t;
  // A board-like bag (top at 0.08) with 70 coins resting on it and one coin too high.
  u64 board = tt_spawn_bag(t.w, &t.meshes, v3{0, 0, 0}, 1, "Board", false, nullptr, 0);
  // Widened so that the coins, spread over nearly half a metre, all count as being over the piece.
  t.piece(board)->grab_radius = 2.0f;
  std::vector<u64> coins;
  for (u32 i = 0; i < 70; ++i)
    coins.push_back(tt_spawn_coin(t.w, &t.meshes, v3{-0.4f + 0.05f * (f32)(i % 10), 0.083f + 0.009f, -0.2f + 0.05f * (f32)(i / 10)}, 7, "c"));
  TableGrab* grab = tt_table_grab(t.w);
  tt_grab_gather_riders(t.w, &t.pieces, board, grab);
  // Riders are capped at 64, so six of the 70 coins stay behind.
  EXPECT_EQ(grab->rider_count, 64u);
  // Offsets are relative to the lifted piece's centre, which is at 0.043, and not to its top.
  EXPECT_NEAR(grab->rider_offsets[0].y, 0.092f - 0.043f, 1e-6f);
  // Bottom 1.3 cm above the top does not ride; 1 cm above does.
  World u;
  u64 base = tt_spawn_counter(u.w, &u.meshes, v3{0, 0.0045f, 0}, 0, "b");
  // The counter's top is at 0.009 and a coin's half-height is 0.004, so the middle term is the gap
  // between the two surfaces.
  u64 high = tt_spawn_coin(u.w, &u.meshes, v3{0, 0.009f + 0.013f + 0.004f, 0}, 7, "h");
  tt_grab_gather_riders(u.w, &u.pieces, base, tt_table_grab(u.w));
  EXPECT_EQ(tt_table_grab(u.w)->rider_count, 0u);
  u.at(high)->position.y = 0.009f + 0.010f + 0.004f;
  u.piece(high)->locked = 1;
  tt_grab_gather_riders(u.w, &u.pieces, base, tt_table_grab(u.w));
  EXPECT_EQ(tt_table_grab(u.w)->rider_count, 1u);
  // A locked piece rides along as well, and gathering it clears its lock.
  EXPECT_EQ(u.piece(high)->locked, 0u);
}

TEST(TtPieceOps, ScaleLockStatePlaceSeatDuplicate) {
  World t;
  u64 hero = tt_spawn_figure(t.w, &t.meshes, v3{0.1f, 0.039f, 0.1f}, 4, 4, "Hero");
  // Scale is clamped to the range from 0.2 to 6, and a value inside it is kept.
  struct ScaleCase {
    f32 in, want;
  } scales[] = {{10, 6}, {0.1f, 0.2f}, {2, 2}};
  for (auto& c : scales) {
    tt_piece_set_scale(t.w, hero, c.in);
    EXPECT_EQ(t.piece(hero)->user_scale, c.want);
  }
  // Growing from 0.2 to 2 raises the figure by its half-height growth.
  tt_piece_set_scale(t.w, hero, 1);
  f32 y1 = t.at(hero)->position.y;
  tt_piece_set_scale(t.w, hero, 2);
  // The half-height goes from 0.039 to 0.078, and the centre rises by the difference so that the
  // figure's foot stays where it was.
  EXPECT_NEAR(t.at(hero)->position.y - y1, 0.039f, 1e-6f);
  EXPECT_NEAR(t.collider(hero)->collider.box.half_size.y, 0.078f, 1e-6f);
  EXPECT_NEAR(t.piece(hero)->grab_radius, 1.35f * 0.048f, 1e-6f);
  // Non-finite scales are ignored and not clamped, so the 2 set above remains.
  for (f32 bad : {NAN, INFINITY}) {
    tt_piece_set_scale(t.w, hero, bad);
    EXPECT_EQ(t.piece(hero)->user_scale, 2.0f);
  }
  u64 card = tt_spawn_card(t.w, &t.meshes, v3{0, 0.01f, 0}, true, 1, 0);
  tt_piece_set_scale(t.w, card, 0.2f);
  // A card is already thin, so its collider keeps a half-height of at least 1 mm however far it is
  // scaled down.
  EXPECT_GE(t.collider(card)->collider.box.half_size.y, 0.001f);

  // Locking a terrain tile makes it immovable; unlocking gives 0.25 kg.
  u64 tile = tt_spawn_coin(t.w, &t.meshes, v3{}, 7, "t");
  t.piece(tile)->is_terrain = 1;
  t.body(tile)->velocity.linear = v3{1, 0, 0};
  tt_piece_set_locked(t.w, tile, true);
  EXPECT_EQ(t.body(tile)->inverse_mass, 0.0f);
  EXPECT_EQ(t.body(tile)->velocity.linear.x, 0.0f);
  tt_piece_set_locked(t.w, tile, false);
  EXPECT_EQ(t.body(tile)->inverse_mass, 4.0f);

  // States: a chip becomes five-state; the count itself is refused; State Tokens relabel.
  u64 chip = tt_spawn_chip(t.w, &t.meshes, v3{}, 2, "Chip 10");
  // Valid states are 0 to 4. The refused call still leaves the chip with five states, which the
  // next line relies on.
  EXPECT_EQ(tt_piece_set_state(t.w, &t.meshes, chip, 5), 0u);
  EXPECT_EQ(t.piece(chip)->state_count, 5u);
  EXPECT_EQ(tt_piece_set_state(t.w, &t.meshes, chip, 0), 1u);
  EXPECT_STREQ(t.piece(chip)->label.value, "Chip 1");
  u64 token = tt_spawn_coin(t.w, &t.meshes, v3{}, 4, "State Token (1/4)");
  t.piece(token)->state_count = 4;
  EXPECT_EQ(tt_piece_set_state(t.w, &t.meshes, token, 2), 1u);
  // The label counts from one, so state 2 reads 3/4.
  EXPECT_STREQ(t.piece(token)->label.value, "State Token (3/4)");
  EXPECT_EQ(t.piece(token)->color_index, 6u);
  t.piece(token)->custom_kind = 1;
  // The token is already in state 2, yet the call succeeds and applies the tint that a custom
  // piece gets in place of a palette colour.
  EXPECT_EQ(tt_piece_set_state(t.w, &t.meshes, token, 2), 1u);
  EXPECT_EQ(t.piece(token)->tint_rgba, 0x3888F0FFu);

  // Placing at rest; a non-finite position changes nothing.
  tt_piece_place(t.w, hero, v3{0.2f, 5, 0.1f}, 0.05f, quat{0, 0, 0, 1});
  // The height of 5 passed in is not used: the piece rests at its half-height of 0.05 plus the
  // board's 0.008.
  EXPECT_NEAR(t.at(hero)->position.y, 0.058f, 1e-7f);
  EXPECT_EQ(t.collider(hero)->pos.x, 0.2f);
  // One bad coordinate drops the whole call, so x keeps its earlier value.
  tt_piece_place(t.w, hero, v3{NAN, 0, 0}, 0.05f, quat{0, 0, 0, 1});
  EXPECT_EQ(t.at(hero)->position.x, 0.2f);

  // Seats: a card in seat 2's hand is usable only from seat 2's view; hidden never.
  t.piece(card)->hand = 3;
  tt_table_turns(t.w)->view_seat = 1;
  // It is seat 2's turn while seat 1 is viewing, which shows that the turn alone does not open the
  // hand.
  tt_table_turns(t.w)->turn_seat = 2;
  EXPECT_EQ(tt_piece_usable_by_seat(t.w, card), 0u);
  tt_table_turns(t.w)->view_seat = 2;
  EXPECT_EQ(tt_piece_usable_by_seat(t.w, card), 1u);
  t.piece(card)->hidden = 1;
  EXPECT_EQ(tt_piece_usable_by_seat(t.w, card), 0u);

  // A copy at the table's +x edge stays 0.06 inside it.
  t.at(hero)->position.x = 0.9f;
  u64 copy = tt_piece_duplicate(t.w, &t.meshes, hero);
  ASSERT_NE(copy, 0u);
  EXPECT_NEAR(t.at(copy)->position.x, 0.84f, 1e-6f);
  EXPECT_EQ(t.piece(copy)->user_scale, 2.0f);
  EXPECT_STREQ(tt_table_hud(t.w)->toast.value, "Duplicated Hero");
  u64 bag = tt_spawn_bag(t.w, &t.meshes, v3{}, 1, "b", false, nullptr, 0);
  // Bags are not duplicated, and the refusal is reported as entity 0.
  EXPECT_EQ(tt_piece_duplicate(t.w, &t.meshes, bag), 0u);

  // Chess squares of 9 cm: square 36 holds [0, 0.09) on both axes, square 45 [0.09, 0.18).
  u64 pawn = tt_spawn_figure(t.w, &t.meshes, v3{0.13f, 0.02f, 0.17f}, 16, 8, "pawn");
  // Squares are numbered eight to a row, so 45 is one row and one column on from 36. The pawn at
  // 0.13, 0.17 lies within it on both axes.
  EXPECT_EQ(tt_chess_piece_at(t.w, &t.pieces, 45, 0), pawn);
  // The second entity is left out of the search, so a piece does not find itself on its own
  // square.
  EXPECT_EQ(tt_chess_piece_at(t.w, &t.pieces, 45, pawn), 0u);
  EXPECT_EQ(tt_chess_piece_at(t.w, &t.pieces, -1, 0), 0u);

  // Damping of moving flat pieces only.
  u64 coin = tt_spawn_coin(t.w, &t.meshes, v3{}, 7, "c");
  t.body(coin)->velocity.linear = v3{1, 0, 0};
  t.body(hero)->velocity.linear = v3{1, 0, 0};
  tt_flat_piece_damping(t.w, &t.pieces, 0, 0.5f);
  // The decay is exponential in time at 0.23 per second: half a second gives exp(-0.115), about
  // 0.89 of the speed. The upright figure keeps its speed.
  EXPECT_NEAR(t.body(coin)->velocity.linear.x, expf(-0.115f), 1e-6f);
  EXPECT_EQ(t.body(hero)->velocity.linear.x, 1.0f);
}

}  // namespace
