// The toolbox panel over a real table world and a real UI system: the empty state, the list of
// items at its fixed height, the bundle and row requests, and the default scale's steps and limits
// through the rescale request, which also rescales the item's pieces.
#include <gtest/gtest.h>

#include "tabletop/tabletop.h"
#include "tabletop/tt_toolbox.h"
#include "tabletop/ui/tt_hud_scene.h"
#include "tabletop/ui/tt_toolbox_panel.h"

namespace {

struct ToolboxScene : HudScene {
  std::unique_ptr<TtToolboxItem[]> items{new TtToolboxItem[TT_TOOLBOX_ITEMS]()};
  u32 count = 0;
  explicit ToolboxScene(f32 scale = 1) : HudScene(1280, 900, scale) {
    tt_table_hud(w)->toolbox_open = 1;
    draw = [this] { tt_toolbox_panel(&kit, items.get(), count, &in); };
  }
  void add(const char* name) {
    string64_set(&items[count].name, name);
    items[count].default_scale = 1.0f;
    items[count++].ready = 1;
  }
};

TEST(TtToolboxPanel, EmptyStateAndList) {
  ToolboxScene s;
  s.frame(), s.frame();
  EXPECT_TRUE(s.drawn(ui_id("BtnSaveBundle")));
  EXPECT_TRUE(s.drawn(ui_id("BtnLoadBundle")));
  // The hint wraps in the panel's width: its lines joined by spaces.
  std::string hint;
  for (const std::string& t : s.texts(ui_id("ToolboxPanel"))) hint += (hint.empty() ? "" : " ") + t;
  EXPECT_NE(hint.find("Drop any .obj (+ .png) or .glb onto the table to add reusable pieces here."), std::string::npos)
      << hint;
  EXPECT_FALSE(s.drawn(ui_idi("TbRow", 0)));
  for (const char* n : {"Orc", "Tower 50%", "Bridge", "Wall", "Gate", "Keep", "Barrel", "Crate"}) s.add(n);
  s.frame(), s.frame();
  UIElementData list = s.element(ui_id("TbList"));
  ASSERT_TRUE(list.found);
  EXPECT_FLOAT_EQ(list.box.height, 340);
  EXPECT_EQ(s.text(ui_idi("TbRow", 1)), "Tower 50%  (1.00x)|Spawn|-|+");
  // More rows than fit: the list scrolls.
  UIScrollContainerQuery q = lay_get_scroll_container_data(ui_id("TbList"));
  ASSERT_TRUE(q.found);
  EXPECT_GT(q.content_height, q.container_height);
  ToolboxScene big(1.5f);
  big.add("Orc");
  big.frame(), big.frame();
  EXPECT_FLOAT_EQ(big.element(ui_id("TbList")).box.height, 510) << "340 x the UI scale";
  // The bundle buttons ask for the default bundle to be saved and loaded (the game's frame serves them).
  s.click(ui_id("BtnSaveBundle"));
  EXPECT_EQ(tt_table_intent(s.w)->toolbox_save, 1u);
  s.click(ui_id("BtnLoadBundle"));
  EXPECT_EQ(tt_table_intent(s.w)->toolbox_load_default, 1u);
}

TEST(TtToolboxPanel, ScaleStepsAndSpawnRequests) {
  ToolboxScene s;
  s.add("Orc");
  s.add("Tower");
  // A piece made from item 1 follows its default scale.
  u64 e = tt_spawn_die(s.w, &s.meshes, v3{0, 0.05f, 0}, 6, 0, "Proxy");
  ASSERT_NE(e, 0u);
  s.piece(e)->toolbox_idx = 1;
  s.frame(), s.frame();
  std::string shown;
  for (u32 i = 0; i < 16; i++) {
    s.click(ui_idi("TbScaleUp", 1));
    EXPECT_EQ(tt_table_intent(s.w)->toolbox_rescale, 1);
    tt_toolbox_rescale_request(s.w, s.items.get(), s.count, &s.pieces);
    s.frame();
    if (i < 3) shown += s.text(ui_idi("TbRow", 1)) + ";";
  }
  EXPECT_EQ(shown, "Tower  (1.15x)|Spawn|-|+;Tower  (1.32x)|Spawn|-|+;Tower  (1.52x)|Spawn|-|+;");
  EXPECT_FLOAT_EQ(s.items[1].default_scale, 6.0f) << "stops at 6";
  EXPECT_FLOAT_EQ(s.piece(e)->user_scale, 6.0f);
  EXPECT_EQ(std::string(tt_table_hud(s.w)->toast.value), "Tower default scale: 6x");
  for (u32 i = 0; i < 30; i++) {
    s.click(ui_idi("TbScaleDown", 1));
    tt_toolbox_rescale_request(s.w, s.items.get(), s.count, &s.pieces);
  }
  EXPECT_FLOAT_EQ(s.items[1].default_scale, 0.2f) << "stops at 0.2";
  EXPECT_FLOAT_EQ(s.items[0].default_scale, 1.0f);
  // Requests a script writes out of range, or with a factor that is not positive, are dropped.
  struct Bad {
    i32 item;
    f32 factor;
  };
  for (const Bad& b : {Bad{2, 2.0f}, Bad{64, 2.0f}, Bad{0, 0.0f}, Bad{0, -1.0f}, Bad{0, NAN}, Bad{0, INFINITY}}) {
    tt_table_intent(s.w)->toolbox_rescale = b.item, tt_table_intent(s.w)->toolbox_scale = b.factor;
    tt_toolbox_rescale_request(s.w, s.items.get(), s.count, &s.pieces);
    EXPECT_EQ(tt_table_intent(s.w)->toolbox_rescale, -1);
    EXPECT_EQ(tt_table_intent(s.w)->toolbox_scale, 1.0f);
    EXPECT_FLOAT_EQ(s.items[0].default_scale, 1.0f) << b.item << " " << b.factor;
  }
  // Two Spawn clicks in two frames ask twice.
  u32 asked = 0;
  for (u32 i = 0; i < 2; i++) {
    s.click(ui_idi("TbSpawn", 0));
    asked += tt_table_intent(s.w)->toolbox_spawn == 0;
    tt_table_intent(s.w)->toolbox_spawn = -1;
  }
  EXPECT_EQ(asked, 2u);
  // Closed: nothing drawn.
  tt_table_hud(s.w)->toolbox_open = 0;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("BtnSaveBundle")));
}

