// The X.509 certificate and private-key readers over outside bytes.
#include <stdlib.h>
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/x509/net_x509.h"

// Runs every reader over one heap copy of the input. An accepted P-256 key must also pass
// p256_public_key_check, and the modulus and PKCS#1 pointers must stay within the copy.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  u8* buf = (u8*)malloc(size ? size : 1);
  memcpy(buf, data, size);
  u32 n = (u32)size;
  u8 key[65], scalar[32];
  const u8* modulus;
  u32 modulus_length;
  u64 e, nb, na;
  if (x509_cert_p256_key(buf, n, key) && !p256_public_key_check(key)) abort();
  if (x509_cert_rsa_key(buf, n, &modulus, &modulus_length, &e) &&
      (modulus < buf || modulus + modulus_length > buf + n || modulus_length == 0))
    abort();
  x509_cert_validity(buf, n, &nb, &na);
  if (x509_parse_ec_key(buf, n, scalar)) {
    // The writer has to fill this buffer exactly; any other returned length aborts.
    u8 p8[138];
    if (x509_write_ec_pkcs8(scalar, p8, sizeof p8) != 138) abort();
  }
  RsaKeyParts parts;
  const u8* pkcs1;
  u32 pkcs1_length;
  if (x509_parse_rsa_key(buf, n, &parts, &pkcs1, &pkcs1_length)) {
    if (pkcs1 < buf || pkcs1 + pkcs1_length > buf + n) abort();
    RsaKey rsa;
    // Parsed parts may still be refused here, which is no failure; a key that loads is wiped.
    if (rsa_key_load(&rsa, &parts)) crypto_wipe(&rsa, sizeof rsa);
  }
  free(buf);
  return 0;
}
