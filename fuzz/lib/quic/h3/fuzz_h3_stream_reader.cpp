// The HTTP/3 stream reader over a scripted connection. Byte 0: bit 0 the session's role (server
// when set), bit 1 the peer's WebTransport SETTINGS arrive first, bit 2 the session is made
// established on stream 0 first. Then records [stream u8][flags u8][length u16][bytes]: the
// stream byte picks one of 16 peer stream ids (bidirectional and unidirectional of the peer),
// flags bit 0 ends the stream after the bytes, bit 1 resets it instead. Each record's bytes are
// appended to that QUIC stream and the session reads it as the endpoint would.
#include "h3_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  h3fuzz::Env* env = h3fuzz::env();
  u32 server = data[0] & 1;
  NetAddress peer = {};
  peer.family = NET_FAMILY_IPV4;
  QuicConn* c = quic_conn_create_client(&env->config, h3fuzz::heap(), &env->rng, nullptr, &peer, 0);
  c->is_server = server;
  H3SessionConfig cfg;
  h3_session_defaults(&cfg);
  cfg.accept_plain_requests = 1;
  H3Session s;
  h3_session_init(&s, c, h3fuzz::heap(), server, &cfg);
  if (data[0] & 2) {
    u8 wt[] = {0x06, 0x44, 0x00, 0x33, 0x01, 0x08, 0x01, 0xC0, 0x00, 0x00, 0x00, 0xC6, 0x71, 0x70, 0x6A, 0x01,
               0x6B, 0x61, 0x44, 0x00, 0x6B, 0x64, 0x10};
    h3_parse_settings(&s, wt, sizeof wt);
  }
  if (data[0] & 4) {
    s.state = H3_SESSION_ESTABLISHED;
    s.session_id = 0;
    H3Stream* st = h3_stream_create(&s, 0);
    st->kind = H3_KIND_REQUEST;
    st->session_stream = 1;
    st->headers_state = 1;
  }
  // Peer-initiated ids: bit 0 is the peer's role.
  u32 peer_bit = server ? 0 : 1;
  u64 offsets[16] = {};
  u32 pos = 1;
  while (pos + 4 <= size && !s.error_code) {
    u32 k = data[pos] & 15;
    u32 flags = data[pos + 1];
    u32 len = (u32)data[pos + 2] << 8 | data[pos + 3];
    pos += 4;
    if (len > size - pos) len = (u32)size - pos;
    u64 id = ((u64)(k >> 1) << 2) | ((u64)(k & 1) << 1) | peer_bit;
    u64 err = 0;
    QuicStream* q = quic_stream_get(c, id, &err);
    if (q) {
      if (flags & 2) {
        q->peer_reset = 1;
        h3_session_on_stream_reset(&s, id);
      } else {
        quic_stream_on_data(c, q, offsets[k], data + pos, len, flags & 1);
        offsets[k] += len;
        h3_session_on_stream_data(&s, id);
      }
    }
    pos += len;
  }
  u8 dg[8];
  h3_session_put_quarter_id(&s, dg);
  h3_session_free(&s);
  quic_conn_free(c);
  return 0;
}
