// The field's chain readers on the client: ghost lists (births and deaths), far chains (64 slots
// of coarse states and component words) and mid-tile chains (the members of one tile with fine
// states), applied to the per-slot records only once a whole update decoded.
#include <string.h>

#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_field_client.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_thread_context.h"

// Tick 0 is skipped as it means "none": 4 back from 4 lands on 0 and becomes 0xFFFFFFFF.
static inline u32 tick_step_back(u32 t, u32 n) {
  u32 r = t - n;
  if (n != 0 && (r == 0 || r > t)) r--;
  return r;
}

static inline u32 field_read(BitReader* r, const NetCodebook* cb, u32 n) {
  const NetCodebookClass* e = cb ? cb->global_slots[NET_GLOBAL_CLASSES_1 + n] : nullptr;
  return net_code_read(r, e);
}

// The in_touched flag also bounds the list: touched has one element per slot and would overflow if
// a slot could enter twice.
void net_field_client_mark(NetFieldClient* f, u32 slot) {
  NetFieldFarGhost* g = &f->ghosts[slot];
  if (g->in_touched) return;
  g->in_touched = 1;
  f->touched[f->touched_count++] = slot;
}

// The stride, with its minimum of 1, must match the allocation in net_field_client_config.
static u32* words_of(const NetcodeClient* c, NetFieldClient* f, u32 slot) {
  return f->ghost_words + (u64)slot * (c->max_state_words ? c->max_state_words : 1);
}

// The states follow room for member_capacity slots, not member_count, rounded up to 8 bytes:
// capacity 11 gives 44, so they start at byte 48. Changing the capacity without a new block would
// move them.
NetFieldGhostState* net_field_row_states(NetFieldRow* row) {
  u64 at = ((u64)row->member_capacity * 4 + 7) & ~7ull;
  return (NetFieldGhostState*)((u8*)row->members + at);
}

// Keeps up to three states in a ring with the newest at head. A state with the head's tick
// replaces it, and a newer one advances head, from 2 back to 0.
void net_field_history_push(NetFieldGhostState* samples, u8* head, u8* count, const NetFieldGhostState* s) {
  if (*count == 0) {
    samples[0] = *s;
    *head = 0;
    *count = 1;
    return;
  }
  i32 d = net_tick_diff(s->tick, samples[*head].tick);
  if (d == 0) {
    samples[*head] = *s;
  } else if (d > 0) {
    *head = (u8)((*head + 1) % 3);
    samples[*head] = *s;
    if (*count < 3) (*count)++;
  } else {
    // A state older than the head restarts the history, so the ring never holds ticks out of
    // order.
    samples[0] = *s;
    *head = 0;
    *count = 1;
  }
}

// Reads a full state in the order the bits arrive: x and z as plain offsets of fixed width from
// the base, then height and velocities as coded signed numbers. Far chains pass a zero base,
// mid-tile chains the corner of their tile.
NetFieldGhostState net_field_read_state(BitReader* r, const NetCodebook* cb, u32 tick, const i32 b[3], u32 wx,
                                        u32 wz) {
  NetFieldGhostState s = {};
  s.qx = (i32)((u32)b[0] + (u32)bit_reader_read_u64(r, wx));
  s.qz = (i32)((u32)b[2] + (u32)bit_reader_read_u64(r, wz));
  s.qy = b[1] + net_unzz(field_read(r, cb, NET_FC_Y));
  s.vx = net_unzz(field_read(r, cb, NET_FC_VX));
  s.vz = net_unzz(field_read(r, cb, NET_FC_VZ));
  s.vy = bit_reader_read(r, 1) ? net_unzz(field_read(r, cb, NET_FC_VY)) : 0;
  // An age is in the stream only for a moving ghost, so the test must stay exactly this or later
  // reads shift. At tick 100 an age of 4 dates the state 96; a resting one simply takes 100.
  s.tick = (s.vx || s.vy || s.vz) ? tick_step_back(tick, field_read(r, cb, NET_FC_AGE)) : tick;
  return s;
}

