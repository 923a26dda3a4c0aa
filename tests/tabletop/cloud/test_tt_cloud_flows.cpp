// The cloud client's library, bundles and publishing against the local HTTPS service.
#include "cloud_fixture.h"

#include "lib/codec/codec_base64.h"
#include "os/system/os_files.h"

#include <sstream>
#include <unistd.h>

// Drives a cloud client state against the mock service and checks the HTTPS requests it sends and
// what it leaves in a fake game: toasts, stored assets, loaded tables. Tests first set the mock's
// mode, a JSON text naming the replies per route, then sign in or start the client, pump it until
// idle, and read the recorded requests back in order. Clearing the request log after sign-in makes
// request indexes start at the action under test. Loops over cases swap a zeroed state into the
// fixture for each case and put the old one back afterwards. The publishing tests share one
// helper, and the last one reaches the same steps through a scripted UI.
static std::string b64(const std::string& bytes) {
  // Room for the padded output plus slack, cut to the encoder's count afterwards. The 7 bytes of
  // "asset 0" give 7 / 3 * 4 + 8 = 16 characters of room for 12 encoded ones.
  std::string out(bytes.size() / 3 * 4 + 8, 0);
  u32 n = base64_encode(bytes.data(), (u32)bytes.size(), out.data());
  out.resize(n);
  return out;
}

// A bundle of n assets (asset i is the bytes "asset <i>") with its blobs, as mode members.
static std::string bundle_mode(u32 n, const std::string& extra_files = "", const std::string& blob_override = "") {
  std::ostringstream assets, files, blobs;
  for (u32 i = 0; i < n; i++) {
    std::string data = "asset " + std::to_string(i);
    std::string h = sha256_hex(data);
    assets << (i ? "," : "") << "\"" << h << "\"";
    files << (i ? "," : "") << "\"" << h << "\":{\"name\":\"a" << i << ".png\",\"kind\":" << (i % 2) << "}";
    // The override changes only the bytes served for asset 0. Its key stays the hash of the
    // original bytes, which is how a test gets content that does not match its hash.
    blobs << (i ? "," : "") << "\"" << h << "\":\"" << b64(i == 0 && !blob_override.empty() ? blob_override : data)
          << "\"";
  }
  std::string f = files.str();
  if (!extra_files.empty()) f = extra_files;
  return "\"GET games/chess/bundle\":{\"table\":{\"schemaVersion\":2,\"name\":\"Chess\"},\"assets\":[" + assets.str() +
         "],\"manifest\":{\"files\":{" + f + "}},\"scripts\":{\"main.lua\":\"print(1)\"}}},\"blobs\":{" + blobs.str() +
         "}";
}

