// OpenSSL in place of the system security provider. Each session is an SSL object between two
// memory BIOs: raw bytes from the socket are written into the input BIO, and whatever OpenSSL
// writes into the output BIO (handshake flights, records, alerts, tickets, key updates) is queued
// raw on the connection right after each call. Post-handshake messages (TLS 1.3 tickets and key
// updates) are handled inside SSL_read, which answers them through the output BIO.
#include "os/net/os_tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <string.h>

#include "lib/base/base_string.h"
#include "os/net/os_tcp.h"

// Room asked for per SSL_read (one maximal record).
static constexpr u32 TLS_READ_CHUNK = 0x10000;

// ---------------------------------------------------------------------------------------------
// Client contexts: one validating, one that validates nothing (only for streams marked insecure)

struct TlsClientContexts {
  // Held while a context is created and while roots are added, so two threads starting their first
  // sessions together cannot both fill the same slot.
  pthread_mutex_t lock;
  SSL_CTX* validating;
  SSL_CTX* insecure;
};
static TlsClientContexts g_tls_client = {PTHREAD_MUTEX_INITIALIZER, nullptr, nullptr};

// Makes the context on first use and keeps it for later sessions, so the system roots are loaded
// once. The caller must hold g_tls_client.lock. When SSL_CTX_new fails the slot stays null, and
// the next call tries again.
static SSL_CTX* tls_client_context_locked(bool insecure) {
  SSL_CTX** slot = insecure ? &g_tls_client.insecure : &g_tls_client.validating;
  if (!*slot) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    // Lets a repeated SSL_write pass the same bytes from a different address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (insecure) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_default_verify_paths(ctx);  // the system's trusted roots
    }
    *slot = ctx;
  }
  return *slot;
}

// A reference on the client context for a session.
static SSL_CTX* tls_client_context(bool insecure) {
  pthread_mutex_lock(&g_tls_client.lock);
  SSL_CTX* ctx = tls_client_context_locked(insecure);
  // The slot keeps its own reference and the session gets a second one, which tls_session_free
  // gives back. Freeing a session therefore leaves the shared context alive.
  if (ctx) SSL_CTX_up_ref(ctx);
  pthread_mutex_unlock(&g_tls_client.lock);
  return ctx;
}

// Reads certificates one after another until PEM_read_bio_X509 returns null, which happens at the
// end of the text and also at a block it cannot read. Certificates added before that point stay
// added. They go into the store of the shared validating context, so streams marked insecure are
// not affected.
bool os_tls_client_trust_pem(const void* pem, u32 n) {
  if (!pem || n == 0) return false;
  pthread_mutex_lock(&g_tls_client.lock);
  SSL_CTX* ctx = tls_client_context_locked(false);
  u32 added = 0;
  if (ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    BIO* bio = BIO_new_mem_buf(pem, (int)n);
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (!cert) break;
      // The store takes its own reference, so this one is freed whether or not the add succeeded.
      if (X509_STORE_add_cert(store, cert) == 1) added++;
      X509_free(cert);
    }
    if (bio) BIO_free(bio);
    // Reaching the end of the text leaves an entry in this thread's OpenSSL error queue.
    // SSL_get_error consults that queue, so a leftover entry could make a later, healthy call look
    // failed; the session functions below clear it for the same reason.
    ERR_clear_error();
  }
  pthread_mutex_unlock(&g_tls_client.lock);
  return added > 0;
}

// ---------------------------------------------------------------------------------------------
// Sessions

static TlsSession* tls_session_alloc(u64 plain_reserve) {
  // The flags, the counters and the lock are not set here, so the session depends on this memory
  // being zeroed.
  TlsSession* s = (TlsSession*)os_mem_alloc(sizeof(TlsSession));
  if (!s) return nullptr;
  // A reservation of 0 selects the 256 MiB default. Memory is committed later as bytes arrive, so
  // plain_buf keeps its address while it grows.
  s->plain_reserve = plain_reserve ? plain_reserve : TLS_PLAIN_RESERVE;
  s->plain_buf = (u8*)os_mem_reserve(s->plain_reserve);
  if (!s->plain_buf) {
    os_mem_free(s, sizeof(TlsSession));
    return nullptr;
  }
  return s;
}

// Makes the SSL object between two memory BIOs.
static bool tls_session_make_ssl(TlsSession* s, SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return false;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    if (in) BIO_free(in);
    if (out) BIO_free(out);
    SSL_free(ssl);
    return false;
  }
  BIO_set_mem_eof_return(in, -1);  // an empty input means "wait for more", not end of stream
  // The SSL object now owns both BIOs and SSL_free releases them with it. Before this call they
  // have to be freed by hand, as the failure path above does.
  SSL_set_bio(ssl, in, out);
  s->context = ssl;
  s->context_exists = 1;
  return true;
}

