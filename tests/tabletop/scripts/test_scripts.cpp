// The script bridge with real hosts: the project's host running small scripts, and fixture hosts
// that stay silent, break the stream or split their frames; the events' JSON; timers and zones.
#include "scripts_fixture.h"

#include <math.h>
#include <signal.h>
#include <vector>

namespace {

// The saved state goes a full round here: tt_script_reset hands "first" to the load event, the
// script puts it into the piece's name, and setSaved then replaces it with "kept".
TEST(TtScriptHost, ScriptAnswersWithCommandsAndSavedState) {
  ScriptTable t;
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0.1f, 0.1f, 0.1f}, 6, 0, "Red die");
  t.piece(die)->card_tags.len = 0;
  // The empty field between the two commas has to survive as a tag of its own: "a,,b" reaches the
  // script as three tags, not two.
  string64_set(&t.piece(die)->card_tags, "a,,b");
  t.run_script(
      "table.on('load', (e) => {\n"
      "  const p = e.pieces[0];\n"
      "  table.command({ type: 'setName', pieceId: p.id, name: 'tags ' + JSON.stringify(p.tags) + ' ' + e.savedState });\n"
      "  table.setSaved('kept');\n"
      "});\n");
  tt_script_reset(t.w, "first");
  // The host is a separate process, so its answer arrives some frames later. The wait looks at
  // four letters only, which leaves the exact text to the comparison below and its clearer failure
  // message.
  ASSERT_TRUE(t.frames_until([&] { return strncmp(t.piece(die)->label.value, "tags", 4) == 0; }));
  EXPECT_STREQ(t.piece(die)->label.value, "tags [\"a\",\"\",\"b\"] first");
  // No frame runs between the wait and these checks, so setSaved must have been applied by the
  // time the new name is seen.
  EXPECT_STREQ(t.b->saved_state, "kept");
  EXPECT_STREQ(tt_script_table_script(t.w), "kept");
}

TEST(TtScriptHost, ScriptErrorsReachTheToastAndTypeScriptRuns) {
  ScriptTable t;
  t.run_script("table.on('load', () => { throw new Error('boom'); });\n");
  ASSERT_TRUE(t.frames_until([&] { return strstr(t.toast(), "boom") != nullptr; }));
  EXPECT_STREQ(t.toast(), "Script error in load: boom");
  // A .ts script goes through the TypeScript compiler (Debian's node-typescript) first.
  ScriptTable ts;
  // The ": number" annotation is not valid JavaScript, so the broadcast is reached only once the
  // types have been removed; 6 * 7 then shows as "typed 42".
  ts.run_script("const n: number = 6 * 7;\ntable.on('load', () => table.broadcast(`typed ${n}`));\n", "table.ts");
  ASSERT_TRUE(ts.frames_until([&] { return strstr(ts.toast(), "typed") != nullptr; })) << ts.toast();
  EXPECT_STREQ(ts.toast(), "typed 42");
}

TEST(TtScriptHost, SandboxHasNoLoaderAndNoProcess) {
  ScriptTable t;
  // typeof on an undeclared name yields "undefined" instead of throwing, so one toast can report
  // all three names.
  t.run_script(
      "table.on('load', () => table.broadcast(typeof require + ' ' + typeof process + ' ' + typeof module));\n");
  ASSERT_TRUE(t.frames_until([&] { return strstr(t.toast(), "undefined") != nullptr; }));
  EXPECT_STREQ(t.toast(), "undefined undefined undefined");
}

