// The decoding cores are compiled once per CPU level (baseline SSE4.2, AVX, AVX2); each copy lives
// in a namespace named after its level. The build defines QX_IMG_LEVEL (0, 1 or 2) for each copy.
#pragma once

#include "lib/image/image.h"

#ifndef QX_IMG_LEVEL
#define QX_IMG_LEVEL 0
#endif

#if QX_IMG_LEVEL == 0
#define QX_IMG_NS img_sse42
#elif QX_IMG_LEVEL == 1
#define QX_IMG_NS img_avx
#elif QX_IMG_LEVEL == 2
#define QX_IMG_NS img_avx2
#else
#error "QX_IMG_LEVEL must be 0, 1 or 2"
#endif

#define QX_IMG_NS_BEGIN namespace QX_IMG_NS {
#define QX_IMG_NS_END }

// The per-level operations of each copy (image_ops_level.cpp).
extern const ImageLevelOps image_ops_sse42;
extern const ImageLevelOps image_ops_avx;
extern const ImageLevelOps image_ops_avx2;

QX_IMG_NS_BEGIN
InflateResult inflate_raw(InflateState* state, const void* input, u64 input_size, void* output, u64 capacity,
                          u64* consumed, u64* produced);
u32 adler32(u32 previous, const void* data, u64 size);
bool png_decode_rgba8(const void* data, u64 size, PngInfo* info, u8* pixels, const Allocator* allocator,
                      const char** error);
bool jpeg_decode_rgba(const void* data, u64 size, u8* rgba, const Allocator* allocator, JpegInfo* info,
                      const char** message);
u64 png_encode_rgba8(const u8* pixels, u32 width, u32 height, u32 stride, u32 level, u8* out, u64 capacity,
                     const Allocator* allocator);
void png_huffman_costs(PngHuffmanTable* t);
void png_huffman_codes(PngHuffmanTable* t);
void png_huffman_default(PngHuffmanTable* t);
void png_huffman_build(PngHuffmanTable* t, const u64* histogram, const Allocator* allocator);
// The writer's literal coders: the codes of 16 bytes by vector nibble lookups (the wide coder), or
// of up to 16 bytes one at a time, packed least-significant-bit first into out; the bit count.
u32 png_enc_literals_wide(const PngHuffmanTable* t, const u8* bytes, u64 out[3]);
u32 png_enc_literals(const PngHuffmanTable* t, const u8* bytes, u32 n, u64 out[3]);
bool huffman_limited_lengths(const u64* weights, u32 count, const u8* min_len, const u8* max_len, u8* out,
                             const Allocator* allocator);
QX_IMG_NS_END

namespace img_sse42 {
u64 jpeg_decoder_bytes(void);
bool jpeg_read_header_core(const void* data, u64 size, void* state, JpegInfo* info, const char** error);
}

static inline u32 img_load_be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static inline u16 img_load_be16(const u8* p) { return (u16)(p[0] << 8 | p[1]); }
