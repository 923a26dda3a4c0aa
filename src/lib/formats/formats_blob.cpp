// Cooked blobs: the builder, the reference readers and the full validation of outside blobs.
#include "lib/formats/formats_blob.h"

#include <string.h>

#include "lib/base/base_arena.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"

// Builds relocatable blobs from arena blocks, reads references out of them and checks blobs from
// outside. Between blob_builder_begin and blob_builder_end callers allocate memory and record
// references. Blocks never move, so addresses stay usable, while each byte also has a logical
// offset that becomes its place in the output. blob_builder_finish turns the recorded references
// into logical differences and copies the blocks into one piece. The readers compare types and
// sizes but not bounds, which are the task of blob_validate and blob_validate_ex; there one
// BlobCheck carries the budget and the first refusal through a recursive walk.
const u8 BLOB_ASSET_MAGIC[8] = {0, 'Q', 'A', 'S', 'S', 'E', 'T', 0};

enum : u32 {
  BLOB_FIRST_FIXUPS = 64,
  BLOB_MAX_SIZE = 0x7fffffffu,  // self-relative offsets are i32
};

// ---- builder --------------------------------------------------------------------------------------

static Arena* builder_arena(const BlobBuilder* b) { return b->scope.arena; }

// Block records start in the builder itself and move to the arena once the inline slots are full,
// so the array has to be fetched again after blob_builder_add_block.
static BlobBlock* builder_blocks(BlobBuilder* b) { return b->blocks ? b->blocks : b->inline_blocks; }
static const BlobBlock* builder_blocks_c(const BlobBuilder* b) { return b->blocks ? b->blocks : b->inline_blocks; }

// The memset also clears first_block_size, so a caller that wants a larger first block sets it
// after this call.
void blob_builder_begin(BlobBuilder* b, Arena* arena) {
  memset(b, 0, sizeof(*b));
  temp_scope_begin(&b->scope, arena);
}

void blob_builder_end(BlobBuilder* b) { temp_scope_end(&b->scope); }

u32 blob_builder_add_block(BlobBuilder* b, u32 n) {
  Arena* arena = builder_arena(b);
  // A later block is at least as large as the whole blob so far. Capacity therefore grows
  // geometrically and the number of blocks stays small, which keeps the linear block searches
  // short.
  u64 w = (b->block_count == 0 && n < b->first_block_size) ? b->first_block_size : qx_max_u64(n, b->size);
  u32 room = b->blocks ? b->block_capacity : (u32)BLOB_INLINE_BLOCKS;
  if (b->block_count == room) {
    u32 cap = b->blocks ? b->block_capacity * 2 : 16;
    BlobBlock* records = (BlobBlock*)arena_alloc(arena, (u64)cap * sizeof(BlobBlock), alignof(BlobBlock), 0);
    // The copy must come before b->blocks is set, since builder_blocks would otherwise return the
    // new, still unfilled array.
    memcpy(records, builder_blocks(b), (u64)b->block_count * sizeof(BlobBlock));
    b->blocks = records;
    b->block_capacity = cap;
  }
  u64 c = w < BLOB_MIN_BLOCK ? (u64)BLOB_MIN_BLOCK : align_up_pow2(w, 64);
  // Logical starts are multiples of 64, like the block addresses, so an alignment reached inside a
  // block also holds for the logical offset. With 100 bytes used so far, the next block starts at
  // 128.
  u64 start = align_up_pow2(b->size, 64);
  QX_ASSERTF(start + c <= BLOB_MAX_SIZE && c <= arena_available(arena), "blob builder: out of memory for a % block",
             fmt_bytes(c));
  u8* data = (u8*)arena_alloc(arena, c, 64, 0);
  BlobBlock* blk = &builder_blocks(b)[b->block_count++];
  blk->data = data;
  blk->start = (u32)start;
  blk->used = 0;
  blk->capacity = (u32)c;
  b->size = (u32)start;
  return (u32)start;
}

