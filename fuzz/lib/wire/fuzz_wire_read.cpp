// The wire readers over outside bytes, driven by the bytes themselves: every read stays inside
// the buffer, a failed reader stays failed, and a vector's sub-reader lies inside its parent.
#include <stdlib.h>
#include <string.h>

#include "lib/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  u8* buf = (u8*)malloc(size ? size : 1);
  memcpy(buf, data, size);
  WireReader r = wire_reader(buf, (u32)size);
  WireReader stack[8];
  u32 depth = 0;
  for (u32 step = 0; step < 256 && !r.failed && r.pos < r.end; step++) {
    WireReader* cur = depth ? &stack[depth - 1] : &r;
    u8 op = wire_read_u8(&r);
    const u8* before = cur->pos;
    switch (op & 7) {
      case 0: wire_read_u8(cur); break;
      case 1: wire_read_u16(cur); break;
      case 2: wire_read_u32(cur); break;
      case 3: wire_read_bytes(cur, op >> 3); break;
      case 4: {
        u64 v = wire_read_varint(cur);
        if (v > WIRE_VARINT_MAX) abort();
        break;
      }
      case 5:
        if (depth < 8) {
          WireReader sub = wire_read_vector(cur, (op >> 3) & 7);
          if (!sub.failed) {
            if (sub.pos < before || sub.end > cur->pos || sub.pos > sub.end) abort();
            stack[depth++] = sub;
          } else if (!cur->failed || sub.pos) {
            abort();
          }
        }
        break;
      case 6:
        if (depth) depth--;
        break;
      default: wire_read_u24(cur); break;
    }
    if (cur->failed) {
      if (wire_read_u8(cur) != 0 || !cur->failed) abort();
      if (depth) depth--;
    } else if (cur->pos < before || cur->pos > cur->end) {
      abort();
    }
  }
  free(buf);
  return 0;
}
