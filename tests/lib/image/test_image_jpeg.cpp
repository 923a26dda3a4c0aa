// JPEG decoding against libjpeg-turbo: cjpeg fixtures over sampling, quality, restart, progressive
// and partial progressions, CMYK and YCCK through the libjpeg writer, the refusals, Exif
// orientation, the installed test models' textures, and every CPU level.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <setjmp.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "lib/image/image.h"
#include "os/core/os_core.h"

namespace {

std::vector<u8> decode_jpeg_level(const std::vector<u8>& file, u32 level, const char** error) {
  std::vector<u8> state(jpeg_decoder_size());
  JpegInfo info;
  if (!jpeg_read_header(file.data(), file.size(), state.data(), &info, error)) return {};
  std::vector<u8> pixels((size_t)info.width * info.height * 4);
  u64 ws_size = jpeg_working_set_size(&info);
  void* ws = os_mem_alloc(ws_size);
  Arena* arena = arena_init_buffer(ws, ws_size, __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  bool ok = image_level_ops(level)->jpeg_decode_rgba(file.data(), file.size(), pixels.data(), &alloc, &info, error);
  arena_destroy(arena);
  os_mem_free(ws, ws_size);
  if (!ok) return {};
  return pixels;
}

// A photo-like picture: gradients, a few hard edges and noise.
std::vector<u8> photo_rgb(u32 w, u32 h, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<u8> px((size_t)w * h * 3);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u8* p = &px[((size_t)y * w + x) * 3];
      int edge = ((x / 7 + y / 5) % 3 == 0) ? 60 : 0;
      p[0] = (u8)std::min(255, (int)(x * 255 / (w ? w : 1)) / 2 + edge + (int)(rng() % 24));
      p[1] = (u8)std::min(255, (int)(y * 200 / (h ? h : 1)) + (int)(rng() % 16));
      p[2] = (u8)std::min(255, 128 + (int)((x ^ y) & 63) - edge / 2 + (int)(rng() % 8));
    }
  return px;
}

void write_ppm(const std::string& path, const std::vector<u8>& rgb, u32 w, u32 h) {
  std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<u8> f(head.begin(), head.end());
  f.insert(f.end(), rgb.begin(), rgb.end());
  itest_write_file(path, f);
}

// Compares our RGBA with libjpeg-turbo's; on a mismatch reports the first differing pixel.
::testing::AssertionResult same_as_libjpeg(const std::vector<u8>& file) {
  std::vector<u8> want;
  u32 w = 0, h = 0;
  if (!itest_libjpeg_decode(file, &want, &w, &h)) return ::testing::AssertionFailure() << "libjpeg refused";
  ImageInfo info;
  u8* px = image_decode(file.data(), file.size(), nullptr, &info);
  if (!px) return ::testing::AssertionFailure() << "ours refused: " << info.error;
  if (info.width != w || info.height != h) {
    image_free(px, &info);
    return ::testing::AssertionFailure() << "size";
  }
  size_t diff = want.size();
  int ours = 0;
  for (size_t i = 0; i < want.size(); i++)
    if (px[i] != want[i]) {
      diff = i;
      ours = px[i];
      break;
    }
  image_free(px, &info);
  if (diff != want.size())
    return ::testing::AssertionFailure() << "pixel " << diff / 4 << " (" << (diff / 4) % w << "," << (diff / 4) / w
                                         << ") channel " << diff % 4 << ": ours " << ours << " want "
                                         << (int)want[diff];
  for (u32 level = 1; level < 3; level++) {
    const char* err;
    if (decode_jpeg_level(file, level, &err) != want) return ::testing::AssertionFailure() << "level " << level;
  }
  return ::testing::AssertionSuccess();
}

class ImageJpegCjpeg : public ::testing::Test {
 protected:
  static std::string dir;
  static void SetUpTestSuite() { dir = itest_temp_dir("jpeg"); }
  static void TearDownTestSuite() { itest_run("rm -rf '" + dir + "'"); }
  std::vector<u8> make(u32 w, u32 h, const std::string& options, u32 seed = 1) {
    std::string src = dir + "/src_" + std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(seed) + ".ppm";
    write_ppm(src, photo_rgb(w, h, seed), w, h);
    std::string out = dir + "/out.jpg";
    EXPECT_EQ(itest_run("cjpeg " + options + " -outfile '" + out + "' '" + src + "'"), 0) << options;
    return itest_read_file(out);
  }
};
std::string ImageJpegCjpeg::dir;

TEST_F(ImageJpegCjpeg, OptionsAndSizes) {
  const char* options[] = {"",
                           "-optimize",
                           "-progressive",
                           "-restart 1",
                           "-restart 3B",
                           "-sample 1x1",
                           "-sample 2x1",
                           "-sample 1x2",
                           "-sample 2x2",
                           "-sample 4x1",
                           "-sample 1x4",
                           "-grayscale",
                           "-rgb",
                           "-progressive -sample 2x2",
                           "-progressive -sample 1x1",
                           "-progressive -grayscale",
                           "-progressive -restart 2"};
  const u32 sizes[][2] = {{1, 1}, {17, 9}, {2, 2}, {64, 48}, {33, 70}};
  for (const char* o : options)
    for (auto& s : sizes) {
      auto file = make(s[0], s[1], o);
      EXPECT_TRUE(same_as_libjpeg(file)) << "'" << o << "' " << s[0] << "x" << s[1];
    }
}

TEST_F(ImageJpegCjpeg, Qualities) {
  for (int q = 5; q <= 100; q += 5) {
    auto file = make(40, 24, "-quality " + std::to_string(q));
    EXPECT_TRUE(same_as_libjpeg(file)) << q;
    file = make(40, 24, "-progressive -quality " + std::to_string(q));
    EXPECT_TRUE(same_as_libjpeg(file)) << "progressive " << q;
  }
}

TEST_F(ImageJpegCjpeg, LargeBaselineAndProgressive) {
  EXPECT_TRUE(same_as_libjpeg(make(1023, 767, "-quality 90")));
  EXPECT_TRUE(same_as_libjpeg(make(1023, 767, "-progressive -quality 85")));
}

// Partial progressions: only the DC scan, DC and a band, refinements missing. The missing
// coefficients are estimated from the 5 x 5 neighbouring DC values. libjpeg-turbo picks the same
// neighbours wherever a component is at least 3 blocks wide and has vertical factor 1; there the
// pixels must be equal. Elsewhere it reuses a nearer row or column where the decoder takes the
// nearest real one, so those images are held to a small distance.
u32 max_distance_to_libjpeg(const std::vector<u8>& file) {
  std::vector<u8> want;
  u32 w = 0, h = 0;
  if (!itest_libjpeg_decode(file, &want, &w, &h)) return 1000;
  ImageInfo info;
  u8* px = image_decode(file.data(), file.size(), nullptr, &info);
  if (!px) return 1000;
  u32 worst = 0;
  for (size_t i = 0; i < want.size(); i++) worst = std::max(worst, (u32)std::abs((int)px[i] - (int)want[i]));
  image_free(px, &info);
  return worst;
}

TEST_F(ImageJpegCjpeg, PartialProgressions) {
  const char* scans[] = {
      "0,1,2: 0-0, 0, 1;\n",
      "0,1,2: 0-0, 0, 0;\n",
      "0,1,2: 0-0, 0, 1;\n0: 1-5, 0, 2;\n",
      "0,1,2: 0-0, 0, 1;\n0: 1-63, 0, 1;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n0,1,2: 0-0, 1, 0;\n",
      "0,1,2: 0-0, 0, 0;\n0: 1-2, 0, 0;\n1: 1-2, 0, 0;\n2: 1-2, 0, 0;\n",
      "0,1,2: 0-0, 0, 1;\n0: 1-9, 0, 2;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n0: 1-9, 2, 1;\n",
  };
  int i = 0;
  for (const char* s : scans) {
    std::string path = dir + "/scans_" + std::to_string(i++) + ".txt";
    itest_write_file(path, std::vector<u8>(s, s + strlen(s)));
    for (auto& size : {std::pair<u32, u32>{64, 40}, {24, 9}, {100, 75}}) {
      auto file = make(size.first, size.second, std::string("-sample 1x1 -scans '") + path + "'", 3);
      EXPECT_TRUE(same_as_libjpeg(file)) << s << size.first << "x" << size.second;
      file = make(size.first, size.second, std::string("-sample 2x2 -scans '") + path + "'", 3);
      EXPECT_LE(max_distance_to_libjpeg(file), 12u) << s << size.first << "x" << size.second;
    }
  }
  // A file that stops after the DC scan is smoothed, not shown as flat 8 x 8 blocks.
  auto file = make(64, 40, std::string("-sample 1x1 -scans '") + dir + "/scans_0.txt'", 3);
  ImageInfo info;
  u8* px = image_decode(file.data(), file.size(), nullptr, &info);
  ASSERT_NE(px, nullptr);
  u32 varied = 0;
  for (u32 y = 8; y < 16; y++)
    for (u32 x = 9; x < 16; x++) varied += px[(y * 64 + x) * 4] != px[(y * 64 + 8) * 4];
  EXPECT_GT(varied, 0u);
  image_free(px, &info);
}

// ---------------------------------------------------------------------------------------------
// CMYK and YCCK through the libjpeg writer, compared with libjpeg's raw samples converted by the
// decoder's formula.

std::vector<u8> write_four_component(u32 w, u32 h, bool ycck, bool adobe) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, ycck ? JCS_YCCK : JCS_CMYK);
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&c, TRUE);
  std::mt19937 rng(5);
  std::vector<u8> row(w * 4);
  while (c.next_scanline < h) {
    for (u32 x = 0; x < w * 4; x++) row[x] = (u8)(x * 9 + c.next_scanline * 3 + rng() % 5);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<u8> out(mem, mem + size);
  free(mem);
  return out;
}

