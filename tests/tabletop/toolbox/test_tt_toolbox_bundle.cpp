// The toolbox's default bundle: the reader's defaults, limits and faults, the writer's text read
// back by python3's json module (names with quotes, backslashes and control bytes), the file
// copies' names, and loading into a toolbox that already holds items (placements follow the index
// each item actually got; a skipped item's placements are dropped).
#include <math.h>

#include <fstream>
#include <sstream>

#include "tabletop/tt_table.h"
#include "tabletop/tt_toolbox_bundle.h"
#include "toolbox_scene.h"

namespace {

// Reads in binary so the bytes compare exactly with what was written. A file that can't be opened
// gives an empty string, not a failure, so callers that need the file must check for that.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns only what the command prints to standard output. The exit status is dropped and a failed
// popen gives an empty string, so a failing command shows up as a text mismatch in the caller.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One arena and one manifest serve every read of a Reader. A later read overwrites the manifest,
// so check a result before reading the next text.
struct Reader {
  Arena* arena = arena_create(MB(16), KB(64));
  Allocator a;
  std::unique_ptr<TtBundleManifest> m{new TtBundleManifest()};
  Reader() { arena_allocator(&a, arena); }
  ~Reader() { arena_destroy(arena); }
  bool read(const std::string& text) { return tt_toolbox_read_bundle(text.c_str(), &a, m.get()); }
};

TEST(TtToolboxBundle, ReaderDefaultsLimitsAndFaults) {
  Reader r;
  // Unknown keys, nested ones included, must be skipped without losing the known fields after
  // them, and each absent field must take its default.
  ASSERT_TRUE(r.read(R"({"version": 1, "extra": {"a": [1, {"b": null}]},
    "items": [{"name": "Orc", "odd": true}, {"name": "Keep", "kind": 1, "model_file": "m.glb", "default_scale": 2.5}],
    "placed": [{"pos": {"x": 1, "w": 9}}, {"item_index": 1, "pos": {"x": -0.28, "y": 0.5, "z": 3}, "yaw": 1.5,
                "scale": 2, "locked": true}, {"item_index": 0, "locked": "yes"}, {"item_index": 0, "locked": 1}]})"));
  const TtBundleManifest* m = r.m.get();
  EXPECT_EQ(m->version, 1);
  ASSERT_EQ(m->item_count, 2u);
  EXPECT_STREQ(m->items[0].name.value, "Orc");
  EXPECT_EQ(m->items[0].kind, 0);
  EXPECT_EQ(m->items[0].default_scale, 1.0f);
  EXPECT_STREQ(m->items[0].model_file.value, "");
  EXPECT_EQ(m->items[1].kind, 1);
  EXPECT_STREQ(m->items[1].model_file.value, "m.glb");
  EXPECT_EQ(m->items[1].default_scale, 2.5f);
  ASSERT_EQ(m->placed_count, 4u);
  // Without item_index a placement reads as -1, which names no item; 0 would tie it to the first
  // one.
  EXPECT_EQ(m->placed[0].item_index, -1);
  EXPECT_EQ(m->placed[0].scale, 1.0f);
  EXPECT_EQ(m->placed[0].pos[0], 1.0f);
  EXPECT_EQ(m->placed[1].item_index, 1);
  // -0.28 has no exact float, hence the tolerance; 1.5 and 2.5 are exact and compare equal.
  EXPECT_NEAR(m->placed[1].pos[0], -0.28f, 1e-7f);
  EXPECT_EQ(m->placed[1].yaw, 1.5f);
  EXPECT_EQ(m->placed[1].locked, 1u);
  // A locked value other than true or false reads as false.
  EXPECT_EQ(m->placed[2].locked, 0u);
  EXPECT_EQ(m->placed[3].locked, 0u);

  // 70 items and 130 placements keep the first 64 and 128.
  std::string many = "{\"items\": [";
  for (int i = 0; i < 70; ++i) many += (i ? "," : "") + std::string("{\"name\": \"i") + std::to_string(i) + "\"}";
  many += "], \"placed\": [";
  // The indices run past the 64 items kept, yet the reader still counts these placements: it does
  // not match them against the items.
  for (int i = 0; i < 130; ++i) many += (i ? "," : "") + std::string("{\"item_index\": ") + std::to_string(i) + "}";
  many += "]}";
  ASSERT_TRUE(r.read(many));
  EXPECT_EQ(r.m->item_count, 64u);
  // The last kept name is i63, so the surplus is cut from the end of the list.
  EXPECT_STREQ(r.m->items[63].name.value, "i63");
  EXPECT_EQ(r.m->placed_count, 128u);

  // Structural faults.
  const char* faults[] = {"[]", "{\"items\": {}}", "{\"items\": [1]}", "{\"placed\": [{\"pos\": 3}]}",
                          "{\"version\" 1}", "{\"items\": [{\"name\": \"a\"} {\"name\": \"b\"}]}", "{3: 1}",
                          "{\"items\": [{\"name\": \"unterminated}]}"};
  for (const char* f : faults) EXPECT_FALSE(r.read(f)) << f;
  // An empty object is a valid bundle. Its count of 0 also shows that the 64 items read earlier do
  // not linger in the shared manifest.
  EXPECT_TRUE(r.read("{}"));
  EXPECT_EQ(r.m->item_count, 0u);
}

TEST(TtToolboxBundle, FileNames) {
  // Letters, digits, dash and dot stay in the cases below, while other bytes become one underscore
  // each: the accented letter is two bytes in UTF-8, so it gives two. An empty name and ".." fall
  // back to asset.bin.
  struct {
    const char* name;
    const char* file;
  } cases[] = {{"Custom Mini", "Custom_Mini"}, {"", "asset.bin"}, {"..", "asset.bin"}, {"a/b\\c\"d", "a_b_c_d"},
               {"ok-1.obj", "ok-1.obj"}, {"\xC3\xA9t\xC3\xA9", "__t__"}};
  for (auto c : cases) {
    char out[80];
    tt_toolbox_clean_name(c.name, out, sizeof(out));
    EXPECT_STREQ(out, c.file) << c.name;
  }
}

// Save, read back with python3's json, then load into a toolbox that already holds items.
TEST(TtToolboxBundle, SaveReadBackAndLoadMapsIndices) {
  ToolboxScene s;
  TtToolbox* tb = s.toolbox.get();
  std::string folder = s.dir + "/user_bundle";
  tt_toolbox_save_bundle(tb, s.w, &s.pieces, folder.c_str());
  EXPECT_EQ(s.toast(), "Toolbox is empty \xE2\x80\x94 import a .obj or .glb first");
  EXPECT_FALSE(os_dir_exists(folder.c_str()));

  // The tab after \x1f also ends the hex escape; a "b" directly behind it would be read as another
  // hex digit.
  const char* names[] = {"Quote \"Q\"", "Back\\slash", "Ctl\x01\x1f\tbyte", "Custom Mini", "Later"};
  std::string files[5];
  for (int i = 0; i < 5; ++i) {
    // Each box has its own height, so the five files differ and a copy taken from the wrong item
    // would be noticed.
    files[i] = s.write("model" + std::to_string(i) + ".obj", obj_box(1, 1 + i, 1));
    // The scratch arena lives for one round, so nothing the toolbox holds on to may lie in it;
    // keep is the toolbox's own allocator.
    Arena* scratch = arena_create(MB(64), MB(1));
    Allocator keep = tt_toolbox_allocator(tb);
    TtObjBuilt b = {};
    std::string text = read_all(files[i]);
    ASSERT_TRUE(tt_obj_build(text.data(), (u32)text.size(), nullptr, 0, names[i], nullptr, scratch, &keep, &b));
    ASSERT_EQ(tt_toolbox_add_item(tb, names[i], 0, 0, b.half, 1.0f + i, files[i].c_str(), "", nullptr, &b.info), i);
    arena_destroy(scratch);
  }
  // Item 4 is not ready and is left out.
  const f32 p0[3] = {-0.28f, 0.1f, 0.5f}, p3[3] = {0.14f, 0.2f, -0.14f};
  ASSERT_NE(tt_toolbox_spawn_item(tb, 0, s.w, nullptr, p0, 1.5707964f, 1.25f, 1), 0u);
  // Scale 0 takes the item's default, 1 + 3 = 4, which is the 4.0 expected in the saved placement.
  ASSERT_NE(tt_toolbox_spawn_item(tb, 3, s.w, nullptr, p3, 0, 0, 0), 0u);
  // The item left out is the last one, so the saved items keep their indices and the placements
  // still say 0 and 3.
  tb->items[4].ready = 0;
  tt_toolbox_save_bundle(tb, s.w, &s.pieces, folder.c_str());
  EXPECT_EQ(s.toast(), "Saved default bundle (4 assets, 2 placed)");
  // The copy is named after the item's cleaned name, not after its source file model3.obj, and so
  // has no extension.
  EXPECT_TRUE(os_file_exists((folder + "/assets/Custom_Mini").c_str()));
  EXPECT_EQ(read_all(folder + "/assets/Custom_Mini"), read_all(files[3]));
  std::string text = read_all(folder + "/bundle.json");
  EXPECT_NE(text.find("\"default_scale\": 1.0000"), std::string::npos) << text;
  EXPECT_NE(text.find("\"x\": -0.2800"), std::string::npos) << text;
  EXPECT_NE(text.find("\"yaw\": 1.5708"), std::string::npos) << text;
  std::string py = run("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                       "print(repr([i[\"name\"] for i in d[\"items\"]])); "
                       "print(repr([(p[\"item_index\"], p[\"locked\"], p[\"scale\"]) for p in d[\"placed\"]]))' '" +
                       folder + "/bundle.json'");
  // Python's repr doubles the backslash and spells control bytes as escapes, and the C++ literal
  // doubles each backslash once more.
  EXPECT_EQ(py,
            "['Quote \"Q\"', 'Back\\\\slash', 'Ctl\\x01\\x1f\\tbyte', 'Custom Mini']\n"
            "[(0, True, 1.25), (3, False, 4.0)]\n");

  // Loading into a toolbox of 60 items takes the first 4 that build; placements name the items
  // they were written for. A missing model file is skipped and its placement dropped.
  ToolboxScene l;
  const f32 half[3] = {0.01f, 0.01f, 0.01f};
  for (int i = 0; i < 60; ++i) tt_toolbox_add_item(l.toolbox.get(), "old", 0, 0, half, 1, "", "", nullptr, nullptr);
  std::string bundle = "{ \"version\": 1, \"items\": [";
  const char* listed[] = {"A", "Missing", "B", "C", "D", "E"};
  for (int i = 0; i < 6; ++i) {
    // Only the path of the second model is made up; no file is written for it. A, B, C and D get
    // indices 60 to 63, and E finds the toolbox full.
    std::string path = i == 1 ? l.dir + "/missing.obj" : l.write(std::string(listed[i]) + ".obj", obj_box(1, 1, 1));
    bundle += std::string(i ? "," : "") + "{\"name\": \"" + listed[i] + "\", \"kind\": 0, \"model_file\": \"" + path +
              "\", \"default_scale\": 2}";
  }
  // Listed index 2 is B, now item 61, and 4 is D, now item 63. Index 1 was skipped, 5 had no room
  // and 9 is past the list, so two pieces remain.
  bundle += "], \"placed\": [{\"item_index\": 2, \"pos\": {\"x\": 0.1}}, {\"item_index\": 1}, "
            "{\"item_index\": 4, \"locked\": true}, {\"item_index\": 5}, {\"item_index\": 9}] }";
  std::string lfolder = l.dir + "/bundle";
  mkdir(lfolder.c_str(), 0755);
  l.write("bundle/bundle.json", bundle);
  tt_toolbox_load_default(l.toolbox.get(), l.w, nullptr, lfolder.c_str());
  ASSERT_EQ(l.toolbox->item_count, 64u);
  EXPECT_STREQ(l.toolbox->items[60].name.value, "A");
  EXPECT_STREQ(l.toolbox->items[61].name.value, "B");
  EXPECT_STREQ(l.toolbox->items[63].name.value, "D");
  EXPECT_EQ(l.toolbox->items[61].default_scale, 2.0f);
  // The toast counts the whole toolbox, 60 old items plus 4 new, not just those loaded.
  EXPECT_EQ(l.toast(), "Loaded default bundle (64 assets)");
  std::vector<u64> on_table = l.toolbox_pieces();
  ASSERT_EQ(on_table.size(), 2u);
  std::vector<std::string> labels;
  for (u64 e : on_table) labels.push_back(l.piece(e)->label.value);
  // Sorted so the check does not depend on the order in which the pieces are found.
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"B", "D"}));
  for (u64 e : on_table)
    if (std::string(l.piece(e)->label.value) == "D") {
      EXPECT_EQ(l.piece(e)->locked, 1u);
      EXPECT_EQ(l.piece(e)->toolbox_idx, 63);
    } else {
      EXPECT_EQ(l.piece(e)->toolbox_idx, 61);
      EXPECT_NEAR(l.transform(e)->position.x, 0.1f, 1e-6f);
    }

  // A file that is not a bundle changes nothing.
  l.write("bundle/bundle.json", "{\"items\": [");
  tt_toolbox_load_default(l.toolbox.get(), l.w, nullptr, lfolder.c_str());
  EXPECT_EQ(l.toolbox->item_count, 64u);
}

}  // namespace

namespace {

// The bundle fuzz target's seeds read as the seeds mean: whole bundles parse, a cut file does not.
TEST(TtToolboxBundle, FuzzSeeds) {
  const char* root = getenv("QX_SOURCE_DIR");
  if (!root) GTEST_SKIP() << "QX_SOURCE_DIR is not set";
  std::string dir = std::string(root) + "/fuzz/tabletop_toolbox/corpus/fuzz_tabletop_bundle/";
  struct {
    const char* file;
    bool ok;
    u32 items, placed;
  } cases[] = {{"saved.json", true, 2, 2}, {"escapes.json", true, 1, 2}, {"long.json", true, 64, 128},
               {"numbers.json", true, 0, 2}, {"cut.json", false, 0, 0}};
  for (auto c : cases) {
    std::string text = read_all(dir + c.file);
    // A missing seed would read as empty text, and cut.json, which is expected to fail, could then
    // pass without being tested.
    ASSERT_FALSE(text.empty()) << c.file;
    // A fresh Reader for each seed keeps counts from one file out of the next.
    Reader r;
    EXPECT_EQ(r.read(text), c.ok) << c.file;
    // After a refused text the manifest's contents are not checked, so the zeros listed for
    // cut.json are unused.
    if (!c.ok) continue;
    EXPECT_EQ(r.m->item_count, c.items) << c.file;
    EXPECT_EQ(r.m->placed_count, c.placed) << c.file;
  }
}

}  // namespace
