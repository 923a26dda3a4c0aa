/*
 * Parses HTTP/1.x request and response heads and decodes chunked bodies straight from the caller's
 * buffer, allocating nothing. Head results are pointers and lengths into that buffer, so they last
 * only as long as its bytes stay put. Both head parsers read their start line and then share the
 * header loop, built on scanners that test 16 bytes at a time and finish the tail byte by byte.
 * Heads are parsed anew on each call as more data arrives, while the chunk decoder keeps its
 * position in the decoder record and moves the payload down within the buffer.
 */
#include "lib/http/http_parse.h"

#include <nmmintrin.h>
#include <string.h>

// ---------------------------------------------------------------------------------------------
// Character classes

struct HttpTokenTable {
  u8 is_token[256];
};

// Runs at compile time. The table starts zeroed, so a byte not listed here, including those from
// 0x80 up, is no token character.
static constexpr HttpTokenTable http_make_token_table() {
  HttpTokenTable t{};
  for (u32 c = '0'; c <= '9'; c++) t.is_token[c] = 1;
  for (u32 c = 'a'; c <= 'z'; c++) t.is_token[c] = 1;
  for (u32 c = 'A'; c <= 'Z'; c++) t.is_token[c] = 1;
  const char* extra = "!#$%&'*+-.^_`|~";
  for (u32 i = 0; extra[i]; i++) t.is_token[(u8)extra[i]] = 1;
  return t;
}
static constexpr HttpTokenTable http_token_table = http_make_token_table();

bool http_is_token_char(u8 c) { return http_token_table.is_token[c] != 0; }

// Bytes allowed in header values and reason phrases: no control byte except TAB, no DEL.
static inline bool http_is_line_char(u8 c) { return (c >= 0x20 || c == '\t') && c != 0x7F; }
// Bytes allowed in a request target: no control byte, no space, no DEL.
static inline bool http_is_path_char(u8 c) { return c > 0x20 && c != 0x7F; }

// Stop ranges for the 16-byte scans (pairs of inclusive bounds, padded to 16 bytes).
alignas(16) static const char http_ranges_line[16] = {'\x00', '\x08', '\x0A', '\x1F', '\x7F', '\x7F'};
// Eight pairs are the most one 16-byte operand holds, so the last range runs from 0x7B to 0xFF and
// also covers '|' and '~', which are legal in tokens. http_scan_token sorts those out afterwards.
alignas(16) static const char http_ranges_token[16] = {'\x00', '\x20', '\x22', '\x22', '\x28', '\x29', '\x2C', '\x2C',
                                                       '\x2F', '\x2F', '\x3A', '\x40', '\x5B', '\x5D', '\x7B', '\xFF'};
alignas(16) static const char http_ranges_path[16] = {'\x00', '\x20', '\x7F', '\x7F'};

// Advances over whole 16-byte blocks holding no stop byte; returns the first position that may
// hold one (or where fewer than 16 bytes are left).
static inline const char* http_scan_blocks(const char* p, const char* end, const char* ranges, int range_bytes) {
  // The aligned load is why the range tables are declared alignas(16); the input may sit at any
  // address and gets the unaligned load.
  const __m128i r = _mm_load_si128((const __m128i*)ranges);
  // Loading only while 16 bytes are left keeps the scan from reading past end. The callers finish
  // the tail.
  while (end - p >= 16) {
    const __m128i d = _mm_loadu_si128((const __m128i*)p);
    // Yields the index of the first byte of d that falls in one of the ranges, or 16 when none
    // does.
    int i = _mm_cmpestri(r, range_bytes, d, 16, _SIDD_UBYTE_OPS | _SIDD_CMP_RANGES | _SIDD_LEAST_SIGNIFICANT);
    if (i != 16) return p + i;
    p += 16;
  }
  return p;
}

static inline const char* http_scan_token(const char* p, const char* end) {
  for (;;) {
    p = http_scan_blocks(p, end, http_ranges_token, 16);
    // Fewer than 16 bytes are left, either because the input ran out or because the stop byte lies
    // close to the end; the table alone settles both cases.
    if (end - p < 16) {
      while (p < end && http_is_token_char((u8)*p)) p++;
      return p;
    }
    // A stop byte may still be a token character ('|', '~'): the table decides.
    if (!http_is_token_char((u8)*p)) return p;
    // A legal '|' or '~' stopped the block scan: step over it and scan on. In "a|b:" followed by
    // more text, the scan halts at '|', resumes at 'b' and returns at ':'.
    p++;
  }
}

