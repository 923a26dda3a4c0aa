// .qxt reader: any text either fails cleanly or gives a blob that passes validation and writes.
#include <stdlib.h>

#include "fuzz_formats_types.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Allocator* alloc = fuzz_setup();
  u32 out_size = 0;
  void* blob = qxtext_parse_to_blob(String{(const char*)data, (u32)size}, &fuzz_blob_type, &out_size, alloc);
  if (!blob) return 0;
  if (!blob_validate(blob, out_size, &fuzz_blob_type)) abort();  // the reader built a blob it would refuse
  StringBuilder sb;
  sb_create(&sb, 0, alloc);
  qxtext_write(&sb, &fuzz_blob_type, blob, 1);
  return 0;
}
