// Fonts: glyph outlines as closed contours of line, quadratic and cubic edges, the path sink
// through which outline readers report them, and the OpenType reader (faces and collections,
// character maps, line metrics, TrueType glyf, CFF and CFF2 outlines, kerning).
//
// The reader works in place on the caller's font bytes, never logs and answers false, 0 or
// glyph 0. Memory comes from the Allocator passed in and is never freed piecemeal. After
// otf_face_init the face is only read, so lookups and outlines may run on several lanes at once.
#pragma once

#include <stddef.h>

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"
#include "lib/formats/formats_blob.h"

// ---------------------------------------------------------------------------------------------
// Outlines

enum FontPathVerb : u32 {
  FONT_PATH_MOVE_TO = 0,
  FONT_PATH_LINE_TO = 1,
  FONT_PATH_QUAD_TO = 2,
  FONT_PATH_CUBIC_TO = 3,
};

// Commands one glyph may record; a glyph that asks for more has no outline.
static constexpr u32 FONT_PATH_MAX_COMMANDS = 1u << 17;

enum FontEdgeKind : u32 {
  FONT_EDGE_LINE = 1,
  FONT_EDGE_QUADRATIC = 2,
  FONT_EDGE_CUBIC = 3,
};

// Channel bits of an edge's colour.
enum FontColour : u32 {
  FONT_BLACK = 0,
  FONT_RED = 1,
  FONT_GREEN = 2,
  FONT_YELLOW = 3,
  FONT_BLUE = 4,
  FONT_MAGENTA = 5,
  FONT_CYAN = 6,
  FONT_WHITE = 7,
};

struct FontPoint {
  f64 x;
  f64 y;
};

// One outline callback as recorded.
struct FontPathCommand {
  u32 verb;      // FontPathVerb
  FontPoint c1;  // first control point (quad_to, cubic_to), else 0
  FontPoint c2;  // second control point (cubic_to), else 0
  FontPoint to;  // end point
};

// The callbacks an outline reader reports through (font units, y up); user is handed to each.
struct FontPathCallbacks {
  void (*move_to)(void* user, f32 x, f32 y);
  void (*line_to)(void* user, f32 x, f32 y);
  void (*quad_to)(void* user, f32 cx, f32 cy, f32 x, f32 y);
  void (*cubic_to)(void* user, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y);
  void (*close)(void* user);
  void* user;
};

// Records outline callbacks as a flat command list grown through `allocator`. Past
// FONT_PATH_MAX_COMMANDS commands it stops recording and sets `overflow`.
struct FontPathSink {
  FontPathCommand* commands;
  u32 count;
  u32 capacity;
  Allocator* allocator;
  u32 overflow;
  FontPathCallbacks callbacks;  // user = the sink
};

// kind is also the index of the edge's last point; points past the kind are 0.
struct FontEdge {
  u32 kind;    // FontEdgeKind
  u32 colour;  // FontColour bits; created white
  FontPoint p[4];
};

struct FontContour {
  FontEdge* edges;
  u32 count;  // edges in use
  u32 cap;    // edges allocated
};

// Closed contours: each edge ends where the next begins, the last where the first begins.
struct FontShape {
  FontContour* contours;
  u32 contour_count;
  u32 contour_cap;
};

// The glyph callbacks a rasterized font draws from, and the pointer they receive.
struct FontProvider {
  bool (*outline)(void* user, i32 glyph, FontShape* out, Allocator* allocator);
  i32 (*glyph_index)(void* user, u32 codepoint);
  i32 (*advance)(void* user, i32 glyph);  // font units
  void* user;
};

// Fills `sink` with an empty list over `allocator` and its callbacks.
void font_path_sink_init(FontPathSink* sink, Allocator* allocator);
void font_path_push(FontPathSink* sink, const FontPathCommand* command);
void font_path_move_to(void* user, f32 x, f32 y);
void font_path_line_to(void* user, f32 x, f32 y);
void font_path_quad_to(void* user, f32 cx, f32 cy, f32 x, f32 y);
void font_path_cubic_to(void* user, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y);
void font_path_close(void* user);

