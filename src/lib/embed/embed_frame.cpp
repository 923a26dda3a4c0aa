// Editor channel framing: little-endian frames decoded in place, no allocation.
#include "lib/embed/embed_frame.h"

#include <string.h>

// Moves messages between caller-owned byte buffers and EmbedMessage records. Received bytes go in
// through embed_rx_space and embed_rx_commit, then embed_rx_next is called until it stops
// returning 1. A decoded payload still points into the buffer, so it has to be used before the
// next embed_rx_space, which may shift the bytes. On the sending side embed_tx_push appends whole
// frames and embed_tx_consume drops what was written. The byte helpers build values one byte at a
// time, so host byte order and frame alignment do not matter.
static inline u16 rd16(const u8* p) { return (u16)(p[0] | (p[1] << 8)); }
static inline u32 rd32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
static inline u64 rd64(const u8* p) { return (u64)rd32(p) | ((u64)rd32(p + 4) << 32); }
static inline void wr16(u8* p, u16 v) { p[0] = (u8)v; p[1] = (u8)(v >> 8); }
static inline void wr32(u8* p, u32 v) { for (int i = 0; i < 4; ++i) p[i] = (u8)(v >> (8 * i)); }
static inline void wr64(u8* p, u64 v) { wr32(p, (u32)v); wr32(p + 4, (u32)(v >> 32)); }

static bool type_in(u32 type, u32 first, u32 last) { return type >= first && type <= last; }

bool embed_type_has_payload(u32 type) { return type == EMBED_EDITOR_PAYLOAD_TYPE || type == EMBED_GAME_PAYLOAD_TYPE; }

void embed_rx_init(EmbedRx* rx, void* buffer, u32 capacity, u32 direction) {
  rx->buffer = (u8*)buffer;
  rx->filled = 0;
  rx->capacity = capacity;
  rx->read = 0;
  rx->direction = direction;
  rx->corrupt = 0;
}

u8* embed_rx_space(EmbedRx* rx, u32* room) {
  if (rx->read > 0) {
    memmove(rx->buffer, rx->buffer + rx->read, rx->filled - rx->read);
    rx->filled -= rx->read;
    rx->read = 0;
  }
  *room = rx->corrupt ? 0 : rx->capacity - rx->filled;
  return rx->buffer + rx->filled;
}

void embed_rx_commit(EmbedRx* rx, u32 n) {
  u32 left = rx->capacity - rx->filled;
  rx->filled += n < left ? n : left;
}

i32 embed_rx_next(EmbedRx* rx, EmbedMessage* out) {
  if (rx->corrupt) return -1;
  u32 avail = rx->filled - rx->read;
  if (avail < 4) return 0;
  const u8* f = rx->buffer + rx->read;
  u32 type = rd16(f);
  u32 size = rd16(f + 2);
  bool type_ok = rx->direction == EMBED_DIRECTION_FROM_EDITOR ? type_in(type, EMBED_EDITOR_TYPE_FIRST, EMBED_EDITOR_TYPE_LAST)
                                                              : type_in(type, EMBED_GAME_TYPE_FIRST, EMBED_GAME_TYPE_LAST);
  bool size_ok = embed_type_has_payload(type) ? size >= EMBED_FRAME_SIZE_BASE && size <= EMBED_FRAME_SIZE_BASE + EMBED_MAX_PAYLOAD
                                              : size == EMBED_FRAME_SIZE_BASE;
  // Judged from the first four bytes, before the rest has arrived, so a bad header is never waited
  // on. Frames carry no marker to resynchronise on, which is why the flag stays set.
  if (!type_ok || !size_ok) {
    rx->corrupt = 1;
    return -1;
  }
  // The size field leaves out its own four-byte prefix: a 10-byte payload gives size 34 and a
  // frame of 38 bytes. Nothing is consumed here, so the next call reads the same header again.
  if (avail < size + 4) return 0;
  out->type = type;
  out->param_a = rd32(f + 4);
  out->param_b = rd32(f + 8);
  out->handle = rd64(f + 12);
  out->param_c = rd32(f + 20);
  out->param_d = rd32(f + 24);
  out->payload = f + EMBED_FRAME_HEADER_SIZE;
  out->payload_len = size - EMBED_FRAME_SIZE_BASE;
  rx->read += size + 4;
  return 1;
}

void embed_tx_init(EmbedTx* tx, void* buffer, u32 capacity) {
  tx->buffer = (u8*)buffer;
  tx->length = 0;
  tx->capacity = capacity;
}

bool embed_tx_push(EmbedTx* tx, const EmbedMessage* m) {
  if (!type_in(m->type, EMBED_EDITOR_TYPE_FIRST, EMBED_EDITOR_TYPE_LAST) && !type_in(m->type, EMBED_GAME_TYPE_FIRST, EMBED_GAME_TYPE_LAST)) return false;
  u32 p = 0;
  // For other types p stays 0 and the message's payload fields are ignored.
  if (embed_type_has_payload(m->type)) {
    if (m->payload_len > EMBED_MAX_PAYLOAD) return false;
    p = m->payload_len;
    if (p > 0 && !m->payload) return false;
  }
  // Testing the room left avoids a sum of length and frame size that could wrap.
  if (tx->capacity - tx->length < p + EMBED_FRAME_HEADER_SIZE) return false;
  u8* f = tx->buffer + tx->length;
  wr16(f, (u16)m->type);
  wr16(f + 2, (u16)(p + EMBED_FRAME_SIZE_BASE));
  wr32(f + 4, m->param_a);
  wr32(f + 8, m->param_b);
  wr64(f + 12, m->handle);
  wr32(f + 20, m->param_c);
  wr32(f + 24, m->param_d);
  if (p) memcpy(f + EMBED_FRAME_HEADER_SIZE, m->payload, p);
  tx->length += p + EMBED_FRAME_HEADER_SIZE;
  return true;
}

void embed_tx_consume(EmbedTx* tx, u32 n) {
  // A count at or past the length empties the queue, so the subtraction cannot go below zero.
  if (n < tx->length) {
    memmove(tx->buffer, tx->buffer + n, tx->length - n);
    tx->length -= n;
  } else {
    tx->length = 0;
  }
}
