/*
 * Drives one server endpoint in real time against a Python process. open() builds the network
 * path, starts the endpoint and then the script; step() moves signalling lines and datagrams once;
 * run_until() repeats step() until a condition or a deadline. The processes exchange text lines
 * over two pipes, and on_line() passes ICE lines to the agent or answers an rtc line with our
 * offer and the token. World lends its configs, token writer and server Side, while its clock is
 * overwritten with real time. Ask have_tools() before open(), which fails the test when something
 * is lacking.
 */
#pragma once
// An aiortc peer (Debian's python3-aiortc, rtc_aiortc_peer.py) as the joining client of our host
// endpoint: the peer in its own network namespace joined to ours by a veth pair (the ICE agent drops
// loopback addresses), our host on an ICE endpoint over a UDP socket in our namespace, the caller
// carrying the ICE and rtc lines. Shared by the interop test and the end-to-end benchmark; needs
// root and `ip netns`.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "../ice/ice_test_netns.h"
#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/ice/net_ice.h"
#include "rtc_test_io.h"

namespace rtc_aiortc {

using namespace eptest;
using namespace ice_netns;

// Starts the script inside the namespace with its stdin and stdout on pipes. True means the fork
// worked; a script that cannot start shows up later as a peer that says nothing.
inline bool start_script(Child* child, const std::string& ns, const std::string& script) {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) return false;
  child->pid = fork();
  if (child->pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Without this the child would hold the write end of its own stdin and never see it end.
    close(in[1]);
    close(out[0]);
    execlp("ip", "ip", "netns", "exec", ns.c_str(), "/usr/bin/python3", script.c_str(), (char*)nullptr);
    // Reached only when execlp fails. _exit leaves without running the exit handlers and output
    // buffers copied from the test process.
    _exit(127);
  }
  close(in[0]);
  // Our copy of the write end must go, or reading from the peer would never reach the end after it
  // exits.
  close(out[1]);
  child->to = in[1];
  child->from = out[0];
  // Reads return at once when the peer has said nothing, so step() keeps its pace.
  fcntl(child->from, F_SETFL, O_NONBLOCK);
  return child->pid > 0;
}