// Builds the shape from recorded commands, closing every contour and dropping degenerate
// segments; true when at least one contour was made.
bool font_shape_from_path(FontShape* out, const FontPathCommand* commands, u32 count, Allocator* allocator);
// Pushes apart corners where two edges leave head-on and splits one-edge contours in thirds.
void font_shape_normalize(FontShape* shape, Allocator* allocator);

// ---------------------------------------------------------------------------------------------
// OpenType reader: records

// A view of bytes inside the font.
struct OtfView {
  const u8* data;
  u64 size;
};

enum OtfOutlineFormat : u32 {
  OTF_OUTLINE_NONE = 0,
  OTF_OUTLINE_GLYF = 1,
  OTF_OUTLINE_CFF = 2,
  OTF_OUTLINE_CFF2 = 3,
};

// Most Unicode character maps a face keeps; further ones are opened at lookup time.
static constexpr u32 OTF_MAX_CMAP_SUBTABLES = 8;
// Capacity the font runtime passes to otf_cmap_codepoints.
static constexpr u32 OTF_MAX_CODEPOINTS = 131072;
// Value of otf_cmap_subtable_lookup for "no answer here".
static constexpr u32 OTF_CMAP_NO_ANSWER = 0x10000;

struct OtfCmapSubtable {
  const u8* data;  // subtable start
  u64 size;        // to the end of the cmap table
  OtfView array1;
  OtfView array2;
  OtfView array3;
  OtfView array4;
  u32 extra;
  u32 min_code;
  u32 max_code;
  u16 format;
  u16 seg_count;
};

// A parsed INDEX; an empty or absent one has all fields 0 except offset_size = 1.
struct OtfCffIndex {
  const u8* data;     // data area (stored offset o addresses data + o - 1)
  u64 data_size;      // last offset - 1
  const u8* offsets;  // offset array
  u64 offsets_size;   // bytes of the offset array
  u32 offset_size;    // 1..4
};

enum OtfCharsetKind : u32 {
  OTF_CHARSET_ISO_ADOBE = 0,
  OTF_CHARSET_EXPERT = 1,
  OTF_CHARSET_EXPERT_SUBSET = 2,
  OTF_CHARSET_FORMAT0 = 3,
  OTF_CHARSET_FORMAT1 = 4,
  OTF_CHARSET_FORMAT2 = 5,
};

struct OtfCffFont {
  const u8* bytes;  // the CFF table
  u64 size;
  OtfCffIndex global_subrs;
  OtfCffIndex charstrings;
  u32 charset_kind;  // OtfCharsetKind
  OtfView charset;   // custom charset bytes after the format byte
  f32 font_matrix[6];
  u32 transform;  // 1 when units_per_em != 1000 or the FontMatrix is not the default
  u16 units_per_em;
  u16 glyph_count;
  u32 cid_keyed;
  OtfCffIndex local_subrs;  // non-CID fonts
  OtfCffIndex fd_array;     // CID-keyed fonts
  u8 fd_select_format;      // 0 or 3
  OtfView fd_select;        // after the format byte, to the end of the table
};

struct OtfCff2Font {
  const u8* bytes;  // the CFF2 table
  u64 size;
  OtfCffIndex global_subrs;
  OtfCffIndex local_subrs;  // of the first Font DICT whose Private DICT has Subrs
  OtfCffIndex charstrings;
  OtfView vstore;        // ItemVariationStore (after its 16-bit length)
  OtfView data_offsets;  // itemVariationDataOffsets (u32 each)
  u16 region_axis_count;
  u16 region_count;
  OtfView regions;       // regionCount x axisCount x (start, peak, end), F2Dot14
  OtfCffIndex fd_array;  // Font DICTs (32-bit count)
  u32 per_glyph_subrs;   // 1 when several Font DICTs are chosen per glyph through FDSelect
  u8 fd_select_format;   // 0, 3 or 4 (with per_glyph_subrs)
  OtfView fd_select;     // after the format byte, to the end of the table
};

