// The field's message side on the client: the queue in sequence order, headers, the configuration,
// entries and their parts, the acknowledgement window and the refresh requests.
#include "engine/netcode/net_field_client.h"

#include <string.h>

#include "engine/netcode/net_client_internal.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "lib/base/base_arena.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Stepping past 0 costs one extra tick, because 0 stands for "no tick". Going 2 back from 5 gives
// 3, while going 5 back from 2 first gives 0xFFFFFFFD and then 0xFFFFFFFC.
static inline u32 tick_step_back(u32 t, u32 n) {
  u32 r = t - n;
  // Ticks skip 0: going back over the wrap loses one more.
  if (n != 0 && (r == 0 || r > t)) r--;
  return r;
}

// With 13 bits read, b is 5 and 3 more are skipped, so reading goes on at bit 16; a position
// already on a byte stays put.
static inline void skip_to_byte(BitReader* r) {
  u32 b = bit_reader_bits_read(r) & 7u;
  if (b) bit_reader_skip(r, 8 - b);
}

// Nothing here sets the counters or flags, and the queue reads them straight away, so the record
// relies on zeroed memory. The per-row and per-ghost arrays wait for net_field_client_config,
// which learns their sizes.
NetFieldClient* net_field_client_of(NetcodeClient* c) {
  if (c->field_client) return (NetFieldClient*)c->field_client;
  NetFieldClient* f = (NetFieldClient*)net_client_alloc(c, sizeof(NetFieldClient));
  f->parts = (NetFieldPartSlot*)net_client_alloc(c, sizeof(NetFieldPartSlot) * NET_FIELD_CLIENT_PARTS);
  f->requests = (u32*)net_client_alloc(c, 4ull * NET_FIELD_CLIENT_REQUESTS);
  c->field_client = f;
  return f;
}

// Stores each message as a 4-byte length followed by its bytes, so net_field_client_update can
// walk the buffer. Offsets are 32-bit; a message that would push the total past that range is
// dropped.
void net_field_client_queue(NetcodeClient* c, const u8* bytes, u32 length) {
  NetFieldClient* f = net_field_client_of(c);
  u64 need = (u64)f->queue_used + 4 + length;
  if (need > 0xFFFFFFFFull) return;
  if (need > f->queue_capacity) {
    // Capacity doubles until the message fits, so 4096 becomes 8192 for a need of 5000. Close to
    // the 32-bit limit it jumps to the maximum, since doubling would wrap.
    u32 cap = f->queue_capacity ? f->queue_capacity : 4096;
    while (cap < need) cap = cap > 0x7FFFFFFFu ? 0xFFFFFFFFu : cap * 2;
    f->queue = (u8*)net_client_grow(c, f->queue, f->queue_used, cap);
    f->queue_capacity = cap;
  }
  memcpy(f->queue + f->queue_used, &length, 4);
  memcpy(f->queue + f->queue_used + 4, bytes, length);
  f->queue_used += 4 + length;
  f->queue_count++;
}

void net_field_client_phase(NetcodeClient* c) { net_field_client_update(c); }

f32 net_field_read_f32(BitReader* r) {
  u32 bits = bit_reader_read(r, 32);
  f32 v;
  memcpy(&v, &bits, 4);
  return v;
}

// Bit k of the mask stands for sequence last - 1 - k, which is how net_field_ack on the server
// tests it. With last 10 and an empty mask, noting 12 sets bit 1 (for 10), and a late 11 then sets
// bit 0. Anything more than 64 behind is forgotten.
void net_field_ack_note(u32* last, u64* mask, u32 s) {
  if (s == 0) return;
  if (*last == 0) {
    *last = s;
    return;
  }
  i32 d = (i32)(s - *last);
  if (d > 0) {
    // Shifting a 64-bit value by 64 or more is undefined, so long jumps are handled apart: at
    // exactly 64 the old last lands on the top bit, and beyond that nothing remains in the window.
    if (d >= 64) {
      *mask = d == 64 ? 1ull << 63 : 0;
    } else {
      *mask = (*mask << d) | (1ull << (d - 1));
    }
    *last = s;
  } else if (d < 0 && d >= -64) {
    *mask |= 1ull << (-d - 1);
  }
}

// in_refresh_list keeps a row in the list once at most, so refresh_rows, sized to row_count,
// cannot overflow. Before the configuration there are no rows to mark.
void net_field_client_mark_row(NetFieldClient* f, u32 row) {
  if (!f->configured || row >= f->row_count) return;
  NetFieldRow* r = &f->rows[row];
  r->needs_refresh = 1;
  if (!r->in_refresh_list) {
    r->in_refresh_list = 1;
    f->refresh_rows[f->refresh_row_count++] = row;
  }
}

