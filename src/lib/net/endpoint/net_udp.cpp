// The qx/1 UDP carrier: the handshake on both sides, the key schedule, packet protection with the
// replay window, connection ids and their retirement, and the endpoint glue (client connect,
// the raw producer's part, the per-update run over the carrier's sessions).
#include <string.h>

#include "lib/crypto/crypto_chacha.h"
#include "lib/crypto/crypto_sha256.h"
#include "lib/net/endpoint/net_udp.h"
#include "os/core/os_log.h"

static void* udp_alloc(NetEndpoint* ep, u64 size) { return ep->allocator->alloc(ep->allocator->ctx, size, 16, 1); }

static u32 get_u32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static void put_u32(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}
static u64 get_le64(const u8* p) {
  u64 v = 0;
  for (u32 i = 0; i < 8; i++) v |= (u64)p[i] << (8 * i);
  return v;
}
static void put_le64(u8* p, u64 v) {
  for (u32 i = 0; i < 8; i++) p[i] = (u8)(v >> (8 * i));
}

// --- Endpoint state

void net_udp_state_create(NetEndpoint* ep) {
  // A second call keeps the existing state, so cookies already handed out still open under the
  // same cookie key.
  if (ep->udp) return;
  NetUdpState* st = (NetUdpState*)udp_alloc(ep, sizeof(NetUdpState));
  quic_map_init(&st->conns, (Allocator*)ep->allocator, 64);
  quic_map_init(&st->retired, (Allocator*)ep->allocator, 16);
  crypto_rng_fill(&ep->rng, st->cookie_key, 32);
  crypto_rng_fill(&ep->rng, &st->hash_key, 8);
  ep->udp = st;
}

void net_udp_state_free(NetEndpoint* ep) {
  NetUdpState* st = ep->udp;
  if (!st) return;
  quic_map_free(&st->conns);
  quic_map_free(&st->retired);
  if (st->retired_ring) allocator_free(ep->allocator, st->retired_ring);
  if (st->replies) allocator_free(ep->allocator, st->replies);
  // The state holds the cookie key, so it is wiped before the memory goes back to the allocator.
  crypto_wipe(st, sizeof *st);
  allocator_free(ep->allocator, st);
  ep->udp = nullptr;
}

// --- Addresses

static bool ipv4_local(const u8* a) {
  // The mask on the second byte covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168);
}

// An IPv6 socket can report an IPv4 peer as ::ffff:a.b.c.d. The address checks then apply the IPv4
// rules to the last four bytes.
static bool ipv4_mapped(const NetAddress* a) {
  static const u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return a->family == NET_FAMILY_IPV6 && memcmp(a->address, prefix, 12) == 0;
}

int net_address_is_local(const NetAddress* a) {
  if (a->family == NET_FAMILY_IPV4) return ipv4_local(a->address);
  if (ipv4_mapped(a)) return ipv4_local(a->address + 12);
  static const u8 one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (memcmp(a->address, one, 16) == 0) return 1;
  if ((a->address[0] & 0xFE) == 0xFC) return 1;                            // fc00::/7
  if (a->address[0] == 0xFE && (a->address[1] & 0xC0) == 0x80) return 1;  // fe80::/10
  return 0;
}

int net_address_is_loopback(const NetAddress* a) {
  if (a->family == NET_FAMILY_IPV4) return a->address[0] == 127;
  if (ipv4_mapped(a)) return a->address[12] == 127;
  static const u8 one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return memcmp(a->address, one, 16) == 0;
}

// SipHash-style mixing of the port and the address bytes under the endpoint's 64-bit key.
u64 net_udp_address_hash(const NetEndpoint* ep, const NetAddress* a) {
  // Only the four bytes in use are hashed for IPv4, so leftovers in the rest of the field cannot
  // make one address hash two ways.
  const u32 n = a->family == NET_FAMILY_IPV4 ? 4 : 16;
  u64 h = ep->udp->hash_key ^ 0x9E3779B97F4A7C15ull ^ ((u64)a->family << 56) ^ ((u64)a->port << 32);
  for (u32 i = 0; i < n; i += 4) {
    u64 word = (u64)a->address[i] << 24 | (u64)a->address[i + 1] << 16 | (u64)a->address[i + 2] << 8 | a->address[i + 3];
    h ^= word + (i << 8);
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    h ^= ep->udp->hash_key;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 29;
  }
  return h;
}

