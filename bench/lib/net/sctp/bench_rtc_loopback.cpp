// A data channel peer end to end: two endpoints in this process on UDP sockets on 127.0.0.1, one
// session on the WebRTC-style carrier (DTLS and SCTP straight on the sockets: the carrier needs
// only the peer's address, so no ICE) beside one on the endpoint's QUIC carrier over the same
// loopback. 64-byte reliable lane messages per second and a 1 MiB message's MB/s; the program
// prints each rtc figure as a ratio of the QUIC one after the run. Beside them, a 1 MiB message
// from aiortc (python3-aiortc, as the interop test's peer in a network namespace; needs root) to
// our host endpoint, its MB/s printed (the peer script's own work of making the bytes included).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/endpoint/rtc_aiortc_host.h"
#include "lib/net/endpoint/rtc_test_io.h"
#include "lib/net/tls13/tls13_test_util.h"

namespace {

// Runs the same client-to-server transfer over two carriers of one endpoint API and compares the
// rates. Pair opens two sockets, starts a listening server and a connecting client, and pumps both
// from this one thread until each reports its connection. transfer then sends on the client and
// counts at the server, calling Pair::step for all progress, so nothing moves unless that loop
// runs. The aiortc case uses its own host object instead. RatioReporter keeps each run's rate
// under its benchmark name and divides them at the end. Pair and transfer take their time from
// this monotonic microsecond clock.
u64 wall_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

constexpr u64 kProtocol = 0x7178000000000001ull;
// Fixed Unix time in seconds, passed to both endpoints. The connect token expires at kUnix + 3600,
// so its validity does not depend on the machine's date.
constexpr u64 kUnix = 1800000000;
// Used twice, and both uses must agree: the token is written with this key, and the server's
// config carries it as token_key.
const u8 kTokenKey[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Made on first use and kept for the whole process, so later pairs do not generate a key again.
// The server presents its certificate and the client pins its digest.
tlstest::Identity* identity() {
  static tlstest::Identity* id = nullptr;
  if (!id) {
    CryptoRng rng;
    crypto_rng_init(&rng);
    id = new tlstest::Identity();
    tlstest::make_p256_identity(id, &rng);
  }
  return id;
}

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// The socket must not block, because one thread serves both ends. Returns -1 without writing *out
// when socket or bind fails.
int loopback_socket(NetAddress* out) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0) return -1;
  // 4 MiB asked for each direction: datagrams flushed by one end wait in the kernel until this
  // thread gets to the other end's update.
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  socklen_t n = sizeof a;
  getsockname(fd, (sockaddr*)&a, &n);
  *out = NetAddress{};
  out->family = NET_FAMILY_IPV4;
  // The port is converted to host order, while the four address bytes are copied as they lie in
  // network order.
  out->port = ntohs(a.sin_port);
  memcpy(out->address, &a.sin_addr, 4);
  return fd;
}

// The io structs point at the FdIo members and the endpoints are given pointers to the io structs,
// so a Pair must stay where it was constructed.
struct Pair {
  FdIo server_fd, client_fd;
  NetDatagramIo sio{}, cio{};
  NetEndpoint server{}, client{};
  u32 client_session = NET_SESSION_NONE;
  // live means both endpoints were started and must be freed; ok means both sides also reported
  // the connection. Callers check ok before sending.
  bool live = false, ok = false;

