// QUIC server: routing, Initial handling, Retry tokens, Version Negotiation, stateless resets,
// rate limiting, id issuing, fair sending and reaping.
#include "lib/quic/server/quic_server.h"

#include <string.h>

#include "lib/algo/algo_random.h"
#include "lib/base/base_arena.h"
#include "lib/crypto/crypto.h"
#include "os/core/os_log.h"

namespace {

// Runs many QUIC connections behind one socket without doing any I/O itself. An incoming datagram
// is parsed, looked up by a hash of its destination id and handed to its connection; otherwise it
// creates one, queues a small reply or is dropped and counted. Outgoing calls drain the reply ring
// first, then poll connections from a cursor. The map, the connection array and the handshake
// count must agree, so connections enter through quic_server_accept_initial and leave through
// quic_server_free_slot. Helpers read the time from the server's now field, which the entry points
// set first.
constexpr u32 FLAG_HANDSHAKING = 1;
// Set once a connection got through its handshake; quic_server_free_slot logs closed connections
// that lack it.
constexpr u32 FLAG_LEFT_HANDSHAKE = 2;
constexpr u32 RETRY_SCID_LEN = 8;

void put_u16(u8* p, u32 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
void put_u32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (24 - 8 * i));
}
void put_u64(u8* p, u64 v) {
  for (int i = 0; i < 8; i++) p[i] = (u8)(v >> (56 - 8 * i));
}
u64 get_u64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

void* sv_alloc(QuicServer* s, u64 size, u64 align) { return s->allocator->alloc(s->allocator->ctx, size, align, 1); }
void sv_free(QuicServer* s, void* p) {
  if (p) s->allocator->free(s->allocator->ctx, p);
}

// Connections call this when they need a new local id. The length is set here because
// quic_server_issue_cid fills only the id and token.
void cb_generate(void* user, QuicConn* conn, QuicLocalCid* slot, u8 token[16]) {
  QuicServer* s = (QuicServer*)user;
  slot->len = QUIC_SERVER_CID_LEN;
  quic_server_issue_cid(s, conn, slot->id, token);
}
void cb_retire(void* user, QuicConn* conn, QuicLocalCid* slot) {
  quic_server_retire_cid((QuicServer*)user, conn, slot->id, slot->len);
}

// Derives the token as the first 16 bytes of an HMAC-SHA256 over the id. Nothing is stored per id:
// the same key and id give the same token again, so a reset can be built after the connection is
// gone.
void reset_token_of(const QuicServer* s, const u8* id, u32 len, u8 out[16]) {
  u8 mac[32];
  hmac_sha256(s->reset_key, 32, id, len, mac);
  memcpy(out, mac, 16);
  crypto_wipe(mac, 32);
}

// Keeps the handshake count current for connection i.
void track_handshake(QuicServer* s, QuicConn* c) {
  u32* f = &c->server_flag;
  if ((*f & FLAG_HANDSHAKING) && c->state != QUIC_STATE_HANDSHAKING) {
    *f &= ~FLAG_HANDSHAKING;
    // The two extra conditions catch a connection that was established and moved on to a later
    // state before this check ran.
    if (c->state == QUIC_STATE_ESTABLISHED || c->handshake_confirmed || c->connected_event_sent)
      *f |= FLAG_LEFT_HANDSHAKE;
    s->handshakes--;
  }
}

// The next free reply entry, or null (counted) when the ring is full.
QuicServerReply* reply_begin(QuicServer* s) {
  if (s->reply_count == QUIC_SERVER_REPLIES) {
    s->counters.reply_queue_full++;
    s->counters.dropped++;
    return nullptr;
  }
  return &s->replies[(s->reply_head + s->reply_count) % QUIC_SERVER_REPLIES];
}

