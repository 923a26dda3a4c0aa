// PEM armour and the PKCS#12 writer, read back by OpenSSL and python3-cryptography.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/net/x509/x509_test_util.h"

using namespace x509test;

namespace {

std::vector<u8> decode(const std::string& text, const char* label, u32 index = 0, u32 capacity = 4096) {
  std::vector<u8> out(capacity);
  u32 n = pem_decode(text.data(), (u32)text.size(), label, index, out.data(), capacity);
  out.resize(n);
  return out;
}

TEST(Pem, DecodeCases) {
  const std::string hello = "aGVsbG8gd29ybGQ=";  // "hello world"
  const std::string block = "-----BEGIN CERTIFICATE-----\n" + hello + "\n-----END CERTIFICATE-----\n";
  const std::vector<u8> hw = bytes_of("hello world");
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"aGVsbG8g\r\nd29ybGQ=\r\n", true},
      {"aGVsbG8g\td29y bGQ=", true},
      {"aGVsbG8gd29ybGQ", true},  // no padding
      {"aGVs=bG8gd29ybGQ", false},
      {"aGVsbG8gd29ybGQ===", false},
      {"aGVsbG8g-d29ybGQ=", false},
  };
  for (auto& c : cases) {
    std::string text = "-----BEGIN CERTIFICATE-----\r\n" + c.body + "\r\n-----END CERTIFICATE-----\r\n";
    std::vector<u8> got = decode(text, "CERTIFICATE");
    if (c.ok) {
      EXPECT_EQ(got, hw) << c.body;
    } else {
      EXPECT_TRUE(got.empty()) << c.body;
    }
  }
  std::string two = "junk\n" + block + "between\n" +
                    "-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(decode(two, "CERTIFICATE", 0), hw);
  EXPECT_EQ(decode(two, "CERTIFICATE", 1), bytes_of("abc"));
  EXPECT_TRUE(decode(two, "CERTIFICATE", 2).empty());
  EXPECT_TRUE(decode(block, "CERTIFICATE", 0, 10).empty());  // does not fit
  EXPECT_EQ(decode(block, "CERTIFICATE", 0, 11), hw);
  std::string keys = "-----BEGIN EC PRIVATE KEY-----\nYWJj\n-----END EC PRIVATE KEY-----\n";
  EXPECT_TRUE(decode(keys, "PRIVATE KEY").empty());
  EXPECT_EQ(decode(keys, "EC PRIVATE KEY"), bytes_of("abc"));
  keys += "-----BEGIN PRIVATE KEY-----\nZGVm\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(decode(keys, "PRIVATE KEY"), bytes_of("def"));
  // A legacy encrypted block's header lines make it fail.
  EXPECT_TRUE(decode("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nYWJj\n-----END RSA PRIVATE KEY-----\n",
                     "RSA PRIVATE KEY")
                  .empty());
}

TEST(Pem, EncodeRoundTripsAndRefusesShortOutput) {
  for (u32 n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 700u}) {
    std::vector<u8> der(n);
    for (u32 i = 0; i < n; i++) der[i] = (u8)(i * 37 + 1);
    std::string text(4096, '\0');
    u32 len = net_pem_encode("CERTIFICATE", der.data(), n, text.data(), (u32)text.size());
    ASSERT_GT(len, 0u);
    text.resize(len);
    EXPECT_EQ(decode(text, "CERTIFICATE", 0, 4096), der) << n;
    size_t line = 0;
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '\n') {
        EXPECT_LE(i - line, 64u);
        line = i + 1;
      }
    }
    EXPECT_EQ(text.back(), '\n');
    // Exactly the text's length fits; one byte less gives 0 instead of a block missing lines.
    std::string exact(len, '\0');
    EXPECT_EQ(net_pem_encode("CERTIFICATE", der.data(), n, exact.data(), len), len);
    EXPECT_EQ(exact, text);
    EXPECT_EQ(net_pem_encode("CERTIFICATE", der.data(), n, exact.data(), len - 1), 0u);
  }
  // OpenSSL reads what we armour.
  TempDir dir;
  CryptoRng rng;
  ASSERT_TRUE(crypto_rng_init(&rng));
  u8 scalar[32], point[65], sec1[121];
  ASSERT_TRUE(p256_keygen(&rng, scalar, point));
  ASSERT_EQ(x509_write_ec_sec1(scalar, sec1, sizeof sec1), 121u);
  write_file(dir.file("k.pem"), pem_text("EC PRIVATE KEY", std::vector<u8>(sec1, sec1 + 121)));
  std::string out;
  EXPECT_EQ(sh(dir, "openssl ec -in k.pem -check -noout", &out), 0) << out;
}

