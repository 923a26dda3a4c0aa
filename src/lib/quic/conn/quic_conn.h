#pragma once
// QUIC version 1 connection layer (RFC 9000, 9001, 9002): transport parameters with the
// min_ack_delay and timestamp extensions, packet headers and packet numbers, opening protected
// packets, frames (RFC 9000 section 19 plus DATAGRAM, ACK_FREQUENCY, IMMEDIATE_ACK and TIME_STAMP)
// and ACK frame writing. Parsers read outside input through bounds-checked WireReaders and never
// allocate; every function here is free of logging.

#include "lib/base/base_types.h"
#include "lib/wire/wire.h"

struct QuicKeys;
struct QuicRangeSet;

// --- Transport error codes (RFC 9000 section 20.1)
enum : u64 {
  QUIC_NO_ERROR = 0x00,
  QUIC_INTERNAL_ERROR = 0x01,
  QUIC_CONNECTION_REFUSED = 0x02,
  QUIC_FLOW_CONTROL_ERROR = 0x03,
  QUIC_STREAM_LIMIT_ERROR = 0x04,
  QUIC_STREAM_STATE_ERROR = 0x05,
  QUIC_FINAL_SIZE_ERROR = 0x06,
  QUIC_FRAME_ENCODING_ERROR = 0x07,
  QUIC_TRANSPORT_PARAMETER_ERROR = 0x08,
  QUIC_CONNECTION_ID_LIMIT_ERROR = 0x09,
  QUIC_PROTOCOL_VIOLATION = 0x0a,
  QUIC_APPLICATION_ERROR = 0x0c,
  QUIC_CRYPTO_BUFFER_EXCEEDED = 0x0d,
  QUIC_NO_VIABLE_PATH = 0x10,
  QUIC_CRYPTO_ERROR = 0x100,
};

static constexpr u32 QUIC_VERSION_1 = 0x00000001;
static constexpr u32 QUIC_MAX_CID = 20;
static constexpr u64 QUIC_NONE = 0xFFFFFFFFFFFFFFFFull;
static constexpr u32 QUIC_TP_BUFFER = 512;  // bytes reserved for the encoded local parameters
static constexpr u64 QUIC_TP_MIN_ACK_DELAY = 0xff04de1bull;
static constexpr u64 QUIC_TP_TIMESTAMPS = 0x7158;

// ---------------------------------------------------------------------------------------------
// Transport parameters (RFC 9000 section 18)

struct QuicTransportParams {
  u8 original_dcid_len;
  u8 original_dcid[QUIC_MAX_CID];
  u8 initial_scid_len;
  u8 initial_scid[QUIC_MAX_CID];
  u8 retry_scid_len;
  u8 retry_scid[QUIC_MAX_CID];
  u8 stateless_reset_token[16];
  u64 max_idle_timeout;      // ms, 0 = none
  u64 max_udp_payload_size;  // 65527 when absent
  u64 initial_max_data;
  u64 initial_max_stream_data_bidi_local;
  u64 initial_max_stream_data_bidi_remote;
  u64 initial_max_stream_data_uni;
  u64 initial_max_streams_bidi;
  u64 initial_max_streams_uni;
  u64 ack_delay_exponent;          // 3 when absent
  u64 max_ack_delay;               // ms, 25 when absent
  u64 active_connection_id_limit;  // 2 when absent
  u64 max_datagram_frame_size;     // 0 = no DATAGRAM frames
  u64 min_ack_delay;               // µs
  u64 timestamps;                  // 0..3; bit 0: the sender wants TIME_STAMP frames
  u32 has_original_dcid;
  u32 has_initial_scid;
  u32 has_retry_scid;
  u32 has_stateless_reset_token;
  u32 has_min_ack_delay;
  u32 disable_active_migration;
  u32 has_preferred_address;
  u8 preferred_ipv4[4];
  u16 preferred_ipv4_port;
  u8 preferred_ipv6[16];
  u16 preferred_ipv6_port;
  u8 preferred_cid_len;
  u8 preferred_cid[QUIC_MAX_CID];
  u8 preferred_reset_token[16];
};

