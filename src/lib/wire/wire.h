// Bounds-checked big-endian cursors over caller buffers with a sticky failure flag, QUIC
// variable-length integers (RFC 9000 section 16) and length-prefixed vectors. Nothing here
// allocates or logs; a failed operation sets `failed` and consumes or writes nothing.
#pragma once

#include "lib/base/base_types.h"

// Length-prefix kinds of wire_read_vector.
enum : u32 {
  WIRE_LEN_VARINT = 0,  // QUIC variable-length integer
  WIRE_LEN_U8 = 1,
  WIRE_LEN_U16 = 2,
  WIRE_LEN_U24 = 3,
};

// Largest value a QUIC varint carries (2^62 - 1).
static constexpr u64 WIRE_VARINT_MAX = (1ull << 62) - 1;

// A reader over [pos, end); once failed is 1 it stays 1.
struct WireReader {
  const u8* pos;
  const u8* end;
  u32 failed;
};

// A writer over [pos, end); output length = final pos - buffer start.
struct WireWriter {
  u8* pos;
  u8* end;
  u32 failed;
};

static inline WireReader wire_reader(const void* data, u32 length) {
  return WireReader{(const u8*)data, (const u8*)data + length, 0};
}
static inline WireWriter wire_writer(void* data, u32 length) { return WireWriter{(u8*)data, (u8*)data + length, 0}; }
static inline u32 wire_remaining(const WireReader* r) { return r->failed ? 0 : (u32)(r->end - r->pos); }
static inline u32 wire_room(const WireWriter* w) { return w->failed ? 0 : (u32)(w->end - w->pos); }

// --- Free varint helpers
// 1, 2, 4 or 8 by the thresholds 2^6, 2^14, 2^30 (values of 2^62 and above also give 8).
static inline u32 quic_varint_size(u64 value) {
  return value < 64 ? 1u : value < 16384 ? 2u : value < (1ull << 30) ? 4u : 8u;
}
// Stores value in exactly `width` bytes (1, 2, 4 or 8) with the width prefix in the top bits.
void quic_varint_put(u8* buffer, u64 value, u32 width);

// --- Reader
static inline u8 wire_read_u8(WireReader* r) {
  if (r->failed || r->pos >= r->end) {
    r->failed = 1;
    return 0;
  }
  return *r->pos++;
}
static inline u16 wire_read_u16(WireReader* r) {
  if (r->failed || r->end - r->pos < 2) {
    r->failed = 1;
    return 0;
  }
  u16 v = (u16)((r->pos[0] << 8) | r->pos[1]);
  r->pos += 2;
  return v;
}
static inline u32 wire_read_u24(WireReader* r) {
  if (r->failed || r->end - r->pos < 3) {
    r->failed = 1;
    return 0;
  }
  u32 v = ((u32)r->pos[0] << 16) | ((u32)r->pos[1] << 8) | r->pos[2];
  r->pos += 3;
  return v;
}
static inline u32 wire_read_u32(WireReader* r) {
  if (r->failed || r->end - r->pos < 4) {
    r->failed = 1;
    return 0;
  }
  u32 v = ((u32)r->pos[0] << 24) | ((u32)r->pos[1] << 16) | ((u32)r->pos[2] << 8) | r->pos[3];
  r->pos += 4;
  return v;
}
// Returns the old position and skips n bytes (nothing copied); null on failure.
static inline const u8* wire_read_bytes(WireReader* r, u32 n) {
  if (r->failed || (u64)(r->end - r->pos) < n) {
    r->failed = 1;
    return nullptr;
  }
  const u8* p = r->pos;
  r->pos += n;
  return p;
}
u64 wire_read_varint(WireReader* r);
// A sub-reader over a length-prefixed run; {null, null, 1} and a failed parent on failure.
WireReader wire_read_vector(WireReader* r, u32 kind);

// --- Writer
void wire_write_u8(WireWriter* w, u32 value);
void wire_write_u16(WireWriter* w, u32 value);
void wire_write_u24(WireWriter* w, u32 value);
void wire_write_u32(WireWriter* w, u32 value);
void wire_write_bytes(WireWriter* w, const void* data, u32 n);
// Shortest width; a value above 2^62 - 1 fails.
void wire_write_varint(WireWriter* w, u64 value);