bool net_field_client_config(NetcodeClient* c, NetFieldClient* f, BitReader* r) {
  f32 origin[3];
  for (u32 k = 0; k < 3; ++k) origin[k] = net_field_read_f32(r);
  f32 fine_step = net_field_read_f32(r);
  f32 coarse_step = net_field_read_f32(r);
  net_field_read_f32(r);  // the tile size: the server's own
  u32 far_chains = bit_reader_read(r, 32);
  u32 units_per_tile = bit_reader_read(r, 32);
  u32 tiles_x = bit_reader_read(r, 16);
  u32 tiles_z = bit_reader_read(r, 16);
  u32 tile_period = bit_reader_read(r, 16);
  u32 far_period = bit_reader_read(r, 16);
  u32 fine_shift = bit_reader_read(r, 5);
  u32 coarse_shift = bit_reader_read(r, 5);
  u32 cx = bit_reader_read(r, 5);
  u32 cz = bit_reader_read(r, 5);
  u32 tile_bits = bit_reader_read(r, 5);
  u32 margin = bit_reader_read(r, 16);
  // Every field has been read by now, so a repeated configuration still leaves the reader at the
  // entries that follow it.
  if (r->overflow || f->configured) return !r->overflow;
  // Slots run from 0 to max_ghosts, 64 to a chain: 1000 ghosts need (1000 + 64) >> 6 = 16 chains.
  // Another count would make row numbers mean different slots on the two sides.
  bool fits = far_chains == ((c->max_ghosts + 64) >> 6) && tile_period != 0 && far_period != 0 && fine_step > 0.0f &&
              coarse_step > 0.0f && cx != 0 && cz != 0 && tile_bits != 0;
  if (!fits) {
    LOG_ERROR("netcode", "netcode field: the server's field (% far chains) does not fit this client's % ghosts",
              far_chains, c->max_ghosts);
    return true;
  }
  memcpy(f->far_origin, origin, 12);
  memcpy(f->tile_origin, origin, 12);
  f->coarse_step = coarse_step;
  f->coarse_shift = coarse_shift;
  f->fine_step = fine_step;
  f->fine_shift = fine_shift;
  f->tile_period = tile_period;
  f->coarse_x_bits = cx;
  f->coarse_z_bits = cz;
  f->tile_margin = margin;
  f->tile_bits = tile_bits;
  f->far_chain_count = far_chains;
  f->tiles_z = tiles_z;
  // Far chains take the first rows and tiles follow, tiles_z to a column;
  // net_field_client_tile_chain undoes this numbering.
  f->row_count = far_chains + tiles_x * tiles_z;
  f->units_per_tile = units_per_tile;
  // Ghost slots are used as indices from 1 to max_ghosts, hence the extra element.
  u64 slots = (u64)c->max_ghosts + 1;
  f->rows = (NetFieldRow*)net_client_alloc(c, sizeof(NetFieldRow) * f->row_count);
  f->ghosts = (NetFieldFarGhost*)net_client_alloc(c, sizeof(NetFieldFarGhost) * slots);
  f->ghost_words = (u32*)net_client_alloc(c, 4ull * slots * (c->max_state_words ? c->max_state_words : 1));
  f->touched = (u32*)net_client_alloc(c, 4ull * slots);
  f->deferred = (u32*)net_client_alloc(c, 4ull * slots);
  f->refresh_rows = (u32*)net_client_alloc(c, 4ull * f->row_count);
  f->configured = 1;
  return true;
}

// Collects one part and returns the slot once the last one arrives. Null means incomplete,
// repeated or refused. The caller must set part_count to 0 after using a returned slot, or it
// stays taken.
NetFieldPartSlot* net_field_client_parts(NetcodeClient* c, NetFieldClient* f, u32 kind, u32 row, u32 tick, u32 base,
                                         u32 index, u32 count, u32 total, const u8* payload, u32 bits) {
  // received_mask has one bit per part, which limits an update to 64 parts.
  if (count == 0 || count > 64 || index >= count || (u64)total > (u64)count * NET_FIELD_PART_BITS ||
      bits > NET_FIELD_PART_BITS)
    return nullptr;
  NetFieldPartSlot* slot = nullptr;
  for (u32 i = 0; i < NET_FIELD_CLIENT_PARTS && !slot; ++i) {
    NetFieldPartSlot* p = &f->parts[i];
    if (p->part_count && p->kind == kind && p->row == row && p->tick == tick) slot = p;
  }
  if (!slot) {
    for (u32 i = 0; i < NET_FIELD_CLIENT_PARTS && !slot; ++i)
      if (!f->parts[i].part_count) slot = &f->parts[i];
    if (!slot) {
      // With no slot free, the update that has waited longest since its last part gives way,
      // because age restarts with each matching part.
      slot = &f->parts[0];
      for (u32 i = 1; i < NET_FIELD_CLIENT_PARTS; ++i)
        if (f->parts[i].age > slot->age) slot = &f->parts[i];
    }
    slot->kind = kind, slot->row = row, slot->tick = tick, slot->base_tick = base;
    slot->part_count = count, slot->total_bits = total;
    slot->parts_received = 0, slot->received_mask = 0, slot->age = 0;
    u32 need = (total + 7) / 8 + 8;
    if (slot->buffer_size < need) {
      net_client_release(c, slot->buffer);
      slot->buffer = (u8*)net_client_alloc(c, need);
      slot->buffer_size = need;
    }
    memset(slot->buffer, 0, slot->buffer_size);
  }
  slot->age = 0;
  u64 bit = 1ull << index;
  // A part's place follows from its index alone, so parts may arrive in any order: part 1 starts
  // at byte 1000. A duplicate is refused before it can be counted twice.
  u64 at = (u64)index * NET_FIELD_PART_BYTES, n = (bits + 7) / 8;
  if ((slot->received_mask & bit) || at + n > slot->buffer_size) return nullptr;
  memcpy(slot->buffer + at, payload, n);
  slot->parts_received++;
  slot->received_mask |= bit;
  return slot->parts_received == slot->part_count ? slot : nullptr;
}

