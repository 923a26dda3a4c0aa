// The client's check of the server's CertificateVerify for every scheme it accepts (ECDSA P-256
// with SHA-256 for a P-256 leaf, RSA-PSS with SHA-256 for an RSA leaf), against our own server
// whose flight a corrupting signer rewrites: a signature that does not verify, a signature by the
// right key over another transcript or with the client's context string, and a scheme that does
// not match the leaf's key each end the handshake with the alert the rules give. The signer
// re-signing the real transcript is the control: that handshake completes. (OpenSSL as the peer
// for the good cases of both schemes on both sides: test_tls13_openssl.cpp.)
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/crypto/crypto_ecdsa.h"
#include "lib/crypto/crypto_rsa.h"
#include "lib/crypto/crypto_sha256.h"
#include "tls13_test_util.h"

using namespace tlstest;

namespace {

struct SignerIds {
  CryptoRng rng;
  Identity p256, rsa2048;
  SignerIds() {
    crypto_rng_init(&rng);
    make_p256_identity(&p256, &rng);
    make_rsa_identity(&rsa2048, 2048);
  }
};
SignerIds* signer_ids() {
  static SignerIds* i = new SignerIds();
  return i;
}

std::vector<u8> handshake_message(u8 type, const std::vector<u8>& body) {
  std::vector<u8> m = {type, (u8)(body.size() >> 16), (u8)(body.size() >> 8), (u8)body.size()};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// What the corrupting signer signs and how it labels it.
struct Signing {
  bool other_transcript = false;  // the transcript hash with one bit changed
  bool client_context = false;    // "TLS 1.3, client CertificateVerify"
  bool flip_signature = false;    // one bit of the signature changed after signing
  i32 scheme = -1;                // the scheme written; -1: the one the key signs with
};

// A CertificateVerify body signed with the server identity's key over `transcript_hash`.
std::vector<u8> sign_certificate_verify(const Identity& id, const u8 transcript_hash[32], const Signing& how,
                                        CryptoRng* rng) {
  u8 hash[32], digest[32];
  memcpy(hash, transcript_hash, 32);
  if (how.other_transcript) hash[7] ^= 0x10;
  tls13_cert_verify_digest(digest, hash, how.client_context ? 0 : 1);
  std::vector<u8> sig;
  u16 scheme;
  if (id.rsa) {
    LaneContext lane;
    u8 out[512];
    u32 n = rsa_sign(id.rsa, digest, rng, out, sizeof out);
    EXPECT_GT(n, 0u);
    sig.assign(out, out + n);
    scheme = 0x0804;
  } else {
    u8 raw[64], der[ECDSA_P256_DER_MAX_BYTES];
    EXPECT_TRUE(ecdsa_p256_sign(id.p256, digest, rng, raw));
    u32 n = ecdsa_sig_to_der(raw, der);
    sig.assign(der, der + n);
    scheme = 0x0403;
  }
  if (how.flip_signature) sig[sig.size() / 2] ^= 0x01;
  if (how.scheme >= 0) scheme = (u16)how.scheme;
  std::vector<u8> body = {(u8)(scheme >> 8), (u8)scheme, (u8)(sig.size() >> 8), (u8)sig.size()};
  body.insert(body.end(), sig.begin(), sig.end());
  return body;
}

// Runs our server up to its flight, has the signer replace its CertificateVerify (over the
// transcript the client holds at that point unless told otherwise) and returns the client's
// alert (0: none) and whether its handshake completed.
struct Outcome {
  u8 alert;
  u32 state;
};
Outcome run_with_signer(const Identity& id, const Signing& how) {
  LaneContext lane;
  Tls13Config cc = client_config(id), sc = server_config(id);
  Pair p(cc, sc);
  EXPECT_TRUE(tls13_client_start(&p.client));
  std::vector<u8> hello(p.client.out[0].data, p.client.out[0].data + p.client.out[0].len);
  tls13_input(&p.server, 0, hello.data(), (u32)hello.size());
  EXPECT_EQ(p.server.alert, 0);
  std::vector<u8> server_hello(p.server.out[0].data, p.server.out[0].data + p.server.out[0].len);
  tls13_input(&p.client, 0, server_hello.data(), (u32)server_hello.size());
  EXPECT_EQ(p.client.alert, 0);
  std::vector<std::pair<u8, std::vector<u8>>> msgs;
  const u8* f = p.server.out[1].data;
  for (u32 at = 0, n = p.server.out[1].len; at < n;) {
    u32 len = ((u32)f[at + 1] << 16) | ((u32)f[at + 2] << 8) | f[at + 3];
    msgs.push_back({f[at], std::vector<u8>(f + at + 4, f + at + 4 + len)});
    at += 4 + len;
  }
  EXPECT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2].first, 15);
  // The transcript up to the certificate: ClientHello, ServerHello, EncryptedExtensions, Certificate.
  Sha256Ctx t;
  sha256_init(&t);
  sha256_update(&t, hello.data(), (u32)hello.size());
  sha256_update(&t, server_hello.data(), (u32)server_hello.size());
  for (u32 i = 0; i < 2; i++) {
    std::vector<u8> m = handshake_message(msgs[i].first, msgs[i].second);
    sha256_update(&t, m.data(), (u32)m.size());
  }
  u8 transcript[32];
  sha256_final(&t, transcript);
  msgs[2].second = sign_certificate_verify(id, transcript, how, &p.rng);
  // The flight up to CertificateVerify: the server's Finished covers the signature it made, so
  // the client's verdict on the CertificateVerify is its alert and the state it is left in.
  std::vector<u8> flight;
  for (u32 i = 0; i < 3; i++) {
    std::vector<u8> mm = handshake_message(msgs[i].first, msgs[i].second);
    flight.insert(flight.end(), mm.begin(), mm.end());
  }
  tls13_input(&p.client, 1, flight.data(), (u32)flight.size());
  return Outcome{p.client.alert, p.client.state};
}

