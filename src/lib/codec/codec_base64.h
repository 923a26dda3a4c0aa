// base64 (RFC 4648): decoding of standard base64, encoding and decoding of base64url without
// padding.
//
// Deliberate differences from a strict RFC 4648 decoder, relied on by callers:
//   base64_decode    stops at the first "=" and ignores everything after it; padding is not
//                    required; leftover bits at the end are dropped, whatever their value; any
//                    character outside the alphabet (white space included) fails.
//   base64url_decode refuses "=" and any character outside its alphabet, a length of 1 mod 4, and
//                    non-zero leftover bits.
#pragma once

#include "lib/base/base_types.h"

// Decodes standard base64 into out; the bytes written, 0 on failure (including output that would
// pass capacity).
u64 base64_decode(const char* text, u64 length, u8* out, u64 capacity);
// Encodes standard base64 with '=' padding, NUL-terminated; the characters written. out needs
// 4 * ceil(n / 3) + 1 bytes.
u32 base64_encode(const void* bytes, u32 n, char* out);
// Encodes base64url without padding; the characters written (no terminator). The caller provides
// 4 characters per 3 bytes, rounded up.
u64 base64url_encode(const void* bytes, u64 length, char* out);
// Characters base64url_encode writes for length bytes.
static inline u64 base64url_encoded_length(u64 length) { return length / 3 * 4 + (length % 3 ? length % 3 + 1 : 0); }
// Decodes base64url without padding; the bytes written, 0 on failure. Needs capacity >=
// (length × 3) / 4.
u64 base64url_decode(const char* text, u64 length, u8* out, u64 capacity);
