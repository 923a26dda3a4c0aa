// The save importer: the object conversions as tables and whole imports of the fixture save and of
// small saves built here, over a table world without a GPU.
#include "tabletop/tt_save_import.h"

#include "../tt_save_world.h"
#include "engine/host/host_args.h"
#include "tabletop/tt_bags.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_custom_decks.h"
#include "tabletop/tt_json.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/tt_toolbox.h"
#include "tabletop/tt_zones.h"

#include "os/core/os_log.h"

#include <math.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using tt_test::SaveWorld;

namespace {

// Returns what the command wrote to stdout and checks its exit status. The check is an EXPECT, so
// a failing command marks the test as failed but the caller still goes on with whatever text came
// back.
std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  // A null pipe counts as -1 here, so a command that could not be started fails the same check as
  // one that exits with an error.
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  return out;
}

// Reads in binary mode, so picture bytes come through unchanged. A file that cannot be opened
// gives an empty string and no error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A table world with the asset store, the tools' record (its rules note) and the importer's state.
struct ImportWorld : SaveWorld {
  TtAssetStore* store;
  TtToolsState* tools;
  TtTtsImportState* state;
  TtToolbox* toolbox = nullptr;  // models stand as figures without one
  // The store begins zeroed, and its arena must exist before the allocator is pointed at it. The
  // store is attached to the world that the base class has already built.
  ImportWorld() {
    store = (TtAssetStore*)calloc(1, sizeof(TtAssetStore));
    store->arena = arena_create_loc(MB(64), KB(64), __FILE__, __LINE__);
    arena_allocator(&store->allocator, store->arena);
    tt_asset_store_attach(w, store);
    tools = tt_tools_init(w, nullptr);
    state = tt_tts_import_init(w);
  }
  // This body runs before the base destructor, so the world still exists when the tools are
  // released. The arena goes before the store because the pointer to it lives in the store.
  ~ImportWorld() {
    tt_tools_release(w);
    arena_destroy(store->arena);
    free(store);
  }
  // Reads the toolbox member at call time, so a test can set it between building the world and
  // importing. The tests below expect 1 for an import that was carried out and 0 for a refused
  // one.
  i32 import(const std::string& path, const std::string& mods = "") {
    return tt_tts_import_save(w, nullptr, &meshes, toolbox, store, &pieces, path.c_str(), mods.c_str());
  }
  // Each call overwrites the same save.json in the world's folder. The temporary stream closes at
  // the end of its statement, so the text is on disk before the import opens the file.
  i32 import_text(const std::string& json) {
    const std::string path = std::string(dir) + "/save.json";
    std::ofstream(path) << json;
    return import(path);
  }
  // Pieces by kind, and the one labelled so.
  u32 count(u32 kind) {
    u32 n = 0;
    for (u64 e : all()) n += piece(e)->kind == kind;
    return n;
  }
  // Compares whole labels and returns the first match, or 0 when no piece has the label. A label
  // that was cut on import has to be looked up in its cut form.
  u64 find(const char* label) {
    for (u64 e : all())
      if (!strcmp(piece(e)->label.value, label)) return e;
    return 0;
  }
  // Copies the lines out, so a result stays usable after another import rewrites the note.
  std::vector<std::string> note() {
    std::vector<std::string> out;
    for (u32 i = 0; i < tools->rules_note->count; ++i) out.push_back(tools->rules_note->lines[i].value);
    return out;
  }
  std::string toast() { return tt_table_hud(w)->toast.value; }
};

// One static allocator serves each call and is pointed anew at the given arena. The tests
// therefore destroy that arena after their last use of a parsed value.
TtJsonValue parse(const char* text, Arena* a) {
  static Allocator alloc;
  arena_allocator(&alloc, a);
  return tt_json_parse_text(text, &alloc);
}

}  // namespace

// ---- conversions --------------------------------------------------------------------------------

TEST(TtsConvert, TransformsPositionsAndScales) {
  Arena* a = ARENA_CREATE(MB(1), KB(64));
  // Positions scale by 0.032 and z changes sign: posZ 10 gives -0.32. posX 100 would be 3.2 and
  // stops at 1.6, and a huge posZ stops at 1.1 in size. A missing posY gives 0.02428, not the
  // 0.023 of posY 0. For posY 20 the result is 0.473, which is 0.45 above that floor, not the 0.64
  // that plain scaling would add.
  struct Case {
    const char* json;
    // Scale 0.1 is raised to 0.25 and 10 is lowered to 3.5, but 0.01 reads as 1 and not as the
    // lower limit. A single negative axis leaves the size at 2, and 1e400, beyond the range of a
    // double, falls back to 1.
    f32 x, y, z, scale;
  } cases[] = {
      {"{}", 0, 0.02428f, 0, 1},
      {"{\"Transform\":{\"posY\":20}}", 0, 0.473f, 0, 1},
      {"{\"Transform\":{\"posY\":0}}", 0, 0.023f, 0, 1},
      {"{\"Transform\":{\"posX\":100,\"posZ\":10}}", 1.6f, 0.02428f, -0.32f, 1},
      {"{\"Transform\":{\"posX\":-1e300,\"posZ\":1e300}}", -1.6f, 0.02428f, -1.1f, 1},
      {"{\"Transform\":{\"scaleX\":0.01,\"scaleY\":0.01,\"scaleZ\":0.01}}", 0, 0.02428f, 0, 1},
      {"{\"Transform\":{\"scaleX\":0.1,\"scaleY\":0.1,\"scaleZ\":0.1}}", 0, 0.02428f, 0, 0.25f},
      {"{\"Transform\":{\"scaleX\":10,\"scaleY\":10,\"scaleZ\":10}}", 0, 0.02428f, 0, 3.5f},
      {"{\"Transform\":{\"scaleX\":-2,\"scaleY\":2,\"scaleZ\":2}}", 0, 0.02428f, 0, 2},
      {"{\"Transform\":{\"scaleX\":1e400}}", 0, 0.02428f, 0, 1},
      {"{\"Transform\":\"no\"}", 0, 0.02428f, 0, 1},
  };
  for (const Case& c : cases) {
    TtJsonValue o = parse(c.json, a);
    v3 p;
    quat q;
    f32 s;
    tt_tts_read_transform(&o, &p, &q, &s);
    EXPECT_NEAR(p.x, c.x, 1e-5f) << c.json;
    EXPECT_NEAR(p.y, c.y, 1e-5f) << c.json;
    EXPECT_NEAR(p.z, c.z, 1e-5f) << c.json;
    EXPECT_NEAR(s, c.scale, 1e-5f) << c.json;
    // The rotation has to be a unit quaternion for each row, the malformed transforms included.
    // Its direction is not compared here.
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-5f) << c.json;
  }
  arena_destroy(a);
}

