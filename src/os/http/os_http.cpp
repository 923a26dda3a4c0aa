// The HTTP/1.1 client: requests, completion handling on the network workers, redirects, retry,
// timeouts, the keep-alive pool and downloads.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_string.h"
#include "os/core/os_log.h"
#include "os/http/os_http_internal.h"
#include "os/net/os_tls.h"
#include "os/system/os_files.h"

// Runs HTTP requests as reference-counted OS entities: a start call checks the URL and headers,
// builds the request bytes, then takes a parked connection or begins a name lookup for a new one.
// Completions arrive through http_dispatch, which passes received bytes to the head parser and on
// to the body reader that fits the framing, while the owner polls for the outcome. Worker and
// owner share the atomic state, error, done_pending and stream fields; RUNNING is left by
// compare-exchange, so a finish, a timeout and a cancel cannot overwrite each other. The owner
// ends its use with a release, which parks the connection or closes it.
static_assert(sizeof(HttpRequest) <= OS_ENTITY_SLOT_SIZE, "HttpRequest fits an OS entity slot");

// Indexed by the HTTP_* method value, so the order must follow those constants, with HTTP_HEAD as
// the last entry.
static const char* const g_http_method_names[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};

static const char* http_method_name(u32 method) { return method <= HTTP_HEAD ? g_http_method_names[method] : "GET"; }

// The one automatic retry only repeats requests that may be sent twice.
static bool http_method_idempotent(u32 method) { return method != HTTP_POST && method != HTTP_PATCH; }