  explicit Pair(bool rtc) {
    server_fd.fd = loopback_socket(&server_fd.local);
    client_fd.fd = loopback_socket(&client_fd.local);
    if (server_fd.fd < 0 || client_fd.fd < 0) return;
    for (auto [io, fd] : {std::pair{&sio, &server_fd}, std::pair{&cio, &client_fd}}) {
      io->user = fd;
      io->recv_batch = FdIo::recv;
      io->send_batch = FdIo::send;
      io->local_address = fd->local;
    }
    NetEndpointConfig config;
    net_quic_config_defaults(&config);
    config.protocol_id = kProtocol;
    memcpy(config.token_key, kTokenKey, 32);
    config.congestion_rate = 400000000;
    // 2 MiB, above the 1 MiB message that megabyte sends.
    config.max_message_size = 2u << 20;
    // Copied before the certificate goes into config, so only the server holds the identity while
    // the protocol id, rate and message limit stay equal.
    NetEndpointConfig client_config = config;
    tlstest::Identity* id = identity();
    config.quic.tls.cert_chain = id->entries.data();
    config.quic.tls.cert_count = (u32)id->entries.size();
    config.quic.tls.ecdsa_key = id->p256;
    client_config.quic.tls.groups[0] = TLS13_GROUP_X25519;
    client_config.quic.tls.group_count = 1;
    client_config.quic.tls.server_name = "localhost";
    // The client accepts the test certificate by its pinned digest.
    memcpy(client_config.quic.tls.pinned_digests[0], id->digest, 32);
    client_config.quic.tls.pinned_count = 1;
    const u64 now = wall_us();
    net_endpoint_listen(&server, &config, tlstest::heap(), &sio, nullptr, now, kUnix);
    CryptoRng rng;
    crypto_rng_init(&rng);
    u8 token[NET_CONNECT_TOKEN_SIZE], key[32];
    net_connect_token_write(kTokenKey, kProtocol, 9, "b", 1, kUnix + 3600, &rng, token, key);
    if (rtc) {
      client_session = net_endpoint_connect_rtc(&client, &client_config, tlstest::heap(), &cio, nullptr, token,
                                                sizeof token, now, kUnix);
      // Signalling is done in memory. The fingerprints are read from the endpoints, so the
      // client's connect and the server's listen must come first. net_rtc_make_offer takes no
      // address, so each side's socket address is filled in after parsing.
      char line[NET_RTC_LINE_MIN];
      u32 n = net_rtc_make_offer(NET_RTC_ROLE_ACTPASS, 5000, NET_RTC_MAX_MESSAGE, net_endpoint_rtc_fingerprint(&client),
                                 line, sizeof line);
      NetRtcOffer offer, answer;
      net_rtc_parse_offer(line, n, &offer);
      offer.address = client_fd.local;
      net_endpoint_rtc_offer(&server, &offer);
      // The answer's role is derived from the role in the parsed offer, so the two ends do not
      // choose independently.
      n = net_rtc_make_offer(net_rtc_answer_role(offer.role), 5000, NET_RTC_MAX_MESSAGE,
                             net_endpoint_rtc_fingerprint(&server), line, sizeof line);
      net_rtc_parse_offer(line, n, &answer);
      answer.address = server_fd.local;
      net_endpoint_rtc_answer(&client, &answer);
    } else {
      client_session = net_endpoint_connect_quic(&client, &client_config, tlstest::heap(), &cio, nullptr,
                                                 &server_fd.local, token, sizeof token, now, kUnix);
    }
    live = true;
    bool server_up = false, client_up = false;
    // Ten seconds in microseconds. Polling consumes events, so the two flags latch the connection
    // once seen.
    const u64 end = wall_us() + 10000000;
    while (!(server_up && client_up) && wall_us() < end) {
      step();
      NetEvent e;
      while (net_endpoint_poll_event(&server, &e)) server_up = server_up || e.type == NET_EVENT_CONNECTED;
      while (net_endpoint_poll_event(&client, &e)) client_up = client_up || e.type == NET_EVENT_CONNECTED;
    }
    ok = server_up && client_up;
  }
  // The client goes first, so what it flushes can be read by the server's update in the same step;
  // the server's replies wait for the next one.
  void step() {
    net_endpoint_update(&client, wall_us());
    net_endpoint_flush(&client, wall_us());
    net_endpoint_update(&server, wall_us());
    net_endpoint_flush(&server, wall_us());
  }
  // Endpoints go before the descriptors that their io structs refer to. After a failed socket only
  // the descriptor that did open is closed.
  ~Pair() {
    if (live) {
      net_endpoint_free(&client);
      net_endpoint_free(&server);
    }
    if (server_fd.fd >= 0) close(server_fd.fd);
    if (client_fd.fd >= 0) close(client_fd.fd);
  }
};