TEST_F(CloudTest, LaunchOptionsChooseTheirRequest) {
  struct Case {
    TtCloudLaunch launch;
    // Rows with two choices also fix which one wins: a link with both game=chess and id=t%2F1 asks
    // for the map, and a game given with the room or the final flag set sends no bundle request.
    const char* want;  // the first API request, or "" for none
  } cases[] = {
      {{nullptr, "chess@1.2.0"}, "GET /v1/games/chess/bundle?version=1.2.0"},
      {{nullptr, "a b"}, "GET /v1/games/a%20b/bundle"},
      {{nullptr, nullptr, "@alice"}, "GET /v1/creators/alice"},
      {{nullptr, nullptr, "a..b"}, ""},
      {{nullptr, nullptr, ".alice"}, ""},
      {{nullptr, nullptr, nullptr, "https://site.example/g/chess@2.0.1"}, "GET /v1/games/chess/bundle?version=2.0.1"},
      {{nullptr, nullptr, nullptr, "https://site.example/g/chess/more"}, ""},
      {{nullptr, nullptr, nullptr, "https://site.example/@bob?x=1"}, "GET /v1/creators/bob"},
      {{nullptr, nullptr, nullptr, "https://site.example/play?game=chess&id=t%2F1"}, "GET /v1/maps/data/t%2F1"},
      {{nullptr, nullptr, nullptr, "/play?game=go#frag"}, "GET /v1/games/go/bundle"},
      {{nullptr, nullptr, nullptr, "https://site.example"}, ""},
      {{nullptr, "chess", nullptr, nullptr, "room-1"}, ""},
      {{nullptr, "chess", nullptr, nullptr, nullptr, true}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    mock_clear_requests();
    TtCloudState* s = (TtCloudState*)calloc(1, sizeof(TtCloudState));
    // The fixture's state is parked in s while the case runs on a zeroed one, so no launch choice
    // or session carries over to the next row. The swap is undone after the case's state is shut
    // down and freed.
    std::swap(s, state);
    fake_game_bind(&game, &state->game);
    state->launch = c.launch;
    // Set after the row is copied in, because the copy overwrites the whole launch struct and the
    // rows leave this member null.
    state->launch.config_url = config_url.c_str();
    start_client();
    pump_idle(state);
    std::vector<std::string> p = paths();
    std::string first;
    // Only paths that begin with the API prefix count, so requests the client makes elsewhere
    // while starting do not hide the one being tested. If none is found, first stays empty and
    // matches the "" rows.
    for (const std::string& x : p)
      if (x.rfind("GET /v1/", 0) == 0) {
        first = x;
        break;
      }
    EXPECT_EQ(first, c.want);
    tt_cloud_shutdown(state);
    free(state);
    state = s;
  }
}

TEST_F(CloudTest, ListingsDetailsAndTableLoad) {
  // The map's route key holds the id in its escaped form: the listing gives m/1, and the client
  // must ask for m%2F1 to get the table.
  mock_mode(
      "{\"api\":{\"GET games\":{\"games\":[{\"title\":\"Chess\",\"slug\":\"chess\"},{\"slug\":\"go\"}]},"
      "\"GET games/chess\":{\"title\":\"Chess\",\"description\":\"Two players\"},"
      "\"GET maps/\":[{\"mapName\":\"Mine\",\"mapId\":\"m/1\"}],"
      "\"GET maps/data/m%2F1\":{\"schemaVersion\":2,\"name\":\"Mine\"}}}");
  sign_in();
  ASSERT_TRUE(tt_cloud_signed_in(state));
  pump_idle(state);
  mock_clear_requests();
  // The space and ampersand must arrive as %20 and %26. A bare & would end the search parameter
  // early.
  cstr_copy(state->search, "big & small", sizeof state->search);
  cstr_copy(state->tag, "card", sizeof state->tag);
  state->sort_top = 1;
  tt_cloud_library_search(state);
  pump_idle(state);
  EXPECT_EQ(paths()[0], "GET /v1/games?sort=top&search=big%20%26%20small&tag=card");
  EXPECT_EQ(request_field(0, "headers", "authorization").rfind("Bearer at-", 0), 0u);
  ASSERT_NE(state->list, nullptr);
  EXPECT_TRUE(state->list_is_games);
  EXPECT_EQ(state->list->count, 2u);
  // The same call serves both kinds of list: here the entry is a game, so its details are fetched
  // and the list is dropped. Further down the list holds tables, and opening entry 0 loads the
  // table into the game.
  tt_cloud_open_entry(state, 0);
  pump_idle(state);
  EXPECT_STREQ(state->details_title.value, "Chess");
  EXPECT_STREQ(state->details_description, "Two players");
  EXPECT_EQ(state->list, nullptr);

  tt_cloud_list_tables(state);
  pump_idle(state);
  ASSERT_NE(state->list, nullptr);
  EXPECT_FALSE(state->list_is_games);
  tt_cloud_open_entry(state, 0);
  pump_idle(state);
  EXPECT_TRUE(game.has("Cloud table loaded"));
  // The expected text has a space after each colon and comma although the mode was written without
  // them, so this compares the document as served, not the literal above.
  EXPECT_EQ(game.table_loaded, "{\"schemaVersion\": 2, \"name\": \"Mine\"}");
  EXPECT_STREQ(state->map_id.value, "m/1");
  EXPECT_TRUE(game.welcome_closed);
  tt_signin_sign_out(state);
  // Signing out must also forget which cloud table is open. The save test shows that a remembered
  // id turns the next save into a PUT on that table.
  EXPECT_EQ(state->map_id.len, 0u);
  EXPECT_FALSE(tt_cloud_signed_in(state));
}

// The cloud table save: a capture of the next frame is asked for; once it is written the thumbnail and
// the table document go out as one body (POST, then PUT with the remembered id, escaped as JSON);
// a failed thumbnail or a table over the limit sends nothing.
TEST_F(CloudTest, TableSaveSendsThumbnailAndDocument) {
  mock_mode("{\"api\":{\"POST maps/\":{\"mapId\":\"m\\\"1\"},\"PUT maps/\":{\"mapId\":\"m\\\"1\"}}}");
  // The working directory belongs to the whole process, so it is kept here and restored at the end
  // of the test.
  std::string cwd(4096, 0);
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  std::string work = mock_start()->work + "/save";
  // The capture path is relative, out/cloud-table-capture.png, so the out folder has to exist
  // under the directory the test moves into.
  ASSERT_TRUE(os_make_dir_all((work + "/out").c_str()));
  ASSERT_EQ(chdir(work.c_str()), 0);
  sign_in();
  pump_idle(state);
  mock_clear_requests();
  cstr_copy(state->title, "My \"table\"", sizeof state->title);
  game.table_doc = "{\"schemaVersion\":2,\"label\":\"a\\\"b\"}";
  game.capture_frames = 3;
  tt_cloud_save_table(state);
  ASSERT_EQ(game.captures.size(), 1u);
  EXPECT_EQ(game.captures[0], "out/cloud-table-capture.png");
  tt_cloud_save_table(state);  // one save at a time
  EXPECT_EQ(game.captures.size(), 1u);
  pump_idle(state);
  ASSERT_EQ(paths().size(), 1u);
  EXPECT_EQ(paths()[0], "POST /v1/maps/");
  // Reads one member of a recorded body: its text if it is a string, "?" if it has another kind,
  // and "" if it is absent. The text is copied into out before the arena that holds the parsed
  // tree is destroyed. An absent member and an empty string look the same to the caller.
  auto body_member = [&](size_t index, const char* key) {
    std::string body = request_field(index, "body");
    Arena* a = arena_create(1 << 20, 0);
    Allocator al;
    arena_allocator(&al, a);
    const TtCloudJson* root = tt_cloud_json_parse(body.c_str(), (u32)body.size(), &al);
    const TtCloudJson* m = tt_cloud_json_get(root, key);
    std::string out = m && m->kind == TT_CLOUD_JSON_STRING ? m->text : (m ? "?" : "");
    arena_destroy(a);
    return out;
  };
  EXPECT_EQ(body_member(0, "mapName"), "My \"table\"");
  EXPECT_EQ(body_member(0, "mapData"), game.table_doc);
  // This array hides the b64 helper for the rest of the test, hence the direct call to the
  // encoder.
  char b64[64];
  base64_encode(game.thumbnail.data(), (u32)game.thumbnail.size(), b64);
  EXPECT_EQ(body_member(0, "mapThumbnailData"), std::string("data:image/png;base64,") + b64);
  // The first save carries no id, since the service has not given one yet. The reply's id is then
  // kept unescaped as m"1.
  EXPECT_EQ(body_member(0, "mapId"), "");
  EXPECT_TRUE(game.has("Cloud table saved"));
  EXPECT_STREQ(state->map_id.value, "m\"1");

  // Saved again: PUT with the id the service gave, escaped.
  tt_cloud_save_table(state);
  pump_idle(state);
  ASSERT_EQ(paths().size(), 2u);
  EXPECT_EQ(paths()[1], "PUT /v1/maps/");
  EXPECT_EQ(body_member(1, "mapId"), "m\"1");

  // No thumbnail, or a table above 2 MiB: a toast and no request.
  game.thumbnail.clear();
  tt_cloud_save_table(state);
  pump_idle(state);
  EXPECT_TRUE(game.has("Could not capture the table thumbnail"));
  // A usable thumbnail is put back so that the table's size, one byte over the limit, is the only
  // reason left to refuse.
  game.thumbnail = "png";
  game.table_doc = std::string(TT_CLOUD_TABLE_LIMIT + 1, ' ');
  tt_cloud_save_table(state);
  pump_idle(state);
  EXPECT_TRUE(game.has("Table or thumbnail exceeds the cloud save limit"));
  // Still the POST and the PUT from before: neither refused save reached the service.
  EXPECT_EQ(paths().size(), 2u);
  // A refused capture leaves nothing pending.
  game.capture_accepted = false;
  tt_cloud_save_table(state);
  EXPECT_EQ(state->table_save_pending, 0u);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(CloudTest, BundleOf64AssetsIsVerifiedAndStored) {
  mock_mode("{\"api\":{" + bundle_mode(64) + "}");
  state->launch.game = "chess";
  start_client();
  // Any toast ends the wait, so a failed load stops here and is reported by the next assertion
  // instead of running on until the pump gives up.
  pump_until(state, [&] { return game.has("Game loaded") || game.toasts.size() > 0; });
  pump_idle(state);
  ASSERT_TRUE(game.has("Game loaded"));
  ASSERT_EQ(game.assets.size(), 65u);  // the script and the 64 assets
  EXPECT_EQ(game.assets[0].kind, 2u);
  EXPECT_EQ(game.assets[0].name, "main.lua");
  EXPECT_EQ(game.assets[1].name, "a0.png");
  // Index 0 is the script, so asset i sits at i + 1: entry 2 is asset 1 with kind 1 % 2 = 1, and
  // entry 64 is asset 63.
  EXPECT_EQ(game.assets[2].kind, 1u);
  EXPECT_EQ(game.assets[64].data, "asset 63");
  EXPECT_EQ(game.table_loaded, "{\"schemaVersion\": 2, \"name\": \"Chess\"}");
  // One download per asset. The script's text came inside the bundle reply and needs no request.
  EXPECT_EQ(count_path("GET /v1/sandbox-assets/"), 64u);
  ASSERT_GE(game.room_events.size(), 2u);
  EXPECT_EQ(game.room_events[0], "0:cloud:chess");
}

TEST_F(CloudTest, BundleRefusals) {
  std::string h0 = sha256_hex("asset 0");
  // The same digest in capitals. Its row serves the right bytes under the upper-case key and still
  // expects a verification failure, so the hash's spelling has to match too.
  std::string upper = h0;
  for (char& ch : upper) ch = (char)toupper(ch);
  struct Case {
    std::string mode;
    const char* toast;
    // One bad asset must keep back the others as well: the row with three assets changes only the
    // first and still expects 0 stored.
    u32 assets_stored;  // besides the script
  } cases[] = {
      {bundle_mode(65), "Invalid game bundle", 0},
      {bundle_mode(3, "", "asset 0 changed"), "Game asset failed verification", 0},
      {bundle_mode(1, "\"" + h0 + "\":{\"name\":\"x\",\"kind\":2}"), "Game asset failed verification", 0},
      {"\"GET games/chess/bundle\":{\"table\":{},\"assets\":[\"" + upper + "\"],\"manifest\":{}}},\"blobs\":{\"" + upper +
           "\":\"" + b64("asset 0") + "\"}",
       "Game asset failed verification", 0},
      {"\"GET games/chess/bundle\":{\"table\":{},\"assets\":[\"short\"]}}", "Invalid bundle asset hash", 0},
      {"\"GET games/chess/bundle\":{\"assets\":[]}}", "Invalid game bundle", 0},
      {"\"GET games/chess/bundle\":{\"table\":{},\"assets\":{}}}", "Invalid game bundle", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toast);
    mock_mode("{\"api\":{" + c.mode + "}");
    // The modes are pasted together by hand, and a malformed one could produce a refusal for the
    // wrong reason. "ok" is printed only if Python can parse the file, so empty output fails the
    // case here.
    ASSERT_NE(run_capture("/usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + mock_start()->folder + "/mode.json && echo ok"), "");
    // Old toasts and assets would satisfy or spoil the checks of the next row, so the fake game
    // starts afresh and is then bound to the new state.
    game = FakeGame();
    TtCloudState* s = (TtCloudState*)calloc(1, sizeof(TtCloudState));
    std::swap(s, state);
    fake_game_bind(&game, &state->game);
    state->launch.config_url = config_url.c_str();
    state->launch.game = "chess";
    start_client();
    pump_until(state, [&] { return !game.toasts.empty(); });
    // Pumping on after the first toast gives any late store or table load time to happen before
    // the checks that neither did.
    pump_idle(state);
    EXPECT_TRUE(game.has(c.toast));
    EXPECT_FALSE(game.has("Game loaded"));
    u32 non_script = 0;
    for (const FakeAsset& a : game.assets) non_script += a.kind != 2;
    EXPECT_EQ(non_script, c.assets_stored);
    EXPECT_TRUE(game.table_loaded.empty());
    tt_cloud_shutdown(state);
    free(state);
    state = s;
  }
}

// ---- publishing ---------------------------------------------------------------------------------

static void add_assets(FakeGame* game, u32 n) {
  for (u32 i = 0; i < n; i++) {
    std::string data = (i == 0 ? std::string("\x89PNG-data") : i == 1 ? std::string("\xFF\xD8jpeg") : "RIFFwebp") +
                       std::to_string(i);
    game->assets.push_back(FakeAsset{sha256_hex(data), i == 2 ? "named.bin" : "img" + std::to_string(i), 0, data});
  }
  game->assets.push_back(FakeAsset{sha256_hex("print(2)"), "rules.lua", 2, "print(2)"});
}

class PublishTest : public CloudTest {
 protected:
  // Signs in, fills in the form's values directly and runs review, then confirm. The quotes in the
  // slug and the line break in the description are there to be escaped in the JSON bodies. The
  // bump is left alone, so a test may set it beforehand.
  void publish(const std::string& mode) {
    mock_mode(mode);
    sign_in();
    ASSERT_TRUE(tt_cloud_signed_in(state));
    pump_idle(state);
    // Drops the sign-in traffic, so that request 0 is the lookup of the player's own games.
    mock_clear_requests();
    cstr_copy(state->slug, "my \"game\"", sizeof state->slug);
    cstr_copy(state->changelog, "first", sizeof state->changelog);
    cstr_copy(state->description, "line\nbreak", sizeof state->description);
    state->publish_panel_open = 1;
    state->visibility = 2;
    state->licence = 2;
    ASSERT_TRUE(tt_publish_review(state));
    tt_publish_confirm(state);
    pump_idle(state);
  }
};

TEST_F(PublishTest, NewGameIsCreatedPrivateThenVersionedThenUpdated) {
  add_assets(&game, 3);
  // The service claims to hold asset 1 already, so of the three assets only 0 and 2 are uploaded.
  publish("{\"have\":[\"" + game.assets[1].hash + "\"],\"api\":{\"GET games/mine\":{\"games\":[]}}}");
  std::vector<std::string> p = paths();
  ASSERT_EQ(p.size(), 7u);
  EXPECT_EQ(p[0], "GET /v1/games/mine");
  EXPECT_EQ(p[1], "POST /v1/sandbox-assets/prepare");
  // The upload name gains .png for the asset whose bytes start with the PNG mark, while the
  // manifest checked below keeps the plain name img0. The name named.bin already has an extension
  // and is sent as it is.
  EXPECT_EQ(p[2], "POST /v1/sandbox-assets/upload?name=img0.png");
  EXPECT_EQ(p[3], "POST /v1/sandbox-assets/upload?name=named.bin");
  EXPECT_EQ(p[4], "POST /v1/games");
  EXPECT_EQ(p[5], "POST /v1/games/game%20id%2F1/versions");
  EXPECT_EQ(p[6], "PATCH /v1/games/game%20id%2F1");
  EXPECT_EQ(request_field(2, "headers", "content-type"), "application/octet-stream");
  EXPECT_EQ(request_field(2, "body_sha256"), game.assets[0].hash);
  // The game is created private although public was chosen. Only the PATCH, sent after the
  // version, carries the chosen visibility, so the order of these requests matters.
  EXPECT_EQ(request_field(4, "body"),
            "{\"slug\":\"my \\\"game\\\"\",\"title\":\"My table\",\"visibility\":\"private\",\"license\":\"CC-BY\"}");
  EXPECT_EQ(request_field(6, "body"),
            "{\"slug\":\"my \\\"game\\\"\",\"title\":\"My table\",\"visibility\":\"public\",\"license\":\"CC-BY\"}");
  std::string version = request_field(5, "body");
  std::string files = "\"" + game.assets[0].hash + "\":{\"kind\":0,\"name\":\"img0\"}";
  EXPECT_EQ(version.rfind("{\"semver\":\"1.0.0\",\"manifest\":{\"description\":\"line\\nbreak\",\"files\":{" + files, 0), 0u);
  EXPECT_NE(version.find("\"table\":{\"schemaVersion\":2,\"pieces\":[]},\"scripts\":{\"rules.lua\":\"print(2)\"},"
                         "\"assets\":[\"" + game.assets[0].hash + "\""), std::string::npos);
  EXPECT_NE(version.find("],\"changelog\":\"first\"}"), std::string::npos);
  // The script's hash is not among those prepared, because its text travels inside the version
  // body.
  EXPECT_EQ(request_field(1, "body"), "{\"hashes\":[\"" + game.assets[0].hash + "\",\"" + game.assets[1].hash + "\",\"" +
                                          game.assets[2].hash + "\"]}");
  EXPECT_TRUE(game.has("Game published"));
  EXPECT_EQ(state->publish_panel_open, 0u);
  EXPECT_NE(std::string(state->published_link.value).find("/g/my \"game\""), std::string::npos);
}

TEST_F(PublishTest, ExistingGameBumpsItsVersion) {
  struct Case {
    const char* semver;
    u32 bump;
    // A null entry expects a refusal. A minor bump clears the patch number (1.4.2 to 1.5.0), a
    // major one clears both (2.0.0), and an empty current version gives 1.0.0 even with bump 1.
    const char* want;
  } cases[] = {{"1.4.2", 0, "1.4.3"}, {"1.4.2", 1, "1.5.0"}, {"1.4.2", 2, "2.0.0"}, {"", 1, "1.0.0"}, {"1.4", 0, nullptr}};
  add_assets(&game, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.semver);
    // Another game is listed first, so the client has to pick the entry by slug: requests must go
    // to g7, not to o.
    std::string mode = std::string("{\"api\":{\"GET games/mine\":{\"games\":[{\"slug\":\"other\",\"id\":\"o\"},"
                                   "{\"slug\":\"my \\\"game\\\"\",\"id\":\"g7\",\"semver\":\"") + c.semver + "\"}]}}}";
    // The fake game and its assets are shared by all rows. Without this, "Game published" from an
    // earlier row would satisfy a later one.
    game.toasts.clear();
    TtCloudState* s = (TtCloudState*)calloc(1, sizeof(TtCloudState));
    std::swap(s, state);
    fake_game_bind(&game, &state->game);
    state->launch.config_url = config_url.c_str();
    state->bump = c.bump;
    publish(mode);
    std::vector<std::string> p = paths();
    if (!c.want) {
      EXPECT_TRUE(game.has("Unsupported current version"));
      // Just the lookup of the player's games: an unreadable version stops the publish before
      // anything is prepared or uploaded.
      EXPECT_EQ(p.size(), 1u);
    } else {
      // Lookup, prepare, one upload, version and PATCH. There is no POST to create the game, since
      // it exists.
      ASSERT_EQ(p.size(), 5u);
      EXPECT_EQ(p[3], "POST /v1/games/g7/versions");
      EXPECT_EQ(p[4], "PATCH /v1/games/g7");
      EXPECT_EQ(request_field(3, "body").rfind(std::string("{\"semver\":\"") + c.want + "\"", 0), 0u);
      EXPECT_TRUE(game.has("Game published"));
    }
    tt_cloud_shutdown(state);
    free(state);
    state = s;
  }
}

TEST_F(PublishTest, AssetLimitAndHashMismatch) {
  add_assets(&game, 64);
  // The service reports a wrong hash for what it received. The client must stop at the first such
  // reply, which is why just one upload and no game creation are expected although 64 assets wait.
  publish("{\"api\":{\"GET games/mine\":{\"games\":[]}},\"upload_sha256\":\"00\"}");
  EXPECT_TRUE(game.has("Asset hash mismatch"));
  EXPECT_EQ(count_path("POST /v1/sandbox-assets/upload"), 1u);
  EXPECT_EQ(count_path("POST /v1/games"), 0u);
  EXPECT_FALSE(game.has("Game published"));

  game.toasts.clear();
  // The added asset has the same bytes as the first one, so this also shows that the limit counts
  // entries and not distinct hashes.
  add_assets(&game, 1);  // 65 non-script assets now
  mock_clear_requests();
  ASSERT_TRUE(tt_publish_review(state));
  tt_publish_confirm(state);
  pump_idle(state);
  EXPECT_TRUE(game.has("A version supports up to 64 assets"));
  EXPECT_EQ(paths().size(), 1u);  // only games/mine
}

TEST(CloudUnits, PublishChoicesAndSemver) {
  u32 v[3];
  EXPECT_TRUE(tt_publish_parse_semver("10.0.7", v));
  // Packs the three parts into one number to check them together: 10 * 10000 + 0 * 100 + 7 =
  // 100007.
  EXPECT_EQ(v[0] * 10000 + v[1] * 100 + v[2], 100007u);
  // Exactly three plain numbers are accepted: no missing, extra or empty part, no sign, no
  // trailing space, and no value beyond 32 bits such as 99999999999.
  for (const char* bad : {"1.4", "1.4.2.1", "1..2", "a.b.c", "1.4.-2", "1.4.2 ", "99999999999.0.0"})
    EXPECT_FALSE(tt_publish_parse_semver(bad, v)) << bad;
  EXPECT_STREQ(tt_publish_visibility_text(3), "unlisted");
  EXPECT_STREQ(tt_publish_licence_text(3), "Remix allowed");
  EXPECT_STREQ(tt_publish_bump_text(1), "Minor");
  for (const char* ok : {"a", "Alice_B-2.c"}) EXPECT_TRUE(tt_cloud_creator_name_ok(ok)) << ok;
  // The last name is a non-ASCII letter in UTF-8. Dots are allowed only between other characters,
  // never at an end or doubled.
  for (const char* bad : {"", ".a", "a.", "a..b", "a/b", "a b", "\xc3\xa9"}) EXPECT_FALSE(tt_cloud_creator_name_ok(bad)) << bad;
  TtCloudState s = {};
  EXPECT_FALSE(tt_publish_review(&s));  // no title, slug or changelog
}

// A scripted UI: records what was drawn and clicks the button whose id is queued.
struct ScriptUi {
  std::vector<std::string> drawn;
  std::string click;
  std::string type_into, typed;
};
static bool ui_button(void* user, const char* id, const char* label, bool) {
  ScriptUi* ui = (ScriptUi*)user;
  ui->drawn.push_back(std::string(id) + "=" + label);
  // The label is recorded before the click is answered, so a frame's record shows the button as it
  // was before its own click. Clearing the id makes a queued click count once.
  if (ui->click != id) return false;
  ui->click.clear();
  return true;
}
static void ui_field(void* user, const char* placeholder, char* buffer, u32 capacity) {
  ScriptUi* ui = (ScriptUi*)user;
  ui->drawn.push_back(std::string("field:") + placeholder);
  // The text is written again in every frame that draws the matching field, until type_into names
  // another one.
  if (ui->type_into == placeholder) cstr_copy(buffer, ui->typed.c_str(), capacity);
}
static void ui_text(void* user, const char* text, u32) { ((ScriptUi*)user)->drawn.push_back(std::string("text:") + text); }

TEST_F(PublishTest, FormEditsReviewsConfirmsAndCancels) {
  add_assets(&game, 1);
  mock_mode("{\"api\":{\"GET games/mine\":{\"games\":[]}}}");
  sign_in();
  ASSERT_TRUE(tt_cloud_signed_in(state));
  pump_idle(state);
  mock_clear_requests();
  ScriptUi script;
  TtCloudUi ui = {&script, ui_button, ui_field, ui_text};
  tt_publish_panel(state, &ui);
  EXPECT_TRUE(script.drawn.empty());  // closed
  state->publish_panel_open = 1;
  // Draws the panel once with at most one click, then advances the client, as one frame would. The
  // empty click only redraws, which is how the test sees what earlier clicks changed.
  auto frame = [&](const char* click) {
    script.drawn.clear();
    script.click = click;
    tt_publish_panel(state, &ui);
    tt_cloud_update(state);
  };
  frame("CloudReview");  // no slug or changelog yet
  EXPECT_TRUE(game.has("Enter a title, slug and changelog"));
  EXPECT_EQ(script.drawn[0], "field:Game slug");
  EXPECT_EQ(script.drawn[3], "CloudVisibility=unlisted");
  frame("CloudVisibility");
  frame("CloudVisibility");
  frame("CloudLicense");
  frame("CloudBump");
  // Two visibility clicks lead from unlisted to public, and one click each gives CC0 and Minor.
  // The new labels appear only in this redraw.
  frame("");
  EXPECT_EQ(script.drawn[3], "CloudVisibility=public");
  EXPECT_EQ(script.drawn[4], "CloudLicense=CC0");
  EXPECT_EQ(script.drawn[5], "CloudBump=Minor");
  script.type_into = "Game slug";
  script.typed = "chess";
  frame("");
  // Retargeting the typing leaves the slug as typed, since the fields write into buffers of the
  // client state that outlast the frame.
  script.type_into = "Changelog";
  script.typed = "first";
  frame("CloudReview");
  EXPECT_TRUE(state->publish_review);
  frame("");
  // Once review has passed, the panel draws the question and its buttons in place of the form, so
  // index 0 is now text instead of the slug field.
  EXPECT_EQ(script.drawn[0], "text:Publish My table as public under CC0?");
  EXPECT_EQ(script.drawn[1], "CloudConfirm=Confirm publish");
  frame("CloudConfirm");
  EXPECT_FALSE(state->publish_review);
  pump_idle(state);
  EXPECT_TRUE(game.has("Game published"));
  EXPECT_FALSE(state->publish_panel_open);
  EXPECT_EQ(count_path("PATCH /v1/games/"), 1u);
  // Publishing closed the panel, so it is opened again to try Cancel.
  state->publish_panel_open = 1;
  frame("CloudCancel");
  EXPECT_FALSE(state->publish_panel_open);
}
