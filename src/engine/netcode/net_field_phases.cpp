// The field's server phases: "field prep" (arena generations, due chains spread over their periods)
// and "field chains" (position snapshots and the far-chain updates), with the dead-reckoning rules.
#include <math.h>
#include <string.h>

#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_field_codec.h"
#include "engine/netcode/net_server_gather.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// One tick back under the netcode tick rule (tick 0 is skipped).
static inline u32 tick_back(u32 t) { return t == 1 ? 0xFFFFFFFFu : t - 1; }

// Declared ahead of its definition because the ghost list writer also moves its finished bytes out
// of scratch memory.
static u8* copy_out(NetField* f, u32 lane, BitWriter* w);

// Indexes the slot table without a range test, so callers first rule out slot 0 and slots above
// high_water.
static bool in_field(const NetcodeServer* s, u32 g) {
  const NetGhostSlot* gs = &s->slots[g];
  return gs->state == NET_GHOST_LIVE && s->types[gs->type].type.positioned;
}

// The tick's ghost list: the slots given to ghosts of the field since the last prep (in the order
// they were given) and the ghosts of the field removed this tick (ascending), written once and
// shared by every connection.
void net_field_write_tick_ghost_list(NetcodeServer* s, u32 tick, u32 lane) {
  NetField* f = s->field;
  NetFieldGhostList* entry = &f->ghost_lists[tick % NET_FIELD_GHOST_LISTS];
  // Clearing first makes a tick without births or removals, or one whose write fails, leave tick 0
  // here. Tick 0 is never used, so the sender's test of the entry's tick against its own then
  // skips it.
  memset(entry, 0, sizeof *entry);
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32 c = 0, k = 0;
  u32* born = (u32*)arena_alloc(arena, 4ull * (f->new_count + 1), 4, 0);
  NetFieldFullGhost* ghosts = (NetFieldFullGhost*)arena_alloc(arena, sizeof(NetFieldFullGhost) * (f->new_count + 1), 8, 0);
  for (u32 i = 0; i < f->new_count; ++i) {
    u32 slot = f->new_slots[i];
    // A slot listed since the last prep may no longer hold a live ghost of the field, so each one
    // is tested again here.
    if (slot == 0 || slot > s->high_water || !in_field(s, slot)) continue;
    // A newborn ghost has no earlier snapshot to measure motion from, so it starts at rest.
    f32 still[3] = {0.0f, 0.0f, 0.0f};
    born[c] = slot;
    ghosts[c].type = s->slots[slot].type;
    ghosts[c].state = net_field_far_state(s, f, slot, tick, still);
    ghosts[c].words = netcode_server_ghost_words_at(s, slot, s->gather_tick);
    c++;
  }
  u32* removed = (u32*)arena_alloc(arena, 4ull * (s->kill_count + 1), 4, 0);
  u32* ages = (u32*)arena_alloc(arena, 4ull * (s->kill_count + 1), 4, 0);
  for (u32 i = 0; i < s->kill_count; ++i) {
    u32 slot = s->kill_list[i];
    const NetGhostSlot* gs = &s->slots[slot];
    // Only positioned ghosts were ever in the field.
    if (slot == 0 || !s->types[gs->type].type.positioned) continue;
    removed[k] = slot;
    // The generation is a tick, so the difference is the removed ghost's age. It lets one slot
    // number name the right ghost after the slot was reused.
    ages[k] = (u32)net_tick_diff(tick, gs->generation);
    k++;
  }
  if (c != 0 || k != 0) {
    u32 F = 1;
    // The codec scratch masks are shared by the ghosts of the list, so they are sized for the type
    // with the most field words.
    for (u32 t = 0; t < s->type_count; ++t)
      if (s->types[t].F > F) F = s->types[t].F;
    NetGhostScratch codec = {(u32*)arena_alloc(arena, 4ull * F, 4, 0), (u32*)arena_alloc(arena, 4ull * F, 4, 0)};
    // An upper bound in bytes: a word-dependent part plus 112 for a ghost, 8 for a removal and 64
    // on top. With max_words at 10, a ghost counts (440 + 667) / 8 = 138, plus 112, so 250 bytes.
    u64 cap = (u64)c * (((f->max_words * 44 + 667) >> 3) + 112) + (u64)k * 8 + 64;
    u8* buf = (u8*)arena_alloc(arena, cap + 8, 8, 0);
    BitWriter w;
    bit_writer_init(&w, buf, cap);
    net_field_write_ghost_list(&w, s, f, born, ghosts, c, removed, ages, k, tick, &codec);
    u32 bits = bit_writer_bits_written(&w);
    // The buffer belongs to the scratch scope closed below, so the bytes must move to lane memory
    // before they are published. On overflow or a failed allocation the entry stays empty.
    u8* bytes = w.overflow ? nullptr : copy_out(f, lane, &w);
    if (bytes) {
      entry->tick = tick;
      entry->bytes = bytes;
      entry->bits = bits;
    }
  }
  temp_scope_end(&scope);
}

