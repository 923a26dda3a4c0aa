// ICE benchmarks.
// - STUN check: parsing a connectivity check and verifying its MESSAGE-INTEGRITY and FINGERPRINT
//   (the RFC 5769 request), beside libnice's STUN agent validating the same bytes (goal: 1.0x).
// - The agent with 8 peers of 24 remote candidates each (the game's room size): the cost of one
//   tick while every peer is checking, the checks it sends per simulated second, and connectivity
//   checks answered per second.
// - Time from the first check to the selected pair on a veth pair between two network namespaces,
//   two of our agents beside two aioice agents (goal: at most aioice's time). Needs root.
// - ChannelData packets per second through coturn on loopback, two of our relay-only agents beside
//   turnutils_uclient's client-to-client run through the same coturn (goal: 1.0x).
// The last two run after the timed benchmarks and print their figures; without root, coturn or
// aioice they say what is missing. The machine's load is printed with them.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../tests/lib/net/ice/ice_test_coturn.h"
#include "../../../tests/lib/net/ice/ice_test_netns.h"
#include "bench_ice_libnice.h"
#include "lib/base/base_arena.h"
#include "lib/net/ice/ice_agent.h"
#include "lib/net/ice/ice_candidate.h"
#include "lib/net/ice/ice_stun.h"

namespace {

// RFC 5769 section 2.1: a Binding request with USERNAME, PRIORITY, ICE-CONTROLLED,
// MESSAGE-INTEGRITY and FINGERPRINT.
const u8 kRequest[] = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
const char* kPassword = "VOkJxbRl1RmTxUk/WvJxBt";
const int kBatch = 64;

u64 now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

void* heap_alloc(void*, u64 size, u64 align, i32 zero) {
  void* p = aligned_alloc(align, (size + align - 1) / align * align);
  if (p && zero) memset(p, 0, size);
  return p;
}
void heap_free(void*, void* p) { free(p); }
Allocator* heap() {
  static Allocator a = {heap_alloc, nullptr, nullptr, nullptr, heap_free};
  return &a;
}

void BM_StunCheck_Ours(benchmark::State& state) {
  int good = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      StunMessage m;
      good += stun_parse(kRequest, sizeof(kRequest), &m) && stun_check_integrity(&m, kPassword, 22);
    }
    benchmark::DoNotOptimize(good);
  }
  if (good != (int)state.iterations() * kBatch) state.SkipWithError("a check failed");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StunCheck_Ours);

void BM_StunCheck_Libnice(benchmark::State& state) {
  int good = 0;
  for (auto _ : state) good += libnice_stun_validate(kRequest, sizeof(kRequest), kPassword, kBatch);
  if (good != (int)state.iterations() * kBatch) state.SkipWithError("libnice refused the message");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StunCheck_Libnice);

// An agent with 8 peers of 24 remote host candidates each, on a fake clock.
struct RoomAgent {
  IceAgent* agent = nullptr;
  u32 handles[8] = {};
  char ufrag[8][ICE_CREDENTIAL_PART], password[8][ICE_CREDENTIAL_PART];
  IceCandidate remote[8][24];
  u64 clock = 1000000;

  void create() {
    NetAddress host;
    ice_address_parse("10.0.0.1", 0, &host);
    u8 seed[32] = {7};
    IceAgentConfig config = {};
    config.host_addresses = &host;
    config.host_count = 1;
    config.port = 50000;
    config.max_peers = 8;
    config.rng_seed = seed;
    agent = ice_agent_create(&config, heap(), clock);
    for (u32 p = 0; p < 8; ++p) {
      handles[p] = (u32)ice_agent_add_peer(agent, 1, 0);
      ice_agent_local_credentials(agent, handles[p], ufrag[p], password[p]);
      ice_agent_set_remote_credentials(agent, handles[p], "rem0", "RemotePasswordOf22Chars");
      for (u32 c = 0; c < 24; ++c) {
        IceCandidate& r = remote[p][c];
        r = IceCandidate{};
        r.type = ICE_CANDIDATE_HOST;
        char text[32];
        snprintf(text, sizeof(text), "10.1.%u.%u", p, c + 1);
        ice_address_parse(text, (u16)(40000 + c), &r.address);
        r.priority = ice_priority(126, 65535 - c);
        snprintf(r.foundation, sizeof(r.foundation), "f%u", c);
        ice_agent_add_remote_candidate(agent, handles[p], &r);
      }
    }
  }
  u32 drain() {
    u32 n = 0;
    IceOutput o;
    while (ice_agent_poll_output(agent, &o)) ++n;
    IceEvent e;
    while (ice_agent_poll_event(agent, &e)) {
    }
    return n;
  }
  ~RoomAgent() {
    if (agent) ice_agent_destroy(agent);
  }
};

