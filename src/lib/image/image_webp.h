// WebP decoder internals shared by the container walk, the lossless (VP8L) and lossy (VP8)
// decoders and the alpha plane. Not part of the image module's API (image.h).
//
// Every allocation of one decode comes from a WebpArena: a chain of OS blocks with a 64-byte
// header, dropped whole when the decode ends. The decoding files are compiled once per CPU level
// (image_level.h); the container walk and the arena exist once.
#pragma once

#include "lib/image/image_level.h"

// ---------------------------------------------------------------------------------------------
// Arena

struct WebpArenaBlock {
  WebpArenaBlock* next;
  u64 capacity;  // bytes, header included
  u64 used;      // bytes, header included
  u64 clean;     // bytes from the start known to be zero past `used` (header included)
  u8 pad[32];
};
static_assert(sizeof(WebpArenaBlock) == 64, "the arena block header is 64 bytes");

typedef WebpArenaBlock* WebpArena;  // the head block; an arena is passed by the head's address

static constexpr u64 WEBP_ARENA_BLOCK = 0x100000;
static constexpr u64 WEBP_ARENA_LARGE = 0x80040;

// 64-byte aligned, zero-filled memory (nothing is freed singly), or null. Blocks are fresh OS
// pages or blocks an earlier decode on this thread released, cleared as they are handed out.
void* webp_arena_alloc(WebpArena* arena, u64 size);
// Keeps the blocks for the thread's next decodes (up to WEBP_ARENA_KEEP bytes) and returns the
// rest to the OS.
void webp_arena_release(WebpArena* arena);
// Returns the blocks the calling thread keeps to the OS; the bytes it kept.
u64 webp_arena_cache_release(void);
// Bytes of blocks the calling thread keeps.
u64 webp_arena_cache_bytes(void);

static constexpr u64 WEBP_ARENA_KEEP = (u64)128 << 20;

// ---------------------------------------------------------------------------------------------
// Container

struct WebpHeaders {
  const u8* data;
  u64 data_size;
  i32 have_all_data;  // 1: decode mode (truncation checks on)
  u64 offset;         // from data to the frame payload
  u64 riff_size;
  u64 compressed_size;
  const u8* alpha_data;  // payload of the last ALPH chunk, or null
  u64 alpha_data_size;
  i32 is_lossless;
};

enum WebpStatus : i32 { WEBP_STATUS_OK = 0, WEBP_STATUS_TRUNCATED = 1, WEBP_STATUS_BAD = 2 };

// The header walk: probe mode with headers null (or have_all_data 0), decode mode otherwise.
// Outputs are written only on WEBP_STATUS_OK.
WebpStatus webp_parse_headers(const u8* data, u64 size, i32* width, i32* height, i32* has_alpha,
                              i32* has_animation, WebpHeaders* headers);

// ---------------------------------------------------------------------------------------------
// Output

struct WebpOutput {
  i32 mode;  // 0: RGBA rows
  u8* pixels;
  u64 stride;
  u8* line_mem;  // upsampler lines: luma (width), U and V ((width + 1) / 2 each)
  u8* scratch;   // 512 bytes for the row converter
  i32 rows_emitted;
};

// The output window of a frame decoder: the image size and the crop rectangle (the whole image),
// and the last band handed to the output.
struct WebpIo {
  i32 width, height;
  i32 crop_left, crop_right, crop_top, crop_bottom;
  i32 band_y, band_w, band_h;
};

// ---------------------------------------------------------------------------------------------
// Lossless (VP8L)

struct Vp8lBitReader {
  u64 value;
  const u8* buffer;
  u64 length;
  u64 position;
  i32 bit_position;
  i32 eos;
};

struct Vp8lHuffmanCode {
  u8 bits;
  u16 value;
};

struct Vp8lPackedCode {
  i32 bits;
  u32 value;
};

enum { VP8L_GREEN = 0, VP8L_RED = 1, VP8L_BLUE = 2, VP8L_ALPHA = 3, VP8L_DIST = 4 };

struct Vp8lHuffmanGroup {
  Vp8lHuffmanCode* tables[5];
  i32 trivial_literal;
  u32 literal_arb;
  i32 trivial_code;
  Vp8lPackedCode* packed;  // 64 entries, or null
};

