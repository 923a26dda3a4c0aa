// The cloud menu in front of the cloud client and the local HTTPS test service: nothing before
// the identity is ready, the account button alone while a request is pending, sign-in through the
// fake browser, the search and tag typed into their fields, a 17-entry library paged by eight,
// details and Play downloading the bundle, the publish form typed and confirmed (the service
// records the publication), "My tables" listing and loading, and sign-out bringing "Sign in" back.
#include "tabletop/cloud/cloud_fixture.h"

#include <unistd.h>

#include "engine/ui/ui_field.h"
#include "os/desktop/os_user_files.h"
#include "os/system/os_files.h"
#include "tabletop/ui/tt_cloud_menu.h"
#include "tabletop/ui/tt_hud_scene.h"

void pump_sleep(void);
u64 pump_clock_ms(void);

namespace {

class CloudMenuTest : public CloudTest {
 protected:
  std::unique_ptr<HudScene> scene;
  Arena* arena = nullptr;
  Allocator alloc = {};
  TtCloudMenu menu = {};
  TtCloudMenuRun run = {};

  void SetUp() override {
    CloudTest::SetUp();
    scene.reset(new HudScene(1280, 1200));
    arena = arena_create(MB(4), KB(64));
    arena_allocator(&alloc, arena);
    tt_cloud_menu_init(&menu, &alloc);
    run = {state, 1.0f / 60.0f};
    scene->draw = [this] { tt_cloud_menu(&scene->kit, &menu, &run, &scene->in); };
  }
  void TearDown() override {
    CloudTest::TearDown();
    scene.reset();
    arena_destroy(arena);
  }
  // One game frame: the client's step, then the UI pass.
  void step() {
    tt_cloud_update(state);
    scene->frame();
    scene->in.char_count = 0;
  }
  // Frames (and the client's steps) until the predicate holds; false after 20 s, a safety net.
  template <typename F>
  bool frames_until(F done) {
    u64 start = pump_clock_ms();
    while (!done()) {
      if (pump_clock_ms() - start > 20000) return false;
      step();
      pump_sleep();
    }
    step();
    step();
    return true;
  }
  bool idle() { return !state->pending && !state->listener && !state->table_save_pending; }
  void click(const char* id, u32 index = 0xFFFFFFFFu) {
    UIElementId e = index == 0xFFFFFFFFu ? ui_id(id) : ui_idi(id, index);
    scene->click(e);
    scene->in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    step();
  }
  // Clicks a field and types the text (code points of UTF-8 text) into it.
  void type(const char* field, const char* text) {
    click(field);
    for (const unsigned char* c = (const unsigned char*)text; *c;) {
      u32 cp = *c, n = 1;
      if (cp >= 0xF0) cp &= 0x07, n = 4;
      else if (cp >= 0xE0) cp &= 0x0F, n = 3;
      else if (cp >= 0xC0) cp &= 0x1F, n = 2;
      for (u32 k = 1; k < n; k++) cp = (cp << 6) | (c[k] & 0x3F);
      c += n;
      scene->in.chars[scene->in.char_count++] = cp;
    }
    step();
  }
  std::string label(const char* id, u32 index = 0xFFFFFFFFu) {
    return scene->text(index == 0xFFFFFFFFu ? ui_id(id) : ui_idi(id, index));
  }
  bool shown(const char* id) { return scene->drawn(ui_id(id)); }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (u32 i = 0; i < 17; i++)
      if (scene->drawn(ui_idi("CloudEntry", i))) out.push_back(std::to_string(i) + ":" + label("CloudEntry", i));
    return out;
  }
};

std::string library_mode() {
  std::string games;
  for (u32 i = 0; i < 17; i++)
    games += std::string(i ? "," : "") +
             (i == 3 ? "{\"slug\":\"untitled\"}" : "{\"title\":\"G" + std::to_string(i) + "\",\"slug\":\"g" + std::to_string(i) + "\"}");
  return "{\"api\":{\"GET games\":{\"games\":[" + games + "]},"
         "\"GET games/g0\":{\"title\":\"Chess deluxe\",\"description\":\"Wooden pieces\",\"slug\":\"g0\"},"
         "\"GET games/g0/bundle\":{\"table\":{\"schemaVersion\":2,\"name\":\"Chess deluxe\"},\"assets\":[]},"
         "\"GET games/mine\":{\"games\":[]},"
         "\"GET maps/\":[{\"mapName\":\"Dungeon\",\"mapId\":\"m1\"},{\"mapId\":\"m2\"}],"
         "\"GET maps/data/m1\":{\"schemaVersion\":2,\"name\":\"Dungeon\"},"
         "\"POST maps/\":{\"mapId\":\"m3\"}}}";
}

}  // namespace

