// The voice panel over a real UI system: shown only when asked, its buttons acting on the voice
// state (join, volume kept within 0..100 %, a seat the host muted staying muted), the seat rows'
// texts and the level bar reaching full width at a level of 1/6.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>

#include "engine/ecs/ecs_world.h"
#include "engine/host/host_engine.h"
#include "engine/ui/ui_internal.h"
#include "tabletop/tt_net.h"
#include "tabletop/tt_table.h"
#include "tabletop/ui/tt_ui_kit.h"
#include "tabletop/voice/tt_voice_control.h"
#include "tabletop/voice/tt_voice_game.h"
#include "tabletop/voice/tt_voice_panel.h"
#include "voice_fakes.h"

extern QxEngine g_qx_engine;

namespace {

UITextDimensions measure(UITextSlice text, UITextConfig*, void*) { return UITextDimensions{text.length * 7.0f, 16, 12}; }

struct PanelScene {
  std::unique_ptr<TtAccess> access{new TtAccess()};
  TtUiKit kit = {};
  UISystem* ui;
  EcsWorld* world;
  InputSnapshot in = {};
  TtNet net = {};
  FakeNet sock;
  FakeMic mic;
  TtVoiceState* v;
  PanelScene() {
    g_qx_engine.width = 1280, g_qx_engine.height = 900;
    UIInitDesc desc = {};
    desc.font_cache_dir = "";
    ui = ui_create(&desc, nullptr);
    Lay_SetMeasureTextFunction(measure, ui);
    world = ecs_world_create();
    tt_table_hud(world);
    tt_settings(world);
    access->ui_scale = 1, access->window_width = 1280, access->window_height = 900;
    kit.access = access.get(), kit.ui = ui, kit.world = world;
    VoiceTransport t = sock.transport();
    VoiceMicIo m = mic.io();
    v = tt_voice_init(world, &t, &m);
  }
  ~PanelScene() {
    tt_voice_release(world, nullptr);
    ecs_world_destroy(world);
  }
  void frame() {
    access->layer_mask = access->layer_request;
    access->layer_request = 0;
    ui_begin_frame(ui, &in, 1.0f / 60.0f);
    tt_voice_panel(&kit, &in, &net, nullptr);
    ui_end_frame(ui);
    memset(in.keys, 0, sizeof(in.keys));
  }
  UIElementData box(UIElementId id) {
    lay_set_current_context(ui->layout);
    return lay_get_element_data(id);
  }
  // The element has a draw command this frame.
  bool drawn(UIElementId id) {
    UIRenderCommandArray cmds = ui_render_commands(ui);
    for (i32 i = 0; i < cmds.length; i++)
      if (cmds.items[i].id == id.id) return true;
    return false;
  }
  void click(UIElementId id) {
    UIElementData e = box(id);
    ASSERT_TRUE(e.found);
    in.pointer_x = e.box.x + e.box.width / 2, in.pointer_y = e.box.y + e.box.height / 2;
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{1, 1, 0};
    frame();
    in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    frame();
  }
};

}  // namespace

TEST(TtVoicePanel, ShownOnlyWhenAskedAndItsButtonsAct) {
  PanelScene s;
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("VoicePanel")));
  s.v->panel_shown = 1;
  s.frame();
  s.frame();
  ASSERT_TRUE(s.drawn(ui_id("VoicePanel")));
  EXPECT_FALSE(s.drawn(ui_id("VoiceLevelBg")));  // voice off, no test

  s.click(ui_id("BtnVoiceJoin"));
  EXPECT_EQ(s.v->enabled, 1u);
  s.click(ui_id("BtnVoiceVolUp"));
  EXPECT_EQ(s.v->volume, 1.0f);
  for (int i = 0; i < 12; ++i) s.click(ui_id("BtnVoiceVolDown"));
  EXPECT_EQ(s.v->volume, 0.0f);
  char text[32];
  tt_voice_volume_text(s.v, text, sizeof text);
  EXPECT_STREQ(text, "Vol 0%");

  // The level bar: full width at 1/6, none below 1 %.
  s.v->level = 1.0f / 6.0f;
  s.frame();
  s.frame();
  UIElementData bg = s.box(ui_id("VoiceLevelBg")), fill = s.box(ui_id("VoiceLevelFill"));
  ASSERT_TRUE(bg.found && fill.found);
  EXPECT_NEAR(fill.box.width, bg.box.width, 0.5f);
  s.v->level = 0.001f;
  s.frame();
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("VoiceLevelFill")));
  EXPECT_TRUE(s.drawn(ui_id("VoiceLevelBg")));

  // A guest cannot lift the host's mute of North; it mutes East for itself.
  s.v->host_mutes_apply = 1;
  TtNetVoiceRpc m = {VOICE_RPC_HOST_MUTES, 4};
  tt_voice_client_take(s.v, &m);
  s.click(ui_idi("BtnVoiceMuteSeat", 2));
  EXPECT_EQ(s.v->muted_seats, 4u);
  EXPECT_STREQ(tt_table_hud(s.world)->toast.value, "Seat is muted by the host");
  s.click(ui_idi("BtnVoiceMuteSeat", 3));
  EXPECT_EQ(s.v->muted_seats, 12u);

  s.click(ui_id("BtnVoiceClose"));
  EXPECT_EQ(s.v->panel_shown, 0u);
  s.frame();
  EXPECT_FALSE(s.drawn(ui_id("VoicePanel")));
}
