#pragma once
// HTTP/3 (RFC 9114) over one QuicConn, carrying one WebTransport session (draft-02 with the
// capsule protocol of RFC 9297 and HTTP datagrams). The session opens its control stream and
// sends SETTINGS, reads the peer's control, QPACK and request streams, checks every frame and
// field section, answers requests on the server (an extended CONNECT to the configured path
// becomes the session; a plain GET or HEAD may be queued for the owner; everything else is
// refused), and sends the extended CONNECT on the client. No server push, no QPACK dynamic table.
// The first connection error is kept with its message; the owner closes the QUIC connection
// with them. WebTransport streams are handed back to the owner, which reads and writes them on
// the QuicConn and reports bytes to the credit operations.

#include "lib/base/base_types.h"
#include "lib/quic/map/quic_map.h"
#include "lib/quic/qpack/qpack.h"

struct QuicConn;
struct Allocator;

// HTTP/3, QPACK and HTTP datagram error codes.
enum : u64 {
  H3_DATAGRAM_ERROR = 0x33,
  H3_GENERAL_PROTOCOL_ERROR = 0x101,
  H3_STREAM_CREATION_ERROR = 0x103,
  H3_CLOSED_CRITICAL_STREAM = 0x104,
  H3_FRAME_UNEXPECTED = 0x105,
  H3_FRAME_ERROR = 0x106,
  H3_EXCESSIVE_LOAD = 0x107,
  H3_ID_ERROR = 0x108,
  H3_SETTINGS_ERROR = 0x109,
  H3_MISSING_SETTINGS = 0x10A,
  H3_REQUEST_REJECTED = 0x10B,
  H3_REQUEST_INCOMPLETE = 0x10D,
  H3_MESSAGE_ERROR = 0x10E,
};
// WebTransport error codes.
enum : u64 {
  WT_FLOW_CONTROL_ERROR = 0x045D4487,
  WT_BUFFERED_STREAM_REJECTED = 0x3994BD84,
  WT_SESSION_GONE = 0x170D7B68,
};
// Capsule types.
enum : u64 {
  WT_CAPSULE_CLOSE = 0x2843,
  WT_CAPSULE_DRAIN = 0x78AE,
  WT_CAPSULE_MAX_DATA = 0x190B4D3D,
  WT_CAPSULE_MAX_STREAM_DATA = 0x190B4D3E,
  WT_CAPSULE_MAX_STREAMS_BIDI = 0x190B4D3F,
  WT_CAPSULE_MAX_STREAMS_UNI = 0x190B4D40,
  WT_CAPSULE_DATA_BLOCKED = 0x190B4D41,
  WT_CAPSULE_STREAM_DATA_BLOCKED = 0x190B4D42,
  WT_CAPSULE_STREAMS_BLOCKED_BIDI = 0x190B4D43,
  WT_CAPSULE_STREAMS_BLOCKED_UNI = 0x190B4D44,
};

// Stream kinds (H3Stream::kind) and results of h3_session_on_stream_data.
enum : u32 {
  H3_KIND_UNKNOWN = 0,
  H3_KIND_CONTROL = 1,
  H3_KIND_QPACK_ENCODER = 2,
  H3_KIND_QPACK_DECODER = 3,
  H3_KIND_REQUEST = 5,
  H3_KIND_WT_BIDI = 6,
  H3_KIND_WT_UNI = 7,
  H3_KIND_DEAD = 8,
};
enum : u32 {
  H3_RESULT_NONE = 0,
  H3_RESULT_IGNORED = 4,
  H3_RESULT_WT_BIDI = 6,
  H3_RESULT_WT_UNI = 7,
  H3_RESULT_ERROR = 8,
};
// Session states.
enum : u32 { H3_SESSION_NONE = 0, H3_SESSION_PENDING = 1, H3_SESSION_ESTABLISHED = 2, H3_SESSION_ENDED = 3 };

static constexpr u64 H3_NONE = 0xFFFFFFFFFFFFFFFFull;
static constexpr u64 H3_READING_SESSION_ID = 0xFFFFFFFFFFFFFFFEull;
static constexpr u32 H3_MAX_FIELDS = 64;

struct H3SessionConfig {
  const char* path;
  const char* authority;
  const char* origin;  // null: no origin field is sent
  u64 max_field_section_size;
  u64 wt_max_data;
  u64 wt_max_streams_bidi;
  u64 wt_max_streams_uni;
  u32 accept_plain_requests;
};

struct H3Stream {
  u64 id;
  u32 kind;
  u8 acc[16];
  u32 acc_len;
  u32 in_payload;
  u64 frame_type;
  u32 type_read;
  u64 payload_left;
  u32 buffer_payload;  // 0 skip, 1 buffer, 2 capsules
  u8* payload;
  u32 payload_len;
  u32 payload_cap;
  u32 frames_seen;
  u32 headers_state;  // 0 none, 1 headers, 2 trailers
  u32 session_stream;
  u32 response_sent;
  u64 wt_session_id;
  u8* capsule;
  u32 capsule_len;
  u32 capsule_cap;
  u64 capsule_skip;
  u32 handed_out;
  u32 ended;  // the peer finished it (seen while buffered)
  QpackStreamCheck qpack;
};

// A plain GET or HEAD queued for the owner: text holds the method then the path.
struct H3PlainRequest {
  u64 stream_id;
  char* text;
  u32 method_len;
  u32 path_len;
};

