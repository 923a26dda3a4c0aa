// The range coder of the Opus format: range-coded symbols from the start of a frame buffer and raw
// bits packed backwards from its end, in both directions.
#pragma once

#include "lib/base/base_types.h"

#define RANGE_SYM_BITS 8
#define RANGE_CODE_BITS 32
#define RANGE_CODE_TOP (1u << 31)
#define RANGE_CODE_BOT (1u << 23)
#define RANGE_CODE_EXTRA 7
#define RANGE_WINDOW_SIZE 32
#define RANGE_UINT_BITS 8
#define RANGE_BITRES 3

// One record for both directions; lives on the caller's stack or in the frame coder.
struct RangeCoder {
  u8* buf;          // the frame buffer
  u32 storage;      // its size in bytes
  u32 end_offs;     // raw-bit bytes already read or written at the end
  u32 end_window;   // raw bits not yet consumed or stored, least significant first
  i32 nend_bits;    // valid bits in end_window
  i32 nbits_total;  // bits counted so far (basis of range_tell)
  u32 offs;         // range-coded bytes read or written from the start
  u32 rng;          // current range
  u32 val;          // decoder: top of (code - low); encoder: low end of the range
  u32 ext;          // decoder: divisor of the last range_dec_freq; encoder: pending 0xFF count
  i32 rem;          // decoder: last byte read; encoder: byte held for carry, -1 when none
  i32 error;        // decoder: 1 after a clamped uint; encoder: -1 after a write did not fit
};

// Decoder
void range_dec_init(RangeCoder* c, const u8* buf, u32 storage);
u32 range_dec_freq(RangeCoder* c, u32 ft);
u32 range_dec_freq_bits(RangeCoder* c, u32 bits);
void range_dec_update(RangeCoder* c, u32 fl, u32 fh, u32 ft);
i32 range_dec_bit(RangeCoder* c, u32 logp);
i32 range_dec_symbol(RangeCoder* c, const u8* icdf, u32 ftb);
u32 range_dec_uint(RangeCoder* c, u32 ft);
u32 range_dec_raw_bits(RangeCoder* c, u32 n);
void range_dec_normalize(RangeCoder* c);

// Encoder
void range_enc_init(RangeCoder* c, u8* buf, u32 storage);
void range_enc_freq(RangeCoder* c, u32 fl, u32 fh, u32 ft);
void range_enc_freq_bits(RangeCoder* c, u32 fl, u32 fh, u32 bits);
void range_enc_bit(RangeCoder* c, i32 bit, u32 logp);
void range_enc_symbol(RangeCoder* c, i32 k, const u8* icdf, u32 ftb);
void range_enc_uint(RangeCoder* c, u32 value, u32 ft);
void range_enc_raw_bits(RangeCoder* c, u32 value, u32 n);
void range_enc_normalize(RangeCoder* c);
// Makes the frame shorter after coding started: moves the raw-bit bytes to end at the new size.
void range_enc_shrink(RangeCoder* c, u32 size);
void range_enc_finish(RangeCoder* c);

// Both
// Bits used so far, rounded up.
i32 range_tell(const RangeCoder* c);
// Bits used so far in 1/8 bit.
u32 range_tell_frac(const RangeCoder* c);
static inline u32 range_bytes(const RangeCoder* c) { return c->offs; }
