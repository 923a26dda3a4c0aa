/*
 * Describes the sample structs to the reflection system by hand and builds one richly filled
 * TestRoot blob from them. Small constexpr helpers take a FieldInfo by value, set a few more
 * members and return the copy, so the field tables can wrap the macro results in place. The
 * builder function allocates the structs through a BlobBuilder, fills them, registers their
 * references and returns a heap copy of the joined bytes. The order of the root table matters,
 * because its union finds the selecting field by index.
 */
#include "formats_test_types.h"

#include <stdlib.h>
#include <string.h>

#include "formats_test_util.h"

static const EnumEntry k_shape_entries[] = {{"TEST_SHAPE_SPHERE", 0}, {"TEST_SHAPE_BOX", 1}};
static const EnumInfo k_shape_enum = {"TestShape", 2, k_shape_entries};
// The last number of each variant is the selector value that activates it, so it must match
// TestShape: 0 picks the radius, 1 picks the extents.
static const UnionVariant k_shape_variants[] = {
    {"radius", FIELD_TYPE_F32, 4, &type_info_f32, 0},
    {"extents", FIELD_TYPE_VEC3, 12, &type_info_v3, 1},
};
static const UnionInfo k_shape_union = {2, k_shape_variants};
static const FieldRange k_unit_range = {0, 1, 0, 0, 0, RANGE_HAS_MIN | RANGE_HAS_MAX};

static constexpr FieldInfo array_of(FieldInfo f, u32 code) {
  f.element_field_type = code;
  return f;
}
static constexpr FieldInfo string_blob(FieldInfo f) {
  f.is_string_blob = 1;
  return f;
}

static const FieldInfo k_leaf_fields[] = {
    string_blob(REFLECT_FIELD_T(TestLeaf, name, FIELD_TYPE_STRING, &type_info_string_blob)),
    array_of(REFLECT_FIELD_T(TestLeaf, values, FIELD_TYPE_ARRAY, &type_info_u32), FIELD_TYPE_U32),
    REFLECT_FIELD(TestLeaf, id, FIELD_TYPE_U32),
    REFLECT_FIELD(TestLeaf, weight, FIELD_TYPE_F32),
};
const TypeInfo test_leaf_type = reflect_type("TestLeaf", sizeof(TestLeaf), alignof(TestLeaf), k_leaf_fields, 4);

