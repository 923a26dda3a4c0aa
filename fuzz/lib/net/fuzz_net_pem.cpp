// pem_decode over outside text: decoded blocks fit the output, and re-armoured blocks decode to
// the same bytes.
#include <stdlib.h>
#include <string.h>

#include "lib/net/x509/net_x509.h"

// Looks for the first three blocks under each of four labels, then encodes every block found and
// decodes it again; a size or byte mismatch aborts.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  char* text = (char*)malloc(size ? size : 1);
  memcpy(text, data, size);
  static u8 out[65536];
  static char armour[100000];
  static u8 back[65536];
  static const char* const kLabels[] = {"CERTIFICATE", "PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY"};
  for (const char* label : kLabels) {
    for (u32 index = 0; index < 3; index++) {
      // An odd input size shrinks the output to 64 bytes, so 101 bytes of text also test the bound
      // on a small buffer.
      u32 cap = size % 2 ? 64 : sizeof out;
      u32 n = pem_decode(text, (u32)size, label, index, out, cap);
      if (n > cap) abort();
      if (!n) continue;
      u32 a = net_pem_encode(label, out, n, armour, sizeof armour);
      if (!a) abort();
      if (pem_decode(armour, a, label, 0, back, sizeof back) != n || memcmp(back, out, n) != 0) abort();
    }
  }
  free(text);
  return 0;
}
