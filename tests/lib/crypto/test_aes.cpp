// AES and AES-GCM on the hardware and portable paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_test_a.h"
#include "lib/crypto/crypto_aes.h"
#include "lib/crypto/crypto_random.h"

using namespace cryptoa_test;

// Feature sets to force: portable, and on capable processors hardware AES with portable GHASH,
// portable AES with carry-less GHASH, and the fused hardware path.
static std::vector<u32> gcm_paths() {
  // Feature set 0 is added unconditionally and first, so the portable path runs on every
  // processor, and tests that take the first path's output as their reference compare the others
  // with it.
  std::vector<u32> p = {0};
  // Bits 0 and 1 are the ones gcm_key ties to the hardware and carryless fields. Both must be
  // present before any of the sets 1, 2 and 3 is forced, because set 3 uses both at once.
  if ((crypto_cpu_features() & 3) == 3) {
    p.push_back(1);
    p.push_back(2);
    p.push_back(3);
  }
  // The two low bits stay set next to the VAES bit, so gcm_key expects hardware and carryless to
  // be 1 on this path as well.
  if (crypto_cpu_features() & CRYPTO_CPU_VAES) p.push_back(3 | CRYPTO_CPU_VAES);
  return p;
}

// Builds a key for a forced feature set and checks that the key recorded that choice; a quiet
// fallback to another path would otherwise pass while testing the same code twice. It uses EXPECT
// because gtest's ASSERT macros return without a value and cannot be used in a function that
// returns one.
static AesGcmKey gcm_key(const Bytes& k, u32 features) {
  AesGcmKey key;
  EXPECT_EQ(aes_gcm_setup(&key, k.data(), k.size(), features), 1);
  EXPECT_EQ(key.aes.hardware, (features & 1) ? 1u : 0u);
  EXPECT_EQ(key.carryless, (features & 2) ? 1u : 0u);
  return key;
}

