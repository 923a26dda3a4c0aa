// Recent tables, archive opening and new tables: the recent-list rules, a package chosen by the
// player read in the background, imported and kept as a recent copy (slot rotation, refusals,
// a copy that cannot be written), a saved object after a file of another kind, and every table
// kind of tt_new_table.
#include "tabletop/tabletop.h"
#include "tabletop/app/tt_app.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/desktop/os_user_files.h"
#include "os/io/os_file_read.h"
#include "lib/image/image.h"
#include "os/system/os_files.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

using namespace erb_test;

namespace {

// Exercises table opening, new tables and thumbnails against real files in a temporary directory.
// `tt_archive_open` accepts a picked file and starts a read held in the import state;
// `tt_recent_open` must then be called until `archive_read` is null, by which time the table is
// imported and a recent copy has been tried. `tt_new_table` instead acts within one call, either
// on the world or by leaving a request in the table intent. Outcomes are read from the shared
// settings, toast, history and piece count, so tests reset these before the step they check.
struct RecentWorld {
  LaneGroup group{};
  ThreadContext ctx;
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  TtAssetStore* store;
  TtAccess* access;
  // `mkdtemp` replaces the X characters in place, so this has to be a writable array.
  char dir[32] = "/tmp/tt_recentXXXXXX";
  std::string saves;
  TtTableServices services;
  RecentWorld() {
    tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
    tctx_set_current(&ctx);
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = world_desc();
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    // Zeroed memory gives an empty store; its contents go into the arena made next, which the
    // destructor frees separately.
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = ARENA_CREATE(MB(64), MB(2));
    arena_allocator(&store->allocator, store->arena);
    access = (TtAccess*)calloc(1, sizeof(TtAccess));
    // The UX state is added by hand under the name that `ux()` looks up.
    u32 ux = ecs_resource_add(w, sizeof(TtUxState), alignof(TtUxState), "TtUxState");
    ecs_resource_ensure(w, ux);
    // A fatal ASSERT cannot be used in a constructor, because it returns a value-less result from
    // the function.
    EXPECT_NE(mkdtemp(dir), nullptr);
    saves = std::string(dir) + "/saves";
    // The services keep a raw pointer into `saves`, so that string must not change while they are
    // in use.
    services = TtTableServices{w, &meshes, store, &pieces, saves.c_str()};
  }
  ~RecentWorld() {
    // A test that stops at a failed ASSERT can leave a read pending, so it is released here
    // together with its arena.
    if (access->import.archive_read) os_read_file_release(access->import.archive_read);
    if (access->import.archive_arena) arena_destroy(access->import.archive_arena);
    free(access);
    // The history is reached through the world and must be released before the world is destroyed.
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
    arena_destroy(store->arena);
    free(store);
    tctx_set_current(nullptr);
    arena_destroy(ctx.temp[0]);
    arena_destroy(ctx.temp[1]);
    std::string rm = std::string("rm -rf ") + dir;
    (void)!system(rm.c_str());
  }
  const char* toast() { return tt_table_hud(w)->toast.value; }
  // Emptying the toast keeps an earlier message from satisfying the next check.
  void clear_toast() { tt_hud_toast(w, ""); }
  // The iterator yields batches, so the piece count is the sum of the batch sizes.
  u32 count() {
    u32 n = 0;
    EcsIter it;
    ecs_query_iter(&it, &pieces);
    while (ecs_iter_next(&it)) n += (u32)it.count;
    return n;
  }
  TtUxState* ux() { return (TtUxState*)ecs_resource_get(w, ecs_resource_find(w, "TtUxState")); }
  // Opens one picked file and completes its read.
  bool open_and_finish(const UserFile& file) {
    // The result says that the file was taken up, not that it loaded: refused and unreadable
    // archives also give true.
    bool taken = tt_archive_open(&services, &access->import, &file, 1);
    // A refused file leaves no read, so the loop is skipped. Otherwise it polls at most 2000 times
    // with about 1 ms between polls, then gives up with `archive_read` still set.
    for (u32 i = 0; i < 2000 && access->import.archive_read; ++i) {
      tt_recent_open(&services, &access->import);
      if (access->import.archive_read) usleep(1000);
    }
    return taken;
  }
};

// A missing file gives a marker text instead of an empty string, so it cannot pass for an empty
// file.
std::string read_all(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

void write_all(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  // A failed ASSERT leaves this helper but not the calling test, which carries on.
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// The picked files' texts (a deque keeps them in place as it grows).
std::deque<std::string> g_texts;

// `UserFile` holds bare pointers, so the texts go into `g_texts`, which is never cleared. The size
// is passed separately so that a test can claim one that differs from the file on disk.
UserFile picked(const std::string& name, const std::string& path, u64 size) {
  UserFile f = {};
  f.name = g_texts.emplace_back(name).c_str();
  f.path = g_texts.emplace_back(path).c_str();
  f.size = size;
  return f;
}

void set_recent(TtSettings* s, u32 a, u32 b, u32 c) {
  s->recent[0] = a;
  s->recent[1] = b;
  s->recent[2] = c;
}

}  // namespace

TEST(TtRecent, RecentListAndSlotRules) {
  TtSettings s = {};
  struct Case {
    // The pushed kind moves to the front, its earlier entry is dropped and the oldest falls off
    // the end: 3, 5, 1 with 5 gives 5, 3, 1, but with 2 gives 2, 3, 5. Zero is an empty place.
    u32 before[3], kind, after[3];
  } cases[] = {
      {{3, 5, 1}, 5, {5, 3, 1}}, {{3, 5, 1}, 1, {1, 3, 5}}, {{3, 5, 1}, 2, {2, 3, 5}},
      {{4, 2, 0}, 1, {1, 4, 2}}, {{1, 4, 2}, 1, {1, 4, 2}}, {{0, 0, 0}, 9, {9, 0, 0}},
  };
  for (const Case& c : cases) {
    set_recent(&s, c.before[0], c.before[1], c.before[2]);
    // Cleared for each case, so that a save request is proved even when the list stays the same,
    // as when 1 is pushed onto 1, 4, 2.
    s.save_requested = 0;
    tt_new_table_recent_push(&s, c.kind);
    EXPECT_EQ(s.recent[0], c.after[0]) << c.kind;
    EXPECT_EQ(s.recent[1], c.after[1]) << c.kind;
    EXPECT_EQ(s.recent[2], c.after[2]) << c.kind;
    EXPECT_EQ(s.save_requested, 1u);
  }
  set_recent(&s, 8, 9, 10);
  // Slots 8 to 10 are all listed, so the one used longest ago, at the end, is reused.
  EXPECT_EQ(tt_recent_slot_choose(&s), 10u);
  set_recent(&s, 1, 8, 0);
  // Slot 8 is taken, so the first free one is chosen.
  EXPECT_EQ(tt_recent_slot_choose(&s), 9u);
  set_recent(&s, 0, 0, 0);
  EXPECT_EQ(tt_recent_slot_choose(&s), 8u);
  EXPECT_STREQ(tt_recent_file_name(8), "recent-1.ttgame");
  EXPECT_STREQ(tt_recent_file_name(10), "recent-3.ttgame");
  EXPECT_EQ(tt_recent_file_name(11), nullptr);
  // Archive names are indexed by kind minus 8, so entry 1 belongs to kind 9.
  string64_set(&s.archive_names[1], "Heist.ttgame");
  EXPECT_STREQ(tt_table_kind_label(&s, 4), "Go (19x19)");
  EXPECT_STREQ(tt_table_kind_label(&s, 7), "VOREL terrain");
  EXPECT_STREQ(tt_table_kind_label(&s, 9), "Heist.ttgame");
  EXPECT_STREQ(tt_table_kind_label(&s, 0), "");
}

TEST(TtRecent, ArchiveOpensImportsAndKeepsRecentCopies) {
  RecentWorld t;
  // A package of a three-coin table with one asset.
  for (u32 i = 0; i < 3; ++i) tt_spawn_coin(t.w, &t.meshes, v3{0.1f * i, 0.004f, 0}, i, "C");
  std::string blob(2000, 'q');
  tt_asset_store_add(t.store, 0, "art.png", nullptr, blob.data(), (u32)blob.size());
  std::string pkg = std::string(t.dir) + "/Heist.TTGAME";
  ASSERT_TRUE(tt_package_write_export(t.w, &t.pieces, t.store, pkg.c_str(), "Heist", "Me"));
  std::string bytes = read_all(pkg);
  // The table is emptied so that the three coins counted later can come only from the import.
  tt_table_clear(t.w, &t.pieces);
  ASSERT_EQ(t.count(), 0u);

  // Capital letters in the extension; recent [8, 9, 10] -> slot 10, recent [10, 8, 9].
  TtSettings* s = tt_settings(t.w);
  set_recent(s, 8, 9, 10);
  // Cleared so that the check below shows that the import itself marks the table as changed.
  tt_table_history(t.w)->dirty = 0;
  UserFile f = picked("Heist.TTGAME", pkg, bytes.size());
  ASSERT_TRUE(t.open_and_finish(f));
  EXPECT_EQ(t.count(), 3u);
  // The recent copy is the picked package byte for byte, not a new export.
  EXPECT_EQ(read_all(t.saves + "/recent-3.ttgame"), bytes);
  EXPECT_EQ(s->recent[0], 10u);
  EXPECT_EQ(s->recent[1], 8u);
  EXPECT_EQ(s->recent[2], 9u);
  // Slot 10 keeps its label at index 10 - 8 = 2.
  EXPECT_STREQ(s->archive_names[2].value, "Heist.TTGAME");
  EXPECT_EQ(tt_table_history(t.w)->dirty, 1u);
  // Once the copy is stored, no pending copy and no read arena may remain, or the next open would
  // start from old state.
  EXPECT_EQ(t.access->import.recent_pending, 0u);
  EXPECT_EQ(t.access->import.archive_arena, nullptr);

  // recent [1, 8, 0] -> slot 9, recent [9, 1, 8].
  set_recent(s, 1, 8, 0);
  ASSERT_TRUE(t.open_and_finish(f));
  EXPECT_EQ(read_all(t.saves + "/recent-2.ttgame"), bytes);
  EXPECT_EQ(s->recent[0], 9u);
  EXPECT_EQ(s->recent[1], 1u);
  EXPECT_EQ(s->recent[2], 8u);

  // A 0-byte file, and a second package while the first is read, are refused with the message.
  // The HUD's toast keeps 63 characters of the message.
  std::string busy = std::string("Cannot open table: another import is running or the file exceeds 128 MB").substr(0, 63);
  // The path leads to a real package, so the refusal rests on the picked size of 0 alone.
  UserFile empty = picked("empty.ttgame", pkg, 0);
  t.clear_toast();
  EXPECT_TRUE(tt_archive_open(&t.services, &t.access->import, &empty, 1));
  EXPECT_EQ(std::string(t.toast()), busy);
  EXPECT_EQ(t.access->import.archive_read, nullptr);
  // One byte over the limit, with the cast made before the addition so that the sum is 64-bit.
  UserFile huge = picked("huge.ttgame", pkg, (u64)TT_ARCHIVE_MAX_BYTES + 1);
  t.clear_toast();
  EXPECT_TRUE(tt_archive_open(&t.services, &t.access->import, &huge, 1));
  EXPECT_EQ(std::string(t.toast()), busy);
  // Nothing polls between this open and the next, so the first read is still pending however fast
  // the disk is.
  ASSERT_TRUE(tt_archive_open(&t.services, &t.access->import, &f, 1));
  ASSERT_NE(t.access->import.archive_read, nullptr);
  t.clear_toast();
  EXPECT_TRUE(tt_archive_open(&t.services, &t.access->import, &f, 1));
  EXPECT_EQ(std::string(t.toast()), busy);
  while (t.access->import.archive_read) tt_recent_open(&t.services, &t.access->import);

  // A file that does not import, and one that is shorter than picked, are not read as tables.
  std::string junk = std::string(t.dir) + "/junk.ttgame";
  write_all(junk, std::string(100, 'x'));
  UserFile bad = picked("junk.ttgame", junk, 100);
  t.clear_toast();
  ASSERT_TRUE(t.open_and_finish(bad));
  EXPECT_STREQ(t.toast(), "Could not read this table archive");
  // The file holds 100 bytes but 200 are claimed, so the read comes up short.
  UserFile shorter = picked("short.ttgame", junk, 200);
  t.clear_toast();
  ASSERT_TRUE(t.open_and_finish(shorter));
  EXPECT_STREQ(t.toast(), "Could not read this table archive");
  // The failure may appear when the file is opened or when it is read, so either message is
  // accepted.
  UserFile missing = picked("gone.ttgame", std::string(t.dir) + "/gone.ttgame", 100);
  t.clear_toast();
  EXPECT_TRUE(t.open_and_finish(missing));
  EXPECT_TRUE(strcmp(t.toast(), "Could not open table archive") == 0 ||
              strcmp(t.toast(), "Could not read this table archive") == 0)
      << t.toast();

  // A recent copy that cannot be written: the table stays loaded, the list unchanged.
  tt_table_clear(t.w, &t.pieces);
  // A regular file stands at the folder's path, so no file can be created beneath it.
  write_all(std::string(t.dir) + "/blocked", "a file where the saves folder would be");
  std::string blocked = std::string(t.dir) + "/blocked";
  // The services keep this pointer for the rest of the test, so `blocked` must stay alive and
  // unchanged.
  t.services.saves_dir = blocked.c_str();
  set_recent(s, 1, 2, 3);
  ASSERT_TRUE(t.open_and_finish(f));
  EXPECT_STREQ(t.toast(), "Table imported. Could not store a recent copy.");
  EXPECT_EQ(t.count(), 3u);
  // The list is updated only after a successful copy, so it never points to a slot whose file was
  // not written.
  EXPECT_EQ(s->recent[0], 1u);
  EXPECT_EQ(t.access->import.recent_pending, 0u);

  // A text file, then a saved object: the saved object is spawned; text alone is no match.
  ASSERT_TRUE(tt_saved_object_save(t.w, &t.pieces, t.store, 0, (std::string(t.dir) + "/objs").c_str()));
  std::string obj;
  {
    // Listing the folder finds the file name that the save chose.
    tt_saved_objects_list(t.store, (std::string(t.dir) + "/objs").c_str());
    ASSERT_EQ(t.store->saved_object_count, 1u);
    obj = t.store->saved_object_paths[0].value;
  }
  std::string note = std::string(t.dir) + "/note.txt";
  write_all(note, "hello");
  UserFile two[2] = {picked("note.txt", note, 5), picked("Coin.ttobj", obj, read_all(obj).size())};
  // A saved object joins the current table instead of replacing it, so the check is relative to
  // this count.
  u32 before = t.count();
  // The object is there as soon as the call returns, with no polling.
  EXPECT_TRUE(tt_archive_open(&t.services, &t.access->import, two, 2));
  EXPECT_EQ(t.count(), before + 1);
  // A count of 1 hides the second file, leaving just the text file.
  EXPECT_FALSE(tt_archive_open(&t.services, &t.access->import, two, 1));
  // The extension matches a saved object but the content is plain text, so it is not accepted.
  UserFile tiny = picked("tiny.ttobj", note, 5);
  EXPECT_FALSE(tt_archive_open(&t.services, &t.access->import, &tiny, 1));
}

TEST(TtRecent, NewTableForEveryKind) {
  RecentWorld t;
  TtSettings* s = tt_settings(t.w);
  TableIntent* intent = tt_table_intent(t.w);
  // Blank: the document with its camera, never in the recent list, last kind 8.
  tt_spawn_coin(t.w, &t.meshes, v3{0, 0.004f, 0}, 1, "C");
  set_recent(s, 3, 5, 1);
  // All three panels start open and the focus is non-zero, so that the checks below can see them
  // reset.
  t.access->welcome_open = t.access->palette_open = t.access->welcome_classics_open = 1;
  t.access->focus = 77;
  tt_new_table(&t.services, t.access, 0);
  EXPECT_EQ(t.count(), 0u);
  EXPECT_STREQ(t.toast(), "Blank table ready");
  EXPECT_NEAR(tt_table_camera(t.w)->pitch, 0.78f, 1e-6f);
  EXPECT_NEAR(tt_table_camera(t.w)->distance, 1.72f, 1e-6f);
  EXPECT_EQ(s->recent[0], 3u);
  // Here 8 stands for the blank table, while in the recent list 8 is the first archive slot.
  EXPECT_EQ(t.access->last_table_kind, 8u);
  EXPECT_EQ(t.access->welcome_open + t.access->palette_open + t.access->welcome_classics_open, 0u);
  EXPECT_EQ(t.access->focus, 0u);
  // The tutorial starts because these settings do not yet mark it as done.
  EXPECT_EQ(t.ux()->tutorial, 1u);
  // Classic games ask for their bundle; chess twice keeps the list after the first.
  s->tutorial_done = 1;
  // A non-zero step shows that later tables reset it once the tutorial is done.
  t.ux()->tutorial_step = 4;
  for (u32 kind = 1; kind <= 6; ++kind) {
    // Cleared on each pass, so a request left by the previous kind cannot satisfy the check.
    intent->classic_load = 0;
    tt_new_table(&t.services, t.access, kind);
    EXPECT_EQ(intent->classic_load, kind);
    EXPECT_EQ(s->recent[0], kind);
    EXPECT_EQ(t.access->last_table_kind, kind);
  }
  EXPECT_EQ(t.ux()->tutorial, 0u);
  EXPECT_EQ(t.ux()->tutorial_step, 0u);
  // The first push of 1 turns 3, 5, 1 into 1, 3, 5, and the second must leave that order alone.
  set_recent(s, 3, 5, 1);
  tt_new_table(&t.services, t.access, 1);
  tt_new_table(&t.services, t.access, 1);
  EXPECT_EQ(s->recent[0], 1u);
  EXPECT_EQ(s->recent[1], 3u);
  EXPECT_EQ(s->recent[2], 5u);
  // The terrain map.
  tt_new_table(&t.services, t.access, 7);
  EXPECT_EQ(intent->terrain_demo_load, 1u);
  EXPECT_STREQ(t.toast(), "Loading VOREL terrain");
  EXPECT_EQ(s->recent[0], 7u);
  // Recent archives: a missing one changes nothing; a stored one loads and moves to the front.
  set_recent(s, 7, 1, 3);
  // Kind 7 serves as a marker: neither archive call below may overwrite it.
  t.access->last_table_kind = 7;
  // The directory is new and holds no `recent-1.ttgame`, so slot 8 has nothing to load.
  tt_new_table(&t.services, t.access, 8);
  EXPECT_EQ(s->recent[0], 7u);
  for (u32 i = 0; i < 2; ++i) tt_spawn_coin(t.w, &t.meshes, v3{0.1f * i, 0.004f, 0}, i, "C");
  // Nothing has created the saves folder in this test yet, and the export needs it.
  os_make_dir_all(t.saves.c_str());
  // `recent-2.ttgame` is the file of kind 9.
  ASSERT_TRUE(tt_package_write_export(t.w, &t.pieces, t.store, (t.saves + "/recent-2.ttgame").c_str(), "", ""));
  tt_table_clear(t.w, &t.pieces);
  tt_new_table(&t.services, t.access, 9);
  EXPECT_EQ(t.count(), 2u);
  // Putting 9 in front of 7, 1, 3 pushes 3 off the end.
  EXPECT_EQ(s->recent[0], 9u);
  EXPECT_EQ(s->recent[1], 7u);
  EXPECT_EQ(s->recent[2], 1u);
  EXPECT_EQ(t.access->last_table_kind, 7u);  // an archive stops before the kind is recorded
}

// Thumbnails: the longer side becomes 512 pixels (rounded), each pixel the box average of the
// capture with alpha 255; a capture that cannot be read writes nothing.
TEST(TtRecent, TableThumbnailScalesAndAverages) {
  // Thumbnails need no world, just a current thread context.
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
  tctx_set_current(&ctx);
  char dir[] = "/tmp/tt_thumbXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string capture = std::string(dir) + "/capture.png", thumb = std::string(dir) + "/thumb.png";
  // An ASSERT in this lambda returns from the lambda alone, so a failed write is recorded but the
  // test goes on.
  auto write_capture = [&](u32 w, u32 h, auto colour) {
    std::vector<u8> px((size_t)w * h * 4);
    for (u32 y = 0; y < h; ++y)
      for (u32 x = 0; x < w; ++x) colour(x, y, &px[((size_t)y * w + x) * 4]);
    std::vector<u8> png(image_png_encode_bound(w, h));
    // The arena serves the encoder alone and can go once the PNG bytes are in `png`.
    Arena* a = arena_create(MB(64), 0);
    Allocator al;
    arena_allocator(&al, a);
    u64 n = image_png_encode(px.data(), w, h, w * 4, 1, png.data(), png.size(), &al);
    arena_destroy(a);
    ASSERT_TRUE(n && os_write_file(capture.c_str(), png.data(), n));
  };
  // Decodes into a copy with four bytes per pixel, so channel c of pixel (x, y) is at (y * width +
  // x) * 4 + c. A thumbnail that cannot be decoded gives an empty vector.
  auto read_thumb = [&](ImageInfo* info) {
    std::string bytes;
    FILE* f = fopen(thumb.c_str(), "rb");
    if (f) {
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      fclose(f);
    }
    *info = {};
    u8* px = image_decode(bytes.data(), bytes.size(), nullptr, info);
    std::vector<u8> out;
    if (px) out.assign(px, px + (size_t)info->width * info->height * 4);
    image_free(px, info);
    return out;
  };
  // 1920 x 1080, left half red and right half half-transparent blue: 512 x 288, halves kept, opaque.
  write_capture(1920, 1080, [](u32 x, u32, u8* p) {
    p[0] = x < 960 ? 255 : 0, p[1] = 0, p[2] = x < 960 ? 0 : 255, p[3] = x < 960 ? 255 : 128;
  });
  ASSERT_TRUE(tt_table_thumbnail(capture.c_str(), thumb.c_str()));
  ImageInfo info;
  std::vector<u8> t = read_thumb(&info);
  ASSERT_EQ(info.width, 512u);
  // 1920 to 512 is a factor of 3.75, so 1080 becomes 288 and the colour edge at 960 falls exactly
  // on column 256, with no mixed pixels.
  ASSERT_EQ(info.height, 288u);
  EXPECT_EQ(t[0], 255);
  EXPECT_EQ(t[2], 0);
  // Blue stays at 255 although the capture's alpha was 128, so the colour is not weakened by
  // transparency.
  EXPECT_EQ(t[(511 * 4) + 2], 255);
  EXPECT_EQ(t[(511 * 4) + 3], 255);
  // A 1024 x 1024 checkerboard of single pixels: every 2 x 2 box holds two white pixels: 510 / 4.
  write_capture(1024, 1024, [](u32 x, u32 y, u8* p) { p[0] = p[1] = p[2] = ((x + y) & 1) ? 255 : 0, p[3] = 255; });
  ASSERT_TRUE(tt_table_thumbnail(capture.c_str(), thumb.c_str()));
  t = read_thumb(&info);
  ASSERT_EQ(info.width, 512u);
  // 510 / 4 is 127.5, and the average is rounded down.
  EXPECT_EQ(t[0], 127);
  // The green channel at column 200 of row 300 shows that the average also holds away from the
  // first pixel.
  EXPECT_EQ(t[(size_t)(300 * 512 + 200) * 4 + 1], 127);
  // 1000 x 1: 512 x 1 (0.512 rounds to 1).
  write_capture(1000, 1, [](u32 x, u32, u8* p) { p[0] = p[1] = p[2] = (u8)x, p[3] = 255; });
  ASSERT_TRUE(tt_table_thumbnail(capture.c_str(), thumb.c_str()));
  t = read_thumb(&info);
  EXPECT_EQ(info.width, 512u);
  EXPECT_EQ(info.height, 1u);
  // No capture: false, nothing written.
  unlink(thumb.c_str());
  EXPECT_FALSE(tt_table_thumbnail((std::string(dir) + "/missing.png").c_str(), thumb.c_str()));
  // The earlier thumbnail was removed first, so a file here could come only from the failed call.
  EXPECT_NE(access(thumb.c_str(), F_OK), 0);
  std::string rm = std::string("rm -rf ") + dir;
  (void)!system(rm.c_str());
  // The context is detached before its arenas are destroyed, so the thread is not left with a
  // current context whose memory is gone.
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
}
