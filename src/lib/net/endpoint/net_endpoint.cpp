// The endpoint record: creation, session slots with generations, events, messages, the
// per-frame update and flush, sending, closing and reporting.
#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/endpoint/net_rtc.h"
#include "lib/net/endpoint/net_session_move.h"
#include "lib/net/endpoint/net_udp.h"
#include "lib/net/endpoint/net_websocket.h"

#include <stdio.h>
#include <string.h>

#include "os/core/os_log.h"

static const NetBytes kAlpnQx = {(const u8*)"qx/1", 4};
static const NetBytes kAlpnH3 = {(const u8*)"h3", 2};

// Asks the allocator for zeroed memory (last argument 1); new session slots rely on it, since a
// zeroed slot reads as free.
static void* ep_alloc(NetEndpoint* ep, u64 size) { return ep->allocator->alloc(ep->allocator->ctx, size, 16, 1); }
static void ep_free(NetEndpoint* ep, void* p) {
  if (p) allocator_free(ep->allocator, p);
}

u32 net_put_varint(u8* out, u64 value) {
  const u32 n = quic_varint_size(value);
  quic_varint_put(out, value, n);
  return n;
}

// Doubles from 256 or the present capacity until n fits: an empty buffer asked for 1000 gets 1024.
// The old contents are copied over and the buffer may move, so pointers into it do not survive the
// call.
void net_buffer_reserve(const Allocator* allocator, u8** buffer, u32* capacity, u32 n) {
  if (*capacity >= n) return;
  u64 cap = *capacity ? *capacity : 256;
  while (cap < n) cap *= 2;
  u8* fresh = (u8*)allocator->alloc(allocator->ctx, cap, 16, 0);
  if (*buffer) {
    memcpy(fresh, *buffer, *capacity);
    allocator_free(allocator, *buffer);
  }
  *buffer = fresh;
  *capacity = (u32)cap;
}

void net_quic_config_defaults(NetEndpointConfig* config) {
  memset(config, 0, sizeof *config);
  quic_config_defaults(&config->quic);
  config->quic.idle_timeout = 10000;
  config->max_sessions = 256;
  config->max_message_size = 1048576;
  config->handshake_timeout_ms = 10000;
  config->report_interval_ms = 1000;
  h3_session_defaults(&config->h3);
  config->fallback_delay_ms = 1500;
  config->reserved_100 = 100;
}

// Wall time in seconds, advanced by the microsecond clock since the start and not read from the
// system again. A clock before the start gives the start time.
u64 net_endpoint_unix_time(const NetEndpoint* ep) {
  return ep->start_unix + (ep->now > ep->start_clock ? (ep->now - ep->start_clock) / 1000000 : 0);
}

// Sets up what servers and clients share. It zeroes the endpoint first, so it must not run on one
// still in use. The configuration and the io table are copied, but the allocator and simulator are
// kept as pointers and must outlive the endpoint.
void net_endpoint_init(NetEndpoint* ep, const NetEndpointConfig* config, const Allocator* allocator,
                       const NetDatagramIo* io, NetSimulator* simulator, u64 clock, u64 unix_s, u32 is_server) {
  memset(ep, 0, sizeof *ep);
  ep->is_server = is_server;
  ep->sim = simulator;
  ep->config = *config;
  ep->io = *io;
  ep->now = clock;
  ep->start_clock = clock;
  ep->start_unix = unix_s;
  ep->allocator = allocator;
  crypto_rng_init(&ep->rng);
  // Room for at least two of the largest messages besides a read's worth of smaller ones, so that
  // a stream read can always go ahead in an empty arena.
  u64 reserve = config->message_arena_reserve ? config->message_arena_reserve : NET_MESSAGE_ARENA_RESERVE;
  // For 1 MiB messages this is 2 * 1048576 + 262144 = 2359296 bytes; a smaller configured reserve
  // is raised to it.
  const u64 least = 2ull * (config->max_message_size ? config->max_message_size : 1048576) + 262144;
  if (reserve < least) reserve = least;
  ep->arena = ARENA_CREATE(reserve, 65536);
  arena_set_name(ep->arena, "net_endpoint: received messages");
  arena_allocator(&ep->arena_allocator, ep->arena);
  ep->max_datagram = io->max_datagram_size ? io->max_datagram_size : 2048;
  // Fewer entries for large datagrams keep the receive buffer, which is entries times datagram
  // size, from growing too much.
  ep->recv_entry_count = ep->max_datagram <= 2048 ? 64 : 16;
  ep->recv_entries = (NetDatagram*)ep_alloc(ep, sizeof(NetDatagram) * ep->recv_entry_count);
  ep->recv_buffer = (u8*)ep_alloc(ep, (u64)ep->max_datagram * ep->recv_entry_count);
  ep->send_entry_capacity = 64;
  ep->send_buffer_size = 131072;
  ep->send_entries = (NetDatagram*)ep_alloc(ep, sizeof(NetDatagram) * ep->send_entry_capacity);
  ep->send_buffer = (u8*)ep_alloc(ep, ep->send_buffer_size);
  ep->scratch = (u8*)ep_alloc(ep, 65536);
  u32 max = is_server ? (config->max_sessions ? config->max_sessions : 1) : 1;
  if (max > NET_MAX_SESSIONS_LIMIT) QX_FATAL("net: max_sessions % above %", max, NET_MAX_SESSIONS_LIMIT);
  ep->config.max_sessions = max;
  if (!ep->config.max_message_size) ep->config.max_message_size = 1048576;
  if (!ep->config.report_interval_ms) ep->config.report_interval_ms = 1000;
  if (!ep->config.handshake_timeout_ms) ep->config.handshake_timeout_ms = 10000;
  // A server has 16 slots beyond max_sessions. A client has one, and a second when a fallback URL
  // is set, for a candidate beside the main session.
  ep->slot_limit = max + (is_server ? 16 : (config->fallback_url ? 1 : 0));
  // The block table is sized for the limit at once, rounded up: 272 slots need five blocks of 64.
  // The blocks themselves are allocated on demand.
  ep->blocks = (NetSession**)ep_alloc(ep, sizeof(NetSession*) * ((ep->slot_limit + 63) / 64));
  ep->free_slots = (u32*)ep_alloc(ep, sizeof(u32) * ep->slot_limit);
  ep->main_session = NET_SESSION_NONE;
  ep->candidate_session = NET_SESSION_NONE;
  // ALPN list and QUIC adjustments.
  Tls13Config* tls = &ep->config.quic.tls;
  if (is_server) {
    tls->alpn[0] = kAlpnQx;
    tls->alpn[1] = kAlpnH3;
    tls->alpn_count = 2;
  } else {
    tls->alpn[0] = config->webtransport ? kAlpnH3 : kAlpnQx;
    tls->alpn_count = 1;
  }
  if (!ep->config.quic.max_datagram_frame_size) ep->config.quic.max_datagram_frame_size = 65535;
  // 1.25 times the congestion interval, divided by 1000 and rounded up: an interval of 16000 gives
  // 20. A smaller configured acknowledgement delay is raised to it.
  const u32 min_delay = (u32)((125ull * config->congestion_interval + 99999) / 100000);
  if (ep->config.quic.max_ack_delay < min_delay) ep->config.quic.max_ack_delay = min_delay;
}

// Copies the current certificate pointers into the server's TLS settings. It runs at listen and
// again at each update, so a renewed certificate reaches later handshakes without a restart.
static void endpoint_apply_cert(NetEndpoint* ep) {
  if (!ep->config.cert || !ep->has_server) return;
  net_endpoint_refresh_cert(&ep->cert);
  if (!ep->cert.cert_identity) return;
  Tls13Config* tls = &ep->server.config.tls;
  tls->cert_chain = ep->cert.tls_cert_chain;
  tls->cert_count = ep->cert.tls_cert_count;
  tls->ecdsa_key = ep->cert.tls_p256_key;
  tls->rsa_key = ep->cert.tls_rsa_key;
}

