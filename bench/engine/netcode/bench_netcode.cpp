// Ghost delta coding of a 20-word ghost type whose words change 10 % per tick (two words by small
// steps): encode and decode nanoseconds per ghost with v1 codes and with a codebook cooked from the
// same traffic, on one lane and on eight, and the bits per changed ghost beside zstd -3 and zlib -6
// of the same per-tick XOR deltas packed per 64 ghosts. Load figures are printed before the
// Google Benchmark runs.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>
#include <zstd.h>

#include <time.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_delta.h"
#include "lib/base/base_arena.h"
#include "lib/base/base_format.h"
#include "lib/formats/formats_qxt.h"

namespace {

// Builds one deterministic set of ghost states, derives a v1 and a cooked codec for it, and
// measures both through the shared g_data. The Data constructor generates the traffic, records it
// into a codebook and cooks that; run_lanes then encodes the ticks on several threads and decodes
// the result, while print_load_figures sets those numbers beside the general compressors. The
// registered benchmarks repeat the coding of the last tick on one thread. Coding starts at tick 2,
// because each ghost is coded against its two preceding ticks.
constexpr u32 W = 20, GHOSTS = 4096, TICKS = 24;

// Holds pointers into itself (list to type, type to desc, desc to fields and kinds, reg to list),
// so an instance must stay at its address and must not be copied.
struct Data {
  u8 fields[W], kinds[W];
  NetComponentDesc desc{};
  NetGhostType type{};
  const NetGhostType* list[1] = {&type};
  NetRegistry reg{};
  NetGhostCodec codec{};
  std::vector<u32> states;  // [tick][ghost][W]
  Arena* arena;
  Allocator alloc;
  NetCodebook v1{}, cooked{};
  NetGhostCodec codec_v1{}, codec_cooked{};

  // Words lie by tick, then ghost: tick 2, ghost 3 starts at (2 * 4096 + 3) * 20 = 163,900. The
  // pointer holds as long as states is not resized.
  const u32* at(u32 tick, u32 ghost) const { return &states[((u64)tick * GHOSTS + ghost) * W]; }

  Data() {
    arena = arena_create(GB(1), MB(1));
    arena_allocator(&alloc, arena);
    for (u32 k = 0; k < W; ++k) {
      fields[k] = (u8)k;
      kinds[k] = NET_WORD_INTEGER;
    }
    desc.name = "Piece";
    desc.type_hash = 1;
    desc.words = W;
    desc.fields = W;
    desc.word_fields = fields;
    desc.word_kinds = kinds;
    type.name = "Piece";
    type.components[0] = &desc;
    type.component_count = 1;
    reg.ghost_types = list;
    reg.ghost_type_count = 1;
    states.resize((u64)TICKS * GHOSTS * W);
    // The fixed seed makes the traffic, and so the bit counts, repeatable between runs.
    u32 seed = 12345;
    auto rnd = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (u32 g = 0; g < GHOSTS; ++g)
      for (u32 k = 0; k < W; ++k) states[(u64)g * W + k] = rnd() % 100000;
    for (u32 t = 1; t < TICKS; ++t)
      for (u32 g = 0; g < GHOSTS; ++g) {
        u32* s = &states[((u64)t * GHOSTS + g) * W];
        memcpy(s, at(t - 1, g), 4 * W);
        // Picks words (g + t) % 20 and (g + t + 7) % 20, which are always distinct: ghost 3 at
        // tick 1 changes words 4 and 11. Steps run from -16 to 16 in wrapping u32 arithmetic, so a
        // step may be 0 and a small value may wrap below zero.
        for (u32 c = 0; c < 2; ++c) s[(g + c * 7 + t) % W] += (rnd() % 33) - 16;
      }
    // Each codebook gets its own codec, so binding one leaves the other's codes alone.
    net_ghost_types_init(&codec_v1, list, 1, nullptr, &alloc);
    net_ghost_types_init(&codec_cooked, list, 1, nullptr, &alloc);
    net_codes_init(&v1, &reg, nullptr, false, &alloc);
    net_codes_bind(&v1, &codec_v1, 1);
    // Record the traffic, cook it, read the text back and start a codebook with it.
    NetCodebook rec;
    net_codes_init(&rec, &reg, nullptr, true, &alloc);
    NetGhostCodec codec_rec;
    net_ghost_types_init(&codec_rec, list, 1, nullptr, &alloc);
    net_codes_bind(&rec, &codec_rec, 1);
    std::vector<u8> buf(1 << 20);
    for (u32 t = 2; t < TICKS; ++t) {
      net_codes_set_half(&rec, t * 64);
      // The writer restarts at the front of buf each tick; these bytes are discarded, since this
      // pass runs only for what rec gathers.
      BitWriter w;
      bit_writer_init(&w, buf.data(), (u32)buf.size());
      encode_tick(&codec_rec, t, &w);
    }
    static char text[1 << 20];
    StringBuilder sb;
    sb_init(&sb, text, sizeof text);
    net_codes_cook(&rec, &sb);
    u32 size = 0;
    auto* asset = (NetCodebookAsset*)qxtext_parse_to_blob(String{sb.data, (u32)sb.length}, &type_info_net_codebook_asset,
                                                          &size, &alloc);
    net_codes_init(&cooked, &reg, asset, false, &alloc);
    net_codes_bind(&cooked, &codec_cooked, 1);
  }

