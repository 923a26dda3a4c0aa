// The settings panel's changes reach the player's file and the game: every control asks for a
// save and the saver writes its value (read back by Python's json), the colour-blind toggle
// recolours the turn tracker's seats, and reduced motion makes the camera jump to its goal in the
// game's camera step.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include "engine/ui/ui_field.h"
#include "tabletop/app/tt_standins.h"
#include "tabletop/tt_autosave.h"
#include "tabletop/tt_camera.h"
#include "tabletop/ui/tt_settings_panel.h"
#include "tabletop/ui/tt_turn_tracker.h"
#include "tabletop/ui/tt_hud_scene.h"

namespace {

struct SavedScene : HudScene {
  Allocator alloc = {};
  TtSettingsPanel panel = {};
  TtSettingsRun run = {};
  char dir[32] = "/tmp/tt_setsavedXXXXXX";
  std::string saves;
  SavedScene() : HudScene(1280, 1400) {
    EXPECT_NE(mkdtemp(dir), nullptr);
    saves = dir;
    arena_allocator(&alloc, ctx.temp[0]);
    tt_settings_panel_init(&panel, &alloc);
    tt_settings_defaults(tt_settings(w));
    tt_settings(w)->panel_open = 1;
    run.meshes = &meshes, run.pieces = &pieces, run.saves_dir = saves.c_str(), run.frame_time = 1.0f / 60.0f;
    draw = [this] {
      tt_settings_panel(&kit, &panel, &run, &in);
      tt_turn_tracker(&kit, nullptr, &in);
    };
    frame();
    frame();
  }
  ~SavedScene() { EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0); }
  TtSettings* s() { return tt_settings(w); }
  // The saved document's top-level values as Python prints them (floats to two places).
  std::map<std::string, std::string> saved() {
    std::string cmd = "python3 -c 'import json,sys\n"
                      "d=json.load(open(sys.argv[1]))\n"
                      "for k,v in d.items():\n"
                      "  print(k, round(v,2) if type(v) is float else json.dumps(v,ensure_ascii=False))' " +
                      saves + "/settings.json";
    std::map<std::string, std::string> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (fgets(line, sizeof(line), p)) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      size_t sp = l.find(' ');
      if (sp != std::string::npos) out[l.substr(0, sp)] = l.substr(sp + 1);
    }
    EXPECT_EQ(pclose(p), 0);
    return out;
  }
  UIColor dot(u32 seat) {
    const UIRenderCommand* c = command(ui_idi("TurnDot", seat), UI_RENDER_COMMAND_RECTANGLE);
    return c ? c->data.rectangle.color : UIColor{};
  }
};