// The string must come in empty, as an empty one at the end means success. The first check that
// fails sets the reason.
inline bool have_tools(std::string* why) {
  if (geteuid() != 0)
    *why = "needs root for network namespaces (run the tests with sudo)";
  else if (run("ip netns list") != 0)
    *why = "`ip netns` is unavailable (package iproute2)";
  else if (system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") != 0)
    *why = "aiortc is not installed (package python3-aiortc)";
  return why->empty();
}

// Test bytes i * 13 + seed, cut to 8 bits: seed 5 gives 5, 18, 31, and index 20 gives 265, stored
// as 9.
inline std::vector<u8> pattern(u32 length, u32 seed) {
  std::vector<u8> out(length);
  for (u32 i = 0; i < length; i++) out[i] = (u8)(i * 13 + seed);
  return out;
}

struct AiortcHost {
  Namespaces ns;
  Child peer;
  FdIo fd_io;
  NetIce ice{};
  bool ice_live = false;
  NetAddress host{};
  NetDatagramIo ice_io{};
  u32 ice_peer = 0;
  NetAddress peer_address{};
  World w;
  u32 server_id = NET_SESSION_NONE;
  std::vector<std::string> heard;
  std::vector<u8> tok;

  // Frees from the top down: the endpoint sends through ice_io, and that through the socket.
  ~AiortcHost() {
    if (w.server.live) net_endpoint_free(&w.server.ep);
    // Keeps ~World(), which runs after this body, from freeing the endpoint a second time.
    w.server.live = false;
    if (ice_live) net_ice_free_peers(&ice);
    if (fd_io.fd >= 0) close(fd_io.fd);
  }
  void open() {
    ASSERT_TRUE(ns.create()) << "could not create the network namespaces and the veth pair";
    ASSERT_EQ(ice_address_parse((ns.subnet + "1").c_str(), 0, &host), 1);
    u16 port = 0;
    fd_io.fd = socket_in(ns.ours, host, &port);
    ASSERT_GE(fd_io.fd, 0);
    // The port is known once the socket exists, so the address is completed before the descriptor
    // copies it.
    host.port = port;
    NetIceDesc desc{};
    desc.io.user = &fd_io;
    desc.io.recv_batch = FdIo::recv;
    desc.io.send_batch = FdIo::send;
    desc.io.local_address = host;
    desc.io.max_datagram_size = 2048;
    desc.agent.host_addresses = &host;
    desc.agent.host_count = 1;
    desc.agent.port = port;
    desc.agent.max_peers = 2;
    ASSERT_TRUE(net_ice_create(&ice, &desc, (Allocator*)tlstest::heap(), monotonic_us()));
    ice_live = true;
    net_ice_bind_io(&ice_io, &ice);
    peer_address = net_ice_accept(&ice, 1, 0, &ice_peer);
    // Replaces the virtual start time before listening, so that the endpoint's clock runs on from
    // here in step().
    w.now = monotonic_us();
    net_endpoint_listen(&w.server.ep, &w.server_config, tlstest::heap(), &ice_io, nullptr, w.now, kUnixStart);
    w.server.live = true;
    tok = w.token(42);
    const std::string script = std::string(QX_SOURCE_DIR) + "/tests/lib/net/endpoint/rtc_aiortc_peer.py";
    // Last, when there is a socket and a listening endpoint to deal with what the script says.
    ASSERT_TRUE(start_script(&peer, ns.theirs, script));
  }
  void on_line(const std::string& line) {
    // Every line is kept, also those handled below, for heard_line() and describe().
    heard.push_back(line);
    if (line.rfind("ice-credentials ", 0) == 0 || line.rfind("candidate:", 0) == 0 || line == "end-of-candidates") {
      net_ice_add_signal(&ice, ice_peer, line.c_str());
      return;
    }
    if (line.rfind("rtc ", 0) != 0) return;
    NetRtcOffer offer;
    ASSERT_EQ(net_rtc_parse_offer(line.data(), (u32)line.size(), &offer), 1) << line;
    // Filled in after parsing: the session has to send to the address net_ice_accept gave for this
    // peer.
    offer.address = peer_address;
    server_id = net_endpoint_rtc_offer(&w.server.ep, &offer);
    ASSERT_NE(server_id, NET_SESSION_NONE);
    char answer[200];
    const u32 n = net_rtc_make_offer(net_rtc_answer_role(offer.role), 5000, 262144,
                                     net_endpoint_rtc_fingerprint(&w.server.ep), answer, sizeof answer);
    ASSERT_TRUE(say(&peer, std::string(answer, n)));
    // The token is binary and the pipe carries lines, so it goes as two hex digits a byte: 10
    // becomes "0a".
    std::string hex;
    char b[3];
    for (u8 c : tok) {
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    ASSERT_TRUE(say(&peer, "token " + hex));
  }
  // Lines from the peer are handled before the endpoint update, so an offer heard now has its
  // session in the same step.
  void step() {
    w.now = monotonic_us();
    net_ice_tick(&ice, w.now);
    NetIceSignal s;
    while (net_ice_poll_signal(&ice, &s)) say(&peer, s.line);
    for (const std::string& line : hear(&peer)) on_line(line);
    net_endpoint_update(&w.server.ep, w.now);
    w.server.drain();
    net_endpoint_flush(&w.server.ep, w.now);
    // A pause of 1 ms, so that waiting does not keep a core busy.
    usleep(1000);
  }
  // Text for failure messages. Candidate lines are left out, and the DTLS and SCTP states appear
  // once those objects exist.
  std::string describe() {
    std::string out = "aiortc said:";
    for (const std::string& l : heard)
      if (l.rfind("candidate:", 0) != 0) out += " [" + l + "]";
    NetSession* s = net_session_get(&w.server.ep, server_id);
    if (s && s->rtc) {
      out += " session state " + std::to_string(s->state);
      if (s->rtc->dtls) out += ", DTLS state " + std::to_string(dtls_state(s->rtc->dtls));
      if (s->rtc->sctp) out += ", SCTP state " + std::to_string(sctp_assoc_state(s->rtc->sctp));
    }
    return out;
  }
  bool heard_line(const std::string& prefix) const {
    for (const std::string& l : heard)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Seconds here are real time, unlike the tick limit of World::run_until().
  bool run_until(const std::function<bool()>& done, u64 seconds = 20) {
    const u64 end = monotonic_us() + seconds * 1000000;
    while (monotonic_us() < end) {
      if (done()) return true;
      step();
      // A failed ASSERT in on_line() returns from that method alone, so the loop has to look for
      // it.
      if (testing::Test::HasFatalFailure()) return false;
    }
    return done();
  }
};

}  // namespace rtc_aiortc
