// The game's JSON: the tree parser, lookups and writers.
#pragma once

#include "lib/base/base_arena.h"
#include "lib/math/math_base.h"

struct JsonReader;
struct StringBuilder;

// ---- the game's JSON --------------------------------------------------------------------------------

// What a tree node holds; every failure reads as TT_JSON_NULL.
enum TtJsonKind : u32 {
  TT_JSON_NULL = 0,
  TT_JSON_BOOL = 1,
  TT_JSON_NUMBER = 2,
  TT_JSON_STRING = 3,
  TT_JSON_ARRAY = 4,
  TT_JSON_OBJECT = 5,
};

enum : u32 {
  TT_JSON_MAX_DEPTH = 32,  // levels of nesting below the root
};

// One node of a parsed document. Strings, item arrays and key arrays come from the parse's
// allocator and live as long as it does; members keep document order, duplicates included.
struct TtJsonValue {
  u32 kind;              // TtJsonKind
  f64 number;            // a number; 1 or 0 for a boolean
  const char* string;    // unescaped text of a string node, else null
  u32 count;             // elements or members
  TtJsonValue* items;    // elements / member values, inline
  const char** keys;     // member names parallel to items (null entries for an array)
};
static_assert(sizeof(TtJsonValue) == 48, "json node");

// Parses one value at the reader's cursor (started with json_reader_init) into a tree; depth 0
// for the root. Never fails loudly: a malformed container, a value nested deeper than 32 levels or
// a container that the allocator has no room for is a null node (the last logged once per
// parse). The cursor is left after the value read.
TtJsonValue tt_json_parse_value(JsonReader* reader, Allocator* allocator, u32 depth);
// The whole text (NUL-terminated) as a tree.
TtJsonValue tt_json_parse_text(const char* text, Allocator* allocator);

// The first member named key of an object node: null when there is none.
const TtJsonValue* tt_json_find(const TtJsonValue* node, const char* key);
// The first member named key when it is a number or a boolean, as f32; else the default.
f32 tt_json_get_number(const TtJsonValue* node, const char* key, f32 fallback);
// The first member named key when it is a string; else the default.
const char* tt_json_get_string(const TtJsonValue* node, const char* key, const char* fallback);

// Writers: no blanks, no line breaks. A null text writes "".
void tt_json_write_string(StringBuilder* sb, const char* text);
// Fixed notation with `decimals` digits after the point, rounded half away from zero; a tiny
// negative keeps its "-"; negative zero prints unsigned; "nan", "inf", "-inf" when not finite.
void tt_json_write_fixed(StringBuilder* sb, f64 value, u32 decimals);
void tt_json_write_vec3(StringBuilder* sb, v3 v);  // [x,y,z], 5 decimals
void tt_json_write_quat(StringBuilder* sb, quat q);  // [x,y,z,w], 5 decimals
