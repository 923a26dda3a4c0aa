// The game's start-up and frame on lane groups as the engine runs them: singletons, the starter set
// settling under the rigid-body world on 1, 2, 4 and 8 lanes with byte-equal poses, the frame's
// branches through the stand-ins' call trace, the step clamp, the playable line, the welcome
// decision and the table_intent command.
#include "tabletop/app/tt_app.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"

#include "engine/commands/commands_registry.h"
#include "engine/ecs/ecs_physics/ecs_physics.h"
#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/host/host_args.h"
#include "qx_source_dir.h"
#include "tt_app_harness.h"
#include "os/audio/os_audio.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace erb_test;
using namespace tt_test;

namespace {

// A copy of one piece's state, held by value so that a snapshot outlives the run it came from: the
// lane test compares poses of one AppRun with those of an earlier one.
struct Pose {
  u64 id;
  u32 kind;
  WorldTransform t;
  // The rigid body's sleep flag; 0 also stands for a piece that has no RigidBodySleep component.
  u32 asleep;
};

// Takes a snapshot of every entity with a TablePiece. The query asks for that component alone;
// transform and sleep state are fetched per entity, so a piece without a sleep record still
// appears in the result.
std::vector<Pose> table_poses(EcsWorld* w) {
  std::vector<Pose> out;
  u64 wt = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  u64 sl = ecs_component_register(w, sizeof(RigidBodySleep), alignof(RigidBodySleep), "RigidBodySleep");
  EcsQuery q;
  memset(&q, 0, sizeof(q));
  const EcsTerm terms[1] = {EcsIn(TablePiece)};
  ecs_query_init(&q, w, terms, 1);
  EcsIter it;
  ecs_query_iter(&it, &q);
  while (ecs_iter_next(&it)) {
    const TablePiece* p = (const TablePiece*)ecs_iter_column(&it, 0);
    for (i32 i = 0; i < it.count; ++i) {
      // The transform is dereferenced directly, so each piece must carry a WorldTransform; the
      // sleep record below may be absent.
      Pose pose = {p[i].piece_id, p[i].kind, *(const WorldTransform*)ecs_get(w, it.entities[i], wt), 0};
      const RigidBodySleep* s = (const RigidBodySleep*)ecs_get(w, it.entities[i], sl);
      pose.asleep = s ? rigidbody_sleep_flag(s) : 0;
      out.push_back(pose);
    }
  }
  // Query order is not part of the result: sorted by id, index i names the same piece in two
  // snapshots, which the drift and byte comparisons rely on.
  std::sort(out.begin(), out.end(), [](const Pose& a, const Pose& b) { return a.id < b.id; });
  return out;
}

// Sets the program arguments the game will read, so it must run before run_app. The static vector
// keeps the pointer array alive after the return; the strings themselves must also last, which
// literals do.
void set_args(std::vector<const char*> args) {
  static std::vector<const char*> keep;
  keep = args;
  qx_args_set((i32)keep.size(), (char**)keep.data());
}

TEST(TtApp, ConfigurationCallbacks) {
  EXPECT_EQ(tt_app_state_size(), sizeof(TtAppState));
  // Pinned to a literal, so a change to the messages that alters the hash fails here until the
  // literal is changed with it.
  EXPECT_EQ(tt_app_message_schema_hash(), 0x2141BB5AB533DE04ull);
  u32 n = 0;
  const QxHostMessageDecl* m = tt_app_host_messages(&n);
  ASSERT_EQ(n, 13u);
  // Both tables are indexed by message id minus 16, so ids run from 16 to 28 without gaps. Entry
  // 4, for example, is id 20 with a payload of 20 bytes and direction 1. A new message needs an
  // entry in each table and a higher count.
  const u32 sizes[13] = {4, 8, 12, 8, 20, 16, 4, 12, 16, 4, 4, 16, 12};
  const u32 from_host[13] = {0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  for (u32 i = 0; i < 13; ++i) {
    EXPECT_EQ(m[i].id, 16 + i);
    EXPECT_EQ(m[i].payload_size, sizes[i]);
    EXPECT_EQ(m[i].direction, from_host[i]);
  }
  TableStyle s = {};
  s.room = 7;
  v4 c = tt_room_clear_color(&s);
  EXPECT_EQ(c.x, 0.18f);
  EXPECT_EQ(c.z, 0.25f);
  // A null style is accepted and still yields a colour.
  EXPECT_EQ(tt_room_clear_color(nullptr).x, 0.14f);
}

// The cases fix the precedence. An option that takes a value counts only when the value follows: a
// trailing --commands still opens the panel, while --commands f keeps it shut. --welcome wins over
// --commands f but not over --server.
TEST(TtApp, WelcomeDecision) {
  struct Case {
    std::vector<const char*> args;
    bool opens;
  } cases[] = {
      {{"pellimore"}, true},
      {{"pellimore", "--commands", "f"}, false},
      {{"pellimore", "--commands", "f", "--welcome"}, true},
      {{"pellimore", "--commands"}, true},
      {{"pellimore", "--join"}, true},
      {{"pellimore", "--join", "ABCD"}, false},
      {{"pellimore", "--rehost-room", "x"}, false},
      {{"pellimore", "--server", "--welcome"}, false},
      {{"pellimore", "--stress"}, false},
      {{"pellimore", "--tutorial"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tt_welcome_decide(c.args.data(), (i32)c.args.size()), c.opens) << c.args.size();
}

// Start-up and 300 frames on each lane count: the singletons, the starter set, everything asleep
// near its spawn after 5 s, and the same bytes on every lane count.
TEST(TtApp, StarterSetSettlesTheSameOnEveryLaneCount) {
  // mkdtemp rewrites the X's in place, so this has to be a writable array and not a pointer to a
  // literal. The fresh folder becomes the data home, which keeps tables and settings saved on this
  // machine out of the run.
  char dir[] = "/tmp/tt_app_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("XDG_DATA_HOME", dir, 1);
  set_args({"pellimore", "--no-gpu"});
  // Filled by the first pass, the one with 1 lane; the passes with 2, 4 and 8 lanes are compared
  // with it.
  std::vector<Pose> reference;
  for (u32 lanes : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE(lanes);
    AppRun run;
    std::vector<Pose> spawn, end;
    // The first callback runs before frame f and the second after it. At f = 0 the clock has
    // counted no frame, so spawn holds the untouched layout; f = 299 is the last of 300 frames of
    // 1/60 s, 5 s of game time.
    run_app(
        &run, lanes, 300, 1.0f / 60.0f,
        [&](u32 f) {
          if (f != 0) return;
          EcsWorld* w = run.state->world;
          spawn = table_poses(w);
          EXPECT_EQ(tt_table_clock(w)->frames, 0u);
          EXPECT_EQ(tt_table_grid(w)->snap, 1u);
          EXPECT_EQ(tt_table_style(w)->depth, 1.2f);
          EXPECT_EQ(tt_table_audio_state(w)->master_volume, 0.8f);
          EXPECT_EQ(tt_table_camera(w)->distance, 1.72f);
          EXPECT_EQ(tt_table_grab(w)->lift, 0.12f);
          EXPECT_EQ(tt_table_intent(w)->zone_edit, -1);
          EXPECT_EQ(tt_table_turns(w)->round, 1u);
          // The starter set holds ids 1 to 20, as checked below, so this counter reads the last id
          // handed out and not the next free one.
          EXPECT_EQ(tt_table_hud(w)->next_piece_id, 20u);
          EXPECT_EQ(tt_table_zones(w)->zone_count, 4u);
          EXPECT_NE(tt_perf_monitor(w), nullptr);
          EXPECT_NE(tt_context_menu(w), nullptr);
          EXPECT_EQ(run.state->camera.near_plane, 0.05f);
          EXPECT_EQ(run.state->camera.far_plane, 40.0f);
          EXPECT_EQ(run.state->fixed_step.max_steps, 4);
          EXPECT_EQ(run.state->access->welcome_open, 1u);
          EXPECT_EQ(run.state->access->ui_scale, 1.0f);
          EXPECT_EQ(run.state->meshes.table_collider_count, 5u);
          EXPECT_NE(tt_sim_shapes_get(w), nullptr);
        },
        [&](u32 f) {
          if (f == 299) end = table_poses(run.state->world);
        });
    ASSERT_EQ(spawn.size(), 20u);
    u32 kinds[PIECE_KIND_COUNT] = {};
    for (u32 i = 0; i < 20; ++i) {
      EXPECT_EQ(spawn[i].id, i + 1);
      kinds[spawn[i].kind]++;
    }
    // The six counts add up to 20 (6 + 1 + 3 + 4 + 4 + 2), so no piece of another kind can be
    // present.
    EXPECT_EQ(kinds[PIECE_KIND_MINI], 6u);
    EXPECT_EQ(kinds[PIECE_KIND_DECK], 1u);
    EXPECT_EQ(kinds[PIECE_KIND_CARD], 3u);
    EXPECT_EQ(kinds[PIECE_KIND_DIE], 4u);
    EXPECT_EQ(kinds[PIECE_KIND_TOKEN], 4u);
    EXPECT_EQ(kinds[PIECE_KIND_BAG], 2u);
    ASSERT_EQ(end.size(), 20u);
    for (u32 i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(end[i].asleep, 1u);
      EXPECT_GT(end[i].t.position.y, 0.0f);
      f32 dx = end[i].t.position.x - spawn[i].t.position.x, dz = end[i].t.position.z - spawn[i].t.position.z;
      // Only horizontal drift is limited, since height changes as a piece comes to rest. A drift
      // of 0.03 passes for a die and fails for a token.
      f32 limit = end[i].kind == PIECE_KIND_DIE ? 0.05f : 0.02f;
      EXPECT_LT(sqrtf(dx * dx + dz * dz), limit);
    }
    if (reference.empty()) {
      reference = end;
    } else {
      // Compares bytes, not values: even 0.0 against -0.0 counts as a difference. Any result that
      // depends on how work is split between lanes shows up here.
      for (u32 i = 0; i < 20; ++i) EXPECT_EQ(memcmp(&reference[i].t, &end[i].t, sizeof(WorldTransform)), 0) << i;
    }
  }
  // Tests that run later in this process would otherwise keep using the temporary folder.
  unsetenv("XDG_DATA_HOME");
}

// Tells whether a call with exactly this name was recorded, however often and wherever in the
// frame; order is checked separately by position.
bool traced(const std::vector<std::string>& calls, const char* name) {
  for (auto& c : calls)
    if (c == name) return true;
  return false;
}

// Host messages through the game's dispatcher: the host's name for the player and the settings'
// arrival reach TtPlayerNames, a bundle result the net state, and script frames the script bridge's
// reader only in their one valid form.
TEST(TtApp, HostMessagesReachPlayerNamesNetStateAndScriptBridge) {
  set_args({"pellimore", "--no-gpu", "--commands", "x"});
  AppRun run;
  TtCallTrace* trace = tt_call_trace();
  run_app(
      &run, 1, 1, 1.0f / 60.0f,
      [&](u32) {
        TtAppState* s = run.state;
        // The length travels with the data, so a script frame is delivered whole although its
        // length word contains zero bytes.
        auto send = [&](u32 kind, const void* payload, const std::string& data) {
          QxHostMessage m = {kind, payload, data.data(), (u32)data.size()};
          tt_app_on_host_message(run.engine, &m);
        };
        // The third word is the length of the name that starts the data. Here it is 1 for "n", and
        // the rest is stored as "Bea" with its spaces trimmed; for the settings it is 19, the
        // whole path, with no content behind it.
        u32 name_result[4] = {0, 0, 1, 9};
        send(TT_HOST_FILE_DATA, name_result, "n  Bea  ");
        u32 settings_result[4] = {0, 0, 19, 4};
        send(TT_HOST_FILE_DATA, settings_result, "saves/settings.json");
        const TtPlayerNames* names =
            (const TtPlayerNames*)ecs_resource_get(s->world, ecs_resource_find(s->world, "TtPlayerNames"));
        ASSERT_NE(names, nullptr);
        EXPECT_STREQ(names->host_name.text, "Bea");
        EXPECT_EQ(names->settings_ready, 1);
        u32 bundle[5] = {3, 5, 0, 0, 1};
        send(TT_HOST_TABLE_REQUEST, bundle, "classic:chess");
        EXPECT_EQ(std::string(s->net.local_bundle.value, s->net.local_bundle.len), "classic:chess");
        EXPECT_EQ(std::string(s->net.bundle_id.value, s->net.bundle_id.len), "classic:chess");

        // Puts a 4-byte length in the machine's byte order before the text. The length is passed
        // separately from the text so that a case can make them disagree: frame(6, "hello")
        // announces 6 bytes and carries 5.
        auto frame = [](u32 length, const std::string& text) { return std::string((const char*)&length, 4) + text; };
        struct Case {
          const char* what;
          u32 version;
          std::string data;
          bool read;
        } cases[] = {
            {"a whole frame", 1, frame(5, "hello"), true},
            {"another version", 2, frame(5, "hello"), false},
            {"a length word past the data", 1, frame(6, "hello"), false},
            {"a length word short of it", 1, frame(4, "hello"), false},
            {"an empty frame", 1, frame(0, ""), false},
            {"no length word", 1, "abc", false},
        };
        for (const Case& c : cases) {
          // The toast is cleared for each case, or the message of one refused frame would still be
          // there for the next. The trace is on only around send, so a count of 1 means that the
          // reader was the only traced call.
          tt_hud_toast(s->world, "");
          trace->count = 0;
          trace->enabled = 1;
          send(TT_HOST_SCRIPT_FRAME, &c.version, c.data);
          trace->enabled = 0;
          EXPECT_EQ(trace->count == 1 && strcmp(trace->calls[0], "tt_script_read_commands") == 0, c.read) << c.what;
          EXPECT_STREQ(tt_table_hud(s->world)->toast.value, c.read ? "" : "Invalid script frame") << c.what;
        }
      },
      nullptr);
}

TEST(TtApp, FrameBranchesThroughTheStandIns) {
  // A --commands option with a value keeps the welcome panel closed, so frame 0 shows the plain
  // table.
  set_args({"pellimore", "--no-gpu", "--commands", "x"});
  AppRun run;
  TtCallTrace* trace = tt_call_trace();
  std::vector<std::vector<std::string>> frames(4);
  std::vector<i32> steps(4);
  std::vector<f32> toast(4);
  run_app(
      &run, 2, 4, 1.0f / 60.0f,
      [&](u32 f) {
        TtAppState* s = run.state;
        TableTurns* turns = tt_table_turns(s->world);
        // Each frame gets one situation: 0 the plain table, 1 a solo game, 2 a puzzle, 3 an online
        // client. Every field is written on every frame, so nothing carries over from the frame
        // before.
        s->access->solo_game = f == 1 ? 2 : 0;
        turns->puzzle = f == 2 ? 7 : 0;
        s->net.is_client = f == 3 ? 1 : 0;
        s->net.online = f == 3 ? 1 : 0;
        // Restarted each frame so that one frame's countdown can be read on its own: 1 - 1/60,
        // about 0.983. Counting down twice would leave about 0.967.
        tt_table_hud(s->world)->toast_time = 1.0f;
        trace->count = 0;
        trace->enabled = 1;
      },
      [&](u32 f) {
        trace->enabled = 0;
        // The names are copied out because the next frame resets the trace. The capacity bound
        // keeps the read inside the array even if count is larger.
        for (u32 i = 0; i < trace->count && i < TT_TRACE_CAPACITY; ++i) frames[f].push_back(trace->calls[i]);
        steps[f] = run.state->physics_steps;
        toast[f] = tt_table_hud(run.state->world)->toast_time;
      });
  EXPECT_FALSE(run.state->access->welcome_open);
  // Table: the whole serial block, the panels and the overlays; never the renderer.
  const auto& table = frames[0];
  for (const char* name : {"tt_history_handle", "tt_interact_update", "tt_context_menu_open", "tt_tools_update",
                           "tt_inspector_update", "tt_history_update", "tt_sim_register_systems", "tt_hud_draw",
                           "tt_welcome_panel", "tt_script_hud", "ui_end_frame"})
    EXPECT_TRUE(traced(table, name)) << name;
  // rfind with position 0 can match only at the start, so this is a prefix test: a result of 0
  // would mean a renderer call.
  for (auto& c : table) EXPECT_NE(c.rfind("renderer_", 0), 0u) << c;
  // The order of the serial block.
  auto at = [&](const std::vector<std::string>& v, const char* name) {
    // Gives the position of the first call with this name, or the size of the list when there is
    // none, so a missing earlier call fails the comparison.
    return std::find(v.begin(), v.end(), name) - v.begin();
  };
  EXPECT_LT(at(table, "tt_cloud_update"), at(table, "tt_hotkeys_update"));
  EXPECT_LT(at(table, "tt_hotkeys_update"), at(table, "tt_camera_update"));
  EXPECT_LT(at(table, "tt_history_handle"), at(table, "tt_interact_update"));
  EXPECT_LT(at(table, "tt_interact_update"), at(table, "tt_settings_apply"));
  EXPECT_LT(at(table, "tt_audio_update"), at(table, "tt_toolbox_add_glb"));
  EXPECT_EQ(steps[0], 1);
  // Solo game offline: no camera, no table work, no physics; reversi drawn instead of panels.
  const auto& solo = frames[1];
  EXPECT_FALSE(traced(solo, "tt_camera_update"));
  EXPECT_FALSE(traced(solo, "tt_interact_update"));
  EXPECT_TRUE(traced(solo, "tt_reversi_screen"));
  EXPECT_FALSE(traced(solo, "tt_hud_draw"));
  EXPECT_EQ(steps[1], 0);
  // Puzzle: no context menu, tools or inspector, no physics; only the puzzle panel.
  const auto& puzzle = frames[2];
  EXPECT_TRUE(traced(puzzle, "tt_interact_update"));
  EXPECT_FALSE(traced(puzzle, "tt_context_menu_open"));
  EXPECT_FALSE(traced(puzzle, "tt_tools_update"));
  EXPECT_FALSE(traced(puzzle, "tt_inspector_update"));
  EXPECT_TRUE(traced(puzzle, "tt_voice_enable"));
  EXPECT_TRUE(traced(puzzle, "tt_puzzle_panel"));
  EXPECT_FALSE(traced(puzzle, "tt_hud_draw"));
  EXPECT_EQ(steps[2], 0);
  // Client: no history or interaction, no scheduled game systems, no physics; the toast times out.
  const auto& client = frames[3];
  EXPECT_FALSE(traced(client, "tt_history_handle"));
  EXPECT_FALSE(traced(client, "tt_interact_update"));
  EXPECT_FALSE(traced(client, "tt_sim_register_systems"));
  EXPECT_TRUE(traced(client, "tt_net_host_input"));
  EXPECT_TRUE(traced(client, "tt_tools_update"));
  EXPECT_EQ(steps[3], 0);
  EXPECT_NEAR(toast[3], 1.0f - 1.0f / 60.0f, 1e-6f);
  // As host the interaction counts the toast down.
  EXPECT_NEAR(toast[0], 1.0f - 1.0f / 60.0f, 1e-6f);
}

TEST(TtApp, LongFramesAreClampedAndPlayableIsLoggedOnce) {
  set_args({"pellimore", "--no-gpu"});
  // Declared before the run so that it also catches the lines written during start-up.
  LogCapture log;
  AppRun run;
  std::vector<f32> dts;
  std::vector<i32> steps;
  run_app(&run, 1, 6, 0.2f, nullptr, [&](u32 f) {
    dts.push_back(tt_table_clock(run.state->world)->dt);
    steps.push_back(run.state->physics_steps);
  });
  for (u32 i = 0; i < 6; ++i) {
    EXPECT_EQ(dts[i], 0.05f);
    // At one step per 1/60 s, as the frame test sees, 0.05 s is 3 steps; the range leaves room for
    // a remainder carried between frames. The unclamped 0.2 s would ask for 12.
    EXPECT_GE(steps[i], 2);
    EXPECT_LE(steps[i], 4);
  }
  u32 playable = 0, init = 0;
  for (auto& m : log.messages) {
    // Matches the beginning only, because the text after it differs from run to run.
    playable += m.rfind("tabletop playable after ", 0) == 0;
    init += m == "tabletop sandbox initialized";
  }
  EXPECT_EQ(playable, 1u);
  EXPECT_EQ(init, 1u);
  // A frame shorter than the limit passes through unchanged.
  EXPECT_EQ(tt_frame_dt(0.01f), 0.01f);
}

TEST(TtApp, ShutdownEndsTheSoundOutput) {
  set_args({"pellimore", "--no-gpu"});
  AppRun run;
  bool active = false;
  // Sampled after each frame, so active keeps the value of the last one. By the time run_app
  // returns, the game has been shut down.
  run_app(&run, 1, 2, 1.0f / 60, nullptr, [&](u32) { active = os_audio_is_active(); });
  EXPECT_TRUE(active);
  EXPECT_FALSE(os_audio_is_active());
}

TEST(TtApp, ConsoleCommandsOfTheGame) {
  set_args({"pellimore", "--no-gpu"});
  LogCapture log;
  AppRun run;
  InputEvents events = {};
  QxCommandContext cc = {&events, 0, 1280, 720, 1};
  u32 ok = 0, bad = 0, motion = 0;
  run_app(&run, 1, 2, 1.0f / 60.0f, nullptr, [&](u32 f) {
    if (f != 0) return;
    // The length must match the text exactly. The returned ids are kept to look up each command's
    // result after the run.
    ok = qx_command_queue_line("table_intent roll_all_dice 1", 28);
    bad = qx_command_queue_line("table_intent bogus 1", 20);
    motion = qx_command_queue_line("card_motion", 11);
    // Queued lines run only here, so the intent can be read right after it, before a later frame
    // acts on it.
    qx_command_drain(&cc);
    EXPECT_EQ(tt_table_intent(run.state->world)->roll_all_dice, 1u);
    // Baked terrain tiles are looked for in the player's saves folder from the first frame on
    // (before any panel is drawn, and without a window at all), not in a relative "saves".
    char folder[512];
    ASSERT_TRUE(tt_data_folder(folder, sizeof folder));
    EXPECT_EQ(std::string(tt_tile_saves_dir(run.state->world)), std::string(folder) + "/saves");
    // tile_build answers with this game's tile builder (each game registers it anew): an unknown
    // base is refused; without a GPU the picture cannot become a texture and nothing is asked.
    TtTileBuilder* tb = tt_tile_builder_of(run.state->world);
    ASSERT_NE(tb, nullptr);
    const std::string picture = qx_src("@QX_SOURCE_DIR@" "/tests/data/vorel_terrain/grass.png");
    struct Build {
      std::string args;
      const char* message;
    };
    // The first line fails on its base name; the second has a valid base and gets as far as the
    // picture. Neither may leave a request with the builder.
    for (const Build& c : {Build{"Hex", "tile_build: base is one of Single-Hex, Liquid-Tile, 15-Hex, 24-Hex"},
                           Build{"Single-Hex uv fill -90", "tile_build: Cannot read this tile image"}}) {
      const std::string line = "tile_build " + picture + " " + c.args;
      const u32 id = qx_command_queue_line(line.c_str(), (u32)line.size());
      qx_command_drain(&cc);
      QxCommandResult built;
      ASSERT_TRUE(qx_command_result(id, &built));
      EXPECT_EQ(built.ok, 0) << line;
      EXPECT_STREQ(built.message, c.message) << line;
      EXPECT_EQ(tb->request, 0u) << line;
    }
  });
  QxCommandResult r;
  ASSERT_TRUE(qx_command_result(ok, &r));
  EXPECT_EQ(r.ok, 1);
  ASSERT_TRUE(qx_command_result(bad, &r));
  EXPECT_EQ(r.ok, 0);
  EXPECT_STREQ(r.message, "table_intent: unknown field 'bogus'");
  ASSERT_TRUE(qx_command_result(motion, &r));
  u32 lines = 0;
  for (auto& m : log.messages) lines += m.rfind("card motion id ", 0) == 0;
  EXPECT_EQ(lines, 4u);  // three cards and the deck
}

// `wait <frames>` holds the lines after it for that many drains; lines queued meanwhile follow them.
TEST(TtApp, WaitHoldsTheRestOfTheQueue) {
  // No game is started in this test, so it marks its own thread as the main one before using the
  // command queue.
  qx_main_thread_set();
  InputEvents events = {};
  QxCommandContext cc = {&events, 0, 1280, 720, 1};
  std::vector<std::string> ran;
  // The handler is a lambda without captures, as a plain callback requires; a static pointer is
  // how it reaches the local vector.
  static std::vector<std::string>* sink;
  sink = &ran;
  qx_command_register("tt_test_mark", [](QxCommandCall* call, void*) { sink->push_back(call->args); }, nullptr);
  for (const char* line : {"tt_test_mark a", "wait 3", "tt_test_mark b", "tt_test_mark c"})
    qx_command_queue_line(line, (u32)strlen(line));
  // Queued behind the wait like b and c, so its result exists only after the hold ends.
  u32 bad = qx_command_queue_line("wait x", 6);
  qx_command_drain(&cc);
  EXPECT_EQ(ran, std::vector<std::string>({"a"}));
  u32 later = qx_command_queue_line("tt_test_mark d", 14);
  // The first drain ran a and met wait 3. The next three run nothing, and the fifth runs b, c, the
  // failing wait x and d together, so a malformed wait does not hold up what follows it.
  for (u32 i = 0; i < 3; ++i) {
    qx_command_drain(&cc);
    EXPECT_EQ(ran.size(), 1u);
  }
  qx_command_drain(&cc);
  EXPECT_EQ(ran, std::vector<std::string>({"a", "b", "c", "d"}));
  QxCommandResult r;
  ASSERT_TRUE(qx_command_result(bad, &r));
  EXPECT_EQ(r.ok, 0);
  EXPECT_STREQ(r.message, "wait: expected a frame count");
  ASSERT_TRUE(qx_command_result(later, &r));
  EXPECT_EQ(r.ok, 1);
  // wait 0 holds nothing.
  for (const char* line : {"wait 0", "tt_test_mark e"}) qx_command_queue_line(line, (u32)strlen(line));
  // One drain has to run both lines; had the wait held the queue, the last mark would still be d.
  qx_command_drain(&cc);
  EXPECT_EQ(ran.back(), "e");
}

}  // namespace
