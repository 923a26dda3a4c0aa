// DTLS 1.2 (RFC 6347) and DTLS 1.3 (RFC 9147) for the peer paths: the record layer with its
// epochs and key sets, the handshake transport (flights, reassembly, retransmission, ACKs and
// KeyUpdate), the key derivation of both versions, and the local identity with its fingerprint.
// A connection is driven by its owner: received datagrams go in through dtls_input, outgoing
// ones come out of dtls_poll_output, and the owner runs dtls_check_timeout when
// dtls_next_timeout has passed. Nothing here reads a clock, logs, locks or starts a thread.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/crypto/crypto.h"
#include "lib/wire/wire.h"

enum : u32 {
  DTLS_STATE_HANDSHAKING = 0,
  DTLS_STATE_CONNECTED = 1,
  DTLS_STATE_CLOSED = 2,
  DTLS_STATE_FAILED = 3,
  DTLS_HS_COMPLETE = 19,  // handshake state once the handshake is complete
  DTLS_HS_SERVER_WAIT_HELLO = 11,
};

enum : u16 {
  DTLS_VERSION_12 = 0xFEFD,
  DTLS_VERSION_13 = 0xFEFC,
};

enum {
  DTLS_MAX_FLIGHT_ENTRIES = 8,
  DTLS_REASSEMBLY_SLOTS = 8,
  DTLS_MAX_SENT_RECORDS = 64,
  DTLS_MAX_ACK_RECORDS = 32,
  DTLS_MAX_MESSAGE = 16384,
  DTLS_MAX_TIMEOUT_US = 8000000,
  DTLS_FINGERPRINT_TEXT = 95,
};

// The local self-signed certificate, shared read-only by an endpoint's connections.
struct DtlsIdentity {
  u8 certificate[1024];
  u32 certificate_length;  // 0 when making it failed
  u8 private_key[32];
  u8 public_key[65];
  u8 fingerprint[32];      // SHA-256 of the DER certificate
};

struct DtlsConfig {
  u32 role;              // 0 client, any other value server
  u32 versions;          // bit 0 DTLS 1.2, bit 1 DTLS 1.3; 0 means both
  u32 groups;            // bit 0 X25519, bit 1 P-256; 0 means both
  u32 suite_preference;  // 0 automatic, 1 AES-GCM first, other ChaCha20-Poly1305 first
  const DtlsIdentity* identity;
  u8 peer_fingerprint[32];
  u32 mtu;                // 0 means 1200
  u64 initial_timeout;    // microseconds; 0 means 200000
  u64 time_limit;         // microseconds; 0 means 40000000
  void (*on_data)(void* user, const u8* data, u32 length);
  void* user;
  CryptoRng* rng;
  const Allocator* allocator;
};

// The protection of one direction in one epoch.
struct DtlsKeySet {
  AesGcmKey aead;
  AesKey sn_key;
  u8 chacha_key[32];
  u8 chacha_sn_key[32];
  u8 iv[12];
  u8 secret[32];  // DTLS 1.3 traffic secret these keys came from
  u64 epoch;
  u32 chacha;
  u32 installed;
  u64 next_sequence;  // send sets
  u64 highest;        // receive sets: the replay window
  u64 window;
  u32 window_valid;
};

struct DtlsReassemblySlot {
  u8* body;
  u8* bitmap;  // one bit per body byte
  u32 message_length;
  u32 received;
  u64 epoch;
  u16 message_seq;
  u8 type;
  u8 in_use;
};

struct DtlsFlightEntry {
  u32 offset;
  u32 length;
  u64 epoch;
  u16 message_seq;
  u16 transmission;  // transmission under which its first fragment last went out
  u16 fragments_sent;
  u16 fragments_acked;
  u8 content_type;   // 22 handshake or 20 ChangeCipherSpec
  u8 message_type;
  u8 fully_sent;
  u8 acked;
};

struct DtlsSentRecord {
  u64 epoch;
  u64 number;
  u16 transmission;
  u8 entry;
  u8 acked;
};

struct DtlsAckEntry {
  u64 epoch;
  u64 number;
};

struct DtlsConn;

// Takes every handshake message the reassembly delivers before the handshake completes (the
// handshake roles install it).
typedef void (*DtlsMessageHandler)(DtlsConn* conn, u8 type, u16 message_seq, const u8* body, u32 length, u64 epoch,
                                   u64 now);

