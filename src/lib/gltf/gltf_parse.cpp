// The GLB container, the JSON syntax check and the two-pass document parse: pass 1 reads buffers,
// views and accessors, the buffers are resolved, pass 2 reads everything else and decodes geometry.
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/formats/formats_json.h"
#include "lib/gltf/gltf.h"
#include "lib/gltf/gltf_internal.h"
#include "os/core/os_log.h"

// ---- allocation ------------------------------------------------------------------------------------

// Wraps the caller's allocator for one parse: every refusal (null, or more than the room the
// allocator reports) is remembered, and the parse then ends with "gltf: out of memory".
struct GltfAllocGuard {
  Allocator* inner;
  // Set on a refusal and then left set. It lets the parse tell a refusal from a syntax problem,
  // since both can surface as a null string from the JSON reader.
  u32 failed;
};

static void* guard_alloc(void* ctx, u64 size, u64 align, i32 zero) {
  GltfAllocGuard* g = (GltfAllocGuard*)ctx;
  Allocator* a = g->inner;
  void* p = nullptr;
  // The room test has to precede the call, because an allocator that reports its room may stop the
  // program when it runs out; adding align allows for padding.
  if (!a->size_remaining || size + align <= a->size_remaining(a->ctx)) p = a->alloc(a->ctx, size, align, zero);
  if (!p) g->failed = 1;
  return p;
}

static void* guard_realloc(void* ctx, void* ptr, u64 size, i32 zero) {
  GltfAllocGuard* g = (GltfAllocGuard*)ctx;
  Allocator* a = g->inner;
  void* p = nullptr;
  if (!a->size_remaining || size + 16 <= a->size_remaining(a->ctx)) p = a->realloc(a->ctx, ptr, size, zero);
  if (!p) g->failed = 1;
  return p;
}

static void guard_free(void* ctx, void* ptr) {
  GltfAllocGuard* g = (GltfAllocGuard*)ctx;
  g->inner->free(g->inner->ctx, ptr);
}

// All ones stands for no known limit, so the room test in gltf_alloc passes and the wrapped
// allocator decides.
static u64 guard_remaining(void* ctx) {
  GltfAllocGuard* g = (GltfAllocGuard*)ctx;
  return g->inner->size_remaining ? g->inner->size_remaining(g->inner->ctx) : ~(u64)0;
}

// out keeps a pointer to g as its context, so g has to live as long as out is used. Both are
// locals of gltf_parse_document, so nothing that outlives the parse may hold this allocator.
static void guard_make(Allocator* out, GltfAllocGuard* g, Allocator* inner) {
  memset(out, 0, sizeof(*out));
  g->inner = inner;
  g->failed = 0;
  out->alloc = guard_alloc;
  out->realloc = guard_realloc;
  out->free = guard_free;
  out->size_remaining = guard_remaining;
  out->ctx = g;
}

// ---- syntax check ----------------------------------------------------------------------------------

static inline bool syn_blank(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
static inline bool syn_digit(u8 c) { return c >= '0' && c <= '9'; }

// Walks the text with a state (a value, a key, or what follows a value) and a stack of awaited
// closing brackets instead of recursion. On [1,{}] the stack holds ], then ] and } until the empty
// object ends, and the walk stops once a value is complete at depth 0. Strings are scanned for
// their end alone; their content is left to the JSON reader.
bool gltf_json_check_syntax(const char* text, u32 length, Allocator* alloc) {
  u8* stack = (u8*)gltf_alloc(alloc, GLTF_MAX_DEPTH);
  if (!stack || !text) return false;
  const u8* t = (const u8*)text;
  u32 n = length, i = 0, depth = 0;
  enum { VALUE, KEY, AFTER } state = VALUE;
  for (;;) {
    while (i < n && syn_blank(t[i])) i++;
    if (state == AFTER && depth == 0) break;
    if (i >= n) return false;
    u8 c = t[i];
    if (state == KEY) {
      if (c != '"') return false;
    } else if (state == AFTER) {
      if (c == ',') {
        i++;
        // A comma has to be followed by another key or value, so [1,] fails at the bracket.
        state = stack[depth - 1] == '}' ? KEY : VALUE;
        continue;
      }
      if (c != stack[depth - 1]) return false;
      i++;
      depth--;
      continue;
    }
    // A value (or a key, which is a string).
    if (c == '{' || c == '[') {
      if (state == KEY) return false;
      // Keeps the push below inside the GLTF_MAX_DEPTH bytes of the stack.
      if (depth == GLTF_MAX_DEPTH) return false;
      stack[depth++] = c == '{' ? '}' : ']';
      i++;
      while (i < n && syn_blank(t[i])) i++;
      // An empty container closes here, the one place where a bracket may end a container with no
      // value before it.
      if (i < n && t[i] == stack[depth - 1]) {
        i++;
        depth--;
        state = AFTER;
      } else {
        state = c == '{' ? KEY : VALUE;
      }
      continue;
    }
    if (c == '"') {
      i++;
      while (i < n && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
      // A backslash skips two characters, so an escaped quote does not end the string; a trailing
      // backslash can carry i past n, which this test also catches.
      if (i >= n) return false;
      i++;
      if (state == KEY) {
        while (i < n && syn_blank(t[i])) i++;
        if (i >= n || t[i] != ':') return false;
        i++;
        state = VALUE;
      } else {
        state = AFTER;
      }
      continue;
    }
    if (c == '-' || syn_digit(c)) {
      if (c == '-') i++;
      // Digits are required after the sign, the point and the exponent, so -, 1. and 2e+ are
      // refused.
      if (i >= n || !syn_digit(t[i])) return false;
      while (i < n && syn_digit(t[i])) i++;
      if (i < n && t[i] == '.') {
        i++;
        if (i >= n || !syn_digit(t[i])) return false;
        while (i < n && syn_digit(t[i])) i++;
      }
      if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < n && (t[i] == '+' || t[i] == '-')) i++;
        if (i >= n || !syn_digit(t[i])) return false;
        while (i < n && syn_digit(t[i])) i++;
      }
      state = AFTER;
      continue;
    }
    const char* lit = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : nullptr;
    if (!lit) return false;
    u32 ll = (u32)strlen(lit);
    // The length test comes first so that memcmp stays within the text. Inside a container, nullx
    // passes here and fails in the next round, where x is neither a comma nor the awaited bracket.
    if (n - i < ll || memcmp(t + i, lit, ll) != 0) return false;
    i += ll;
    state = AFTER;
  }
  // Blanks and NUL bytes may follow the document, so a chunk padded with zeros passes.
  for (; i < n; i++)
    if (!syn_blank(t[i]) && t[i] != 0) return false;
  return true;
}

// ---- parse state and cursor helpers ------------------------------------------------------------------

