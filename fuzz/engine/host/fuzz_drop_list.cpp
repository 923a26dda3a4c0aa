// A drag's text/uri-list from another program: arbitrary bytes parse within the limits, every kept
// path is an absolute, NUL-free path inside the arena, and the data object hands out exactly them.
//   byte 0: the file limit (1-256), byte 1: the byte limit in 16-byte steps (1-4096); then the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/host/host_app.h"
#include "engine/host/host_drop.h"
#include "engine/host/host_engine.h"
#include "lib/base/base_arena.h"

// The engine host's application entry points (none are called here).
const QxAppConfig qx_app_config = {};
void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return 0; }
void tt_app_init(QxEngine*) {}
void tt_app_frame(QxEngine*) {}
void tt_app_on_host_message(QxEngine*, const QxHostMessage*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  u32 max_files = (u32)data[0] + 1;
  u64 max_bytes = ((u64)data[1] + 1) * 16;
  data += 2, size -= 2;
  // The text in a block of its own, so a read past its end is caught.
  char* text = (char*)malloc(size ? size : 1);
  if (size) memcpy(text, data, size);
  static Arena* arena = ARENA_CREATE(MB(1), KB(64));
  arena_reset(arena);
  QxUriList list = qx_uri_list_parse(arena, text, size, max_files, max_bytes);
  if (list.count > max_files) abort();
  u64 kept = 0;
  QxDropData d = qx_uri_list_data(&list);
  if (d.file_count(d.user) != list.count) abort();
  for (u32 i = 0; i < list.count; i++) {
    const char* p = nullptr;
    u32 n = 0;
    if (!d.path(d.user, i, &p, &n) || p != list.paths[i] || n != list.lengths[i]) abort();
    if (n == 0 || p[0] != '/' || p[n] != 0 || memchr(p, 0, n)) abort();
    kept += n + 1;
  }
  const char* none = nullptr;
  u32 none_n = 0;
  if (d.path(d.user, list.count, &none, &none_n)) abort();
  if (kept > max_bytes) abort();
  // Decoding never grows a path, so the arena holds no more than the text and the arrays.
  if (arena_size_used(arena) > size + (u64)list.count + 16 * (u64)max_files + 64) abort();
  free(text);
  return 0;
}