static u32 div255(u32 x) { return (x + ((x + 128) >> 8) + 128) >> 8; }

TEST(ImageJpeg, CmykAndYcckFollowTheFormula) {
  for (bool ycck : {false, true})
    for (bool adobe : {true, false}) {
      if (ycck && !adobe) continue;  // YCCK needs the Adobe transform
      auto file = write_four_component(21, 13, ycck, adobe);
      // libjpeg's raw CMYK (it converts YCCK to CMYK itself when asked for JCS_CMYK).
      jpeg_decompress_struct d;
      jpeg_error_mgr err;
      d.err = jpeg_std_error(&err);
      jpeg_create_decompress(&d);
      jpeg_mem_src(&d, file.data(), file.size());
      jpeg_read_header(&d, TRUE);
      d.out_color_space = JCS_CMYK;
      d.dct_method = JDCT_ISLOW;
      jpeg_start_decompress(&d);
      std::vector<u8> cmyk(21 * 13 * 4);
      while (d.output_scanline < d.output_height) {
        JSAMPROW r = cmyk.data() + d.output_scanline * 21 * 4;
        jpeg_read_scanlines(&d, &r, 1);
      }
      jpeg_finish_decompress(&d);
      jpeg_destroy_decompress(&d);
      ImageInfo info;
      u8* px = image_decode(file.data(), file.size(), nullptr, &info);
      ASSERT_NE(px, nullptr) << info.error;
      for (u32 i = 0; i < 21 * 13; i++) {
        // libjpeg hands CMYK over as stored (Adobe files are inverted), YCCK already as CMYK.
        u32 c = cmyk[4 * i], m = cmyk[4 * i + 1], y = cmyk[4 * i + 2], k = cmyk[4 * i + 3];
        if (!adobe) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        ASSERT_EQ(px[4 * i], div255(c * k)) << i << " ycck " << ycck << " adobe " << adobe;
        ASSERT_EQ(px[4 * i + 1], div255(m * k)) << i;
        ASSERT_EQ(px[4 * i + 2], div255(y * k)) << i;
        ASSERT_EQ(px[4 * i + 3], 255);
      }
      image_free(px, &info);
    }
}

