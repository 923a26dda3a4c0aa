// TLS 1.3 (RFC 8446) as QUIC carries it (RFC 9001): a message engine with per-level handshake
// bytes in and out, the key schedule and traffic secrets, and both roles. Full handshakes only:
// suites 0x1301 and 0x1303, groups X25519MLKEM768, X25519 and secp256r1, server signatures
// ECDSA P-256 or RSA-PSS, trust by pinned SHA-256 digests of the server's leaf certificate.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/crypto/crypto_sha256.h"
#include "lib/net/x509/net_x509.h"
#include "lib/wire/wire.h"

struct CryptoRng;
struct RsaKey;

enum : u16 {
  TLS13_AES_128_GCM_SHA256 = 0x1301,
  TLS13_CHACHA20_POLY1305_SHA256 = 0x1303,
  TLS13_GROUP_X25519 = 0x001D,
  TLS13_GROUP_SECP256R1 = 0x0017,
  TLS13_GROUP_X25519MLKEM768 = 0x11EC,
};

// Alert descriptions recorded in Tls13Conn::alert.
enum : u8 {
  TLS13_ALERT_UNEXPECTED_MESSAGE = 10,
  TLS13_ALERT_HANDSHAKE_FAILURE = 40,
  TLS13_ALERT_BAD_CERTIFICATE = 42,
  TLS13_ALERT_ILLEGAL_PARAMETER = 47,
  TLS13_ALERT_DECODE_ERROR = 50,
  TLS13_ALERT_DECRYPT_ERROR = 51,
  TLS13_ALERT_PROTOCOL_VERSION = 70,
  TLS13_ALERT_INTERNAL_ERROR = 80,
  TLS13_ALERT_MISSING_EXTENSION = 109,
  TLS13_ALERT_UNSUPPORTED_EXTENSION = 110,
  TLS13_ALERT_NO_APPLICATION_PROTOCOL = 120,
};

// Handshake states (Tls13Conn::state).
enum : u32 {
  TLS13_CLIENT_IDLE = 0,
  TLS13_CLIENT_WAIT_SH = 1,
  TLS13_CLIENT_WAIT_EE = 2,
  TLS13_CLIENT_WAIT_CERT = 3,
  TLS13_CLIENT_WAIT_CV = 4,
  TLS13_CLIENT_WAIT_FINISHED = 5,
  TLS13_SERVER_WAIT_CH = 6,
  TLS13_SERVER_WAIT_FINISHED = 7,
  TLS13_CONNECTED = 8,
};

// Readiness bits of read_ready / write_ready.
enum : u32 {
  TLS13_READY_HANDSHAKE = 2,
  TLS13_READY_APPLICATION = 4,
};

static constexpr u32 TLS13_MAX_MESSAGE = 65536;
static constexpr u32 TLS13_MAX_TRANSPORT_PARAMS = 2048;

typedef void (*Tls13KeyLogFn)(void* user, const char* label, const u8 client_random[32], const u8* secret, u32 length);

struct Tls13Config {
  u32 is_server;
  NetBytes alpn[8];
  u32 alpn_count;
  u16 groups[4];
  u32 group_count;
  u32 key_share_count;
  u16 suites[2];
  u32 suite_count;
  const u8* transport_params;
  u32 transport_params_len;
  const NetBytes* cert_chain;  // server: DER certificates, leaf first
  u32 cert_count;
  const u8* ecdsa_key;         // server: P-256 private key, used when rsa_key is null
  const RsaKey* rsa_key;       // server: RSA key or null
  const char* server_name;     // client: SNI, or null
  u8 pinned_digests[4][32];    // client: acceptable leaf digests
  u32 pinned_count;
  Tls13KeyLogFn key_log;
  void* key_log_user;
};

struct Tls13Output {
  u8* data;
  u32 len;
  u32 cap;
};

struct Tls13Conn {
  Tls13Config config;
  CryptoRng* rng;
  const Allocator* allocator;
  u32 state;
  u8 alert;
  u32 handshake_done;
  u16 suite;
  u16 group;
  u32 retried;
  u8 client_random[32];
  Sha256Ctx transcript;
  u32 in_level;
  u8* msg_buf;
  u32 msg_len;
  u32 msg_cap;
  Tls13Output out[3];
  u8 read_secrets[2][32];
  u8 write_secrets[2][32];
  u32 read_ready;
  u32 write_ready;
  u8 handshake_secret[32];
  u8 master_secret[32];
  u8 x25519_private[32];
  u8 p256_private[32];
  u8* mlkem_secret;
  u8* cookie;
  u32 cookie_len;
  u8 peer_p256_key[65];
  u8 peer_rsa_modulus[512];
  u32 peer_rsa_modulus_len;
  u64 peer_rsa_exponent;
  u32 peer_key_is_rsa;
  i32 alpn_index;
  u8* peer_transport_params;
  u32 peer_transport_params_len;
};

