// The field's creation, configuration, per-lane arenas and per-connection state.
#include "engine/netcode/net_field.h"

#include <math.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// An empty array, such as new_slots with max_ghosts 0, is requested as 16 bytes rather than 0.
static void* field_alloc(const NetcodeServer* s, u64 size, bool zero) {
  return s->alloc->alloc(s->alloc->ctx, size ? size : 16, 16, zero ? 1 : 0);
}
static void field_release(const NetcodeServer* s, void* p) {
  if (p) s->alloc->free(s->alloc->ctx, p);
}

// Picks the largest n up to 20 with 2^n at most step * 2048 * sqrt 2, which rounds log2(step *
// 2048) to the nearest integer. A step of 0.03125 gives 90.5 and so 6; a step of 0.25 gives 724
// and so 9. The negated comparison also sends NaN to 0.
u32 net_field_velocity_shift(f32 step) {
  f32 x = step * NET_FIELD_SHIFT_SCALE;
  if (!(x >= 2.0f)) return 0;
  u32 n = 0;
  while (n < 20 && ldexpf(1.0f, (int)n + 1) <= x) n++;
  return n;
}

bool net_field_phase_enabled(const NetcodeServer* s) { return s->field != nullptr; }

// Rounds halves away from zero.
static i32 round_away(f64 v) { return (i32)(v < 0 ? -floor(-v + 0.5) : floor(v + 0.5)); }

// Positions count steps from the origin, while velocities count steps divided by 2^velocity_shift,
// so slow motion keeps its precision: 0.1 units per tick at step 0.03125 and shift 6 is 204.8,
// stored as 205. Opposite velocities quantise to opposite values because their halves round away
// from zero.
NetFieldGhostState net_field_quantize(const NetFieldCoder* c, const f32 p[3], const f32 v[3], u32 tick) {
  NetFieldGhostState st = {};
  i32* q = &st.qx;
  i32* qv = &st.vx;
  for (u32 k = 0; k < 3; ++k) {
    q[k] = (i32)floor(((f64)p[k] - c->origin[k]) / c->step + 0.5);
    qv[k] = round_away((f64)v[k] * ldexp(1.0, (int)c->velocity_shift) / c->step);
  }
  st.tick = tick;
  return st;
}

// The smallest width whose range covers the extent in steps plus two spare values, at most 31: an
// extent of 1000 at step 0.25 needs 4002 values and gets 12 bits.
static u32 axis_bits(f32 extent, f32 step) {
  f64 need = ceil((f64)extent / step) + 2;
  for (u32 i = 1; i <= 31; ++i)
    if (ldexp(1.0, (int)i) >= need) return i;
  return 31;
}