// A tint of 0 means the object keeps its own colours. Channels are limited to 0..1 and rounded to
// bytes: 0.1 * 255 = 25.5 becomes 26, or 0x1A, and the red of 5 with -1 for the others becomes
// 0xFF0000FF. Mid grey shares index 8 with white but still gets a tint, 0x808080FF.
TEST(TtsConvert, ColoursSeatsDiceAndIds) {
  Arena* a = ARENA_CREATE(MB(1), KB(64));
  struct Case {
    const char* json;
    u32 index;
    u32 tint;  // 1: some tint other than these
  } cases[] = {
      {"{\"r\":1,\"g\":1,\"b\":1}", 8, 0},        {"{\"r\":0,\"g\":0,\"b\":1}", 5, 0x0000FFFFu},
      {"{\"r\":0.1,\"g\":0.1,\"b\":0.1}", 9, 0x1A1A1AFFu}, {"{\"r\":1,\"g\":0,\"b\":0}", 4, 0xFF0000FFu},
      {"{\"r\":0,\"g\":1,\"b\":0}", 6, 0x00FF00FFu}, {"{\"r\":0.9,\"g\":0.8,\"b\":0.1}", 7, 0xE6CC1AFFu},
      {"{\"r\":0.5,\"g\":0.5,\"b\":0.5}", 8, 0x808080FFu}, {"{\"r\":5,\"g\":-1,\"b\":-1}", 4, 0xFF0000FFu},
      {"{}", 8, 0},
  };
  for (const Case& c : cases) {
    TtJsonValue o = parse(c.json, a);
    // No row expects index 3, so a conversion that forgot to write the index would fail each row.
    u32 index = 3;
    EXPECT_EQ(tt_tts_read_color(&o, &index), c.tint) << c.json;
    EXPECT_EQ(index, c.index) << c.json;
  }
  // With no colour at all the result is 0 and the index keeps its earlier value, unlike the empty
  // object above, which sets it to 8.
  u32 index = 3;
  EXPECT_EQ(tt_tts_read_color(nullptr, &index), 0u);
  EXPECT_EQ(index, 3u);
  // Without an index the near-white test is always made.
  TtJsonValue blue_white = parse("{\"r\":0.97,\"g\":0.97,\"b\":0.97}", a);
  EXPECT_EQ(tt_tts_read_color(&blue_white, nullptr), 0u);

  // Seat names match by exact case, so "red" does not reach seat 3. It falls back to seat 0, as
  // the empty name and a null pointer do.
  const char* seats[][2] = {{"White", "0"}, {"South", "0"}, {"", "0"}, {"Green", "1"}, {"Teal", "1"},
                            {"West", "1"},  {"Blue", "2"},  {"Purple", "2"}, {"North", "2"}, {"Red", "3"},
                            {"Pink", "3"},  {"Orange", "3"}, {"East", "3"}, {"red", "0"}};
  for (auto& s : seats) EXPECT_EQ(tt_tts_seat_color(s[0]), (u32)atoi(s[1])) << s[0];
  EXPECT_EQ(tt_tts_seat_color(nullptr), 0u);
  // The sides come from known names and not from the number in the name: "Die_100" is a six-sided
  // die like the other names that are not recognised.
  const char* dice[][2] = {{"Die_4", "4"}, {"Die_6", "6"},   {"Die_8", "8"},       {"Die_10", "10"}, {"Die_12", "12"},
                           {"Die_20", "20"}, {"Custom_Dice", "6"}, {"Die_Piecepack", "6"}, {"Die_100", "6"}};
  for (auto& d : dice) EXPECT_EQ(tt_tts_die_sides(d[0]), (u32)atoi(d[1])) << d[0];
  // Ids: truncated toward zero, saturated, modulo 2^32; non-finite reads the default.
  EXPECT_EQ(tt_tts_number_u32(245.9, 7) % 100, 45u);
  // The card of a standard deck is the id modulo 100, then modulo 52: 1099 gives 99, then 47.
  EXPECT_EQ(tt_tts_number_u32(1099, 7) % 100 % 52, 47u);
  // -1.5 truncates to -1, which wraps to all ones in 32 bits.
  EXPECT_EQ(tt_tts_number_u32(-1.5, 7), 0xFFFFFFFFu);
  EXPECT_EQ(tt_tts_number_u32(4294967296.0 + 5, 7), 5u);
  // The two huge values match a limit at the ends of the signed 64-bit range before the low 32
  // bits are taken: the largest value ends in 32 ones, the smallest in 32 zeros.
  EXPECT_EQ(tt_tts_number_u32(1e300, 7), 0xFFFFFFFFu);
  EXPECT_EQ(tt_tts_number_u32(-1e300, 7), 0u);
  // NaN and infinity have no integer value, so the caller's second argument comes back. The two
  // checks use different defaults to show that it is passed through.
  EXPECT_EQ(tt_tts_number_u32(NAN, 7), 7u);
  EXPECT_EQ(tt_tts_number_u32(INFINITY, 100), 100u);
  arena_destroy(a);
}

