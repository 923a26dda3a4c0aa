// Whole in-memory DTLS handshakes (both ends in one thread, mutual ECDSA P-256, X25519) of ours
// beside an OpenSSL DTLS 1.2 memory-BIO pair, and seal plus open of 1100-byte application
// records between two connected ends beside SSL_write and SSL_read over memory BIOs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "bench_openssl_pairs.h"
#include "lib/net/dtls/dtls.h"
#include "os/core/os_thread_context.h"

namespace {

// Builds connected DTLS pairs and either times that construction or passes records through one
// pair. OurPair carries datagrams from dtls_poll_output to the other end's dtls_input; OsslPair
// does the same by copying between memory BIOs. Both constructors only run a fixed number of
// rounds and report nothing, so the benchmarks check the outcome themselves. The identities on
// both sides are created once, on first use, and shared by later pairs. This allocator, which
// aligns to 16 whatever is asked, serves our connections.
void* heap_alloc(void*, u64 size, u64, i32 zero) {
  // aligned_alloc wants a multiple of the alignment, so the size is rounded up: 1100 becomes 1104.
  void* p = aligned_alloc(16, (size + 15) / 16 * 16);
  if (zero) memset(p, 0, size);
  return p;
}
void heap_free(void*, void* p) { free(p); }
Allocator g_heap = {heap_alloc, nullptr, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};

constexpr u32 kRecord = 1100;

struct Ids {
  CryptoRng rng;
  DtlsIdentity client, server;
  Ids() {
    // The fixed seed makes the random sequence behind both identities repeat from run to run.
    u8 seed[32] = {1};
    crypto_rng_init_seed(&rng, seed);
    dtls_make_self_signed(&client, &rng, 1800000000, 86400);
    dtls_make_self_signed(&server, &rng, 1800000000, 86400);
  }
};
Ids& ids() {
  static Ids i;
  return i;
}

struct OurPair {
  CryptoRng rc, rs;
  DtlsConn* c;
  DtlsConn* s;
  OurPair(u32 versions, u32 prefer) {
    // Each pair starts from the same seeds, so handshakes in different iterations draw the same
    // random sequence.
    u8 a[32] = {2}, b[32] = {3};
    crypto_rng_init_seed(&rc, a);
    crypto_rng_init_seed(&rs, b);
    DtlsConfig cc{};
    cc.versions = versions;
    cc.suite_preference = prefer;
    cc.allocator = &g_heap;
    // Copied while only the shared settings are filled in; role, identity, expected fingerprint
    // and rng then differ per end.
    DtlsConfig sc = cc;
    sc.role = 1;
    cc.identity = &ids().client;
    // Each end expects the fingerprint of the other's certificate, so crossing these two lines
    // would make the handshake fail.
    memcpy(cc.peer_fingerprint, ids().server.fingerprint, 32);
    cc.rng = &rc;
    sc.identity = &ids().server;
    memcpy(sc.peer_fingerprint, ids().client.fingerprint, 32);
    sc.rng = &rs;
    c = dtls_create(&cc, 0);
    s = dtls_create(&sc, 0);
    u8 buf[2048];
    // Each round drains the client's output into the server and then the reverse. Nothing is lost
    // on the way and the time passed is always 0. Eight rounds are the limit; whether they were
    // enough shows in dtls_state.
    for (int round = 0; round < 8; ++round) {
      u32 n;
      while ((n = dtls_poll_output(c, buf, sizeof buf))) dtls_input(s, buf, n, 0);
      while ((n = dtls_poll_output(s, buf, sizeof buf))) dtls_input(c, buf, n, 0);
    }
  }
  ~OurPair() {
    dtls_free(c);
    dtls_free(s);
  }
};

struct OsslIds {
  EVP_PKEY* key[2];
  X509* cert[2];
  OsslIds() {
    for (int i = 0; i < 2; ++i) {
      key[i] = EVP_EC_gen("P-256");
      cert[i] = X509_new();
      // The encoded value 2 stands for X.509 version 3.
      X509_set_version(cert[i], 2);
      ASN1_INTEGER_set(X509_get_serialNumber(cert[i]), 1);
      X509_gmtime_adj(X509_getm_notBefore(cert[i]), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert[i]), 86400);
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert[i]), "CN", MBSTRING_ASC, (const unsigned char*)"b", -1, -1, 0);
      // Subject and issuer are the same, which makes the certificate self-signed. Signing comes
      // last because the signature covers the fields set before it.
      X509_set_issuer_name(cert[i], X509_get_subject_name(cert[i]));
      X509_set_pubkey(cert[i], key[i]);
      X509_sign(cert[i], key[i], EVP_sha256());
    }
  }
};
OsslIds& ossl_ids() {
  static OsslIds i;
  return i;
}
// Returning 1 overrides the chain check, which self-signed certificates would not pass.
// Certificates are still requested and required, so both ends do the work of mutual
// authentication.
int accept_any(int, X509_STORE_CTX*) { return 1; }

