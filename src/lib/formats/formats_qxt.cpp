// The .qxt text format: writer (blob root struct -> text) and reader (text -> cooked blob).
#include "lib/formats/formats_qxt.h"

#include <math.h>
#include <string.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_blob.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// ---- shared helpers -------------------------------------------------------------------------------

static bool field_is_skipped_kind(u32 type) {
  // The writer prints nothing for these kinds, and find_field passes over them, so a line naming
  // such a field is never stored into it.
  return type == FIELD_TYPE_BLOB_HEADER || type == FIELD_TYPE_HANDLE || type == FIELD_TYPE_OPAQUE;
}

// The element code of an ARRAY / FIXED_ARRAY: element_field_type, or the built-in code of
// element_type when that is OPAQUE.
static u32 element_code(const FieldInfo* f) {
  // OPAQUE here means that the element is known through its type alone, so the code is looked up
  // from element_type; with neither, the result stays OPAQUE and qxtext_write_value prints nothing
  // for it.
  if (f->element_field_type != FIELD_TYPE_OPAQUE) return f->element_field_type;
  return f->element_type ? reflect_builtin_type_index(f->element_type) : (u32)FIELD_TYPE_OPAQUE;
}

static bool elements_are_structs(const FieldInfo* f) {
  // Strings and asset references are excluded even when their element type has reflected fields,
  // because they are written as quoted tokens and not as nested field lines.
  return f->element_type && f->element_type->field_count > 0 && f->element_field_type != FIELD_TYPE_STRING &&
         f->element_field_type != FIELD_TYPE_ASSET_REF;
}

static bool elements_are_strings(const FieldInfo* f) {
  // Either sign is enough: the field code, or the identity of the type record, which is compared
  // by address.
  return f->element_field_type == FIELD_TYPE_STRING || f->element_type == &type_info_string_blob;
}

static bool elements_are_refs(const FieldInfo* f) {
  return f->element_field_type == FIELD_TYPE_ASSET_REF || f->element_type == &type_info_blob_asset_ref;
}

// A field record describing one array element or union variant as a value of its own.
static FieldInfo element_field(const FieldInfo* f, u32 code, u32 size) {
  // The offset is 0 because callers pass the address of the element itself. enum_info is copied by
  // hand since it is not among the arguments of reflect_field; without it enum elements would be
  // written as numbers.
  FieldInfo e = reflect_field(f->name, code, 0, size, f->element_type);
  e.enum_info = f->enum_info;
  return e;
}

// Widens to i64 with the sign kept, so a one-byte 0xFF compares equal to an entry of value -1.
// Sizes other than 1, 2 and 8 are read as four bytes, the same rule qxtext_parse_value uses when
// it stores an enum.
static i64 read_enum_value(const FieldInfo* f, const u8* p) {
  switch (f->size) {
    case 1: return *(const i8*)p;
    case 2: { i16 v; memcpy(&v, p, 2); return v; }
    case 8: { i64 v; memcpy(&v, p, 8); return v; }
    default: { i32 v; memcpy(&v, p, 4); return v; }
  }
}


// ---- writing --------------------------------------------------------------------------------------

void qxtext_write_string(StringBuilder* sb, const char* text, u32 len) {
  // The format has no escapes, so the delimiter is picked to suit the text: say "hi" goes out
  // between backquotes, and plain text between double quotes.
  char q = memchr(text, '"', len) ? '`' : '"';
  sb_append_char(sb, q);
  sb_append(sb, text, len);
  sb_append_char(sb, q);
}

static void write_i64(StringBuilder* sb, i64 v) {
  FmtArg a = fmt_i64(v);
  FmtArgs args{&a, 1};
  sb_appendf(sb, "%", &args);
}

// Writes one value on the current line, with no space before it and no line feed after it; the
// callers add both. Values are copied out with memcpy where they are wider than a byte.
static void qxtext_write_value(StringBuilder* sb, const FieldInfo* f, const void* value) {
  const u8* p = (const u8*)value;
  switch (f->type) {
    case FIELD_TYPE_U8: sb_append_u64(sb, *p); break;
    case FIELD_TYPE_U16: { u16 v; memcpy(&v, p, 2); sb_append_u64(sb, v); break; }
    case FIELD_TYPE_U32: { u32 v; memcpy(&v, p, 4); sb_append_u64(sb, v); break; }
    case FIELD_TYPE_U64: case FIELD_TYPE_ENTITY: { u64 v; memcpy(&v, p, 8); sb_append_u64(sb, v); break; }
    case FIELD_TYPE_I8: write_i64(sb, *(const i8*)p); break;
    case FIELD_TYPE_I16: { i16 v; memcpy(&v, p, 2); write_i64(sb, v); break; }
    case FIELD_TYPE_I32: { i32 v; memcpy(&v, p, 4); write_i64(sb, v); break; }
    case FIELD_TYPE_I64: { i64 v; memcpy(&v, p, 8); write_i64(sb, v); break; }
    // The round-trip form matters here: the text has to parse back to the same float.
    case FIELD_TYPE_F32: { f32 v; memcpy(&v, p, 4); sb_append_f32_roundtrip(sb, v); break; }
    case FIELD_TYPE_F64: { f64 v; memcpy(&v, p, 8); sb_append_f64_roundtrip(sb, v); break; }
    // A BOOL occupies four bytes, and a nonzero value counts as true.
    case FIELD_TYPE_BOOL: { u32 v; memcpy(&v, p, 4); sb_append_cstr(sb, v ? "true" : "false"); break; }
    case FIELD_TYPE_VEC2: case FIELD_TYPE_VEC3: case FIELD_TYPE_VEC4: {
      u32 n = f->type == FIELD_TYPE_VEC2 ? 2 : f->type == FIELD_TYPE_VEC3 ? 3 : 4;
      for (u32 i = 0; i < n; ++i) {
        f32 v;
        memcpy(&v, p + 4 * i, 4);
        if (i) sb_append_space(sb);
        sb_append_f32_roundtrip(sb, v);
      }
      break;
    }
    case FIELD_TYPE_STRING: {
      const StringBlob* s = (const StringBlob*)p;
      qxtext_write_string(sb, blob_string_get(s), s->len);
      break;
    }
    case FIELD_TYPE_FIXED_STRING: {
      u32 len;
      memcpy(&len, p, 4);
      // The layout is a u32 length followed by the characters. The stored length is capped by the
      // room behind it, so a length of 100 in a 36-byte field writes 32 characters and does not
      // read into the next field.
      u32 room = f->size > 4 ? f->size - 4 : 0;
      qxtext_write_string(sb, (const char*)p + 4, len < room ? len : room);
      break;
    }
    case FIELD_TYPE_ENUM: {
      i64 v = read_enum_value(f, p);
      // The first entry with this value gives the name. A value without an entry falls through to
      // a plain number, which the reader accepts in place of a name.
      if (f->enum_info) {
        for (u32 i = 0; i < f->enum_info->count; ++i) {
          if (f->enum_info->entries[i].value == v) {
            sb_append_cstr(sb, f->enum_info->entries[i].name);
            return;
          }
        }
      }
      write_i64(sb, v);
      break;
    }
    case FIELD_TYPE_ASSET_REF: {
      const BlobAssetRef* ref = (const BlobAssetRef*)p;
      qxtext_write_string(sb, blob_string_get(&ref->path), ref->path.len);
      sb_append_space(sb);
      // What follows the path tells the reader the target type: the declared type name, "u8" for
      // raw bytes, or the size and type hash as two numbers. The reader separates the cases by
      // whether this token starts with a letter or a digit.
      if (f->element_type) {
        sb_append_cstr(sb, f->element_type->name);
      } else if (ref->type_size == 1) {
        sb_append_cstr(sb, "u8");
      } else {
        sb_append_u64(sb, ref->type_size);
        sb_append_space(sb);
        sb_append_u64(sb, ref->typehash);
      }
      break;
    }
    default: break;
  }
}

