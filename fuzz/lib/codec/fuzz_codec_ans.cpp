// ANS decoding of outside streams (count from the first two bytes), and round trips of the input
// read as 16-bit values.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_codec_lane.h"
#include "lib/codec/codec_ans.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  fuzz_codec_enter_lane();
  if (size < 2) return 0;
  u32 count = 1 + (u32)(data[0] | data[1] << 8);
  std::vector<u8> stream(data + 2, data + size);  // exact size, so reads past it are caught
  std::vector<i16> out(count);
  Arena* arena = tctx_get()->temp[1];
  TempScope scope;
  temp_scope_begin(&scope, arena);
  Allocator a;
  arena_allocator(&a, arena);
  ans_decode_i16_scratch(stream.data(), stream.size(), out.data(), count, &a);

  std::vector<i16> values(size / 2);
  if (!values.empty()) {
    memcpy(values.data(), data, values.size() * 2);
    std::vector<u8> coded(ans_encode_bound(values.size()));
    u64 n = ans_encode_i16(values.data(), values.size(), coded.data(), &a);
    if (n == 0 || n > coded.size()) abort();
    std::vector<i16> back(values.size());
    if (!ans_decode_i16(coded.data(), n, back.data(), back.size(), &a) || back != values) abort();
  }
  temp_scope_end(&scope);
  return 0;
}