TEST(Aes, Fips197ExamplesOnBothPaths) {
  Bytes pt = unhex("00112233445566778899aabbccddeeff");
  struct Case {
    std::string key, ct;
  } cases[] = {{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"}};
  for (const Case& c : cases) {
    for (u32 f : {0u, 1u}) {
      AesKey key;
      Bytes k = unhex(c.key);
      ASSERT_EQ(aes_expand_key(&key, k.data(), k.size(), f), 1);
      // The round count follows the key length: 10 for 16 bytes, 14 for 32 bytes.
      EXPECT_EQ(key.rounds, k.size() == 16 ? 10u : 14u);
      u8 out[16];
      aes_encrypt_block(&key, pt.data(), out);
      EXPECT_EQ(hexs(out, 16), c.ct) << f;
      memcpy(out, pt.data(), 16);
      aes_encrypt_block(&key, out, out);  // in place
      EXPECT_EQ(hexs(out, 16), c.ct);
    }
  }
  // Unlike aes_expand_key above, aes_init takes no feature argument, so its choice has to match
  // bit 0 of the detected processor features.
  AesKey key;
  ASSERT_EQ(aes_init(&key, unhex(cases[0].key).data(), 16), 1);
  EXPECT_EQ(key.hardware, (crypto_cpu_features() & 1) ? 1u : 0u);
}

// Refusal must leave the caller's key object as it was, so that a failed set-up cannot
// half-replace a key. Both objects get a known pattern, are copied, and are compared after all the
// refused calls.
TEST(Aes, OtherKeyLengthsAreRefusedAndWriteNothing) {
  AesKey key;
  AesGcmKey gkey;
  memset(&key, 0x5A, sizeof(key));
  memset(&gkey, 0x5A, sizeof(gkey));
  AesKey kcopy = key;
  AesGcmKey gcopy = gkey;
  // The buffer is as long as the largest length tried, so even an implementation that read all 33
  // bytes would stay in bounds.
  u8 bytes[33] = {0};
  // 24 is a valid AES key length in general but not accepted here; 0, 15 and 33 are the empty key
  // and the neighbours just outside 16 and 32.
  for (u32 len : {0u, 15u, 24u, 33u}) {
    EXPECT_EQ(aes_init(&key, bytes, len), 0);
    EXPECT_EQ(aes_gcm_init(&gkey, bytes, len), 0);
  }
  EXPECT_EQ(memcmp(&key, &kcopy, sizeof(key)), 0);
  EXPECT_EQ(memcmp(&gkey, &gcopy, sizeof(gkey)), 0);
}

// Every case runs on every path: sealing must give the published ciphertext and tag, and opening
// that result must return 1 and restore the plaintext.
TEST(AesGcm, GcmSpecificationTestCases) {
  // 64 bytes, four whole blocks. The cases with p64.substr(0, 120) take 120 hex digits, which is
  // 60 bytes, so their last block holds only 12 bytes and the partial-block code is reached.
  const std::string p64 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  // k1 is a 16-byte key; k1 + k1 in the later cases joins the text twice to make a 32-byte one.
  const std::string k1 = "feffe9928665731c6d6a8f9467308308", iv = "cafebabefacedbaddecaf888", ad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  struct Case {
    std::string key, iv, pt, ad, ct, tag;
  } cases[] = {
      {std::string(32, '0'), std::string(24, '0'), "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {std::string(32, '0'), std::string(24, '0'), std::string(32, '0'), "", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {k1, iv, p64, "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {k1, iv, p64.substr(0, 120), ad,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {k1 + k1, iv, p64, "",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
      {k1 + k1, iv, p64.substr(0, 120), ad,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (u32 f : gcm_paths()) {
    for (const Case& c : cases) {
      AesGcmKey key = gcm_key(unhex(c.key), f);
      Bytes pt = unhex(c.pt), a = unhex(c.ad), ct(pt.size()), back(pt.size());
      u8 tag[16];
      aes_gcm_seal(&key, unhex(c.iv).data(), a.data(), a.size(), pt.data(), pt.size(), ct.data(), tag);
      EXPECT_EQ(hexs(ct), c.ct) << "path " << f;
      EXPECT_EQ(hexs(tag, 16), c.tag) << "path " << f;
      EXPECT_EQ(aes_gcm_open(&key, unhex(c.iv).data(), a.data(), a.size(), ct.data(), ct.size(), tag, back.data()), 1);
      EXPECT_EQ(back, pt);
    }
  }
}

TEST(AesGcm, Wycheproof) {
  for (u32 f : gcm_paths()) {
    AeadRun r = run_wycheproof_aead(
        "aes_gcm_test.json",
        [](const AeadCase& c) {
          // 24-byte keys are refused by set-up; nonces are always 12 bytes.
          if (c.key.size() == 24) {
            // The filter also does a check of its own: a 24-byte key must be refused. Returning
            // false then keeps the case away from the seal and open callbacks, whose gcm_key call
            // expects set-up to succeed.
            AesGcmKey k;
            EXPECT_EQ(aes_gcm_init(&k, c.key.data(), 24), 0);
            return false;
          }
          return c.iv.size() == 12;
        },
        [f](const AeadCase& c, u8* ct, u8* tag) {
          // The lambda captures f, so each case builds its key for the path of the current outer
          // loop round.
          AesGcmKey key = gcm_key(c.key, f);
          aes_gcm_seal(&key, c.iv.data(), c.aad.data(), c.aad.size(), c.msg.data(), c.msg.size(), ct, tag);
        },
        [f](const AeadCase& c, u8* pt) {
          AesGcmKey key = gcm_key(c.key, f);
          return aes_gcm_open(&key, c.iv.data(), c.aad.data(), c.aad.size(), c.ct.data(), c.ct.size(), c.tag.data(), pt);
        },
        true);
    // Valid cases with 12-byte nonces and 16/32-byte keys; the others lie outside the API.
    EXPECT_EQ(r.valid_passed, 79) << "path " << f;
    // Exact totals also guard the runner: if the filter or the parsing dropped cases, the count
    // would fall and the test would fail instead of passing on fewer vectors.
    EXPECT_EQ(r.invalid_refused, 54) << "path " << f;
  }
}

// One key is set up once per path, then each length is sealed and opened on all of them. The paths
// are compared with each other, and each in-place result with its separate-buffer result.
TEST(AesGcm, PathsAgreeForEveryEdgeLengthInPlaceAndOutOfPlace) {
  TestBytes t;
  for (u32 klen : {16u, 32u}) {
    Bytes kb = t.bytes(klen), nonce = t.bytes(12);
    std::vector<AesGcmKey> keys;
    for (u32 f : gcm_paths()) keys.push_back(gcm_key(kb, f));
    // The lengths sit on and beside multiples of the 16-byte block: one block, 8 blocks (128), 9
    // blocks (144) and 32 blocks (512), where code that handles several blocks at a time hands
    // over to its tail. 1400 is 87 blocks plus 8 bytes.
    for (u32 len : {0u, 1u, 15u, 16u, 17u, 127u, 128u, 129u, 143u, 144u, 511u, 512u, 513u, 1400u}) {
      // The additional data varies with the length as well: len 16 gives 16 bytes, len 143 gives
      // 143 % 41 = 20, and len 0 gives none.
      Bytes pt = t.bytes(len), ad = t.bytes(len % 41);
      std::string ref_ct, ref_tag;
      for (const AesGcmKey& key : keys) {
        Bytes ct(len), inplace = pt;
        u8 tag[16], tag2[16];
        aes_gcm_seal(&key, nonce.data(), ad.data(), ad.size(), pt.data(), len, ct.data(), tag);
        aes_gcm_seal(&key, nonce.data(), ad.data(), ad.size(), inplace.data(), len, inplace.data(), tag2);
        EXPECT_EQ(hexs(inplace), hexs(ct));
        EXPECT_EQ(hexs(tag2, 16), hexs(tag, 16));
        // The first key in the list, the portable one, fills the reference. Ciphertext alone could
        // not show whether that has happened, since it is empty for length 0; the tag is 32 hex
        // digits at any length.
        if (ref_ct.empty() && ref_tag.empty()) {
          ref_ct = hexs(ct);
          ref_tag = hexs(tag, 16);
        }
        EXPECT_EQ(hexs(ct), ref_ct) << len;
        EXPECT_EQ(hexs(tag, 16), ref_tag) << len;
        Bytes back(len);
        EXPECT_EQ(aes_gcm_open(&key, nonce.data(), ad.data(), ad.size(), ct.data(), len, tag, back.data()), 1);
        EXPECT_EQ(back, pt);
        EXPECT_EQ(aes_gcm_open(&key, nonce.data(), ad.data(), ad.size(), inplace.data(), len, tag, inplace.data()), 1);
        EXPECT_EQ(inplace, pt);
      }
    }
  }
}

// Checks each path against an independent implementation in both directions: OpenSSL opens what
// was sealed here, and aes_gcm_open opens what OpenSSL sealed.
TEST(AesGcm, AgreesWithOpenSsl) {
  TestBytes t;
  std::vector<u32> lengths;
  for (u32 i = 0; i <= 300; i++) lengths.push_back(i);
  // The long sizes end unevenly: 4096 + 5 leaves a 5-byte tail, and 65536 + 17 leaves one whole
  // block and one byte.
  for (u32 n : {1024u, 4096u + 5, 65536u + 17}) lengths.push_back(n);
  for (u32 f : gcm_paths()) {
    for (u32 klen : {16u, 32u}) {
      const EVP_CIPHER* cipher = klen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
      for (u32 len : lengths) {
        if ((f == 1 || f == 2) && len > 300) continue;  // mixed paths: small sizes suffice
        // 7 and 45 share no factor, so any 45 consecutive lengths go through every additional-data
        // size from 0 to 44. Length 13, for example, gives 91 % 45 = 1.
        Bytes kb = t.bytes(klen), nonce = t.bytes(12), ad = t.bytes((len * 7) % 45), pt = t.bytes(len), ct(len), theirs;
        AesGcmKey key = gcm_key(kb, f);
        u8 tag[16], their_tag[16];
        // Empty additional data is passed as an explicit null pointer, so sealing must accept null
        // together with size 0.
        aes_gcm_seal(&key, nonce.data(), ad.empty() ? nullptr : ad.data(), ad.size(), pt.data(), len, ct.data(), tag);
        ASSERT_TRUE(evp_aead(cipher, true, kb, nonce.data(), ad, pt, &theirs, their_tag));
        ASSERT_EQ(hexs(ct), hexs(theirs)) << len << " path " << f;
        ASSERT_EQ(hexs(tag, 16), hexs(their_tag, 16)) << len << " path " << f;
        Bytes opened;
        ASSERT_TRUE(evp_aead(cipher, false, kb, nonce.data(), ad, ct, &opened, tag));
        Bytes back(len);
        ASSERT_EQ(aes_gcm_open(&key, nonce.data(), ad.data(), ad.size(), theirs.data(), len, their_tag, back.data()), 1);
        ASSERT_EQ(back, pt);
      }
    }
  }
}

// A forged input must return 0 and leave no plaintext behind. The variable where picks what is
// damaged: 0 the additional data, 1 the ciphertext, 2 the tag.
TEST(AesGcm, FlippedBitsAnywhereAreRefusedWithZeroedOutput) {
  TestBytes t;
  for (u32 f : gcm_paths()) {
    AesGcmKey key = gcm_key(t.bytes(16), f);
    Bytes nonce = t.bytes(12), ad = t.bytes(13), pt = t.bytes(200), ct(200);
    u8 tag[16];
    aes_gcm_seal(&key, nonce.data(), ad.data(), 13, pt.data(), 200, ct.data(), tag);
    for (int where = 0; where < 3; where++) {
      for (u32 bit : {0u, 9u, 103u, 127u}) {
        Bytes a = ad, c = ct;
        u8 tg[16];
        memcpy(tg, tag, 16);
        // The modulo keeps the index inside the 13 bytes: bit 127 is byte 15, which becomes byte
        // 2.
        if (where == 0) a[(bit / 8) % 13] ^= (u8)(1 << (bit % 8));
        // Odd bit numbers are moved 150 bytes on, so both ends of the ciphertext get hit: bit 0
        // damages byte 0, bit 9 damages byte 1 + 150 = 151, and bit 127 damages byte 165, all
        // within 200.
        if (where == 1) c[bit / 8 + 150 * (bit & 1)] ^= (u8)(1 << (bit % 8));
        if (where == 2) tg[bit / 8] ^= (u8)(1 << (bit % 8));
        // Filled with 0xCC so that the zeros expected below can only have come from the refused
        // open.
        Bytes out(200, 0xCC);
        EXPECT_EQ(aes_gcm_open(&key, nonce.data(), a.data(), 13, c.data(), 200, tg, out.data()), 0);
        EXPECT_EQ(out, Bytes(200, 0));
        // The in-place open has to come second, because it overwrites the damaged ciphertext that
        // the call before it still needs.
        EXPECT_EQ(aes_gcm_open(&key, nonce.data(), a.data(), 13, c.data(), 200, tg, c.data()), 0);
        EXPECT_EQ(c, Bytes(200, 0));
      }
    }
  }
}

// The header-protection mask is AES(hp_key, 16 bytes at sample_offset of ciphertext ‖ tag).
TEST(AesGcm, SealWithHeaderProtectionMask) {
  // RFC 9001 A.2: the client Initial's sample and mask under its hp key.
  AesKey hp;
  ASSERT_EQ(aes_init(&hp, unhex("9f50449e04a0e810283a1e9933adedd2").data(), 16), 1);
  u8 mask[16];
  aes_encrypt_block(&hp, unhex("d1b1c98dd7689fb8ec11d242b123dc9b").data(), mask);
  // Only five bytes are compared because QUIC uses no more of the mask: one for the first header
  // byte and up to four for the packet number.
  EXPECT_EQ(hexs(mask, 5), "437b9aec36");

  TestBytes t;
  Bytes kb = t.bytes(16), hb = t.bytes(16), nonce = t.bytes(12), header = t.bytes(20);
  for (u32 len : {14u, 16u, 20u, 200u, 1162u}) {
    // The offsets move the 16-byte sample from the ciphertext into the tag. At len - 14 it takes
    // 14 ciphertext bytes and 2 tag bytes; at len it is the whole tag, the last place where it
    // still fits.
    for (u32 offset : {0u, 3u, len - 14 < len ? len - 14 : 0u, len}) {
      if (offset > len) continue;
      std::string ref_mask, ref_ct;
      for (u32 f : gcm_paths()) {
        AesGcmKey key = gcm_key(kb, f);
        AesKey hpk;
        ASSERT_EQ(aes_expand_key(&hpk, hb.data(), 16, f), 1);
        Bytes payload = t.bytes(0);
        // A new generator for each path restarts the sequence, so all paths seal the same payload;
        // drawing from t would give each path other bytes and the reference comparison below would
        // fail.
        TestBytes same;
        payload = same.bytes(len);
        Bytes packet = payload;
        u8 tag[16], m[16];
        // Sealing in place makes the order inside the call matter: the sample must be read once
        // its bytes are ciphertext, while the same buffer starts out as plaintext.
        aes_gcm_seal_hp(&key, &hpk, nonce.data(), header.data(), 20, packet.data(), len, packet.data(), tag, offset, m);
        Bytes joined = packet;
        joined.insert(joined.end(), tag, tag + 16);
        u8 expect[16];
        // The expected mask comes straight from the definition, with one block encryption over the
        // joined ciphertext and tag, so it does not depend on how the combined call interleaves
        // its work.
        aes_encrypt_block(&hpk, joined.data() + offset, expect);
        EXPECT_EQ(hexs(m, 16), hexs(expect, 16)) << len << " " << offset << " path " << f;
        if (ref_mask.empty()) {
          ref_mask = hexs(m, 16);
          ref_ct = hexs(joined);
        }
        EXPECT_EQ(hexs(m, 16), ref_mask);
        EXPECT_EQ(hexs(joined), ref_ct);
      }
    }
  }
}
