// WebSocket frames from outside bytes, in an exact-size copy: a parsed frame lies inside the
// bytes, agrees with the header-only parse, and rebuilds to the same bytes; a stream of frames
// parses frame after frame the same way.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "os/http/os_websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> copy(data, data + size);
  u8* p = copy.data();
  u64 left = size;
  while (left > 0) {
    u64 announced = 0;
    i32 h = ws_frame_header(p, left, &announced);
    WsFrame f;
    i64 n = ws_frame_parse(p, left, &f);
    if (h < 0) {
      if (n >= 0) abort();
      break;
    }
    if (n == 0) break;
    if (n < 0 || h == 0) abort();
    if ((u64)n != (u64)h + announced || (u64)n > left || f.length != announced) abort();
    if (f.payload < p || f.payload + f.length > p + left) abort();
    // Rebuild with the same key: the original bytes come back.
    std::vector<u8> built(f.length + WS_MAX_HEADER);
    u32 b = ws_frame_build(built.data(), f.fin, f.opcode, f.masked ? f.mask_key : nullptr, f.payload, f.length);
    if (b != (u32)n) abort();
    if (memcmp(built.data() + 2, data + (p - copy.data()) + 2, b - 2) != 0) abort();
    p += n;
    left -= (u64)n;
  }
  ws_utf8_valid(data, size);
  return 0;
}
