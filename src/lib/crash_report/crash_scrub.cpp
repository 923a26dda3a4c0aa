// What leaves the machine with a crash: user names cut out of paths, secrets masked, and the
// signature that groups crashes by their top frames.

#include <stdio.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/crash/crash_record.h"
#include "lib/crash_report/crash_report.h"

// Rewrites crash text in place, cutting user names out of paths and starring out option values,
// and reduces a crash to a 64-bit grouping value. crash_record_scrub walks a record line by line
// and hands each line, and the log_tail block as a whole, to scrub_user_paths, which reads at r
// and writes at w in the same buffer. A replacement is never longer than what it replaces, so w
// never passes r; a new rule has to keep that. crash_signature stands apart: it reads a parsed
// record and skips the frames that crash_module_is_system picks out.
static bool is_name_byte(u8 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c >= 0x80;
}
// Unlike is_name_byte this leaves out bytes from 0x80 up, so a drive letter or "Bearer " right
// after a UTF-8 letter can still start a match.
static bool is_word_byte(u8 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}
static u8 lower(u8 c) { return c >= 'A' && c <= 'Z' ? (u8)(c + 32) : c; }

// Only the text is lowered, so word must be given in lower case. The sum is taken in 64 bits so
// that a large at cannot wrap past the length check.
static bool match_ci(const char* text, u32 length, u32 at, const char* word) {
  u32 n = (u32)strlen(word);
  if ((u64)at + n > length) return false;
  for (u32 i = 0; i < n; i++)
    if (lower((u8)text[at + i]) != (u8)word[i]) return false;
  return true;
}

// One separator ('/' or '\', or a doubled "\\") at `at`; its length, 0 when none.
static u32 separator_at(const char* text, u32 length, u32 at) {
  if (at >= length) return 0;
  if (text[at] == '/') return 1;
  if (text[at] == '\\') return at + 1 < length && text[at + 1] == '\\' ? 2 : 1;
  return 0;
}

// Matches piece by piece: letter, colon, separator, "users" in any case, separator, name. 0 can
// stand for no match because a match ends past position. What comes before the letter is the
// caller's check.
u32 scrub_drive_user_path(const char* text, u32 length, u32 position) {
  u32 at = position;
  if (at + 2 > length) return 0;
  u8 letter = (u8)text[at];
  if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')) || text[at + 1] != ':') return 0;
  at += 2;
  u32 s = separator_at(text, length, at);
  if (!s) return 0;
  at += s;
  if (!match_ci(text, length, at, "users")) return 0;
  at += 5;
  s = separator_at(text, length, at);
  if (!s) return 0;
  at += s;
  u32 start = at, scan = at;
  bool stopped_at_separator = false;
  // The name runs up to a control byte or one of these characters, which Windows does not allow in
  // user names, and for 64 bytes at most.
  while (scan < length && scan - start < 64) {
    u8 c = (u8)text[scan];
    if (c < 0x20 || strchr("\"*+,/:;<=>?[\\]|", c)) {
      stopped_at_separator = c == '/' || c == '\\';
      break;
    }
    scan++;
  }
  u32 end = scan;
  // Only a separator after the name proves that a space belongs to it. In "C:\Users\Jo Li\app" the
  // name starts at 9 and the scan stops at the backslash at 14, so "Jo Li" goes as a whole. In
  // "C:\Users\jo -v" the scan runs to the end, and the name is cut at the space at 11.
  if (!stopped_at_separator) {
    for (u32 i = start; i < scan; i++)
      if (text[i] == ' ') {
        end = i;
        break;
      }
  }
  return end > start ? end : 0;
}

// Option names that carry a secret value.
static bool secret_name(const char* name, u32 n) {
  static const char* words[] = {"secret", "token", "password", "ticket", "key"};
  for (const char* w : words) {
    u32 m = (u32)strlen(w);
    // The word may stand anywhere in the name, so "api-key" and "keyboard" both match.
    for (u32 i = 0; i + m <= n; i++)
      if (match_ci(name, n, i, w)) return true;
  }
  return false;
}

// Writes "***" (or fewer stars for a shorter value) in place of the value run [at, end).
static u32 mask_value(char* text, u32 w, u32 value_length) {
  // A two-byte value gets two stars; a fixed three could push the write position past the read
  // position.
  u32 stars = value_length < 3 ? value_length : 3;
  for (u32 i = 0; i < stars; i++) text[w++] = '*';
  return w;
}

static u32 value_end(const char* text, u32 length, u32 at) {
  while (at < length && text[at] != ' ' && text[at] != '\n' && text[at] != '\r' && text[at] != '\t' && text[at] != '"')
    at++;
  return at;
}

