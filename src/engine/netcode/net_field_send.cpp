// The field's per-connection sender: ghost lists, mid tiles in reach, queued chains and the far
// chains due since the last send, each as deltas since the client's tick when cheaper than the
// latest keyframe, packed into field messages.
#include <math.h>
#include <string.h>

#include "engine/netcode/net_delta.h"
#include "engine/netcode/net_field_codec.h"
#include "lib/codec/codec_bits.h"
#include "os/core/os_log.h"

static inline u32 tick_back(u32 t) { return t == 1 ? 0xFFFFFFFFu : t - 1; }
// Wraps from the highest tick to 1, keeping 0 free to mean no tick.
static inline u32 tick_next(u32 t) { return t == 0xFFFFFFFFu ? 1 : t + 1; }

// The flag admits a chain only once, so the ring never needs more than chain_count places and
// cannot overwrite a waiting entry.
static void queue_chain(NetField* f, NetFieldConnection* c, u32 chain) {
  if (c->acks[chain].queued) return;
  c->acks[chain].queued = 1;
  c->chains_queued++;
  c->queue[(c->queue_head + c->queue_count) % f->chain_count] = chain;
  c->queue_count++;
}

// Charges the budget with the message's real length, not the slot size. Without an open message it
// does nothing, so callers need not check.
static void close_message(NetFieldWriter* w) {
  if (!w->open) return;
  u32 n = net_field_message_close(&w->message, w->buffer + (u64)w->count * w->slot_size);
  w->lengths[w->count++] = n;
  w->used += n;
  w->open = 0;
}

// Starts a message in the next buffer slot and takes the next sequence number. It returns 0 and
// marks the writer full when no slot is left or fewer than 64 bytes of budget remain.
int net_field_open_message(NetFieldWriter* w) {
  NetFieldConnection* c = w->connection;
  if (w->count >= w->slots || w->budget - w->used < 64) {
    w->full = 1;
    return 0;
  }
  // The last message may get less than a slot: with a budget of 3000, slots of 1200 and 2400 used,
  // its capacity is 600.
  u32 capacity = w->budget - w->used < w->slot_size ? w->budget - w->used : w->slot_size;
  bit_writer_init(&w->bits, w->buffer + (u64)w->count * w->slot_size, capacity);
  c->sequence++;
  if (w->count == 0) c->first_sequence = c->sequence;
  // Records where this message's entries begin in the log, so its contents can be found again by
  // sequence number. The record replaces that of the message NET_FIELD_IN_FLIGHT numbers earlier.
  NetFieldInFlight* in = &c->in_flight[c->sequence % NET_FIELD_IN_FLIGHT];
  in->sequence = c->sequence;
  in->log_position = c->log_position;
  in->entry_count = 0;
  in->carried_configuration = c->configuration_acked ? 0 : 1;
  in->resolved = 0;
  // The configuration goes along with each message until the client has acknowledged it.
  net_field_message_begin(&w->message, &w->bits, w->field, c->sequence, w->tick, !c->configuration_acked);
  w->open = 1;
  return 1;
}