struct OtfFace {
  const u8* bytes;  // the whole file or collection
  u64 size;
  u32 directory;  // offset of the face's offset table
  u16 units_per_em;
  u16 glyph_count;
  u32 has_cmap;
  OtfView cmap;
  u16 cmap_record_count;
  u16 cmap_resume;
  u32 subtable_count;
  OtfCmapSubtable subtables[OTF_MAX_CMAP_SUBTABLES];
  u32 has_hmtx;
  OtfView hmtx_metrics;
  u16 number_of_hmetrics;
  u16 metric_glyph_count;
  u32 outline_format;  // OtfOutlineFormat
  OtfView glyf;
  OtfView loca;
  u32 long_loca;
  OtfCffFont cff;
  OtfCff2Font cff2;
  u8 axis_count;  // fvar axes, at most 64; 0 without a usable fvar
};

// Box of an emitted outline in font units (truncated toward zero).
struct OtfGlyphBox {
  i16 x_min;
  i16 y_min;
  i16 x_max;
  i16 y_max;
};

// Line metrics in font units.
struct FontMetrics {
  i32 ascender;
  i32 descender;  // negative below the baseline
  i32 line_gap;   // never negative
};

// ---------------------------------------------------------------------------------------------
// Kerning model over glyph slots

struct MsdfKernMatrixEntry {
  u16 column;
  i16 value;
};

struct MsdfKernException {
  u32 left;
  u32 right;
  i16 value;
  u16 zero;
};

// The kerning of slots (L, R): the exception for (L, R) when listed, else the matrix entry of
// row slot_class1[L] with column slot_class2[R], else 0.
struct FontKerning {
  u16* slot_class1;
  u16* slot_class2;
  u16 class1_count;  // matrix rows (row 0 empty); 0 without a class subtable
  u16 class2_count;
  u32* row_offset;  // class1_count + 1 entries (a single 0 without a class subtable)
  MsdfKernMatrixEntry* matrix;
  u32 matrix_count;
  MsdfKernException* exceptions;
  u32 exception_count;
};

// ---------------------------------------------------------------------------------------------
// OpenType reader: faces, character maps, metrics

bool otf_face_offset(const u8* bytes, u64 size, u32 face_index, u32* directory_out);
bool otf_face_init(OtfFace* face, const u8* bytes, u64 size, u32 face_index, Allocator* allocator);
OtfView otf_find_table(const u8* bytes, u64 size, u32 directory, u32 tag);
u32 otf_table_offset(const u8* bytes, u64 size, u32 directory, u32 tag);
u32 otf_glyph_index(const OtfFace* face, u32 codepoint);
// 0 for a negative index, without usable metrics or past metric_glyph_count.
i32 otf_glyph_advance(const OtfFace* face, i32 glyph);
typedef bool (*OtfHasGlyphFn)(void* user, u32 codepoint);
u32 otf_cmap_codepoints(OtfView cmap, OtfHasGlyphFn has_glyph, void* user, u32* out, u32 capacity);
FontMetrics otf_line_metrics(const u8* bytes, u64 size, u32 directory);

static constexpr u32 otf_tag(char a, char b, char c, char d) {
  return ((u32)(u8)a << 24) | ((u32)(u8)b << 16) | ((u32)(u8)c << 8) | (u32)(u8)d;
}

// ---------------------------------------------------------------------------------------------
// OpenType reader: outlines (each emits through `callbacks`, which may be null to measure only)

bool otf_glyf_glyph_outline(const OtfFace* face, u32 glyph, const FontPathCallbacks* callbacks, OtfGlyphBox* box);
bool otf_cff_glyph_outline(const OtfCffFont* cff, u32 glyph, const FontPathCallbacks* callbacks, OtfGlyphBox* box,
                           Allocator* allocator);
bool otf_cff2_glyph_outline(const OtfCff2Font* cff2, u32 axis_count, u32 glyph, const FontPathCallbacks* callbacks,
                            OtfGlyphBox* box, Allocator* allocator);

// Decimal text to the nearest double, ties to even (at most 64 characters of real-operand text).
bool otf_parse_real(const char* text, u32 length, f64* out, Allocator* allocator);