// ---------------------------------------------------------------------------------------------
// Refusals and structure

std::vector<u8> baseline(u32 w = 16, u32 h = 16) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  auto rgb = photo_rgb(w, h, 9);
  while (c.next_scanline < h) {
    JSAMPROW r = rgb.data() + c.next_scanline * w * 3;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<u8> out(mem, mem + size);
  free(mem);
  return out;
}

size_t find_marker(const std::vector<u8>& f, u8 code) {
  for (size_t i = 2; i + 1 < f.size(); i++)
    if (f[i] == 0xFF && f[i + 1] == code) return i;
  return 0;
}

TEST(ImageJpeg, RefusalTable) {
  auto good = baseline();
  size_t sof = find_marker(good, 0xC0);
  size_t sos = find_marker(good, 0xDA);
  ASSERT_GT(sof, 0u);
  struct Case {
    const char* name;
    std::vector<u8> file;
    const char* error;
  };
  std::vector<Case> cases;
  auto with = [&](size_t at, u8 value) {
    auto f = good;
    f[at] = value;
    return f;
  };
  cases.push_back({"no SOF", {0xFF, 0xD8, 0xFF, 0xD9}, "jpeg: no scan before EOI"});
  cases.push_back({"arithmetic", with(sof + 1, 0xC9), "jpeg: arithmetic-coded JPEG is not supported"});
  cases.push_back({"lossless", with(sof + 1, 0xC3), "jpeg: lossless JPEG is not supported"});
  cases.push_back({"hierarchical", with(sof + 1, 0xC5), "jpeg: hierarchical JPEG is not supported"});
  cases.push_back({"12-bit", with(sof + 4, 12), "jpeg: only 8-bit precision is supported (12-bit refused)"});
  {
    auto f = with(sof + 9, 2);  // component count 2
    cases.push_back({"two components", f, "jpeg: only 1, 3 or 4 components are supported"});
  }
  {
    auto f = good;
    f[sof + 5] = 0;
    f[sof + 6] = 0;
    cases.push_back({"DNL height", f, "jpeg: height 0 (DNL) is not supported"});
  }
  {
    auto f = good;
    f[sof + 5] = 0xFF;
    f[sof + 6] = 0xFF;
    f[sof + 7] = 0xFF;
    f[sof + 8] = 0xFF;
    cases.push_back({"65535 square", f, "jpeg: image too large"});
  }
  {
    auto f = good;  // 65500 x 4099 is above 2^28 pixels
    f[sof + 5] = 4099 >> 8;
    f[sof + 6] = 4099 & 255;
    f[sof + 7] = 65500 >> 8;
    f[sof + 8] = 65500 & 255;
    cases.push_back({"65500x4099", f, "jpeg: image too large"});
  }
  {
    auto f = good;
    f.insert(f.begin() + (long)sos, {0xFF, 0xDC, 0, 4, 0, 16});
    cases.push_back({"DNL", f, "jpeg: DNL is not supported"});
  }
  {
    auto f = good;
    f.insert(f.begin() + (long)sos, {0xFF, 0xDD, 0, 5, 0, 1, 0});
    cases.push_back({"DRI length 5", f, "jpeg: bad DRI"});
  }
  {
    auto f = good;
    f.insert(f.begin() + (long)sos, {0xFF, 0xFF, 0xFF, 0xD8});
    cases.push_back({"SOI in the middle", f, "jpeg: unexpected SOI"});
  }
  {
    auto f = good;
    f.resize(sos + (good.size() - sos) / 2);
    cases.push_back({"cut in a scan", f, "jpeg: entropy data truncated"});
  }
  for (const Case& c : cases) {
    ImageInfo info;
    u8* px = image_decode(c.file.data(), c.file.size(), nullptr, &info);
    EXPECT_EQ(px, nullptr) << c.name;
    EXPECT_STREQ(info.error, c.error) << c.name;
  }
  // FF D8 FF D9 through the full decoder: no SOF.
  const u8 tiny[] = {0xFF, 0xD8, 0xFF, 0xD9};
  std::vector<u8> ws(1 << 20);
  Arena* arena = arena_init_buffer(ws.data(), ws.size(), __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  JpegInfo ji;
  const char* msg = nullptr;
  u8 px[4];
  EXPECT_FALSE(jpeg_decode_rgba(tiny, 4, px, &alloc, &ji, &msg));
  EXPECT_STREQ(msg, "jpeg: no SOF");
  // Garbage between segments is skipped.
  auto f = good;
  f.insert(f.begin() + (long)sos, {1, 2, 3});
  EXPECT_TRUE(same_as_libjpeg(good));
  ImageInfo info;
  u8* p = image_decode(f.data(), f.size(), nullptr, &info);
  EXPECT_NE(p, nullptr) << info.error;
  image_free(p, &info);
}

// Peak figures of the calling process in KiB ("VmPeak:" or "VmHWM:").
u64 status_kb(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  u64 kb = 0;
  while (f && fgets(line, sizeof(line), f))
    if (strncmp(line, key, strlen(key)) == 0) kb = strtoull(line + strlen(key), nullptr, 10);
  if (f) fclose(f);
  return kb;
}

// Decodes in a child process; true when it fails (with `error` unless that is null) and the peak
// figure `key` grew by less than limit_kb.
bool refused_cheaply(const std::vector<u8>& file, const char* error, const char* key, u64 limit_kb) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    u64 before = status_kb(key);
    ImageInfo info;
    u8* px = image_decode(file.data(), file.size(), nullptr, &info);
    u64 grown = status_kb(key) - before;
    char r = !px && info.error && (!error || strcmp(info.error, error) == 0) && grown < limit_kb ? 'y' : 'n';
    (void)!write(fds[1], &r, 1);
    _exit(0);
  }
  char r = 0;
  bool got = read(fds[0], &r, 1) == 1;
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  return got && r == 'y';
}