struct OsslPair {
  SSL_CTX* ctx[2];
  SSL* ssl[2];
  BIO* in[2];
  BIO* out[2];
  explicit OsslPair(const char* cipher) {
    for (int i = 0; i < 2; ++i) {
      ctx[i] = SSL_CTX_new(DTLS_method());
      // Minimum and maximum are equal, which pins the pair to DTLS 1.2.
      SSL_CTX_set_min_proto_version(ctx[i], DTLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx[i], DTLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx[i], cipher);
      SSL_CTX_set1_groups_list(ctx[i], "X25519:P-256");
      SSL_CTX_use_certificate(ctx[i], ossl_ids().cert[i]);
      SSL_CTX_use_PrivateKey(ctx[i], ossl_ids().key[i]);
      SSL_CTX_set_verify(ctx[i], SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
      ssl[i] = SSL_new(ctx[i]);
      // A memory BIO has no path to ask for an MTU, so the query is turned off and a fixed value
      // given.
      SSL_set_options(ssl[i], SSL_OP_NO_QUERY_MTU);
      SSL_set_mtu(ssl[i], 1172);
      in[i] = BIO_new(BIO_s_mem());
      out[i] = BIO_new(BIO_s_mem());
      // Makes an empty BIO report "try again" instead of end of file, which OpenSSL would take for
      // a closed connection.
      BIO_set_mem_eof_return(in[i], -1);
      BIO_set_mem_eof_return(out[i], -1);
      // The SSL object takes ownership of both BIOs, so the destructor must not free them itself.
      SSL_set_bio(ssl[i], in[i], out[i]);
    }
    SSL_set_connect_state(ssl[0]);
    SSL_set_accept_state(ssl[1]);
    char buf[4096];
    // End 0 connects and end 1 accepts. Each takes its turn at the handshake, and its output is
    // moved across before the other's turn.
    for (int round = 0; round < 10; ++round)
      for (int i = 0; i < 2; ++i) {
        if (!SSL_is_init_finished(ssl[i])) SSL_do_handshake(ssl[i]);
        move(i, buf, sizeof buf);
      }
  }
  void move(int from, char* buf, int size) {
    int n;
    while ((n = BIO_read(out[from], buf, size)) > 0) BIO_write(in[1 - from], buf, n);
  }
  ~OsslPair() {
    for (int i = 0; i < 2; ++i) {
      SSL_free(ssl[i]);
      SSL_CTX_free(ctx[i]);
    }
  }
};

// The pair is built and destroyed inside the loop, so the time covers creating both ends and
// freeing them as well as the handshake.
void Handshake_Ours_Dtls12(benchmark::State& state) {
  for (auto _ : state) {
    OurPair p(1, 1);
    if (dtls_state(p.c) != 1 || dtls_state(p.s) != 1) state.SkipWithError("handshake failed");
  }
}
void Handshake_OpenSsl_Dtls12(benchmark::State& state) {
  for (auto _ : state) {
    OsslPair p("ECDHE-ECDSA-AES128-GCM-SHA256");
    if (!SSL_is_init_finished(p.ssl[0]) || !SSL_is_init_finished(p.ssl[1])) state.SkipWithError("handshake failed");
  }
}
void Handshake_Dtls13_NoPair(benchmark::State& state) {
  for (auto _ : state) {
    OurPair p(2, 1);
    if (dtls_state(p.c) != 1 || dtls_state(p.s) != 1) state.SkipWithError("handshake failed");
  }
}

u32 g_received;
void count(void*, const u8*, u32 length) { g_received += length; }

void seal_open(benchmark::State& state, u32 versions, u32 prefer) {
  OurPair p(versions, prefer);
  // Set after the handshake, on the receiving end only, so the counter sees just what the loop
  // sends.
  p.s->config.on_data = count;
  u8 data[kRecord], buf[2048];
  memset(data, 7, sizeof data);
  g_received = 0;
  for (auto _ : state) {
    u32 n = dtls_seal(p.c, data, kRecord, buf, sizeof buf, 0);
    dtls_input(p.s, buf, n, 0);
  }
  // Checked once after the loop, which keeps the test out of the timing: 1000 iterations must
  // deliver 1100000 bytes. A failed handshake shows up here too, as missing bytes.
  if (g_received != state.iterations() * kRecord) state.SkipWithError("records lost");
  state.SetBytesProcessed(state.iterations() * kRecord);
}
void ossl_seal_open(benchmark::State& state, const char* cipher) {
  OsslPair p(cipher);
  char data[kRecord], buf[4096];
  memset(data, 7, sizeof data);
  for (auto _ : state) {
    // SSL_write leaves the sealed record in end 0's output BIO and move only copies it; the
    // opening happens in SSL_read, whose length is checked for each record.
    SSL_write(p.ssl[0], data, kRecord);
    p.move(0, buf, sizeof buf);
    if (SSL_read(p.ssl[1], buf, sizeof buf) != (int)kRecord) state.SkipWithError("record lost");
  }
  state.SetBytesProcessed(state.iterations() * kRecord);
}
void SealOpen_Ours_Aes(benchmark::State& s) { seal_open(s, 1, 1); }
void SealOpen_OpenSsl_Aes(benchmark::State& s) { ossl_seal_open(s, "ECDHE-ECDSA-AES128-GCM-SHA256"); }
// The last argument is the suite preference: 1 is set beside OpenSSL's AES-128-GCM and 2 beside
// its ChaCha20-Poly1305.
void SealOpen_Ours_ChaCha(benchmark::State& s) { seal_open(s, 1, 2); }
void SealOpen_OpenSsl_ChaCha(benchmark::State& s) { ossl_seal_open(s, "ECDHE-ECDSA-CHACHA20-POLY1305"); }
void SealOpen_Dtls13Aes_NoPair(benchmark::State& s) { seal_open(s, 2, 1); }

BENCHMARK(Handshake_Ours_Dtls12)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_OpenSsl_Dtls12)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_Dtls13_NoPair)->Unit(benchmark::kMicrosecond);
BENCHMARK(SealOpen_Ours_Aes);
BENCHMARK(SealOpen_OpenSsl_Aes);
BENCHMARK(SealOpen_Ours_ChaCha);
BENCHMARK(SealOpen_OpenSsl_ChaCha);
BENCHMARK(SealOpen_Dtls13Aes_NoPair);


}  // namespace

int main(int argc, char** argv) {
  // Static, so it outlives the benchmarks; it is created and made current before any of them runs.
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(4), KB(64));
  tctx_set_current(&ctx);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OpenSslPairReporter reporter("pair (OpenSSL time / ours)", 32, 2);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