// --- Key schedule and transcript
// HKDF-Expand-Label with a 6-character prefix ("tls13 " or "dtls13"); asserts on its limits.
void tls13_hkdf_expand_label(const char* prefix, const u8 secret[32], const char* label, const u8* context,
                             u32 context_len, u8* out, u32 out_len);
void tls13_derive_extract(const u8 secret[32], const u8* ikm, u32 ikm_len, u8 out[32]);
void tls13_derive_handshake_secrets(Tls13Conn* conn, const u8* shared, u32 shared_len);
void tls13_derive_application_secrets(Tls13Conn* conn);
void tls13_finished_mac(const u8 traffic_secret[32], const u8 transcript_hash[32], u8 out[32]);
int tls13_check_finished(Tls13Conn* conn, WireReader* body, const u8 traffic_secret[32], const u8 transcript_hash[32]);
int tls13_write_finished(Tls13Conn* conn, u32 level, const u8 traffic_secret[32]);
void tls13_cert_verify_digest(u8 out[32], const u8 transcript_hash[32], int server);
void tls13_transcript_restart(Tls13Conn* conn);
// A started SHA-256 context and HMAC-SHA-256 from a copy of one started once per process.
void tls13_sha256_init(Sha256Ctx* ctx);
void tls13_hmac_init(HmacSha256Ctx* ctx, const u8* key, u32 key_len);
void tls13_hmac(const u8* key, u32 key_len, const void* data, u32 len, u8 out[32]);
// SHA-256 of the transcript so far (the running hash is untouched).
void tls13_transcript_hash(const Tls13Conn* conn, u8 out[32]);

// --- Connection
void tls13_conn_init(Tls13Conn* conn, const Tls13Config* config, CryptoRng* rng, const Allocator* allocator);
// Wipes the secrets and frees the buffers.
void tls13_conn_free(Tls13Conn* conn);
// Starts a client: checks the configuration, writes the first ClientHello. 0 with alert 80.
int tls13_client_start(Tls13Conn* conn);
int tls13_client_write_hello(Tls13Conn* conn, u16 group);
int tls13_input(Tls13Conn* conn, u32 level, const u8* data, u32 len);
int tls13_dispatch(Tls13Conn* conn, u8 type, WireReader* body, const u8* message, u32 message_len);
int tls13_fail(Tls13Conn* conn, u8 alert);

// --- Client handlers
int tls13_client_on_server_hello(Tls13Conn* conn, WireReader* body, const u8* message, u32 message_len);
int tls13_client_on_encrypted_extensions(Tls13Conn* conn, WireReader* body);
int tls13_client_on_certificate(Tls13Conn* conn, WireReader* body);
int tls13_client_on_certificate_verify(Tls13Conn* conn, WireReader* body, const u8 transcript_hash[32]);

// --- Server
struct Tls13ClientHelloSummary {
  const u8* session_id;
  u32 session_id_len;
  u16 chosen_suite;
  u16 share_group;
  const u8* share;
  u32 share_len;
  u16 retry_group;
  u32 ecdsa_offered;
  u32 rsa_pss_offered;
  u32 tls13_offered;
  u32 transport_params_present;
  u32 groups_present;
  WireReader groups;
  u32 alpn_present;
  WireReader alpn;
  u32 cookie_present;
  u32 key_share_present;
  WireReader key_shares;
  u32 signature_algorithms_present;
};

int tls13_server_on_client_hello(Tls13Conn* conn, WireReader* body, const u8* message, u32 message_len);
int tls13_parse_client_hello(Tls13Conn* conn, WireReader* body, Tls13ClientHelloSummary* summary);
int tls13_server_write_hello(Tls13Conn* conn, const Tls13ClientHelloSummary* summary, const u8* share, u32 share_len,
                             int retry);
int tls13_server_write_flight(Tls13Conn* conn);
