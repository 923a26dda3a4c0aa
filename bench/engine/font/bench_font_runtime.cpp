// Font runtime benchmarks: a batch of 64 glyphs rasterized on 1, 2, 4 and 8 lanes (ms per frame),
// and laying out a Latin paragraph through the runtime index (code point search in the glyph
// records, advance, kerning by the index's rule) beside hb_shape (-liga, -clig, -calt).
#include <benchmark/benchmark.h>
#include <hb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/font/font.h"
#include "lib/formats/formats_blob.h"
#include "os/core/os_core.h"
#include "os/lanes/lanes_harness.h"

namespace {

// Measures two costs of the font runtime: filling glyph cells on several lanes, and walking a
// paragraph with nothing but the runtime's glyph index. The layout side takes the raw index from a
// live runtime, wraps it in a view of pointers, then looks up each character and adds kerning and
// advance. The view owns nothing, so the runtime must outlive it. HarfBuzz shapes the same text
// from the same font files, and both sides report characters processed, so their throughputs
// compare directly.
std::vector<u8> rt_bench_read(const char* name) {
  const char* root = getenv("QX_SOURCE_DIR");
  std::string path = std::string(root ? root : QX_SOURCE_DIR) + "/tests/data/fonts/" + name;
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out.resize((size_t)n);
  if (fread(out.data(), 1, (size_t)n, f) != (size_t)n) out.clear();
  fclose(f);
  return out;
}

void BM_Batch64(benchmark::State& state) {
  u32 lanes = (u32)state.range(0);
  std::vector<u8> bytes = rt_bench_read("DejaVuSans-Latin.ttf");
  UIFontRuntime* rt = font_runtime_create_bytes(bytes.data(), (u32)bytes.size(), 0, nullptr, nullptr, 0, nullptr);
  if (!rt) {
    state.SkipWithError("font");
    return;
  }
  const u32 frames = 4;
  for (auto _ : state) {
    u64 t0 = os_time_ns();
    // Lane 0 alone resets, requests and flushes, while all lanes rasterize. The syncs keep these
    // phases apart: without the first, a lane could rasterize before the requests are in.
    lane_harness_run_fn(lanes, lanes, [&](ThreadContext* ctx) {
      for (u32 f = 0; f < frames; f++) {
        if (ctx->group_lane == 0) {
          // The same 64 glyphs again: back to idle, cells from the start.
          for (u32 g = 0; g < 64; g++) rt->states[g + 32] = FONT_GLYPH_IDLE;
          rt->next_cell = 0;
          for (u32 g = 0; g < 64; g++) font_runtime_request_glyph(rt, g + 32);
        }
        lane_sync(ctx);
        font_runtime_rasterize(rt);
        lane_sync(ctx);
        if (ctx->group_lane == 0) font_runtime_flush(rt);
        // Holds the other lanes until the flush is over, so that lane 0's reset for the next frame
        // cannot overlap work on this one.
        lane_sync(ctx);
      }
    });
    // Manual time is in seconds: 8,000,000 ns over 4 frames gives 0.002, reported as 2 ms a frame.
    // Starting the harness is included, spread over the frames.
    state.SetIterationTime((f64)os_elapsed_ns(os_time_ns(), t0) / 1e9 / frames);
  }
  font_runtime_destroy(rt);
}

// Kerning of two glyph records by the index's rule.
struct IndexView {
  const MsdfGlyph* glyphs;
  u32 glyph_count;
  const u32* rows;
  const MsdfKernMatrixEntry* matrix;
  const MsdfKernException* exceptions;
  u32 exception_count;
  u16 class1_count;
  f32 kern_scale;
};

template <typename T>
const T* view_array(const u8* index, u32 field, u32* count) {
  // The offset counts from the BlobPtr's own address, not from the start of the index. A type_size
  // of zero yields a count of zero instead of a division by zero.
  const BlobPtr* p = (const BlobPtr*)(index + field);
  *count = p->type_size ? p->size / p->type_size : 0;
  return (const T*)((const u8*)p + p->offset);
}

IndexView index_view(const u8* index) {
  IndexView v = {};
  u32 n;
  v.glyphs = view_array<MsdfGlyph>(index, 100, &v.glyph_count);
  v.rows = view_array<u32>(index, 124, &n);
  v.matrix = view_array<MsdfKernMatrixEntry>(index, 140, &n);
  v.exceptions = view_array<MsdfKernException>(index, 156, &v.exception_count);
  // The scalars are read with memcpy at fixed byte offsets, so these offsets must change together
  // with the index layout.
  memcpy(&v.class1_count, index + 120, 2);
  memcpy(&v.kern_scale, index + 116, 4);
  return v;
}

// Lower-bound search, so the records must be sorted by code point and there must be at least one.
// With code points 32, 65, 66, looking up 65 returns 1, while 70 ends at lo = 3 and falls back to
// the last record, 2.
inline u32 find_glyph(const IndexView& v, u32 cp) {
  u32 lo = 0, hi = v.glyph_count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    if (v.glyphs[mid].codepoint < cp)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < v.glyph_count && v.glyphs[lo].codepoint == cp ? lo : v.glyph_count - 1;
}

// Takes glyph record indices and returns an unscaled value. Exceptions must be sorted by left,
// then right; a matching one wins over the class matrix, even when its value is 0.
inline i32 kern(const IndexView& v, u32 l, u32 r) {
  u32 lo = 0, hi = v.exception_count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    const MsdfKernException& e = v.exceptions[mid];
    if (e.left < l || (e.left == l && e.right < r))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < v.exception_count && v.exceptions[lo].left == l && v.exceptions[lo].right == r) return v.exceptions[lo].value;
  u32 row = v.glyphs[l].kern_class1, col = v.glyphs[r].kern_class2;
  if (!row || row >= v.class1_count) return 0;
  // rows holds the start of each row, so it needs one entry past the last class: starts 5 and 8
  // mean entries 5, 6 and 7.
  for (u32 i = v.rows[row]; i < v.rows[row + 1]; i++)
    if (v.matrix[i].column == col) return v.matrix[i].value;
  return 0;
}

