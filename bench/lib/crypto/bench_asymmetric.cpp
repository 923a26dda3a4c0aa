// Asymmetric primitives beside OpenSSL: X25519, P-256 ECDH and ECDSA, RSA-PSS, SHA-3, and ML-KEM-768
// (which Debian's OpenSSL 3.0 lacks, so it runs alone).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

// This macro has to come before the OpenSSL headers: they read it while declaring the low-level
// EC_KEY, ECDSA, ECDH and RSA calls used below, which OpenSSL 3.0 marks as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto_ecdsa.h"
#include "lib/crypto/crypto_mlkem.h"
#include "lib/crypto/crypto_p256.h"
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_rsa.h"
#include "lib/crypto/crypto_sha3.h"
#include "lib/crypto/crypto_x25519.h"
#include "os/core/os_thread_context.h"

namespace {

// The seed is constant (42, then 31 zero bytes), so whatever our side draws from this generator
// repeats from run to run.
void bench_rng(CryptoRng* rng) {
  u8 seed[32] = {42};
  crypto_rng_init_seed(rng, seed);
}

// ---- X25519 ----

void X25519_Ours(benchmark::State& state) {
  // The peer value is 9 in little-endian form, the u coordinate of the curve's base point. Both
  // X25519 benchmarks use this same scalar and point.
  u8 k[32] = {1, 2, 3}, peer[32] = {9}, out[32];
  for (auto _ : state) {
    x25519_shared(out, k, peer);
    benchmark::DoNotOptimize(out);
  }
}
// The key objects and the derive context are built before the loop, so the timed part is the
// derivation alone.
void X25519_OpenSsl(benchmark::State& state) {
  u8 k[32] = {1, 2, 3}, peer[32] = {9}, out[32];
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k, 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, pub);
  for (auto _ : state) {
    // The length is both input and output: OpenSSL reads it as the room in out and writes back the
    // number of bytes produced, so it is set again before each call.
    size_t len = 32;
    EVP_PKEY_derive(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  EVP_PKEY_free(pub);
}

// ---- P-256 ----

struct P256Fixture {
  // Public keys are 65 bytes: the uncompressed point form, one lead byte and two 32-byte
  // coordinates. The 64-byte sig is our raw form; der holds the same signature for OpenSSL.
  u8 d[32], pub[65], digest[32], sig[64], peer_d[32], peer_pub[65];
  EC_KEY* key;
  EC_KEY* peer;
  std::vector<u8> der;
  // Makes the keys with our code and then loads them into OpenSSL objects, so both libraries work
  // on the same key, digest and signature. The order matters: signing needs d and digest filled in
  // first.
  P256Fixture() {
    CryptoRng rng;
    bench_rng(&rng);
    p256_keygen(&rng, d, pub);
    p256_keygen(&rng, peer_d, peer_pub);
    crypto_rng_fill(&rng, digest, 32);
    ecdsa_p256_sign(d, digest, nullptr, sig);
    key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    // EC_KEY_set_private_key and EC_KEY_set_public_key copy what they are given, which is why bn
    // and p are freed here while the key stays usable.
    BIGNUM* bn = BN_bin2bn(d, 32, nullptr);
    EC_KEY_set_private_key(key, bn);
    const EC_GROUP* g = EC_KEY_get0_group(key);
    EC_POINT* p = EC_POINT_new(g);
    EC_POINT_oct2point(g, p, pub, 65, nullptr);
    EC_KEY_set_public_key(key, p);
    EC_POINT_free(p);
    BN_free(bn);
    // The peer gets a public point and no private key, which is enough for its role as the other
    // side of ECDH.
    peer = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    p = EC_POINT_new(g);
    EC_POINT_oct2point(g, p, peer_pub, 65, nullptr);
    EC_KEY_set_public_key(peer, p);
    EC_POINT_free(p);
    // 72 bytes is the longest DER form of a P-256 signature: 2 header bytes plus two integers of 2
    // + 33 bytes, where the 33rd is a zero put in front when the top bit is set.
    u8 buf[72];
    der.assign(buf, buf + ecdsa_sig_to_der(sig, buf));
  }
};
// Built on the first call and then shared by the P-256 benchmarks that need fixed keys. They fetch
// it before their loops, so its construction is not timed.
P256Fixture& p256_fixture() {
  static P256Fixture f;
  return f;
}

void P256Sign_Ours(benchmark::State& state) {
  auto& f = p256_fixture();
  CryptoRng rng;
  bench_rng(&rng);
  u8 sig[64];
  for (auto _ : state) benchmark::DoNotOptimize(ecdsa_p256_sign(f.d, f.digest, &rng, sig));
}
void P256Sign_OpenSsl(benchmark::State& state) {
  auto& f = p256_fixture();
  // ECDSA_sign writes DER, whose length varies from signature to signature, so the buffer is
  // larger than the 64 raw bytes of our form.
  u8 sig[80];
  for (auto _ : state) {
    unsigned int len = sizeof(sig);
    benchmark::DoNotOptimize(ECDSA_sign(0, f.digest, 32, sig, &len, f.key));
  }
}
void P256Verify_Ours(benchmark::State& state) {
  auto& f = p256_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ecdsa_p256_verify(f.pub, f.digest, f.sig));
}
// Checks the signature our code made, in its DER form, so both verify benchmarks do their work on
// the same signature.
void P256Verify_OpenSsl(benchmark::State& state) {
  auto& f = p256_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ECDSA_verify(0, f.digest, 32, f.der.data(), (int)f.der.size(), f.key));
}
void P256Ecdh_Ours(benchmark::State& state) {
  auto& f = p256_fixture();
  u8 out[32];
  for (auto _ : state) benchmark::DoNotOptimize(p256_ecdh(f.d, f.peer_pub, out));
}
void P256Ecdh_OpenSsl(benchmark::State& state) {
  auto& f = p256_fixture();
  u8 out[32];
  // With a null key derivation function OpenSSL returns the shared x coordinate itself, so no
  // hashing is added to the time.
  for (auto _ : state) benchmark::DoNotOptimize(ECDH_compute_key(out, 32, EC_KEY_get0_public_key(f.peer), f.key, nullptr));
}
// The generator is seeded once outside the loop and moves on with each call, so successive
// iterations make different keys.
void P256Keygen_Ours(benchmark::State& state) {
  CryptoRng rng;
  bench_rng(&rng);
  u8 d[32], pub[65];
  for (auto _ : state) benchmark::DoNotOptimize(p256_keygen(&rng, d, pub));
}
// Creating and freeing the EC_KEY is inside the loop, so their cost is part of this figure.
void P256Keygen_OpenSsl(benchmark::State& state) {
  for (auto _ : state) {
    EC_KEY* k = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    benchmark::DoNotOptimize(EC_KEY_generate_key(k));
    EC_KEY_free(k);
  }
}

