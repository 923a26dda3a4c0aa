/*
 * Frames one oversized ghost item as a message of its own and keeps it in a per-connection ring
 * until it is acknowledged. Messages lie back to back in the connection's buffer in ring order, so
 * an acknowledgement drops them from the head and slides the rest to the front. The writer must
 * ask net_block_can_start before net_block_write, which only asserts that a ring slot and room
 * exist.
 */
#include "engine/netcode/net_block.h"

#include <string.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_msg.h"
#include "os/core/os_log.h"

bool net_block_streams_create(NetBlockStreams* s, const NetGhostCodec* codecs, u32 type_count, u32 connections,
                              Allocator* a) {
  memset(s, 0, sizeof *s);
  u32 largest = 0;
  for (u32 t = 0; t < type_count; ++t) {
    u32 worst = net_block_worst_item(codecs[t].F, codecs[t].W);
    if (worst > largest) largest = worst;
  }
  // 183 words give (8052 + 7) / 8 + 16 = 1023 bytes and no streams; 184 give 1028, and also 8096
  // bits, past NET_BLOCK_NEED_BITS. The struct stays zeroed on false, so net_block_streams_free
  // accepts it.
  if (largest <= 1024) return false;
  s->type_count = type_count;
  s->type_needs_block = (u8*)a->alloc(a->ctx, type_count, 1, 1);
  for (u32 t = 0; t < type_count; ++t)
    s->type_needs_block[t] = (codecs[t].F + codecs[t].W) * 44 >= NET_BLOCK_NEED_BITS ? 1 : 0;
  s->largest_block = largest + 48;
  s->connection_count = connections;
  s->connections = (NetBlockConnection*)a->alloc(a->ctx, sizeof(NetBlockConnection) * connections, 8, 1);
  for (u32 c = 0; c < connections; ++c) {
    s->connections[c].capacity = NET_BLOCK_BUFFER_LIMIT;
    s->connections[c].buffer = (u8*)a->alloc(a->ctx, NET_BLOCK_BUFFER_LIMIT, 16, 1);
  }
  return true;
}

void net_block_streams_free(NetBlockStreams* s, Allocator* a) {
  if (a->free) {
    for (u32 c = 0; c < s->connection_count; ++c) a->free(a->ctx, s->connections[c].buffer);
    if (s->connections) a->free(a->ctx, s->connections);
    if (s->type_needs_block) a->free(a->ctx, s->type_needs_block);
  }
  memset(s, 0, sizeof *s);
}

bool net_block_can_start(const NetBlockStreams* s, u32 connection) {
  const NetBlockConnection* c = &s->connections[connection];
  if (c->count >= NET_BLOCK_RING) return false;
  // With a largest_block of 1076 a new block may start at offset 15308 at the latest.
  return c->write_offset == 0 || c->write_offset + s->largest_block <= NET_BLOCK_BUFFER_LIMIT;
}

void net_block_write(NetBlockStreams* s, const NetCodebook* cb, u32 connection, NetItemRecord* rec,
                     const NetBlockItem* item, u32 generation, const u8* bits, u32 n, u32 tick, u8 epoch) {
  NetBlockConnection* c = &s->connections[connection];
  QX_ASSERTF(c->count < NET_BLOCK_RING, "netcode: a block past the % in flight", NET_BLOCK_RING);
  BitWriter w;
  bit_writer_init(&w, c->buffer + c->write_offset, c->capacity - c->write_offset);
  const NetCodebookClass* const* g = cb ? cb->global_slots : nullptr;
  // Kind, tick and epoch come first at 8, 32 and 8 bits, the layout net_client_take_block reads
  // back.
  bit_writer_write(&w, NET_MSG_BLOCK, 8);
  bit_writer_write(&w, tick, 32);
  bit_writer_write(&w, epoch, 8);
  bit_writer_write(&w, 0, 1);   // no time feedback
  bit_writer_write(&w, 0, 1);   // not a resync
  net_v1_write(&w, 0);          // no scene records
  net_v1_write(&w, 0);          // no destroyed ids
  net_v1_write(&w, 0);          // no page removals
  bit_writer_write(&w, 1, 16);  // one update
  bit_writer_write(&w, 0, 1);   // a run of individual updates
  for (u32 i = 0; i < 3; ++i) net_code_write(&w, g ? g[NET_CLASS_BASELINE_AGE + i] : nullptr, item->baseline_ages[i]);
  net_code_write(&w, g ? g[NET_CLASS_RUN_COUNT] : nullptr, 1);
  // The step is coded from ghost 0, so ghost 1 is written as 0 and a ghost index of 0 would wrap.
  net_code_write(&w, g ? g[NET_CLASS_GHOST_STEP] : nullptr, item->ghost - 1);
  net_code_write(&w, g ? g[NET_CLASS_ITEM_BITS] : nullptr, n);
  BitReader r;
  bit_reader_init(&r, bits, (n + 7) / 8);
  u32 left = n;
  while (left >= 32) {
    bit_writer_write(&w, bit_reader_read(&r, 32), 32);
    left -= 32;
  }
  if (left) bit_writer_write(&w, bit_reader_read(&r, left), left);
  u32 length = bit_writer_finish(&w);
  QX_ASSERTF(!w.overflow && length > 0, "netcode: a block outgrew its bound (% bits)", n);

  if (!rec->initialised) {
    memset(rec, 0, sizeof *rec);
    rec->initialised = 1;
  }
  u8 sequence = rec->send_sequence;
  rec->send_sequence = (u8)(sequence + 1);
  // Sequences wrap at 256, so the distance is taken in 8 bits: sequence 3 against baseline 250 is
  // 9 and stays valid, 40 against 8 is 32 and is dropped.
  for (u32 i = 0; i < 3; ++i)
    if (rec->baseline_valid[i] && (u8)(sequence - rec->baseline_sequence[i]) > NET_BLOCK_BASELINE_WINDOW)
      rec->baseline_valid[i] = 0;
  rec->pending = 0;
  rec->last_sent_tick = tick;
  rec->sent_as_block = 1;

  // The free slot follows the newest entry: head 3 with 2 in flight gives slot 1.
  NetBlockEntry* e = &c->ring[(c->head + c->count) % NET_BLOCK_RING];
  e->ghost = item->ghost;
  e->generation = generation;
  e->tick = tick;
  e->send_sequence = sequence;
  e->sent = 0;
  e->offset = c->write_offset;
  e->length = length;
  c->count += 1;
  c->write_offset += length;
  c->blocks_written += 1;
}

void net_block_acknowledge(NetBlockStreams* s, u32 connection, u32 k) {
  NetBlockConnection* c = &s->connections[connection];
  // A count beyond the ring is cut to what is in flight, and acknowledged advances by the cut
  // value.
  if (k > c->count) k = c->count;
  c->head = (c->head + k) % NET_BLOCK_RING;
  c->count -= k;
  c->acknowledged = (u16)(c->acknowledged + k);
  if (c->count == 0) {
    c->write_offset = 0;
    return;
  }
  // Offsets shift with the bytes: blocks at 0, 1100 and 2300 with one acknowledged end up at 0 and
  // 1200. Pointers into the buffer taken before this call no longer point at the same message.
  u32 start = c->ring[c->head].offset;
  memmove(c->buffer, c->buffer + start, c->write_offset - start);
  for (u32 i = 0; i < c->count; ++i) c->ring[(c->head + i) % NET_BLOCK_RING].offset -= start;
  c->write_offset -= start;
}