// Releases whatever part of the setup was reached: each resource has a flag or pointer that says
// whether it exists, so a half-built session can be passed in. The lock is not taken, so no other
// thread may still be using the session.
void tls_session_free(TlsSession* s) {
  if (!s) return;
  if (s->context_exists) SSL_free(s->context);
  if (s->credentials_acquired) SSL_CTX_free(s->credentials);
  if (s->server_credentials) tls_server_credentials_release(s->server_credentials);
  os_mem_free(s->plain_buf, s->plain_reserve);
  os_mem_free(s, sizeof(TlsSession));
}

const char* tls_session_protocol(TlsSession* s) {
  if (!s || !s->context_exists) return "";
  net_lock(&s->lock);
  // OpenSSL returns a constant string here, so the pointer stays usable after the unlock.
  const char* v = s->established ? SSL_get_version(s->context) : "";
  net_unlock(&s->lock);
  return v;
}

bool tls_append_plain(TlsSession* s, const void* bytes, u32 n) {
  u32 count = __atomic_load_n(&s->plain_count, __ATOMIC_ACQUIRE);
  // The sum is formed in 64 bits so that a large n cannot wrap around and slip under the
  // reservation check.
  u64 needed = (u64)count + n;
  if (needed > s->plain_reserve || !os_mem_commit_to(s->plain_buf, s->plain_reserve, &s->plain_committed, needed))
    return false;
  memcpy(s->plain_buf + count, bytes, n);
  // Published after the copy: a reader that loads the new count with acquire order also sees the
  // bytes below it.
  __atomic_store_n(&s->plain_count, count + n, __ATOMIC_RELEASE);
  return true;
}

// Where a session's raw output goes.
typedef bool (*TlsRawSink)(void* context, const void* bytes, u32 n);

// Queues everything OpenSSL wrote to the output BIO (session lock held).
static bool tls_flush_output(TlsSession* s, TlsRawSink sink, void* context) {
  // The write BIO of the SSL object is the output BIO made in tls_session_make_ssl. An empty one
  // counts as success, so callers can flush after every OpenSSL call without checking first.
  BIO* out = SSL_get_wbio(s->context);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  if (n <= 0) return true;
  // data points into the BIO's own memory, which the reset below discards even when the sink
  // failed. The sink must be finished with the bytes when it returns.
  bool ok = sink(context, data, (u32)n);
  (void)BIO_reset(out);
  return ok;
}

// Feeds the raw bytes [raw_consumed, received) into the input BIO.
static bool tls_feed_raw(TlsSession* s, const u8* raw, u32* received_word) {
  u32 received = __atomic_load_n(received_word, __ATOMIC_ACQUIRE);
  // With raw_consumed 300 and received 1000, the 700 bytes from offset 300 are written and
  // raw_consumed becomes 1000. The memory BIO copies them, so tls_compact_raw may overwrite that
  // part of the buffer afterwards.
  if (received > s->raw_consumed) {
    u32 n = received - s->raw_consumed;
    if (BIO_write(SSL_get_rbio(s->context), raw + s->raw_consumed, (int)n) != (int)n) return false;
    s->raw_consumed = received;
  }
  return true;
}

// Decrypts every complete record into the plain buffer. Returns TLS_PROCESS_DATA, _CLOSED or
// _FAILED (session lock held).
static u32 tls_decrypt_records(TlsSession* s) {
  // Each pass commits room for up to 64 KiB behind the current bytes and lets SSL_read decrypt
  // straight into it. The loop ends when OpenSSL wants more input, the peer has closed or
  // something failed. A completely filled reservation is a failure, because there is no space left
  // to read into.
  for (;;) {
    u32 count = __atomic_load_n(&s->plain_count, __ATOMIC_ACQUIRE);
    u64 room = s->plain_reserve - count;
    if (room > TLS_READ_CHUNK) room = TLS_READ_CHUNK;
    if (room == 0 || !os_mem_commit_to(s->plain_buf, s->plain_reserve, &s->plain_committed, count + room))
      return TLS_PROCESS_FAILED;
    int n = SSL_read(s->context, s->plain_buf + count, (int)room);
    if (n > 0) {
      // The count moves only after SSL_read has written the bytes, so a reader without the lock
      // does not see unfilled space.
      __atomic_store_n(&s->plain_count, count + (u32)n, __ATOMIC_RELEASE);
      continue;
    }
    int e = SSL_get_error(s->context, n);
    // The input BIO has run dry, perhaps in the middle of a record. OpenSSL keeps the partial
    // record, and the next tls_feed_raw supplies the rest.
    if (e == SSL_ERROR_WANT_READ) return TLS_PROCESS_DATA;
    if (e == SSL_ERROR_ZERO_RETURN) return TLS_PROCESS_CLOSED;
    return TLS_PROCESS_FAILED;
  }
}

