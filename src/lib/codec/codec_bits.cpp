// Bit reader and writer. Every rule here is part of the netcode's wire format: change nothing
// about the order in which bits and bytes move without changing both ends of every peer.
#include "lib/codec/codec_bits.h"

#include <string.h>

#include "os/core/os_log.h"

// Packs values of up to 64 bits into a byte buffer and reads them back, lowest bit first. Both
// sides stage bits in a 64-bit buffer whose bit 0 is the oldest pending bit and whose bits from
// bit_count up stay zero, so new bits can simply be ORed in. The 64-bit calls move eight bytes at
// once when there is room and otherwise fall back to the byte-wise path, with the same stream
// either way. Overflow is sticky until the next init. A writer holds bits back, so its output is
// complete only after bit_writer_finish.
static inline u32 bits_mask32(u32 n) { return n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u); }

// The mask of a fast-path piece of k bits (0..32): 0xFFFFFFFF >> (32 − k), empty for k = 0.
static inline u64 bits_piece_mask(u32 k) { return (u64)0xFFFFFFFFu >> (32 - k); }

static inline u64 bits_load_le64(const u8* p) {
  u64 v;
  memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // The first byte in memory must land in the low bits, as it does in the byte-wise refill.
  v = __builtin_bswap64(v);
#endif
  return v;
}

static inline void bits_store_le64(u8* p, u64 v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  memcpy(p, &v, 8);
}

// ---- Reader -----------------------------------------------------------------------------------

BitReader* bit_reader_init(BitReader* reader, const void* data, u32 size) {
  reader->data = (const u8*)data;
  reader->size = size;
  reader->position = 0;
  reader->bit_buffer = 0;
  reader->bit_count = 0;
  reader->bits_read = 0;
  reader->overflow = 0;
  return reader;
}

// Byte-by-byte refill until n bits are buffered or the data ends.
static inline void bit_reader_refill_bytes(BitReader* r, u32 n) {
  while (r->bit_count < n) {
    if (r->position == r->size) return;
    r->bit_buffer |= (u64)r->data[r->position] << r->bit_count;
    r->position += 1;
    r->bit_count += 8;
  }
}

u32 bit_reader_read(BitReader* r, u32 n) {
  QX_ASSERT(n <= 32);
  if (n == 0 || r->overflow) return 0;
  bit_reader_refill_bytes(r, n);
  // A failed read consumes nothing: the bits gathered so far stay buffered and bits_read is
  // unchanged, but the flag makes later reads return 0.
  if (r->bit_count < n) {
    r->overflow = 1;
    return 0;
  }
  u32 value = (u32)r->bit_buffer & bits_mask32(n);
  r->bit_buffer >>= n;
  r->bit_count -= n;
  r->bits_read += n;
  return value;
}

// Does not consume bits or set overflow. Near the end of the data the missing high bits read as
// zero, so a short peek looks like a real value.
u32 bit_reader_peek(BitReader* r, u32 n) {
  QX_ASSERT(n <= 32);
  if (n == 0 || r->overflow) return 0;
  bit_reader_refill_bytes(r, n);
  return (u32)r->bit_buffer & bits_mask32(n);
}

// One piece of k bits (0..32) of bit_reader_read_u64.
static inline u64 bit_reader_piece(BitReader* r, u32 k) {
  if (r->bit_count < k) {
    if (r->overflow || r->size - r->position < 8) return bit_reader_read(r, k);
    u64 word = bits_load_le64(r->data + r->position);
    u32 take = (63 - r->bit_count) / 8;  // 1..7 bytes here, since bit_count < 32
    // Keeps only the bytes that position moves past; the others will be loaded again, and
    // leftovers here would be ORed with them.
    word &= ((u64)1 << (8 * take)) - 1;
    r->bit_buffer |= word << r->bit_count;
    r->position += take;
    // Equals bit_count + 8 * take: with 5 bits buffered, take is 7 and the count becomes 61.
    r->bit_count = (r->bit_count & 7) + 56;
  }
  // Bits can still be buffered after a failed read, so the flag is tested even when no refill was
  // needed.
  if (r->overflow) return 0;
  u64 value = r->bit_buffer & bits_piece_mask(k);
  r->bit_buffer >>= k;
  r->bit_count -= k;
  r->bits_read += k;
  return value;
}

u64 bit_reader_read_u64(BitReader* r, u32 n) {
  QX_ASSERT(n <= 64);
  if (n <= 32) return bit_reader_piece(r, n);
  // The low half comes first, matching bit_writer_write_u64. If only the second piece runs out,
  // the low 32 bits are still returned, and the overflow flag is what shows the failure.
  u64 low = bit_reader_piece(r, 32);
  u64 high = bit_reader_piece(r, n - 32);
  return high << 32 | low;
}