// Single-lane work that must finish before any lane runs net_field_chains: it resets the arenas of
// all lanes, builds the due list they share and picks the snapshot they fill.
void net_field_prep(NetcodeServer* s, u32 tick) {
  NetField* f = s->field;
  // Generations take turns by tick. With a length of 64 and 3 generations, tick 130 gives 2 and
  // tick 192 gives 0 again. Entering one empties its arenas for every lane, so what was stored
  // there on the previous round must no longer be referenced by then.
  u32 g = (tick / f->generation_length) % f->generation_count;
  if (g != f->generation) {
    f->generation = g;
    for (u32 l = 0; l < f->lane_count; ++l) {
      NetFieldLaneArenas* la = &f->arenas[(u64)l * f->generation_count + g];
      for (u32 k = 0; k < la->count; ++k)
        if (la->arenas[k]) arena_reset(la->arenas[k]);
      la->current = 0;
    }
  }
  net_field_write_tick_ghost_list(s, tick, 0);
  // Cleared only after the ghost list has consumed the new slots; slots given from here on belong
  // to the next prep.
  f->new_count = 0;
  // Ticks passed since the last prep, or 1 on the first run. A repeated or earlier tick gives zero
  // or less and leaves nothing due.
  i32 e = f->last_prep_tick ? net_tick_diff(tick, f->last_prep_tick) : 1;
  f->due_count = 0;
  if (e > 0) {
    const u32 periods[2] = {f->far_period, f->tile_period};
    // Without a grid there is no way to find a tile's members, so no tile chain becomes due.
    const u32 counts[2] = {f->far_chains, s->grid_used ? f->tile_count : 0};
    const u32 first[2] = {0, f->far_chains};
    for (u32 kind = 0; kind < 2; ++kind) {
      u32 P = periods[kind];
      // Skipped ticks are caught up, but one full period already visits each chain once; more
      // steps would list chains twice.
      u32 steps = (u32)e < P ? (u32)e : P;
      u32 t = tick;
      for (u32 i = 0; i < steps; ++i, t = tick_back(t)) {
        // Each tick serves the chains whose index plus the tick is a multiple of P. With P = 8 and
        // t = 13, r0 is 3, so chains 3, 11, 19 and so on are due. The sender repeats this formula
        // for far chains and must stay in step with it.
        u32 r0 = (P - t % P) % P;  // r = -t mod P
        for (u32 r = r0; r < counts[kind]; r += P) f->due[f->due_count++] = first[kind] + r;
      }
    }
  }
  f->prep_count++;
  // The low bit of the count selects one of two position snapshots. This one gets its tick and
  // slot count now and its positions in net_field_chains, while the other keeps the previous
  // prep's.
  u32 p = f->prep_count & 1u;
  f->last_prep_tick = tick;
  f->snapshot_tick[p] = tick;
  f->snapshot_slots[p] = s->high_water;
}

