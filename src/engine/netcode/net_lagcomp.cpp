// Lag compensation: view records, movement buckets, boxes, the lag grid and rewound queries.
#include "engine/netcode/net_lagcomp.h"

#include <math.h>
#include <string.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_server_relevance.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"

namespace {

// A size of 0 still gets a 16-byte block. The last argument asks for zeroed memory, which the
// arrays rely on: net_lag_create does not clear them, and 0 marks empty buckets, views and death
// marks.
void* lag_alloc(const NetLagCompensation* lag, u64 size) {
  const Allocator* a = lag->server->alloc;
  return a->alloc(a->ctx, size ? size : 16, 16, 1);
}
void lag_release(const NetcodeServer* s, void* p) {
  if (p && s->alloc->free) s->alloc->free(s->alloc->ctx, p);
}

// Strict comparison by signed difference: equal ticks are not newer.
bool newer(u32 a, u32 b) { return net_tick_diff(a, b) > 0; }

// The longest rewind: the window in ticks plus two, kept below the 64-tick rings together with
// the longest interpolation span.
u32 window_ticks(u32 rate, u32 window_ms, u32 interval) {
  // The milliseconds round up to whole ticks: at rate 60 a window of 250 ms gives 15, and 17 with
  // the two added. The 64-bit product keeps large settings from overflowing.
  u32 w = (u32)(((u64)rate * window_ms + 999) / 1000) + 2;
  u32 span = 8 * interval;
  // With an interval of 6 the span is 48, which leaves 14, so a window of 17 is cut to 14.
  if (span < 62 && w > 62 - span) w = 62 - span;
  return w;
}

// The lag grid's cells: the edge grows by a quarter until the cells are not many more than the
// ghosts; 1 to 1024 cells an axis.
void grid_counts(const f32* ps, f32 edge, u32 max_ghosts, i32 counts[3]) {
  f32 g = edge;
  // At least 4096 cells are allowed, however few the ghosts. A space of 1024 x 1024 x 64 with edge
  // 16 has 16384 cells; for 1000 ghosts the edge grows to 20, 25 and then 31.25, where 33 x 33 x 3
  // = 3267 fits.
  f64 limit = max_ghosts * 2.0 > 4096.0 ? max_ghosts * 2.0 : 4096.0;
  for (;;) {
    f64 n = 1.0;
    for (u32 a = 0; a < 3; ++a) n *= ceil((f64)(ps[3 + a] - ps[a]) / g);
    if (!(n > limit)) break;  // NaN extents stop too
    g *= 1.25f;
  }
  for (u32 a = 0; a < 3; ++a) {
    f64 c = ceil((f64)(ps[3 + a] - ps[a]) / g);
    counts[a] = c < 1.0 ? 1 : (c > 1024.0 ? 1024 : (i32)c);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle

NetLagCompensation* net_lag_create(NetcodeServer* s, const NetcodeServerDesc* d) {
  // A server without lag-compensated types gets null, which net_lag_free, net_lag_query and
  // netcode_server_lag_query accept.
  bool any = false;
  for (u32 t = 0; t < s->type_count; ++t) any = any || s->types[t].type.lag_compensated;
  if (!any) return nullptr;
  QX_ASSERTF(s->positioned, "netcode: lag-compensated types are positioned: NetcodeServerDesc.play_space is required");
  for (u32 t = 0; t < s->type_count; ++t) {
    const NetGhostType* type = &s->types[t].type;
    if (!type->lag_compensated) continue;
    QX_ASSERTF(type->positioned, "netcode: lag-compensated type % has no .position", type->name);
    if (type->has_rotation) {
      const NetComponentDesc* c =
          type->rotation_component < type->component_count ? type->components[type->rotation_component] : nullptr;
      QX_ASSERTF(c && type->rotation_offset + 16 <= c->size,
                 "netcode: ghost type % names a rotation outside its components", type->name);
    }
  }
  NetLagCompensation* lag = (NetLagCompensation*)s->alloc->alloc(s->alloc->ctx, sizeof(NetLagCompensation), 64, 1);
  // Must come before the first lag_alloc, which reaches the allocator through this pointer.
  lag->server = s;
  lag->lag_types = (u8*)lag_alloc(lag, s->type_count);
  for (u32 t = 0; t < s->type_count; ++t) lag->lag_types[t] = s->types[t].type.lag_compensated ? 1 : 0;
  lag->tick_rate = d->lag_tick_rate ? d->lag_tick_rate : 60;
  lag->net_interval = d->net_interval ? d->net_interval : 1;
  // The same span that window_ticks sets aside; net_lag_query replaces views that interpolate over
  // more.
  lag->longest_span = 8 * lag->net_interval;
  lag->window = window_ticks(lag->tick_rate, d->lag_window_ms ? d->lag_window_ms : 250, lag->net_interval);
  lag->margin = d->lag_margin ? d->lag_margin : 20;
  lag->cell = d->lag_cell > 0.0f ? d->lag_cell : 16.0f;
  lag->tick_view_count = lag->tick_rate * 10;
  // Ghost indices start at 1, so arrays indexed by ghost need one extra element. The centres,
  // halves, ids and large list further down are filled by position within a lane's range and need
  // none.
  u64 ghosts1 = (u64)s->max_ghosts + 1;
  lag->ghosts = (NetLagGhost*)lag_alloc(lag, sizeof(NetLagGhost) * ghosts1);
  lag->death_marks = (u32*)lag_alloc(lag, 4 * ghosts1);
  lag->death_ticks = (u32*)lag_alloc(lag, 4 * ghosts1);
  lag->connections = (NetLagConnection*)lag_alloc(lag, sizeof(NetLagConnection) * s->max_connections);
  for (u32 r = 0; r < s->max_connections; ++r)
    lag->connections[r].tick_views = (NetLagTickView*)lag_alloc(lag, sizeof(NetLagTickView) * lag->tick_view_count);
  const f32* ps = d->play_space;
  i32 counts[3];
  grid_counts(ps, lag->cell, s->max_ghosts, counts);
  SpatialGridDesc gd = {};
  gd.min = v3{ps[0], ps[1], ps[2]};
  gd.max = v3{ps[3], ps[4], ps[5]};
  for (u32 a = 0; a < 3; ++a) gd.cells[a] = counts[a];
  gd.payload_size = 12;  // the box's half extents
  spatial_grid_init(&lag->grid, &gd, (i32)s->max_ghosts, (i32)NET_LAG_MAX_LANES, s->alloc);
  lag->centres = (f32*)lag_alloc(lag, 12ull * s->max_ghosts);
  lag->halves = (f32*)lag_alloc(lag, 12ull * s->max_ghosts);
  lag->ids = (u64*)lag_alloc(lag, 8ull * s->max_ghosts);
  lag->large = (u32*)lag_alloc(lag, 4ull * s->max_ghosts);
  return lag;
}

// The tick views go before the connections array that points to them, and the server pointer is
// copied out because lag itself is released last.
void net_lag_free(NetLagCompensation* lag) {
  if (!lag) return;
  NetcodeServer* s = lag->server;
  spatial_grid_free(&lag->grid, s->alloc);
  for (u32 r = 0; r < s->max_connections; ++r) lag_release(s, lag->connections[r].tick_views);
  void* arrays[] = {lag->lag_types, lag->ghosts, lag->death_marks, lag->death_ticks, lag->connections,
                    lag->centres,   lag->halves, lag->ids,         lag->large};
  for (void* p : arrays) lag_release(s, p);
  lag_release(s, lag);
}

// Wipes the boxes, movement and death of the index, so that the next ghost under it does not
// inherit them.
void net_lag_forget_ghost(NetLagCompensation* lag, u32 g) {
  lag->death_marks[g] = 0;
  lag->death_ticks[g] = 0;
  memset(&lag->ghosts[g], 0, sizeof(NetLagGhost));
}

// The added 1 keeps the mark nonzero at gather 0, since 0 means no death. The tick is kept
// separately for in_view, which compares it with a view's rewind tick.
void net_lag_ghost_died(NetLagCompensation* lag, u32 g) {
  lag->death_marks[g] = lag->server->gather_counter + 1;
  lag->death_ticks[g] = lag->server->gather_tick;
}

// A dead ghost's index stays taken while one of its buckets still counts, because rewound queries
// can still hit it. Dead ghosts are no longer tracked, so their buckets age out and the bounds
// come back empty.
bool net_lag_index_ready(const NetLagCompensation* lag, u32 g) {
  if (!lag->death_marks[g]) return true;
  f32 mn[3], mx[3], movement;
  return !net_lag_bounds(&lag->ghosts[g], lag->server->gather_counter, mn, mx, &movement);
}

void net_lag_connection_reset(NetLagCompensation* lag, u32 row) {
  NetLagConnection* c = &lag->connections[row];
  // The views are an array inside the connection, so sizeof covers them; the tick views sit behind
  // a pointer and need their count.
  memset(c->views, 0, sizeof c->views);
  memset(c->tick_views, 0, sizeof(NetLagTickView) * lag->tick_view_count);
}

// ---------------------------------------------------------------------------------------------
// Views

const NetLagView* net_tick_ring_find(const NetLagView* ring, u32 t) {
  const NetLagView* own = &ring[t % NET_LAG_VIEW_RING];
  // A shown tick of 0 marks an empty slot, so a zeroed ring yields no view.
  if (own->input_tick == t && own->shown_tick != 0) return own;
  const NetLagView* best = nullptr;
  for (u32 i = 0; i < NET_LAG_VIEW_RING; ++i) {
    const NetLagView* v = &ring[i];
    if (v->shown_tick == 0 || v->input_tick == 0) continue;
    // Views after t, or a full ring length or more before it, do not count. Within that range the
    // newest one stands for t, as the client's view holds until a later record replaces it.
    i32 age = net_tick_diff(t, v->input_tick);
    if (age < 0 || age >= (i32)NET_LAG_VIEW_RING) continue;
    if (!best || newer(v->input_tick, best->input_tick)) best = v;
  }
  return best;
}

// A record equal to the view already in force is not stored. Its repeat in a later packet would
// otherwise take a new gather tick, and net_lag_query would measure the age of the view from that
// later moment.
static void store_view(NetLagCompensation* lag, NetLagView* ring, u32 w, const NetViewRecord* r) {
  const NetLagView* found = net_tick_ring_find(ring, w);
  if (found && found->shown_tick == r->shown_tick && found->from_tick == r->from_tick && found->fraction == r->fraction)
    return;
  ring[w % NET_LAG_VIEW_RING] = NetLagView{w, r->shown_tick, r->from_tick, r->fraction, lag->server->gather_tick};
}

void net_lag_store_views(NetLagCompensation* lag, u32 row, const NetViewRecord* records, u32 n, u32 c) {
  NetLagView* ring = lag->connections[row].views;
  // The records run from newest to oldest, so walking backwards stores the oldest first and
  // store_view can compare each with the one before it in time. With c at 100 and records for 102,
  // 101, 98 and 97, 97 is dropped, 98 is stored under 100, and 101 and 102 go under their own
  // ticks.
  for (u32 i = n; i-- > 0;) {
    const NetViewRecord* r = &records[i];
    if (c == 0 || !newer(c, r->input_tick)) {
      store_view(lag, ring, r->input_tick, r);
      continue;
    }
    // Older than the scheduled tick: only the newest such record stands for it.
    if (i == 0 || newer(records[i - 1].input_tick, c)) store_view(lag, ring, c, r);
  }
}

bool net_lag_read_views(NetLagCompensation* lag, u32 row, BitReader* r, u32 ack_tick, u32 command_tick,
                        u32 scheduled_tick) {
  u32 n = net_v1_read(r);
  // The count is checked before the loop, as it bounds the writes to the fixed array.
  if (r->overflow || n > NET_COMMAND_MAX_VIEWS) return false;
  NetViewRecord records[NET_COMMAND_MAX_VIEWS];
  u32 previous = command_tick;
  for (u32 i = 0; i < n; ++i) {
    NetViewRecord* v = &records[i];
    // Each input tick is a distance back from the previous one, the first from the command tick:
    // with command tick 200, distances 0 and 3 give 200 and 197. The shown tick counts back from
    // the acknowledged tick, and the from tick from the shown one, both signed.
    v->input_tick = net_tick_add(previous, -(i32)net_v1_read(r));
    v->shown_tick = net_tick_add(ack_tick, -net_unzz(net_v1_read(r)));
    v->from_tick = net_tick_add(v->shown_tick, -net_unzz(net_v1_read(r)));
    v->fraction = (u16)bit_reader_read(r, 16);
    previous = v->input_tick;
  }
  // Checked before storing, so a record list that runs out leaves the connection's views as they
  // were.
  if (r->overflow) return false;
  net_lag_store_views(lag, row, records, n, scheduled_tick);
  return true;
}

// Works out how far a connection's tick may look back: it finds the view in force, replaces
// implausible interpolation and then limits the age. The early returns leave the outcome at zero,
// with just row and tick filled in.
NetLagQuery net_lag_query(const NetLagCompensation* lag, u32 row, u32 b) {
  NetLagQuery q{};
  q.row = row;
  q.tick = b;
  if (!lag || row >= lag->server->max_connections || !lag->server->connections[row].in_use) return q;
  const NetLagView* v = net_tick_ring_find(lag->connections[row].views, b);
  if (!v) return q;
  u32 g = v->gather_tick, S = v->shown_tick;
  // A view cannot show a tick later than the server's gather when the record was stored, so such a
  // shown tick is lowered to that gather.
  bool lowered = g != 0 && newer(S, g);
  if (lowered) S = g;
  u32 R = v->from_tick;
  f32 fraction = (f32)v->fraction / 65536.0f;
  u32 outcome = NET_LAG_AS_SEEN;
  // These pairs cannot come from regular interpolation: a from tick after the shown one, too long
  // a span, or a fraction between equal ticks. The replacement starts two net intervals before the
  // shown tick, so with interval 1 and shown tick 100 it rewinds to 98.
  if (lowered || newer(R, S) || net_tick_diff(S, R) > (i32)lag->longest_span || (S == R && v->fraction != 0)) {
    R = net_tick_add(S, -(i32)(2 * lag->net_interval));
    fraction = 0.0f;
    outcome = NET_LAG_SUBSTITUTED;
  }
  // Age of the shown tick when the view was stored, plus the ticks the view has been held since.
  // Stored at gather 100 showing 92 for input tick 50, and asked for tick 52, it is 8 + 2 = 10.
  i32 d = net_tick_diff(g ? g : b, S) + net_tick_diff(b, v->input_tick);
  if (d > (i32)lag->window) {
    // Only the excess is added: an age of 20 with a window of 17 moves the rewind tick 3 later.
    // This outcome replaces a substituted one.
    R = net_tick_add(R, d - (i32)lag->window);
    outcome = NET_LAG_CLAMPED;
  }
  q.shown_tick = S;
  q.rewind_tick = R;
  q.fraction = fraction;
  q.outcome = outcome;
  return q;
}

// Freezes each connected row's answer for this tick, so that records arriving later do not alter
// what net_lag_tick_view returns. An unknown view is kept with rewind tick 0.
void net_lag_schedule(NetLagCompensation* lag, u32 tick) {
  for (u32 row = 0; row < lag->server->max_connections; ++row) {
    if (!lag->server->connections[row].in_use) continue;
    NetLagQuery q = net_lag_query(lag, row, tick);
    NetLagTickView* v = &lag->connections[row].tick_views[tick % lag->tick_view_count];
    *v = NetLagTickView{tick, q.outcome ? q.rewind_tick : 0, q.fraction};
  }
}

const NetLagTickView* net_lag_tick_view(const NetLagCompensation* lag, u32 row, u32 tick) {
  const NetLagTickView* v = &lag->connections[row].tick_views[tick % lag->tick_view_count];
  // The slot is shared by ticks a full ring apart: with 600 entries, 700 and 1300 both use slot
  // 100, so the stored tick has to match.
  return v->tick == tick ? v : nullptr;
}

// Reads the tick from the baseline record the connection keeps for the ghost. An unused row, or a
// ghost without an entry in the connection's set, gives 0.
u32 net_lag_shown_tick(const NetcodeServer* s, u32 row, u32 ghost) {
  if (row >= s->max_connections || !s->connections[row].in_use) return 0;
  const NetServerConnection* c = &s->connections[row];
  u32 at = net_server_find_entry(c, ghost);
  if (at == NET_RELEVANT_END) return 0;
  const NetBaselineRecord* b = (const NetBaselineRecord*)(c->baselines + (u64)at * NET_SERVER_BASELINE_BYTES);
  return b->lag_word;
}

// ---------------------------------------------------------------------------------------------
// Boxes

bool net_lag_bounds(const NetLagGhost* ghost, u32 counter, f32 out_min[3], f32 out_max[3], f32* out_movement) {
  // Bucket numbers start at 1 so that 0 can mean empty. track computes the number the same way,
  // and the two must agree.
  u32 k = counter / NET_LAG_BUCKET_GATHERS + 1;
  bool any = false;
  f32 movement = 0.0f;
  for (u32 i = 0; i < NET_LAG_BUCKETS; ++i) {
    const NetLagBucket* b = &ghost->buckets[i];
    // Skips empty buckets and those too old to count. The test against k comes before the
    // subtraction, which would wrap for a larger number.
    if (b->number == 0 || b->number > k || k - b->number >= NET_LAG_BUCKETS) continue;
    for (u32 a = 0; a < 3; ++a) {
      // The first bucket that counts sets the box and later ones widen it. If none counts, the box
      // is left unwritten and the result is false.
      out_min[a] = any && out_min[a] < b->min[a] ? out_min[a] : b->min[a];
      out_max[a] = any && out_max[a] > b->max[a] ? out_max[a] : b->max[a];
    }
    movement = b->movement > movement ? b->movement : movement;
    any = true;
  }
  *out_movement = movement;
  return any;
}

static void track(NetLagCompensation* lag, NetLagGhost* r, const f32* p, u32 change_tick) {
  u32 k = lag->server->gather_counter / NET_LAG_BUCKET_GATHERS + 1;
  NetLagBucket* b = &r->buckets[k % NET_LAG_BUCKETS];
  // A slot with another number holds an expired bucket, which restarts from this position alone.
  if (b->number == k) {
    for (u32 a = 0; a < 3; ++a) {
      b->min[a] = p[a] < b->min[a] ? p[a] : b->min[a];
      b->max[a] = p[a] > b->max[a] ? p[a] : b->max[a];
    }
  } else {
    b->number = k;
    b->movement = 0.0f;
    memcpy(b->min, p, 12);
    memcpy(b->max, p, 12);
  }
  // Without this flag a new ghost's first step would be measured from the origin and inflate its
  // box.
  if (r->last_set) {
    f32 dx = p[0] - r->last[0], dy = p[1] - r->last[1], dz = p[2] - r->last[2];
    f32 m = sqrtf(dx * dx + dy * dy + dz * dz);
    if (m > b->movement) b->movement = m;
  }
  memcpy(r->last, p, 12);
  r->last_set = 1;
  // Each bit tells whether the ghost changed at one gather, the newest lowest. The top bit is
  // about to be shifted out, so a change 64 gathers back is noted in the tick first.
  if ((r->changes >> 63) && lag->oldest_history_tick) r->tick = lag->oldest_history_tick;
  r->changes = r->changes << 1 | (change_tick != r->last_change_tick ? 1u : 0u);
  r->last_change_tick = change_tick;
}

// Tracks the live ghosts begin + 1 to end and sorts each box into the large list or the grid
// input. Lanes write only within their own range of the shared arrays, so the ranges must not
// overlap.
void net_lag_ids(NetLagCompensation* lag, u32 begin, u32 end, u32 lane, u32 lanes) {
  NetcodeServer* s = lag->server;
  NetLagLane* L = &lag->lanes[lane];
  L->range_start = begin;
  L->large_count = 0;
  L->small_count = 0;
  memset(L->largest_small, 0, sizeof L->largest_small);
  for (u32 g = begin + 1; g <= end; ++g) {
    const NetGhostSlot* slot = &s->slots[g];
    NetLagGhost* r = &lag->ghosts[g];
    bool live = slot->state == NET_GHOST_LIVE;
    if (live) {
      if (!lag->lag_types[slot->type]) continue;
      track(lag, r, s->positions + 3ull * g, slot->change_tick);
    } else if (!lag->death_marks[g]) {
      // A dead ghost with a death mark goes on to get a box without being tracked, so rewound
      // queries still find it until its buckets expire.
      continue;
    }
    f32 mn[3], mx[3], movement;
    if (!net_lag_bounds(r, s->gather_counter, mn, mx, &movement)) continue;
    f32 centre[3], half[3];
    bool large = false;
    for (u32 a = 0; a < 3; ++a) {
      centre[a] = (mn[a] + mx[a]) * 0.5f;
      // The box is widened by the largest step seen, margin + 1 times over. For a box 2 wide with
      // margin 20, a step of 0.5 gives 1 + 10.5 + 0.001 = 11.501, which is small for a cell of 16;
      // a step of 1 gives 22.001, which is large.
      half[a] = (mx[a] - mn[a]) * 0.5f + (f32)(lag->margin + 1) * movement + 0.001f;
      large = large || half[a] > lag->cell;
    }
    if (large) {
      lag->large[begin + L->large_count++] = g;
      continue;
    }
    // Small boxes fill the range from its end downwards: with end 100 the first goes to 99 and the
    // second to 98, and the input then starts at 98 with count 2.
    u32 at = end - 1 - L->small_count++;
    memcpy(lag->centres + 3ull * at, centre, 12);
    memcpy(lag->halves + 3ull * at, half, 12);
    lag->ids[at] = g;
    for (u32 a = 0; a < 3; ++a) L->largest_small[a] = half[a] > L->largest_small[a] ? half[a] : L->largest_small[a];
  }
  u32 first = end - L->small_count;
  SpatialGridInput* in = &lag->inputs[lane];
  in->positions = lag->centres + 3ull * first;
  in->position_stride = 12;
  in->ids = lag->ids + first;
  in->count = L->small_count;
  in->payloads = lag->halves + 3ull * first;
  in->payload_stride = 12;
  // One lane alone writes the shared count.
  if (lane == 0) lag->lane_count = lanes;
}

// Runs after every lane has finished net_lag_ids, as it merges their results. Clearing the flag
// makes queries return nothing until the grid is filled again.
void net_lag_grid_input(NetLagCompensation* lag) {
  memset(lag->largest_small, 0, sizeof lag->largest_small);
  for (u32 l = 0; l < lag->lane_count; ++l)
    for (u32 a = 0; a < 3; ++a)
      if (lag->lanes[l].largest_small[a] > lag->largest_small[a])
        lag->largest_small[a] = lag->lanes[l].largest_small[a];
  lag->grid_built = 0;
  spatial_grid_input(&lag->grid, lag->inputs, lag->lane_count);
}

// The phases run in order 0 to 3, each over all lanes before the next begins. Lane 0 sets the flag
// after its own scatter, so queries must also wait for the other lanes to finish theirs.
void net_lag_grid_phase(NetLagCompensation* lag, u32 phase, u32 lane, u32 lanes) {
  switch (phase) {
    case 0: spatial_grid_count(&lag->grid, lane, lanes); break;
    case 1: spatial_grid_prefix(&lag->grid, lane, lanes); break;
    case 2: spatial_grid_starts(&lag->grid, lane, lanes); break;
    default:
      spatial_grid_scatter(&lag->grid, lane, lanes);
      if (lane == 0) lag->grid_built = 1;
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Query

namespace {

// A box is given by its centre and half extents, a segment by its origin, direction and length;
// boxes that merely touch count. The direction must have unit length, since t is compared with the
// length as a distance.
bool touches(const NetLagShape* s, const f32 mn[3], const f32 mx[3]) {
  if (s->kind == NET_LAG_BOX) {
    for (u32 a = 0; a < 3; ++a)
      if (s->a[a] + s->b[a] < mn[a] || s->a[a] - s->b[a] > mx[a]) return false;
    return true;
  }
  // The slab test of a segment.
  f32 t0 = 0.0f, t1 = s->length;
  for (u32 a = 0; a < 3; ++a) {
    // A segment parallel to the slab would divide by almost 0; it misses if it starts outside and
    // is otherwise not limited by this axis.
    if (fabsf(s->b[a]) < 1e-12f) {
      if (s->a[a] < mn[a] || s->a[a] > mx[a]) return false;
      continue;
    }
    f32 inv = 1.0f / s->b[a];
    f32 u = (mn[a] - s->a[a]) * inv, v = (mx[a] - s->a[a]) * inv;
    if (u > v) {
      f32 t = u;
      u = v;
      v = t;
    }
    t0 = u > t0 ? u : t0;
    t1 = v < t1 ? v : t1;
    // The ranges inside the slabs no longer overlap. Along x from 0 with length 10, a box from 4
    // to 6 leaves 4 to 6, but one from 12 to 14 leaves 12 to 10 and misses.
    if (t0 > t1) return false;
  }
  return true;
}

// State of one query, handed to the grid's visitor through its user pointer. The count may exceed
// the capacity.
struct Gathered {
  const NetLagCompensation* lag;
  const NetLagShape* shape;
  NetLagHit* out;
  u32 capacity, count;
  u32 shown, rewind;  // the view's newest and oldest ticks
};

// Whether the ghost under the index existed in the view: given out by its shown tick and not dead
// by its rewind tick (a ghost found dead at a gather was last seen alive at the one before).
bool in_view(const Gathered* g, u32 ghost) {
  const NetcodeServer* s = g->lag->server;
  if (net_tick_diff(s->slots[ghost].generation, g->shown) > 0) return false;
  u32 died = g->lag->death_ticks[ghost];
  // Death at tick 100 leaves the ghost in a view that rewinds to 99, but not in one that rewinds
  // to 100.
  return died == 0 || net_tick_diff(died, g->rewind) > 0;
}

void offer(Gathered* g, u32 ghost, const f32* centre, const f32* half) {
  if (!in_view(g, ghost)) return;
  f32 mn[3], mx[3];
  for (u32 a = 0; a < 3; ++a) mn[a] = centre[a] - half[a], mx[a] = centre[a] + half[a];
  if (!touches(g->shape, mn, mx)) return;
  if (g->count < g->capacity) {
    NetLagHit* h = &g->out[g->count];
    h->ghost = ghost;
    memcpy(h->min, mn, 12);
    memcpy(h->max, mx, 12);
  }
  // Counted even when out is full, so the caller can tell that hits were cut off; with capacity 0,
  // out is not touched.
  g->count++;
}

f32 visit(SpatialGridEntry e, void* user) {
  Gathered* g = (Gathered*)user;
  // The entry's position is the box centre, and its slot finds the half extents stored beside it
  // as payload.
  const f32* half = (const f32*)(g->lag->grid.payloads + (u64)e.slot * 12);
  f32 centre[3] = {e.x, e.y, e.z};
  offer(g, (u32)e.id, centre, half);
  return 0.0f;
}

}  // namespace

// Collects the ghosts whose widened boxes touch the shape. The boxes cover a stretch of recent
// movement, not the position at the rewind tick, so a hit is a candidate for an exact test.
u32 netcode_server_lag_query(const NetLagCompensation* lag, u32 row, u32 tick, const NetLagShape* shape, NetLagHit* out,
                             u32 capacity, NetLagQuery* out_query) {
  NetLagQuery q = net_lag_query(lag, row, tick);
  if (out_query) *out_query = q;
  if (!lag || !lag->grid_built) return 0;
  // Without a known view both ticks stay at the current gather, so the query sees the present.
  Gathered g{lag, shape, out, capacity, 0, lag->server->gather_tick, lag->server->gather_tick};
  if (q.outcome != NET_LAG_UNKNOWN) g.shown = q.shown_tick, g.rewind = q.rewind_tick;
  // Small boxes: every centre within the shape's reach plus the largest small box's.
  f32 reach = sqrtf(lag->largest_small[0] * lag->largest_small[0] + lag->largest_small[1] * lag->largest_small[1] +
                    lag->largest_small[2] * lag->largest_small[2]);
  v3 centre;
  f32 radius;
  if (shape->kind == NET_LAG_BOX) {
    centre = v3{shape->a[0], shape->a[1], shape->a[2]};
    // The half diagonal, so the sphere encloses the box: half extents 1, 2 and 2 give 3. Largest
    // small halves of 2, 3 and 6 add a reach of 7, and centres within 10 are visited.
    radius = sqrtf(shape->b[0] * shape->b[0] + shape->b[1] * shape->b[1] + shape->b[2] * shape->b[2]);
  } else {
    f32 h = shape->length * 0.5f;
    centre = v3{shape->a[0] + shape->b[0] * h, shape->a[1] + shape->b[1] * h, shape->a[2] + shape->b[2] * h};
    radius = h;
  }
  // The entry count as limit means that no entry within the radius is cut off. The sphere only
  // preselects; offer makes the actual test.
  spatial_grid_query_radius(&lag->grid, centre, radius + reach, lag->grid.entry_count, visit, &g);
  // Large boxes, each tested.
  for (u32 l = 0; l < lag->lane_count; ++l) {
    const NetLagLane* L = &lag->lanes[l];
    for (u32 i = 0; i < L->large_count; ++i) {
      u32 ghost = lag->large[L->range_start + i];
      f32 mn[3], mx[3], movement, c[3], half[3];
      // The lanes kept only the index of a large ghost, so its box is computed again here. The
      // widening must stay the same as in net_lag_ids.
      if (!net_lag_bounds(&lag->ghosts[ghost], lag->server->gather_counter, mn, mx, &movement)) continue;
      for (u32 a = 0; a < 3; ++a) {
        c[a] = (mn[a] + mx[a]) * 0.5f;
        half[a] = (mx[a] - mn[a]) * 0.5f + (f32)(lag->margin + 1) * movement + 0.001f;
      }
      offer(&g, ghost, c, half);
    }
  }
  return g.count;
}