TEST(TtScriptHost, SilentHostGetsAWindowOf120Frames) {
  ScriptTable t;
  std::string log = t.dir + "/frames.bin";
  t.run_host("silent_host.js", log);
  // 200 frames run but only 120 may be sent ahead of an answer, so the last 80 add nothing to
  // frames_sent.
  for (int i = 0; i < 200; ++i) t.frame();
  EXPECT_EQ(t.b->frames_sent, 120u);
  // Every frame written; the host has read them all once its log holds 120 frames.
  std::vector<std::string> frames;
  // The host writes its log at its own pace, so the file is read again every 5 ms, for about 2 s
  // at most.
  for (int i = 0; i < 400 && frames.size() < 120; ++i) {
    usleep(5000);
    frames = split_frames(ScriptTable::read_file(log));
  }
  ASSERT_EQ(frames.size(), 120u);
  // No reset was called, so the saved state is empty. Frame 2 below shows that a frame without
  // events is still sent, with an empty list.
  EXPECT_EQ(frames[0], "{\"version\":1,\"frame\":1,\"events\":[{\"type\":\"load\",\"savedState\":\"\",\"pieces\":[]},{\"type\":\"save\"}]}");
  EXPECT_EQ(frames[1], "{\"version\":1,\"frame\":2,\"events\":[]}");
  // An answer for frame 30 opens the window up to frame 150.
  EXPECT_TRUE(t.read("{\"version\":1,\"frame\":30,\"commands\":[]}"));
  // The limit is the answered frame plus the window, 30 + 120 = 150, so of these 60 frames only 30
  // are sent.
  for (int i = 0; i < 60; ++i) t.frame();
  EXPECT_EQ(t.b->frames_sent, 150u);
}

TEST(TtScriptHost, BrokenLengthPrefixRestartsWithALoadOfTheSavedState) {
  ScriptTable t;
  std::string log = t.dir + "/frames.bin";
  t.run_host("broken_host.js", log);
  // The reset comes before the first frame, so "s1" is the state that both the first run and the
  // restarted one have to load.
  tt_script_reset(t.w, "s1");
  ASSERT_TRUE(t.frames_until([&] { return strcmp(t.toast(), "Script host stopped; restarting") == 0; }));
  EXPECT_EQ(t.b->process.process, 0);
  // The count goes back to zero with the stopped process, which is why the next run numbers its
  // frames from 1 again.
  EXPECT_EQ(t.b->frames_sent, 0u);
  f64 stopped = t.ctx.time;
  EXPECT_DOUBLE_EQ(t.b->next_start, stopped + 1.0);
  // No start before a second has passed; then frame 1 of the new run carries the load event.
  t.frame(0.5f);
  EXPECT_EQ(t.b->process.process, 0);
  // The log holds the frames of both runs. Keeping only those numbered 1 leaves one entry per
  // start, so index 1 is the opening frame of the restarted host.
  auto first_frames = [&] {
    std::vector<std::string> out;
    for (const std::string& f : split_frames(ScriptTable::read_file(log)))
      if (f.rfind("{\"version\":1,\"frame\":1,", 0) == 0) out.push_back(f);
    return out;
  };
  ASSERT_TRUE(t.frames_until([&] { return first_frames().size() >= 2; }, 0.6f));
  // rfind with position 0 can match only at the start, so this is a prefix test; whatever follows
  // the saved state in the load event is not compared.
  EXPECT_EQ(first_frames()[1].rfind("{\"version\":1,\"frame\":1,\"events\":[{\"type\":\"load\",\"savedState\":\"s1\"", 0), 0u);
}