bool net_field_client_entry(NetcodeClient* c, NetFieldClient* f, const u8* payload, u32 bits, u32 kind, u32 row,
                            u32 tick, u32 base) {
  // The payload's reader reads through 8 bytes of zeros past its end, like the writer left them.
  Arena* arena = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u32 n = (bits + 7) / 8;
  u8* copy = (u8*)arena_alloc(arena, (u64)n + 8, 16, 1);
  if (n) memcpy(copy, payload, n);
  BitReader r;
  bit_reader_init(&r, copy, n);
  bool ok;
  if (kind == NET_FIELD_GHOST_LIST)
    ok = net_field_client_ghost_list(c, f, &r, tick);
  else if (row < f->far_chain_count)
    ok = net_field_client_far_chain(c, f, &r, row, tick, kind == NET_FIELD_KEYFRAME, base);
  else
    ok = net_field_client_tile_chain(c, f, &r, row, tick, kind == NET_FIELD_KEYFRAME, base);
  temp_scope_end(&scope);
  f->updates++;
  // A failed chain is asked for again through its row; a ghost list has no row to mark. A delta
  // with the wrong base marks its row itself and returns true, so it does not count as failed.
  if (!ok) {
    f->failed_updates++;
    if (kind != NET_FIELD_GHOST_LIST) net_field_client_mark_row(f, row);
  }
  return ok;
}

bool net_field_client_message(NetcodeClient* c, NetFieldClient* f, const u8* bytes, u32 length) {
  BitReader r;
  bit_reader_init(&r, bytes, length);
  bit_reader_read(&r, 8);
  u32 sequence = bit_reader_read(&r, 32);
  u32 tick = bit_reader_read(&r, 32);
  if (bit_reader_read(&r, 1)) net_field_client_config(c, f, &r);
  if (r.overflow || tick == 0) return false;
  // Without a configuration the entries cannot be decoded. Returning before the sequence is noted
  // leaves the message unacknowledged, so the server can count it as lost and queue its chains
  // again.
  if (!f->configured) return true;
  net_field_ack_note(&f->ack_sequence, &f->ack_mask, sequence);
  if (f->latest_tick == 0 || net_tick_diff(tick, f->latest_tick) > 0) f->latest_tick = tick;
  skip_to_byte(&r);
  u32 count = bit_reader_read(&r, 16);
  u32 row = 0;
  for (u32 e = 0; e < count; ++e) {
    u32 kind = bit_reader_read(&r, 2);
    // Rows are coded as signed steps from the previous row: 5, 7, 6 travel as +5, +2, -1. A ghost
    // list carries no step and leaves the running row alone.
    if (kind != NET_FIELD_GHOST_LIST) row += (u32)net_unzz(net_v1_read(&r));
    u32 age = net_v1_read(&r);
    // Ticks are coded as distances: message tick 100 with age 3 gives entry tick 97, and a base
    // distance of 5 then gives base tick 92.
    u32 entry_tick = tick_step_back(tick, age);
    u32 base = 0;
    if (kind == NET_FIELD_DELTA) base = tick_step_back(entry_tick, net_v1_read(&r));
    u32 index = 0, parts = 1, total = 0;
    bool split = bit_reader_read(&r, 1) != 0;
    if (split) {
      index = net_v1_read(&r);
      parts = net_v1_read(&r);
      total = net_v1_read(&r);
    }
    u32 bits = net_v1_read(&r);
    skip_to_byte(&r);
    u32 at = bit_reader_bits_read(&r) / 8;
    u32 n = (u32)(((u64)bits + 7) / 8);
    // The test of at against length must come before the subtraction, which would otherwise wrap.
    // A refusal drops the rest of the message, but entries already applied stay.
    if (r.overflow || kind == 3 || (kind != NET_FIELD_GHOST_LIST && row >= f->row_count) || at > length ||
        length - at < n || bits > NET_FIELD_PART_BITS)
      return false;
    bit_reader_skip(&r, 8 * n);
    const u8* payload = bytes + at;
    if (split) {
      NetFieldPartSlot* slot = net_field_client_parts(c, f, kind, row, entry_tick, base, index, parts, total, payload,
                                                      bits);
      if (slot) {
        net_field_client_entry(c, f, slot->buffer, slot->total_bits, slot->kind, slot->row, slot->tick,
                               slot->base_tick);
        slot->part_count = 0;
      }
    } else {
      net_field_client_entry(c, f, payload, bits, kind, row, entry_tick, base);
    }
  }
  return !r.overflow;
}

