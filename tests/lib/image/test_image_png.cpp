// PNG decoding against libpng: a python3-made matrix of every colour type, depth, interlace and
// filter, the icon theme's files, one fixture per error and warning text, APNG and eXIf, the
// colour notes, and the size refusals that must come before any allocation.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "lib/image/image.h"
#include "os/core/os_core.h"

namespace {

// Decodes with one level's build, bypassing the thread's selection.
std::vector<u8> decode_png_level(const std::vector<u8>& file, u32 level, const char** error) {
  PngInfo info;
  *error = nullptr;
  if (!png_probe(file.data(), file.size(), &info, error)) return {};
  // The cast widens the product before the multiplications, so a large image does not wrap at 32
  // bits; four bytes per pixel hold RGBA.
  std::vector<u8> pixels((size_t)info.width * info.height * 4);
  // The scratch arena gets exactly the size that png_working_set_size works out from the probed
  // header, so each decode here also puts that figure to the test.
  u64 ws_size = png_working_set_size(&info);
  void* ws = os_mem_alloc(ws_size);
  Arena* arena = arena_init_buffer(ws, ws_size, __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  bool ok = image_level_ops(level)->png_decode_rgba8(file.data(), file.size(), &info, pixels.data(), &alloc, error);
  // The arena is built inside ws, so it has to be destroyed before that memory goes back to the OS
  // layer.
  arena_destroy(arena);
  os_mem_free(ws, ws_size);
  // A failed probe or decode yields an empty vector. It can't equal a libpng reference with pixels
  // in it, so callers that compare the two catch failures without looking at the error text.
  if (!ok) return {};
  return pixels;
}

// Returns the names, without the directory, that end in suffix. readdir gives no particular order,
// so sorting keeps runs repeatable. A directory that can't be opened gives an empty list, which
// callers must guard against.
std::vector<std::string> list_dir(const std::string& dir, const char* suffix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The size test comes first because it keeps the subtraction from wrapping on short names.
    // With ".png", "ab.png" is compared from offset 6 - 4 = 2, while a file called just ".png" is
    // left out.
    if (n.size() > strlen(suffix) && n.compare(n.size() - strlen(suffix), strlen(suffix), suffix) == 0) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The generator script runs once for the suite and both tests read its output, so the directory is
// static and the tests must leave the files unchanged.
class ImagePngMatrix : public ::testing::Test {
 protected:
  static std::string dir;
  static void SetUpTestSuite() {
    dir = itest_temp_dir("png_matrix");
    std::string script = std::string(QX_SOURCE_DIR) + "/tests/lib/image/png_matrix.py";
    // Single quotes keep paths with spaces in one piece for the shell. A non-zero exit from the
    // script is a fatal failure here, before a half-filled directory can be taken for the full
    // matrix.
    ASSERT_EQ(itest_run("/usr/bin/python3 '" + script + "' '" + dir + "' > /dev/null"), 0);
  }
  static void TearDownTestSuite() { itest_run("rm -rf '" + dir + "'"); }
};
std::string ImagePngMatrix::dir;

TEST_F(ImagePngMatrix, EqualsLibpngAtEveryLevel) {
  auto names = list_dir(dir, ".png");
  // Without a lower bound, an empty or short directory would let the loop below pass having
  // compared little or nothing.
  ASSERT_GT(names.size(), 800u);
  u32 compared = 0;
  for (const auto& name : names) {
    auto file = itest_read_file(dir + "/" + name);
    std::vector<u8> want;
    u32 w = 0, h = 0;
    ASSERT_TRUE(itest_libpng_decode(file, &want, &w, &h)) << name;
    ImageInfo info;
    u8* px = image_decode(file.data(), file.size(), nullptr, &info);
    ASSERT_NE(px, nullptr) << name << ": " << info.error;
    // Both dimensions have to match before the memcmp below, which reads want.size() bytes from
    // px.
    ASSERT_EQ(info.width, w);
    ASSERT_EQ(info.height, h);
    EXPECT_EQ(info.warning, nullptr) << name;
    // The expected has_alpha comes from the file name: "_t1" marks a file with transparency, and
    // PNG colour types 4 and 6 carry an alpha channel. The flag is checked just for names starting
    // with 'm', as names such as apng.png don't follow this scheme.
    bool trns = name.find("_t1") != std::string::npos;
    bool alpha_type = name.find("m_c4") == 0 || name.find("m_c6") == 0;
    if (name[0] == 'm') {
      EXPECT_EQ(info.has_alpha, (trns || alpha_type) ? 1u : 0u) << name;
    }
    ASSERT_EQ(memcmp(px, want.data(), want.size()), 0) << name;
    image_free(px, &info);
    // image_decode above used the build selected for the thread; levels 1 and 2 are now called
    // directly, so the builds must agree byte for byte with libpng and so with each other.
    for (u32 level = 1; level < 3; level++) {
      const char* err;
      auto other = decode_png_level(file, level, &err);
      ASSERT_EQ(other, want) << name << " level " << level;
    }
    compared++;
  }
  EXPECT_EQ(compared, names.size());
}

TEST_F(ImagePngMatrix, AnimatedAndExifOrientation) {
  // An animated file must decode to the same pixels as its first frame stored as a plain PNG, with
  // the animated flag as the difference between the two results.
  auto apng = itest_read_file(dir + "/apng.png");
  auto frame0 = itest_read_file(dir + "/apng_frame0.png");
  ASSERT_FALSE(apng.empty());
  ImageInfo a, b;
  u8* pa = image_decode(apng.data(), apng.size(), nullptr, &a);
  u8* pb = image_decode(frame0.data(), frame0.size(), nullptr, &b);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(a.animated, 1u);
  EXPECT_EQ(b.animated, 0u);
  EXPECT_EQ(memcmp(pa, pb, (size_t)a.width * a.height * 4), 0);
  image_free(pa, &a);
  image_free(pb, &b);
  for (u32 o = 1; o <= 8; o++) {
    auto file = itest_read_file(dir + "/exif_" + std::to_string(o) + ".png");
    // The .rgba reference starts with an 8-byte header, width then height as u32 in host byte
    // order, and the expected pixels follow from offset 8. The dimensions are those after
    // re-orientation; EXIF values 5 to 8 swap width and height.
    auto want = itest_read_file(dir + "/exif_" + std::to_string(o) + ".rgba");
    ASSERT_FALSE(file.empty());
    // The first option asks for the EXIF orientation to be applied, the second for the vertical
    // flip tested further down.
    ImageDecodeOptions opt = {1, 0};
    ImageInfo info;
    u8* px = image_decode(file.data(), file.size(), &opt, &info);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(info.orientation, o);
    u32 ww, wh;
    memcpy(&ww, want.data(), 4);
    memcpy(&wh, want.data() + 4, 4);
    EXPECT_EQ(info.width, ww);
    EXPECT_EQ(info.height, wh);
    EXPECT_EQ(memcmp(px, want.data() + 8, want.size() - 8), 0) << o;
    ImageInfo probe;
    // With 1 as its third argument the probe must report the re-oriented width too, so a caller
    // can size a buffer before decoding.
    ASSERT_TRUE(image_probe(file.data(), file.size(), 1, &probe));
    EXPECT_EQ(probe.width, ww);
    image_free(px, &info);
    // The flip comes after the re-orientation.
    ImageDecodeOptions both = {1, 1};
    px = image_decode(file.data(), file.size(), &both, &info);
    ASSERT_NE(px, nullptr);
    // Row y of the flipped image must be row wh - 1 - y of the reference: with wh = 3, row 0
    // matches row 2 and row 1 stays in place.
    for (u32 y = 0; y < wh; y++)
      EXPECT_EQ(memcmp(px + (size_t)y * ww * 4, want.data() + 8 + (size_t)(wh - 1 - y) * ww * 4, (size_t)ww * 4), 0);
    image_free(px, &info);
  }
}

// ---------------------------------------------------------------------------------------------
// Fixtures for every error and warning text

std::vector<u8> rgb_rows(u32 w, u32 h) {
  // Builds unfiltered RGB scanlines: a filter byte of 0, then w * 3 samples. A 4 x 3 image takes
  // 13 bytes per row and 39 in all, so row 1 starts at offset 13. Several fixtures below cut or
  // patch at these offsets.
  std::vector<u8> raw;
  for (u32 y = 0; y < h; y++) {
    raw.push_back(0);
    for (u32 x = 0; x < w * 3; x++) raw.push_back((u8)(x * 5 + y));
  }
  return raw;
}

// One row of the table. A null warning on a file that decodes means that no warning may be set;
// when error is set, warning is not looked at.
struct Fixture {
  const char* name;
  std::vector<u8> file;
  const char* error;    // null: decodes
  const char* warning;  // expected warning when it decodes
};

// PNG stores integers big-endian: 45455 is 0xB18F and becomes 0, 0, 0xB1, 0x8F.
std::vector<u8> u32be(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

std::vector<Fixture> fixtures() {
  std::vector<Fixture> f;
  auto idat = itest_zlib(rgb_rows(4, 3));
  // Assembles a valid 4 x 3 RGB file around two hooks: before adds chunks between IHDR and IDAT,
  // after adds whatever follows IDAT. Passing none as the second hook leaves out IEND.
  auto basic = [&](const std::function<void(ItestPng&)>& before, const std::function<void(ItestPng&)>& after) {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    before(p);
    p.chunk("IDAT", idat);
    after(p);
    return p.bytes;
  };
  auto none = [](ItestPng&) {};
  auto end = [](ItestPng& p) { p.iend(); };
  f.push_back({"good", basic(none, end), nullptr, nullptr});
  {
    auto b = basic(none, end);
    b[3] = 'x';
    f.push_back({"signature", b, "png: bad signature", nullptr});
  }
  {
    ItestPng p;
    p.signature();
    p.chunk("gAMA", u32be(45455));
    f.push_back({"ihdr not first", p.bytes, "png: IHDR missing or not first", nullptr});
  }
  {
    ItestPng p;
    p.signature();
    // The payload is a valid header, width 4, height 3, depth 8, colour type 2; the false argument
    // spoils the CRC, so that is the one thing to refuse.
    std::vector<u8> d = {0, 0, 0, 4, 0, 0, 0, 3, 8, 2, 0, 0, 0};
    p.chunk("IHDR", d, false);
    f.push_back({"ihdr crc", p.bytes, "png: IHDR CRC mismatch", nullptr});
  }
  {
    ItestPng p;
    p.signature();
    p.ihdr(0, 3, 8, 2);
    f.push_back({"zero width", p.bytes, "png: width or height is 0 or above 16777216", nullptr});
  }
  {
    ItestPng p;
    p.signature();
    // Palette images allow depths 1, 2, 4 and 8, so 16 is invalid although other colour types
    // accept it.
    p.ihdr(4, 3, 16, 3);
    f.push_back({"palette 16", p.bytes, "png: invalid colour type / bit depth", nullptr});
  }
  {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2, 2);
    f.push_back({"interlace 2", p.bytes, "png: unknown compression, filter or interlace method", nullptr});
  }
  f.push_back({"bad type", basic([](ItestPng& p) { p.chunk("ab1d", {}); }, end),
               "png: chunk type is not four ASCII letters", nullptr});
  // PNG reserves the case of the third letter and requires upper case. The decoder reports a
  // breach with the same text as a non-letter.
  f.push_back({"lower third letter", basic([](ItestPng& p) { p.chunk("abcd", {}); }, end),
               "png: chunk type is not four ASCII letters", nullptr});
  // A lowercase first letter marks a chunk as ancillary, so an unknown one is skipped without a
  // warning; compare "ZZZZ" below, which is critical and refused.
  f.push_back({"lowercase first second fourth", basic([](ItestPng& p) { p.chunk("abCd", {}); }, end), nullptr, nullptr});
  {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 3);
    p.chunk("IDAT", idat);
    f.push_back({"palette without PLTE", p.bytes, "png: palette image without PLTE", nullptr});
  }
  f.push_back({"ancillary crc", basic([](ItestPng& p) { p.chunk("tEXt", {'a', 0, 'b'}, false); }, end), nullptr,
               "png: ancillary chunk with a bad CRC ignored"});
  // PLTE is optional in an RGB image but still a critical chunk, so a bad CRC is fatal here where
  // the tEXt above earns just a warning.
  f.push_back({"critical crc", basic([](ItestPng& p) { p.chunk("PLTE", {1, 2, 3}, false); }, end),
               "png: critical chunk CRC mismatch", nullptr});
  f.push_back({"chrm", basic([](ItestPng& p) { p.chunk("cHRM", {1, 2}); }, end), nullptr,
               "png: invalid or misplaced cHRM ignored"});
  f.push_back({"cicp", basic([](ItestPng& p) { p.chunk("cICP", {1}); }, end), nullptr,
               "png: invalid or misplaced cICP ignored"});
  // The gAMA value is a valid one, so its place after PLTE is what gets it ignored.
  f.push_back({"gama after plte",
               basic([](ItestPng& p) { p.chunk("PLTE", {1, 2, 3}), p.chunk("gAMA", u32be(45455)); }, end), nullptr,
               "png: invalid or misplaced gAMA ignored"});
  f.push_back({"iccp", basic([](ItestPng& p) { p.chunk("iCCP", {1}); }, end), nullptr,
               "png: invalid or misplaced iCCP ignored"});
  // Rendering intents run from 0 to 3, so 4 is out of range.
  f.push_back({"srgb", basic([](ItestPng& p) { p.chunk("sRGB", {4}); }, end), nullptr,
               "png: invalid or misplaced sRGB ignored"});
  // In an RGB image tRNS holds three 16-bit samples, 6 bytes; two bytes would fit a greyscale
  // image instead.
  f.push_back({"trns length", basic([](ItestPng& p) { p.chunk("tRNS", {1, 2}); }, end), nullptr,
               "png: invalid or misplaced tRNS ignored"});
  f.push_back({"duplicate plte",
               basic([](ItestPng& p) { p.chunk("PLTE", {1, 2, 3}), p.chunk("PLTE", {1, 2, 3}); }, end),
               "png: duplicate PLTE", nullptr});
  {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 0);
    p.chunk("PLTE", {1, 2, 3});
    std::vector<u8> rows;
    for (int y = 0; y < 3; y++) rows.insert(rows.end(), {0, 1, 2, 3, 4});
    p.chunk("IDAT", itest_zlib(rows));
    p.iend();
    f.push_back({"plte in grey", p.bytes, nullptr, "png: PLTE in a greyscale image ignored"});
  }
  f.push_back({"plte length", basic([](ItestPng& p) { p.chunk("PLTE", {1, 2}); }, end), "png: invalid PLTE length",
               nullptr});
  // This tRNS has the right length for RGB and is accepted, which makes the PLTE after it an
  // error.
  f.push_back({"plte after trns",
               basic([](ItestPng& p) { p.chunk("tRNS", {0, 1, 0, 2, 0, 3}), p.chunk("PLTE", {1, 2, 3}); }, end),
               "png: PLTE after tRNS", nullptr});
  {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 3);
    // In a palette image a tRNS before PLTE is dropped with a warning. A dropped tRNS must not
    // count as seen, or the PLTE that follows would fail with "PLTE after tRNS" as in the fixture
    // above.
    p.chunk("tRNS", {1});
    p.chunk("PLTE", {1, 2, 3});
    std::vector<u8> rows;
    for (int y = 0; y < 3; y++) rows.insert(rows.end(), {0, 0, 0, 0, 0});
    p.chunk("IDAT", itest_zlib(rows));
    p.iend();
    f.push_back({"trns before plte", p.bytes, nullptr, "png: invalid or misplaced tRNS ignored"});
  }
  f.push_back({"iend early", basic([](ItestPng& p) { p.iend(); }, end), "png: IEND before image data", nullptr});
  f.push_back({"second ihdr", basic([](ItestPng& p) { p.ihdr(4, 3, 8, 2); }, end), "png: duplicate IHDR", nullptr});
  f.push_back({"unknown critical", basic([](ItestPng& p) { p.chunk("ZZZZ", {}); }, end), "png: unknown critical chunk",
               nullptr});
  {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    f.push_back({"truncated before data", p.bytes, "png: truncated before image data", nullptr});
  }
  {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    p.chunk("IDAT", idat, false);
    p.iend();
    f.push_back({"idat crc", p.bytes, "png: IDAT CRC mismatch", nullptr});
  }
  {
    auto b = basic(none, end);
    // The last 12 bytes are the IEND chunk: length, type and CRC of 4 bytes each. A bare chunk
    // header goes in ahead of it with length 0x80000000, one above the limit, and the resize then
    // cuts 12 bytes so that the file ends on that header.
    b.insert(b.end() - 12, {0x80, 0, 0, 0, 'a', 'b', 'C', 'd'});
    b.resize(b.size() - 12);
    f.push_back({"length top bit after data", b, "png: chunk length above 2^31-1", nullptr});
  }
  f.push_back({"bad type after data", basic(none, [](ItestPng& p) { p.chunk("a1Cd", {}); }),
               "png: chunk type is not four ASCII letters", nullptr});
  f.push_back({"critical crc after data", basic(none, [](ItestPng& p) { p.chunk("IEND", {}, false); }),
               "png: critical chunk CRC mismatch after the image data", nullptr});
  {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    // The two parts join up to the whole zlib stream, so the tEXt between them is the one fault.
    p.chunk("IDAT", std::vector<u8>(idat.begin(), idat.begin() + 10));
    p.chunk("tEXt", {'k', 0, 'v'});
    p.chunk("IDAT", std::vector<u8>(idat.begin() + 10, idat.end()));
    p.iend();
    f.push_back({"idat not contiguous", p.bytes, "png: IDAT chunks are not contiguous", nullptr});
  }
  f.push_back({"critical after data", basic(none, [](ItestPng& p) { p.chunk("PLTE", {1, 2, 3}); }),
               "png: critical chunk after the image data", nullptr});
  // A file that stops right after complete image data decodes without even a warning.
  f.push_back({"no iend", basic(none, none), nullptr, nullptr});
  {
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    auto bad = idat;
    // Bytes 0 and 1 are the zlib header, so byte 2 opens the first deflate block. Binary 111 sets
    // the final bit and block type 3, which deflate reserves as invalid.
    bad[2] = 0x07;  // final block of type 3
    p.chunk("IDAT", bad);
    p.iend();
    f.push_back({"corrupt stream", p.bytes, "png: corrupt image data (zlib stream)", nullptr});
  }
  {
    auto rows = rgb_rows(4, 3);
    // Dropping 13 of the 39 bytes removes exactly the last row. The data is compressed afterwards,
    // so the stream and its checksum are valid and just too short.
    rows.resize(rows.size() - 13);
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    p.chunk("IDAT", itest_zlib(rows));
    p.iend();
    f.push_back({"one row short", p.bytes, "png: image data ends before the last row", nullptr});
  }
  {
    auto bad = idat;
    // A zlib stream ends with its Adler-32, so flipping a bit in the last byte spoils the checksum
    // and leaves the compressed data intact.
    bad[bad.size() - 1] ^= 1;
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    p.chunk("IDAT", bad);
    p.iend();
    f.push_back({"adler", p.bytes, "png: image data Adler-32 mismatch", nullptr});
  }
  {
    auto rows = rgb_rows(4, 3);
    // Three bytes beyond the 39 needed: surplus data is a warning, whereas missing data is an
    // error.
    rows.insert(rows.end(), {9, 9, 9});
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    p.chunk("IDAT", itest_zlib(rows));
    p.iend();
    f.push_back({"stream past image", p.bytes, nullptr, "png: the zlib stream runs past the image data; the excess is ignored"});
  }
  {
    auto rows = rgb_rows(4, 3);
    // Offset 13 is the filter byte of row 1; PNG defines filters 0 to 4.
    rows[13] = 5;
    ItestPng p;
    p.signature();
    p.ihdr(4, 3, 8, 2);
    p.chunk("IDAT", itest_zlib(rows));
    p.iend();
    f.push_back({"filter 5", p.bytes, "png: unknown filter type", nullptr});
  }
  // The colour notes.
  f.push_back({"srgb and iccp", basic([](ItestPng& p) { p.chunk("iCCP", {'a', 0, 0}), p.chunk("sRGB", {0}); }, end),
               nullptr, nullptr});
  // gAMA is stored times 100000, and 100000 / 2.2 rounds to 45455, so this value matches sRGB and
  // needs no note. The next fixture declares 1.0 and gets one.
  f.push_back({"gama 45455", basic([](ItestPng& p) { p.chunk("gAMA", u32be(45455)); }, end), nullptr, nullptr});
  f.push_back({"gama 100000", basic([](ItestPng& p) { p.chunk("gAMA", u32be(100000)); }, end), nullptr,
               "png: gAMA is not sRGB's 1/2.2 and is not applied; pixels are used as sRGB"});
  f.push_back({"iccp note", basic([](ItestPng& p) { p.chunk("iCCP", {'a', 0, 0}); }, end), nullptr,
               "png: embedded ICC profile is not applied; pixels are used as sRGB"});
  // The sRGB chunk that silences the ICC note in "srgb and iccp" must not silence this one: the
  // HDR transfer in cICP still has to be reported.
  f.push_back({"cicp pq", basic([](ItestPng& p) { p.chunk("cICP", {9, 16, 0, 1}), p.chunk("sRGB", {0}); }, end), nullptr,
               "png: cICP declares an HDR transfer (PQ/HLG); pixels are used as stored"});
  return f;
}