// ---------------------------------------------------------------------------------------------
// Kerning

FontKerning otf_kern_tables_build(const u8* bytes, u64 size, u32 directory, const u32* slot_glyphs, u32 slot_count,
                                  Allocator* allocator);
// The kerning of slots (left, right) in the model.
i32 font_kerning_lookup(const FontKerning* kerning, u32 left, u32 right);

// ---------------------------------------------------------------------------------------------
// File-backed provider callbacks (user = the OtfFace)

bool font_glyph_shape(void* user, i32 glyph, FontShape* out, Allocator* allocator);
i32 font_file_glyph_index(void* user, u32 codepoint);
i32 font_file_advance(void* user, i32 glyph);

// ---------------------------------------------------------------------------------------------
// MSDF glyphs

// A signed distance with the tie-breaking dot (0 inside the edge's span).
struct FontSignedDistance {
  f64 distance;
  f64 dot;
};

// A field of f32 texels, `channels` values each, row 0 at the bottom.
struct MsdfBitmap {
  f32* texels;
  u32 width;
  u32 height;
  u32 channels;
};

// One glyph's metrics and placement (fields in this order).
struct MsdfGlyphGeometry {
  u32 codepoint;
  f64 advance;  // em
  FontShape shape;
  f64 left, bottom, right, top;  // font units
  f64 geometry_scale;            // em per font unit
  i32 box_x, box_y;              // cell position, filled by the runtime
  i32 box_width, box_height;     // pixels
  f64 box_scale;                 // pixels per font unit
  f64 translate_x, translate_y;  // pixel = (point + translate) * box_scale
  f64 range_lower, range_upper;  // font units
  f64 margin;                    // pixels
  i32 loaded;
};

// The codepoint that asks for the missing-glyph glyph.
static constexpr u32 MSDF_NOTDEF_CODEPOINT = 0x110000;
static constexpr u32 MSDF_CELL = 64;

FontSignedDistance font_edge_signed_distance(const FontEdge* edge, FontPoint point, f64* param);
void msdf_edge_coloring(FontShape* shape, f64 angle_threshold, u64 seed, Allocator* allocator);
void msdf_generate(MsdfBitmap* bitmap, const FontShape* shape, FontPoint scale, FontPoint translate, f64 range_lower,
                   f64 range_upper, Allocator* allocator);

bool msdf_glyph_load(MsdfGlyphGeometry* geometry, const FontProvider* provider, u32 codepoint, f64 geometry_scale,
                     Allocator* allocator);
void msdf_glyph_wrap_box(MsdfGlyphGeometry* geometry, f64 scale, f64 range, f64 miter_limit, f64 margin);
void font_shape_bound_miters(const FontShape* shape, f64* left, f64* bottom, f64* right, f64* top, f64 border,
                             f64 miter_limit, i32 polarity);
bool msdf_notdef_shape(FontShape* out, f64 advance, f64 geometry_scale, Allocator* allocator);
// False only when the glyph does not fit the cell; *bitmap_out (width x height x 4 bytes, rows from
// the bottom) is null unless a bitmap was made.
bool msdf_glyph_generate(const FontProvider* provider, u32 codepoint, f64 geometry_scale, MsdfGlyphGeometry* geometry,
                         u8** bitmap_out, Allocator* allocator);

// ---------------------------------------------------------------------------------------------
// Font index and page files (the font caches and cooked fonts share the layout)

struct OsFont;

static constexpr u32 FONT_PAGE_SIDE = 1024;
static constexpr u32 FONT_PAGE_BYTES = FONT_PAGE_SIDE * FONT_PAGE_SIDE * 4;
static constexpr u32 FONT_PAGE_CELLS = 256;
static constexpr u32 FONT_BLOB_LAYOUT = 4;
static constexpr u32 FONT_CACHE_NAME_MAX = 63;

// One glyph record of an index (52 bytes).
struct MsdfGlyph {
  u32 codepoint;
  f32 advance;  // em
  u32 resident;
  u32 page;
  f32 plane[4];  // left, bottom, right, top in em from the pen on the baseline
  f32 atlas[4];  // the same quad in page pixels
  u16 kern_class1;
  u16 kern_class2;
};
static_assert(sizeof(MsdfGlyph) == 52, "MsdfGlyph layout");

