// Lag compensation on the server: per connection what it showed at each input tick (view
// records), per lag-compensated ghost a movement history over the last 80 gathers kept as five
// buckets of 16 gathers, expanded every gather into a box and put into the lag grid; the rewind
// a connection's view asks for a tick, limited to the window; and the game's lag-compensated
// query (a box or a ray against the rewound ghosts' boxes).
#pragma once

#include "engine/netcode/net_server.h"
#include "engine/netcode/net_server_intake.h"

struct BitReader;

// ---------------------------------------------------------------------------------------------
// Constants

static constexpr u32 NET_LAG_BUCKETS = 5;
static constexpr u32 NET_LAG_BUCKET_GATHERS = 16;
static constexpr u32 NET_LAG_VIEW_RING = 64;
static constexpr u32 NET_LAG_MAX_LANES = 128;

enum NetLagOutcome : u32 {
  NET_LAG_UNKNOWN = 0,      // nothing known for that tick
  NET_LAG_AS_SEEN = 1,      // the view as the client showed it
  NET_LAG_SUBSTITUTED = 2,  // an implausible view replaced by the default interpolation delay
  NET_LAG_CLAMPED = 3,      // deeper than the window: moved forward to its edge
};

// ---------------------------------------------------------------------------------------------
// Records

struct NetLagBucket {
  f32 min[3], max[3];
  f32 movement;  // the largest movement in one gather
  u32 number;    // gather counter / 16 + 1; 0 empty
};

// 192 bytes per ghost index.
struct NetLagGhost {
  NetLagBucket buckets[NET_LAG_BUCKETS];
  f32 last[3];
  u32 last_set;
  u64 changes;             // bit 0: changed at the latest gather
  u32 last_change_tick;
  u32 tick;                // the oldest history tick when the register overflowed
};
static_assert(sizeof(NetLagGhost) == 192, "NetLagGhost layout");

// A stored view record.
struct NetLagView {
  u32 input_tick;  // the tick it is stored under
  u32 shown_tick;  // S: 0 = empty
  u32 from_tick;   // R
  u32 fraction;    // x 65536
  u32 gather_tick; // the server's gather tick when it arrived
};

// The rewind of one simulated tick.
struct NetLagTickView {
  u32 tick;
  u32 rewind_tick;  // 0 = none
  f32 fraction;
};

struct NetLagConnection {
  NetLagView views[NET_LAG_VIEW_RING];
  NetLagTickView* tick_views;  // tick_rate x 10
};

struct NetLagQuery {
  u32 row;
  u32 tick;         // asked
  u32 shown_tick;   // S
  u32 rewind_tick;
  f32 fraction;
  u32 outcome;      // NetLagOutcome
};

// One lane's share of the boxes.
struct NetLagLane {
  u32 range_start;
  u32 large_count;
  u32 small_count;
  f32 largest_small[3];
};

struct NetLagCompensation {
  NetcodeServer* server;
  u8* lag_types;            // per ghost type
  u32 window;               // longest rewind, ticks
  u32 longest_span;         // 8 x net_interval
  u32 net_interval;
  u32 margin;
  f32 cell;
  u32 tick_rate;
  u32 tick_view_count;      // tick_rate x 10
  NetLagGhost* ghosts;      // max_ghosts + 1
  u32* death_marks;         // gather counter + 1 at death
  u32* death_ticks;         // the gather tick at death (0 = alive)
  NetLagConnection* connections;
  SpatialGrid grid;
  SpatialGridInput inputs[NET_LAG_MAX_LANES];
  f32* centres;             // 3 per ghost
  f32* halves;              // 3 per ghost
  u64* ids;
  u32* large;               // ghost indices of the large boxes, from each lane's range start
  NetLagLane lanes[NET_LAG_MAX_LANES];
  f32 largest_small[3];
  u32 lane_count;
  u32 grid_built;
  u32 oldest_history_tick;  // 0 unknown
};

