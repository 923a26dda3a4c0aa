// ice_address_parse over outside address texts: a parsed address prints to a text that parses
// back to the same address and prints the same again.
#include <stdlib.h>
#include <string.h>

#include "lib/net/ice/ice_candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 256) return 0;
  NetAddress a;
  int ok = ice_address_parse_n((const char*)data, (u32)size, 1234, &a);
  if (!ok) {
    if (a.family != NET_FAMILY_NONE) abort();
    return 0;
  }
  char text[ICE_ADDRESS_TEXT_MAX];
  u32 n = ice_address_format(&a, text, sizeof(text));
  if (n == 0) abort();
  NetAddress back;
  if (!ice_address_parse(text, 1234, &back) || !os_addr_equal(&a, &back)) abort();
  char again[ICE_ADDRESS_TEXT_MAX];
  if (ice_address_format(&back, again, sizeof(again)) != n || memcmp(text, again, n) != 0) abort();
  return 0;
}
