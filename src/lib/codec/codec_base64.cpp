// base64 and base64url.
#include "lib/codec/codec_base64.h"

// Converts bytes to base64 text and back in both alphabets. The encoders pack three bytes into a
// 24-bit group, first byte on top, and cut it into four 6-bit indexes; one or two leftover bytes
// are handled after the loop. The decoders shift six bits per character into an accumulator and
// emit a byte once eight are waiting, sharing the letter and digit lookup and adding their own
// last two symbols.
static const char base64url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of a character in the shared part of both alphabets (letters and digits), else -1.
static inline i32 base64_common_value(u8 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return -1;
}

// Empty input also gives 0, so the result alone does not tell it from a failure, and out may
// already hold bytes when a later character fails.
u64 base64_decode(const char* text, u64 length, u8* out, u64 capacity) {
  u32 acc = 0, bits = 0;
  u64 written = 0;
  for (u64 i = 0; i < length; i++) {
    u8 c = (u8)text[i];
    if (c == '=') break;
    i32 v = base64_common_value(c);
    if (v < 0) {
      if (c == '+') v = 62;
      else if (c == '/') v = 63;
      else return 0;
    }
    // Bits already emitted stay in acc above the waiting ones, and the u8 cast below cuts them
    // off. For "TWE", T and W give 1238 with 12 bits, so 1238 >> 4 = 77 ('M') goes out and 4 bits
    // wait.
    acc = (acc << 6 | (u32)v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      if (written == capacity) return 0;
      bits -= 8;
      out[written++] = (u8)(acc >> bits);
    }
  }
  return written;
}

u64 base64url_encode(const void* bytes, u64 length, char* out) {
  const u8* p = (const u8*)bytes;
  u64 o = 0, i = 0;
  for (; i + 3 <= length; i += 3) {
    u32 v = (u32)p[i] << 16 | (u32)p[i + 1] << 8 | p[i + 2];
    out[o++] = base64url_alphabet[v >> 18];
    out[o++] = base64url_alphabet[(v >> 12) & 63];
    out[o++] = base64url_alphabet[(v >> 6) & 63];
    out[o++] = base64url_alphabet[v & 63];
  }
  u64 rest = length - i;
  // One byte needs two characters: 0x4D gives indexes 19 and 16, "TQ", whose low four bits are
  // zero as the decoder demands.
  if (rest == 1) {
    u32 v = (u32)p[i] << 16;
    out[o++] = base64url_alphabet[v >> 18];
    out[o++] = base64url_alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    u32 v = (u32)p[i] << 16 | (u32)p[i + 1] << 8;
    out[o++] = base64url_alphabet[v >> 18];
    out[o++] = base64url_alphabet[(v >> 12) & 63];
    out[o++] = base64url_alphabet[(v >> 6) & 63];
  }
  return o;
}

u64 base64url_decode(const char* text, u64 length, u8* out, u64 capacity) {
  if (length == 0 || length % 4 == 1) return 0;
  // Checked once up front, so the loop writes without testing capacity; length 7 needs 3 + 2 = 5
  // bytes.
  if (capacity < length / 4 * 3 + (length % 4) * 3 / 4) return 0;  // (length × 3) / 4 without overflow
  u32 acc = 0, bits = 0;
  u64 written = 0;
  for (u64 i = 0; i < length; i++) {
    u8 c = (u8)text[i];
    i32 v = base64_common_value(c);
    if (v < 0) {
      if (c == '-') v = 62;
      else if (c == '_') v = 63;
      else return 0;
    }
    acc = (acc << 6 | (u32)v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = (u8)(acc >> bits);
    }
  }
  // Two trailing characters leave 4 bits and three leave 2. Refusing non-zero ones keeps one
  // spelling per byte string: "TQ" decodes, "TR" does not.
  if (acc & ((1u << bits) - 1)) return 0;
  return written;
}

u32 base64_encode(const void* bytes, u32 n, char* out) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const u8* p = (const u8*)bytes;
  u32 w = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    u32 v = (u32)p[i] << 16 | (u32)p[i + 1] << 8 | p[i + 2];
    out[w++] = alphabet[v >> 18];
    out[w++] = alphabet[(v >> 12) & 63];
    out[w++] = alphabet[(v >> 6) & 63];
    out[w++] = alphabet[v & 63];
  }
  if (n - i == 1) {
    u32 v = (u32)p[i] << 16;
    out[w++] = alphabet[v >> 18];
    out[w++] = alphabet[(v >> 12) & 63];
    out[w++] = '=';
    out[w++] = '=';
  } else if (n - i == 2) {
    u32 v = (u32)p[i] << 16 | (u32)p[i + 1] << 8;
    out[w++] = alphabet[v >> 18];
    out[w++] = alphabet[(v >> 12) & 63];
    out[w++] = alphabet[(v >> 6) & 63];
    out[w++] = '=';
  }
  // The terminator is not counted in the result; n = 0 writes only this byte.
  out[w] = 0;
  return w;
}