// Writes one update, cut into parts when it exceeds NET_FIELD_PART_BITS, opening and closing
// messages as needed. If a part held 8000 bits, 20000 bits would go as 8000, 8000 and 4000. A
// return of 0 can come after some parts were written; callers then leave their position unchanged,
// so the whole update is tried again later.
int net_field_write_entry(NetFieldWriter* w, u32 kind, u32 row, u32 tick, u32 base, const u8* bytes, u32 bits) {
  NetFieldConnection* c = w->connection;
  u32 parts = bits > NET_FIELD_PART_BITS ? (bits + NET_FIELD_PART_BITS - 1) / NET_FIELD_PART_BITS : 1;
  for (u32 p = 0; p < parts; ++p) {
    u32 part_bits = parts == 1 ? bits : (p + 1 < parts ? NET_FIELD_PART_BITS : bits - p * NET_FIELD_PART_BITS);
    // The 168 bits are headroom for the entry's header fields, whose coded length is not known
    // beforehand.
    bool room = w->open && bit_writer_bits_written(&w->bits) + 168 + part_bits <= 8 * w->bits.capacity &&
                w->message.entries < 65535;
    if (w->open && !room) close_message(w);
    if (!w->open) {
      if (!net_field_open_message(w)) return 0;
      if (bit_writer_bits_written(&w->bits) + 168 + part_bits > 8 * w->bits.capacity) {
        // Too large even for a fresh message: give its number back.
        c->in_flight[c->sequence % NET_FIELD_IN_FLIGHT].sequence = 0;
        c->sequence--;
        w->open = 0;
        w->full = 1;
        return 0;
      }
    }
    // One part: the entry writer cuts an update itself, so hand it just this part's bits.
    NetFieldMessage* m = &w->message;
    // Parts start on whole bytes, which requires NET_FIELD_PART_BITS to be a multiple of 8.
    const u8* from = bytes + (u64)p * (NET_FIELD_PART_BITS / 8);
    if (parts == 1) {
      net_field_message_entry(m, kind, row, tick, base, from, part_bits);
    } else {
      // Parts keep the whole update's header fields.
      bit_writer_write(m->writer, kind, 2);
      if (kind != NET_FIELD_GHOST_LIST) {
        // Rows are coded as the signed difference from the previous entry's row, such as -3 for
        // row 7 after row 10, so previous_row must follow each entry written.
        net_v1_write(m->writer, net_zz((i32)(row - m->previous_row)));
        m->previous_row = row;
      }
      i32 age = net_tick_diff(m->tick, tick);
      net_v1_write(m->writer, age > 0 ? (u32)age : 0u);
      if (kind == NET_FIELD_DELTA) {
        i32 d = net_tick_diff(tick, base);
        net_v1_write(m->writer, d > 0 ? (u32)d : 0u);
      }
      // The set bit goes ahead of the part fields: index, number of parts, bits of the whole
      // update and bits in this part.
      bit_writer_write(m->writer, 1, 1);
      net_v1_write(m->writer, p);
      net_v1_write(m->writer, parts);
      net_v1_write(m->writer, bits);
      net_v1_write(m->writer, part_bits);
      bit_writer_write_bytes(m->writer, from, (part_bits + 7) / 8);
      m->entries++;
    }
    // An update counts as one entry however many parts it has, while the bit totals below grow
    // with each part.
    if (p == 0) {
      if (kind == NET_FIELD_KEYFRAME) c->keyframe_entries++;
      else if (kind == NET_FIELD_DELTA) c->delta_entries++;
      else c->ghost_list_entries++;
    }
    if (kind == NET_FIELD_KEYFRAME) c->keyframe_bits += part_bits;
    else if (kind == NET_FIELD_DELTA) c->delta_bits += part_bits;
    // The log takes two words per entry: the kind in the top 2 bits with the row below, then the
    // tick. Rows must therefore stay below 2^30. A ghost list has no row and stores all ones
    // there.
    u32 word = kind << 30 | (kind == NET_FIELD_GHOST_LIST ? 0x3FFFFFFFu : row);
    c->log[c->log_position % c->log_capacity] = word;
    c->log[(c->log_position + 1) % c->log_capacity] = tick;
    c->log_position += 2;
    // Counted per part, since each part has its own log pair and may sit in a different message.
    c->in_flight[c->sequence % NET_FIELD_IN_FLIGHT].entry_count++;
  }
  return 1;
}