// Declared early because the functions recurse: write_struct_fields calls this for its fields, and
// this calls back for nested structs, unions and arrays.
static void qxtext_write_fields(StringBuilder* sb, const FieldInfo* f, const void* value, u32 depth, i64 last_enum);

static void write_struct_fields(StringBuilder* sb, const TypeInfo* type, const u8* base, u32 depth) {
  // Holds the value of the latest enum field, which selects the variant of a union declared after
  // it. It is -1 until an enum has been passed.
  i64 last_enum = -1;
  for (u32 i = 0; i < type->field_count; ++i) {
    const FieldInfo* f = &type->fields[i];
    // Taken before the runtime_only test, so an enum that is not written can still select the
    // variant of a later union.
    if (f->type == FIELD_TYPE_ENUM) last_enum = read_enum_value(f, base + f->offset);
    if (f->runtime_only) continue;
    qxtext_write_fields(sb, f, base + f->offset, depth, last_enum);
  }
}

static void qxtext_write_union(StringBuilder* sb, const FieldInfo* f, const void* value, u32 depth, i64 last_enum) {
  // With no variant for the enum's value the union is left out entirely. Otherwise the line is
  // keyed by the variant's name and not by the union field's own name, which is how find_field
  // recognises it again.
  const UnionVariant* v = reflect_union_variant(f, last_enum);
  if (!v) return;
  sb_append_indent(sb, depth);
  sb_append_cstr(sb, v->name);
  if (v->type == FIELD_TYPE_STRUCT && v->element_type) {
    sb_append_char(sb, '\n');
    write_struct_fields(sb, v->element_type, (const u8*)value, depth + 1);
    return;
  }
  // The variant shares the union's storage, so it is described as a field at offset 0 of the same
  // address.
  FieldInfo vf = reflect_field(v->name, v->type, 0, v->size, v->element_type);
  sb_append_space(sb);
  qxtext_write_value(sb, &vf, value);
  sb_append_char(sb, '\n');
}

// Writes n elements of an array or fixed array starting at `first` (after " N" was written).
static void write_elements(StringBuilder* sb, const FieldInfo* f, const u8* first, u32 n, u32 esize, u32 depth) {
  // The count 0 is already on the line, so it only needs ending. `first` may be null here and must
  // not be touched.
  if (n == 0) {
    sb_append_char(sb, '\n');
    return;
  }
  if (elements_are_refs(f)) {
    sb_append_char(sb, '\n');
    FieldInfo ef = element_field(f, FIELD_TYPE_ASSET_REF, esize);
    // Clearing the type makes qxtext_write_value take the type from each reference's own type_size
    // and typehash. The reader clears it too.
    ef.element_type = nullptr;
    for (u32 i = 0; i < n; ++i) {
      // The empty line between elements is cosmetic; the reader passes over it when collecting
      // references.
      if (i) sb_append_char(sb, '\n');
      sb_append_indent(sb, depth + 1);
      qxtext_write_value(sb, &ef, first + (u64)i * esize);
      sb_append_char(sb, '\n');
    }
  } else if (elements_are_strings(f)) {
    for (u32 i = 0; i < n; ++i) {
      const StringBlob* s = (const StringBlob*)(first + (u64)i * esize);
      sb_append_space(sb);
      qxtext_write_string(sb, blob_string_get(s), s->len);
    }
    sb_append_char(sb, '\n');
  } else if (elements_are_structs(f)) {
    sb_append_char(sb, '\n');
    for (u32 i = 0; i < n; ++i) {
      // Elements carry no marker of their own. The reader finds the boundary from the field names,
      // and peek_line skips this empty line.
      if (i) sb_append_char(sb, '\n');
      write_struct_fields(sb, f->element_type, first + (u64)i * esize, depth + 1);
    }
  } else {
    FieldInfo ef = element_field(f, element_code(f), esize);
    for (u32 i = 0; i < n; ++i) {
      sb_append_space(sb);
      qxtext_write_value(sb, &ef, first + (u64)i * esize);
    }
    sb_append_char(sb, '\n');
  }
}

