// Image codecs: format detection, decoding of PNG, JPEG and WebP files held in memory into 8-bit RGBA,
// the zlib/DEFLATE decoder under the PNG decoder, and the Radiance HDR header probe.
//
// Decoders report failure as a null result with a constant text in ImageInfo.error ("image: ",
// "png: ", "jpeg: ", "webp: ", "hdr: "); the first text recorded wins. Non-fatal findings go to
// ImageInfo.warning, first one wins. Pixel buffers and working sets are whole pages from the OS,
// kept per thread and reused: each thread keeps its decoders' working set (up to 256 MiB) and up
// to four released pixel buffers (64 MiB together) for its next decodes, and the WebP decoder's
// blocks (up to 128 MiB).
// The decoding cores exist in three builds (SSE4.2, AVX, AVX2) with identical results; every
// thread uses the build of its cached CPU level (os_cpu_level).
#pragma once

#include "lib/base/base_arena.h"
#include "lib/base/base_types.h"

// ---------------------------------------------------------------------------------------------
// Entry

enum ImageFormat : i32 {
  IMAGE_FORMAT_UNKNOWN = 0,
  IMAGE_FORMAT_PNG = 1,
  IMAGE_FORMAT_JPEG = 2,
  IMAGE_FORMAT_WEBP = 3,
  IMAGE_FORMAT_HDR = 4,
};

// The result of a decode or a probe. Holds no pixels; both texts are program constants.
struct ImageInfo {
  i32 format;           // ImageFormat of the data
  u32 width;            // after re-orientation when it was applied or asked for
  u32 height;
  u32 has_alpha;        // PNG colour types 4, 6 or a valid tRNS; WebP with alpha; never JPEG
  u32 animated;         // PNG with an acTL chunk of length 8; animated WebP
  u32 orientation;      // EXIF orientation 1..8 as read from the file (1 when none)
  const char* error;    // null on success
  const char* warning;  // first non-fatal note, or null
};

struct ImageDecodeOptions {
  i32 apply_orientation;  // re-orient the pixels by the EXIF orientation
  i32 flip_vertical;      // reverse the row order after decoding (and re-orientation)
};

// The largest image any decoder here accepts: 2^28 pixels (1 GiB of RGBA).
static constexpr u64 IMAGE_MAX_PIXELS = (u64)1 << 28;

ImageFormat image_detect_format(const void* data, u64 size);
// Decodes to width x height x 4 bytes of RGBA, or null with info->error set. Release the pixels
// with image_free and the same info. options may be null (both flags off).
u8* image_decode(const void* data, u64 size, const ImageDecodeOptions* options, ImageInfo* info);
// Format, size and flags without decoding pixels; with apply_orientation set an orientation of
// 5..8 reports width and height swapped.
bool image_probe(const void* data, u64 size, i32 apply_orientation, ImageInfo* info);
// Releases a decoded pixel buffer (4 bytes a pixel, 16 for IMAGE_FORMAT_HDR); null is ignored.
// The calling thread may keep it for its next decode of the same size.
void image_free(void* pixels, const ImageInfo* info);
// Gives the calling thread's kept decode memory back to the OS (done at thread exit as well).
void image_thread_release(void);
// Bytes of decode memory the calling thread keeps now (working set and released pixel buffers).
u64 image_thread_kept_bytes(void);
// The pixel-buffer size image_free releases for info.
u64 image_pixel_bytes(const ImageInfo* info);
// ".png", ".jpg", ".webp", ".hdr" or null.
const char* image_format_extension(i32 format);
// EXIF orientation (1..8) from TIFF data, 0 when no usable tag is found.
u32 image_exif_orientation(const void* tiff, u64 size);
// Re-orients pixels by info->orientation when options ask for it: the pixels to use from now on
// (the same pointer, or a new buffer with the old one released), or null with the pixels
// released and info->error set.
u8* image_apply_orientation(u8* pixels, const ImageDecodeOptions* options, ImageInfo* info);
// Writes the re-oriented copy of w x h RGBA pixels (output is h x w for orientations 5..8).
void image_orient_pixels(const u8* in, u32 width, u32 height, u32 orientation, u8* out);
// Reverses the row order in place.
void image_flip_vertical(u8* pixels, u32 width, u32 height);