// One tick every 5 ms of fake time while all 192 pairs are being checked (a fresh agent every
// 4 simulated seconds, inside the check window).
void BM_AgentTick8x24(benchmark::State& state) {
  RoomAgent* room = new RoomAgent;
  room->create();
  u64 started = room->clock, checks = 0, simulated = 0;
  for (auto _ : state) {
    room->clock += 5000;
    simulated += 5000;
    ice_agent_tick(room->agent, room->clock);
    checks += room->drain();
    if (room->clock - started > 4000000) {
      state.PauseTiming();
      delete room;
      room = new RoomAgent;
      room->create();
      started = room->clock;
      state.ResumeTiming();
    }
  }
  delete room;
  state.counters["checks_sent_per_simulated_s"] = simulated ? (double)checks * 1e6 / (double)simulated : 0;
}
BENCHMARK(BM_AgentTick8x24);

// Connectivity checks from the 192 remote candidates answered by the agent (parse, integrity,
// the response written).
void BM_AgentAnswers8x24(benchmark::State& state) {
  RoomAgent room;
  room.create();
  std::vector<std::vector<u8>> requests;
  std::vector<NetAddress> from;
  for (u32 p = 0; p < 8; ++p)
    for (u32 c = 0; c < 24; ++c) {
      u8 buf[256];
      u8 txid[12] = {(u8)p, (u8)c, 1};
      std::string remote_ufrag = "rem0";
      StunCheckDesc d = {};
      d.remote_ufrag = room.ufrag[p];
      d.local_ufrag = remote_ufrag.c_str();
      d.remote_password = room.password[p];
      d.priority = room.remote[p][c].priority;
      d.tie_breaker = 1;
      d.controlling = 0;
      u32 n = stun_write_check(buf, sizeof(buf), txid, &d);
      requests.emplace_back(buf, buf + n);
      from.push_back(room.remote[p][c].address);
    }
  u64 answered = 0;
  size_t next = 0;
  for (auto _ : state) {
    IceInput in = {};
    in.address = from[next];
    in.data = requests[next].data();
    in.length = (u32)requests[next].size();
    IceDelivery d;
    ice_agent_input(room.agent, &in, room.clock, &d);
    answered += room.drain() > 0;
    next = (next + 1) % requests.size();
  }
  if (answered < (u64)state.iterations()) state.SkipWithError("a check went unanswered");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AgentAnswers8x24);

// --- Real-network comparisons -----------------------------------------------------------------

void print_load() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Pumps agents over their sockets: datagrams in, ticks, events and output out.
struct Pump {
  IceAgent* agents[2] = {};
  int fds[2] = {-1, -1};
  u32 handles[2] = {};
  u64 first_output = 0, path_at[2] = {0, 0};
  u64 delivered[2] = {0, 0};

  void step(int wait_ms) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    poll(p, 2, wait_ms);
    u64 now = now_us();
    for (int i = 0; i < 2; ++i) {
      u8 buf[2048];
      sockaddr_in from;
      socklen_t fl = sizeof(from);
      ssize_t n;
      while ((n = recvfrom(fds[i], buf, sizeof(buf), 0, (sockaddr*)&from, &fl)) > 0) {
        IceInput in = {};
        os_addr_from_sockaddr(&from, &in.address);
        in.data = buf;
        in.length = (u32)n;
        IceDelivery d;
        if (ice_agent_input(agents[i], &in, now, &d) == ICE_INPUT_DATA) delivered[i]++;
        fl = sizeof(from);
      }
      ice_agent_tick(agents[i], now);
      IceEvent e;
      while (ice_agent_poll_event(agents[i], &e))
        if (e.kind == ICE_EVENT_PATH && e.remote.address.port != 0 && !path_at[i]) path_at[i] = now;
      IceOutput o;
      while (ice_agent_poll_output(agents[i], &o)) {
        if (!first_output) first_output = now;
        u8 sa[NET_SOCKADDR_BUFFER_SIZE];
        u32 sl = os_addr_to_sockaddr(&o.address, false, sa);
        sendto(fds[i], o.data, o.length, 0, (sockaddr*)sa, sl);
      }
    }
  }
  // Credentials and candidates both ways once both have gathered.
  void exchange() {
    for (int i = 0; i < 2; ++i) {
      char ufrag[ICE_CREDENTIAL_PART], password[ICE_CREDENTIAL_PART];
      ice_agent_local_credentials(agents[i], handles[i], ufrag, password);
      ice_agent_set_remote_credentials(agents[1 - i], handles[1 - i], ufrag, password);
      IceCandidate c[16];
      u32 n = ice_agent_local_candidates(agents[i], handles[i], c, 16);
      for (u32 k = 0; k < n; ++k) ice_agent_add_remote_candidate(agents[1 - i], handles[1 - i], &c[k]);
      ice_agent_remote_end_of_candidates(agents[1 - i], handles[1 - i]);
    }
  }
  ~Pump() {
    for (int i = 0; i < 2; ++i) {
      if (agents[i]) ice_agent_destroy(agents[i]);
      if (fds[i] >= 0) close(fds[i]);
    }
  }
};

