// Model import textures: the KTX files and their mips are read back by an independent python3
// reader and compared with numpy (texture_model.py); the alpha scan, the size refusals and the
// texture blob are checked here.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_texture.h"
#include "lib/gltf/gltf.h"
#include "lib/image/image.h"
#include "asset_test_util.h"
#include "model_import_test_util.h"

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

std::vector<u8> read_all(const std::string& path) {
  std::vector<u8> v;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return v;
  fseek(f, 0, SEEK_END);
  v.resize((size_t)ftell(f));
  fseek(f, 0, SEEK_SET);
  if (fread(v.data(), 1, v.size(), f) != v.size()) v.clear();
  fclose(f);
  return v;
}

std::vector<u8> make_png(u32 w, u32 h, const std::vector<u8>& rgba) {
  ModelTestArena scratch;
  std::vector<u8> out(image_png_encode_bound(w, h));
  u64 n = image_png_encode(rgba.data(), w, h, w * 4, 1, out.data(), out.size(), &scratch.alloc);
  out.resize(n);
  return out;
}

struct Cooked {
  ModelImportImage image{};
  std::vector<u8> ktx;
  bool ok = false;
};

Cooked cook(const ModelImportImageSource& src, u32 usage, u32 max_size, const ModelImportColorTables* tables) {
  Cooked c;
  ModelTestArena heap;
  if (!model_import_size_image(&c.image, &src, usage, max_size, "t")) return c;
  if (!model_import_reserve_image(&c.image, &heap.alloc)) return c;
  c.ok = model_import_decode_image(&c.image, &src, tables);
  c.ktx.assign(c.image.ktx, c.image.ktx + c.image.ktx_size);
  c.image.ktx = nullptr;
  return c;
}

}  // namespace

// The colour tables are filled run by run (a search for where each byte value ends); every entry
// must still be the one its formula gives.
TEST(ModelImportTexture, ColourTablesHoldTheirFormulasEveryEntry) {
  static ModelImportColorTables tables;
  memset(&tables, 0xA5, sizeof(tables));
  model_import_color_tables_build(&tables);
  for (u32 i = 0; i < 256; ++i) {
    const f64 t = i / 255.0;
    ASSERT_EQ(tables.srgb_to_linear[i], (f32)(t <= 0.04045 ? t / 12.92 : pow((t + 0.055) / 1.055, 2.4))) << i;
  }
  u32 changes = 0;
  for (u32 i = 0; i < 65536; ++i) {
    f64 t = i / 65535.0;
    t = t <= 0.0031308 ? 12.92 * t : 1.055 * pow(t, 0.41666666) - 0.055;
    f64 v = t * 255.0 + 0.5;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    ASSERT_EQ(tables.linear_to_srgb[i], (u8)v) << i;
    changes += i && tables.linear_to_srgb[i] != tables.linear_to_srgb[i - 1];
  }
  EXPECT_EQ(tables.linear_to_srgb[0], 0);
  EXPECT_EQ(tables.linear_to_srgb[65535], 255);
  EXPECT_EQ(changes, 255u);  // every byte value is reached, each in one run
}

// Every picture of the python model goes through sizing, reservation and decode; the reader then
// checks headers, sizes, mip counts and every mip against numpy.
TEST(ModelImportTexture, KtxMipsMatchIndependentReader) {
  model_test_lane();
  char tmpl[] = "/tmp/qx_tex_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string py = "/usr/bin/python3 " + std::string(QX_SOURCE_DIR) + "/tests/engine/assets/texture_model.py ";
  run(py + "make " + dir);
  static ModelImportColorTables tables;
  model_import_color_tables_build(&tables);
  struct Case {
    const char* out;
    const char* file;
    const char* occlusion;
    u32 usage, max_size, packed;
  } cases[] = {
      {"one", "one", nullptr, MODEL_IMAGE_COLOR, 4096, 0},
      {"big", "big", nullptr, MODEL_IMAGE_DATA, 1024, 0},
      {"three", "three", nullptr, MODEL_IMAGE_DATA, 4096, 0},
      {"onetwo", "onetwo", nullptr, MODEL_IMAGE_DATA, 4096, 0},
      {"colour", "colour", nullptr, MODEL_IMAGE_COLOR, 4096, 0},
      {"normal", "normal", nullptr, MODEL_IMAGE_NORMAL, 4096, 0},
      {"packed", "mr", "occ", MODEL_IMAGE_DATA, 4096, 1},
      {"occonly", "occ", nullptr, MODEL_IMAGE_DATA, 4096, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.out);
    std::vector<u8> bytes = read_all(dir + "/" + k.file + ".png");
    std::vector<u8> occ = k.occlusion ? read_all(dir + "/" + k.occlusion + ".png") : std::vector<u8>();
    ASSERT_FALSE(bytes.empty());
    ModelImportImageSource src = {bytes.data(), (u32)bytes.size(), occ.empty() ? nullptr : occ.data(),
                                  (u32)occ.size(), k.packed};
    Cooked c = cook(src, k.usage, k.max_size, &tables);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.image.decoded, 1u);
    if (k.usage == MODEL_IMAGE_NORMAL) {
      EXPECT_EQ(c.image.scan_alpha, 0u);
    }
    FILE* f = fopen((dir + "/" + k.out + ".ktx").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(c.ktx.data(), 1, c.ktx.size(), f);
    fclose(f);
  }
  EXPECT_EQ(run(py + "check " + dir), "OK\n");
  run("rm -rf " + dir);
}

