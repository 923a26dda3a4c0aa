// The stress scene and the performance counts: 568 pieces spawned at once (coin tiles without a
// terrain pack), PERF_STRESS at frames 20 and 150, --perf alone counting without a scene, the
// statistics of a zero step and the HUD's FPS colours.
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/host/host_args.h"
#include "tt_app_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdio.h>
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
  EXPECT_EQ(lines[0].rfind("PERF_STRESS[f20]: pieces=568 avg_fps=60 avg_ms=16.67", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("PERF_STRESS[f150]: pieces=568 avg_fps=60 avg_ms=16.67 max_ms=16.67", 0), 0u) << lines[1];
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
