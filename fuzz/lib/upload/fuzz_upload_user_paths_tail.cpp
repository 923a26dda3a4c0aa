// scrub_user_paths_tail over arbitrary bytes: scrubbing works in place and never grows the text.
#include <stdlib.h>
#include <string.h>

#include "lib/crash_report/crash_report.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size > (1u << 24)) return 0;
  char* text = (char*)malloc(size ? size : 1);
  if (size) memcpy(text, data, size);
  u32 n = scrub_user_paths_tail(text, (u32)size);
  if (n > size) abort();
  free(text);
  return 0;
}