TEST(ModelImportTexture, AlphaScan) {
  struct Case {
    std::vector<u8> alphas;
    u32 has_alpha, cutoff;
  } cases[] = {
      {{255, 255, 255}, 0, 0},
      {{200, 200, 200}, 1, 0},
      {{200, 100, 255}, 1, 1},
      {{255, 127}, 1, 1},
  };
  for (const Case& k : cases) {
    std::vector<u8> px(k.alphas.size() * 4, 9);
    for (size_t i = 0; i < k.alphas.size(); ++i) px[i * 4 + 3] = k.alphas[i];
    u32 a = 7, c = 7;
    image_scan_alpha(px.data(), k.alphas.size(), &a, &c);
    EXPECT_EQ(a, k.has_alpha);
    EXPECT_EQ(c, k.cutoff);
  }
  // A normal map is never scanned, whatever its alpha.
  model_test_lane();
  std::vector<u8> rgba(4 * 4 * 4, 50);
  std::vector<u8> png = make_png(4, 4, rgba);
  ModelImportImageSource src = {png.data(), (u32)png.size(), nullptr, 0, 0};
  Cooked n = cook(src, MODEL_IMAGE_NORMAL, 4096, nullptr);
  ASSERT_TRUE(n.ok);
  EXPECT_EQ(n.image.has_alpha, 0u);
  EXPECT_EQ(n.image.srgb, 0u);
  Cooked col = cook(src, MODEL_IMAGE_DATA, 4096, nullptr);
  ASSERT_TRUE(col.ok);
  EXPECT_EQ(col.image.has_alpha_cutoff, 1u);
}