void* blob_builder_alloc(BlobBuilder* b, u32 n, u32 align) {
  u32 a = align;
  QX_ASSERTF(a <= BLOB_MAX_ALIGN, "blob builder: alignment % exceeds the block alignment %", a, (u32)BLOB_MAX_ALIGN);
  QX_ASSERTF(!b->finished, "blob builder: allocating after the blob was finished");
  QX_ASSERT(is_power_of_two(align));
  // An empty allocation still needs one free byte, so its address lies inside the block and
  // builder_logical can find it. Only n bytes are counted as used.
  u32 need = n ? n : 1;
  BlobBlock* blk = b->block_count ? &builder_blocks(b)[b->block_count - 1] : nullptr;
  u64 p = 0;
  // Only the newest block is tried; space left at the end of earlier blocks is not used again.
  if (blk && align_up_pow2(blk->used, a) + need <= blk->capacity) {
    p = align_up_pow2(blk->used, a);
  } else {
    blob_builder_add_block(b, need);
    blk = &builder_blocks(b)[b->block_count - 1];
    p = 0;
  }
  // Clears the alignment gap together with the new bytes, so padding in the output is zero and
  // does not depend on old arena contents.
  memset(blk->data + blk->used, 0, (size_t)(p + n - blk->used));
  blk->used = (u32)(p + n);
  b->size = blk->start + blk->used;
  return blk->data + p;
}

// Lets a caller test first, because blob_builder_add_block asserts when memory runs out. The
// estimate is deliberately high: it assumes a new block, a doubled fixup list and new block
// records all at once.
bool blob_builder_can_alloc(const BlobBuilder* b, u64 n) {
  // A new block may need max(n, size) bytes plus alignment, and the fixup list may double.
  u64 block = qx_max_u64(n, b->size) + 2 * BLOB_MAX_ALIGN + BLOB_MIN_BLOCK;
  u64 need = block + (u64)b->fixup_capacity * 2 * sizeof(BlobFixup) + 64 * sizeof(BlobBlock);
  if ((u64)b->size + n + 2 * BLOB_MAX_ALIGN > BLOB_MAX_SIZE) return false;
  return need <= arena_available(builder_arena(b));
}

// Logical offset of an address inside one of the builder's blocks.
static u32 builder_logical(const BlobBuilder* b, const void* address) {
  const u8* a = (const u8*)address;
  const BlobBlock* blocks = builder_blocks_c(b);
  // Starts at the newest block, where recently allocated addresses lie.
  for (u32 i = b->block_count; i-- > 0;) {
    if (a >= blocks[i].data && a < blocks[i].data + blocks[i].capacity) {
      return blocks[i].start + (u32)(a - blocks[i].data);
    }
  }
  QX_FATAL("blob builder: pointer does not belong to this blob");
  return 0;
}

u32 blob_builder_offset_of(const BlobBuilder* b, const void* address) { return builder_logical(b, address); }

// Both addresses must lie in this builder's blocks, or builder_logical ends in a fatal error. The
// fixup stores logical offsets instead of pointers, since the distance between two blocks in
// memory differs from their distance in the output.
void blob_builder_record(BlobBuilder* b, void* field, const void* target) {
  i64 diff = (i64)((const u8*)target - (const u8*)field);
  i32 in_block = (i32)(u32)(u64)diff;  // correct while both share a block; rewritten at finish
  memcpy(field, &in_block, 4);
  BlobFixup fx;
  fx.position = builder_logical(b, field);
  fx.target = builder_logical(b, target);
  if (b->fixup_count == b->fixup_capacity) {
    u32 cap = b->fixup_capacity ? b->fixup_capacity * 2 : BLOB_FIRST_FIXUPS;
    BlobFixup* list = (BlobFixup*)arena_alloc(builder_arena(b), (u64)cap * sizeof(BlobFixup), alignof(BlobFixup), 0);
    if (b->fixup_count) memcpy(list, b->fixups, (u64)b->fixup_count * sizeof(BlobFixup));
    b->fixups = list;
    b->fixup_capacity = cap;
  }
  b->fixups[b->fixup_count++] = fx;
}

// An empty string is stored as offset 0 and length 0 without any allocation, the form that
// blob_string_get and check_string recognise.
void blob_builder_string(BlobBuilder* b, StringBlob* field, const char* text, u32 len) {
  if (len == 0) {
    field->offset = 0;
    field->len = 0;
    return;
  }
  // Room for the NUL, rounded up to four: 3 characters take 4 bytes, 4 characters take 8. The
  // allocation may open a new block, but field stays valid because existing blocks are not moved.
  u32 room = (u32)align_up_pow2((u64)len + 1, 4);
  char* dst = (char*)blob_builder_alloc(b, room, 4);
  memcpy(dst, text, len);
  dst[len] = 0;
  field->len = len;
  blob_builder_record(b, &field->offset, dst);
}

