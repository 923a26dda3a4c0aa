// Decrypted packet payloads parsed frame by frame until the end or the first error; ACK ranges
// are walked again from the recorded pointers as acknowledgement processing does.
#include <stdlib.h>

#include "lib/quic/conn/quic_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  WireReader r = wire_reader(data, (u32)size);
  QuicFrame f;
  while (wire_remaining(&r)) {
    if (quic_parse_frame(&r, &f)) break;
    if (f.data && (f.data < data || f.data + f.length > data + size)) abort();
    if (f.type == QUIC_FRAME_ACK || f.type == QUIC_FRAME_ACK_ECN) {
      WireReader g = wire_reader(f.ranges, (u32)(f.ranges_end - f.ranges));
      u64 smallest = f.largest - f.first_range;
      for (u64 i = 0; i < f.range_count; i++) {
        u64 gap = wire_read_varint(&g), n = wire_read_varint(&g);
        if (g.failed || gap + 2 > smallest || n > smallest - gap - 2) abort();
        smallest = smallest - gap - 2 - n;
      }
    }
  }
  return 0;
}
