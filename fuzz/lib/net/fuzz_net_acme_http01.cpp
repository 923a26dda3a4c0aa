// The HTTP-01 responder's request matching over arbitrary requests (the first byte picks the token).
#include <stdlib.h>
#include <string.h>

#include "lib/net/cert/net_cert.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  static const char* tokens[] = {nullptr, "", "tok_en-1", "a"};
  const char* token = tokens[data[0] & 3];
  char answer[512];
  u32 n = net_acme_http01_answer(token, "tok_en-1.thumb", (const char*)data + 1, (u32)(size - 1), answer, sizeof answer);
  if (n == 0 || memcmp(answer, "HTTP/1.1 ", 9) != 0) abort();
  return 0;
}
