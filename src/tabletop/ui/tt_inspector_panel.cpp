// The inspector panel: header with the gizmo buttons, the piece's caption, name, position, rotation,
// scale and tint rows, the flag, state and finish rows, tags and notes. Every change of a frame is
// applied at once and committed once.
#include "tabletop/ui/tt_inspector_panel.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/ui/tt_tool_panels.h"

#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_text_layout.h"
#include "lib/base/base_format.h"

#include <string.h>

namespace {

const UIColor kSection = {156, 168, 186, 255};
const UIColor kAxis[3] = {{246, 106, 98, 255}, {98, 228, 146, 255}, {102, 166, 252, 255}};

const char* frame_text(const char* text) { return ui_frame_strdup(text, (u32)strlen(text)); }

void section(TtUiKit* kit, const char* text) { tt_tool_text(kit, text, 10, 700, kSection); }

void value_box(TtUiKit* kit, f32 value) {
  UIElementDesc d = {};
  d.width = UISizingAxis{48, 48, LAY_SIZING_FIXED};
  d.height = UISizingAxis{22, 22, LAY_SIZING_FIXED};
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  const TtToolBox box = {0, 0, 0, 0, 0, UIColor{12, 14, 19, 220}, 4, UIColor{}, 0};
  tt_tool_box_apply(&d, &box);
  lay_open_element();
  tt_ui_open(kit, &d);
  char text[48];
  // Two decimals exactly, such as 1.25 or -0.09 (a value that rounds to zero shows 0.00).
  f64 v = (f64)value;
  if (v > -0.005 && v < 0.005) v = 0;
  format_f64_fixed(v, 2, text);
  tt_tool_text(kit, text, 11, 600, UIColor{244, 246, 252, 255});
  lay_close_element();
}

void swatch(TtUiKit* kit, const InputSnapshot* in, u32 index, bool current, bool* clicked) {
  u32 c = tt_inspector_tint_color(index);
  UIElementDesc d = {};
  d.id = ui_idi("BtnInsTint", index);
  d.width = UISizingAxis{20, 20, LAY_SIZING_FIXED};
  d.height = UISizingAxis{18, 18, LAY_SIZING_FIXED};
  UIColor fill = index == 0 ? UIColor{60, 66, 78, 255} : UIColor{(f32)(u8)(c >> 24), (f32)(u8)(c >> 16), (f32)(u8)(c >> 8), 255};
  const TtToolBox box = {0, 0, 0, 0, 0, fill, 4, UIColor{244, 246, 252, 255}, (u16)(current ? 2 : 1)};
  tt_tool_box_apply(&d, &box);
  lay_open_element();
  tt_ui_open(kit, &d);
  if (tt_ui_interact(kit, in).clicked) *clicked = true;
  lay_close_element();
}

// Position, rotation, scale and tint; true when any changed the piece.
bool transform_rows(TtUiKit* kit, const InputSnapshot* in, const TtInspectorPanelRun* run, EcsWorld* world, u64 e,
                    const TablePiece* p, const WorldTransform* t) {
  static const char* const kPosIds[3] = {"InsPosX", "InsPosY", "InsPosZ"};
  static const char* const kRotIds[3] = {"InsRotX", "InsRotY", "InsRotZ"};
  static const char* const kPosLabels[3] = {"X", "Y", "Z"};
  static const char* const kRotLabels[3] = {"RX", "RY", "RZ"};
  section(kit, "Position (m)");
  const f32 pos[3] = {t->position.x, t->position.y, t->position.z};
  f32 dp[3];
  for (u32 i = 0; i < 3; ++i) dp[i] = tt_inspector_number_row(kit, in, kPosIds[i], kPosLabels[i], kAxis[i], pos[i], 0.01f, 0.1f);
  section(kit, "Rotation (deg)");
  v3 euler = tt_inspector_euler_deg(t->rotation);
  const f32 angles[3] = {euler.x, euler.y, euler.z};
  f32 dr[3];
  for (u32 i = 0; i < 3; ++i) dr[i] = tt_inspector_number_row(kit, in, kRotIds[i], kRotLabels[i], kAxis[i], angles[i], 5, 15);
  f32 scale = p->user_scale > 0 ? p->user_scale : 1.0f;
  f32 ds = tt_inspector_number_row(kit, in, "InsScale", "Scale", UIColor{244, 212, 108, 255}, scale, 0.1f, 0.25f);
  tt_tool_row_open(kit, ui_id("InsTintRow"), 4, true);
  section(kit, "Tint");
  i32 tint = -1;
  for (u32 i = 0; i < 8; ++i) {
    bool clicked = false;
    swatch(kit, in, i, tt_inspector_tint_color(i) == p->tint_rgba, &clicked);
    if (clicked) tint = (i32)i;
  }
  lay_close_element();
  bool changed = false;
  if (dp[0] != 0 || dp[1] != 0 || dp[2] != 0) changed = tt_inspector_edit_position(world, e, v3{dp[0], dp[1], dp[2]}) || changed;
  if (dr[0] != 0 || dr[1] != 0 || dr[2] != 0) changed = tt_inspector_edit_rotation(world, e, v3{dr[0], dr[1], dr[2]}) || changed;
  if (ds != 0) changed = tt_inspector_edit_scale(world, e, ds) || changed;
  if (tint >= 0) changed = tt_inspector_edit_tint(world, run->renderer, e, (u32)tint) || changed;
  return changed;
}

// Lock, value or face or up/down, the states and the card finish; true when any changed the piece.
bool field_rows(TtUiKit* kit, const InputSnapshot* in, const TtInspectorPanelRun* run, EcsWorld* world, u64 e) {
  static const char* const kPills[9] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  static const char* const kFinish[3] = {"Finish: Matte", "Finish: Gloss", "Finish: Foil"};
  tt_inspector_chip_states(world, e);
  const TablePiece* p = (const TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  const CounterPiece* counter = (const CounterPiece*)ecs_get(world, e, tt_counter_piece_id(world));
  const DiePiece* die = counter ? nullptr : (const DiePiece*)ecs_get(world, e, tt_die_piece_id(world));
  bool lock = false, flip = false, face = false;
  i32 value_step = 0, count_step = 0, state_step = 0, pill = -1;
  bool finish = false;
  tt_tool_row_open(kit, ui_id("InsFlagsRow"), 4, true);
  lock = tt_ui_button(kit, in, ui_id("BtnInsLock"), p->locked ? "Locked: ON" : "Locked: OFF", p->locked != 0);
  if (counter) {
    if (tt_ui_button(kit, in, ui_id("BtnInsStateM"), "Val -", false)) value_step = -1;
    if (tt_ui_button(kit, in, ui_id("BtnInsStateP"), "Val +", false)) value_step = 1;
  } else if (die) {
    char label[32];
    format_textf(label, sizeof(label), "Face %/%", die->value, die->sides);
    face = tt_ui_button(kit, in, ui_id("BtnInsDieFace"), frame_text(label), false);
  } else {
    flip = tt_ui_button(kit, in, ui_id("BtnInsFlip"), p->face_up ? "State: Up" : "State: Down", p->face_up == 0);
  }
  lay_close_element();
  u32 count = p->state_count, index = p->state_index;
  tt_tool_row_open(kit, ui_id("InsMultiStateRow"), 4, true);
  char states[32];
  if (count < 2)
    format_textf(states, sizeof(states), "States: 1");
  else
    format_textf(states, sizeof(states), "States %/%", index + 1, count);
  tt_tool_text(kit, states, 10, 700, UIColor{168, 198, 224, 255});
  tt_tool_spacer(kit);
  if (tt_ui_button(kit, in, ui_id("BtnInsStCountM"), "Set-", false)) count_step = -1;
  if (tt_ui_button(kit, in, ui_id("BtnInsStCountP"), "Set+", false)) count_step = 1;
  if (count > 1) {
    if (tt_ui_button(kit, in, ui_id("BtnInsStPrev"), "Prev", false)) state_step = -1;
    if (tt_ui_button(kit, in, ui_id("BtnInsStNext"), "Next", false)) state_step = 1;
  }
  lay_close_element();
  if (count > 1) {
    tt_tool_row_open(kit, ui_id("InsStatePillsRow"), 3, true);
    for (u32 i = 0; i < count && i < 9; ++i)
      if (tt_ui_button(kit, in, ui_idi("BtnInsStIdx", i), kPills[i], i == index)) pill = (i32)i;
    lay_close_element();
  }
  if (p->kind == PIECE_KIND_CARD || p->kind == PIECE_KIND_DECK) {
    tt_tool_row_open(kit, ui_id("InsCardFinishRow"), 4, true);
    finish = tt_ui_button(kit, in, ui_id("BtnInsCardFinish"), kFinish[p->card_finish % 3], p->card_finish % 3 != 0);
    tt_tool_text(kit, p->card_landscape ? "Landscape" : "Portrait", 10, 600, UIColor{174, 186, 204, 255});
    lay_close_element();
  }
  bool changed = false;
  if (lock) changed = tt_inspector_edit_lock(world, e) || changed;
  if (value_step) changed = tt_inspector_edit_counter(world, e, value_step) || changed;
  if (face) changed = tt_inspector_edit_die_face(world, e) || changed;
  if (flip) changed = tt_inspector_edit_flip(world, e) || changed;
  if (count_step) changed = tt_inspector_edit_state_count(world, run->meshes, e, count_step) || changed;
  if (state_step) changed = tt_inspector_edit_state_step(world, run->meshes, e, state_step) || changed;
  if (pill >= 0) changed = tt_piece_set_state(world, run->meshes, e, (u32)pill) != 0 || changed;
  if (finish) changed = tt_inspector_edit_finish(world, run->renderer, e) || changed;
  return changed;
}

}  // namespace

f32 tt_inspector_number_row(TtUiKit* kit, const InputSnapshot* in, const char* row_id, const char* label,
                            UIColor label_color, f32 value, f32 small_step, f32 large_step) {
  tt_tool_row_open(kit, ui_id(row_id), 3, true);
  tt_tool_text(kit, label, 11, 700, label_color);
  tt_tool_spacer(kit);
  char id[32];
  f32 step = 0;
  format_textf(id, sizeof(id), "%M2", row_id);
  if (tt_ui_button(kit, in, ui_id(id), "--", false)) step = -large_step;
  format_textf(id, sizeof(id), "%M1", row_id);
  if (tt_ui_button(kit, in, ui_id(id), "-", false)) step = -small_step;
  value_box(kit, value);
  format_textf(id, sizeof(id), "%P1", row_id);
  if (tt_ui_button(kit, in, ui_id(id), "+", false)) step = small_step;
  format_textf(id, sizeof(id), "%P2", row_id);
  if (tt_ui_button(kit, in, ui_id(id), "++", false)) step = large_step;
  lay_close_element();
  return step;
}

bool tt_inspector_text_row(TtUiKit* kit, const InputSnapshot* in, f32 frame_time, const char* row_id,
                           const char* edit_id, const char* button_id, const char* label, const char* placeholder,
                           UITextField* field) {
  section(kit, label);
  tt_tool_row_open(kit, ui_id(row_id), 4, true);
  bool applied = tt_tool_field(kit, in, frame_time, field, edit_id, placeholder);
  applied = tt_ui_button(kit, in, ui_id(button_id), "Set", false) || applied;
  lay_close_element();
  return applied;
}

void tt_inspector_panel(TtUiKit* kit, const InputSnapshot* in, const TtInspectorPanelRun* run) {
  EcsWorld* world = kit ? kit->world : nullptr;
  TtInspectorState* s = tt_inspector_state(world);
  if (!s) return;
  tt_gizmo_bar(kit, in, s);
  if (!s->panel_open) return;
  const TtToolBox box = {10, 10, 8, 10, 5, UIColor{16, 19, 25, 242}, 10, UIColor{242, 198, 86, 180}, 1};
  tt_tool_panel_open(kit, ui_id("InspectorPanel"), 264, &box, LAY_ATTACH_LEFT_TOP, UIVec2{16, 152});
  tt_tool_header_open(kit, "InsHdr", "INSPECTOR (I)", 11, UIColor{248, 214, 110, 255});
  const struct {
    const char* id;
    const char* label;
    u32 mode;
  } modes[3] = {{"BtnInsM", "M", TT_GIZMO_MOVE}, {"BtnInsR", "R", TT_GIZMO_ROTATE}, {"BtnInsS", "S", TT_GIZMO_SCALE}};
  u32 mode = s->gizmo_mode;
  for (const auto& m : modes)
    if (tt_ui_button(kit, in, ui_id(m.id), m.label, s->gizmo_mode == m.mode)) mode = s->gizmo_mode == m.mode ? TT_GIZMO_OFF : m.mode;
  bool close = tt_ui_button(kit, in, ui_id("BtnInsClose"), "X", false) != 0;
  lay_close_element();
  u64 e = s->selected;
  TablePiece* p = e && ecs_is_alive(world, e) ? (TablePiece*)ecs_get(world, e, tt_table_piece_id(world)) : nullptr;
  u64 wt_id = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  WorldTransform* t = p ? (WorldTransform*)ecs_get(world, e, wt_id) : nullptr;
  bool changed = false;
  if (!e || !ecs_is_alive(world, e)) {
    tt_tool_text(kit, "Click any piece on the table to inspect & edit.", 11, 400, UIColor{214, 220, 232, 255});
  } else if (p && t) {
    char caption[64];
    format_textf(caption, sizeof(caption), "%  #%", tt_piece_kind_name(p->kind % 9), p->piece_id);
    tt_tool_text(kit, caption, 10, 600, UIColor{214, 220, 232, 255});
    bool name = tt_inspector_text_row(kit, in, run->frame_time, "InsNameRow", "InsNameEdit", "BtnInsName", "Name",
                                      "Piece name...", &s->name_field);
    changed = transform_rows(kit, in, run, world, e, p, t) || changed;
    changed = field_rows(kit, in, run, world, e) || changed;
    bool tags = tt_inspector_text_row(kit, in, run->frame_time, "InsTagsRow", "InsTagsEdit", "BtnInsTags", "Tags",
                                      "tag1, tag2...", &s->tags_field);
    bool notes = tt_inspector_text_row(kit, in, run->frame_time, "InsNotesRow", "InsNotesEdit", "BtnInsNotes", "Notes",
                                       "Custom piece notes...", &s->notes_field);
    if (name)
      changed = tt_inspector_edit_text(world, e, TT_INSPECT_NAME, s->name_field.text, (u32)s->name_field.length) || changed;
    if (tags)
      changed = tt_inspector_edit_text(world, e, TT_INSPECT_TAGS, s->tags_field.text, (u32)s->tags_field.length) || changed;
    if (notes)
      changed = tt_inspector_edit_text(world, e, TT_INSPECT_NOTES, s->notes_field.text, (u32)s->notes_field.length) || changed;
  }
  lay_close_element();
  s->gizmo_mode = mode;
  if (close) s->panel_open = 0;
  if (changed && ecs_is_alive(world, e)) tt_inspector_commit(s, world, run->history_pieces);
}

void tt_gizmo_bar(TtUiKit* kit, const InputSnapshot* in, TtInspectorState* s) {
  if (!s || s->gizmo_mode == TT_GIZMO_OFF) return;
  UIElementDesc d = {};
  d.id = ui_id("GizmoBar");
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  d.width = UISizingAxis{0, 0, LAY_SIZING_FIT};
  d.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  const TtToolBox box = {9, 9, 5, 5, 5, UIColor{18, 21, 27, 238}, 9, UIColor{242, 198, 86, 185}, 1};
  tt_tool_box_apply(&d, &box);
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_CENTER_TOP;
  d.floating.offset = UIVec2{0, 54};
  lay_open_element();
  tt_ui_open(kit, &d);
  tt_tool_text(kit, "GIZMO (G):", 11, 700, UIColor{248, 214, 110, 255});
  u32 mode = s->gizmo_mode;
  if (tt_ui_button(kit, in, ui_id("BtnGizmoMove"), "Move", s->gizmo_mode == TT_GIZMO_MOVE)) mode = TT_GIZMO_MOVE;
  if (tt_ui_button(kit, in, ui_id("BtnGizmoRotate"), "Rotate", s->gizmo_mode == TT_GIZMO_ROTATE)) mode = TT_GIZMO_ROTATE;
  if (tt_ui_button(kit, in, ui_id("BtnGizmoScale"), "Scale", s->gizmo_mode == TT_GIZMO_SCALE)) mode = TT_GIZMO_SCALE;
  if (tt_ui_button(kit, in, ui_id("BtnGizmoOff"), "Off", false)) mode = TT_GIZMO_OFF;
  char hint[64];
  tt_gizmo_bar_hint(s, hint, sizeof(hint));
  tt_tool_text(kit, hint, 10, 400, UIColor{174, 184, 200, 255});
  lay_close_element();
  s->gizmo_mode = mode;
}