// --- Keys and protection

static void prk_of(const u8 session_key[32], u8 prk[32]) {
  hkdf_sha256_extract(NET_UDP_LABEL_CARRIER, 8, session_key, 32, prk);
}

// Derived from the session key alone, because the client must open the challenge before it knows
// the connection id and cookie nonce that the packet keys need. The separate label keeps this key
// apart from the packet keys.
void net_udp_challenge_key(const u8 session_key[32], u8 out[32]) {
  u8 prk[32];
  prk_of(session_key, prk);
  hkdf_sha256_expand(prk, NET_UDP_LABEL_CHALLENGE, 9, out, 32);
  crypto_wipe(prk, 32);
}

void net_udp_direction_keys(NetUdpKeys* keys, u32 cipher, const u8 secret[32], const char* direction) {
  char info[8];
  // The HKDF info is the three-letter direction, a space and then the key or iv label, 7 or 6
  // bytes long. Both sides must build the same bytes or nothing opens.
  memcpy(info, direction, 3);
  info[3] = ' ';
  memcpy(info + 4, NET_UDP_LABEL_KEY, 3);
  u8 key[32];
  keys->cipher = cipher;
  // A nonzero cipher selects ChaCha20-Poly1305 with a 32-byte key, zero AES-GCM with a 16-byte
  // key.
  if (cipher) {
    hkdf_sha256_expand(secret, info, 7, keys->chacha, 32);
  } else {
    hkdf_sha256_expand(secret, info, 7, key, 16);
    aes_gcm_init(&keys->aes, key, 16);
    crypto_wipe(key, sizeof key);
  }
  memcpy(info + 4, NET_UDP_LABEL_IV, 2);
  hkdf_sha256_expand(secret, info, 6, keys->iv, 12);
}

// The session key, connection id and cipher must be set in c before this call. Salting with the
// cookie nonce and the connection id gives two connections made with one token different keys.
void net_udp_derive_keys(NetUdpConn* c, u32 is_server, const u8 cookie_nonce[24]) {
  u8 prk[32], salt[28], secret[32];
  prk_of(c->session_key, prk);
  memcpy(salt, cookie_nonce, 24);
  put_u32(salt + 24, c->connection_id);
  hkdf_sha256_extract(salt, 28, prk, 32, secret);
  net_udp_direction_keys(&c->send_keys, c->cipher, secret, is_server ? NET_UDP_LABEL_SERVER : NET_UDP_LABEL_CLIENT);
  // The labels are swapped against the send keys, so what one side seals the other opens.
  net_udp_direction_keys(&c->recv_keys, c->cipher, secret, is_server ? NET_UDP_LABEL_CLIENT : NET_UDP_LABEL_SERVER);
  crypto_wipe(prk, 32);
  crypto_wipe(salt, 28);
  crypto_wipe(secret, 32);
}

static void packet_nonce(const NetUdpKeys* keys, u64 number, u8 nonce[12]) {
  memcpy(nonce, keys->iv, 12);
  // The packet number is folded big-endian into the last eight bytes of the iv: number 0x0102
  // changes nonce[10] by 01 and nonce[11] by 02. A number must not be used twice under one key,
  // since both ciphers fail when a nonce repeats.
  for (u32 i = 0; i < 8; i++) nonce[4 + i] ^= (u8)(number >> (56 - 8 * i));
}

