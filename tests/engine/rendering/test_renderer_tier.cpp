// GPU tier table: normalization as a table of cases, the edit distance against python3-levenshtein
// on 10,000 random pairs, lookups on a python3-written table (whole-token keys, the closest name,
// the class split, the tier boundaries, ties) and on the built-in table (order rules, telling rows).
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "renderer_test_util.h"

namespace {

// Runs the GPU tier functions against answers that do not come from the code under test: literal
// tables of cases, and files written by a python3 script. A helper runs the script in the mode it
// is given and returns the path of its output, which carries the mode and the process id. A
// failing script is recorded but does not stop the test, so callers still get a path and must
// notice missing data themselves. They delete the file after reading it. The tier table goes from
// bytes to an aligned copy before lookups; the string pairs are streamed line by line.
std::string tier_model(const char* mode) {
  std::string out = std::string(::testing::TempDir()) + "/qx_tier_" + mode + "_" + std::to_string(getpid());
  std::string cmd = "/usr/bin/python3 " + std::string(QX_RENDER_TEST_SOURCE_DIR) + "/test_renderer_tier_model.py " +
                    mode + " " + out;
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  return out;
}

// A file that cannot be opened gives the same empty result as an empty file, and a read error ends
// the loop just as the end of the file does, so the caller has to check the contents.
std::vector<u8> read_all(const std::string& path) {
  std::vector<u8> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  u8 buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

// The python3 table, kept 16-byte aligned.
struct PyTable {
  std::vector<u64> words;
  // The pointer leads into words, so it holds only while this PyTable lives and words is not
  // resized.
  const GpuTierTableBlob* table() const { return (const GpuTierTableBlob*)(const void*)words.data(); }
};

PyTable python_table() {
  std::string path = tier_model("table");
  std::vector<u8> bytes = read_all(path);
  remove(path.c_str());
  PyTable t;
  // Rounds up to whole words and adds two more, which stay zero: 17 bytes take 3 + 2 = 5 words.
  t.words.resize((bytes.size() + 7) / 8 + 2);
  memcpy(t.words.data(), bytes.data(), bytes.size());
  EXPECT_TRUE(blob_header_check(bytes.data(), bytes.size()));
  return t;
}

TEST(RendererTier, NormalizationTable) {
  std::string long_a(300, 'A');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"AMD Radeon(TM) RX 6800 XT", "amd radeon tm rx 6800 xt"},
      {"  --NVIDIA  GeForce__RTX 4090!! ", "nvidia geforce rtx 4090"},
      {"Mali-G78 MP14", "mali g78 mp14"},
      {"", ""},
      {"()-- !", ""},
      {"\xC3\xA9" "A", "a"},           // bytes from 0x80 separate, never lead
      {"x\xC3\xA9y", "x y"},
      {long_a, std::string(255, 'a')},  // stops at 255 bytes
      {std::string(253, 'a') + " b", std::string(253, 'a') + " b"},
      {std::string(254, 'a') + " b", std::string(254, 'a') + "b"},  // no room for the space and the byte
  };
  for (const Case& c : cases) {
    char out[256];
    // The non-zero fill makes the terminator check below meaningful: out[n] is 0 only if the call
    // wrote it. The longest result, 255 bytes, puts that terminator in the last byte of the
    // buffer.
    memset(out, 0x7F, sizeof out);
    u32 n = gpu_tier_normalize(c.in.c_str(), out);
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
    EXPECT_EQ(out[n], 0);
  }
}

TEST(RendererTier, EditDistanceEqualsPythonLevenshtein) {
  std::string path = tier_model("pairs");
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_TRUE(f);
  // Scratch shared by all the calls and not cleared between them, so a distance must not depend on
  // what the previous pair left here.
  static u32 row[256];
  char line[1024];
  u32 pairs = 0, wrong = 0;
  while (fgets(line, sizeof line, f)) {
    char* tab1 = strchr(line, '\t');
    char* tab2 = tab1 ? strchr(tab1 + 1, '\t') : nullptr;
    ASSERT_TRUE(tab2);
    // The strings are not terminated, so lengths come from the tabs. For "kitten", "sitting" and
    // 3, the tabs are at 6 and 14, giving lengths 6 and 14 - 6 - 1 = 7.
    u32 a_len = (u32)(tab1 - line), b_len = (u32)(tab2 - tab1 - 1);
    u32 expect = (u32)strtoul(tab2 + 1, nullptr, 10);
    u32 got = gpu_tier_edit_distance(line, a_len, tab1 + 1, b_len, row);
    // The count rises only on a mismatch; the first five are printed and later ones are just
    // counted.
    if (got != expect && wrong++ < 5) ADD_FAILURE() << std::string(line, a_len) << " / " << std::string(tab1 + 1, b_len);
    pairs++;
  }
  fclose(f);
  remove(path.c_str());
  // Without the exact count, an empty or cut-off file would pass with no wrong pairs.
  EXPECT_EQ(pairs, 10000u);
  EXPECT_EQ(wrong, 0u);
}

