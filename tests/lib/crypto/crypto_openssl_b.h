// OpenSSL as the reference for the P-256 and ECDSA tests (the classic EC interface is enough).
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include "lib/base/base_types.h"

namespace cryptob_test {

// An OpenSSL P-256 key from a 32-byte big-endian private key.
inline EC_KEY* ossl_p256_key(const u8 priv[32]) {
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  const EC_GROUP* group = EC_KEY_get0_group(key);
  BIGNUM* d = BN_bin2bn(priv, 32, nullptr);
  EC_POINT* pub = EC_POINT_new(group);
  EC_POINT_mul(group, pub, d, nullptr, nullptr, nullptr);
  EC_KEY_set_private_key(key, d);
  EC_KEY_set_public_key(key, pub);
  EC_POINT_free(pub);
  BN_free(d);
  return key;
}

// The uncompressed public point of an OpenSSL key.
inline void ossl_p256_public(EC_KEY* key, u8 out[65]) {
  EC_POINT_point2oct(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), POINT_CONVERSION_UNCOMPRESSED, out, 65,
                     nullptr);
}

// An OpenSSL public-only key from an uncompressed point; null when OpenSSL refuses it.
inline EC_KEY* ossl_p256_public_key(const u8 pub[65]) {
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  const EC_GROUP* group = EC_KEY_get0_group(key);
  EC_POINT* p = EC_POINT_new(group);
  bool ok = EC_POINT_oct2point(group, p, pub, 65, nullptr) == 1 && EC_KEY_set_public_key(key, p) == 1;
  EC_POINT_free(p);
  if (!ok) {
    EC_KEY_free(key);
    return nullptr;
  }
  return key;
}

}  // namespace cryptob_test
