// X.509 certificate readers and private-key containers (PKCS#8, SEC 1, PKCS#1).
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/x509/net_x509.h"

namespace {

// Walks Certificate / tbsCertificate past the optional [0] version and `skip` further fields.
int x509_walk(const u8* cert, u32 length, u32 skip, WireReader* tbs_out) {
  WireReader r = wire_reader(cert, length), c, tbs, version;
  if (!der_read(&r, 0x30, &c) || !der_read(&c, 0x30, &tbs)) return 0;
  // The version is present only when it differs from the default, so a version 1 certificate
  // starts directly with the serial number. It is read past and not checked.
  if (wire_remaining(&tbs) >= 1 && *tbs.pos == 0xA0) {
    if (wire_remaining(&tbs) < 2 || !der_read(&tbs, 0xA0, &version)) return 0;
  }
  for (u32 i = 0; i < skip; i++) {
    if (!der_skip(&tbs)) return 0;
  }
  *tbs_out = tbs;
  return 1;
}

// Reads subjectPublicKeyInfo into its algorithm reader and the remainder (the BIT STRING).
int x509_spki(const u8* cert, u32 length, WireReader* algorithm_out, WireReader* spki_out) {
  WireReader tbs;
  // Five fields precede the key: serial, signature algorithm, issuer, validity and subject.
  if (!x509_walk(cert, length, 5, &tbs)) return 0;
  if (!der_read(&tbs, 0x30, spki_out)) return 0;
  // spki_out ends up just behind the algorithm, so the caller's next read gets the BIT STRING.
  return der_read(spki_out, 0x30, algorithm_out);
}

// An INTEGER that is non-empty and non-negative (top bit of the first byte clear).
int read_positive_integer(WireReader* r, const u8** data_out, u32* length_out) {
  WireReader v;
  if (!der_read(r, 0x02, &v)) return 0;
  u32 n = (u32)(v.end - v.pos);
  // Zero passes, and a leading zero byte that keeps the sign bit clear stays in the span. The span
  // points into the input; nothing is copied.
  if (n == 0 || (v.pos[0] & 0x80)) return 0;
  *data_out = v.pos;
  *length_out = n;
  return 1;
}

// INTEGER of exactly one byte with the given value.
int read_small_version(WireReader* r, u8 expected) {
  WireReader v;
  if (!der_read(r, 0x02, &v)) return 0;
  return v.end - v.pos == 1 && v.pos[0] == expected;
}

}  // namespace

// Accepts a key only when both the algorithm and the curve OID match. The output is written last,
// so a failure leaves it untouched.
int x509_cert_p256_key(const u8* cert, u32 length, u8 public_key_out[65]) {
  WireReader algorithm, spki, bits;
  if (!x509_spki(cert, length, &algorithm, &spki)) return 0;
  if (!der_read_oid(&algorithm, kOidEcPublicKey, 7) || !der_read_oid(&algorithm, kOidPrime256v1, 8)) return 0;
  // 66 bytes are the unused-bits count, which must be 0, and the 65-byte uncompressed point.
  if (!der_read(&spki, 0x03, &bits) || bits.end - bits.pos != 66 || bits.pos[0] != 0) return 0;
  u8 key[65];
  memcpy(key, bits.pos + 1, 65);
  if (!p256_public_key_check(key)) return 0;
  memcpy(public_key_out, key, 65);
  return 1;
}

// The modulus is returned as a pointer into cert, so that buffer must outlive its use, and it may
// still carry a leading zero byte. The exponent is converted to a number.
int x509_cert_rsa_key(const u8* cert, u32 length, const u8** modulus_out, u32* modulus_length_out, u64* exponent_out) {
  WireReader algorithm, spki, bits, key;
  if (!x509_spki(cert, length, &algorithm, &spki)) return 0;
  if (!der_read_oid(&algorithm, kOidRsaEncryption, 9)) return 0;
  if (!der_read(&spki, 0x03, &bits) || bits.pos == bits.end || bits.pos[0] != 0) return 0;
  bits.pos++;
  if (!der_read(&bits, 0x30, &key)) return 0;
  const u8 *n, *e;
  u32 n_length, e_length;
  if (!read_positive_integer(&key, &n, &n_length) || !read_positive_integer(&key, &e, &e_length)) return 0;
  while (e_length > 0 && e[0] == 0) {
    e++;
    e_length--;
  }
  // Leading zeros are gone by now, so this refuses just those values that do not fit in 64 bits.
  // The bytes 01 00 01 build up as 1, 256, 65537.
  if (e_length > 8) return 0;
  u64 exponent = 0;
  for (u32 i = 0; i < e_length; i++) exponent = (exponent << 8) | e[i];
  *modulus_out = n;
  *modulus_length_out = n_length;
  *exponent_out = exponent;
  return 1;
}

