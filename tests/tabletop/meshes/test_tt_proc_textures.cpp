// Procedural PBR textures: every set against a float64 numpy model of its formulas (with the same
// value noise), the normal maps against scipy's wrapping Sobel of the painted height field, the
// three mip filters against numpy, the chain sizes, the embedded images, and the sets and the
// baize made into textures on lavapipe.
#include "engine/rendering/renderer_child.h"
#include "lib/image/image.h"
#include "os/lanes/os_lanes.h"
#include "tabletop/tabletop.h"
#include "tt_art_test_util.h"

#include <math.h>
#include <string.h>

#include <sstream>

namespace {

constexpr u32 kSize = TT_PROC_SIZE * TT_PROC_SIZE;

struct SetImages {
  std::vector<f32> height = std::vector<f32>(kSize);
  std::vector<u8> albedo = std::vector<u8>(kSize * 4), normal = std::vector<u8>(kSize * 4), orm = std::vector<u8>(kSize * 4);
  const u8* at(const std::vector<u8>& img, u32 x, u32 y) const { return &img[((size_t)y * TT_PROC_SIZE + x) * 4]; }
};

// The embedded maple photograph decoded (512 x 512 RGBA8), or empty.
std::vector<u8> maple_photo() {
  u64 size = 0;
  const u8* bytes = tt_embedded_maple(&size);
  ImageInfo info = {};
  u8* px = image_decode(bytes, size, nullptr, &info);
  std::vector<u8> out;
  if (px && info.width == 512 && info.height == 512) out.assign(px, px + kSize * 4);
  image_free(px, &info);
  return out;
}

// Writes the model's input for one set (its images, the photograph, and the normal map's own
// gradients through its test hook) to a file of its own named by `index` and returns its path.
std::string reference_input(u32 index, u32 kind, const SetImages& s, const std::vector<u8>& photo) {
  std::vector<u8> raw(8);
  u32 head[2] = {kind, photo.empty() ? 0u : 1u};
  memcpy(raw.data(), head, 8);
  raw.insert(raw.end(), (const u8*)s.height.data(), (const u8*)s.height.data() + kSize * 4);
  for (const std::vector<u8>* img : {&s.albedo, &s.normal, &s.orm}) raw.insert(raw.end(), img->begin(), img->end());
  raw.insert(raw.end(), photo.begin(), photo.end());
  std::vector<f32> gradients(kSize * 2);
  std::vector<u8> scratch(kSize * 4);
  tt_normal_map_paint(s.height.data(), TT_PROC_SIZE, 1.0f, scratch.data(), gradients.data());
  raw.insert(raw.end(), (const u8*)gradients.data(), (const u8*)gradients.data() + kSize * 8);
  std::string path = tt_temp_path("tt_proc") + "_" + std::to_string(index);
  tt_write_file(path, raw.data(), raw.size());
  return path;
}

TEST(TtProcTextures, SetsAgainstNumpy) {
  std::vector<u8> photo = maple_photo();
  ASSERT_FALSE(photo.empty());
  struct Case {
    u32 kind;
    bool photo;
  };
  const Case cases[] = {{TT_PROC_WOOD, false},  {TT_PROC_FELT, false},        {TT_PROC_CLOTH, false},
                        {TT_PROC_STONE, false}, {TT_PROC_METAL, false},       {TT_PROC_MAPLE_BOARD, false},
                        {TT_PROC_MAPLE_BOARD, true}};
  constexpr u32 kCases = sizeof(cases) / sizeof(cases[0]);
  // Every set painted, then the model run once over all of them (a line of results each, in order).
  std::vector<SetImages> sets(kCases);
  std::string inputs;
  std::vector<std::string> paths;
  for (u32 i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    SetImages& s = sets[i];
    tt_proc_set_paint(c.kind, c.photo ? photo.data() : nullptr, s.height.data(), s.albedo.data(), s.normal.data(), s.orm.data());
    paths.push_back(reference_input(i, c.kind, s, c.photo ? photo : std::vector<u8>()));
    inputs += (i ? "," : "") + paths.back();
  }
  std::istringstream lines(tt_run_reference("proc", inputs));
  for (const std::string& path : paths) unlink(path.c_str());
  for (u32 i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    const SetImages& s = sets[i];
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << (c.photo ? " with photograph" : ""));
    std::string line;
    std::getline(lines, line);
    std::istringstream out(line);
    std::string word;
    f64 equal = 0, height = 1, normal_equal = 0, gradient = 1;
    u32 worst = 99, normal_worst = 99, alpha = 0;
    while (out >> word) {
      if (word == "equal") out >> equal;
      else if (word == "worst") out >> worst;
      else if (word == "height") out >> height;
      else if (word == "normal_worst") out >> normal_worst;
      else if (word == "normal_equal") out >> normal_equal;
      else if (word == "alpha") out >> alpha;
      else if (word == "gradient") out >> gradient;
    }
    EXPECT_GE(equal, 0.995);
    EXPECT_LE(worst, 2u);
    EXPECT_LT(height, 1e-4);
    // The normal map is the wrapping Sobel of its own height field: its gradients to 1e-5, its
    // bytes one code apart at most where float32 and float64 land on either side of a code.
    EXPECT_LT(gradient, 1e-5);
    EXPECT_LE(normal_worst, 1u);
    EXPECT_GE(normal_equal, 0.99);
    EXPECT_EQ(alpha, 1u);
    // Metallic only on metal, and there within 224..255.
    u32 lo = 255, hi = 0;
    for (u32 k = 0; k < kSize; ++k) lo = std::min<u32>(lo, s.orm[k * 4 + 2]), hi = std::max<u32>(hi, s.orm[k * 4 + 2]);
    if (c.kind == TT_PROC_METAL) {
      EXPECT_GE(lo, 224u);
    } else {
      EXPECT_EQ(hi, 0u);
    }
    if (c.kind == TT_PROC_MAPLE_BOARD && !c.photo) {
      // The plain field (0.925, 0.911125, 0.87875) without the photograph; border and inlay as
      // with it.
      const u8* centre = s.at(s.albedo, 256, 256);
      EXPECT_EQ(centre[0], 236);
      EXPECT_EQ(centre[1], 232);
      EXPECT_EQ(centre[2], 224);
      SetImages with;
      tt_proc_set_paint(c.kind, photo.data(), with.height.data(), with.albedo.data(), with.normal.data(), with.orm.data());
      EXPECT_EQ(memcmp(s.at(s.albedo, 0, 0), with.at(with.albedo, 0, 0), TT_PROC_SIZE * 4), 0);
      EXPECT_NE(memcmp(s.at(s.albedo, 0, 256), with.at(with.albedo, 0, 256), TT_PROC_SIZE * 4), 0);
    }
  }
}

