// The runtime model import end to end (reads, parse, shaders, decode on every lane, build,
// registration, model load, uploads) on 1 and 8 lanes, beside libassimp importing the same file with
// Triangulate, JoinIdenticalVertices, CalcTangentSpace and ImproveCacheLocality (plus libpng decoding
// the file's pictures). Two files: 2CylinderEngine.glb, and a generated GLB of 100,000 triangles,
// skinned to two joints, with two morph targets and four 2048 x 2048 PNG textures. Shader variants
// the project cooks are stood in for in a scratch folder.
//   counters: frames (to completion), ratio_to_assimp (ours / anchor, same file), ms per state 0..7,
//   anchor_ms (assimp and libpng per run) with anchor_png_ms (libpng's share), peak_work_mb (the job's work arena at its largest, committed),
//   ms_build_steps_1_lane and ms_build_8_lanes_critical_path (the model build's mesh coding and
//   blob writing timed on one lane, and what 8 lanes with a processor each would take, the largest
//   meshes' vertex streams claimed one kind at a time as the job's lanes claim them),
//   barrier_sleeps and barrier_naps (per import over all lanes: barrier waits that slept until
//   woken, each costing a wake-up call, and short timed waits)
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/asset_load.h"
#include "engine/assets/asset_paths.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/model_import_build.h"
#include "engine/assets/model_import_geometry.h"
#include "engine/assets/model_import_job.h"
#include "engine/assets/model_import_submesh.h"
#include "engine/assets/model_import_vertex.h"
#include "lib/formats/formats_blob.h"
#include "lib/gltf/gltf.h"
#include "lib/formats/formats_types.h"
#include "os/core/os_thread_context.h"
#include "os/desktop/os_user_files.h"
#include "os/lanes/os_lanes.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kModel = qx_src("@QX_SOURCE_DIR@" "/tests/data/gltf/2CylinderEngine.glb");
// The generated model, written into the scratch folder once.
const char* kGenerated = "generated_skinned_morph.glb";
std::vector<std::vector<u8>> g_generated_pngs;  // its four pictures, for the anchor's decode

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
  u64 peak_work;
  u64 sleeps;  // barrier waits of all lanes that slept until woken (a wake-up call each)
  u64 naps;    // their short timed waits
};

// Adds what the calling lane's barrier waits did since `from` to the run's counts.
void add_waits(Result* r, const LaneWaitCounts& from) {
  const LaneWaitCounts now = lane_wait_counts();
  __atomic_add_fetch(&r->sleeps, now.sleeps - from.sleeps, __ATOMIC_RELAXED);
  __atomic_add_fetch(&r->naps, now.naps - from.naps, __ATOMIC_RELAXED);
}

AssetSystem* make_system() {
  AssetSystemCreateDesc d{};
  d.reserve_size = 512ull << 20;
  return asset_system_create(&d);
}

