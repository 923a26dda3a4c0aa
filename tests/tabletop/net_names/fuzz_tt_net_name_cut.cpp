// libFuzzer target: a connection's name text through the filter and cut. The result must be at
// most 63 bytes of well-formed UTF-8 without control or bidirectional characters, zero past len.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "tabletop/tt_net_components.h"
#include "tabletop/tt_net_names.h"

static bool allowed(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return false;
  return !(c >= 0xD800 && c <= 0xDFFF) && c <= 0x10FFFF;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  MultiplayerName n;
  memset(&n, 0xAB, sizeof n);
  const u32 len = multiplayer_name_cut(&n, (const char*)data, (u32)size);
  if (len != n.len || len > 63) abort();
  for (u32 i = len; i < sizeof n.text; ++i)
    if (n.text[i]) abort();
  const uint8_t* s = (const uint8_t*)n.text;
  for (u32 i = 0; i < len;) {
    const uint8_t b = s[i];
    u32 need = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 ? 1 : 99;
    if (need == 99 || i + need >= len) abort();  // a stray byte, or a character cut short
    uint32_t c = need == 0 ? b : need == 1 ? (b & 0x1Fu) : need == 2 ? (b & 0x0Fu) : (b & 0x07u);
    for (u32 k = 1; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) abort();
      c = (c << 6) | (s[i + k] & 0x3Fu);
    }
    const uint32_t min = need == 0 ? 0 : need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
    if (c < min || !allowed(c)) abort();
    i += need + 1;
  }
  return 0;
}
