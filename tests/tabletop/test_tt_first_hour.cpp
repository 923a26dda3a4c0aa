// What a new player meets first: loaded dice keep the faces they lie on, texts cut at whole UTF-8
// characters, damaged and hostile saves refused with the table left as it was, the auto-save's
// wall-time clock, the recovery offer kept until it is taken or dropped, and the table's seed.
#include "tabletop/tabletop.h"

#include "engine/ecs/ecs_rigidbody/rigidbody_test_util.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "os/system/os_files.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tt_save_world.h"

using namespace erb_test;
using tt_test::read_all;

namespace {

// The saves' table world with a query of the dice besides.
struct Table : tt_test::SaveWorld {
  EcsQuery dice;
  Table() {
    const EcsTerm q[3] = {EcsInOut(DiePiece), EcsInOut(RigidBody), EcsInOut(WorldTransform)};
    memset(&dice, 0, sizeof(dice));
    ecs_query_init(&dice, w, q, 3);
  }
  DiePiece* die(u64 e) { return (DiePiece*)ecs_get(w, e, tt_die_piece_id(w)); }
};

}  // namespace

TEST(TtFirstHour, LoadedDiceReportTheFacesTheyLieOn) {
  // The faces of the report: d6 1, d6 1, d20 14, d20 7, d20 15, and a d8 and d12 besides.
  const u32 sides[7] = {6, 6, 20, 20, 20, 8, 12};
  const u32 values[7] = {1, 1, 14, 7, 15, 3, 5};
  std::string saved;
  std::vector<u64> ids;
  {
    Table t;
    for (u32 i = 0; i < 7; ++i) {
      u64 e = tt_spawn_die(t.w, &t.meshes, v3{-0.3f + 0.1f * (f32)i, 0.02f, 0.1f}, sides[i], i, "Die");
      tt_die_set_value(t.w, t.meshes.die_hulls, e, values[i]);
      ids.push_back(t.piece(e)->piece_id);
    }
    tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, 0.0f, 0.0f);
    EXPECT_EQ(tt_table_hud(t.w)->dice_total, 1u + 1 + 14 + 7 + 15 + 3 + 5);
    saved = t.doc();
  }
  // A fresh table state reads the document: every die reports its face, and the tally agrees.
  Table t;
  ASSERT_TRUE(t.load(saved));
  for (u32 i = 0; i < 7; ++i) {
    u64 e = t.by_id(ids[i]);
    ASSERT_NE(e, 0u) << i;
    EXPECT_EQ(t.die(e)->value, values[i]) << "die " << i << " d" << sides[i];
  }
  tt_dice_watch(t.w, &t.meshes, &t.pieces, &t.dice, 0.0f, 0.0f);
  EXPECT_EQ(tt_table_hud(t.w)->dice_total, 1u + 1 + 14 + 7 + 15 + 3 + 5);
}

