// A frame of 10,000 submesh instances (16 meshes x 8 materials, 10 % transparent, 1,000 moved
// every frame) through renderer_draw_frame on lavapipe at 64 x 64: the CPU time of the call with
// the GPU idle, on 1 and 4 lanes, beside two plain loops over the same instances: (a) the frustum
// test, the transform words and one gpu_draw_indexed each, (b) the frustum test and the transform
// words only. Also the transparent order: the stable radix sort of 10,000 keys beside
// std::stable_sort. The ratios are printed by the last benchmark. Goals: the frame at least 2x
// faster than (a) on 1 lane; the radix sort at least 2x std::stable_sort. Needs a device
// (VK_DRIVER_FILES naming lavapipe).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/commands/commands_registry.h"
#include "engine/gpu/gpu.h"
#include "engine/rendering/rendering.h"
#include "lib/algo/algo_radix.h"
#include "os/core/os_log.h"
#include "os/core/os_thread_context.h"
#include "os/lanes/os_lanes.h"

namespace {

// Times renderer_draw_frame over one shared scene and sets it beside plain loops over the same
// instances and two sorts of the same keys. The first benchmark that needs a device builds the
// scene through setup, which leaves it in the global g for the later ones. Each timed benchmark
// writes its mean nanoseconds back to g, and the ratio benchmark divides them, so it has to run
// after the others; a part that was filtered out shows as 0. With several lanes, lane 0 is the
// benchmark thread and the rest run on their own threads, meeting it at lane_sync before and after
// each draw.
const char* kVertex = R"(#version 450
#define QX_NO_BINDLESS
#include "qx_bindings.glsl"
#include "renderer/qx_scene.glsl"
#include "renderer/qx_instance.glsl"
QX_BUFFER_RO(4) readonly buffer MaterialWords { uint material_words[]; };
QX_ROOT_CONSTANTS({ uint base; });
layout(location = 0) flat out vec4 colour;
void main() {
  QxDrawData d = qx_draw_data_read(qx_instance_slot(qx_instance_element()));
  QxTransform t = qx_transform_read(d.transform_offset);
  gl_Position = qx_instance_clip_position(t, d, uint(gl_VertexIndex));
  colour = vec4(uintBitsToFloat(material_words[d.material_offset]), 0.5, 0.5, 0.5);
}
)";
const char* kFragment = R"(#version 450
layout(location = 0) flat in vec4 colour;
layout(location = 0) out vec4 target;
void main() { target = colour; }
)";

// kMoving times the ten groups of move_some must equal kInstances, or the groups would run past
// the arrays or miss instances.
constexpr u32 kInstances = 10000, kMoving = 1000, kSize = 64;

// The scene and the results shared by all benchmarks here. The per-instance arrays run parallel:
// entry i of instances, transforms, first_index and index_count, and the six values from 6 * i in
// boxes and words, belong to the same instance.
struct DrawBench {
  RendererState* r = nullptr;
  Camera cam = {};
  std::vector<u64> instances;
  std::vector<RendererTransform> transforms;
  std::vector<f32> boxes;  // world boxes of the plain loops
  std::vector<u32> first_index, index_count;
  std::vector<u32> words;
  u64 frame = 0;
  // Means in nanoseconds, where 0 means not measured. In the two arrays, entry 0 is the run on one
  // lane and entry 1 the run on more than one.
  f64 ns_frame[2] = {0, 0}, ns_prepare[2] = {0, 0}, ns_a = 0, ns_b = 0, ns_radix = 0, ns_stable = 0;
};
DrawBench g;

void quiet(const LogSinkRecord*, void*) {}

std::vector<u32> compile(const char* source, const char* name) {
  std::vector<u32> out;
  char dir[] = "/tmp/qx_bench_XXXXXX";
  if (!mkdtemp(dir)) return out;
  std::string src = std::string(dir) + "/" + name, spv = std::string(dir) + "/s.spv";
  FILE* f = fopen(src.c_str(), "wb");
  fputs(source, f);
  fclose(f);
  std::string cmd = qx_src("glslc --target-env=vulkan1.3 -I " "@QX_SOURCE_DIR@/shaders" " -o ") + spv + " " + src;
  if (system(cmd.c_str()) == 0 && (f = fopen(spv.c_str(), "rb"))) {
    u32 w;
    while (fread(&w, 4, 1, f) == 1) out.push_back(w);
    fclose(f);
  }
  // rmdir removes only an empty directory, so both files go first; remove on an .spv that was
  // never written just fails.
  remove(src.c_str());
  remove(spv.c_str());
  rmdir(dir);
  return out;
}

