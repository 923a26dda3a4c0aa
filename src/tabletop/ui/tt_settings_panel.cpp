// The settings panel's rows and the recovery banner.
#include "tabletop/ui/tt_settings_panel.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "engine/ui/ui_field.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/ui/tt_hud.h"

// Draws the settings panel and the recovery banner, and applies presses directly to the world's
// TtSettings and TableAudioState. The panel function draws the banner first, even while the panel
// is closed, then the settings rows and, unless the panel was just closed, the name and
// accessibility rows. Requests for the names and controls windows go back to the caller in
// TtSettingsResult, and a theme choice goes into the TableIntent. Edits to stored settings raise
// save_requested; the settings themselves are not written to disk here.
static const char* const TT_SETTING_SEATS[4] = {"South", "West", "North", "East"};

// Must run before the panel is first drawn. The clearing comes first, since it would wipe a field
// that was already set up.
void tt_settings_panel_init(TtSettingsPanel* panel, Allocator* allocator) {
  memset(panel, 0, sizeof(*panel));
  ui_text_field_init(&panel->name_field, allocator, 96);
}

// The next quarter above u, going back to 0.75 from 2.0. A value between quarters lands on the
// next one: 1.1 gives floor(4.4) / 4 + 0.25 = 1.25, the same as from 1.0.
f32 tt_settings_scale_step(f32 u) {
  // Written as a negated test so that NaN, which fails every comparison, also restarts at 0.75.
  if (!(u < 2.0f)) return 0.75f;
  f32 next = floorf(4.0f * u) / 4.0f + 0.25f;
  return next > 2.0f ? 2.0f : next;
}

// The cycle of minutes is 0 (off), 1, 2, 5, 10 and back to 0. A stored value outside it, such as
// 7, goes to off on the next press.
u32 tt_settings_autosave_step(u32 m) {
  switch (m) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 5;
    case 5: return 10;
    default: return 0;
  }
}

// NaN passes through unchanged, as both comparisons are false for it.
static f32 tt__clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : v > hi ? hi : v; }

// A label formatted in a stack buffer, kept in the frame's storage for the layout.
static const char* tt__frame_text(const char* text) { return ui_frame_strdup(text, strlen(text)); }

static void tt__text(TtUiKit* kit, const char* text, f32 size, u16 weight, UIColor c) { tt_hud_text(kit, text, size, weight, c); }
static void tt__text(TtUiKit* kit, TtLasting text, f32 size, u16 weight, UIColor c) { tt_hud_text(kit, text, size, weight, c); }

// Leaves the row open: the caller adds its content and then calls lay_close_element once.
static void tt__row(TtUiKit* kit, UIElementId id) {
  UIElementDesc d = {};
  d.id = id;
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.layout_direction = LAY_WRAP_ROW;  // a row wider than the docked panel goes on below
  d.child_gap = 6;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  lay_open_element();
  tt_ui_open(kit, &d);
}

// Takes up the free width of its row, which pushes what follows to the right edge.
static void tt__spacer(void) {
  UIElementDesc d = {};
  d.width = UISizingAxis{0, 0, LAY_SIZING_GROW};
  d.height = UISizingAxis{1, 1, LAY_SIZING_FIXED};
  lay_open_element();
  ui_configure(&d);
  lay_close_element();
}

static bool tt__button(TtUiKit* kit, const InputSnapshot* in, UIElementId id, const char* label, bool active) {
  return tt_ui_button(kit, in, id, label, active) != 0;
}

// Labels wrapped as TtLasting choose this overload; those formatted into a local buffer choose the
// one above.
static bool tt__button(TtUiKit* kit, const InputSnapshot* in, UIElementId id, TtLasting label, bool active) {
  return tt_ui_button(kit, in, id, label, active) != 0;
}

