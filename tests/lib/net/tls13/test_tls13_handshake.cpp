// Our client with our server in memory: the suite x group x identity x retry matrix, and the
// alerts of both roles' edge cases.
#include "lib/net/tls13/tls13_test_util.h"

using namespace tlstest;

namespace {

// Drives TLS 1.3 clients and servers in memory and checks the state or alert number each run ends
// with. The key material is made once and shared through ids(). Full handshakes run in a Pair and
// end in expect_connected. Client failures come from server_hello bytes given to a Scripted
// client, or from a real server flight rewritten by client_alert_with_edited_flight; server
// failures come from client_hello bytes. The builders share message, put16 and put_ext, which
// derive the length fields from the bodies. A client has to be initialized and started before it
// takes input.
struct Identities {
  CryptoRng rng;
  Identity p256, rsa2048, rsa3072, rsa4096, other;
  Identities() {
    // Must come first: the P-256 identities below draw on this generator.
    crypto_rng_init(&rng);
    make_p256_identity(&p256, &rng);
    // A second P-256 identity whose digest serves as the pin that does not match when the server
    // presents p256.
    make_p256_identity(&other, &rng, "other");
    make_rsa_identity(&rsa2048, 2048);
    make_rsa_identity(&rsa3072, 3072);
    make_rsa_identity(&rsa4096, 4096);
  }
};
Identities* ids() {
  // Built on the first call and kept until the process ends, so the three RSA identities are made
  // once for all tests. Tests share the object and should treat it as read-only.
  static Identities* i = new Identities();
  return i;
}

// Uses EXPECT rather than ASSERT, so one call reports every field that differs. It fits runs where
// both sides settle on entry 0 of their own ALPN list and both send the 10-byte transport
// parameters; a test that selects another ALPN entry has to check its fields itself.
void expect_connected(Pair& p) {
  EXPECT_EQ(p.client.alert, 0);
  EXPECT_EQ(p.server.alert, 0);
  EXPECT_EQ(p.client.state, (u32)TLS13_CONNECTED);
  EXPECT_EQ(p.server.state, (u32)TLS13_CONNECTED);
  EXPECT_EQ(p.client.handshake_done, 1u);
  EXPECT_EQ(p.server.handshake_done, 1u);
  // Index 0 holds the handshake traffic secrets and index 1 the application ones. What one side
  // writes with, the other must read with, hence the crossed comparison.
  for (int s = 0; s < 2; s++) {
    EXPECT_EQ(0, memcmp(p.client.write_secrets[s], p.server.read_secrets[s], 32));
    EXPECT_EQ(0, memcmp(p.client.read_secrets[s], p.server.write_secrets[s], 32));
  }
  EXPECT_EQ(p.client.suite, p.server.suite);
  EXPECT_EQ(p.client.group, p.server.group);
  EXPECT_EQ(p.client.alpn_index, 0);
  EXPECT_EQ(p.server.alpn_index, 0);
  EXPECT_EQ(p.client.peer_transport_params_len, 10u);
  EXPECT_EQ(p.server.peer_transport_params_len, 10u);
}

TEST(Tls13Handshake, Matrix) {
  // RSA signing needs a lane context on this thread; without one the rsa identities in this matrix
  // would end in alert 80.
  LaneContext lane;
  Identities* I = ids();
  const Identity* idents[] = {&I->p256, &I->rsa2048, &I->rsa3072, &I->rsa4096};
  u16 suites[] = {TLS13_AES_128_GCM_SHA256, TLS13_CHACHA20_POLY1305_SHA256};
  u16 groups[] = {TLS13_GROUP_X25519MLKEM768, TLS13_GROUP_X25519, TLS13_GROUP_SECP256R1};
  // 4 identities x 2 suites x 3 groups x 2 retry settings give 48 handshakes.
  for (const Identity* id : idents) {
    for (u16 suite : suites) {
      for (u16 group : groups) {
        for (int retry = 0; retry < 2; retry++) {
          SCOPED_TRACE(testing::Message() << "rsa " << (id->rsa ? id->rsa->bits : 0) << " suite " << suite << " group "
                                          << group << " retry " << retry);
          Tls13Config cc = client_config(*id), sc = server_config(*id);
          // The server is pinned to one suite and one group, so the outcome is fixed by the loop
          // variables and not by either side's preference order.
          sc.suites[0] = suite;
          sc.suite_count = 1;
          sc.groups[0] = group;
          sc.group_count = 1;
          // With retry the client's first share is for a group the server does not take.
          cc.groups[0] = retry ? (u16)(group == TLS13_GROUP_X25519 ? TLS13_GROUP_SECP256R1 : TLS13_GROUP_X25519) : group;
          // The wanted group is still listed second, which is what lets the server ask for it. For
          // X25519 with retry the list is secp256r1, X25519: the share is for secp256r1, the
          // server requests X25519, and the second ClientHello supplies it. Without retry both
          // entries are the same group.
          cc.groups[1] = group;
          cc.group_count = 2;
          Pair p(cc, sc);
          ASSERT_TRUE(tls13_client_start(&p.client));
          p.pump();
          expect_connected(p);
          EXPECT_EQ(p.client.suite, suite);
          EXPECT_EQ(p.client.group, group);
          // Both sides must agree on the retry; a run that connects without the expected
          // HelloRetryRequest fails here.
          EXPECT_EQ(p.client.retried, (u32)retry);
          EXPECT_EQ(p.server.retried, (u32)retry);
        }
      }
    }
  }
}

TEST(Tls13Handshake, DefaultsAndOneByteInputs) {
  Identities* I = ids();
  Tls13Config cc = client_config(I->p256), sc = server_config(I->p256);
  Pair p(cc, sc);
  ASSERT_TRUE(tls13_client_start(&p.client));
  // The default first ClientHello carries one 1216-byte hybrid share; groups 11EC, 001D, 0017.
  const u8* ch = p.client.out[0].data;
  std::string chx = hex(ch, p.client.out[0].len);
  // Reads as extension 000a, body length 0008, list length 0006, then the three groups of two
  // bytes.
  EXPECT_NE(chx.find("000a0008000611ec001d0017"), std::string::npos);
  // Reads as extension 0033, body 04c6 (1222), share list 04c4 (1220), group 11ec, share length
  // 04c0 (1216). Group and length add 4 bytes to the share, and the list length adds 2 more.
  EXPECT_NE(chx.find("003304c604c411ec04c0"), std::string::npos);
  p.pump(1);
  expect_connected(p);
  EXPECT_EQ(p.client.group, TLS13_GROUP_X25519MLKEM768);
  // Every output sits where the Part puts it: the server's flight at level 1, the client's
  // Finished alone at level 1.
  EXPECT_EQ(p.client.out[1].len, 36u);
  // Type 8 is EncryptedExtensions, which has to open the server's level-1 flight.
  EXPECT_EQ(p.server.out[1].data[0], 8);
  // A NewSessionTicket after the handshake is accepted and ignored; a KeyUpdate is not.
  const u8 ticket[] = {4, 0, 0, 5, 0, 0, 0, 0, 0};
  // Level 2 carries post-handshake messages. The 9 bytes are a 4-byte header declaring 5 body
  // bytes, followed by those 5.
  EXPECT_TRUE(tls13_input(&p.client, 2, ticket, sizeof ticket));
  EXPECT_EQ(p.client.alert, 0);
  // Type 24 with a one-byte body of 0, a well-formed KeyUpdate, so the refusal is about the
  // message type and not its encoding. Alert 10 is unexpected_message.
  const u8 key_update[] = {24, 0, 0, 1, 0};
  EXPECT_FALSE(tls13_input(&p.client, 2, key_update, sizeof key_update));
  EXPECT_EQ(p.client.alert, 10);
}

TEST(Tls13Handshake, ServerPreferences) {
  Identities* I = ids();
  struct Case {
    std::vector<u16> client_suites, server_suites;
    u16 expect;
  } suites[] = {
      {{0x1303, 0x1301}, {0x1301, 0x1303}, 0x1301},
      {{0x1303, 0x1301}, {0x1303, 0x1301}, 0x1303},
      {{0x1301, 0x1303}, {0x1303, 0x1301}, 0x1303},
  };
  // The first two rows keep the client's order and swap the server's, and the result follows the
  // server. The last two keep the server's order and swap the client's, and the result stays
  // 0x1303.
  for (auto& c : suites) {
    Tls13Config cc = client_config(I->p256), sc = server_config(I->p256);
    cc.suite_count = sc.suite_count = 2;
    for (int i = 0; i < 2; i++) cc.suites[i] = c.client_suites[i], sc.suites[i] = c.server_suites[i];
    Pair p(cc, sc);
    ASSERT_TRUE(tls13_client_start(&p.client));
    p.pump();
    expect_connected(p);
    EXPECT_EQ(p.server.suite, c.expect);
  }
  // Shares for X25519 and the hybrid group: the server's first listed group wins.
  for (int x25519_first = 0; x25519_first < 2; x25519_first++) {
    Tls13Config cc = client_config(I->p256), sc = server_config(I->p256);
    // With two shares the first ClientHello covers both the hybrid group and X25519, so whichever
    // the server prefers can be used at once. That is why retried must stay 0 below; with one
    // share, X25519 first on the server could need a retry.
    cc.key_share_count = 2;
    if (x25519_first) {
      sc.groups[0] = TLS13_GROUP_X25519;
      sc.groups[1] = TLS13_GROUP_X25519MLKEM768;
    }
    Pair p(cc, sc);
    ASSERT_TRUE(tls13_client_start(&p.client));
    p.pump();
    expect_connected(p);
    EXPECT_EQ(p.server.group, x25519_first ? TLS13_GROUP_X25519 : TLS13_GROUP_X25519MLKEM768);
    EXPECT_EQ(p.server.retried, 0u);
  }
  // ALPN: "h3" only gets h3; both get qx/1 (the server's first).
  for (int both = 0; both < 2; both++) {
    Tls13Config cc = client_config(I->p256), sc = server_config(I->p256);
    cc.alpn[0] = NetBytes{(const u8*)"h3", 2};
    if (both) {
      cc.alpn[1] = NetBytes{(const u8*)"qx/1", 4};
      cc.alpn_count = 2;
    }
    Pair p(cc, sc);
    ASSERT_TRUE(tls13_client_start(&p.client));
    p.pump();
    // Each index refers to that side's own list. With both names the client lists h3, qx/1 and the
    // server has qx/1 first, so the agreed qx/1 is 0 for the server and 1 for the client. With h3
    // alone it is 1 and 0. expect_connected would fail here because it wants 0 on both sides.
    EXPECT_EQ(p.server.alpn_index, both ? 0 : 1);
    EXPECT_EQ(p.client.alpn_index, both ? 1 : 0);
    EXPECT_EQ(p.client.handshake_done, 1u);
  }
  // A pin matching the second of two digests is accepted.
  Tls13Config cc = client_config(I->other), sc = server_config(I->p256);
  // Slot 0 keeps the digest of the identity the server does not present, so the match has to come
  // from slot 1.
  memcpy(cc.pinned_digests[1], I->p256.digest, 32);
  cc.pinned_count = 2;
  Pair p(cc, sc);
  ASSERT_TRUE(tls13_client_start(&p.client));
  p.pump();
  expect_connected(p);
}

TEST(Tls13Handshake, RsaServerWithoutLaneEndsWithInternalError) {
  // No lane context on this thread: rsa_sign would need more scratch than the fallback arena.
  ASSERT_EQ(tctx_get(), nullptr);
  Identities* I = ids();
  Pair p(client_config(I->rsa2048), server_config(I->rsa2048));
  ASSERT_TRUE(tls13_client_start(&p.client));
  p.pump();
  // Alert 80 is internal_error: the failed signature is reported as an alert on the server's
  // connection, and the client is left without a finished handshake.
  EXPECT_EQ(p.server.alert, 80);
  EXPECT_EQ(p.client.handshake_done, 0u);
  // The same on a lane completes.
  LaneContext lane;
  // A fresh pair, because p already carries the failed handshake. The lane above must be declared
  // after that first half, since it lasts to the end of the test.
  Pair q(client_config(I->rsa2048), server_config(I->rsa2048));
  ASSERT_TRUE(tls13_client_start(&q.client));
  q.pump();
  expect_connected(q);
}

// Runs the client against scripted server messages: returns the client's alert.
struct Scripted {
  Tls13Conn client{};
  CryptoRng rng;
  // Leaves the client waiting for a ServerHello, with its first ClientHello in out[0]. The result
  // of the start call is dropped, so a config that is refused at start needs its own connection.
  // Callers pass a named config that outlives the object.
  explicit Scripted(const Tls13Config& cc) {
    crypto_rng_init(&rng);
    tls13_conn_init(&client, &cc, &rng, heap());
    tls13_client_start(&client);
  }
  ~Scripted() { tls13_conn_free(&client); }
};

// Prepends the handshake header: one type byte and a 24-bit big-endian length that counts the body
// without the 4 header bytes. A 300-byte body gets the length bytes 00 01 2C.
std::vector<u8> message(u8 type, const std::vector<u8>& body) {
  std::vector<u8> m = {type, (u8)(body.size() >> 16), (u8)(body.size() >> 8), (u8)body.size()};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
// High byte first, as TLS orders its integers; bits above the low 16 are dropped.
void put16(std::vector<u8>& v, u32 x) {
  v.push_back((u8)(x >> 8));
  v.push_back((u8)x);
}
// Writes type, body length and body. Type 43 with body 03 04 becomes 00 2B 00 02 03 04.
void put_ext(std::vector<u8>& v, u16 type, const std::vector<u8>& body) {
  put16(v, type);
  put16(v, (u32)body.size());
  v.insert(v.end(), body.begin(), body.end());
}

// Goes into the random field when hrr is set. TLS 1.3 gives ServerHello and HelloRetryRequest the
// same message type 2 and tells them apart by this fixed random.
const u8 kHrr[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
                     0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The defaults describe an ordinary ServerHello for X25519, so a case changes just the field it is
// about and the alert can be put down to that field.
struct ShOptions {
  bool hrr = false;
  u16 version = 0x0303;
  u8 session_len = 0;
  u16 suite = 0x1301;
  u8 compression = 0;
  bool versions = true;
  std::vector<u8> cookie;
  // Kept apart from the cookie bytes so that a cookie extension holding an empty cookie can be
  // sent.
  bool with_cookie = false;
  int group = TLS13_GROUP_X25519;  // -1: no key_share
  std::vector<u8> share = std::vector<u8>(32, 9);
  bool trailing = false;
};
// Serializes the options in wire order without checking them, so contradictory or malformed hellos
// can be produced on purpose.
std::vector<u8> server_hello(const ShOptions& o) {
  std::vector<u8> b;
  put16(b, o.version);
  if (o.hrr) {
    b.insert(b.end(), kHrr, kHrr + 32);
  } else {
    b.insert(b.end(), 32, 0x11);
  }
  b.push_back(o.session_len);
  b.insert(b.end(), o.session_len, 0x22);
  put16(b, o.suite);
  b.push_back(o.compression);
  std::vector<u8> ext;
  // In a ServerHello this extension holds the one selected version with no list length in front,
  // unlike the form client_hello writes.
  if (o.versions) put_ext(ext, 43, {0x03, 0x04});
  if (o.with_cookie) {
    std::vector<u8> c;
    // The cookie has its own 16-bit length inside the extension, so an empty cookie still gives a
    // two-byte body of 00 00.
    put16(c, (u32)o.cookie.size());
    c.insert(c.end(), o.cookie.begin(), o.cookie.end());
    put_ext(ext, 44, c);
  }
  if (o.group >= 0) {
    std::vector<u8> ks;
    put16(ks, (u32)o.group);
    // A HelloRetryRequest names the wanted group and stops; a ServerHello adds the share's length
    // and bytes.
    if (!o.hrr) {
      put16(ks, (u32)o.share.size());
      ks.insert(ks.end(), o.share.begin(), o.share.end());
    }
    put_ext(ext, 51, ks);
  }
  put16(b, (u32)ext.size());
  b.insert(b.end(), ext.begin(), ext.end());
  // Added after the extensions length was written but before message() counts the body. The byte
  // is therefore inside the message and outside its extensions block.
  if (o.trailing) b.push_back(0);
  return message(2, b);
}

TEST(Tls13Handshake, ClientServerHelloAlerts) {
  Identities* I = ids();
  Tls13Config base = client_config(I->p256);
  // X25519 comes first, so it is the group the client sends a share for. The other two are listed
  // without a share, which the cases for a missing share rely on.
  base.groups[0] = TLS13_GROUP_X25519;
  base.groups[1] = TLS13_GROUP_SECP256R1;
  base.groups[2] = TLS13_GROUP_X25519MLKEM768;
  base.suites[0] = 0x1301;
  // One offered suite makes 0x1303 a suite the client did not offer.
  base.suite_count = 1;
  struct Case {
    const char* name;
    ShOptions o;
    u8 alert;
  };
  std::vector<Case> cases;
  {
    ShOptions o;
    o.version = 0x0302;
    cases.push_back({"legacy version", o, 70});
  }
  {
    ShOptions o;
    // The client's own session id is empty, so a one-byte echo cannot match it.
    o.session_len = 1;
    cases.push_back({"session id echo", o, 47});
  }
  {
    ShOptions o;
    o.compression = 1;
    cases.push_back({"compression", o, 47});
  }
  {
    ShOptions o;
    o.suite = 0x1303;
    cases.push_back({"suite not offered", o, 47});
  }
  {
    ShOptions o;
    o.versions = false;
    cases.push_back({"no supported_versions", o, 70});
  }
  {
    ShOptions o;
    o.with_cookie = true;
    o.cookie = {1};
    cases.push_back({"cookie in ServerHello", o, 110});
  }
  {
    ShOptions o;
    o.group = -1;
    cases.push_back({"no key_share", o, 109});
  }
  {
    ShOptions o;
    o.group = TLS13_GROUP_SECP256R1;
    // 65 bytes is the length of an uncompressed P-256 point, so the share is not refused for its
    // size.
    o.share = std::vector<u8>(65, 4);
    cases.push_back({"share for a group without a share", o, 47});
  }
  {
    ShOptions o;
    o.share = std::vector<u8>(31, 9);
    cases.push_back({"short X25519 share", o, 47});
  }
  {
    ShOptions o;
    // An all-zero X25519 public key yields an all-zero shared secret for whatever private key the
    // client holds, and the client has to refuse that.
    o.share = std::vector<u8>(32, 0);
    cases.push_back({"all-zero X25519 result", o, 47});
  }
  {
    ShOptions o;
    o.trailing = true;
    cases.push_back({"trailing byte", o, 50});
  }
  {
    ShOptions o;
    o.hrr = true;
    o.group = TLS13_GROUP_X25519;
    cases.push_back({"retry for a group already shared", o, 47});
  }
  {
    ShOptions o;
    o.hrr = true;
    // With neither a group nor a cookie the retry would ask for an unchanged ClientHello, which
    // the protocol forbids.
    o.group = -1;
    cases.push_back({"retry without key_share or cookie", o, 47});
  }
  {
    ShOptions o;
    o.hrr = true;
    o.group = -1;
    // The cookie vector stays empty, so the extension is present with a zero-length cookie. That
    // is a decoding error (50) and not an illegal value (47).
    o.with_cookie = true;
    cases.push_back({"empty cookie", o, 50});
  }
  for (auto& c : cases) {
    // A new client for each case, as an earlier failure would leave its alert behind.
    Scripted s(base);
    std::vector<u8> m = server_hello(c.o);
    EXPECT_FALSE(tls13_input(&s.client, 0, m.data(), (u32)m.size())) << c.name;
    EXPECT_EQ(s.client.alert, c.alert) << c.name;
  }
  // A retry for X25519 from a hybrid-first client: second ClientHello behind the first, same
  // random, one fresh X25519 share, the cookie echoed. A second retry: 10.
  Tls13Config hyb = client_config(I->p256);
  Scripted s(hyb);
  u32 first_len = s.client.out[0].len;
  // Copied before the retry is fed, so that the check below can show the first ClientHello was
  // left unchanged in the output.
  std::vector<u8> first(s.client.out[0].data, s.client.out[0].data + first_len);
  ShOptions o;
  o.hrr = true;
  o.with_cookie = true;
  // The group stays at its default, X25519: listed by this client, but not shared in its first
  // hello.
  o.cookie = {0xC0, 0x0C, 0x1E};
  Tls13Config hyb_one = hyb;
  (void)hyb_one;
  std::vector<u8> m = server_hello(o);
  ASSERT_TRUE(tls13_input(&s.client, 0, m.data(), (u32)m.size()));
  ASSERT_GT(s.client.out[0].len, first_len);
  EXPECT_EQ(0, memcmp(s.client.out[0].data, first.data(), first_len));
  const u8* second = s.client.out[0].data + first_len;
  // The random starts at offset 6, after the 4-byte header and the 2-byte legacy version.
  EXPECT_EQ(0, memcmp(second + 6, first.data() + 6, 32));
  std::string sx = hex(second, s.client.out[0].len - first_len);
  // Extension 002c, body length 5, cookie length 3, then the three cookie bytes.
  EXPECT_NE(sx.find("002c00050003c00c1e"), std::string::npos) << sx;
  // Extension 0033, body 0026 (38), list 0024 (36), group 001d, share length 0020 (32). 32 + 4 =
  // 36 and 36 + 2 = 38, which leaves no room for a second share.
  EXPECT_NE(sx.find("00330026002400" "1d0020"), std::string::npos) << sx;
  EXPECT_EQ(s.client.group, TLS13_GROUP_X25519);
  // The same retry message once more: a client accepts one HelloRetryRequest per handshake.
  EXPECT_FALSE(tls13_input(&s.client, 0, m.data(), (u32)m.size()));
  EXPECT_EQ(s.client.alert, 10);

  // Bytes after the ServerHello in the same Initial input: 10.
  Tls13Config x = base;
  Scripted t(x);
  Tls13Config server_side = server_config(I->p256);
  (void)server_side;
  ShOptions good;
  u8 priv[32];
  // A real key pair gives a ServerHello that is valid in itself, so the extra byte is the one
  // thing left to object to.
  crypto_rng_fill(&t.rng, priv, 32);
  good.share.resize(32);
  x25519_public_key(good.share.data(), priv);
  m = server_hello(good);
  // Lies beyond the ServerHello's declared length, so it is the start of another message at level
  // 0, although the messages after a ServerHello belong to level 1.
  m.push_back(8);
  EXPECT_FALSE(tls13_input(&t.client, 0, m.data(), (u32)m.size()));
  EXPECT_EQ(t.client.alert, 10);

  // A message over 65536 bytes in all: 10. Input at the wrong level: 10. Starting without pins: 80.
  Scripted u(base);
  // The declared length 0xFFFD is 65533, and with the 4 header bytes that makes 65537, one over
  // the limit. Just the header is sent, so the refusal has to come from the declared length
  // without waiting for the body.
  const u8 huge[4] = {2, 0x00, 0xFF, 0xFD};
  EXPECT_FALSE(tls13_input(&u.client, 0, huge, 4));
  EXPECT_EQ(u.client.alert, 10);
  Scripted w(base);
  EXPECT_FALSE(tls13_input(&w.client, 1, huge, 4));
  EXPECT_EQ(w.client.alert, 10);
  Tls13Config nopin = base;
  nopin.pinned_count = 0;
  // Built by hand because Scripted drops the return value that is checked here.
  Tls13Conn c{};
  CryptoRng rng;
  crypto_rng_init(&rng);
  tls13_conn_init(&c, &nopin, &rng, heap());
  EXPECT_FALSE(tls13_client_start(&c));
  EXPECT_EQ(c.alert, 80);
  tls13_conn_free(&c);
}

// Runs a real server up to its flight, then lets the test rewrite the level-1 messages
// before the client reads them. edit gets the messages (type, body) and may change them.
template <typename F>
u8 client_alert_with_edited_flight(const Tls13Config& cc, const Tls13Config& sc, F edit, bool resign = false) {
  // The messages are passed on step by step instead of with pump, so the server's level-1 flight
  // can be held back and edited.
  Pair p(cc, sc);
  tls13_client_start(&p.client);
  tls13_input(&p.server, 0, p.client.out[0].data, p.client.out[0].len);
  // 0xFF marks a run where the server itself failed, so it cannot pass for one of the client
  // alerts the tests expect.
  if (p.server.alert) return 0xFF;
  tls13_input(&p.client, 0, p.server.out[0].data, p.server.out[0].len);
  if (p.client.alert) return p.client.alert;
  // Split the flight into messages.
  std::vector<std::pair<u8, std::vector<u8>>> msgs;
  const u8* f = p.server.out[1].data;
  u32 n = p.server.out[1].len, at = 0;
  while (at < n) {
    // The 24-bit length excludes the header, hence the step of 4 + len. The loop relies on the
    // flight ending on a message boundary.
    u32 len = ((u32)f[at + 1] << 16) | ((u32)f[at + 2] << 8) | f[at + 3];
    msgs.push_back({f[at], std::vector<u8>(f + at + 4, f + at + 4 + len)});
    at += 4 + len;
  }
  // Index 0 is EncryptedExtensions, 1 Certificate, 2 CertificateVerify and 3 Finished. The server
  // has already signed the original bytes, so an edit also changes the client's transcript.
  edit(msgs);
  std::vector<u8> out;
  for (auto& m : msgs) {
    // The header is rebuilt from the edited body, so an edit may change a body's size and the
    // message still frames correctly.
    std::vector<u8> mm = message(m.first, m.second);
    out.insert(out.end(), mm.begin(), mm.end());
  }
  tls13_input(&p.client, 1, out.data(), (u32)out.size());
  return p.client.alert;
}

// Keeps the given order and any duplicates, which the repeated-extension case needs, and puts the
// total length in front.
std::vector<u8> ee_body(const std::vector<std::pair<u16, std::vector<u8>>>& exts) {
  std::vector<u8> e;
  for (auto& x : exts) put_ext(e, x.first, x.second);
  std::vector<u8> b;
  put16(b, (u32)e.size());
  b.insert(b.end(), e.begin(), e.end());
  return b;
}
// A protocol list with one name: list length, name length, name. For qx/1 that is 00 05 04 and the
// four characters.
std::vector<u8> alpn_ext(const char* name) {
  std::vector<u8> v;
  u32 n = (u32)strlen(name);
  put16(v, n + 1);
  v.push_back((u8)n);
  v.insert(v.end(), name, name + n);
  return v;
}

TEST(Tls13Handshake, ClientFlightAlerts) {
  Identities* I = ids();
  Tls13Config cc = client_config(I->p256), sc = server_config(I->p256);
  std::vector<u8> tp(tp_bytes(), tp_bytes() + 10);
  struct Case {
    const char* name;
    std::vector<u8> ee;
    u8 alert;
  } ee_cases[] = {
      {"no ALPN", ee_body({{57, tp}}), 120},
      {"ALPN not offered", ee_body({{16, alpn_ext("h3")}, {57, tp}}), 47},
      {"no transport parameters", ee_body({{16, alpn_ext("qx/1")}}), 109},
      {"2049 bytes of parameters", ee_body({{16, alpn_ext("qx/1")}, {57, std::vector<u8>(2049, 1)}}), 47},
      {"repeated extension", ee_body({{16, alpn_ext("qx/1")}, {16, alpn_ext("qx/1")}, {57, tp}}), 47},
      {"unknown extension", ee_body({{16, alpn_ext("qx/1")}, {57, tp}, {99, {}}}), 110},
      {"server_name with a body", ee_body({{0, {1}}, {16, alpn_ext("qx/1")}, {57, tp}}), 50},
  };
  for (auto& c : ee_cases) {
    // The whole body is replaced. The expected codes differ from 51, the alert for a bad
    // signature, so they show that the extension check acted before the altered transcript reached
    // CertificateVerify.
    u8 a = client_alert_with_edited_flight(cc, sc, [&](auto& msgs) { msgs[0].second = c.ee; });
    EXPECT_EQ(a, c.alert) << c.name;
  }
  // Certificate: unpinned leaf 42 whatever the chain; a non-empty context 47.
  Tls13Config unpinned = cc;
  memcpy(unpinned.pinned_digests[0], I->other.digest, 32);
  // The flight is left as it is; the pin alone is wrong. 42 is bad_certificate.
  EXPECT_EQ(client_alert_with_edited_flight(unpinned, sc, [](auto&) {}), 42);
  // The first body byte of Certificate is the length of its request context, which must be 0 in
  // server authentication.
  EXPECT_EQ(client_alert_with_edited_flight(cc, sc, [](auto& m) { m[1].second[0] = 1; }), 47);
  // CertificateVerify: scheme 0x0804 for a P-256 leaf 47; a changed signature byte 51.
  EXPECT_EQ(client_alert_with_edited_flight(cc, sc, [](auto& m) { m[2].second[0] = 8, m[2].second[1] = 4; }), 47);
  EXPECT_EQ(client_alert_with_edited_flight(cc, sc, [](auto& m) { m[2].second.back() ^= 1; }), 51);
  // Finished: changed byte 51, short 50.
  EXPECT_EQ(client_alert_with_edited_flight(cc, sc, [](auto& m) { m[3].second[3] ^= 1; }), 51);
  // The verify data drops to 31 bytes under a matching header, so this is a length error (50) and
  // not a failed comparison (51).
  EXPECT_EQ(client_alert_with_edited_flight(cc, sc, [](auto& m) { m[3].second.pop_back(); }), 50);
}

// A ClientHello built by hand for the server's edge cases.
struct ChOptions {
  std::vector<u16> suites = {0x1301};
  u8 session_len = 0;
  std::vector<u8> compression = {0};
  std::vector<u16> groups = {TLS13_GROUP_X25519};
  // Left empty, it makes client_hello create one real X25519 share; cases that need a bad or
  // different share fill it in.
  std::vector<std::pair<u16, std::vector<u8>>> shares;
  // 0x0403 is ECDSA with P-256 and SHA-256, 0x0804 is RSA-PSS with SHA-256. The server needs the
  // one that fits its key.
  std::vector<u16> sigalgs = {0x0403, 0x0804};
  bool versions = true, tp = true, cookie = false, psk_middle = false, psk_last = false;
  std::vector<std::string> alpn = {"qx/1"};
};
// Serializes the options without checking them. The generator is used just for the default X25519
// share.
std::vector<u8> client_hello(const ChOptions& o, CryptoRng* rng) {
  std::vector<u8> b;
  put16(b, 0x0303);
  b.insert(b.end(), 32, 0x33);
  b.push_back(o.session_len);
  b.insert(b.end(), o.session_len, 0x44);
  put16(b, (u32)o.suites.size() * 2);
  for (u16 s : o.suites) put16(b, s);
  b.push_back((u8)o.compression.size());
  b.insert(b.end(), o.compression.begin(), o.compression.end());
  std::vector<u8> e;
  // Written before the other extensions. pre_shared_key must be the last extension of a
  // ClientHello, so this position alone is an error.
  if (o.psk_middle) put_ext(e, 41, {0});
  std::vector<u8> g;
  put16(g, (u32)o.groups.size() * 2);
  for (u16 x : o.groups) put16(g, x);
  // An empty list leaves the extension out instead of sending an empty one; the signature
  // algorithms and ALPN below follow the same rule.
  if (!o.groups.empty()) put_ext(e, 10, g);
  if (!o.sigalgs.empty()) {
    std::vector<u8> s;
    put16(s, (u32)o.sigalgs.size() * 2);
    for (u16 x : o.sigalgs) put16(s, x);
    put_ext(e, 13, s);
  }
  // In a ClientHello this is a list, so a length byte of 2 precedes the version 03 04.
  if (o.versions) put_ext(e, 43, {0x02, 0x03, 0x04});
  if (!o.alpn.empty()) {
    std::vector<u8> a, l;
    for (auto& n : o.alpn) {
      l.push_back((u8)n.size());
      l.insert(l.end(), n.begin(), n.end());
    }
    put16(a, (u32)l.size());
    a.insert(a.end(), l.begin(), l.end());
    put_ext(e, 16, a);
  }
  if (o.cookie) put_ext(e, 44, {0, 1, 7});
  if (o.tp) put_ext(e, 57, std::vector<u8>(tp_bytes(), tp_bytes() + 10));
  std::vector<u8> ks, list;
  std::vector<std::pair<u16, std::vector<u8>>> shares = o.shares;
  // The default share is a real public key, because the plain case has to get through the key
  // exchange.
  if (shares.empty() && !o.groups.empty()) {
    u8 priv[32], pub[32];
    crypto_rng_fill(rng, priv, 32);
    x25519_public_key(pub, priv);
    shares.push_back({TLS13_GROUP_X25519, std::vector<u8>(pub, pub + 32)});
  }
  for (auto& s : shares) {
    put16(list, s.first);
    put16(list, (u32)s.second.size());
    list.insert(list.end(), s.second.begin(), s.second.end());
  }
  put16(ks, (u32)list.size());
  ks.insert(ks.end(), list.begin(), list.end());
  put_ext(e, 51, ks);
  // Has to stay the last extension written, or the case that expects it to be accepted would test
  // something else.
  if (o.psk_last) put_ext(e, 41, {0});
  put16(b, (u32)e.size());
  b.insert(b.end(), e.begin(), e.end());
  return message(1, b);
}

TEST(Tls13Handshake, ServerClientHelloAlerts) {
  Identities* I = ids();
  CryptoRng rng;
  crypto_rng_init(&rng);
  Tls13Config sc = server_config(I->p256);
  sc.groups[0] = TLS13_GROUP_X25519MLKEM768;
  sc.groups[1] = TLS13_GROUP_X25519;
  // The server takes the hybrid group, then X25519, and not secp256r1. Whether a case completes,
  // retries or fails with 40 follows from that.
  sc.group_count = 2;
  struct Case {
    const char* name;
    ChOptions o;
    u8 alert;  // 0: completes (flight written); 0xFE: retry
  };
  std::vector<Case> cases;
  cases.push_back({"plain", ChOptions(), 0});
  {
    ChOptions o;
    o.cookie = true;
    cases.push_back({"cookie", o, 47});
  }
  {
    ChOptions o;
    o.tp = false;
    cases.push_back({"no transport parameters", o, 109});
  }
  {
    ChOptions o;
    o.alpn = {};
    cases.push_back({"no ALPN", o, 120});
  }
  {
    ChOptions o;
    o.alpn = {"zz"};
    cases.push_back({"no common ALPN", o, 120});
  }
  {
    ChOptions o;
    o.psk_middle = true;
    cases.push_back({"pre_shared_key in the middle", o, 47});
  }
  {
    ChOptions o;
    o.psk_last = true;
    cases.push_back({"pre_shared_key last", o, 0});
  }
  {
    ChOptions o;
    // One byte over the 32 that TLS allows for a session id, hence a decoding error.
    o.session_len = 33;
    cases.push_back({"33-byte session id", o, 50});
  }
  {
    ChOptions o;
    o.versions = false;
    cases.push_back({"no TLS 1.3", o, 70});
  }
  {
    ChOptions o;
    o.suites = {0x1302};
    cases.push_back({"no common suite", o, 40});
  }
  {
    ChOptions o;
    // The null method is present, yet TLS 1.3 requires a list of exactly that one entry.
    o.compression = {1, 0};
    cases.push_back({"compression", o, 47});
  }
  {
    ChOptions o;
    o.sigalgs = {};
    cases.push_back({"no signature_algorithms", o, 109});
  }
  {
    ChOptions o;
    o.sigalgs = {0x0804};
    cases.push_back({"no ECDSA for a P-256 key", o, 40});
  }
  {
    ChOptions o;
    o.groups = {TLS13_GROUP_SECP256R1};
    o.shares = {{TLS13_GROUP_SECP256R1, std::vector<u8>(65, 4)}};
    cases.push_back({"only secp256r1 listed", o, 40});
  }
  {
    ChOptions o;
    // The hybrid group is common to both sides, but the share is for a group the server does not
    // take, so the server has to ask for a new one.
    o.groups = {TLS13_GROUP_SECP256R1, TLS13_GROUP_X25519MLKEM768};
    o.shares = {{TLS13_GROUP_SECP256R1, std::vector<u8>(65, 4)}};
    cases.push_back({"retry for the hybrid group", o, 0xFE});
  }
  {
    ChOptions o;
    o.shares = {{TLS13_GROUP_X25519, std::vector<u8>(32, 1)}, {TLS13_GROUP_X25519, std::vector<u8>(32, 1)}};
    cases.push_back({"repeated share", o, 47});
  }
  {
    ChOptions o;
    // The length is right for the hybrid group, so what is wrong is that the group is missing from
    // the client's list, which holds X25519 alone.
    o.shares = {{TLS13_GROUP_X25519MLKEM768, std::vector<u8>(1216, 1)}};
    cases.push_back({"share for an unlisted group", o, 47});
  }
  {
    ChOptions o;
    o.shares = {{TLS13_GROUP_X25519, std::vector<u8>(31, 1)}};
    cases.push_back({"short share", o, 47});
  }
  for (auto& c : cases) {
    Tls13Conn s{};
    tls13_conn_init(&s, &sc, &rng, heap());
    std::vector<u8> m = client_hello(c.o, &rng);
    int ok = tls13_input(&s, 0, m.data(), (u32)m.size());
    if (c.alert == 0) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(s.state, (u32)TLS13_SERVER_WAIT_FINISHED) << c.name;
      // The mask is compared with itself, so all bits of the constant have to be set and not just
      // one of them.
      EXPECT_EQ(s.write_ready & TLS13_READY_APPLICATION, (u32)TLS13_READY_APPLICATION) << c.name;
      EXPECT_EQ(s.out[1].data[0], 8) << c.name;
    } else if (c.alert == 0xFE) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(s.retried, 1u);
      EXPECT_EQ(s.group, TLS13_GROUP_X25519MLKEM768);
      EXPECT_EQ(s.state, (u32)TLS13_SERVER_WAIT_CH);
      // A second ClientHello whose share is not for the retry group: 47.
      std::vector<u8> again = client_hello(ChOptions(), &rng);
      // The default hello brings an X25519 share, while the retry asked for the hybrid group.
      EXPECT_FALSE(tls13_input(&s, 0, again.data(), (u32)again.size()));
      EXPECT_EQ(s.alert, 47);
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(s.alert, c.alert) << c.name;
    }
    tls13_conn_free(&s);
  }
  // An RSA server and a client listing only 0x0403: 40.
  LaneContext lane;
  Tls13Config rsa = server_config(I->rsa2048);
  Tls13Conn s{};
  tls13_conn_init(&s, &rsa, &rng, heap());
  ChOptions o;
  o.sigalgs = {0x0403};
  std::vector<u8> m = client_hello(o, &rng);
  EXPECT_FALSE(tls13_input(&s, 0, m.data(), (u32)m.size()));
  EXPECT_EQ(s.alert, 40);
  tls13_conn_free(&s);
  // A 32-byte session id is echoed byte for byte.
  tls13_conn_init(&s, &sc, &rng, heap());
  // Resets the options, since o still holds the signature list of the RSA case.
  o = ChOptions();
  o.session_len = 32;
  m = client_hello(o, &rng);
  ASSERT_TRUE(tls13_input(&s, 0, m.data(), (u32)m.size()));
  // Offset 38 is the 4-byte header, 2-byte version and 32-byte random; the session id's length
  // byte sits there and its bytes start at 39.
  EXPECT_EQ(s.out[0].data[38], 32);
  EXPECT_EQ(0, memcmp(s.out[0].data + 39, std::vector<u8>(32, 0x44).data(), 32));
  // Anything after the client's Finished: 10.
  tls13_conn_free(&s);
}

}  // namespace

