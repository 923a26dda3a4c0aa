// Small helpers of the asymmetric-primitive tests: hex text, a seeded generator, file reading.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/base/base_types.h"
#include "lib/crypto/crypto_random.h"

namespace cryptob_test {

inline std::vector<u8> hex(const char* text) {
  std::vector<u8> out;
  size_t n = strlen(text);
  for (size_t i = 0; i + 1 < n; i += 2) {
    char b[3] = {text[i], text[i + 1], 0};
    out.push_back((u8)strtoul(b, nullptr, 16));
  }
  return out;
}
inline std::vector<u8> hex(const std::string& text) { return hex(text.c_str()); }

inline std::string to_hex(const u8* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}
inline std::string to_hex(const std::vector<u8>& v) { return to_hex(v.data(), v.size()); }

// A generator seeded with a fixed label, so failures reproduce.
inline void seeded_rng(CryptoRng* rng, u8 label) {
  u8 seed[32];
  memset(seed, label, sizeof(seed));
  crypto_rng_init_seed(rng, seed);
}

// Path of a Wycheproof vector file in tests/data/wycheproof.
inline std::string testdata_path(const char* name) {
  return std::string(QX_SOURCE_DIR) + "/tests/data/wycheproof/" + name;
}

}  // namespace cryptob_test
