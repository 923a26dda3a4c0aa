// The small JSON scanner the ACME client reads its CA's answers with.
#include <string.h>

#include "lib/net/cert/net_cert.h"

// Walks JSON text in place, without building a tree. json_scan_skip is the core: it finds where
// one value ends, recursing into arrays and objects. json_scan_member and json_scan_element use it
// to step over values and hand back slices that point into the caller's buffer, quotes and
// brackets included. A slice can be passed back in to go one level deeper, or to json_scan_string,
// which copies a quoted slice into allocated, unescaped, terminated text.
static inline bool scan_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static const char* skip_blanks(const char* p, const char* end) {
  while (p < end && scan_blank(*p)) p++;
  return p;
}

// Returns the position just past the value, or null when it is cut off, empty or nested too
// deeply. The depth limit bounds the recursion, so hostile nesting cannot exhaust the stack.
const char* json_scan_skip(const char* start, const char* end, u32 depth) {
  const char* p = skip_blanks(start, end);
  if (p >= end || depth > 32) return nullptr;
  char c = *p;
  if (c == '"') {
    for (p++; p < end; p++) {
      // Stepping over the escaped character keeps \" from ending the string.
      if (*p == '\\') {
        p++;
        continue;
      }
      if (*p == '"') return p + 1;
    }
    return nullptr;
  }
  if (c == '[' || c == '{') {
    char close = c == '[' ? ']' : '}';
    p = skip_blanks(p + 1, end);
    if (p < end && *p == close) return p + 1;
    for (;;) {
      if (c == '{') {
        p = json_scan_skip(p, end, depth + 1);
        if (!p) return nullptr;
        p = skip_blanks(p, end);
        if (p >= end || *p != ':') return nullptr;
        p++;
      }
      p = json_scan_skip(p, end, depth + 1);
      if (!p) return nullptr;
      p = skip_blanks(p, end);
      if (p >= end) return nullptr;
      if (*p == close) return p + 1;
      if (*p != ',') return nullptr;
      p++;
    }
  }
  // Numbers and words run to a blank, comma or closing bracket, and their spelling is not checked.
  // An empty run fails, which is what rejects [1,].
  const char* s = p;
  while (p < end && !scan_blank(*p) && *p != ',' && *p != '}' && *p != ']') p++;
  return p > s ? p : nullptr;
}

int json_scan_member(String object, const char* name, String* out) {
  const char* p = object.value;
  const char* end = object.value + object.len;
  u32 name_len = (u32)strlen(name);
  p = skip_blanks(p, end);
  if (p >= end || *p != '{') return 0;
  p++;
  for (;;) {
    p = skip_blanks(p, end);
    if (p >= end || *p != '"') return 0;
    const char* key_end = json_scan_skip(p, end, 0);
    if (!key_end) return 0;
    // The 2 removes the quotes. The key is compared as raw bytes, so one written with escapes does
    // not match its plain name.
    bool match = (u32)(key_end - p - 2) == name_len && memcmp(p + 1, name, name_len) == 0;
    p = skip_blanks(key_end, end);
    if (p >= end || *p != ':') return 0;
    const char* value = skip_blanks(p + 1, end);
    const char* value_end = json_scan_skip(value, end, 0);
    if (!value_end) return 0;
    // The first match wins over later duplicates, and out stays untouched when 0 is returned.
    if (match) {
      out->value = value;
      out->len = (u32)(value_end - value);
      return 1;
    }
    p = skip_blanks(value_end, end);
    if (p >= end || *p != ',') return 0;
    p++;
  }
}

int json_scan_element(String array, u32* cursor, String* out) {
  const char* base = array.value;
  const char* end = array.value + array.len;
  const char* p = skip_blanks(base + *cursor, end);
  // Cursor 0 means not started. For [1, 22] the cursor goes 0, 2, 6, and the next call meets the
  // bracket and returns 0.
  if (*cursor == 0) {
    if (p >= end || *p != '[') return 0;
    p = skip_blanks(p + 1, end);
  } else {
    if (p >= end) return 0;
    if (*p == ',') p = skip_blanks(p + 1, end);
  }
  if (p >= end || *p == ']') return 0;
  const char* e = json_scan_skip(p, end, 0);
  if (!e) return 0;
  out->value = p;
  out->len = (u32)(e - p);
  *cursor = (u32)(e - base);
  return 1;
}

char* json_scan_string(String value, Allocator* allocator) {
  if (value.len < 2 || value.value[0] != '"' || value.value[value.len - 1] != '"') return nullptr;
  // The slice's length is enough: escapes only shrink, and the two quotes leave room for the
  // terminator.
  char* out = (char*)allocator->alloc(allocator->ctx, value.len, 1, 0);
  if (!out) return nullptr;
  const char* p = value.value + 1;
  const char* end = value.value + value.len - 1;
  char* o = out;
  while (p < end) {
    char c = *p++;
    if (c != '\\') {
      *o++ = c;
      continue;
    }
    if (p >= end) break;  // a backslash before the closing quote: nothing follows it
    char x = *p++;
    switch (x) {
      case 'b': *o++ = '\b'; break;
      case 'f': *o++ = '\f'; break;
      case 'n': *o++ = '\n'; break;
      case 'r': *o++ = '\r'; break;
      case 't': *o++ = '\t'; break;
      case 'u': {
        if (end - p < 4 || p[0] != '0' || p[1] != '0') {
          if (allocator->free) allocator->free(allocator->ctx, out);
          return nullptr;
        }
        auto hex = [](char h) -> u32 {
          return h >= '0' && h <= '9' ? (u32)(h - '0') : h >= 'a' && h <= 'f' ? (u32)(h - 'a' + 10) : h >= 'A' && h <= 'F' ? (u32)(h - 'A' + 10) : 0;
        };
        *o++ = (char)(hex(p[2]) << 4 | hex(p[3]));
        p += 4;
        break;
      }
      default: *o++ = x; break;
    }
  }
  *o = 0;
  return out;
}
