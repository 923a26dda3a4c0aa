// The asset library's search against python (tests/tabletop/library_search_reference.py) over the
// catalogue, 128 VOREL items, the classic games and 200 saved-object names, for 1000 random
// queries: pieces of the names with their case changed, bytes above 0x7F and short random texts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tabletop/tabletop.h"

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += d[c >> 4], out += d[c & 15];
  return out;
}

void add_hit(const TtLibraryHit* h, void* user) {
  std::string* out = (std::string*)user;
  if (!out->empty()) *out += ' ';
  *out += std::to_string(h->kind) + ":" + std::to_string(h->index);
}

TEST(TtAssetLibrarySearch, EqualsPython) {
  std::mt19937 rng(20261216);
  const char* pieces[] = {"Grass", "Hex", "Pine", "\xc3\xa9tang", "Lava", "ROCK", "%d", "Orc", "\xc3\x89lan", "Chip",
                          "d1",    "Tower", "Moss", "\xe2\x98\x85", "Cliff", "sand", "Bridge", "Go", "Coin", "Zone"};
  auto name = [&](u32 words) {
    std::string s;
    for (u32 w = 0; w < words; w++) s += (w ? " " : "") + std::string(pieces[rng() % 20]) + std::to_string(rng() % 30);
    return s.substr(0, 63);
  };
  std::unique_ptr<TtVorelBundle> vorel(new TtVorelBundle());
  vorel->item_count = 128;
  std::vector<String64Bytes> saved(200);
  std::vector<std::string> all;
  std::string input;
  for (u32 e = 0; e < TT_LIBRARY_ITEM_COUNT; e++) {
    input += "c 0 " + std::to_string(e) + " " + hex(tt_library_item_name(e)) + " " + hex(tt_library_item_category(e)) + "\n";
    all.push_back(tt_library_item_name(e));
  }
  for (u32 i = 0; i < 128; i++) {
    std::string n = name(1 + rng() % 3);
    string64_set(&vorel->items[i].name, n.c_str());
    vorel->items[i].biome = rng() % 7;
    input += "c 1 " + std::to_string(i) + " " + hex(n) + " " + hex(tt_vorel_biome_name(vorel->items[i].biome)) + "\n";
    all.push_back(n);
  }
  for (u32 g = 0; g < TT_CLASSIC_GAME_COUNT; g++) input += "c 2 " + std::to_string(g) + " " + hex(tt_library_classic_name(g)) + "\n";
  for (u32 i = 0; i < 200; i++) {
    std::string n = name(1 + rng() % 4);
    string64_set(&saved[i], n.c_str());
    input += "c 3 " + std::to_string(i) + " " + hex(n) + "\n";
    all.push_back(n);
  }
  std::vector<std::string> queries;
  for (u32 q = 0; q < 1000; q++) {
    std::string s;
    if (q % 4 != 3) {
      const std::string& from = all[rng() % all.size()];
      u32 at = rng() % from.size(), len = 1 + rng() % 5;
      s = from.substr(at, len);
      for (char& c : s)
        if (rng() % 2 && c >= 'a' && c <= 'z') c = (char)(c - 32);
        else if (rng() % 2 && c >= 'A' && c <= 'Z') c = (char)(c + 32);
    } else {
      for (u32 k = 0, n = 1 + rng() % 3; k < n; k++) s += (char)(rng() % 2 ? 'a' + rng() % 26 : 0x80 + rng() % 0x80);
    }
    queries.push_back(s);
    input += "q " + hex(s) + "\n";
  }
  char path[] = "/tmp/qx_library_search_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), (ssize_t)input.size());
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/tabletop/library_search_reference.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  TtLibrarySearchSources sources = {vorel.get(), saved.data(), 200};
  char line[65536];
  u32 checked = 0, matched = 0;
  for (const std::string& q : queries) {
    ASSERT_TRUE(fgets(line, sizeof(line), p)) << "python stopped at query " << checked;
    std::string want(line);
    if (!want.empty() && want.back() == '\n') want.pop_back();
    std::string got;
    u32 n = tt_library_search(String{q.data(), (u32)q.size()}, &sources, add_hit, &got);
    EXPECT_EQ(got, want) << "query " << hex(q);
    matched += n > 0;
    checked++;
  }
  pclose(p);
  unlink(path);
  EXPECT_GT(matched, 500u) << "most queries come from the names";
  EXPECT_LT(matched, 1000u) << "some match nothing";
}

}  // namespace