// The map is keyed by a 64-bit hash, so a hit is checked against the real id. Both the
// connection's own ids and the id the client first chose count, since a client addresses the
// latter until it learns one of ours. len must not exceed QUIC_MAX_CID.
int confirm(const QuicConn* c, const u8* id, u32 len) {
  u8 with_len[1 + QUIC_MAX_CID];
  with_len[0] = (u8)len;
  memcpy(with_len + 1, id, len);
  if (quic_conn_owns_cid(c, with_len)) return 1;
  return c->client_dcid_len == len && memcmp(c->client_dcid, id, len) == 0;
}

// Removes the entry only while it still points at c, so a key that now belongs to another
// connection survives.
void unmap_if(QuicServer* s, const u8* id, u32 len, const QuicConn* c) {
  u64 key = quic_server_cid_hash(s, id, len);
  if (quic_map_find(&s->connection_map, key) == c) quic_map_remove(&s->connection_map, key);
}

}  // namespace

void quic_server_create(QuicServer* s, const QuicConfig* config, const Allocator* allocator, CryptoRng* random,
                        u32 server_id, u32 connection_limit) {
  memset(s, 0, sizeof *s);
  s->config = *config;
  // These overrides replace whatever the caller's config says: short headers are parsed with this
  // fixed id length, so connections must not use another.
  s->config.cid_length = QUIC_SERVER_CID_LEN;
  s->config.zero_length_cids = 0;
  s->config.tls.is_server = 1;
  s->allocator = allocator;
  s->random = random;
  s->validation_mode = 0;
  s->load_threshold = 64;
  s->server_id = server_id;
  s->connection_limit = connection_limit;
  // The seed and both keys are drawn afresh on each create, so Retry tokens and reset tokens from
  // an earlier server instance do not match here.
  crypto_rng_fill(random, &s->id_seed, 8);
  crypto_rng_fill(random, s->reset_key, 32);
  u8 raw[16];
  crypto_rng_fill(random, raw, 16);
  aes_gcm_init(&s->token_key, raw, 16);
  crypto_wipe(raw, 16);
  quic_map_init(&s->connection_map, (Allocator*)allocator, 256);
  s->replies = (QuicServerReply*)sv_alloc(s, sizeof(QuicServerReply) * QUIC_SERVER_REPLIES, 16);
  s->reply_buffers = (u8*)sv_alloc(s, QUIC_SERVER_REPLIES * QUIC_SERVER_REPLY_BYTES, 16);
  // Each reply owns a fixed slice of one shared buffer: entry 2 starts at byte 2400.
  for (u32 i = 0; i < QUIC_SERVER_REPLIES; i++) s->replies[i].bytes = s->reply_buffers + i * QUIC_SERVER_REPLY_BYTES;
  s->rate_slots = (u64*)sv_alloc(s, sizeof(u64) * QUIC_SERVER_RATE_SLOTS, 16);
  s->conn_callbacks.user = s;
  s->conn_callbacks.generate = cb_generate;
  s->conn_callbacks.retire = cb_retire;
}

void quic_server_free(QuicServer* s) {
  for (u32 i = 0; i < s->connection_count; i++) {
    // The owner is told before the connection is freed, so the callback still gets a live object.
    if (s->close_fn) s->close_fn(s->close_user, s, s->connections[i]);
    quic_conn_free(s->connections[i]);
  }
  sv_free(s, s->connections);
  quic_map_free(&s->connection_map);
  sv_free(s, s->replies);
  sv_free(s, s->reply_buffers);
  sv_free(s, s->rate_slots);
  crypto_wipe(s->reset_key, 32);
  crypto_wipe(&s->token_key, sizeof s->token_key);
  s->connections = nullptr;
  s->replies = nullptr;
  s->reply_buffers = nullptr;
  s->rate_slots = nullptr;
  s->connection_count = s->connection_capacity = 0;
}

u64 quic_server_cid_hash(const QuicServer* s, const u8* id, u32 len) { return wyhash(id, len, s->id_seed); }

