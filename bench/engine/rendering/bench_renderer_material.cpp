// Materials beside plain peers, ratios printed at the end of one run:
// - 1M unchanged material_set_float + material_set_color beside FNV-1a of the name, a scan of the
//   property hashes and a comparison of the words (goal: at most 1.5x);
// - 10,000 materials from ten descriptions, created and committed, beside allocating the words,
//   filling them, wyhash and a probe of std::unordered_map with memcmp (goal: at most 2x);
// - 1M draw template acquire/release pairs beside the same templates kept by std::unordered_map
//   (the same keys, hash, calls and pattern; goal: at least 1.5x faster).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/host/host_app.h"
#include "engine/host/host_engine.h"
#include "engine/commands/commands_registry.h"
#include "engine/rendering/rendering.h"
#include "lib/algo/algo_random.h"
#include "os/core/os_log.h"

const QxAppConfig qx_app_config = {};
void tt_app_register_types(void) {}
const QxHostMessageDecl* tt_app_host_messages(u32* out_count) {
  *out_count = 0;
  return nullptr;
}
u64 tt_app_message_schema_hash(void) { return 0; }
u64 tt_app_state_size(void) { return 0; }
void tt_app_init(QxEngine*) {}
void tt_app_frame(QxEngine*) {}
void tt_app_on_host_message(QxEngine*, const QxHostMessage*) {}

namespace {

struct Bench {
  RendererState* r;
  MaterialDesc* descs[10];
  u64 one;
} g;

void quiet(const LogSinkRecord*, void*) {}

bool setup() {
  static int state = 0;
  if (state) return state == 1;
  state = 2;
  os_log_set_sink(quiet, nullptr);
  qx_main_thread_set();
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = 64;
  gd.height = 64;
  gpu_init(&gd);
  if (!gpu_created()) return false;
  GpuRenderTargetDesc od = {};
  od.name = "bench output";
  od.width = od.height = 64;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.output_target = gpu_make_render_target(&od);
  d.output_width = d.output_height = 64;
  d.dynamic_quality_off = 1;
  d.max_materials = 16384;
  d.material_buffer_initial = 4u << 20;
  d.arena_size = 512ull << 20;
  g.r = renderer_init(&d);
  static const char* names[10] = {"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9"};
  u32 vs_len = 0, fs_len = 0;
  const u32* vs = builtin_blit_simple_vs(&vs_len);
  const u32* fs = builtin_blit_simple_fs(&fs_len);
  for (u32 i = 0; i < 10; i++) {
    MaterialDesc* m = (MaterialDesc*)calloc(1, sizeof(MaterialDesc));
    m->pipeline.name = names[i];
    m->pipeline.vs_code = vs;
    m->pipeline.vs_code_len = vs_len;
    m->pipeline.fs_code = fs;
    m->pipeline.fs_code_len = fs_len;
    m->pipeline.texture_binding_count = 1;
    m->pipeline.texture_bindings[0].stage = GPU_STAGE_FRAGMENT;
    m->pipeline.texture_bindings[0].array_size = 1;
    m->pipeline.sampler_binding_count = 1;
    m->pipeline.sampler_bindings[0] = {GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0, 0};
    material_desc_from_shader_blob(m, builtin_standard_material_shader());
    g.descs[i] = m;
    // Each description's pipelines are built here, once, not inside a timed run.
    renderer_destroy_material(g.r, renderer_create_material(g.r, m));
  }
  // One untimed round grows the tables, the material buffer and the dedup map to their size for
  // 10,000 materials: a timed run measures building into them, not their first growth.
  {
    std::vector<u64> made(10000);
    for (u32 i = 0; i < 10000; i++) made[i] = renderer_create_material(g.r, g.descs[i % 10]);
    renderer_commit_dirty_materials(g.r);
    renderer_commit_dirty_materials(g.r);
    for (u64 h : made) renderer_destroy_material(g.r, h);
  }
  g.one = renderer_create_material(g.r, g.descs[0]);
  material_set_float(g.r, g.one, "metallic", 0.5f);
  material_set_color(g.r, g.one, "color", ColorF32{0.5f, 0.25f, 1.0f, 1.0f});
  state = 1;
  return true;
}

u32 fnv(const char* s) {
  u32 h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ (u8)*s) * 16777619u;
  return h;
}