// Brings one chain up to date for the connection, by deltas from the client's tick or by the
// latest keyframe. Returns 1 when nothing is left to send and 0 when the writer ran out of room,
// in which case the caller queues the chain.
int net_field_send_chain(NetcodeServer* s, NetFieldWriter* w, u32 chain) {
  NetField* f = s->field;
  NetFieldChain* ch = &f->chains[chain];
  NetFieldChainAck* ack = &w->connection->acks[chain];
  if (ch->update_count == 0) return 1;
  const NetFieldUpdate* latest = &ch->ring[(ch->update_count - 1) % ch->capacity];
  if (ack->client_tick == latest->tick) return 1;
  // With 20 updates and a capacity of 8, the ring holds numbers 12 to 19, so first is 12.
  u32 held = ch->update_count < ch->capacity ? ch->update_count : ch->capacity;
  u32 first = ch->update_count - held;  // update number of the oldest held
  i64 start = -1;
  if (ack->client_tick != 0) {
    const NetFieldUpdate* oldest = &ch->ring[first % ch->capacity];
    // A client standing at the tick just before the oldest held update can still use the whole
    // ring, though its own update is gone.
    if (oldest->base_tick == ack->client_tick) {
      start = first;
    } else {
      // Binary search over ascending ticks. With 100, 108, 116 and 124 held and a client at 108,
      // lo ends at 1 and start is first + 2, so 116 and 124 are sent. A tick not found leaves
      // start at -1, which leads to the keyframe.
      u32 lo = 0, hi = held;
      while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (net_tick_diff(ch->ring[(first + mid) % ch->capacity].tick, ack->client_tick) < 0) lo = mid + 1;
        else hi = mid;
      }
      if (lo < held && ch->ring[(first + lo) % ch->capacity].tick == ack->client_tick) start = (i64)first + lo + 1;
    }
  }
  if (start >= 0 && start < (i64)ch->update_count) {
    const NetFieldUpdate* su = &ch->ring[(u64)start % ch->capacity];
    // Bits of the updates from start to the latest. With running totals 100, 150 and 230 and a
    // start at the second, whose delta is 50, this gives 230 - 150 + 50 = 130.
    u64 sum = latest->running_delta_bits - su->running_delta_bits + su->delta_bits;
    if (sum < latest->keyframe_bits) {
      for (u64 u = (u64)start; u < ch->update_count; ++u) {
        const NetFieldUpdate* up = &ch->ring[u % ch->capacity];
        if (!net_field_write_entry(w, NET_FIELD_DELTA, chain, up->tick, up->base_tick, up->delta, up->delta_bits)) return 0;
        // Advanced after each delta, so if the writer fills up midway, the next send continues
        // with the first delta not written.
        ack->client_tick = up->tick;
      }
      return 1;
    }
  }
  if (!net_field_write_entry(w, NET_FIELD_KEYFRAME, chain, latest->tick, 0, latest->keyframe, latest->keyframe_bits))
    return 0;
  // Set when the keyframe is written, not when it is confirmed; the next send already builds on
  // it.
  ack->client_tick = ack->keyframe_tick = latest->tick;
  return 1;
}