std::vector<u8> with_size(std::vector<u8> f, u8 sof_code, u32 w, u32 h) {
  size_t sof = find_marker(f, sof_code);
  f[sof + 5] = (u8)(h >> 8);
  f[sof + 6] = (u8)h;
  f[sof + 7] = (u8)(w >> 8);
  f[sof + 8] = (u8)w;
  return f;
}

// A sequential file far too short for its blocks is refused before anything is allocated.
TEST(ImageJpeg, TruncatedSequentialRefusedUpFront) {
  auto file = with_size(baseline(16, 16), 0xC0, 16384, 16384);
  EXPECT_TRUE(refused_cheaply(file, "jpeg: entropy data truncated", "VmPeak:", 8 * 1024));
}

// A progressive header of 2^28 pixels over a few bytes of data: the coefficient rows are cleared
// only as the scans reach them, so the failing decode touches almost nothing.
TEST_F(ImageJpegCjpeg, ProgressiveCoefficientsAreNotCleared) {
  auto file = with_size(make(16, 16, "-progressive -grayscale"), 0xC2, 16384, 16384);
  EXPECT_TRUE(refused_cheaply(file, nullptr, "VmHWM:", 64 * 1024));
}

// One working set reused without clearing across 100 decodes of every kind of file (sequential,
// progressive, partial progressions, subsampled, gray, RGB, CMYK, YCCK; sizes that move the
// planes): every decode gives the pixels of a decode into fresh zero pages.
TEST_F(ImageJpegCjpeg, ReusedWorkingSetGivesTheSamePixels) {
  std::string partial = dir + "/reuse_scans.txt";
  const char* scans = "0,1,2: 0-0, 0, 1;\n0: 1-9, 0, 2;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n0: 1-9, 2, 1;\n";
  itest_write_file(partial, std::vector<u8>(scans, scans + strlen(scans)));
  const char* options[] = {"", "-progressive", "-progressive -sample 1x1", "-progressive -grayscale",
                           "-progressive -restart 2", "-sample 2x1 -restart 1", "-grayscale", "-rgb",
                           "-progressive -sample 1x1 -scans '" };
  const u32 sizes[][2] = {{64, 48}, {33, 70}, {17, 9}};
  std::vector<std::vector<u8>> files;
  u32 seed = 1;
  for (const char* o : options)
    for (auto& s : sizes) {
      std::string opt = o;
      if (opt.back() == '\'') opt += partial + "'";
      files.push_back(make(s[0], s[1], opt, seed++));
    }
  for (bool ycck : {false, true}) files.push_back(write_four_component(24, 16, ycck, true));
  std::vector<std::vector<u8>> want;
  u64 ws_size = 0;
  for (auto& f : files) {
    const char* err = nullptr;
    want.push_back(decode_jpeg_level(f, 2, &err));
    ASSERT_FALSE(want.back().empty()) << err;
    std::vector<u8> state(jpeg_decoder_size());
    JpegInfo info;
    ASSERT_TRUE(jpeg_read_header(f.data(), f.size(), state.data(), &info, &err));
    ws_size = std::max(ws_size, jpeg_working_set_size(&info));
  }
  std::vector<u8> ws(ws_size, 0xA5);
  std::mt19937 rng(7);
  for (u32 round = 0; round < 100; round++) {
    size_t i = rng() % files.size();
    u32 level = round % 3;
    const std::vector<u8>& f = files[i];
    std::vector<u8> state(jpeg_decoder_size());
    JpegInfo info;
    const char* err = nullptr;
    ASSERT_TRUE(jpeg_read_header(f.data(), f.size(), state.data(), &info, &err));
    std::vector<u8> px((size_t)info.width * info.height * 4, 0x5A);
    Arena* arena = arena_init_buffer(ws.data(), ws.size(), __FILE__, __LINE__);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    bool ok = image_level_ops(level)->jpeg_decode_rgba(f.data(), f.size(), px.data(), &alloc, &info, &err);
    arena_destroy(arena);
    ASSERT_TRUE(ok) << "file " << i << " round " << round << ": " << err;
    ASSERT_EQ(px, want[i]) << "file " << i << " round " << round << " level " << level;
  }
}

