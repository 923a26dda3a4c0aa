// The local self-signed identity, the two text forms of a certificate fingerprint and the check
// of the certificate the peer presents against the fingerprint it signalled.
#include <string.h>

#include "lib/net/dtls/dtls.h"
#include "lib/net/x509/net_x509.h"

namespace {

// Gives 0 to 15 for a digit in either case and -1 for anything else, so callers test for a
// negative result before combining two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int dtls_make_self_signed(DtlsIdentity* identity, CryptoRng* rng, u64 now_s, u32 validity_s) {
  crypto_wipe(identity, sizeof *identity);
  if (!p256_keygen(rng, identity->private_key, identity->public_key)) return 0;
  // Backdating by one day tolerates a peer whose clock runs behind, and the clamp stops the
  // unsigned subtraction from wrapping. The same 86400 is added to the validity, so the end stays
  // at now_s + validity_s: with now_s 1000000 and validity_s 3600, start is 913600 and the
  // certificate lasts 90000 seconds, to 1003600.
  u64 start = now_s > 86400 ? now_s - 86400 : 0;
  u32 n = x509_write_self_signed(identity->private_key, identity->public_key, "WebRTC", start, validity_s + 86400, rng,
                                 identity->certificate, sizeof identity->certificate);
  if (!n) return 0;
  identity->certificate_length = n;
  sha256(identity->certificate, n, identity->fingerprint);
  return 1;
}

u32 dtls_fingerprint_hex(const u8 fingerprint[32], char* out) {
  static const char digits[] = "0123456789ABCDEF";
  for (u32 i = 0; i < 32; ++i) {
    out[3 * i] = digits[fingerprint[i] >> 4];
    out[3 * i + 1] = digits[fingerprint[i] & 15];
    if (i < 31) out[3 * i + 2] = ':';
  }
  out[DTLS_FINGERPRINT_TEXT] = 0;
  return DTLS_FINGERPRINT_TEXT;
}

// The length must match exactly, without a terminator. A bad digit or separator can leave `out`
// partly written, so use it only on a return of 1.
int dtls_parse_fingerprint(const char* text, u32 length, u8 out[32]) {
  if (length != DTLS_FINGERPRINT_TEXT) return 0;
  for (u32 i = 0; i < 32; ++i) {
    int hi = hex_digit(text[3 * i]), lo = hex_digit(text[3 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    if (i < 31 && text[3 * i + 2] != ':') return 0;
    out[i] = (u8)(hi << 4 | lo);
  }
  return 1;
}

int dtls_check_peer_certificate(DtlsConn* conn, const u8* der, u32 length) {
  if (!der || !length) {
    dtls_fail(conn, "peer sent no certificate", conn->config.role ? 116 : 42);
    return 0;
  }
  u8 digest[32];
  dtls_digest_sha256(der, length, digest);
  // A self-signed certificate has no chain to check, so this comparison is what ties it to the
  // signalled peer. It comes before the key is extracted into peer_key.
  if (!crypto_equal(digest, conn->config.peer_fingerprint, 32)) {
    dtls_fail(conn, "peer certificate does not match its fingerprint", 42);
    return 0;
  }
  if (!x509_cert_p256_key(der, length, conn->peer_key)) {
    dtls_fail(conn, "peer certificate key is not ECDSA P-256", 42);
    return 0;
  }
  return 1;
}
