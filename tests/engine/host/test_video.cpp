// Recording control and the engine's video and XR commands over recording fakes: the video_save
// table, one recording at a time, ends deferred past an open GPU frame, the command-line
// recording's refusals, and the xr_* argument tables.
#include <gtest/gtest.h>

#include "engine/commands/commands_registry.h"
#include "engine/host/host_internal.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

// Collects the text of log records for as long as it is in scope. The destructor clears the sink
// instead of restoring an earlier one, so two of these must not overlap: the inner one's end would
// silence the outer. A lookup matches a whole line, not a part of one.
struct Log {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((Log*)user)->lines.emplace_back(r->message, r->message_len); }
  Log() { os_log_set_sink(sink, this); }
  ~Log() { os_log_set_sink(nullptr, nullptr); }
  bool has(const std::string& s) const {
    for (const auto& l : lines)
      if (l == s) return true;
    return false;
  }
};

struct Args {
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
  explicit Args(std::vector<std::string> args) : strings(std::move(args)) {
    // The program name goes in before any pointer is taken. Inserting at the front moves the
    // strings, and a short string keeps its characters inside itself, so earlier pointers would be
    // left stale.
    strings.insert(strings.begin(), "pellimore");
    for (auto& s : strings) ptrs.push_back(s.data());
    qx_args_set((i32)ptrs.size(), ptrs.data());
  }
  // Clears the arguments instead of putting back earlier ones, so after a nested Args ends the
  // outer one's flags are gone too. That is harmless where the outer one holds no flags.
  ~Args() { qx_args_set(0, nullptr); }
};

// A recorder that hands out numbered recordings and records every call.
struct Recorder {
  std::vector<std::string> calls;
  // Counts from 1 because the number itself is cast to the handle: 0 would be a null pointer,
  // which begin returns for a refusal.
  u64 next = 1;
  bool refuse_begin = false, refuse_save = false, failed = false;
  static Recorder* self(void* u) { return (Recorder*)u; }
  // The table's user pointer is this object, so the recorder has to stay in place for as long as
  // the table is installed.
  QxVideoOps ops() {
    QxVideoOps o{};
    o.user = this;
    o.begin = [](void* u, const QxRecordVideoDesc* d, void*) -> void* {
      // The call is noted before the refusal is decided, so a refused begin still shows up here
      // but uses up no number. A null path is written as "(ring)".
      self(u)->calls.push_back(std::string("begin ") + (d->path ? d->path : "(ring)"));
      return self(u)->refuse_begin ? nullptr : (void*)(uintptr_t)self(u)->next++;
    };
    o.save = [](void* u, void* r, const char* path, f32 s) {
      // Seconds are cut to a whole number for the text, so a save of 2.5 seconds reads as 2.
      self(u)->calls.push_back("save " + std::to_string((uintptr_t)r) + " " + path + " " + std::to_string((int)s));
      return !self(u)->refuse_save;
    };
    o.capture_frame = [](void*, void*, f32) {};
    o.end = [](void* u, void* r) { self(u)->calls.push_back("end " + std::to_string((uintptr_t)r)); };
    o.failed = [](void* u, void*) { return self(u)->failed; };
    return o;
  }
};

struct VideoTest : ::testing::Test {
  LaneGroup group{};
  ThreadContext ctx{};
  Recorder rec;
  QxVideoOps ops{};
  // The engine's state is global and outlives a test, so each field these tests depend on is set
  // back by hand before the commands are registered.
  void SetUp() override {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(4), KB(64));
    tctx_set_current(&ctx);
    qx_main_thread_set();
    memset(&g_qx.recordings, 0, sizeof(g_qx.recordings));
    memset(&g_qx.ending, 0, sizeof(g_qx.ending));
    g_qx.current_recording = nullptr;
    // Claims a device that does not exist; without this flag a recording is refused before the
    // recorder is asked.
    g_qx.gpu_created = 1;
    g_qx.gpu_frame_open = 0;
    g_qx.record_attempted = 0;
    g_qx.exit_code = 0;
    ops = rec.ops();
    qx_host_install_video(&ops);
    qx_register_video_commands();
  }
  void TearDown() override {
    // The table points into this fixture, so it is taken out before the fixture goes away.
    qx_host_install_video(nullptr);
    g_qx.gpu_created = 0;
    // The thread lets go of the context before the context's two arenas are destroyed.
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
  // Runs a command; its result's message ("" when it succeeded, "(not ok)" when it failed without one).
  std::string run(const char* name, const char* args) {
    QxCommandDesc desc{};
    EXPECT_TRUE(qx_command_find(name, &desc)) << name;
    QxCommandResult result{};
    // Starts as a success, so a handler that leaves the result alone counts as having succeeded.
    result.ok = 1;
    QxCommandCall call{};
    call.args = args;
    call.result = &result;
    desc.handler(&call, desc.user);
    if (result.ok) return "";
    return result.message_len ? std::string(result.message, result.message_len) : "(not ok)";
  }
};

}  // namespace

