// Cooked blobs: builder layout, reference reading, validation of hostile blobs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "formats_test_types.h"
#include "formats_test_util.h"

namespace {

// Ties a builder to a scope, so blob_builder_end also runs when an ASSERT leaves the test early.
// The lane is set up first because the builder draws on the current context's temp arena.
struct BuilderScope {
  BuilderScope() {
    formats_test_lane();
    blob_builder_begin(&b, tctx_get()->temp[0]);
  }
  ~BuilderScope() { blob_builder_end(&b); }
  BlobBuilder b;
};

}  // namespace

TEST(FormatsBlob, RootOnlyBlobIsItsRootSize) {
  BuilderScope s;
  TestArena out;
  u8* root = (u8*)blob_builder_alloc(&s.b, 200, 8);
  blob_header_fill((BlobAssetHeader*)root, "Whatever", 200);
  u8* blob = (u8*)blob_builder_finish(&s.b, &out.alloc);
  EXPECT_EQ(s.b.size, 200u);
  EXPECT_EQ(((BlobAssetHeader*)blob)->asset_size, 200u);
  EXPECT_EQ(((BlobAssetHeader*)blob)->version, 23u);
  // The magic starts and ends with a NUL byte, so it is compared as 8 raw bytes; a string
  // comparison would stop at once.
  EXPECT_EQ(memcmp(blob, "\0QASSET\0", 8), 0);
  EXPECT_TRUE(blob_header_check(blob, 200));
  // Without a type to compare against, the made-up type name in the header is no reason to refuse
  // the blob.
  EXPECT_TRUE(blob_validate(blob, 200, nullptr));
}

// Pins the block arithmetic. After 4000 bytes the first 4096-byte block has 96 left, so the
// 5000-byte request opens a second one. That block starts at 4000 rounded up to a multiple of 64,
// which is 4032, and its capacity is 5000 rounded up the same way, 5056. The blob therefore ends
// at 4032 + 5000 = 9032, and the first block's unused tail beyond 4032 takes no room in it.
TEST(FormatsBlob, SecondBlockLayout) {
  BuilderScope s;
  TestArena out;
  u8* a = (u8*)blob_builder_alloc(&s.b, 4000, 4);
  memset(a, 0xab, 4000);
  u8* c = (u8*)blob_builder_alloc(&s.b, 5000, 4);
  memset(c, 0xcd, 5000);
  ASSERT_EQ(s.b.block_count, 2u);
  EXPECT_EQ(s.b.inline_blocks[0].capacity, 4096u);
  EXPECT_EQ(s.b.inline_blocks[1].start, 4032u);
  EXPECT_EQ(s.b.inline_blocks[1].capacity, 5056u);
  EXPECT_EQ(s.b.size, 4032u + 5000u);
  u8* blob = (u8*)blob_builder_finish(&s.b, &out.alloc);
  // The 32 bytes of alignment gap between the blocks must come out as zeros, so that the output
  // does not depend on old memory contents.
  for (u32 i = 4000; i < 4032; ++i) ASSERT_EQ(blob[i], 0) << i;
  EXPECT_EQ(blob[3999], 0xab);
  EXPECT_EQ(blob[4032], 0xcd);
  EXPECT_EQ(blob[4032 + 4999], 0xcd);
}

