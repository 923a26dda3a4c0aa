// The piece atlas, the fog texture and the full-size card faces made into textures on lavapipe
// with the validation layer on; the card face cache paints each card once.
#include "engine/gpu/gpu_test_util.h"
#include "tt_art_test_util.h"

#if defined(QX_SANITIZE)
#include <dlfcn.h>

// Lavapipe, its LLVM and the validation layer keep allocations of their own until exit; they stay
// loaded so that the leak report can name them.
extern "C" const char* __lsan_default_options() { return "suppressions=tests/engine/gpu/lsan_mesa.supp"; }
static void* g_keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
static void* g_keep_layer = dlopen("libVkLayer_khronos_validation.so", RTLD_NOW | RTLD_NODELETE);
#endif

namespace {

GpuTextureInfo texture_info(GpuTexture t) {
  GpuTextureInfo info = {};
  gpu_get_texture_desc(t, &info);
  return info;
}

class TtArtGpu : public GpuDeviceTest {};

TEST_F(TtArtGpu, AtlasFogAndCardFacesBecomeTextures) {
  ASSERT_TRUE(make_device()) << error_text;
  GpuTexture atlas = tt_piece_atlas_build(nullptr);
  EXPECT_NE(atlas >> 32, 0u);
  GpuTextureInfo info = texture_info(atlas);
  EXPECT_EQ(info.width, 2048u);
  EXPECT_EQ(info.height, 1024u);
  EXPECT_EQ(info.mip_count, 6u);
  GpuTexture fog = tt_fog_noise_texture();
  EXPECT_NE(fog >> 32, 0u);
  EXPECT_EQ(texture_info(fog).width, 256u);

  TtCardFaces faces = {};
  GpuTexture ace = tt_card_faces_paint(&faces, 52);
  EXPECT_NE(ace >> 32, 0u);
  EXPECT_EQ(faces.card_faces[0], ace);
  EXPECT_EQ(texture_info(ace).height, 360u);
  EXPECT_EQ(tt_card_faces_paint(&faces, 104), ace);
  EXPECT_EQ(tt_card_faces_paint(&faces, 0), ace);
  for (u32 c = 1; c < 52; ++c) EXPECT_EQ(faces.card_faces[c], 0u);
  GpuTexture king = tt_card_faces_paint(&faces, 51);
  EXPECT_NE(king, ace);
  frames(2);
  gpu_destroy_texture(king);
  gpu_destroy_texture(ace);
  gpu_destroy_texture(fog);
  gpu_destroy_texture(atlas);
  frames(3);
}

TEST(TtArtNoDevice, CardFacesPaintAgainWhileTheTextureFails) {
  TtCardFaces faces = {};
  EXPECT_EQ(tt_card_faces_paint(&faces, 5), 0u);
  EXPECT_EQ(faces.card_faces[5], 0u);
  EXPECT_EQ(tt_piece_atlas_build(nullptr), 0u);
}

}  // namespace