// Writes the parameters in the fixed order; the byte count, or 0 when they did not fit.
u32 quic_tp_encode(const QuicTransportParams* params, u32 is_server, u8* buffer, u32 capacity);
// Parses and validates a peer's parameters into params (absent values first); 1 or 0.
int quic_tp_decode(const u8* data, u32 len, u32 peer_is_server, QuicTransportParams* params);

// ---------------------------------------------------------------------------------------------
// Packet headers and packet numbers (RFC 9000 section 17)

enum : u32 {
  QUIC_PACKET_INITIAL = 0,
  QUIC_PACKET_0RTT = 1,
  QUIC_PACKET_HANDSHAKE = 2,
  QUIC_PACKET_RETRY = 3,
  QUIC_PACKET_VERSION_NEGOTIATION = 4,
  QUIC_PACKET_1RTT = 5,
};

struct QuicPacketHeader {
  u32 type;     // QUIC_PACKET_*; a long header of another version than 0 and 1 also reads 0
  u32 version;  // 0 for short headers
  u8 dcid_len;
  u8 dcid[QUIC_MAX_CID];
  u8 scid_len;
  u8 scid[QUIC_MAX_CID];
  const u8* token;  // Initial: the token; Retry: the retry token
  u32 token_len;
  u32 header_len;  // offset of the packet number field
  u32 packet_len;  // bytes of this packet in the datagram
  const u8* vn_dcid;
  const u8* vn_scid;
  u8 vn_dcid_len;
  u8 vn_scid_len;
};

// 1 when a header was recognised (out filled), 0 when not.
int quic_parse_header(const u8* bytes, u32 length, u32 local_cid_len, QuicPacketHeader* out);
// RFC 9000 appendix A.3; a largest of QUIC_NONE (nothing received yet) counts as 0.
u64 quic_decode_packet_number(u64 largest, u64 truncated, u32 length);
// Bytes of the packet number field for next_pn given the peer's largest acknowledged (QUIC_NONE = none).
u32 quic_packet_number_length(u64 next_pn, u64 largest_acked);

// Removes header protection and opens the payload of one packet in place with keys: pn_offset is
// the header's header_len, largest the space's largest received (QUIC_NONE = none). On success
// returns 1 with the full packet number and the plaintext payload [pn_offset + pn length, +
// payload_len). On failure returns 0; the first byte and packet number bytes may stay unmasked.
int quic_packet_open(const QuicKeys* keys, u8* packet, u32 packet_len, u32 pn_offset, u64 largest, u64* pn_out,
                     u32* pn_len_out, u32* payload_len_out);
// quic_packet_open after the header-protection mask was taken off a copy of the header: first is the
// unmasked first byte, pn_mask the mask bytes of the pn_len packet number bytes, pn the full number.
int quic_packet_open_unmasked(const QuicKeys* keys, u8* packet, u32 packet_len, u32 pn_offset, u8 first,
                              const u8* pn_mask, u32 pn_len, u64 pn, u32* payload_len_out);

// ---------------------------------------------------------------------------------------------
// Frames (RFC 9000 section 19, RFC 9221, ACK frequency and timestamp extensions)

