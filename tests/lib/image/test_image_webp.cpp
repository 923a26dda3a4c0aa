// WebP decoding against libwebp: files made with libwebp's encoder (the one cwebp drives) and the
// webp tools, pixels compared bit for bit with WebPDecodeRGBA (fancy upsampling, its default);
// the container's edge cases and every message of the WebP decoder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <functional>
#include <string>
#include <vector>

#include "image_test_util.h"
#include "lib/image/image.h"
#include "lib/image/image_webp.h"

namespace {

// Builds synthetic RGBA images, turns them into WebP bytes and checks what the decoder makes of
// them. Images travel as Rgba through lossless() or lossy() into encode(), and the bytes go to
// same_as_libwebp(), which decodes them twice and compares the results. Because the reference is
// the other decoder and not the source image, lossy settings are held to the same exact equality.
// The container test instead takes the image payload out of an encoded file, damages or rewraps it
// with chunk() and riff(), and expects a given message. The arena tests depend on blocks cached by
// the thread, so they empty that cache before counting.
struct Rgba {
  u32 w = 0, h = 0;
  // Rows are packed with no padding: pixel (x, y) starts at byte (y * w + x) * 4, and encode()
  // passes w * 4 as the stride.
  std::vector<u8> px;
};

// A linear congruential step modulo 2^32. The caller's state fully determines the sequence, so a
// given seed yields the same image on every run.
u32 rng_next(u32* s) {
  *s = *s * 1664525u + 1013904223u;
  // The low bits of such a generator have very short periods (bit 0 merely alternates), so the
  // lowest eight are dropped before callers reduce the value with %.
  return *s >> 8;
}

// Smooth gradients with noise; alpha: 0 opaque, 1 gradient, 2 a few levels.
Rgba make_photo(u32 w, u32 h, u32 seed, int alpha) {
  Rgba r{w, h, std::vector<u8>((u64)w * h * 4)};
  u32 s = seed;
  for (u32 y = 0; y < h; ++y)
    for (u32 x = 0; x < w; ++x) {
      u8* p = &r.px[((u64)y * w + x) * 4];
      u32 n = rng_next(&s) % 24;
      // Red ramps from 0 to 255 across the width; the divisor falls back to 1 when the image is
      // one pixel wide. Noise of up to 23 can push the sum past 255, and the mask wraps it: 255 +
      // 10 gives 9, which puts hard edges near the right side.
      p[0] = (u8)((x * 255 / (w > 1 ? w - 1 : 1) + n) & 0xff);
      p[1] = (u8)(((x + y) * 3 + (n >> 1)) & 0xff);
      // The division binds tighter than the XOR, so the vertical ramp is computed first and then
      // disturbed by a value that changes every 8 columns.
      p[2] = (u8)((y * 255 / (h > 1 ? h - 1 : 1) ^ (x >> 3)) & 0xff);
      // Mode 2 yields just 0, 85, 170 and 255 in blocks of 9 x 7 pixels. For x = 20, y = 8 the sum
      // is 2 + 1 = 3, so alpha is 255.
      p[3] = alpha == 0 ? 255 : alpha == 1 ? (u8)((x * 7 + y * 5) & 0xff) : (u8)(((x / 9 + y / 7) % 4) * 85);
    }
  return r;
}

// Blocks of colours from a palette of n entries.
Rgba make_palette(u32 w, u32 h, u32 n, u32 seed) {
  std::vector<u32> pal(n);
  u32 s = seed;
  // Each entry is copied into the pixels as a little-endian word, so its top byte is the alpha and
  // this makes the entry opaque.
  for (u32& c : pal) c = rng_next(&s) | 0xff000000u;
  // Clearing the top bit leaves entry 1 with alpha 127, so palettes of two or more colours have a
  // translucent entry while a palette of one stays opaque.
  if (n > 1) pal[1] &= 0x7fffffffu;
  Rgba r{w, h, std::vector<u8>((u64)w * h * 4)};
  for (u32 y = 0; y < h; ++y)
    for (u32 x = 0; x < w; ++x) {
      // Cells of 3 x 2 pixels share a base index, and about one pixel in five moves on to the next
      // entry. With n = 11, pixel (7, 5) has base (2 * 7 + 2 * 3) % 11 = 9 and becomes 10 when
      // shifted. With n = 1 the index is 0 everywhere.
      u32 c = pal[((x / 3) * 7 + (y / 2) * 3 + (rng_next(&s) % 5 == 0 ? 1 : 0)) % n];
      memcpy(&r.px[((u64)y * w + x) * 4], &c, 4);
    }
  return r;
}

// Runs setup on a default configuration, validates the result and encodes into memory. The checks
// are EXPECT and not ASSERT because gtest's fatal assertions need a function that returns void.
std::vector<u8> encode(const Rgba& img, const std::function<void(WebPConfig*)>& setup) {
  WebPConfig config;
  EXPECT_TRUE(WebPConfigInit(&config));
  setup(&config);
  EXPECT_TRUE(WebPValidateConfig(&config));
  WebPPicture pic;
  WebPPictureInit(&pic);
  // Must follow setup, which decides lossless, and precede the import, which converts to ARGB or
  // to YUV according to this flag. Importing as YUV would lose colour before a lossless encode.
  pic.use_argb = config.lossless;
  pic.width = (int)img.w;
  pic.height = (int)img.h;
  EXPECT_TRUE(WebPPictureImportRGBA(&pic, img.px.data(), (int)img.w * 4));
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  EXPECT_TRUE(WebPEncode(&config, &pic)) << "encoder error " << pic.error_code;
  // The bytes are copied out before the writer's buffer is cleared on the next line; the returned
  // vector owns its own memory.
  std::vector<u8> out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  WebPPictureFree(&pic);
  return out;
}

// The preset switches the configuration to lossless and sets method and quality from z (0 to 9).
// The extra callback runs after it, so a case can override what the preset chose.
std::vector<u8> lossless(const Rgba& img, int z, const std::function<void(WebPConfig*)>& more = nullptr) {
  return encode(img, [&](WebPConfig* c) {
    WebPConfigLosslessPreset(c, z);
    if (more) more(c);
  });
}

// Lossless stays off as WebPConfigInit left it. Quality and method are set before the callback, so
// a case can replace them, as "method 6" does.
std::vector<u8> lossy(const Rgba& img, float q, const std::function<void(WebPConfig*)>& more = nullptr) {
  return encode(img, [&](WebPConfig* c) {
    c->quality = q;
    c->method = 2;
    if (more) more(c);
  });
}

// Decodes with ours (image_decode) and libwebp; true when the RGBA bytes are equal.
::testing::AssertionResult same_as_libwebp(const std::vector<u8>& file) {
  int lw = 0, lh = 0;
  // A file that libwebp itself refuses counts as a failure, so this helper suits only files that
  // are meant to decode. The buffer belongs to libwebp and goes back through WebPFree.
  u8* ref = WebPDecodeRGBA(file.data(), file.size(), &lw, &lh);
  if (!ref) return ::testing::AssertionFailure() << "libwebp refused the file";
  ImageInfo info;
  u8* ours = image_decode(file.data(), file.size(), nullptr, &info);
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  // The order matters: the pixel loop takes its bounds from libwebp's size, so it may index our
  // buffer only once both sizes are known to agree.
  if (!ours) {
    result = ::testing::AssertionFailure() << "refused: " << info.error;
  } else if ((int)info.width != lw || (int)info.height != lh) {
    result = ::testing::AssertionFailure() << "size " << info.width << "x" << info.height;
  } else {
    for (u64 i = 0; i < (u64)lw * lh * 4; ++i)
      if (ours[i] != ref[i]) {
        // Turns the byte index back into a position. For a width of 100, byte 1030 is pixel 257,
        // which is x 57, y 2, channel 2.
        result = ::testing::AssertionFailure() << "first difference at pixel " << i / 4 << " (x " << (i / 4) % lw
                                               << ", y " << (i / 4) / lw << ") channel " << i % 4 << ": "
                                               << (int)ours[i] << " vs " << (int)ref[i];
        break;
      }
  }
  // The result already holds its message as text, so both buffers can be released before it is
  // returned.
  if (ours) image_free(ours, &info);
  WebPFree(ref);
  // With QX_WEBP_DUMP set to a directory, each mismatching file is saved there. The static counter
  // keeps several failures in one process from overwriting each other.
  if (!result && getenv("QX_WEBP_DUMP")) {
    static int dumped = 0;
    itest_write_file(std::string(getenv("QX_WEBP_DUMP")) + "/fail" + std::to_string(dumped++) + ".webp", file);
  }
  return result;
}

// The transforms (bit per type) and colour cache of a lossless file, read with the decoder's own
// stream reader.
void lossless_features(const std::vector<u8>& file, u32* transforms, bool* cache) {
  // Repeats the first steps of a lossless decode by hand so the decoder's state can be inspected
  // afterwards. The results are ORed into the caller's variables, which lets one pair collect what
  // a whole series of files used.
  WebpHeaders h = {};
  h.have_all_data = 1;
  i32 w, hh, a, n;
  ASSERT_EQ(webp_parse_headers(file.data(), file.size(), &w, &hh, &a, &n, &h), WEBP_STATUS_OK);
  ASSERT_TRUE(h.is_lossless);
  WebpArena arena = nullptr;
  // The decoder itself lives in the arena, so the single release at the end frees it together with
  // whatever it allocated through dec->arena.
  Vp8lDecoder* dec = (Vp8lDecoder*)webp_arena_alloc(&arena, sizeof(Vp8lDecoder));
  WebpIo io = {};
  dec->arena = &arena;
  dec->io = &io;
  ASSERT_TRUE(img_sse42::vp8l_alloc_scratch(dec));
  // The reader starts at the payload offset that the header parse found, past the container's own
  // headers.
  img_sse42::vp8l_bit_reader_init(&dec->br, file.data() + h.offset, file.size() - h.offset);
  i32 hint;
  // Reads from the same bit reader as the image stream, so it must come first to leave the reader
  // at the start of that stream. It also overwrites w and hh with the size from this header.
  ASSERT_TRUE(img_sse42::vp8l_read_header(&dec->br, &w, &hh, &hint));
  ASSERT_TRUE(img_sse42::vp8l_decode_image_stream(w, hh, true, dec, nullptr));
  *transforms |= dec->transforms_seen;
  *cache = *cache || dec->cache_size > 0;
  webp_arena_release(&arena);
}

TEST(ImageWebp, LosslessMatchesLibwebp) {
  // Collected over all cases: no single file has to use everything, but together they must set all
  // four transform bits (0xf) and use the colour cache at least once.
  u32 transforms = 0;
  bool cache = false;
  struct Case {
    const char* name;
    Rgba img;
    int z;
    std::function<void(WebPConfig*)> more;
  };
  std::vector<Case> cases;
  Rgba photo = make_photo(67, 43, 1, 1);
  for (int z = 0; z <= 9; ++z) cases.push_back({"photo z", photo, z, nullptr});
  cases.push_back({"near_lossless 60", make_photo(50, 31, 2, 0), 6, [](WebPConfig* c) { c->near_lossless = 60; }});
  cases.push_back({"exact", make_photo(41, 29, 3, 2), 6, [](WebPConfig* c) { c->exact = 1; }});
  // The counts surround the points where lossless WebP changes how many palette indices it packs
  // into a byte (up to 2, 4 and 16 colours), and end at the 256-entry limit. The width varies from
  // 37 to 41 with n, so packed rows often end in a partly filled byte.
  for (u32 n : {1u, 2u, 3u, 4u, 11u, 16u, 17u, 200u, 256u})
    cases.push_back({"palette", make_palette(37 + n % 5, 23, n, n), 6, nullptr});
  cases.push_back({"1x1", make_photo(1, 1, 4, 1), 6, nullptr});
  cases.push_back({"1x1 opaque", make_photo(1, 1, 5, 0), 0, nullptr});
  cases.push_back({"odd 17x3", make_photo(17, 3, 6, 1), 5, nullptr});
  cases.push_back({"odd 3x17", make_palette(3, 17, 5, 7), 5, nullptr});
  // 16383 is the largest side libwebp encodes; this case and the next reach it once in each
  // direction with very little data in the other.
  cases.push_back({"16383 wide", make_photo(16383, 3, 8, 2), 1, nullptr});
  cases.push_back({"16383 tall", make_palette(2, 16383, 3, 9), 1, nullptr});
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.z) + " " + std::to_string(c.img.w) + "x" +
                 std::to_string(c.img.h));
    // Each file serves twice: for the pixel comparison, and for the record of which features the
    // encoder picked.
    std::vector<u8> file = lossless(c.img, c.z, c.more);
    EXPECT_TRUE(same_as_libwebp(file));
    lossless_features(file, &transforms, &cache);
  }
  // The encoder chose every transform and the colour cache somewhere in the matrix.
  EXPECT_EQ(transforms, 0xfu);
  EXPECT_TRUE(cache);
}