// Writes one field with its key, or nothing at all when the field has no content to carry. Leaving
// a field out is harmless to the reader, because qxtext_parse_struct zeroes the struct before
// filling it.
static void qxtext_write_fields(StringBuilder* sb, const FieldInfo* f, const void* value, u32 depth, i64 last_enum) {
  const u8* p = (const u8*)value;
  if (field_is_skipped_kind(f->type) || f->type == FIELD_TYPE_MAT4) return;
  if (f->type == FIELD_TYPE_UNION) {
    qxtext_write_union(sb, f, value, depth, last_enum);
    return;
  }
  if (f->type == FIELD_TYPE_ASSET_REF && ((const BlobAssetRef*)p)->path.len == 0) return;
  i32 rel = 0;
  if (f->type == FIELD_TYPE_STRUCT && f->is_pointer) {
    // A pointer field holds an i32 offset measured from the field itself. Zero stands for null,
    // and the field is then omitted.
    memcpy(&rel, p, 4);
    if (rel == 0) return;
  }
  if ((f->type == FIELD_TYPE_STRUCT || f->type == FIELD_TYPE_ARRAY || f->type == FIELD_TYPE_FIXED_ARRAY) &&
      !f->element_type) {
    return;  // nothing the reader could store
  }
  sb_append_indent(sb, depth);
  sb_append_cstr(sb, f->name);
  switch (f->type) {
    case FIELD_TYPE_STRUCT: {
      const u8* target = f->is_pointer ? p + rel : p;
      sb_append_char(sb, '\n');
      write_struct_fields(sb, f->element_type, target, depth + 1);
      return;
    }
    case FIELD_TYPE_ARRAY: {
      const BlobPtr* bp = (const BlobPtr*)p;
      // BlobPtr stores bytes, not elements: size 48 with type_size 16 gives 3. A type_size of 0,
      // as in a zeroed field, gives an empty array and avoids the division.
      u32 n = bp->type_size ? bp->size / bp->type_size : 0;
      sb_append_space(sb);
      sb_append_u64(sb, n);
      // The offset is relative to the BlobPtr itself, so the address is only formed when there are
      // elements. The stride is the type_size stored in the blob.
      write_elements(sb, f, n ? (const u8*)bp + bp->offset : nullptr, n, bp->type_size, depth);
      return;
    }
    case FIELD_TYPE_FIXED_ARRAY: {
      u32 n = f->array_count;
      // With a count prefix, the first four bytes say how many elements are in use. That number is
      // capped at the declared capacity, so a stored 9 in an array of 8 writes 8 elements.
      if (f->count_prefix) {
        u32 used;
        memcpy(&used, p, 4);
        if (used < n) n = used;
      }
      sb_append_space(sb);
      sb_append_u64(sb, n);
      // A 48-byte field with array_count 4 has a stride of 12. The reader derives its stride with
      // the same division, and both step over count_prefix bytes to reach the first element.
      u32 esize = f->array_count ? f->size / f->array_count : 0;
      write_elements(sb, f, p + f->count_prefix, n, esize, depth);
      return;
    }
    default:
      sb_append_space(sb);
      qxtext_write_value(sb, f, p);
      sb_append_char(sb, '\n');
      return;
  }
}

void qxtext_write(StringBuilder* sb, const TypeInfo* type, const void* instance, u32 version) {
  // The header is a type line, a version line and the "---" separator; fields start at indent 0
  // after it. The reader needs the separator and picks up the version, but does not check the type
  // name.
  sb_append_cstr(sb, "type ");
  sb_append_cstr(sb, type->name);
  sb_append_char(sb, '\n');
  FmtArg a = fmt_u64(version);
  FmtArgs args{&a, 1};
  sb_appendf(sb, "version %\n", &args);
  sb_append_cstr(sb, "---\n");
  write_struct_fields(sb, type, (const u8*)instance, 0);
}

// ---- reading: lines and tokens --------------------------------------------------------------------

struct QxtLine {
  const char* begin;  // after indentation
  const char* end;    // carriage return before the line feed dropped
  // Moves forward as tokens are taken, so a line can be handed on after its key was read and
  // continue with the values.
  const char* cursor; // token cursor
  u32 number;         // 1-based
  // Counts characters, so a tab weighs the same as one blank.
  u32 indent;         // leading blanks and tabs
};

struct QxtReader {
  const char* text;
  u32 len;
  u32 pos;   // start of the next unread line
  u32 line;  // number of the next unread line
  const char* type_name;
  // The limit read_count sets on element counts.
  u32 text_len;
};

// Reads the line at pos without consuming it; false at the end of the text.
static bool line_at(const QxtReader* rd, u32 pos, u32 number, QxtLine* out, u32* next_pos) {
  // A last line without a line feed is still returned; *next_pos is then the end of the text, so
  // the following call returns false.
  if (pos >= rd->len) return false;
  const char* s = rd->text + pos;
  const char* end = rd->text + rd->len;
  const char* nl = (const char*)memchr(s, '\n', (size_t)(end - s));
  const char* e = nl ? nl : end;
  *next_pos = nl ? (u32)(nl - rd->text) + 1 : rd->len;
  // Only a carriage return in front of a line feed is dropped; one that ends the text without a
  // line feed remains part of the line.
  if (e > s && e[-1] == '\r' && nl) e--;
  const char* b = s;
  while (b < e && (*b == ' ' || *b == '\t')) b++;
  out->begin = b;
  out->end = e;
  out->cursor = b;
  out->number = number;
  out->indent = (u32)(b - s);
  return true;
}

// The next line with a non-blank character, without consuming it.
static bool peek_line(QxtReader* rd, QxtLine* out, u32* after) {
  // The reader's position moves only past blank lines, so peeking twice gives the same line. A
  // line of nothing but blanks and tabs counts as blank, since begin then equals end.
  u32 pos = rd->pos, number = rd->line;
  for (;;) {
    u32 next;
    if (!line_at(rd, pos, number, out, &next)) {
      rd->pos = pos;
      rd->line = number;
      return false;
    }
    if (out->begin < out->end) {
      rd->pos = pos;  // blank lines before it are consumed
      rd->line = number;
      *after = next;
      return true;
    }
    pos = next;
    number++;
  }
}

