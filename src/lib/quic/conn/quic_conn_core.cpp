// Connection creation, TLS integration, timers, closing, events and connection ids.
#include "lib/crypto/crypto.h"
#include "lib/quic/conn/quic_conn_internal.h"

// Zeroes the struct first, so a setting not named here stays zero. Units differ: idle_timeout and
// max_ack_delay are milliseconds, scaled by 1000 where the connection uses them, while
// min_ack_delay is microseconds, since on_ack_frequency compares it unscaled with the requested
// delay.
int quic_config_defaults(QuicConfig* c) {
  memset(c, 0, sizeof *c);
  c->tls.groups[0] = TLS13_GROUP_X25519MLKEM768;
  c->tls.groups[1] = TLS13_GROUP_X25519;
  c->tls.groups[2] = TLS13_GROUP_SECP256R1;
  c->tls.group_count = 3;
  c->tls.key_share_count = 1;
  c->idle_timeout = 30000;
  c->initial_max_data = 16777216;
  c->initial_max_stream_data_bidi_local = 1048576;
  c->initial_max_stream_data_bidi_remote = 1048576;
  c->initial_max_stream_data_uni = 1048576;
  c->initial_max_streams_bidi = 128;
  c->initial_max_streams_uni = 128;
  c->max_datagram_frame_size = 65535;
  c->max_ack_delay = 25;
  c->min_ack_delay = 1000;
  c->timestamps = 1;
  c->max_udp_payload_size = 1452;
  c->stream_send_buffer_limit = 1048576;
  c->datagram_queue_entries = 256;
  c->congestion_algorithm = CONGESTION_CUBIC;
  c->cid_length = 8;
  return 0;
}

// Gives the rate-based algorithm a window of two round trips at the configured pacing rate, with
// 1000 us added to the RTT; other algorithms keep the window from congestion_init. With an RTT of
// 333000 us and 12500000 bytes per second, 2 * 334000 * 12500000 / 1000000 gives 8350000 bytes. A
// small or zero rate falls back to four datagrams. It reads cc and smoothed_rtt, so both must be
// set before the call.
static void init_rate_window(QuicConn* c) {
  if (c->cc.algorithm != CONGESTION_RATE) return;
  u64 w = 2 * (c->rtt.smoothed_rtt + 1000) * c->cc.max_pacing_rate / 1000000;
  c->cc.window = quic_max(4ull * c->cc.max_datagram_size, w);
}

// Common setup for both roles. The config is copied, but the allocator and rng are kept as
// pointers and must outlive the connection; callbacks may be null, peer may not. The return value
// is the sequence number of the first local connection id, which is 0 because the counter was just
// cleared. Role, keys and TLS are left to the two create functions.
u64 quic_conn_init(QuicConn* c, const QuicConfig* config, const Allocator* allocator, CryptoRng* rng,
                   const QuicCidCallbacks* callbacks, const NetAddress* peer, u64 now) {
  memset(c, 0, sizeof *c);
  c->config = *config;
  // zero_length_cids wins over cid_length, and a cid_length of 0 means 8. The clamped result is
  // written back to the config copy, so both places agree on the length.
  c->cid_len = config->zero_length_cids ? 0 : config->cid_length ? config->cid_length : 8;
  if (c->cid_len > QUIC_MAX_CID) c->cid_len = QUIC_MAX_CID;
  c->config.cid_length = c->cid_len;
  c->allocator = allocator;
  c->rng = rng;
  if (callbacks) c->cid_callbacks = *callbacks;
  c->start_time = c->now = c->idle_reference = now;
  c->idle_timeout = config->idle_timeout;
  c->path.peer = *peer;
  c->path.max_datagram_size = QUIC_MIN_DATAGRAM;
  c->path.probe_upper = QUIC_MIN_DATAGRAM;
  // Before a sample exists the RTT is taken as 333 ms with half of that as variance, the starting
  // values of the QUIC recovery standard. init_rate_window below already depends on the first of
  // them.
  c->rtt.smoothed_rtt = 333000;
  c->rtt.rtt_variance = 166500;
  congestion_init(&c->cc, config->congestion_algorithm, QUIC_MIN_DATAGRAM, config->max_pacing_rate,
                  config->burst_interval);
  init_rate_window(c);
  for (u32 i = 0; i < 3; i++) {
    QuicPnSpace* s = &c->spaces[i];
    // Packet number 0 is valid, so "nothing yet" has to be QUIC_NONE and not the zero left by
    // memset.
    s->largest_acked = s->largest_received = s->largest_in_last_ack = QUIC_NONE;
    s->received.max_count = 32;
    s->received.allocator = (Allocator*)allocator;
    s->crypto_acked.allocator = s->crypto_resend.allocator = s->crypto_ahead.allocator = (Allocator*)allocator;
  }
  c->max_data = config->initial_max_data;
  c->max_streams[0] = config->initial_max_streams_bidi;
  c->max_streams[1] = config->initial_max_streams_uni;
  c->key_phase_lowest_received = QUIC_NONE;
  c->ack_delay = (u64)config->max_ack_delay * 1000;
  c->peer_max_ack_delay = 25000;
  c->ack_eliciting_threshold = 1;
  c->reordering_threshold = 1;
  quic_map_init(&c->streams, (Allocator*)allocator, 64);
  c->dgram_send.max_entries = c->dgram_recv.max_entries = config->datagram_queue_entries;
  // Must come after the rng, callbacks and cid_len are stored, since the id is made from them.
  quic_conn_new_local_cid(c, 0);
  return c->local_cids[0].sequence;
}