// One import run to its end, one frame after another with no pacing between frames (each lane
// steps the job, then the asset system loads and commits).
Result run_import(Lanes* lanes, const char* model) {
  tctx_set_current(&lanes->ctx[0]);  // the asset system takes its lane count from the context
  AssetSystem* s = make_system();
  UserFile file{};
  const char* slash = strrchr(model, '/');
  file.name = slash ? slash + 1 : model;
  file.path = model;
  struct stat st{};
  stat(model, &st);
  file.size = (u64)st.st_size;
  Result r{};
  ModelImportJob* job = nullptr;
  Clock::time_point t0, mark;
  // Every lane runs frames until the job ends. The job's state changes only between the two
  // barriers of its step, which ends at a barrier, so after the commit's barrier every lane reads
  // the same state, and that state holds until the next step: the frame needs no barriers beyond
  // the step's and the two around the asset system's commit.
  auto body = [&](u32 lane) {
    for (;;) {
      const i32 before = job->state;
      model_import_step(job);
      asset_load_step(s, lane);
      lane_group_sync(&lanes->group, lanes->n);
      if (lane == 0) {
        asset_commit(s, lanes->n);
        r.frames++;
        if (job->work_arena && job->work_arena->committed > r.peak_work) r.peak_work = job->work_arena->committed;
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
      if (now_state == MODEL_IMPORT_DONE || now_state == MODEL_IMPORT_FAILED || frames >= 1000000) break;
    }
  };
  // The game's lanes are threads that live as long as the program, so starting them is not part
  // of an import: the other lanes are started (and have met the first lane once) before the
  // clock starts, then wait at a barrier until the first lane has begun the job.
  std::vector<std::thread> threads;
  for (u32 i = 1; i < lanes->n; ++i)
    threads.emplace_back([&, i] {
      tctx_set_current(&lanes->ctx[i]);
      lane_group_sync(&lanes->group, lanes->n);
      const LaneWaitCounts from = lane_wait_counts();
      lane_group_sync(&lanes->group, lanes->n);
      if (job->state != MODEL_IMPORT_FAILED) body(i);
      add_waits(&r, from);
      tctx_set_current(nullptr);
    });
  lane_group_sync(&lanes->group, lanes->n);
  const LaneWaitCounts from = lane_wait_counts();
  t0 = Clock::now();
  mark = t0;
  ModelImportDesc d{};
  d.assets = s;
  d.files = &file;
  d.file_count = 1;
  job = model_import_begin(&d);
  lane_group_sync(&lanes->group, lanes->n);
  if (job->state != MODEL_IMPORT_FAILED) body(0);
  r.seconds = std::chrono::duration<f64>(Clock::now() - t0).count();
  add_waits(&r, from);
  for (std::thread& t : threads) t.join();
  r.state = job->state;
  r.error = model_import_error(job) ? model_import_error(job) : "";
  model_import_free(job);
  tctx_set_current(nullptr);
  return r;
}

// libpng decoding one PNG from memory into 8-bit RGBA.
void png_decode(const std::vector<u8>& bytes, std::vector<u8>* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return;
  image.format = PNG_FORMAT_RGBA;
  out->resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out->data(), 0, nullptr);
}

f64 g_png_seconds;  // the anchor's libpng share, summed over runs

f64 run_assimp(const char* model, const std::vector<std::vector<u8>>* pngs) {
  const auto t0 = Clock::now();
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(model, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices |
                                                      aiProcess_CalcTangentSpace | aiProcess_ImproveCacheLocality);
  benchmark::DoNotOptimize(scene);
  std::vector<u8> pixels;
  const auto t1 = Clock::now();
  for (u32 i = 0; pngs && i < pngs->size(); ++i) {
    png_decode((*pngs)[i], &pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
  g_png_seconds += std::chrono::duration<f64>(Clock::now() - t1).count();
  return std::chrono::duration<f64>(Clock::now() - t0).count();
}

// ---- the generated model ----------------------------------------------------------------------------

// One 2048 x 2048 RGBA picture: smooth bands with a little noise (it compresses like a painted
// texture, not like flat colour), encoded by libpng.
std::vector<u8> make_png(u32 seed) {
  const u32 size = 2048;
  std::vector<u8> pixels((size_t)size * size * 4);
  u32 rng = 0x9E3779B9u * (seed + 1);
  for (u32 y = 0; y < size; ++y)
    for (u32 x = 0; x < size; ++x) {
      rng = rng * 1664525u + 1013904223u;
      u8* p = &pixels[((size_t)y * size + x) * 4];
      const u32 noise = (rng >> 28) & 7;
      p[0] = (u8)((x * (seed + 1) / 8 + noise) & 255);
      p[1] = (u8)((y / 8 + noise + seed * 40) & 255);
      p[2] = (u8)(((x ^ y) / 16 + noise) & 255);
      p[3] = 255;
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t bytes = 0;
  png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr);
  std::vector<u8> out(bytes);
  if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, pixels.data(), 0, nullptr)) out.clear();
  out.resize(bytes);
  return out;
}