static const FieldInfo k_sub_fields[] = {
    REFLECT_FIELD_T(TestSub, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    REFLECT_FIELD(TestSub, level, FIELD_TYPE_U32),
    string_blob(REFLECT_FIELD_T(TestSub, tag, FIELD_TYPE_STRING, &type_info_string_blob)),
};
const TypeInfo test_sub_type = reflect_type("TestSub", sizeof(TestSub), alignof(TestSub), k_sub_fields, 3);

static constexpr FieldInfo with_enum(FieldInfo f) {
  f.enum_info = &k_shape_enum;
  return f;
}
static constexpr FieldInfo union_field() {
  // The size 12 is that of the largest variant, three f32 extents; a radius uses only the first 4
  // bytes.
  FieldInfo f = reflect_field("", FIELD_TYPE_UNION, (u32)offsetof(TestRoot, shape), 12);
  f.union_info = &k_shape_union;
  // Zero-based index of shape_kind in k_root_fields. Inserting or removing a field ahead of
  // shape_kind means changing this number too.
  f.tag_field = 11;
  return f;
}
static constexpr FieldInfo fixed_string(FieldInfo f) {
  f.array_count = 32;
  return f;
}
static constexpr FieldInfo pointer_struct(FieldInfo f) {
  // The member itself is a u64 holding an offset, not a TestSub, so the field's size is the 8
  // bytes of the member while its type info describes the target.
  f.is_pointer = 1;
  f.size = 8;
  return f;
}
static constexpr FieldInfo slots_field() {
  // The field starts at slot_count, not at slots: the 4-byte count is treated as a prefix of the
  // array. The size covers just the two elements, without that prefix.
  FieldInfo f = reflect_field("slots", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(TestRoot, slot_count),
                              (u32)sizeof(TestLeaf) * 2, &test_leaf_type);
  f.array_count = 2;
  f.count_prefix = 4;
  f.element_field_type = FIELD_TYPE_STRUCT;
  return f;
}
static constexpr FieldInfo runtime(FieldInfo f) {
  f.runtime_only = 1;
  return f;
}
static constexpr FieldInfo ranged(FieldInfo f) {
  f.range = &k_unit_range;
  return f;
}

static const FieldInfo k_root_fields[] = {
    REFLECT_FIELD_T(TestRoot, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    REFLECT_FIELD(TestRoot, count, FIELD_TYPE_U32),
    REFLECT_FIELD(TestRoot, offset_value, FIELD_TYPE_I32),
    REFLECT_FIELD(TestRoot, big, FIELD_TYPE_U64),
    REFLECT_FIELD(TestRoot, signed_big, FIELD_TYPE_I64),
    REFLECT_FIELD(TestRoot, scale, FIELD_TYPE_F32),
    REFLECT_FIELD(TestRoot, precise, FIELD_TYPE_F64),
    REFLECT_FIELD(TestRoot, enabled, FIELD_TYPE_BOOL),
    REFLECT_FIELD_T(TestRoot, position, FIELD_TYPE_VEC3, &type_info_v3),
    string_blob(REFLECT_FIELD_T(TestRoot, title, FIELD_TYPE_STRING, &type_info_string_blob)),
    fixed_string(REFLECT_FIELD_T(TestRoot, label, FIELD_TYPE_FIXED_STRING, &type_info_string32)),
    with_enum(REFLECT_FIELD(TestRoot, shape_kind, FIELD_TYPE_ENUM)),
    union_field(),
    array_of(REFLECT_FIELD_T(TestRoot, numbers, FIELD_TYPE_ARRAY, &type_info_u32), FIELD_TYPE_U32),
    array_of(REFLECT_FIELD_T(TestRoot, names, FIELD_TYPE_ARRAY, &type_info_string_blob), FIELD_TYPE_STRING),
    array_of(REFLECT_FIELD_T(TestRoot, leaves, FIELD_TYPE_ARRAY, &test_leaf_type), FIELD_TYPE_STRUCT),
    array_of(REFLECT_FIELD_T(TestRoot, refs, FIELD_TYPE_ARRAY, &type_info_blob_asset_ref), FIELD_TYPE_ASSET_REF),
    REFLECT_FIELD_T(TestRoot, model, FIELD_TYPE_ASSET_REF, &test_sub_type),
    pointer_struct(REFLECT_FIELD_T(TestRoot, sub, FIELD_TYPE_STRUCT, &test_sub_type)),
    slots_field(),
    runtime(REFLECT_FIELD(TestRoot, runtime_handle, FIELD_TYPE_U64)),
    ranged(REFLECT_FIELD(TestRoot, ranged, FIELD_TYPE_F32)),
};
const TypeInfo test_root_type =
    reflect_type("TestRoot", sizeof(TestRoot), alignof(TestRoot), k_root_fields, (u32)array_count(k_root_fields));

u8* copy_exact(const u8* data, u32 size) {
  void* p = nullptr;
  // A request for zero bytes may legally yield a null pointer, which would look like a failure
  // here, so at least one byte is requested. The caller owns the result and releases it with
  // free().
  if (posix_memalign(&p, 16, size ? size : 1) != 0) return nullptr;
  memcpy(p, data, size);
  return (u8*)p;
}

static void fill_leaf(BlobBuilder* b, TestLeaf* leaf, const char* name, u32 id, u32 nvalues) {
  blob_builder_string(b, &leaf->name, name, (u32)strlen(name));
  leaf->id = id;
  leaf->weight = 0.25f * (f32)id;
  if (nvalues) {
    u32* v = (u32*)blob_builder_alloc(b, nvalues * 4, 4);
    for (u32 i = 0; i < nvalues; ++i) v[i] = id * 100 + i;
    leaf->values.size = nvalues * 4;
    leaf->values.type_size = 4;
    leaf->values.typehash = reflect_typehash("u32");
    // The offset cannot be taken by subtracting pointers at this point, since the field and its
    // target may sit in different builder blocks. The builder is told about the pair instead.
    blob_builder_record(b, &leaf->values.offset, v);
  }
}

u8* build_test_root_blob(u32* out_size) {
  // Must come first, because the builder takes its memory from the temp arena of the current
  // thread context.
  formats_test_lane();
  BlobBuilder b;
  blob_builder_begin(&b, tctx_get()->temp[0]);
  b.first_block_size = 0;
  TestRoot* root = (TestRoot*)blob_builder_alloc(&b, sizeof(TestRoot), alignof(TestRoot));
  root->count = 3;
  root->offset_value = -42;
  root->big = 18446744073709551615ull;
  // The minimum i64 is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // literal before the minus is applied.
  root->signed_big = -9223372036854775807ll - 1;
  root->scale = 0.1f;
  root->precise = 1.0 / 3.0;
  root->enabled = 1;
  root->position[0] = 1.5f;
  root->position[1] = -2.25f;
  root->position[2] = 1e-7f;
  // The length 16 counts each escaped quote as one character and leaves out the terminating NUL.
  blob_builder_string(&b, &root->title, "A \"quoted\" title", 16);
  strcpy(root->label.value, "label text");
  root->label.len = 10;
  // Has to agree with the union member written next, since readers choose the variant from this
  // value.
  root->shape_kind = TEST_SHAPE_BOX;
  root->shape.extents[0] = 1;
  root->shape.extents[1] = 2;
  root->shape.extents[2] = 3;
  u32* nums = (u32*)blob_builder_alloc(&b, 3 * 4, 4);
  nums[0] = 7;
  nums[1] = 4294967295u;
  nums[2] = 0;
  // The leading 0 is a placeholder for the offset that the next call supplies. Size is in bytes,
  // not elements: three u32 make 12.
  root->numbers = BlobPtr{0, 12, 4, reflect_typehash("u32")};
  blob_builder_record(&b, &root->numbers.offset, nums);
  // A large filler forces the next allocations into a second and third block.
  blob_builder_alloc(&b, 3000, 16);
  StringBlob* names = (StringBlob*)blob_builder_alloc(&b, 2 * sizeof(StringBlob), 4);
  blob_builder_string(&b, &names[0], "first", 5);
  blob_builder_string(&b, &names[1], "second name", 11);
  root->names = BlobPtr{0, 16, 8, reflect_typehash("StringBlob")};
  blob_builder_record(&b, &root->names.offset, names);
  blob_builder_alloc(&b, 5000, 16);
  TestLeaf* leaves = (TestLeaf*)blob_builder_alloc(&b, 2 * sizeof(TestLeaf), alignof(TestLeaf));
  fill_leaf(&b, &leaves[0], "leaf-a", 1, 3);
  fill_leaf(&b, &leaves[1], "leaf-b", 2, 0);
  root->leaves = BlobPtr{0, (u32)(2 * sizeof(TestLeaf)), (u32)sizeof(TestLeaf), reflect_typehash("TestLeaf")};
  blob_builder_record(&b, &root->leaves.offset, leaves);
  BlobAssetRef* refs = (BlobAssetRef*)blob_builder_alloc(&b, 2 * sizeof(BlobAssetRef), 8);
  blob_builder_string(&b, &refs[0].path, "textures/wood.qxa", 17);
  refs[0].type_size = 1;
  refs[0].typehash = reflect_typehash("u8");
  blob_builder_string(&b, &refs[1].path, "meshes/die.qxa", 14);
  refs[1].type_size = 96;
  // This hash does not come from a type name, and the blob still validates in test_blob.cpp.
  refs[1].typehash = 12345;
  root->refs = BlobPtr{0, 48, 24, reflect_typehash("BlobAssetRef")};
  blob_builder_record(&b, &root->refs.offset, refs);
  blob_builder_string(&b, &root->model.path, "subs/one.qxa", 12);
  root->model.type_size = sizeof(TestSub);
  root->model.typehash = reflect_typehash("TestSub");
  TestSub* sub = (TestSub*)blob_builder_alloc(&b, sizeof(TestSub), alignof(TestSub));
  // Taken before the tag text is added, so that the size computed below spans both the struct and
  // its string.
  u32 sub_at = blob_builder_offset_of(&b, sub);
  sub->level = 9;
  blob_builder_string(&b, &sub->tag, "nested", 6);
  // Comes after the tag for the same reason: b.size minus sub_at is only the full nested size once
  // the nested data has been allocated.
  blob_header_fill(&sub->header, "TestSub", b.size - sub_at);
  blob_builder_record(&b, &root->sub, sub);
  // One of two slots is in use, so the stored count differs from the capacity.
  root->slot_count = 1;
  fill_leaf(&b, &root->slots[0], "slot-0", 5, 2);
  root->ranged = 0.5f;
  // The total size is not known yet, so 0 stands in until the padding has been added.
  blob_header_fill(&root->header, "TestRoot", 0);
  // Pad to a multiple of 16 so the exact-size copy and the builder's result agree.
  blob_builder_alloc(&b, (u32)(align_up_pow2(b.size, 16) - b.size), 1);
  // Set after the padding, which changes b.size (9001 bytes would grow by 7 to 9008), and before
  // the blocks are joined into the final blob.
  root->header.asset_size = b.size;
  TestArena scratch(MB(8));
  u8* blob = (u8*)blob_builder_finish(&b, &scratch.alloc);
  // The joined blob lives in the scratch arena, which is destroyed on return, so the caller gets a
  // separate heap copy.
  u8* out = copy_exact(blob, b.size);
  *out_size = b.size;
  blob_builder_end(&b);
  return out;
}
