// The decoding entry: detection, the orientation table, flip after orientation, HDR refused by
// decode and probed, image_free sizes, the HDR header cases, the per-thread build selection and
// the kept decode memory.
#include <gtest/gtest.h>
#include <stdio.h>
// (jpeglib.h needs stdio.h first)
#include <jpeglib.h>
#include <stdlib.h>
#include <string.h>
#include <webp/encode.h>
#include <webp/types.h>

#include <string>
#include <thread>
#include <vector>

#include "image_test_util.h"
#include "lib/image/image.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_system.h"

namespace {

// Each signature must be present in full: seven of the eight PNG bytes are not enough, and a RIFF
// file counts as WebP only with WEBP at byte 8, so a WAVE file is unknown.
TEST(ImageEntry, Detection) {
  struct Case {
    std::vector<u8> bytes;
    ImageFormat want;
  } cases[] = {
      {{'#', '?'}, IMAGE_FORMAT_HDR},
      {{0xFF, 0xD8, 0xFF}, IMAGE_FORMAT_JPEG},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, IMAGE_FORMAT_PNG},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, IMAGE_FORMAT_UNKNOWN},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, IMAGE_FORMAT_WEBP},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, IMAGE_FORMAT_UNKNOWN},
      {{'#'}, IMAGE_FORMAT_UNKNOWN},
      {{'G', 'I', 'F', '8'}, IMAGE_FORMAT_UNKNOWN},
  };
  for (const Case& c : cases) EXPECT_EQ(image_detect_format(c.bytes.data(), c.bytes.size()), c.want);
  EXPECT_STREQ(image_format_extension(IMAGE_FORMAT_JPEG), ".jpg");
  EXPECT_EQ(image_format_extension(9), nullptr);
  ImageInfo info;
  const u8 webp[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  // These 12 bytes pass detection but hold no image, so the error comes from the WebP decoder;
  // "abc" below fails earlier, at detection.
  EXPECT_EQ(image_decode(webp, 12, nullptr, &info), nullptr);
  EXPECT_STREQ(info.error, "webp: corrupt or unsupported header");
  EXPECT_EQ(image_decode("abc", 3, nullptr, &info), nullptr);
  EXPECT_STREQ(info.error, "image: unrecognized format (not PNG, JPEG, WebP or Radiance HDR)");
}

TEST(ImageEntry, OrientationTableAndFlip) {
  // A 3 x 2 image whose pixel values name their position.
  const u32 w = 3, h = 2;
  std::vector<u8> in(w * h * 4);
  // Only the first byte of a pixel carries its index, 0 to 5; the other three stay 0.
  for (u32 i = 0; i < w * h; i++) in[i * 4] = (u8)i;
  // Expected input index for each output position, row-major (EXIF semantics).
  const std::vector<u8> want[9] = {{},
                                   {0, 1, 2, 3, 4, 5},
                                   {2, 1, 0, 5, 4, 3},
                                   {5, 4, 3, 2, 1, 0},
                                   {3, 4, 5, 0, 1, 2},
                                   {0, 3, 1, 4, 2, 5},
                                   {3, 0, 4, 1, 5, 2},
                                   {5, 2, 4, 1, 3, 0},
                                   {2, 5, 1, 4, 0, 3}};
  // Orientations 5 to 8 swap the sides, so their lists read as 2 wide and 3 high. Orientation 6
  // gives the rows 3 0, 4 1 and 5 2: the input's left column, read from the bottom up, becomes the
  // top row, a clockwise quarter turn.
  for (u32 o = 1; o <= 8; o++) {
    std::vector<u8> out(w * h * 4);
    image_orient_pixels(in.data(), w, h, o, out.data());
    for (u32 i = 0; i < w * h; i++) EXPECT_EQ(out[i * 4], want[o][i]) << "orientation " << o << " at " << i;
  }
  std::vector<u8> rows = in;
  // Works in place: the rows 0 1 2 and 3 4 5 trade places, so pixel 0 holds 3 and pixel 3 holds 0.
  image_flip_vertical(rows.data(), w, h);
  EXPECT_EQ(rows[0], 3);
  EXPECT_EQ(rows[3 * 4], 0);
}

