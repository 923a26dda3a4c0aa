// The handshake transport: outgoing flights fragmented into datagrams and resent on a backed-off
// timer, reassembly of incoming fragments delivered in message_seq order, DTLS 1.3 ACK records,
// KeyUpdate and the rules for handshake messages after the handshake.
#include <string.h>

#include "lib/net/dtls/dtls.h"

namespace {

// Loops below test this again on each turn, so a state change made by a function they call ends
// them.
inline bool live(const DtlsConn* conn) {
  return conn->state == DTLS_STATE_HANDSHAKING || conn->state == DTLS_STATE_CONNECTED;
}
inline bool complete(const DtlsConn* conn) { return conn->handshake_state == DTLS_HS_COMPLETE; }

void put_u24(u8* p, u32 v) {
  p[0] = (u8)(v >> 16);
  p[1] = (u8)(v >> 8);
  p[2] = (u8)v;
}

// Rewinds to the first entry under a new transmission number. dtls_process_ack compares that
// number, so an ACK for an earlier sending is not counted towards this one. Deadline and timer
// stay with the caller.
void restart_transmission(DtlsConn* conn, u64 now) {
  conn->transmission++;
  conn->cursor_entry = 0;
  conn->cursor_offset = 0;
  conn->sending = 1;
  conn->last_transmission = now;
}

void free_slot(DtlsConn* conn, DtlsReassemblySlot* s) {
  const Allocator* a = conn->config.allocator;
  a->free(a->ctx, s->body);
  a->free(a->ctx, s->bitmap);
  memset(s, 0, sizeof *s);
}

// Keeps the list sorted by epoch, then number, without duplicates: with (2,5) and (2,9) listed,
// (2,7) goes between them. A full list drops the newcomer, which also keeps the memmove inside the
// array.
void ack_insert(DtlsConn* conn, u64 epoch, u64 number) {
  u32 i = 0;
  for (; i < conn->to_ack_count; ++i) {
    const DtlsAckEntry& e = conn->to_ack[i];
    if (e.epoch == epoch && e.number == number) return;
    if (e.epoch > epoch || (e.epoch == epoch && e.number > number)) break;
  }
  if (conn->to_ack_count >= DTLS_MAX_ACK_RECORDS) return;
  memmove(&conn->to_ack[i + 1], &conn->to_ack[i], (conn->to_ack_count - i) * sizeof(DtlsAckEntry));
  conn->to_ack[i] = DtlsAckEntry{epoch, number};
  conn->to_ack_count++;
}

// The buffer and next_send_seq survive. The sent records must go along with the entries, because
// they refer to them by index.
void flight_empty(DtlsConn* conn) {
  conn->entry_count = 0;
  conn->flight_used = 0;
  conn->sending = 0;
  conn->timer_armed = 0;
  conn->sent_count = 0;
  conn->cursor_entry = 0;
  conn->cursor_offset = 0;
}

}  // namespace

void dtls_flight_reset(DtlsConn* conn) {
  flight_empty(conn);
  conn->rearm = 0;
  conn->key_update_outstanding = 0;
  if (!complete(conn)) conn->to_ack_count = 0;
}

// Reserves up to size bytes, but nothing counts until dtls_flight_finish, so each message must be
// finished before the next begins. On failure the writer comes back already failed and finish
// refuses it.
WireWriter dtls_flight_begin(DtlsConn* conn, u8 content_type, u8 message_type, u64 epoch, u32 size) {
  if (conn->entry_count >= DTLS_MAX_FLIGHT_ENTRIES) {
    dtls_fail(conn, "flight has too many messages", 80);
    return WireWriter{nullptr, nullptr, 1};
  }
  u32 need = conn->flight_used + size;
  if (need > conn->flight_capacity || !conn->flight) {
    // With 1000 of 1024 bytes used and 300 more wanted, need is 1300 and the buffer grows to 2048.
    // Growing moves the bytes, which is why entries hold offsets and not pointers.
    u32 cap = conn->flight_capacity * 2 > need ? conn->flight_capacity * 2 : need;
    if (cap < 1024) cap = 1024;
    const Allocator* a = conn->config.allocator;
    u8* grown = (u8*)a->alloc(a->ctx, cap, 16, 0);
    if (conn->flight) {
      memcpy(grown, conn->flight, conn->flight_used);
      crypto_wipe(conn->flight, conn->flight_capacity);
      a->free(a->ctx, conn->flight);
    }
    conn->flight = grown;
    conn->flight_capacity = cap;
  }
  DtlsFlightEntry* e = &conn->entries[conn->entry_count];
  memset(e, 0, sizeof *e);
  e->offset = conn->flight_used;
  e->epoch = epoch;
  e->content_type = content_type;
  e->message_type = message_type;
  return wire_writer(conn->flight + conn->flight_used, size);
}