// Drawn only while recovery_offered is set. Returns true just in the frame in which a restore
// succeeded; a dismissal, a failed restore and an undrawn banner all give false.
bool tt_recovery_banner(TtUiKit* kit, const TtSettingsRun* run, const InputSnapshot* in) {
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !kit->access) return false;
  TtSettings* s = tt_ui_kit_settings_add(kit);
  if (!s->recovery_offered) return false;
  UIElementDesc d = {};
  d.id = ui_id("RecoveryBanner");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_CENTER_TOP;
  d.floating.offset = UIVec2{0, 58};
  // Left to right, wrapping the buttons under the note where the docked width is too narrow.
  d.layout_direction = LAY_WRAP_ROW;
  d.child_gap = 8;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.padding_left = d.padding_right = 12;
  d.padding_top = d.padding_bottom = 7;
  d.background_color = UIColor{46, 36, 18, 240};
  d.corner_radius = UICornerRadii{8, 8, 8, 8};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  d.border_color = UIColor{240, 188, 72, 220};
  lay_open_element();
  tt_ui_open(kit, &d);
  tt__text(kit, TT_LASTING("Unsaved session detected from last run"), 12, 400, UIColor{252, 232, 178, 255});
  bool restored = false;
  if (tt__button(kit, in, ui_id("BtnRecoverRestore"), TT_LASTING("Restore"), true)) {
    // Without a save folder and meshes no restore can be tried, so the press just ends the offer.
    if (run && run->saves_dir && run->meshes) {
      restored = tt_autosave_restore(w, run->meshes, run->pieces, run->saves_dir);
      if (restored) tt_table_history(w)->dirty = 1;  // the restored table is one undo step
    } else {
      tt_recovery_dismiss(w);
    }
  }
  if (tt__button(kit, in, ui_id("BtnRecoverDismiss"), TT_LASTING("Dismiss"), false)) tt_recovery_dismiss(w);
  lay_close_element();
  return restored;
}

// The master volume of both buttons: the settings and the table audio agree, mute ends.
static void tt__master(EcsWorld* w, TtSettings* s, f32 v) {
  v = tt__clamp(v, 0, 1);
  s->master_vol = v;
  // Written together with master_vol and the audio state's volume, so the three copies stay equal.
  s->applied_master_vol = v;
  TableAudioState* audio = tt_table_audio_state(w);
  audio->master_volume = v;
  audio->muted = 0;
  s->save_requested = 1;
}

// Steps of a tenth kept on the tenths (0.95 + 0.1 reads 1.05 before the clamp, never 1.0499).
static f32 tt__tenth(f32 v, f32 step) { return roundf((v + step) * 1000.0f) / 1000.0f; }

// Shared by the two volumes that live only in the settings; value points into s. The minus button
// is handled before the label is formatted, so its effect shows at once, while a plus press shows
// in the next frame's label.
static void tt__volume_pair(TtUiKit* kit, const InputSnapshot* in, TtSettings* s, f32* value, UIElementId down, UIElementId up,
                            const char* name) {
  // The comma joins both assignments into one statement under the if; splitting them without
  // braces would request a save every frame.
  if (tt__button(kit, in, down, TT_LASTING("-"), false)) *value = tt__clamp(tt__tenth(*value, -0.1f), 0, 1), s->save_requested = 1;
  char text[32];
  // Rounds to the nearest percent, so a fraction stored slightly below its tenth does not read one
  // too low.
  format_textf(text, sizeof(text), "% %", name, (i32)lroundf(*value * 100));
  tt__text(kit, text, 12, 600, UIColor{220, 228, 240, 255});
  if (tt__button(kit, in, up, TT_LASTING("+"), false)) *value = tt__clamp(tt__tenth(*value, 0.1f), 0, 1), s->save_requested = 1;
}

