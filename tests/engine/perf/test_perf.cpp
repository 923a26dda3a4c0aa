// Performance statistics: scopes, the measurement window and its report, the commands, the
// profiling level, and the ring summaries (ranks checked against numpy).
#include <gtest/gtest.h>

#include <mutex>
#include <stdio.h>
#include <string>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/perf/perf.h"
#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

// Makes the calling thread lane 0 of a one-lane group for as long as the object lives. The current
// context is a pointer to the member ctx, so the object must stay in place until its destructor
// has put the earlier context back.
struct LaneZero {
  LaneGroup group{};
  ThreadContext ctx{};
  ThreadContext* before = nullptr;
  LaneZero() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(4), KB(64));
    before = tctx_get();
    tctx_set_current(&ctx);
  }
  ~LaneZero() {
    // The earlier context goes back first, so the thread's current context never refers to arenas
    // that are already destroyed.
    tctx_set_current(before);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// Keeps the text and the level of each logged message while it lives. The sink appends to both
// vectors under the same lock, so levels[i] belongs to messages[i].
struct LogCapture {
  std::mutex lock;
  std::vector<std::string> messages;
  std::vector<i32> levels;
  static void sink(const LogSinkRecord* r, void* user) {
    LogCapture* c = (LogCapture*)user;
    std::lock_guard<std::mutex> g(c->lock);
    c->messages.emplace_back(r->message, r->message_len);
    c->levels.push_back(r->level);
  }
  LogCapture() { os_log_set_sink(&LogCapture::sink, this); }
  // The sink is removed before the vectors are destroyed, so no later message reaches a dead
  // object. It sets null and not an earlier sink, so captures do not nest.
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  void clear() { messages.clear(), levels.clear(); }
};

// A GPU layer of scripted timers: handle h measures stats[h - 1] every frame.
struct FakeGpu {
  struct Timer {
    std::string name;
    // Times in milliseconds within the frame. Stamps 1, 1.5 and 5 stand for a scope 4 ms long
    // whose vertex part takes 0.5 ms.
    f32 start, vertex, end;
    // What stats() returns for this timer; a timer created without a script entry stays invalid.
    bool valid;
    // Cleared by destroy(). Only live timers are seen by count() and at().
    bool live;
  };
  // Entries are never erased, so a handle (index + 1) keeps its meaning after destroy() and size()
  // counts all creations. Handle 0 is left free to mean no timer.
  std::vector<Timer> timers;
  u32 begins = 0, ends = 0, destroyed = 0;
  f32 frame_ms = 3.5f;
  u64 memory = 4096;
  // Stamps given to the next timers created for a scope name, in creation order.
  std::vector<std::pair<std::string, Timer>> script;

  // Uses up the first script entry with this name, so repeated creations of one name take their
  // entries in order. Without an entry the stamps are zero and the timer is invalid. The name is
  // set again after the copy because stamps() leaves it empty.
  static u64 create(void* u, const char* name) {
    FakeGpu* g = (FakeGpu*)u;
    Timer t{name, 0, 0, 0, false, true};
    for (size_t i = 0; i < g->script.size(); i++)
      if (g->script[i].first == name) { t = g->script[i].second, t.name = name, t.live = true, g->script.erase(g->script.begin() + i); break; }
    g->timers.push_back(t);
    return g->timers.size();
  }
  static void destroy(void* u, u64 h) { FakeGpu* g = (FakeGpu*)u; g->timers[h - 1].live = false, g->destroyed++; }
  static void begin(void* u, u64) { ((FakeGpu*)u)->begins++; }
  static void end(void* u, u64) { ((FakeGpu*)u)->ends++; }
  // Writes the stamps even for an invalid timer; the return value alone says whether they count.
  static bool stats(void* u, u64 h, f32* s, f32* v, f32* e) {
    const Timer& t = ((FakeGpu*)u)->timers[h - 1];
    *s = t.start, *v = t.vertex, *e = t.end;
    return t.valid;
  }
  static u32 count(void* u) {
    u32 n = 0;
    for (auto& t : ((FakeGpu*)u)->timers) n += t.live;
    return n;
  }
  // Finds the index-th live timer. The index drops only on live entries, as && skips the decrement
  // for the others: with handles 1 and 3 live and 2 destroyed, index 1 gives handle 3. Past the
  // last live timer it returns 0.
  static u64 at(void* u, u32 index) {
    FakeGpu* g = (FakeGpu*)u;
    for (size_t i = 0; i < g->timers.size(); i++)
      if (g->timers[i].live && index-- == 0) return i + 1;
    return 0;
  }
  static const char* name(void* u, u64 h) { return ((FakeGpu*)u)->timers[h - 1].name.c_str(); }
  static f32 result(void* u, u64 h) { const Timer& t = ((FakeGpu*)u)->timers[h - 1]; return t.end - t.start; }
  static f32 frame_time(void* u) { return ((FakeGpu*)u)->frame_ms; }
  // Fixed numbers, which come back in the report as draws, triangles and pipeline binds.
  static void frame_stats(void*, u64* d, u64* t, u64* b) { *d = 10, *t = 1000, *b = 4; }
  static u64 memory_total(void* u) { return ((FakeGpu*)u)->memory; }
  static f32 dt(void*) { return 0.016f; }

  // Builds the callback table with this object as the user pointer, so the object must outlive its
  // use by perf. memory_report is not set here; the Commands test adds its own.
  PerfSources sources() {
    PerfSources s{};
    s.user = this;
    s.timer_create = create, s.timer_destroy = destroy, s.timer_begin = begin, s.timer_end = end;
    s.timer_stats = stats, s.timer_count = count, s.timer_at = at, s.timer_name = name, s.timer_result = result;
    s.frame_time_ms = frame_time, s.frame_stats = frame_stats, s.memory_total = memory_total, s.frame_dt_s = dt;
    return s;
  }
  // A timer made outside perf's scopes (the renderer's own).
  void add_outside(const char* n, f32 ms) { timers.push_back(Timer{n, 0, 0, ms, true, true}); }
};

// Perf keeps its state outside the fixture, so it is reset on both sides of each test. The lane is
// declared before the fake GPU layer and is therefore destroyed after it.
struct PerfFixture : ::testing::Test {
  LaneZero lane;
  FakeGpu gpu;
  void SetUp() override {
    perf_reset();
    PerfSources s = gpu.sources();
    perf_set_sources(&s);
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so perf lets go of the callbacks
    // while gpu still exists.
    perf_set_sources(nullptr);
    perf_reset();
  }
};

// Keeps empty pieces: an empty text gives one empty line, and a text ending in a newline gives an
// extra empty line at the end. A line count taken from the result therefore also notices a
// trailing newline.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) return out;
    at = nl + 1;
  }
}