u32 scrub_user_paths(char* text, u32 length) {
  u32 r = 0, w = 0;
  while (r < length) {
    u8 c = (u8)text[r];
    // Only these bytes can start anything below; every other byte is copied as it is.
    if (c != '/' && c != 'b' && c != 'B' && c != '-' && !(r + 1 < length && text[r + 1] == ':')) {
      text[w++] = text[r++];
      continue;
    }
    // 1. "/users/<name>" and "/home/<name>".
    const char* prefixes[2] = {"/users/", "/home/"};
    bool done = false;
    // The prefix goes together with the name: for "/home/anna/x" n is 6 and e ends at 10, which
    // leaves "~/x". Without a name byte after the prefix nothing is replaced.
    for (const char* p : prefixes) {
      u32 n = (u32)strlen(p);
      if (match_ci(text, length, r, p) && r + n < length && is_name_byte((u8)text[r + n])) {
        u32 e = r + n;
        while (e < length && is_name_byte((u8)text[e])) e++;
        text[w++] = '~';
        r = e;
        done = true;
        break;
      }
    }
    if (done) continue;
    // Secrets: "Bearer <value>" and "--<name>=<value>" / "--<name> <value>" whose name holds a
    // secret word.
    if (match_ci(text, length, r, "bearer ") && (r == 0 || !is_word_byte((u8)text[r - 1]))) {
      u32 v = r + 7;
      u32 e = value_end(text, length, v);
      if (e > v) {
        // The seven bytes come from the text, which keeps their upper and lower case. Source and
        // target can overlap, hence memmove.
        memmove(text + w, text + r, 7);
        w += 7;
        w = mask_value(text, w, e - v);
        r = e;
        continue;
      }
    }
    // An option starts the text or follows a space, a quote or a newline, so the dash in "auto-key
    // x" does not begin one.
    if (c == '-' && (r == 0 || text[r - 1] == ' ' || text[r - 1] == '"' || text[r - 1] == '\n')) {
      u32 name = r;
      while (name < length && text[name] == '-') name++;
      u32 name_end = name;
      while (name_end < length && (is_word_byte((u8)text[name_end])) && text[name_end] != '.') name_end++;
      if (name_end > name && name_end < length && (text[name_end] == '=' || text[name_end] == ' ') &&
          secret_name(text + name, name_end - name)) {
        // For "--token=abcdef" the name is bytes 2 to 7, v is 8 and e is 14: eight bytes are kept,
        // three stars follow, and reading goes on at 14. With an empty value the bytes are copied
        // as they are.
        u32 v = name_end + 1;
        u32 e = value_end(text, length, v);
        if (e > v) {
          u32 keep = v - r;
          memmove(text + w, text + r, keep);
          w += keep;
          w = mask_value(text, w, e - v);
          r = e;
          continue;
        }
      }
    }
    // 2. A byte after a word byte is copied (a drive letter inside a word is no drive).
    if (r > 0 && is_word_byte((u8)text[r - 1])) {
      text[w++] = text[r++];
      continue;
    }
    // 3. "C:\Users\<name>".
    u32 end = scrub_drive_user_path(text, length, r);
    if (end) {
      text[w++] = '~';
      r = end;
      continue;
    }
    text[w++] = text[r++];
  }
  return w;
}

// The first line may begin in the middle of a path, where the rest of a user name no longer has
// the prefix that would give it away, so it is dropped whole.
u32 scrub_user_paths_tail(char* text, u32 length) {
  const char* nl = (const char*)memchr(text, '\n', length);
  if (!nl) return 0;
  u32 skip = (u32)(nl - text) + 1;
  memmove(text, text + skip, length - skip);
  return scrub_user_paths(text, length - skip);
}

// The number in the log_tail line counts the bytes after that line. It is written anew once the
// tail has shrunk, or a reader would take the lines behind the tail as part of it.
u32 crash_record_scrub(char* text, u32 length) {
  u32 r = 0, w = 0;
  while (r < length) {
    const char* nl = (const char*)memchr(text + r, '\n', length - r);
    u32 line_end = nl ? (u32)(nl - text) : length;
    u32 line_len = line_end - r;
    bool has_nl = nl != nullptr;
    if (line_len >= 9 && memcmp(text + r, "log_tail ", 9) == 0) {
      u64 n = 0;
      for (u32 i = r + 9; i < line_end && text[i] >= '0' && text[i] <= '9'; i++) n = n * 10 + (u64)(text[i] - '0');
      u32 tail_start = has_nl ? line_end + 1 : line_end;
      u64 left = length - tail_start;
      // A count beyond the end of the text is cut to what is there: 500 with 80 bytes left takes
      // 80.
      u32 take = n < left ? (u32)n : (u32)left;
      // Scrubbing works in place and never grows the text: a count line without digits or without
      // its newline could be shorter than the new one ("log_tail <take>\n" at the most); such a
      // line is scrubbed as plain text and what follows it read as lines.
      char longest[32];
      u32 longest_len = (u32)snprintf(longest, sizeof longest, "log_tail %u\n", take);
      // For "log_tail " plus newline at the start of the text, take is 0 and the new line needs 11
      // bytes, but tail_start is 10, so the line goes the plain way.
      if ((u64)w + longest_len > (u64)tail_start) {
        u32 kept = scrub_user_paths(text + r, line_len);
        memmove(text + w, text + r, kept);
        w += kept;
        r = line_end;
        if (has_nl) {
          text[w++] = '\n';
          r++;
        }
        continue;
      }
      char* tail = text + tail_start;
      u32 tail_len = take;
      if (tail_len >= CRASH_TAIL_TRIM) {
        tail_len = scrub_user_paths_tail(tail, tail_len);  // drops the first partial line
      } else {
        tail_len = scrub_user_paths(tail, tail_len);
      }
      char head[32];
      u32 head_len = (u32)snprintf(head, sizeof head, "log_tail %u\n", tail_len);
      // Write the tail first into its place after the head (the head never reaches past it).
      u32 new_tail_at = w + head_len;
      memmove(text + new_tail_at, tail, tail_len);
      memcpy(text + w, head, head_len);
      w = new_tail_at + tail_len;
      // Reading moves on by take, the old length of the tail; tail_len may be smaller by now.
      r = tail_start + take;
      continue;
    }
    u32 n = scrub_user_paths(text + r, line_len);
    // The line was scrubbed where it stood. Earlier cuts leave w behind r, so the result is moved
    // down to close the gap.
    memmove(text + w, text + r, n);
    w += n;
    r = line_end;
    if (has_nl) {
      text[w++] = '\n';
      r++;
    }
  }
  return w;
}

