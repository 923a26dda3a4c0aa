// The image decoding entry: format detection, the per-format drivers with their working sets,
// EXIF orientation and vertical flip, the probe, the per-thread build selection and the public
// faces of the inflate.
#include <string.h>

#include "lib/image/image_webp.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/system/os_system.h"

// ---------------------------------------------------------------------------------------------
// Build selection

// The calling thread's cached CPU level: 0 = not read yet, else os_cpu_level() + 1.
static thread_local u8 image_cpu_level_cache;

u32 image_thread_level(void) {
  if (image_cpu_level_cache == 0) image_cpu_level_cache = (u8)(os_cpu_level() + 1);
  u32 cached = image_cpu_level_cache;
  return cached == 3 ? 2 : cached == 2 ? 1 : 0;
}

const ImageLevelOps* image_level_ops(u32 level) {
  if (level == 0) return &image_ops_sse42;
  if (level == 1) return &image_ops_avx;
  return &image_ops_avx2;
}

static const ImageLevelOps* thread_ops(void) { return image_level_ops(image_thread_level()); }

// ---------------------------------------------------------------------------------------------
// Kept decode memory. Each thread keeps one working-set mapping, reused by every decode on it
// and replaced by a larger one when an image needs more, and a few released pixel buffers that
// the next decodes of a size they hold take instead of fresh pages. Mapping and unmapping pages
// (and the kernel zeroing them) on every call cost more than decoding a small image. Past the
// keep limits, memory goes back to the OS at once.

// Working sets up to this size stay mapped after their decode (a 12 MP progressive JPEG asks for
// about 110 MiB; only the pages a decode touched are resident).
static constexpr u64 IMAGE_KEEP_WORKING_SET = (u64)256 << 20;
// Released pixel buffers kept per thread, and the bytes they may hold together.
static constexpr u32 IMAGE_KEEP_PIXEL_SLOTS = 4;
static constexpr u64 IMAGE_KEEP_PIXEL_BYTES = (u64)64 << 20;
// Every working set is at least this large, so small images share one mapping.
static constexpr u64 IMAGE_MIN_WORKING_SET = (u64)1 << 20;

struct ImageThreadMemory {
  u8* working;  // the working-set mapping, or null
  u64 working_size;
  void* pixels[IMAGE_KEEP_PIXEL_SLOTS];  // kept pixel buffers (whole mappings), or null
  u64 pixel_size[IMAGE_KEEP_PIXEL_SLOTS];
  u64 pixel_kept;  // the sum of pixel_size
  u32 closed;      // set at thread exit: nothing more is kept
  ~ImageThreadMemory() {
    image_thread_release();
    closed = 1;
  }
};
static thread_local ImageThreadMemory image_memory;

void image_thread_release(void) {
  ImageThreadMemory* m = &image_memory;
  if (m->working) os_mem_free(m->working, m->working_size);
  m->working = nullptr;
  m->working_size = 0;
  for (u32 i = 0; i < IMAGE_KEEP_PIXEL_SLOTS; i++) {
    if (m->pixels[i]) os_mem_free(m->pixels[i], m->pixel_size[i]);
    m->pixels[i] = nullptr;
    m->pixel_size[i] = 0;
  }
  m->pixel_kept = 0;
  webp_arena_cache_release();
}

u64 image_thread_kept_bytes(void) {
  return image_memory.working_size + image_memory.pixel_kept + webp_arena_cache_bytes();
}

// The thread's working set of at least size bytes (contents left from earlier decodes), or null
// when the pages cannot be had.
static u8* working_take(u64 size) {
  ImageThreadMemory* m = &image_memory;
  if (m->working && m->working_size >= size) return m->working;
  if (m->working) os_mem_free(m->working, m->working_size);
  u64 want = size < IMAGE_MIN_WORKING_SET ? IMAGE_MIN_WORKING_SET : size;
  m->working = (u8*)os_mem_alloc(want);
  m->working_size = m->working ? want : 0;
  return m->working;
}

// Called after each decode: a working set above the keep limit goes back to the OS.
static void working_done(void) {
  ImageThreadMemory* m = &image_memory;
  if (m->working && (m->working_size > IMAGE_KEEP_WORKING_SET || m->closed)) {
    os_mem_free(m->working, m->working_size);
    m->working = nullptr;
    m->working_size = 0;
  }
}