// Two Spawn clicks, each served by the toolbox's spawn request as the game's frame serves it, put two
// copies of the item on the table at its default scale.
TEST(TtToolboxPanel, TwoSpawnClicksTwoCopies) {
  ToolboxScene s;
  std::unique_ptr<TtToolbox> toolbox(new TtToolbox());
  const f32 half[3] = {0.01f, 0.02f, 0.01f};
  ASSERT_EQ(tt_toolbox_add_item(toolbox.get(), "Orc", 0, 0, half, 1.0f, "", "", nullptr, nullptr), 0);
  ASSERT_EQ(tt_toolbox_add_item(toolbox.get(), "Tower", 0, 0, half, 1.5f, "", "", nullptr, nullptr), 1);
  s.draw = [&] { tt_toolbox_panel(&s.kit, toolbox->items, toolbox->item_count, &s.in); };
  s.frame(), s.frame();
  auto copies = [&](i32 item) {
    std::vector<u64> out;
    EcsIter it;
    ecs_query_iter(&it, &s.pieces);
    while (ecs_iter_next(&it))
      for (i32 i = 0; i < it.count; i++)
        if (s.piece(it.entities[i])->toolbox_idx == item) out.push_back(it.entities[i]);
    return out;
  };
  for (u32 i = 0; i < 2; i++) {
    s.click(ui_idi("TbSpawn", 1));
    tt_toolbox_spawn_request(s.w, nullptr, toolbox.get());
    EXPECT_EQ(tt_table_intent(s.w)->toolbox_spawn, -1);
    s.frame();
  }
  std::vector<u64> towers = copies(1);
  ASSERT_EQ(towers.size(), 2u);
  EXPECT_NE(towers[0], towers[1]);
  for (u64 e : towers) {
    EXPECT_STREQ(s.piece(e)->label.value, "Tower");
    EXPECT_FLOAT_EQ(s.piece(e)->user_scale, 1.5f);
  }
  EXPECT_TRUE(copies(0).empty());
}

}  // namespace
