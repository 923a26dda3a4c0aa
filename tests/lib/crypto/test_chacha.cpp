// ChaCha20, Poly1305, ChaCha20-Poly1305 and XChaCha20-Poly1305.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_test_a.h"
#include "lib/crypto/crypto_chacha.h"

using namespace cryptoa_test;

// Checks the ChaCha20 stream cipher, the Poly1305 authenticator and the two AEADs built from them
// in three ways: against published vectors, against OpenSSL, and against themselves with the work
// split differently. The self-comparisons rebuild a long result from short calls, which shows up
// errors in block counting and in code that handles many blocks at once. Inputs come from fixed
// byte ranges or from a TestBytes generator local to each test, so the tests share no changing
// state and can run in any order. Failure behaviour is tested too: a refused open must leave
// zeros.
static const char* SUNSCREEN =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// Builds the counting byte strings used as keys in the published examples: range_bytes(0x80, 32)
// is 80, 81 and so on up to 9f.
static Bytes range_bytes(u8 first, int n) {
  Bytes b(n);
  for (int i = 0; i < n; i++) b[i] = (u8)(first + i);
  return b;
}

TEST(ChaCha20, Rfc8439BlockAndKeystream) {
  Bytes key = range_bytes(0, 32);
  u8 block[64];
  // A null input asks for the bare keystream, as if the plaintext were all zeros.
  u64 next = chacha20_crypt(block, nullptr, 64, key.data(), unhex("000000090000004a00000000").data(), 1);
  EXPECT_EQ(hexs(block, 64),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  EXPECT_EQ(next, (0x09000000ull << 32) | 2);  // one block used, first nonce word in the high half

  // strlen leaves out the terminating zero, so the message is 114 bytes: one full block and a
  // 50-byte tail.
  Bytes pt((const u8*)SUNSCREEN, (const u8*)SUNSCREEN + strlen(SUNSCREEN)), ct(pt.size());
  chacha20_crypt(ct.data(), pt.data(), pt.size(), key.data(), unhex("000000000000004a00000000").data(), 1);
  EXPECT_EQ(hexs(ct),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
            "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
  // chacha20_xor is the same operation in header-protection order; five bytes give the keystream.
  u8 zeros[5] = {0}, mask[5];
  chacha20_xor(key.data(), 1, unhex("000000090000004a00000000").data(), zeros, 5, mask);
  EXPECT_EQ(hexs(mask, 5), "10f1e7e4d1");
}

// Encrypts each message once in a single call and once in 64-byte pieces with the counter advanced
// by hand. Single-block calls cannot enter multi-block code, so any disagreement points to the
// bulk paths or their tails.
TEST(ChaCha20, OneCallEqualsBlockByBlockAcrossBulkPaths) {
  TestBytes t;
  Bytes key = t.bytes(32), nonce = t.bytes(12);
  // The lengths sit around 1, 4 and 8 blocks; 4099 is 64 blocks plus 3 bytes.
  for (u32 len : {1u, 63u, 64u, 65u, 255u, 256u, 257u, 511u, 512u, 1000u, 4099u}) {
    Bytes in = t.bytes(len), one(len), pieces(len);
    u64 end = chacha20_crypt(one.data(), in.data(), len, key.data(), nonce.data(), 7);
    // Rounded up, because a partial block uses a whole counter value: 65 bytes take 2 blocks.
    u32 blocks = (len + 63) / 64;
    for (u32 b = 0; b < blocks; b++) {
      // Full pieces except possibly the last: for len 257, piece 4 has 257 - 256 = 1 byte.
      u32 n = len - 64 * b < 64 ? len - 64 * b : 64;
      chacha20_crypt(pieces.data() + 64 * b, in.data() + 64 * b, n, key.data(), nonce.data(), 7 + b);
    }
    EXPECT_EQ(hexs(one), hexs(pieces)) << len;
    u32 nonce_word;
    memcpy(&nonce_word, nonce.data(), 4);
    // The return value is the 64-bit position after the last block, with the first nonce word as
    // its high half. For 4099 bytes the low half is 7 + 65 = 72.
    EXPECT_EQ(end, ((u64)nonce_word << 32) + 7 + blocks) << len;
    // In place gives the same.
    Bytes inplace = in;
    chacha20_crypt(inplace.data(), inplace.data(), len, key.data(), nonce.data(), 7);
    EXPECT_EQ(hexs(inplace), hexs(one)) << len;
  }
}

// The counter and the first nonce word act together as one 64-bit counter, so passing 0xFFFFFFFF
// must carry into the nonce instead of wrapping to 0 and repeating keystream under the same nonce.
TEST(ChaCha20, CounterCarriesIntoTheFirstNonceWord) {
  TestBytes t;
  Bytes key = t.bytes(32);
  for (u32 len : {128u, 600u}) {  // scalar and bulk paths
    // The first nonce word is little-endian, so the leading 5 is its value and the carry must turn
    // it into 6, as nonce_next spells out.
    u8 nonce[12] = {5, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes ks(len);
    u64 end = chacha20_crypt(ks.data(), nullptr, len, key.data(), nonce, 0xFFFFFFFFu);
    u8 nonce_next[12] = {6, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes first(64), rest(len - 64);
    // The expected stream is put together from two calls that need no carry: one block at the last
    // counter value, then the rest from counter 0 under the next nonce word.
    chacha20_crypt(first.data(), nullptr, 64, key.data(), nonce, 0xFFFFFFFFu);
    chacha20_crypt(rest.data(), nullptr, len - 64, key.data(), nonce_next, 0);
    EXPECT_EQ(hexs(ks.data(), 64), hexs(first));
    EXPECT_EQ(hexs(ks.data() + 64, len - 64), hexs(rest));
    // The first block uses up the old nonce word, so the low half counts one block fewer than were
    // made: 1 for 128 bytes, 9 for 600 bytes.
    EXPECT_EQ(end, (6ull << 32) + (len + 63) / 64 - 1);
  }
}

TEST(Poly1305, Rfc8439TagAndSplitUpdates) {
  Bytes key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const char* msg = "Cryptographic Forum Research Group";
  // The message is 34 bytes. Splits 0 and 34 make one of the updates empty, while 15, 16 and 17
  // leave the internal 16-byte block just short, exactly full and just over.
  for (size_t split : {0, 1, 15, 16, 17, 34}) {
    Poly1305Ctx ctx;
    u8 tag[16];
    poly1305_init(&ctx, key.data());
    poly1305_update(&ctx, (const u8*)msg, split);
    // An empty update with a null pointer in the middle of the message must not disturb buffered
    // bytes.
    poly1305_update(&ctx, nullptr, 0);
    poly1305_update(&ctx, (const u8*)msg + split, strlen(msg) - split);
    poly1305_final(&ctx, tag);
    EXPECT_EQ(hexs(tag, 16), "a8061dc1305136c6c22b8baf0c0127a9") << split;
    // After the tag is written the context must be all zeros, since it held the one-time key and
    // the running state. Comparing sizeof(ctx) bytes covers every field.
    Poly1305Ctx zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
  }
}

TEST(ChaCha20Poly1305, Rfc8439AeadAndXChaChaDraftVectors) {
  Bytes pt((const u8*)SUNSCREEN, (const u8*)SUNSCREEN + strlen(SUNSCREEN));
  Bytes key = range_bytes(0x80, 32), ad = unhex("50515253c0c1c2c3c4c5c6c7"), ct(pt.size()), back(pt.size());
  u8 tag[16];
  chacha20_poly1305_seal(key.data(), unhex("070000004041424344454647").data(), ad.data(), 12, pt.data(), pt.size(), ct.data(), tag);
  EXPECT_EQ(hexs(ct),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
            "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(hexs(tag, 16), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(chacha20_poly1305_open(key.data(), unhex("070000004041424344454647").data(), ad.data(), 12, ct.data(), ct.size(), tag,
                                   back.data()),
            1);
  EXPECT_EQ(back, pt);

  // draft-irtf-cfrg-xchacha: HChaCha20 (2.2.1) and the AEAD example (A.3.1).
  u8 sub[32];
  hchacha20(sub, range_bytes(0, 32).data(), unhex("000000090000004a0000000031415927").data());
  EXPECT_EQ(hexs(sub, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
  // XChaCha20 takes a 24-byte nonce: the first 16 bytes go through HChaCha20 to derive a subkey,
  // and the last 8 become part of the inner nonce.
  Bytes xnonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  // Key, additional data and plaintext are the same as in the example above, so the new ciphertext
  // comes only from the extended nonce and the derived subkey.
  xchacha20_poly1305_seal(key.data(), xnonce.data(), ad.data(), 12, pt.data(), pt.size(), ct.data(), tag);
  EXPECT_EQ(hexs(ct),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
            "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e");
  EXPECT_EQ(hexs(tag, 16), "c0875924c1c7987947deafd8780acf49");
  EXPECT_EQ(xchacha20_poly1305_open(key.data(), xnonce.data(), ad.data(), 12, ct.data(), ct.size(), tag, back.data()), 1);
  EXPECT_EQ(back, pt);
}

TEST(ChaCha20Poly1305, Wycheproof) {
  // The first callback picks the cases whose nonce and key sizes fit the fixed-size pointers that
  // the seal and open functions take; those functions receive no length for either and could not
  // refuse a wrong one.
  AeadRun r = run_wycheproof_aead(
      "chacha20_poly1305_test.json", [](const AeadCase& c) { return c.iv.size() == 12 && c.key.size() == 32; },
      [](const AeadCase& c, u8* ct, u8* tag) {
        chacha20_poly1305_seal(c.key.data(), c.iv.data(), c.aad.data(), c.aad.size(), c.msg.data(), c.msg.size(), ct, tag);
      },
      [](const AeadCase& c, u8* pt) {
        return chacha20_poly1305_open(c.key.data(), c.iv.data(), c.aad.data(), c.aad.size(), c.ct.data(), c.ct.size(), c.tag.data(), pt);
      });
  // Pinned totals, so that cases lost in parsing or filtering fail the test: 256 + 60 + 9 = 325.
  EXPECT_EQ(r.valid_passed, 256);
  EXPECT_EQ(r.invalid_refused, 60);
  EXPECT_EQ(r.outside_api, 9);
}

TEST(XChaCha20Poly1305, Wycheproof) {
  // Same scheme as for the 12-byte variant, but the filter asks for 24-byte nonces, because that
  // is how much xchacha20_poly1305_seal reads.
  AeadRun r = run_wycheproof_aead(
      "xchacha20_poly1305_test.json", [](const AeadCase& c) { return c.iv.size() == 24 && c.key.size() == 32; },
      [](const AeadCase& c, u8* ct, u8* tag) {
        xchacha20_poly1305_seal(c.key.data(), c.iv.data(), c.aad.data(), c.aad.size(), c.msg.data(), c.msg.size(), ct, tag);
      },
      [](const AeadCase& c, u8* pt) {
        return xchacha20_poly1305_open(c.key.data(), c.iv.data(), c.aad.data(), c.aad.size(), c.ct.data(), c.ct.size(), c.tag.data(), pt);
      });
  EXPECT_EQ(r.valid_passed, 246);
  EXPECT_EQ(r.invalid_refused, 60);
  EXPECT_EQ(r.outside_api, 9);
}

// Every length 0..300 and a few large ones: ours seals, OpenSSL opens, and the other way round.
TEST(ChaCha20Poly1305, AgreesWithOpenSsl) {
  TestBytes t;
  std::vector<u32> lengths;
  for (u32 i = 0; i <= 300; i++) lengths.push_back(i);
  // The large sizes all pass many whole blocks and, apart from 1024, end in a tail: 4096 + 17 is
  // 64 blocks and 17 bytes, 65536 + 3 is 1024 blocks and 3 bytes.
  for (u32 n : {1024u, 4096u + 17, 65536u + 3}) lengths.push_back(n);
  for (u32 len : lengths) {
    // The additional data goes through 0 to 36 bytes as the length grows, so lengths 0, 37, 74 and
    // so on have none and take the null pointer in the seal call.
    Bytes key = t.bytes(32), nonce = t.bytes(12), ad = t.bytes(len % 37), pt = t.bytes(len), ct(len), theirs;
    u8 tag[16], their_tag[16];
    chacha20_poly1305_seal(key.data(), nonce.data(), ad.empty() ? nullptr : ad.data(), ad.size(), pt.data(), len, ct.data(), tag);
    ASSERT_TRUE(evp_aead(EVP_chacha20_poly1305(), true, key, nonce.data(), ad, pt, &theirs, their_tag)) << len;
    ASSERT_EQ(hexs(ct), hexs(theirs)) << len;
    ASSERT_EQ(hexs(tag, 16), hexs(their_tag, 16)) << len;
    Bytes opened;
    // The ciphertexts and tags already match here, so this pair of opens checks the opening side:
    // OpenSSL accepts our tag, and ours accepts and decrypts theirs.
    ASSERT_TRUE(evp_aead(EVP_chacha20_poly1305(), false, key, nonce.data(), ad, ct, &opened, tag)) << len;
    Bytes back(len);
    ASSERT_EQ(chacha20_poly1305_open(key.data(), nonce.data(), ad.data(), ad.size(), theirs.data(), len, their_tag, back.data()), 1);
    ASSERT_EQ(back, pt) << len;
  }
}

TEST(ChaCha20Poly1305, TamperedInputsLeaveOnlyZeros) {
  TestBytes t;
  Bytes key = t.bytes(32), nonce = t.bytes(12), ad = t.bytes(20), pt = t.bytes(70), ct(70);
  u8 tag[16];
  chacha20_poly1305_seal(key.data(), nonce.data(), ad.data(), 20, pt.data(), 70, ct.data(), tag);
  const Bytes zeros(70, 0);
  for (int where = 0; where < 3; where++) {
    // Bits 0 and 7 are the two ends of byte 0, and bit 100 is bit 4 of byte 12, which exists in
    // the additional data, the ciphertext and the tag alike.
    for (int bit : {0, 7, 100}) {
      // Fresh copies in every round: the open below works in place and destroys c, and each round
      // must differ from the valid message by exactly one bit.
      Bytes a = ad, c = ct;
      u8 tg[16];
      memcpy(tg, tag, 16);
      if (where == 0) a[(bit / 8) % a.size()] ^= (u8)(1 << (bit % 8));
      if (where == 1) c[(bit / 8) % c.size()] ^= (u8)(1 << (bit % 8));
      if (where == 2) tg[(bit / 8) % 16] ^= (u8)(1 << (bit % 8));
      EXPECT_EQ(chacha20_poly1305_open(key.data(), nonce.data(), a.data(), 20, c.data(), 70, tg, c.data()), 0);
      EXPECT_EQ(c, zeros);  // opened in place: the ciphertext is gone, no plaintext left
    }
  }
  // Length 0: the tag covers only the additional data; a bad tag writes nothing.
  u8 empty_tag[16];
  // Runs the extended-nonce seal with null pointers and zero lengths; its tag is overwritten by
  // the next seal, whose tag is the one opened below.
  xchacha20_poly1305_seal(key.data(), t.bytes(24).data(), nullptr, 0, nullptr, 0, nullptr, empty_tag);
  Bytes n24 = t.bytes(24);
  chacha20_poly1305_seal(key.data(), nonce.data(), nullptr, 0, nullptr, 0, nullptr, empty_tag);
  EXPECT_EQ(chacha20_poly1305_open(key.data(), nonce.data(), nullptr, 0, nullptr, 0, empty_tag, nullptr), 1);
  // A single flipped tag bit must turn the accepted empty message into a refused one. The output
  // pointer is null, so the clearing done on refusal must write nothing for length 0.
  empty_tag[3] ^= 1;
  EXPECT_EQ(chacha20_poly1305_open(key.data(), nonce.data(), nullptr, 0, nullptr, 0, empty_tag, nullptr), 0);
}
