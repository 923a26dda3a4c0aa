// The record layer: both versions and both AEADs between two connected ends, replay and
// corruption, 16-bit record number reconstruction across a wrap, alerts, the refusals of
// dtls_seal and the overhead figures; the record forms are opened independently with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "lib/net/dtls/dtls_test_util.h"

using namespace dtlstest;

namespace {

// Checks how records are sealed, opened, dropped and refused, using pairs of connections that
// connect() makes ready without the tests exchanging a handshake. A datagram from seal() goes to
// the other end through deliver(), and what was accepted is read from that end's sink. Alerts and
// malformed contents are built by writing a payload behind the header space and calling
// dtls_seal_record directly. Two tests derive the keys again with OpenSSL's KDFs and open our
// records with its ciphers, so an error shared by our sealing and opening code would still show.
struct Case {
  u16 version;
  u32 chacha;
  u32 overhead;
};
// The overhead is 5 header + 1 content type + 16 tag = 22 for DTLS 1.3. DTLS 1.2 has 13 header +
// 16 tag = 29 with ChaCha20-Poly1305, and AES-GCM adds an 8-byte explicit nonce for 37.
const Case kCases[] = {{DTLS_VERSION_13, 0, 22}, {DTLS_VERSION_13, 1, 22}, {DTLS_VERSION_12, 0, 37}, {DTLS_VERSION_12, 1, 29}};

TEST(DtlsRecord, DataCrossesBothWaysOnceAndIntact) {
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.version * 10 + k.chacha);
    Conn a(0), b(1);
    // Before a version and suite are known the largest overhead is reported, so a payload sized by
    // it fits in every case.
    EXPECT_EQ(dtls_overhead(a.c), 37u);
    connect(a.c, k.version, k.chacha);
    connect(b.c, k.version, k.chacha);
    EXPECT_EQ(dtls_overhead(a.c), k.overhead);
    Datagram d1 = seal(a.c, "hello server");
    ASSERT_EQ(d1.size(), 12 + k.overhead);
    Datagram copy = d1;
    deliver(b.c, d1, 0);
    deliver(b.c, copy, 0);  // replayed: dropped
    Datagram d2 = seal(b.c, std::string(1100, 'x'));
    Datagram bad = d2;
    // The flipped bit lies in the 16-byte tag. The intact d2 carries the same record number and
    // must still be accepted, so a failed open may not mark the number as seen.
    bad[bad.size() - 3] ^= 1;  // corrupted: dropped, connection stays up
    deliver(a.c, bad, 0);
    deliver(a.c, d2, 0);
    ASSERT_EQ(b.sink.data.size(), 1u);
    EXPECT_EQ(text_of(b.sink.data[0]), "hello server");
    ASSERT_EQ(a.sink.data.size(), 1u);
    EXPECT_EQ(a.sink.data[0].size(), 1100u);
    EXPECT_EQ(dtls_state(a.c), DTLS_STATE_CONNECTED);
    EXPECT_EQ(dtls_state(b.c), DTLS_STATE_CONNECTED);
    // Reordered records within the window are each accepted once.
    std::vector<Datagram> burst;
    for (int i = 0; i < 5; ++i) burst.push_back(seal(a.c, std::to_string(i)));
    // The first five arrive out of order and are accepted in arrival order; the final 3 and 0 are
    // replays. With the earlier greeting that makes 6 messages.
    for (int i : {3, 1, 4, 0, 2, 3, 0}) deliver(b.c, burst[i], 0);
    ASSERT_EQ(b.sink.data.size(), 6u);
    std::string order;
    for (size_t i = 1; i < b.sink.data.size(); ++i) order += text_of(b.sink.data[i]);
    EXPECT_EQ(order, "31402");
  }
}

