// The byte-stream form: writes to a TCP or TLS stream are tracked as chunks ending at a stream
// offset and acknowledged by the peer's offset acknowledgements, which also carry its clock.

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/quic/recovery/net_recovery.h"
#include "lib/quic/recovery/net_recovery_internal.h"

// Paces and measures a reliable byte stream that is acknowledged by offset. Each write spends from
// a token budget and, once a first acknowledgement has arrived, is queued in a ring ordered by end
// offset. A later acknowledgement pops the covered chunks from the head and feeds congestion
// control one round-trip and clock sample, taken from the newest chunk popped. The allowance is
// the smaller of window room and pacing budget. Times are in microseconds, and
// recovery_init_stream must run first.
static const u32 kStreamDatagramSize = 1200;
static const u32 kRingFirstCapacity = 64;
static const u32 kRingMaxCapacity = 4096;

void recovery_init_stream(NetRecovery* r, u64 max_pacing_rate, u32 burst_interval, u64 max_ack_delay) {
  memset(r, 0, sizeof(*r));
  r->rtt.smoothed_rtt = 333000;
  r->rtt.rtt_variance = 166500;
  congestion_init(&r->cc, CONGESTION_RATE, kStreamDatagramSize, max_pacing_rate, burst_interval);
  r->stream_tokens = 12000;
  // At 1,000,000 bytes per second, 334,000 µs give a bdp of 334,000 and a window of 668,000 bytes.
  u64 bdp = net_mul_div(r->rtt.smoothed_rtt + 1000, max_pacing_rate, 1000000);
  r->cc.window = qx_max_u64(4800, 2 * bdp);
  r->max_ack_delay = max_ack_delay;
}

// Computes the balance without storing it. A write larger than the budget leaves it negative:
// -3000 tokens plus 5000 µs at 1,000,000 bytes per second give 2000, if the burst limit allows
// that much.
i64 recovery_stream_budget(const NetRecovery* r, u64 now) {
  i64 budget = r->stream_tokens;
  if (r->stream_token_time < now) {
    u64 earned = net_mul_div(r->cc.pacing_rate, now - r->stream_token_time, 1000000);
    budget += earned > (u64)INT64_MAX / 2 ? INT64_MAX / 2 : (i64)earned;
  }
  i64 cap = (i64)pacing_burst_limit(&r->cc);
  return budget > cap ? cap : budget;
}

static void recovery_ring_grow(NetRecovery* r, Allocator* allocator) {
  u32 capacity = r->ring_capacity == 0 ? kRingFirstCapacity : r->ring_capacity * 2;
  NetSentPacket* ring =
      (NetSentPacket*)allocator->alloc(allocator->ctx, (u64)capacity * sizeof(NetSentPacket), 16, 0);
  if (!ring) return;  // stays full: the write merges into the newest chunk
  // Unrolls the ring oldest first, so the old head and capacity must still be in place here.
  for (u32 i = 0; i < r->ring_count; i++) ring[i] = r->chunk_ring[(r->ring_head + i) % r->ring_capacity];
  if (r->chunk_ring && allocator->free) allocator->free(allocator->ctx, r->chunk_ring);
  r->chunk_ring = ring;
  r->ring_capacity = capacity;
  r->ring_head = 0;
}

