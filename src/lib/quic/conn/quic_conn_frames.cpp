// Frames of received packets, CRYPTO reassembly, the frame writers and what acknowledgement or
// loss of each sent frame does.
#include "lib/crypto/crypto.h"
#include "lib/quic/conn/quic_conn_internal.h"

// Bit 0 of a stream id names the opener, 0 for the client and 1 for the server; bit 1 marks a
// one-way stream. Id 3 is a one-way stream opened by the server, local there and remote for the
// client.
static int stream_is_local(const QuicConn* c, u64 id) { return (id & 1) == c->is_server; }
static int stream_is_uni(u64 id) { return (id >> 1) & 1; }

// Whether a frame type may come in this packet (only a few in long-header packets); marks the
// packet ack-eliciting and non-probing as its frames make it.
static bool frame_allowed_and_marked(QuicPacketInfo* info, u64 t, u32 long_header) {
  if (long_header && !(t == QUIC_FRAME_PADDING || t == QUIC_FRAME_PING || t == QUIC_FRAME_ACK ||
                       t == QUIC_FRAME_ACK_ECN || t == QUIC_FRAME_CRYPTO || t == QUIC_FRAME_CONNECTION_CLOSE))
    return false;
  // The frame types listed here need no acknowledgement. TIME_STAMP is among them, so a packet
  // with just an ACK and a timestamp does not call for another ACK.
  if (!(t == QUIC_FRAME_PADDING || t == QUIC_FRAME_ACK || t == QUIC_FRAME_ACK_ECN ||
        t == QUIC_FRAME_CONNECTION_CLOSE || t == QUIC_FRAME_CONNECTION_CLOSE_APP || t == QUIC_FRAME_TIME_STAMP))
    info->ack_eliciting = 1;
  // The listed types are the ones that may test a path without moving the connection to it.
  if (!(t == QUIC_FRAME_PADDING || t == QUIC_FRAME_NEW_CONNECTION_ID || t == QUIC_FRAME_PATH_CHALLENGE ||
        t == QUIC_FRAME_PATH_RESPONSE))
    info->non_probing = 1;
  return true;
}

// RESET_STREAM: the peer's final size settles the stream's flow control; the reset is reported once.
static u64 on_reset_stream(QuicConn* c, const QuicFrame* f) {
  u64 err = 0;
  if (stream_is_uni(f->stream_id) && stream_is_local(c, f->stream_id)) return QUIC_STREAM_STATE_ERROR;
  QuicStream* s = quic_stream_get(c, f->stream_id, &err);
  // A null stream with err 0 means there is nothing left to act on, so the frame is ignored and 0
  // is returned. The other stream handlers follow the same pattern.
  if (!s) return err;
  // A final size may not change once known, nor lie below data already received.
  if ((s->final_size != QUIC_NONE && s->final_size != f->final_size) || f->final_size < s->highest_received)
    return QUIC_FINAL_SIZE_ERROR;
  if (f->final_size > s->recv_limit) return QUIC_FLOW_CONTROL_ERROR;
  // Bytes the peer sent but that did not arrive still use credit. With 1000 received and a final
  // size of 1500, another 500 count against the connection limit.
  u64 growth = f->final_size - s->highest_received;
  if (c->bytes_received + growth > c->max_data) return QUIC_FLOW_CONTROL_ERROR;
  c->bytes_received += growth;
  s->highest_received = f->final_size;
  s->final_size = f->final_size;
  if (!s->peer_reset) {
    s->peer_reset = 1;
    s->peer_reset_code = f->error_code;
    // The unread rest will not be read by the application, so it counts as consumed here;
    // otherwise that connection credit would stay used up. With read_offset 400 and a final size
    // of 1500, 1100 bytes are added.
    c->bytes_consumed += f->final_size - s->read_offset;
    s->read_offset = f->final_size;
    s->limit_update_pending = 0;
    quic_conn_push_event(c, QUIC_EVENT_STREAM_RESET, f->stream_id, f->error_code);
    quic_stream_try_close(c, s);
  }
  return err;
}

// STOP_SENDING: reported, and our side of the stream is reset with the peer's code.
static u64 on_stop_sending(QuicConn* c, const QuicFrame* f) {
  u64 err = 0;
  if (stream_is_uni(f->stream_id) && !stream_is_local(c, f->stream_id)) return QUIC_STREAM_STATE_ERROR;
  QuicStream* s = quic_stream_get(c, f->stream_id, &err);
  if (!s) return err;
  quic_conn_push_event(c, QUIC_EVENT_STOP_SENDING, f->stream_id, f->error_code);
  quic_conn_stream_reset(c, f->stream_id, f->error_code);
  return err;
}

// MAX_DATA: a higher connection credit.
static void on_max_data(QuicConn* c, u64 value) {
  if (value <= c->peer_max_data) return;
  // Streams that left the send queue while the connection credit was used up go back.
  int was_blocked = c->stream_bytes_sent >= c->peer_max_data;
  c->peer_max_data = value;
  for (u32 i = 0; was_blocked && c->streams.slots && i <= c->streams.mask; i++) {
    QuicStream* s = (QuicStream*)c->streams.slots[i].value;
    if (s && s->send_offset < s->write_offset && !s->reset_requested) quic_stream_schedule(c, s);
  }
}

// CONNECTION_CLOSE: keeps the peer's reason and code, then drains.
static void on_connection_close(QuicConn* c, const QuicFrame* f) {
  u32 n = f->reason_len < 64 ? f->reason_len : 64;
  memcpy(c->peer_reason, f->reason, n);
  c->peer_reason_len = n;
  // If this side closed first, its own close reason stands; the peer's text is kept either way.
  // The test must come before quic_conn_enter_draining changes the state.
  if (c->state < QUIC_STATE_CLOSING) {
    c->close_reason = QUIC_CLOSE_PEER;
    c->peer_error_code = f->error_code;
    c->peer_application = f->application;
  }
  quic_conn_enter_draining(c, f->error_code, f->application);
}