// Moves the old state forward by its old velocity to the new tick and adds the coded errors: a
// prediction of 500 with ex -2 gives 498. One bit tells whether height and vertical velocity carry
// corrections. The result is built in a local, so callers may overwrite the state they pass as the
// old one.
NetFieldGhostState net_field_read_state_delta(BitReader* r, const NetCodebook* cb, const NetFieldGhostState* o,
                                              u32 tick, u32 shift) {
  i32 n = net_tick_diff(tick, o->tick);
  i32 ex = net_unzz(field_read(r, cb, NET_FC_EX));
  i32 ez = net_unzz(field_read(r, cb, NET_FC_EZ));
  i32 dvx = net_unzz(field_read(r, cb, NET_FC_DVX));
  i32 dvz = net_unzz(field_read(r, cb, NET_FC_DVZ));
  i32 ey = 0, dvy = 0;
  if (bit_reader_read(r, 1)) {
    ey = net_unzz(field_read(r, cb, NET_FC_EY));
    dvy = net_unzz(field_read(r, cb, NET_FC_DVY));
  }
  NetFieldGhostState s;
  s.qx = (i32)(net_field_predict(o->qx, o->vx, n, shift) + ex);
  s.qy = (i32)(net_field_predict(o->qy, o->vy, n, shift) + ey);
  s.qz = (i32)(net_field_predict(o->qz, o->vz, n, shift) + ez);
  s.vx = o->vx + dvx;
  s.vy = o->vy + dvy;
  s.vz = o->vz + dvz;
  s.tick = tick;
  return s;
}

// Component words through the ghost codec against a baseline (zeros when null).
static bool read_words(NetcodeClient* c, Arena* arena, u32 type, BitReader* r, const u32* against, u32* out) {
  const NetGhostCodec* codec = &c->ghost_types[type];
  // A type without state words has nothing in the stream, so no bits may be read for it.
  if (!codec->W) return true;
  u32* zeros = nullptr;
  if (!against) zeros = (u32*)arena_alloc(arena, 4ull * codec->W, 16, 1);
  NetGhostBaselines bl = {};
  bl.baseline = against ? against : zeros;
  // The scratch arrays come from the caller's arena and go away when the caller ends its temporary
  // scope.
  NetGhostScratch scratch;
  u32 F = codec->F ? codec->F : 1;
  scratch.mask = (u32*)arena_alloc(arena, 4ull * F, 16, 1);
  scratch.predicted = (u32*)arena_alloc(arena, 4ull * F, 16, 1);
  return net_ghost_decode_delta(codec, 4, &bl, r, out, &scratch) && !r->overflow;
}

// Tells which components a ghost has: from its first word if the type stores presence there,
// otherwise the type's full set.
static u32 presence_of(const NetcodeClient* c, u32 type, const u32* words) {
  const NetGhostCodec* codec = &c->ghost_types[type];
  return codec->presence_word && codec->W ? words[0] : codec->all_components;
}

// Reads births, then deaths. Each one is written to its slot as soon as it decodes, and the tick
// tests make a repeated list pass over what was already applied.
bool net_field_client_ghost_list(NetcodeClient* c, NetFieldClient* f, BitReader* r, u32 T) {
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32 W = c->max_state_words ? c->max_state_words : 1;
  u32* words = (u32*)arena_alloc(arena, 4ull * W, 16, 1);
  static const i32 zero[3] = {0, 0, 0};
  bool ok = true;
  u32 births = net_v1_read(r);
  for (u32 i = 0; i < births && ok; ++i) {
    u32 slot = net_v1_read(r);
    u32 type = net_v1_read(r);
    if (r->overflow || slot == 0 || slot > c->max_ghosts || type >= c->ghost_type_count) {
      ok = false;
      break;
    }
    NetFieldGhostState st = net_field_read_state(r, &c->codebook, T, zero, f->coarse_x_bits, f->coarse_z_bits);
    // The whole stride is copied to the slot later, so words left by a previous birth with a
    // larger type must be cleared first.
    memset(words, 0, 4ull * W);
    if (!read_words(c, arena, type, r, nullptr, words)) {
      ok = false;
      break;
    }
    NetFieldFarGhost* g = &f->ghosts[slot];
    // The birth was read in full before this test, so skipping it leaves the reader at the next
    // one. With a death at tick 100, a list of tick 100 is ignored and one of 101 starts a new
    // life.
    if ((g->spawn_tick && net_tick_diff(T, g->spawn_tick) <= 0) || (g->death_tick && net_tick_diff(T, g->death_tick) <= 0))
      continue;
    // An entity built for the slot's earlier ghost must be made anew.
    g->rebuild = g->entity && g->has_state;
    g->spawn_tick = T;
    g->death_tick = 0;
    g->type = type;
    g->has_state = 1;
    g->listed = 1;
    g->words_dirty = 1;
    // The former ghost's samples and tile must not carry over, or the new one would be placed from
    // them.
    g->far_count = g->tile_count = 0;
    g->tile_row = 0;
    g->left_tick = 0;
    memcpy(words_of(c, f, slot), words, 4ull * W);
    net_field_history_push(g->far_samples, &g->far_head, &g->far_count, &st);
    net_field_client_mark(f, slot);
  }
  if (ok) {
    u32 deaths = net_v1_read(r);
    u32 slot = 0;
    for (u32 i = 0; i < deaths; ++i) {
      // Slots are coded as gaps from the previous death: 5 and then 3 mean slots 5 and 8.
      slot += net_v1_read(r);
      u32 age = net_v1_read(r);
      if (r->overflow || slot == 0 || slot > c->max_ghosts) {
        ok = false;
        break;
      }
      u32 spawn = tick_step_back(T, age);
      NetFieldFarGhost* g = &f->ghosts[slot];
      // The spawn tick identifies which ghost died: at tick 100 an age of 40 means the one born at
      // 60. If the slot already holds a later ghost, the death is not for it. A spawn tick of 0 is
      // unknown and accepts the death.
      if (g->death_tick == 0 && (g->spawn_tick == 0 || g->spawn_tick == spawn)) {
        g->death_tick = T;
        g->spawn_tick = spawn;
        g->listed = 0;
        net_field_client_mark(f, slot);
      }
    }
  }
  temp_scope_end(&scope);
  return ok && !r->overflow;
}

