// Child processes: command lines and argument vectors, the environment block, the announced pipe
// as the only extra inherited descriptor, standard-stream pipes, non-blocking reads and writes,
// exit codes, group kills of a child with a grandchild, and reads of standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "os/core/os_core.h"
#include "os/process/os_process.h"
#include "os/process/process_test_util.h"

namespace {

// The path is used bare as the first element of an argument vector, and only through
// quoted_child() in a command line, because only a command line gets split.
const char* kChild = QX_TEST_CHILD;

// The quotes keep a path with spaces in one argument when the command line is split.
std::string quoted_child() { return std::string("\"") + kChild + "\""; }

// Drains stdout (and stderr when piped separately) until the child ends; bounded to 10 s.
struct RunResult {
  std::string out, err;
  // Stays at -100 when the child has not ended within the loop, a value distinct from exit codes 0
  // to 255 and from the -1 of an empty record.
  int code = -100;
};

// Reads both pipes in turn, so a child that fills one of them is not stuck while the parent waits
// on the other. The record is closed on every path, so the caller must take what it needs from p
// beforehand.
RunResult run_to_end(OsProcess* p) {
  RunResult r;
  char buf[4096];
  for (int i = 0; i < 10000; ++i) {
    u32 n = os_pipe_read(os_process_stdout(p), buf, sizeof buf);
    r.out.append(buf, n);
    u32 e = os_pipe_read(os_process_stderr(p), buf, sizeof buf);
    r.err.append(buf, e);
    i32 code = 0;
    // The exit is asked for only after both reads gave 0. A wait result of 0 means ended, and 1
    // means still running.
    if (n == 0 && e == 0 && os_process_wait(p, &code) == 0) {
      // Collect what arrived between the last read and the exit.
      while ((n = os_pipe_read(os_process_stdout(p), buf, sizeof buf)) > 0) r.out.append(buf, n);
      while ((e = os_pipe_read(os_process_stderr(p), buf, sizeof buf)) > 0) r.err.append(buf, e);
      r.code = code;
      break;
    }
    // Sleeps only in idle rounds; while data flows the next read follows at once.
    if (n == 0 && e == 0) usleep(1000);
  }
  os_process_close(p);
  return r;
}

// Without env pairs the child gets the parent's environment. The check is EXPECT_NE because
// gtest's ASSERT_ macros need a function that returns void. After a failed start the run goes on
// with an empty record, for which the wait reports an end with code -1.
RunResult run_command(const std::string& command, const OsEnvPair* env = nullptr, u32 env_count = 0) {
  OsProcessDesc d{};
  d.command = command.c_str();
  d.stdio_pipes = 1;
  d.env = env;
  d.env_count = env_count;
  OsProcess p = os_process_start_ex(&d);
  EXPECT_NE(p.process, 0) << command;
  return run_to_end(&p);
}

// A zombie counts as dead, since a killed process keeps its /proc entry until it is reaped. The
// name in parentheses may itself contain ')', so the last one is searched for and the state letter
// sits two characters on: in "42 (sh) Z 1" the parenthesis is at 6 and the state at 8.
bool process_alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string line;
  std::getline(f, line);
  size_t close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] != 'Z';
}

// Polls for about 2 s, because a signalled process does not vanish at once. That is far below the
// 30 s the sleeping children last, so their own end cannot make a test pass.
bool wait_dead(int pid) {
  for (int i = 0; i < 2000; ++i) {
    if (!process_alive(pid)) return true;
    usleep(1000);
  }
  return false;
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/qx_proc_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

}  // namespace

