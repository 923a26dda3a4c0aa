#pragma once
// The SCTP association of the peer path: one association with one peer over one path, carried
// in DTLS records. Set-up with a stateless cookie, DATA with ordered and unordered streams,
// partial reliability (FORWARD-TSN), answers to the peer's stream resets (RE-CONFIG), the
// peer-initiated shutdown, and RTT, congestion control and pacing from a NetRecovery.
//
// Trust: the association accepts a zero checksum whether or not one was agreed, and its state
// cookie carries no MAC. Both are sound only because every packet it is given has arrived inside
// an authenticated DTLS record of an established connection: feed sctp_input from nowhere else.
//
// Times are u64 microseconds from the caller's clock. Single-threaded; no locks.
#include "lib/base/base_types.h"
#include "lib/quic/recovery/net_recovery.h"

struct Allocator;
struct CryptoRng;

enum : u32 {
  SCTP_STATE_COOKIE_WAIT = 0,
  SCTP_STATE_COOKIE_ECHOED = 1,
  SCTP_STATE_ESTABLISHED = 2,
  SCTP_STATE_SHUTDOWN_RECEIVED = 5,
  SCTP_STATE_SHUTDOWN_ACK_SENT = 6,
  SCTP_STATE_CLOSED = 7,
};

enum : u32 {
  SCTP_MAX_QUEUED = 4194304,  // bytes queued per association; also bytes held by the receiver
  SCTP_PACKET_BUFFER = 2048,
};

struct SctpConfig {
  u16 local_port;          // 0 means 5000
  u16 peer_port;           // 0 means 5000
  u32 mtu;                 // largest packet built; 0 means 1200
  u32 receive_window;      // 0 means 262144; kept for the owner (the advertised window is the held-bytes room)
  u32 max_message;         // reassembled messages above it are dropped; 0 means 262144
  u16 stream_count;        // streams offered each way
  u64 rate;                // pacing rate, bytes per second (0 means 1048576)
  u32 interval;            // burst interval, microseconds (0 means 16667)
  void (*on_message)(void* user, u16 stream, u32 ppid, const u8* data, u32 length);
  void (*on_reset)(void* user, u16 first_stream, u16 last_stream);  // optional
  void (*on_closed)(void* user);                                    // optional
  void* user;
  CryptoRng* rng;
  const Allocator* allocator;
};

// A queued message; its bytes follow the record.
struct SctpMessage {
  SctpMessage* next;
  u32 length;
  u32 handed;  // bytes given to DATA chunks so far
  u32 ppid;
  i32 limit;   // retransmissions allowed, -1 fully reliable
  u32 refs;    // in-flight ring entries naming it
  u16 stream;
  u16 ssn;
  u8 unordered;
  u8 abandoned;
  u8 partial;
  u8 queued;  // still in a send queue
};

struct SctpQueue {
  SctpMessage* head;
  SctpMessage* tail;
  u64 unsent;
};

struct SctpRingEntry {
  SctpMessage* message;
  NetSentPacket sent;
  u32 offset;
  u16 length;
  u16 stream;
  u16 ssn;
  u8 flags;
  u8 state;  // 0 in flight, 1 marked, 2 acknowledged, 3 abandoned
  u8 misses;
  u8 counted;
  u32 retransmits;
};

struct SctpFragment {
  u32 tsn;
  u32 ppid;
  u8* data;
  u32 length;
  u16 stream;
  u16 ssn;
  u8 flags;
};

struct SctpPending {
  u8* data;
  u32 length;
  u32 ppid;
  u16 stream;
  u16 ssn;
};

struct SctpStats {
  u64 packets_sent;
  u64 packets_received;
  u64 messages_queued;
  u64 messages_delivered;
  u64 chunks_retransmitted;
  u64 retransmission_timeouts;
  u64 messages_abandoned;
  u64 dropped;
  u64 smoothed_rtt;
  u64 min_rtt;
  u64 rtt_variance;
  u64 bytes_in_flight;
  u64 pacing_rate;
};

