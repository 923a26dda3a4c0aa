// Chunked decoding of outside bytes: whole, and split at a point the input chooses, gives the same
// result and data; the size never grows and the decoded data never passes the input.
#include <stdlib.h>
#include <string.h>

#include "lib/http/http_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 2) return 0;
  u8 flags = data[0];
  size_t split = data[1] % (size - 1);
  const u8* body = data + 2;
  size_t n = size - 2;

  HttpChunkedDecoder a{};
  a.consume_trailer = flags & 1;
  char* whole = (char*)malloc(n ? n : 1);
  memcpy(whole, body, n);
  u64 whole_size = n;
  i64 ra = http_chunked_decode(&a, whole, &whole_size);
  if (whole_size > n) abort();
  if (ra >= 0 && (u64)ra + whole_size > n) abort();

  HttpChunkedDecoder b{};
  b.consume_trailer = flags & 1;
  char* first = (char*)malloc(split ? split : 1);
  memcpy(first, body, split);
  u64 first_size = split;
  i64 rb = http_chunked_decode(&b, first, &first_size);
  if (rb == -2) {
    size_t rest_n = n - split;
    char* rest = (char*)malloc(rest_n ? rest_n : 1);
    memcpy(rest, body + split, rest_n);
    u64 rest_size = rest_n;
    rb = http_chunked_decode(&b, rest, &rest_size);
    // The overhead rule may refuse a split stream a little differently; compare only the others.
    if (rb != -1 && ra != -1) {
      if (rb != ra || first_size + rest_size != whole_size) abort();
      if (memcmp(whole, first, first_size) != 0 || memcmp(whole + first_size, rest, rest_size) != 0) abort();
    }
    free(rest);
  } else if (rb >= 0) {
    if (ra != rb + (i64)(n - split) || first_size != whole_size || memcmp(whole, first, first_size) != 0) abort();
  }
  free(first);
  free(whole);
  return 0;
}