// ---- RSA (2048-bit PSS) ----

struct RsaFixture {
  // OpenSSL's object and our loaded key hold the same RSA key. n is kept apart because our verify
  // takes the modulus as bytes instead of a loaded key.
  RSA* rsa = nullptr;
  RsaKey key;
  std::vector<u8> n;
  u8 digest[32] = {5};
  std::vector<u8> sig;
  // OpenSSL generates the key, and its numbers are exported as big-endian bytes and loaded into
  // ours. The key therefore differs between runs, while the digest stays the same.
  RsaFixture() {
    rsa = RSA_new();
    BIGNUM* e = BN_new();
    BN_set_word(e, 65537);
    RSA_generate_key_ex(rsa, 2048, e, nullptr);
    BN_free(e);
    // The get0 calls hand out pointers that rsa still owns, so these numbers must not be freed
    // here. The private exponent bd is fetched but not exported: our key is loaded from the primes
    // and CRT values.
    const BIGNUM *bn, *be, *bd, *bp, *bq, *bdp, *bdq, *bqi;
    RSA_get0_key(rsa, &bn, &be, &bd);
    RSA_get0_factors(rsa, &bp, &bq);
    RSA_get0_crt_params(rsa, &bdp, &bdq, &bqi);
    std::vector<u8> parts[7];
    // The order here must match the initializer of RsaKeyParts below, which lists seven pointers
    // and then seven lengths.
    const BIGNUM* all[7] = {bn, be, bp, bq, bdp, bdq, bqi};
    for (int i = 0; i < 7; i++) {
      // BN_num_bytes leaves out leading zero bytes, so a CRT value can come out shorter than the
      // 128 bytes of a prime. That is why each part carries its own length.
      parts[i].resize((size_t)BN_num_bytes(all[i]));
      BN_bn2bin(all[i], parts[i].data());
    }
    n = parts[0];
    RsaKeyParts p = {parts[0].data(), parts[1].data(), parts[2].data(), parts[3].data(), parts[4].data(),
                     parts[5].data(), parts[6].data(), (u32)parts[0].size(), (u32)parts[1].size(),
                     (u32)parts[2].size(), (u32)parts[3].size(), (u32)parts[4].size(), (u32)parts[5].size(),
                     (u32)parts[6].size()};
    rsa_key_load(&key, &p);
    CryptoRng rng;
    bench_rng(&rng);
    sig.resize(n.size());
    rsa_sign(&key, digest, &rng, sig.data(), (u32)sig.size());
  }
};
// The thread context is made current before the static fixture is built, because the fixture's
// constructor already runs our RSA code. Both are static, so later callers get the same pair.
RsaFixture& rsa_fixture() {
  static ThreadContext ctx;
  static bool made = false;
  if (!made) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(4), KB(64));
    tctx_set_current(&ctx);
    made = true;
  }
  static RsaFixture f;
  return f;
}