// WebP features: the canvas size for an animated file, else the frame size.
struct WebpFeatures {
  i32 width, height;
  i32 has_alpha;
  i32 has_animation;
  i32 is_lossless;  // 1 for a VP8L frame; 0 for an animated file
};
// Walks a WebP file's headers; false with *message set ("webp: truncated file", "webp: corrupt or
// unsupported header").
bool webp_get_features(const void* data, u64 size, WebpFeatures* features, const char** message);

// Per-format drivers called by image_decode. Each fills the whole info (its format included), so
// that image_free sizes the pixels right for a caller that calls a driver directly.
u8* png_decode(const void* data, u64 size, const ImageDecodeOptions* options, ImageInfo* info);
u8* jpeg_decode(const void* data, u64 size, const ImageDecodeOptions* options, ImageInfo* info);
u8* webp_decode(const void* data, u64 size, ImageInfo* info);

// The CPU level (0 SSE4.2, 1 AVX, 2 AVX2) whose build a call on this thread uses: os_cpu_level,
// read once per thread.
u32 image_thread_level(void);

// ---------------------------------------------------------------------------------------------
// zlib stream and inflate (RFC 1950, RFC 1951)

enum InflateResult : i32 {
  INFLATE_OK = 0,
  INFLATE_BAD_DATA = 1,
  INFLATE_SHORT_OUTPUT = 2,
  INFLATE_NO_SPACE = 3,
  INFLATE_BAD_CHECKSUM = 4,
};

// Decoder tables, reusable for several streams; one call at a time.
struct InflateState;
static constexpr u64 INFLATE_STATE_SIZE = 11752;

// One zeroed 16-byte aligned block from the allocator; null when it fails.
InflateState* inflate_state_create(const Allocator* allocator);
// Raw DEFLATE into output. produced (may be null) receives the bytes written on every return;
// without it the output must be filled exactly. consumed (may be null) receives on success the
// input bytes the stream occupied.
InflateResult inflate_raw(InflateState* state, const void* input, u64 input_size, void* output, u64 capacity,
                          u64* consumed, u64* produced);
// The same inside a zlib wrapper (2 header bytes, Adler-32 trailer).
InflateResult zlib_inflate(InflateState* state, const void* input, u64 input_size, void* output, u64 capacity,
                           u64* consumed, u64* produced);
// Adler-32 continued from previous (start with 1).
u32 adler32(u32 previous, const void* data, u64 size);
// 1 for null data, else adler32.
u32 adler32_nullable(u32 previous, const void* data, u64 size);

// ---------------------------------------------------------------------------------------------
// PNG

struct PngInfo {
  u32 width, height;
  u8 bit_depth, colour_type, interlace;
  i32 has_alpha;
  i32 animated;
  u32 orientation;
  u8 has_srgb, has_gamma, has_chrm, has_iccp, has_cicp;
  u32 gamma;
  u8 cicp_primaries, cicp_transfer, cicp_matrix, cicp_full_range;
  u32 idat_bytes;
  u32 palette_count;
  const char* warning;
  const u8* palette;
  const u8* trns;
  u32 trns_length;
  u64 idat_offset;
  i32 idat_chunks;
};

struct PngChunk {
  u32 length;
  u32 type;  // the four type bytes read big-endian
  const u8* data;
  i32 crc_good;
};

bool png_probe(const void* data, u64 size, PngInfo* info, const char** error);
// Decodes into pixels (width x height x 4); working memory from allocator.
bool png_decode_rgba8(const void* data, u64 size, PngInfo* info, u8* pixels, const Allocator* allocator,
                      const char** error);
bool png_read_chunk(const u8* data, u64 size, u64* position, PngChunk* chunk);
// Bytes of the inflated (filtered) image data, Adam7 passes included.
u64 png_filtered_size(const PngInfo* info);
// The working set png_decode takes for info.
u64 png_working_set_size(const PngInfo* info);

// ---------------------------------------------------------------------------------------------
// PNG writer (8-bit RGBA; level 1: one dynamic-Huffman block of literals and zero runs; levels
// 2-5: LZ77 with hash chains, dynamic-Huffman blocks)

// The literal/length code of the writer: literals 0-15 and 240-255 and symbol 285 have 1 to 8
// bits, literals 16-239 12 bits (a prefix per high nibble, then the low nibble), symbols 256-284
// 12 to 15 bits; one distance code (distance 1) of one bit.
struct PngHuffmanTable {
  u8 lengths[286];
  u16 codes[286];  // canonical codes, bit-reversed for least-significant-first output
  u8 wide_low_len[16], wide_low_code[16];    // literals 0-15
  u8 wide_high_len[16], wide_high_code[16];  // literals 240-255
  u8 wide_prefix[16];                        // reversed 8-bit prefixes of the middle groups 1-14
  u8 approx[16];                             // approximate cost of a filtered byte of magnitude k
  u8 middle_length;
  u16 eob_code;
  u32 match_cost[259];  // by match length 3..258: length code and extra bits
  u32 match_bits[259];  // the same: extra-bits value above the reversed length code
  u32 dist_length, dist_bits;
};

