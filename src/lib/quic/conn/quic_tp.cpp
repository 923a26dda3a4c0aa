// Transport parameters: the fixed encoding order and the validating decoder.
#include <string.h>

#include "lib/quic/conn/quic_conn.h"

namespace {

// Two ids get a fixed varint width, 8 and 4 bytes, instead of going through wire_write_varint.
// That path moves w->pos by hand, so it has to check the room itself and set failed, which
// quic_tp_encode tests once at the end.
void put_id(WireWriter* w, u64 id) {
  if (id == QUIC_TP_MIN_ACK_DELAY || id == QUIC_TP_TIMESTAMPS) {
    u32 width = id == QUIC_TP_MIN_ACK_DELAY ? 8 : 4;
    if (wire_room(w) < width) {
      w->failed = 1;
      return;
    }
    quic_varint_put(w->pos, id, width);
    w->pos += width;
    return;
  }
  wire_write_varint(w, id);
}

// Writes id, length, value, where the length is the varint size of the value. With id 0x03 and
// value 1200 that is one byte of id, the length 2, then two bytes of value.
void put_int(WireWriter* w, u64 id, u64 value) {
  put_id(w, id);
  wire_write_varint(w, quic_varint_size(value));
  wire_write_varint(w, value);
}

void put_bytes(WireWriter* w, u64 id, const u8* bytes, u32 n) {
  put_id(w, id);
  wire_write_varint(w, n);
  wire_write_bytes(w, bytes, n);
}

// Takes the whole rest of v as the connection id. The limit is checked before the length is
// narrowed to u8 and before the copy, so out needs room for QUIC_MAX_CID bytes. A zero length is
// accepted.
int get_cid(WireReader* v, u8* len, u8* out) {
  u32 n = wire_remaining(v);
  if (n > QUIC_MAX_CID) return 0;
  *len = (u8)n;
  memcpy(out, wire_read_bytes(v, n), n);
  return 1;
}

}  // namespace

// Returns the number of bytes written, or 0 when the buffer was too small. Values equal to a
// default are left out, so the defaults tested here must match those quic_tp_decode sets before it
// reads.
u32 quic_tp_encode(const QuicTransportParams* p, u32 is_server, u8* buffer, u32 capacity) {
  WireWriter w = wire_writer(buffer, capacity);
  // Only a server may send these four parameters; quic_tp_decode refuses them from a client.
  if (is_server) {
    put_bytes(&w, 0x00, p->original_dcid, p->original_dcid_len);
    if (p->has_retry_scid) put_bytes(&w, 0x10, p->retry_scid, p->retry_scid_len);
    if (p->has_stateless_reset_token) put_bytes(&w, 0x02, p->stateless_reset_token, 16);
    if (p->has_preferred_address) {
      put_id(&w, 0x0d);
      // The fixed parts add up to 41: 4 + 2 for IPv4 and port, 16 + 2 for IPv6 and port, 1 for the
      // id length, 16 for the token. An 8-byte connection id gives a length of 49.
      wire_write_varint(&w, 41u + p->preferred_cid_len);
      wire_write_bytes(&w, p->preferred_ipv4, 4);
      wire_write_u16(&w, p->preferred_ipv4_port);
      wire_write_bytes(&w, p->preferred_ipv6, 16);
      wire_write_u16(&w, p->preferred_ipv6_port);
      wire_write_u8(&w, p->preferred_cid_len);
      wire_write_bytes(&w, p->preferred_cid, p->preferred_cid_len);
      wire_write_bytes(&w, p->preferred_reset_token, 16);
    }
  }
  put_bytes(&w, 0x0f, p->initial_scid, p->initial_scid_len);
  if (p->max_idle_timeout) put_int(&w, 0x01, p->max_idle_timeout);
  if (p->max_udp_payload_size != 65527) put_int(&w, 0x03, p->max_udp_payload_size);
  put_int(&w, 0x04, p->initial_max_data);
  put_int(&w, 0x05, p->initial_max_stream_data_bidi_local);
  put_int(&w, 0x06, p->initial_max_stream_data_bidi_remote);
  put_int(&w, 0x07, p->initial_max_stream_data_uni);
  put_int(&w, 0x08, p->initial_max_streams_bidi);
  put_int(&w, 0x09, p->initial_max_streams_uni);
  if (p->ack_delay_exponent != 3) put_int(&w, 0x0a, p->ack_delay_exponent);
  if (p->max_ack_delay != 25) put_int(&w, 0x0b, p->max_ack_delay);
  // A flag parameter: being present with length zero is its whole meaning.
  if (p->disable_active_migration) put_bytes(&w, 0x0c, nullptr, 0);
  if (p->active_connection_id_limit != 2) put_int(&w, 0x0e, p->active_connection_id_limit);
  if (p->max_datagram_frame_size) put_int(&w, 0x20, p->max_datagram_frame_size);
  if (p->has_min_ack_delay) put_int(&w, QUIC_TP_MIN_ACK_DELAY, p->min_ack_delay);
  if (p->timestamps) put_int(&w, QUIC_TP_TIMESTAMPS, p->timestamps);
  if (w.failed) return 0;
  return (u32)(w.pos - buffer);
}