static inline const char* http_scan_line(const char* p, const char* end) {
  // The ranges match http_is_line_char exactly, so the loop below advances only over a tail
  // shorter than 16 bytes.
  p = http_scan_blocks(p, end, http_ranges_line, 6);
  while (p < end && http_is_line_char((u8)*p)) p++;
  return p;
}

static inline const char* http_scan_path(const char* p, const char* end) {
  p = http_scan_blocks(p, end, http_ranges_path, 4);
  while (p < end && http_is_path_char((u8)*p)) p++;
  return p;
}

// A line end at p (p < end): its byte count (1 or 2), 0 when p holds no line end, or -1/-2.
static inline int http_line_end_at(const char* p, const char* end) {
  if (*p == '\n') return 1;
  if (*p != '\r') return 0;
  // A CR as the last byte can't be judged yet, since its LF may come with the next read.
  if (p + 1 == end) return HTTP_PARSE_INCOMPLETE;
  return p[1] == '\n' ? 2 : HTTP_PARSE_BAD;
}

// ---------------------------------------------------------------------------------------------
// Heads

// The completeness pre-check: 0 when two consecutive line ends exist, else -1 or -2.
static int http_head_complete(const char* buffer, const char* end, u64 last_length) {
  u64 length = (u64)(end - buffer);
  const char* p = buffer;
  // The earlier bytes held no complete ending, so at most three bytes of a CR LF CR LF can lie
  // among them. With last_length 100 the search resumes at offset 97; the minimum keeps the start
  // inside the buffer.
  if (last_length >= 3) p = buffer + qx_min_u64(last_length - 3, length);
  u32 line_ends = 0;
  while (p < end) {
    if (*p == '\r') {
      if (++p == end) return HTTP_PARSE_INCOMPLETE;
      if (*p != '\n') return HTTP_PARSE_BAD;
      p++;
      line_ends++;
    } else if (*p == '\n') {
      p++;
      line_ends++;
    } else {
      p++;
      // Any other byte breaks the run, so only line ends that directly follow each other count as
      // the end of the head.
      line_ends = 0;
    }
    if (line_ends == 2) return 0;
  }
  return HTTP_PARSE_INCOMPLETE;
}

// "HTTP/1." and one digit at p (at least 9 bytes are left); the minor version or -1.
static int http_parse_version(const char* p) {
  if (memcmp(p, "HTTP/1.", 7) != 0) return -1;
  if (p[7] < '0' || p[7] > '9') return -1;
  return p[7] - '0';
}

// Header lines from p up to and including the empty line. Returns the position after it, or
// null with *result set.
static const char* http_parse_headers(const char* p, const char* end, HttpHeader* headers, u64* count, u64 capacity,
                                      int* result) {
  for (;;) {
    if (p == end) {
      *result = HTTP_PARSE_INCOMPLETE;
      return nullptr;
    }
    int le = http_line_end_at(p, end);
    if (le < 0) {
      *result = le;
      return nullptr;
    }
    // The empty line is tested before the capacity, so a head with exactly as many headers as the
    // array holds still succeeds.
    if (le > 0) return p + le;
    if (*count == capacity) {
      *result = HTTP_PARSE_BAD;
      return nullptr;
    }
    HttpHeader* h = &headers[*count];
    // A line starting with a space or tab continues the previous header. It gets its own entry
    // with a null name, and its value keeps the leading blanks. As the first header line it falls
    // to the branch below and is rejected for its empty name.
    if (*count != 0 && (*p == ' ' || *p == '\t')) {
      h->name = nullptr;
      h->name_length = 0;
    } else {
      const char* name = p;
      p = http_scan_token(p, end);
      if (p == end) {
        *result = HTTP_PARSE_INCOMPLETE;
        return nullptr;
      }
      // The colon must follow the name directly: "Host : x" fails because the scan stops at the
      // space.
      if (*p != ':' || p == name) {
        *result = HTTP_PARSE_BAD;
        return nullptr;
      }
      h->name = name;
      h->name_length = (u64)(p - name);
      p++;
      while (p < end && (*p == ' ' || *p == '\t')) p++;
      if (p == end) {
        *result = HTTP_PARSE_INCOMPLETE;
        return nullptr;
      }
    }
    const char* value = p;
    p = http_scan_line(p, end);
    if (p == end) {
      *result = HTTP_PARSE_INCOMPLETE;
      return nullptr;
    }
    le = http_line_end_at(p, end);
    if (le <= 0) {
      *result = le < 0 ? le : HTTP_PARSE_BAD;  // a control byte inside the value
      return nullptr;
    }
    // Trailing blanks are cut from the value, never past its start, so a value of only blanks ends
    // up with length 0.
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) value_end--;
    h->value = value;
    h->value_length = (u64)(value_end - value);
    // Counted once the whole line is accepted, so after a failure the count covers just the
    // complete header lines before it.
    ++*count;
    p += le;
  }
}

