// QUIC packet protection: RFC 9001 appendix A.1 to A.5 byte for byte, key updates, the sample
// position and the header bits kept.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"
#include "lib/quic/conn/quic_vectors.h"
#include "lib/quic/protect/quic_protect.h"

namespace {

// Starts with a length byte when the Retry test needs it; the tests on Initial keys pass it with
// an explicit size instead.
const std::vector<u8> kDcid = unhex(kDcidHex);

// The header hex must already end in the packet number, pn_len bytes long and in the clear.
// Sealing then runs in place over header, payload and tag space, so the returned vector is the
// whole protected packet.
std::vector<u8> seal(const QuicKeys* keys, u64 pn, const std::string& header_hex, const std::vector<u8>& payload,
                     u32 pn_len) {
  std::vector<u8> p = unhex(header_hex);
  // For the 22-byte client header with a 4-byte packet number this gives 22 - 4 = 18.
  u32 pn_offset = (u32)p.size() - pn_len;
  p.insert(p.end(), payload.begin(), payload.end());
  // quic_packet_seal gets no buffer size, so the 16 bytes for the AEAD tag must exist before the
  // call.
  p.resize(p.size() + 16);
  quic_packet_seal(keys, pn, p.data(), pn_offset, pn_len, (u32)payload.size());
  return p;
}

TEST(QuicProtect, InitialKeysA1) {
  QuicKeys c, s;
  quic_initial_keys(kDcid.data(), (u32)kDcid.size(), &c, &s);
  EXPECT_EQ(hex(c.secret, 32), "c0002e8dc0d66b261d98970b9c675985f1c757edf601b6547f4a34acba6df9a9");
  EXPECT_EQ(hex(c.iv, 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(s.iv, 12), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(c.suite, 0x1301);
  EXPECT_EQ(c.valid, 1u);
  // The keys themselves through their use: AES(hp) of a zero block, as expanded by Expand-Label.
  u8 key[16], hp[16];
  // These expansions start again from the derived secrets and check the labels and the published
  // key bytes. The header key held inside c is checked by the mask at the end.
  tls13_hkdf_expand_label("tls13 ", c.secret, "quic key", nullptr, 0, key, 16);
  tls13_hkdf_expand_label("tls13 ", c.secret, "quic hp", nullptr, 0, hp, 16);
  EXPECT_EQ(hex(key, 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(hp, 16), "9f50449e04a0e810283a1e9933adedd2");
  tls13_hkdf_expand_label("tls13 ", s.secret, "quic key", nullptr, 0, key, 16);
  tls13_hkdf_expand_label("tls13 ", s.secret, "quic hp", nullptr, 0, hp, 16);
  EXPECT_EQ(hex(key, 16), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(hex(hp, 16), "c206b8d9b9f0f37644430b490eeaa314");
  u8 mask[5];
  // A 16-byte ciphertext sample yields five mask bytes: one for the first header byte and up to
  // four for the packet number.
  quic_hp_mask(&c, unhex("d1b1c98dd7689fb8ec11d242b123dc9b").data(), mask);
  EXPECT_EQ(hex(mask, 5), "437b9aec36");
}

TEST(QuicProtect, ClientAndServerInitialA2A3) {
  QuicKeys c, s;
  quic_initial_keys(kDcid.data(), (u32)kDcid.size(), &c, &s);
  std::vector<u8> payload = unhex(kClientPayload);
  // Resizing appends zero bytes, and a zero byte is a PADDING frame. 22 header bytes + 1162 + a
  // 16-byte tag make the 1200 checked below. The length field 449e agrees: 0x49e = 1182 = 4 + 1162
  // + 16.
  payload.resize(1162);  // PADDING frames
  std::vector<u8> packet = seal(&c, 2, "c300000001088394c8f03e5157080000449e00000002", payload, 4);
  EXPECT_EQ(hex(packet.data(), packet.size()), kClientPacket);
  EXPECT_EQ(packet.size(), 1200u);

  std::vector<u8> server_payload = unhex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
      "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
      "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
      "020304");
  // The packet number takes two bytes here, so the length field 4075 stands for 0x75 = 117 = 2 +
  // 99 payload bytes + 16.
  packet = seal(&s, 1, "c1000000010008f067a5502a4262b50040750001", server_payload, 2);
  EXPECT_EQ(hex(packet.data(), packet.size()),
            "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
            "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
            "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
            "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
            "2158407dd074ee");

  // Opening with the same records: unmask, then the AEAD.
  std::vector<u8> p = unhex(kClientPacket);
  u8 mask[5];
  // The sample is taken as if the packet number had four bytes, because its real length is still
  // masked at this point.
  quic_hp_mask(&c, p.data() + 18 + 4, mask);
  p[0] ^= mask[0] & 0x0F;
  // The low two bits hold the length minus one, so they can be read only after the first byte is
  // unmasked: 0xc3 & 3 = 3 gives 4.
  u32 pn_len = (p[0] & 3) + 1;
  ASSERT_EQ(pn_len, 4u);
  // The clear header is the associated data, so the packet number bytes must be restored before
  // aes_gcm_open or the tag would not match.
  for (u32 i = 0; i < pn_len; i++) p[18 + i] ^= mask[1 + i];
  u8 nonce[12];
  quic_packet_nonce(&c, 2, nonce);
  std::vector<u8> plain(1162);
  ASSERT_TRUE(aes_gcm_open(&c.gcm, nonce, p.data(), 22, p.data() + 22, 1162, p.data() + 22 + 1162, plain.data()));
  EXPECT_EQ(plain, payload);
}

TEST(QuicProtect, RetryTagA4) {
  // The Retry tag also covers the original connection ID with its length in front, hence the
  // leading 8.
  std::vector<u8> odcid = {8};
  odcid.insert(odcid.end(), kDcid.begin(), kDcid.end());
  std::vector<u8> retry = unhex("ff000000010008f067a5502a4262b5746f6b656e");
  u8 tag[16];
  quic_retry_tag(odcid.data(), retry.data(), (u32)retry.size(), tag);
  EXPECT_EQ(hex(tag, 16), "04a265ba2eff4d829058fb3f0f2496ba");
}

TEST(QuicProtect, ChaChaShortHeaderA5AndKeyUpdate) {
  std::vector<u8> secret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
  QuicKeys k;
  quic_keys_from_secret(&k, TLS13_CHACHA20_POLY1305_SHA256, secret.data());
  EXPECT_EQ(hex(k.chacha_key, 32), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(hex(k.iv, 12), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(hex(k.hp_chacha, 32), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  u8 mask[5];
  quic_hp_mask(&k, unhex("5e5cd55c41f69080575d7999c25a5bfb").data(), mask);
  EXPECT_EQ(hex(mask, 5), "aefefe7d03");
  // 654360564 is 0x2700bff4, and the header carries its low three bytes, 00bff4. One payload byte
  // is just enough: the sample starts at 1 + 4 = 5 and its 16 bytes end with the 21-byte packet.
  std::vector<u8> packet = seal(&k, 654360564, "4200bff4", {0x01}, 3);
  EXPECT_EQ(hex(packet.data(), packet.size()), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  QuicKeys next, twice;
  // A key update replaces the secret, the packet key and the IV, but the header protection key
  // stays that of the first generation, even after a second update.
  quic_keys_update(&next, &k);
  EXPECT_EQ(hex(next.secret, 32), "122a60760a773ea00aef5ce79659787ac3e22bdd78d4ae38b4bd8b7bb9dd6b6d");
  EXPECT_EQ(0, memcmp(next.hp_chacha, k.hp_chacha, 32));
  EXPECT_NE(0, memcmp(next.chacha_key, k.chacha_key, 32));
  EXPECT_NE(0, memcmp(next.iv, k.iv, 12));
  quic_keys_update(&twice, &next);
  u8 ku[32];
  tls13_hkdf_expand_label("tls13 ", next.secret, "quic ku", nullptr, 0, ku, 32);
  EXPECT_EQ(0, memcmp(twice.secret, ku, 32));
  EXPECT_EQ(0, memcmp(twice.hp_chacha, k.hp_chacha, 32));
}

TEST(QuicProtect, AesKeyUpdateAndSamplePosition) {
  QuicKeys c, s, next;
  quic_initial_keys(kDcid.data(), (u32)kDcid.size(), &c, &s);
  quic_keys_update(&next, &c);
  EXPECT_EQ(0, memcmp(&next.hp_aes, &c.hp_aes, sizeof(AesKey)));
  EXPECT_NE(0, memcmp(next.iv, c.iv, 12));
  EXPECT_NE(0, memcmp(next.secret, c.secret, 32));
  // For pn_len 1..4 the sample starts at pn_offset + 4; the header bits outside the mask stay.
  for (u32 pn_len = 1; pn_len <= 4; pn_len++) {
    // One long and one short header. Their low bits do not follow pn_len, as the length is passed
    // to the seal separately.
    for (u8 first : {(u8)0xC3, (u8)0x41}) {
      std::vector<u8> p = {first, 1, 2, 3};
      u32 pn_offset = (u32)p.size();
      for (u32 i = 0; i < pn_len; i++) p.push_back((u8)(0x10 + i));
      std::vector<u8> payload(20, 0xAB);
      p.insert(p.end(), payload.begin(), payload.end());
      p.resize(p.size() + 16);
      std::vector<u8> before = p;
      quic_packet_seal(&next, 77, p.data(), pn_offset, pn_len, 20);
      u8 mask[5];
      // Header protection ends at or before pn_offset + 4, so the sample can be read back from the
      // sealed packet to recompute the same mask.
      quic_hp_mask(&next, p.data() + pn_offset + 4, mask);
      // A long header has its low four bits masked and a short header its low five, which leaves
      // the top four or three unchanged.
      u8 keep = (first & 0x80) ? 0xF0 : 0xE0;
      EXPECT_EQ(p[0] & keep, first & keep);
      EXPECT_EQ((u8)(p[0] ^ before[0]), (u8)(mask[0] & (u8)~keep));
      for (u32 i = 0; i < pn_len; i++) EXPECT_EQ((u8)(p[pn_offset + i] ^ before[pn_offset + i]), mask[1 + i]);
    }
  }
}

}  // namespace