static void tt__rows(TtUiKit* kit, TtSettingsPanel* p, const InputSnapshot* in) {
  EcsWorld* w = kit->world;
  TtSettings* s = tt_ui_kit_settings_add(kit);
  const UIColor text = {220, 228, 240, 255};
  char buf[64];
  tt__row(kit, ui_id("SetHdr"));
  tt__text(kit, TT_LASTING("SETTINGS"), 13, 700, UIColor{244, 248, 255, 255});
  tt__spacer();
  // The name field is emptied along with the close, so an unapplied name does not come back when
  // the panel is reopened.
  if (tt__button(kit, in, ui_id("BtnSettingsClose"), TT_LASTING("X"), false)) {
    s->panel_open = 0;
    ui_text_field_set_text(&p->name_field, "", 0);
  }
  lay_close_element();

  tt__row(kit, ui_id("SetRowUi"));
  snprintf(buf, sizeof(buf), "UI Scale: %.2fx", (double)s->ui_scale);
  if (tt__button(kit, in, ui_id("BtnSetUiScale"), buf, false)) {
    s->ui_scale = tt_settings_scale_step(s->ui_scale);
    kit->access->ui_scale = s->ui_scale;  // laid out at the new scale from the next frame
    s->save_requested = 1;
  }
  static const char* const quality[3] = {"Graphics: Low", "Graphics: Medium", "Graphics: High"};
  // The remainder keeps the lookup within the three labels even if the stored quality is out of
  // range. A press goes 0, 1, 2 and back to 0.
  if (tt__button(kit, in, ui_id("BtnSetGfx"), tt_lasting(quality[s->gfx_quality % 3]), s->gfx_quality == 2))
    s->gfx_quality = (s->gfx_quality + 1) % 3, s->save_requested = 1;
  lay_close_element();

  tt__row(kit, ui_id("SetRowStyle"));
  tt__text(kit, TT_LASTING("Theme"), 12, 600, text);
  TableIntent* intent = tt_table_intent(w);
  // The intent carries the style plus one: 1 for style 0 and 2 for style 1. visual_style in the
  // settings is not changed here, so the highlight moves once the settings themselves change.
  if (tt__button(kit, in, ui_id("BtnSetStyleReal"), TT_LASTING("Realistic"), s->visual_style == 0)) intent->visual_style = 1;
  if (tt__button(kit, in, ui_id("BtnSetStyleMod"), TT_LASTING("Clean Modern"), s->visual_style == 1)) intent->visual_style = 2;
  lay_close_element();

  tt__row(kit, ui_id("SetRowMouse"));
  // Quarter steps are exact in binary floating point, so unlike the volume tenths they need no
  // rounding. The range is 0.5 to 2.
  if (tt__button(kit, in, ui_id("BtnSetSensDown"), TT_LASTING("-"), false))
    s->mouse_sens = tt__clamp(s->mouse_sens - 0.25f, 0.5f, 2), s->save_requested = 1;
  snprintf(buf, sizeof(buf), "Sens %.2fx", (double)s->mouse_sens);
  tt__text(kit, buf, 12, 600, text);
  if (tt__button(kit, in, ui_id("BtnSetSensUp"), TT_LASTING("+"), false))
    s->mouse_sens = tt__clamp(s->mouse_sens + 0.25f, 0.5f, 2), s->save_requested = 1;
  if (tt__button(kit, in, ui_id("BtnSetInvertOrbit"), tt_lasting(s->invert_orbit ? "Invert: ON" : "Invert: OFF"), s->invert_orbit != 0))
    s->invert_orbit ^= 1u, s->save_requested = 1;
  lay_close_element();

  tt__text(kit, TT_LASTING("Audio Mix"), 12, 700, UIColor{150, 160, 176, 255});
  TableAudioState* audio = tt_table_audio_state(w);
  tt__row(kit, ui_id("SetRowMaster"));
  // Master does not use the volume pair because it must also update the table audio. Even a press
  // that leaves the volume at 0 or 1 ends mute.
  if (tt__button(kit, in, ui_id("BtnSetMasterDn"), TT_LASTING("-"), false)) tt__master(w, s, tt__tenth(s->master_vol, -0.1f));
  format_textf(buf, sizeof(buf), "Master %", (i32)lroundf(s->master_vol * 100));
  tt__text(kit, buf, 12, 600, text);
  if (tt__button(kit, in, ui_id("BtnSetMasterUp"), TT_LASTING("+"), false)) tt__master(w, s, tt__tenth(s->master_vol, 0.1f));
  // Flips only the mute flag: master_volume keeps its level for when mute ends, and no save is
  // requested.
  if (tt__button(kit, in, ui_id("BtnSetMute"), tt_lasting(audio->muted ? "Muted" : "Mute"), audio->muted != 0)) audio->muted ^= 1u;
  lay_close_element();
  tt__row(kit, ui_id("SetRowSfx"));
  tt__volume_pair(kit, in, s, &s->sfx_vol, ui_id("BtnSetSfxDn"), ui_id("BtnSetSfxUp"), "SFX");
  tt__volume_pair(kit, in, s, &s->amb_vol, ui_id("BtnSetAmbDn"), ui_id("BtnSetAmbUp"), "Amb");
  lay_close_element();
}