// The probed size is refused before any decode: beyond the decoder's pixel cap, or a mip chain
// whose KTX file would reach 4 GiB. Undecodable bytes fail sizing with a message.
TEST(ModelImportTexture, SizeRefusals) {
  // A PNG header claiming 32768 x 16384 (2^29 pixels) is enough for the probe.
  std::vector<u8> png = make_png(1, 1, std::vector<u8>(4, 0));
  ASSERT_GT(png.size(), 24u);
  auto put_be = [](u8* p, u32 v) {
    p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v;
  };
  put_be(&png[16], 32768);
  put_be(&png[20], 16384);
  u32 crc = 0xFFFFFFFFu;  // the IHDR chunk's CRC over its type and data
  for (u32 i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  put_be(&png[29], ~crc);
  ImageInfo info = {};
  ASSERT_TRUE(image_probe(png.data(), png.size(), 0, &info));
  ASSERT_EQ(info.width, 32768u);
  ModelImportImage image;
  ModelImportImageSource src = {png.data(), (u32)png.size(), nullptr, 0, 0};
  EXPECT_FALSE(model_import_size_image(&image, &src, MODEL_IMAGE_COLOR, 1u << 30, "huge"));
  std::vector<u8> junk(64, 0x55);
  ModelImportImageSource bad = {junk.data(), (u32)junk.size(), nullptr, 0, 0};
  EXPECT_FALSE(model_import_size_image(&image, &bad, MODEL_IMAGE_COLOR, 4096, "junk"));
  ModelImportImageSource none = {nullptr, 0, nullptr, 0, 0};
  EXPECT_FALSE(model_import_size_image(&image, &none, MODEL_IMAGE_COLOR, 4096, "none"));
  // 16384 x 16384 is within the cap; a largest size of 1024 keeps 1024 x 1024 and 11 mips.
  put_be(&png[16], 16384);
  put_be(&png[20], 16384);
  crc = 0xFFFFFFFFu;
  for (u32 i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  put_be(&png[29], ~crc);
  ASSERT_TRUE(model_import_size_image(&image, &src, MODEL_IMAGE_COLOR, 1024, "big"));
  EXPECT_EQ(image.levels_skipped, 4u);
  EXPECT_EQ(image.level_width, 1024u);
  EXPECT_EQ(image.mip_count, 11u);
}

TEST(ModelImportTexture, TextureBlob) {
  model_test_lane();
  ModelTestArena arena;
  std::vector<u8> png = make_png(2, 2, std::vector<u8>(16, 128));
  std::vector<u8> junk(32, 1);
  GltfImage images[2] = {};
  images[0].data = png.data();
  images[0].size = (u32)png.size();
  images[1].data = junk.data();
  images[1].size = (u32)junk.size();
  GltfDocument doc = {};
  doc.images = images;
  doc.image_count = 2;
  ModelImportTexture t;
  ASSERT_TRUE(gltf_import_build_texture(&doc, 0, "wood", MODEL_IMAGE_COLOR, "_import/1/t/", 1, 0, 0, &arena.alloc,
                                        &t));
  const TextureBlobAsset* b = (const TextureBlobAsset*)t.blob;
  ASSERT_TRUE(blob_header_check(t.blob, t.blob_size));
  EXPECT_EQ(sizeof(TextureBlobAsset), 160u);
  EXPECT_EQ(t.blob_size, 160u + 20u);  // "/_import/1/t/wood" and its NUL, rounded up to 4
  EXPECT_EQ(b->header.asset_type_hash, (u64)reflect_typehash("TextureBlobAsset"));
  EXPECT_STREQ(blob_string_get(&b->image.path), "/_import/1/t/wood");
  EXPECT_EQ(b->image.type_size, 1u);
  EXPECT_EQ(b->image.typehash, reflect_typehash("u8"));
  EXPECT_EQ(b->format, (u32)TEX_FORMAT_RGBA8);
  EXPECT_EQ(b->is_srgb, 1u);
  EXPECT_EQ(b->has_alpha, 1u);
  EXPECT_EQ(b->has_alpha_cutoff, 0u);
  EXPECT_EQ(b->orm_mr.path.len, 0u);
  EXPECT_STREQ(t.name, "wood");
  ASSERT_TRUE(gltf_import_build_texture(&doc, 0, "n", MODEL_IMAGE_NORMAL, "p/", 0, 0, 0, &arena.alloc, &t));
  EXPECT_EQ(((const TextureBlobAsset*)t.blob)->is_srgb, 0u);
  // Bytes that are not PNG, JPEG or WebP fail the build, skipped or not.
  EXPECT_FALSE(gltf_import_build_texture(&doc, 1, "bad", MODEL_IMAGE_COLOR, "p/", 0, 0, 1, &arena.alloc, &t));
}

namespace {

// Pictures whose mips and alpha flags the lane rounds must reproduce: odd, wide, short, tall and
// tiny sizes, halvings above the largest size, packed occlusion, a normal map, and alpha below 255
// or 128 only in the last rows (so the flag comes from the last band of rows).
struct SplitCase {
  const char* name;
  u32 width, height, usage, max_size;
  u32 occ_width, occ_height, packed;
  u32 alpha_row;  // a row whose first pixel gets alpha 100 (past the height: none)
  std::vector<u8> bytes, occlusion;
};

std::vector<u8> pattern(u32 w, u32 h, u32 seed, u32 alpha_row) {
  std::vector<u8> px((size_t)w * h * 4);
  u32 r = seed * 2654435761u + 7;
  for (u32 y = 0; y < h; ++y)
    for (u32 x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      u8* p = &px[((size_t)y * w + x) * 4];
      p[0] = (u8)(x * 255 / (w > 1 ? w - 1 : 1) ^ (r >> 29));
      p[1] = (u8)(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = (u8)(r >> 24);
      p[3] = y == alpha_row && x == 0 ? 100 : 255;
    }
  return px;
}

std::vector<SplitCase> split_cases() {
  std::vector<SplitCase> cases = {
      {"colour", 300, 200, MODEL_IMAGE_COLOR, 4096, 0, 0, 0, 199, {}, {}},
      {"odd", 257, 131, MODEL_IMAGE_DATA, 4096, 0, 0, 0, 1000, {}, {}},
      {"wide", 1024, 8, MODEL_IMAGE_COLOR, 4096, 0, 0, 0, 7, {}, {}},
      {"tall", 8, 700, MODEL_IMAGE_DATA, 4096, 0, 0, 0, 650, {}, {}},
      {"onetwo", 1, 2, MODEL_IMAGE_DATA, 4096, 0, 0, 0, 1000, {}, {}},
      {"three", 3, 3, MODEL_IMAGE_COLOR, 4096, 0, 0, 0, 2, {}, {}},
      {"halved", 640, 480, MODEL_IMAGE_COLOR, 128, 0, 0, 0, 470, {}, {}},
      {"packed", 200, 200, MODEL_IMAGE_DATA, 4096, 64, 64, 1, 1000, {}, {}},
      {"occonly", 130, 70, MODEL_IMAGE_DATA, 4096, 0, 0, 1, 1000, {}, {}},
      {"normal", 129, 65, MODEL_IMAGE_NORMAL, 4096, 0, 0, 0, 64, {}, {}},
  };
  u32 seed = 1;
  for (SplitCase& c : cases) {
    c.bytes = make_png(c.width, c.height, pattern(c.width, c.height, seed++, c.alpha_row));
    if (c.occ_width) c.occlusion = make_png(c.occ_width, c.occ_height, pattern(c.occ_width, c.occ_height, seed++, 1000));
  }
  return cases;
}

ModelImportImageSource split_source(const SplitCase& c) {
  return {c.bytes.data(), (u32)c.bytes.size(), c.occlusion.empty() ? nullptr : c.occlusion.data(),
          (u32)c.occlusion.size(), c.packed};
}

}  // namespace

// The import job's decode rounds on 1, 2, 3 and 8 lanes (each lane decodes one picture, every lane
// builds mip bands of the round's pictures) give the bytes and alpha flags of one lane's whole
// decode, which are those the KTX reader test checks against numpy.
TEST(ModelImportTexture, LaneRoundsMatchTheWholeDecode) {
  model_test_lane();
  static ModelImportColorTables tables;
  model_import_color_tables_build(&tables);
  const std::vector<SplitCase> cases = split_cases();
  std::vector<Cooked> whole;
  for (const SplitCase& k : cases) {
    whole.push_back(cook(split_source(k), k.usage, k.max_size, &tables));
    ASSERT_TRUE(whole.back().ok) << k.name;
  }
  // The alpha below 255 sits in the last rows of "colour" and "tall" (below 128: the cutoff too).
  EXPECT_EQ(whole[0].image.has_alpha_cutoff, 1u);
  EXPECT_EQ(whole[3].image.has_alpha_cutoff, 1u);
  EXPECT_EQ(whole[9].image.has_alpha, 0u);  // a normal map is not scanned
  u64 claims = 0;
  u32 pass = 0;
  for (u32 lanes : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(lanes);
    ModelTestArena heap;
    std::vector<ModelImportImage> images(cases.size());
    std::vector<ModelImportImageSource> sources;
    for (size_t i = 0; i < cases.size(); ++i) {
      sources.push_back(split_source(cases[i]));
      ASSERT_TRUE(model_import_size_image(&images[i], &sources[i], cases[i].usage, cases[i].max_size, "t"));
      ASSERT_TRUE(model_import_reserve_image(&images[i], &heap.alloc));
    }
    LaneRig rig(lanes);
    const u32 first_pass = pass + 1;
    pass += ((u32)cases.size() + lanes - 1) / lanes;
    std::vector<u32> failed(lanes, 0);
    auto body = [&](u32 lane) {
      for (u32 first = 0, r = 0; first < images.size(); first += lanes, ++r) {
        ModelImportDecodeRound round = {images.data(), sources.data(), &tables, first, (u32)images.size(),
                                        first_pass + r, &claims};
        if (!model_import_decode_round(&round)) failed[lane] = 1;
      }
      tctx_reset_temp();
    };
    std::vector<std::thread> threads;
    for (u32 i = 1; i < lanes; ++i)
      threads.emplace_back([&, i] {
        tctx_set_current(&rig.ctx[i]);
        body(i);
        tctx_set_current(nullptr);
      });
    ThreadContext* own = tctx_get();
    tctx_set_current(&rig.ctx[0]);
    body(0);
    tctx_set_current(own);
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const ModelImportImage& im = images[i];
      EXPECT_EQ(im.decoded, 1u);
      EXPECT_EQ(im.pixels, nullptr);
      EXPECT_EQ(im.has_alpha, whole[i].image.has_alpha);
      EXPECT_EQ(im.has_alpha_cutoff, whole[i].image.has_alpha_cutoff);
      ASSERT_EQ(im.ktx_size, whole[i].ktx.size());
      EXPECT_EQ(memcmp(im.ktx, whole[i].ktx.data(), im.ktx_size), 0);
    }
    for (u32 f : failed) EXPECT_EQ(f, 0u);
  }
}
