// The sign-in callback's request reader on outside bytes: the first byte says whether the peer
// ended; a good request's code is NUL-terminated and no longer than the request.
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "tabletop/cloud/cloud.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static Arena* arena = arena_create(64ull << 20, 0);
  static Allocator allocator;
  static bool made = false;
  if (!made) {
    arena_allocator(&allocator, arena);
    made = true;
  }
  arena_reset(arena);
  if (size < 1 || size > TT_CLOUD_CALLBACK_SIZE) return 0;
  u32 len = (u32)size - 1;
  char* request = (char*)malloc(len + 1);
  memcpy(request, data + 1, len);
  request[len] = 0;
  String code;
  u32 result = tt_signin_check_callback(request, len, data[0] & 1, "state-0123", 10, &allocator, &code);
  if (result > TT_CALLBACK_BAD) abort();
  if (result == TT_CALLBACK_GOOD && (!code.value || !code.len || code.value[code.len] != 0 || code.len > len)) abort();
  free(request);
  return 0;
}
