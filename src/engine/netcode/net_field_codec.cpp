// The field message and the coding of chain updates.
#include "engine/netcode/net_field_codec.h"

#include <string.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"

// Turns field updates into bits in two layers. The payload writers code keyframes, deltas and
// ghost lists into a BitWriter from ghost states, masks and slot lists, and
// net_field_message_entry takes such a payload as finished bytes and frames it inside a message. A
// message runs begin, then entries, then close; NetFieldMessage carries the previous row and the
// entry count between those calls, so entry order affects the bits. Deltas store only the error
// against net_field_predict, so a decoder has to repeat the same integer arithmetic from the same
// old state.
void net_field_put(BitWriter* w, const NetCodebook* cb, u32 n, u32 v) {
  const NetCodebookClass* e = cb ? cb->global_slots[NET_GLOBAL_CLASSES_1 + n] : nullptr;
  net_code_write(w, e, v);
}

static inline void put_f32(BitWriter* w, f32 v) {
  u32 bits;
  memcpy(&bits, &v, 4);
  bit_writer_write(w, bits, 32);
}

// Fixed layout without codebook or presence bits: 8 values of 32 bits, 4 of 16, 5 of 5 and a last
// 16 give 361 bits, the value of NET_FIELD_CONFIG_BITS. A changed width or field must change that
// constant too.
void net_field_write_config(BitWriter* w, const NetField* f) {
  for (u32 k = 0; k < 3; ++k) put_f32(w, f->origin[k]);
  put_f32(w, f->fine_step);
  put_f32(w, f->coarse_step);
  put_f32(w, f->tile_size);
  bit_writer_write(w, f->far_chains, 32);
  bit_writer_write(w, f->units_per_tile, 32);
  bit_writer_write(w, f->tiles_x, 16);
  bit_writer_write(w, f->tiles_z, 16);
  bit_writer_write(w, f->tile_period, 16);
  bit_writer_write(w, f->far_period, 16);
  bit_writer_write(w, f->fine.velocity_shift, 5);
  bit_writer_write(w, f->coarse.velocity_shift, 5);
  bit_writer_write(w, f->coarse_x_bits, 5);
  bit_writer_write(w, f->coarse_z_bits, 5);
  bit_writer_write(w, f->tile_bits, 5);
  bit_writer_write(w, f->tile_margin, 16);
}

void net_field_message_begin(NetFieldMessage* m, BitWriter* w, const NetField* f, u32 sequence, u32 tick,
                             bool with_config) {
  memset(m, 0, sizeof *m);
  m->writer = w;
  m->tick = tick;
  bit_writer_write(w, 6, 8);
  bit_writer_write(w, sequence, 32);
  bit_writer_write(w, tick, 32);
  bit_writer_write(w, with_config ? 1 : 0, 1);
  if (with_config) net_field_write_config(w, f);
  // The count has to start on a byte boundary because close patches it in the buffer as two whole
  // bytes. In a fresh writer without the configuration, 8 + 32 + 32 + 1 = 73 bits are padded to
  // 80, so the count sits at byte 10.
  m->count_at = bit_writer_finish(w);
  bit_writer_write(w, 0, 16);
}

u32 net_field_message_entry(NetFieldMessage* m, u32 kind, u32 row, u32 entry_tick, u32 base_tick, const u8* bytes,
                            u32 bits) {
  BitWriter* w = m->writer;
  // Rounds up: 20000 bits give 3 parts of 8000, 8000 and 4000. An empty payload still makes one
  // entry, with length 0.
  u32 parts = bits > NET_FIELD_PART_BITS ? (bits + NET_FIELD_PART_BITS - 1) / NET_FIELD_PART_BITS : 1;
  for (u32 p = 0; p < parts; ++p) {
    bit_writer_write(w, kind, 2);
    if (kind != NET_FIELD_GHOST_LIST) {
      // Rows are coded as signed steps from the previous entry, the first from 0. Later parts of
      // the same update therefore write a step of 0. Ghost lists carry no row and leave
      // previous_row untouched.
      net_v1_write(w, net_zz((i32)(row - m->previous_row)));
      m->previous_row = row;
    }
    i32 age = net_tick_diff(m->tick, entry_tick);
    net_v1_write(w, age > 0 ? (u32)age : 0u);
    if (kind == NET_FIELD_DELTA) {
      i32 distance = net_tick_diff(entry_tick, base_tick);
      net_v1_write(w, distance > 0 ? (u32)distance : 0u);
    }
    u32 part_bits = parts == 1 ? bits : (p + 1 < parts ? NET_FIELD_PART_BITS : bits - p * NET_FIELD_PART_BITS);
    bit_writer_write(w, parts > 1 ? 1 : 0, 1);
    if (parts > 1) {
      net_v1_write(w, p);
      net_v1_write(w, parts);
      net_v1_write(w, bits);
    }
    net_v1_write(w, part_bits);
    // A part starts at p * 1000 bytes, which works only while NET_FIELD_PART_BITS is a multiple of
    // 8. The last byte may be partly used; part_bits written before it tells how much counts.
    bit_writer_write_bytes(w, bytes + (u64)p * (NET_FIELD_PART_BITS / 8), (part_bits + 7) / 8);
    m->entries++;
  }
  // On overflow, entries and previous_row have already advanced, so the message state no longer
  // matches what fitted.
  return w->overflow ? 0 : parts;
}

