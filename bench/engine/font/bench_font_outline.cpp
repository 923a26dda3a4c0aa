// Font benchmarks, ratios printed after the runs. Outline extraction of every glyph of DejaVu Sans
// (glyf) and Inter (CFF) beside FreeType's
// FT_Load_Glyph (no scaling, no hinting) + FT_Outline_Decompose, both into the same kind of
// command list; the ratios are printed after the runs (goal >= 1: at least as fast).
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "engine/font/font.h"
#include "lib/base/base_arena.h"

namespace {

// Extracts every glyph outline of two fonts, through the font module in BM_Ours and through
// FreeType in BM_FreeType, with both collecting FontPathCommand lists from the same bytes given by
// load. main runs the registered benchmarks through RatioReporter, which records each run's time
// under its name while printing it as usual. Afterwards main divides pairs of those times; a pair
// is passed over unless both names ran.
struct BenchFont {
  const char* label;
  const char* system_path;  // preferred: the whole font
  const char* test_name;    // else the committed subset
};

const BenchFont FONTS[] = {
    {"DejaVuSans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "DejaVuSans-Latin.ttf"},
    {"Inter", "/usr/share/fonts/opentype/inter/Inter-Regular.otf", "Inter-Latin.otf"},
};

// Returns an empty vector when the file can't be opened or is read short; load takes that as the
// cue to try the subset.
std::vector<u8> read_all(const std::string& path) {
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

std::vector<u8> load(const BenchFont& f) {
  std::vector<u8> b = read_all(f.system_path);
  if (b.empty()) {
    const char* root = getenv("QX_SOURCE_DIR");
    b = read_all(std::string(root ? root : QX_SOURCE_DIR) + "/tests/data/fonts/" + f.test_name);
  }
  return b;
}

void BM_Ours(benchmark::State& state) {
  const BenchFont& bf = FONTS[state.range(0)];
  std::vector<u8> bytes = load(bf);
  Arena* arena = ARENA_CREATE(GB(1), 0);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  OtfFace face;
  if (!otf_face_init(&face, bytes.data(), bytes.size(), 0, &alloc)) {
    state.SkipWithError("font");
    return;
  }
  // Everything above this mark belongs to a single glyph; the face's own data lies below it and
  // survives the rewind.
  u64 base = arena->position;
  u64 commands = 0;
  for (auto _ : state) {
    for (u32 g = 0; g < face.glyph_count; g++) {
      FontPathSink sink;
      font_path_sink_init(&sink, &alloc);
      OtfGlyphBox box;
      // The two outline formats have separate extractors, both feeding the same sink callbacks.
      if (face.outline_format == OTF_OUTLINE_GLYF)
        otf_glyf_glyph_outline(&face, g, &sink.callbacks, &box);
      else
        otf_cff_glyph_outline(&face.cff, g, &sink.callbacks, &box, &alloc);
      // The count is read before the rewind, which gives up the sink's memory.
      commands += sink.count;
      arena->position = base;
    }
  }
  benchmark::DoNotOptimize(commands);
  state.SetItemsProcessed(state.iterations() * face.glyph_count);
  state.SetLabel(bf.label);
  arena_destroy(arena);
}

struct FtSink {
  std::vector<FontPathCommand> cmds;
};
// FreeType hands the sink back as the untyped last argument. Returning 0 lets the decomposition go
// on; any other value would stop it. The end point goes in the last slot, and control points fill
// the slots before it.
int ft_move(const FT_Vector* to, void* u) {
  ((FtSink*)u)->cmds.push_back({FONT_PATH_MOVE_TO, {}, {}, {(f64)to->x, (f64)to->y}});
  return 0;
}
int ft_line(const FT_Vector* to, void* u) {
  ((FtSink*)u)->cmds.push_back({FONT_PATH_LINE_TO, {}, {}, {(f64)to->x, (f64)to->y}});
  return 0;
}
int ft_conic(const FT_Vector* c, const FT_Vector* to, void* u) {
  ((FtSink*)u)->cmds.push_back({FONT_PATH_QUAD_TO, {(f64)c->x, (f64)c->y}, {}, {(f64)to->x, (f64)to->y}});
  return 0;
}
int ft_cubic(const FT_Vector* a, const FT_Vector* b, const FT_Vector* to, void* u) {
  ((FtSink*)u)->cmds.push_back({FONT_PATH_CUBIC_TO, {(f64)a->x, (f64)a->y}, {(f64)b->x, (f64)b->y}, {(f64)to->x, (f64)to->y}});
  return 0;
}

void BM_FreeType(benchmark::State& state) {
  const BenchFont& bf = FONTS[state.range(0)];
  std::vector<u8> bytes = load(bf);
  FT_Library lib;
  FT_Init_FreeType(&lib);
  FT_Face face;
  if (FT_New_Memory_Face(lib, bytes.data(), (FT_Long)bytes.size(), 0, &face)) {
    state.SkipWithError("font");
    return;
  }
  // The two zeros are shift and delta, so coordinates reach the callbacks unchanged.
  static const FT_Outline_Funcs funcs = {ft_move, ft_line, ft_conic, ft_cubic, 0, 0};
  FtSink sink;
  // clear keeps the capacity, so the reserved room is reused from glyph to glyph and the timed
  // loop rarely allocates.
  sink.cmds.reserve(4096);
  u64 commands = 0;
  for (auto _ : state) {
    for (u32 g = 0; g < (u32)face->num_glyphs; g++) {
      sink.cmds.clear();
      // Without scaling the points stay in font units, and ignoring embedded bitmaps makes sure an
      // outline is loaded.
      if (FT_Load_Glyph(face, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
        FT_Outline_Decompose(&face->glyph->outline, &funcs, &sink);
      commands += sink.cmds.size();
    }
  }
  benchmark::DoNotOptimize(commands);
  state.SetItemsProcessed(state.iterations() * face->num_glyphs);
  state.SetLabel(bf.label);
  // Closed before bytes goes out of scope, because the face reads from that memory.
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}

BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreeType)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Times by full benchmark name, each in that benchmark's own unit, milliseconds for the ones
  // registered here. A ratio is meaningful only between two of the same unit, and a repeated name
  // keeps its last run.
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // CPU time, so the ratios hold on a loaded machine; lane batches by their measured wall time.
    for (const Run& r : runs) {
      // The library appends this suffix to the names of benchmarks that use manual time, and their
      // real time is then the time they set themselves.
      bool manual = r.benchmark_name().find("manual_time") != std::string::npos;
      ns[r.benchmark_name()] = manual ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  // Prints a's time over b's, which is the speed of b relative to a: 12 ms for FreeType and 8 ms
  // for ours print 1.50.
  auto ratio = [&](const char* text, const char* a, const char* b) {
    // Checking count first keeps operator[] from inserting a zero for a benchmark that was
    // filtered out.
    if (t.count(a) && t.count(b)) printf("%s: %.2f\n", text, t[a] / t[b]);
  };
  ratio("speed of our outlines over FreeType's, every glyph of DejaVu Sans (goal >= 1)", "BM_FreeType/0", "BM_Ours/0");
  ratio("speed of our outlines over FreeType's, every glyph of Inter (goal >= 1)", "BM_FreeType/1", "BM_Ours/1");
  ratio("speed of msdf_glyph_generate over FreeType's SDF renderer, DejaVu Sans Latin (goal >= 1)", "BM_FtSdf/0", "BM_MsdfGlyph/0");
  ratio("speed of msdf_glyph_generate over FreeType's SDF renderer, Inter Latin (goal >= 1)", "BM_FtSdf/1", "BM_MsdfGlyph/1");
  ratio("speed of msdf_glyph_generate over FreeType's SDF renderer, WenQuanYi CJK (goal >= 1)", "BM_FtSdf/2", "BM_MsdfGlyph/2");
  // The order is turned round here, so the figure is a cost: 3.00 means three times as long as
  // coverage rendering.
  ratio("for information: time of msdf_glyph_generate over FreeType's coverage rendering, DejaVu Sans", "BM_MsdfGlyph/0",
        "BM_FtCoverage/0");
  for (const char* lanes : {"1", "2", "4", "8"}) {
    // Rebuilds the name under which the reporter stored the run, such as BM_Batch64/8/manual_time.
    // The value is printed as it is, so that benchmark has to report in milliseconds.
    std::string name = std::string("BM_Batch64/") + lanes + "/manual_time";
    if (t.count(name)) printf("64-glyph batch on %s lane(s): %.2f ms per frame (proposal: at most 4 ms on 8 lanes)\n", lanes, t[name]);
  }
  ratio("speed of layout through the runtime index over hb_shape, DejaVu Sans (goal >= 0.5)", "BM_LayoutHarfBuzz/0",
        "BM_LayoutIndex/0");
  ratio("speed of layout through the runtime index over hb_shape, Inter (goal >= 0.5)", "BM_LayoutHarfBuzz/1", "BM_LayoutIndex/1");
  benchmark::Shutdown();
  return 0;
}
