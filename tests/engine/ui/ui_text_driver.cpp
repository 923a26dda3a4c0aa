// Reads lines of hex bytes on stdin and prints lay_hash_data of each as 16 hex digits, for
// ui_text_hash_test.py to compare with its own implementation of the hash.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "engine/ui/ui_text_layout.h"

int main() {
  static char line[1 << 16];
  while (fgets(line, sizeof(line), stdin)) {
    std::vector<u8> bytes;
    for (size_t i = 0; i + 1 < strlen(line) && line[i] != '\n'; i += 2) {
      unsigned v = 0;
      sscanf(line + i, "%2x", &v);
      bytes.push_back((u8)v);
    }
    printf("%016llx\n", (unsigned long long)lay_hash_data(bytes.data(), bytes.size()));
  }
  return 0;
}