struct GltfParser {
  JsonReader r;
  // Filled in place during the passes and copied to the allocator's memory once they have
  // succeeded, so pointers to this member must not be kept in the document.
  GltfData data;
  GltfDocument* doc;
  Allocator* alloc;  // the guarded allocator
  GltfAllocGuard* guard;
  const GltfResolver* resolver;
  bool is_glb;
  // Points into the caller's GLB bytes, uncopied; null for a text document or a container without
  // a BIN chunk.
  const u8* bin;
  u32 bin_length;
};

// A reader that meets something it cannot read moves the cursor to the end of the text; the
// top-level loop then reports the unexpected end.
static void give_up(GltfParser* p) { p->r.pos = p->r.len; }

static void* palloc(GltfParser* p, u64 size) {
  void* m = gltf_alloc(p->alloc, size);
  if (!m) {
    // gltf_alloc does its own room test and can return null without reaching guard_alloc, so the
    // refusal has to be recorded here as well.
    p->guard->failed = 1;
    give_up(p);
  }
  return m;
}

// Skips one value of any kind, nested up to the document limit. Scalars go through the JSON
// cursor, so its checks (UTF-8 strings, RFC numbers) hold for skipped values as well.
static bool skip_value(GltfParser* p) {
  JsonReader* r = &p->r;
  u8 stack[GLTF_MAX_DEPTH];
  u32 depth = 0;
  bool want_key = false;
  for (;;) {
    json_skip_ws(r);
    char c = json_peek(r);
    if (want_key) {
      if (c != '"' || !json_skip_value(r) || !json_match_colon(r)) return false;
      want_key = false;
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == GLTF_MAX_DEPTH) return false;
      r->pos++;
      char close = c == '{' ? '}' : ']';
      if (json_match_char(r, close)) {
        // empty container: a complete value
      } else {
        stack[depth++] = (u8)close;
        want_key = c == '{';
        continue;
      }
    } else if (!json_skip_value(r)) {
      return false;
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      // One finished value can finish several containers. In {"a":[1,2]} the value 2 is followed
      // by ], which pops the array, and }, which pops the object; depth 0 then ends the skip.
      if (depth == 0) return !r->error;
      if (json_match_comma(r)) {
        want_key = stack[depth - 1] == '}';
        break;
      }
      if (!json_match_char(r, (char)stack[depth - 1])) return false;
      depth--;
    }
  }
}

static void skip(GltfParser* p) {
  if (!skip_value(p)) give_up(p);
}

// Elements of the array at the cursor (which stays); false when no complete array is next.
static bool count_array(GltfParser* p, u32* count) {
  // Position and error flag are both restored, so a failed count leaves the reader as it was and
  // the caller decides whether to give up. A counted array is walked twice, once here and once by
  // its reader.
  u32 saved = p->r.pos, saved_error = p->r.error;
  u32 n = 0;
  bool ok = false;
  if (json_match_char(&p->r, '[')) {
    if (json_match_char(&p->r, ']')) {
      ok = true;
    } else {
      for (;;) {
        if (!skip_value(p)) break;
        n++;
        if (json_match_comma(&p->r)) continue;
        ok = json_match_char(&p->r, ']');
        break;
      }
    }
  }
  p->r.pos = saved;
  p->r.error = saved_error;
  *count = n;
  return ok;
}

// Steps through an array: true before each element, false after "]" or when the reader gave up.
static bool next_element(GltfParser* p, bool* first) {
  // first starts as true in the caller and is cleared at the opening bracket. After each true the
  // caller has to consume exactly one value, since the next call expects a comma or the closing
  // bracket.
  if (*first) {
    *first = false;
    if (!json_match_char(&p->r, '[')) {
      give_up(p);
      return false;
    }
    return !json_match_char(&p->r, ']');
  }
  if (json_match_comma(&p->r)) return true;
  if (!json_match_char(&p->r, ']')) give_up(p);
  return false;
}

// Reads an object key and its colon; null after giving up.
static char* gltf_json_read_key(GltfParser* p) {
  json_skip_ws(&p->r);
  if (json_peek(&p->r) != '"') {
    give_up(p);
    return nullptr;
  }
  char* key = json_read_string(&p->r);
  if (!key || !json_match_colon(&p->r)) {
    give_up(p);
    return nullptr;
  }
  return key;
}

// Steps through an object: true with the next member's key, false after "}" or on giving up.
static bool next_member(GltfParser* p, bool* first, char** key) {
  // Works like next_element, but also consumes the key and colon, so the cursor stands at the
  // value. A caller that does not want the member must still skip its value, or the next comma is
  // not found.
  if (*first) {
    *first = false;
    if (!json_match_object_begin(&p->r)) {
      give_up(p);
      return false;
    }
    if (json_match_char(&p->r, '}')) return false;
  } else if (!json_match_comma(&p->r)) {
    if (!json_match_char(&p->r, '}')) give_up(p);
    return false;
  }
  *key = gltf_json_read_key(p);
  return *key != nullptr;
}

static bool key_is(const char* key, const char* name) { return strcmp(key, name) == 0; }

static f64 read_number(GltfParser* p) {
  json_skip_ws(&p->r);
  char c = json_peek(&p->r);
  // The first character decides, so a string, null or true in a number's place gives up before the
  // number reader sees it.
  if (c != '-' && !(c >= '0' && c <= '9')) {
    give_up(p);
    return 0;
  }
  f64 d = json_read_number(&p->r);
  if (p->r.error) {
    give_up(p);
    return 0;
  }
  return d;
}

// An integer field: the number truncated toward zero to 64 bits, low 32 bits kept.
static u32 read_u32(GltfParser* p) {
  f64 d = read_number(p);
  i64 v;
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
  // settled before the cast.
  if (!(d == d)) v = 0;
  else if (d >= 9223372036854775807.0) v = INT64_MAX;
  else if (d <= -9223372036854775808.0) v = INT64_MIN;
  else v = (i64)d;
  // 3.9 gives 3, -1 gives 4294967295 and 4294967296 gives 0.
  return (u32)(u64)v;
}

static f32 read_f32(GltfParser* p) { return (f32)read_number(p); }

static u32 read_bool(GltfParser* p) {
  json_skip_ws(&p->r);
  bool b = json_read_bool(&p->r);
  if (p->r.error) give_up(p);
  return b ? 1 : 0;
}

static char* read_string(GltfParser* p) {
  json_skip_ws(&p->r);
  char* s = json_peek(&p->r) == '"' ? json_read_string(&p->r) : nullptr;
  // Null is returned together with giving up, so callers may store the result unchecked and let
  // the top level report the failure.
  if (!s) give_up(p);
  return s;
}