static QuicConn* alloc_conn(const Allocator* allocator) {
  return (QuicConn*)allocator->alloc(allocator->ctx, sizeof(QuicConn), 16, 1);
}

// Builds the connection and starts the TLS handshake. A connection is returned even when TLS fails
// to start; it is then in the closing state with a CLOSED event queued, so the caller learns of
// the failure through the normal event path.
QuicConn* quic_conn_create_client(const QuicConfig* config, const Allocator* allocator, CryptoRng* rng,
                                  const QuicCidCallbacks* callbacks, const NetAddress* peer, u64 now) {
  QuicConn* c = alloc_conn(allocator);
  quic_conn_init(c, config, allocator, rng, callbacks, peer, now);
  c->is_server = 0;
  c->path.validated = 1;
  c->odcid_len = 16;
  // The client picks a random 16-byte destination id for its first packets. It serves as the
  // peer's id until the real one is known, as the input for the Initial keys, and later as the
  // value the server must echo in original_dcid.
  crypto_rng_fill(rng, c->odcid, 16);
  QuicPeerCid* p = &c->peer_cids[0];
  p->len = 16;
  memcpy(p->id, c->odcid, 16);
  p->active = 1;
  QuicPnSpace* s = &c->spaces[QUIC_SPACE_INITIAL];
  // Both ends derive the same pair of keys from this id; the client sends with the first and
  // receives with the second. quic_conn_create_server passes the two outputs the other way round.
  quic_initial_keys(c->odcid, 16, &s->tx, &s->rx);
  s->keys_ready = 1;
  quic_conn_tls_setup(c);
  if (!tls13_client_start(&c->tls)) {
    // TLS may fail without naming an alert. Alert 0 would then be reported as if it were a real
    // one, so internal_error takes its place.
    u8 alert = c->tls.alert ? c->tls.alert : (u8)TLS13_ALERT_INTERNAL_ERROR;
    quic_conn_close_error(c, QUIC_CRYPTO_ERROR + alert, QUIC_FRAME_CRYPTO);
  }
  return c;
}

// Builds the server side from the header of a client's packet: its destination id yields the
// Initial keys and its source id becomes the peer's id. The role is set in a local copy of the
// config, so the caller's config is left as it was.
QuicConn* quic_conn_create_server(const QuicConfig* config, const Allocator* allocator, CryptoRng* rng,
                                  const QuicCidCallbacks* callbacks, const QuicPacketHeader* h, u32 path_id,
                                  const NetAddress* peer, u64 now) {
  QuicConn* c = alloc_conn(allocator);
  QuicConfig cfg = *config;
  cfg.tls.is_server = 1;
  quic_conn_init(c, &cfg, allocator, rng, callbacks, peer, now);
  c->is_server = 1;
  c->path.path_id = path_id;
  c->client_dcid_len = h->dcid_len;
  memcpy(c->client_dcid, h->dcid, h->dcid_len);
  c->odcid_len = h->dcid_len;
  memcpy(c->odcid, h->dcid, h->dcid_len);
  QuicPeerCid* p = &c->peer_cids[0];
  p->len = h->scid_len;
  memcpy(p->id, h->scid, h->scid_len);
  p->active = 1;
  QuicPnSpace* s = &c->spaces[QUIC_SPACE_INITIAL];
  quic_initial_keys(h->dcid, h->dcid_len, &s->rx, &s->tx);
  s->keys_ready = 1;
  // The id that goes with a preferred address must exist before quic_conn_tls_setup, which copies
  // slot 1 into the transport parameters. Slot 0 took sequence 0 in quic_conn_init, so this one
  // gets sequence 1, as the QUIC standard requires.
  if (config->preferred_ipv4.family == NET_FAMILY_IPV4 || config->preferred_ipv6.family == NET_FAMILY_IPV6)
    quic_conn_new_local_cid(c, 1);
  quic_conn_tls_setup(c);
  return c;
}

static void free_space(QuicConn* c, QuicPnSpace* s) {
  crypto_wipe(&s->rx, sizeof s->rx);
  crypto_wipe(&s->tx, sizeof s->tx);
  quic_free(c, s->sent);
  quic_free(c, s->frames);
  quic_free(c, s->crypto_ring);
  quic_range_set_free(&s->received);
  quic_range_set_free(&s->crypto_acked);
  quic_range_set_free(&s->crypto_resend);
  quic_range_set_free(&s->crypto_ahead);
}