// Bag entries are filled from the object's JSON without spawning a piece. What the object does not
// say gets the defaults seen in the last row, where even a bare number becomes a token with mesh
// 10, colour 7, 6 sides and card 0.
TEST(TtsConvert, BagEntries) {
  Arena* a = ARENA_CREATE(MB(1), KB(64));
  struct Case {
    const char* json;
    u32 kind, mesh, color, sides, card;
    // The entry for the tags "chips" and "x" holds just "chips", whereas a spawned piece gets a
    // comma-separated list. A tag that is no string leaves the text empty.
    const char* tags;
  } cases[] = {
      {"{\"Name\":\"Chess_Knight\"}", PIECE_KIND_MINI, 4, 7, 6, 0, ""},
      {"{\"Name\":\"Chip_100\",\"Tags\":[\"chips\",\"x\"]}", PIECE_KIND_CHIP, 10, 7, 6, 0, "chips"},
      {"{\"Name\":\"BlockSquare\",\"ColorDiffuse\":{\"r\":0,\"g\":0,\"b\":1}}", PIECE_KIND_TOKEN, 10, 5, 6, 0, ""},
      {"{\"Name\":\"Die_20\"}", PIECE_KIND_DIE, 8, 7, 20, 0, ""},
      {"{\"Name\":\"Custom_Dice\"}", PIECE_KIND_DIE, 8, 7, 6, 0, ""},
      {"{\"Name\":\"Card\",\"CardID\":1099}", PIECE_KIND_CARD, 10, 7, 6, 47, ""},
      {"{\"Name\":\"CardCustom\"}", PIECE_KIND_CARD, 10, 7, 6, 0, ""},
      {"{\"Name\":\"Custom_Model\",\"Tags\":[3]}", PIECE_KIND_MINI, 4, 7, 6, 0, ""},
      {"{\"Name\":\"Chess\"}", PIECE_KIND_TOKEN, 10, 7, 6, 0, ""},
      {"7", PIECE_KIND_TOKEN, 10, 7, 6, 0, ""},
  };
  for (const Case& c : cases) {
    TtJsonValue o = parse(c.json, a);
    PieceBagItem e;
    // Filling the entry with 0xAB first makes a field that the conversion leaves unwritten show up
    // as garbage instead of passing as a lucky zero.
    memset(&e, 0xAB, sizeof(e));
    tt_tts_object_kind(&e, &o);
    EXPECT_EQ(e.kind, c.kind) << c.json;
    EXPECT_EQ(e.mesh, c.mesh) << c.json;
    EXPECT_EQ(e.color, c.color) << c.json;
    EXPECT_EQ(e.sides, c.sides) << c.json;
    EXPECT_EQ(e.card, c.card) << c.json;
    EXPECT_STREQ(e.tags.value, c.tags) << c.json;
    EXPECT_EQ(e.origin_id, 0u);
  }
  arena_destroy(a);
}

// The sideways turn equals scipy's quarter turn about y composed after the object's rotation.
TEST(TtsConvert, SidewaysCardAndCommonFields) {
  ImportWorld t;
  Arena* a = ARENA_CREATE(MB(1), KB(64));
  // The angles cover no turn, single-axis turns and mixed ones, with a negative angle and one
  // beyond 180 degrees. A quarter turn composed on the wrong side can agree for plain turns about
  // y, so the mixed rows are what tell the orders apart.
  const f32 rots[][3] = {{0, 0, 0}, {0, 90, 0}, {30, 45, 10}, {180, 0, 0}, {-20, 200, 75}};
  // The \n escapes become real line breaks inside the shell's double quotes, so python receives a
  // program of several lines. Scipy applies the right-hand factor first, and its quaternions are
  // x, y, z, w, the order printed below. The quoted 'EOF' keeps the shell from expanding the input
  // lines.
  std::string cmd = "/usr/bin/python3 -c \"from scipy.spatial.transform import Rotation as R\nimport sys\n"
                    "for l in sys.stdin:\n q=[float(v) for v in l.split()]\n"
                    " r=(R.from_rotvec([0,1.5707963267948966,0])*R.from_quat(q)).as_quat()\n"
                    " print(' '.join('%.6f'%v for v in r))\" <<'EOF'\n";
  std::vector<quat> in;
  for (auto& r : rots) {
    quat q;
    tt_quat_from_euler_deg(&q, r[0], r[1], r[2]);
    in.push_back(q);
    char line[128];
    snprintf(line, sizeof(line), "%.8f %.8f %.8f %.8f\n", q.x, q.y, q.z, q.w);
    cmd += line;
  }
  cmd += "EOF\n";
  // Python prints one line per input line in the same order, so the loop below can read the
  // reference results in step with the rotations.
  std::istringstream ref(run(cmd));
  for (const quat& q : in) {
    u64 card = tt_spawn_card(t.w, &t.meshes, v3{0, 0.1f, 0}, true, 1, 0);
    TtJsonValue o = parse("{\"SidewaysCard\":true}", a);
    tt_tts_read_object(t.w, nullptr, nullptr, card, &o, v3{0.1f, 0.05f, 0.2f}, q, 1, false);
    const quat got = t.wt(card)->rotation;
    f64 want[4];
    ref >> want[0] >> want[1] >> want[2] >> want[3];
    // q and -q are the same rotation, so the test takes the absolute dot product, which is 1 for
    // equal rotations, and does not compare component by component.
    const f64 dot = got.x * want[0] + got.y * want[1] + got.z * want[2] + got.w * want[3];
    EXPECT_NEAR(fabs(dot), 1.0, 1e-5) << q.x << " " << q.y << " " << q.z << " " << q.w;
  }
  // Label, notes and tags cut; empty and non-string tags skipped; scale, tint and lock.
  u64 p = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.1f, 0}, 8, "coin");
  TtJsonValue o = parse(
      "{\"Nickname\":\"A nickname much longer than thirty-one characters\",\"Description\":\"notes\","
      "\"Tags\":[\"\",\"alpha\",5,null,\"beta\",\"gamma-gamma-gamma-gamma-gamma-gamma-gamma-gamma-gamma\"],"
      "\"ColorDiffuse\":{\"r\":0,\"g\":0,\"b\":1},\"Locked\":true}",
      a);
  tt_tts_read_object(t.w, nullptr, nullptr, p, &o, v3{0.3f, 0.05f, -0.2f}, quat{0, 0, 0, 1}, 2, true);
  const TablePiece* tp = t.piece(p);
  // Thirty-one characters are kept, so the cut falls inside the word "thirty".
  EXPECT_STREQ(tp->label.value, "A nickname much longer than thi");
  EXPECT_STREQ(tp->notes.value, "notes");
  // "alpha,beta," takes 11 characters and the last tag has 53, which makes 64. That is one more
  // than the 63 kept, so exactly the final "a" is lost.
  EXPECT_STREQ(tp->card_tags.value, "alpha,beta,gamma-gamma-gamma-gamma-gamma-gamma-gamma-gamma-gamm");
  EXPECT_EQ(strlen(tp->card_tags.value), 63u);
  EXPECT_NEAR(tp->user_scale, 2.0f, 1e-5f);
  EXPECT_EQ(tp->tint_rgba, 0x0000FFFFu);
  EXPECT_EQ(tp->locked, 1u);
  EXPECT_NEAR(t.wt(p)->position.x, 0.3f, 1e-5f);
  // A scale within 4 % of 1 keeps the piece's size; a white object keeps its colours.
  u64 q = tt_spawn_coin(t.w, &t.meshes, v3{0, 0.1f, 0}, 8, "coin");
  TtJsonValue white = parse("{\"ColorDiffuse\":{\"r\":1,\"g\":1,\"b\":1}}", a);
  tt_tts_read_object(t.w, nullptr, nullptr, q, &white, v3{0, 0.05f, 0}, quat{0, 0, 0, 1}, 1.03f, true);
  EXPECT_NEAR(t.piece(q)->user_scale, 1.0f, 1e-6f);
  EXPECT_EQ(t.piece(q)->tint_rgba, 0u);
  arena_destroy(a);
}