static void consume_line(QxtReader* rd, u32 after) {
  // `after` must come from the line just peeked or read at the current position; moving further
  // would leave the line number used in messages behind.
  rd->pos = after;
  rd->line++;
}

// The next token of a line: quoted (double quote or backquote, quotes not part of the value; an
// unclosed quote runs to the end of the line) or a run up to the next blank or tab.
static String qxtext_next_token(QxtLine* l) {
  const char* p = l->cursor;
  while (p < l->end && (*p == ' ' || *p == '\t')) p++;
  // A null value means that the line has run out. An empty quoted token has a non-null pointer and
  // length 0, so callers can tell the two apart.
  if (p >= l->end) {
    l->cursor = p;
    return String{nullptr, 0};
  }
  if (*p == '"' || *p == '`') {
    char q = *p++;
    // Only the opening character closes the token, so a double quote inside backquotes is ordinary
    // text. Blanks inside quotes are kept.
    const char* close = (const char*)memchr(p, q, (size_t)(l->end - p));
    const char* e = close ? close : l->end;
    l->cursor = close ? close + 1 : l->end;
    return String{p, (u32)(e - p)};
  }
  const char* s = p;
  while (p < l->end && *p != ' ' && *p != '\t') p++;
  l->cursor = p;
  return String{s, (u32)(p - s)};
}

static bool token_is(String t, const char* s) {
  // A missing token matches nothing, not even an empty name.
  u32 n = (u32)strlen(s);
  return t.value && t.len == n && memcmp(t.value, s, n) == 0;
}

// The first QXTEXT_TOKEN_CHARS characters of a token, NUL-terminated.
static u32 token_copy(String t, char* buf) {
  // buf must hold QXTEXT_TOKEN_CHARS + 1 bytes. A missing token gives an empty string, and the
  // copy is skipped then because its pointer is null.
  u32 n = t.len < QXTEXT_TOKEN_CHARS ? t.len : QXTEXT_TOKEN_CHARS;
  if (n) memcpy(buf, t.value, n);
  buf[n] = 0;
  return n;
}

// Stops at the first other character, so "12ab" gives 12, and it relies on the terminating NUL to
// end. *any separates a real 0 from a token without digits.
static u64 leading_digits(const char* s, bool* any) {
  u64 v = 0;
  *any = false;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (u64)(*s++ - '0');
    *any = true;
  }
  return v;
}

// ---- reading: values ------------------------------------------------------------------------------

static void store_uint(void* dst, u32 size, u64 v) {
  // Keeps the low bytes of v, so 300 stored in one byte becomes 44. Negative numbers arrive as
  // their two's complement bits and come out right at each width.
  switch (size) {
    case 1: { u8 b = (u8)v; memcpy(dst, &b, 1); break; }
    case 2: { u16 b = (u16)v; memcpy(dst, &b, 2); break; }
    case 4: { u32 b = (u32)v; memcpy(dst, &b, 4); break; }
    default: memcpy(dst, &v, 8); break;
  }
}

static u32 type_width(u32 type) {
  switch (type) {
    case FIELD_TYPE_U8: case FIELD_TYPE_I8: return 1;
    case FIELD_TYPE_U16: case FIELD_TYPE_I16: return 2;
    case FIELD_TYPE_U32: case FIELD_TYPE_I32: case FIELD_TYPE_F32: case FIELD_TYPE_BOOL: return 4;
    default: return 8;
  }
}

// Optional sign then digits (I8..I32 and enum numbers); false when no digit follows.
static bool parse_signed_small(const char* s, i64* out) {
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  bool any;
  u64 v = leading_digits(s, &any);
  // *out is left untouched on failure, so callers set their default before the call.
  if (!any) return false;
  *out = (i64)(neg ? (u64)0 - v : v);
  return true;
}

static f64 parse_float_token(const char* s, u32 n) {
  // After an optional sign the token must start with a digit or a point. Words such as "nan" or
  // "inf" and an empty token therefore read as 0 without reaching string_parse_f64.
  const char* p = s;
  if (*p == '+' || *p == '-') p++;
  if (!((*p >= '0' && *p <= '9') || *p == '.')) return 0;
  return string_parse_f64(s, n);
}

