// Texture import: sizing, the per-lane decode into KTX mips, the filters and the texture blob.
#include "engine/assets/model_import_texture.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_blobs.h"
#include "engine/assets/model_import_internal.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "lib/image/image.h"
#include "lib/ktx/ktx.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

// Turns encoded pictures into RGBA8 KTX mip chains and builds the texture blobs that describe
// them. An image passes through fixed stages: model_import_size_image settles the dimensions,
// model_import_reserve_image allocates the KTX memory and its mip offsets, and decoding fills the
// levels. Decoding is itself split into begin, bands and end, so that several lanes can share one
// picture; model_import_decode_round coordinates them with barriers, while
// model_import_decode_image runs the same stages alone. ModelImportImage carries the state from
// stage to stage, including the decoded pixels between begin and end.
#define ACH "assets"

namespace {

// The sRGB curve for a 16-bit linear value, giving 0 to 1; the exponent is 1 / 2.4.
f64 linear_to_srgb_t(u32 i) {
  const f64 t = i / 65535.0;
  return t <= 0.0031308 ? 12.92 * t : 1.055 * pow(t, 0.41666666) - 0.055;
}

// Rounds to nearest by adding a half before truncation. White reaches about 255.5, hence the upper
// clamp.
u8 linear_to_srgb_entry(u32 i) {
  f64 v = linear_to_srgb_t(i) * 255.0 + 0.5;
  v = v < 0 ? 0 : (v > 255 ? 255 : v);
  return (u8)v;
}

// Fills entries [from, to) of a stretch where the entry never decreases: each run of equal bytes
// costs a binary search for its end (about 16 powers) instead of a power per entry, so the 65,536
// entries take a few thousand powers.
void fill_rising(u8* table, u32 from, u32 to) {
  u32 at = from;
  while (at < to) {
    const u8 b = linear_to_srgb_entry(at);
    u32 lo = at + 1, hi = to;  // the run's end: the first entry above b
    while (lo < hi) {
      const u32 mid = lo + (hi - lo) / 2;
      if (linear_to_srgb_entry(mid) > b) hi = mid;
      else lo = mid + 1;
    }
    // The search starts one past at, so a run holds at least one entry and the outer loop always
    // advances.
    memset(table + at, b, lo - at);
    at = lo;
  }
}

}  // namespace

void model_import_color_tables_build(ModelImportColorTables* tables) {
  for (u32 i = 0; i < 256; ++i) {
    f64 t = i / 255.0;
    tables->srgb_to_linear[i] = (f32)(t <= 0.04045 ? t / 12.92 : pow((t + 0.055) / 1.055, 2.4));
  }
  // The linear segment and the power curve each rise; they are filled apart, so the search never
  // spans the seam where the two meet.
  u32 seam = 0;
  while (seam < 65536 && seam / 65535.0 <= 0.0031308) ++seam;
  // The seam comes out at 206, because 205 / 65535 is about 0.003128 and 206 / 65535 about
  // 0.003143.
  fill_rising(tables->linear_to_srgb, 0, seam);
  fill_rising(tables->linear_to_srgb, seam, 65536);
}