int x509_cert_validity(const u8* cert, u32 length, u64* not_before_out, u64* not_after_out) {
  WireReader tbs, validity;
  // Serial, signature algorithm and issuer come before the validity. Both times must parse before
  // either output is written; comparing them with a clock is left to the caller.
  if (!x509_walk(cert, length, 3, &tbs) || !der_read(&tbs, 0x30, &validity)) return 0;
  u64 nb, na;
  if (!der_read_time(&validity, &nb) || !der_read_time(&validity, &na)) return 0;
  *not_before_out = nb;
  *not_after_out = na;
  return 1;
}

// Reads an ECPrivateKey and proves the scalar by deriving its public point, which is then
// discarded. An embedded public key after the parameters is not looked at.
int x509_parse_sec1_key(WireReader* r, u8 scalar_out[32]) {
  WireReader key, priv, params;
  if (!der_read(r, 0x30, &key) || !read_small_version(&key, 1)) return 0;
  if (!der_read(&key, 0x04, &priv)) return 0;
  u32 n = (u32)(priv.end - priv.pos);
  if (n < 1 || n > 32) return 0;
  // The curve is optional, since a PKCS#8 wrapper already names it. When present it has to be
  // P-256.
  if (wire_remaining(&key) >= 1 && *key.pos == 0xA0) {
    if (!der_read(&key, 0xA0, &params) || !der_read_oid(&params, kOidPrime256v1, 8)) return 0;
  }
  u8 scalar[32] = {};
  // Shorter scalars are right-aligned: with 31 bytes, scalar[0] stays 0 and the data starts at
  // index 1.
  memcpy(scalar + 32 - n, priv.pos, n);
  u8 point[65];
  int ok = p256_public_key(scalar, point);
  if (ok) memcpy(scalar_out, scalar, 32);
  crypto_wipe(scalar, 32);
  return ok;
}

// Tells the containers apart by what follows the outer tag: PKCS#8 has version 0 and then an
// algorithm SEQUENCE, SEC 1 has version 1 and then the key octets. Once the input looks like
// PKCS#8, an error inside it is final and SEC 1 is not tried.
int x509_parse_ec_key(const u8* der, u32 length, u8 scalar_out[32]) {
  if (length > 4 && der[0] == 0x30) {
    WireReader r = wire_reader(der, length), outer, version;
    if (der_read(&r, 0x30, &outer) && der_read(&outer, 0x02, &version) && version.end - version.pos == 1 &&
        version.pos[0] == 0 && wire_remaining(&outer) >= 1 && *outer.pos == 0x30) {
      WireReader algorithm, priv;
      if (!der_read(&outer, 0x30, &algorithm)) return 0;
      if (!der_read_oid(&algorithm, kOidEcPublicKey, 7) || !der_read_oid(&algorithm, kOidPrime256v1, 8)) return 0;
      if (!der_read(&outer, 0x04, &priv)) return 0;
      return x509_parse_sec1_key(&priv, scalar_out);
    }
  }
  // Needs a fresh reader, because the probe above consumed part of its own.
  WireReader r = wire_reader(der, length);
  return x509_parse_sec1_key(&r, scalar_out);
}

// PKCS#1 also begins with version 0, so the next tag decides: a SEQUENCE means a PKCS#8 wrapper,
// an INTEGER is already the modulus. All returned pointers refer into der, which must stay alive
// as long as they are used.
int x509_parse_rsa_key(const u8* der, u32 length, RsaKeyParts* parts_out, const u8** pkcs1_out, u32* pkcs1_length_out) {
  const u8* pkcs1 = der;
  u32 pkcs1_length = length;
  WireReader r = wire_reader(der, length), outer, version;
  if (der_read(&r, 0x30, &outer) && der_read(&outer, 0x02, &version) && version.end - version.pos == 1 &&
      version.pos[0] == 0 && !outer.failed && wire_remaining(&outer) >= 1 && *outer.pos == 0x30) {
    WireReader algorithm, priv;
    if (!der_read(&outer, 0x30, &algorithm) || !der_read_oid(&algorithm, kOidRsaEncryption, 9)) return 0;
    if (!der_read(&outer, 0x04, &priv)) return 0;
    pkcs1 = priv.pos;
    pkcs1_length = (u32)(priv.end - priv.pos);
  }
  WireReader p = wire_reader(pkcs1, pkcs1_length), key;
  // Version 0 is the two-prime form, which matches the eight integers read below.
  if (!der_read(&p, 0x30, &key) || !read_small_version(&key, 0)) return 0;
  const u8* values[8];
  u32 lengths[8];
  // The order is n, e, d, p, q, dp, dq, qinv. The private exponent at index 2 has to be read to
  // reach the primes but is not stored in the parts.
  for (u32 i = 0; i < 8; i++) {
    if (!read_positive_integer(&key, &values[i], &lengths[i])) return 0;
  }
  RsaKeyParts parts;
  parts.n = values[0], parts.n_length = lengths[0];
  parts.e = values[1], parts.e_length = lengths[1];
  parts.p = values[3], parts.p_length = lengths[3];
  parts.q = values[4], parts.q_length = lengths[4];
  parts.dp = values[5], parts.dp_length = lengths[5];
  parts.dq = values[6], parts.dq_length = lengths[6];
  parts.qinv = values[7], parts.qinv_length = lengths[7];
  *parts_out = parts;
  *pkcs1_out = pkcs1;
  *pkcs1_length_out = pkcs1_length;
  return 1;
}