// ---- imports ------------------------------------------------------------------------------------

struct Fixture {
  std::string dir;
  // Generates the sample save and its Mods folder under the given base. Each test passes its
  // world's folder, so the world has to be declared before the fixture.
  Fixture(const char* base) : dir(std::string(base) + "/fixture") {
    run("/usr/bin/python3 " + std::string(QX_SOURCE_DIR) + "/tests/fixtures/tts/make_fixture.py " + dir);
  }
  std::string save() const { return dir + "/sample_tts_save.json"; }
};

// The lines logged on the "tabletop" channel at INFO while it lives.
struct InfoLines {
  std::vector<std::string> lines;
  // A plain function has to serve as the callback, so the object comes back through the user
  // pointer. The text is copied by its given length, so the lines outlive the record.
  static void sink(const LogSinkRecord* r, void* user) {
    if (r->level == LOG_LEVEL_INFO && !strcmp(r->channel, "tabletop"))
      ((InfoLines*)user)->lines.emplace_back(r->message, r->message_len);
  }
  // The logger is handed this object's address, so the object must stay in place while it lives.
  // The destructor clears the sink before the address becomes invalid.
  InfoLines() { os_log_set_sink(sink, this); }
  ~InfoLines() { os_log_set_sink(nullptr, nullptr); }
};

// Checks one whole import from the log line and the report down to single pieces, zones and note
// lines. The starter set is spawned first so that a count of 27 afterwards also proves the old
// pieces were cleared.
TEST(TtsImport, FixtureSave) {
  ImportWorld t;
  Fixture f(t.dir);
  tt_spawn_starter_set(t.w, &t.meshes);
  {
    // The inner scope confines the capture to the import. Counting equal lines and expecting 1
    // catches a summary that is missing as well as one that is logged twice.
    InfoLines log;
    ASSERT_EQ(t.import(f.save()), 1);
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(),
                         "tts import 'Pellimore Fixture': 27 pieces, 2 decks, 7 zones, 15 resolved, 4 unresolved, "
                         "3 lua scripts"),
              1);
  }
  const TtTtsImportState* s = t.state;
  EXPECT_EQ(s->has_report, 1u);
  EXPECT_EQ(s->pieces, 27u);
  EXPECT_EQ(s->decks, 2u);
  EXPECT_EQ(s->zones, 7u);
  EXPECT_EQ(s->resolved, 15u);
  EXPECT_EQ(s->lua_scripts, 3u);
  EXPECT_EQ(s->unresolved_count, 4u);
  EXPECT_EQ(t.all().size(), 27u);  // the starter set is gone
  EXPECT_EQ(t.toast(), "TTS Import: 27 pcs, 15 resolved, 4 unresolved");
  EXPECT_STREQ(s->save_name.value, "Pellimore Fixture");
  EXPECT_STREQ(s->table_name.value, "Hexagon");
  EXPECT_STREQ(s->sky_name.value, "Sky_Museum");
  EXPECT_EQ(tt_table_style(t.w)->shape, 2u);
  // The order is part of the check: the table's own picture comes first under its key "TableURL",
  // then the objects. A model lists its mesh before its texture.
  const char* unresolved[][2] = {{"TableURL", "http://pellimore.invalid/fixture/missing/table.png"},
                                 {"Lost Model", "http://pellimore.invalid/fixture/missing/model.obj"},
                                 {"Lost Model", "http://pellimore.invalid/fixture/missing/model.png"},
                                 {"Lost Tile", "http://pellimore.invalid/fixture/missing/tile.png"}};
  for (u32 i = 0; i < 4; ++i) {
    EXPECT_STREQ(s->unresolved[i].object.value, unresolved[i][0]);
    EXPECT_STREQ(s->unresolved[i].url.value, unresolved[i][1]);
  }
  // One custom deck for the sheet, shared by the deck, the card and the loose cards.
  const TtCustomDecks* decks = tt_custom_decks_find(t.w);
  // The later lines read through this pointer, so a missing deck table has to end the test here.
  ASSERT_NE(decks, nullptr);
  EXPECT_EQ(decks->count, 1u);
  EXPECT_STREQ(decks->decks[0].id.value, "tts_deck_1");
  // Seventy cards fit a sheet of 10 columns by 7 rows, the grid that the deck-sharing test gives
  // for the face sheet.
  EXPECT_EQ(decks->decks[0].card_count, 70u);
  EXPECT_STREQ(decks->decks[0].cards[1].name.value, "Sheet card 1");
  EXPECT_STREQ(decks->decks[0].cards[2].tags.value, "sheet");
  EXPECT_EQ(t.piece(t.find("Sheet Deck"))->stack_count, 128u);
  EXPECT_EQ(t.piece(t.find("Plain Deck"))->stack_count, 4u);
  const TablePiece* c245 = t.piece(t.find("Card 245"));
  // custom_deck counts from 1, so 1 means decks[0]. The value 0, checked for "Card 99" below,
  // means the standard deck.
  EXPECT_EQ(c245->custom_deck, 1u);
  // 245 modulo 100 is 45, the place on the custom sheet. "Card 99" on the next line belongs to the
  // standard deck and wraps again at 52, which gives 47.
  EXPECT_EQ(((CardPiece*)ecs_get(t.w, t.find("Card 245"), tt_card_piece_id(t.w)))->card, 45u);
  EXPECT_EQ(((CardPiece*)ecs_get(t.w, t.find("Card 99"), tt_card_piece_id(t.w)))->card, 47u);
  EXPECT_EQ(t.piece(t.find("Card 99"))->custom_deck, 0u);
  const PieceBag* bag = (const PieceBag*)ecs_get(t.w, t.find("Big Bag"), tt_piece_bag_id(t.w));
  ASSERT_NE(bag, nullptr);
  EXPECT_EQ(bag->item_count, 48u);
  EXPECT_EQ(t.count(PIECE_KIND_DIE), 9u);
  EXPECT_EQ(t.piece(t.find("High"))->tint_rgba, 0x0000FFFFu);
  EXPECT_EQ(t.piece(t.find("High"))->locked, 1u);
  // 1.6 is the same edge limit as in the transform table.
  EXPECT_NEAR(t.wt(t.find("High"))->position.x, 1.6f, 1e-4f);
  EXPECT_STREQ(t.piece(t.find("Gold Token"))->card_tags.value, "loot,gold");
  // Zones: the hand and fog triggers, then the four hands; the scripting trigger makes none.
  const TableZones* z = tt_table_zones(t.w);
  // Six zones are placed while the report counts seven, because the scripting trigger is counted
  // but leaves just a line in the note. The ASSERT also guards the fixed indices used below.
  ASSERT_EQ(z->zone_count, 6u);
  EXPECT_EQ(z->zones[0].kind, TT_ZONE_HAND);
  EXPECT_EQ(z->zones[0].seat, 3);
  EXPECT_NEAR(z->zones[0].half[0], 0.192f, 1e-5f);
  EXPECT_EQ(z->zones[1].kind, TT_ZONE_HIDDEN);
  EXPECT_EQ(z->zones[1].seat, 2);  // "FogColor" before "Color"
  // The yaw is in radians: this is minus a quarter turn.
  EXPECT_NEAR(z->zones[1].yaw, -1.5707963f, 1e-5f);
  EXPECT_EQ(z->zones[3].seat, 1);
  EXPECT_NEAR(z->zones[4].center[1], -0.96f, 1e-5f);
  const std::vector<std::string> note = t.note();
  // The global script comes before the entries of the objects. Each of the three scripts counted
  // in the report has its own "-- Lua" heading, and the whole note is 14 lines, short enough that
  // the 16-line limit cuts nothing.
  const std::vector<std::string> want = {"Imported TTS Save: Pellimore Fixture",
                                         "[WARN] TTS Lua scripts are NOT executed. Port to TS:",
                                         "-- Lua (Global):",
                                         "-- global",
                                         "function onLoad() end",
                                         "-- Lua (Rules):",
                                         "function onLoad()",
                                         "  print('hi')",
                                         "end",
                                         "[Note Rules] Draw two cards each turn.",
                                         "Scripting zone 'Score zone' at (0.32, 0.32)",
                                         "-- Lua (Scripted die):",
                                         "local a = 1",
                                         "local b = 2"};
  EXPECT_EQ(note, want);
}

