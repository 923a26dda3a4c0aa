// Font index and page files: their layout, building them with the blob builder, and the
// field-by-field checks a file from disk passes before anything in it is used.
#include <stddef.h>
#include <string.h>

#include "engine/font/font_internal.h"
#include "lib/algo/algo_random.h"
#include "lib/formats/formats_blob.h"

// Builds and checks the two kinds of blob the font cache consists of, an index and a page of
// pixels, working purely on memory. The builders lay down the root struct, append the arrays and
// fill the header last, because it holds the final size. The checkers start with the length and
// the header, then the array bounds, and only then look at contents, since later steps read memory
// that earlier ones proved to lie in the file. A page is tied to its index by name, as that name
// carries the hash of its pixels. Builder and checker must change together when the layout does.
static const char* const FONT_INDEX_TYPE = "UIFontBlobAsset";
static const char* const FONT_PAGE_TYPE = "UIFontPageBlobAsset";

// An offset counts from the address of the BlobPtr itself, so a pointer at byte 100 with offset 60
// names byte 160. The size is compared with length - at, after at is known to be within length, so
// that no sum can overflow. An empty array passes with its type and offset unchecked, and so its
// offset must not be followed.
bool blob_array_valid(const void* blob, u64 length, const BlobPtr* p, u32 element_size, u32 element_hash) {
  if (p->size == 0) return true;
  if (p->type_size != element_size || p->typehash != element_hash || p->size % element_size != 0) return false;
  i64 at = (i64)((const u8*)p - (const u8*)blob) + p->offset;
  if (at < 0 || (u64)at > length || p->size > length - (u64)at) return false;
  // Arrays are read in place, so elements wider than a byte must start at a multiple of 4 from the
  // start of the blob.
  return (at & 3) == 0 || element_size == 1;
}

// Checks nothing itself. The zero test is there for empty arrays, whose type_size blob_array_valid
// does not look at and which may be 0.
template <typename T>
static const T* font_blob_array(const BlobPtr* p, u32* count) {
  *count = p->type_size ? p->size / p->type_size : 0;
  return (const T*)((const u8*)p + p->offset);
}

// asset_size must equal the real length, so a file that was cut short or has bytes appended is
// refused before an offset in it is used.
static bool font_header_ok(const BlobAssetHeader* h, u64 length, const char* type) {
  return memcmp(h->magic, BLOB_ASSET_MAGIC, 8) == 0 && h->version == BLOB_ASSET_VERSION && h->layout_hash == FONT_BLOB_LAYOUT &&
         h->asset_type_hash == reflect_typehash(type) && h->asset_size == length;
}

// Follows the array offsets at once, so the bounds checks must have passed before. Row r of the
// matrix runs from row[r] up to but not including row[r + 1], hence class1_count + 1 offsets: 0,
// 2, 2, 5 give three rows with two, no and three entries.
const char* font_cache_check_kerning(const void* index) {
  const UIFontBlobAsset* a = (const UIFontBlobAsset*)index;
  u32 rows, entries, exceptions, glyphs;
  const u32* row = font_blob_array<u32>(&a->kern_row_offset, &rows);
  const MsdfKernMatrixEntry* m = font_blob_array<MsdfKernMatrixEntry>(&a->kern_matrix, &entries);
  const MsdfKernException* e = font_blob_array<MsdfKernException>(&a->kern_exceptions, &exceptions);
  const MsdfGlyph* g = font_blob_array<MsdfGlyph>(&a->glyphs, &glyphs);
  if (rows != (u32)a->kern_class1_count + 1) return "kerning rows";
  if (row[0] != 0) return "kerning rows";
  // Offsets that never fall, together with the limit on the last one, keep each row inside the
  // matrix.
  for (u32 r = 1; r < rows; r++)
    if (row[r] < row[r - 1]) return "kerning rows";
  if (row[rows - 1] > entries) return "kerning rows";
  for (u32 i = 0; i < entries; i++)
    if (m[i].column >= a->kern_class2_count) return "kerning rows";
  for (u32 i = 0; i < glyphs; i++) {
    u16 c1, c2;
    memcpy(&c1, (const u8*)&g[i] + 48, 2);
    memcpy(&c2, (const u8*)&g[i] + 50, 2);
    // Class 0 is accepted even when the class count is 0, as in an index without kerning; other
    // classes must be below their count.
    if ((c1 && c1 >= a->kern_class1_count) || (c2 && c2 >= a->kern_class2_count)) return "kerning rows";
  }
  for (u32 i = 0; i < exceptions; i++) {
    if (e[i].left >= glyphs || e[i].right >= glyphs) return "kerning rows";
    // Pairs must rise strictly by left, then right, so duplicates fail too: (3, 7) may be followed
    // by (3, 8) or (4, 0), but not by a second (3, 7).
    if (i && !(e[i - 1].left < e[i].left || (e[i - 1].left == e[i].left && e[i - 1].right < e[i].right))) return "kerning rows";
  }
  return nullptr;
}