TEST(ImageEntry, ExifOrientationReader) {
  // Builds the smallest TIFF block with one directory entry, in either byte order: 8 header bytes,
  // 2 for the entry count and 12 for the entry, 22 in all.
  auto tiff = [](bool le, u16 tag, u16 type, u32 count, u16 value) {
    std::vector<u8> t = le ? std::vector<u8>{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0}
                           : std::vector<u8>{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1};
    auto p16 = [&](u16 v) {
      if (le) t.insert(t.end(), {(u8)v, (u8)(v >> 8)});
      else t.insert(t.end(), {(u8)(v >> 8), (u8)v});
    };
    p16(tag);
    p16(type);
    if (le) t.insert(t.end(), {(u8)count, (u8)(count >> 8), 0, 0});
    else t.insert(t.end(), {0, 0, (u8)(count >> 8), (u8)count});
    // A 16-bit value sits in the first two bytes of the 4-byte value field in both byte orders, so
    // the padding comes after it.
    p16(value);
    p16(0);
    return t;
  };
  EXPECT_EQ(image_exif_orientation(tiff(true, 0x112, 3, 1, 6).data(), 22), 6u);
  EXPECT_EQ(image_exif_orientation(tiff(false, 0x112, 3, 1, 8).data(), 22), 8u);
  // A result of 0 means no usable orientation. It covers a value outside 1 to 8, as here, an entry
  // of type 4 (32-bit) in place of 3 (16-bit), and a block cut short.
  EXPECT_EQ(image_exif_orientation(tiff(true, 0x112, 3, 1, 9).data(), 22), 0u);
  EXPECT_EQ(image_exif_orientation(tiff(true, 0x112, 4, 1, 6).data(), 22), 0u);
  EXPECT_EQ(image_exif_orientation(tiff(true, 0x112, 3, 1, 6).data(), 21), 0u);  // entry not whole
  EXPECT_EQ(image_exif_orientation("II*", 3), 0u);
}