// Exif orientation 6 from PIL: decode and probe report the swapped size, orientation stays 6.
TEST(ImageJpeg, ExifOrientationSix) {
  std::string dir = itest_temp_dir("jpeg_exif");
  std::string script =
      "from PIL import Image\n"
      "im = Image.new('RGB', (8, 4), (200, 10, 10))\n"
      "ex = Image.Exif(); ex[0x0112] = 6\n"
      "im.save('" + dir + "/o6.jpg', exif=ex.tobytes(), quality=95)\n"
      "Image.new('CMYK', (9, 5), (10, 200, 30, 40)).save('" + dir + "/cmyk.jpg', quality=95)\n";
  itest_write_file(dir + "/make.py", std::vector<u8>(script.begin(), script.end()));
  ASSERT_EQ(itest_run("/usr/bin/python3 '" + dir + "/make.py'"), 0);
  auto file = itest_read_file(dir + "/o6.jpg");
  ImageDecodeOptions opt = {1, 1};
  ImageInfo info;
  u8* px = image_decode(file.data(), file.size(), &opt, &info);
  ASSERT_NE(px, nullptr) << info.error;
  EXPECT_EQ(info.width, 4u);
  EXPECT_EQ(info.height, 8u);
  EXPECT_EQ(info.orientation, 6u);
  image_free(px, &info);
  ASSERT_TRUE(image_probe(file.data(), file.size(), 1, &info));
  EXPECT_EQ(info.width, 4u);
  EXPECT_EQ(info.height, 8u);
  EXPECT_EQ(info.orientation, 6u);
  // PIL's CMYK (Adobe, inverted) decodes to the formula's colour.
  file = itest_read_file(dir + "/cmyk.jpg");
  px = image_decode(file.data(), file.size(), nullptr, &info);
  ASSERT_NE(px, nullptr) << info.error;
  std::vector<u8> raw;
  u32 w, h, comps;
  ASSERT_TRUE(itest_libjpeg_decode_raw(file, &raw, &w, &h, &comps));
  ASSERT_EQ(comps, 4u);
  EXPECT_EQ(px[0], div255((u32)raw[0] * raw[3]));
  EXPECT_EQ(px[1], div255((u32)raw[1] * raw[3]));
  image_free(px, &info);
  itest_run("rm -rf '" + dir + "'");
}

