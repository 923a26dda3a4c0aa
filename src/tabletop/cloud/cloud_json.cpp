// The JSON tree of service responses, the text builder and small helpers.
#include "tabletop/cloud/cloud_internal.h"

#include "lib/base/base_memory.h"
#include "lib/base/base_string.h"
#include "lib/formats/formats_json.h"

#include <string.h>

// Parses service responses into a tree of values held in an arena, builds request text, and
// copies, compares or wipes short strings. tt_cloud_json_parse walks the text through json_value,
// which calls itself for nested values and grows containers with json_push; the getters then read
// the finished tree without allocating. Pointers taken from the tree or the builder last only
// until their arena is reset. A failed allocation in the builder is remembered in TtBuf, so
// callers append freely and test data once at the end.
static constexpr u32 TT_JSON_MAX_DEPTH = 64;

static bool json_literal(JsonReader* r, const char* word) {
  u32 n = (u32)strlen(word);
  if (r->len - r->pos < n || memcmp(r->data + r->pos, word, n) != 0) return false;
  r->pos += n;
  return true;
}

// Appends one element to a growing array of values (and keys for objects).
static bool json_push(Arena* arena, TtCloudJson* parent, u32* cap, const char* key) {
  // Capacity goes 0, 4, 8, 16. Growth copies to a new block and leaves the old one in the arena,
  // so a pointer to an element does not follow a later push.
  if (parent->count == *cap) {
    u32 next = *cap ? *cap * 2 : 4;
    TtCloudJson* items = (TtCloudJson*)arena_alloc(arena, (u64)next * sizeof(TtCloudJson), 16, 1);
    if (!items) return false;
    if (parent->count) memcpy(items, parent->items, parent->count * sizeof(TtCloudJson));
    parent->items = items;
    if (parent->kind == TT_CLOUD_JSON_OBJECT) {
      const char** keys = (const char**)arena_alloc(arena, (u64)next * sizeof(char*), 8, 1);
      if (!keys) return false;
      if (parent->count) memcpy(keys, parent->keys, parent->count * sizeof(char*));
      parent->keys = keys;
    }
    *cap = next;
  }
  if (parent->kind == TT_CLOUD_JSON_OBJECT) parent->keys[parent->count] = key;
  parent->count++;
  return true;
}

static bool json_value(JsonReader* r, Arena* arena, TtCloudJson* out, u32 depth) {
  memset(out, 0, sizeof(*out));
  json_skip_ws(r);
  // Taken after the whitespace, so raw_start to raw_end spans the value's own source text; the
  // bundle code copies the table out by these offsets.
  out->raw_start = r->pos;
  char c = json_peek(r);
  if (c == '{' || c == '[') {
    // The root has depth 0, so 64 nested containers pass and the 65th fails; this bounds the
    // recursion.
    if (depth >= TT_JSON_MAX_DEPTH) return false;
    json_next_char(r);
    bool object = c == '{';
    out->kind = object ? TT_CLOUD_JSON_OBJECT : TT_CLOUD_JSON_ARRAY;
    u32 cap = 0;
    if (json_match_char(r, object ? '}' : ']')) {
      out->raw_end = r->pos;
      return true;
    }
    for (;;) {
      const char* key = nullptr;
      if (object) {
        json_skip_ws(r);
        if (json_peek(r) != '"') return false;
        key = json_read_string(r);
        if (!key || !json_match_colon(r)) return false;
      }
      // Parsed into a local first, because json_push counts the element and may move the array
      // before the slot is filled.
      TtCloudJson item;
      if (!json_value(r, arena, &item, depth + 1)) return false;
      if (!json_push(arena, out, &cap, key)) return false;
      out->items[out->count - 1] = item;
      // After a comma another element must follow: in [1,] the next json_value meets the closing
      // bracket and fails.
      if (json_match_comma(r)) continue;
      if (json_match_char(r, object ? '}' : ']')) break;
      return false;
    }
  } else if (c == '"') {
    char* text = json_read_string(r);
    if (!text) return false;
    out->kind = TT_CLOUD_JSON_STRING;
    out->text = text;
    out->len = (u32)strlen(text);
  } else if (c == 't' || c == 'f') {
    out->kind = TT_CLOUD_JSON_BOOL;
    if (json_literal(r, "true")) out->number = 1;
    else if (!json_literal(r, "false")) return false;
  } else if (c == 'n') {
    // A null keeps the zero kind left by the memset.
    if (!json_literal(r, "null")) return false;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    out->kind = TT_CLOUD_JSON_NUMBER;
    out->number = json_read_number(r);
    if (r->error) return false;
  } else {
    return false;
  }
  out->raw_end = r->pos;
  return true;
}