TEST(ImageWebp, LosslessTallImageShiftsTheWindow) {
  // 512 x 16383 (the encoder's largest height): the row window of 4,150 rows shifts three times;
  // long copies span rows.
  Rgba img = make_palette(512, 16383, 40, 11);
  // Rows 5000 to 5099 become copies of rows 2000 to 2099. The two ranges don't overlap, so memcpy
  // is valid and no copied row feeds another.
  for (u32 y = 5000; y < 5100; ++y) memcpy(&img.px[(u64)y * 512 * 4], &img.px[(u64)(y - 3000) * 512 * 4], 512 * 4);
  EXPECT_TRUE(same_as_libwebp(lossless(img, 0)));
  // 9,000 rows pass the 4,150-row window more than twice, this time with noisy gradients and
  // varying alpha in place of a palette.
  Rgba photo = make_photo(512, 9000, 12, 1);
  EXPECT_TRUE(same_as_libwebp(lossless(photo, 0)));
}

TEST(ImageWebp, LossyMatchesLibwebp) {
  struct Case {
    std::string name;
    Rgba img;
    float q;
    std::function<void(WebPConfig*)> more;
  };
  std::vector<Case> cases;
  Rgba photo = make_photo(83, 61, 21, 0);
  // Covers both ends of the quality range, 0 and 100, since quality drives the quantizer and with
  // it the size of the coefficients.
  for (float q : {0.f, 10.f, 30.f, 50.f, 75.f, 90.f, 100.f}) cases.push_back({"q", photo, q, nullptr});
  cases.push_back({"filter off", photo, 60, [](WebPConfig* c) { c->filter_strength = 0; }});
  cases.push_back({"simple", photo, 60, [](WebPConfig* c) {
                     c->filter_type = 0;
                     c->filter_strength = 60;
                   }});
  // The sharpness is captured by value because the lambda runs much later, from the loop over
  // cases, when this loop variable no longer exists. The segment and partition cases below do the
  // same.
  for (int sharp = 0; sharp <= 7; ++sharp)
    cases.push_back({"strong sharpness " + std::to_string(sharp), photo, 40, [sharp](WebPConfig* c) {
                       c->filter_type = 1;
                       c->filter_strength = 70;
                       c->filter_sharpness = sharp;
                     }});
  for (int seg = 1; seg <= 4; ++seg)
    cases.push_back({"segments " + std::to_string(seg), photo, 50, [seg](WebPConfig* c) {
                       c->segments = seg;
                       c->sns_strength = 80;
                     }});
  // The setting is a base-2 logarithm, so 0 to 3 means 1, 2, 4 and 8 token partitions. The height
  // of 150 gives 10 macroblock rows, enough for each of the 8 partitions to receive at least one.
  for (int parts = 0; parts <= 3; ++parts)
    cases.push_back({"partitions " + std::to_string(1 << parts), make_photo(70, 150, 22, 0), 80,
                     [parts](WebPConfig* c) { c->partitions = parts; }});
  // Sizes on both sides of the 16-pixel macroblock, square and oblong: s = 1 gives 1x1 and 1x17, s
  // = 17 gives 17x17 and 17x1. Odd sizes also exercise the chroma upsampling at the right and
  // bottom edges.
  for (u32 s = 1; s <= 17; ++s) {
    cases.push_back({"size", make_photo(s, s, 30 + s, 0), 70, nullptr});
    cases.push_back({"size", make_photo(s, 18 - s, 30 + s, 0), 70, nullptr});
  }
  cases.push_back({"method 6", photo, 85, [](WebPConfig* c) { c->method = 6; }});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name + " q" + std::to_string((int)c.q) + " " + std::to_string(c.img.w) + "x" +
                 std::to_string(c.img.h));
    EXPECT_TRUE(same_as_libwebp(lossy(c.img, c.q, c.more)));
  }
}