// A found model becomes a toolbox item (its files' paths kept) and one piece of it standing on the
// table at the model's height; a model found nowhere is the hero figure. Each import adds its own item.
TEST(TtsImport, ModelsThroughTheToolbox) {
  ImportWorld t;
  Fixture f(t.dir);
  // A zeroed toolbox is a valid empty one for the importer. It has to be in the world's member
  // before the first import, because that is where the helper takes it from.
  TtToolbox* box = (TtToolbox*)calloc(1, sizeof(TtToolbox));
  t.toolbox = box;
  ASSERT_EQ(t.import(f.save()), 1);
  // Pieces and resolved files match the import without a toolbox, so having one changes how a
  // model stands on the table but not the totals.
  EXPECT_EQ(t.state->pieces, 27u);
  EXPECT_EQ(t.state->resolved, 15u);
  ASSERT_EQ(box->item_count, 1u);
  const TtToolboxItem* item = &box->items[0];
  EXPECT_STREQ(item->name.value, "Pawn Model");
  EXPECT_EQ(item->ready, 1u);
  // A cached file is named after its URL with the punctuation removed and an extension added, and
  // the item keeps the full path for later use.
  EXPECT_EQ(std::string(item->import_model_path.value), f.dir + "/Mods/Models/httppellimoreinvalidfixturemodelspawnobj.obj");
  EXPECT_EQ(std::string(item->import_tex_path.value),
            f.dir + "/Mods/Images/httppellimoreinvalidfixturemodelspawndiffusepng.png");
  const u64 pawn = t.find("Pawn Model");
  // find gives 0 for a missing label, so this must hold before the piece is read.
  ASSERT_NE(pawn, 0u);
  EXPECT_EQ(t.piece(pawn)->toolbox_idx, 0);
  // Spawned with its base 0.014 above the table, then scaled about that base by the save's scale 2.
  EXPECT_NEAR(t.wt(pawn)->position.y, 2 * item->base_half[1] + 0.014f, 1e-5f);
  EXPECT_NEAR(t.wt(pawn)->position.x, 0.0f, 1e-5f);
  EXPECT_NEAR(t.wt(pawn)->position.z, 0.16f, 1e-5f);
  EXPECT_NEAR(t.piece(pawn)->user_scale, 2.0f, 1e-5f);  // the save's scale, as for any piece
  const u64 lost = t.find("Lost Model");
  ASSERT_NE(lost, 0u);
  EXPECT_EQ(t.piece(lost)->kind, (u32)PIECE_KIND_MINI);
  // A negative index marks a piece that does not come from the toolbox.
  EXPECT_LT(t.piece(lost)->toolbox_idx, 0);
  // The second import replaces the piece but appends to the toolbox, so the new pawn refers to
  // item 1 while item 0 stays.
  ASSERT_EQ(t.import(f.save()), 1);
  EXPECT_EQ(box->item_count, 2u);
  EXPECT_EQ(t.piece(t.find("Pawn Model"))->toolbox_idx, 1);
  // The toolbox started with no arena and got one while importing. The world's destructor does not
  // touch the toolbox, so the test that made it releases both parts.
  arena_destroy(box->arena);
  free(box);
}

