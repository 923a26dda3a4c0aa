// Streams with flow control, and the DATAGRAM queues.
#include "lib/quic/conn/quic_conn_internal.h"

// Moves stream bytes between the application and the connection under flow control, and queues
// DATAGRAM payloads in a byte ring. Received data enters through quic_stream_on_data, which checks
// the limits before it touches a buffer, and leaves through quic_conn_stream_read, which opens the
// windows again. Written bytes stay in the send ring until acked_offset passes them. A stream with
// something to send is linked into the connection's send list. quic_stream_try_close frees a
// stream once its directions are settled, so a stream pointer must not be used after that call.
static int is_local(const QuicConn* c, u64 id) { return (id & 1) == c->is_server; }
// Bit 0 of an id tells who opened the stream, bit 1 whether it is unidirectional, and the rest is
// the index: id 7 is index 1 of the server's unidirectional streams.
static int is_uni(u64 id) { return (id >> 1) & 1; }
// Doubling from 4096 keeps a capacity a power of two, which the `offset & (capacity - 1)` masks
// depend on. A need of 5000 on an empty ring gives 8192.
static u32 grow_capacity(u32 cap, u64 need) {
  u64 n = cap ? cap : 4096;
  while (n < need) n *= 2;
  return (u32)n;
}

// Moves the live offsets [from, to) of a ring into a new one of capacity `cap`.
static u8* regrow(QuicConn* c, u8* old, u32 old_cap, u32 cap, u64 from, u64 to) {
  u8* fresh = (u8*)quic_alloc(c, cap, 0);
  for (u64 o = from; o < to;) {
    u32 a = (u32)(o & (old_cap - 1)), b = (u32)(o & (cap - 1));
    // An offset can sit at different positions in the two rings, so a copy stops where either one
    // wraps. Moving [4000, 5000) from 4096 to 8192 bytes copies 96 bytes, then 904 from old
    // position 0 to new position 4096.
    u64 n = quic_min(quic_min(to - o, old_cap - a), cap - b);
    memcpy(fresh + b, old + a, n);
    o += n;
  }
  quic_free(c, old);
  return fresh;
}

QuicStream* quic_stream_create(QuicConn* c, u64 id) {
  QuicStream* s = (QuicStream*)quic_alloc(c, sizeof(QuicStream), 1);
  s->id = id;
  s->local = is_local(c, id);
  const QuicTransportParams* p = &c->peer_params;
  const QuicConfig* cfg = &c->config;
  if (is_uni(id)) {
    s->peer_limit = p->initial_max_stream_data_uni;
    s->recv_window = cfg->initial_max_stream_data_uni;
  } else if (s->local) {
    // The peer's parameters are named from its own side: a stream opened here is "remote" to the
    // peer, so its remote limit bounds our sending, while our local limit bounds our receiving.
    s->peer_limit = p->initial_max_stream_data_bidi_remote;
    s->recv_window = cfg->initial_max_stream_data_bidi_local;
  } else {
    s->peer_limit = p->initial_max_stream_data_bidi_local;
    s->recv_window = cfg->initial_max_stream_data_bidi_remote;
  }
  s->recv_limit = s->recv_window;
  // QUIC_NONE means the end of the stream is not yet known.
  s->final_size = QUIC_NONE;
  s->acked.allocator = s->resend.allocator = s->received.allocator = (Allocator*)c->allocator;
  quic_map_put(&c->streams, id, s);
  return s;
}

void quic_stream_free(QuicConn* c, QuicStream* s) {
  quic_map_remove(&c->streams, s->id);
  // Must come before the stream is freed, because its neighbours in the send list point at it.
  quic_stream_unschedule(c, s);
  quic_range_set_free(&s->acked);
  quic_range_set_free(&s->resend);
  quic_range_set_free(&s->received);
  quic_free(c, s->send_buffer);
  quic_free(c, s->recv_buffer);
  quic_free(c, s);
}