// Works from the probed header alone, without decoding. The image is cleared first, so on failure
// it holds no stale state, and flags such as skip must be set after this call.
bool model_import_size_image(ModelImportImage* image, const ModelImportImageSource* source, u32 usage,
                             u32 max_size, const char* name) {
  memset(image, 0, sizeof(*image));
  if (!source->bytes || !source->size) {
    LOG_ERROR(ACH, "glTF import: image '%' has no bytes", name);
    return false;
  }
  ImageInfo info = {};
  if (!image_probe(source->bytes, source->size, 0, &info)) {
    LOG_ERROR(ACH, "glTF import: image '%' cannot be read: %", name, info.error ? info.error : "unknown");
    return false;
  }
  // The probed size is checked before anything is decoded or reserved: a picture the decoder
  // would refuse, or whose mips would not fit a KTX file, never costs its full-size memory.
  if (info.width == 0 || info.height == 0 || (u64)info.width * info.height > IMAGE_MAX_PIXELS) {
    LOG_ERROR(ACH, "image '%' is too large", name);
    return false;
  }
  // Sides stop shrinking at 1, so a limit of 0 would keep the loop below running forever.
  if (max_size == 0) max_size = 1;
  image->width = info.width;
  image->height = info.height;
  u32 w = info.width, h = info.height;
  // Both sides are halved together until the larger fits. For 5000 x 3000 and a limit of 2048 this
  // gives 2500 x 1500, then 1250 x 750, with two levels skipped; the stored chain then has 11
  // mips.
  while (w > max_size || h > max_size) {
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
    image->levels_skipped++;
  }
  image->level_width = w;
  image->level_height = h;
  u32 mips = 1;
  while (w > 1 || h > 1) {
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
    mips++;
  }
  image->mip_count = mips;
  image->srgb = usage == MODEL_IMAGE_COLOR;
  // Normal maps are not scanned, so their alpha flags stay 0.
  image->scan_alpha = usage != MODEL_IMAGE_NORMAL;
  image->ktx_size = ktx_rgba8_size(image->level_width, image->level_height, mips);
  if (image->ktx_size == 0) {
    LOG_ERROR(ACH, "image '%' is too large", name);
    return false;
  }
  return true;
}

// Needs the sizes from model_import_size_image, and must come before decoding, which writes
// through ktx and mip_offsets.
bool model_import_reserve_image(ModelImportImage* image, Allocator* allocator) {
  image->ktx = (u8*)allocator->alloc(allocator->ctx, image->ktx_size, 16, 0);
  if (!image->ktx) return false;
  ktx_write_rgba8_header(image->ktx, image->level_width, image->level_height, image->mip_count, image->srgb != 0,
                         image->mip_offsets);
  return true;
}

// Averages 2 x 2 blocks for output rows row_begin up to but not including row_end. Each output row
// is written independently, so lanes can work on separate ranges of one level. A side of 1 reads
// its single row or column twice; an odd side drops its last one, so width 5 gives 2.
void image_downsample_rgba8_rows(const u8* in, u32 width, u32 height, u8* out, u32 row_begin, u32 row_end,
                                 const ModelImportColorTables* tables) {
  u32 ow = width > 1 ? width / 2 : 1;
  for (u32 y = row_begin; y < row_end; ++y) {
    u32 y0 = 2 * y < height ? 2 * y : height - 1;
    u32 y1 = 2 * y + 1 < height ? 2 * y + 1 : height - 1;
    const u8* r0 = in + (u64)y0 * width * 4;
    const u8* r1 = in + (u64)y1 * width * 4;
    u8* o = out + (u64)y * ow * 4;
    for (u32 x = 0; x < ow; ++x) {
      u32 x0 = (2 * x < width ? 2 * x : width - 1) * 4;
      u32 x1 = (2 * x + 1 < width ? 2 * x + 1 : width - 1) * 4;
      const u8 *a = r0 + x0, *b = r0 + x1, *c = r1 + x0, *d = r1 + x1;
      if (tables) {
        const f32* lin = tables->srgb_to_linear;
        for (u32 k = 0; k < 3; ++k) {
          f32 s = lin[a[k]] + lin[b[k]] + lin[c[k]] + lin[d[k]];
          // The sum of four linear values runs from 0 to 4, and 16383.75 is 65535 / 4, so this is
          // the average as a table index. Two black and two white pixels give 32768 and the byte
          // 188, where averaging the bytes directly would give 128.
          u32 idx = (u32)(s * 16383.75f + 0.5f);
          o[x * 4 + k] = tables->linear_to_srgb[idx > 65535 ? 65535 : idx];
        }
      } else {
        for (u32 k = 0; k < 3; ++k) o[x * 4 + k] = (u8)((a[k] + b[k] + c[k] + d[k] + 2) / 4);
      }
      // Alpha is not sRGB coded, so it is averaged directly even when the colours go through the
      // tables.
      o[x * 4 + 3] = (u8)((a[3] + b[3] + c[3] + d[3] + 2) / 4);
    }
  }
}

void image_downsample_rgba8(const u8* in, u32 width, u32 height, u8* out, const ModelImportColorTables* tables) {
  image_downsample_rgba8_rows(in, width, height, out, 0, height > 1 ? height / 2 : 1, tables);
}