TEST(TtScriptHost, SplitFrameAndTwoFramesInOneRead) {
  ScriptTable t;
  t.run_host("split_host.js", t.dir + "/unused.js");
  std::vector<std::string> seen;
  ASSERT_TRUE(t.frames_until([&] {
    // A toast is noted only when it differs from the last one noted. This must come before the
    // return, or the closing "three" would never get into the list.
    if (seen.empty() || seen.back() != t.toast()) seen.push_back(t.toast());
    return strcmp(t.toast(), "three") == 0;
  }));
  // "two" and "three" arrive in one read and are both run in that game frame: only "three" is seen.
  std::vector<std::string> want = {"", "one", "three"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(t.b->last_command_frame, 3u);
}

TEST(TtScriptHost, HostKilledWhileWritingRestartsAfterASecond) {
  ScriptTable t;
  t.run_host("silent_host.js", t.dir + "/frames.bin");
  t.frame();
  // This has to stop the test on failure: kill with process id 0 would signal the test's own
  // process group.
  ASSERT_NE(t.b->process.process, 0);
  kill(t.b->process.process, SIGKILL);
  ASSERT_TRUE(t.frames_until([&] { return strcmp(t.toast(), "Script host stopped; restarting") == 0; }));
  ASSERT_TRUE(t.frames_until([&] { return t.b->process.process != 0; }, 0.25f));
}

TEST(TtScriptHost, MissingRuntimeRetriesAfterFiveSeconds) {
  ScriptTable t;
  t.run_script("");
  // The name is replaced after run_script has set the host up and before the first frame, so the
  // first start already fails.
  strcpy(t.b->runtime, "pellimore-no-such-node");
  t.frame();
  EXPECT_STREQ(t.toast(), "Cannot start Node script host");
  EXPECT_DOUBLE_EQ(t.b->next_start, t.ctx.time + 5.0);
  // The second failure shows the same text as the first, so the toast is emptied to make a new one
  // visible.
  memset(&tt_table_hud_find(t.w)->toast, 0, sizeof(String64Bytes));
  for (int i = 0; i < 39; ++i) t.frame();  // 4.875 s: no new try
  EXPECT_STREQ(t.toast(), "");
  // The 40th frame lands on exactly 5 s. The one after it covers a start that happens only once
  // that time has passed.
  t.frame();
  t.frame();
  EXPECT_STREQ(t.toast(), "Cannot start Node script host");
}

TEST(TtScriptHost, ScriptPathMustBeUsable) {
  ScriptTable t;
  EXPECT_FALSE(tt_script_set_path(t.b, "a\"b.js"));
  EXPECT_FALSE(tt_script_set_path(t.b, "a\nb.js"));
  EXPECT_FALSE(tt_script_set_path(t.b, ""));
  // A refused path must also leave scripting switched off.
  EXPECT_EQ(t.b->enabled, 0u);
}

// ---- events ---------------------------------------------------------------------------------------

TEST(TtScriptEventsJson, PieceAndTableEventsInTheirExactForm) {
  ScriptTable t;
  // Setting the flag by hand lets events queue without starting a host, so the queue's text can be
  // read directly.
  t.b->enabled = 1;
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0.25f, 0.5f, -1.0f}, 6, 0, "D\"6");
  u64 id = t.piece_id_of(die);
  tt_script_push_event(t.w, "diceRest", die, 4);
  tt_script_push_event(t.w, "objectDrop", die, 0);
  // As a float 1.005 lies just below 1.005, so two decimals give 1.00, written as "1"; the NaN and
  // the infinity are written as 0.
  tt_script_queue_ping(t.w, 2, v3{1.005f, NAN, INFINITY});
  tt_script_queue_chat(t.w, 1, nullptr, "hi\n");
  TableTurns* turns = tt_table_turns(t.w);
  turns->turn_seat = 3;
  turns->round = 7;
  // The call passes zeros, yet the event carries seat 3 and round 7: they are taken from the
  // TableTurns singleton.
  tt_script_push_event(t.w, "turnChange", 0, 0);
  const WorldTransform* wt = (const WorldTransform*)ecs_get(t.w, die, ecs_component_register(t.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  // The expected position comes from the die's current transform through the same number writer,
  // so this part checks the keys and their order; the digits are checked by the table of cases
  // further down.
  char pos[128];
  StringBuilder sb;
  sb_init(&sb, pos, sizeof pos);
  sb_append_cstr(&sb, "{\"x\":");
  tt_script_write_number(&sb, wt->position.x);
  sb_append_cstr(&sb, ",\"y\":");
  tt_script_write_number(&sb, wt->position.y);
  sb_append_cstr(&sb, ",\"z\":");
  tt_script_write_number(&sb, wt->position.z);
  sb_append_cstr(&sb, "}");
  // The queue is a bare list with commas between events and no brackets around it.
  std::string want = "{\"type\":\"diceRest\",\"pieceId\":" + std::to_string(id) + ",\"value\":4,\"label\":\"D\\\"6\"}," +
                     "{\"type\":\"objectDrop\",\"pieceId\":" + std::to_string(id) + ",\"seat\":0,\"pos\":" + pos + "}," +
                     "{\"type\":\"ping\",\"seat\":2,\"pos\":{\"x\":1,\"y\":0,\"z\":0}}," +
                     "{\"type\":\"chat\",\"seat\":1,\"sender\":\"\",\"text\":\"hi\\n\"}," +
                     "{\"type\":\"turnChange\",\"seat\":3,\"round\":7}";
  EXPECT_EQ(std::string(t.b->event_queue), want);
  // Numbers: two decimals at most, no trailing zeros, never nan or inf.
  struct Case { f64 v; const char* text; } cases[] = {{1.0, "1"}, {2.5, "2.5"}, {-0.004, "0"}, {3.14159, "3.14"}, {NAN, "0"}, {-INFINITY, "0"}};
  // -0.004 rounds to minus zero, which must come out as "0" and not "-0".
  for (const Case& c : cases) {
    char buf[32];
    sb_init(&sb, buf, sizeof buf);
    tt_script_write_number(&sb, c.v);
    EXPECT_STREQ(buf, c.text) << c.v;
  }
}

TEST(TtScriptEventsJson, NothingQueuedWhileNoScriptRunsAndAFullQueueDrops) {
  ScriptTable t;
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0, 0.1f, 0}, 6, 0, "d6");
  tt_script_push_event(t.w, "diceRest", die, 3);
  char fields[64];
  // This overload takes ready-made JSON fields and names the piece "id". They hold no label, so
  // the label found below was added while queuing.
  snprintf(fields, sizeof fields, "\"id\":%llu,\"value\":3", (unsigned long long)t.piece_id_of(die));
  tt_script_push_event(t.w, "diceRest", fields);  // the table's own producer
  EXPECT_EQ(t.b->event_length, 0u);
  t.b->enabled = 1;
  tt_script_push_event(t.w, "diceRest", fields);
  EXPECT_NE(strstr(t.b->event_queue, "\"value\":3,\"label\":\"d6\""), nullptr);
  // One event of about 40,000 bytes fits and a second does not. The refused one must leave the
  // length as it was, since half an event would spoil the JSON of the whole list.
  std::string big(40000, 'x');
  std::string ev = "{\"type\":\"chat\",\"text\":\"" + big + "\"}";
  EXPECT_TRUE(tt_script_queue(t.b, ev.data(), (u32)ev.size()));
  u32 before = t.b->event_length;
  EXPECT_FALSE(tt_script_queue(t.b, ev.data(), (u32)ev.size()));
  EXPECT_EQ(t.b->event_length, before);
}

