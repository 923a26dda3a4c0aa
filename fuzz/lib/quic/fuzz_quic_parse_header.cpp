// Datagrams split into coalesced packets by the header parser; every long-header packet of
// version 1 is also opened with the Initial keys of its own dcid, so header-protection removal
// and packet-number decoding see hostile lengths.
#include <stdlib.h>
#include <string.h>

#include "lib/quic/conn/quic_conn.h"
#include "lib/quic/protect/quic_protect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  u32 cid_len = data[0] % 21;
  u8* buf = (u8*)malloc(size);
  memcpy(buf, data, size);
  u32 pos = 1, len = (u32)size;
  QuicPacketHeader h;
  while (pos < len && quic_parse_header(buf + pos, len - pos, cid_len, &h)) {
    if (h.packet_len == 0 || h.packet_len > len - pos) abort();
    if (h.version == QUIC_VERSION_1 && (h.type == QUIC_PACKET_INITIAL || h.type == QUIC_PACKET_HANDSHAKE)) {
      QuicKeys c, s;
      quic_initial_keys(h.dcid, h.dcid_len, &c, &s);
      u64 pn;
      u32 pn_len, payload_len;
      if (quic_packet_open(&c, buf + pos, h.packet_len, h.header_len, 7, &pn, &pn_len, &payload_len) &&
          h.header_len + pn_len + payload_len + 16 != h.packet_len)
        abort();
    }
    pos += h.packet_len;
  }
  free(buf);
  return 0;
}
