// Cooked blobs: one contiguous, position-independent block of bytes (a 56-byte header, the root
// struct, then every array and string it refers to, all reached by self-relative offsets), the
// builder that lays one out, and the checks that make a blob from disk or the network safe to read.
#pragma once

#include "lib/base/base_arena.h"
#include "os/core/os_thread_context.h"
#include "lib/formats/formats_types.h"

// ---- records (in-memory layout == bytes on disk, little-endian) -----------------------------------

enum : u32 {
  BLOB_ASSET_VERSION = 23,
  BLOB_HEADER_SIZE = 56,
  BLOB_MAX_ALIGN = 64,          // block alignment; no allocation may ask for more
  BLOB_MIN_BLOCK = 4096,        // smallest block capacity
  BLOB_INLINE_BLOCKS = 8,       // block records kept inside the builder
  BLOB_VALIDATE_MAX_DEPTH = 64, // nesting of arrays / sub-assets a validated blob may have
};

// The eight bytes 00 'Q' 'A' 'S' 'S' 'E' 'T' 00.
extern const u8 BLOB_ASSET_MAGIC[8];

// An array inside a blob: element 0 is at (address of this record) + offset. 16 bytes.
struct BlobPtr {
  i32 offset;
  u32 size;       // bytes of all elements (count x type_size); 0 = empty
  u32 type_size;  // bytes per element
  u32 typehash;   // typehash of the element type's name
};

// A string inside a blob: characters at (address of this record) + offset, then a NUL. 8 bytes.
struct StringBlob {
  i32 offset;
  u32 len;  // bytes, without the NUL
};

// A reference to another asset by path. 24 bytes.
struct BlobAssetRef {
  StringBlob path;
  u32 type_size;  // size of the referenced root type; 1 for raw bytes
  u32 typehash;   // typehash of the referenced root type, or of "u8"
  u64 handle;     // 0 in a stored blob
};

// The first 56 bytes of every cooked asset.
struct BlobAssetHeader {
  u8 magic[8];
  u64 asset_size;       // total bytes, header included
  u64 asset_type_hash;  // typehash of the root type, zero-extended
  u32 version;          // BLOB_ASSET_VERSION
  u32 flags;
  u32 layout_hash;
  u32 _pad0;
  BlobPtr dependencies; // array of StringBlob: paths of assets this one needs
};

static_assert(sizeof(BlobPtr) == 16, "BlobPtr layout");
static_assert(sizeof(StringBlob) == 8, "StringBlob layout");
static_assert(sizeof(BlobAssetRef) == 24, "BlobAssetRef layout");
static_assert(sizeof(BlobAssetHeader) == 56, "BlobAssetHeader layout");

// A recorded self-relative reference: the offset word at `position` must point at `target`.
struct BlobFixup {
  u32 position;
  u32 target;
};

// One block of builder space.
struct BlobBlock {
  u8* data;      // 64-byte aligned
  u32 start;     // logical offset of the first byte
  u32 used;
  u32 capacity;
};

// Builds one blob from blocks on an arena; all its memory goes when the scope ends.
struct BlobBuilder {
  TempScope scope;
  u32 size;              // logical size so far
  u32 first_block_size;  // minimum capacity of the first block (0 = no estimate)
  BlobFixup* fixups;
  u32 fixup_count;
  u32 fixup_capacity;
  u32 finished;
  BlobBlock* blocks;     // once more than BLOB_INLINE_BLOCKS are needed
  u32 block_capacity;
  u32 block_count;
  BlobBlock inline_blocks[BLOB_INLINE_BLOCKS];
};

// ---- builder --------------------------------------------------------------------------------------

// Zeroes the builder and opens its temp scope on the arena (normally the lane's temp arena).
void blob_builder_begin(BlobBuilder* b, Arena* arena);
// Ends the scope: every block and fixup of the build is released (the finished blob is not).
void blob_builder_end(BlobBuilder* b);
// Adds a block of at least min_size bytes; returns its logical start.
u32 blob_builder_add_block(BlobBuilder* b, u32 min_size);
// Zeroed space of `size` bytes at `align` (a power of two, at most 64) inside the current block.
void* blob_builder_alloc(BlobBuilder* b, u32 size, u32 align);
// True when the arena can still supply `size` more bytes (callers reading outside input check
// this before they allocate what the input asks for, so a hostile count never stops the program).
bool blob_builder_can_alloc(const BlobBuilder* b, u64 size);
// Stores a self-relative offset at `field` pointing at `target` and records it for the final layout.
void blob_builder_record(BlobBuilder* b, void* field, const void* target);
// Logical offset (final position in the blob) of an address inside the builder's blocks.
u32 blob_builder_offset_of(const BlobBuilder* b, const void* address);
// Copies a string (and its NUL) into the blob and points the StringBlob at it.
void blob_builder_string(BlobBuilder* b, StringBlob* field, const char* text, u32 len);
// Copies everything into one zeroed, 16-byte aligned buffer of `size` bytes from the allocator.
void* blob_builder_finish(BlobBuilder* b, Allocator* allocator);
// Fills a root struct's header: magic, version, asset_type_hash of `type_name`, asset_size.
void blob_header_fill(BlobAssetHeader* header, const char* type_name, u64 asset_size);

// ---- reading --------------------------------------------------------------------------------------

// Element 0 of an array and its count, after checking the element type's hash and size against
// the expectation; (null, 0) for an empty array or a mismatch (which is logged).
const void* blob_ptr_get(const BlobPtr* p, const char* type_name, u32 type_size, u32* out_count);
// True when an asset reference names the expected root type (a mismatch is logged).
bool blob_asset_ref_check(const BlobAssetRef* ref, const char* expected_type_name);
// Characters of a string inside a blob (its NUL follows); "" for an empty string.
const char* blob_string_get(const StringBlob* s);

// Header checks every loader makes: at least 56 bytes, magic, version 23, asset_size == size.
bool blob_header_check(const void* data, u64 size);
// Full check of a blob from outside: the header (and, with a root type, its asset_type_hash), then
// every array, string (with its NUL), asset-reference path, dependency and embedded sub-asset
// reachable from the root must lie inside the blob, be aligned for its type and carry the expected
// element hash and size. A refused blob is logged with the reason; nothing outside it is read.
bool blob_validate(const void* data, u64 size, const TypeInfo* root_type);
// The same without logging; *out_reason (when given) receives the refusal's reason.
bool blob_validate_ex(const void* data, u64 size, const TypeInfo* root_type, const char** out_reason);
