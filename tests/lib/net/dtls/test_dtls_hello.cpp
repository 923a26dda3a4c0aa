// The hellos against scripted messages: what a client offers and how it takes HelloVerifyRequest,
// HelloRetryRequest and odd ServerHellos; how a server chooses from crafted ClientHellos.
#include "lib/net/dtls/dtls_peer_util.h"

using namespace dtlstest;

namespace {

// One extension without its 4-byte header; hello() and server_hello() write the type and length
// from these members.
struct Ext {
  u16 type;
  std::vector<u8> body;
};

// Encodes a list as TLS does, with a 2-byte length counted in bytes and not in entries: {29, 23}
// becomes 00 04 00 1D 00 17. The same form serves cipher suites, supported groups and signature
// algorithms.
std::vector<u8> u16v(std::initializer_list<u16> values) {
  std::vector<u8> v = {(u8)(values.size() * 2 >> 8), (u8)(values.size() * 2)};
  for (u16 x : values) v.push_back((u8)(x >> 8)), v.push_back((u8)x);
  return v;
}

// Builds a ClientHello body without the handshake header, ready for dtls_handshake_message. The
// cookie length is a single byte, so a cookie can have at most 255 bytes.
std::vector<u8> hello(u16 version, u8 random_byte, std::vector<u8> cookie, std::initializer_list<u16> suites,
                      const std::vector<Ext>& exts) {
  std::vector<u8> b = {(u8)(version >> 8), (u8)version};
  // The random is one byte repeated 32 times, so two hellos built with the same value agree here
  // and a different value is enough to make them differ.
  b.insert(b.end(), 32, random_byte);
  b.push_back(0);
  b.push_back((u8)cookie.size());
  b.insert(b.end(), cookie.begin(), cookie.end());
  std::vector<u8> s = u16v(suites);
  b.insert(b.end(), s.begin(), s.end());
  // One compression method, null.
  b.insert(b.end(), {1, 0});
  std::vector<u8> e;
  for (const Ext& x : exts) {
    e.insert(e.end(), {(u8)(x.type >> 8), (u8)x.type, (u8)(x.body.size() >> 8), (u8)x.body.size()});
    e.insert(e.end(), x.body.begin(), x.body.end());
  }
  b.push_back((u8)(e.size() >> 8));
  b.push_back((u8)e.size());
  b.insert(b.end(), e.begin(), e.end());
  return b;
}

// Builds a single key share entry: group, key length, key. The 2-byte length of the whole list is
// left to the caller, since several entries may be joined first.
std::vector<u8> share(u16 group, const u8* key, u32 n) {
  std::vector<u8> v = {(u8)(group >> 8), (u8)group, (u8)(n >> 8), (u8)n};
  v.insert(v.end(), key, key + n);
  return v;
}

// Walks a ServerHello body to its extension of the given type; empty when absent.
std::vector<u8> sh_ext(const std::vector<u8>& sh, u16 type, bool* present = nullptr) {
  // The walk trusts the lengths it reads, so the body has to be a complete ServerHello with an
  // extension block. It skips version and random, then the session id with its length byte, then 3
  // bytes of suite and compression.
  size_t at = 2 + 32;
  at += 1 + sh[at];
  at += 3;
  size_t end = at + 2 + ((sh[at] << 8) | sh[at + 1]);
  at += 2;
  // An extension with an empty body returns the same vector as a missing one; present tells them
  // apart.
  if (present) *present = false;
  while (at + 4 <= end) {
    u16 t = (u16)((sh[at] << 8) | sh[at + 1]);
    u16 n = (u16)((sh[at + 2] << 8) | sh[at + 3]);
    if (t == type) {
      if (present) *present = true;
      return std::vector<u8>(sh.begin() + at + 4, sh.begin() + at + 4 + n);
    }
    at += 4 + n;
  }
  return {};
}

// A null failure means that the hello must be accepted and that suite, group and srtp are
// compared. Otherwise only the error text counts and those three are ignored.
struct ServerCase {
  const char* name;
  u32 versions, prefer;
  std::vector<u8> body;
  const char* failure;
  u16 suite, group, srtp;
};

// Each hello is handed directly to dtls_handshake_message of a fresh server, with no record layer
// or relay in between, so the result depends only on the body and the server's config.
TEST(DtlsHello, ServerChoices) {
  LaneContext lane;
  Identities ids;
  u8 x[32], p[65], pk[32];
  x25519_public_key(x, ids.client.private_key);
  ASSERT_TRUE(p256_keygen(&ids.rng, pk, p));
  const std::vector<u8> sigs = u16v({0x0403}), groups = u16v({29, 23}), ems = {};
  // supported_versions in a ClientHello has a one-byte length, then the versions: FE FC is DTLS
  // 1.3 and FE FD is DTLS 1.2.
  const std::vector<u8> v13 = {2, 0xFE, 0xFC}, v12only = {2, 0xFE, 0xFD};
  std::vector<u8> shares_p_then_x = share(23, p, 65);
  std::vector<u8> sx = share(29, x, 32);
  shares_p_then_x.insert(shares_p_then_x.end(), sx.begin(), sx.end());
  // Adds the list length once both entries are in place: 4 + 65 for P-256 and 4 + 32 for X25519
  // give 105. P-256 comes first so that picking group 29 shows the server's own preference at
  // work.
  shares_p_then_x.insert(shares_p_then_x.begin(), {(u8)(shares_p_then_x.size() >> 8), (u8)shares_p_then_x.size()});
  // Both offer the profiles 1 and 7 and differ in the MKI at the end: length 0 in the first, one
  // byte of value 9 in the second. With an MKI the expected profile is 0, so the handshake goes on
  // without srtp.
  std::vector<u8> srtp17 = {0, 4, 0, 1, 0, 7, 0}, srtp_mki = {0, 4, 0, 1, 0, 7, 1, 9};
  // The first two rows list the suites in the opposite order to the server's preference, so
  // following the client's order would fail them. The truncated row has 20 bytes, too few for even
  // the version and random, which take 34.
  std::vector<ServerCase> cases = {
      {"cca9 first, AES preferred", 1, 1,
       hello(0xFEFD, 1, {}, {0xCCA9, 0xC02B}, {{10, groups}, {13, sigs}, {23, ems}}), nullptr, 0xC02B, 29, 0},
      {"c02b first, ChaCha preferred", 1, 2,
       hello(0xFEFD, 1, {}, {0xC02B, 0xCCA9}, {{10, groups}, {13, sigs}, {23, ems}}), nullptr, 0xCCA9, 29, 0},
      {"legacy cookie in 1.2, srtp [1,7]", 1, 1,
       hello(0xFEFD, 1, {1, 2, 3}, {0xC02B}, {{10, groups}, {13, sigs}, {23, ems}, {14, srtp17}}), nullptr, 0xC02B, 29, 7},
      {"srtp with an MKI", 1, 1,
       hello(0xFEFD, 1, {}, {0xC02B}, {{10, groups}, {13, sigs}, {23, ems}, {14, srtp_mki}}), nullptr, 0xC02B, 29, 0},
      {"P-256 share first", 2, 1, hello(0xFEFD, 1, {}, {0x1301}, {{10, groups}, {13, sigs}, {43, v13}, {51, shares_p_then_x}}),
       nullptr, 0x1301, 29, 0},
      {"renegotiation_info 01 00", 1, 1,
       hello(0xFEFD, 1, {}, {0xC02B}, {{10, groups}, {13, sigs}, {23, ems}, {0xFF01, {1, 0}}}),
       "malformed ClientHello extension", 0, 0, 0},
      {"no common version", 2, 1, hello(0xFEFD, 1, {}, {0xC02B}, {{10, groups}, {13, sigs}, {43, v12only}}),
       "no common DTLS version", 0, 0, 0},
      {"rsa suites only", 1, 1, hello(0xFEFD, 1, {}, {0xC02F}, {{10, groups}, {13, sigs}, {23, ems}}),
       "no common cipher suite", 0, 0, 0},
      {"no extended master secret", 1, 1, hello(0xFEFD, 1, {}, {0xC02B}, {{10, groups}, {13, sigs}}),
       "client lacks extended master secret", 0, 0, 0},
      {"1.3 with a legacy cookie", 2, 1, hello(0xFEFD, 1, {5}, {0x1301}, {{10, groups}, {13, sigs}, {43, v13}}),
       "DTLS 1.3 ClientHello with a legacy cookie", 0, 0, 0},
      {"truncated", 3, 1, std::vector<u8>(20, 0xFE), "malformed ClientHello", 0, 0, 0},
  };
  for (const ServerCase& t : cases) {
    SCOPED_TRACE(t.name);
    DtlsConfig cfg{};
    cfg.role = 1;
    cfg.versions = t.versions;
    cfg.suite_preference = t.prefer;
    PeerConn server(cfg, &ids.server, &ids.client, 6);
    dtls_handshake_message(server.c, 1, 0, t.body.data(), (u32)t.body.size(), 0, 0);
    // EXPECT_STREQ treats two null pointers as equal, so a null failure asserts that no error was
    // set.
    EXPECT_STREQ(dtls_error_text(server.c), t.failure);
    if (t.failure) continue;
    EXPECT_EQ(server.c->suite, t.suite);
    EXPECT_EQ(server.c->group, t.group);
    EXPECT_EQ(dtls_srtp_profile(server.c), t.srtp);
  }
  // SCSV 0x00FF gets an empty renegotiation_info; the ServerHello ends its random with DOWNGRD
  // only when DTLS 1.3 is allowed too.
  for (u32 versions : {1u, 3u}) {
    DtlsConfig cfg{};
    cfg.role = 1;
    cfg.versions = versions;
    PeerConn server(cfg, &ids.server, &ids.client, 6);
    // The hello carries only the signalling suite and no renegotiation_info of its own, so the
    // extension found in the answer must come from 0x00FF.
    std::vector<u8> ch = hello(0xFEFD, 1, {}, {0xC02B, 0x00FF}, {{10, groups}, {13, sigs}, {23, ems}});
    dtls_handshake_message(server.c, 1, 0, ch.data(), (u32)ch.size(), 0, 0);
    // The DTLS 1.2 server flight: ServerHello, Certificate, ServerKeyExchange, CertificateRequest
    // and ServerHelloDone. The first entry is therefore the one to parse.
    ASSERT_EQ(server.c->entry_count, 5u);
    const DtlsFlightEntry& e = server.c->entries[0];
    std::vector<u8> sh(server.c->flight + e.offset, server.c->flight + e.offset + e.length);
    bool present = false;
    // The expected body is one byte of value 0, the length of an empty renegotiated_connection,
    // and not an empty body.
    EXPECT_EQ(sh_ext(sh, 0xFF01, &present), std::vector<u8>{0});
    EXPECT_TRUE(present);
    EXPECT_EQ(memcmp(sh.data() + 2 + 24, "DOWNGRD\x01", 8) == 0, versions == 3);
  }
}

// Variant 0 repeats the first hello with the missing share added, which has to be accepted.
// Variant 1 also changes the random, which a client may not do between the two hellos.
TEST(DtlsHello, ServerHelloRetryAndSecondHello) {
  LaneContext lane;
  Identities ids;
  u8 p[65], pk[32];
  ASSERT_TRUE(p256_keygen(&ids.rng, pk, p));
  const std::vector<u8> sigs = u16v({0x0403}), v13 = {2, 0xFE, 0xFC};
  std::vector<u8> p_share = share(23, p, 65);
  // The list length for a single P-256 share: 2 bytes of group, 2 of key length and 65 of key make
  // 69.
  p_share.insert(p_share.begin(), {0, 69});
  for (int variant = 0; variant < 2; ++variant) {
    DtlsConfig cfg{};
    cfg.role = 1;
    PeerConn server(cfg, &ids.server, &ids.client, 6);
    // Offers P-256 but with an empty share list, so the server knows a usable group and has no key
    // for it. That leads to a retry and not to a failure.
    std::vector<u8> ch1 = hello(0xFEFD, 1, {}, {0x1301}, {{10, u16v({23})}, {13, sigs}, {43, v13}, {51, {0, 0}}});
    dtls_handshake_message(server.c, 1, 0, ch1.data(), (u32)ch1.size(), 0, 0);
    ASSERT_EQ(dtls_error_text(server.c), nullptr);
    EXPECT_EQ(server.c->retried, 1u);
    EXPECT_EQ(server.c->handshake_state, 11u);
    EXPECT_FALSE(server.c->timer_armed);  // sent again only when the client resends
    const DtlsFlightEntry& e = server.c->entries[0];
    const u8* hrr = server.c->flight + e.offset;
    // Version, random, empty session id, suite with compression, extension length, then 12 bytes
    // of extensions: supported_versions and key_share with 4 + 2 bytes each. The total is 52,
    // without the handshake header.
    EXPECT_EQ(e.length, 2u + 32 + 1 + 3 + 2 + 12);
    // key_share is written last and holds only the requested group, so the final byte is the low
    // byte of 23.
    EXPECT_EQ(hrr[e.length - 1], 23);
    std::vector<u8> ch2 =
        hello(0xFEFD, variant ? 2 : 1, {}, {0x1301}, {{10, u16v({23})}, {13, sigs}, {43, v13}, {51, p_share}});
    dtls_handshake_message(server.c, 1, 1, ch2.data(), (u32)ch2.size(), 0, 0);
    if (variant) {
      EXPECT_STREQ(dtls_error_text(server.c), "second ClientHello differs from the first");
    } else {
      EXPECT_EQ(dtls_error_text(server.c), nullptr);
      EXPECT_EQ(server.c->handshake_state, 16u);
      EXPECT_EQ(server.c->entries[0].message_seq, 1);  // the answer carries the hello's number
    }
  }
}

// Counterpart of hello() for scripted servers, with an empty session id and null compression. The
// caller supplies all 32 random bytes, because they decide whether the message is a
// HelloRetryRequest or carries a downgrade sentinel.
std::vector<u8> server_hello(u16 version, const u8* random, u16 suite, const std::vector<Ext>& exts) {
  std::vector<u8> b = {(u8)(version >> 8), (u8)version};
  b.insert(b.end(), random, random + 32);
  b.push_back(0);
  b.insert(b.end(), {(u8)(suite >> 8), (u8)suite, 0});
  std::vector<u8> e;
  for (const Ext& x : exts) {
    e.insert(e.end(), {(u8)(x.type >> 8), (u8)x.type, (u8)(x.body.size() >> 8), (u8)x.body.size()});
    e.insert(e.end(), x.body.begin(), x.body.end());
  }
  b.push_back((u8)(e.size() >> 8));
  b.push_back((u8)e.size());
  b.insert(b.end(), e.begin(), e.end());
  return b;
}

// Extension list of a ClientHello in the flight: type → body.
std::map<u16, std::vector<u8>> hello_exts(const DtlsConn* c, std::vector<u16>* suites = nullptr,
                                          u32* legacy_cookie = nullptr) {
  // Entry 0 has to be a ClientHello, which holds for a new client and again after it has answered
  // a HelloVerifyRequest or HelloRetryRequest.
  const DtlsFlightEntry& e = c->entries[0];
  const u8* b = c->flight + e.offset;
  size_t at = 2 + 32;
  at += 1 + b[at];
  // Reports the length of the cookie, not its bytes.
  if (legacy_cookie) *legacy_cookie = b[at];
  at += 1 + b[at];
  u32 sl = (b[at] << 8) | b[at + 1];
  for (u32 i = 0; i < sl; i += 2)
    if (suites) suites->push_back((u16)((b[at + 2 + i] << 8) | b[at + 3 + i]));
  at += 2 + sl;
  at += 1 + b[at];
  size_t end = at + 2 + ((b[at] << 8) | b[at + 1]);
  at += 2;
  std::map<u16, std::vector<u8>> m;
  while (at < end) {
    u16 t = (u16)((b[at] << 8) | b[at + 1]);
    u16 n = (u16)((b[at + 2] << 8) | b[at + 3]);
    // If a type occurred twice, the later body would replace the earlier one.
    m[t] = std::vector<u8>(b + at + 4, b + at + 4 + n);
    at += 4 + n;
  }
  return m;
}

// A client has its first ClientHello in the flight as soon as PeerConn is built, so the blocks can
// inspect it at once or answer it with scripted messages. Each block uses fresh connections,
// because an error or a retry changes the state for good.
TEST(DtlsHello, ClientOffersAndTakes) {
  LaneContext lane;
  Identities ids;
  u8 hrr_random[32];
  // In TLS 1.3 a HelloRetryRequest is a ServerHello whose random is the SHA-256 of this
  // 17-character text.
  sha256("HelloRetryRequest", 17, hrr_random);
  u8 plain[32], downgrade[32];
  memset(plain, 0x31, 32);
  memset(downgrade, 0x31, 32);
  memcpy(downgrade + 24, "DOWNGRD\x01", 8);
  const std::vector<Ext> ems = {{23, {}}};
  {  // A DTLS 1.3-only client offers nothing of 1.2 and refuses a HelloVerifyRequest.
    DtlsConfig cfg{};
    cfg.versions = 2;
    PeerConn client(cfg, &ids.client, &ids.server, 1);
    std::vector<u16> suites;
    // Starts at a value other than 0 so that the check below proves the length was really read
    // from the hello.
    u32 cookie = 9;
    auto m = hello_exts(client.c, &suites, &cookie);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(suites.size(), 2u);
    // Point formats, extended master secret and renegotiation_info have a use only in DTLS 1.2.
    // count() is used since m[...] would insert the missing key.
    EXPECT_FALSE(m.count(11) || m.count(23) || m.count(0xFF01));
    EXPECT_EQ(m[43], (std::vector<u8>{2, 0xFE, 0xFC}));
    // Version FE FF, cookie length 2, then the cookie. The message is well formed, so the refusal
    // comes from the client's versions and not from parsing.
    std::vector<u8> hvr = {0xFE, 0xFF, 2, 7, 7};
    dtls_handshake_message(client.c, 3, 0, hvr.data(), (u32)hvr.size(), 0, 0);
    EXPECT_STREQ(dtls_error_text(client.c), "HelloVerifyRequest to a DTLS 1.3-only client");
  }
  {  // HelloVerifyRequest: an empty cookie is malformed; a good one comes back in ClientHello 1.
    PeerConn client(DtlsConfig{}, &ids.client, &ids.server, 1);
    std::vector<u8> good = {0xFE, 0xFF, 3, 1, 2, 3};
    dtls_handshake_message(client.c, 3, 0, good.data(), (u32)good.size(), 0, 0);
    ASSERT_EQ(dtls_error_text(client.c), nullptr);
    u32 cookie = 0;
    hello_exts(client.c, nullptr, &cookie);
    EXPECT_EQ(cookie, 3u);
    EXPECT_EQ(client.c->entries[0].message_seq, 1);
    PeerConn other(DtlsConfig{}, &ids.client, &ids.server, 1);
    std::vector<u8> empty = {0xFE, 0xFF, 0};
    dtls_handshake_message(other.c, 3, 0, empty.data(), (u32)empty.size(), 0, 0);
    EXPECT_STREQ(dtls_error_text(other.c), "malformed HelloVerifyRequest");
  }
  {  // HelloRetryRequest for P-256 with a cookie; a second one cannot be followed.
    PeerConn client(DtlsConfig{}, &ids.client, &ids.server, 1);
    // In a HelloRetryRequest key_share holds just the group, here 23. The cookie extension has its
    // own 2-byte length before the 3 bytes, and the client must return that body unchanged.
    std::vector<u8> hrr = server_hello(0xFEFD, hrr_random, 0x1301,
                                       {{43, {0xFE, 0xFC}}, {51, {0, 23}}, {44, {0, 3, 'c', 'k', 'e'}}});
    dtls_handshake_message(client.c, 2, 0, hrr.data(), (u32)hrr.size(), 0, 0);
    ASSERT_EQ(dtls_error_text(client.c), nullptr);
    auto m = hello_exts(client.c);
    // List length, entry header and a P-256 key make 71 bytes, so the new share has replaced the
    // X25519 one instead of joining it. Byte 3 is the low byte of the group, after the list length
    // and the high byte.
    ASSERT_EQ(m[51].size(), 2u + 4 + 65);
    EXPECT_EQ(m[51][3], 23);
    EXPECT_EQ(m[44], (std::vector<u8>{0, 3, 'c', 'k', 'e'}));
    // The same message with the next sequence number, so it is taken as a new message and not as a
    // retransmission of the first.
    dtls_handshake_message(client.c, 2, 1, hrr.data(), (u32)hrr.size(), 0, 0);
    EXPECT_STREQ(dtls_error_text(client.c), "HelloRetryRequest we cannot follow");
  }
  // A null failure means that the ServerHello is accepted. The two sentinel rows use the same
  // body: it is an error only if the client itself had offered 1.3.
  struct ShCase {
    const char* name;
    u32 versions;
    std::vector<u8> body;
    const char* failure;
  } cases[] = {
      {"downgrade sentinel, 1.3 offered", 0, server_hello(0xFEFD, downgrade, 0xC02B, ems), "downgrade to DTLS 1.2 detected"},
      {"downgrade sentinel, 1.2 only", 1, server_hello(0xFEFD, downgrade, 0xC02B, ems), nullptr},
      {"srtp profile 2", 0, server_hello(0xFEFD, plain, 0xC02B, {{23, {}}, {14, {0, 2, 0, 2, 0}}}),
       "malformed ServerHello extension"},
      {"no extended master secret", 0, server_hello(0xFEFD, plain, 0xC02B, {}), "server lacks extended master secret"},
      {"1.2 version to a 1.3-only client", 2, server_hello(0xFEFD, plain, 0xC02B, ems),
       "server picked a version we did not offer"},
      {"extension not offered", 0, server_hello(0xFEFD, plain, 0xC02B, {{23, {}}, {16, {}}}),
       "ServerHello extension we did not offer"},
      {"1.3 without a share", 0, server_hello(0xFEFD, plain, 0x1301, {{43, {0xFE, 0xFC}}}),
       "DTLS 1.3 ServerHello without a key share"},
  };
  for (const ShCase& t : cases) {
    SCOPED_TRACE(t.name);
    DtlsConfig cfg{};
    cfg.versions = t.versions;
    PeerConn client(cfg, &ids.client, &ids.server, 1);
    dtls_handshake_message(client.c, 2, 0, t.body.data(), (u32)t.body.size(), 0, 0);
    EXPECT_STREQ(dtls_error_text(client.c), t.failure);
  }
  {  // A DTLS 1.3 server Finished of 31 bytes.
    PeerConn client(DtlsConfig{}, &ids.client, &ids.server, 1);
    client.c->version = DTLS_VERSION_13;
    // Version and state are set by hand to reach the point where a server Finished is expected
    // without running a handshake.
    client.c->handshake_state = 10;
    std::vector<u8> fin(31, 0);
    // Type 20, message 5, epoch 2. A Finished under SHA-256 has 32 bytes, so 31 has to be rejected
    // by its length; 51 is the decrypt_error alert.
    dtls_handshake_message(client.c, 20, 5, fin.data(), 31, 2, 0);
    EXPECT_STREQ(dtls_error_text(client.c), "server Finished does not verify");
    EXPECT_EQ(client.c->alert_to_send, 51);
  }
  {  // A message in the wrong epoch.
    PeerConn client(DtlsConfig{}, &ids.client, &ids.server, 1);
    client.c->version = DTLS_VERSION_13;
    client.c->handshake_state = 6;
    std::vector<u8> ee = {0, 0};
    // An EncryptedExtensions with an empty list is valid in itself, but it arrives in epoch 0,
    // where nothing is encrypted. DTLS 1.3 sends it under the handshake keys of epoch 2.
    dtls_handshake_message(client.c, 8, 1, ee.data(), 2, 0, 0);
    EXPECT_STREQ(dtls_error_text(client.c), "handshake message in the wrong epoch");
  }
}

}  // namespace