// DATAGRAM: queued for the application (counted as dropped when the queue is full).
static u64 on_datagram(QuicConn* c, const u8* data, u32 length) {
  // The advertised limit covers the whole frame, counted here as one type byte, two length bytes
  // and the payload. A limit of 65535 admits payloads up to 65532 bytes.
  if (!c->config.max_datagram_frame_size || c->config.max_datagram_frame_size < (u64)length + 3)
    return QUIC_PROTOCOL_VIOLATION;
  if (quic_dgram_queue_push(&c->dgram_recv, c->allocator, data, length, nullptr, 0))
    quic_conn_push_event(c, QUIC_EVENT_DATAGRAM, 0, 0);
  else
    c->datagrams_dropped++;
  return 0;
}

// A DATAGRAM frame whose type is the one byte 0x30 or 0x31 at the reader, read as the frame parser
// reads it (0 or QUIC_FRAME_ENCODING_ERROR) without filling a whole frame record: packets of small
// unreliable messages carry little else.
static u64 read_datagram_frame(WireReader* r, u8 type, const u8** data, u32* length) {
  r->pos++;
  u64 n = wire_remaining(r);
  if (type == QUIC_FRAME_DATAGRAM_LEN) {
    if (!n) return QUIC_FRAME_ENCODING_ERROR;
    // The top two bits of the first byte give the width of the length field: 1, 2, 4 or 8 bytes.
    // The bytes 0x41 0x2C have width 2 and decode to 0x012C, 300. Without a length field the
    // datagram runs to the end of the packet. The returned data points into the packet and is not
    // a copy.
    const u32 width = 1u << (r->pos[0] >> 6);
    if (n < width) return QUIC_FRAME_ENCODING_ERROR;
    u64 v = r->pos[0] & 0x3F;
    for (u32 i = 1; i < width; i++) v = (v << 8) | r->pos[i];
    r->pos += width;
    if (v > n - width) return QUIC_FRAME_ENCODING_ERROR;
    n = v;
  }
  *data = r->pos;
  *length = (u32)n;
  r->pos += n;
  return 0;
}

// ACK_FREQUENCY: the peer's wishes for our acknowledgements, newest sequence only.
static u64 on_ack_frequency(QuicConn* c, const QuicFrame* f) {
  // min_ack_delay 0 means the extension was not offered, so the frame is an error. The upper bound
  // 0xFA0000 is 16384000 us, or 16384 ms, the bound the QUIC standard sets for max_ack_delay.
  if (!c->config.min_ack_delay || f->requested_max_ack_delay < c->config.min_ack_delay ||
      f->requested_max_ack_delay >= 0xFA0000)
    return QUIC_PROTOCOL_VIOLATION;
  // A reordered or repeated older frame must not undo a newer request, so it is dropped without an
  // error.
  if (c->ack_frequency_received && f->sequence < c->ack_frequency_next_seq) return 0;
  c->ack_frequency_next_seq = f->sequence + 1;
  c->ack_frequency_received = 1;
  c->ack_delay = f->requested_max_ack_delay;
  c->ack_eliciting_threshold = (u32)quic_min(f->ack_eliciting_threshold, 0x100000);
  c->reordering_threshold = (u32)quic_min(f->reordering_threshold, 0x100000);
  return 0;
}