TEST(ImageWebp, LossyLargeFrame) {
  // The frame has 256 x 188 macroblocks, the last row only half covered by the 3,000 pixel rows.
  // Method 0, libwebp's fastest, replaces the default of lossy().
  EXPECT_TRUE(same_as_libwebp(lossy(make_photo(4096, 3000, 40, 0), 75, [](WebPConfig* c) { c->method = 0; })));
}

TEST(ImageWebp, AlphaMatchesLibwebp) {
  struct Case {
    std::string name;
    Rgba img;
    std::function<void(WebPConfig*)> more;
  };
  std::vector<Case> cases;
  // Both shared images contain alpha below 255. That matters because libwebp leaves out the alpha
  // plane of a fully opaque picture, and the has_alpha check below would then fail.
  Rgba img = make_photo(45, 37, 50, 1);
  Rgba levels = make_photo(60, 33, 51, 2);
  // Method 0 stores the alpha plane raw and 1 codes it losslessly. Crossed with the three filter
  // settings and two images this makes 12 cases.
  for (int method = 0; method <= 1; ++method)
    for (int filter = 0; filter <= 2; ++filter) {
      std::string name = "method " + std::to_string(method) + " filter " + std::to_string(filter);
      auto cfg = [method, filter](WebPConfig* c) {
        c->alpha_compression = method;
        c->alpha_filtering = filter;
      };
      cases.push_back({name, img, cfg});
      cases.push_back({name + " levels", levels, cfg});
    }
  // An alpha quality below 100 lets the encoder reduce the number of alpha levels, so the decoded
  // alpha can differ from the source; the comparison stays exact because both decoders read the
  // same reduced plane.
  cases.push_back({"alpha_q 30", img, [](WebPConfig* c) { c->alpha_quality = 30; }});
  cases.push_back({"alpha_q 70 levels", levels, [](WebPConfig* c) { c->alpha_quality = 70; }});
  cases.push_back({"window shifts 4096x200", make_photo(4096, 200, 52, 1), nullptr});
  cases.push_back({"window shifts raw", make_photo(4096, 200, 53, 1), [](WebPConfig* c) {
                     c->alpha_compression = 0;
                     c->alpha_filtering = 2;
                   }});
  cases.push_back({"window shifts paletted", make_photo(1500, 300, 54, 2), [](WebPConfig* c) {
                     c->alpha_filtering = 1;
                   }});
  cases.push_back({"inside the window 64x40", make_photo(64, 40, 55, 1), nullptr});
  // The single pixel has alpha (0 * 7 + 0 * 5) = 0, so even this image keeps an alpha plane; in
  // the 2x1 case the values are 0 and 7.
  cases.push_back({"1x1", make_photo(1, 1, 56, 1), nullptr});
  cases.push_back({"2x1", make_photo(2, 1, 56, 1), nullptr});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<u8> file = lossy(c.img, 70, c.more);
    ImageInfo info;
    ASSERT_TRUE(image_probe(file.data(), file.size(), 0, &info));
    EXPECT_EQ(info.has_alpha, 1u);
    EXPECT_TRUE(same_as_libwebp(file));
  }
}

