// dtls_parse_fingerprint over outside text; a parsed value prints back to the same text up to case.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "lib/net/dtls/dtls.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 4096) return 0;
  u8 out[32];
  if (!dtls_parse_fingerprint((const char*)data, (u32)size, out)) return 0;
  char text[96];
  if (dtls_fingerprint_hex(out, text) != 95) abort();
  for (u32 i = 0; i < 95; ++i)
    if (toupper(data[i]) != text[i]) abort();
  return 0;
}
