/*
 * Carries schema-checked records between the application and an attached host. Outgoing records go
 * into per-thread stretches of one buffer, which flush compacts and passes to the sink; incoming
 * bytes collect in a pending batch, which receive swaps out, checks and turns into handler calls
 * or answers to waiting requests. A non-blocking socket can serve as the host, with its own sink
 * on the way out and a drain at the start of receive. A request must be registered with
 * expect_reply before its reply is parsed, and flush needs all senders of the frame to have
 * finished, because it reads their stretches without atomics.
 */
#include "engine/host_channel/host_channel.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/heap/heap_tlsf.h"
#include "os/core/os_core.h"
#include "os/core/os_log.h"
#include "os/system/os_env.h"

static const char* kLog = "host";

// Linear search by tag; with duplicate ids the first entry wins, and an unknown tag gives null,
// which callers must check.
static const HostMessageEntry* find_entry(const HostChannel* c, u32 tag) {
  for (u32 i = 0; i < c->settings.entry_count; i++)
    if (c->settings.entries[i].id == tag) return &c->settings.entries[i];
  return nullptr;
}

// Copied through memcpy because a stretch can start at an address that is not a multiple of 4.
// Bytes keep the machine's own order, so the little-endian format relies on a little-endian
// machine.
static void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
static u32 get32(const u8* p) {
  u32 v;
  memcpy(&v, p, 4);
  return v;
}

// The heap serves the host's appends, lane 0's lists and reply copies: one lock around it.
static void* heap_realloc(HostChannel* c, void* ptr, u64 size) {
  // The heap lock is the innermost one: callers may already hold the inbound or request mutex, and
  // nothing else is locked while it is held. Keep that order to avoid a deadlock.
  os_mutex_lock(c->heap_mutex);
  void* p = tlsf_allocator_realloc(c->heap, ptr, size, 0);
  os_mutex_unlock(c->heap_mutex);
  return p;
}
static void heap_free(HostChannel* c, void* ptr) {
  os_mutex_lock(c->heap_mutex);
  tlsf_allocator_free(c->heap, ptr);
  os_mutex_unlock(c->heap_mutex);
}

// Channel ids start at 1: a thread's zeroed cache names no channel.
static u64 g_host_channel_ids;

// The stretch this thread fills: the channel (by id), the frame and the stretch's index.
struct HostSendCache {
  u64 channel;
  u32 frame;
  u32 chunk;
};
// One cached stretch per thread, not per channel: a thread that alternates between two channels
// loses its place at each switch and reserves a new stretch.
static thread_local HostSendCache t_host_send;

HostChannel* host_channel_create(const HostChannelSettings* settings) {
  Tlsf* heap = tlsf_create(256ull << 20, 256ull << 10);
  HostChannel* c = (HostChannel*)tlsf_alloc(heap, sizeof(HostChannel), alignof(HostChannel), 1);
  c->heap = heap;
  // A shallow copy: the entries table is still the caller's memory and must outlive the channel,
  // since both send and receive search it.
  c->settings = *settings;
  c->has_sink = settings->sink != nullptr;
  c->outbound_size = settings->outbound_size ? settings->outbound_size : HOST_DEFAULT_BUFFER;
  // A buffer too small for the hello would be written past: it holds the hello and nothing more.
  if (c->outbound_size < HOST_HELLO_SIZE) c->outbound_size = HOST_HELLO_SIZE;
  c->outbound = (u8*)os_mem_alloc(c->outbound_size);
  QX_ASSERTF(c->outbound != nullptr, "host channel: no memory for its % outbound frame buffer", c->outbound_size);
  // The hello: tag 0, request 0, flags 0, an 8-byte payload holding the schema hash.
  memset(c->outbound, 0, HOST_HELLO_SIZE);
  put32(c->outbound + 12, 8);
  memcpy(c->outbound + 24, &settings->schema_hash, 8);
  // The cursor starts behind the hello with a stretch count of 0, so no record can overwrite the
  // hello and it stays ready until the first delivery.
  c->reserve = HOST_HELLO_SIZE;
  c->id = __atomic_add_fetch(&g_host_channel_ids, 1, __ATOMIC_RELAXED);
  // Stretches of at least HOST_SEND_CHUNK bytes, then ever smaller ones (at least 1/16 of what is
  // left, or the record) as the buffer fills: fewer than 128 beyond the buffer's chunks.
  c->chunk_capacity = c->outbound_size / HOST_SEND_CHUNK + 128;
  // With a 4 MiB buffer this is 4194304 / 4096 + 128 = 1152 stretches.
  c->chunks = (HostSendChunk*)tlsf_alloc(heap, sizeof(HostSendChunk) * c->chunk_capacity, 64, 1);
  c->inbound_mutex = os_mutex_create();
  c->request_mutex = os_mutex_create();
  c->heap_mutex = os_mutex_create();
  // 0 is a valid descriptor, so "no socket" has to be -1; the socket paths test for a negative
  // value.
  c->socket_fd = -1;
  return c;
}

