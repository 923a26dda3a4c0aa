// The table chat's feed and the local player's send.
#include "tabletop/tt_chat.h"

#include "tabletop/tabletop.h"
#include "tabletop/tt_table_tools.h"

#include <string.h>

// Keeps the chat feed and gives the local player two ways to send. Control narrows towards
// tt_chat_post: tt_chat_send_input cuts the typed text and calls tt_chat_send, which picks the
// seat, posts the line and then fills the outbox and informs the scripts. The feed and outbox live
// in the world's tools state; without it, posting and sending do nothing.
const char* const TT_CHAT_QUICK_LABELS[3] = {"GLHF!", "Ready!", "Nice roll!"};
const char* const TT_CHAT_QUICK_TEXTS[3] = {"Good luck, have fun!", "Ready for the next round!", "Nice roll!"};

namespace {

// Zeroing the whole buffer supplies the terminator, so capacity must be at least max + 1.
void set_cut(char* out, u32 capacity, u32* out_len, const char* text, u32 max) {
  u32 n = (u32)strnlen(text, max);
  memset(out, 0, capacity);
  memcpy(out, text, n);
  *out_len = n;
}

}  // namespace

void tt_chat_post(EcsWorld* world, u32 seat, const char* name, const char* text, bool toast) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !text || !text[0]) return;
  if (t->chat_count == TT_CHAT_LINES) {
    // Shifting down keeps the array ordered oldest to newest, with the free slot at the end.
    memmove(&t->chat_lines[0], &t->chat_lines[1], sizeof(TtChatLine) * (TT_CHAT_LINES - 1));
    t->chat_count--;
  }
  if (!name || !name[0]) name = tt_seat_name(seat & 3u);
  TtChatLine* line = &t->chat_lines[t->chat_count++];
  line->seat = seat & 3u;
  set_cut(line->name.value, sizeof(line->name.value), &line->name.len, name, 31);
  set_cut(line->text.value, sizeof(line->text.value), &line->text.len, text, 127);
  if (!t->chat_open) t->chat_unread++;
  if (toast) {
    char message[300];
    // The toast shows the cut name but takes the text as passed, before the 127-character cut.
    format_textf(message, sizeof(message), "[%] %", line->name.value, text);
    tt_hud_toast(world, message);
  }
}

void tt_chat_send(EcsWorld* world, const char* text, const char* name) {
  TtToolsState* t = tt_tools_state(world);
  if (!t || !text || !text[0]) return;
  const TableTurns* turns = tt_table_turns_find(world);
  u32 seat = turns ? (turns->view_seat & 3u) : 0u;
  if (!name || !name[0]) name = tt_seat_name(seat);
  tt_chat_post(world, seat, name, text, false);
  TtChatOutbox* out = &t->chat_outbox;
  out->pending = 1;
  out->seat = seat;
  set_cut(out->name.value, sizeof(out->name.value), &out->name.len, name, 31);
  set_cut(out->text.value, sizeof(out->text.value), &out->text.len, text, 127);
  tt_script_push_chat(world, seat, out->name.value, out->text.value);
}

bool tt_chat_send_input(EcsWorld* world, const char* text, u32 length, const char* name) {
  if (!text || length == 0) return false;
  // Characters, not bytes: the cut lands after the 120th code point.
  u32 chars = 0, at = 0;
  while (at < length && chars < TT_CHAT_INPUT_MAX) {
    at++;
    while (at < length && ((u8)text[at] & 0xC0) == 0x80) at++;
    chars++;
  }
  u32 n = at;
  char line[TT_CHAT_INPUT_MAX * 4 + 1];
  memcpy(line, text, n);
  line[n] = 0;
  // A text starting with a NUL is empty to tt_chat_send, so it is reported as not sent.
  if (!line[0]) return false;
  tt_chat_send(world, line, name);
  return true;
}

u32 tt_chat_first_shown(u32 count) { return count > TT_CHAT_FEED_SHOWN ? count - TT_CHAT_FEED_SHOWN : 0; }