// Encrypts in place and writes the tag right after the body, so the buffer needs 16 more bytes
// than header and body. The header stays readable but is authenticated.
void net_udp_seal(const NetUdpKeys* keys, u64 number, u8* packet, u32 header_length, u32 length) {
  u8 nonce[12];
  packet_nonce(keys, number, nonce);
  u8* body = packet + header_length;
  if (keys->cipher)
    chacha20_poly1305_seal(keys->chacha, nonce, packet, header_length, body, length, body, body + length);
  else
    aes_gcm_seal(&keys->aes, nonce, packet, header_length, body, length, body, body + length);
}

// Here length is the body without its tag, and the body is decrypted where it lies.
int net_udp_open(const NetUdpKeys* keys, u64 number, u8* packet, u32 header_length, u32 length) {
  u8 nonce[12];
  packet_nonce(keys, number, nonce);
  u8* body = packet + header_length;
  u8 tag[16];
  memcpy(tag, body + length, 16);
  return keys->cipher ? chacha20_poly1305_open(keys->chacha, nonce, packet, header_length, body, length, tag, body)
                      : aes_gcm_open(&keys->aes, nonce, packet, header_length, body, length, tag, body);
}

// --- Connections

NetUdpConn* net_udp_conn_create(NetEndpoint* ep, NetSession* s) {
  NetUdpConn* c = (NetUdpConn*)udp_alloc(ep, sizeof(NetUdpConn));
  memset(c, 0, sizeof *c);
  c->endpoint = ep;
  c->session = s;
  s->udp = c;
  s->kind = NET_KIND_UDP;
  // These markers mean that no packet has been seen yet, which keeps packet number 0 usable as a
  // real number.
  c->largest_acked = NET_UDP_NONE;
  c->largest_received = NET_UDP_NONE;
  c->probe_number = NET_UDP_NONE;
  c->stats_time = ep->now;
  c->ring_capacity = 64;
  c->ring = (NetUdpSentPacket*)udp_alloc(ep, sizeof(NetUdpSentPacket) * c->ring_capacity);
  memset(c->ring, 0, sizeof(NetUdpSentPacket) * c->ring_capacity);
  // Starts from the smallest packet size; net_udp_mtu_start is called once the peer has been heard
  // from.
  c->max_packet = NET_UDP_MIN_PACKET;
  const u64 rate = ep->config.congestion_rate ? ep->config.congestion_rate : NET_UDP_DEFAULT_RATE;
  const u32 interval = ep->config.congestion_interval ? ep->config.congestion_interval : NET_UDP_DEFAULT_INTERVAL;
  recovery_init(&c->recovery, NET_UDP_MIN_PACKET, rate, interval, (u64)ep->config.quic.max_ack_delay * 1000);
  ep->udp->connections++;
  ep->udp_sessions++;
  return c;
}

static void retire_id(NetEndpoint* ep, u32 id, u64 expiry) {
  NetUdpState* st = ep->udp;
  if (st->retired_count == st->retired_capacity) {
    const u32 cap = st->retired_capacity ? st->retired_capacity * 2 : 16;
    NetUdpRetired* ring = (NetUdpRetired*)udp_alloc(ep, sizeof(NetUdpRetired) * cap);
    // Growing unrolls the ring so that the oldest id lands at index 0. With capacity 16 and head
    // 5, new slot 11 comes from old slot 0.
    for (u32 i = 0; i < st->retired_count; i++)
      ring[i] = st->retired_ring[(st->retired_head + i) % st->retired_capacity];
    if (st->retired_ring) allocator_free(ep->allocator, st->retired_ring);
    st->retired_ring = ring;
    st->retired_head = 0;
    st->retired_capacity = cap;
  }
  st->retired_ring[(st->retired_head + st->retired_count) % st->retired_capacity] = NetUdpRetired{id, expiry};
  st->retired_count++;
  // The map answers whether an id is retired, and the ring says which to drop next, so each id is
  // added to both and removed from both.
  quic_map_put(&st->retired, id, (void*)(uintptr_t)1);
}