// The QUIC server calls this as it frees a connection. The closed event must be pushed while
// s->quic is still set, since the close code and reason are read from it. The links are then cut
// on both sides before the session is freed.
static void on_server_conn_freed(void* user, QuicServer*, QuicConn* conn) {
  NetEndpoint* ep = (NetEndpoint*)user;
  NetSession* s = (NetSession*)conn->owner;
  if (!s) return;
  if (s->state != NET_SESSION_CLOSED && s->state != NET_SESSION_FREE) s->state = NET_SESSION_CLOSED;
  net_session_report_closed(ep, s);
  s->quic = nullptr;
  conn->owner = nullptr;
  net_session_free(ep, s);
}

void net_endpoint_listen(NetEndpoint* ep, const NetEndpointConfig* config, const Allocator* allocator,
                         const NetDatagramIo* io, NetSimulator* simulator, u64 clock, u64 unix_s) {
  net_endpoint_init(ep, config, allocator, io, simulator, clock, unix_s, 1);
  ep->config.quic.tls.is_server = 1;
  ep->cert.cert = config->cert;
  quic_server_create(&ep->server, &ep->config.quic, allocator, &ep->rng, ep->config.endpoint_index, ep->slot_limit);
  ep->server.validation_mode = config->server_validation_mode;
  ep->server.close_fn = on_server_conn_freed;
  ep->server.close_user = ep;
  ep->has_server = 1;
  net_udp_state_create(ep);
  endpoint_apply_cert(ep);
}

// Returns the id of the main session. A token longer than NET_CONNECT_TOKEN_SIZE is cut to that
// size.
u32 net_endpoint_connect_quic(NetEndpoint* ep, const NetEndpointConfig* config, const Allocator* allocator,
                              const NetDatagramIo* io, NetSimulator* simulator, const NetAddress* server,
                              const u8* token, u32 token_length, u64 clock, u64 unix_s) {
  net_endpoint_init(ep, config, allocator, io, simulator, clock, unix_s, 0);
  ep->server_address = *server;
  ep->token_length = token_length > NET_CONNECT_TOKEN_SIZE ? NET_CONNECT_TOKEN_SIZE : token_length;
  if (ep->token_length) memcpy(ep->token, token, ep->token_length);
  ep->config.quic.tls.is_server = 0;
  QuicConn* conn = quic_conn_create_client(&ep->config.quic, allocator, &ep->rng, nullptr, server, clock);
  NetSession* s = net_session_alloc(ep, conn);
  s->kind = config->webtransport ? NET_KIND_WEBTRANSPORT : NET_KIND_QUIC;
  ep->main_session = net_session_id(s);
  return ep->main_session;
}

// --- Session slots

u32 net_session_id(const NetSession* s) { return (u32)s->generation << 16 | s->index; }

// Gives the slot whatever its state, free ones included; callers that walk all slots must test the
// state themselves.
NetSession* net_session_at(NetEndpoint* ep, u32 index) {
  if (index >= ep->slot_count) return nullptr;
  return &ep->blocks[index / 64][index % 64];
}

// Resolves an id from outside. It returns null for a free slot or a stale generation, so callers
// can keep ids past a session's end but should not keep the pointer.
NetSession* net_session_get(NetEndpoint* ep, u32 id) {
  if (id == NET_SESSION_NONE) return nullptr;
  NetSession* s = net_session_at(ep, id & 0xFFFF);
  if (!s || s->state == NET_SESSION_FREE || s->generation != (id >> 16)) return nullptr;
  return s;
}

// Takes a free slot, or null when slot_limit is reached. Sessions live in blocks of 64 that are
// never moved, so a NetSession pointer stays valid while others are added.
NetSession* net_session_alloc(NetEndpoint* ep, QuicConn* conn) {
  if (ep->free_count == 0 && ep->slot_count < ep->slot_limit) {
    NetSession* block = (NetSession*)ep_alloc(ep, sizeof(NetSession) * 64);
    const u32 first = ep->slot_count;
    ep->blocks[first / 64] = block;
    u32 n = ep->slot_limit - first < 64 ? ep->slot_limit - first : 64;
    for (u32 i = 0; i < 64; i++) block[i].index = first + i;
    // Pushed from the highest index down, so that the lowest is taken first. In the last block
    // only the slots within the limit go on the list: with 272 slots the fifth block offers 16.
    for (u32 i = n; i-- > 0;) ep->free_slots[ep->free_count++] = first + i;
    ep->slot_count = first + n;
  }
  if (ep->free_count == 0) return nullptr;
  NetSession* s = net_session_at(ep, ep->free_slots[--ep->free_count]);
  const u32 index = s->index;
  // After 65535 the generation goes to 1, not 0, so a live session never has generation 0.
  const u16 generation = s->generation == 65535 ? 1 : (u16)(s->generation + 1);
  memset(s, 0, sizeof *s);
  s->index = index;
  s->generation = generation;
  s->state = NET_SESSION_HANDSHAKING;
  s->quic = conn;
  if (conn) conn->owner = s;
  // Stream 0 is a real QUIC stream, so the zeroed fields need explicit values for "no stream yet".
  s->control_in.stream = QUIC_NONE;
  s->control_in.lane = 0xFFFFFFFFu;
  s->control_out.stream = -1;
  for (u32 i = 0; i < NET_LANES; i++) s->lanes[i].stream = -1;
  quic_map_init(&s->streams_in, (Allocator*)ep->allocator, 16);
  s->start_time = ep->now;
  s->window_start = ep->now;
  s->last_receive = ep->now;
  s->next_quality = ep->now + (u64)ep->config.report_interval_ms * 1000;
  if (ep->is_server && ep->server_sim_set) net_session_apply_sim(ep, s, &ep->server_sim_settings);
  return s;
}

// --- Simulation

static NetSimulator* sim_create(NetEndpoint* ep, const NetSim* settings) {
  NetSimulator* sim = (NetSimulator*)ep_alloc(ep, sizeof(NetSimulator));
  u64 seed;
  crypto_rng_fill(&ep->rng, &seed, 8);
  net_sim_init(sim, settings, seed, ep->allocator);
  sim->server_side = 1;
  return sim;
}

static void sim_destroy(NetEndpoint* ep, NetSimulator* sim) {
  net_sim_free(sim);
  ep_free(ep, sim);
}

void net_session_drop_sim(NetEndpoint* ep, NetSession* s) {
  if (!s->sim) return;
  sim_destroy(ep, s->sim);
  s->sim = nullptr;
  ep->simulated_sessions--;
}

// An existing simulator only takes new settings, even all-zero ones, and stays until the session
// drops it. A new one is made only for settings that do something.
void net_session_apply_sim(NetEndpoint* ep, NetSession* s, const NetSim* settings) {
  if (s->ws) {
    net_websocket_set_sim(ep, s, settings);
    return;
  }
  if (s->sim) {
    net_sim_copy(&s->sim->settings, settings);
    return;
  }
  if (net_sim_is_zero(settings)) return;
  s->sim = sim_create(ep, settings);
  ep->simulated_sessions++;
}

