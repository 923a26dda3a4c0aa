// The send side: one protected packet at a time, coalesced into datagrams under the
// anti-amplification limit, the congestion window and pacing.
#include "lib/quic/conn/quic_conn_internal.h"

// Produces at most one datagram per call of quic_conn_send. That call first answers a challenge on
// a probed path, then handles closing, then asks the congestion window and pacing whether data may
// go, tries a path-MTU probe, and last coalesces a packet from each space that wants one.
// space_wants makes that choice from due ACKs, probes, handshake bytes and pending frames, and
// quic_conn_build_packet writes, pads, seals and records the packet. The amplification credit is
// filled by the receive side and spent here.
int quic_conn_has_pending_frames(QuicConn* c) {
  if (c->handshake_done_pending || c->path.response_pending || c->path.challenge_pending || c->max_data_pending ||
      c->max_streams_pending[0] || c->max_streams_pending[1] || c->new_token_pending || c->dgram_send.count ||
      c->af_pending)
    return 1;
  if (c->cid_frames_pending) {
    for (u32 i = 0; i < QUIC_CID_SLOTS; i++)
      if ((c->local_cids[i].active && c->local_cids[i].pending) || c->peer_cids[i].retire_pending) return 1;
  }
  for (QuicStream* s = c->send_head; s; s = s->next)
    if (quic_stream_has_pending(c, s)) return 1;
  return 0;
}

// Tells whether an ACK must go out even without data. A requested ACK waits while
// blocked_by_pacing is set, because data that can carry it is about to leave; a zero ack_deadline
// means none is set.
static int ack_due(QuicConn* c, u32 space) {
  QuicPnSpace* s = &c->spaces[space];
  if (!s->received.count) return 0;
  if (space == QUIC_SPACE_APPLICATION && c->hold_acks) return 0;
  return s->immediate_ack || (s->ack_requested && !c->blocked_by_pacing) || (s->ack_deadline && c->now >= s->ack_deadline);
}

// Tells whether an ACK that is not yet due should ride along in a packet that may carry data. With
// a threshold of two or more, the application space waits for a probe or for reack_time.
static int ack_with_data(QuicConn* c, u32 space, int may_send, int force) {
  QuicPnSpace* s = &c->spaces[space];
  if (!s->received.count || !may_send) return 0;
  if (s->eliciting_since_ack && (space != QUIC_SPACE_APPLICATION || c->ack_eliciting_threshold < 2)) return 1;
  if (space == QUIC_SPACE_APPLICATION && (force || (s->reack_time && c->now >= s->reack_time && quic_conn_has_pending_frames(c))))
    return 1;
  return 0;
}

