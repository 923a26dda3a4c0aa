// The key schedule against RFC 8448 section 3, OpenSSL's TLS13-KDF and the CertificateVerify
// digest checked by openssl pkeyutl.
#include <algorithm>

#include "lib/net/tls13/tls13_test_util.h"

using namespace tlstest;

namespace {

// Reads one vector per line as a name, a space and hex digits. Callers look names up with
// operator[], which yields an empty vector for a missing name instead of failing.
std::map<std::string, std::vector<u8>> rfc8448() {
  std::map<std::string, std::vector<u8>> m;
  std::string text = read_file(data_file("tls13/rfc8448_section3.txt"));
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    // Without a final newline nl is npos: substr clips the line to the end of the text and this
    // ends the loop, where npos + 1 would wrap to 0 and start over.
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    m[line.substr(0, sp)] = unhex(line.substr(sp + 1));
  }
  return m;
}

// Brings the first output line into the form hex() gives, so 1F:36 becomes 1f36.
std::string openssl_out_hex(const std::string& out) {
  std::string h = out.substr(0, out.find('\n'));
  h.erase(std::remove(h.begin(), h.end(), ':'), h.end());
  for (char& c : h) c = (char)tolower(c);
  return h;
}

// The vectors run in parallel: secrets[i] was logged under labels[i].
struct KeyLog {
  std::vector<std::string> labels;
  std::vector<std::vector<u8>> secrets;
};
void key_log(void* user, const char* label, const u8*, const u8* secret, u32 n) {
  KeyLog* k = (KeyLog*)user;
  k->labels.push_back(label);
  k->secrets.emplace_back(secret, secret + n);
}

TEST(Tls13Schedule, ExpandLabelInfoBytes) {
  // HMAC(secret, info || 01) with the info spelled out must equal the Expand-Label output.
  u8 secret[32];
  for (u32 i = 0; i < 32; i++) secret[i] = (u8)(i * 7);
  // The output length 16 as two bytes, then the length of the full label: 6 for the prefix plus 8
  // for quic key is 14, or 0x0e.
  std::vector<u8> info = {0x00, 0x10, 0x0e};
  for (char c : std::string("tls13 quic key")) info.push_back((u8)c);
  // An empty context is still encoded, as a zero length byte. The 01 after it is the HKDF block
  // counter, not part of the info.
  info.push_back(0x00);
  info.push_back(0x01);
  u8 expect[32], got[16];
  hmac_sha256(secret, 32, info.data(), info.size(), expect);
  tls13_hkdf_expand_label("tls13 ", secret, "quic key", nullptr, 0, got, 16);
  EXPECT_EQ(hex(got, 16), hex(expect, 16));

  static const u8 kEmpty[32] = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  // Here the output length is 32 and the label 6 + 7 = 13 bytes, 0x0d; the context puts its own
  // length byte 0x20 before its 32 bytes.
  info = {0x00, 0x20, 0x0d};
  for (char c : std::string("tls13 derived")) info.push_back((u8)c);
  info.push_back(0x20);
  info.insert(info.end(), kEmpty, kEmpty + 32);
  info.push_back(0x01);
  u8 derived[32];
  hmac_sha256(secret, 32, info.data(), info.size(), expect);
  tls13_hkdf_expand_label("tls13 ", secret, "derived", kEmpty, 32, derived, 32);
  EXPECT_EQ(hex(derived, 32), hex(expect, 32));

  // A second block carries counter 02 after the first block.
  u8 two[40];
  // 40 bytes take 32 from the first SHA-256 block and 8 from the second. The requested length is
  // part of the info (0x28), so these bytes do not extend the 16-byte key above.
  tls13_hkdf_expand_label("tls13 ", secret, "quic key", nullptr, 0, two, 40);
  info = {0x00, 0x28, 0x0e};
  for (char c : std::string("tls13 quic key")) info.push_back((u8)c);
  info.push_back(0x00);
  // HKDF feeds the previous block back in: block two is HMAC(secret, block one || info || 02).
  std::vector<u8> second(two, two + 32);
  second.insert(second.end(), info.begin(), info.end());
  second.push_back(0x02);
  hmac_sha256(secret, 32, second.data(), second.size(), expect);
  EXPECT_EQ(hex(two + 32, 8), hex(expect, 8));

  // RFC 9001 appendix A: the client Initial secret's packet key.
  std::vector<u8> client_in = unhex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  tls13_hkdf_expand_label("tls13 ", client_in.data(), "quic key", nullptr, 0, got, 16);
  EXPECT_EQ(hex(got, 16), "1f369613dd76d5467730efcbe3b1a22d");
}