// The death of a slot's incarnation at tick T without a ghost list (a keyframe no longer lists it).
static void retire(NetFieldClient* f, u32 slot, u32 T) {
  NetFieldFarGhost* g = &f->ghosts[slot];
  g->in_far_chain = 0;
  g->left_tick = T;
  // A death tick already known from a ghost list is kept.
  if (g->death_tick == 0) {
    g->death_tick = T;
    g->listed = 0;
  }
  net_field_client_mark(f, slot);
}

// Decodes into scratch arrays first: the mask of listed slots, full records for new ghosts, then
// for a delta the changed states and the changed words. Ghost records and the row are written only
// after everything decoded, so a failed update leaves the row at its old tick.
bool net_field_client_far_chain(NetcodeClient* c, NetFieldClient* f, BitReader* r, u32 row, u32 T, bool keyframe,
                                u32 B) {
  NetFieldRow* rw = &f->rows[row];
  if (rw->tick && net_tick_diff(T, rw->tick) <= 0) return true;
  u64 old_mask = 0, new_mask;
  if (keyframe) {
    new_mask = bit_reader_read_u64(r, 64);
  } else {
    // A delta describes changes from one exact tick. If the row is at 90 and the base is 92, the
    // changes between are unknown, so a refresh is asked for and nothing is applied.
    if (B != rw->tick) {
      net_field_client_mark_row(f, row);
      return true;
    }
    old_mask = rw->mask;
    new_mask = bit_reader_read(r, 1) ? bit_reader_read_u64(r, 64) : old_mask;
  }
  if (r->overflow) return false;
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32 W = c->max_state_words ? c->max_state_words : 1;
  NetFieldGhostState* states = (NetFieldGhostState*)arena_alloc(arena, sizeof(NetFieldGhostState) * 64, 16, 1);
  u32* types = (u32*)arena_alloc(arena, 4 * 64, 16, 1);
  u32* words = (u32*)arena_alloc(arena, 4ull * 64 * W, 16, 1);
  static const i32 zero[3] = {0, 0, 0};
  u64 moved = 0, fresh = 0;
  bool ok = true;
  for (u32 b = 0; b < 64 && ok; ++b) {
    if (!((new_mask >> b) & 1u)) continue;
    // Bit 5 of row 2 is slot 133. Bit 0 of row 0 would be slot 0, which is not a ghost.
    u64 s = 64ull * row + b;
    if (s == 0 || s > c->max_ghosts) {
      ok = false;
      break;
    }
    NetFieldFarGhost* g = &f->ghosts[s];
    // Ghosts in both masks start from what is stored, and the passes below change only those the
    // update names. In a keyframe old_mask is 0, so every ghost is read in full.
    if ((old_mask >> b) & 1u) {
      types[b] = g->type;
      if (g->far_count) states[b] = g->far_samples[g->far_head];
      memcpy(words + (u64)b * W, words_of(c, f, (u32)s), 4ull * W);
      continue;
    }
    fresh |= 1ull << b;
    u32 type = net_v1_read(r);
    if (r->overflow || type >= c->ghost_type_count) {
      ok = false;
      break;
    }
    types[b] = type;
    states[b] = net_field_read_state(r, &c->codebook, T, zero, f->coarse_x_bits, f->coarse_z_bits);
    ok = read_words(c, arena, type, r, nullptr, words + (u64)b * W);
  }
  if (ok && !keyframe) {
    u64 kept = new_mask & old_mask;
    // The first pass reads state deltas, the second word deltas, each with its own count and
    // starting again from bit 0.
    for (u32 pass = 0; pass < 2 && ok; ++pass) {
      u32 n = net_v1_read(r);
      u32 b = 0;
      for (u32 i = 0; i < n && ok; ++i) {
        u32 skip = net_v1_read(r);
        // Pass over `skip` kept ghosts from b, then take the next kept one.
        u32 passed = 0;
        // With kept bits 1, 4 and 6, a skip of 1 passes bit 1 and stops at 4; the next search
        // starts at 5, so a skip of 0 takes 6.
        while (b < 64 && (!((kept >> b) & 1u) || passed < skip)) {
          if ((kept >> b) & 1u) passed++;
          b++;
        }
        if (b >= 64 || r->overflow) {
          ok = false;
          break;
        }
        if (pass == 0) {
          states[b] = net_field_read_state_delta(r, &c->codebook, &states[b], T, f->coarse_shift);
          moved |= 1ull << b;
        } else {
          u32* w = words + (u64)b * W;
          // The decoder writes into w, so the words it decodes against need their own copy.
          u32* before = (u32*)arena_alloc(arena, 4ull * W, 16, 0);
          memcpy(before, w, 4ull * W);
          ok = read_words(c, arena, types[b], r, before, w);
        }
        b++;
      }
    }
  }
  ok = ok && !r->overflow;
  if (ok) {
    // Slots the update no longer lists leave their chain; a keyframe, the recovery after a lost
    // delta, also ends them, since no delta will ever tell of their leaving again.
    u64 gone = keyframe ? rw->mask & ~new_mask : old_mask & ~new_mask;
    for (u32 b = 0; b < 64; ++b) {
      if (!((gone >> b) & 1u)) continue;
      u32 s = (u32)(64ull * row + b);
      if (s == 0 || s > c->max_ghosts) continue;
      NetFieldFarGhost* g = &f->ghosts[s];
      // In a delta, leaving the chain is not a death: the ghost only loses in_far_chain and gets
      // its left_tick.
      if (keyframe && g->in_far_chain) {
        retire(f, s, T);
      } else if (g->in_far_chain) {
        g->in_far_chain = 0;
        g->left_tick = T;
        net_field_client_mark(f, s);
      }
    }
    for (u32 b = 0; b < 64; ++b) {
      if (!((new_mask >> b) & 1u)) continue;
      u32 s = (u32)(64ull * row + b);
      NetFieldFarGhost* g = &f->ghosts[s];
      // A chain newer than the death that still lists the slot means it holds another ghost. Its
      // spawn tick stays unknown until a ghost list brings it. A chain no newer than the death
      // leaves it dead, and no state is pushed below.
      if (g->death_tick && net_tick_diff(T, g->death_tick) > 0) {
        g->spawn_tick = 0;
        g->death_tick = 0;
        if (g->entity) g->rebuild = 1;
      }
      u32* stored = words_of(c, f, s);
      const u32* w = words + (u64)b * W;
      const NetGhostCodec* codec = &c->ghost_types[types[b]];
      bool type_changed = g->has_state && g->type != types[b];
      if (!g->has_state || type_changed || memcmp(stored, w, 4ull * codec->W) != 0) {
        // Both word sets are compared here because the copy below overwrites the old one. Ordinary
        // word changes only set words_dirty; a change of type or components also puts the slot on
        // the touched list.
        bool presence_changed = g->has_state && !type_changed &&
                                presence_of(c, g->type, stored) != presence_of(c, types[b], w);
        memcpy(stored, w, 4ull * W);
        g->words_dirty = 1;
        if (!g->has_state || type_changed || presence_changed) net_field_client_mark(f, s);
        if (type_changed && g->entity) g->rebuild = 1;
        g->type = types[b];
        g->has_state = 1;
      }
      if (g->death_tick == 0) {
        if (!g->in_far_chain) {
          g->in_far_chain = 1;
          g->left_tick = 0;
          net_field_client_mark(f, s);
        }
        if (g->spawn_tick && net_tick_diff(T, g->spawn_tick) > 0) g->listed = 0;
        // A keyframe's old mask counts as empty: every ghost in it is new.
        if (keyframe || ((fresh | moved) >> b) & 1u || g->far_count == 0) {
          net_field_history_push(g->far_samples, &g->far_head, &g->far_count, &states[b]);
          net_field_client_mark(f, s);
        }
      }
    }
    // The tick and mask become the base the next delta must name. Clearing needs_refresh lets
    // net_field_client_update drop the row from its list.
    rw->tick = T;
    rw->mask = new_mask;
    rw->needs_refresh = 0;
  }
  temp_scope_end(&scope);
  return ok;
}

