// The WebRTC-style carrier against an independent DTLS + SCTP + ICE peer: aiortc (Debian's
// python3-aiortc) through its ORTC classes (rtc_aiortc_peer.py) as the joining client, in its own
// network namespace joined to ours by a veth pair (the ICE agent drops loopback addresses). Our
// host is an endpoint on an ICE endpoint over a UDP socket in our namespace; the test carries the
// ICE and rtc lines. HELLO/WELCOME, lane messages both ways, an unreliable message, and a channel
// closed in aiortc. Needs root and `ip netns`; skips and says why otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "../ice/ice_test_netns.h"
#include "endpoint_test_util.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/ice/net_ice.h"
#include "rtc_aiortc_host.h"
#include "rtc_test_io.h"
#include "os/core/os_log.h"

using namespace eptest;
using namespace ice_netns;
using namespace rtc_aiortc;

namespace {
struct LogCapture {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) {
    ((LogCapture*)user)->lines.push_back(std::string(r->message, r->message_len));
  }
  LogCapture() { os_log_set_sink(sink, this); }
  ~LogCapture() { os_log_set_sink(nullptr, nullptr); }
  bool has(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST(RtcAiortc, SessionLanesBothWaysAndAChannelClosedInAiortc) {
  std::string why;
  if (!have_tools(&why)) GTEST_SKIP() << why;
  LogCapture log;
  AiortcHost h;
  h.open();
  if (testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(h.run_until([&] { return h.heard_line("welcome ") && h.w.server.event(NET_EVENT_CONNECTED); }))
      << "no HELLO/WELCOME; " << h.describe();
  EXPECT_TRUE(h.heard_line("welcome 42"));
  EXPECT_TRUE(log.has("DTLS 1.2 up as client, use_srtp profile"));

  // aiortc to us: a reliable message in three pieces and an unreliable one.
  ASSERT_TRUE(say(&h.peer, "send 2 3000"));
  ASSERT_TRUE(say(&h.peer, "datagram 4 10"));
  auto find = [&](u32 lane, u32 reliable) -> const Received* {
    for (const Received& r : h.w.server.messages)
      if (r.lane == lane && r.reliable == reliable) return &r;
    return nullptr;
  };
  ASSERT_TRUE(h.run_until([&] { return find(2, 1) && find(4, 0); }));
  EXPECT_EQ(find(2, 1)->bytes, pattern(3000, 2));
  EXPECT_EQ(find(4, 0)->bytes, pattern(10, 4));

  // Us to aiortc: 200000 bytes on lane 5 in pieces, and an unreliable message.
  const std::vector<u8> big = pattern(200000, 5);
  ASSERT_EQ(net_session_send(&h.w.server.ep, h.server_id, 5, big.data(), (u32)big.size(), 1), 1);
  ASSERT_EQ(net_session_send(&h.w.server.ep, h.server_id, 9, big.data(), 100, 0), 1);
  u64 sum = 0;
  for (u8 b : big) sum += b;
  const std::string want = "lane 5 200000 " + std::to_string(sum & 0xFFFFFFFF);
  ASSERT_TRUE(h.run_until([&] { return h.heard_line(want) && h.heard_line("datagram 9 100"); }));

  // A channel closed in aiortc resets its stream: the session closes with 267.
  ASSERT_TRUE(say(&h.peer, "close-channel 5"));
  ASSERT_TRUE(h.run_until([&] { return h.w.server.event(NET_EVENT_CLOSED) && h.heard_line("goodbye "); }))
      << h.describe() << " closed "
      << (h.w.server.event(NET_EVENT_CLOSED)
              ? std::to_string(h.w.server.event(NET_EVENT_CLOSED)->code) + " " +
                    std::string((const char*)h.w.server.event(NET_EVENT_CLOSED)->reason,
                                h.w.server.event(NET_EVENT_CLOSED)->reason_length)
              : std::string("no"));
  const NetEvent* closed = h.w.server.event(NET_EVENT_CLOSED);
  EXPECT_EQ(closed->code, (u32)NET_CLOSE_CARRIER);
  EXPECT_EQ(std::string((const char*)closed->reason, closed->reason_length), "the peer closed a data channel");
  EXPECT_TRUE(h.heard_line("goodbye 267"));
  say(&h.peer, "quit");
}

}  // namespace