struct Pfx {
  std::vector<std::vector<u8>> certs;
  std::vector<u8> pkcs8;
  std::vector<u8> pfx;
};

Pfx make_pfx(CryptoRng* rng, u32 chain, const char* password) {
  Pfx p;
  u8 scalar[32], point[65];
  p256_keygen(rng, scalar, point);
  u64 now = (u64)time(nullptr);
  for (u32 i = 0; i < chain; i++) {
    u8 s2[32], p2[65], der[1024];
    if (i) p256_keygen(rng, s2, p2);
    std::string name = i == 0 ? "leaf.example" : "ca" + std::to_string(i);
    u32 n = x509_write_self_signed(i ? s2 : scalar, i ? p2 : point, name.c_str(), now - 60, 86400, rng, der, sizeof der);
    p.certs.emplace_back(der, der + n);
  }
  u8 p8[138];
  x509_write_ec_pkcs8(scalar, p8, sizeof p8);
  p.pkcs8.assign(p8, p8 + 138);
  std::vector<NetBytes> list;
  for (auto& c : p.certs) list.push_back(NetBytes{c.data(), (u32)c.size()});
  p.pfx.resize(8192);
  u32 n = pkcs12_write(list.data(), chain, p8, 138, password, rng, p.pfx.data(), (u32)p.pfx.size());
  p.pfx.resize(n);
  return p;
}

TEST(Pkcs12, ReadByOpensslAndPython) {
  TempDir dir;
  CryptoRng rng;
  ASSERT_TRUE(crypto_rng_init(&rng));
  Pfx p = make_pfx(&rng, 3, PKCS12_DEFAULT_PASSWORD);
  ASSERT_FALSE(p.pfx.empty());
  write_file(dir.file("a.p12"), std::string(p.pfx.begin(), p.pfx.end()));
  std::string out;
  ASSERT_EQ(sh(dir, "openssl pkcs12 -in a.p12 -info -noout -passin pass:pk-vol-brim", &out), 0) << out;
  EXPECT_NE(out.find("MAC: sha256, Iteration 2048"), std::string::npos) << out;
  EXPECT_NE(out.find("Shrouded Keybag: PBES2, PBKDF2, AES-256-CBC, Iteration 2048, PRF hmacWithSHA256"),
            std::string::npos)
      << out;
  EXPECT_NE(sh(dir, "openssl pkcs12 -in a.p12 -info -noout -passin pass:wrong", &out), 0);

  ASSERT_EQ(sh(dir, "openssl pkcs12 -in a.p12 -nodes -passin pass:pk-vol-brim -out all.pem", &out), 0) << out;
  std::string all = read_file(dir.file("all.pem"));
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(pem_file(dir.file("all.pem"), "CERTIFICATE", i), p.certs[i]) << i;
  std::vector<u8> key = pem_file(dir.file("all.pem"), "PRIVATE KEY");
  EXPECT_EQ(key, p.pkcs8);
  // localKeyId on the first certificate bag and the key bag only, both the leaf's SHA-256.
  u8 digest[32];
  sha256(p.certs[0].data(), (u32)p.certs[0].size(), digest);
  std::string id_hex;
  for (u32 i = 0; i < 32; i++) {
    char b[4];
    snprintf(b, sizeof b, "%02X%s", digest[i], i < 31 ? " " : "");
    id_hex += b;
  }
  size_t count = 0;
  for (size_t at = all.find("localKeyID: " + id_hex); at != std::string::npos;
       at = all.find("localKeyID: " + id_hex, at + 1))
    count++;
  EXPECT_EQ(count, 2u) << all;
  size_t first_cert = all.find("BEGIN CERTIFICATE"), key_at = all.find("BEGIN PRIVATE KEY");
  size_t first_id = all.find("localKeyID"), second_id = all.find("localKeyID", first_id + 1);
  EXPECT_TRUE((first_id < first_cert) && (key_at != std::string::npos)) << all;
  EXPECT_TRUE(second_id < key_at || second_id < first_cert) << all;
  EXPECT_EQ(all.find("localKeyID", second_id + 1), std::string::npos);

  write_file(dir.file("load.py"),
             "import sys\n"
             "from cryptography.hazmat.primitives.serialization import pkcs12\n"
             "k, c, extra = pkcs12.load_key_and_certificates(open(sys.argv[1], 'rb').read(), sys.argv[2].encode())\n"
             "print(k.curve.name, c.subject.rfc4514_string(), len(extra))\n");
  ASSERT_EQ(sh(dir, "/usr/bin/python3 load.py a.p12 pk-vol-brim", &out), 0) << out;
  EXPECT_NE(out.find("secp256r1 CN=leaf.example 2"), std::string::npos) << out;

  // A password beyond ASCII is converted UTF-8 to BMPString as OpenSSL's importer does.
  const char* utf8_password = "p\xC3\xA4ss-w\xC3\xB6rd-\xE2\x82\xAC";
  Pfx q = make_pfx(&rng, 1, utf8_password);
  ASSERT_FALSE(q.pfx.empty());
  write_file(dir.file("u.p12"), std::string(q.pfx.begin(), q.pfx.end()));
  write_file(dir.file("pw.txt"), std::string(utf8_password) + "\n");
  ASSERT_EQ(sh(dir, "openssl pkcs12 -in u.p12 -nodes -passin file:pw.txt -out u.pem", &out), 0) << out;
  EXPECT_EQ(pem_file(dir.file("u.pem"), "PRIVATE KEY"), q.pkcs8);
  ASSERT_EQ(sh(dir, std::string("/usr/bin/python3 load.py u.p12 '") + utf8_password + "'", &out), 0) << out;

  // One byte short of the result: 0. No certificates or an empty key: 0.
  std::vector<NetBytes> list;
  for (auto& c : p.certs) list.push_back(NetBytes{c.data(), (u32)c.size()});
  std::vector<u8> buf(p.pfx.size());
  EXPECT_EQ(pkcs12_write(list.data(), 3, p.pkcs8.data(), 138, "x", &rng, buf.data(), (u32)buf.size()), buf.size());
  EXPECT_EQ(pkcs12_write(list.data(), 3, p.pkcs8.data(), 138, "x", &rng, buf.data(), (u32)buf.size() - 1), 0u);
  EXPECT_EQ(pkcs12_write(list.data(), 0, p.pkcs8.data(), 138, "x", &rng, buf.data(), (u32)buf.size()), 0u);
  EXPECT_EQ(pkcs12_write(list.data(), 3, p.pkcs8.data(), 0, "x", &rng, buf.data(), (u32)buf.size()), 0u);
}