TEST(TtFirstHour, TextsAreCutAtWholeCharactersAndTheSaveStaysJson) {
  // 16 x "ö" (32 bytes), 11 CJK (33), 8 emoji (32), 30 ASCII + "é" (32): each over 31 bytes.
  std::string oe, cjk, emoji, ascii(30, 'a');
  for (int i = 0; i < 16; ++i) oe += "\xC3\xB6";
  for (int i = 0; i < 11; ++i) cjk += "\xE6\xBC\xA2";
  for (int i = 0; i < 8; ++i) emoji += "\xF0\x9F\x8E\xB2";
  ascii += "\xC3\xA9";
  struct Case {
    std::string label;
    std::string kept;
  } cases[4] = {{oe, oe.substr(0, 30)}, {cjk, cjk.substr(0, 30)}, {emoji, emoji.substr(0, 28)}, {ascii, ascii.substr(0, 30)}};
  std::string saved;
  std::string path;
  {
    Table t;
    for (u32 i = 0; i < 4; ++i) {
      u64 e = tt_spawn_coin(t.w, &t.meshes, v3{-0.3f + 0.15f * (f32)i, 0.004f, 0}, i, cases[i].label.c_str());
      EXPECT_EQ(std::string(t.piece(e)->label.value), cases[i].kept) << i;
      // Tags (63 bytes) and notes (127 bytes) the same way.
      std::string long_tags, long_notes;
      for (int k = 0; k < 9; ++k) long_tags += emoji.substr(0, 8);  // 72 bytes
      for (int k = 0; k < 5; ++k) long_notes += cjk;               // 165 bytes
      tt_string64_set(&t.piece(e)->card_tags, long_tags.c_str());
      tt_string128_set(&t.piece(e)->notes, long_notes.c_str());
      EXPECT_EQ(t.piece(e)->card_tags.len, 60u);
      EXPECT_EQ(t.piece(e)->notes.len, 126u);
    }
    u64 chip = tt_spawn_chip(t.w, &t.meshes, v3{0.3f, 0.002f, 0.2f}, 2, "Blue 25");
    ASSERT_STREQ(t.piece(chip)->label.value, "Blue 25");
    ASSERT_TRUE(tt_table_save(t.w, &t.pieces, t.saves.c_str()));
    saved = read_all(t.saves + "/table_v2.json");
    // python3's json accepts the file and sees the labels as written.
    std::string cmd = "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
                      "print(len(d['pieces']))\" '" + t.saves + "/table_v2.json'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[64] = {};
    ASSERT_NE(p, nullptr);
    if (!fgets(line, sizeof(line), p)) line[0] = 0;
    EXPECT_EQ(pclose(p), 0) << saved;
    EXPECT_STREQ(line, "5\n");
  }
  Table t;
  ASSERT_TRUE(t.load(saved));
  std::vector<std::string> labels;
  for (u64 e : t.all()) labels.push_back(t.piece(e)->label.value);
  for (const Case& c : cases) EXPECT_NE(std::find(labels.begin(), labels.end(), c.kept), labels.end()) << c.kept;
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Blue 25"), labels.end());
  // A document that already holds a label cut inside a character loads with that tail dropped.
  std::string broken = saved;
  size_t at = broken.find(cases[0].kept);
  ASSERT_NE(at, std::string::npos);
  broken.insert(at + cases[0].kept.size(), "\xC3");
  ASSERT_TRUE(t.load(broken));
  labels.clear();
  for (u64 e : t.all()) labels.push_back(t.piece(e)->label.value);
  EXPECT_NE(std::find(labels.begin(), labels.end(), cases[0].kept), labels.end());
  EXPECT_EQ(labels.size(), 5u);
}

