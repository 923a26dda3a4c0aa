// The SCTP association over an in-memory link beside usrsctp with usrsctp (AF_CONN, no threads)
// on the same kind of link: 1 KiB ordered messages per second and 64 KiB messages in MB/s, with
// no loss and with every 50th DATA-carrying packet dropped (argument: the drop interval, 0 none).
// Virtual time moves only when both ends are idle, so the figures are the stacks' own work;
// usrsctp's retransmission timeouts follow the real clock in this mode, so its lossy figures are
// mostly its timeouts.
// After the run a table gives each pair's ratio (usrsctp time / ours: above 1 = faster).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <usrsctp.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "lib/net/sctp/sctp_test_util.h"

namespace {

// Pushes messages one way between two associations and times how long the receiver takes to count
// them all. ours_transfer hands each output packet straight to the other end, while usr_transfer
// lets usrsctp's output callback queue packets in g_link and usr_pump feed them back. Both loops
// work alike: send until refused, pump packets, and advance timers only when nothing moved. This
// function decides which packets count towards the drop interval, by walking the chunks after the
// 12-byte common header in search of type 0, DATA. PairReporter matches the two stacks' runs by
// name.
bool carries_data(const u8* p, u32 n) {
  for (u32 at = 12; at + 4 <= n;) {
    const u32 len = (u32)p[at + 2] << 8 | p[at + 3];
    if (p[at] == 0) return true;
    // A length below the 4-byte chunk header is malformed, and a zero would keep the walk in place
    // forever.
    if (len < 4) break;
    // Chunks are padded to 4 bytes and the length leaves the padding out: 17 advances by 20.
    at += (len + 3) & ~3u;
  }
  return false;
}

// --- Ours with ours

struct OursEnd {
  SctpAssoc* assoc = nullptr;
  CryptoRng rng;
  u64 delivered = 0;
  static void on_message(void* user, u16, u32, const u8*, u32) { ((OursEnd*)user)->delivered++; }
  void create(u8 seed, u64 now) {
    // Fixed seeds, different for the two ends, give each run the same random sequence.
    u8 key[32] = {seed};
    crypto_rng_init_seed(&rng, key);
    SctpConfig c = {};
    c.stream_count = 18;
    c.rate = 1u << 30;
    c.interval = 1000;
    c.on_message = on_message;
    // The association gets pointers to this object and its rng, so an OursEnd must not move after
    // create.
    c.user = this;
    c.rng = &rng;
    c.allocator = SctpHeap::get();
    assoc = sctp_assoc_create(&c, now);
  }
  ~OursEnd() { sctp_assoc_free(assoc); }
};

void ours_transfer(benchmark::State& state, u32 size, u32 count) {
  const u32 drop_every = (u32)state.range(0);
  std::vector<u8> message(size, 0x5A);
  u64 now = 1000000;
  OursEnd a, b;
  a.create(1, now);
  b.create(2, now);
  u32 data_packets = 0;
  u8 buf[2048];
  // Drains a, then b, and returns the number of packets taken out; zero means both ends are idle.
  auto pump = [&]() {
    u32 moved = 0;
    OursEnd* ends[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
      while (u32 n = sctp_output(ends[i]->assoc, buf, sizeof buf, now)) {
        moved++;
        // The order of the tests matters: the counter rises only for packets with DATA, and an
        // interval of 0 never reaches the modulo. With 50, the 50th and 100th such packets vanish.
        // A dropped packet still counts as moved.
        if (drop_every && carries_data(buf, n) && ++data_packets % drop_every == 0) continue;
        sctp_input(ends[1 - i]->assoc, buf, n, now);
      }
    }
    return moved;
  };
  // Jumps to the earlier of the two deadlines, where ~0 means no timer. With now 1000000 and
  // deadlines 1250000 and ~0, now becomes 1250000. If there is no deadline or it is already due,
  // time still moves by 1000, so the caller's loop cannot freeze.
  auto idle_step = [&]() {
    const u64 t = sctp_next_timeout(a.assoc), u = sctp_next_timeout(b.assoc);
    const u64 next = t < u ? t : u;
    now = next != ~0ull && next > now ? next : now + 1000;
    sctp_tick(a.assoc, now);
    sctp_tick(b.assoc, now);
  };
  // Sets the association up outside the timed loop, in at most 100 rounds.
  for (int i = 0; i < 100 && sctp_assoc_state(a.assoc) != 1; i++)
    if (!pump()) idle_step();
  for (auto _ : state) {
    // delivered keeps growing across iterations, so the goal is relative to its present value.
    const u64 target = b.delivered + count;
    u32 sent = 0;
    while (b.delivered < target) {
      while (sent < count && sctp_send(a.assoc, 1, 53, message.data(), size, 0, -1)) sent++;
      if (!pump()) idle_step();
    }
  }
  state.SetBytesProcessed((i64)state.iterations() * count * size);
  state.SetItemsProcessed((i64)state.iterations() * count);
}

// --- usrsctp with usrsctp: two sockets on one AF_CONN address, told apart by port

struct UsrLink {
  // Packets of both directions share this queue. Holding them here keeps usr_output from
  // re-entering usrsctp while it is still sending.
  std::deque<std::vector<u8>> queue;
  u32 drop_every = 0, data_packets = 0;
  u64 delivered = 0;
};
// Its address is the AF_CONN address registered in main and used by each socket. usr_transfer
// therefore resets it by assignment, which keeps the address.
UsrLink g_link;

int usr_output(void*, void* buffer, size_t length, u8, u8) {
  // Copied, because the buffer belongs to usrsctp and is not ours after the return.
  g_link.queue.emplace_back((u8*)buffer, (u8*)buffer + length);
  return 0;
}

// A large message may come in several pieces, so only the one flagged MSG_EOR counts as a
// delivery. The callback owns data and must free it; null data carries no message.
int usr_receive(struct socket*, union sctp_sockstore, void* data, size_t, struct sctp_rcvinfo, int flags, void*) {
  if (!data) return 1;
  if (!(flags & MSG_NOTIFICATION) && (flags & MSG_EOR)) g_link.delivered++;
  free(data);
  return 1;
}

void usr_pump() {
  while (!g_link.queue.empty()) {
    // Taken off the queue before the input call, since handling a packet can make usr_output
    // append replies.
    std::vector<u8> p = std::move(g_link.queue.front());
    g_link.queue.pop_front();
    if (g_link.drop_every && carries_data(p.data(), (u32)p.size()) &&
        ++g_link.data_packets % g_link.drop_every == 0)
      continue;
    usrsctp_conninput(&g_link, p.data(), p.size(), 0);
  }
}

struct socket* usr_socket(u16 port) {
  struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, usr_receive, nullptr, 0, nullptr);
  // 4 MiB, twice the payload of the largest batch: 32 messages of 64 KiB are 2 MiB.
  int buffer = 4 << 20;
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  struct sctp_initmsg init = {};
  init.sinit_num_ostreams = 18;
  init.sinit_max_instreams = 18;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  // Turns off Nagle-style delay, which would hold back small sends.
  int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  // Accept and send must return at once: this thread also moves the packets, so a blocked call
  // would wait forever.
  usrsctp_set_non_blocking(s, 1);
  struct sockaddr_conn a = {};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = &g_link;
  usrsctp_bind(s, (struct sockaddr*)&a, sizeof a);
  return s;
}