struct GlbBuilder {
  std::vector<u8> bin;
  std::string views, accessors;
  u32 view_count = 0, accessor_count = 0;
  u32 view(const void* data, size_t size) {
    while (bin.size() % 4) bin.push_back(0);
    const size_t at = bin.size();
    bin.insert(bin.end(), (const u8*)data, (const u8*)data + size);
    char text[128];
    snprintf(text, sizeof text, "%s{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu}", view_count ? "," : "", at, size);
    views += text;
    return view_count++;
  }
  u32 accessor(const void* data, size_t size, u32 component, u32 count, const char* type, const std::string& extra = "") {
    const u32 v = view(data, size);
    char text[256];
    snprintf(text, sizeof text, "%s{\"bufferView\":%u,\"componentType\":%u,\"count\":%u,\"type\":\"%s\"%s}",
             accessor_count ? "," : "", v, component, count, type, extra.c_str());
    accessors += text;
    return accessor_count++;
  }
};

// Writes the generated model: a 251 x 201 vertex grid (100,000 triangles) bent by two joints, two
// position morph targets and one material with four 2048² PNG textures (base colour, metal and
// roughness, normal, emission).
bool write_generated_model(const char* path) {
  const u32 cols = 251, rows = 201, verts = cols * rows;
  std::vector<f32> pos, nrm, uv, weights, morph0, morph1;
  std::vector<u16> joints;
  for (u32 y = 0; y < rows; ++y)
    for (u32 x = 0; x < cols; ++x) {
      const f32 u = (f32)x / (cols - 1), v = (f32)y / (rows - 1);
      pos.insert(pos.end(), {u * 2.0f - 1.0f, 0.05f * sinf(u * 20.0f) * cosf(v * 14.0f), v * 1.6f - 0.8f});
      nrm.insert(nrm.end(), {0.0f, 1.0f, 0.0f});
      uv.insert(uv.end(), {u, v});
      joints.insert(joints.end(), {0, 1, 0, 0});
      weights.insert(weights.end(), {1.0f - u, u, 0.0f, 0.0f});
      morph0.insert(morph0.end(), {0.0f, 0.1f * u * v, 0.0f});
      morph1.insert(morph1.end(), {0.02f * v, 0.0f, -0.02f * u});
    }
  std::vector<u32> indices;
  for (u32 y = 0; y + 1 < rows; ++y)
    for (u32 x = 0; x + 1 < cols; ++x) {
      const u32 a = y * cols + x, b = a + 1, c = a + cols, d = c + 1;
      indices.insert(indices.end(), {a, c, b, b, c, d});
    }
  const f32 ibm[32] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 1};
  GlbBuilder g;
  const u32 a_pos = g.accessor(pos.data(), pos.size() * 4, 5126, verts, "VEC3", ",\"min\":[-1,-0.05,-0.8],\"max\":[1,0.05,0.8]");
  const u32 a_nrm = g.accessor(nrm.data(), nrm.size() * 4, 5126, verts, "VEC3");
  const u32 a_uv = g.accessor(uv.data(), uv.size() * 4, 5126, verts, "VEC2");
  const u32 a_joints = g.accessor(joints.data(), joints.size() * 2, 5123, verts, "VEC4");
  const u32 a_weights = g.accessor(weights.data(), weights.size() * 4, 5126, verts, "VEC4");
  const u32 a_m0 = g.accessor(morph0.data(), morph0.size() * 4, 5126, verts, "VEC3", ",\"min\":[0,0,0],\"max\":[0,0.1,0]");
  const u32 a_m1 = g.accessor(morph1.data(), morph1.size() * 4, 5126, verts, "VEC3", ",\"min\":[0,0,-0.02],\"max\":[0.02,0,0]");
  const u32 a_idx = g.accessor(indices.data(), indices.size() * 4, 5125, (u32)indices.size(), "SCALAR");
  const u32 a_ibm = g.accessor(ibm, sizeof(ibm), 5126, 2, "MAT4");
  g_generated_pngs.clear();
  std::string images;
  for (u32 i = 0; i < 4; ++i) {
    g_generated_pngs.push_back(make_png(i));
    if (g_generated_pngs.back().empty()) return false;
    const u32 v = g.view(g_generated_pngs.back().data(), g_generated_pngs.back().size());
    images += (i ? "," : "") + std::string("{\"bufferView\":") + std::to_string(v) + ",\"mimeType\":\"image/png\"}";
  }
  while (g.bin.size() % 4) g.bin.push_back(0);
  char json[4096];
  snprintf(json, sizeof json,
           "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0,1]}],"
           "\"nodes\":[{\"mesh\":0,\"skin\":0},{\"name\":\"root\",\"children\":[2]},{\"name\":\"tip\",\"translation\":[1,0,0]}],"
           "\"skins\":[{\"joints\":[1,2],\"inverseBindMatrices\":%u}],"
           "\"meshes\":[{\"weights\":[0,0],\"primitives\":[{\"attributes\":{\"POSITION\":%u,\"NORMAL\":%u,\"TEXCOORD_0\":%u,"
           "\"JOINTS_0\":%u,\"WEIGHTS_0\":%u},\"indices\":%u,\"material\":0,"
           "\"targets\":[{\"POSITION\":%u},{\"POSITION\":%u}]}]}],"
           "\"materials\":[{\"name\":\"skin\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},"
           "\"metallicRoughnessTexture\":{\"index\":1}},\"normalTexture\":{\"index\":2},"
           "\"emissiveTexture\":{\"index\":3},\"emissiveFactor\":[1,1,1]}],"
           "\"textures\":[{\"source\":0},{\"source\":1},{\"source\":2},{\"source\":3}],"
           "\"images\":[%s],\"buffers\":[{\"byteLength\":%zu}],\"bufferViews\":[%s],\"accessors\":[%s]}",
           a_ibm, a_pos, a_nrm, a_uv, a_joints, a_weights, a_idx, a_m0, a_m1, images.c_str(), g.bin.size(),
           g.views.c_str(), g.accessors.c_str());
  std::string text = json;
  while (text.size() % 4) text.push_back(' ');
  const u32 total = (u32)(12 + 8 + text.size() + 8 + g.bin.size());
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  const u32 header[3] = {0x46546C67u, 2, total};
  const u32 json_head[2] = {(u32)text.size(), 0x4E4F534Au};
  const u32 bin_head[2] = {(u32)g.bin.size(), 0x004E4942u};
  bool ok = fwrite(header, 4, 3, f) == 3 && fwrite(json_head, 4, 2, f) == 2 &&
            fwrite(text.data(), 1, text.size(), f) == text.size() && fwrite(bin_head, 4, 2, f) == 2 &&
            fwrite(g.bin.data(), 1, g.bin.size(), f) == g.bin.size();
  return fclose(f) == 0 && ok;
}

