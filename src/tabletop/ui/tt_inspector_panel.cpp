// The inspector panel: header with the gizmo buttons, the piece's caption, name, position, rotation,
// scale and tint rows, the flag, state and finish rows, tags and notes. Every change of a frame is
// applied at once and committed once.
#include "tabletop/ui/tt_inspector_panel.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_inspector.h"
#include "tabletop/ui/tt_tool_panels.h"

#include "engine/input/input_snapshot.h"
#include "engine/ui/ui_field_widget.h"
#include "engine/ui/ui_text_layout.h"
#include "lib/base/base_format.h"

#include <string.h>

namespace {

const UIColor kSection = {156, 168, 186, 255};
// Indexed by the same 0..2 counter as the position and rotation rows: entry 0 tints X and RX,
// entry 1 tints Y and RY, entry 2 tints Z and RZ.
const UIColor kAxis[3] = {{246, 106, 98, 255}, {98, 228, 146, 255}, {102, 166, 252, 255}};

// A text of the panel, looking as tt_tool_text's. One that lives for the whole run (a literal,
// `lasting`) is handed to the layout as it is: kept by its pointer, neither copied into the frame
// nor hashed to be measured. Any other is copied into the frame's memory.
struct PanelText {
  // May be null only together with a zero length, which panel_text tests before it touches the
  // characters.
  const char* chars;
  u32 length;
  // Set this only for storage that outlives the layout. A stack buffer marked lasting would be
  // read after its function has returned.
  bool lasting;
};
// Works on string literals and char arrays only: sizeof counts the array with its terminator, so
// "Scale" gives 6 - 1 = 5. On a char pointer it would measure the pointer instead of the text.
#define LITERAL(literal) PanelText{literal, sizeof(literal) - 1, true}

// Adds one text element to whatever element is open at the call. Empty text adds nothing, so it
// takes up no child gap either.
void panel_text(TtUiKit* kit, PanelText text, f32 size, u16 weight, UIColor color) {
  if (text.length == 0) return;
  TtTextStyle st = {};
  st.size = tt_ui_text_size(kit, size);
  st.weight = weight;
  st.color = color;
  st.wrap_mode = LAY_WRAP_WORDS_BREAK;
  // The same flag picks the pointer here and is passed on in the layout string below, so the two
  // must agree: a frame copy announced as lasting would break the layout's assumption that the
  // pointer stays good.
  const char* chars = text.lasting ? text.chars : ui_frame_strdup(text.chars, text.length);
  ui_text_styled(UILayoutString{text.lasting, (i32)text.length, chars}, &st);
}

// Wraps a caller's string whose lifetime is unknown. Null becomes length 0, which panel_text
// drops, and anything else is copied because the lasting flag is false.
PanelText passing(const char* text) { return PanelText{text, text ? (u32)strlen(text) : 0u, false}; }

void section(TtUiKit* kit, PanelText text) { panel_text(kit, text, 10, 700, kSection); }

// A number row's element ids: the row and its "--", "-", "+" and "++" buttons.
struct NumberRowIds {
  UIElementId row, m2, m1, p1, p2;
};

// Builds the button ids by adding a suffix to the row's own id: "InsPosX" gives "InsPosXM2",
// "InsPosXM1", "InsPosXP1" and "InsPosXP2". The 32-byte buffer leaves 29 characters for the row id
// beside the suffix and the terminator. It is reused, so each id has to be hashed before the next
// format call.
NumberRowIds number_row_ids(const char* row_id) {
  NumberRowIds ids;
  char id[32];
  ids.row = ui_id(row_id);
  format_textf(id, sizeof(id), "%M2", row_id);
  ids.m2 = ui_id(id);
  format_textf(id, sizeof(id), "%M1", row_id);
  ids.m1 = ui_id(id);
  format_textf(id, sizeof(id), "%P1", row_id);
  ids.p1 = ui_id(id);
  format_textf(id, sizeof(id), "%P2", row_id);
  ids.p2 = ui_id(id);
  return ids;
}

// The panel's element ids, hashed once for the run rather than every frame.
struct PanelIds {
  // The array sizes are the limits of the loops that draw these elements: three axes, eight tint
  // swatches, nine state pills and three gizmo modes. Raise both sides together.
  NumberRowIds pos[3], rot[3], scale;
  UIElementId tint_row, tint[8];
  UIElementId flags_row, lock, state_m, state_p, die_face, flip;
  UIElementId states_row, count_m, count_p, prev, next, pills_row, pill[9], finish_row, finish;
  UIElementId panel, header, mode[3], close;
  UIElementId name_row, name_set, tags_row, tags_set, notes_row, notes_set;
  UIElementId bar, bar_move, bar_rotate, bar_scale, bar_off;
};

// The local starts without an initializer, so a field added to PanelIds needs its own assignment
// here before the struct is returned.
PanelIds make_panel_ids() {
  static const char* const kPosIds[3] = {"InsPosX", "InsPosY", "InsPosZ"};
  static const char* const kRotIds[3] = {"InsRotX", "InsRotY", "InsRotZ"};
  static const char* const kModeIds[3] = {"BtnInsM", "BtnInsR", "BtnInsS"};
  PanelIds ids;
  for (u32 i = 0; i < 3; ++i) {
    ids.pos[i] = number_row_ids(kPosIds[i]);
    ids.rot[i] = number_row_ids(kRotIds[i]);
    ids.mode[i] = ui_id(kModeIds[i]);
  }
  ids.scale = number_row_ids("InsScale");
  ids.tint_row = ui_id("InsTintRow");
  for (u32 i = 0; i < 8; ++i) ids.tint[i] = ui_idi("BtnInsTint", i);
  ids.flags_row = ui_id("InsFlagsRow");
  ids.lock = ui_id("BtnInsLock");
  ids.state_m = ui_id("BtnInsStateM");
  ids.state_p = ui_id("BtnInsStateP");
  ids.die_face = ui_id("BtnInsDieFace");
  ids.flip = ui_id("BtnInsFlip");
  ids.states_row = ui_id("InsMultiStateRow");
  ids.count_m = ui_id("BtnInsStCountM");
  ids.count_p = ui_id("BtnInsStCountP");
  ids.prev = ui_id("BtnInsStPrev");
  ids.next = ui_id("BtnInsStNext");
  ids.pills_row = ui_id("InsStatePillsRow");
  for (u32 i = 0; i < 9; ++i) ids.pill[i] = ui_idi("BtnInsStIdx", i);
  ids.finish_row = ui_id("InsCardFinishRow");
  ids.finish = ui_id("BtnInsCardFinish");
  ids.panel = ui_id("InspectorPanel");
  ids.header = ui_id("InsHdr");
  ids.name_row = ui_id("InsNameRow");
  ids.name_set = ui_id("BtnInsName");
  ids.tags_row = ui_id("InsTagsRow");
  ids.tags_set = ui_id("BtnInsTags");
  ids.notes_row = ui_id("InsNotesRow");
  ids.notes_set = ui_id("BtnInsNotes");
  ids.close = ui_id("BtnInsClose");
  ids.bar = ui_id("GizmoBar");
  ids.bar_move = ui_id("BtnGizmoMove");
  ids.bar_rotate = ui_id("BtnGizmoRotate");
  ids.bar_scale = ui_id("BtnGizmoScale");
  ids.bar_off = ui_id("BtnGizmoOff");
  return ids;
}

// The ids are built by the first call and every later call returns the same object, so references
// to it may be held across the whole panel.
const PanelIds& panel_ids() {
  static const PanelIds ids = make_panel_ids();
  return ids;
}

// The box has a fixed size, so the "+" and "++" buttons beside it stay in place while the digits
// change between, say, 1.25 and -10.00.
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

// Writes to `clicked` only when there was a click, so the caller has to set it to false first.
void swatch(TtUiKit* kit, const InputSnapshot* in, u32 index, bool current, bool* clicked) {
  u32 c = tt_inspector_tint_color(index);
  UIElementDesc d = {};
  d.id = panel_ids().tint[index];
  d.width = UISizingAxis{20, 20, LAY_SIZING_FIXED};
  d.height = UISizingAxis{18, 18, LAY_SIZING_FIXED};
  // The colour is packed with red in the top byte, then green and blue; the lowest byte is ignored
  // and the swatch is drawn opaque. 0xFF800000 becomes 255, 128, 0. Index 0 gets a fixed grey
  // instead of its table colour.
  UIColor fill = index == 0 ? UIColor{60, 66, 78, 255} : UIColor{(f32)(u8)(c >> 24), (f32)(u8)(c >> 16), (f32)(u8)(c >> 8), 255};
  // The swatch matching the piece's present tint is told apart by its border alone: width 2
  // instead of 1.
  const TtToolBox box = {0, 0, 0, 0, 0, fill, 4, UIColor{244, 246, 252, 255}, (u16)(current ? 2 : 1)};
  tt_tool_box_apply(&d, &box);
  lay_open_element();
  tt_ui_open(kit, &d);
  // The call names no element, so it has to stand between opening the swatch and closing it.
  if (tt_ui_interact(kit, in).clicked) *clicked = true;
  lay_close_element();
}

// One number row with its ids hashed beforehand (see tt_inspector_number_row).
f32 number_row(TtUiKit* kit, const InputSnapshot* in, const NumberRowIds& ids, PanelText label, UIColor label_color,
               f32 value, f32 small_step, f32 large_step) {
  tt_tool_row_open(kit, ids.row, 3, true);
  panel_text(kit, label, 11, 700, label_color);
  tt_tool_spacer(kit);
  // The row reports a step and leaves the value alone; applying it is the caller's job. 0 means no
  // button was pressed, which is why callers test against 0.
  f32 step = 0;
  if (tt_ui_button(kit, in, ids.m2, "--", false)) step = -large_step;
  if (tt_ui_button(kit, in, ids.m1, "-", false)) step = -small_step;
  // Shows the value as it was passed in. A step chosen in this frame appears once the caller has
  // applied it and the row is drawn again.
  value_box(kit, value);
  if (tt_ui_button(kit, in, ids.p1, "+", false)) step = small_step;
  if (tt_ui_button(kit, in, ids.p2, "++", false)) step = large_step;
  lay_close_element();
  return step;
}

// One text row with its row and button ids hashed beforehand (see tt_inspector_text_row).
bool text_row(TtUiKit* kit, const InputSnapshot* in, f32 frame_time, UIElementId row_id, const char* edit_id,
              UIElementId button_id, PanelText label, const char* placeholder, UITextField* field) {
  section(kit, label);
  tt_tool_row_open(kit, row_id, 4, true);
  bool applied = tt_tool_field(kit, in, frame_time, field, edit_id, placeholder);
  // The button stands on the left of the || on purpose: with `applied` first, a confirmation from
  // the field would skip the call and the "Set" button would be missing from that frame.
  applied = tt_ui_button(kit, in, button_id, "Set", false) || applied;
  lay_close_element();
  return applied;
}

// Position, rotation, scale and tint; true when any changed the piece.
bool transform_rows(TtUiKit* kit, const InputSnapshot* in, const TtInspectorPanelRun* run, EcsWorld* world, u64 e,
                    const TablePiece* p, const WorldTransform* t) {
  static const PanelText kPosLabels[3] = {LITERAL("X"), LITERAL("Y"), LITERAL("Z")};
  static const PanelText kRotLabels[3] = {LITERAL("RX"), LITERAL("RY"), LITERAL("RZ")};
  const PanelIds& ids = panel_ids();
  section(kit, LITERAL("Position (m)"));
  const f32 pos[3] = {t->position.x, t->position.y, t->position.z};
  f32 dp[3];
  // The steps are in metres, so "-" and "+" move a piece by 1 cm and "--" and "++" by 10 cm. The
  // rows only gather deltas here; the piece is moved after the last row is drawn.
  for (u32 i = 0; i < 3; ++i) dp[i] = number_row(kit, in, ids.pos[i], kPosLabels[i], kAxis[i], pos[i], 0.01f, 0.1f);
  section(kit, LITERAL("Rotation (deg)"));
  // The angles are worked out from the stored rotation each frame for display. The edit below
  // receives the pressed step, not these angles, so nothing is written back from the converted
  // values.
  v3 euler = tt_inspector_euler_deg(t->rotation);
  const f32 angles[3] = {euler.x, euler.y, euler.z};
  f32 dr[3];
  for (u32 i = 0; i < 3; ++i) dr[i] = number_row(kit, in, ids.rot[i], kRotLabels[i], kAxis[i], angles[i], 5, 15);
  // A stored scale of zero or less is shown as 1.00. This is the displayed value only; the edit
  // gets the step `ds`.
  f32 scale = p->user_scale > 0 ? p->user_scale : 1.0f;
  f32 ds = number_row(kit, in, ids.scale, LITERAL("Scale"), UIColor{244, 212, 108, 255}, scale, 0.1f, 0.25f);
  tt_tool_row_open(kit, ids.tint_row, 4, true);
  section(kit, LITERAL("Tint"));
  // -1 stands for no click, because 0 is a valid swatch index.
  i32 tint = -1;
  for (u32 i = 0; i < 8; ++i) {
    bool clicked = false;
    swatch(kit, in, i, tt_inspector_tint_color(i) == p->tint_rgba, &clicked);
    if (clicked) tint = (i32)i;
  }
  lay_close_element();
  // All edits wait until the rows are closed, so every row of this frame shows the piece as it was
  // on entry. In each line the edit call comes before `|| changed`; the other way round, an
  // earlier success would skip the later edits.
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
  // Runs before the component pointers are fetched, so the rows below show the piece as this call
  // leaves it.
  tt_inspector_chip_states(world, e);
  // Fetched anew rather than taken from the caller, because transform_rows may have edited the
  // piece in between. There is no null test: the caller comes here only after finding this
  // component on the piece.
  const TablePiece* p = (const TablePiece*)ecs_get(world, e, tt_table_piece_id(world));
  const CounterPiece* counter = (const CounterPiece*)ecs_get(world, e, tt_counter_piece_id(world));
  // Counter wins over die, and a piece that is neither gets the flip button, so exactly one of the
  // three controls is drawn in the flags row.
  const DiePiece* die = counter ? nullptr : (const DiePiece*)ecs_get(world, e, tt_die_piece_id(world));
  // The buttons only record what was asked for. The edits run at the end, after the last read
  // through `p`, `counter` and `die`.
  bool lock = false, flip = false, face = false;
  i32 value_step = 0, count_step = 0, state_step = 0, pill = -1;
  bool finish = false;
  const PanelIds& ids = panel_ids();
  tt_tool_row_open(kit, ids.flags_row, 4, true);
  lock = tt_ui_button(kit, in, ids.lock, p->locked ? "Locked: ON" : "Locked: OFF", p->locked != 0);
  if (counter) {
    if (tt_ui_button(kit, in, ids.state_m, "Val -", false)) value_step = -1;
    if (tt_ui_button(kit, in, ids.state_p, "Val +", false)) value_step = 1;
  } else if (die) {
    char label[32];
    format_textf(label, sizeof(label), "Face %/%", die->value, die->sides);
    face = tt_ui_button(kit, in, ids.die_face, label, false);  // the button copies its label
  } else {
    // Highlighted while the piece lies face down, so face up is the unmarked state.
    flip = tt_ui_button(kit, in, ids.flip, p->face_up ? "State: Up" : "State: Down", p->face_up == 0);
  }
  lay_close_element();
  // The index counts from 0 and is shown from 1: index 0 of 3 reads "States 1/3". A count of 0 or
  // 1 reads "States: 1" and hides the controls for stepping between states.
  u32 count = p->state_count, index = p->state_index;
  tt_tool_row_open(kit, ids.states_row, 4, true);
  char states[32];
  if (count < 2)
    format_textf(states, sizeof(states), "States: 1");
  else
    format_textf(states, sizeof(states), "States %/%", index + 1, count);
  tt_tool_text(kit, states, 10, 700, UIColor{168, 198, 224, 255});
  tt_tool_spacer(kit);
  // These two change how many states the piece has, while "Prev" and "Next" choose among them.
  // They stay visible at a count of 1, since that is where a second state is added.
  if (tt_ui_button(kit, in, ids.count_m, "Set-", false)) count_step = -1;
  if (tt_ui_button(kit, in, ids.count_p, "Set+", false)) count_step = 1;
  if (count > 1) {
    if (tt_ui_button(kit, in, ids.prev, "Prev", false)) state_step = -1;
    if (tt_ui_button(kit, in, ids.next, "Next", false)) state_step = 1;
  }
  lay_close_element();
  if (count > 1) {
    tt_tool_row_open(kit, ids.pills_row, 3, true);
    // The limit of 9 keeps the loop inside kPills and ids.pill. With 12 states the first nine get
    // a pill and the other three are left to "Prev" and "Next".
    for (u32 i = 0; i < count && i < 9; ++i)
      if (tt_ui_button(kit, in, ids.pill[i], kPills[i], i == index)) pill = (i32)i;
    lay_close_element();
  }
  if (p->kind == PIECE_KIND_CARD || p->kind == PIECE_KIND_DECK) {
    tt_tool_row_open(kit, ids.finish_row, 4, true);
    // The modulo keeps the label index inside kFinish, so a stored 4 reads as "Finish: Gloss".
    // Matte, the 0 case, is drawn without highlight.
    finish = tt_ui_button(kit, in, ids.finish, kFinish[p->card_finish % 3], p->card_finish % 3 != 0);
    panel_text(kit, p->card_landscape ? LITERAL("Landscape") : LITERAL("Portrait"), 10, 600, UIColor{174, 186, 204, 255});
    lay_close_element();
  }
  // From here on `p` is not read again, so an edit may change the piece's components without
  // upsetting the rows above. Each edit call again comes before `|| changed` so that none is
  // skipped.
  bool changed = false;
  if (lock) changed = tt_inspector_edit_lock(world, e) || changed;
  if (value_step) changed = tt_inspector_edit_counter(world, e, value_step) || changed;
  if (face) changed = tt_inspector_edit_die_face(world, e) || changed;
  if (flip) changed = tt_inspector_edit_flip(world, e) || changed;
  if (count_step) changed = tt_inspector_edit_state_count(world, run->meshes, e, count_step) || changed;
  if (state_step) changed = tt_inspector_edit_state_step(world, run->meshes, e, state_step) || changed;
  // The pill number is the zero-based state index itself, unlike the two step edits above, which
  // pass -1 or 1.
  if (pill >= 0) changed = tt_piece_set_state(world, run->meshes, e, (u32)pill) != 0 || changed;
  if (finish) changed = tt_inspector_edit_finish(world, run->renderer, e) || changed;
  return changed;
}

}  // namespace

