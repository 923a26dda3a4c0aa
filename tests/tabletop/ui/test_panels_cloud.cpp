// The cloud menu over a cloud state set up by the test (no service): nothing before identity is
// ready, the account button alone while closed or busy, the signed-out and signed-in rows, the
// list's pages and entry labels, the text fields following and feeding the client's buffers, the
// publish form's review and cancel, and sign-out bringing "Sign in" back.
#include "tabletop/ui/tt_cloud_menu.h"

#include "engine/ui/ui_field.h"
#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct CloudScene : HudScene {
  Arena* arena = arena_create(MB(8), KB(64));
  Allocator alloc;
  TtCloudState* c;
  TtCloudMenu menu = {};
  TtCloudMenuRun run;
  CloudScene() {
    arena_allocator(&alloc, arena);
    c = (TtCloudState*)arena_alloc(arena, sizeof(TtCloudState), 16, 1);
    c->scratch = arena_create(MB(1), KB(64));
    c->access_token = (char*)arena_alloc(arena, TT_CLOUD_TOKEN_SIZE, 16, 1);
    c->refresh_token = (char*)arena_alloc(arena, TT_CLOUD_TOKEN_SIZE, 16, 1);
    c->last_failed_status = -1;
    strcpy(c->title, "My table");
    tt_cloud_menu_init(&menu, &alloc);
    run = {c, 1.0f / 60.0f};
    draw = [this] { tt_cloud_menu(&kit, &menu, &run, &in); };
  }
  ~CloudScene() {
    arena_destroy(c->scratch);
    arena_destroy(arena);
  }
  void sign_in(const char* name) { string256_set(&c->display_name, name); }
  // The labels of the list's entry buttons drawn this frame.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (u32 i = 0; i < 17; i++)
      if (drawn(ui_idi("CloudEntry", i))) out.push_back(std::to_string(i) + ":" + text(ui_idi("CloudEntry", i)));
    return out;
  }
};

}  // namespace

TEST(PanelsCloud, MenuRowsBySessionState) {
  CloudScene s;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("CloudMenu"))) << "nothing before identity is ready";
  s.c->identity_ready = 1;
  s.frame();
  EXPECT_EQ(s.text(ui_id("CloudAccount")), "Ostrelle");
  EXPECT_FLOAT_EQ(s.element(ui_id("CloudMenu")).box.width, 112);
  EXPECT_FALSE(s.drawn(ui_id("CloudLogin")));
  s.click(ui_id("CloudAccount"));
  EXPECT_EQ(s.c->menu_open, 1u);
  s.frame();
  EXPECT_GT(s.element(ui_id("CloudMenu")).box.width, 112) << "the open menu is wider";
  for (const char* id : {"CloudLogin", "Search games", "Tag", "CloudSort", "CloudGames"})
    EXPECT_TRUE(s.drawn(ui_id(id)) || s.element(ui_id(id)).found) << id;
  EXPECT_FALSE(s.element(ui_id("CloudLogout")).found);
  EXPECT_EQ(s.text(ui_id("CloudSort")), "Sort: new");
  s.click(ui_id("CloudSort"));
  s.frame();
  EXPECT_EQ(s.text(ui_id("CloudSort")), "Sort: top");

  // Busy: only the account button.
  s.c->table_save_pending = 1;
  s.frame();
  EXPECT_TRUE(s.drawn(ui_id("CloudAccount")));
  EXPECT_FALSE(s.drawn(ui_id("CloudSort")));
  s.c->table_save_pending = 0;

  // Signed in: the name, the title field and the account rows; no sign-in.
  s.sign_in("Ada");
  s.frame();
  EXPECT_EQ(s.text(ui_id("CloudAccount")), "Ada");
  EXPECT_FALSE(s.drawn(ui_id("CloudLogin")));
  for (const char* id : {"CloudPublish", "CloudSave", "CloudTables", "CloudLogout"}) EXPECT_TRUE(s.drawn(ui_id(id))) << id;
  EXPECT_FALSE(s.drawn(ui_id("CloudCopy")));
  const char* link = "https://example.test/g/ada/chess";
  memcpy(s.c->published_link.value, link, strlen(link) + 1);
  s.c->published_link.len = (u32)strlen(link);
  s.frame();
  EXPECT_EQ(s.text(ui_id("CloudCopy")), "https://example.test/g/ada/chess");
  s.click(ui_id("CloudLogout"));
  s.frame();
  s.frame();
  EXPECT_EQ(s.c->display_name.len, 0u);
  EXPECT_EQ(s.text(ui_id("CloudAccount")), "Ostrelle");
  EXPECT_TRUE(s.drawn(ui_id("CloudLogin")));
  EXPECT_FALSE(s.drawn(ui_id("CloudPublish")));
}