// Looks the command up and calls its handler directly. A failed ASSERT leaves only this helper, so
// the calling test goes on after it.
void run_command(const char* name, const char* args) {
  QxCommandDesc desc{};
  ASSERT_TRUE(qx_command_find(name, &desc)) << name;
  QxCommandCall call{};
  call.args = args;
  desc.handler(&call, desc.user);
}

// The name stays empty because FakeGpu::create() fills it in from the scope that takes the entry.
FakeGpu::Timer stamps(f32 start, f32 vertex, f32 end) { return FakeGpu::Timer{"", start, vertex, end, true, true}; }

}  // namespace

TEST_F(PerfFixture, OneFrameWindowReportsThatFrameLineByLine) {
  LogCapture log;
  // Three scopes ending in the order a, c, b; "b" also has a vertex stamp.
  gpu.script = {{"a", stamps(0, 0, 2)}, {"b", stamps(1, 1.5f, 5)}, {"c", stamps(3, 3, 4)}};
  // A timer that no scope owns gets a single line in the report, without a span line.
  gpu.add_outside("shadow", 0.75f);
  // The level has to be raised before the scopes run, since at level 0 they create no timers.
  perf_gpu_profile_set(1);
  for (const char* name : {"a", "b", "c"}) perf_gpu_scope_begin(name), perf_gpu_scope_end();
  ASSERT_TRUE(perf_window_begin(1));
  // Drops whatever was logged so far, so the one message counted below is the report.
  log.clear();
  // The arguments are dt, CPU time and GPU time. The window is one frame long, so avg, min, max
  // and p50 all show the same value.
  perf_frame_tick(16.0f, 5.0f, 3.5f);
  ASSERT_EQ(log.messages.size(), 1u);
  std::vector<std::string> lines = split_lines(log.messages[0]);
  // A scope's own line is its end minus the latest end before it, and the span line is end minus
  // start. By end order, a gives 2 - 0 = 2, c gives 4 - 2 = 2 with span 1, and b gives 5 - 4 = 1
  // with span 4. The own times add up to 5, the last end. A vertex line appears only for b, whose
  // vertex stamp differs from its start.
  std::vector<std::string> want = {
      "=== perf stats (1 frames after 0 warmup) ===",
      "  cpu: avg=5 ms  min=5 ms  max=5 ms  p50=5 ms",
      "  dt: avg=16 ms  min=16 ms  max=16 ms  p50=16 ms",
      "  gpu (frame): avg=3.5 ms  min=3.5 ms  max=3.5 ms  p50=3.5 ms",
      "  draws: avg=10 min=10 max=10",
      "  triangles: avg=1000 min=1000 max=1000",
      "  pipeline binds: avg=4 min=4 max=4",
      "  shadow: avg=0.75 ms  min=0.75 ms  max=0.75 ms  p50=0.75 ms",
      "  a: avg=2 ms  min=2 ms  max=2 ms  p50=2 ms",
      "    a span: avg=2 ms  min=2 ms  max=2 ms  p50=2 ms",
      "  b: avg=1 ms  min=1 ms  max=1 ms  p50=1 ms",
      "    b span: avg=4 ms  min=4 ms  max=4 ms  p50=4 ms",
      "    b vertex: avg=0.5 ms  min=0.5 ms  max=0.5 ms  p50=0.5 ms",
      "  c: avg=2 ms  min=2 ms  max=2 ms  p50=2 ms",
      "    c span: avg=1 ms  min=1 ms  max=1 ms  p50=1 ms",
      "  cpu mem used: avg=",
      "  cpu mem commit: avg=",
      "  gpu mem: avg=4 KB min=4 KB max=4 KB",
  };
  ASSERT_EQ(lines.size(), want.size()) << log.messages[0];
  // Compares only as many characters as the expected text has. The two CPU memory lines differ
  // from run to run, so their expected text stops at "avg=".
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(lines[i].substr(0, want[i].size()), want[i]) << i;
  // Reported: further frames log nothing.
  perf_frame_tick(16.0f, 5.0f, 3.5f);
  EXPECT_EQ(log.messages.size(), 1u);
}