u32 net_field_message_close(NetFieldMessage* m, u8* buffer) {
  u32 n = bit_writer_finish(m->writer);
  // Must come before the patch: after an overflow nothing is stored in the buffer.
  if (n == 0) return 0;
  buffer[m->count_at] = (u8)(m->entries & 0xFF);
  buffer[m->count_at + 1] = (u8)(m->entries >> 8);
  return n;
}

// ---------------------------------------------------------------------------------------------
// States

i64 net_field_predict(i32 q, i32 v, i32 ticks, u32 shift) {
  // Adds half a unit so the shift rounds to nearest; shift 0 needs its own case because shift - 1
  // would wrap. With q 100, v 5, 3 ticks and shift 2, (2 + 15) >> 2 = 4 gives 104. The 64-bit
  // product keeps long gaps from overflowing.
  i64 r = shift ? (i64)1 << (shift - 1) : 0;
  return (i64)q + ((r + (i64)v * ticks) >> shift);
}

void net_field_write_full_state(BitWriter* w, const NetCodebook* cb, const NetFieldGhostState* st, const i32 b[3],
                                u32 wx, u32 wz, u32 tick) {
  // Only the low wx and wz bits of the offset survive, so an offset outside the range wraps: -3 in
  // 10 bits becomes 1021. The base and width must be chosen so that the offset fits.
  u64 mx = wx >= 32 ? 0xFFFFFFFFull : ((1ull << wx) - 1), mz = wz >= 32 ? 0xFFFFFFFFull : ((1ull << wz) - 1);
  bit_writer_write_u64(w, (u64)(u32)(st->qx - b[0]) & mx, wx);
  bit_writer_write_u64(w, (u64)(u32)(st->qz - b[2]) & mz, wz);
  net_field_put(w, cb, NET_FC_Y, net_zz(st->qy - b[1]));
  net_field_put(w, cb, NET_FC_VX, net_zz(st->vx));
  net_field_put(w, cb, NET_FC_VZ, net_zz(st->vz));
  bit_writer_write(w, st->vy != 0 ? 1 : 0, 1);
  if (st->vy != 0) net_field_put(w, cb, NET_FC_VY, net_zz(st->vy));
  // A ghost at rest has the same position at every tick, so its age is left out; a decoder knows
  // this from the three velocities already read.
  if (st->vx || st->vy || st->vz) {
    i32 age = net_tick_diff(tick, st->tick);
    net_field_put(w, cb, NET_FC_AGE, age > 0 ? (u32)age : 0u);
  }
}

void net_field_write_state_delta(BitWriter* w, const NetCodebook* cb, const NetFieldGhostState* o,
                                 const NetFieldGhostState* n, u32 shift) {
  // The tick distance shapes the prediction but is not written here, so a decoder must learn it
  // elsewhere. If the prediction is 104 and the new position 105, just the error 1 is sent.
  i32 ticks = net_tick_diff(n->tick, o->tick);
  i32 ex = (i32)((i64)n->qx - net_field_predict(o->qx, o->vx, ticks, shift));
  i32 ey = (i32)((i64)n->qy - net_field_predict(o->qy, o->vy, ticks, shift));
  i32 ez = (i32)((i64)n->qz - net_field_predict(o->qz, o->vz, ticks, shift));
  net_field_put(w, cb, NET_FC_EX, net_zz(ex));
  net_field_put(w, cb, NET_FC_EZ, net_zz(ez));
  net_field_put(w, cb, NET_FC_DVX, net_zz(n->vx - o->vx));
  net_field_put(w, cb, NET_FC_DVZ, net_zz(n->vz - o->vz));
  i32 dvy = n->vy - o->vy;
  bit_writer_write(w, (ey != 0 || dvy != 0) ? 1 : 0, 1);
  if (ey != 0 || dvy != 0) {
    net_field_put(w, cb, NET_FC_EY, net_zz(ey));
    net_field_put(w, cb, NET_FC_DVY, net_zz(dvy));
  }
}