// Does not flush, so records still in the outbound buffer are lost. The channel record lives
// inside its own heap, which is why the heap goes last, after every field has been read.
void host_channel_destroy(HostChannel* c) {
  if (!c) return;
  if (c->socket_fd >= 0) close(c->socket_fd);
  os_mem_free(c->outbound, c->outbound_size);
  os_mutex_destroy(c->inbound_mutex);
  os_mutex_destroy(c->request_mutex);
  os_mutex_destroy(c->heap_mutex);
  tlsf_destroy(c->heap);  // batches, lists, replies, the socket backlog and the record itself
}

bool host_channel_send(HostChannel* c, u32 tag, const void* payload, u32 payload_length, const void* attachment,
                       u32 attachment_length, u32 request_id, u32 flags) {
  if (!__atomic_load_n(&c->has_sink, __ATOMIC_ACQUIRE)) {
    // The exchange lets exactly one of several racing senders log; the flag is not reset at flush,
    // unlike full_logged.
    if (!__atomic_exchange_n(&c->no_host_logged, 1, __ATOMIC_ACQ_REL))
      LOG_ERROR(kLog, "host messages: no host is attached (no page or app sink), so nothing sent is delivered");
    return false;
  }
  // An error reply bypasses the schema lookup because its tag is reserved, but it must carry the
  // reply flag and a non-zero request id to count as one.
  bool error_reply = tag == HOST_TAG_ERROR_REPLY && (flags & HOST_FLAG_REPLY) && request_id != 0;
  if (!error_reply) {
    const HostMessageEntry* e = find_entry(c, tag);
    if (!e || e->direction != 0 || e->payload_size != payload_length) {
      LOG_ERROR(kLog, "host messages: send of tag % (% bytes) matches no TO_HOST message of this schema", tag,
                payload_length);
      return false;
    }
  }
  // Sizes in 64 bits: a record larger than the buffer never wraps into a small reservation.
  u64 size = host_record_size(payload_length, attachment_length);
  HostSendCache* tc = &t_host_send;
  HostSendChunk* k = nullptr;
  u32 frame = __atomic_load_n(&c->frame, __ATOMIC_RELAXED);
  // Both checks matter: after a flush the stretch count restarts at 0, so an old index could name
  // a stretch that another thread now owns.
  if (tc->channel == c->id && tc->frame == frame) k = &c->chunks[tc->chunk];
  if (!k || size > (u64)(k->size - k->used)) {
    // Reserve more: grow the own stretch in place while it ends at the cursor, else start a new one.
    u64 word = __atomic_load_n(&c->reserve, __ATOMIC_RELAXED);
    u64 grab;
    bool grow;
    for (;;) {
      u32 cursor = (u32)word, count = (u32)(word >> 32);
      // Growing is possible only while this stretch is the last one reserved; otherwise the bytes
      // behind it belong to another thread. The unused end of an abandoned stretch is reclaimed at
      // flush.
      grow = k && k->start + k->size == cursor;
      u64 left = c->outbound_size - cursor;
      // The free end of the stretch counts towards the record: with 16 bytes free, a 40-byte
      // record needs only 24 more. This cannot go below zero, as the branch is entered only when
      // the record exceeds the free end.
      u64 need = grow ? size - (k->size - k->used) : size;
      if (need > left || (!grow && count == c->chunk_capacity)) {
        __atomic_fetch_add(&c->refused_for_space, 1, __ATOMIC_RELAXED);
        if (!__atomic_exchange_n(&c->full_logged, 1, __ATOMIC_ACQ_REL))
          LOG_ERROR(kLog, "host messages: this frame's % outbound buffer is full; % bytes refused", c->outbound_size,
                    size);
        return false;
      }
      // Reserves ahead to make later sends cheap, but takes less as space runs out. With 1000
      // bytes left the wish is 62: a 40-byte record reserves 62, a 104-byte record reserves 104.
      u64 want = left / 16 < HOST_SEND_CHUNK ? left / 16 : HOST_SEND_CHUNK;
      grab = need > want ? need : want;
      if (grab > left) grab = left;
      // Adding to the low half cannot carry into the stretch count, because grab is at most what
      // is left and the cursor therefore stays within the 32-bit buffer size.
      u64 next = word + grab + (grow ? 0 : 1ull << 32);
      // On failure, word is reloaded with the current value, so the loop must work out the cursor,
      // growth and space anew. The weak form may also fail without a competing change, which the
      // loop absorbs.
      if (__atomic_compare_exchange_n(&c->reserve, &word, next, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) break;
    }
    if (grow) {
      k->size += (u32)grab;
    } else {
      // After success, word still holds the value from before the swap: its high half is the index
      // just claimed and its low half the start of the new stretch.
      u32 index = (u32)(word >> 32);
      k = &c->chunks[index];
      k->start = (u32)word;
      k->size = (u32)grab;
      k->used = 0;
      k->records = 0;
      *tc = HostSendCache{c->id, frame, index};
    }
  }
  u8* r = c->outbound + k->start + k->used;
  put32(r, tag);
  put32(r + 4, request_id);
  put32(r + 8, flags);
  put32(r + 12, payload_length);
  put32(r + 16, attachment_length);
  put32(r + 20, 0);
  if (payload_length) memcpy(r + HOST_RECORD_HEADER, payload, payload_length);
  if (attachment_length) memcpy(r + HOST_RECORD_HEADER + payload_length, attachment, attachment_length);
  u64 used = HOST_RECORD_HEADER + (u64)payload_length + attachment_length;
  // The buffer is reused each frame, so the padding is cleared to keep old bytes from reaching the
  // host. A 5-byte payload uses 29 bytes of a 32-byte record, leaving 3 to zero.
  memset(r + used, 0, size - used);
  // Advanced by the padded size, and only once the record is complete, so used always ends on a
  // whole record; flush copies exactly that many bytes.
  k->used += (u32)size;
  k->records++;
  return true;
}

// The socket host: flushed bytes the host has not taken yet wait in the backlog (at most the
// outbound buffer's size; a host that leaves more unread is dropped).
struct SocketSink {
  HostChannel* channel;
  u8* backlog;
  u64 backlog_length;
};

static void socket_drop(HostChannel* c, const char* why) {
  // Logged before the close because the message prints the descriptor, which is then overwritten
  // with -1.
  LOG_ERROR(kLog, "host messages: the host on descriptor % is dropped: %", c->socket_fd, why);
  close(c->socket_fd);
  c->socket_fd = -1;
  __atomic_store_n(&c->has_sink, 0, __ATOMIC_RELEASE);
  c->socket_dropped = 1;
}

static void socket_sink(const void* bytes, u32 length, void* user) {
  SocketSink* s = (SocketSink*)user;
  HostChannel* c = s->channel;
  // Dropping the socket leaves this function installed as the sink, so a later flush can still
  // call it; the descriptor check makes that call do nothing.
  if (c->socket_fd < 0) return;
  if (s->backlog_length + length > c->outbound_size) {
    socket_drop(c, "it left more than the outbound buffer unread");
    return;
  }
  // New bytes go behind the unsent ones before anything is written, which keeps the stream in
  // order. The backlog is as large as the outbound buffer, so a whole frame fits when the host has
  // read everything before it.
  memcpy(s->backlog + s->backlog_length, bytes, length);
  s->backlog_length += length;
  while (s->backlog_length) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = send(c->socket_fd, s->backlog, s->backlog_length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      memmove(s->backlog, s->backlog + n, s->backlog_length - (u64)n);
      s->backlog_length -= (u64)n;
      continue;
    }
    // The host cannot take more now; the rest stays in the backlog and is tried again at the next
    // sink call.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    socket_drop(c, "it closed its end");
    return;
  }
}

