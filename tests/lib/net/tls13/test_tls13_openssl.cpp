// OpenSSL 3.0 (libssl over memory BIOs) as the independent peer of our engine in both
// directions. OpenSSL speaks TLS over records, so the test wraps our per-level handshake bytes in
// TLS 1.3 records under the traffic secrets the engine exposes; the QUIC transport parameters
// travel as extension 0x39, which OpenSSL accepts as a custom extension.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "lib/net/tls13/tls13_test_util.h"

using namespace tlstest;

namespace {

// One direction of the record protection.
struct RecordKeys {
  u16 suite = 0;
  // install fills either this or chacha, depending on the suite.
  AesGcmKey gcm;
  u8 chacha[32];
  u8 iv[12];
  u64 seq = 0;
  bool on = false;
  // Derives a key and IV from one traffic secret. It is called again when the secret changes, and
  // must then restart seq at 0, because record numbering begins anew with each key.
  void install(u16 s, const u8 secret[32]) {
    suite = s;
    u8 key[32];
    // This length also serves as the choice of cipher below: 32 means ChaCha20-Poly1305, 16
    // AES-128-GCM.
    u32 key_len = s == TLS13_CHACHA20_POLY1305_SHA256 ? 32 : 16;
    tls13_hkdf_expand_label("tls13 ", secret, "key", nullptr, 0, key, key_len);
    tls13_hkdf_expand_label("tls13 ", secret, "iv", nullptr, 0, iv, 12);
    if (key_len == 32) {
      memcpy(chacha, key, 32);
    } else {
      aes_gcm_init(&gcm, key, 16);
    }
    seq = 0;
    on = true;
  }
  // The nonce is the IV with the big-endian sequence number XORed into its last 8 bytes. With seq
  // 1 just out[11] changes. Each call uses up a number, so it must be called once per record or
  // the two ends fall out of step.
  void nonce(u8 out[12]) {
    memcpy(out, iv, 12);
    for (int i = 0; i < 8; i++) out[4 + i] ^= (u8)(seq >> (56 - 8 * i));
    seq++;
  }
  // Builds one encrypted record. The true type goes after the data and the outer type is 23. A
  // 36-byte Finished gives 37 inner bytes and, with the 16-byte tag, length 53, so the header is
  // 17 03 03 00 35.
  std::string seal(u8 type, const u8* data, u32 n) {
    std::vector<u8> inner(data, data + n);
    inner.push_back(type);
    u32 len = (u32)inner.size() + 16;
    // The header is also the associated data, so its length must already include the tag when the
    // record is sealed.
    u8 head[5] = {23, 3, 3, (u8)(len >> 8), (u8)len};
    std::vector<u8> out(len);
    u8 nn[12];
    nonce(nn);
    if (suite == TLS13_CHACHA20_POLY1305_SHA256) {
      chacha20_poly1305_seal(chacha, nn, head, 5, inner.data(), (u32)inner.size(), out.data(), out.data() + inner.size());
    } else {
      aes_gcm_seal(&gcm, nn, head, 5, inner.data(), (u32)inner.size(), out.data(), out.data() + inner.size());
    }
    return std::string((char*)head, 5) + std::string(out.begin(), out.end());
  }
  bool open(const u8* head, const u8* body, u32 n, std::vector<u8>* inner, u8* type) {
    // 16 tag bytes and one type byte are the least a record can hold. A shorter one is refused
    // before it uses up a sequence number.
    if (n < 17) return false;
    inner->resize(n - 16);
    u8 nn[12];
    nonce(nn);
    int ok = suite == TLS13_CHACHA20_POLY1305_SHA256
                 ? chacha20_poly1305_open(chacha, nn, head, 5, body, n - 16, body + n - 16, inner->data())
                 : aes_gcm_open(&gcm, nn, head, 5, body, n - 16, body + n - 16, inner->data());
    if (!ok) return false;
    while (!inner->empty() && inner->back() == 0) inner->pop_back();
    // A record of zeros alone is all padding and has no type byte.
    if (inner->empty()) return false;
    *type = inner->back();
    inner->pop_back();
    return true;
  }
};

// Our engine behind a record layer.
struct OurEnd {
  // Borrowed: the tests free the connection themselves.
  Tls13Conn* conn;
  RecordKeys rd, wr;
  // The level passed to tls13_input for encrypted records: 0 before any has arrived, 1 under the
  // handshake secret, 2 under the application secret.
  u32 rd_level = 0;
  // How many bytes of each output level have gone out, so that flush sends just what was added
  // since the last call.
  u32 sent[3] = {};
  int peer_alert = -1;
  bool first_record = true;
  // Turns new engine output into records, plaintext level 0 first, since the peer needs the hello
  // before it can derive the keys for level 1.
  std::string flush() {
    std::string wire;
    Tls13Output* o = conn->out;
    while (sent[0] < o[0].len) {
      // A record holds at most 16384 bytes of plaintext; 20000 bytes would go out as 16384 and
      // 3616.
      u32 n = o[0].len - sent[0] > 16384 ? 16384 : o[0].len - sent[0];
      // The first record carries version 3.1 and later ones 3.3, the form TLS allows for an
      // initial ClientHello.
      u8 head[5] = {22, 3, (u8)(first_record ? 1 : 3), (u8)(n >> 8), (u8)n};
      first_record = false;
      wire += std::string((char*)head, 5) + std::string((char*)o[0].data + sent[0], n);
      sent[0] += n;
    }
    if (sent[1] < o[1].len) {
      // Installed on first use, because the suite and the secret are known once the engine has
      // level-1 output. That output is sealed as a single record, so it must fit in one.
      if (!wr.on) wr.install(conn->suite, conn->write_secrets[0]);
      wire += wr.seal(22, o[1].data + sent[1], o[1].len - sent[1]);
      sent[1] = o[1].len;
    }
    return wire;
  }
  // Takes whole records and hands handshake data to the engine. An incomplete record at the end is
  // not kept for the next call, so each call needs complete ones. The engine's return values are
  // not looked at; tests read conn->alert.
  void feed(const std::string& wire) {
    size_t at = 0;
    while (at + 5 <= wire.size()) {
      const u8* h = (const u8*)wire.data() + at;
      u32 n = ((u32)h[3] << 8) | h[4];
      if (at + 5 + n > wire.size()) break;
      const u8* body = h + 5;
      at += 5 + n;
      if (h[0] == 20) continue;  // change_cipher_spec of middlebox compatibility
      if (h[0] == 21) {
        // An alert is a severity byte followed by the description, and the description is the
        // number tests compare.
        peer_alert = body[1];
        continue;
      }
      if (h[0] == 22) {
        tls13_input(conn, 0, body, n);
        continue;
      }
      if (h[0] != 23) continue;
      // The first encrypted record comes after the peer's plaintext hello, which the engine has
      // already processed by then, so its secrets are available.
      if (!rd.on) {
        rd.install(conn->suite, conn->read_secrets[0]);
        rd_level = 1;
      }
      std::vector<u8> inner;
      u8 type;
      if (!rd.open(h, body, n, &inner, &type)) {
        ADD_FAILURE() << "record does not open";
        return;
      }
      if (type == 21) {
        peer_alert = inner[1];
        continue;
      }
      if (type == 22) tls13_input(conn, rd_level, inner.data(), (u32)inner.size());
      // The engine moves to level 2 on the peer's Finished. Checking after each record matters, as
      // the next one in the same wire string may already be under the application secret.
      if (rd_level == 1 && conn->in_level == 2) {
        rd.install(conn->suite, conn->read_secrets[1]);
        rd_level = 2;
      }
    }
  }
};

struct KeyLogLines {
  std::vector<std::string> lines;
};
// Writes label, random and secret in the same text form as OpenSSL's key log, so lines can be
// compared as strings.
void our_key_log(void* user, const char* label, const u8 random[32], const u8* secret, u32 n) {
  ((KeyLogLines*)user)->lines.push_back(std::string(label) + " " + hex(random, 32) + " " + hex(secret, n));
}
// A global, since OpenSSL's callback has no user pointer. Null discards lines; tests reset it
// before their log goes out of scope.
KeyLogLines* g_ssl_log;
void ssl_key_log(const SSL*, const char* line) {
  if (g_ssl_log) g_ssl_log->lines.push_back(line);
}

const u8 kSslTp[] = {0x0f, 0x04, 0x01, 0x02, 0x03, 0x04};
std::vector<u8> g_ssl_got_tp;
int tp_add(SSL*, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t, int*, void*) {
  *out = kSslTp;
  *outlen = sizeof kSslTp;
  return 1;
}
// Copies the bytes, as the input buffer belongs to OpenSSL and is valid just during the callback.
int tp_parse(SSL*, unsigned int, unsigned int, const unsigned char* in, size_t inlen, X509*, size_t, int*, void*) {
  g_ssl_got_tp.assign(in, in + inlen);
  return 1;
}
// The list is static because the selected name may point into it after the return. With no common
// name the fatal result makes OpenSSL end the handshake.
int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
  static const unsigned char qx[] = {4, 'q', 'x', '/', '1'};
  unsigned char* o;
  if (SSL_select_next_proto(&o, outlen, qx, sizeof qx, in, inlen) != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}
int cookie_gen(SSL*, unsigned char* cookie, size_t* len) {
  memcpy(cookie, "qx-cookie", 9);
  *len = 9;
  return 1;
}
int cookie_verify(SSL*, const unsigned char* cookie, size_t len) { return len == 9 && memcmp(cookie, "qx-cookie", 9) == 0; }

struct SslOptions {
  bool server = true;
  const char* groups = "X25519:P-256";
  const char* suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
  // May stay null for a client, which then presents no certificate.
  const Identity* id = nullptr;
  bool alpn = true;
  const char* client_alpn = "qx/1";
  bool stateless = false;
};

struct SslEnd {
  SSL_CTX* ctx;
  SSL* ssl;
  BIO *in, *out;
  bool stateless;
  explicit SslEnd(const SslOptions& o) : stateless(o.stateless) {
    ctx = SSL_CTX_new(o.server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_keylog_callback(ctx, ssl_key_log);
    // Registered for both ClientHello and EncryptedExtensions, so the same call serves an OpenSSL
    // client and an OpenSSL server.
    SSL_CTX_add_custom_ext(ctx, 0x39, SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS, tp_add, nullptr,
                           nullptr, tp_parse, nullptr);
    if (o.server && o.alpn) SSL_CTX_set_alpn_select_cb(ctx, alpn_select, nullptr);
    if (o.stateless) {
      SSL_CTX_set_stateless_cookie_generate_cb(ctx, cookie_gen);
      SSL_CTX_set_stateless_cookie_verify_cb(ctx, cookie_verify);
    }
    // SSL_new takes over the context's settings, so those calls have to come before it.
    ssl = SSL_new(ctx);
    SSL_set_ciphersuites(ssl, o.suites);
    SSL_set1_groups_list(ssl, o.groups);
    if (o.id) {
      // A local copy, because the d2i functions move the pointer past what they have read.
      const u8* p = o.id->chain[0].data();
      X509* x = d2i_X509(nullptr, &p, (long)o.id->chain[0].size());
      EVP_PKEY* k;
      if (o.id->rsa) {
        p = o.id->rsa_der.data();
        k = d2i_AutoPrivateKey(nullptr, &p, (long)o.id->rsa_der.size());
      } else {
        u8 p8[138];
        x509_write_ec_pkcs8(o.id->p256, p8, sizeof p8);
        p = p8;
        k = d2i_AutoPrivateKey(nullptr, &p, 138);
      }
      EXPECT_EQ(SSL_use_certificate(ssl, x), 1);
      EXPECT_EQ(SSL_use_PrivateKey(ssl, k), 1);
      // The SSL object holds its own references, so these can be released.
      X509_free(x);
      EVP_PKEY_free(k);
    }
    if (!o.server) {
      // ALPN wire form: a length byte in front of the name.
      std::string a = std::string(1, (char)strlen(o.client_alpn)) + o.client_alpn;
      SSL_set_alpn_protos(ssl, (const unsigned char*)a.data(), (unsigned)a.size());
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
      SSL_set_tlsext_host_name(ssl, "localhost");
    }
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    // Passes ownership of both BIOs to the SSL object, which is why the destructor does not free
    // them.
    SSL_set_bio(ssl, in, out);
    if (o.server) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
    }
  }
  ~SslEnd() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  int done = 0;
  // Feeds the input, advances the handshake and returns what OpenSSL wrote. Once done is 1 the
  // handshake call is skipped.
  std::string step(const std::string& input) {
    if (!input.empty()) BIO_write(in, input.data(), (int)input.size());
    if (stateless) {
      // Returns 1 once a ClientHello with a valid cookie has arrived; the normal handshake then
      // goes on with the same object. Before that it answers with a retry.
      int r = SSL_stateless(ssl);
      if (r == 1) stateless = false;
    }
    if (!stateless && done != 1) done = SSL_do_handshake(ssl);
    // Errors left in the queue could otherwise be taken for those of a later OpenSSL call.
    ERR_clear_error();
    std::string wire;
    char buf[16384];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) wire.append(buf, n);
    return wire;
  }
};

