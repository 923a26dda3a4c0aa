// Piece art and mesh generators beside real peers. Goals: each generator's arrays (upload
// excluded) beside a memcpy of the same bytes, within 10x for the card, deck, d6, board, disc,
// slab and box and within 40x for the d20 (its nearest-vertex search); the atlas paint with its
// mip chain under 100 ms on one lane; discs and rounded rectangles of radius 4-40 px within 2x of
// Cairo filling the same shapes on an ARGB32 surface of the same size.
#include "tabletop/meshes/tt_meshes.h"

#include "lib/base/base_arena.h"

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace {

// The six directions come in opposite pairs, and the entries of kValues at the same indices add up
// to 7 within each pair: 6 and 1 along y, 3 and 4 along x, 2 and 5 along z. The two arrays are
// matched by index, so reorder them together.
const v3 kNormals[6] = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
const u32 kValues[6] = {6, 1, 3, 4, 2, 5};
// All zero until main copies the twenty directions in, which has to happen before the benchmarks
// run.
v3 g_dirs[20];

// 32 bytes for each vertex and 2 for each index: 24 vertices and 36 indices give 768 + 72 = 840.
// The sizes in BM_Memcpy's argument list and in main's table are such totals, so a change of
// vertex layout or index width has to reach all three places.
u64 mesh_bytes(const SubMeshDesc& d) { return (u64)d.vertex_count * 32 + (u64)d.index_count * 2; }

// Runs one generator on a bare arena, so no upload is in the time. The size of the last mesh goes
// out as the "bytes" counter, which is the figure to copy into the memcpy sizes when a generator's
// output changes.
template <typename Fill>
void bench_mesh(benchmark::State& state, Fill fill) {
  Arena* arena = ARENA_CREATE(1 << 20, 1 << 16);
  SubMeshDesc d;
  u64 bytes = 0;
  for (auto _ : state) {
    // The position is put back after each run, so every run writes the same stretch of memory.
    // Without that the arena would fill up over the many iterations, and fresh pages would be part
    // of the time.
    u64 pos = arena->position;
    fill(&d, arena);
    benchmark::DoNotOptimize(d.positions);
    bytes = mesh_bytes(d);
    arena->position = pos;
  }
  state.counters["bytes"] = (f64)bytes;
  arena_destroy(arena);
}

void BM_MeshCard(benchmark::State& s) {
  bench_mesh(s, [](SubMeshDesc* d, Arena* a) {
    tt_mesh_fill_card(d, a, v3{0.0315f, 0.0012f, 0.044f}, TtRect{0, 0, 128, 180}, TtRect{0, 720, 128, 900}, TtRect{128, 720, 256, 900});
  });
}
// The card's generator with a thicker body and another side rectangle, so it is compared at the
// same 5120 bytes.
void BM_MeshDeck(benchmark::State& s) {
  bench_mesh(s, [](SubMeshDesc* d, Arena* a) {
    tt_mesh_fill_card(d, a, v3{0.0315f, 0.011f, 0.044f}, TtRect{0, 0, 128, 180}, TtRect{0, 720, 128, 900}, TtRect{256, 720, 384, 900});
  });
}
void BM_MeshD6(benchmark::State& s) { bench_mesh(s, [](SubMeshDesc* d, Arena* a) { tt_mesh_fill_d6(d, a, kNormals, kValues, 0); }); }
void BM_MeshD20(benchmark::State& s) { bench_mesh(s, [](SubMeshDesc* d, Arena* a) { tt_mesh_fill_d20(d, a, g_dirs); }); }
void BM_MeshBoard(benchmark::State& s) { bench_mesh(s, [](SubMeshDesc* d, Arena* a) { tt_mesh_fill_board(d, a, 0.18f); }); }
void BM_MeshDisc(benchmark::State& s) { bench_mesh(s, [](SubMeshDesc* d, Arena* a) { tt_mesh_fill_disc(d, a, 0.022f, 0.0022f); }); }
void BM_MeshSlab(benchmark::State& s) { bench_mesh(s, [](SubMeshDesc* d, Arena* a) { tt_mesh_fill_slab(d, a, 0.05f, 0.068f); }); }
void BM_MeshBox(benchmark::State& s) {
  bench_mesh(s, [](SubMeshDesc* d, Arena* a) {
    tt_mesh_fill_box(d, a, v3{0.03f, 0.01f, 0.04f}, TtRect{0, 0, 1, 1}, TtRect{0, 0, 1, 1}, TtRect{0, 0, 1, 1});
  });
}

// The peer of every generator: a memcpy of as many bytes as its arrays hold.
void BM_Memcpy(benchmark::State& state) {
  // Both buffers are written here, before the timing, so the loop does not pay for the first touch
  // of their pages.
  std::vector<u8> a((size_t)state.range(0)), b((size_t)state.range(0), 1);
  for (auto _ : state) {
    memcpy(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(a.data());
    // Makes the compiler assume that the copied bytes are read, so the memcpy cannot be dropped as
    // a dead store.
    benchmark::ClobberMemory();
  }
}

void BM_AtlasPaintAndMips(benchmark::State& state) {
  std::vector<u8> atlas(TT_ATLAS_BYTES);
  for (auto _ : state) {
    tt_piece_atlas_paint(atlas.data(), nullptr);
    benchmark::DoNotOptimize(atlas.data());
  }
}

// Has no peer and no goal line at the end; its time shows only in the benchmark table.
void BM_FogTexturePixels(benchmark::State& state) {
  std::vector<u8> fog(262144);
  for (auto _ : state) {
    tt_fog_noise_paint(fog.data());
    benchmark::DoNotOptimize(fog.data());
  }
}

// Shapes of radius r on a canvas of 2r + 16 square: ours and Cairo's fill.
void BM_DiscOurs(benchmark::State& state) {
  f32 r = (f32)state.range(0);
  // Leaves 8 px free on each side of the disc: radius 4 gives a 24 px canvas, radius 40 one of 96
  // px. The Cairo version must use the same formula for the ratio to mean anything.
  i32 n = (i32)(2 * r + 16);
  std::vector<u8> px((size_t)n * n * 4, 0);
  TtCanvas c = {px.data(), n, n};
  for (auto _ : state) {
    tt_canvas_fill_disc(&c, n * 0.5f, n * 0.5f, r, TtColor{0.5f, 0.4f, 0.3f, 1});
    benchmark::DoNotOptimize(px.data());
  }
}
void BM_DiscCairo(benchmark::State& state) {
  f64 r = (f64)state.range(0);
  i32 n = (i32)(2 * r + 16);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n, n);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0.5, 0.4, 0.3, 1);
  for (auto _ : state) {
    cairo_arc(cr, n * 0.5, n * 0.5, r, 0, 2 * M_PI);
    // Filling also clears the current path, so the next iteration's arc starts a new one instead
    // of adding to the last.
    cairo_fill(cr);
    cairo_surface_flush(s);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}
void BM_RoundRectOurs(benchmark::State& state) {
  f32 r = (f32)state.range(0);
  // The rectangle spans 8 to n - 8 and is therefore 4r wide, which leaves straight edges of 2r
  // between the corners. For radius 4 that is a 32 px canvas, a 16 px rectangle and 8 px edges.
  i32 n = (i32)(4 * r + 16);
  std::vector<u8> px((size_t)n * n * 4, 0);
  TtCanvas c = {px.data(), n, n};
  for (auto _ : state) {
    tt_canvas_round_rect(&c, TtRect{8, 8, n - 8.0f, n - 8.0f}, r, 0, TtColor{0.5f, 0.4f, 0.3f, 1});
    benchmark::DoNotOptimize(px.data());
  }
}
void BM_RoundRectCairo(benchmark::State& state) {
  f64 r = (f64)state.range(0);
  i32 n = (i32)(4 * r + 16);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n, n);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgba(cr, 0.5, 0.4, 0.3, 1);
  f64 x0 = 8, y0 = 8, x1 = n - 8.0, y1 = n - 8.0;
  for (auto _ : state) {
    // The four arcs go clockwise from the top right corner. Cairo joins each arc to the end of the
    // one before with a straight line, which draws three of the edges, and closing the path draws
    // the top one.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_fill(cr);
    cairo_surface_flush(s);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

}  // namespace

BENCHMARK(BM_MeshCard);
BENCHMARK(BM_MeshDeck);
BENCHMARK(BM_MeshD6);
BENCHMARK(BM_MeshD20);
BENCHMARK(BM_MeshBoard);
BENCHMARK(BM_MeshDisc);
BENCHMARK(BM_MeshSlab);
BENCHMARK(BM_MeshBox);
// Every size named in main's table must be listed here, since the name "BM_Memcpy/<size>" is the
// key by which a mesh finds its peer.
BENCHMARK(BM_Memcpy)->Arg(5120)->Arg(2040)->Arg(840)->Arg(1260)->Arg(6112)->Arg(1540)->Arg(840);
BENCHMARK(BM_AtlasPaintAndMips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FogTexturePixels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscOurs)->Arg(4)->Arg(12)->Arg(40);
BENCHMARK(BM_DiscCairo)->Arg(4)->Arg(12)->Arg(40);
BENCHMARK(BM_RoundRectOurs)->Arg(4)->Arg(12)->Arg(40);
BENCHMARK(BM_RoundRectCairo)->Arg(4)->Arg(12)->Arg(40);

// Prints every run as usual and, at the end, each measured shape beside its peer (CPU time, so
// that other work on the machine weighs less).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // CPU time in nanoseconds by full benchmark name, arguments included. A name reported again
  // replaces the earlier figure.
  std::map<std::string, f64> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The adjusted time comes in the run's own unit, so milliseconds are scaled to nanoseconds:
    // 12.5 ms is stored as 1.25e7. Only those two units are handled; a benchmark registered in
    // another one needs its own factor here.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedCPUTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1);
    ConsoleReporter::ReportRuns(runs);
  }
  void ratio(const char* label, const std::string& ours, const std::string& peer, f64 goal) {
    // A benchmark left out by a command-line filter has no entry. Reading it through the map's
    // index operator would insert a zero and spoil the division.
    if (!ns.count(ours) || !ns.count(peer)) return;
    f64 r = ns[ours] / ns[peer];
    printf("%-34s %8.2fx   (goal <= %gx) %s\n", label, r, goal, r <= goal ? "ok" : "OVER");
  }
};

