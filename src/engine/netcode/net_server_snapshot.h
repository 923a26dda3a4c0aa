// The snapshot writer: one connection's snapshot message (kind 1) within the byte budget the link
// gives it: header with the tick, epoch and time feedback, the unacknowledged scenes, the destroys
// (within a third of the bits), then the relevant ghosts' updates in priority order against their
// acknowledged baselines, written as runs of equal baseline ages. Every message is recorded so
// that its acknowledgement or loss can be applied later.
#pragma once

#include "engine/netcode/net_server.h"

static constexpr u32 NET_SNAPSHOT_MIN_BUFFER = 16;
static constexpr u32 NET_SNAPSHOT_RESYNC_BYTES = 9;
static constexpr u32 NET_SNAPSHOT_MAX_UPDATES = 1024;
static constexpr u32 NET_SNAPSHOT_MAX_DESTROYS = 256;
static constexpr u32 NET_SNAPSHOT_FETCH = 32;  // candidates whose states are fetched ahead together
static constexpr u32 NET_SNAPSHOT_MAX_FAILURES = 8;
static constexpr u32 NET_SNAPSHOT_UPDATE_RESERVE = 12;  // bits kept for an update's id delta and run header
static constexpr u32 NET_SNAPSHOT_BLOCK_BITS = 8192;
static constexpr u32 NET_SNAPSHOT_COUNT_BITS = 16;

// The writer's steps timed into the calling lane's statistics counters (nanoseconds).
enum NetWriterTiming : u32 {
  NET_TIME_ACKNOWLEDGEMENT = 0,
  NET_TIME_PLANNING = 1,
  NET_TIME_MERGE = 2,
  NET_TIME_INDIVIDUAL = 3,
  NET_TIME_PAGE_ENCODING = 4,
  NET_TIME_PAGE_SELECTION = 5,
  NET_TIME_PAGE_WRITING = 6,
  NET_TIME_RECORDING = 7,
};

// Writes the connection's snapshot into `out` (`length` bytes); the bytes written, 0 for nothing.
u32 netcode_server_write_snapshot(NetcodeServer* server, u32 row, u8* out, u32 length);
// Asks for the lines the connection's snapshot reads first, in three stages, each taking the lines
// the one before has brought: 0 the connection's record, 1 its subscription list, item log and
// snapshot records, 2 its subscriptions. Called for the connections that come next (stage 2 for the
// next one, 1 for the one after, 0 for the third) while the current one's snapshot is written, so
// that the chain of misses from each record to its subscriptions is taken behind other work.
void netcode_server_prefetch_snapshot(const NetcodeServer* server, u32 row, u32 stage);
// Writes the 9-byte resync message; 0 when `length` is below 9.
u32 netcode_server_write_resync(const NetServerConnection* connection, u32 tick, u8* out, u32 length);
// Bits a value takes under a kind-1 class of the codebook (v1 without a cooked table).
u32 net_snapshot_code_bits(const NetcodeServer* server, u32 sub, u32 value);
