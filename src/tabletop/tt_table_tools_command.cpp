// The console's "tools" command: drawing, erasing, pinging, chat, notes, the picker, scores, the
// clock and the panels, each through the same calls the pointer and the panels make.
#include "tabletop/tabletop.h"
#include "tabletop/tt_chat.h"
#include "tabletop/tt_draw.h"
#include "tabletop/tt_notebook.h"
#include "tabletop/tt_picker.h"
#include "tabletop/tt_score.h"
#include "tabletop/tt_table_tools.h"

#include "engine/commands/commands_registry.h"

#include <math.h>
#include <string.h>

namespace {

// Reads one line of console text as a verb with arguments and carries it out on the table tools.
// The small parsers walk a cursor over the text without changing it. tt_tools_command_run reports
// success by its return value and any text through `msg`, which can be filled on success too, as
// for a status or an erase that hit nothing. tt_tools_command then turns that pair into log lines
// and a console failure. Names are matched by position in short lists, so the order of a list
// fixes the numbers that are stored.
const char* skip_blanks(const char* a) {
  while (*a == ' ' || *a == '\t') ++a;
  return a;
}

// The next word into `out` (cut to its size); the text after it.
const char* word(const char* a, char* out, u32 size) {
  a = skip_blanks(a);
  u32 n = 0;
  while (*a && *a != ' ' && *a != '\t' && *a != '\r' && *a != '\n') {
    // One byte is kept for the closing NUL, and the cursor still passes the whole word: in a
    // 16-byte buffer a 20-letter word leaves 15 letters, and the next call starts after all 20.
    if (n + 1 < size) out[n++] = *a;
    ++a;
  }
  out[n] = 0;
  return a;
}

// Numbers to the end of the text; false when a word is not a finite number.
bool numbers(const char* a, f32* out, u32 max, u32* count) {
  *count = 0;
  char w[64];
  for (;;) {
    a = word(a, w, sizeof(w));
    // word() stops at a line end without stepping over it, so the numbers end at the first
    // newline. No numbers at all is a success with a count of 0; callers check the count.
    if (!w[0]) return true;
    f32 v;
    if (!cstr_parse_float(w, &v) || !isfinite(v) || *count == max) return false;
    out[(*count)++] = v;
  }
}

i32 index_of(const char* name, const char* const* names, u32 count) {
  for (u32 i = 0; i < count; ++i)
    if (strcmp(name, names[i]) == 0) return (i32)i;
  return -1;
}

// The rest of the line without its trailing blanks.
void rest(const char* a, char* out, u32 size) {
  a = skip_blanks(a);
  u32 n = (u32)strlen(a);
  while (n && (a[n - 1] == ' ' || a[n - 1] == '\r' || a[n - 1] == '\n')) --n;
  if (n >= size) n = size - 1;
  memcpy(out, a, n);
  out[n] = 0;
}

bool draw(EcsWorld* world, const char* a, char* msg, u32 size) {
  static const char* const kinds[4] = {"pen", "line", "arrow", "circle"};
  char kind_name[16], ink_text[16];
  a = word(a, kind_name, sizeof(kind_name));
  a = word(a, ink_text, sizeof(ink_text));
  i32 kind = index_of(kind_name, kinds, 4);
  u32 ink = 0;
  f32 v[128];
  u32 n = 0;
  // Coordinates come in pairs and a stroke needs two points, so the count must be even and at
  // least 4; the 128 values allow 64 pairs.
  if (kind < 0 || !cstr_parse_uint(ink_text, &ink) || ink > 6 || !numbers(a, v, 128, &n) || n < 4 || (n & 1)) {
    format_textf(msg, size, "tools draw: expected <pen|line|arrow|circle> <ink 0-6> x z x z ...");
    return false;
  }
  TtStroke s = {};
  // The position in `kinds` plus one is the stored kind, pen 1 to circle 4, so reordering the
  // names would change what is drawn.
  s.kind = (u32)kind + 1;
  s.seat = tt_tools_own_seat(world);
  if (s.seat == TT_TOOLS_NO_SEAT) {
    format_textf(msg, size, "tools draw: no seat in this room; nothing drawn");
    return false;
  }
  s.color = ink;
  for (u32 i = 0; i < n / 2; ++i) {
    f32 x = v[2 * i], z = v[2 * i + 1];
    tt_tools_clamp_to_table(world, &x, &z);
    // tt_stroke_extend ignores an empty stroke, so the first point has to be placed by hand.
    if (s.count == 0) {
      s.points[0][0] = x;
      s.points[0][1] = z;
      s.count = 1;
    } else {
      // A pen gathers points this way, dropping those too close to the last; the other kinds
      // overwrite their end, so a line given four points keeps only the first and the fourth.
      tt_stroke_extend(&s, x, z);
    }
  }
  if (!tt_stroke_is_drawn(&s)) {
    format_textf(msg, size, "tools draw: the points do not make a stroke; nothing drawn");
    return false;
  }
  tt_tools_commit_stroke(world, &s);
  format_textf(msg, size, "tools draw: stroke % of seat %", s.id, s.seat);
  return true;
}

}  // namespace