TEST(TtScriptEventsJson, LoadEventOf1024PiecesReadsInPython) {
  ScriptTable t;
  for (int i = 0; i < 1024; ++i) {
    u64 e = tt_spawn_counter(t.w, &t.meshes, v3{(f32)(i % 32) * 0.1f, 0.1f, (f32)(i / 32) * 0.1f}, i, "C");
    // The three patterns cover no tags, an empty tag in the middle and a single tag; the Python
    // check expects [], ['x','','y'] and ['only'].
    string64_set(&t.piece(e)->card_tags, i % 3 == 0 ? "" : i % 3 == 1 ? "x,,y" : "only");
  }
  tt_script_reset(t.w, "state \"q\"");
  Arena* temp = tctx_scratch_arena(nullptr);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  String load = tt_script_push_load(&t.ctx, &alloc);
  std::string path = t.write("load.json", std::string(load.value, load.len));
  // The quotes around q pass through three readers: C++ leaves three backslashes and a quote, the
  // shell turns that into one backslash and a quote, and Python reads a plain quote.
  std::string cmd = "/usr/bin/python3 -c \"import json,sys; e=json.load(open('" + path +
                    "')); p=e['pieces']; assert e['type']=='load' and e['savedState']=='state \\\\\\\"q\\\\\\\"', e['savedState']; "
                    "assert len(p)==1024; t=[x['tags'] for x in p]; assert [] in t and ['x','','y'] in t and ['only'] in t; "
                    "assert all(x['kind']=='counter' and x['stateCount']>=1 for x in p)\"";
  EXPECT_EQ(system(cmd.c_str()), 0);
  std::string node = "node -e \"JSON.parse(require('fs').readFileSync('" + path + "','utf8'))\"";
  EXPECT_EQ(system(node.c_str()), 0);
}