TEST(DtlsRecord, SixteenBitNumbersReconstructAcrossTheWrap) {
  for (u32 chacha : {0u, 1u}) {
    Conn a(0), b(1);
    connect(a.c, DTLS_VERSION_13, chacha);
    connect(b.c, DTLS_VERSION_13, chacha);
    // The four records take numbers 0xFFFE to 0x10001, but the wire carries 16 bits: FFFE, FFFF,
    // 0000, 0001. The receiver has to supply the upper part from its highest number.
    a.c->send_app.next_sequence = 0xFFFE;
    // Puts the receiver in the state it would have after accepting 0xFFFD, with bit 0 of the
    // window standing for the highest number.
    b.c->recv_cur.window_valid = 1;
    b.c->recv_cur.highest = 0xFFFD;
    b.c->recv_cur.window = 1;
    for (int i = 0; i < 4; ++i) deliver(b.c, seal(a.c, std::to_string(i)), 0);
    ASSERT_EQ(b.sink.data.size(), 4u);
    EXPECT_EQ(b.c->recv_cur.highest, 0x10001u);
  }
}

TEST(DtlsRecord, ReplayWindow) {
  DtlsKeySet k{};
  // An empty key set has no highest number yet, so any number passes.
  EXPECT_TRUE(dtls_replay_check(&k, 100));
  dtls_replay_update(&k, 100);
  EXPECT_FALSE(dtls_replay_check(&k, 100));
  EXPECT_TRUE(dtls_replay_check(&k, 99));
  // 100 - 37 = 63 is the oldest position a 64-bit window can hold.
  EXPECT_TRUE(dtls_replay_check(&k, 37));
  EXPECT_FALSE(dtls_replay_check(&k, 36));  // 64 below the highest
  dtls_replay_update(&k, 99);
  EXPECT_FALSE(dtls_replay_check(&k, 99));
  // From 100 to 200 shifts every old bit out, leaving only the bit for 200 itself. 199 is then
  // unseen, while 100 is too far back.
  dtls_replay_update(&k, 200);  // a jump of 64 or more clears the window
  EXPECT_EQ(k.window, 1u);
  EXPECT_TRUE(dtls_replay_check(&k, 199));
  EXPECT_FALSE(dtls_replay_check(&k, 100));
}

// Sends an alert record of the given level and description from a to b.
void send_alert(Conn& a, Conn& b, u8 level, u8 description) {
  u8 buf[256];
  // The payload is sealed in place: it must start right after the header, whose size depends on
  // version and epoch, and buf needs room behind it for the tag. Content type 21 is alert.
  u64 epoch = a.c->send_app.epoch;
  u32 h = dtls_header_size(a.c, epoch);
  buf[h] = level;
  buf[h + 1] = description;
  u32 n = dtls_seal_record(a.c, epoch, 21, buf, 2, nullptr);
  dtls_input(b.c, buf, n, 0);
}

TEST(DtlsRecord, Alerts) {
  // A warning such as 42 is ignored under DTLS 1.2 but fails the connection under 1.3, where the
  // level does not count. user_canceled (90) is ignored in both versions, even at level 2, and
  // close_notify (0) closes.
  struct AlertCase {
    u16 version;
    u8 level, description;
    u32 state;
  } cases[] = {
      {DTLS_VERSION_12, 1, 42, DTLS_STATE_CONNECTED}, {DTLS_VERSION_13, 1, 42, DTLS_STATE_FAILED},
      {DTLS_VERSION_13, 1, 90, DTLS_STATE_CONNECTED}, {DTLS_VERSION_12, 2, 90, DTLS_STATE_CONNECTED},
      {DTLS_VERSION_12, 2, 40, DTLS_STATE_FAILED},    {DTLS_VERSION_13, 1, 0, DTLS_STATE_CLOSED},
  };
  for (const AlertCase& t : cases) {
    Conn a(0), b(1);
    connect(a.c, t.version, 0);
    connect(b.c, t.version, 0);
    send_alert(a, b, t.level, t.description);
    EXPECT_EQ(dtls_state(b.c), t.state) << t.version << " " << (int)t.level << " " << (int)t.description;
    if (t.state == DTLS_STATE_FAILED) {
      EXPECT_STREQ(dtls_error_text(b.c), "peer sent an alert");
      EXPECT_EQ(b.c->last_alert, t.description);
      EXPECT_TRUE(drain(b.c).empty());  // nothing is sent back
    }
  }
}

