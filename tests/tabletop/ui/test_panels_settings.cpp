// The settings panel and the recovery banner, driven by clicks on the panel's elements: the scale
// steps (applied to the layout), graphics, the master volume and mute, the name field (an empty
// name confirmed, control characters refused, an unapplied name dropped on close), the hot-seat
// and controls requests, colour-blind toasts, auto-save steps and the snapshot; the settings
// document after the saver ran; the banner's Restore and Dismiss.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/ui/ui_field.h"
#include "tabletop/ui/tt_settings_panel.h"
#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct SettingsScene : HudScene {
  Allocator alloc = {};
  TtSettingsPanel panel = {};
  TtSettingsRun run = {};
  TtSettingsResult result = {};
  char dir[32] = "/tmp/tt_setpanelXXXXXX";
  std::string saves;
  SettingsScene() {
    EXPECT_NE(mkdtemp(dir), nullptr);
    saves = std::string(dir) + "/saves";
    arena_allocator(&alloc, ctx.temp[0]);
    tt_settings_panel_init(&panel, &alloc);
    tt_settings_defaults(tt_settings(w));
    tt_settings(w)->panel_open = 1;
    run.meshes = &meshes;
    run.pieces = &pieces;
    run.saves_dir = saves.c_str();
    run.frame_time = 1.0f / 60.0f;
    draw = [this] {
      TtSettingsResult r = tt_settings_panel(&kit, &panel, &run, &in);
      if (r.names_open || r.controls_open || r.restored) result = r;
    };
    frame();
    frame();
  }
  ~SettingsScene() {
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  TtSettings* s() { return tt_settings(w); }
  const char* toast() { return tt_table_hud(w)->toast.value; }
  void type(const char* text) { ui_text_field_set_text(&panel.name_field, text, (u32)strlen(text)); }
};

}  // namespace

TEST(PanelsSettings, ScaleGraphicsAndVolumes) {
  SettingsScene p;
  EXPECT_EQ(p.access->layer_request & (1u << 5), 1u << 5) << "the settings panel is panel 5";
  // 1.9 from the file: 2.00, then 0.75; the layout follows from the next frame.
  p.s()->ui_scale = 1.9f;
  p.s()->save_requested = 0;
  p.frame();
  p.click(ui_id("BtnSetUiScale"));
  EXPECT_FLOAT_EQ(p.s()->ui_scale, 2.0f);
  EXPECT_FLOAT_EQ(p.access->ui_scale, 2.0f);
  EXPECT_EQ(p.s()->save_requested, 1u);
  p.frame();
  p.frame();
  EXPECT_EQ(p.text(ui_id("BtnSetUiScale")), "UI Scale: 2.00x");
  EXPECT_FLOAT_EQ(p.element(ui_id("BtnSetUiScale")).box.height, 52.0f) << "a fixed 26 at 2.00";
  p.click(ui_id("BtnSetUiScale"));
  EXPECT_FLOAT_EQ(p.s()->ui_scale, 0.75f);
  EXPECT_FLOAT_EQ(tt_settings_scale_step(1.0f), 1.25f);
  EXPECT_FLOAT_EQ(tt_settings_scale_step(1.75f), 2.0f);
  p.s()->ui_scale = p.access->ui_scale = 1;
  p.frame();

  // Graphics High -> Low -> Medium -> High.
  p.s()->gfx_quality = 2;
  const char* const gfx[3] = {"Graphics: Low", "Graphics: Medium", "Graphics: High"};
  for (u32 i = 0; i < 3; i++) {
    p.click(ui_id("BtnSetGfx"));
    p.frame();
    EXPECT_EQ(p.text(ui_id("BtnSetGfx")), gfx[i]);
  }
  EXPECT_EQ(p.s()->gfx_quality, 2u);

  // Master "+" at 0.95: 1.00, unmuted, the audio and the synchronised value agree.
  TableAudioState* audio = tt_table_audio_state(p.w);
  p.s()->master_vol = 0.95f;
  audio->muted = 1;
  p.click(ui_id("BtnSetMasterUp"));
  EXPECT_FLOAT_EQ(p.s()->master_vol, 1.0f);
  EXPECT_FLOAT_EQ(audio->master_volume, 1.0f);
  EXPECT_FLOAT_EQ(p.s()->applied_master_vol, 1.0f);
  EXPECT_EQ(audio->muted, 0u);
  p.frame();
  EXPECT_EQ(p.text(ui_id("SetRowMaster")), "-|Master 100|+|Mute");
  p.click(ui_id("BtnSetMute"));
  EXPECT_EQ(audio->muted, 1u);
  p.s()->sfx_vol = 0.05f;
  p.click(ui_id("BtnSetSfxDn"));
  EXPECT_FLOAT_EQ(p.s()->sfx_vol, 0.0f) << "clamped at 0";
  p.s()->mouse_sens = 1.9f;
  p.click(ui_id("BtnSetSensUp"));
  EXPECT_FLOAT_EQ(p.s()->mouse_sens, 2.0f);
  p.click(ui_id("BtnSetStyleMod"));
  EXPECT_EQ(tt_table_intent(p.w)->visual_style, 2u);
}

