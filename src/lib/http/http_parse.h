// HTTP/1.x message heads and the chunked transfer coding, parsed in place.
//
// The parsers never copy and never allocate: they work on the caller's bytes, which may hold only
// the start of a message, and hand back pointers into them. Results: 0 or more is success (for
// the head parsers, the bytes the head occupies including its final empty line); HTTP_PARSE_BAD
// (-1) means malformed; HTTP_PARSE_INCOMPLETE (-2) means the bytes end before the element being
// parsed and the same call on a longer buffer may succeed.
//
// Lines end in CR LF or a lone LF; a CR followed by anything but LF is malformed, a CR as the last
// byte is incomplete. Long runs are scanned 16 bytes at a time with SSE4.2 range comparison.
#pragma once

#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Records

static constexpr int HTTP_PARSE_BAD = -1;
static constexpr int HTTP_PARSE_INCOMPLETE = -2;

// A chunked stream whose framing passes this many bytes while carrying less than a quarter of
// what was received as data is refused.
static constexpr u64 HTTP_CHUNKED_OVERHEAD_LIMIT = 102400;

// One parsed header line. Not NUL-terminated; valid while the parsed bytes are.
struct HttpHeader {
  const char* name;   // null for a continuation line
  u64 name_length;    // 0 for a continuation line
  const char* value;  // a continuation's value is the whole line, leading whitespace included
  u64 value_length;   // trailing spaces and TABs removed
};

// State of one chunked body between calls; all zero at the start of a body.
struct HttpChunkedDecoder {
  u64 bytes_left_in_chunk;
  u8 consume_trailer;  // set by the caller: read and drop the trailer lines after the last chunk
  u8 hex_digit_count;  // digits read of the current chunk size
  u8 state;            // 0..7, see http_chunked_decode
  u64 total_read;      // every byte offered so far
  u64 total_overhead;  // bytes offered but not returned as data while the body was incomplete
};

// ---------------------------------------------------------------------------------------------
// Heads

// Parses a request line and its header lines. *header_count holds the capacity of `headers` on
// entry and the number filled on return. Outputs are cleared first (null, 0, minor version -1).
// last_length is the buffer length at the previous call for the same message (0 the first time):
// when not 0, the bytes are first checked for an empty line from 3 bytes before that length and
// -2 is returned at once without one.
int http_parse_request_head(const char* buffer, u64 length, const char** method, u64* method_length,
                            const char** path, u64* path_length, int* minor_version, HttpHeader* headers,
                            u64* header_count, u64 last_length);

// Parses a status line and its header lines; the same conventions (minor version -1 and status 0
// until parsed). The message is the reason phrase without its leading spaces.
int http_parse_response_head(const char* buffer, u64 length, int* minor_version, int* status, const char** message,
                             u64* message_length, HttpHeader* headers, u64* header_count, u64 last_length);

// ---------------------------------------------------------------------------------------------
// Chunked bodies

// Decodes the chunked body bytes in buffer[0..*size) in place. On return *size is the number of
// decoded data bytes, now at the buffer's start. Result: -1 malformed (abandon the body), -2 more
// bytes needed (continue with the next bytes and the same decoder), or, once the body is complete,
// the number of bytes that followed it, moved right behind the decoded data.
i64 http_chunked_decode(HttpChunkedDecoder* decoder, char* buffer, u64* size);

// ---------------------------------------------------------------------------------------------
// Character classes

// The token characters of RFC 7230 (letters, digits and ! # $ % & ' * + - . ^ _ ` | ~).
bool http_is_token_char(u8 c);