// Appends to the tail, so streams are linked in the order they asked. One that is already queued
// keeps its place; linking it twice would corrupt the list.
void quic_stream_schedule(QuicConn* c, QuicStream* s) {
  if (s->queued) return;
  s->queued = 1;
  s->next = nullptr;
  s->prev = c->send_tail;
  if (c->send_tail)
    c->send_tail->next = s;
  else
    c->send_head = s;
  c->send_tail = s;
}

void quic_stream_unschedule(QuicConn* c, QuicStream* s) {
  if (!s->queued) return;
  if (s->prev)
    s->prev->next = s->next;
  else
    c->send_head = s->next;
  if (s->next)
    s->next->prev = s->prev;
  else
    c->send_tail = s->prev;
  s->next = s->prev = nullptr;
  s->queued = 0;
}

// Null with *err at 0 means the id was opened earlier and its stream is gone, so a late frame can
// be told apart from a protocol error.
QuicStream* quic_stream_get(QuicConn* c, u64 id, u64* err) {
  *err = 0;
  QuicStream* s = (QuicStream*)quic_map_find(&c->streams, id);
  if (s) return s;
  u32 kind = is_uni(id);
  u64 index = id >> 2;
  if (!is_local(c, id)) {
    if (index < c->next_peer_stream[kind]) return nullptr;
    // Checked before the loop below, so the limit also bounds how many streams one frame can
    // create.
    if (index >= c->max_streams[kind]) {
      *err = QUIC_STREAM_LIMIT_ERROR;
      return nullptr;
    }
    // Using an index opens the lower unopened ones of its kind as well. With next at 2 and index
    // 4, streams 2, 3 and 4 are created, and `s` ends as the requested one.
    for (u64 i = c->next_peer_stream[kind]; i <= index; i++) {
      u64 sid = (i << 2) | ((u64)kind << 1) | (c->is_server ? 0 : 1);
      s = quic_stream_create(c, sid);
      quic_conn_push_event(c, QUIC_EVENT_STREAM_OPENED, sid, 0);
    }
    c->next_peer_stream[kind] = index + 1;
    return s;
  }
  if (index >= c->next_local_stream[kind]) *err = QUIC_STREAM_STATE_ERROR;
  return nullptr;
}

static void push_readable(QuicConn* c, QuicStream* s) {
  // While the flag is set no second event is pushed, so a burst of frames yields one notification.
  if (s->readable_event) return;
  s->readable_event = 1;
  quic_conn_push_event(c, QUIC_EVENT_STREAM_READABLE, s->id, 0);
}

// Returns 0 or a transport error code. Duplicate and out-of-order data are accepted.
u64 quic_stream_on_data(QuicConn* c, QuicStream* s, u64 o, const u8* data, u32 n, u32 fin) {
  u64 e = o + n;
  // The end may be set once: a fin below data already seen is an error, as is later data beyond
  // the end or a fin that moves it.
  if (s->final_size == QUIC_NONE) {
    if (fin && e < s->highest_received) return QUIC_FINAL_SIZE_ERROR;
  } else if (e > s->final_size || (fin && e != s->final_size)) {
    return QUIC_FINAL_SIZE_ERROR;
  }
  if (e > s->recv_limit) return QUIC_FLOW_CONTROL_ERROR;
  // Only growth of the highest offset uses connection credit, so retransmissions and filled gaps
  // cost nothing. With highest at 1000, a frame covering 800 to 1500 is charged 500.
  if (e > s->highest_received) {
    if (c->bytes_received + (e - s->highest_received) > c->max_data) return QUIC_FLOW_CONTROL_ERROR;
    c->bytes_received += e - s->highest_received;
  }
  if (fin) s->final_size = e;
  // After a peer reset the bytes still count against the limits above, but are not stored.
  if (s->peer_reset) return 0;
  if (e > s->read_offset) {
    // The ring has to span from the read offset to the end of this frame, gaps included.
    if (s->recv_capacity < e - s->read_offset) {
      u32 cap = grow_capacity(s->recv_capacity, e - s->read_offset);
      if (s->recv_buffer)
        s->recv_buffer = regrow(c, s->recv_buffer, s->recv_capacity, cap, s->read_offset, s->highest_received);
      else
        s->recv_buffer = (u8*)quic_alloc(c, cap, 0);
      s->recv_capacity = cap;
    }
    // Bytes the application has already read are skipped, since their ring positions may hold
    // newer data.
    u64 from = quic_max(o, s->read_offset);
    for (u64 x = from; x < e;) {
      u32 at = (u32)(x & (s->recv_capacity - 1));
      u64 k = quic_min(e - x, s->recv_capacity - at);
      memcpy(s->recv_buffer + at, data + (x - o), k);
      x += k;
    }
    quic_range_set_add(&s->received, from, e);
  }
  // Updated only now, because regrow above takes the old value as the end of the live bytes.
  if (e > s->highest_received) s->highest_received = e;
  // The second test covers a fin with no unread bytes before it, so the reader still learns that
  // the stream ended.
  if ((s->received.count && s->received.ranges[0].start <= s->read_offset) || s->final_size == s->read_offset)
    push_readable(c, s);
  return 0;
}

