// Blob validation: a blob from outside is refused or read safely (the .qxt writer follows every
// reference of an accepted blob).
#include <stdlib.h>
#include <string.h>

#include "fuzz_formats_types.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Allocator* alloc = fuzz_setup();
  void* copy = nullptr;
  if (posix_memalign(&copy, 16, size ? size : 1) != 0) return 0;
  memcpy(copy, data, size);
  if (blob_validate_ex(copy, size, &fuzz_blob_type, nullptr)) {
    StringBuilder sb;
    sb_create(&sb, 0, alloc);
    qxtext_write(&sb, &fuzz_blob_type, copy, 1);
  }
  free(copy);
  return 0;
}