TEST_F(CloudMenuTest, SignInLibraryPublishTablesAndSignOut) {
  mock_mode(library_mode());
  step();
  EXPECT_FALSE(shown("CloudMenu")) << "nothing before the identity is ready";
  ASSERT_TRUE(frames_until([&] { return state->identity_ready && idle(); }));
  EXPECT_EQ(label("CloudAccount"), "Ostrelle");
  click("CloudAccount");
  ASSERT_EQ(state->menu_open, 1u);
  EXPECT_EQ(label("CloudLogin"), "Sign in");

  // Sign-in through the fake browser; while it runs only the account button shows.
  click("CloudLogin");
  ASSERT_NE(state->listener, nullptr);
  EXPECT_TRUE(shown("CloudAccount"));
  EXPECT_FALSE(shown("CloudLogin"));
  EXPECT_FALSE(shown("CloudGames"));
  ASSERT_TRUE(frames_until([&] { return tt_cloud_signed_in(state) && idle(); }));
  EXPECT_EQ(label("CloudAccount"), std::string(state->display_name.value));
  EXPECT_FALSE(shown("CloudLogin"));
  for (const char* id : {"CloudPublish", "CloudSave", "CloudTables", "CloudLogout"}) EXPECT_TRUE(shown(id)) << id;

  // Search, tag and sort typed and clicked, then the library: 17 games by pages of eight.
  type("Search games", "big & sm\xC3\xA5ll");
  type("Tag", "card");
  EXPECT_STREQ(state->search, "big & sm\xC3\xA5ll");
  EXPECT_STREQ(state->tag, "card");
  std::string sort_before = label("CloudSort");
  click("CloudSort");
  EXPECT_NE(label("CloudSort"), sort_before);
  const char* sort = state->sort_top ? "top" : "new";
  mock_clear_requests();
  click("CloudGames");
  ASSERT_TRUE(frames_until([&] { return idle() && state->list; }));
  ASSERT_FALSE(paths().empty());
  EXPECT_EQ(paths()[0], std::string("GET /v1/games?sort=") + sort + "&search=big%20%26%20sm%C3%A5ll&tag=card");
  std::vector<std::string> page = entries();
  ASSERT_EQ(page.size(), 8u);
  EXPECT_EQ(page[0], "0:G0");
  EXPECT_EQ(page[3], "3:Table") << "an entry without a title";
  const char* const firsts[3] = {"8:G8", "16:G16", "0:G0"};
  const size_t sizes[3] = {8, 1, 8};
  for (u32 i = 0; i < 3; i++) {
    click("CloudNext");
    page = entries();
    ASSERT_EQ(page.size(), sizes[i]) << i;
    EXPECT_EQ(page[0], firsts[i]);
  }

  // Details, then Play downloads the bundle and loads its table.
  mock_clear_requests();
  click("CloudEntry", 0);
  ASSERT_TRUE(frames_until([&] { return idle() && state->details_title.len; }));
  EXPECT_NE(scene->text(ui_id("CloudMenu")).find("Chess deluxe|Wooden pieces"), std::string::npos);
  EXPECT_EQ(paths()[0], "GET /v1/games/g0");
  click("CloudPlay");
  ASSERT_TRUE(frames_until([&] { return idle() && !game.table_loaded.empty(); }));
  EXPECT_EQ(count_path("GET /v1/games/g0/bundle"), 1u);
  EXPECT_NE(game.table_loaded.find("Chess deluxe"), std::string::npos);

  // The publish form typed and confirmed: the service records the new game.
  if (!state->menu_open) click("CloudAccount");
  click("CloudPublish");
  ASSERT_EQ(state->publish_panel_open, 1u);
  type("Game slug", "dungeon-crawl");
  type("Description", "Rooms and traps");
  type("Changelog", "First version");
  EXPECT_STREQ(state->slug, "dungeon-crawl");
  EXPECT_STREQ(state->changelog, "First version");
  click("CloudReview");
  ASSERT_EQ(state->publish_review, 1u);
  mock_clear_requests();
  click("CloudConfirm");
  ASSERT_TRUE(frames_until([&] { return idle() && count_path("PATCH /v1/games/") > 0; }));
  EXPECT_EQ(count_path("POST /v1/games"), 2u) << "the game, then its version";
  bool slug_sent = false;
  for (size_t i = 0; i < paths().size(); i++)
    if (paths()[i] == "POST /v1/games") slug_sent = request_field(i, "body").find("\"slug\":\"dungeon-crawl\"") != std::string::npos;
  EXPECT_TRUE(slug_sent);
  // The published link: its button copies it to the clipboard.
  ASSERT_GT(state->published_link.len, 0u);
  if (!state->menu_open) click("CloudAccount");
  EXPECT_EQ(label("CloudCopy"), std::string(state->published_link.value));
  click("CloudCopy");
  char copied[512] = {};
  if (os_clipboard_get_text(copied, sizeof(copied)))
    EXPECT_STREQ(copied, state->published_link.value);
  else
    ADD_FAILURE() << "no clipboard text";

  // "Save to Ostrelle": a capture of the next frame is asked for, then the table goes out.
  std::string cwd(4096, 0);
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  std::string work = mock_start()->work + "/menu-save";
  ASSERT_TRUE(os_make_dir_all((work + "/out").c_str()));
  ASSERT_EQ(chdir(work.c_str()), 0);
  mock_clear_requests();
  click("CloudSave");
  EXPECT_EQ(game.captures, (std::vector<std::string>{"out/cloud-table-capture.png"}));
  ASSERT_TRUE(frames_until([&] { return idle() && count_path("POST /v1/maps/") > 0; }));
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  // My tables: listed by map name ("Table" without one), and loaded.
  if (!state->menu_open) click("CloudAccount");
  game.table_loaded.clear();
  click("CloudTables");
  ASSERT_TRUE(frames_until([&] { return idle() && state->list; }));
  EXPECT_EQ(entries(), (std::vector<std::string>{"0:Dungeon", "1:Table"}));
  click("CloudEntry", 0);
  ASSERT_TRUE(frames_until([&] { return idle() && !game.table_loaded.empty(); }));
  EXPECT_NE(game.table_loaded.find("Dungeon"), std::string::npos);

  // Sign-out brings "Sign in" back and removes the account rows.
  if (!state->menu_open) click("CloudAccount");
  click("CloudLogout");
  step();
  EXPECT_FALSE(tt_cloud_signed_in(state));
  EXPECT_EQ(label("CloudAccount"), "Ostrelle");
  EXPECT_TRUE(shown("CloudLogin"));
  for (const char* id : {"CloudPublish", "CloudSave", "CloudTables", "CloudLogout", "Table or game title"})
    EXPECT_FALSE(shown(id)) << id;
}