// Rebuilds the list of tiles near the view. A tile enters within the radius but leaves only beyond
// radius + 8, so a view moving to and fro at the edge does not cause repeated keyframes. With a
// radius of 100, a tile at 104 stays but does not enter.
void net_field_mid_tiles(NetcodeServer* s, NetFieldConnection* c, const f32 view[3]) {
  NetField* f = s->field;
  f32 reach = f->radius + 8.0f;
  i64 x0 = (i64)floorf((view[0] - reach - f->origin[0]) / f->tile_size);
  i64 x1 = (i64)floorf((view[0] + reach - f->origin[0]) / f->tile_size);
  i64 z0 = (i64)floorf((view[2] - reach - f->origin[2]) / f->tile_size);
  i64 z1 = (i64)floorf((view[2] + reach - f->origin[2]) / f->tile_size);
  // A view far outside the field leaves a first index above the last, and the loops then yield no
  // tiles.
  x0 = x0 < 0 ? 0 : x0, z0 = z0 < 0 ? 0 : z0;
  x1 = x1 >= (i64)f->tiles_x ? (i64)f->tiles_x - 1 : x1;
  z1 = z1 >= (i64)f->tiles_z ? (i64)f->tiles_z - 1 : z1;
  u32 n = 0;
  u32* list = c->mid_tiles;
  u32 old_count = c->mid_count;
  // The new list is built after the old one's place (both ascending), then moved down.
  u32 tmp_cap = c->mid_capacity;
  u32 tmp[1024];
  u32* out = tmp_cap <= 1024 ? tmp : nullptr;
  QX_ASSERT(out);
  for (i64 tx = x0; tx <= x1; ++tx)
    for (i64 tz = z0; tz <= z1; ++tz) {
      f32 ax = f->origin[0] + (f32)tx * f->tile_size, az = f->origin[2] + (f32)tz * f->tile_size;
      // Distance to the nearest edge along this axis, zero when the view is within the tile's
      // span.
      f32 dx = view[0] < ax ? ax - view[0] : (view[0] > ax + f->tile_size ? view[0] - ax - f->tile_size : 0.0f);
      f32 dz = view[2] < az ? az - view[2] : (view[2] > az + f->tile_size ? view[2] - az - f->tile_size : 0.0f);
      f32 d = sqrtf(dx * dx + dz * dz);
      u32 chain = f->far_chains + (u32)tx * f->tiles_z + (u32)tz;
      bool was = c->acks[chain].in_reach != 0;
      if (d <= f->radius || (d <= reach && was)) {
        QX_ASSERTF(n < c->mid_capacity, "netcode field: % mid tiles in reach, % sized", n + 1, c->mid_capacity);
        out[n++] = chain;
      }
    }
  // Chains ascend with (tx, tz): merge against the old list.
  u32 i = 0, j = 0;
  // Tiles only in the old list leave, tiles only in the new one enter, and tiles in both keep what
  // the client has. With old 40, 41 and new 41, 42, chain 40 leaves, 42 enters and 41 is
  // untouched.
  while (i < old_count || j < n) {
    if (j == n || (i < old_count && list[i] < out[j])) {
      NetFieldChainAck* a = &c->acks[list[i++]];
      // A leaving tile may still be queued; the queue pass drops it because in_reach is zero.
      a->in_reach = 0, a->client_tick = 0, a->keyframe_tick = 0;
    } else if (i == old_count || out[j] < list[i]) {
      u32 chain = out[j++];
      NetFieldChainAck* a = &c->acks[chain];
      // With the client tick at 0, the tile's first send is a keyframe.
      a->in_reach = 1, a->client_tick = 0, a->keyframe_tick = 0;
      queue_chain(f, c, chain);
    } else {
      i++, j++;
    }
  }
  memcpy(list, out, 4ull * n);
  c->mid_count = n;
  memcpy(c->viewpoint, view, 12);
  c->has_viewpoint = 1;
}

