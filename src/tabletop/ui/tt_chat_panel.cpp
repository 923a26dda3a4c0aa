// The table chat's panel.
#include "tabletop/ui/tt_chat_panel.h"

#include <string.h>

#include "engine/ecs/ecs_resources.h"
#include "lib/base/base_format.h"
#include "tabletop/tabletop.h"
#include "tabletop/tt_chat.h"
#include "tabletop/tt_table_tools.h"
#include "tabletop/ui/tt_tool_panels.h"

namespace {

// The viewer's player name from the room, empty when the seat has none (the chat then uses the
// seat's name).
void viewer_name(EcsWorld* world, char out[40]) {
  out[0] = 0;
  const TableTurns* turns = tt_table_turns_find(world);
  // The mask keeps the seat within 0..3, as it indexes the names below.
  u32 seat = turns ? turns->view_seat & 3u : 0u;
  // Index 0 means there is no such resource, and the name then stays empty.
  u32 index = ecs_resource_find(world, "TtPlayerNames");
  const TtPlayerNames* names = index ? (const TtPlayerNames*)ecs_resource_get(world, index) : nullptr;
  if (!names || names->seat_names[seat].length == 0) return;
  // At most 32 bytes are copied and the terminator is added here, so the result fits the 40 bytes
  // of out.
  u32 n = names->seat_names[seat].length < 32 ? names->seat_names[seat].length : 32u;
  memcpy(out, names->seat_names[seat].text, n);
  out[n] = 0;
}

void feed(TtUiKit* kit, const TtToolsState* t) {
  const TtToolBox box = {6, 6, 5, 5, 4, UIColor{12, 14, 19, 210}, 6, UIColor{}, 0};
  tt_tool_body_open(kit, ui_id("ChatFeed"), 142, &box);
  if (t->chat_count == 0)
    tt_tool_text(kit, "No messages yet. Say hi or use a quick emote!", 11, 400, UIColor{138, 148, 164, 255});
  // Skips the older lines. The row ids use the line's index in the whole feed, not its place on
  // screen.
  for (u32 i = tt_chat_first_shown(t->chat_count); i < t->chat_count; i++) {
    const TtChatLine* line = &t->chat_lines[i];
    tt_tool_row_open(kit, ui_idi("ChatRow", i), 5, false);
    char name[48];
    format_textf(name, sizeof(name), "%:", line->name.value);
    tt_tool_text(kit, name, 11, 700, tt_tool_seat_color(kit->world, line->seat, 255));
    tt_tool_text(kit, line->text.value, 11, 400, UIColor{230, 236, 246, 255});
    lay_close_element();
  }
  lay_close_element();
}

}  // namespace

void tt_chat_panel(TtUiKit* kit, const InputSnapshot* in, f32 frame_time) {
  TtToolsState* t = kit ? tt_tools_state(kit->world) : nullptr;
  if (!t || !t->chat_open) return;
  EcsWorld* world = kit->world;
  const TtToolBox box = {10, 10, 8, 9, 5, UIColor{16, 19, 25, 240}, 10, UIColor{120, 180, 160, 170}, 1};
  tt_tool_panel_open(kit, ui_id("ChatPanel"), 336, &box, LAY_ATTACH_LEFT_BOTTOM, UIVec2{16, -54});
  tt_tool_header_open(kit, "ChatHdr", "TABLE CHAT (T)", 11, UIColor{236, 240, 248, 255});
  // The click is kept and applied at the end, so the panel is still drawn complete in the frame
  // that closes it.
  bool close = tt_ui_button(kit, in, ui_id("BtnChatClose"), "X", false) != 0;
  lay_close_element();
  // Drawn before the buttons are handled, so a message sent in this frame shows up in the next
  // one.
  feed(kit, t);
  char name[40];
  viewer_name(world, name);
  tt_tool_row_open(kit, ui_id("ChatQuickRow"), 4, false);
  static const char* const kIds[3] = {"BtnChatQuick0", "BtnChatQuick1", "BtnChatQuick2"};
  // The ids come from a fixed table and not from the labels, so a label can change without
  // changing its button's id.
  for (u32 i = 0; i < 3; i++)
    if (tt_ui_button(kit, in, ui_id(kIds[i]), TT_CHAT_QUICK_LABELS[i], false)) tt_chat_send(world, TT_CHAT_QUICK_TEXTS[i], name);
  lay_close_element();
  tt_tool_row_open(kit, ui_id("ChatInputRow"), 5, true);
  bool enter = tt_tool_field(kit, in, frame_time, &t->chat_field, "ChatField", "Type a message...");
  bool send = tt_ui_button(kit, in, ui_id("BtnChatSend"), "Send", true) != 0;
  lay_close_element();
  lay_close_element();
  // Send and Enter in the same frame send once. The field is emptied only if the chat took the
  // message; otherwise the text stays for the player to correct.
  if ((send || enter) && tt_chat_send_input(world, t->chat_field.text, (u32)t->chat_field.length, name))
    ui_text_field_set_text(&t->chat_field, "", 0);
  if (close) t->chat_open = 0;
}
