// HTTP/3: a 100 MB download from our QUIC server and HTTP/3 session to our client over UDP
// loopback beside gtlsclient from gtlsserver (ratio printed after the runs); QPACK encoding and
// decoding of a typical request and response beside nghttp3's; and the server's routing cost per
// datagram (hash, map probe, id check) with 1000 connections.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "lib/quic/h3/h3_udp_driver.h"
#include "lib/quic/server/quic_server_test_util.h"

#if QX_HAVE_NGHTTP3
#include <nghttp3/nghttp3.h>
#endif

namespace {

using namespace h3test;

// Counted in units of 2^20 bytes and read once before main, so our transfer and the external one
// use the same size.
const u64 kFileBytes = getenv("QX_H3_BENCH_MB") ? strtoull(getenv("QX_H3_BENCH_MB"), nullptr, 10) << 20 : 100ull << 20;
double g_ours = 0, g_ngtcp2 = 0;

// Used as a function static, so one instance is built and lasts for all connections.
struct Lane {
  tlstest::LaneContext lane;
};

// Client and server share one thread and take turns. The client side is assembled by hand here:
// the connection carries an HTTP/3 session for every stream except the response, which goes
// through its own reader. Returns 10^6 bytes per second, or 0 if the body is not complete.
double download_ours() {
  static Lane lane;
  CryptoRng rng;
  crypto_rng_init(&rng);
  Identity id;
  tlstest::make_p256_identity(&id, &rng);
  ServerDriver s;
  s.open(&rng, id, kFileBytes, 2);
  UdpEndpoint c;
  c.open();
  QuicConfig cc;
  quic_config_defaults(&cc);
  cc.tls.alpn[0] = NetBytes{(const u8*)"h3", 2};
  cc.tls.alpn_count = 1;
  memcpy(cc.tls.pinned_digests[0], id.digest, 32);
  cc.tls.pinned_count = 1;
  NetAddress to = os_net_local_address(s.sock);
  // Taken before the connection is created, so the handshake counts, as it does for the external
  // client.
  u64 t0 = wall_us();
  c.conn = quic_conn_create_client(&cc, tlstest::heap(), &rng, nullptr, &to, t0);
  H3SessionConfig hc;
  h3_session_defaults(&hc);
  H3Session h{};
  bool up = false;
  // Doubles as the flag that no request has been sent. Until then no event matches it, so every
  // readable stream goes to the session.
  u64 request = QUIC_NONE;
  H3Reader reader;
  u32 fin_seen = 0;
  u64 limit = t0 + 120000000;
  c.flush(wall_us());
  static u8 buf[1 << 16];
  while (!fin_seen && wall_us() < limit) {
    c.turn(0);
    s.turn(0);
    QuicConn* q = c.conn;
    // The session is set up once, as soon as the handshake is done. It must come before the event
    // loop below, which skips events while up is false and would lose those of this same turn.
    if (!up && q->state == QUIC_STATE_ESTABLISHED) {
      h3_session_init(&h, q, tlstest::heap(), 0, &hc);
      h3_session_open_control_streams(&h);
      up = true;
    }
    for (const QuicEvent& e : c.events) {
      if (!up || (e.kind != QUIC_EVENT_STREAM_READABLE && e.kind != QUIC_EVENT_STREAM_OPENED)) continue;
      // Streams other than the response, such as the server's control stream, belong to the
      // session; that is how its SETTINGS get noticed.
      if (e.value != request) {
        h3_session_on_stream_data(&h, e.value);
        continue;
      }
      u32 fin = 0, n;
      // The last read may bring FIN with no bytes, so fin keeps the loop going for n = 0 as well.
      // The break is then what ends it.
      while ((n = quic_conn_stream_read(q, e.value, buf, sizeof buf, &fin)) > 0 || fin) {
        reader.feed(buf, n, [](const u8*, u32) {});
        if (fin) {
          fin_seen = 1;
          break;
        }
      }
    }
    c.events.clear();
    // The request waits for the server's SETTINGS. The order of the tests matters: the stream is
    // opened only when all the earlier ones hold, so it happens once.
    if (up && h.peer_settings_seen && request == QUIC_NONE && quic_conn_open_stream(q, 1, &request)) {
      // Each entry holds name, value, name length and value length. The lengths are counted by
      // hand and must be changed with the text: ":authority" is 10 and "localhost" is 9.
      QpackField f[4] = {{(const u8*)":method", (const u8*)"GET", 7, 3},
                         {(const u8*)":scheme", (const u8*)"https", 7, 5},
                         {(const u8*)":authority", (const u8*)"localhost", 10, 9},
                         {(const u8*)":path", (const u8*)"/file", 5, 5}};
      h3_send_headers(&h, request, f, 4, 1);
    }
    c.flush(wall_us());
  }
  double secs = (wall_us() - t0) / 1e6;
  // The session was initialized only if the connection was established, so it is freed under the
  // same condition.
  if (up) h3_session_free(&h);
  return reader.data_bytes == kFileBytes ? kFileBytes / secs / 1e6 : 0;
}

double download_ngtcp2() {
  std::string dir = temp_dir();
  (void)!system(("mkdir -p " + dir + "/htdocs " + dir + "/dl && head -c " + std::to_string(kFileBytes) +
                 " /dev/zero > " + dir + "/htdocs/file && openssl req -x509 -newkey ec -pkeyopt "
                 "ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/k.pem -out " + dir +
                 "/c.pem -subj /CN=localhost -days 2 2>/dev/null")
                    .c_str());
  u16 port;
  {
    // The block ends the probe's life before the server starts, leaving the port number free to be
    // bound again.
    UdpEndpoint probe;
    probe.open();
    port = probe.port();
  }
  Child server({"gtlsserver", "-q", "-d", dir + "/htdocs", "127.0.0.1", std::to_string(port), dir + "/k.pem",
                dir + "/c.pem"},
               dir + "/server.log");
  usleep(200000);
  u64 t0 = wall_us();
  Child client({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download=" + dir + "/dl", "127.0.0.1",
                std::to_string(port), "https://127.0.0.1:" + std::to_string(port) + "/file"},
               dir + "/client.log");
  // Waits up to 120 seconds. Success needs both a zero exit code and a file of the full size, so a
  // transfer cut short counts as 0.
  int rc = client.wait(120000);
  double secs = (wall_us() - t0) / 1e6;
  server.stop();
  FILE* f = fopen((dir + "/dl/file").c_str(), "rb");
  u64 size = 0;
  if (f) {
    fseek(f, 0, SEEK_END);
    size = (u64)ftell(f);
    fclose(f);
  }
  (void)!system(("rm -rf " + dir).c_str());
  return rc == 0 && size == kFileBytes ? kFileBytes / secs / 1e6 : 0;
}

void BM_Http3Download_Ours(benchmark::State& state) {
  for (auto _ : state) {
    g_ours = download_ours();
    // Seconds are derived from the rate. For a failed run the divisor 1e-9 avoids a division by
    // zero and yields a huge time that stands out.
    state.SetIterationTime(kFileBytes / 1e6 / (g_ours > 0 ? g_ours : 1e-9));
  }
  state.counters["MB/s"] = g_ours;
}
BENCHMARK(BM_Http3Download_Ours)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Http3Download_Ngtcp2(benchmark::State& state) {
  for (auto _ : state) {
    g_ngtcp2 = download_ngtcp2();
    state.SetIterationTime(kFileBytes / 1e6 / (g_ngtcp2 > 0 ? g_ngtcp2 : 1e-9));
  }
  state.counters["MB/s"] = g_ngtcp2;
}
BENCHMARK(BM_Http3Download_Ngtcp2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- QPACK
const std::vector<std::pair<std::string, std::string>> kRequest = {
    {":method", "GET"},         {":scheme", "https"},         {":authority", "play.example.org"},
    {":path", "/tables/42/state?since=1234"}, {"user-agent", "pellimore/1.0"}, {"accept", "*/*"},
    {"accept-encoding", "gzip, deflate, br"}, {"cookie", "session=7f3a9c2b41d0e8aa"}};
// A mix on purpose of cheap and costly fields: ":status 200" and "vary accept-encoding" are whole
// entries of QPACK's static table, while "date" and "content-length" match there by name only and
// must carry their values.
const std::vector<std::pair<std::string, std::string>> kResponse = {
    {":status", "200"},          {"content-type", "application/json"}, {"content-length", "18342"},
    {"cache-control", "no-cache"}, {"date", "Sun, 13 Dec 2026 21:00:00 GMT"}, {"server", "pellimore"},
    {"vary", "accept-encoding"}};

// The fields only point into the strings of the set, which must outlive them; the two sets used
// here last for the whole program.
std::vector<QpackField> to_fields(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<QpackField> f;
  for (auto& x : set)
    f.push_back(QpackField{(const u8*)x.first.data(), (const u8*)x.second.data(), (u32)x.first.size(),
                           (u32)x.second.size()});
  return f;
}

double g_qpack[2][2][2];  // [request/response][ours/nghttp3][encode/decode] ns per section

// Encodes the section once up front, which gives the decode runs their input and length. Argument
// 0 then times encoding and 1 times decoding of the same fields.
void qpack_ours(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& set, int which) {
  std::vector<QpackField> f = to_fields(set);
  u8 buf[1024];
  WireWriter w0 = wire_writer(buf, sizeof buf);
  qpack_encode_field_section(&w0, f.data(), (u32)f.size());
  u32 len = (u32)(w0.pos - buf);
  u8 scratch[2048];
  QpackField out[64];
  u32 count;
  bool decode = state.range(0) == 1;
  for (auto _ : state) {
    if (decode) {
      benchmark::DoNotOptimize(qpack_decode_field_section(buf, len, out, 64, &count, scratch, sizeof scratch, 16384));
    } else {
      // A new writer each time starts again at the front of buf, so the buffer never fills up.
      WireWriter w = wire_writer(buf, sizeof buf);
      qpack_encode_field_section(&w, f.data(), (u32)f.size());
      benchmark::DoNotOptimize(w.pos);
    }
  }
  state.SetItemsProcessed(state.iterations());
  g_qpack[which][0][decode] = 0;
}
void BM_QpackRequest_Ours(benchmark::State& s) { qpack_ours(s, kRequest, 0); }
void BM_QpackResponse_Ours(benchmark::State& s) { qpack_ours(s, kResponse, 1); }
BENCHMARK(BM_QpackRequest_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_QpackResponse_Ours)->Arg(0)->Arg(1);

#if QX_HAVE_NGHTTP3
// The counterpart of qpack_ours on the same fields, with the same meaning of the argument. Encoder
// and decoder get a dynamic table capacity of 0, so only the static table and literals are in play
// and no section depends on an earlier one.
void qpack_nghttp3(benchmark::State& state, const std::vector<std::pair<std::string, std::string>>& set) {
  const nghttp3_mem* mem = nghttp3_mem_default();
  std::vector<nghttp3_nv> nva;
  for (auto& x : set)
    nva.push_back(nghttp3_nv{(uint8_t*)x.first.data(), (uint8_t*)x.second.data(), x.first.size(), x.second.size(),
                             NGHTTP3_NV_FLAG_NONE});
  nghttp3_qpack_encoder* enc;
  nghttp3_qpack_encoder_new(&enc, 0, mem);
  nghttp3_buf pbuf, rbuf, ebuf;
  nghttp3_buf_init(&pbuf);
  nghttp3_buf_init(&rbuf);
  nghttp3_buf_init(&ebuf);
  nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, 0, nva.data(), nva.size());
  // The encoder writes the section prefix and the field lines into separate buffers. The decoder
  // expects them joined, prefix first, as they travel on the stream.
  std::vector<u8> section(pbuf.pos, pbuf.last);
  section.insert(section.end(), rbuf.pos, rbuf.last);
  bool decode = state.range(0) == 1;
  nghttp3_qpack_decoder* dec;
  nghttp3_qpack_decoder_new(&dec, 0, 0, mem);
  int64_t sid = 0;
  for (auto _ : state) {
    if (decode) {
      // The context tracks the progress through one field section, so each decoded section needs a
      // new one, and its cost is part of the measurement.
      nghttp3_qpack_stream_context* sctx;
      nghttp3_qpack_stream_context_new(&sctx, sid, mem);
      const u8* p = section.data();
      size_t left = section.size();
      for (;;) {
        nghttp3_qpack_nv nv;
        uint8_t flags = 0;
        // A call yields at most one field and returns the bytes it used, so the input moves on by
        // r. The final 1 says that no more input will follow.
        nghttp3_ssize r = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, p, left, 1);
        if (r < 0) break;
        p += r;
        left -= (size_t)r;
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
          // An emitted name and value each come with a reference that the caller must drop, or
          // their buffers would leak on every field.
          nghttp3_rcbuf_decref(nv.name);
          nghttp3_rcbuf_decref(nv.value);
        }
        // Ends at the final flag, or when a call neither uses input nor emits a field, which would
        // otherwise loop forever.
        if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) || (r == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT))) break;
      }
      nghttp3_qpack_stream_context_del(sctx);
    } else {
      // The encoder appends at last, so the buffers are rewound to reuse their memory; without
      // this they would grow with every iteration.
      pbuf.last = pbuf.pos = pbuf.begin;
      rbuf.last = rbuf.pos = rbuf.begin;
      ebuf.last = ebuf.pos = ebuf.begin;
      nghttp3_qpack_encoder_encode(enc, &pbuf, &rbuf, &ebuf, sid, nva.data(), nva.size());
    }
    // Client-opened bidirectional stream ids are 4 apart, so every section gets a plausible stream
    // of its own.
    sid += 4;
  }
  state.SetItemsProcessed(state.iterations());
  nghttp3_buf_free(&pbuf, mem);
  nghttp3_buf_free(&rbuf, mem);
  nghttp3_buf_free(&ebuf, mem);
  nghttp3_qpack_encoder_del(enc);
  nghttp3_qpack_decoder_del(dec);
}
void BM_QpackRequest_Nghttp3(benchmark::State& s) { qpack_nghttp3(s, kRequest); }
void BM_QpackResponse_Nghttp3(benchmark::State& s) { qpack_nghttp3(s, kResponse); }
BENCHMARK(BM_QpackRequest_Nghttp3)->Arg(0)->Arg(1);
BENCHMARK(BM_QpackResponse_Nghttp3)->Arg(0)->Arg(1);
#endif