// Makes a material with a single float property, which kVertex reads as the red channel. The
// descriptor points into `vs` and `fs` without owning them; setup keeps both vectors until after
// its wait for the pipelines.
u64 make_material(RendererState* r, const std::vector<u32>& vs, const std::vector<u32>& fs, const char* name, u32 transparent, f32 value) {
  MaterialDesc* d = new MaterialDesc();
  memset(d, 0, sizeof(*d));
  GpuPipelineDesc& p = d->pipeline;
  p.name = name;
  p.vs_code = vs.data();
  p.vs_code_len = (u32)vs.size() * 4;
  p.fs_code = fs.data();
  p.fs_code_len = (u32)fs.size() * 4;
  p.uniform_block_count = 1;
  p.uniform_blocks[0] = {GPU_STAGE_VERTEX, RENDERER_SCENE_PARAMS_SIZE, 0, 0, renderer_fnv1a32("_SceneParams")};
  // The order is the binding order: _MaterialData is entry 4, which is the QX_BUFFER_RO(4) that
  // kVertex declares.
  static const char* names[5] = {"_InstanceIndices", "_DrawData", "_VertexData", "_Transforms", "_MaterialData"};
  p.srv_buffer_count = 5;
  for (u32 i = 0; i < 5; i++) {
    p.srv_buffers[i] = {GPU_STAGE_VERTEX, i, 1, 4, renderer_fnv1a32(names[i])};
    p.srv_names[i] = names[i];
  }
  // Four bytes, for the single uint `base` in the root constants of kVertex.
  p.push_constants_size = 4;
  p.push_constants_stage = GPU_STAGE_VERTEX;
  p.cull_mode = GPU_CULL_NONE;
  p.depth_test = 1;
  // Transparent surfaces are tested against depth but do not write it, so one cannot hide another
  // that is blended after it.
  p.depth_write = transparent ? 0 : 1;
  // The larger depth value wins, so depth here is reversed: nearer means greater.
  p.depth_compare = GPU_COMPARE_GREATER_EQUAL;
  if (transparent) p.blend = {1, GPU_BLEND_SRC_ALPHA, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
  d->is_transparent = transparent;
  d->material_data_size = 4;
  d->property_count = 1;
  d->properties[0] = MaterialPropertyDesc{"value", MAT_PROP_FLOAT, 0, 0, 0, 0, 0, 0, 0};
  u64 m = renderer_create_material(r, d);
  material_set_float(r, m, "value", value);
  delete d;
  return m;
}

// Builds the device, the renderer and the scene on the first call and returns true at once on
// later ones. A failed first attempt is remembered in `tried`, so the other benchmarks skip
// quickly instead of starting the GPU again. g.r is set only after the device and both shaders are
// there, which is why it can serve as the sign of success.
bool setup() {
  if (g.r) return true;
  static bool tried = false;
  if (tried) return false;
  tried = true;
  os_log_set_sink(quiet, nullptr);
  qx_main_thread_set();
  GpuInitDesc gd = {};
  gd.offscreen = 1;
  gd.width = kSize;
  gd.height = kSize;
  gpu_init(&gd);
  if (!gpu_created()) return false;
  std::vector<u32> vs = compile(kVertex, "d.vert"), fs = compile(kFragment, "d.frag");
  if (vs.empty() || fs.empty()) return false;
  GpuRenderTargetDesc od = {};
  od.name = "bench output";
  od.width = kSize;
  od.height = kSize;
  od.color_count = 1;
  od.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  od.needs_depth = 1;
  RendererInitDesc d = {};
  d.output_target = gpu_make_render_target(&od);
  d.output_width = kSize;
  d.output_height = kSize;
  d.dynamic_quality_off = 1;
  d.msaa_samples = 1;
  // Both limits leave room: 10,000 instances are made, of which 1,000 are transparent.
  d.max_submesh_instances = 16384;
  d.max_transparent_instances = 4096;
  RendererState* r = renderer_init(&d);
  g.r = r;
  // 16 meshes: fans of 4 to 19 vertices.
  std::vector<u64> meshes;
  // Mesh k is a regular polygon of 4 + k corners, so the meshes differ in index count: mesh 0 has
  // 2 triangles and 6 indices, mesh 15 has 19 corners, 17 triangles and 51 indices.
  for (u32 k = 0; k < 16; k++) {
    u32 n = 4 + k;
    std::vector<v3> pos, nrm;
    std::vector<v2> uv;
    std::vector<u16> idx;
    for (u32 i = 0; i < n; i++) {
      f32 a = 6.2831853f * (f32)i / (f32)n;
      pos.push_back(v3{0.2f * cosf(a), 0.2f * sinf(a), 0});
      nrm.push_back(v3{0, 0, 1});
      uv.push_back(v2{0.5f, 0.5f});
    }
    // A fan around corner 0: for n = 5 it gives 0 1 2, 0 2 3 and 0 3 4.
    for (u32 i = 1; i + 1 < n; i++) idx.insert(idx.end(), {0, (u16)i, (u16)(i + 1)});
    SubMeshDesc sd = {};
    sd.vertex_count = n;
    sd.positions = pos.data(), sd.normals = nrm.data(), sd.uvs = uv.data();
    sd.index_format = GPU_INDEX_FORMAT_U16;
    sd.indices = idx.data();
    sd.index_count = (u32)idx.size();
    meshes.push_back(renderer_upload_submesh(r, &sd));
  }
  // 8 materials over 4 programs, and 2 transparent ones.
  static const char* programs[4] = {"bench_draw_a", "bench_draw_b", "bench_draw_c", "bench_draw_d"};
  std::vector<u64> opaque, clear;
  // k & 3 repeats the program names, so materials 0 and 4 both use bench_draw_a and differ only in
  // their value, 0.0 against 0.4.
  for (u32 k = 0; k < 8; k++) opaque.push_back(make_material(r, vs, fs, programs[k & 3], 0, 0.1f * (f32)k));
  for (u32 k = 0; k < 2; k++) clear.push_back(make_material(r, vs, fs, "bench_draw_t", 1, 0.5f + 0.1f * (f32)k));
  CameraDesc cd = {};
  cd.pos = v3{0, 0, 30};
  cd.fov = 60.0f;
  camera_init(&g.cam, &cd);
  camera_update(&g.cam, kSize, kSize);
  // The fixed seed puts the instances in the same places on every run, so the amount of visible
  // work stays comparable.
  std::mt19937 rng(3);
  std::uniform_real_distribution<f32> u(-20.0f, 20.0f);
  for (u32 i = 0; i < kInstances; i++) {
    RendererSubmeshInstanceDesc id = {};
    // The mesh changes with every instance and the material after every 16, so neighbours differ
    // in mesh: instance 20 gets mesh 4 and material 1, and the pairs repeat after 128.
    u32 mesh = i % 16, mat = (i / 16) % 8;
    id.submesh = meshes[mesh];
    // Instances 9, 19, 29 and so on take a transparent material in place of the opaque one.
    id.material = i % 10 == 9 ? clear[i & 1] : opaque[mat];
    id.transform = RendererTransform{{u(rng), u(rng), u(rng) * 0.5f}, {0, 0, 0, 1}, {1, 1, 1}};
    g.instances.push_back(renderer_instantiate_submesh(r, &id));
    g.transforms.push_back(id.transform);
    const RendererSubmeshInstance* y = renderer_get_submesh_instance(r, g.instances.back());
    // The box and the index range are copied out now so that the plain loops can test and draw
    // without looking them up in the renderer's tables while the clock runs.
    g.boxes.insert(g.boxes.end(), {y->world_min[0], y->world_min[1], y->world_min[2], y->world_max[0], y->world_max[1], y->world_max[2]});
    const RendererDrawTemplate* t = &r->materials.templates[y->draw_template];
    g.first_index.push_back(t->first_index);
    g.index_count.push_back(t->index_count);
  }
  g.words.resize(6ull * kInstances);
  // Waits for background pipeline builds so that they do not fall into the timings; it gives up
  // after 20,000 sleeps of a millisecond, about 20 seconds.
  for (int spin = 0; spin < 20000 && gpu_pipelines_pending(); spin++) usleep(1000);
  return true;
}

// Moves the frame's 1,000 instances (a different tenth every frame).
void move_some() {
  // Frame 13 gives base 3000 and so moves instances 3000 to 3999.
  u32 base = (u32)(g.frame % 10) * kMoving;
  for (u32 i = 0; i < kMoving; i++) {
    RendererTransform t = g.transforms[base + i];
    // The offset is added to a copy of the setup transform and not accumulated. An instance
    // therefore stays within 0.01 of its starting place however long the benchmark runs, and
    // g.boxes, which is not updated, stays within that distance too.
    t.position[2] += (g.frame & 1) ? 0.01f : -0.01f;
    renderer_submesh_instance_set_transform(g.r, g.instances[base + i], &t);
  }
  g.frame++;
}

// Only lane 0's call to renderer_draw_frame is on the clock; moving the instances, beginning and
// ending the GPU frame and the lane barriers are outside it.
void BM_DrawFrame10k(benchmark::State& state) {
  if (!setup()) {
    state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
    return;
  }
  const u32 lanes = (u32)state.range(0);
  LaneGroup* group = new LaneGroup();
  std::vector<ThreadContext> ctx(lanes);
  for (u32 i = 0; i < lanes; ++i) tctx_create(&ctx[i], i, lanes, group, nullptr, 64ull << 20, 64ull << 10);
  RendererBeginFrameDesc fr = {};
  fr.camera = &g.cam;
  fr.clear_color[3] = 1.0f;
  std::atomic<u32> stop{0};
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes; ++i)
    threads.emplace_back([&, i] {
      tctx_set_current(&ctx[i]);
      for (;;) {
        // Each frame has two barriers: this one releases all lanes into the draw together, and the
        // one after the draw holds lane 0 back from gpu_end_frame until every lane is done. Each
        // lane must pass the same number of barriers, or the group hangs.
        lane_sync(&ctx[i]);
        // Read after the barrier, so a worker sees the flag that lane 0 set before it arrived
        // there and leaves without drawing.
        if (stop.load()) break;
        renderer_draw_frame(g.r, &fr);
        lane_sync(&ctx[i]);
      }
      tctx_set_current(nullptr);
    });
  ThreadContext* before = tctx_get();
  tctx_set_current(&ctx[0]);
  f64 total = 0, prepare = 0;
  u64 n = 0;
  for (auto _ : state) {
    move_some();
    gpu_begin_frame();
    lane_sync(&ctx[0]);
    auto t0 = std::chrono::steady_clock::now();
    renderer_draw_frame(g.r, &fr);
    auto t1 = std::chrono::steady_clock::now();
    lane_sync(&ctx[0]);
    gpu_end_frame();
    gpu_wait_idle();  // the next frame's CPU time with the GPU idle
    f64 s = std::chrono::duration<f64>(t1 - t0).count();
    state.SetIterationTime(s);
    total += s, n++;
    prepare += (f64)g.r->frame->stats.total_ns;
  }
  // The flag must be set before the barrier. The other way round, a worker could pass it, start
  // another draw and then wait for a lane 0 that never comes.
  stop.store(1);
  lane_sync(&ctx[0]);
  for (auto& t : threads) t.join();
  tctx_set_current(before);
  // The temporary arenas belong to the contexts the workers were using, so they are destroyed only
  // after the joins and after this thread has its former context back.
  for (u32 i = 0; i < lanes; ++i) {
    arena_destroy(ctx[i].temp[0]);
    arena_destroy(ctx[i].temp[1]);
  }
  delete group;
  // The library may call this function several times while it settles on an iteration count; each
  // call overwrites the entry, so the last run counts.
  g.ns_frame[lanes > 1 ? 1 : 0] = n ? total / (f64)n * 1e9 : 0;
  g.ns_prepare[lanes > 1 ? 1 : 0] = n ? prepare / (f64)n : 0;
  state.counters["prepare_merge_us"] = n ? prepare / (f64)n * 1e-3 : 0;
  RendererPrepareState* p = g.r->prepare_state;
  state.counters["buckets"] = p ? p->bucket_count : 0;
  state.counters["visible"] = p ? p->visible : 0;
  state.counters["transparent"] = p ? p->transparent_count : 0;
}
BENCHMARK(BM_DrawFrame10k)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

