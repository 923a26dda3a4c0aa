// Bulk TLS throughput over loopback: our client and listener (the network workers, OpenSSL
// through memory BIOs) beside a plain OpenSSL-to-OpenSSL pair on blocking sockets, with the
// same identity and default protocol. Prints the ratio at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "os/net/os_tcp.h"
#include "os/net/os_tcp_listener.h"

// Both benchmarks push the same volume through one TLS connection: a sender thread writes chunks
// while the benchmark's own thread drains the other end. They share the key and certificate that
// identity() builds on first use, and time the transfers with seconds_now(), leaving connection
// setup outside the clock. Each stores its bytes per second in a global, which main reads once the
// runs are over.
static constexpr u32 kBytesPerIteration = 32u << 20;
// The volume must stay a whole multiple of this: 32 MiB / 256 KiB = 128 sends. The senders count
// in full chunks, so a remainder would leave extra bytes in the stream for the next iteration to
// read.
static constexpr u32 kChunk = 256u << 10;

// The OpenSSL pair loads key and cert directly, while the listener takes the same identity as p12
// bytes. The one instance lives until the process exits.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::vector<u8> p12;
};

// A self-signed P-256 identity for "localhost", also as PKCS#12 bytes (empty password).
static Identity* identity() {
  static Identity* id = nullptr;
  if (id) return id;
  id = new Identity();
  id->key = EVP_EC_gen("P-256");
  id->cert = X509_new();
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(id->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id->cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id->cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(id->cert), 86400);
  X509_set_pubkey(id->cert, id->key);
  X509_NAME* name = X509_get_subject_name(id->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"localhost", -1, -1, 0);
  // Issuer equals subject because the certificate signs itself. Signing comes last, as the
  // signature covers the fields set above.
  X509_set_issuer_name(id->cert, name);
  X509_sign(id->cert, id->key, EVP_sha256());
  PKCS12* p12 = PKCS12_create("", "bench", id->key, id->cert, nullptr, 0, 0, 0, 0, 0);
  // With a null output this call only returns the encoded length. The second call writes the bytes
  // and advances the pointer it is given, hence the separate p.
  int n = i2d_PKCS12(p12, nullptr);
  id->p12.resize((size_t)n);
  unsigned char* p = id->p12.data();
  i2d_PKCS12(p12, &p);
  PKCS12_free(p12);
  return id;
}

// Bytes per second. Zero means that benchmark has not finished a run; a repeated run overwrites
// the value.
static double g_ours = 0, g_openssl = 0;

static double seconds_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void BM_TlsBulkOurs(benchmark::State& state) {
  Identity* id = identity();
  TcpListener* l = os_tcp_listen_tls("127.0.0.1", 0, id->p12.data(), (u32)id->p12.size(), nullptr);
  // Only the handshake validates certificates; bulk throughput does not depend on it.
  TcpConnection* c = tcp_client_open("localhost", (u16)os_tcp_listener_port(l), true, true);
  // Accept is polled until it yields a connection, then both ends must leave the connecting state
  // before any data is timed.
  TcpConnection* s = nullptr;
  while (!(s = os_tcp_accept(l))) usleep(100);
  while (os_tcp_state(c) == TCP_STATE_CONNECTING || os_tcp_state(s) == TCP_STATE_CONNECTING) usleep(100);
  if (os_tcp_state(c) != TCP_STATE_OPEN || os_tcp_state(s) != TCP_STATE_OPEN) {
    state.SkipWithError("handshake failed");
    return;
  }
  std::vector<char> data(kChunk, 'x'), sink(1 << 20);
  double busy = 0;
  for (auto _ : state) {
    double t0 = seconds_now();
    std::thread sender([&] {
      u32 sent = 0;
      while (sent < kBytesPerIteration) {
        // A refused send adds nothing to the count, so the same chunk is offered again after a
        // short sleep.
        if (os_tcp_send(c, data.data(), kChunk)) sent += kChunk;
        else usleep(50);
      }
    });
    u64 got = 0;
    while (got < kBytesPerIteration) {
      u32 n = os_tcp_recv(s, sink.data(), (u32)sink.size(), nullptr);
      if (n == 0) usleep(20);
      got += n;
    }
    // The join comes before the clock is read, so the time covers both the last send and the last
    // receive.
    sender.join();
    busy += seconds_now() - t0;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBytesPerIteration);
  // For example, 10 iterations in 0.5 s of busy time give 320 MiB / 0.5 s = 640 MiB/s.
  g_ours = (double)state.iterations() * kBytesPerIteration / busy;
  os_tcp_close(c);
  os_tcp_close(s);
  os_tcp_listener_close(l);
}

static void BM_TlsBulkOpensslPair(benchmark::State& state) {
  Identity* id = identity();
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, id->cert);
  SSL_CTX_use_PrivateKey(sctx, id->key);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, (sockaddr*)&a, sizeof(a));
  listen(lfd, 1);
  socklen_t len = sizeof(a);
  // The bind left the port at 0, so the kernel chose one; this reads it back for the connect
  // below.
  getsockname(lfd, (sockaddr*)&a, &len);
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  connect(cfd, (sockaddr*)&a, sizeof(a));
  int sfd = accept(lfd, nullptr, nullptr);
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  SSL* server = SSL_new(sctx);
  SSL_set_fd(server, sfd);
  SSL* client = SSL_new(cctx);
  SSL_set_fd(client, cfd);
  // Both handshake calls block waiting for the other's messages, so the server side needs its own
  // thread.
  std::thread hs([&] { SSL_accept(server); });
  SSL_connect(client);
  hs.join();
  std::vector<char> data(kChunk, 'x'), sink(1 << 20);
  double busy = 0;
  for (auto _ : state) {
    double t0 = seconds_now();
    std::thread sender([&] {
      for (u32 sent = 0; sent < kBytesPerIteration; sent += kChunk) SSL_write(client, data.data(), (int)kChunk);
    });
    u64 got = 0;
    while (got < kBytesPerIteration) {
      int n = SSL_read(server, sink.data(), (int)sink.size());
      if (n <= 0) break;
      got += (u64)n;
    }
    sender.join();
    busy += seconds_now() - t0;
  }
  state.SetBytesProcessed((int64_t)state.iterations() * kBytesPerIteration);
  g_openssl = (double)state.iterations() * kBytesPerIteration / busy;
  SSL_free(client);
  SSL_free(server);
  // SSL_set_fd leaves ownership of the sockets with the caller, so SSL_free does not close them.
  close(cfd);
  close(sfd);
  close(lfd);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}

// Wall time is used because much of the work runs on threads other than the benchmark's own.
BENCHMARK(BM_TlsBulkOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsBulkOpensslPair)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter can leave out either benchmark, and a ratio needs both rates.
  if (g_ours > 0 && g_openssl > 0) {
    printf("TLS bulk over loopback: ours %.0f MiB/s, OpenSSL pair %.0f MiB/s, ratio ours/OpenSSL %.2f\n",
           g_ours / (1 << 20), g_openssl / (1 << 20), g_ours / g_openssl);
  }
  return 0;
}