// Builds one packet of `space` into buf[0, room); returns its length or 0.
static u32 quic_conn_build_packet(QuicConn* c, u32 space, u8* buf, u32 room, int may_send, u32 pad_to, int force_eliciting,
                        int probe_path, int pmtu_probe, u32* out_eliciting) {
  *out_eliciting = 0;
  QuicPnSpace* s = &c->spaces[space];
  const QuicPeerCid* dcid = &c->peer_cids[c->peer_cid_index];
  const QuicLocalCid* scid = &c->local_cids[0];
  for (u32 i = 0; i < QUIC_CID_SLOTS; i++)
    if (c->local_cids[i].active) {
      scid = &c->local_cids[i];
      break;
    }
  u64 pn = s->next_pn;
  // The further the number is ahead of the largest acknowledged one, the more bytes the peer needs
  // to restore it.
  u32 pn_len = quic_packet_number_length(pn, s->largest_acked);
  WireWriter w = wire_writer(buf, room);
  u8* length_at = nullptr;
  if (space == QUIC_SPACE_APPLICATION) {
    // The key phase sits in bit 2 and the number length less one in the low bits: phase 1 with a
    // two-byte number gives 0x45.
    wire_write_u8(&w, 0x40 | (c->key_phase << 2) | (pn_len - 1));
    wire_write_bytes(&w, dcid->id, dcid->len);
  } else {
    wire_write_u8(&w, (space == QUIC_SPACE_INITIAL ? 0xc0 : 0xe0) | (pn_len - 1));
    wire_write_u32(&w, QUIC_VERSION_1);
    wire_write_u8(&w, dcid->len);
    wire_write_bytes(&w, dcid->id, dcid->len);
    wire_write_u8(&w, scid->len);
    wire_write_bytes(&w, scid->id, scid->len);
    if (space == QUIC_SPACE_INITIAL) {
      u32 tl = c->is_server ? 0 : c->token_len;
      wire_write_varint(&w, tl);
      if (tl) wire_write_bytes(&w, c->token, tl);
    }
    // The length is not known yet, so a two-byte varint is reserved here and patched once the
    // payload is final.
    length_at = w.pos;
    wire_write_u16(&w, 0x4000);
  }
  u32 pn_offset = (u32)(w.pos - buf);
  for (u32 i = 0; i < pn_len; i++) wire_write_u8(&w, (u32)(pn >> (8 * (pn_len - 1 - i))));
  // Guarantees room for the tag and a minimal payload, so the subtractions of the tag size below
  // cannot wrap.
  if (w.failed || wire_room(&w) < 20) return 0;
  u32 header_len = (u32)(w.pos - buf);
  // The peer samples four bytes past the start of the packet number, so number and payload
  // together need four bytes: a one-byte number needs three of payload.
  u32 min_payload = 4 - pn_len;
  QuicPacketBuilder b = {};
  b.w = wire_writer(w.pos, wire_room(&w) - QUIC_TAG_BYTES);
  b.space = space;
  // Frame records from this mark up to frame_next belong to this packet; the sent record keeps the
  // mark and the count.
  u64 frame_mark = s->frame_next;
  if (c->state == QUIC_STATE_CLOSING) {
    if (c->application_close && space == QUIC_SPACE_APPLICATION) {
      wire_write_varint(&b.w, QUIC_FRAME_CONNECTION_CLOSE_APP);
      wire_write_varint(&b.w, c->error_code);
      wire_write_varint(&b.w, c->reason_len);
      wire_write_bytes(&b.w, c->reason, c->reason_len);
    } else if (c->application_close) {
      wire_write_varint(&b.w, QUIC_FRAME_CONNECTION_CLOSE);
      wire_write_varint(&b.w, QUIC_APPLICATION_ERROR);
      wire_write_varint(&b.w, 0);
      wire_write_varint(&b.w, 0);
    } else {
      wire_write_varint(&b.w, QUIC_FRAME_CONNECTION_CLOSE);
      wire_write_varint(&b.w, c->error_code);
      wire_write_varint(&b.w, c->error_frame_type);
      wire_write_varint(&b.w, c->reason_len);
      wire_write_bytes(&b.w, c->reason, c->reason_len);
    }
    b.frames++;
  } else {
    if (!probe_path && (ack_due(c, space) || ack_with_data(c, space, may_send, force_eliciting)))
      quic_conn_write_ack(c, &b);
    if (space == QUIC_SPACE_APPLICATION) {
      QuicPath* p = probe_path ? &c->probe_path : &c->path;
      // Path frames do not depend on may_send, so a full congestion window does not hold up
      // validation. Each flag is cleared only once its frame is written.
      if (p->response_pending && wire_room(&b.w) >= 19) {
        wire_write_varint(&b.w, QUIC_FRAME_PATH_RESPONSE);
        wire_write_bytes(&b.w, p->response, 8);
        p->response_pending = 0;
        b.frames++;
        b.ack_eliciting = 1;
      }
      if (p->challenge_pending && wire_room(&b.w) > 9) {
        wire_write_varint(&b.w, QUIC_FRAME_PATH_CHALLENGE);
        wire_write_bytes(&b.w, p->challenge, 8);
        p->challenge_pending = 0;
        if (probe_path) p->validating = 1;
        b.frames++;
        b.ack_eliciting = 1;
      }
    }
    if (may_send) {
      if (space < 2) quic_conn_write_crypto(c, &b);
      if (space == QUIC_SPACE_APPLICATION) {
        quic_conn_write_control_frames(c, &b);
        quic_conn_write_datagrams(c, &b);
        quic_conn_write_streams(c, &b);
      }
    }
    // A probe must draw an ACK, so a PING is added if no other frame does so.
    if (force_eliciting && !b.ack_eliciting && wire_room(&b.w) >= 1) {
      wire_write_varint(&b.w, QUIC_FRAME_PING);
      b.frames++;
      b.ack_eliciting = 1;
    }
  }
  u32 payload = (u32)(b.w.pos - (buf + header_len));
  if (!payload) {
    // An empty packet is given up unless the caller wants filler for a started datagram, which
    // asks for less than the full minimum. Returning here uses up no packet number.
    if (!pad_to || pad_to >= QUIC_MIN_DATAGRAM) {
      s->frame_next = frame_mark;
      return 0;
    }
  }
  u32 want = min_payload;
  // The target covers the whole packet: with pad_to 1200, a 30-byte header and a 16-byte tag, the
  // payload grows to 1154.
  if (pad_to > header_len + QUIC_TAG_BYTES) want = quic_max(want, pad_to - header_len - QUIC_TAG_BYTES);
  u32 cap = room - header_len - QUIC_TAG_BYTES;
  if (want > cap) want = quic_max(min_payload, cap);
  if (payload < want) {
    // Zero bytes are PADDING frames.
    memset(buf + header_len + payload, 0, want - payload);
    payload = want;
  }
  // Must precede sealing, since the header is authenticated too. A two-byte number, 1000 bytes of
  // payload and a 16-byte tag make 1018, written as 0x43 0xfa.
  if (length_at) {
    u32 len = pn_len + payload + QUIC_TAG_BYTES;
    length_at[0] = (u8)(0x40 | (len >> 8));
    length_at[1] = (u8)len;
  }
  quic_packet_seal(&s->tx, pn, buf, pn_offset, pn_len, payload);
  u32 total = header_len + payload + QUIC_TAG_BYTES;
  NetSentPacket* sp = quic_conn_add_sent_packet(c, space, pn);
  s->next_pn++;
  sp->send_time = c->now;
  sp->size = total;
  sp->owner_field16 = (u16)(s->frame_next - frame_mark);
  sp->owner_field64 = frame_mark;
  sp->ack_eliciting = (u8)b.ack_eliciting;
  sp->owner_flags[QUIC_SENT_PMTU_PROBE] = (u8)pmtu_probe;
  // Padding counts as in flight even without an eliciting frame; a bare ACK does not. Packets on
  // the probed path stay out of this path's congestion control.
  sp->in_flight = (u8)(!probe_path && (b.ack_eliciting || pad_to));
  if (sp->in_flight)
    congestion_on_packet_sent(&c->cc, sp);
  else
    sp->queue_bytes = pacing_queue_bytes(&c->cc, c->now, total);
  if (b.ack_eliciting) {
    s->last_eliciting_sent = c->now;
    // Only the first eliciting packet since the last receipt restarts the idle time; otherwise
    // repeated sends to a silent peer would keep the connection alive.
    if (!c->eliciting_sent_since_receipt) {
      c->idle_reference = c->now;
      c->eliciting_sent_since_receipt = 1;
    }
  }
  c->packets_sent++;
  if (!b.ack_eliciting) c->packets_sent_non_eliciting++;
  c->packets_sent_held += c->hold_acks;
  *out_eliciting = b.ack_eliciting;
  if (pmtu_probe) c->path.probe_pn = pn;
  return total;
}