TEST(Tls13Schedule, ExpandLabelEqualsOpensslTls13Kdf) {
  TempDir dir;
  u8 secret[32];
  for (u32 i = 0; i < 32; i++) secret[i] = (u8)(0xA0 + i);
  struct Case {
    const char* prefix;
    const char* label;
    std::vector<u8> context;
    u32 length;
  } cases[] = {
      {"tls13 ", "c hs traffic", std::vector<u8>(32, 0x5A), 32},
      {"tls13 ", "quic iv", {}, 12},
      {"dtls13", "finished", {}, 32},
      {"dtls13", "sn", {1, 2, 3}, 48},
  };
  for (auto& c : cases) {
    std::vector<u8> ours(c.length);
    tls13_hkdf_expand_label(c.prefix, secret, c.label, c.context.data(), (u32)c.context.size(), ours.data(), c.length);
    // Prefix and label go in as hex, which keeps the trailing space of "tls13 " intact through the
    // shell. Both prefixes are 6 bytes long.
    std::string cmd = "openssl kdf -keylen " + std::to_string(c.length) +
                      " -kdfopt digest:SHA256 -kdfopt mode:EXPAND_ONLY -kdfopt hexkey:" + hex(secret, 32) +
                      " -kdfopt hexprefix:" + hex((const u8*)c.prefix, 6) + " -kdfopt hexlabel:" +
                      hex((const u8*)c.label, strlen(c.label)) +
                      (c.context.empty() ? std::string() : " -kdfopt hexdata:" + hex(c.context.data(), c.context.size())) +
                      " TLS13-KDF";
    std::string out;
    ASSERT_EQ(sh(dir, cmd, &out), 0) << out;
    EXPECT_EQ(hex(ours.data(), ours.size()), openssl_out_hex(out)) << c.prefix << c.label;
  }
}

TEST(Tls13Schedule, Rfc8448Section3) {
  auto v = rfc8448();
  // The test reads fourteen names; checking the count first exposes a short file before operator[]
  // starts adding empty entries.
  ASSERT_EQ(v.size(), 14u);
  for (int server = 0; server < 2; server++) {
    SCOPED_TRACE(server ? "server" : "client");
    Tls13Conn conn{};
    KeyLog log;
    conn.config.is_server = (u32)server;
    conn.config.key_log = key_log;
    conn.config.key_log_user = &log;
    sha256_init(&conn.transcript);
    sha256_update(&conn.transcript, v["client_hello"].data(), v["client_hello"].size());
    sha256_update(&conn.transcript, v["server_hello"].data(), v["server_hello"].size());
    // The handshake secrets depend on the hash of ClientHello and ServerHello, so exactly these
    // two are in the transcript at this point.
    tls13_derive_handshake_secrets(&conn, v["shared_secret"].data(), 32);
    EXPECT_EQ(hex(conn.handshake_secret, 32), hex(v["handshake_secret"].data(), 32));
    // Index 0 holds the handshake secrets and index 1 the application ones. client_hs is used
    // again after the application secrets exist, so index 0 must survive that step.
    const u8* mine_hs = conn.write_secrets[0];
    const u8* peer_hs = conn.read_secrets[0];
    const u8* client_hs = server ? peer_hs : mine_hs;
    const u8* server_hs = server ? mine_hs : peer_hs;
    EXPECT_EQ(hex(client_hs, 32), hex(v["client_handshake_traffic"].data(), 32));
    EXPECT_EQ(hex(server_hs, 32), hex(v["server_handshake_traffic"].data(), 32));
    EXPECT_EQ(conn.read_ready, (u32)TLS13_READY_HANDSHAKE);

    for (const char* m : {"encrypted_extensions", "certificate", "certificate_verify"})
      sha256_update(&conn.transcript, v[m].data(), v[m].size());
    // The server's Finished verify data, then the client's after it.
    u8 hash[32], mac[32];
    // The server's Finished covers the messages through CertificateVerify. Taking the hash must
    // leave the transcript open, as another message is added afterwards.
    tls13_transcript_hash(&conn, hash);
    tls13_finished_mac(server_hs, hash, mac);
    // The first 4 bytes are the handshake header, type and 24-bit length; the 32-byte MAC follows.
    EXPECT_EQ(hex(mac, 32), hex(v["server_finished"].data() + 4, 32));
    WireReader fin = wire_reader(v["server_finished"].data() + 4, 32);
    EXPECT_TRUE(tls13_check_finished(&conn, &fin, server_hs, hash));
    // The message goes in with its header, and before the application secrets, which are derived
    // from the transcript through the server's Finished.
    sha256_update(&conn.transcript, v["server_finished"].data(), v["server_finished"].size());
    tls13_derive_application_secrets(&conn);
    EXPECT_EQ(hex(conn.master_secret, 32), hex(v["master_secret"].data(), 32));
    const u8* client_ap = server ? conn.read_secrets[1] : conn.write_secrets[1];
    const u8* server_ap = server ? conn.write_secrets[1] : conn.read_secrets[1];
    EXPECT_EQ(hex(client_ap, 32), hex(v["client_application_traffic"].data(), 32));
    EXPECT_EQ(hex(server_ap, 32), hex(v["server_application_traffic"].data(), 32));
    tls13_transcript_hash(&conn, hash);
    tls13_finished_mac(client_hs, hash, mac);
    EXPECT_EQ(hex(mac, 32), hex(v["client_finished"].data() + 4, 32));

    // The key log: four calls in the order of the Part, each 32 bytes.
    std::vector<std::string> order = {"SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_HANDSHAKE_TRAFFIC_SECRET",
                                      "SERVER_TRAFFIC_SECRET_0", "CLIENT_TRAFFIC_SECRET_0"};
    EXPECT_EQ(log.labels, order);
    ASSERT_EQ(log.secrets.size(), 4u);
    EXPECT_EQ(log.secrets[3], v["client_application_traffic"]);
  }
}

