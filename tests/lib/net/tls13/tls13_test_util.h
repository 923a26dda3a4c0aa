// Helpers of the TLS 1.3 tests: a lane context for the test thread, identities (our self-signed
// P-256, RSA from the test data), configurations and an in-memory pump between two engines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"
#include "lib/net/x509/x509_test_util.h"
#include "os/core/os_thread_context.h"

namespace tlstest {

using namespace x509test;

// Makes the calling thread a lane (lane 0 of 1) for the life of the object.
struct LaneContext {
  ThreadContext ctx;
  ThreadContext* previous;
  LaneContext() {
    previous = tctx_get();
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(4), KB(64));
    tctx_set_current(&ctx);
  }
  ~LaneContext() {
    // The previous context comes back first, so the thread is not left with a context whose arenas
    // are gone. Nested objects must end in reverse order.
    tctx_set_current(previous);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

// aligned_alloc wants a size that is a multiple of the alignment, so 20 becomes 32. The unnamed
// third argument is ignored: blocks are aligned to 16 whatever it says.
inline void* heap_alloc(void*, u64 size, u64, i32 zero) {
  void* p = aligned_alloc(16, (size + 15) / 16 * 16);
  if (zero) memset(p, 0, size);
  return p;
}
inline void heap_free(void*, void* p) { free(p); }
inline const Allocator* heap() {
  static Allocator a = {heap_alloc, nullptr, nullptr, nullptr, heap_free, nullptr, nullptr, nullptr, nullptr};
  return &a;
}

// A certificate chain with its private key. entries point into chain and digest belongs to
// chain[0], so finish() must run after any change to chain, which must not be empty. The object
// owns rsa; a copy would free it twice, so copying is deleted.
struct Identity {
  std::vector<std::vector<u8>> chain;
  std::vector<NetBytes> entries;
  u8 p256[32] = {};
  RsaKey* rsa = nullptr;
  std::vector<u8> rsa_der;
  u8 digest[32] = {};
  Identity() = default;
  Identity(const Identity&) = delete;
  ~Identity() {
    if (rsa) {
      crypto_wipe(rsa, sizeof *rsa);
      free(rsa);
    }
  }
  void finish() {
    entries.clear();
    for (auto& c : chain) entries.push_back(NetBytes{c.data(), (u32)c.size()});
    sha256(chain[0].data(), chain[0].size(), digest);
  }
};

// A failed ASSERT returns from this helper but not from the test that called it, which then goes
// on with an unfinished identity.
inline void make_p256_identity(Identity* id, CryptoRng* rng, const char* name = "localhost") {
  u8 point[65], der[1024];
  ASSERT_TRUE(p256_keygen(rng, id->p256, point));
  u32 n = x509_write_self_signed(id->p256, point, name, 1700000000, 86400 * 3650, rng, der, sizeof der);
  ASSERT_GT(n, 0u);
  id->chain = {std::vector<u8>(der, der + n)};
  id->finish();
}

inline std::string data_file(const std::string& rel) { return std::string(QX_SOURCE_DIR) + "/tests/data/" + rel; }

// bits selects the files, so 2048 reads x509/rsa2048.crt and .key. Use a fresh identity: an RsaKey
// already in id->rsa would be replaced without being freed.
inline void make_rsa_identity(Identity* id, int bits) {
  std::string stem = data_file("x509/rsa" + std::to_string(bits));
  id->chain = {pem_file(stem + ".crt", "CERTIFICATE")};
  id->rsa_der = pem_file(stem + ".key", "PRIVATE KEY");
  RsaKeyParts parts;
  const u8* p1;
  u32 l1;
  ASSERT_TRUE(x509_parse_rsa_key(id->rsa_der.data(), (u32)id->rsa_der.size(), &parts, &p1, &l1));
  // Stored in the identity before loading, so the destructor frees it even if rsa_key_load fails.
  id->rsa = (RsaKey*)aligned_alloc(64, (sizeof(RsaKey) + 63) / 64 * 64);
  ASSERT_TRUE(rsa_key_load(id->rsa, &parts));
  id->finish();
}

// The configurations give the length as a literal 10, which must change along with this array.
inline const u8* tp_bytes() {
  static const u8 tp[] = {0x01, 0x02, 0x40, 0x64, 0x04, 0x04, 0x80, 0x10, 0x00, 0x00};
  return tp;
}

inline Tls13Config client_config(const Identity& pinned) {
  Tls13Config c{};
  c.is_server = 0;
  c.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  c.alpn_count = 1;
  c.groups[0] = TLS13_GROUP_X25519MLKEM768;
  c.groups[1] = TLS13_GROUP_X25519;
  c.groups[2] = TLS13_GROUP_SECP256R1;
  c.group_count = 3;
  // Three groups but one key share: a server that picks a group without a share must send
  // HelloRetryRequest.
  c.key_share_count = 1;
  c.transport_params = tp_bytes();
  c.transport_params_len = 10;
  c.server_name = "localhost";
  memcpy(c.pinned_digests[0], pinned.digest, 32);
  c.pinned_count = 1;
  return c;
}

inline Tls13Config server_config(const Identity& id) {
  Tls13Config c{};
  c.is_server = 1;
  c.alpn[0] = NetBytes{(const u8*)"qx/1", 4};
  c.alpn[1] = NetBytes{(const u8*)"h3", 2};
  c.alpn_count = 2;
  c.groups[0] = TLS13_GROUP_X25519MLKEM768;
  c.groups[1] = TLS13_GROUP_X25519;
  c.groups[2] = TLS13_GROUP_SECP256R1;
  c.group_count = 3;
  c.transport_params = tp_bytes();
  c.transport_params_len = 10;
  // These pointers are borrowed: id must outlive their use and keep its chain unchanged, and
  // finish() must already have filled entries.
  c.cert_chain = id.entries.data();
  c.cert_count = (u32)id.entries.size();
  c.ecdsa_key = id.rsa ? nullptr : id.p256;
  c.rsa_key = id.rsa;
  return c;
}

// Two engines and the output offsets already delivered.
struct Pair {
  Tls13Conn client{}, server{};
  u32 sent_c[3] = {}, sent_s[3] = {};
  CryptoRng rng;
  Pair(const Tls13Config& cc, const Tls13Config& sc) {
    crypto_rng_init(&rng);
    tls13_conn_init(&client, &cc, &rng, heap());
    tls13_conn_init(&server, &sc, &rng, heap());
  }
  ~Pair() {
    tls13_conn_free(&client);
    tls13_conn_free(&server);
  }
  // Moves every new output byte to the peer, level by level, until nothing moves.
  void pump(u32 chunk = 0) {
    // The limit on rounds keeps two engines that go on answering each other from hanging the test.
    for (int round = 0; round < 16; round++) {
      bool moved = false;
      for (int side = 0; side < 2; side++) {
        Tls13Conn* from = side ? &server : &client;
        Tls13Conn* to = side ? &client : &server;
        u32* sent = side ? sent_s : sent_c;
        // Lower levels go first, because the client needs ServerHello before it can derive the
        // keys for the messages after it.
        for (u32 level = 0; level < 3; level++) {
          while (sent[level] < from->out[level].len) {
            u32 n = from->out[level].len - sent[level];
            // chunk 0 passes on the pending bytes at once; with chunk 100, 250 bytes go as 100,
            // 100 and 50.
            if (chunk && n > chunk) n = chunk;
            // A refusal ends the pump with sent unchanged, and the test can then read the alert
            // from the engine.
            if (!tls13_input(to, level, from->out[level].data + sent[level], n)) return;
            sent[level] += n;
            moved = true;
          }
        }
      }
      if (!moved) return;
    }
  }
};

}  // namespace tlstest
