// SHA-256 (both compression paths), HMAC-SHA-256 and HKDF-SHA-256.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include "crypto_test_a.h"
#include "lib/crypto/crypto_random.h"
#include "lib/crypto/crypto_sha256.h"

using namespace cryptoa_test;

// The compression paths this processor can run: portable always, SHA instructions when present.
static std::vector<u32> sha_paths() {
  // An empty feature set stands for the portable path, which is why 0 comes first and is always
  // there.
  std::vector<u32> p = {0};
  if (crypto_cpu_features() & CRYPTO_CPU_SHA) p.push_back(CRYPTO_CPU_SHA);
  return p;
}

// Hashes msg on a chosen compression path. cuts holds rising offsets into the message, not piece
// lengths, so a repeated offset gives an empty update; whatever follows the last cut goes in at
// the end.
static std::string sha256_on(u32 features, const Bytes& msg, const std::vector<size_t>& cuts = {}) {
  Sha256Ctx ctx;
  sha256_init(&ctx);
  // Written after sha256_init, so the forced path is the value that the updates and the final see.
  ctx.features = features;
  size_t at = 0;
  for (size_t c : cuts) {
    sha256_update(&ctx, msg.data() + at, c - at);
    at = c;
  }
  sha256_update(&ctx, msg.data() + at, msg.size() - at);
  u8 out[32];
  sha256_final(&ctx, out);
  return hexs(out, 32);
}

// The independent reference for lengths that have no published digest here.
static std::string openssl_sha256(const Bytes& msg) {
  u8 out[32];
  unsigned n = 0;
  EVP_Digest(msg.data(), msg.size(), out, &n, EVP_sha256(), nullptr);
  return hexs(out, 32);
}