// Reads one value from the rest of the line into dst. Malformed or missing numbers do not fail:
// they read as 0. False is returned only when the blob has no room for a string or a reference
// path.
static bool qxtext_parse_value(QxtLine* l, const FieldInfo* f, void* dst, BlobBuilder* b) {
  char buf[QXTEXT_TOKEN_CHARS + 1];
  u8* p = (u8*)dst;
  switch (f->type) {
    case FIELD_TYPE_U8: case FIELD_TYPE_U16: case FIELD_TYPE_U32: {
      token_copy(qxtext_next_token(l), buf);
      bool any;
      store_uint(p, type_width(f->type), leading_digits(buf, &any));
      return true;
    }
    case FIELD_TYPE_U64: case FIELD_TYPE_ENTITY: case FIELD_TYPE_I64: {
      u32 n = token_copy(qxtext_next_token(l), buf);
      bool neg = false;
      u32 i = 0;
      if (f->type == FIELD_TYPE_I64 && n && (buf[0] == '+' || buf[0] == '-')) {
        neg = buf[0] == '-';
        i = 1;
      }
      u64 v = 0;
      // Characters that are not digits are passed over here, so "1_000" reads as 1000, while the
      // narrower kinds stop at the first one and read 1.
      for (; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') v = v * 10 + (u64)(buf[i] - '0');
      }
      if (neg) v = (u64)0 - v;
      memcpy(p, &v, 8);
      return true;
    }
    case FIELD_TYPE_I8: case FIELD_TYPE_I16: case FIELD_TYPE_I32: {
      token_copy(qxtext_next_token(l), buf);
      i64 v = 0;
      parse_signed_small(buf, &v);
      store_uint(p, type_width(f->type), (u64)v);
      return true;
    }
    case FIELD_TYPE_F32: case FIELD_TYPE_F64: {
      u32 n = token_copy(qxtext_next_token(l), buf);
      f64 v = parse_float_token(buf, n);
      if (f->type == FIELD_TYPE_F32) {
        f32 s = (f32)v;
        memcpy(p, &s, 4);
      } else {
        memcpy(p, &v, 8);
      }
      return true;
    }
    case FIELD_TYPE_BOOL: {
      // Only the exact word "true" gives 1; other tokens, "1" among them, give 0.
      u32 v = token_is(qxtext_next_token(l), "true") ? 1 : 0;
      memcpy(p, &v, 4);
      return true;
    }
    case FIELD_TYPE_VEC2: case FIELD_TYPE_VEC3: case FIELD_TYPE_VEC4: {
      u32 count = f->type == FIELD_TYPE_VEC2 ? 2 : f->type == FIELD_TYPE_VEC3 ? 3 : 4;
      for (u32 i = 0; i < count; ++i) {
        String t = qxtext_next_token(l);
        // When the line ends early, the remaining components keep what dst held, which inside a
        // struct is the zero from its initial memset.
        if (!t.value) break;
        u32 n = token_copy(t, buf);
        f32 s = (f32)parse_float_token(buf, n);
        memcpy(p + 4 * i, &s, 4);
      }
      return true;
    }
    case FIELD_TYPE_STRING: {
      String t = qxtext_next_token(l);
      // A missing token leaves the string field as it was. An empty quoted token has a pointer and
      // does go to the builder.
      if (!b || !t.value) return true;
      if (!blob_builder_can_alloc(b, (u64)t.len + 8)) return false;
      blob_builder_string(b, (StringBlob*)p, t.value, t.len);
      return true;
    }
    case FIELD_TYPE_FIXED_STRING: {
      String t = qxtext_next_token(l);
      // A field of four bytes or less has no room for characters. This test also keeps k - 1 below
      // from wrapping around.
      if (f->size <= 4) {
        memset(p, 0, 4);
        return true;
      }
      u32 k = f->size - 4;
      // One byte is kept for the terminator: a 36-byte field has 32 bytes of characters and takes
      // at most 31, cutting longer text.
      u32 n = t.len < k - 1 ? t.len : k - 1;
      memcpy(p, &n, 4);
      if (n) memcpy(p + 4, t.value, n);
      p[4 + n] = 0;
      return true;
    }
    case FIELD_TYPE_ENUM: {
      String t = qxtext_next_token(l);
      i64 v = 0;
      bool found = false;
      for (u32 i = 0; f->enum_info && i < f->enum_info->count; ++i) {
        if (token_is(t, f->enum_info->entries[i].name)) {
          v = (i32)f->enum_info->entries[i].value;
          found = true;
          break;
        }
      }
      // Names are tried first, then a number, which is what the writer emits for a value without a
      // name. A word that is neither leaves v at 0.
      if (!found) {
        token_copy(t, buf);
        if (parse_signed_small(buf, &v)) v = (i32)(u32)(u64)v;
      }
      store_uint(p, f->size == 1 || f->size == 2 || f->size == 8 ? f->size : 4, (u64)v);
      return true;
    }
    case FIELD_TYPE_ASSET_REF: {
      BlobAssetRef* ref = (BlobAssetRef*)p;
      String path = qxtext_next_token(l);
      if (b && path.value) {
        if (!blob_builder_can_alloc(b, (u64)path.len + 8)) return false;
        blob_builder_string(b, &ref->path, path.value, path.len);
      }
      String t = qxtext_next_token(l);
      if (t.value && t.len) {
        // The first character picks the form. A letter or underscore means a type name, and with a
        // declared element type the size and hash come from that type, not from the word. A digit
        // means size then hash, so "16 1234" sets type_size 16 and typehash 1234.
        char c = t.value[0];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
          if (f->element_type) {
            ref->type_size = f->element_type->size;
            ref->typehash = reflect_typehash(f->element_type->name);
          } else if (token_is(t, "u8")) {
            ref->type_size = 1;
            ref->typehash = reflect_typehash("u8");
          }
        } else if (c >= '0' && c <= '9') {
          bool any;
          token_copy(t, buf);
          ref->type_size = (u32)leading_digits(buf, &any);
          token_copy(qxtext_next_token(l), buf);
          ref->typehash = (u32)leading_digits(buf, &any);
        }
      }
      // A handle has no place in the text, so the reference starts out with none.
      ref->handle = 0;
      return true;
    }
    default: return true;  // MAT4 and the kinds the format does not carry store nothing
  }
}

// Reports a value outside the field's declared range but leaves it stored; it has no effect on
// whether the parse succeeds.
static void qxtext_warn_out_of_range(const TypeInfo* s, const FieldInfo* f, const void* value, u32 line) {
  const FieldRange* r = f->range;
  if (!r || !(r->flags & (RANGE_HAS_MIN | RANGE_HAS_MAX))) return;
  u32 n = 1;
  bool floats = f->type == FIELD_TYPE_VEC2 || f->type == FIELD_TYPE_VEC3 || f->type == FIELD_TYPE_VEC4 ||
                f->type == FIELD_TYPE_STRUCT;
  // Vectors and structs are checked as consecutive f32 components. The count is the number of
  // reflected fields when the element type has some, otherwise size / 4, so a 12-byte vector gives
  // 3.
  if (floats) n = f->element_type && f->element_type->field_count ? f->element_type->field_count : f->size / 4;
  for (u32 i = 0; i < n; ++i) {
    f64 v;
    if (floats) {
      f32 c;
      memcpy(&c, (const u8*)value + 4 * i, 4);
      v = c;
    } else if (!reflect_field_get_f64(f->type, value, &v)) {
      return;
    }
    // NaN compares false with both limits, so it needs a test of its own to be reported.
    bool out = isnan(v) || ((r->flags & RANGE_HAS_MIN) && v < r->min) || ((r->flags & RANGE_HAS_MAX) && v > r->max);
    if (!out) continue;
    char num[64], range[128];
    format_f64(v, num, 6, false);
    reflect_format_range(r, range, sizeof(range));
    LOG_WARN("lib", "qxtext: line %: %.% = % is outside %: kept as written, consumers clamp it", line, s->name, f->name,
             num, range);
    // One message per field is enough; later components are not examined.
    return;
  }
}