bool host_channel_attach_socket(HostChannel* c, i32 fd) {
  struct stat st;
  // On false the descriptor is left untouched and remains the caller's. After success the channel
  // owns it and closes it on a drop or in destroy.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  SocketSink* s = (SocketSink*)heap_realloc(c, nullptr, sizeof(SocketSink));
  memset(s, 0, sizeof *s);
  s->channel = c;
  s->backlog = (u8*)heap_realloc(c, nullptr, c->outbound_size);
  c->socket_fd = fd;
  host_channel_attach(c, socket_sink, s);
  return true;
}

void host_channel_attach_from_env(HostChannel* c) {
  char value[32];
  u32 n = os_get_env("QX_HOST_FD", value, sizeof value);
  if (!n) return;
  bool digits = true;
  for (u32 i = 0; i < n; i++) digits &= value[i] >= '0' && value[i] <= '9';
  // At most nine digits are converted, so the largest value, 999999999, fits an i32 and atoi
  // cannot overflow; longer numbers become -1, which the attach refuses.
  i32 fd = digits && n < 10 ? atoi(value) : -1;
  if (!digits || !host_channel_attach_socket(c, fd))
    LOG_ERROR(kLog, "host messages: QX_HOST_FD is not the descriptor of a socket (%); no host is attached", value);
}