void* blob_builder_finish(BlobBuilder* b, Allocator* allocator) {
  u8* out = (u8*)allocator->alloc(allocator->ctx, b->size, 16, 1);
  BlobBlock* blocks = builder_blocks(b);
  // The fixups are applied once; a later call only copies the blocks again.
  if (!b->finished) {
    b->finished = 1;
    for (u32 i = 0; i < b->fixup_count; ++i) {
      const BlobFixup* fx = &b->fixups[i];
      BlobBlock* holder = nullptr;
      // The search has to run from the newest block. Ranges by capacity can overlap: if a first
      // block has used 100 of 1024 bytes, the next starts at 128, and offset 200 falls in both
      // ranges but belongs to the later one.
      for (u32 k = b->block_count; k-- > 0;) {
        if (fx->position >= blocks[k].start && fx->position < blocks[k].start + blocks[k].capacity) {
          holder = &blocks[k];
          break;
        }
      }
      QX_ASSERTF(holder, "blob builder: logical offset % is not inside this blob", fx->position);
      // A field at logical offset 100 with its target at 256 gets 156, whichever blocks hold them.
      i32 rel = (i32)((i64)fx->target - (i64)fx->position);
      memcpy(holder->data + (fx->position - holder->start), &rel, 4);
    }
  }
  for (u32 k = 0; k < b->block_count; ++k) memcpy(out + blocks[k].start, blocks[k].data, blocks[k].used);
  return out;
}

// Leaves the dependencies field as it is. For a root header asset_size must be the exact size of
// the finished blob, since blob_header_check and blob_validate compare the two.
void blob_header_fill(BlobAssetHeader* h, const char* type_name, u64 asset_size) {
  memcpy(h->magic, BLOB_ASSET_MAGIC, 8);
  h->version = BLOB_ASSET_VERSION;
  h->asset_type_hash = reflect_typehash(type_name);
  h->asset_size = asset_size;
}

// ---- reading --------------------------------------------------------------------------------------

static const char* type_name_of_hash(u32 hash) {
  const TypeInfo* t = type_table_find(hash);
  return t ? t->name : "<unknown>";
}

// Works only on a BlobPtr in its place inside the blob, because the offset counts from the address
// of p itself; a copy would point elsewhere. A null result with count 0 stands for both an empty
// array and a mismatch, and only the mismatch is logged.
const void* blob_ptr_get(const BlobPtr* p, const char* type_name, u32 type_size, u32* out_count) {
  *out_count = 0;
  if (p->size == 0) return nullptr;
  if (p->type_size == 0 || p->size % p->type_size != 0) {
    LOG_ERROR("lib", "BlobPtr size not aligned to type_size. Total %, Type Size %, Remained %", p->size, p->type_size,
              p->type_size ? p->size % p->type_size : p->size);
    return nullptr;
  }
  u32 expected_hash = reflect_typehash(type_name);
  if (p->typehash != expected_hash) {
    LOG_ERROR("lib", "BlobPtr type mismatch. Expected '%' (hash=%, size=%), Got '%' (hash=%, size=%)", type_name,
              expected_hash, type_size, type_name_of_hash(p->typehash), p->typehash, p->type_size);
    return nullptr;
  }
  // The hash covers only the type's name here, so a record whose layout changed under the same
  // name is caught by its size.
  if (p->type_size != type_size) {
    LOG_ERROR("lib", "BlobPtr type_size mismatch for '%'. Expected %, Got %", type_name, type_size, p->type_size);
    return nullptr;
  }
  *out_count = p->size / p->type_size;
  return (const u8*)p + p->offset;
}

bool blob_asset_ref_check(const BlobAssetRef* ref, const char* expected_type_name) {
  if (ref->typehash == reflect_typehash(expected_type_name)) return true;
  LOG_ERROR("lib", "BlobAssetRef type mismatch. Expected %, Got %", expected_type_name, type_name_of_hash(ref->typehash));
  return false;
}

// Adds the offset to the address of the struct, which agrees with the position recorded by
// blob_builder_string as long as offset is the first member.
const char* blob_string_get(const StringBlob* s) {
  if (s->len == 0 && s->offset == 0) return "";
  return (const char*)s + s->offset;
}

// Looks at the header alone, without following references, so it is far cheaper than blob_validate
// and proves much less.
bool blob_header_check(const void* data, u64 size) {
  if (!data || size < BLOB_HEADER_SIZE) return false;
  const BlobAssetHeader* h = (const BlobAssetHeader*)data;
  return memcmp(h->magic, BLOB_ASSET_MAGIC, 8) == 0 && h->version == BLOB_ASSET_VERSION && h->asset_size == size;
}