int dtls_flight_finish(DtlsConn* conn, const WireWriter* writer) {
  if (writer->failed || !writer->pos) {
    dtls_fail(conn, "flight message overflow", 80);
    return 0;
  }
  if (!live(conn)) return 0;
  DtlsFlightEntry* e = &conn->entries[conn->entry_count];
  e->length = (u32)(writer->pos - (conn->flight + e->offset));
  conn->flight_used += e->length;
  conn->entry_count++;
  // Only handshake messages (22) take a message_seq. The transcript gets each one here, once, so
  // resending the flight cannot add it again.
  if (e->content_type == 22) {
    e->message_seq = conn->next_send_seq++;
    if (!complete(conn)) dtls_transcript_add(conn, e->message_type, e->message_seq, conn->flight + e->offset, e->length);
  }
  return 1;
}

// rearm remembers the timer choice for a later resend that dtls_reassemble triggers when the peer
// repeats an old message.
void dtls_flight_start(DtlsConn* conn, u64 now, u32 timer) {
  restart_transmission(conn, now);
  conn->deadline = now + conn->current_timeout;
  conn->timer_armed = timer;
  conn->rearm = timer;
}

// Packs as many records as fit into one datagram and returns its size. The cursor stays where it
// stopped, so the next call goes on from there, in the middle of a message if need be.
u32 dtls_flight_send(DtlsConn* conn, u8* out, u32 limit) {
  u32 used = 0;
  while (conn->cursor_entry < conn->entry_count) {
    DtlsFlightEntry* e = &conn->entries[conn->cursor_entry];
    if (e->acked) {
      conn->cursor_entry++;
      conn->cursor_offset = 0;
      continue;
    }
    u32 h = dtls_header_size(conn, e->epoch), t = dtls_tag_size(conn, e->epoch);
    if (e->content_type == 20) {
      if (used + h + t + 1 > limit) break;
      out[used + h] = 1;
      used += dtls_seal_record(conn, e->epoch, 20, out + used, 1, nullptr);
      conn->last_flight_epoch = e->epoch;
      e->transmission = conn->transmission;
      e->fragments_sent = 1;
      e->fully_sent = 1;
      conn->cursor_entry++;
      conn->cursor_offset = 0;
      continue;
    }
    u32 remaining = e->length - conn->cursor_offset;
    // An empty message still needs one record for its 12-byte header, hence the extra byte only
    // when something remains.
    if (used + h + t + 12 + (remaining ? 1 : 0) > limit) break;
    u32 room = limit - used - h - t - 12;
    u32 frag = remaining < room ? remaining : room;
    // Leaves a short tail for the next datagram: with limit 1200, 1100 used, a 13-byte header and
    // a 16-byte tag, room is 59, so 400 remaining bytes wait. In an empty datagram any size goes,
    // or sending would stall.
    if (frag < remaining && frag < 64 && used > 0) break;
    // Fragment counts belong to one transmission, since a resend may cut the message at other
    // places.
    if (conn->cursor_offset == 0) {
      e->transmission = conn->transmission;
      e->fragments_sent = 0;
      e->fragments_acked = 0;
      e->fully_sent = 0;
    }
    u8* c = out + used + h;
    c[0] = e->message_type;
    put_u24(c + 1, e->length);
    c[4] = (u8)(e->message_seq >> 8);
    c[5] = (u8)e->message_seq;
    put_u24(c + 6, conn->cursor_offset);
    put_u24(c + 9, frag);
    memcpy(c + 12, conn->flight + e->offset + conn->cursor_offset, frag);
    u64 number = 0;
    used += dtls_seal_record(conn, e->epoch, 22, out + used, 12 + frag, &number);
    // Remembers which entry each record carried, so that an ACK can be matched to it. DTLS 1.2 has
    // no ACK records.
    if (conn->version != DTLS_VERSION_12 && conn->sent_count < DTLS_MAX_SENT_RECORDS)
      conn->sent[conn->sent_count++] =
          DtlsSentRecord{e->epoch, number, conn->transmission, (u8)conn->cursor_entry, 0};
    conn->last_flight_epoch = e->epoch;
    e->fragments_sent++;
    conn->cursor_offset += frag;
    if (conn->cursor_offset >= e->length) {
      e->fully_sent = 1;
      conn->cursor_entry++;
      conn->cursor_offset = 0;
    }
  }
  if (conn->cursor_entry >= conn->entry_count) conn->sending = 0;
  return used;
}

