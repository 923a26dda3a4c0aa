/*
 * Builds reflection tables by hand for two made-up records, a plain runtime struct and a blob, and
 * owns the memory the format fuzzers work in. Field tables give offsets, sizes and field types,
 * and small constexpr helpers set the extra members some entries need. Nested types come before
 * the tables that take their address, and both records share one enum and one union description. A
 * target calls fuzz_setup first, then hands the allocator and one of the two exported types to the
 * code under test.
 */
#include "fuzz_formats_types.h"

#include "os/core/os_thread_context.h"

namespace {

const EnumEntry k_entries[] = {{"A", 0}, {"B", 1}, {"C", 2}};
const EnumInfo k_enum = {"FuzzEnum", 3, k_entries};

struct JInner {
  i32 a;
  f32 b;
  char* s;
};
// n has to stay directly in front of list, because list_f describes the pair as one field that
// starts at n.
struct JRoot {
  u8 u8v;
  u16 u16v;
  u32 u32v;
  u64 u64v;
  i8 i8v;
  i64 i64v;
  f32 f;
  f64 d;
  b32 flag;
  f32 v2[2];
  f32 v4[4];
  f32 m[16];
  char* text;
  JInner inner;
  f32 color[4];
  i32 e;
  u32 n;
  i32 list[4];
  JInner items[2];
  JInner* extra;
  f32* weights;
  i32 kind;
  union { f32 r; f32 box[3]; } u;
};
// These helpers take an entry by value and return the changed copy, so calls can nest inside a
// table initialiser.
constexpr FieldInfo P(FieldInfo f) { f.is_pointer = 1; return f; }
constexpr FieldInfo E(FieldInfo f) { f.enum_info = &k_enum; return f; }
const FieldInfo k_inner_fields[] = {
    REFLECT_FIELD(JInner, a, FIELD_TYPE_I32), REFLECT_FIELD(JInner, b, FIELD_TYPE_F32),
    P(REFLECT_FIELD(JInner, s, FIELD_TYPE_STRING))};
// The field count is written out, so a new member needs a table entry and a higher number here;
// the two root types use array_count instead.
const TypeInfo k_inner = reflect_type("FuzzJInner", sizeof(JInner), 8, k_inner_fields, 3, 0, "s");
const UnionVariant k_variants[] = {{"r", FIELD_TYPE_F32, 4, nullptr, 0}, {"box", FIELD_TYPE_VEC3, 12, nullptr, 1}};
const UnionInfo k_union = {2, k_variants};
// The field begins at its count, not at its elements: the offset of n plus a prefix of 4 bytes
// lands on list[0]. The size of 16 covers the four i32 elements without the prefix.
constexpr FieldInfo list_f() {
  FieldInfo f = reflect_field("list", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(JRoot, n), 16, &type_info_i32);
  f.array_count = 4; f.count_prefix = 4; f.element_field_type = FIELD_TYPE_I32; return f;
}
constexpr FieldInfo items_f() {
  FieldInfo f = REFLECT_FIELD_T(JRoot, items, FIELD_TYPE_FIXED_ARRAY, &k_inner);
  f.array_count = 2; f.element_field_type = FIELD_TYPE_STRUCT; return f;
}
constexpr FieldInfo union_f() {
  FieldInfo f = reflect_field("", FIELD_TYPE_UNION, (u32)offsetof(JRoot, u), 12);
  f.union_info = &k_union; return f;
}
const FieldInfo k_root_fields[] = {
    REFLECT_FIELD(JRoot, u8v, FIELD_TYPE_U8), REFLECT_FIELD(JRoot, u16v, FIELD_TYPE_U16),
    REFLECT_FIELD(JRoot, u32v, FIELD_TYPE_U32), REFLECT_FIELD(JRoot, u64v, FIELD_TYPE_U64),
    REFLECT_FIELD(JRoot, i8v, FIELD_TYPE_I8), REFLECT_FIELD(JRoot, i64v, FIELD_TYPE_I64),
    REFLECT_FIELD(JRoot, f, FIELD_TYPE_F32), REFLECT_FIELD(JRoot, d, FIELD_TYPE_F64),
    REFLECT_FIELD(JRoot, flag, FIELD_TYPE_BOOL), REFLECT_FIELD(JRoot, v2, FIELD_TYPE_VEC2),
    REFLECT_FIELD(JRoot, v4, FIELD_TYPE_VEC4), REFLECT_FIELD(JRoot, m, FIELD_TYPE_MAT4),
    P(REFLECT_FIELD(JRoot, text, FIELD_TYPE_STRING)), REFLECT_FIELD_T(JRoot, inner, FIELD_TYPE_STRUCT, &k_inner),
    REFLECT_FIELD_T(JRoot, color, FIELD_TYPE_STRUCT, &type_info_color_f32), E(REFLECT_FIELD(JRoot, e, FIELD_TYPE_ENUM)),
    list_f(), items_f(), P(REFLECT_FIELD_T(JRoot, extra, FIELD_TYPE_STRUCT, &k_inner)),
    P(REFLECT_FIELD(JRoot, weights, FIELD_TYPE_F32)), E(REFLECT_FIELD(JRoot, kind, FIELD_TYPE_ENUM)), union_f(),
};

struct BLeaf {
  StringBlob name;
  BlobPtr values;
  BlobAssetRef ref;
};
struct BSub {
  BlobAssetHeader header;
  u32 level;
  StringBlob tag;
};
struct BRoot {
  BlobAssetHeader header;
  u32 count;
  i64 big;
  f32 pos[3];
  StringBlob title;
  String64Bytes label;
  i32 kind;
  union { f32 r; f32 box[3]; } u;
  BlobPtr numbers;
  BlobPtr names;
  BlobPtr leaves;
  BlobPtr refs;
  BlobAssetRef model;
  u64 sub;
  u32 slot_count;
  BLeaf slots[2];
};
constexpr FieldInfo S(FieldInfo f) { f.is_string_blob = 1; return f; }
constexpr FieldInfo A(FieldInfo f, u32 code) { f.element_field_type = code; return f; }
const FieldInfo k_leaf_fields[] = {
    S(REFLECT_FIELD_T(BLeaf, name, FIELD_TYPE_STRING, &type_info_string_blob)),
    A(REFLECT_FIELD_T(BLeaf, values, FIELD_TYPE_ARRAY, &type_info_u32), FIELD_TYPE_U32),
    REFLECT_FIELD(BLeaf, ref, FIELD_TYPE_ASSET_REF),
};
const TypeInfo k_leaf = reflect_type("FuzzLeaf", sizeof(BLeaf), 8, k_leaf_fields, 3);
const FieldInfo k_sub_fields[] = {
    REFLECT_FIELD_T(BSub, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    REFLECT_FIELD(BSub, level, FIELD_TYPE_U32),
    S(REFLECT_FIELD_T(BSub, tag, FIELD_TYPE_STRING, &type_info_string_blob)),
};
const TypeInfo k_sub = reflect_type("FuzzSub", sizeof(BSub), 8, k_sub_fields, 3);
constexpr FieldInfo fixed_string() {
  FieldInfo f = REFLECT_FIELD_T(BRoot, label, FIELD_TYPE_FIXED_STRING, &type_info_string64);
  f.array_count = 64; return f;
}
constexpr FieldInfo blob_union() {
  FieldInfo f = reflect_field("", FIELD_TYPE_UNION, (u32)offsetof(BRoot, u), 12);
  f.union_info = &k_union; return f;
}
// sub is a bare u64 in BRoot, so the entry is spelled out: 8 is the size of the reference, not of
// BSub, while k_sub describes what it refers to.
constexpr FieldInfo sub_f() {
  FieldInfo f = reflect_field("sub", FIELD_TYPE_STRUCT, (u32)offsetof(BRoot, sub), 8, &k_sub);
  f.is_pointer = 1; return f;
}
// Starts at the count like list_f, but with a prefix of 8: the 4-byte slot_count, then 4 bytes of
// padding before elements described as 8-aligned.
constexpr FieldInfo slots_f() {
  FieldInfo f = reflect_field("slots", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(BRoot, slot_count), sizeof(BLeaf) * 2, &k_leaf);
  f.array_count = 2; f.count_prefix = 8; f.element_field_type = FIELD_TYPE_STRUCT; return f;
}
const FieldInfo k_blob_fields[] = {
    REFLECT_FIELD_T(BRoot, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    REFLECT_FIELD(BRoot, count, FIELD_TYPE_U32), REFLECT_FIELD(BRoot, big, FIELD_TYPE_I64),
    REFLECT_FIELD(BRoot, pos, FIELD_TYPE_VEC3),
    S(REFLECT_FIELD_T(BRoot, title, FIELD_TYPE_STRING, &type_info_string_blob)), fixed_string(),
    E(REFLECT_FIELD(BRoot, kind, FIELD_TYPE_ENUM)), blob_union(),
    A(REFLECT_FIELD_T(BRoot, numbers, FIELD_TYPE_ARRAY, &type_info_u32), FIELD_TYPE_U32),
    A(REFLECT_FIELD_T(BRoot, names, FIELD_TYPE_ARRAY, &type_info_string_blob), FIELD_TYPE_STRING),
    A(REFLECT_FIELD_T(BRoot, leaves, FIELD_TYPE_ARRAY, &k_leaf), FIELD_TYPE_STRUCT),
    A(REFLECT_FIELD_T(BRoot, refs, FIELD_TYPE_ARRAY, &type_info_blob_asset_ref), FIELD_TYPE_ASSET_REF),
    REFLECT_FIELD_T(BRoot, model, FIELD_TYPE_ASSET_REF, &k_sub), sub_f(), slots_f(),
};

}  // namespace

// The header's extern declaration gives this const object external linkage; without that include
// it would be private to this source file and the fuzz targets would not link.
const TypeInfo fuzz_json_type = reflect_type("FuzzJRoot", sizeof(JRoot), 8, k_root_fields,
                                             (u32)array_count(k_root_fields), 0, "text");
const TypeInfo fuzz_blob_type = reflect_type("FuzzBRoot", sizeof(BRoot), 8, k_blob_fields,
                                             (u32)array_count(k_blob_fields));

Allocator* fuzz_setup(void) {
  static ThreadContext ctx;
  static Arena* arena;
  static Allocator alloc;
  // Runs on the first call only. The context must be current before tctx_reset_temp below, which
  // takes no context argument.
  if (!arena) {
    tctx_create(&ctx, 0, 1, nullptr, nullptr, MB(64), KB(64));
    tctx_set_current(&ctx);
    arena = arena_create(MB(256), KB(64));
    arena_allocator(&alloc, arena);
  }
  // Memory handed out for the previous input ends here, so use does not add up over a long run and
  // no pointer may be kept from one call to the next.
  arena_reset(arena);
  tctx_reset_temp();
  return &alloc;
}
