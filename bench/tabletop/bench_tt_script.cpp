// The table script bridge: a 4 MiB host answer parsed by the game's frame reader (its node count and
// tree, as the bridge reads a frame) beside RapidJSON (rapidjson-dev) and Node's JSON.parse of the
// same bytes; the load event of 1,024 pieces; and, with the real host (node with
// scripting/host/index.js), the time from the frame that sends an event to the frame that applies
// the script's answer.
//   counters: ratio_to_rapidjson (RapidJSON's time / ours: 1 is as fast, goal at least 0.5),
//   node_json_parse_ms (printed), load_us (goal under 1000), p50_ms / p99_ms of the round trip
//   (goal: p99 within one frame at 60 Hz, 16.7 ms)
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "lib/formats/formats_json.h"
#include "tabletop/scripts/scripts_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

f64 seconds_since(Clock::time_point t0) { return std::chrono::duration<f64>(Clock::now() - t0).count(); }

// A host answer of 4 MiB: 256 commands (the most one answer may carry), each a screen panel of
// nested nodes with texts and numbers, the way a busy script's panels look (within the reader's
// node budget).
std::string big_answer() {
  std::string words;
  while (words.size() < 360) words += "Score 12345 for the red seat, ";
  std::string node = "{\"type\":\"text\",\"text\":\"" + words + "\",\"x\":12.5,\"y\":40,\"w\":180,\"h\":22,"
                     "\"color\":[0.9,0.8,0.1,1],\"children\":[{\"type\":\"button\",\"id\":\"b7\",\"label\":\"Roll all\"}]}";
  std::string out = "{\"version\":1,\"frame\":1,\"saved\":[\"kept\"],\"commands\":[";
  const size_t target = 4 * 1024 * 1024 - 64;
  const size_t per_command = target / 256;
  for (u32 c = 0; c < 256; ++c) {
    std::string cmd = "{\"type\":\"showPanel\",\"panelId\":\"p" + std::to_string(c) + "\",\"nodes\":[";
    while (cmd.size() + node.size() + 4 < per_command) cmd += (cmd.back() == '[' ? "" : ",") + node;
    cmd += "]}";
    out += (c ? "," : "") + cmd;
  }
  out += "]}";
  return out;
}

// The reader's work on one answer: the node count check, then the tree.
bool read_tree(const std::string& text, Arena* arena) {
  if (tt_script_json_node_count(text.data(), (u32)text.size()) > TT_SCRIPT_JSON_NODE_BUDGET) return false;
  arena_reset(arena);
  Allocator alloc;
  arena_allocator(&alloc, arena);
  JsonReader r;
  json_reader_init_n(&r, text.data(), (u32)text.size(), &alloc);
  TtJsonValue root = tt_json_parse_value(&r, &alloc, 0);
  benchmark::DoNotOptimize(root);
  return root.kind == TT_JSON_OBJECT && !r.error;
}

void BM_ScriptAnswer4MiB(benchmark::State& state) {
  ScriptTable t;
  const std::string text = big_answer();
  Arena* arena = arena_create(MB(256), MB(1));
  if (!read_tree(text, arena)) {
    state.SkipWithError("the game's reader refused the answer");
    return;
  }
  f64 ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    read_tree(text, arena);
    const f64 a = seconds_since(t0);
    t0 = Clock::now();
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(doc.HasParseError());
    const f64 b = seconds_since(t0);
    ours += a;
    theirs += b;
    state.SetIterationTime(a);
  }
  state.counters["mib"] = (f64)text.size() / (1024.0 * 1024.0);
  state.counters["ratio_to_rapidjson"] = ours > 0 ? theirs / ours : 0;
  // Node's JSON.parse of the same bytes, best of five, as Node itself times it.
  const std::string path = t.write("answer.json", text);
  const std::string cmd = "node -e \"const fs=require('fs');const s=fs.readFileSync('" + path +
                          "','utf8');let best=1e9;for(let i=0;i<5;i++){const t=process.hrtime.bigint();JSON.parse(s);"
                          "best=Math.min(best,Number(process.hrtime.bigint()-t)/1e6);}console.log(best);\"";
  FILE* p = popen(cmd.c_str(), "r");
  f64 node_ms = 0;
  if (p) {
    if (fscanf(p, "%lf", &node_ms) != 1) node_ms = 0;
    pclose(p);
  }
  state.counters["node_json_parse_ms"] = node_ms;
  arena_destroy(arena);
}

void BM_ScriptLoadEvent1024Pieces(benchmark::State& state) {
  ScriptTable t;
  for (int i = 0; i < 1024; ++i) {
    u64 e = tt_spawn_counter(t.w, &t.meshes, v3{(f32)(i % 32) * 0.1f, 0.1f, (f32)(i / 32) * 0.1f}, i, "C");
    string64_set(&t.piece(e)->card_tags, i % 2 ? "red,token" : "");
  }
  tt_script_reset(t.w, "saved");
  Arena* temp = tctx_scratch_arena(nullptr);
  f64 total = 0;
  for (auto _ : state) {
    TempScope scope;
    temp_scope_begin(&scope, temp);
    Allocator alloc;
    arena_allocator(&alloc, temp);
    const auto t0 = Clock::now();
    String load = tt_script_push_load(&t.ctx, &alloc);
    const f64 s = seconds_since(t0);
    benchmark::DoNotOptimize(load.len);
    temp_scope_end(&scope);
    total += s;
    state.SetIterationTime(s);
  }
  state.counters["load_us"] = total * 1e6 / (f64)state.iterations();
}

// Each round: a chat event is queued, frames run back to back (0.5 ms apart) and the time is taken
// when the die's name the script set from that chat is applied.
void BM_ScriptRoundTrip(benchmark::State& state) {
  ScriptTable t;
  u64 die = tt_spawn_die(t.w, &t.meshes, v3{0.1f, 0.1f, 0.1f}, 6, 0, "Red die");
  t.run_script(
      "let id = 0;\n"
      "table.on('load', (e) => { id = e.pieces[0].id; table.command({ type: 'setName', pieceId: id, name: 'ready' }); });\n"
      "table.on('chat', (e) => table.command({ type: 'setName', pieceId: id, name: e.text }));\n");
  tt_script_reset(t.w, "");
  if (!t.frames_until([&] { return strcmp(t.piece(die)->label.value, "ready") == 0; })) {
    state.SkipWithError("the script host did not answer");
    return;
  }
  std::vector<f64> ms;
  u32 round = 0;
  for (auto _ : state) {
    const std::string name = "r" + std::to_string(++round);
    tt_script_queue_chat(t.w, 0, "Ada", name.c_str());
    const auto t0 = Clock::now();
    bool done = false;
    for (int i = 0; i < 20000 && !done; ++i) {
      t.frame(1.0f / 60.0f);
      done = strcmp(t.piece(die)->label.value, name.c_str()) == 0;
      if (!done) usleep(500);
    }
    const f64 s = seconds_since(t0);
    if (!done) {
      state.SkipWithError("an answer was lost");
      return;
    }
    ms.push_back(s * 1000.0);
    state.SetIterationTime(s);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[(ms.size() * 99) / 100 < ms.size() ? (ms.size() * 99) / 100 : ms.size() - 1];
}

BENCHMARK(BM_ScriptAnswer4MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ScriptLoadEvent1024Pieces)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_ScriptRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
