// The saved-object spawn on a live world: any bytes are read as a .ttobj file and its pieces put
// on the table; every asset it stores must carry the digest of its own bytes. The pieces made are
// destroyed after each input, so the world stays the same size.
#include "fuzz_tt_world.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (256u << 10)) return 0;
  TtFuzzWorld* l = tt_fuzz_world();
  TtAssetStore* store = tt_fuzz_store();
  u8* copy = tt_fuzz_copy(data, size);
  tt_saved_object_spawn(l->w, &l->meshes, store, copy, (u32)size);
  free(copy);
  tt_fuzz_check_digests(store);
  std::vector<u64> made;
  EcsIter it;
  ecs_query_iter(&it, &l->pieces);
  while (ecs_iter_next(&it))
    for (i32 i = 0; i < it.count; ++i) made.push_back(it.entities[i]);
  for (u64 e : made) ecs_entity_destroy(l->w, e);
  tctx_reset_temp();
  return 0;
}