// Applies to the whole server: to the sessions it has now, and through server_sim_set to each one
// allocated later. Null settings mean no simulation.
void net_server_set_sim(NetEndpoint* ep, const NetSim* settings) {
  if (!ep->is_server) {
    LOG_ERROR("net", "net_server_set_sim: a server endpoint simulates its sessions; a client takes a NetSim at init");
    return;
  }
  NetSim zero;
  memset(&zero, 0, sizeof zero);
  const NetSim* set = settings ? settings : &zero;
  net_sim_copy(&ep->server_sim_settings, set);
  ep->server_sim_set = net_sim_is_zero(set) ? 0 : 1;
  if (ep->server_sim)
    net_sim_copy(&ep->server_sim->settings, set);
  else if (ep->server_sim_set)
    ep->server_sim = sim_create(ep, set);
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state != NET_SESSION_FREE) net_session_apply_sim(ep, s, set);
  }
}

void net_session_set_sim(NetEndpoint* ep, u32 id, const NetSim* settings) {
  NetSession* s = ep->is_server ? net_session_get(ep, id) : nullptr;
  if (!s) {
    LOG_ERROR("net", "net_session_set_sim: no such server session");
    return;
  }
  NetSim zero;
  memset(&zero, 0, sizeof zero);
  net_session_apply_sim(ep, s, settings ? settings : &zero);
}

static void stream_in_free(NetEndpoint* ep, NetStreamIn* in) {
  ep_free(ep, in->bytes);
  in->bytes = nullptr;
  in->length = in->capacity = 0;
}

// Releases all a session owns and returns its slot. The QUIC connection is only detached, because
// the server or net_endpoint_free frees it. No closed event is pushed here; callers that want one
// must call net_session_report_closed first.
void net_session_free(NetEndpoint* ep, NetSession* s) {
  if (s->state == NET_SESSION_FREE) return;
  for (u32 i = 0; s->streams_in.slots && i <= s->streams_in.mask; i++) {
    NetStreamIn* in = (NetStreamIn*)s->streams_in.slots[i].value;
    if (!in) continue;
    stream_in_free(ep, in);
    ep_free(ep, in);
  }
  quic_map_free(&s->streams_in);
  stream_in_free(ep, &s->control_in);
  ep_free(ep, s->control_out.pending);
  for (u32 i = 0; i < NET_LANES; i++) ep_free(ep, s->lanes[i].pending);
  if (s->h3) {
    h3_session_free(s->h3);
    ep_free(ep, s->h3);
  }
  if (s->quic) s->quic->owner = nullptr;
  if (s->ws) net_websocket_free(ep, s);
  if (s->udp) net_udp_conn_free(ep, s);
  if (s->rtc) net_rtc_peer_free(ep, s);
  net_session_move_free(ep, s);
  if (s->sim) {
    sim_destroy(ep, s->sim);
    ep->simulated_sessions--;
  }
  // The owner was told this address is in use, so it is withdrawn here if
  // net_session_announce_path has not done so already.
  if (s->announced && ep->io.on_session) ep->io.on_session(ep->io.user, &s->announced_address, 0);
  if (s->counted_established) {
    // Both counts were raised for this session, so they drop together. The optional counter is
    // changed atomically because it lies outside the endpoint.
    ep->established--;
    if (ep->is_server && ep->config.established_counter)
      __atomic_fetch_sub(ep->config.established_counter, 1, __ATOMIC_ACQ_REL);
  }
  // Index and generation survive the wipe: the index names the slot, and net_session_alloc counts
  // the generation on from here so that old ids fail.
  const u32 index = s->index;
  const u16 generation = s->generation;
  memset(s, 0, sizeof *s);
  s->index = index;
  s->generation = generation;
  ep->free_slots[ep->free_count++] = index;
}

// --- The shared DTLS certificate

void net_dtls_cert_retain(NetDtlsCert* cert) { cert->refs++; }

// The last reference wipes the private identity before the memory goes back. Null is accepted.
void net_dtls_cert_release(const Allocator* allocator, NetDtlsCert* cert) {
  if (!cert || --cert->refs) return;
  crypto_wipe(cert, sizeof *cert);
  allocator_free(allocator, cert);
}

// Makes the certificate on first use, and again when renew is set and renew_at has passed. If
// making one fails, the old one stays in use, or null if there was none.
NetDtlsCert* net_endpoint_dtls_cert(NetEndpoint* ep, u32 renew) {
  const u64 unix_s = net_endpoint_unix_time(ep);
  if (ep->dtls_cert && !(renew && unix_s >= ep->dtls_cert->renew_at)) return ep->dtls_cert;
  NetDtlsCert* fresh = (NetDtlsCert*)ep_alloc(ep, sizeof(NetDtlsCert));
  if (!dtls_make_self_signed(&fresh->identity, &ep->rng, unix_s, NET_DTLS_CERT_VALIDITY_S) ||
      !fresh->identity.certificate_length) {
    crypto_wipe(fresh, sizeof *fresh);
    ep_free(ep, fresh);
    return ep->dtls_cert;
  }
  fresh->refs = 1;
  fresh->renew_at = unix_s + NET_DTLS_CERT_RENEW_S;
  // Drops only the endpoint's own reference; connections that retained the old certificate keep it
  // until they release it.
  net_dtls_cert_release(ep->allocator, ep->dtls_cert);
  ep->dtls_cert = fresh;
  return fresh;
}

// --- Events and messages

void net_endpoint_push_event(NetEndpoint* ep, const NetEvent* e) {
  if (ep->event_count == ep->event_capacity) {
    const u32 cap = ep->event_capacity ? ep->event_capacity * 2 : 16;
    NetEvent* ring = (NetEvent*)ep_alloc(ep, sizeof(NetEvent) * cap);
    for (u32 i = 0; i < ep->event_count; i++) ring[i] = ep->events[(ep->event_head + i) % ep->event_capacity];
    ep_free(ep, ep->events);
    ep->events = ring;
    ep->event_head = 0;
    ep->event_capacity = cap;
  }
  ep->events[(ep->event_head + ep->event_count) % ep->event_capacity] = *e;
  ep->event_count++;
}

int net_endpoint_poll_event(NetEndpoint* ep, NetEvent* out) {
  if (!ep->event_count) return 0;
  *out = ep->events[ep->event_head];
  ep->event_head = (ep->event_head + 1) % ep->event_capacity;
  ep->event_count--;
  return 1;
}

u64 net_endpoint_message_room(const NetEndpoint* ep) { return arena_available(ep->arena); }

// Copies a received message into the arena for net_endpoint_poll_message. It returns 0 when the
// arena lacks room, and the caller must then hold the data back or lose it. The bytes last until
// the next net_endpoint_update resets the arena.
int net_endpoint_push_message(NetEndpoint* ep, u32 session, u32 lane, u32 reliable, const void* bytes, u32 length) {
  // Keep a margin for the arena's alignment and for the message list itself.
  if (net_endpoint_message_room(ep) < (u64)length + 4096) return 0;
  if (ep->message_count == ep->message_capacity) {
    const u32 cap = ep->message_capacity ? ep->message_capacity * 2 : 256;
    NetMessage* list = (NetMessage*)ep_alloc(ep, sizeof(NetMessage) * cap);
    if (ep->message_count) memcpy(list, ep->messages, sizeof(NetMessage) * ep->message_count);
    ep_free(ep, ep->messages);
    ep->messages = list;
    ep->message_capacity = cap;
  }
  NetMessage* m = &ep->messages[ep->message_count++];
  m->session = session;
  m->lane = lane;
  m->reliable = reliable;
  m->length = length;
  m->bytes = (u8*)arena_alloc(ep->arena, length ? length : 1, 16, 0);
  if (length) memcpy(m->bytes, bytes, length);
  return 1;
}

int net_endpoint_poll_message(NetEndpoint* ep, NetMessage* out) {
  if (ep->message_read >= ep->message_count) return 0;
  *out = ep->messages[ep->message_read++];
  return 1;
}

// --- Closing