// Sends `count` reliable messages of `size` bytes on lane 1 (at most 4096 unanswered) and runs
// both endpoints until the server has them all; false on a stall.
bool transfer(Pair* p, u32 count, u32 size) {
  std::vector<u8> msg(size, 0x42);
  // sent - got is the number in flight. With count 10000 the first burst stops at 4096 or at the
  // first refused send; once got reaches 100, sent may rise to 4196.
  u32 sent = 0, got = 0;
  const u64 end = wall_us() + 30000000;
  while (got < count) {
    while (sent < count && sent - got < 4096 && net_session_send(&p->client, p->client_session, 1, msg.data(), size, 1))
      sent++;
    p->step();
    NetMessage m;
    while (net_endpoint_poll_message(&p->server, &m)) got += m.reliable;
    if (wall_us() > end) return false;
  }
  return true;
}

// The session is set up before the timed loop, so only transfers are measured. One iteration at
// size 64 moves 10000 messages, or 640000 bytes.
void messages(benchmark::State& state, bool rtc) {
  Pair p(rtc);
  if (!p.ok) {
    state.SkipWithError("no session");
    return;
  }
  const u32 count = 10000, size = (u32)state.range(0);
  for (auto _ : state)
    if (!transfer(&p, count, size)) state.SkipWithError("stalled");
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * (u64)size);
}
void RtcMessages_Rtc(benchmark::State& state) { messages(state, true); }
void RtcMessages_Quic(benchmark::State& state) { messages(state, false); }

// Sets no item count, so RatioReporter falls back to bytes per second for these runs.
void megabyte(benchmark::State& state, bool rtc) {
  Pair p(rtc);
  if (!p.ok) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state)
    if (!transfer(&p, 1, 1u << 20)) state.SkipWithError("stalled");
  state.SetBytesProcessed(state.iterations() * (1u << 20));
}
void RtcMegabyte_Rtc(benchmark::State& state) { megabyte(state, true); }
void RtcMegabyte_Quic(benchmark::State& state) { megabyte(state, false); }

void RtcMegabyte_Aiortc(benchmark::State& state) {
  std::string why;
  if (!rtc_aiortc::have_tools(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  rtc_aiortc::AiortcHost h;
  h.open();
  // open reports failure through gtest's fatal-failure flag, so that is tested before waiting. The
  // wait needs both the peer's welcome line and the host's own connected event.
  if (testing::Test::HasFatalFailure() ||
      !h.run_until([&] { return h.heard_line("welcome ") && h.w.server.event(NET_EVENT_CONNECTED); })) {
    state.SkipWithError("aiortc did not connect");
    return;
  }
  for (auto _ : state) {
    // Cleared before the request, so a non-empty list can only mean that this iteration's message
    // arrived.
    h.w.server.messages.clear();
    rtc_aiortc::say(&h.peer, "send 2 1048576");
    if (!h.run_until([&] { return !h.w.server.messages.empty(); }, 60)) {
      state.SkipWithError("stalled");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * (1u << 20));
  rtc_aiortc::say(&h.peer, "quit");
}

// Real time makes the rates follow the wall clock rather than CPU time, and adds the /real_time
// suffix that Finalize looks up.
BENCHMARK(RtcMessages_Rtc)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RtcMessages_Quic)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);
// megabyte does not read the argument; it only puts /1 in the benchmark's name.
BENCHMARK(RtcMegabyte_Rtc)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RtcMegabyte_Quic)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RtcMegabyte_Aiortc)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Prints "<rtc run>: <ratio>x of <QUIC run>" after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Items come first, so the message runs, which set both counters, are compared by messages
      // per second.
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These must equal the registered names exactly, with argument, iteration and real-time
    // suffixes. Changing a BENCHMARK line without its entry here silently drops the ratio.
    const char* pairs[][2] = {{"RtcMessages_Rtc/64/real_time", "RtcMessages_Quic/64/real_time"},
                              {"RtcMegabyte_Rtc/1/real_time", "RtcMegabyte_Quic/1/real_time"},
                              {"RtcMegabyte_Rtc/1/real_time", "RtcMegabyte_Aiortc/iterations:5/real_time"}};
    // A pair is skipped if a filter left out either run or the divisor is zero. Rates of 300 and
    // 200 print 1.50x.
    for (auto& p : pairs)
      if (rate.count(p[0]) && rate.count(p[1]) && rate[p[1]] > 0)
        printf("%s: %.2fx of %s\n", p[0], rate[p[0]] / rate[p[1]], p[1]);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