// The cooked index and page files (the runtime's in-memory index has the same layout).
struct UIFontBlobAsset {
  BlobAssetHeader header;
  f32 atlas[5];    // range, 0, pixels per em, page width, page height
  f32 metrics[6];  // em size, line height, ascender, descender, 0, 0
  BlobPtr glyphs;
  f32 kern_scale;
  u16 kern_class1_count;
  u16 kern_class2_count;
  BlobPtr kern_row_offset;
  BlobPtr kern_matrix;
  BlobPtr kern_exceptions;
  BlobPtr page_paths;
  u32 zero;
};
static_assert(sizeof(UIFontBlobAsset) == 192, "UIFontBlobAsset layout");
static_assert(offsetof(UIFontBlobAsset, glyphs) == 100, "UIFontBlobAsset glyphs");
static_assert(offsetof(UIFontBlobAsset, kern_scale) == 116, "UIFontBlobAsset kern_scale");
static_assert(offsetof(UIFontBlobAsset, page_paths) == 172, "UIFontBlobAsset page_paths");

struct UIFontPageBlobAsset {
  BlobAssetHeader header;
  u32 page_index;
  u32 width;
  u32 height;
  u32 glyph_count;
  BlobPtr pixels;
};
static_assert(sizeof(UIFontPageBlobAsset) == 88, "UIFontPageBlobAsset layout");

// What an index is built from.
struct FontIndexDesc {
  const MsdfGlyph* glyphs;
  u32 glyph_count;
  f32 line_height, ascender, descender;  // em
  f32 kern_scale;                        // em per font unit
  const FontKerning* kerning;            // class counts, rows, matrix, exceptions (slot classes are in the glyphs)
  const char* const* page_names;         // page_count names, "" for a page never written
  u32 page_count;
};

// True for an empty array; otherwise the element size and hash match, the size is a multiple of
// the element size, and the array lies inside the blob, aligned for 4-byte reads.
bool blob_array_valid(const void* blob, u64 length, const BlobPtr* array, u32 element_size, u32 element_hash);
// The reason an index is refused, or null. With an index name every non-empty page name must be
// that name + ".p" + three or more digits + "." + 16 lower-case hex digits + ".qxa".
const char* font_cache_check_index(const void* bytes, u64 length, const char* index_name);
// The kerning arrays of an index whose arrays lie inside it: null when consistent, else "kerning rows".
const char* font_cache_check_kerning(const void* index);
// The page's pixels, or null.
const u8* font_cache_check_page(const void* bytes, u64 length, u64 expected_hash);
bool font_cache_page_name_valid(const char* name, u32 length, const char* index_name);
// Writes the page file name; returns its length.
u32 font_cache_page_name(char* out, u32 capacity, const char* index_name, u32 page, u64 hash);
// The hash a page name carries (0 when it carries none).
u64 font_cache_name_hash(const char* name, u32 length);
// wyhash (final version 4, seed 0) of a page's pixels.
u64 font_cache_page_hash(const u8* pixels);
// Finished blobs in memory from `out`; the builders' scratch is `scratch`.
void* font_cache_build_index(const FontIndexDesc* desc, Arena* scratch, Allocator* out, u64* size);
void* font_cache_build_page(const u8* pixels, u32 page_index, Arena* scratch, Allocator* out, u64* size);

// ---------------------------------------------------------------------------------------------
// Font runtime: a font file rasterized on demand into 1024 x 1024 pages of 64 x 64 MSDF cells

// The page texture calls. The GPU layer's texture functions fill them; a record left zero answers
// as a GPU without a device (handle 0, uploads ignored).
struct FontTextureApi {
  u64 (*make)(void* user, u32 width, u32 height);  // RGBA8 sRGB, no initial data; 0 = invalid
  void (*update)(void* user, u64 texture, u32 x, u32 y, u32 width, u32 height, const void* pixels);
  void (*destroy)(void* user, u64 texture);
  void* user;
};

