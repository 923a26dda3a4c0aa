// The ACME JSON scanner over arbitrary text: members, elements and strings of any shape.
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/net/cert/net_cert.h"

// Looks up fixed names in the input and feeds each value found to both the string and the element
// scanner, whatever its type, with decoded strings going to an arena reset per input.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  static Arena* arena = nullptr;
  static Allocator a;
  if (!arena) {
    arena = ARENA_CREATE(MB(64), KB(64));
    arena_allocator(&a, arena);
  }
  arena_reset(arena);
  String text = {(const char*)data, (u32)size};
  static const char* names[] = {"status", "type", "url", "token", "authorizations", "challenges", "detail"};
  for (const char* name : names) {
    String v;
    if (!json_scan_member(text, name, &v)) continue;
    if (v.value < text.value || v.value + v.len > text.value + text.len) abort();
    json_scan_string(v, &a);
    u32 cursor = 0;
    String e;
    // The cursor carries the position from one element to the next; at most 64 are read per value.
    for (int i = 0; i < 64 && json_scan_element(v, &cursor, &e); i++) {
      if (e.value + e.len > v.value + v.len) abort();
      json_scan_string(e, &a);
    }
  }
  // Runs even when no name matched, so text that is no object still reaches the skipper.
  json_scan_skip(text.value, text.value + text.len, 0);
  return 0;
}