// Returns the number of bytes in the head, which is the offset of whatever follows it, or a
// negative HTTP_PARSE code. A non-zero last_length, the buffer length at the previous attempt,
// makes a cheap search for the head's end run first, so slow input isn't fully parsed each time.
int http_parse_request_head(const char* buffer, u64 length, const char** method, u64* method_length,
                            const char** path, u64* path_length, int* minor_version, HttpHeader* headers,
                            u64* header_count, u64 last_length) {
  *method = nullptr;
  *method_length = 0;
  *path = nullptr;
  *path_length = 0;
  *minor_version = -1;
  // header_count carries the array capacity in and the number of headers out. It is overwritten
  // even on failure, so a caller that retries must set it again.
  u64 capacity = *header_count;
  *header_count = 0;
  const char* p = buffer;
  const char* end = buffer + length;
  if (last_length != 0) {
    int r = http_head_complete(buffer, end, last_length);
    if (r != 0) return r;
  }
  if (p == end) return HTTP_PARSE_INCOMPLETE;
  // Some clients send CR LF after a body: skip one empty line.
  int le = http_line_end_at(p, end);
  if (le < 0) return le;
  p += le;

  const char* m = p;
  p = http_scan_token(p, end);
  if (p == end) return HTTP_PARSE_INCOMPLETE;
  if (*p != ' ') return HTTP_PARSE_BAD;
  *method = m;
  *method_length = (u64)(p - m);
  while (p < end && *p == ' ') p++;
  if (p == end) return HTTP_PARSE_INCOMPLETE;

  const char* target = p;
  p = http_scan_path(p, end);
  if (p == end) return HTTP_PARSE_INCOMPLETE;
  if (*p != ' ') return HTTP_PARSE_BAD;
  *path = target;
  *path_length = (u64)(p - target);
  while (p < end && *p == ' ') p++;

  if (*method_length == 0 || *path_length == 0) return HTTP_PARSE_BAD;
  // Eight version bytes plus at least one byte of the line end, so that p is still below end when
  // http_line_end_at reads it.
  if (end - p < 9) return HTTP_PARSE_INCOMPLETE;
  int minor = http_parse_version(p);
  if (minor < 0) return HTTP_PARSE_BAD;
  *minor_version = minor;
  p += 8;
  le = http_line_end_at(p, end);
  if (le < 0) return le;
  // Also catches a second minor digit: "HTTP/1.10" parses as minor version 1 and then finds '0'
  // where the line must end.
  if (le == 0) return HTTP_PARSE_BAD;
  p += le;

  int result = 0;
  p = http_parse_headers(p, end, headers, header_count, capacity, &result);
  if (!p) return result;
  return (int)(p - buffer);
}