int quic_conn_open_stream(QuicConn* c, u32 bidirectional, u64* out_id) {
  // Streams may open before the handshake ends, but only with the peer's parameters applied, since
  // quic_stream_create copies the send limits from them.
  if (!(c->state == QUIC_STATE_ESTABLISHED || (c->state == QUIC_STATE_HANDSHAKING && c->peer_params_applied))) return 0;
  u32 kind = bidirectional ? 0 : 1;
  if (c->next_local_stream[kind] >= c->peer_max_streams[kind]) return 0;
  // A server opening its third unidirectional stream gets (2 << 2) | 2 | 1 = 11.
  u64 id = (c->next_local_stream[kind]++ << 2) | ((u64)kind << 1) | c->is_server;
  quic_stream_create(c, id);
  *out_id = id;
  return 1;
}

// Returns how many bytes were accepted, which can be fewer than `n`; the caller has to offer the
// rest again, together with its fin.
u32 quic_conn_stream_write(QuicConn* c, u64 id, const void* data, u32 n, u32 fin) {
  QuicStream* s = (QuicStream*)quic_map_find(&c->streams, id);
  if (!s || (is_uni(id) && !s->local) || s->fin_requested || s->reset_requested || c->state >= QUIC_STATE_CLOSING)
    return 0;
  // Sent but unacknowledged bytes still take room, because they may need sending again. With a
  // limit of 100 and 70 used, a write of 50 takes 30.
  u64 used = s->write_offset - s->acked_offset;
  u64 limit = c->config.stream_send_buffer_limit;
  u64 room = limit > used ? limit - used : 0;
  u32 k = (u32)quic_min(n, room);
  if (k) {
    if (s->send_capacity < used + k) {
      u32 cap = grow_capacity(s->send_capacity, used + k);
      if (s->send_buffer)
        s->send_buffer = regrow(c, s->send_buffer, s->send_capacity, cap, s->acked_offset, s->write_offset);
      else
        s->send_buffer = (u8*)quic_alloc(c, cap, 0);
      s->send_capacity = cap;
    }
    for (u32 x = 0; x < k;) {
      u32 at = (u32)((s->write_offset + x) & (s->send_capacity - 1));
      u32 m = (u32)quic_min(k - x, s->send_capacity - at);
      memcpy(s->send_buffer + at, (const u8*)data + x, m);
      x += m;
    }
    s->write_offset += k;
  }
  // A fin counts only when the whole write fitted, otherwise the stream would end before the
  // remaining bytes. An empty write with fin passes this test.
  if (fin && k == n) s->fin_requested = 1;
  if (k || s->fin_requested) quic_stream_schedule(c, s);
  return k;
}

