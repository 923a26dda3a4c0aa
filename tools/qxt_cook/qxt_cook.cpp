// The text cook: reads a ".qxt" document, finds the reflected asset type its "type" line names
// among the built-in and asset types, parses it into the finished blob the asset system loads and
// checks it as a load would, then writes it (through a temporary file renamed into place). The
// text form carries no blend state, so a transparent material is cooked with straight alpha
// blending (colour: source alpha over one minus source alpha; alpha: one over the same).
//
//   qx_qxt_cook IN.qxt OUT.qxa
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/asset_paths.h"
#include "engine/netcode/net_codes.h"
#include "lib/base/base_memory.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_qxt.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"

namespace {

int fail(const char* what, const char* detail) {
  fprintf(stderr, "qx_qxt_cook: %s %s\n", what, detail);
  return 1;
}

char* read_all(const char* path, u32* size, Allocator* a) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* text = n >= 0 ? (char*)a->alloc(a->ctx, (u64)n + 1, 16, 0) : nullptr;
  bool ok = text && fread(text, 1, (size_t)n, f) == (size_t)n;
  fclose(f);
  if (!ok) return nullptr;
  text[n] = 0;
  *size = (u32)n;
  return text;
}

// The first line's type name ("type NAME"), or an empty string.
void type_name_of(const char* text, u32 size, char* out, u32 capacity) {
  out[0] = 0;
  u32 i = 0;
  while (i < size && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
  if (size - i < 5 || strncmp(text + i, "type", 4) != 0 || (text[i + 4] != ' ' && text[i + 4] != '\t')) return;
  i += 4;
  while (i < size && (text[i] == ' ' || text[i] == '\t')) i++;
  u32 n = 0;
  while (i < size && n + 1 < capacity && text[i] != '\n' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t')
    out[n++] = text[i++];
  out[n] = 0;
}

void make_dirs(const char* path) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s", path);
  for (char* p = dir + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = 0;
    mkdir(dir, 0755);
    *p = '/';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage:", "qx_qxt_cook IN.qxt OUT.qxa");
  // The reader takes its scratch from the calling lane's temp arenas.
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
  tctx_set_current(&ctx);
  Arena* arena = arena_create(MB(256), KB(64));
  Allocator a;
  arena_allocator(&a, arena);
  u32 n = 0;
  const TypeInfo* const* builtin = reflect_builtin_types(&n);
  type_table_register(builtin, n);
  asset_register_reflect_types();
  const TypeInfo* const* netcode = net_codes_reflect_types(&n);
  type_table_register(netcode, n);
  type_table_finalize();

  u32 size = 0;
  char* text = read_all(argv[1], &size, &a);
  if (!text) return fail("cannot read", argv[1]);
  char name[128];
  type_name_of(text, size, name, sizeof name);
  const TypeInfo* type = name[0] ? type_table_find(reflect_typehash(name)) : nullptr;
  if (!type) return fail("no known type named on the first line of", argv[1]);
  u32 blob_size = 0;
  void* blob = qxtext_parse_to_blob(String{text, size}, type, &blob_size, &a);
  if (!blob) return fail("cannot read the document", argv[1]);
  if (type == type_table_find(reflect_typehash("MaterialBlobAsset"))) {
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob;
    // Factors and operations in the GPU layer's numbering: 4 source alpha, 5 one minus source
    // alpha, 1 one, 0 add.
    if (m->is_transparent && !m->blend.enabled) m->blend = GpuBlendStateBlob{1, 4, 5, 0, 1, 5, 0};
  }
  const char* reason = nullptr;
  if (!blob_validate_ex(blob, blob_size, type, &reason)) return fail("the cooked blob does not validate:", reason ? reason : "");

  make_dirs(argv[2]);
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
  FILE* f = fopen(tmp, "wb");
  if (!f) return fail("cannot write", tmp);
  bool ok = fwrite(blob, 1, blob_size, f) == blob_size;
  ok &= fclose(f) == 0;
  if (!ok || rename(tmp, argv[2]) != 0) return fail("cannot write", argv[2]);
  arena_destroy(arena);
  return 0;
}