// The exact text of the next value, NUL-terminated.
static char* read_raw(GltfParser* p) {
  json_skip_ws(&p->r);
  u32 start = p->r.pos;
  if (!skip_value(p)) {
    give_up(p);
    return nullptr;
  }
  u32 len = p->r.pos - start;
  // gltf_alloc zeroes the block, so the extra byte is already the terminator.
  char* out = (char*)palloc(p, (u64)len + 1);
  if (!out) return nullptr;
  memcpy(out, p->r.data + start, len);
  return out;
}

// At most cap numbers into out; a longer array makes the reader give up.
static void read_fixed_floats(GltfParser* p, f32* out, u32 cap) {
  // Elements the array lacks keep what the caller put there: [0.2, 0.4] read into a base color of
  // four ones gives 0.2, 0.4, 1, 1.
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first)) {
    if (i == cap) {
      give_up(p);
      return;
    }
    out[i++] = read_f32(p);
  }
}

// A new array of u32 or f32 from a JSON number array.
static u32 read_u32_array(GltfParser* p, u32** out) {
  *out = nullptr;
  u32 n;
  // The count comes first so that the array can be allocated in one exact block. An empty array
  // still yields a non-null pointer with count 0, because gltf_alloc raises a size of 0 to 1.
  if (!count_array(p, &n)) {
    give_up(p);
    return 0;
  }
  u32* a = (u32*)palloc(p, (u64)n * 4);
  if (!a) return 0;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) a[i++] = read_u32(p);
  *out = a;
  return n;
}

static u32 read_f32_array(GltfParser* p, f32** out) {
  *out = nullptr;
  u32 n;
  if (!count_array(p, &n)) {
    give_up(p);
    return 0;
  }
  f32* a = (f32*)palloc(p, (u64)n * 4);
  if (!a) return 0;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) a[i++] = read_f32(p);
  *out = a;
  return n;
}

static u32 read_string_array(GltfParser* p, char*** out) {
  *out = nullptr;
  u32 n;
  if (!count_array(p, &n)) {
    give_up(p);
    return 0;
  }
  char** a = (char**)palloc(p, (u64)n * sizeof(char*));
  if (!a) return 0;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) a[i++] = read_string(p);
  *out = a;
  return n;
}

static void gltf_read_string_list(GltfParser* p, GltfStringList* list) { list->count = read_string_array(p, &list->strings); }

// Counts the array at the cursor and allocates its records; null (cursor at the end) on failure or
// for an empty array (then *count is 0 and the array is consumed).
static void* begin_records(GltfParser* p, u32* count, u64 record_size) {
  *count = 0;
  u32 n;
  if (!count_array(p, &n)) {
    give_up(p);
    return nullptr;
  }
  // An empty array gets room for one record, so null means failure and the caller's loop still
  // runs to consume the brackets. The records start zeroed, which is the default for fields that
  // the JSON omits and the caller does not preset.
  void* recs = palloc(p, (u64)(n ? n : 1) * record_size);
  if (!recs) return nullptr;
  *count = n;
  return recs;
}

// ---- pass 1: buffers, views, accessors -----------------------------------------------------------------

static void gltf_read_buffers(GltfParser* p) {
  u32 n;
  char** uris = (char**)begin_records(p, &n, sizeof(char*));
  if (!uris) return;
  // Entries without a uri stay null, which resolve_buffers accepts for buffer 0 of a GLB and
  // reports as an error otherwise.
  p->data.buffer_uri = uris;
  p->data.buffer_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      // byteLength is skipped with the rest: the size used for bounds checks is the one
      // resolve_buffers obtains.
      if (key_is(key, "uri")) uris[i] = read_string(p);
      else skip(p);
    }
    i++;
  }
}

static void gltf_read_buffer_views(GltfParser* p) {
  u32 n;
  GltfBufferView* v = (GltfBufferView*)begin_records(p, &n, sizeof(GltfBufferView));
  if (!v) return;
  p->data.views = v;
  p->data.view_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfBufferView* b = &v[i++];
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "buffer")) b->buffer = read_u32(p);
      else if (key_is(key, "byteOffset")) b->byte_offset = read_u32(p);
      else if (key_is(key, "byteLength")) b->byte_length = read_u32(p);
      else if (key_is(key, "byteStride")) b->byte_stride = read_u32(p);
      else skip(p);
    }
  }
}

u32 gltf_accessor_type_from_name(const char* name) {
  // read_string returns null after giving up, and the accessor then reads as SCALAR in a document
  // that fails anyway.
  if (!name) return GLTF_SCALAR;
  if (strcmp(name, "VEC2") == 0) return GLTF_VEC2;
  if (strcmp(name, "VEC3") == 0) return GLTF_VEC3;
  if (strcmp(name, "VEC4") == 0) return GLTF_VEC4;
  if (strcmp(name, "MAT4") == 0) return GLTF_MAT4;
  return GLTF_SCALAR;
}

// Shared by the indices and values objects of a sparse accessor. Values pass a null component_type
// because they use the accessor's own.
static void read_sparse_part(GltfParser* p, u32* view, u32* offset, u32* component_type) {
  bool f = true;
  char* key;
  while (next_member(p, &f, &key)) {
    if (key_is(key, "bufferView")) *view = read_u32(p);
    else if (key_is(key, "byteOffset")) *offset = read_u32(p);
    else if (component_type && key_is(key, "componentType")) *component_type = read_u32(p);
    else skip(p);
  }
}

static void gltf_read_accessors(GltfParser* p) {
  u32 n;
  GltfAccessor* acc = (GltfAccessor*)begin_records(p, &n, sizeof(GltfAccessor));
  if (!acc) return;
  p->data.accessors = acc;
  p->data.accessor_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfAccessor* a = &acc[i++];
    // Has to be set by hand: the zero left by the allocator would name view 0, while an accessor
    // without a view reads as zeros.
    a->buffer_view = GLTF_NONE;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "bufferView")) a->buffer_view = read_u32(p);
      else if (key_is(key, "byteOffset")) a->byte_offset = read_u32(p);
      else if (key_is(key, "componentType")) a->component_type = read_u32(p);
      else if (key_is(key, "type")) a->type = gltf_accessor_type_from_name(read_string(p));
      else if (key_is(key, "count")) a->count = read_u32(p);
      else if (key_is(key, "normalized")) a->normalized = read_bool(p);
      else if (key_is(key, "sparse")) {
        // Without a count member sparse_count stays 0, and gltf_accessor_read_floats then leaves
        // the base values alone.
        a->sparse_present = 1;
        bool fs = true;
        char* k2;
        while (next_member(p, &fs, &k2)) {
          if (key_is(k2, "count")) a->sparse_count = read_u32(p);
          else if (key_is(k2, "indices"))
            read_sparse_part(p, &a->sparse_indices_view, &a->sparse_indices_offset, &a->sparse_indices_component_type);
          else if (key_is(k2, "values")) read_sparse_part(p, &a->sparse_values_view, &a->sparse_values_offset, nullptr);
          else skip(p);
        }
      } else skip(p);
    }
  }
}

