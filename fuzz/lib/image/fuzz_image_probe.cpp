// image_probe on outside bytes: it never allocates pixels and always explains a refusal.
#include <stdlib.h>

#include "lib/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  ImageInfo info;
  bool ok = image_probe(data, size, (i32)(size & 1), &info);
  if (ok == (info.error != nullptr)) abort();
  return 0;
}