void net_field_create(NetcodeServer* s, const NetcodeServerDesc* d) {
  NetField* f = (NetField*)field_alloc(s, sizeof(NetField), true);
  const NetFieldSettings* cfg = &d->field;
  f->field = cfg->enable;
  const f32 real_defaults[6] = {NET_FIELD_DEFAULT_RADIUS,      NET_FIELD_DEFAULT_TILE,       NET_FIELD_DEFAULT_FINE_STEP,
                                NET_FIELD_DEFAULT_COARSE_STEP, NET_FIELD_DEFAULT_FINE_ERROR, NET_FIELD_DEFAULT_COARSE_ERROR};
  f32 reals[6];
  // A zero, negative or NaN setting selects the default.
  for (u32 k = 0; k < 6; ++k) reals[k] = cfg->reals[k] > 0.0f ? cfg->reals[k] : real_defaults[k];
  f->radius = reals[NET_FIELD_RADIUS];
  f->tile_size = reals[NET_FIELD_TILE_SIZE];
  f->fine_step = reals[NET_FIELD_FINE_STEP];
  f->coarse_step = reals[NET_FIELD_COARSE_STEP];
  f->fine_error = reals[NET_FIELD_FINE_ERROR];
  f->coarse_error = reals[NET_FIELD_COARSE_ERROR];
  // The periods left at 0 follow from the rate: at 60 the tile period is 12 ticks, the far period
  // 60 and the reuse time 480. tick_rate below keeps the configured value, 0 included, not this
  // default.
  u32 rate = cfg->counts[NET_FIELD_TICK_RATE] ? cfg->counts[NET_FIELD_TICK_RATE] : NET_FIELD_DEFAULT_RATE;
  f->tile_period = cfg->counts[NET_FIELD_TILE_PERIOD] ? cfg->counts[NET_FIELD_TILE_PERIOD] : (rate + 2) / 5;
  f->far_period = cfg->counts[NET_FIELD_FAR_PERIOD] ? cfg->counts[NET_FIELD_FAR_PERIOD] : rate;
  f->reuse_ticks = cfg->counts[NET_FIELD_REUSE_TICKS] ? cfg->counts[NET_FIELD_REUSE_TICKS] : rate * 8;
  f->tick_rate = cfg->counts[NET_FIELD_TICK_RATE];
  for (u32 k = 0; k < 3; ++k) f->origin[k] = d->play_space[k];
  NetFieldCoder* coders[2] = {&f->coarse, &f->fine};
  for (u32 i = 0; i < 2; ++i) {
    NetFieldCoder* c = coders[i];
    memcpy(c->origin, f->origin, sizeof c->origin);
    c->step = i ? f->fine_step : f->coarse_step;
    c->velocity_shift = net_field_velocity_shift(c->step);
    c->period = i ? f->tile_period : f->far_period;
    f32 e = i ? f->fine_error : f->coarse_error;
    c->error_sq = e * e;
  }
  f32 extent_x = d->play_space[3] - d->play_space[0], extent_z = d->play_space[5] - d->play_space[2];
  f->coarse_x_bits = axis_bits(extent_x, f->coarse_step);
  f->coarse_z_bits = axis_bits(extent_z, f->coarse_step);
  f->tile_margin = (u32)ceil(1.0 / f->fine_step) + 1;
  f->units_per_tile = (u32)round_away((f64)f->tile_size / f->fine_step);
  // A tile-relative position must cover the tile and a margin on both sides. With the defaults
  // that is 512 + 2 * 34 = 580 fine steps, so 10 bits.
  f->tile_bits = 31;
  for (u32 k = 1; k <= 31; ++k)
    if (ldexp(1.0, (int)k) >= (f64)f->units_per_tile + 2.0 * (f->tile_margin + 1)) {
      f->tile_bits = k;
      break;
    }
  f->max_ghosts = s->max_ghosts;
  f->max_connections = s->max_connections;
  // Slots run from 0 to max_ghosts inclusive, as the max_ghosts + 1 array sizes below show, so 64
  // ghosts need two chains of 64 slots while 63 need one.
  f->far_chains = (s->max_ghosts + 64) >> 6;
  f->tiles_x = extent_x > 0 ? (u32)ceil((f64)extent_x / f->tile_size) : 1;
  f->tiles_z = extent_z > 0 ? (u32)ceil((f64)extent_z / f->tile_size) : 1;
  u64 tile_count = (u64)f->tiles_x * f->tiles_z;
  // Far chains take the first far_chains indices and tile chains follow them. The sum stays 64-bit
  // until it has been checked against the limit.
  u64 chains = tile_count + f->far_chains;
  QX_ASSERTF(chains < NET_FIELD_MAX_CHAINS, "netcode field: % chains", chains);
  f->tile_count = (u32)tile_count;
  f->chain_count = (u32)chains;

  u64 ghosts1 = (u64)s->max_ghosts + 1;
  for (u32 t = 0; t < s->type_count; ++t)
    if (s->types[t].W > f->max_words) f->max_words = s->types[t].W;
  f->chains = (NetFieldChain*)field_alloc(s, sizeof(NetFieldChain) * chains, true);
  f->far_masks = (u64*)field_alloc(s, 8ull * f->far_chains, true);
  f->far_states = (NetFieldGhostState*)field_alloc(s, sizeof(NetFieldGhostState) * ghosts1, true);
  f->positions[0] = (f32*)field_alloc(s, 12 * ghosts1, true);
  f->positions[1] = (f32*)field_alloc(s, 12 * ghosts1, true);
  f->far_words = (u32*)field_alloc(s, 4 * ghosts1 * (f->max_words ? f->max_words : 1), true);
  f->freed_at = (u32*)field_alloc(s, 4 * ghosts1, true);
  f->new_slots = (u32*)field_alloc(s, 4ull * s->max_ghosts, false);
  f->due = (u32*)field_alloc(s, 4 * chains, false);
  f->connections = (NetFieldConnection*)field_alloc(s, sizeof(NetFieldConnection) * s->max_connections, true);
  f->claim = (LaneClaim*)field_alloc(s, 64, true);
  // Gives a tile chain's ring the same time span as the 16 updates of a far chain: with periods 60
  // and 12 that is 80 updates, or 960 ticks. The ring array limits it to NET_FIELD_RING.
  u32 mid_capacity = 16 * f->far_period / f->tile_period;
  if (mid_capacity < 1) mid_capacity = 1;
  if (mid_capacity > NET_FIELD_RING) mid_capacity = NET_FIELD_RING;
  for (u64 r = 0; r < chains; ++r) f->chains[r].capacity = r < f->far_chains ? NET_FIELD_FAR_CAPACITY : mid_capacity;

  u32 L = f->tile_period > f->far_period ? f->tile_period : f->far_period;
  f->generation_length = L;
  // Ring entries point into generation arenas, so enough generations must exist to span 16 far
  // periods or 64 ticks, whichever is longer, with two to spare. Periods 60 and 12 give L = 60, a
  // = 16, b = 2 and 18 generations.
  u32 a = (16 * f->far_period + L - 1) / L, b = (64 + L - 1) / L;
  f->generation_count = (a > b ? a : b) + 2;
  ThreadContext* ctx = tctx_get();
  // The lane count is fixed here from the creating thread's context, and net_field_lane_alloc
  // asserts that later lanes stay below it.
  f->lane_count = ctx && ctx->total_lanes ? ctx->total_lanes : 1;
  u32 arenas = f->lane_count * f->generation_count;
  f->arenas = (NetFieldLaneArenas*)field_alloc(s, sizeof(NetFieldLaneArenas) * arenas, true);
  for (u32 i = 0; i < arenas; ++i) {
    f->arenas[i].arenas[0] = arena_create(NET_FIELD_ARENA_RESERVE, NET_FIELD_ARENA_COMMIT);
    f->arenas[i].count = 1;
  }
  s->field = f;
  s->field_enabled = 1;
}

