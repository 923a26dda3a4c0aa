// SHA-1 with HMAC-SHA-1, and the WebSocket accept-key SHA-1.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto_test_a.h"
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_sha1.h"

using namespace cryptoa_test;

// A plain SHA-1 through Sha1Ctx, started the way the HMAC code starts its contexts.
static std::string sha1_ctx_hex(const Bytes& m, size_t cut) {
  Sha1Ctx ctx;
  // The standard SHA-1 starting state. total and buffered must be zero as well, since no init call
  // sets them here.
  const u32 init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  memcpy(ctx.state, init, sizeof(init));
  ctx.total = 0;
  ctx.buffered = 0;
  // The message goes in as two pieces. cut may be anything from 0 to the message length, and at
  // either end one of the updates is empty.
  sha1_update(&ctx, m.data(), cut);
  sha1_update(&ctx, m.data() + cut, m.size() - cut);
  u8 out[20];
  sha1_final(&ctx, out);
  Sha1Ctx zero;
  // memset clears padding bytes too, so comparing whole objects shows that sha1_final wiped all of
  // the context and not just its fields.
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
  return hexs(out, 20);
}

// The same split and wipe check for the separate WebSocket implementation, whose update takes
// 32-bit lengths and whose final takes the output first.
static std::string ws_sha1_hex(const Bytes& m, size_t cut) {
  WebSocketSha1Ctx ctx;
  websocket_sha1_init(&ctx);
  websocket_sha1_update(&ctx, m.data(), (u32)cut);
  websocket_sha1_update(&ctx, m.data() + cut, (u32)(m.size() - cut));
  u8 out[20];
  websocket_sha1_final(out, &ctx);
  WebSocketSha1Ctx zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
  return hexs(out, 20);
}

