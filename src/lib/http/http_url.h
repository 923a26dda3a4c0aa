// Helpers for URLs of the sign-in flow: one query parameter looked up and decoded, and the PKCE
// code challenge (RFC 7636, S256).
#pragma once

#include "lib/base/base_types.h"

struct Allocator;

// Characters of net_sha256_base64url's result (without the NUL).
static constexpr u32 NET_SHA256_BASE64URL_LENGTH = 43;

// Finds the one '&'-separated part of `query` (NUL-terminated) of the form name=value (name
// compared case-sensitively) and returns its value decoded ('+' is a space, %XX one byte) in a new
// zeroed, NUL-terminated buffer from the allocator. False, with *out cleared, when no part
// matches, when the name is given twice, or when a '%' is not followed by two hex digits.
bool http_query_get(const char* query, const char* name, Allocator* allocator, String* out);

// SHA-256 of the bytes as 43 base64url characters without padding, NUL-terminated, in a buffer
// from the allocator (the PKCE code challenge). Null when the allocation fails.
char* net_sha256_base64url(const void* bytes, u64 length, Allocator* allocator);
