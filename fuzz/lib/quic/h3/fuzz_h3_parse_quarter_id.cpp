// Quarter stream ids at the front of received datagrams, for an established session whose id
// comes from byte 0 (times 4).
#include "h3_fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  h3fuzz::Env* env = h3fuzz::env();
  NetAddress peer = {};
  QuicConn* c = quic_conn_create_client(&env->config, h3fuzz::heap(), &env->rng, nullptr, &peer, 0);
  H3SessionConfig cfg;
  h3_session_defaults(&cfg);
  H3Session s;
  h3_session_init(&s, c, h3fuzz::heap(), 0, &cfg);
  s.state = H3_SESSION_ESTABLISHED;
  s.session_id = (u64)data[0] * 4;
  u32 pre = 0;
  int mine = h3_parse_quarter_id(&s, data + 1, (u32)size - 1, &pre);
  if (mine && (pre == 0 || pre > size - 1)) abort();
  u8 out[8];
  u32 n = h3_session_put_quarter_id(&s, out);
  u32 back = 0;
  if (!h3_parse_quarter_id(&s, out, n, &back) || back != n) abort();
  h3_session_free(&s);
  quic_conn_free(c);
  return 0;
}