// Walks the frames of one decrypted packet and dispatches them. Returns 0 or the transport error
// to close with, while out_type holds the type of the last frame looked at, so an error can name
// its frame. An empty payload is an error. info collects whether the packet needs an ACK and
// whether it contains non-probing frames.
u64 quic_conn_on_frames(QuicConn* c, QuicPacketInfo* info, const u8* payload, u32 length, u64 now, u64* out_type) {
  *out_type = 0;
  if (!length) return QUIC_PROTOCOL_VIOLATION;
  c->timestamp_received = 0;
  WireReader r = wire_reader(payload, length);
  u32 long_header = info->space != QUIC_SPACE_APPLICATION;
  // A frame can change the state partway through. Draining stops the walk; closing lets it go on,
  // because a later CONNECTION_CLOSE still matters, but other frames are parsed just to step over
  // them.
  while (wire_remaining(&r) && c->state < QUIC_STATE_DRAINING) {
    const u8 first = r.pos[0];
    if (first == QUIC_FRAME_DATAGRAM || first == QUIC_FRAME_DATAGRAM_LEN) {
      *out_type = first;
      const u8* data;
      u32 n;
      if (read_datagram_frame(&r, first, &data, &n)) return QUIC_FRAME_ENCODING_ERROR;
      if (!frame_allowed_and_marked(info, first, long_header)) return QUIC_PROTOCOL_VIOLATION;
      if (c->state == QUIC_STATE_CLOSING) continue;
      const u64 err = on_datagram(c, data, n);
      if (err) return err;
      continue;
    }
    QuicFrame f;
    u64 err = quic_parse_frame(&r, &f);
    *out_type = f.type;
    if (err) return err;
    u64 t = f.type;
    if (!frame_allowed_and_marked(info, t, long_header)) return QUIC_PROTOCOL_VIOLATION;
    if (c->state == QUIC_STATE_CLOSING && t != QUIC_FRAME_CONNECTION_CLOSE && t != QUIC_FRAME_CONNECTION_CLOSE_APP)
      continue;
    switch (t) {
      case QUIC_FRAME_PADDING:
      case QUIC_FRAME_PING:
      case QUIC_FRAME_DATA_BLOCKED:
      case QUIC_FRAME_STREAMS_BLOCKED_BIDI:
      case QUIC_FRAME_STREAMS_BLOCKED_UNI:
        break;
      case QUIC_FRAME_ACK:
      case QUIC_FRAME_ACK_ECN:
        err = quic_conn_on_ack_frame(c, info->space, &f, now);
        break;
      case QUIC_FRAME_RESET_STREAM:
        err = on_reset_stream(c, &f);
        break;
      case QUIC_FRAME_STOP_SENDING:
        err = on_stop_sending(c, &f);
        break;
      case QUIC_FRAME_CRYPTO:
        err = quic_conn_on_crypto(c, info->space, &f);
        break;
      case QUIC_FRAME_NEW_TOKEN:
        // Only servers issue tokens. A client accepts the frame and does nothing with it.
        if (c->is_server) return QUIC_PROTOCOL_VIOLATION;
        break;
      // The low three bits are flags for offset, length and FIN, so eight type values are one kind
      // of frame.
      case 0x08: case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x0e: case 0x0f: {
        if (stream_is_uni(f.stream_id) && stream_is_local(c, f.stream_id)) return QUIC_STREAM_STATE_ERROR;
        QuicStream* s = quic_stream_get(c, f.stream_id, &err);
        if (s) err = quic_stream_on_data(c, s, f.offset, f.data, f.length, f.fin);
        break;
      }
      case QUIC_FRAME_MAX_DATA:
        on_max_data(c, f.value);
        break;
      case QUIC_FRAME_MAX_STREAM_DATA: {
        if (stream_is_uni(f.stream_id) && !stream_is_local(c, f.stream_id)) return QUIC_STREAM_STATE_ERROR;
        QuicStream* s = quic_stream_get(c, f.stream_id, &err);
        // Frames can arrive out of order, so a limit that is not higher is ignored. A raised one
        // may unblock data, hence the scheduling.
        if (s && f.value > s->peer_limit) {
          s->peer_limit = f.value;
          quic_stream_schedule(c, s);
        }
        break;
      }
      case QUIC_FRAME_MAX_STREAMS_BIDI:
      case QUIC_FRAME_MAX_STREAMS_UNI: {
        u64* limit = &c->peer_max_streams[f.bidirectional ? 0 : 1];
        if (f.value > *limit) *limit = f.value;
        break;
      }
      case QUIC_FRAME_STREAM_DATA_BLOCKED:
        if (stream_is_uni(f.stream_id) && stream_is_local(c, f.stream_id)) return QUIC_STREAM_STATE_ERROR;
        // Called for its checks and its effect on the stream table; the blocked offset itself is
        // not used.
        quic_stream_get(c, f.stream_id, &err);
        break;
      case QUIC_FRAME_NEW_CONNECTION_ID:
        err = quic_conn_on_new_connection_id(c, &f);
        break;
      case QUIC_FRAME_RETIRE_CONNECTION_ID:
        err = quic_conn_on_retire_connection_id(c, f.sequence, info->dcid);
        break;
      case QUIC_FRAME_PATH_CHALLENGE:
        quic_conn_on_path_challenge(c, f.path_data, info->path_id, info->from, info->datagram_size);
        break;
      case QUIC_FRAME_PATH_RESPONSE:
        quic_conn_on_path_response(c, f.path_data);
        break;
      case QUIC_FRAME_CONNECTION_CLOSE:
      case QUIC_FRAME_CONNECTION_CLOSE_APP:
        on_connection_close(c, &f);
        break;
      case QUIC_FRAME_HANDSHAKE_DONE:
        if (c->is_server) return QUIC_PROTOCOL_VIOLATION;
        // The frame is repeated when the server thinks it lost, so the handshake space is
        // discarded on the first one only.
        if (!c->handshake_confirmed) {
          c->handshake_confirmed = 1;
          quic_conn_discard_space(c, QUIC_SPACE_HANDSHAKE);
        }
        break;
      case QUIC_FRAME_IMMEDIATE_ACK:
        c->spaces[info->space].immediate_ack = 1;
        break;
      // The one-byte forms were handled at the top of the loop, so just a type written in a longer
      // varint can reach this case.
      case QUIC_FRAME_DATAGRAM:
      case QUIC_FRAME_DATAGRAM_LEN:
        err = on_datagram(c, f.data, f.length);
        break;
      case QUIC_FRAME_ACK_FREQUENCY:
        err = on_ack_frequency(c, &f);
        break;
      case QUIC_FRAME_TIME_STAMP:
        if (!c->config.timestamps) return QUIC_PROTOCOL_VIOLATION;
        // The peer scales its timestamp by its ack_delay_exponent: 1000 with exponent 3 is 8000
        // us. The cap of 20 bounds the shift.
        c->peer_timestamp = f.value << quic_min(c->peer_params.ack_delay_exponent, 20);
        c->timestamp_received = 1;
        break;
      default:
        return QUIC_FRAME_ENCODING_ERROR;
    }
    if (err) return err;
  }
  return 0;
}

// The result is dropped on purpose of the flow here: a failed input has already put the connection
// into closing, and the caller's loops watch the state.
static void crypto_deliver(QuicConn* c, u32 space, const u8* data, u32 n) {
  quic_conn_tls_input(c, space, data, n);
}

