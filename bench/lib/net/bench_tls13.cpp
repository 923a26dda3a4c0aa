// Full in-memory TLS 1.3 handshakes (client and server in one thread) per group and identity
// beside an OpenSSL memory-BIO pair, and QUIC packet sealing and opening of 1200-byte packets
// beside EVP AES-128-GCM plus one ECB block for the header-protection mask.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "bench_openssl_pairs.h"
#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"
#include "lib/quic/protect/quic_protect.h"
#include "os/core/os_thread_context.h"

namespace {

// Times this library's TLS 1.3 handshakes and QUIC packet protection beside OpenSSL doing like
// work. The two Ident builders make a certificate and key once, in the forms both libraries take.
// our_handshake and openssl_handshake set up their configurations from it outside the timed loop,
// then each iteration carries a fresh connection pair to completion. The packet benchmarks share
// one layout set by the k constants and make their keys before the loop. main installs the thread
// context before any benchmark runs.
void* heap_alloc(void*, u64 size, u64, i32 zero) {
  // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 20 bytes
  // become 35 / 16 * 16 = 32.
  void* p = aligned_alloc(16, (size + 15) / 16 * 16);
  if (zero) memset(p, 0, size);
  return p;
}
void heap_free(void*, void* p) { free(p); }
Allocator g_heap = {heap_alloc, nullptr, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};

std::vector<u8> read_pem(const char* path, const char* label) {
  std::string text;
  FILE* f = fopen(path, "rb");
  if (!f) return {};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  // Decoded PEM is shorter than its text, so a buffer of the text's size is enough; the resize
  // then trims it to the length pem_decode returns.
  std::vector<u8> out(text.size());
  out.resize(pem_decode(text.data(), (u32)text.size(), label, 0, out.data(), (u32)out.size()));
  return out;
}

// One server identity. chain[0] borrows the bytes of cert, so cert must not change once chain is
// set. A non-null rsa selects the RSA key; otherwise p256 holds the private key. digest is the
// SHA-256 of the DER certificate, which our client pins.
struct Ident {
  std::vector<u8> cert, key_der;
  NetBytes chain[1];
  u8 p256[32];
  RsaKey* rsa = nullptr;
  u8 digest[32];
};

Ident* p256_ident() {
  // The static initializer runs once, on the first call, and the object lives until exit. Callers
  // pass the result as an argument, so key generation stays out of the timed loop.
  static Ident* id = [] {
    Ident* i = new Ident();
    CryptoRng rng;
    u8 seed[32] = {3};
    crypto_rng_init_seed(&rng, seed);
    u8 point[65], der[1024];
    p256_keygen(&rng, i->p256, point);
    u32 n = x509_write_self_signed(i->p256, point, "localhost", 1700000000, 86400 * 3650, &rng, der, sizeof der);
    i->cert.assign(der, der + n);
    u8 p8[138];
    x509_write_ec_pkcs8(i->p256, p8, sizeof p8);
    // The PKCS#8 form is for OpenSSL; our server signs with the raw p256 bytes. The 138 here and
    // the size of p8 must change together.
    i->key_der.assign(p8, p8 + 138);
    i->chain[0] = NetBytes{i->cert.data(), n};
    sha256(i->cert.data(), n, i->digest);
    return i;
  }();
  return id;
}

Ident* rsa_ident() {
  static Ident* id = [] {
    Ident* i = new Ident();
    i->cert = read_pem(qx_src("@QX_SOURCE_DIR@" "/tests/data/x509/rsa2048.crt"), "CERTIFICATE");
    i->key_der = read_pem(qx_src("@QX_SOURCE_DIR@" "/tests/data/x509/rsa2048.key"), "PRIVATE KEY");
    RsaKeyParts parts;
    const u8* p1;
    u32 l1;
    // Raw storage on a 64-byte boundary, its size rounded up to a multiple of 64; no constructor
    // runs, and rsa_key_load fills it in.
    i->rsa = (RsaKey*)aligned_alloc(64, (sizeof(RsaKey) + 63) / 64 * 64);
    if (!x509_parse_rsa_key(i->key_der.data(), (u32)i->key_der.size(), &parts, &p1, &l1) || !rsa_key_load(i->rsa, &parts))
      abort();
    i->chain[0] = NetBytes{i->cert.data(), (u32)i->cert.size()};
    sha256(i->cert.data(), i->cert.size(), i->digest);
    return i;
  }();
  return id;
}

const u8 kTp[] = {1, 2, 0x40, 0x64};

void our_handshake(benchmark::State& state, u16 group, Ident* id) {
  Tls13Config cc{}, sc{};
  cc.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  cc.alpn_count = 1;
  cc.groups[0] = group;
  cc.group_count = 1;
  cc.key_share_count = 1;
  cc.transport_params = kTp;
  cc.transport_params_len = sizeof kTp;
  memcpy(cc.pinned_digests[0], id->digest, 32);
  cc.pinned_count = 1;
  cc.suites[0] = TLS13_AES_128_GCM_SHA256;
  cc.suite_count = 1;
  // Copied before the server's own fields are set, so both sides offer the same group, suite, ALPN
  // and transport parameters.
  sc = cc;
  sc.is_server = 1;
  sc.cert_chain = id->chain;
  sc.cert_count = 1;
  // Just one of the two key pointers is non-null, following the identity's type.
  sc.ecdsa_key = id->rsa ? nullptr : id->p256;
  sc.rsa_key = id->rsa;
  CryptoRng rng;
  crypto_rng_init(&rng);
  for (auto _ : state) {
    Tls13Conn c, s;
    tls13_conn_init(&c, &cc, &rng, &g_heap);
    tls13_conn_init(&s, &sc, &rng, &g_heap);
    tls13_client_start(&c);
    // The second argument matches the index of the out buffer being delivered. The order is that
    // of the protocol: the ServerHello in out[0] must reach the client before out[1], which is
    // encrypted under keys derived from it. The client's Finished then completes the server.
    tls13_input(&s, 0, c.out[0].data, c.out[0].len);
    tls13_input(&c, 0, s.out[0].data, s.out[0].len);
    tls13_input(&c, 1, s.out[1].data, s.out[1].len);
    tls13_input(&s, 1, c.out[1].data, c.out[1].len);
    // SkipWithError only marks the run as failed and does not leave the body, so both connections
    // are still freed below.
    if (!c.handshake_done || !s.handshake_done) state.SkipWithError("handshake failed");
    tls13_conn_free(&c);
    tls13_conn_free(&s);
  }
}

void openssl_handshake(benchmark::State& state, const char* group, Ident* id) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  for (SSL_CTX* x : {sctx, cctx}) {
    SSL_CTX_set_min_proto_version(x, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(x, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(x, group);
  }
  // An OpenSSL server sends session tickets after the handshake by default; zero keeps that work
  // out of the timing.
  SSL_CTX_set_num_tickets(sctx, 0);
  // The d2i functions advance the pointer they are given, so p is a scratch copy that is set again
  // for the key.
  const u8* p = id->cert.data();
  X509* cert = d2i_X509(nullptr, &p, (long)id->cert.size());
  p = id->key_der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, (long)id->key_der.size());
  SSL_CTX_use_certificate(sctx, cert);
  SSL_CTX_use_PrivateKey(sctx, key);
  for (auto _ : state) {
    SSL* s = SSL_new(sctx);
    SSL* c = SSL_new(cctx);
    BIO *b1, *b2;
    BIO_new_bio_pair(&b1, 0, &b2, 0);
    // Each SSL takes ownership of its half of the pair, so SSL_free releases the BIOs too.
    SSL_set_bio(s, b1, b1);
    SSL_set_bio(c, b2, b2);
    SSL_set_accept_state(s);
    SSL_set_connect_state(c);
    int cr = 0, sr = 0;
    // The client goes first because it speaks first. Pass one carries the ClientHello and the
    // server's reply, pass two completes the client and then the server; the limit of 8 stops a
    // handshake that makes no progress.
    for (int i = 0; i < 8 && (cr != 1 || sr != 1); i++) {
      if (cr != 1) cr = SSL_do_handshake(c);
      if (sr != 1) sr = SSL_do_handshake(s);
    }
    if (cr != 1 || sr != 1) state.SkipWithError("openssl handshake failed");
    SSL_free(c);
    SSL_free(s);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
}

void Handshake_Ours_X25519_P256(benchmark::State& s) { our_handshake(s, TLS13_GROUP_X25519, p256_ident()); }
void Handshake_OpenSsl_X25519_P256(benchmark::State& s) { openssl_handshake(s, "X25519", p256_ident()); }
void Handshake_Ours_P256_P256(benchmark::State& s) { our_handshake(s, TLS13_GROUP_SECP256R1, p256_ident()); }
void Handshake_OpenSsl_P256_P256(benchmark::State& s) { openssl_handshake(s, "P-256", p256_ident()); }
void Handshake_Ours_X25519_Rsa2048(benchmark::State& s) { our_handshake(s, TLS13_GROUP_X25519, rsa_ident()); }
void Handshake_OpenSsl_X25519_Rsa2048(benchmark::State& s) { openssl_handshake(s, "X25519", rsa_ident()); }
void Handshake_Hybrid_P256_NoOpenSslAnchor(benchmark::State& s) { our_handshake(s, TLS13_GROUP_X25519MLKEM768, p256_ident()); }
void Handshake_Hybrid_Rsa2048_NoOpenSslAnchor(benchmark::State& s) { our_handshake(s, TLS13_GROUP_X25519MLKEM768, rsa_ident()); }

// kHeader includes the packet number, which fills bytes 18 to 21. With 16 bytes left for the tag,
// the payload is 1200 - 22 - 16 = 1162 bytes.
const u32 kPacket = 1200, kHeader = 22, kPnLen = 4, kPayload = kPacket - kHeader - 16;

void Seal_Ours_Aes(benchmark::State& state) {
  QuicKeys c, s;
  u8 dcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  quic_initial_keys(dcid, 8, &c, &s);
  std::vector<u8> p(kPacket, 0x5A);
  p[0] = 0xC3;
  u64 pn = 0;
  for (auto _ : state) {
    // Each pass seals the buffer in place over the previous ciphertext, while pn++ gives each
    // packet its own number.
    quic_packet_seal(&c, pn++, p.data(), kHeader - kPnLen, kPnLen, kPayload);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
}

void Seal_OpenSsl_Aes(benchmark::State& state) {
  u8 key[16] = {1}, hp[16] = {2}, iv[12] = {3}, tag[16], mask[32];
  std::vector<u8> p(kPacket, 0x5A);
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(gcm, EVP_aes_128_gcm(), nullptr, key, nullptr);
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, hp, nullptr);
  for (auto _ : state) {
    int n;
    // Null cipher and key keep the key schedule set up before the loop; only the nonce is loaded
    // again.
    EVP_EncryptInit_ex(gcm, nullptr, nullptr, nullptr, iv);
    // A null output marks the header as authenticated data, which GCM must receive before the
    // payload.
    EVP_EncryptUpdate(gcm, nullptr, &n, p.data(), kHeader);
    EVP_EncryptUpdate(gcm, p.data() + kHeader, &n, p.data() + kHeader, kPayload);
    EVP_EncryptFinal_ex(gcm, tag, &n);
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, tag);
    memcpy(p.data() + kHeader + kPayload, tag, 16);
    // The mask is made from the first 16 ciphertext bytes, so this must follow the encryption.
    // QUIC places the sample 4 bytes after the packet number's start: 18 + 4 = 22 = kHeader.
    EVP_EncryptUpdate(ecb, mask, &n, p.data() + kHeader, 16);
    // A long header has only its low four bits masked; the next mask bytes cover the packet
    // number.
    p[0] ^= mask[0] & 0x0F;
    for (u32 i = 0; i < kPnLen; i++) p[kHeader - kPnLen + i] ^= mask[1 + i];
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
  EVP_CIPHER_CTX_free(gcm);
  EVP_CIPHER_CTX_free(ecb);
}

// Opening: unmask, then the AEAD (the packet layer's steps with these records).
void Open_Ours_Aes(benchmark::State& state) {
  QuicKeys c, s;
  u8 dcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  quic_initial_keys(dcid, 8, &c, &s);
  std::vector<u8> sealed(kPacket, 0x5A);
  sealed[0] = 0xC3;
  // Sealed once with packet number 9; the nonce in the loop must use the same number or the tag
  // will not match.
  quic_packet_seal(&c, 9, sealed.data(), kHeader - kPnLen, kPnLen, kPayload);
  std::vector<u8> p(kPacket), plain(kPayload);
  for (auto _ : state) {
    // Unmasking changes the header in place, so each round starts from a new copy. Both opening
    // benchmarks include this copy in their time.
    memcpy(p.data(), sealed.data(), kPacket);
    u8 mask[5], nonce[12];
    quic_hp_mask(&c, p.data() + kHeader, mask);
    // The header is authenticated in its unmasked form, so both XOR steps must come before
    // aes_gcm_open.
    p[0] ^= mask[0] & 0x0F;
    for (u32 i = 0; i < kPnLen; i++) p[kHeader - kPnLen + i] ^= mask[1 + i];
    quic_packet_nonce(&c, 9, nonce);
    if (!aes_gcm_open(&c.gcm, nonce, p.data(), kHeader, p.data() + kHeader, kPayload, p.data() + kHeader + kPayload,
                      plain.data()))
      state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
}

void Open_OpenSsl_Aes(benchmark::State& state) {
  u8 key[16] = {1}, hp[16] = {2}, iv[12] = {3}, mask[32];
  std::vector<u8> sealed(kPacket, 0x5A), p(kPacket), plain(kPayload);
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
  int n;
  EVP_EncryptInit_ex(gcm, EVP_aes_128_gcm(), nullptr, key, iv);
  EVP_EncryptUpdate(gcm, nullptr, &n, sealed.data(), kHeader);
  EVP_EncryptUpdate(gcm, sealed.data() + kHeader, &n, sealed.data() + kHeader, kPayload);
  EVP_EncryptFinal_ex(gcm, mask, &n);
  EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + kHeader + kPayload);
  EVP_DecryptInit_ex(gcm, EVP_aes_128_gcm(), nullptr, key, nullptr);
  EVP_EncryptInit_ex(ecb, EVP_aes_128_ecb(), nullptr, hp, nullptr);
  for (auto _ : state) {
    memcpy(p.data(), sealed.data(), kPacket);
    // This packet was sealed without header protection, so the mask is computed only for its cost;
    // applying it would alter the authenticated header and fail the open.
    EVP_EncryptUpdate(ecb, mask, &n, p.data() + kHeader, 16);
    benchmark::DoNotOptimize(mask);
    EVP_DecryptInit_ex(gcm, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(gcm, nullptr, &n, p.data(), kHeader);
    EVP_DecryptUpdate(gcm, plain.data(), &n, p.data() + kHeader, kPayload);
    // The expected tag must be in place before the final call, which returns 1 only when it
    // matches.
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_SET_TAG, 16, p.data() + kHeader + kPayload);
    if (EVP_DecryptFinal_ex(gcm, mask, &n) != 1) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(state.iterations() * kPacket);
  EVP_CIPHER_CTX_free(gcm);
  EVP_CIPHER_CTX_free(ecb);
}

void Seal_ChaCha_NoPair(benchmark::State& state) {
  QuicKeys k;
  u8 secret[32] = {4};
  quic_keys_from_secret(&k, TLS13_CHACHA20_POLY1305_SHA256, secret);
  std::vector<u8> p(kPacket, 0x5A);
  p[0] = 0x43;
  u64 pn = 0;
  for (auto _ : state) {
    quic_packet_seal(&k, pn++, p.data(), kHeader - kPnLen, kPnLen, kPayload);
    benchmark::DoNotOptimize(p.data());
  }
  // Counts whole 1200-byte packets, not the 1162-byte payload, as the other packet benchmarks do.
  state.SetBytesProcessed(state.iterations() * kPacket);
}

BENCHMARK(Handshake_Ours_X25519_P256)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_OpenSsl_X25519_P256)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_Ours_P256_P256)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_OpenSsl_P256_P256)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_Ours_X25519_Rsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_OpenSsl_X25519_Rsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_Hybrid_P256_NoOpenSslAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(Handshake_Hybrid_Rsa2048_NoOpenSslAnchor)->Unit(benchmark::kMicrosecond);
BENCHMARK(Seal_Ours_Aes);
BENCHMARK(Seal_OpenSsl_Aes);
BENCHMARK(Open_Ours_Aes);
BENCHMARK(Open_OpenSsl_Aes);
BENCHMARK(Seal_ChaCha_NoPair);


}  // namespace

int main(int argc, char** argv) {
  // rsa_sign runs on lanes: give this thread a lane context.
  static ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(4), KB(64));
  tctx_set_current(&ctx);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever is left here is an unknown
  // argument and ends the program.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OpenSslPairReporter reporter("pair (OpenSSL time / ours)", 32, 2);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