u32 quic_conn_stream_read(QuicConn* c, u64 id, void* buffer, u32 m, u32* out_fin) {
  *out_fin = 0;
  QuicStream* s = (QuicStream*)quic_map_find(&c->streams, id);
  if (!s || (is_uni(id) && s->local) || s->peer_reset) return 0;
  u32 got = 0;
  // Only bytes that join up with the read offset can be delivered; a first range that starts later
  // means there is a gap.
  if (s->received.count && s->received.ranges[0].start <= s->read_offset) {
    u64 avail = s->received.ranges[0].end - s->read_offset;
    got = (u32)quic_min(avail, m);
    for (u32 x = 0; x < got;) {
      u32 at = (u32)((s->read_offset + x) & (s->recv_capacity - 1));
      u32 k = (u32)quic_min(got - x, s->recv_capacity - at);
      memcpy((u8*)buffer + x, s->recv_buffer + at, k);
      x += k;
    }
    s->read_offset += got;
    quic_range_set_subtract(&s->received, 0, s->read_offset);
    c->bytes_consumed += got;
  }
  if (s->final_size != QUIC_NONE && s->final_size == s->read_offset) {
    *out_fin = 1;
    s->fin_read = 1;
    // No more credit is needed after the end, and a pending update would keep
    // quic_stream_try_close from freeing the stream.
    s->limit_update_pending = 0;
    // This may free `s`, so the code after this branch uses only the connection.
    quic_stream_try_close(c, s);
  } else if (s->recv_limit - s->read_offset < s->recv_window / 2) {
    s->recv_limit = s->read_offset + s->recv_window;
    s->limit_update_pending = 1;
    quic_stream_schedule(c, s);
  }
  // The same half-window rule for the whole connection, counted over the bytes read from its
  // streams.
  if (c->max_data - c->bytes_consumed < c->config.initial_max_data / 2) {
    c->max_data = c->bytes_consumed + c->config.initial_max_data;
    c->max_data_pending = 1;
  }
  return got;
}

void quic_conn_stream_reset(QuicConn* c, u64 id, u64 code) {
  QuicStream* s = (QuicStream*)quic_map_find(&c->streams, id);
  if (!s || (is_uni(id) && !s->local) || s->reset_requested || s->fin_acked) return;
  s->reset_requested = s->reset_pending = 1;
  s->reset_code = code;
  // Lost data waiting to be sent again is dropped, as the reset abandons it.
  quic_range_set_subtract(&s->resend, 0, QUIC_NONE);
  quic_stream_schedule(c, s);
}

void quic_conn_stream_stop(QuicConn* c, u64 id, u64 code) {
  QuicStream* s = (QuicStream*)quic_map_find(&c->streams, id);
  // Asking the peer to stop is pointless once it has reset the stream or its final size is known.
  if (!s || (is_uni(id) && s->local) || s->peer_reset || s->stop_sent || s->final_size != QUIC_NONE) return;
  s->stop_pending = 1;
  s->stop_code = code;
  quic_stream_schedule(c, s);
}

void quic_stream_try_close(QuicConn* c, QuicStream* s) {
  int recv_done = s->peer_reset || s->fin_read;
  if (is_uni(s->id) && !s->local) {
    if (!recv_done) return;
  } else {
    // The sending side is settled by an acknowledged reset, or by an acknowledged fin with every
    // written byte acknowledged too.
    if (s->reset_requested ? !s->reset_acked : !(s->fin_acked && s->acked_offset == s->write_offset)) return;
    if (!is_uni(s->id) && !recv_done) return;
  }
  // Frames still waiting to go out need the stream's fields, so it stays until they are sent.
  if (s->limit_update_pending || s->stop_pending || s->reset_pending) return;
  if (!s->local && !s->counted_closed) {
    u32 kind = is_uni(s->id);
    s->counted_closed = 1;
    c->closed_peer_streams[kind]++;
    u64 initial = kind ? c->config.initial_max_streams_uni : c->config.initial_max_streams_bidi;
    // New stream credit is granted in batches of about half the initial limit. With 100 initially,
    // the 50th close gives 50 + 100 - 100 >= 50 and raises the limit to 150.
    if (c->closed_peer_streams[kind] + initial - c->max_streams[kind] >= (initial + 1) / 2) {
      c->max_streams[kind] = c->closed_peer_streams[kind] + initial;
      c->max_streams_pending[kind] = 1;
    }
  }
  quic_stream_free(c, s);
}

