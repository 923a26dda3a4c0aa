// The WebRTC-style carrier (kind 4): a session over a peer-to-peer path (an ICE pseudo address
// behind the endpoint's datagram provider), with DTLS authenticated by the certificate
// fingerprints the two sides exchange in one "rtc" line each, and one SCTP association inside
// DTLS whose streams are pre-arranged data channels: stream 0 carries the session's control
// records (varint kind, payload), streams 1 to 16 the reliable lanes 0 to 15 (a one-byte "more
// pieces follow" header, then a piece of the message), stream 17 the unreliable lane messages
// (lane byte, message; unordered, never retransmitted). Every message uses PPID 53 (binary).
//
// DTLS roles follow from the lines: a side whose peer's line says "active" is the DTLS server,
// otherwise it is the DTLS client. The joining client offers "actpass", the host answers
// "active": the host is the DTLS client.
//
// Trust: the SCTP association checks neither its checksum nor a cookie MAC of its own; it is fed
// only application data of an established DTLS connection (asserted), and DTLS only datagrams
// routed to this session by the peer's address.
#pragma once

#include "lib/net/endpoint/net_endpoint.h"
#include "lib/net/sctp/sctp.h"

static constexpr u32 NET_RTC_PPID = 53;
static constexpr u16 NET_RTC_SCTP_PORT = 5000;
static constexpr u32 NET_RTC_MAX_MESSAGE = 262144;    // offered in our lines
static constexpr u32 NET_RTC_STREAMS = 18;
static constexpr u32 NET_RTC_STREAM_UNRELIABLE = 17;
static constexpr u32 NET_RTC_DATAGRAM = 1200;         // DTLS datagrams built
static constexpr u64 NET_RTC_SCTP_BUFFER = 2097152;   // bytes handed to SCTP before the pending queue holds
static constexpr u32 NET_RTC_LINE_MIN = 160;          // capacity net_rtc_make_offer needs

enum : u32 {
  NET_RTC_ROLE_ACTPASS = 1,
  NET_RTC_ROLE_ACTIVE = 2,
  NET_RTC_ROLE_PASSIVE = 3,
};

struct NetRtcOffer {
  NetAddress address;  // the peer's address (filled in by the caller from the signalling peer)
  u8 fingerprint[32];
  u32 role;
  u32 sctp_port;
  u32 max_message;  // 0xFFFFFFFF: no limit
};

// A message waiting to enter the association; its bytes follow the record.
struct NetRtcPending {
  NetRtcPending* next;
  u16 stream;
  u32 length;
};

// A reliable message the message arena had no room for, delivered at a later update.
struct NetRtcHeld {
  NetRtcHeld* next;
  u32 lane;
  u32 length;
};

struct NetRtcPeer {
  NetEndpoint* endpoint;
  NetSession* session;
  NetAddress address;
  u8 fingerprint[32];
  u32 role, sctp_port, max_message;
  u32 offer_set;
  NetDtlsCert* cert;
  DtlsConn* dtls;
  SctpAssoc* sctp;
  u32 dtls_up;
  u32 closing;
  u32 finished;
  NetRtcPending* pending_head;
  NetRtcPending* pending_tail;
  u64 pending_bytes;
  NetRtcHeld* held_head;
  NetRtcHeld* held_tail;
  u8* lane_buffer[NET_LANES];
  u32 lane_length[NET_LANES];
  u32 lane_capacity[NET_LANES];
};

// --- The rtc line
// The line's length, or 0 when capacity is below NET_RTC_LINE_MIN. Role 2 "active", 3 "passive",
// else "actpass"; port 0 means 5000.
u32 net_rtc_make_offer(u32 role, u32 sctp_port, u32 max_message, const u8 fingerprint[32], char* out, u32 capacity);
// 1 when the line is valid (out's address left zero), else 0 with out zeroed.
int net_rtc_parse_offer(const char* line, u32 length, NetRtcOffer* out);
u32 net_rtc_answer_role(u32 offer_role);

// --- Peers
NetRtcPeer* net_rtc_peer_create(NetEndpoint* endpoint, NetSession* session);
void net_rtc_peer_free(NetEndpoint* endpoint, NetSession* session);
int net_rtc_start_dtls(NetEndpoint* endpoint, NetRtcPeer* peer, const NetRtcOffer* offer);
const u8* net_endpoint_rtc_fingerprint(NetEndpoint* endpoint);
NetSession* net_rtc_find_session(NetEndpoint* endpoint, const NetAddress* address);

// --- Callbacks and steps
void net_rtc_on_dtls_data(void* peer, const u8* record, u32 length);
void net_rtc_on_message(void* peer, u16 stream, u32 ppid, const u8* data, u32 length);
void net_rtc_on_stream_reset(void* peer, u16 first, u16 last);
void net_rtc_pump(NetEndpoint* endpoint, NetSession* session);
void net_rtc_tick(NetEndpoint* endpoint, NetSession* session);
// A received datagram (first byte 20 to 63) for this session's DTLS connection.
void net_rtc_input(NetEndpoint* endpoint, NetSession* session, u8* bytes, u32 length);
// The next datagram of the rtc sessions from the endpoint's cursor; 0 when none has one.
u32 net_rtc_next_datagram(NetEndpoint* endpoint, u8* out, u32 capacity, NetAddress* to, NetSession** producer);

// --- Sending
int net_rtc_send(NetEndpoint* endpoint, NetRtcPeer* peer, u16 stream, const u8* header, u32 header_length,
                 const void* data, u32 length);
void net_rtc_write_control(NetEndpoint* endpoint, NetSession* session, u32 kind, const void* data, u32 length);
int net_rtc_send_message(NetEndpoint* endpoint, NetSession* session, u32 lane, const void* bytes, u32 length,
                         u32 reliable);
void net_rtc_flush_pending(NetRtcPeer* peer);
u32 net_rtc_ready(const NetSession* session);
u32 net_rtc_max_datagram(const NetSession* session);
// The association's send allowance less the DTLS record overhead and 29 bytes, capped by
// net_rtc_max_datagram.
u32 net_rtc_allowance(NetEndpoint* endpoint, NetSession* session, u64 lookahead_us);
// Records queued or bytes held by SCTP (a closing session waits for them).
bool net_rtc_drained(const NetSession* session);
void net_rtc_close(NetSession* session);

// --- The endpoint's side
// A client endpoint with one WebRTC-style session; closed at once with 267 "no DTLS certificate"
// when no certificate can be made. The offer line comes from net_rtc_make_offer with the
// fingerprint of net_endpoint_rtc_fingerprint.
u32 net_endpoint_connect_rtc(NetEndpoint* endpoint, const NetEndpointConfig* config, const Allocator* allocator,
                             const NetDatagramIo* io, NetSimulator* simulator, const u8* token, u32 token_length,
                             u64 clock, u64 unix_s);
// Client: the host's answer starts DTLS; 1, or 0 (the session closed with 267 when DTLS refused).
int net_endpoint_rtc_answer(NetEndpoint* endpoint, const NetRtcOffer* answer);
// Server: the session for an offer (the same one for the same address and fingerprint), or
// NET_SESSION_NONE.
u32 net_endpoint_rtc_offer(NetEndpoint* endpoint, const NetRtcOffer* offer);
// Per update: every rtc session's carrier, timers and announcement; then closed sessions whose
// peer has finished are reported (and freed on a server).
void net_rtc_update(NetEndpoint* endpoint);
void net_rtc_reap(NetEndpoint* endpoint);
