// Crash capture, records and the session context. The crash scenarios run in child processes:
// this program re-executes itself (/proc/self/exe) with QX_CRASH_TEST_MODE set, the child crashes
// on purpose, and the parent reads what it left with a reader written here from the record's
// byte layout (independent of the writer and of crash_record_parse).
#ifdef QX_SANITIZE
// The sanitizer runtime would take the fault signals for itself; the crash capture under test
// must see them, as it does in a normal build.
extern "C" const char* __asan_default_options() {
  // The sanitizer runtime calls this function by name at startup, before main, so the options hold
  // before any handler is installed.
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
}
// GTEST_SKIP returns from the calling function, so this belongs at the top of a test body, before
// any child is started.
#define SKIP_UNDER_SANITIZER() \
  GTEST_SKIP() << "the sanitizer runtime reshapes stacks and faults; the release build runs this check"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/crash/crash_capture.h"
#include "lib/crash/crash_record.h"
#include "lib/crash/crash_session.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_system.h"

// ---------------------------------------------------------------------------------------------
// Independent record reader

struct TestRecord {
  // Kept in file order, because several tests check which line follows which.
  std::vector<std::pair<std::string, std::string>> lines;  // every line but frames/modules/regs/tail
  std::vector<std::string> regs, frames, modules;
  std::string log_tail;
  size_t log_tail_count = 0;
  bool ended = false;
  bool ok = false;

  // A missing key gives "<missing>", which tells it apart from a key that is present with an empty
  // value. For a repeated key the first line wins.
  std::string get(const std::string& key) const {
    for (auto& kv : lines)
      if (kv.first == key) return kv.second;
    return "<missing>";
  }
  // Positions count only the entries in lines, so frames, modules, registers and the log tail do
  // not shift them. A missing key gives -1.
  int index_of(const std::string& key) const {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].first == key) return (int)i;
    return -1;
  }
};

// A strict reader: it returns at the first breach of the layout with ok still false. A record is
// accepted when it starts with the exact header, every line is terminated, the log tail has its
// stated size, and the end line is the last thing in the text.
static TestRecord read_record(const std::string& text) {
  TestRecord r;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return r;  // every line of a record ends with a newline
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t sp = line.find(' ');
    std::string key = sp == std::string::npos ? line : line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (first) {
      if (line != "qxcrash 1") return r;
      first = false;
      continue;
    }
    if (key == "end") {
      // Bytes after the end line mean the record is not properly closed, so ended stays false.
      r.ended = pos == text.size();
      break;
    }
    if (key == "reg") r.regs.push_back(value);
    else if (key == "frame") r.frames.push_back(value);
    else if (key == "module") r.modules.push_back(value);
    else if (key == "log_tail") {
      // The tail is raw bytes taken by count, since it may contain newlines or even a line reading
      // "end". For "log_tail 5" the next 5 bytes are the tail, and one newline that is not counted
      // must follow.
      r.log_tail_count = std::stoul(value);
      if (pos + r.log_tail_count + 1 > text.size()) return r;
      r.log_tail = text.substr(pos, r.log_tail_count);
      pos += r.log_tail_count;
      if (text[pos] != '\n') return r;
      pos++;
    } else {
      r.lines.push_back({key, value});
    }
  }
  r.ok = r.ended;
  return r;
}

// A file that cannot be opened gives an empty string, which read_record then reports as not ok.
static std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A folder that does not exist gives the same empty list as an empty one. The names come in no
// particular order.
static std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// ---------------------------------------------------------------------------------------------
// Child scenarios

// Distinct, non-inlined functions so frames and symbol names can be checked.
extern "C" __attribute__((noinline)) void crash_child_null_write(volatile int* p) { *p = 7; }
// The volatile pointer keeps the compiler from dropping a load whose result nobody uses.
extern "C" __attribute__((noinline)) int crash_child_null_read(volatile int* p) { return *p; }
// Going through volatile variables stops the compiler from working out or removing the division,
// so the processor really divides by zero and raises SIGFPE.
extern "C" __attribute__((noinline)) int crash_child_divide(int a, int b) {
  volatile int num = a, den = b;
  return num / den;
}
extern "C" __attribute__((noinline)) void crash_child_illegal(void) { __builtin_trap(); }
static volatile int g_recurse_limit = 1 << 30;  // never reached: the stack runs out first
// The addition after the call reads pad, so the frame must survive the call; without it the
// recursion could be turned into a loop that never uses up the stack.
extern "C" __attribute__((noinline)) int crash_child_recurse(int depth) {
  if (depth > g_recurse_limit) return 0;
  volatile char pad[256];
  pad[depth & 255] = (char)depth;
  return crash_child_recurse(depth + 1) + pad[(depth + 1) & 255];
}
// In the child nothing sets this, and the process ends by abort; the in-process thread test sets
// it to let its thread finish.
static std::atomic<int> g_spin_stop;
// Set from inside the loop: once another thread reads 1, the spinning thread is in the loop and
// stays there until g_spin_stop is set.
static std::atomic<int> g_spin_inside;
// Tests expect the held thread's innermost address within 64 bytes of this function's start, so
// the body has to stay this small and call nothing.
extern "C" __attribute__((noinline)) void crash_child_spin(void) {
  while (!g_spin_stop.load(std::memory_order_relaxed)) {
    g_spin_inside.store(1, std::memory_order_relaxed);
  }
}
// Without this wait the other thread could be sampled while still starting up, and its innermost
// frame would lie somewhere else.
static void wait_until_spinning() {
  while (!g_spin_inside.load(std::memory_order_relaxed)) std::this_thread::yield();
}