// Draws ids until one has an unused hash, then maps it and derives its reset token. The first byte
// is the low byte of server_id, which leaves 24 random bits, or 16,777,216 possible ids per
// server. The id is mapped before it is returned, so the peer can use it at once.
void quic_server_issue_cid(QuicServer* s, QuicConn* conn, u8 id[QUIC_SERVER_CID_LEN], u8 token[16]) {
  u64 key;
  do {
    crypto_rng_fill(s->random, id, QUIC_SERVER_CID_LEN);
    id[0] = (u8)s->server_id;
    key = quic_server_cid_hash(s, id, QUIC_SERVER_CID_LEN);
  } while (quic_map_find(&s->connection_map, key));
  quic_map_put(&s->connection_map, key, conn);
  reset_token_of(s, id, QUIC_SERVER_CID_LEN, token);
}

void quic_server_retire_cid(QuicServer* s, QuicConn* conn, const u8* id, u32 len) { unmap_if(s, id, len, conn); }

// Keeps, per address slot and per kind of reply, a time up to which the allowance is already
// spent. A reply passes if that time is not too far ahead of now, and then pushes it further. Both
// limits must pass before either is charged, so a refused reply costs nothing. Addresses that hash
// to the same slot share its allowance.
int quic_server_rate_allow(QuicServer* s, const NetAddress* a, u32 with_port, u64 now) {
  // 0x10000 lies above any 16-bit port, so replies limited without a port use a seed no port can
  // produce.
  u64 seed = s->id_seed ^ (with_port ? (u64)a->port : 0x10000ull);
  u32 slot = (u32)(wyhash(a->address, 16, seed) % QUIC_SERVER_RATE_SLOTS);
  u64 t = s->rate_slots[slot] > now ? s->rate_slots[slot] : now;
  // Each reply adds 100,000 µs, so an idle slot allows 8 at once (0 to 700,000 ahead) and then one
  // every 100 ms.
  int ok = t - now <= 700000;
  u64* shared = with_port ? &s->shared_budget_port : &s->shared_budget_no_port;
  u64 u = *shared > now ? *shared : now;
  // The budget shared by all addresses allows 1024 at once with a port (127875 / 125 + 1), then
  // 8000 a second; without a port it is 256, then 4000 a second.
  u64 room = with_port ? 127875 : 63750;
  ok = ok && u - now <= room;
  if (!ok) {
    s->counters.rate_limited++;
    return 0;
  }
  s->rate_slots[slot] = t + 100000;
  *shared = u + (with_port ? 125 : 250);
  return 1;
}

QuicServerReply* quic_server_reply_slot(QuicServer* s, u32 i) {
  QX_ASSERT(i < s->reply_count);
  return &s->replies[(s->reply_head + i) % QUIC_SERVER_REPLIES];
}

// Once consumed, entries may be overwritten by new replies, so anything read through
// quic_server_reply_slot must be used before this call.
void quic_server_reply_consume(QuicServer* s, u32 n) {
  QX_ASSERT(n <= s->reply_count);
  s->reply_count -= n;
  s->reply_head = (s->reply_head + n) % QUIC_SERVER_REPLIES;
}

u32 quic_retry_token_write(const u8* odcid, u32 len, const NetAddress* a, u64 now, u8* out) {
  QX_ASSERT(len <= QUIC_MAX_CID);
  out[0] = (u8)len;
  memcpy(out + 1, odcid, len);
  u8* p = out + 1 + len;
  put_u16(p, (u16)a->family);
  put_u16(p + 2, a->port);
  memcpy(p + 4, a->address, 16);
  put_u64(p + 20, now);
  // 1 length byte, the id, 2 + 2 + 16 address bytes and 8 time bytes: an 8-byte id gives 37.
  return len + 29;
}