// The JPEG textures of the installed test models.
TEST(ImageJpeg, TestModelTexturesEqualLibjpeg) {
  FILE* list = popen("find /usr/share/assimp -iname '*.jp*g' 2>/dev/null", "r");
  ASSERT_NE(list, nullptr);
  char line[4096];
  u32 count = 0;
  while (fgets(line, sizeof(line), list)) {
    line[strcspn(line, "\n")] = 0;
    auto file = itest_read_file(line);
    std::vector<u8> want;
    u32 w, h;
    if (!itest_libjpeg_decode(file, &want, &w, &h)) continue;
    EXPECT_TRUE(same_as_libjpeg(file)) << line;
    count++;
  }
  pclose(list);
  EXPECT_GT(count, 10u);
}

}  // namespace

namespace {

// Hand-made baseline files for the arithmetic the file drives past the usual range.
std::vector<u8> gray_jpeg(u32 w, u32 h, const std::vector<u8>& dqt, const std::vector<u8>& entropy) {
  std::vector<u8> f = {0xFF, 0xD8};
  f.insert(f.end(), dqt.begin(), dqt.end());
  f.insert(f.end(), {0xFF, 0xC1, 0, 11, 8, (u8)(h >> 8), (u8)h, (u8)(w >> 8), (u8)w, 1, 1, 0x11, 0});
  f.insert(f.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0});
  f.insert(f.end(), entropy.begin(), entropy.end());
  f.insert(f.end(), {0xFF, 0xD9});
  return f;
}