// Static, so that it outlives child_make_lane, which passes its address to tctx_set_current.
static ThreadContext g_child_lane;

static void child_make_lane(u32 lane, u32 lanes) {
  tctx_create(&g_child_lane, lane, lanes, nullptr, nullptr, MB(1), KB(64));
  tctx_set_current(&g_child_lane);
}

// Runs only in a child started by run_child (the parent passes --gtest_also_run_disabled_tests).
TEST(CrashChild, DISABLED_Run) {
  // Fails plainly when the disabled tests are switched on by hand without a mode.
  const char* mode_env = getenv("QX_CRASH_TEST_MODE");
  ASSERT_NE(mode_env, nullptr);
  std::string mode = mode_env;
  // If a scenario hangs, SIGALRM ends the child after 60 seconds, so the parent's waitpid returns
  // and sees the wrong signal.
  alarm(60);
  crash_capture_register();
  os_init();
  ASSERT_TRUE(crash_dirs_init());
  SessionIdentity identity{SESSION_BUILD_TEST, 0xabcdef0123456789ull, 0, 0};
  SessionDesc desc{};
  desc.app_kind = SESSION_APP_GAME_DEV;
  desc.app_version = "1.2.3";
  // The newline would split the record's line; the parent expects it to come out as a space,
  // "Crash Table".
  desc.game_title = "Crash\nTable";
  crash_session_set(&identity, &desc);
  // The abort modes (matched by prefix) and thread_stack_overflow run without a lane, so their
  // records must say lane -1. The others run as lane 2 of 3.
  if (mode.rfind("abort", 0) != 0 && mode != "thread_stack_overflow") child_make_lane(2, 3);
  if (mode == "abort_wrapped") {
    // Eighty lines of more than 1000 bytes exceed 80000 bytes, well past the 65536 that a record
    // keeps.
    std::string filler(1000, 'x');
    for (int i = 0; i < 80; i++) LOG_INFO("test", "filler % %", i, filler.c_str());
  }
  // Logged after the filler, so the marker is among the newest lines and lands in the log tail.
  LOG_INFO("test", "crash child marker %", mode.c_str());

  if (mode == "null_write") crash_child_null_write(nullptr);
  else if (mode == "null_read") crash_child_null_read(nullptr);
  else if (mode == "divide") crash_child_divide(1, 0);
  else if (mode == "illegal") crash_child_illegal();
  else if (mode == "stack_overflow") crash_child_recurse(0);
  else if (mode == "thread_stack_overflow") {
    // A thread that is not a lane, with its own alternate stack for the handler.
    std::thread t([] {
      // A handler cannot run on a stack that is used up, and an alternate signal stack belongs to
      // one thread, so this thread has to prepare its own before it overflows.
      crash_thread_altstack_prepare();
      crash_child_recurse(0);
    });
    t.join();
  }
  else if (mode == "abort" || mode == "abort_wrapped") abort();
  else if (mode == "assert") {
    // Being volatile keeps the condition from being decided at compile time. The variable's name
    // matters too: the parent searches the log for "assert triggered: never".
    volatile bool never = false;
    QX_ASSERT(never);
  } else if (mode == "fatal_then_crash") {
    // The fatal report comes first and the crash second, in one process, so the parent can check
    // that both end up in a single record.
    crash_capture_fatal("GPU_DEVICE_LOST", "device removed\nreason 0x887a0005");
    crash_child_null_write(nullptr);
  } else if (mode == "fatal_faults") {
    // The message pointer is bad: the fault happens inside the capture itself.
    crash_capture_fatal("GPU_DEVICE_LOST", (const char*)16);
  } else if (mode == "watchdog") {
    // This thread (lane 2) is stuck; another thread plays the watchdog lane and ends the run.
    u64 stuck = os_current_thread_id();
    // The id is read on this thread before the other one starts and is captured by value, so the
    // dump targets the spinning thread and not the watchdog itself.
    std::thread watchdog([stuck] {
      wait_until_spinning();
      crash_watchdog_dump(stuck);
      abort();
    });
    crash_child_spin();
    watchdog.join();
  }
  // Reached when a scenario returns or the mode is unknown. The child then exits normally, and the
  // parent notices that no signal ended it.
  FAIL() << "the child did not crash";
}

// Used with FTW_DEPTH, which visits a folder after its contents, so remove() finds each folder
// already empty.
static int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// What a child left behind. The folder lives as long as some copy of this struct does, so the
// files must be read while one is in scope.
struct ChildRun {
  std::shared_ptr<void> cleanup;  // removes the temp folder with the last copy
  int status = 0;
  std::string dir, pending, last, std_err;
  std::vector<std::string> records;  // file names in the pending folder
  std::vector<std::string> text_files;
};