  // Encodes ghosts [from, to) of tick t, which must be at least 2. It changes nothing in Data, so
  // lanes can call it at once, each with its own writer.
  void encode_tick(const NetGhostCodec* c, u32 t, BitWriter* w, u32 from = 0, u32 to = GHOSTS) const {
    u32 m[2][1];
    NetGhostScratch s{m[0], m[1]};
    for (u32 g = from; g < to; ++g) {
      NetGhostBaselines b{at(t - 1, g), at(t - 2, g), nullptr, 0, 0, 0};
      net_ghost_encode_delta(c, 0, at(t, g), &b, w, &s);
    }
  }
  // Needs the same codec, tick and ghost range as the encode, because the baselines come from
  // states and not from decoded output. Each ghost overwrites out, leaving just the last one's
  // words; a failure clears ok but does not stop the loop.
  bool decode_tick(const NetGhostCodec* c, u32 t, BitReader* r, u32* out, u32 from = 0, u32 to = GHOSTS) const {
    u32 m[2][1];
    NetGhostScratch s{m[0], m[1]};
    bool ok = true;
    for (u32 g = from; g < to; ++g) {
      NetGhostBaselines b{at(t - 1, g), at(t - 2, g), nullptr, 0, 0, 0};
      ok &= net_ghost_decode_delta(c, 0, &b, r, out, &s);
    }
    return ok;
  }
};

Data* g_data;

void enter_lane(ThreadContext* ctx, u32 lane, u32 lanes) {
  tctx_create(ctx, lane, lanes, nullptr, nullptr, MB(64), KB(64));
  tctx_set_current(ctx);
}

// Counts just the calling thread's CPU time, so both readings of a difference must be taken on the
// same thread.
f64 thread_cpu_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (f64)ts.tv_sec * 1e9 + (f64)ts.tv_nsec;
}