void Rsa2048PssSign_Ours(benchmark::State& state) {
  auto& f = rsa_fixture();
  CryptoRng rng;
  bench_rng(&rng);
  u8 out[512];
  for (auto _ : state) benchmark::DoNotOptimize(rsa_sign(&f.key, f.digest, &rng, out, sizeof(out)));
}
// OpenSSL's signing is done in two steps: PSS padding with a 32-byte salt fills the 256-byte
// block, then the private-key operation runs on it with no further padding. Both are timed, as
// padding is part of signing.
void Rsa2048PssSign_OpenSsl(benchmark::State& state) {
  auto& f = rsa_fixture();
  u8 em[256], out[256];
  for (auto _ : state) {
    RSA_padding_add_PKCS1_PSS_mgf1(f.rsa, em, f.digest, EVP_sha256(), EVP_sha256(), 32);
    benchmark::DoNotOptimize(RSA_private_encrypt(256, em, out, f.rsa, RSA_NO_PADDING));
  }
}
void Rsa2048PssVerify_Ours(benchmark::State& state) {
  auto& f = rsa_fixture();
  for (auto _ : state)
    benchmark::DoNotOptimize(rsa_verify(f.n.data(), (u32)f.n.size(), 65537, f.digest, f.sig.data(), (u32)f.sig.size()));
}
// The mirror of signing: the public-key operation recovers the padded block from our signature,
// and the PSS check then compares it with the digest, expecting a 32-byte salt.
void Rsa2048PssVerify_OpenSsl(benchmark::State& state) {
  auto& f = rsa_fixture();
  u8 em[256];
  for (auto _ : state) {
    RSA_public_decrypt(256, f.sig.data(), em, f.rsa, RSA_NO_PADDING);
    benchmark::DoNotOptimize(RSA_verify_PKCS1_PSS_mgf1(f.rsa, f.digest, EVP_sha256(), EVP_sha256(), em, 32));
  }
}

// ---- SHA-3 ----

void Sha3_256_Ours(benchmark::State& state) {
  std::vector<u8> data((size_t)state.range(0), 0x61);
  u8 out[32];
  for (auto _ : state) {
    sha3_256(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
void Sha3_256_OpenSsl(benchmark::State& state) {
  std::vector<u8> data((size_t)state.range(0), 0x61);
  u8 out[32];
  // One context serves the whole run; EVP_DigestInit_ex starts it afresh for each message, so
  // allocation stays out of the loop.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sha3_256(), nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}

// ---- ML-KEM-768 (no OpenSSL counterpart on Debian 12) ----

void MlKem768Keygen(benchmark::State& state) {
  CryptoRng rng;
  bench_rng(&rng);
  std::vector<u8> ek(MLKEM768_EK_BYTES), dk(MLKEM768_DK_BYTES);
  for (auto _ : state) mlkem768_keygen(&rng, ek.data(), dk.data());
}
// The key pair is made before the loop, and each iteration encapsulates to the same public key
// with fresh random bytes.
void MlKem768Encaps(benchmark::State& state) {
  CryptoRng rng;
  bench_rng(&rng);
  std::vector<u8> ek(MLKEM768_EK_BYTES), dk(MLKEM768_DK_BYTES);
  mlkem768_keygen(&rng, ek.data(), dk.data());
  u8 ct[MLKEM768_CT_BYTES], k[32];
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_encaps(&rng, ek.data(), (u32)ek.size(), ct, k));
}
// The ciphertext is made once from the matching public key, so the loop times decapsulation of a
// valid ciphertext.
void MlKem768Decaps(benchmark::State& state) {
  CryptoRng rng;
  bench_rng(&rng);
  std::vector<u8> ek(MLKEM768_EK_BYTES), dk(MLKEM768_DK_BYTES);
  mlkem768_keygen(&rng, ek.data(), dk.data());
  u8 ct[MLKEM768_CT_BYTES], k[32];
  mlkem768_encaps(&rng, ek.data(), (u32)ek.size(), ct, k);
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768_decaps(dk.data(), (u32)dk.size(), ct, sizeof(ct), k));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(16)->Arg(1024)->Arg(16384); }

}  // namespace

// The reporter pairs benchmarks by the _Ours and _OpenSsl endings, so a rename has to be made on
// both sides or the pair gets no ratio.
BENCHMARK(X25519_Ours);
BENCHMARK(X25519_OpenSsl);
BENCHMARK(P256Sign_Ours);
BENCHMARK(P256Sign_OpenSsl);
BENCHMARK(P256Verify_Ours);
BENCHMARK(P256Verify_OpenSsl);
BENCHMARK(P256Ecdh_Ours);
BENCHMARK(P256Ecdh_OpenSsl);
BENCHMARK(P256Keygen_Ours);
BENCHMARK(P256Keygen_OpenSsl);
BENCHMARK(Rsa2048PssSign_Ours);
BENCHMARK(Rsa2048PssSign_OpenSsl);
BENCHMARK(Rsa2048PssVerify_Ours);
BENCHMARK(Rsa2048PssVerify_OpenSsl);
BENCHMARK(Sha3_256_Ours)->Apply(sizes);
BENCHMARK(Sha3_256_OpenSsl)->Apply(sizes);
// These names carry neither ending, so they show up in the run without a speed ratio.
BENCHMARK(MlKem768Keygen);
BENCHMARK(MlKem768Encaps);
BENCHMARK(MlKem768Decaps);