TEST(OsProcess, CommandLineSplitFollowsWindowsRules) {
  // Backslashes count only before a quote. An odd one makes the quote literal, so say\"hi\" gives
  // say"hi". In a\\"b c" the pair shrinks to one backslash and the quote opens a quoted part,
  // giving a\b c, while a\\b keeps both. A doubled quote inside quotes gives one literal quote,
  // and an empty line gives no arguments.
  struct Case {
    const char* command;
    std::vector<std::string> args;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"D:/Tools/x y.exe\" --out a/b", {"D:/Tools/x y.exe", "--out", "a/b"}},
      {"p \"a b\"  c", {"p", "a b", "c"}},
      {"p say\\\"hi\\\"", {"p", "say\"hi\""}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\\b", {"p", "a\\\\b"}},
      {"p \"\"", {"p", ""}},
      {"p \"x\"\"y\"", {"p", "x\"y"}},
      {"  p\t a ", {"p", "a"}},
      {"", {}},
  };
  Arena* arena = arena_create(MB(1), 0);
  Allocator a;
  arena_allocator(&a, arena);
  for (const Case& c : cases) {
    char* out[16] = {};
    u32 n = os_command_line_split(c.command, out, 16, &a);
    // The count must match before the loop, which uses it to index c.args.
    ASSERT_EQ(n, c.args.size()) << c.command;
    for (u32 i = 0; i < n; ++i) EXPECT_EQ(out[i], c.args[i]) << c.command;
  }
  // The split allocates from this arena, so it is destroyed only after the comparisons.
  arena_destroy(arena);
}

