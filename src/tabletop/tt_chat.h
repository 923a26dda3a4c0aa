// The table chat: a feed of the last 32 lines from the local player, the room and table scripts;
// lines from others show as a toast. Not saved with the table.
#pragma once

#include "engine/ecs/ecs.h"
#include "lib/base/base_types.h"

// The three quick emotes: their labels and the texts they send.
extern const char* const TT_CHAT_QUICK_LABELS[3];
extern const char* const TT_CHAT_QUICK_TEXTS[3];
enum : u32 { TT_CHAT_INPUT_MAX = 120, TT_CHAT_FEED_SHOWN = 7 };

// Appends a line: an empty text posts nothing; a full feed drops its oldest line; an empty name
// becomes the seat's name; name cut to 31 characters, text to 127. Counts an unread line while the
// chat is closed; with `toast` shows "[name] text".
void tt_chat_post(EcsWorld* world, u32 seat, const char* name, const char* text, bool toast);
// The local player's line from the viewer's seat: posted without a toast, queued for the room and
// for the scripts. `name` is the seat's player name (null or empty: the seat's name).
void tt_chat_send(EcsWorld* world, const char* text, const char* name);
// What the chat input sends for its text: the first 120 characters (whole code points), nothing
// for an empty field; returns false when nothing was sent.
bool tt_chat_send_input(EcsWorld* world, const char* text, u32 length, const char* name);
// The first feed line the panel shows (the last seven lines).
u32 tt_chat_first_shown(u32 count);