// Ours: two agents, one in each namespace; from the first check sent to the controlling side's
// selected pair.
double ours_connect_us(const ice_netns::Namespaces& ns) {
  Pump pump;
  const std::string* names[2] = {&ns.ours, &ns.theirs};
  NetAddress hosts[2];
  for (int i = 0; i < 2; ++i) {
    ice_address_parse((ns.subnet + (i ? "2" : "1")).c_str(), 0, &hosts[i]);
    u16 port = 0;
    pump.fds[i] = ice_netns::socket_in(*names[i], hosts[i], &port);
    IceAgentConfig config = {};
    config.host_addresses = &hosts[i];
    config.host_count = 1;
    config.port = port;
    pump.agents[i] = ice_agent_create(&config, heap(), now_us());
    pump.handles[i] = (u32)ice_agent_add_peer(pump.agents[i], i == 0, 0);
  }
  pump.exchange();
  u64 start = now_us();
  while (!pump.path_at[0] && now_us() - start < 10000000) pump.step(1);
  return pump.path_at[0] && pump.first_output ? (double)(pump.path_at[0] - pump.first_output) : -1;
}

// aioice: two peers, one in each namespace, their lines relayed; the controlling side's connect().
double aioice_connect_us(const ice_netns::Namespaces& ns) {
  ice_netns::Child peers[2];
  if (!ice_netns::start_peer(&peers[0], QX_SOURCE_DIR, ns.ours, "controlling", "once") ||
      !ice_netns::start_peer(&peers[1], QX_SOURCE_DIR, ns.theirs, "controlled", "once"))
    return -1;
  double result = -1;
  u64 start = now_us();
  while (result < 0 && now_us() - start < 10000000) {
    pollfd p[2] = {{peers[0].from, POLLIN, 0}, {peers[1].from, POLLIN, 0}};
    poll(p, 2, 5);
    for (int i = 0; i < 2; ++i)
      for (const std::string& line : ice_netns::hear(&peers[i])) {
        if (line.rfind("ice-credentials ", 0) == 0 || line.rfind("candidate:", 0) == 0 || line == "end-of-candidates")
          ice_netns::say(&peers[1 - i], line);
        else if (i == 0 && line.rfind("connect-time-us ", 0) == 0)
          result = atof(line.c_str() + 16);
      }
  }
  return result;
}

void compare_connect_times() {
  std::string why;
  if (geteuid() != 0) why = "needs root for network namespaces";
  else if (ice_netns::run("ip netns list") != 0) why = "`ip netns` is unavailable (package iproute2)";
  else if (system("/usr/bin/python3 -c 'import aioice' >/dev/null 2>&1") != 0) why = "python3-aioice is not installed";
  if (!why.empty()) {
    printf("first check to selected pair on veth: skipped (%s)\n", why.c_str());
    return;
  }
  ice_netns::Namespaces ns;
  if (!ns.create()) {
    printf("first check to selected pair on veth: could not create the namespaces\n");
    return;
  }
  std::vector<double> ours, theirs;
  for (int round = 0; round < 5; ++round) {
    double a = ours_connect_us(ns), b = aioice_connect_us(ns);
    if (a > 0) ours.push_back(a);
    if (b > 0) theirs.push_back(b);
  }
  print_load();
  printf("first check to selected pair on veth (median of 5): ours %.1f ms, aioice %.1f ms, ratio %.2f (aioice / ours)\n",
         median(ours) / 1000, median(theirs) / 1000, median(ours) > 0 ? median(theirs) / median(ours) : 0);
}