TEST(DtlsRecord, CloseAndSealRefusals) {
  Conn a(0), b(1);
  u8 buf[2048];
  EXPECT_EQ(dtls_seal(a.c, (const u8*)"x", 1, buf, sizeof buf, 0), 0u);  // before the handshake
  connect(a.c, DTLS_VERSION_13, 0);
  connect(b.c, DTLS_VERSION_13, 0);
  // Two bytes of data need 2 + 22 = 24 bytes; one byte less is refused with 0 and nothing partial.
  EXPECT_EQ(dtls_seal(a.c, (const u8*)"xy", 2, buf, 2 + 21, 0), 0u);  // no room
  EXPECT_EQ(dtls_seal(a.c, (const u8*)"xy", 2, buf, 2 + 22, 0), 24u);
  dtls_close(a.c);
  // The second close must not queue another close_notify; the single datagram drained below shows
  // it.
  dtls_close(a.c);
  EXPECT_EQ(dtls_seal(a.c, (const u8*)"x", 1, buf, sizeof buf, 0), 0u);
  EXPECT_EQ(dtls_next_timeout(a.c), ~0ull);
  // The close_notify does not fit 20 bytes, stays pending and goes out once.
  EXPECT_EQ(dtls_poll_output(a.c, buf, 20), 0u);
  std::vector<Datagram> out = drain(a.c);
  ASSERT_EQ(out.size(), 1u);
  // A two-byte alert plus the DTLS 1.3 overhead.
  EXPECT_EQ(out[0].size(), 2u + 22u);
  deliver(b.c, out[0], 0);
  EXPECT_EQ(dtls_state(b.c), DTLS_STATE_CLOSED);
  // An orderly close leaves no error text, unlike a failure.
  EXPECT_EQ(dtls_error_text(b.c), nullptr);
}

TEST(DtlsRecord, ContentTypeMissingFailsAndPaddingIsStripped) {
  Conn a(0), b(1);
  connect(a.c, DTLS_VERSION_13, 1);
  connect(b.c, DTLS_VERSION_13, 1);
  // Padding: content "pad", type 23, three zero bytes, sealed as if the type were 0.
  u8 buf[256];
  // Offset 5 is the DTLS 1.3 header size. The receiver skips zeros from the end and takes the
  // first non-zero byte, here 0x17 (23, application data), as the content type.
  memcpy(buf + 5, "pad\x17\0\0", 6);
  u32 n = dtls_seal_record(a.c, 3, 0, buf, 6, nullptr);  // type byte 0 appended: more padding
  dtls_input(b.c, buf, n, 0);
  ASSERT_EQ(b.sink.data.size(), 1u);
  EXPECT_EQ(text_of(b.sink.data[0]), "pad");
  // Four zeros and the appended type 0 leave no non-zero byte to find, so the record has no
  // content type. Alert 10 is unexpected_message.
  memset(buf + 5, 0, 4);
  n = dtls_seal_record(a.c, 3, 0, buf, 4, nullptr);
  dtls_input(b.c, buf, n, 0);
  EXPECT_EQ(dtls_state(b.c), DTLS_STATE_FAILED);
  EXPECT_STREQ(dtls_error_text(b.c), "record without a content type");
  EXPECT_EQ(b.c->alert_to_send, 10);
}

// --- Independent opening with OpenSSL

std::vector<u8> openssl_expand_label(const u8* secret, const char* label, size_t length) {
  // Performs HKDF-Expand-Label with an empty context. The traffic secret is already a pseudorandom
  // key, so the extract step is left out, and the prefix is "dtls13" without a trailing space,
  // where TLS has "tls13 ".
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char*)"SHA256", 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, (void*)secret, 32),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, (void*)"dtls13", 6),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, (void*)label, strlen(label)),
      OSSL_PARAM_construct_end()};
  std::vector<u8> out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), length, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// AEAD open with OpenSSL; empty on a bad tag.