void bit_reader_skip(BitReader* r, u32 n) {
  if (n == 0 || r->overflow) return;
  if (n <= r->bit_count) {
    r->bit_buffer = n >= 64 ? 0 : r->bit_buffer >> n;
    r->bit_count -= n;
    r->bits_read += n;
    return;
  }
  // Drops the buffered bits, steps over whole bytes without loading them, then loads for the
  // remaining bits. With 3 bits buffered, n = 20 leaves 17: two whole bytes and one bit.
  u32 start_bits = r->bits_read;
  r->bits_read += r->bit_count;
  u32 rest = n - r->bit_count;
  r->bit_buffer = 0;
  r->bit_count = 0;
  u32 whole = rest / 8, part = rest % 8;
  if (r->size - r->position < whole) {
    r->overflow = 1;
    return;
  }
  r->position += whole;
  if (part != 0) {
    if (r->size - r->position >= 8) {
      // Seven bytes are kept to match the step of position; the eighth is loaded by a later
      // refill.
      r->bit_buffer = bits_load_le64(r->data + r->position) & 0x00FFFFFFFFFFFFFFull;
      r->position += 7;
      r->bit_buffer >>= part;
      r->bit_count = 56 - part;
    } else {
      bit_reader_refill_bytes(r, part);
      if (r->bit_count < part) {
        r->overflow = 1;
        return;
      }
      r->bit_buffer >>= part;
      r->bit_count -= part;
    }
  }
  // Sets the total from the saved start, replacing the partial count made when the buffer was
  // dropped.
  r->bits_read = start_bits + n;
}

u32 bit_reader_bits_read(const BitReader* r) { return r->bits_read; }

u32 bit_reader_bits_left(const BitReader* r) {
  if (r->overflow) return 0;
  // Bits loaded but not yet consumed still count as left, because this works from bits_read and
  // not from position.
  u64 left = (u64)r->size * 8 - r->bits_read;
  return left > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)left;
}

// ---- Writer -----------------------------------------------------------------------------------

BitWriter* bit_writer_init(BitWriter* writer, void* buffer, u32 capacity) {
  writer->buffer = (u8*)buffer;
  writer->capacity = capacity;
  writer->length = 0;
  writer->bit_buffer = 0;
  writer->bit_count = 0;
  writer->overflow = 0;
  return writer;
}

// Commits whole bytes and leaves at most 7 bits pending. When the buffer is full it discards
// everything pending and sets overflow.
void bit_writer_flush_bytes(BitWriter* w) {
  while (w->bit_count >= 8) {
    if (w->length == w->capacity) {
      w->overflow = 1;
      w->bit_count = 0;
      w->bit_buffer = 0;
      return;
    }
    w->buffer[w->length] = (u8)w->bit_buffer;
    w->length += 1;
    w->bit_buffer >>= 8;
    w->bit_count -= 8;
  }
}

void bit_writer_write(BitWriter* w, u32 value, u32 n) {
  QX_ASSERT(n <= 32);
  if (n == 0 || w->overflow) return;
  w->bit_buffer |= (u64)(value & bits_mask32(n)) << w->bit_count;
  w->bit_count += n;
  // Flushing at 32 keeps at most 31 bits pending between calls, so another 32 always fit in the
  // 64-bit buffer.
  if (w->bit_count >= 32) bit_writer_flush_bytes(w);
}

// One piece of k bits (0..32) of bit_writer_write_u64.
static inline void bit_writer_piece(BitWriter* w, u64 piece, u32 k) {
  if (!w->overflow && w->capacity - w->length >= 8) {
    w->bit_buffer |= (piece & bits_piece_mask(k)) << w->bit_count;
    w->bit_count += k;
    // Stores all eight bytes but commits only the full ones; the next write covers the rest. With
    // 5 bits pending and k = 32, 37 bits give 4 committed bytes and 5 bits still pending.
    bits_store_le64(w->buffer + w->length, w->bit_buffer);
    u32 whole = w->bit_count / 8;
    w->length += whole;
    w->bit_buffer = whole == 8 ? 0 : w->bit_buffer >> (8 * whole);
    w->bit_count &= 7;
    return;
  }
  bit_writer_write(w, (u32)piece, k);
}

void bit_writer_write_u64(BitWriter* w, u64 value, u32 n) {
  QX_ASSERT(n <= 64);
  if (n <= 32) {
    bit_writer_piece(w, value, n);
    return;
  }
  bit_writer_piece(w, value & 0xFFFFFFFFu, 32);
  bit_writer_piece(w, value >> 32, n - 32);
}

// Rounds the pending bits up to a byte (the added bits are zero) and commits whole bytes.
static inline void bit_writer_pad(BitWriter* w) {
  // The added bits need no writing, since the buffer is already zero above bit_count.
  w->bit_count = (w->bit_count + 7) & ~7u;
  bit_writer_flush_bytes(w);
}

// Starts the bytes on a byte boundary, so even count 0 pads the stream. If they do not all fit,
// none are copied and the writer overflows.
void bit_writer_write_bytes(BitWriter* w, const void* bytes, u32 count) {
  if (w->overflow) return;
  bit_writer_pad(w);
  if (!w->overflow && w->capacity - w->length >= count) {
    if (count) memcpy(w->buffer + w->length, bytes, count);
    w->length += count;
    w->bit_buffer = 0;
    w->bit_count = 0;
    return;
  }
  w->overflow = 1;
}

// Includes bits that are pending and not yet in the buffer.
u32 bit_writer_bits_written(const BitWriter* w) { return w->length * 8 + w->bit_count; }

// Returns the stream length in bytes, with 0 for overflow as well as for an empty stream. Calling
// it again adds nothing, as no bits are pending.
u32 bit_writer_finish(BitWriter* w) {
  if (w->overflow) return 0;
  bit_writer_pad(w);
  return w->overflow ? 0 : w->length;
}
