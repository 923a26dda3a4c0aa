// der_read and der_read_time over outside bytes: elements walked recursively stay inside the
// buffer; times either fail or give a value that writes and reads back the same.
#include <stdlib.h>
#include <string.h>

#include "lib/net/x509/net_x509.h"

static void walk(WireReader r, u32 depth) {
  while (!r.failed && r.pos < r.end && depth < 16) {
    WireReader probe = r;
    u64 t;
    if (der_read_time(&probe, &t)) {
      u8 buf[32];
      WireWriter w = wire_writer(buf, sizeof buf);
      der_write_time(&w, t);
      WireReader back = wire_reader(buf, (u32)(w.pos - buf));
      u64 again = 0;
      if (t < 253402300800ull && (!der_read_time(&back, &again) || again != t)) abort();
    }
    u8 tag = *r.pos;
    WireReader sub;
    const u8* before = r.pos;
    if (!der_read(&r, tag, &sub)) break;
    if (sub.pos < before || sub.end > r.pos || sub.pos > sub.end || r.pos > r.end) abort();
    if (tag & 0x20) walk(sub, depth + 1);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  u8* buf = (u8*)malloc(size ? size : 1);
  memcpy(buf, data, size);
  walk(wire_reader(buf, (u32)size), 0);
  free(buf);
  return 0;
}
