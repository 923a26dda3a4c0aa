#pragma once
// The host message channel: an application exchanges typed, schema-checked records with a host
// that embeds the engine. Sends from any lane write into a per-frame outbound buffer: each sending
// thread reserves a stretch of it with one compare-and-swap on the write cursor and fills it with
// its records without further atomics (growing it in place while no other thread reserved after
// it); once per frame lane 0 closes the gaps between the stretches (records keep their order per
// thread, stretches the order of their reservation) and hands the bytes to the host's sink (the
// first time behind a 32-byte hello carrying the schema hash), and the host's records of the last
// frame are checked and delivered on lane 0. Records are little-endian: tag, request id, flags,
// payload length, attachment length, reserved 0, then payload, attachment and zero padding to 8
// bytes. A record fits while the bytes not yet reserved (plus the free end of the sender's own
// stretch when it can grow) hold it; with one sender that is exactly the buffer's free space.

#include "lib/base/base_types.h"

struct Tlsf;
struct OsMutex;

static constexpr u32 HOST_RECORD_HEADER = 24;
static constexpr u32 HOST_HELLO_SIZE = 32;
static constexpr u32 HOST_DEFAULT_BUFFER = 4u << 20;
static constexpr u32 HOST_FLAG_REPLY = 1;
static constexpr u32 HOST_FLAG_ERROR = 2;
static constexpr u32 HOST_TAG_HELLO = 0;
static constexpr u32 HOST_TAG_ERROR_REPLY = 1;
static constexpr u32 HOST_MAX_REQUESTS = 16;

// One schema entry: direction non-zero = FROM_HOST (host to application), 0 = TO_HOST.
struct HostMessageEntry {
  u32 id;
  u32 payload_size;
  u32 direction;
};

// The host's sink: receives each flushed frame of bytes.
typedef void (*HostSinkFn)(const void* bytes, u32 length, void* user);

struct HostChannelSettings {
  u32 outbound_size;  // 0 = 4 MiB
  u64 schema_hash;
  const HostMessageEntry* entries;
  u32 entry_count;
  HostSinkFn sink;
  void* sink_user;
  u32 max_accepted;  // this frame's accepted list stops growing here; 0 = no maximum
};

// One delivered message; pointers into the processing batch, valid during the delivery.
struct HostMessageView {
  u32 tag;
  u32 request_id;
  u32 flags;
  const void* payload;
  u32 payload_length;
  const void* attachment;
  u32 attachment_length;
};

struct HostRequest {
  u32 id;
  u32 state;  // 0 waiting, 1 answered, 2 failed
  u64 start_ns;
  f64 timeout_s;  // 0 = none
  HostMessageView reply;
  void* reply_buffer;
  u64 reply_size;
};

// One stretch of the outbound buffer filled by one sending thread: its reserved bytes, the bytes
// of whole records written from its start and their count. Each has its own cache line.
struct alignas(64) HostSendChunk {
  u32 start;
  u32 size;
  u32 used;
  u32 records;
};

// The size of the stretch a sender reserves at a time (less when the buffer is nearly full, more
// for a larger record).
static constexpr u32 HOST_SEND_CHUNK = 4096;

struct HostBatch {
  u8* bytes;
  u64 length;
  u64 capacity;
};

struct HostChannel {
  HostChannelSettings settings;
  u32 has_sink;
  Tlsf* heap;
  u8* outbound;
  u32 outbound_size;
  // Atomic: the write cursor in the low 32 bits (starts after the hello), the number of stretches
  // reserved this frame in the high 32 bits; one compare-and-swap moves both. On a cache line of
  // its own, apart from the fields every send reads.
  alignas(64) u64 reserve;
  alignas(64) u64 id;  // unique in the process: senders' cached stretches name their channel by it
  u32 frame;  // atomic; counts flushes, so that a cached stretch of an earlier frame is not reused
  HostSendChunk* chunks;
  u32 chunk_capacity;
  u32 hello_delivered;
  u32 full_logged;  // atomic; per frame
  u32 no_host_logged;
  OsMutex* inbound_mutex;
  HostBatch pending, processing;
  HostMessageView* accepted;
  u32 accepted_count, accepted_capacity;
  u32 refusal_logged;  // per batch
  u32 hello_received;
  u32 schema_differs;
  OsMutex* request_mutex;
  OsMutex* heap_mutex;
  HostRequest requests[HOST_MAX_REQUESTS];
  u32 request_count;
  void* finished[HOST_MAX_REQUESTS];
  u32 finished_count;
  // Counters (atomic where sent); records queued are summed from the stretches at each flush.
  u64 queued, refused_for_space, received, received_refused, unmatched_replies;
  // Socket host (QX_HOST_FD): the descriptor, or -1.
  i32 socket_fd;
  u32 socket_dropped;
};

typedef void (*HostMessageHandler)(void* user, const HostMessageView* message);

HostChannel* host_channel_create(const HostChannelSettings* settings);
void host_channel_destroy(HostChannel* channel);
// Any thread: queues one record; false (counted, logged as the rules say) when refused.
bool host_channel_send(HostChannel* channel, u32 tag, const void* payload, u32 payload_length, const void* attachment,
                       u32 attachment_length, u32 request_id, u32 flags);
// Lane 0, once per frame after the application's frame: hands the bytes to the sink. Returns whether
// the buffer-full error was logged this frame.
bool host_channel_flush(HostChannel* channel);
// Lane 0, once per frame before the application's frame: checks and delivers the last frame's records.
void host_channel_receive(HostChannel* channel, HostMessageHandler handler, void* user);
void host_channel_reply(HostChannel* channel, const HostMessageView* message);
void host_channel_refuse(HostChannel* channel, const char* reason, u32 tag);

// The host side. Attaches a sink and its user value (an application that links the engine).
void host_channel_attach(HostChannel* channel, HostSinkFn sink, void* user);
// Appends bytes from the host to the pending batch (any thread).
void host_channel_append_inbound(HostChannel* channel, const void* bytes, u64 length);
// Uses a connected stream socket as the host: flushed frames are written to it without blocking,
// and receive first takes what it holds. False when it is not a socket.
bool host_channel_attach_socket(HostChannel* channel, i32 fd);
// Attaches the socket named by QX_HOST_FD (digits only; fstat must say socket); without the
// variable nothing happens, a bad value logs one ERROR and attaches nothing.
void host_channel_attach_from_env(HostChannel* channel);
// Starts a request that the next reply with this id answers (timeout 0 = none); false when 16 wait.
bool host_channel_expect_reply(HostChannel* channel, u32 request_id, f64 timeout_s);
// The record size a payload and attachment occupy (64-bit, header and padding included).
static inline u64 host_record_size(u64 payload_length, u64 attachment_length) {
  return (payload_length + attachment_length + 31) & ~7ull;
}
