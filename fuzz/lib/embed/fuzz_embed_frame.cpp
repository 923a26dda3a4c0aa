// Editor channel decoder: any byte stream, delivered in pieces whose sizes come from the input,
// decodes to frames that respect the limits and re-encode to the same bytes, or stops corrupt.
#include <stdlib.h>
#include <string.h>

#include "lib/embed/embed_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 2) return 0;
  u32 direction = data[0] & 1;
  u32 piece = (u32)data[1] + 1;
  data += 2;
  size -= 2;
  static u8 rx_mem[EMBED_GAME_RX_CAPACITY];
  static u8 tx_mem[EMBED_MAX_FRAME];
  EmbedRx rx;
  embed_rx_init(&rx, rx_mem, sizeof rx_mem, direction);
  size_t fed = 0;
  for (;;) {
    u32 room = 0;
    u8* at = embed_rx_space(&rx, &room);
    u32 n = (u32)(size - fed) < room ? (u32)(size - fed) : room;
    if (n > piece) n = piece;
    memcpy(at, data + fed, n);
    embed_rx_commit(&rx, n);
    fed += n;
    EmbedMessage m;
    i32 r;
    while ((r = embed_rx_next(&rx, &m)) == 1) {
      bool ok = direction == 0 ? (m.type >= 1 && m.type <= 17) : (m.type >= 32 && m.type <= 38);
      if (!ok || m.payload_len > EMBED_MAX_PAYLOAD) abort();
      if (!embed_type_has_payload(m.type) && m.payload_len != 0) abort();
      if (m.payload < rx_mem || m.payload + m.payload_len > rx_mem + sizeof rx_mem) abort();
      // Re-encoding gives back the frame as received.
      EmbedTx tx;
      embed_tx_init(&tx, tx_mem, sizeof tx_mem);
      if (!embed_tx_push(&tx, &m)) abort();
      if (memcmp(tx_mem, m.payload - EMBED_FRAME_HEADER_SIZE, tx.length) != 0) abort();
    }
    if (r < 0 || n == 0) break;
  }
  return 0;
}
