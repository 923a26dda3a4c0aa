// The package reader on a live world and a fresh asset store: any bytes are imported as a
// package; every stored asset must carry the digest of its own bytes.
#include "fuzz_tt_world.h"

#include "lib/base/base_format.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (256u << 10)) return 0;
  TtFuzzWorld* l = tt_fuzz_world();
  TtAssetStore* store = tt_fuzz_store();
  u8* copy = tt_fuzz_copy(data, size);
  tt_package_import(l->w, &l->meshes, store, &l->pieces, copy, (u32)size, 1 + (u32)(size & 1));
  tt_fuzz_check_digests(store);
  free(copy);
  tctx_reset_temp();
  return 0;
}
