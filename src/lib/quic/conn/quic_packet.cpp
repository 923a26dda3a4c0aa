// Packet headers, packet numbers and opening protected packets.
#include <string.h>

#include "lib/crypto/crypto.h"
#include "lib/net/tls13/tls13.h"
#include "lib/quic/conn/quic_conn.h"
#include "lib/quic/protect/quic_protect.h"

// Parses packet headers, restores truncated packet numbers, and strips header protection and
// encryption in place. For protected packets header_len marks where the masked packet number
// starts, and packet_len where the packet ends in the datagram. quic_packet_open computes the mask
// and the full number, then hands both to quic_packet_open_unmasked, which can also be called
// directly with values already worked out. The parsing and opening functions return 0 for a packet
// they reject.
int quic_parse_header(const u8* bytes, u32 length, u32 local_cid_len, QuicPacketHeader* h) {
  memset(h, 0, sizeof *h);
  if (!length) return 0;
  u8 first = bytes[0];
  if (!(first & 0x80)) {
    if (!(first & 0x40)) return 0;
    // A short header does not carry its connection id length, so the caller has to supply it.
    if (local_cid_len > QUIC_MAX_CID || length < 1 + local_cid_len) return 0;
    h->type = QUIC_PACKET_1RTT;
    h->dcid_len = (u8)local_cid_len;
    memcpy(h->dcid, bytes + 1, local_cid_len);
    h->header_len = 1 + local_cid_len;
    h->packet_len = length;
    return 1;
  }
  if (length < 5) return 0;
  WireReader r = wire_reader(bytes + 1, length - 1);
  h->version = wire_read_u32(&r);
  // Other versions may use ids longer than QUIC_MAX_CID, so these are kept as pointers into the
  // input and not copied into the fixed arrays.
  if (h->version != QUIC_VERSION_1) {
    u8 dl = wire_read_u8(&r);
    const u8* dcid = wire_read_bytes(&r, dl);
    u8 sl = wire_read_u8(&r);
    const u8* scid = wire_read_bytes(&r, sl);
    if (r.failed) return 0;
    h->vn_dcid = dcid;
    h->vn_dcid_len = dl;
    h->vn_scid = scid;
    h->vn_scid_len = sl;
    h->type = h->version == 0 ? QUIC_PACKET_VERSION_NEGOTIATION : QUIC_PACKET_INITIAL;
    h->packet_len = length;
    return 1;
  }
  if (!(first & 0x40)) return 0;
  u8 dl = wire_read_u8(&r);
  if (dl > QUIC_MAX_CID) return 0;
  const u8* dcid = wire_read_bytes(&r, dl);
  u8 sl = wire_read_u8(&r);
  if (sl > QUIC_MAX_CID) return 0;
  const u8* scid = wire_read_bytes(&r, sl);
  if (r.failed) return 0;
  h->dcid_len = dl;
  memcpy(h->dcid, dcid, dl);
  h->scid_len = sl;
  memcpy(h->scid, scid, sl);
  h->type = (first >> 4) & 3;
  if (h->type == QUIC_PACKET_RETRY) {
    u32 rest = wire_remaining(&r);
    if (rest < 16) return 0;
    h->token = r.pos;
    // The last 16 bytes of a Retry are its integrity tag, not part of the token.
    h->token_len = rest - 16;
    h->packet_len = length;
    return 1;
  }
  if (h->type == QUIC_PACKET_INITIAL) {
    u64 tl = wire_read_varint(&r);
    if (r.failed || tl > wire_remaining(&r)) return 0;
    h->token = wire_read_bytes(&r, (u32)tl);
    h->token_len = (u32)tl;
  }
  u64 n = wire_read_varint(&r);
  if (r.failed || n < 4 || n > wire_remaining(&r)) return 0;
  h->header_len = (u32)(r.pos - bytes);
  // Can be less than `length`, in which case another packet may follow in the same datagram.
  h->packet_len = h->header_len + (u32)n;
  return 1;
}