TEST(ImagePng, FixtureTable) {
  for (const Fixture& f : fixtures()) {
    // Cleared up front, so a text found after the call was put there by the decoder.
    ImageInfo info = {};
    u8* px = png_decode(f.file.data(), f.file.size(), nullptr, &info);
    if (f.error) {
      EXPECT_EQ(px, nullptr) << f.name;
      EXPECT_STREQ(info.error, f.error) << f.name;
      // A refused file returns no pixels, so there is nothing to free.
      continue;
    }
    ASSERT_NE(px, nullptr) << f.name << ": " << info.error;
    if (f.warning) EXPECT_STREQ(info.warning, f.warning) << f.name;
    else EXPECT_EQ(info.warning, nullptr) << f.name << ": " << info.warning;
    image_free(px, &info);
  }
}

TEST(ImagePng, SmallEdgeCases) {
  // 1 x 1 grey of depth 1 with key 1 and the pixel set.
  ItestPng p;
  p.signature();
  p.ihdr(1, 1, 1, 0);
  // The key is a 16-bit big-endian sample at the image's own depth, so 1 means the set bit. Pixels
  // are packed from the top bit down, which makes 0x80 a set pixel: grey 1 widens to 255, and
  // matching the key gives alpha 0.
  p.chunk("tRNS", {0, 1});
  p.chunk("IDAT", itest_zlib({0, 0x80}));
  p.iend();
  ImageInfo info;
  u8* px = image_decode(p.bytes.data(), p.bytes.size(), nullptr, &info);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[3], 0);
  image_free(px, &info);
  // Palette index beyond the palette: opaque black.
  ItestPng q;
  q.signature();
  q.ihdr(2, 1, 8, 3);
  q.chunk("PLTE", {10, 20, 30});
  // One row: filter 0, then indices 0 and 1. The palette has a single entry, so index 1 lies just
  // past its end.
  q.chunk("IDAT", itest_zlib({0, 0, 1}));
  q.iend();
  px = image_decode(q.bytes.data(), q.bytes.size(), nullptr, &info);
  ASSERT_NE(px, nullptr);
  const u8 want[8] = {10, 20, 30, 255, 0, 0, 0, 255};
  EXPECT_EQ(memcmp(px, want, 8), 0);
  image_free(px, &info);
}

