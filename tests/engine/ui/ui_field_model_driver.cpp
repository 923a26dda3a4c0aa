// Reads one hex-encoded byte string per line and prints, for every position 0..length, the text
// field's stepping and word answers: prev snap next word_start word_end (space-separated groups).
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine/ui/ui_field.h"

int main() {
  static char line[1 << 16];
  static char bytes[1 << 15];
  while (fgets(line, sizeof(line), stdin)) {
    size_t n = strcspn(line, "\r\n");
    i32 len = 0;
    for (size_t i = 0; i + 1 < n + 1 && i + 1 < sizeof(line); i += 2) {
      if (i + 1 >= n) break;
      unsigned v = 0;
      sscanf(line + i, "%2x", &v);
      bytes[len++] = (char)v;
    }
    UITextField f = {};
    f.text = bytes;
    f.length = len;
    f.capacity = (u32)len;
    std::string out;
    char buf[96];
    for (i32 p = 0; p <= len; p++) {
      snprintf(buf, sizeof(buf), "%d,%d,%d,%d,%d ", ui_text_prev_codepoint(bytes, len, p), ui_text_snap_boundary(bytes, len, p),
               ui_text_next_codepoint(bytes, len, p), ui_text_field_word_start(&f, p), ui_text_field_word_end(&f, p));
      out += buf;
    }
    puts(out.c_str());
  }
  return 0;
}
