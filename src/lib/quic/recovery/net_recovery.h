#pragma once
// Sender-side loss recovery shared by every reliable carrier: the RTT estimator, the congestion
// controller (0 CUBIC, 1 NewReno, 2 the rate controller), pacing by a token budget, the
// delivery-rate sampler, and the packaged NetRecovery in its datagram and byte-stream forms.
// Times are u64 microseconds from the caller's clock, sizes bytes, rates bytes per second.
// Nothing here reads a clock, allocates (except the stream form's chunk ring) or fails.

#include "lib/base/base_types.h"

struct Allocator;

enum : u32 {
  CONGESTION_CUBIC = 0,
  CONGESTION_NEWRENO = 1,
  CONGESTION_RATE = 2,
};

// Phases of the rate controller.
enum : u32 {
  RATE_PHASE_BACK_OFF = 0,
  RATE_PHASE_CRUISE = 1,
  RATE_PHASE_PROBE = 2,
  RATE_PHASE_DRAIN = 3,
  RATE_PHASE_RTT_PROBE = 4,
};

#define NET_RECOVERY_NONE 0xFFFFFFFFFFFFFFFFull

struct RttEstimator {
  u64 latest_rtt;
  u64 smoothed_rtt;  // initial 333000
  u64 rtt_variance;  // initial 166500
  u64 min_rtt;
  u32 has_sample;
  u64 first_sample_time;
};

// Windowed running maximum or minimum of three samples; value[0] is the estimate.
struct MinMaxFilter {
  u64 time[3];
  u64 value[3];
};

struct CongestionController {
  u32 algorithm;
  u64 window;
  u64 ssthresh;  // all ones = none
  u64 bytes_in_flight;
  u64 recovery_start_time;
  u32 in_recovery;
  u32 max_datagram_size;
  u64 cubic_w_max;
  u64 cubic_epoch_start;  // 0 = no epoch
  u64 cubic_k;            // microseconds
  u64 cubic_w_est;
  u64 max_pacing_rate;
  u32 burst_interval;
  i64 pacing_tokens;
  u64 token_time;
  u32 window_underused;
  u64 delivered;
  u64 app_limited_until;  // 0 = not application-limited
  u64 sample_prior_delivered;
  u64 sample_send_time;
  u64 sample_acked;
  u32 sample_app_limited;
  u32 sample_valid;
  // Rate controller.
  u64 pacing_rate;
  u64 bandwidth;
  u64 probe_base_bandwidth;
  u64 probe_start_time;
  u64 sent_bytes;
  u64 drain_reduction;  // 1/1024 units
  u64 max_ack_delay_copy;
  u64 phase_change_time;
  u64 round_count;
  u64 round_start_delivered;
  u64 round_min_rtt;  // all ones = none yet
  u32 round_min_queue_bytes;
  u64 round_rate;
  u64 round_start_ack_time;
  u64 round_start_send_time;
  u32 round_bottlenecked;
  u64 round_interval;
  i64 prev_round_min;  // -1 = none
  u64 ring_ack_time[8];
  u64 ring_delivered[8];
  u32 rtt_probe_pending;
  u64 rtt_probe_start;
  u64 filter_reset_round;
  u64 queue_backlog;
  u64 queue_time;
  u64 queue_delay;
  i64 clock_offset;
  u32 clock_offset_set;
  u64 jitter;
  u64 last_rtt_sample;
  u64 prev_rtt_sample;
  u64 acked_bytes;
  u64 lost_bytes;
  u64 last_ack_time;
  u64 last_ack_send_time;
  u64 loss_count_start;
  u64 stall_total;
  u64 round_start_stall;
  u64 ring_stall[8];
  // Local time of the acknowledgement that set last ack time, and the local time a stall of
  // acknowledgement handling last ended: RTT samples of packets sent more than a base RTT before it
  // may hold that stall and are kept out of the delay measurement.
  u64 last_ack_event_time;
  u64 stall_end_time;
  u64 saved_bandwidth;
  MinMaxFilter bandwidth_filter;  // maximum over 10 rounds
  MinMaxFilter rtt_filter;        // minimum over 10 s
  u32 phase;
  u32 cruise_rounds;
  u32 rtt_sample_count;
  u32 limited;
  u32 stale;
  u32 round_app_limited;
  u32 undo_saved;
  u32 undo_limited;
};

// Common head of every owner's per-packet record (QUIC packet, SCTP chunk, carrier packet, and
// the byte-stream form's chunk, whose number is the stream offset just past its bytes).
struct NetSentPacket {
  u64 number;
  u64 send_time;
  u32 size;
  u16 owner_field16;
  u8 ack_eliciting;
  u8 in_flight;
  u8 owner_flags[3];
  u8 app_limited;
  u32 queue_bytes;
  u64 owner_field64;
  u64 delivered_at_send;
};
static_assert(sizeof(NetSentPacket) == 48, "a chunk record is 48 bytes");

