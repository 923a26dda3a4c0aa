// The model import's textures: four 2048 x 2048 pictures (two PNG, two JPEG, made here from the same
// photo-like pattern) decoded into their KTX buffers with every mip, colour filtered in linear light
// through the sRGB tables, on 1 lane and on 8 lanes in the import job's rounds (each lane decodes
// one picture, then every lane builds mips of the round's pictures in bands of rows). Beside it, the anchor: libpng and libjpeg-turbo decoding the same files plus a
// plain 2 x 2 box filter building the mips.
//   counters: ratio_to_anchor (anchor time / ours on 1 lane; goal at least 0.8), speedup_8_lanes
//   (1 lane / 8 lanes; goal at least 3), and speedup_8_lanes_critical_path: 1 lane over the
//   slowest decode plus an eighth of all bands plus the slowest smallest-mips step, each timed on
//   one lane (what 8 lanes reach with a processor each; a loaded machine does not give them one)
#include <benchmark/benchmark.h>
#include <png.h>
#include <stdio.h>
#include <string.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "engine/assets/model_import_texture.h"
#include "lib/base/base_arena.h"
#include "lib/image/image.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr u32 kSize = 2048;
constexpr u32 kPictures = 4;

struct Picture {
  std::vector<u8> bytes;
  bool jpeg;
};

// A photo-like RGBA picture: smooth gradients, a few soft discs and a little noise.
std::vector<u8> make_pixels(u32 seed) {
  std::vector<u8> px((size_t)kSize * kSize * 4);
  u32 r = seed * 2654435761u + 1;
  for (u32 y = 0; y < kSize; y++)
    for (u32 x = 0; x < kSize; x++) {
      r = r * 1664525u + 1013904223u;
      const i32 noise = (i32)(r >> 28) - 8;
      const f32 dx = (f32)x - 700.0f - 200.0f * (f32)seed, dy = (f32)y - 900.0f;
      const f32 disc = dx * dx + dy * dy < 250000.0f ? 60.0f : 0.0f;
      u8* p = &px[((size_t)y * kSize + x) * 4];
      const i32 c[3] = {(i32)(x * 200 / kSize + disc) + noise, (i32)(y * 180 / kSize + 30) + noise,
                        (i32)((x + y) * 100 / kSize + 50 + disc * 0.5f) + noise};
      for (u32 k = 0; k < 3; k++) p[k] = (u8)(c[k] < 0 ? 0 : c[k] > 255 ? 255 : c[k]);
      p[3] = 255;
    }
  return px;
}

std::vector<Picture> make_pictures() {
  std::vector<Picture> out;
  tjhandle tj = tjInitCompress();
  for (u32 i = 0; i < kPictures; i++) {
    std::vector<u8> px = make_pixels(i);
    Picture pic;
    pic.jpeg = i % 2 == 1;
    if (pic.jpeg) {
      u8* jpeg = nullptr;
      unsigned long size = 0;
      tjCompress2(tj, px.data(), kSize, kSize * 4, kSize, TJPF_RGBA, &jpeg, &size, TJSAMP_420, 90, 0);
      pic.bytes.assign(jpeg, jpeg + size);
      tjFree(jpeg);
    } else {
      png_image img;
      memset(&img, 0, sizeof img);
      img.version = PNG_IMAGE_VERSION;
      img.width = kSize;
      img.height = kSize;
      img.format = PNG_FORMAT_RGBA;
      png_alloc_size_t size = 0;
      png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
      pic.bytes.resize(size);
      png_image_write_to_memory(&img, pic.bytes.data(), &size, 0, px.data(), 0, nullptr);
      pic.bytes.resize(size);
    }
    out.push_back(std::move(pic));
  }
  tjDestroy(tj);
  return out;
}

const std::vector<Picture>& pictures() {
  static std::vector<Picture> p = make_pictures();
  return p;
}

