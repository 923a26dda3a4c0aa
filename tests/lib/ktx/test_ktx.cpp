// The KTX reader against files written by Python's struct module (both byte orders, 1 and 6
// faces, mip chains, key-value data), its refusals, and the RGBA8 writer read back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/base/base_arena.h"
#include "lib/ktx/ktx.h"
#include "os/core/os_log.h"

namespace {

// Checks the KTX parser from three sides: files made by a separate script, headers built byte by
// byte and then spoiled, and a file from the RGBA8 writer that the parser reads again. KtxTest
// gives its tests a fresh arena, from which ktx_parse takes its level records. Capture redirects
// the log into memory while it lives, so a refusal can be checked by its exact message as well as
// by the false result. Keep one Capture alive at a time, because its destructor clears the sink
// and does not restore an earlier one.
struct Capture {
  std::vector<std::string> lines;
  static void sink(const LogSinkRecord* r, void* user) { ((Capture*)user)->lines.emplace_back(r->message, r->message_len); }
  Capture() { os_log_set_sink(sink, this); }
  ~Capture() { os_log_set_sink(nullptr, nullptr); }
  bool has(const std::string& s) const {
    for (const std::string& l : lines)
      if (l == s) return true;
    return false;
  }
};

struct KtxTest : ::testing::Test {
  Arena* arena = nullptr;
  Allocator alloc = {};
  void SetUp() override {
    arena = arena_create(MB(4), KB(64));
    arena_allocator(&alloc, arena);
  }
  // Releases the level records of all parses in the test at once, so no test frees a KtxInfo
  // itself.
  void TearDown() override { arena_destroy(arena); }
};

// A file that can't be opened and an empty file both give an empty vector, so the caller has to
// assert that it got bytes.
std::vector<u8> read_file(const std::string& path) {
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  u8 buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// Builds a 64-byte header for a 4 x 4 image: 12 identifier bytes and 13 words of 4 bytes. The
// words are laid down low byte first whatever the marker says, so only a little-endian marker
// matches them. Level data is not included; callers append it with push_u32 and resize.
std::vector<u8> header(u32 marker, u32 faces, u32 levels, u32 kv) {
  static const u8 ident[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<u8> h(ident, ident + 12);
  u32 words[13] = {marker, 0, 0, 0x1908, 0x8058, 0x1908, 4, 4, 0, 0, faces, levels, kv};
  for (u32 w : words)
    for (u32 b = 0; b < 4; b++) h.push_back((u8)(w >> (8 * b)));
  h.resize(64);
  return h;
}

void push_u32(std::vector<u8>& v, u32 x) {
  for (u32 b = 0; b < 4; b++) v.push_back((u8)(x >> (8 * b)));
}

}  // namespace

TEST_F(KtxTest, FilesFromAnIndependentWriter) {
  char dir[] = "/tmp/qx_ktxXXXXXX";
  // mkdtemp writes the final name into dir, which is why dir is a writable array and not a pointer
  // to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string cmd = std::string("/usr/bin/python3 ") + qx_src("@QX_SOURCE_DIR@" "/tests/lib/ktx/make_ktx.py ") + dir;
  ASSERT_EQ(system(cmd.c_str()), 0);
  struct Case {
    const char* file;
    u32 format, width, height, faces_stored, levels;
    // Bytes of one face before padding, per level. For 8 x 4 RGBA8 that is 8*4*4 = 128, then 4*2*4
    // = 32, then 2*1*4 = 8.
    std::vector<u32> image_sizes;
    u32 kv;
  } cases[] = {
      {"le_rgba8_mips.ktx", 0x8058, 8, 4, 1, 3, {128, 32, 8}, 28},
      {"be_rgba8_mips.ktx", 0x8058, 8, 4, 1, 3, {128, 32, 8}, 28},
      {"be_bc1_cube.ktx", 0x83F1, 8, 8, 6, 2, {32, 10}, 0},
      {"le_bc7_one.ktx", 0x8E8C, 4, 4, 0, 1, {16}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<u8> bytes = read_file(std::string(dir) + "/" + c.file);
    ASSERT_FALSE(bytes.empty());
    KtxInfo info = {};
    ASSERT_TRUE(ktx_parse(bytes.data(), (u32)bytes.size(), &info, &alloc));
    EXPECT_EQ(info.gl_internal_format, c.format);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    EXPECT_EQ(info.faces, c.faces_stored);
    EXPECT_EQ(info.level_count, c.levels);
    EXPECT_EQ(info.level_count_copy, c.levels);
    EXPECT_EQ(info.key_value_bytes, c.kv);
    u32 w = c.width, h = c.height;
    for (u32 l = 0; l < c.levels; l++) {
      const KtxLevel* lv = &info.levels[l];
      // A stored face count of 0 still means one face of data: info.faces keeps the 0 while the
      // level reports 1.
      u32 faces = c.faces_stored ? c.faces_stored : 1;
      EXPECT_EQ(lv->image_size, c.image_sizes[l]);
      EXPECT_EQ(lv->faces, faces);
      // The level size counts the padding of each face. The second cube level has 10 bytes a face,
      // rounded up to 12, so 6 * 12 = 72.
      EXPECT_EQ(lv->size, faces * ((c.image_sizes[l] + 3) & ~3u));
      EXPECT_EQ(lv->width, w);
      EXPECT_EQ(lv->height, h);
      // The bytes the writer put there: (i*7 + level + face*13) per face, each face padded to 4.
      for (u32 f = 0; f < faces; f++)
        for (u32 i = 0; i < c.image_sizes[l]; i++)
          ASSERT_EQ(lv->data[f * ((c.image_sizes[l] + 3) & ~3u) + i], (u8)(i * 7 + l + f * 13)) << l << " " << f << " " << i;
      // Each side halves on its own and stops at 1, so a flat image keeps a valid height down the
      // chain.
      w = w > 1 ? w / 2 : 1;
      h = h > 1 ? h / 2 : 1;
    }
  }
  std::string rm = std::string("rm -rf ") + dir;
  ASSERT_EQ(system(rm.c_str()), 0);
}

TEST_F(KtxTest, Refusals) {
  Capture log;
  KtxInfo info = {};
  std::vector<u8> small(63, 0);
  EXPECT_FALSE(ktx_parse(small.data(), 63, &info, &alloc));
  EXPECT_TRUE(log.has("KTX buffer too small: 63 bytes"));
  // A 64-byte file with 0 levels, 0 faces and no key-value data: level 0's size word is missing.
  std::vector<u8> bare = header(KTX_ENDIAN_LITTLE, 0, 0, 0);
  // A level count of 0 is read as one level, which is why the complaint is about mipmap 0 and the
  // file isn't accepted as empty.
  EXPECT_FALSE(ktx_parse(bare.data(), 64, &info, &alloc));
  EXPECT_TRUE(log.has("KTX mipmap 0 size extends beyond buffer"));
  std::vector<u8> ident = bare;
  // This header lacks its level data too, so the message also shows that the identifier is checked
  // before the levels.
  ident[5] ^= 1;
  EXPECT_FALSE(ktx_parse(ident.data(), 64, &info, &alloc));
  EXPECT_TRUE(log.has("Invalid KTX identifier at byte 5"));
  std::vector<u8> marker = header(0x11223344, 1, 1, 0);
  EXPECT_FALSE(ktx_parse(marker.data(), 64, &info, &alloc));
  // The marker is printed in decimal: 0x11223344 is 287454020.
  EXPECT_TRUE(log.has("Invalid KTX endianness marker: 287454020"));
  // The header claims 8 key-value bytes, but only 4 follow it.
  std::vector<u8> kv = header(KTX_ENDIAN_LITTLE, 1, 1, 8);
  push_u32(kv, 0);
  EXPECT_FALSE(ktx_parse(kv.data(), (u32)kv.size(), &info, &alloc));
  EXPECT_TRUE(log.has("KTX key-value data extends beyond buffer"));
  // An imageSize near 2^32 is refused, not turned into a huge level.
  std::vector<u8> huge = header(KTX_ENDIAN_LITTLE, 6, 1, 0);
  // Rounding 0xFFFFFFFE up to 4 in 32 bits wraps to 0, and six faces of 0 bytes would seem to fit.
  // The bound therefore has to hold without that wrap.
  push_u32(huge, 0xFFFFFFFEu);
  huge.resize(huge.size() + 64);
  EXPECT_FALSE(ktx_parse(huge.data(), (u32)huge.size(), &info, &alloc));
  EXPECT_TRUE(log.has("KTX mipmap 0 data extends beyond buffer"));
  // Must come before the successful parse below, which fills the same info.
  EXPECT_EQ(info.levels, nullptr);
  // numberOfFaces 6 with imageSize 10: 6 x 12 bytes.
  std::vector<u8> six = header(KTX_ENDIAN_LITTLE, 6, 1, 0);
  push_u32(six, 10);
  six.resize(six.size() + 72);
  ASSERT_TRUE(ktx_parse(six.data(), (u32)six.size(), &info, &alloc));
  EXPECT_EQ(info.levels[0].size, 72u);
  // One byte short of the 72 needed is enough for a refusal.
  six.pop_back();
  EXPECT_FALSE(ktx_parse(six.data(), (u32)six.size(), &info, &alloc));
}

TEST_F(KtxTest, Rgba8WriterReadsBack) {
  // 64 header bytes, then a 4-byte size word before each level: 64 + (4+32) + (4+8) + (4+4) = 120.
  EXPECT_EQ(ktx_rgba8_size(4, 2, 3), 120u);
  // The pixels alone need 2^34 bytes, which a u32 can't hold, so the size comes back as 0.
  EXPECT_EQ(ktx_rgba8_size(65536, 65536, 1), 0u);
  u32 size = ktx_rgba8_size(5, 3, 3);
  std::vector<u8> file(size, 0);
  u32 offsets[3];
  ktx_write_rgba8_header(file.data(), 5, 3, 3, true, offsets);
  for (u32 i = 0; i < 5 * 3 * 4; i++) file[offsets[0] + i] = (u8)i;
  KtxInfo info = {};
  ASSERT_TRUE(ktx_parse(file.data(), size, &info, &alloc));
  EXPECT_EQ(info.gl_internal_format, KTX_GL_SRGB8_ALPHA8);
  EXPECT_EQ(info.gl_type, 0x1401u);
  EXPECT_EQ(info.gl_format, 0x1908u);
  EXPECT_EQ(info.level_count, 3u);
  // The level points into the caller's buffer, so the file bytes must outlive the KtxInfo.
  EXPECT_EQ(info.levels[0].data, file.data() + offsets[0]);
  EXPECT_EQ(info.levels[1].width, 2u);
  EXPECT_EQ(info.levels[1].height, 1u);
  EXPECT_EQ(info.levels[2].image_size, 4u);
  // Level 0 has 5*3*4 = 60 bytes, so index 59 is its last one.
  EXPECT_EQ(info.levels[0].data[59], 59);
}

TEST(Ktx, FormatNames) {
  EXPECT_STREQ(ktx_format_name(0x8E8D), "BC7 sRGBA");
  EXPECT_STREQ(ktx_format_name(0x8DBE), "BC5 RG (signed)");
  EXPECT_STREQ(ktx_format_name(0x1234), "Unknown");
}

// A level count the file cannot hold is refused before any level record is taken.
TEST_F(KtxTest, HugeLevelCountIsRefusedBeforeAllocating) {
  Capture log;
  // The file is 72 bytes: two zero size words follow the header, so levels 0 and 1 are readable
  // and level 2 is the first to run out. A count of 0x40000000 times 4 bytes wraps to 0 in 32
  // bits, so such a product would not expose the shortage.
  std::vector<u8> f = header(KTX_ENDIAN_LITTLE, 1, 0x40000000u, 0);
  push_u32(f, 0);
  push_u32(f, 0);
  KtxInfo info = {};
  u64 used = arena_size_used(arena);
  EXPECT_FALSE(ktx_parse(f.data(), (u32)f.size(), &info, &alloc));
  EXPECT_TRUE(log.has("KTX mipmap 2 size extends beyond buffer"));
  EXPECT_EQ(arena_size_used(arena), used);
}