struct DtlsConn {
  DtlsConfig config;
  u32 handshake_state;
  u32 state;
  const char* failure;
  u8 last_alert;
  u8 alert_pending;
  u8 alert_to_send;
  u16 version;
  u16 suite;
  u16 group;
  u32 chacha;
  u32 prefer_aes;
  u32 retried;
  u32 echo_renegotiation_info;
  u32 echo_ec_point_formats;
  u16 srtp_profile;
  u32 certificate_requested;
  u32 key_update_outstanding;
  u32 key_update_pending;
  u8 client_random[32];
  u8 server_random[32];
  u8 cookie[255];
  u8 cookie_length;
  u8 request_context[255];
  u8 request_context_length;
  u8 x25519_private[32];
  u8 x25519_public[32];
  u8 p256_private[32];
  u8 p256_public[65];
  u32 p256_made;
  u8 peer_key[65];
  u8 peer_share[65];
  u32 peer_share_length;
  u8 master_secret[48];
  u8 handshake_secret[32];
  u8 client_hs_secret[32];
  u8 server_hs_secret[32];
  Sha256Ctx transcript12;
  Sha256Ctx transcript13;
  // Handshake transport.
  u16 next_receive_seq;
  u16 next_send_seq;
  u32 receive_started;
  DtlsReassemblySlot slots[DTLS_REASSEMBLY_SLOTS];
  u8* flight;
  u32 flight_used;
  u32 flight_capacity;
  DtlsFlightEntry entries[DTLS_MAX_FLIGHT_ENTRIES];
  u32 entry_count;
  u32 cursor_entry;
  u32 cursor_offset;
  u32 sending;
  u32 timer_armed;
  u32 rearm;
  u64 deadline;
  u64 last_transmission;
  u64 current_timeout;
  u16 transmission;
  DtlsSentRecord sent[DTLS_MAX_SENT_RECORDS];
  u32 sent_count;
  DtlsAckEntry to_ack[DTLS_MAX_ACK_RECORDS];
  u32 to_ack_count;
  u32 ack_due;
  // Record layer.
  u64 epoch0_sequence;
  u64 last_flight_epoch;
  DtlsKeySet send_handshake;
  DtlsKeySet send_app;
  DtlsKeySet recv_handshake;
  DtlsKeySet recv_prev;
  DtlsKeySet recv_cur;
  DtlsKeySet recv_next;
  u64 handshake_deadline;
  DtlsMessageHandler on_message;
};

// ---------------------------------------------------------------------------------------------
// Connection (dtls_conn.cpp)

DtlsConn* dtls_create(const DtlsConfig* config, u64 now);
void dtls_free(DtlsConn* conn);
void dtls_close(DtlsConn* conn);
// Opens the records of one datagram in place (the bytes are overwritten).
void dtls_input(DtlsConn* conn, u8* data, u32 length, u64 now);
u32 dtls_poll_output(DtlsConn* conn, u8* out, u32 capacity);
u32 dtls_seal(DtlsConn* conn, const u8* data, u32 length, u8* out, u32 capacity, u64 now);
u64 dtls_next_timeout(const DtlsConn* conn);
void dtls_check_timeout(DtlsConn* conn, u64 now);
u32 dtls_state(const DtlsConn* conn);
const char* dtls_error_text(const DtlsConn* conn);
u32 dtls_version(const DtlsConn* conn);
u32 dtls_overhead(const DtlsConn* conn);
u16 dtls_srtp_profile(const DtlsConn* conn);

// --- Record layer internals, shared by the transport and the handshake roles
// First failure wins; alert < 0 queues none.
void dtls_fail(DtlsConn* conn, const char* text, int alert);
u32 dtls_header_size(const DtlsConn* conn, u64 epoch);
u32 dtls_tag_size(const DtlsConn* conn, u64 epoch);
// Seals the content already at buffer + dtls_header_size(epoch); returns the record length.
u32 dtls_seal_record(DtlsConn* conn, u64 epoch, u8 content_type, u8* buffer, u32 content_length, u64* number_out);
// Opens one record at data; returns the bytes consumed (0 ends the datagram).
u32 dtls_open_record(DtlsConn* conn, u8* data, u32 left, u64 now);
void dtls13_record_number_mask(const DtlsKeySet* keys, const u8 sample[16], u8 mask[16]);
int dtls_replay_check(const DtlsKeySet* keys, u64 number);
void dtls_replay_update(DtlsKeySet* keys, u64 number);
void dtls_record_dispatch(DtlsConn* conn, u8 type, const u8* data, u32 length, u64 epoch, u64 number, u64 now);
void dtls_key_set_wipe(DtlsKeySet* keys);

