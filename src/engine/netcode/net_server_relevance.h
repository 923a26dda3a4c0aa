// Ghost relevance, priority and acknowledgement: each connection's sorted list of the ghosts it
// knows, merged every snapshot with the ghosts relevant to it (all live ghosts, or those within its
// radius plus the unpositioned ones), priorities that grow until a ghost is sent, and the outcome
// of each sent snapshot once the client's acknowledgements decide it (delivered updates become
// baselines, lost ones raise the priority again, lost destroys are sent again).
#pragma once

#include "engine/netcode/net_server.h"

struct Arena;
struct SpatialGridEntry;

static constexpr u32 NET_RELEVANT_END = 0xFFFFFFFFu;
static constexpr u32 NET_PRIORITY_MAX = 0xFFFFu;
static constexpr u32 NET_PRIORITY_LOST = 256;
static constexpr u32 NET_BASELINE_STALE = 31;  // sends after which a baseline's counter is too old
static constexpr u32 NET_DESTROYS_IN_FLIGHT = 2;
static constexpr u32 NET_QUERY_REPEAT_TICKS = 3;

// A ghost that may go in this snapshot.
struct NetCandidate {
  u32 ghost;
  u32 priority;
  u32 at;  // its position in the connection's ghost list
};

// What one merge hands the snapshot writer (arrays in the caller's temporary arena).
struct NetMergeResult {
  NetCandidate* candidates;
  u32 candidate_count;
  u32 histogram[256];  // bucket 255 - (priority >> 8); set only when candidate_count is not 0
  u32* destroys;       // destroy sends << 23 | ghost id
  u32 destroy_count;
};

// The ascending union of a sorted id list and the lanes' id lists of the "ids" phase.
struct NetRelevantIter {
  const u32* list;
  u32 list_count, list_at;
  const u32* lanes_base;   // the server's live or unpositioned list
  const u32* lane_ranges;  // per lane: range start, live count, unpositioned count
  u32 lane_count, lane, lane_at, which;  // which: 1 live, 2 unpositioned
  u32 head_list, head_lanes;
};

// The collector a radius query fills.
struct NetRelevanceCollector {
  u32* ids;
  u32 count, capacity;
  f32 point[3];
  f32 far_sq;
};

// Next relevant ghost id, or NET_RELEVANT_END.
u32 net_relevant_next(NetRelevantIter* it);
// The radius query's visitor: keeps the id and the largest squared distance.
f32 net_relevance_collect(SpatialGridEntry entry, void* collector);
// Whether the connection chooses ghosts by radius (a view with a radius, over a built grid).
bool net_server_radius_relevance(const NetcodeServer* server, const NetServerConnection* connection);
// Per-type priority increments of a live and of a new entry (trunc(r x 256) and trunc(r x 512), at least 1).
void net_server_priority_increments(const NetcodeServer* server, u32* inc_live, u32* inc_new);
// Merges the connection's list with this tick's relevant ghosts, scores them and lists the
// candidates and destroys (the arrays come from `arena`).
void net_server_merge(NetcodeServer* server, u32 row, u32 tick, const u32* inc_live, const u32* inc_new,
                      Arena* arena, NetMergeResult* out);
// The tile weighting of a distance.
f32 net_server_distance_weight(const NetcodeServer* server, f32 distance);

// Applies the outcome of every snapshot record the acknowledgements decide, then drops resolved
// records from the ring's front.
void net_server_resolve_snapshots(NetcodeServer* server, u32 row);
// Applies one record's outcome (delivered or lost).
void net_server_apply_outcome(NetcodeServer* server, u32 row, NetSnapshotRecord* record, bool delivered);
// The client's count of blocks received (16 bits): the blocks it newly covers leave the ring and
// their ticks become baselines; nothing happens unless all of them were handed to the session.
void net_server_apply_block_acks(NetcodeServer* server, u32 row, u16 sequence);
// Inserts an acknowledged tick with its send counter into three newest-first baseline slots.
void net_baseline_insert(NetBaselineRecord* record, u32 tick, u8 counter);
// Raises the connection's capacity wishes and queues it once for growth.
void net_server_request_growth(NetcodeServer* server, u32 row, u32 ghosts, u32 log, u32 subscriptions);
// Drops one connection's hold on a ghost; the last release frees it.
void net_server_release_reference(NetcodeServer* server, u32 ghost);
// The index of a ghost in the connection's sorted list, or NET_RELEVANT_END.
u32 net_server_find_entry(const NetServerConnection* connection, u32 ghost);
// The newer of a ghost's generation and owner-change tick (inline: the snapshot writer asks it for
// every update).
static inline u32 net_server_baseline_start(const NetcodeServer* server, u32 ghost) {
  const NetGhostSlot* gs = &server->slots[ghost];
  u32 a = gs->owner_change_tick, b = gs->generation;
  return (i32)(a - b) > 0 && (a | ~b) != 0 ? a : b;
}