// Integer part and 16-bit fraction of the source position of destination index i (16.16).
static inline void merge_position(u32 i, u32 dst, u32 src, u32* index, u32* next, u32* frac) {
  // Pixel centres are aligned: the position is (i + 0.5) * src / dst - 0.5 in 16.16. Going from 2
  // source pixels to 4, index 1 gives 16384, a quarter of the way from pixel 0 to pixel 1, and
  // index 0 gives a negative value that is clamped to 0.
  i64 p = (i64)src * (2 * (i64)i + 1) * 65536 / (2 * (i64)dst) - 32768;
  if (p < 0) p = 0;
  u32 ip = (u32)(p >> 16);
  if (ip >= src) ip = src - 1;
  *index = ip;
  *next = ip + 1 < src ? ip + 1 : ip;
  *frac = (u32)(p & 0xFFFF);
}

// Replaces the red byte of every dst pixel with the red of another picture, resampled bilinearly
// if the sizes differ. The other three channels are left alone.
void image_merge_red_channel(u8* dst, u32 width, u32 height, const u8* in, u32 in_width, u32 in_height) {
  if (width == in_width && height == in_height) {
    for (u64 i = 0, n = (u64)width * height; i < n; ++i) dst[i * 4] = in[i * 4];
    return;
  }
  for (u32 y = 0; y < height; ++y) {
    u32 y0, y1, fy;
    merge_position(y, height, in_height, &y0, &y1, &fy);
    u64 wy0 = 65536 - fy;
    const u8* r0 = in + (u64)y0 * in_width * 4;
    const u8* r1 = in + (u64)y1 * in_width * 4;
    for (u32 x = 0; x < width; ++x) {
      u32 x0, x1, fx;
      merge_position(x, width, in_width, &x0, &x1, &fx);
      u64 wx0 = 65536 - fx;
      u64 top = r0[x0 * 4] * wx0 + r0[x1 * 4] * (u64)fx;
      u64 bottom = r1[x0 * 4] * wx0 + r1[x1 * 4] * (u64)fx;
      // The horizontal and vertical weights each sum to 65536, so the result is scaled by 2^32;
      // adding 2^31 first rounds it to nearest.
      u64 v = (wy0 * top + fy * bottom + ((u64)1 << 31)) >> 32;
      dst[((u64)y * width + x) * 4] = (u8)(v > 255 ? 255 : v);
    }
  }
}

void image_scan_alpha(const u8* pixels, u64 pixel_count, u32* out_has_alpha, u32* out_has_alpha_cutoff) {
  u32 has_alpha = 0;
  for (u64 i = 0; i < pixel_count; ++i) {
    u8 a = pixels[i * 4 + 3];
    // One pixel below 128 settles both flags, so the rest need not be read. Values from 128 to 254
    // set has_alpha alone.
    if (a < 128) {
      *out_has_alpha = 1;
      *out_has_alpha_cutoff = 1;
      return;
    }
    if (a < 255) has_alpha = 1;
  }
  *out_has_alpha = has_alpha;
  *out_has_alpha_cutoff = 0;
}

static u8* decode_checked(const u8* bytes, u32 size, u32 width, u32 height, ImageInfo* info) {
  u8* pixels = image_decode(bytes, size, nullptr, info);
  if (!pixels) {
    LOG_ERROR(ACH, "glTF import: image decode failed: %", info->error ? info->error : "unknown");
    return nullptr;
  }
  // The KTX memory was sized from the probed dimensions, so a picture that decodes to another size
  // would not match it. A width of 0 means the caller accepts whatever size comes out.
  if (width && (info->width != width || info->height != height)) {
    LOG_ERROR(ACH, "glTF import: image decoded to %x% but probed %x%", info->width, info->height, width, height);
    image_free(pixels, info);
    return nullptr;
  }
  return pixels;
}

// Mips 1..MODEL_IMAGE_BAND_LEVELS are built in bands of 2^levels rows of mip 0: below a level of
// height 2 or more, output row y reads rows 2y and 2y + 1 only, so a band's rows of every level it
// builds come from its own rows of the level above.
enum : u32 { MODEL_IMAGE_BAND_LEVELS = 6 };