// ---- pass 2: decoding helpers ----------------------------------------------------------------------

// An attribute as floats: a new array of the accessor's scalar count.
static void decode_floats(GltfParser* p, u32 accessor, GltfFloats* out) {
  out->count = 0;
  out->data = nullptr;
  // An absent attribute and a failed lookup both leave out empty; of the two, just the failed
  // lookup sets data_error.
  if (accessor == GLTF_NONE) return;
  const GltfAccessor* a = gltf_accessor_get(&p->data, accessor);
  if (!a) return;
  u32 n = gltf_accessor_scalar_count(&p->data, a);
  if (!n) return;
  // Written whole by the read (an accessor without a view reads as zeros).
  f32* f = (f32*)gltf_alloc_raw(p->alloc, (u64)n * 4);
  if (!f) {
    p->guard->failed = 1;
    give_up(p);
    return;
  }
  out->data = f;
  // A return of 0 means the block was not written, and it came without zeroing, so it is dropped
  // rather than exposed.
  out->count = gltf_accessor_read_floats(&p->data, accessor, f, n) ? n : 0;
  if (!out->count) out->data = nullptr;
}

// COLOR_0 as RGBA: VEC4 as read, VEC3 given alpha 1; any other type stays empty (never over-read).
static void decode_colors(GltfParser* p, u32 accessor, GltfFloats* out) {
  out->count = 0;
  out->data = nullptr;
  if (accessor == GLTF_NONE) return;
  const GltfAccessor* a = gltf_accessor_get(&p->data, accessor);
  if (!a) return;
  if (a->type == GLTF_VEC4) {
    decode_floats(p, accessor, out);
    return;
  }
  // The loop below steps three floats per element, so a type with fewer components would read past
  // the end of rgb.
  if (a->type != GLTF_VEC3) return;
  u32 n = gltf_accessor_scalar_count(&p->data, a);
  if (!n) return;
  f32* rgb = (f32*)palloc(p, (u64)n * 4);
  if (!rgb) return;
  if (gltf_accessor_read_floats(&p->data, accessor, rgb, n) != n) return;
  // Sixteen bytes are four floats per color: two VEC3 colors, 6 floats, become 8 floats with alpha
  // 1.
  f32* rgba = (f32*)palloc(p, (u64)a->count * 16);
  if (!rgba) return;
  for (u32 i = 0; i < a->count; i++) {
    rgba[4 * i] = rgb[3 * i];
    rgba[4 * i + 1] = rgb[3 * i + 1];
    rgba[4 * i + 2] = rgb[3 * i + 2];
    rgba[4 * i + 3] = 1.0f;
  }
  out->data = rgba;
  out->count = a->count * 4;
}

// Attribute accessors of one primitive or morph target, as read from its JSON object.
struct GltfAttributeSet {
  u32 position, normal, tangent, texcoord0, texcoord1, color0, joints0, weights0;
};

static void gltf_read_attributes(GltfParser* p, GltfAttributeSet* s) {
  // Callers may pass an uninitialized set, as gltf_read_targets does, and 0 is a valid accessor
  // index, so each field is marked absent first.
  s->position = s->normal = s->tangent = s->texcoord0 = s->texcoord1 = s->color0 = s->joints0 = s->weights0 = GLTF_NONE;
  bool f = true;
  char* key;
  while (next_member(p, &f, &key)) {
    // The value is read before the name is compared, so an unknown attribute is consumed like the
    // others, and a value that is not a number gives up.
    u32 v = read_u32(p);
    if (key_is(key, "POSITION")) s->position = v;
    else if (key_is(key, "NORMAL")) s->normal = v;
    else if (key_is(key, "TANGENT")) s->tangent = v;
    else if (key_is(key, "TEXCOORD_0")) s->texcoord0 = v;
    else if (key_is(key, "TEXCOORD_1")) s->texcoord1 = v;
    else if (key_is(key, "COLOR_0")) s->color0 = v;
    else if (key_is(key, "JOINTS_0")) s->joints0 = v;
    else if (key_is(key, "WEIGHTS_0")) s->weights0 = v;
  }
}

static void gltf_read_targets(GltfParser* p, GltfPrimitive* prim) {
  u32 n;
  GltfMorphTarget* t = (GltfMorphTarget*)begin_records(p, &n, sizeof(GltfMorphTarget));
  if (!t) return;
  prim->targets = t;
  prim->target_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfAttributeSet s;
    gltf_read_attributes(p, &s);
    decode_floats(p, s.position, &t[i].position);
    decode_floats(p, s.normal, &t[i].normal);
    decode_floats(p, s.tangent, &t[i].tangent);
    i++;
  }
}

static void decode_primitive(GltfParser* p, GltfPrimitive* prim, const GltfAttributeSet* s, u32 indices) {
  GltfData* d = &p->data;
  if (s->position != GLTF_NONE) {
    const GltfAccessor* a = gltf_accessor_get(d, s->position);
    // A position index out of range ends the decode of this primitive; the other attributes stay
    // empty and data_error fails the parse.
    if (!a) return;
    // The vertex count is the element count of POSITION; a primitive without positions keeps 0.
    prim->vertex_count = a->count;
    decode_floats(p, s->position, &prim->position);
  }
  decode_floats(p, s->normal, &prim->normal);
  decode_floats(p, s->tangent, &prim->tangent);
  decode_floats(p, s->texcoord0, &prim->texcoord0);
  decode_floats(p, s->texcoord1, &prim->texcoord1);
  decode_colors(p, s->color0, &prim->color0);
  if (s->joints0 != GLTF_NONE) prim->joint_count = gltf_accessor_read_u16(d, s->joints0, p->alloc, &prim->joints0);
  decode_floats(p, s->weights0, &prim->weights0);
  // Index storage follows the component type: indices_32bit is set for 32-bit input, and
  // indices_size is in bytes, not in indices.
  if (indices != GLTF_NONE)
    prim->indices_size =
        gltf_accessor_read_indices(d, indices, &prim->indices_32bit, &prim->index_count, p->alloc, &prim->indices);
}

