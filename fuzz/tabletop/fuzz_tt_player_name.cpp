// The display-name cleaning over any bytes: the name is at most 31 bytes followed by a zero byte,
// valid UTF-8 throughout (no overlong form, surrogate or value above U+10FFFF), free of C0
// controls and DEL, is built only from bytes of the input in their
// order, and is never an id of the 8-4-4-4-12 hexadecimal form.
#include "tabletop/tt_settings.h"

#include <string.h>

static bool hex(u8 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of a well-formed UTF-8 sequence at p, 0 when there is none.
static u32 sequence(const u8* p, u32 n) {
  u8 c = p[0];
  u32 len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (!len || len > n) return 0;
  for (u32 i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if (len == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;
  if (len == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
  return len;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 4096) return 0;
  TtPlayerName name = tt_player_name_sanitize((const char*)data, (u32)size);
  const u8* t = (const u8*)name.text;
  if (name.length > 31 || t[name.length] != 0 || strlen(name.text) != name.length) __builtin_trap();
  for (u32 i = 0; i < name.length;) {
    u32 l = sequence(t + i, name.length - i);
    if (!l || (l == 1 && (t[i] < 32 || t[i] == 127))) __builtin_trap();
    i += l;
  }
  // A subsequence of the input: the cleaning only leaves bytes out and cuts.
  u32 j = 0;
  for (u32 i = 0; i < size && j < name.length; ++i)
    if (data[i] == t[j]) ++j;
  if (j != name.length) __builtin_trap();
  if (name.length == 36) {
    bool id = true;
    for (u32 i = 0; i < 36 && id; ++i) id = (i == 8 || i == 13 || i == 18 || i == 23) ? t[i] == '-' : hex(t[i]);
    if (id) __builtin_trap();
  }
  TtPlayerName again = tt_player_name_sanitize((const char*)data, (u32)size);
  if (again.length != name.length || memcmp(again.text, name.text, sizeof name.text) != 0) __builtin_trap();
  return 0;
}