struct SctpAssoc {
  SctpConfig config;
  u32 own_tag;
  u32 peer_tag;
  u32 restart_tag;
  u32 own_initial_tsn;
  u32 peer_initial_tsn;
  u32 peer_known;
  u32 zero_checksum;
  u32 peer_partial;
  u16 out_streams;
  u32 state;
  const char* close_reason;
  u64 created;
  u64 setup_deadline;
  u64 setup_interval;
  u32 setup_retries;
  // Pending chunks.
  u8 pend_abort, pend_shutdown_complete, pend_init, pend_init_ack, pend_cookie_echo, pend_cookie_ack;
  u8 pend_shutdown_ack, pend_heartbeat_ack, pend_reconfig, sack_needed, forward_needed;
  u8 closed_reported;
  // Cookie received in INIT ACK; values for the INIT ACK to send.
  u8* cookie;
  u32 cookie_length;
  u32 ia_peer_tag, ia_peer_tsn, ia_peer_rwnd, ia_offer_tag, ia_offer_tsn, ia_restart_tag;
  u8 ia_caps;
  u16 ia_peer_in_streams;
  u8* heartbeat;
  u32 heartbeat_capacity;
  u32 heartbeat_length;
  // Stream reset (the peer's requests).
  u32 reset_expected;
  u32 reset_last_result;
  u32 reset_response_seq;
  u32 reset_response_result;
  // Send side.
  SctpQueue partial_queue;
  SctpQueue reliable_queue;
  SctpMessage* cutting;
  u64 bytes_queued;
  u16* out_ssn;
  u32 next_tsn;
  u32 cum_ack;
  u32 adv_point;
  u64 peer_rwnd;
  u64 outstanding;
  u32 marked;
  u32 resend_pending;
  SctpRingEntry* ring;
  u32 ring_capacity;
  u32 backoff;
  u32 consecutive_timeouts;
  u64 t3_deadline;
  u64 loss_deadline;
  u64 pacing_deadline;
  u64 last_forward_time;
  // Receive side.
  u32 cum_received;
  u32 highest_received;
  u8* bitmap;  // 16384 bits
  u32 bitmap_base;
  SctpFragment* fragments;
  u32 fragment_count, fragment_capacity;
  u16* in_ssn;
  SctpPending* pending;
  u32 pending_count, pending_capacity;
  u64 held;
  // Messages of more than one piece are joined here (kept, grown to the largest one so far), so
  // that a large message costs no allocation and no fresh pages of its own.
  u8* joined;
  u32 joined_capacity;
  u32 dups[16];
  u32 dup_count;
  NetRecovery recovery;
  u64 packets_sent, packets_received, messages_queued, messages_delivered;
  u64 chunks_retransmitted, retransmission_timeouts, messages_abandoned, dropped;
};

// Creation with the defaults applied; state COOKIE-WAIT with an INIT pending and the set-up
// timer at now + 500 ms. Null when an allocation fails.
SctpAssoc* sctp_assoc_create(const SctpConfig* config, u64 now);
void sctp_assoc_free(SctpAssoc* assoc);

// One received packet (the payload of one DTLS record of an established connection).
// on_closed is called from inside the call that closes; the owner frees the association later.
void sctp_input(SctpAssoc* assoc, const u8* packet, u32 length, u64 now);
// Builds at most one packet into out; its length, or 0 when nothing is to be sent.
u32 sctp_output(SctpAssoc* assoc, u8* out, u32 capacity, u64 now);
void sctp_tick(SctpAssoc* assoc, u64 now);
// Earliest armed deadline; all ones when none and always once closed.
u64 sctp_next_timeout(const SctpAssoc* assoc);

// 1 queued, 0 refused. limit -1: fully reliable; else the retransmissions allowed.
int sctp_send(SctpAssoc* assoc, u16 stream, u32 ppid, const void* data, u32 length, u32 unordered, i32 limit);

// 0 while setting up, 1 open, 2 closed.
u32 sctp_assoc_state(const SctpAssoc* assoc);
const char* sctp_close_reason(const SctpAssoc* assoc);
u32 sctp_max_piece(const SctpAssoc* assoc);
void sctp_assoc_stats(const SctpAssoc* assoc, SctpStats* out);
u64 sctp_buffered_bytes(const SctpAssoc* assoc);
u64 sctp_send_allowance(const SctpAssoc* assoc, u64 now, u64 horizon);
void sctp_mark_app_limited(SctpAssoc* assoc);