void BM_SetUnchanged(benchmark::State& state) {
  if (!setup()) return state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
  ColorF32 c = {0.5f, 0.25f, 1.0f, 1.0f};
  for (auto _ : state) {
    for (u32 i = 0; i < 1000000; i++) {
      material_set_float(g.r, g.one, "metallic", 0.5f);
      material_set_color(g.r, g.one, "color", c);
    }
  }
}

// The peer: the same lookups and comparisons over a plain table.
struct PlainProp {
  u32 hash, offset, words;
  u32 value[4];
};
void BM_SetUnchangedPlain(benchmark::State& state) {
  PlainProp props[11];
  const char* names[11] = {"color", "metallic", "smoothness", "emission_color", "emission_intensity", "albedo",
                           "normal_map", "orm_map", "occlusion_strength", "alpha_cutoff_offset", "emission_map"};
  u32 words[17] = {};
  for (u32 i = 0; i < 11; i++) props[i] = PlainProp{fnv(names[i]), i == 0 ? 0u : 3 + i, i == 0 ? 4u : 1u, {}};
  f32 half = 0.5f;
  memcpy(&words[4], &half, 4);
  memcpy(props[1].value, &half, 4);
  f32 color[4] = {0.5f, 0.25f, 1.0f, 1.0f};
  memcpy(props[0].value, color, 16);
  memcpy(&words[0], color, 16);
  auto set = [&](const char* name, const void* v, u32 n) {
    u32 h = fnv(name);
    for (PlainProp& p : props)
      if (p.hash == h) {
        if (memcmp(&words[p.offset], v, 4 * n) == 0 && memcmp(p.value, v, 4 * n) == 0) return;
        memcpy(&words[p.offset], v, 4 * n);
        memcpy(p.value, v, 4 * n);
        return;
      }
  };
  for (auto _ : state) {
    for (u32 i = 0; i < 1000000; i++) {
      set("metallic", &half, 1);
      set("color", color, 4);
      benchmark::DoNotOptimize(words);
    }
  }
}

void BM_Build10k(benchmark::State& state) {
  if (!setup()) return state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
  std::vector<u64> made(10000);
  for (auto _ : state) {
    for (u32 i = 0; i < 10000; i++) made[i] = renderer_create_material(g.r, g.descs[i % 10]);
    renderer_commit_dirty_materials(g.r);
    renderer_commit_dirty_materials(g.r);
    state.PauseTiming();
    for (u64 h : made) renderer_destroy_material(g.r, h);
    state.ResumeTiming();
  }
}

void BM_Build10kPlain(benchmark::State& state) {
  struct Record {
    u32 words[17];
    u32 shares;
  };
  for (auto _ : state) {
    std::unordered_map<u64, std::vector<Record*>> map;
    std::vector<Record*> handles(10000);
    for (u32 i = 0; i < 10000; i++) {
      Record* rec = (Record*)malloc(sizeof(Record));
      memset(rec->words, 0, sizeof(rec->words));
      rec->words[16] = i % 10;
      rec->shares = 1;
      u64 h = wyhash(rec->words, sizeof(rec->words), i % 10);
      std::vector<Record*>& bucket = map[h];
      Record* same = nullptr;
      for (Record* o : bucket)
        if (memcmp(o->words, rec->words, sizeof(rec->words)) == 0) same = o;
      if (same) {
        same->shares++;
        free(rec);
        rec = same;
      } else {
        bucket.push_back(rec);
      }
      handles[i] = rec;
    }
    state.PauseTiming();
    for (auto& [h, bucket] : map)
      for (Record* rec : bucket) free(rec);
    state.ResumeTiming();
  }
}

// The peer: the same templates kept by std::unordered_map, beside the renderer's on equal terms.
// Its key is the template's whole key, compared field by field; its hash is the one the
// renderer's front table takes (two CRC-32C steps over the material-data handle and the index
// range). Acquire finds the key (else makes a template from the free list or the end of the list)
// and takes a reference; release drops one by index and erases the key at zero. Both are calls,
// as the renderer's are, and the map is reserved for the templates made.
struct PeerKey {
  u64 material, binding;
  u32 pipeline, shadow_pipeline, first_index, index_count, extra_pass_count;
  bool operator==(const PeerKey& o) const {
    return material == o.material && binding == o.binding && pipeline == o.pipeline && shadow_pipeline == o.shadow_pipeline &&
           first_index == o.first_index && index_count == o.index_count && extra_pass_count == o.extra_pass_count;
  }
};
struct PeerKeyHash {
  size_t operator()(const PeerKey& k) const {
    return __builtin_ia32_crc32di(__builtin_ia32_crc32di(0, k.material), (u64)k.first_index | (u64)k.index_count << 32);
  }
};
struct PeerTemplates {
  std::unordered_map<PeerKey, u16, PeerKeyHash> map;
  std::vector<PeerKey> keys;
  std::vector<u32> refs;
  std::vector<u16> free;
};