// ---------------------------------------------------------------------------------------------
// Handshake transport (dtls_transport.cpp)

void dtls_flight_reset(DtlsConn* conn);
WireWriter dtls_flight_begin(DtlsConn* conn, u8 content_type, u8 message_type, u64 epoch, u32 size);
int dtls_flight_finish(DtlsConn* conn, const WireWriter* writer);
// Starts sending the flight; timer 0 for the flights sent again only when the peer resends.
void dtls_flight_start(DtlsConn* conn, u64 now, u32 timer);
u32 dtls_flight_send(DtlsConn* conn, u8* out, u32 limit);
void dtls_handshake_record(DtlsConn* conn, const u8* data, u32 length, u64 epoch, u64 number, u64 now);
int dtls_reassemble(DtlsConn* conn, u8 type, u32 message_length, u16 message_seq, u32 fragment_offset,
                    u32 fragment_length, const u8* bytes, u64 epoch, u64 now);
// A complete message in message_seq order: the role's handler during the handshake, else the
// post-handshake rules.
void dtls_handshake_message(DtlsConn* conn, u8 type, u16 message_seq, const u8* body, u32 length, u64 epoch, u64 now);
void dtls_post_handshake(DtlsConn* conn, u8 type, const u8* body, u32 length, u64 epoch, u64 now);
void dtls_process_ack(DtlsConn* conn, const u8* body, u32 length, u64 now);
u32 dtls_write_ack(DtlsConn* conn, u8* out, u32 limit);
void dtls_key_update_start(DtlsConn* conn, u64 now);
void dtls13_advance_receive_keys(DtlsConn* conn);

// ---------------------------------------------------------------------------------------------
// Key derivation (dtls_keys.cpp)

void dtls_transcript_add(DtlsConn* conn, u8 type, u16 message_seq, const u8* body, u32 length);
void dtls_transcript_hash(const DtlsConn* conn, u8 out[32]);
void dtls_transcript_restart(DtlsConn* conn);
void dtls13_transcript_hrr(DtlsConn* conn);
void dtls12_prf(const u8* secret, u32 secret_length, const char* label, const u8* seed1, u32 seed1_length,
                const u8* seed2, u32 seed2_length, u8* out, u32 length);
void dtls12_derive_keys(DtlsConn* conn, const u8 premaster[32]);
// 12-byte verify data over the given transcript hash.
void dtls12_finished(const DtlsConn* conn, int client, const u8 hash[32], u8 out[12]);
void dtls13_derive_handshake_keys(DtlsConn* conn, const u8 shared[32]);
void dtls13_derive_app_keys(DtlsConn* conn, const u8 hash[32]);
void dtls13_key_set_from_secret(DtlsKeySet* keys, u32 chacha, u64 epoch, const u8 secret[32]);
// The next traffic secret of a KeyUpdate.
void dtls13_next_secret(const u8 secret[32], u8 out[32]);
void dtls13_finished(const u8 traffic_secret[32], const u8 hash[32], u8 out[32]);
void dtls13_cert_verify_digest(u8 out[32], const u8 hash[32], int server);
void dtls_digest_sha256(const void* data, u32 length, u8 out[32]);
// crypto_cpu_features probed once per process (the probe is slow on some virtual machines).
u32 dtls_cpu_features();

// ---------------------------------------------------------------------------------------------
// Identity and fingerprints (dtls_identity.cpp)

int dtls_make_self_signed(DtlsIdentity* identity, CryptoRng* rng, u64 now_s, u32 validity_s);
u32 dtls_fingerprint_hex(const u8 fingerprint[32], char* out);
int dtls_parse_fingerprint(const char* text, u32 length, u8 out[32]);
// Checks the first certificate of the peer's list (reader over its DER, null for an empty list).
int dtls_check_peer_certificate(DtlsConn* conn, const u8* der, u32 length);
