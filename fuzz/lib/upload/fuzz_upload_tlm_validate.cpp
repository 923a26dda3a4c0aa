// The .tlm validator over arbitrary bytes: a valid batch's events tile the file exactly.
#include <stdlib.h>
#include <string.h>

#include "lib/telemetry/telemetry.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  TlmHeader h;
  if (!tlm_batch_validate(data, size, &h)) return 0;
  u64 at = h.events_offset;
  for (u32 i = 0; i < h.event_count; i++) {
    u16 len;
    memcpy(&len, data + at + 2, 2);
    at += 8 + (u64)len;
  }
  if (at != size) abort();
  return 0;
}
