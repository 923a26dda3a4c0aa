// Helpers of the tests that start the program or the test application as a child: reading a
// child's output, counting lines in it, waiting for its exit, the environment it gets, and an Xvfb
// server of the test's own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace entry_test {

// The whole file, or "" when it cannot be opened.
inline std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// How many times `needle` stands in `text`.
inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The child's exit code (128 + the signal when a signal ended it); -1 when it is still running after
// `seconds`, and then it is killed. -1 at once for a child that never started (pid -1 or 0): a kill
// of -1 would reach every process this one may signal, a kill of 0 its whole process group.
inline int wait_exit(pid_t pid, int seconds) {
  if (pid <= 0) return -1;
  int status = 0;
  for (int i = 0; i < seconds * 100; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// The environment of every child: this one's, less XDG, HOME, QX_ (but for the watchdog's limit, which
// a loaded test machine needs) and DISPLAY, plus `extra`.
inline std::vector<std::string> child_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "XDG_", 4) != 0 && strncmp(*e, "HOME=", 5) != 0 &&
        (strncmp(*e, "QX_", 3) != 0 || strncmp(*e, "QX_WATCHDOG_S=", 14) == 0) &&
        strncmp(*e, "DISPLAY=", 8) != 0)
      env.push_back(*e);
  return env;
}

// Starts Xvfb with one screen of `screen` (e.g. "1920x1080x24"), its log in dir/xvfb.log, and waits
// for the display number it picks (-displayfd). Returns ":N", or "" when it did not start (then
// *pid is 0).
inline std::string xvfb_start(const std::string& dir, const char* screen, pid_t* pid) {
  *pid = 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  // The write end goes to Xvfb under its own number.
  int wfd = fcntl(fds[1], F_DUPFD, 10);
  close(fds[1]);
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", std::to_string(wfd), "-screen", "0", screen,
                                   "-nolisten",     "tcp",        "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string log = dir + "/xvfb.log";
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) *pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  close(wfd);
  std::string number;
  char c;
  while (*pid && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    if (*pid) kill(*pid, SIGTERM), waitpid(*pid, nullptr, 0);
    *pid = 0;
    return "";
  }
  return ":" + number;
}

}  // namespace entry_test