std::vector<u8> openssl_open(bool chacha, const std::vector<u8>& key, const u8* nonce, const u8* ad, size_t ad_len,
                             const u8* ct, size_t len, const u8* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, chacha ? EVP_chacha20_poly1305() : EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  // The nonce length has to be set between choosing the cipher and supplying key and nonce.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce);
  int n = 0;
  // A null output buffer marks this input as associated data, which must precede the ciphertext.
  EVP_DecryptUpdate(ctx, nullptr, &n, ad, (int)ad_len);
  std::vector<u8> out(len + 16);
  EVP_DecryptUpdate(ctx, out.data(), &n, ct, (int)len);
  // The expected tag has to be set before the final call, which compares it and fails on a
  // mismatch. The plaintext written until then is discarded in that case.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, (void*)tag);
  int m = 0;
  int ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return {};
  out.resize(n + m);
  return out;
}

TEST(DtlsRecord, Dtls13RecordsOpenWithOpenSslFromTheSecret) {
  for (u32 chacha : {0u, 1u}) {
    Conn a(0);
    connect(a.c, DTLS_VERSION_13, chacha);
    const u8* secret = a.c->send_app.secret;
    // The record number key has the same length as the write key: 32 bytes for ChaCha20, 16 for
    // AES-128.
    size_t kl = chacha ? 32 : 16;
    std::vector<u8> key = openssl_expand_label(secret, "key", kl);
    std::vector<u8> iv = openssl_expand_label(secret, "iv", 12);
    std::vector<u8> sn = openssl_expand_label(secret, "sn", kl);
    for (u64 number = 0; number < 3; ++number) {
      Datagram d = seal(a.c, "record " + std::to_string(number));
      // 0x2C is the unified header with a 16-bit record number and a length field, without a
      // connection ID. The low two bits carry the epoch, here 3.
      ASSERT_EQ(d[0], 0x2C | 3);
      EXPECT_EQ((size_t)((d[3] << 8) | d[4]), d.size() - 5);
      // Record-number mask from the first 16 ciphertext bytes.
      u8 mask[16];
      int n = 0;
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      if (chacha) {
        static const u8 zero[16] = {};
        // Encrypting zeros yields the bare keystream, whose first bytes are the mask. AES instead
        // encrypts the 16-byte ciphertext sample as a single block.
        EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, sn.data(), d.data() + 5);  // counter ‖ nonce
        EVP_EncryptUpdate(ctx, mask, &n, zero, 16);
      } else {
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, sn.data(), nullptr);
        EVP_EncryptUpdate(ctx, mask, &n, d.data() + 5, 16);
      }
      EVP_CIPHER_CTX_free(ctx);
      u8 header[5];
      memcpy(header, d.data(), 5);
      // Only the two number bytes are masked. The AEAD's associated data is the header with the
      // plain number, so it has to be restored before opening.
      header[1] ^= mask[0];
      header[2] ^= mask[1];
      EXPECT_EQ((u64)((header[1] << 8) | header[2]), number);
      u8 nonce[12];
      memcpy(nonce, iv.data(), 12);
      // The number is XORed into the end of the IV; below 3 it touches just the last byte.
      nonce[11] ^= (u8)number;
      std::vector<u8> pt =
          openssl_open(chacha, key, nonce, header, 5, d.data() + 5, d.size() - 5 - 16, d.data() + d.size() - 16);
      ASSERT_FALSE(pt.empty());
      // The true content type is the last byte inside the encryption, and the visible header does
      // not show it.
      EXPECT_EQ(pt.back(), 23);
      EXPECT_EQ(std::string(pt.begin(), pt.end() - 1), "record " + std::to_string(number));
    }
  }
}