void net_udp_expire_retired(NetEndpoint* ep) {
  NetUdpState* st = ep->udp;
  while (st->retired_count) {
    const NetUdpRetired* r = &st->retired_ring[st->retired_head];
    // Stops at the first id that has not expired. Ids are queued in the order of retirement, so
    // one behind a later expiry just stays retired a little longer.
    if (ep->now < r->expiry) break;
    quic_map_remove(&st->retired, r->id);
    st->retired_head = (st->retired_head + 1) % st->retired_capacity;
    st->retired_count--;
  }
}

void net_udp_conn_free(NetEndpoint* ep, NetSession* s) {
  NetUdpConn* c = s->udp;
  if (!c) return;
  const Allocator* a = ep->allocator;
  if (ep->is_server && ep->udp) {
    // The id is removed only if it still maps to this session, so another session's entry
    // survives.
    if (quic_map_find(&ep->udp->conns, c->connection_id) == s) quic_map_remove(&ep->udp->conns, c->connection_id);
    // The cookie that made this connection stays valid until id_expiry. Without retiring the id, a
    // repeated confirm could open a new session with the same keys.
    if (ep->now < c->id_expiry) retire_id(ep, c->connection_id, c->id_expiry);
    net_udp_expire_retired(ep);
  }
  for (u32 i = 0; i < NET_UDP_SEND_STREAMS; i++) {
    NetUdpStreamSend* st = &c->send[i];
    if (st->buffer) allocator_free(a, st->buffer);
    range_set_free(a, &st->in_flight);
    range_set_free(a, &st->resend);
    NetUdpStreamRecv* r = &c->recv[i];
    for (u32 k = 0; k < r->count; k++) allocator_free(a, r->segments[k].bytes);
    if (r->segments) allocator_free(a, r->segments);
  }
  if (c->dgram) allocator_free(a, c->dgram);
  if (c->ring) allocator_free(a, c->ring);
  // The connection holds the session key and both packet keys, so it is wiped before it is freed.
  crypto_wipe(c, sizeof *c);
  allocator_free(a, c);
  s->udp = nullptr;
  if (ep->udp) ep->udp->connections--;
  ep->udp_sessions--;
}

// --- Server handshake

static NetUdpReply* reply_slot(NetEndpoint* ep) {
  NetUdpState* st = ep->udp;
  if (st->reply_count == st->reply_capacity) {
    const u32 cap = st->reply_capacity ? st->reply_capacity * 2 : 64;
    NetUdpReply* ring = (NetUdpReply*)udp_alloc(ep, sizeof(NetUdpReply) * cap);
    for (u32 i = 0; i < st->reply_count; i++) ring[i] = st->replies[(st->reply_head + i) % st->reply_capacity];
    if (st->replies) allocator_free(ep->allocator, st->replies);
    st->replies = ring;
    st->reply_head = 0;
    st->reply_capacity = cap;
  }
  NetUdpReply* r = &st->replies[(st->reply_head + st->reply_count) % st->reply_capacity];
  st->reply_count++;
  return r;
}