// Releases what the connection owns and wipes key material before its memory goes back. Null is
// accepted. Streams are freed by walking the map's slots, so that has to happen before
// quic_map_free.
void quic_conn_free(QuicConn* c) {
  if (!c) return;
  quic_conn_free_early_packets(c);
  // The mask is inclusive: a table of 64 slots has mask 63. The test of slots covers a map without
  // a table, where mask 0 would still let index 0 through.
  for (u32 i = 0; i <= c->streams.mask && c->streams.slots; i++) {
    QuicStream* s = (QuicStream*)c->streams.slots[i].value;
    if (!s) continue;
    quic_range_set_free(&s->acked);
    quic_range_set_free(&s->resend);
    quic_range_set_free(&s->received);
    quic_free(c, s->send_buffer);
    quic_free(c, s->recv_buffer);
    quic_free(c, s);
  }
  quic_map_free(&c->streams);
  for (u32 i = 0; i < 3; i++) free_space(c, &c->spaces[i]);
  crypto_wipe(&c->next_rx, sizeof c->next_rx);
  crypto_wipe(&c->prev_rx, sizeof c->prev_rx);
  if (c->tls.msg_buf) {
    // 2400 bytes is the size of an ML-KEM-768 decapsulation key. It sits behind a pointer, so
    // wiping the connection struct at the end would not reach it, and it must be cleared before
    // tls13_conn_free.
    if (c->tls.mlkem_secret) crypto_wipe(c->tls.mlkem_secret, 2400);
    tls13_conn_free(&c->tls);
  }
  quic_free(c, c->token);
  quic_free(c, c->dgram_send.data);
  quic_free(c, c->dgram_recv.data);
  quic_free(c, c->events);
  quic_free(c, c->local_params_bytes);
  // The wipe below also clears c->allocator, so the pointer is saved first for the final free.
  const Allocator* a = c->allocator;
  crypto_wipe(c, sizeof *c);
  a->free(a->ctx, c);
}

// ---------------------------------------------------------------------------------------------
// Events

void quic_conn_push_event(QuicConn* c, u32 kind, u64 value, u64 code) {
  if (c->event_count == c->event_capacity) {
    u32 cap = c->event_capacity ? 2 * c->event_capacity : 32;
    QuicEvent* e = (QuicEvent*)quic_alloc(c, (u64)cap * sizeof(QuicEvent), 0);
    // Unrolls the old ring so that the oldest event lands at index 0. With capacity 32 and head
    // 30, e[0] comes from slot 30 and e[2] from slot 0. On the first allocation the count is 0, so
    // the modulo by a zero capacity is not evaluated.
    for (u32 i = 0; i < c->event_count; i++) e[i] = c->events[(c->event_head + i) % c->event_capacity];
    quic_free(c, c->events);
    c->events = e;
    c->event_capacity = cap;
    c->event_head = 0;
  }
  // The capacity is a power of two.
  QuicEvent* e = &c->events[(c->event_head + c->event_count) & (c->event_capacity - 1)];
  memset(e, 0, sizeof *e);
  e->kind = kind;
  e->value = value;
  e->code = code;
  c->event_count++;
}