TEST(TtProcTextures, FlatNormalsAndTheFilters) {
  std::vector<f32> flat(64 * 64, 0.37f);
  std::vector<u8> n(64 * 64 * 4);
  tt_normal_map_paint(flat.data(), 64, -3.0f, n.data(), nullptr);
  for (u32 i = 0; i < 64 * 64; ++i) ASSERT_EQ(n[i * 4] | n[i * 4 + 1] << 8 | n[i * 4 + 2] << 16 | (u32)n[i * 4 + 3] << 24, 0xFFFF8080u);
  // A bump in row 0 reaches row 63 through the wrap.
  flat[5] = 1.0f;
  tt_normal_map_paint(flat.data(), 64, -3.0f, n.data(), nullptr);
  EXPECT_NE(n[(63 * 64 + 5) * 4 + 1], 128);

  // Four texels (0,0,0) and (255,255,255) twice: 180 in sRGB (quadratic mean), 128 linear.
  for (u32 format : {(u32)GPU_TEXTURE_FORMAT_RGBA8_SRGB, (u32)GPU_TEXTURE_FORMAT_RGBA8}) {
    u8 chain[20] = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
    tt_texture_mip_levels(chain, 2, 2, 2, format, 0);
    u8 want = format == GPU_TEXTURE_FORMAT_RGBA8_SRGB ? 180 : 128;
    EXPECT_EQ(chain[16], want);
    EXPECT_EQ(chain[18], want);
    EXPECT_EQ(chain[19], 255);
  }

  // Random images against numpy: plain, sRGB and normal filters; odd and tiny sizes wrap inside
  // the previous level (exact-size buffers, so the sanitizer build sees any read outside).
  struct Case {
    u32 width, height, levels, format, normal;
  };
  const Case cases[] = {{64, 32, 7, GPU_TEXTURE_FORMAT_RGBA8, 0},
                        {64, 32, 7, GPU_TEXTURE_FORMAT_RGBA8_SRGB, 0},
                        {64, 64, 7, GPU_TEXTURE_FORMAT_RGBA8, 1},
                        {5, 3, 3, GPU_TEXTURE_FORMAT_RGBA8, 0},
                        {5, 3, 3, GPU_TEXTURE_FORMAT_RGBA8_SRGB, 0},
                        {7, 1, 3, GPU_TEXTURE_FORMAT_RGBA8, 1}};
  u32 seed = 12345;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format << " normal " << c.normal);
    GpuTextureMipsDesc d = {};
    d.kind = GPU_TEXTURE_2D;
    d.format = c.format;
    d.width = c.width;
    d.height = c.height;
    d.mip_count = c.levels;
    u64 size = tt_texture_chain_size(&d);
    std::vector<u8> chain(size, 0);
    for (u32 i = 0; i < c.width * c.height * 4; ++i) {
      seed = seed * 1664525u + 1013904223u;
      chain[i] = (u8)(seed >> 24);
    }
    tt_texture_mip_levels(chain.data(), c.width, c.height, c.levels, c.format, c.normal);
    std::vector<u8> raw(20);
    const u32 head[5] = {c.width, c.height, c.levels, c.format == GPU_TEXTURE_FORMAT_RGBA8_SRGB ? 1u : 0u, c.normal};
    memcpy(raw.data(), head, 20);
    raw.insert(raw.end(), chain.begin(), chain.end());
    std::string path = tt_temp_path("tt_mipfilter");
    tt_write_file(path, raw.data(), raw.size());
    std::string out = tt_run_reference("mipfilter", path);
    unlink(path.c_str());
    EXPECT_NE(out.find(" worst 0 "), std::string::npos) << out;
    EXPECT_NE(out.find("size " + std::to_string(20 + size)), std::string::npos) << out;
  }
}