// Two of our relay-only agents through coturn on loopback; once the channel is bound, agent 0
// sends ChannelData to agent 1 with at most 64 packets in flight. Packets per second received.
double ours_channel_data_pps(u16 port, u32 count) {
  NetAddress server;
  ice_address_parse("127.0.0.1", port, &server);
  Pump pump;
  for (int i = 0; i < 2; ++i) {
    pump.fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(pump.fds[i], (sockaddr*)&a, sizeof(a));
    int size = 1 << 21;
    setsockopt(pump.fds[i], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    IceServerDesc turn = {ICE_SERVER_TURN, ICE_TRANSPORT_UDP, server, "user", 4, "pass", 4};
    IceAgentConfig config = {};
    config.servers = &turn;
    config.server_count = 1;
    pump.agents[i] = ice_agent_create(&config, heap(), now_us());
    pump.handles[i] = (u32)ice_agent_add_peer(pump.agents[i], i == 0, 1);
  }
  u64 start = now_us();
  bool exchanged = false;
  IceSendPath path = {};
  while (now_us() - start < 15000000) {
    pump.step(2);
    if (!exchanged && ice_agent_gathering_done(pump.agents[0]) && ice_agent_gathering_done(pump.agents[1])) {
      pump.exchange();
      exchanged = true;
    }
    // Ping both ways until agent 0's path is a bound channel.
    for (int i = 0; i < 2; ++i) {
      IceSendPath sp;
      if (ice_agent_peer_state(pump.agents[i], pump.handles[i]) != ICE_PEER_CONNECTED ||
          !ice_agent_send_path(pump.agents[i], pump.handles[i], &sp))
        continue;
      if (i == 0) path = sp;
      u8 out[64];
      u32 n = turn_wrap(pump.agents[i], &sp, "x", 1, out, sizeof(out));
      u8 sa[NET_SOCKADDR_BUFFER_SIZE];
      u32 sl = os_addr_to_sockaddr(&sp.address, false, sa);
      sendto(pump.fds[i], out, n, 0, (sockaddr*)sa, sl);
    }
    if (path.kind == 2 && pump.delivered[1] > 0) break;
  }
  if (path.kind != 2) return -1;
  u8 payload[100];
  memset(payload, 'a', sizeof(payload));  // a first byte of 0 to 3 would be read as STUN (RFC 7983)
  u8 out[256];
  u32 n = turn_wrap(pump.agents[0], &path, payload, sizeof(payload), out, sizeof(out));
  u8 sa[NET_SOCKADDR_BUFFER_SIZE];
  u32 sl = os_addr_to_sockaddr(&path.address, false, sa);
  u64 base = pump.delivered[1], sent = 0, written_off = 0;
  u64 t0 = now_us(), last_progress = t0;
  while (pump.delivered[1] - base < count && now_us() - last_progress < 200000) {
    u64 got = pump.delivered[1] - base;
    while (sent < count && sent - got - written_off < 64) {
      sendto(pump.fds[0], out, n, 0, (sockaddr*)sa, sl);
      ++sent;
    }
    u64 before = pump.delivered[1];
    pump.step(1);
    if (pump.delivered[1] != before) last_progress = now_us();
    else written_off = sent - (pump.delivered[1] - base);  // a quiet millisecond: the rest was lost
  }
  double seconds = (double)(last_progress - t0) / 1e6;
  return seconds > 0 ? (double)(pump.delivered[1] - base) / seconds : -1;
}

// turnutils_uclient's client-to-client run: two clients through the same server; packets received
// over the run's wall time.
double uclient_pps(u16 port, u32 count) {
  std::string command = "/usr/bin/turnutils_uclient -y -c -z 0 -m 1 -l 100 -n " + std::to_string(count) +
                        " -u user -w pass -e 127.0.0.1 -p " + std::to_string(port) + " 127.0.0.1 2>&1";
  u64 t0 = now_us();
  FILE* f = popen(command.c_str(), "r");
  if (!f) return -1;
  char line[512];
  long received = -1;
  while (fgets(line, sizeof(line), f)) {
    const char* at = strstr(line, "tot_recv_msgs=");
    if (at && !strstr(line, "msz=")) received = atol(at + 14);
  }
  pclose(f);
  double seconds = (double)(now_us() - t0) / 1e6;
  return received > 0 && seconds > 0 ? (double)received / seconds : -1;
}

void compare_channel_data() {
  if (access(kIceTestTurnServer, X_OK) != 0 || access("/usr/bin/turnutils_uclient", X_OK) != 0) {
    printf("ChannelData through coturn: skipped (package coturn is not installed)\n");
    return;
  }
  IceTestCoturn coturn;
  if (!coturn.start()) return;
  usleep(300000);
  double ours = ours_channel_data_pps(coturn.port, 20000);
  double theirs = uclient_pps(coturn.port, 5000);
  print_load();
  printf("ChannelData packets per second through coturn: ours %.0f, turnutils_uclient %.0f, ratio %.2f (ours / theirs)\n",
         ours, theirs, theirs > 0 ? ours / theirs : 0);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_load();
  compare_connect_times();
  compare_channel_data();
  return 0;
}
