// The WebSocket client (RFC 6455): opens a ws:// or wss:// URL, performs the opening handshake,
// then exchanges whole messages. The owner polls os_ws_state, takes received messages one by
// one with os_ws_recv and sends text or binary messages as single frames. The frame codec, the
// accept key and the standard base64 encoder are shared with the server side.
//
// The key and every mask come from the secure random generator; a server's message larger than
// the description's limit, or a text message that is not valid UTF-8, fails the socket.
// Certificate validation can be skipped only by code (WebSocketDesc.insecure), never by a URL.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct WebSocket;

// ---------------------------------------------------------------------------------------------
// Records

static constexpr u32 WS_STATE_CONNECTING = 0;
static constexpr u32 WS_STATE_OPEN = 1;
static constexpr u32 WS_STATE_CLOSED = 3;  // the server closed, or ended the connection while open
static constexpr u32 WS_STATE_FAILED = 4;

static constexpr u32 WS_KIND_TEXT = 1;
static constexpr u32 WS_KIND_BINARY = 2;

static constexpr u8 WS_OP_CONTINUATION = 0;
static constexpr u8 WS_OP_TEXT = 1;
static constexpr u8 WS_OP_BINARY = 2;
static constexpr u8 WS_OP_CLOSE = 8;
static constexpr u8 WS_OP_PING = 9;
static constexpr u8 WS_OP_PONG = 10;

static constexpr u64 WS_BUFFER_RESERVE = 0x10000000ull;  // 256 MiB: message assembly and queue
static constexpr u32 WS_MAX_HEADER = 14;                  // frame header bytes at most
static constexpr u32 WS_ACCEPT_LENGTH = 28;
static constexpr u32 WS_HOST_SIZE = 256;
static constexpr u32 WS_PATH_SIZE = 1024;

struct WsHeaderPair {
  const char* name;
  const char* value;
};

struct WebSocketDesc {
  const char* url;             // "ws://" or "wss://" ("http://" and "https://" behave the same)
  const WsHeaderPair* headers; // extra handshake headers (no CR or LF)
  u32 header_count;
  const char* subprotocol;     // optional: null or empty for none
  u32 insecure;                // skip the server certificate check (code only)
  u64 max_message_size;        // largest message taken from the server; 0 = 256 MiB
};

struct WsMessage {
  u32 kind;    // WS_KIND_*
  u8* data;    // from the caller's allocator; null for an empty message
  u32 length;
};

struct WsFrame {
  u32 fin;
  u8 opcode;
  u32 masked;
  u8 mask_key[4];
  u64 length;
  u8* payload;  // into the parsed bytes (unmasked in place)
};

// ---------------------------------------------------------------------------------------------
// Connections

// Null for a null/empty description or URL, forbidden bytes in host or path, a header holding
// CR or LF, networking that cannot start, no random key, no entity or no memory. A socket whose
// lookup cannot start is returned already failed.
WebSocket* os_ws_connect(const WebSocketDesc* desc);
// WS_STATE_*; a null socket gives 4.
u32 os_ws_state(WebSocket* ws);
// Takes the oldest received message; false when there is none.
bool os_ws_recv(WebSocket* ws, WsMessage* out, Allocator* allocator);
// Sends one message as one frame; valid while open (the caller checks os_ws_state).
bool os_ws_send_text(WebSocket* ws, const void* bytes, u32 n);
bool os_ws_send_binary(WebSocket* ws, const void* bytes, u32 n);
// Bytes queued on the stream and not yet sent.
u32 os_ws_send_pending(WebSocket* ws);
// The owner's last call: sends a close frame when open and ends the connection at once.
void os_ws_close(WebSocket* ws);

// ---------------------------------------------------------------------------------------------
// Frames, keys and base64

// Writes a frame (header 2..14 bytes, then the payload, masked when a key is given); returns its
// length. `out` needs n + 14 bytes.
u32 ws_frame_build(u8* out, u32 fin, u8 opcode, const u8* mask_key, const void* payload, u64 n);
// Parses one frame: its length (> 0), 0 when more bytes are needed, negative when malformed.
// A masked payload is unmasked in place.
i64 ws_frame_parse(u8* bytes, u64 n, WsFrame* out);
// The frame header alone: its length (> 0) with *payload_length filled, 0 when more bytes are
// needed, negative when malformed (the same rules as ws_frame_parse).
i32 ws_frame_header(const u8* bytes, u64 n, u64* payload_length);
// Sec-WebSocket-Accept for a key: base64(SHA-1(key + GUID)), 28 characters and a NUL.
u32 ws_accept_key(const char* key, u32 key_length, char* out);
// True when the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ws_utf8_valid(const u8* bytes, u64 n);
