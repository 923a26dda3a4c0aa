// The undo snapshot (the table document written from the live world and compared with the
// current snapshot) and the table load (parse and rebuild through the factories) at 200, 1,000 and
// 3,000 pieces, beside RapidJSON writing and parsing the same document. Goals: each at least 0.5x
// RapidJSON, and a 1,000-piece snapshot under 2 ms.
#include "tabletop/tabletop.h"

#include "engine/ecs/transform/ecs_transform.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

namespace {

// A live world of n pieces with the meshes and query that the save and load calls take. Every
// benchmark below builds its own before its timed loop, so set-up and teardown stay out of the
// figures.
struct Table {
  EcsWorld* w;
  TtMeshes meshes;
  EcsQuery pieces;
  explicit Table(u32 n) {
    w = ecs_world_create();
    EcsRigidBodyWorldDesc d = {};
    d.physics.gravity = v3{0, -9.81f, 0};
    ecs_rigidbody_init(w, &d);
    tt_table_singletons_init(w, nullptr, nullptr);
    tt_meshes_init(&meshes, w);
    const EcsTerm terms[2] = {EcsIn(TablePiece), EcsIn(WorldTransform)};
    memset(&pieces, 0, sizeof(pieces));
    ecs_query_init(&pieces, w, terms, 2);
    const u8 cards[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Pieces lie on a grid of 60 columns, 0.02 apart: i = 125 is column 5, row 2, so x = 0.1 - 0.6
    // = -0.5 and z = 0.04 - 0.5 = -0.46.
    for (u32 i = 0; i < n; ++i) {
      v3 p = {(f32)(i % 60) * 0.02f - 0.6f, 0.01f, (f32)(i / 60) * 0.02f - 0.5f};
      // The five kinds take turns, so 200 pieces are 40 of each. A deck counts once towards n
      // though it is spawned with eight cards.
      switch (i % 5) {
        case 0: tt_spawn_coin(w, &meshes, p, i % 16, "Coin"); break;
        case 1: tt_spawn_die(w, &meshes, p, 6, i % 16, "d6"); break;
        case 2: tt_spawn_card(w, &meshes, p, true, i % 52, 0); break;
        case 3: tt_spawn_figure(w, &meshes, p, 4, i % 16, "Hero"); break;
        default: tt_spawn_deck_of_cards(w, &meshes, p, cards, 8, 0, "Deck"); break;
      }
    }
  }
  ~Table() {
    // The history is looked up through the world, so it has to be released while the world still
    // exists.
    tt_history_release(tt_table_history(w));
    ecs_rigidbody_destroy(w);
    ecs_world_destroy(w);
    arena_destroy(meshes.arena);
  }
  // The document is built in a short-lived arena and copied into a std::string, so the result
  // outlives the arena.
  std::string doc() {
    Arena* a = ARENA_CREATE(MB(64), KB(64));
    Allocator alloc;
    arena_allocator(&alloc, a);
    String s = tt_table_write_json(w, &pieces, &alloc);
    std::string out(s.value, s.len);
    arena_destroy(a);
    return out;
  }
};

// One snapshot after a move: the document written and compared, the new text stored.
void snapshot_bench(benchmark::State& s, u32 n) {
  Table t(n);
  u64 wt = ecs_component_register(t.w, sizeof(WorldTransform), alignof(WorldTransform), "WorldTransform");
  // The first entity the query yields is the piece to move. The table is never empty here (200
  // pieces at least), so the first batch is read unchecked.
  EcsIter it;
  ecs_query_iter(&it, &t.pieces);
  ecs_iter_next(&it);
  u64 moved = it.entities[0];
  f32 x = 0;
  for (auto _ : s) {
    ((WorldTransform*)ecs_get(t.w, moved, wt))->position.x = (x += 0.001f);
    // The piece has just moved by 0.001, so the document differs from the last one pushed; without
    // the move, the comparison would meet the same text from the second iteration on.
    tt_history_push(t.w, &t.pieces);
    tctx_reset_temp();
  }
}

// The text is written once, before timing, and each iteration reads it back into the same world
// that produced it.
void load_bench(benchmark::State& s, u32 n) {
  Table t(n);
  std::string text = t.doc();
  for (auto _ : s) {
    if (!tt_table_read_json(t.w, &t.meshes, &t.pieces, text.c_str(), false)) s.SkipWithError("load failed");
    tctx_reset_temp();
  }
}

void rapid_write_bench(benchmark::State& s, u32 n) {
  Table t(n);
  std::string text = t.doc();
  rapidjson::Document d;
  // Parsed outside the loop: only the walk over the finished DOM and the growth of a fresh buffer
  // are timed, with no world to read.
  d.Parse(text.c_str());
  for (auto _ : s) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    d.Accept(writer);
    benchmark::DoNotOptimize(buf.GetString());
  }
}

void rapid_parse_bench(benchmark::State& s, u32 n) {
  Table t(n);
  std::string text = t.doc();
  for (auto _ : s) {
    // A new Document each time, so allocating and freeing its nodes counts. Parse leaves the text
    // unchanged, which lets every iteration reuse it.
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (!d.IsObject()) s.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&d);
  }
}

struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keeps the time per iteration under the full benchmark name; if a name is reported again, the
    // last run wins.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  LaneGroup group{};
  ThreadContext ctx;
  tctx_create(&ctx, 0, 1, &group, nullptr, MB(512), KB(64));
  // The benchmarks run on this thread and reset its temp arenas, so the context must be current
  // before any of them starts.
  tctx_set_current(&ctx);
  const u32 sizes[] = {200, 1000, 3000};
  for (u32 n : sizes) {
    std::string k = "/" + std::to_string(n);
    // The lambdas capture n by value because they run after this loop has ended. The names must
    // match those rebuilt for the ratios below.
    benchmark::RegisterBenchmark(("saves/snapshot/ours" + k).c_str(), [=](benchmark::State& s) { snapshot_bench(s, n); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("saves/snapshot/rapidjson" + k).c_str(),
                                 [=](benchmark::State& s) { rapid_write_bench(s, n); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("saves/load/ours" + k).c_str(), [=](benchmark::State& s) { load_bench(s, n); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("saves/load/rapidjson" + k).c_str(), [=](benchmark::State& s) { rapid_parse_bench(s, n); })
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (u32 n : sizes) {
    std::string k = "/" + std::to_string(n);
    for (const char* op : {"snapshot", "load"}) {
      double ours = reporter.ns[std::string("saves/") + op + "/ours" + k];
      double peer = reporter.ns[std::string("saves/") + op + "/rapidjson" + k];
      // A case left out by a filter reads as 0 from the map and prints no ratio. Speed is peer
      // time over ours: 600 against 800 gives 0.75.
      if (ours > 0 && peer > 0)
        printf("RATIO saves %s %u pieces: ours/rapidjson speed %.2f (goal >= 0.5)%s\n", op, n, peer / ours,
               std::string(op) == "snapshot" && n == 1000 ? (ours < 2e6 ? ", under 2 ms" : ", over 2 ms") : "");
    }
  }
  benchmark::Shutdown();
  // The context is unset before its two temp arenas go, so nothing can reach them through the
  // thread afterwards.
  tctx_set_current(nullptr);
  arena_destroy(ctx.temp[0]);
  arena_destroy(ctx.temp[1]);
  return 0;
}
