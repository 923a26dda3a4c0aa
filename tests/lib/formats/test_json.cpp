// JSON reader: cursor operations, the reflected reader's conversions and refusals, the
// JSONTestSuite corpus, classic hostile documents, and agreement with Python's json module.
#include <dirent.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "formats_test_util.h"

namespace {

enum CameraFollow : i32 { CAMERA_FOLLOW_YAW_FREE = 0, CAMERA_FOLLOW_YAW_TARGET = 1 };
const EnumEntry k_follow_entries[] = {{"CAMERA_FOLLOW_YAW_FREE", 0}, {"CAMERA_FOLLOW_YAW_TARGET", 1}};
const EnumInfo k_follow_enum = {"CameraFollow", 2, k_follow_entries};

// The rich runtime type the reader is tested against (also mirrored by json_model.py).
struct JsonInner {
  i32 a;
  f32 b;
  char* name;
};
// Holds one member for nearly each kind of conversion the reader does. list_count has to stay
// directly before list, because list_field describes the two as a single counted array.
struct JsonRich {
  u8 u8v;
  u16 u16v;
  u32 u32v;
  u64 u64v;
  i8 i8v;
  i16 i16v;
  i32 i32v;
  i64 i64v;
  f32 f32v;
  f64 f64v;
  b32 flag;
  f32 v2[2];
  f32 v3[3];
  f32 v4[4];
  char* text;
  JsonInner inner;
  f32 color[4];
  i32 mode;
  u32 list_count;
  i32 list[4];
  JsonInner items[3];
  JsonInner* extra;
  i32 shape_kind;
  union {
    f32 radius;
    f32 box[3];
  } shape;
  f32* weights;  // pointer array (its count is not stored)
  u64 handle;
};

// Marks the member as a pointer, so the reader allocates the target and stores its address, or
// leaves null.
constexpr FieldInfo ptr(FieldInfo f) { f.is_pointer = 1; return f; }
constexpr FieldInfo with_enum(FieldInfo f, const EnumInfo* e) { f.enum_info = e; return f; }

const FieldInfo k_inner_fields[] = {
    REFLECT_FIELD(JsonInner, a, FIELD_TYPE_I32),
    REFLECT_FIELD(JsonInner, b, FIELD_TYPE_F32),
    ptr(REFLECT_FIELD(JsonInner, name, FIELD_TYPE_STRING)),
};
const TypeInfo k_inner_type = reflect_type("JsonInner", sizeof(JsonInner), alignof(JsonInner), k_inner_fields, 3, 0,
                                           "name: pointer (8 bytes on 64-bit, 4 on wasm32)");
// The variant names act as keys of the enclosing object: ReflectedReading supplies "box" right
// beside "shape_kind", with no nested object around it.
const UnionVariant k_shape_variants[] = {
    {"radius", FIELD_TYPE_F32, 4, nullptr, 0},
    {"box", FIELD_TYPE_VEC3, 12, nullptr, 1},
};
const UnionInfo k_shape_union = {2, k_shape_variants};

constexpr FieldInfo list_field() {
  // Starts at list_count so that the 4-byte count is the array's prefix; 16 is the size of the
  // four i32 elements alone. Reading [4, 5] stores the count 2 and then the two values.
  FieldInfo f = reflect_field("list", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(JsonRich, list_count), 16, &type_info_i32);
  f.array_count = 4;
  f.count_prefix = 4;
  f.element_field_type = FIELD_TYPE_I32;
  return f;
}
constexpr FieldInfo items_field() {
  // Unlike list there is no count prefix, so the number of elements read is not kept. With two
  // given, the third simply stays zero.
  FieldInfo f = REFLECT_FIELD_T(JsonRich, items, FIELD_TYPE_FIXED_ARRAY, &k_inner_type);
  f.array_count = 3;
  f.element_field_type = FIELD_TYPE_STRUCT;
  return f;
}
constexpr FieldInfo union_field() {
  FieldInfo f = reflect_field("", FIELD_TYPE_UNION, (u32)offsetof(JsonRich, shape), 12);
  f.union_info = &k_shape_union;
  f.tag_field = 22;
  return f;
}
constexpr FieldInfo extra_field() {
  FieldInfo f = ptr(REFLECT_FIELD_T(JsonRich, extra, FIELD_TYPE_STRUCT, &k_inner_type));
  return f;
}

const FieldInfo k_rich_fields[] = {
    REFLECT_FIELD(JsonRich, u8v, FIELD_TYPE_U8),
    REFLECT_FIELD(JsonRich, u16v, FIELD_TYPE_U16),
    REFLECT_FIELD(JsonRich, u32v, FIELD_TYPE_U32),
    REFLECT_FIELD(JsonRich, u64v, FIELD_TYPE_U64),
    REFLECT_FIELD(JsonRich, i8v, FIELD_TYPE_I8),
    REFLECT_FIELD(JsonRich, i16v, FIELD_TYPE_I16),
    REFLECT_FIELD(JsonRich, i32v, FIELD_TYPE_I32),
    REFLECT_FIELD(JsonRich, i64v, FIELD_TYPE_I64),
    REFLECT_FIELD(JsonRich, f32v, FIELD_TYPE_F32),
    REFLECT_FIELD(JsonRich, f64v, FIELD_TYPE_F64),
    REFLECT_FIELD(JsonRich, flag, FIELD_TYPE_BOOL),
    REFLECT_FIELD(JsonRich, v2, FIELD_TYPE_VEC2),
    REFLECT_FIELD(JsonRich, v3, FIELD_TYPE_VEC3),
    REFLECT_FIELD(JsonRich, v4, FIELD_TYPE_VEC4),
    ptr(REFLECT_FIELD(JsonRich, text, FIELD_TYPE_STRING)),
    REFLECT_FIELD_T(JsonRich, inner, FIELD_TYPE_STRUCT, &k_inner_type),
    REFLECT_FIELD_T(JsonRich, color, FIELD_TYPE_STRUCT, &type_info_color_f32),
    with_enum(REFLECT_FIELD(JsonRich, mode, FIELD_TYPE_ENUM), &k_follow_enum),
    list_field(),
    items_field(),
    extra_field(),
    with_enum(REFLECT_FIELD(JsonRich, shape_kind, FIELD_TYPE_ENUM), &k_follow_enum),
    union_field(),
    ptr(REFLECT_FIELD(JsonRich, weights, FIELD_TYPE_F32)),
    REFLECT_FIELD(JsonRich, handle, FIELD_TYPE_HANDLE),
};
const TypeInfo k_rich_type = reflect_type("JsonRich", sizeof(JsonRich), alignof(JsonRich), k_rich_fields,
                                          (u32)array_count(k_rich_fields), 0, "text: pointer (8 bytes on 64-bit, 4 on wasm32)");

// Returns null when the document is refused. The result and what it points to come from the arena,
// so it must not be used after the next arena_reset. The length is passed along, so an embedded
// NUL counts as input and does not end it.
JsonRich* parse_rich(TestArena& a, const std::string& text) {
  return (JsonRich*)json_parse_n(text.data(), (u32)text.size(), &k_rich_type, &a.alloc);
}

// Canonical dump shared with json_model.py: one "name=value" per line; floats as their bit
// patterns, strings as hex of their bytes.
void dump_hex(std::string* out, const void* p, size_t n) {
  static const char* k = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    u8 c = ((const u8*)p)[i];
    // High half first, so the byte 0xab becomes "ab".
    out->push_back(k[c >> 4]);
    out->push_back(k[c & 15]);
  }
}
void dump_line(std::string* out, const char* name, const std::string& v) {
  out->append(name);
  out->push_back('=');
  out->append(v);
  out->push_back('\n');
}
// Comparing bit patterns shows differences that printed decimals could hide, such as 0 against -0.
// For example, 1.0f gives 1065353216.
std::string f32_bits(f32 v) { u32 b; memcpy(&b, &v, 4); return std::to_string(b); }
std::string f64_bits(f64 v) { u64 b; memcpy(&b, &v, 8); return std::to_string(b); }
std::string str_hex(const char* s) {
  if (!s) return "null";
  std::string o = "s";
  dump_hex(&o, s, strlen(s));
  return o;
}
std::string dump_inner(const JsonInner& in) {
  return std::to_string(in.a) + "," + f32_bits(in.b) + "," + str_hex(in.name);
}
// The order and spelling of the lines are part of the format, since the test compares whole dumps
// as strings; a change here needs the same change in json_model.py. weights and handle are not
// dumped.
std::string dump_rich(const JsonRich* r) {
  std::string o;
  dump_line(&o, "u8v", std::to_string(r->u8v));
  dump_line(&o, "u16v", std::to_string(r->u16v));
  dump_line(&o, "u32v", std::to_string(r->u32v));
  dump_line(&o, "u64v", std::to_string(r->u64v));
  dump_line(&o, "i8v", std::to_string(r->i8v));
  dump_line(&o, "i16v", std::to_string(r->i16v));
  dump_line(&o, "i32v", std::to_string(r->i32v));
  dump_line(&o, "i64v", std::to_string(r->i64v));
  dump_line(&o, "f32v", f32_bits(r->f32v));
  dump_line(&o, "f64v", f64_bits(r->f64v));
  dump_line(&o, "flag", std::to_string(r->flag));
  std::string v;
  for (f32 c : r->v2) v += f32_bits(c) + ",";
  dump_line(&o, "v2", v);
  v.clear();
  for (f32 c : r->v3) v += f32_bits(c) + ",";
  dump_line(&o, "v3", v);
  v.clear();
  for (f32 c : r->v4) v += f32_bits(c) + ",";
  dump_line(&o, "v4", v);
  dump_line(&o, "text", str_hex(r->text));
  dump_line(&o, "inner", dump_inner(r->inner));
  v.clear();
  for (f32 c : r->color) v += f32_bits(c) + ",";
  dump_line(&o, "color", v);
  dump_line(&o, "mode", std::to_string(r->mode));
  // The count comes first and then the full capacity, so stray writes past the count would show:
  // [4, 5] is dumped as "2:4,5,0,0,".
  v = std::to_string(r->list_count) + ":";
  for (i32 c : r->list) v += std::to_string(c) + ",";
  dump_line(&o, "list", v);
  v.clear();
  for (const JsonInner& in : r->items) v += dump_inner(in) + ";";
  dump_line(&o, "items", v);
  dump_line(&o, "extra", r->extra ? dump_inner(*r->extra) : std::string("null"));
  dump_line(&o, "shape_kind", std::to_string(r->shape_kind));
  v.clear();
  // Dumps the union as 12 raw bytes whichever variant was read, so bytes that a variant leaves
  // alone are compared as well.
  dump_hex(&v, &r->shape, sizeof(r->shape));
  dump_line(&o, "shape", v);
  return o;
}

