/*
 * Defines the shared state and calls through which the connection builds packets and later settles
 * them. Writers append frames to a packet builder and note them as frame records. When a packet is
 * acknowledged or declared lost, its records go back through the acked or lost handler for their
 * packet number space. The small inline helpers route memory through the connection's own
 * allocator and compare peer addresses.
 */
#pragma once
// Helpers shared by the connection's source files.
#include <string.h>

#include "lib/quic/conn/quic_conn.h"

// Frame record kinds.
enum : u8 {
  QUIC_REC_STREAM = 1,
  QUIC_REC_CRYPTO = 2,
  QUIC_REC_MAX_DATA = 3,
  QUIC_REC_MAX_STREAM_DATA = 4,
  QUIC_REC_MAX_STREAMS_BIDI = 5,
  QUIC_REC_MAX_STREAMS_UNI = 6,
  QUIC_REC_NEW_CONNECTION_ID = 7,
  QUIC_REC_RETIRE_CONNECTION_ID = 8,
  QUIC_REC_HANDSHAKE_DONE = 9,
  QUIC_REC_RESET_STREAM = 10,
  QUIC_REC_STOP_SENDING = 11,
  QUIC_REC_ACK_FREQUENCY = 12,
  QUIC_REC_NEW_TOKEN = 13,
  QUIC_REC_ACK = 16,
};

// Owner flags of a sent-packet record.
enum : u32 {
  // These values index the owner_flags array of a sent packet; they are not bit masks, so one
  // packet can carry several at once.
  QUIC_SENT_DONE = 0,
  QUIC_SENT_PMTU_PROBE = 1,
  // Set once a probe timeout has handed the packet's records to the lost handler while the packet
  // itself stays outstanding. Loss detection checks it so the records are not handed over twice.
  QUIC_SENT_REQUEUED = 2,
};

struct QuicPacketBuilder {
  WireWriter w;
  u32 space;
  u32 frames;
  u32 ack_eliciting;
};

static inline u64 quic_min(u64 a, u64 b) { return a < b ? a : b; }
static inline u64 quic_max(u64 a, u64 b) { return a > b ? a : b; }

static inline void* quic_alloc(const QuicConn* c, u64 size, i32 zero) {
  return c->allocator->alloc(c->allocator->ctx, size, 16, zero);
}
// Accepts null, which the sent-packet ring relies on when it grows for the first time and has no
// old array.
static inline void quic_free(const QuicConn* c, void* p) {
  if (p) c->allocator->free(c->allocator->ctx, p);
}

static inline int quic_addr_equal(const NetAddress* a, const NetAddress* b) {
  if (a->family != b->family || a->port != b->port || a->scope_id != b->scope_id) return 0;
  // An IPv4 address fills just the first 4 bytes, so the remaining bytes must not affect the
  // result.
  u32 n = a->family == NET_FAMILY_IPV4 ? 4 : 16;
  return memcmp(a->address, b->address, n) == 0;
}

static inline QuicPeerCid* quic_peer_cid(QuicConn* c) { return &c->peer_cids[c->peer_cid_index]; }


// Frame records and writers.
QuicFrameRecord* quic_conn_add_frame_record(QuicConn* conn, QuicPacketBuilder* b, u8 kind);
void quic_conn_on_frame_acked(QuicConn* conn, u32 space, const QuicFrameRecord* r);
void quic_conn_on_frame_lost(QuicConn* conn, u32 space, const QuicFrameRecord* r);
void quic_conn_write_ack(QuicConn* conn, QuicPacketBuilder* b);
void quic_conn_write_control_frames(QuicConn* conn, QuicPacketBuilder* b);
void quic_conn_write_crypto(QuicConn* conn, QuicPacketBuilder* b);
void quic_conn_write_datagrams(QuicConn* conn, QuicPacketBuilder* b);
void quic_conn_write_streams(QuicConn* conn, QuicPacketBuilder* b);
int quic_conn_has_pending_frames(QuicConn* conn);
int quic_stream_has_pending(QuicConn* conn, QuicStream* s);

// ACK policy after an ack-eliciting packet.
void quic_conn_ack_policy(QuicConn* conn, u32 space, u64 pn, u32 in_order);
// Path challenges and responses.
void quic_conn_on_path_challenge(QuicConn* conn, const u8 data[8], u32 path_id, const NetAddress* from, u32 size);
void quic_conn_on_path_response(QuicConn* conn, const u8 data[8]);
u64 quic_conn_on_retire_connection_id(QuicConn* conn, u64 sequence, const u8* dcid);
void quic_conn_on_path_change(QuicConn* conn, u32 path_id, const NetAddress* from, u32 size, u64 now);
void quic_conn_path_timeout(QuicConn* conn, u64 now);
void quic_conn_loss_timer(QuicConn* conn, u64 now);
// The ACK_FREQUENCY decision after an Application-space acknowledgement.
void quic_conn_choose_ack_frequency(QuicConn* conn, u64 now);
void quic_pmtu_on_probe_acked(QuicConn* conn, u64 now);
void quic_pmtu_on_probe_lost(QuicConn* conn, u64 now);
