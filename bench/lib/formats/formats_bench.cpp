// Reading a 1 MB JSON document into reflected types, in MB/s, beside RapidJSON's DOM parse of the
// same document. The ratio is printed at the end (the goal is at least 0.5).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "lib/base/base_arena.h"
#include "lib/formats/formats.h"
#include "rapidjson/document.h"

namespace {

struct BenchItem {
  i32 id;
  f32 pos[3];
  f32 scale;
  char* name;
  b32 visible;
  u32 tag_count;
  i32 tags[4];
};
constexpr u32 BENCH_ITEMS = 9000;
struct BenchDoc {
  u32 version;
  char* title;
  u32 item_count;
  BenchItem items[BENCH_ITEMS];
};

constexpr FieldInfo ptr(FieldInfo f) { f.is_pointer = 1; return f; }
constexpr FieldInfo tags_field() {
  FieldInfo f = reflect_field("tags", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(BenchItem, tag_count), 16, &type_info_i32);
  f.array_count = 4;
  f.count_prefix = 4;
  f.element_field_type = FIELD_TYPE_I32;
  return f;
}
const FieldInfo k_item_fields[] = {
    REFLECT_FIELD(BenchItem, id, FIELD_TYPE_I32),
    REFLECT_FIELD(BenchItem, pos, FIELD_TYPE_VEC3),
    REFLECT_FIELD(BenchItem, scale, FIELD_TYPE_F32),
    ptr(REFLECT_FIELD(BenchItem, name, FIELD_TYPE_STRING)),
    REFLECT_FIELD(BenchItem, visible, FIELD_TYPE_BOOL),
    tags_field(),
};
const TypeInfo k_item_type = reflect_type("BenchItem", sizeof(BenchItem), alignof(BenchItem), k_item_fields, 6, 0, "name");
constexpr FieldInfo items_field() {
  FieldInfo f = reflect_field("items", FIELD_TYPE_FIXED_ARRAY, (u32)offsetof(BenchDoc, item_count),
                              (u32)sizeof(BenchItem) * BENCH_ITEMS, &k_item_type);
  f.array_count = BENCH_ITEMS;
  f.count_prefix = 4;
  f.element_field_type = FIELD_TYPE_STRUCT;
  return f;
}
const FieldInfo k_doc_fields[] = {
    REFLECT_FIELD(BenchDoc, version, FIELD_TYPE_U32),
    ptr(REFLECT_FIELD(BenchDoc, title, FIELD_TYPE_STRING)),
    items_field(),
};
const TypeInfo k_doc_type = reflect_type("BenchDoc", sizeof(BenchDoc), alignof(BenchDoc), k_doc_fields, 3, 0, "title");

const std::string& bench_document() {
  static std::string doc;
  if (!doc.empty()) return doc;
  doc = "{\"version\": 3, \"title\": \"bench \\u00e9 document\", \"items\": [\n";
  char buf[512];
  u32 seed = 12345;
  auto next = [&]() { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
  for (u32 i = 0; i < BENCH_ITEMS; ++i) {
    snprintf(buf, sizeof(buf),
             "  {\"id\": %u, \"pos\": [%.6f, %.4f, %.3f], \"scale\": %.5g, \"name\": \"piece_%u_%s\", "
             "\"visible\": %s, \"tags\": [%u, %u, %u]}%s\n",
             i, (next() % 100000) / 997.0, (next() % 100000) / -31.0, (next() % 1000) / 7.0, (next() % 1000) / 100.0,
             i, (i & 1) ? "red" : "blue\\tx", (i % 3) ? "true" : "false", next() % 100, next() % 1000, next() % 10,
             i + 1 < BENCH_ITEMS ? "," : "");
    doc += buf;
  }
  doc += "]}\n";
  return doc;
}

double g_ours = 0, g_theirs = 0;

void BM_json_parse_reflected(benchmark::State& state) {
  const std::string& doc = bench_document();
  Arena* arena = arena_create(MB(64), MB(1));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  for (auto _ : state) {
    arena_reset(arena);
    void* v = json_parse_n(doc.data(), (u32)doc.size(), &k_doc_type, &alloc);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
  arena_destroy(arena);
}
BENCHMARK(BM_json_parse_reflected)->Unit(benchmark::kMillisecond);

void BM_rapidjson_dom(benchmark::State& state) {
  const std::string& doc = bench_document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse failed");
    benchmark::DoNotOptimize(d.IsObject());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_rapidjson_dom)->Unit(benchmark::kMillisecond);

// Remembers each run's throughput so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      if (name.find("reflected") != std::string::npos) g_ours = it->second;
      if (name.find("rapidjson") != std::string::npos) g_theirs = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("document: %.2f MB\n", bench_document().size() / 1e6);
  if (g_ours > 0 && g_theirs > 0) {
    printf("reflected JSON read: %.1f MB/s, RapidJSON DOM: %.1f MB/s, ratio %.2f (goal >= 0.50)\n", g_ours / 1e6,
           g_theirs / 1e6, g_ours / g_theirs);
  }
  benchmark::Shutdown();
  return 0;
}