// Lanes that live for the whole benchmark (the decoders keep their working memory per thread, as
// the program's lanes do), each running the current round's work when the round number moves.
struct Lanes {
  u32 n;
  LaneGroup group{};
  std::vector<ThreadContext> ctx;
  std::vector<std::thread> threads;
  std::atomic<u32> round{0}, done{0};
  std::atomic<bool> quit{false};
  std::function<void(u32)> work;
  explicit Lanes(u32 lanes) : n(lanes), ctx(lanes) {
    for (u32 i = 0; i < n; ++i) tctx_create(&ctx[i], i, n, &group, nullptr, MB(256), KB(64));
    for (u32 i = 1; i < n; ++i)
      threads.emplace_back([this, i] {
        tctx_set_current(&ctx[i]);
        for (u32 seen = 0;;) {
          while (round.load() == seen && !quit.load()) std::this_thread::yield();
          if (quit.load()) break;
          seen = round.load();
          work(i);
          done.fetch_add(1);
        }
        tctx_set_current(nullptr);
      });
  }
  // Runs fn on every lane (lane 0 here) and returns when all are done.
  void run(std::function<void(u32)> fn) {
    work = std::move(fn);
    done.store(0);
    round.fetch_add(1);
    tctx_set_current(&ctx[0]);
    work(0);
    tctx_set_current(nullptr);
    while (done.load() != n - 1) std::this_thread::yield();
  }
  ~Lanes() {
    quit.store(true);
    for (std::thread& t : threads) t.join();
    for (ThreadContext& c : ctx) {
      arena_destroy(c.temp[0]);
      arena_destroy(c.temp[1]);
    }
  }
};

// Ours: size, reserve and decode every picture into its KTX buffer, lane i taking pictures i, i + n, ...
// The KTX buffers are written once before the clock starts (first writes to fresh pages are the
// kernel's time, not the decoder's).
f64 run_ours(Lanes* lanes, const ModelImportColorTables* tables, Arena* keep) {
  const std::vector<Picture>& pics = pictures();
  std::vector<ModelImportImage> images(pics.size());
  std::vector<ModelImportImageSource> sources(pics.size());
  Allocator alloc;
  arena_allocator(&alloc, keep);
  for (size_t i = 0; i < pics.size(); i++) {
    sources[i] = {pics[i].bytes.data(), (u32)pics[i].bytes.size(), nullptr, 0, 0};
    if (!model_import_size_image(&images[i], &sources[i], MODEL_IMAGE_COLOR, 4096, "bench") ||
        !model_import_reserve_image(&images[i], &alloc))
      return -1.0;
    memset(images[i].ktx + images[i].mip_offsets[0], 0, images[i].ktx_size - images[i].mip_offsets[0]);
  }
  // Rounds as the import job runs them: each lane decodes one picture, then every lane builds mips
  // of the round's pictures.
  static u64 claims = 0;
  static u32 pass = 0;
  const u32 first_pass = pass + 1;
  pass += (u32)(pics.size() + lanes->n - 1) / lanes->n;
  const auto t0 = Clock::now();
  lanes->run([&](u32) {
    for (u32 first = 0, r = 0; first < pics.size(); first += lanes->n, ++r) {
      ModelImportDecodeRound round = {images.data(), sources.data(), tables, first, (u32)pics.size(), first_pass + r,
                                      &claims};
      model_import_decode_round(&round);
    }
    tctx_reset_temp();
  });
  const f64 s = std::chrono::duration<f64>(Clock::now() - t0).count();
  for (const ModelImportImage& im : images)
    if (!im.decoded) return -1.0;
  arena_reset(keep);
  return s;
}

// The steps of the rounds timed one after another on the calling lane: the slowest picture's
// decode plus an eighth of every picture's bands plus the slowest smallest-mips step is what 8
// lanes with a processor each would take (barriers aside). Seconds, or a negative on failure.
f64 run_steps(Lanes* lanes, const ModelImportColorTables* tables, Arena* keep, f64* out_bands) {
  const std::vector<Picture>& pics = pictures();
  Allocator alloc;
  arena_allocator(&alloc, keep);
  f64 slowest_begin = 0, bands = 0, slowest_end = 0;
  tctx_set_current(&lanes->ctx[0]);
  for (size_t i = 0; i < pics.size(); i++) {
    ModelImportImage image;
    ModelImportImageSource source = {pics[i].bytes.data(), (u32)pics[i].bytes.size(), nullptr, 0, 0};
    if (!model_import_size_image(&image, &source, MODEL_IMAGE_COLOR, 4096, "bench") ||
        !model_import_reserve_image(&image, &alloc))
      return -1.0;
    memset(image.ktx + image.mip_offsets[0], 0, image.ktx_size - image.mip_offsets[0]);
    const auto t0 = Clock::now();
    if (!model_import_decode_begin(&image, &source, tables)) return -1.0;
    const auto t1 = Clock::now();
    for (u32 b = 0; b < image.band_count; ++b) model_import_decode_band(&image, b, tables);
    const auto t2 = Clock::now();
    model_import_decode_end(&image, tables);
    const auto t3 = Clock::now();
    const f64 begin = std::chrono::duration<f64>(t1 - t0).count(), end = std::chrono::duration<f64>(t3 - t2).count();
    slowest_begin = begin > slowest_begin ? begin : slowest_begin;
    slowest_end = end > slowest_end ? end : slowest_end;
    bands += std::chrono::duration<f64>(t2 - t1).count();
  }
  tctx_reset_temp();
  tctx_set_current(nullptr);
  arena_reset(keep);
  *out_bands = bands;
  return slowest_begin + bands / 8 + slowest_end;
}