static void read_primitives(GltfParser* p, GltfMesh* mesh) {
  u32 n;
  GltfPrimitive* prims = (GltfPrimitive*)begin_records(p, &n, sizeof(GltfPrimitive));
  if (!prims) return;
  mesh->primitives = prims;
  mesh->primitive_count = n;
  // Scratch arrays parallel to prims: they hold accessor numbers until the whole primitive array
  // has been read, and nothing in the mesh points to them.
  GltfAttributeSet* sets = (GltfAttributeSet*)palloc(p, (u64)(n ? n : 1) * sizeof(GltfAttributeSet));
  u32* indices = (u32*)palloc(p, (u64)(n ? n : 1) * 4);
  if (!sets || !indices) return;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfPrimitive* prim = &prims[i];
    prim->mode = 4;
    prim->material = GLTF_NONE;
    indices[i] = GLTF_NONE;
    GltfAttributeSet* s = &sets[i];
    s->position = s->normal = s->tangent = s->texcoord0 = s->texcoord1 = s->color0 = s->joints0 = s->weights0 = GLTF_NONE;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "attributes")) gltf_read_attributes(p, s);
      else if (key_is(key, "indices")) indices[i] = read_u32(p);
      else if (key_is(key, "material")) prim->material = read_u32(p);
      else if (key_is(key, "mode")) prim->mode = read_u32(p);
      else if (key_is(key, "targets")) gltf_read_targets(p, prim);
      else skip(p);
    }
    i++;
  }
  // A cursor at the end means that a reader gave up; after a complete array the enclosing brackets
  // still follow, so pos stays below len. The test is repeated per primitive because decoding can
  // give up on a refused allocation.
  for (u32 j = 0; j < i && p->r.pos < p->r.len; j++) decode_primitive(p, &prims[j], &sets[j], indices[j]);
}

static void gltf_read_meshes(GltfParser* p) {
  u32 n;
  GltfMesh* meshes = (GltfMesh*)begin_records(p, &n, sizeof(GltfMesh));
  if (!meshes) return;
  p->doc->meshes = meshes;
  p->doc->mesh_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfMesh* m = &meshes[i++];
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "name")) m->name = read_string(p);
      else if (key_is(key, "primitives")) read_primitives(p, m);
      else if (key_is(key, "weights")) m->weight_count = read_f32_array(p, &m->weights);
      else if (key_is(key, "extras")) {
        json_skip_ws(&p->r);
        // extras may be any JSON value, and next_member gives up on anything but an object, so
        // other kinds are skipped whole.
        if (json_peek(&p->r) != '{') {
          skip(p);
          continue;
        }
        bool fe = true;
        char* k2;
        while (next_member(p, &fe, &k2)) {
          if (key_is(k2, "targetNames")) m->target_name_count = read_string_array(p, &m->target_names);
          else skip(p);
        }
      } else skip(p);
    }
  }
}

static void gltf_read_textures(GltfParser* p) {
  u32 n;
  GltfTexture* tex = (GltfTexture*)begin_records(p, &n, sizeof(GltfTexture));
  if (!tex) return;
  p->doc->textures = tex;
  p->doc->texture_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfTexture* t = &tex[i++];
    t->image = GLTF_NONE;
    t->sampler = GLTF_NONE;
    // Kept apart from image so that the result does not depend on whether source or extensions
    // comes first; the WebP image wins when both are present.
    u32 webp = GLTF_NONE;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "source")) t->image = read_u32(p);
      else if (key_is(key, "sampler")) t->sampler = read_u32(p);
      else if (key_is(key, "extensions")) {
        bool fe = true;
        char* ext;
        while (next_member(p, &fe, &ext)) {
          if (!key_is(ext, "EXT_texture_webp")) {
            skip(p);
            continue;
          }
          bool fw = true;
          char* k3;
          while (next_member(p, &fw, &k3)) {
            if (key_is(k3, "source")) webp = read_u32(p);
            else skip(p);
          }
        }
      } else skip(p);
    }
    if (webp != GLTF_NONE) t->image = webp;
  }
}

static void gltf_read_samplers(GltfParser* p) {
  u32 n;
  GltfSampler* smp = (GltfSampler*)begin_records(p, &n, sizeof(GltfSampler));
  if (!smp) return;
  p->doc->samplers = smp;
  p->doc->sampler_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfSampler* s = &smp[i++];
    // Set before the members because the wrap mode defaults to repeat; the filters keep 0 when the
    // document names none.
    s->wrap_s = s->wrap_t = GLTF_WRAP_REPEAT;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "magFilter")) s->mag_filter = read_u32(p);
      else if (key_is(key, "minFilter")) s->min_filter = read_u32(p);
      else if (key_is(key, "wrapS")) s->wrap_s = read_u32(p);
      else if (key_is(key, "wrapT")) s->wrap_t = read_u32(p);
      else skip(p);
    }
  }
}

static void gltf_read_images(GltfParser* p) {
  u32 n;
  GltfImage* imgs = (GltfImage*)begin_records(p, &n, sizeof(GltfImage));
  if (!imgs) return;
  p->doc->images = imgs;
  p->doc->image_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfImage* im = &imgs[i++];
    u32 view = GLTF_NONE;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "name")) im->name = read_string(p);
      else if (key_is(key, "uri")) im->uri = read_string(p);
      else if (key_is(key, "mimeType")) im->mime_type = read_string(p);
      else if (key_is(key, "bufferView")) view = read_u32(p);
      else skip(p);
    }
    if (view != GLTF_NONE && p->r.pos < p->r.len) {
      const GltfBufferView* v = gltf_view_get(&p->data, view);
      if (v) {
        const u8* bytes = gltf_view_bytes(&p->data, view, 0, v->byte_length);
        if (bytes) {
          // The image points into the buffer instead of holding a copy, so the buffer has to stay
          // alive as long as the image is used.
          im->data = bytes;
          im->size = v->byte_length;
        }
      }
    }
  }
}

// A texture reference: its index, and for the occlusion texture texCoord and strength ("scale" too).
static void gltf_read_texture_info(GltfParser* p, u32* index, u32* texcoord, f32* strength) {
  // Out values change just for members that are present, so the caller's defaults survive. A null
  // texcoord or strength means that the member is skipped.
  bool f = true;
  char* key;
  while (next_member(p, &f, &key)) {
    if (key_is(key, "index")) *index = read_u32(p);
    else if (texcoord && key_is(key, "texCoord")) *texcoord = read_u32(p);
    else if (strength && (key_is(key, "strength") || key_is(key, "scale"))) *strength = read_f32(p);
    else skip(p);
  }
}

