// The automation session driven through its files as a client would: ids, answering once, the
// tools' checks and effects, and the folder rules (a session folder others can write, or a path
// that leads out of it, runs nothing).
#include "scripts_fixture.h"
#include "tabletop/tt_custom_assets.h"
#include "tabletop/tt_script_session.h"
#include "tabletop/tt_tile_bake.h"
#include "tabletop/tt_tile_builder.h"
#include "lib/image/image.h"

#include <memory>

#include <sys/stat.h>

namespace {

struct Session : ScriptTable {
  std::string prefix;
  // Paths handed to the screenshot callback; no picture is made.
  std::vector<std::string> shots;
  TtScriptSession s = {};
  // What the publish callback returns, so a test can play a table with or without a signed-in
  // user.
  bool signed_in = false;
  Session() {
    prefix = dir + "/session";
    // The session's files are this prefix plus an ending: session.request comes in and
    // session.response goes out, both in the fixture's folder.
    strcpy(b->session_prefix, prefix.c_str());
    // The session keeps pointers into this object, so a Session must not be copied or moved.
    s.ctx = &ctx;
    s.user = this;
    s.screenshot = [](void* user, const char* path) {
      ((Session*)user)->shots.push_back(path);
      return true;
    };
    s.publish = [](void* user) { return ((Session*)user)->signed_in; };
  }
  // Writes a request and runs one session step; the response text ("" when none was written).
  std::string ask(const std::string& id, const std::string& name, const std::string& args = "{}") {
    // The old answer is removed first, so an empty result means that this step wrote none.
    unlink((prefix + ".response").c_str());
    // The name and the arguments go in as they are; a caller has to escape quotes and backslashes
    // itself.
    write("session.request", "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"args\":" + args + "}");
    tt_mcp_session_update(&s);
    return read_file(prefix + ".response");
  }
  // Eight lower-case hex digits and a fixed tail, 36 characters in all: id(20) starts with
  // 00000014. The buffer of 40 also holds the final zero.
  static std::string id(u32 n) {
    char text[40];
    snprintf(text, sizeof text, "%08x-aaaa-bbbb-cccc-0123456789ab", n);
    return text;
  }
  // Compared as text, so the order of the keys and the lack of spaces count. A refused request
  // also carries "result":true; only "ok" tells the two apart.
  static std::string answer(const std::string& id, bool ok, const std::string& result = "true") {
    return "{\"id\":\"" + id + "\",\"ok\":" + (ok ? "true" : "false") + ",\"result\":" + result + "}";
  }
};

TEST(TtScriptSession, IdsAreCheckedAndEachRequestAnsweredOnce) {
  Session t;
  EXPECT_EQ(t.ask("0000000A-aaaa-bbbb-cccc-0123456789ab", "nothing"), "") << "an upper-case digit is refused";
  EXPECT_EQ(t.ask("0000000-aaaa-bbbb-cccc-0123456789ab", "nothing"), "") << "35 characters";
  EXPECT_EQ(t.ask("0000000g-aaaa-bbbb-cccc-0123456789ab", "nothing"), "");
  // A malformed id is not remembered either, so it cannot take the place of the last answered one.
  EXPECT_EQ(t.b->last_request_id.len, 0u);
  EXPECT_EQ(t.ask(Session::id(1), "nothing"), Session::answer(Session::id(1), false));
  // Left in place, or written again with the same id: not run again.
  tt_mcp_session_update(&t.s);
  EXPECT_EQ(Session::read_file(t.prefix + ".response"), Session::answer(Session::id(1), false));
  // The id alone decides: another tool name under an id already answered still gets no response.
  EXPECT_EQ(t.ask(Session::id(1), "reload_scripts"), "");
  EXPECT_EQ(t.ask(Session::id(2), "nothing"), Session::answer(Session::id(2), false));
  // A half-written request is ignored until it is whole.
  unlink((t.prefix + ".response").c_str());
  t.write("session.request", "{\"id\":\"" + Session::id(3) + "\",\"na");
  // The id is already readable in this fragment but must not be recorded, or the whole request
  // with the same id below would be passed over.
  tt_mcp_session_update(&t.s);
  EXPECT_EQ(Session::read_file(t.prefix + ".response"), "");
  EXPECT_EQ(t.ask(Session::id(3), "nothing"), Session::answer(Session::id(3), false));
}

TEST(TtScriptSession, TableStateSpawnGridAndScreenshot) {
  Session t;
  std::string state = t.ask(Session::id(1), "get_table_state");
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  // Nothing has changed the table since the request, so writing the document again must give the
  // same text as the answer.
  String doc = tt_table_write_json(t.w, &t.query, &alloc);
  EXPECT_EQ(state, Session::answer(Session::id(1), true, std::string(doc.value, doc.len)));
  // The document lies in scratch memory, so the scope ends only after the comparison.
  temp_scope_end(&scope);

  EXPECT_EQ(t.ask(Session::id(2), "spawn", "{\"kind\":\"die\",\"pos\":{\"x\":0.1,\"y\":0.2,\"z\":0}}"),
            Session::answer(Session::id(2), true));
  EXPECT_EQ(ecs_query_count(&t.query), 1);
  EXPECT_EQ(t.ask(Session::id(3), "spawn", "{\"kind\":\"dragon\",\"pos\":{\"x\":0,\"y\":0,\"z\":0}}"),
            Session::answer(Session::id(3), false));

  // A copy by value, to be compared byte for byte once the refused requests have run.
  TableGrid before = *tt_table_grid(t.w);
  struct Case {
    const char* args;
    bool ok;
  } cases[] = {
      {"{\"grid\":{}}", false},
      {"{\"grid\":{\"cellSize\":0.001}}", false},
      {"{\"grid\":{\"mode\":\"hex\",\"cellSize\":0.001}}", false},
      {"{\"grid\":{\"mode\":\"diamond\"}}", false},
      {"{\"grid\":{\"snap\":1}}", false},
      {"{\"grid\":[1]}", false},
  };
  // Ids 1 to 3 are used above; the six cases take 4 to 9.
  u32 n = 4;
  for (const Case& c : cases) {
    EXPECT_EQ(t.ask(Session::id(n), "set_grid", c.args), Session::answer(Session::id(n), c.ok)) << c.args;
    ++n;
  }
  // The hex case names a valid mode beside a cell size that is too small, so this also shows that
  // a request is checked whole before any of it is applied.
  EXPECT_EQ(memcmp(&before, tt_table_grid(t.w), sizeof(before)), 0) << "refused grids change nothing";
  EXPECT_EQ(t.ask(Session::id(n), "set_grid", "{\"grid\":{\"mode\":\"hex\",\"snap\":true,\"cellSize\":0.05}}"),
            Session::answer(Session::id(n), true));
  EXPECT_EQ(tt_table_grid(t.w)->mode, 2u);
  EXPECT_EQ(tt_table_grid(t.w)->snap, 1u);
  EXPECT_FLOAT_EQ(tt_table_grid(t.w)->cell, 0.05f);
  // The request did not name this field, so it keeps its old value.
  EXPECT_FLOAT_EQ(tt_table_grid(t.w)->half_x, before.half_x);

  ++n;
  EXPECT_EQ(t.ask(Session::id(n), "screenshot"), Session::answer(Session::id(n), true));
  ASSERT_EQ(t.shots.size(), 1u);
  // The request's id is part of the file name, so pictures from different requests do not
  // overwrite each other.
  EXPECT_EQ(t.shots[0], t.prefix + "." + Session::id(n) + ".png");
  ++n;
  EXPECT_EQ(t.ask(Session::id(n), "publish", "{\"confirm\":true}"), Session::answer(Session::id(n), false))
      << "no signed-in user";
  t.signed_in = true;
  ++n;
  // Being signed in is not enough: the request must also say "confirm":true.
  EXPECT_EQ(t.ask(Session::id(n), "publish", "{\"confirm\":false}"), Session::answer(Session::id(n), false));
  ++n;
  // A successful request reports that the user's confirmation is awaited, not that the table is
  // published.
  EXPECT_EQ(t.ask(Session::id(n), "publish", "{\"confirm\":true}"),
            Session::answer(Session::id(n), true, "{\"status\":\"awaiting_user_confirmation\"}"));
}

TEST(TtScriptSession, TableStyleAndMats) {
  Session t;
  TableStyle before = *tt_table_style(t.w);
  struct Case {
    const char* args;
    bool ok;
  } refused[] = {
      {"{\"style\":{}}", false},
      {"{\"style\":{\"shape\":\"square\"}}", false},
      {"{\"style\":{\"sizeX\":6}}", false},
      {"{\"style\":{\"frame\":\"oak\",\"surface\":\"felt\"}}", false},
      {"{\"style\":{\"mat\":{\"id\":\"custom\"}}}", false},
      {"{\"style\":{\"mat\":{\"id\":\"lava\"}}}", false},
      {"{\"style\":{\"mat\":{\"id\":\"water\",\"tile_m\":3}}}", false},
      {"{\"style\":{\"mat\":{\"id\":\"water\",\"image_path\":\"x.png\"}}}", false},
  };
  u32 n = 1;
  for (const Case& c : refused) {
    EXPECT_EQ(t.ask(Session::id(n), "set_table_style", c.args), Session::answer(Session::id(n), c.ok)) << c.args;
    ++n;
  }
  EXPECT_EQ(memcmp(&before, tt_table_style(t.w), sizeof(before)), 0);
  // The mat is kept in the hud and not in the style, so it needs a check of its own.
  EXPECT_EQ(tt_table_hud(t.w)->mat_index, 0u);
  EXPECT_EQ(t.ask(Session::id(n), "set_table_style", "{\"style\":{\"mat\":{\"id\":\"dunes\",\"tile_m\":0.3}}}"),
            Session::answer(Session::id(n), true));
  EXPECT_EQ(tt_table_hud(t.w)->mat_index, 2u);
  EXPECT_FLOAT_EQ(tt_table_hud(t.w)->mat_tile, 0.3f);
  EXPECT_EQ(memcmp(&before, tt_table_style(t.w), sizeof(before)), 0) << "a mat alone leaves the table";
  ++n;
  EXPECT_EQ(t.ask(Session::id(n), "set_table_style", "{\"style\":{\"shape\":\"round\",\"frame\":\"ebony\",\"sizeX\":2.5}}"),
            Session::answer(Session::id(n), true));
  EXPECT_EQ(tt_table_style(t.w)->shape, 1u);
  EXPECT_EQ(tt_table_style(t.w)->frame, 3u);
  // A sizeX of 2.5 is accepted where 6 was refused above. It sets the width alone; the depth stays
  // as it was.
  EXPECT_FLOAT_EQ(tt_table_style(t.w)->width, 2.5f);
  EXPECT_FLOAT_EQ(tt_table_style(t.w)->depth, before.depth);
}

TEST(TtScriptSession, WriteScriptStaysInTheSessionFolder) {
  Session t;
  std::string inside = t.dir + "/table.js";
  EXPECT_EQ(t.ask(Session::id(1), "write_script", "{\"path\":\"" + inside + "\",\"source\":\"table.on('load',()=>{});\"}"),
            Session::answer(Session::id(1), true));
  EXPECT_EQ(Session::read_file(inside), "table.on('load',()=>{});");
  // Writing a script also makes it the bridge's current script and switches the bridge on.
  EXPECT_STREQ(t.b->script_path, inside.c_str());
  EXPECT_EQ(t.b->enabled, 1u);
  // The same path again: written, the host left alone.
  t.b->frames_sent = 7;
  EXPECT_EQ(t.ask(Session::id(2), "write_script", "{\"path\":\"" + inside + "\",\"source\":\"// two\"}"),
            Session::answer(Session::id(2), true));
  // The 7 is a marker: a restarted host would begin again at 0, as the reload below shows.
  EXPECT_EQ(t.b->frames_sent, 7u);
  EXPECT_EQ(Session::read_file(inside), "// two");
  EXPECT_EQ(t.ask(Session::id(3), "reload_scripts"), Session::answer(Session::id(3), true));
  EXPECT_EQ(t.b->frames_sent, 0u);

  // Outside the folder: another folder, "..", a link leading out, a bad suffix or a quote.
  char other_tmpl[] = "/tmp/tt_session_otherXXXXXX";
  std::string other = mkdtemp(other_tmpl);
  // By its text, the path through this link lies inside the session folder; only resolving the
  // link shows that it leads out.
  ASSERT_EQ(symlink(other.c_str(), (t.dir + "/out").c_str()), 0);
  std::string outside[] = {other + "/x.js", t.dir + "/../x.js", t.dir + "/out/x.js", t.dir + "/x.txt",
                           t.dir + "/a\\\"b.js", "relative.js"};
  u32 n = 4;
  for (const std::string& path : outside) {
    EXPECT_EQ(t.ask(Session::id(n), "write_script", "{\"path\":\"" + path + "\",\"source\":\"x\"}"),
              Session::answer(Session::id(n), false))
        << path;
    ++n;
  }
  // Both the direct path and the one through the link would have created this file, so one check
  // covers the two.
  EXPECT_EQ(Session::read_file(other + "/x.js"), "");
  EXPECT_STREQ(t.b->script_path, inside.c_str());
  // The path is still set; with the bridge off, reloading is refused all the same.
  t.b->enabled = 0;
  EXPECT_EQ(t.ask(Session::id(n), "reload_scripts"), Session::answer(Session::id(n), false));
  (void)!system(("rm -rf '" + other + "'").c_str());
}

// The tile builder: the request's checks, the rotation steps, and the answer once the bake ends.
TEST(TtScriptSession, TileJobsAreAnsweredWhenTheBakeEnds) {
  Session t;
  std::unique_ptr<TtTileBuilder> tb{new TtTileBuilder()};
  std::unique_ptr<TtAssetStore> store{new TtAssetStore()};
  store->arena = arena_create_loc(MB(16), KB(64), __FILE__, __LINE__);
  arena_allocator(&store->allocator, store->arena);
  tt_tile_builder_attach(t.w, tb.get(), t.dir.c_str());
  t.s.store = store.get();
  // A plain 16 by 16 picture with four bytes per pixel. The output buffer has the encoder's upper
  // bound, and n_png below is the part really used.
  std::vector<u8> pixels(16 * 16 * 4, 200), png(image_png_encode_bound(16, 16));
  Arena* arena = arena_create_loc(MB(4), KB(64), __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  u64 n_png = image_png_encode(pixels.data(), 16, 16, 64, 1, png.data(), png.size(), &alloc);
  ASSERT_GT(n_png, 0u);
  t.write("tile.png", std::string((const char*)png.data(), n_png));
  t.write("tile.txt", "not a picture");
  std::string picture = t.dir + "/tile.png";
  // Refused: an unknown base, a picture outside the folders, one that is no picture, and (no
  // renderer here to make its texture) one the builder cannot take.
  const std::string refused[] = {
      "{\"image_path\":\"" + picture + "\",\"base\":\"16-Hex\"}",
      "{\"image_path\":\"/etc/hostname\",\"base\":\"15-Hex\"}",
      "{\"image_path\":\"" + t.dir + "/tile.txt\",\"base\":\"15-Hex\"}",
      "{\"image_path\":\"" + picture + "\",\"base\":\"15-Hex\"}",
  };
  u32 n = 1;
  for (const std::string& args : refused) {
    EXPECT_EQ(t.ask(Session::id(n), "make_vorel_tile", args), Session::answer(Session::id(n), false)) << args;
    ++n;
  }
  // Refused requests must not leave a job started in the builder.
  EXPECT_EQ(tb->request, 0u);
  EXPECT_STREQ(t.toast(), "Could not read tile image");
  struct Turn {
    f64 degrees;
    u32 step;
  } turns[] = {{-90, 5}, {720, 0}, {130, 2}, {60, 1}, {359.9, 5}, {-360, 0}, {-59.5, 0}};
  // Steps of 60 degrees, cut towards zero and wrapped into 0 to 5. So 359.9 / 60 = 5.99 gives 5,
  // -59.5 gives 0, and -90 / 60 = -1.5 becomes -1, which wraps to 5.
  for (const Turn& turn : turns) EXPECT_EQ(tt_session_tile_rotation(turn.degrees), turn.step) << turn.degrees;
  // A job in progress: no answer while the builder is busy; then with the tile's id, or false.
  for (u32 done = 0; done < 2; ++done) {
    unlink((t.prefix + ".response").c_str());
    // The job is set up by hand instead of through a request, so the id its answer will carry has
    // to be put in place too.
    string64_set(&t.b->last_request_id, Session::id(20 + done).c_str());
    t.b->tile_job = 1;
    // A nonzero request means that the builder is still at work.
    tb->request = 1;
    tb->last_tile_id = String64Bytes{};
    tt_mcp_session_update(&t.s);
    EXPECT_EQ(Session::read_file(t.prefix + ".response"), "");
    // The builder is done. A tile id, set in the first pass only, means success; an empty one
    // means that the bake failed.
    tb->request = 0;
    if (done == 0) string64_set(&tb->last_tile_id, "tile-abc");
    tt_mcp_session_update(&t.s);
    EXPECT_EQ(Session::read_file(t.prefix + ".response"),
              done == 0 ? Session::answer(Session::id(20), true, "{\"catalogId\":\"tile-abc\"}")
                        : Session::answer(Session::id(21), false));
    // Cleared with the answer, so a later step does not answer the same job again.
    EXPECT_EQ(t.b->tile_job, 0u);
  }
  arena_destroy(arena);
  // Destroyed by hand while the store still exists, because the arena's pointer is read from it.
  arena_destroy(store->arena);
}

TEST(TtScriptSession, AFolderOthersCanWriteRunsNothing) {
  Session t;
  // Mode 0770 lets the group write to the folder, which is enough for the session to ignore it.
  chmod(t.dir.c_str(), 0770);
  EXPECT_EQ(t.ask(Session::id(1), "nothing"), "");
  // The id was not used up, so the same request can be answered once the folder's mode is right.
  EXPECT_EQ(t.b->last_request_id.len, 0u);
  chmod(t.dir.c_str(), 0700);
  // The request file has not changed since the refused step; clearing its remembered size makes
  // the session look at it again.
  t.b->request_size = 0;
  tt_mcp_session_update(&t.s);
  EXPECT_EQ(Session::read_file(t.prefix + ".response"), Session::answer(Session::id(1), false));
  // A prefix whose folder is a link.
  char real_tmpl[] = "/tmp/tt_session_realXXXXXX";
  // mkdtemp creates the folder for its owner alone (0700), so the link is the one thing wrong with
  // the prefix below.
  std::string real = mkdtemp(real_tmpl);
  std::string link = t.dir + "/linked";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  strcpy(t.b->session_prefix, (link + "/session").c_str());
  // Written through the real folder, so a valid request does exist where the prefix leads and the
  // missing answer is a refusal.
  FILE* f = fopen((real + "/session.request").c_str(), "wb");
  fputs(("{\"id\":\"" + Session::id(2) + "\",\"name\":\"nothing\"}").c_str(), f);
  fclose(f);
  tt_mcp_session_update(&t.s);
  EXPECT_EQ(Session::read_file(real + "/session.response"), "");
  EXPECT_FALSE(tt_session_folder_trusted(link.c_str()));
  // The same folder passes under its own path, which shows that the link caused the refusal.
  EXPECT_TRUE(tt_session_folder_trusted(real.c_str()));
  (void)!system(("rm -rf '" + real + "'").c_str());
}

}  // namespace
