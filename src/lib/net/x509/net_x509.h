// Certificates and keys on the wire: a DER subset (single-byte tags, definite lengths), X.509
// key and validity readers, PKCS#8 / SEC 1 / PKCS#1 private keys, self-signed P-256
// certificates and PKCS#10 requests, PEM armour and the PKCS#12 writer. Readers trust nothing
// and decide no trust: they take out what the TLS layer and the identity store need.
// Results: 1 / 0 for readers, a byte length (0 = failure) for writers. Nothing here logs.
#pragma once

#include "lib/base/base_types.h"
#include "lib/wire/wire.h"

struct CryptoRng;
struct RsaKeyParts;

// --- Object identifier bodies (the bytes after 06 and the length)
extern const u8 kOidEcPublicKey[7];
extern const u8 kOidPrime256v1[8];
extern const u8 kOidEcdsaSha256[8];
extern const u8 kOidRsaEncryption[9];
extern const u8 kOidCommonName[3];
extern const u8 kOidSubjectAltName[3];
extern const u8 kOidExtensionRequest[9];
extern const u8 kOidLocalKeyId[9];
extern const u8 kOidX509Certificate[10];
extern const u8 kOidPkcs7Data[9];
extern const u8 kOidCertBag[11];
extern const u8 kOidShroudedKeyBag[11];
extern const u8 kOidPbes2[9];
extern const u8 kOidPbkdf2[9];
extern const u8 kOidHmacSha256[8];
extern const u8 kOidAes256Cbc[9];
extern const u8 kOidSha256[9];

// Calendar fields in UTC.
struct CivilTime {
  u32 year, month, day, hour, minute, second;
};

// ---------------------------------------------------------------------------------------------
// DER

// Reads one element with `tag` into `out` (its content). A wrong tag returns 0 without setting
// failed (the tag byte is consumed); running out of data sets failed.
int der_read(WireReader* r, u8 tag, WireReader* out);
// Reads an element with whatever tag comes next (skipping); 0 as der_read.
int der_skip(WireReader* r);
// UTCTime (2-digit years: 00-49 = 20xx, 50-99 = 19xx) or GeneralizedTime ending in Z, as seconds
// since 1970. Dates before 1970 read as 0.
int der_read_time(WireReader* r, u64* seconds_out);
// 1 when the OID element at the reader's position has exactly this body (element consumed).
int der_read_oid(WireReader* r, const u8* body, u32 body_length);

// Opens an element: tag and a one-byte length placeholder; returns where the content starts.
static inline u8* der_begin(WireWriter* w, u8 tag) {
  wire_write_u8(w, tag);
  wire_write_u8(w, 0);
  return w->pos;
}
// Back-patches the length of an element opened by der_begin (content up to 65535 bytes).
void der_end(WireWriter* w, u8* open);
void der_write_uint(WireWriter* w, u32 value);
void der_write_octets(WireWriter* w, const void* bytes, u32 length);
void der_write_oid(WireWriter* w, const u8* body, u32 body_length);
// UTCTime before 2050, GeneralizedTime from 2050 on (RFC 5280 section 4.1.2.5).
void der_write_time(WireWriter* w, u64 seconds);
CivilTime der_civil_time(CivilTime* out, u64 seconds);
// Days since 1970-01-01 of a proleptic Gregorian date (negative before 1970; day may overflow).
i64 der_days_from_civil(i64 year, u32 month, u32 day);

// ---------------------------------------------------------------------------------------------
// X.509 readers and key containers

int x509_cert_p256_key(const u8* cert, u32 length, u8 public_key_out[65]);
int x509_cert_rsa_key(const u8* cert, u32 length, const u8** modulus_out, u32* modulus_length_out, u64* exponent_out);
int x509_cert_validity(const u8* cert, u32 length, u64* not_before_out, u64* not_after_out);
// P-256 private key from PKCS#8 or SEC 1 DER.
int x509_parse_ec_key(const u8* der, u32 length, u8 scalar_out[32]);
int x509_parse_sec1_key(WireReader* r, u8 scalar_out[32]);
// RSA private key from PKCS#1 or PKCS#8 DER; reports the PKCS#1 span.
int x509_parse_rsa_key(const u8* der, u32 length, RsaKeyParts* parts_out, const u8** pkcs1_out, u32* pkcs1_length_out);
u32 x509_write_ec_pkcs8(const u8 scalar[32], u8* out, u32 capacity);   // 138 bytes
u32 x509_write_rsa_pkcs8(const u8* pkcs1, u32 length, u8* out, u32 capacity);
u32 x509_write_ec_sec1(const u8 scalar[32], u8* out, u32 capacity);    // 121 bytes

// ---------------------------------------------------------------------------------------------
// Self-signed certificates and signing requests (ECDSA P-256 with SHA-256)

u32 x509_write_self_signed(const u8 private_key[32], const u8 public_key[65], const char* common_name, u64 start,
                           u32 validity_s, CryptoRng* rng, u8* out, u32 capacity);
// Exactly one of dns_name and ip (4 or 16 bytes) is given.
u32 x509_write_csr(const u8 private_key[32], const u8 public_key[65], const char* dns_name, const u8* ip, u32 ip_length,
                   CryptoRng* rng, u8* out, u32 capacity);
// SEQUENCE { body, ecdsa-with-SHA256, BIT STRING signature }.
u32 x509_sign_p256(const u8* body, u32 body_length, const u8 private_key[32], CryptoRng* rng, u8* out, u32 capacity);

// ---------------------------------------------------------------------------------------------
// PEM and PKCS#12

// Decodes block `index` of those labelled `label`; bytes written or 0.
u32 pem_decode(const char* text, u32 text_length, const char* label, u32 index, u8* out, u32 capacity);
// Armours DER as a PEM block (64-character lines); 0 when the whole block does not fit.
u32 net_pem_encode(const char* label, const u8* der, u32 length, char* out, u32 capacity);

// One certificate (or any byte run) for the writers below.
struct NetBytes {
  const u8* data;
  u32 length;
};

// The password the identity store protects its PKCS#12 blobs with unless configured otherwise.
#define PKCS12_DEFAULT_PASSWORD "pk-vol-brim"

u32 pkcs12_write(const NetBytes* certs, u32 count, const u8* pkcs8, u32 key_length, const char* password, CryptoRng* rng,
                 u8* out, u32 capacity);
// RFC 7292 appendix B.2 with SHA-256, one output block; the UTF-8 password becomes a BMPString.
// 0 when the password is not valid UTF-8 or has characters beyond the BMP.
int pkcs12_kdf(const char* password, const u8* salt, u32 salt_length, u32 iterations, u8 id, u8 out[32]);
// PBKDF2-HMAC-SHA256 with one 32-byte output block.
void pkcs12_pbkdf2_sha256(const void* password, u32 password_length, const u8* salt, u32 salt_length, u32 iterations,
                          u8 out[32]);
// Opens SEQUENCE { OID data, [0] { OCTET STRING { ... } } } and returns the OCTET STRING content start.
u8* pkcs12_open_data(WireWriter* w, u8** sequence_out, u8** explicit_out);
void pkcs12_write_local_key_id(WireWriter* w, const u8 id[32]);