static void gltf_read_materials(GltfParser* p) {
  u32 n;
  GltfMaterial* mats = (GltfMaterial*)begin_records(p, &n, sizeof(GltfMaterial));
  if (!mats) return;
  p->doc->materials = mats;
  p->doc->material_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfMaterial* m = &mats[i++];
    // Defaults other than 0 are set first, and the members read below overwrite them.
    // emissive_factor stays at its zeroed black unless the document gives one.
    for (u32 k = 0; k < 4; k++) m->base_color_factor[k] = 1.0f;
    m->metallic_factor = m->roughness_factor = 1.0f;
    m->emissive_strength = 1.0f;
    m->base_color_texture = m->metallic_roughness_texture = m->normal_texture = m->occlusion_texture =
        m->emissive_texture = GLTF_NONE;
    m->occlusion_strength = 1.0f;
    m->alpha_cutoff = 0.5f;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "name")) m->name = read_string(p);
      else if (key_is(key, "pbrMetallicRoughness")) {
        bool fp = true;
        char* k2;
        while (next_member(p, &fp, &k2)) {
          if (key_is(k2, "baseColorFactor")) read_fixed_floats(p, m->base_color_factor, 4);
          else if (key_is(k2, "metallicFactor")) m->metallic_factor = read_f32(p);
          else if (key_is(k2, "roughnessFactor")) m->roughness_factor = read_f32(p);
          else if (key_is(k2, "baseColorTexture")) gltf_read_texture_info(p, &m->base_color_texture, nullptr, nullptr);
          else if (key_is(k2, "metallicRoughnessTexture"))
            gltf_read_texture_info(p, &m->metallic_roughness_texture, nullptr, nullptr);
          else skip(p);
        }
      } else if (key_is(key, "emissiveFactor")) read_fixed_floats(p, m->emissive_factor, 3);
      else if (key_is(key, "normalTexture")) gltf_read_texture_info(p, &m->normal_texture, nullptr, nullptr);
      else if (key_is(key, "occlusionTexture"))
        gltf_read_texture_info(p, &m->occlusion_texture, &m->occlusion_texcoord, &m->occlusion_strength);
      else if (key_is(key, "emissiveTexture")) gltf_read_texture_info(p, &m->emissive_texture, nullptr, nullptr);
      else if (key_is(key, "alphaMode")) {
        char* s = read_string(p);
        // An unknown mode falls back to opaque; null, possible after read_string gave up, is
        // tested first because strcmp needs a string.
        m->alpha_mode = !s ? GLTF_ALPHA_OPAQUE
                        : strcmp(s, "MASK") == 0  ? GLTF_ALPHA_MASK
                        : strcmp(s, "BLEND") == 0 ? GLTF_ALPHA_BLEND
                                                  : GLTF_ALPHA_OPAQUE;
      } else if (key_is(key, "alphaCutoff")) m->alpha_cutoff = read_f32(p);
      else if (key_is(key, "doubleSided")) m->double_sided = read_bool(p);
      else if (key_is(key, "extras")) m->extras = read_raw(p);
      else if (key_is(key, "extensions")) {
        bool fe = true;
        char* ext;
        while (next_member(p, &fe, &ext)) {
          if (!key_is(ext, "KHR_materials_emissive_strength")) {
            skip(p);
            continue;
          }
          bool fs = true;
          char* k3;
          while (next_member(p, &fs, &k3)) {
            if (key_is(k3, "emissiveStrength")) m->emissive_strength = read_f32(p);
            else skip(p);
          }
        }
      } else skip(p);
    }
  }
}

static void gltf_read_nodes(GltfParser* p) {
  u32 n;
  GltfNode* nodes = (GltfNode*)begin_records(p, &n, sizeof(GltfNode));
  if (!nodes) return;
  p->doc->nodes = nodes;
  p->doc->node_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfNode* nd = &nodes[i++];
    // Identity transform: rotation is a quaternion stored x, y, z, w, so the 1 goes in slot 3;
    // translation stays zero.
    nd->rotation[3] = 1.0f;
    nd->scale[0] = nd->scale[1] = nd->scale[2] = 1.0f;
    nd->mesh = nd->skin = GLTF_NONE;
    // A node that no children array lists keeps -1 and is a root.
    nd->parent = -1;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "name")) nd->name = read_string(p);
      else if (key_is(key, "translation")) read_fixed_floats(p, nd->translation, 3);
      else if (key_is(key, "rotation")) read_fixed_floats(p, nd->rotation, 4);
      else if (key_is(key, "scale")) read_fixed_floats(p, nd->scale, 3);
      else if (key_is(key, "matrix")) {
        nd->has_matrix = 1;
        read_fixed_floats(p, nd->matrix, 16);
      } else if (key_is(key, "mesh")) nd->mesh = read_u32(p);
      else if (key_is(key, "skin")) nd->skin = read_u32(p);
      else if (key_is(key, "children")) nd->child_count = read_u32_array(p, &nd->children);
      else if (key_is(key, "extras")) nd->extras = read_raw(p);
      else skip(p);
    }
  }
  // Parents are filled in after the whole array, since children may name later nodes: children [2]
  // in node 0 sets nodes[2].parent to 0. A child outside the array is ignored, and if two nodes
  // list the same child the later one wins.
  for (u32 j = 0; j < n; j++)
    for (u32 c = 0; c < nodes[j].child_count; c++)
      if (nodes[j].children[c] < n) nodes[nodes[j].children[c]].parent = (i32)j;
}

static void gltf_read_skins(GltfParser* p) {
  u32 n;
  GltfSkin* skins = (GltfSkin*)begin_records(p, &n, sizeof(GltfSkin));
  if (!skins) return;
  p->doc->skins = skins;
  p->doc->skin_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfSkin* s = &skins[i++];
    s->skeleton = GLTF_NONE;
    u32 ibm = GLTF_NONE;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "name")) s->name = read_string(p);
      else if (key_is(key, "joints")) s->joint_count = read_u32_array(p, &s->joints);
      else if (key_is(key, "inverseBindMatrices")) ibm = read_u32(p);
      else if (key_is(key, "skeleton")) s->skeleton = read_u32(p);
      else skip(p);
    }
    // An index past the accessors is treated as absent here and does not set data_error, unlike a
    // lookup through gltf_accessor_get.
    if (ibm == GLTF_NONE || ibm >= p->data.accessor_count || p->r.pos >= p->r.len) continue;
    const GltfAccessor* a = &p->data.accessors[ibm];
    if (a->type != GLTF_MAT4 || !gltf_accessor_scalar_count(&p->data, a)) continue;
    GltfFloats m;
    decode_floats(p, ibm, &m);
    if (m.data) {
      s->inverse_bind_matrices = m.data;
      // Counts matrices, not floats: 24 matrices are 384 values in m.data.
      s->inverse_bind_count = a->count;
    }
  }
}