static bool tls_is_ip_literal(const char* host) {
  u8 buffer[16];
  return inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1;
}

// ---------------------------------------------------------------------------------------------
// Client

struct TlsStreamSink {
  NetStream* stream;
  StreamConn* conn;
};
static bool tls_stream_sink(void* context, const void* bytes, u32 n) {
  TlsStreamSink* sink = (TlsStreamSink*)context;
  return net_stream_send(sink->stream, sink->conn, bytes, n);
}

// Stores the session in conn->tls before the steps that can still fail, so after a later failure
// it is still reachable through the connection and is not freed here.
bool tls_client_start(NetStream* stream, StreamConn* conn) {
  TlsSession* s = tls_session_alloc(stream->recv_reserve);
  if (!s) {
    __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
    return false;
  }
  cstr_copy(s->target_name, stream->host, sizeof(s->target_name));
  conn->tls = s;
  // Read once, so the choice of context and the name check below rest on the same value even if
  // the flag changes meanwhile.
  bool insecure = __atomic_load_n(&stream->insecure, __ATOMIC_ACQUIRE) != 0;
  s->credentials = tls_client_context(insecure);
  bool ok = s->credentials != nullptr;
  if (ok) s->credentials_acquired = 1;
  net_lock(&s->lock);
  ok = ok && tls_session_make_ssl(s, s->credentials);
  if (ok) {
    SSL* ssl = s->context;
    SSL_set_connect_state(ssl);
    bool ip = tls_is_ip_literal(s->target_name);
    // The server name extension carries DNS names only, so an address literal is not sent.
    if (!ip && s->target_name[0]) ok = SSL_set_tlsext_host_name(ssl, s->target_name) == 1;
    if (ok && !insecure) {
      // The name check: DNS names through SSL_set1_host, address literals against IP SANs.
      if (ip) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), s->target_name) == 1;
      } else {
        // Refuses certificate names with a wildcard inside a label, such as "w*.example.com";
        // "*.example.com" still matches.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl, s->target_name) == 1;
      }
    }
  }
  if (ok) {
    // The input BIO is still empty, so this call writes the ClientHello to the output BIO and
    // stops with SSL_ERROR_WANT_READ. That is the expected result and not a failure.
    int rc = SSL_do_handshake(s->context);
    int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s->context, rc);
    TlsStreamSink sink = {stream, conn};
    ok = (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ) && tls_flush_output(s, tls_stream_sink, &sink);
  }
  net_unlock(&s->lock);
  ERR_clear_error();
  // Posted last, because the bytes this receive brings are fed to the SSL object that the steps
  // above prepare.
  if (ok) ok = net_stream_post_recv(stream, conn);
  if (!ok) __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
  return ok;
}

// Feeds new raw bytes, continues the handshake if it is unfinished, then decrypts, all under the
// session lock. One call can pass through every stage, since the bytes that complete the handshake
// may be followed by application data.
u32 tls_client_process(NetStream* stream, StreamConn* conn) {
  TlsSession* s = conn->tls;
  if (!s) return TLS_PROCESS_FAILED;
  TlsStreamSink sink = {stream, conn};
  u32 result = TLS_PROCESS_HANDSHAKING;
  bool just_established = false;
  net_lock(&s->lock);
  bool ok = s->context_exists && tls_feed_raw(s, conn->recv_buf, &conn->received);
  if (ok && !s->established) {
    int rc = SSL_do_handshake(s->context);
    // Flushed before the result is examined, so that an alert OpenSSL wrote about a failed
    // handshake is still queued for the peer.
    ok = tls_flush_output(s, tls_stream_sink, &sink);
    if (rc == 1) {
      s->established = 1;
      if (!s->established_reported) {
        s->established_reported = 1;
        just_established = true;
      }
    } else if (SSL_get_error(s->context, rc) != SSL_ERROR_WANT_READ) {
      ok = false;
    }
  }
  if (ok && s->established) {
    result = tls_decrypt_records(s);
    if (!tls_flush_output(s, tls_stream_sink, &sink)) result = TLS_PROCESS_FAILED;
    if (result == TLS_PROCESS_FAILED) ok = false;
  }
  net_unlock(&s->lock);
  ERR_clear_error();
  if (!ok) {
    __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
    return TLS_PROCESS_FAILED;
  }
  // Checked before the handshake news: a peer that finishes the handshake and closes within the
  // same input is reported as closed. Bytes decrypted ahead of the close remain in plain_buf.
  if (result == TLS_PROCESS_CLOSED) return TLS_PROCESS_CLOSED;
  if (just_established) return TLS_PROCESS_ESTABLISHED_NOW;
  return s->established ? TLS_PROCESS_DATA : TLS_PROCESS_HANDSHAKING;
}