TEST(Tls13CertificateVerify, EveryAcceptedSchemeAgainstACorruptingSigner) {
  SignerIds* I = signer_ids();
  struct Scheme {
    const char* name;
    const Identity* id;
    std::vector<u16> mismatched;  // schemes this leaf's key cannot have made
  } schemes[] = {
      {"ECDSA P-256", &I->p256, {0x0804, 0x0503, 0x0603, 0x0807, 0x0401}},
      {"RSA-PSS", &I->rsa2048, {0x0403, 0x0805, 0x0806, 0x0809, 0x0401}},
  };
  for (const Scheme& s : schemes) {
    SCOPED_TRACE(s.name);
    // The control: the signer's own signature over the right transcript passes the check and
    // the client waits for the server's Finished.
    Outcome good = run_with_signer(*s.id, Signing{});
    EXPECT_EQ(good.alert, 0);
    EXPECT_EQ(good.state, (u32)TLS13_CLIENT_WAIT_FINISHED);
    Signing bad;
    bad.flip_signature = true;
    EXPECT_EQ(run_with_signer(*s.id, bad).alert, TLS13_ALERT_DECRYPT_ERROR) << "a signature that does not verify";
    Signing other;
    other.other_transcript = true;
    EXPECT_EQ(run_with_signer(*s.id, other).alert, TLS13_ALERT_DECRYPT_ERROR) << "another transcript";
    Signing client;
    client.client_context = true;
    EXPECT_EQ(run_with_signer(*s.id, client).alert, TLS13_ALERT_DECRYPT_ERROR) << "the client's context string";
    for (u16 scheme : s.mismatched) {
      Signing wrong;
      wrong.scheme = scheme;
      EXPECT_EQ(run_with_signer(*s.id, wrong).alert, TLS13_ALERT_ILLEGAL_PARAMETER) << "scheme " << std::hex << scheme;
    }
  }
}

}  // namespace