// ---- validation -----------------------------------------------------------------------------------

struct BlobCheck {
  const u8* base;
  u64 size;
  u64 budget;         // fields and elements the walk may still visit (bounds work on hostile blobs)
  const char* reason; // first refusal
  u64 at;             // its offset
  const char* type_name;
};

// Returns false so that callers can refuse and return in one statement. Later refusals do not
// replace the first reason and offset.
static bool refuse(BlobCheck* c, const char* reason, u64 at) {
  if (!c->reason) {
    c->reason = reason;
    c->at = at;
  }
  return false;
}

// The depth limit ends cycles, but overlapping arrays could still fan out into a huge number of
// visits at a small depth; the shared budget stops that.
static bool spend(BlobCheck* c, u64 n, u64 at) {
  if (c->budget < n) return refuse(c, "too many references to walk (overlapping or cyclic data)", at);
  c->budget -= n;
  return true;
}

static bool in_blob(const BlobCheck* c, i64 off, u64 len) {
  // The length is compared with the bytes left, so no sum can overflow. In a blob of 100 bytes,
  // offset 90 with length 20 fails because 20 exceeds 10.
  return off >= 0 && (u64)off <= c->size && len <= c->size - (u64)off;
}

static bool aligned_at(const BlobCheck* c, u64 off, u32 align) {
  // Capped at 16 because validate asks no more than that of the blob's own address. The test uses
  // the real memory address, not the offset.
  u32 a = align == 0 ? 1 : (align > 16 ? 16 : align);
  return (((uintptr_t)(c->base + off)) & (a - 1)) == 0;
}

// Self-relative target of the i32 offset word at `at`.
static i64 rel_target(const BlobCheck* c, u64 at) {
  i32 rel;
  memcpy(&rel, c->base + at, 4);
  return (i64)at + rel;
}

static bool check_string(BlobCheck* c, u64 at) {
  StringBlob s;
  memcpy(&s, c->base + at, sizeof(s));
  if (s.len == 0 && s.offset == 0) return true;
  if (!spend(c, 1, at)) return false;
  i64 t = (i64)at + s.offset;
  // Widened before the NUL is added, so a length of 0xFFFFFFFF does not wrap to 0. This test must
  // precede the next line, which indexes with t.
  if (!in_blob(c, t, (u64)s.len + 1)) return refuse(c, "string outside the blob", at);
  if (c->base[t + s.len] != 0) return refuse(c, "string without its terminating NUL", at);
  return true;
}

static bool check_struct(BlobCheck* c, const TypeInfo* type, u64 at, u32 depth);
static bool check_field(BlobCheck* c, const FieldInfo* f, u64 at, u32 depth, i64 last_enum);

// Elements of a BlobPtr at `at`; `elem` names the expected element type (null: unknown).
static bool check_blob_ptr(BlobCheck* c, u64 at, const TypeInfo* elem, u32 elem_code, u32 depth) {
  BlobPtr p;
  memcpy(&p, c->base + at, sizeof(p));
  if (p.size == 0) return true;
  if (p.type_size == 0 || p.size % p.type_size != 0) return refuse(c, "array size is not a multiple of its element size", at);
  if (elem) {
    if (p.typehash != reflect_typehash(elem->name)) return refuse(c, "array element type hash mismatch", at);
    if (p.type_size != elem->size) return refuse(c, "array element size mismatch", at);
  }
  i64 t = (i64)at + p.offset;
  if (!in_blob(c, t, p.size)) return refuse(c, "array outside the blob", at);
  if (elem && !aligned_at(c, (u64)t, elem->align)) return refuse(c, "array elements misaligned", at);
  // With no known element type only the range can be checked.
  if (!elem) return true;
  u32 count = p.size / p.type_size;
  // The whole count is charged before the loop, so an oversized array is refused without visiting
  // its elements.
  if (!spend(c, count, at)) return false;
  bool strings = elem_code == FIELD_TYPE_STRING || elem == &type_info_string_blob;
  bool refs = elem_code == FIELD_TYPE_ASSET_REF || elem == &type_info_blob_asset_ref;
  for (u32 i = 0; i < count; ++i) {
    u64 e = (u64)t + (u64)i * p.type_size;
    if (strings) {
      if (!check_string(c, e)) return false;
    } else if (refs) {
      if (!check_string(c, e + offsetof(BlobAssetRef, path))) return false;
    } else if (elem->field_count > 0) {
      if (!check_struct(c, elem, e, depth + 1)) return false;
    }
  }
  return true;
}