// Runs the exchange until neither side has anything to say.
void run(OurEnd& ours, SslEnd& peer, bool ours_first) {
  std::string to_peer = ours_first ? ours.flush() : "";
  for (int round = 0; round < 12; round++) {
    std::string back = peer.step(to_peer);
    if (!back.empty()) ours.feed(back);
    to_peer = ours.flush();
    if (back.empty() && to_peer.empty() && round > 0) break;
  }
}

struct Interop : ::testing::Test {
  CryptoRng rng;
  Identity p256, rsa;
  // Needed for the cases where our server signs with the RSA key.
  LaneContext lane;
  void SetUp() override {
    crypto_rng_init(&rng);
    make_p256_identity(&p256, &rng);
    make_rsa_identity(&rsa, 2048);
    // A global, so bytes from an earlier test have to be cleared.
    g_ssl_got_tp.clear();
  }
};

TEST_F(Interop, OurClientAgainstOpensslServer) {
  struct Case {
    const Identity* id;
    u16 group;
    const char* ssl_group;
    const char* suite_name;
    u16 suite;
  } cases[] = {
      {&p256, TLS13_GROUP_X25519, "X25519", "TLS_AES_128_GCM_SHA256", 0x1301},
      {&p256, TLS13_GROUP_SECP256R1, "P-256", "TLS_CHACHA20_POLY1305_SHA256", 0x1303},
      {&rsa, TLS13_GROUP_X25519, "X25519", "TLS_CHACHA20_POLY1305_SHA256", 0x1303},
      {&rsa, TLS13_GROUP_SECP256R1, "P-256", "TLS_AES_128_GCM_SHA256", 0x1301},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.ssl_group) + " " + c.suite_name + (c.id->rsa ? " rsa" : " p256"));
    KeyLogLines ours_log, ssl_log;
    g_ssl_log = &ssl_log;
    SslOptions so;
    so.id = c.id;
    so.groups = c.ssl_group;
    so.suites = c.suite_name;
    SslEnd peer(so);
    Tls13Config cc = client_config(*c.id);
    cc.groups[0] = c.group;
    // Both sides name the same single group, so no retry may happen.
    cc.group_count = 1;
    cc.key_log = our_key_log;
    cc.key_log_user = &ours_log;
    Tls13Conn conn{};
    tls13_conn_init(&conn, &cc, &rng, heap());
    ASSERT_TRUE(tls13_client_start(&conn));
    OurEnd ours{&conn};
    run(ours, peer, true);
    EXPECT_EQ(conn.alert, 0);
    EXPECT_EQ(ours.peer_alert, -1);
    EXPECT_EQ(conn.handshake_done, 1u);
    EXPECT_EQ(peer.done, 1);
    EXPECT_EQ(conn.suite, c.suite);
    EXPECT_EQ(conn.retried, 0u);
    EXPECT_EQ(conn.alpn_index, 0);
    EXPECT_EQ(std::vector<u8>(conn.peer_transport_params, conn.peer_transport_params + conn.peer_transport_params_len),
              std::vector<u8>(kSslTp, kSslTp + sizeof kSslTp));
    EXPECT_EQ(g_ssl_got_tp, std::vector<u8>(tp_bytes(), tp_bytes() + 10));
    // The key log: OpenSSL's lines hold our four.
    ASSERT_EQ(ours_log.lines.size(), 4u);
    // Looks for each of our lines in OpenSSL's log instead of comparing the logs, so extra OpenSSL
    // lines do no harm.
    for (auto& l : ours_log.lines) {
      std::string upper = l;
      EXPECT_NE(std::find(ssl_log.lines.begin(), ssl_log.lines.end(), l), ssl_log.lines.end()) << l;
    }
    // OpenSSL's session tickets were read and ignored; its KeyUpdate records 10.
    EXPECT_EQ(SSL_key_update(peer.ssl, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    std::string ku = peer.step("");
    // With done still 1, step would skip the handshake call. Clearing it makes the next step call
    // SSL_do_handshake again, which lets OpenSSL write the pending KeyUpdate.
    peer.done = 0;
    ku += peer.step("");
    ours.feed(ku);
    EXPECT_EQ(conn.alert, 10);
    g_ssl_log = nullptr;
    tls13_conn_free(&conn);
  }
}