TEST(TtFirstHour, DamagedAndHostileDocumentsLeaveTheTableAsItWas) {
  Table t;
  tt_spawn_coin(t.w, &t.meshes, v3{0, 0.004f, 0}, 1, "Keep me");
  tt_spawn_die(t.w, &t.meshes, v3{0.1f, 0.02f, 0}, 6, 2, "d6");
  const std::string before = t.doc();
  std::string big = "{\"schemaVersion\":2,\"pieces\":[";
  for (u32 i = 0; i < 20000; ++i) big += std::string(i ? "," : "") + "{\"kind\":\"die\",\"pos\":[0,0.02,0],\"sides\":6}";
  big += "]}";
  std::string heap = "{\"schemaVersion\":2,\"pieces\":[";
  for (u32 i = 0; i < 600; ++i) heap += std::string(i ? "," : "") + "{\"kind\":\"die\",\"pos\":[0,0.02,0],\"sides\":6}";
  heap += "]}";
  const std::string refused[] = {
      big,
      heap,
      "{\"schemaVersion\":2,\"pieces\":{}}",
      "{\"schemaVersion\":2,\"camera\":\"abc\",\"pieces\":[]}",
      "{\"schemaVersion\":2,\"table\":[1],\"pieces\":[]}",
      "{\"schemaVersion\":2,\"zones\":5}",
      "{\"schemaVersion\":3,\"pieces\":[]}",
      "{\"pieces\":[]}",
      before.substr(0, before.size() / 2),
      "\x89PNG\r\n\x1a\n garbage",
      "",
  };
  for (const std::string& doc : refused) {
    EXPECT_FALSE(t.load(doc)) << doc.substr(0, 80);
    EXPECT_EQ(t.doc(), before) << doc.substr(0, 80);
  }
  // The messages: another version is said to be one, a cut or garbage file is damaged.
  const TtJsonValue* none = nullptr;
  EXPECT_NE(std::string(tt_table_document_check(none)).find("damaged"), std::string::npos);
  Arena* a = ARENA_CREATE(MB(256), KB(64));
  Allocator alloc;
  arena_allocator(&alloc, a);
  auto why = [&](const std::string& text) {
    TtJsonValue root = tt_json_parse_text(text.c_str(), &alloc);
    const char* m = tt_table_document_check(&root);
    return std::string(m ? m : "");
  };
  EXPECT_EQ(why("{\"schemaVersion\":1}"), "not a schemaVersion 2 table document");
  EXPECT_NE(why(before.substr(0, before.size() - 3)).find("damaged"), std::string::npos);
  EXPECT_NE(why("garbage").find("damaged"), std::string::npos);
  EXPECT_NE(why("{\"schemaVersion\":2,\"pieces\":{}}").find("\"pieces\" is not an array"), std::string::npos);
  EXPECT_NE(why("{\"schemaVersion\":2,\"camera\":\"abc\"}").find("\"camera\" is not an object"), std::string::npos);
  EXPECT_NE(why(big).find("20000 pieces"), std::string::npos);
  EXPECT_NE(why(heap).find("600 pieces lie inside one another"), std::string::npos);
  EXPECT_EQ(why(before), "");
  arena_destroy(a);
  // Odd numbers are clamped onto the table: a cell size of 0, a table of 1e300, positions of 1e308
  // and 1e30.
  ASSERT_TRUE(t.load("{\"schemaVersion\":2,\"table\":{\"cellSize\":0,\"sizeX\":1e300,\"sizeZ\":-1e300},"
                     "\"board\":{\"tile_m\":1e300},\"pieces\":[{\"kind\":\"token\",\"pos\":[1e308,1e308,-1e308]},"
                     "{\"kind\":\"token\",\"pos\":[1e30,1e30,-1e30]}]}"));
  EXPECT_EQ(tt_table_grid(t.w)->cell, 0.12f);
  EXPECT_EQ(tt_table_style(t.w)->width, 4.0f);
  f32 half_w = 0, half_d = 0;
  tt_table_half_extents(tt_table_style(t.w), &half_w, &half_d);
  ASSERT_EQ(t.all().size(), 2u);
  for (u64 e : t.all()) {
    const WorldTransform* wt = (const WorldTransform*)ecs_get(
        t.w, e, ecs_component_register(t.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform"));
    EXPECT_LE(fabsf(wt->position.x), half_w) << e;
    EXPECT_LE(fabsf(wt->position.z), half_d) << e;
    EXPECT_LE(wt->position.y, 2.0f) << e;
  }
}

TEST(TtFirstHour, AutoSaveCountsWallTimeAndSavesChangesOnce) {
  Table t;
  TtSettings* s = tt_settings(t.w);
  tt_settings_defaults(s);
  s->autosave_minutes = 2;
  TableClock* clock = tt_table_clock(t.w);
  clock->wall_clock = 1;
  clock->wall_seconds = 1000.0;
  const std::string file = t.saves + "/" TT_AUTOSAVE_FILE;
  tt_autosave_tick(t.w, &t.pieces, 0.05f, t.saves.c_str());  // the first frame sets the clock
  // Frames capped at 50 ms while 10 s of wall time pass each: two minutes are twelve frames.
  for (u32 f = 0; f < 12; ++f) {
    EXPECT_EQ(read_all(file), "<missing>") << f;
    clock->wall_seconds += 10.0;
    tt_autosave_tick(t.w, &t.pieces, 0.05f, t.saves.c_str());
  }
  EXPECT_EQ(read_all(file), t.doc());
  // A stall of twenty minutes writes once, and the next frame does not write again.
  unlink(file.c_str());
  clock->wall_seconds += 1200.0;
  tt_autosave_tick(t.w, &t.pieces, 0.05f, t.saves.c_str());
  EXPECT_EQ(read_all(file), t.doc());
  unlink(file.c_str());
  clock->wall_seconds += 0.05;
  tt_autosave_tick(t.w, &t.pieces, 0.05f, t.saves.c_str());
  EXPECT_EQ(read_all(file), "<missing>");
  // Closing: nothing changed since that auto-save, nothing is written; a change is auto-saved.
  EXPECT_FALSE(tt_autosave_if_changed(t.w, &t.pieces, t.saves.c_str()));
  tt_spawn_coin(t.w, &t.meshes, v3{0, 0.004f, 0}, 3, "New");
  EXPECT_TRUE(tt_autosave_if_changed(t.w, &t.pieces, t.saves.c_str()));
  EXPECT_EQ(read_all(file), t.doc());
  // A table save counts as saved.
  tt_spawn_coin(t.w, &t.meshes, v3{0.1f, 0.004f, 0}, 4, "Newer");
  ASSERT_TRUE(tt_table_save(t.w, &t.pieces, t.saves.c_str()));
  EXPECT_FALSE(tt_autosave_if_changed(t.w, &t.pieces, t.saves.c_str()));
}

// ---- the program -------------------------------------------------------------------------------------

namespace {

struct Program {
  std::string dir, out;
  pid_t pid = 0;
  Program() {
    char tmpl[] = "/tmp/tt_first_runXXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "";
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::string rm = "rm -rf '" + dir + "'";
    (void)!system(rm.c_str());
  }
  std::string saves() const { return dir + "/data/pellimore/saves"; }
  // Starts the program headless with `commands` as its console input and `args` besides.
  void start(const std::string& commands, const std::vector<std::string>& args = {}) {
    static int run = 0;
    std::string cmd_file = dir + "/commands" + std::to_string(run) + ".txt";
    out = dir + "/out" + std::to_string(run++) + ".txt";
    FILE* f = fopen(cmd_file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(commands.c_str(), f);
    fclose(f);
    std::string exe = QX_PELLIMORE_PATH;
    std::vector<std::string> argv_s = {exe, "--no-gpu", "--uncapped", "--lanes", "1", "--commands", cmd_file};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(exe.substr(0, exe.rfind('/')).c_str()) != 0) _exit(120);
      setenv("HOME", dir.c_str(), 1);
      setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
      setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back((char*)a.c_str());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(121);
    }
  }
  std::string output() const { return read_all(out); }
  // Waits for the program's own end (at most a minute); its exit code.
  int finish() {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }
  // Waits until the output holds `text` (at most a minute).
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      if (output().find(text) != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return output().find(text) != std::string::npos;
      }
      usleep(10000);
    }
    return false;
  }
  void kill9() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
};

