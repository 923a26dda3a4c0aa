// The server's certificate store: the TLS identities it presents (self-signed P-256 made and
// rotated here, a PEM chain and key from files or environment variables re-read when they
// change), which one is served, the leaf digests clients may pin, and the TLS-over-TCP
// listeners that serve the current identity as PKCS#12. Driven by its owner's tick with both
// clocks; endpoints on other threads pick up the current identity through `generation`.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/crypto/crypto_random.h"
#include "lib/net/x509/net_x509.h"

struct Arena;
struct HttpRequest;
struct RsaKey;
struct TcpConnection;
struct TcpListener;

enum : u32 {
  NET_CERT_SELF_SIGNED = 1,
  NET_CERT_FILES = 2,
  NET_CERT_ACME = 3,
};

static constexpr u32 NET_CERT_MAX_CHAIN = 8;
static constexpr u32 NET_CERT_MAX_LISTENERS = 8;
static constexpr u32 NET_CERT_PEM_MAX = 262144;
// A self-signed identity starts 60 s in the past and lives 1209480 s: 1209420 s remain when made.
static constexpr u32 NET_CERT_SELF_SIGNED_VALIDITY_S = 1209480;
static constexpr u32 NET_CERT_SELF_SIGNED_LIFETIME_S = 1209420;

// Zero fields take the defaults noted; strings are duplicated.
struct NetCertConfig {
  u32 mode;
  const char* name;          // self-signed common name and SAN (unset: "localhost")
  u32 retire_ms;             // 30000
  u32 rotate_s;              // 345600
  u32 overlap_s;             // 600
  const char* cert_path;
  const char* key_path;
  const char* cert_env;      // used when cert_path is unset
  const char* key_env;       // used when key_path is unset
  u32 poll_ms;               // 5000
  const char* acme_directory;
  const char* acme_contact;
  const char* acme_store;
  const char* http01_address;  // "0.0.0.0"
  u16 http01_port;             // 80
  u32 renew_before_s;
  const char* pkcs12_password;  // PKCS12_DEFAULT_PASSWORD; UTF-8
};

// One immutable identity.
struct NetCertIdentity {
  u32 id;
  NetBytes chain[NET_CERT_MAX_CHAIN];  // leaf first, pointing into chain_data
  u32 chain_count;
  u8* chain_data;
  u32 chain_bytes;
  u8 p256_key[32];  // zero for an RSA identity
  RsaKey* rsa_key;  // null for a P-256 identity
  u8 digest[32];    // SHA-256 of the leaf
  u64 not_before, not_after;
  u32 refs;         // endpoints holding it (under the store's mutex)
  u64 released_at;  // monotonic us first seen unheld; 0 while held
  u8* pkcs12;
  u32 pkcs12_len;
};

struct NetCert {
  NetCertConfig config;
  Allocator allocator;
  CryptoRng rng;
  Mutex mutex;
  NetCertIdentity* current;
  u32 generation;  // id of current (atomic)
  u32 next_id;
  NetCertIdentity** identities;
  u32 identity_capacity;
  u32 identity_list_count;
  NetCertIdentity* pending;
  u64 switch_at;
  u8 previous_digest[32];
  u64 previous_until;
  u64 next_poll;
  u8 files_digest[32];
  u32 files_digest_valid;
  TcpListener* listeners[NET_CERT_MAX_LISTENERS];
  u32 listener_count;
  void* acme;  // the ACME client (not built here)
  u32 served_count;
  u32 identity_count;
  u64 current_not_after;
  u32 acme_issued;
  u32 acme_failures;
  char last_error[160];
};

// What the certificate refresh touches of a network endpoint (a part embedded in the endpoint's
// record): its store, the identity it holds and the TLS 1.3 server settings its handshakes read.
struct NetEndpointCert {
  NetCert* cert;
  NetCertIdentity* cert_identity;
  const NetBytes* tls_cert_chain;
  u32 tls_cert_count;
  const u8* tls_p256_key;
  const RsaKey* tls_rsa_key;
};

NetCert* net_cert_init(const NetCertConfig* config, const Allocator* allocator, u64 now_us, u64 now_s);
void net_cert_free(NetCert* cert);
void net_cert_tick(NetCert* cert, u64 now_us, u64 now_s);
int net_cert_has_identity(NetCert* cert);
u32 net_cert_fingerprint(NetCert* cert, u8 (*digests)[32], u32 capacity);
TcpListener* net_cert_tls_listen(NetCert* cert, const char* address, u16 port);
void net_endpoint_refresh_cert(NetEndpointCert* endpoint);
NetCertIdentity* net_cert_build_identity(NetCert* cert, const u8* const* certs, const u32* lengths, u32 count,
                                         const u8* p256_scalar, const u8* key_der, u32 key_length);