TEST(Sha1, BothImplementationsGiveFips180DigestsAndAgree) {
  Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(sha1_ctx_hex(Bytes(), 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(ws_sha1_hex(Bytes(), 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_ctx_hex(abc, 1), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(ws_sha1_hex(abc, 2), "a9993e364706816aba3e25717850c26c9cd0d89d");
  TestBytes t;
  // The lengths sit around the padding limits. After 55 bytes, the 0x80 byte and the 8-byte length
  // just fill a 64-byte block; from 56 on, padding needs another block.
  for (size_t len : {55, 56, 63, 64, 65, 127, 128, 129, 1000, 5000}) {
    Bytes m = t.bytes(len);
    u8 ref[20];
    unsigned n = 0;
    EVP_Digest(m.data(), m.size(), ref, &n, EVP_sha1(), nullptr);
    // The + 1 lets the cut fall at the very end too, which leaves the second piece empty.
    size_t cut = t.next() % (len + 1);
    EXPECT_EQ(sha1_ctx_hex(m, cut), hexs(ref, 20)) << len;
    EXPECT_EQ(ws_sha1_hex(m, cut), hexs(ref, 20)) << len;
  }
}

// Both compressions from random states over runs of 1 to 4 blocks (where the processor has the
// SHA instructions; the dispatched path is checked by the digests above everywhere).
TEST(Sha1, ShaInstructionsAgreeWithPortable) {
  if (!(crypto_cpu_features() & CRYPTO_CPU_SHA)) GTEST_SKIP() << "no SHA instructions on this processor";
  TestBytes t;
  for (int round = 0; round < 50; ++round) {
    // The block count cycles through 1, 2, 3 and 4, so carrying the state from one block to the
    // next is tested as well as a single block.
    u32 blocks = 1 + round % 4;
    Bytes data = t.bytes(64 * blocks);
    Sha1Ctx a = {}, b = {};
    // Both contexts start from the same random state, which reaches values that hashing from the
    // fixed start might not.
    for (u32& s : a.state) s = (u32)t.next();
    memcpy(b.state, a.state, sizeof(a.state));
    sha1_transform_portable(&a, data.data(), blocks);
    sha1_transform_shani(&b, data.data(), blocks);
    ASSERT_EQ(memcmp(a.state, b.state, sizeof(a.state)), 0) << round;
  }
}

// Turns each three bytes into four characters. The 20-byte digest is six full groups and two bytes
// over, so it gives 28 characters with one '=' at the end.
static std::string base64(const u8* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero here, and the characters they would have produced are
    // replaced by '=' below.
    u32 v = (u32)p[i] << 16 | (i + 1 < n ? (u32)p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    s += a[v >> 18];
    s += a[(v >> 12) & 63];
    s += i + 1 < n ? a[(v >> 6) & 63] : '=';
    s += i + 2 < n ? a[v & 63] : '=';
  }
  return s;
}

TEST(WebSocketSha1, Rfc6455AcceptKey) {
  const char* key = "dGhlIHNhbXBsZSBub25jZQ==";
  const char* guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  WebSocketSha1Ctx ctx;
  websocket_sha1_init(&ctx);
  websocket_sha1_update(&ctx, key, (u32)strlen(key));
  // The 36 characters of the GUID follow the key text directly, and the key is hashed as its
  // base64 text, not decoded.
  websocket_sha1_update(&ctx, guid, 36);
  u8 digest[20];
  websocket_sha1_final(digest, &ctx);
  EXPECT_EQ(base64(digest, 20), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HmacSha1, Rfc2202AndKeyLengthsAgainstOpenSsl) {
  u8 tag[20];
  hmac_sha1(Bytes(20, 0x0b).data(), 20, "Hi There", 8, tag);
  EXPECT_EQ(hexs(tag, 20), "b617318655057264e28bc0b6fb378c8ef146be00");
  const char* big = "Test Using Larger Than Block-Size Key - Hash Key First";
  // An 80-byte key is longer than the 64-byte block, so HMAC hashes it first and uses the digest
  // as the key.
  hmac_sha1(Bytes(80, 0xaa).data(), 80, big, strlen(big), tag);
  EXPECT_EQ(hexs(tag, 20), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  TestBytes t;
  // Covers an empty key, one below the block size, one that fills it exactly, and two that must be
  // hashed first.
  for (u32 klen : {0u, 20u, 64u, 65u, 100u}) {
    Bytes key = t.bytes(klen), msg = t.bytes(90);
    u8 theirs[20], streamed[20];
    unsigned n = 0;
    HMAC(EVP_sha1(), key.data(), (int)klen, msg.data(), msg.size(), theirs, &n);
    hmac_sha1(key.data(), klen, msg.data(), msg.size(), tag);
    EXPECT_EQ(hexs(tag, 20), hexs(theirs, 20)) << klen;
    HmacSha1Ctx ctx, zero;
    memset(&zero, 0, sizeof(zero));
    hmac_sha1_init(&ctx, key.data(), klen);
    hmac_sha1_update(&ctx, msg.data(), 20);
    hmac_sha1_update(&ctx, msg.data() + 20, 70);
    hmac_sha1_final(&ctx, streamed);
    EXPECT_EQ(hexs(streamed, 20), hexs(theirs, 20)) << klen;
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
  }
}

TEST(HmacSha1, Wycheproof) {
  VectorJson doc;
  ASSERT_TRUE(vector_json_load(&doc, wycheproof_path("hmac_sha1_test.json").c_str()));
  int valid = 0, refused = 0;
  for (const VectorJson* g : doc["testGroups"].items()) {
    // The vectors state the tag size in bits.
    u32 tag_bytes = (u32)(*g)["tagSize"].integer() / 8;
    for (const VectorJson* t : (*g)["tests"].items()) {
      Bytes key = unhex((*t)["key"].str()), msg = unhex((*t)["msg"].str()), tag = unhex((*t)["tag"].str());
      u8 ours[20];
      hmac_sha1(key.data(), key.size(), msg.data(), msg.size(), ours);
      // The length is tested first, so crypto_equal never reads past a short tag. A truncated tag
      // is compared with the leading bytes of ours.
      int ok = tag.size() == tag_bytes && crypto_equal(ours, tag.data(), tag_bytes);
      if ((*t)["result"].str() == "valid") {
        EXPECT_EQ(ok, 1) << (*t)["tcId"].integer();
        valid += ok;
      } else {
        EXPECT_EQ(ok, 0) << (*t)["tcId"].integer();
        refused += !ok;
      }
    }
  }
  // Exact counts make the test fail if vectors are skipped or the file changes.
  EXPECT_EQ(valid, 66);
  EXPECT_EQ(refused, 104);
}
