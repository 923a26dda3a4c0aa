// inflate_raw and zlib_inflate on outside bytes at every CPU level; whenever zlib accepts the
// same raw stream, the bytes and their count must agree.
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "lib/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 2) return 0;
  u64 capacity = (u64)(data[0] | data[1] << 8) * 4;
  data += 2;
  size -= 2;
  std::vector<u8> out(capacity + 1);
  alignas(16) static u8 state[INFLATE_STATE_SIZE];
  // zlib's raw inflate as the reference.
  std::vector<u8> ref(capacity + 1);
  z_stream z = {};
  inflateInit2(&z, -15);
  z.next_in = (Bytef*)data;
  z.avail_in = (uInt)size;
  z.next_out = ref.data();
  z.avail_out = (uInt)capacity;
  int zr = inflate(&z, Z_FINISH);
  u64 zlib_out = z.total_out;
  inflateEnd(&z);
  for (u32 level = 0; level < 3; level++) {
    memset(state, 0, sizeof(state));
    u64 produced = 0, consumed = 0;
    InflateResult r = image_level_ops(level)->inflate_raw((InflateState*)state, data, size, out.data(), capacity,
                                                          &consumed, &produced);
    if (produced > capacity) abort();
    if (zr == Z_STREAM_END) {
      if (r != INFLATE_OK || produced != zlib_out || memcmp(out.data(), ref.data(), produced) != 0) abort();
    }
    if (r == INFLATE_OK && consumed > size) abort();
  }
  memset(state, 0, sizeof(state));
  u64 produced = 0;
  zlib_inflate((InflateState*)state, data, size, out.data(), capacity, nullptr, &produced);
  if (produced > capacity) abort();
  return 0;
}
