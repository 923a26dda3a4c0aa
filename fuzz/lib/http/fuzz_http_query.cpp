// Query lookups on outside text: the first byte picks the name length, the rest is name then
// query. A found value is NUL-terminated and never longer than the query.
#include <stdlib.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/http/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  static Arena* arena = ARENA_CREATE(MB(64), 0);
  static Allocator allocator;
  static bool made = false;
  if (!made) {
    arena_allocator(&allocator, arena);
    made = true;
  }
  arena_reset(arena);
  if (size < 1 || size > 65536) return 0;
  size_t name_length = data[0] % 8;
  if (size - 1 < name_length) return 0;
  char* name = (char*)malloc(name_length + 1);
  memcpy(name, data + 1, name_length);
  name[name_length] = 0;
  size_t query_length = size - 1 - name_length;
  char* query = (char*)malloc(query_length + 1);
  memcpy(query, data + 1 + name_length, query_length);
  query[query_length] = 0;
  String out;
  if (http_query_get(query, name, &allocator, &out)) {
    if (!out.value || out.value[out.len] != 0 || out.len > query_length) abort();
  } else if (out.value || out.len) {
    abort();
  }
  free(name);
  free(query);
  return 0;
}