TEST(PanelsSettings, NamesToggles) {
  SettingsScene p;
  // An empty name is stored and confirmed; control characters only are refused.
  p.s()->display_name = tt_player_name_sanitize("Old", 3);
  p.type("");
  p.click(ui_id("BtnSetDisplayApply"));
  EXPECT_EQ(p.s()->display_name.length, 0u);
  EXPECT_EQ(p.s()->name_confirmed, 1u);
  EXPECT_STREQ(p.toast(), "Saved display name");
  p.type("\x01\x02\t");
  p.click(ui_id("BtnSetDisplayApply"));
  EXPECT_STREQ(p.toast(), "Use printable letters, numbers, or symbols");
  p.type("  Zo\xC3\xAB \xE6\xBC\xA2\xE5\xAD\x97 ");
  p.click(ui_id("BtnSetDisplayApply"));
  EXPECT_STREQ(p.s()->display_name.text, "Zo\xC3\xAB \xE6\xBC\xA2\xE5\xAD\x97");
  // Closing drops a typed name that was not applied.
  p.type("Unapplied");
  p.click(ui_id("BtnSettingsClose"));
  EXPECT_EQ(p.s()->panel_open, 0u);
  EXPECT_EQ(p.panel.name_field.length, 0u);
  EXPECT_STREQ(p.s()->display_name.text, "Zo\xC3\xAB \xE6\xBC\xA2\xE5\xAD\x97");
  p.s()->panel_open = 1;
  p.frame();

  // Hot-seat buttons and the shell's panels.
  p.s()->hotseat_names[2] = tt_player_name_sanitize("Ann", 3);
  p.frame();
  EXPECT_EQ(p.text(ui_idi("BtnSetHotseat", 2)), "North: Ann");
  EXPECT_EQ(p.text(ui_idi("BtnSetHotseat", 1)), "West");
  p.click(ui_idi("BtnSetHotseat", 2));
  EXPECT_EQ(p.result.names_open, 1u);
  EXPECT_EQ(p.result.names_target, 3u);
  p.click(ui_id("SetControls"));
  EXPECT_EQ(p.result.controls_open, 1u);

  // Toggles with their toasts; auto-save 7 minutes goes to OFF.
  p.click(ui_id("BtnSetColorblind"));
  EXPECT_EQ(p.s()->colorblind, 1u);
  EXPECT_STREQ(p.toast(), "Okabe-Ito colorblind-safe seats ON");
  p.click(ui_id("BtnSetColorblind"));
  EXPECT_STREQ(p.toast(), "Classic seat palette restored");
  p.click(ui_id("SetMotion"));
  EXPECT_EQ(p.s()->reduced_motion, 1u);
  p.s()->autosave_minutes = 7;
  p.s()->autosave_elapsed = 30;
  p.click(ui_id("BtnSetAutosave"));
  EXPECT_EQ(p.s()->autosave_minutes, 0u);
  EXPECT_FLOAT_EQ(p.s()->autosave_elapsed, 0.0f);
  p.frame();
  EXPECT_EQ(p.text(ui_id("BtnSetAutosave")), "Auto-save: OFF");
  const u32 steps[5] = {1, 2, 5, 10, 0};
  for (u32 m = 0, i = 0; i < 5; i++) EXPECT_EQ(m = tt_settings_autosave_step(m), steps[i]);

  // The saver writes what the panel changed.
  ASSERT_TRUE(tt_settings_save_if_requested(p.w, p.saves.c_str()));
  std::ifstream f(p.saves + "/settings.json");
  std::stringstream doc;
  doc << f.rdbuf();
  EXPECT_NE(doc.str().find("\"motion\":1"), std::string::npos) << doc.str();
  EXPECT_NE(doc.str().find("\"autosaveMin\":0"), std::string::npos) << doc.str();
}

TEST(PanelsSettings, RecoveryBanner) {
  SettingsScene p;
  p.s()->panel_open = 0;
  p.frame();
  EXPECT_FALSE(p.drawn(ui_id("RecoveryBanner")));
  // Snapshot Now writes the recovery file of a table with a deck.
  tt_spawn_standard_deck(p.w, &p.meshes, v3{0, 0.02f, 0}, nullptr, 0, 0, "Deck");
  p.s()->panel_open = 1;
  p.frame();
  p.click(ui_id("BtnSetSaveNow"));
  EXPECT_STREQ(p.toast(), "Saved crash-recovery snapshot");
  ASSERT_EQ(access((p.saves + "/autosave_recovery.json").c_str(), F_OK), 0);
  tt_table_clear(p.w, &p.pieces);
  EXPECT_EQ(ecs_query_count(&p.pieces), 0);

  p.s()->panel_open = 0;
  p.s()->recovery_offered = 1;
  p.frame();
  EXPECT_EQ(p.text(ui_id("RecoveryBanner")), "Unsaved session detected from last run|Restore|Dismiss");
  p.click(ui_id("BtnRecoverRestore"));
  EXPECT_EQ(p.result.restored, 1u);
  EXPECT_EQ(p.s()->recovery_offered, 0u);
  EXPECT_EQ(ecs_query_count(&p.pieces), 1) << "the deck is back";
  p.frame();
  EXPECT_FALSE(p.drawn(ui_id("RecoveryBanner")));
  p.s()->recovery_offered = 1;
  p.frame();
  p.click(ui_id("BtnRecoverDismiss"));
  EXPECT_EQ(p.s()->recovery_offered, 0u);
  EXPECT_EQ(ecs_query_count(&p.pieces), 1);
}