// The inner key leaves out the curve because the outer algorithm names it. The body is 3 + 21 +
// 111 = 135 bytes; above 127 its length takes two bytes, hence 138 in total.
u32 x509_write_ec_pkcs8(const u8 scalar[32], u8* out, u32 capacity) {
  u8 point[65];
  // Derives the point to embed, and rejects an unusable scalar before out is touched.
  if (!p256_public_key(scalar, point)) return 0;
  WireWriter w = wire_writer(out, capacity);
  u8* info = der_begin(&w, 0x30);
  der_write_uint(&w, 0);
  u8* algorithm = der_begin(&w, 0x30);
  der_write_oid(&w, kOidEcPublicKey, 7);
  der_write_oid(&w, kOidPrime256v1, 8);
  der_end(&w, algorithm);
  u8* octets = der_begin(&w, 0x04);
  u8* key = der_begin(&w, 0x30);
  der_write_uint(&w, 1);
  der_write_octets(&w, scalar, 32);
  u8* pub = der_begin(&w, 0xA1);
  u8* bits = der_begin(&w, 0x03);
  wire_write_u8(&w, 0);
  wire_write_bytes(&w, point, 65);
  der_end(&w, bits);
  der_end(&w, pub);
  der_end(&w, key);
  der_end(&w, octets);
  der_end(&w, info);
  if (w.failed) {
    // A partial output may already hold the private scalar, so the whole buffer is cleared.
    crypto_wipe(out, capacity);
    return 0;
  }
  return (u32)(w.pos - out);
}

u32 x509_write_rsa_pkcs8(const u8* pkcs1, u32 length, u8* out, u32 capacity) {
  static const u8 kAlgorithm[15] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                    0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  // Keeps the wrapped content below the 65535 bytes der_end can describe, with room for the
  // version, algorithm and headers. The PKCS#1 bytes are copied in without being parsed.
  if (length > 65000) return 0;
  WireWriter w = wire_writer(out, capacity);
  u8* info = der_begin(&w, 0x30);
  der_write_uint(&w, 0);
  wire_write_bytes(&w, kAlgorithm, sizeof kAlgorithm);
  der_write_octets(&w, pkcs1, length);
  der_end(&w, info);
  if (w.failed) {
    crypto_wipe(out, capacity);
    return 0;
  }
  return (u32)(w.pos - out);
}

// Unlike the key inside PKCS#8, a bare one has to name its curve, so the [0] parameters are
// written. The body is 3 + 34 + 12 + 70 = 119 bytes, which fits a one-byte length and gives 121.
u32 x509_write_ec_sec1(const u8 scalar[32], u8* out, u32 capacity) {
  u8 point[65];
  if (!p256_public_key(scalar, point)) return 0;
  WireWriter w = wire_writer(out, capacity);
  u8* key = der_begin(&w, 0x30);
  der_write_uint(&w, 1);
  der_write_octets(&w, scalar, 32);
  u8* params = der_begin(&w, 0xA0);
  der_write_oid(&w, kOidPrime256v1, 8);
  der_end(&w, params);
  u8* pub = der_begin(&w, 0xA1);
  u8* bits = der_begin(&w, 0x03);
  wire_write_u8(&w, 0);
  wire_write_bytes(&w, point, 65);
  der_end(&w, bits);
  der_end(&w, pub);
  der_end(&w, key);
  if (w.failed) {
    crypto_wipe(out, capacity);
    return 0;
  }
  return (u32)(w.pos - out);
}
