// HTTP keep-alive requests per second over loopback against a small in-process server: the
// client's GETs on one reused connection, beside curl fetching the same URL 200 times in one run
// (one connection, kept alive), timed as a whole.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "os/core/os_core.h"
#include "os/http/os_http.h"
#include "os/system/os_files.h"

// Answers every request on each accepted connection with a 2-byte body until the client leaves.
static int start_server() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&a, sizeof(a));
  listen(fd, 16);
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr*)&a, &len);
  std::thread([fd] {
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::string buf;
        char tmp[4096];
        static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        for (;;) {
          ssize_t n = recv(c, tmp, sizeof(tmp), 0);
          if (n <= 0) break;
          buf.append(tmp, (size_t)n);
          size_t end;
          while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
            buf.erase(0, end + 4);
            if (send(c, reply, sizeof(reply) - 1, MSG_NOSIGNAL) < 0) break;
          }
        }
        close(c);
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

static int g_port = 0;
static std::string bench_url() {
  if (!g_port) g_port = start_server();
  return "http://127.0.0.1:" + std::to_string(g_port) + "/x";
}

static void BM_QxKeepAliveGet(benchmark::State& state) {
  std::string u = bench_url();
  for (auto _ : state) {
    HttpRequest* r = os_http_get(u.c_str());
    while (os_http_poll(r) == HTTP_STATE_RUNNING) os_yield();
    benchmark::DoNotOptimize(os_http_status(r));
    os_http_release(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QxKeepAliveGet)->UseRealTime();

static void BM_Curl200KeepAlive(benchmark::State& state) {
  std::string u = bench_url();
  std::string cmd = "curl -s -o /dev/null";
  for (int i = 0; i < 200; i++) cmd += " -o /dev/null '" + u + "'";
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_Curl200KeepAlive)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