// Works like the request parser, with the same in/out header_count and last_length, but doesn't
// skip an empty line in front.
int http_parse_response_head(const char* buffer, u64 length, int* minor_version, int* status, const char** message,
                             u64* message_length, HttpHeader* headers, u64* header_count, u64 last_length) {
  *minor_version = -1;
  *status = 0;
  *message = nullptr;
  *message_length = 0;
  u64 capacity = *header_count;
  *header_count = 0;
  const char* p = buffer;
  const char* end = buffer + length;
  if (last_length != 0) {
    int r = http_head_complete(buffer, end, last_length);
    if (r != 0) return r;
  }
  if (end - p < 9) return HTTP_PARSE_INCOMPLETE;
  int minor = http_parse_version(p);
  if (minor < 0) return HTTP_PARSE_BAD;
  *minor_version = minor;
  p += 8;
  if (*p != ' ') return HTTP_PARSE_BAD;
  while (p < end && *p == ' ') p++;

  // Three digits plus one byte after them, so a status cut off by the end of input is not taken as
  // finished.
  if (end - p < 4) return HTTP_PARSE_INCOMPLETE;
  int code = 0;
  for (int i = 0; i < 3; i++) {
    if (p[i] < '0' || p[i] > '9') return HTTP_PARSE_BAD;
    code = code * 10 + (p[i] - '0');
  }
  *status = code;
  p += 3;

  const char* rest = p;
  p = http_scan_line(p, end);
  if (p == end) return HTTP_PARSE_INCOMPLETE;
  int le = http_line_end_at(p, end);
  if (le < 0) return le;
  if (le == 0) return HTTP_PARSE_BAD;
  // The reason phrase may be missing altogether, as in "HTTP/1.1 200" followed by the line end;
  // the message then has length 0. Otherwise a space must separate it, so "2000" is rejected.
  if (p != rest) {
    if (*rest != ' ') return HTTP_PARSE_BAD;  // garbage right after the status
    while (rest < p && *rest == ' ') rest++;
  }
  *message = rest;
  *message_length = (u64)(p - rest);
  p += le;

  int result = 0;
  p = http_parse_headers(p, end, headers, header_count, capacity, &result);
  if (!p) return result;
  return (int)(p - buffer);
}

// ---------------------------------------------------------------------------------------------
// Chunked bodies

enum HttpChunkedState : u8 {
  // The state survives between calls, so input may be split at any byte, even between a CR and its
  // LF.
  HTTP_CHUNKED_SIZE = 0,          // hex digits of the chunk size
  HTTP_CHUNKED_SIZE_REST = 1,     // extensions up to the CR
  HTTP_CHUNKED_SIZE_LF = 2,       // the LF after the size line's CR
  HTTP_CHUNKED_DATA = 3,
  HTTP_CHUNKED_DATA_CR = 4,
  HTTP_CHUNKED_DATA_LF = 5,
  // At the start of a trailer line: CRs are skipped, and an LF right after them ends the body.
  HTTP_CHUNKED_TRAILER_START = 6,
  HTTP_CHUNKED_TRAILER_LINE = 7,
};

