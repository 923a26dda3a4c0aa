// Retry tokens: byte 0 bit 0 clear checks the rest as a token on the wire (tags fail almost always);
// set, the rest is sealed under the server's key first, so the plaintext parser sees the input:
// [family u16][port u16] of the sender, then the plaintext. A valid token must name the sender.
#include "server_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 256) return 0;
  serverfuzz::Env* env = serverfuzz::env();
  static QuicServer* s = [] {
    QuicServer* q = new QuicServer;
    quic_server_create(q, &serverfuzz::env()->config, serverfuzz::heap(), &serverfuzz::env()->rng, 1, 4);
    return q;
  }();
  (void)env;
  NetAddress from = {};
  from.family = (i16)(data[1] << 8 | data[2]);
  from.port = (u16)(data[3] << 8 | data[4]);
  const u8* rest = data + 5;
  u32 n = (u32)size - 5;
  u8 token[300];
  u8 odcid[1 + QUIC_MAX_CID];
  u64 now = 20000000;
  if (data[0] & 1) {
    // Seal the input as a plaintext with the server's key (what quic_retry_token_seal does).
    if (n > 200) n = 200;
    memset(token, 0x5c, 12);
    aes_gcm_seal(&s->token_key, token, nullptr, 0, rest, n, token + 12, token + 12 + n);
    n += 28;
  } else {
    memcpy(token, rest, n);
  }
  if (quic_retry_token_check(s, token, n, &from, now, odcid)) {
    u8 again[QUIC_MAX_CID + 29];
    u32 len = quic_retry_token_write(odcid + 1, odcid[0], &from, 0, again);
    if (len + 28 != n || odcid[0] > QUIC_MAX_CID) abort();
  }
  return 0;
}