// Hands out the oldest event, or returns 0 and leaves out untouched when the queue is empty.
int quic_conn_poll_event(QuicConn* c, QuicEvent* out) {
  if (!c->event_count) return 0;
  *out = c->events[c->event_head];
  c->event_head = (c->event_head + 1) & (c->event_capacity - 1);
  c->event_count--;
  if (out->kind == QUIC_EVENT_STREAM_READABLE) {
    // The queued event stands for the stream's readable_event flag, so taking it clears the flag.
    // The stream may have been closed since the event was pushed, hence the lookup by id and the
    // null test.
    QuicStream* s = (QuicStream*)quic_map_find(&c->streams, out->value);
    if (s) s->readable_event = 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Closing

static void copy_reason(QuicConn* c, const char* reason) {
  c->reason_len = 0;
  if (!reason) return;
  u32 n = 0;
  while (n < 64 && reason[n]) n++;
  memcpy(c->reason, reason, n);
  c->reason_len = n;
}

// The closing period lasts three probe timeouts counted from c->now, so c->now has to be current.
// With a probe timeout of 100000 us the state is held for 300000 us, after which
// quic_conn_on_timeout moves it to closed.
static void enter_closing(QuicConn* c, u64 code, u32 app) {
  c->state = QUIC_STATE_CLOSING;
  c->error_code = code;
  c->application_close = app;
  c->send_close = 1;
  c->close_repeats = 8;
  c->closing_deadline = c->now + 3 * quic_conn_pto_ack_delay(c);
}

// The first close wins: once the state is closing or later, the call does nothing, so the stored
// code and reason are not overwritten and no second CLOSED event is queued.
void quic_conn_close(QuicConn* c, u64 app_error, const char* reason) {
  if (c->state >= QUIC_STATE_CLOSING) return;
  copy_reason(c, reason);
  c->close_reason = QUIC_CLOSE_APPLICATION;
  enter_closing(c, app_error, 1);
  quic_conn_push_event(c, QUIC_EVENT_CLOSED, 0, app_error);
  // Marks the event just pushed as carrying an application code. quic_conn_close_error leaves the
  // flag at 0, which is how a reader of events tells the two number spaces apart.
  c->events[(c->event_head + c->event_count - 1) % c->event_capacity].flag = 1;
}

void quic_conn_close_error(QuicConn* c, u64 transport_error, u64 frame_type) {
  if (c->state >= QUIC_STATE_CLOSING) return;
  c->reason_len = 0;
  c->close_reason = QUIC_CLOSE_TRANSPORT;
  c->error_frame_type = frame_type;
  enter_closing(c, transport_error, 0);
  quic_conn_push_event(c, QUIC_EVENT_CLOSED, 0, transport_error);
}

// Draining sends nothing more, so a pending close packet is cancelled and the three-timeout period
// starts again. When this side had already begun closing, its CLOSED event is in the queue and a
// second one is not pushed.
void quic_conn_enter_draining(QuicConn* c, u64 code, u32 app) {
  if (c->state >= QUIC_STATE_DRAINING) return;
  int was_closing = c->state == QUIC_STATE_CLOSING;
  c->state = QUIC_STATE_DRAINING;
  c->send_close = 0;
  c->closing_deadline = c->now + 3 * quic_conn_pto_ack_delay(c);
  if (!was_closing) {
    quic_conn_push_event(c, QUIC_EVENT_CLOSED, 0, code);
    c->events[(c->event_head + c->event_count - 1) % c->event_capacity].flag = app;
  }
}

// ---------------------------------------------------------------------------------------------
// Timers

static u64 idle_limit(const QuicConn* c) {
  return quic_max(c->idle_timeout * 1000, 3 * quic_conn_pto_ack_delay(c));
}

// Returns the earliest time at which quic_conn_on_timeout has work, or QUIC_NONE for none. While
// closing or draining, the closing deadline replaces the other timers. The result can lie in the
// past, which means the work is already due.
u64 quic_conn_next_timeout(const QuicConn* c) {
  if (c->state == QUIC_STATE_CLOSED) return QUIC_NONE;
  if (c->state >= QUIC_STATE_CLOSING) return c->closing_deadline;
  u64 t = QUIC_NONE;
  // A stored time of 0 means the timer is not set, so it is skipped instead of winning as the
  // smallest value.
  auto take = [&](u64 v) {
    if (v && v < t) t = v;
  };
  u64 loss = 0;
  for (u32 i = 0; i < 3; i++) {
    u64 l = c->spaces[i].loss_time;
    if (l && (!loss || l < loss)) loss = l;
  }
  // A pending loss time in some packet number space takes the place of the probe timeout; the
  // probe deadline counts only when no space waits to declare a loss.
  if (loss) {
    take(loss);
  } else {
    u32 sp;
    take(quic_conn_pto_deadline(c, &sp));
  }
  for (u32 i = 0; i < 3; i++) take(c->spaces[i].ack_deadline);
  if (c->idle_timeout) take(c->idle_reference + idle_limit(c));
  if (c->path.validating) take(c->path.validation_deadline);
  take(c->pacing_next_send);
  if (c->prev_rx.valid) take(c->prev_rx_discard_time);
  // A probe whose time has come is left out, since reporting a past time would wake the caller
  // again and again while the probe waits to be sent.
  if (c->path.probe_size && !c->path.probe_in_flight && c->handshake_confirmed && c->path.next_probe_time > c->now)
    take(c->path.next_probe_time);
  return t;
}

// Runs the timers that are due at now. Closing and idle expiry are settled first because they end
// the connection; the remaining steps assume it is still live.
void quic_conn_on_timeout(QuicConn* c, u64 now) {
  c->now = now;
  if (c->state == QUIC_STATE_CLOSED) return;
  if (c->state >= QUIC_STATE_CLOSING) {
    if (now >= c->closing_deadline) c->state = QUIC_STATE_CLOSED;
    return;
  }
  // Idle expiry goes straight to closed, with no closing period and no close packet, because
  // send_close stays unset. The CLOSED event is the only notice.
  if (c->idle_timeout && now >= c->idle_reference + idle_limit(c)) {
    c->state = QUIC_STATE_CLOSED;
    c->close_reason = QUIC_CLOSE_IDLE;
    quic_conn_push_event(c, QUIC_EVENT_CLOSED, 0, 0);
    return;
  }
  if (c->pacing_next_send && now >= c->pacing_next_send) c->pacing_next_send = 0;
  if (c->prev_rx.valid && now >= c->prev_rx_discard_time) crypto_wipe(&c->prev_rx, sizeof c->prev_rx);
  quic_conn_path_timeout(c, now);
  // The path timers can close the connection, and the loss timer must not run on one that is
  // closing.
  if (c->state >= QUIC_STATE_CLOSING) return;
  quic_conn_loss_timer(c, now);
}

// ---------------------------------------------------------------------------------------------
// Statistics and congestion settings

int quic_conn_path_stats(QuicConn* c, u64 now, u64 horizon, QuicPathStats* out) {
  memset(out, 0, sizeof *out);
  out->window = c->cc.window;
  out->bytes_in_flight = c->cc.bytes_in_flight;
  out->pacing_rate = congestion_pacing_rate(&c->cc, &c->rtt);
  out->bandwidth = c->cc.algorithm == CONGESTION_RATE ? c->cc.bandwidth : 0;
  out->send_allowance = congestion_send_allowance(&c->cc, &c->rtt, now, horizon);
  const QuicDatagramQueue* q = &c->dgram_send;
  // Bytes occupied in the ring, length prefixes included, not pure payload. With capacity 1000,
  // read 900 and write 100 the result is 200. When read equals write the count decides: zero
  // entries means empty, otherwise the ring is full and the formula gives the whole capacity.
  out->datagram_bytes_queued = q->count ? (q->write > q->read ? q->write - q->read : q->write + q->capacity - q->read) : 0;
  out->smoothed_rtt = c->rtt.smoothed_rtt;
  out->rate_phase = c->cc.phase;
  out->rate_limited = c->cc.limited;
  out->established = c->state == QUIC_STATE_ESTABLISHED;
  return out->established;
}

// Switches the algorithm on a live connection. congestion_init starts the state afresh, but
// packets already sent will still be acknowledged or lost, so the in-flight and delivered counters
// are carried over to keep those later updates consistent. The rate window is then computed from
// the current smoothed RTT.
void quic_conn_set_congestion(QuicConn* c, u32 algorithm, u64 max_pacing_rate, u32 burst_interval) {
  u64 in_flight = c->cc.bytes_in_flight, delivered = c->cc.delivered, until = c->cc.app_limited_until;
  congestion_init(&c->cc, algorithm, c->cc.max_datagram_size, max_pacing_rate, burst_interval);
  c->cc.bytes_in_flight = in_flight;
  c->cc.delivered = delivered;
  c->cc.app_limited_until = until;
  init_rate_window(c);
}

// Marks what is in flight now as sent without enough data to fill the path. With 50000 bytes
// delivered and 12000 in flight the mark is 62000. Zero stands for "no mark", so a result of 0 is
// stored as 1.
void quic_conn_mark_app_limited(QuicConn* c) {
  u64 mark = c->cc.delivered + c->cc.bytes_in_flight;
  c->cc.app_limited_until = mark ? mark : 1;
}

// ---------------------------------------------------------------------------------------------
// TLS integration and transport parameters

void quic_conn_tls_setup(QuicConn* c) {
  const QuicConfig* cfg = &c->config;
  QuicTransportParams* p = &c->local_params;
  memset(p, 0, sizeof *p);
  // Exponent 3 means delays travel in units of 8 us. quic_conn_write_ack shifts by the same 3, so
  // the two must change together.
  p->ack_delay_exponent = 3;
  p->max_idle_timeout = cfg->idle_timeout;
  p->max_udp_payload_size = quic_max(cfg->max_udp_payload_size, QUIC_MIN_DATAGRAM);
  p->initial_max_data = cfg->initial_max_data;
  p->initial_max_stream_data_bidi_local = cfg->initial_max_stream_data_bidi_local;
  p->initial_max_stream_data_bidi_remote = cfg->initial_max_stream_data_bidi_remote;
  p->initial_max_stream_data_uni = cfg->initial_max_stream_data_uni;
  p->initial_max_streams_bidi = cfg->initial_max_streams_bidi;
  p->initial_max_streams_uni = cfg->initial_max_streams_uni;
  p->max_ack_delay = cfg->max_ack_delay;
  p->active_connection_id_limit = 8;
  p->max_datagram_frame_size = cfg->max_datagram_frame_size;
  p->disable_active_migration = cfg->disable_active_migration;
  if (cfg->min_ack_delay) {
    p->min_ack_delay = cfg->min_ack_delay;
    p->has_min_ack_delay = 1;
  }
  if (cfg->timestamps) p->timestamps = 3;
  p->initial_scid_len = c->local_cids[0].len;
  memcpy(p->initial_scid, c->local_cids[0].id, c->local_cids[0].len);
  p->has_initial_scid = 1;
  if (c->is_server) {
    // After a Retry the client's first DCID (odcid) differs from the one its Initials now carry.
    p->original_dcid_len = c->odcid_len;
    memcpy(p->original_dcid, c->odcid, c->odcid_len);
    p->has_original_dcid = 1;
    if (c->retry_accepted) {
      p->retry_scid_len = c->retry_scid_len;
      memcpy(p->retry_scid, c->retry_scid, c->retry_scid_len);
      p->has_retry_scid = 1;
    }
    memcpy(p->stateless_reset_token, c->local_cids[0].reset_token, 16);
    p->has_stateless_reset_token = 1;
    const NetAddress* v4 = &cfg->preferred_ipv4;
    const NetAddress* v6 = &cfg->preferred_ipv6;
    if (v4->family == NET_FAMILY_IPV4 || v6->family == NET_FAMILY_IPV6) {
      // An address family that is not configured keeps the zeros from memset. Both addresses share
      // the id and reset token of slot 1.
      p->has_preferred_address = 1;
      if (v4->family == NET_FAMILY_IPV4) {
        memcpy(p->preferred_ipv4, v4->address, 4);
        p->preferred_ipv4_port = v4->port;
      }
      if (v6->family == NET_FAMILY_IPV6) {
        memcpy(p->preferred_ipv6, v6->address, 16);
        p->preferred_ipv6_port = v6->port;
      }
      p->preferred_cid_len = c->local_cids[1].len;
      memcpy(p->preferred_cid, c->local_cids[1].id, c->local_cids[1].len);
      memcpy(p->preferred_reset_token, c->local_cids[1].reset_token, 16);
    }
  }
  c->local_params_bytes = (u8*)quic_alloc(c, QUIC_TP_BUFFER, 0);
  c->local_params_len = quic_tp_encode(p, c->is_server, c->local_params_bytes, QUIC_TP_BUFFER);
  Tls13Config tc = cfg->tls;
  tc.is_server = c->is_server;
  tc.transport_params = c->local_params_bytes;
  tc.transport_params_len = c->local_params_len;
  tls13_conn_init(&c->tls, &tc, c->rng, c->allocator);
}

// Moves secrets TLS has just produced into the packet number spaces; index 0 holds the handshake
// secret, index 1 the application secret. The next receive keys are derived at once, ready for a
// key update by the peer. A space counts as ready when both directions are valid, so a single
// direction is not enough.
static void install_keys(QuicConn* c) {
  Tls13Conn* t = &c->tls;
  u16 suite = t->suite;
  QuicPnSpace* hs = &c->spaces[QUIC_SPACE_HANDSHAKE];
  QuicPnSpace* app = &c->spaces[QUIC_SPACE_APPLICATION];
  if (t->read_ready & TLS13_READY_HANDSHAKE) quic_keys_from_secret(&hs->rx, suite, t->read_secrets[0]);
  if (t->write_ready & TLS13_READY_HANDSHAKE) quic_keys_from_secret(&hs->tx, suite, t->write_secrets[0]);
  if (t->read_ready & TLS13_READY_APPLICATION) {
    quic_keys_from_secret(&app->rx, suite, t->read_secrets[1]);
    quic_keys_update(&c->next_rx, &app->rx);
  }
  if (t->write_ready & TLS13_READY_APPLICATION) quic_keys_from_secret(&app->tx, suite, t->write_secrets[1]);
  for (u32 i = 1; i < 3; i++)
    if (c->spaces[i].rx.valid && c->spaces[i].tx.valid) c->spaces[i].keys_ready = 1;
  // Clearing the flags makes a secret install once. Otherwise further CRYPTO data after a key
  // update would put the first generation of application keys back.
  t->read_ready = t->write_ready = 0;
}

// Feeds handshake bytes to TLS and acts on the outcome. Returns 0 when the connection is closing
// afterwards, whether TLS or the peer's transport parameters caused it.
int quic_conn_tls_input(QuicConn* c, u32 level, const u8* data, u32 len) {
  if (!tls13_input(&c->tls, level, data, len)) {
    u8 alert = c->tls.alert ? c->tls.alert : (u8)TLS13_ALERT_INTERNAL_ERROR;
    quic_conn_close_error(c, QUIC_CRYPTO_ERROR + alert, QUIC_FRAME_CRYPTO);
    return 0;
  }
  install_keys(c);
  // quic_conn_apply_peer_params also returns 1 when no parameters have arrived, so
  // peer_params_applied is tested too; a handshake without them does not establish the connection.
  if (quic_conn_apply_peer_params(c) && c->tls.handshake_done && c->state == QUIC_STATE_HANDSHAKING &&
      c->peer_params_applied) {
    c->state = QUIC_STATE_ESTABLISHED;
    if (c->is_server) {
      // For a server a complete handshake is a confirmed one, so it drops the handshake space now
      // and tells the client with HANDSHAKE_DONE. The client waits for that frame in
      // quic_conn_on_frames.
      c->handshake_confirmed = 1;
      c->handshake_done_pending = 1;
      quic_conn_discard_space(c, QUIC_SPACE_HANDSHAKE);
      if (c->new_token_len) c->new_token_pending = 1;
    }
    if (!c->connected_event_sent) {
      c->connected_event_sent = 1;
      quic_conn_push_event(c, QUIC_EVENT_CONNECTED, 0, 0);
    }
  }
  return c->state < QUIC_STATE_CLOSING;
}

// Decodes and checks the peer's parameters once, then applies them. Returns 0 only after closing
// the connection; 1 also covers "not here yet" and "already done".
int quic_conn_apply_peer_params(QuicConn* c) {
  if (c->peer_params_applied || !c->tls.peer_transport_params_len) return 1;
  QuicTransportParams* p = &c->peer_params;
  int ok = quic_tp_decode(c->tls.peer_transport_params, c->tls.peer_transport_params_len, !c->is_server, p);
  const QuicPeerCid* cur = &c->peer_cids[0];
  // The ids seen in unprotected packet headers must match those the peer put in its TLS-protected
  // parameters, so a changed id is detected. For a client, a retry_scid must be present exactly
  // when a Retry was accepted.
  if (ok) ok = p->initial_scid_len == cur->len && memcmp(p->initial_scid, cur->id, cur->len) == 0;
  if (ok && !c->is_server) {
    ok = p->original_dcid_len == c->odcid_len && memcmp(p->original_dcid, c->odcid, c->odcid_len) == 0;
    if (ok && c->retry_accepted)
      ok = p->has_retry_scid && p->retry_scid_len == c->retry_scid_len &&
           memcmp(p->retry_scid, c->retry_scid, c->retry_scid_len) == 0;
    else if (ok)
      ok = !p->has_retry_scid;
  }
  if (!ok) {
    quic_conn_close_error(c, QUIC_TRANSPORT_PARAMETER_ERROR, QUIC_FRAME_CRYPTO);
    return 0;
  }
  if (!c->is_server && p->has_stateless_reset_token) {
    memcpy(c->peer_cids[0].reset_token, p->stateless_reset_token, 16);
    c->peer_cids[0].token_valid = 1;
  }
  // Must be set before quic_conn_issue_cids below, which returns early without it.
  c->peer_params_applied = 1;
  c->peer_max_data = p->initial_max_data;
  c->peer_max_streams[0] = p->initial_max_streams_bidi;
  c->peer_max_streams[1] = p->initial_max_streams_uni;
  c->peer_max_ack_delay = p->max_ack_delay * 1000;
  // The search stops at the smaller of the two limits, yet not below the minimum datagram: a peer
  // limit of 65527 and a local 1452 give 1452.
  u64 upper = quic_min(p->max_udp_payload_size, c->config.max_udp_payload_size);
  c->path.probe_upper = (u32)quic_max(upper, QUIC_MIN_DATAGRAM);
  quic_pmtu_search_start(c);
  u64 local = c->config.idle_timeout, peer = p->max_idle_timeout;
  // Zero means no timeout on that side, so the other side's value applies: 30000 and 0 give 30000,
  // 30000 and 10000 give 10000.
  c->idle_timeout = !local ? peer : !peer ? local : quic_min(local, peer);
  quic_conn_issue_cids(c);
  return 1;
}

// Picks the next probe size halfway between the confirmed size and the upper bound: 1200 and 1452
// give 1200 + 253 / 2 = 1326. Once the bounds are at most one byte apart, probe_size 0 ends the
// search.
void quic_pmtu_search_start(QuicConn* c) {
  QuicPath* p = &c->path;
  u32 cur = p->max_datagram_size, up = p->probe_upper;
  if (up > cur + 1) {
    p->probe_failures = 0;
    p->probe_size = cur + (up - cur + 1) / 2;
    p->next_probe_time = c->now;
  } else {
    p->probe_size = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Connection ids

void quic_conn_new_local_cid(QuicConn* c, u32 slot) {
  QuicLocalCid* l = &c->local_cids[slot];
  memset(l, 0, sizeof *l);
  if (c->cid_callbacks.generate) {
    c->cid_callbacks.generate(c->cid_callbacks.user, c, l, l->reset_token);
  } else {
    l->len = (u8)c->cid_len;
    crypto_rng_fill(c->rng, l->id, l->len);
    crypto_rng_fill(c->rng, l->reset_token, 16);
  }
  l->sequence = c->next_local_sequence++;
  l->active = 1;
}

// Fills free slots up to the peer's limit and queues NEW_CONNECTION_ID for them. With a limit of 4
// and one active id, three more are made. Zero-length ids cannot be told apart, so none are
// issued.
void quic_conn_issue_cids(QuicConn* c) {
  if (!c->cid_len || !c->peer_params_applied) return;
  u32 active = 0;
  for (u32 i = 0; i < QUIC_CID_SLOTS; i++) active += c->local_cids[i].active;
  u64 limit = quic_min(c->peer_params.active_connection_id_limit, QUIC_CID_SLOTS);
  for (u32 i = 0; i < QUIC_CID_SLOTS && active < limit; i++) {
    if (c->local_cids[i].active) continue;
    quic_conn_new_local_cid(c, i);
    c->local_cids[i].pending = 1;
    active++;
    c->cid_frames_pending = 1;
  }
}

// cid is a length byte followed by the id bytes; the dcid of the retire handler below has the same
// layout.
int quic_conn_owns_cid(const QuicConn* c, const u8* cid) {
  for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
    const QuicLocalCid* l = &c->local_cids[i];
    if (l->active && l->len == cid[0] && memcmp(l->id, cid + 1, l->len) == 0) return 1;
  }
  return 0;
}

u64 quic_conn_on_retire_connection_id(QuicConn* c, u64 q, const u8* dcid) {
  // A sequence that was not handed out yet cannot be retired. One that was retired before matches
  // no active slot and is ignored, as a repeated frame may bring it.
  if (q >= c->next_local_sequence) return QUIC_PROTOCOL_VIOLATION;
  for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
    QuicLocalCid* l = &c->local_cids[i];
    if (!l->active || l->sequence != q) continue;
    // A packet may not retire the very id it was addressed to.
    if (l->len == dcid[0] && memcmp(l->id, dcid + 1, l->len) == 0) return QUIC_PROTOCOL_VIOLATION;
    if (c->cid_callbacks.retire) c->cid_callbacks.retire(c->cid_callbacks.user, c, l);
    l->active = 0;
    l->pending = 0;
  }
  quic_conn_issue_cids(c);
  return 0;
}

// Stores an id offered by the peer and applies its retire_prior_to. Returns 0 or the transport
// error to close with.
u64 quic_conn_on_new_connection_id(QuicConn* c, const QuicFrame* f) {
  if (quic_peer_cid(c)->len == 0) return QUIC_PROTOCOL_VIOLATION;
  for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
    QuicPeerCid* p = &c->peer_cids[i];
    if (!p->active && !p->retire_pending) continue;
    int same_id = p->len == f->cid_len && memcmp(p->id, f->cid, f->cid_len) == 0;
    if (p->sequence == f->sequence) {
      // A repeated frame with equal contents is harmless and ends here. The token is compared only
      // if one is stored, since the id from the handshake may have come without one.
      if (same_id && (!p->token_valid || memcmp(p->reset_token, f->reset_token, 16) == 0)) return 0;
      return QUIC_PROTOCOL_VIOLATION;
    }
    if (same_id) return QUIC_PROTOCOL_VIOLATION;
  }
  QuicPeerCid* slot = nullptr;
  for (u32 i = 0; i < QUIC_CID_SLOTS && !slot; i++)
    if (!c->peer_cids[i].active && !c->peer_cids[i].retire_pending && i != c->peer_cid_index)
      slot = &c->peer_cids[i];
  if (!slot) return QUIC_CONNECTION_ID_LIMIT_ERROR;
  memset(slot, 0, sizeof *slot);
  slot->len = f->cid_len;
  memcpy(slot->id, f->cid, f->cid_len);
  slot->sequence = f->sequence;
  // The id arrived late, after the peer had asked for everything below a higher number to be
  // retired. It is not used, but its retirement still has to be sent.
  if (f->sequence < c->largest_retire_prior_to) {
    slot->retire_pending = 1;
    c->cid_frames_pending = 1;
    return 0;
  }
  memcpy(slot->reset_token, f->reset_token, 16);
  slot->token_valid = 1;
  slot->active = 1;
  // The new id is already active here, so it can replace a current id that is now retired. With
  // retire_prior_to 3, active ids 0, 1 and 2 are marked for retirement.
  if (f->retire_prior_to > c->largest_retire_prior_to) {
    c->largest_retire_prior_to = f->retire_prior_to;
    for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
      QuicPeerCid* p = &c->peer_cids[i];
      if (p->active && p->sequence < f->retire_prior_to) {
        p->active = 0;
        p->retire_pending = 1;
        c->cid_frames_pending = 1;
      }
    }
    if (!quic_peer_cid(c)->active && !quic_conn_use_next_peer_cid(c)) return QUIC_PROTOCOL_VIOLATION;
  }
  return 0;
}