// Writes a stand-in for each shader variant an import of the model names as not cooked.
void stub_variants(Lanes* lanes, const char* model) {
  const std::string head = "shader variant ";
  const std::string hint = " is not cooked";
  for (u32 attempt = 0; attempt < 16; ++attempt) {
    Result r = run_import(lanes, model);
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
    stub_variants(&one, kModel);
    if (write_generated_model(kGenerated)) stub_variants(&one, kGenerated);
  }
}

// The model build's steps timed one after another on one lane, as 8 lanes claim them: each kept
// mesh's coding in the order the lanes claim them (the first 8 only planning their vertex streams),
// then those meshes' streams one kind at a time, then the blob's writing. Returns what 8 lanes with
// a processor each would take (each step handed to the lane that is free first, a stream no earlier
// than its mesh's planning), and the sum on one lane in *out_one; negative on failure.
f64 build_critical_path(const char* model, f64* out_one) {
  constexpr u32 kLanes = 8;
  Lanes one(1);
  tctx_set_current(&one.ctx[0]);
  Arena* arena = ARENA_CREATE(GB(1), MB(16));
  Allocator alloc;
  arena_allocator(&alloc, arena);
  GltfDocument doc;
  f64 result = -1.0;
  if (model_geometry_parse_file(model, &doc, &alloc) && model_geometry_prepare(&doc, "m", 1.0f, &alloc)) {
    std::vector<ImportMeshCoded> coded(doc.mesh_count);
    memset(coded.data(), 0, coded.size() * sizeof(ImportMeshCoded));
    const u32* order = import_mesh_code_order(&doc, &alloc);
    std::vector<f64> planned(doc.mesh_count, 0.0);
    f64 lane_free[kLanes] = {}, sum = 0;
    for (u32 i = 0; i < doc.mesh_count; ++i) {
      const u32 m = order[i];
      if (import_mesh_hidden(&doc, m)) continue;
      const auto t0 = Clock::now();
      import_code_mesh(&doc, m, &coded[m], &alloc, i < kLanes);
      const f64 dt = std::chrono::duration<f64>(Clock::now() - t0).count();
      sum += dt;
      f64* lane = std::min_element(lane_free, lane_free + kLanes);
      *lane += dt;
      planned[i] = *lane;
    }
    for (u32 i = 0; i < doc.mesh_count && i < kLanes; ++i) {
      const u32 m = order[i];
      if (import_mesh_hidden(&doc, m)) continue;
      for (u32 kind = 0; kind < MESH_STREAM_KINDS; ++kind) {
        const auto t0 = Clock::now();
        for (u32 k = 0; k < coded[m].total; ++k) import_code_submesh_stream(&coded[m].coded[k], kind, &alloc);
        const f64 dt = std::chrono::duration<f64>(Clock::now() - t0).count();
        sum += dt;
        f64* lane = std::min_element(lane_free, lane_free + kLanes);
        *lane = std::max(*lane, planned[i]) + dt;
      }
    }
    u32 size = 0;
    const auto t0 = Clock::now();
    void* blob = import_build_model_blob_coded(&doc, "_import/1/m/", coded.data(), &alloc, &size);
    const f64 write = std::chrono::duration<f64>(Clock::now() - t0).count();
    if (blob) {
      result = *std::max_element(lane_free, lane_free + kLanes) + write;
      *out_one = sum + write;
    }
  }
  tctx_reset_temp();
  tctx_set_current(nullptr);
  arena_destroy(arena);
  return result;
}

