// Bit streams: values of 0 to 64 bits packed back to back, least significant bit first.
//
// Bit k of a stream is bit (k mod 8) of byte k / 8; multi-byte loads and stores are little-endian.
// The netcode writes and reads every message with these two records, so the bit order, the refill
// and flush rules and the overflow behaviour are a wire contract. Both records are plain values
// kept by the caller (usually on its stack) over a buffer the caller owns; neither allocates.
//
// Errors surface only through the overflow flags: once set, every later read, peek, skip, write
// and finish of that record is a no-op (reads and bit_writer_finish return 0).
#pragma once

#include "lib/base/base_types.h"

// ---- Records ----------------------------------------------------------------------------------

struct BitReader {
  const u8* data;   // buffer read from (not owned)
  u32 size;         // its length in bytes
  u32 position;     // index of the next byte to move into the bit buffer
  u64 bit_buffer;   // loaded, unconsumed bits; the next stream bit is bit 0; bits above bit_count are 0
  u32 bit_count;    // valid bits in bit_buffer
  u32 bits_read;    // bits consumed by reads and skips
  u32 overflow;     // set once a read or skip ran past the end; cleared only by bit_reader_init
};

struct BitWriter {
  u8* buffer;       // output buffer (not owned)
  u32 capacity;     // its size in bytes
  u32 length;       // bytes committed so far
  u64 bit_buffer;   // pending bits, the oldest at bit 0; bits above bit_count are 0
  u32 bit_count;    // pending bits: below 32 between calls
  u32 overflow;     // set once a byte did not fit; cleared only by bit_writer_init
};

// ---- Reader -----------------------------------------------------------------------------------

// Points the reader at size bytes and clears its position, buffer, counters and overflow.
BitReader* bit_reader_init(BitReader* reader, const void* data, u32 size);
// Consumes and returns the next n bits (n 0..32). Past the end: 0, overflow set, nothing consumed.
u32 bit_reader_read(BitReader* reader, u32 n);
// bit_reader_read for n 0..64, refilling 56 to 63 bits with one 8-byte load where 8 bytes remain.
u64 bit_reader_read_u64(BitReader* reader, u32 n);
// The next n bits (n 0..32) without consuming them; past the end the missing bits read as zero
// and overflow stays clear.
u32 bit_reader_peek(BitReader* reader, u32 n);
// Consumes n bits (any count); running past the end sets overflow.
void bit_reader_skip(BitReader* reader, u32 n);
// Bits consumed so far.
u32 bit_reader_bits_read(const BitReader* reader);
// size × 8 − bits read, or 0 once overflow is set.
u32 bit_reader_bits_left(const BitReader* reader);

// ---- Writer -----------------------------------------------------------------------------------

// Points the writer at capacity bytes and clears its length, pending bits and overflow.
BitWriter* bit_writer_init(BitWriter* writer, void* buffer, u32 capacity);
// Appends the low n bits (n 0..32) of value.
void bit_writer_write(BitWriter* writer, u32 value, u32 n);
// Appends the low n bits (n 0..64) of value, committing with one 8-byte store where room allows.
// That store may write up to 8 bytes beyond the committed length (never beyond the capacity).
void bit_writer_write_u64(BitWriter* writer, u64 value, u32 n);
// Pads to a byte boundary with zero bits, then appends count raw bytes.
void bit_writer_write_bytes(BitWriter* writer, const void* bytes, u32 count);
// length × 8 + pending bits (the overflow flag is not consulted).
u32 bit_writer_bits_written(const BitWriter* writer);
// Pads to a byte boundary and commits everything; the message length in bytes, or 0 on overflow.
// The writer stays usable: later writes append after the padded length.
u32 bit_writer_finish(BitWriter* writer);
// Commits whole pending bytes (used inside the writer).
void bit_writer_flush_bytes(BitWriter* writer);
