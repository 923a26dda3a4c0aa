// The HTTP/1.1 client: one request over TCP or TLS, collected without blocking. The owner starts
// a request, polls it once per frame (polling also enforces the timeouts), then takes the status,
// headers and body and releases it. The client resolves and races connections, follows up to
// five redirects, decodes chunked bodies, keeps finished connections in a keep-alive pool of 64,
// retries an idempotent request once when a reused connection turns out dead, and can stream the
// body into a file through "<path>.part", moved into place on success.
//
// Refusals that protect the caller: header names and values holding CR or LF, and URLs whose
// host or path hold control bytes or spaces, are refused at the start; a redirect from https to
// http fails the request (code 7); a redirect to another origin drops the Authorization, Cookie
// and Proxy-Authorization headers. Certificates are always validated.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;
struct ByteBuffer;
struct HttpRequest;

// ---------------------------------------------------------------------------------------------
// Records

enum HttpMethod : u32 {
  HTTP_GET = 0,
  HTTP_POST = 1,
  HTTP_PUT = 2,
  HTTP_DELETE = 3,
  HTTP_PATCH = 4,
  HTTP_HEAD = 5,  // any other value is sent as GET
};

// States of os_http_poll.
static constexpr u32 HTTP_STATE_RUNNING = 1;
static constexpr u32 HTTP_STATE_DONE = 2;
static constexpr u32 HTTP_STATE_FAILED = 3;

// Failure codes of os_http_error.
static constexpr u32 HTTP_ERROR_NOT_RESOLVED = 1;
static constexpr u32 HTTP_ERROR_TLS = 2;
static constexpr u32 HTTP_ERROR_TIMED_OUT = 3;
static constexpr u32 HTTP_ERROR_NOT_CONNECTED = 4;
static constexpr u32 HTTP_ERROR_CONNECTION = 5;  // connection or protocol failure
static constexpr u32 HTTP_ERROR_CANCELLED = 6;
static constexpr u32 HTTP_ERROR_REDIRECT = 7;
static constexpr u32 HTTP_ERROR_TOO_LARGE = 8;
static constexpr u32 HTTP_ERROR_FILE = 9;

static constexpr u32 HTTP_DEFAULT_TIMEOUT_S = 30;
static constexpr u32 HTTP_MAX_REDIRECTS = 5;
static constexpr u32 HTTP_POOL_SLOTS = 64;
static constexpr u64 HTTP_POOL_IDLE_NS = 30000ull * 1000000ull;  // a parked connection lives 30 s
static constexpr u32 HTTP_MAX_HEADERS = 64;
static constexpr u64 HTTP_BODY_RESERVE = 0x10000000ull;          // 256 MiB
static constexpr u32 HTTP_HOST_SIZE = 256;
static constexpr u32 HTTP_URL_PATH_SIZE = 2048;
static constexpr u32 HTTP_PATH_SIZE = 1024;
static constexpr u32 HTTP_HEADER_COPIES = 16;
static constexpr u32 HTTP_HEADER_NAME_SIZE = 64;
static constexpr u32 HTTP_HEADER_VALUE_SIZE = 256;
static constexpr u32 HTTP_FILE_WRITE_PIECE = 0x40000;            // 256 KiB per write
static constexpr u32 HTTP_TLS_MAX_RECORD = 16384 + 2048;         // one record's plain bytes and slack
static constexpr u64 HTTP_MAX_HEAD_LINE = 0x10000;                // 64 KiB: a longer response head line is refused
static constexpr u64 HTTP_MAX_HEAD = 0x40000;                     // 256 KiB: a longer response head is refused
static constexpr u32 HTTP_MAX_INTERIM = 16;                       // 1xx responses skipped before the final one

// One extra request header; both NUL-terminated.
struct HttpHeaderPair {
  const char* name;
  const char* value;
};

struct HttpRequestDesc {
  u32 method;                     // HttpMethod
  const char* url;                // NUL-terminated UTF-8, "http://" or "https://"
  const HttpHeaderPair* headers;  // sent in order after Host
  u32 header_count;
  const void* body;
  u32 body_size;
  u32 connect_timeout_s;  // from the start (or the winning connect) until usable; 0 = 30
  u32 idle_timeout_s;     // without progress once connected; 0 = 30
};

// ---------------------------------------------------------------------------------------------
// Requests

// Null for a null description or an empty URL; else os_http_start(desc, null).
HttpRequest* os_http_request(const HttpRequestDesc* desc);
// A GET with no headers, no body and default timeouts; null for an empty URL.
HttpRequest* os_http_get(const char* url);
// Starts a request; with a download path (UTF-8, at most 1023 bytes) the body goes to that file
// through "<path>.part". Null when networking is unavailable, the URL cannot be parsed or holds
// forbidden bytes, a header holds CR or LF, no entity is free, or memory runs out. A request
// whose lookup cannot start is returned already failed (code 1).
HttpRequest* os_http_start(const HttpRequestDesc* desc, const char* download_path);
// HTTP_STATE_*; a null request gives 3. Fails a request whose timeout has passed.
u32 os_http_poll(HttpRequest* request);
// The status once done, else -1.
i32 os_http_status(HttpRequest* request);
// HTTP_ERROR_* once failed, else 0; 4 for a null request.
u32 os_http_error(HttpRequest* request);
// Once done: copies the value of the first header named `name` (ASCII case ignored), cut to
// capacity - 1 bytes and NUL-terminated. False when there is none or the request is not done.
bool os_http_header(HttpRequest* request, const char* name, char* buffer, u32 capacity);
// Once done (in memory): copies the body into memory from the allocator (16-byte aligned; an
// empty body gives null data and ok) and releases the request. False, and the request stays,
// otherwise.
bool os_http_take_body(HttpRequest* request, ByteBuffer* out, Allocator* allocator);
// While running, once: fails the request with code 6 and deletes a download's part file.
void os_http_cancel(HttpRequest* request);
// The owner's last call: parks the connection in the keep-alive pool when it can, else closes it.
void os_http_release(HttpRequest* request);

// ---------------------------------------------------------------------------------------------
// URLs

// Splits "https://", "http://", "wss://" or "ws://" URLs: the TLS flag, the host (up to ':', '/'
// or the end, cut to host_capacity - 1), the port (digits after ':', else 443/80) and the path
// (the rest, cut to path_capacity - 1; "/" when empty). Query strings stay in the path; nothing
// is decoded. True when the host is not empty.
bool os_url_parse(const char* url, bool* tls, char* host, u32 host_capacity, u16* port, char* path, u32 path_capacity);

// ---------------------------------------------------------------------------------------------
// Internals shared with the WebSocket client and the tests

// True when the text holds no byte below 0x21 and no DEL (a host or request target).
bool http_url_text_ok(const char* text);
// True when the header name and value hold no CR and no LF (and the name is not empty).
bool http_header_ok(const char* name, const char* value);
// Resolves a Location value against the current target; false when it cannot be resolved.
bool http_resolve_location(const char* location, u32 location_length, bool current_tls, const char* current_host,
                           u16 current_port, const char* current_path, bool* tls, char* host, u32 host_capacity,
                           u16* port, char* path, u32 path_capacity);
// Connections parked in the keep-alive pool now.
u32 http_pool_count(void);
// Closes every parked connection.
void http_pool_clear(void);