void host_channel_attach(HostChannel* c, HostSinkFn sink, void* user) {
  os_mutex_lock(c->inbound_mutex);
  c->settings.sink = sink;
  c->settings.sink_user = user;
  // Set after the sink and its user value. A null sink detaches the host, and later sends are then
  // refused.
  __atomic_store_n(&c->has_sink, sink != nullptr, __ATOMIC_RELEASE);
  os_mutex_unlock(c->inbound_mutex);
}

static void batch_append(HostChannel* c, HostBatch* b, const void* bytes, u64 length) {
  if (b->length + length > b->capacity) {
    // Capacity doubles until the bytes fit: 4000 bytes held in 4096 plus 5000 new ones need 9000,
    // so it goes to 8192 and then 16384. The caller must hold the inbound mutex, as the buffer may
    // move.
    u64 cap = b->capacity ? b->capacity : 4096;
    while (cap < b->length + length) cap *= 2;
    b->bytes = (u8*)heap_realloc(c, b->bytes, cap);
    b->capacity = cap;
  }
  memcpy(b->bytes + b->length, bytes, length);
  b->length += length;
}

void host_channel_append_inbound(HostChannel* c, const void* bytes, u64 length) {
  os_mutex_lock(c->inbound_mutex);
  batch_append(c, &c->pending, bytes, length);
  os_mutex_unlock(c->inbound_mutex);
}

bool host_channel_flush(HostChannel* c) {
  // The sink and its user value are copied as a pair under the lock, so a concurrent attach cannot
  // mix old and new; the sink itself then runs without the lock.
  os_mutex_lock(c->inbound_mutex);
  HostSinkFn sink = c->settings.sink;
  void* user = c->settings.sink_user;
  os_mutex_unlock(c->inbound_mutex);
  // Close the gaps: each stretch's records move down behind those of the stretches before it.
  u64 word = __atomic_load_n(&c->reserve, __ATOMIC_ACQUIRE);
  u32 count = (u32)(word >> 32), cursor = HOST_HELLO_SIZE;
  for (u32 i = 0; i < count; i++) {
    const HostSendChunk* k = &c->chunks[i];
    // Stretches lie in index order and hold no more than they reserved, so the target is never
    // past the source, though the ranges may overlap. For example, 40 bytes used at 32 and 24 used
    // at 4128: the second block moves to 72 and the cursor ends at 96.
    if (k->start != cursor && k->used) memmove(c->outbound + cursor, c->outbound + k->start, k->used);
    cursor += k->used;
    c->queued += k->records;
  }
  // The first delivery happens even without records, so that the host gets the hello. Without a
  // sink the records are discarded, and the hello waits for a sink to be attached.
  if (sink && (cursor > HOST_HELLO_SIZE || !c->hello_delivered)) {
    if (!c->hello_delivered) {
      sink(c->outbound, cursor, user);
    } else {
      sink(c->outbound + HOST_HELLO_SIZE, cursor - HOST_HELLO_SIZE, user);
    }
    c->hello_delivered = 1;
  }
  __atomic_store_n(&c->reserve, (u64)HOST_HELLO_SIZE, __ATOMIC_RELEASE);
  // Invalidates every thread's cached stretch, so each sender's next record reserves afresh from
  // the reset cursor.
  __atomic_store_n(&c->frame, c->frame + 1, __ATOMIC_RELEASE);
  return __atomic_exchange_n(&c->full_logged, 0, __ATOMIC_ACQ_REL) != 0;
}