static bool check_header_at(BlobCheck* c, u64 at, const TypeInfo* type, bool root) {
  BlobAssetHeader h;
  memcpy(&h, c->base + at, sizeof(h));
  if (memcmp(h.magic, BLOB_ASSET_MAGIC, 8) != 0) return refuse(c, "bad magic", at);
  if (h.version != BLOB_ASSET_VERSION) return refuse(c, "unknown version", at);
  if (root) {
    if (h.asset_size != c->size) return refuse(c, "asset_size differs from the bytes held", at);
  } else if (h.asset_size < (type ? type->size : BLOB_HEADER_SIZE) || h.asset_size > c->size - at) {
    // An embedded asset must hold at least its own type and end within the outer blob. The caller
    // has already placed at inside the blob, so the subtraction cannot wrap.
    return refuse(c, "embedded asset_size outside the blob", at);
  }
  if (type && h.asset_type_hash != (u64)reflect_typehash(type->name)) return refuse(c, "asset type hash mismatch", at);
  return true;
}


static bool check_field(BlobCheck* c, const FieldInfo* f, u64 at, u32 depth, i64 last_enum) {
  if (!spend(c, 1, at)) return false;
  switch (f->type) {
    case FIELD_TYPE_STRING:
      // Inside a blob every string field is a StringBlob.
      return check_string(c, at);
    case FIELD_TYPE_FIXED_STRING: {
      u32 len;
      memcpy(&len, c->base + at, 4);
      // The field size includes the four-byte length word: a 64-byte field accepts lengths up to
      // 60.
      if (f->size < 4 || len > f->size - 4) return refuse(c, "fixed string longer than its field", at);
      return true;
    }
    case FIELD_TYPE_ASSET_REF: return check_string(c, at + offsetof(BlobAssetRef, path));
    case FIELD_TYPE_BLOB_HEADER: {
      if (f->size < BLOB_HEADER_SIZE) return refuse(c, "header field too small", at);
      return check_blob_ptr(c, at + offsetof(BlobAssetHeader, dependencies), &type_info_string_blob, FIELD_TYPE_STRING,
                            depth);
    }
    case FIELD_TYPE_ARRAY: {
      const TypeInfo* elem = f->element_type;
      // References are checked against their in-blob type, whatever element type the field names.
      if (f->element_field_type == FIELD_TYPE_ASSET_REF) elem = &type_info_blob_asset_ref;
      return check_blob_ptr(c, at, elem, f->element_field_type, depth);
    }
    case FIELD_TYPE_FIXED_ARRAY: {
      const TypeInfo* elem = f->element_type;
      if (!elem || f->array_count == 0) return true;
      u32 esize = f->size / f->array_count;
      // The field size leaves out the count prefix. With size 48, 4 elements and a prefix of 8,
      // the elements are 12 bytes each and start at 8, 20, 32 and 44.
      u64 first = at + f->count_prefix;
      bool strings = f->element_field_type == FIELD_TYPE_STRING || elem == &type_info_string_blob;
      bool refs = f->element_field_type == FIELD_TYPE_ASSET_REF || elem == &type_info_blob_asset_ref;
      bool structs = elem->field_count > 0 && !strings && !refs;
      if (!strings && !refs && !structs) return true;
      if (!spend(c, f->array_count, at)) return false;
      // Walks all slots and does not read the stored count, so unused slots must hold valid data
      // too; zeroed strings pass as empty.
      for (u32 i = 0; i < f->array_count; ++i) {
        u64 e = first + (u64)i * esize;
        if (strings) {
          if (!check_string(c, e)) return false;
        } else if (refs) {
          if (!check_string(c, e + offsetof(BlobAssetRef, path))) return false;
        } else if (!check_struct(c, elem, e, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case FIELD_TYPE_STRUCT: {
      const TypeInfo* e = f->element_type;
      if (!e) return true;
      if (!f->is_pointer) return check_struct(c, e, at, depth + 1);
      // An embedded sub-asset: a self-relative offset (0 = none) to a struct with its own header.
      i32 rel;
      memcpy(&rel, c->base + at, 4);
      if (rel == 0) return true;
      i64 t = rel_target(c, at);
      // The range comes first, since the header check reads at the target.
      if (!in_blob(c, t, e->size) || e->size < BLOB_HEADER_SIZE) return refuse(c, "sub-asset outside the blob", at);
      if (!aligned_at(c, (u64)t, e->align)) return refuse(c, "sub-asset misaligned", at);
      if (!check_header_at(c, (u64)t, e, false)) return false;
      return check_struct(c, e, (u64)t, depth + 1);
    }
    case FIELD_TYPE_UNION: {
      // The variant is picked by the nearest enum field before the union in the same struct, so
      // field order matters. A value without a variant leaves the bytes unwalked.
      const UnionVariant* v = reflect_union_variant(f, last_enum);
      if (!v) return true;
      FieldInfo vf = reflect_field(v->name, v->type, 0, v->size < f->size ? v->size : f->size, v->element_type);
      if (vf.type == FIELD_TYPE_UNION) return true;
      // check_struct goes by the type's full size and not by the clamped size above, so it would
      // read past the field.
      if (vf.type == FIELD_TYPE_STRUCT && v->element_type && v->element_type->size > f->size) {
        return refuse(c, "union variant larger than its field", at);
      }
      return check_field(c, &vf, at, depth, -1);
    }
    default: return true;
  }
}

static bool check_struct(BlobCheck* c, const TypeInfo* type, u64 at, u32 depth) {
  if (depth > BLOB_VALIDATE_MAX_DEPTH) return refuse(c, "references nested too deeply", at);
  // Proves the whole struct in range once, so that the field reads below need no test of their
  // own.
  if (!in_blob(c, (i64)at, type->size)) return refuse(c, "struct outside the blob", at);
  i64 last_enum = -1;
  for (u32 i = 0; i < type->field_count; ++i) {
    const FieldInfo* f = &type->fields[i];
    if ((u64)f->offset + f->size + f->count_prefix > type->size && f->type != FIELD_TYPE_STRUCT) {
      continue;  // a record that does not fit its own type is not walked
    }
    if (f->type == FIELD_TYPE_ENUM) {
      i32 v = 0;
      // Narrow enums fill the low bytes on a little-endian host and are not sign-extended: a
      // one-byte 0xFF becomes 255, not -1.
      memcpy(&v, c->base + at + f->offset, f->size >= 4 ? 4 : f->size);
      last_enum = v;
      continue;
    }
    if (!check_field(c, f, at + f->offset, depth, last_enum)) return false;
  }
  return true;
}

static bool validate(const void* data, u64 size, const TypeInfo* root_type, BlobCheck* out) {
  BlobCheck& c = *out;
  c.base = (const u8*)data;
  c.size = size;
  // Grows linearly with the blob: 1000 bytes allow 12096 steps.
  c.budget = 8 * size + 4096;
  c.type_name = root_type ? root_type->name : "?";
  bool ok;
  // The order matters: size and alignment are settled before the header is read, and the header
  // before anything it refers to is followed.
  if (!data || size < BLOB_HEADER_SIZE) {
    ok = refuse(&c, "shorter than the header", 0);
  } else if (size > BLOB_MAX_SIZE) {
    ok = refuse(&c, "larger than 2 GiB", 0);
  } else if (!aligned_at(&c, 0, 16)) {
    ok = refuse(&c, "blob not 16-byte aligned in memory", 0);
  } else if (!check_header_at(&c, 0, root_type, true)) {
    ok = false;
  } else if (!check_blob_ptr(&c, offsetof(BlobAssetHeader, dependencies), &type_info_string_blob, FIELD_TYPE_STRING, 0)) {
    ok = false;
  } else if (root_type) {
    if (root_type->size > size) {
      ok = refuse(&c, "smaller than its root type", 0);
    } else {
      ok = check_struct(&c, root_type, 0, 0);
    }
  } else {
    ok = true;
  }
  return ok;
}

// Writes nothing to the log. The reason is a string literal, so the caller does not free it, and
// it is null on success.
bool blob_validate_ex(const void* data, u64 size, const TypeInfo* root_type, const char** out_reason) {
  BlobCheck c{};
  bool ok = validate(data, size, root_type, &c);
  if (out_reason) *out_reason = ok ? nullptr : c.reason;
  return ok;
}

bool blob_validate(const void* data, u64 size, const TypeInfo* root_type) {
  BlobCheck c{};
  bool ok = validate(data, size, root_type, &c);
  if (!ok) {
    LOG_ERROR("lib", "blob: refused a '%' blob of % bytes: % (offset %)", c.type_name, size, c.reason, c.at);
  }
  return ok;
}
