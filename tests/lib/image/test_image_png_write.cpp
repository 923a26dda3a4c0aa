// The PNG writer: files read back by libpng, python3-pil (to the same pixels), pngcheck and our
// decoder; matches across blocks and the window; the level-1 code's shape and completeness; its
// block header; the refusals; the IDAT split; every CPU level.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "lib/image/image.h"
#include "lib/image/image_level.h"

// The coders of the other CPU levels (their namespaces are declared where those copies compile).
namespace img_avx {
u32 png_enc_literals_wide(const PngHuffmanTable* t, const u8* bytes, u64 out[3]);
u32 png_enc_literals(const PngHuffmanTable* t, const u8* bytes, u32 n, u64 out[3]);
}  // namespace img_avx
namespace img_avx2 {
u32 png_enc_literals_wide(const PngHuffmanTable* t, const u8* bytes, u64 out[3]);
u32 png_enc_literals(const PngHuffmanTable* t, const u8* bytes, u32 n, u64 out[3]);
}  // namespace img_avx2

namespace {

struct ArenaBox {
  std::vector<u8> memory;
  Allocator alloc;
  explicit ArenaBox(u64 size) : memory(size) {
    Arena* arena = arena_init_buffer(memory.data(), memory.size(), __FILE__, __LINE__);
    arena_allocator(&alloc, arena);
  }
};

enum Kind { PHOTO, FLAT, NOISY, SCREEN };

std::vector<u8> make_image(Kind kind, u32 w, u32 h, u32 stride, u32 seed) {
  std::vector<u8> px((size_t)stride * h, 0xEE);
  std::mt19937 rng(seed);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u8* p = &px[(size_t)y * stride + 4 * x];
      switch (kind) {
        case PHOTO:
          p[0] = (u8)(x * 3 + y + rng() % 5);
          p[1] = (u8)(x * y / 7 + rng() % 3);
          p[2] = (u8)(200 - y + rng() % 4);
          p[3] = 255;
          break;
        case FLAT:
          p[0] = p[1] = p[2] = (x / 8 + y / 8) % 2 ? 0 : 40;
          p[3] = 255;
          break;
        case NOISY:
          for (int c = 0; c < 4; c++) p[c] = (u8)rng();
          break;
        case SCREEN: {
          bool text = (y % 12 < 7) && (x % 6 < 4) && ((x + y) % 5 < 3);
          p[0] = p[1] = text ? 20 : 245;
          p[2] = text ? 20 : 250;
          p[3] = x < 2 ? 128 : 255;
          break;
        }
      }
    }
  return px;
}

std::vector<u8> encode(const std::vector<u8>& px, u32 w, u32 h, u32 stride, u32 level, u32 cpu = 99) {
  u64 bound = image_png_encode_bound(w, h);
  ArenaBox box(bound + 16 * (u64)w + (1 << 20));
  std::vector<u8> out(bound);
  u64 n = cpu == 99 ? image_png_encode(px.data(), w, h, stride, level, out.data(), bound, &box.alloc)
                    : image_level_ops(cpu)->png_encode_rgba8(px.data(), w, h, stride, level, out.data(), bound,
                                                            &box.alloc);
  out.resize(n);
  return out;
}

::testing::AssertionResult reads_back(const std::vector<u8>& file, const std::vector<u8>& px, u32 w, u32 h,
                                      u32 stride) {
  std::vector<u8> want((size_t)w * h * 4);
  for (u32 y = 0; y < h; y++) memcpy(&want[(size_t)y * w * 4], &px[(size_t)y * stride], (size_t)w * 4);
  std::vector<u8> got;
  u32 gw, gh;
  if (!itest_libpng_decode(file, &got, &gw, &gh)) return ::testing::AssertionFailure() << "libpng refused";
  if (gw != w || gh != h || got != want) return ::testing::AssertionFailure() << "libpng pixels differ";
  ImageInfo info;
  u8* ours = image_decode(file.data(), file.size(), nullptr, &info);
  if (!ours) return ::testing::AssertionFailure() << "ours refused: " << info.error;
  bool same = memcmp(ours, want.data(), want.size()) == 0;
  const char* warning = info.warning;
  image_free(ours, &info);
  if (!same) return ::testing::AssertionFailure() << "our pixels differ";
  if (warning) return ::testing::AssertionFailure() << "warning: " << warning;
  return ::testing::AssertionSuccess();
}

// Writes name.png and name.rgba (the pixels it must hold, rows packed) into dir.
void save_with_pixels(const std::string& dir, const std::string& name, const std::vector<u8>& file,
                      const std::vector<u8>& px, u32 w, u32 h, u32 stride) {
  itest_write_file(dir + "/" + name + ".png", file);
  std::vector<u8> packed((size_t)w * h * 4);
  for (u32 y = 0; y < h; y++) memcpy(&packed[(size_t)y * w * 4], &px[(size_t)y * stride], (size_t)w * 4);
  itest_write_file(dir + "/" + name + ".rgba", packed);
}