void net_udp_on_hello(NetEndpoint* ep, const NetAddress* from, const u8* d, u32 length) {
  NetUdpState* st = ep->udp;
  // A hello carries its cipher choice in byte 3, where 0 and 1 are valid, the plaintext request in
  // bit 0 of byte 4 and the token from byte 5. Bad hellos get no answer.
  if (length < NET_UDP_HELLO_SIZE || d[2] != 1 || d[3] > 1) return;
  NetConnectToken token;
  u32 result = net_connect_token_read(ep->config.token_key, ep->config.protocol_id, d + 5, NET_CONNECT_TOKEN_SIZE,
                                      net_endpoint_unix_time(ep), &token);
  if (result == NET_TOKEN_EXPIRED)  // an expired token is refused by HELLO later, with its own code
    result = net_connect_token_read(ep->config.token_key, ep->config.protocol_id, d + 5, NET_CONNECT_TOKEN_SIZE, 0,
                                    &token);
  if (result) {
    crypto_wipe(&token, sizeof token);
    return;
  }
  // Bounds the memory that a flood of valid hellos can take, before any reply is reserved.
  if (st->reply_count >= NET_UDP_CHALLENGE_QUEUE_MAX) {
    st->hellos_dropped++;
    crypto_wipe(&token, sizeof token);
    return;
  }
  if (ep->has_server && !quic_server_rate_allow(&ep->server, from, 1, ep->now)) {
    crypto_wipe(&token, sizeof token);
    return;
  }
  // Plaintext has no integrity: loopback senders only, unless the operator grants it to any address.
  const bool granted = (d[4] & 1) && ep->config.udp_allow_plaintext &&
                       (ep->config.udp_plaintext_any || net_address_is_loopback(from));
  u32 id;
  do {
    u32 r;
    crypto_rng_fill(&ep->rng, &r, 4);
    // The top byte is the endpoint index and the rest is random: index 3 with 0xABCDEF gives
    // 0x03ABCDEF. Ids in use or retired are drawn again.
    id = (u32)ep->config.endpoint_index << 24 | (r & 0xFFFFFF);
  } while (quic_map_find(&st->conns, id) || quic_map_find(&st->retired, id));
  NetUdpReply* reply = reply_slot(ep);
  reply->to = *from;
  u8* out = reply->bytes;
  out[0] = UDP_CHALLENGE;
  crypto_rng_fill(&ep->rng, out + 1, 24);
  u8* body = out + 25;
  put_u32(body, id);
  body[4] = granted ? 1 : 0;
  u8* cookie = body + 5;
  crypto_rng_fill(&ep->rng, cookie, 24);
  // No session is created for a hello. What the server needs later travels in the cookie, sealed
  // under its own key: id, expiry, session key, cipher, plaintext grant and address hash, 4 + 8 +
  // 32 + 1 + 1 + 8 = 54 bytes.
  u8 plain[54];
  put_u32(plain, id);
  put_le64(plain + 4, ep->now + (u64)ep->config.handshake_timeout_ms * 1000);
  memcpy(plain + 12, token.session_key, 32);
  plain[44] = d[3];
  plain[45] = granted ? 1 : 0;
  put_le64(plain + 46, net_udp_address_hash(ep, from));
  xchacha20_poly1305_seal(st->cookie_key, cookie, nullptr, 0, plain, 54, cookie + 24, cookie + 78);
  u8 key[32];
  net_udp_challenge_key(token.session_key, key);
  // Seals id, grant and cookie in place (4 + 1 + 94 = 99 bytes) under a key from the token's
  // session key, so a client without that key cannot use the challenge. The type byte is
  // authenticated with it.
  xchacha20_poly1305_seal(key, out + 1, out, 1, body, 99, body, out + 124);
  crypto_wipe(key, 32);
  crypto_wipe(plain, sizeof plain);
  crypto_wipe(&token, sizeof token);
}

// Turns a returned cookie into a session. Returns null, with nothing allocated, when the cookie
// does not open or no longer holds; the packet that carries it is checked afterwards by
// net_udp_on_packet.
NetSession* net_udp_on_confirm(NetEndpoint* ep, const NetAddress* from, u32 id, u8* d, u32 length) {
  NetUdpState* st = ep->udp;
  if (length < NET_UDP_CONFIRM_HEADER + NET_UDP_TAG) return nullptr;
  const u8* cookie = d + 5;
  u8 plain[54];
  if (!xchacha20_poly1305_open(st->cookie_key, cookie, nullptr, 0, cookie + 24, 54, cookie + 78, plain)) return nullptr;
  net_udp_expire_retired(ep);
  NetSession* s = nullptr;
  const u64 expiry = get_le64(plain + 4);
  // The id in the clear must match the sealed one, and the sender must have the address that the
  // challenge was sent to. The retired check stops a cookie from being used again after its
  // session ended.
  if (get_u32(plain) == id && ep->now < expiry && !quic_map_find(&st->retired, id) &&
      get_le64(plain + 46) == net_udp_address_hash(ep, from) && plain[44] <= 1)
    s = net_session_alloc(ep, nullptr);
  if (s) {
    NetUdpConn* c = net_udp_conn_create(ep, s);
    c->connection_id = id;
    c->peer = *from;
    c->state = 1;
    c->id_expiry = expiry;
    c->cipher = plain[44];
    c->plaintext = plain[45] & 1;
    memcpy(c->session_key, plain + 12, 32);
    // Needs the id, cipher and session key set above. The salt is the cookie's first 24 bytes, its
    // nonce, which the client passes as well.
    net_udp_derive_keys(c, 1, cookie);
    net_udp_mtu_start(c);
    s->control_open = 1;
    s->last_receive = ep->now;
    quic_map_put(&st->conns, id, s);
  }
  crypto_wipe(plain, sizeof plain);
  return s;
}