TEST(TtScriptTimers, RepeatingTimerTicksEveryFourthFrameAtAnEighthOfASecond) {
  ScriptTable t;
  t.b->enabled = 1;
  ASSERT_TRUE(t.command("{\"type\":\"setTimer\",\"timerId\":\"t\",\"delayMs\":500,\"repeat\":true}"));
  std::vector<int> ticks;
  for (int f = 1; f <= 12; ++f) {
    // The queue is emptied before each step so that strstr finds only this step's tick. The zero
    // byte is needed as well as the length, because strstr reads up to the terminator.
    t.b->event_length = 0;
    t.b->event_queue[0] = 0;
    // 500 ms at 125 ms a step is due on the 4th step, and the repeat must count on from there
    // without drifting.
    tt_script_push_timer(t.w, t.b, 0.125f);
    if (strstr(t.b->event_queue, "{\"type\":\"timerTick\",\"timerId\":\"t\"}")) ticks.push_back(f);
  }
  EXPECT_EQ(ticks, (std::vector<int>{4, 8, 12}));
  // A one-shot clears itself; the same id re-arms its slot.
  ASSERT_TRUE(t.command("{\"type\":\"setTimer\",\"timerId\":\"t\",\"delayMs\":100}"));
  // The count stays 1 because the same id takes over its old slot. The new delay of 100 ms is
  // shorter than one step, so a single call fires it and clears active.
  EXPECT_EQ(t.b->timer_count, 1u);
  tt_script_push_timer(t.w, t.b, 0.125f);
  EXPECT_EQ(t.b->timers[0].active, 0u);
}

