// Custom store images over a renderer on lavapipe (a child process, validation on): an added image
// becomes a texture and two materials cloned from the default material (pieces and mats), white,
// with their smoothness and the texture as albedo; decoding again keeps the materials and points
// them at a new texture.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/rendering/test_renderer_instance_fixture.h"
#include "lib/image/image.h"
#include "tabletop/tabletop.h"

namespace {

const MaterialProperty* property(RendererState* r, u64 material, const char* name) {
  RendererMaterial* m = renderer_material_data(r, material);
  if (!m) return nullptr;
  for (u32 i = 0; i < m->mat.property_count; ++i)
    if (m->mat.properties[i].name && strcmp(m->mat.properties[i].name, name) == 0) return &m->mat.properties[i];
  return nullptr;
}

}  // namespace

TEST(TtCustomGpu, ImagesBecomeTexturesAndMaterials) {
  int fails = renderer_child([] {
    InstanceFixture fx;
    RendererState* r = fx.r;
    const u64 def = renderer_default_material(r);
    CK(def > 0xFFFFFFFFull);
    TtAssetStore* store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create_loc(16ull << 20, 64 << 10, __FILE__, __LINE__);
    arena_allocator(&store->allocator, store->arena);
    store->renderer = r;
    std::vector<u8> px(8 * 4 * 4, 200), png(image_png_encode_bound(8, 4));
    Arena* a = arena_create(16ull << 20, 0);
    Allocator al;
    arena_allocator(&al, a);
    png.resize(image_png_encode(px.data(), 8, 4, 32, 1, png.data(), png.size(), &al));
    arena_destroy(a);
    i32 i = tt_asset_store_add(store, TT_ASSET_KIND_IMAGE, "pic", nullptr, png.data(), (u32)png.size());
    CK(i == 0);
    TtAssetEntry& e = store->entries[i];
    CK(e.has_texture == 1 && (e.texture >> 32) != 0 && e.width == 8 && e.height == 4 && e.dark == 0);
    CK(e.material > 0xFFFFFFFFull && e.mat_material > 0xFFFFFFFFull);
    CK(e.material != e.mat_material && e.material != def && e.mat_material != def);
    const f32 smooth[2] = {0.28f, 0.14f};
    const u64 mats[2] = {e.material, e.mat_material};
    for (u32 k = 0; k < 2; ++k) {
      const MaterialProperty* albedo = property(r, mats[k], "albedo");
      const MaterialProperty* smoothness = property(r, mats[k], "smoothness");
      const MaterialProperty* color = property(r, mats[k], "color");
      CK(albedo && albedo->value.tex.texture == e.texture);
      CK(smoothness && smoothness->value.f == smooth[k]);
      CK(color && color->value.c4.r == 1.0f && color->value.c4.a == 1.0f);
    }
    // Decoded again (the mod folder's reload): a new texture, the same two materials.
    const u64 m0 = e.material, m1 = e.mat_material, t0 = e.texture;
    CK(tt_custom_image_decode(&e, r));
    CK(e.material == m0 && e.mat_material == m1 && e.texture != t0 && (e.texture >> 32) != 0);
    CK(property(r, m0, "albedo")->value.tex.texture == e.texture);
    CK(property(r, m1, "albedo")->value.tex.texture == e.texture);
    arena_destroy(store->arena);
    free(store);
  });
  EXPECT_EQ(fails, 0);
}