TEST_F(Interop, DefaultHelloRetriesOnceAndCookieIsEchoed) {
  for (int stateless = 0; stateless < 2; stateless++) {
    SCOPED_TRACE(stateless ? "stateless" : "stateful");
    SslOptions so;
    so.id = &p256;
    so.stateless = stateless;
    SslEnd peer(so);
    Tls13Config cc = client_config(p256);  // hybrid share only: OpenSSL 3.0 has no ML-KEM
    Tls13Conn conn{};
    tls13_conn_init(&conn, &cc, &rng, heap());
    ASSERT_TRUE(tls13_client_start(&conn));
    OurEnd ours{&conn};
    run(ours, peer, true);
    EXPECT_EQ(conn.alert, 0);
    EXPECT_EQ(conn.handshake_done, 1u);
    EXPECT_EQ(peer.done, 1);
    EXPECT_EQ(conn.retried, 1u);
    EXPECT_EQ(conn.group, TLS13_GROUP_X25519);
    // OpenSSL wraps the application's cookie in its own; the handshake completing shows the echo.
    if (stateless) {
      // The 9-byte application cookie is just part of what OpenSSL sends, so the stored length
      // must be greater.
      EXPECT_GT(conn.cookie_len, 9u);
    } else {
      EXPECT_EQ(conn.cookie_len, 0u);
    }
    tls13_conn_free(&conn);
  }
}

