// Helpers of the network tests: temporary folders, child processes (argument vectors only),
// bounded waits, raw loopback sockets and a scripted resolver.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/net/os_net_resolve.h"

extern char** environ;

namespace nettest {

inline u64 now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

inline void sleep_ms(u32 ms) { usleep(ms * 1000); }

// Polls pred every millisecond until it holds or timeout_ms passes.
template <typename F>
inline bool wait_until(F pred, u32 timeout_ms) {
  u64 end = now_ms() + timeout_ms;
  for (;;) {
    if (pred()) return true;
    if (now_ms() >= end) return pred();
    sleep_ms(1);
  }
}

struct TempDir {
  std::string path;
  TempDir() {
    char templ[] = "/tmp/qx_net_test_XXXXXX";
    char* p = mkdtemp(templ);
    path = p ? p : "";
  }
  ~TempDir() {
    if (path.empty()) return;
    std::string cmd = path;
    pid_t pid;
    const char* argv[] = {"/bin/rm", "-rf", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/rm", nullptr, nullptr, (char* const*)argv, environ) == 0) waitpid(pid, nullptr, 0);
  }
  std::string file(const char* name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

inline bool write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return true;
}

// A child process: argument vector, standard output and error to a file, standard input from a
// pipe the test writes (or /dev/null).
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;
  int status = -1;

  bool start(const std::vector<std::string>& args, const std::string& out_path, bool with_stdin) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipefd[2] = {-1, -1};
    if (with_stdin) {
      if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (with_stdin) {
      close(pipefd[0]);
      stdin_fd = pipefd[1];
    }
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  void write_stdin(const std::string& text) {
    if (stdin_fd >= 0) {
      ssize_t r = write(stdin_fd, text.data(), text.size());
      (void)r;
    }
  }
  void close_stdin() {
    if (stdin_fd >= 0) close(stdin_fd);
    stdin_fd = -1;
  }
  // True once the process has ended (status kept).
  bool poll_exit() {
    if (pid < 0) return true;
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = st;
      pid = -1;
      return true;
    }
    return false;
  }
  bool wait_exit(u32 timeout_ms) { return wait_until([&] { return poll_exit(); }, timeout_ms); }
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  void kill_now() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      pid = -1;
    }
    close_stdin();
  }
  ~Child() { kill_now(); }
};

// Runs a program to its end (at most timeout_ms); its exit code, or -1.
inline int run(const std::vector<std::string>& args, const std::string& out_path, u32 timeout_ms = 20000) {
  Child c;
  if (!c.start(args, out_path, false)) return -1;
  if (!c.wait_exit(timeout_ms)) return -1;
  return c.exit_code();
}

// A blocking IPv4 loopback listener with the given backlog; its port in *port.
inline int raw_listen(int backlog, u16* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback TCP port that is free at the call (nothing holds it after: a test that needs it
// refused holds a RefusedPort instead).
inline u16 free_port() {
  u16 port = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&a, sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr*)&a, &len);
  port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A loopback port that refuses connections for as long as the record lives: its socket stays
// bound without listening, so no other socket of the machine (another test's listener on port 0)
// is given the port while a test counts on the refusal.
struct RefusedPort {
  int fd = -1;
  u16 port = 0;
  RefusedPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) return;
    port = ntohs(a.sin_port);
  }
  ~RefusedPort() {
    if (fd >= 0) close(fd);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
};

// A loopback port that answers nothing: a listener whose backlog of 0 is already taken by one
// connection, so further SYNs are dropped. Keeps its sockets until destroyed.
struct SilentPort {
  int listener = -1;
  int filler = -1;
  u16 port = 0;
  SilentPort() {
    listener = raw_listen(0, &port);
    filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(filler, (sockaddr*)&a, sizeof(a));
  }
  ~SilentPort() {
    if (filler >= 0) close(filler);
    if (listener >= 0) close(listener);
  }
};

inline NetResolvedEntry entry_v4(const char* ip, u16 port) {
  NetResolvedEntry e = {};
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  e.family = AF_INET;
  e.length = sizeof(a);
  memcpy(e.address, &a, sizeof(a));
  return e;
}

inline NetResolvedEntry entry_v6(const char* ip, u16 port) {
  NetResolvedEntry e = {};
  sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  e.family = AF_INET6;
  e.length = sizeof(a);
  memcpy(e.address, &a, sizeof(a));
  return e;
}

// A resolver that answers with a fixed list, optionally after a gate opens.
struct ScriptedResolver {
  std::vector<NetResolvedEntry> entries;
  u32 error = 0;
  volatile u32 gate_closed = 0;  // while set, lookups wait (bounded by 10 s)
  volatile u32 calls = 0;
  volatile u32 finished = 0;

  static u32 resolve(void* user, const char* host, const char* service, NetResolvedList* out) {
    ScriptedResolver* r = (ScriptedResolver*)user;
    __atomic_add_fetch(&r->calls, 1, __ATOMIC_ACQ_REL);
    wait_until([&] { return __atomic_load_n(&r->gate_closed, __ATOMIC_ACQUIRE) == 0; }, 10000);
    out->count = 0;
    for (const NetResolvedEntry& e : r->entries) {
      if (out->count < NET_RESOLVED_MAX) out->entries[out->count++] = e;
    }
    __atomic_add_fetch(&r->finished, 1, __ATOMIC_ACQ_REL);
    return r->error;
  }
  void install() { net_lookup_set_resolver(resolve, this); }
  ~ScriptedResolver() { net_lookup_set_resolver(nullptr, nullptr); }
};

}  // namespace nettest