// The anchor: the peers' decoders and a plain 2 x 2 box filter for the mips.
f64 run_anchor() {
  static std::vector<u8> px((size_t)kSize * kSize * 4), mip((size_t)kSize * kSize * 2);  // every mip below 0
  const auto t0 = Clock::now();
  tjhandle tj = tjInitDecompress();
  for (const Picture& p : pictures()) {
    if (p.jpeg) {
      tjDecompress2(tj, p.bytes.data(), (unsigned long)p.bytes.size(), px.data(), kSize, kSize * 4, kSize, TJPF_RGBA, 0);
    } else {
      png_image img;
      memset(&img, 0, sizeof img);
      img.version = PNG_IMAGE_VERSION;
      png_image_begin_read_from_memory(&img, p.bytes.data(), p.bytes.size());
      img.format = PNG_FORMAT_RGBA;
      png_image_finish_read(&img, nullptr, px.data(), 0, nullptr);
    }
    const u8* in = px.data();
    u8* out = mip.data();
    for (u32 w = kSize; w > 1; w /= 2) {
      const u32 h = w / 2;
      for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < h; x++)
          for (u32 c = 0; c < 4; c++) {
            const u8* a = in + ((size_t)(2 * y) * w + 2 * x) * 4 + c;
            out[((size_t)y * h + x) * 4 + c] = (u8)((a[0] + a[4] + a[(size_t)w * 4] + a[(size_t)w * 4 + 4] + 2) / 4);
          }
      in = out;
      out += (size_t)h * h * 4;
    }
    benchmark::DoNotOptimize(mip.data());
  }
  tjDestroy(tj);
  return std::chrono::duration<f64>(Clock::now() - t0).count();
}

void BM_TextureImport(benchmark::State& state) {
  static ModelImportColorTables tables;
  model_import_color_tables_build(&tables);
  Arena* keep = ARENA_CREATE(GB(1), MB(64));
  Lanes one(1), eight(8);
  f64 ours1 = 1e30, ours8 = 1e30, anchor = 1e30, critical = 1e30, bands = 0;
  bool first = true;
  pictures();
  for (auto _ : state) {
    const f64 a = run_ours(&one, &tables, keep), b = run_ours(&eight, &tables, keep), c = run_anchor();
    if (first) {  // a warm-up round: the lanes' and decoders' memory is in place from the second on
      first = false;
      continue;
    }
    if (a < 0 || b < 0) {
      state.SkipWithError("a picture did not decode");
      break;
    }
    f64 band_seconds = 0;
    const f64 d = run_steps(&one, &tables, keep, &band_seconds);
    if (d >= 0 && d < critical) critical = d, bands = band_seconds;
    ours1 = a < ours1 ? a : ours1;
    ours8 = b < ours8 ? b : ours8;
    anchor = c < anchor ? c : anchor;
    state.SetIterationTime(a);
  }
  state.counters["ms_1_lane"] = ours1 * 1e3;
  state.counters["ms_8_lanes"] = ours8 * 1e3;
  state.counters["ms_anchor"] = anchor * 1e3;
  state.counters["ratio_to_anchor"] = anchor / ours1;
  state.counters["speedup_8_lanes"] = ours1 / ours8;
  // What 8 lanes would reach on 8 free processors, from the steps timed on one lane.
  state.counters["ms_8_lanes_critical_path"] = critical * 1e3;
  state.counters["ms_bands_1_lane"] = bands * 1e3;
  state.counters["speedup_8_lanes_critical_path"] = ours1 / critical;
  arena_destroy(keep);
}
BENCHMARK(BM_TextureImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