void host_channel_refuse(HostChannel* c, const char* reason, u32 tag) {
  // Every refusal is counted, but only the first in each receive is logged, so a bad batch cannot
  // flood the log.
  c->received_refused++;
  if (c->refusal_logged) return;
  c->refusal_logged = 1;
  LOG_ERROR(kLog, "host messages: refused a received record (tag %): %", tag, reason);
}

void host_channel_reply(HostChannel* c, const HostMessageView* m) {
  os_mutex_lock(c->request_mutex);
  HostRequest* found = nullptr;
  // Searches from the newest entry, so if an id is waiting twice the latest request gets the
  // reply. Answered and timed-out entries are skipped, and a late reply counts as unmatched.
  for (u32 i = c->request_count; i-- > 0;)
    if (c->requests[i].state == 0 && c->requests[i].id == m->request_id) {
      found = &c->requests[i];
      break;
    }
  if (found) {
    u64 size = (u64)m->payload_length + m->attachment_length;
    // The view points into the processing batch, which is reused later, so payload and attachment
    // are copied back to back into one block. An empty reply still gets 1 byte: expect_reply
    // recognises a stored reply by its non-null buffer.
    u8* copy = (u8*)heap_realloc(c, nullptr, size ? size : 1);
    if (m->payload_length) memcpy(copy, m->payload, m->payload_length);
    if (m->attachment_length) memcpy(copy + m->payload_length, m->attachment, m->attachment_length);
    found->reply = *m;
    found->reply.payload = copy;
    found->reply.attachment = copy + m->payload_length;
    found->reply_buffer = copy;
    found->reply_size = size;
    found->state = (m->flags & HOST_FLAG_ERROR) ? 2 : 1;
  } else {
    c->unmatched_replies++;
  }
  os_mutex_unlock(c->request_mutex);
  if (!found) LOG_ERROR(kLog, "host messages: a reply to request % matches no pending request", m->request_id);
}

// Also retires finished requests, so a reply must be read before the next call here. Its bytes are
// only queued for freeing and last until the next receive.
bool host_channel_expect_reply(HostChannel* c, u32 request_id, f64 timeout_s) {
  os_mutex_lock(c->request_mutex);
  // Finished entries make room first.
  u32 w = 0;
  for (u32 i = 0; i < c->request_count; i++) {
    HostRequest* r = &c->requests[i];
    if (r->state != 0 && c->finished_count < HOST_MAX_REQUESTS && r->reply_buffer) {
      c->finished[c->finished_count++] = r->reply_buffer;
      r->reply_buffer = nullptr;
    }
    // Keeps waiting entries, and finished ones whose buffer found no room in the finished list.
    // Timed-out entries have no buffer and simply disappear.
    if (r->state == 0 || r->reply_buffer) c->requests[w++] = *r;
  }
  c->request_count = w;
  bool ok = c->request_count < HOST_MAX_REQUESTS;
  if (ok) {
    HostRequest* r = &c->requests[c->request_count++];
    memset(r, 0, sizeof *r);
    r->id = request_id;
    r->start_ns = os_time_ns();
    r->timeout_s = timeout_s;
  }
  os_mutex_unlock(c->request_mutex);
  return ok;
}