TEST(DtlsRecord, Dtls12RecordsOpenWithOpenSslFromTheKeyBlock) {
  for (u32 chacha : {0u, 1u}) {
    Conn a(0);
    connect(a.c, DTLS_VERSION_12, chacha);
    // The key block from the master secret with OpenSSL's TLS 1.2 PRF.
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    // The seed is the 13-byte label, then the server random, then the client random; key expansion
    // uses this order, the reverse of the one for the master secret.
    u8 seed[13 + 64];
    memcpy(seed, "key expansion", 13);
    memcpy(seed + 13, a.c->server_random, 32);
    memcpy(seed + 45, a.c->client_random, 32);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char*)"SHA256", 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, a.c->master_secret, 48),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
                           OSSL_PARAM_construct_end()};
    // Two keys and two IVs without MAC keys: 2 x 32 + 2 x 12 = 88 for ChaCha20-Poly1305, 2 x 16 +
    // 2 x 4 = 40 for AES-GCM.
    size_t total = chacha ? 88 : 40;
    std::vector<u8> block(total);
    ASSERT_EQ(EVP_KDF_derive(kctx, block.data(), total, params), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    size_t kl = chacha ? 32 : 16;
    std::vector<u8> key(block.begin(), block.begin() + kl);  // client write key
    // Both write keys come before the IVs, so the client IV starts after two key lengths.
    const u8* civ = block.data() + 2 * kl;
    for (u64 number = 0; number < 2; ++number) {
      Datagram d = seal(a.c, "twelve");
      EXPECT_EQ(d[0], 23);
      // Bytes 3 and 4 hold the epoch, 1 after the handshake, and bytes 5 to 10 the 48-bit number.
      EXPECT_EQ(d[3], 0);
      EXPECT_EQ(d[4], 1);
      EXPECT_EQ(d[10], number);
      u8 ad[13];
      // The associated data is epoch and number, type, version 0xFEFD and the plaintext length 6,
      // not the larger length written in the record header.
      memcpy(ad, d.data() + 3, 8);
      ad[8] = 23, ad[9] = 0xFE, ad[10] = 0xFD, ad[11] = 0, ad[12] = 6;
      u8 nonce[12];
      size_t off = 13;
      if (chacha) {
        memcpy(nonce, civ, 12);
        // ChaCha20-Poly1305 sends no nonce: epoch and number are XORed into the last 8 bytes of
        // the 12-byte IV.
        for (int i = 0; i < 8; ++i) nonce[4 + i] ^= d[3 + i];
      } else {
        memcpy(nonce, civ, 4);
        memcpy(nonce + 4, d.data() + 13, 8);
        EXPECT_EQ(0, memcmp(d.data() + 13, d.data() + 3, 8));  // explicit nonce = epoch ‖ number
        // The 8-byte explicit nonce sits between the 13-byte header and the ciphertext.
        off = 21;
      }
      std::vector<u8> pt = openssl_open(chacha, key, nonce, ad, 13, d.data() + off, 6, d.data() + off + 6);
      EXPECT_EQ(text_of(pt), "twelve");
    }
  }
}

TEST(DtlsRecord, MalformedHeadersEndTheDatagram) {
  Conn a(0), b(1);
  connect(a.c, DTLS_VERSION_12, 0);
  connect(b.c, DTLS_VERSION_12, 0);
  // Appended behind each malformed header, this valid record would show up in the sink if parsing
  // went on past the error. As it is never opened there, its number is still unused for the last
  // check.
  Datagram good = seal(a.c, "ok");
  std::vector<Datagram> bad = {
      {22, 0xFF, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // version byte
      {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},  // length past the datagram
      {0x2C, 0, 0, 0, 0},                              // unified header under DTLS 1.2
  };
  for (Datagram d : bad) {
    d.insert(d.end(), good.begin(), good.end());
    deliver(b.c, d, 0);
  }
  EXPECT_TRUE(b.sink.data.empty());
  // A record under an unknown epoch is skipped and the next one is opened.
  Datagram skip = seal(a.c, "skip");
  // Changes the low epoch byte from 1 to 7. The header stays well formed, so its length still
  // leads to the next record.
  skip[4] = 7;
  skip.insert(skip.end(), good.begin(), good.end());
  deliver(b.c, skip, 0);
  ASSERT_EQ(b.sink.data.size(), 1u);
  EXPECT_EQ(text_of(b.sink.data[0]), "ok");
}

}  // namespace
