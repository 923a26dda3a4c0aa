// The table script's panels drawn through the game's UI kit.
#include "tabletop/ui/tt_script_panel.h"

#include <string.h>

#include "engine/rendering/renderer_camera.h"
#include "lib/base/base_format.h"
#include "os/core/os_thread_context.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_json.h"

namespace {

// Draws the panels recorded on the script bridge and sends button presses back to the script as
// JSON events. The HUD function filters the panels by viewing seat, places them above their piece
// or in the bottom-right stack, and starts the node walk at index 0. Nodes lie in one flat array
// where a group's descendants follow it up to its end index, so the recursive drawer returns the
// index at which its caller goes on. A pressed button becomes a uiClick event queued on the same
// bridge.
const UIColor kPieceBackground = {16, 20, 28, 228};
const UIColor kPieceBorder = {120, 210, 176, 195};
const UIColor kText = {255, 255, 255, 255};

// The point a piece panel's bottom centre sits on, in window pixels; false when the panel is not
// drawn for the viewer (a gone or hidden piece, or one in another seat's hand).
bool piece_anchor(EcsWorld* w, u64 target, const Camera* camera, f32 width, f32 height, u32 seat, f32 out[2]) {
  if (!camera || !target || !ecs_is_alive(w, target)) return false;
  u64 wt_id = ecs_component_register(w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  const WorldTransform* t = (const WorldTransform*)ecs_get(w, target, wt_id);
  const TablePiece* p = (const TablePiece*)ecs_get(w, target, tt_table_piece_id(w));
  if (!t || !p || p->hidden) return false;
  // hand holds the seat plus one, with 0 for a piece in no hand: seat 2 sees panels on pieces
  // whose hand is 0 or 3.
  if (p->hand != 0 && p->hand != seat + 1) return false;
  // The anchor lies 0.032 above the piece's full height: a piece at y 0.5 with half_height 0.1
  // gives 0.732.
  v3 top = v3{t->position.x, t->position.y + 0.032f + 2.0f * p->half_height, t->position.z};
  camera_world_to_screen(&camera->view_proj, top, width, height, out);
  return true;
}

}  // namespace

// Builds the event in scratch memory and copies it out before the scope ends. Both ids go through
// the JSON string writer, so a quote inside one cannot end the string early. Returns the length
// without the terminator, or 0 with an empty out when the text does not fit; a partial event is
// not written.
u32 tt_script_ui_click_event(char* out, u32 capacity, const char* panel_id, const char* control_id, u32 seat) {
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  StringBuilder sb;
  sb_create(&sb, 512, &alloc);
  sb_append_cstr(&sb, "{\"type\":\"uiClick\",\"panelId\":");
  tt_json_write_string(&sb, panel_id);
  sb_append_cstr(&sb, ",\"controlId\":");
  tt_json_write_string(&sb, control_id);
  sb_append_cstr(&sb, ",\"seat\":");
  sb_append_u32(&sb, seat);
  sb_append_char(&sb, '}');
  // Strictly less than capacity, which leaves a byte for the terminator.
  u32 n = sb.length < capacity ? (u32)sb.length : 0;
  if (n) memcpy(out, sb.data, n);
  if (capacity) out[n < capacity ? n : capacity - 1] = 0;
  temp_scope_end(&scope);
  return n;
}

u32 tt_script_ui_click(TableScriptBridge* b, const ScriptPanel* panel, u32 node, u32 panel_index, TtUiKit* kit,
                       const InputSnapshot* input, u32 seat) {
  // An index past the nodes returns node_count, which also ends a caller's child loop.
  if (node >= panel->node_count) return panel->node_count;
  const ScriptNode* n = &panel->nodes[node];
  if (n->group) {
    UIElementDesc d = {};
    // Offsetting by panel keeps group ids apart: node 0 of panel 1 gets TT_SCRIPT_PANEL_NODES, one
    // past the highest index a full panel 0 uses.
    d.id = ui_idi("ScriptGroup", node + TT_SCRIPT_PANEL_NODES * panel_index);
    d.layout_direction = n->group == 1 ? LAY_TOP_TO_BOTTOM : LAY_LEFT_TO_RIGHT;
    d.child_gap = 5;
    lay_open_element();
    tt_ui_open(kit, &d);
    u32 end = n->end <= panel->node_count ? n->end : panel->node_count;
    // Each call returns the index after the child's whole subtree, so grandchildren are not drawn
    // twice. With this group at 0 ending at 4 and a nested group at 1 ending at 3, the loop visits
    // 1, then 3, then stops.
    for (u32 child = node + 1; child < end;) child = tt_script_ui_click(b, panel, child, panel_index, kit, input, seat);
    lay_close_element();
    // An end at or before the group itself would send the caller backwards or round for good; node
    // + 1 keeps the walk moving forward.
    return end > node ? end : node + 1;
  }
  if (n->is_button) {
    char id[48];
    format_textf(id, sizeof(id), "TtScriptBtn%_%", panel_index, n->leaf_index);
    const char* label = ui_frame_strdup(n->text.value, n->text.len);
    if (tt_ui_icon_button(kit, input, id, label, false)) {
      char event[512];
      u32 len = tt_script_ui_click_event(event, sizeof(event), panel->id.value, n->id.value, seat);
      tt_script_queue(b, event, len);
    }
  } else if (n->text.len) {
    TtTextStyle in = {};
    in.size = 14;
    in.color = kText;
    TtTextStyle style;
    tt_ui_text_style_scaled(kit, &style, &in);
    tt_ui_text(String{ui_frame_strdup(n->text.value, n->text.len), n->text.len}, &style);
  }
  return node + 1;
}

void tt_script_hud(TtUiKit* kit, const InputSnapshot* input, const Camera* camera, f32 width, f32 height) {
  EcsWorld* w = kit ? kit->world : nullptr;
  TableScriptBridge* b = w ? tt_script_bridge_find(w) : nullptr;
  if (!b || b->panel_count == 0) return;
  const TableHudState* hud = tt_table_hud_find(w);
  if (hud && hud->hide_panels) return;
  const TableTurns* turns = tt_table_turns_find(w);
  u32 seat = turns ? turns->view_seat : 0;
  f32 stack = (f32)TT_SCRIPT_HUD_STACK_START;
  for (u32 i = 0; i < b->panel_count && i < TT_SCRIPT_PANEL_MAX; ++i) {
    const ScriptPanel* panel = &b->panels[i];
    // seats is a bit mask: 5 shows the panel to seats 0 and 2. The range test must precede the
    // shift, which is undefined for a seat of 32 or more.
    if (seat > 3 || !(panel->seats & (1u << seat)) || panel->node_count == 0) continue;
    UIElementDesc d = {};
    d.id = ui_idi("TableScriptHud", i);
    d.layout_direction = LAY_TOP_TO_BOTTOM;
    d.child_gap = 5;
    d.floating.attach_to = LAY_ATTACH_TO_ROOT;
    if (panel->target) {
      f32 at[2];
      // Skipping here is fine for the layout because no element has been opened yet.
      if (!piece_anchor(w, panel->target, camera, width, height, seat, at)) continue;
      d.floating.element_attach_point = LAY_ATTACH_CENTER_BOTTOM;
      d.floating.parent_attach_point = LAY_ATTACH_LEFT_TOP;
      d.floating.offset = UIVec2{at[0], at[1]};
      d.padding_left = d.padding_right = 7;
      d.padding_top = d.padding_bottom = 5;
      d.background_color = kPieceBackground;
      d.corner_radius = UICornerRadii{7, 7, 7, 7};
      d.border_left = d.border_right = d.border_top = d.border_bottom = 1;
      d.border_color = kPieceBorder;
    } else {
      d.floating.element_attach_point = d.floating.parent_attach_point = LAY_ATTACH_RIGHT_BOTTOM;
      d.floating.offset = UIVec2{-16, -stack};
      // The height is estimated from the node count, groups included, not measured. Three nodes
      // add 3 * 37 + 8 = 119, so after a first panel at 52 the next one sits at 171.
      stack += (f32)(panel->node_count * TT_SCRIPT_HUD_NODE_STEP + TT_SCRIPT_HUD_PANEL_GAP);
    }
    lay_open_element();
    tt_ui_open(kit, &d);
    // Node 0 is the root: nodes beyond its end index are not drawn, so a panel with several
    // controls needs a group there.
    tt_script_ui_click(b, panel, 0, i, kit, input, seat);
    lay_close_element();
  }
}