static void copy_reason(NetSession* s, const char* reason) {
  u32 n = reason ? (u32)strnlen(reason, 63) : 0;
  memcpy(s->reason, reason ? reason : "", n);
  s->reason[n] = 0;
  s->reason_length = n;
}

// Three probe timeouts, at least one second: without QUIC, 200 ms smoothed and 50 ms variation
// give 400 ms and so 1.2 s, while a fast path gets the full second.
u64 net_session_linger_deadline(NetEndpoint* ep, NetSession* s) {
  u64 probe;
  if (s->quic) {
    probe = s->quic->rtt.smoothed_rtt + 4 * s->quic->rtt.rtt_variance + quic_conn_pto_ack_delay(s->quic);
  } else {
    probe = (u64)s->smoothed_rtt + 4ull * s->rtt_variation;
  }
  const u64 linger = 3 * probe > 1000000 ? 3 * probe : 1000000;
  return ep->now + linger;
}

// Ends a session in whatever way its carrier needs. Carriers that can still deliver a goodbye go
// to CLOSING and net_session_finish_close completes them; the others are CLOSED at once. A session
// already closing is left as it is.
void net_session_fail(NetEndpoint* ep, NetSession* s, u32 code, const char* reason) {
  if (s->state == NET_SESSION_CLOSED || s->state == NET_SESSION_FREE) return;
  if (s->state == NET_SESSION_CLOSING) return;  // the stored code and reason stay
  const bool h3_closing = s->h3 && s->h3->close_sent;
  // When the peer said goodbye first, or a WebTransport close is already out, that close is the
  // one to report, so no local code is recorded.
  if (!s->peer_goodbye && !h3_closing) {
    s->closed_locally = 1;
    s->local_code = code;
  }
  if ((s->kind == NET_KIND_WEBSOCKET && s->ws) || s->rtc) {
    // GOODBYE on the WebSocket, or on the rtc control channel while it can carry one, then
    // closing: the close frame and the connection's linger, or the DTLS close, follow once the
    // session has closed.
    copy_reason(s, reason);
    if (s->control_open && !s->peer_goodbye && (!s->rtc || net_rtc_ready(s))) {
      u8 payload[8 + 64];
      const u32 n = net_put_varint(payload, code);
      memcpy(payload + n, s->reason, s->reason_length);
      net_session_write(ep, s, NET_MSG_GOODBYE, payload, n + s->reason_length);
    }
    s->state = NET_SESSION_CLOSING;
    s->linger_deadline = net_session_linger_deadline(ep, s);
    return;
  }
  if (s->kind == NET_KIND_WEBTRANSPORT && s->h3) {
    copy_reason(s, reason);
    h3_session_close(s->h3, code, s->reason, s->reason_length);
    s->state = NET_SESSION_CLOSING;
    s->linger_deadline = net_session_linger_deadline(ep, s);
    return;
  }
  if (s->udp) {
    // The carrier sends its close frame from its own timers.
    copy_reason(s, reason);
    s->state = NET_SESSION_CLOSED;
    return;
  }
  // QUIC: close at once; the reason goes to the QUIC connection only.
  s->state = NET_SESSION_CLOSED;
  if (s->quic && s->quic->state < QUIC_STATE_CLOSING) quic_conn_close(s->quic, code, reason ? reason : "");
}

// The close asked for by the owner. An established session queues GOODBYE after its pending
// control data and lingers; one still in its handshake goes through net_session_fail.
void net_session_close(NetEndpoint* ep, u32 id, const char* reason) {
  NetSession* s = net_session_get(ep, id);
  if (!s || s->state >= NET_SESSION_CLOSING) return;
  copy_reason(s, reason);
  const u32 code = ep->is_server ? NET_CLOSE_BY_SERVER : NET_CLOSE_NORMAL;
  if (s->state == NET_SESSION_ESTABLISHED) {
    u8 payload[8 + 64];
    u32 n = net_put_varint(payload, code);
    memcpy(payload + n, s->reason, s->reason_length);
    net_session_write(ep, s, NET_MSG_GOODBYE, payload, n + s->reason_length);
    s->state = NET_SESSION_CLOSING;
    s->closed_locally = 1;
    s->local_code = code;
    s->linger_deadline = net_session_linger_deadline(ep, s);
    return;
  }
  // The reason is copied out because net_session_fail may copy it back into the same field. On the
  // QUIC path it does not store the reason, so it is set again afterwards for the closed event.
  char kept[64];
  memcpy(kept, s->reason, sizeof kept);
  net_session_fail(ep, s, code, kept);
  copy_reason(s, kept);
}

// Runs each tick while closing. It closes the carrier once everything queued has been sent and,
// where the carrier can tell, acknowledged, or once the linger deadline passes, so a silent peer
// cannot hold the session open.
void net_session_finish_close(NetEndpoint* ep, NetSession* s) {
  bool drained = true;
  if (s->control_out.pending_length) drained = false;
  if (s->quic && s->control_out.stream >= 0) {
    QuicStream* st = (QuicStream*)quic_map_find(&s->quic->streams, (u64)s->control_out.stream);
    // A control stream that the connection no longer has counts as drained.
    if (st && st->acked_offset < st->write_offset) drained = false;
  }
  if (s->h3 && !h3_session_flushed(s->h3)) drained = false;
  if (s->udp && net_udp_unacked_control(s->udp)) drained = false;
  if (s->rtc && !net_rtc_drained(s)) drained = false;
  if (!drained && ep->now < s->linger_deadline) return;
  s->state = NET_SESSION_CLOSED;
  if (s->rtc) net_rtc_close(s);
  if (s->quic && s->quic->state < QUIC_STATE_CLOSING) {
    if (s->kind == NET_KIND_WEBTRANSPORT)
      quic_conn_close(s->quic, NET_CLOSE_H3, "");
    else
      quic_conn_close(s->quic, s->local_code, s->reason);
  }
}

static void event_reason(NetEvent* e, const void* text, u32 length) {
  if (length > 64) length = 64;
  memcpy(e->reason, text, length);
  e->reason_length = length;
}

// Close information that the WebTransport session decides; false when the connection's own
// information applies.
static bool h3_close_info(NetSession* s, NetEvent* e) {
  const QuicConn* c = s->quic;
  const H3Session* h = s->h3;
  // The order decides who is reported: an end by the peer counts only if we had not sent our own
  // close; after that come our close, the peer's closing of the connection, and last a local
  // protocol error.
  if (h->session_ended && !h->close_sent) {
    e->remote = 1;
    e->code = h->close_code;
    event_reason(e, h->close_reason, h->close_reason_len);
    return true;
  }
  if (h->close_sent) {
    e->code = s->local_code;
    event_reason(e, s->reason, s->reason_length);
    return true;
  }
  if (c->close_reason == QUIC_CLOSE_PEER && c->peer_application) {
    e->remote = 1;
    e->code = c->peer_error_code == NET_CLOSE_H3 ? 0u : (u32)NET_CLOSE_PROTOCOL;
    event_reason(e, c->peer_reason, c->peer_reason_len);
    return true;
  }
  if (c->close_reason == QUIC_CLOSE_APPLICATION && h->error_code) {
    e->code = NET_CLOSE_PROTOCOL;
    event_reason(e, c->reason, c->reason_len);
    return true;
  }
  return false;
}

