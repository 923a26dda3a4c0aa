// The six classic bundles written as at start-up (every generator, its pictures painted, encoded
// and digested, the bundles written), and the encode-and-digest part alone beside the same canvases
// encoded by libpng at level 6 and digested by OpenSSL's SHA-256. Prints the whole generation's time
// (goal under 1 s) and the anchor's time over ours for the encode and digest (goal at least 1x).
#include "tabletop/tabletop.h"
#include "tabletop/tt_classic.h"

#include "lib/image/image.h"
#include "os/core/os_core.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// One picture as tightly packed RGBA, four bytes a pixel and no row padding, so rgba holds width *
// height * 4 bytes. Both encoders read the same copies.
struct Canvas {
  std::vector<u8> rgba;
  u32 width, height;
};

std::vector<Canvas> g_canvases;
// Fastest iteration of each benchmark in milliseconds. Zero means it has not run, which main
// relies on to leave out results that a benchmark filter skipped.
f64 g_whole_ms, g_ours_ms, g_anchor_ms;
u64 g_ours_bytes, g_anchor_bytes;

// The pictures' canvases: each generated picture decoded back to its RGBA pixels (the encoder is
// lossless, so these are the bytes the generator painted).
void load_canvases() {
  // Both encode benchmarks call this, and whichever runs first pays for the generation; the other
  // finds the list filled.
  if (!g_canvases.empty()) return;
  Arena* arena = arena_create(MB(256), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i) {
    TtClassicTable table;
    if (!tt_classic_generate(i, &alloc, &table)) abort();
    for (u32 k = 0; k < table.asset_count; ++k) {
      ImageInfo info = {};
      u8* px = image_decode(table.assets[k].data, table.assets[k].size, nullptr, &info);
      if (!px) abort();
      // The pixels are copied because the decoded image is freed on the next line and the
      // generated tables go with the arena at the end.
      g_canvases.push_back(Canvas{std::vector<u8>(px, px + (size_t)info.width * info.height * 4), info.width, info.height});
      image_free(px, &info);
    }
  }
  arena_destroy(arena);
}

void BM_SixBundlesAtStartUp(benchmark::State& state) {
  char pattern[] = "/tmp/bench_classic_XXXXXX";
  const char* folder = mkdtemp(pattern);
  for (auto _ : state) {
    // Only missing bundles get written, so the previous iteration's files are removed first. This
    // happens before the clock is read and stays out of the printed time, though the benchmark
    // library's own figure includes it.
    for (u32 i = 0; i < TT_CLASSIC_COUNT; ++i) unlink((std::string(folder) + "/" + tt_classic_id(i) + ".ttgame").c_str());
    const u64 t = os_time_ns();
    if (tt_classic_write_missing(folder) != TT_CLASSIC_COUNT) state.SkipWithError("a bundle was not written");
    const f64 ms = (f64)(os_time_ns() - t) / 1e6;
    // Keeps the minimum, with 0 standing for no result yet: runs of 900, 850 and 870 ms leave 850.
    if (g_whole_ms == 0 || ms < g_whole_ms) g_whole_ms = ms;
  }
  (void)system((std::string("rm -rf '") + folder + "'").c_str());
}
BENCHMARK(BM_SixBundlesAtStartUp)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EncodeDigestOurs(benchmark::State& state) {
  load_canvases();
  Arena* arena = arena_create(MB(256), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  for (auto _ : state) {
    const u64 t = os_time_ns();
    u64 bytes = 0;
    for (const Canvas& c : g_canvases) {
      // The output buffer is sized from the encoder's bound for these dimensions, before the real
      // size is known; only the `size` bytes actually produced are digested and counted.
      const u64 bound = image_png_encode_bound(c.width, c.height);
      u8* out = (u8*)alloc.alloc(alloc.ctx, bound, 16, 0);
      const u64 size = image_png_encode(c.rgba.data(), c.width, c.height, c.width * 4, 2, out, bound, &alloc);
      // Nothing else reads the digest, so without this the compiler could drop the hashing from
      // the measurement.
      benchmark::DoNotOptimize(tt_sha256(out, (u32)size));
      bytes += size;
    }
    const f64 ms = (f64)(os_time_ns() - t) / 1e6;
    if (g_ours_ms == 0 || ms < g_ours_ms) g_ours_ms = ms;
    g_ours_bytes = bytes;
    // Buffers of all the canvases pile up in the arena during an iteration. They are released
    // together here, after the time was taken, so the next iteration starts with an empty arena.
    arena_reset(arena);
  }
  arena_destroy(arena);
}
BENCHMARK(BM_EncodeDigestOurs)->Unit(benchmark::kMillisecond)->Iterations(5);

// libpng hands over its output in pieces; each is appended to the vector that png_encode
// registered as the io pointer.
void png_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = (std::vector<u8>*)png_get_io_ptr(png);
  out->insert(out->end(), data, data + length);
}
// Nothing to flush for a vector. A function is still passed because libpng's default flush would
// treat the io pointer as a FILE.
void png_flush_none(png_structp) {}

