// The registry's add checks and the pass plan of a 32-pass, 32-target pipeline, in microseconds
// per call beside the 60 Hz frame budget (goal: under 1 %, 167 us). A plan asked again with the
// same skip mask and keep flag is reused; the counters show how often it was computed.
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>

#include "engine/rendering/rendering.h"
#include "os/core/os_log.h"

namespace {

static void nothing(RendererState*, const RendererRecordContext*, void*) {}
static void frame(RendererState*, void*, RendererPipelineRun*) {}
static void quiet(const LogSinkRecord*, void*) {}

struct Bench {
  Arena* arena;
  RendererState* r;
  RendererPipeline* p;
};

// 32 targets, 32 passes over them with reads, depth targets and every phase hosted; 24 features
// reading mapped images in those phases.
static Bench make_bench() {
  Bench b;
  b.arena = arena_create(256ull << 20, 0);
  b.r = (RendererState*)arena_alloc(b.arena, sizeof(RendererState), 64, 1);
  b.r->arena = b.arena;
  arena_allocator(&b.r->allocator, b.arena);
  b.r->recording_feature = -1;
  b.r->view_count = 1;
  b.r->sample_count = 4;
  static RendererPipelineDesc d;
  d = {};
  d.name = "bench";
  d.frame = frame;
  d.target_count = 32;
  for (u32 t = 0; t < 32; t++) {
    d.targets[t].name = "t";
    d.targets[t].color_format_count = 1;
    d.targets[t].has_depth = t % 3 == 0;
    d.targets[t].sample_count = (u8)(t % 4 == 0 ? 4 : 1);
    d.targets[t].keep_on_reuse = t % 5 == 0;
  }
  d.pass_count = 32;
  for (u32 i = 0; i < 32; i++) {
    RendererPassDesc& q = d.passes[i];
    q.name = "p";
    q.kind = i % 7 == 6 ? RENDERER_PASS_OPEN : RENDERER_PASS_RENDER;
    memset(q.phases, 255, 4);
    q.phases[0] = (u8)(i % 13);
    q.color_target = (u8)((i * 5) % 32);
    q.depth_target = i % 4 == 0 ? (u8)((i * 3) % 32) : 255;
    q.resolve_target = 255;
    q.clear_color = i % 2;
    q.read_count = 3;
    for (u32 k = 0; k < 3; k++) q.reads[k] = {(u8)((i * 7 + k * 11) % 32), (u8)(k == 2 ? 254 : 0)};
  }
  d.output_target = 31;
  d.mapped_images = 0x0B;
  d.image_map[0] = {0, 254};
  d.image_map[1] = {3, 0};
  d.image_map[3] = {9, 0};
  b.p = renderer_register_pipeline(b.r, &d);
  b.p->index = 0;
  b.r->pipelines[0] = b.p;
  for (u32 f = 0; f < 24; f++) {
    char name[32];
    snprintf(name, sizeof(name), "feature%u", f);
    RendererFeatureDesc fd = {};
    fd.name = name;
    fd.record[f % 13] = nothing;
    fd.reads = f % 3 ? RENDERER_RESOURCE_HDR_COLOR : RENDERER_RESOURCE_SCENE_DEPTH;
    fd.order = (i32)(f % 5);
    renderer_add_feature(b.r, &fd);
  }
  return b;
}

typedef std::chrono::steady_clock Clock;

// Microseconds per call and the share of a 60 Hz frame, from the loop's own clock.
static void report(benchmark::State& state, Clock::time_point t0) {
  f64 us = std::chrono::duration<f64, std::micro>(Clock::now() - t0).count() / (f64)(state.iterations() ? state.iterations() : 1);
  state.counters["us_per_call"] = us;
  state.counters["pct_of_60hz_frame"] = us / 16666.7 * 100.0;
}

static void BM_AddFeatureChecks(benchmark::State& state) {
  os_log_set_sink(quiet, nullptr);
  Bench b = make_bench();
  RendererFeatureDesc fd = {};
  fd.name = "probe";
  fd.record[RENDERER_PHASE_AFTER_RESOLVE] = nothing;
  fd.record[RENDERER_PHASE_OVERLAY] = nothing;
  fd.reads = RENDERER_RESOURCE_HDR_COLOR | RENDERER_RESOURCE_SHADOW_MAPS;
  fd.lighting_slots = 0x10;
  fd.outputs[0] = {"probe_out", 0, 0};
  Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    u32 h = renderer_add_feature(b.r, &fd);
    benchmark::DoNotOptimize(h);
    renderer_remove_feature(b.r, h);
  }
  report(state, t0);
  arena_destroy(b.arena);
  os_log_set_sink(nullptr, nullptr);
}
BENCHMARK(BM_AddFeatureChecks);

static void BM_PlanPasses32(benchmark::State& state) {
  Bench b = make_bench();
  u32 skip = 0;
  Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    skip = (skip * 1103515245u + 12345u) & 0x0F0F0F0Fu;  // a new mask each call: recomputed
    rp_plan_passes(b.p, skip, skip & 1);
    benchmark::DoNotOptimize(b.p->plan);
  }
  report(state, t0);
  state.counters["plans_computed"] = (f64)b.p->plan_builds;
  arena_destroy(b.arena);
}
BENCHMARK(BM_PlanPasses32);

static void BM_PlanPasses32Reused(benchmark::State& state) {
  Bench b = make_bench();
  Clock::time_point t0 = Clock::now();
  for (auto _ : state) {
    rp_plan_passes(b.p, 0x00F00000u, 0);
    benchmark::DoNotOptimize(b.p->plan);
  }
  report(state, t0);
  state.counters["plans_computed"] = (f64)b.p->plan_builds;
  state.counters["calls"] = (f64)state.iterations();
  arena_destroy(b.arena);
}
BENCHMARK(BM_PlanPasses32Reused);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printf("frame budget at 60 Hz: 16667 us; goal per call: under 1%% (167 us)\n");
  return 0;
}
