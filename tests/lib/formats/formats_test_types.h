// Reflected blob types shared by the blob and .qxt tests, and a builder of a rich sample blob.
#pragma once

#include "lib/base/base_string.h"
#include "lib/formats/formats.h"

enum TestShape : i32 { TEST_SHAPE_SPHERE = 0, TEST_SHAPE_BOX = 1 };

struct TestLeaf {
  StringBlob name;
  BlobPtr values;  // u32
  u32 id;
  f32 weight;
};

struct TestSub {
  BlobAssetHeader header;
  u32 level;
  StringBlob tag;
};

struct TestRoot {
  BlobAssetHeader header;
  u32 count;
  i32 offset_value;
  u64 big;
  i64 signed_big;
  f32 scale;
  f64 precise;
  b32 enabled;
  f32 position[3];
  StringBlob title;
  String32Bytes label;
  i32 shape_kind;  // selects the union
  union {
    f32 radius;
    f32 extents[3];
  } shape;
  BlobPtr numbers;  // u32
  BlobPtr names;    // StringBlob
  BlobPtr leaves;   // TestLeaf
  BlobPtr refs;     // BlobAssetRef
  BlobAssetRef model;
  u64 sub;          // embedded TestSub (self-relative offset in the low 4 bytes)
  u32 slot_count;
  TestLeaf slots[2];
  u64 runtime_handle;
  f32 ranged;
};

extern const TypeInfo test_leaf_type;
extern const TypeInfo test_sub_type;
extern const TypeInfo test_root_type;

// A TestRoot blob with every kind of reference filled, spread over several blocks; free() it.
// The returned memory is exactly *out_size bytes (16-byte aligned, from posix_memalign).
u8* build_test_root_blob(u32* out_size);
// The same bytes in a new exact-size allocation (so a sanitizer sees any read past the end).
u8* copy_exact(const u8* data, u32 size);
