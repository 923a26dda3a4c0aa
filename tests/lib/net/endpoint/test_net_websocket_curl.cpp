// The server WebSocket's HTTP refusals as curl sees them: every refusal of the upgrade request
// (400, 404, 426 with the version it takes, 431 past 8192 bytes of head, 503 when every slot is
// taken), each answered once and the connection closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_websocket.h"
#include "os/net/os_tcp_listener.h"

using namespace eptest;

namespace {

// Runs the real curl program against a WebSocket endpoint on a loopback TCP port and checks the
// raw reply text. A test builds a world, which opens the listener and attaches it to the server
// endpoint, then calls curl(), which pumps that endpoint until the program exits. The tests
// compare status line and headers, and the last one first fills the session slots with idle
// connections.
struct CurlWorld : World {
  TcpListener* listener = nullptr;
  u32 port = 0;
  explicit CurlWorld(u32 max_sessions = 0) {
    // Has to come before listen(); 0 keeps the limit World already has.
    if (max_sessions) server_config.max_sessions = max_sessions;
    listen();
    listener = os_tcp_listen_plain("127.0.0.1", 0);
    port = os_tcp_listener_port(listener);
    net_endpoint_set_tcp_listener(&server.ep, listener);
  }
  ~CurlWorld() {
    // The endpoint goes before the listener it was given; the base destructor runs after this one
    // and finds live cleared.
    if (server.live) net_endpoint_free(&server.ep);
    server.live = false;
    if (listener) os_tcp_listener_close(listener);
  }
  // Runs curl -i with the arguments while the endpoint is pumped; its output (head and body).
  std::string curl(const std::string& args, const char* path = "/qx") {
    const std::string command = "curl -i -s --http1.1 --max-time 20 " + args + " 'http://127.0.0.1:" +
                                std::to_string(port) + path + "' 2>&1";
    std::string out;
    std::atomic<bool> done{false};
    // Reading the pipe blocks until curl exits, while the server advances only through tick(), so
    // curl gets its own thread. That thread alone writes out, and it is read only after join().
    std::thread runner([&] {
      FILE* p = popen(command.c_str(), "r");
      char buf[4096];
      size_t n;
      while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      if (p) pclose(p);
      done = true;
    });
    // At least 1 ms a round makes 25 seconds or more, longer than curl's own limit of 20, so a
    // server that never answers still ends the loop.
    for (u32 i = 0; i < 25000 && !done; i++) {
      tick();
      poll(nullptr, 0, 1);
    }
    runner.join();
    return out;
  }
};

// Leaves out Sec-WebSocket-Version so that each case adds its own; the trailing space lets more
// arguments follow.
const char kUpgrade[] =
    "-H 'Upgrade: websocket' -H 'Connection: Upgrade' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
    "-H 'Sec-WebSocket-Protocol: qx1' ";

bool have_curl() { return system("command -v curl >/dev/null 2>&1") == 0; }

}  // namespace

TEST(NetWebSocketCurl, EveryRefusalOfTheUpgrade) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  const std::string v13 = "-H 'Sec-WebSocket-Version: 13' ";
  // 8300 bytes of filler pass 8192 alone, whatever else curl sends.
  const std::string big = "-H 'X-Filler: " + std::string(8300, 'a') + "' ";
  struct Row {
    const char* name;
    std::string args;
    const char* status;
    const char* line;  // a header line the reply must hold (or null)
  } rows[] = {
      {"no upgrade headers", v13, "HTTP/1.1 400 Bad Request\r\n", nullptr},
      {"POST", std::string("-X POST ") + kUpgrade + v13, "HTTP/1.1 400 Bad Request\r\n", nullptr},
      {"without the qx1 subprotocol",
       "-H 'Upgrade: websocket' -H 'Connection: Upgrade' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' " + v13,
       "HTTP/1.1 400 Bad Request\r\n", nullptr},
      {"version 8", std::string(kUpgrade) + "-H 'Sec-WebSocket-Version: 8' ", "HTTP/1.1 426 Upgrade Required\r\n",
       "Sec-WebSocket-Version: 13\r\n"},
      {"a head past 8192 bytes", std::string(kUpgrade) + v13 + big, "HTTP/1.1 431 Request Header Fields Too Large\r\n",
       nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CurlWorld w;
    const std::string out = w.curl(r.args);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.rfind(r.status, 0), 0u) << out;
    if (r.line) {
      EXPECT_NE(out.find(r.line), std::string::npos) << out;
    }
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
    // Searching from 1 skips the status line at 0, so a match would be a second reply.
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;  // one reply
  }
  {
    SCOPED_TRACE("another path");
    CurlWorld w;
    const std::string out = w.curl(std::string(kUpgrade) + v13, "/game");
    EXPECT_EQ(out.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << out;
  }
}

// Every slot taken (a server of one session keeps 16 more for handshakes): 503.
TEST(NetWebSocketCurl, FullServerAnswers503) {
  if (!have_curl()) GTEST_SKIP() << "curl is not installed";
  CurlWorld w(1);
  std::vector<int> held;
  // 1 + 16 = 17 connections that send nothing, so none completes its handshake.
  for (u32 i = 0; i < 17; i++) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((u16)w.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
    held.push_back(fd);
  }
  // connect() can succeed from the kernel's backlog before the server accepts, so pump until all
  // 17 are counted.
  for (u32 i = 0; i < 5000 && w.server.ep.websocket_sessions < 17; i++) {
    w.tick();
    poll(nullptr, 0, 1);
  }
  ASSERT_EQ(w.server.ep.websocket_sessions, 17u);
  const std::string out = w.curl(std::string(kUpgrade) + "-H 'Sec-WebSocket-Version: 13'");
  EXPECT_EQ(out.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << out;
  // Held open until curl has its answer, as closing earlier could free a slot.
  for (int fd : held) close(fd);
}