static int space_wants(QuicConn* c, u32 i, int* crypto_pending) {
  QuicPnSpace* s = &c->spaces[i];
  *crypto_pending = 0;
  if (s->discarded || !s->tx.valid || (i < 2 && !s->keys_ready)) return 0;
  // Either lost ranges wait to be resent, or TLS has produced bytes beyond those already sent.
  if (i < 2) *crypto_pending = s->crypto_resend.count || c->tls.out[i].len > s->crypto_send_offset;
  if (ack_due(c, i) || s->probes || *crypto_pending) return 1;
  if (i == QUIC_SPACE_APPLICATION) {
    // A client holds application frames back until its handshake is done; due ACKs and probes have
    // already passed above.
    if (!c->is_server && !c->tls.handshake_done) return 0;
    return quic_conn_has_pending_frames(c);
  }
  return 0;
}

// Asks the caches for what the send of a connection's next application packets reads first: its
// state words, the application space with its keys, its paths and controllers, the datagram queue
// and the sent-packet ring's next records.
void quic_conn_prefetch_send(const QuicConn* c) {
  auto lines = [](const void* p, u32 bytes) {
    for (u32 at = 0; at < bytes; at += 64) __builtin_prefetch((const u8*)p + at, 0, 3);
  };
  lines(c, 128);
  const QuicPnSpace* s = &c->spaces[QUIC_SPACE_APPLICATION];
  lines(s, 128);
  lines(&s->tx, sizeof s->tx);
  lines(&s->received, 64);
  lines(&c->peer_cids[c->peer_cid_index], sizeof(QuicPeerCid));
  lines(&c->local_cids[0], 64);
  lines(&c->path, 128);
  lines(&c->rtt, 64);
  lines(&c->cc, 192);
  lines(&c->dgram_send, sizeof c->dgram_send);
  const QuicDatagramQueue* q = &c->dgram_send;
  // Stops at the end of the ring buffer and does not follow the data round to its start.
  if (q->count && q->data) lines(q->data + q->read, q->capacity - q->read < 256 ? q->capacity - q->read : 256);
  if (s->sent && s->sent_capacity) __builtin_prefetch(&s->sent[(s->sent_head + s->sent_count) % s->sent_capacity], 1, 3);
}