// ---------------------------------------------------------------------------------------------
// DATAGRAM

static u32 queue_bytes(const QuicDatagramQueue* q) {
  // `write == read` happens both when empty and when full, so `count` decides. For a wrapped ring
  // the result includes the unused tail.
  if (!q->count) return 0;
  return q->write > q->read ? q->write - q->read : q->write + q->capacity - q->read;
}

// Makes `n` contiguous bytes available at `write`, moving it to the start if the tail is too
// short. Returns 0 if there is no such space.
int quic_dgram_queue_reserve(QuicDatagramQueue* q, u32 n) {
  if (!q->data || q->capacity < queue_bytes(q) + n + 2) return 0;
  // Already wrapped: the free space lies between write and read, and one byte stays unused so that
  // write cannot catch up with read.
  if (q->count && q->write <= q->read) return q->read - q->write >= n + 1;
  if (q->capacity - q->write >= n) return 1;
  if (q->count && q->read < n + 1) return 0;
  // Tells the reader to continue at offset 0. It cannot be mistaken for a length, since push
  // refuses more than 65534 bytes. With under 2 bytes left no mark fits, and readers wrap on that
  // alone.
  if (q->capacity - q->write >= 2) q->data[q->write] = q->data[q->write + 1] = 0xFF;
  q->write = 0;
  if (!q->count) q->read = 0;
  return 1;
}

// Stores both pieces as one record behind a 2-byte length. Growth stops at 65536 bytes, after
// which a full ring makes the push fail.
int quic_dgram_queue_push(QuicDatagramQueue* q, const Allocator* a, const void* p1, u32 n1, const void* p2, u32 n2) {
  u32 L = n1 + n2;
  if (L > 65534 || q->count >= q->max_entries) return 0;
  if (!quic_dgram_queue_reserve(q, L + 2)) {
    if (q->capacity >= 65536) return 0;
    u32 used = queue_bytes(q);
    u32 cap = q->capacity ? 2 * q->capacity : 4096;
    while (cap < L + used + 4 && cap < 65536) cap *= 2;
    if (cap > 65536) cap = 65536;
    u8* fresh = (u8*)a->alloc(a->ctx, cap, 16, 0);
    if (!fresh) return 0;
    // Copying record by record drops the wrap and any unused tail, so the new ring starts at 0
    // without a gap.
    u32 w = 0, r = q->read;
    for (u32 i = 0; i < q->count; i++) {
      if (q->capacity - r < 2 || (q->data[r] == 0xFF && q->data[r + 1] == 0xFF)) r = 0;
      u32 len = ((u32)q->data[r] << 8) | q->data[r + 1];
      memcpy(fresh + w, q->data + r, len + 2);
      w += len + 2;
      r += len + 2;
    }
    if (q->data) a->free(a->ctx, q->data);
    q->data = fresh;
    q->capacity = cap;
    q->read = 0;
    q->write = w;
    if (!quic_dgram_queue_reserve(q, L + 2)) return 0;
  }
  u8* at = q->data + q->write;
  // The length is stored high byte first: 300 becomes 01 2C.
  at[0] = (u8)(L >> 8);
  at[1] = (u8)L;
  if (n1) memcpy(at + 2, p1, n1);
  if (n2) memcpy(at + 2 + n1, p2, n2);
  q->write += L + 2;
  q->count++;
  return 1;
}