// A missing or blank FORMAT is accepted, but a given one must match whole: an extra 2 at the end
// is refused. 16777217 is one above 2^24 and gets the dimension error, while 99999999999 does not
// fit 32 bits and is reported as an invalid size. The flags follow the resolution line, so both
// accepted "-Y +X" rows give 6 whatever their FORMAT is.
TEST(ImageEntry, HdrHeaderCases) {
  struct Case {
    const char* text;
    const char* error;
    u32 w, h, flags;
  } cases[] = {
      {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 512 +X 1024\n", nullptr, 1024, 512, 6},
      {"#?RADIANCE\n\n+X 1024 +Y 512\n", nullptr, 1024, 512, 0},
      {"#?RADIANCE\r\nFORMAT=   \r\n\r\n-Y 2 +X 3\r\n", nullptr, 3, 2, 6},
      {"#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n",
       "hdr: FORMAT=32-bit_rle_xyze (CIE XYZ pixels) is not supported; convert the file to RGBE", 0, 0, 0},
      {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe2\n\n-Y 1 +X 1\n",
       "hdr: FORMAT is not 32-bit_rle_rgbe (spectral and other Radiance formats are not supported)", 0, 0, 0},
      {"#?RADIANCE\n\n-Y 0 +X 5\n", "hdr: resolution line has a zero or invalid size", 0, 0, 0},
      {"#?RADIANCE\n\n-Y -3 +X 5\n", "hdr: resolution line has a zero or invalid size", 0, 0, 0},
      {"#?RADIANCE\n\n-Y 16777217 +X 5\n", "hdr: image dimensions exceed 2^24", 0, 0, 0},
      {"#?RADIANCE\n\n-Y 99999999999 +X 5\n", "hdr: resolution line has a zero or invalid size", 0, 0, 0},
      {"#?RADIANCE\n\n", "hdr: missing resolution line (\"-Y height +X width\")", 0, 0, 0},
      {"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", "hdr: header has no terminating blank line", 0, 0, 0},
      {"#!RADIANCE\n\n-Y 1 +X 1\n", "hdr: missing the #? header signature", 0, 0, 0},
  };
  for (const Case& c : cases) {
    HdrHeader h;
    const char* error = nullptr;
    bool ok = hdr_parse_header(c.text, strlen(c.text), &h, &error);
    // Size and flags are checked only for rows without an expected error.
    if (c.error) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_STREQ(error, c.error) << c.text;
    } else {
      ASSERT_TRUE(ok) << c.text << error;
      EXPECT_EQ(h.width, c.w);
      EXPECT_EQ(h.height, c.h);
      EXPECT_EQ(h.hdr_flags, c.flags) << c.text;
    }
  }
  // Refused by decode, probed by the probe; image_free sizes float pixels at 16 bytes.
  const char* hdr = cases[0].text;
  ImageInfo info;
  EXPECT_EQ(image_decode(hdr, strlen(hdr), nullptr, &info), nullptr);
  EXPECT_STREQ(info.error, "image: Radiance HDR holds float pixels; decode it with image_decode_rgbaf32");
  ASSERT_TRUE(image_probe(hdr, strlen(hdr), 0, &info));
  EXPECT_EQ(info.width, 1024u);
  EXPECT_EQ(image_pixel_bytes(&info), 1024u * 512 * 16);
  // Changing the format alone takes the size from 8 MiB to 2 MiB, so an info whose format does not
  // match its pixels would make image_free work with the wrong size.
  info.format = IMAGE_FORMAT_PNG;
  EXPECT_EQ(image_pixel_bytes(&info), 1024u * 512 * 4);
}

// Every thread uses the build of its CPU level, lane or not.
TEST(ImageEntry, ThreadLevelSelection) {
  // Placeholders that each thread overwrites; join makes the write visible before the value is
  // read.
  u32 plain_level = 99, lane_level = 99;
  std::thread plain([&] { plain_level = image_thread_level(); });
  plain.join();
  EXPECT_EQ(plain_level, os_cpu_level());
  std::thread t([&] {
    ThreadContext ctx;
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(1), KB(64));
    tctx_set_current(&ctx);
    lane_level = image_thread_level();
    // The context lives on this lambda's stack, so it is detached before it goes out of scope.
    tctx_set_current(nullptr);
  });
  t.join();
  EXPECT_EQ(lane_level, os_cpu_level());
}

// Gives the same pixels for the same seed: a ramp of 3 per column plus noise of 0 to 31, in alpha
// as well. At width 67 the largest byte is 66 * 3 + 31 = 229, so none wraps.
std::vector<u8> noise_rgba(u32 w, u32 h, u32 seed) {
  std::vector<u8> px((size_t)w * h * 4);
  // The xorshift steps below turn zero into zero, so a seed that made this sum zero would give no
  // noise.
  u32 x = seed * 2654435761u + 1;
  for (size_t i = 0; i < px.size(); i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    px[i] = (u8)((i / 4 % w) * 3 + (x & 31));
  }
  return px;
}

// Encodes RGBA pixels in memory with libjpeg's default quality; alpha is not stored. The default
// error manager stays in place, so an encoding error ends the process.
std::vector<u8> jpeg_of(const std::vector<u8>& rgba, u32 w, u32 h, bool progressive) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from null makes jpeg_mem_dest allocate the buffer. It belongs to the caller and
  // outlives jpeg_destroy_compress, hence the free below.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  // Needs the input colour space already set, and must come before the progressive script, which
  // it would otherwise reset.
  jpeg_set_defaults(&c);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    JSAMPROW r = (JSAMPROW)rgba.data() + (size_t)c.next_scanline * w * 4;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<u8> out(mem, mem + size);
  free(mem);
  return out;
}