// A pixel buffer of at least size bytes: a kept one of that size in pages, else fresh pages.
static u8* pixels_take(u64 size) {
  ImageThreadMemory* m = &image_memory;
  u64 page = os_page_size();
  u64 rounded = (size + page - 1) / page * page;
  for (u32 i = 0; i < IMAGE_KEEP_PIXEL_SLOTS; i++) {
    if (m->pixels[i] && m->pixel_size[i] == rounded) {
      void* p = m->pixels[i];
      m->pixels[i] = nullptr;
      m->pixel_kept -= m->pixel_size[i];
      m->pixel_size[i] = 0;
      return (u8*)p;
    }
  }
  return (u8*)os_mem_alloc(size);
}

// Keeps a released pixel buffer of size bytes for the next decode, or unmaps it. Every kept
// buffer is a whole mapping of at least its recorded size, released whole by os_mem_free.
static void pixels_give(void* pixels, u64 size) {
  ImageThreadMemory* m = &image_memory;
  u64 page = os_page_size();
  u64 rounded = (size + page - 1) / page * page;
  if (!m->closed && rounded > 0 && rounded <= IMAGE_KEEP_PIXEL_BYTES) {
    // Room is made by dropping the oldest kept buffers (lowest slots first).
    for (u32 i = 0; i < IMAGE_KEEP_PIXEL_SLOTS && m->pixel_kept + rounded > IMAGE_KEEP_PIXEL_BYTES; i++) {
      if (!m->pixels[i]) continue;
      os_mem_free(m->pixels[i], m->pixel_size[i]);
      m->pixel_kept -= m->pixel_size[i];
      m->pixels[i] = nullptr;
      m->pixel_size[i] = 0;
    }
    u32 slot = IMAGE_KEEP_PIXEL_SLOTS;
    for (u32 i = 0; i < IMAGE_KEEP_PIXEL_SLOTS; i++)
      if (!m->pixels[i]) slot = i;
    if (slot == IMAGE_KEEP_PIXEL_SLOTS) {
      os_mem_free(m->pixels[0], m->pixel_size[0]);
      m->pixel_kept -= m->pixel_size[0];
      for (u32 i = 1; i < IMAGE_KEEP_PIXEL_SLOTS; i++) {
        m->pixels[i - 1] = m->pixels[i];
        m->pixel_size[i - 1] = m->pixel_size[i];
      }
      slot = IMAGE_KEEP_PIXEL_SLOTS - 1;
    }
    m->pixels[slot] = pixels;
    m->pixel_size[slot] = rounded;
    m->pixel_kept += rounded;
    return;
  }
  os_mem_free(pixels, size);
}

// ---------------------------------------------------------------------------------------------
// Detection and small helpers