int main(int argc, char** argv) {
  // The golden ratio and its inverse, which make the list below the corners of a regular
  // dodecahedron, and so the face directions of an icosahedron. They are not unit vectors: 1 + 1 +
  // 1 and 0.618² + 1.618² both come to 3, so each is about 1.73 long.
  const f32 p = 0.618f, q = 1.618f;
  const v3 lib[20] = {{1, 1, 1},   {1, 1, -1},  {1, -1, 1},  {1, -1, -1}, {-1, 1, 1},  {-1, 1, -1}, {-1, -1, 1},
                      {-1, -1, -1}, {0, p, q},  {0, p, -q},  {0, -p, q},  {0, -p, -q}, {p, q, 0},   {p, -q, 0},
                      {-p, q, 0},  {-p, -q, 0}, {q, 0, p},  {q, 0, -p},  {-q, 0, p},  {-q, 0, -p}};
  memcpy(g_dirs, lib, sizeof(g_dirs));
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\nRatios against the peers:\n");
  // Each generator is paired with the byte count that its "bytes" counter reports. A stale number
  // here would not fail; it would compare the mesh with a copy of the wrong size.
  const char* meshes[8][2] = {{"BM_MeshCard", "5120"}, {"BM_MeshDeck", "5120"}, {"BM_MeshD6", "840"}, {"BM_MeshD20", "2040"},
                              {"BM_MeshBoard", "1260"}, {"BM_MeshDisc", "6112"}, {"BM_MeshSlab", "1540"}, {"BM_MeshBox", "840"}};
  for (auto& m : meshes)
    rep.ratio((std::string(m[0]) + " / memcpy").c_str(), m[0], std::string("BM_Memcpy/") + m[1], strcmp(m[0], "BM_MeshD20") ? 10 : 40);
  for (const char* r : {"4", "12", "40"}) {
    rep.ratio((std::string("disc r") + r + " / cairo").c_str(), std::string("BM_DiscOurs/") + r, std::string("BM_DiscCairo/") + r, 2);
    rep.ratio((std::string("round rect r") + r + " / cairo").c_str(), std::string("BM_RoundRectOurs/") + r,
              std::string("BM_RoundRectCairo/") + r, 2);
  }
  if (rep.ns.count("BM_AtlasPaintAndMips"))
    printf("%-34s %8.2f ms (goal < 100 ms)\n", "atlas paint and mips", rep.ns["BM_AtlasPaintAndMips"] / 1e6);
  benchmark::Shutdown();
  return 0;
}