// Rebuilds a tile's member list from those that stay, those that moved and those that are new,
// then merges them by slot. The order and the positions in the list are part of the format, since
// the next delta refers to members by index.
bool net_field_client_tile_chain(NetcodeClient* c, NetFieldClient* f, BitReader* r, u32 row, u32 T, bool keyframe,
                                 u32 B) {
  NetFieldRow* rw = &f->rows[row];
  if (rw->tick && net_tick_diff(T, rw->tick) <= 0) return true;
  if (!keyframe && B != rw->tick) {
    net_field_client_mark_row(f, row);
    return true;
  }
  // With 16 far chains and tiles_z 10, row 39 is tile 23, so tx is 2 and tz is 3. With 100 units
  // per tile and a margin of 8 the base is 192, 292; the margin lets an unsigned offset reach
  // slightly below the tile's edge.
  u32 t = row - f->far_chain_count;
  u32 tx = t / f->tiles_z, tz = t % f->tiles_z;
  i32 base[3] = {(i32)(tx * f->units_per_tile) - (i32)f->tile_margin, 0,
                 (i32)(tz * f->units_per_tile) - (i32)f->tile_margin};
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32 old_count = rw->member_count;
  // Both pointers lead into the row's own block, which therefore must stay until the last read of
  // the old list.
  const u32* old_slots = rw->members;
  NetFieldGhostState* old_states = old_count ? net_field_row_states(rw) : nullptr;
  // Staying members (all of the old list in a delta, none in a keyframe).
  u32 stay_cap = keyframe ? 1 : old_count + 1;
  u32* stay = (u32*)arena_alloc(arena, 4ull * stay_cap, 16, 0);
  NetFieldGhostState* stay_state = (NetFieldGhostState*)arena_alloc(arena, sizeof(NetFieldGhostState) * stay_cap, 16, 0);
  u8* stay_moved = (u8*)arena_alloc(arena, stay_cap, 16, 1);
  u8* left = (u8*)arena_alloc(arena, (u64)old_count + 1, 16, 1);
  u32 stay_count = 0;
  bool ok = true;
  if (!keyframe) {
    u32 n_left = net_v1_read(r);
    u32 next = 0;
    for (u32 i = 0; i < n_left && ok; ++i) {
      // Each number counts the members passed over since the last one: 2, 0, 3 name the indices 2,
      // 3 and 7.
      u64 idx = (u64)next + net_v1_read(r);
      if (r->overflow || idx >= old_count) {
        ok = false;
        break;
      }
      left[idx] = 1;
      next = (u32)idx + 1;
    }
    for (u32 i = 0; i < old_count && ok; ++i)
      if (!left[i]) {
        stay[stay_count] = old_slots[i];
        stay_state[stay_count++] = old_states[i];
      }
    u32 n_moved = ok ? net_v1_read(r) : 0;
    u32 at = 0;
    for (u32 i = 0; i < n_moved && ok; ++i) {
      // These indices count within the staying members, after removal: if 7 left the list 4, 7, 9,
      // index 1 means slot 9.
      u64 k = (u64)at + net_v1_read(r);
      if (r->overflow || k >= stay_count) {
        ok = false;
        break;
      }
      stay_state[k] = net_field_read_state_delta(r, &c->codebook, &stay_state[k], T, f->fine_shift);
      stay_moved[k] = 1;
      at = (u32)k + 1;
    }
  }
  u32 n_new = ok ? net_v1_read(r) : 0;
  // The count sizes the allocations below, so it is bounded first.
  if (r->overflow || n_new > c->max_ghosts) ok = false;
  u32* add = nullptr;
  NetFieldGhostState* add_state = nullptr;
  if (ok) {
    add = (u32*)arena_alloc(arena, 4ull * (n_new + 1), 16, 0);
    add_state = (NetFieldGhostState*)arena_alloc(arena, sizeof(NetFieldGhostState) * (n_new + 1), 16, 0);
    u32 slot = 0;
    for (u32 i = 0; i < n_new; ++i) {
      u32 gap = net_v1_read(r);
      // Slots must strictly ascend, as the merge and the keyframe comparison rely on it. Only the
      // first gap is a slot number by itself; a later gap of 0 would repeat a slot.
      if (i > 0 && gap == 0) {
        ok = false;
        break;
      }
      u64 s = (u64)slot + gap;
      if (r->overflow || s == 0 || s > c->max_ghosts) {
        ok = false;
        break;
      }
      slot = (u32)s;
      add[i] = slot;
      add_state[i] = net_field_read_state(r, &c->codebook, T, base, f->tile_bits, f->tile_bits);
      // The age has been read from the stream either way, but in a delta a new member's state is
      // dated T.
      if (!keyframe) add_state[i].tick = T;
    }
  }
  ok = ok && !r->overflow;
  if (ok) {
    u32 total = stay_count + n_new;
    u32* slots = (u32*)arena_alloc(arena, 4ull * (total + 1), 16, 0);
    NetFieldGhostState* states = (NetFieldGhostState*)arena_alloc(arena, sizeof(NetFieldGhostState) * (total + 1), 16, 0);
    u8* changed = (u8*)arena_alloc(arena, total + 1, 16, 0);
    u32 i = 0, j = 0, n = 0;
    // Merges two ascending lists into one: staying 4 and 9 with a new 6 give 4, 6, 9. The changed
    // flags travel along, so unmoved members are not pushed as new samples.
    while (i < stay_count || j < n_new) {
      if (j < n_new && (i >= stay_count || add[j] <= stay[i])) {
        slots[n] = add[j], states[n] = add_state[j], changed[n++] = 1, ++j;
      } else {
        slots[n] = stay[i], states[n] = stay_state[i], changed[n++] = stay_moved[i], ++i;
      }
    }
    // Members that left, and in a keyframe every former member it no longer lists, lose the tile.
    u32 row1 = row + 1;
    for (u32 k = 0, m = 0; k < old_count; ++k) {
      bool gone = keyframe ? true : left[k] != 0;
      // Both lists ascend, so m only moves forward and one walk finds every former member missing
      // from the keyframe.
      if (keyframe) {
        while (m < n && slots[m] < old_slots[k]) ++m;
        gone = !(m < n && slots[m] == old_slots[k]);
      }
      // Another tile may have taken the ghost over already; its hold must not be cleared from
      // here.
      if (gone && f->ghosts[old_slots[k]].tile_row == row1) {
        f->ghosts[old_slots[k]].tile_row = 0;
        net_field_client_mark(f, old_slots[k]);
      }
    }
    // The old block is released only now, after the loop above made the last use of old_slots.
    // Growth leaves room to spare: 20 members get a capacity of 38.
    if (rw->member_capacity < n) {
      u32 cap = n + n / 2 + 8;
      u64 bytes = (((u64)cap * 4 + 7) & ~7ull) + sizeof(NetFieldGhostState) * cap;
      u32* mem = (u32*)net_client_alloc(c, bytes);
      net_client_release(c, rw->members);
      rw->members = mem;
      rw->member_capacity = cap;
    }
    if (n) {
      memcpy(rw->members, slots, 4ull * n);
      memcpy(net_field_row_states(rw), states, sizeof(NetFieldGhostState) * n);
    }
    for (u32 k = 0; k < n; ++k) {
      NetFieldFarGhost* g = &f->ghosts[slots[k]];
      // A dead ghost gets no sample, yet it stays in the stored list so that later indices still
      // count it.
      if (g->death_tick != 0) continue;
      // A ghost held by another tile stays there until that tile has been silent for more than
      // tile_period ticks. With a period of 4 and a last update at 100, tick 104 is refused and
      // 105 takes it over.
      if (g->tile_row && g->tile_row != row1 && net_tick_diff(T, g->tile_tick) <= (i32)f->tile_period) continue;
      // A ghost new to this tile needs a sample even if it did not move. Unchanged members keep
      // their old one.
      if (g->tile_row != row1 || changed[k] || g->tile_count == 0) {
        net_field_history_push(g->tile_samples, &g->tile_head, &g->tile_count, &states[k]);
        net_field_client_mark(f, slots[k]);
      }
      g->tile_row = row1;
      // Renewed without a new sample too, so a resting ghost does not look abandoned to other
      // tiles.
      g->tile_tick = T;
    }
    rw->tick = T;
    rw->member_count = n;
    rw->needs_refresh = 0;
  }
  temp_scope_end(&scope);
  return ok;
}