// Close information of a QUIC or WebTransport session.
static void quic_close_info(NetSession* s, NetEvent* e) {
  QuicConn* c = s->quic;
  char text[64];
  // A local close wins over whatever the connection recorded afterwards.
  if (s->closed_locally) {
    e->code = s->local_code;
    event_reason(e, s->reason, s->reason_length);
    return;
  }
  if (!c) {
    e->code = NET_CLOSE_IDLE;
    event_reason(e, "idle timeout", 12);
    return;
  }
  if (s->h3 && h3_close_info(s, e)) return;
  switch (c->close_reason) {
    case QUIC_CLOSE_APPLICATION:
      // An application close with its own code is reported as it is; without one it falls through
      // and is reported as a carrier error.
      if (c->application_close) {
        e->code = (u32)c->error_code;
        event_reason(e, c->reason, c->reason_len);
        return;
      }
      [[fallthrough]];
    case QUIC_CLOSE_TRANSPORT:
      e->code = NET_CLOSE_CARRIER;
      snprintf(text, sizeof text, "quic error %llu in frame %llu", (unsigned long long)c->error_code,
               (unsigned long long)c->error_frame_type);
      event_reason(e, text, (u32)strnlen(text, sizeof text));
      return;
    case QUIC_CLOSE_PEER:
      e->remote = 1;
      if (c->peer_application) {
        e->code = (u32)c->peer_error_code;
        event_reason(e, c->peer_reason, c->peer_reason_len);
      } else {
        e->code = NET_CLOSE_CARRIER;
        if (c->peer_reason_len) {
          event_reason(e, c->peer_reason, c->peer_reason_len);
        } else {
          snprintf(text, sizeof text, "peer quic error %llu", (unsigned long long)c->peer_error_code);
          event_reason(e, text, (u32)strnlen(text, sizeof text));
        }
      }
      return;
    default:  // the idle timeout, or an end without any close information
      e->code = NET_CLOSE_IDLE;
      event_reason(e, "idle timeout", 12);
      return;
  }
}

// Pushes the closed event at most once, since several paths reach the same ending. It must run
// before the session is freed or its connection detached, or the id and the close details are
// gone. A goodbye from the peer outranks every other cause.
void net_session_report_closed(NetEndpoint* ep, NetSession* s) {
  if (s->no_closed_event) return;
  s->no_closed_event = 1;
  NetEvent e;
  memset(&e, 0, sizeof e);
  e.type = NET_EVENT_CLOSED;
  e.session = net_session_id(s);
  e.client_id = s->client_id;
  memcpy(e.user_data, s->user_data, 64);
  if (s->peer_goodbye) {
    e.remote = 1;
    e.code = s->peer_code;
    event_reason(&e, s->peer_reason, s->peer_reason_length);
  } else {
    quic_close_info(s, &e);
  }
  net_endpoint_push_event(ep, &e);
}

void net_session_announce_path(NetEndpoint* ep, NetSession* s) {
  if (!ep->io.on_session) return;
  // Null is possible only while path is false, and the test below then skips the comparison.
  const NetAddress* peer = s->rtc   ? &s->rtc->address
                           : s->udp  ? &s->udp->peer
                           : s->quic ? &s->quic->path.peer
                                     : nullptr;
  bool path = s->state == NET_SESSION_ESTABLISHED;
  if (s->rtc)  // a closing rtc session keeps its path until its GOODBYE and the DTLS close are out
    path = (path || s->state == NET_SESSION_CLOSING) && s->rtc->dtls_up && !s->rtc->finished;
  else if (s->udp)
    path = path && s->udp->state == 1;
  else
    path = path && s->quic && s->quic->handshake_confirmed && s->quic->state < QUIC_STATE_CLOSING;
  // When the peer's address changes, the old one is withdrawn here and the new one announced below
  // in the same call, so the owner never holds two for one session.
  if (s->announced && (!path || !net_address_same(&s->announced_address, peer))) {
    ep->io.on_session(ep->io.user, &s->announced_address, 0);
    s->announced = 0;
  }
  if (path && !s->announced) {
    s->announced_address = *peer;
    s->announced = 1;
    ep->io.on_session(ep->io.user, &s->announced_address, 1);
  }
}

// --- Sending

int net_session_send(NetEndpoint* ep, u32 id, u32 lane, const void* bytes, u32 length, u32 reliable) {
  NetSession* s = net_session_get(ep, id);
  if (!s || s->state != NET_SESSION_ESTABLISHED || lane >= NET_LANES || length > ep->config.max_message_size)
    return 0;
  if (s->kind == NET_KIND_WEBSOCKET) {
    if (!net_websocket_send_message(ep, s, lane, bytes, length, reliable)) return 0;
    // While a move to another carrier is under way, reliable messages are also kept, so that
    // net_session_move can send again what the old carrier may not have delivered.
    if (reliable && s->move) net_session_keep_for_resend(ep, s, lane, bytes, length);
    return 1;
  }
  if (s->rtc) return net_rtc_send_message(ep, s, lane, bytes, length, reliable);
  if (reliable) {
    net_session_lane_write(ep, s, lane, bytes, length);
    if (s->move) net_session_keep_for_resend(ep, s, lane, bytes, length);
    s->bytes_sent += length;
    return 1;
  }
  if (s->udp) {
    if (!net_udp_send_datagram(s->udp, lane, bytes, length)) return 0;
    s->bytes_sent += length;
    return 1;
  }
  if (!s->quic) return 0;
  // Room for the quarter stream id, a varint of up to 8 bytes that WebTransport puts first, and
  // the lane byte.
  u8 prefix[9];
  u32 n = 0;
  if (s->kind == NET_KIND_WEBTRANSPORT && s->h3) n = h3_session_put_quarter_id(s->h3, prefix);
  prefix[n++] = (u8)lane;
  if (!quic_conn_send_datagram(s->quic, prefix, n, bytes, length)) return 0;
  s->bytes_sent += length;
  return 1;
}

// Sends head and body as one message. Every case but an unreliable QUIC datagram with a short head
// is joined into one buffer, on the stack up to 2048 bytes and allocated above that, then passed
// to net_session_send.
int net_session_send_parts(NetEndpoint* ep, u32 id, u32 lane, const void* head, u32 head_length, const void* body,
                           u32 body_length, u32 reliable) {
  NetSession* s = net_session_get(ep, id);
  const u32 length = head_length + body_length;
  if (s && !reliable && s->quic && s->kind != NET_KIND_WEBSOCKET && !s->rtc && !s->udp &&
      head_length <= NET_SEND_HEAD_MAX) {
    // A QUIC datagram takes its prefix and the body as two pieces: the body is copied once.
    if (s->state != NET_SESSION_ESTABLISHED || lane >= NET_LANES || length > ep->config.max_message_size) return 0;
    u8 prefix[9 + NET_SEND_HEAD_MAX];
    u32 n = 0;
    if (s->kind == NET_KIND_WEBTRANSPORT && s->h3) n = h3_session_put_quarter_id(s->h3, prefix);
    prefix[n++] = (u8)lane;
    if (head_length) memcpy(prefix + n, head, head_length);
    if (!quic_conn_send_datagram(s->quic, prefix, n + head_length, body, body_length)) return 0;
    s->bytes_sent += length;
    return 1;
  }
  u8 local[2048];
  u8* whole = length > sizeof local ? (u8*)ep->allocator->alloc(ep->allocator->ctx, length, 16, 0) : local;
  if (!whole) return 0;
  if (head_length) memcpy(whole, head, head_length);
  if (body_length) memcpy(whole + head_length, body, body_length);
  int ok = net_session_send(ep, id, lane, whole, length, reliable);
  if (whole != local) allocator_free(ep->allocator, whole);
  return ok;
}

int net_session_is_open(NetEndpoint* ep, u32 id) {
  NetSession* s = net_session_get(ep, id);
  return s && s->state == NET_SESSION_ESTABLISHED;
}

int net_session_address(NetEndpoint* ep, u32 id, NetAddress* out) {
  NetSession* s = net_session_get(ep, id);
  if (s && s->rtc) {
    *out = s->rtc->address;
    return 1;
  }
  if (s && s->udp) {
    *out = s->udp->peer;
    return 1;
  }
  if (!s || !s->quic) return 0;
  *out = s->quic->path.peer;
  return 1;
}