enum : u64 {
  QUIC_FRAME_PADDING = 0x00,
  QUIC_FRAME_PING = 0x01,
  QUIC_FRAME_ACK = 0x02,
  QUIC_FRAME_ACK_ECN = 0x03,
  QUIC_FRAME_RESET_STREAM = 0x04,
  QUIC_FRAME_STOP_SENDING = 0x05,
  QUIC_FRAME_CRYPTO = 0x06,
  QUIC_FRAME_NEW_TOKEN = 0x07,
  QUIC_FRAME_STREAM = 0x08,  // 0x08..0x0f
  QUIC_FRAME_MAX_DATA = 0x10,
  QUIC_FRAME_MAX_STREAM_DATA = 0x11,
  QUIC_FRAME_MAX_STREAMS_BIDI = 0x12,
  QUIC_FRAME_MAX_STREAMS_UNI = 0x13,
  QUIC_FRAME_DATA_BLOCKED = 0x14,
  QUIC_FRAME_STREAM_DATA_BLOCKED = 0x15,
  QUIC_FRAME_STREAMS_BLOCKED_BIDI = 0x16,
  QUIC_FRAME_STREAMS_BLOCKED_UNI = 0x17,
  QUIC_FRAME_NEW_CONNECTION_ID = 0x18,
  QUIC_FRAME_RETIRE_CONNECTION_ID = 0x19,
  QUIC_FRAME_PATH_CHALLENGE = 0x1a,
  QUIC_FRAME_PATH_RESPONSE = 0x1b,
  QUIC_FRAME_CONNECTION_CLOSE = 0x1c,
  QUIC_FRAME_CONNECTION_CLOSE_APP = 0x1d,
  QUIC_FRAME_HANDSHAKE_DONE = 0x1e,
  QUIC_FRAME_IMMEDIATE_ACK = 0x1f,
  QUIC_FRAME_DATAGRAM = 0x30,
  QUIC_FRAME_DATAGRAM_LEN = 0x31,
  QUIC_FRAME_ACK_FREQUENCY = 0xaf,
  QUIC_FRAME_TIME_STAMP = 0x2f5,
};

// One parsed frame; pointers point into the packet. Fields not used by a type stay zero.
struct QuicFrame {
  u64 type;
  // ACK
  u64 largest;
  u64 ack_delay;
  u64 range_count;
  u64 first_range;
  const u8* ranges;      // gap/length pairs, re-read by acknowledgement processing
  const u8* ranges_end;
  u32 ecn;
  u64 ect0, ect1, ce;
  // Streams, flow control, CRYPTO, NEW_TOKEN, DATAGRAM
  u64 stream_id;
  u64 error_code;  // RESET_STREAM, STOP_SENDING, CONNECTION_CLOSE
  u64 final_size;
  u64 offset;
  const u8* data;
  u32 length;
  u32 fin;
  u64 value;  // MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, *_BLOCKED, TIME_STAMP
  u32 bidirectional;
  // Connection ids and paths
  u64 sequence;  // NEW/RETIRE_CONNECTION_ID, ACK_FREQUENCY
  u64 retire_prior_to;
  u8 cid_len;
  u8 cid[QUIC_MAX_CID];
  const u8* reset_token;  // 16 bytes
  const u8* path_data;    // 8 bytes
  // CONNECTION_CLOSE
  u64 frame_type;
  const u8* reason;
  u32 reason_len;
  u32 application;
  // ACK_FREQUENCY
  u64 ack_eliciting_threshold;
  u64 requested_max_ack_delay;
  u64 reordering_threshold;
};

// Parses one frame at the reader; 0, or QUIC_FRAME_ENCODING_ERROR for a malformed frame or an
// unknown type.
u64 quic_parse_frame(WireReader* reader, QuicFrame* out);

// Bytes of an ACK frame (type byte included) over the highest min(n, count) ranges; 0 when empty.
u32 quic_ack_frame_size(const QuicRangeSet* set, u64 ack_delay, u32 n);
// Type 0x02, largest, delay, range count, first range, then gap/length pairs going down.
void quic_write_ack_frame(WireWriter* writer, const QuicRangeSet* set, u64 ack_delay, u32 n);

// ---------------------------------------------------------------------------------------------
// Connection (RFC 9000, 9001, 9002): one record per connection, driven by its owner with the
// current time in microseconds; no socket, thread or clock of its own.

#include "lib/net/tls13/tls13.h"
#include "lib/quic/protect/quic_protect.h"
#include "lib/quic/ranges/quic_range_set.h"
#include "lib/quic/map/quic_map.h"
#include "lib/quic/recovery/net_recovery.h"
#include "os/net/os_net_address.h"

