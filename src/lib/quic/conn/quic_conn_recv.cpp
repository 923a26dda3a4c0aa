// The receive side: datagrams split into packets, keys chosen and packets opened, key updates,
// duplicates, Retry, Version Negotiation and stateless resets.
#include "lib/crypto/crypto.h"
#include "lib/quic/conn/quic_conn_internal.h"

// Splits a received datagram into its coalesced packets, opens each with the keys of its packet
// number space and passes the plaintext frames on. quic_conn_on_datagram drives the walk: Version
// Negotiation and Retry go to their own handlers, the rest to quic_conn_on_packet, which changes
// keys and receive state only after a packet has authenticated. A server queues 1-RTT packets that
// come before its handshake is done and replays them once it is. A datagram from which no packet
// was accepted is finally compared with the peer's stateless reset tokens.
static u32 space_of(u32 type) {
  return type == QUIC_PACKET_INITIAL ? QUIC_SPACE_INITIAL
         : type == QUIC_PACKET_HANDSHAKE ? QUIC_SPACE_HANDSHAKE
                                         : QUIC_SPACE_APPLICATION;
}

static void on_version_negotiation(QuicConn* c, const QuicPacketHeader* h, const u8* packet, u32 len) {
  // Version Negotiation is not authenticated, so a client heeds it only while nothing else from
  // the server has been accepted.
  if (c->is_server || c->server_packet_seen || c->retry_accepted) return;
  const QuicLocalCid* l = &c->local_cids[0];
  // The packet must echo both IDs swapped: our own ID as destination and the one we first
  // addressed as source.
  if (h->vn_dcid_len != l->len || memcmp(h->vn_dcid, l->id, l->len) != 0) return;
  if (h->vn_scid_len != c->odcid_len || memcmp(h->vn_scid, c->odcid, c->odcid_len) != 0) return;
  const u8* p = h->vn_scid + h->vn_scid_len;
  const u8* end = packet + len;
  // A list that offers version 1 contradicts the refusal, so the packet is ignored.
  for (; end - p >= 4; p += 4)
    if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return;
  c->state = QUIC_STATE_CLOSED;
  c->close_reason = QUIC_CLOSE_VERSION_NEGOTIATION;
  quic_conn_push_event(c, QUIC_EVENT_CLOSED, 0, QUIC_CONNECTION_REFUSED);
}

void quic_conn_on_datagram(QuicConn* c, u64 now, u32 path_id, const NetAddress* from, u8* d, u32 len) {
  c->now = now;
  if (c->state >= QUIC_STATE_DRAINING) return;
  c->bytes_received_total += len;
  // Before validation these bytes are the server's sending credit, at three to one. The whole
  // datagram counts, even if its packets are dropped later.
  if (c->is_server && !c->path.validated && path_id == c->path.path_id && quic_addr_equal(from, &c->path.peer))
    c->path.bytes_received += len;
  u64 received_before = c->packets_received;
  // Packets are opened in place, which overwrites the datagram, so the place of a possible reset
  // token is copied first.
  u8 tail[16];
  if (len > 20) memcpy(tail, d + len - 16, 16);
  u32 pos = 0;
  while (c->state < QUIC_STATE_DRAINING && pos < len) {
    QuicPacketHeader h;
    if (!quic_parse_header(d + pos, len - pos, c->cid_len, &h)) break;
    u8* packet = d + pos;
    pos += h.packet_len;
    if (h.type == QUIC_PACKET_VERSION_NEGOTIATION) {
      on_version_negotiation(c, &h, packet, h.packet_len);
      break;
    }
    // A short header carries no version, so 1-RTT packets are exempt from the check.
    if (h.version != QUIC_VERSION_1 && h.type != QUIC_PACKET_1RTT) break;
    if (h.type == QUIC_PACKET_RETRY) {
      quic_conn_on_retry(c, packet, h.packet_len, &h);
      break;
    }
    quic_conn_on_packet(c, now, path_id, from, packet, h.packet_len, &h, len);
  }
  // Runs after the walk because a packet in this very datagram may have completed the handshake.
  // Headers are parsed again from the queued copies, since the old ones pointed into an earlier
  // datagram.
  if (c->is_server && c->early_count && c->tls.handshake_done) {
    for (u32 i = 0; i < c->early_count && c->state < QUIC_STATE_DRAINING; i++) {
      QuicEarlyPacket* e = &c->early[i];
      QuicPacketHeader h;
      if (quic_parse_header(e->bytes, e->length, c->cid_len, &h))
        quic_conn_on_packet(c, now, e->path_id, &e->peer, e->bytes, e->length, &h, e->datagram_size);
    }
    quic_conn_free_early_packets(c);
  }
  if (c->packets_received == received_before && len > 20) {
    int match = 0;
    // The loop goes on after a match, so the number of comparisons does not show which slot
    // matched.
    for (u32 i = 0; i < QUIC_CID_SLOTS; i++)
      if (c->peer_cids[i].token_valid && crypto_equal(c->peer_cids[i].reset_token, tail, 16)) match = 1;
    if (match) {
      // A connection that was already closing keeps its own close reason.
      if (c->state < QUIC_STATE_CLOSING) c->close_reason = QUIC_CLOSE_STATELESS_RESET;
      quic_conn_enter_draining(c, 0, 0);
      c->state = QUIC_STATE_CLOSED;
    }
  }
}