static inline u32 half(u32 v) { return v > 1 ? v / 2 : 1; }

// First stage, run by one lane per image: decodes, fixes the channels and sets up the bands. The
// band count stays 0 on skip or failure, so the band stage then has nothing to do for this image.
bool model_import_decode_begin(ModelImportImage* image, const ModelImportImageSource* source,
                               const ModelImportColorTables* tables) {
  image->pixels = nullptr;
  image->band_count = 0;
  image->band_levels = 0;
  image->failed = 0;
  if (image->skip) {
    image->decoded = 1;
    return true;
  }
  ImageInfo info = {};
  u8* pixels = decode_checked(source->bytes, source->size, image->width, image->height, &info);
  if (!pixels) {
    image->failed = 1;
    return false;
  }
  u64 count = (u64)image->width * image->height;
  // Packed pictures take red from the occlusion picture if there is one. Otherwise they keep their
  // own red, with green forced to 0 and blue to 255. Alpha becomes 255 before any scan, so they
  // report no transparency.
  if (source->packed) {
    if (source->occlusion) {
      ImageInfo occ_info = {};
      u8* occ = decode_checked(source->occlusion, source->occlusion_size, 0, 0, &occ_info);
      if (!occ) {
        image_free(pixels, &info);
        image->failed = 1;
        return false;
      }
      image_merge_red_channel(pixels, image->width, image->height, occ, occ_info.width, occ_info.height);
      image_free(occ, &occ_info);
    } else {
      for (u64 i = 0; i < count; ++i) {
        pixels[i * 4 + 1] = 0;
        pixels[i * 4 + 2] = 255;
      }
    }
    for (u64 i = 0; i < count; ++i) pixels[i * 4 + 3] = 255;
  }
  image->has_alpha = 0;
  image->has_alpha_cutoff = 0;
  if (image->levels_skipped) {
    // Halvings above the largest size: mip 0 is written here and the whole picture scanned.
    if (image->scan_alpha) image_scan_alpha(pixels, count, &image->has_alpha, &image->has_alpha_cutoff);
    const ModelImportColorTables* t = image->srgb ? tables : nullptr;
    u8* mip0 = image->ktx + image->mip_offsets[0];
    ImportScratch scratch;
    Allocator* temp = import_scratch_begin(&scratch, nullptr);
    const u8* cur = pixels;
    u32 w = image->width, h = image->height;
    for (u32 i = 0; i < image->levels_skipped; ++i) {
      u32 nw = half(w), nh = half(h);
      // Intermediate sizes live in scratch memory, and the last halving writes straight into the
      // KTX file.
      u8* next = i + 1 == image->levels_skipped ? mip0 : import_alloc<u8>(temp, (u64)nw * nh * 4, false);
      image_downsample_rgba8(cur, w, h, next, t);
      cur = next;
      w = nw;
      h = nh;
    }
    import_scratch_end(&scratch);
    // image->pixels stays null on this path, which tells the band stage that mip 0 is already in
    // place.
    image_free(pixels, &info);
  } else {
    // The image owns the decoded pixels from here until model_import_decode_end frees them.
    image->pixels = pixels;
    image->pixel_info = info;
  }
  // A chain of 11 mips gets 6 band levels, hence 64 rows a band, and a height of 750 needs 12
  // bands, the last one covering rows 704 to 749.
  image->band_levels = image->mip_count - 1 < MODEL_IMAGE_BAND_LEVELS ? image->mip_count - 1 : MODEL_IMAGE_BAND_LEVELS;
  const u32 rows = 1u << image->band_levels;
  image->band_count = (image->level_height + rows - 1) / rows;
  return true;
}