// Moves what the socket host has written into the pending batch; the end of the stream means no host.
static void socket_receive(HostChannel* c) {
  if (c->socket_fd < 0) return;
  u8 buf[65536];
  for (;;) {
    // Reads until the socket is empty. Bytes that arrived before an end of stream are already in
    // the pending batch and are still parsed by the current receive.
    ssize_t n = recv(c->socket_fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      host_channel_append_inbound(c, buf, (u64)n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    socket_drop(c, "it ended the stream");
    return;
  }
}

void host_channel_receive(HostChannel* c, HostMessageHandler handler, void* user) {
  socket_receive(c);
  os_mutex_lock(c->inbound_mutex);
  // Swapping keeps both allocations for reuse and lets the host append while this batch is parsed
  // without the lock; message pointers into the processing batch therefore stay valid.
  HostBatch t = c->processing;
  c->processing = c->pending;
  c->pending = t;
  c->pending.length = 0;
  os_mutex_unlock(c->inbound_mutex);

  os_mutex_lock(c->request_mutex);
  for (u32 i = 0; i < c->finished_count; i++) heap_free(c, c->finished[i]);
  c->finished_count = 0;
  u64 now = os_time_ns();
  for (u32 i = 0; i < c->request_count; i++) {
    HostRequest* r = &c->requests[i];
    // Timeouts are applied before this batch is parsed, so a reply arriving together with the
    // expiry comes too late. A timeout of 0 never expires.
    if (r->state == 0 && r->timeout_s > 0 && (f64)(now - r->start_ns) / 1e9 > r->timeout_s) r->state = 2;
  }
  os_mutex_unlock(c->request_mutex);

  c->accepted_count = 0;
  c->refusal_logged = 0;
  const u8* b = c->processing.bytes;
  u64 len = c->processing.length, at = 0;
  while (at < len) {
    u64 rem = len - at;
    const u8* r = b + at;
    // Checking for a whole header first makes the fixed offsets below readable and keeps the later
    // subtraction of the header size from wrapping.
    if (rem < HOST_RECORD_HEADER) {
      host_channel_refuse(c, "a truncated header ends the batch", rem >= 4 ? get32(r) : 0);
      break;
    }
    u32 tag = get32(r), request = get32(r + 4), flags = get32(r + 8);
    u64 payload = get32(r + 12), attachment = get32(r + 16);
    // 64-bit sums: lengths that would wrap a 32-bit sum still run past the batch.
    if (payload + attachment > rem - HOST_RECORD_HEADER || get32(r + 20) != 0) {
      host_channel_refuse(c, "a record's sizes run past the batch (the rest of the batch is dropped)", tag);
      break;
    }
    HostMessageView m = {tag, request, flags, r + HOST_RECORD_HEADER, (u32)payload, r + HOST_RECORD_HEADER + payload,
                         (u32)attachment};
    if (tag == HOST_TAG_HELLO) {
      // The first hello decides for good: either it matches, or the schema is marked as different
      // and all later records are refused. A hello with the wrong length is reported with hash 0.
      if (!c->hello_received && !c->schema_differs) {
        u64 theirs = 0;
        if (payload == 8) memcpy(&theirs, m.payload, 8);
        if (payload == 8 && theirs == c->settings.schema_hash) {
          c->hello_received = 1;
        } else {
          LOG_ERROR(kLog,
                    "host messages: the host was generated from another schema (hash % here, % from the host): "
                    "rebuild both; everything it sends is refused",
                    c->settings.schema_hash, theirs);
          c->schema_differs = 1;
        }
      } else {
        host_channel_refuse(c, "a second hello", tag);
      }
    } else if (c->schema_differs) {
      host_channel_refuse(c, "the host's schema differs", tag);
    } else if (!c->hello_received) {
      host_channel_refuse(c, "no hello came first", tag);
    } else {
      // Counts records past the hello check, including those that the tag, direction or size
      // checks below then refuse.
      c->received++;
      const HostMessageEntry* e = find_entry(c, tag);
      if (flags & HOST_FLAG_REPLY) {
        if ((tag == HOST_TAG_ERROR_REPLY && (flags & HOST_FLAG_ERROR)) ||
            (e && e->direction != 0 && e->payload_size == payload)) {
          // Replies are stored during parsing, before any handler runs, so a handler already sees
          // the requests answered by its own batch.
          host_channel_reply(c, &m);
        } else {
          host_channel_refuse(c, "a reply that is no FROM_HOST message of this size", tag);
        }
      } else if (!e) {
        host_channel_refuse(c, "an unknown tag", tag);
      } else if (e->direction == 0 || e->payload_size != payload) {
        host_channel_refuse(c, "a TO_HOST message or the wrong payload size", tag);
      } else if (!c->settings.max_accepted || c->accepted_count < c->settings.max_accepted) {
        if (c->accepted_count == c->accepted_capacity) {
          c->accepted_capacity = c->accepted_capacity ? c->accepted_capacity * 2 : 8;
          c->accepted = (HostMessageView*)heap_realloc(c, c->accepted, sizeof(HostMessageView) * c->accepted_capacity);
        }
        // Stores only the view; the bytes stay in the processing batch. Handlers wait until
        // parsing ends because the list may move while it grows.
        c->accepted[c->accepted_count++] = m;
      }
    }
    u64 size = host_record_size(payload, attachment);
    // The last record may lack its padding: with 29 bytes left and a padded size of 32, the step
    // is 29 and the loop ends exactly at the batch's end.
    at += size < rem ? size : rem;
  }
  // No channel mutex is held here, so a handler may send, register a request or append inbound
  // bytes.
  for (u32 i = 0; i < c->accepted_count; i++) handler(user, &c->accepted[i]);
}