// --- Packets

int net_udp_on_packet(NetEndpoint* ep, NetSession* s, const NetAddress* from, u8* d, u32 length, u32 header) {
  NetUdpConn* c = s->udp;
  const u32 type = d[0];
  // The packet type must agree with the plaintext grant, so neither side can be moved from sealed
  // to plain data midway. A confirm is sealed in both modes.
  if ((type == UDP_DATA_PLAIN && !c->plaintext) || (type == UDP_DATA && c->plaintext)) return 0;
  const bool sealed = type != UDP_DATA_PLAIN;
  if (length < header + (sealed ? NET_UDP_TAG : 0)) return 0;
  // The header ends with the low 16 bits of the packet number; the full number is rebuilt from the
  // largest one received.
  const u64 low = (u64)d[header - 2] << 8 | d[header - 1];
  const u64 L = c->largest_received;
  const u64 number = quic_decode_packet_number(L, low, 2);
  if (L != NET_UDP_NONE) {
    // Bit 0 of the mask stands for L - 1. With L = 100, packet 97 is bit 2 and is refused if that
    // bit is set, while anything below 38 is too old to judge and is refused outright.
    if (number == L || number + 62 < L) return 0;
    if (number < L && (c->received_mask >> (L - 1 - number)) & 1) return 0;
  }
  const u32 body = length - header - (sealed ? NET_UDP_TAG : 0);
  // The window changes only after the packet opens, so a forged number cannot push it forward and
  // shut out real packets.
  if (sealed && !net_udp_open(&c->recv_keys, number, d, header, body)) return 0;
  c->packets_received++;
  if (L == NET_UDP_NONE) {
    c->largest_received = number;
    c->received_mask = 0;
    c->largest_time = ep->now;
  } else if (number > L) {
    const u64 shift = number - L;
    // The old largest becomes a bit in the mask: going from 100 to 103 shifts by 3 and sets bit 2.
    // A shift of 64 or more is undefined in C++, so the mask is cleared instead.
    c->received_mask = shift >= 64 ? 0 : (c->received_mask << shift) | (1ull << (shift - 1));
    c->largest_received = number;
    c->largest_time = ep->now;
  } else {
    c->received_mask |= 1ull << (L - 1 - number);
  }
  if (ep->is_server) {
    // A packet from a new address starts a path probe; packets keep going to the old one.
    if (!net_address_same(from, &c->peer) && !(c->probe_pending && net_address_same(from, &c->probe_address))) {
      c->probe_pending = 1;
      c->probe_address = *from;
      crypto_rng_fill(&ep->rng, c->challenge_data, 8);
      c->send_challenge = 1;
    }
  } else if (!c->confirmed) {
    // The first packet accepted from the server confirms the handshake on the client.
    c->confirmed = 1;
    net_udp_mtu_start(c);
  }
  s->last_receive = ep->now;
  c->ack_pending = 1;
  u32 eliciting = 0;
  net_udp_parse_frames(ep, s, from, d + header, body, &eliciting);
  // Frames can end the connection while they are parsed, so s->udp is read again before c is
  // touched.
  if (eliciting && s->udp) {
    // Every second ack-eliciting packet is acknowledged at once (as QUIC does): acknowledgements
    // held for the whole delay would read as queueing to the rate controller.
    if (!c->ack_deadline) c->ack_deadline = ep->now + (u64)ep->config.quic.max_ack_delay * 1000;
    if (++c->unacked_eliciting >= 2) c->ack_deadline = ep->now;
  }
  return 1;
}

