/*
 * Picks a single parameter out of a query string and turns a SHA-256 digest into URL-ready text,
 * with results placed in memory from the caller's allocator.
 */
#include "lib/http/http_url.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/codec/codec_base64.h"
#include "lib/crypto/crypto_sha256.h"

static int http_url_hex(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes value[0..n) into a new buffer; false on a bad escape or a failed allocation.
static bool http_query_decode(const char* value, u64 n, Allocator* allocator, String* out) {
  // Decoding never lengthens the text, so n bytes plus the NUL are enough.
  char* buffer = (char*)allocator->alloc(allocator->ctx, n + 1, 1, 1);
  if (!buffer) return false;
  u64 w = 0;
  for (u64 i = 0; i < n; i++) {
    char c = value[i];
    if (c == '+') {
      buffer[w++] = ' ';
    } else if (c == '%') {
      // The bounds against n keep a cut-off escape from taking its digits from the next parameter;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'.
      int hi = i + 1 < n ? http_url_hex((u8)value[i + 1]) : -1;
      int lo = i + 2 < n ? http_url_hex((u8)value[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      buffer[w++] = (char)(hi * 16 + lo);
      i += 2;
    } else {
      buffer[w++] = c;
    }
  }
  buffer[w] = 0;
  out->value = buffer;
  // The length counts a decoded %00 like other bytes, so it can exceed what strlen reports.
  out->len = (u32)w;
  return true;
}

bool http_query_get(const char* query, const char* name, Allocator* allocator, String* out) {
  out->value = nullptr;
  out->len = 0;
  if (!query || !name || !allocator) return false;
  u64 name_length = strlen(name);
  u32 matches = 0;
  const char* part = query;
  for (;;) {
    const char* amp = strchr(part, '&');
    u64 part_length = amp ? (u64)(amp - part) : strlen(part);
    // The strict comparison leaves room for the '=', so "code" matches "code=" (an empty value)
    // but neither "code" nor "codes=1".
    if (part_length > name_length && memcmp(part, name, name_length) == 0 && part[name_length] == '=') {
      matches++;
      // Scanning continues after a match so that a later duplicate is noticed and withdraws the
      // first value.
      if (matches > 1) {
        out->value = nullptr;
        out->len = 0;
        return false;
      }
      const char* value = part + name_length + 1;
      if (!http_query_decode(value, part_length - name_length - 1, allocator, out)) {
        out->value = nullptr;
        out->len = 0;
        return false;
      }
    }
    if (!amp) break;
    part = amp + 1;
  }
  return matches == 1;
}

char* net_sha256_base64url(const void* bytes, u64 length, Allocator* allocator) {
  u8 digest[32];
  sha256(bytes, length, digest);
  // 32 bytes are 256 bits: 42 characters of 6 bits carry 252, and a 43rd the last 4.
  char* text = (char*)allocator->alloc(allocator->ctx, NET_SHA256_BASE64URL_LENGTH + 1, 1, 1);
  if (!text) return nullptr;
  u64 n = base64url_encode(digest, sizeof(digest), text);
  text[n] = 0;
  return text;
}