// The entry for other panels. It hashes five ids and copies the label on every call, so the label
// needs to last only as long as the call.
f32 tt_inspector_number_row(TtUiKit* kit, const InputSnapshot* in, const char* row_id, const char* label,
                            UIColor label_color, f32 value, f32 small_step, f32 large_step) {
  return number_row(kit, in, number_row_ids(row_id), passing(label), label_color, value, small_step, large_step);
}

// Hashes the row and button ids per call, while `edit_id` goes on as a string because the field
// widget takes it in that form.
bool tt_inspector_text_row(TtUiKit* kit, const InputSnapshot* in, f32 frame_time, const char* row_id,
                           const char* edit_id, const char* button_id, const char* label, const char* placeholder,
                           UITextField* field) {
  return text_row(kit, in, frame_time, ui_id(row_id), edit_id, ui_id(button_id), passing(label), placeholder, field);
}

void tt_inspector_panel(TtUiKit* kit, const InputSnapshot* in, const TtInspectorPanelRun* run) {
  EcsWorld* world = kit ? kit->world : nullptr;
  TtInspectorState* s = tt_inspector_state(world);
  if (!s) return;
  // Comes before the panel_open test, so the bar stays on screen while the panel is closed. It may
  // also store a new mode, which the header buttons below then already show in the same frame.
  tt_gizmo_bar(kit, in, s);
  if (!s->panel_open) return;
  const TtToolBox box = {10, 10, 8, 10, 5, UIColor{16, 19, 25, 242}, 10, UIColor{242, 198, 86, 180}, 1};
  const PanelIds& ids = panel_ids();
  tt_tool_panel_open(kit, ids.panel, 264, &box, LAY_ATTACH_LEFT_TOP, UIVec2{16, 152});
  // The header row as tt_tool_header_open lays it out: the title, then a spacer before the buttons.
  tt_tool_row_open(kit, ids.header, 4, true);
  panel_text(kit, LITERAL("INSPECTOR (I)"), 11, 700, UIColor{248, 214, 110, 255});
  tt_tool_spacer(kit);
  static const char* const kModeLabels[3] = {"M", "R", "S"};
  static const u32 kModes[3] = {TT_GIZMO_MOVE, TT_GIZMO_ROTATE, TT_GIZMO_SCALE};
  // Clicks go into this copy while the highlights read s->gizmo_mode, so all three buttons of a
  // frame are drawn against the same mode. The labels, kModes and ids.mode share one order: move,
  // rotate, scale.
  u32 mode = s->gizmo_mode;
  // A click on the mode already active switches the gizmo off: "M" during TT_GIZMO_MOVE gives
  // TT_GIZMO_OFF, and "M" during any other mode gives TT_GIZMO_MOVE.
  for (u32 i = 0; i < 3; ++i)
    if (tt_ui_button(kit, in, ids.mode[i], kModeLabels[i], s->gizmo_mode == kModes[i]))
      mode = s->gizmo_mode == kModes[i] ? TT_GIZMO_OFF : kModes[i];
  // Only noted here, so the panel is still laid out in full with its elements balanced; it closes
  // from the next frame on.
  bool close = tt_ui_button(kit, in, ids.close, "X", false) != 0;
  lay_close_element();
  u64 e = s->selected;
  // The selection may outlive its piece, so the entity is tested for life before any component is
  // asked for. A selection of 0 means nothing is selected.
  TablePiece* p = e && ecs_is_alive(world, e) ? (TablePiece*)ecs_get(world, e, tt_table_piece_id(world)) : nullptr;
  u64 wt_id = ecs_component_register(world, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  WorldTransform* t = p ? (WorldTransform*)ecs_get(world, e, wt_id) : nullptr;
  bool changed = false;
  // Three outcomes: no living selection shows the hint, a living entity with both components gets
  // the rows, and one lacking either component leaves just the header.
  if (!e || !ecs_is_alive(world, e)) {
    panel_text(kit, LITERAL("Click any piece on the table to inspect & edit."), 11, 400, UIColor{214, 220, 232, 255});
  } else if (p && t) {
    char caption[64];
    format_textf(caption, sizeof(caption), "%  #%", tt_piece_kind_name(p->kind % 9), p->piece_id);
    tt_tool_text(kit, caption, 10, 600, UIColor{214, 220, 232, 255});
    // Text confirmations are held back until all rows are drawn, whereas transform_rows and
    // field_rows apply their own edits before they return.
    bool name = text_row(kit, in, run->frame_time, ids.name_row, "InsNameEdit", ids.name_set, LITERAL("Name"),
                         "Piece name...", &s->name_field);
    // `p` and `t` are not used after this call, since its edits may change the piece; field_rows
    // looks its components up again.
    changed = transform_rows(kit, in, run, world, e, p, t) || changed;
    changed = field_rows(kit, in, run, world, e) || changed;
    bool tags = text_row(kit, in, run->frame_time, ids.tags_row, "InsTagsEdit", ids.tags_set, LITERAL("Tags"),
                         "tag1, tag2...", &s->tags_field);
    bool notes = text_row(kit, in, run->frame_time, ids.notes_row, "InsNotesEdit", ids.notes_set, LITERAL("Notes"),
                          "Custom piece notes...", &s->notes_field);
    // The whole field is passed with its length, so confirming an emptied field sends a text of
    // length 0.
    if (name)
      changed = tt_inspector_edit_text(world, e, TT_INSPECT_NAME, s->name_field.text, (u32)s->name_field.length) || changed;
    if (tags)
      changed = tt_inspector_edit_text(world, e, TT_INSPECT_TAGS, s->tags_field.text, (u32)s->tags_field.length) || changed;
    if (notes)
      changed = tt_inspector_edit_text(world, e, TT_INSPECT_NOTES, s->notes_field.text, (u32)s->notes_field.length) || changed;
  }
  lay_close_element();
  // Written back even without a click, in which case it restores the value the gizmo bar left.
  s->gizmo_mode = mode;
  if (close) s->panel_open = 0;
  // One commit covers every edit of the frame. The entity is tested again because the edits ran
  // after the first test.
  if (changed && ecs_is_alive(world, e)) tt_inspector_commit(s, world, run->history_pieces);
}

// Can be called without the panel. While the gizmo is off nothing is drawn, so this bar can change
// the mode or end it but cannot turn it on.
void tt_gizmo_bar(TtUiKit* kit, const InputSnapshot* in, TtInspectorState* s) {
  if (!s || s->gizmo_mode == TT_GIZMO_OFF) return;
  const PanelIds& ids = panel_ids();
  UIElementDesc d = {};
  d.id = ids.bar;
  d.layout_direction = LAY_LEFT_TO_RIGHT;
  d.width = UISizingAxis{0, 0, LAY_SIZING_FIT};
  d.height = UISizingAxis{0, 0, LAY_SIZING_FIT};
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  const TtToolBox box = {9, 9, 5, 5, 5, UIColor{18, 21, 27, 238}, 9, UIColor{242, 198, 86, 185}, 1};
  tt_tool_box_apply(&d, &box);
  // Floats on the root, so it takes no room from other elements: its top centre is pinned to the
  // root's top centre and moved down by 54.
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_CENTER_TOP;
  d.floating.offset = UIVec2{0, 54};
  lay_open_element();
  tt_ui_open(kit, &d);
  panel_text(kit, LITERAL("GIZMO (G):"), 11, 700, UIColor{248, 214, 110, 255});
  // Collected in a copy so that the highlights and the hint below agree on one mode for the frame.
  // Here a click on the active mode keeps it; "Off" is the way out, unlike in the panel's header.
  u32 mode = s->gizmo_mode;
  if (tt_ui_button(kit, in, ids.bar_move, "Move", s->gizmo_mode == TT_GIZMO_MOVE)) mode = TT_GIZMO_MOVE;
  if (tt_ui_button(kit, in, ids.bar_rotate, "Rotate", s->gizmo_mode == TT_GIZMO_ROTATE)) mode = TT_GIZMO_ROTATE;
  if (tt_ui_button(kit, in, ids.bar_scale, "Scale", s->gizmo_mode == TT_GIZMO_SCALE)) mode = TT_GIZMO_SCALE;
  if (tt_ui_button(kit, in, ids.bar_off, "Off", false)) mode = TT_GIZMO_OFF;
  char hint[64];
  tt_gizmo_bar_hint(s, hint, sizeof(hint));
  tt_tool_text(kit, hint, 10, 400, UIColor{174, 184, 200, 255});
  lay_close_element();
  s->gizmo_mode = mode;
}