static bool is_hex(u8 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool crash_module_id_ok(const char* id, u32 length) {
  // With the length checked first, the id needs no terminator and the loop stays inside it.
  if (length != 40) return false;
  for (u32 i = 0; i < 40; i++)
    if (!is_hex((u8)id[i])) return false;
  return true;
}

bool crash_module_is_system(const char* path, u32 length) {
  if (length == 0) return true;
  if (length == 6 && memcmp(path, "[vdso]", 6) == 0) return true;
  char p[64];
  u32 n = length < sizeof p - 1 ? length : (u32)sizeof p - 1;
  // Lower case and forward slashes let one set of prefixes serve both path styles. Cutting the
  // path to 63 bytes loses nothing, as the prefixes are far shorter.
  for (u32 i = 0; i < n; i++) p[i] = path[i] == '\\' ? '/' : (char)lower((u8)path[i]);
  p[n] = 0;
  static const char* roots[] = {"/usr/lib/", "/system/", "/lib/", "/lib64/", "/usr/lib64/"};
  for (const char* root : roots)
    if (strncmp(p, root, strlen(root)) == 0) return true;
  const char* q = p;
  // "\\?\C:\Windows\x.dll" has become "//?/c:/windows/x.dll" here; skipping four bytes reaches the
  // drive letter, which may be any.
  if (n >= 4 && q[0] == '/' && q[1] == '/' && q[2] == '?' && q[3] == '/') q += 4;
  if (((q[0] >= 'a' && q[0] <= 'z')) && strncmp(q + 1, ":/windows/", 10) == 0) return true;
  return false;
}

u64 crash_signature(const CrashRecordView* view, Allocator* allocator, const char** top_frame) {
  // Five lines of at most 319 bytes and four newlines make 1599, so the buffer cannot overflow.
  char text[5 * 320];
  u32 used = 0;
  u32 taken = 0;
  char first[320] = {};
  for (u32 f = 0; f < view->frame_count && taken < 5; f++) {
    u64 addr = view->frames[f];
    const CrashModule* m = nullptr;
    for (u32 i = 0; i < view->module_count; i++)
      if (addr >= view->modules[i].base && addr < view->modules[i].base + view->modules[i].size) {
        m = &view->modules[i];
        break;
      }
    // Frames outside the listed modules are passed over too and do not count towards the five.
    if (!m || crash_module_is_system(m->path.ptr, m->path.len)) continue;
    u32 base = 0;
    for (u32 i = 0; i < m->path.len; i++)
      if (m->path.ptr[i] == '/' || m->path.ptr[i] == '\\') base = i + 1;
    char line[320];
    // The offset from the module base stays the same wherever the module was loaded: address
    // 0x401234 in "/opt/game/engine" at base 0x400000 gives "engine+0x1234".
    int n = snprintf(line, sizeof line, "%.*s+0x%llx", (int)(m->path.len - base), m->path.ptr + base,
                     (unsigned long long)(addr - m->base));
    if (n < 0) continue;
    if ((u32)n >= sizeof line) n = (int)sizeof line - 1;
    if (taken == 0) memcpy(first, line, (u32)n + 1);
    if (taken) text[used++] = '\n';
    memcpy(text + used, line, (u32)n);
    used += (u32)n;
    taken++;
  }
  if (!taken && view->frame_count)
    snprintf(first, sizeof first, "0x%llx", (unsigned long long)view->frames[0]);
  // When no frame was taken the hash keeps its starting value, so such crashes share one
  // signature, while the top frame text shows the raw address of frame 0, or nothing without
  // frames.
  u64 h = 0xcbf29ce484222325ull;
  for (u32 i = 0; i < used; i++) h = (h ^ (u8)text[i]) * 0x100000001b3ull;
  if (top_frame) {
    u32 n = (u32)strlen(first);
    char* copy = (char*)allocator->alloc(allocator->ctx, n + 1, 1, 0);
    memcpy(copy, first, n + 1);
    *top_frame = copy;
  }
  return h;
}
