// Both base64 decoders on outside text; a base64url text that decodes encodes back to itself.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/codec/codec_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const char* text = (const char*)data;
  std::vector<u8> out(size * 3 / 4 + 1);
  // Exact capacities, so that a write past them is caught.
  u64 need = size / 4 * 3 + (size % 4) * 3 / 4;
  u8* exact = (u8*)malloc(need ? need : 1);
  base64_decode(text, size, exact, need);
  u64 n = base64url_decode(text, size, exact, need);
  if (n) {
    std::vector<char> back(base64url_encoded_length(n));
    if (base64url_encode(exact, n, back.data()) != size || memcmp(back.data(), text, size) != 0) abort();
  }
  free(exact);
  return 0;
}
