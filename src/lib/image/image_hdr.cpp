// The Radiance HDR (RGBE) header: signature line, NAME=value lines (FORMAT is the one read), the
// empty line and the resolution line. Only the plain RGBE format is accepted.
#include <string.h>

#include "lib/image/image.h"

// Validates the text header in front of the pixel data and reports image size, axis flags and the
// offset where the pixels start. The parser checks the signature, walks the lines until an empty
// one while remembering the last non-empty FORMAT value, then reads width and height from the line
// after it. The results are stored only once every check has passed, so a failure leaves the
// header at its defaults and a message in the error pointer.
static inline bool hdr_space(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

static const char* const HDR_NO_RESOLUTION = "hdr: missing resolution line (\"-Y height +X width\")";

bool hdr_parse_header(const void* data_in, u64 size, HdrHeader* header, const char** error) {
  const u8* d = (const u8*)data_in;
  *header = HdrHeader{};
  if (!d || size < 2 || d[0] != '#' || d[1] != '?') {
    *error = "hdr: missing the #? header signature";
    return false;
  }
  char format[64];
  u32 format_len = 0;
  bool have_format = false, ended = false;
  u64 pos = 0;
  while (pos < size) {
    // One line: up to and including its newline, cut after 2,046 bytes when none comes within
    // 2,047 (the rest is read as the next line).
    u64 start = pos, limit = size - pos < 2047 ? size - pos : 2047;
    u64 len = 0;
    bool newline = false;
    while (len < limit) {
      if (d[start + len++] == '\n') {
        newline = true;
        break;
      }
    }
    if (!newline && len == 2047) len = 2046;
    pos = start + len;
    const u8* line = d + start;
    // The position already lies past this empty line, so the resolution line starts there.
    if ((len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n')) {
      ended = true;
      break;
    }
    u64 text_len = 0;
    while (text_len < len && line[text_len] != 0) text_len++;
    if (text_len >= 7 && memcmp(line, "FORMAT=", 7) == 0) {
      u64 a = 7, b = text_len;
      while (a < b && hdr_space(line[a])) a++;
      if (b > a) {
        // At most 63 bytes are kept, leaving room for the terminator. Trimming the tail also drops
        // the line's own newline.
        u64 n = b - a < 63 ? b - a : 63;
        while (n > 0 && hdr_space(line[a + n - 1])) n--;
        if (n > 0) {
          memcpy(format, line + a, n);
          format[n] = 0;
          format_len = (u32)n;
          have_format = true;
        }
      }
    }
  }
  if (!ended) {
    *error = "hdr: header has no terminating blank line";
    return false;
  }
  // A header without a FORMAT value is accepted as RGBE.
  if (have_format) {
    if (format_len == 15 && memcmp(format, "32-bit_rle_xyze", 15) == 0) {
      *error = "hdr: FORMAT=32-bit_rle_xyze (CIE XYZ pixels) is not supported; convert the file to RGBE";
      return false;
    }
    if (!(format_len == 15 && memcmp(format, "32-bit_rle_rgbe", 15) == 0)) {
      *error = "hdr: FORMAT is not 32-bit_rle_rgbe (spectral and other Radiance formats are not supported)";
      return false;
    }
  }
  // Resolution line: up to and including the next newline, at most 31 bytes.
  u64 n = 0;
  while (n < 31 && pos + n < size) {
    if (d[pos + n++] == '\n') break;
  }
  // The byte is tested only when n is nonzero, which keeps the read inside the input.
  if (n == 0 || d[pos] == 0) {
    *error = HDR_NO_RESOLUTION;
    return false;
  }
  const u8* line = d + pos;
  u64 len = 0;
  while (len < n && line[len] != 0) len++;
  i64 x_at = -1, y_at = -1;
  // The last X and the last Y on the line win.
  for (u64 i = 0; i < len; i++) {
    if (line[i] == 'X') x_at = (i64)i;
    if (line[i] == 'Y') y_at = (i64)i;
  }
  if (x_at < 0 || y_at < 0) {
    *error = HDR_NO_RESOLUTION;
    return false;
  }
  // Bit 1 marks a minus before X, 2 a minus before Y, 4 that Y comes first: "-Y 480 +X 640" gives
  // 2 + 4 = 6.
  u32 flags = 0;
  if (x_at > 0 && line[x_at - 1] == '-') flags |= 1;
  if (y_at > 0 && line[y_at - 1] == '-') flags |= 2;
  if (y_at < x_at) flags |= 4;
  auto number = [&](u64 i) -> i64 {
    i++;
    while (i < len && hdr_space(line[i])) i++;
    bool neg = false;
    if (i < len && (line[i] == '+' || line[i] == '-')) neg = line[i++] == '-';
    i64 v = 0;
    bool big = false;
    while (i < len && line[i] >= '0' && line[i] <= '9') {
      v = v * 10 + (line[i++] - '0');
      // Clamping keeps a long digit run from overflowing. Such a number becomes 0 and fails as an
      // invalid size, while 20000000 is returned intact and fails the 2^24 limit.
      if (v > 2147483647) big = true, v = 2147483648ll;
    }
    if (big) v = 0;
    return neg ? -v : v;
  };
  i64 w = number((u64)x_at), h = number((u64)y_at);
  if (w < 1 || h < 1) {
    *error = "hdr: resolution line has a zero or invalid size";
    return false;
  }
  if (w > 16777216 || h > 16777216) {
    *error = "hdr: image dimensions exceed 2^24";
    return false;
  }
  header->width = (u32)w;
  header->height = (u32)h;
  header->hdr_flags = flags;
  header->data_offset = pos + n;
  return true;
}
