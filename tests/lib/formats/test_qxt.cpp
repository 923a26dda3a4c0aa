// The .qxt text format: reading documents into blobs, the writer, round trips and hostile input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "formats_test_types.h"
#include "formats_test_util.h"

namespace {

// Drives the qxtext parser and writer through GoogleTest, using hand-written type tables and the
// shared TestRoot type. A document goes through parse() into a blob, which the tests check with
// blob_validate and then read in place through typed pointers. write() turns a blob back into
// text, so a round trip can be compared as strings. Refused documents show up as a null blob,
// usually with a captured log message. Field tables must follow the declaration order of their
// structs, because the parser enforces that order on the document's keys.
struct QxModuleConfig {
  BlobAssetHeader header;
  StringBlob name;
  StringBlob engine;
  StringBlob description;
  StringBlob author;
  BlobPtr asset_roots;
  BlobPtr dependencies_list;
  BlobPtr tags;
  BlobPtr platforms;
};
// Takes the entry by value and returns a changed copy, so it can wrap a REFLECT_FIELD_T expression
// inside the table initialiser. The flag marks a string held as a StringBlob in the blob rather
// than as a character pointer.
constexpr FieldInfo str(FieldInfo f) { f.is_string_blob = 1; return f; }
// The field itself stays an array; this records that its elements are strings, so `asset_roots 2
// "assets" "gen"` can be read as two quoted values.
constexpr FieldInfo strings(FieldInfo f) { f.element_field_type = FIELD_TYPE_STRING; return f; }
const FieldInfo k_module_fields[] = {
    REFLECT_FIELD_T(QxModuleConfig, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    str(REFLECT_FIELD_T(QxModuleConfig, name, FIELD_TYPE_STRING, &type_info_string_blob)),
    str(REFLECT_FIELD_T(QxModuleConfig, engine, FIELD_TYPE_STRING, &type_info_string_blob)),
    str(REFLECT_FIELD_T(QxModuleConfig, description, FIELD_TYPE_STRING, &type_info_string_blob)),
    str(REFLECT_FIELD_T(QxModuleConfig, author, FIELD_TYPE_STRING, &type_info_string_blob)),
    strings(REFLECT_FIELD_T(QxModuleConfig, asset_roots, FIELD_TYPE_ARRAY, &type_info_string_blob)),
    strings(REFLECT_FIELD_T(QxModuleConfig, dependencies_list, FIELD_TYPE_ARRAY, &type_info_string_blob)),
    strings(REFLECT_FIELD_T(QxModuleConfig, tags, FIELD_TYPE_ARRAY, &type_info_string_blob)),
    strings(REFLECT_FIELD_T(QxModuleConfig, platforms, FIELD_TYPE_ARRAY, &type_info_string_blob)),
};
// The 9 must equal the number of entries in k_module_fields: the header, four strings and four
// arrays.
const TypeInfo k_module_type = reflect_type("QxModuleConfig", sizeof(QxModuleConfig), 8, k_module_fields, 9);

// A struct that can hold itself through an embedded sub-asset (for nesting limits).
struct Chain {
  BlobAssetHeader header;
  u32 depth;
  // Not in the field table, so it has no text form. It keeps `next` on an 8-byte boundary: a
  // 56-byte header plus two 4-byte members puts it at offset 64.
  u32 pad;
  u64 next;
};
// Declared ahead of its definition because the type refers to itself: the field table needs its
// address, and the type needs the field table.
extern const TypeInfo k_chain_type;
constexpr FieldInfo next_field() {
  FieldInfo f = reflect_field("next", FIELD_TYPE_STRUCT, (u32)offsetof(Chain, next), 8, &k_chain_type);
  // Marks the 8-byte slot as a reference to a separate struct. Chain could not contain itself by
  // value.
  f.is_pointer = 1;
  return f;
}
const FieldInfo k_chain_fields[] = {
    REFLECT_FIELD_T(Chain, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    REFLECT_FIELD(Chain, depth, FIELD_TYPE_U32),
    next_field(),
};
const TypeInfo k_chain_type = reflect_type("Chain", sizeof(Chain), 8, k_chain_fields, 3);

struct Parsed {
  u8* blob = nullptr;
  u32 size = 0;
};

Parsed parse(TestArena& a, const std::string& text, const TypeInfo* t) {
  formats_test_lane();
  Parsed p;
  // The String only points at the caller's bytes and carries an explicit length. The blob comes
  // from the arena, so tests must not free it, and it stays null when the document is refused.
  p.blob = (u8*)qxtext_parse_to_blob(String{text.data(), (u32)text.size()}, t, &p.size, &a.alloc);
  return p;
}

std::string write(TestArena& a, const TypeInfo* t, const void* root, u32 version = 1) {
  StringBuilder sb;
  sb_create(&sb, 0, &a.alloc);
  qxtext_write(&sb, t, root, version);
  // Copies the text out by length, so the result does not depend on the builder's memory.
  return std::string(sb_data(&sb), sb_len(&sb));
}

std::vector<std::string> blob_strings(const BlobPtr* p) {
  std::vector<std::string> out;
  u32 n;
  // The third argument is the size of one element and n receives the element count, whereas
  // BlobPtr's own size is in bytes.
  const StringBlob* s = (const StringBlob*)blob_ptr_get(p, "StringBlob", 8, &n);
  for (u32 i = 0; i < n; ++i) out.emplace_back(blob_string_get(&s[i]), s[i].len);
  return out;
}

}  // namespace

TEST(FormatsQxt, ModuleFileReads) {
  TestArena a;
  // Mixes CRLF and LF line endings on purpose; both must end a line without leaving a stray
  // carriage return in a value.
  Parsed p = parse(a, "type QxModuleConfig\r\nversion 1\n---\nname \"terrain\"\nasset_roots 2 \"assets\" \"gen\"\n",
                   &k_module_type);
  ASSERT_TRUE(p.blob);
  EXPECT_TRUE(blob_validate(p.blob, p.size, &k_module_type));
  const QxModuleConfig* m = (const QxModuleConfig*)p.blob;
  EXPECT_STREQ(blob_string_get(&m->name), "terrain");
  // Fields absent from the document are not an error; they read as empty.
  EXPECT_EQ(m->engine.len, 0u);
  EXPECT_EQ(blob_strings(&m->asset_roots), (std::vector<std::string>{"assets", "gen"}));
  EXPECT_EQ(m->tags.size, 0u);
  EXPECT_EQ(m->header.asset_size, p.size);
  EXPECT_EQ(m->header.asset_type_hash, reflect_typehash("QxModuleConfig"));
  // Written back, the document has the same five lines.
  EXPECT_EQ(write(a, &k_module_type, m), "type QxModuleConfig\nversion 1\n---\nname \"terrain\"\nengine \"\"\ndescription \"\"\nauthor \"\"\n"
                                         "asset_roots 2 \"assets\" \"gen\"\ndependencies_list 0\ntags 0\nplatforms 0\n");
}

TEST(FormatsQxt, OrderUnknownKeysAndSeparator) {
  TestArena a;
  {
    LogCapture log;
    // `name` is declared before `engine`, so meeting it second is an order violation. That refuses
    // the whole document, unlike an unknown key.
    Parsed p = parse(a, "type QxModuleConfig\n---\nengine \"e\"\nname \"late\"\n", &k_module_type);
    EXPECT_FALSE(p.blob);
    EXPECT_TRUE(log.contains("qxtext: field 'name' in struct 'QxModuleConfig' is out of declaration order"));
  }
  {
    LogCapture log;
    // Without the `---` line there is no body to read, so no blob is produced, not even one with
    // empty fields.
    EXPECT_FALSE(parse(a, "type QxModuleConfig\nversion 1\n", &k_module_type).blob);
    EXPECT_FALSE(parse(a, "", &k_module_type).blob);
  }
  {
    // A misspelled key is reported and skipped (with anything indented below it); later fields still read.
    LogCapture log;
    Parsed p = parse(a,
                     "type QxModuleConfig\n---\nnmae \"typo\"\n  child 1\n\n    grandchild 2\nengine \"e\"\n"
                     "tags 1 \"t\"\n",
                     &k_module_type);
    ASSERT_TRUE(p.blob);
    const QxModuleConfig* m = (const QxModuleConfig*)p.blob;
    EXPECT_EQ(m->name.len, 0u);
    EXPECT_STREQ(blob_string_get(&m->engine), "e");
    EXPECT_EQ(blob_strings(&m->tags), (std::vector<std::string>{"t"}));
    EXPECT_TRUE(log.contains("qxtext: line 3: unknown field 'nmae' in struct 'QxModuleConfig': skipped"));
    // Neither `child` nor `grandchild` may be reported as unknown in turn. The blank line between
    // them does not end the skipped block; the next unindented key, `engine`, does.
    EXPECT_FALSE(log.contains("child"));
  }
}

TEST(FormatsQxt, ValuesArraysAndRanges) {
  TestArena a;
  LogCapture log;
  Parsed p = parse(a,
                   "type TestRoot\nversion 3\n---\n"
                   "count 7\noffset_value -12\nbig -5\nsigned_big -1_000\nscale .25\nprecise 2.5e2\nenabled yes\n"
                   "position 1 2\ntitle `say \"hi\"`\nlabel \"0123456789012345678901234567890123456789\"\n"
                   "shape_kind TEST_SHAPE_BOX\nextents 4 5 6\nnumbers 3 10 20\n"
                   "leaves 2\n  name \"a\"\n  values 3 1 2 3\n  id 1\n  weight 0.5\n\n  name \"b\"\n  id 2\n"
                   "refs 2\n  \"x.qxa\" u8\n\n  \"y.qxa\" 96 12345\n"
                   "model \"sub.qxa\" Whatever\n"
                   "sub\n  level 4\n  tag \"t\"\n"
                   "slots 5\n  name \"s0\"\n  id 9\n  weight 1\n\n  name \"s1\"\n"
                   "ranged 1.5\n",
                   &test_root_type);
  ASSERT_TRUE(p.blob);
  EXPECT_TRUE(blob_validate(p.blob, p.size, &test_root_type));
  const TestRoot* r = (const TestRoot*)p.blob;
  EXPECT_EQ(r->count, 7u);
  EXPECT_EQ(r->offset_value, -12);
  // For the unsigned field the minus sign is dropped: -5 reads as 5. The signed field keeps its
  // sign and ignores the digit separator, so -1_000 is -1000.
  EXPECT_EQ(r->big, 5u);
  EXPECT_EQ(r->signed_big, -1000);
  EXPECT_EQ(r->scale, 0.25f);
  EXPECT_EQ(r->precise, 250.0);
  EXPECT_EQ(r->enabled, 0);
  EXPECT_EQ(r->position[1], 2.0f);
  // Two values for a three-component vector leave the last component at zero.
  EXPECT_EQ(r->position[2], 0.0f);
  EXPECT_STREQ(blob_string_get(&r->title), "say \"hi\"");
  EXPECT_EQ(r->label.len, 31u);  // 32 bytes of room keep 31 characters and the NUL
  EXPECT_EQ(std::string(r->label.value), "0123456789012345678901234567890");
  EXPECT_EQ(r->shape_kind, TEST_SHAPE_BOX);
  EXPECT_EQ(r->shape.extents[2], 6.0f);
  u32 n;
  const u32* nums = (const u32*)blob_ptr_get(&r->numbers, "u32", 4, &n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(nums[1], 20u);
  EXPECT_EQ(nums[2], 0u);  // count 3 with two values
  const TestLeaf* leaves = (const TestLeaf*)blob_ptr_get(&r->leaves, "TestLeaf", sizeof(TestLeaf), &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(leaves[0].id, 1u);
  EXPECT_EQ(leaves[1].id, 2u);
  EXPECT_STREQ(blob_string_get(&leaves[1].name), "b");
  const BlobAssetRef* refs = (const BlobAssetRef*)blob_ptr_get(&r->refs, "BlobAssetRef", 24, &n);
  ASSERT_EQ(n, 2u);
  // A bare type name such as u8 is hashed, while the second reference gives its size and hash as
  // the numbers 96 and 12345.
  EXPECT_EQ(refs[0].typehash, reflect_typehash("u8"));
  EXPECT_EQ(refs[1].type_size, 96u);
  EXPECT_EQ(refs[1].typehash, 12345u);
  EXPECT_TRUE(blob_asset_ref_check(&r->model, "TestSub"));
  i32 rel;
  // The sub-asset is found by a signed 32-bit offset counted from the field's own address, so this
  // works only on the struct in place in the blob, not on a copy of TestRoot.
  memcpy(&rel, &r->sub, 4);
  const TestSub* sub = (const TestSub*)((const u8*)&r->sub + rel);
  EXPECT_EQ(sub->level, 4u);
  EXPECT_EQ(sub->header.asset_type_hash, reflect_typehash("TestSub"));
  // The document claims 5 slots but describes two, and slot_count reports the elements actually
  // read. `numbers` differs: it keeps its stated count of 3 and leaves the tail zero.
  EXPECT_EQ(r->slot_count, 2u);
  EXPECT_EQ(r->slots[0].id, 9u);
  EXPECT_STREQ(blob_string_get(&r->slots[1].name), "s1");
  // Parsing does not clamp: 1.5 survives in the blob although the range is [0, 1], and only a log
  // message tells of it.
  EXPECT_EQ(r->ranged, 1.5f);
  EXPECT_TRUE(log.contains("qxtext: line 39: TestRoot.ranged = 1.5 is outside [0, 1]: kept as written, consumers clamp it"));
}

TEST(FormatsQxt, WrittenBlobReadsBackEqual) {
  TestArena a;
  u32 size;
  u8* blob = build_test_root_blob(&size);
  ASSERT_TRUE(blob);
  std::string text = write(a, &test_root_type, blob, 23);
  // A title containing double quotes is written between backticks, so the quotes need no escaping.
  EXPECT_NE(text.find("title `A \"quoted\" title`"), std::string::npos);
  EXPECT_NE(text.find("extents 1.000000 2.000000 3.000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("runtime_handle"), std::string::npos);
  Parsed p = parse(a, text, &test_root_type);
  ASSERT_TRUE(p.blob) << text;
  EXPECT_TRUE(blob_validate(p.blob, p.size, &test_root_type));
  // Version 23 is passed to both writes, since the version line is part of the compared text.
  EXPECT_EQ(write(a, &test_root_type, p.blob, 23), text);
  const TestRoot* x = (const TestRoot*)blob;
  const TestRoot* y = (const TestRoot*)p.blob;
  EXPECT_EQ(x->big, y->big);
  EXPECT_EQ(x->signed_big, y->signed_big);
  EXPECT_EQ(x->scale, y->scale);
  EXPECT_EQ(x->precise, y->precise);
  EXPECT_EQ(memcmp(x->position, y->position, 12), 0);
  // Compares the whole fixed-size label, including the bytes after the NUL, so unused bytes must
  // match as well.
  EXPECT_EQ(memcmp(&x->label, &y->label, sizeof(x->label)), 0);
  // This blob comes from the plain heap, unlike p.blob, which belongs to the arena.
  free(blob);
}

TEST(FormatsQxt, HostileDocumentsFailCleanly) {
  TestArena a;
  LogCapture log;
  // Counts far beyond what the document could hold.
  EXPECT_FALSE(parse(a, "type T\n---\nnumbers 4000000000 1 2\n", &test_root_type).blob);
  EXPECT_TRUE(log.contains("array 'numbers' count 4000000000 is larger than the document; refused"));
  // This count exceeds 64 bits and must be refused rather than wrap round to a small number.
  EXPECT_FALSE(parse(a, "type T\n---\nleaves 99999999999999999999999\n", &test_root_type).blob);
  // A count the document could hold is read; missing elements stay zero.
  std::string doc = "type T\n---\nnumbers 60 1\n" + std::string(200, '\n');
  Parsed p = parse(a, doc, &test_root_type);
  ASSERT_TRUE(p.blob);
  EXPECT_EQ(((const TestRoot*)p.blob)->numbers.size, 240u);
  // Nesting deeper than the limit is refused instead of recursing without end.
  std::string chain = "type Chain\n---\n";
  for (u32 i = 0; i < QXTEXT_MAX_DEPTH + 2; ++i) chain += "next\n";
  EXPECT_FALSE(parse(a, chain, &k_chain_type).blob);
  EXPECT_TRUE(log.contains("structs nested deeper than 64"));
  // Nested structs need no indentation here: after `next`, the following `depth` belongs to the
  // inner Chain. In the outer one it would be out of order.
  std::string ok_chain = "type Chain\n---\ndepth 1\nnext\ndepth 2\nnext\ndepth 3\n";
  p = parse(a, ok_chain, &k_chain_type);
  ASSERT_TRUE(p.blob);
  EXPECT_TRUE(blob_validate(p.blob, p.size, &k_chain_type));
  // Unclosed quotes and odd bytes read without trouble.
  const char* odd = "type T\n---\ntitle \"never closed\nnames 2 `a\n\x01\xff";
  EXPECT_TRUE(parse(a, odd, &test_root_type).blob);
}