TEST(Sha256, Fips180VectorsOnEveryPath) {
  std::string abc = "abc", two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (u32 f : sha_paths()) {
    EXPECT_EQ(sha256_on(f, Bytes()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_on(f, Bytes(abc.begin(), abc.end())), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_on(f, Bytes(two.begin(), two.end())), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks, so the padding falls in a block of its own after a
    // long run.
    EXPECT_EQ(sha256_on(f, Bytes(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    TestBytes t;
    // Padding adds one byte and an 8-byte length, so 55 bytes still fit one block and 56 do not.
    // 119 and 120 are the same limit for two blocks.
    for (size_t len : {55, 56, 63, 64, 65, 119, 120, 1000}) {
      Bytes m = t.bytes(len);
      EXPECT_EQ(sha256_on(f, m), openssl_sha256(m)) << len << " path " << f;
    }
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheOneShotDigest) {
  TestBytes t;
  for (int round = 0; round < 40; round++) {
    Bytes m = t.bytes(t.next() % 700);
    std::vector<size_t> cuts;
    size_t at = 0;
    while (at < m.size()) {
      // Pieces run from 0 to 129 bytes, so a single update can top up a partly filled buffer, pass
      // whole blocks through and leave a rest behind.
      at += t.next() % 130;  // includes empty pieces
      // Holding the offset at the message size makes the last cut equal to it, so the closing
      // update in sha256_on is then empty.
      if (at > m.size()) at = m.size();
      cuts.push_back(at);
    }
    u8 one[32];
    sha256(m.data(), m.size(), one);
    // The one-shot digest comes from the path the library picks itself, and each forced path must
    // reproduce it.
    for (u32 f : sha_paths()) EXPECT_EQ(sha256_on(f, m, cuts), hexs(one, 32));
  }
}

TEST(Sha256, FinalZeroesTheContextAndCopiesFinishIndependently) {
  Sha256Ctx ctx, copy, zero;
  memset(&zero, 0, sizeof(zero));
  sha256_init(&ctx);
  sha256_update(&ctx, "abc", 3);
  // A plain struct copy in the middle of a message must be a complete, separate hash state.
  // Finishing the copy gives the digest of "abc" even though the original goes on to take more
  // data.
  copy = ctx;
  u8 a[32], b[32];
  sha256_final(&copy, a);
  sha256_update(&ctx, "def", 3);
  sha256_final(&ctx, b);
  EXPECT_EQ(hexs(a, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both contexts must end as all zero bytes, which shows that each final call wipes the object it
  // was given.
  EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
  EXPECT_EQ(memcmp(&copy, &zero, sizeof(copy)), 0);
}

TEST(HmacSha256, Rfc4231) {
  struct Case {
    Bytes key;
    std::string data, tag;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before "
       "being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    u8 tag[32];
    hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), tag);
    // One vector lists only the first 16 bytes of its tag, so the comparison is cut to the length
    // of the expected text.
    EXPECT_EQ(hexs(tag, 32).substr(0, c.tag.size()), c.tag);
    // The streaming form, fed in two pieces, gives the same tag and ends zeroed.
    HmacSha256Ctx ctx, zero;
    memset(&zero, 0, sizeof(zero));
    hmac_sha256_init(&ctx, c.key.data(), c.key.size());
    // The shortest data in the table has 8 bytes, so a first piece of 3 always leaves something
    // for the second.
    hmac_sha256_update(&ctx, c.data.data(), 3);
    hmac_sha256_update(&ctx, c.data.data() + 3, c.data.size() - 3);
    u8 tag2[32];
    hmac_sha256_final(&ctx, tag2);
    EXPECT_EQ(hexs(tag2, 32), hexs(tag, 32));
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
  }
}

TEST(HmacSha256, KeyLengthsAroundTheBlockAgreeWithOpenSsl) {
  TestBytes t;
  // A key of up to 64 bytes is padded with zeros to the block, and from 65 on it is hashed first,
  // so the lengths lie on both sides of that limit.
  for (u32 klen : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    Bytes key = t.bytes(klen), msg = t.bytes(77);
    u8 ours[32], theirs[32];
    unsigned n = 0;
    hmac_sha256(key.data(), klen, msg.data(), msg.size(), ours);
    HMAC(EVP_sha256(), key.data(), (int)klen, msg.data(), msg.size(), theirs, &n);
    EXPECT_EQ(hexs(ours, 32), hexs(theirs, 32)) << klen;
  }
}

// MAC verification as callers do it: recompute, compare the (possibly truncated) tag in constant time.
TEST(HmacSha256, Wycheproof) {
  VectorJson doc;
  ASSERT_TRUE(vector_json_load(&doc, wycheproof_path("hmac_sha256_test.json").c_str()));
  int valid = 0, refused = 0;
  for (const VectorJson* g : doc["testGroups"].items()) {
    u32 tag_bytes = (u32)(*g)["tagSize"].integer() / 8;
    for (const VectorJson* t : (*g)["tests"].items()) {
      Bytes key = unhex((*t)["key"].str()), msg = unhex((*t)["msg"].str()), tag = unhex((*t)["tag"].str());
      u8 ours[32];
      hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), ours);
      // The length test runs first and keeps crypto_equal inside the tag. A tag of the wrong
      // length is refused even if its bytes match the start of ours.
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
  // Exact totals catch vectors that were skipped or never read, which the checks inside the loop
  // cannot notice.
  EXPECT_EQ(valid, 66);
  EXPECT_EQ(refused, 108);
}

TEST(HkdfSha256, Wycheproof) {
  VectorJson doc;
  ASSERT_TRUE(vector_json_load(&doc, wycheproof_path("hkdf_sha256_test.json").c_str()));
  int valid = 0, refused = 0;
  for (const VectorJson* g : doc["testGroups"].items()) {
    for (const VectorJson* t : (*g)["tests"].items()) {
      Bytes ikm = unhex((*t)["ikm"].str()), salt = unhex((*t)["salt"].str()), info = unhex((*t)["info"].str());
      u32 size = (u32)(*t)["size"].integer();
      u8 prk[32];
      // An empty salt is passed as a null pointer with length 0, so the vectors also cover that
      // form.
      hkdf_sha256_extract(salt.empty() ? nullptr : salt.data(), salt.size(), ikm.data(), ikm.size(), prk);
      // One byte more than requested, all set to a known value. After a success the last byte
      // shows that expand stopped at size; after a refusal the whole buffer must be unchanged.
      Bytes okm(size + 1, 0x77);
      int ok = hkdf_sha256_expand(prk, info.data(), info.size(), okm.data(), size);
      if ((*t)["result"].str() == "valid") {
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(hexs(okm.data(), size), (*t)["okm"].str()) << (*t)["tcId"].integer();
        EXPECT_EQ(okm[size], 0x77);
        valid++;
      } else {
        EXPECT_EQ(ok, 0) << (*t)["tcId"].integer();
        EXPECT_EQ(okm, Bytes(size + 1, 0x77));  // nothing written
        refused++;
      }
    }
  }
  EXPECT_EQ(valid, 83);
  EXPECT_EQ(refused, 3);
}

TEST(HkdfSha256, SaltFormsAndLengthLimits) {
  Bytes ikm(22, 0x0b), zeros(32, 0);
  u8 a[32], b[32], c[32];
  hkdf_sha256_extract(nullptr, 0, ikm.data(), 22, a);
  // A real pointer with length 0 must count as no salt, just as null does. HMAC pads a short key
  // with zeros to the block, so both also equal a salt of 32 zero bytes.
  hkdf_sha256_extract(zeros.data(), 0, ikm.data(), 22, b);
  hkdf_sha256_extract(zeros.data(), 32, ikm.data(), 22, c);
  EXPECT_EQ(hexs(a, 32), hexs(c, 32));
  EXPECT_EQ(hexs(b, 32), hexs(c, 32));

  // HKDF allows at most 255 output blocks, and 255 * 32 = 8160, so 8161 is the first length that
  // must be refused.
  std::vector<u8> big(8161, 0x55);
  EXPECT_EQ(hkdf_sha256_expand(a, "x", 1, big.data(), 8161), 0);
  EXPECT_EQ(big[0], 0x55);
  // The full-length output stays in big and serves as the reference for the 33-byte prefix at the
  // end.
  ASSERT_EQ(hkdf_sha256_expand(a, "x", 1, big.data(), 8160), 1);
  // Against OpenSSL's HKDF-Expand for the full 255 blocks and for 33 bytes.
  for (u32 len : {8160u, 33u, 32u, 0u}) {
    // The extra byte keeps the buffer from being empty when len is 0.
    Bytes theirs(len + 1);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(pctx), 1);
    // Expand-only mode makes OpenSSL use the 32 bytes of a directly as the pseudorandom key, as
    // our expand does, without running extract again.
    EVP_PKEY_CTX_set_hkdf_mode(pctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
    EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256());
    EVP_PKEY_CTX_set1_hkdf_key(pctx, a, 32);
    EVP_PKEY_CTX_add1_hkdf_info(pctx, (const unsigned char*)"x", 1);
    size_t out_len = len;
    // OpenSSL is not asked for an empty output. For length 0 the test only requires that our
    // expand reports success.
    if (len) {
      ASSERT_EQ(EVP_PKEY_derive(pctx, theirs.data(), &out_len), 1);
    }
    EVP_PKEY_CTX_free(pctx);
    Bytes ours(len + 1, 0);
    ASSERT_EQ(hkdf_sha256_expand(a, "x", 1, ours.data(), len), 1);
    EXPECT_EQ(hexs(ours.data(), len), hexs(theirs.data(), len)) << len;
  }
  // 33 bytes are the first block and the first byte of the second.
  u8 short_out[33];
  ASSERT_EQ(hkdf_sha256_expand(a, "x", 1, short_out, 33), 1);
  // The requested length does not enter the HKDF computation, so a shorter output must be a prefix
  // of a longer one made from the same key and info.
  EXPECT_EQ(hexs(short_out, 33), hexs(big.data(), 33));
}
