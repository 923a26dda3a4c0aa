// Random generator, wiping, constant-time comparison, processor features and CRC-32C.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stddef.h>

#include "crypto_test_a.h"
#include "lib/crypto/crypto_chacha.h"
#include "lib/crypto/crypto_random.h"

using namespace cryptoa_test;

// Rebuilds the generator's output from plain ChaCha20. Each refill makes 512 keystream bytes; the
// first 32 become the next key and the other 480 are handed out.
TEST(CryptoRng, ZeroSeedHandsOutKeystreamBytes32To511ThenRekeys) {
  u8 seed[32] = {0};
  CryptoRng rng;
  crypto_rng_init_seed(&rng, seed);
  EXPECT_EQ(rng.seeded, 1u);
  EXPECT_EQ(rng.remaining, 480u);

  // One byte more than a refill supplies, so the last byte forces the second refill.
  u8 out[481];
  crypto_rng_fill(&rng, out, sizeof(out));
  // RFC 8439 A.1, block 0 of the all-zero key and nonce, bytes 32..63.
  EXPECT_EQ(hexs(out, 32), "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");

  u8 nonce[12] = {0}, ks[512];
  // With a null input the function writes the bare keystream. Key, nonce and counter 0 are the
  // same as in the first refill.
  chacha20_crypt(ks, nullptr, sizeof(ks), seed, nonce, 0);
  EXPECT_EQ(hexs(out, 480), hexs(ks + 32, 480));
  // Byte 481 comes from the refill keyed by bytes 0..31 of that keystream.
  u8 ks2[512];
  chacha20_crypt(ks2, nullptr, sizeof(ks2), ks, nonce, 0);
  EXPECT_EQ(out[480], ks2[32]);
  EXPECT_EQ(rng.remaining, 479u);
  // The key has already been replaced by the start of the second keystream, so the record no
  // longer holds the key that produced the bytes handed out.
  EXPECT_EQ(hexs(rng.key, 32), hexs(ks2, 32));
  // Everything before the bytes not yet handed out is zero.
  for (u32 i = 0; i < 512 - rng.remaining; i++) ASSERT_EQ(rng.buffer[i], 0) << i;
}

// Each list adds up to 1000 bytes, which crosses the refills at 480 and 960. The splits stop
// exactly at 480, just after it, or ask for nothing in between.
TEST(CryptoRng, StreamDoesNotDependOnHowRequestsAreSplit) {
  u8 seed[32];
  for (int i = 0; i < 32; i++) seed[i] = (u8)(i * 7 + 1);
  struct Split {
    std::vector<u32> parts;
  } splits[] = {{{1000}}, {{1, 479, 520}}, {{480, 1, 519}}, {{100, 400, 500}}, {{0, 7, 0, 993}}};
  std::string reference;
  for (const Split& s : splits) {
    CryptoRng rng;
    crypto_rng_init_seed(&rng, seed);
    Bytes all;
    for (u32 n : s.parts) {
      // The extra byte is a guard behind the request. It also gives an empty request a valid
      // pointer.
      Bytes b(n + 1, 0xAA);
      crypto_rng_fill(&rng, b.data(), n);
      EXPECT_EQ(b[n], 0xAA);  // nothing past the request
      all.insert(all.end(), b.begin(), b.begin() + n);
    }
    // The first split, a single request, becomes the reference for the others.
    if (reference.empty()) reference = hexs(all);
    EXPECT_EQ(hexs(all), reference);
  }
}

TEST(CryptoRng, ZeroLengthFillChangesNothing) {
  u8 seed[32] = {1};
  CryptoRng rng, copy;
  crypto_rng_init_seed(&rng, seed);
  crypto_rng_fill(&rng, nullptr, 0);
  crypto_rng_init_seed(&copy, seed);
  // The second record comes straight from the same seed, so equality shows that the empty fill
  // neither consumed bytes nor caused a refill.
  EXPECT_EQ(memcmp(&rng, &copy, sizeof(rng)), 0);
}

TEST(CryptoRngDeathTest, FillOnUnseededRecordAsserts) {
  CryptoRng rng;
  memset(&rng, 0, sizeof(rng));
  u8 out[4];
  // Even a request for zero bytes must stop the program, so the seeded check may not be skipped
  // for empty requests. EXPECT_DEATH runs the call in a child process and matches the message on
  // its error output.
  EXPECT_DEATH(crypto_rng_fill(&rng, out, 0), "assert triggered: crypto_rng_fill on an unseeded CryptoRng");
}

TEST(CryptoRng, InitFromOperatingSystem) {
  CryptoRng a, b;
  ASSERT_EQ(crypto_rng_init(&a), 1);
  ASSERT_EQ(crypto_rng_init(&b), 1);
  EXPECT_EQ(a.seeded, 1u);
  EXPECT_EQ(a.remaining, 480u);
  u8 x[32], y[32];
  crypto_rng_fill(&a, x, 32);
  crypto_rng_fill(&b, y, 32);
  // Two independent seeds give equal 32-byte outputs with negligible probability, so a match would
  // mean that the seed is not fresh.
  EXPECT_NE(hexs(x, 32), hexs(y, 32));
}