void recovery_on_stream_sent(NetRecovery* r, Allocator* allocator, u64 now, u64 bytes) {
  i64 budget = recovery_stream_budget(r, now);
  r->bytes_written += bytes;
  r->stream_tokens = budget - (i64)bytes;
  r->stream_token_time = now;
  if (!r->acknowledged_once) return;
  // Capacity starts at 0, so the first tracked write also grows the ring.
  if (r->ring_count == r->ring_capacity && r->ring_capacity < kRingMaxCapacity) recovery_ring_grow(r, allocator);
  if (r->ring_count == r->ring_capacity) {
    if (r->ring_count == 0) return;  // no ring could be had: nothing is tracked
    NetSentPacket* newest = &r->chunk_ring[(r->ring_head + r->ring_count - 1) % r->ring_capacity];
    // The merged chunk keeps its older send time but now ends at the new offset.
    newest->size += (u32)bytes;
    newest->number = r->bytes_written;
    newest->queue_bytes = pacing_queue_bytes(&r->cc, now, (u32)bytes);
    r->cc.sent_bytes += bytes;
    r->cc.bytes_in_flight += bytes;
    return;
  }
  NetSentPacket* chunk = &r->chunk_ring[(r->ring_head + r->ring_count) % r->ring_capacity];
  memset(chunk, 0, sizeof(*chunk));
  chunk->number = r->bytes_written;
  chunk->send_time = now;
  chunk->size = (u32)bytes;
  chunk->ack_eliciting = 1;
  chunk->in_flight = 1;
  r->ring_count++;
  congestion_on_packet_sent(&r->cc, chunk);
}

void recovery_on_stream_ack(NetRecovery* r, u64 now, u64 acked_offset, u64 ack_delay, u64 peer_time) {
  if (!r->acknowledged_once) {
    r->acknowledged_once = 1;
    return;
  }
  recovery_reset_rate_sample(r);
  bool popped = false;
  u64 send_time = 0;
  u32 queue_bytes = 0;
  // A chunk ending at 1500 stays queued when the acknowledged offset is 1200.
  while (r->ring_count && r->chunk_ring[r->ring_head].number <= acked_offset) {
    const NetSentPacket* chunk = &r->chunk_ring[r->ring_head];
    congestion_on_packet_acked(&r->cc, &r->rtt, chunk, now);
    send_time = chunk->send_time;
    queue_bytes = chunk->queue_bytes;
    popped = true;
    r->ring_head = (r->ring_head + 1) % r->ring_capacity;
    r->ring_count--;
  }
  if (!popped) return;
  u64 s = now > send_time ? now - send_time : 1;
  rtt_update(&r->rtt, s, ack_delay, now);
  // The delay comes off only if at least min_rtt remains: s 50000 with delay 10000 gives 40000 for
  // a min_rtt of 30000, but 50000 for 45000.
  u64 sample = s >= ack_delay + r->rtt.min_rtt ? s - ack_delay : s;
  if (sample == 0) sample = 1;
  u64 g = qx_min_u64(ack_delay, s);
  CongestionController* cc = &r->cc;
  if (!cc->clock_offset_set) {
    cc->clock_offset = (i64)qx_max_u64(g, now) - (i64)peer_time;
    cc->clock_offset_set = 1;
  }
  // With now 1,000,000, peer_time 400,000 and g 10,000, the first offset is 600,000 and ack_time
  // 990,000.
  u64 ack_time = peer_time - g + (u64)cc->clock_offset;
  congestion_on_ack_event(cc, &r->rtt, now, ack_time, sample, queue_bytes, r->max_ack_delay);
}

u64 recovery_stream_allowance(const NetRecovery* r, u64 now, u64 horizon) {
  if (!r->acknowledged_once) return NET_RECOVERY_NONE;
  u64 room = net_sub_floor(r->cc.window, r->cc.bytes_in_flight);
  i64 budget = recovery_stream_budget(r, now) + (i64)net_mul_div(horizon, r->cc.pacing_rate, 1000000);
  // A negative budget would turn into a huge allowance in the unsigned cast below.
  if (budget < 0) budget = 0;
  return qx_min_u64(room, (u64)budget);
}

void recovery_stream_free(NetRecovery* r, Allocator* allocator) {
  if (r->chunk_ring && allocator->free) allocator->free(allocator->ctx, r->chunk_ring);
  r->chunk_ring = nullptr;
  r->ring_capacity = 0;
  r->ring_head = 0;
  r->ring_count = 0;
}
