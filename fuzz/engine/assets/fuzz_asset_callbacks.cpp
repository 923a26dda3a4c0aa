// Outside bytes through the per-type callbacks: the first byte picks the renderer settings and the
// remote flag, the rest is a cooked blob. A blob that passes the header check and validation
// against its reflected type goes through its type's dependencies callback and then its resolve
// with one handle per listed dependency, as the load pipeline would call them.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/asset_callbacks.h"
#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

static void quiet(const LogSinkRecord*, void*) {}

static u32 g_bits;
static u32 bit(u32 i) { return g_bits >> i & 1u; }
static u32 s_g(void*) { return bit(0); }
static u32 s_t(void*) { return bit(1); }
static u32 s_v(void*) { return bit(2); }
static u32 s_vc(void*) { return 1 + bit(3); }
static u32 s_ac(void*) { return g_bits >> 4 & 3u; }
static u32 s_m(void*) { return bit(6); }
static u32 s_x(void*) { return g_bits >> 8 & 7u; }
static const AssetRendererOps k_ops = {nullptr, s_g, s_t, s_v, s_vc, s_ac, s_m, s_x};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ThreadContext ctx;
  static AssetSystem* system;
  static Arena* arena;
  if (!system) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    os_log_set_sink(quiet, nullptr);
    u32 n = 0;
    const TypeInfo* const* b = reflect_builtin_types(&n);
    type_table_register(b, n);
    asset_register_reflect_types();
    type_table_finalize();
    AssetSystemCreateDesc d{};
    d.skip_builtin_types = 1;
    d.skip_source_extensions = 1;
    d.reserve_size = MB(16);
    d.lane_reserve_size = MB(1);
    d.commit_size = KB(64);
    system = asset_system_create(&d);
    asset_type_table_init(system);
    arena = arena_create(MB(256), KB(64));
  }
  if (size < 2 || size > (1u << 20)) return 0;
  g_bits = data[0] | (u32)(data[0] & 0x80 ? 7u << 8 : 0);
  u32 remote = data[0] >> 7;
  asset_install_renderer(data[0] & 0x40 || data[0] & 1 ? &k_ops : nullptr);
  size -= 1;
  u8* copy = (u8*)aligned_alloc(16, (size + 15) & ~(size_t)15);
  memcpy(copy, data + 1, size);
  if (asset_header_check("fuzz", copy, size)) {
    const AssetTypeEntry* t = asset_type_find(system, ((const BlobAssetHeader*)copy)->asset_type_hash);
    if (t) {
      TempScope scope;
      temp_scope_begin(&scope, arena);
      Allocator scratch;
      arena_allocator(&scratch, arena);
      AssetDependencyList list{};
      if (t->dependencies) t->dependencies(&list, copy, (u32)size, remote, &scratch);
      for (u32 i = 0; i < list.count; ++i) {
        if (!list.items[i].path) abort();
        (void)strlen(list.items[i].path);
      }
      u64* handles = list.count ? (u64*)scratch.alloc(scratch.ctx, 8ull * list.count, 8, 0) : nullptr;
      for (u32 i = 0; i < list.count; ++i) handles[i] = 0x100000000ull + i;
      AssetResolveContext rc{};
      rc.blob = copy;
      rc.size = (u32)size;
      rc.result = copy;
      rc.dependencies = handles;
      rc.dependency_count = list.count;
      rc.system = system;
      rc.allocator = &scratch;
      void* out = t->resolve(&rc);
      if (out != copy) abort();
      temp_scope_end(&scope);
    }
  }
  free(copy);
  asset_install_renderer(nullptr);
  return 0;
}