// pngcheck accepts every .png in dir, and python3-pil decodes each to the pixels of its .rgba.
::testing::AssertionResult third_parties_read(const std::string& dir) {
  if (itest_run("cd '" + dir + "' && pngcheck -q *.png > /dev/null") != 0)
    return ::testing::AssertionFailure() << "pngcheck refused a file";
  std::string script = "import glob, sys\nfrom PIL import Image\nbad = 0\nfor f in glob.glob('" + dir +
                       "/*.png'):\n  got = Image.open(f).convert('RGBA').tobytes()\n"
                       "  if got != open(f[:-4] + '.rgba', 'rb').read():\n    print('PIL pixels differ:', f)\n"
                       "    bad = 1\nsys.exit(bad)\n";
  itest_write_file(dir + "/read.py", std::vector<u8>(script.begin(), script.end()));
  if (itest_run("/usr/bin/python3 '" + dir + "/read.py'") != 0)
    return ::testing::AssertionFailure() << "python3-pil refused a file or read other pixels";
  return ::testing::AssertionSuccess();
}

TEST(ImagePngWrite, ImagesWidthsStridesLevels) {
  const std::string dir = itest_temp_dir("png_write");
  u32 written = 0;
  for (Kind kind : {PHOTO, FLAT, NOISY, SCREEN})
    for (u32 w = 1; w <= 33; w += (w < 6 ? 1 : 4))
      for (u32 level = 1; level <= 5; level++) {
        u32 h = 1 + (w * 7 + level) % 23;
        u32 stride = 4 * w + (level % 2) * 12;
        auto px = make_image(kind, w, h, stride, w * 10 + level);
        auto file = encode(px, w, h, stride, level);
        ASSERT_GT(file.size(), 0u);
        ASSERT_LE(file.size(), image_png_encode_bound(w, h));
        ASSERT_TRUE(reads_back(file, px, w, h, stride)) << kind << " " << w << "x" << h << " level " << level;
        save_with_pixels(dir, "k" + std::to_string(kind) + "_w" + std::to_string(w) + "_l" + std::to_string(level),
                         file, px, w, h, stride);
        // The three builds write the same bytes.
        for (u32 cpu = 0; cpu < 3; cpu++) ASSERT_EQ(encode(px, w, h, stride, level, cpu), file);
        written++;
      }
  // A wide image.
  auto wide = make_image(PHOTO, 4096, 5, 4096 * 4 + 64, 3);
  auto file = encode(wide, 4096, 5, 4096 * 4 + 64, 4);
  EXPECT_TRUE(reads_back(file, wide, 4096, 5, 4096 * 4 + 64));
  save_with_pixels(dir, "wide", file, wide, 4096, 5, 4096 * 4 + 64);
  EXPECT_TRUE(third_parties_read(dir));
  itest_run("rm -rf '" + dir + "'");
  EXPECT_GT(written, 100u);
}

// Images large enough for several blocks and a sliding window, at every level: matches across
// rows and blocks (a texture of repeated tiles, a screenshot, a photo, noise) read back in libpng,
// our decoder, pngcheck and python3-pil; each level from 2 up is smaller than level 1 on the
// texture and the screenshot, and the levels above 2 are no larger than level 2.
TEST(ImagePngWrite, MatchesAcrossBlocksAndWindow) {
  const std::string dir = itest_temp_dir("png_write_lz");
  const u32 w = 300, h = 220;
  for (Kind kind : {PHOTO, FLAT, NOISY, SCREEN}) {
    auto px = make_image(kind, w, h, w * 4, 9);
    if (kind == FLAT)  // tiles of 24 x 24 noise: long matches one tile to the left
      for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w * 4; x++) px[(size_t)y * w * 4 + x] = (u8)((x % 96) * 37 + (y % 24) * 11 + (x * y % 7));
    u64 sizes[6] = {};
    for (u32 level = 1; level <= 5; level++) {
      auto file = encode(px, w, h, w * 4, level);
      ASSERT_TRUE(reads_back(file, px, w, h, w * 4)) << kind << " level " << level;
      sizes[level] = file.size();
      save_with_pixels(dir, "lz" + std::to_string(kind) + "_" + std::to_string(level), file, px, w, h, w * 4);
    }
    if (kind == FLAT || kind == SCREEN) {
      for (u32 level = 2; level <= 5; level++) EXPECT_LT(sizes[level], sizes[1]) << kind << " " << level;
    }
    for (u32 level = 3; level <= 5; level++) EXPECT_LE(sizes[level], sizes[2] + sizes[2] / 50) << kind << " " << level;
  }
  EXPECT_TRUE(third_parties_read(dir));
  itest_run("rm -rf '" + dir + "'");
}

