// Certificates and keys read from what OpenSSL writes, and ours read by OpenSSL and
// python3-cryptography.
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/net/x509/x509_test_util.h"

using namespace x509test;

namespace {

TempDir* g_dir;

u64 parse_openssl_date(const std::string& out, const char* key) {
  size_t at = out.find(key);
  if (at == std::string::npos) return ~0ull;
  std::string v = out.substr(at + strlen(key), out.find('\n', at) - at - strlen(key));
  struct tm tm = {};
  if (!strptime(v.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return ~0ull;
  return (u64)timegm(&tm);
}

std::string source_file(const char* rel) { return std::string(QX_SOURCE_DIR) + "/" + rel; }

std::vector<u8> file_bytes(const std::string& path) { return bytes_of(read_file(path)); }

class X509Openssl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = new TempDir();
    std::string out;
    int rc = sh(*g_dir,
                "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key && "
                "openssl pkcs8 -topk8 -nocrypt -in ec.key -outform DER -out ec.p8.der && "
                "openssl ec -in ec.key -outform DER -out ec.sec1.der && "
                "openssl req -x509 -new -key ec.key -subj /CN=localhost -days 30 -out ec.crt && "
                "openssl req -new -key ec.key -subj /CN=v1 -out v1.csr && "
                "openssl x509 -req -in v1.csr -key ec.key -days 5 -out v1.crt && "
                "openssl ec -in ec.key -conv_form compressed -out ecc.key && "
                "openssl req -x509 -new -key ecc.key -subj /CN=c -days 3 -out ecc.crt && "
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout p384.key "
                "-subj /CN=p -days 3 -out p384.crt",
                &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() {
    delete g_dir;
    g_dir = nullptr;
  }
  std::string f(const char* name) { return g_dir->file(name); }
};

TEST_F(X509Openssl, EcKeysAndCertificatesFromOpenssl) {
  std::string out;
  ASSERT_EQ(sh(*g_dir, "openssl x509 -in v1.crt -noout -text | grep Version", &out), 0);
  EXPECT_NE(out.find("Version: 1"), std::string::npos) << out;  // no [0] element
  for (const char* name : {"ec.crt", "v1.crt"}) {
    SCOPED_TRACE(name);
    std::vector<u8> cert = pem_file(f(name), "CERTIFICATE");
    ASSERT_FALSE(cert.empty());
    u8 key[65];
    ASSERT_TRUE(x509_cert_p256_key(cert.data(), (u32)cert.size(), key));
    ASSERT_EQ(sh(*g_dir, std::string("openssl x509 -in ") + name + " -noout -pubkey -dates > o.txt", &out), 0) << out;
    std::vector<u8> spki = pem_file(f("o.txt"), "PUBLIC KEY");
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(0, memcmp(spki.data() + 26, key, 65));
    u64 nb, na;
    ASSERT_TRUE(x509_cert_validity(cert.data(), (u32)cert.size(), &nb, &na));
    std::string dates = read_file(f("o.txt"));
    EXPECT_EQ(nb, parse_openssl_date(dates, "notBefore="));
    EXPECT_EQ(na, parse_openssl_date(dates, "notAfter="));
    // The private key in all three containers gives the certificate's public key.
    for (const char* k : {"ec.p8.der", "ec.sec1.der"}) {
      std::vector<u8> der = file_bytes(f(k));
      u8 scalar[32], point[65];
      ASSERT_TRUE(x509_parse_ec_key(der.data(), (u32)der.size(), scalar)) << k;
      ASSERT_TRUE(p256_public_key(scalar, point));
      EXPECT_EQ(0, memcmp(point, key, 65)) << k;
    }
  }
  // A compressed point and another curve are refused.
  for (const char* name : {"ecc.crt", "p384.crt"}) {
    std::vector<u8> cert = pem_file(f(name), "CERTIFICATE");
    ASSERT_FALSE(cert.empty());
    u8 key[65];
    EXPECT_FALSE(x509_cert_p256_key(cert.data(), (u32)cert.size(), key)) << name;
    u64 nb, na;
    EXPECT_TRUE(x509_cert_validity(cert.data(), (u32)cert.size(), &nb, &na)) << name;
  }
  ASSERT_EQ(sh(*g_dir, "openssl pkey -in p384.key -outform DER -out p384.der", &out), 0) << out;
  std::vector<u8> p384 = file_bytes(f("p384.der"));
  u8 scalar[32];
  EXPECT_FALSE(x509_parse_ec_key(p384.data(), (u32)p384.size(), scalar));
}

TEST_F(X509Openssl, RsaKeysAndCertificatesFromOpenssl) {
  for (int bits : {1024, 2048, 3072, 4096, 8192}) {
    SCOPED_TRACE(bits);
    std::string key = source_file(("tests/data/x509/rsa" + std::to_string(bits) + ".key").c_str());
    std::string crt = source_file(("tests/data/x509/rsa" + std::to_string(bits) + ".crt").c_str());
    std::string out;
    ASSERT_EQ(sh(*g_dir, "openssl rsa -in " + key + " -noout -modulus > m.txt && openssl rsa -in " + key +
                             " -traditional -outform DER -out k1.der && openssl pkey -in " + key +
                             " -outform DER -out k1b.der && openssl pkcs8 -topk8 -nocrypt -in " + key + " -outform DER -out k8.der",
                 &out),
              0)
        << out;
    std::string modulus_hex = read_file(f("m.txt"));
    modulus_hex = modulus_hex.substr(modulus_hex.find('=') + 1);
    modulus_hex.resize(modulus_hex.find_last_not_of("\n") + 1);
    for (char& c : modulus_hex) c = (char)tolower(c);

    std::vector<u8> cert = pem_file(crt, "CERTIFICATE");
    const u8* n;
    u32 n_length;
    u64 e;
    ASSERT_TRUE(x509_cert_rsa_key(cert.data(), (u32)cert.size(), &n, &n_length, &e));
    EXPECT_EQ(e, 65537u);
    EXPECT_EQ(n[0], 0);  // the span keeps its leading zero byte
    EXPECT_EQ(hex(n + 1, n_length - 1), modulus_hex);
    u8 point[65];
    EXPECT_FALSE(x509_cert_p256_key(cert.data(), (u32)cert.size(), point));

    std::vector<u8> k1 = file_bytes(f("k1.der")), k8 = file_bytes(f("k8.der"));
    RsaKeyParts p1, p8;
    const u8 *s1, *s8;
    u32 l1, l8;
    ASSERT_TRUE(x509_parse_rsa_key(k1.data(), (u32)k1.size(), &p1, &s1, &l1));
    ASSERT_TRUE(x509_parse_rsa_key(k8.data(), (u32)k8.size(), &p8, &s8, &l8));
    EXPECT_EQ(s1, k1.data());
    ASSERT_EQ(l1, l8);
    EXPECT_EQ(0, memcmp(s1, s8, l1));
    EXPECT_EQ(hex(p1.n + 1, p1.n_length - 1), modulus_hex);
    RsaKey loaded;
    EXPECT_EQ(rsa_key_load(&loaded, &p8), bits >= 2048 && bits <= 4096 ? 1 : 0);
    crypto_wipe(&loaded, sizeof loaded);

    // Our PKCS#8 wrapping of the PKCS#1 key is what OpenSSL writes.
    std::vector<u8> ours(l1 + 64);
    u32 n8 = x509_write_rsa_pkcs8(s1, l1, ours.data(), (u32)ours.size());
    ours.resize(n8);
    EXPECT_EQ(ours, k8);
    write_file(f("ours8.der"), std::string(ours.begin(), ours.end()));
    EXPECT_EQ(sh(*g_dir, "openssl pkey -inform DER -in ours8.der -noout -check", &out), 0) << out;
  }
}

TEST_F(X509Openssl, KeyContainerEdges) {
  // SEC 1 with a 31-byte private key is left-padded; version 0, a zero scalar and n are refused.
  u8 scalar[32] = {};
  scalar[1] = 0x42;
  scalar[31] = 7;
  u8 sec1[121];
  ASSERT_EQ(x509_write_ec_sec1(scalar, sec1, sizeof sec1), 121u);
  u8 short_key[128];
  // 30 len 02 01 01 04 1F <31 bytes>
  u32 n = 0;
  short_key[n++] = 0x30, short_key[n++] = 36, short_key[n++] = 2, short_key[n++] = 1, short_key[n++] = 1;
  short_key[n++] = 4, short_key[n++] = 31;
  memcpy(short_key + n, scalar + 1, 31), n += 31;
  u8 got[32];
  ASSERT_TRUE(x509_parse_ec_key(short_key, n, got));
  EXPECT_EQ(0, memcmp(got, scalar, 32));
  short_key[4] = 0;
  EXPECT_FALSE(x509_parse_ec_key(short_key, n, got));
  u8 zero[32] = {};
  EXPECT_EQ(x509_write_ec_pkcs8(zero, sec1, sizeof sec1), 0u);
  EXPECT_EQ(x509_write_ec_sec1(kP256Order, sec1, sizeof sec1), 0u);
  // PKCS#1 version 1 (multi-prime) is refused.
  std::vector<u8> k1 = file_bytes(source_file("tests/data/x509/rsa1024.key"));
  std::string out;
  ASSERT_EQ(sh(*g_dir, "openssl rsa -in " + source_file("tests/data/x509/rsa2048.key") +
                           " -traditional -outform DER -out k1.der", &out), 0);
  std::vector<u8> der = file_bytes(f("k1.der"));
  ASSERT_EQ(der[4], 0x02);
  der[6] = 1;
  RsaKeyParts parts;
  const u8* span;
  u32 span_length;
  EXPECT_FALSE(x509_parse_rsa_key(der.data(), (u32)der.size(), &parts, &span, &span_length));
}

TEST_F(X509Openssl, OurKeysReadByOpenssl) {
  CryptoRng rng;
  ASSERT_TRUE(crypto_rng_init(&rng));
  u8 scalar[32], point[65];
  ASSERT_TRUE(p256_keygen(&rng, scalar, point));
  u8 p8[200], sec1[200];
  ASSERT_EQ(x509_write_ec_pkcs8(scalar, p8, sizeof p8), 138u);
  ASSERT_EQ(x509_write_ec_sec1(scalar, sec1, sizeof sec1), 121u);
  u8 short_out[137];
  EXPECT_EQ(x509_write_ec_pkcs8(scalar, short_out, sizeof short_out), 0u);
  write_file(f("our.p8.der"), std::string((char*)p8, 138));
  write_file(f("our.sec1.pem"), pem_text("EC PRIVATE KEY", std::vector<u8>(sec1, sec1 + 121)));
  std::string out;
  ASSERT_EQ(sh(*g_dir,
               "openssl pkey -inform DER -in our.p8.der -check -noout && "
               "openssl pkey -inform DER -in our.p8.der -pubout -outform DER -out pub1.der && "
               "openssl ec -in our.sec1.pem -check -noout && "
               "openssl pkey -in our.sec1.pem -pubout -outform DER -out pub2.der && "
               "openssl pkcs8 -topk8 -nocrypt -in our.sec1.pem -outform DER -out back.p8.der",
               &out),
            0)
      << out;
  for (const char* pub : {"pub1.der", "pub2.der"}) {
    std::vector<u8> spki = file_bytes(f(pub));
    ASSERT_EQ(spki.size(), 91u);
    EXPECT_EQ(0, memcmp(spki.data() + 26, point, 65)) << pub;
  }
  std::vector<u8> back = file_bytes(f("back.p8.der"));
  u8 got[32];
  ASSERT_TRUE(x509_parse_ec_key(back.data(), (u32)back.size(), got));
  EXPECT_EQ(0, memcmp(got, scalar, 32));
  ASSERT_TRUE(x509_parse_ec_key(p8, 138, got));
  EXPECT_EQ(0, memcmp(got, scalar, 32));
  ASSERT_TRUE(x509_parse_ec_key(sec1, 121, got));
  EXPECT_EQ(0, memcmp(got, scalar, 32));
}

TEST_F(X509Openssl, SelfSignedVerifiesUnderOpensslAndPython) {
  CryptoRng rng;
  ASSERT_TRUE(crypto_rng_init(&rng));
  u8 scalar[32], point[65];
  ASSERT_TRUE(p256_keygen(&rng, scalar, point));
  u64 now = (u64)time(nullptr);
  u8 a[1024], b[1024];
  u32 na = x509_write_self_signed(scalar, point, "localhost", now - 60, 1209480, &rng, a, sizeof a);
  u32 nb = x509_write_self_signed(scalar, point, "localhost", now - 60, 1209480, &rng, b, sizeof b);
  ASSERT_GT(na, 0u);
  ASSERT_GT(nb, 0u);
  u8 da[32], db[32];
  sha256(a, na, da);
  sha256(b, nb, db);
  EXPECT_NE(0, memcmp(da, db, 32));  // fresh serial and signature
  EXPECT_EQ(x509_write_self_signed(scalar, point, "localhost", now, 100, &rng, b, 250), 0u);  // too small
  std::string long_name(128, 'a');
  EXPECT_EQ(x509_write_self_signed(scalar, point, long_name.c_str(), now, 100, &rng, b, sizeof b), 0u);

  // Read back with our own readers.
  u8 key[65];
  ASSERT_TRUE(x509_cert_p256_key(a, na, key));
  EXPECT_EQ(0, memcmp(key, point, 65));
  u64 nbf, naf;
  ASSERT_TRUE(x509_cert_validity(a, na, &nbf, &naf));
  EXPECT_EQ(nbf, now - 60);
  EXPECT_EQ(naf, now - 60 + 1209480);

  // 2049 to 2050: UTCTime notBefore, GeneralizedTime notAfter.
  u64 start_2049 = 2524607999ull - 3600;
  u32 nc = x509_write_self_signed(scalar, point, "switch.example", start_2049, 7200, &rng, b, sizeof b);
  ASSERT_GT(nc, 0u);
  ASSERT_TRUE(x509_cert_validity(b, nc, &nbf, &naf));
  EXPECT_EQ(nbf, start_2049);
  EXPECT_EQ(naf, start_2049 + 7200);

  write_file(f("c.pem"), pem_text("CERTIFICATE", std::vector<u8>(a, a + na)));
  write_file(f("c.der"), std::string((char*)a, na));
  write_file(f("s.pem"), pem_text("CERTIFICATE", std::vector<u8>(b, b + nc)));
  std::string out;
  ASSERT_EQ(sh(*g_dir, "openssl verify -x509_strict -CAfile c.pem c.pem", &out), 0) << out;
  EXPECT_NE(out.find("c.pem: OK"), std::string::npos) << out;
  ASSERT_EQ(sh(*g_dir, "openssl x509 -in c.pem -noout -text -serial", &out), 0) << out;
  EXPECT_NE(out.find("DNS:localhost"), std::string::npos) << out;
  EXPECT_NE(out.find("Version: 3"), std::string::npos) << out;
  size_t serial_at = out.find("serial=");
  ASSERT_NE(serial_at, std::string::npos);
  std::string serial = out.substr(serial_at + 7, 32);
  EXPECT_EQ(out[serial_at + 7 + 32], '\n') << out;  // 16 bytes
  EXPECT_EQ(std::stoi(serial.substr(0, 2), nullptr, 16) & 0x81, 0x01) << serial;  // odd first byte below 0x80
  ASSERT_EQ(sh(*g_dir, "openssl x509 -in s.pem -noout -dates", &out), 0) << out;
  EXPECT_NE(out.find("notBefore=Dec 31 22:59:59 2049 GMT"), std::string::npos) << out;
  EXPECT_NE(out.find("notAfter=Jan  1 00:59:59 2050 GMT"), std::string::npos) << out;
  EXPECT_EQ(sh(*g_dir, "openssl asn1parse -in s.pem | grep -c -E 'UTCTIME|GENERALIZEDTIME'", &out), 0);
  EXPECT_EQ(sh(*g_dir, "openssl asn1parse -in s.pem | grep -q GENERALIZEDTIME", &out), 0);

  write_file(f("load.py"),
             "import sys\n"
             "from cryptography import x509\n"
             "from cryptography.hazmat.primitives.asymmetric import ec\n"
             "for p in sys.argv[1:]:\n"
             "    c = x509.load_der_x509_certificate(open(p, 'rb').read())\n"
             "    c.public_key().verify(c.signature, c.tbs_certificate_bytes, ec.ECDSA(c.signature_hash_algorithm))\n"
             "    san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value\n"
             "    print(c.version.name, c.serial_number.bit_length(), san.get_values_for_type(x509.DNSName))\n");
  ASSERT_EQ(sh(*g_dir, "/usr/bin/python3 load.py c.der", &out), 0) << out;
  EXPECT_NE(out.find("v3"), std::string::npos) << out;
  EXPECT_NE(out.find("['localhost']"), std::string::npos) << out;
}

TEST_F(X509Openssl, SigningRequestsVerify) {
  CryptoRng rng;
  ASSERT_TRUE(crypto_rng_init(&rng));
  u8 scalar[32], point[65];
  ASSERT_TRUE(p256_keygen(&rng, scalar, point));
  u8 csr[1024];
  const u8 ip4[4] = {192, 0, 2, 7};
  const u8 ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::string name120(120, 'x');
  std::string name121(121, 'x');
  EXPECT_EQ(x509_write_csr(scalar, point, "a.example", ip4, 4, &rng, csr, sizeof csr), 0u);
  EXPECT_EQ(x509_write_csr(scalar, point, nullptr, nullptr, 0, &rng, csr, sizeof csr), 0u);
  EXPECT_EQ(x509_write_csr(scalar, point, nullptr, ip4, 8, &rng, csr, sizeof csr), 0u);
  EXPECT_EQ(x509_write_csr(scalar, point, "", nullptr, 0, &rng, csr, sizeof csr), 0u);
  EXPECT_EQ(x509_write_csr(scalar, point, name121.c_str(), nullptr, 0, &rng, csr, sizeof csr), 0u);
  struct Case {
    const char* dns;
    const u8* ip;
    u32 ip_length;
    const char* expect;
  } cases[] = {
      {"game.example.org", nullptr, 0, "DNS:game.example.org"},
      {name120.c_str(), nullptr, 0, "DNS:xxxxxxxx"},
      {nullptr, ip4, 4, "IP Address:192.0.2.7"},
      {nullptr, ip6, 16, "IP Address:2001:DB8:0:0:0:0:0:1"},
  };
  for (auto& c : cases) {
    u32 n = x509_write_csr(scalar, point, c.dns, c.ip, c.ip_length, &rng, csr, sizeof csr);
    ASSERT_GT(n, 0u) << c.expect;
    EXPECT_EQ(x509_sign_p256(csr, 10, scalar, &rng, csr + 512, 0), 0u);
    write_file(f("r.der"), std::string((char*)csr, n));
    std::string out;
    ASSERT_EQ(sh(*g_dir, "openssl req -inform DER -in r.der -noout -verify -text", &out), 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    if (c.ip) {
      EXPECT_NE(out.find("Subject: \n"), std::string::npos) << out;  // the empty Name 30 00
    }
  }
  // x509_sign_p256 with a capacity one short of the result fails.
  u8 body[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  u8 out1[200];
  u32 full = x509_sign_p256(body, sizeof body, scalar, nullptr, out1, sizeof out1);
  ASSERT_GT(full, 0u);
  EXPECT_EQ(x509_sign_p256(body, sizeof body, scalar, nullptr, out1, full - 1), 0u);
}

}  // namespace