TEST(ImageWebp, AllCpuLevelsAgree) {
  // One file per codec, both from images with varying alpha, so the lossy one also takes the alpha
  // plane through each level.
  std::vector<std::vector<u8>> files = {lossless(make_photo(99, 70, 60, 1), 6), lossy(make_photo(99, 70, 61, 1), 75)};
  for (const std::vector<u8>& f : files) {
    WebpFeatures feat;
    const char* msg = nullptr;
    ASSERT_TRUE(webp_get_features(f.data(), f.size(), &feat, &msg));
    std::vector<u8> first;
    for (u32 level = 0; level < 3; ++level) {
      // A fresh zeroed buffer for each level, so a pixel that one level failed to write can't be
      // hidden by an earlier level's output.
      std::vector<u8> px((u64)feat.width * feat.height * 4);
      WebpOutput out = {};
      out.pixels = px.data();
      out.stride = (u64)feat.width * 4;
      // Goes through the level's own function table instead of image_decode, which takes no level.
      // Level 0 provides the reference that levels 1 and 2 must equal.
      ASSERT_TRUE(image_level_ops(level)->webp_decode_into(f.data(), f.size(), &out, &msg)) << msg;
      if (level == 0)
        first = px;
      else
        EXPECT_EQ(px, first) << "level " << level;
    }
  }
}

std::string tool_dir() { return itest_temp_dir("webp"); }

TEST(ImageWebp, ExtendedAndAnimatedFiles) {
  std::string dir = tool_dir();
  Rgba img = make_photo(40, 30, 70, 1);
  std::vector<u8> plain_lossy = lossy(img, 80), plain_lossless = lossless(img, 4);
  itest_write_file(dir + "/a.webp", plain_lossy);
  itest_write_file(dir + "/b.webp", plain_lossless);
  // The 11 bytes are an odd length on purpose of the format's padding rule: each metadata chunk
  // made from them needs a pad byte that the decoder must step over.
  itest_write_file(dir + "/meta.bin", std::vector<u8>{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0});
  // Each command reads the file the previous one wrote, and && stops the chain at the first
  // failure. File a gains ICC, EXIF and XMP in turn, file b just EXIF and XMP.
  ASSERT_EQ(itest_run("cd '" + dir +
                      "' && webpmux -set icc meta.bin a.webp -o a_icc.webp >/dev/null 2>&1 && webpmux -set exif "
                      "meta.bin a_icc.webp -o a_ext.webp >/dev/null 2>&1 && webpmux -set xmp meta.bin a_ext.webp -o "
                      "a_all.webp >/dev/null 2>&1 && webpmux -set exif meta.bin b.webp -o b_ext.webp >/dev/null "
                      "2>&1 && webpmux -set xmp meta.bin b_ext.webp -o b_all.webp >/dev/null 2>&1"),
            0);
  for (const char* pair : {"a", "b"}) {
    std::vector<u8> plain = itest_read_file(dir + "/" + pair + ".webp");
    std::vector<u8> ext = itest_read_file(dir + "/" + pair + "_all.webp");
    ASSERT_GT(ext.size(), plain.size());
    ImageInfo i1, i2;
    u8* p1 = image_decode(plain.data(), plain.size(), nullptr, &i1);
    u8* p2 = image_decode(ext.data(), ext.size(), nullptr, &i2);
    ASSERT_TRUE(p1 && p2) << (i2.error ? i2.error : "");
    // Metadata must not affect the picture: the extended file has to give the same 4,800 bytes as
    // the plain one.
    EXPECT_EQ(memcmp(p1, p2, 40 * 30 * 4), 0) << pair;
    EXPECT_EQ(i2.has_alpha, 1u);
    image_free(p1, &i1);
    image_free(p2, &i2);
  }
  // An animation: probed with its canvas, refused by the decoder.
  itest_write_file(dir + "/f1.webp", lossless(make_photo(30, 20, 71, 0), 1));
  itest_write_file(dir + "/f2.webp", lossless(make_photo(30, 20, 72, 0), 1));
  // The two frames come from different seeds, so their pixels differ and the animation has real
  // content in both.
  ASSERT_EQ(itest_run("cd '" + dir + "' && img2webp -lossless f1.webp f2.webp -o anim.webp >/dev/null 2>&1"), 0);
  std::vector<u8> anim = itest_read_file(dir + "/anim.webp");
  ImageInfo info;
  ASSERT_TRUE(image_probe(anim.data(), anim.size(), 0, &info));
  EXPECT_EQ(info.width, 30u);
  EXPECT_EQ(info.height, 20u);
  EXPECT_EQ(info.animated, 1u);
  // Probing and decoding part ways here: the probe succeeds with the canvas size, while the
  // decoder returns null and leaves its reason in info.error.
  EXPECT_EQ(image_decode(anim.data(), anim.size(), nullptr, &info), nullptr);
  EXPECT_STREQ(info.error, "webp: animated WebP is not supported");
  itest_run("rm -rf '" + dir + "'");
}