ImageFormat image_detect_format(const void* data_in, u64 size) {
  const u8* d = (const u8*)data_in;
  if (!d || size < 2) return IMAGE_FORMAT_UNKNOWN;
  static const u8 sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (size >= 8 && memcmp(d, sig, 8) == 0) return IMAGE_FORMAT_PNG;
  if (size >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return IMAGE_FORMAT_JPEG;
  if (size >= 12 && d[0] == 'R') {
    if (memcmp(d, "RIFF", 4) == 0 && memcmp(d + 8, "WEBP", 4) == 0) return IMAGE_FORMAT_WEBP;
    return IMAGE_FORMAT_UNKNOWN;
  }
  if (d[0] == '#' && d[1] == '?') return IMAGE_FORMAT_HDR;
  return IMAGE_FORMAT_UNKNOWN;
}

const char* image_format_extension(i32 format) {
  switch (format) {
    case IMAGE_FORMAT_PNG: return ".png";
    case IMAGE_FORMAT_JPEG: return ".jpg";
    case IMAGE_FORMAT_WEBP: return ".webp";
    case IMAGE_FORMAT_HDR: return ".hdr";
    default: return nullptr;
  }
}

u64 image_pixel_bytes(const ImageInfo* info) {
  return (u64)info->width * info->height * (info->format == IMAGE_FORMAT_HDR ? 16 : 4);
}

void image_free(void* pixels, const ImageInfo* info) {
  if (!pixels) return;
  pixels_give(pixels, image_pixel_bytes(info));
}

u32 image_exif_orientation(const void* tiff_in, u64 size) {
  const u8* t = (const u8*)tiff_in;
  if (!t || size < 8) return 0;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') le = true;
  else if (t[0] == 'M' && t[1] == 'M') le = false;
  else return 0;
  auto r16 = [&](u64 o) -> u32 { return le ? (u32)t[o] | (u32)t[o + 1] << 8 : (u32)t[o] << 8 | t[o + 1]; };
  auto r32 = [&](u64 o) -> u32 { return le ? r16(o) | r16(o + 2) << 16 : r16(o) << 16 | r16(o + 2); };
  if (r16(2) != 42) return 0;
  u64 dir = r32(4);
  if (dir > size || size - dir < 2) return 0;
  u32 count = r16(dir);
  u64 e = dir + 2;
  for (u32 i = 0; i < count && e <= size && size - e >= 12; i++, e += 12) {
    if (r16(e) == 0x0112 && r16(e + 2) == 3 && r32(e + 4) == 1) {
      u32 v = r16(e + 8);
      return v >= 1 && v <= 8 ? v : 0;
    }
  }
  return 0;
}

void image_orient_pixels(const u8* in, u32 w, u32 h, u32 orientation, u8* out) {
  bool swap = orientation >= 5 && orientation <= 8;
  u32 ow = swap ? h : w, oh = swap ? w : h;
  for (u32 i = 0; i < oh; i++) {
    for (u32 j = 0; j < ow; j++) {
      u64 r, c;
      switch (orientation) {
        case 2: r = i, c = w - 1 - j; break;
        case 3: r = h - 1 - i, c = w - 1 - j; break;
        case 4: r = h - 1 - i, c = j; break;
        case 5: r = j, c = i; break;
        case 6: r = h - 1 - j, c = i; break;
        case 7: r = h - 1 - j, c = w - 1 - i; break;
        case 8: r = j, c = w - 1 - i; break;
        default: r = i, c = j; break;
      }
      memcpy(out + ((u64)i * ow + j) * 4, in + (r * w + c) * 4, 4);
    }
  }
}

u8* image_apply_orientation(u8* pixels, const ImageDecodeOptions* options, ImageInfo* info) {
  if (!options || !options->apply_orientation || info->orientation == 1) return pixels;
  u64 bytes = (u64)info->width * info->height * 4;
  u8* out = pixels_take(bytes);
  if (!out) {
    pixels_give(pixels, bytes);
    info->error = "image: out of memory for the oriented image";
    return nullptr;
  }
  image_orient_pixels(pixels, info->width, info->height, info->orientation, out);
  pixels_give(pixels, bytes);
  if (info->orientation >= 5 && info->orientation <= 8) {
    u32 t = info->width;
    info->width = info->height;
    info->height = t;
  }
  return out;
}

void image_flip_vertical(u8* pixels, u32 width, u32 height) {
  u64 row = (u64)width * 4;
  if (height < 2 || row == 0) return;
  u8* tmp = working_take(row);
  if (!tmp) return;
  for (u32 k = 0; k < height / 2; k++) {
    u8* a = pixels + k * row;
    u8* b = pixels + (u64)(height - 1 - k) * row;
    memcpy(tmp, a, row);
    memcpy(a, b, row);
    memcpy(b, tmp, row);
  }
  working_done();
}

static void info_reset(ImageInfo* info, ImageFormat format) {
  *info = ImageInfo{};
  info->format = format;
  info->orientation = 1;
}

// ---------------------------------------------------------------------------------------------
// The decode set-up PNG and JPEG share

// Sets the error a refused decode reports; null for the caller to return.
static u8* image_refuse(ImageInfo* info, const char* error) {
  info->error = error;
  return nullptr;
}

struct ImageDecodeSetup {
  const char* arena_name;
  const char* no_pixels;       // the error when the pixel buffer cannot be had
  const char* no_working_set;  // the error when the working set cannot be had
};

// The input of one decode, and the probed header of its codec (the other is null).
struct ImageDecodeCall {
  const void* data;
  u64 size;
  PngInfo* png;
  JpegInfo* jpeg;
};

// The codec's decode into `pixels` with the working set's allocator; false with *error set.
static bool image_decode_call(const ImageDecodeCall* c, u8* pixels, Allocator* allocator, const char** error) {
  if (c->png) return thread_ops()->png_decode_rgba8(c->data, c->size, c->png, pixels, allocator, error);
  return thread_ops()->jpeg_decode_rgba(c->data, c->size, pixels, allocator, c->jpeg, error);
}

// Takes the pixel buffer and the working set (as an arena), runs the decode and gives back what a
// failure leaves. Null with info->error set (to the decode's *error when it fails) on failure.
static u8* image_decode_in_working_set(const ImageDecodeSetup* setup, u64 bytes, u64 ws_size,
                                       const ImageDecodeCall* call, const char** error, ImageInfo* info) {
  u8* pixels = pixels_take(bytes);
  if (!pixels) {
    info->error = setup->no_pixels;
    return nullptr;
  }
  void* ws = working_take(ws_size);
  if (!ws) {
    pixels_give(pixels, bytes);
    info->error = setup->no_working_set;
    return nullptr;
  }
  Arena* arena = arena_init_buffer(ws, ws_size, __FILE__, __LINE__);
  arena_set_name(arena, setup->arena_name);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  bool ok = image_decode_call(call, pixels, &alloc, error);
  arena_destroy(arena);
  working_done();
  if (!ok) {
    pixels_give(pixels, bytes);
    info->error = *error;
    return nullptr;
  }
  return pixels;
}

// ---------------------------------------------------------------------------------------------
// PNG

static const char* png_colour_note(const PngInfo* p) {
  if (p->has_cicp && (p->cicp_transfer == 16 || p->cicp_transfer == 18))
    return "png: cICP declares an HDR transfer (PQ/HLG); pixels are used as stored";
  if (p->has_srgb) return nullptr;
  if (p->has_iccp) return "png: embedded ICC profile is not applied; pixels are used as sRGB";
  if (p->has_gamma && !p->has_cicp && (p->gamma < 45000 || p->gamma > 46000))
    return "png: gAMA is not sRGB's 1/2.2 and is not applied; pixels are used as sRGB";
  return nullptr;
}

u8* png_decode(const void* data, u64 size, const ImageDecodeOptions* options, ImageInfo* info) {
  info_reset(info, IMAGE_FORMAT_PNG);
  PngInfo p;
  const char* error = nullptr;
  if (!png_probe(data, size, &p, &error)) return image_refuse(info, error);
  // Sizes in 64 bits, refused before anything is allocated: the pixel budget, then image data
  // that cannot fill the rows even at DEFLATE's largest expansion (1032 to 1).
  u64 pixel_count = (u64)p.width * p.height;
  if (pixel_count > IMAGE_MAX_PIXELS) return image_refuse(info, "png: out of memory for the decoded image");
  if ((u64)p.idat_bytes * 1032 < png_filtered_size(&p))
    return image_refuse(info, "png: image data ends before the last row");
  static const ImageDecodeSetup setup = {"png_decode", "png: out of memory for the decoded image",
                                         "png: out of memory for the decoder's working set"};
  ImageDecodeCall call = {data, size, &p, nullptr};
  u8* pixels = image_decode_in_working_set(&setup, pixel_count * 4, png_working_set_size(&p), &call, &error, info);
  if (!pixels) return nullptr;
  info->width = p.width;
  info->height = p.height;
  info->has_alpha = p.has_alpha ? 1 : 0;
  info->animated = p.animated ? 1 : 0;
  info->orientation = p.orientation;
  info->warning = p.warning ? p.warning : png_colour_note(&p);
  return image_apply_orientation(pixels, options, info);
}

// ---------------------------------------------------------------------------------------------
// JPEG

static bool jpeg_header_pass(const void* data, u64 size, JpegInfo* jinfo, const char** error) {
  void* state = working_take(jpeg_decoder_size());
  if (!state) {
    *error = "jpeg: out of memory for the decoder's working set";
    return false;
  }
  bool ok = jpeg_read_header(data, size, state, jinfo, error);
  working_done();
  return ok;
}

u8* jpeg_decode(const void* data, u64 size, const ImageDecodeOptions* options, ImageInfo* info) {
  info_reset(info, IMAGE_FORMAT_JPEG);
  JpegInfo j;
  const char* error = nullptr;
  if (!jpeg_header_pass(data, size, &j, &error)) return image_refuse(info, error);
  // A sequential scan codes at least 2 bits per block (a DC difference and an end of block):
  // data that cannot hold them is refused before anything is allocated.
  if (!j.progressive && (size - j.first_scan_data) * 8 < 2 * j.blocks)
    return image_refuse(info, "jpeg: entropy data truncated");
  static const ImageDecodeSetup setup = {"jpeg_decode", "jpeg: out of memory for the decoded image",
                                         "jpeg: out of memory for the decoder's working set"};
  JpegInfo full = j;
  ImageDecodeCall call = {data, size, nullptr, &full};
  u8* pixels =
      image_decode_in_working_set(&setup, (u64)j.width * j.height * 4, jpeg_working_set_size(&j), &call, &error, info);
  if (!pixels) return nullptr;
  info->width = j.width;
  info->height = j.height;
  info->orientation = full.orientation;
  return image_apply_orientation(pixels, options, info);
}

// ---------------------------------------------------------------------------------------------
// WebP: features, then the whole file into a pixel buffer by the thread's build.

u8* webp_decode(const void* data, u64 size, ImageInfo* info) {
  info_reset(info, IMAGE_FORMAT_WEBP);
  WebpFeatures f;
  const char* error = nullptr;
  if (!webp_get_features(data, size, &f, &error)) {
    info->error = error;
    return nullptr;
  }
  if (f.has_animation) {
    info->error = "webp: animated WebP is not supported";
    return nullptr;
  }
  u64 bytes = (u64)(u32)f.width * (u32)f.height * 4;
  u8* pixels = pixels_take(bytes);
  if (!pixels) {
    info->error = "webp: out of memory for the decoded image";
    return nullptr;
  }
  WebpOutput output = {};
  output.pixels = pixels;
  output.stride = (u64)(u32)f.width * 4;
  if (!thread_ops()->webp_decode_into((const u8*)data, size, &output, &error)) {
    pixels_give(pixels, bytes);
    info->error = error;
    return nullptr;
  }
  info->width = (u32)f.width;
  info->height = (u32)f.height;
  info->has_alpha = f.has_alpha ? 1 : 0;
  return pixels;
}

// ---------------------------------------------------------------------------------------------
// Entry

u8* image_decode(const void* data, u64 size, const ImageDecodeOptions* options, ImageInfo* info) {
  ImageFormat format = image_detect_format(data, size);
  info_reset(info, format);
  ImageDecodeOptions none = {};
  if (!options) options = &none;
  u8* pixels = nullptr;
  switch (format) {
    case IMAGE_FORMAT_PNG: pixels = png_decode(data, size, options, info); break;
    case IMAGE_FORMAT_JPEG: pixels = jpeg_decode(data, size, options, info); break;
    case IMAGE_FORMAT_WEBP: pixels = webp_decode(data, size, info); break;
    case IMAGE_FORMAT_HDR:
      info->error = "image: Radiance HDR holds float pixels; decode it with image_decode_rgbaf32";
      return nullptr;
    default: info->error = "image: unrecognized format (not PNG, JPEG, WebP or Radiance HDR)"; return nullptr;
  }
  if (pixels && options->flip_vertical) image_flip_vertical(pixels, info->width, info->height);
  return pixels;
}

bool image_probe(const void* data, u64 size, i32 apply_orientation, ImageInfo* info) {
  ImageFormat format = image_detect_format(data, size);
  info_reset(info, format);
  const char* error = nullptr;
  switch (format) {
    case IMAGE_FORMAT_PNG: {
      PngInfo p;
      if (!png_probe(data, size, &p, &error)) break;
      info->width = p.width;
      info->height = p.height;
      info->has_alpha = p.has_alpha ? 1 : 0;
      info->animated = p.animated ? 1 : 0;
      info->orientation = p.orientation;
      info->warning = p.warning ? p.warning : png_colour_note(&p);
      break;
    }
    case IMAGE_FORMAT_JPEG: {
      JpegInfo j;
      if (!jpeg_header_pass(data, size, &j, &error)) break;
      info->width = j.width;
      info->height = j.height;
      info->orientation = j.orientation;
      break;
    }
    case IMAGE_FORMAT_WEBP: {
      WebpFeatures f;
      if (!webp_get_features(data, size, &f, &error)) break;
      info->width = (u32)f.width;
      info->height = (u32)f.height;
      info->has_alpha = f.has_alpha ? 1 : 0;
      info->animated = f.has_animation ? 1 : 0;
      break;
    }
    case IMAGE_FORMAT_HDR: {
      HdrHeader h;
      if (!hdr_parse_header(data, size, &h, &error)) break;
      info->width = h.width;
      info->height = h.height;
      break;
    }
    default: error = "image: unrecognized format (not PNG, JPEG, WebP or Radiance HDR)"; break;
  }
  if (error) {
    info->error = error;
    return false;
  }
  if (apply_orientation && info->orientation >= 5 && info->orientation <= 8) {
    u32 t = info->width;
    info->width = info->height;
    info->height = t;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Inflate, public faces (the calling thread's build)

InflateState* inflate_state_create(const Allocator* allocator) {
  return (InflateState*)allocator->alloc(allocator->ctx, INFLATE_STATE_SIZE, 16, 1);
}

InflateResult inflate_raw(InflateState* state, const void* input, u64 input_size, void* output, u64 capacity,
                          u64* consumed, u64* produced) {
  return thread_ops()->inflate_raw(state, input, input_size, output, capacity, consumed, produced);
}

InflateResult zlib_inflate(InflateState* state, const void* input, u64 input_size, void* output, u64 capacity,
                           u64* consumed, u64* produced) {
  const ImageLevelOps* ops = thread_ops();
  if (produced) *produced = 0;
  const u8* in = (const u8*)input;
  if (input_size < 6) return INFLATE_BAD_DATA;
  u32 header = (u32)in[0] << 8 | in[1];
  if (header % 31 != 0 || (in[0] & 15) != 8 || (in[0] >> 4) > 7 || (in[1] & 0x20)) return INFLATE_BAD_DATA;
  u64 body = 0, made = 0;
  InflateResult r = ops->inflate_raw(state, in + 2, input_size - 6, output, capacity, &body, produced ? &made : nullptr);
  if (produced) *produced = made;
  if (r != INFLATE_OK) return r;
  u64 n = produced ? made : capacity;
  u32 sum = output ? ops->adler32(1, output, n) : 1;
  if (sum != img_load_be32(in + 2 + body)) return INFLATE_BAD_CHECKSUM;
  if (consumed) *consumed = body + 6;
  return INFLATE_OK;
}

u32 adler32(u32 previous, const void* data, u64 size) { return thread_ops()->adler32(previous, data, size); }

u32 adler32_nullable(u32 previous, const void* data, u64 size) { return data ? adler32(previous, data, size) : 1; }

// ---------------------------------------------------------------------------------------------
// Decoding cores, public faces (the calling thread's build)

bool png_decode_rgba8(const void* data, u64 size, PngInfo* info, u8* pixels, const Allocator* allocator,
                      const char** error) {
  return thread_ops()->png_decode_rgba8(data, size, info, pixels, allocator, error);
}

bool jpeg_decode_rgba(const void* data, u64 size, u8* rgba, const Allocator* allocator, JpegInfo* info,
                      const char** message) {
  return thread_ops()->jpeg_decode_rgba(data, size, rgba, allocator, info, message);
}

u64 image_png_encode(const u8* pixels, u32 width, u32 height, u32 stride, u32 level, u8* out, u64 capacity,
                     const Allocator* allocator) {
  return thread_ops()->png_encode_rgba8(pixels, width, height, stride, level, out, capacity, allocator);
}

void png_huffman_default(PngHuffmanTable* table) { img_sse42::png_huffman_default(table); }

void png_huffman_build(PngHuffmanTable* table, const u64* histogram, const Allocator* allocator) {
  img_sse42::png_huffman_build(table, histogram, allocator);
}

bool huffman_limited_lengths(const u64* weights, u32 count, const u8* min_len, const u8* max_len, u8* out,
                             const Allocator* allocator) {
  return img_sse42::huffman_limited_lengths(weights, count, min_len, max_len, out, allocator);
}
