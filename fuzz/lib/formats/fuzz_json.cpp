// JSON reader: validation and reading into a reflected type must never crash or read outside.
#include <stdlib.h>
#include <string.h>

#include "fuzz_formats_types.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Allocator* alloc = fuzz_setup();
  const char* text = (const char*)data;
  bool valid = json_validate(text, (u32)size);
  void* v = json_parse_n(text, (u32)size, &fuzz_json_type, alloc);
  if (v && !valid) abort();  // the typed reader accepted what the grammar refuses
  JsonReader r;
  json_reader_init_n(&r, text, (u32)size, alloc);
  json_read_raw(&r, alloc);
  return 0;
}