// ---- reading: structs -----------------------------------------------------------------------------

struct QxtContext {
  // Links to the struct around this one, null at the outermost. The nodes are locals of
  // read_field, so the chain is valid only while the nested parse runs.
  const QxtContext* outer;
  const TypeInfo* type;
};

struct QxtParse {
  QxtReader* rd;
  BlobBuilder* b;
  // Once set it stays set, and qxtext_parse_document checks it at the end.
  bool error;
};

// Returns false so that a caller can record the failure and leave in one statement.
static bool parse_fail(QxtParse* ps) {
  ps->error = true;
  return false;
}

// Searches the whole type whatever has been read so far. A union answers to its variants' names,
// not to its own.
static bool type_has_field_named(const TypeInfo* t, String key) {
  for (u32 i = 0; i < t->field_count; ++i) {
    const FieldInfo* f = &t->fields[i];
    if (f->type == FIELD_TYPE_UNION && f->union_info) {
      for (u32 v = 0; v < f->union_info->count; ++v) {
        if (token_is(key, f->union_info->variants[v].name)) return true;
      }
    } else if (token_is(key, f->name)) {
      return true;
    }
  }
  return false;
}

// Index of the field of t named by key from index `from` on (unions by variant name), or -1.
static i32 find_field(const TypeInfo* t, String key, u32 from, const UnionVariant** variant) {
  *variant = nullptr;
  // Starting at `from` is what enforces declaration order: fields already passed are not found
  // again. *variant is set only when the match was through a union.
  for (u32 i = from; i < t->field_count; ++i) {
    const FieldInfo* f = &t->fields[i];
    if (field_is_skipped_kind(f->type)) continue;
    if (f->type == FIELD_TYPE_UNION) {
      for (u32 v = 0; f->union_info && v < f->union_info->count; ++v) {
        if (token_is(key, f->union_info->variants[v].name)) {
          *variant = &f->union_info->variants[v];
          return (i32)i;
        }
      }
    } else if (token_is(key, f->name)) {
      return (i32)i;
    }
  }
  return -1;
}

// Declared early because it and read_field call each other for nested structs and struct elements.
static bool qxtext_parse_struct(QxtParse* ps, const TypeInfo* s, u8* dst, const QxtContext* ctx, bool stop_after_last,
                                u32 depth);

// Reserves room for `bytes` of the blob, refusing what the arena cannot give.
static void* parse_alloc(QxtParse* ps, u64 bytes, u32 align, u32 line, const char* what) {
  // Adding align leaves room for the worst-case padding. The sum is made in 64 bits, so a large
  // count times a large element size is refused here before it is narrowed to u32.
  if (!blob_builder_can_alloc(ps->b, bytes + align)) {
    LOG_ERROR("lib", "qxtext: line %: % needs % more than the scratch memory holds; refused", line, what,
              fmt_bytes(bytes));
    return nullptr;
  }
  return blob_builder_alloc(ps->b, (u32)bytes, align);
}

// The element count after an array's key: leading digits, else 0. A count above the document's
// length cannot come from a real document and is refused.
static bool read_count(QxtParse* ps, QxtLine* l, const FieldInfo* f, u64* out) {
  char buf[QXTEXT_TOKEN_CHARS + 1];
  token_copy(qxtext_next_token(l), buf);
  bool any;
  u64 n = 0;
  const char* p = buf;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (u64)(*p++ - '0');
    // Testing after every digit also keeps n from overflowing, since it is at most the text length
    // before each multiplication. In a 1000-byte document "5000" grows 5, 50, 500, 5000 and is
    // refused at the fourth digit.
    if (n > ps->rd->text_len) {
      LOG_ERROR("lib", "qxtext: line %: array '%' count % is larger than the document; refused", l->number, f->name,
                buf);
      return parse_fail(ps);
    }
  }
  (void)any;
  *out = n;
  return true;
}

static bool read_struct_elements(QxtParse* ps, const FieldInfo* f, u8* first, u64 n, u32 esize, const QxtContext* ctx,
                                 u32 depth) {
  // Every element but the last is told to stop after its final declared field, because the next
  // line then starts a new element. For n = 3 the flags are true, true, false; the last one ends
  // like an ordinary struct.
  for (u64 i = 0; i < n; ++i) {
    if (!qxtext_parse_struct(ps, f->element_type, first + i * esize, ctx, i + 1 < n, depth + 1)) return false;
  }
  return true;
}

// The elements stand on the key's own line, so l is read on from where the count ended.
static bool read_value_elements(QxtParse* ps, QxtLine* l, const FieldInfo* f, u8* first, u64 n, u32 esize) {
  u32 code = elements_are_strings(f) ? (u32)FIELD_TYPE_STRING : element_code(f);
  FieldInfo ef = element_field(f, code, esize);
  for (u64 i = 0; i < n; ++i) {
    if (!qxtext_parse_value(l, &ef, first + i * esize, ps->b)) return parse_fail(ps);
  }
  return true;
}