struct CryptoRng;

enum : u32 {
  QUIC_EVENT_CONNECTED = 1,
  QUIC_EVENT_STREAM_OPENED = 2,
  QUIC_EVENT_STREAM_READABLE = 3,
  QUIC_EVENT_STREAM_ACKED = 4,
  QUIC_EVENT_STREAM_RESET = 5,
  QUIC_EVENT_STOP_SENDING = 6,
  QUIC_EVENT_DATAGRAM = 7,
  QUIC_EVENT_CLOSED = 8,
  QUIC_EVENT_PATH_CHANGED = 9,
};

// Connection states (QuicConn::state).
enum : i32 {
  QUIC_STATE_HANDSHAKING = 0,
  QUIC_STATE_ESTABLISHED = 1,
  QUIC_STATE_CLOSING = 2,
  QUIC_STATE_DRAINING = 3,
  QUIC_STATE_CLOSED = 4,
};

// Close reasons (QuicConn::close_reason).
enum : i32 {
  QUIC_CLOSE_APPLICATION = 1,
  QUIC_CLOSE_TRANSPORT = 2,
  QUIC_CLOSE_PEER = 3,
  QUIC_CLOSE_IDLE = 4,
  QUIC_CLOSE_STATELESS_RESET = 5,
  QUIC_CLOSE_VERSION_NEGOTIATION = 6,
};

enum : u32 {
  QUIC_SPACE_INITIAL = 0,
  QUIC_SPACE_HANDSHAKE = 1,
  QUIC_SPACE_APPLICATION = 2,
};

static constexpr u32 QUIC_MIN_DATAGRAM = 1200;
static constexpr u32 QUIC_MAX_FRAMES_PER_PACKET = 24;
static constexpr u32 QUIC_CID_SLOTS = 8;
static constexpr u32 QUIC_CRYPTO_RING = 65536;

struct QuicConfig {
  Tls13Config tls;
  u64 idle_timeout;  // ms
  u64 initial_max_data;
  u64 initial_max_stream_data_bidi_local;
  u64 initial_max_stream_data_bidi_remote;
  u64 initial_max_stream_data_uni;
  u64 initial_max_streams_bidi;
  u64 initial_max_streams_uni;
  u64 max_datagram_frame_size;  // 0 disables DATAGRAM
  u32 max_ack_delay;            // ms
  u32 min_ack_delay;            // µs; 0 disables the ACK frequency extension
  u32 timestamps;               // enables TIME_STAMP
  u32 max_udp_payload_size;
  u32 stream_send_buffer_limit;
  u32 datagram_queue_entries;  // per direction
  u32 disable_active_migration;
  NetAddress preferred_ipv4;  // server only; family 4 when set
  NetAddress preferred_ipv6;  // server only; family 6 when set
  u32 congestion_algorithm;   // CONGESTION_*
  u64 max_pacing_rate;
  u32 burst_interval;
  u32 cid_length;  // 0 means 8
  u64 zero_length_cids;
};

struct QuicEvent {
  u32 kind;
  u32 zero0;
  u64 value;  // stream id
  u64 code;
  u32 flag;  // QUIC_EVENT_CLOSED: 1 for an application close
  u32 zero1;
};

struct QuicFrameRecord {
  u8 kind;
  u8 fin;
  u16 length;
  u64 id;
  u64 offset;
};

