// The program started as a child process through the real entry point with a test application
// (never on a display: windows are the X11 tests' own).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "entry_test_util.h"

using entry_test::count_of;

namespace {

struct ChildRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

std::string read_all(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

class EntryTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/qx_entry_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }

  // Starts the test application; `until` (when not empty) is awaited in its output before
  // `signal_number` is sent.
  ChildRun run(std::vector<std::string> args, const std::string& until = "", int signal_number = 0,
              const std::vector<std::string>& extra_env = {}) {
    ChildRun r;
    std::string out = dir + "/out.txt";
    std::vector<std::string> env_strings = {"XDG_STATE_HOME=" + dir + "/state", "XDG_DATA_HOME=" + dir + "/data",
                                            "XDG_CONFIG_HOME=" + dir + "/config", "HOME=" + dir};
    for (char** e = environ; *e; e++)
      if (strncmp(*e, "XDG_", 4) != 0 && strncmp(*e, "HOME=", 5) != 0 && strncmp(*e, "QX_", 3) != 0 &&
          strncmp(*e, "DISPLAY=", 8) != 0)
        env_strings.push_back(*e);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), QX_TEST_APP_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, QX_TEST_APP_PATH, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    if (rc != 0) return r;
    if (!until.empty()) {
      for (int i = 0; i < 1000 && read_all(out).find(until) == std::string::npos; i++) usleep(10000);
      kill(pid, signal_number);
    }
    int status = 0;
    // Bounded wait: the child is killed after 60 s.
    for (int i = 0; i < 6000; i++) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (i == 5999) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      usleep(10000);
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.output = read_all(out);
    return r;
  }
};

// The dt of every "test_app: frame" line, in order.
std::vector<std::string> frame_dt_bits(const std::string& out) {
  std::vector<std::string> v;
  const std::string key = "dt_bits ";
  for (size_t at = out.find("test_app: frame "); at != std::string::npos; at = out.find("test_app: frame ", at + 1)) {
    size_t d = out.find(key, at);
    size_t end = out.find(' ', d + key.size());
    v.push_back(out.substr(d + key.size(), end - d - key.size()));
  }
  return v;
}