void quic_conn_free_early_packets(QuicConn* c) {
  for (u32 i = 0; i < c->early_count; i++) quic_free(c, c->early[i].bytes);
  memset(c->early, 0, sizeof c->early);
  c->early_count = 0;
}

// Works in stages: cheap drops, removal of header protection, choice of keys, opening, duplicate
// check, key update, frames, and last the record of the packet number. Nothing before the opening
// may be trusted, so the stages must keep this order.
void quic_conn_on_packet(QuicConn* c, u64 now, u32 path_id, const NetAddress* from, u8* packet, u32 length,
                         const QuicPacketHeader* h, u32 datagram_size) {
  if (h->type == QUIC_PACKET_0RTT || h->type == QUIC_PACKET_RETRY || h->type == QUIC_PACKET_VERSION_NEGOTIATION) {
    c->packets_dropped++;
    return;
  }
  if (c->is_server && h->type == QUIC_PACKET_1RTT && !c->tls.handshake_done) {
    // At most four packets wait; a fifth is dropped. The bytes are copied because the packet lies
    // in the caller's datagram buffer.
    if (c->early_count == 4) {
      c->packets_dropped++;
      return;
    }
    QuicEarlyPacket* e = &c->early[c->early_count++];
    e->bytes = (u8*)quic_alloc(c, length, 0);
    memcpy(e->bytes, packet, length);
    e->length = length;
    e->datagram_size = datagram_size;
    e->path_id = path_id;
    e->peer = *from;
    return;
  }
  u32 sp = space_of(h->type);
  QuicPnSpace* s = &c->spaces[sp];
  u8 dcid[1 + QUIC_MAX_CID];
  dcid[0] = h->dcid_len;
  memcpy(dcid + 1, h->dcid, h->dcid_len);
  int owned = quic_conn_owns_cid(c, dcid);
  // A client's first Initial packets carry an ID the client made up, which is not among the
  // server's own.
  if (!owned && c->is_server && h->type == QUIC_PACKET_INITIAL)
    owned = h->dcid_len == c->client_dcid_len && memcmp(h->dcid, c->client_dcid, h->dcid_len) == 0;
  if (!owned || s->discarded || !s->rx.valid) {
    c->packets_dropped++;
    return;
  }
  const QuicPeerCid* p0 = &c->peer_cids[0];
  // The server's first packet fixed its connection ID; later long headers must repeat it. Short
  // headers have no source ID to compare.
  if (!c->is_server && c->server_packet_seen && h->type != QUIC_PACKET_1RTT &&
      (h->scid_len != p0->len || memcmp(h->scid, p0->id, p0->len) != 0)) {
    c->packets_dropped++;
    return;
  }
  // The 16-byte mask sample starts four bytes past the start of the packet number, hence 20.
  if (length < h->header_len + 20) {
    c->packets_dropped++;
    return;
  }
  // Header protection comes off with the space's keys (the header-protection key survives key updates).
  u32 pn_offset = h->header_len;
  u8 mask[5];
  quic_hp_mask(&s->rx, packet + pn_offset + 4, mask);
  // A long header hides its low four bits, a short one five, the fifth being a reserved bit next
  // to the key phase.
  u8 first = packet[0] ^ (mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f));
  u32 pn_len = (first & 3) + 1;
  u64 truncated = 0;
  for (u32 i = 0; i < pn_len; i++) truncated = (truncated << 8) | (u8)(packet[pn_offset + i] ^ mask[1 + i]);
  // The sent bytes are only the low end of the number. With 1000 as the largest received, a single
  // byte 234 becomes 1002.
  u64 pn = quic_decode_packet_number(s->largest_received, truncated, pn_len);
  const QuicKeys* keys = &s->rx;
  int key_update = 0;
  if (h->type == QUIC_PACKET_1RTT) {
    u32 phase = (first >> 2) & 1;
    if (phase != c->key_phase) {
      // A differing phase bit means either a late packet from before the last update, numbered
      // below the current phase, or a new update by the peer. The next keys are only tried here;
      // the switch waits until the packet opens.
      if (c->prev_rx.valid && pn < c->key_phase_lowest_received) {
        keys = &c->prev_rx;
      } else {
        keys = &c->next_rx;
        key_update = 1;
      }
    }
  }
  if (!keys->valid) {
    c->packets_dropped++;
    return;
  }
  // Open a copy of the header bytes in place: on failure the packet is left as it came.
  u8 saved[5];
  saved[0] = packet[0];
  memcpy(saved + 1, packet + pn_offset, pn_len);
  u32 payload_len;
  if (!quic_packet_open_unmasked(keys, packet, length, pn_offset, first, mask + 1, pn_len, pn, &payload_len)) {
    packet[0] = saved[0];
    memcpy(packet + pn_offset, saved + 1, pn_len);
    c->packets_dropped++;
    return;
  }
  // Checked after opening, since a forged packet must not be able to close the connection.
  u8 reserved = h->type == QUIC_PACKET_1RTT ? (packet[0] & 0x18) : (packet[0] & 0x0c);
  if (reserved) {
    quic_conn_close_error(c, QUIC_PROTOCOL_VIOLATION, 0);
    return;
  }
  // Below ack_floor the history is gone, so a repeat could not be told from a new packet and both
  // are dropped.
  if (pn < s->ack_floor || (s->received.count && quic_range_set_lower_bound(&s->received, pn + 1) < s->received.count &&
                            s->received.ranges[quic_range_set_lower_bound(&s->received, pn + 1)].start <= pn)) {
    c->packets_dropped++;
    return;
  }
  if (key_update) {
    QuicPnSpace* app = &c->spaces[QUIC_SPACE_APPLICATION];
    // Order matters: the current keys are saved before being replaced, and the next ones derive
    // from the new current ones. Sending keys move too, so replies use the new phase.
    c->prev_rx = app->rx;
    c->prev_rx_discard_time = now + 3 * quic_conn_pto_ack_delay(c);
    app->rx = c->next_rx;
    quic_keys_update(&c->next_rx, &app->rx);
    QuicKeys next_tx;
    quic_keys_update(&next_tx, &app->tx);
    app->tx = next_tx;
    crypto_wipe(&next_tx, sizeof next_tx);
    c->key_phase ^= 1;
    c->key_updates++;
    c->key_phase_first_sent = app->next_pn;
    c->key_phase_lowest_received = pn;
  } else if (h->type == QUIC_PACKET_1RTT && keys == &s->rx && pn < c->key_phase_lowest_received) {
    c->key_phase_lowest_received = pn;
  }
  c->packets_received++;
  if (c->is_server && h->type == QUIC_PACKET_HANDSHAKE) {
    // A Handshake packet that opens proves the client received our Initial at its address, which
    // lifts the sending limit.
    c->path.validated = 1;
    quic_conn_discard_space(c, QUIC_SPACE_INITIAL);
  }
  if (!c->is_server && h->type != QUIC_PACKET_1RTT && !c->server_packet_seen) {
    c->server_packet_seen = 1;
    QuicPeerCid* p = &c->peer_cids[0];
    p->len = h->scid_len;
    memcpy(p->id, h->scid, h->scid_len);
    p->active = 1;
  }
  // Must be computed before largest_received moves.
  u32 in_order = s->largest_received == QUIC_NONE || pn == s->largest_received + 1;
  QuicPacketInfo info = {};
  info.space = sp;
  info.packet_type = h->type;
  info.dcid = dcid;
  info.path_id = path_id;
  info.from = from;
  info.datagram_size = datagram_size;
  u64 frame_type = 0;
  u64 err = quic_conn_on_frames(c, &info, packet + pn_offset + pn_len, payload_len, now, &frame_type);
  if (err) {
    quic_conn_close_error(c, err, frame_type);
    return;
  }
  // Packets arriving while closing trigger the close again, but only as often as close_repeats
  // allows.
  if (c->state == QUIC_STATE_CLOSING && c->close_repeats) {
    c->close_repeats--;
    c->send_close = 1;
  }
  if (s->largest_received == QUIC_NONE || pn > s->largest_received) {
    s->largest_received = pn;
    s->largest_received_time = now;
    // Only the newest packet can move the path, so a delayed one from the old address does not
    // move it back.
    if (c->is_server && sp == QUIC_SPACE_APPLICATION && info.non_probing && c->handshake_confirmed &&
        (path_id != c->path.path_id || !quic_addr_equal(from, &c->path.peer)))
      quic_conn_on_path_change(c, path_id, from, datagram_size, now);
  }
  u64 lowest_before = s->received.count ? s->received.ranges[0].start : QUIC_NONE;
  u32 full_before = s->received.count == s->received.max_count;
  quic_range_set_add(&s->received, pn, pn + 1);
  u64 lowest_after = s->received.ranges[0].start;
  // If the add pushed out the oldest range and the lowest start went from 10 to 20, the floor
  // becomes 20.
  if (lowest_before != QUIC_NONE && lowest_after > lowest_before && (lowest_after > pn || full_before))
    if (lowest_after > s->ack_floor) s->ack_floor = lowest_after;
  if (info.ack_eliciting && s->rx.valid) quic_conn_ack_policy(c, sp, pn, in_order);
  c->idle_reference = now;
  c->eliciting_sent_since_receipt = 0;
}