// Little helpers to build containers by hand.
void put32(std::vector<u8>* v, u32 x) {
  // Least significant byte first, as RIFF requires: 0x12345678 is appended as 78 56 34 12.
  for (int i = 0; i < 4; ++i) v->push_back((u8)(x >> (8 * i)));
}
// The size field counts the payload without its pad byte: 3 bytes of data give a field of 3 but
// take 8 + 3 + 1 = 12 bytes in the file. A size_field of 0 or more is written as given, which
// allows a length that disagrees with the data. The tag must have at least four characters.
void chunk(std::vector<u8>* v, const char* tag, const std::vector<u8>& data, i64 size_field = -1) {
  v->insert(v->end(), tag, tag + 4);
  put32(v, size_field >= 0 ? (u32)size_field : (u32)data.size());
  v->insert(v->end(), data.begin(), data.end());
  if (data.size() & 1) v->push_back(0);
}
// The RIFF length leaves out the first 8 bytes but includes the "WEBP" tag, hence body size + 4.
// As in chunk(), size_field replaces it when it isn't negative.
std::vector<u8> riff(const std::vector<u8>& body, i64 size_field = -1) {
  std::vector<u8> v = {'R', 'I', 'F', 'F'};
  put32(&v, size_field >= 0 ? (u32)size_field : (u32)(body.size() + 4));
  v.insert(v.end(), {'W', 'E', 'B', 'P'});
  v.insert(v.end(), body.begin(), body.end());
  return v;
}
// Builds the 10-byte payload: flags, three zero bytes, then width - 1 and height - 1 as 24-bit
// little-endian values. A 20 x 10 canvas ends in 19 0 0 9 0 0. Both sides must be at least 1, or
// the subtraction wraps.
std::vector<u8> vp8x(u8 flags, u32 w, u32 h) {
  std::vector<u8> d = {flags, 0, 0, 0};
  for (u32 v : {w - 1, h - 1})
    for (int i = 0; i < 3; ++i) d.push_back((u8)(v >> (8 * i)));
  return d;
}
// The image chunk (tag, payload) of a simple-format file.
std::pair<std::string, std::vector<u8>> image_chunk(const std::vector<u8>& file) {
  // The first chunk's tag follows the 12-byte RIFF header, its size is at 16 and its payload at
  // 20. An extended file would yield its VP8X chunk here, so callers check the tag.
  std::string tag(file.begin() + 12, file.begin() + 16);
  u32 size = file[16] | file[17] << 8 | file[18] << 16 | (u32)file[19] << 24;
  return {tag, std::vector<u8>(file.begin() + 20, file.begin() + 20 + size)};
}