TEST(TtProcTextures, ChainSizesAndEmbeddedImages) {
  struct Case {
    u32 kind, format, width, height, depth, levels;
    u64 bytes;
  };
  const Case cases[] = {
      {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8, 512, 512, 0, 6, 4ull * (262144 + 65536 + 16384 + 4096 + 1024 + 256)},
      {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA8_SRGB, 1024, 1024, 0, 5, TT_POLY_ATLAS_BYTES},
      {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_RGBA16F, 4, 2, 0, 0, 64},
      {GPU_TEXTURE_2D, GPU_TEXTURE_FORMAT_R8, 5, 3, 0, 3, 15 + 2 + 1},
      {GPU_TEXTURE_2D_ARRAY, GPU_TEXTURE_FORMAT_RG8, 4, 4, 3, 2, 3 * (32 + 8)},
      {GPU_TEXTURE_3D, GPU_TEXTURE_FORMAT_R32F, 4, 4, 4, 3, 4 * (64 + 8 + 1)},
  };
  for (const Case& c : cases) {
    GpuTextureMipsDesc d = {};
    d.kind = c.kind;
    d.format = c.format;
    d.width = c.width;
    d.height = c.height;
    d.depth_or_layers = c.depth;
    d.mip_count = c.levels;
    EXPECT_EQ(tt_texture_chain_size(&d), c.bytes) << c.width << "x" << c.height << " kind " << c.kind;
  }

  struct EmbeddedImage {
    const u8* (*get)(u64*);
    u32 width, height, format;
  };
  const EmbeddedImage images[] = {{tt_embedded_court_portraits, TT_COURT_IMAGE_WIDTH, TT_COURT_IMAGE_HEIGHT, IMAGE_FORMAT_PNG},
                          {tt_embedded_maple, 512, 512, IMAGE_FORMAT_JPEG},
                          {tt_embedded_baize, 512, 512, IMAGE_FORMAT_JPEG}};
  for (const EmbeddedImage& im : images) {
    u64 size = 0;
    const u8* bytes = im.get(&size);
    ImageInfo info = {};
    u8* px = image_decode(bytes, size, nullptr, &info);
    ASSERT_TRUE(px) << (info.error ? info.error : "");
    EXPECT_EQ(info.format, (i32)im.format);
    EXPECT_EQ(info.width, im.width);
    EXPECT_EQ(info.height, im.height);
    if (im.format == IMAGE_FORMAT_JPEG) {
      // Greyscale: equal channels everywhere.
      u32 grey = 0;
      for (u64 i = 0; i < (u64)im.width * im.height; ++i) grey += px[i * 4] == px[i * 4 + 1] && px[i * 4] == px[i * 4 + 2];
      EXPECT_EQ(grey, im.width * im.height);
    } else {
      // Transparent background around the three figures.
      EXPECT_EQ(px[3], 0);
      EXPECT_EQ(px[(73 * 360 + 60) * 4 + 3], 255);
    }
    image_free(px, &info);
  }
}

// On lavapipe with validation on: the five kept sets (512, six levels each) and the baize (nine
// levels) become textures; the finish rows leave materials alone while the renderer has none.
TEST(TtProcTexturesGpu, SetsBecomeTextures) {
  int fails = renderer_child([] {
    RendererInitDesc rd = {};
    rd.output_width = 64, rd.output_height = 48;
    RendererState* r = renderer_init(&rd);
    ThreadContext ctx;
    LaneGroup group{};
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    TtMeshes library = {};
    tt_proc_textures_build(&library, r);
    for (u32 k = 0; k < TT_PROC_SET_COUNT; ++k)
      for (u64 t : {library.proc_albedo[k], library.proc_normal[k], library.proc_orm[k]}) {
        GpuTextureInfo info = {};
        gpu_get_texture_desc(t, &info);
        CK(info.width == 512 && info.height == 512 && info.mip_count == 6);
      }
    GpuTextureInfo baize = {};
    gpu_get_texture_desc(library.baize_texture, &baize);
    CK(baize.width == 512 && baize.mip_count == 9);
    GpuTexture only = 0;
    tt_proc_texture_paint(r, TT_PROC_FELT, &only, nullptr, nullptr, "felt_alone", nullptr, nullptr);
    CK(only >> 32);
    tctx_set_current(nullptr);
  });
  EXPECT_EQ(fails, 0);
}

}  // namespace