// Fills up to slot_count messages for one connection and returns how many. What comes first wins
// the budget: new ghost lists, repeated ones, mid tiles, the queue, then far chains. Chains that
// find no room are queued rather than lost.
u32 net_field_send_chains(NetcodeServer* s, u32 row, u8* buffer, u32 slot_size, u32 slot_count, u32 budget,
                          u32* lengths) {
  NetField* f = s->field;
  if (!f || row >= s->max_connections) return 0;
  const NetServerConnection* sc = &s->connections[row];
  NetFieldConnection* c = &f->connections[row];
  if (!sc->in_use || !sc->admitted || !sc->has_view || !(sc->view[3] > 0.0f) || !c->active || s->gather_tick == 0)
    return 0;
  u32 tick = s->gather_tick;
  NetFieldWriter w = {};
  w.field = f;
  w.connection = c;
  w.buffer = buffer;
  w.slot_size = slot_size;
  w.slots = slot_count;
  w.budget = budget;
  w.lengths = lengths;
  w.tick = tick;
  // Reach.
  f32 dx = sc->view[0] - c->viewpoint[0], dy = sc->view[1] - c->viewpoint[1], dz = sc->view[2] - c->viewpoint[2];
  // The tile list is rebuilt only after the view has moved more than 2 units, as the squared
  // distance is compared with 4.
  if (s->grid_used && (!c->has_viewpoint || dx * dx + dy * dy + dz * dz > 4.0f)) net_field_mid_tiles(s, c, sc->view);
  // New ghost lists.
  u32 start = c->ghost_list_tick;
  i32 age = start ? net_tick_diff(tick, start) : 64;
  // A is the tick after which ghost lists are sent. At tick 200 with 150 sent last, 151 to 200
  // follow. With no start, or one 64 or more ticks back, A is 137 and 138 to 200 follow. The next
  // line goes one tick further back where the span crosses the skipped tick 0.
  u32 A = (start && age >= 0 && age < 64) ? start : tick - 63;
  if (!(start && age >= 0 && age < 64) && (A == 0 || net_tick_diff(tick, A) != 63)) A = tick - 64;
  u32 began = c->ghost_list_tick;
  for (u32 t = tick_next(A); !w.full && net_tick_diff(t, tick) <= 0; t = tick_next(t)) {
    const NetFieldGhostList* gl = &f->ghost_lists[t % NET_FIELD_GHOST_LISTS];
    // The ring place may hold another tick's list, so the tick must match. Breaking before the
    // position advances makes the next send resume at this list.
    if (gl->tick == t && gl->bytes && !net_field_write_entry(&w, NET_FIELD_GHOST_LIST, 0, t, 0, gl->bytes, gl->bits)) break;
    c->ghost_list_tick = t;
  }
  // Repeated ghost lists of the sends before.
  u32 E = c->ghost_list_tick_prev[0] ? c->ghost_list_tick_prev[0] : c->ghost_list_tick_prev[1];
  if (E && net_tick_diff(tick, E) < 64 && !w.full)
    for (u32 t = tick_next(E); net_tick_diff(t, A) <= 0; t = tick_next(t)) {
      const NetFieldGhostList* gl = &f->ghost_lists[t % NET_FIELD_GHOST_LISTS];
      if (gl->tick == t && gl->bytes && !net_field_write_entry(&w, NET_FIELD_GHOST_LIST, 0, t, 0, gl->bytes, gl->bits)) break;
    }
  c->ghost_list_tick_prev[0] = c->ghost_list_tick_prev[1];
  // Keeps where this send began, not where it ended, so the next two sends can repeat what it
  // carried.
  c->ghost_list_tick_prev[1] = began;
  // Mid tiles in reach.
  for (u32 i = 0; i < c->mid_count; ++i)
    if (w.full || !net_field_send_chain(s, &w, c->mid_tiles[i])) queue_chain(f, c, c->mid_tiles[i]);
  // The queue, once round.
  for (u32 left = c->queue_count; left > 0 && !w.full; --left) {
    u32 chain = c->queue[c->queue_head];
    c->queue_head = (c->queue_head + 1) % f->chain_count;
    c->queue_count--;
    // Must be cleared before the send, or queue_chain would refuse to put the chain back.
    c->acks[chain].queued = 0;
    if (chain >= f->far_chains && !c->acks[chain].in_reach) continue;
    if (!net_field_send_chain(s, &w, chain)) queue_chain(f, c, chain);
  }
  // Far chains due since the last send.
  i32 since = c->last_schedule_tick ? net_tick_diff(tick, c->last_schedule_tick) : (i32)f->far_period;
  u32 m = since < 0 ? 0 : ((u32)since > f->far_period ? f->far_period : (u32)since);
  u32 t = tick;
  for (u32 i = 0; i < m; ++i, t = tick_back(t)) {
    u32 P = f->far_period;
    for (u32 r = (P - t % P) % P; r < f->far_chains; r += P)
      if (!c->acks[r].queued && (w.full || !net_field_send_chain(s, &w, r))) queue_chain(f, c, r);
  }
  close_message(&w);
  c->last_schedule_tick = tick;
  return w.count;
}