// Puts the handshake stream in order. Data that continues the stream goes to TLS directly from the
// packet; data ahead of a gap is kept in a ring, with crypto_ahead recording which byte ranges are
// present. A TLS failure still returns 0, because the connection is closing with its own code by
// then.
u64 quic_conn_on_crypto(QuicConn* c, u32 space, const QuicFrame* f) {
  QuicPnSpace* s = &c->spaces[space];
  u64 start = f->offset, end = f->offset + f->length, r = s->crypto_recv_offset;
  if (end <= r) return 0;
  // The ring holds the bytes from the receive offset onwards. Data further ahead than its size
  // would overwrite bytes not yet delivered.
  if (end - r > QUIC_CRYPTO_RING) return QUIC_CRYPTO_BUFFER_EXCEEDED;
  // Even contiguous data takes the ring path while ranges are waiting, so that the loop below can
  // join them up.
  if (start <= r && s->crypto_ahead.count == 0) {
    s->crypto_recv_offset = end;
    crypto_deliver(c, space, f->data + (r - start), (u32)(end - r));
    return 0;
  }
  if (!s->crypto_ring) s->crypto_ring = (u8*)quic_alloc(c, QUIC_CRYPTO_RING, 0);
  u64 from = quic_max(r, start);
  // Bytes sit at their stream offset modulo the ring size, so a copy may split at the end. In a
  // ring of 16, the range 12 to 20 puts four bytes at index 12 and four at index 0.
  for (u64 o = from; o < end;) {
    u32 at = (u32)(o % QUIC_CRYPTO_RING);
    u32 n = (u32)quic_min(end - o, QUIC_CRYPTO_RING - at);
    memcpy(s->crypto_ring + at, f->data + (o - start), n);
    o += n;
  }
  quic_range_set_add(&s->crypto_ahead, from, end);
  // Delivers ranges as long as the first one touches the receive offset. A range may begin below
  // that offset, so delivery starts from the offset and not from the range. The state is tested
  // between pieces because delivery can close the connection.
  while (s->crypto_ahead.count && s->crypto_ahead.ranges[0].start <= s->crypto_recv_offset &&
         c->state < QUIC_STATE_CLOSING) {
    u64 e = s->crypto_ahead.ranges[0].end;
    quic_range_set_erase(&s->crypto_ahead, 0, 1);
    while (s->crypto_recv_offset < e && c->state < QUIC_STATE_CLOSING) {
      u64 o = s->crypto_recv_offset;
      u32 at = (u32)(o % QUIC_CRYPTO_RING);
      u32 n = (u32)quic_min(e - o, QUIC_CRYPTO_RING - at);
      s->crypto_recv_offset = o + n;
      crypto_deliver(c, space, s->crypto_ring + at, n);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Frame records

QuicFrameRecord* quic_conn_add_frame_record(QuicConn* c, QuicPacketBuilder* b, u8 kind) {
  QuicPnSpace* s = &c->spaces[b->space];
  if (s->frame_next - s->frame_first == s->frame_capacity) {
    u32 cap = s->frame_capacity ? 2 * s->frame_capacity : 256;
    QuicFrameRecord* fr = (QuicFrameRecord*)quic_alloc(c, (u64)cap * sizeof(QuicFrameRecord), 0);
    // The running index stays the same while its slot changes with the capacity: growing from 256
    // to 512 moves record 300 from slot 44 to slot 300.
    for (u64 i = s->frame_first; i < s->frame_next; i++) fr[i % cap] = s->frames[i % s->frame_capacity];
    quic_free(c, s->frames);
    s->frames = fr;
    s->frame_capacity = cap;
  }
  QuicFrameRecord* r = &s->frames[s->frame_next % s->frame_capacity];
  memset(r, 0, sizeof *r);
  r->kind = kind;
  s->frame_next++;
  b->frames++;
  return r;
}

// Settles one record of a packet the peer has acknowledged. The stream may be gone already, which
// is why the lookups can come back empty.
void quic_conn_on_frame_acked(QuicConn* c, u32 space, const QuicFrameRecord* r) {
  QuicPnSpace* sp = &c->spaces[space];
  switch (r->kind) {
    case QUIC_REC_STREAM: {
      QuicStream* s = (QuicStream*)quic_map_find(&c->streams, r->id);
      if (!s) break;
      if (r->length) quic_range_set_add(&s->acked, r->offset, r->offset + r->length);
      if (r->fin) s->fin_acked = 1;
      u64 before = s->acked_offset;
      // ACKs may leave gaps, so acked_offset moves only when the first range touches it. From
      // 1000, a range of 1000 to 1500 moves it to 1500, and a range starting at 1200 waits in the
      // set. Removing the prefix from resend avoids sending data again that was declared lost but
      // did arrive.
      if (s->acked.count && s->acked.ranges[0].start <= s->acked_offset) {
        s->acked_offset = quic_max(s->acked_offset, s->acked.ranges[0].end);
        quic_range_set_subtract(&s->acked, 0, s->acked_offset);
        quic_range_set_subtract(&s->resend, 0, s->acked_offset);
      }
      if (s->acked_offset != before && !s->fin_requested)
        quic_conn_push_event(c, QUIC_EVENT_STREAM_ACKED, s->id, 0);
      quic_stream_try_close(c, s);
      break;
    }
    case QUIC_REC_CRYPTO:
      quic_range_set_add(&sp->crypto_acked, r->offset, r->offset + r->length);
      quic_range_set_subtract(&sp->crypto_resend, r->offset, r->offset + r->length);
      break;
    case QUIC_REC_RETIRE_CONNECTION_ID:
      // The slot is cleared if it still holds the retired id. A slot that has since taken another
      // id has a different sequence and is left alone.
      for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
        QuicPeerCid* p = &c->peer_cids[i];
        if (p->sequence == r->id && !p->active && !p->retire_pending && i != c->peer_cid_index)
          memset(p, 0, sizeof *p);
      }
      break;
    case QUIC_REC_RESET_STREAM: {
      QuicStream* s = (QuicStream*)quic_map_find(&c->streams, r->id);
      if (!s) break;
      s->reset_acked = 1;
      quic_stream_try_close(c, s);
      break;
    }
    case QUIC_REC_ACK_FREQUENCY:
      // The peer's new delay counts once it has confirmed the newest request; an ACK of an older
      // one changes nothing.
      if (r->id == c->af_seq && c->af_outstanding) {
        c->peer_max_ack_delay = c->af_delay;
        c->af_outstanding = 0;
      }
      break;
    case QUIC_REC_ACK:
      // The peer has seen an ACK of ours that reached up to r->id, so those numbers need not be
      // reported again. For id 41 the floor becomes 42 and the ranges below 42 are dropped.
      if (r->id + 1 > sp->ack_floor) sp->ack_floor = r->id + 1;
      quic_range_set_subtract(&sp->received, 0, r->id + 1);
      break;
    default:
      break;
  }
}

// Marks lost content for sending again. Apart from stream and CRYPTO bytes it sets a pending flag,
// and the writer then sends the current value, so a lost MAX_DATA is replaced by the latest limit.
// A lost ACK falls to the default case, as later ACKs are built from the received ranges.
void quic_conn_on_frame_lost(QuicConn* c, u32 space, const QuicFrameRecord* r) {
  QuicPnSpace* sp = &c->spaces[space];
  QuicStream* s = nullptr;
  if (r->kind == QUIC_REC_STREAM || r->kind == QUIC_REC_MAX_STREAM_DATA || r->kind == QUIC_REC_STOP_SENDING ||
      r->kind == QUIC_REC_RESET_STREAM) {
    s = (QuicStream*)quic_map_find(&c->streams, r->id);
    if (!s) return;
  }
  switch (r->kind) {
    case QUIC_REC_STREAM: {
      if (s->reset_requested) break;
      // Parts acknowledged through another packet are cut out. For a lost range of 1000 to 2200
      // with acked_offset 1500 and an acked range of 1800 to 2000, the resend set gets 1500 to
      // 1800 and 2000 to 2200.
      u64 start = quic_max(r->offset, s->acked_offset), end = r->offset + r->length;
      if (start < end) {
        quic_range_set_add(&s->resend, start, end);
        for (u32 i = 0; i < s->acked.count; i++)
          quic_range_set_subtract(&s->resend, s->acked.ranges[i].start, s->acked.ranges[i].end);
      }
      if (r->fin && !s->fin_acked) s->fin_lost = 1;
      if (s->resend.count || s->fin_lost) quic_stream_schedule(c, s);
      break;
    }
    case QUIC_REC_CRYPTO:
      if (sp->discarded) break;
      quic_range_set_add(&sp->crypto_resend, r->offset, r->offset + r->length);
      for (u32 i = 0; i < sp->crypto_acked.count; i++)
        quic_range_set_subtract(&sp->crypto_resend, sp->crypto_acked.ranges[i].start, sp->crypto_acked.ranges[i].end);
      break;
    case QUIC_REC_MAX_DATA: c->max_data_pending = 1; break;
    case QUIC_REC_MAX_STREAMS_BIDI: c->max_streams_pending[0] = 1; break;
    case QUIC_REC_MAX_STREAMS_UNI: c->max_streams_pending[1] = 1; break;
    case QUIC_REC_HANDSHAKE_DONE: c->handshake_done_pending = 1; break;
    case QUIC_REC_NEW_TOKEN: c->new_token_pending = 1; break;
    case QUIC_REC_ACK_FREQUENCY:
      if (r->id == c->af_seq) c->af_pending = 1;
      break;
    case QUIC_REC_MAX_STREAM_DATA:
      // Once the final size is known or the peer has reset the stream, more credit is of no use.
      // The same holds for STOP_SENDING below.
      if (s->peer_reset || s->final_size != QUIC_NONE) break;
      s->limit_update_pending = 1;
      quic_stream_schedule(c, s);
      break;
    case QUIC_REC_STOP_SENDING:
      if (s->peer_reset || s->final_size != QUIC_NONE) break;
      s->stop_pending = 1;
      quic_stream_schedule(c, s);
      break;
    case QUIC_REC_RESET_STREAM:
      if (s->reset_acked) break;
      s->reset_pending = 1;
      quic_stream_schedule(c, s);
      break;
    case QUIC_REC_NEW_CONNECTION_ID:
      for (u32 i = 0; i < QUIC_CID_SLOTS; i++)
        if (c->local_cids[i].active && c->local_cids[i].sequence == r->id) c->local_cids[i].pending = 1;
      c->cid_frames_pending = 1;
      break;
    case QUIC_REC_RETIRE_CONNECTION_ID:
      for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
        QuicPeerCid* p = &c->peer_cids[i];
        // The length test skips slots cleared after an acknowledged retirement. They have sequence
        // 0, so a lost retirement of id 0 would otherwise match them.
        if (!p->active && p->len && p->sequence == r->id) p->retire_pending = 1;
      }
      c->cid_frames_pending = 1;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

static int builder_full(const QuicPacketBuilder* b) { return b->frames >= QUIC_MAX_FRAMES_PER_PACKET || b->w.failed; }

// Writes an ACK for the space, preceded by a timestamp if both sides agreed to it, and then resets
// the state that asked for one. It does not set ack_eliciting, so ACKs do not provoke ACKs.
void quic_conn_write_ack(QuicConn* c, QuicPacketBuilder* b) {
  QuicPnSpace* s = &c->spaces[b->space];
  if (!s->received.count || b->frames > 23) return;
  u64 delay = 0;
  if (b->space == QUIC_SPACE_APPLICATION && c->now > s->largest_received_time)
    delay = (c->now - s->largest_received_time) >> 3;
  // Bit 0 of the peer's parameter says it wants timestamps. The frame gets no record, so it is not
  // sent again after a loss.
  if (b->space == QUIC_SPACE_APPLICATION && c->config.timestamps && (c->peer_params.timestamps & 1) &&
      wire_room(&b->w) > 12) {
    u8 type[2];
    quic_varint_put(type, QUIC_FRAME_TIME_STAMP, 2);
    wire_write_bytes(&b->w, type, 2);
    wire_write_varint(&b->w, (c->now - c->start_time) >> 3);
  }
  u32 room = wire_room(&b->w);
  // Halves the number of ranges, 32, 16, 8 and so on, until the frame fits. If not even one range
  // fits, the pending ACK state is kept for a later packet.
  u32 n = 32;
  while (n && quic_ack_frame_size(&s->received, delay, n) > room) n /= 2;
  if (!n) return;
  quic_write_ack_frame(&b->w, &s->received, delay, n);
  // Ranges are sorted and exclude their end, so the largest packet number is the end of the last
  // range minus one.
  u64 largest = s->received.ranges[s->received.count - 1].end - 1;
  QuicFrameRecord* r = quic_conn_add_frame_record(c, b, QUIC_REC_ACK);
  r->id = largest;
  s->largest_in_last_ack = largest;
  s->last_ack_time = c->now;
  s->reack_time = c->now + c->peer_max_ack_delay + c->rtt.smoothed_rtt + 1000;
  c->ack_frames_sent++;
  s->immediate_ack = s->ack_requested = 0;
  s->ack_deadline = 0;
  s->eliciting_since_ack = 0;
}

// A pending flag is cleared once its frame is written, and quic_conn_on_frame_lost sets it again
// from the record. A frame that finds no room keeps its flag and waits for a later packet. The
// room tests allow for the longest encoding of the fields.
void quic_conn_write_control_frames(QuicConn* c, QuicPacketBuilder* b) {
  WireWriter* w = &b->w;
  if (c->handshake_done_pending && !builder_full(b) && wire_room(w) >= 2) {
    wire_write_varint(w, QUIC_FRAME_HANDSHAKE_DONE);
    quic_conn_add_frame_record(c, b, QUIC_REC_HANDSHAKE_DONE);
    c->handshake_done_pending = 0;
    b->ack_eliciting = 1;
  }
  if (c->max_data_pending && !builder_full(b) && wire_room(w) >= 10) {
    wire_write_varint(w, QUIC_FRAME_MAX_DATA);
    wire_write_varint(w, c->max_data);
    quic_conn_add_frame_record(c, b, QUIC_REC_MAX_DATA);
    c->max_data_pending = 0;
    b->ack_eliciting = 1;
  }
  for (u32 k = 0; k < 2; k++) {
    if (c->max_streams_pending[k] && !builder_full(b) && wire_room(w) >= 10) {
      wire_write_varint(w, k ? QUIC_FRAME_MAX_STREAMS_UNI : QUIC_FRAME_MAX_STREAMS_BIDI);
      wire_write_varint(w, c->max_streams[k]);
      quic_conn_add_frame_record(c, b, k ? QUIC_REC_MAX_STREAMS_UNI : QUIC_REC_MAX_STREAMS_BIDI);
      c->max_streams_pending[k] = 0;
      b->ack_eliciting = 1;
    }
  }
  if (c->cid_frames_pending) {
    for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
      QuicLocalCid* l = &c->local_cids[i];
      // The longest frame is 47 bytes with a 20-byte id: type 1, sequence 8, retire_prior_to 1,
      // length 1, id 20 and token 16.
      if (!l->active || !l->pending || builder_full(b) || wire_room(w) < 54) continue;
      wire_write_varint(w, QUIC_FRAME_NEW_CONNECTION_ID);
      wire_write_varint(w, l->sequence);
      // A retire_prior_to of 0 asks the peer to give up none of its ids.
      wire_write_varint(w, 0);
      wire_write_u8(w, l->len);
      wire_write_bytes(w, l->id, l->len);
      wire_write_bytes(w, l->reset_token, 16);
      quic_conn_add_frame_record(c, b, QUIC_REC_NEW_CONNECTION_ID)->id = l->sequence;
      l->pending = 0;
      b->ack_eliciting = 1;
    }
    for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
      QuicPeerCid* p = &c->peer_cids[i];
      if (!p->retire_pending || builder_full(b) || wire_room(w) < 9) continue;
      wire_write_varint(w, QUIC_FRAME_RETIRE_CONNECTION_ID);
      wire_write_varint(w, p->sequence);
      quic_conn_add_frame_record(c, b, QUIC_REC_RETIRE_CONNECTION_ID)->id = p->sequence;
      // Id, length and sequence stay in the slot, so a loss can find the entry by its sequence and
      // queue the retirement again.
      p->active = p->retire_pending = 0;
      b->ack_eliciting = 1;
    }
    // Entries may have been skipped for lack of room, so the summary flag is worked out anew from
    // the slots, not just cleared.
    u32 pending = 0;
    for (u32 i = 0; i < QUIC_CID_SLOTS; i++)
      pending |= (c->local_cids[i].active && c->local_cids[i].pending) | c->peer_cids[i].retire_pending;
    c->cid_frames_pending = pending;
  }
  if (c->af_pending && !builder_full(b) && wire_room(w) >= 36) {
    u8 type[2];
    quic_varint_put(type, QUIC_FRAME_ACK_FREQUENCY, 2);
    wire_write_bytes(w, type, 2);
    wire_write_varint(w, c->af_seq);
    wire_write_varint(w, c->af_threshold);
    wire_write_varint(w, c->af_delay);
    wire_write_varint(w, c->af_reorder);
    quic_conn_add_frame_record(c, b, QUIC_REC_ACK_FREQUENCY)->id = c->af_seq;
    c->af_pending = 0;
    b->ack_eliciting = 1;
  }
  // A token of 100 bytes needs 103: one for the type, two for the length and the token itself. The
  // test admits exactly 103 and more.
  if (c->is_server && c->new_token_pending && !builder_full(b) && wire_room(w) > c->new_token_len + 2) {
    wire_write_varint(w, QUIC_FRAME_NEW_TOKEN);
    wire_write_varint(w, c->new_token_len);
    wire_write_bytes(w, c->new_token, c->new_token_len);
    quic_conn_add_frame_record(c, b, QUIC_REC_NEW_TOKEN);
    c->new_token_pending = 0;
    b->ack_eliciting = 1;
  }
}

// Sends lost handshake ranges before new bytes. Offsets index straight into the TLS output of the
// space, so that output must stay in place while a resend is possible. New bytes are taken in the
// Initial and Handshake spaces only.
void quic_conn_write_crypto(QuicConn* c, QuicPacketBuilder* b) {
  QuicPnSpace* s = &c->spaces[b->space];
  const Tls13Output* out = &c->tls.out[b->space];
  while (!builder_full(b)) {
    u64 offset, avail;
    int resend = s->crypto_resend.count != 0;
    if (resend) {
      offset = s->crypto_resend.ranges[0].start;
      avail = s->crypto_resend.ranges[0].end - offset;
    } else {
      if (b->space > 1 || s->crypto_send_offset >= out->len) return;
      offset = s->crypto_send_offset;
      avail = out->len - offset;
    }
    u32 header = 1 + quic_varint_size(offset) + 2;
    u32 room = wire_room(&b->w);
    if (room <= header) return;
    // The length field is fixed at two bytes, whose largest value is 16383; that also fits the
    // 16-bit length of the record. The fixed width lets the header size be known before n is
    // chosen.
    u32 n = (u32)quic_min(quic_min(room - header, avail), 16383);
    wire_write_varint(&b->w, QUIC_FRAME_CRYPTO);
    wire_write_varint(&b->w, offset);
    u8 len2[2];
    quic_varint_put(len2, n, 2);
    wire_write_bytes(&b->w, len2, 2);
    wire_write_bytes(&b->w, out->data + offset, n);
    QuicFrameRecord* r = quic_conn_add_frame_record(c, b, QUIC_REC_CRYPTO);
    r->offset = offset;
    r->length = (u16)n;
    b->ack_eliciting = 1;
    if (resend)
      quic_range_set_subtract(&s->crypto_resend, offset, offset + n);
    else
      s->crypto_send_offset += n;
  }
}

// Moves whole datagrams from the send queue into the packet. One that does not fit stays at the
// head of the queue and ends the loop, since datagrams are not split. No frame record is made, so
// a lost datagram is not sent again.
void quic_conn_write_datagrams(QuicConn* c, QuicPacketBuilder* b) {
  QuicDatagramQueue* q = &c->dgram_send;
  while (q->count && !b->w.failed) {
    u32 at = q->read;
    // An entry is a two-byte big-endian length and then the payload, in one piece. Two 0xFF bytes,
    // or fewer than two bytes before the end, mean the next entry is at the start of the ring.
    if (q->capacity - at < 2 || (q->data[at] == 0xFF && q->data[at + 1] == 0xFF)) at = 0;
    u32 d = ((u32)q->data[at] << 8) | q->data[at + 1];
    const u32 width = quic_varint_size(d);  // 1, 2 or 4: a queued datagram is below 65535 bytes
    if (wire_room(&b->w) < 1 + width + d) return;
    u8* p = b->w.pos;
    p[0] = QUIC_FRAME_DATAGRAM_LEN;
    if (width == 1) {
      p[1] = (u8)d;
    } else if (width == 2) {
      p[1] = (u8)(0x40 | (d >> 8));
      p[2] = (u8)d;
    } else {
      // The four-byte form starts with the bits 10. A length of 20000 is written as 0x80 0x00 0x4E
      // 0x20.
      p[1] = 0x80;
      p[2] = (u8)(d >> 16);
      p[3] = (u8)(d >> 8);
      p[4] = (u8)d;
    }
    memcpy(p + 1 + width, q->data + at + 2, d);
    b->w.pos = p + 1 + width + d;
    quic_dgram_queue_pop(q);
    b->frames++;
    b->ack_eliciting = 1;
    c->datagram_frames_sent++;
  }
}

// cap must be a power of two for the mask to work. With cap 16, offset 30 and n 6, the copy takes
// two bytes at index 14 and four from index 0; without a wrap the second copy has length 0.
static void copy_from_ring(const u8* ring, u32 cap, u64 offset, u8* out, u32 n) {
  u32 at = (u32)(offset & (cap - 1));
  u32 first = n < cap - at ? n : cap - at;
  memcpy(out, ring + at, first);
  memcpy(out + first, ring, n - first);
}

// Writes one STREAM frame of [offset, offset + n) with fin; returns 0 when it does not fit.
static int write_stream_frame(QuicConn* c, QuicPacketBuilder* b, QuicStream* s, u64 offset, u64 n, u32 fin,
                              u32* written) {
  u32 header = 1 + quic_varint_size(s->id) + (offset ? quic_varint_size(offset) : 0) + 2;
  u32 room = wire_room(&b->w);
  // Data needs room for at least one byte, so no empty frame is sent in its place. A lone FIN fits
  // with just the header.
  if (room < header + (n ? 1 : 0)) return 0;
  u32 take = (u32)quic_min(quic_min(n, room - header), 16383);
  // FIN marks the end of this frame as the end of the stream, so a shortened frame must not carry
  // it.
  if (take < n) fin = 0;
  // Type 0x08 with the length bit 0x02 always on, 0x04 when an offset follows and 0x01 for FIN.
  // Offset 0 is left out, as a missing offset means 0.
  u8 type = 0x08 | 0x02 | (offset ? 0x04 : 0) | (fin ? 0x01 : 0);
  wire_write_u8(&b->w, type);
  wire_write_varint(&b->w, s->id);
  if (offset) wire_write_varint(&b->w, offset);
  u8 len2[2];
  quic_varint_put(len2, take, 2);
  wire_write_bytes(&b->w, len2, 2);
  if (take) {
    copy_from_ring(s->send_buffer, s->send_capacity, offset, b->w.pos, take);
    b->w.pos += take;
  }
  QuicFrameRecord* r = quic_conn_add_frame_record(c, b, QUIC_REC_STREAM);
  r->id = s->id;
  r->offset = offset;
  r->length = (u16)take;
  r->fin = (u8)fin;
  b->ack_eliciting = 1;
  if (fin) {
    s->fin_sent = 1;
    s->fin_lost = 0;
  }
  *written = take;
  return 1;
}

// Tells whether quic_conn_write_streams would find work for the stream, so the conditions here
// must match that loop. If they drift apart, a stream may leave the queue with data unsent or stay
// in it with nothing to send.
int quic_stream_has_pending(QuicConn* c, QuicStream* s) {
  if (s->stop_pending || s->limit_update_pending || s->reset_pending) return 1;
  if (s->reset_requested) return 0;
  if (s->resend.count || s->fin_lost) return 1;
  u64 credit = c->peer_max_data > c->stream_bytes_sent ? c->peer_max_data - c->stream_bytes_sent : 0;
  // New data is bounded by connection credit, by what the application has written and by the
  // stream's own limit. With send_offset 5000, credit 1000, write_offset 9000 and peer_limit 8000
  // the limit is 6000. Resends and a lone FIN need no credit.
  u64 limit = quic_min(quic_min(s->send_offset + credit, s->write_offset), s->peer_limit);
  if (s->send_offset < limit) return 1;
  return s->fin_requested && !s->fin_sent && s->send_offset == s->write_offset;
}

// Fills the packet from the queue of scheduled streams. Within a stream the control frames go
// first, then lost data, then new data.
void quic_conn_write_streams(QuicConn* c, QuicPacketBuilder* b) {
  QuicStream* s = c->send_head;
  while (s && !builder_full(b) && wire_room(&b->w) >= 25) {
    // Saved up front, because the stream can leave the queue or be closed further down.
    QuicStream* next = s->next;
    WireWriter* w = &b->w;
    int wrote = 0;
    if (s->stop_pending) {
      wire_write_varint(w, QUIC_FRAME_STOP_SENDING);
      wire_write_varint(w, s->id);
      wire_write_varint(w, s->stop_code);
      quic_conn_add_frame_record(c, b, QUIC_REC_STOP_SENDING)->id = s->id;
      s->stop_pending = 0;
      s->stop_sent = 1;
      b->ack_eliciting = 1;
      wrote = 1;
    }
    if (s->limit_update_pending && !builder_full(b) && wire_room(w) > 20) {
      wire_write_varint(w, QUIC_FRAME_MAX_STREAM_DATA);
      wire_write_varint(w, s->id);
      wire_write_varint(w, s->recv_limit);
      quic_conn_add_frame_record(c, b, QUIC_REC_MAX_STREAM_DATA)->id = s->id;
      s->limit_update_pending = 0;
      b->ack_eliciting = 1;
      wrote = 1;
    }
    if (s->reset_pending && !builder_full(b) && wire_room(w) > 28) {
      wire_write_varint(w, QUIC_FRAME_RESET_STREAM);
      wire_write_varint(w, s->id);
      wire_write_varint(w, s->reset_code);
      // The final size covers the bytes sent so far, not those still in the buffer, because that
      // is what the peer's flow control has to count.
      wire_write_varint(w, s->send_offset);
      quic_conn_add_frame_record(c, b, QUIC_REC_RESET_STREAM)->id = s->id;
      s->reset_pending = 0;
      b->ack_eliciting = 1;
      wrote = 1;
    }
    while (!s->reset_requested && !builder_full(b)) {
      u32 written = 0;
      if (s->resend.count) {
        u64 o = s->resend.ranges[0].start, e = s->resend.ranges[0].end;
        // A resent range that reaches the end of the written data can carry the FIN again, which
        // saves a separate frame.
        u32 fin = s->fin_requested && e == s->write_offset;
        if (!write_stream_frame(c, b, s, o, e - o, fin, &written)) break;
        quic_range_set_subtract(&s->resend, o, o + written);
      } else if (s->fin_lost) {
        if (!write_stream_frame(c, b, s, s->write_offset, 0, 1, &written)) break;
      } else {
        u64 credit = c->peer_max_data > c->stream_bytes_sent ? c->peer_max_data - c->stream_bytes_sent : 0;
        u64 end = quic_min(quic_min(s->send_offset + credit, s->write_offset), s->peer_limit);
        u64 n = end > s->send_offset ? end - s->send_offset : 0;
        u32 fin = s->fin_requested && end == s->write_offset;
        if (!n && !(fin && !s->fin_sent)) break;
        if (!write_stream_frame(c, b, s, s->send_offset, n, fin, &written)) break;
        // Only first-time bytes move send_offset and use connection credit; resent ones were
        // counted when first sent.
        s->send_offset += written;
        c->stream_bytes_sent += written;
      }
      wrote = 1;
    }
    if (!quic_stream_has_pending(c, s)) {
      quic_stream_unschedule(c, s);
      quic_stream_try_close(c, s);
    } else if (wrote) {
      // The packet is full but the stream has more. It gives up its place and is queued anew, so
      // one large stream does not hold the head of the queue.
      quic_stream_unschedule(c, s);
      quic_stream_schedule(c, s);
      return;
    } else {
      return;  // no room left for this stream
    }
    s = next;
  }
}
