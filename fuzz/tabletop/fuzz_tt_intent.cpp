// Console text for the request record: the first word names a field, the rest is its value. Every
// input either writes exactly one known word or leaves the record as it was.
#include "tabletop/tabletop.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  TableIntent intent;
  memset(&intent, 0, sizeof(intent));
  TableIntent before = intent;
  const char* text = (const char*)data;
  size_t split = 0;
  while (split < size && text[split] != ' ') ++split;
  u32 name_len = (u32)split;
  const char* value = split < size ? text + split + 1 : text + size;
  u32 value_len = (u32)(size - (value - text));
  bool ok = tt_intent_set(&intent, text, name_len, value, value_len);
  u32 changed = 0;
  for (u32 i = 0; i < 74; ++i) changed += memcmp((u8*)&intent + 4 * i, (u8*)&before + 4 * i, 4) != 0;
  if (!ok && changed) __builtin_trap();
  if (changed > 1) __builtin_trap();
  return 0;
}