void net_field_client_update(NetcodeClient* c) {
  NetFieldClient* f = (NetFieldClient*)c->field_client;
  if (!f) return;
  if (f->queue_count) {
    Arena* arena = tctx_scratch_arena(nullptr);
    TempScope scope;
    temp_scope_begin(&scope, arena);
    u32 n = f->queue_count;
    // Only offsets and sequence keys are sorted; the messages stay where they are. Order matters
    // because a delta applies only on top of the exact tick its row holds.
    u32* at = (u32*)arena_alloc(arena, 4ull * n, 16, 0);
    u32* key = (u32*)arena_alloc(arena, 4ull * n, 16, 0);
    u32 pos = 0;
    for (u32 i = 0; i < n; ++i) {
      u32 len;
      memcpy(&len, f->queue + pos, 4);
      at[i] = pos;
      u32 k = 0;
      const u8* m = f->queue + pos + 4;
      if (len >= 5) k = (u32)m[1] | (u32)m[2] << 8 | (u32)m[3] << 16 | (u32)m[4] << 24;
      key[i] = k;
      pos += 4 + len;
    }
    // Insertion sort by signed sequence difference: stable, and the queue is nearly in order.
    for (u32 i = 1; i < n; ++i) {
      u32 a = at[i], k = key[i], j = i;
      while (j > 0 && (i32)(key[j - 1] - k) > 0) {
        at[j] = at[j - 1], key[j] = key[j - 1];
        --j;
      }
      at[j] = a, key[j] = k;
    }
    for (u32 i = 0; i < n; ++i) {
      u32 len;
      memcpy(&len, f->queue + at[i], 4);
      // The fixed header takes 8 + 32 + 32 + 1 = 73 bits, so fewer than 10 bytes cannot hold one.
      if (len < 10) continue;
      f->messages++;
      if (!net_field_client_message(c, f, f->queue + at[i] + 4, len)) f->malformed++;
    }
    f->queue_used = 0;
    f->queue_count = 0;
    temp_scope_end(&scope);
  }
  for (u32 i = 0; i < NET_FIELD_CLIENT_PARTS; ++i) {
    NetFieldPartSlot* p = &f->parts[i];
    if (!p->part_count) continue;
    // Age counts calls of this function, not ticks. Clearing part_count frees the slot but keeps
    // its buffer for reuse.
    if (++p->age > NET_FIELD_PART_MAX_AGE) p->part_count = 0;
  }
  if (!f->configured) return;
  for (u32 i = 0; i < f->refresh_row_count;) {
    u32 row = f->refresh_rows[i];
    NetFieldRow* r = &f->rows[row];
    // The chain readers clear needs_refresh when an update applies. The last row takes the freed
    // place and i stays, so that row is looked at next.
    if (!r->needs_refresh) {
      r->in_refresh_list = 0;
      f->refresh_rows[i] = f->refresh_rows[--f->refresh_row_count];
      continue;
    }
    ++i;
    // Going on instead of leaving the loop lets satisfied rows further down still drop out while
    // the request list is full.
    if (f->request_count >= NET_FIELD_CLIENT_REQUESTS) continue;
    // A row asked for at tick 200 is not asked for again before latest_tick reaches 215.
    if (r->request_tick && net_tick_diff(f->latest_tick, r->request_tick) < (i32)NET_FIELD_REQUEST_TICKS) continue;
    bool listed = false;
    for (u32 k = 0; k < f->request_count; ++k) listed |= f->requests[k] == row;
    if (!listed) f->requests[f->request_count++] = row;
    // Zero means never asked, so 1 stands in while no tick is known.
    r->request_tick = f->latest_tick ? f->latest_tick : 1;
  }
}