// --- Server routing with 1000 connections (made in memory once).
void BM_ServerRouting1000(benchmark::State& state) {
  static Lane lane;
  static CryptoRng rng;
  static Identity id;
  static servertest::World* w = nullptr;
  static std::vector<std::vector<u8>> datagrams;
  // The library may call this function several times while it settles on an iteration count. The
  // statics make sure the 1000 handshakes are done just once and outside the timed loop.
  if (!w) {
    crypto_rng_init(&rng);
    tlstest::make_p256_identity(&id, &rng);
    w = new servertest::World(id);
    for (int i = 0; i < 1000; i++) w->add_client();
    w->run_until([&] {
      for (u32 i = 0; i < 1000; i++)
        if (!w->connected(i)) return false;
      return true;
    });
    for (u32 i = 0; i < 1000; i++) {
      // The id that a client currently puts on its packets is one the server handed out, so a
      // datagram carrying it must lead back to that client's connection.
      const QuicPeerCid* p = &w->clients[i].conn->peer_cids[w->clients[i].conn->peer_cid_index];
      std::vector<u8> d(64, 0);
      // A short header: the top bit is clear, the fixed bit is set, and the destination connection
      // id begins at byte 1. The rest stays zero, as the lookup is the only thing done with the
      // datagram.
      d[0] = 0x40;
      memcpy(&d[1], p->id, 4);
      datagrams.push_back(d);
    }
  }
  u32 i = 0;
  u64 found = 0;
  for (auto _ : state) {
    const std::vector<u8>& d = datagrams[i];
    found += quic_server_find_conn(&w->server, d.data(), (u32)d.size()) != nullptr;
    // Walks the connections in turn and wraps from 999 to 0, so successive lookups go to different
    // connections.
    i = i + 1 == datagrams.size() ? 0 : i + 1;
  }
  state.counters["connections"] = w->server.connection_count;
  // Comes out as 1 when every lookup found a connection; a lower value means the timing includes
  // misses.
  state.counters["found"] = (double)found / state.iterations();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerRouting1000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Printed only when both transfers ran and succeeded, so a filtered or failed run gives no
  // ratio.
  if (g_ours > 0 && g_ngtcp2 > 0)
    printf("HTTP/3 100 MB download: ours %.0f MB/s, gtlsclient from gtlsserver %.0f MB/s, ratio %.2fx\n", g_ours,
           g_ngtcp2, g_ours / g_ngtcp2);
  benchmark::Shutdown();
  return 0;
}