void dtls_handshake_record(DtlsConn* conn, const u8* data, u32 length, u64 epoch, u64 number, u64 now) {
  if (length < 12) return;
  WireReader r = wire_reader(data, length);
  int accepted = 0;
  while (live(conn) && wire_remaining(&r) >= 12) {
    u8 type = wire_read_u8(&r);
    u32 mlen = wire_read_u24(&r);
    u16 seq = wire_read_u16(&r);
    u32 off = wire_read_u24(&r);
    u32 flen = wire_read_u24(&r);
    const u8* bytes = wire_read_bytes(&r, flen);
    if (!bytes) break;
    accepted |= dtls_reassemble(conn, type, mlen, seq, off, flen, bytes, epoch, now);
  }
  // Repeated old messages count as accepted too, so their records are acknowledged again in case
  // the first ACK was lost.
  if (accepted && conn->version == DTLS_VERSION_13 && epoch >= 2) {
    ack_insert(conn, epoch, number);
    if (complete(conn)) conn->ack_due = 1;
  }
}

int dtls_reassemble(DtlsConn* conn, u8 type, u32 message_length, u16 message_seq, u32 fragment_offset,
                    u32 fragment_length, const u8* bytes, u64 epoch, u64 now) {
  // The sum is taken in 64 bits so that a large offset and length cannot wrap past the check.
  if (message_length > DTLS_MAX_MESSAGE || (u64)fragment_offset + fragment_length > message_length) return 0;
  // Where receiving has not started, only a ClientHello (type 1) can start it, and its message_seq
  // becomes the first one expected.
  if (!conn->receive_started) {
    if (type != 1) return 0;
    conn->receive_started = 1;
    conn->next_receive_seq = message_seq;
  }
  u16 expected = conn->next_receive_seq;
  if (message_seq >= expected) {
    // After a DTLS 1.3 handshake only protected handshake messages can be new: a plaintext one
    // is from off the path (or a stale peer) and must not reach the post-handshake rules.
    if (complete(conn) && conn->version == DTLS_VERSION_13 && epoch == 0) return 0;
    // Up to seven messages ahead are held: with 3 expected, 3 to 10 pass and 11 is dropped.
    if (message_seq - expected > 7) return 0;
    DtlsReassemblySlot* slot = nullptr;
    for (DtlsReassemblySlot& s : conn->slots)
      if (s.in_use && s.message_seq == message_seq) {
        slot = &s;
        break;
      }
    if (slot) {
      if (slot->type != type || slot->message_length != message_length) return 0;
    } else {
      for (DtlsReassemblySlot& s : conn->slots)
        if (!s.in_use) {
          slot = &s;
          break;
        }
      if (!slot) return 0;
      const Allocator* a = conn->config.allocator;
      slot->body = (u8*)a->alloc(a->ctx, message_length ? message_length : 1, 16, 0);
      slot->bitmap = (u8*)a->alloc(a->ctx, message_length / 8 + 1, 16, 1);
      slot->message_length = message_length;
      slot->received = 0;
      slot->epoch = epoch;
      slot->message_seq = message_seq;
      slot->type = type;
      slot->in_use = 1;
    }
    // The bitmap has one bit for each body byte. Overlapping or repeated fragments keep the first
    // copy and add nothing to received, so it equals message_length only when every byte is in.
    for (u32 i = 0; i < fragment_length; ++i) {
      u32 at = fragment_offset + i;
      u8 bit = (u8)(1u << (at & 7));
      if (slot->bitmap[at >> 3] & bit) continue;
      slot->bitmap[at >> 3] |= bit;
      slot->body[at] = bytes[i];
      slot->received++;
    }
    // One fragment can release several messages: if 4 is already complete, finishing 3 delivers
    // both. An empty message is ready as soon as its slot exists.
    while (live(conn)) {
      DtlsReassemblySlot* ready = nullptr;
      for (DtlsReassemblySlot& s : conn->slots)
        if (s.in_use && s.message_seq == conn->next_receive_seq && s.received == s.message_length) {
          ready = &s;
          break;
        }
      if (!ready) break;
      conn->next_receive_seq++;
      // A complete new message shows the peer is progressing, so the backoff starts over and the
      // timer stops before the handler runs, which may start a flight of its own.
      if (!complete(conn)) {
        conn->current_timeout = conn->config.initial_timeout;
        conn->timer_armed = 0;
      }
      dtls_handshake_message(conn, ready->type, ready->message_seq, ready->body, ready->message_length, ready->epoch,
                             now);
      free_slot(conn, ready);
    }
    return 1;
  }
  // An old message again: the peer lost our answer.
  if (conn->entry_count && !conn->sending && now - conn->last_transmission >= conn->config.initial_timeout / 2) {
    restart_transmission(conn, now);
    conn->deadline = now + conn->current_timeout;
    conn->timer_armed = conn->rearm;
  }
  return 1;
}