// Every PNG of the installed icon theme decodes as libpng decodes it.
TEST(ImagePng, IconThemeEqualsLibpng) {
  FILE* list = popen("find /usr/share/icons/Adwaita -name '*.png' 2>/dev/null", "r");
  ASSERT_NE(list, nullptr);
  char line[4096];
  u32 count = 0;
  while (fgets(line, sizeof(line), list)) {
    // strcspn gives the string's length when there is no newline, so the write then just replaces
    // the terminator with itself.
    line[strcspn(line, "\n")] = 0;
    auto file = itest_read_file(line);
    std::vector<u8> want;
    u32 w, h;
    // Files that the libpng helper can't decode have no reference to compare with; they are
    // skipped and not counted.
    if (!itest_libpng_decode(file, &want, &w, &h)) continue;
    ImageInfo info;
    u8* px = image_decode(file.data(), file.size(), nullptr, &info);
    ASSERT_NE(px, nullptr) << line << ": " << info.error;
    ASSERT_EQ(memcmp(px, want.data(), want.size()), 0) << line;
    image_free(px, &info);
    for (u32 level = 1; level < 3; level++) {
      const char* err;
      ASSERT_EQ(decode_png_level(file, level, &err), want) << line << " level " << level;
    }
    count++;
  }
  pclose(list);
  // The theme has to be installed: with find's errors discarded, a missing directory would
  // otherwise pass with nothing compared.
  EXPECT_GT(count, 1000u);
}

