// Bit reader driven by a script of operations over the rest of the input; every value read is
// written back and must read again the same.
#include <stdlib.h>
#include <string.h>

#include "lib/codec/codec_bits.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1) return 0;
  // At most 63 operations, each storing at most one value, so values and widths can't overflow.
  u32 script_len = data[0] % 64;
  if (size < 1 + script_len) return 0;
  const u8* script = data + 1;
  const u8* body = data + 1 + script_len;
  u32 body_len = (u32)(size - 1 - script_len);
  BitReader r;
  bit_reader_init(&r, body, body_len);
  u64 values[64];
  u32 widths[64];
  u32 count = 0;
  for (u32 i = 0; i < script_len; i++) {
    // The low two bits pick the operation and the upper six its size: 0x16 is operation 2 with n =
    // 5, a peek of 5 bits and then a skip over them.
    u32 op = script[i] & 3, n = script[i] >> 2;  // n 0..63
    u64 v = 0;
    switch (op) {
      case 0: v = bit_reader_read(&r, n & 31); n &= 31; break;
      case 1: v = bit_reader_read_u64(&r, n + 1 > 64 ? 64 : n + 1); n = n + 1 > 64 ? 64 : n + 1; break;
      case 2: v = bit_reader_peek(&r, n & 31); bit_reader_skip(&r, n & 31); n &= 31; break;
      // Skips up to 63 * 37 = 2331 bits, enough to run off a short body; n = 0 keeps it from being
      // recorded.
      default: bit_reader_skip(&r, n * 37); n = 0; break;
    }
    if (r.bits_read > body_len * 8u) abort();
    // Read and remaining bits must add up to the body, but only until the reader overflows.
    if (!r.overflow && r.bits_read + bit_reader_bits_left(&r) != body_len * 8u) abort();
    if (n && !r.overflow) {
      values[count] = v;
      widths[count++] = n;
    }
  }
  u8 out[64 * 8 + 8];
  BitWriter w;
  bit_writer_init(&w, out, sizeof(out));
  for (u32 i = 0; i < count; i++) bit_writer_write_u64(&w, values[i], widths[i]);
  u32 len = bit_writer_finish(&w);
  BitReader back;
  bit_reader_init(&back, out, len);
  for (u32 i = 0; i < count; i++)
    if (bit_reader_read_u64(&back, widths[i]) != values[i]) abort();
  return 0;
}
