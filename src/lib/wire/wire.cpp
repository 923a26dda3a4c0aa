/*
 * Turns integers, byte runs and QUIC varints into big-endian bytes and back over the header's
 * cursors. The writers reserve their space through wire_take first, so a value is stored whole or
 * not at all. Because failure is sticky, a caller can chain many calls and test the flag once at
 * the end.
 */
#include "lib/wire/wire.h"

#include <string.h>

void quic_varint_put(u8* buffer, u64 value, u32 width) {
  for (u32 i = 0; i < width; i++) buffer[i] = (u8)(value >> (8 * (width - 1 - i)));
  u8 prefix = width == 1 ? 0x00 : width == 2 ? 0x40 : width == 4 ? 0x80 : 0xC0;
  // The top two bits of the first byte carry the width: 300 in 2 bytes is 01 2C, stored as 41 2C.
  buffer[0] = (u8)((buffer[0] & 0x3F) | prefix);
}

u64 wire_read_varint(WireReader* r) {
  if (r->failed || r->pos >= r->end) {
    r->failed = 1;
    return 0;
  }
  // The top two bits, 0 to 3, give 1, 2, 4 or 8 bytes.
  u32 width = 1u << (r->pos[0] >> 6);
  if ((u64)(r->end - r->pos) < width) {
    r->failed = 1;
    return 0;
  }
  u64 value = r->pos[0] & 0x3F;
  for (u32 i = 1; i < width; i++) value = (value << 8) | r->pos[i];
  r->pos += width;
  return value;
}

WireReader wire_read_vector(WireReader* r, u32 kind) {
  u64 length = 0;
  switch (kind) {
    case WIRE_LEN_VARINT: length = wire_read_varint(r); break;
    case WIRE_LEN_U8: length = wire_read_u8(r); break;
    case WIRE_LEN_U16: length = wire_read_u16(r); break;
    case WIRE_LEN_U24: length = wire_read_u24(r); break;
    default: r->failed = 1; break;
  }
  if (r->failed || length > 0xFFFFFFFFull || (u64)(r->end - r->pos) < length) {
    r->failed = 1;
    return WireReader{nullptr, nullptr, 1};
  }
  WireReader sub{r->pos, r->pos + length, 0};
  // The parent skips the whole run, so its next read does not depend on how much of the sub-reader
  // is used.
  r->pos += length;
  return sub;
}

static inline u8* wire_take(WireWriter* w, u32 n) {
  if (w->failed || (u64)(w->end - w->pos) < n) {
    w->failed = 1;
    return nullptr;
  }
  u8* p = w->pos;
  w->pos += n;
  return p;
}

void wire_write_u8(WireWriter* w, u32 value) {
  if (u8* p = wire_take(w, 1)) p[0] = (u8)value;
}
void wire_write_u16(WireWriter* w, u32 value) {
  if (u8* p = wire_take(w, 2)) {
    p[0] = (u8)(value >> 8);
    p[1] = (u8)value;
  }
}
void wire_write_u24(WireWriter* w, u32 value) {
  if (u8* p = wire_take(w, 3)) {
    p[0] = (u8)(value >> 16);
    p[1] = (u8)(value >> 8);
    p[2] = (u8)value;
  }
}
void wire_write_u32(WireWriter* w, u32 value) {
  if (u8* p = wire_take(w, 4)) {
    p[0] = (u8)(value >> 24);
    p[1] = (u8)(value >> 16);
    p[2] = (u8)(value >> 8);
    p[3] = (u8)value;
  }
}
void wire_write_bytes(WireWriter* w, const void* data, u32 n) {
  if (u8* p = wire_take(w, n)) {
    // An empty run may come with a null pointer, which memcpy must not get.
    if (n) memcpy(p, data, n);
  }
}
void wire_write_varint(WireWriter* w, u64 value) {
  if (value > WIRE_VARINT_MAX) {
    w->failed = 1;
    return;
  }
  u32 width = quic_varint_size(value);
  if (u8* p = wire_take(w, width)) quic_varint_put(p, value, width);
}
