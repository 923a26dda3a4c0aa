// ANS coding of signed 16-bit values (the quantised vertex data of cooked meshes): zigzag
// symbols, frequencies normalised to T = 2^n, byte-oriented rANS, in one self-describing stream.
//
// Stream (integers little-endian; varint = unsigned LEB128, at most 5 bytes):
//   table log n      1 byte, 12..20
//   symbol count S   varint, 1..65536
//   frequencies      entries for symbols 0..S−1, each opening with a byte e:
//                      e & 3 = 3: a run of (e >> 2) + 1 zero frequencies
//                      else one frequency (e >> 2) | b1 << 6 | b2 << 14 with e & 3 bytes b1, b2
//   stream length M  varint, at least 1
//   coded stream     M bytes: renormalisation bytes in emission order, then the final state
//                    t = x − 4T in 1..4 bytes with a size tag in the top two bits of its last byte
// Symbols: v >= 0 → 2v, v < 0 → −2v − 1.
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// ---- Constants --------------------------------------------------------------------------------

static constexpr u32 ANS_MIN_TABLE_LOG = 12;
static constexpr u32 ANS_MAX_TABLE_LOG = 20;
static constexpr u32 ANS_MAX_SYMBOLS = 65536;
static constexpr u32 ANS_MAX_VARINT_BYTES = 5;

// ---- Functions --------------------------------------------------------------------------------

// The output size a writer must provide for count values.
static inline u64 ans_encode_bound(u64 count) { return 4 * count + 4096; }
// Encodes count values into out (ans_encode_bound(count) bytes); the bytes written, 0 for count 0.
// Scratch comes from the allocator and is not freed (pass a scratch allocator).
u64 ans_encode_i16(const i16* values, u64 count, u8* out, const Allocator* allocator);
// Decodes exactly count values; false for a malformed stream. Tables come from the allocator
// (at most 16 KiB plus 8 bytes a symbol, or 8 KiB plus 12 bytes a symbol); a stream whose tables
// would not fit in what the allocator reports as remaining is refused.
bool ans_decode_i16(const u8* data, u64 length, i16* out, u64 count, const Allocator* allocator);
// ans_decode_i16 on the calling lane's scratch arena (the one that is not behind allocator),
// rewound before returning; on failure the output is count zeros. Count 0 is true at once.
bool ans_decode_i16_scratch(const u8* data, u64 length, i16* out, u64 count, const Allocator* allocator);