// (a) and (b): the plain loops over the same instances.
void plain_loop(benchmark::State& state, bool draw) {
  if (!setup()) {
    state.SkipWithError("no device (set VK_DRIVER_FILES to lavapipe)");
    return;
  }
  // The camera does not move, so the frusta are built once, outside the timed part.
  RendererFrustumSet frusta;
  renderer_camera_frusta(g.r, &g.cam, &frusta);
  GpuPipeline blit = 0;
  if (draw) {
    GpuPipelineDesc* d = new GpuPipelineDesc();
    memset(d, 0, sizeof(*d));
    d->name = "bench plain draw";
    u32 bytes = 0;
    d->vs_code = builtin_blit_simple_vs(&bytes);
    d->vs_code_len = bytes;
    d->color_attachment_count = 1;
    d->color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    d->sample_count = 1;
    d->no_depth = 1;
    // With no fragment shader, no depth and colour writes off, the draws leave the GPU little to
    // do; the loop is there to measure the cost of recording them.
    d->color_write_disabled = 1;
    d->cull_mode = GPU_CULL_NONE;
    gpu_pipeline_blend_masks(d);
    blit = gpu_make_pipeline(d);
    delete d;
  }
  GpuRenderTargetDesc td = {};
  td.name = "bench plain target";
  td.width = kSize;
  td.height = kSize;
  td.color_count = 1;
  td.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
  GpuRenderTarget target = draw ? gpu_make_render_target(&td) : 0;
  f64 total = 0;
  u64 n = 0;
  for (auto _ : state) {
    move_some();
    if (draw) gpu_begin_frame();
    auto t0 = std::chrono::steady_clock::now();
    if (draw) {
      GpuPassDesc pass = {};
      pass.render_target = target;
      gpu_begin_pass(&pass);
      gpu_apply_pipeline(blit);
      GpuBindings b = {};
      // The index ranges saved by setup are positions in this shared index buffer of the renderer.
      b.index_buffer = g.r->geometry->indices.device_buffer;
      b.index_format = GPU_INDEX_FORMAT_U16;
      gpu_apply_bindings(&b);
    }
    u32 drawn = 0;
    for (u32 i = 0; i < kInstances; i++) {
      const RendererSubmeshInstance* y = renderer_get_submesh_instance(g.r, g.instances[i]);
      if (!renderer_frusta_test(&frusta, &g.boxes[6ull * i])) continue;
      // The words are written for visible instances only, into the slot of the instance, so culled
      // ones keep old contents.
      renderer_encode_transform(&y->transform, &g.words[6ull * i]);
      if (draw) {
        u32 first = i;
        gpu_set_root_constants(&first, 4);
        gpu_draw_indexed(g.index_count[i], 1, g.first_index[i], i);
      }
      drawn++;
    }
    if (draw) gpu_end_pass();
    auto t1 = std::chrono::steady_clock::now();
    if (draw) {
      gpu_end_frame();
      gpu_wait_idle();
    }
    // Keeps the compiler from dropping the count, and with it work of the loop that nothing else
    // reads.
    benchmark::DoNotOptimize(drawn);
    f64 s = std::chrono::duration<f64>(t1 - t0).count();
    state.SetIterationTime(s);
    total += s, n++;
  }
  (draw ? g.ns_a : g.ns_b) = n ? total / (f64)n * 1e9 : 0;
  if (blit) gpu_destroy_pipeline(blit);
}
void BM_PlainLoopDraw(benchmark::State& state) { plain_loop(state, true); }
void BM_PlainLoopWords(benchmark::State& state) { plain_loop(state, false); }
BENCHMARK(BM_PlainLoopDraw)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainLoopWords)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The transparent order of 10,000 keys: key bits 16..63 sorted stably, positions in the low 16.
std::vector<u64> transparent_keys() {
  std::mt19937_64 rng(11);
  std::vector<u64> k(kInstances);
  for (u32 i = 0; i < kInstances; i++) {
    f32 depth = (f32)(rng() % 100000) * 0.01f;
    // The index fits the low 16 bits because kInstances is below 65,536; a larger count would
    // spill into the sort key.
    k[i] = renderer_transparent_key(rng() % 64 == 0, (i32)(rng() % 5) - 2, depth) | i;
  }
  return k;
}