struct QuicPnSpace {
  QuicKeys rx;
  QuicKeys tx;
  u32 keys_ready;  // both directions installed
  u32 discarded;
  u64 next_pn;
  u64 largest_acked;
  u64 largest_received;
  u64 largest_received_time;
  QuicRangeSet received;  // at most 32 ranges
  u64 ack_floor;
  u64 largest_in_last_ack;
  u64 last_ack_time;
  u32 eliciting_since_ack;
  u32 immediate_ack;
  u32 ack_requested;
  u64 ack_deadline;
  u64 reack_time;
  u64 loss_time;
  u64 last_eliciting_sent;
  NetSentPacket* sent;
  u64 sent_base;
  u32 sent_count;
  u32 sent_capacity;
  u32 sent_head;
  QuicFrameRecord* frames;
  u64 frame_first;
  u64 frame_next;
  u32 frame_capacity;
  u64 crypto_send_offset;
  QuicRangeSet crypto_acked;
  QuicRangeSet crypto_resend;
  u64 crypto_recv_offset;
  u8* crypto_ring;
  QuicRangeSet crypto_ahead;
  u32 probes;
};

struct QuicStream {
  u64 id;
  u8* send_buffer;
  u32 send_capacity;
  u64 acked_offset;
  u64 write_offset;
  u64 send_offset;
  u64 peer_limit;
  QuicRangeSet acked;
  QuicRangeSet resend;
  u32 fin_requested, fin_sent, fin_acked, fin_lost;
  u32 reset_requested, reset_pending, reset_acked;
  u64 reset_code;
  u8* recv_buffer;
  u32 recv_capacity;
  u64 read_offset;
  u64 recv_window;
  u64 recv_limit;
  u64 highest_received;
  u64 final_size;
  QuicRangeSet received;
  u32 peer_reset;
  u64 peer_reset_code;
  u32 fin_read;
  u32 limit_update_pending;
  u32 stop_pending;
  u64 stop_code;
  u32 stop_sent;
  u32 local;
  u32 counted_closed;
  QuicStream* next;
  QuicStream* prev;
  u32 queued;
  u32 readable_event;  // an unpolled QUIC_EVENT_STREAM_READABLE exists
};

struct QuicDatagramQueue {
  u8* data;
  u32 capacity;
  u32 read;
  u32 write;
  u32 count;
  u32 max_entries;
};

struct QuicLocalCid {
  u8 len;
  u8 id[QUIC_MAX_CID];
  u64 sequence;
  u8 reset_token[16];
  u32 active;
  u32 pending;  // NEW_CONNECTION_ID due
};

struct QuicPeerCid {
  u8 len;
  u8 id[QUIC_MAX_CID];
  u64 sequence;
  u8 reset_token[16];
  u32 token_valid;
  u32 active;
  u32 retire_pending;
};

struct QuicConn;
struct QuicCidCallbacks {
  void* user;
  // Fills the slot's len and id and the 16-byte token.
  void (*generate)(void* user, QuicConn* conn, QuicLocalCid* slot, u8 reset_token[16]);
  void (*retire)(void* user, QuicConn* conn, QuicLocalCid* slot);
};

struct QuicPath {
  NetAddress peer;
  u32 path_id;
  u32 validated;
  u64 bytes_received;  // while unvalidated
  u64 bytes_sent;      // while unvalidated
  u8 challenge[8];
  u32 challenge_pending;
  u32 validating;
  u64 validation_deadline;
  u8 response[8];
  u32 response_pending;
  u32 max_datagram_size;
  u32 probe_size;
  u32 probe_upper;
  u32 probe_failures;
  u64 probe_pn;
  u32 probe_in_flight;
  u64 next_probe_time;
};

struct QuicEarlyPacket {
  u8* bytes;
  u32 length;
  u32 datagram_size;
  u32 path_id;
  NetAddress peer;
};

struct QuicPathStats {
  u64 window;
  u64 bytes_in_flight;
  u64 pacing_rate;
  u64 bandwidth;
  u64 send_allowance;
  u64 datagram_bytes_queued;
  u64 smoothed_rtt;
  u32 rate_phase;
  u32 rate_limited;
  u32 established;
};

