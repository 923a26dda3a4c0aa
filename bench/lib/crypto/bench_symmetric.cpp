// SHA-256, AES-GCM and ChaCha20-Poly1305 beside OpenSSL at 16 B, 1 KiB and 16 KiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <string.h>

#include <vector>

#include "lib/crypto/crypto_aes.h"
#include "lib/crypto/crypto_chacha.h"
#include "lib/crypto/crypto_sha256.h"

namespace {

// Fills a repeatable pattern: the first bytes are 7, 138 and 13 (2 * 131 + 7 = 269, less 256). As
// 131 is odd, the pattern goes through all 256 byte values before it repeats.
std::vector<u8> bench_bytes(size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (u8)(i * 131 + 7);
  return v;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(1024)->Arg(16384); }

void Sha256_Ours(benchmark::State& state) {
  auto msg = bench_bytes(state.range(0));
  u8 out[32];
  for (auto _ : state) {
    sha256(msg.data(), msg.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sha256_OpenSsl(benchmark::State& state) {
  auto msg = bench_bytes(state.range(0));
  u8 out[32];
  unsigned n;
  // The context and digest are fetched once, and each iteration only restarts the context, so the
  // smallest size is not swamped by allocation.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha256();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx, out, &n);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// OpenSSL AEAD seal with a context set up once (key schedule outside the loop, as ours).
void openssl_seal(benchmark::State& state, const EVP_CIPHER* cipher, size_t key_len) {
  auto key = bench_bytes(key_len), nonce = bench_bytes(12), ad = bench_bytes(13), pt = bench_bytes(state.range(0));
  std::vector<u8> ct(pt.size());
  u8 tag[16];
  int n;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets the cipher and key without a nonce, which does the key schedule once.
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  for (auto _ : state) {
    // Null cipher and key keep those already set; passing just the nonce starts a new message.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    // A null output buffer marks the input as additional data. It has to go in before the
    // plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), (int)ad.size());
    EVP_EncryptUpdate(ctx, ct.data(), &n, pt.data(), (int)pt.size());
    // These AEAD ciphers have no bytes left to write at the end, so tag merely serves as a valid
    // output pointer here. The call must come before the tag is read, since it completes the tag.
    EVP_EncryptFinal_ex(ctx, tag, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void AesGcm128Seal_Ours(benchmark::State& state) {
  auto key = bench_bytes(16), nonce = bench_bytes(12), ad = bench_bytes(13), pt = bench_bytes(state.range(0));
  std::vector<u8> ct(pt.size());
  u8 tag[16];
  // The key is expanded before the loop, matching openssl_seal, so both sides time the sealing
  // alone.
  AesGcmKey k;
  aes_gcm_init(&k, key.data(), 16);
  for (auto _ : state) {
    aes_gcm_seal(&k, nonce.data(), ad.data(), (u32)ad.size(), pt.data(), (u32)pt.size(), ct.data(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void AesGcm128Seal_OpenSsl(benchmark::State& state) { openssl_seal(state, EVP_aes_128_gcm(), 16); }

// The portable constant-time path, for reference (no OpenSSL pair).
void AesGcm128SealPortable(benchmark::State& state) {
  auto key = bench_bytes(16), nonce = bench_bytes(12), pt = bench_bytes(state.range(0));
  std::vector<u8> ct(pt.size());
  u8 tag[16];
  AesGcmKey k;
  // The last argument, 0, is what selects the portable path here; the benchmark above goes through
  // aes_gcm_init instead.
  aes_gcm_setup(&k, key.data(), 16, 0);
  for (auto _ : state) {
    // No additional data is passed here, unlike the 13 bytes in the paired benchmarks, so the
    // 16-byte results are not quite like for like.
    aes_gcm_seal(&k, nonce.data(), nullptr, 0, pt.data(), (u32)pt.size(), ct.data(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Our function takes the raw key on each call, so there is no key object to prepare. OpenSSL's
// side sets its key before the loop.
void ChaCha20Poly1305Seal_Ours(benchmark::State& state) {
  auto key = bench_bytes(32), nonce = bench_bytes(12), ad = bench_bytes(13), pt = bench_bytes(state.range(0));
  std::vector<u8> ct(pt.size());
  u8 tag[16];
  for (auto _ : state) {
    chacha20_poly1305_seal(key.data(), nonce.data(), ad.data(), (u32)ad.size(), pt.data(), (u32)pt.size(), ct.data(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ChaCha20Poly1305Seal_OpenSsl(benchmark::State& state) { openssl_seal(state, EVP_chacha20_poly1305(), 32); }

}  // namespace

// Both sides of a pair must be registered with the same sizes, since the size becomes part of the
// name, as in Sha256_Ours/1024.
BENCHMARK(Sha256_Ours)->Apply(sizes);
BENCHMARK(Sha256_OpenSsl)->Apply(sizes);
BENCHMARK(AesGcm128Seal_Ours)->Apply(sizes);
BENCHMARK(AesGcm128Seal_OpenSsl)->Apply(sizes);
BENCHMARK(AesGcm128SealPortable)->Apply(sizes);
BENCHMARK(ChaCha20Poly1305Seal_Ours)->Apply(sizes);
BENCHMARK(ChaCha20Poly1305Seal_OpenSsl)->Apply(sizes);
