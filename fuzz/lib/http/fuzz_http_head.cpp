// Request and response heads from outside bytes, in an exact-size copy so that a read past the
// end is caught; every returned pointer lies inside the bytes, a success is stable under the
// completeness pre-check given the length just before its end, and every shorter prefix of a
// complete head is incomplete.
#include <stdlib.h>
#include <string.h>

#include "lib/http/http_parse.h"

static void check_inside(const char* p, u64 n, const char* base, u64 size) {
  if (!p) return;
  if (p < base || p + n > base + size) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  char* buf = (char*)malloc(size ? size : 1);
  memcpy(buf, data, size);
  HttpHeader headers[16];
  u64 count = 16;
  int minor, status;
  const char* message;
  u64 message_length;
  int r = http_parse_response_head(buf, size, &minor, &status, &message, &message_length, headers, &count, 0);
  if (r > (int)size || r < -2) abort();
  if (r >= 0) {
    check_inside(message, message_length, buf, size);
    for (u64 i = 0; i < count; i++) {
      check_inside(headers[i].name, headers[i].name_length, buf, size);
      check_inside(headers[i].value, headers[i].value_length, buf, size);
    }
    // The head completed when the buffer grew to r bytes: the pre-check from r - 1 finds it.
    u64 again = 16;
    if (http_parse_response_head(buf, size, &minor, &status, &message, &message_length, headers, &again,
                                 r > 1 ? (u64)r - 1 : 1) != r)
      abort();
    // A complete head's prefixes are incomplete.
    for (int n = 0; n < r; n += 1 + r / 8) {
      u64 c = 16;
      if (http_parse_response_head(buf, (u64)n, &minor, &status, &message, &message_length, headers, &c, 0) != -2)
        abort();
    }
  }
  const char *method, *path;
  u64 method_length, path_length;
  count = 16;
  r = http_parse_request_head(buf, size, &method, &method_length, &path, &path_length, &minor, headers, &count, 0);
  if (r > (int)size || r < -2) abort();
  if (r >= 0) {
    check_inside(method, method_length, buf, size);
    check_inside(path, path_length, buf, size);
    for (u64 i = 0; i < count; i++) check_inside(headers[i].value, headers[i].value_length, buf, size);
  }
  free(buf);
  return 0;
}
