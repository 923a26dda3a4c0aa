// The model import's textures: each image of a model becomes a KTX 1.1 file of uncompressed RGBA8
// mips (colour images filtered in linear light, an occlusion map packed into the red channel of
// its metallic-roughness map) and a small TextureBlobAsset that names it and says how to sample it.
#pragma once

#include "lib/base/base_types.h"
#include "lib/image/image.h"

struct Allocator;
struct GltfDocument;

// How a model uses an image.
enum ModelImageUsage : u32 {
  MODEL_IMAGE_COLOR = 0,   // base colour, emissive: sRGB, alpha scanned
  MODEL_IMAGE_NORMAL = 1,  // linear, alpha not scanned
  MODEL_IMAGE_DATA = 2,    // metallic-roughness, occlusion and other linear data
};

enum : u32 {
  MODEL_IMAGE_MAX_MIPS = 32,
};

// The tables that make linear-light filtering a lookup per channel (built once per import).
struct ModelImportColorTables {
  f32 srgb_to_linear[256];
  u8 linear_to_srgb[65536];
};

// Where an image's pixels come from. A plain image decodes `bytes`. A packed image with both maps
// decodes the metallic-roughness map (`bytes`) and the occlusion map (`occlusion`) into its red
// channel; a packed image of an occlusion map alone (`bytes`) gets green 0 and blue 255.
struct ModelImportImageSource {
  const u8* bytes;
  u32 size;
  const u8* occlusion;
  u32 occlusion_size;
  u32 packed;
};

// One image of the document after packing.
struct ModelImportImage {
  u32 width, height;              // the probed size of the bytes decoded
  u32 level_width, level_height;  // mip 0
  u32 levels_skipped;             // halvings above the largest texture size
  u32 mip_count;
  u32 srgb;                       // colour channels filtered in linear light
  u32 scan_alpha;                 // alpha channel scanned (not for normal maps)
  u8* ktx;                        // the KTX buffer; null once handed over or freed
  u32 ktx_size;
  u32 mip_offsets[MODEL_IMAGE_MAX_MIPS];
  u32 has_alpha;
  u32 has_alpha_cutoff;
  u32 decoded;
  u32 skip;                       // no texture data of its own
  char* ktx_path;
  // Between the steps of a split decode: the decoded picture (null once released) and what
  // releases it, and the mips still to build in bands of rows.
  u8* pixels;
  ImageInfo pixel_info;
  u32 band_levels;  // mips 1..band_levels are built band by band
  u32 band_count;
  u32 failed;
};

// What the material cook reads of one image.
struct ModelImportTexture {
  char* name;
  u32 usage;  // ModelImageUsage
  u32 has_alpha;
  u32 has_alpha_cutoff;
  const u8* bytes;
  u32 size;
  void* blob;  // TextureBlobAsset
  u32 blob_size;
  u32 skip;
};

void model_import_color_tables_build(ModelImportColorTables* tables);

// Sizes an image from its probed bytes: mip 0 under `max_size`, the mip count, the colour handling
// and the KTX size. False after an ERROR on "assets" when the bytes do not probe or the picture is
// too large to hold ("image '%' is too large": above the decoder's pixel cap, or a KTX of 4 GiB).
bool model_import_size_image(ModelImportImage* image, const ModelImportImageSource* source, u32 usage,
                             u32 max_size, const char* name);
// Takes the KTX buffer from `allocator` (normally the asset heap) and writes its header and every
// mip's size word. False when the allocation fails.
bool model_import_reserve_image(ModelImportImage* image, Allocator* allocator);
// Decodes one sized and reserved image into its KTX buffer and fills its mips; safe to run on
// every lane at once, each on its own image (scratch comes from the calling lane's temp arena).
// False after an ERROR when a picture fails to decode or decodes to another size than probed.
bool model_import_decode_image(ModelImportImage* image, const ModelImportImageSource* source,
                               const ModelImportColorTables* tables);

// A decode split into steps so that every lane of a group builds mips of one picture. The first
// step decodes the picture on one lane (the halvings above the largest size included); the band
// step may then run on any lane, each band of rows once: it copies its rows of mip 0, scans their
// alpha and builds its rows of the next mips, independent of every other band; the last step, on
// the decoding lane, builds the smallest mips and releases the picture. The result is byte-equal
// to model_import_decode_image. The first step's false leaves the image failed (no bands, an
// ERROR logged); the last step then does nothing.
bool model_import_decode_begin(ModelImportImage* image, const ModelImportImageSource* source,
                               const ModelImportColorTables* tables);
void model_import_decode_band(ModelImportImage* image, u32 band, const ModelImportColorTables* tables);
void model_import_decode_end(ModelImportImage* image, const ModelImportColorTables* tables);

// One round of images decoded on every lane of the calling lane's group: lane i decodes image
// first + i (when below count), then the lanes claim the bands of all the round's images from
// `cursor`, then each lane finishes its own image. Every lane of the group calls it with the same
// record; it holds two all-lane barriers. `pass` grows with every round on the same cursor (never
// 0). False on a lane whose image failed to decode.
struct ModelImportDecodeRound {
  ModelImportImage* images;
  const ModelImportImageSource* sources;
  const ModelImportColorTables* tables;
  u32 first, count;
  u32 pass;
  u64* cursor;
};
bool model_import_decode_round(const ModelImportDecodeRound* round);

// The half-size image (2 x 2 box filter, edges clamped); with tables, colour in linear light.
void image_downsample_rgba8(const u8* in, u32 width, u32 height, u8* out, const ModelImportColorTables* tables);
// Rows [row_begin, row_end) of the half-size image.
void image_downsample_rgba8_rows(const u8* in, u32 width, u32 height, u8* out, u32 row_begin, u32 row_end,
                                 const ModelImportColorTables* tables);
// Copies the red channel of `in` into `dst`, resampled bilinearly in 16.16 fixed point when the
// sizes differ.
void image_merge_red_channel(u8* dst, u32 width, u32 height, const u8* in, u32 in_width, u32 in_height);
void image_scan_alpha(const u8* pixels, u64 pixel_count, u32* out_has_alpha, u32* out_has_alpha_cutoff);

// Builds the TextureBlobAsset of image `image_index` ("/<prefix><name>" with `name`, the image's
// unique name) into one allocation of `allocator`. False after an ERROR when the image's bytes are
// not PNG, JPEG or WebP.
bool gltf_import_build_texture(const GltfDocument* doc, u32 image_index, const char* name, u32 usage,
                               const char* prefix, u32 has_alpha, u32 has_alpha_cutoff, u32 skip,
                               Allocator* allocator, ModelImportTexture* out);
