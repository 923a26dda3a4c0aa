// Connect tokens: sealing and opening, every single-byte change refused, expiry, the used-token
// table, and PyNaCl (libsodium) as an independent peer in both directions.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto_random.h"
#include "lib/net/endpoint/net_token.h"
#include "lib/net/tls13/tls13_test_util.h"

namespace {

// Checks that connect tokens open only with the right key, protocol id, size and time, that a used
// token stays tied to one address and port, and that a PyNaCl script agrees on the format. Each
// test that seals or opens builds a fixed key and a generator with a fixed seed, so runs repeat.
// The peer test turns bytes into hex, passes them on a Python command line and compares or decodes
// the text that comes back. The table test skips sealing and fills in the token fields directly.
struct Keys {
  u8 key[32];
  CryptoRng rng;
  Keys() {
    u8 seed[32] = {7};
    crypto_rng_init_seed(&rng, seed);
    for (u32 i = 0; i < 32; i++) key[i] = (u8)(i * 11 + 3);
  }
};

std::string hex(const u8* p, u32 n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (u32 i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A trailing odd digit is ignored. A pair that starts with a non-hex character makes stoi throw,
// so error text from the peer fails the test instead of becoming bytes.
std::vector<u8> unhex(const std::string& s) {
  std::vector<u8> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back((u8)std::stoi(s.substr(i, 2), nullptr, 16));
  return v;
}

bool have_nacl() { return system("/usr/bin/python3 -c 'import nacl.bindings' >/dev/null 2>&1") == 0; }

// Stderr is not captured and the exit status is dropped, so a failing script shows up only as
// empty or unexpected text, which the callers' comparisons catch. Line ends are stripped to allow
// exact matches.
std::string run(const std::string& args) {
  std::string cmd = qx_src("/usr/bin/python3 " "@QX_SOURCE_DIR@" "/tests/lib/net/endpoint/token_peer.py ") + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(NetToken, RoundTripAndRefusals) {
  Keys k;
  u8 user[80];
  for (u32 i = 0; i < 80; i++) user[i] = (u8)(i + 1);
  u8 token[NET_CONNECT_TOKEN_SIZE], session_key[32];
  ASSERT_EQ(net_connect_token_write(k.key, 77, 0x1122334455667788ull, user, 80, 1000, &k.rng, token, session_key),
            164u);
  EXPECT_EQ(memcmp(token, "QXT2", 4), 0);
  NetConnectToken t{};
  ASSERT_EQ(net_connect_token_read(k.key, 77, token, 164, 999, &t), 0u);
  EXPECT_EQ(t.client_id, 0x1122334455667788ull);
  EXPECT_EQ(t.expiry, 1000u);
  EXPECT_EQ(memcmp(t.user_data, user, 64), 0);  // 80 bytes given, the first 64 kept
  EXPECT_EQ(memcmp(t.session_key, session_key, 32), 0);
  EXPECT_EQ(memcmp(t.tag, token + 148, 16), 0);
  // Expiry equal to now is expired; wrong sizes, protocol id or key are refused.
  EXPECT_EQ(net_connect_token_read(k.key, 77, token, 164, 1000, &t), 259u);
  // From here now is 10, well before the expiry of 1000, so 258 cannot be confused with the expiry
  // result 259.
  EXPECT_EQ(net_connect_token_read(k.key, 77, token, 163, 10, &t), 258u);
  u8 longer[165] = {};
  memcpy(longer, token, 164);
  EXPECT_EQ(net_connect_token_read(k.key, 77, longer, 165, 10, &t), 258u);
  EXPECT_EQ(net_connect_token_read(k.key, 78, token, 164, 10, &t), 258u);
  u8 other[32] = {1};
  EXPECT_EQ(net_connect_token_read(other, 77, token, 164, 10, &t), 258u);
  // Every single-byte change anywhere is refused.
  for (u32 i = 0; i < 164; i++) {
    u8 copy[164];
    memcpy(copy, token, 164);
    // Flips one bit per byte and rotates which one: byte 0 gets bit 0, byte 13 gets bit 5.
    copy[i] ^= (u8)(1u << (i % 8));
    ASSERT_EQ(net_connect_token_read(k.key, 77, copy, 164, 10, &t), 258u) << "byte " << i;
  }
}

NetAddress peer(u8 last, u16 port = 5000) {
  NetAddress a{};
  a.family = NET_FAMILY_IPV4;
  a.address[0] = 10;
  a.address[3] = last;
  a.port = port;
  return a;
}

// Tokens made here differ in the tag through i, so each i stands for a separate token in the
// table.
NetConnectToken token_with(u32 i, u64 expiry) {
  NetConnectToken t{};
  t.expiry = expiry;
  memcpy(t.tag, &i, 4);
  t.tag[5] = 0x5A;
  return t;
}

TEST(NetToken, UsedTokenTable) {
  NetLockedMap map;
  net_locked_map_init(&map, tlstest::heap(), 4);
  EXPECT_EQ(map.mask, 15u);
  NetConnectToken t = token_with(1, 100);
  // Starts at a value the claim should overwrite, proving that full is written on success too.
  u32 full = 9;
  NetAddress a = peer(1), b = peer(2), a2 = peer(1, 5001);
  EXPECT_EQ(net_used_tokens_claim(&map, &t, &a, 10, &full), 1);
  EXPECT_EQ(full, 0u);
  EXPECT_EQ(net_used_tokens_claim(&map, &t, &a, 11, &full), 1);  // same address again
  EXPECT_EQ(net_used_tokens_claim(&map, &t, &b, 12, &full), 0);  // another address
  EXPECT_EQ(full, 0u);
  EXPECT_EQ(net_used_tokens_claim(&map, &t, &a2, 12, &full), 0);  // another port
  // Fill the table: a token that finds no slot is refused as full, a repeat still passes.
  for (u32 i = 2; i <= 16; i++) {
    // Tokens 2 to 16 join token 1, giving 16 entries for the 16 slots that mask 15 implies.
    NetConnectToken x = token_with(i, 100);
    EXPECT_EQ(net_used_tokens_claim(&map, &x, &a, 13, &full), 1) << i;
  }
  // The seventeenth token. It also expires at 100, yet the claim at 100 below must succeed: that
  // claim frees the old slots without refusing the token for its own expiry.
  NetConnectToken late = token_with(99, 100);
  EXPECT_EQ(net_used_tokens_claim(&map, &late, &a, 14, &full), 0);
  EXPECT_EQ(full, 1u);
  EXPECT_EQ(net_used_tokens_claim(&map, &t, &a, 14, &full), 1);
  // Once the old tokens expire their slots take new ones; the table never grows.
  EXPECT_EQ(net_used_tokens_claim(&map, &late, &a, 100, &full), 1);
  EXPECT_EQ(map.mask, 15u);
  EXPECT_LE(map.live, 16u);
  net_locked_map_free(&map);
}

TEST(NetToken, PyNaClPeer) {
  if (!have_nacl()) GTEST_SKIP() << "python3-nacl is not installed";
  Keys k;
  // Python seals, we open.
  u8 nonce[24], skey[32], user[10];
  for (u32 i = 0; i < 24; i++) nonce[i] = (u8)(200 - i);
  for (u32 i = 0; i < 32; i++) skey[i] = (u8)(i * 3);
  for (u32 i = 0; i < 10; i++) user[i] = (u8)(0xA0 + i);
  std::string sealed = run("seal " + hex(k.key, 32) + " 42 123456789 " + hex(user, 10) + " 5000 " + hex(nonce, 24) +
                           " " + hex(skey, 32));
  std::vector<u8> token = unhex(sealed);
  // Must stop the test here, since the reads below take 164 bytes from the vector.
  ASSERT_EQ(token.size(), 164u) << sealed;
  NetConnectToken t{};
  ASSERT_EQ(net_connect_token_read(k.key, 42, token.data(), 164, 4999, &t), 0u);
  EXPECT_EQ(t.client_id, 123456789u);
  EXPECT_EQ(memcmp(t.user_data, user, 10), 0);
  EXPECT_EQ(t.user_data[10], 0);
  EXPECT_EQ(memcmp(t.session_key, skey, 32), 0);
  EXPECT_EQ(net_connect_token_read(k.key, 42, token.data(), 164, 5000, &t), 259u);
  // We seal, Python opens; a flipped byte is refused there too.
  u8 ours[164], our_key[32];
  net_connect_token_write(k.key, 42, 987654321, user, 10, 7000, &k.rng, ours, our_key);
  // The 10 user bytes are padded to 64, so 54 zero bytes follow as 108 hex digits.
  EXPECT_EQ(run("open " + hex(k.key, 32) + " 42 " + hex(ours, 164)),
            "987654321 " + hex(user, 10) + std::string(108, '0') + " " + hex(our_key, 32) + " 7000");
  ours[100] ^= 1;
  EXPECT_EQ(run("open " + hex(k.key, 32) + " 42 " + hex(ours, 164)), "refused");
}

}  // namespace
