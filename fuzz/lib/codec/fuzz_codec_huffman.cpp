// Huffman code lengths and decoding from outside input: lengths that pass the check build a
// table, and the rest of the input is decoded through it; frequencies from the input build
// lengths that must pass the check.
#include <stdlib.h>
#include <string.h>

#include "fuzz_codec_lane.h"
#include "lib/codec/codec_bits.h"
#include "lib/codec/codec_huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_codec_enter_lane();
  if (size < 3) return 0;
  u32 count = 2 + (u32)(data[0] | data[1] << 8) % 400;
  u32 first_bits = 1 + data[2] % 13;
  data += 3;
  size -= 3;
  if (size < count) return 0;
  Arena* arena = tctx_get()->temp[1];
  TempScope scope;
  temp_scope_begin(&scope, arena);
  u8* lengths = (u8*)arena_alloc(arena, count, 16, 0);
  for (u32 i = 0; i < count; i++) lengths[i] = data[i] & 15;
  if (huffman_lengths_valid(lengths, count, HUFFMAN_MAX_LENGTH)) {
    u32 entries = huffman_decode_table_size(lengths, count, first_bits);
    u32* table = (u32*)arena_alloc(arena, sizeof(u32) * entries, 16, 0);
    huffman_build_decode_table(lengths, count, first_bits, table);
    BitReader r;
    bit_reader_init(&r, data + count, (u32)(size - count));
    for (;;) {
      i32 s = huffman_decode_symbol(table, first_bits, &r);
      if (s < 0) break;
      if ((u32)s >= count) abort();
    }
  }
  // Frequencies: the input bytes, max length from the first one.
  u64* freq = (u64*)arena_alloc(arena, sizeof(u64) * count, 16, 0);
  for (u32 i = 0; i < count; i++) freq[i] = (u64)data[i] * (data[i] + 1) * (i + 1);
  u32 max_length = 1 + data[0] % 15;
  Allocator scratch;
  arena_allocator(&scratch, arena);
  bool built = huffman_build_lengths(freq, count, max_length, lengths, &scratch);
  if (built != ((1ull << max_length) >= count)) abort();
  if (built && !huffman_lengths_valid(lengths, count, max_length)) abort();
  temp_scope_end(&scope);
  return 0;
}