struct Vp8lTableSegment {
  Vp8lHuffmanCode* start;
  Vp8lHuffmanCode* current;
  i32 size;
  Vp8lTableSegment* next;
};

struct Vp8lHuffmanTables {
  Vp8lTableSegment* root;
  Vp8lTableSegment* current;
};

struct Vp8lTransform {
  i32 type;
  i32 bits;
  i32 xsize, ysize;
  u32* data;
};

struct AlphaDecoder;

struct Vp8lDecoder {
  WebpArena* arena;
  i32 error;
  WebpIo* io;
  WebpOutput* output;
  AlphaDecoder* alpha;
  u32* pixels;      // row window (bytes in the 8-bit alpha path)
  u32* argb_cache;  // 16 rows of the final width, behind one top row
  Vp8lBitReader br;
  i32 width, height;
  i32 last_row;
  i64 last_pixel;
  i32 last_out_row;
  i32 window_rows;
  i32 window_first_row;
  // per-level metadata
  i32 cache_size;
  u32* cache_colors;
  i32 cache_shift;
  i32 cache_bits;
  i32 huffman_mask;
  i32 huffman_bits;
  i32 huffman_xsize;
  u32* huffman_image;
  i32 num_groups;
  Vp8lHuffmanGroup* groups;
  Vp8lHuffmanTables tables;
  // transforms
  i32 num_transforms;
  Vp8lTransform transforms[4];
  u32 transforms_seen;
  // scratch
  i32* code_lengths;        // 2,336 entries
  u16* sorted;              // 2,336 entries
  Vp8lHuffmanCode* cl_table;  // 128 entries
};

// ---------------------------------------------------------------------------------------------
// Alpha plane

struct AlphaDecoder {
  i32 width, height;
  i32 method, filter, pre_processing;
  Vp8lDecoder* vp8l;
  WebpIo io;
  u8 use_8b;
  u8* window;
  const u8* prev_line;
  i32 window_rows;
  i32 window_first_row;
  i32 lowest_needed;
  const u8* payload;  // after the header byte
  u64 payload_size;
};

// The per-level entries (image_webp_vp8l.cpp, image_webp_vp8.cpp, image_webp_alpha.cpp,
// image_webp_dec.cpp).
QX_IMG_NS_BEGIN
bool webp_decode_into(const u8* data, u64 size, WebpOutput* output, const char** message);

bool vp8l_alloc_scratch(Vp8lDecoder* dec);
void vp8l_bit_reader_init(Vp8lBitReader* br, const u8* data, u64 length);
bool vp8l_read_header(Vp8lBitReader* br, i32* width, i32* height, i32* alpha_hint);
bool vp8l_decode_image_stream(i32 xsize, i32 ysize, bool is_level0, Vp8lDecoder* dec, u32** out);
bool vp8l_alloc_argb_rows(Vp8lDecoder* dec, i32 final_width);
bool vp8l_decode_argb(Vp8lDecoder* dec, i32 last_row, i32 mode);
bool vp8l_decode_alpha_bytes(Vp8lDecoder* dec, i32 last_row);
bool vp8l_alloc_alpha_bytes(Vp8lDecoder* dec);
bool vp8l_alpha_8b_ok(const Vp8lDecoder* dec);
i64 vp8l_window_shift(void* window, i64 row_width, i32 element_size, i32 keep_row, i64 position,
                      i32* window_first_row);

bool alpha_decoder_init(AlphaDecoder* a, const u8* data, u64 size, const WebpIo* io, u8* window,
                        WebpArena* arena);
void alpha_window_make_room(AlphaDecoder* a, i32 first_row, i32 end_row);
void alpha_unfilter_row(i32 filter, const u8* prev, const u8* in, u8* out, i32 width);
void alpha_unfilter_rows(AlphaDecoder* a, i32 first_row, i32 end_row, u8* rows, i32 stride);
bool alpha_decode_rows(AlphaDecoder* a, i32 row, i32 num_rows);
i32 alpha_window_rows(i32 width, i32 height);
QX_IMG_NS_END
