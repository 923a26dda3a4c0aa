// The classic bundles on disk as an outside reader sees them (classic_bundle_reference.py: struct,
// hashlib, json, jq, pngcheck and Pillow), their pictures' keys pinned, and a write that fails
// part-way (the file size limit hit mid-write) leaving no file under a bundle's name.
#include "tabletop/tt_classic.h"

#include "lib/image/image.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"
#include "os/system/os_files.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Lane {
  LaneGroup group{};
  ThreadContext ctx;
  Lane() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
  }
  ~Lane() {
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
  }
};

struct TempFolder {
  std::string path;
  TempFolder() {
    char pattern[] = "/tmp/tt_classic_peer_XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made ? made : "";
  }
  ~TempFolder() {
    if (!path.empty()) (void)system(("rm -rf '" + path + "'").c_str());
  }
};

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

std::string read_all(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

bool write_all(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

}  // namespace

TEST(TtClassicBundlePeer, AnIndependentReaderAgreesAndTheKeysArePinned) {
  Lane lane;
  TempFolder root;
  const std::string bundles = root.path + "/classics", pixels = root.path + "/pixels";
  ASSERT_EQ(tt_classic_write_missing(bundles.c_str()), 6u);
  ASSERT_TRUE(os_make_dir_all(pixels.c_str()));
  // The game's own decoder writes each picture's RGBA pixels for the reader to compare with Pillow's.
  Arena* arena = arena_create(MB(256), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i) {
    TtClassicTable table;
    ASSERT_TRUE(tt_classic_generate(i, &alloc, &table));
    for (u32 k = 0; k < table.asset_count; ++k) {
      const TtClassicAsset& a = table.assets[k];
      ImageDecodeOptions options = {};
      ImageInfo info = {};
      u8* decoded = image_decode(a.data, a.size, &options, &info);
      ASSERT_NE(decoded, nullptr);
      const std::string base = pixels + "/" + a.key;
      ASSERT_TRUE(write_all(base + ".raw", decoded, (size_t)info.width * info.height * 4));
      const std::string shape =
          std::to_string(info.width) + " " + std::to_string(info.height) + " 4";
      ASSERT_TRUE(write_all(base + ".txt", shape.data(), shape.size()));
      image_free(decoded, &info);
    }
  }
  arena_destroy(arena);

  const std::string command = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR +
                              "/tests/tabletop/classic/classic_bundle_reference.py " + bundles + " " + pixels + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_EQ(status, 0) << out;
  // Any change of a picture is deliberate: these keys change with it.
  const char* pinned =
      "chess 5806da5149c9907fe7242cba2446e683affc5050f5dd8e020ad8896a8e07 1000x700\n"
      "checkers 7be8dba1d787dbb50fcd620655d39767f9b7ebd530d02f77b0b29426e3ce 1000x700\n"
      "backgammon 166aa55c9bcc23d1471a0687626c92966e75badfe2ff2a1fdf15e0942c6b 1000x700\n"
      "go edb1280a1c012640fad4a67fe870e9b0a4e386b0d271070351465a2c5bc1 1000x700\n"
      "dominoes 16999129f587e626e09fe35bebfe1e5d51675c8a78db0a841d9f1ecadfe8 96x192\n"
      "dominoes 3df3e13c69240ded72739d726670f0f3795381b640a2fe48469028f97321 672x768\n"
      "dominoes 7a293ff42c547ce5f875c77efb38b96bacf07d8e4b4f43201753713d4b55 512x358\n"
      "mahjong 4d4f56ad0dcd9412d6440083469356b0964fee5251163a099411804cddd1 784x912\n"
      "mahjong 7702ec4089e20923da394016a8cbea7a39afbc35fae90568b87bc4bda874 112x152\n"
      "mahjong 8fe7321e161171ec91ad93df09a5374fd35ec2ac1a341dfeef4b40bc420a 512x512\n"
      "ok\n";
  EXPECT_EQ(out, pinned);
}

TEST(TtClassicBundlePeer, AWriteFailingPartWayLeavesNoBundle) {
  Lane lane;
  TempFolder root;
  const std::string folder = root.path;
  // Every bundle is larger than the limit: each write stops part-way with EFBIG (the signal the
  // limit would raise is ignored, as a full disk raises none).
  rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const u32 written = tt_classic_write_missing(folder.c_str());
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{}) << "no bundle and no temporary file";
  // The next start writes every bundle whole.
  EXPECT_EQ(tt_classic_write_missing(folder.c_str()), 6u);
  for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i) {
    const std::string bytes = read_all(folder + "/" + tt_classic_id(i) + ".ttgame");
    EXPECT_GT(bytes.size(), 4096u) << i;
    EXPECT_EQ(bytes.substr(0, 8), "TTGAME01") << i;
  }
  EXPECT_EQ(names_in(folder).size(), 6u);
}