u32 quic_retry_token_seal(QuicServer* s, const u8* odcid, u32 len, const NetAddress* a, u64 now, u8* out) {
  u8 plain[QUIC_MAX_CID + 29];
  u32 n = quic_retry_token_write(odcid, len, a, now, plain);
  // The key stays the same for the server's lifetime, and GCM needs a different nonce for each
  // message under one key.
  crypto_rng_fill(s->random, out, 12);
  aes_gcm_seal(&s->token_key, out, nullptr, 0, plain, n, out + 12, out + 12 + n);
  return n + 28;
}

int quic_retry_token_check(QuicServer* s, const u8* token, u32 length, const NetAddress* a, u64 now,
                           u8 out_odcid[1 + QUIC_MAX_CID]) {
  // The upper bound keeps the plaintext within its 64 bytes (92 - 28), and the lower one
  // guarantees that a length byte exists to read.
  if (length < 29 || length > 92) return 0;
  u32 n = length - 28;
  u8 plain[64];
  if (!aes_gcm_open(&s->token_key, token, nullptr, 0, token + 12, n, token + length - 16, plain)) return 0;
  u32 len = plain[0];
  // The embedded length must account for the whole token: an 8-byte id needs exactly 65 bytes.
  if (len > QUIC_MAX_CID || length != len + 57) return 0;
  const u8* p = plain + 1 + len;
  u32 family = (u32)p[0] << 8 | p[1];
  u32 port = (u32)p[2] << 8 | p[3];
  if (family != (u32)(u16)a->family || port != a->port) return 0;
  // For IPv4 only the first 4 address bytes are compared; the rest may differ.
  if (memcmp(p + 4, a->address, family == 4 ? 4 : 16) != 0) return 0;
  u64 issued = get_u64(p + 20);
  // Testing for a future time first keeps the unsigned subtraction from wrapping.
  if (issued > now || now - issued > QUIC_RETRY_TOKEN_LIFETIME) return 0;
  out_odcid[0] = (u8)len;
  memcpy(out_odcid + 1, plain + 1, len);
  return 1;
}

// Queues a Retry and keeps no connection state: what the server needs later, the original id and
// the address, travels in the sealed token. The client is expected to return with that token and
// the new 8-byte id, and quic_server_accept_initial takes it from there. The rate allowance is
// spent even if the ring turns out to be full.
void quic_server_send_retry(QuicServer* s, const QuicPacketHeader* h, u32 path_id, const NetAddress* to) {
  if (!quic_server_rate_allow(s, to, 1, s->now)) {
    s->counters.dropped++;
    return;
  }
  QuicServerReply* r = reply_begin(s);
  if (!r) return;
  u8* b = r->bytes;
  u8 rnd;
  crypto_rng_fill(s->random, &rnd, 1);
  u32 n = 0;
  // Long header, fixed bit and packet type 3 (Retry); the low four bits are unused and random.
  b[n++] = (u8)(0xF0 | (rnd & 0x0F));
  put_u32(b + n, QUIC_VERSION_1);
  n += 4;
  b[n++] = h->scid_len;
  memcpy(b + n, h->scid, h->scid_len);
  n += h->scid_len;
  b[n++] = RETRY_SCID_LEN;
  crypto_rng_fill(s->random, b + n, RETRY_SCID_LEN);
  b[n] = (u8)s->server_id;
  n += RETRY_SCID_LEN;
  n += quic_retry_token_seal(s, h->dcid, h->dcid_len, to, s->now, b + n);
  u8 odcid[1 + QUIC_MAX_CID];
  odcid[0] = h->dcid_len;
  memcpy(odcid + 1, h->dcid, h->dcid_len);
  // The tag covers the bytes written so far together with the original id, so it has to come last.
  quic_retry_tag(odcid, b, n, b + n);
  n += 16;
  r->to = *to;
  r->path_id = path_id;
  r->length = n;
  s->reply_count++;
  s->counters.retries_sent++;
}