// Writes the next datagram into buf and returns its length, or 0 if nothing can go now. The peer
// address and path ID are outputs because a challenge response may go to a different address than
// the current path.
u32 quic_conn_send(QuicConn* c, u64 now, u8* buf, u32 capacity, NetAddress* out_peer, u32* out_path_id) {
  c->now = now;
  if (c->state >= QUIC_STATE_DRAINING) return 0;
  c->blocked_by_pacing = 0;
  QuicPnSpace* app = &c->spaces[QUIC_SPACE_APPLICATION];
  QuicPath* pp = &c->probe_path;
  if (pp->response_pending && c->state == QUIC_STATE_ESTABLISHED && app->tx.valid) {
    // A challenge that came over the current path is answered by the ordinary packets below.
    if (pp->path_id == c->path.path_id && quic_addr_equal(&pp->peer, &c->path.peer)) {
      memcpy(c->path.response, pp->response, 8);
      c->path.response_pending = 1;
      pp->response_pending = 0;
    } else {
      // An unproven address gets at most three times what it sent: 100 bytes received allow 300.
      // If fewer than 64 result, the response is dropped rather than kept.
      u64 size = quic_min(quic_min(capacity, 3 * pp->bytes_received), QUIC_MIN_DATAGRAM);
      if (size >= 64) {
        u32 el;
        u32 n = quic_conn_build_packet(c, QUIC_SPACE_APPLICATION, buf, (u32)size, 0, (u32)size, 0, 1, 0, &el);
        pp->response_pending = 0;
        if (n) {
          *out_peer = pp->peer;
          *out_path_id = pp->path_id;
          c->bytes_sent += n;
          return n;
        }
      }
      pp->response_pending = 0;
    }
  }
  *out_peer = c->path.peer;
  *out_path_id = c->path.path_id;
  u64 n = quic_min(capacity, c->path.max_datagram_size);
  int amplification = c->is_server && !c->path.validated;
  if (amplification) {
    u64 allowed = 3 * c->path.bytes_received;
    // Compared before subtracting, as the values are unsigned. With 1200 bytes received and 3000
    // sent, 600 remain.
    n = quic_min(n, allowed > c->path.bytes_sent ? allowed - c->path.bytes_sent : 0);
  }
  if (n < 64) return 0;
  u32 used = 0;
  if (c->state == QUIC_STATE_CLOSING) {
    if (!c->send_close) return 0;
    // One close per request; the receive side sets the flag again when packets keep coming.
    c->send_close = 0;
    // The close goes out in each space that still has keys, because the peer may not hold the
    // later ones yet.
    for (u32 i = 0; i < 3; i++) {
      QuicPnSpace* s = &c->spaces[i];
      if (s->discarded || !s->tx.valid || n - used < 64) continue;
      u32 el;
      used += quic_conn_build_packet(c, i, buf + used, (u32)(n - used), 0, 0, 0, 0, 0, &el);
    }
    if (used) {
      if (amplification) c->path.bytes_sent += used;
      c->bytes_sent += used;
    }
    return used;
  }
  // Congestion and pacing.
  int probes = c->spaces[0].probes || c->spaces[1].probes || c->spaces[2].probes;
  int may_send;
  // Probes pass both window and pacing; otherwise a full window whose ACKs were lost could not
  // recover.
  if (probes) {
    may_send = 1;
  } else if (c->cc.bytes_in_flight >= c->cc.window) {
    may_send = 0;
  } else {
    i64 budget = pacing_budget(&c->cc, &c->rtt, now);
    c->cc.pacing_tokens = budget;
    c->cc.token_time = now;
    if (budget >= 0) {
      may_send = 1;
    } else {
      u64 rate = congestion_pacing_rate(&c->cc, &c->rtt);
      if (!rate) {
        may_send = 1;
      } else {
        // The wait is rounded up so the debt is paid by then: 3000 bytes at 1500000 bytes a second
        // take 2000 microseconds.
        c->pacing_next_send = now + ((u64)(-budget) * 1000000 + rate - 1) / rate;
        may_send = 0;
        // If data can go within the ACK delay anyway, a requested ACK waits and shares its packet.
        if (c->pacing_next_send <= now + c->ack_delay && quic_conn_has_pending_frames(c)) c->blocked_by_pacing = 1;
      }
    }
  }
  // Path-MTU probe.
  QuicPath* path = &c->path;
  // The probe travels alone and without stream data, so losing it costs no retransmission of data.
  if (may_send && app->keys_ready && path->probe_size && !path->probe_in_flight && now >= path->next_probe_time &&
      c->handshake_confirmed && path->probe_size <= capacity &&
      (!amplification || path->probe_size <= 3 * path->bytes_received - path->bytes_sent)) {
    u32 el;
    u32 size = quic_conn_build_packet(c, QUIC_SPACE_APPLICATION, buf, path->probe_size, 0, path->probe_size, 1, 0, 1, &el);
    if (size) {
      path->probe_in_flight = 1;
      c->cc.pacing_tokens -= size;
      c->bytes_sent += size;
      if (amplification) path->bytes_sent += size;
      return size;
    }
  }
  int wants[3], crypto[3];
  int last = -1;
  for (u32 i = 0; i < 3; i++) {
    wants[i] = space_wants(c, i, &crypto[i]);
    // Padding goes into the last packet, as a 1-RTT packet has no length field and nothing can
    // follow it.
    if (wants[i]) last = (int)i;
  }
  int pad = 0;
  if (n >= QUIC_MIN_DATAGRAM) {
    // Datagrams with an Initial must reach the minimum size, for a server only if it elicits an
    // ACK. Path frames are padded as well, to show that the path carries that size.
    if (wants[0] && (!c->is_server || c->spaces[0].probes || crypto[0])) pad = 1;
    if (wants[2] && (c->path.challenge_pending || c->path.response_pending)) pad = 1;
  }
  int built_initial = 0, initial_eliciting = 0, built_any = -1;
  for (u32 i = 0; i < 3; i++) {
    if (!wants[i]) continue;
    if (i > 0 && n - used < 64) break;
    QuicPnSpace* s = &c->spaces[i];
    u32 pad_to = (pad && (int)i == last && used < QUIC_MIN_DATAGRAM) ? QUIC_MIN_DATAGRAM - used : 0;
    int force = s->probes != 0;
    u32 el;
    u32 k = quic_conn_build_packet(c, i, buf + used, (u32)(n - used), may_send || force, pad_to, force, 0, 0, &el);
    if (!k) continue;
    // A probe is used up only by a packet that really elicits an ACK.
    if (force && el) s->probes--;
    used += k;
    built_any = (int)i;
    if (i == 0) {
      built_initial = 1;
      initial_eliciting = el;
    }
  }
  if (!used) {
    // Sending was allowed but there was nothing to send and less than half the window was in use,
    // so the application is the limit, not the network.
    if (may_send && !quic_conn_has_pending_frames(c) && 2 * c->cc.bytes_in_flight < c->cc.window)
      c->cc.window_underused = 1;
    return 0;
  }
  // The space chosen for padding may have built nothing. The datagram is then filled by a packet
  // of pure padding in the last space that did build one.
  if (built_initial && (!c->is_server || initial_eliciting) && used < QUIC_MIN_DATAGRAM && n >= QUIC_MIN_DATAGRAM) {
    u32 el;
    used += quic_conn_build_packet(c, (u32)built_any, buf + used, (u32)(n - used), 0, QUIC_MIN_DATAGRAM - used, 0, 0, 0, &el);
  }
  // Once a client has sent a Handshake packet it needs no Initial keys. Doing this after the loop
  // lets a last Initial share the same datagram.
  if (!c->is_server && c->spaces[QUIC_SPACE_HANDSHAKE].next_pn > 0 && !c->spaces[QUIC_SPACE_INITIAL].discarded)
    quic_conn_discard_space(c, QUIC_SPACE_INITIAL);
  if (amplification) c->path.bytes_sent += used;
  // Tokens may fall below zero here; the next call reads that debt as its pacing delay.
  c->cc.pacing_tokens -= used;
  c->bytes_sent += used;
  return used;
}