void usr_transfer(benchmark::State& state, u32 size, u32 count) {
  // Each run takes two new ports, 6000 and 6001 and then 6002 and 6003, so leftovers of an earlier
  // association do not match the new sockets.
  static u16 next_port = 6000;
  g_link = UsrLink{};
  g_link.drop_every = (u32)state.range(0);
  const u16 server_port = next_port++, client_port = next_port++;
  struct socket* listener = usr_socket(server_port);
  usrsctp_listen(listener, 1);
  struct socket* client = usr_socket(client_port);
  struct sockaddr_conn to = {};
  to.sconn_family = AF_CONN;
  to.sconn_port = htons(server_port);
  to.sconn_addr = &g_link;
  usrsctp_connect(client, (struct sockaddr*)&to, sizeof to);
  struct socket* server = nullptr;
  // Connect only starts the handshake. Each round delivers the queued packets, advances the timers
  // by 10 ms and polls accept.
  for (int i = 0; i < 200 && !server; i++) {
    usr_pump();
    usrsctp_handle_timers(10);
    server = usrsctp_accept(listener, nullptr, nullptr);
  }
  if (!server) {
    state.SkipWithError("usrsctp did not set up its association");
    return;
  }
  std::vector<u8> message(size, 0x5A);
  struct sctp_sndinfo info = {};
  info.snd_sid = 1;
  info.snd_ppid = htonl(53);
  // Marks each send as one complete message.
  info.snd_flags = SCTP_EOR;
  for (auto _ : state) {
    const u64 target = g_link.delivered + count;
    u32 sent = 0;
    while (g_link.delivered < target) {
      while (sent < count && usrsctp_sendv(client, message.data(), size, nullptr, 0, &info, sizeof info,
                                           SCTP_SENDV_SNDINFO, 0) == (ssize_t)size)
        sent++;
      // Timers advance by 1 ms only when no packet is waiting.
      if (g_link.queue.empty()) usrsctp_handle_timers(1);
      usr_pump();
    }
  }
  state.SetBytesProcessed((i64)state.iterations() * count * size);
  state.SetItemsProcessed((i64)state.iterations() * count);
  if (server) usrsctp_close(server);
  usrsctp_close(client);
  usrsctp_close(listener);
  // Lets the closing exchange finish before the next run resets g_link: 50 rounds of 100 ms are 5
  // seconds of timer time.
  for (int i = 0; i < 50; i++) {
    usr_pump();
    usrsctp_handle_timers(100);
  }
}