// Returns 1 when the block is valid, 0 otherwise. Fields are stored while parsing goes on, so
// after a 0 the contents of p are partial and must not be used.
int quic_tp_decode(const u8* data, u32 len, u32 peer_is_server, QuicTransportParams* p) {
  memset(p, 0, sizeof *p);
  p->max_udp_payload_size = 65527;
  p->ack_delay_exponent = 3;
  p->max_ack_delay = 25;
  p->active_connection_id_limit = 2;
  WireReader r = wire_reader(data, len);
  u64 seen = 0;
  u32 seen_min_ack = 0, seen_timestamps = 0;
  while (wire_remaining(&r)) {
    u64 id = wire_read_varint(&r);
    u64 n = wire_read_varint(&r);
    // The length is bounded before it is cast to u32; a larger 62-bit length would otherwise be
    // cut to a small number and pass as valid.
    if (r.failed || n > 0xFFFFFFFFull || n > wire_remaining(&r)) return 0;
    // v covers just this parameter's value, so no case below can read into the next parameter.
    WireReader v = wire_reader(wire_read_bytes(&r, (u32)n), (u32)n);
    if (id < 64) {
      // One bit per id below 64 catches repeats, even of ids the switch does not know. The two
      // large ids have their own counters, and other ids are skipped without a check for repeats.
      if (seen & (1ull << id)) return 0;
      seen |= 1ull << id;
      if (!peer_is_server && (id == 0x00 || id == 0x02 || id == 0x0d || id == 0x10)) return 0;
    } else if (id == QUIC_TP_MIN_ACK_DELAY) {
      if (seen_min_ack++) return 0;
    } else if (id == QUIC_TP_TIMESTAMPS) {
      if (seen_timestamps++) return 0;
    } else {
      continue;
    }
    u64* target = nullptr;
    switch (id) {
      case 0x00:
        if (!get_cid(&v, &p->original_dcid_len, p->original_dcid)) return 0;
        p->has_original_dcid = 1;
        continue;
      case 0x0f:
        if (!get_cid(&v, &p->initial_scid_len, p->initial_scid)) return 0;
        p->has_initial_scid = 1;
        continue;
      case 0x10:
        if (!get_cid(&v, &p->retry_scid_len, p->retry_scid)) return 0;
        p->has_retry_scid = 1;
        continue;
      case 0x02:
        if (n != 16) return 0;
        memcpy(p->stateless_reset_token, v.pos, 16);
        p->has_stateless_reset_token = 1;
        continue;
      case 0x0c:
        if (n != 0) return 0;
        p->disable_active_migration = 1;
        continue;
      case 0x0d: {
        const u8* ip4 = wire_read_bytes(&v, 4);
        u16 port4 = wire_read_u16(&v);
        const u8* ip6 = wire_read_bytes(&v, 16);
        u16 port6 = wire_read_u16(&v);
        u8 cl = wire_read_u8(&v);
        // The length byte is checked before it is used for the next read. An empty connection id
        // is refused here, unlike in get_cid.
        if (v.failed || cl < 1 || cl > QUIC_MAX_CID) return 0;
        const u8* cid = wire_read_bytes(&v, cl);
        const u8* token = wire_read_bytes(&v, 16);
        // The fields must fill the value exactly. Copying starts only after this test, so the
        // pointers taken above are valid by then.
        if (v.failed || wire_remaining(&v)) return 0;
        memcpy(p->preferred_ipv4, ip4, 4);
        p->preferred_ipv4_port = port4;
        memcpy(p->preferred_ipv6, ip6, 16);
        p->preferred_ipv6_port = port6;
        p->preferred_cid_len = cl;
        memcpy(p->preferred_cid, cid, cl);
        memcpy(p->preferred_reset_token, token, 16);
        p->has_preferred_address = 1;
        continue;
      }
      case 0x01: target = &p->max_idle_timeout; break;
      case 0x03: target = &p->max_udp_payload_size; break;
      case 0x04: target = &p->initial_max_data; break;
      case 0x05: target = &p->initial_max_stream_data_bidi_local; break;
      case 0x06: target = &p->initial_max_stream_data_bidi_remote; break;
      case 0x07: target = &p->initial_max_stream_data_uni; break;
      case 0x08: target = &p->initial_max_streams_bidi; break;
      case 0x09: target = &p->initial_max_streams_uni; break;
      case 0x0a: target = &p->ack_delay_exponent; break;
      case 0x0b: target = &p->max_ack_delay; break;
      case 0x0e: target = &p->active_connection_id_limit; break;
      case 0x20: target = &p->max_datagram_frame_size; break;
      case QUIC_TP_MIN_ACK_DELAY: target = &p->min_ack_delay; break;
      case QUIC_TP_TIMESTAMPS: target = &p->timestamps; break;
      default: continue;
    }
    u64 value = wire_read_varint(&v);
    // An integer parameter must be one varint and nothing more; leftover bytes make the block
    // invalid.
    if (v.failed || wire_remaining(&v)) return 0;
    *target = value;
    switch (id) {
      case 0x03: if (value < 1200) return 0; break;
      // Stream ids have 62 bits, two of which give the type, so a count above 2^60 could not be
      // expressed as ids.
      case 0x08:
      case 0x09: if (value > (1ull << 60)) return 0; break;
      case 0x0a: if (value > 20) return 0; break;
      case 0x0b: if (value >= (1ull << 14)) return 0; break;
      case 0x0e: if (value < 2) return 0; break;
      case QUIC_TP_MIN_ACK_DELAY:
        if (value > 0xFFFFFF) return 0;
        p->has_min_ack_delay = 1;
        break;
      case QUIC_TP_TIMESTAMPS: if (value < 1 || value > 3) return 0; break;
      default: break;
    }
  }
  // Presence is tracked by a flag because a connection id of length zero is valid.
  if (!p->has_initial_scid) return 0;
  if (peer_is_server && !p->has_original_dcid) return 0;
  // Compared after the loop because the two parameters can come in either order. max_ack_delay is
  // scaled by 1000 to match: the default 25 allows up to 25000. It is below 2^14 here, so the
  // product cannot overflow.
  if (p->has_min_ack_delay && p->min_ack_delay > p->max_ack_delay * 1000) return 0;
  return 1;
}
