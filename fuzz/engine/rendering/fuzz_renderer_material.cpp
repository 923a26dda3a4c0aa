// Input: u32 n, then n bytes of a ShaderVariantBlobAsset, then a MaterialShaderBlobAsset. Both are
// validated as a loader does; valid ones are read into a pipeline description and a material
// description and a material is made from them in a renderer record without a device (no GPU
// objects, no data words), then its properties are set by name.
#include <stdlib.h>
#include <string.h>

#include "engine/host/host_app.h"
#include "engine/host/host_engine.h"
#include "engine/rendering/rendering.h"
#include "lib/formats/formats_types.h"

extern const TypeInfo type_info_material_shader_blob_asset;
// The renderer links the engine host, which names the application's side: an empty one.
const QxAppConfig qx_app_config = {};
void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return 0; }
void tt_app_init(QxEngine*) {}
void tt_app_frame(QxEngine*) {}
void tt_app_on_host_message(QxEngine*, const QxHostMessage*) {}

static void* copy_aligned(const u8* data, size_t n) {
  void* p = aligned_alloc(16, (n + 16) & ~(size_t)15);
  memcpy(p, data, n);
  return p;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 4) return 0;
  u32 n;
  memcpy(&n, data, 4);
  if (n > size - 4) return 0;
  size_t rest = size - 4 - n;
  void* variant = copy_aligned(data + 4, n);
  void* shader = copy_aligned(data + 4 + n, rest);
  bool variant_ok = shader_variant_blob_validate(variant, n);
  bool shader_ok = rest && blob_validate_ex(shader, rest, &type_info_material_shader_blob_asset, nullptr);
  if (variant_ok) {
    Arena* a = arena_create(256ull << 20, 0);
    RendererState* r = (RendererState*)arena_alloc(a, sizeof(RendererState), 64, 1);
    r->arena = a;
    arena_allocator(&r->allocator, a);
    r->recording_feature = -1;
    r->quality_level = RENDERER_QUALITY_HIGH;
    r->view_count = r->sample_count = 1;
    GpuStagedBufferDesc sd = {};
    sd.kind = GPU_BUFFER_STORAGE;
    sd.stride = 4;
    sd.initial_count = sd.max_count = 1u << 16;
    sd.max_allocations = 64;
    sd.allocator = &r->allocator;
    sd.name = "fuzz material buffer";
    gpu_staged_buffer_create(&r->material_buffer, &sd);
    MaterialRasterState raster = {GPU_CULL_BACK, 1, 1};
    const MaterialShaderBlobAsset* s = shader_ok ? (const MaterialShaderBlobAsset*)shader : nullptr;
    u64 m = renderer_create_material_from_shader(r, "fuzz", (const ShaderVariantBlobAsset*)variant, s, raster);
    u64 clone = renderer_clone_material(r, m);
    const RendererMaterial* d = renderer_material_data(r, m);
    for (u32 i = 0; d && i < d->mat.property_count; i++) {
      const char* name = d->mat.properties[i].name;
      const MaterialProperty* p = nullptr;
      if (!material_find_property(r, m, name, nullptr, &p)) continue;
      switch (p->type) {  // the first property of that name (the one setters reach) decides
        case MAT_PROP_UINT: material_set_uint(r, m, name, i); break;
        case MAT_PROP_TEXTURE: material_set_texture(r, m, name, 0); break;
        default: material_set_color(r, m, name, ColorF32{0.5f, 0.25f, 1.0f, 0.5f}); break;
      }
      d = renderer_material_data(r, m);
    }
    material_set_sampler(r, m, 2);
    renderer_commit_dirty_materials(r);
    renderer_commit_dirty_materials(r);
    renderer_destroy_material(r, clone);
    renderer_destroy_material(r, m);
    if (r->materials.scratch) arena_destroy(r->materials.scratch);
    arena_destroy(a);
  }
  free(variant);
  free(shader);
  return 0;
}