static void gltf_read_animations(GltfParser* p) {
  u32 n;
  GltfAnimation* anims = (GltfAnimation*)begin_records(p, &n, sizeof(GltfAnimation));
  if (!anims) return;
  p->doc->animations = anims;
  p->doc->animation_count = n;
  bool first = true;
  u32 i = 0;
  while (next_element(p, &first) && i < n) {
    GltfAnimation* an = &anims[i++];
    // Channels refer to samplers by index, and either array may come first in the document, so
    // sampler numbers are parked in c_sampler and joined at the end.
    u32 sampler_count = 0;
    u32* s_input = nullptr;
    u32* s_output = nullptr;
    u32* s_interp = nullptr;
    u32* c_sampler = nullptr;
    bool f = true;
    char* key;
    while (next_member(p, &f, &key)) {
      if (key_is(key, "name")) {
        an->name = read_string(p);
      } else if (key_is(key, "channels")) {
        u32 cn;
        GltfChannel* ch = (GltfChannel*)begin_records(p, &cn, sizeof(GltfChannel));
        c_sampler = (u32*)palloc(p, (u64)(cn ? cn : 1) * 4);
        // Either failure has already moved the cursor to the end, so the following next_member
        // call ends the loop.
        if (!ch || !c_sampler) continue;
        an->channels = ch;
        an->channel_count = cn;
        bool fc = true;
        u32 c = 0;
        while (next_element(p, &fc) && c < cn) {
          GltfChannel* x = &ch[c];
          // A channel keeps these marks if its sampler index proves out of range, and load_floats
          // then gives it empty arrays.
          x->node = x->input = x->output = GLTF_NONE;
          bool fm = true;
          char* k2;
          while (next_member(p, &fm, &k2)) {
            if (key_is(k2, "sampler")) c_sampler[c] = read_u32(p);
            else if (key_is(k2, "target")) {
              bool ft = true;
              char* k3;
              while (next_member(p, &ft, &k3)) {
                if (key_is(k3, "node")) x->node = read_u32(p);
                else if (key_is(k3, "path")) {
                  char* s = read_string(p);
                  x->path = !s                            ? GLTF_PATH_TRANSLATION
                            : strcmp(s, "rotation") == 0 ? GLTF_PATH_ROTATION
                            : strcmp(s, "scale") == 0    ? GLTF_PATH_SCALE
                            : strcmp(s, "weights") == 0  ? GLTF_PATH_WEIGHTS
                                                         : GLTF_PATH_TRANSLATION;
                } else skip(p);
              }
            } else skip(p);
          }
          c++;
        }
      } else if (key_is(key, "samplers")) {
        u32 sn;
        // One block of 12 bytes per sampler is split into three u32 arrays: with 4 samplers,
        // inputs take slots 0 to 3, outputs 4 to 7 and interpolations 8 to 11.
        s_input = (u32*)begin_records(p, &sn, 12);
        if (!s_input) continue;
        sampler_count = sn;
        s_output = s_input + sn;
        s_interp = s_output + sn;
        bool fs = true;
        u32 s = 0;
        while (next_element(p, &fs) && s < sn) {
          s_input[s] = s_output[s] = GLTF_NONE;
          bool fm = true;
          char* k2;
          while (next_member(p, &fm, &k2)) {
            if (key_is(k2, "input")) s_input[s] = read_u32(p);
            else if (key_is(k2, "output")) s_output[s] = read_u32(p);
            else if (key_is(k2, "interpolation")) {
              char* str = read_string(p);
              s_interp[s] = !str                              ? GLTF_LINEAR
                            : strcmp(str, "STEP") == 0        ? GLTF_STEP
                            : strcmp(str, "CUBICSPLINE") == 0 ? GLTF_CUBICSPLINE
                                                              : GLTF_LINEAR;
            } else skip(p);
          }
          s++;
        }
      } else skip(p);
    }
    if (p->r.pos >= p->r.len) return;
    for (u32 c = 0; c < an->channel_count; c++) {
      GltfChannel* x = &an->channels[c];
      u32 s = c_sampler[c];
      // Checked before the arrays are indexed; with no samplers the count is 0 and the null arrays
      // are not touched. The parse goes on with the other channels.
      if (s >= sampler_count) {
        LOG_ERROR("lib", "gltf: animation channel % names sampler % of % — skipped", c, s, sampler_count);
        continue;
      }
      x->input = s_input[s];
      x->output = s_output[s];
      x->interpolation = s_interp[s];
    }
  }
}

// ---- the document --------------------------------------------------------------------------------------

static int fail_top(GltfParser* p, const char* message) {
  // A refused allocation takes priority over the given message, because it also moves the cursor
  // to the end and would otherwise be logged as a broken document. The 0 lets callers return the
  // call itself.
  if (p->guard->failed) LOG_ERROR("lib", "gltf: out of memory");
  else LOG_ERROR("lib", message);
  return 0;
}

// One pass over the top-level members from `start`; 1 at the closing brace, 0 after a message.
static int top_pass(GltfParser* p, u32 start, int pass) {
  JsonReader* r = &p->r;
  // Both passes start from the same place with the error flag cleared; each skips the members that
  // belong to the other, so these may come in any order in the document.
  r->pos = start;
  r->error = 0;
  for (;;) {
    if (p->guard->failed) return fail_top(p, "");
    json_skip_ws(r);
    // A reader that gave up leaves the cursor here, so a bad value inside a member is reported as
    // an unexpected end.
    if (r->pos >= r->len) return fail_top(p, "gltf: unexpected end of document while reading top-level keys");
    if (json_peek(r) == '}') return 1;
    u32 at = r->pos;
    char* key = json_peek(r) == '"' ? json_read_string(r) : nullptr;
    if (!key || !json_match_colon(r)) {
      if (p->guard->failed) return fail_top(p, "");
      LOG_ERROR("lib", "gltf: malformed top-level key at byte %", key ? r->pos : at);
      return 0;
    }
    if (pass == 1) {
      if (key_is(key, "buffers")) gltf_read_buffers(p);
      else if (key_is(key, "bufferViews")) gltf_read_buffer_views(p);
      else if (key_is(key, "accessors")) gltf_read_accessors(p);
      else skip(p);
    } else {
      if (key_is(key, "meshes")) gltf_read_meshes(p);
      else if (key_is(key, "textures")) gltf_read_textures(p);
      else if (key_is(key, "samplers")) gltf_read_samplers(p);
      else if (key_is(key, "images")) gltf_read_images(p);
      else if (key_is(key, "materials")) gltf_read_materials(p);
      else if (key_is(key, "nodes")) gltf_read_nodes(p);
      else if (key_is(key, "skins")) gltf_read_skins(p);
      else if (key_is(key, "animations")) gltf_read_animations(p);
      else if (key_is(key, "extensionsUsed")) gltf_read_string_list(p, &p->doc->extensions_used);
      else if (key_is(key, "extensionsRequired")) gltf_read_string_list(p, &p->doc->extensions_required);
      else skip(p);
    }
    json_skip_ws(r);
    // The result is ignored because gltf_json_check_syntax has already required commas between
    // members.
    json_match_comma(r);
  }
}

