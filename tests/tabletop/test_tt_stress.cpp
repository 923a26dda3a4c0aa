// The stress scene and the performance counts: 568 pieces spawned at once (coin tiles without a
// terrain pack), PERF_STRESS at frames 20 and 150, --perf alone counting without a scene, the
// statistics of a zero step and the HUD's FPS colours.
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/host/host_args.h"
#include "tt_app_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

using namespace erb_test;
using namespace tt_test;

namespace {

void set_args(std::vector<const char*> args) {
  static std::vector<const char*> keep;
  keep = args;
  qx_args_set((i32)keep.size(), (char**)keep.data());
}

TEST(TtStress, SceneAndItsTwoLines) {
  set_args({"pellimore", "--no-gpu", "--stress"});
  LogCapture log;
  AppRun run;
  u32 kinds[PIECE_KIND_COUNT] = {};
  run_app(&run, 2, 152, 1.0f / 60.0f, nullptr, [&](u32 f) {
    if (f != 0) return;
    EcsWorld* w = run.state->world;
    EcsIter it;
    ecs_query_iter(&it, run.state->piece_query);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) kinds[((TablePiece*)ecs_get(w, it.entities[i], tt_table_piece_id(w)))->kind]++;
    // The toast holds 63 characters; the scene's text is cut there.
    EXPECT_STREQ(tt_table_hud(w)->toast.value, "Stress scene loaded: 208 cards, 200 VOREL tiles, 60 dice, 100 c");
    EXPECT_EQ(tt_table_style(w)->width, 3.0f);
    EXPECT_EQ(tt_table_camera(w)->distance_goal, 2.38f);
  });
  EXPECT_EQ(kinds[PIECE_KIND_CARD], 208u);
  EXPECT_EQ(kinds[PIECE_KIND_TOKEN], 200u);
  EXPECT_EQ(kinds[PIECE_KIND_DIE], 60u);
  EXPECT_EQ(kinds[PIECE_KIND_CHIP], 100u);
  std::vector<std::string> lines;
  for (auto& m : log.messages)
    if (m.rfind("PERF_STRESS", 0) == 0) lines.push_back(m);
  ASSERT_EQ(lines.size(), 2u);
  // The frame and physics times are measured on the clock, not the fixed 1/60 s step: the harness
  // runs its frames back to back, far faster than the step.
  for (u32 i = 0; i < 2; ++i) {
    const char* prefix = i ? "PERF_STRESS[f150]: pieces=568 avg_fps=" : "PERF_STRESS[f20]: pieces=568 avg_fps=";
    EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    double fps = 0, ms = 0, max_ms = 0, phys = 0, game = 0, step = 0;
    ASSERT_EQ(sscanf(lines[i].c_str() + strlen(prefix), "%lf avg_ms=%lf max_ms=%lf phys_ms=%lf game_ms=%lf step_ms=%lf", &fps,
                     &ms, &max_ms, &phys, &game, &step),
              6)
        << lines[i];
    EXPECT_NEAR(step, 16.67, 0.01) << lines[i];
    EXPECT_GT(ms, 0.0) << lines[i];
    EXPECT_GE(max_ms, ms) << lines[i];
    EXPECT_GT(phys, 0.0) << lines[i];
    EXPECT_LT(phys, ms) << lines[i];
    EXPECT_NE(lines[i].find(" avg_ms=16.67 "), 0u) << lines[i];
  }
}

// The coin tiles that stand in for the terrain pack's hex tiles rest like tiles: none overlaps
// another and, left alone, all sleep and stay where they were laid.
TEST(TtStress, StandInTilesRestApartAndAsleep) {
  set_args({"pellimore", "--no-gpu", "--stress"});
  AppRun run;
  std::vector<v3> laid, later;
  u32 awake = 0;
  auto tiles = [&](EcsWorld* w, std::vector<v3>* out, u32* awake_count) {
    u64 wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    EcsRigidBodyWorld* rb = ecs_rigidbody_world(w);
    EcsIter it;
    ecs_query_iter(&it, run.state->piece_query);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) {
        const TablePiece* p = (const TablePiece*)ecs_get(w, it.entities[i], tt_table_piece_id(w));
        if (p->kind != PIECE_KIND_TOKEN) continue;
        out->push_back(((WorldTransform*)ecs_get(w, it.entities[i], wt))->position);
        PhysicsHandle h = ecs_rigidbody_body_of(rb, it.entities[i]);
        if (awake_count && physics_body_is_valid(rb->world, h) && physics_body_is_awake(rb->world, h)) ++*awake_count;
      }
  };
  run_app(&run, 1, 61, 1.0f / 60.0f, nullptr, [&](u32 f) {
    if (f == 0) tiles(run.state->world, &laid, nullptr);
    if (f == 60) tiles(run.state->world, &later, &awake);
  });
  ASSERT_EQ(laid.size(), 200u);
  ASSERT_EQ(later.size(), 200u);
  EXPECT_EQ(awake, 0u);
  f32 closest = 1e9f, moved = 0;
  for (u32 i = 0; i < 200; ++i) {
    moved = fmaxf(moved, fabsf(later[i].x - laid[i].x) + fabsf(later[i].y - laid[i].y) + fabsf(later[i].z - laid[i].z));
    for (u32 j = i + 1; j < 200; ++j)
      closest = fminf(closest, sqrtf((laid[i].x - laid[j].x) * (laid[i].x - laid[j].x) +
                                     (laid[i].z - laid[j].z) * (laid[i].z - laid[j].z)));
  }
  EXPECT_GE(closest, 0.048f);  // two coin radii
  EXPECT_LT(moved, 0.001f);
}

