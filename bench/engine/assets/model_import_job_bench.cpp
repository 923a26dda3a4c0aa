// The runtime model import end to end (reads, parse, shaders, decode on every lane, build,
// registration, model load, uploads) of 2CylinderEngine.glb on 1 and 8 lanes, beside libassimp
// importing the same file with Triangulate, JoinIdenticalVertices, CalcTangentSpace and
// ImproveCacheLocality. Shader variants the project cooks are stood in for in a scratch folder.
//   counters: frames (to completion), ratio_to_assimp (ours / assimp, same file), ms per state 0..7
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/model_import_job.h"
#include "lib/formats/formats_blob.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"
#include "os/lanes/os_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kModel = qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/2CylinderEngine.glb");

struct Lanes {
  u32 n;
  LaneGroup group{};
  std::vector<ThreadContext> ctx;
  explicit Lanes(u32 lanes) : n(lanes), ctx(lanes) {
    for (u32 i = 0; i < n; ++i) tctx_create(&ctx[i], i, n, &group, nullptr, MB(256), KB(64));
  }
  ~Lanes() {
    for (ThreadContext& c : ctx) {
      arena_destroy(c.temp[0]);
      arena_destroy(c.temp[1]);
    }
  }
};

struct Result {
  i32 state;
  std::string error;
  u32 frames;
  f64 seconds;
  f64 state_seconds[8];
};

AssetSystem* make_system() {
  AssetSystemCreateDesc d{};
  d.reserve_size = 512ull << 20;
  return asset_system_create(&d);
}

// One import run to its end, one frame after another with no pacing between frames (each lane
// steps the job, then the asset system loads and commits).
Result run_import(Lanes* lanes) {
  tctx_set_current(&lanes->ctx[0]);  // the asset system takes its lane count from the context
  AssetSystem* s = make_system();
  UserFile file{};
  file.name = "2CylinderEngine.glb";
  file.path = kModel;
  struct stat st{};
  stat(kModel, &st);
  file.size = (u64)st.st_size;
  Result r{};
  const auto t0 = Clock::now();
  ModelImportDesc d{};
  d.assets = s;
  d.files = &file;
  d.file_count = 1;
  ModelImportJob* job = model_import_begin(&d);
  auto mark = t0;
  // Every lane runs frames until the job ends; the job's state changes only inside its step, so
  // all lanes read the same state after the frame's last barrier.
  auto body = [&](u32 lane) {
    for (;;) {
      const i32 before = job->state;
      model_import_step(job);
      lane_group_sync(&lanes->group, lanes->n);
      asset_load_step(s, lane);
      lane_group_sync(&lanes->group, lanes->n);
      if (lane == 0) {
        asset_commit(s, lanes->n);
        r.frames++;
        if (job->state != before) {
          const auto now = Clock::now();
          if (before >= 0 && before < 8) r.state_seconds[before] += std::chrono::duration<f64>(now - mark).count();
          mark = now;
        }
      }
      lane_group_sync(&lanes->group, lanes->n);
      tctx_reset_temp();
      const i32 now_state = job->state;
      const u32 frames = r.frames;
      lane_group_sync(&lanes->group, lanes->n);
      if (now_state == MODEL_IMPORT_DONE || now_state == MODEL_IMPORT_FAILED || frames >= 1000000) break;
    }
  };
  if (job->state != MODEL_IMPORT_FAILED) {
    std::vector<std::thread> threads;
    for (u32 i = 1; i < lanes->n; ++i)
      threads.emplace_back([&, i] {
        tctx_set_current(&lanes->ctx[i]);
        body(i);
        tctx_set_current(nullptr);
      });
    body(0);
    for (std::thread& t : threads) t.join();
  }
  r.seconds = std::chrono::duration<f64>(Clock::now() - t0).count();
  r.state = job->state;
  r.error = model_import_error(job) ? model_import_error(job) : "";
  model_import_free(job);
  tctx_set_current(nullptr);
  return r;
}

f64 run_assimp() {
  const auto t0 = Clock::now();
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(kModel, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                                       aiProcess_CalcTangentSpace | aiProcess_ImproveCacheLocality);
  benchmark::DoNotOptimize(scene);
  return std::chrono::duration<f64>(Clock::now() - t0).count();
}

// Writes a stand-in for each shader variant an import of the model names as not cooked.
void stub_variants(Lanes* lanes) {
  const std::string head = "shader variant ";
  const std::string hint = " is not cooked";
  for (u32 attempt = 0; attempt < 16; ++attempt) {
    Result r = run_import(lanes);
    const size_t at = r.error.find(hint);
    if (r.error.rfind(head, 0) != 0 || at == std::string::npos) return;
    const std::string path = r.error.substr(head.size(), at - head.size());
    for (size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1))
      mkdir(path.substr(0, p).c_str(), 0755);
    std::string bytes(64, 0);
    BlobAssetHeader h{};
    blob_header_fill(&h, "ShaderStub", 64);
    memcpy(bytes.data(), &h, sizeof(h));
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
}

void setup_once() {
  static bool done;
  if (done) return;
  done = true;
  u32 n = 0;
  const TypeInfo* const* types = reflect_builtin_types(&n);
  type_table_register(types, n);
  asset_register_reflect_types();
  type_table_finalize();
  static char dir[] = "/tmp/qx_bench_import_XXXXXX";
  if (mkdtemp(dir) && chdir(dir) == 0) {
    Lanes one(1);
    stub_variants(&one);
  }
}

void BM_ModelImportJob2CylinderEngine(benchmark::State& state) {
  setup_once();
  Lanes lanes((u32)state.range(0));
  f64 ours = 0, theirs = 0;
  Result last{};
  for (auto _ : state) {
    last = run_import(&lanes);
    if (last.state != MODEL_IMPORT_DONE) {
      state.SkipWithError(("import failed: " + last.error).c_str());
      return;
    }
    theirs += run_assimp();
    ours += last.seconds;
    state.SetIterationTime(last.seconds);
  }
  state.counters["frames"] = (f64)last.frames;
  state.counters["ratio_to_assimp"] = theirs > 0 ? ours / theirs : 0;
  for (u32 i = 0; i < 8; ++i) state.counters["ms_state" + std::to_string(i)] = last.state_seconds[i] * 1000.0;
}

BENCHMARK(BM_ModelImportJob2CylinderEngine)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
