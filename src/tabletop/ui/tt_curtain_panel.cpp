// The ping tags and the hot-seat curtain.
#include "tabletop/ui/tt_curtain_panel.h"

#include <string.h>

#include "lib/base/base_format.h"
#include "tabletop/tt_curtain.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_tool_panels.h"

// Draws two overlays straight onto the layout root: small labels that follow pings on the table,
// and a near-opaque cover shown while the device changes hands. tt_hotseat_curtain is the
// per-frame entry; it draws the labels first through tt_ping_tags, then adds the cover only while
// curtain_up is set. Both read the shared TtToolsState of the kit's world and draw nothing without
// it. The labels also need a camera, whose projection gives each one its screen position.
void tt_ping_tags(TtUiKit* kit, const Camera* camera, f32 width, f32 height) {
  TtToolsState* t = kit ? tt_tools_state(kit->world) : nullptr;
  if (!t || !camera) return;
  for (u32 i = 0; i < TT_PING_MAX; i++) {
    const TtPing* p = &t->pings[i];
    f32 at[2];
    if (!p->active || !tt_world_to_screen_inset(camera, v3{p->position.x, 0.148f, p->position.z}, width, height, at))
      continue;
    UIColor seat = tt_tool_seat_color(kit->world, p->seat, 240);
    UIElementDesc d = {};
    d.id = ui_idi("PingTag", i);
    d.child_alignment_y = LAY_ALIGN_Y_CENTER;
    const TtToolBox box = {8, 8, 3, 3, 0, UIColor{14, 18, 24, 232}, 6, seat, 2};
    tt_tool_box_apply(&d, &box);
    d.floating.attach_to = LAY_ATTACH_TO_ROOT;
    d.floating.element_attach_point = LAY_ATTACH_CENTER_CENTER;
    d.floating.parent_attach_point = LAY_ATTACH_LEFT_TOP;
    d.floating.offset = UIVec2{at[0], at[1]};
    lay_open_element();
    tt_ui_open(kit, &d);
    char text[32];
    tt_ping_tag_text(text, sizeof(text), p->seat);
    tt_tool_text(kit, text, 11, 700, seat);
    lay_close_element();
  }
}

void tt_hotseat_curtain(TtUiKit* kit, const Camera* camera, f32 width, f32 height, const InputSnapshot* in) {
  TtToolsState* t = kit ? tt_tools_state(kit->world) : nullptr;
  if (!t) return;
  tt_ping_tags(kit, camera, width, height);
  if (!t->curtain_up) return;
  // The mask keeps the seat within 0 to 3 whatever the state holds, so the label, the colour and
  // the text all use the same seat.
  u32 s = t->curtain_seat & 3u;
  char label[64];
  tt_tool_seat_label(kit->world, s, label, sizeof(label));
  // The kit scales sizes by the UI scale: the cover is given in unscaled units so it is the view.
  f32 scale = kit->access && kit->access->ui_scale > 0 ? kit->access->ui_scale : 1.0f;
  UIElementDesc d = {};
  d.id = ui_id("HotseatCurtain");
  d.layout_direction = LAY_TOP_TO_BOTTOM;
  // At a UI scale of 1.5 a view 1920 wide gives 1280 units here, which the kit scales back to
  // 1920.
  d.width = UISizingAxis{width / scale, width / scale, LAY_SIZING_FIXED};
  d.height = UISizingAxis{height / scale, height / scale, LAY_SIZING_FIXED};
  d.child_alignment_x = LAY_ALIGN_X_CENTER;
  d.child_alignment_y = LAY_ALIGN_Y_CENTER;
  d.background_color = UIColor{10, 13, 18, 248};
  d.floating.attach_to = LAY_ATTACH_TO_ROOT;
  lay_open_element();
  tt_ui_open(kit, &d);
  UIColor seat = tt_tool_seat_color(kit->world, s, 255);
  UIElementDesc card = {};
  card.id = ui_id("HotseatCard");
  card.layout_direction = LAY_TOP_TO_BOTTOM;
  card.width = UISizingAxis{390, 390, LAY_SIZING_FIXED};
  card.child_alignment_x = LAY_ALIGN_X_CENTER;
  const TtToolBox box = {24, 24, 22, 22, 12, UIColor{20, 25, 34, 252}, 14, seat, 2};
  tt_tool_box_apply(&card, &box);
  lay_open_element();
  tt_ui_open(kit, &card);
  tt_tool_text(kit, "HOTSEAT PASS-AND-PLAY", 11, 700, seat);
  char line[128];
  format_textf(line, sizeof(line), "PASS TO %", label);
  tt_tool_text(kit, line, 26, 700, UIColor{246, 248, 252, 255});
  tt_tool_text(kit, "All private hands are hidden while passing the device.", 13, 400, UIColor{184, 196, 214, 255});
  format_textf(line, sizeof(line), "I am % \xe2\x80\x94 Ready", label);
  // The line buffer is a local that ends with this call, so the button gets a copy in frame
  // storage.
  bool ready = tt_ui_icon_button(kit, in, "BtnHotseatReady", ui_frame_strdup(line, strlen(line)), true) != 0;
  lay_close_element();
  lay_close_element();
  // The click is acted on after both elements are closed, so the layout stays balanced and this
  // frame still shows the whole curtain.
  if (ready) tt_hotseat_ready(kit->world);
}