void quic_server_send_version_negotiation(QuicServer* s, const QuicPacketHeader* h, u32 path_id,
                                          const NetAddress* to) {
  if (!quic_server_rate_allow(s, to, 1, s->now)) {
    s->counters.dropped++;
    return;
  }
  QuicServerReply* r = reply_begin(s);
  if (!r) return;
  u8* b = r->bytes;
  u8 rnd;
  crypto_rng_fill(s->random, &rnd, 1);
  u32 n = 0;
  b[n++] = (u8)(0x80 | (rnd & 0x7F));
  // A version field of 0 is what marks a Version Negotiation packet.
  put_u32(b + n, 0);
  n += 4;
  // The ids are swapped: the client's source id becomes the destination, and its destination id is
  // echoed as the source.
  b[n++] = h->vn_scid_len;
  memcpy(b + n, h->vn_scid, h->vn_scid_len);
  n += h->vn_scid_len;
  b[n++] = h->vn_dcid_len;
  memcpy(b + n, h->vn_dcid, h->vn_dcid_len);
  n += h->vn_dcid_len;
  put_u32(b + n, QUIC_VERSION_1);
  put_u32(b + n + 4, 0x1A2A3A4A);
  n += 8;
  r->to = *to;
  r->path_id = path_id;
  r->length = n;
  s->reply_count++;
  s->counters.version_negotiations_sent++;
}

// Answers a short-header packet for an unknown id with random bytes that end in the id's reset
// token. The caller guarantees at least 23 received bytes, which leaves room for the token and 6
// bytes before it.
static void send_stateless_reset(QuicServer* s, const u8* dcid, u32 dcid_len, u32 received, u32 path_id,
                                 const NetAddress* to) {
  if (!quic_server_rate_allow(s, to, 0, s->now)) {
    s->counters.dropped++;
    return;
  }
  QuicServerReply* r = reply_begin(s);
  if (!r) return;
  // Staying one byte shorter than the trigger stops two endpoints from resetting each other
  // forever: 23 bytes get 22, 100 get 43.
  u32 n = received - 1 < 43 ? received - 1 : 43;
  u8* b = r->bytes;
  crypto_rng_fill(s->random, b, n - 16);
  // Must follow the random fill: it forces the top two bits to 01, as in an ordinary short header.
  b[0] = (u8)((b[0] & 0x3F) | 0x40);
  reset_token_of(s, dcid, dcid_len, b + n - 16);
  r->to = *to;
  r->path_id = path_id;
  r->length = n;
  s->reply_count++;
  s->counters.resets_sent++;
}

// Builds the connection but neither maps the client's id nor adds it to the array; the caller does
// both. odcid is the id from the client's very first Initial, while the header's dcid is the one
// in this packet; they can differ only after a Retry.
static QuicConn* create_conn(QuicServer* s, const QuicPacketHeader* h, const u8* odcid, u32 odcid_len, u32 retried,
                             u32 path_id, const NetAddress* from) {
  QuicConn* c = (QuicConn*)s->allocator->alloc(s->allocator->ctx, sizeof(QuicConn), 16, 1);
  quic_conn_init(c, &s->config, s->allocator, s->random, &s->conn_callbacks, from, s->now);
  c->is_server = 1;
  c->path.path_id = path_id;
  c->client_dcid_len = h->dcid_len;
  memcpy(c->client_dcid, h->dcid, h->dcid_len);
  c->odcid_len = (u8)odcid_len;
  memcpy(c->odcid, odcid, odcid_len);
  if (retried) {
    c->retry_scid_len = h->dcid_len;
    memcpy(c->retry_scid, h->dcid, h->dcid_len);
    c->retry_accepted = 1;
  }
  QuicPeerCid* p = &c->peer_cids[0];
  p->len = h->scid_len;
  memcpy(p->id, h->scid, h->scid_len);
  p->active = 1;
  QuicPnSpace* sp = &c->spaces[QUIC_SPACE_INITIAL];
  // Initial keys come from the id in this packet, not from odcid, because a client switches to
  // keys based on the Retry's id.
  quic_initial_keys(h->dcid, h->dcid_len, &sp->rx, &sp->tx);
  sp->keys_ready = 1;
  if (s->config.preferred_ipv4.family == NET_FAMILY_IPV4 || s->config.preferred_ipv6.family == NET_FAMILY_IPV6)
    quic_conn_new_local_cid(c, 1);
  quic_conn_tls_setup(c);
  return c;
}