// A refused import must change neither the pieces nor the report. Only after five refusals does
// the test go on to imports that succeed, so has_report is still 0 at that point.
TEST(TtsImport, FailuresLeaveTheTable) {
  ImportWorld t;
  tt_spawn_starter_set(t.w, &t.meshes);
  const size_t before = t.all().size();
  EXPECT_EQ(t.import(std::string(t.dir) + "/missing.json"), 0);
  EXPECT_EQ(t.toast(), "TTS Import failed: could not read JSON file");
  // "[1,2]" and "\"text\"" are valid JSON but no object, while the other two do not parse at all.
  // Both groups get the same message, which differs from the one for an unreadable file.
  for (const char* bad : {"[1,2]", "{\"a\":", "nope", "\"text\""}) {
    EXPECT_EQ(t.import_text(bad), 0) << bad;
    EXPECT_EQ(t.toast(), "TTS Import failed: invalid JSON root");
  }
  EXPECT_EQ(t.state->has_report, 0u);
  EXPECT_EQ(t.all().size(), before);
  // An empty root clears the table and reports nothing found.
  EXPECT_EQ(t.import_text("{\"Table\":\"Table_Circular_x\"}"), 1);
  EXPECT_EQ(t.all().size(), 0u);
  // The extra "_x" does not matter, so the table is recognised by a part of its name.
  EXPECT_STREQ(t.state->table_name.value, "Round");
  // With no SaveName in the root the report falls back to this fixed name.
  EXPECT_STREQ(t.state->save_name.value, "TTS Save");
  // Names that match nothing become the rectangle, and "Table_He" shows that a shortened "Hex" is
  // not enough. Both rectangle rows follow a table of another shape, so a shape left over from the
  // import before would be noticed.
  const char* shapes[][3] = {{"Table_Hex", "2", "Hexagon"}, {"Table_Poker", "3", "Oval"}, {"Table_None", "4", "None"},
                             {"Table_RPG", "0", "Rectangle"}, {"Table_Round", "1", "Round"}, {"Table_He", "0", "Rectangle"}};
  for (auto& sh : shapes) {
    EXPECT_EQ(t.import_text(std::string("{\"Table\":\"") + sh[0] + "\"}"), 1);
    EXPECT_EQ(tt_table_style(t.w)->shape, (u32)atoi(sh[1])) << sh[0];
    EXPECT_STREQ(t.state->table_name.value, sh[2]);
  }
}

// One save goes past several limits at once, to show that the stored lists are cut while the
// import carries on and some totals still count everything.
TEST(TtsImport, LimitsAndLists) {
  ImportWorld t;
  std::string objs;
  // 20 hand triggers: 16 zones kept, 20 counted.
  for (int i = 0; i < 20; ++i) objs += std::string(i ? "," : "") + "{\"Name\":\"HandTrigger\"}";
  // Two objects needing one missing image, then 33 more distinct ones.
  for (int i = 0; i < 2; ++i) objs += ",{\"Name\":\"Custom_Token\",\"CustomImage\":{\"ImageURL\":\"http://no/same\"}}";
  // With the shared URL these make 34 different missing pictures, two more than the list of 32
  // holds.
  for (int i = 0; i < 33; ++i)
    objs += ",{\"Name\":\"Custom_Tile\",\"Nickname\":\"\",\"CustomImage\":{\"ImageURL\":\"http://no/" + std::to_string(i) + "\"}}";
  // Scripts beyond the note's 16 lines; one made only of line breaks.
  objs += ",{\"Name\":\"Die_6\",\"Nickname\":\"a\",\"LuaScript\":\"\\n\\r\\n\"}";
  // Five lines per script is one more than the note takes from each, so this also tests the limit
  // per script.
  for (int i = 0; i < 4; ++i) objs += ",{\"Name\":\"Die_6\",\"Nickname\":\"s\",\"LuaScript\":\"1\\n2\\n3\\n4\\n5\"}";
  // The number and the string at the end are no objects. They are passed over and do not add to
  // the piece count.
  ASSERT_EQ(t.import_text("{\"SaveName\":\"Limits\",\"ObjectStates\":[" + objs + ",5,\"x\"]}"), 1);
  EXPECT_EQ(tt_table_zones(t.w)->zone_count, 16u);
  EXPECT_EQ(t.state->zones, 20u);
  EXPECT_EQ(t.state->unresolved_count, 32u);
  // The URL used by two tokens takes one entry, so the numbered ones follow directly: entry i
  // holds number i - 1, and the last one, 31, ends in "/30".
  EXPECT_STREQ(t.state->unresolved[0].url.value, "http://no/same");
  // An object without a nickname is listed under its type name, while an empty nickname, as the
  // tiles have, reads "Object".
  EXPECT_STREQ(t.state->unresolved[0].object.value, "Custom_Token");
  EXPECT_STREQ(t.state->unresolved[1].object.value, "Object");
  EXPECT_STREQ(t.state->unresolved[31].url.value, "http://no/30");
  // 2 tokens, 33 tiles and 5 dice make 40. The hand triggers become zones and not pieces.
  EXPECT_EQ(t.state->pieces, 2u + 33u + 5u);  // every token and tile falls back to a coin or figure
  EXPECT_EQ(t.state->lua_scripts, 5u);
  const std::vector<std::string> note = t.note();
  ASSERT_EQ(note.size(), 16u);
  EXPECT_EQ(note[2], "-- Lua (a):");
  EXPECT_EQ(note[3], "-- Lua (s):");
  // The first heading is at 3 and its body fills 4 to 7, ending at "4", so the script's fifth line
  // is dropped and the next heading follows at 8.
  EXPECT_EQ(note[7], "4");
  EXPECT_EQ(note[8], "-- Lua (s):");
  EXPECT_EQ(note[13], "-- Lua (s):");
  // The third heading at 13 leaves room for two lines before the note is full. The fourth script
  // is missing from the note but is still among the five counted.
  EXPECT_EQ(note[15], "2");
}

