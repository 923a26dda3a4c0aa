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

