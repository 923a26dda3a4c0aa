// The score tracker's panel.
#include "tabletop/ui/tt_score_panel.h"

#include "lib/base/base_format.h"
#include "tabletop/tt_score.h"
#include "tabletop/tt_sound.h"
#include "engine/ui/ui_text_layout.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_tool_panels.h"

namespace {

// Lays out the score tracker from the world's tool state and turns the frame's button presses into
// score changes. The panel function draws the header, a row per counter and the new-counter row,
// while the row helper hands back the step and the removal clicked without touching the counters.
// Steps, removal, Reset, the new name and Close are then applied in that order, once the layout is
// closed. Every element opened here must be closed in the same pass, or what is drawn next would
// nest inside it.
enum : u32 { SCORE_CUE_CHIP = 7 };

void value_box(TtUiKit* kit, i32 value) {
  UIElementDesc d = {};
  d.width = UISizingAxis{34, 34, LAY_SIZING_FIXED};
  d.height = UISizingAxis{20, 20, LAY_SIZING_FIXED};
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  const TtToolBox box = {0, 0, 0, 0, 0, UIColor{12, 15, 21, 220}, 4, UIColor{}, 0};
  tt_tool_box_apply(&d, &box);
  lay_open_element();
  tt_ui_open(kit, &d);
  char text[16];
  format_textf(text, sizeof(text), "%", value);
  tt_tool_text(kit, text, 11, 700, UIColor{244, 248, 252, 255});
  lay_close_element();
}

// One counter's row; the step clicked (0 none) and whether its "X" was clicked.
i32 counter_row(TtUiKit* kit, const InputSnapshot* in, const TtToolsState* t, u32 i, bool* remove) {
  tt_tool_row_open(kit, ui_idi("ScoreRow", i), 3, true);
  // Counters 0 to 3 take the colour of the seat with the same index; later ones share one fixed
  // blue.
  UIColor name = i < 4 ? tt_tool_seat_color(kit->world, i, 255) : UIColor{158, 188, 234, 255};
  // The name keeps a box of its own, so a long name is cut instead of pushing the buttons out.
  UIElementDesc box = {};
  box.width = UISizingAxis{96, 96, LAY_SIZING_FIXED};
  box.clip_horizontal = 1;
  lay_open_element();
  tt_ui_open(kit, &box);
  tt_tool_text_wrap(kit, t->scores[i].name.value, 11, 600, name, LAY_WRAP_ELLIPSIS_END);
  lay_close_element();
  tt_tool_spacer(kit);
  i32 step = 0;
  if (tt_ui_button(kit, in, ui_idi("ScoreSub5", i), "-5", false)) step = -5;
  if (tt_ui_button(kit, in, ui_idi("ScoreSub1", i), "-1", false)) step = -1;
  value_box(kit, t->scores[i].value);
  if (tt_ui_button(kit, in, ui_idi("ScoreAdd1", i), "+1", false)) step = 1;
  if (tt_ui_button(kit, in, ui_idi("ScoreAdd5", i), "+5", false)) step = 5;
  // The index test comes first, so the button is not even laid out for counters 0 to 3.
  if (i >= 4 && tt_ui_button(kit, in, ui_idi("ScoreDel", i), "X", false)) *remove = true;
  lay_close_element();
  return step;
}

}  // namespace

void tt_score_panel(TtUiKit* kit, const InputSnapshot* in, f32 frame_time) {
  TtToolsState* t = kit ? tt_tools_state(kit->world) : nullptr;
  if (!t || !t->score_open) return;
  EcsWorld* world = kit->world;
  const TtToolBox box = {9, 9, 7, 8, 5, UIColor{18, 22, 29, 244}, 10, UIColor{120, 214, 174, 185}, 1};
  tt_tool_panel_open(kit, ui_id("ScorePanel"), 266, &box, LAY_ATTACH_RIGHT_TOP, UIVec2{-16, 174});
  tt_tool_header_open(kit, "ScoreHdr", "SCORE TRACKER", 11, UIColor{138, 232, 188, 255});
  bool reset = tt_ui_button(kit, in, ui_id("BtnScoreReset"), "Reset", false) != 0;
  bool close = tt_ui_button(kit, in, ui_id("BtnScoreClose"), "X", false) != 0;
  lay_close_element();
  // Changes apply after the rows are drawn, so every row of this frame shows the same counters.
  i32 steps[TT_SCORE_MAX] = {};
  i32 remove = -1;
  // The clamp keeps both loops below within steps, whatever the stored count says.
  u32 count = t->score_count < TT_SCORE_MAX ? t->score_count : TT_SCORE_MAX;
  for (u32 i = 0; i < count; i++) {
    bool del = false;
    steps[i] = counter_row(kit, in, t, i, &del);
    if (del) remove = (i32)i;
  }
  bool add = false;
  if (count < TT_SCORE_MAX) {
    tt_tool_row_open(kit, ui_id("ScoreAddRow"), 4, true);
    add = tt_tool_field(kit, in, frame_time, &t->score_field, "ScoreNameField", "New counter...");
    // The button stands left of the "or" so that it is still drawn when the field has just
    // submitted.
    add = tt_ui_button(kit, in, ui_id("BtnScoreAddCounter"), "+ Add", false) || add;
    lay_close_element();
  }
  lay_close_element();
  bool changed = false;
  // Steps run before the removal, while the indexes collected above still match the rows drawn.
  // The call stands left of the "or", so a second row's step is applied even when changed is
  // already true.
  for (u32 i = 0; i < count; i++)
    if (steps[i]) changed = tt_score_step(world, i, steps[i]) || changed;
  if (remove >= 0) changed = tt_score_remove(world, (u32)remove) || changed;
  if (changed) {
    TtAudioRig* rig = tt_audio_rig_of(world);
    if (rig) tt_audio_play_cue(rig, world, SCORE_CUE_CHIP, 0.4f, 1.05f, 0, v3{0, 0, 0});
  }
  if (reset) tt_score_reset(world);
  // The field is emptied only after a successful add; a refused name stays in it for the player to
  // edit.
  if (add && tt_score_add(world, t->score_field.text, (u32)t->score_field.length))
    ui_text_field_set_text(&t->score_field, "", 0);
  if (close) t->score_open = 0;
}