// The pixels PIL reads from a written file equal the input (bit for bit).
TEST(ImagePngWrite, PilReadsThePixels) {
  const std::string dir = itest_temp_dir("png_write_pil");
  auto px = make_image(SCREEN, 37, 21, 37 * 4, 1);
  auto file = encode(px, 37, 21, 37 * 4, 4);
  itest_write_file(dir + "/a.png", file);
  std::string script = "from PIL import Image\nopen('" + dir + "/a.rgba', 'wb').write(Image.open('" + dir +
                       "/a.png').convert('RGBA').tobytes())\n";
  itest_write_file(dir + "/r.py", std::vector<u8>(script.begin(), script.end()));
  ASSERT_EQ(itest_run("/usr/bin/python3 '" + dir + "/r.py'"), 0);
  EXPECT_EQ(itest_read_file(dir + "/a.rgba"), px);
  itest_run("rm -rf '" + dir + "'");
}

TEST(ImagePngWrite, CodesAreCompleteAndShaped) {
  std::mt19937 rng(4);
  for (int round = 0; round < 40; round++) {
    std::vector<u64> hist(286, 0);
    if (round == 1) {
      hist[0] = 1000000;  // dominated by literal 0
    } else if (round > 1) {
      for (auto& h : hist) h = rng() % (round % 3 == 0 ? 5 : 100000);
    }
    ArenaBox box(1 << 20);
    PngHuffmanTable t;
    memset(&t, 0, sizeof(t));
    png_huffman_build(&t, hist.data(), &box.alloc);
    double kraft = 0;
    for (int i = 0; i < 286; i++) {
      ASSERT_GE(t.lengths[i], 1);
      ASSERT_LE(t.lengths[i], 15);
      kraft += 1.0 / (double)(1u << t.lengths[i]);
      if (i >= 16 && i < 240) ASSERT_EQ(t.lengths[i], 12);
      else if (i >= 256 && i < 285) ASSERT_TRUE(t.lengths[i] >= 12 && t.lengths[i] <= 15);
      else ASSERT_LE(t.lengths[i], 8);
    }
    ASSERT_EQ(kraft, 1.0) << round;
    if (round == 1) { EXPECT_EQ(t.lengths[0], 1); }
  }
  // The default lengths follow the same shape.
  PngHuffmanTable d;
  png_huffman_default(&d);
  EXPECT_EQ(d.lengths[0], 2);
  EXPECT_EQ(d.lengths[285], 8);
  EXPECT_EQ(d.approx[15], 12);
}

// The wide coder (vector nibble lookups over 16 bytes) and the byte coder write the same bits at
// every CPU level the machine has, for built codes and for bytes of every class (0-15, 240-255 and
// the middle groups).
TEST(ImagePngWrite, WideAndByteCodersWriteTheSameBits) {
  typedef u32 (*Wide)(const PngHuffmanTable*, const u8*, u64*);
  typedef u32 (*Bytes)(const PngHuffmanTable*, const u8*, u32, u64*);
  struct Level {
    const char* name;
    bool present;
    Wide wide;
    Bytes bytes;
  } levels[] = {
      {"sse4.2", true, img_sse42::png_enc_literals_wide, img_sse42::png_enc_literals},
      {"avx", (bool)__builtin_cpu_supports("avx"), img_avx::png_enc_literals_wide, img_avx::png_enc_literals},
      {"avx2", (bool)__builtin_cpu_supports("avx2"), img_avx2::png_enc_literals_wide, img_avx2::png_enc_literals},
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 12; round++) {
    std::vector<u64> hist(286, 0);
    for (auto& h : hist) h = rng() % (round % 2 ? 7 : 50000);
    if (round == 0) hist[0] = 1000000;
    ArenaBox box(1 << 20);
    PngHuffmanTable t;
    memset(&t, 0, sizeof(t));
    png_huffman_build(&t, hist.data(), &box.alloc);
    for (int block = 0; block < 64; block++) {
      u8 in[16];
      for (int i = 0; i < 16; i++) in[i] = block < 16 ? (u8)(block * 16 + i) : (u8)rng();
      for (const Level& l : levels) {
        if (!l.present) continue;
        u64 wide[3], bytes[3];
        u32 wide_bits = l.wide(&t, in, wide);
        u32 byte_bits = l.bytes(&t, in, 16, bytes);
        ASSERT_EQ(wide_bits, byte_bits) << l.name << " round " << round << " block " << block;
        ASSERT_EQ(wide[0], bytes[0]) << l.name;
        ASSERT_EQ(wide[1], bytes[1]) << l.name;
        ASSERT_EQ(wide[2], bytes[2]) << l.name;
      }
    }
  }
}