TEST(RendererTier, LookupOnPythonTable) {
  PyTable t = python_table();
  struct Case {
    const char* description;
    u32 mobile, tier;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090", 0, 4},     // case only: distance 0
      {"AMD Radeon(TM) RX 6800 XT", 0, 4},   // closest is the XT (1146.1), not the 6800 (40)
      {"AMD Radeon RX 6800", 0, 3},
      {"Apple M1", 0, 0},                    // key "1" only inside the token "m1"
      {"Generic Card 1", 0, 2},
      {"Qualcomm Adreno 650", 0, 0},         // mobile entries never serve a desktop
      {"Qualcomm Adreno 650", 1, 3},
      {"Intel(R) UHD Graphics 630", 1, 0},   // nor desktop entries a mobile
      {"Intel(R) UHD Graphics 630", 0, 4},
      {"Unknown Adapter 9000", 0, 0},
      {"tie k7 cc", 0, 1},                   // equal distances keep the earlier entry ("aa", 10 fps)
      {"bound x60", 0, 4}, {"bound x59", 0, 3}, {"bound x30", 0, 3}, {"bound x29", 0, 2},
      {"bound x15", 0, 2}, {"bound x14", 0, 1}, {"bound x0", 0, 1},
      {"mobile m130", 1, 4}, {"mobile m129", 1, 3}, {"mobile m100", 1, 3}, {"mobile m99", 1, 2},
      {"mobile m50", 1, 2}, {"mobile m49", 1, 1},
      {"", 0, 0},
  };
  // The bound and mobile rows sit on both sides of each tier step: 15, 30 and 60 for desktop, 50,
  // 100 and 130 for mobile, with the step itself in the higher tier.
  for (const Case& c : cases) EXPECT_EQ(gpu_tier_lookup(t.table(), c.description, c.mobile), c.tier) << c.description;
  EXPECT_EQ(gpu_tier_lookup(nullptr, "NVIDIA GeForce RTX 4090", 0), 0u);
  EXPECT_EQ(gpu_tier_lookup(t.table(), nullptr, 0), 0u);
}

TEST(RendererTier, BuiltinTableOrderAndTellingRows) {
  const GpuTierTableBlob* t = builtin_gpu_tier_table();
  ASSERT_EQ(t, builtin_gpu_tier_table_blob());
  ASSERT_TRUE(blob_header_check(t, t->header.asset_size));
  EXPECT_EQ(t->header.asset_type_hash, reflect_typehash("GpuTierTableBlob"));
  u32 count = 0;
  const GpuTierEntryBlob* e = (const GpuTierEntryBlob*)blob_ptr_get(&t->entries, "GpuTierEntryBlob", 24, &count);
  ASSERT_TRUE(e);
  ASSERT_GT(count, 20u);
  u32 mobile_seen = 0;
  for (u32 i = 0; i < count; i++) {
    std::string name = blob_string_get(&e[i].name), model = blob_string_get(&e[i].model);
    EXPECT_LE(name.size(), 63u);
    EXPECT_LE(model.size(), 10u);
    char norm[256];
    // A stored name must already be in normalized form, so normalizing it again changes nothing.
    EXPECT_EQ(std::string(norm, gpu_tier_normalize(name.c_str(), norm)), name);
    // Both comparisons are false for a NaN, so the range check rejects that too.
    EXPECT_TRUE(e[i].fps_1080p >= 0.0f && e[i].fps_1080p <= 100000.0f);
    if (e[i].mobile) mobile_seen = 1;
    else EXPECT_FALSE(mobile_seen) << "desktop entry after the mobile ones: " << name;
    // Order is checked within one class only, and strictly, so a repeated model and name pair
    // fails. Models compare as text: "1060" comes before "630".
    if (i > 0 && e[i].mobile == e[i - 1].mobile) {
      std::string pm = blob_string_get(&e[i - 1].model), pn = blob_string_get(&e[i - 1].name);
      EXPECT_TRUE(pm < model || (pm == model && pn < name)) << pn << " before " << name;
    }
  }
  struct Row {
    const char* name;
    const char* model;
    f32 fps;
    u32 mobile;
  } telling[] = {
      {"nvidia geforce rtx 4090", "4090", 3134.5f, 0}, {"nvidia geforce rtx 3060", "3060", 693.0f, 0},
      {"nvidia geforce gtx 1060", "1060", 145.5f, 0},  {"intel uhd graphics 630", "630", 115.5f, 0},
      {"amd radeon rx 6800 xt", "6800", 1146.1f, 0},   {"qualcomm adreno 650", "650", 120.7f, 1},
  };
  for (const Row& row : telling) {
    bool found = false;
    // Stops at the first entry where all four fields agree; the frame rate must be the identical
    // f32, not merely close.
    for (u32 i = 0; i < count && !found; i++)
      found = strcmp(blob_string_get(&e[i].name), row.name) == 0 && strcmp(blob_string_get(&e[i].model), row.model) == 0 &&
              e[i].fps_1080p == row.fps && e[i].mobile == row.mobile;
    EXPECT_TRUE(found) << row.name;
  }
  EXPECT_EQ(gpu_tier_lookup(t, "NVIDIA GeForce RTX 4090", 0), 4u);
  EXPECT_EQ(gpu_tier_lookup(t, "AMD Radeon(TM) RX 6800 XT", 0), 4u);
  EXPECT_EQ(gpu_tier_lookup(t, "Intel(R) HD Graphics 4000", 0), 1u);
  EXPECT_EQ(gpu_tier_lookup(t, "NVIDIA GeForce GT 730", 0), 1u);
  // The telling row's 120.7 lies between the mobile steps 100 and 130, hence tier 3; the same
  // description asked for as a desktop finds nothing.
  EXPECT_EQ(gpu_tier_lookup(t, "Qualcomm(R) Adreno(TM) 650", 1), 3u);
  EXPECT_EQ(gpu_tier_lookup(t, "Qualcomm(R) Adreno(TM) 650", 0), 0u);
  // A software rasterizer's description goes through the lookup like any other.
  EXPECT_EQ(gpu_tier_lookup(t, "llvmpipe (LLVM 15.0.6, 256 bits)", 0), 0u);
}

}  // namespace
