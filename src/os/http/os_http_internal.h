// Records of the HTTP and WebSocket clients, shared by their files and read by their tests.
#pragma once

#include "lib/crypto/crypto_random.h"
#include "lib/http/http_parse.h"
#include "os/http/os_http.h"
#include "os/http/os_websocket.h"
#include "os/net/os_net_resolve.h"

// ---------------------------------------------------------------------------------------------
// HTTP

// Response framing.
static constexpr u32 HTTP_FRAMING_NONE = 0;
static constexpr u32 HTTP_FRAMING_LENGTH = 1;
static constexpr u32 HTTP_FRAMING_CHUNKED = 2;
static constexpr u32 HTTP_FRAMING_CLOSE = 3;

// The parts of a request too large for its entity slot: one zeroed page-backed block.
struct HttpRequestDetail {
  u8* request;  // head and body to send
  u32 request_size;
  u32 connect_timeout_s;
  u32 idle_timeout_s;
  u32 method;
  u32 redirects;
  u32 header_count;
  HttpChunkedDecoder chunked;
  u8* chunk_body;  // decoded chunked body (reserved 256 MiB, committed as it fills)
  u64 chunk_committed;
  u64 chunk_reserved;
  HttpHeader headers[HTTP_MAX_HEADERS];
  // Download.
  u32 download;
  u32 file_open;    // the response was 2xx and the part file was created
  u32 file_closed;
  u32 cancel_requested;
  i32 file;         // descriptor; -1 when none
  u32 pad0;
  u64 buffer_written;  // body bytes of the current receive buffer already written
  u64 file_written;
  NetLock file_lock;
  char path[HTTP_PATH_SIZE];
  char part_path[HTTP_PATH_SIZE + 8];
  // Current target.
  char host[HTTP_HOST_SIZE];
  u16 port;
  u16 pad1;
  u32 tls;
  char url_path[HTTP_URL_PATH_SIZE];
  // Kept for redirects.
  u8* body_copy;
  u32 body_copy_size;
  u32 header_copy_count;
  char header_names[HTTP_HEADER_COPIES][HTTP_HEADER_NAME_SIZE];
  char header_values[HTTP_HEADER_COPIES][HTTP_HEADER_VALUE_SIZE];
};

// An HTTP request in flight (entity kind 5).
struct HttpRequest {
  OsEntity* next;
  u32 kind;
  u32 state;         // atomic: HTTP_STATE_*
  i32 status;        // -1 until the head is parsed
  u32 error;         // atomic: the first code stays (cancel and timeout overwrite it)
  u32 connected;     // atomic: usable and the request queued; selects the timeout
  u32 head_parsed;
  u32 head_size;
  u32 framing;       // HTTP_FRAMING_*
  u32 keep_alive;
  u32 reused;        // runs on a pooled connection
  u32 retried;
  u32 pooled;
  u32 released;
  u32 retry_claimed;
  u32 ended;         // the server ended the connection
  u32 body_size;     // atomic
  u32 chunk_scan;    // received body bytes already decoded
  u32 done_pending;  // atomic: the response is complete; DONE once the worker let go of the connection
  u32 interim;       // 1xx responses skipped
  u32 pad;
  i64 content_length;  // -1 when not given
  u64 progress_ns;     // atomic: os_time_ns at the last progress
  u64 body_total;      // decoded chunked bytes
  u8* body;
  HttpRequestDetail* d;
  NetStream stream;
  NetLookup lookup;
};

struct HttpPoolSlot {
  u32 in_use;
  u16 port;
  u16 pad;
  u32 tls;
  u32 pad1;
  u64 parked_ns;  // atomic
  HttpRequest* request;
  char host[HTTP_HOST_SIZE];
};

// Installs the completion handler and stream operations of kind 5 (idempotent).
void http_register_kind(void);

// ---------------------------------------------------------------------------------------------
// WebSocket

// The parts of a WebSocket too large for its entity slot.
struct WebSocketDetail {
  NetLock rng_lock;
  u32 pad;
  CryptoRng rng;          // keys and masks
  u64 max_message;        // largest message accepted from the server
  char expected_accept[32];
};

// A WebSocket client connection (entity kind 9).
struct WebSocket {
  OsEntity* next;
  u32 kind;
  u32 state;           // atomic: WS_STATE_* (failures are stream.failed)
  u32 handshake_done;
  u32 request_size;
  u8* request;
  u8* assembly;        // the message being received (reserved, committed in 1 MiB steps)
  u64 assembly_committed;
  u64 assembly_reserved;
  u64 assembled;
  u32 message_opcode;
  u32 in_message;
  NetLock queue_lock;
  u32 queued;          // bytes of queue in use
  u8* queue;           // received messages: u32 length, kind byte, payload
  u64 queue_committed;
  u64 queue_reserved;
  u32 read_offset;
  u32 pad;
  WebSocketDetail* d;
  NetStream stream;
  NetLookup lookup;
};

void ws_register_kind(void);
