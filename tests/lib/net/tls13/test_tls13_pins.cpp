// Trust is the pinned leaf digest only: leaves that a path validator refuses for any reason still
// complete when pinned, and every unpinned one gives 42. openssl verify's verdict is printed
// beside each to show what a validator would have said.
#include "lib/net/tls13/tls13_test_util.h"

using namespace tlstest;

namespace {

// Seven leaves are signed by openssl ca and an eighth is made by damaging the good one. Each gets
// two handshakes: first with its own digest pinned, then with that of an unrelated certificate.
TEST(Tls13Pins, ValidatorVerdictsDoNotMatterOnlyThePin) {
  TempDir dir;
  std::string out;
  // unique_subject = no is needed because the leaves come from one request and share the subject
  // CN=localhost; openssl ca would otherwise refuse the second.
  write_file(dir.file("ca.cnf"),
             "[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
             "default_md = sha256\npolicy = p\nunique_subject = no\ncopy_extensions = none\n"
             "[p]\ncommonName = supplied\n");
  write_file(dir.file("ext.cnf"),
             "[good]\nsubjectAltName = DNS:localhost\nextendedKeyUsage = serverAuth\nkeyUsage = digitalSignature\n"
             "[name]\nsubjectAltName = DNS:other.example\nextendedKeyUsage = serverAuth\nkeyUsage = digitalSignature\n"
             "[eku]\nsubjectAltName = DNS:localhost\nextendedKeyUsage = clientAuth\nkeyUsage = digitalSignature\n"
             "[ku]\nsubjectAltName = DNS:localhost\nextendedKeyUsage = serverAuth\nkeyUsage = keyCertSign\n");
  // The commands are joined by &&, so one failure gives a non-zero status and stops the test with
  // ca.log in the message. sign takes the CA stem, start, end, extension section and output stem.
  // 49 is the last two-digit year that UTCTime reads as 20xx.
  ASSERT_EQ(sh(dir,
               "touch index.txt && echo 1000 > serial && "
               "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -subj /CN=ca "
               "-days 30 -out ca.pem 2>/dev/null && "
               "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca2.key -subj /CN=ca2 "
               "-days 30 -out ca2.pem 2>/dev/null && "
               "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key && "
               "openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.p8 && "
               "openssl req -new -key leaf.key -subj /CN=localhost -out leaf.csr && "
               "sign() { openssl ca -batch -config ca.cnf -cert $1.pem -keyfile $1.key -in leaf.csr -notext "
               "-startdate $2 -enddate $3 -extfile ext.cnf -extensions $4 -out $5.pem 2>>ca.log; } && "
               "now=$(date -u +%y%m%d%H%M%SZ) && "
               "sign ca 200101000000Z 491231000000Z good good && "
               "sign ca 200101000000Z 210101000000Z good expired && "
               "sign ca 400101000000Z 410101000000Z good future && "
               "sign ca 200101000000Z 491231000000Z name name && "
               "sign ca 200101000000Z 491231000000Z eku eku && "
               "sign ca 200101000000Z 491231000000Z ku ku && "
               "sign ca2 200101000000Z 491231000000Z good unknown_ca",
               &out),
            0)
      << out << read_file(dir.file("ca.log"));
  // One signature byte changed.
  std::vector<u8> good = pem_file(dir.file("good.pem"), "CERTIFICATE");
  std::vector<u8> bad = good;
  // The signature is the last field of a certificate, so the fifth byte from the end lies inside
  // its s integer: the DER still parses and the signed part is untouched, but the leaf digest
  // changes.
  bad[bad.size() - 5] ^= 1;
  write_file(dir.file("bad_signature.pem"), pem_text("CERTIFICATE", bad));

  std::vector<u8> p8 = bytes_of(read_file(dir.file("leaf.p8")));
  u8 scalar[32];
  // The leaves share leaf.key, so one scalar serves as the server key for each identity below.
  ASSERT_TRUE(x509_parse_ec_key(p8.data(), (u32)p8.size(), scalar));
  CryptoRng rng;
  crypto_rng_init(&rng);
  // Gives the unpinned runs a well-formed pin that matches none of the leaves.
  Identity stranger;
  make_p256_identity(&stranger, &rng);

  const char* names[] = {"good", "expired", "future", "name", "eku", "ku", "unknown_ca", "bad_signature"};
  for (const char* name : names) {
    Identity id;
    id.chain = {pem_file(dir.file((std::string(name) + ".pem").c_str()), "CERTIFICATE")};
    ASSERT_FALSE(id.chain[0].empty()) << name;
    memcpy(id.p256, scalar, 32);
    id.finish();
    // The exit status is not checked because verify fails for leaves such as expired; its output
    // goes into the printed line and decides nothing.
    sh(dir, std::string("openssl verify -CAfile ca.pem -purpose sslserver -verify_hostname localhost ") + name + ".pem",
       &out);
    std::string verdict = out.substr(0, out.find('\n'));
    if (out.find("error") != std::string::npos) verdict = out.substr(out.find("error"), out.find('\n', out.find("error")) - out.find("error"));
    for (int pinned = 1; pinned >= 0; pinned--) {
      // server_config keeps pointers into id, so id has to outlive the pair. A fresh pair per run
      // carries no state over from the pinned one.
      Pair p(client_config(pinned ? id : stranger), server_config(id));
      ASSERT_TRUE(tls13_client_start(&p.client));
      p.pump();
      if (pinned) {
        EXPECT_EQ(p.client.handshake_done, 1u) << name;
        EXPECT_EQ(p.client.alert, 0) << name;
      } else {
        // 42 is the TLS alert bad_certificate.
        EXPECT_EQ(p.client.alert, 42) << name;
      }
      if (pinned) printf("  %-14s pinned: %s  unpinned: 42   openssl verify: %s\n", name,
                         p.client.handshake_done ? "complete" : "FAILED", verdict.c_str());
    }
  }
}

}  // namespace