TEST(OsProcess, ArgumentsWithSpacesAndQuotesReachTheChildUnchanged) {
  // Single quotes have no meaning to the splitter and arrive as characters, and "" arrives as an
  // empty argument instead of being dropped.
  RunResult r = run_command(quoted_child() + " args \"a b\" \"say \\\"hi\\\"\" plain \"\" 'single'");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[a b]\n[say \"hi\"]\n[plain]\n[]\n['single']\n");

  // An argument vector is passed as given: nothing is ever read by a shell.
  TempDir dir;
  std::string marker = dir.path + "/pwned";
  // Holds three shell forms, each of which would create the marker file if a shell ran the text.
  // The missing file and the unexpanded * and $HOME show that none did.
  std::string evil = "; touch " + marker + " $(touch " + marker + ") `touch " + marker + "`";
  const char* argv[] = {kChild, "args", evil.c_str(), "*", "$HOME"};
  OsProcessDesc d{};
  d.argv = argv;
  d.argc = 5;
  d.stdio_pipes = 1;
  OsProcess p = os_process_start_ex(&d);
  ASSERT_NE(p.process, 0);
  r = run_to_end(&p);
  EXPECT_EQ(r.out, "[" + evil + "]\n[*]\n[$HOME]\n");
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(OsProcess, EnvironmentPairsReplaceRemoveAndAdd) {
  setenv("QX_PROC_KEEP", "kept", 1);
  setenv("QX_PROC_GONE", "present", 1);
  setenv("QX_PROC_SWAP", "old", 1);
  // A value replaces the variable of that name or adds a new one, and a null value removes it. An
  // equals sign inside a value is kept.
  OsEnvPair env[] = {{"QX_PROC_SWAP", "new"}, {"QX_PROC_GONE", nullptr}, {"QX_PROC_NEW", "a b=c"}, {"qx_proc_keep", "lower"}};
  RunResult r = run_command(quoted_child() + " env QX_PROC_KEEP QX_PROC_GONE QX_PROC_SWAP QX_PROC_NEW qx_proc_keep", env, 4);
  EXPECT_EQ(r.code, 0);
  // Names are case-sensitive here: qx_proc_keep is a variable of its own.
  EXPECT_EQ(r.out, "QX_PROC_KEEP=kept\nQX_PROC_GONE unset\nQX_PROC_SWAP=new\nQX_PROC_NEW=a b=c\nqx_proc_keep=lower\n");

  // No pairs and no announced pipe: the parent's environment as it is.
  r = run_command(quoted_child() + " env QX_PROC_GONE");
  // The earlier removal touched only that child's block; the parent still holds the variable.
  EXPECT_EQ(r.out, "QX_PROC_GONE=present\n");

  // A pair that is not UTF-8 stops the start.
  LogCapture log;
  // The bytes FF and FE occur nowhere in valid UTF-8. The failure is logged twice, once for the
  // pair and once for the command whose start it stopped.
  OsEnvPair bad[] = {{"QX_BAD", "\xff\xfe"}};
  OsProcessDesc d{};
  std::string cmd = quoted_child() + " exit 0";
  d.command = cmd.c_str();
  d.env = bad;
  d.env_count = 1;
  OsProcess p = os_process_start_ex(&d);
  EXPECT_EQ(p.process, 0);
  EXPECT_TRUE(log.has("os_process_start_ex: env pair 'QX_BAD' is not valid UTF-8"));
  EXPECT_TRUE(log.has("os_process_start_ex: environment block failed for '" + cmd + "'"));
  // The environment belongs to the whole test process, so later tests would inherit these names.
  unsetenv("QX_PROC_KEEP");
  unsetenv("QX_PROC_GONE");
  unsetenv("QX_PROC_SWAP");
}

TEST(OsProcess, AnnouncedPipeIsTheOnlyExtraInheritedDescriptor) {
  // A descriptor the parent opened without close-on-exec must not leak.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  std::string cmd = quoted_child() + " announce QX_TEST_PIPE \"progress bytes\"";
  OsProcessDesc d{};
  d.command = cmd.c_str();
  // Asks for a pipe whose write end the child inherits, with its descriptor number in this
  // variable. The parent reads from handle_pipe_read.
  d.handle_env_name = "QX_TEST_PIPE";
  OsProcess p = os_process_start_ex(&d);
  ASSERT_NE(p.process, 0);
  ASSERT_NE(p.handle_pipe_read, OS_HANDLE_NONE);
  std::string got;
  char buf[64];
  i32 code = -1;
  // "progress bytes" has 14 characters. The read returns 0 when nothing waits, so the loop polls,
  // for about 5 s at most.
  for (int i = 0; i < 5000 && got.size() < 14; ++i) {
    got.append(buf, os_pipe_read(p.handle_pipe_read, buf, sizeof buf));
    usleep(1000);
  }
  EXPECT_EQ(got, "progress bytes");
  for (int i = 0; i < 5000 && os_process_wait(&p, &code) == 1; ++i) usleep(1000);
  EXPECT_EQ(code, 0);
  os_process_close(&p);

  // The child sees 0, 1, 2 and the announced pipe, nothing else.
  cmd = quoted_child() + " fds";
  OsProcessDesc f{};
  f.command = cmd.c_str();
  f.stdio_pipes = 1;
  f.handle_env_name = "QX_TEST_PIPE";
  OsProcess q = os_process_start_ex(&f);
  ASSERT_NE(q.process, 0);
  // Checked before run_to_end, which closes the record.
  OsHandle announced_read = q.handle_pipe_read;
  EXPECT_TRUE(os_handle_is_pipe(announced_read));
  RunResult r = run_to_end(&q);
  std::istringstream lines(r.out);
  std::vector<int> fds;
  for (std::string l; std::getline(lines, l);) fds.push_back(atoi(l.c_str()));
  // A leaked descriptor would show up as a fifth line. The child leaves out the one it opened to
  // list the folder.
  ASSERT_EQ(fds.size(), 4u) << r.out;
  EXPECT_EQ(fds[0], 0);
  EXPECT_EQ(fds[1], 1);
  EXPECT_EQ(fds[2], 2);
  // The number of the announced pipe is not fixed, only that it lies above the standard streams.
  EXPECT_GE(fds[3], 3);
  // Has to stay open until both children have started, or there would be nothing to leak.
  close(leak);
}

TEST(OsProcess, StandardStreamsAndNonBlockingPipes) {
  // Input reaches the child; output comes back; nothing waiting reads as 0 at once.
  std::string cmd = quoted_child() + " echo";
  OsProcessDesc d{};
  d.command = cmd.c_str();
  d.stdio_pipes = 1;
  OsProcess p = os_process_start_ex(&d);
  ASSERT_NE(p.process, 0);
  char buf[128];
  // The child writes nothing before it has read our input: a read that blocked would never return.
  EXPECT_EQ(os_pipe_read(os_process_stdout(&p), buf, sizeof buf), 0u);
  // Starts at 99 so that the 0 below proves the call sets it even for an empty write.
  u32 written = 99;
  EXPECT_TRUE(os_pipe_write(os_process_stdin(&p), "x", 0, &written));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(os_pipe_write(os_process_stdin(&p), "hello", 5, &written));
  EXPECT_EQ(written, 5u);
  // The echo child reads until end of input. With this end left open it would not exit, and
  // run_to_end would use up all its rounds.
  os_handle_close(&p.stdin_write);
  RunResult r = run_to_end(&p);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.code, 0);

  // A child that does not read: the pipe fills and then accepts 0 bytes without blocking.
  cmd = quoted_child() + " sleep";
  d.command = cmd.c_str();
  p = os_process_start_ex(&d);
  ASSERT_NE(p.process, 0);
  std::vector<char> block(16384, 'z');
  u64 total = 0;
  bool filled = false;
  // At most 64 blocks of 16384 bytes, 1 MiB in all. A write may accept part of a block, so the
  // accepted counts are summed, and success with 0 accepted means the pipe is full.
  for (int i = 0; i < 64 && !filled; ++i) {
    ASSERT_TRUE(os_pipe_write(os_process_stdin(&p), block.data(), (u32)block.size(), &written));
    total += written;
    filled = written == 0;
  }
  EXPECT_TRUE(filled);
  EXPECT_GE(total, (u64)OS_PIPE_BUFFER_SIZE);
  os_process_kill(&p);
  // Killing also empties the record, as closing does.
  EXPECT_EQ(p.process, 0);

  // Writing to a pipe whose reader is gone fails instead of raising SIGPIPE.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_FALSE(os_pipe_write(fds[1], "x", 1, &written));
  EXPECT_FALSE(os_handle_write(fds[1], "x", 1));
  close(fds[1]);
  EXPECT_FALSE(os_pipe_write(OS_HANDLE_NONE, "x", 1, &written));
  EXPECT_EQ(os_pipe_read(OS_HANDLE_NONE, buf, sizeof buf), 0u);
}