// Restarts the client's first flight with the server's token and new connection ID. Accepted at
// most once, and only before any other server packet.
void quic_conn_on_retry(QuicConn* c, const u8* packet, u32 length, const QuicPacketHeader* h) {
  if (c->is_server || c->retry_accepted || c->server_packet_seen || h->token_len == 0) return;
  QuicPeerCid* p = &c->peer_cids[0];
  // The tag also covers the ID the client first sent to, which the Retry packet itself does not
  // contain.
  u8 odcid[1 + QUIC_MAX_CID];
  odcid[0] = p->len;
  memcpy(odcid + 1, p->id, p->len);
  u8 tag[16];
  quic_retry_tag(odcid, packet, length - 16, tag);
  if (!crypto_equal(tag, packet + length - 16, 16)) return;
  if (h->scid_len == p->len && memcmp(h->scid, p->id, p->len) == 0) return;
  c->retry_accepted = 1;
  c->retry_scid_len = h->scid_len;
  memcpy(c->retry_scid, h->scid, h->scid_len);
  p->len = h->scid_len;
  memcpy(p->id, h->scid, h->scid_len);
  quic_free(c, c->token);
  c->token = (u8*)quic_alloc(c, h->token_len, 0);
  memcpy(c->token, h->token, h->token_len);
  c->token_len = h->token_len;
  QuicPnSpace* s = &c->spaces[QUIC_SPACE_INITIAL];
  // Initial keys derive from the destination ID, so a new ID needs new keys.
  quic_initial_keys(p->id, p->len, &s->tx, &s->rx);
  // Packets sent under the old keys will not be acknowledged; they are retired and their bytes
  // leave the flight count. Finished ones are skipped so nothing is subtracted twice.
  for (u32 i = 0; i < s->sent_count; i++) {
    NetSentPacket* sp = &s->sent[(s->sent_head + i) % s->sent_capacity];
    if (sp->owner_flags[QUIC_SENT_DONE]) continue;
    if (sp->in_flight) c->cc.bytes_in_flight -= quic_min(sp->size, c->cc.bytes_in_flight);
    sp->owner_flags[QUIC_SENT_DONE] = 1;
  }
  quic_conn_pop_done_packets(s);
  // All handshake bytes sent so far are queued again from offset zero, while packet numbers simply
  // continue.
  if (s->crypto_send_offset) quic_range_set_add(&s->crypto_resend, 0, s->crypto_send_offset);
  c->rtt.smoothed_rtt = 333000;
  c->rtt.rtt_variance = 166500;
  congestion_reset(&c->cc);
  c->pto_count = 0;
}