// The pieces of a table document as python3 reads them, one line each: kind, value or label.
std::string dice_of(const std::string& path) {
  std::string cmd = "/usr/bin/python3 -c \"import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
                    "print(sorted((p.get('id'), p.get('sides'), p.get('value')) for p in d['pieces'] if p['kind']=='die'))\" '" +
                    path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

}  // namespace

TEST(TtFirstHour, RecoveryIsOfferedKeptAndRestored) {
  Program p;
  // A run rolls, auto-saves and is killed.
  p.start("table_intent roll_all_dice 1\nwait 240\ntable_recovery snapshot\nwait 100000\n");
  ASSERT_TRUE(p.wait_for("autosave: wrote")) << p.output();
  p.kill9();
  const std::string recovery = p.saves() + "/" TT_AUTOSAVE_FILE;
  const std::string offered = read_all(recovery);
  ASSERT_NE(offered, "<missing>");
  // The next start offers it and decides nothing: its own auto-save goes to a file of its own.
  p.start("wait 3\ntable_recovery status\ntable_intent spawn_d20 1\nwait 3\ntable_recovery snapshot\nquit\n");
  EXPECT_EQ(p.finish(), 0) << p.output();
  EXPECT_NE(p.output().find("its auto-save is offered back"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("table_recovery: an auto-save is offered"), std::string::npos) << p.output();
  EXPECT_EQ(read_all(recovery), offered);
  EXPECT_NE(read_all(p.saves() + "/" TT_AUTOSAVE_OWN_FILE), "<missing>");
  // A start after that clean exit still offers it; restore brings the rolled dice back.
  p.start("wait 3\ntable_recovery restore\nwait 2\ntable_intent save_table 1\nwait 2\nquit\n");
  EXPECT_EQ(p.finish(), 0) << p.output();
  EXPECT_NE(p.output().find("its auto-save is offered back"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("recovery: restored the auto-saved table"), std::string::npos) << p.output();
  std::string dice = dice_of(recovery);
  EXPECT_EQ(dice_of(p.saves() + "/table_v2.json"), dice);
  EXPECT_EQ(dice.rfind("[(", 0), 0u) << dice;  // python read the dice
  EXPECT_EQ(read_all(p.saves() + "/" TT_AUTOSAVE_OWN_FILE), "<missing>");
  // Decided: the next start offers nothing.
  p.start("wait 2\ntable_recovery status\nquit\n");
  EXPECT_EQ(p.finish(), 0) << p.output();
  EXPECT_NE(p.output().find("table_recovery: nothing is offered"), std::string::npos) << p.output();
}

TEST(TtFirstHour, EveryStartRollsAnewAndASeedReplays) {
  const std::string roll = "table_intent roll_all_dice 1\nwait 200\ntable_intent save_table 1\nwait 2\nquit\n";
  std::string docs[4], seeds[4];
  for (u32 i = 0; i < 4; ++i) {
    Program p;
    if (i < 2) p.start(roll, {"--fixed-dt"});
    else p.start(roll, {"--fixed-dt", "--seed", "424242"});
    ASSERT_EQ(p.finish(), 0) << p.output();
    docs[i] = read_all(p.saves() + "/table_v2.json");
    std::string out = p.output();
    size_t at = out.find("table seed: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("table seed: ", at + 1), std::string::npos) << out;  // logged once
    seeds[i] = out.substr(at, out.find(' ', at + 12) - at);
  }
  EXPECT_NE(seeds[0], seeds[1]);
  EXPECT_NE(docs[0], docs[1]);
  EXPECT_EQ(seeds[2], "table seed: 424242");
  EXPECT_EQ(docs[2], docs[3]);
}

// A picture drawn in memory goes into the custom asset store as a PNG that python3's PIL reads
// back pixel for pixel; the same picture again finds the same entry.
TEST(TtFirstHour, DrawnPicturesAreStoredAsPng) {
  Table t;
  TtAssetStore store = {};
  store.arena = ARENA_CREATE(MB(8), KB(64));
  arena_allocator(&store.allocator, store.arena);
  const u32 w = 5, h = 3;
  u8 pixels[w * h * 4];
  for (u32 i = 0; i < w * h * 4; ++i) pixels[i] = (u8)(i * 37 + 11);
  i32 index = tt_asset_store_add_rgba(&store, nullptr, "Sample", pixels, w, h);
  ASSERT_GE(index, 0);
  const TtAssetEntry* e = &store.entries[index];
  EXPECT_EQ(e->kind, (u32)TT_ASSET_KIND_IMAGE);
  EXPECT_STREQ(e->label.value, "Sample");
  EXPECT_EQ(e->path.len, 0u);
  EXPECT_EQ(tt_asset_store_add_rgba(&store, nullptr, "Again", pixels, w, h), index);
  EXPECT_EQ(tt_asset_store_add_rgba(&store, nullptr, "None", pixels, 0, h), -1);
  std::string png = std::string(t.dir) + "/sample.png";
  FILE* f = fopen(png.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(e->data, 1, e->size, f);
  fclose(f);
  std::string cmd = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                    "print(im.mode, *im.size, *im.convert('RGBA').tobytes())\" '" + png + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024] = {};
  if (!fgets(line, sizeof(line), p)) line[0] = 0;
  pclose(p);
  std::string want = "RGBA 5 3";
  for (u8 v : pixels) want += " " + std::to_string(v);
  EXPECT_EQ(std::string(line), want + "\n");
  arena_destroy(store.arena);
}
