// Self-signed P-256 certificates and PKCS#10 signing requests, signed with ECDSA over SHA-256.
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/x509/net_x509.h"
#include "lib/net/x509/net_x509_scratch.h"

namespace {

// The string length is written as a single byte, so it must not exceed 127. Both callers check
// this before they get here; the enclosing elements go through der_end and may grow longer.
void write_name(WireWriter* w, const char* name, u32 length) {
  u8* seq = der_begin(w, 0x30);
  u8* set = der_begin(w, 0x31);
  u8* atv = der_begin(w, 0x30);
  der_write_oid(w, kOidCommonName, 3);
  wire_write_u8(w, 0x0C);
  wire_write_u8(w, length);
  wire_write_bytes(w, name, length);
  der_end(w, atv);
  der_end(w, set);
  der_end(w, seq);
}

// The head is a constant because the key size is fixed at 65 bytes. A key of another size or curve
// would need a different head.
void write_spki(WireWriter* w, const u8 public_key[65]) {
  static const u8 kHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                             0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  wire_write_bytes(w, kHead, sizeof kHead);
  wire_write_bytes(w, public_key, 65);
}

// Extension SEQUENCE: subjectAltName, OCTET STRING { GeneralNames { one name of `tag` } }.
void write_san_extension(WireWriter* w, u8 tag, const void* name, u32 length) {
  u8* ext = der_begin(w, 0x30);
  der_write_oid(w, kOidSubjectAltName, 3);
  u8* octets = der_begin(w, 0x04);
  u8* names = der_begin(w, 0x30);
  // The tag replaces the string's own type: 0x82 marks a DNS name as text, 0x87 an IP address as 4
  // or 16 raw bytes. The one-byte length again limits the name to 127.
  wire_write_u8(w, tag);
  wire_write_u8(w, length);
  wire_write_bytes(w, name, length);
  der_end(w, names);
  der_end(w, octets);
  der_end(w, ext);
}

void write_sig_algorithm(WireWriter* w) {
  wire_write_u8(w, 0x30);
  // 10 content bytes: the OID's tag and length plus its 8-byte body. ECDSA algorithms carry no
  // NULL parameter. A certificate holds this element both inside the signed body and beside the
  // signature, and the two must be identical.
  wire_write_u8(w, 0x0A);
  der_write_oid(w, kOidEcdsaSha256, 8);
}

}  // namespace

// Works for certificates and requests alike, as both wrap a body, an algorithm and a signature.
// The body must be finished DER, because the very bytes that were hashed are copied into the
// output.
u32 x509_sign_p256(const u8* body, u32 body_length, const u8 private_key[32], CryptoRng* rng, u8* out, u32 capacity) {
  u8 digest[32], raw[64], der[ECDSA_P256_DER_MAX_BYTES];
  sha256(body, body_length, digest);
  int ok = ecdsa_p256_sign(private_key, digest, rng, raw);
  crypto_wipe(digest, 32);
  if (!ok) return 0;
  // Converts the fixed 64-byte signature to DER, whose length varies with the values, so the
  // returned length has to be used.
  u32 der_length = ecdsa_sig_to_der(raw, der);
  WireWriter w = wire_writer(out, capacity);
  u8* seq = der_begin(&w, 0x30);
  wire_write_bytes(&w, body, body_length);
  write_sig_algorithm(&w);
  u8* bits = der_begin(&w, 0x03);
  wire_write_u8(&w, 0);
  wire_write_bytes(&w, der, der_length);
  der_end(&w, bits);
  der_end(&w, seq);
  return w.failed ? 0 : (u32)(w.pos - out);
}