std::string two(f32 v) {
  char b[32];
  snprintf(b, sizeof(b), "%g", (double)(roundf(v * 100) / 100));
  std::string s = b;
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

TEST(PanelsSettingsSaved, EveryControlEndsInTheFile) {
  SavedScene p;
  struct Case {
    const char* element;
    const char* key;
    std::function<std::string(TtSettings*)> value;  // the record's value as the file should hold it
  } cases[] = {
      {"BtnSetUiScale", "uiScale", [](TtSettings* s) { return two(s->ui_scale); }},
      {"BtnSetGfx", "gfxQuality", [](TtSettings* s) { return std::to_string(s->gfx_quality); }},
      {"BtnSetSensDown", "mouseSens", [](TtSettings* s) { return two(s->mouse_sens); }},
      {"BtnSetInvertOrbit", "invertOrbit", [](TtSettings* s) { return std::string(s->invert_orbit ? "true" : "false"); }},
      {"BtnSetMasterDn", "masterVol", [](TtSettings* s) { return two(s->master_vol); }},
      {"BtnSetSfxDn", "sfxVol", [](TtSettings* s) { return two(s->sfx_vol); }},
      {"BtnSetAmbUp", "ambVol", [](TtSettings* s) { return two(s->amb_vol); }},
      {"BtnSetColorblind", "colorblind", [](TtSettings* s) { return std::string(s->colorblind ? "true" : "false"); }},
      {"SetMotion", "motion", [](TtSettings* s) { return std::to_string(s->reduced_motion); }},
      {"BtnSetAutosave", "autosaveMin", [](TtSettings* s) { return std::to_string(s->autosave_minutes); }},
  };
  // Each control asks for a save of its own; one read of the last document shows every value.
  std::vector<std::string> values;
  for (const Case& c : cases) {
    ASSERT_FALSE(p.s()->save_requested) << "nothing asked before " << c.element;
    std::string before = c.value(p.s());
    p.click(ui_id(c.element));
    p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    p.frame();
    values.push_back(c.value(p.s()));
    EXPECT_NE(values.back(), before) << c.element;
    EXPECT_EQ(p.s()->save_requested, 1u) << c.element << " asked for no save";
    p.s()->save_requested = 0;
  }
  // The name, stored as typed (UTF-8) and confirmed.
  const char* name = "Zo\xC3\xAB \xE6\xBC\xA2\xE5\xAD\x97";
  ui_text_field_set_text(&p.panel.name_field, name, (u32)strlen(name));
  p.click(ui_id("BtnSetDisplayApply"));
  p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
  ASSERT_TRUE(tt_settings_save_if_requested(p.w, p.saves.c_str()));
  std::map<std::string, std::string> doc = p.saved();
  for (size_t i = 0; i < values.size(); i++) EXPECT_EQ(doc[cases[i].key], values[i]) << cases[i].element;
  EXPECT_EQ(doc["displayName"], std::string("\"") + name + "\"");
  EXPECT_EQ(doc["nameConfirmed"], "1");
  EXPECT_EQ(doc["version"], "1");
}

TEST(PanelsSettingsSaved, ColourBlindSeatsInTheTracker) {
  SavedScene p;
  p.kit.turn_details = 1;
  p.frame();
  UIColor classic[4];
  for (u32 seat = 0; seat < 4; seat++) {
    classic[seat] = p.dot(seat);
    ASSERT_NE(classic[seat].a, 0) << seat;
  }
  p.click(ui_id("BtnSetColorblind"));
  p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
  EXPECT_STREQ(tt_table_hud(p.w)->toast.value, "Okabe-Ito colorblind-safe seats ON");
  p.frame();
  for (u32 seat = 0; seat < 4; seat++) {
    UIColor c = p.dot(seat);
    EXPECT_FALSE(c.r == classic[seat].r && c.g == classic[seat].g && c.b == classic[seat].b) << seat;
  }
  p.click(ui_id("BtnSetColorblind"));
  p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
  EXPECT_STREQ(tt_table_hud(p.w)->toast.value, "Classic seat palette restored");
  p.frame();
  for (u32 seat = 0; seat < 4; seat++) {
    UIColor c = p.dot(seat);
    EXPECT_TRUE(c.r == classic[seat].r && c.g == classic[seat].g && c.b == classic[seat].b) << seat;
  }
}

TEST(PanelsSettingsSaved, ReducedMotionReachesTheCamera) {
  SavedScene p;
  std::unique_ptr<TtAppState> app(new TtAppState());
  app->world = p.w, app->access = p.access.get();
  TableCamera* cam = tt_table_camera(p.w);
  for (u32 reduced : {0u, 1u}) {
    if (reduced) {
      p.click(ui_id("SetMotion"));
      p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
      ASSERT_EQ(p.s()->reduced_motion, 1u);
    }
    cam->yaw = 0, cam->yaw_goal = 1.0f;
    cam->distance = cam->distance_goal = 2.0f;
    cam->pitch = cam->pitch_goal = 0.8f;
    tt_table_clock(p.w)->dt = 1.0f / 60.0f;
    tt_camera_update(app.get());
    if (reduced) EXPECT_FLOAT_EQ(cam->yaw, 1.0f) << "the pose jumps";
    else EXPECT_LT(cam->yaw, 0.5f) << "the pose eases";
  }
}

// A start after a run that did not exit cleanly (its marker and an auto-save left behind) offers
// the recovery in the banner: Restore brings the auto-saved table back; on the next such start,
// Dismiss ends the offer and leaves the table as it is.
TEST(PanelsSettingsSaved, RecoveryOfferedAtStart) {
  std::string saves;
  {
    SavedScene before;
    saves = std::string(before.dir) + "-kept";
    ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
    tt_spawn_standard_deck(before.w, &before.meshes, v3{0, 0.02f, 0}, nullptr, 0, 0, "Deck");
    tt_spawn_standard_deck(before.w, &before.meshes, v3{0.3f, 0.02f, 0}, nullptr, 0, 0, "Deck");
    ASSERT_TRUE(tt_autosave_write(before.w, &before.pieces, saves.c_str()));
  }
  FILE* marker = fopen((saves + "/.session_active").c_str(), "w");
  ASSERT_NE(marker, nullptr);
  fclose(marker);
  for (const char* choice : {"BtnRecoverRestore", "BtnRecoverDismiss"}) {
    SavedScene p;
    p.run.saves_dir = saves.c_str();
    tt_session_start(p.w, saves.c_str(), false);
    EXPECT_EQ(p.s()->recovery_offered, 1u) << choice;
    p.s()->panel_open = 0;
    p.frame();
    p.frame();
    EXPECT_EQ(p.text(ui_id("RecoveryBanner")), "Unsaved session detected from last run|Restore|Dismiss") << choice;
    EXPECT_EQ(ecs_query_count(&p.pieces), 0);
    p.click(ui_id(choice));
    p.in.keys[QX_KEY_MOUSE_LEFT] = KeyState{};
    EXPECT_EQ(p.s()->recovery_offered, 0u) << choice;
    EXPECT_EQ(ecs_query_count(&p.pieces), strcmp(choice, "BtnRecoverRestore") == 0 ? 2 : 0) << choice;
    p.frame();
    EXPECT_FALSE(p.drawn(ui_id("RecoveryBanner"))) << choice;
    // This start's marker stays as a run that did not exit would leave it.
  }
  tt_session_end();
  EXPECT_EQ(system(("rm -rf " + saves).c_str()), 0);
}
