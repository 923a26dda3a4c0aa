// Image decoding beside the peers, at every CPU level: PNG decode beside libpng (a 12 MP
// photo-like RGB image at zlib level 6, an RGBA screenshot-like image, the icon theme's PNGs),
// inflate alone beside zlib and libdeflate, JPEG 12 MP 4:2:0 quality 90 (baseline and
// progressive) beside TurboJPEG, the public image_decode entry on a plain thread beside the same
// peers, and PNG encoding at level 4 beside libpng at zlib levels 1 and 6
// (time and size). Prints the ratios (ours / theirs, speed) first, then runs the
// Google Benchmark cases. QX_BENCH_ENTRY_ONLY=1 stops after the image_decode table,
// QX_BENCH_DECODE_ONLY=1 after the decoding tables, QX_BENCH_PNG_ENCODE_ONLY=1 prints only the
// writer's levels (each a few seconds); QX_BENCH_CASES_ONLY=1 runs only the Google Benchmark
// cases (with --benchmark_filter).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/image/image.h"
#include "os/core/os_core.h"

namespace {

// ---- Inputs -------------------------------------------------------------------------------------

std::vector<u8> photo_rgb(u32 w, u32 h) {
  std::vector<u8> px((size_t)w * h * 3);
  // The fixed seed gives the same pixels on every run, so sizes and times can be compared between
  // runs.
  std::mt19937 rng(1);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u8* p = &px[((size_t)y * w + x) * 3];
      float fx = (float)x / w, fy = (float)y / h;
      // Noise from -4 to 4, shared by the three channels of a pixel. It keeps the smooth gradients
      // from compressing too easily.
      int n = (int)(rng() % 9u) - 4;
      // The block pattern adds hard steps of 20 on top of the gradient. The sum is clamped before
      // the cast because a u8 would wrap around.
      p[0] = (u8)std::min(255, std::max(0, (int)(200 * fx + 30 * fy) + n + (int)((x / 97 + y / 61) % 2) * 20));
      p[1] = (u8)std::min(255, std::max(0, (int)(120 + 100 * fy * fx) + n));
      p[2] = (u8)std::min(255, std::max(0, (int)(60 + 150 * (1 - fy)) + n - (int)((x / 41) % 3) * 10));
    }
  return px;
}

std::vector<u8> screenshot_rgba(u32 w, u32 h) {
  std::vector<u8> px((size_t)w * h * 4);
  std::mt19937 rng(2);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u8* p = &px[((size_t)y * w + x) * 4];
      bool panel = (x / 320 + y / 200) % 3 == 0;
      // Glyph-like marks: 12 of every 20 rows and 6 of every 9 columns may hold ink, the modulo 17
      // test breaks them into strokes, and one cell in five stays blank like a space.
      bool text = (y % 20 < 12) && (x % 9 < 6) && ((x * 7 + y * 13) % 17 < 9) && (x / 9 + y / 20) % 5 != 0;
      u8 base = panel ? 236 : 250;
      u8 v = text ? (u8)(40 + rng() % 30) : base;
      p[0] = v;
      p[1] = v;
      p[2] = panel ? 255 : v;
      // A half-transparent strip along the left and top edges keeps the alpha channel from being
      // constant.
      p[3] = (x < 8 || y < 8) ? 128 : 255;
    }
  return px;
}

// A texture: flat areas of a few colours with soft edges, a fine grain on some, repeated tiles.
std::vector<u8> texture_rgba(u32 w, u32 h) {
  std::vector<u8> px((size_t)w * h * 4);
  std::mt19937 rng(3);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u8* p = &px[((size_t)y * w + x) * 4];
      u32 tx = x % 256, ty = y % 256;
      bool plank = (tx / 64 + ty / 128) % 2 == 0;
      // Ranges from -5 to 7, so the channel values below stay within a u8 without clamping: red,
      // for example, runs from 145 to 157. Areas without grain repeat exactly from tile to tile.
      int grain = plank ? (int)((tx * 7 + ty / 3) % 11) - 5 + (int)(rng() % 3) : 0;
      p[0] = (u8)(plank ? 150 + grain : 60);
      p[1] = (u8)(plank ? 100 + grain : 120);
      p[2] = (u8)(plank ? 60 + grain / 2 : 70);
      p[3] = 255;
    }
  return px;
}