TEST_F(VideoTest, SaveSplitsAtTheLastColon) {
  Args args({});
  EXPECT_EQ(run("video_save", "a.mp4:5"), "video_save: nothing is recording");
  // This becomes recording 1, the number in each expected save below. It stays open through the
  // whole table.
  ASSERT_EQ(run("video_start", "clip.mp4"), "");
  struct Case {
    const char* args;
    const char* save;  // the recorder's call, or null when refused with the usage text
  } cases[] = {
      {"C:\\clips\\a.mp4:10", "save 1 C:\\clips\\a.mp4 10"},
      {"b.mp4:2.5", "save 1 b.mp4 2"},
      {"a.mp4:0", nullptr},
      {":5", nullptr},
      {"a.mp4", nullptr},
      {"a.mp4:", nullptr},
      {"a.mp4:-3", nullptr},
      {"a.mp4:5x", nullptr},
  };
  for (const Case& c : cases) {
    Log log;
    // Also drops the begin left over from the start above, so an accepted case must produce its
    // save and nothing else.
    rec.calls.clear();
    std::string message = run("video_save", c.args);
    if (c.save) {
      EXPECT_EQ(message, "") << c.args;
      EXPECT_EQ(rec.calls, std::vector<std::string>{c.save}) << c.args;
    } else {
      EXPECT_EQ(message, "video_save wants <path>:<seconds>") << c.args;
      EXPECT_TRUE(log.has(std::string("command: video_save wants <path>:<seconds>, got '") + c.args + "'")) << c.args;
      EXPECT_TRUE(rec.calls.empty()) << c.args;
    }
  }
  // The argument is well formed here, so the failure can only come from the recorder.
  rec.refuse_save = true;
  EXPECT_EQ(run("video_save", "a.mp4:3"), "video_save failed (see log)");
}