// The largest PNG image_png_encode writes for width x height.
u64 image_png_encode_bound(u32 width, u32 height);
// Writes pixels (rows stride bytes apart) as a PNG at level 1..5 into out; the length, or 0 when
// refused (a size of 0, a level outside 1..5, stride below 4 x width, capacity below the bound).
// Level 1 is the fastest; 2 and up find repeated strings (5 compresses most). Scratch memory
// (about 16 x width bytes and 600 KiB) comes from allocator and is not given back.
u64 image_png_encode(const u8* pixels, u32 width, u32 height, u32 stride, u32 level, u8* out, u64 capacity,
                     const Allocator* allocator);
// Splits a file's single IDAT of data_length bytes into chunks of at most limit data bytes; the
// new length (unchanged when data_length <= limit), 0 when capacity is short.
u64 png_split_idat(u8* file, u64 length, u64 capacity, u64 data_length, u64 limit);
// The writer's code: defaults (costs only), built from a histogram of 286 counts.
void png_huffman_default(PngHuffmanTable* table);
void png_huffman_build(PngHuffmanTable* table, const u64* histogram, const Allocator* allocator);
// Optimal lengths of a complete code with per-symbol bounds; false when none exists.
bool huffman_limited_lengths(const u64* weights, u32 count, const u8* min_len, const u8* max_len, u8* out,
                             const Allocator* allocator);

// ---------------------------------------------------------------------------------------------
// JPEG

enum JpegColorModel : i32 {
  JPEG_COLOR_GRAY = 0,
  JPEG_COLOR_YCBCR = 1,
  JPEG_COLOR_RGB = 2,
  JPEG_COLOR_CMYK = 3,
  JPEG_COLOR_YCCK = 4,
};

struct JpegInfo {
  u32 width, height;
  u32 components;
  i32 color_model;  // JpegColorModel
  i32 progressive;
  u32 orientation;
  u64 blocks;           // 8x8 blocks of all components inside the image
  u64 first_scan_data;  // offset of the first byte after the first SOS header
};

// Bytes of the decoder record of the header pass.
u64 jpeg_decoder_size(void);
// Header pass: reads the segments up to the first SOS header into info; false with *error set.
// state is jpeg_decoder_size() bytes of scratch.
bool jpeg_read_header(const void* data, u64 size, void* state, JpegInfo* info, const char** error);
// Full decode into rgba (width x height x 4), memory from allocator (sized by
// jpeg_working_set_size from the header pass). *message: null on success.
bool jpeg_decode_rgba(const void* data, u64 size, u8* rgba, const Allocator* allocator, JpegInfo* info,
                      const char** message);
u64 jpeg_working_set_size(const JpegInfo* info);

// ---------------------------------------------------------------------------------------------
// Radiance HDR header

struct HdrHeader {
  u32 width;
  u32 height;
  u32 hdr_flags;  // bit 0: '-' before X; bit 1: '-' before Y; bit 2: Y before X
  u32 reserved;
  u64 data_offset;
};

bool hdr_parse_header(const void* data, u64 size, HdrHeader* header, const char** error);

// ---------------------------------------------------------------------------------------------
// Builds per CPU level (tests and benchmarks compare them)

struct WebpOutput;

struct ImageLevelOps {
  u32 level;
  bool (*png_decode_rgba8)(const void*, u64, PngInfo*, u8*, const Allocator*, const char**);
  bool (*jpeg_decode_rgba)(const void*, u64, u8*, const Allocator*, JpegInfo*, const char**);
  InflateResult (*inflate_raw)(InflateState*, const void*, u64, void*, u64, u64*, u64*);
  u32 (*adler32)(u32, const void*, u64);
  u64 (*png_encode_rgba8)(const u8*, u32, u32, u32, u32, u8*, u64, const Allocator*);
  bool (*webp_decode_into)(const u8*, u64, WebpOutput*, const char**);
};

// The operations of level 0, 1 or 2 (higher values give level 2).
const ImageLevelOps* image_level_ops(u32 level);
