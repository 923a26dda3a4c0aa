// The game's JSON tree reader and writers beside RapidJSON parsing and writing the same table-like
// document (200, 1,000 and 3,000 pieces). Prints ours/RapidJSON throughput ratios at the end.
#include "tabletop/tabletop.h"

#include "lib/base/base_format.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

namespace {

// One record of the generated document; both writers read the same vector of these, so they
// serialize equal content.
struct Piece {
  u64 id;
  v3 pos;
  quat rot;
  u32 tint;
  char label[24];
};

// The seed is fixed, so each call with the same n returns identical pieces. Ids start at 1, and
// the rotation is four independent draws, not a normalized quaternion.
std::vector<Piece> make_pieces(u32 n) {
  std::vector<Piece> out(n);
  u32 s = 12345;
  // Dropping the low 8 bits leaves a 24-bit integer, which f32 holds exactly, so the result is in
  // [0, 1). The first draw is 342300 / 16777216, about 0.0204, which makes the first x about
  // -0.959.
  auto rnd = [&] { s = s * 1664525u + 1013904223u; return (f32)(s >> 8) / 16777216.0f; };
  for (u32 i = 0; i < n; ++i) {
    out[i].id = i + 1;
    out[i].pos = v3{rnd() * 2 - 1, rnd() * 0.2f, rnd() * 2 - 1};
    out[i].rot = quat{rnd() - 0.5f, rnd() - 0.5f, rnd() - 0.5f, rnd()};
    // The raw generator state after this piece's seven draws, so tints spread over the u32 range.
    out[i].tint = s;
    // The quotes inside the label have to be escaped in JSON, so string writing is more than a
    // plain copy.
    snprintf(out[i].label, sizeof out[i].label, "Piece \"%u\"", i);
  }
  return out;
}

// Punctuation and keys are appended as literals, so the field order and commas here must stay in
// step with write_rapid for the comparison to hold.
void write_ours(StringBuilder* sb, const std::vector<Piece>& pieces) {
  sb_append_cstr(sb, "{\"schemaVersion\":2,\"pieces\":[");
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (i) sb_append_char(sb, ',');
    sb_append_cstr(sb, "{\"id\":");
    sb_append_u64(sb, p.id);
    sb_append_cstr(sb, ",\"label\":");
    tt_json_write_string(sb, p.label);
    sb_append_cstr(sb, ",\"pos\":");
    tt_json_write_vec3(sb, p.pos);
    sb_append_cstr(sb, ",\"rot\":");
    tt_json_write_quat(sb, p.rot);
    sb_append_cstr(sb, ",\"tint\":");
    sb_append_u32(sb, p.tint);
    sb_append_char(sb, '}');
  }
  sb_append_cstr(sb, "]}");
}