static void write_words(BitWriter* w, const NetcodeServer* s, u32 type, const u32* words, const u32* against,
                        NetGhostScratch* scratch) {
  const NetGhostCodec* codec = &s->types[type];
  // A type without component words adds no bits at all, not even a flag, so the type alone must
  // tell a decoder whether words follow.
  if (!codec->W || !words) return;
  NetGhostBaselines bl = {};
  bl.baseline = against;
  net_ghost_encode_delta(codec, 4, words, &bl, w, scratch);
}

void net_field_write_full_ghost(BitWriter* w, const NetcodeServer* s, const NetField* f, const NetFieldFullGhost* g,
                                u32 tick, NetGhostScratch* scratch) {
  static const i32 zero[3] = {0, 0, 0};
  net_v1_write(w, g->type);
  net_field_write_full_state(w, &s->codebook, &g->state, zero, f->coarse_x_bits, f->coarse_z_bits, tick);
  if (g->words) {
    u32 zeros[256] = {};
    // The encoder compares against this zero array, so W must not exceed its 256 words.
    QX_ASSERT(s->types[g->type].W <= 256);
    write_words(w, s, g->type, g->words, zeros, scratch);
  }
}

// ---------------------------------------------------------------------------------------------
// Chains

void net_field_write_far_keyframe(BitWriter* w, const NetcodeServer* s, const NetField* f, u64 mask,
                                  const NetFieldFullGhost* ghosts, u32 tick, NetGhostScratch* scratch) {
  // ghosts is indexed by bit, not packed: mask 0b101 reads ghosts[0] and ghosts[2].
  bit_writer_write_u64(w, mask, 64);
  for (u32 b = 0; b < 64; ++b)
    if ((mask >> b) & 1u) net_field_write_full_ghost(w, s, f, &ghosts[b], tick, scratch);
}

void net_field_write_far_delta(BitWriter* w, const NetcodeServer* s, const NetField* f, u64 old_mask, u64 new_mask,
                               const NetFieldGhostState* old_states, const NetFieldFullGhost* ghosts, u64 moved,
                               u64 words_changed, const u32* const* old_words, u32 tick, NetGhostScratch* scratch) {
  bit_writer_write(w, old_mask != new_mask ? 1 : 0, 1);
  if (old_mask != new_mask) bit_writer_write_u64(w, new_mask, 64);
  // Added ghosts go out in full; removed ones need no data, since the new mask already lacks their
  // bits.
  u64 added = new_mask & ~old_mask, both = new_mask & old_mask;
  for (u32 b = 0; b < 64; ++b)
    if ((added >> b) & 1u) net_field_write_full_ghost(w, s, f, &ghosts[b], tick, scratch);
  // The popcount below must equal the number of items written, and the loop visits only ghosts
  // present in both masks. Stray bits would make the count too high.
  moved &= both;
  words_changed &= both;
  u64 lists[2] = {moved, words_changed};
  for (u32 pass = 0; pass < 2; ++pass) {
    u64 set = lists[pass];
    net_v1_write(w, (u32)__builtin_popcountll(set));
    // Gaps count surviving ghosts, not mask bits. With survivors at bits 1, 4, 6, 9 and changes at
    // 4 and 9, the gaps are 1 and 1.
    u32 skipped = 0;
    for (u32 b = 0; b < 64; ++b) {
      if (!((both >> b) & 1u)) continue;
      if (!((set >> b) & 1u)) {
        skipped++;
        continue;
      }
      net_v1_write(w, skipped);
      skipped = 0;
      if (pass == 0) net_field_write_state_delta(w, &s->codebook, &old_states[b], &ghosts[b].state, f->coarse.velocity_shift);
      else write_words(w, s, ghosts[b].type, ghosts[b].words, old_words[b], scratch);
    }
  }
}

static void mid_base(const NetField* f, u32 tx, u32 tz, i32 b[3]) {
  // Moving the base back by the margin keeps ghosts slightly outside the tile's low edge at
  // non-negative offsets. With 1024 units per tile and margin 64, tile 2 has base 1984.
  b[0] = (i32)(tx * f->units_per_tile) - (i32)f->tile_margin;
  b[1] = 0;
  b[2] = (i32)(tz * f->units_per_tile) - (i32)f->tile_margin;
}