// The allocator must be backed by an arena. Anything but whitespace after the first value, or an
// error flagged by the reader, gives nullptr, and nodes built so far stay in the arena.
TtCloudJson* tt_cloud_json_parse(const char* text, u32 len, Allocator* allocator) {
  if (!text || !allocator) return nullptr;
  Arena* arena = allocator_get_arena(allocator);
  if (!arena) return nullptr;
  JsonReader r;
  json_reader_init_n(&r, text, len, allocator);
  TtCloudJson* root = (TtCloudJson*)arena_alloc(arena, sizeof(TtCloudJson), 16, 1);
  if (!root) return nullptr;
  if (!json_value(&r, arena, root, 0) || r.error || !json_at_end(&r)) return nullptr;
  return root;
}

// A null value or a non-object gives nullptr, so lookups can be chained without checks. With
// duplicate keys the first one wins.
const TtCloudJson* tt_cloud_json_get(const TtCloudJson* value, const char* key) {
  if (!value || value->kind != TT_CLOUD_JSON_OBJECT) return nullptr;
  for (u32 i = 0; i < value->count; i++)
    if (strcmp(value->keys[i], key) == 0) return &value->items[i];
  return nullptr;
}

// A missing member or one of another kind gives an empty string, not a null pointer, so callers
// may read value[0] directly. The text still belongs to the tree.
String tt_cloud_json_string(const TtCloudJson* value, const char* key) {
  const TtCloudJson* m = tt_cloud_json_get(value, key);
  if (!m || m->kind != TT_CLOUD_JSON_STRING) return String{"", 0};
  return String{m->text, m->len};
}

const char* tt_cloud_json_cstr(const TtCloudJson* value, const char* key) {
  return tt_cloud_json_string(value, key).value;
}

// ---- text builder -------------------------------------------------------------------------------

void tt_buf_init(TtBuf* b, Arena* arena, u32 capacity) {
  b->arena = arena;
  b->cap = capacity < 64 ? 64 : capacity;
  b->len = 0;
  b->data = (char*)arena_alloc(arena, b->cap, 16, 0);
  if (b->data) b->data[0] = 0;
  else b->cap = 0;
}

// Null data marks a builder that has failed; it makes later appends do nothing.
void tt_buf_bytes(TtBuf* b, const void* bytes, u32 n) {
  if (!b->data) return;
  // One byte is kept for the terminator: with cap 64 and len 60, adding 10 bytes needs 71, so cap
  // becomes 128. The sums are 64-bit so they cannot wrap.
  if ((u64)b->len + n + 1 > b->cap) {
    u64 next = (u64)b->cap * 2;
    while (next < (u64)b->len + n + 1) next *= 2;
    if (next > 0xFFFFFFFFull) {
      b->data = nullptr;
      return;
    }
    char* data = (char*)arena_alloc(b->arena, next, 16, 0);
    if (!data) {
      b->data = nullptr;
      return;
    }
    memcpy(data, b->data, b->len);
    b->data = data;
    b->cap = (u32)next;
  }
  if (n) memcpy(b->data + b->len, bytes, n);
  b->len += n;
  b->data[b->len] = 0;
}

void tt_buf_cstr(TtBuf* b, const char* text) { tt_buf_bytes(b, text, text ? (u32)strlen(text) : 0); }