TEST(PanelsCloud, ListPagesAndLabels) {
  CloudScene s;
  s.c->identity_ready = 1, s.c->menu_open = 1;
  std::string doc = "[";
  for (u32 i = 0; i < 17; i++) doc += std::string(i ? "," : "") + (i == 3 ? "{\"slug\":\"x\"}" : "{\"title\":\"G" + std::to_string(i) + "\"}");
  doc += "]";
  s.c->list = tt_cloud_json_parse(doc.c_str(), (u32)doc.size(), &s.alloc);
  ASSERT_NE(s.c->list, nullptr);
  s.c->list_is_games = 1;
  s.frame();
  std::vector<std::string> page = s.entries();
  ASSERT_EQ(page.size(), 8u);
  EXPECT_EQ(page[0], "0:G0");
  EXPECT_EQ(page[3], "3:Table") << "an entry without a title";
  EXPECT_EQ(page[7], "7:G7");
  const char* const firsts[3] = {"8:G8", "16:G16", "0:G0"};
  const size_t sizes[3] = {8, 1, 8};
  for (u32 i = 0; i < 3; i++) {
    s.click(ui_id("CloudNext"));
    s.frame();
    page = s.entries();
    ASSERT_EQ(page.size(), sizes[i]) << i;
    EXPECT_EQ(page[0], firsts[i]);
  }
  // Tables show their map name.
  EXPECT_STREQ(tt_cloud_entry_label(&s.c->list->items[0], false), "Table");
  const char* table = "{\"mapName\":\"Dungeon\"}";
  EXPECT_STREQ(tt_cloud_entry_label(tt_cloud_json_parse(table, (u32)strlen(table), &s.alloc), false), "Dungeon");
  // Details: title, description and Play.
  string256_set(&s.c->details_title, "Chess deluxe");
  s.c->details_description = "Wooden pieces";
  s.frame();
  EXPECT_NE(s.text(ui_id("CloudMenu")).find("Chess deluxe|Wooden pieces"), std::string::npos);
  EXPECT_TRUE(s.drawn(ui_id("CloudPlay")));
}

TEST(PanelsCloud, FieldsAndPublishForm) {
  CloudScene s;
  s.c->identity_ready = 1, s.c->menu_open = 1;
  s.sign_in("Ada");
  s.frame();
  EXPECT_EQ(std::string(s.menu.fields[2].text, (size_t)s.menu.fields[2].length), "My table") << "the field shows the client's title";
  // An edit of the field reaches the client's buffer, cut to its capacity at a whole code point.
  std::string long_tag(98, 'a');
  long_tag += "\xC3\xA9";  // 100 bytes: one more than the buffer holds
  ui_text_field_set_text(&s.menu.fields[1], long_tag.data(), (u32)long_tag.size());
  s.frame();
  EXPECT_EQ(std::string(s.c->tag), std::string(98, 'a'));
  // The publish form: review needs a slug and changelog, then shows the summary.
  s.click(ui_id("CloudPublish"));
  s.frame();
  EXPECT_EQ(s.c->publish_panel_open, 1u);
  for (const char* id : {"Game slug", "Description", "Changelog"}) EXPECT_TRUE(s.element(ui_id(id)).found) << id;
  strcpy(s.c->slug, "chess-deluxe");
  strcpy(s.c->changelog, "First version");
  s.frame();
  s.click(ui_id("CloudReview"));
  s.frame();
  EXPECT_EQ(s.c->publish_review, 1u);
  EXPECT_NE(s.text(ui_id("CloudMenu")).find("Publish My table as"), std::string::npos);
  EXPECT_TRUE(s.drawn(ui_id("CloudConfirm")));
  s.click(ui_id("CloudCancel"));
  s.frame();
  EXPECT_EQ(s.c->publish_panel_open, 0u);
}