TEST(TtStress, PerfAloneCountsWithoutAScene) {
  set_args({"pellimore", "--no-gpu", "--perf"});
  LogCapture log;
  AppRun run;
  std::vector<u32> phases;
  f32 avg = 0;
  bool shown = false;
  u32 color = 0;
  run_app(&run, 1, 20, 0.0f, nullptr, [&](u32 f) {
    TtPerfMonitor* m = tt_perf_monitor(run.state->world);
    phases.push_back(m->count_phase);
    avg = m->avg_dt;
    char lines[3][160];
    shown = tt_perf_hud_lines(run.state->world, lines, &color);
    EXPECT_EQ(m->stress_active, 0u);
  });
  EXPECT_EQ(phases[0], 1u);
  EXPECT_EQ(phases[7], 0u);
  EXPECT_NEAR(avg, 1.0f / 60.0f, 1e-7f);  // a step of 0 counts as 1/60 s
  EXPECT_TRUE(shown);
  EXPECT_EQ(color, 0x6EE8A2FFu);
  for (auto& m : log.messages) EXPECT_NE(m.rfind("PERF_STRESS", 0), 0u);
}

}  // namespace

namespace {

// For the soft-contact work (a report, not a requirement): the stress scene woken after spawning;
// the top chip of each 10-chip column and the top card of each 52-card pile after 5 s beside where
// they were spawned.
TEST(TtStress, WokenColumnsAndPilesAfterFiveSeconds) {
  set_args({"pellimore", "--no-gpu", "--stress"});
  AppRun run;
  std::vector<u64> tops;
  std::vector<f32> spawn_y, end_y;
  run_app(&run, 2, 301, 1.0f / 60.0f, [&](u32 f) {
    if (f != 1) return;
    EcsWorld* w = run.state->world;
    u64 wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    EcsIter it;
    ecs_query_iter(&it, run.state->piece_query);
    std::vector<u64> chips, cards;
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; ++i) {
        const TablePiece* p = (const TablePiece*)ecs_get(w, it.entities[i], tt_table_piece_id(w));
        if (p->kind == PIECE_KIND_CHIP) chips.push_back(it.entities[i]);
        if (p->kind == PIECE_KIND_CARD) cards.push_back(it.entities[i]);
        ecs_rigidbody_set_awake(w, it.entities[i], 1);
      }
    std::sort(chips.begin(), chips.end());
    std::sort(cards.begin(), cards.end());
    for (u32 c = 0; c < 10 && chips.size() == 100; ++c) tops.push_back(chips[c * 10 + 9]);
    for (u32 d = 0; d < 4 && cards.size() == 208; ++d) tops.push_back(cards[d * 52 + 51]);
    for (u64 e : tops) spawn_y.push_back(((WorldTransform*)ecs_get(w, e, wt))->position.y);
  }, [&](u32 f) {
    if (f != 300) return;
    EcsWorld* w = run.state->world;
    u64 wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
    for (u64 e : tops) end_y.push_back(((WorldTransform*)ecs_get(w, e, wt))->position.y);
  });
  ASSERT_EQ(tops.size(), 14u);
  ASSERT_EQ(end_y.size(), 14u);
  for (u32 i = 0; i < 14; ++i)
    printf("%s %u: top spawned at %.4f m, after 5 s at %.4f m\n", i < 10 ? "chip column" : "card pile", i < 10 ? i : i - 10,
           spawn_y[i], end_y[i]);
}

}  // namespace