bool tt_tools_command_run(EcsWorld* world, const char* args, char* msg, u32 size) {
  TtToolsState* t = tt_tools_state(world);
  // Cleared before anything can return, since tt_tools_command takes a non-empty text on success
  // as something to log.
  msg[0] = 0;
  if (!t) {
    format_textf(msg, size, "tools: the table tools are not running");
    return false;
  }
  char verb[16];
  const char* a = word(args ? args : "", verb, sizeof(verb));
  char text[256];
  f32 v[4];
  u32 n = 0;
  if (strcmp(verb, "draw") == 0) return draw(world, a, msg, size);
  if (strcmp(verb, "erase") == 0 || strcmp(verb, "ping") == 0) {
    if (!numbers(a, v, 2, &n) || n != 2) {
      format_textf(msg, size, "tools %: expected x z", verb);
      return false;
    }
    tt_tools_clamp_to_table(world, &v[0], &v[1]);
    if (verb[0] == 'p') {
      tt_tools_ping_at(world, v[0], v[1]);
      return true;
    }
    // A miss is not a failure: the call returns true and only the text tells of it.
    if (!tt_tools_erase_at(world, v[0], v[1])) format_textf(msg, size, "tools erase: no stroke there");
    return true;
  }
  if (strcmp(verb, "clear") == 0) {
    word(a, text, sizeof(text));
    if (strcmp(text, "mine") == 0) tt_draw_clear_mine(world);
    else if (strcmp(text, "all") == 0) tt_draw_clear_all(world);
    else {
      format_textf(msg, size, "tools clear: expected mine or all");
      return false;
    }
    return true;
  }
  if (strcmp(verb, "status") == 0) {
    // The strokes per seat with the newest one's ink ("-" for none), the live pings per seat and
    // the seatless players' pings last.
    u32 strokes[4] = {}, pings[5] = {};
    char inks[4] = {'-', '-', '-', '-'};
    for (u32 i = 0; i < t->stroke_count; ++i) {
      strokes[t->strokes[i].seat & 3u]++;
      inks[t->strokes[i].seat & 3u] = (char)('0' + t->strokes[i].color % 7u);
    }
    for (u32 i = 0; i < TT_PING_MAX; ++i)
      if (t->pings[i].active) pings[t->pings[i].seat < 4 ? t->pings[i].seat : 4]++;
    format_textf(msg, size, "tools status: strokes % % % % inks %%%% pings % % % % %", strokes[0], strokes[1],
                 strokes[2], strokes[3], inks[0], inks[1], inks[2], inks[3], pings[0], pings[1], pings[2], pings[3],
                 pings[4]);
    return true;
  }
  if (strcmp(verb, "chat") == 0 || strcmp(verb, "note") == 0) {
    rest(a, text, sizeof(text));
    bool ok = verb[0] == 'c' ? tt_chat_send_input(world, text, (u32)strlen(text), nullptr)
                             : tt_notebook_add_line(world, t->notebook_tab, text, (u32)strlen(text));
    if (!ok) format_textf(msg, size, "tools %: nothing added (an empty text, a full note or another seat's page)", verb);
    return ok;
  }
  if (strcmp(verb, "pick") == 0) {
    static const char* const modes[4] = {"first", "seat", "coin", "custom"};
    word(a, text, sizeof(text));
    i32 mode = index_of(text, modes, 4);
    if (mode < 0) {
      format_textf(msg, size, "tools pick: expected first, seat, coin or custom");
      return false;
    }
    // picker_step reads these positions as 0 first, 1 seat, 2 coin and 3 custom.
    t->picker_mode = (u32)mode;
    tt_picker_start(world);
    return true;
  }
  if (strcmp(verb, "score") == 0) {
    char counter[16], step[16];
    a = word(a, counter, sizeof(counter));
    word(a, step, sizeof(step));
    u32 index = 0;
    f32 amount = 0.0f;
    if (!cstr_parse_uint(counter, &index) || index >= t->score_count || !cstr_parse_float(step, &amount) ||
        !isfinite(amount)) {
      // Without counters the upper bound shown is 0, as 0 - 1 would wrap to a huge unsigned
      // number.
      format_textf(msg, size, "tools score: expected <counter 0-%> <step>", t->score_count ? t->score_count - 1 : 0);
      return false;
    }
    return tt_score_step(world, index, tt_tools_to_i32(amount));
  }
  if (strcmp(verb, "clock") == 0) {
    static const char* const modes[3] = {"off", "turn", "chess"};
    word(a, text, sizeof(text));
    i32 mode = index_of(text, modes, 3);
    if (mode < 0) {
      format_textf(msg, size, "tools clock: expected off, turn or chess");
      return false;
    }
    // clock_step takes 0 as off, 1 as the shared turn countdown and anything else as the per-seat
    // clocks.
    t->clock_mode = (u32)mode;
    // Choosing a mode, even the current one, refills both kinds of clock and lets clock_step
    // announce an expiry again.
    t->clock_expired = 0;
    t->clock_turn_left = t->clock_turn_limit;
    for (u32 i = 0; i < 4; ++i) t->clock_chess_left[i] = t->clock_chess_limit;
    tt_table_history(world)->dirty = 1;
    return true;
  }
  if (strcmp(verb, "open") == 0) {
    static const char* const panels[5] = {"chat", "notebook", "draw", "picker", "scores"};
    word(a, text, sizeof(text));
    i32 panel = index_of(text, panels, 5);
    if (panel >= 0 && tt_tools_panel_set(world, (u32)panel, true)) return true;
    format_textf(msg, size, "tools open: expected chat, notebook, draw, picker or scores");
    return false;
  }
  format_textf(msg, size, "tools: unknown action '%'", verb);
  return false;
}

// `user` must be the EcsWorld the command acts on, as it is cast to that type directly.
void tt_tools_command(QxCommandCall* call, void* user) {
  char msg[128];
  bool ok = tt_tools_command_run((EcsWorld*)user, call->args, msg, sizeof(msg));
  if (!ok) {
    LOG_WARN("tabletop", "%", msg);
    qx_command_fail(call, msg);
  } else if (msg[0]) {
    LOG_INFO("tabletop", "%", msg);
  }
}