struct QuicConn {
  QuicConfig config;
  const Allocator* allocator;
  CryptoRng* rng;
  QuicCidCallbacks cid_callbacks;
  u32 is_server;
  i32 state;
  Tls13Conn tls;
  QuicTransportParams local_params;
  QuicTransportParams peer_params;
  u32 peer_params_applied;
  u8* local_params_bytes;
  u32 local_params_len;
  QuicPnSpace spaces[3];
  // 1-RTT key update
  u32 key_phase;
  QuicKeys next_rx;
  QuicKeys prev_rx;
  u64 prev_rx_discard_time;
  u64 key_phase_first_sent;
  u64 key_phase_lowest_received;
  u32 handshake_confirmed;
  u32 handshake_done_pending;
  u32 connected_event_sent;
  // Connection-id history
  u8 odcid_len;
  u8 odcid[QUIC_MAX_CID];
  u8 client_dcid_len;  // server: dcid of the client's first Initial
  u8 client_dcid[QUIC_MAX_CID];
  u8 retry_scid_len;
  u8 retry_scid[QUIC_MAX_CID];
  u32 retry_accepted;
  u32 server_packet_seen;
  u8* token;
  u32 token_len;
  QuicLocalCid local_cids[QUIC_CID_SLOTS];
  u64 next_local_sequence;
  u32 cid_len;  // this side's connection id length
  QuicPeerCid peer_cids[QUIC_CID_SLOTS];
  u32 cid_frames_pending;
  u32 peer_cid_index;
  u64 largest_retire_prior_to;
  QuicPath path;
  QuicPath prev_path;
  QuicPath probe_path;
  RttEstimator rtt;
  CongestionController cc;
  u32 pto_count;
  u64 peer_max_ack_delay;  // µs
  u64 ack_delay;           // µs, this side's
  u32 ack_eliciting_threshold;
  u32 reordering_threshold;
  u64 ack_frequency_next_seq;
  u32 ack_frequency_received;
  // ACK_FREQUENCY this side sends: sequence, pending, ever sent, outstanding, the values chosen
  // (ack-eliciting threshold field, reordering threshold, requested delay µs) and when.
  u64 af_seq;
  u32 af_pending;
  u32 af_ever_sent;
  u32 af_outstanding;
  u32 af_threshold;
  u32 af_reorder;
  u64 af_delay;
  u64 af_time;
  u64 start_time;
  u64 peer_timestamp;
  u32 timestamp_received;
  u32 blocked_by_pacing;
  u32 hold_acks;  // set by the owner around batched sends
  // Flow control
  u64 peer_max_data;
  u64 stream_bytes_sent;
  u64 max_data;  // advertised
  u64 bytes_received;
  u64 bytes_consumed;
  u32 max_data_pending;
  u64 peer_max_streams[2];  // [0] bidirectional, [1] unidirectional
  u64 max_streams[2];
  u64 next_local_stream[2];
  u64 next_peer_stream[2];
  u64 closed_peer_streams[2];
  u32 max_streams_pending[2];
  QuicMap streams;
  QuicStream* send_head;
  QuicStream* send_tail;
  QuicDatagramQueue dgram_send;
  QuicDatagramQueue dgram_recv;
  QuicEvent* events;
  u32 event_capacity;
  u32 event_head;
  u32 event_count;
  u64 closing_deadline;
  u64 idle_reference;
  u64 pacing_next_send;
  u32 server_flag;  // owned by the QUIC server (its handshake bookkeeping)
  u32 eliciting_sent_since_receipt;
  u64 idle_timeout;  // ms, the working value
  // Close state
  u64 error_code;
  u64 error_frame_type;
  u32 application_close;
  i32 close_reason;
  u64 peer_error_code;
  u32 peer_application;
  u8 reason[64];
  u32 reason_len;
  u8 peer_reason[64];
  u32 peer_reason_len;
  u32 send_close;
  u64 close_repeats;
  u32 new_token_pending;
  u8 new_token[64];
  u32 new_token_len;
  // Counters
  u64 packets_sent, packets_received, packets_lost, packets_acked, ack_frames_sent, datagram_frames_sent;
  u64 packets_sent_non_eliciting, packets_sent_held, bytes_sent, bytes_received_total, packets_dropped;
  u64 datagrams_dropped, probe_timeouts, key_updates;
  u64 now;
  void* owner;
  QuicEarlyPacket early[4];
  u32 early_count;
};