// Receives the output of libpng through the write callback, so that encoding is measured without
// any file access.
struct MemWrite {
  std::vector<u8> bytes;
};

// Writes 8-bit RGB or RGBA with the default filter choice of libpng. The level and the header
// fields must be set before png_write_info, which emits the header.
std::vector<u8> libpng_encode(const std::vector<u8>& px, u32 w, u32 h, int channels, int level) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemWrite out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        MemWrite* m = (MemWrite*)png_get_io_ptr(p);
        m->bytes.insert(m->bytes.end(), data, data + n);
      },
      nullptr);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, w, h, 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (u32 y = 0; y < h; y++) png_write_row(png, (png_bytep)px.data() + (size_t)y * w * channels);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out.bytes;
}

struct Inputs {
  std::vector<u8> photo_rgba, screen_rgba, texture;
  std::vector<u8> photo_png, screen_png, jpeg_base, jpeg_prog;
  std::vector<std::vector<u8>> icons;
  std::vector<u8> deflate_raw;  // the photo's image data as a raw DEFLATE stream
  u64 deflate_out = 0;
};

// Everything is built on the first call and kept for the whole run. That takes long, so main calls
// this before any timing starts.
Inputs& inputs() {
  static Inputs in = [] {
    Inputs r;
    const u32 w = 4000, h = 3000;
    auto photo = photo_rgb(w, h);
    r.photo_png = libpng_encode(photo, w, h, 3, 6);
    // The encoders take RGBA, so the RGB photo gets an opaque alpha channel here.
    r.photo_rgba.resize((size_t)w * h * 4);
    for (size_t i = 0; i < (size_t)w * h; i++) {
      memcpy(&r.photo_rgba[i * 4], &photo[i * 3], 3);
      r.photo_rgba[i * 4 + 3] = 255;
    }
    auto screen = screenshot_rgba(1920, 1080);
    r.screen_rgba = screen;
    r.screen_png = libpng_encode(screen, 1920, 1080, 4, 6);
    r.texture = texture_rgba(2048, 2048);
    tjhandle tj = tjInitCompress();
    for (int prog = 0; prog < 2; prog++) {
      // A null buffer makes TurboJPEG allocate the output itself, which is why it must be released
      // with tjFree after the copy.
      unsigned char* buf = nullptr;
      unsigned long size = 0;
      tjCompress2(tj, photo.data(), (int)w, 0, (int)h, TJPF_RGB, &buf, &size, TJSAMP_420, 90,
                  prog ? TJFLAG_PROGRESSIVE : 0);
      (prog ? r.jpeg_prog : r.jpeg_base).assign(buf, buf + size);
      tjFree(buf);
    }
    tjDestroy(tj);
    // Sorting fixes the order of the files between runs. If the theme isn't installed, the list is
    // simply empty.
    FILE* list = popen("find /usr/share/icons/Adwaita -name '*.png' 2>/dev/null | sort", "r");
    char line[4096];
    while (list && fgets(line, sizeof(line), list)) {
      line[strcspn(line, "\n")] = 0;
      FILE* f = fopen(line, "rb");
      if (!f) continue;
      std::vector<u8> b;
      u8 chunk[65536];
      size_t n;
      while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) b.insert(b.end(), chunk, chunk + n);
      fclose(f);
      r.icons.push_back(b);
    }
    if (list) pclose(list);
    // Raw DEFLATE of the photo's filtered rows (zlib level 6).
    PngInfo info;
    const char* err;
    png_probe(r.photo_png.data(), r.photo_png.size(), &info, &err);
    std::vector<u8> idat;
    u64 pos = info.idat_offset;
    // The IDAT chunks follow one another in a PNG, so reading idat_chunks of them from the first
    // offset collects the whole zlib stream; png_read_chunk moves pos along.
    for (i32 i = 0; i < info.idat_chunks; i++) {
      PngChunk c;
      png_read_chunk(r.photo_png.data(), r.photo_png.size(), &pos, &c);
      idat.insert(idat.end(), c.data, c.data + c.length);
    }
    // Cuts the 2-byte zlib header and the 4-byte Adler-32 checksum, leaving the bare DEFLATE data
    // that all three inflaters are given.
    r.deflate_raw.assign(idat.begin() + 2, idat.end() - 4);
    r.deflate_out = png_filtered_size(&info);
    return r;
  }();
  return in;
}

