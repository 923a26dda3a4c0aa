// Transport parameters from a peer in both roles; whatever decodes must encode and decode again
// to the same record.
#include <stdlib.h>
#include <string.h>

#include "lib/quic/conn/quic_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  for (u32 server = 0; server < 2; server++) {
    QuicTransportParams p, q;
    if (!quic_tp_decode(data, (u32)size, server, &p)) continue;
    u8 buf[QUIC_TP_BUFFER];
    u32 n = quic_tp_encode(&p, server, buf, sizeof buf);
    if (!n || !quic_tp_decode(buf, n, server, &q) || memcmp(&p, &q, sizeof p) != 0) abort();
  }
  return 0;
}