TEST(Tls13Schedule, FinishedChecks) {
  auto v = rfc8448();
  Tls13Conn conn{};
  u8 hash[32] = {1, 2, 3};
  u8 secret[32] = {9};
  u8 mac[33];
  tls13_finished_mac(secret, hash, mac);
  mac[32] = 0;
  // 50 is decode_error, for a body of the wrong length, and 51 is decrypt_error, for the right
  // length with a wrong MAC; 0 means accepted.
  struct Case {
    u32 length;
    int flip;
    u8 alert;
  } cases[] = {{31, 0, 50}, {33, 0, 50}, {32, 1, 51}, {32, 0, 0}};
  for (auto& c : cases) {
    // conn is shared by the cases, so an alert left by one would show up in the next.
    conn.alert = 0;
    u8 copy[33];
    memcpy(copy, mac, 33);
    if (c.flip) copy[5] ^= 1;
    WireReader r = wire_reader(copy, c.length);
    EXPECT_EQ(tls13_check_finished(&conn, &r, secret, hash), c.alert == 0);
    EXPECT_EQ(conn.alert, c.alert);
  }
}

TEST(Tls13Schedule, Rfc8448CertificateVerifyDigestUnderOpenssl) {
  auto v = rfc8448();
  TempDir dir;
  // The leaf from the Certificate message and the signature from CertificateVerify.
  const std::vector<u8>& cm = v["certificate"];
  // Offsets in the Certificate message: 4 header bytes, 1 for an empty request context, 3 for the
  // list length, then the 24-bit length of the first certificate at 8 to 10 and its DER from 11.
  u32 cert_len = ((u32)cm[8] << 16) | ((u32)cm[9] << 8) | cm[10];
  std::vector<u8> cert(cm.begin() + 11, cm.begin() + 11 + cert_len);
  const std::vector<u8>& cv = v["certificate_verify"];
  // 0x0804 is rsa_pss_rsae_sha256. Two bytes of signature length follow, so the signature starts
  // at 8; its 128 bytes mean a 1024-bit key.
  ASSERT_EQ(cv[4], 0x08);
  ASSERT_EQ(cv[5], 0x04);
  std::vector<u8> sig(cv.begin() + 8, cv.end());
  ASSERT_EQ(sig.size(), 128u);
  // CertificateVerify signs the transcript through Certificate, so the message itself stays out.
  Sha256Ctx t;
  sha256_init(&t);
  for (const char* m : {"client_hello", "server_hello", "encrypted_extensions", "certificate"})
    sha256_update(&t, v[m].data(), v[m].size());
  u8 hash[32], digest[32];
  sha256_final(&t, hash);
  tls13_cert_verify_digest(digest, hash, 1);
  write_file(dir.file("c.der"), std::string(cert.begin(), cert.end()));
  write_file(dir.file("sig.bin"), std::string(sig.begin(), sig.end()));
  write_file(dir.file("digest.bin"), std::string((char*)digest, 32));
  std::string out;
  ASSERT_EQ(sh(dir,
               "openssl x509 -inform DER -in c.der -pubkey -noout > pub.pem && "
               "openssl pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin "
               "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32",
               &out),
            0)
      << out;
  EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;
  // One digest byte changed: refused.
  digest[0] ^= 1;
  write_file(dir.file("digest.bin"), std::string((char*)digest, 32));
  EXPECT_NE(sh(dir, "openssl pkeyutl -verify -pubin -inkey pub.pem -in digest.bin -sigfile sig.bin "
                    "-pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32",
               &out),
            0);
  // Our RSA code refuses the 1024-bit key by design.
  const u8* n;
  u32 nl;
  u64 e;
  ASSERT_TRUE(x509_cert_rsa_key(cert.data(), (u32)cert.size(), &n, &nl, &e));
  // Undoes the flip, so the refusal below cannot come from a wrong digest.
  digest[0] ^= 1;
  EXPECT_FALSE(rsa_verify(n, nl, e, digest, sig.data(), (u32)sig.size()));
}

TEST(Tls13Schedule, ExpandLabelLimitsAreRulesOfUse) {
  u8 secret[32] = {}, out[16];
  // Without the trailing space the prefix has 5 characters instead of 6. EXPECT_DEATH matches the
  // message as a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(tls13_hkdf_expand_label("tls13", secret, "x", nullptr, 0, out, 16),
               "assert triggered: cstr_len\\(prefix\\) == 6");
}

}  // namespace