// Client: the challenge that answers our hello.
static void client_on_challenge(NetEndpoint* ep, NetSession* s, NetUdpConn* c, const u8* d) {
  u8 key[32], body[99];
  net_udp_challenge_key(c->session_key, key);
  const int ok = xchacha20_poly1305_open(key, d + 1, d, 1, d + 25, 99, d + 124, body);
  crypto_wipe(key, 32);
  if (!ok) return;
  // The id must be stored before the keys are derived, since it is part of their salt. Setting
  // state to 1 makes net_udp_on_datagram ignore further challenges, so a repeated one cannot
  // replace the keys.
  c->connection_id = get_u32(body);
  c->plaintext = body[4] & 1;
  memcpy(c->cookie, body + 5, NET_UDP_COOKIE_SIZE);
  crypto_wipe(body, sizeof body);
  c->state = 1;
  net_udp_derive_keys(c, 0, c->cookie);
  s->control_open = 1;
  s->last_receive = ep->now;
  c->send[0].open = 1;
  c->send[0].id = 0;
  net_session_open_control(ep, s, 0);
}

void net_udp_on_datagram(NetEndpoint* ep, const NetAddress* from, u8* d, u32 length) {
  if (!ep->udp || !length) return;
  if (ep->is_server) {
    const u32 type = d[0];
    if (type == UDP_HELLO) {
      net_udp_on_hello(ep, from, d, length);
      return;
    }
    // Type, a 4-byte id and a 2-byte packet number make 7 bytes, the least that can be read below.
    if (type == UDP_CHALLENGE || length < 7) return;
    const u32 id = get_u32(d + 1);
    NetSession* s = (NetSession*)quic_map_find(&ep->udp->conns, id);
    bool fresh = false;
    if (!s) {
      // Only a confirm may create a session for an unknown id. A confirm sent again finds the
      // session in the map and is handled as a normal packet.
      if (type != UDP_CONFIRM) return;
      s = net_udp_on_confirm(ep, from, id, d, length);
      if (!s) return;
      fresh = true;
    }
    NetUdpConn* c = s->udp;
    if (!c) return;
    net_udp_close_rearm(c);
    if (s->state == NET_SESSION_CLOSED || c->state != 1) return;
    net_udp_on_packet(ep, s, from, d, length, type == UDP_CONFIRM ? NET_UDP_CONFIRM_HEADER : NET_UDP_CLIENT_HEADER);
    // A new session whose first packet was not accepted still has no largest number. It is freed
    // here, so a good cookie with a bad packet leaves no session behind.
    if (fresh && s->udp && s->udp->largest_received == NET_UDP_NONE) net_session_free(ep, s);
    return;
  }
  NetSession* s = net_session_get(ep, ep->main_session);
  // The client accepts datagrams from its server's address only; others are counted and dropped.
  if (!net_address_same(from, &ep->server_address) || !s || !s->udp) {
    ep->dropped_foreign++;
    return;
  }
  NetUdpConn* c = s->udp;
  if (s->state == NET_SESSION_CLOSED) {
    net_udp_close_rearm(c);
    return;
  }
  if (d[0] == UDP_CHALLENGE) {
    if (c->state == 0 && length == NET_UDP_CHALLENGE_SIZE) client_on_challenge(ep, s, c, d);
    return;
  }
  if ((d[0] == UDP_DATA || d[0] == UDP_DATA_PLAIN) && c->state == 1)
    net_udp_on_packet(ep, s, from, d, length, NET_UDP_SERVER_HEADER);
}