// Filters in order of cost: size, id length and room first, then the token, and only then is a
// connection allocated. An Initial without a token needs a destination id of at least 8 bytes,
// while one with a token may carry a shorter one.
void quic_server_accept_initial(QuicServer* s, const QuicPacketHeader* h, u32 path_id, const NetAddress* from,
                                u8* bytes, u32 length) {
  int full = s->connection_count >= s->connection_limit;
  if (length < QUIC_MIN_DATAGRAM || (h->dcid_len < 8 && h->token_len == 0) || full) {
    s->counters.dropped++;
    if (full) {
      s->counters.initials_dropped_full++;
    } else {
      // Logs only the first 16 of these drops, so a flood of bad Initials cannot fill the log.
      if (s->counters.initials_dropped_room_left < 16)
        LOG_WARN("quic",
                 "quic server: dropped an Initial for no connection: % B (packet % B, token % B), dcid % B scid % B, "
                 "from %.%.%.% port %",
                 length, h->packet_len, h->token_len, (u32)h->dcid_len, (u32)h->scid_len, (u32)from->address[0],
                 (u32)from->address[1], (u32)from->address[2], (u32)from->address[3], (u32)from->port);
      s->counters.initials_dropped_room_left++;
    }
    return;
  }
  u8 odcid[1 + QUIC_MAX_CID];
  u32 retried = 0;
  if (h->token_len) {
    if (!quic_retry_token_check(s, h->token, h->token_len, from, s->now, odcid)) {
      s->counters.invalid_tokens++;
      s->counters.dropped++;
      return;
    }
    retried = 1;
  } else {
    // With the default threshold of 64, the Initial that arrives while 64 handshakes are in
    // progress gets a Retry instead of a connection.
    if (s->validation_mode == 1 || (s->validation_mode == 0 && s->handshakes >= s->load_threshold)) {
      quic_server_send_retry(s, h, path_id, from);
      return;
    }
    odcid[0] = h->dcid_len;
    memcpy(odcid + 1, h->dcid, h->dcid_len);
  }
  QuicConn* c = create_conn(s, h, odcid + 1, odcid[0], retried, path_id, from);
  // A genuine token shows that the client received our Retry at this address.
  if (retried) c->path.validated = 1;
  // Maps the id the client chose, so its further packets find this connection before it switches
  // to an issued id.
  quic_map_put(&s->connection_map, quic_server_cid_hash(s, h->dcid, h->dcid_len), c);
  if (s->connection_count == s->connection_capacity) {
    u32 cap = s->connection_capacity ? s->connection_capacity * 2 : 16;
    QuicConn** conns = (QuicConn**)sv_alloc(s, sizeof(QuicConn*) * cap, 16);
    if (s->connection_count) memcpy(conns, s->connections, sizeof(QuicConn*) * s->connection_count);
    sv_free(s, s->connections);
    s->connections = conns;
    s->connection_capacity = cap;
  }
  u32 i = s->connection_count++;
  s->connections[i] = c;
  s->counters.accepted++;
  // Count the handshake before the datagram is processed; track_handshake below takes it off again
  // if that datagram already ends it.
  if (c->state == QUIC_STATE_HANDSHAKING) {
    c->server_flag = FLAG_HANDSHAKING;
    s->handshakes++;
  }
  quic_conn_on_datagram(c, s->now, path_id, from, bytes, length);
  track_handshake(s, c);
}