void quic_dgram_queue_pop(QuicDatagramQueue* q) {
  if (!q->count) return;
  if (q->capacity - q->read < 2 || (q->data[q->read] == 0xFF && q->data[q->read + 1] == 0xFF)) q->read = 0;
  u32 len = ((u32)q->data[q->read] << 8) | q->data[q->read + 1];
  q->read += len + 2;
  // An empty ring restarts at 0, which makes its full length contiguous again.
  if (--q->count == 0) q->read = q->write = 0;
}

u32 quic_conn_max_datagram(const QuicConn* c) {
  if (!c->peer_params_applied || !c->config.max_datagram_frame_size || !c->peer_params.max_datagram_frame_size) return 0;
  u32 cid = c->peer_cids[c->peer_cid_index].len;
  // Signed arithmetic lets a small limit go negative instead of wrapping to a huge size. A
  // 1200-byte path with an 8-byte connection id gives 1168, unless the peer's limit is lower.
  i64 a = (i64)c->path.max_datagram_size - (cid + 24);
  i64 b = (i64)c->peer_params.max_datagram_frame_size - 3;
  i64 m = a < b ? a : b;
  return m < 4 ? 0 : (u32)m;
}

int quic_conn_send_datagram(QuicConn* c, const void* a, u32 a_len, const void* b, u32 b_len) {
  if (c->state != QUIC_STATE_ESTABLISHED) return 0;
  // Summed in 64 bits so that two large lengths cannot wrap past the check.
  if ((u64)a_len + b_len > quic_conn_max_datagram(c)) return 0;
  return quic_dgram_queue_push(&c->dgram_send, c->allocator, a, a_len, b, b_len);
}

u32 quic_conn_recv_datagram(QuicConn* c, void* buffer, u32 capacity) {
  u32 len;
  const u8* bytes = quic_conn_peek_datagram(c, &len);
  if (!bytes) return 0;
  // A datagram longer than the buffer is cut, and the pop below discards the rest.
  u32 n = len < capacity ? len : capacity;
  memcpy(buffer, bytes, n);
  quic_dgram_queue_pop(&c->dgram_recv);
  return n;
}

// The pointer leads into the ring, so it holds only until the datagram is popped or a push
// replaces the ring. On null, *out_length is not set.
const u8* quic_conn_peek_datagram(QuicConn* c, u32* out_length) {
  QuicDatagramQueue* q = &c->dgram_recv;
  if (!q->count) return nullptr;
  u32 at = q->read;
  if (q->capacity - at < 2 || (q->data[at] == 0xFF && q->data[at + 1] == 0xFF)) at = 0;
  *out_length = ((u32)q->data[at] << 8) | q->data[at + 1];
  return q->data + at + 2;
}

void quic_conn_drop_datagram(QuicConn* c) { quic_dgram_queue_pop(&c->dgram_recv); }

u64 quic_conn_datagram_allowance(QuicConn* c, u64 now, u64 horizon) {
  u32 m = quic_conn_max_datagram(c);
  if (c->state != QUIC_STATE_ESTABLISHED || !m) return 0;
  u64 q = queue_bytes(&c->dgram_send);
  u64 a = congestion_send_allowance(&c->cc, &c->rtt, now, horizon);
  // Scales bytes on the wire down to payload: an allowance of 12000 with nothing queued, 1168
  // payload and 1200-byte packets gives 11680.
  return q < a ? (a - q) * m / c->path.max_datagram_size : 0;
}

u64 quic_conn_datagram_room(QuicConn* c, u64 now, u64 horizon) {
  u32 m = quic_conn_max_datagram(c);
  if (c->state != QUIC_STATE_ESTABLISHED || !m) return 0;
  i64 q = queue_bytes(&c->dgram_send);
  i64 a = (i64)congestion_send_allowance(&c->cc, &c->rtt, now, horizon);
  // Charges one packet's overhead in full, as this is the room for a single datagram. With 1000
  // allowed, nothing queued and 1200 - 1168 = 32 overhead, 968 remain.
  i64 room = a - q - ((i64)c->path.max_datagram_size - m);
  if (room < 0) return 0;
  return quic_min((u64)room, m);
}