static inline int http_hex_value(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in place: src reads, dst writes and never overtakes it. On return *size is the payload
// length. The result is the count of bytes left after the body, or a negative HTTP_PARSE code. For
// "3\r\nabc\r\n0\r\nXY" without consume_trailer, *size becomes 3 and the result 2, with "XY" moved
// right behind "abc". Completion doesn't reset the state, so another body needs a freshly
// initialised decoder.
i64 http_chunked_decode(HttpChunkedDecoder* decoder, char* buffer, u64* size) {
  u64 src = 0, dst = 0, bufsz = *size;
  i64 result = HTTP_PARSE_INCOMPLETE;
  decoder->total_read += bufsz;

  for (;;) {
    switch (decoder->state) {
      case HTTP_CHUNKED_SIZE:
        for (;; src++) {
          if (src == bufsz) goto exit;
          int v = http_hex_value((u8)buffer[src]);
          if (v < 0) break;
          // Sixteen hex digits fill the 64-bit count, so a further digit would overflow it.
          // Leading zeros count too.
          if (decoder->hex_digit_count == 16) {
            result = HTTP_PARSE_BAD;
            goto exit;
          }
          // "1a" gives 1, then 1 * 16 + 10 = 26. The sum builds on the stored value, so it must be
          // 0 when a size line begins; the data state leaves it so.
          decoder->bytes_left_in_chunk = decoder->bytes_left_in_chunk * 16 + (u64)v;
          decoder->hex_digit_count++;
        }
        if (decoder->hex_digit_count == 0) {
          result = HTTP_PARSE_BAD;
          goto exit;
        }
        {
          char c = buffer[src];
          if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != ';') {
            result = HTTP_PARSE_BAD;
            goto exit;
          }
        }
        decoder->hex_digit_count = 0;
        decoder->state = HTTP_CHUNKED_SIZE_REST;
        break;
      case HTTP_CHUNKED_SIZE_REST:
        for (;; src++) {
          if (src == bufsz) goto exit;
          if (buffer[src] == '\n') {  // a size line must end in CR LF
            result = HTTP_PARSE_BAD;
            goto exit;
          }
          if (buffer[src] == '\r') break;
        }
        src++;
        decoder->state = HTTP_CHUNKED_SIZE_LF;
        break;
      case HTTP_CHUNKED_SIZE_LF:
        if (src == bufsz) goto exit;
        if (buffer[src] != '\n') {
          result = HTTP_PARSE_BAD;
          goto exit;
        }
        src++;
        if (decoder->bytes_left_in_chunk != 0) {
          decoder->state = HTTP_CHUNKED_DATA;
        } else if (decoder->consume_trailer) {
          decoder->state = HTTP_CHUNKED_TRAILER_START;
        } else {
          // Without consume_trailer the body ends right after the zero-size line, so trailers and
          // the final empty line are among the bytes reported as left over.
          goto complete;
        }
        break;
      case HTTP_CHUNKED_DATA: {
        u64 avail = bufsz - src;
        if (avail < decoder->bytes_left_in_chunk) {
          // Source and target can overlap, hence memmove. The remaining count is kept for the next
          // call to continue the chunk.
          if (dst != src) memmove(buffer + dst, buffer + src, avail);
          src += avail;
          dst += avail;
          decoder->bytes_left_in_chunk -= avail;
          goto exit;
        }
        u64 n = decoder->bytes_left_in_chunk;
        if (dst != src) memmove(buffer + dst, buffer + src, n);
        src += n;
        dst += n;
        decoder->bytes_left_in_chunk = 0;
        decoder->state = HTTP_CHUNKED_DATA_CR;
        break;
      }
      case HTTP_CHUNKED_DATA_CR:
        if (src == bufsz) goto exit;
        if (buffer[src] != '\r') {
          result = HTTP_PARSE_BAD;
          goto exit;
        }
        src++;
        decoder->state = HTTP_CHUNKED_DATA_LF;
        break;
      case HTTP_CHUNKED_DATA_LF:
        if (src == bufsz) goto exit;
        if (buffer[src] != '\n') {
          result = HTTP_PARSE_BAD;
          goto exit;
        }
        src++;
        decoder->state = HTTP_CHUNKED_SIZE;
        break;
      case HTTP_CHUNKED_TRAILER_START:
        for (;; src++) {
          if (src == bufsz) goto exit;
          if (buffer[src] != '\r') break;
        }
        // The byte is consumed in either case; if it isn't an LF, it was the first byte of a
        // trailer line, whose remainder is skipped unread.
        if (buffer[src++] == '\n') goto complete;
        decoder->state = HTTP_CHUNKED_TRAILER_LINE;
        break;
      case HTTP_CHUNKED_TRAILER_LINE:
        for (;; src++) {
          if (src == bufsz) goto exit;
          if (buffer[src] == '\n') break;
        }
        src++;
        decoder->state = HTTP_CHUNKED_TRAILER_START;
        break;
      default:
        result = HTTP_PARSE_BAD;
        goto exit;
    }
  }

complete:
  result = (i64)(bufsz - src);
  if (result != 0 && dst != src) memmove(buffer + dst, buffer + src, bufsz - src);

exit:
  if (result == HTTP_PARSE_INCOMPLETE) {
    // Whatever part of this call's input didn't become payload is framing, so total_read -
    // total_overhead is the payload so far.
    decoder->total_overhead += bufsz - dst;
    // Past the limit, a stream whose payload is under a quarter of the bytes read is refused,
    // which stops endless extensions or tiny chunks. With the limit reached, 400000 bytes read and
    // 320000 of overhead leave 80000, below 100000, and fail.
    if (decoder->total_overhead >= HTTP_CHUNKED_OVERHEAD_LIMIT &&
        decoder->total_read - decoder->total_overhead < decoder->total_read / 4)
      result = HTTP_PARSE_BAD;
  }
  *size = dst;
  return result;
}