// Switches to another usable peer id and retires the one in use if it was still active. Returns 0
// and changes nothing when there is no spare.
int quic_conn_use_next_peer_cid(QuicConn* c) {
  for (u32 i = 0; i < QUIC_CID_SLOTS; i++) {
    QuicPeerCid* p = &c->peer_cids[i];
    if (i == c->peer_cid_index || !p->active || p->retire_pending || p->sequence < c->largest_retire_prior_to)
      continue;
    QuicPeerCid* old = quic_peer_cid(c);
    if (old->active) {
      old->active = 0;
      old->retire_pending = 1;
      c->cid_frames_pending = 1;
    }
    c->peer_cid_index = i;
    return 1;
  }
  return 0;
}

// Starts a key update from this side; without application send keys it does nothing. Send and
// receive keys advance together, and the phase bit flips with them.
void quic_conn_force_key_update(QuicConn* c) {
  QuicPnSpace* app = &c->spaces[QUIC_SPACE_APPLICATION];
  if (!app->tx.valid) return;
  QuicKeys next;
  quic_keys_update(&next, &app->tx);
  app->tx = next;
  crypto_wipe(&next, sizeof next);
  c->key_phase ^= 1;
  c->key_phase_first_sent = app->next_pn;
  // The peer's answer arrives under the next receive keys; the current ones stay as previous.
  c->prev_rx = app->rx;
  // Packets the peer sent before it saw the new phase can still arrive, so the old receive keys
  // are kept for three probe timeouts.
  c->prev_rx_discard_time = c->now + 3 * quic_conn_pto_ack_delay(c);
  app->rx = c->next_rx;
  quic_keys_update(&c->next_rx, &app->rx);
  c->key_phase_lowest_received = QUIC_NONE;
}