static constexpr u32 FONT_RUNTIME_MAX_PENDING = 4096;
static constexpr u32 FONT_RUNTIME_BATCH = 64;

struct UIFontRuntimeSlot {
  u32 glyph;  // glyph record index
  i32 has_bitmap;
  MsdfGlyphGeometry geometry;
  u8 bitmap[MSDF_CELL * MSDF_CELL * 4];  // width x 4 bytes per row, rows from the glyph's bottom
};

enum FontGlyphState : u8 {
  FONT_GLYPH_IDLE = 0,
  FONT_GLYPH_PENDING = 1,
  FONT_GLYPH_DONE = 2,
};

struct UIFontRuntime {
  Arena* arena;
  Allocator allocator;
  const u8* bytes;
  u32 size;
  u32 face_offset;
  OtfFace face;
  FontProvider provider;
  f64 geometry_scale;
  u8* index;  // the in-memory index blob
  u64 index_size;
  MsdfGlyph* glyphs;
  u32 glyph_count;
  u8* states;  // FontGlyphState per glyph record
  u32* pending;
  u32 pending_count;
  UIFontRuntimeSlot* batch;
  u32 batch_size;
  u32 batch_taken;  // slots taken by this frame's rasterize
  u32 batch_ready;
  u64* pages;  // texture handles
  u32 page_count;
  u32 next_cell;
  FontTextureApi textures;
  // The font cache.
  OsFont* os_font;  // released with the runtime
  u32 cache_enabled;
  char cache_folder[512];
  char index_name[64];
  u8** page_copies;  // 4 MiB CPU copy per page, or null
  i32* page_dirty;
  char (*page_name)[64];       // current file name per page
  char (*page_disk_name)[64];  // the name the index on disk holds
  i32 dirty;
  u32 idle_flushes;
};

// 64 MiB reserved, committed in 64 KiB steps, named "font: runtime".
Arena* font_runtime_arena_create(void);
// A runtime over font file bytes (kept by the caller for the runtime's life) and the face of that
// index; takes over the arena (null: one is made), also on failure. Null on failure (logged).
// With a cache folder (null or "" for none) the runtime keeps its index and pages in files named
// after `hash` there, and starts from them when they pass every check.
UIFontRuntime* font_runtime_create_bytes(const u8* bytes, u32 size, u32 face_index, Arena* arena, const char* cache_folder,
                                         u64 hash, const FontTextureApi* textures);
// A runtime over a system font (OsFont of the OS layer), which it takes over and releases with
// itself, also on failure; the UI passes os_font_hash of the font as the hash.
UIFontRuntime* font_runtime_create_os(OsFont* font, Arena* arena, const char* cache_folder, u64 hash,
                                      const FontTextureApi* textures);
void font_runtime_request_glyph(UIFontRuntime* runtime, u32 glyph);
// Entered by every lane of the group once per frame.
void font_runtime_rasterize(UIFontRuntime* runtime);
// The same batch on the calling thread alone (a caller that runs outside the lanes' phases).
void font_runtime_rasterize_serial(UIFontRuntime* runtime);
// Main lane, after rasterize: places the finished batch; returns the glyphs placed.
u32 font_runtime_flush(UIFontRuntime* runtime);
u64 font_runtime_page_texture(const UIFontRuntime* runtime, u32 page);
const void* font_runtime_glyph_map(const UIFontRuntime* runtime);
void font_runtime_destroy(UIFontRuntime* runtime);

// Font cache files of a runtime.
bool font_cache_load(UIFontRuntime* runtime);
bool font_cache_write_page(UIFontRuntime* runtime, u32 page);
bool font_cache_write_index(UIFontRuntime* runtime);
void font_cache_discard(UIFontRuntime* runtime, const char* const* page_names, u32 page_count);
void font_cache_file_path(const UIFontRuntime* runtime, const char* name, const char* suffix, char* out, u32 capacity);
// Writes dirty pages and the index when the runtime has unsaved changes.
void font_runtime_save(UIFontRuntime* runtime);