int net_session_stats(NetEndpoint* ep, u32 id, NetSessionStats* out) {
  NetSession* s = net_session_get(ep, id);
  if (!s) return 0;
  *out = s->stats;
  return 1;
}

// The largest message one unreliable send can carry now, or 0 when the session is not established.
// On QUIC the lane byte and the WebTransport id come off the datagram size.
u32 net_session_max_message(NetEndpoint* ep, u32 id) {
  NetSession* s = net_session_get(ep, id);
  if (s && s->state == NET_SESSION_ESTABLISHED && s->kind == NET_KIND_WEBSOCKET) return ep->config.max_message_size;
  if (s && s->state == NET_SESSION_ESTABLISHED && s->udp) return net_udp_max_datagram(s);
  if (s && s->state == NET_SESSION_ESTABLISHED && s->rtc) return net_rtc_max_datagram(s);
  if (!s || s->state != NET_SESSION_ESTABLISHED || !s->quic) return 0;
  u32 prefix = 1;
  if (s->kind == NET_KIND_WEBTRANSPORT && s->h3) {
    u8 tmp[9];
    prefix += h3_session_put_quarter_id(s->h3, tmp);
  }
  const u32 max = quic_conn_max_datagram(s->quic);
  return max > prefix ? max - prefix : 0;
}

int net_session_path_info(NetEndpoint* ep, u32 id, u64 horizon, QuicPathStats* out) {
  NetSession* s = net_session_get(ep, id);
  if (!s || !s->quic) return 0;
  return quic_conn_path_stats(s->quic, ep->now, horizon, out);
}

// The WebSocket's stream allowance less one (the record's lane byte), 0 below 2; the largest
// message when unbounded.
u32 net_session_ws_allowance(NetEndpoint* ep, NetSession* s, u64 lookahead_us) {
  // All bits set means no limit. Otherwise one byte goes to the lane: an allowance of 1000 gives
  // 999, while 1 gives 0, as nothing but the lane would fit.
  const u64 a = s->ws->recovery ? recovery_stream_allowance(s->ws->recovery, ep->now, lookahead_us) : ~0ull;
  if (a == ~0ull) return ep->config.max_message_size;
  if (a < 2) return 0;
  return a - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)(a - 1);
}

u32 net_session_send_allowance(NetEndpoint* ep, u32 id, u64 lookahead_us) {
  NetSession* s = net_session_get(ep, id);
  if (s && s->ws && s->kind == NET_KIND_WEBSOCKET) return net_session_ws_allowance(ep, s, lookahead_us);
  if (s && s->rtc) return net_rtc_allowance(ep, s, lookahead_us);
  if (s && s->udp) {
    if (!net_session_max_message(ep, id)) return 0;
    const u64 a = recovery_send_allowance(&s->udp->recovery, ep->now, lookahead_us);
    return a > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)a;
  }
  if (!s || !s->quic) return 0;
  const u64 a = quic_conn_datagram_allowance(s->quic, ep->now, lookahead_us);
  return a > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)a;
}

// Tells the congestion controller that the sender had nothing more to send, so that a low rate is
// not taken for the path's limit.
void net_session_mark_app_limited(NetEndpoint* ep, u32 id) {
  NetSession* s = net_session_get(ep, id);
  if (s && s->quic) quic_conn_mark_app_limited(s->quic);
  if (s && s->udp) recovery_on_app_limited(&s->udp->recovery);
  if (s && s->rtc && s->rtc->sctp) sctp_mark_app_limited(s->rtc->sctp);
  if (s && s->kind == NET_KIND_WEBSOCKET && s->ws && s->ws->recovery) recovery_on_app_limited(s->ws->recovery);
}

// What one more datagram may hold right now, so the result depends on what is already queued,
// unlike net_session_max_message.
u32 net_session_datagram_room(NetEndpoint* ep, u32 id, u64 lookahead_us) {
  NetSession* s = net_session_get(ep, id);
  if (s && s->state == NET_SESSION_ESTABLISHED && s->kind == NET_KIND_WEBSOCKET && s->ws) {
    const u32 a = net_session_ws_allowance(ep, s, lookahead_us);
    return a < ep->config.max_message_size ? a : ep->config.max_message_size;
  }
  if (s && s->state == NET_SESSION_ESTABLISHED && s->rtc) return net_rtc_allowance(ep, s, lookahead_us);
  if (s && s->state == NET_SESSION_ESTABLISHED && s->udp) {
    const NetUdpConn* c = s->udp;
    const u32 max = net_udp_max_datagram(s);
    const u64 a = recovery_send_allowance(&c->recovery, ep->now, lookahead_us);
    const u64 sealed = c->plaintext ? 0 : 1, client = ep->is_server ? 0 : 1;
    // Charges what is queued and the overhead of one more: on a sealed server with two datagrams
    // of 500 bytes together this is 7 + 500 + 16 + 22 * 2 = 567. An allowance below that gives no
    // room.
    const u64 over = 7 + c->dgram_bytes + 4 * client + 16 * sealed + (6 + 16 * sealed + 4 * client) * c->dgram_count;
    const u64 room = a > over ? a - over : 0;
    return room < max ? (u32)room : max;
  }
  if (!s || s->state != NET_SESSION_ESTABLISHED || !s->quic) return 0;
  u64 room = quic_conn_datagram_room(s->quic, ep->now, lookahead_us);
  u32 prefix = 1;
  if (s->kind == NET_KIND_WEBTRANSPORT && s->h3) {
    u8 tmp[9];
    prefix += h3_session_put_quarter_id(s->h3, tmp);
  }
  return room > prefix ? (u32)(room - prefix > 0xFFFFFFFFull ? 0xFFFFFFFFu : room - prefix) : 0;
}

// --- The per-frame step

static void statistics_refresh(NetEndpoint* ep, NetSession* s) {
  QuicConn* c = s->quic;
  NetSessionStats* st = &s->stats;
  if (c) {
    st->min_rtt = (u32)(c->rtt.min_rtt > 0xFFFFFFFFull ? 0xFFFFFFFFu : c->rtt.min_rtt);
    st->smoothed_rtt = (u32)(c->rtt.smoothed_rtt > 0xFFFFFFFFull ? 0xFFFFFFFFu : c->rtt.smoothed_rtt);
    st->rtt_variation = (u32)(c->rtt.rtt_variance > 0xFFFFFFFFull ? 0xFFFFFFFFu : c->rtt.rtt_variance);
    const u64 counters[7] = {c->packets_sent,  c->packets_lost,     c->bytes_sent,   c->packets_received,
                             c->packets_acked, c->packets_dropped, c->probe_timeouts};
    memcpy(st->counters, counters, sizeof counters);
  } else {
    st->min_rtt = s->min_rtt;
    st->smoothed_rtt = s->smoothed_rtt;
    st->rtt_variation = s->rtt_variation;
  }
  u64 queued = s->control_out.pending_length;
  for (u32 i = 0; i < NET_LANES; i++) queued += s->lanes[i].pending_length;
  st->bytes_queued = queued > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)queued;
  if (s->udp) net_udp_conn_stats(ep, s, st);
  const u64 window = (u64)ep->config.report_interval_ms * 1000;
  if (ep->now - s->window_start < window) return;
  const u64 span = ep->now - s->window_start;
  const u64 sent = s->bytes_sent - s->window_sent, received = s->bytes_received - s->window_received;
  // Bytes per second over the real span, which may be longer than the interval: 150000 bytes in
  // 1.5 s give 100000.
  st->send_rate = (u32)(sent * 1000000 / span > 0xFFFFFFFFull ? 0xFFFFFFFFu : sent * 1000000 / span);
  st->receive_rate = (u32)(received * 1000000 / span > 0xFFFFFFFFull ? 0xFFFFFFFFu : received * 1000000 / span);
  if (c) {
    const u64 lost = c->packets_lost - s->window_lost, acked = c->packets_acked - s->window_acked;
    // Losses are in millionths: 5 lost and 95 acknowledged give 50000. Nothing settled in the
    // window counts as no loss.
    st->outbound_loss = lost + acked ? (u32)(lost * 1000000 / (lost + acked)) : 0;
    s->window_lost = c->packets_lost;
    s->window_acked = c->packets_acked;
    // Inbound: packet numbers the peer used in the window that never arrived.
    const u64 largest = c->spaces[QUIC_SPACE_APPLICATION].largest_received;
    if (largest != QUIC_NONE) {
      // window_largest holds the next number expected: if it is 100 and the largest seen is now
      // 199, 100 packets were due, and 90 received make a loss of 100000 millionths.
      const u64 expected = largest + 1 - s->window_largest, got = c->packets_received - s->window_packets_in;
      st->inbound_loss = expected > got ? (u32)((expected - got) * 1000000 / expected) : 0;
      s->window_largest = largest + 1;
    }
    s->window_packets_in = c->packets_received;
  }
  s->window_start = ep->now;
  s->window_sent = s->bytes_sent;
  s->window_received = s->bytes_received;
}

