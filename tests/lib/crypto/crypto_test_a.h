// Helpers of the symmetric-primitive tests: hex text, Wycheproof paths, OpenSSL one-shots.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/base/base_types.h"

namespace cryptoa_test {

using Bytes = std::vector<u8>;

inline Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    char b[3] = {text[i], text[i + 1], 0};
    out.push_back((u8)strtoul(b, nullptr, 16));
  }
  return out;
}

inline std::string hexs(const u8* data, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}
inline std::string hexs(const Bytes& v) { return hexs(v.data(), v.size()); }

inline std::string wycheproof_path(const char* name) {
  return std::string(QX_SOURCE_DIR) + "/tests/data/wycheproof/" + name;
}

// A deterministic byte stream for random-input tests (xorshift; reproducible failures).
struct TestBytes {
  u64 s = 0x9E3779B97F4A7C15ull;
  u64 next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  void fill(u8* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = (u8)(next() >> 24);
  }
  Bytes bytes(size_t n) {
    Bytes b(n);
    fill(b.data(), n);
    return b;
  }
};

// OpenSSL AEAD seal/open through EVP (12-byte nonce, 16-byte tag).
inline bool evp_aead(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const u8* nonce, const Bytes& ad, const Bytes& in,
                     Bytes* out, u8 tag[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1;
  ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce, -1) == 1;
  int n = 0;
  if (ok && !ad.empty()) ok = EVP_CipherUpdate(ctx, nullptr, &n, ad.data(), (int)ad.size()) == 1;
  out->assign(in.size(), 0);
  if (ok && !in.empty()) ok = EVP_CipherUpdate(ctx, out->data(), &n, in.data(), (int)in.size()) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1;
  u8 scratch[16];
  if (ok) ok = EVP_CipherFinal_ex(ctx, scratch, &n) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace cryptoa_test

#include <gtest/gtest.h>

#include "vector_json.h"

namespace cryptoa_test {

// One Wycheproof AEAD case as the runner hands it to the cipher under test.
struct AeadCase {
  Bytes key, iv, aad, msg, ct, tag;
};

// Counts of a Wycheproof AEAD run.
struct AeadRun {
  int valid_passed = 0;
  int invalid_refused = 0;
  int outside_api = 0;  // nonce or key sizes the API cannot take (refused by its types or set-up)
};

// Runs every case of an AEAD test file. `supported` says whether the cipher's API can take the
// case's key and nonce sizes; seal writes ct‖tag; open returns 1/0 and writes the plaintext.
template <typename Supported, typename Seal, typename Open>
AeadRun run_wycheproof_aead(const char* file, Supported supported, Seal seal, Open open, bool valid_may_be_outside = false) {
  AeadRun run;
  VectorJson doc;
  EXPECT_TRUE(vector_json_load(&doc, wycheproof_path(file).c_str())) << file;
  for (const VectorJson* group : doc["testGroups"].items()) {
    for (const VectorJson* t : (*group)["tests"].items()) {
      AeadCase c{unhex((*t)["key"].str()), unhex((*t)["iv"].str()), unhex((*t)["aad"].str()),
                 unhex((*t)["msg"].str()), unhex((*t)["ct"].str()), unhex((*t)["tag"].str())};
      const std::string& result = (*t)["result"].str();
      const long long id = (*t)["tcId"].integer();
      if (!supported(c)) {
        if (!valid_may_be_outside) {
          EXPECT_EQ(result, "invalid") << file << " tcId " << id << " is valid but outside the API";
        }
        run.outside_api++;
        continue;
      }
      Bytes pt(c.ct.size(), 0xEE);
      int ok = c.tag.size() == 16 ? open(c, pt.data()) : 0;
      if (result == "valid") {
        Bytes ct(c.msg.size());
        u8 tag[16];
        seal(c, ct.data(), tag);
        EXPECT_EQ(hexs(ct), hexs(c.ct)) << file << " tcId " << id;
        EXPECT_EQ(hexs(tag, 16), hexs(c.tag)) << file << " tcId " << id;
        EXPECT_EQ(ok, 1) << file << " tcId " << id;
        EXPECT_EQ(hexs(pt), hexs(c.msg)) << file << " tcId " << id;
        if (ok == 1 && hexs(ct) == hexs(c.ct)) run.valid_passed++;
      } else {
        EXPECT_EQ(ok, 0) << file << " tcId " << id;
        EXPECT_EQ(hexs(pt), hexs(Bytes(c.ct.size(), 0))) << file << " tcId " << id;
        if (ok == 0) run.invalid_refused++;
      }
    }
  }
  return run;
}

}  // namespace cryptoa_test