u64 quic_decode_packet_number(u64 largest, u64 truncated, u32 length) {
  if (largest == QUIC_NONE) largest = 0;
  u64 expected = largest + 1;
  u64 window = 1ull << (8 * length);
  u64 half = window / 2;
  u64 mask = window - 1;
  // Takes the high bits from the expected number, then shifts by one window if the result is over
  // half a window away. With largest 1000 and one byte 0x05, the candidate is 773; 773 + 128 <=
  // 1001, so the answer is 1029.
  u64 candidate = (expected & ~mask) | truncated;
  if (candidate + half <= expected && candidate < (1ull << 62) - window) return candidate + window;
  // The second test keeps the subtraction from going below zero near the start of the number
  // space.
  if (candidate > expected + half && candidate >= window) return candidate - window;
  return candidate;
}

u32 quic_packet_number_length(u64 next_pn, u64 largest_acked) {
  u64 n = largest_acked == QUIC_NONE ? next_pn + 1 : next_pn - largest_acked;
  // The window must exceed twice the distance to the last acknowledged packet, or decoding could
  // be ambiguous. A distance of 127 fits one byte, 128 needs two.
  if (2 * n < 0x100) return 1;
  if (2 * n < 0x10000) return 2;
  if (2 * n < 0x1000000) return 3;
  return 4;
}

int quic_packet_open(const QuicKeys* keys, u8* packet, u32 packet_len, u32 pn_offset, u64 largest, u64* pn_out,
                     u32* pn_len_out, u32* payload_len_out) {
  if (!keys->valid || packet_len < pn_offset + 20) return 0;
  u8 mask[5];
  // The sample starts 4 bytes past the number's start whatever its real length, because that
  // length is itself still masked.
  quic_hp_mask(keys, packet + pn_offset + 4, mask);
  // Long headers mask the low 4 bits of the first byte, short headers the low 5.
  const u8 first = packet[0] ^ (mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f));
  const u32 pn_len = (first & 3) + 1;
  u64 truncated = 0;
  // Works on a copy; the packet bytes themselves are unmasked in the next function.
  for (u32 i = 0; i < pn_len; i++) truncated = (truncated << 8) | (u8)(packet[pn_offset + i] ^ mask[1 + i]);
  const u64 pn = quic_decode_packet_number(largest, truncated, pn_len);
  if (!quic_packet_open_unmasked(keys, packet, packet_len, pn_offset, first, mask + 1, pn_len, pn, payload_len_out))
    return 0;
  *pn_out = pn;
  *pn_len_out = pn_len;
  return 1;
}

int quic_packet_open_unmasked(const QuicKeys* keys, u8* packet, u32 packet_len, u32 pn_offset, u8 first,
                              const u8* pn_mask, u32 pn_len, u64 pn, u32* payload_len_out) {
  if (!keys->valid || packet_len < pn_offset + 20) return 0;
  // The unmasked header is authenticated along with the payload, so it must be restored first. The
  // packet therefore stays changed even when opening fails.
  packet[0] = first;
  for (u32 i = 0; i < pn_len; i++) packet[pn_offset + i] ^= pn_mask[i];
  u32 header_len = pn_offset + pn_len;
  if (packet_len < header_len + QUIC_TAG_BYTES) return 0;
  u32 payload_len = packet_len - header_len - QUIC_TAG_BYTES;
  u8 nonce[12];
  quic_packet_nonce(keys, pn, nonce);
  // Decryption writes over the ciphertext, so the plaintext starts right after the header.
  u8* payload = packet + header_len;
  int ok;
  if (keys->suite == TLS13_CHACHA20_POLY1305_SHA256)
    ok = chacha20_poly1305_open(keys->chacha_key, nonce, packet, header_len, payload, payload_len,
                                payload + payload_len, payload);
  else
    ok = aes_gcm_open(&keys->gcm, nonce, packet, header_len, payload, payload_len, payload + payload_len, payload);
  if (!ok) return 0;
  *payload_len_out = payload_len;
  return 1;
}