void tt_buf_u32(TtBuf* b, u32 value) {
  char digits[12];
  u32 n = 0;
  do {
    // Digits are filled from the back: 407 puts 7 in slot 11, 0 in slot 10 and 4 in slot 9, then
    // three bytes are written from slot 9. The do loop makes 0 print one digit.
    digits[11 - n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  tt_buf_bytes(b, digits + 12 - n, n);
}

void tt_buf_json_string(TtBuf* b, const char* text, u32 n) {
  static const char hex[] = "0123456789abcdef";
  tt_buf_bytes(b, "\"", 1);
  u32 run = 0;
  for (u32 i = 0; i < n; i++) {
    u8 c = (u8)text[i];
    // Plain bytes, including UTF-8 bytes from 0x80 up, are only passed over here and are copied as
    // one run when an escape or the end comes.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    tt_buf_bytes(b, text + run, i - run);
    run = i + 1;
    char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
    if (c == '"' || c == '\\') {
      esc[1] = (char)c;
      tt_buf_bytes(b, esc, 2);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      tt_buf_bytes(b, esc, 2);
    } else {
      tt_buf_bytes(b, esc, 6);
    }
  }
  tt_buf_bytes(b, text + run, n - run);
  tt_buf_bytes(b, "\"", 1);
}

// A slash becomes %2F, so a value cannot add path segments, and & or = cannot add query
// parameters. Null text appends nothing.
void tt_buf_url(TtBuf* b, const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  for (const u8* p = (const u8*)text; p && *p; p++) {
    u8 c = *p;
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      tt_buf_bytes(b, p, 1);
    } else {
      char e[3] = {'%', hex[c >> 4], hex[c & 15]};
      tt_buf_bytes(b, e, 3);
    }
  }
}

char* tt_url_encode(const char* text, Allocator* allocator) {
  u32 n = text ? (u32)strlen(text) : 0;
  // Sized for the worst case, where each byte turns into three, plus the terminator.
  char* out = (char*)allocator->alloc(allocator->ctx, (u64)n * 3 + 1, 1, 0);
  if (!out) return nullptr;
  static const char hex[] = "0123456789ABCDEF";
  u32 o = 0;
  for (u32 i = 0; i < n; i++) {
    u8 c = (u8)text[i];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out[o++] = (char)c;
    } else {
      out[o++] = '%';
      out[o++] = hex[c >> 4];
      out[o++] = hex[c & 15];
    }
  }
  out[o] = 0;
  return out;
}

Allocator tt_cloud_allocator(Arena* arena) {
  Allocator a;
  arena_allocator(&a, arena);
  return a;
}

char* tt_cloud_strdup(Arena* arena, const char* text, u32 len) {
  char* out = (char*)arena_alloc(arena, (u64)len + 1, 1, 0);
  if (!out) return nullptr;
  if (len) memcpy(out, text, len);
  out[len] = 0;
  return out;
}

// The buffer must hold TT_CLOUD_TOKEN_SIZE bytes, and text must not point into it, as it is wiped
// before the copy. A refused token leaves the buffer as it was.
bool tt_cloud_copy_token(char* buffer, String text) {
  if (text.len < 1 || text.len >= TT_CLOUD_TOKEN_SIZE || !text.value) return false;
  // Clears the tail of a longer former token and supplies the terminator, for which the length
  // check leaves room.
  tt_cloud_wipe(buffer, TT_CLOUD_TOKEN_SIZE);
  memcpy(buffer, text.value, text.len);
  return true;
}

bool tt_cloud_equal_ct(const char* a, u32 a_len, const char* b, u32 b_len) {
  if (a_len != b_len) return false;
  // Differences are gathered over the full length instead of stopping at the first one, so the
  // time does not tell where the texts part; volatile keeps the loop from being cut short. Unequal
  // lengths do return early.
  volatile u8 diff = 0;
  for (u32 i = 0; i < a_len; i++) diff = diff | (u8)(a[i] ^ b[i]);
  return diff == 0;
}

void tt_cloud_wipe(void* bytes, u64 size) {
  // explicit_bzero is not dropped by the optimizer, as a memset before the end of a buffer's life
  // may be.
  if (bytes && size) explicit_bzero(bytes, size);
}

// Longer text is cut to 255 bytes without regard to UTF-8 boundaries. The text must not lie inside
// out, which is wiped first.
void tt_cloud_string256(String256Bytes* out, const char* text, u32 len) {
  if (len > 255) len = 255;
  tt_cloud_wipe(out, sizeof(*out));
  if (len) memcpy(out->value, text, len);
  out->len = len;
}

void tt_cloud_wipe_string256(String256Bytes* s) { tt_cloud_wipe(s, sizeof(*s)); }