static inline bool font_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Accepts the form that font_cache_page_name writes. For the index "ui", the name
// "ui.p007.0123456789abcdef.qxa" passes with 28 characters, the shortest possible: 2 for the index
// name and 26 for the rest.
bool font_cache_page_name_valid(const char* name, u32 len, const char* index_name) {
  u32 n = (u32)strlen(index_name);
  // The length is tested first so that the compare and the two characters after it stay inside the
  // name.
  if (len < n + 2 + 3 + 1 + 16 + 4 || memcmp(name, index_name, n) != 0 || name[n] != '.' || name[n + 1] != 'p') return false;
  u32 i = n + 2, digits = 0;
  while (i < len && name[i] >= '0' && name[i] <= '9') i++, digits++;
  if (digits < 3 || i >= len || name[i] != '.') return false;
  i++;
  for (u32 k = 0; k < 16; k++, i++)
    if (i >= len || !font_is_hex(name[i])) return false;
  return len == i + 4 && memcmp(name + i, ".qxa", 4) == 0;
}

// Returns nullptr when the index is usable, otherwise a short reason that the loader logs. With a
// null index_name the form of the page names is not checked.
const char* font_cache_check_index(const void* bytes, u64 length, const char* index_name) {
  if (length < sizeof(UIFontBlobAsset)) return "index truncated";
  const UIFontBlobAsset* a = (const UIFontBlobAsset*)bytes;
  if (!font_header_ok(&a->header, length, FONT_INDEX_TYPE)) return "index header";
  if (!blob_array_valid(bytes, length, &a->glyphs, 52, reflect_typehash("MsdfGlyph")) ||
      !blob_array_valid(bytes, length, &a->kern_row_offset, 4, reflect_typehash("u32")) ||
      !blob_array_valid(bytes, length, &a->kern_matrix, 4, reflect_typehash("MsdfKernMatrixEntry")) ||
      !blob_array_valid(bytes, length, &a->kern_exceptions, 12, reflect_typehash("MsdfKernException")) ||
      !blob_array_valid(bytes, length, &a->page_paths, 8, reflect_typehash("StringBlob")))
    return "index array bounds";
  const char* kerning = font_cache_check_kerning(bytes);
  if (kerning) return kerning;
  u32 glyphs, pages;
  font_blob_array<MsdfGlyph>(&a->glyphs, &glyphs);
  const StringBlob* names = font_blob_array<StringBlob>(&a->page_paths, &pages);
  // Rounds up, so one glyph more than FONT_PAGE_CELLS needs a second page. The count covers all
  // glyphs, whether or not they are resident yet.
  if (glyphs == 0 || pages != (glyphs + FONT_PAGE_CELLS - 1) / FONT_PAGE_CELLS) return "page count";
  for (u32 p = 0; p < pages; p++) {
    const StringBlob* s = &names[p];
    if (s->len > FONT_CACHE_NAME_MAX) return "page name";
    i64 at = (i64)((const u8*)s - (const u8*)bytes) + s->offset;
    // The extra byte is the terminator, which has to lie inside the file because the name is later
    // used as a C string.
    if (at < 0 || (u64)at > length || (u64)s->len + 1 > length - (u64)at) return "page name";
    const char* text = (const char*)bytes + at;
    if (text[s->len] != 0) return "page name";
    // An empty name is allowed and marks a page without a file, which the loader skips.
    if (index_name && s->len && !font_cache_page_name_valid(text, s->len, index_name)) return "page name";
  }
  return nullptr;
}

