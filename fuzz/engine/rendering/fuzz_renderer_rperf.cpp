// Outside bytes as the `rperf` console argument (typed by a user or sent from a script): the
// argument is parsed into its key and value. A parse succeeds only with an "=" and a decimal
// value after it, a known key is exactly the text before the "=", and the value equals the
// decimal digits read here (wrapping, as the console's integer parser does).
#include <stdlib.h>
#include <string.h>

#include "engine/rendering/rendering.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  char* arg = (char*)malloc(size + 1);
  memcpy(arg, data, size);
  arg[size] = 0;
  u32 key = 0, value = 0;
  u32 ok = renderer_rperf_parse(arg, &key, &value);
  const char* eq = strchr(arg, '=');
  if (ok) {
    if (!eq || key >= RPERF_KEY_COUNT) abort();
    const char* c = eq + 1;
    while (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\v' || *c == '\f') c++;
    if (*c < '0' || *c > '9') abort();
    u32 v = 0;
    for (; *c >= '0' && *c <= '9'; c++) v = v * 10u + (u32)(*c - '0');
    if (v != value) abort();
    static const char* const names[] = {"scenecopy", "transparent", "mipbias", "dynamic", "lodfade", "quality", "upscale", "scale", "stats"};
    u32 want = RPERF_UNKNOWN;
    for (u32 k = 0; k < 9; k++)
      if (strlen(names[k]) == (size_t)(eq - arg) && memcmp(arg, names[k], strlen(names[k])) == 0) want = k + 1;
    if (want != key) abort();
  } else if (key != RPERF_UNKNOWN || value != 0) {
    abort();
  }
  free(arg);
  return 0;
}
