// WebP decoding beside libwebp's WebPDecodeRGBA at every CPU level: 12 MP lossy at q75 and q90,
// each with and without alpha, and lossless photo-like and screenshot-like images. Prints the
// ratios (peer time / ours in thread CPU time, so above 1 is faster) first, then runs the Google Benchmark cases.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <random>
#include <vector>

#include "lib/image/image.h"
#include "lib/image/image_webp.h"
#include "os/core/os_core.h"

namespace {

// The fixed generator seed makes every run encode the same pixels, so figures from different runs
// compare. Gradients give smooth areas, the integer divisions give hard edges, and the noise keeps
// blocks from being flat.
std::vector<u8> photo_rgba(u32 w, u32 h, bool alpha) {
  std::vector<u8> px((size_t)w * h * 4);
  std::mt19937 rng(1);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u8* p = &px[((size_t)y * w + x) * 4];
      float fx = (float)x / w, fy = (float)y / h;
      // The remainder 0..8 becomes noise of -4..4. It is cast to int before the subtraction, which
      // would wrap in unsigned arithmetic. All three colours share n, so the noise shifts
      // brightness more than hue.
      int n = (int)(rng() % 9u) - 4;
      // The lower clamp matters: at x = 0, y = 0 with n = -4 the sum is -4, which would wrap to
      // 252 as a u8.
      p[0] = (u8)std::min(255, std::max(0, (int)(200 * fx + 30 * fy) + n + (int)((x / 97 + y / 61) % 2) * 20));
      p[1] = (u8)std::min(255, std::max(0, (int)(120 + 100 * fy * fx) + n));
      p[2] = (u8)std::min(255, std::max(0, (int)(60 + 150 * (1 - fy)) + n - (int)((x / 41) % 3) * 10));
      // A ramp plus 200-pixel stripes. In a 4000-wide image, x = 200, y = 0 gives 12.75 + 60,
      // stored as 72. The sum can pass 255 near the top right, hence the min.
      p[3] = alpha ? (u8)std::min(255, (int)(255 * fx * (1 - fy) + (x / 200 % 2) * 60)) : 255;
    }
  return px;
}

std::vector<u8> screenshot_rgba(u32 w, u32 h) {
  std::vector<u8> px((size_t)w * h * 4);
  std::mt19937 rng(2);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) {
      u8* p = &px[((size_t)y * w + x) * 4];
      // Cells of 320x200 pixels, every third one a panel along each row and column: x = 640, y =
      // 200 gives 2 + 1 = 3, a panel.
      bool panel = (x / 320 + y / 200) % 3 == 0;
      // Glyph-like marks in 9x20 cells, inked in the first 6 columns and 12 rows. Every fifth cell
      // stays blank, like a space between words.
      bool text = (y % 20 < 12) && (x % 9 < 6) && ((x * 7 + y * 13) % 17 < 9) && (x / 9 + y / 20) % 5 != 0;
      // Only text pixels draw from the generator, so the backgrounds stay exactly flat.
      u8 v = text ? (u8)(40 + rng() % 30) : panel ? 236 : 250;
      p[0] = v;
      p[1] = v;
      p[2] = panel ? 255 : v;
      p[3] = 255;
    }
  return px;
}

std::vector<u8> encode(const std::vector<u8>& px, u32 w, u32 h, bool lossless, float q) {
  WebPConfig c;
  WebPConfigInit(&c);
  if (lossless) {
    // The preset takes over here and q is ignored.
    WebPConfigLosslessPreset(&c, 2);
  } else {
    c.quality = q;
    c.method = 2;
  }
  WebPPicture pic;
  WebPPictureInit(&pic);
  // Must be set before the import, which fills either the ARGB or the YUVA planes according to it.
  pic.use_argb = lossless;
  pic.width = (int)w;
  pic.height = (int)h;
  WebPPictureImportRGBA(&pic, px.data(), (int)w * 4);
  WebPMemoryWriter wr;
  WebPMemoryWriterInit(&wr);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &wr;
  WebPEncode(&c, &pic);
  // Copied out before the writer is cleared, because that frees wr.mem.
  std::vector<u8> out(wr.mem, wr.mem + wr.size);
  WebPMemoryWriterClear(&wr);
  WebPPictureFree(&pic);
  return out;
}

struct Input {
  const char* name;
  std::vector<u8> file;
  int w, h;
};