const char* PARAGRAPH =
    "The quick brown fox jumps over the lazy dog. Waltz, bad nymph, for quick jigs vex! AVATAR Toyota LT Wa Yo "
    "Sphinx of black quartz, judge my vow. How vexingly quick daft zebras jump; Pack my box with five dozen liquor jugs. "
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna "
    "aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.";

void BM_LayoutIndex(benchmark::State& state) {
  const char* file = state.range(0) == 0 ? "DejaVuSans-Latin.ttf" : "Inter-Latin.otf";
  std::vector<u8> bytes = rt_bench_read(file);
  UIFontRuntime* rt = font_runtime_create_bytes(bytes.data(), (u32)bytes.size(), 0, nullptr, nullptr, 0, nullptr);
  IndexView v = index_view((const u8*)font_runtime_glyph_map(rt));
  u32 n = (u32)strlen(PARAGRAPH);
  for (auto _ : state) {
    f32 x = 0;
    // Marks that there is no previous glyph, so the first character gets no kerning.
    u32 prev = ~0u;
    for (u32 i = 0; i < n; i++) {
      u32 g = find_glyph(v, (u8)PARAGRAPH[i]);
      if (prev != ~0u) x += kern(v, prev, g) * v.kern_scale;
      x += v.glyphs[g].advance;
      prev = g;
    }
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed((i64)state.iterations() * n);
  font_runtime_destroy(rt);
}

void BM_LayoutHarfBuzz(benchmark::State& state) {
  const char* file = state.range(0) == 0 ? "DejaVuSans-Latin.ttf" : "Inter-Latin.otf";
  std::vector<u8> bytes = rt_bench_read(file);
  // The blob is created over the vector's bytes, so the vector has to stay alive and unchanged
  // until the blob is destroyed.
  hb_blob_t* blob = hb_blob_create((const char*)bytes.data(), (u32)bytes.size(), HB_MEMORY_MODE_READONLY, 0, 0);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_font_t* font = hb_font_create(face);
  hb_feature_t features[3];
  hb_feature_from_string("-liga", -1, &features[0]);
  hb_feature_from_string("-clig", -1, &features[1]);
  hb_feature_from_string("-calt", -1, &features[2]);
  hb_buffer_t* buf = hb_buffer_create();
  u32 n = (u32)strlen(PARAGRAPH);
  for (auto _ : state) {
    // Shaping replaces the characters in the buffer with glyphs, so text and segment properties
    // must be set again in each iteration.
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, PARAGRAPH, (int)n, 0, (int)n);
    hb_buffer_guess_segment_properties(buf);
    hb_shape(font, buf, features, 3);
    benchmark::DoNotOptimize(hb_buffer_get_glyph_positions(buf, nullptr));
  }
  state.SetItemsProcessed((i64)state.iterations() * n);
  hb_buffer_destroy(buf);
  hb_font_destroy(font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
}

BENCHMARK(BM_Batch64)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayoutIndex)->Arg(0)->Arg(1);
BENCHMARK(BM_LayoutHarfBuzz)->Arg(0)->Arg(1);

}  // namespace