TEST(Pkcs12, KdfsMatchOpenssl) {
  TempDir dir;
  const u8 salt[16] = {0x0a, 0x58, 0xCF, 0x64, 0x53, 0x0D, 0x82, 0x3F, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  std::string salt_hex = hex(salt, 16);
  struct Case {
    const char* password;
    u32 iterations;
  } cases[] = {{"pk-vol-brim", 2048}, {"smeg", 1}, {"a-much-longer-password-that-spans-past-one-block-of-64", 3}};
  for (auto& c : cases) {
    u8 ours[32];
    ASSERT_TRUE(pkcs12_kdf(c.password, salt, 16, c.iterations, 3, ours));
    std::string out;
    // OpenSSL's PKCS12KDF takes the password already as a BMPString with its terminator.
    std::string bmp_hex;
    for (const char* p = c.password; *p; p++) bmp_hex += "00" + hex((const u8*)p, 1);
    bmp_hex += "0000";
    ASSERT_EQ(sh(dir, std::string("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:") + bmp_hex +
                          " -kdfopt hexsalt:" + salt_hex + " -kdfopt iter:" + std::to_string(c.iterations) +
                          " -kdfopt id:3 PKCS12KDF",
                 &out),
              0)
        << out;
    std::string expect = out.substr(0, out.find('\n'));
    expect.erase(std::remove(expect.begin(), expect.end(), ':'), expect.end());
    for (char& ch : expect) ch = (char)tolower(ch);
    EXPECT_EQ(hex(ours, 32), expect) << c.password;

    pkcs12_pbkdf2_sha256(c.password, (u32)strlen(c.password), salt, 16, c.iterations, ours);
    ASSERT_EQ(sh(dir, std::string("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:") + c.password +
                          " -kdfopt hexsalt:" + salt_hex + " -kdfopt iter:" + std::to_string(c.iterations) + " PBKDF2",
                 &out),
              0)
        << out;
    expect = out.substr(0, out.find('\n'));
    expect.erase(std::remove(expect.begin(), expect.end(), ':'), expect.end());
    for (char& ch : expect) ch = (char)tolower(ch);
    EXPECT_EQ(hex(ours, 32), expect) << c.password;
  }
  u8 out[32];
  EXPECT_FALSE(pkcs12_kdf("bad\xC3", salt, 16, 1, 3, out));  // cut UTF-8
}

}  // namespace