static bool read_field(QxtParse* ps, const TypeInfo* s, const FieldInfo* f, const UnionVariant* variant, u8* base,
                       QxtLine* l, const QxtContext* ctx, u32 depth) {
  // The key has been taken from l and its line consumed. Scalars and value arrays continue on l,
  // while nested structs and reference arrays read the lines that follow.
  u8* dst = base + f->offset;
  QxtContext inner{ctx, s};
  if (variant) {
    // A variant is written over the union's own storage, so it must fit there.
    if (variant->size > f->size) return parse_fail(ps);
    if (variant->type == FIELD_TYPE_STRUCT && variant->element_type) {
      // qxtext_parse_struct clears the full size of the type at dst, so a type larger than the
      // union would wipe the fields after it.
      if (variant->element_type->size > f->size) return parse_fail(ps);
      return qxtext_parse_struct(ps, variant->element_type, dst, &inner, false, depth + 1);
    }
    FieldInfo vf = reflect_field(variant->name, variant->type, 0, variant->size, variant->element_type);
    return qxtext_parse_value(l, &vf, dst, ps->b) || parse_fail(ps);
  }
  switch (f->type) {
    case FIELD_TYPE_STRUCT: {
      if (!f->element_type) return true;
      const TypeInfo* e = f->element_type;
      if (!f->is_pointer) {
        if (!qxtext_parse_struct(ps, e, dst, &inner, false, depth + 1)) return false;
        // Checked once the components have been read from their own lines; the message still gives
        // the line of the key.
        qxtext_warn_out_of_range(s, f, dst, l->number);
        return true;
      }
      // An embedded sub-asset with its own header.
      u8* nested = (u8*)parse_alloc(ps, e->size, e->align, l->number, f->name);
      if (!nested) return parse_fail(ps);
      // The field in the parent receives the link to the separately allocated struct, which the
      // writer follows as a relative offset.
      blob_builder_record(ps->b, dst, nested);
      if (!qxtext_parse_struct(ps, e, nested, &inner, false, depth + 1)) return false;
      // Filled after the nested parse because its size includes what that parse appended: a
      // sub-asset at offset 256 in a blob grown to 1024 gets 768. Types too small to contain a
      // header are left alone.
      if (e->size >= sizeof(BlobAssetHeader)) {
        u32 at = blob_builder_offset_of(ps->b, nested);
        blob_header_fill((BlobAssetHeader*)nested, e->name, (u64)ps->b->size - at);
      }
      return true;
    }
    case FIELD_TYPE_ARRAY: {
      if (!f->element_type && !elements_are_refs(f)) return true;
      u64 n;
      if (!read_count(ps, l, f, &n)) return false;
      // The field stays zeroed, which the writer reads back as an array of no elements.
      if (n == 0) return true;
      BlobPtr* bp = (BlobPtr*)dst;
      if (elements_are_refs(f)) {
        // BlobAssetRef holds a u64: its elements are placed at 8-byte alignment.
        u8* items = (u8*)parse_alloc(ps, n * sizeof(BlobAssetRef), alignof(BlobAssetRef), l->number, f->name);
        if (!items) return parse_fail(ps);
        bp = (BlobPtr*)dst;
        bp->size = (u32)(n * sizeof(BlobAssetRef));
        bp->type_size = sizeof(BlobAssetRef);
        bp->typehash = reflect_typehash("BlobAssetRef");
        blob_builder_record(ps->b, &bp->offset, items);
        FieldInfo ef = element_field(f, FIELD_TYPE_ASSET_REF, sizeof(BlobAssetRef));
        // Without a declared type each element takes its size and hash from its own line, matching
        // how write_elements wrote them.
        ef.element_type = nullptr;
        u64 got = 0;
        while (got < n) {
          u32 next;
          QxtLine el;
          // line_at is used because each reference takes one whole line, in order, whatever its
          // first token is; no key is looked up. The loop ends early if the text does.
          if (!line_at(ps->rd, ps->rd->pos, ps->rd->line, &el, &next)) break;
          consume_line(ps->rd, next);
          // A line holding only indentation is not skipped: it counts as an element and leaves its
          // path unset.
          if (el.end == el.begin && el.indent == 0) continue;  // an empty line separates elements
          if (!qxtext_parse_value(&el, &ef, items + got * sizeof(BlobAssetRef), ps->b)) return parse_fail(ps);
          got++;
        }
        return true;
      }
      const TypeInfo* e = f->element_type;
      if (e->size == 0) return true;
      u8* items = (u8*)parse_alloc(ps, n * e->size, e->align, l->number, f->name);
      if (!items) return parse_fail(ps);
      bp = (BlobPtr*)dst;
      // Stored as bytes with the stride beside it, from which the writer recovers the count.
      bp->size = (u32)(n * e->size);
      bp->type_size = e->size;
      bp->typehash = reflect_typehash(e->name);
      blob_builder_record(ps->b, &bp->offset, items);
      // Struct elements follow on their own lines, while other elements are tokens on the key's
      // line.
      if (elements_are_structs(f)) return read_struct_elements(ps, f, items, n, e->size, &inner, depth);
      return read_value_elements(ps, l, f, items, n, e->size);
    }
    case FIELD_TYPE_FIXED_ARRAY: {
      if (!f->element_type || f->array_count == 0) return true;
      u64 n;
      if (!read_count(ps, l, f, &n)) return false;
      // Unlike ARRAY, the storage is fixed, so a count of 10 for 8 slots is cut to 8. The prefix
      // below stores the reduced number.
      if (n > f->array_count) n = f->array_count;
      if (f->count_prefix) {
        u32 c = (u32)n;
        memcpy(dst, &c, 4);
      }
      u32 esize = f->size / f->array_count;
      u8* first = dst + f->count_prefix;
      if (elements_are_structs(f)) return read_struct_elements(ps, f, first, n, esize, &inner, depth);
      return read_value_elements(ps, l, f, first, n, esize);
    }
    default:
      if (!qxtext_parse_value(l, f, dst, ps->b)) return parse_fail(ps);
      qxtext_warn_out_of_range(s, f, dst, l->number);
      return true;
  }
}