// Applies the name field: an empty field stores the empty name, text that cleans to nothing is refused.
static void tt__apply_name(EcsWorld* w, TtSettingsPanel* p, TtSettings* s) {
  TtPlayerName clean = tt_player_name_sanitize(p->name_field.text, (u32)p->name_field.length);
  // The length test tells a deliberately emptied field, which clears the name, from text of which
  // nothing printable is left.
  if (p->name_field.length > 0 && clean.length == 0) {
    tt_hud_toast(w, "Use printable letters, numbers, or symbols");
    return;
  }
  s->display_name = clean;
  s->name_confirmed = 1;
  s->save_requested = 1;
  // The field then shows the cleaned name, exactly as it was stored.
  ui_text_field_set_text(&p->name_field, clean.text, clean.length);
  tt_hud_toast(w, "Saved display name");
}

static void tt__names(TtUiKit* kit, TtSettingsPanel* p, const TtSettingsRun* run, const InputSnapshot* in,
                      TtSettingsResult* out) {
  EcsWorld* w = kit->world;
  TtSettings* s = tt_ui_kit_settings_add(kit);
  tt__text(kit, TT_LASTING("Player & Hotseat Names"), 12, 700, UIColor{150, 160, 176, 255});
  // The placeholder falls back from the saved display name to the host name and then to "Player".
  // Names are copied to frame storage since applying a new one below overwrites display_name
  // within the same frame.
  const char* placeholder = "Player";
  if (s->display_name.length) {
    placeholder = tt__frame_text(s->display_name.text);
  } else if (u32 ni = ecs_resource_find(w, "TtPlayerNames")) {
    const TtPlayerNames* names = (const TtPlayerNames*)ecs_resource_get(w, ni);
    if (names && names->host_name.length) placeholder = tt__frame_text(names->host_name.text);
  }
  tt__row(kit, ui_id("SetRowDisplayName"));
  // Without a run there is no frame time, so a 60 Hz frame is assumed.
  bool enter = tt_ui_text_input(kit, in, run ? run->frame_time : 1.0f / 60.0f, &p->name_field, ui_id("SetDisplayNameField"),
                                placeholder, 0)
                   .submitted != 0;
  // The button is evaluated first so that it is still drawn in a frame where Enter submitted the
  // field.
  if (tt__button(kit, in, ui_id("BtnSetDisplayApply"), TT_LASTING("Set"), false) || enter) tt__apply_name(w, p, s);
  lay_close_element();
  for (u32 row = 0; row < 2; row++) {
    tt__row(kit, ui_idi("SetHotseatRow", row));
    // Two seats to a row: row 0 has South and West, row 1 has North and East.
    for (u32 seat = row * 2; seat < row * 2 + 2; seat++) {
      const TtPlayerName& name = s->hotseat_names[seat];
      char label[64];  // the button keeps its own copy of the text
      if (name.length) format_textf(label, sizeof(label), "%: %", TT_SETTING_SEATS[seat], (const char*)name.text);
      else format_textf(label, sizeof(label), "%", TT_SETTING_SEATS[seat]);
      // names_target is the seat plus one, so West gives 2. Zero is left for the general edit
      // button below, which names no seat.
      if (tt_ui_button(kit, in, ui_idi("BtnSetHotseat", seat), label, name.length != 0))
        out->names_open = 1, out->names_target = seat + 1;
    }
    lay_close_element();
  }
  if (tt__button(kit, in, ui_id("SetName"), TT_LASTING("Edit Player / Hotseat Names..."), false)) out->names_open = 1, out->names_target = 0;
  if (tt__button(kit, in, ui_id("SetControls"), TT_LASTING("Keyboard controls"), false)) out->controls_open = 1;
  if (tt__button(kit, in, ui_id("SetMotion"), tt_lasting(s->reduced_motion ? "Reduced motion: on" : "Reduced motion: off"), s->reduced_motion != 0))
    s->reduced_motion ^= 1u, s->save_requested = 1;
  tt__row(kit, ui_id("SetRowAccess"));
  if (tt__button(kit, in, ui_id("BtnSetColorblind"), tt_lasting(s->colorblind ? "Colorblind Palette: ON" : "Colorblind Palette: OFF"),
                 s->colorblind != 0)) {
    s->colorblind ^= 1u;
    s->save_requested = 1;
    // Reads the flag after the flip, so the toast announces the new state.
    tt_hud_toast(w, s->colorblind ? "Okabe-Ito colorblind-safe seats ON" : "Classic seat palette restored");
  }
  lay_close_element();
  tt__row(kit, ui_id("SetRowAuto"));
  char buf[32];
  if (s->autosave_minutes) format_textf(buf, sizeof(buf), "Auto-save: %m", s->autosave_minutes);
  else format_textf(buf, sizeof(buf), "Auto-save: OFF");
  if (tt__button(kit, in, ui_id("BtnSetAutosave"), buf, s->autosave_minutes != 0)) {
    s->autosave_minutes = tt_settings_autosave_step(s->autosave_minutes);
    // Restarts the count, so time gathered under the old interval does not trigger an early save.
    s->autosave_elapsed = 0;
    s->save_requested = 1;
  }
  // The button leads the chain so that it is drawn even without a run or save folder. The toast
  // appears only if the write reports success.
  if (tt__button(kit, in, ui_id("BtnSetSaveNow"), TT_LASTING("Snapshot Now"), false) && run && run->saves_dir &&
      tt_autosave_write(w, run->pieces, run->saves_dir))
    tt_hud_toast(w, "Saved crash-recovery snapshot");
  lay_close_element();
}

