// MSDF glyph generation per glyph on one lane beside FreeType's SDF renderer (spread 6, 32 px per
// em) and, for information, its coverage renderer; Latin glyphs of DejaVu Sans and Inter and CJK
// glyphs of WenQuanYi Micro Hei. The ratio lines are printed by the outline bench's main.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/font/font.h"
#include "lib/base/base_arena.h"

namespace {

// Times glyph rendering over a fixed character range of three font files, the benchmark argument
// choosing the file. BM_MsdfGlyph goes through the font module and ft_render through FreeType, in
// the mode its two wrappers pass. Both first collect the characters the face has a glyph for,
// outside the timed loop, and count the glyphs they process so that the results compare per glyph.
struct MsdfBenchFont {
  const char* file;
  u32 first, last;
};

const MsdfBenchFont MSDF_FONTS[] = {
    {"DejaVuSans-Latin.ttf", 0x21, 0x7E},
    {"Inter-Latin.otf", 0x21, 0x7E},
    {"WenQuanYiMicroHei-Subset.ttc", 0x4E00, 0x4EFF},
};

std::vector<u8> msdf_bench_read(const char* name) {
  // The environment variable overrides the source path set at build time.
  const char* root = getenv("QX_SOURCE_DIR");
  std::string path = std::string(root ? root : QX_SOURCE_DIR) + "/tests/data/fonts/" + name;
  std::vector<u8> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out.resize((size_t)n);
  // A short read gives an empty vector, just like a missing file, so callers test only for empty.
  if (fread(out.data(), 1, (size_t)n, f) != (size_t)n) out.clear();
  fclose(f);
  return out;
}

void BM_MsdfGlyph(benchmark::State& state) {
  const MsdfBenchFont& bf = MSDF_FONTS[state.range(0)];
  std::vector<u8> bytes = msdf_bench_read(bf.file);
  Arena* arena = ARENA_CREATE(GB(1), 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  OtfFace face;
  if (bytes.empty() || !otf_face_init(&face, bytes.data(), bytes.size(), 0, &alloc)) {
    state.SkipWithError("font");
    return;
  }
  FontProvider p = {font_glyph_shape, font_file_glyph_index, font_file_advance, &face};
  std::vector<u32> codes;
  for (u32 c = bf.first; c <= bf.last; c++)
    if (otf_glyph_index(&face, c)) codes.push_back(c);
  // Marks the arena just after the face's own allocations. Going back to it after each glyph frees
  // the bitmap but keeps the face usable.
  u64 base = arena->position;
  u64 glyphs = 0;
  for (auto _ : state) {
    for (u32 c : codes) {
      MsdfGlyphGeometry g;
      memset(&g, 0, sizeof(g));
      u8* bm;
      // The scale turns font units into ems: at 2048 units per em, 1024 becomes 0.5.
      msdf_glyph_generate(&p, c, 1.0 / face.units_per_em, &g, &bm, &alloc);
      benchmark::DoNotOptimize(bm);
      arena->position = base;
      glyphs++;
    }
  }
  state.SetItemsProcessed((i64)glyphs);
  // An inverted rate is time divided by count: 1000 glyphs in 2 ms give 2e-6 seconds each.
  state.counters["us_per_glyph"] = benchmark::Counter((f64)glyphs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  arena_destroy(arena);
}

void ft_render(benchmark::State& state, FT_Render_Mode mode) {
  const MsdfBenchFont& bf = MSDF_FONTS[state.range(0)];
  std::vector<u8> bytes = msdf_bench_read(bf.file);
  FT_Library lib;
  FT_Init_FreeType(&lib);
  FT_Int spread = 6;
  // FreeType has separate SDF renderers for outlines and for bitmaps, so the spread is set on
  // both.
  FT_Property_Set(lib, "sdf", "spread", &spread);
  FT_Property_Set(lib, "bsdf", "spread", &spread);
  FT_Face face;
  if (bytes.empty() || FT_New_Memory_Face(lib, bytes.data(), (FT_Long)bytes.size(), 0, &face)) {
    state.SkipWithError("font");
    return;
  }
  // A width of 0 means the same as the height.
  FT_Set_Pixel_Sizes(face, 0, 32);
  std::vector<u32> glyph_ids;
  for (u32 c = bf.first; c <= bf.last; c++)
    if (FT_Get_Char_Index(face, c)) glyph_ids.push_back(FT_Get_Char_Index(face, c));
  u64 glyphs = 0;
  for (auto _ : state) {
    for (u32 g : glyph_ids) {
      if (FT_Load_Glyph(face, g, FT_LOAD_NO_HINTING) == 0) FT_Render_Glyph(face->glyph, mode);
      glyphs++;
    }
  }
  state.SetItemsProcessed((i64)glyphs);
  state.counters["us_per_glyph"] = benchmark::Counter((f64)glyphs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The face reads from bytes without copying them, so it is closed while that vector is still
  // alive.
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}

void BM_FtSdf(benchmark::State& state) { ft_render(state, FT_RENDER_MODE_SDF); }
void BM_FtCoverage(benchmark::State& state) { ft_render(state, FT_RENDER_MODE_NORMAL); }

BENCHMARK(BM_MsdfGlyph)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FtSdf)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FtCoverage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