// Starts this same program again in a fresh temp folder, waits for it to die, then gathers its
// output and the names of the files it wrote. The working folder and the XDG variables all point
// into that folder, so runs cannot see each other's records.
static ChildRun run_child(const char* mode) {
  ChildRun run;
  char tmpl[] = "/tmp/qx_crash_test_XXXXXX";
  run.dir = mkdtemp(tmpl);
  std::string dir = run.dir;
  // A shared_ptr made from nullptr with a deleter still runs that deleter when the last copy goes,
  // which is all that is wanted here. FTW_PHYS keeps the walk from following symbolic links out of
  // the folder.
  run.cleanup = std::shared_ptr<void>(nullptr, [dir](void*) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
  run.pending = run.dir + "/data/qx/crashes/pending";
  run.last = run.dir + "/data/qx/crashes/last.qxcrash";
  pid_t pid = fork();
  if (pid == 0) {
    // The text reports go to crashes/ relative to the working folder, so this has to happen before
    // the program starts. Here and below, _exit leaves without running the parent's exit handlers
    // or flushing its copied buffers.
    if (chdir(run.dir.c_str()) != 0) _exit(120);
    // Crashing is the normal outcome here, so core files are switched off.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // Standard output and standard error share one file, so std_err also holds gtest's own
    // messages.
    int fd = open((run.dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("QX_CRASH_TEST_MODE", mode, 1);
    setenv("XDG_DATA_HOME", (run.dir + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (run.dir + "/state").c_str(), 1);
    execl("/proc/self/exe", "test_lib_crash", "--gtest_also_run_disabled_tests", "--gtest_filter=CrashChild.DISABLED_Run",
          (char*)nullptr);
    // Reached only when execl fails. The codes 120 and 121 are ordinary exits, so the test's
    // WIFSIGNALED check fails and prints the status.
    _exit(121);
  }
  // The files are read after the child is gone, when nothing can still be writing to them.
  waitpid(pid, &run.status, 0);
  run.std_err = read_file(run.dir + "/stderr.txt");
  run.records = list_dir(run.pending);
  run.text_files = list_dir(run.dir + "/crashes");
  return run;
}

// Lower case without leading zeros, matching how a record writes addresses, so the two compare as
// text.
static std::string hex_of(u64 v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

// One row of expectations. term_signal is what the parent sees kill the child, while code and name
// are what the record reports: a null write dies of SIGSEGV and is recorded as 0xC0000005. Lane -1
// stands for a thread that is no lane.
struct CrashCase {
  const char* mode;
  int term_signal;
  u32 code;
  const char* name;
  int lane;
  bool text_file;
  const char* text_expect;  // in the text file (and standard error)
  const char* symbol;       // a function expected in the text file's stack trace
};

class CrashScenario : public ::testing::TestWithParam<CrashCase> {};

// Judges one crash from several sides: how the child died, the single record and its last-record
// link, the record as read by the strict reader above, the same bytes through crash_record_parse,
// and finally the readable report, where the case expects one.
TEST_P(CrashScenario, LeavesOneRecord) {
  SKIP_UNDER_SANITIZER();
  const CrashCase& c = GetParam();
  ChildRun run = run_child(c.mode);
  // Attaches the child's output to any failure below, which is often the only clue to what went
  // wrong in it.
  SCOPED_TRACE(run.std_err);
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
  EXPECT_EQ(WTERMSIG(run.status), c.term_signal);

  ASSERT_EQ(run.records.size(), 1u);
  const std::string& file = run.records[0];
  // The name is a 32-character id plus the 8 characters of ".qxcrash"; the id must also match the
  // record's own id line.
  ASSERT_EQ(file.size(), 32u + 8u);
  EXPECT_EQ(file.substr(32), ".qxcrash");
  std::string text = read_file(run.pending + "/" + file);
  struct stat st_rec, st_last;
  ASSERT_EQ(stat((run.pending + "/" + file).c_str(), &st_rec), 0);
  ASSERT_EQ(stat(run.last.c_str(), &st_last), 0);
  EXPECT_EQ(st_rec.st_ino, st_last.st_ino);  // the last-record link is a hard link to it

  TestRecord r = read_record(text);
  ASSERT_TRUE(r.ok) << text.substr(0, 2000);
  EXPECT_EQ(r.get("id"), file.substr(0, 32));
  EXPECT_EQ(r.get("platform"), "linux");
  EXPECT_EQ(r.get("arch"), "x86_64");
  // The record holds the code in decimal, so 0xC0000005 appears as 3221225477.
  EXPECT_EQ(r.get("signal"), std::to_string(c.code));
  EXPECT_EQ(r.get("signal_name"), c.name);
  EXPECT_EQ(r.get("lane"), std::to_string(c.lane));
  EXPECT_EQ(r.get("code"), "0");
  EXPECT_EQ(r.get("pid").find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(r.get("exe").find("test_lib_crash"), std::string::npos);
  EXPECT_EQ(r.get("log_file").rfind(run.dir + "/state/", 0), 0u) << r.get("log_file");
  // The session text sits between log_file and thread.
  int log_file_at = r.index_of("log_file"), thread_at = r.index_of("thread");
  EXPECT_EQ(r.index_of("app_kind"), log_file_at + 1);
  EXPECT_LT(r.index_of("gpu_vendor"), thread_at);
  EXPECT_EQ(r.get("app_kind"), "game_dev");
  EXPECT_EQ(r.get("build_kind"), "test");
  EXPECT_EQ(r.get("engine_sha"), "abcdef0123456789");
  EXPECT_EQ(r.get("game_title"), "Crash Table");
  // The child left desc.project_hash at 0, so the build's own hash is expected; further down it is
  // compared with QX_BUILD_PROJECT_HASH.
  EXPECT_EQ(r.get("project_hash"), "98028dcaa5bbb42c");
  // The order matters as well as the count: other tests take index 16 as the "rip 0x..." line and
  // skip its first 4 characters, and rflags is the last.
  EXPECT_EQ(r.regs.size(), 18u);
  EXPECT_EQ(r.regs.back().rfind("rflags 0x", 0), 0u);
  EXPECT_NE(r.regs.back(), "rflags 0x0");  // bit 1 of the flags is always set
  EXPECT_GE(r.frames.size(), 2u);
  EXPECT_GE(r.modules.size(), 3u);
  bool exe_module = false;
  for (auto& m : r.modules) {
    // A module line is base, size, id and path. The path is taken with getline because it may
    // contain spaces; it keeps its leading space, which does not disturb the search.
    std::istringstream in(m);
    std::string base, size, id, path;
    in >> base >> size >> id;
    std::getline(in, path);
    if (path.find("test_lib_crash") != std::string::npos) {
      exe_module = true;
      EXPECT_TRUE(id == "-" || id.size() == 40) << id;
    }
  }
  EXPECT_TRUE(exe_module);
  EXPECT_NE(r.log_tail.find(std::string("crash child marker ") + c.mode), std::string::npos);
  EXPECT_EQ(r.log_tail_count, r.log_tail.size());

  // The record's own reader agrees.
  Arena* arena = ARENA_CREATE(MB(4), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  CrashRecordView view;
  ASSERT_TRUE(crash_record_parse(text.data(), (u32)text.size(), &allocator, &view));
  EXPECT_TRUE(view.complete);
  EXPECT_EQ(view.signal, c.code);
  EXPECT_EQ(view.lane, c.lane);
  EXPECT_EQ(view.frame_count, r.frames.size());
  EXPECT_EQ(view.module_count, r.modules.size());
  EXPECT_EQ(view.log_tail.len, r.log_tail.size());
  EXPECT_EQ(view.project_hash, QX_BUILD_PROJECT_HASH);
  arena_allocator_destroy(arena);

  // The abort and watchdog cases leave a record but no text report, so for them the folder must be
  // empty.
  if (c.text_file) {
    ASSERT_EQ(run.text_files.size(), 1u);
    std::string t = read_file(run.dir + "/crashes/" + run.text_files[0]);
    EXPECT_EQ(t.rfind("Crash dump generated at ", 0), 0u);
    EXPECT_NE(t.find("===== FATAL EXCEPTION ====="), std::string::npos);
    EXPECT_NE(t.find(c.text_expect), std::string::npos) << t;
    EXPECT_NE(t.find("===== STACK TRACE ====="), std::string::npos);
    // The trace has to name the crashing function and this source file, so renaming either the
    // function or the file means changing the expectations.
    EXPECT_NE(t.find(std::string("test_lib_crash!") + c.symbol + "+0x"), std::string::npos) << t;
    EXPECT_NE(t.find("(test_crash.cpp:"), std::string::npos) << t;
    EXPECT_NE(t.find("\nRegisters:\nRAX="), std::string::npos);
    EXPECT_NE(run.std_err.find(c.text_expect), std::string::npos);
    EXPECT_NE(run.std_err.find("Crash dump saved to: crashes/crash_"), std::string::npos);
    EXPECT_NE(run.std_err.find("===========================\n"), std::string::npos);
  } else {
    EXPECT_TRUE(run.text_files.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashScenario,
    ::testing::Values(
        CrashCase{"null_write", SIGSEGV, 0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", 2, true,
                  "Exception: ACCESS_VIOLATION (0xc0000005)\nAddress: 0x", "crash_child_null_write"},
        CrashCase{"null_read", SIGSEGV, 0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", 2, true,
                  "Access violation reading address: 0x0\n", "crash_child_null_read"},
        CrashCase{"illegal", SIGILL, 0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION", 2, true,
                  "Exception: ILLEGAL_INSTRUCTION (0xc000001d)", "crash_child_illegal"},
        CrashCase{"divide", SIGFPE, 0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO", 2, true,
                  "Exception: INT_DIVIDE_BY_ZERO (0xc0000094)", "crash_child_divide"},
        CrashCase{"stack_overflow", SIGSEGV, 0xC00000FDu, "EXCEPTION_STACK_OVERFLOW", 2, true,
                  "Exception: STACK_OVERFLOW (0xc00000fd)", "crash_child_recurse"},
        CrashCase{"thread_stack_overflow", SIGSEGV, 0xC00000FDu, "EXCEPTION_STACK_OVERFLOW", -1, true,
                  "Exception: STACK_OVERFLOW (0xc00000fd)", "crash_child_recurse"},
        CrashCase{"assert", SIGTRAP, 0x80000003u, "EXCEPTION_BREAKPOINT", 2, true,
                  "Exception: BREAKPOINT (0x80000003)", "CrashChild_DISABLED_Run_Test::TestBody()"},
        CrashCase{"abort", SIGABRT, 0x40000015u, "SIGABRT", -1, false, "", ""},
        CrashCase{"watchdog", SIGABRT, 0x40000015u, "LANE_WATCHDOG", 2, false, "", ""},
        CrashCase{"fatal_then_crash", SIGSEGV, 0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", 2, true,
                  "Access violation writing address: 0x0\n", "crash_child_null_write"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.mode); });

// Details the table above does not cover, read from the same kinds of children.
TEST(CrashScenarioDetails, AccessViolationAtZeroAndNullRead) {
  SKIP_UNDER_SANITIZER();
  ChildRun run = run_child("null_read");
  ASSERT_EQ(run.records.size(), 1u);
  TestRecord r = read_record(read_file(run.pending + "/" + run.records[0]));
  EXPECT_EQ(r.get("signal"), "3221225477");
  EXPECT_EQ(r.get("fault_addr"), "0x0");
  // The innermost frame is the faulting instruction, inside the function that read.
  EXPECT_EQ(r.frames[0], hex_of(std::stoull(r.regs[16].substr(4), nullptr, 16)));
}

TEST(CrashScenarioDetails, AssertLogsBeforeTheTrap) {
  ChildRun run = run_child("assert");
  ASSERT_EQ(run.records.size(), 1u);
  TestRecord r = read_record(read_file(run.pending + "/" + run.records[0]));
  // The assert text must already be in the log when the trap is taken, or the record would lack
  // the reason for it.
  EXPECT_NE(r.log_tail.find("assert triggered: never"), std::string::npos);
  // The breakpoint is reported at the trap byte itself.
  u64 rip = std::stoull(r.regs[16].substr(4), nullptr, 16);
  // The breakpoint instruction is one byte and the saved rip points after it: with rip 0x1001 the
  // reported address is 0x1000.
  EXPECT_EQ(r.get("fault_addr"), hex_of(rip - 1));
}

// Defined by the linker at the start of the program image; its address is what counts, not its
// content.
extern char __executable_start;

TEST(CrashScenarioDetails, WatchdogRecordDescribesTheStuckThread) {
  SKIP_UNDER_SANITIZER();
  ChildRun run = run_child("watchdog");
  ASSERT_EQ(run.records.size(), 1u);  // the abort that follows adds nothing
  TestRecord r = read_record(read_file(run.pending + "/" + run.records[0]));
  EXPECT_EQ(r.get("fault_addr"), "0x0");
  // The stuck thread was spinning: its innermost frame lies in crash_child_spin. The program is
  // position-independent, so compare offsets from the executable's base in each process.
  u64 exe_base = 0;
  // Takes the first module line naming this program and reads its leading field, the base address,
  // as hex.
  for (auto& m : r.modules) {
    if (m.find("test_lib_crash") == std::string::npos) continue;
    exe_base = std::stoull(m.substr(0, m.find(' ')), nullptr, 16);
    break;
  }
  ASSERT_NE(exe_base, 0u);
  ASSERT_FALSE(r.frames.empty());
  // Both processes run the same file, so the function's offset measured here also holds in the
  // child, even though each is loaded at a different base.
  u64 spin_offset = (u64)(uintptr_t)&crash_child_spin - (u64)(uintptr_t)&__executable_start;
  // In unsigned arithmetic an address below the base wraps to a huge offset, which the upper bound
  // below then rejects.
  u64 frame_offset = std::stoull(r.frames[0], nullptr, 16) - exe_base;
  EXPECT_GE(frame_offset, spin_offset);
  EXPECT_LT(frame_offset, spin_offset + 64);
  EXPECT_NE(r.get("thread"), "<missing>");
}

TEST(CrashScenarioDetails, FatalThenCrashKeepsOneRecordWithTheError) {
  SKIP_UNDER_SANITIZER();
  ChildRun run = run_child("fatal_then_crash");
  ASSERT_EQ(run.records.size(), 1u);
  TestRecord r = read_record(read_file(run.pending + "/" + run.records[0]));
  // The message's newline is turned into a space, so the error stays on one line.
  EXPECT_EQ(r.get("error"), "device removed reason 0x887a0005");
  // The later crash decides the signal name, while the error text from the earlier fatal report is
  // kept beside it.
  EXPECT_EQ(r.get("signal_name"), "EXCEPTION_ACCESS_VIOLATION");
  // error comes after the session text and before thread.
  EXPECT_EQ(r.index_of("error") + 1, r.index_of("thread"));
}

TEST(CrashScenarioDetails, CrashInsideCaptureWritesNoRecord) {
  SKIP_UNDER_SANITIZER();
  ChildRun run = run_child("fatal_faults");
  // The capture must not swallow its own fault: the child still has to die of SIGSEGV.
  ASSERT_TRUE(WIFSIGNALED(run.status));
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  // The fatal path held the guard when its own copy faulted: no record, no partial record.
  std::vector<std::string> pending = list_dir(run.pending);
  EXPECT_TRUE(pending.empty()) << (pending.empty() ? "" : pending[0]);
  // The fault's text report still went out.
  EXPECT_NE(run.std_err.find("Exception: ACCESS_VIOLATION"), std::string::npos) << run.std_err;
}

TEST(CrashScenarioDetails, WrappedLogRingGivesTheLast64KiB) {
  ChildRun run = run_child("abort_wrapped");
  ASSERT_EQ(run.records.size(), 1u);
  TestRecord r = read_record(read_file(run.pending + "/" + run.records[0]));
  ASSERT_EQ(r.log_tail_count, 65536u);
  // The space after the number matters: "filler 1 " cannot match "filler 10 " or "filler 19 ", so
  // the next check really looks for an early line.
  EXPECT_NE(r.log_tail.find("filler 79 "), std::string::npos);
  EXPECT_EQ(r.log_tail.find("filler 1 "), std::string::npos);
  EXPECT_EQ(r.log_tail.substr(r.log_tail.size() - 1), "\n");
  EXPECT_EQ(r.get("lane"), "-1");
}

// ---------------------------------------------------------------------------------------------
// Reader

TEST(CrashRecordParse, Numbers) {
  // A 0x or 0X prefix selects hex, a leading minus is allowed, and reading stops at the first
  // character that is no digit. "12ab" therefore gives 12, and an empty number gives 0.
  struct {
    const char* text;
    i64 value;
  } cases[] = {{"0x1F", 31}, {"31", 31}, {"-31", -31}, {"0x", 0}, {"", 0}, {"-", 0}, {"0X1f", 31}, {"12ab", 12}};
  for (auto& c : cases) EXPECT_EQ(crash_parse_number(c.text, (u32)strlen(c.text)), c.value) << c.text;
}

TEST(CrashRecordParse, FieldsModulesTailAndEnd) {
  std::string text =
      "qxcrash 1\nid 00112233445566778899aabbccddeeff\nlane -1\nsignal 3221225477\nfault_addr 0x10\n"
      "project_hash 98028dcaa5bbb42cz\nunknown_key x y\nframe 0x1000\nframe 0x2000\n"
      "module 0x400000 0x2000 - /opt/my games/bin/game\nmodule 0x7f00 0x10 abcd /lib/x.so\n"
      "log_tail 5\nab\ncd\nend\nframe 0x3000\n";
  Arena* arena = ARENA_CREATE(MB(1), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  CrashRecordView v;
  ASSERT_TRUE(crash_record_parse(text.data(), (u32)text.size(), &allocator, &v));
  EXPECT_EQ(v.version, 1u);
  EXPECT_TRUE(v.complete);
  EXPECT_EQ(v.lane, -1);
  EXPECT_EQ(v.signal, 3221225477u);
  EXPECT_EQ(v.fault_addr, 0x10u);
  // The hash is hex without a prefix, and the stray 'z' after it in the input is ignored.
  EXPECT_EQ(v.project_hash, 0x98028dcaa5bbb42cull);
  ASSERT_EQ(v.frame_count, 2u);  // the line after "end" is ignored
  EXPECT_EQ(v.frames[1], 0x2000u);
  ASSERT_EQ(v.module_count, 2u);
  EXPECT_EQ(v.modules[0].base, 0x400000u);
  // A dash in the id field means there is none and is read as an empty id.
  EXPECT_EQ(v.modules[0].id.len, 0u);
  EXPECT_EQ(std::string(v.modules[0].path.ptr, v.modules[0].path.len), "/opt/my games/bin/game");
  EXPECT_EQ(std::string(v.modules[1].id.ptr, v.modules[1].id.len), "abcd");
  EXPECT_EQ(std::string(v.log_tail.ptr, v.log_tail.len), "ab\ncd");

  // The tail claims 100 bytes but only 5 follow, as in a record cut off while being written.
  // Parsing still succeeds with what is there, and complete tells the caller that the end line is
  // absent.
  std::string no_end = "qxcrash 1\nsignal 5\nlog_tail 100\nshort";
  ASSERT_TRUE(crash_record_parse(no_end.data(), (u32)no_end.size(), &allocator, &v));
  EXPECT_FALSE(v.complete);
  EXPECT_EQ(std::string(v.log_tail.ptr, v.log_tail.len), "short");
  // A record without a lane line reads as -1, so it cannot be mistaken for lane 0.
  EXPECT_EQ(v.lane, -1);

  // The header word must match in full; a longer word that merely starts with it is refused.
  std::string wrong = "qxcrashx 1\nend\n";
  EXPECT_FALSE(crash_record_parse(wrong.data(), (u32)wrong.size(), &allocator, &v));
  arena_allocator_destroy(arena);
}

// ---------------------------------------------------------------------------------------------
// Session context

TEST(CrashSession, ContextLines) {
  Arena* arena = ARENA_CREATE(MB(1), KB(64));
  Allocator allocator;
  arena_allocator(&allocator, arena);
  SessionIdentity id{SESSION_BUILD_PUBLISH, 0, 0, 0};
  SessionDesc desc{};
  desc.app_kind = SESSION_APP_GAME_PUBLISH;
  String s = session_context_write(&id, &desc, &allocator);
  std::string text(s.value, s.len);
  // rfind with position 0 tests for a prefix, so this pins the first six lines and their order.
  // The zero project_hash in desc is replaced by the build's hash, while the other zero ids are
  // written out as 16 digits.
  EXPECT_EQ(text.rfind("app_kind game_publish\nbuild_kind publish\nengine_sha 0000000000000000\n"
                       "session 0000000000000000\nmachine 0000000000000000\nproject_hash 98028dcaa5bbb42c\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\ncpu_cores "), std::string::npos);  // present even without os_init's facts
  EXPECT_NE(text.find("\nram_mb "), std::string::npos);

  // Neither 7 nor 9 is a known kind; both must be written as "unknown", with no name looked up
  // outside the known ones.
  desc.app_kind = 7;
  id.build_kind = 9;
  desc.game_title = "Two\nLines\x7f";
  desc.command = "play --fast";
  desc.project_hash = 0x12;
  id.machine = 0xfeedull;
  s = session_context_write(&id, &desc, &allocator);
  text.assign(s.value, s.len);
  EXPECT_EQ(text.rfind("app_kind unknown\nbuild_kind unknown\ncommand play --fast\n", 0), 0u) << text;
  // The newline and the 0x7F character each become a space, which explains the blank before the
  // line's end.
  EXPECT_NE(text.find("\ngame_title Two Lines \n"), std::string::npos);
  // A non-zero hash from the caller takes the place of the build's, padded with zeros to 16
  // digits.
  EXPECT_NE(text.find("\nproject_hash 0000000000000012\n"), std::string::npos);
  EXPECT_NE(text.find("\nmachine 000000000000feed\n"), std::string::npos);
  EXPECT_EQ(text.find("gpu_"), std::string::npos);
  arena_allocator_destroy(arena);
}

TEST(CrashSession, BuildIdentityAndScale) {
  // These expectations pin the values built into this program, so a new version number has to be
  // entered here too.
  EXPECT_STREQ(qx_build_version(), "0.7.1.002");
  EXPECT_STREQ(qx_build_tag(), "");
  EXPECT_STREQ(qx_product_name(), "Pellimore");
  EXPECT_FALSE(qx_build_telemetry_off());
  EXPECT_EQ(session_scale_percent(1.25f), 125);
  EXPECT_EQ(session_scale_percent(0.0f), 100);
  EXPECT_EQ(session_scale_percent(-2.0f), 100);
  // Cutting off the fraction would give 100, so this fixes rounding to the nearest percent. Zero
  // and negative scales fall back to 100.
  EXPECT_EQ(session_scale_percent(1.005f), 101);
}

TEST(CrashSession, DirsInitRefusesTooLongRoots) {
  // A root this long, like an empty one, must be refused with false and not silently shortened
  // into some other path.
  std::string long_root(1022, 'a');
  EXPECT_FALSE(crash_dirs_init_at(long_root.c_str()));
  EXPECT_FALSE(crash_dirs_init_at(""));
}

// ---------------------------------------------------------------------------------------------
// Names, formatting and threads (in this process)

TEST(CrashCapture, SignalsMapToExceptionCodes) {
  // A hand-made context stands in for a real fault: RIP supplies the exception address, and RSP
  // lets a fault address be judged against the stack.
  ucontext_t uc{};
  uc.uc_mcontext.gregs[REG_RIP] = 0x1000;
  uc.uc_mcontext.gregs[REG_RSP] = 0x7ff000100000;
  struct Case {
    int sig, si_code;
    u64 addr, err;
    u32 code;
    u64 access;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0, 0x4, 0xC0000005u, CRASH_ACCESS_READ},
      {SIGSEGV, SEGV_ACCERR, 0x10, 0x6, 0xC0000005u, CRASH_ACCESS_WRITE},
      {SIGSEGV, SEGV_ACCERR, 0x1000, 0x15, 0xC0000005u, CRASH_ACCESS_EXECUTE},
      {SIGSEGV, SEGV_MAPERR, 0x7ff000100000 - 8, 0x6, 0xC00000FDu, CRASH_ACCESS_WRITE},
      {SIGBUS, BUS_ADRALN, 0, 0, 0x80000002u, 0},
      {SIGBUS, BUS_ADRERR, 0, 0, 0xC0000006u, 0},
      {SIGILL, ILL_ILLOPN, 0, 0, 0xC000001Du, 0},
      {SIGILL, ILL_PRVOPC, 0, 0, 0xC0000096u, 0},
      {SIGFPE, FPE_INTDIV, 0, 0, 0xC0000094u, 0},
      {SIGFPE, FPE_INTOVF, 0, 0, 0xC0000095u, 0},
      {SIGFPE, FPE_FLTDIV, 0, 0, 0xC000008Eu, 0},
      {SIGFPE, FPE_FLTSUB, 0, 0, 0xC000008Cu, 0},
      {SIGTRAP, TRAP_TRACE, 0, 0, 0x80000004u, 0},
  };
  for (auto& c : cases) {
    siginfo_t info{};
    info.si_signo = c.sig;
    info.si_code = c.si_code;
    info.si_addr = (void*)(uintptr_t)c.addr;
    uc.uc_mcontext.gregs[REG_ERR] = (greg_t)c.err;
    CrashExceptionPointers e;
    ASSERT_TRUE(crash_exception_from_signal(c.sig, &info, &uc, &e));
    EXPECT_EQ(e.code, c.code) << c.sig << " " << c.si_code;
    // For memory faults the first parameter is the kind of access and the second the address
    // touched; e.address remains the instruction's address, 0x1000, for all rows.
    if (c.sig == SIGSEGV) {
      EXPECT_EQ(e.params[0], c.access);
      EXPECT_EQ(e.params[1], c.addr);
    }
    EXPECT_EQ(e.address, 0x1000u);
  }
  siginfo_t info{};
  CrashExceptionPointers e;
  // A signal that is no fault is refused, so no exception is made up for it.
  EXPECT_FALSE(crash_exception_from_signal(SIGUSR1, &info, &uc, &e));
  // The two name tables differ: the long name for this code is the general "EXCEPTION", while the
  // short one is specific.
  EXPECT_STREQ(crash_exception_name(0xC0000095u), "EXCEPTION");
  EXPECT_STREQ(crash_exception_short_name(0xC0000095u), "INT_OVERFLOW");
  EXPECT_STREQ(crash_exception_short_name(0x12345678u), "UNKNOWN_EXCEPTION");
  EXPECT_STREQ(crash_exception_name(0xC0000374u), "STATUS_HEAP_CORRUPTION");
}

// Has C linkage so that the trace shows this plain name; a C++ name would appear with its
// parameter list.
extern "C" __attribute__((noinline)) int crash_test_known_function(int x) { return x * 3 + 1; }

TEST(CrashCapture, StackTraceText) {
  SKIP_UNDER_SANITIZER();
  static char buffer[CRASH_STACK_TRACE_BUFFER_SIZE];
  u64 in_exe = (u64)(uintptr_t)&crash_test_known_function;
  u64 in_libc = (u64)(uintptr_t)&write;
  u64 nowhere = 0x10;
  u64 addresses[3] = {in_exe, in_libc, nowhere};
  // Without symbol answers: module plus offset, or the bare address.
  u32 n = crash_format_stack_trace(buffer, sizeof buffer, addresses, 3, 1);
  // The final argument 1 skips in_exe, yet numbering begins at 0 with the libc address. An address
  // in no module is printed bare.
  std::string text(buffer, n);
  EXPECT_EQ(text.rfind("\n===== STACK TRACE =====\n  [0] libc.so.6+0x", 0), 0u) << text;
  EXPECT_NE(text.find("\n  [1] 0x10\n=======================\n"), std::string::npos) << text;
  // With the symbol engine: module!symbol+0xdisplacement (file:line).
  ASSERT_TRUE(crash_symbols_load(addresses, 1));
  // Symbols are loaded only after the first trace, whose expected text has no symbol names. The
  // function's own start address gives a displacement of 0.
  n = crash_format_stack_trace(buffer, sizeof buffer, addresses, 1, 0);
  text.assign(buffer, n);
  EXPECT_NE(text.find("  [0] test_lib_crash!crash_test_known_function+0x0 (test_crash.cpp:"), std::string::npos)
      << text;
  // A small buffer cuts the text.
  char small[20];
  // Of the 20 bytes one goes to the terminator, so 19 characters are reported as written.
  EXPECT_EQ(crash_format_stack_trace(small, sizeof small, addresses, 1, 0), 19u);
}

TEST(CrashCapture, HoldsAnotherThreadAndWalksItsStack) {
  SKIP_UNDER_SANITIZER();
  // Both flags are shared by the whole process, so they are reset before the thread starts; a 1
  // left in g_spin_inside would end the wait too early.
  g_spin_stop = 0;
  g_spin_inside = 0;
  std::atomic<u64> tid{0};
  std::thread t([&] {
    tid = os_current_thread_id();
    crash_child_spin();
  });
  wait_until_spinning();
  // Thread id 0 and the calling thread itself are both refused; a thread cannot hold itself still
  // and go on to read its own stack.
  EXPECT_EQ(crash_thread_context(0, nullptr), nullptr);
  static CrashContext ctx, scratch;
  EXPECT_EQ(crash_thread_context(os_current_thread_id(), &ctx), nullptr);
  // The thread stays held from here until crash_thread_resume, so its registers and stack do not
  // change during the walk.
  CrashThreadHandle* h = crash_thread_context(tid.load(), &ctx);
  ASSERT_NE(h, nullptr);
  u64 frames[32];
  u32 n = crash_stack_walk(&scratch, &ctx, frames, 32);
  // Resume comes before the stop flag and the join, since a held thread could not see the flag and
  // join would wait for ever. The check on n follows the join, because leaving the test with a
  // joinable std::thread ends the program.
  crash_thread_resume(h);
  g_spin_stop = 1;
  t.join();
  ASSERT_GE(n, 2u);
  u64 spin = (u64)(uintptr_t)&crash_child_spin;
  EXPECT_GE(frames[0], spin);
  EXPECT_LT(frames[0], spin + 64);
  EXPECT_EQ(crash_lane_of_thread(0), -1);
}

// ---------------------------------------------------------------------------------------------
// The writer called directly (this process's writer is armed on a temp folder)

TEST(CrashRecordWrite, NamesSessionTextAndMissingContext) {
  char tmpl[] = "/tmp/qx_crash_write_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::shared_ptr<void> cleanup(nullptr, [dir](void*) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
  std::string pending = dir + "/crashes/pending";
  // The folders below the temp folder do not exist yet, so preparing must create them; the two
  // trailing slashes must be gone from the stored path.
  ASSERT_TRUE(crash_record_prepare((pending + "//").c_str()));
  // The writer is armed once per process and keeps its first folder, so another test in this
  // process could not arm it elsewhere. The crash children are unaffected, as each starts the
  // program anew.
  EXPECT_TRUE(crash_record_prepare("/nonexistent/ignored"));  // already armed
  EXPECT_EQ(std::string(crash_writer()->folder), pending);

  // The text has 11 characters and no final newline, so the writer must end the last line itself
  // or "thread" would run into it.
  crash_set_session_text("k1 v1\nk2 v2", 11);
  std::string name = "NAME\x01WITH\x7f" + std::string(80, 'x');
  // Starts at a value that cannot be right, so the 0 below proves that the writer set it.
  u32 frames = 99;
  // With a null context there is nothing to take registers or a stack from, so the record is
  // complete but has no reg or frame lines.
  crash_record_write(5, name.c_str(), 0x1234, nullptr, 77, -1, &frames);
  EXPECT_EQ(frames, 0u);
  std::string path = pending + "/" + crash_writer()->id + ".qxcrash";
  TestRecord r = read_record(read_file(path));
  ASSERT_TRUE(r.ok);
  // Control characters become spaces and the name is cut at 64: "NAME WITH " takes 10 characters,
  // leaving room for 54 of the 80 x's.
  EXPECT_EQ(r.get("signal_name"), ("NAME WITH " + std::string(80, 'x')).substr(0, 64));
  EXPECT_EQ(r.index_of("k1"), r.index_of("log_file") + 1);
  EXPECT_EQ(r.get("k2"), "v2");
  EXPECT_EQ(r.index_of("k2") + 1, r.index_of("thread"));
  EXPECT_EQ(r.get("thread"), "0x4d");
  EXPECT_EQ(r.get("lane"), "-1");
  EXPECT_EQ(r.get("fault_addr"), "0x1234");
  EXPECT_TRUE(r.regs.empty());
  EXPECT_TRUE(r.frames.empty());

  // An empty session slot adds nothing; a second record replaces the first under the same id.
  crash_set_session_text(nullptr, 0);
  crash_record_write(6, "", 0, nullptr, 1, 3, &frames);
  r = read_record(read_file(path));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.index_of("log_file") + 1, r.index_of("thread"));
  EXPECT_EQ(r.get("signal"), "6");
  EXPECT_EQ(r.get("signal_name"), "");
  EXPECT_EQ(r.get("lane"), "3");
  EXPECT_EQ(list_dir(pending).size(), 1u);
  // The last-record link must follow the replacement and not keep the first record's content.
  EXPECT_EQ(read_file(dir + "/crashes/last.qxcrash"), read_file(path));
}