void net_field_write_mid_keyframe(BitWriter* w, const NetCodebook* cb, const NetField* f, u32 tx, u32 tz,
                                  const u32* slots, const NetFieldGhostState* states, u32 count, u32 tick) {
  i32 b[3];
  mid_base(f, tx, tz, b);
  net_v1_write(w, count);
  u32 previous = 0;
  for (u32 i = 0; i < count; ++i) {
    // Slots 5, 9, 12 are written as 5, 4, 3; a descending slot would wrap to a huge unsigned gap.
    net_v1_write(w, slots[i] - previous);
    previous = slots[i];
    net_field_write_full_state(w, cb, &states[i], b, f->tile_bits, f->tile_bits, tick);
  }
}

// Writes departures, then changed survivors, then arrivals. Each count precedes its list, so the
// merge runs once to count and again to write, and both passes must use the same tests. Old slots
// 3, 7, 9 and new 3, 9, 12 give one departure at index 1 and one arrival, 12.
void net_field_write_mid_delta(BitWriter* w, const NetCodebook* cb, const NetField* f, u32 tx, u32 tz,
                               const u32* old_slots, const NetFieldGhostState* old_states, u32 old_count,
                               const u32* slots, const NetFieldGhostState* states, u32 count, u32 tick) {
  // Left: members of the old list not in the new one (both ascending).
  u32 left = 0, moved = 0, added = 0;
  for (u32 i = 0, j = 0; i < old_count; ++i) {
    while (j < count && slots[j] < old_slots[i]) j++;
    if (j < count && slots[j] == old_slots[i]) {
      // Compares the whole state including its tick, so a state with only a newer tick also counts
      // as moved.
      if (memcmp(&old_states[i], &states[j], sizeof(NetFieldGhostState)) != 0) moved++;
    } else {
      left++;
    }
  }
  net_v1_write(w, left);
  u32 next = 0;
  for (u32 i = 0, j = 0; i < old_count; ++i) {
    while (j < count && slots[j] < old_slots[i]) j++;
    if (j < count && slots[j] == old_slots[i]) continue;
    // Departures are positions in the old list, not slots: indices 1 and 4 become 1 and 2, and
    // neighbours give 0.
    net_v1_write(w, i - next);
    next = i + 1;
  }
  net_v1_write(w, moved);
  u32 skipped = 0;
  for (u32 i = 0, j = 0; i < old_count; ++i) {
    while (j < count && slots[j] < old_slots[i]) j++;
    if (!(j < count && slots[j] == old_slots[i])) continue;
    if (memcmp(&old_states[i], &states[j], sizeof(NetFieldGhostState)) == 0) {
      // Only unchanged survivors are counted, as departed members were passed over above; a
      // decoder must drop those before applying the gaps.
      skipped++;
      continue;
    }
    net_v1_write(w, skipped);
    skipped = 0;
    net_field_write_state_delta(w, cb, &old_states[i], &states[j], f->fine.velocity_shift);
  }
  for (u32 j = 0, i = 0; j < count; ++j) {
    while (i < old_count && old_slots[i] < slots[j]) i++;
    if (!(i < old_count && old_slots[i] == slots[j])) added++;
  }
  net_v1_write(w, added);
  i32 b[3];
  mid_base(f, tx, tz, b);
  u32 previous = 0;
  for (u32 j = 0, i = 0; j < count; ++j) {
    while (i < old_count && old_slots[i] < slots[j]) i++;
    if (i < old_count && old_slots[i] == slots[j]) continue;
    // The gap runs from the previous arrival, not from the previous member of the new list.
    net_v1_write(w, slots[j] - previous);
    previous = slots[j];
    net_field_write_full_state(w, cb, &states[j], b, f->tile_bits, f->tile_bits, tick);
  }
}

void net_field_write_ghost_list(BitWriter* w, const NetcodeServer* s, const NetField* f, const u32* new_slots,
                                const NetFieldFullGhost* new_ghosts, u32 new_count, const u32* removed,
                                const u32* removed_ages, u32 removed_count, u32 tick, NetGhostScratch* scratch) {
  net_v1_write(w, new_count);
  for (u32 i = 0; i < new_count; ++i) {
    // New slots are written whole, so they may come in any order, unlike the removed slots below.
    net_v1_write(w, new_slots[i]);
    NetFieldFullGhost g = new_ghosts[i];
    // Works on a copy, leaving the caller's ghost intact. With zero velocities the full state also
    // omits its age.
    g.state.vx = g.state.vy = g.state.vz = 0;
    net_field_write_full_ghost(w, s, f, &g, tick, scratch);
  }
  net_v1_write(w, removed_count);
  u32 previous = 0;
  for (u32 i = 0; i < removed_count; ++i) {
    net_v1_write(w, removed[i] - previous);
    previous = removed[i];
    net_v1_write(w, removed_ages[i]);
  }
}