// The lossy form uses quality 80. The encoder allocates the output, which has to go back through
// WebPFree.
std::vector<u8> webp_of(const std::vector<u8>& rgba, u32 w, u32 h, bool lossless) {
  u8* mem = nullptr;
  size_t n = lossless ? WebPEncodeLosslessRGBA(rgba.data(), (int)w, (int)h, (int)w * 4, &mem)
                      : WebPEncodeRGBA(rgba.data(), (int)w, (int)h, (int)w * 4, 80, &mem);
  std::vector<u8> out(mem, mem + n);
  WebPFree(mem);
  return out;
}

// Writes 8-bit RGBA (colour type 6) with filter 0 on each row and the whole zlib stream in one
// IDAT chunk.
std::vector<u8> png_of(const std::vector<u8>& rgba, u32 w, u32 h, u8 interlace) {
  ItestPng png;
  png.signature();
  png.ihdr(w, h, 8, 6, interlace);
  std::vector<u8> raw;
  if (!interlace) {
    for (u32 y = 0; y < h; y++) {
      raw.push_back(0);
      raw.insert(raw.end(), rgba.begin() + (size_t)y * w * 4, rgba.begin() + (size_t)(y + 1) * w * 4);
    }
  } else {
    // Start and step of the seven Adam7 passes. For a 16 x 16 image the first pass takes columns 0
    // and 8 of rows 0 and 8: two rows of one filter byte plus 8 pixel bytes, 18 bytes in all.
    static const u32 x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const u32 dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    for (u32 p = 0; p < 7; p++) {
      // A pass without pixels adds nothing, not even filter bytes. At width 3, for example, the
      // second pass would start at column 4.
      if (x0[p] >= w || y0[p] >= h) continue;
      for (u32 y = y0[p]; y < h; y += dy[p]) {
        raw.push_back(0);
        for (u32 x = x0[p]; x < w; x += dx[p])
          raw.insert(raw.end(), rgba.begin() + ((size_t)y * w + x) * 4, rgba.begin() + ((size_t)y * w + x + 1) * 4);
      }
    }
  }
  png.chunk("IDAT", itest_zlib(raw));
  png.iend();
  return png.bytes;
}

// A driver called directly fills the whole info: with the format left as the caller's garbage
// (here HDR), image_free kept a buffer as four times its size, and the next decode of that size
// wrote past the end of it.
TEST(ImageEntry, DriversCalledDirectlySetTheFormatImageFreeSizes) {
  const u32 w = 20, h = 16;
  auto px = noise_rgba(w, h, 3);
  struct Case {
    std::vector<u8> file;
    ImageFormat format;
  } cases[] = {{png_of(px, w, h, 0), IMAGE_FORMAT_PNG},
               {jpeg_of(px, w, h, true), IMAGE_FORMAT_JPEG},
               {webp_of(px, w, h, true), IMAGE_FORMAT_WEBP}};
  for (const Case& c : cases) {
    ImageInfo info;
    memset(&info, 0, sizeof(info));
    // The wrong format is planted on purpose; the driver has to replace it.
    info.format = IMAGE_FORMAT_HDR;
    u8* got = c.format == IMAGE_FORMAT_PNG    ? png_decode(c.file.data(), c.file.size(), nullptr, &info)
              : c.format == IMAGE_FORMAT_JPEG ? jpeg_decode(c.file.data(), c.file.size(), nullptr, &info)
                                              : webp_decode(c.file.data(), c.file.size(), &info);
    ASSERT_NE(got, nullptr) << info.error;
    EXPECT_EQ(info.format, c.format);
    // 20 * 16 * 4 is 1280 bytes; with the HDR format left in place it would come out as 5120.
    EXPECT_EQ(image_pixel_bytes(&info), (u64)w * h * 4);
    image_free(got, &info);
  }
}

