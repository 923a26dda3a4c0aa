// The table tools' messages from other players: any bytes as a sequence of draw, ping, chat and
// rules messages received by a host from any connection. Every field must come out in its range
// (seats, the no-seat ping of a connection without one included, inks, point counts, finite
// points, note lines), relays never go back to the sender, and the tools' document block written
// afterwards must parse as JSON.
#include "tabletop/tt_table_tools.h"

#include "fuzz_tt_world.h"

namespace {

struct Sent {
  u32 count;
  u32 back_to_sender;
  u32 from;
};
Sent g_sent;

void count_send(void* user, u32 target, u32 kind, const void* payload, u32 size) {
  (void)user;
  (void)kind;
  (void)payload;
  (void)size;
  g_sent.count++;
  if (target == g_sent.from) g_sent.back_to_sender++;
}

void check(TtToolsState* t) {
  if (t->stroke_count > TT_STROKE_MAX) __builtin_trap();
  for (u32 i = 0; i < t->stroke_count; ++i) {
    const TtStroke* s = &t->strokes[i];
    if (s->count < 2 || s->count > TT_STROKE_POINTS || s->seat > 3 || s->color > 6 || s->id == 0) __builtin_trap();
    for (u32 k = 0; k < s->count; ++k)
      if (!isfinite(s->points[k][0]) || !isfinite(s->points[k][1])) __builtin_trap();
  }
  for (u32 i = 0; i < TT_PING_MAX; ++i) {
    const TtPing* p = &t->pings[i];
    if (p->active && (p->seat > TT_TOOLS_NO_SEAT || !isfinite(p->position.x) || !isfinite(p->position.y) ||
                      !isfinite(p->position.z)))
      __builtin_trap();
  }
  if (t->rules_note->count > TT_NOTE_LINES) __builtin_trap();
  for (u32 i = 0; i < t->rules_note->count; ++i)
    if (t->rules_note->lines[i].len > TT_NOTE_LINE_CHARS) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  TtFuzzWorld* l = tt_fuzz_world();
  TtToolsState* t = tt_tools_init(l->w, nullptr);
  tt_strokes_clear_seat(t, -1);
  TtToolsLink link = {};
  link.running = 1;
  link.slot_in_use = 0xFF;
  link.slot_local = 1;
  for (u32 i = 0; i < TT_TOOLS_PEER_SLOTS; ++i) link.slot_seat[i] = i * 3;  // seats beyond 3 too
  link.send = count_send;
  size_t at = 0;
  while (at + 2 <= size) {
    u32 kind = data[at] & 3u, connection = data[at + 1] & 15u;
    at += 2;
    static const u32 kSizes[4] = {sizeof(TtToolDrawMsg), sizeof(TtToolPingMsg), sizeof(TtToolChatMsg),
                                  sizeof(TtToolRulesMsg)};
    u8 payload[sizeof(TtToolRulesMsg)] = {};
    size_t n = size - at < kSizes[kind] ? size - at : kSizes[kind];
    memcpy(payload, data + at, n);
    at += n;
    g_sent.from = connection;
    g_sent.back_to_sender = 0;
    if (kind == TT_TOOL_MSG_DRAW) tt_tools_receive_draw(&link, l->w, (const TtToolDrawMsg*)payload, connection);
    if (kind == TT_TOOL_MSG_PING) tt_tools_receive_ping(&link, l->w, (const TtToolPingMsg*)payload, connection);
    if (kind == TT_TOOL_MSG_CHAT) tt_net_relay_chat(&link, (const TtToolChatMsg*)payload, connection);
    if (kind == TT_TOOL_MSG_RULES) tt_tools_receive_rules(&link, l->w, (const TtToolRulesMsg*)payload, connection);
    if (g_sent.back_to_sender) __builtin_trap();
    check(t);
  }
  TtScriptEvent drop[64];
  while (tt_script_events_take(l->w, drop, 64)) {
  }
  Arena* temp = tctx_scratch_arena(nullptr);
  TempScope scope;
  temp_scope_begin(&scope, temp);
  Allocator alloc;
  arena_allocator(&alloc, temp);
  StringBuilder sb;
  sb_create(&sb, 4096, &alloc);
  sb_append_cstr(&sb, "{\"schemaVersion\":2");
  tt_tools_write_json(&sb, l->w);
  sb_append_char(&sb, '}');
  TtJsonValue root = tt_json_parse_text(sb.data, &alloc);
  if (root.kind != TT_JSON_OBJECT) __builtin_trap();
  const TtJsonValue* drawings = tt_json_find(&root, "drawings");
  if (!drawings || drawings->kind != TT_JSON_ARRAY || drawings->count != t->stroke_count) __builtin_trap();
  temp_scope_end(&scope);
  return 0;
}
