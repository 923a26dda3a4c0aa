// net_connect_token_read over outside bytes: only 0, 258 or 259; an opened token reseals to the
// same bytes under its own nonce.
#include <stdlib.h>
#include <string.h>

#include "lib/crypto/crypto_chacha.h"
#include "lib/net/endpoint/net_token.h"

// Opens the input under a fixed key, protocol and clock, then rebuilds the plaintext from the
// parsed fields, so a field read from the wrong place shows up as a ciphertext mismatch.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  u8 key[32];
  for (u32 i = 0; i < 32; i++) key[i] = (u8)(0x40 + i);
  const u64 protocol = 0x7178000000000001ull;
  NetConnectToken t;
  const u32 r = net_connect_token_read(key, protocol, data, (u32)size, 1800000000, &t);
  if (r != 0 && r != NET_TOKEN_REFUSED && r != NET_TOKEN_EXPIRED) abort();
  if (r == 0) {
    if (size != NET_CONNECT_TOKEN_SIZE || t.expiry <= 1800000000) abort();
    u8 plain[104], sealed[104], tag[16];
    memcpy(plain, &t.client_id, 8);
    memcpy(plain + 8, t.user_data, 64);
    memcpy(plain + 72, t.session_key, 32);
    // Bytes 0 to 19 are the associated data, 20 to 43 the nonce, 44 to 147 the ciphertext and 148
    // to 163 the tag.
    xchacha20_poly1305_seal(key, data + 20, data, 20, plain, 104, sealed, tag);
    if (memcmp(sealed, data + 44, 104) != 0 || memcmp(tag, data + 148, 16) != 0) abort();
  }
  return 0;
}
