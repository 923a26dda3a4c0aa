// OBJ text from any bytes, parsed in a small arena so that the out-of-room refusal is reached too:
// every emitted index names an emitted vertex, normals are unit length, and measuring and fitting
// the result keeps every position finite.
#include "tabletop/tt_obj_import.h"

#include <math.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<char> text(data, data + size);  // the parser reads no byte past its size
  Arena* arena = arena_create(MB(4), KB(64));
  TtObjMesh mesh;
  bool ok = tt_obj_parse(text.data(), (u32)size, arena, &mesh);
  if (ok) {
    if (mesh.vertex_count < 3 || mesh.index_count != mesh.vertex_count || mesh.too_large) __builtin_trap();
    for (u32 i = 0; i < mesh.index_count; ++i)
      if (mesh.indices[i] >= mesh.vertex_count) __builtin_trap();
    for (u32 i = 0; i < mesh.vertex_count; ++i) {
      v3 n = mesh.normals[i];
      if (fabsf(n.x * n.x + n.y * n.y + n.z * n.z - 1) > 1e-3f) __builtin_trap();
    }
    TtModelInfo info;
    tt_model_info(&info, mesh.positions, mesh.vertex_count, 1);
    v3 half;
    bool finite = true;
    for (u32 i = 0; i < mesh.vertex_count; ++i)
      finite &= isfinite(mesh.positions[i].x) && isfinite(mesh.positions[i].y) && isfinite(mesh.positions[i].z);
    tt_obj_fit(&mesh, &info, &half);
    if (finite && !(half.x >= 0.008f && half.y >= 0.002f && half.z >= 0.008f)) __builtin_trap();
  }
  arena_destroy(arena);
  return 0;
}