// ---- Decoders -----------------------------------------------------------------------------------

struct Reader {
  const u8* data;
  size_t size, pos;
};

size_t libpng_decode(const std::vector<u8>& file, std::vector<u8>& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Reader r{file.data(), file.size(), 0};
  png_set_read_fn(png, &r, [](png_structp p, png_bytep o, png_size_t n) {
    Reader* rd = (Reader*)png_get_io_ptr(p);
    memcpy(o, rd->data + rd->pos, n);
    rd->pos += n;
  });
  png_read_info(png, info);
  // These transforms bring every colour type and bit depth to 8-bit RGBA: palettes, low-depth
  // greys and tRNS are expanded, 16-bit samples reduced, and files without alpha get 0xff. The
  // rows below count on exactly 4 bytes per pixel.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_tRNS_to_alpha(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  // Gives 7 for an interlaced file and 1 otherwise. Each pass goes over all rows of the same
  // buffer, since later passes fill in pixels between the earlier ones.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  u32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  out.resize((size_t)w * h * 4);
  for (int p = 0; p < passes; p++)
    for (u32 y = 0; y < h; y++) png_read_row(png, out.data() + (size_t)y * w * 4, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out.size();
}

// The decoders at a fixed level write into buffers kept across calls (grown when a file needs
// more), as libpng and TurboJPEG do here: the table compares decoding, not page mapping.
u8* kept_pixels(u64 bytes) {
  // Never shrinks, so after the largest file has been seen no call allocates. The next decode
  // overwrites the pixels.
  static std::vector<u8> px;
  if (px.size() < bytes) px.resize(bytes);
  return px.data();
}

void* kept_working_set(u64 bytes) {
  static std::vector<u8> ws;
  if (ws.size() < bytes) ws.resize(bytes);
  return ws.data();
}

// Probes the header first, because the pixel and working set sizes come from it. A file the probe
// rejects counts as 0 bytes. The level selects the table of functions, so one machine can measure
// each build.
size_t ours_png(const std::vector<u8>& file, u32 level) {
  PngInfo info;
  const char* err;
  if (!png_probe(file.data(), file.size(), &info, &err)) return 0;
  // Widened before multiplying, so the byte count of a large image can't overflow 32 bits.
  u64 bytes = (u64)info.width * info.height * 4;
  u64 ws_size = png_working_set_size(&info);
  u8* px = kept_pixels(bytes);
  // The arena is laid afresh over the kept buffer at each call, so the decoder gets its whole
  // working set without a new allocation.
  Arena* arena = arena_init_buffer(kept_working_set(ws_size), ws_size, __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  image_level_ops(level)->png_decode_rgba8(file.data(), file.size(), &info, px, &alloc, &err);
  arena_destroy(arena);
  return bytes;
}

// Same plan as ours_png, but reading the header needs a decoder state of its own; that small
// buffer is allocated on each call.
size_t ours_jpeg(const std::vector<u8>& file, u32 level) {
  std::vector<u8> state(jpeg_decoder_size());
  JpegInfo info;
  const char* err;
  if (!jpeg_read_header(file.data(), file.size(), state.data(), &info, &err)) return 0;
  u64 bytes = (u64)info.width * info.height * 4;
  u64 ws_size = jpeg_working_set_size(&info);
  u8* px = kept_pixels(bytes);
  Arena* arena = arena_init_buffer(kept_working_set(ws_size), ws_size, __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  image_level_ops(level)->jpeg_decode_rgba(file.data(), file.size(), px, &alloc, &info, &err);
  arena_destroy(arena);
  return bytes;
}

size_t turbo_jpeg(const std::vector<u8>& file) {
  // The handle and the output buffer live across calls, so neither their set-up nor fresh pages
  // are charged to the later runs.
  static tjhandle tj = tjInitDecompress();
  int w, h, sub, cs;
  tjDecompressHeader3(tj, file.data(), file.size(), &w, &h, &sub, &cs);
  static std::vector<u8> out;
  out.resize((size_t)w * h * 4);
  // Pitch 0 means tightly packed rows. The accurate DCT flag asks for the more precise inverse
  // transform over the fast one.
  tjDecompress2(tj, file.data(), file.size(), out.data(), w, 0, h, TJPF_RGBA, TJFLAG_ACCURATEDCT);
  return out.size();
}

enum Case : int {
  PNG_PHOTO,
  PNG_SCREEN,
  PNG_ICONS,
  INFLATE,
  JPEG_BASE,
  JPEG_PROG,
  ENC_PHOTO,
  ENC_SCREEN,
};

// Encodes; who: level 0..2 of ours at writer level 4, -1 libpng at zlib 1, -3 libpng at zlib 6.
size_t run_encode(const std::vector<u8>& px, u32 w, u32 h, int who) {
  // Any negative value other than -1 selects zlib level 6.
  if (who < 0) return libpng_encode(px, w, h, 4, who == -1 ? 1 : 6).size();
  static std::vector<u8> out, scratch;
  u64 bound = image_png_encode_bound(w, h);
  out.resize(bound);
  // Working memory for the writer: 16 bytes per pixel of width plus 1 MiB, which is 1,112,576
  // bytes for the 4000-pixel photo.
  scratch.resize(16 * (size_t)w + (1 << 20));
  Arena* arena = arena_init_buffer(scratch.data(), scratch.size(), __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  return image_level_ops((u32)who)->png_encode_rgba8(px.data(), w, h, w * 4, 4, out.data(), bound, &alloc);
}

// Takes its own copy, so sorting leaves the caller's list in order. The list must not be empty;
// with five times it returns the third smallest, and with an even count the upper of the middle
// two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The writer at a given level (the thread's build); the PNG size.
size_t encode_at(const std::vector<u8>& px, u32 w, u32 h, u32 level) {
  static std::vector<u8> out, scratch;
  u64 bound = image_png_encode_bound(w, h);
  out.resize(bound);
  scratch.resize(16 * (size_t)w + (1 << 20));
  Arena* arena = arena_init_buffer(scratch.data(), scratch.size(), __FILE__, __LINE__);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  return image_png_encode(px.data(), w, h, w * 4, level, out.data(), bound, &alloc);
}

// Writer levels beside libpng at zlib level 1 on one image: sizes and median times of
// alternating rounds.
void encode_levels(const char* name, const std::vector<u8>& px, u32 w, u32 h) {
  const int rounds = 5;
  std::vector<double> t[6];
  size_t size[6] = {};
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < 6; k++) {
      // The starting point moves on by one each round: round 1 runs 1, 2, 3, 4, 5, 0. A slow drift
      // in machine speed is thus spread over all six instead of hitting the same one.
      int who = (k + r) % 6;  // 0: libpng zlib 1, 1..5: our levels
      auto t0 = std::chrono::steady_clock::now();
      size[who] = who == 0 ? libpng_encode(px, w, h, 4, 1).size() : encode_at(px, w, h, (u32)who);
      t[who].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  double peer = median(t[0]);
  printf("PNG encode %s: libpng zlib1 %.1f ms %zu B\n", name, peer * 1e3, size[0]);
  for (int l = 1; l <= 5; l++) {
    // Speed is the peer's time divided by ours, so above 1 we are faster; a size factor below 1
    // means a smaller file than that of libpng.
    double m = median(t[l]);
    printf("  level %d: %7.1f ms %9zu B  size %.3fx libpng zlib1, speed %.2fx\n", l, m * 1e3, size[l],
           (double)size[l] / (double)size[0], peer / m);
  }
  fflush(stdout);
}

// Runs one case once; ours at level 0..2, or the peer (-1 zlib/libpng/TurboJPEG, -2 libdeflate).
size_t run_case(Case c, int who) {
  Inputs& in = inputs();
  static std::vector<u8> scratch;
  switch (c) {
    case PNG_PHOTO: return who < 0 ? libpng_decode(in.photo_png, scratch) : ours_png(in.photo_png, (u32)who);
    case PNG_SCREEN: return who < 0 ? libpng_decode(in.screen_png, scratch) : ours_png(in.screen_png, (u32)who);
    case PNG_ICONS: {
      size_t n = 0;
      // One run of this case is the whole icon set, so its time is a sum over many small files,
      // where set-up costs weigh more than in the 12 MP image.
      for (auto& f : in.icons) n += who < 0 ? libpng_decode(f, scratch) : ours_png(f, (u32)who);
      return n;
    }
    case INFLATE: {
      // The buffer stays between runs, so the zero fill done by resize is paid only when it grows,
      // not in each timed run.
      scratch.resize(in.deflate_out + 65809);
      if (who == -1) {
        z_stream z = {};
        // Negative window bits tell zlib to expect raw DEFLATE with no header or checksum, here
        // with a 32 KiB window.
        inflateInit2(&z, -15);
        z.next_in = in.deflate_raw.data();
        z.avail_in = (uInt)in.deflate_raw.size();
        z.next_out = scratch.data();
        z.avail_out = (uInt)scratch.size();
        // Z_FINISH in a single call works because the whole input and enough output space are
        // already there.
        inflate(&z, Z_FINISH);
        inflateEnd(&z);
        // inflateEnd frees the internal state but leaves the counters in the struct, so total_out
        // can still be read.
        return z.total_out;
      }
      if (who == -2) {
        static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        size_t n = 0;
        libdeflate_deflate_decompress(d, in.deflate_raw.data(), in.deflate_raw.size(), scratch.data(), scratch.size(), &n);
        return n;
      }
      alignas(16) static u8 state[INFLATE_STATE_SIZE];
      // The state is static and holds what the last run left in it, so it is cleared to start each
      // stream afresh.
      memset(state, 0, sizeof(state));
      u64 produced = 0;
      image_level_ops((u32)who)->inflate_raw((InflateState*)state, in.deflate_raw.data(), in.deflate_raw.size(),
                                             scratch.data(), scratch.size(), nullptr, &produced);
      return produced;
    }
    case JPEG_BASE: return who < 0 ? turbo_jpeg(in.jpeg_base) : ours_jpeg(in.jpeg_base, (u32)who);
    case JPEG_PROG: return who < 0 ? turbo_jpeg(in.jpeg_prog) : ours_jpeg(in.jpeg_prog, (u32)who);
    case ENC_PHOTO: return run_encode(in.photo_rgba, 4000, 3000, who);
    case ENC_SCREEN: return run_encode(in.screen_rgba, 1920, 1080, who);
  }
  return 0;
}

// The public entry: image_decode and image_free of each file of the case (kept memory reused).
size_t entry_case(Case c) {
  Inputs& in = inputs();
  // Lets image_decode allocate the pixels and image_free give them back, so both are part of the
  // time, unlike in the fixed-level decoders. A failed decode counts as 0 bytes.
  auto one = [](const std::vector<u8>& f) -> size_t {
    ImageInfo info;
    u8* px = image_decode(f.data(), f.size(), nullptr, &info);
    size_t n = px ? image_pixel_bytes(&info) : 0;
    image_free(px, &info);
    return n;
  };
  switch (c) {
    case PNG_PHOTO: return one(in.photo_png);
    case PNG_SCREEN: return one(in.screen_png);
    case PNG_ICONS: {
      size_t n = 0;
      for (auto& f : in.icons) n += one(f);
      return n;
    }
    case JPEG_BASE: return one(in.jpeg_base);
    case JPEG_PROG: return one(in.jpeg_prog);
    // Inflate alone and the encoders have no counterpart in image_decode.
    default: return 0;
  }
}

// Median seconds of the entry and of the peer over rounds that alternate which goes first.
void entry_times(Case c, int rounds, double* ours, double* peer) {
  std::vector<double> a, b;
  for (int r = 0; r < rounds; r++) {
    for (int k = 0; k < 2; k++) {
      // Even rounds start with ours and odd rounds with the peer, so neither always runs on the
      // caches the other has just filled.
      bool run_ours = (r + k) % 2 == 0;
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(run_ours ? entry_case(c) : run_case(c, -1));
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      (run_ours ? a : b).push_back(s);
    }
  }
  *ours = median(a);
  *peer = median(b);
}

// Best time of a few runs, in seconds.
double best_time(Case c, int who) {
  double best = 1e30;
  for (int i = 0; i < 5; i++) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_case(c, who));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

void bench(benchmark::State& state, Case c, int who) {
  for (auto _ : state) benchmark::DoNotOptimize(run_case(c, who));
}

// Registers four cases per input: the peer as -1, then our levels 0, 1 and 2 as sse42, avx and
// avx2. Names come out like bench/png_photo_12mp_ours_avx2, which is what a filter has to match.
// The last line has no semicolon because each use supplies it.
#define IMG_BENCH(name, c)                                  \
  BENCHMARK_CAPTURE(bench, name##_peer, c, -1)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(bench, name##_ours_sse42, c, 0)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(bench, name##_ours_avx, c, 1)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(bench, name##_ours_avx2, c, 2)->Unit(benchmark::kMillisecond)
IMG_BENCH(png_photo_12mp, PNG_PHOTO);
IMG_BENCH(png_screenshot, PNG_SCREEN);
IMG_BENCH(png_icons, PNG_ICONS);
IMG_BENCH(inflate, INFLATE);
// The macro covers one peer only, so libdeflate is registered separately, as are the libpng level
// 6 encoders below.
BENCHMARK_CAPTURE(bench, inflate_libdeflate, INFLATE, -2)->Unit(benchmark::kMillisecond);
IMG_BENCH(jpeg_12mp_420_q90, JPEG_BASE);
IMG_BENCH(jpeg_12mp_420_q90_progressive, JPEG_PROG);
IMG_BENCH(png_encode_photo_12mp, ENC_PHOTO);
BENCHMARK_CAPTURE(bench, png_encode_photo_12mp_libpng_zlib6, ENC_PHOTO, -3)->Unit(benchmark::kMillisecond);
IMG_BENCH(png_encode_screenshot, ENC_SCREEN);
BENCHMARK_CAPTURE(bench, png_encode_screenshot_libpng_zlib6, ENC_SCREEN, -3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Builds all inputs now, before any mode is chosen, so that no timed run pays for it.
  Inputs& in = inputs();
  printf("inputs: photo PNG %zu bytes, screenshot PNG %zu bytes, %zu icons, JPEG %zu / %zu bytes\n",
         in.photo_png.size(), in.screen_png.size(), in.icons.size(), in.jpeg_base.size(), in.jpeg_prog.size());
  // Shared by the image_decode table and the fixed-level table. Inflate and encoding report
  // throughput or sizes as well, so they are printed apart.
  struct Row {
    const char* name;
    Case c;
    const char* peer;
  } rows[] = {{"PNG 12 MP photo (zlib 6)", PNG_PHOTO, "libpng"},
              {"PNG screenshot RGBA", PNG_SCREEN, "libpng"},
              {"PNG icon set", PNG_ICONS, "libpng"},
              {"JPEG 12 MP 4:2:0 q90 baseline", JPEG_BASE, "TurboJPEG"},
              {"JPEG 12 MP 4:2:0 q90 progressive", JPEG_PROG, "TurboJPEG"}};
  // Only the presence of these variables is tested, so setting one to 0 switches it on too.
  if (getenv("QX_BENCH_CASES_ONLY")) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  if (getenv("QX_BENCH_PNG_ENCODE_ONLY")) {
    encode_levels("texture 2048x2048", in.texture, 2048, 2048);
    encode_levels("screenshot 1920x1080", in.screen_rgba, 1920, 1080);
    encode_levels("12 MP photo", in.photo_rgba, 4000, 3000);
    return 0;
  }
  // The public entry from a plain thread (not a lane), beside the peers decoding into kept buffers.
  std::thread plain([&] {
    // The level is queried inside the thread, so the one printed belongs to the thread that
    // decodes.
    printf("image_decode from a plain thread (level %u), medians of alternating rounds:\n", image_thread_level());
    for (const Row& r : rows) {
      double ours, peer;
      // Odd round counts give the median a true middle value.
      entry_times(r.c, r.c == PNG_ICONS ? 9 : 7, &ours, &peer);
      printf("  %-34s %s %8.2f ms, image_decode %8.2f ms: %.2fx\n", r.name, r.peer, peer * 1e3, ours * 1e3,
             peer / ours);
    }
    fflush(stdout);
  });
  // Waits here so that the next table isn't timed against this thread, and because the lambda
  // refers to locals of main.
  plain.join();
  if (getenv("QX_BENCH_ENTRY_ONLY")) return 0;
  printf("%-34s %10s %10s %10s %10s   ratio (ours/peer speed) sse42 avx avx2\n", "case", "peer ms", "sse42 ms",
         "avx ms", "avx2 ms");
  for (const Row& r : rows) {
    double peer = best_time(r.c, -1);
    double t[3];
    for (int l = 0; l < 3; l++) t[l] = best_time(r.c, l);
    printf("%-34s %10.2f %10.2f %10.2f %10.2f   %s: %.2fx %.2fx %.2fx\n", r.name, peer * 1e3, t[0] * 1e3, t[1] * 1e3,
           t[2] * 1e3, r.peer, peer / t[0], peer / t[1], peer / t[2]);
  }
  // Counts decompressed bytes in units of 10^6, so the rates are output rates.
  double mb = (double)in.deflate_out / 1e6;
  double tz = best_time(INFLATE, -1), td = best_time(INFLATE, -2);
  double t[3];
  for (int l = 0; l < 3; l++) t[l] = best_time(INFLATE, l);
  // The ratios divide times, peer over ours: zlib at 0.10 s against 0.05 s prints 2.00x.
  printf("inflate (photo image data, %.1f MB out): zlib %.0f MB/s, libdeflate %.0f MB/s, ours %.0f / %.0f / %.0f MB/s "
         "(%.2fx zlib, %.2fx libdeflate at avx2)\n",
         mb, mb / tz, mb / td, mb / t[0], mb / t[1], mb / t[2], tz / t[2], td / t[2]);
  if (getenv("QX_BENCH_DECODE_ONLY")) return 0;
  for (Case c : {ENC_PHOTO, ENC_SCREEN}) {
    double l1 = best_time(c, -1), l6 = best_time(c, -3);
    // Extra untimed runs, made only to get the file sizes. The size printed for ours is that of
    // level 2.
    size_t s1 = run_case(c, -1), s6 = run_case(c, -3), so = run_case(c, 2);
    double o[3];
    for (int l = 0; l < 3; l++) o[l] = best_time(c, l);
    printf("PNG encode %s: libpng zlib1 %.1f ms %zu B, zlib6 %.1f ms %zu B; ours level 4 %.1f / %.1f / %.1f ms %zu B "
           "(%.2fx libpng zlib1 speed at avx2)\n",
           c == ENC_PHOTO ? "12 MP photo" : "screenshot", l1 * 1e3, s1, l6 * 1e3, s6, o[0] * 1e3, o[1] * 1e3,
           o[2] * 1e3, so, l1 / o[2]);
  }
  encode_levels("texture 2048x2048", in.texture, 2048, 2048);
  encode_levels("screenshot 1920x1080", in.screen_rgba, 1920, 1080);
  encode_levels("12 MP photo", in.photo_rgba, 4000, 3000);
  fflush(stdout);
  // Flags are parsed only after the tables are done, so --benchmark_filter narrows the cases below
  // but not what was printed above.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