void net_field_free(NetcodeServer* s) {
  NetField* f = s->field;
  if (!f) return;
  // The buffers owned by connections and the arenas have to go before the arrays that hold their
  // pointers.
  for (u32 r = 0; r < f->max_connections; ++r) {
    NetFieldConnection* c = &f->connections[r];
    field_release(s, c->acks);
    field_release(s, c->queue);
    field_release(s, c->log);
    field_release(s, c->mid_tiles);
  }
  for (u32 i = 0; f->arenas && i < f->lane_count * f->generation_count; ++i)
    for (u32 k = 0; k < f->arenas[i].count; ++k)
      if (f->arenas[i].arenas[k]) arena_destroy(f->arenas[i].arenas[k]);
  // This list mirrors the arrays allocated in net_field_create; one added there leaks unless it is
  // added here too.
  void* arrays[] = {f->chains, f->far_masks,  f->far_states, f->positions[0], f->positions[1], f->far_words,
                    f->freed_at, f->new_slots, f->due,       f->connections,  f->claim,        f->arenas};
  for (void* p : arrays) field_release(s, p);
  field_release(s, f);
  s->field = nullptr;
  s->field_enabled = 0;
}

void* net_field_lane_alloc(NetField* f, u32 lane, u64 size) {
  QX_ASSERTF(lane < f->lane_count, "netcode field: lane % of % at create", lane, f->lane_count);
  NetFieldLaneArenas* la = &f->arenas[(u64)lane * f->generation_count + f->generation];
  const u64 largest = NET_FIELD_ARENA_RESERVE << (NET_FIELD_ARENA_SPILLS - 1);
  // Each pass returns memory, moves on to a later arena or gives up. The search does not go back,
  // so space left at the end of a passed arena stays unused for the rest of the generation. The 64
  // extra bytes leave room beyond the request itself.
  while (size + 64 <= largest) {
    Arena* a = la->arenas[la->current];
    if (a && arena_available(a) >= size + 64) return arena_alloc(a, size, 16, 0);
    if (la->current + 1 < la->count) {  // a spill kept from an earlier round
      la->current++;
      continue;
    }
    if (la->count == NET_FIELD_ARENA_SPILLS) break;
    // The first spill reserves 32 MiB, the next 64 MiB. A request too big for its turn, such as 40
    // MiB as the first spill, gets the largest size of 2 GiB instead.
    u64 reserve = NET_FIELD_ARENA_RESERVE << la->count;
    if (reserve < size + 64) reserve = largest;
    Arena* spill = arena_create(reserve, NET_FIELD_ARENA_COMMIT);
    if (!spill) break;
    la->arenas[la->count] = spill;
    la->current = la->count++;
  }
  u32 expected = 0;
  // Several lanes can run out at once; the exchange lets a single one of them log.
  if (__atomic_compare_exchange_n(&f->arena_exhausted, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    u64 reserved = 0;
    for (u32 k = 0; k < la->count; ++k) reserved += la->arenas[k] ? arena_size_reserved(la->arenas[k]) : 0;
    LOG_ERROR("netcode", "netcode field: a lane's % of chain updates this generation ran out; updates are skipped",
              reserved);
  }
  return nullptr;
}

int net_field_connection_init(NetcodeServer* s, u32 row) {
  NetField* f = s->field;
  if (!f) return 1;
  NetFieldConnection* c = &f->connections[row];
  // Side of the square of tiles around a viewpoint: radius 64 and tile size 16 give 9 + 2 = 11, so
  // mid_tiles has room for 121 entries.
  u32 side = (u32)ceil((2.0 * f->radius + 16.0) / f->tile_size) + 2;
  if (!c->acks) {
    c->acks = (NetFieldChainAck*)field_alloc(s, sizeof(NetFieldChainAck) * f->chain_count, true);
    c->queue = (u32*)field_alloc(s, 4ull * f->chain_count, false);
    c->log = (u32*)field_alloc(s, 4ull * NET_FIELD_LOG_WORDS, false);
    c->mid_tiles = (u32*)field_alloc(s, 4ull * side * side, false);
    // It is all or nothing: after a failure the four pointers are null again, so the next call for
    // this row retries the allocation through the acks test.
    if (!c->acks || !c->queue || !c->log || !c->mid_tiles) {
      field_release(s, c->acks);
      field_release(s, c->queue);
      field_release(s, c->log);
      field_release(s, c->mid_tiles);
      c->acks = nullptr, c->queue = nullptr, c->log = nullptr, c->mid_tiles = nullptr;
      LOG_ERROR("netcode",
                "netcode field: out of memory for connection % (% chains): the server's allocator is too small for its "
                "capacity",
                row, f->chain_count);
      return 0;
    }
  } else {
    // A reused row keeps its buffers. Only the acknowledgements need clearing, since the counts
    // and positions zeroed below make the old contents of the other three unreachable.
    memset(c->acks, 0, sizeof(NetFieldChainAck) * f->chain_count);
  }
  NetFieldChainAck* acks = c->acks;
  u32* queue = c->queue;
  u32* log = c->log;
  u32* mid = c->mid_tiles;
  memset(c, 0, sizeof *c);
  c->acks = acks, c->queue = queue, c->log = log, c->mid_tiles = mid;
  c->mid_capacity = side * side;
  c->active = 1;
  c->log_capacity = NET_FIELD_LOG_WORDS;
  // A new connection starts with every far chain waiting to be sent. The queued flag has to agree
  // with the queue's contents, and the queue has room for each chain once.
  for (u32 r = 0; r < f->far_chains; ++r) {
    c->queue[r] = r;
    c->acks[r].queued = 1;
  }
  c->queue_count = f->far_chains;
  return 1;
}