namespace {

TEST(Tls13Handshake, RemainingInputAlerts) {
  Identities* I = ids();
  CryptoRng rng;
  crypto_rng_init(&rng);
  // Input before the client started: 10.
  {
    Tls13Conn c{};
    Tls13Config cc = client_config(I->p256);
    // Initialized but not started, so the client has sent no ClientHello that a message could
    // answer.
    tls13_conn_init(&c, &cc, &rng, heap());
    const u8 m[] = {2, 0, 0, 0};
    EXPECT_FALSE(tls13_input(&c, 0, m, 4));
    EXPECT_EQ(c.alert, 10);
    tls13_conn_free(&c);
  }
  // The server: a second ClientHello whose suite changed after a retry: 47.
  {
    Tls13Config cc = client_config(I->p256), sc = server_config(I->p256);
    cc.groups[0] = TLS13_GROUP_SECP256R1;  // first share for a group the server does not take
    cc.groups[1] = TLS13_GROUP_X25519;
    cc.group_count = 2;
    cc.suites[0] = 0x1301;
    cc.suites[1] = 0x1303;
    cc.suite_count = 2;
    sc.groups[0] = TLS13_GROUP_X25519;
    sc.group_count = 1;
    Pair p(cc, sc);
    ASSERT_TRUE(tls13_client_start(&p.client));
    ASSERT_TRUE(tls13_input(&p.server, 0, p.client.out[0].data, p.client.out[0].len));
    ASSERT_EQ(p.server.retried, 1u);
    ASSERT_TRUE(tls13_input(&p.client, 0, p.server.out[0].data, p.server.out[0].len));
    // Rewrite the second ClientHello's first offered suite so that the server's choice changes.
    u32 first = ((u32)p.client.out[0].data[1] << 16 | (u32)p.client.out[0].data[2] << 8 | p.client.out[0].data[3]) + 4;
    // The second ClientHello follows the first in the same output buffer, so it starts after the
    // first one's body length plus 4 header bytes.
    std::vector<u8> second(p.client.out[0].data + first, p.client.out[0].data + p.client.out[0].len);
    // Offset 41 skips header, version, random, an empty session id's length byte and the suite
    // list length. 41 and 42 hold the first suite, 43 and 44 the second.
    ASSERT_EQ(second[4 + 2 + 32 + 1 + 2], 0x13);
    second[4 + 2 + 32 + 1 + 2 + 1] = p.server.suite == 0x1301 ? 0x03 : 0x01;
    // Both entries now name the same other suite. If the server chose 0x1301, the list becomes
    // 0x1303 twice, so its earlier choice is no longer on offer. No length changes.
    second[4 + 2 + 32 + 1 + 2 + 3] = second[4 + 2 + 32 + 1 + 2 + 1];
    EXPECT_FALSE(tls13_input(&p.server, 0, second.data(), (u32)second.size()));
    EXPECT_EQ(p.server.alert, 47);
  }
  // The server checks the client's Finished (51), and after the handshake any message is 10.
  for (int tamper = 0; tamper < 2; tamper++) {
    Pair p(client_config(I->p256), server_config(I->p256));
    ASSERT_TRUE(tls13_client_start(&p.client));
    tls13_input(&p.server, 0, p.client.out[0].data, p.client.out[0].len);
    tls13_input(&p.client, 0, p.server.out[0].data, p.server.out[0].len);
    tls13_input(&p.client, 1, p.server.out[1].data, p.server.out[1].len);
    ASSERT_EQ(p.client.handshake_done, 1u);
    std::vector<u8> fin(p.client.out[1].data, p.client.out[1].data + p.client.out[1].len);
    // Byte 10 lies in the verify data, which starts after the 4-byte header, so the message still
    // parses and just the comparison fails.
    if (tamper) fin[10] ^= 1;
    EXPECT_EQ(tls13_input(&p.server, 1, fin.data(), (u32)fin.size()), !tamper);
    EXPECT_EQ(p.server.alert, tamper ? 51 : 0);
    if (!tamper) {
      // The ticket type a client accepts after the handshake; a server has to refuse it.
      const u8 ticket[] = {4, 0, 0, 0};
      EXPECT_FALSE(tls13_input(&p.server, 2, ticket, 4));
      EXPECT_EQ(p.server.alert, 10);
    }
  }
}

}  // namespace