// Folds ASCII letters only; other bytes must match exactly. `a` is counted because parsed header
// fields come with a length, while `b` must end in a NUL.
static bool http_ascii_eq_nocase(const char* a, u64 a_len, const char* b) {
  u64 b_len = strlen(b);
  if (a_len != b_len) return false;
  for (u64 i = 0; i < a_len; i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x + 32);
    if (y >= 'A' && y <= 'Z') y = (char)(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Case-insensitive search of `needle` in value[0..n).
static bool http_value_contains(const char* value, u64 n, const char* needle) {
  u64 m = strlen(needle);
  // Written as a sum so that a needle longer than the value ends the loop at once: with n = 3 and
  // m = 7 the test is 7 <= 3, where n - m would wrap around as unsigned.
  for (u64 i = 0; i + m <= n; i++)
    if (http_ascii_eq_nocase(value + i, m, needle)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// URLs and checks

bool os_url_parse(const char* url, bool* tls, char* host, u32 host_capacity, u16* port, char* path, u32 path_capacity) {
  if (!url || !host || host_capacity == 0 || !path || path_capacity == 0) return false;
  host[0] = 0;
  path[0] = 0;
  struct Scheme {
    const char* prefix;
    bool tls;
    u16 port;
  } schemes[] = {{"https://", true, 443}, {"http://", false, 80}, {"wss://", true, 443}, {"ws://", false, 80}};
  const char* p = nullptr;
  for (const Scheme& s : schemes) {
    u32 n = (u32)strlen(s.prefix);
    if (strncmp(url, s.prefix, n) == 0) {
      *tls = s.tls;
      *port = s.port;
      p = url + n;
      break;
    }
  }
  if (!p) return false;
  u32 h = 0;
  while (*p && *p != ':' && *p != '/') {
    if (h + 1 < host_capacity) host[h++] = *p;
    p++;
  }
  host[h] = 0;
  if (*p == ':') {
    p++;
    u32 value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + (u32)(*p++ - '0');
    *port = (u16)value;
  }
  // A URL that ends after the host or port asks for "/", since the request line needs a target.
  if (*p == 0) {
    cstr_copy(path, "/", path_capacity);
  } else {
    cstr_copy(path, p, path_capacity);
  }
  return h > 0;
}

// Host and path go unescaped into the request line and the Host header, where a space would split
// the request line and CR LF would begin a new header. Bytes above 0x7F pass; reading as u8 keeps
// them from comparing as negative numbers.
bool http_url_text_ok(const char* text) {
  for (const u8* p = (const u8*)text; *p; p++)
    if (*p <= 0x20 || *p == 0x7F) return false;
  return true;
}

// http_build_request copies names and values as they are, so a CR or LF in either would start
// another header line. An empty value is accepted; an empty name or a null pointer is not.
bool http_header_ok(const char* name, const char* value) {
  if (!name || !name[0] || !value) return false;
  for (const char* p = name; *p; p++)
    if (*p == '\r' || *p == '\n') return false;
  for (const char* p = value; *p; p++)
    if (*p == '\r' || *p == '\n') return false;
  return true;
}

// Turns a Location value into a full target. It takes an absolute http(s) URL, "//host/path" with
// the current scheme, "/path" on the current host, or a path relative to the current one. False
// means the redirect cannot be followed.
bool http_resolve_location(const char* location, u32 location_length, bool current_tls, const char* current_host,
                           u16 current_port, const char* current_path, bool* tls, char* host, u32 host_capacity,
                           u16* port, char* path, u32 path_capacity) {
  char value[HTTP_URL_PATH_SIZE + HTTP_HOST_SIZE + 16];
  u32 n = 0;
  // The fragment is cut off because it is not part of what a server is asked for; "#top" alone
  // leaves n at 0 and is refused. A value that does not fit the buffer is refused too, not
  // shortened into a different address.
  for (; n < location_length && location[n] != '#'; n++) {
    if (n + 1 >= sizeof(value)) return false;
    value[n] = location[n];
  }
  value[n] = 0;
  if (n == 0) return false;
  if (strncmp(value, "http://", 7) == 0 || strncmp(value, "https://", 8) == 0)
    return os_url_parse(value, tls, host, host_capacity, port, path, path_capacity);
  const char* slash = strchr(value, '/');
  const char* colon = strchr(value, ':');
  // The colon counts only when it comes before the first slash: "ftp:x" is refused, while "/a:b"
  // passes as a path.
  if (colon && (!slash || colon < slash)) return false;  // another scheme
  if (value[0] == '/' && value[1] == '/') {
    char joined[sizeof(value) + 8];
    snprintf(joined, sizeof(joined), "%s:%s", current_tls ? "https" : "http", value);
    return os_url_parse(joined, tls, host, host_capacity, port, path, path_capacity);
  }
  *tls = current_tls;
  *port = current_port;
  cstr_copy(host, current_host, host_capacity);
  if (value[0] == '/') {
    cstr_copy(path, value, path_capacity);
  } else {
    const char* last = strrchr(current_path, '/');
    // Keeps the current path up to and including its last slash: for "/dir/page" the slash is at
    // index 4, keep is 5, and "next" becomes "/dir/next". With no slash at all keep is 0, and the
    // branch below puts one in front.
    u32 keep = last ? (u32)(last - current_path) + 1 : 0;
    char joined[HTTP_URL_PATH_SIZE * 2];
    if (keep >= sizeof(joined)) keep = sizeof(joined) - 1;
    memcpy(joined, current_path, keep);
    cstr_copy(joined + keep, value, (u32)sizeof(joined) - keep);
    if (keep == 0) {
      joined[0] = '/';
      cstr_copy(joined + 1, value, (u32)sizeof(joined) - 1);
    }
    cstr_copy(path, joined, path_capacity);
  }
  return host[0] != 0;
}

// ---------------------------------------------------------------------------------------------
// Request bytes

// A growing byte buffer for the request text (page-backed; freed with os_mem_free).
struct HttpBytes {
  u8* data;
  u64 size;
  u64 capacity;
  // Sticky: after one failed allocation later appends do nothing, so the builder can chain its
  // calls and test this once at the end.
  bool failed;
};

// Grows by doubling from 4096 until the new bytes fit: size 4000 plus 5000 needs 9000, so capacity
// goes 4096, 8192, 16384. The old block is freed only after the new one exists and holds its
// bytes, so a failed allocation leaves data and capacity valid for the builder to free.
static void http_bytes_append(HttpBytes* b, const void* bytes, u64 n) {
  if (b->failed || n == 0) return;
  if (b->size + n > b->capacity) {
    u64 cap = b->capacity ? b->capacity * 2 : 4096;
    while (cap < b->size + n) cap *= 2;
    u8* grown = (u8*)os_mem_alloc(cap);
    if (!grown) {
      b->failed = true;
      return;
    }
    if (b->data) {
      memcpy(grown, b->data, b->size);
      os_mem_free(b->data, b->capacity);
    }
    b->data = grown;
    b->capacity = cap;
  }
  memcpy(b->data + b->size, bytes, n);
  b->size += n;
}
static void http_bytes_str(HttpBytes* b, const char* s) { http_bytes_append(b, s, strlen(s)); }

// Writes "Host: ..." value: the host, plus ":port" when the port is not the scheme's default.
static void http_bytes_host(HttpBytes* b, const char* host, u16 port, bool tls) {
  http_bytes_str(b, host);
  // With TLS, port 443 adds nothing and 8443 adds ":8443"; without TLS, 443 is not the default and
  // is written out.
  if (port != (tls ? 443 : 80)) {
    char text[16];
    snprintf(text, sizeof(text), ":%u", (unsigned)port);
    http_bytes_str(b, text);
  }
}

// Builds the request in the client's format; with `skip_credentials` the Authorization, Cookie
// and Proxy-Authorization headers are left out.
static bool http_build_request(HttpRequest* r, const HttpHeaderPair* headers, u32 header_count, bool use_copies,
                               bool skip_credentials) {
  HttpRequestDetail* d = r->d;
  // The text is gathered in a local buffer and stored in d only when complete, so a failed build
  // leaves the previous request bytes in place.
  HttpBytes b{};
  http_bytes_str(&b, http_method_name(d->method));
  http_bytes_str(&b, " ");
  http_bytes_str(&b, d->url_path);
  http_bytes_str(&b, " HTTP/1.1\r\nHost: ");
  http_bytes_host(&b, d->host, d->port, d->tls != 0);
  http_bytes_str(&b, "\r\n");
  // The first request uses the caller's header array; a redirect passes null and works from the
  // copies in d, as the caller's memory may be gone by then.
  u32 count = use_copies ? d->header_copy_count : header_count;
  for (u32 i = 0; i < count; i++) {
    const char* name = use_copies ? d->header_names[i] : headers[i].name;
    const char* value = use_copies ? d->header_values[i] : headers[i].value;
    if (skip_credentials && (cstr_eq_nocase(name, "authorization") || cstr_eq_nocase(name, "cookie") ||
                             cstr_eq_nocase(name, "proxy-authorization")))
      continue;
    http_bytes_str(&b, name);
    http_bytes_str(&b, ": ");
    http_bytes_str(&b, value);
    http_bytes_str(&b, "\r\n");
  }
  // The length and the bytes appended after the empty line both come from body_copy, so they
  // agree. During the first build os_http_start may point body_copy at the caller's own bytes.
  if (d->body_copy_size) {
    char text[48];
    snprintf(text, sizeof(text), "Content-Length: %u\r\n", d->body_copy_size);
    http_bytes_str(&b, text);
  }
  // The text ends with the empty line that closes the head, so the body has to be appended
  // directly after it.
  http_bytes_str(&b, "User-Agent: qx-engine/1.0\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n");
  http_bytes_append(&b, d->body_copy, d->body_copy_size);
  if (b.failed) {
    if (b.data) os_mem_free(b.data, b.capacity);
    return false;
  }
  if (d->request) os_mem_free(d->request, 0);
  d->request = b.data;
  d->request_size = (u32)b.size;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Failing, references and freeing

static void http_request_free(HttpRequest* r);
static void http_download_abort(HttpRequest* r);
static void http_done(HttpRequest* r);

// The first error wins: the exchange succeeds only while the code is still 0, so a TOO_LARGE
// followed by a connection error from the closing socket stays TOO_LARGE. A timeout and a cancel
// store their code directly instead.
static void http_set_error(HttpRequest* r, u32 code) {
  u32 expected = 0;
  __atomic_compare_exchange_n(&r->error, &expected, code, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The code is set before the failed flag, so whoever sees the flag through an acquire load also
// finds a code. The state stays RUNNING; os_http_poll reports FAILED from the flag and the code
// together.
static void http_fail(HttpRequest* r, u32 code) {
  http_set_error(r, code);
  __atomic_store_n(&r->stream.failed, 1u, __ATOMIC_RELEASE);
}

// The holder of the last reference frees the request, which may be a network worker or the owner's
// thread, so r must not be touched after this call. One release too many wraps the count to
// 0xFFFFFFFF, which the assertion catches.
static void http_release_ref(HttpRequest* r) {
  u32 left = __atomic_sub_fetch(&r->stream.refs, 1, __ATOMIC_ACQ_REL);
  QX_ASSERTF(left != 0xFFFFFFFFu, "os entity released twice");
  if (left == 0) http_request_free(r);
}

// These adapters let the shared stream layer reach a request through its entity pointer; the casts
// rely on the entity and the request having the same address.
static NetStream* http_owner_stream(OsEntity* e) { return &((HttpRequest*)e)->stream; }
static NetLookup* http_owner_lookup(OsEntity* e) { return &((HttpRequest*)e)->lookup; }
static void http_owner_fail(OsEntity* e, u32 code) { http_fail((HttpRequest*)e, code); }
static void http_owner_release(OsEntity* e) { http_release_ref((HttpRequest*)e); }
static u32 http_owner_connect_timeout(OsEntity* e) { return ((HttpRequest*)e)->d->connect_timeout_s; }

static const NetStreamOwnerOps g_http_ops = {http_owner_stream, http_owner_lookup, http_owner_fail, http_owner_release,
                                             http_owner_connect_timeout};

static void http_on_completion(OsEntity* e, NetOp* op, u32 error, u32 bytes);

// Each completion uses up one reference on the request. It is dropped after the handler returns,
// so r stays valid throughout http_on_completion even when the owner has already released it.
static void http_dispatch(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  http_on_completion(e, op, error, bytes);
  http_release_ref((HttpRequest*)e);
}

// Called by os_http_start before a lookup or a send is started, so that a completion finds its
// handler. Repeated calls set the same values.
void http_register_kind(void) {
  os_net_set_kind_handler(OS_ENTITY_HTTP_REQUEST, http_dispatch);
  net_stream_set_owner_ops(OS_ENTITY_HTTP_REQUEST, &g_http_ops);
}

// Each pointer is nulled as it is freed, so this can run when a parked request is taken again and
// once more when the request is finally freed.
static void http_free_allocations(HttpRequestDetail* d) {
  if (d->request) os_mem_free(d->request, 0);
  d->request = nullptr;
  d->request_size = 0;
  if (d->chunk_body) os_mem_free(d->chunk_body, d->chunk_reserved);
  d->chunk_body = nullptr;
  d->chunk_committed = d->chunk_reserved = 0;
  if (d->body_copy) os_mem_free(d->body_copy, 0);
  d->body_copy = nullptr;
  d->body_copy_size = 0;
}

// Runs when the last reference is gone. The download is aborted first because it needs d and its
// file lock, and d goes before the entity that points to it. Exchanging the socket for the invalid
// value makes sure its descriptor is closed by one party only.
static void http_request_free(HttpRequest* r) {
  http_download_abort(r);
  i32 fd = __atomic_exchange_n(&r->stream.socket, NET_INVALID_SOCKET, __ATOMIC_ACQ_REL);
  if (fd != NET_INVALID_SOCKET) net_socket_close(fd);
  stream_conn_release(__atomic_exchange_n(&r->stream.conn, (StreamConn*)nullptr, __ATOMIC_ACQ_REL));
  http_free_allocations(r->d);
  os_mem_free(r->d, sizeof(HttpRequestDetail));
  os_entity_free((OsEntity*)r);
}

// Ends the stream: closing set, the lookup cancelled, the socket and attempts closed.
static void http_close_stream(HttpRequest* r) {
  // closing is set before the abort, so the receive and send completions that the abort brings
  // about are ignored by http_on_completion and not taken for connection errors.
  __atomic_store_n(&r->stream.closing, 1u, __ATOMIC_RELEASE);
  net_lookup_cancel(&r->lookup);
  net_stream_abort(&r->stream);
}

// ---------------------------------------------------------------------------------------------
// Downloads

static void http_download_delete_part(HttpRequest* r) {
  if (r->d->part_path[0]) unlink(r->d->part_path);
}

// Both callers hold file_lock. file_closed makes a second call do nothing, which matters because a
// descriptor number closed twice may by then belong to another file.
static void http_download_close(HttpRequestDetail* d) {
  if (!d->file_closed) {
    d->file_closed = 1;
    if (d->file >= 0) close(d->file);
    d->file = -1;
  }
}

// Called by the worker on errors and by the owner on cancel or timeout, so the lock keeps it from
// closing the file in the middle of a write. It can be repeated, and does nothing for a request
// that is not a download.
static void http_download_abort(HttpRequest* r) {
  HttpRequestDetail* d = r->d;
  if (!d->download) return;
  net_lock(&d->file_lock);
  // file_open is 0 while no file was created, 1 once the part file is open and 2 after it was
  // moved to its final name. In the last case nothing is deleted.
  bool finished = d->file_closed && d->file_open == 2;  // moved into place
  http_download_close(d);
  if (!finished) http_download_delete_part(r);
  net_unlock(&d->file_lock);
}

// Writes body bytes to the part file; false (failed with 9) on a write failure.
static bool http_download_write(HttpRequest* r, const u8* bytes, u64 n) {
  HttpRequestDetail* d = r->d;
  if (!d->file_open) return true;  // not a 2xx response: discarded
  bool ok = true;
  net_lock(&d->file_lock);
  // A cancel or timeout may have closed the file already; the bytes are then dropped and the
  // result stays true, since the request has failed on its own account.
  if (!d->file_closed) {
    while (n > 0) {
      u32 piece = n > HTTP_FILE_WRITE_PIECE ? HTTP_FILE_WRITE_PIECE : (u32)n;
      ssize_t w = write(d->file, bytes, piece);
      if (w < 0 && errno == EINTR) continue;
      // A short write counts as a failure. errno is meaningful only when write returned -1, so for
      // a short count ENOSPC is logged in its place.
      if (w != (ssize_t)piece) {
        LOG_ERROR("os", "http: can't write % (os error %)", d->part_path, w < 0 ? errno : ENOSPC);
        ok = false;
        break;
      }
      bytes += piece;
      n -= piece;
      d->file_written += piece;
    }
  }
  net_unlock(&d->file_lock);
  if (!ok) http_fail(r, HTTP_ERROR_FILE);
  return ok;
}

// Syncs the part file, closes it and only then moves it to the final name, so the target path does
// not show up with data that failed to reach the disk. Without an open file (a status outside 2xx)
// the request still completes, so that its status can be read.
static void http_download_finish(HttpRequest* r) {
  HttpRequestDetail* d = r->d;
  bool ok = true;
  net_lock(&d->file_lock);
  // When a cancel or timeout closed the file first, control falls through to http_done; that is
  // harmless because the state is already FAILED and http_publish_done only moves it on from
  // RUNNING.
  if (!d->file_closed) {
    if (d->file_open && d->file >= 0 && fsync(d->file) != 0) ok = false;
    http_download_close(d);
    if (d->file_open) {
      if (!ok || !os_move_file(d->part_path, d->path)) {
        LOG_ERROR("os", "http: can't move % to % (os error %)", d->part_path, d->path, errno);
        unlink(d->part_path);
        ok = false;
      } else {
        d->file_open = 2;
      }
    } else {
      http_download_delete_part(r);
    }
  }
  net_unlock(&d->file_lock);
  if (!ok) {
    http_fail(r, HTTP_ERROR_FILE);
    return;
  }
  http_done(r);
}

// ---------------------------------------------------------------------------------------------
// Response processing

// The response is complete. It turns DONE only once the network worker no longer holds the
// connection (its last completion dropped its reference), so that a request seen as done can be
// parked and its connection taken by the next request at once.
static void http_done(HttpRequest* r) {
  // A server may answer before it has read the whole request (an early 413 or 401): the rest of
  // the request may then wait for room on the socket for ever and hold the connection. When the
  // socket has not taken every request byte yet, the connection is closed (never parked), which
  // ends the waiting send. The response counts as complete before the close: a send completion
  // racing with it fails its next write on the closed socket and marks the stream failed, which
  // must not turn a whole response into a failed request.
  __atomic_store_n(&r->done_pending, 1u, __ATOMIC_RELEASE);
  StreamConn* conn = __atomic_load_n(&r->stream.conn, __ATOMIC_ACQUIRE);
  bool unsent = false;
  if (conn) {
    net_lock(&r->stream.lock);
    // The send in flight covers the tail when sent + length reaches queued. With sent 8000, length
    // 2000 and queued 10000 it is the last piece, yet a done count of 1500 still means 500 bytes
    // are waiting, so the connection counts as unsent.
    if (conn->sending) {
      u32 length = conn->send_op.length;
      bool last = (u64)conn->sent + length >= conn->queued;
      unsent = !last || __atomic_load_n(&conn->send_op.done, __ATOMIC_ACQUIRE) < length;
    }
    net_unlock(&r->stream.lock);
  }
  if (unsent) http_close_stream(r);
}

// Turns a complete response DONE when only the stream holds its connection. Called after each
// completion on the worker and by the owner's poll; whichever sees the last reference go wins.
static void http_publish_done(HttpRequest* r) {
  if (!__atomic_load_n(&r->done_pending, __ATOMIC_ACQUIRE)) return;
  StreamConn* conn = __atomic_load_n(&r->stream.conn, __ATOMIC_ACQUIRE);
  if (conn && __atomic_load_n(&conn->refs, __ATOMIC_ACQUIRE) != 1) return;
  // The exchange starts from RUNNING, so a response that completes just after a cancel or timeout
  // does not turn FAILED into DONE.
  u32 running = HTTP_STATE_RUNNING;
  __atomic_compare_exchange_n(&r->state, &running, HTTP_STATE_DONE, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Puts the response side back to its start for a new request, a retry or a redirect. -1 stands for
// "not known" in status and content_length, because 0 is a valid length. Error, request bytes and
// stream flags are left to the caller.
static void http_reset_response(HttpRequest* r) {
  HttpRequestDetail* d = r->d;
  r->status = -1;
  r->head_parsed = 0;
  r->head_size = 0;
  r->framing = HTTP_FRAMING_NONE;
  r->keep_alive = 0;
  r->ended = 0;
  r->content_length = -1;
  r->chunk_scan = 0;
  r->interim = 0;
  __atomic_store_n(&r->done_pending, 0u, __ATOMIC_RELEASE);
  r->body = nullptr;
  __atomic_store_n(&r->body_size, 0u, __ATOMIC_RELEASE);
  r->body_total = 0;
  memset(&d->chunked, 0, sizeof(d->chunked));
  if (d->chunk_body) os_mem_free(d->chunk_body, d->chunk_reserved);
  d->chunk_body = nullptr;
  d->chunk_committed = d->chunk_reserved = 0;
  d->header_count = 0;
  d->buffer_written = 0;
}

// The response bytes: the receive buffer, or the TLS plain-data buffer.
static u8* http_data(HttpRequest* r, StreamConn* conn, u32** count) {
  // The count is handed back as a pointer because callers also lower it when they drop bytes from
  // the buffer. For TLS, conn->tls must exist; http_on_recv makes sure of that by testing
  // `established` first.
  if (r->stream.tls) {
    TlsSession* s = conn->tls;
    *count = &s->plain_count;
    return s->plain_buf;
  }
  *count = &conn->received;
  return conn->recv_buf;
}

// Restarts the time limit: os_http_poll measures from this stamp, so it is renewed on each step of
// progress and not only at the start.
static void http_stamp(HttpRequest* r) { __atomic_store_n(&r->progress_ns, os_time_ns(), __ATOMIC_RELEASE); }

static bool http_start_lookup(HttpRequest* r) {
  snprintf(r->lookup.service, sizeof(r->lookup.service), "%u", (unsigned)r->d->port);
  return net_lookup_start((OsEntity*)r);
}

// A fresh connection for a retry or a redirect; false when it cannot be started.
static bool http_new_connection(HttpRequest* r) {
  if (!net_stream_reset(&r->stream)) return false;
  return http_start_lookup(r);
}

// Runs the one retry on a fresh connection.
static void http_retry(HttpRequest* r) {
  // The old failure is cleared first, or poll would report it while the new attempt runs.
  // connected goes back to 0 so that the connect limit applies again. The request bytes in d are
  // unchanged and are sent once the new connection stands.
  __atomic_store_n(&r->stream.failed, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&r->error, 0u, __ATOMIC_RELEASE);
  r->reused = 0;
  __atomic_store_n(&r->connected, 0u, __ATOMIC_RELEASE);
  r->retried = 1;
  http_reset_response(r);
  http_stamp(r);
  if (!http_new_connection(r)) http_fail(r, HTTP_ERROR_NOT_CONNECTED);
}

// The retry rule: a reused connection that failed before any response byte, an idempotent
// method, and no retry yet.
static bool http_try_retry(HttpRequest* r, StreamConn* conn) {
  if (!r->reused || r->retried || __atomic_load_n(&conn->received, __ATOMIC_ACQUIRE) != 0) return false;
  if (!http_method_idempotent(r->d->method)) return false;
  // Receive and send can both fail on the same dead connection, and os_http_start may try a retry
  // from the caller's thread. The claim lets one of them through.
  u32 expected = 0;
  if (!__atomic_compare_exchange_n(&r->retry_claimed, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return false;
  http_retry(r);
  return true;
}

// Follows a redirect response; true when it took over.
static bool http_follow_redirect(HttpRequest* r) {
  HttpRequestDetail* d = r->d;
  i32 st = r->status;
  if (!(st == 301 || st == 302 || st == 303 || st == 307 || st == 308) || d->header_count == 0) return false;
  const HttpHeader* location = nullptr;
  for (u32 i = 0; i < d->header_count; i++) {
    const HttpHeader* h = &d->headers[i];
    // Entries with an empty value are passed over; if several Location headers carry a value, the
    // last one is used.
    if (h->name && http_ascii_eq_nocase(h->name, h->name_length, "location") && h->value_length > 0) location = h;
  }
  if (!location) return false;
  bool tls = false;
  u16 port = 0;
  char host[HTTP_HOST_SIZE];
  char path[HTTP_URL_PATH_SIZE];
  // The resolved parts came from the server and go into a new request line, so they pass the same
  // text check as a caller's URL. A refused target returns true: the redirect was handled, and its
  // outcome is a failed request.
  if (!http_resolve_location(location->value, (u32)location->value_length, d->tls != 0, d->host, d->port, d->url_path,
                             &tls, host, sizeof(host), &port, path, sizeof(path)) ||
      !http_url_text_ok(host) || !http_url_text_ok(path)) {
    http_fail(r, HTTP_ERROR_REDIRECT);
    return true;
  }
  if (d->redirects >= HTTP_MAX_REDIRECTS) {
    http_fail(r, HTTP_ERROR_REDIRECT);
    return true;
  }
  // Never from a protected connection to an open one.
  if (d->tls && !tls) {
    http_fail(r, HTTP_ERROR_REDIRECT);
    return true;
  }
  d->redirects++;
  // Must be worked out before d->host, d->port and d->tls are overwritten below. The host
  // comparison is exact, so a different letter case already counts as another origin and leaves
  // out the credential headers.
  bool cross_origin = (tls ? 1u : 0u) != d->tls || port != d->port || strcmp(host, d->host) != 0;
  // 303 switches to GET whatever the method was; 301 and 302 do so for methods other than GET and
  // HEAD; 307 and 308 repeat method and body. A POST answered with 302 becomes a GET without body,
  // with 307 it stays a POST.
  if (st == 303 || ((st == 301 || st == 302) && d->method != HTTP_GET && d->method != HTTP_HEAD)) {
    d->method = HTTP_GET;
    if (d->body_copy) os_mem_free(d->body_copy, 0);
    d->body_copy = nullptr;
    d->body_copy_size = 0;
  }
  cstr_copy(d->host, host, sizeof(d->host));
  d->port = port;
  d->tls = tls ? 1 : 0;
  cstr_copy(d->url_path, path, sizeof(d->url_path));
  if (!http_build_request(r, nullptr, 0, true, cross_origin)) {
    http_fail(r, HTTP_ERROR_CONNECTION);
    return true;
  }
  cstr_copy(r->stream.host, host, sizeof(r->stream.host));
  r->stream.tls = d->tls;
  // Clears the parsed headers, the Location among them; from here on only the local host and path
  // copies are used.
  http_reset_response(r);
  __atomic_store_n(&r->connected, 0u, __ATOMIC_RELEASE);
  http_stamp(r);
  if (!net_stream_reset(&r->stream)) {
    http_fail(r, HTTP_ERROR_CONNECTION);
    return true;
  }
  if (!http_start_lookup(r)) http_fail(r, HTTP_ERROR_NOT_RESOLVED);
  return true;
}

// Removes the body bytes already written from the receive buffer, keeping the head in front.
static void http_download_compact(HttpRequest* r, StreamConn* conn) {
  // Makes room so that a download can be larger than the buffer. With a 200 byte head and 5000
  // body bytes already handled, the count falls from 5200 to 200. The head stays because body
  // offsets start at head_size, and both progress marks return to 0 since they count from there.
  if (!r->head_parsed) return;
  u32* count;
  u8* data = http_data(r, conn, &count);
  u32 drop = r->framing == HTTP_FRAMING_CHUNKED ? r->chunk_scan : (u32)r->d->buffer_written;
  if (drop == 0) return;
  u32 total = __atomic_load_n(count, __ATOMIC_ACQUIRE);
  u32 from = r->head_size + drop;
  memmove(data + r->head_size, data + from, total - from);
  __atomic_store_n(count, total - drop, __ATOMIC_RELEASE);
  r->d->buffer_written = 0;
  r->chunk_scan = 0;
}

static void http_parse_framing(HttpRequest* r) {
  HttpRequestDetail* d = r->d;
  bool chunked = false, close = false;
  i64 length = -1;
  for (u32 i = 0; i < d->header_count; i++) {
    const HttpHeader* h = &d->headers[i];
    if (!h->name) continue;
    if (http_ascii_eq_nocase(h->name, h->name_length, "transfer-encoding")) {
      if (h->value_length >= 7 && http_value_contains(h->value, h->value_length, "chunked")) chunked = true;
    } else if (http_ascii_eq_nocase(h->name, h->name_length, "content-length")) {
      u64 at = 0;
      while (at < h->value_length && (h->value[at] == ' ' || h->value[at] == '\t')) at++;
      if (at < h->value_length && h->value[at] >= '0' && h->value[at] <= '9') {
        i64 v = 0;
        // The bound on v stops reading before v * 10 + 9 could exceed an i64. A value that does
        // not begin with a digit leaves length at -1, as if the header were absent.
        while (at < h->value_length && h->value[at] >= '0' && h->value[at] <= '9' && v < (INT64_MAX - 9) / 10)
          v = v * 10 + (h->value[at++] - '0');
        length = v;
      }
    } else if (http_ascii_eq_nocase(h->name, h->name_length, "connection")) {
      if (http_value_contains(h->value, h->value_length, "close")) close = true;
    }
  }
  // These responses end with their head even when it names a length; a HEAD reply may say
  // Content-Length: 5000 and send no body. Waiting for those bytes would run into the time limit.
  bool no_body = (r->status >= 100 && r->status < 200) || r->status == 204 || r->status == 304 || d->method == HTTP_HEAD;
  r->content_length = length;
  // A connection can be used again only if the end of the response shows in the bytes themselves.
  // Without chunks or a length the body ends when the peer closes, so nothing is left to park.
  // Chunked wins when both are given.
  r->keep_alive = !close && (no_body || chunked || length >= 0);
  if (no_body) r->framing = HTTP_FRAMING_NONE;
  else if (chunked) r->framing = HTTP_FRAMING_CHUNKED;
  else if (length >= 0) r->framing = HTTP_FRAMING_LENGTH;
  else r->framing = HTTP_FRAMING_CLOSE;
}

// True when data[0..n) is at most HTTP_MAX_HEAD bytes and none of its lines (without CR LF; the
// last one may be unfinished) is longer than HTTP_MAX_HEAD_LINE.
static bool http_head_within_limits(const u8* data, u64 n) {
  if (n > HTTP_MAX_HEAD) return false;
  u64 start = 0;
  for (;;) {
    // The unfinished last line is measured too, so a line that never ends is caught at the limit
    // and not only when the buffer is full. When the data ends in a newline, the final round sees
    // an empty line and returns true.
    const u8* nl = (const u8*)memchr(data + start, '\n', n - start);
    u64 end = nl ? (u64)(nl - data) : n;
    u64 length = end - start;
    if (nl && length > 0 && data[end - 1] == '\r') length--;
    if (length > HTTP_MAX_HEAD_LINE) return false;
    if (!nl) return true;
    start = end + 1;
  }
}

// A response head over the limits: the request fails and its connection is closed (never parked).
static void http_refuse_head(HttpRequest* r) {
  // The code is set first: the first error is kept, so a failure raised by closing the stream
  // cannot replace TOO_LARGE.
  http_fail(r, HTTP_ERROR_TOO_LARGE);
  http_close_stream(r);
}

// Reads the response head once it is whole (interim heads are dropped), then sets up what the
// body needs: the download file, the framing, the chunked body's reserve. False when the request
// ended or waits for more bytes.
static bool http_read_response_head(HttpRequest* r, u8* data, u32* count, u32* count_ptr) {
  HttpRequestDetail* d = r->d;
  // Repeats only after an interim head was dropped; otherwise a round ends in a parsed head or a
  // return. Parsing starts again at the front of the buffer whenever more bytes arrive, so no
  // state is carried between calls.
  while (!r->head_parsed) {
    int minor = -1, status = 0;
    const char* message;
    u64 message_length, header_count = HTTP_MAX_HEADERS;
    int n = http_parse_response_head((const char*)data, *count, &minor, &status, &message, &message_length, d->headers,
                                     &header_count, 0);
    if (n == HTTP_PARSE_INCOMPLETE) {
      if (!http_head_within_limits(data, *count)) http_refuse_head(r);
      else if (r->ended) http_fail(r, HTTP_ERROR_CONNECTION);
      return false;
    }
    if (n < 0) {
      http_fail(r, HTTP_ERROR_CONNECTION);
      return false;
    }
    // A large head can arrive whole in one receive and never pass through the incomplete branch,
    // so the limits are tested here as well.
    if (!http_head_within_limits(data, (u64)n)) {
      http_refuse_head(r);
      return false;
    }
    if (status >= 100 && status < 200) {
      // An interim response (100 Continue, 103 Early Hints, ...): drop its head and read on to the
      // final response, which belongs to this request.
      if (++r->interim > HTTP_MAX_INTERIM) {
        http_fail(r, HTTP_ERROR_CONNECTION);
        return false;
      }
      // Moves the following bytes to the front: after a 25 byte interim head in a buffer of 325
      // bytes, 300 remain and are parsed at once. The local and the stored count are both lowered,
      // because later receives append at the stored one.
      memmove(data, data + n, *count - (u32)n);
      *count -= (u32)n;
      __atomic_store_n(count_ptr, *count, __ATOMIC_RELEASE);
      continue;
    }
    r->status = status;
    d->header_count = (u32)header_count;
    r->head_size = (u32)n;
    r->head_parsed = 1;
    // Has to come before any body setup. When the redirect took over, the connection was replaced
    // or the request failed, so returning false keeps the caller from reading `data` again.
    if (http_follow_redirect(r)) return false;
    if (d->download && status >= 200 && status < 300) {
      // The file is created only for a 2xx status, so an error page is not saved in place of the
      // wanted file; such a body is read and thrown away.
      d->file = open(d->part_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (d->file < 0) {
        LOG_ERROR("os", "http: can't create % (os error %)", d->part_path, errno);
        http_fail(r, HTTP_ERROR_FILE);
        return false;
      }
      d->file_open = 1;
    }
    http_parse_framing(r);
    // The trailer section and the final empty line belong to this response: read them, so that a
    // parked connection starts clean at the next response.
    d->chunked.consume_trailer = 1;
    if (r->framing == HTTP_FRAMING_CHUNKED && !d->download) {
      // Reserves the address range once and commits pages as the body grows, so the body does not
      // move. The reserve is also its size limit.
      d->chunk_body = (u8*)os_mem_reserve(HTTP_BODY_RESERVE);
      if (!d->chunk_body) {
        http_fail(r, HTTP_ERROR_CONNECTION);
        return false;
      }
      d->chunk_reserved = HTTP_BODY_RESERVE;
    }
  }
  return true;
}

// A body of a known length: kept in the buffer, or written on to the download file.
static void http_body_by_length(HttpRequest* r, u8* data, u64 avail) {
  HttpRequestDetail* d = r->d;
  u64 want = (u64)r->content_length;
  if (!d->download) {
    if (avail >= want) {
      // Bytes past the announced length belong to no request; a connection holding them must not
      // be parked, or the next request would read them as its response.
      if (avail > want) r->keep_alive = 0;
      // No copy is made: the body points into the receive or plain-data buffer and is valid only
      // while this request keeps its connection.
      r->body = data + r->head_size;
      __atomic_store_n(&r->body_size, (u32)want, __ATOMIC_RELEASE);
      http_done(r);
    } else if (r->ended) {
      http_fail(r, HTTP_ERROR_CONNECTION);
    }
    return;
  }
  // buffer_written is the part of the current buffer already handled and returns to 0 on
  // compaction; file_written counts the whole body. With want 10000 and 6000 already written, 5000
  // new bytes give left 4000: n is 4000, and the surplus of 1000 rules out keep-alive.
  u64 fresh = avail - d->buffer_written;
  u64 left = want - d->file_written;
  u64 n = fresh < left ? fresh : left;
  if (fresh > left) r->keep_alive = 0;
  if (d->file_open) {
    if (!http_download_write(r, data + r->head_size + d->buffer_written, n)) {
      http_download_abort(r);
      return;
    }
  } else {
    // A discarded body is counted as well, or its end would never be noticed. In the other branch
    // http_download_write does the counting.
    d->file_written += n;
  }
  d->buffer_written += n;
  if (d->file_written >= want) {
    http_download_finish(r);
  } else if (r->ended) {
    http_download_abort(r);
    http_fail(r, HTTP_ERROR_CONNECTION);
  }
}

// A chunked body: decoded in place, gathered into its own reserve or written to the file.
static void http_body_chunked(HttpRequest* r, u8* data, u64 avail) {
  HttpRequestDetail* d = r->d;
  u8* region = data + r->head_size + r->chunk_scan;
  u64 size = avail - r->chunk_scan;
  // Only bytes not seen before are passed in; the decoder leaves the payload at the start of
  // `region` and sets size to its length. chunk_scan then marks everything as read, payload and
  // chunk lines alike.
  i64 result = http_chunked_decode(&d->chunked, (char*)region, &size);
  r->chunk_scan = (u32)avail;
  if (result == HTTP_PARSE_BAD) {
    http_download_abort(r);
    http_fail(r, HTTP_ERROR_CONNECTION);
    return;
  }
  if (d->download) {
    if (d->file_open) {
      if (!http_download_write(r, region, size)) {
        http_download_abort(r);
        return;
      }
    }
  } else if (size > 0) {
    u64 needed = r->body_total + size;
    if (needed > d->chunk_reserved || !os_mem_commit_to(d->chunk_body, d->chunk_reserved, &d->chunk_committed, needed)) {
      http_fail(r, HTTP_ERROR_TOO_LARGE);
      return;
    }
    memcpy(d->chunk_body + r->body_total, region, size);
    r->body_total = needed;
  }
  // A result of 0 or more means the last chunk was read, and its value is the number of bytes left
  // after it. Any of those rule out keep-alive. Other negative results mean that more input is
  // needed.
  if (result >= 0) {
    if (result > 0) r->keep_alive = 0;
    if (d->download) {
      http_download_finish(r);
    } else {
      r->body = d->chunk_body;
      __atomic_store_n(&r->body_size, (u32)r->body_total, __ATOMIC_RELEASE);
      http_done(r);
    }
  } else if (r->ended) {
    http_download_abort(r);
    http_fail(r, HTTP_ERROR_CONNECTION);
  }
}

// A body that runs to the end of the connection.
static void http_body_to_close(HttpRequest* r, u8* data, u64 avail) {
  HttpRequestDetail* d = r->d;
  if (d->download) {
    u64 fresh = avail - d->buffer_written;
    if (d->file_open && !http_download_write(r, data + r->head_size + d->buffer_written, fresh)) {
      http_download_abort(r);
      return;
    }
    d->buffer_written += fresh;
    // The peer's close is the only end mark here, so a connection that ends early cannot be told
    // from a complete body, unlike in the other two framings.
    if (r->ended) http_download_finish(r);
  } else if (r->ended) {
    r->body = data + r->head_size;
    __atomic_store_n(&r->body_size, (u32)avail, __ATOMIC_RELEASE);
    http_done(r);
  }
}

// New response bytes: the head first, then the body as its framing says.
static void http_on_response_data(HttpRequest* r, StreamConn* conn) {
  HttpRequestDetail* d = r->d;
  u32* count_ptr;
  u8* data = http_data(r, conn, &count_ptr);
  u32 count = __atomic_load_n(count_ptr, __ATOMIC_ACQUIRE);
  if (!r->head_parsed && !http_read_response_head(r, data, &count, count_ptr)) return;
  u64 avail = count - r->head_size;
  switch (r->framing) {
    case HTTP_FRAMING_NONE:
      if (avail > 0) r->keep_alive = 0;  // bytes past the response: never hand them to the next request
      if (d->download) http_download_finish(r);
      else http_done(r);
      return;
    case HTTP_FRAMING_LENGTH:
      http_body_by_length(r, data, avail);
      return;
    case HTTP_FRAMING_CHUNKED:
      http_body_chunked(r, data, avail);
      return;
    case HTTP_FRAMING_CLOSE:
      http_body_to_close(r, data, avail);
      return;
  }
}

// False as soon as done_pending is set, although the state still reads RUNNING until the worker
// lets go of the connection. This stops further bytes from being parsed into a finished response.
static bool http_running(HttpRequest* r) {
  return __atomic_load_n(&r->state, __ATOMIC_ACQUIRE) == HTTP_STATE_RUNNING &&
         !__atomic_load_n(&r->done_pending, __ATOMIC_ACQUIRE);
}

static void http_send_request(HttpRequest* r, StreamConn* conn) {
  // From here on poll applies the idle limit in place of the connect limit. With TLS this happens
  // after the handshake, so the handshake still counts as connecting.
  __atomic_store_n(&r->connected, 1u, __ATOMIC_RELEASE);
  bool ok = r->stream.tls ? tls_send(&r->stream, conn, r->d->request, r->d->request_size)
                          : net_stream_send(&r->stream, conn, r->d->request, r->d->request_size);
  if (!ok) http_fail(r, HTTP_ERROR_CONNECTION);
}

static void http_on_recv(HttpRequest* r, StreamConn* conn, u32 error, u32 bytes) {
  NetStream* s = &r->stream;
  // Zero bytes mean that the peer closed its side. A retry is tried first, because a server may
  // drop a parked connection at any time. Otherwise a plain close only sets `ended`, and the body
  // readers decide whether the response was complete.
  if (error || bytes == 0) {
    if (http_try_retry(r, conn)) return;
    if (error) {
      http_fail(r, HTTP_ERROR_CONNECTION);
      return;
    }
    r->ended = 1;
  } else {
    __atomic_add_fetch(&conn->received, bytes, __ATOMIC_ACQ_REL);
    http_stamp(r);
  }
  bool established = true;
  if (s->tls && !r->ended) {
    u32 t = tls_client_process(s, conn);
    if (t == TLS_PROCESS_FAILED) {
      http_fail(r, HTTP_ERROR_TLS);
      return;
    }
    if (t == TLS_PROCESS_ESTABLISHED_NOW) {
      http_stamp(r);
      http_send_request(r, conn);
    }
    if (t == TLS_PROCESS_CLOSED) r->ended = 1;
    established = conn->tls && conn->tls->established;
  } else if (s->tls) {
    established = conn->tls && conn->tls->established;
  }
  if (http_running(r) && established && !__atomic_load_n(&s->failed, __ATOMIC_ACQUIRE)) http_on_response_data(r, conn);
  // Handling the data may have replaced the connection through a redirect or failed the request;
  // this conn must then not get another receive.
  if (__atomic_load_n(&s->conn, __ATOMIC_ACQUIRE) != conn || __atomic_load_n(&s->failed, __ATOMIC_ACQUIRE)) return;
  if (!r->ended) {
    if (!http_running(r)) return;
    if (r->d->download) {
      http_download_compact(r, conn);
    }
    if (s->tls) tls_compact_raw(conn);
    u64 received = __atomic_load_n(&conn->received, __ATOMIC_ACQUIRE);
    // The next receive needs space for a full chunk, and with TLS also for the largest record in
    // the plain buffer. Downloads were compacted just above, so this mainly bounds bodies and
    // heads that are kept in memory.
    bool room = received + NET_STREAM_IO_CHUNK <= conn->recv_reserve;
    if (s->tls && conn->tls) {
      TlsSession* t = conn->tls;
      room = room && (u64)__atomic_load_n(&t->plain_count, __ATOMIC_ACQUIRE) + HTTP_TLS_MAX_RECORD <= t->plain_reserve;
    }
    if (!room) {
      http_fail(r, HTTP_ERROR_TOO_LARGE);
      return;
    }
    if (!net_stream_post_recv(s, conn)) http_fail(r, HTTP_ERROR_CONNECTION);
  } else if (http_running(r)) {
    // The connection ended and no reader completed or failed the request, for example when TLS
    // closed before its handshake was done.
    http_fail(r, HTTP_ERROR_CONNECTION);
  }
}

static void http_on_completion(OsEntity* e, NetOp* op, u32 error, u32 bytes) {
  HttpRequest* r = (HttpRequest*)e;
  NetStream* s = &r->stream;
  StreamConn* conn = (StreamConn*)op->context;
  bool current = __atomic_load_n(&s->conn, __ATOMIC_ACQUIRE) == conn;
  bool closing = __atomic_load_n(&s->closing, __ATOMIC_ACQUIRE) != 0;
  if (op->type == NET_OP_CONNECT) {
    u32 slot = (u32)((StreamAttempt*)op - conn->attempts);
    // The connect result is handled before `current` is tested, so that an attempt of a replaced
    // connection is still processed. The slot is the position of the operation in the attempts
    // array.
    if (stream_connect_complete(e, s, conn, slot, error) && current) {
      http_stamp(r);
      if (s->tls) {
        // With TLS only the handshake starts here; the request is sent from http_on_recv when the
        // session reports that it is established.
        if (!tls_client_start(s, conn)) http_fail(r, HTTP_ERROR_TLS);
      } else {
        http_send_request(r, conn);
        if (!net_stream_post_recv(s, conn)) http_fail(r, HTTP_ERROR_CONNECTION);
      }
    }
  } else if (!current) {
    // A completion of a connection replaced by a redirect or the retry.
  } else if (op == &conn->recv_op) {
    if (!closing) http_on_recv(r, conn, error, bytes);
  } else if (op == &conn->send_op) {
    if (!closing) {
      net_lock(&s->lock);
      if (error) {
        // Unlocked before the retry, which resets the stream this lock belongs to.
        net_unlock(&s->lock);
        if (!http_try_retry(r, conn)) http_fail(r, HTTP_ERROR_CONNECTION);
      } else {
        http_stamp(r);
        if (!net_stream_on_sent(s, conn, bytes)) http_set_error(r, HTTP_ERROR_CONNECTION);
        net_unlock(&s->lock);
      }
    }
  }
  // The operation's reference to the connection must go before the publish, which accepts a
  // complete response only when a single reference is left. In the other order the request would
  // stay RUNNING until the owner's next poll.
  stream_conn_release(conn);
  http_publish_done(r);  // the dispatch still holds a reference to r
}

// ---------------------------------------------------------------------------------------------
// Keep-alive pool

static NetLock g_http_pool_lock;
// Guarded by g_http_pool_lock. A slot in use owns the reference its former owner held on the
// request.
static HttpPoolSlot g_http_pool[HTTP_POOL_SLOTS];

// Closes a request that left the pool.
static void http_pool_close(HttpRequest* r) {
  // The request must already be out of its slot and the pool lock released. Dropping the reference
  // the pool held may free r.
  r->pooled = 0;
  http_close_stream(r);
  http_release_ref(r);
}

static bool http_pool_park(HttpRequest* r) {
  // Only a complete response on a healthy, open connection is worth keeping; on false the caller
  // keeps its reference and has to close the stream itself.
  if (__atomic_load_n(&r->state, __ATOMIC_ACQUIRE) != HTTP_STATE_DONE) return false;
  if (__atomic_load_n(&r->stream.failed, __ATOMIC_ACQUIRE) || __atomic_load_n(&r->stream.closing, __ATOMIC_ACQUIRE))
    return false;
  if (!r->keep_alive || __atomic_load_n(&r->stream.socket, __ATOMIC_ACQUIRE) == NET_INVALID_SOCKET) return false;
  HttpRequest* evicted = nullptr;
  net_lock(&g_http_pool_lock);
  HttpPoolSlot* slot = nullptr;
  for (u32 i = 0; i < HTTP_POOL_SLOTS && !slot; i++)
    if (!g_http_pool[i].in_use) slot = &g_http_pool[i];
  if (!slot) {
    // With every slot taken, the connection parked longest ago gives way. Its slot is refilled
    // under the same lock, and the old request is closed after unlocking, so that no socket work
    // happens while the pool is held.
    slot = &g_http_pool[0];
    for (u32 i = 1; i < HTTP_POOL_SLOTS; i++)
      if (g_http_pool[i].parked_ns < slot->parked_ns) slot = &g_http_pool[i];
    evicted = slot->request;
  }
  slot->in_use = 1;
  cstr_copy(slot->host, r->d->host, sizeof(slot->host));
  slot->port = r->d->port;
  slot->tls = r->d->tls;
  slot->request = r;
  __atomic_store_n(&slot->parked_ns, os_time_ns(), __ATOMIC_RELEASE);
  r->pooled = 1;
  net_unlock(&g_http_pool_lock);
  if (evicted) http_pool_close(evicted);
  return true;
}

static HttpRequest* http_pool_take(const char* host, u16 port, bool tls) {
  HttpRequest* expired[HTTP_POOL_SLOTS];
  u32 expired_count = 0;
  HttpRequest* taken = nullptr;
  u64 now = os_time_ns();
  net_lock(&g_http_pool_lock);
  // The scan goes on after a match so that expired connections in later slots are removed too.
  // They are collected and closed after unlocking; a slot is entered at most once, so the array
  // cannot overflow.
  for (u32 i = 0; i < HTTP_POOL_SLOTS; i++) {
    HttpPoolSlot* slot = &g_http_pool[i];
    if (!slot->in_use) continue;
    if (os_elapsed_ns(now, __atomic_load_n(&slot->parked_ns, __ATOMIC_ACQUIRE)) > HTTP_POOL_IDLE_NS) {
      expired[expired_count++] = slot->request;
      slot->in_use = 0;
      slot->request = nullptr;
      continue;
    }
    if (!taken && slot->port == port && slot->tls == (tls ? 1u : 0u) && strcmp(slot->host, host) == 0) {
      taken = slot->request;
      slot->in_use = 0;
      slot->request = nullptr;
    }
  }
  net_unlock(&g_http_pool_lock);
  for (u32 i = 0; i < expired_count; i++) http_pool_close(expired[i]);
  if (taken) {
    // A request turns DONE only after the worker dropped its last reference to the connection,
    // so a parked connection is held by its stream alone; anything else is not reused.
    StreamConn* conn = __atomic_load_n(&taken->stream.conn, __ATOMIC_ACQUIRE);
    if (!conn || __atomic_load_n(&conn->refs, __ATOMIC_ACQUIRE) != 1) {
      http_pool_close(taken);
      return nullptr;
    }
    taken->pooled = 0;
  }
  return taken;
}

// Expired connections are counted as well, since they are removed only when http_pool_take next
// runs or the pool is cleared.
u32 http_pool_count(void) {
  u32 n = 0;
  net_lock(&g_http_pool_lock);
  for (u32 i = 0; i < HTTP_POOL_SLOTS; i++) n += g_http_pool[i].in_use ? 1 : 0;
  net_unlock(&g_http_pool_lock);
  return n;
}

void http_pool_clear(void) {
  HttpRequest* all[HTTP_POOL_SLOTS];
  u32 n = 0;
  net_lock(&g_http_pool_lock);
  for (u32 i = 0; i < HTTP_POOL_SLOTS; i++) {
    if (!g_http_pool[i].in_use) continue;
    all[n++] = g_http_pool[i].request;
    g_http_pool[i].in_use = 0;
    g_http_pool[i].request = nullptr;
  }
  net_unlock(&g_http_pool_lock);
  for (u32 i = 0; i < n; i++) http_pool_close(all[i]);
}

// ---------------------------------------------------------------------------------------------
// Calls

HttpRequest* os_http_request(const HttpRequestDesc* desc) {
  if (!desc || !desc->url || !desc->url[0]) return nullptr;
  return os_http_start(desc, nullptr);
}

HttpRequest* os_http_get(const char* url) {
  if (!url || !url[0]) return nullptr;
  HttpRequestDesc desc{};
  desc.method = HTTP_GET;
  desc.url = url;
  return os_http_start(&desc, nullptr);
}

HttpRequest* os_http_start(const HttpRequestDesc* desc, const char* download_path) {
  if (!desc || !desc->url || !desc->url[0]) return nullptr;
  if (!os_net_start()) return nullptr;
  http_register_kind();
  bool tls = false;
  u16 port = 0;
  char host[HTTP_HOST_SIZE];
  char path[4096];
  if (!os_url_parse(desc->url, &tls, host, sizeof(host), &port, path, sizeof(path))) return nullptr;
  if (!http_url_text_ok(host) || !http_url_text_ok(path)) {
    LOG_WARN("os", "os_http_start: the URL holds control bytes or spaces; refused");
    return nullptr;
  }
  for (u32 i = 0; i < desc->header_count; i++) {
    if (!desc->headers || !http_header_ok(desc->headers[i].name, desc->headers[i].value)) {
      LOG_WARN("os", "os_http_start: header % is empty or holds CR or LF; refused", i);
      return nullptr;
    }
  }
  // Refused, not shortened: a cut path would write to a different file.
  if (download_path && strlen(download_path) >= HTTP_PATH_SIZE) return nullptr;
  u32 method = desc->method <= HTTP_HEAD ? desc->method : HTTP_GET;

  // Requests that may not be repeated never ride on a parked connection, so that the retry of a
  // dead reused connection is never needed for them.
  HttpRequest* r = http_method_idempotent(method) ? http_pool_take(host, port, tls) : nullptr;
  bool reused = r != nullptr;
  if (!r) {
    r = (HttpRequest*)os_entity_new(OS_ENTITY_HTTP_REQUEST);
    if (!r) return nullptr;
    r->d = (HttpRequestDetail*)os_mem_alloc(sizeof(HttpRequestDetail));
    if (!r->d) {
      os_entity_free((OsEntity*)r);
      return nullptr;
    }
  } else {
    // A parked request comes back with everything but its connection reset.
    HttpRequestDetail* d = r->d;
    http_free_allocations(d);
    memset(&d->chunked, 0, sizeof(d->chunked));
    d->download = d->file_open = d->file_closed = d->cancel_requested = 0;
    d->buffer_written = d->file_written = 0;
    d->path[0] = d->part_path[0] = 0;
    d->redirects = 0;
    d->header_copy_count = 0;
  }
  HttpRequestDetail* d = r->d;
  http_reset_response(r);
  __atomic_store_n(&r->error, 0u, __ATOMIC_RELEASE);
  // Clearing `released` gives the new owner its one release. The reference count is not set for a
  // parked request, because the reference it was parked with carries over.
  r->reused = r->retried = r->pooled = r->released = r->retry_claimed = 0;
  // Marks "no file"; 0 would be a valid descriptor.
  d->file = -1;
  d->method = method;
  cstr_copy(d->host, host, sizeof(d->host));
  d->port = port;
  d->tls = tls ? 1 : 0;
  cstr_copy(d->url_path, path, sizeof(d->url_path));
  if (desc->body && desc->body_size) {
    d->body_copy = (u8*)os_mem_alloc(desc->body_size);
    if (d->body_copy) {
      memcpy(d->body_copy, desc->body, desc->body_size);
      d->body_copy_size = desc->body_size;
    }
  }
  // These copies serve redirects only; the first request is built from the caller's array. Entries
  // past HTTP_HEADER_COPIES are not kept.
  for (u32 i = 0; i < desc->header_count && i < HTTP_HEADER_COPIES; i++) {
    cstr_copy(d->header_names[i], desc->headers[i].name, HTTP_HEADER_NAME_SIZE);
    cstr_copy(d->header_values[i], desc->headers[i].value, HTTP_HEADER_VALUE_SIZE);
    d->header_copy_count++;
  }
  if (download_path) {
    d->download = 1;
    cstr_copy(d->path, download_path, sizeof(d->path));
    snprintf(d->part_path, sizeof(d->part_path), "%s.part", download_path);
    // Removes a part file left behind by an earlier attempt.
    os_delete_file(d->part_path);
  }
  bool ok = true;
  if (!reused) {
    r->stream.tls = d->tls;
    cstr_copy(r->stream.host, host, sizeof(r->stream.host));
    r->stream.insecure = 0;  // this client always validates certificates
    ok = net_stream_init(&r->stream);
  }
  // The first request sends the caller's headers and body as given (the body even when no copy
  // could be kept; redirects then go on without it).
  if (ok) {
    u8* copy = d->body_copy;
    u32 copy_size = d->body_copy_size;
    if (!copy && desc->body && desc->body_size) {
      // Borrows the caller's bytes for this one build. The copy, here null, is put back right
      // after it, before any cleanup could free memory that belongs to the caller.
      d->body_copy = (u8*)desc->body;
      d->body_copy_size = desc->body_size;
    }
    ok = http_build_request(r, desc->headers, desc->header_count, false, false);
    d->body_copy = copy;
    d->body_copy_size = copy_size;
  }
  if (!ok) {
    if (reused) {
      __atomic_store_n(&r->state, HTTP_STATE_FAILED, __ATOMIC_RELEASE);
      http_pool_close(r);
    } else {
      // No reference has been handed out yet, so the pieces are freed by hand and not through
      // http_release_ref.
      stream_conn_release(__atomic_exchange_n(&r->stream.conn, (StreamConn*)nullptr, __ATOMIC_ACQ_REL));
      http_free_allocations(d);
      os_mem_free(d, sizeof(HttpRequestDetail));
      os_entity_free((OsEntity*)r);
    }
    return nullptr;
  }
  d->connect_timeout_s = desc->connect_timeout_s;
  d->idle_timeout_s = desc->idle_timeout_s;
  __atomic_store_n(&r->connected, reused ? 1u : 0u, __ATOMIC_RELEASE);
  http_stamp(r);
  // Set before the lookup or the send begins, because a completion may run on a worker at once and
  // would ignore a request that is not RUNNING.
  __atomic_store_n(&r->state, HTTP_STATE_RUNNING, __ATOMIC_RELEASE);

  if (!reused) {
    // This is the owner's reference, given up in os_http_release. A lookup that cannot start still
    // returns r, and the owner learns of the error by polling.
    r->stream.refs = 1;
    if (!http_start_lookup(r)) http_fail(r, HTTP_ERROR_NOT_RESOLVED);
    return r;
  }
  r->reused = 1;
  NetStream* s = &r->stream;
  StreamConn* conn = __atomic_load_n(&s->conn, __ATOMIC_ACQUIRE);
  __atomic_store_n(&s->closing, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&s->failed, 0u, __ATOMIC_RELEASE);
  // The previous response is still in the buffers, so the counts return to 0 before the new
  // request is sent; otherwise its bytes would be parsed as the new response. http_try_retry also
  // relies on 0 here to see that nothing was received.
  __atomic_store_n(&conn->received, 0u, __ATOMIC_RELEASE);
  conn->consumed = 0;
  if (s->tls && conn->tls) {
    TlsSession* t = conn->tls;
    net_lock(&t->lock);
    t->raw_consumed = 0;
    __atomic_store_n(&t->plain_count, 0u, __ATOMIC_RELEASE);
    t->plain_offset = 0;
    net_unlock(&t->lock);
  }
  bool sent = s->tls ? tls_send(s, conn, d->request, d->request_size) : net_stream_send(s, conn, d->request, d->request_size);
  if (!sent || !net_stream_post_recv(s, conn)) {
    // The stream's own reference keeps the request alive through the retry.
    if (!http_try_retry(r, conn)) http_fail(r, HTTP_ERROR_CONNECTION);
  }
  return r;
}

u32 os_http_poll(HttpRequest* r) {
  if (!r) return HTTP_STATE_FAILED;
  http_publish_done(r);
  u32 state = __atomic_load_n(&r->state, __ATOMIC_ACQUIRE);
  if (state != HTTP_STATE_RUNNING) return state;
  if (__atomic_load_n(&r->done_pending, __ATOMIC_ACQUIRE)) return HTTP_STATE_RUNNING;  // the worker is finishing
  // The stream's own layers (TCP, TLS) mark it failed before the request's worker decides: it names
  // the error or starts the one retry. Until then the request is still running, so a failure is
  // never seen without its error, nor a request that is about to be retried as failed; should the
  // worker never decide, the time limit below still ends the request.
  if (__atomic_load_n(&r->stream.failed, __ATOMIC_ACQUIRE) && __atomic_load_n(&r->error, __ATOMIC_ACQUIRE))
    return HTTP_STATE_FAILED;
  bool connected = __atomic_load_n(&r->connected, __ATOMIC_ACQUIRE) != 0;
  u32 limit_s = connected ? r->d->idle_timeout_s : r->d->connect_timeout_s;
  if (limit_s == 0) limit_s = HTTP_DEFAULT_TIMEOUT_S;
  u64 since = __atomic_load_n(&r->progress_ns, __ATOMIC_ACQUIRE);
  // The time runs from the last progress, not from the start: a slow transfer that keeps
  // delivering bytes does not end here, however long it takes. A limit of 0 was replaced by the
  // default above.
  if (os_elapsed_ns(os_time_ns(), since) <= (u64)limit_s * 1000000000ull) return HTTP_STATE_RUNNING;
  u32 running = HTTP_STATE_RUNNING;
  if (__atomic_compare_exchange_n(&r->state, &running, HTTP_STATE_FAILED, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&r->error, HTTP_ERROR_TIMED_OUT, __ATOMIC_RELEASE);
    __atomic_store_n(&r->stream.failed, 1u, __ATOMIC_RELEASE);
    http_close_stream(r);
    http_download_abort(r);
  }
  // The exchange fails when the worker published DONE in the meantime, so the state is read again
  // and that result wins over the timeout.
  return __atomic_load_n(&r->state, __ATOMIC_ACQUIRE) == HTTP_STATE_DONE ? HTTP_STATE_DONE : HTTP_STATE_FAILED;
}

i32 os_http_status(HttpRequest* r) {
  if (!r || __atomic_load_n(&r->state, __ATOMIC_ACQUIRE) != HTTP_STATE_DONE) return -1;
  return r->status;
}

u32 os_http_error(HttpRequest* r) {
  if (!r) return HTTP_ERROR_NOT_CONNECTED;
  // Polls first, so this call can itself detect the timeout. While the request runs or after it
  // succeeded, the answer is 0.
  if (os_http_poll(r) != HTTP_STATE_FAILED) return 0;
  return __atomic_load_n(&r->error, __ATOMIC_ACQUIRE);
}

bool os_http_header(HttpRequest* r, const char* name, char* buffer, u32 capacity) {
  if (!r || !name || !buffer || capacity == 0) return false;
  // Header entries are filled in by the worker while the request runs, so they are read only after
  // DONE. The first entry with the name is used, and its value is cut to fit the buffer.
  if (__atomic_load_n(&r->state, __ATOMIC_ACQUIRE) != HTTP_STATE_DONE) return false;
  HttpRequestDetail* d = r->d;
  for (u32 i = 0; i < d->header_count; i++) {
    const HttpHeader* h = &d->headers[i];
    if (h->name && http_ascii_eq_nocase(h->name, h->name_length, name)) {
      cstr_copy_n(buffer, capacity, h->value, (u32)h->value_length);
      return true;
    }
  }
  return false;
}

// False means that nothing was taken and the caller still owns r. True means that r was released,
// even if the allocation failed and out->ok is 0. An empty body gives null data with ok set to 1.
bool os_http_take_body(HttpRequest* r, ByteBuffer* out, Allocator* allocator) {
  if (!r || !out || !allocator) return false;
  if (__atomic_load_n(&r->state, __ATOMIC_ACQUIRE) != HTTP_STATE_DONE || r->d->download) return false;
  u32 size = __atomic_load_n(&r->body_size, __ATOMIC_ACQUIRE);
  out->data = nullptr;
  out->size = 0;
  out->ok = 1;
  if (size) {
    out->data = (u8*)allocator->alloc(allocator->ctx, size, 16, 0);
    if (out->data) {
      memcpy(out->data, r->body, size);
      out->size = size;
    } else {
      out->ok = 0;
    }
  }
  // Only after the copy: the body lies in the connection's buffer or the chunk reserve, and a
  // parked request may be handed to the next caller at once.
  os_http_release(r);
  return true;
}

void os_http_cancel(HttpRequest* r) {
  if (!r) return;
  u32 running = HTTP_STATE_RUNNING;
  // Has an effect only on a request that is still RUNNING; a result already reached is kept. The
  // owner must still release the request afterwards.
  if (!__atomic_compare_exchange_n(&r->state, &running, HTTP_STATE_FAILED, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return;
  r->d->cancel_requested = 1;
  __atomic_store_n(&r->error, HTTP_ERROR_CANCELLED, __ATOMIC_RELEASE);
  __atomic_store_n(&r->stream.failed, 1u, __ATOMIC_RELEASE);
  http_close_stream(r);
  http_download_abort(r);
}

void os_http_release(HttpRequest* r) {
  if (!r) return;
  u32 expected = 0;
  if (!__atomic_compare_exchange_n(&r->released, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  // A parked request hands its reference to the pool and must not be released here. Otherwise the
  // stream is closed first, so that pending operations end and give back their own references.
  if (http_pool_park(r)) return;
  http_close_stream(r);
  http_release_ref(r);
}