// --- Creation, driving, closing
int quic_config_defaults(QuicConfig* config);
// Initialises conn's memory; returns the sequence number of local connection id 0.
u64 quic_conn_init(QuicConn* conn, const QuicConfig* config, const Allocator* allocator, CryptoRng* rng,
                   const QuicCidCallbacks* callbacks, const NetAddress* peer, u64 now);
QuicConn* quic_conn_create_client(const QuicConfig* config, const Allocator* allocator, CryptoRng* rng,
                                  const QuicCidCallbacks* callbacks, const NetAddress* peer, u64 now);
// Server side of a connection whose client sent the Initial with header h on path_id from peer:
// allocated and initialised as quic_conn_init, then given the client's ids, the Initial keys and
// TLS. The caller then hands it that datagram with quic_conn_on_datagram.
QuicConn* quic_conn_create_server(const QuicConfig* config, const Allocator* allocator, CryptoRng* rng,
                                  const QuicCidCallbacks* callbacks, const QuicPacketHeader* h, u32 path_id,
                                  const NetAddress* peer, u64 now);
void quic_conn_free(QuicConn* conn);
void quic_conn_on_datagram(QuicConn* conn, u64 now, u32 path_id, const NetAddress* from, u8* datagram, u32 length);
u32 quic_conn_send(QuicConn* conn, u64 now, u8* buffer, u32 capacity, NetAddress* out_peer, u32* out_path_id);
// Prefetches what sending the connection's next application packets reads first (a hint only).
void quic_conn_prefetch_send(const QuicConn* conn);
u64 quic_conn_next_timeout(const QuicConn* conn);
void quic_conn_on_timeout(QuicConn* conn, u64 now);
int quic_conn_poll_event(QuicConn* conn, QuicEvent* out);
void quic_conn_close(QuicConn* conn, u64 app_error, const char* reason);
void quic_conn_close_error(QuicConn* conn, u64 transport_error, u64 frame_type);
void quic_conn_enter_draining(QuicConn* conn, u64 error_code, u32 application);
void quic_conn_push_event(QuicConn* conn, u32 kind, u64 value, u64 code);
u64 quic_conn_pto_ack_delay(const QuicConn* conn);
int quic_conn_path_stats(QuicConn* conn, u64 now, u64 horizon, QuicPathStats* out);
void quic_conn_set_congestion(QuicConn* conn, u32 algorithm, u64 max_pacing_rate, u32 burst_interval);
void quic_conn_mark_app_limited(QuicConn* conn);

// --- TLS and transport parameters
void quic_conn_tls_setup(QuicConn* conn);
int quic_conn_tls_input(QuicConn* conn, u32 level, const u8* data, u32 len);
int quic_conn_apply_peer_params(QuicConn* conn);
void quic_pmtu_search_start(QuicConn* conn);

// --- Receiving
int quic_conn_owns_cid(const QuicConn* conn, const u8* cid_with_length);
void quic_conn_on_packet(QuicConn* conn, u64 now, u32 path_id, const NetAddress* from, u8* packet, u32 length,
                         const QuicPacketHeader* h, u32 datagram_size);
void quic_conn_on_retry(QuicConn* conn, const u8* packet, u32 length, const QuicPacketHeader* h);
void quic_conn_free_early_packets(QuicConn* conn);

// Frames of one packet: in space and packet type, the dcid (length-prefixed), path and datagram.
struct QuicPacketInfo {
  u32 space;
  u32 packet_type;
  const u8* dcid;
  u32 path_id;
  const NetAddress* from;
  u32 datagram_size;
  u32 ack_eliciting;  // out
  u32 non_probing;    // out
};
u64 quic_conn_on_frames(QuicConn* conn, QuicPacketInfo* info, const u8* payload, u32 length, u64 now,
                        u64* out_frame_type);