struct NetRecovery {
  CongestionController cc;
  RttEstimator rtt;
  u64 max_ack_delay;
  // Byte-stream form only.
  NetSentPacket* chunk_ring;
  u32 ring_capacity;  // 0, then 64, 128, ... 4096
  u32 ring_head;
  u32 ring_count;
  i64 stream_tokens;
  u64 stream_token_time;
  u64 bytes_written;
  u32 acknowledged_once;
};

// ---------------------------------------------------------------------------------------------
// Estimator, filter, controller

void rtt_update(RttEstimator* rtt, u64 sample, u64 ack_delay, u64 now);
// Updates a running maximum (keep_max != 0) or minimum over window w; returns the estimate.
u64 minmax_filter_update(MinMaxFilter* filter, u32 keep_max, u64 w, u64 t, u64 v);
void minmax_filter_reset(MinMaxFilter* filter, u64 t, u64 v);

void congestion_init(CongestionController* cc, u32 algorithm, u32 max_datagram_size, u64 max_pacing_rate,
                     u32 burst_interval);
// congestion_init with its own settings, keeping delivered and app-limited until.
void congestion_reset(CongestionController* cc);
void congestion_on_packet_sent(CongestionController* cc, NetSentPacket* packet);
// Bytes of the virtual send queue ahead of a packet of `size` sent at `time`, plus its size.
u32 pacing_queue_bytes(CongestionController* cc, u64 time, u32 size);
void congestion_on_packet_acked(CongestionController* cc, const RttEstimator* rtt, const NetSentPacket* packet,
                                u64 now);
// Returns the (possibly unchanged) congestion window.
u64 congestion_on_loss(CongestionController* cc, u64 send_time, u64 now);
void congestion_on_ack_event(CongestionController* cc, const RttEstimator* rtt, u64 now, u64 ack_time,
                             u64 rtt_sample, u32 queue_bytes, u64 max_ack_delay);
i64 pacing_budget(const CongestionController* cc, const RttEstimator* rtt, u64 now);
u64 pacing_burst_limit(const CongestionController* cc);
u64 congestion_send_allowance(const CongestionController* cc, const RttEstimator* rtt, u64 now, u64 horizon);
// The pacing rate in force: the rate field for the rate controller, derived from the window otherwise.
u64 congestion_pacing_rate(const CongestionController* cc, const RttEstimator* rtt);

// Rate controller internals, exposed for its owners and tests.
void rate_on_round_end(CongestionController* cc, u64 now);
void rate_update_window(CongestionController* cc, const RttEstimator* rtt);
u64 rate_delay_margin(const CongestionController* cc);

// ---------------------------------------------------------------------------------------------
// NetRecovery, datagram form

void recovery_init(NetRecovery* r, u32 max_datagram_size, u64 max_pacing_rate, u32 burst_interval, u64 max_ack_delay);
void recovery_on_sent(NetRecovery* r, NetSentPacket* packet, u64 now);
void recovery_reset_rate_sample(NetRecovery* r);
void recovery_on_acked(NetRecovery* r, const NetSentPacket* packet, u64 now);
// packet = the largest newly acknowledged packet, or null.
void recovery_on_ack_frame(NetRecovery* r, const NetSentPacket* packet, u64 ack_delay, u64 now);
void recovery_on_ack_frame_stamped(NetRecovery* r, const NetSentPacket* packet, u64 ack_delay, u32 has_peer_time,
                                   u64 peer_time, u64 now);
void recovery_on_ack_frame_peer_time(NetRecovery* r, const NetSentPacket* packet, u64 ack_delay, u64 peer_time,
                                     u64 now);
void recovery_on_lost(NetRecovery* r, const NetSentPacket* packet, u64 now);
void recovery_on_discarded(NetRecovery* r, const NetSentPacket* packet);
// Persistent congestion: CUBIC and NewReno drop to 2 datagrams.
void recovery_collapse_window(NetRecovery* r);
void recovery_on_app_limited(NetRecovery* r);
u64 recovery_send_allowance(const NetRecovery* r, u64 now, u64 horizon);
// When pacing next allows a send; 0 when the window is full or a send is allowed now.
u64 recovery_next_send_time(const NetRecovery* r, u64 now);
u64 recovery_pto(const NetRecovery* r);
// A larger datagram size rescales the window in whole datagrams; returns the size in force.
u32 recovery_set_datagram_size(NetRecovery* r, u32 size);

// ---------------------------------------------------------------------------------------------
// NetRecovery, byte-stream form (writes acknowledged by offset)

void recovery_init_stream(NetRecovery* r, u64 max_pacing_rate, u32 burst_interval, u64 max_ack_delay);
void recovery_on_stream_sent(NetRecovery* r, Allocator* allocator, u64 now, u64 bytes);
void recovery_on_stream_ack(NetRecovery* r, u64 now, u64 acked_offset, u64 ack_delay, u64 peer_time);
i64 recovery_stream_budget(const NetRecovery* r, u64 now);
// All ones before the first acknowledgement.
u64 recovery_stream_allowance(const NetRecovery* r, u64 now, u64 horizon);
void recovery_stream_free(NetRecovery* r, Allocator* allocator);