struct H3Session {
  QuicConn* conn;
  const Allocator* allocator;
  H3SessionConfig config;
  u32 is_server;
  u64 control_stream;
  u64 peer_control_stream;
  u64 peer_encoder_stream;
  u64 peer_decoder_stream;
  QuicMap streams;
  u32 peer_settings_seen;
  u32 peer_h3_datagrams;
  u32 peer_extended_connect;
  u32 peer_webtransport;
  u64 peer_max_field_section_size;
  u64 peer_wt_max_data;
  u64 peer_wt_max_streams_bidi;
  u64 peer_wt_max_streams_uni;
  u64 goaway_id;
  u64 max_push_id;
  u32 state;
  u64 session_id;
  u32 response_status;
  // WebTransport flow control
  u32 flow_control;
  u64 peer_max_data, sent_data;
  u64 peer_max_streams[2];  // [0] bidirectional, [1] unidirectional
  u64 local_streams_opened[2];
  u64 local_max_data, received_data;
  u64 local_max_streams[2];
  u64 peer_streams_opened[2];
  u64 peer_streams_closed[2];
  u32 data_blocked_sent;
  // End of session
  u32 close_sent;
  u32 session_ended;
  u32 close_code;
  u32 close_reason_len;
  u8 close_reason[64];
  u32 drain_received;
  u64 poll_queue[32];
  u32 poll_count;
  u64 buffered[16];
  u32 buffered_count;
  u32 early_ended;
  // Errors and requests
  u64 error_code;
  const char* error_message;
  u64 refused_requests;
  H3PlainRequest* plain;
  u32 plain_head, plain_count, plain_capacity;
  u8* read_buffer;  // 4096 bytes
};

void h3_session_defaults(H3SessionConfig* config);
void h3_session_init(H3Session* s, QuicConn* conn, const Allocator* allocator, u32 is_server,
                     const H3SessionConfig* config);
void h3_session_free(H3Session* s);
int h3_session_open_control_streams(H3Session* s);
void h3_session_send_settings(H3Session* s);
// Parses a SETTINGS payload (records a connection error on failure); 1 when accepted.
int h3_parse_settings(H3Session* s, const u8* payload, u32 length);
u32 h3_session_on_stream_data(H3Session* s, u64 stream_id);
int h3_session_on_stream_reset(H3Session* s, u64 stream_id);
// Records a connection error unless one is recorded already.
void h3_session_error(H3Session* s, u64 code, const char* message);

// Pseudo-header fields found by h3_validate_fields (null when absent).
struct H3Pseudo {
  const QpackField* method;
  const QpackField* scheme;
  const QpackField* authority;
  const QpackField* path;
  const QpackField* protocol;
  const QpackField* status;
  u32 has_host;
};
int h3_validate_fields(const QpackField* fields, u32 count, u32 trailers, u32 response, H3Pseudo* out, u32* status);

u32 h3_stream_write_frame(H3Session* s, u64 stream_id, u64 type, const void* payload, u32 length, u32 fin);
u32 h3_send_response(H3Session* s, u64 stream_id, const char* status, u32 fin);
// Sends a request's HEADERS (the owner's plain requests on the client).
u32 h3_send_headers(H3Session* s, u64 stream_id, const QpackField* fields, u32 count, u32 fin);
// The next queued plain request (owner answers it); 1 when one was taken. Free text with
// h3_plain_request_free.
int h3_session_next_plain_request(H3Session* s, H3PlainRequest* out);
void h3_plain_request_free(H3Session* s, H3PlainRequest* r);

// The frame parser of control and request streams, fed with stream bytes in any pieces.
void h3_stream_on_frames(H3Session* s, H3Stream* st, const u8* bytes, u32 length);
H3Stream* h3_stream_create(H3Session* s, u64 id);
void h3_stream_free(H3Session* s, H3Stream* st);
void h3_stream_abort(H3Session* s, H3Stream* st, u64 code);
// Aborts a stream that is kept as dead until the peer resets or ends it.
void h3_stream_reject(H3Session* s, H3Stream* st, u64 code);

// --- WebTransport
void h3_session_try_connect(H3Session* s);
void h3_session_send_connect(H3Session* s);
void h3_session_accept(H3Session* s);
void h3_session_established(H3Session* s);
int h3_session_open_stream(H3Session* s, u32 bidirectional, u64* out_id);
int h3_session_poll_stream(H3Session* s, u64* out_id, u32* out_bidirectional);
int h3_session_admit_stream(H3Session* s, H3Stream* st);
void h3_session_on_peer_stream_done(H3Session* s, u32 bidirectional);
void h3_session_consume_credit(H3Session* s, u64 bytes);
u64 h3_session_send_credit(const H3Session* s);
void h3_session_consume_recv_credit(H3Session* s, u64 bytes);
u32 h3_session_put_quarter_id(const H3Session* s, u8* out);
int h3_parse_quarter_id(H3Session* s, const u8* datagram, u32 length, u32* out_prefix);
void h3_session_close(H3Session* s, u32 code, const char* reason, u32 reason_len);
void h3_session_fail(H3Session* s, u64 code);
int h3_session_flushed(const H3Session* s);
void h3_session_send_capsule(H3Session* s, u64 type, const void* payload, u32 length, u32 fin);
void h3_session_send_capsule_varint(H3Session* s, u64 type, u64 value);
void h3_session_on_capsule_data(H3Session* s, H3Stream* st, const u8* bytes, u32 length);
void h3_session_on_capsule(H3Session* s, u64 type, const u8* payload, u32 length);