static int resolve_buffers(GltfParser* p) {
  GltfData* d = &p->data;
  // At least one slot, because a GLB chunk is stored in slot 0 even if the document lists no
  // buffers.
  u32 slots = d->buffer_count ? d->buffer_count : 1;
  d->buffer_data = (const u8**)palloc(p, (u64)slots * sizeof(u8*));
  d->buffer_size = (u32*)palloc(p, (u64)slots * 4);
  if (!d->buffer_data || !d->buffer_size) return fail_top(p, "");
  if (p->is_glb) {
    d->buffer_data[0] = p->bin;
    d->buffer_size[0] = p->bin ? p->bin_length : 0;
  }
  for (u32 j = 0; j < d->buffer_count; j++) {
    const char* uri = d->buffer_uri[j];
    // The BIN chunk takes precedence over a uri in buffer 0. With neither, the slot stays null,
    // and a view that uses it fails in gltf_view_get.
    if (p->is_glb && j == 0 && (p->bin || !uri)) continue;
    if (!uri) {
      LOG_ERROR("lib", "gltf: buffer % has no uri", j);
      return 0;
    }
    if (!gltf_load_uri(p->resolver, uri, &d->buffer_data[j], &d->buffer_size[j], p->alloc)) {
      if (p->guard->failed) return fail_top(p, "");
      // A data uri holds the whole payload, so a short label is logged in its place.
      LOG_ERROR("lib", "gltf: buffer % ('%') could not be resolved", j, strncmp(uri, "data:", 5) == 0 ? "data uri" : uri);
      return 0;
    }
  }
  return 1;
}

int gltf_parse_document(char* json, u32 json_length, bool is_glb, const u8* bin, u32 bin_length,
                        const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc) {
  GltfAllocGuard guard;
  Allocator guarded;
  guard_make(&guarded, &guard, alloc);
  GltfParser parser;
  memset(&parser, 0, sizeof(parser));
  GltfParser* p = &parser;
  p->doc = doc;
  p->alloc = &guarded;
  p->guard = &guard;
  p->resolver = resolver;
  p->is_glb = is_glb;
  p->bin = bin;
  p->bin_length = bin_length;

  // The syntax check runs over the whole text first, so the readers below can rely on balanced
  // brackets and separators.
  if (!gltf_json_check_syntax(json, json_length, &guarded)) {
    if (guard.failed) return fail_top(p, "");
    LOG_ERROR("lib", "gltf: the json document is malformed or truncated");
    return 0;
  }
  // The reader gets no length, so the text must be NUL-terminated, which copy_text sees to. It
  // shares the guarded allocator, so refusals it meets there are noted too.
  json_reader_init(&p->r, json, &guarded);
  JsonReader* r = &p->r;
  while (r->pos < r->len && strchr(" \t\n\v\f\r", r->data[r->pos])) r->pos++;
  // The syntax check accepts any JSON value, so an array or number at the top level is turned away
  // here.
  if (r->pos >= r->len || r->data[r->pos] != '{') {
    LOG_ERROR("lib", "gltf: document does not begin with a json object");
    return 0;
  }
  r->pos++;
  json_skip_ws(r);
  u32 start = r->pos;
  if (!top_pass(p, start, 1)) return 0;
  if (!resolve_buffers(p)) return 0;
  if (!top_pass(p, start, 2)) return 0;
  // Failed lookups in pass 2 did not stop it; they are turned into a failed parse here, so a
  // document with attributes left empty by bad indices is refused.
  if (p->data.data_error) {
    LOG_ERROR("lib", "gltf: the document references data outside its buffers");
    return 0;
  }
  // p->data lives in this stack frame, so the document gets a copy in allocator memory;
  // gltf_load_animation needs it later. doc->data stays null on the failures above.
  GltfData* d = (GltfData*)palloc(p, sizeof(GltfData));
  if (!d) return fail_top(p, "");
  *d = p->data;
  doc->data = d;
  return gltf_validate(doc);
}

// ---- entry points ------------------------------------------------------------------------------------

static u32 rd32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// The copy adds the NUL that the JSON reader depends on, so the input itself need not be
// terminated.
static char* copy_text(const void* text, u32 length, Allocator* alloc) {
  char* copy = (char*)gltf_alloc(alloc, (u64)length + 1);
  if (!copy) {
    LOG_ERROR("lib", "gltf: out of memory");
    return nullptr;
  }
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

int glb_parse(const u8* bytes, u32 size, const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc) {
  memset(doc, 0, sizeof(*doc));
  if (!bytes || size < 12) {
    LOG_ERROR("lib", "glb too small for header");
    return 0;
  }
  // Header fields are little-endian and read bytewise, so bytes needs no alignment.
  u32 magic = rd32(bytes), version = rd32(bytes + 4), length = rd32(bytes + 8);
  if (magic != GLB_MAGIC) {
    LOG_ERROR("lib", "invalid glb magic: %", magic);
    return 0;
  }
  if (version != 2) {
    LOG_ERROR("lib", "unsupported glb version: %", version);
    return 0;
  }
  // Just a length greater than size is refused; extra bytes after length are allowed, and the
  // checks below go by length.
  if (length > size) {
    LOG_ERROR("lib", "glb length exceeds buffer");
    return 0;
  }
  // 12 header bytes plus the 8 of one chunk header.
  if (length < 20) {
    LOG_ERROR("lib", "glb missing json chunk");
    return 0;
  }
  const u8* json = nullptr;
  const u8* bin = nullptr;
  u32 json_len = 0, bin_len = 0;
  u64 at = 12;
  while (at + 8 <= length) {
    u32 clen = rd32(bytes + at), ctype = rd32(bytes + at + 4);
    u64 data_at = at + 8;
    // The sum is 64-bit, so a chunk length near 4 GiB cannot wrap and slip through the test.
    if (data_at + clen > length) {
      LOG_ERROR("lib", "glb chunk runs past the end of the file");
      return 0;
    }
    // The first chunk of each kind counts; later ones and unknown types are stepped over.
    if (ctype == GLB_CHUNK_JSON && !json) {
      json = bytes + data_at;
      json_len = clen;
    } else if (ctype == GLB_CHUNK_BIN && !bin) {
      bin = bytes + data_at;
      bin_len = clen;
    }
    // Chunks start on 4-byte boundaries: data at 20 with length 5 ends at 25, and the next header
    // is sought at 28.
    at = (data_at + clen + 3) & ~(u64)3;
  }
  if (!json) {
    LOG_ERROR("lib", "glb missing json chunk");
    return 0;
  }
  char* copy = copy_text(json, json_len, alloc);
  if (!copy) return 0;
  // bin still points into bytes, so the caller has to keep them as long as buffer data is read,
  // animations included.
  return gltf_parse_document(copy, json_len, true, bin, bin_len, resolver, doc, alloc);
}

int gltf_parse(const char* text, u32 length, const GltfResolver* resolver, GltfDocument* doc, Allocator* alloc) {
  memset(doc, 0, sizeof(*doc));
  if (!text || length == 0) {
    LOG_ERROR("lib", "gltf: empty document");
    return 0;
  }
  if (length == 0xFFFFFFFFu) {  // the copy and its NUL would not fit 32-bit lengths
    LOG_ERROR("lib", "gltf: the json document is malformed or truncated");
    return 0;
  }
  char* copy = copy_text(text, length, alloc);
  if (!copy) return 0;
  return gltf_parse_document(copy, length, false, nullptr, 0, resolver, doc, alloc);
}
