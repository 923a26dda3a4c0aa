// Network simulator: fixed and random delay, random and bursty loss, reordering, duplication,
// periodic drops, bit flips, a rate limit with a bounded queue and a size limit, applied to whole
// datagrams in two directions (0 outgoing, 1 incoming). A timing wheel of 4096 one-millisecond
// buckets per direction, with an overflow list for longer delays; entries are recycled.
#pragma once

#include "lib/algo/algo_random.h"
#include "os/net/os_net_address.h"

struct Allocator;

static constexpr u32 NET_SIM_FIELDS = 27;
static constexpr u32 NET_SIM_PROFILES = 17;
static constexpr u32 NET_SIM_BUCKETS = 4096;
static constexpr u32 NET_SIM_MAX_DATAGRAM = 2048;

// One direction's settings.
struct NetSimDirection {
  u32 lag;            // ms
  u32 jitter;         // ms
  u32 loss;           // millionths
  u32 burst_start;    // millionths
  u32 burst_end;      // millionths
  u32 burst_loss;     // millionths
  u32 reorder;        // millionths
  u32 reorder_delay;  // ms
  u32 duplicate;      // millionths
  u32 drop_every;     // count
  u32 bit_flip;       // millionths
  u32 rate;           // bytes per second
  u32 queue;          // bytes
};

// Up (client to server), down (server to client), then the mtu of the down direction.
struct NetSim {
  NetSimDirection up;
  NetSimDirection down;
  u32 mtu;
};
static_assert(sizeof(NetSim) == NET_SIM_FIELDS * 4, "NetSim is 27 u32");

struct NetSimEntry {
  NetSimEntry* next;
  u64 delivery;  // µs
  NetAddress address;
  u32 length;
  u8 bytes[NET_SIM_MAX_DATAGRAM];
};

struct NetSimQueue {
  NetSimEntry** heads;  // NET_SIM_BUCKETS
  NetSimEntry** tails;  // NET_SIM_BUCKETS
  NetSimEntry* overflow;
  i64 base;  // ms; -1 until the first datagram
  u64 latest;
  u64 next_free;
  i32 queued;
  u32 counted;
  u32 burst;
};

struct NetSimStats {
  u64 offered, delivered, lost, duplicated, reordered, bit_flips, rate_dropped, too_big;
};

struct NetSimulator {
  NetSim settings;
  u32 server_side;
  Pcg32 rng;
  const Allocator* allocator;
  NetSimQueue queues[2];
  NetSimEntry* free_list;
  NetSimStats stats[2];
};

void net_sim_init(NetSimulator* sim, const NetSim* settings, u64 seed, const Allocator* allocator);
void net_sim_free(NetSimulator* sim);
void net_sim_offer(NetSimulator* sim, u32 direction, u64 now, const NetAddress* address, const u8* bytes,
                   u32 length);
// Length of the next due datagram copied out (0 when none is due).
u32 net_sim_take(NetSimulator* sim, u32 direction, u64 now, NetAddress* out_address, u8* out, u32 capacity);
NetSim net_sim_profile(u32 index);
const char* net_sim_profile_name(u32 index);
void net_sim_copy(NetSim* destination, const NetSim* from);
bool net_sim_is_zero(const NetSim* settings);