__attribute__((noinline)) u16 peer_acquire(PeerTemplates& p, u64 data, const RendererMaterial* m, u32 first_index, u32 index_count) {
  PeerKey key{data, m->ext_binding_id, m->pipeline_index, m->shadow_pipeline_index, first_index, index_count, m->extra_pass_count};
  auto it = p.map.find(key);
  if (it != p.map.end()) {
    p.refs[it->second]++;
    return it->second;
  }
  u16 index;
  if (!p.free.empty()) {
    index = p.free.back();
    p.free.pop_back();
    p.keys[index] = key;
    p.refs[index] = 1;
  } else {
    if (p.keys.size() >= 65535) return 0xFFFF;
    index = (u16)p.keys.size();
    p.keys.push_back(key);
    p.refs.push_back(1);
  }
  p.map.emplace(key, index);
  return index;
}

__attribute__((noinline)) void peer_release(PeerTemplates& p, u16 index) {
  if (index == 0xFFFF || index >= p.keys.size() || p.refs[index] == 0) return;
  if (--p.refs[index] == 0) {
    p.map.erase(p.keys[index]);
    p.free.push_back(index);
  }
}

// Both hold 1,000 templates (eight materials, 1,000 index ranges); each pair acquires an existing
// one and releases it, in the same order.
void BM_Templates(benchmark::State& state) {
  if (!setup()) return state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
  RendererMaterial m = {};
  m.shadow_pipeline_index = 0xFFFFFFFFu;
  for (u32 k = 0; k < 1000; k++) renderer_acquire_draw_template(g.r, 0x100000001ull + (k & 7), &m, k * 3, 36);
  for (auto _ : state) {
    for (u32 i = 0; i < 1000000; i++) {
      u32 k = (i * 7919) % 1000;
      u16 t = renderer_acquire_draw_template(g.r, 0x100000001ull + (k & 7), &m, k * 3, 36);
      renderer_release_draw_template(g.r, t);
    }
  }
}

void BM_TemplatesMap(benchmark::State& state) {
  RendererMaterial m = {};
  m.shadow_pipeline_index = 0xFFFFFFFFu;
  PeerTemplates p;
  p.map.reserve(2048);
  for (u32 k = 0; k < 1000; k++) peer_acquire(p, 0x100000001ull + (k & 7), &m, k * 3, 36);
  for (auto _ : state) {
    for (u32 i = 0; i < 1000000; i++) {
      u32 k = (i * 7919) % 1000;
      u16 t = peer_acquire(p, 0x100000001ull + (k & 7), &m, k * 3, 36);
      peer_release(p, t);
    }
  }
}

BENCHMARK(BM_SetUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUnchangedPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build10kPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Templates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TemplatesMap)->Unit(benchmark::kMillisecond);

// Keeps each run's wall and CPU time per iteration for the ratios (on a shared machine the wall
// time also counts the time the thread waited for a core).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times, cpu_times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
      cpu_times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::map<std::string, double>& t, const char* a, const char* b) {
    auto x = t.find(a), y = t.find(b);
    return x != t.end() && y != t.end() && y->second > 0 ? x->second / y->second : 0.0;
  };
  const std::map<std::string, double>& w = reporter.times;
  const std::map<std::string, double>& c = reporter.cpu_times;
  printf("unchanged setters / plain loop: %.2fx wall, %.2fx CPU (goal <= 1.5x)\n", ratio(w, "BM_SetUnchanged", "BM_SetUnchangedPlain"),
         ratio(c, "BM_SetUnchanged", "BM_SetUnchangedPlain"));
  printf("10,000 materials built and committed / plain loop: %.2fx wall, %.2fx CPU (goal <= 2x)\n", ratio(w, "BM_Build10k", "BM_Build10kPlain"),
         ratio(c, "BM_Build10k", "BM_Build10kPlain"));
  printf("std::unordered_map / draw templates: %.2fx faster wall, %.2fx CPU (goal >= 1.5x)\n", ratio(w, "BM_TemplatesMap", "BM_Templates"),
         ratio(c, "BM_TemplatesMap", "BM_Templates"));
  return 0;
}