// With getrandom refused by a seccomp filter, init returns 0 and leaves the record all zero.
TEST(CryptoRng, InitFailsCleanlyWhenTheSystemRefuses) {
  // A seccomp filter cannot be removed once installed, so it is confined to a child process that
  // reports through its exit code: 0 for success, 1 for a wrong result, 10 or 11 when the filter
  // could not be set up.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number. On getrandom the jump falls through to the rule that fails the
    // call with error 1 (EPERM); any other number skips one instruction to the rule that allows
    // it.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
    // Without this flag the kernel refuses a filter from an unprivileged process.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(10);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(11);
    CryptoRng rng;
    // Starts from a nonzero pattern, so an all-zero record afterwards proves that init cleared it.
    memset(&rng, 0x5A, sizeof(rng));
    int r = crypto_rng_init(&rng);
    u8 zero[sizeof(CryptoRng)] = {0};
    // _exit ends the child without running the exit handlers or flushing the output buffers
    // inherited from the test process.
    _exit(r == 0 && memcmp(&rng, zero, sizeof(rng)) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CryptoEqual, ComparesEveryByte) {
  TestBytes t;
  // The lengths lie below, at and above multiples of 8, where a comparison by words would switch
  // to its tail.
  for (u32 len : {1u, 7u, 8u, 9u, 16u, 31u, 64u, 100u}) {
    Bytes a = t.bytes(len), b = a;
    EXPECT_EQ(crypto_equal(a.data(), b.data(), len), 1);
    for (u32 i = 0; i < len; i++) {
      for (u8 bit : {0x01, 0x80}) {
        b[i] ^= bit;
        EXPECT_EQ(crypto_equal(a.data(), b.data(), len), 0) << len << " " << i;
        // Puts the bit back, so each comparison sees exactly one differing bit.
        b[i] ^= bit;
      }
    }
  }
  // With length 0 there is nothing to differ, so even unlike buffers count as equal.
  EXPECT_EQ(crypto_equal("a", "b", 0), 1);
}

TEST(CryptoWipe, ZeroesExactlyTheRange) {
  u8 buf[40];
  memset(buf, 0xFF, sizeof(buf));
  crypto_wipe(buf + 4, 32);
  crypto_zero(buf + 36, 2);
  // The wipe covers bytes 4 to 35 and the zeroing 36 and 37. Bytes 3 and 38 must keep 0xFF, which
  // catches a range that is off by one at either end.
  for (int i = 0; i < 40; i++) EXPECT_EQ(buf[i], (i >= 4 && i < 38) ? 0 : 0xFF) << i;
}

TEST(CryptoCpuFeatures, MatchesTheProcessor) {
  u32 f = crypto_cpu_features();
  EXPECT_EQ(crypto_cpu_features_probe(), f);  // the thread's kept answer is the probe's
  // Bits 0 and 1 are set only as a pair and bit 2 is independent, which leaves 0, 3, 4 and 7.
  EXPECT_TRUE((f & 7) == 0 || (f & 7) == 3 || (f & 7) == 4 || (f & 7) == 7) << f;
  EXPECT_EQ(f & ~63u, 0u) << f;
  FILE* cpuinfo = fopen("/proc/cpuinfo", "r");
  ASSERT_NE(cpuinfo, nullptr);
  char line[8192];
  std::string flags;
  while (fgets(line, sizeof(line), cpuinfo)) {
    if (strncmp(line, "flags", 5) == 0) {
      flags = std::string(line) + " ";
      break;
    }
  }
  fclose(cpuinfo);
  // The spaces around the name force a whole-word match: "aes" must not be found inside "vaes".
  auto has = [&](const char* name) { return flags.find(std::string(" ") + name + " ") != std::string::npos; };
  bool base = has("ssse3") && has("sse4_1");
  EXPECT_EQ((f & 3) == 3, base && has("aes") && has("pclmulqdq"));
  EXPECT_EQ((f & CRYPTO_CPU_MULX) != 0, has("bmi2") && has("adx"));
  EXPECT_EQ((f & 4) != 0, base && has("sha_ni"));
  EXPECT_EQ((f & CRYPTO_CPU_IFMA) != 0, has("avx512f") && has("avx512vl") && has("avx512ifma"));
  EXPECT_EQ((f & CRYPTO_CPU_VAES) != 0, (f & 3) == 3 && has("avx2") && has("vaes") && has("vpclmulqdq"));
}

TEST(Crc32c, KnownValuesAndContinuation) {
  EXPECT_EQ(crc32c_update(0, "123456789", 9), 0xE3069283u);
  // Passing the previous result as the start value continues the checksum, so splitting the input
  // must not change it.
  EXPECT_EQ(crc32c_update(crc32c_update(0, "1234", 4), "56789", 5), 0xE3069283u);
  EXPECT_EQ(crc32c_update(0x12345678u, "", 0), 0x12345678u);
  // RFC 3720 B.4.
  u8 zeros[32] = {0}, ones[32], inc[32];
  memset(ones, 0xFF, 32);
  for (int i = 0; i < 32; i++) inc[i] = (u8)i;
  EXPECT_EQ(crc32c_update(0, zeros, 32), 0x8A9136AAu);
  EXPECT_EQ(crc32c_update(0, ones, 32), 0x62A8AB43u);
  EXPECT_EQ(crc32c_update(0, inc, 32), 0x46DD794Eu);
}