// Builds one band's rows of mip 0 and of each band level. Bands of an image write separate rows,
// so they may run on different lanes and in any order once the begin stage is done.
void model_import_decode_band(ModelImportImage* image, u32 band, const ModelImportColorTables* tables) {
  if (band >= image->band_count) return;
  const u32 rows = 1u << image->band_levels;
  const u32 y0 = band * rows;
  // The check above ensures y0 is below the height, so the subtraction cannot wrap.
  const u32 y1 = image->level_height - y0 < rows ? image->level_height : y0 + rows;
  u32 w = image->level_width, h = image->level_height;
  if (image->pixels) {
    const u64 row_bytes = (u64)w * 4;
    memcpy(image->ktx + image->mip_offsets[0] + y0 * row_bytes, image->pixels + y0 * row_bytes, (y1 - y0) * row_bytes);
    if (image->scan_alpha) {
      u32 has_alpha = 0, cutoff = 0;
      image_scan_alpha(image->pixels + y0 * row_bytes, (u64)(y1 - y0) * w, &has_alpha, &cutoff);
      // Lanes working on other bands may set the same flag at the same moment. Flags only go from
      // 0 to 1 here, so the order of the updates does not matter.
      if (has_alpha) __atomic_fetch_or(&image->has_alpha, 1u, __ATOMIC_RELAXED);
      if (cutoff) __atomic_fetch_or(&image->has_alpha_cutoff, 1u, __ATOMIC_RELAXED);
    }
  }
  const ModelImportColorTables* t = image->srgb ? tables : nullptr;
  // Levels go from large to small because each reads the rows this band has just written one level
  // up.
  for (u32 m = 1; m <= image->band_levels; ++m) {
    const u32 nh = half(h);
    const u32 begin = y0 >> m;
    // The last band can run past a level's end, so its range is clamped and may be empty. With
    // height 750, band 11 covers rows 352 to 374 of mip 1 but none of mip 6, which has only 11
    // rows.
    const u32 end = (y0 + rows) >> m < nh ? (y0 + rows) >> m : nh;
    if (begin < end)
      image_downsample_rgba8_rows(image->ktx + image->mip_offsets[m - 1], w, h, image->ktx + image->mip_offsets[m],
                                  begin, end, t);
    w = half(w);
    h = nh;
  }
}

// Last stage, to be run once all bands of the image are finished: the levels left over read rows
// from several bands, and the pixels freed here are still read by the band stage.
void model_import_decode_end(ModelImportImage* image, const ModelImportColorTables* tables) {
  if (image->skip || image->failed || image->decoded) return;
  if (image->pixels) {
    image_free(image->pixels, &image->pixel_info);
    image->pixels = nullptr;
  }
  const ModelImportColorTables* t = image->srgb ? tables : nullptr;
  u32 w = image->level_width, h = image->level_height;
  for (u32 m = 1; m < image->mip_count; ++m) {
    if (m > image->band_levels)
      image_downsample_rgba8(image->ktx + image->mip_offsets[m - 1], w, h, image->ktx + image->mip_offsets[m], t);
    // The size is halved for band-built levels too, so that w and h match level m - 1 when the
    // first remaining level is built.
    w = half(w);
    h = half(h);
  }
  image->decoded = 1;
}

bool model_import_decode_image(ModelImportImage* image, const ModelImportImageSource* source,
                               const ModelImportColorTables* tables) {
  if (!model_import_decode_begin(image, source, tables)) return false;
  for (u32 b = 0; b < image->band_count; ++b) model_import_decode_band(image, b, tables);
  model_import_decode_end(image, tables);
  return true;
}

// Called by every lane of the group with the same round. Each lane begins and ends the image at
// first + its lane number, and between the two barriers all lanes share the bands of all these
// images. The result covers only the lane's own image; a failure on another lane shows in that
// image's failed flag.
bool model_import_decode_round(const ModelImportDecodeRound* round) {
  ThreadContext* ctx = tctx_get();
  const u32 lane = ctx ? ctx->group_lane : 0;
  const u32 lanes = ctx && ctx->group_lanes ? ctx->group_lanes : 1;
  const u32 mine = round->first + lane;
  ModelImportImage* own = mine < round->count ? &round->images[mine] : nullptr;
  bool ok = true;
  if (own) ok = model_import_decode_begin(own, &round->sources[mine], round->tables);
  // Lanes without an image of their own still take part, since the barrier waits for the whole
  // group.
  if (ctx && lanes > 1) lane_sync(ctx);
  // Every lane counts the same bands: the images' band counts were set before the barrier.
  const u32 last = round->first + lanes < round->count ? round->first + lanes : round->count;
  u32 total = 0;
  for (u32 i = round->first; i < last; ++i) total += round->images[i].band_count;
  LaneClaim claim;
  lane_claim_begin(&claim, round->cursor, round->pass, total, 1);
  LaneRange range;
  u32 image = round->first, image_start = 0;
  while (lane_claim_next(&claim, &range)) {
    for (u32 item = range.begin; item < range.end; ++item) {
      // Items number the bands of all images in a row. With band counts 12, 0 and 4, item 13 is
      // band 1 of the third image, and the walk steps over the failed one. An item before the
      // current image restarts the walk.
      if (item < image_start) image = round->first, image_start = 0;
      while (item >= image_start + round->images[image].band_count) image_start += round->images[image++].band_count;
      model_import_decode_band(&round->images[image], item - image_start, round->tables);
    }
  }
  // Another lane may still be working on a band of this lane's image, so its pixels cannot be
  // freed before everyone is through.
  if (ctx && lanes > 1) lane_sync(ctx);
  if (own) model_import_decode_end(own, round->tables);
  return ok;
}

