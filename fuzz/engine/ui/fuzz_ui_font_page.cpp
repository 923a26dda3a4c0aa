// Cooked font pages from bytes: the page checks run on any blob (no GPU device, so a page that
// passes gives no texture either); nothing may read outside the input.
#include <string.h>

#include <vector>

#include "engine/ui/ui_gpu.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> copy(data, data + size);  // the blob's own alignment
  ui_font_page_texture(copy.data(), copy.size(), "fuzz/page.qxa");
  return 0;
}