// Builds the body in scratch memory and has x509_sign_p256 wrap it into out. The public key is
// embedded as given and must belong to private_key, or the signature will not verify.
u32 x509_write_self_signed(const u8 private_key[32], const u8 public_key[65], const char* common_name, u64 start,
                           u32 validity_s, CryptoRng* rng, u8* out, u32 capacity) {
  u32 name_length = common_name ? (u32)strlen(common_name) : 0;
  if (name_length == 0 || name_length > 127) return 0;
  NetScratch scratch;
  net_scratch_begin(&scratch);
  // The name appears three times, 381 bytes at its longest; with roughly 220 bytes of other fields
  // the body stays well within 1024.
  u8* tbs_buffer = net_scratch_alloc(&scratch, 1024);
  WireWriter w = wire_writer(tbs_buffer, 1024);
  u8* tbs = der_begin(&w, 0x30);
  static const u8 kVersion[] = {0xA0, 0x03, 0x02, 0x01, 0x02};
  wire_write_bytes(&w, kVersion, sizeof kVersion);
  u8 serial[16];
  crypto_rng_fill(rng, serial, 16);
  // Clearing the top bit keeps the INTEGER positive, and setting the low bit keeps the first byte
  // from being zero, so 16 bytes is the minimal encoding: 0x80 becomes 0x01, 0xFF becomes 0x7F.
  serial[0] = (u8)((serial[0] & 0x7E) | 0x01);
  wire_write_u8(&w, 0x02);
  wire_write_u8(&w, 16);
  wire_write_bytes(&w, serial, 16);
  write_sig_algorithm(&w);
  write_name(&w, common_name, name_length);
  u8* validity = der_begin(&w, 0x30);
  der_write_time(&w, start);
  der_write_time(&w, start + validity_s);
  der_end(&w, validity);
  // The subject repeats the issuer written above, which is what makes the certificate self-issued.
  write_name(&w, common_name, name_length);
  write_spki(&w, public_key);
  u8* ext_wrap = der_begin(&w, 0xA3);
  u8* exts = der_begin(&w, 0x30);
  // Host name checks in TLS clients go by subjectAltName, so the common name is repeated there.
  write_san_extension(&w, 0x82, common_name, name_length);
  der_end(&w, exts);
  der_end(&w, ext_wrap);
  der_end(&w, tbs);
  u32 length = 0;
  if (!w.failed) length = x509_sign_p256(tbs_buffer, (u32)(w.pos - tbs_buffer), private_key, rng, out, capacity);
  net_scratch_end(&scratch);
  return length;
}

u32 x509_write_csr(const u8 private_key[32], const u8 public_key[65], const char* dns_name, const u8* ip, u32 ip_length,
                   CryptoRng* rng, u8* out, u32 capacity) {
  // The comparison is true when both or neither are given, so exactly one gets through.
  if ((dns_name != nullptr) == (ip != nullptr)) return 0;
  u32 name_length = dns_name ? (u32)strlen(dns_name) : 0;
  if (ip && ip_length != 4 && ip_length != 16) return 0;
  if (dns_name && (name_length == 0 || name_length > 120)) return 0;
  NetScratch scratch;
  net_scratch_begin(&scratch);
  u8* buffer = net_scratch_alloc(&scratch, 512);
  WireWriter w = wire_writer(buffer, 512);
  u8* info = der_begin(&w, 0x30);
  der_write_uint(&w, 0);
  if (dns_name) {
    write_name(&w, dns_name, name_length);
  } else {
    // A request for an address has an empty subject; the address appears solely in the
    // subjectAltName.
    wire_write_u8(&w, 0x30);
    wire_write_u8(&w, 0x00);
  }
  write_spki(&w, public_key);
  // The extensions travel in the [0] attributes as one extensionRequest, whose value set holds the
  // extension list.
  u8* attrs = der_begin(&w, 0xA0);
  u8* attr = der_begin(&w, 0x30);
  der_write_oid(&w, kOidExtensionRequest, 9);
  u8* set = der_begin(&w, 0x31);
  u8* exts = der_begin(&w, 0x30);
  if (dns_name) {
    write_san_extension(&w, 0x82, dns_name, name_length);
  } else {
    write_san_extension(&w, 0x87, ip, ip_length);
  }
  der_end(&w, exts);
  der_end(&w, set);
  der_end(&w, attr);
  der_end(&w, attrs);
  der_end(&w, info);
  u32 length = 0;
  if (!w.failed) length = x509_sign_p256(buffer, (u32)(w.pos - buffer), private_key, rng, out, capacity);
  net_scratch_end(&scratch);
  return length;
}