// A plain thread decodes files of every format through the entry, over and over, in kept memory
// that earlier decodes left dirty (same-size buffers move between formats, flips and
// orientations): every result is the one a decode into fresh pages gives. The kept memory is
// bounded and released on request.
TEST(ImageEntry, KeptMemoryGivesTheSamePixels) {
  std::vector<std::vector<u8>> files;
  for (u32 size : {0u, 1u}) {
    // The pixel buffers of all six files of one size are equally long, 1024 or 12060 bytes, which
    // lets one format take over a buffer another has used. 67 and 45 are not multiples of 8, so
    // the larger JPEG files also have partly filled blocks at the edges.
    u32 w = size ? 67 : 16, h = size ? 45 : 16;
    auto px = noise_rgba(w, h, size + 1);
    files.push_back(png_of(px, w, h, 0));
    // Another seed makes this image differ from its neighbours, so pixels left from a different
    // file would show up in the comparison.
    files.push_back(png_of(noise_rgba(w, h, size + 7), w, h, 1));
    files.push_back(jpeg_of(px, w, h, false));
    files.push_back(jpeg_of(px, w, h, true));
    files.push_back(webp_of(px, w, h, true));
    files.push_back(webp_of(px, w, h, false));
  }
  // Kept memory belongs to a thread, so decoding, releasing and reading the kept size all happen
  // inside this one. A failing ASSERT leaves only the lambda, and join still runs.
  std::thread t([&] {
    std::vector<std::vector<u8>> want;
    for (auto& f : files) {
      // Releasing before each reference decode keeps dirty memory from an earlier file out of the
      // expected pixels.
      image_thread_release();
      ImageInfo info;
      u8* px = image_decode(f.data(), f.size(), nullptr, &info);
      ASSERT_NE(px, nullptr) << info.error;
      want.emplace_back(px, px + image_pixel_bytes(&info));
      image_free(px, &info);
    }
    image_thread_release();
    EXPECT_EQ(image_thread_kept_bytes(), 0u);
    // A fixed start value repeats the same order of files on each run. The index below drops the
    // low 8 bits, since those of such a generator repeat after short cycles.
    u32 x = 12345;
    for (u32 round = 0; round < 60; round++) {
      x = x * 1103515245u + 12345u;
      size_t i = (x >> 8) % files.size();
      // Odd rounds ask for a flipped image.
      ImageDecodeOptions options = {0, (i32)(round & 1)};
      ImageInfo info;
      u8* px = image_decode(files[i].data(), files[i].size(), &options, &info);
      ASSERT_NE(px, nullptr) << info.error;
      std::vector<u8> got(px, px + image_pixel_bytes(&info));
      // Flips the copy back, so one set of expected pixels serves both kinds of round.
      if (options.flip_vertical) image_flip_vertical(got.data(), info.width, info.height);
      ASSERT_EQ(got, want[i]) << "file " << i << " round " << round;
      // Some results are held across the next decode, so buffers of one size are taken in turns.
      if (round % 3 == 0) {
        // The first result is still held, so this decode cannot reuse its buffer and a second one
        // of the same size comes into play.
        ImageInfo held_info;
        u8* held = image_decode(files[i].data(), files[i].size(), nullptr, &held_info);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(std::vector<u8>(held, held + image_pixel_bytes(&held_info)), want[i]);
        image_free(held, &held_info);
      }
      image_free(px, &info);
    }
    EXPECT_GT(image_thread_kept_bytes(), 0u);
    // The bound is 320 MiB.
    EXPECT_LE(image_thread_kept_bytes(), (u64)320 << 20);
    image_thread_release();
    EXPECT_EQ(image_thread_kept_bytes(), 0u);
  });
  t.join();
}

}  // namespace