void write_rapid(rapidjson::StringBuffer* buf, const std::vector<Piece>& pieces) {
  rapidjson::Writer<rapidjson::StringBuffer> w(*buf);
  // Without this cap the f32 values, widened to double, could print up to 17 digits and add work
  // to this side.
  w.SetMaxDecimalPlaces(5);
  w.StartObject();
  w.Key("schemaVersion");
  w.Uint(2);
  w.Key("pieces");
  w.StartArray();
  for (const Piece& p : pieces) {
    w.StartObject();
    w.Key("id");
    w.Uint64(p.id);
    w.Key("label");
    w.String(p.label);
    w.Key("pos");
    w.StartArray();
    w.Double(p.pos.x), w.Double(p.pos.y), w.Double(p.pos.z);
    w.EndArray();
    w.Key("rot");
    w.StartArray();
    w.Double(p.rot.x), w.Double(p.rot.y), w.Double(p.rot.z), w.Double(p.rot.w);
    w.EndArray();
    w.Key("tint");
    w.Uint(p.tint);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Supplies the input of both parse benchmarks, so the two parsers read the same bytes.
std::string our_text(u32 n) {
  Arena* a = ARENA_CREATE(MB(64), 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  StringBuilder sb;
  sb_create(&sb, KB(64), &alloc);
  write_ours(&sb, make_pieces(n));
  // The copy must be made before the arena that backs the builder is destroyed.
  std::string out(sb_data(&sb), sb_len(&sb));
  arena_destroy(a);
  return out;
}

void write_ours_bench(benchmark::State& s, u32 n) {
  std::vector<Piece> pieces = make_pieces(n);
  Arena* a = ARENA_CREATE(MB(256), 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  for (auto _ : s) {
    // The builder is made anew each iteration because the reset below takes back its memory; its
    // set-up is therefore timed, as the StringBuffer's is in write_rapid_bench.
    StringBuilder sb;
    sb_create(&sb, KB(256), &alloc);
    write_ours(&sb, pieces);
    benchmark::DoNotOptimize(sb_data(&sb));
    arena_reset(a);
  }
  arena_destroy(a);
}

void write_rapid_bench(benchmark::State& s, u32 n) {
  std::vector<Piece> pieces = make_pieces(n);
  for (auto _ : s) {
    rapidjson::StringBuffer buf;
    write_rapid(&buf, pieces);
    benchmark::DoNotOptimize(buf.GetString());
  }
}

void parse_ours_bench(benchmark::State& s, u32 n) {
  std::string text = our_text(n);
  Arena* a = ARENA_CREATE(MB(256), 0);
  Allocator alloc;
  arena_allocator(&alloc, a);
  for (auto _ : s) {
    TtJsonValue v = tt_json_parse_text(text.c_str(), &alloc);
    if (v.kind != TT_JSON_OBJECT) s.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v.items);
    // Comes after the last use of v, whose tree was parsed with this arena's allocator, and keeps
    // memory from growing with the iteration count.
    arena_reset(a);
  }
  arena_destroy(a);
}

void parse_rapid_bench(benchmark::State& s, u32 n) {
  std::string text = our_text(n);
  for (auto _ : s) {
    // Built and destroyed inside the loop, so allocating and freeing the tree is timed. Parse
    // leaves the text unchanged, so it can be reused.
    rapidjson::Document d;
    d.Parse(text.c_str());
    if (!d.IsObject()) s.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&d);
  }
}

// Collects the per-iteration times so that the ratios can be printed after the runs.
struct RatioReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by full name, such as "json/write/ours/200"; a later run of the same name replaces the
    // earlier time.
    for (const Run& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const u32 sizes[] = {200, 1000, 3000};
  for (u32 n : sizes) {
    std::string k = "/" + std::to_string(n);
    benchmark::RegisterBenchmark(("json/write/ours" + k).c_str(), [=](benchmark::State& s) { write_ours_bench(s, n); });
    benchmark::RegisterBenchmark(("json/write/rapidjson" + k).c_str(), [=](benchmark::State& s) { write_rapid_bench(s, n); });
    benchmark::RegisterBenchmark(("json/parse/ours" + k).c_str(), [=](benchmark::State& s) { parse_ours_bench(s, n); });
    benchmark::RegisterBenchmark(("json/parse/rapidjson" + k).c_str(), [=](benchmark::State& s) { parse_rapid_bench(s, n); });
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (u32 n : sizes) {
    std::string k = "/" + std::to_string(n);
    for (const char* op : {"write", "parse"}) {
      // The name must match the registered one exactly. A case left out by a filter yields 0 here,
      // and the check below then skips its ratio.
      double ours = reporter.ns[std::string("json/") + op + "/ours" + k];
      double peer = reporter.ns[std::string("json/") + op + "/rapidjson" + k];
      if (ours > 0 && peer > 0)
        printf("RATIO json %s %u pieces: ours/rapidjson speed %.2f (goal >= 0.5)\n", op, n, peer / ours);
    }
  }
  benchmark::Shutdown();
  return 0;
}
