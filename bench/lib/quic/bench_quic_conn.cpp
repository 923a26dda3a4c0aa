// QUIC connections: a 100 MB download ours with ours over UDP loopback beside ngtcp2's gtlsclient
// from gtlsserver on the same file and machine (throughput ratio printed after the runs), and the
// receive and send paths in nanoseconds per 1-RTT packet of stream data.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "lib/quic/conn/quic_udp_harness.h"

namespace {

using namespace quictest;

// The variable counts in units of 2^20 bytes: 5 gives 5242880 bytes, and the default is 104857600.
// It is read once, before main runs.
const u64 kFileBytes = getenv("QX_QUIC_BENCH_MB") ? strtoull(getenv("QX_QUIC_BENCH_MB"), nullptr, 10) << 20 : 100ull << 20;
// These stay 0 if a benchmark is filtered out or its transfer fails, and main checks the divisor
// before it prints a ratio.
double g_ours_mbps = 0, g_ngtcp2_mbps = 0;

// Declared static where it is used, so it is built once and outlives every connection made in that
// function.
struct Lane {
  tlstest::LaneContext lane;
};

// Server side answers one HTTP/3-less request: the client opens a stream, the server writes
// kFileBytes on it with FIN; the client reads everything.
double download_ours(u64 bytes = kFileBytes, Relay* relay = nullptr) {
  // One thread drives both endpoints in turns until the client has seen FIN or the time limit
  // passes. The result is in units of 10^6 bytes per second, or 0 if the byte count is not exact.
  static Lane lane;
  CryptoRng rng;
  crypto_rng_init(&rng);
  Identity id;
  tlstest::make_p256_identity(&id, &rng);
  UdpEndpoint s, c;
  s.open();
  c.open();
  s.server = 1;
  s.rng = &rng;
  quic_config_defaults(&s.config);
  s.config.tls.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  s.config.tls.alpn_count = 1;
  s.config.tls.cert_chain = id.entries.data();
  s.config.tls.cert_count = 1;
  s.config.tls.ecdsa_key = id.p256;
  QuicConfig cc;
  quic_config_defaults(&cc);
  cc.tls.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  cc.tls.alpn_count = 1;
  // The certificate is made on the spot, so the client accepts it by its pinned digest; the copy
  // takes all 32 bytes.
  memcpy(cc.tls.pinned_digests[0], id.digest, 32);
  cc.tls.pinned_count = 1;
  NetAddress to = os_net_local_address(s.sock);
  // With a relay, the client must aim at the relay's port, which forwards to the server. The port
  // is swapped before the client is created because the address is handed over there.
  if (relay) to.port = relay->open(to.port);
  c.conn = quic_conn_create_client(&cc, tlstest::heap(), &rng, nullptr, &to, wall_us());
  // One block of 1 MiB is written again and again, so the file never has to exist in memory as a
  // whole.
  static std::vector<u8> blob(1 << 20, 0x42);
  static u8 buf[1 << 16];
  u64 sent = 0, got = 0, sid = 0;
  u32 opened = 0, fin = 0;
  u64 t0 = 0;
  // Microseconds: 10 seconds when the size is set through the environment, otherwise 120 seconds.
  u64 limit = wall_us() + (getenv("QX_QUIC_BENCH_MB") ? 10000000 : 120000000);
  // The client speaks first in QUIC, so its opening packets go out before the loop begins to wait
  // for any.
  c.flush(wall_us());
  while (!fin && wall_us() < limit) {
    c.turn(relay ? 500 : 0);
    s.turn(0);
    if (!opened && c.conn->state == QUIC_STATE_ESTABLISHED) {
      quic_conn_open_stream(c.conn, 1, &sid);
      quic_conn_stream_write(c.conn, sid, "GET", 3, 1);
      opened = 1;
      // The clock starts with the request, so the handshake is not part of the measured time.
      t0 = wall_us();
    }
    // The first bidirectional stream a client opens has id 0 in QUIC, so the server can name it
    // directly. It exists on this side only once the client's request has arrived.
    if (s.conn && s.conn->state == QUIC_STATE_ESTABLISHED && quic_map_find(&s.conn->streams, 0)) {
      while (sent < bytes) {
        u64 n = std::min<u64>(blob.size(), bytes - sent);
        // The write may take less than it is offered, so only the accepted count moves sent
        // forward. FIN is asked for just when the chunk reaches the end of the file, and a return
        // of 0 ends the loop until a later turn makes room.
        u32 k = quic_conn_stream_write(s.conn, 0, blob.data(), (u32)n, sent + n == bytes);
        sent += k;
        if (!k) break;
      }
      u32 f;
      // The request's content does not matter; it is read only to empty the stream.
      while (quic_conn_stream_read(s.conn, 0, buf, sizeof buf, &f)) {
      }
    }
    if (opened) {
      u32 f = 0, n;
      while (!fin && (n = quic_conn_stream_read(c.conn, sid, buf, sizeof buf, &f)) > 0) {
        got += n;
        if (f) fin = 1;
      }
    }
    // Nothing here acts on events, as the loop looks at connection state directly, so they are
    // dropped each turn to keep the lists from growing.
    c.events.clear();
    s.events.clear();
    // Flushing comes after the reads and writes so that what they queued leaves in the same turn.
    if (s.conn) s.flush(wall_us());
    c.flush(wall_us());
  }
  double secs = (wall_us() - t0) / 1e6;
  if (getenv("QX_QUIC_BENCH_VERBOSE") && s.conn)
    printf("got %llu sent %llu srv sent %llu lost %llu pto %llu cwnd %llu srtt %llu; cli recv %llu dropped %llu sent %llu\n",
           (unsigned long long)got, (unsigned long long)sent, (unsigned long long)s.conn->packets_sent,
           (unsigned long long)s.conn->packets_lost, (unsigned long long)s.conn->probe_timeouts,
           (unsigned long long)s.conn->cc.window, (unsigned long long)s.conn->rtt.smoothed_rtt,
           (unsigned long long)c.conn->packets_received, (unsigned long long)c.conn->packets_dropped,
           (unsigned long long)c.conn->packets_sent);
  return got == bytes ? bytes / secs / 1e6 : 0;
}

// Runs the external server and client as child processes on a zero-filled file and a throwaway
// certificate, all in a temporary directory removed at the end. Returns the same unit as
// download_ours, and 0 on failure.
double download_ngtcp2(u64 bytes = kFileBytes, Relay* relay = nullptr) {
  std::string dir = temp_dir();
  (void)!system(("mkdir -p " + dir + "/htdocs " + dir + "/dl && head -c " + std::to_string(bytes) +
                 " /dev/zero > " + dir + "/htdocs/file && openssl req -x509 -newkey ec -pkeyopt "
                 "ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/k.pem -out " + dir +
                 "/c.pem -subj /CN=localhost -days 2 2>/dev/null")
                    .c_str());
  // Binding a socket finds a free port number. It must be closed before the server starts, or the
  // server could not bind the same port; clearing the pointer leaves probe with no reference to
  // the closed socket.
  UdpEndpoint probe;
  probe.open();
  u16 port = probe.port();
  os_net_socket_close(probe.sock);
  probe.sock = nullptr;
  Child server({"gtlsserver", "-q", "--cc=cubic", "-d", dir + "/htdocs", "127.0.0.1", std::to_string(port),
                dir + "/k.pem", dir + "/c.pem"},
               dir + "/server.log");
  u16 target = relay ? relay->open(port) : port;
  // Gives the server 200 ms to start listening before the client connects.
  usleep(200000);
  // This clock runs from the client's launch to its exit, so process start and handshake are
  // included.
  u64 t0 = wall_us();
  Child client({"gtlsclient", "-q", "--cc=cubic", "--exit-on-all-streams-close", "--download=" + dir + "/dl",
                "127.0.0.1", std::to_string(target), "https://127.0.0.1:" + std::to_string(target) + "/file"},
               dir + "/client.log");
  int rc = client.wait(120000);
  double secs = (wall_us() - t0) / 1e6;
  server.stop();
  FILE* f = fopen((dir + "/dl/file").c_str(), "rb");
  // Stays 0 when the client left no file, which makes the size check below fail.
  u64 size = 0;
  if (f) {
    fseek(f, 0, SEEK_END);
    size = (u64)ftell(f);
    fclose(f);
  }
  (void)!system(("rm -rf " + dir).c_str());
  return rc == 0 && size == bytes ? bytes / secs / 1e6 : 0;
}

// The upper reference: OpenSSL TLS 1.3 over kernel TCP, s_client fetching the same size from
// s_server -WWW on loopback.
double download_openssl_tcp() {
  std::string dir = temp_dir();
  (void)!system(("mkdir -p " + dir + " && head -c " + std::to_string(kFileBytes) + " /dev/zero > " + dir +
                 "/file && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                 "/k.pem -out " + dir + "/c.pem -subj /CN=localhost -days 2 2>/dev/null")
                    .c_str());
  UdpEndpoint probe;  // a free port number (TCP and UDP ports are separate, but free in practice)
  probe.open();
  u16 port = probe.port();
  // s_server -WWW serves files relative to its working directory, hence the cd. The exec replaces
  // the shell, so stopping the child stops openssl itself.
  Child server({"sh", "-c",
                "cd " + dir + " && exec openssl s_server -quiet -tls1_3 -WWW -accept 127.0.0.1:" +
                    std::to_string(port) + " -key k.pem -cert c.pem"},
               dir + "/server.log");
  usleep(300000);
  u64 t0 = wall_us();
  Child client({"sh", "-c",
                "printf 'GET /file HTTP/1.0\\r\\n\\r\\n' | openssl s_client -quiet -tls1_3 -connect 127.0.0.1:" +
                    std::to_string(port) + " 2>/dev/null | wc -c > " + dir + "/got"},
               dir + "/client.log");
  // The exit status is not used: in a pipeline it is that of wc, which says nothing about the
  // transfer. The byte count in the got file decides instead.
  client.wait(120000);
  double secs = (wall_us() - t0) / 1e6;
  server.stop();
  u64 got = strtoull(read_text(dir + "/got").c_str(), nullptr, 10);
  (void)!system(("rm -rf " + dir).c_str());
  // The count includes the HTTP response header that s_server sends before the file, so it is
  // compared with >= and not ==.
  return got >= kFileBytes ? kFileBytes / secs / 1e6 : 0;
}

double g_openssl_mbps = 0;
void BM_Download100MB_OpenSslTcp(benchmark::State& state) {
  for (auto _ : state) {
    g_openssl_mbps = download_openssl_tcp();
    // Turns the rate back into seconds for the library: 104.86 MB at 500 MB/s is about 0.21 s. A
    // failed run has rate 0, and the tiny divisor makes it show as an absurdly long time without
    // dividing by zero.
    state.SetIterationTime(kFileBytes / 1e6 / (g_openssl_mbps > 0 ? g_openssl_mbps : 1e-9));
  }
  state.counters["MB/s"] = g_openssl_mbps;
}
BENCHMARK(BM_Download100MB_OpenSslTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Download100MB_Ours(benchmark::State& state) {
  for (auto _ : state) {
    g_ours_mbps = download_ours();
    state.SetIterationTime(kFileBytes / 1e6 / (g_ours_mbps > 0 ? g_ours_mbps : 1e-9));
  }
  state.counters["MB/s"] = g_ours_mbps;
}
// A single iteration is a whole transfer, and the time reported is the one given to
// SetIterationTime.
BENCHMARK(BM_Download100MB_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Download100MB_Ngtcp2(benchmark::State& state) {
  for (auto _ : state) {
    g_ngtcp2_mbps = download_ngtcp2();
    state.SetIterationTime(kFileBytes / 1e6 / (g_ngtcp2_mbps > 0 ? g_ngtcp2_mbps : 1e-9));
  }
  state.counters["MB/s"] = g_ngtcp2_mbps;
}
BENCHMARK(BM_Download100MB_Ngtcp2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Through a relay that is a 20 Mbit/s bottleneck with 25 ms each way (50 ms RTT) and a 100 ms
// queue: 8 MB sent by our CUBIC (ours with ours) and by ngtcp2's (gtlsclient from gtlsserver).
constexpr u64 kBottleneckBytes = 8ull << 20;
// The link carries 2500000 bytes per second, so 8388608 bytes need at least 3.36 s and no result
// can pass 2.5 MB/s. The 100 ms queue holds 250000 bytes, twice what is in flight over a 50 ms
// round trip.
double g_bottleneck_ours = 0, g_bottleneck_ngtcp2 = 0;
void bottleneck(Relay* r) {
  // Random loss, duplication and jitter are turned off so that both stacks meet the same
  // conditions.
  r->loss = r->duplicate = 0;
  r->jitter_us = 0;
  r->rate = 20000000 / 8;
  r->delay_us = 25000;
  r->queue_us = 100000;
}

void BM_Bottleneck20Mbit_Ours(benchmark::State& state) {
  for (auto _ : state) {
    // Each transfer gets its own Relay, because the download function opens it on the port of the
    // server it has just started.
    Relay relay;
    bottleneck(&relay);
    g_bottleneck_ours = download_ours(kBottleneckBytes, &relay);
    state.SetIterationTime(kBottleneckBytes / 1e6 / (g_bottleneck_ours > 0 ? g_bottleneck_ours : 1e-9));
  }
  state.counters["MB/s"] = g_bottleneck_ours;
}
BENCHMARK(BM_Bottleneck20Mbit_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Bottleneck20Mbit_Ngtcp2(benchmark::State& state) {
  for (auto _ : state) {
    Relay relay;
    bottleneck(&relay);
    g_bottleneck_ngtcp2 = download_ngtcp2(kBottleneckBytes, &relay);
    state.SetIterationTime(kBottleneckBytes / 1e6 / (g_bottleneck_ngtcp2 > 0 ? g_bottleneck_ngtcp2 : 1e-9));
  }
  state.counters["MB/s"] = g_bottleneck_ngtcp2;
}
BENCHMARK(BM_Bottleneck20Mbit_Ngtcp2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A connected pair in memory with the server's window opened wide; each iteration the server
// builds a batch of 1-RTT stream packets (send path) that the client then receives (receive path).
void BM_PacketPaths(benchmark::State& state) {
  static Lane lane;
  CryptoRng rng;
  crypto_rng_init(&rng);
  Identity id;
  tlstest::make_p256_identity(&id, &rng);
  Net net;
  net.identity(id);
  net.start();
  net.run_until([&] { return net.connected(); });
  u64 sid;
  quic_conn_open_stream(net.client, 1, &sid);
  // One byte without FIN makes the stream known to the server and leaves it open; the run below
  // waits until the server's stream map has it.
  quic_conn_stream_write(net.client, sid, "x", 1, 0);
  net.run_until([&] { return quic_map_find(&net.server->streams, sid) != nullptr; });
  QuicConn* s = net.server;
  QuicConn* c = net.client;
  std::vector<u8> blob(1 << 20, 0x42);
  // All the packet buffers are allocated before the loop, so building packets into them costs no
  // allocation here.
  std::vector<std::vector<u8>> batch(64, std::vector<u8>(1500));
  std::vector<u32> lens(64);
  u64 send_ns = 0, recv_ns = 0, packets = 0;
  for (auto _ : state) {
    // Restored on every iteration because sending and acknowledgments change them. Congestion
    // window, pacing, connection limit and stream limit are all lifted, since any one of them
    // could stop the batch early.
    s->cc.window = 1ull << 40;
    s->cc.pacing_tokens = 1ll << 40;
    s->peer_max_data = 1ull << 60;
    QuicStream* st = (QuicStream*)quic_map_find(&s->streams, sid);
    if (st) st->peer_limit = 1ull << 60;
    // Queues 76800 bytes before the clock is read, so the cost of the write itself is not counted.
    quic_conn_stream_write(s, sid, blob.data(), 64 * 1200, 0);
    NetAddress peer;
    u32 path, n = 0;
    u64 t0 = os_time_ns();
    // Stops at 64 packets or when the connection has nothing more to send, so n may be lower than
    // 64 and the averages divide by the packets really built.
    for (; n < 64; n++) {
      lens[n] = quic_conn_send(s, net.now, batch[n].data(), 1500, &peer, &path);
      if (!lens[n]) break;
    }
    u64 t1 = os_time_ns();
    for (u32 i = 0; i < n; i++) quic_conn_on_datagram(c, net.now, 0, &net.server_addr, batch[i].data(), lens[i]);
    u64 t2 = os_time_ns();
    send_ns += t1 - t0;
    recv_ns += t2 - t1;
    packets += n;
    u8 buf[1 << 16];
    u32 fin;
    // Empties the client's stream outside the timed part, so received data does not pile up
    // between iterations.
    while (quic_conn_stream_read(c, sid, buf, sizeof buf, &fin)) {
    }
    // Acknowledge so the sender's rings stay short.
    u8 ack[1500];
    u32 k;
    while ((k = quic_conn_send(c, net.now, ack, sizeof ack, &peer, &path)) > 0)
      quic_conn_on_datagram(s, net.now, 0, &net.client_addr, ack, k);
    // Time in this pair is simulated and moves only here within the loop; every send and receive
    // of one iteration sees the same now.
    net.now += 1000;
    // Send and receive together. The two counters below split them, from t0 to t1 and from t1 to
    // t2.
    state.SetIterationTime((t2 - t0) / 1e9);
  }
  state.counters["send ns/packet"] = packets ? (double)send_ns / packets : 0;
  state.counters["receive ns/packet"] = packets ? (double)recv_ns / packets : 0;
}
BENCHMARK(BM_PacketPaths)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Printed even after a filtered run: benchmarks that did not run show 0.0, and the ratio is 0
  // when the divisor is.
  printf("\n100 MB download over loopback: ours %.1f MB/s, ngtcp2 (gtlsclient from gtlsserver) %.1f MB/s, "
         "ratio %.2f (goal 1.0)\n",
         g_ours_mbps, g_ngtcp2_mbps, g_ngtcp2_mbps > 0 ? g_ours_mbps / g_ngtcp2_mbps : 0);
  printf("OpenSSL TLS 1.3 over TCP (upper reference, no goal): %.1f MB/s\n", g_openssl_mbps);
  printf("20 Mbit/s, 50 ms bottleneck, 8 MB: ours (CUBIC) %.2f MB/s, ngtcp2 --cc=cubic %.2f MB/s, ratio %.2f "
         "(goal 0.9)\n",
         g_bottleneck_ours, g_bottleneck_ngtcp2, g_bottleneck_ngtcp2 > 0 ? g_bottleneck_ours / g_bottleneck_ngtcp2 : 0);
  benchmark::Shutdown();
  return 0;
}