// Reads the level-1 block header back from a written file: fixed shape, 1,219 bits, complete code.
TEST(ImagePngWrite, BlockHeaderIs1219Bits) {
  auto px = make_image(PHOTO, 9, 4, 36, 2);
  auto file = encode(px, 9, 4, 36, 1);
  const u8* d = file.data() + 43;
  u64 bit = 0;
  auto get = [&](u32 n) {
    u32 v = 0;
    for (u32 i = 0; i < n; i++, bit++) v |= ((d[bit >> 3] >> (bit & 7)) & 1) << i;
    return v;
  };
  EXPECT_EQ(get(1), 1u);
  EXPECT_EQ(get(2), 2u);
  EXPECT_EQ(get(5), 29u);
  EXPECT_EQ(get(5), 0u);
  EXPECT_EQ(get(4), 15u);
  for (int i = 0; i < 19; i++) EXPECT_EQ(get(3), i < 3 ? 0u : 4u);
  double kraft = 0;
  for (int i = 0; i < 286; i++) {
    u32 code = get(4);  // MSB-first 4-bit code v of length v
    u32 v = ((code & 1) << 3) | ((code & 2) << 1) | ((code & 4) >> 1) | ((code & 8) >> 3);
    kraft += 1.0 / (double)(1u << v);
  }
  u32 dist = get(4);
  EXPECT_EQ(dist, 8u);  // length 1, reversed
  EXPECT_EQ(bit, 3u + 1219u);
  EXPECT_EQ(kraft, 1.0);
}

TEST(ImagePngWrite, EdgeCasesAndRefusals) {
  // 1 x 1 at every level; all-zero images whose rows are zero runs of 20, 12, 259-261 bytes and more.
  for (u32 level = 1; level <= 5; level++) {
    auto px = make_image(NOISY, 1, 1, 4, level);
    EXPECT_TRUE(reads_back(encode(px, 1, 1, 4, level), px, 1, 1, 4));
  }
  for (u32 w : {5u, 3u, 65u, 64u, 66u, 1000u}) {
    std::vector<u8> zero((size_t)w * 4 * 3, 0);
    auto file = encode(zero, w, 3, w * 4, 4);
    EXPECT_TRUE(reads_back(file, zero, w, 3, w * 4)) << w;
  }
  // A band of one row that only primes the previous row (100 rows at level 4).
  auto tall = make_image(PHOTO, 7, 100, 28, 5);
  EXPECT_TRUE(reads_back(encode(tall, 7, 100, 28, 4), tall, 7, 100, 28));
  // Refusals: nothing written.
  auto px = make_image(PHOTO, 8, 8, 32, 1);
  u64 bound = image_png_encode_bound(8, 8);
  ArenaBox box(1 << 20);
  std::vector<u8> out(bound, 0x5A);
  EXPECT_EQ(image_png_encode(px.data(), 8, 8, 32, 4, out.data(), bound - 1, &box.alloc), 0u);
  EXPECT_EQ(image_png_encode(px.data(), 8, 8, 32, 0, out.data(), bound, &box.alloc), 0u);
  EXPECT_EQ(image_png_encode(px.data(), 8, 8, 32, 6, out.data(), bound, &box.alloc), 0u);
  EXPECT_EQ(image_png_encode(px.data(), 8, 8, 31, 4, out.data(), bound, &box.alloc), 0u);
  EXPECT_EQ(image_png_encode(px.data(), 0, 8, 32, 4, out.data(), bound, &box.alloc), 0u);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(bound, 8u * 65 + 12 * ((8u * 65 + 1040) / 0x7fffffffu) + 1052);
}

TEST(ImagePngWrite, SplitIdatReadsInLibpng) {
  auto px = make_image(PHOTO, 30, 20, 120, 6);
  auto file = encode(px, 30, 20, 120, 4);
  u32 data_len = (u32)file[33] << 24 | (u32)file[34] << 16 | (u32)file[35] << 8 | file[36];
  std::vector<u8> big(file.size() + 12 * (data_len / 100 + 2));
  memcpy(big.data(), file.data(), file.size());
  u64 n = png_split_idat(big.data(), file.size(), big.size(), data_len, 100);
  ASSERT_GT(n, file.size());
  big.resize(n);
  EXPECT_TRUE(reads_back(big, px, 30, 20, 120));
  EXPECT_EQ(png_split_idat(file.data(), file.size(), file.size(), data_len, 100), 0u);  // no room
}

}  // namespace