// The result points into bytes and lives only as long as they do.
const u8* font_cache_check_page(const void* bytes, u64 length, u64 expected_hash) {
  if (length < sizeof(UIFontPageBlobAsset)) return nullptr;
  const UIFontPageBlobAsset* a = (const UIFontPageBlobAsset*)bytes;
  if (!font_header_ok(&a->header, length, FONT_PAGE_TYPE)) return nullptr;
  // The size is compared first because blob_array_valid lets an empty array through, while the
  // hash below reads FONT_PAGE_BYTES in any case.
  if (a->pixels.size != FONT_PAGE_BYTES || !blob_array_valid(bytes, length, &a->pixels, 1, reflect_typehash("u8"))) return nullptr;
  const u8* pixels = (const u8*)&a->pixels + a->pixels.offset;
  if (font_cache_page_hash(pixels) != expected_hash) return nullptr;
  return pixels;
}

// Covers the pixels alone, not the header or page number. The value is part of file names, so
// another function or seed would make pages already on disk fail their check.
u64 font_cache_page_hash(const u8* pixels) { return wyhash(pixels, FONT_PAGE_BYTES, 0); }

// Returns the full length even when the name was cut to fit, so a result of capacity or more means
// truncation. The output is terminated unless capacity is 0.
u32 font_cache_page_name(char* out, u32 capacity, const char* index_name, u32 page, u64 hash) {
  char digits[16];
  u32 nd = 0;
  u32 v = page;
  do {
    // Digits come out lowest first and are written in reverse: page 7 is held as 7, 0, 0 and
    // becomes 007, while page 1234 keeps its four digits.
    digits[nd++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (nd < 3) digits[nd++] = '0';
  u32 len = 0;
  auto put = [&](char c) {
    if (len + 1 < capacity) out[len] = c;
    len++;
  };
  for (const char* c = index_name; *c; c++) put(*c);
  put('.'), put('p');
  while (nd) put(digits[--nd]);
  put('.');
  for (i32 s = 60; s >= 0; s -= 4) put("0123456789abcdef"[(hash >> s) & 0xF]);
  put('.'), put('q'), put('x'), put('a');
  if (capacity) out[len < capacity ? len : capacity - 1] = 0;
  return len;
}

// Reads back the 16 digits in front of ".qxa"; in a name of 28 characters these are characters 8
// to 23. A name that is too short or has another character there gives 0.
u64 font_cache_name_hash(const char* name, u32 len) {
  if (len <= 20) return 0;
  u64 h = 0;
  for (u32 i = len - 20; i < len - 4; i++) {
    char c = name[i];
    if (!font_is_hex(c)) return 0;
    h = (h << 4) | (u64)(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return h;
}

void* font_cache_build_index(const FontIndexDesc* d, Arena* scratch, Allocator* out, u64* size) {
  BlobBuilder b;
  blob_builder_begin(&b, scratch);
  UIFontBlobAsset* a = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 16);
  a->atlas[0] = 12, a->atlas[2] = 32, a->atlas[3] = (f32)FONT_PAGE_SIDE, a->atlas[4] = (f32)FONT_PAGE_SIDE;
  // font_cache_write_index reads slots 1 to 3 back in this order when it rebuilds the index.
  a->metrics[0] = 1, a->metrics[1] = d->line_height, a->metrics[2] = d->ascender, a->metrics[3] = d->descender;
  a->kern_scale = d->kern_scale;
  const FontKerning* k = d->kerning;
  a->kern_class1_count = k ? k->class1_count : 0;
  a->kern_class2_count = k ? k->class2_count : 0;
  auto array = [&](BlobPtr* field, const void* data, u32 count, u32 elem, const char* type) {
    field->type_size = elem;
    field->typehash = reflect_typehash(type);
    field->size = count * elem;
    // An empty array still gets 4 bytes, so that its recorded offset has a target.
    void* dst = blob_builder_alloc(&b, count != 0 ? count * elem : 4, 16);
    if (count) memcpy(dst, data, (u64)count * elem);
    blob_builder_record(&b, &field->offset, dst);
  };
  array(&a->glyphs, d->glyphs, d->glyph_count, 52, "MsdfGlyph");
  u32 zero = 0;
  // Without kerning a single row offset of 0 is written, because font_cache_check_kerning demands
  // class1_count + 1 offsets starting at 0.
  array(&a->kern_row_offset, k && k->row_offset ? k->row_offset : &zero, (k ? k->class1_count : 0) + 1u, 4, "u32");
  array(&a->kern_matrix, k ? k->matrix : nullptr, k ? k->matrix_count : 0, 4, "MsdfKernMatrixEntry");
  array(&a->kern_exceptions, k ? k->exceptions : nullptr, k ? k->exception_count : 0, 12, "MsdfKernException");
  a->page_paths.type_size = 8;
  a->page_paths.typehash = reflect_typehash("StringBlob");
  a->page_paths.size = 8 * d->page_count;
  StringBlob* names = (StringBlob*)blob_builder_alloc(&b, 8 * (d->page_count ? d->page_count : 1), 16);
  blob_builder_record(&b, &a->page_paths.offset, names);
  for (u32 p = 0; p < d->page_count; p++) blob_builder_string(&b, &names[p], d->page_names[p], (u32)strlen(d->page_names[p]));
  u8* blob = (u8*)blob_builder_finish(&b, out);
  *size = b.size;
  blob_builder_end(&b);
  UIFontBlobAsset* root = (UIFontBlobAsset*)blob;
  blob_header_fill(&root->header, FONT_INDEX_TYPE, *size);
  // Written after blob_header_fill so that this is the value that stands; font_header_ok compares
  // against it.
  root->header.layout_hash = FONT_BLOB_LAYOUT;
  return blob;
}

// Reads FONT_PAGE_BYTES from pixels. The stored page_index is not compared by
// font_cache_check_page, which goes by the hash instead.
void* font_cache_build_page(const u8* pixels, u32 page_index, Arena* scratch, Allocator* out, u64* size) {
  BlobBuilder b;
  blob_builder_begin(&b, scratch);
  UIFontPageBlobAsset* a = (UIFontPageBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontPageBlobAsset), 16);
  a->page_index = page_index;
  a->width = a->height = FONT_PAGE_SIDE;
  a->pixels.type_size = 1;
  a->pixels.typehash = reflect_typehash("u8");
  a->pixels.size = FONT_PAGE_BYTES;
  blob_builder_add_block(&b, FONT_PAGE_BYTES);
  u8* dst = (u8*)blob_builder_alloc(&b, FONT_PAGE_BYTES, 16);
  memcpy(dst, pixels, FONT_PAGE_BYTES);
  blob_builder_record(&b, &a->pixels.offset, dst);
  u8* blob = (u8*)blob_builder_finish(&b, out);
  *size = b.size;
  blob_builder_end(&b);
  UIFontPageBlobAsset* root = (UIFontPageBlobAsset*)blob;
  blob_header_fill(&root->header, FONT_PAGE_TYPE, *size);
  root->header.layout_hash = FONT_BLOB_LAYOUT;
  return blob;
}
