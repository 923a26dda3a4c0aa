// Content digests (SHA-256).
#pragma once

#include "lib/base/base_string.h"

// ---- content digests ----------------------------------------------------------------------------

// 64 lower-case hexadecimal digits, NUL-terminated; the rest of the area is zero.
struct TtSha256Digest {
  u32 length;
  char text[128];
};

TtSha256Digest tt_sha256(const void* data, u32 size);
String128Bytes tt_sha256_hex(const void* data, u32 size);  // the same 64 digits and a NUL