void net_cert_serve(NetCert* cert, NetCertIdentity* identity);
NetCertIdentity* net_cert_self_signed(NetCert* cert, u64 now_s);
int net_cert_load_files(NetCert* cert);
void net_cert_fail(NetCert* cert, const char* message);
void net_cert_identity_free(NetCert* cert, NetCertIdentity* identity);

// ---------------------------------------------------------------------------------------------
// ACME: the store's third mode obtains its certificate from an ACME CA (RFC 8555) with an ES256
// account, the HTTP-01 challenge answered by a small responder of its own, and renewal before
// expiry. One non-blocking state machine driven by net_cert_tick; one request in flight.

static constexpr u32 ACME_HTTP01_SLOTS = 16;
static constexpr u32 ACME_HTTP01_BUFFER = 2048;
static constexpr u32 ACME_MAX_AUTHORIZATIONS = 4;
static constexpr u32 ACME_MAX_POLLS = 60;

// One HTTP-01 connection of the responder.
struct Http01Slot {
  TcpConnection* conn;  // null when free
  char* buffer;         // ACME_HTTP01_BUFFER bytes, kept once taken
  u32 received;
  u64 accepted_at;  // us
  u32 responded;
};

enum : u32 {
  ACME_IDLE = 0,
  ACME_DIRECTORY = 1,
  ACME_NONCE = 2,
  ACME_ACCOUNT = 3,
  ACME_ORDER = 4,
  ACME_AUTHORIZATION = 5,
  ACME_CHALLENGE = 6,
  ACME_AUTHORIZATION_POLL = 7,
  ACME_FINALIZE = 8,
  ACME_ORDER_POLL = 9,
  ACME_CERTIFICATE = 10,
};

struct NetAcme {
  u8 account_key[32];
  u8 account_public[65];
  char thumbprint[48];
  char jwk[160];
  Arena* long_arena;
  Arena* order_arena;
  Allocator long_alloc;
  Allocator order_alloc;
  char* new_nonce_url;
  char* new_account_url;
  char* new_order_url;
  char* account_url;
  u32 shortlived_offered;
  char nonce[160];
  u32 state;
  HttpRequest* request;
  u64 next_time;
  u64 now;
  u64 now_s;
  u32 retry_delay;  // s
  u32 bad_nonce_retries;
  char* last_url;
  char* last_payload;
  char* order_url;
  char* finalize_url;
  char* certificate_url;
  char* authorizations[ACME_MAX_AUTHORIZATIONS];
  u32 authorization_count;
  u32 current_authorization;
  char* challenge_url;
  char* challenge_token;
  char* key_authorization;
  u8 cert_key[32];
  u32 poll_count;
  TcpListener* http01_listener;
  Http01Slot slots[ACME_HTTP01_SLOTS];
  Arena* tick_arena;  // one tick's texts (the response body, formatted requests)
  Allocator tick_alloc;
  // Starts a request: os_http_request; fuzzing puts an inert one in its place.
  HttpRequest* (*request_start)(const struct HttpRequestDesc* desc);
};

// Starts the client: the account key (made and saved when missing), the JWK and its thumbprint,
// a saved certificate served at once, the first attempt scheduled. False when the key cannot be saved.
bool net_acme_account_key(NetCert* cert, u64 now_us, u64 now_s);
// The tick: the responder, then the state machine.
void net_acme_http(NetCert* cert, u64 now_us, u64 now_s);
// Closes the responder, wipes the keys and frees the client (from net_cert_free).
void net_acme_free(NetCert* cert);
// Serves the HTTP-01 responder once.
void net_acme_http01_respond(NetCert* cert, u64 now_us);
// The answer to one complete request (ending in CR LF CR LF): 200 with the key authorization
// when it asks for the current token, else 404. The length written into out, 0 when it does not fit.
u32 net_acme_http01_answer(const char* token, const char* key_authorization, const char* request, u32 length,
                           char* out, u32 capacity);
// base64url without padding, NUL-terminated; the length written.
u32 net_acme_base64url(const u8* data, u32 length, char* out);
// Handles one finished response (exposed for tests and fuzzing).
void net_acme_step(NetCert* cert, i32 status, const char* location, const char* retry_after, String body);

// The JSON scanner of ACME responses: spans over the caller's text, no tree, no copies until a
// string is decoded. Blanks are space, tab, LF and CR; nesting deeper than 32 is unreadable.
int json_scan_member(String object, const char* name, String* out);
int json_scan_element(String array, u32* cursor, String* out);
const char* json_scan_skip(const char* start, const char* end, u32 depth);
// A new NUL-terminated text; \u00XX only (as one byte), null for any other \u or a non-string.
char* json_scan_string(String value, Allocator* allocator);