void dtls_post_handshake(DtlsConn* conn, u8 type, const u8* body, u32 length, u64 epoch, u64 now) {
  if (conn->version == DTLS_VERSION_12) return;
  if (epoch <= 2) {
    dtls_fail(conn, "post-handshake message outside the application epoch", 10);
    return;
  }
  if (type == 24) {
    if (length != 1 || body[0] > 1) {
      dtls_fail(conn, "malformed KeyUpdate", 50);
      return;
    }
    // A KeyUpdate advances the keys only when it came under the current epoch, so one from an
    // older epoch cannot move them a second time.
    if (epoch == conn->recv_cur.epoch) dtls13_advance_receive_keys(conn);
    if (body[0] == 1 && !conn->key_update_outstanding) dtls_key_update_start(conn, now);
    return;
  }
  if (type == 4) return;
  dtls_fail(conn, "unexpected post-handshake message", 10);
}

// The body is a two-byte list length, then 16 bytes per record number: two entries give list 32
// and length 34. Anything inconsistent is ignored whole.
void dtls_process_ack(DtlsConn* conn, const u8* body, u32 length, u64 now) {
  if (length < 2) return;
  u32 list = ((u32)body[0] << 8) | body[1];
  if (list != length - 2 || list % 16) return;
  WireReader r = wire_reader(body + 2, list);
  while (wire_remaining(&r) >= 16) {
    u64 epoch = ((u64)wire_read_u32(&r) << 32) | wire_read_u32(&r);
    u64 number = ((u64)wire_read_u32(&r) << 32) | wire_read_u32(&r);
    for (u32 i = 0; i < conn->sent_count; ++i) {
      DtlsSentRecord* s = &conn->sent[i];
      if (s->acked || s->epoch != epoch || s->number != number) continue;
      s->acked = 1;
      DtlsFlightEntry* e = &conn->entries[s->entry];
      // An entry is acknowledged once all its fragments from the latest transmission are, and only
      // after its last fragment has gone out.
      if (s->entry < conn->entry_count && s->transmission == e->transmission) {
        e->fragments_acked++;
        if (e->fragments_acked == e->fragments_sent && e->fully_sent) e->acked = 1;
      }
    }
  }
  if (!conn->entry_count) return;
  for (u32 i = 0; i < conn->entry_count; ++i)
    if (!conn->entries[i].acked) return;
  conn->current_timeout = conn->config.initial_timeout;
  flight_empty(conn);
  u32 was_outstanding = conn->key_update_outstanding;
  conn->key_update_outstanding = 0;
  // Our send keys move on only now that the peer has acknowledged the KeyUpdate; until then it
  // might not know of the new epoch. The old values are read out first because the call overwrites
  // the same key set.
  if (was_outstanding) {
    DtlsKeySet* k = &conn->send_app;
    u8 next[32];
    dtls13_next_secret(k->secret, next);
    u32 chacha = k->chacha;
    u64 epoch = k->epoch + 1;
    dtls13_key_set_from_secret(k, chacha, epoch, next);
    crypto_wipe(next, sizeof next);
  }
  if (conn->key_update_pending) dtls_key_update_start(conn, now);
}

