// The DTLS connection: creation, the public operations, the record layer of both versions with
// its epochs, key sets and replay windows, alerts and the dispatch of opened records.
#include <string.h>

#include "lib/net/dtls/dtls.h"
#include "lib/net/dtls/dtls_internal.h"

namespace {

// Keeps only the low 16 bits, which dtls_seal_record relies on when it stores a DTLS 1.3 record
// number: 0x12345 is written as 0x23 0x45.
inline void put_u16(u8* p, u64 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
inline void put_u48(u8* p, u64 v) {
  for (int i = 0; i < 6; ++i) p[i] = (u8)(v >> (8 * (5 - i)));
}
inline u64 get_u48(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | p[i];
  return v;
}

// nonce = iv XOR the 64-bit value, big-endian, right-aligned.
void nonce_xor(u8 nonce[12], const u8 iv[12], u64 value) {
  memcpy(nonce, iv, 12);
  // The value covers nonce bytes 4 to 11, its top byte landing on byte 4. Bytes 0 to 3 remain
  // those of the iv.
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= (u8)(value >> (8 * (7 - i)));
}

// Encrypts in place. The tag pointer must not overlap the data; callers put it directly behind.
void aead_seal(const DtlsKeySet* k, const u8 nonce[12], const u8* ad, u32 ad_len, u8* data, u32 len, u8* tag) {
  if (k->chacha)
    chacha20_poly1305_seal(k->chacha_key, nonce, ad, ad_len, data, len, data, tag);
  else
    aes_gcm_seal(&k->aead, nonce, ad, ad_len, data, len, data, tag);
}

int aead_open(const DtlsKeySet* k, const u8 nonce[12], const u8* ad, u32 ad_len, u8* data, u32 len, const u8* tag) {
  if (k->chacha) return chacha20_poly1305_open(k->chacha_key, nonce, ad, ad_len, data, len, tag, data);
  return aes_gcm_open(&k->aead, nonce, ad, ad_len, data, len, tag, data);
}

void stop_flight(DtlsConn* conn) {
  conn->sending = 0;
  conn->timer_armed = 0;
}

bool handshake_running(const DtlsConn* conn) { return conn->handshake_state != DTLS_HS_COMPLETE; }

// Epoch of alerts and ACKs once the handshake is over.
u64 control_epoch(const DtlsConn* conn) {
  // Takes the newest keys available, so control records go out protected as soon as any send keys
  // are installed.
  if (conn->send_app.installed) return conn->send_app.epoch;
  if (conn->send_handshake.installed) return 2;
  return 0;
}

// 13-byte header: plaintext of both versions and protected DTLS 1.2.
u32 open_classic(DtlsConn* conn, u8* data, u32 left, u64 now) {
  // A return of 0 means the record's end is unknown, and dtls_input drops the rest of the
  // datagram. Once the length is valid, total is returned even for ignored records, so the records
  // behind them are still read.
  if (left < 13 || data[1] != 0xFE) return 0;
  u32 flen = ((u32)data[11] << 8) | data[12];
  if (flen > left - 13) return 0;
  u32 total = 13 + flen;
  u8 type = data[0];
  u64 epoch = ((u64)data[3] << 8) | data[4];
  u64 number = get_u48(data + 5);
  u8* frag = data + 13;
  if (epoch == 0) {
    // Plaintext application data is never accepted. After the handshake only handshake records may
    // still come in epoch 0, so a plaintext alert cannot close an established connection.
    if (type == 23) return total;
    if (!handshake_running(conn) && type != 22) return total;
    dtls_record_dispatch(conn, type, frag, flen, 0, number, now);
    return total;
  }
  DtlsKeySet* k = &conn->recv_cur;
  if (conn->version != DTLS_VERSION_12 || epoch != 1 || !k->installed) return total;
  // With AES-GCM an 8-byte explicit nonce precedes the ciphertext; ChaCha20 derives the whole
  // nonce from the epoch and record number.
  u32 explicit_len = k->chacha ? 0 : 8;
  if (flen < 16 + explicit_len) return total;
  if (!dtls_replay_check(k, number)) return total;
  u32 clen = flen - 16 - explicit_len;
  // The authenticated data is epoch and record number (8 bytes), type, version and the plaintext
  // length, not the length in the header. A header length of 124 with AES-GCM gives 124 - 16 - 8 =
  // 100.
  u8 ad[13];
  memcpy(ad, data + 3, 8);
  ad[8] = type;
  ad[9] = data[1];
  ad[10] = data[2];
  put_u16(ad + 11, clen);
  u8 nonce[12];
  if (k->chacha) {
    nonce_xor(nonce, k->iv, (epoch << 48) | number);
  } else {
    memcpy(nonce, k->iv, 4);
    memcpy(nonce + 4, frag, 8);
  }
  u8* ct = frag + explicit_len;
  if (!aead_open(k, nonce, ad, 13, ct, clen, ct + clen)) return total;
  // The window moves only after the record has been authenticated. Otherwise a forged high number
  // could make it reject genuine records.
  dtls_replay_update(k, number);
  dtls_record_dispatch(conn, type, ct, clen, 1, number, now);
  return total;
}

// Full record number from its low bits and the window's expectation (RFC 9147 section 4.2.2).
u64 reconstruct(const DtlsKeySet* k, u64 low, u32 bits) {
  u64 range = 1ull << bits, half = range >> 1;
  u64 expected = k->window_valid ? k->highest + 1 : 0;
  u64 candidate = (expected & ~(range - 1)) | low;
  // Picks the number nearest to the expected one. With 8 bits, expected 0x1FF and low byte 0x02,
  // the candidate 0x102 lies more than half a range behind and becomes 0x202. With expected 0x200
  // and low byte 0xFE, 0x2FE becomes 0x1FE.
  if (expected >= candidate + half && candidate < (1ull << 48) - range)
    candidate += range;
  else if (candidate > expected + half && candidate >= range)
    candidate -= range;
  return candidate;
}

u32 open_unified(DtlsConn* conn, u8* data, u32 left, u64 now) {
  u8 first = data[0];
  // Bit 0x10 announces a connection id, which is not supported here. Bit 0x08 selects a 2-byte
  // record number and bit 0x04 a length field; without a length the record fills the rest of the
  // datagram.
  if (conn->version == DTLS_VERSION_12 || (first & 0x10)) return 0;
  u32 seq_len = (first & 0x08) ? 2 : 1;
  u32 hlen = 1 + seq_len + ((first & 0x04) ? 2 : 0);
  if (hlen > left) return 0;
  u32 total;
  if (first & 0x04) {
    u32 len = ((u32)data[1 + seq_len] << 8) | data[2 + seq_len];
    if (len > left - hlen) return 0;
    total = hlen + len;
  } else {
    total = left;
  }
  u32 bits = first & 3;
  // The header carries just the low two bits of the epoch, so epochs 3 and 7 look alike. The
  // current keys are tried first, then the next and the previous ones, and the handshake keys of
  // epoch 2 last.
  DtlsKeySet* candidates[3] = {&conn->recv_cur, &conn->recv_next, &conn->recv_prev};
  DtlsKeySet* k = nullptr;
  for (DtlsKeySet* c : candidates)
    if (c->installed && (c->epoch & 3) == bits) {
      k = c;
      break;
    }
  if (!k && conn->recv_handshake.installed && bits == 2) k = &conn->recv_handshake;
  u32 clen = total - hlen;
  // At least 17 bytes are needed: 16 for the tag, which also guarantee a full mask sample, and one
  // for the content type.
  if (!k || clen <= 16) return total;
  u8 mask[16];
  dtls13_record_number_mask(k, data + hlen, mask);
  // The record number is unmasked inside the header because the header with its plain number is
  // the authenticated data.
  data[1] ^= mask[0];
  u64 low = data[1];
  if (seq_len == 2) {
    data[2] ^= mask[1];
    low = (low << 8) | data[2];
  }
  crypto_wipe(mask, sizeof mask);
  u64 number = reconstruct(k, low, seq_len * 8);
  if (!dtls_replay_check(k, number)) return total;
  u8 nonce[12];
  nonce_xor(nonce, k->iv, number);
  u8* ct = data + hlen;
  u32 plen = clen - 16;
  if (!aead_open(k, nonce, data, hlen, ct, plen, ct + plen)) return total;
  dtls_replay_update(k, number);
  // The plaintext ends with the content type followed by optional zero padding, so the last
  // nonzero byte is the type. Plaintext 01 00 15 00 00 gives type 0x15 and two content bytes.
  u32 n = plen;
  while (n > 0 && ct[n - 1] == 0) --n;
  if (n == 0) {
    dtls_fail(conn, "record without a content type", 10);
    return total;
  }
  u8 type = ct[n - 1];
  // The epoch is read before the key sets advance, because k points into conn. Advancing waits
  // until a record has been opened with the next keys, which proves that the peer switched.
  u64 epoch = k->epoch;
  if (k == &conn->recv_next) dtls13_advance_receive_keys(conn);
  dtls_record_dispatch(conn, type, ct, n - 1, epoch, number, now);
  return total;
}

}  // namespace

void dtls_key_set_wipe(DtlsKeySet* keys) { crypto_wipe(keys, sizeof *keys); }

// The first failure wins: a connection already closed or failed keeps its state and text. The
// alert is only queued here, for dtls_poll_output to send. A negative alert sends nothing and
// leaves last_alert unchanged.
void dtls_fail(DtlsConn* conn, const char* text, int alert) {
  if (conn->state == DTLS_STATE_CLOSED || conn->state == DTLS_STATE_FAILED) return;
  conn->state = DTLS_STATE_FAILED;
  conn->failure = text;
  stop_flight(conn);
  if (alert >= 0) {
    conn->last_alert = (u8)alert;
    conn->alert_to_send = (u8)alert;
    conn->alert_pending = 1;
  }
}

DtlsConn* dtls_create(const DtlsConfig* config, u64 now) {
  DtlsConn* conn = (DtlsConn*)config->allocator->alloc(config->allocator->ctx, sizeof(DtlsConn), 16, 1);
  conn->config = *config;
  DtlsConfig* c = &conn->config;
  // Zero in a config field means the default. The value 3 for versions and for groups sets both
  // bits, so both versions and both curves are enabled.
  if (!c->versions) c->versions = 3;
  if (!c->mtu) c->mtu = 1200;
  if (!c->initial_timeout) c->initial_timeout = 200000;
  if (!c->time_limit) c->time_limit = 40000000;
  if (!c->groups) c->groups = 3;
  conn->current_timeout = c->initial_timeout;
  conn->handshake_deadline = now + c->time_limit;
  // Preference 0 follows the CPU: AES first when it has AES instructions, otherwise ChaCha20. A
  // preference of 1 forces AES first, and other values ChaCha20.
  if (c->suite_preference == 0)
    conn->prefer_aes = (dtls_cpu_features() & CRYPTO_CPU_AES) ? 1 : 0;
  else
    conn->prefer_aes = c->suite_preference == 1 ? 1 : 0;
  // The version is still open, so both transcripts are started.
  tls13_sha256_init(&conn->transcript12);
  tls13_sha256_init(&conn->transcript13);
  crypto_rng_fill(c->rng, conn->x25519_private, 32);
  x25519_public_key(conn->x25519_public, conn->x25519_private);
  if (c->role == 0) {
    conn->handshake_state = 0;
    conn->receive_started = 1;
    crypto_rng_fill(c->rng, conn->client_random, 32);
    dtls_client_hello_write(conn, now);
  } else {
    conn->handshake_state = DTLS_HS_SERVER_WAIT_HELLO;
  }
  return conn;
}

void dtls_free(DtlsConn* conn) {
  if (!conn) return;
  // The allocator pointer is copied out because the wipe of conn below clears the config that
  // holds it.
  const Allocator* a = conn->config.allocator;
  for (DtlsReassemblySlot& s : conn->slots)
    if (s.in_use) {
      a->free(a->ctx, s.body);
      a->free(a->ctx, s.bitmap);
    }
  if (conn->flight) {
    crypto_wipe(conn->flight, conn->flight_capacity);
    a->free(a->ctx, conn->flight);
  }
  crypto_wipe(conn, sizeof *conn);
  a->free(a->ctx, conn);
}

// Queues a close_notify alert, which is description 0. The caller still has to call
// dtls_poll_output to get it out.
void dtls_close(DtlsConn* conn) {
  if (conn->state != DTLS_STATE_HANDSHAKING && conn->state != DTLS_STATE_CONNECTED) return;
  conn->state = DTLS_STATE_CLOSED;
  stop_flight(conn);
  conn->alert_to_send = 0;
  conn->last_alert = 0;
  conn->alert_pending = 1;
}

void dtls_input(DtlsConn* conn, u8* data, u32 length, u64 now) {
  u32 at = 0;
  // The state is tested again for each record, since one record can close or fail the connection
  // and the rest of the datagram must then be ignored.
  while ((conn->state == DTLS_STATE_HANDSHAKING || conn->state == DTLS_STATE_CONNECTED) && at < length) {
    u8* p = data + at;
    u32 left = length - at;
    u32 used = (p[0] >= 0x20 && p[0] <= 0x3F) ? open_unified(conn, p, left, now) : open_classic(conn, p, left, now);
    if (!used) break;
    at += used;
  }
}

u32 dtls_poll_output(DtlsConn* conn, u8* out, u32 capacity) {
  u32 limit = conn->config.mtu < capacity ? conn->config.mtu : capacity;
  // Comes before the state check so that the last alert still leaves a closed or failed
  // connection. If the buffer is too small the alert stays pending.
  if (conn->alert_pending) {
    u64 epoch = handshake_running(conn) ? conn->last_flight_epoch : control_epoch(conn);
    u32 h = dtls_header_size(conn, epoch), t = dtls_tag_size(conn, epoch);
    if (h + t + 2 > limit) return 0;
    conn->alert_pending = 0;
    out[h] = conn->alert_to_send ? 2 : 1;
    out[h + 1] = conn->alert_to_send;
    return dtls_seal_record(conn, epoch, 21, out, 2, nullptr);
  }
  if (conn->state != DTLS_STATE_HANDSHAKING && conn->state != DTLS_STATE_CONNECTED) return 0;
  if (conn->ack_due) {
    // When no ACK can be written, control falls through to the flight instead of returning an
    // empty output.
    conn->ack_due = 0;
    u32 n = dtls_write_ack(conn, out, limit);
    if (n) return n;
  }
  if (conn->sending) return dtls_flight_send(conn, out, limit);
  return 0;
}

u32 dtls_seal(DtlsConn* conn, const u8* data, u32 length, u8* out, u32 capacity, u64 now) {
  if (conn->state != DTLS_STATE_CONNECTED || !conn->send_app.installed) return 0;
  u64 epoch = conn->send_app.epoch;
  u32 h = dtls_header_size(conn, epoch), t = dtls_tag_size(conn, epoch);
  // The sum is formed in 64 bits so that a huge length cannot wrap around and pass the test.
  if ((u64)h + length + t > capacity) return 0;
  // memmove allows data and out to overlap, so a caller can seal within one buffer.
  memmove(out + h, data, length);
  u32 n = dtls_seal_record(conn, epoch, 23, out, length, nullptr);
  // AES-GCM keys may protect a limited number of records, so a key update starts once 2^23 have
  // been sent under the current DTLS 1.3 keys.
  if (conn->version == DTLS_VERSION_13 && !conn->send_app.chacha && conn->send_app.next_sequence >= (1ull << 23))
    dtls_key_update_start(conn, now);
  return n;
}

// Returns the earlier of the overall handshake limit and the flight timer. Once connected only the
// timer counts, and all bits set means there is nothing to wait for.
u64 dtls_next_timeout(const DtlsConn* conn) {
  if (conn->state == DTLS_STATE_HANDSHAKING) {
    u64 t = conn->handshake_deadline;
    if (conn->timer_armed && conn->deadline < t) t = conn->deadline;
    return t;
  }
  if (conn->state == DTLS_STATE_CONNECTED && conn->timer_armed) return conn->deadline;
  return ~0ull;
}

u32 dtls_state(const DtlsConn* conn) { return conn->state; }
const char* dtls_error_text(const DtlsConn* conn) { return conn->failure; }
u32 dtls_version(const DtlsConn* conn) {
  return conn->version == DTLS_VERSION_12 ? 12 : conn->version == DTLS_VERSION_13 ? 13 : 0;
}
u32 dtls_overhead(const DtlsConn* conn) {
  // Header plus tag of an application record: 5 + 17 = 22 for DTLS 1.3, 13 + 16 = 29 for ChaCha20
  // and 21 + 16 = 37 for AES-GCM. Before a version is chosen the largest value is returned.
  if (conn->version == DTLS_VERSION_13) return 22;
  if (conn->version == DTLS_VERSION_12 && conn->chacha) return 29;
  return 37;
}
u16 dtls_srtp_profile(const DtlsConn* conn) { return conn->srtp_profile; }

u32 dtls_header_size(const DtlsConn* conn, u64 epoch) {
  if (epoch == 0) return 13;
  if (conn->version == DTLS_VERSION_13) return 5;
  return conn->chacha ? 13 : 21;
}

u32 dtls_tag_size(const DtlsConn* conn, u64 epoch) {
  if (epoch == 0) return 0;
  // The 17th byte in DTLS 1.3 is the content type, which is encrypted behind the content.
  return conn->version == DTLS_VERSION_13 ? 17 : 16;
}

void dtls13_record_number_mask(const DtlsKeySet* keys, const u8 sample[16], u8 mask[16]) {
  if (keys->chacha) {
    static const u8 zero[16] = {};
    // ChaCha20 takes its block counter from the first 4 sample bytes, little-endian, and its nonce
    // from the other 12. Encrypting zeros yields the bare keystream as the mask.
    u32 counter = (u32)sample[0] | ((u32)sample[1] << 8) | ((u32)sample[2] << 16) | ((u32)sample[3] << 24);
    chacha20_xor(keys->chacha_sn_key, counter, sample + 4, zero, 16, mask);
  } else {
    aes_encrypt_block(&keys->sn_key, sample, mask);
  }
}

// Seals in place. The caller must have put the content at buffer + dtls_header_size and left
// dtls_tag_size bytes behind it. Each call uses up a record number, so no nonce repeats under one
// key.
u32 dtls_seal_record(DtlsConn* conn, u64 epoch, u8 content_type, u8* buffer, u32 content_length, u64* number_out) {
  u64 number;
  if (epoch == 0) {
    number = conn->epoch0_sequence++;
    buffer[0] = content_type;
    buffer[1] = 0xFE;
    buffer[2] = 0xFD;
    put_u16(buffer + 3, 0);
    put_u48(buffer + 5, number);
    put_u16(buffer + 11, content_length);
    if (number_out) *number_out = number;
    return 13 + content_length;
  }
  if (conn->version == DTLS_VERSION_13) {
    DtlsKeySet* k = epoch == 2 ? &conn->send_handshake : &conn->send_app;
    number = k->next_sequence++;
    // 0x2C announces a 2-byte record number and a length field. Epoch 2 gives 0x2E, epoch 3 gives
    // 0x2F.
    buffer[0] = (u8)(0x2C | (epoch & 3));
    put_u16(buffer + 1, number);
    put_u16(buffer + 3, content_length + 17);
    u8* content = buffer + 5;
    content[content_length] = content_type;
    u8 nonce[12];
    nonce_xor(nonce, k->iv, number);
    aead_seal(k, nonce, buffer, 5, content, content_length + 1, content + content_length + 1);
    u8 mask[16];
    // The mask is sampled from the ciphertext, so it can be applied only after sealing;
    // open_unified undoes the steps in reverse.
    dtls13_record_number_mask(k, content, mask);
    buffer[1] ^= mask[0];
    buffer[2] ^= mask[1];
    crypto_wipe(mask, sizeof mask);
    if (number_out) *number_out = number;
    return content_length + 22;
  }
  DtlsKeySet* k = &conn->send_app;
  number = k->next_sequence++;
  u32 explicit_len = k->chacha ? 0 : 8;
  buffer[0] = content_type;
  buffer[1] = 0xFE;
  buffer[2] = 0xFD;
  put_u16(buffer + 3, epoch);
  put_u48(buffer + 5, number);
  put_u16(buffer + 11, content_length + 16 + explicit_len);
  u8 ad[13];
  memcpy(ad, buffer + 3, 8);
  ad[8] = content_type;
  ad[9] = 0xFE;
  ad[10] = 0xFD;
  put_u16(ad + 11, content_length);
  u8 nonce[12];
  if (k->chacha) {
    nonce_xor(nonce, k->iv, (epoch << 48) | number);
  } else {
    memcpy(nonce, k->iv, 4);
    // Epoch and record number serve as the explicit nonce, which is unique per record, and are
    // also sent ahead of the ciphertext for the receiver.
    memcpy(nonce + 4, buffer + 3, 8);
    memcpy(buffer + 13, buffer + 3, 8);
  }
  u8* content = buffer + 13 + explicit_len;
  aead_seal(k, nonce, ad, 13, content, content_length, content + content_length);
  if (number_out) *number_out = number;
  return 13 + explicit_len + content_length + 16;
}

u32 dtls_open_record(DtlsConn* conn, u8* data, u32 left, u64 now) {
  if (!left) return 0;
  if (data[0] >= 0x20 && data[0] <= 0x3F) return open_unified(conn, data, left, now);
  return open_classic(conn, data, left, now);
}

// Bit d of window stands for the number highest - d. With highest = 100, number 37 is checked at
// bit 63, while 36 is too old and rejected.
int dtls_replay_check(const DtlsKeySet* k, u64 number) {
  if (!k->window_valid || number > k->highest) return 1;
  u64 d = k->highest - number;
  if (d >= 64) return 0;
  return ((k->window >> d) & 1) ? 0 : 1;
}

void dtls_replay_update(DtlsKeySet* k, u64 number) {
  if (!k->window_valid) {
    k->window_valid = 1;
    k->highest = number;
    k->window = 1;
  } else if (number > k->highest) {
    u64 d = number - k->highest;
    // Going from highest 100 to 103 shifts by 3, so 100 moves to bit 3 and 103 takes bit 0. Jumps
    // of 64 or more are handled apart because shifting a 64-bit value that far is undefined.
    k->window = d >= 64 ? 0 : k->window << d;
    k->window |= 1;
    k->highest = number;
  } else {
    k->window |= 1ull << (k->highest - number);
  }
}

void dtls_record_dispatch(DtlsConn* conn, u8 type, const u8* data, u32 length, u64 epoch, u64 number, u64 now) {
  switch (type) {
    case 20:
      return;
    case 21: {
      if (length != 2) return;
      u8 level = data[0], description = data[1];
      if (description == 0) {
        if (conn->state == DTLS_STATE_HANDSHAKING || conn->state == DTLS_STATE_CONNECTED) {
          conn->state = DTLS_STATE_CLOSED;
          conn->last_alert = 0;
          stop_flight(conn);
        }
        return;
      }
      // Warnings are ignored except in DTLS 1.3, where the level carries no meaning. Description
      // 90, user_canceled, is ignored in both versions because a close_notify is expected to
      // follow.
      if ((level == 1 && conn->version != DTLS_VERSION_13) || description == 90) return;
      if (conn->state == DTLS_STATE_CLOSED || conn->state == DTLS_STATE_FAILED) return;
      // With -1 no alert is sent in reply to an alert. The peer's description is recorded
      // afterwards so that last_alert shows what it reported.
      dtls_fail(conn, "peer sent an alert", -1);
      conn->last_alert = description;
      return;
    }
    case 22:
      dtls_handshake_record(conn, data, length, epoch, number, now);
      return;
    case 23:
      if (conn->state != DTLS_STATE_CONNECTED || epoch == 0) return;
      // In DTLS 1.3 application data belongs to epoch 3 and later, so data under handshake keys is
      // dropped.
      if (conn->version == DTLS_VERSION_13 && epoch < 3) return;
      if (conn->config.on_data) conn->config.on_data(conn->config.user, data, length);
      return;
    case 26:
      if (conn->version == DTLS_VERSION_13) dtls_process_ack(conn, data, length, now);
      return;
    default:
      return;
  }
}
