// The player name panel: first-run test, target row, default-name note, the name field and Save.
#include "tabletop/ui/tt_names_panel.h"

#include <stdio.h>
#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "engine/input/input_events.h"
#include "tabletop/tt_keys.h"
#include "tabletop/tt_session.h"
#include "tabletop/tt_table.h"

// Runs the player name panel once per frame: it decides whether the panel is open, fills the field
// from the chosen name, draws the rows and stores the result in the settings. The target number
// ties the steps together: 0 is the display name, 1 to 4 are the hotseat names in the order of
// this array. Flags in the panel carry state between frames, so the init must run before the first
// frame. Saving changes the settings in memory and raises save_requested.
static const char* const TT_NAME_SEATS[4] = {"South", "West", "North", "East"};

void tt_names_panel_init(TtNamesPanel* panel, Allocator* allocator) {
  memset(panel, 0, sizeof(*panel));
  ui_text_field_init(&panel->field, allocator, 96);
}

// The modulo keeps the index within the four seats: target 1 gives index 0, target 4 gives index
// 3.
static TtPlayerName* tt__target(TtSettings* s, u32 target) {
  return target == 0 ? &s->display_name : &s->hotseat_names[(target - 1) % 4];
}

// Stores the field's name; false (with the refusal toast) for text that sanitises to nothing.
static bool tt__save(TtUiKit* kit, TtNamesPanel* p, TtSettings* s) {
  TtPlayerName clean = tt_player_name_sanitize(p->field.text, (u32)p->field.length);
  // An empty field passes and stores an empty name; only typed text that sanitises to nothing is
  // refused, before any setting changes.
  if (p->field.length > 0 && clean.length == 0) {
    tt_hud_toast(kit->world, "Choose a name made of letters, numbers or symbols");
    return false;
  }
  *tt__target(s, p->target) = clean;
  s->save_requested = 1;
  s->name_confirmed = 1;
  tt_ui_close_panels(kit->access, 23);
  tt_hud_toast(kit->world, "Player name saved");
  return true;
}

void tt_names_panel(TtUiKit* kit, TtNamesPanel* p, const TtNamesPanelRun* run, const InputSnapshot* input,
                    f32 frame_time) {
  TtAccess* a = kit ? kit->access : nullptr;
  if (!a || !kit->world || !p) return;
  TtSettings* s = tt_settings(kit->world);
  u32 ni = ecs_resource_find(kit->world, "TtPlayerNames");
  const TtPlayerNames* names = ni ? (const TtPlayerNames*)ecs_resource_get(kit->world, ni) : nullptr;
  // The test waits for settings_ready, then latches checked, so it can open the panel at most
  // once. A run with commands opens it only if names_flag is set.
  if (!p->checked && names && names->settings_ready) {
    p->checked = 1;
    if (!s->name_confirmed && !run->dedicated && (!run->commands_run || run->names_flag)) a->names_open = p->focus = 1;
  }
  if (!a->names_open) {
    if (p->was_open) {  // closed by Escape: the field empties; a first run confirms the empty name
      ui_text_field_set_text(&p->field, "", 0);
      ui_text_field_reset(&p->field);
      p->field_loaded = 0;
      if (!s->name_confirmed) s->name_confirmed = s->save_requested = 1;
    }
    p->was_open = 0;
    return;
  }
  p->was_open = 1;
  // Must precede the target lookup, so that online play edits the display name only.
  if (run->online) p->target = 0;
  TtPlayerName* target = tt__target(s, p->target);
  // Loading once per opening or target keeps later frames from overwriting what the user types.
  if (!p->field_loaded) {
    ui_text_field_set_text(&p->field, target->text, target->length < 32 ? target->length : 31);
    p->field_loaded = 1;
  }
  UIElementDesc d = {};
  d.id = ui_id("PlayerNamePanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  lay_open_element();
  tt_ui_open(kit, &d);
  TtTextStyle title = {};
  title.size = (f32)(i32)(18 * a->ui_scale + 0.5f);
  title.weight = 700;
  title.color = UIColor{244, 248, 255, 255};
  tt_ui_text(String{"Player name", 11}, &title);
  if (!run->online && s->name_confirmed) {
    const char* label = p->target == 0 ? "My display name" : TT_NAME_SEATS[(p->target - 1) % 4];
    if (tt_ui_menu_row(kit, input, ui_id("NameTarget"), label, "Change seat", false)) {
      p->focus = 1;
      // The next frame loads the new target's name, dropping unsaved text. The cycle runs 0, 1, 2,
      // 3, 4, then 0.
      p->field_loaded = 0;
      p->target = (p->target + 1) % 5;
    }
  }
  const char* fallback = names && names->host_name.length ? names->host_name.text : "Guest";
  const char* placeholder = "Hotseat player name";
  char note[96];
  if (p->target == 0) {
    snprintf(note, sizeof(note), "Leave blank to use %s.", fallback);
    TtTextStyle small = {};
    small.size = tt_ui_text_size(kit, 12);
    small.color = UIColor{178, 194, 218, 255};
    // The layout measures and draws the text after this function returns: the frame storage keeps it.
    const u32 length = (u32)strlen(note);
    tt_ui_text(String{ui_frame_strdup(note, length), length}, &small);
    placeholder = fallback;
  }
  UIElementId field_id = ui_id("DisplayNameField");
  // Enter in the focused one-line field submits it (and the field lets the keyboard go).
  bool enter = tt_ui_text_input(kit, input, frame_time, &p->field, field_id, placeholder, p->focus).submitted != 0;
  // The focus request lasts one frame.
  p->focus = 0;
  bool chosen = tt_ui_menu_row(kit, input, ui_id("SaveDisplayName"), "Save name", "Enter", false);
  if (chosen || enter) {
    // After a refusal the field stays loaded, so the typed text remains for correction.
    if (tt__save(kit, p, s)) p->field_loaded = 0;
  }
  lay_close_element();
}