// Encrypts n bytes (session lock held) and hands the records to the sink.
static bool tls_encrypt(TlsSession* s, const void* bytes, u32 n, TlsRawSink sink, void* context) {
  const u8* p = (const u8*)bytes;
  // Sends at most 64 KiB per pass and flushes each time, which keeps the output BIO small. For n =
  // 150000 the pieces are 65536, 65536 and 18928 bytes. If a later piece fails, the earlier ones
  // have already gone to the sink.
  while (n > 0) {
    u32 piece = n > TLS_READ_CHUNK ? TLS_READ_CHUNK : n;
    int w = SSL_write(s->context, p, (int)piece);
    if (w <= 0) return false;
    if (!tls_flush_output(s, sink, context)) return false;
    p += w;
    n -= (u32)w;
  }
  return true;
}

bool tls_send(NetStream* stream, StreamConn* conn, const void* bytes, u32 n) {
  TlsSession* s = conn->tls;
  // SSL_write has no useful meaning for zero bytes, so an empty send on an established session
  // succeeds at once.
  if (n == 0 && s && s->established) return true;
  bool ok = false;
  if (s) {
    net_lock(&s->lock);
    if (s->established) {
      TlsStreamSink sink = {stream, conn};
      ok = tls_encrypt(s, bytes, n, tls_stream_sink, &sink);
    }
    net_unlock(&s->lock);
    ERR_clear_error();
  }
  if (!ok) __atomic_store_n(&stream->failed, 1u, __ATOMIC_RELEASE);
  return ok;
}

void tls_client_close_notify(NetStream* stream, StreamConn* conn) {
  TlsSession* s = conn->tls;
  if (!s) return;
  net_lock(&s->lock);
  if (s->established && !s->close_notify_sent) {
    // Set before the call so the notification is produced once, however often the owner closes.
    // The peer's answer is not awaited, and a failed flush does not mark the stream as failed.
    s->close_notify_sent = 1;
    SSL_shutdown(s->context);
    TlsStreamSink sink = {stream, conn};
    tls_flush_output(s, tls_stream_sink, &sink);
  }
  net_unlock(&s->lock);
  ERR_clear_error();
}

void tls_compact_raw(StreamConn* conn) {
  TlsSession* s = conn->tls;
  if (!s) return;
  net_lock(&s->lock);
  if (s->raw_consumed) {
    u32 received = __atomic_load_n(&conn->received, __ATOMIC_ACQUIRE);
    // Bytes not yet fed to TLS move to the front: with received 1000 and raw_consumed 600, 400
    // bytes move and received becomes 400. Nothing may append to the buffer between the load and
    // the store, because the store would overwrite its new count.
    u32 rest = received - s->raw_consumed;
    if (rest) memmove(conn->recv_buf, conn->recv_buf + s->raw_consumed, rest);
    __atomic_store_n(&conn->received, rest, __ATOMIC_RELEASE);
    s->raw_consumed = 0;
  }
  net_unlock(&s->lock);
}

// ---------------------------------------------------------------------------------------------
// Server

TlsServerCredentials* os_tls_server_credentials(const void* pfx, u32 pfx_length, const char* password) {
  if (!pfx || pfx_length == 0) return nullptr;
  // d2i_PKCS12 advances the pointer it is given, so it gets a copy.
  const unsigned char* p = (const unsigned char*)pfx;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, (long)pfx_length);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  TlsServerCredentials* c = nullptr;
  SSL_CTX* ctx = nullptr;
  bool ok = p12 && PKCS12_parse(p12, password ? password : "", &key, &cert, &chain) == 1 && key && cert;
  if (ok) {
    ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references on the certificate and key. The ones from PKCS12_parse
    // stay with this function and pass to the record on success.
    ok = ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
    // The add1 form takes a reference per certificate, so the whole chain can be freed below on
    // success and on failure alike.
    for (int i = 0; ok && chain && i < sk_X509_num(chain); i++) ok = SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i)) == 1;
  }
  if (ok) {
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    c = (TlsServerCredentials*)os_mem_alloc(sizeof(TlsServerCredentials));
    ok = c != nullptr;
  }
  if (ok) {
    c->handle = ctx;
    c->certificate = cert;
    c->key = key;
    // This first reference belongs to the caller.
    c->refs = 1;
  } else {
    if (ctx) SSL_CTX_free(ctx);
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    c = nullptr;
  }
  if (chain) sk_X509_pop_free(chain, X509_free);
  if (p12) PKCS12_free(p12);
  ERR_clear_error();
  return c;
}

