// The table chat's panel: the feed's last seven lines in the seats' colours, the quick emotes and
// the input line with Send. Main lane, inside the UI frame.
#pragma once

#include "tabletop/ui/tt_ui_kit.h"

// Draws the panel while the chat is open; "X" closes it, an emote or Send (or Enter in the
// focused field) sends through the chat.
void tt_chat_panel(TtUiKit* kit, const InputSnapshot* input, f32 frame_time);