// Loose cards of one sheet share one deck; a new deck's id never takes one a deck already has.
TEST(TtsImport, DecksAreSharedAndIdsNeverCollide) {
  ImportWorld t;
  Fixture f(t.dir);
  // A deck of the table named as an import would name its first.
  const std::string sheet = slurp(f.dir + "/Mods/Images/httppellimoreinvalidfixtureartboardpng.png");
  // The returned index is used below to read the key under which the store filed the picture. The
  // deck refers to its front by that key.
  i32 a = tt_asset_store_add(t.store, TT_ASSET_KIND_IMAGE, "own", nullptr, sheet.data(), (u32)sheet.size());
  TtCustomDeckDesc own = {};
  own.id = "tts_deck_1";
  own.name = "Own";
  own.columns = 2;
  own.rows = 2;
  own.front_hash = t.store->entries[a].key.value;
  ASSERT_EQ(tt_custom_deck_build(t.w, t.store, &own), 0);
  std::string objs;
  // The deck's key 7 goes with the card ids from 700 on: the hundreds name the deck and the rest,
  // 0 to 19 here, the place on the sheet.
  const char* deck = "\"CustomDeck\":{\"7\":{\"FaceURL\":\"http://pellimore.invalid/fixture/cards/face_sheet.png\","
                     "\"NumWidth\":10,\"NumHeight\":7}}";
  for (int i = 0; i < 20; ++i)
    objs += std::string(i ? "," : "") + "{\"Name\":\"CardCustom\",\"CardID\":" + std::to_string(700 + i) + "," + deck + "}";
  const std::string json = "{\"ObjectStates\":[" + objs + "]}";
  // Written into the fixture's folder, so that the Mods folder beside it can supply the sheet.
  std::ofstream(f.dir + "/cards.json") << json;
  ASSERT_EQ(t.import(f.dir + "/cards.json"), 1);
  const TtCustomDecks* decks = tt_custom_decks_find(t.w);
  // Twenty cards, each carrying its own copy of the deck description, add a single deck to the one
  // built by hand. That one survives the clearing of the table.
  ASSERT_EQ(decks->count, 2u);
  EXPECT_STREQ(decks->decks[0].name.value, "Own");
  EXPECT_EQ(decks->decks[0].card_count, 4u);
  // The number moves on to 2 because the hand-made deck already has the id ending in 1.
  EXPECT_STREQ(decks->decks[1].id.value, "tts_deck_2");
  u32 custom = 0;
  // Counted from 1, the value 2 refers to decks[1], the imported deck.
  for (u64 e : t.all()) custom += t.piece(e)->custom_deck == 2;
  EXPECT_EQ(custom, 20u);
  // A second import builds its own deck under the next free id, the first import's deck stays.
  ASSERT_EQ(t.import(f.dir + "/cards.json"), 1);
  EXPECT_EQ(decks->count, 3u);
  EXPECT_STREQ(decks->decks[2].id.value, "tts_deck_3");
}

// Imports the full fixture and then a tiny save, so that anything left from the first import would
// show in the second. A board picture becomes the table's mat and not a piece, which leaves the
// die as the single piece.
TEST(TtsImport, BoardImagesAndImportingTwice) {
  ImportWorld t;
  Fixture f(t.dir);
  // The board picture already stored with a texture (as the game's renderer would give it).
  const std::string board = slurp(f.dir + "/Mods/Images/httppellimoreinvalidfixtureartboardpng.png");
  i32 a = tt_asset_store_add(t.store, TT_ASSET_KIND_IMAGE, "board", nullptr, board.data(), (u32)board.size());
  t.store->entries[a].has_texture = 1;
  const std::string json =
      "{\"ObjectStates\":[{\"Name\":\"Custom_Board\",\"CustomImage\":{\"ImageURL\":"
      "\"http://pellimore.invalid/fixture/art/board.png\"}},{\"Name\":\"Die_6\",\"Nickname\":\"second\"}]}";
  std::ofstream(f.dir + "/board.json") << json;
  ASSERT_EQ(t.import(f.save()), 1);
  ASSERT_EQ(t.import(f.dir + "/board.json"), 1);
  EXPECT_EQ(t.state->pieces, 1u);
  EXPECT_EQ(t.state->resolved, 1u);
  EXPECT_EQ(tt_table_hud(t.w)->mat_index, 12u);
  // The import reads the same bytes from the Mods folder and ends at the entry stored above, so
  // the key matches the one that has the texture.
  EXPECT_STREQ(tt_table_hud(t.w)->mat_custom_hash.value, t.store->entries[a].key.value);
  ASSERT_EQ(t.all().size(), 1u);
  EXPECT_NE(t.find("second"), 0u);
  // The six zones of the first import are gone, and the note below holds a single line, so both
  // are rebuilt and not appended to.
  EXPECT_EQ(tt_table_zones(t.w)->zone_count, 0u);
  EXPECT_EQ(t.note(), std::vector<std::string>{"Imported TTS Save: TTS Save"});
  // The first import's deck stays in the table of decks.
  EXPECT_EQ(tt_custom_decks_find(t.w)->count, 1u);
}

// A file that is found but is no picture is not stored and counts as not found.
TEST(TtsImport, FilesThatAreNoPicturesAreNotStored) {
  ImportWorld t;
  // mkdir makes one level at a time, so the parent has to come first.
  mkdir((std::string(t.dir) + "/Mods").c_str(), 0755);
  mkdir((std::string(t.dir) + "/Mods/Images").c_str(), 0755);
  std::ofstream(std::string(t.dir) + "/Mods/Images/httpxnotapng.png") << "not a picture";
  // The second token names this file by a path relative to the save, which covers files outside
  // the Mods folder.
  std::ofstream(std::string(t.dir) + "/notes.txt") << "also not a picture";
  ASSERT_EQ(t.import_text("{\"ObjectStates\":[{\"Name\":\"Custom_Token\",\"CustomImage\":{\"ImageURL\":\"http://x/notapng\"}},"
                          "{\"Name\":\"Custom_Token\",\"CustomImage\":{\"ImageURL\":\"notes.txt\"}}]}"),
            1);
  EXPECT_EQ(t.store->count, 0u);
  EXPECT_EQ(t.state->resolved, 0u);
  EXPECT_EQ(t.state->unresolved_count, 2u);
  // A picture that cannot be used costs the token its image but not its place on the table.
  EXPECT_EQ(t.state->pieces, 2u);
}

