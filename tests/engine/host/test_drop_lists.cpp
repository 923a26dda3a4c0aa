// Another program's text/uri-list at the drop's limits: lists whose percent escapes or refused
// entries would take more of the parse arena than the decoded bytes it keeps.
#include <gtest/gtest.h>

#include "engine/host/host_drop.h"
#include "lib/base/base_arena.h"

#include <string>

namespace {

// The drop's limits scaled down 32 times: the arena as the drop thread's holds twice the byte
// limit, and the list may be three times that limit long (percent escapes take three bytes).
constexpr u64 kMaxBytes = QX_DROP_MAX_BYTES / 32;
constexpr u64 kListBytes = kMaxBytes * 3;
struct ListArena {
  Arena* arena = ARENA_CREATE(QX_DROP_ARENA_RESERVE / 32, QX_DROP_ARENA_COMMIT);
  ~ListArena() { arena_destroy(arena); }
};

// A list of the longest size filled with escaped paths: the arena holds only what decoding keeps.
TEST(DropLists, EscapedPathsTakeOnlyTheirDecodedBytes) {
  ListArena a;
  const u64 limit = kListBytes;
  std::string line = "file:///";
  for (u32 i = 0; i < 1000; i++) line += "%41";
  line += "\n";
  std::string text;
  while (text.size() + line.size() <= limit) text += line;
  QxUriList list = qx_uri_list_parse(a.arena, text.data(), text.size(), QX_DROP_MAX_FILES, kMaxBytes);
  // Each entry is weighed by its escaped length against the byte limit, so the last few are skipped.
  EXPECT_EQ(list.count + list.skipped, text.size() / line.size());
  EXPECT_GT(list.count, 250u);
  ASSERT_GT(list.count, 0u);
  EXPECT_EQ(list.lengths[0], 1001u);
  EXPECT_EQ(std::string(list.paths[list.count - 1], 4), "/AAA");
  EXPECT_LT(arena_size_used(a.arena), kMaxBytes + KB(64));
}

// Entries refused after decoding (a bad escape, a NUL, invalid UTF-8) leave next to nothing behind.
TEST(DropLists, RefusedEntriesDoNotFillTheArena) {
  ListArena a;
  for (const char* bad : {"%zz", "%00", "%FF"}) {
    std::string line = std::string("file:///") + std::string(2000, 'x') + bad + "\n";
    std::string text;
    while (text.size() + line.size() <= kListBytes) text += line;
    arena_reset(a.arena);
    QxUriList list = qx_uri_list_parse(a.arena, text.data(), text.size(), QX_DROP_MAX_FILES, kMaxBytes);
    EXPECT_EQ(list.count, 0u) << bad;
    EXPECT_LT(arena_size_used(a.arena), KB(64)) << bad;
  }
  // An escape cut at the end of the list, and one exactly at it.
  arena_reset(a.arena);
  const char cut[] = "file:///a%4";
  EXPECT_EQ(qx_uri_list_parse(a.arena, cut, sizeof cut - 1, 4, 64).count, 0u);
  const char whole[] = "file:///a%41";
  QxUriList list = qx_uri_list_parse(a.arena, whole, sizeof whole - 1, 4, 64);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(std::string(list.paths[0], list.lengths[0]), "/aA");
}

}  // namespace