// Built on the first call and kept. The push order is the index that run() and the WEBP_BENCH
// lines use, so a new input belongs at the end.
std::vector<Input>& inputs() {
  static std::vector<Input> in;
  if (in.empty()) {
    std::vector<u8> photo = photo_rgba(4000, 3000, false), photo_a = photo_rgba(4000, 3000, true);
    in.push_back({"lossy 12 MP q75", encode(photo, 4000, 3000, false, 75), 4000, 3000});
    in.push_back({"lossy 12 MP q90", encode(photo, 4000, 3000, false, 90), 4000, 3000});
    in.push_back({"lossy 12 MP q75 alpha", encode(photo_a, 4000, 3000, false, 75), 4000, 3000});
    in.push_back({"lossy 12 MP q90 alpha", encode(photo_a, 4000, 3000, false, 90), 4000, 3000});
    std::vector<u8> small = photo_rgba(2000, 1500, true);
    in.push_back({"lossless photo 3 MP", encode(small, 2000, 1500, true, 0), 2000, 1500});
    std::vector<u8> screen = screenshot_rgba(1920, 1080);
    in.push_back({"lossless screenshot 1080p", encode(screen, 1920, 1080, true, 0), 1920, 1080});
  }
  return in;
}

// Decodes input i once; who: level 0..2 of ours, -1 libwebp.
size_t run(size_t i, int who) {
  Input& in = inputs()[i];
  static std::vector<u8> out;
  // The buffer is shared by all decoders and keeps its capacity, so repeats of one input neither
  // allocate nor clear it.
  out.resize((size_t)in.w * in.h * 4);
  if (who < 0) {
    return WebPDecodeRGBAInto(in.file.data(), in.file.size(), out.data(), out.size(), in.w * 4) ? out.size() : 0;
  }
  WebpOutput o = {};
  o.pixels = out.data();
  o.stride = (u64)in.w * 4;
  const char* msg;
  return image_level_ops((u32)who)->webp_decode_into(in.file.data(), in.file.size(), &o, &msg) ? out.size() : 0;
}

// The thread's CPU time, so that a loaded machine disturbs the ratios less than wall time would.
double thread_seconds() {
  timespec ts;
  // Counts the calling thread only; work handed to other threads would be missing from the
  // figures.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Takes the fastest of seven runs, which drops one-time costs such as first-touch page faults in
// the output buffer.
double best_time(size_t i, int who) {
  double best = 1e30;
  for (int k = 0; k < 7; k++) {
    double t0 = thread_seconds();
    benchmark::DoNotOptimize(run(i, who));
    double s = thread_seconds() - t0;
    if (s < best) best = s;
  }
  return best;
}

void bench(benchmark::State& state, size_t i, int who) {
  for (auto _ : state) benchmark::DoNotOptimize(run(i, who));
}

// The last argument of each case is run()'s who. The final line has no semicolon, so each use
// supplies it.
#define WEBP_BENCH(name, i)                                                          \
  BENCHMARK_CAPTURE(bench, name##_libwebp, i, -1)->Unit(benchmark::kMillisecond);   \
  BENCHMARK_CAPTURE(bench, name##_ours_sse42, i, 0)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(bench, name##_ours_avx, i, 1)->Unit(benchmark::kMillisecond);   \
  BENCHMARK_CAPTURE(bench, name##_ours_avx2, i, 2)->Unit(benchmark::kMillisecond)
WEBP_BENCH(lossy_12mp_q75, 0);
WEBP_BENCH(lossy_12mp_q90, 1);
WEBP_BENCH(lossy_12mp_q75_alpha, 2);
WEBP_BENCH(lossy_12mp_q90_alpha, 3);
WEBP_BENCH(lossless_photo, 4);
WEBP_BENCH(lossless_screenshot, 5);

}  // namespace

int main(int argc, char** argv) {
  // Encodes all inputs up front, so that the first measurement does not include it.
  std::vector<Input>& in = inputs();
  // QX_BENCH_CASES_ONLY=1: only the Google Benchmark cases (with --benchmark_filter), for profiles.
  if (getenv("QX_BENCH_CASES_ONLY")) {
    // The variable's presence alone selects this mode, so a value of 0 does too.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  printf("%-28s %9s %10s %10s %10s %10s   libwebp/ours speed: sse42 avx avx2\n", "case", "bytes", "libwebp ms",
         "sse42 ms", "avx ms", "avx2 ms");
  for (size_t i = 0; i < in.size(); i++) {
    double peer = best_time(i, -1);
    double t[3];
    // The index l is the CPU level passed to run(), matching the sse42, avx and avx2 columns.
    for (int l = 0; l < 3; l++) t[l] = best_time(i, l);
    printf("%-28s %9zu %10.2f %10.2f %10.2f %10.2f   %.2fx %.2fx %.2fx\n", in[i].name, in[i].file.size(), peer * 1e3,
           t[0] * 1e3, t[1] * 1e3, t[2] * 1e3, peer / t[0], peer / t[1], peer / t[2]);
  }
  // Makes the table appear before the long benchmark run even when stdout is a buffered pipe or
  // file.
  fflush(stdout);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
