// Arbitrary bytes as a pipeline cache file: the loader's checks and, for an accepted file, every
// entry's lookup and driver-blob header check. The identity is taken from the file's own identity
// words so that files past the identity check are reached; the input is an exact-size heap copy,
// so any read outside the file is caught by the address sanitizer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/gpu/gpu_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GpuPipelineCacheIdentity id = {0x10005, 0, 1, {}};
  if (size >= 96) {
    memcpy(&id.vendor_id, data + 64, 4);
    memcpy(&id.device_id, data + 68, 4);
    memcpy(&id.driver_version, data + 72, 8);
    memcpy(id.uuid, data + 80, 16);
  }
  GpuPipelineCacheView v;
  if (!gpu_pipeline_cache_parse(data, size, &id, &v)) return 0;
  if (v.payload < data || v.payload + v.payload_size > data + size) abort();
  for (u64 i = 0; i < v.count; i++) {
    u64 key;
    memcpy(&key, v.payload + 8 + 16 * i, 8);
    const u8* blob = nullptr;
    u32 blob_size = 0;
    if (!gpu_pipeline_cache_view_find(&v, key, &blob, &blob_size)) abort();
    if (blob < v.payload || blob + blob_size > v.payload + v.payload_size) abort();
    gpu_vk_cache_blob_check(blob, blob_size, &id);
  }
  return 0;
}