TEST(ImageWebp, ContainerEdgesAndMessages) {
  // Opaque, so libwebp writes a simple file whose first chunk is the frame itself. The lossless
  // image below does have alpha, which VP8L carries inside its own stream.
  Rgba img = make_photo(20, 10, 80, 0);
  std::pair<std::string, std::vector<u8>> lchunk = image_chunk(lossy(img, 80));
  std::pair<std::string, std::vector<u8>> xchunk = image_chunk(lossless(make_photo(20, 10, 81, 1), 3));
  ASSERT_EQ(lchunk.first, "VP8 ");
  ASSERT_EQ(xchunk.first, "VP8L");
  const std::vector<u8>& lpay = lchunk.second;
  const std::vector<u8>& xpay = xchunk.second;
  std::vector<u8> plain = riff([&] {
    std::vector<u8> b;
    chunk(&b, "VP8 ", lpay);
    return b;
  }());
  ImageInfo ref_info;
  // Kept until after the table of bad files: it supplies the expected colours for the alpha cases
  // that follow.
  u8* ref = image_decode(plain.data(), plain.size(), nullptr, &ref_info);
  ASSERT_TRUE(ref) << ref_info.error;

  // Extended file: odd-sized unknown chunk (pad byte), two ALPH chunks (the second is used).
  std::vector<u8> alph_bad = {0x03, 1, 2};  // method 3: refused if used
  // One header byte plus one alpha value for each of the 20 x 10 pixels.
  std::vector<u8> alph_good(1 + 200, 0);
  alph_good[0] = 0;  // raw, no filter
  // Every pixel gets a different alpha, 0 to 199, so a shifted or swapped row can't pass
  // unnoticed.
  for (int i = 0; i < 200; ++i) alph_good[1 + i] = (u8)i;
  std::vector<u8> body;
  chunk(&body, "VP8X", vp8x(0x10, 20, 10));
  chunk(&body, "ABCD", {1, 2, 3});
  chunk(&body, "ALPH", alph_bad);
  chunk(&body, "ALPH", alph_good);
  chunk(&body, "VP8 ", lpay);
  std::vector<u8> ext = riff(body);
  ImageInfo info;
  u8* px = image_decode(ext.data(), ext.size(), nullptr, &info);
  ASSERT_TRUE(px) << info.error;
  EXPECT_EQ(info.has_alpha, 1u);
  for (int i = 0; i < 200; ++i) {
    // Alpha must come from the second ALPH chunk, while the three colour bytes must match the file
    // decoded without any alpha.
    EXPECT_EQ(px[4 * i + 3], (u8)i);
    EXPECT_EQ(memcmp(px + 4 * i, ref + 4 * i, 3), 0);
  }
  image_free(px, &info);

  // VP8X alpha flag without ALPH: has_alpha 1, every A byte 255.
  body.clear();
  chunk(&body, "VP8X", vp8x(0x10, 20, 10));
  chunk(&body, "VP8 ", lpay);
  std::vector<u8> flag_only = riff(body);
  px = image_decode(flag_only.data(), flag_only.size(), nullptr, &info);
  ASSERT_TRUE(px);
  EXPECT_EQ(info.has_alpha, 1u);
  // The reference image is opaque, so comparing all four channels also proves that every alpha
  // byte is 255.
  EXPECT_EQ(memcmp(px, ref, 20 * 10 * 4), 0);
  image_free(px, &info);

  // Lossless: has_alpha from the VP8L header whatever VP8X says.
  body.clear();
  chunk(&body, "VP8X", vp8x(0x00, 20, 10));
  chunk(&body, "VP8L", xpay);
  std::vector<u8> ll = riff(body);
  ASSERT_TRUE(image_probe(ll.data(), ll.size(), 0, &info));
  EXPECT_EQ(info.has_alpha, 1u);
  WebpFeatures feat;
  const char* msg;
  ASSERT_TRUE(webp_get_features(ll.data(), ll.size(), &feat, &msg));
  EXPECT_EQ(feat.is_lossless, 1);

  // Animated VP8X: features without looking at the frames.
  body.clear();
  // Sets the animation and alpha flags. No frame chunk follows, so the features have to come from
  // this header alone.
  chunk(&body, "VP8X", vp8x(0x02 | 0x10, 300, 200));
  chunk(&body, "ANIM", std::vector<u8>(6, 0));
  std::vector<u8> anim = riff(body);
  ASSERT_TRUE(webp_get_features(anim.data(), anim.size(), &feat, &msg));
  EXPECT_EQ(feat.width, 300);
  EXPECT_EQ(feat.height, 200);
  EXPECT_EQ(feat.has_animation, 1);
  EXPECT_EQ(feat.is_lossless, 0);

  // Edits a copy of the frame payload and wraps it again, so chunk and RIFF lengths match the
  // edited data and just the damage inside the frame is tested.
  auto frame_with = [&](std::function<void(std::vector<u8>*)> edit) {
    std::vector<u8> p = lpay;
    edit(&p);
    std::vector<u8> b;
    chunk(&b, "VP8 ", p);
    return riff(b);
  };
  auto truncated_ext = [&] {
    std::vector<u8> b;
    chunk(&b, "VP8X", vp8x(0, 20, 10));
    chunk(&b, "EXIF", std::vector<u8>(100, 0));
    chunk(&b, "VP8 ", lpay);
    std::vector<u8> f = riff(b);
    // Keeps 80 bytes: the 12-byte RIFF header, the 18-byte VP8X chunk, then the EXIF header and 42
    // of its 100 bytes. The frame is gone, yet the probe is expected to answer from VP8X.
    f.resize(18 + 12 + 50);
    return f;
  }();
  std::vector<u8> short_chunk = plain;
  // The length fields still describe the full file, so the chunk claims 10 bytes more than are
  // present.
  short_chunk.resize(plain.size() - 10);
  std::vector<u8> canvas_mismatch = [&] {
    std::vector<u8> b;
    chunk(&b, "VP8X", vp8x(0, 21, 10));
    chunk(&b, "VP8 ", lpay);
    return riff(b);
  }();
  std::vector<u8> vp8x_size = [&] {
    std::vector<u8> b;
    std::vector<u8> d = vp8x(0, 20, 10);
    // Two extra bytes make the payload 12 long, and chunk() records that size, so the container
    // stays consistent except for the wrong VP8X length.
    d.push_back(0);
    d.push_back(0);
    chunk(&b, "VP8X", d);
    chunk(&b, "VP8 ", lpay);
    return riff(b);
  }();
  std::vector<u8> alph_header_only = [&] {
    std::vector<u8> b;
    chunk(&b, "VP8X", vp8x(0x10, 20, 10));
    chunk(&b, "ALPH", {0x00});
    chunk(&b, "VP8 ", lpay);
    return riff(b);
  }();
  auto alph_with = [&](std::vector<u8> a) {
    std::vector<u8> b;
    chunk(&b, "VP8X", vp8x(0x10, 20, 10));
    chunk(&b, "ALPH", a);
    chunk(&b, "VP8 ", lpay);
    return riff(b);
  };
  std::vector<u8> raw_short(200, 0);  // header byte + 199 values: one short
  std::vector<u8> bad_lossless = xpay;
  // The first five bytes, the VP8L signature and the size, alpha and version bits, stay intact.
  // The probe therefore succeeds and the fault shows up only when the stream is decoded.
  for (u64 i = 5; i < bad_lossless.size(); ++i) bad_lossless[i] = 0xff;
  std::vector<u8> bad_ll_file = riff([&] {
    std::vector<u8> b;
    chunk(&b, "VP8L", bad_lossless);
    return b;
  }());
  std::vector<u8> alph_lossless_bad(40, 0xff);
  // The low bits select method 1, lossless coding, with no filter; the 39 bytes of 0xFF after it
  // are the stream that must be refused.
  alph_lossless_bad[0] = 0x01;

  // A lossless-coded alpha plane whose pixel data is cut after its codes.
  std::vector<u8> alph_cut = [&] {
    std::vector<u8> f = lossy(make_photo(64, 64, 82, 1), 70, [](WebPConfig* c) { c->alpha_filtering = 0; });
    std::vector<u8> b;
    // Walks the chunks of the encoded file after its RIFF header and copies each into a new body,
    // shortening ALPH on the way.
    for (u64 at = 12; at + 8 <= f.size();) {
      std::string tag(f.begin() + (i64)at, f.begin() + (i64)at + 4);
      u32 size = f[at + 4] | f[at + 5] << 8 | f[at + 6] << 16 | (u32)f[at + 7] << 24;
      std::vector<u8> data(f.begin() + (i64)at + 8, f.begin() + (i64)(at + 8 + size));
      // chunk() writes the reduced size, so the container remains well formed and the alpha stream
      // is what ends early.
      if (tag == "ALPH") data.resize(data.size() - 3);
      chunk(&b, tag.c_str(), data);
      // Skips the 8-byte chunk header, the payload and the pad byte of an odd size: a size of 7
      // advances by 16.
      at += 8 + size + (size & 1);
    }
    return riff(b);
  }();

  struct Case {
    const char* name;
    std::vector<u8> file;
    // Says whether image_probe accepts the file. image_decode must refuse all of them, so true
    // marks damage that lies beyond what the probe reads.
    bool probe_ok;
    const char* error;  // of image_decode
  } cases[] = {
      {"riff size past the end", riff(plain.size() > 0 ? std::vector<u8>(plain.begin() + 12, plain.end()) : plain,
                                      (i64)plain.size() + 100),
       true, "webp: truncated file"},
      {"chunk past the end", short_chunk, true, "webp: truncated file"},
      {"extended chunks past the end", truncated_ext, true, "webp: truncated file"},
      {"canvas differs from frame", canvas_mismatch, false, "webp: corrupt or unsupported header"},
      {"VP8X size 12", vp8x_size, false, "webp: corrupt or unsupported header"},
      {"show frame clear", frame_with([](std::vector<u8>* p) { (*p)[0] &= ~0x10; }), false,
       "webp: corrupt or unsupported header"},
      {"version 4", frame_with([](std::vector<u8>* p) { (*p)[0] = (u8)(((*p)[0] & ~0x0e) | (4 << 1)); }), false,
       "webp: corrupt or unsupported header"},
      {"inter frame", frame_with([](std::vector<u8>* p) { (*p)[0] |= 1; }), false,
       "webp: corrupt or unsupported header"},
      {"zero width", frame_with([](std::vector<u8>* p) { (*p)[6] = 0, (*p)[7] = 0; }), false,
       "webp: corrupt or unsupported header"},
      {"first partition too long", frame_with([](std::vector<u8>* p) {
         // The key frame header takes 10 bytes, so size - 10 bytes remain and this asks for one
         // more: a payload of 300 leaves 290 and claims 291.
         u32 len = (u32)p->size() - 10 + 1;
         // The 3-byte frame tag holds the first partition's length above its low five bits; those
         // hold the frame type, version and show flag and are kept.
         u32 bits = ((*p)[0] & 0x1f) | len << 5;
         (*p)[0] = (u8)bits, (*p)[1] = (u8)(bits >> 8), (*p)[2] = (u8)(bits >> 16);
       }),
       true, "webp: bad VP8 partition length"},
      {"first partition starts 0xFF", frame_with([](std::vector<u8>* p) { (*p)[10] = 0xff; }), true,
       "webp: cannot initialize VP8 bit reader"},
      {"token data cut", frame_with([](std::vector<u8>* p) { p->erase(p->begin() + (i64)(p->size() * 2 / 3), p->end()); }), true,
       "webp: premature end of VP8 data"},
      {"partition 0 cut", frame_with([](std::vector<u8>* p) {
         // Reads the partition length back from the tag and cuts the payload right after that
         // partition, leaving nothing for the token data.
         u32 bits = (*p)[0] | (*p)[1] << 8 | (*p)[2] << 16;
         p->resize(10 + (bits >> 5));
       }),
       true, "webp: cannot parse VP8 partitions"},
      {"empty first partition", frame_with([](std::vector<u8>* p) {
         u32 bits = (*p)[0] & 0x1f;
         (*p)[0] = (u8)bits, (*p)[1] = 0, (*p)[2] = 0;
       }),
       true, "webp: cannot parse VP8 segment header"},
      {"first partition ends in the filter header", frame_with([](std::vector<u8>* p) {
         // Declares a first partition of two bytes, both zeroed below, so the segment header can
         // be read but the filter header runs out of data.
         u32 bits = ((*p)[0] & 0x1f) | 2u << 5;
         (*p)[0] = (u8)bits, (*p)[1] = (u8)(bits >> 8), (*p)[2] = (u8)(bits >> 16);
         (*p)[10] = 0, (*p)[11] = 0;
       }),
       true, "webp: cannot parse VP8 filter header"},
      {"ALPH lossless data cut", alph_cut, true, "webp: could not decode alpha data"},
      {"partition 0 runs out", frame_with([](std::vector<u8>* p) {
         // With 24 bytes the partition outlasts the headers that the two cases above stop in, so
         // the expected message is the later one about partition 0 itself.
         u32 bits = ((*p)[0] & 0x1f) | 24u << 5;
         (*p)[0] = (u8)bits, (*p)[1] = (u8)(bits >> 8), (*p)[2] = (u8)(bits >> 16);
         (*p)[10 + 24] = 0;
       }),
       true, "webp: premature end of VP8 partition 0"},
      {"ALPH header only", alph_header_only, true, "webp: alpha decoder initialization failed"},
      {"ALPH method 2", alph_with({0x02, 0, 0, 0}), true, "webp: alpha decoder initialization failed"},
      {"ALPH pre-processing 2", alph_with({0x20, 0, 0, 0}), true, "webp: alpha decoder initialization failed"},
      {"ALPH reserved bit", alph_with({0x40, 0, 0, 0}), true, "webp: alpha decoder initialization failed"},
      {"ALPH raw one byte short", alph_with(raw_short), true, "webp: alpha decoder initialization failed"},
      {"ALPH lossless garbage", alph_with(alph_lossless_bad), true, "webp: alpha decoder initialization failed"},
      {"VP8L garbage", bad_ll_file, true, "webp: corrupt VP8L data"},
      {"eleven bytes", std::vector<u8>(plain.begin(), plain.begin() + 11), false, "webp: truncated file"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageInfo pi;
    EXPECT_EQ(image_probe(c.file.data(), c.file.size(), 0, &pi), c.probe_ok) << (pi.error ? pi.error : "");
    // Every case reuses info, which is fine because a refused decode leaves no pixels to free; the
    // free below runs only if a file decodes unexpectedly.
    u8* p = image_decode(c.file.data(), c.file.size(), nullptr, &info);
    EXPECT_EQ(p, nullptr);
    // The message is compared only for files of at least 12 bytes that start with RIFF. The
    // eleven-byte case thus checks the refusal but not the text in its table row.
    if (c.file.size() >= 12 && memcmp(c.file.data(), "RIFF", 4) == 0) {
      EXPECT_STREQ(info.error, c.error);
    }
    if (p) image_free(p, &info);
  }
  image_free(ref, &ref_info);

  // The decode-mode walk reports a malformed header with its own message.
  {
    // Sized for the 21 x 10 canvas that the mismatching VP8X declares, not for the 20 x 10 frame
    // inside it.
    std::vector<u8> px(21 * 10 * 4);
    WebpOutput out = {};
    out.pixels = px.data();
    out.stride = 21 * 4;
    const char* m = nullptr;
    EXPECT_FALSE(image_level_ops(0)->webp_decode_into(canvas_mismatch.data(), canvas_mismatch.size(), &out, &m));
    EXPECT_STREQ(m, "webp: corrupt or unsupported header");
  }

  // A token partition whose first byte is 0xFF decodes (libwebp decodes it too).
  std::vector<u8> token_ff = frame_with([](std::vector<u8>* p) {
    // The encoder's default is a single token partition, which needs no size table, so its first
    // byte directly follows the first partition. A partition length of 50 puts it at 10 + 50 = 60.
    u32 bits = (*p)[0] | (*p)[1] << 8 | (*p)[2] << 16;
    (*p)[10 + (bits >> 5)] = 0xff;
  });
  EXPECT_TRUE(same_as_libwebp(token_ff));
}

TEST(ImageWebp, ArenaBlocks) {
  webp_arena_cache_release();  // fresh blocks only
  WebpArena arena = nullptr;
  // The order of requests is the test: each expected address depends on how much of the head block
  // the earlier calls used.
  u8* a = (u8*)webp_arena_alloc(&arena, 100);
  WebpArenaBlock* head = arena;
  u8* b = (u8*)webp_arena_alloc(&arena, 1);
  EXPECT_EQ(b, a + 128);  // rounded to 64 bytes
  EXPECT_EQ((u8*)webp_arena_alloc(&arena, WEBP_ARENA_LARGE), b + 64);  // fits in the head
  u8* big = (u8*)webp_arena_alloc(&arena, WEBP_ARENA_LARGE);           // does not
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(arena, head);  // a large block goes behind the head
  EXPECT_EQ(head->next->capacity, WEBP_ARENA_LARGE + 64);
  EXPECT_EQ((u8*)webp_arena_alloc(&arena, 64), b + 64 + WEBP_ARENA_LARGE);  // the head serves small requests
  EXPECT_EQ(((uintptr_t)big) % 64, 0u);
  big[WEBP_ARENA_LARGE - 1] = 1;
  // At 64 bytes below WEBP_ARENA_LARGE the request no longer counts as large, so the new block
  // becomes the head instead of going behind it.
  EXPECT_NE(webp_arena_alloc(&arena, WEBP_ARENA_LARGE - 64), nullptr);  // no room: a new head
  EXPECT_NE(arena, head);
  // One byte more than 4 GiB is refused with null, and the arena can still be released normally
  // afterwards.
  EXPECT_EQ(webp_arena_alloc(&arena, 0x100000001ull), nullptr);
  webp_arena_release(&arena);
  EXPECT_EQ(arena, nullptr);
}

// Released blocks stay with the thread and come back to its next arena zeroed; the thread gives
// them up on request.
TEST(ImageWebp, ArenaBlocksAreKeptAndComeBackZeroed) {
  // Blocks left by earlier tests on this thread would change the byte counts and addresses
  // expected below.
  webp_arena_cache_release();
  WebpArena arena = nullptr;
  u8* small = (u8*)webp_arena_alloc(&arena, 1000);
  u8* large = (u8*)webp_arena_alloc(&arena, 3 * WEBP_ARENA_LARGE);
  ASSERT_TRUE(small && large);
  // Fills both areas with nonzero patterns, so leftover contents would show when the blocks come
  // back.
  memset(small, 0xAB, 1000);
  memset(large, 0xCD, 3 * WEBP_ARENA_LARGE);
  webp_arena_release(&arena);
  // The small request occupied a standard block, the large one a block of its own size plus 64
  // bytes; both capacities are counted in full.
  EXPECT_EQ(webp_arena_cache_bytes(), WEBP_ARENA_BLOCK + 3 * WEBP_ARENA_LARGE + 64);
  u8* small2 = (u8*)webp_arena_alloc(&arena, 2000);
  // Asks for 4,096 bytes less than before and must still get the same block, so reuse doesn't need
  // an exact size match.
  u8* large2 = (u8*)webp_arena_alloc(&arena, 3 * WEBP_ARENA_LARGE - 4096);
  EXPECT_EQ(small2, small);
  EXPECT_EQ(large2, large);
  // Both blocks have moved from the cache back into the arena, so nothing is left to count.
  EXPECT_EQ(webp_arena_cache_bytes(), 0u);
  bool zero = true;
  // Checks just the bytes requested this time; the rest of each block is not examined.
  for (u32 i = 0; i < 2000; i++) zero &= small2[i] == 0;
  for (u64 i = 0; i < 3 * WEBP_ARENA_LARGE - 4096; i++) zero &= large2[i] == 0;
  EXPECT_TRUE(zero);
  webp_arena_release(&arena);
  EXPECT_GT(webp_arena_cache_release(), 0u);
  EXPECT_EQ(webp_arena_cache_bytes(), 0u);
}

TEST(ImageWebp, AdwaitaIconsMatchLibwebp) {
  std::string dir = itest_temp_dir("webp_icons");
  int n = 0;
  // The status of the pipeline is that of head, so missing icons give an empty list and not a
  // failure here; the count at the end catches that.
  ASSERT_EQ(itest_run("ls /usr/share/icons/Adwaita/48x48/*/*.png /usr/share/icons/Adwaita/256x256/*/*.png "
                      "2>/dev/null | head -12 > '" +
                      dir + "/list.txt'"),
            0);
  std::vector<u8> list = itest_read_file(dir + "/list.txt");
  std::string names(list.begin(), list.end());
  u64 at = 0;
  while (at < names.size()) {
    u64 nl = names.find('\n', at);
    std::string png = names.substr(at, nl - at);
    // A last line without a newline gives npos: substr then takes the rest of the string, and this
    // ends the loop.
    at = nl == std::string::npos ? names.size() : nl + 1;
    if (png.empty()) continue;
    std::string base = dir + "/" + std::to_string(n++);
    // Encodes each icon once losslessly and once at quality 80, under a running number that keeps
    // icons with equal names apart.
    ASSERT_EQ(itest_run("cwebp -quiet -lossless '" + png + "' -o '" + base + "_ll.webp' && cwebp -quiet -q 80 '" +
                        png + "' -o '" + base + "_ly.webp'"),
              0);
    for (const char* kind : {"_ll.webp", "_ly.webp"}) {
      SCOPED_TRACE(png + kind);
      EXPECT_TRUE(same_as_libwebp(itest_read_file(base + kind)));
    }
  }
  // Without this check an empty list would let the test pass with nothing compared.
  EXPECT_GT(n, 0) << "adwaita-icon-theme is not installed";
  itest_run("rm -rf '" + dir + "'");
}

}  // namespace