TEST(FormatsBlob, StringsAndEmptyReferences) {
  BuilderScope s;
  StringBlob* strs = (StringBlob*)blob_builder_alloc(&s.b, 4 * sizeof(StringBlob), 4);
  u32 before = s.b.size;
  blob_builder_string(&s.b, &strs[0], "abc", 3);
  // Three characters and the NUL fill exactly 4 bytes. The next string needs 5 and is padded to 8,
  // which keeps later data 4-byte aligned.
  EXPECT_EQ(s.b.size - before, 4u);
  before = s.b.size;
  blob_builder_string(&s.b, &strs[1], "abcd", 4);
  EXPECT_EQ(s.b.size - before, 8u);
  before = s.b.size;
  blob_builder_string(&s.b, &strs[2], "", 0);
  // An empty string adds no bytes; it is stored as offset 0 and length 0, and reading it still
  // gives a valid empty C string rather than null.
  EXPECT_EQ(s.b.size, before);
  EXPECT_EQ(strs[2].offset, 0);
  EXPECT_EQ(strs[2].len, 0u);
  EXPECT_STREQ(blob_string_get(&strs[2]), "");
  EXPECT_STREQ(blob_string_get(&strs[0]), "abc");

  BlobPtr empty = {0, 0, 4, 99};
  u32 n = 7;
  LogCapture log;
  // Neither the type name nor the element size fits this reference, yet nothing is logged:
  // emptiness is decided before the type checks. The count is still written, replacing the 7.
  EXPECT_EQ(blob_ptr_get(&empty, "NotChecked", 1234, &n), nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(log.lines.empty());
}

TEST(FormatsBlob, BuiltBlobReadsBackAndValidates) {
  u32 size;
  u8* blob = build_test_root_blob(&size);
  ASSERT_TRUE(blob);
  // The table is rebuilt from nothing in a fixed order: reset, register the built-in types,
  // register the test types, finalize. This keeps the result independent of tests that ran earlier
  // in the process.
  type_table_reset();
  u32 nb;
  const TypeInfo* const* builtins = reflect_builtin_types(&nb);
  type_table_register(builtins, nb);
  static const TypeInfo* const mine[] = {&test_root_type, &test_leaf_type, &test_sub_type};
  type_table_register(mine, 3);
  type_table_finalize();

  EXPECT_GT(size, 8192u);  // spread over several blocks
  EXPECT_TRUE(blob_validate(blob, size, &test_root_type));
  const TestRoot* root = (const TestRoot*)blob;
  u32 n;
  const u32* nums = (const u32*)blob_ptr_get(&root->numbers, "u32", 4, &n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(nums[1], 4294967295u);
  const StringBlob* names = (const StringBlob*)blob_ptr_get(&root->names, "StringBlob", 8, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(blob_string_get(&names[1]), "second name");
  const TestLeaf* leaves = (const TestLeaf*)blob_ptr_get(&root->leaves, "TestLeaf", sizeof(TestLeaf), &n);
  ASSERT_EQ(n, 2u);
  const u32* vals = (const u32*)blob_ptr_get(&leaves[0].values, "u32", 4, &n);
  ASSERT_EQ(n, 3u);
  // fill_leaf stores id * 100 + index, so the third value of the leaf with id 1 is 102.
  EXPECT_EQ(vals[2], 102u);
  EXPECT_TRUE(blob_asset_ref_check(&root->model, "TestSub"));
  i32 rel;
  // Only the low 4 bytes of the u64 hold the offset, and it counts from the address of the field
  // itself, not from the start of the blob.
  memcpy(&rel, &root->sub, 4);
  const TestSub* sub = (const TestSub*)((const u8*)&root->sub + rel);
  EXPECT_EQ(sub->level, 9u);
  EXPECT_STREQ(blob_string_get(&sub->tag), "nested");

  // Every self-relative offset lands inside the blob, also across blocks.
  const u8* target = (const u8*)&root->leaves + root->leaves.offset;
  EXPECT_GE(target, blob);
  EXPECT_LT(target, blob + size);

  LogCapture log;
  // i32 and u32 have the same size, so only the type hash can tell them apart. The next call keeps
  // the right name and changes the size, which reaches the separate size check.
  EXPECT_EQ(blob_ptr_get(&root->numbers, "i32", 4, &n), nullptr);
  EXPECT_TRUE(log.contains("BlobPtr type mismatch. Expected 'i32' (hash="));
  EXPECT_TRUE(log.contains("Got 'u32' (hash="));
  EXPECT_EQ(blob_ptr_get(&root->numbers, "u32", 8, &n), nullptr);
  EXPECT_TRUE(log.contains("BlobPtr type_size mismatch for 'u32'. Expected 8, Got 4"));
  BlobPtr odd = root->numbers;
  // 10 bytes hold two u32 with 2 left over, the remainder quoted in the message. The copy lives on
  // the stack, where its offset points at nothing useful, so the call has to fail before following
  // it.
  odd.size = 10;
  EXPECT_EQ(blob_ptr_get(&odd, "u32", 4, &n), nullptr);
  EXPECT_TRUE(log.contains("BlobPtr size not aligned to type_size. Total 10, Type Size 4, Remained 2"));
  EXPECT_FALSE(blob_asset_ref_check(&root->model, "TestLeaf"));
  EXPECT_TRUE(log.contains("BlobAssetRef type mismatch. Expected TestLeaf, Got TestSub"));
  free(blob);
}

// Each case damages one thing in a fresh copy of a good blob and names the reason expected, so a
// refusal for some other cause fails the test too.
TEST(FormatsBlob, RefusesBadHeadersAndReferences) {
  u32 size;
  u8* good = build_test_root_blob(&size);
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; the blob size is
    // passed in for the cases that need the end of the data.
    void (*mutate)(u8* b, u32 size);
    const char* reason;
  };
  // The values are picked to get past the other checks. The huge array size 0x7ffffff0 is still a
  // multiple of 4, so it is the range check that refuses it. Element size 8 comes with size 16, an
  // even two elements, so the mismatch is reported and not a remainder. Shortening the title by
  // one leaves its last letter where the NUL is expected.
  static const Case cases[] = {
      {"version 22", [](u8* b, u32) { ((BlobAssetHeader*)b)->version = 22; }, "unknown version"},
      {"asset_size +1", [](u8* b, u32 s) { ((BlobAssetHeader*)b)->asset_size = s + 1; }, "asset_size"},
      {"asset_size -1", [](u8* b, u32 s) { ((BlobAssetHeader*)b)->asset_size = s - 1; }, "asset_size"},
      {"magic", [](u8* b, u32) { b[1] = 'q'; }, "bad magic"},
      {"root type", [](u8* b, u32) { ((BlobAssetHeader*)b)->asset_type_hash = 5; }, "asset type hash"},
      {"array past end", [](u8* b, u32 s) { ((TestRoot*)b)->numbers.offset = (i32)s; }, "array outside"},
      {"array before start", [](u8* b, u32) { ((TestRoot*)b)->numbers.offset = -100000; }, "array outside"},
      {"array size", [](u8* b, u32) { ((TestRoot*)b)->numbers.size = 0x7ffffff0; }, "array outside"},
      {"array hash", [](u8* b, u32) { ((TestRoot*)b)->leaves.typehash ^= 1; }, "type hash mismatch"},
      {"array type size", [](u8* b, u32) { ((TestRoot*)b)->numbers.type_size = 8; ((TestRoot*)b)->numbers.size = 16; },
       "element size mismatch"},
      {"array remainder", [](u8* b, u32) { ((TestRoot*)b)->numbers.size = 10; }, "multiple"},
      {"zero type size", [](u8* b, u32) { ((TestRoot*)b)->numbers.type_size = 0; }, "multiple"},
      {"string length", [](u8* b, u32) { ((TestRoot*)b)->title.len = 0x7fffffff; }, "string outside"},
      {"string terminator", [](u8* b, u32) { ((TestRoot*)b)->title.len -= 1; }, "terminating NUL"},
      // The text ends at the blob's last byte, so its NUL would be the byte just past the blob (the
      // exact-size copy lets the sanitizer build see a read of it).
      {"string NUL past the end",
       [](u8* b, u32 s) {
         TestRoot* r = (TestRoot*)b;
         // The offset is relative to title, so subtracting its position and the length places the
         // text at the very end. With a 9008-byte blob and 16 characters, the text covers bytes
         // 8992 to 9007 and the NUL would be byte 9008.
         r->title.offset = (i32)(s - r->title.len - offsetof(TestRoot, title));
       },
       "string outside"},
      {"path", [](u8* b, u32 s) { ((TestRoot*)b)->model.path.offset = (i32)s; }, "string outside"},
      {"sub-asset offset", [](u8* b, u32 s) { i32 v = (i32)s; memcpy(&((TestRoot*)b)->sub, &v, 4); }, "sub-asset"},
      {"fixed string", [](u8* b, u32) { ((TestRoot*)b)->label.len = 33; }, "fixed string"},
      {"dependencies", [](u8* b, u32) { ((BlobAssetHeader*)b)->dependencies = BlobPtr{8, 8, 8, reflect_typehash("StringBlob")}; },
       "string"},
  };
  for (const Case& c : cases) {
    u8* b = copy_exact(good, size);
    c.mutate(b, size);
    const char* reason = nullptr;
    EXPECT_FALSE(blob_validate_ex(b, size, &test_root_type, &reason)) << c.name;
    ASSERT_TRUE(reason) << c.name;
    EXPECT_NE(strstr(reason, c.reason), nullptr) << c.name << ": " << reason;
    free(b);
  }
  // A nested sub-asset with a broken header.
  u8* b = copy_exact(good, size);
  // Follows the offset to the embedded TestSub and breaks only that inner header. The root header
  // stays valid, so the refusal shows that validation descends into nested assets.
  i32 rel;
  memcpy(&rel, &((TestRoot*)b)->sub, 4);
  ((TestSub*)((u8*)&((TestRoot*)b)->sub + rel))->header.version = 1;
  EXPECT_FALSE(blob_validate_ex(b, size, &test_root_type, nullptr));
  free(b);
  // The logging form names the type and the reason.
  b = copy_exact(good, size);
  ((TestRoot*)b)->title.len = 0x7fffffff;
  {
    LogCapture log;
    EXPECT_FALSE(blob_validate(b, size, &test_root_type));
    EXPECT_TRUE(log.contains("blob: refused a 'TestRoot' blob of"));
  }
  free(b);
  // The header still states the full size, so a claimed length of 55 cannot agree with it.
  EXPECT_FALSE(blob_validate(good, 55, nullptr));
  free(good);
}

// A type whose array elements are the type itself: a hostile blob can point an array at its own
// container (a cycle) or many arrays at one range (exponential fan-out).
struct SelfRef {
  BlobAssetHeader header;
  BlobPtr children;
};
// Declared ahead of its definition because the field table needs the type's address and the type
// needs the table. The extern also gives the const object external linkage, so both declarations
// name the same object.
extern const TypeInfo self_ref_type;
static const FieldInfo k_self_fields[] = {
    REFLECT_FIELD_T(SelfRef, header, FIELD_TYPE_BLOB_HEADER, &type_info_blob_asset_header),
    REFLECT_FIELD_T(SelfRef, children, FIELD_TYPE_ARRAY, &self_ref_type),
};
const TypeInfo self_ref_type = reflect_type("SelfRef", sizeof(SelfRef), 8, k_self_fields, 2);

TEST(FormatsBlob, CyclicReferencesAreRefusedWithoutRunningAway) {
  // Root's array points at the root itself: an endless cycle.
  alignas(16) u8 buf[sizeof(SelfRef)] = {};
  SelfRef* r = (SelfRef*)buf;
  blob_header_fill(&r->header, "SelfRef", sizeof(buf));
  // The offset counts from the children field, so minus that field's own position leads back to
  // byte 0, the root itself. The reference lies fully inside the blob and has the right hash and
  // size.
  r->children = BlobPtr{-(i32)offsetof(SelfRef, children), (u32)sizeof(SelfRef), (u32)sizeof(SelfRef),
                        reflect_typehash("SelfRef")};
  const char* reason = nullptr;
  EXPECT_FALSE(blob_validate_ex(buf, sizeof(buf), &self_ref_type, &reason));
  ASSERT_TRUE(reason);

  // Fan-out: 64 elements each pointing at the same 64 elements (64^depth visits if unbounded).
  const u32 n = 64;
  // Room for the root plus the 64 shared elements that follow it.
  u32 size = (u32)(sizeof(SelfRef) * (n + 1));
  u8* big = copy_exact(std::vector<u8>(size, 0).data(), size);
  SelfRef* root = (SelfRef*)big;
  blob_header_fill(&root->header, "SelfRef", size);
  // Runs through n inclusive because index 0 is the root and the elements are 1 to 64.
  for (u32 i = 0; i <= n; ++i) {
    SelfRef* e = root + i;
    // The shared range begins right after the root, at byte sizeof(SelfRef). Taking away the
    // field's own position makes the offset self-relative: positive for the root, negative for the
    // elements.
    i64 first = (i64)sizeof(SelfRef) - (i64)((u8*)&e->children - big);
    e->children = BlobPtr{(i32)first, n * (u32)sizeof(SelfRef), (u32)sizeof(SelfRef), reflect_typehash("SelfRef")};
  }
  // Every single reference here is in range and correctly typed, so the refusal has to come from a
  // bound on the walk. Three levels alone would already mean 64 * 64 * 64 = 262144 visits.
  EXPECT_FALSE(blob_validate_ex(big, size, &self_ref_type, &reason));
  free(big);
}

TEST(FormatsBlob, EverySingleByteCorruptionIsRefusedOrReadSafely) {
  formats_test_lane();
  u32 size;
  u8* good = build_test_root_blob(&size);
  ASSERT_TRUE(good);
  static const u8 k_values[] = {0x00, 0xff, 0x7f, 0x80};
  TestArena text(MB(64));
  u32 accepted = 0, refused = 0;
  for (u32 i = 0; i < size; ++i) {
    // Twelve variants per byte: the first eight flip one bit each, the last four overwrite the
    // byte with a boundary value.
    for (u32 k = 0; k < 8 + array_count(k_values); ++k) {
      u8 v = k < 8 ? (u8)(good[i] ^ (1u << k)) : k_values[k - 8];
      // An overwrite can equal the original byte, and such a copy would be undamaged.
      if (v == good[i]) continue;
      u8* b = copy_exact(good, size);
      b[i] = v;
      if (blob_validate_ex(b, size, &test_root_type, nullptr)) {
        // Accepted: read every reference the way a consumer would (the .qxt writer walks them all).
        accepted++;
        // Resetting for each accepted copy keeps the text of thousands of runs from filling the 64
        // MiB arena. The string builder is created after the reset because its memory comes from
        // that arena.
        arena_reset(text.arena);
        StringBuilder sb;
        sb_create(&sb, 0, &text.alloc);
        qxtext_write(&sb, &test_root_type, b, 1);
      } else {
        refused++;
      }
      free(b);
    }
  }
  // Both counts must be above zero; otherwise one of the branches was never exercised and the loop
  // proved little.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
  free(good);
}

TEST(FormatsBlobDeathTest, BuilderMisuseIsAnAssertion) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of continuing from a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 128 is a power of two, so it passes that check and fails on the limit of 64. The expected text
  // is a regular expression matched against the child's stderr.
  EXPECT_DEATH(
      {
        BuilderScope s;
        blob_builder_alloc(&s.b, 16, 128);
      },
      "assert triggered: blob builder: alignment 128 exceeds the block alignment 64");
  EXPECT_DEATH(
      {
        BuilderScope s;
        TestArena out;
        blob_builder_alloc(&s.b, 16, 8);
        blob_builder_finish(&s.b, &out.alloc);
        blob_builder_alloc(&s.b, 16, 8);
      },
      "assert triggered: blob builder: allocating after the blob was finished");
  // The field being recorded is inside the blob but its target is a static buffer, for which no
  // offset within the blob exists.
  EXPECT_DEATH(
      {
        BuilderScope s;
        StringBlob* f = (StringBlob*)blob_builder_alloc(&s.b, 8, 4);
        static char outside[8];
        blob_builder_record(&s.b, &f->offset, outside);
      },
      "assert triggered: blob builder: pointer does not belong to this blob");
  // The parentheses in the pattern are escaped because they would otherwise form a regex group and
  // not match the literal ones.
  EXPECT_DEATH(
      {
        BuilderScope s;
        blob_builder_alloc(&s.b, 16, 3);
      },
      "assert triggered: is_power_of_two\\(align\\)");
}