namespace {
// Names of the report's time lines, in order.
std::vector<std::string> report_names(const std::string& report) {
  std::vector<std::string> names;
  for (const std::string& line : split_lines(report)) {
    size_t colon = line.find(": avg=");
    if (colon != std::string::npos && line.find(" ms  p50=") != std::string::npos) names.push_back(line.substr(2, colon - 2));
  }
  return names;
}
}  // namespace

TEST_F(PerfFixture, CpuScopesNestEightLevelsAndRegisterThirtyTwoNames) {
  LogCapture log;
  // Nine nested scopes: the ninth is not timed (and not registered).
  const char* nested[] = {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"};
  for (const char* n : nested) perf_scope_begin(n);
  for (u32 i = 0; i < 9; i++) perf_scope_end();
  perf_scope_end();  // at depth 0: nothing
  // 24 more names fill the 32 slots; the 33rd is ignored.
  char names[25][8];
  // The eight nested names hold slots 1 to 8, so s00 to s23 fill slots 9 to 32 and s24 is the one
  // ignored. The expected list below therefore stops at 24 of these names.
  for (u32 i = 0; i < 25; i++) {
    snprintf(names[i], sizeof(names[i]), "s%02u", i);
    perf_scope_begin(names[i]);
    perf_scope_end();
  }
  // One character over the limit. All slots are taken by now, yet the message is about the length,
  // so the length is checked whether or not a slot is free.
  std::string long_name(64, 'x');
  log.clear();
  perf_scope_begin(long_name.c_str());
  perf_scope_end();
  ASSERT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(log.messages[0], "perf scope '" + long_name + "' is 64 chars, the limit is 63; not timed");
  EXPECT_EQ(log.levels[0], LOG_LEVEL_ERROR);
  perf_scope_begin(std::string(63, 'y').c_str());  // fits the slot, but all 32 are taken
  perf_scope_end();

  // The scopes were closed before the window opened and still show up in its report, because the
  // tick is what gathers them.
  ASSERT_TRUE(perf_window_begin(1));
  log.clear();
  perf_frame_tick(16.0f, 5.0f, 3.5f);
  ASSERT_EQ(log.messages.size(), 1u);
  std::vector<std::string> got = report_names(log.messages[0]);
  // The three frame lines come first, then the scopes in the order they were registered.
  std::vector<std::string> want = {"cpu", "dt", "gpu (frame)"};
  for (u32 i = 0; i < 8; i++) want.push_back(nested[i]);
  for (u32 i = 0; i < 24; i++) want.push_back(names[i]);
  EXPECT_EQ(got, want);
}

TEST_F(PerfFixture, GpuScopesTimeTwentyUsesAndIgnoreNestedOpens) {
  perf_gpu_scope_begin("off");  // level 0: nothing
  perf_gpu_scope_end();
  EXPECT_TRUE(gpu.timers.empty());
  perf_gpu_profile_set(2);
  EXPECT_EQ(perf_gpu_profile_mode(), 2u);
  perf_gpu_scope_begin("outer");
  perf_gpu_scope_begin("inner");  // another scope is open: ignored
  // Closes "outer", since "inner" never opened. This is why two end calls give a single timer end.
  perf_gpu_scope_end();
  perf_gpu_scope_end();  // nothing open any more
  EXPECT_EQ(gpu.begins, 1u);
  EXPECT_EQ(gpu.ends, 1u);
  // With the use above this makes 21 in one frame. The last gets no timer, so both timers and
  // begins stop at 20.
  for (u32 i = 0; i < 20; i++) perf_gpu_scope_begin("outer"), perf_gpu_scope_end();  // uses 2..21
  EXPECT_EQ(gpu.timers.size(), 20u);
  EXPECT_EQ(gpu.begins, 20u);
  perf_frame_tick(16, 5, 3);  // collection clears the use counts; timers are reused
  for (u32 i = 0; i < 20; i++) perf_gpu_scope_begin("outer"), perf_gpu_scope_end();
  EXPECT_EQ(gpu.timers.size(), 20u);
  EXPECT_EQ(gpu.begins, 40u);

  // The creation budget is 60 per level: 3 scopes of 20 use it up, a fourth gets none.
  for (const char* s : {"b", "c", "d"})
    for (u32 i = 0; i < 20; i++) perf_gpu_scope_begin(s), perf_gpu_scope_end();
  // 20 timers of "outer" plus 20 each of "b" and "c" reach the budget, so "d" adds none.
  EXPECT_EQ(gpu.timers.size(), 60u);
  perf_frame_tick(16, 5, 3);

  // A level change destroys every timer and restarts the budget.
  perf_gpu_profile_set(1);
  EXPECT_EQ(gpu.destroyed, 60u);
  perf_gpu_scope_begin("d");
  perf_gpu_scope_end();
  // The fake layer keeps its destroyed entries, so the new timer is the 61st although it is the
  // only live one.
  EXPECT_EQ(gpu.timers.size(), 61u);
}

TEST_F(PerfFixture, LevelChangesRestartACountingWindowOnly) {
  LogCapture log;
  ASSERT_TRUE(perf_window_begin(3));
  perf_frame_tick(16, 5, 3);
  perf_frame_tick(16, 5, 3);
  log.clear();
  // Two of three frames are already measured. The change discards them, so that one report never
  // mixes frames of two levels.
  perf_gpu_profile_set(1);
  EXPECT_EQ(log.messages, (std::vector<std::string>{"gpu_profile: level 1",
                                                     "perf_window: restarted at gpu_profile level 1, measuring 3 frames"}));
  perf_frame_tick(16, 5, 3);
  perf_frame_tick(16, 5, 3);
  log.clear();
  perf_frame_tick(16, 5, 3);  // the third frame since the restart reports
  ASSERT_EQ(log.messages.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.messages[0].rfind("=== perf stats (3 frames after 0 warmup) ===", 0), 0u);
  log.clear();
  // The window has already reported, so a level change now logs its own line and no restart.
  perf_gpu_profile_set(2);
  perf_gpu_profile_set(2);  // same level: the line again, nothing else
  perf_gpu_profile_set(3);
  EXPECT_EQ(log.messages, (std::vector<std::string>{"gpu_profile: level 2", "gpu_profile: level 2",
                                                     "perf_gpu_profile_set: level 3 is not 0, 1 or 2"}));
  EXPECT_EQ(perf_gpu_profile_mode(), 2u);
}

// No window is requested here. The first 100 frames are warmup and the next 100 are measured, so
// the report comes at index 199. Running on to 400 frames shows that it is not repeated.
TEST_F(PerfFixture, ApplicationFramesReportByThemselvesAfterTwoHundred) {
  LogCapture log;
  u32 reports = 0;
  for (u32 frame = 0; frame < 400; frame++) {
    perf_frame_begin();
    perf_frame_end();
    perf_frame_tick(16, 5, 3);  // the application already collected: the tick records nothing
    for (const std::string& m : log.messages) reports += m.rfind("=== perf stats (100 frames after 100 warmup)", 0) == 0;
    if (frame == 198) { EXPECT_EQ(reports, 0u); }
    if (frame == 199) { EXPECT_EQ(reports, 1u); }
    // Emptied each frame, otherwise a report would be counted again on every later frame.
    log.clear();
  }
  EXPECT_EQ(reports, 1u);
}

TEST_F(PerfFixture, Commands) {
  LogCapture log;
  perf_register_commands();
  QxCommandDesc desc{};
  for (const char* name : {"perf_window", "gpumem", "gpu_profile"}) {
    ASSERT_TRUE(qx_command_find(name, &desc)) << name;
    EXPECT_EQ(desc.flags, 1u);
  }
  // For perf_window, a number out of range reaches perf_window_begin and is an error, while text
  // that is no number is stopped by the command with a warning. gpu_profile warns about both
  // itself.
  struct Case {
    const char* command;
    const char* args;
    i32 level;
    const char* message;
  } cases[] = {
      {"perf_window", "3000", LOG_LEVEL_INFO, "perf_window: measuring 3000 frames"},
      {"perf_window", "0", LOG_LEVEL_ERROR, "perf_window_begin: 0 frames is outside 1..3000"},
      {"perf_window", "3001", LOG_LEVEL_ERROR, "perf_window_begin: 3001 frames is outside 1..3000"},
      {"perf_window", "abc", LOG_LEVEL_WARN, "perf_window: expected a frame count in 1..3000, got 'abc'"},
      {"perf_window", "", LOG_LEVEL_WARN, "perf_window: expected a frame count in 1..3000, got ''"},
      {"gpu_profile", "2", LOG_LEVEL_INFO, "gpu_profile: level 2"},
      {"gpu_profile", "3", LOG_LEVEL_WARN, "gpu_profile: expected 0, 1 or 2, got '3'"},
      {"gpu_profile", "x", LOG_LEVEL_WARN, "gpu_profile: expected 0, 1 or 2, got 'x'"},
      {"gpu_profile", "", LOG_LEVEL_WARN, "gpu_profile: expected 0, 1 or 2, got ''"},
  };
  for (const Case& c : cases) {
    log.clear();
    run_command(c.command, c.args);
    // Only the first message is compared, as a command may log more: a level change during an open
    // window adds a restart line.
    ASSERT_GE(log.messages.size(), 1u) << c.command << " " << c.args;
    EXPECT_EQ(log.messages[0], c.message);
    EXPECT_EQ(log.levels[0], c.level);
  }
  // gpumem goes to the GPU layer's report.
  static u32 reports;
  // The counter is static so that the lambda below needs no capture and converts to a plain
  // function pointer. It is set to 0 here because a static keeps its value if the test runs again
  // in the same process.
  reports = 0;
  PerfSources s = gpu.sources();
  s.memory_report = [](void*) { reports++; };
  perf_set_sources(&s);
  run_command("gpumem", "");
  EXPECT_EQ(reports, 1u);
}

TEST_F(PerfFixture, RingStatisticsAgreeWithNumpy) {
  // Values with repeats; 1500 pushes wrap the 1024-frame ring.
  static PerfFrameRing ring;
  ring = {};
  std::vector<f32> frame, interval, gpu_ms;
  u32 state = 12345;
  for (u32 i = 0; i < 1500; i++) {
    // A fixed seed and unsigned wraparound give the same sequence on every run.
    state = state * 1664525u + 1013904223u;
    // The shift drops the low bits, which repeat with short periods in such a generator. The
    // result lies in 0 to 39.99 in steps of 0.01, on both sides of the 20 ms threshold used below;
    // a remainder of 2500 gives 25.
    f32 f = (f32)((state >> 8) % 4000) / 100.0f;
    // The three series differ by a known offset or factor, so a mix-up between them would show in
    // the means.
    frame.push_back(f), interval.push_back(f + 1.0f), gpu_ms.push_back(f * 0.5f);
    perf_frame_ring_push(&ring, f, f + 1.0f, f * 0.5f);
  }
  // A count of 0 asks for all frames held, here the full ring and not the 1500 pushed.
  EXPECT_EQ(perf_frame_ring_stats(&ring, 0, 1.0f).frames, 1024u);
  PerfFrameRing empty{};
  PerfFrameRingStats none = perf_frame_ring_stats(&empty, 0, 1.0f);
  EXPECT_EQ(none.frames, 0u);
  EXPECT_EQ(none.mean, 0.0f);

  std::string path = ::testing::TempDir() + "perf_ring.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  // Nine significant digits bring a 32-bit float back exactly, which the equality checks below
  // rely on. Only the values still in the ring are written, from index 476 on.
  for (size_t i = 1500 - 1024; i < 1500; i++) fprintf(f, "%.9g\n", frame[i]);
  fclose(f);
  // The counts probe the rounding of the ranks: for 2 the median is index 0, the lower value; for
  // 100 the p99 is index 98; for 101 it is ceil(99.99) - 1 = 99; for 1024 it is ceil(1013.76) - 1
  // = 1013.
  u32 counts[] = {1, 2, 3, 7, 100, 101, 1024};
  for (u32 n : counts) {
    // numpy: sort the last n values, median at ceil(0.5 n) - 1, p99 at ceil(0.99 n) - 1.
    std::string cmd = "/usr/bin/python3 -c \"import numpy as np, math; v=np.loadtxt('" + path + "', dtype=np.float32)[-" +
                      std::to_string(n) + ":]; s=np.sort(v); n=len(v); print(repr(float(s[max(math.ceil(0.5*n)-1,0)])), "
                      "repr(float(s[max(math.ceil(0.99*n)-1,0)])), repr(float(s[-1])), int((v>20.0).sum()))\"";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    double median = 0, p99 = 0, max = 0;
    u32 over = 0;
    ASSERT_EQ(fscanf(p, "%lf %lf %lf %u", &median, &p99, &max, &over), 4) << "numpy missing?";
    pclose(p);
    PerfFrameRingStats st = perf_frame_ring_stats(&ring, n, 20.0f);
    EXPECT_EQ(st.frames, n);
    EXPECT_EQ(st.median, (f32)median) << n;
    EXPECT_EQ(st.p99, (f32)p99) << n;
    EXPECT_EQ(st.max, (f32)max) << n;
    EXPECT_EQ(st.over_threshold, over) << n;
    // Ranked values are picked from the data and must match exactly. Means depend on how the sum
    // is rounded, so they are summed in double here and get a tolerance.
    double mean = 0, mean_gpu = 0, mean_interval = 0;
    for (size_t i = 1500 - n; i < 1500; i++) mean += frame[i], mean_gpu += gpu_ms[i], mean_interval += interval[i];
    EXPECT_NEAR(st.mean, mean / n, 1e-3);
    EXPECT_NEAR(st.gpu_mean, mean_gpu / n, 1e-3);
    EXPECT_NEAR(st.interval_mean, mean_interval / n, 1e-3);
  }
}

TEST_F(PerfFixture, FrameSummaryOverTheLastFrames) {
  PerfFrameSummary none = perf_frame_summary(0);
  EXPECT_EQ(none.frames, 0u);
  EXPECT_EQ(none.fps, 0.0f);
  // 200 frames of dt 1..200 ms: the rings keep the last 96 (105..200).
  for (u32 i = 1; i <= 200; i++) perf_frame_tick((f32)i, 2.0f, 1.0f);
  // Again 0 means all frames held. The mean of 105..200 is (105 + 200) / 2 = 152.5, while
  // total_frames also counts the frames that have dropped out.
  PerfFrameSummary all = perf_frame_summary(0);
  EXPECT_EQ(all.frames, 96u);
  EXPECT_EQ(all.total_frames, 200u);
  EXPECT_FLOAT_EQ(all.dt_mean, 152.5f);
  EXPECT_EQ(all.dt_p99, 200.0f);  // index ceil(95.04) - 1 = 95
  // The rate comes from the mean frame time, about 6.56 frames per second here.
  EXPECT_FLOAT_EQ(all.fps, 1000.0f / 152.5f);
  EXPECT_EQ(all.cpu_mean, 2.0f);
  EXPECT_EQ(all.gpu_mean, 1.0f);
  PerfFrameSummary last = perf_frame_summary(4);  // 197..200
  EXPECT_EQ(last.frames, 4u);
  EXPECT_FLOAT_EQ(last.dt_mean, 198.5f);
  // With four frames the rank is ceil(3.96) - 1 = 3, the largest value.
  EXPECT_EQ(last.dt_p99, 200.0f);
  // A request for more frames than are held is cut to what is there.
  EXPECT_EQ(perf_frame_summary(500).frames, 96u);

  PerfRenderInfo info{2, 1280, 720, 1920, 1080, "fsr"};
  perf_render_info_set(&info);
  PerfRenderInfo back = perf_render_info_get();
  EXPECT_EQ(back.quality, 2u);
  EXPECT_EQ(back.display_height, 1080u);
  EXPECT_STREQ(back.upscaler, "fsr");
}

// Uses no fixture, because the fixture would make the thread lane 0. The context is lane 1 of 2,
// where the tick and the level change must have no effect; on lane 0 they would leave one frame
// counted and level 2.
TEST(Perf, OtherLanesDoNothing) {
  perf_reset();
  LaneGroup group{};
  ThreadContext ctx{};
  tctx_create(&ctx, 1, 2, &group, nullptr, MB(1), KB(64));
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx);
  perf_frame_tick(16, 5, 3);
  perf_gpu_profile_set(2);
  // The checks below run under the earlier context, after the lane's own is gone.
  tctx_set_current(before);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  EXPECT_EQ(perf_frame_summary(0).total_frames, 0u);
  EXPECT_EQ(perf_gpu_profile_mode(), 0u);
}