// One canvas through libpng at level 6 into `out` (the error jump stays within this call).
void png_encode(const Canvas& c, std::vector<u8>* out) {
  // Clearing keeps the capacity, so the space reserved by the caller serves one canvas after
  // another.
  out->clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must come before the calls that can fail.
  // A failed encode ends the program rather than yielding a time for partial output.
  if (setjmp(png_jmpbuf(png))) abort();
  png_set_write_fn(png, out, png_to_vector, png_flush_none);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, c.width, c.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows start width * 4 bytes apart: at width 512, row 3 begins at byte 6144. The cast makes the
  // product 64-bit before it can overflow.
  for (u32 y = 0; y < c.height; ++y) png_write_row(png, c.rgba.data() + (size_t)y * c.width * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

void BM_EncodeDigestLibpngOpenSsl(benchmark::State& state) {
  load_canvases();
  std::vector<u8> out;
  // Reserved outside the timed loop, so growing the vector up to 8 MB does not count against
  // libpng.
  out.reserve(MB(8));
  for (auto _ : state) {
    const u64 t = os_time_ns();
    u64 bytes = 0;
    for (const Canvas& c : g_canvases) {
      png_encode(c, &out);
      u8 digest[SHA256_DIGEST_LENGTH];
      SHA256(out.data(), out.size(), digest);
      benchmark::DoNotOptimize(digest);
      bytes += out.size();
    }
    const f64 ms = (f64)(os_time_ns() - t) / 1e6;
    if (g_anchor_ms == 0 || ms < g_anchor_ms) g_anchor_ms = ms;
    g_anchor_bytes = bytes;
  }
}
BENCHMARK(BM_EncodeDigestLibpngOpenSsl)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Runs the benchmarks on a single lane with a thread context set up first, then prints the summary
// from the globals they filled.
int main(int argc, char** argv) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(256), KB(64));
  tctx_set_current(&ctx);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_whole_ms > 0) printf("six classic bundles at start-up: %.1f ms (goal under 1000 ms)\n", g_whole_ms);
  // The ratio needs both times, so it is printed only when both encode benchmarks ran. Above 1
  // means ours was faster: 60 ms for the anchor against 40 ms gives 1.50x.
  if (g_ours_ms > 0 && g_anchor_ms > 0)
    printf("encode and digest of %zu pictures: ours %.1f ms (%llu bytes), libpng level 6 + OpenSSL %.1f ms (%llu bytes): "
           "anchor/ours %.2fx (goal at least 1x)\n",
           g_canvases.size(), g_ours_ms, (unsigned long long)g_ours_bytes, g_anchor_ms,
           (unsigned long long)g_anchor_bytes, g_anchor_ms / g_ours_ms);
  benchmark::Shutdown();
  return 0;
}