// A lag-compensated query's shape: a box (centre, half extents) or a ray (origin, unit
// direction, length).
enum NetLagShapeKind : u32 { NET_LAG_BOX = 0, NET_LAG_RAY = 1 };
struct NetLagShape {
  u32 kind;
  f32 a[3];  // box centre or ray origin
  f32 b[3];  // box half extents or ray direction
  f32 length;
};

struct NetLagHit {
  u32 ghost;
  f32 min[3], max[3];  // the box the ghost swept over the kept gathers
};

// ---------------------------------------------------------------------------------------------
// Lifecycle

// Null unless some ghost type is lag-compensated; the server must be positioned.
NetLagCompensation* net_lag_create(NetcodeServer* server, const NetcodeServerDesc* desc);
void net_lag_free(NetLagCompensation* lag);
// A newly given ghost index starts with an empty record.
void net_lag_forget_ghost(NetLagCompensation* lag, u32 index);
// A ghost died at this gather: its record stays queryable while its buckets are recent.
void net_lag_ghost_died(NetLagCompensation* lag, u32 index);
// Whether a freed index may be given out again: not while a lag-compensated ghost's history under
// it is still queryable (its buckets are within the last 80 gathers).
bool net_lag_index_ready(const NetLagCompensation* lag, u32 index);
// A connection's rings are cleared at accept.
void net_lag_connection_reset(NetLagCompensation* lag, u32 row);

// ---------------------------------------------------------------------------------------------
// Views

// Reads a command packet's view records (count first, newest first); false when malformed
// (more than 32 records or a short packet). Sound records are stored.
bool net_lag_read_views(NetLagCompensation* lag, u32 row, BitReader* reader, u32 ack_tick, u32 command_tick,
                        u32 scheduled_tick);
// Stores records (newest first) that arrived when inputs were scheduled for `scheduled_tick`.
void net_lag_store_views(NetLagCompensation* lag, u32 row, const NetViewRecord* records, u32 count, u32 scheduled_tick);
const NetLagView* net_tick_ring_find(const NetLagView* ring, u32 tick);
NetLagQuery net_lag_query(const NetLagCompensation* lag, u32 row, u32 tick);
// Records each connection's rewind for a simulated tick.
void net_lag_schedule(NetLagCompensation* lag, u32 tick);
const NetLagTickView* net_lag_tick_view(const NetLagCompensation* lag, u32 row, u32 tick);

// The newest delivered snapshot tick that carried the ghost to the connection (the entry's lag
// word), or 0 when it never reached it.
u32 net_lag_shown_tick(const NetcodeServer* server, u32 row, u32 ghost);

// ---------------------------------------------------------------------------------------------
// Boxes and the lag grid (every lane of the gather, after the server's gather counter moved)

// Updates the records of ghost indices begin + 1 .. end and lists their boxes.
void net_lag_ids(NetLagCompensation* lag, u32 begin, u32 end, u32 lane, u32 lanes);
// The union of the record's recent buckets; false when none is recent.
bool net_lag_bounds(const NetLagGhost* ghost, u32 gather_counter, f32 out_min[3], f32 out_max[3], f32* out_movement);
// Serial: hands the lanes' small boxes to the grid.
void net_lag_grid_input(NetLagCompensation* lag);
// The four wide phases then, on lane 0, the built flag.
void net_lag_grid_phase(NetLagCompensation* lag, u32 phase, u32 lane, u32 lanes);

// ---------------------------------------------------------------------------------------------
// The game's query

// The ghosts whose boxes the shape touches, as the connection saw the world at `tick`; *out_query
// tells how the rewind was judged. A ghost counts only when it existed in the view: given out
// no later than the shown tick and not dead by the rewind tick (without a known view, the
// latest gather stands for both). Returns the hit count (at most capacity are written).
u32 netcode_server_lag_query(const NetLagCompensation* lag, u32 row, u32 tick, const NetLagShape* shape,
                             NetLagHit* out, u32 capacity, NetLagQuery* out_query);