NetSession* net_udp_find_session(NetEndpoint* ep, const u8* d, u32 length) {
  // The id fills bytes 1 to 4, so at least five bytes are needed to look it up.
  if (!ep->udp || length <= 4 || !ep->is_server) return nullptr;
  return (NetSession*)quic_map_find(&ep->udp->conns, get_u32(d + 1));
}

// --- Endpoint glue

u32 net_endpoint_connect_udp(NetEndpoint* ep, const NetEndpointConfig* config, const Allocator* allocator,
                             const NetDatagramIo* io, NetSimulator* simulator, const NetAddress* server,
                             const u8* token, u32 token_length, const u8 session_key[32], u64 clock, u64 unix_s) {
  net_endpoint_init(ep, config, allocator, io, simulator, clock, unix_s, 0);
  ep->server_address = *server;
  ep->token_length = token_length > NET_CONNECT_TOKEN_SIZE ? NET_CONNECT_TOKEN_SIZE : token_length;
  if (ep->token_length) memcpy(ep->token, token, ep->token_length);
  net_udp_state_create(ep);
  NetSession* s = net_session_alloc(ep, nullptr);
  ep->main_session = net_session_id(s);
  NetUdpConn* c = net_udp_conn_create(ep, s);
  c->peer = *server;
  memcpy(c->session_key, session_key, 32);
  const u32 features = crypto_cpu_features();
  // AES-GCM is chosen only when the CPU has both AES and carry-less multiply instructions;
  // otherwise ChaCha20-Poly1305 is used. The server takes this choice from the hello.
  c->cipher = (features & (CRYPTO_CPU_AES | CRYPTO_CPU_CLMUL)) == (CRYPTO_CPU_AES | CRYPTO_CPU_CLMUL) ? 0 : 1;
  c->ask_plaintext = config->udp_allow_plaintext ? 1 : 0;
  // Makes the first hello due at once.
  c->next_hello = clock;
  // The failure comes last, when session and connection exist, so the caller still gets a session
  // id through which the error can be seen.
  if (token_length != NET_CONNECT_TOKEN_SIZE) net_session_fail(ep, s, NET_CLOSE_TOKEN, "connect token of the wrong size");
  return ep->main_session;
}

u32 net_udp_next_datagram(NetEndpoint* ep, u8* out, NetAddress* to, NetSession** producer) {
  NetUdpState* st = ep->udp;
  *producer = nullptr;
  if (!st) return 0;
  // Queued challenges go out before session packets and leave producer null, as no session made
  // them.
  if (st->reply_count) {
    NetUdpReply* r = &st->replies[st->reply_head];
    *to = r->to;
    memcpy(out, r->bytes, NET_UDP_CHALLENGE_SIZE);
    st->reply_head = (st->reply_head + 1) % st->reply_capacity;
    st->reply_count--;
    return NET_UDP_CHALLENGE_SIZE;
  }
  if (!ep->udp_sessions) return 0;
  // The cursor stays on a session that produced a packet, so the next call asks it again and moves
  // on once it has nothing to send. It is not reset here: after the last slot, sessions yield
  // nothing until it is set back.
  for (; st->cursor < ep->slot_count; st->cursor++) {
    NetSession* s = net_session_at(ep, st->cursor);
    if (s->state == NET_SESSION_FREE || !s->udp) continue;
    const u32 n = net_udp_build_packet(ep, s->udp, out, to);
    if (n) {
      *producer = s;
      return n;
    }
  }
  return 0;
}

// Reading a socket's health flag costs an atomic load; a lost path reopens the socket on a new
// port (the server sees our next packets as a path change).
void net_udp_update(NetEndpoint* ep) {
  if (!ep->udp_sessions) return;
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state == NET_SESSION_FREE || !s->udp) continue;
    if (s->state != NET_SESSION_CLOSED) net_session_tick(ep, s);
    // The session tick may have ended the connection, so s->udp is checked again. Closed sessions
    // skip the session tick but still get this one.
    if (s->udp) net_udp_conn_tick(ep, s);
    if (s->state != NET_SESSION_CLOSED) net_session_announce_path(ep, s);
  }
}