TEST(TtScriptZones, EntriesInZoneOrderTheFrameAfterTheRecordAndEdgesInside) {
  ScriptTable t;
  t.b->enabled = 1;
  TableZones* zones = tt_table_zones(t.w);
  // Zones already on the table are dropped so that the three added here get indices 0 to 2. Events
  // number them from 1: zone 0 is reported as 1 and zone 2 as 3.
  zones->zone_count = 0;
  TableZone z = {};
  z.half[0] = z.half[1] = 0.5f;
  tt_zone_add(t.w, &z);  // zone 0 around the origin
  z.center[0] = 5;
  tt_zone_add(t.w, &z);  // zone 1 away
  // With a half size of 0.5 this zone spans x from 0 to 1, so a piece at x = 0 lies exactly on its
  // border and has to count as inside.
  z.center[0] = 0.5f;    // zone 2: the piece lies on its edge
  z.center[1] = 0.0f;
  tt_zone_add(t.w, &z);
  u64 e = tt_spawn_counter(t.w, &t.meshes, v3{0, 0.1f, 0}, 0, "C");
  WorldTransform* wt = (WorldTransform*)ecs_get(t.w, e, ecs_component_register(t.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  wt->position = v3{0.0f, 0.1f, 0.0f};
  tt_script_zone_events(&t.ctx, 0.125f);
  EXPECT_EQ(t.b->event_length, 0u);  // the record is made; no event yet
  tt_script_zone_events(&t.ctx, 0.125f);
  std::string id = std::to_string(t.piece_id_of(e));
  EXPECT_EQ(std::string(t.b->event_queue), "{\"type\":\"zoneEnter\",\"pieceId\":" + id + ",\"zoneId\":1},{\"type\":\"zoneEnter\",\"pieceId\":" + id + ",\"zoneId\":3}");
  t.b->event_length = 0;
  // The transform is looked up again instead of reusing the earlier pointer, which need not hold
  // after the calls that made the piece's record.
  wt = (WorldTransform*)ecs_get(t.w, e, ecs_component_register(t.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
  wt->position.x = 5.0f;
  tt_script_zone_events(&t.ctx, 0.125f);
  // At x = 5 the piece leaves the first and third zones and enters the second. The events follow
  // zone order, so the enter stands between the two leaves.
  EXPECT_EQ(std::string(t.b->event_queue, t.b->event_length),
            "{\"type\":\"zoneLeave\",\"pieceId\":" + id + ",\"zoneId\":1},{\"type\":\"zoneEnter\",\"pieceId\":" + id + ",\"zoneId\":2},{\"type\":\"zoneLeave\",\"pieceId\":" + id + ",\"zoneId\":3}");
}

TEST(TtScriptZones, SmoothMoveMatchesSmoothstepAndSlerpOfNumpyAndScipy) {
  ScriptTable t;
  t.b->enabled = 1;
  u64 e = tt_spawn_counter(t.w, &t.meshes, v3{0, 0.1f, 0}, 0, "C");
  u64 wt_id = ecs_component_register(t.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  WorldTransform* wt = (WorldTransform*)ecs_get(t.w, e, wt_id);
  wt->position = v3{0.0f, 0.1f, 0.0f};
  wt->rotation = quat{0, 0, 0, 1};
  std::string id = std::to_string(t.piece_id_of(e));
  // The move lasts 1000 ms, eight steps of 0.125 s, and turns the piece from no rotation to 90
  // degrees about y.
  ASSERT_TRUE(t.command("{\"type\":\"moveSmooth\",\"pieceId\":" + id +
                        ",\"pos\":{\"x\":1,\"y\":0.5,\"z\":-2},\"rot\":{\"x\":0,\"y\":0.7071068,\"z\":0,\"w\":0.7071068},\"durationMs\":1000}"));
  std::string rows;
  for (int f = 0; f < 8; ++f) {
    // The same call that reports zones also advances smooth moves. The first call already moves
    // the piece, so row one belongs to t = 0.125.
    tt_script_zone_events(&t.ctx, 0.125f);
    wt = (WorldTransform*)ecs_get(t.w, e, wt_id);
    char line[256];
    // Nine significant digits are enough to bring a 32-bit float back exactly, so the text file
    // adds no error to the comparison.
    snprintf(line, sizeof line, "%.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", wt->position.x, wt->position.y, wt->position.z,
             wt->rotation.x, wt->rotation.y, wt->rotation.z, wt->rotation.w);
    rows += line;
  }
  // A duration of zero marks the move as finished after the eighth step.
  EXPECT_EQ(((TableScriptPiece*)ecs_get(t.w, e, tt_script_piece_component(t.w)))->duration, 0.0f);
  std::string path = t.write("moves.txt", rows);
  // The weight is s = t * t * (3 - 2t). At t = 0.5 it is 0.5, which puts the piece at (0.5, 0.3,
  // -1). Quaternions are compared part by part, so a result with all signs flipped would fail
  // although it is the same rotation.
  std::string cmd = "/usr/bin/python3 -c \"import numpy as np; from scipy.spatial.transform import Rotation as R, Slerp; "
                    "m=np.loadtxt('" + path + "'); t=np.arange(1,9)*0.125; s=t*t*(3-2*t); "
                    "p=np.outer(s,[1,0.4,-2])+[0,0.1,0]; assert np.abs(m[:,:3]-p).max()<1e-6, np.abs(m[:,:3]-p).max(); "
                    "sl=Slerp([0,1],R.from_quat([[0,0,0,1],[0,0.7071068,0,0.7071068]])); q=sl(s).as_quat(); "
                    "assert np.abs(m[:,3:]-q).max()<1e-6, np.abs(m[:,3:]-q).max()\"";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
