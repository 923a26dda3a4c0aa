// PEM armour (RFC 7468): finding and decoding labelled blocks, and writing them.
#include <string.h>

#include "lib/net/x509/net_x509.h"
#include "lib/net/x509/net_x509_scratch.h"

namespace {

// Indexed by a 6-bit value; base64_value is the inverse mapping.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Position of needle inside text[from, length), or -1.
i64 find_bytes(const char* text, u32 length, u32 from, const char* needle, u32 needle_length) {
  if (needle_length > length) return -1;
  for (u32 i = from; i + needle_length <= length; i++) {
    if (text[i] == needle[0] && memcmp(text + i, needle, needle_length) == 0) return i;
  }
  return -1;
}

// Whitespace and '=' also give -1, so pem_decode handles them before calling this.
i32 base64_value(u8 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Decodes the block at the zero-based index among those with this label. It returns the byte
// count, or 0 when the block is absent, malformed or larger than capacity; out may then hold a
// partial result.
u32 pem_decode(const char* text, u32 text_length, const char* label, u32 index, u8* out, u32 capacity) {
  if (!text || !label) return 0;
  u32 label_length = (u32)strlen(label);
  NetScratch scratch;
  net_scratch_begin(&scratch);
  char* begin = (char*)net_scratch_alloc(&scratch, label_length + 32);
  char* end = (char*)net_scratch_alloc(&scratch, label_length + 32);
  memcpy(begin, "-----BEGIN ", 11);
  memcpy(begin + 11, label, label_length);
  memcpy(begin + 11 + label_length, "-----", 5);
  memcpy(end, "-----END ", 9);
  memcpy(end + 9, label, label_length);
  memcpy(end + 9 + label_length, "-----", 5);
  // The markers add 11 + 5 and 9 + 5 characters to the label.
  u32 begin_length = label_length + 16, end_length = label_length + 14;
  u32 from = 0;
  i64 body = -1, body_end = -1;
  for (u32 i = 0; i <= index; i++) {
    i64 b = find_bytes(text, text_length, from, begin, begin_length);
    if (b < 0) break;
    body = b + begin_length;
    body_end = find_bytes(text, text_length, (u32)body, end, end_length);
    if (body_end < 0) break;
    from = (u32)body_end + end_length;
    // Forgets every block before the wanted one. With a single block and index 1, the first pass
    // finds it and resets both positions, the second finds nothing, and the result is 0.
    if (i < index) body = body_end = -1;
  }
  net_scratch_end(&scratch);
  if (body < 0 || body_end < 0) return 0;

  u32 written = 0, bits = 0, pads = 0;
  u32 acc = 0;
  for (i64 i = body; i < body_end; i++) {
    u8 c = (u8)text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      pads++;
      continue;
    }
    i32 v = base64_value(c);
    // Once padding has begun, no more data characters may follow.
    if (v < 0 || pads > 0) return 0;
    // Six bits enter per character and a byte leaves once eight are there. "TW" gives 19 and 22,
    // so acc is 1238, the byte is 1238 >> 4 = 77, and the low four bits, 6, stay for the next one.
    acc = (acc << 6) | (u32)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (written >= capacity) return 0;
      out[written++] = (u8)(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (pads > 2) return 0;
  return written;
}

// Returns the number of characters written without the terminator, or 0 when the whole block does
// not fit.
u32 net_pem_encode(const char* label, const u8* der, u32 length, char* out, u32 capacity) {
  u32 label_length = (u32)strlen(label);
  u64 chars = ((u64)length + 2) / 3 * 4;
  // Counts one newline per started line of 64: 48 bytes make 64 characters and one newline, 49
  // make 68 and two.
  u64 total = (16 + label_length + 1) + chars + (chars + 63) / 64 + (14 + label_length + 1);
  if (total > capacity) return 0;  // a cut block would lose lines of a key or certificate
  char* p = out;
  memcpy(p, "-----BEGIN ", 11), p += 11;
  memcpy(p, label, label_length), p += label_length;
  memcpy(p, "-----\n", 6), p += 6;
  u32 column = 0;
  for (u32 i = 0; i < length; i += 3) {
    // A last group of one byte yields two characters and "==", and one of two bytes yields three
    // and "=".
    u32 n = length - i < 3 ? length - i : 3;
    u32 v = (u32)der[i] << 16 | (n > 1 ? (u32)der[i + 1] << 8 : 0) | (n > 2 ? der[i + 2] : 0);
    char quad[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], n > 1 ? kBase64[(v >> 6) & 63] : '=',
                    n > 2 ? kBase64[v & 63] : '='};
    for (char c : quad) {
      *p++ = c;
      if (++column == 64) {
        *p++ = '\n';
        column = 0;
      }
    }
  }
  // A full last line already got its newline in the loop, where column went back to 0.
  if (column) *p++ = '\n';
  memcpy(p, "-----END ", 9), p += 9;
  memcpy(p, label, label_length), p += label_length;
  memcpy(p, "-----\n", 6), p += 6;
  u32 written = (u32)(p - out);
  // The terminator is added only if there is room, so a capacity equal to the text length leaves
  // out unterminated.
  if (written < capacity) out[written] = 0;
  return written;
}
