// The JSON reader: cursor operations for hand-written readers, and _json_parse, which reads a whole
// document straight into a new instance of a reflected type. The text is never copied and no tree
// is built. Every input is treated as hostile: the grammar is RFC 8259's, nesting is bounded,
// strings must be UTF-8, and numbers that do not fit their field fail the parse.
#pragma once

#include "lib/base/base_types.h"
#include "lib/formats/formats_types.h"

struct Allocator;

enum : u32 {
  JSON_MAX_DEPTH = 256,  // nested arrays/objects a document may open
};

// A cursor over one text (not owned).
struct JsonReader {
  const char* data;
  u32 pos;               // next unread byte
  u32 len;
  Allocator* alloc;      // strings and raw copies read by the cursor come from here
  u32 depth;             // containers open while skipping or parsing
  u32 error;             // set by the first malformed value; sticky
};

// ---- cursor ---------------------------------------------------------------------------------------

// pos 0, len = strlen(text).
void json_reader_init(JsonReader* r, const char* text, Allocator* alloc);
// The same over `len` bytes (the text may hold NUL bytes, which are then malformed input).
void json_reader_init_n(JsonReader* r, const char* text, u32 len, Allocator* alloc);
// The byte at pos, or 0 at the end; json_next_char also consumes it.
char json_peek(JsonReader* r);
char json_next_char(JsonReader* r);
// Skips blanks (space, tab, line feed, carriage return); returns the new pos.
u32 json_skip_ws(JsonReader* r);
// Skips blanks; true when nothing is left.
bool json_at_end(JsonReader* r);
// Skips blanks and consumes c when it is next.
bool json_match_char(JsonReader* r, char c);
bool json_match_colon(JsonReader* r);
bool json_match_comma(JsonReader* r);
bool json_match_object_begin(JsonReader* r);
// A new NUL-terminated string from r->alloc with every escape decoded (\uXXXX and surrogate pairs to
// UTF-8; a lone surrogate becomes U+FFFD); null when no well-formed string is next.
char* json_read_string(JsonReader* r);
// The number at the cursor (RFC 8259 grammar; correctly rounded); 0 and error when none is there.
f64 json_read_number(JsonReader* r);
// "true"/"false"; anything else logs "Expected boolean value", sets error and returns false.
bool json_read_bool(JsonReader* r);
// Consumes "null"; anything else logs "Expected null value", sets error and returns false.
bool json_read_null(JsonReader* r);
// Skips one well-formed value of any kind; false (and error) on malformed input or past
// JSON_MAX_DEPTH levels of nesting.
bool json_skip_value(JsonReader* r);
// A NUL-terminated copy of the exact text of the next value (which must be well-formed), or null.
char* json_read_raw(JsonReader* r, Allocator* alloc);
// Elements of the array at the cursor without moving it; 0 when no array is next.
u32 json_array_length(JsonReader* r);
// True when a complete, well-formed array is next, with its element count; the cursor stays.
bool json_count_array(JsonReader* r, u32* out_count);

// True when the text is exactly one well-formed JSON value (blanks around it allowed).
bool json_validate(const char* text, u32 len);

// ---- reflected parsing ----------------------------------------------------------------------------

// A new zeroed instance of `type` (16-byte aligned, from the allocator) filled from a JSON object;
// null on failure (logged "_json_parse: failed to parse <type>"), with whatever was allocated left
// to the caller's allocator.
void* _json_parse(const char* text, const TypeInfo* type, Allocator* alloc);
// The same over `len` bytes.
void* json_parse_n(const char* text, u32 len, const TypeInfo* type, Allocator* alloc);