// Short headers do not carry their id length, so the fixed length of issued ids is supplied.
static int parse_first(const u8* bytes, u32 length, QuicPacketHeader* h) {
  return quic_parse_header(bytes, length, QUIC_SERVER_CID_LEN, h);
}

// Lookup only: it touches neither the counters nor the stored time and queues no reply.
QuicConn* quic_server_find_conn(QuicServer* s, const u8* bytes, u32 length) {
  QuicPacketHeader h;
  if (!length || !parse_first(bytes, length, &h)) return nullptr;
  if ((bytes[0] & 0x80) && h.version != QUIC_VERSION_1) return nullptr;
  QuicConn* c = (QuicConn*)quic_map_find(&s->connection_map, quic_server_cid_hash(s, h.dcid, h.dcid_len));
  if (c && !confirm(c, h.dcid, h.dcid_len)) return nullptr;
  return c;
}

void quic_server_on_datagram(QuicServer* s, u64 now, u32 path_id, const NetAddress* from, u8* bytes, u32 length) {
  s->now = now;
  QuicPacketHeader h;
  if (!length || !parse_first(bytes, length, &h)) {
    s->counters.unparsable++;
    s->counters.dropped++;
    return;
  }
  int is_long = (bytes[0] & 0x80) != 0;
  if (is_long && h.version != QUIC_VERSION_1) {
    // Version 0 is itself a Version Negotiation packet, and answering it could start a loop. Short
    // datagrams get no answer, so the reply is not larger than what prompted it.
    if (h.version == 0 || length < QUIC_MIN_DATAGRAM) {
      s->counters.unsupported_or_short++;
      s->counters.dropped++;
      return;
    }
    quic_server_send_version_negotiation(s, &h, path_id, from);
    return;
  }
  QuicConn* c = (QuicConn*)quic_map_find(&s->connection_map, quic_server_cid_hash(s, h.dcid, h.dcid_len));
  // A hash hit whose id does not match falls through and is treated as an unknown id.
  if (c && confirm(c, h.dcid, h.dcid_len)) {
    quic_conn_on_datagram(c, now, path_id, from, bytes, length);
    track_handshake(s, c);
    return;
  }
  if (is_long && h.type == QUIC_PACKET_INITIAL) {
    quic_server_accept_initial(s, &h, path_id, from, bytes, length);
    return;
  }
  if (is_long) {
    s->counters.long_without_conn++;
    s->counters.dropped++;
    return;
  }
  if (length < 23) {
    s->counters.dropped++;
    return;
  }
  send_stateless_reset(s, h.dcid, h.dcid_len, length, path_id, from);
}

u32 quic_server_send(QuicServer* s, u64 now, u8* buffer, u32 capacity, NetAddress* out_to, u32* out_path_id) {
  s->now = now;
  while (s->reply_count) {
    QuicServerReply* r = &s->replies[s->reply_head];
    s->reply_head = (s->reply_head + 1) % QUIC_SERVER_REPLIES;
    s->reply_count--;
    // A reply that does not fit the buffer has already left the ring, so it is discarded and the
    // next one is tried.
    if (r->length <= capacity) {
      memcpy(buffer, r->bytes, r->length);
      *out_to = r->to;
      *out_path_id = r->path_id;
      return r->length;
    }
  }
  u32 count = s->connection_count;
  if (!count) return 0;
  // The array may have shrunk since the last call.
  if (s->send_cursor >= count) s->send_cursor = 0;
  for (u32 k = 0; k < count; k++) {
    u32 i = (s->send_cursor + k) % count;
    QuicConn* c = s->connections[i];
    u32 n = quic_conn_send(c, now, buffer, capacity, out_to, out_path_id);
    track_handshake(s, c);
    if (!n) continue;
    // The first packet of a connection: its successor's state is fetched while this one sends.
    if (c != s->last_sender && count > 1) quic_conn_prefetch_send(s->connections[(i + 1) % count]);
    s->last_sender = c;
    // The connection at the cursor keeps its turn for 16 datagrams, then the cursor moves on. If
    // it had nothing to send and a later one did, the cursor jumps there and that datagram counts
    // as the first of its streak.
    if (k == 0) {
      if (++s->send_streak >= 16) {
        s->send_cursor = (s->send_cursor + 1) % count;
        s->send_streak = 0;
      }
    } else {
      s->send_cursor = i;
      s->send_streak = 1;
    }
    return n;
  }
  return 0;
}