// ---------------------------------------------------------------------------------------------
// Hostile sizes: refused before any allocation (checked in a child process by its VmPeak).

u64 vm_peak_kb() {
  // VmPeak is the high-water mark of the address space in kB. It counts memory that was mapped but
  // never touched, and it does not fall when memory is freed. The result is 0 if the file can't be
  // read.
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  u64 kb = 0;
  while (f && fgets(line, sizeof(line), f))
    if (strncmp(line, "VmPeak:", 7) == 0) kb = strtoull(line + 7, nullptr, 10);
  if (f) fclose(f);
  return kb;
}

std::vector<u8> huge_png(u32 w, u32 h) {
  // The header claims w x h RGBA pixels while IDAT holds 100 bytes, a zlib header and zeros, so
  // the file stays tiny whatever size it declares.
  ItestPng p;
  p.signature();
  p.ihdr(w, h, 8, 6);
  std::vector<u8> data(100, 0);
  data[0] = 0x78;
  data[1] = 0x9C;
  p.chunk("IDAT", data);
  p.iend();
  return p.bytes;
}

TEST(ImagePng, HostileSizesRefusedBeforeAllocating) {
  // Decoded at 4 bytes per pixel, 65535 x 65535 needs nearly 16 GiB and 16384 x 16384 exactly 1
  // GiB. Each size has its own expected refusal.
  struct Case {
    u32 w, h;
    const char* error;
  } cases[] = {{65535, 65535, "png: out of memory for the decoded image"},
               {16384, 16384, "png: image data ends before the last row"}};
  for (const Case& c : cases) {
    auto file = huge_png(c.w, c.h);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The decode runs in a child, so its memory peak is measured apart from the test process; the
    // verdict comes back through the pipe as one byte.
    pid_t pid = fork();
    if (pid == 0) {
      u64 before = vm_peak_kb();
      ImageInfo info;
      u8* px = image_decode(file.data(), file.size(), nullptr, &info);
      // The limit is 8 * 1024 kB, or 8 MiB, far below either image's pixel buffer but with room
      // for small incidental growth.
      u64 grown = vm_peak_kb() - before;
      bool ok = !px && info.error && strcmp(info.error, c.error) == 0 && grown < 8 * 1024;
      char r = ok ? 'y' : 'n';
      (void)!write(pipefd[1], &r, 1);
      // Ends the child at once: returning would carry on with the remaining tests in a second
      // process, and exit would run the handlers inherited from the parent.
      _exit(0);
    }
    char r = 0;
    ASSERT_EQ(read(pipefd[0], &r, 1), 1);
    waitpid(pid, nullptr, 0);
    close(pipefd[0]);
    close(pipefd[1]);
    EXPECT_EQ(r, 'y') << c.w << "x" << c.h;
  }
}

}  // namespace