TEST_F(EntryTest, LanesRunStartUpOnceAndEveryFrameInLockstep) {
  // The exit asked for in frame 4 is acted on at the end of frame 5: frames 0..5 run.
  ChildRun r = run({"--no-gpu", "--fixed-dt", "--lanes", "3", "--test-exit-at", "4"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Starting with 3 lanes of "), std::string::npos) << r.output;
  for (int lane = 0; lane < 3; lane++)
    EXPECT_NE(r.output.find("test_app: lane " + std::to_string(lane) + " init 1 frames 6"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("test_app: init_count 3 bad 0"), std::string::npos) << r.output;
  std::vector<std::string> dts = frame_dt_bits(r.output);
  ASSERT_EQ(dts.size(), 6u) << r.output;
  for (auto& d : dts) EXPECT_EQ(d, "3c888889");  // 1/60 s exactly, every frame
}

TEST_F(EntryTest, NoGpuRunIsPacedAtTenFramesPerSecond) {
  ChildRun r = run({"--no-gpu", "--lanes", "1", "--test-exit-at", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<u_int64_t> us;
  for (size_t at = r.output.find("dt_us "); at != std::string::npos; at = r.output.find("dt_us ", at + 1))
    us.push_back(strtoull(r.output.c_str() + at + 6, nullptr, 10));
  ASSERT_EQ(us.size(), 5u) << r.output;
  // The wait after frame 0 starts the deadline chain (a first deadline is "now"); frames 2, 3 and
  // 4 each wait for the next 100 ms deadline, so frames 1..4 span at least 300 ms.
  EXPECT_GE(us[1] + us[2] + us[3] + us[4], 300000u - 10u) << r.output;
}

TEST_F(EntryTest, SignalsAskTheLoopToExitWithCodeZero) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    ChildRun r = run({"--no-gpu", "--lanes", "2"}, "test_app: frame 2 ", sig);
    EXPECT_EQ(r.exit_code, 0) << "signal " << sig << "\n" << r.output;
    EXPECT_NE(r.output.find("test_app: lane 1 init 1"), std::string::npos) << r.output;
  }
}

TEST_F(EntryTest, WorkingFolderIsTheProgramsFolder) {
  ChildRun r = run({"--no-gpu", "--fixed-dt", "--test-exit-at", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string app = QX_TEST_APP_PATH;
  std::string folder = app.substr(0, app.rfind('/'));
  char real[4096];
  ASSERT_NE(realpath(folder.c_str(), real), nullptr);
  EXPECT_NE(r.output.find(std::string("test_app: cwd ") + real + "\n"), std::string::npos) << r.output;
}

TEST_F(EntryTest, CommandsFileRunsConsoleCommandsOnTheMainThread) {
  std::string script = dir + "/script.txt";
  FILE* f = fopen(script.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("# a comment\n  log warn net hello from script\n\nnot_a_command 1\nquit\n", f);
  fclose(f);
  ChildRun r = run({"--no-gpu", "--lanes", "1", "--commands", script});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("WARN"), std::string::npos);
  EXPECT_NE(r.output.find("script:0: hello from script"), std::string::npos) << r.output;
  EXPECT_EQ(count_of(r.output, "test_app: frame "), 1) << r.output;  // quit before the first drain point
  ChildRun missing = run({"--no-gpu", "--commands", dir + "/none.txt"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("--commands: the file "), std::string::npos) << missing.output;
}

TEST_F(EntryTest, ACommandsFileThatIsNotTextIsRefusedOnce) {
  std::string script = dir + "/program.bin";
  FILE* f = fopen(script.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const char bytes[] = "\x7f" "ELF\x02\x01\x01\x00\x00\x00\nquit\n\xff\xfe\n";
  fwrite(bytes, 1, sizeof(bytes) - 1, f);
  fclose(f);
  ChildRun r = run({"--no-gpu", "--lanes", "1", "--commands", script});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(count_of(r.output, "--commands: the file " + script + " is not text (byte 7 is a NUL)"), 1) << r.output;
  EXPECT_EQ(count_of(r.output, "unknown command"), 0) << r.output;
  EXPECT_EQ(count_of(r.output, "test_app: frame "), 0) << r.output;
}

// A script whose lines would not fit the console queue is refused whole before anything starts
// (queued, it stopped the program on the queue's out-of-memory assertion).
TEST_F(EntryTest, ACommandsFileLargerThanTheConsoleQueueIsRefusedWhole) {
  std::string script = dir + "/long.txt";
  FILE* f = fopen(script.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 200000; i++) fputs("wait 1\n", f);
  fputs("quit\n", f);
  fclose(f);
  ChildRun r = run({"--no-gpu", "--lanes", "1", "--commands", script});
  EXPECT_EQ(r.exit_code, 1) << r.output.substr(0, 4000);
  EXPECT_EQ(count_of(r.output, "--commands: the file " + script + " holds more console lines than the queue takes"), 1)
      << r.output.substr(0, 4000);
  EXPECT_EQ(count_of(r.output, "test_app: frame "), 0) << r.output.substr(0, 4000);
}

// --help lists every option the program's sources read (the engine's and the game's), with the
// value each takes, and ends with 0 before anything starts.
TEST_F(EntryTest, HelpListsEveryOptionTheSourcesRead) {
  ChildRun r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output.find("Usage: test_entrypoint_app [options]\n"), 0u) << r.output;
  EXPECT_NE(r.output.find("\n  --seed <N> "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  --offscreen "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("--test-exit-at"), std::string::npos) << r.output;  // test hooks stay out
  EXPECT_EQ(r.output.find("--headless"), std::string::npos) << r.output;      // removed flags too
  EXPECT_EQ(count_of(r.output, "test_app: frame "), 0) << r.output;
  // Every option named in a lookup of src/ (qx_has_arg, qx_arg_value, tt_args_have,
  // tt_args_value, tt_has_flag) is listed.
  std::string cmd = std::string("grep -rhoE '(qx_has_arg|qx_arg_value|tt_has_flag)\\(\"--[a-z0-9-]+\"|tt_args_(have|value)\\([^\"]*\"--[a-z0-9-]+\"' '") +
                    QX_SOURCE_DIR + "/src' | grep -oE '\"--[a-z0-9-]+\"' | tr -d '\"' | sort -u";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  u_int32_t seen = 0;
  const char* removed[] = {"--headless", "--headless-gpu", "--no-graphics"};
  while (fgets(line, sizeof line, p)) {
    std::string option(line);
    while (!option.empty() && option.back() == '\n') option.pop_back();
    bool hidden = false;
    for (const char* x : removed) hidden |= option == x;
    seen++;
    if (!hidden) {
      EXPECT_NE(r.output.find("\n  " + option + " "), std::string::npos) << option << " is not in --help";
    }
  }
  pclose(p);
  EXPECT_GT(seen, 20u);
}

// The application exchanges host messages with a python3 host on a socketpair named in QX_HOST_FD:
// the host reads the hello and the first frame, answers with its hello and two messages that reach
// tt_app_on_host_message, then stops reading and is dropped with one line.
TEST_F(EntryTest, HostMessagesWithAFakeHostAcrossFrames) {
  int fds[2], to_host[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(pipe(to_host), 0);
  fcntl(to_host[1], F_SETFD, FD_CLOEXEC);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);  // the host keeps only its own end and its stdin
  std::string cmd = std::string("exec /usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/engine/host_channel/host_codec.py peer " +
                    std::to_string(fds[1]) + " <&" + std::to_string(to_host[0]);
  FILE* host = popen(cmd.c_str(), "r");
  ASSERT_TRUE(host);
  close(fds[1]);
  close(to_host[0]);
  fcntl(fds[0], F_SETFD, 0);  // the application inherits its end
  ChildRun r = run({"--no-gpu", "--test-host", "--test-exit-at", "3000"}, "", 0,
                   {"QX_HOST_FD=" + std::to_string(fds[0])});
  close(fds[0]);
  close(to_host[1]);
  std::string seen;
  char line[65536];
  while (fgets(line, sizeof line, host)) seen += line;
  pclose(host);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(seen.find("0 0 0 3412000000000000 "), std::string::npos) << seen.substr(0, 200);
  EXPECT_NE(seen.find("20 0 0 6672616d65 "), std::string::npos) << seen.substr(0, 200);
  EXPECT_EQ(count_of(r.output, "test_app: host message 10 3132333435363738"), 1) << r.output;
  EXPECT_EQ(count_of(r.output, "test_app: host message 10 6162636465666768"), 1) << r.output;
  EXPECT_EQ(count_of(r.output, "is dropped"), 1) << r.output;
}

// --record-video without a path ends the run at the first frame with code 1 (a GPU is needed for
// the attempt: the test application's fake layer).
TEST_F(EntryTest, RecordVideoWithoutAPathEndsTheFirstFrame) {
  ChildRun r = run({"--test-gpu", "--offscreen", "--record-video"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("--record-video wants an output path (out.mp4)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("video recording could not start (reason above); exiting"), std::string::npos) << r.output;
  EXPECT_EQ(count_of(r.output, "test_app: frame "), 1) << r.output;
}

TEST_F(EntryTest, RefusalsEndWithTheirExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"--headless", "--no-gpu"}, 1, "--headless was removed: use --offscreen (renders, no window) or --no-gpu (no GPU device)"},
      {{"--embed", "--offscreen"}, 1, "--embed presents into Vezezo's game view: it cannot run with --offscreen or --no-gpu"},
      {{"--embed"}, 2, "embed: --embed needs the QX_EMBED_PIPE channel; only Vantro Vezezo starts a game this way"},
      {{"--offscreen"}, 1, "qx_init: no GPU device could be created; exiting"},
      {{"--no-gpu", "--xr"}, 1, "xr: QxAppConfig.xr is REQUIRED, but the app runs without a GPU; exiting"},
      {{"--no-gpu", "--xr-sim"}, 1, "xr: QxAppConfig.xr is REQUIRED, but the app runs without a GPU; exiting"},
      {{"--no-gpu", "--max-fps", "0"}, 1, "--max-fps needs a rate in frames per second, got '0'"},
      {{"--no-gpu", "\xff\xfe"}, 1, "command line: an argument is not valid UTF-8"},
      // The command line: an unknown option, a missing value, a stray word (exit 2).
      {{"--no-gpu", "--bogus"}, 2, "unknown option --bogus; --help lists the options"},
      {{"--no-gpu", "--max-fps"}, 2, "--max-fps needs a value: --max-fps <rate>"},
      {{"--seed", "--no-gpu"}, 2, "--seed needs a value: --seed <N>"},
      {{"--no-gpu", "stray"}, 2, "unexpected argument 'stray' (options start with --)"},
      // No display for a window: the way out is named.
      {{"--lanes", "1"}, 1, "Failed to create window: no display; start with --offscreen to render without a window, or --no-gpu"},
  };
  for (const Case& c : cases) {
    ChildRun r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.message << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(count_of(r.output, "test_app: frame "), 0) << r.output;
  }
  // --no-xr wins over --xr and --xr-sim in any order.
  ChildRun r = run({"--xr", "--no-gpu", "--no-xr", "--xr-sim", "--fixed-dt", "--test-exit-at", "0"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

}  // namespace
