// The cloud client inside the running game: the game's command line names the service and a cloud
// table (--config-url, --url); the frame advances the client, the table the local HTTPS service
// serves is loaded into the game's world through the table document, the toast reaches the HUD and
// the welcome panel closes. A bundle (--game) stores its assets and script in the game's store.
#include "cloud_fixture.h"

#include "../tt_app_harness.h"

#include "engine/host/host_args.h"
#include "tabletop/tt_script.h"
#include "tabletop/tt_script_consent.h"

#include <unistd.h>

namespace {

u32 piece_count(TtAppState* state) {
  u32 n = 0;
  EcsIter it;
  ecs_query_iter(&it, state->piece_query);
  while (ecs_iter_next(&it)) n += (u32)it.count;
  return n;
}

// Runs the game with a command line until done() holds after a frame (at most 400 frames).
template <typename F>
void run_game(tt_test::AppRun* run, std::vector<std::string> args, F check) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  qx_args_set((i32)args.size(), argv.data());
  bool checked = false;
  tt_test::run_app(run, 1, 400, 1.0f / 60.0f, nullptr, [&](u32 frame) {
    if (checked) return;
    if (check(frame == 399)) checked = true;
    else usleep(5000);
  });
  qx_args_set(0, nullptr);
  EXPECT_TRUE(checked);
}

}  // namespace

TEST_F(CloudTest, CloudTableLoadsIntoTheRunningGame) {
  std::string data = mock_start()->work + "/data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  mock_mode(
      "{\"api\":{\"GET maps/data/t%201\":{\"schemaVersion\":2,\"camera\":{\"yaw\":0.5,\"pitch\":0.9,\"distance\":2},"
      "\"pieces\":[{\"kind\":\"die\"},{\"kind\":\"die\"},{\"kind\":\"die\"}]}}}");
  tt_test::AppRun run;
  u32 pieces_seen = 0;
  std::string toast;
  u32 welcome = 1;
  run_game(&run, {"pellimore", "--config-url", config_url, "--url", "https://site.example/play?game=chess&id=t%201"},
           [&](bool last) {
             toast = tt_table_hud(run.state->world)->toast.value;
             if (toast != "Cloud table loaded" && !last) return false;
             pieces_seen = piece_count(run.state);
             welcome = run.state->access->welcome_open;
             return true;
           });
  EXPECT_EQ(toast, "Cloud table loaded");
  EXPECT_EQ(pieces_seen, 3u);
  EXPECT_EQ(welcome, 0u);
  EXPECT_EQ(count_path("GET /v1/maps/data/t%201"), 1u);
  unsetenv("XDG_DATA_HOME");
}

TEST_F(CloudTest, BundleAssetsReachTheGamesStore) {
  std::string data = mock_start()->work + "/data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::string a0 = "first asset", a1 = "second asset";
  std::string h0 = sha256_hex(a0), h1 = sha256_hex(a1);
  mock_mode("{\"api\":{\"GET games/chess/bundle\":{\"table\":{\"schemaVersion\":2,\"pieces\":[{\"kind\":\"die\"}]},"
            "\"assets\":[\"" + h0 + "\",\"" + h1 + "\"],\"manifest\":{\"files\":{\"" + h0 +
            "\":{\"name\":\"a.png\",\"kind\":0},\"" + h1 + "\":{\"name\":\"b.bin\",\"kind\":1}}},"
            "\"scripts\":{\"main.lua\":\"print(1)\"}}},\"blobs\":{\"" + h0 + "\":\"Zmlyc3QgYXNzZXQ=\",\"" + h1 +
            "\":\"c2Vjb25kIGFzc2V0\"}}");
  tt_test::AppRun run;
  std::string toast;
  u32 count = 0, pieces_seen = 0;
  std::vector<u32> kinds;
  std::vector<std::string> hashes;
  run_game(&run, {"pellimore", "--config-url", config_url, "--game", "chess"}, [&](bool last) {
    toast = tt_table_hud(run.state->world)->toast.value;
    if (toast != "Game loaded" && !last) return false;
    TtAssetStore* store = &run.state->asset_store;
    count = store->count;
    for (u32 i = 0; i < store->count; ++i) {
      kinds.push_back(store->entries[i].kind);
      hashes.push_back(store->entries[i].hash.value);
    }
    pieces_seen = piece_count(run.state);
    return true;
  });
  EXPECT_EQ(toast, "Game loaded");
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(kinds[0], 2u);  // the script, stored and not run
  EXPECT_EQ(hashes[1], h0);
  EXPECT_EQ(hashes[2], h1);
  EXPECT_EQ(pieces_seen, 1u);
  unsetenv("XDG_DATA_HOME");
}

// A bundle's own script is offered to the player once the bundle's table is read: the prompt waits
// for "main.js" (preferred over a script listed before it) and no script host runs meanwhile.
TEST_F(CloudTest, ABundlesScriptWaitsForThePlayersConsent) {
  std::string data = mock_start()->work + "/data";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string main_js = "table.on('load', () => table.setSaved('ran'));";
  mock_mode("{\"api\":{\"GET games/chess/bundle\":{\"table\":{\"schemaVersion\":2,\"pieces\":[{\"kind\":\"die\"}]},"
            "\"assets\":[],\"manifest\":{\"files\":{}},"
            "\"scripts\":{\"helper.js\":\"var x = 1;\",\"main.js\":\"" + main_js + "\"}}}}");
  tt_test::AppRun run;
  u32 pending = 0;
  std::string name, digest;
  u32 host = 1;
  run_game(&run, {"pellimore", "--config-url", config_url, "--game", "chess"}, [&](bool last) {
    TtScriptConsent* c = tt_script_consent_find(run.state->world);
    if (!(c && c->pending) && !last) return false;
    pending = c ? c->pending : 0;
    name = c ? c->name.value : "";
    digest = c ? c->digest.value : "";
    TableScriptBridge* b = tt_script_bridge_find(run.state->world);
    host = b && b->process.process ? 1u : 0u;
    return true;
  });
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(name, "main.js");
  EXPECT_EQ(digest, sha256_hex(main_js));
  EXPECT_EQ(host, 0u);
  unsetenv("XDG_DATA_HOME");
}