// Skips an unknown key's line and the lines indented below it (its nested values).
static void skip_unknown(QxtReader* rd, const QxtLine* key_line, u32 after) {
  consume_line(rd, after);
  for (;;) {
    QxtLine l;
    u32 next;
    u32 save_pos = rd->pos, save_line = rd->line;
    if (!peek_line(rd, &l, &next)) return;
    // Only lines indented deeper than the key belong to it. The saved position is restored so that
    // the caller meets this line unread, with the blank lines before it.
    if (l.indent <= key_line->indent) {
      rd->pos = save_pos;
      rd->line = save_line;
      return;
    }
    consume_line(rd, next);
  }
}

// Fills dst from consecutive lines. The end of a struct is recognised by field names and not by
// indentation: it stops at the end of the text, at a key of an enclosing struct, or, for an array
// element, where the next element begins.
static bool qxtext_parse_struct(QxtParse* ps, const TypeInfo* s, u8* dst, const QxtContext* ctx, bool stop_after_last,
                                u32 depth) {
  // Bounds the recursion through read_field, so nesting in the text cannot exhaust the stack.
  if (depth > QXTEXT_MAX_DEPTH) {
    LOG_ERROR("lib", "qxtext: line %: structs nested deeper than %; refused", ps->rd->line, (u32)QXTEXT_MAX_DEPTH);
    return parse_fail(ps);
  }
  // Gives omitted fields their value, and clears the pointers and counts that the text may never
  // mention.
  memset(dst, 0, s->size);
  // The lowest field index still allowed. It moves past each field that is read, so present fields
  // must follow the declared order.
  u32 index = 0;
  for (;;) {
    QxtLine l;
    u32 after;
    // The end of the text closes every open struct without an error; fields not yet seen stay
    // zero.
    if (!peek_line(ps->rd, &l, &after)) return true;
    String key = qxtext_next_token(&l);
    const UnionVariant* variant;
    i32 fi = find_field(s, key, index, &variant);
    if (fi < 0) {
      // Reached only when no remaining field of this struct has the name. If both structs have a
      // "name" field, the line goes to the inner one until that field is passed, then to the
      // outer. The line is not consumed, so the outer struct reads it again.
      for (const QxtContext* c = ctx; c; c = c->outer) {
        if (type_has_field_named(c->type, key)) return true;  // the line belongs to an enclosing struct
      }
      const UnionVariant* earlier;
      if (find_field(s, key, 0, &earlier) >= 0) {
        // Inside an array element an earlier field starts the next element (the writer leaves
        // out empty references and null sub-assets, so an element may end before its last field).
        if (stop_after_last) return true;
        LOG_ERROR("lib",
                  "qxtext: field '%' in struct '%' is out of declaration order — .qxt field order must match the "
                  "struct definition (fields may be omitted, but present fields must stay in declared order).",
                  key, s->name);
        return parse_fail(ps);
      }
      LOG_WARN("lib", "qxtext: line %: unknown field '%' in struct '%': skipped", l.number, key, s->name);
      // An unknown key is not an error: its nested lines are dropped with it and the search index
      // stays where it was.
      skip_unknown(ps->rd, &l, after);
      continue;
    }
    // Must come before read_field, since nested structs and reference arrays start reading at the
    // next line. l keeps its own cursor and remains usable.
    consume_line(ps->rd, after);
    if (!read_field(ps, s, &s->fields[fi], variant, dst, &l, ctx, depth)) return parse_fail(ps);
    index = (u32)fi + 1;
    // Without this an element whose last field was just read would go on and look at the first
    // line of the next one.
    if (stop_after_last && index >= s->field_count) return true;
  }
}

static bool qxtext_parse_document(QxtParse* ps, const TypeInfo* type, u8* root, u32* out_version) {
  QxtReader* rd = ps->rd;
  *out_version = 0;
  for (;;) {
    QxtLine l;
    u32 after;
    if (!peek_line(rd, &l, &after)) {
      LOG_ERROR("lib", "qxtext: '%' document has no '---' line", type->name);
      return false;
    }
    consume_line(rd, after);
    // Only the first three characters count, and the line must not be indented. Everything before
    // it is header.
    if (l.indent == 0 && l.end - l.begin >= 3 && memcmp(l.begin, "---", 3) == 0) break;
    String key = qxtext_next_token(&l);
    // Other header keys, the type line included, are passed over. If version appears twice, the
    // later one wins.
    if (token_is(key, "version")) {
      char buf[QXTEXT_TOKEN_CHARS + 1];
      token_copy(qxtext_next_token(&l), buf);
      bool any;
      *out_version = (u32)leading_digits(buf, &any);
    }
  }
  // The root has no enclosing struct, so an unmatched key is either out of order or unknown.
  return qxtext_parse_struct(ps, type, root, nullptr, false, 0) && !ps->error;
}

void* qxtext_parse_to_blob(String text, const TypeInfo* type, u32* out_size, Allocator* alloc) {
  // Cleared first, so a failed parse leaves a size of 0 beside the null result.
  if (out_size) *out_size = 0;
  Arena* arena = tctx_scratch_arena(allocator_get_arena(alloc));
  BlobBuilder b;
  blob_builder_begin(&b, arena);
  QxtReader rd{};
  rd.text = text.value;
  // Null text is treated as empty, which then fails for want of a "---" line.
  rd.len = text.value ? text.len : 0;
  rd.line = 1;
  rd.type_name = type->name;
  rd.text_len = rd.len;
  QxtParse ps{&rd, &b, false};
  void* result = nullptr;
  // Allocated before the strings and arrays that its fields will point to. A failure here skips
  // the parse and returns null.
  u8* root = (u8*)parse_alloc(&ps, type->size, type->align, 1, type->name);
  u32 version;
  if (root && qxtext_parse_document(&ps, type, root, &version)) {
    // Filled last because the header records the size of the finished blob, including everything
    // the parse appended.
    if (type->size >= sizeof(BlobAssetHeader)) blob_header_fill((BlobAssetHeader*)root, type->name, b.size);
    result = blob_builder_finish(&b, alloc);
    if (out_size) *out_size = b.size;
  }
  // Runs on success and failure alike; the result was already produced through alloc by
  // blob_builder_finish.
  blob_builder_end(&b);
  return result;
}