TEST(OsProcess, ErrorStreamSharedSeparateOrAloneWithNullOutput) {
  // With no separate error pipe both streams share one, and the child flushes "out" first, which
  // fixes the order "outerr". With standard output sent to null, the error text arrives through
  // the stdout pipe, hence in out.
  struct Case {
    u32 stderr_pipe, stdout_to_null;
    const char* out;
    const char* err;
  } cases[] = {{0, 0, "outerr", ""}, {1, 0, "out", "err"}, {0, 1, "err", ""}};
  std::string cmd = quoted_child() + " split";
  for (const Case& c : cases) {
    OsProcessDesc d{};
    d.command = cmd.c_str();
    d.stdio_pipes = 1;
    d.stderr_pipe = c.stderr_pipe;
    d.stdout_to_null = c.stdout_to_null;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.process, 0);
    RunResult r = run_to_end(&p);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(OsProcess, ExitCodesAndWaitOnRunningOrEmptyRecords) {
  for (int code : {0, 7, 255}) {
    RunResult r = run_command(quoted_child() + " exit " + std::to_string(code));
    EXPECT_EQ(r.code, code);
  }
  std::string cmd = quoted_child() + " sleep";
  OsProcessDesc d{};
  d.command = cmd.c_str();
  OsProcess p = os_process_start_ex(&d);
  ASSERT_NE(p.process, 0);
  // An arbitrary value that shows a wait on a running child leaves the code untouched.
  i32 code = 1234;
  EXPECT_EQ(os_process_wait(&p, &code), 1);
  EXPECT_EQ(code, 1234);
  os_process_kill(&p);
  OsProcess empty{};
  // An empty record counts as ended, so a loop that waits for an exit stops on it; the code is
  // then -1.
  EXPECT_EQ(os_process_wait(&empty, &code), 0);
  EXPECT_EQ(code, -1);

  // The working folder is the one asked for.
  TempDir dir;
  cmd = quoted_child() + " cwd";
  d = OsProcessDesc{};
  d.command = cmd.c_str();
  d.cwd = dir.path.c_str();
  d.stdio_pipes = 1;
  p = os_process_start_ex(&d);
  RunResult r = run_to_end(&p);
  char real[4096];
  // getcwd reports the path with symbolic links resolved, so the expected path is resolved too in
  // case /tmp is a link.
  ASSERT_TRUE(realpath(dir.path.c_str(), real));
  EXPECT_EQ(r.out, std::string(real) + "\n");
}

TEST(OsProcess, FailedStartsAreLoggedAndReturnAnEmptyRecord) {
  LogCapture log;
  struct Case {
    std::string command;
    std::string message;
  } cases[] = {
      {"/nonexistent/qx-program --x", "os_process_start_ex: CreateProcessW failed for '/nonexistent/qx-program --x' (error 2)"},
      {"qx-no-such-program-on-path", "os_process_start_ex: CreateProcessW failed for 'qx-no-such-program-on-path' (error 2)"},
      {"prog \xc3\x28", "os_process_start_ex: command or cwd is not valid UTF-8: 'prog \xc3\x28'"},
  };
  // Messages are compared as whole lines. In the last case C3 opens a two-byte UTF-8 sequence, but
  // 28 is no continuation byte.
  for (const Case& c : cases) {
    OsProcessDesc d{};
    d.command = c.command.c_str();
    d.stdio_pipes = 1;
    OsProcess p = os_process_start_ex(&d);
    EXPECT_EQ(p.process, 0);
    // Pipes were requested, yet a failed start hands back no handle that the caller would have to
    // close.
    EXPECT_EQ(p.stdout_read, OS_HANDLE_NONE);
    EXPECT_TRUE(log.has(c.message)) << log.all();
  }
}

TEST(OsProcess, KillEndsTheWholeGroupIncludingGrandchildren) {
  // Runs the same check for both ways to end the group: an explicit kill, and a close with
  // kill_on_close set.
  for (int use_close : {0, 1}) {
    TempDir dir;
    std::string pids = dir.path + "/pids";
    std::string cmd = quoted_child() + " family " + pids;
    OsProcessDesc d{};
    d.command = cmd.c_str();
    d.kill_on_close = (u32)use_close;
    OsProcess p = os_process_start_ex(&d);
    ASSERT_NE(p.process, 0);
    int child = 0, grandchild = 0;
    // The child writes the file only after its fork, so it may be absent or still empty here. A
    // failed parse leaves grandchild at 0 and the loop tries again.
    for (int i = 0; i < 5000 && grandchild == 0; ++i) {
      std::ifstream f(pids);
      if (f) f >> child >> grandchild;
      if (grandchild == 0) usleep(1000);
    }
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(child, p.process);
    EXPECT_TRUE(process_alive(grandchild));
    if (use_close) {
      os_process_close(&p);  // kill_on_close: closing ends the job
    } else {
      os_process_kill(&p);
    }
    EXPECT_TRUE(wait_dead(child));
    // The grandchild is a separate process that would sleep on if the signal reached only its
    // parent.
    EXPECT_TRUE(wait_dead(grandchild));
  }
}

TEST(OsProcess, ClosingWithoutKillOnCloseLeavesTheChildRunning) {
  std::string cmd = quoted_child() + " sleep";
  OsProcessDesc d{};
  d.command = cmd.c_str();
  OsProcess p = os_process_start_ex(&d);
  ASSERT_NE(p.process, 0);
  // Copied first, because closing sets the field to 0.
  int pid = p.process;
  os_process_close(&p);
  EXPECT_EQ(p.process, 0);
  EXPECT_TRUE(process_alive(pid));
  // Nothing else holds the child any more, so it is ended by hand instead of sleeping out its 30
  // s.
  kill(pid, SIGKILL);
  EXPECT_TRUE(wait_dead(pid) || true);
}

TEST(OsProcess, ChildDiesWithTheThreadThatStartedIt) {
  struct Ctx {
    std::string cmd;
    int pid;
  } ctx{quoted_child() + " sleep", 0};
  OsThread* t = os_thread_start(
      [](void* user) {
        Ctx* c = (Ctx*)user;
        OsProcessDesc d{};
        d.command = c->cmd.c_str();
        // The record is neither closed nor killed here, so the child's death has to come from the
        // end of this thread.
        OsProcess p = os_process_start_ex(&d);
        c->pid = p.process;
      },
      &ctx);
  ASSERT_TRUE(t);
  // The join makes ctx.pid ready to read and keeps ctx alive for as long as the thread uses it.
  ASSERT_TRUE(os_thread_join(t, 0));
  ASSERT_GT(ctx.pid, 0);
  EXPECT_TRUE(wait_dead(ctx.pid));
}

TEST(OsProcess, StandardInputReadsWithoutBlocking) {
  char buf[16];
  // Starts at 1 so that the first read has to clear it.
  b32 ended = 1;
  // A pipe: waiting bytes are read, an empty open pipe gives 0, a closed writer ends it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(os_stdin_read_from(fds[0], buf, sizeof buf, &ended), 0u);
  EXPECT_EQ(ended, 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // Room for 2 of the 3 bytes: "ab" is taken and "c" stays for the next read.
  EXPECT_EQ(os_stdin_read_from(fds[0], buf, 2, &ended), 2u);
  EXPECT_EQ(os_stdin_read_from(fds[0], buf, sizeof buf, &ended), 1u);
  close(fds[1]);
  EXPECT_EQ(os_stdin_read_from(fds[0], buf, sizeof buf, &ended), 0u);
  EXPECT_EQ(ended, 1);
  close(fds[0]);
  // A redirected file: read to its end, then ended.
  char path[] = "/tmp/qx_stdin_XXXXXX";
  int file = mkstemp(path);
  ASSERT_EQ(write(file, "hey", 3), 3);
  // Writing left the offset at the end of the file, so without the rewind the first read would
  // find nothing.
  lseek(file, 0, SEEK_SET);
  // Only the name goes away; the open descriptor still reads the data.
  unlink(path);
  EXPECT_EQ(os_stdin_read_from(file, buf, sizeof buf, &ended), 3u);
  // The end is reported by the read that finds no bytes, not by the one that takes the last of
  // them.
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(os_stdin_read_from(file, buf, sizeof buf, &ended), 0u);
  EXPECT_EQ(ended, 1);
  close(file);
  // Anything else (a character device stands in for the console) gives 0 without an end.
  int dev = open("/dev/zero", O_RDONLY);
  // /dev/zero has bytes for every reader, so a result of 0 shows that the kind of descriptor
  // decides, not whether data waits.
  EXPECT_EQ(os_stdin_read_from(dev, buf, sizeof buf, &ended), 0u);
  EXPECT_EQ(ended, 0);
  EXPECT_FALSE(os_handle_is_pipe(dev));
  close(dev);
  EXPECT_EQ(os_handle_from_number(7), 7);
  // 0x80000000 is one above the largest signed 32-bit value, 2147483647, so it maps to no handle
  // instead of wrapping to a negative number.
  EXPECT_EQ(os_handle_from_number(0x80000000ull), OS_HANDLE_NONE);
}