// Call it every frame, open or not: the banner is drawn from here, and the clean-up after closing
// needs one call with the panel closed. Without a kit, world, access or panel it returns an empty
// result and draws nothing.
TtSettingsResult tt_settings_panel(TtUiKit* kit, TtSettingsPanel* p, const TtSettingsRun* run, const InputSnapshot* in) {
  TtSettingsResult out = {};
  EcsWorld* w = kit ? kit->world : nullptr;
  if (!w || !kit->access || !p) return out;
  out.restored = tt_recovery_banner(kit, run, in) ? 1u : 0u;
  TtSettings* s = tt_ui_kit_settings_add(kit);
  if (!s->panel_open) {
    // Closed (its button, Escape or a shell step): a typed name that was not applied is dropped.
    if (p->was_open) ui_text_field_set_text(&p->name_field, "", 0);
    // Clearing the flag limits the clean-up above to the first closed frame.
    p->was_open = 0;
    return out;
  }
  p->was_open = 1;
  const TtUiTheme& t = *tt_ui_kit_theme(kit);
  UIElementDesc d = {};
  d.id = ui_id("SettingsPanel");
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_RIGHT_TOP;
  d.floating.offset = UIVec2{-176, 68};
  d.width = UISizingAxis{294, 294, LAY_SIZING_FIXED};
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  d.child_gap = 6;
  d.padding_left = d.padding_right = 12;
  d.padding_top = 10, d.padding_bottom = 12;
  d.background_color = t.colors[0];
  f32 r = t.radius_large;
  d.corner_radius = UICornerRadii{r, r, r, r};
  d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
  d.border_color = t.colors[2];
  lay_open_element();
  tt_ui_open(kit, &d);
  // One column of the panel's width and no more: in the panel, which may scroll sideways, growing
  // rows would take the widest row's width and a narrow panel (UI scale 1.5) would cut them off.
  UIElementDesc column = {};
  column.id = ui_id("SetColumn");
  column.width = UISizingAxis{1, 1, LAY_SIZING_PERCENT};
  column.layout_direction = LAY_TOP_TO_BOTTOM;
  column.child_gap = 6;
  lay_open_element();
  tt_ui_open(kit, &column);
  tt__rows(kit, p, in);
  // Read again because the close button in the rows above may have cleared it. In that frame the
  // name rows are left out, and both elements are still closed below.
  if (s->panel_open) tt__names(kit, p, run, in, &out);
  lay_close_element();
  lay_close_element();
  return out;
}