void BM_Sctp1KiB_Ours(benchmark::State& s) { ours_transfer(s, 1024, 1000); }
void BM_Sctp1KiB_Usrsctp(benchmark::State& s) { usr_transfer(s, 1024, 1000); }
void BM_Sctp64KiB_Ours(benchmark::State& s) { ours_transfer(s, 65536, 32); }
void BM_Sctp64KiB_Usrsctp(benchmark::State& s) { usr_transfer(s, 65536, 32); }
// The table's columns are headed ms and use the time in the benchmark's unit, so these must stay
// in milliseconds.
BENCHMARK(BM_Sctp1KiB_Ours)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sctp1KiB_Usrsctp)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sctp64KiB_Ours)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sctp64KiB_Usrsctp)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond);

// Cuts the stack's name out to form a common key: BM_Sctp1KiB_Ours/50 and BM_Sctp1KiB_Usrsctp/50
// both become BM_Sctp1KiB/50. The 5 and 8 are the lengths of the two suffixes.
struct PairReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> ours, theirs;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      size_t at;
      if ((at = name.find("_Ours")) != std::string::npos)
        ours[name.substr(0, at) + name.substr(at + 5)] = r.GetAdjustedRealTime();
      if ((at = name.find("_Usrsctp")) != std::string::npos)
        theirs[name.substr(0, at) + name.substr(at + 8)] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-24s %10s %10s %8s\n", "pair (usrsctp / ours)", "ours ms", "usrsctp ms", "ratio");
    // Runs without a partner get no row. Times of 2 ms for ours and 5 ms for usrsctp give 2.50.
    for (const auto& [name, t] : ours) {
      auto it = theirs.find(name);
      if (it != theirs.end()) printf("%-24s %10.2f %10.2f %8.2f\n", name.c_str(), t, it->second, it->second / t);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before any other usrsctp call. Without threads, its timers advance only through
  // usrsctp_handle_timers.
  usrsctp_init_nothreads(0, usr_output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_register_address(&g_link);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  usrsctp_deregister_address(&g_link);
  usrsctp_finish();
  return 0;
}
