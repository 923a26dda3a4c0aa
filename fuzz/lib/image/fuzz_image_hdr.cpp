// The Radiance HDR header reader on outside bytes.
#include <stdlib.h>

#include "lib/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  HdrHeader h;
  const char* error = nullptr;
  bool ok = hdr_parse_header(data, size, &h, &error);
  if (ok && (h.width < 1 || h.height < 1 || h.data_offset > size)) abort();
  if (!ok && !error) abort();
  return 0;
}