std::string b64_decode(const std::string& s) {
  static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  u32 acc = 0;
  int bits = 0;
  for (char c : s) {
    size_t v = k.find(c);
    // Skips padding and other characters outside the alphabet; leftover bits at the end are
    // dropped.
    if (v == std::string::npos) continue;
    acc = (acc << 6) | (u32)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back((char)((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

TEST(FormatsJson, CursorOperations) {
  TestArena a;
  JsonReader r;
  json_reader_init(&r, "  {\"k\" : [1, 2.5e1, -0.25], \"s\": \"a\\nb\", \"t\": true, \"f\": false, \"n\": null}", &a.alloc);
  // Peeking shows the raw next character, here a space, whereas the match calls skip whitespace
  // first.
  EXPECT_EQ(json_peek(&r), ' ');
  EXPECT_TRUE(json_match_object_begin(&r));
  char* k = json_read_string(&r);
  ASSERT_TRUE(k);
  EXPECT_STREQ(k, "k");
  EXPECT_TRUE(json_match_colon(&r));
  // Both counting calls leave the cursor in front of the array, which is why the opening bracket
  // can still be matched after them.
  EXPECT_EQ(json_array_length(&r), 3u);
  u32 n = 0;
  EXPECT_TRUE(json_count_array(&r, &n));
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(json_match_char(&r, '['));
  EXPECT_EQ(json_read_number(&r), 1.0);
  EXPECT_TRUE(json_match_comma(&r));
  EXPECT_EQ(json_read_number(&r), 25.0);
  EXPECT_TRUE(json_match_comma(&r));
  EXPECT_EQ(json_read_number(&r), -0.25);
  // A failed match consumes nothing and is not an error: the closing bracket is matched next, and
  // the error flag is still 0 at the end.
  EXPECT_FALSE(json_match_comma(&r));
  EXPECT_TRUE(json_match_char(&r, ']'));
  EXPECT_TRUE(json_match_comma(&r));
  EXPECT_STREQ(json_read_string(&r), "s");
  EXPECT_TRUE(json_match_colon(&r));
  EXPECT_STREQ(json_read_string(&r), "a\nb");
  EXPECT_TRUE(json_match_comma(&r));
  // A key is an ordinary string value to the cursor, so it can be skipped, or read raw as below,
  // where the quotes are kept.
  json_skip_value(&r);  // "t"
  EXPECT_TRUE(json_match_colon(&r));
  EXPECT_TRUE(json_read_bool(&r));
  EXPECT_TRUE(json_match_comma(&r));
  char* raw = json_read_raw(&r, &a.alloc);
  EXPECT_STREQ(raw, "\"f\"");
  EXPECT_TRUE(json_match_colon(&r));
  EXPECT_FALSE(json_read_bool(&r));
  EXPECT_TRUE(json_match_comma(&r));
  json_skip_value(&r);
  EXPECT_TRUE(json_match_colon(&r));
  EXPECT_TRUE(json_read_null(&r));
  EXPECT_TRUE(json_match_char(&r, '}'));
  EXPECT_TRUE(json_at_end(&r));
  EXPECT_EQ(json_next_char(&r), 0);
  EXPECT_EQ(r.error, 0u);

  // Failures are reported, never fatal.
  LogCapture log;
  json_reader_init(&r, "tru", &a.alloc);
  EXPECT_FALSE(json_read_bool(&r));
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(log.contains("Expected boolean value"));
  json_reader_init(&r, "nul", &a.alloc);
  EXPECT_FALSE(json_read_null(&r));
  EXPECT_TRUE(log.contains("Expected null value"));
  json_reader_init(&r, "+1", &a.alloc);
  // JSON has no leading plus. The result is 0.0 and the cursor stays put, so the position tells
  // this apart from a real zero.
  EXPECT_EQ(json_read_number(&r), 0.0);
  EXPECT_EQ(r.pos, 0u);
  json_reader_init(&r, "\"abc", &a.alloc);
  EXPECT_EQ(json_read_string(&r), nullptr);
  json_reader_init(&r, "[1, 2", &a.alloc);
  // The checked count fails on an unclosed array, while the plain length still reports the two
  // elements it saw. Neither moves the cursor.
  EXPECT_FALSE(json_count_array(&r, &n));
  EXPECT_EQ(json_array_length(&r), 2u);
  EXPECT_EQ(r.pos, 0u);
  json_reader_init(&r, "[]", &a.alloc);
  EXPECT_TRUE(json_count_array(&r, &n));
  EXPECT_EQ(n, 0u);
}

TEST(FormatsJson, StringEscapesDecode) {
  TestArena a;
  struct Case { const char* json; const char* want; };
  const Case cases[] = {
      {"\"a\\u0041b\"", "aAb"},
      {"\"a\\nb\"", "a\nb"},
      {"\"\\b\\f\\r\\t\\/\\\\\\\"\"", "\b\f\r\t/\\\""},
      {"\"\\u00e9\\u20ac\"", "\xc3\xa9\xe2\x82\xac"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\ud800x\"", "\xef\xbf\xbdx"},         // lone high surrogate
      {"\"\\udc00\"", "\xef\xbf\xbd"},           // lone low surrogate
      {"\"\\ude00\\ud83d\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // inverted pair
      {"\"\xc3\xa9\"", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    JsonReader r;
    json_reader_init(&r, c.json, &a.alloc);
    char* s = json_read_string(&r);
    ASSERT_TRUE(s) << c.json;
    EXPECT_STREQ(s, c.want) << c.json;
  }
  const char* bad[] = {"\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"a\tb\"", "\"\xc0\x80\"", "\"\xed\xa0\x80\"", "\"\\"};
  for (const char* b : bad) {
    JsonReader r;
    json_reader_init(&r, b, &a.alloc);
    EXPECT_EQ(json_read_string(&r), nullptr) << b;
  }
}

TEST(FormatsJson, ReflectedReading) {
  TestArena a;
  LogCapture log;
  // An empty object is accepted, and members that get no key read as zero or null.
  JsonRich* r = parse_rich(a, " { } ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->u32v, 0u);
  EXPECT_EQ(r->text, nullptr);

  // The unknown key holds nested arrays and objects that must be skipped as a unit for the keys
  // after it to be found. The 64-bit limits cannot pass through an f64 unharmed, which has 53 bits
  // of precision, so these values also show that integers are read exactly.
  r = parse_rich(a, R"({"unknown": {"deep": [[1, {"x": [true, null]}], "s"]}, "u8v": 7, "u8v": 9,
      "text": "a\u0041b", "inner": {"b": 0.5, "a": -3, "name": "n"}, "color": [1, 0, 0, 1],
      "mode": "CAMERA_FOLLOW_YAW_TARGET", "list": [4, 5], "items": [{"a": 1}, {"a": 2}],
      "extra": {"a": 11}, "shape_kind": "CAMERA_FOLLOW_YAW_TARGET", "box": [1, 2, 3],
      "weights": [0.5, 1.5, 2.5], "f32v": 1e3, "f64v": -0.5, "v3": [1, 2, 3], "flag": true,
      "u64v": 18446744073709551615, "i64v": -9223372036854775808, "i8v": -128, "u32v": 4294967295})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->u8v, 9);  // the later key wins
  EXPECT_STREQ(r->text, "aAb");
  EXPECT_EQ(r->inner.a, -3);
  EXPECT_EQ(r->inner.b, 0.5f);
  EXPECT_STREQ(r->inner.name, "n");
  EXPECT_EQ(r->color[0], 1.0f);
  EXPECT_EQ(r->color[3], 1.0f);
  EXPECT_EQ(r->mode, 1);
  EXPECT_EQ(r->list_count, 2u);
  EXPECT_EQ(r->list[1], 5);
  EXPECT_EQ(r->items[1].a, 2);
  ASSERT_TRUE(r->extra);
  EXPECT_EQ(r->extra->a, 11);
  EXPECT_EQ(r->shape.box[2], 3.0f);
  ASSERT_TRUE(r->weights);
  EXPECT_EQ(r->weights[2], 2.5f);
  EXPECT_EQ(r->f32v, 1000.0f);
  EXPECT_EQ(r->f64v, -0.5);
  EXPECT_EQ(r->v3[1], 2.0f);
  EXPECT_EQ(r->flag, 1);
  EXPECT_EQ(r->u64v, 18446744073709551615ull);
  EXPECT_EQ(r->i64v, INT64_MIN);
  EXPECT_EQ(r->i8v, -128);
  EXPECT_EQ(r->u32v, 4294967295u);
  EXPECT_EQ(r->handle, 0u);

  // The fraction is cut off before the range is judged: -0.5 becomes 0 and fits a u16, although -1
  // is refused for unsigned fields. An empty array leaves a pointer field null, the same as an
  // explicit null.
  r = parse_rich(a, R"({"weights": [], "extra": null, "i32v": 2.9e0, "u16v": -0.5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->weights, nullptr);
  EXPECT_EQ(r->extra, nullptr);
  EXPECT_EQ(r->i32v, 2);  // converted toward zero
  EXPECT_EQ(r->u16v, 0);
}

TEST(FormatsJson, ReflectedRefusals) {
  TestArena a;
  struct Case { const char* json; const char* message; };
  // A null message means only the general failure line is expected. Many numbers sit one step past
  // a limit, such as 256 for u8 or 128 for i8; 1e39 exceeds the f32 range and 1e400 the f64 range.
  // Four list elements fill the capacity exactly and pass, five overflow it. Vectors need exactly
  // their own number of components.
  const Case cases[] = {
      {R"({"list": [1,2,3,4]})", nullptr},
      {R"({"list": [1,2,3,4,5]})", "json_parse: array 'list' overflows capacity 4"},
      {R"({"weights": "x"})", "json_parse: pointer field 'weights' expects array, object, or null"},
      {R"({"v3": [1, 2]})", nullptr},
      {R"({"v3": [1, 2, 3, 4]})", nullptr},
      {R"({"f32v": .5})", nullptr},
      {R"({"f32v": +1})", nullptr},
      {R"({"mode": 1})", nullptr},
      {R"({"mode": "CAMERA_NOPE"})", "json_parse: unknown enum value 'CAMERA_NOPE' for CameraFollow"},
      {R"({"flag": tru})", nullptr},
      {R"({"text": nul})", nullptr},
      {R"({"u8v": 256})", nullptr},
      {R"({"u8v": -1})", nullptr},
      {R"({"i8v": 128})", nullptr},
      {R"({"i16v": -32769})", nullptr},
      {R"({"u32v": 4294967296})", nullptr},
      {R"({"i32v": 2147483648})", nullptr},
      {R"({"u64v": 18446744073709551616})", nullptr},
      {R"({"i64v": 9223372036854775808})", nullptr},
      {R"({"u64v": 1e20})", nullptr},
      {R"({"f32v": 1e39})", nullptr},
      {R"({"f64v": 1e400})", nullptr},
      {R"({"i32v": 1e400})", nullptr},
      {R"({"flag": 1})", nullptr},
      {R"({"u8v": 01})", nullptr},
      {R"({"u8v": 1,})", nullptr},
      {R"({"u8v": 1} x)", nullptr},
      {R"({"u8v" 1})", nullptr},
      {R"({"u8v": 1)", nullptr},
      {R"({"text": "abc)", nullptr},
      {R"({"inner": [1, 2, 3, 4]})", nullptr},  // a struct with a pointer cannot be filled from floats
      {R"({"handle": 5})", nullptr},            // never matched: skipped, so this one is accepted
      {"{\"text\": \"a\x01b\"}", nullptr},
      {"\xef\xbb\xbf{}", nullptr},
      {"{\f}", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // A new capture per case, so a message from an earlier case cannot satisfy the checks of this
    // one.
    LogCapture log;
    JsonRich* r = parse_rich(a, c.json);
    // The accepted cases are recognised by their exact text, so a new passing document has to be
    // added here as well as to the table.
    bool should_pass = strcmp(c.json, R"({"list": [1,2,3,4]})") == 0 || strcmp(c.json, R"({"handle": 5})") == 0;
    EXPECT_EQ(r != nullptr, should_pass) << c.json;
    if (!should_pass) {
      EXPECT_TRUE(log.contains("_json_parse: failed to parse JsonRich")) << c.json;
    }
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << c.json;
    }
  }
}

TEST(FormatsJson, DepthIsBounded) {
  TestArena a;
  // Builds depth brackets around a 1, so nested(2) is "[[1]]". The limit itself must be accepted
  // and one level more refused.
  auto nested = [](u32 depth) {
    std::string s(depth, '[');
    s += "1";
    s.append(depth, ']');
    return s;
  };
  std::string ok = nested(JSON_MAX_DEPTH), over = nested(JSON_MAX_DEPTH + 1);
  EXPECT_TRUE(json_validate(ok.data(), (u32)ok.size()));
  EXPECT_FALSE(json_validate(over.data(), (u32)over.size()));
  // 1048576 opening brackets would exhaust the stack of a parser that recursed once per level
  // without a limit.
  std::string huge(1 << 20, '[');
  EXPECT_FALSE(json_validate(huge.data(), (u32)huge.size()));
  // Inside an object read into a type, an unknown key's value is bounded the same way.
  std::string doc = "{\"zz\": " + nested(JSON_MAX_DEPTH - 1) + "}";
  // The surrounding object uses up one level, so JSON_MAX_DEPTH - 1 arrays are the most that fit
  // inside it; one more array is refused below.
  EXPECT_TRUE(parse_rich(a, doc));
  doc = "{\"zz\": " + nested(JSON_MAX_DEPTH) + "}";
  LogCapture log;
  EXPECT_FALSE(parse_rich(a, doc));
}

TEST(FormatsJson, ClassicEdgeCases) {
  struct Case { const char* json; bool valid; };
  // The flag is about grammar only. 1e999999999999 is well formed and so valid here, though a
  // number beyond the f64 range is refused when it is read into a field.
  const Case cases[] = {
      {"[1,]", false}, {"{\"a\":1,}", false}, {"[,1]", false}, {"[1,,2]", false},
      {"[01]", false}, {"[-01]", false}, {"[0]", true}, {"[-0]", true}, {"[0e0]", true},
      {"[1e999999999999]", true}, {"[-1e-999999999]", true}, {"[1.]", false}, {"[.1]", false},
      {"[1e]", false}, {"[1e+]", false}, {"[-]", false}, {"[Infinity]", false}, {"[NaN]", false},
      {"[\"\\ud800\"]", true}, {"[\"\\udc00\\ud800\"]", true}, {"[\"\\uD834\\uDD1E\"]", true},
      {"[\"a\nb\"]", false}, {"[\"\x1f\"]", false}, {"[\"\x7f\"]", true},
      {"[\"\\u0000\"]", true}, {"[\"\\a\"]", false}, {"[\"\xff\"]", false},
      {"{\"a\" 1}", false}, {"{1:1}", false}, {"[true false]", false}, {"[nulll]", false},
      {" [] ", true}, {"[] []", false}, {"", false}, {" ", false}, {"\"x\"", true}, {"7", true},
      {"[1 2]", false}, {"{\"a\":1 \"b\":2}", false}, {"[\t\r\n]", true}, {"[\v]", false},
      // A \u escape in the last bytes of the input: its four digits must not be read past the end.
      {"\"\\u", false}, {"\"\\u0", false}, {"\"\\u00", false}, {"\"\\u004", false}, {"\"\\u0041", false},
      {"\"\\u0041\"", true}, {"[\"\\u", false}, {"[\"\\uD834\\u", false}, {"[\"\\uD834\\uDD1", false},
      {"\"\\uD834\\uDD1E\"", true}, {"\"\\uD834\"", true}, {"\"\\uD834\\n\"", true}, {"\"\\uD834\\u\"", false},
  };
  TestArena a;
  LogCapture quiet;
  for (const Case& c : cases) {
    // Each input in an exact-size heap copy, so that the sanitizer build sees any read past its end.
    u32 n = (u32)strlen(c.json);
    char* exact = (char*)malloc(n ? n : 1);
    memcpy(exact, c.json, n);
    EXPECT_EQ(json_validate(exact, n), c.valid) << c.json;
    arena_reset(a.arena);
    void* parsed = json_parse_n(exact, n, &k_rich_type, &a.alloc);
    // Only the invalid direction is checked for the typed parse: a valid document such as [0] or 7
    // need not fit JsonRich, but an invalid one must never produce a result.
    if (!c.valid) {
      EXPECT_FALSE(parsed) << c.json;
    }
    free(exact);
  }
  // sizeof counts the written NUL and the implicit one, so subtracting 1 passes four bytes: "[1]"
  // and one NUL, which is trailing garbage to the reader.
  const char with_nul[] = "[1]\0";
  EXPECT_FALSE(json_validate(with_nul, sizeof(with_nul) - 1));
}

TEST(FormatsJson, JsonTestSuite) {
  const std::string dir_str = std::string(QX_SOURCE_DIR) + "/tests/data/jsontestsuite/test_parsing";
  const char* dir_path = dir_str.c_str();
  DIR* dir = opendir(dir_path);
  ASSERT_TRUE(dir) << "missing " << dir_path;
  TestArena a;
  u32 y = 0, n = 0, i = 0;
  struct dirent* e;
  LogCapture quiet;
  while ((e = readdir(dir)) != nullptr) {
    std::string name = e->d_name;
    // The length test comes first because size() - 5 would wrap around for short names such as "."
    // and "..".
    if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
    std::string data;
    ASSERT_TRUE(read_file_bytes((std::string(dir_path) + "/" + name).c_str(), &data));
    // An exact-size heap copy so that a sanitizer build sees any read past the document.
    char* exact = (char*)malloc(data.size() ? data.size() : 1);
    memcpy(exact, data.data(), data.size());
    bool ok = json_validate(exact, (u32)data.size());
    // Also read every document into the rich type: no crash, and never accept an invalid one.
    arena_reset(a.arena);
    void* parsed = json_parse_n(exact, (u32)data.size(), &k_rich_type, &a.alloc);
    free(exact);
    // The first letter of a file name states the expected outcome: y must be accepted, n must be
    // refused, and for the rest either answer is allowed as long as the reader returns.
    if (name[0] == 'y') {
      EXPECT_TRUE(ok) << name;
      y++;
    } else if (name[0] == 'n') {
      EXPECT_FALSE(ok) << name;
      EXPECT_FALSE(parsed) << name;
      n++;
    } else {
      i++;
    }
  }
  closedir(dir);
  // Lower bounds on the counts, so a missing or half-copied corpus fails and does not pass with
  // nothing tested.
  EXPECT_GT(y, 90u);
  EXPECT_GT(n, 150u);
  EXPECT_GT(i, 10u);
}

TEST(FormatsJson, AgreesWithPython) {
  formats_test_lane();
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/qx_json_model_XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string out = std::string(dir) + "/cases.txt";
  // The depth limit is handed to the Python model so that both sides refuse nesting at the same
  // level.
  std::string cmd = std::string("/usr/bin/python3 ") + QX_SOURCE_DIR + "/tests/lib/formats/json_model.py " +
                    std::to_string(JSON_MAX_DEPTH) + " 1500 " + out;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  std::string cases;
  ASSERT_TRUE(read_file_bytes(out.c_str(), &cases));
  // The whole file is in memory by now, so it is removed before comparing, and an assertion in the
  // loop leaves nothing behind. The file goes first because rmdir needs an empty directory.
  unlink(out.c_str());
  rmdir(dir);
  TestArena a;
  LogCapture quiet;
  size_t pos = 0, total = 0, accepted = 0;
  while (pos < cases.size()) {
    size_t nl = cases.find('\n', pos);
    // Lets the last line be read even when no newline follows it.
    if (nl == std::string::npos) nl = cases.size();
    std::string line = cases.substr(pos, nl - pos);
    pos = nl + 1;
    // A line is the document in base64, a tab, and then either FAIL or the expected dump in
    // base64. The encoding keeps tabs and newlines inside documents from breaking this split.
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string doc = b64_decode(line.substr(0, tab));
    std::string want = line.substr(tab + 1);
    arena_reset(a.arena);
    JsonRich* r = parse_rich(a, doc);
    std::string got = r ? dump_rich(r) : std::string("FAIL");
    // FAIL is a plain marker and consists of base64 letters, so it has to be recognised before
    // decoding.
    if (want != "FAIL") want = b64_decode(want);
    EXPECT_EQ(got, want) << "document: " << doc;
    total++;
    accepted += r != nullptr;
  }
  EXPECT_GE(total, 1500u);
  // Acceptance must lie between one fifth and four fifths; for 1500 documents that is more than
  // 300 and fewer than 1200. A reader that refuses or accepts nearly everything cannot pass.
  EXPECT_GT(accepted, total / 5);
  EXPECT_LT(accepted, total - total / 5);
}

// Numbers read equal glibc's correctly rounded strtod bit for bit, on both sides of the short-decimal
// path's limits: 15 to 19 significant digits, powers of ten near +-22, signs, zeros, exponents.
TEST(FormatsJson, NumbersRoundLikeStrtod) {
  TestArena a;
  // A fixed seed makes each run produce the same numbers, so a failure can be repeated. It must
  // not be zero, because the shifts and xors below would then return zero forever.
  u64 seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two f64 values, and rounds to the even one,
  // 9007199254740992. 1e22 is the largest power of ten an f64 holds exactly, and 1e23 is just past
  // it.
  const char* fixed[] = {"0", "-0", "0.0", "-0.000", "0e400", "9007199254740992", "9007199254740993",
                         "1e22", "1e23", "1.5e-22", "4.35e-23", "123456789012345678", "0.1", "2.2250738585072014e-308"};
  char text[64];
  for (u32 i = 0; i < 200000 + sizeof(fixed) / sizeof(fixed[0]); ++i) {
    if (i < sizeof(fixed) / sizeof(fixed[0])) {
      snprintf(text, sizeof(text), "%s", fixed[i]);
    } else {
      u64 r = next();
      u32 digits = 1 + (u32)(r % 19);
      // Ranges from 0 to digits, and both ends mean no decimal point: 0 is ruled out by the test
      // on k, and digits is never reached. The text therefore never starts or ends its digits with
      // a point, which JSON forbids.
      u32 point = (u32)((r >> 8) % (digits + 1));
      char* p = text;
      if (r & (1ull << 40)) *p++ = '-';
      u64 d = next();
      // The first digit is drawn from 1 to 9, because a leading zero followed by more digits is
      // not valid JSON.
      for (u32 k = 0; k < digits; ++k) {
        if (k == point && k) *p++ = '.';
        *p++ = (char)('0' + (k == 0 ? 1 + d % 9 : d % 10));
        d /= 10;
        // One random number supplies only so many decimal digits; when the division has used it
        // up, a new one is drawn so the tail is not all zeros.
        if (!d) d = next();
      }
      // The exponent runs from -30 to 30, on both sides of the +-22 limit. It comes from the top
      // bits of r, apart from those that set the sign and the presence of an exponent.
      if (r & (1ull << 41)) p += snprintf(p, 16, "e%d", (int)((r >> 48) % 61) - 30);
      *p = 0;
    }
    JsonReader reader;
    json_reader_init(&reader, text, &a.alloc);
    f64 got = json_read_number(&reader);
    f64 want = strtod(text, nullptr);
    // Comparing bytes and not values also checks the sign of zero, since -0 == 0 would pass an
    // ordinary comparison.
    ASSERT_EQ(memcmp(&got, &want, sizeof(f64)), 0) << text << " read " << got << " want " << want;
  }
}