// Units per tick, measured from the previous prep's snapshot to the current position. Zero stands
// for both rest and no usable measurement, so callers treat an unknown velocity as standing still.
void net_field_velocity(const NetcodeServer* s, const NetField* f, u32 slot, u32 tick, f32 out[3]) {
  out[0] = out[1] = out[2] = 0.0f;
  // Picks the snapshot that is not being filled this tick. This holds only once prep has advanced
  // the count.
  u32 q = 1u - (f->prep_count & 1u);
  u32 t0 = f->snapshot_tick[q];
  if (t0 == 0) return;
  i32 n = net_tick_diff(tick, t0);
  // A slot above the snapshot's high-water mark has no stored position, and a generation later
  // than the snapshot means the stored position belonged to an earlier ghost in that slot.
  if (n <= 0 || slot > f->snapshot_slots[q] || net_tick_diff(s->slots[slot].generation, t0) > 0) return;
  const f32* now = &s->positions[3ull * slot];
  const f32* then = &f->positions[q][3ull * slot];
  f32 v[3];
  for (u32 k = 0; k < 3; ++k) v[k] = (now[k] - then[k]) / (f32)n;
  // More than one unit per tick is taken as a jump, not as motion to extrapolate. Moving 6 units
  // in 2 ticks gives 3 per tick, hence zero.
  if (v[0] * v[0] + v[1] * v[1] + v[2] * v[2] > 1.0f) return;
  memcpy(out, v, sizeof v);
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. Opposite velocities thus code to
// opposite numbers.
static i32 round_away(f64 v) { return (i32)(v < 0 ? -floor(-v + 0.5) : floor(v + 0.5)); }

// Codes a position as whole coarse steps from the origin and a velocity as steps per tick with
// velocity_shift fraction bits. With a step of 0.5 and a shift of 8, a velocity of 0.25 becomes
// 0.25 * 256 / 0.5 = 128.
NetFieldGhostState net_field_far_state(const NetcodeServer* s, const NetField* f, u32 slot, u32 tick,
                                       const f32 velocity[3]) {
  const NetFieldCoder* c = &f->coarse;
  const f32* p = &s->positions[3ull * slot];
  NetFieldGhostState st = {};
  // The three coordinates are written through a pointer to the first, so qx and vx must each be
  // followed directly by their y and z members.
  i32* q = &st.qx;
  i32* v = &st.vx;
  const u32 widths[3] = {f->coarse_x_bits, 0, f->coarse_z_bits};
  for (u32 k = 0; k < 3; ++k) {
    f64 x = floor(((f64)p[k] - c->origin[k]) / c->step + 0.5);
    // Only x and z have a fixed bit width and are clamped to it: 10 bits hold 0 to 1023. Height is
    // left unclamped.
    if (k != 1) {
      f64 hi = ldexp(1.0, (int)widths[k]) - 1;
      x = x < 0 ? 0 : (x > hi ? hi : x);
    }
    q[k] = (i32)x;
    v[k] = round_away((f64)velocity[k] * ldexp(1.0, (int)c->velocity_shift) / c->step);
  }
  st.tick = tick;
  return st;
}

// Decides whether the state S that clients extrapolate from still describes the ghost. Returns 0
// and leaves S alone if it does, otherwise replaces S with a state taken at this tick and returns
// 1. A nonzero force skips the tests.
int net_field_coder_refresh(const NetFieldCoder* c, NetFieldGhostState* S, const f32 p[3], const f32 v[3], u32 tick,
                            int force) {
  i32 n = net_tick_diff(tick, S->tick);
  const i32* q = &S->qx;
  const i32* sv = &S->vx;
  f64 scale = ldexp(1.0, -(int)c->velocity_shift);
  bool moving = v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f;
  if (!force && moving) {
    // A moving ghost is judged by squared distance at two moments: now, and one period ahead if it
    // keeps its velocity. The second catches a turn that is still small but would exceed the limit
    // before the chain's next update.
    f64 e_now = 0, e_ahead = 0;
    for (u32 k = 0; k < 3; ++k) {
      f64 base = (f64)q[k] * c->step + c->origin[k];
      f64 at_n = base + (f64)sv[k] * n * c->step * scale;
      f64 at_np = base + (f64)sv[k] * ((f64)n + c->period) * c->step * scale;
      f64 d0 = p[k] - at_n, d1 = (f64)p[k] + (f64)c->period * v[k] - at_np;
      e_now += d0 * d0;
      e_ahead += d1 * d1;
    }
    // Even a perfect prediction is renewed once it is 3600 ticks old, which bounds the age a state
    // can reach.
    if (e_now <= c->error_sq && e_ahead <= c->error_sq && n < 3600) return 0;
  } else if (!force) {
    // A ghost at rest gets no tolerance: its stored velocity must be zero and its rounded position
    // equal to the predicted one, so it settles on its exact cell instead of staying off by an
    // allowed error.
    bool keep = sv[0] == 0 && sv[1] == 0 && sv[2] == 0;
    for (u32 k = 0; k < 3 && keep; ++k) {
      i64 now = (i64)floor(((f64)p[k] - c->origin[k]) / c->step + 0.5);
      keep = now == net_field_predict(q[k], sv[k], n, c->velocity_shift);
    }
    if (keep) return 0;
  }
  NetFieldGhostState fresh = net_field_quantize(c, p, v, tick);
  *S = fresh;
  return 1;
}

// Pushes an update onto a chain's ring.
static void push_update(NetFieldChain* ch, u32 tick, const u8* delta, u32 delta_bits, const u8* key, u32 key_bits) {
  // Looked up before the new entry is filled, because the new update's base tick and running total
  // continue from it. An empty ring gives base tick 0.
  NetFieldUpdate* prev = ch->update_count ? &ch->ring[(ch->update_count - 1) % ch->capacity] : nullptr;
  NetFieldUpdate* u = &ch->ring[ch->update_count % ch->capacity];
  u->tick = tick;
  u->base_tick = prev ? prev->tick : 0;
  u->delta = delta;
  u->keyframe = key;
  u->delta_bits = delta_bits;
  u->keyframe_bits = key_bits;
  // The running total lets the sender price a span of deltas with one subtraction instead of a
  // walk over the ring.
  u->running_delta_bits = (prev ? prev->running_delta_bits : 0) + delta_bits;
  ch->update_count++;
}

// Returns the chain to having no updates. The sender skips it until the next push, after which a
// client tick from before the reset no longer matches and leads to a keyframe. The old arrays are
// dropped, not freed, as they live in lane arenas.
static void reset_chain(NetFieldChain* ch) {
  memset(ch->ring, 0, sizeof ch->ring);
  ch->update_count = 0;
  ch->member_count = 0;
  ch->member_slots = nullptr;
  ch->member_states = nullptr;
}

// Finishes the writer and copies its bytes to lane memory, followed by 8 zero bytes so that reads
// slightly past the end see defined data. Callers check for overflow first. Null means the lane
// gave no memory.
static u8* copy_out(NetField* f, u32 lane, BitWriter* w) {
  u32 n = bit_writer_finish(w);
  u8* p = (u8*)net_field_lane_alloc(f, lane, (u64)n + 8);
  if (!p) return nullptr;
  memcpy(p, w->buffer, n);
  memset(p + n, 0, 8);
  return p;
}

// Chain r covers slots 64r to 64r + 63, one mask bit each, so slot 70 is bit 6 of chain 1. The new
// members are compared with the stored masks, states and words, both forms of the update are
// written, and only then is the stored side replaced.
void net_field_update_far_chain(NetcodeServer* s, u32 r, u32 tick, u32 lane, Arena* scratch_arena) {
  NetField* f = s->field;
  NetFieldChain* ch = &f->chains[r];
  u64 M = 0, M0 = f->far_masks[r];
  for (u32 b = 0; b < 64; ++b) {
    u64 slot = 64ull * r + b;
    if (slot != 0 && slot <= s->high_water && in_field(s, (u32)slot)) M |= 1ull << b;
  }
  u32 item = ((f->max_words * 44 + 667) >> 3) + 113;
  u32 cap = item * 64;
  u8* dbuf = (u8*)arena_alloc(scratch_arena, cap + 8, 8, 0);
  u8* kbuf = (u8*)arena_alloc(scratch_arena, cap + 8, 8, 0);
  u32 F = 1;
  for (u32 t = 0; t < s->type_count; ++t)
    if (s->types[t].F > F) F = s->types[t].F;
  NetGhostScratch codec = {(u32*)arena_alloc(scratch_arena, 4ull * F, 4, 0), (u32*)arena_alloc(scratch_arena, 4ull * F, 4, 0)};
  // Filled only for bits set in M; the other entries stay uninitialized, so they may be read only
  // under that mask.
  NetFieldFullGhost ghosts[64];
  const u32* old_words[64];
  NetFieldGhostState fresh[64];
  u64 moved = 0, changed = 0;
  for (u32 b = 0; b < 64; ++b) {
    if (!((M >> b) & 1u)) continue;
    u32 slot = 64 * r + b;
    const NetGhostSlot* gs = &s->slots[slot];
    const u32* words = netcode_server_ghost_words_at(s, slot, s->gather_tick);
    u32 W = s->types[gs->type].W;
    ghosts[b].type = gs->type;
    ghosts[b].words = words;
    // Points into the stored words themselves, so these must stay untouched until the delta has
    // been written.
    old_words[b] = &f->far_words[(u64)slot * f->max_words];
    f32 v[3];
    net_field_velocity(s, f, slot, tick, v);
    if ((M0 >> b) & 1u) {
      NetFieldGhostState st = f->far_states[slot];
      if (net_field_coder_refresh(&f->coarse, &st, &s->positions[3ull * slot], v, tick, 0)) {
        // The refresh only decides that a new state is due. The state itself comes from the
        // clamping routine, so old and new members share one form.
        st = net_field_far_state(s, f, slot, tick, v);
        moved |= 1ull << b;
      }
      fresh[b] = st;
      // Missing words count as unchanged, and the copy loop below then keeps the words stored
      // before.
      if (words && memcmp(words, old_words[b], 4ull * W) != 0) changed |= 1ull << b;
    } else {
      // A new member sets neither moved nor changed; its bit in M without one in M0 marks it as
      // new.
      fresh[b] = net_field_far_state(s, f, slot, tick, v);
    }
    ghosts[b].state = fresh[b];
  }
  BitWriter dw, kw;
  bit_writer_init(&dw, dbuf, cap);
  bit_writer_init(&kw, kbuf, cap);
  net_field_write_far_delta(&dw, s, f, M0, M, &f->far_states[64ull * r], ghosts, moved, changed, old_words, tick, &codec);
  net_field_write_far_keyframe(&kw, s, f, M, ghosts, tick, &codec);
  u32 dbits = bit_writer_bits_written(&dw), kbits = bit_writer_bits_written(&kw);
  u8* d = dw.overflow ? nullptr : copy_out(f, lane, &dw);
  u8* k = (d && !kw.overflow) ? copy_out(f, lane, &kw) : nullptr;
  // Nothing half-done is published: with the mask and ring cleared, the next update sees each
  // member as new and starts a fresh chain.
  if (!d || !k) {
    f->far_masks[r] = 0;
    reset_chain(ch);
    return;
  }
  // Runs after the writers because the delta was coded against the old states and words that this
  // loop overwrites.
  for (u32 b = 0; b < 64; ++b) {
    if (!((M >> b) & 1u)) continue;
    u32 slot = 64 * r + b;
    f->far_states[slot] = fresh[b];
    if (ghosts[b].words) memcpy(&f->far_words[(u64)slot * f->max_words], ghosts[b].words, 4ull * s->types[ghosts[b].type].W);
  }
  f->far_masks[r] = M;
  push_update(ch, tick, d, dbits, k, kbits);
}

void net_field_update_tile_chain(NetcodeServer* s, u32 k, u32 tick, u32 lane, Arena* arena);

// Run by each lane with its own number. It first copies a share of the positions into this tick's
// snapshot, then updates its part of the due chains.
void net_field_chains(NetcodeServer* s, u32 tick, u32 lane, u32 lanes) {
  NetField* f = s->field;
  u32 p = f->prep_count & 1u;
  u32 hw = s->high_water;
  // Rounds (hw + 1) / lanes up. With hw = 10 and 4 lanes the share is 3, giving slots 0-2, 3-5,
  // 6-8 and 9-10. With more lanes than slots, the late lanes get an empty range.
  u32 share = (hw + lanes) / lanes;
  u32 from = lane * share, to = (lane + 1) * share < hw + 1 ? (lane + 1) * share : hw + 1;
  // Velocities read the other snapshot, so lanes can compute them while this one is still being
  // filled.
  if (from < to) memcpy(&f->positions[p][3ull * from], &s->positions[3ull * from], 12ull * (to - from));
  Arena* arena = tctx_scratch_arena(nullptr);
  // Due chains dealt out by index; each lane alone writes the chains it takes.
  for (u32 i = lane; i < f->due_count; i += lanes) {
    u32 c = f->due[i];
    TempScope scope;
    // Scratch memory is rewound after each chain, so anything that must outlive the update has to
    // be in lane memory by then.
    temp_scope_begin(&scope, arena);
    if (c < f->far_chains) net_field_update_far_chain(s, c, tick, lane, arena);
    else net_field_update_tile_chain(s, c - f->far_chains, tick, lane, arena);
    temp_scope_end(&scope);
  }
}

// Ignores its lane numbers, and the work changes state shared by all lanes, so it must run on one
// lane only and before the chains phase.
void net_field_prep_phase(NetcodeServer* s, u32, u32) { net_field_prep(s, s->gather_tick); }
void net_field_chains_phase(NetcodeServer* s, u32 lane, u32 lanes) { net_field_chains(s, s->gather_tick, lane, lanes); }

static i32 cell_of(f32 v, f32 origin, f32 per_unit, i32 cells) {
  f32 c = (v - origin) * per_unit;
  // The negated test also sends a NaN to cell 0. Clamping while still in floating point keeps huge
  // values out of the integer conversion.
  if (!(c > 0.0f)) return 0;
  return c >= (f32)(cells - 1) ? cells - 1 : (i32)c;
}

// Tile k stands at column k / tiles_z and row k % tiles_z: with 5 rows, k = 13 is column 2, row 3.
// Members are gathered from the grid, each old state is kept or renewed, and the result is written
// as a delta against the previous member list and as a keyframe.
void net_field_update_tile_chain(NetcodeServer* s, u32 k, u32 tick, u32 lane, Arena* arena) {
  NetField* f = s->field;
  NetFieldChain* ch = &f->chains[f->far_chains + k];
  const SpatialGrid* g = &s->grid;
  u32 tx = k / f->tiles_z, tz = k % f->tiles_z;
  f32 x0 = f->origin[0] + (f32)tx * f->tile_size, z0 = f->origin[2] + (f32)tz * f->tile_size;
  f32 xa = x0 - 1.0f, xb = x0 + f->tile_size + 1.0f, za = z0 - 1.0f, zb = z0 + f->tile_size + 1.0f;
  // Members: ghosts of the field standing in the tile widened by one unit, sorted by slot.
  u32 cap = 64, n = 0;
  u32* slots = (u32*)arena_alloc(arena, 4ull * cap, 4, 0);
  // Without grid cells the member list stays empty, and the update still goes out so that former
  // members are removed.
  if (g->cell_starts && g->cells_x > 0) {
    i32 cx0 = cell_of(xa, g->origin.x, g->cells_per_unit.x, g->cells_x), cx1 = cell_of(xb, g->origin.x, g->cells_per_unit.x, g->cells_x);
    i32 cz0 = cell_of(za, g->origin.z, g->cells_per_unit.z, g->cells_z), cz1 = cell_of(zb, g->origin.z, g->cells_per_unit.z, g->cells_z);
    for (i32 cx = cx0; cx <= cx1; ++cx)
      for (i32 cy = 0; cy < g->cells_y; ++cy)
        for (i32 cz = cz0; cz <= cz1; ++cz) {
          i32 cell = cz + g->cells_z * (cy + g->cells_y * cx);
          for (i32 e = g->cell_starts[cell]; e < g->cell_starts[cell + 1]; ++e) {
            u32 slot = (u32)g->entries[e].id;
            if (slot == 0 || slot > s->high_water || !in_field(s, slot)) continue;
            const f32* p = &s->positions[3ull * slot];
            // Grid cells can reach past the widened tile, so the exact position decides. The upper
            // edges are exclusive.
            if (p[0] < xa || p[0] >= xb || p[2] < za || p[2] >= zb) continue;
            if (n == cap) {
              u32* grown = (u32*)arena_alloc(arena, 8ull * cap, 4, 0);
              memcpy(grown, slots, 4ull * cap);
              slots = grown, cap *= 2;
            }
            slots[n++] = slot;
          }
        }
  }
  // Slots are unique in the grid; a plain sort keeps them ascending.
  for (u32 i = 1; i < n; ++i) {
    u32 v = slots[i], j = i;
    while (j > 0 && slots[j - 1] > v) slots[j] = slots[j - 1], --j;
    slots[j] = v;
  }
  // One block holds the slots and, from the next multiple of 8, the states: with 3 members the
  // states start at byte 16. Both arrays therefore live equally long.
  u8* mem = (u8*)net_field_lane_alloc(f, lane, 32ull * n + 16);
  if (!mem) {
    reset_chain(ch);
    return;
  }
  u32* member_slots = (u32*)mem;
  NetFieldGhostState* states = (NetFieldGhostState*)(mem + ((4ull * n + 7) & ~7ull));
  memcpy(member_slots, slots, 4ull * n);
  // Corner of the tile in fine units, moved out by the margin. With 1024 units per tile, a margin
  // of 64 and tx = 2, bx is 1984; 11 tile bits then cover qx from 1984 to 4031.
  i32 bx = (i32)(tx * f->units_per_tile) - (i32)f->tile_margin, bz = (i32)(tz * f->units_per_tile) - (i32)f->tile_margin;
  i64 hi = (1ll << f->tile_bits) - 1;
  for (u32 i = 0, j = 0; i < n; ++i) {
    u32 slot = member_slots[i];
    while (j < ch->member_count && ch->member_slots[j] < slot) j++;
    f32 v[3];
    net_field_velocity(s, f, slot, tick, v);
    const f32* p = &s->positions[3ull * slot];
    if (j < ch->member_count && ch->member_slots[j] == slot) {
      // Works on a copy, since the delta writer still needs the old state.
      NetFieldGhostState st = ch->member_states[j];
      i64 ox = (i64)st.qx - bx, oz = (i64)st.qz - bz;
      // A state can predict well while its base position lies outside the range the tile's bits
      // can hold; it must then be renewed regardless of error.
      int force = ox < 0 || ox > hi || oz < 0 || oz > hi;
      net_field_coder_refresh(&f->fine, &st, p, v, tick, force);
      states[i] = st;
    } else {
      states[i] = net_field_quantize(&f->fine, p, v, tick);
    }
  }
  // Allows 48 bytes for each new and each former member, since the delta also covers those that
  // left.
  u32 wcap = (n + ch->member_count) * 48 + 64;
  u8* dbuf = (u8*)arena_alloc(arena, wcap + 8, 8, 0);
  u8* kbuf = (u8*)arena_alloc(arena, wcap + 8, 8, 0);
  BitWriter dw, kw;
  bit_writer_init(&dw, dbuf, wcap);
  bit_writer_init(&kw, kbuf, wcap);
  net_field_write_mid_delta(&dw, &s->codebook, f, tx, tz, ch->member_slots, ch->member_states, ch->member_count,
                            member_slots, states, n, tick);
  net_field_write_mid_keyframe(&kw, &s->codebook, f, tx, tz, member_slots, states, n, tick);
  u32 dbits = bit_writer_bits_written(&dw), kbits = bit_writer_bits_written(&kw);
  u8* d = dw.overflow ? nullptr : copy_out(f, lane, &dw);
  u8* kb = (d && !kw.overflow) ? copy_out(f, lane, &kw) : nullptr;
  if (!d || !kb) {
    reset_chain(ch);
    return;
  }
  // The chain switches to the new arrays only now, because the delta was written against the old
  // ones.
  ch->member_count = n;
  ch->member_slots = member_slots;
  ch->member_states = states;
  push_update(ch, tick, d, dbits, kb, kbits);
}