// The command line is looked at in the first frame only.
TEST(TtsImport, CommandLine) {
  ImportWorld t;
  Fixture f(t.dir);
  tt_spawn_starter_set(t.w, &t.meshes);
  const size_t before = t.all().size();
  {
    // A mods folder alone starts no import and leaves the panel closed, yet the command line still
    // counts as looked at.
    std::vector<std::string> args = {"pellimore", "--tts-mods", f.dir + "/Mods"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this loop and
    // outlive the update call.
    for (auto& a : args) argv.push_back((char*)a.c_str());
    qx_args_set((i32)argv.size(), argv.data());
    tt_tts_import_update(t.w, nullptr, &t.meshes, nullptr, t.store, &t.pieces);
    EXPECT_EQ(t.all().size(), before);
    EXPECT_EQ(t.state->panel_open, 0u);
    EXPECT_EQ(t.state->args_checked, 1u);
  }
  // Clearing the flag makes the next update behave like a first frame again, now with a save to
  // import.
  t.state->args_checked = 0;
  std::string mods_before(t.state->mods_dir.text, t.state->mods_dir.length);
  std::vector<std::string> args = {"pellimore", "--import-tts", f.save(), "--tts-mods", std::string(t.dir) + "/elsewhere"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back((char*)a.c_str());
  qx_args_set((i32)argv.size(), argv.data());
  tt_tts_import_update(t.w, nullptr, &t.meshes, nullptr, t.store, &t.pieces);
  EXPECT_EQ(t.state->panel_open, 1u);
  // The count is the same 27 although the given mods folder does not exist, since missing files do
  // not remove pieces.
  EXPECT_EQ(t.state->pieces, 27u);
  // The text fields carry their own length, so the strings are built from it and not from a
  // terminator.
  EXPECT_EQ(std::string(t.state->json_path.text, t.state->json_path.length), f.save());
  EXPECT_EQ(std::string(t.state->mods_dir.text, t.state->mods_dir.length), std::string(t.dir) + "/elsewhere");
  // Not again in a later frame.
  const u32 pieces = (u32)t.all().size();
  // The extra coin is a marker: a second import would clear the table and bring the count back to
  // 27.
  tt_spawn_coin(t.w, &t.meshes, v3{0, 0.1f, 0}, 8, "later");
  tt_tts_import_update(t.w, nullptr, &t.meshes, nullptr, t.store, &t.pieces);
  EXPECT_EQ(t.all().size(), pieces + 1u);
  // The argument strings die with this test, so the global command line is emptied before other
  // tests can read it.
  qx_args_set(0, nullptr);
}

// The folder comes from environment variables, which belong to the whole process, so the test has
// to put HOME back at the end.
TEST(TtsImport, DefaultModsFolderFromTheProfile) {
  const char* home = getenv("HOME");
  // Copied at once, because later changes to the environment may invalidate the pointer that
  // getenv returned.
  const std::string kept_home = home ? home : "";
  setenv("USERPROFILE", "/home/player", 1);
  char out[512];
  EXPECT_GT(tt_tts_default_mods_dir(out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "/home/player/Documents/My Games/Tabletop Simulator/Mods");
  // With the 43 characters of the fixed folders the path would have 463, which fits the 512 bytes
  // of out. The refusal therefore comes from a tighter limit inside the function.
  const std::string long_profile(420, 'a');
  setenv("USERPROFILE", long_profile.c_str(), 1);
  // HOME is made too long as well, so a fallback to it could not hide the refusal.
  setenv("HOME", long_profile.c_str(), 1);
  EXPECT_EQ(tt_tts_default_mods_dir(out, sizeof(out)), 0u);
  // A path that is too long gives an empty string and length 0, never a cut path that might name
  // another folder.
  EXPECT_STREQ(out, "");
  // Without a profile variable the home folder stands for it.
  unsetenv("USERPROFILE");
  setenv("HOME", "/home/other", 1);
  EXPECT_GT(tt_tts_default_mods_dir(out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "/home/other/Documents/My Games/Tabletop Simulator/Mods");
  setenv("HOME", kept_home.c_str(), 1);
}

// The imported table saved as the game's table document holds the pieces, zones, decks and rules
// note (read by python's json), and a new world that loads it saves the same document again.
TEST(TtsImport, SavedTableRoundTrip) {
  ImportWorld a;
  Fixture f(a.dir);
  ASSERT_EQ(a.import(f.save()), 1);
  const std::string first = a.doc();
  const std::string path = std::string(a.dir) + "/table.json";
  std::ofstream(path) << first;
  // The small find walks dictionaries and lists in depth until it meets the key, so the test does
  // not depend on where the note sits in the document. chr(10) stands for the line break because a
  // \n in this literal would reach python as a real break inside a string.
  const std::string summary = run(
      "/usr/bin/python3 -c \"import json,sys\nd=json.load(open(sys.argv[1]))\n"
      "def find(o,k):\n if isinstance(o,dict):\n  if k in o: return o[k]\n  o=list(o.values())\n"
      " if isinstance(o,list):\n  for v in o:\n   r=find(v,k)\n   if r is not None: return r\n"
      "print(len(d['pieces']),len(d['zones']),len(d['customDecks']),find(d,'rulesNote').split(chr(10))[0])\" " + path);
  // Six zones are saved, the ones placed on the table, and not the seven of the import report. The
  // final line break comes from python's print.
  EXPECT_EQ(summary, "27 6 1 Imported TTS Save: Pellimore Fixture\n");
  // A load rests pieces on the table (an imported piece keeps the save's height until then), so the
  // document a loaded table writes is the fixed point: loading it again writes it again.
  ImportWorld b;
  // The worlds are destroyed in reverse order of declaration, so the first world's store outlives
  // the two that borrow it.
  tt_asset_store_attach(b.w, a.store);  // the same pictures, as a new run brings them back from its assets
  ASSERT_TRUE(b.load(first));
  const std::string second = b.doc();
  ImportWorld c;
  tt_asset_store_attach(c.w, a.store);
  ASSERT_TRUE(c.load(second));
  // Compared with the second document and not the first, because the first load may still change
  // heights.
  EXPECT_EQ(c.doc(), second);
  // Two documents that are both nearly empty would also be equal, so the size shows that there was
  // something to compare.
  EXPECT_EQ(second.size() > 1000, true);
  EXPECT_EQ(b.all().size(), 27u);
  EXPECT_EQ(b.note(), a.note());
}