TEST_F(Interop, OpensslClientAgainstOurServer) {
  struct Case {
    const Identity* id;
    const char* ssl_groups;
    u16 server_group;
    const char* suite_name;
    u16 suite;
    u32 retried;
  } cases[] = {
      {&p256, "X25519", TLS13_GROUP_X25519, "TLS_AES_128_GCM_SHA256", 0x1301, 0},
      {&p256, "P-256", TLS13_GROUP_SECP256R1, "TLS_CHACHA20_POLY1305_SHA256", 0x1303, 0},
      {&rsa, "X25519", TLS13_GROUP_X25519, "TLS_CHACHA20_POLY1305_SHA256", 0x1303, 0},
      {&rsa, "P-256", TLS13_GROUP_SECP256R1, "TLS_AES_128_GCM_SHA256", 0x1301, 0},
      // Our server set to P-256 only answers an X25519 share with one HelloRetryRequest.
      {&p256, "X25519:P-256", TLS13_GROUP_SECP256R1, "TLS_AES_128_GCM_SHA256", 0x1301, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.ssl_groups) + " " + c.suite_name + (c.id->rsa ? " rsa" : " p256"));
    KeyLogLines ours_log, ssl_log;
    g_ssl_log = &ssl_log;
    SslOptions so;
    so.server = false;
    so.groups = c.ssl_groups;
    so.suites = c.suite_name;
    SslEnd peer(so);
    Tls13Config sc = server_config(*c.id);
    sc.groups[0] = c.server_group;
    sc.group_count = 1;
    sc.key_log = our_key_log;
    sc.key_log_user = &ours_log;
    Tls13Conn conn{};
    tls13_conn_init(&conn, &sc, &rng, heap());
    OurEnd ours{&conn};
    run(ours, peer, false);
    EXPECT_EQ(conn.alert, 0);
    EXPECT_EQ(ours.peer_alert, -1);
    EXPECT_EQ(peer.done, 1);
    EXPECT_EQ(conn.handshake_done, 1u);
    EXPECT_EQ(conn.suite, c.suite);
    // 1 is expected just for the last row, where the OpenSSL client's first share is X25519 and
    // our server takes P-256.
    EXPECT_EQ(conn.retried, c.retried);
    EXPECT_EQ(g_ssl_got_tp, std::vector<u8>(tp_bytes(), tp_bytes() + 10));
    const unsigned char* alpn;
    unsigned int alpn_len;
    SSL_get0_alpn_selected(peer.ssl, &alpn, &alpn_len);
    // The selected name has no terminating zero, so its length has to be passed.
    EXPECT_EQ(std::string((const char*)alpn, alpn_len), "qx/1");
    ASSERT_EQ(ours_log.lines.size(), 4u);
    for (auto& l : ours_log.lines)
      EXPECT_NE(std::find(ssl_log.lines.begin(), ssl_log.lines.end(), l), ssl_log.lines.end()) << l;
    g_ssl_log = nullptr;
    tls13_conn_free(&conn);
  }
}

TEST_F(Interop, AlpnMismatchGives120OnEitherSide) {
  {
    SslOptions so;
    so.server = false;
    so.client_alpn = "h2";
    SslEnd peer(so);
    Tls13Config sc = server_config(p256);
    Tls13Conn conn{};
    tls13_conn_init(&conn, &sc, &rng, heap());
    OurEnd ours{&conn};
    run(ours, peer, false);
    EXPECT_EQ(conn.alert, 120);
    tls13_conn_free(&conn);
  }
  {
    SslOptions so;
    so.id = &p256;
    so.alpn = false;  // OpenSSL answers without ALPN
    SslEnd peer(so);
    Tls13Config cc = client_config(p256);
    // Puts a group OpenSSL supports first, so the handshake gets to EncryptedExtensions, where the
    // missing ALPN shows, without a retry.
    cc.groups[0] = TLS13_GROUP_X25519;
    Tls13Conn conn{};
    tls13_conn_init(&conn, &cc, &rng, heap());
    ASSERT_TRUE(tls13_client_start(&conn));
    OurEnd ours{&conn};
    run(ours, peer, true);
    EXPECT_EQ(conn.alert, 120);
    tls13_conn_free(&conn);
  }
}

}  // namespace
