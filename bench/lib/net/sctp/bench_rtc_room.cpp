// A room on the WebRTC-style carrier: one host endpoint with eight rtc peers through the loopback
// network, each peer sending one 64-byte reliable and one 64-byte unreliable message per update
// and the host answering each. Prints the host's heap bytes per peer (DTLS, SCTP and session
// state) and measures the host's update time per peer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "lib/net/endpoint/endpoint_test_util.h"
#include "lib/net/endpoint/net_rtc.h"

namespace {

using namespace eptest;

std::atomic<i64> g_live_bytes{0};
void* counting_alloc(void*, u64 size, u64 align, i32 zero) {
  u8* p = (u8*)aligned_alloc(16, ((size + 16) + 15) & ~15ull);
  memcpy(p, &size, 8);
  g_live_bytes += (i64)size;
  if (zero) memset(p + 16, 0, size);
  (void)align;
  return p + 16;
}
void counting_free(void*, void* ptr) {
  if (!ptr) return;
  u8* p = (u8*)ptr - 16;
  u64 size;
  memcpy(&size, p, 8);
  g_live_bytes -= (i64)size;
  free(p);
}
const Allocator* counting_heap() {
  static Allocator a = {counting_alloc, nullptr, nullptr, nullptr, counting_free, nullptr, nullptr, nullptr, nullptr};
  return &a;
}

constexpr u32 kPeers = 8;

struct Room {
  World w;
  std::vector<std::unique_ptr<Side>> peers;
  std::vector<u32> peer_ids, host_ids;
  i64 host_bytes_before = 0;
  u64 host_messages = 0;

  bool open() {
    w.server_config.congestion_rate = 64u << 20;
    w.client_config.congestion_rate = 64u << 20;
    const i64 before = g_live_bytes;
    net_endpoint_listen(&w.server.ep, &w.server_config, counting_heap(), w.bind(1), nullptr, w.now, kUnixStart);
    w.server.live = true;
    host_bytes_before = g_live_bytes - before;
    for (u32 i = 0; i < kPeers; i++) {
      peers.push_back(std::make_unique<Side>());
      Side* c = peers.back().get();
      const std::vector<u8> tok = w.token(100 + i);
      const u16 port = (u16)(10 + i);
      peer_ids.push_back(net_endpoint_connect_rtc(&c->ep, &w.client_config, tlstest::heap(), w.bind(port), nullptr,
                                                  tok.data(), (u32)tok.size(), w.now, kUnixStart));
      c->live = true;
      char line[200];
      u32 n = net_rtc_make_offer(1, 5000, 262144, net_endpoint_rtc_fingerprint(&c->ep), line, sizeof line);
      NetRtcOffer offer;
      net_rtc_parse_offer(line, n, &offer);
      offer.address = loop_addr(port);
      host_ids.push_back(net_endpoint_rtc_offer(&w.server.ep, &offer));
      n = net_rtc_make_offer(2, 5000, 262144, net_endpoint_rtc_fingerprint(&w.server.ep), line, sizeof line);
      NetRtcOffer answer;
      net_rtc_parse_offer(line, n, &answer);
      answer.address = loop_addr(1);
      net_endpoint_rtc_answer(&c->ep, &answer);
    }
    for (u32 t = 0; t < 5000; t++) {
      u32 up = 0;
      for (auto& c : peers) up += c->event(NET_EVENT_CONNECTED) != nullptr;
      if (up == kPeers) return true;
      tick(false);
    }
    return false;
  }
  // One frame: every peer sends, the host updates and answers; the host's seconds.
  double tick(bool traffic) {
    w.now += 16667;
    u8 payload[64] = {1};
    for (u32 i = 0; i < peers.size(); i++) {
      Side* c = peers[i].get();
      if (traffic) {
        net_session_send(&c->ep, peer_ids[i], 1, payload, 64, 1);
        net_session_send(&c->ep, peer_ids[i], 2, payload, 64, 0);
      }
      net_endpoint_update(&c->ep, w.now);
      c->events.clear();
      c->messages.clear();
      c->drain();
    }
    const auto start = std::chrono::steady_clock::now();
    net_endpoint_update(&w.server.ep, w.now);
    NetMessage m;
    while (net_endpoint_poll_message(&w.server.ep, &m)) {
      host_messages++;
      net_session_send(&w.server.ep, m.session, m.lane, m.bytes, m.length, m.reliable);
    }
    NetEvent e;
    while (net_endpoint_poll_event(&w.server.ep, &e)) w.server.events.push_back(e);
    net_endpoint_flush(&w.server.ep, w.now);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

void BM_RtcRoomUpdate(benchmark::State& state) {
  Room room;
  if (!room.open()) {
    state.SkipWithError("the room's peers did not connect");
    return;
  }
  for (u32 i = 0; i < 20; i++) room.tick(true);
  state.counters["host_bytes_per_peer"] =
      (double)(g_live_bytes - room.host_bytes_before) / kPeers;  // client endpoints use the plain heap
  const u64 messages_before = room.host_messages;
  for (auto _ : state) state.SetIterationTime(room.tick(true));
  state.counters["host_messages_per_frame"] =
      (double)(room.host_messages - messages_before) / (double)state.iterations();
  state.counters["per_peer"] = benchmark::Counter((double)state.iterations() * kPeers,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Time: the host's update, answers and flush for the eight peers in one frame.
BENCHMARK(BM_RtcRoomUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