// Scans the connections' timers only; queued replies do not bring the time forward, so the owner
// must drain them separately.
u64 quic_server_next_timeout(const QuicServer* s) {
  u64 t = QUIC_NONE;
  for (u32 i = 0; i < s->connection_count; i++) {
    u64 c = quic_conn_next_timeout(s->connections[i]);
    if (c < t) t = c;
  }
  return t;
}

// Fires due timers and then removes closed connections in the same pass. A closed one is unmapped
// first, since its ids are read from the object, then reported to the owner, and freed last.
void quic_server_free_slot(QuicServer* s, u64 now) {
  s->now = now;
  for (u32 i = 0; i < s->connection_count;) {
    QuicConn* c = s->connections[i];
    if (now >= quic_conn_next_timeout(c)) quic_conn_on_timeout(c, now);
    track_handshake(s, c);
    if (c->state != QUIC_STATE_CLOSED) {
      i++;
      continue;
    }
    for (u32 k = 0; k < QUIC_CID_SLOTS; k++) {
      const QuicLocalCid* l = &c->local_cids[k];
      if (l->len) unmap_if(s, l->id, l->len, c);
    }
    unmap_if(s, c->client_dcid, c->client_dcid_len, c);
    if (c->server_flag & FLAG_HANDSHAKING) s->handshakes--;
    // At most 4 such lines are written over the server's lifetime.
    if (!(c->server_flag & FLAG_LEFT_HANDSHAKE) && s->early_close_logs < 4) {
      s->early_close_logs++;
      const NetAddress* a = &c->path.peer;
      // Two hex digits per id byte and a terminating zero.
      char dcid[2 * QUIC_MAX_CID + 1];
      static const char hex[] = "0123456789abcdef";
      for (u32 k = 0; k < c->client_dcid_len; k++) {
        dcid[2 * k] = hex[c->client_dcid[k] >> 4];
        dcid[2 * k + 1] = hex[c->client_dcid[k] & 15];
      }
      dcid[2 * c->client_dcid_len] = 0;
      LOG_WARN("quic",
               "quic server: slot % freed a connection before its handshake finished: from %.%.%.% port %, Initial "
               "DCID % (% B), packets sent % (% B) received % (% B) dropped %, PTOs %, close error % peer close "
               "error %",
               i, (u32)a->address[0], (u32)a->address[1], (u32)a->address[2], (u32)a->address[3], (u32)a->port,
               (const char*)dcid, (u32)c->client_dcid_len, c->packets_sent, c->bytes_sent, c->packets_received,
               c->bytes_received_total, c->packets_dropped, c->probe_timeouts, c->error_code, c->peer_error_code);
    }
    if (s->close_fn) s->close_fn(s->close_user, s, c);
    // A new connection could be allocated at the same address and be mistaken for the last sender.
    if (s->last_sender == c) s->last_sender = nullptr;
    quic_conn_free(c);
    u32 last = --s->connection_count;
    // The last entry fills the gap and i stays put, so the moved connection is checked next: with
    // 3 entries and slot 0 closed, entry 2 moves to slot 0 and is examined there. Array order is
    // therefore not stable.
    s->connections[i] = s->connections[last];
  }
  if (s->send_cursor >= s->connection_count) s->send_cursor = 0;
}
