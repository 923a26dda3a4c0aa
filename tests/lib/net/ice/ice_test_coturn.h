#pragma once
// Debian's coturn as a TURN server on 127.0.0.1 for the ICE tests: long-term credentials
// user/pass in realm example.org, loopback peers allowed, no TLS, killed when the record goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/base/base_types.h"

static const char* const kIceTestTurnServer = "/usr/bin/turnserver";

struct IceTestCoturn {
  pid_t pid = -1;
  u16 port = 0;
  u16 tls_port = 0;       // set with cert and key: TLS listener
  bool own_tls_port = false;
  std::string cert, key;  // PEM files of the server's certificate and key
  std::string pidfile;

  // A loopback port free for UDP and for TCP alike (the server listens on both).
  static u16 free_port() {
    for (int tries = 0; tries < 50; tries++) {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(s, (sockaddr*)&a, sizeof(a));
      socklen_t n = sizeof(a);
      getsockname(s, (sockaddr*)&a, &n);
      int t = socket(AF_INET, SOCK_STREAM, 0);
      const bool tcp_free = t >= 0 && bind(t, (sockaddr*)&a, sizeof(a)) == 0;
      if (t >= 0) close(t);
      close(s);
      if (tcp_free) return ntohs(a.sin_port);
    }
    return 0;
  }
  // Starts the server on a free port with a relay port range of its own (tag keeps two servers of
  // one test program apart). A server on a port it picked that does not answer within ten seconds
  // is started again on another (a port taken between the pick and the server's bind).
  bool start(u32 tag = 0) {
    const bool own_port = port == 0;
    for (int attempt = 0; attempt < 3; attempt++) {
      if (own_port) port = free_port();
      if (launch(tag) && wait_ready()) return true;
      stop();
      if (!own_port) break;
    }
    return false;
  }
  bool launch(u32 tag) {
    u16 relay_low = (u16)(50000 + ((getpid() + tag * 7) % 700) * 20);
    std::string listen = "--listening-port=" + std::to_string(port);
    std::string min_port = "--min-port=" + std::to_string(relay_low);
    std::string max_port = "--max-port=" + std::to_string(relay_low + 19);
    pidfile = "/tmp/qx_ice_coturn_" + std::to_string(getpid()) + "_" + std::to_string(tag) + ".pid";
    std::string pid_arg = "--pidfile=" + pidfile;
    std::vector<std::string> args = {kIceTestTurnServer, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                     listen, min_port, max_port, "--lt-cred-mech", "--user=user:pass",
                                     "--realm=example.org", "--allow-loopback-peers", "--no-dtls", "--no-cli",
                                     "--log-file=/dev/null", "--no-stdout-log", pid_arg};
    if (cert.empty()) {
      args.push_back("--no-tls");
    } else {
      if (!tls_port || own_tls_port) {
        tls_port = free_port();
        own_tls_port = true;
      }
      args.push_back("--tls-listening-port=" + std::to_string(tls_port));
      args.push_back("--cert=" + cert);
      args.push_back("--pkey=" + key);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back((char*)a.c_str());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
      execv(kIceTestTurnServer, argv.data());
      _exit(127);
    }
    return pid > 0;
  }
  // Until the server answers a STUN Binding request on its port: a test whose first allocation
  // went out before the server listened waits out the client's retransmission back-off, and on a
  // loaded machine the server can take seconds to start. False when the server exits first.
  bool wait_ready() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    bool ready = false;
    for (int attempt = 0; attempt < 100 && !ready; attempt++) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      // Binding request: type 0x0001, no attributes, the magic cookie, a transaction id.
      unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
      for (int i = 8; i < 20; i++) req[i] = (unsigned char)(attempt + i);
      sendto(s, req, sizeof req, 0, (sockaddr*)&to, sizeof to);
      pollfd p = {s, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        unsigned char resp[512];
        const ssize_t n = recv(s, resp, sizeof resp, 0);
        ready = n >= 20 && resp[0] == 0x01 && resp[1] == 0x01;
      }
    }
    close(s);
    return ready;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    unlink(pidfile.c_str());
    pid = -1;
  }
  ~IceTestCoturn() { stop(); }
};