bool gltf_import_build_texture(const GltfDocument* doc, u32 image_index, const char* name, u32 usage,
                               const char* prefix, u32 has_alpha, u32 has_alpha_cutoff, u32 skip,
                               Allocator* allocator, ModelImportTexture* out) {
  const GltfImage* img = &doc->images[image_index];
  // Only data that is present but unrecognized is refused here; an image without bytes passes this
  // check.
  if (img->data && img->size && image_detect_format(img->data, img->size) == 0) {
    LOG_ERROR(ACH, "glTF import: image '%' is not PNG, JPEG or WebP", name);
    return false;
  }
  u64 name_len = strlen(name), prefix_len = strlen(prefix);
  ImportScratch scratch;
  Allocator* temp = import_scratch_begin(&scratch, allocator);
  // Room for the leading slash, both parts and the terminator, which the copy of name brings
  // along.
  char* path = import_alloc<char>(temp, 1 + prefix_len + name_len + 1);
  path[0] = '/';
  memcpy(path + 1, prefix, prefix_len);
  memcpy(path + 1 + prefix_len, name, name_len + 1);
  u32 path_len = (u32)(1 + prefix_len + name_len);

  BlobBuilder b;
  blob_builder_begin(&b, allocator_get_arena(temp));
  TextureBlobAsset* t = (TextureBlobAsset*)blob_builder_alloc(&b, sizeof(TextureBlobAsset), 8);
  blob_builder_string(&b, &t->image.path, path, path_len);
  // Pads the blob to a multiple of 4 bytes after the path string: a size of 45 gets 3 more.
  if (b.size % 4) blob_builder_alloc(&b, 4 - b.size % 4, 1);
  t->image.type_size = 1;
  t->image.typehash = reflect_typehash("u8");
  t->format = TEX_FORMAT_RGBA8;
  // Must stay the same test as in model_import_size_image, so that the blob and the KTX header
  // agree on the colour space.
  t->is_srgb = usage == MODEL_IMAGE_COLOR;
  t->has_alpha = has_alpha;
  t->has_alpha_cutoff = has_alpha_cutoff;
  // Comes after the last allocation, because the header records the final size.
  blob_header_fill(&t->header, "TextureBlobAsset", b.size);
  void* blob = blob_builder_finish(&b, allocator);
  // Read before the builder is closed. The blob itself is requested from the caller's allocator
  // because it is used after the scratch memory is gone.
  u32 blob_size = b.size;
  blob_builder_end(&b);
  import_scratch_end(&scratch);
  if (!blob) {
    LOG_ERROR(ACH, "model import: a texture could not be built");
    return false;
  }
  // out is not touched until the blob exists, so a failed call leaves it as it was.
  memset(out, 0, sizeof(*out));
  out->name = import_alloc<char>(allocator, name_len + 1);
  memcpy(out->name, name, name_len + 1);
  out->usage = usage;
  out->has_alpha = has_alpha;
  out->has_alpha_cutoff = has_alpha_cutoff;
  // Points at the document's encoded bytes without copying them, so the document has to outlive
  // this texture entry.
  out->bytes = img->data;
  out->size = img->size;
  out->blob = blob;
  out->blob_size = blob_size;
  out->skip = skip;
  return true;
}