u32 dtls_write_ack(DtlsConn* conn, u8* out, u32 limit) {
  u64 epoch = conn->send_app.installed ? conn->send_app.epoch : conn->send_handshake.installed ? 2 : 0;
  u32 h = dtls_header_size(conn, epoch), t = dtls_tag_size(conn, epoch);
  if (h + t + 2 + 16 > limit || !conn->to_ack_count) return 0;
  // With limit 100, a 5-byte header and a 16-byte tag, 77 bytes are left, which hold four entries.
  u32 n = (limit - h - t - 2) / 16;
  if (n > conn->to_ack_count) n = conn->to_ack_count;
  WireWriter w = wire_writer(out + h, 2 + 16 * n);
  wire_write_u16(&w, 16 * n);
  for (u32 i = 0; i < n; ++i) {
    wire_write_u32(&w, (u32)(conn->to_ack[i].epoch >> 32));
    wire_write_u32(&w, (u32)conn->to_ack[i].epoch);
    wire_write_u32(&w, (u32)(conn->to_ack[i].number >> 32));
    wire_write_u32(&w, (u32)conn->to_ack[i].number);
  }
  conn->to_ack_count = 0;
  return dtls_seal_record(conn, epoch, 26, out, 2 + 16 * n, nullptr);
}

// Sends a KeyUpdate that asks for none in return (0). While another flight is unacknowledged it
// only sets key_update_pending, and dtls_process_ack calls again once that flight is done.
void dtls_key_update_start(DtlsConn* conn, u64 now) {
  if (conn->version != DTLS_VERSION_13 || conn->state != DTLS_STATE_CONNECTED || conn->key_update_outstanding) return;
  if (conn->entry_count) {
    conn->key_update_pending = 1;
    return;
  }
  conn->key_update_pending = 0;
  dtls_flight_reset(conn);
  WireWriter w = dtls_flight_begin(conn, 22, 24, conn->send_app.epoch, 1);
  wire_write_u8(&w, 0);
  if (!dtls_flight_finish(conn, &w)) return;
  dtls_flight_start(conn, now, 1);
  conn->key_update_outstanding = 1;
}

// Shifts the receive keys by one epoch: from 3, 4 and 5 in prev, cur and next to 4, 5 and 6. The
// secret for next is derived from the new current one, so the order of the copies matters.
void dtls13_advance_receive_keys(DtlsConn* conn) {
  dtls_key_set_wipe(&conn->recv_prev);
  conn->recv_prev = conn->recv_cur;
  conn->recv_cur = conn->recv_next;
  u8 next[32];
  dtls13_next_secret(conn->recv_cur.secret, next);
  dtls13_key_set_from_secret(&conn->recv_next, conn->recv_cur.chacha, conn->recv_cur.epoch + 1, next);
  crypto_wipe(next, sizeof next);
  if (conn->recv_cur.epoch > 3) dtls_key_set_wipe(&conn->recv_handshake);
}

void dtls_check_timeout(DtlsConn* conn, u64 now) {
  if (conn->state == DTLS_STATE_HANDSHAKING && now >= conn->handshake_deadline) {
    dtls_fail(conn, "handshake timed out", -1);
    return;
  }
  if (!live(conn)) return;
  if (!conn->timer_armed || now < conn->deadline) return;
  // After the handshake, the last flight is resent only until the handshake deadline; a KeyUpdate
  // goes on until it is acknowledged.
  if (conn->state == DTLS_STATE_CONNECTED && !conn->key_update_outstanding && now >= conn->handshake_deadline) {
    conn->timer_armed = 0;
    return;
  }
  restart_transmission(conn, now);
  conn->timer_armed = 1;
  conn->rearm = 1;
  // The wait doubles with each resend up to the cap, for example 1 s, 2 s, 4 s.
  u64 t = conn->current_timeout * 2;
  conn->current_timeout = t < (u64)DTLS_MAX_TIMEOUT_US ? t : (u64)DTLS_MAX_TIMEOUT_US;
  conn->deadline = now + conn->current_timeout;
}