// The periodic work of one session: pending writes, closing, timeouts, then ping and quality
// reports for established ones. A session may change state at any step, so each later step tests
// the state again.
void net_session_tick(NetEndpoint* ep, NetSession* s) {
  // Done in every state but CLOSED, because the handshake messages and a queued GOODBYE also wait
  // here.
  if (s->state != NET_SESSION_CLOSED) net_session_write_pending(ep, s);
  if (s->state == NET_SESSION_CLOSING) net_session_finish_close(ep, s);
  if (s->state == NET_SESSION_HANDSHAKING &&
      ep->now - s->start_time > (u64)ep->config.handshake_timeout_ms * 1000) {
    const QuicConn* c = s->quic;
    LOG_WARN("net",
             "net: session % handshake timed out: carrier %, transport open %, QUIC % (state %, established %), % B "
             "in, % B out; QUIC packets sent % (% B) received % (% B) dropped % lost % acked %, PTOs %",
             net_session_id(s), s->kind, s->control_open, c ? 1u : 0u, c ? c->state : 0, c ? c->handshake_confirmed : 0,
             s->bytes_received, s->bytes_sent, c ? c->packets_sent : 0, c ? c->bytes_sent : 0,
             c ? c->packets_received : 0, c ? c->bytes_received_total : 0, c ? c->packets_dropped : 0,
             c ? c->packets_lost : 0, c ? c->packets_acked : 0, c ? c->probe_timeouts : 0);
    net_session_fail(ep, s, NET_CLOSE_HANDSHAKE_TIMEOUT, "handshake timeout");
    // On the plain QUIC path net_session_fail does not store the reason in the session, so it is
    // set here for the closed event.
    copy_reason(s, "handshake timeout");
  }
  // A move that has not finished within the handshake timeout is ended here.
  if (s->move && s->move->state == NET_MOVE_MOVING &&
      ep->now - s->move->move_start > (u64)ep->config.handshake_timeout_ms * 1000)
    net_session_finish_move(ep, s);
  const bool own_timers = s->udp || s->rtc || s->kind == NET_KIND_WEBSOCKET;  // no QUIC idle timeout or PING under them
  if (own_timers && s->control_open && s->state != NET_SESSION_CLOSED && s->state != NET_SESSION_CLOSING &&
      ep->now - s->last_receive > (u64)ep->config.quic.idle_timeout * 1000) {
    // Nothing heard for the idle timeout: closed at once, without GOODBYE.
    s->closed_locally = 1;
    s->local_code = NET_CLOSE_IDLE;
    copy_reason(s, "idle timeout");
    s->state = NET_SESSION_CLOSED;
    return;
  }
  if (s->state != NET_SESSION_ESTABLISHED) return;
  net_session_open_lanes(ep, s);
  net_session_write_pending(ep, s);
  statistics_refresh(ep, s);
  if (own_timers && ep->now >= s->next_ping) {
    u8 t[8];
    // The current time goes out least significant byte first, eight bytes whatever the host's byte
    // order.
    for (u32 i = 0; i < 8; i++) t[i] = (u8)(ep->now >> (8 * i));
    net_session_write(ep, s, NET_MSG_PING, t, 8);
    s->next_ping = ep->now + (u64)ep->config.report_interval_ms * 1000;
  }
  if (ep->now >= s->next_quality) {
    u8 payload[24];
    u32 n = net_put_varint(payload, s->stats.inbound_loss);
    n += net_put_varint(payload + n, s->stats.smoothed_rtt);
    n += net_put_varint(payload + n, s->stats.receive_rate);
    net_session_write(ep, s, NET_MSG_QUALITY, payload, n);
    s->next_quality = ep->now + (u64)ep->config.report_interval_ms * 1000;
  }
}

// Connections without a session get one first, so that their events can be handled in the same
// update. When no slot is left the connection is closed as full.
static void server_update(NetEndpoint* ep) {
  QuicServer* sv = &ep->server;
  for (u32 i = 0; i < sv->connection_count; i++) {
    QuicConn* c = sv->connections[i];
    if (c->owner || c->state >= QUIC_STATE_CLOSING) continue;
    NetSession* s = net_session_alloc(ep, c);
    if (!s) quic_conn_close(c, NET_CLOSE_FULL, "server full");
  }
  quic_server_free_slot(sv, ep->now);
  net_websocket_server_update(ep);
  for (u32 i = 0; i < sv->connection_count; i++) {
    NetSession* s = (NetSession*)sv->connections[i]->owner;
    if (!s) continue;
    net_session_quic_events(ep, s);
    // Handling the events may have freed the session, and its slot then holds nothing but index
    // and generation.
    if (s->state == NET_SESSION_FREE) continue;
    // Stream data that found no room in the arena earlier is read again now that the arena has
    // been reset.
    if (s->recv_starved) net_session_quic_retry_reads(ep, s);
    net_session_tick(ep, s);
    if (s->state != NET_SESSION_CLOSED) net_session_announce_path(ep, s);
  }
  net_udp_update(ep);
  net_rtc_update(ep);
  // A host's endpoints are resolved together by the host (a move may cross them).
  if (ep->pending_attach && !ep->host_member) {
    NetEndpoint* group = ep;
    net_endpoint_resolve_attach(&group, 1);
  }
}

// UDP sessions whose connection has finished its close are reported closed (and freed on a server).
static void reap_udp(NetEndpoint* ep) {
  if (!ep->udp_sessions) return;
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state != NET_SESSION_CLOSED || !s->udp || !s->udp->finished) continue;
    net_session_report_closed(ep, s);
    if (ep->is_server) net_session_free(ep, s);
  }
}