u64 quic_conn_on_crypto(QuicConn* conn, u32 space, const QuicFrame* frame);
u64 quic_conn_on_ack_frame(QuicConn* conn, u32 space, const QuicFrame* frame, u64 now);
void quic_conn_detect_lost(QuicConn* conn, u32 space, u64 now);
void quic_conn_discard_space(QuicConn* conn, u32 space);
u64 quic_conn_pto_period(const QuicConn* conn, u32 space);
u64 quic_conn_pto_deadline(const QuicConn* conn, u32* out_space);
// The sent-packet ring: a record for the space's next packet number (zeroed apart from it), the
// record of a number still in the ring, dropping finished records from its head.
NetSentPacket* quic_conn_add_sent_packet(QuicConn* conn, u32 space, u64 pn);
NetSentPacket* quic_conn_sent_packet_at(QuicPnSpace* s, u64 pn);
void quic_conn_pop_done_packets(QuicPnSpace* s);
int quic_space_has_ack_eliciting_in_flight(const QuicPnSpace* s);
void quic_conn_requeue_for_probe(QuicConn* conn, u32 space);

// --- Streams and flow control
int quic_conn_open_stream(QuicConn* conn, u32 bidirectional, u64* out_id);
u32 quic_conn_stream_write(QuicConn* conn, u64 id, const void* data, u32 length, u32 fin);
u32 quic_conn_stream_read(QuicConn* conn, u64 id, void* buffer, u32 capacity, u32* out_fin);
void quic_conn_stream_reset(QuicConn* conn, u64 id, u64 code);
void quic_conn_stream_stop(QuicConn* conn, u64 id, u64 code);
QuicStream* quic_stream_get(QuicConn* conn, u64 id, u64* out_error);
u64 quic_stream_on_data(QuicConn* conn, QuicStream* s, u64 offset, const u8* data, u32 length, u32 fin);
QuicStream* quic_stream_create(QuicConn* conn, u64 id);
void quic_stream_free(QuicConn* conn, QuicStream* s);
void quic_stream_try_close(QuicConn* conn, QuicStream* s);
void quic_stream_schedule(QuicConn* conn, QuicStream* s);
void quic_stream_unschedule(QuicConn* conn, QuicStream* s);

// --- DATAGRAM
u32 quic_conn_max_datagram(const QuicConn* conn);
int quic_conn_send_datagram(QuicConn* conn, const void* a, u32 a_len, const void* b, u32 b_len);
u32 quic_conn_recv_datagram(QuicConn* conn, void* buffer, u32 capacity);
// The oldest received datagram in place (null when none), valid until the next drop or receive of
// the connection; quic_conn_drop_datagram removes it.
const u8* quic_conn_peek_datagram(QuicConn* conn, u32* out_length);
void quic_conn_drop_datagram(QuicConn* conn);
u64 quic_conn_datagram_allowance(QuicConn* conn, u64 now, u64 horizon);
u64 quic_conn_datagram_room(QuicConn* conn, u64 now, u64 horizon);
int quic_dgram_queue_push(QuicDatagramQueue* q, const Allocator* allocator, const void* a, u32 a_len, const void* b,
                          u32 b_len);
void quic_dgram_queue_pop(QuicDatagramQueue* q);
int quic_dgram_queue_reserve(QuicDatagramQueue* q, u32 n);

// --- Connection ids
void quic_conn_new_local_cid(QuicConn* conn, u32 slot);
void quic_conn_issue_cids(QuicConn* conn);
u64 quic_conn_on_new_connection_id(QuicConn* conn, const QuicFrame* frame);
int quic_conn_use_next_peer_cid(QuicConn* conn);

// Test hook: advances this side's 1-RTT write keys one phase (the peer answers a key update).
void quic_conn_force_key_update(QuicConn* conn);
