/*
 * Checks the CRC-32, SHA-512 and MD5 routines against fixed published answers, then against zlib,
 * OpenSSL and Python on pseudo-random buffers. Small helpers run one algorithm over a buffer and
 * give the digest as hex text, so results from different sources compare as plain strings. The
 * table and carry-less CRC updates are also called directly, beside the public crc32, so a wrong
 * answer can be pinned to one path.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "codec_test_util.h"
#include "lib/codec/codec_checksum.h"
#include "lib/crypto/crypto_random.h"

// zlib's crc32 and ours share a name; these pick each one by its exact signature.
static u32 our_crc(u32 previous, const void* p, u64 n) { return crc32(previous, p, n); }
// The length is narrowed to zlib's 32-bit uInt, so a buffer must stay under 4 GiB; the longest one
// passed here is 199984 bytes.
static u32 zlib_crc(u32 previous, const void* p, u64 n) {
  uLong (*f)(uLong, const Bytef*, uInt) = ::crc32;
  return (u32)f(previous, (const Bytef*)p, (uInt)n);
}

// One helper serves both digests: EVP_Digest reports the real size in len (16 for MD5, 64 for
// SHA-512), and the buffer fits the larger.
static std::string openssl_hex(const EVP_MD* md, const void* p, size_t n) {
  u8 d[64];
  unsigned len = 0;
  EVP_Digest(p, n, d, &len, md, nullptr);
  return codec_test_hex(d, len);
}

// Guards the direct calls to crc32_update_clmul, since running PCLMULQDQ on a processor without it
// raises an illegal instruction.
static bool have_clmul() { return (crypto_cpu_features() & CRYPTO_CPU_CLMUL) != 0; }

// The C++ standard fixes mt19937's output for a given seed, so a failing length can be reproduced
// with the same bytes.
static std::vector<u8> random_bytes(size_t n, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<u8> v(n);
  for (auto& b : v) b = (u8)rng();
  return v;
}

static std::string sha512_hex(const void* data, size_t n) {
  u8 d[64];
  sha512(d, data, n);
  return codec_test_hex(d, 64);
}

static std::string md5_hex(const void* data, size_t n) {
  Md5Ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, n);
  u8 d[16];
  md5_final(&ctx, d);
  return codec_test_hex(d, 16);
}

TEST(CodecChecksum, PublishedVectors) {
  const char* check = "123456789";
  EXPECT_EQ(our_crc(0, check, 9), 0xCBF43926u);
  // The update functions work on the raw register, so the caller inverts on the way in and out:
  // previous 0 goes in as 0xFFFFFFFF, and the inverted result is the usual CRC.
  EXPECT_EQ(~crc32_update_table(~0u, check, 9), 0xCBF43926u);
  ASSERT_TRUE(have_clmul()) << "this machine lacks PCLMULQDQ; the carry-less path cannot be tested";
  EXPECT_EQ(~crc32_update_clmul(~0u, check, 9), 0xCBF43926u);
  // Zero bytes leave the previous value as it was, whereas a null pointer gives 0 whatever came
  // before, as zlib's crc32 does.
  EXPECT_EQ(our_crc(1234, check, 0), 1234u);
  EXPECT_EQ(our_crc(1234, nullptr, 9), 0u);

  // FIPS 180-4 examples.
  EXPECT_EQ(sha512_hex("abc", 3),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(sha512_hex("", 0),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  // At 112 characters this is the shortest length whose padding needs a second SHA-512 block: 112
  // + 1 marker byte + 16 length bytes = 129, over 128.
  const char* two_block =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  EXPECT_EQ(sha512_hex(two_block, strlen(two_block)),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
            "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");

  // RFC 1321 test suite.
  struct { const char* in; const char* md5; } md5_cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& c : md5_cases) EXPECT_EQ(md5_hex(c.in, strlen(c.in)), c.md5) << c.in;
}

// Every length 0..300 (covering the SHA-512 and MD5 padding boundaries) against zlib and OpenSSL.
TEST(CodecChecksum, AgreesWithZlibAndOpenSsl) {
  std::vector<u8> all = random_bytes(320, 11);
  for (size_t n = 0; n <= 300; n++) {
    // Offsets 0 and 3 cannot both be 4-byte aligned, so at least one run reads its words from a
    // misaligned address.
    for (size_t offset : {0, 3}) {
      const u8* p = all.data() + offset;
      ASSERT_EQ(our_crc(0, p, n), zlib_crc(0, p, n)) << n;
      ASSERT_EQ(sha512_hex(p, n), openssl_hex(EVP_sha512(), p, n)) << n;
      ASSERT_EQ(md5_hex(p, n), openssl_hex(EVP_md5(), p, n)) << n;
    }
  }
}

// Both CRC paths on the same buffers around the 4096-byte threshold and far above it, at every
// alignment, against zlib.
TEST(CodecChecksum, BothCrcPathsAtEveryAlignment) {
  ASSERT_TRUE(have_clmul()) << "this machine lacks PCLMULQDQ; the carry-less path cannot be tested";
  // The spare 16 bytes cover the worst case: up to 16 skipped to align base, plus a = 15, plus
  // 199984 bytes, ends at 200015 of 200016.
  std::vector<u8> all = random_bytes(200000 + 16, 5);
  const u8* base = all.data() + (16 - ((uintptr_t)all.data() & 15));  // 16-byte aligned
  for (size_t n : {16, 17, 31, 32, 63, 64, 65, 127, 128, 129, 255, 256, 300, 1000, 4095, 4096, 4097, 65537, 100000, 200000 - 16}) {
    for (size_t a = 0; a < 16; a++) {
      const u8* p = base + a;
      // A non-zero start value shows that the previous CRC is really carried in; starting from 0
      // would hide a path that ignores it.
      u32 ref = zlib_crc(0x12345678u, p, n);
      ASSERT_EQ(~crc32_update_table(~0x12345678u, p, n), ref) << n << " @" << a;
      ASSERT_EQ(~crc32_update_clmul(~0x12345678u, p, n), ref) << n << " @" << a;
      ASSERT_EQ(our_crc(0x12345678u, p, n), ref) << n << " @" << a;
    }
  }
}

// Data fed in pieces gives the digest of one call; crc32 chains.
TEST(CodecChecksum, PiecesAndChaining) {
  std::vector<u8> data = random_bytes(5000, 9);
  std::string whole_sha = sha512_hex(data.data(), data.size());
  std::string whole_md5 = md5_hex(data.data(), data.size());
  u32 whole_crc = our_crc(0, data.data(), data.size());
  // Pieces of 1 to 200 bytes fall below, on and above the 64-byte MD5 and 128-byte SHA-512 blocks,
  // so the partly filled block kept between updates is exercised.
  for (size_t piece = 1; piece <= 200; piece++) {
    Sha512Ctx s;
    Md5Ctx m;
    sha512_init(&s);
    md5_init(&m);
    u32 crc = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
      size_t n = std::min(piece, data.size() - at);
      sha512_update(&s, data.data() + at, n);
      md5_update(&m, data.data() + at, n);
      crc = our_crc(crc, data.data() + at, n);
    }
    u8 d[64];
    sha512_final(&s, d);
    ASSERT_EQ(codec_test_hex(d, 64), whole_sha) << piece;
    // The finished context holds only zero bytes.
    Sha512Ctx zero;
    // memcmp below also sees any padding inside the struct, so both sides need whole-object
    // clearing, not just zeroed fields.
    memset(&zero, 0, sizeof(zero));
    ASSERT_EQ(memcmp(&s, &zero, sizeof(s)), 0);
    md5_final(&m, d);
    ASSERT_EQ(codec_test_hex(d, 16), whole_md5) << piece;
    ASSERT_EQ(crc, whole_crc) << piece;
  }
}

// Python's zlib and hashlib give the same answers on a sample of buffers.
TEST(CodecChecksum, AgreesWithPython) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n += 7) lengths.push_back(n);
  for (size_t n : {111, 112, 127, 128, 4095, 4096, 4097, 70000}) lengths.push_back(n);
  std::vector<u8> all = random_bytes(70000 + 1, 21);
  std::string file;
  for (size_t n : lengths) {
    // Each buffer is stored as a 4-byte length in host byte order followed by its bytes;
    // reference.py has to read the same layout.
    u32 len = (u32)n;
    file.append((const char*)&len, 4);
    file.append((const char*)all.data() + 1, n);  // odd offset
  }
  char path[] = "/tmp/qx_codec_digestsXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, file.data(), file.size()), (ssize_t)file.size());
  close(fd);
  std::vector<std::string> lines = codec_test_lines(codec_test_python("reference.py", std::string("digests ") + path));
  unlink(path);
  // Must be an ASSERT, because the loop below indexes lines by the position in lengths.
  ASSERT_EQ(lines.size(), lengths.size());
  for (size_t i = 0; i < lengths.size(); i++) {
    const u8* p = all.data() + 1;
    char crc[16];
    snprintf(crc, sizeof(crc), "%08x", our_crc(0, p, lengths[i]));
    EXPECT_EQ(lines[i], std::string(crc) + " " + sha512_hex(p, lengths[i]) + " " + md5_hex(p, lengths[i])) << lengths[i];
  }
}