void tls_server_credentials_addref(TlsServerCredentials* c) {
  if (c) __atomic_add_fetch(&c->refs, 1, __ATOMIC_ACQ_REL);
}

void tls_server_credentials_release(TlsServerCredentials* c) {
  // Only the caller that brings the count to zero goes on to free, so concurrent releases free the
  // record once.
  if (!c || __atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  // The private key exists only in this process's memory: freeing it is its deletion.
  SSL_CTX_free(c->handle);
  X509_free(c->certificate);
  EVP_PKEY_free(c->key);
  os_mem_free(c, sizeof(TlsServerCredentials));
}

TlsSession* tls_server_session_create(TlsServerCredentials* credentials) {
  TlsSession* s = tls_session_alloc(TLS_PLAIN_RESERVE);
  if (!s) return nullptr;
  // server_credentials is still null on this path, so tls_session_free does not drop the reference
  // and the caller keeps it. On success the session takes over the caller's reference without
  // raising the count.
  if (!tls_session_make_ssl(s, credentials->handle)) {
    tls_session_free(s);
    return nullptr;
  }
  SSL_set_accept_state(s->context);
  s->server_credentials = credentials;
  return s;
}

static bool tls_accepted_sink(void* context, const void* bytes, u32 n) {
  return tcp_accepted_send_raw((TcpAccepted*)context, bytes, n);
}

// The accepted-side counterpart of tls_client_process: the outcome goes into the connection's
// state instead of a return value. A call that only makes partial progress leaves the state as it
// was.
void tls_server_process(TcpAccepted* a) {
  TlsSession* s = a->session;
  if (!s) return;
  net_lock(&s->lock);
  u32 state = 0;  // 0: no change
  bool ok = tls_feed_raw(s, a->recv_buf, &a->received);
  if (ok && !s->established) {
    int rc = SSL_do_handshake(s->context);
    ok = tls_flush_output(s, tls_accepted_sink, a);
    if (rc == 1) {
      s->established = 1;
      state = TCP_STATE_OPEN;
    } else if (SSL_get_error(s->context, rc) != SSL_ERROR_WANT_READ) {
      ok = false;
    }
  }
  if (ok && s->established) {
    u32 r = tls_decrypt_records(s);
    if (!tls_flush_output(s, tls_accepted_sink, a)) r = TLS_PROCESS_FAILED;
    if (r == TLS_PROCESS_CLOSED) {
      // Stored before the state, so a thread that sees the ended state with acquire order also
      // sees peer_closed.
      __atomic_store_n(&a->peer_closed, 1u, __ATOMIC_RELEASE);
      state = TCP_STATE_ENDED;
    } else if (r == TLS_PROCESS_FAILED) {
      ok = false;
    }
  }
  net_unlock(&s->lock);
  ERR_clear_error();
  // Failure overrides an open or ended state chosen earlier in the same call.
  if (!ok) state = TCP_STATE_FAILED;
  if (state) __atomic_store_n(&a->state, state, __ATOMIC_RELEASE);
}

bool tls_server_send(TcpAccepted* a, const void* bytes, u32 n) {
  TlsSession* s = a->session;
  bool ok = false;
  if (s) {
    net_lock(&s->lock);
    // Sending before the handshake is complete counts as a failure and marks the connection
    // failed; nothing is held back for later.
    ok = s->established && tls_encrypt(s, bytes, n, tls_accepted_sink, a);
    net_unlock(&s->lock);
    ERR_clear_error();
  }
  if (!ok) __atomic_store_n(&a->state, TCP_STATE_FAILED, __ATOMIC_RELEASE);
  return ok;
}

void tls_server_close_notify(TcpAccepted* a) {
  TlsSession* s = a->session;
  if (!s) return;
  net_lock(&s->lock);
  if (s->established && !s->close_notify_sent) {
    s->close_notify_sent = 1;
    SSL_shutdown(s->context);
    tls_flush_output(s, tls_accepted_sink, a);
  }
  net_unlock(&s->lock);
  ERR_clear_error();
}