void run_case(benchmark::State& state, const char* model, const std::vector<std::vector<u8>>* pngs) {
  setup_once();
  Lanes lanes((u32)state.range(0));
  f64 ours = 0, theirs = 0;
  g_png_seconds = 0;
  Result last{};
  f64 build_critical = 1e30, build_one = 0;
  u64 sleeps = 0, naps = 0;
  for (auto _ : state) {
    f64 one = 0;
    const f64 critical = build_critical_path(model, &one);
    if (critical >= 0 && critical < build_critical) build_critical = critical, build_one = one;
    last = run_import(&lanes, model);
    if (last.state != MODEL_IMPORT_DONE) {
      state.SkipWithError(("import failed: " + last.error).c_str());
      return;
    }
    theirs += run_assimp(model, pngs);
    ours += last.seconds;
    sleeps += last.sleeps;
    naps += last.naps;
    state.SetIterationTime(last.seconds);
  }
  state.counters["frames"] = (f64)last.frames;
  state.counters["ratio_to_assimp"] = theirs > 0 ? ours / theirs : 0;
  state.counters["anchor_ms"] = theirs * 1000.0 / (f64)state.iterations();
  state.counters["anchor_png_ms"] = g_png_seconds * 1000.0 / (f64)state.iterations();
  // Per import, over every lane: waits that slept until the opening lane woke them, and naps.
  state.counters["barrier_sleeps"] = (f64)sleeps / (f64)state.iterations();
  state.counters["barrier_naps"] = (f64)naps / (f64)state.iterations();
  state.counters["peak_work_mb"] = (f64)last.peak_work / (1024.0 * 1024.0);
  for (u32 i = 0; i < 8; ++i) state.counters["ms_state" + std::to_string(i)] = last.state_seconds[i] * 1000.0;
  // The build's meshes coded on 8 lanes with a processor each, from its steps timed on one lane.
  state.counters["ms_build_steps_1_lane"] = build_one * 1000.0;
  state.counters["ms_build_8_lanes_critical_path"] = build_critical * 1000.0;
}

void BM_ModelImportJob2CylinderEngine(benchmark::State& state) { run_case(state, kModel, nullptr); }
void BM_ModelImportJobGenerated100kSkinnedMorph(benchmark::State& state) {
  run_case(state, kGenerated, &g_generated_pngs);
}

BENCHMARK(BM_ModelImportJob2CylinderEngine)->Arg(1)->Arg(2)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ModelImportJobGenerated100kSkinnedMorph)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