TEST_F(VideoTest, OneRecordingAtATimeAndStopsAfterThePresent) {
  Args args({});
  Log log;
  EXPECT_EQ(run("video_stop", ""), "video_stop: nothing is recording");
  EXPECT_TRUE(log.has("command: video_stop with no recording"));
  EXPECT_EQ(run("video_start", ""), "video_start wants a path");
  ASSERT_EQ(run("video_start", "one.mp4"), "");
  EXPECT_TRUE(log.has("command: video_start one.mp4"));
  EXPECT_EQ(run("video_start", "two.mp4"), "video_start: a recording is already running (video_stop first)");
  EXPECT_TRUE(log.has("command: video_start while recording; ignored"));
  EXPECT_EQ(g_qx.recordings.count, 1u);
  // Still a single begin: neither the empty path nor the second start reached the recorder.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"begin one.mp4"});

  // Inside an open GPU frame the end waits for the queue the tick empties after presenting.
  g_qx.gpu_frame_open = 1;
  EXPECT_EQ(run("video_stop", ""), "");
  // The recording leaves the active list at once, although its end has not been called yet: it has
  // moved to the ending queue and the call list has not grown.
  EXPECT_EQ(g_qx.recordings.count, 0u);
  ASSERT_EQ(g_qx.ending.count, 1u);
  EXPECT_EQ(rec.calls.size(), 1u);
  // Outside a frame it ends at once.
  g_qx.gpu_frame_open = 0;
  // No tick runs here, so the queue is emptied by hand and recording 1 never gets its end call.
  // The next start is number 2, hence "end 2" below.
  g_qx.ending.count = 0;
  ASSERT_EQ(run("video_start", "three.mp4"), "");
  EXPECT_EQ(run("video_stop", ""), "");
  EXPECT_EQ(rec.calls.back(), "end 2");

  // Refusals of the recorder and of the engine.
  rec.refuse_begin = true;
  EXPECT_EQ(run("video_start", "x.mp4"), "video_start: no encoder opened (see log)");
  rec.refuse_begin = false;
  {
    Args bad({"--record-video-fps", "999"});
    EXPECT_EQ(run("video_start", "x.mp4"), "video_start: bad --record-video-* flags");
  }
  g_qx.gpu_created = 0;
  // The null description shows that the device check comes first.
  EXPECT_EQ(qx_video_record_begin(nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.has("video_record_begin: no gpu device (--no-gpu); nothing is rendered to record"));
  g_qx.gpu_created = 1;
  QxRecordVideoDesc d{};
  d.path = "r.mp4";
  // Calls the engine directly, since the command would stop at one recording. Every slot must be
  // free at this point, so this also shows that the stopped and refused starts above gave theirs
  // back.
  for (u32 i = 0; i < QX_MAX_RECORDINGS; i++) ASSERT_NE(qx_video_record_begin(&d, nullptr), nullptr);
  EXPECT_EQ(qx_video_record_begin(&d, nullptr), nullptr);
  EXPECT_TRUE(log.has("video_record_begin: the engine records at most 4 videos at once"));
}

TEST_F(VideoTest, CommandLineRecording) {
  struct Case {
    std::vector<std::string> args;
    i32 exit_code;
    const char* error;  // the line before the exit line, or null
    const char* begin;  // the recorder's call, or null
  } cases[] = {
      {{"--record-video"}, 1, "--record-video wants an output path (out.mp4)", nullptr},
      {{"--record-video", "out.mp4"}, 0, nullptr, "begin out.mp4"},
      {{"--record-video-ring", "30"}, 0, nullptr, "begin (ring)"},
      {{"--record-video", "out.mp4", "--record-video-size", "7"}, 1, "--record-video-size wants <w>x<h>, got '7'", nullptr},
      {{}, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Args args(c.args);
    Log log;
    rec.calls.clear();
    // Setup runs once per test, not once per case. Without these resets the attempted flag, the
    // exit code or a recording left by one case would carry over into the next.
    g_qx.record_attempted = 0;
    g_qx.exit_code = 0;
    g_qx.current_recording = nullptr;
    g_qx.recordings.count = 0;
    qx_record_video_start();
    // If the attempted flag did not hold, the accepted cases would list two begins.
    qx_record_video_start();  // attempted once
    EXPECT_EQ(g_qx.exit_code, c.exit_code) << c.args.size();
    if (c.error) {
      EXPECT_TRUE(log.has(c.error)) << c.error;
      EXPECT_TRUE(log.has("video recording could not start (reason above); exiting"));
    }
    EXPECT_EQ(rec.calls, c.begin ? std::vector<std::string>{c.begin} : std::vector<std::string>{});
  }
  // A recorder failure noticed at stop makes a --record-video run's exit code 1.
  Args args({"--record-video", "out.mp4"});
  g_qx.record_attempted = 0;
  g_qx.exit_code = 0;
  qx_record_video_start();
  // Set only after a successful start, so the failure is first seen when the recording is stopped.
  rec.failed = true;
  qx_video_stop();
  EXPECT_EQ(g_qx.exit_code, 1);
  EXPECT_EQ(g_qx.record_failed, 1u);
}

namespace {

struct FakeXr {
  std::vector<std::string> calls;
  bool replay = false, tracked = true, raise_ok = true;
  static FakeXr* self(void* u) { return (FakeXr*)u; }
  QxXrOps ops() {
    QxXrOps o{};
    o.user = this;
    o.replay_holds = [](void* u, void*) { return self(u)->replay; };
    o.pose_track = [](void* u, void*) { self(u)->calls.push_back("track"); };
    o.pose_override = [](void* u, void*, const f32 p[5]) {
      char line[96];
      // %g drops trailing zeros, so 1.0 prints as "1", as the table expects.
      snprintf(line, sizeof(line), "pose %g %g %g %g %g", p[0], p[1], p[2], p[3], p[4]);
      self(u)->calls.push_back(line);
    };
    o.button_override = [](void* u, void*, u32 hand, const char* button, bool down) {
      // Only these two names are known. "left:grip:down" is therefore refused by the layer, and
      // nothing is noted for it.
      if (strcmp(button, "trigger") != 0 && strcmp(button, "a") != 0) return false;
      self(u)->calls.push_back("button " + std::to_string(hand) + " " + button + (down ? " down" : " up"));
      return true;
    };
    o.buttons_clear = [](void* u, void*) { self(u)->calls.push_back("clear"); };
    o.eye_select = [](void* u, void*, u32 e) { self(u)->calls.push_back("eye " + std::to_string(e)); };
    // Not noted in the calls, which is why the xr_recenter case succeeds with no expected call.
    o.recenter = [](void* u, void*) { return self(u)->tracked; };
    o.raise_event = [](void* u, void*, u32 e) {
      self(u)->calls.push_back("event " + std::to_string(e));
      return self(u)->raise_ok;
    };
    return o;
  }
};

}  // namespace

TEST_F(VideoTest, XrCommandTables) {
  QxCommandDesc none{};
  // Has to run before the registration below, which makes the name findable.
  EXPECT_FALSE(qx_command_find("xr_pose", &none));  // not registered without a session
  FakeXr xr;
  QxXrOps ops = xr.ops();
  qx_host_install_xr(&ops);
  qx_register_xr_commands();
  // Yaw and pitch default to 0 when left out, and spaces around the numbers are accepted. The eye
  // choice arrives as a number: none is 0, left is 1, both is 3.
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* call;  // the layer's call, or null
  } cases[] = {
      {"xr_pose", "1,2,3", true, "pose 1 2 3 0 0"},
      {"xr_pose", " 1, 2 ,3,90,-10", true, "pose 1 2 3 90 -10"},
      {"xr_pose", "tracked", true, "track"},
      {"xr_pose", "1,2", false, nullptr},
      {"xr_pose", "1,2,3,4,5,6", false, nullptr},
      {"xr_pose", "1,b,3", false, nullptr},
      {"xr_button", "left:trigger:down", true, "button 0 trigger down"},
      {"xr_button", "right:a:up", true, "button 1 a up"},
      {"xr_button", "clear", true, "clear"},
      {"xr_button", "middle:a:up", false, nullptr},
      {"xr_button", "left:grip:down", false, nullptr},
      {"xr_button", "left:a:sideways", false, nullptr},
      {"xr_eye", "both", true, "eye 3"},
      {"xr_eye", "none", true, "eye 0"},
      {"xr_eye", "left", true, "eye 1"},
      {"xr_eye", "center", false, nullptr},
      {"xr_event", "focus_lost", true, "event 2"},
      {"xr_event", "runtime_exit", true, "event 8"},
      {"xr_event", "explode", false, nullptr},
      {"xr_recenter", "", true, nullptr},
  };
  for (const Case& c : cases) {
    Log log;
    xr.calls.clear();
    std::string message = run(c.command, c.args);
    EXPECT_EQ(message.empty(), c.ok) << c.command << " " << c.args << ": " << message;
    // A refused case must leave the list empty, so a bad argument may not be applied in part.
    EXPECT_EQ(xr.calls, c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{}) << c.command << " " << c.args;
  }
  {
    Log log;
    run("xr_pose", "1,2");
    EXPECT_TRUE(log.has("xr_pose: expected x,y,z[,yaw[,pitch]] or tracked, got '1,2'"));
    run("xr_eye", "center");
    EXPECT_TRUE(log.has("xr_eye: expected left, right, both or none, got 'center'"));
  }
  // rfind from position 0 tests for a prefix, so only the start of the list of event names is
  // fixed here.
  EXPECT_EQ(run("xr_event", "explode").rfind("unknown event: headset_off, headset_on", 0), 0u);
  xr.raise_ok = false;
  EXPECT_EQ(run("xr_event", "headset_on"), "this runtime cannot raise that event now");
  xr.tracked = false;
  {
    Log log;
    // This failure carries no message of its own; the reason is only in the log.
    EXPECT_EQ(run("xr_recenter", ""), "(not ok)");
    EXPECT_TRUE(log.has("xr_recenter: the head is not tracked; nothing moved"));
  }
  // The arguments below are accepted in the table above, so only the replay can refuse them.
  xr.replay = true;
  EXPECT_EQ(run("xr_pose", "1,2,3"), "a replay holds the head and hands");
  EXPECT_EQ(run("xr_button", "clear"), "a replay holds the head and hands");
  // The fake is local to this test, so its table must not stay installed after the test returns.
  qx_host_install_xr(nullptr);
}