f64 now_ns() {
  return (f64)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Encodes (and decodes) every tick on `lanes` threads, each taking a share of the ghosts; gives
// wall-clock nanoseconds per ghost for encode and decode, and the lanes' CPU nanoseconds per ghost
// (what one ghost costs a lane, which a loaded machine disturbs less).
void run_lanes(const NetGhostCodec* c, u32 lanes, f64* enc_ns, f64* dec_ns, f64* enc_cpu, f64* dec_cpu, u64* bits) {
  std::vector<f64> cpu(lanes);
  // Each lane has its own buffer and its own slots in cpu, lens and lane_bits, so the threads need
  // no lock.
  std::vector<std::vector<u8>> bufs(lanes, std::vector<u8>(1 << 20));
  std::vector<u32> lens(lanes * TICKS);
  std::vector<u64> lane_bits(lanes);
  auto work = [&](u32 lane, bool decode) {
    ThreadContext ctx;
    enter_lane(&ctx, lane, lanes);
    // Contiguous shares without gaps, even when lanes does not divide GHOSTS: lane 3 of 8 takes
    // ghosts 1536 to 2047.
    u32 from = GHOSTS * lane / lanes, to = GHOSTS * (lane + 1) / lanes;
    u32 out[W];
    // Read after the lane's setup, so CPU time leaves that out; the wall time in timed includes
    // thread start and setup.
    f64 c0 = thread_cpu_ns();
    for (u32 rep = 0; rep < 4; ++rep)
      for (u32 t = 2; t < TICKS; ++t) {
        u8* buf = bufs[lane].data();
        if (!decode) {
          BitWriter w;
          bit_writer_init(&w, buf, (u32)bufs[lane].size());
          g_data->encode_tick(c, t, &w, from, to);
          // Counted in the first repetition only, as the other three encode the same ticks again
          // and would make the total four times too large.
          if (rep == 0) lane_bits[lane] += bit_writer_bits_written(&w);
          lens[lane * TICKS + t] = bit_writer_finish(&w);
        } else {
          // Each lane's buffer holds its share of the last tick's encoding (see below).
          BitReader r;
          bit_reader_init(&r, buf, lens[lane * TICKS + t]);
          // Decodes as tick 23 whatever t is, since the baselines must match the tick left in the
          // buffer; t here just repeats the work.
          benchmark::DoNotOptimize(g_data->decode_tick(c, TICKS - 1, &r, out, from, to));
        }
      }
    cpu[lane] = thread_cpu_ns() - c0;
  };
  auto timed = [&](bool decode, f64* cpu_ns) {
    f64 t0 = now_ns();
    std::vector<std::thread> threads;
    for (u32 l = 0; l < lanes; ++l) threads.emplace_back(work, l, decode);
    // The joins must come before the sum below, which reads what the threads wrote to cpu.
    for (auto& th : threads) th.join();
    f64 total = 0;
    for (f64 x : cpu) total += x;
    *cpu_ns = total / (4.0 * (TICKS - 2) * GHOSTS);
    // Both figures divide by 4 * 22 * 4096 = 360,448 ghosts over all lanes, so wall time per ghost
    // shrinks with more lanes while CPU time per ghost does not.
    return (now_ns() - t0) / (4.0 * (TICKS - 2) * GHOSTS);
  };
  *enc_ns = timed(false, enc_cpu);
  // The buffers hold the last tick's encoding; decode it repeatedly against the same baselines.
  for (u32 l = 0; l < lanes; ++l)
    for (u32 t = 2; t < TICKS; ++t) lens[l * TICKS + t] = lens[l * TICKS + TICKS - 1];
  *dec_ns = timed(true, dec_cpu);
  *bits = 0;
  for (u64 b : lane_bits) *bits += b;
}

void print_load_figures() {
  Data& d = *g_data;
  // The outside compressors on the XOR deltas of each tick, 64 ghosts to a frame (CPU time of the
  // calling thread, comparable with the lanes' CPU time below).
  std::vector<u8> frame(64 * W * 4), out(ZSTD_compressBound(frame.size()) + 1024), back(frame.size());
  u64 zstd_bytes = 0, zlib_bytes = 0;
  f64 zstd_c = 0, zstd_d = 0, zlib_c = 0;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (u32 t = 2; t < TICKS; ++t)
    for (u32 g0 = 0; g0 < GHOSTS; g0 += 64) {
      u32* x = (u32*)frame.data();
      for (u32 g = 0; g < 64; ++g)
        for (u32 k = 0; k < W; ++k) x[g * W + k] = d.at(t, g0 + g)[k] ^ d.at(t - 1, g0 + g)[k];
      // The clock starts after the XOR is done, so the compressors are not charged for making the
      // deltas.
      f64 a = thread_cpu_ns();
      size_t n = ZSTD_compressCCtx(cctx, out.data(), out.size(), frame.data(), frame.size(), 3);
      f64 b = thread_cpu_ns();
      ZSTD_decompressDCtx(dctx, back.data(), back.size(), out.data(), n);
      f64 c = thread_cpu_ns();
      zstd_bytes += n;
      zstd_c += b - a;
      zstd_d += c - b;
      // compress2 reads the capacity from zn and writes the compressed length back, so zn must be
      // reset for each frame.
      uLongf zn = (uLongf)out.size();
      f64 e = thread_cpu_ns();
      compress2(out.data(), &zn, frame.data(), (uLong)frame.size(), 6);
      zlib_c += thread_cpu_ns() - e;
      zlib_bytes += zn;
    }
  ZSTD_freeCCtx(cctx);
  ZSTD_freeDCtx(dctx);
  f64 ghosts = (f64)(TICKS - 2) * GHOSTS;
  printf("netcode ghost deltas: %u ghosts x %u ticks, %u words, 2 words change per tick\n", GHOSTS, TICKS - 2, W);
  printf("  %-22s %10s %12s %12s %12s %12s\n", "coder", "bits/ghost", "enc ns/ghost", "dec ns/ghost", "enc cpu ns",
         "dec cpu ns");
  f64 ours_v1_bits = 0, ours_cooked_bits = 0, ours_v1_enc = 0;
  for (u32 which = 0; which < 2; ++which)
    for (u32 lanes : {1u, 8u}) {
      f64 enc, dec, enc_cpu, dec_cpu;
      u64 bits;
      run_lanes(which ? &d.codec_cooked : &d.codec_v1, lanes, &enc, &dec, &enc_cpu, &dec_cpu, &bits);
      printf("  %-10s %u lane%s    %10.2f %12.1f %12.1f %12.1f %12.1f\n", which ? "cooked" : "v1", lanes,
             lanes > 1 ? "s" : " ", bits / ghosts, enc, dec, enc_cpu, dec_cpu);
      // Only the one-lane runs feed the closing ratios; the eight-lane rows are just printed.
      if (lanes == 1) (which ? ours_cooked_bits : ours_v1_bits) = bits / ghosts;
      if (lanes == 1 && !which) ours_v1_enc = enc_cpu;
    }
  printf("  %-22s %10.2f %12s %12s %12.1f %12.1f\n", "zstd -3 (64 per frame)", zstd_bytes * 8.0 / ghosts, "-", "-",
         zstd_c / ghosts, zstd_d / ghosts);
  printf("  %-22s %10.2f %12s %12s %12.1f %12s\n", "zlib -6 (64 per frame)", zlib_bytes * 8.0 / ghosts, "-", "-",
         zlib_c / ghosts, "-");
  // The speed ratio is zstd's time over v1's, so higher is better: 50 ns against 25 ns prints
  // 2.00x. For the byte ratios lower is better.
  printf("  bytes: v1 %.2fx, cooked %.2fx of zstd's (goal at most 1.0x); encode speed (CPU) v1 %.2fx of zstd's "
         "compression (goal at least 1.0x)\n",
         ours_v1_bits / (zstd_bytes * 8.0 / ghosts), ours_cooked_bits / (zstd_bytes * 8.0 / ghosts),
         (zstd_c / ghosts) / ours_v1_enc);
}

void BM_EncodeV1(benchmark::State& state) {
  std::vector<u8> buf(1 << 20);
  for (auto _ : state) {
    BitWriter w;
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    g_data->encode_tick(&g_data->codec_v1, TICKS - 1, &w);
    benchmark::DoNotOptimize(bit_writer_finish(&w));
  }
  // Items are ghosts, so the reported rate is ghosts per second.
  state.SetItemsProcessed(state.iterations() * GHOSTS);
}
// Differs from BM_EncodeV1 in the codec alone, so the gap between the two is the effect of the
// codebook.
void BM_EncodeCooked(benchmark::State& state) {
  std::vector<u8> buf(1 << 20);
  for (auto _ : state) {
    BitWriter w;
    bit_writer_init(&w, buf.data(), (u32)buf.size());
    g_data->encode_tick(&g_data->codec_cooked, TICKS - 1, &w);
    benchmark::DoNotOptimize(bit_writer_finish(&w));
  }
  state.SetItemsProcessed(state.iterations() * GHOSTS);
}
void BM_DecodeCooked(benchmark::State& state) {
  std::vector<u8> buf(1 << 20);
  // Encoded once outside the timed loop; each iteration then starts a new reader at the first bit
  // of the same bytes.
  BitWriter w;
  bit_writer_init(&w, buf.data(), (u32)buf.size());
  g_data->encode_tick(&g_data->codec_cooked, TICKS - 1, &w);
  u32 len = bit_writer_finish(&w);
  u32 out[W];
  for (auto _ : state) {
    BitReader r;
    bit_reader_init(&r, buf.data(), len);
    benchmark::DoNotOptimize(g_data->decode_tick(&g_data->codec_cooked, TICKS - 1, &r, out));
  }
  state.SetItemsProcessed(state.iterations() * GHOSTS);
}
BENCHMARK(BM_EncodeV1);
BENCHMARK(BM_EncodeCooked);
BENCHMARK(BM_DecodeCooked);

}  // namespace

int main(int argc, char** argv) {
  ThreadContext ctx;
  // The main thread enters its lane before Data is built, since it runs the engine's coding calls
  // itself. g_data must be set before the figures and benchmarks, which read it unchecked.
  enter_lane(&ctx, 0, 1);
  g_data = new Data();
  print_load_figures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