// The sequential DC predictor: every block adds 2047, so past 1,049,089 blocks the sum leaves the
// signed 32-bit range; it wraps, and each block's DC is the low 16 bits of the sum.
TEST(ImageJpeg, SequentialDcPredictorWraps) {
  const u32 w = 8200, h = 8200;
  std::vector<u8> dqt = {0xFF, 0xDB, 0, 67, 0};
  dqt.resize(dqt.size() + 64, 1);
  // Per block: DC category 11 (111111110), magnitude +2047 (11 ones), end of block (1010):
  // the bytes FF 7F FA, with the FF stuffed.
  u64 blocks = (u64)((w + 7) / 8) * ((h + 7) / 8);
  std::vector<u8> entropy;
  entropy.reserve(blocks * 4);
  for (u64 b = 0; b < blocks; b++) entropy.insert(entropy.end(), {0xFF, 0x00, 0x7F, 0xFA});
  auto file = gray_jpeg(w, h, dqt, entropy);
  ImageInfo info;
  u8* px = image_decode(file.data(), file.size(), nullptr, &info);
  ASSERT_NE(px, nullptr) << info.error;
  auto expect_block = [&](u64 b) {
    u32 pred = (u32)((b + 1) * 2047);  // wraps
    i32 dc = (i16)(u16)pred;
    u32 col = (u32)((i32)(((u32)dc << 13) + 1024) >> 11);
    i32 v = (i32)((u32)((i32)((col << 13) + 131072) >> 18) << 22) >> 22;
    v += 128;
    u8 want = (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
    u64 bx = b % ((w + 7) / 8), by = b / ((w + 7) / 8);
    EXPECT_EQ(px[((by * 8) * w + bx * 8) * 4], want) << "block " << b;
  };
  for (u64 b : {(u64)0, (u64)1000, (u64)1049088, (u64)1049089, blocks - 1}) expect_block(b);
  image_free(px, &info);
}

// The Part's transform in plain wrapping 32-bit arithmetic, one block, for the check below.
void reference_idct(const i32 coef[64], const u32 q[64], u8 out[64]) {
  auto pass = [](const u32* x, u32* y) {
    u32 z1 = (x[2] + x[6]) * 4433u, t2 = z1 - x[6] * 15137u, t3 = z1 + x[2] * 6270u;
    u32 t0 = (x[0] + x[4]) << 13, t1 = (x[0] - x[4]) << 13;
    u32 e10 = t0 + t3, e13 = t0 - t3, e11 = t1 + t2, e12 = t1 - t2;
    u32 q1 = x[7] + x[1], q2 = x[5] + x[3], q3 = x[7] + x[3], q4 = x[5] + x[1];
    u32 z5 = (q3 + q4) * 9633u;
    u32 o0 = x[7] * 2446u, o1 = x[5] * 16819u, o2 = x[3] * 25172u, o3 = x[1] * 12299u;
    q1 *= (u32)-7373;
    q2 *= (u32)-20995;
    q3 = q3 * (u32)-16069 + z5;
    q4 = q4 * (u32)-3196 + z5;
    o0 += q1 + q3, o1 += q2 + q4, o2 += q2 + q3, o3 += q1 + q4;
    y[0] = e10 + o3, y[7] = e10 - o3, y[1] = e11 + o2, y[6] = e11 - o2;
    y[2] = e12 + o1, y[5] = e12 - o1, y[3] = e13 + o0, y[4] = e13 - o0;
  };
  u32 ws[64];
  for (int x = 0; x < 8; x++) {
    u32 in[8], y[8];
    for (int k = 0; k < 8; k++) in[k] = (u32)coef[k * 8 + x] * q[k * 8 + x];
    pass(in, y);
    for (int k = 0; k < 8; k++) ws[k * 8 + x] = (u32)((i32)(y[k] + 1024) >> 11);
  }
  for (int r = 0; r < 8; r++) {
    u32 y[8];
    pass(ws + r * 8, y);
    for (int k = 0; k < 8; k++) {
      i32 v = ((i32)((u32)((i32)(y[k] + 131072) >> 18) << 22) >> 22) + 128;
      out[r * 8 + k] = (u8)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

// Entropy-coded data written code by code, most significant bit first, with a zero stuffed after
// every 0xFF; finish() pads the last byte with one bits.
struct EntropyBits {
  std::vector<u8> bytes;
  u64 acc = 0;
  u32 n = 0;
  void put(u32 code, u32 count) {
    acc = acc << count | code;
    n += count;
    while (n >= 8) {
      u8 byte = (u8)(acc >> (n - 8));
      bytes.push_back(byte);
      if (byte == 0xFF) bytes.push_back(0);
      n -= 8;
    }
  }
  const std::vector<u8>& finish() {
    if (n) put((1u << (8 - n)) - 1, 8 - n);
    return bytes;
  }
};

// The inverse DCT multiplies and sums in wrapping 32-bit arithmetic: DC values near 32767 and an
// AC coefficient with 16-bit quantisers of 32767 leave the signed range; the samples are the
// wrapped results, the same at every CPU level.
TEST(ImageJpeg, TransformWrapsBeforeClamping) {
  std::vector<u8> dqt = {0xFF, 0xDB, 0, 131, 0x10};
  for (int i = 0; i < 64; i++) dqt.insert(dqt.end(), {0x7F, 0xFF});
  // Per block: DC category 11 with +2047 (111111110 11111111111), AC run 0 size 1 with +1
  // (00 1), end of block (1010); bits packed across blocks with FF stuffing.
  EntropyBits bits;
  auto put = [&](u32 code, u32 count) { bits.put(code, count); };
  for (int b = 0; b < 16; b++) {
    put(0x1FE, 9);
    put(0x7FF, 11);
    put(0x1, 3);
    put(0xA, 4);
  }
  auto file = gray_jpeg(128, 8, dqt, bits.finish());
  ImageInfo info;
  u8* px = image_decode(file.data(), file.size(), nullptr, &info);
  ASSERT_NE(px, nullptr) << info.error;
  u32 q[64];
  for (auto& v : q) v = 32767;
  for (u32 b = 0; b < 16; b++) {
    i32 coef[64] = {};
    coef[0] = (i32)((b + 1) * 2047);
    coef[1] = 1;
    u8 want[64];
    reference_idct(coef, q, want);
    for (u32 r = 0; r < 8; r++)
      for (u32 k = 0; k < 8; k++) ASSERT_EQ(px[(r * 128 + b * 8 + k) * 4], want[r * 8 + k]) << b << " " << r << " " << k;
  }
  image_free(px, &info);
  for (u32 level = 1; level < 3; level++) {
    const char* err;
    auto other = decode_jpeg_level(file, level, &err);
    ASSERT_FALSE(other.empty()) << err;
    ImageInfo i2;
    u8* base = image_decode(file.data(), file.size(), nullptr, &i2);
    EXPECT_EQ(memcmp(other.data(), base, other.size()), 0);
    image_free(base, &i2);
  }
}

}  // namespace

namespace {

// Blocks on both sides of the size where the transform moves from 16-bit to 32-bit products
// (dequantised coefficients of magnitude 1078), and quantisers past 32767: each block is a DC
// value and an AC value at (0,1) (DC differences within 2047); the samples equal the plain 32-bit
// transform.
TEST(ImageJpeg, TransformBothSidesOfTheSixteenBitLimit) {
  struct Case {
    u32 q;
    std::vector<std::pair<i32, i32>> blocks;  // DC, AC at (0,1)
  } cases[] = {{1, {{1078, 1}, {1079, 1}, {0, 1}, {-1078, 1}, {-1079, -1}, {-1024, 1}, {0, 1023}, {1016, -1023},
                    {1077, 1}, {2047, 1}, {1078, 1}, {0, 1}, {-2047, 1}}},
               {2, {{539, 1}, {540, 1}, {-539, 1}, {-540, 1}, {0, 539}, {0, 540}, {0, -540}}},
               {8, {{134, 1}, {135, 1}, {-134, 1}, {-135, 1}, {1100, 1}, {0, 1}, {-1100, 1}, {0, 1}, {2047, 1}}},
               {16, {{0, 1023}, {0, -1023}, {1000, 700}, {0, 67}, {0, 68}}},
               {40000, {{0, 1}, {1, 1}, {-1, 1}, {2, 1}, {0, 3}}},
               {32767, {{0, 1}, {1, 1}, {-1, 1}}}};
  static const u32 dc_codes[12][2] = {{0x0, 2},  {0x2, 3},  {0x3, 3},  {0x4, 3},  {0x5, 3},   {0x6, 3},
                                      {0xE, 4},  {0x1E, 5}, {0x3E, 6}, {0x7E, 7}, {0xFE, 8}, {0x1FE, 9}};
  // Run 0, sizes 1..10, of the default luminance AC table.
  static const u32 ac_codes[11][2] = {{0, 0},     {0x0, 2},    {0x1, 2},      {0x4, 3},      {0xB, 4},     {0x1A, 5},
                                      {0x78, 7},  {0xF8, 8},   {0x3F6, 10},   {0xFF82, 16},  {0xFF83, 16}};
  for (const Case& c : cases) {
    std::vector<u8> dqt;
    if (c.q < 256) {
      dqt = {0xFF, 0xDB, 0, 67, 0};
      dqt.resize(dqt.size() + 64, (u8)c.q);
    } else {
      dqt = {0xFF, 0xDB, 0, 131, 0x10};
      for (int i = 0; i < 64; i++) dqt.insert(dqt.end(), {(u8)(c.q >> 8), (u8)c.q});
    }
    EntropyBits bits;
    auto put = [&](u32 code, u32 count) { bits.put(code, count); };
    auto category = [](i32 v) {
      u32 mag = (u32)(v < 0 ? -v : v), s = 0;
      while (mag >> s) s++;
      return s;
    };
    i32 pred = 0;
    for (auto [dc, ac] : c.blocks) {
      i32 diff = dc - pred;
      pred = dc;
      u32 s = category(diff);
      ASSERT_LE(s, 11u) << "DC difference " << diff;
      put(dc_codes[s][0], dc_codes[s][1]);
      if (s) put(diff < 0 ? (u32)(diff + (1 << s) - 1) : (u32)diff, s);
      s = category(ac);
      ASSERT_TRUE(s >= 1 && s <= 10) << "AC " << ac;
      put(ac_codes[s][0], ac_codes[s][1]);
      put(ac < 0 ? (u32)(ac + (1 << s) - 1) : (u32)ac, s);
      put(0xA, 4);  // end of block
    }
    u32 blocks = (u32)c.blocks.size();
    auto file = gray_jpeg(8 * blocks, 8, dqt, bits.finish());
    ImageInfo info;
    u8* px = image_decode(file.data(), file.size(), nullptr, &info);
    ASSERT_NE(px, nullptr) << info.error;
    u32 q[64];
    for (auto& v : q) v = c.q;
    for (u32 b = 0; b < blocks; b++) {
      i32 coef[64] = {};
      coef[0] = c.blocks[b].first;
      coef[1] = c.blocks[b].second;
      u8 want[64];
      reference_idct(coef, q, want);
      for (u32 r = 0; r < 8; r++)
        for (u32 k = 0; k < 8; k++)
          ASSERT_EQ(px[(r * 8 * blocks + b * 8 + k) * 4], want[r * 8 + k]) << c.q << " " << b << " " << r << " " << k;
    }
    for (u32 level = 0; level < 3; level++) {
      const char* err;
      auto other = decode_jpeg_level(file, level, &err);
      ASSERT_FALSE(other.empty()) << err;
      EXPECT_EQ(memcmp(other.data(), px, other.size()), 0) << c.q << " level " << level;
    }
    image_free(px, &info);
  }
}

}  // namespace