void BM_TransparentRadix(benchmark::State& state) {
  std::vector<u64> src = transparent_keys(), keys(src.size()), scratch(src.size());
  RadixSortDesc sd = {};
  // Sorting starts above the position bits, so equal keys keep their input order through the
  // sort's stability alone.
  sd.lo_bit = 16;
  f64 total = 0;
  u64 n = 0;
  for (auto _ : state) {
    // Refills the keys before the clock starts; otherwise later iterations could be handed data
    // that is already sorted.
    keys = src;
    auto t0 = std::chrono::steady_clock::now();
    RadixSortResult r = radix_sort_auto_u64(keys.data(), nullptr, scratch.data(), nullptr, (u32)keys.size(), &sd);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.keys);
    f64 s = std::chrono::duration<f64>(t1 - t0).count();
    state.SetIterationTime(s);
    total += s, n++;
  }
  g.ns_radix = n ? total / (f64)n * 1e9 : 0;
}
void BM_TransparentStableSort(benchmark::State& state) {
  std::vector<u64> src = transparent_keys(), keys(src.size());
  f64 total = 0;
  u64 n = 0;
  for (auto _ : state) {
    keys = src;
    auto t0 = std::chrono::steady_clock::now();
    // Shifts away the same 16 bits that the radix sort skips, so both sorts are asked for the same
    // order.
    std::stable_sort(keys.begin(), keys.end(), [](u64 a, u64 b) { return (a >> 16) < (b >> 16); });
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(keys.data());
    f64 s = std::chrono::duration<f64>(t1 - t0).count();
    state.SetIterationTime(s);
    total += s, n++;
  }
  g.ns_stable = n ? total / (f64)n * 1e9 : 0;
}
BENCHMARK(BM_TransparentRadix)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TransparentStableSort)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The ratios of this run (printed once, as counters of this benchmark).
void BM_Ratios(benchmark::State& state) {
  // The loop measures nothing of interest; the results come from the values that earlier
  // benchmarks left in g.
  for (auto _ : state) benchmark::DoNotOptimize(g.frame);
  if (g.ns_frame[0] > 0 && g.ns_a > 0) state.counters["plain_draw_over_frame_1lane"] = g.ns_a / g.ns_frame[0];
  if (g.ns_b > 0) state.counters["prepare_over_plain_words_1lane"] = g.ns_prepare[0] / g.ns_b;
  if (g.ns_b > 0) state.counters["prepare_over_plain_words_4lanes"] = g.ns_prepare[1] / g.ns_b;
  if (g.ns_radix > 0) state.counters["stable_sort_over_radix"] = g.ns_stable / g.ns_radix;
  fprintf(stderr,
          "ratios: (a)/frame on 1 lane %.2f (goal >= 2); prepare and merge/(b) on 1 lane %.2f (goal <= 4), on 4 lanes %.2f (goal <= 1.5); "
          "stable_sort/radix %.2f (goal >= 2)\n",
          g.ns_frame[0] > 0 ? g.ns_a / g.ns_frame[0] : 0.0, g.ns_b > 0 ? g.ns_prepare[0] / g.ns_b : 0.0,
          g.ns_b > 0 ? g.ns_prepare[1] / g.ns_b : 0.0, g.ns_radix > 0 ? g.ns_stable / g.ns_radix : 0.0);
}
// Benchmarks run in the order they are registered, so this one stays last; the single iteration
// makes it print once.
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