// A client drives only its main session, and a candidate beside it during an upgrade. UDP and rtc
// have their own update and return early; WebSocket and QUIC are handled here.
static void client_update(NetEndpoint* ep) {
  NetSession* s = net_session_get(ep, ep->main_session);
  if (!s) return;
  if (s->udp) {
    net_udp_update(ep);
    return;
  }
  if (s->rtc) {
    net_rtc_update(ep);
    return;
  }
  NetSession* candidate = net_session_get(ep, ep->candidate_session);
  if (candidate) {
    net_session_pump_upgrade(ep, candidate, ep->scratch);
    s = net_session_get(ep, ep->main_session);  // the move may have made the candidate the main session
    if (!s) return;
  }
  net_session_fallback(ep, s);
  if (s->kind == NET_KIND_WEBSOCKET) {
    if (s->state != NET_SESSION_CLOSED) {
      net_websocket_client_update(ep, s);
      if (s->state != NET_SESSION_CLOSED && s->control_open) {
        net_session_tick(ep, s);
        if (s->state != NET_SESSION_CLOSED) net_websocket_report_received(ep, s);
      }
    }
    if (s->state == NET_SESSION_CLOSED) {
      // The last records (GOODBYE) leave before the close, within a second.
      if (s->ws && !s->ws->client_closed && !s->ws->deadline) s->ws->deadline = ep->now + 1000000;
      // Closes the socket once its send queue is empty or the deadline has passed; client_closed
      // keeps this from happening twice.
      if (s->ws && !s->ws->client_closed &&
          (!s->ws->client || os_ws_send_pending(s->ws->client) == 0 || ep->now >= s->ws->deadline)) {
        os_ws_close(s->ws->client);
        s->ws->client = nullptr;
        s->ws->client_closed = 1;
      }
      net_session_report_closed(ep, s);
    }
    return;
  }
  if (s->ws && s->ws->standby) net_websocket_client_update(ep, s);
  if (!s->quic) return;
  if (ep->now >= quic_conn_next_timeout(s->quic)) quic_conn_on_timeout(s->quic, ep->now);
  net_session_quic_events(ep, s);
  if (s->recv_starved) net_session_quic_retry_reads(ep, s);
  net_session_tick(ep, s);
  net_session_announce_path(ep, s);
  // While a fallback holds the session, the end of its QUIC connection is not reported, as another
  // carrier may still take over.
  if (s->quic->state == QUIC_STATE_CLOSED && !net_session_fallback_holds(ep, s)) {
    if (s->state != NET_SESSION_CLOSED) s->state = NET_SESSION_CLOSED;
    net_session_report_closed(ep, s);
  }
}

static void endpoint_hold_acks(NetEndpoint* ep, u32 hold) {
  if (ep->has_server) {
    for (u32 i = 0; i < ep->server.connection_count; i++) ep->server.connections[i]->hold_acks = hold;
    return;
  }
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state != NET_SESSION_FREE && s->quic) s->quic->hold_acks = hold;
  }
}

// One frame: receive, run the sessions, send, then clear away what has finished. Resetting the
// arena ends the life of every message polled before, so the owner must be done with the bytes or
// have copied them.
void net_endpoint_update(NetEndpoint* ep, u64 now) {
  ep->now = now;
  arena_reset(ep->arena);
  ep->message_count = 0;
  ep->message_read = 0;
  if (ep->has_server) endpoint_apply_cert(ep);
  net_endpoint_receive(ep);
  if (ep->is_server)
    server_update(ep);
  else
    client_update(ep);
  // An owner that flushed since the last update will flush again: acknowledgements alone wait for
  // that flush instead of going out in packets of their own now.
  const u32 owner_flushed = ep->flushed;
  ep->flushed = 0;
  // The hold covers only this one send and is lifted right after, so that the following flush can
  // carry the acknowledgements along with data.
  endpoint_hold_acks(ep, owner_flushed);
  net_endpoint_send_datagrams(ep);
  endpoint_hold_acks(ep, 0);
  // Finished UDP and rtc sessions are freed only after sending, so that no session disappears
  // during the send pass.
  reap_udp(ep);
  net_rtc_reap(ep);
}

// What the established sessions have pending goes into their carriers.
static void flush_write_sessions(NetEndpoint* ep) {
  if (ep->is_server) {
    for (u32 i = 0; i < ep->server.connection_count; i++) {
      NetSession* s = (NetSession*)ep->server.connections[i]->owner;
      if (s && s->state == NET_SESSION_ESTABLISHED) {
        net_session_open_lanes(ep, s);
        net_session_write_pending(ep, s);
      }
    }
  } else {
    NetSession* s = net_session_get(ep, ep->main_session);
    if (s && s->state == NET_SESSION_ESTABLISHED) {
      net_session_open_lanes(ep, s);
      net_session_write_pending(ep, s);
    }
  }
  // Server sessions on UDP have no QUIC connection and so are missed by the loop above. A client's
  // UDP session is its main session and is already covered.
  if (ep->is_server && ep->udp_sessions) {
    for (u32 i = 0; i < ep->slot_count; i++) {
      NetSession* s = net_session_at(ep, i);
      if (s->state != NET_SESSION_ESTABLISHED || !s->udp) continue;
      net_session_open_lanes(ep, s);
      net_session_write_pending(ep, s);
    }
  }
}

// Sends what was queued since the update. Setting flushed tells the next net_endpoint_update to
// hold back bare acknowledgements.
void net_endpoint_flush(NetEndpoint* ep, u64 now) {
  ep->now = now;
  flush_write_sessions(ep);
  net_endpoint_send_datagrams(ep);
  ep->flushed = 1;
}

// With concurrent_send the datagrams are only built here, to be sent separately. Otherwise they go
// out at once and flush_built is set with release order, so a thread that reads it with acquire
// order sees the finished work.
void net_endpoint_flush_build(NetEndpoint* ep, u64 now) {
  ep->now = now;
  flush_write_sessions(ep);
  if (ep->io.concurrent_send) {
    net_endpoint_build_chunks(ep);
  } else {
    net_endpoint_send_datagrams(ep);
    __atomic_store_n(&ep->flush_built, 1u, __ATOMIC_RELEASE);
  }
  ep->flushed = 1;
}

void net_endpoint_free(NetEndpoint* ep) {
  if (ep->has_server) {
    quic_server_free(&ep->server);  // reports and frees every session that has a connection
    if (ep->cert.cert && ep->cert.cert_identity) {
      // The certificate identity may be shared with other endpoints, so its count changes under
      // the certificate's mutex.
      mutex_lock(ep->cert.cert->mutex);
      ep->cert.cert_identity->refs--;
      mutex_unlock(ep->cert.cert->mutex);
      ep->cert.cert_identity = nullptr;
    }
  }
  for (u32 i = 0; i < ep->slot_count; i++) {
    NetSession* s = net_session_at(ep, i);
    if (s->state == NET_SESSION_FREE) continue;
    // The connection pointer is read first because net_session_free wipes the slot, and that call
    // still writes to the connection, so it is freed only afterwards. A server's connections went
    // with quic_server_free above.
    QuicConn* c = s->quic;
    net_session_free(ep, s);
    if (c && !ep->has_server) quic_conn_free(c);
  }
  net_udp_state_free(ep);
  if (ep->server_sim) sim_destroy(ep, ep->server_sim);
  net_dtls_cert_release(ep->allocator, ep->dtls_cert);
  ep_free(ep, ep->events);
  ep_free(ep, ep->messages);
  ep_free(ep, ep->recv_entries);
  ep_free(ep, ep->recv_buffer);
  ep_free(ep, ep->send_buffer);
  ep_free(ep, ep->send_entries);
  ep_free(ep, ep->flush_chunks);
  ep_free(ep, ep->scratch);
  ep_free(ep, ep->ws_scratch);
  net_websocket_endpoint_free(ep);
  // The session blocks can go only now, after every step that walks the slots.
  for (u32 i = 0; i < (ep->slot_count + 63) / 64; i++) ep_free(ep, ep->blocks[i]);
  ep_free(ep, ep->blocks);
  ep_free(ep, ep->free_slots);
  arena_destroy(ep->arena);
  // The generator state is wiped by crypto_wipe, and the memset then leaves a zeroed endpoint with
  // no stale pointers.
  crypto_wipe(&ep->rng, sizeof ep->rng);
  memset(ep, 0, sizeof *ep);
}
