// TLS over TCP for stream clients and accepted connections, through OpenSSL with memory BIOs:
// raw bytes received go in, decrypted bytes land in the session's plain-data buffer, and
// encrypted output is queued raw on the connection. Clients validate the server's chain against
// the system's trusted roots (plus roots added in code) and check the host name (SNI and
// SSL_set1_host); only code can ask a stream to skip that (NetStream.insecure). Servers take
// their identity from PKCS#12 bytes.
#pragma once

#include "os/net/os_net_stream.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;
struct TcpAccepted;

// ---------------------------------------------------------------------------------------------
// Records

// Results of tls_client_process.
static constexpr u32 TLS_PROCESS_HANDSHAKING = 0;
static constexpr u32 TLS_PROCESS_ESTABLISHED_NOW = 1;  // the handshake has just completed (reported once)
static constexpr u32 TLS_PROCESS_DATA = 2;             // established, records decrypted
static constexpr u32 TLS_PROCESS_CLOSED = 3;           // the peer sent its close notification
static constexpr u32 TLS_PROCESS_FAILED = 4;
// Plain-data reservation of accepted connections (clients use the stream's recv_reserve).
static constexpr u64 TLS_PLAIN_RESERVE = 0x10000000ull;  // 256 MiB

// A server identity: an SSL_CTX holding the certificate chain and private key of a PKCS#12 file.
struct TlsServerCredentials {
  ssl_ctx_st* handle;
  x509_st* certificate;
  evp_pkey_st* key;
  u32 refs;  // atomic: the listener's, and one per accepted TLS connection
};

// One TLS connection. Allocated zeroed.
struct TlsSession {
  TlsServerCredentials* server_credentials;  // accepted connections: one reference
  ssl_ctx_st* credentials;                   // clients: the client context (one reference)
  u32 credentials_acquired;
  u32 context_exists;        // the SSL object exists
  ssl_st* context;           // the SSL object; its memory BIOs carry the raw bytes
  NetLock lock;              // serialises every OpenSSL call and buffer change of the session
  u32 established;           // handshake complete
  u32 established_reported;  // the completion was reported once
  u32 raw_consumed;          // raw receive bytes at the front handed to TLS
  u32 close_notify_sent;
  u32 plain_count;           // atomic: decrypted bytes in plain_buf
  u32 plain_offset;          // decrypted bytes already taken by the owner
  u32 pad;
  u8* plain_buf;             // reserved, committed in 1 MiB steps
  u64 plain_committed;
  u64 plain_reserve;
  char target_name[NET_STREAM_HOST_SIZE];  // the server name for a client
};

// ---------------------------------------------------------------------------------------------
// Client

// Adds trusted root certificates (PEM text, one or more) for validating clients. False when no
// certificate could be read.
bool os_tls_client_trust_pem(const void* pem, u32 n);
// Called when the connection attempt won: makes the session, sends the first handshake flight
// and posts the first receive. False (the stream's failed flag set) on failure.
bool tls_client_start(NetStream* stream, StreamConn* conn);
// Runs the handshake and decrypts the received raw bytes; TLS_PROCESS_*.
u32 tls_client_process(NetStream* stream, StreamConn* conn);
// Encrypts and queues; false (failed set) when not established or queuing fails.
bool tls_send(NetStream* stream, StreamConn* conn, const void* bytes, u32 n);
// Queues the close notification when the session is established.
void tls_client_close_notify(NetStream* stream, StreamConn* conn);
// Drops the raw bytes TLS has consumed from the front of the StreamConn's receive buffer.
void tls_compact_raw(StreamConn* conn);

// ---------------------------------------------------------------------------------------------
// Server

// Credentials from PKCS#12 bytes and a password (null = empty); null when the bytes are missing
// or unreadable, the password is wrong, or no certificate has its private key.
TlsServerCredentials* os_tls_server_credentials(const void* pfx, u32 pfx_length, const char* password);
void tls_server_credentials_addref(TlsServerCredentials* credentials);
// Drops a reference; the last one frees the context, the certificate and the private key.
void tls_server_credentials_release(TlsServerCredentials* credentials);
// A server session holding the given credentials reference; null on failure.
TlsSession* tls_server_session_create(TlsServerCredentials* credentials);
// Handshake and decryption of the accepted connection's received bytes; sets its state (1 when
// the handshake completes, 2 on the client's close notification, 3 on failure).
void tls_server_process(TcpAccepted* connection);
// Encrypts and queues; on failure sets the connection's state 3 and returns false.
bool tls_server_send(TcpAccepted* connection, const void* bytes, u32 n);
// Queues the close notification once the session is established.
void tls_server_close_notify(TcpAccepted* connection);

// ---------------------------------------------------------------------------------------------
// Sessions

// Appends decrypted bytes; false when plain_count + n would pass the reservation or cannot be
// committed.
bool tls_append_plain(TlsSession* session, const void* bytes, u32 n);
// Frees the SSL object, the client context reference or server credentials reference, and the
// plain buffer.
void tls_session_free(TlsSession* session);
// The negotiated protocol ("TLSv1.3", "TLSv1.2", ...) or "" before the handshake.
const char* tls_session_protocol(TlsSession* session);
